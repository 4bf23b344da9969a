#pragma once

// A Lua state made as the server makes its own, and the run of a chunk whose one result comes back as text.

#include <lua.hpp>

#include <string>

#include "lua/orvix_module.h"
#include "lua_state_allocator.h"
#include "lua_value.h"

namespace OrvixSrv::Testing {

// The text of a Lua value: nil, booleans, integers ("5"), floats ("3.0"), strings as they are, others
// by their type name.
inline std::string lua_text(lua_State* state, int index) {
    switch (lua_type(state, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(state, index) ? "true" : "false";
    case LUA_TNUMBER:
    case LUA_TSTRING:
        lua_pushvalue(state, index);
        {
            std::string text = lua_tostring(state, -1);
            lua_pop(state, 1);
            return text;
        }
    default: return luaL_typename(state, index);
    }
}

// Runs a chunk (text only) and gives its first result as text, or "error: " and the message.
inline std::string run_lua(lua_State* state, std::string const& code) {
    int const top = lua_gettop(state);
    std::string out;
    if (luaL_loadbufferx(state, code.data(), code.size(), "=test", "t") != LUA_OK ||
        lua_pcall(state, 0, 1, 0) != LUA_OK) {
        out = "error: " + lua_text(state, -1);
    } else {
        out = lua_text(state, -1);
    }
    lua_settop(state, top);
    return out;
}

// One row of a table of chunks and the text of their first result.
struct LuaCase {
    char const* code;
    char const* expected;
};

class LuaState {
public:
    explicit LuaState(bool light = false) { create_lua_state(&state_, open_orvix_module, light); }
    ~LuaState() { close_lua_state(state_); }
    LuaState(LuaState const&) = delete;
    LuaState& operator=(LuaState const&) = delete;

    lua_State* get() const { return state_; }
    std::string run(std::string const& code) const { return run_lua(state_, code); }
    // A global handle referring to value, which must outlive the state.
    void bind(char const* name, Value& value) const {
        push_value(state_, value, nullptr, std::string(), 0);
        lua_setglobal(state_, name);
    }

private:
    lua_State* state_ = nullptr;
};

}  // namespace OrvixSrv::Testing
