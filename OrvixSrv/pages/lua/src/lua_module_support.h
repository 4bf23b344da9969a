#pragma once

// What the functions of the module "OrvixSrv" share: the lookup of the state's runtime owner and the reading
// and pushing of plain Lua values. Lua raises its errors by a long jump, which skips C++ destructors: every
// function makes room for its results and checks the arguments that may raise before it holds anything with
// a destructor.

#include <lua.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "OrvixSrvExt.h"
#include "lua_handler.h"
#include "lua_state_registry.h"
#include "lua_value.h"

namespace OrvixSrv::LuaModule {

inline std::shared_ptr<OrvixLua::LuaHandler> owner_of(lua_State* state) {
    return OrvixLua::LuaStateRegistry::instance().find(state);
}

inline std::string_view string_at(lua_State* state, int index) {
    std::size_t length = 0;
    char const* text = lua_tolstring(state, index, &length);
    return {text, length};
}

inline bool is_string(lua_State* state, int index) { return lua_type(state, index) == LUA_TSTRING; }

inline void push_text(lua_State* state, std::string_view text) { lua_pushlstring(state, text.data(), text.size()); }

// A new handle that owns value.
inline int push_owned(lua_State* state, Value&& value) {
    Value owned(std::move(value));
    return push_value(state, owned, nullptr, std::string(), 3);
}

// A new handle that owns a String value of the text.
inline int push_owned_text(lua_State* state, std::string const& text) {
    return push_owned(state, Value(std::string_view(text)));
}

}  // namespace OrvixSrv::LuaModule
