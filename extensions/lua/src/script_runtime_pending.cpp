#include "script_runtime.h"

// The runtime until the Lua handler and its registry join the extension: no request runs, nothing is
// running to cancel, and no Lua state belongs to a request.

namespace OrvixLua {

OrvixSrv::ErrorValue run_script_request(ScriptRequest const&) { return OrvixSrv::ErrorValue::NOT_IMPLEMENTED; }

void cancel_script_request(uint32_t, std::string const&) {}

std::optional<std::string> running_state_domain(lua_State*) { return std::nullopt; }

}  // namespace OrvixLua
