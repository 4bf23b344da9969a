#pragma once

// What the functions of the module "OrvixSrv" share: the owner lookup, their string arguments and their
// results. Each function checks its arguments and makes room for its results before it holds anything with
// a destructor, since a Lua error is a long jump that would skip it; its results, made while it holds the
// owner and its texts, are pushed through the protected pushes, which never raise (lua_guard.h). The
// functions are registered guarded, so what they throw reaches the script as a Lua error.

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrvExt.h"
#include "lua/lua_guard.h"
#include "lua/lua_state_registry.h"
#include "lua_value.h"

namespace OrvixSrv::LuaModule {

inline std::shared_ptr<OrvixLua::LuaHandler> owner_of(lua_State* state) {
    return OrvixLua::LuaStateRegistry::instance().find(state);
}

// Whether the state has an owner, asked without holding it, for a function that may still raise.
inline bool has_owner(lua_State* state) { return static_cast<bool>(owner_of(state)); }

inline bool is_string(lua_State* state, int index) { return lua_type(state, index) == LUA_TSTRING; }

inline std::string_view string_at(lua_State* state, int index) {
    std::size_t length = 0;
    char const* text = lua_tolstring(state, index, &length);
    return {text, length};
}

inline void push_text(lua_State* state, std::string_view text) { push_text_protected(state, text); }

// A new handle that owns value.
inline int push_owned(lua_State* state, Value&& value) { return push_taken(state, ValueRef(value)); }

// A new handle that owns a String value of the text.
inline int push_owned_text(lua_State* state, std::string_view text) { return push_owned(state, Value(text)); }

}  // namespace OrvixSrv::LuaModule
