#include "lua/lua_require.h"
#include "lua_shared.h"

namespace OrvixLua {

using OrvixSrv::ErrorValue;

namespace {

constexpr char kLoaderGlobal[] = "cache_loader";
// The searcher list then tries the preload table first and the cache second.
constexpr char kInsertSearcher[] = "table.insert(package.searchers, 2, cache_loader) \n";
constexpr char kRequireNotAFunction[] = "Lua require is not a function";

}  // namespace

ErrorValue require_module(lua_State* state, char const* module, lua_CFunction loader) {
    luaL_checkstack(state, 3, nullptr);
    if (loader != nullptr) {
        lua_pushcfunction(state, loader);
        lua_setglobal(state, kLoaderGlobal);
        // Without the searcher, require still works, only not from the cache.
        int const inserted =
            luaL_loadbufferx(state, kInsertSearcher, sizeof kInsertSearcher - 1, kInsertSearcher, kTextOnly) == LUA_OK
                ? lua_pcall(state, 0, 0, 0)
                : LUA_ERRSYNTAX;
        if (inserted != LUA_OK) lua_pop(state, 1);
    }

    lua_getglobal(state, "require");
    if (!lua_isfunction(state, -1)) {
        lua_pop(state, 1);
        lua_pushstring(state, kRequireNotAFunction);
        return ErrorValue::LUA_EXEC;
    }
    lua_pushstring(state, module);
    if (lua_pcall(state, 1, 1, 0) != LUA_OK) return ErrorValue::LUA_EXEC;
    return ErrorValue::SUCCESS;
}

}  // namespace OrvixLua
