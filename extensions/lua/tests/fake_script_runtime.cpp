// The runtime functions of the extension, defined for the test program by the fake.

#include "fake_script_runtime.h"

namespace OrvixLua {

namespace Testing {

FakeScriptRuntime& fake_runtime() {
    static FakeScriptRuntime runtime;
    return runtime;
}

}  // namespace Testing

OrvixSrv::ErrorValue run_script_request(ScriptRequest const& request) { return Testing::fake_runtime().run(request); }

std::optional<std::string> running_state_domain(lua_State* state) { return Testing::fake_runtime().domain_of(state); }

}  // namespace OrvixLua
