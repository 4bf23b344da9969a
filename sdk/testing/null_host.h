#pragma once

// A host for tests: every call answers NOT_IMPLEMENTED (or an empty result) and changes nothing. Tests
// derive from it and override only the calls they record or answer.

#include "OrvixSrvExt.h"

namespace OrvixSrv::Testing {

class NullHost : public IOrvixSrvExtHost {
public:
    ErrorValue send(Context const&, ConstEventView, EventLifetime) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue send(Context const&, ConstMessageView, EventLifetime) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue exec(Context const&, Command*) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue exec(Context&, CommandGroup*) override { return ErrorValue::NOT_IMPLEMENTED; }
    String try_localize(Context const&, ILocalizable*) override { return String(); }
    String localize(Context const&, ILocalizable*) override { return String(); }
    using IOrvixSrvExtHost::register_listener;
    ErrorValue register_listener(Context const&, IOrvixSrvListener*, char const*, Value const*) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    void unregister_listener(Context const&, IOrvixSrvListener*) override {}
    ErrorValue notify_listener(Context const&, AlarmChangeType, ConstAlarmView) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue remove_temporary_event(Context const&, Event) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue set_config_value(Context const&, char const*, ConstValueRef) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue set_config_value(Context const&, char const*, Value const*) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    Value get_config_value(Context const&, char const*) override { return Value(); }
    ErrorValue reset_temporary_events(Context const&) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue set_friendly_name(Context const&, char const*) override { return ErrorValue::NOT_IMPLEMENTED; }
    using IOrvixSrvExtHost::exec_async;
    void exec_async(Context const&, CommandGroup*, IAsyncExecCallback*, char const*) override {}
};

// Where the SDK's process-wide host pointer rests while no test host runs: a plug-in points it at the host
// that loads it, so once that host is gone it must lead somewhere that lives as long as the process.
inline NullHost& resting_host() {
    static NullHost* const host = new NullHost;
    return *host;
}

}  // namespace OrvixSrv::Testing
