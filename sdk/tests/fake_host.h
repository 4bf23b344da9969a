#pragma once

// A host for the SDK tests: it records the listener registrations and asynchronous calls it receives and
// answers everything else NOT_IMPLEMENTED. Like the server's host, it overrides only the exec_async form
// without a completion mode.

#include <optional>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"

namespace OrvixSrv::Testing {

class FakeHost : public IOrvixSrvExtHost {
public:
    struct Registration {
        IOrvixSrvListener* listener = nullptr;
        std::optional<std::string> name;  // empty when the host was handed a null name
        bool had_settings = false;
    };
    struct AsyncCall {
        std::string domain;
        CommandGroup* group = nullptr;
        IAsyncExecCallback* callback = nullptr;
        std::string name;
    };

    std::vector<Registration> registrations;
    std::vector<IOrvixSrvListener*> unregistrations;
    std::vector<AsyncCall> async_calls;

    void clear_records() {
        registrations.clear();
        unregistrations.clear();
        async_calls.clear();
    }

    ErrorValue send(Context const&, ConstEventView, EventLifetime) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue send(Context const&, ConstMessageView, EventLifetime) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue exec(Context const&, Command*) override { return ErrorValue::NOT_IMPLEMENTED; }
    ErrorValue exec(Context const&, CommandGroup*) override { return ErrorValue::NOT_IMPLEMENTED; }
    String try_localize(Context const&, ILocalizable*) override { return String(); }
    String localize(Context const&, ILocalizable*) override { return String(); }
    using IOrvixSrvExtHost::register_listener;
    ErrorValue register_listener(Context const&, IOrvixSrvListener* listener, char const* name,
                                 Value const* settings) override {
        Registration r;
        r.listener = listener;
        if (name != nullptr) r.name = name;
        r.had_settings = settings != nullptr;
        registrations.push_back(r);
        return ErrorValue::SUCCESS;
    }
    void unregister_listener(Context const&, IOrvixSrvListener* listener) override {
        unregistrations.push_back(listener);
    }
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
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                    char const* name) override {
        async_calls.push_back({context.domain(), group, callback, name});
    }
};

}  // namespace OrvixSrv::Testing
