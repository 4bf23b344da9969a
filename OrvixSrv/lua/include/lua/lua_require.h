#pragma once

// `require` for a state whose modules may come from a searcher of the hosting program. Kept in the runtime
// so that the request handler and the extension's module loader install the searcher the same way.

#include <lua.hpp>

#include "OrvixSrvExt.h"

namespace OrvixLua {

// Makes `loader` the global `cache_loader` and the second of `package.searchers` (after the preload table),
// then calls `require`(module) in protected mode; a null loader leaves the searchers as they are. SUCCESS
// leaves the module's value on the stack; LUA_EXEC leaves the error message there ("Lua require is not a
// function" when the global `require` is none).
OrvixSrv::ErrorValue require_module(lua_State* state, char const* module, lua_CFunction loader);

}  // namespace OrvixLua
