#pragma once

// What the functions of the module "OrvixSrv" share: the owner lookup, their string arguments and their
// results. Each function makes room for its results before it holds anything with a destructor: a Lua error
// is a long jump, which would skip it.

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrvExt.h"
#include "lua_state_registry.h"
#include "lua_value.h"

namespace OrvixSrv::LuaModule {

inline std::shared_ptr<OrvixLua::LuaHandler> owner_of(lua_State* state) {
    return OrvixLua::LuaStateRegistry::instance().find(state);
}

inline bool is_string(lua_State* state, int index) { return lua_type(state, index) == LUA_TSTRING; }

inline std::string_view string_at(lua_State* state, int index) {
    std::size_t length = 0;
    char const* text = lua_tolstring(state, index, &length);
    return {text, length};
}

inline void push_text(lua_State* state, std::string_view text) { lua_pushlstring(state, text.data(), text.size()); }

// A new handle that owns value.
inline int push_owned(lua_State* state, Value&& value) { return push_taken(state, ValueRef(value)); }

// A new handle that owns a String value of the text.
inline int push_owned_text(lua_State* state, std::string_view text) { return push_owned(state, Value(text)); }

}  // namespace OrvixSrv::LuaModule
