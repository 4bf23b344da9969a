#pragma once

// A host for the SDK tests: it records the listener registrations and asynchronous calls it receives and
// answers everything else NOT_IMPLEMENTED. Like the server's host, it overrides only the exec_async form
// without a completion mode.

#include <optional>
#include <string>
#include <vector>

#include "OrvixSrvExt.h"
#include "null_host.h"

namespace OrvixSrv::Testing {

class FakeHost : public NullHost {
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

    using NullHost::register_listener;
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
    using NullHost::exec_async;
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                    char const* name) override {
        async_calls.push_back({context.domain(), group, callback, name});
    }
};

}  // namespace OrvixSrv::Testing
