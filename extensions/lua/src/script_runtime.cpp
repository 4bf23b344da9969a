/*
 * Ties one request to one Lua handler for exactly as long as the request runs. A call builds the
 * handler over the request's variables, registers it under its Lua state and socket id, and
 * returns what the page or script runner answers. While that runs, code that has only the Lua
 * state can get back to the request through the registry, which is how the current domain is
 * found.
 */
#include "script_runtime.h"

#include <memory>
#include <mutex>

#include "lua/lua_guard.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua/orvix_module.h"
#include "module_loader.h"
#include "script_file_cache.h"

// The Lua runtime as the extension runs it: one handler with its own state per request, registered for
// cancellation while it runs, its modules and read_file served from the process-wide script file cache.

namespace OrvixLua {

using OrvixSrv::ErrorValue;

namespace {

bool cached_file(std::string const& name, std::string& text) {
    std::optional<std::string> found = ScriptFileCache::instance().read(name);
    if (!found) return false;
    text = std::move(*found);
    return true;
}

}  // namespace

ErrorValue run_script_request(ScriptRequest const& request) {
    static std::once_flag lookup_installed;
    std::call_once(lookup_installed, [] { OrvixSrv::set_script_file_lookup(&cached_file); });

    OrvixSrv::ConstValueRef const variables(request.variables);
    // A handler without a Lua state is turned away before it is registered or run.
    auto const handler =
        std::make_shared<LuaHandler>(request.host, &variables, request.context, request.html_errors,
                                     &OrvixSrv::guarded<OrvixSrv::open_orvix_module>, &OrvixSrv::guarded<cache_loader>);
    if (handler->state() == nullptr) return ErrorValue::UNEXPECTED;
    // Declared after the handler, so it is destroyed first, once the runner has returned and its
    // result is known.
    LuaStateRegistry::Registration const registration(handler->state(), request.context.session().socket_id(), handler);
    return request.kind == ScriptKind::Page ? handler->run_page(request.connection, request.response)
                                            : handler->run_script(request.connection, request.response);
}

std::optional<std::string> running_state_domain(lua_State* state) {
    std::shared_ptr<LuaHandler> const handler = LuaStateRegistry::instance().find(state);
    if (!handler) return std::nullopt;
    OrvixSrv::ConstValueRef const domain = OrvixSrv::ConstValueRef(handler->variables())["CURRENT_DOMAIN"];
    if (!domain.bound() || domain.type() != OrvixSrv::ValueType::String) return std::nullopt;
    return std::string(domain.get_string());
}

}  // namespace OrvixLua
