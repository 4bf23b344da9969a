#pragma once

// What the extension object hands on to the Lua runtime: one request's handler with its own Lua state, the
// registry of running handlers and the script and page runners. The extension object and the script file
// cache reach a request's handler only through these two functions, so that their tests can stand in for it;
// a cancel goes to the registry itself.

#include <cstdint>
#include <optional>
#include <string>

#include "OrvixSrvExt.h"

struct lua_State;

namespace OrvixSrv {
class IInternalHost;
}

namespace OrvixLua {

// The runner a request goes to, chosen by the type of the requested file.
enum class ScriptKind {
    Page,    // ".lp": rendered by the page module
    Script,  // ".lua": a script following the WSAPI convention
};

// One script or page request as the extension object has prepared it: the script name is already in the
// variables, the script file cache is up to date.
struct ScriptRequest {
    ScriptKind kind = ScriptKind::Script;
    OrvixSrv::IOrvixSrvExtHost* host = nullptr;
    // The host's server-internal face, or null when the host does not offer it.
    OrvixSrv::IInternalHost* internal_host = nullptr;
    // The caller's context with the request's locale rule applied.
    OrvixSrv::Context context;
    bool html_errors = false;
    OrvixSrv::IOrvixSrvHost* connection = nullptr;
    OrvixSrv::ValueRef variables;
    OrvixSrv::IBinaryData* response = nullptr;
};

// Creates the request's handler, registers it for cancellation under its Lua state and the caller's socket
// id, runs the page or script, answers on the connection and unregisters it again.
OrvixSrv::ErrorValue run_script_request(ScriptRequest const& request);

// CURRENT_DOMAIN of the request whose handler runs in `state`; none for a state that no running request owns
// or whose request names no domain.
std::optional<std::string> running_state_domain(lua_State* state);

}  // namespace OrvixLua
