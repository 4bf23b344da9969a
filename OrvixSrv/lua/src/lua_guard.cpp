#include "lua/lua_guard.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace OrvixSrv {

void copy_guard_message(char (&buffer)[kGuardMessageCapacity], char const* text) noexcept {
    if (text == nullptr) text = kGuardUnknownException;
    std::size_t const length = std::min(std::strlen(text), kGuardMessageCapacity - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

namespace Detail {

// The function and its body pointer, and one more for what the caller pushes as an argument copy.
bool make_protected_room(lua_State* state) noexcept { return lua_checkstack(state, 3) != 0; }

void throw_stack_exhausted() { throw std::runtime_error("stack overflow"); }

}  // namespace Detail

void push_text_protected(lua_State* state, std::string_view text) {
    auto body = [text](lua_State* s) noexcept {
        lua_pushlstring(s, text.data(), text.size());
        return 1;
    };
    call_protected(state, 0, 1, body);
}

void new_table_protected(lua_State* state, int array_size, int record_size) {
    auto body = [array_size, record_size](lua_State* s) noexcept {
        lua_createtable(s, array_size, record_size);
        return 1;
    };
    call_protected(state, 0, 1, body);
}

namespace {

// The table at index copied below the value on top, as the two arguments of a protected store.
void table_below_top(lua_State* state, int table) {
    table = lua_absindex(state, table);
    if (!lua_checkstack(state, 4)) Detail::throw_stack_exhausted();
    lua_pushvalue(state, table);
    lua_insert(state, -2);
}

}  // namespace

void set_field_protected(lua_State* state, int table, char const* key) {
    table_below_top(state, table);
    auto body = [key](lua_State* s) noexcept {
        lua_setfield(s, 1, key);
        return 0;
    };
    call_protected(state, 2, 0, body);
}

void set_index_protected(lua_State* state, int table, lua_Integer index) {
    table_below_top(state, table);
    auto body = [index](lua_State* s) noexcept {
        lua_rawseti(s, 1, index);
        return 0;
    };
    call_protected(state, 2, 0, body);
}

void set_global_protected(lua_State* state, char const* name) {
    auto body = [name](lua_State* s) noexcept {
        lua_setglobal(s, name);
        return 0;
    };
    call_protected(state, 1, 0, body);
}

}  // namespace OrvixSrv
