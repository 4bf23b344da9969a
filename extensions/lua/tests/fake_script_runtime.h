#pragma once

// The Lua runtime as the tests of the static library see it: every request handed to it is recorded and
// answered with a set result, and the domain of a Lua state is what a test says.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "script_runtime.h"

namespace OrvixLua::Testing {

struct RecordedRun {
    ScriptKind kind = ScriptKind::Script;
    OrvixSrv::IOrvixSrvExtHost* host = nullptr;
    OrvixSrv::IInternalHost* internal_host = nullptr;
    OrvixSrv::Context context;
    bool html_errors = false;
    OrvixSrv::IOrvixSrvHost* connection = nullptr;
    // A copy of the variables as the runtime received them.
    OrvixSrv::Value variables;
    OrvixSrv::IBinaryData* response = nullptr;
};

class FakeScriptRuntime {
public:
    void reset() {
        std::lock_guard const lock(mutex_);
        runs_.clear();
        domains_.clear();
        result_ = OrvixSrv::ErrorValue::SUCCESS;
    }
    void set_result(OrvixSrv::ErrorValue result) {
        std::lock_guard const lock(mutex_);
        result_ = result;
    }
    void set_state_domain(lua_State* state, std::string domain) {
        std::lock_guard const lock(mutex_);
        domains_[state] = std::move(domain);
    }
    std::vector<RecordedRun> runs() const {
        std::lock_guard const lock(mutex_);
        return runs_;
    }

    OrvixSrv::ErrorValue run(ScriptRequest const& request) {
        std::lock_guard const lock(mutex_);
        runs_.push_back({request.kind, request.host, request.internal_host, request.context, request.html_errors,
                         request.connection, OrvixSrv::Value(request.variables), request.response});
        return result_;
    }
    std::optional<std::string> domain_of(lua_State* state) const {
        std::lock_guard const lock(mutex_);
        auto const found = domains_.find(state);
        if (found == domains_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::vector<RecordedRun> runs_;
    std::map<lua_State*, std::string> domains_;
    OrvixSrv::ErrorValue result_ = OrvixSrv::ErrorValue::SUCCESS;
};

FakeScriptRuntime& fake_runtime();

}  // namespace OrvixLua::Testing
