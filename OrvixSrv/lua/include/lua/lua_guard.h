#pragma once

// The boundary between Lua and the C++ of the functions registered with a state. Lua 5.4 is built as C and
// raises its errors with longjmp, which skips the destructors of every C++ frame it crosses; a C++ exception
// that reaches Lua's own C frames has nowhere defined to go. So:
//
// - every function registered with a state is registered as guarded<F>, which catches what F throws and
//   raises it as a Lua error once F's frames and the exception are gone;
// - F makes a call that may raise (a push that allocates, a checked argument, lua_error) only while it holds
//   nothing with a destructor. Where it must push while it does (a result text it has just built), it pushes
//   through the protected calls below, which stop Lua's error in a protected call of their own and hand it
//   on as LuaErrorPending, so that the guard raises it after F has unwound.

#include <lua.hpp>

#include <cstddef>
#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

namespace OrvixSrv {

// Thrown where a protected call stopped a Lua error: its error value lies on top of the stack, and the
// guard raises it again as it is.
struct LuaErrorPending {};

// The text an exception leaves for its Lua error is copied into this many bytes, cut when longer, so that
// nothing of the exception needs to live while Lua unwinds.
inline constexpr std::size_t kGuardMessageCapacity = 256;

// Lua's own text for a failed allocation, so that a script sees one message whichever side ran out.
inline constexpr char kGuardOutOfMemory[] = "not enough memory";
inline constexpr char kGuardUnknownException[] = "unknown C++ exception";

void copy_guard_message(char (&buffer)[kGuardMessageCapacity], char const* text) noexcept;

// F run as a Lua C function whose C++ never unwinds through Lua.
template <int (*F)(lua_State*)>
int guarded(lua_State* state) noexcept {
    char message[kGuardMessageCapacity];
    message[0] = '\0';
    bool pending = false;
    try {
        return F(state);
    } catch (LuaErrorPending const&) {
        pending = true;
    } catch (std::bad_alloc const&) {
        copy_guard_message(message, kGuardOutOfMemory);
    } catch (std::exception const& error) {
        copy_guard_message(message, error.what());
    } catch (...) {
        copy_guard_message(message, kGuardUnknownException);
    }
    // The handler has ended, and with it the exception: only the character copy of its text is left.
    if (pending) return lua_error(state);
    return luaL_error(state, "%s", message);
}

namespace Detail {

template <typename Body>
int run_protected_body(lua_State* state) {
    Body& body = *static_cast<Body*>(lua_touserdata(state, 1));
    lua_remove(state, 1);
    return body(state);
}

// Room for the protected call's own two slots; false when the stack cannot grow (nothing raised).
bool make_protected_room(lua_State* state) noexcept;
[[noreturn]] void throw_stack_exhausted();

}  // namespace Detail

// Calls body in protected mode with the top `arguments` values as its arguments (1..arguments of its own
// frame) and leaves `results` values in their place. body makes Lua calls only, holds nothing with a
// destructor and throws nothing; a Lua error it raises ends the protected call and is thrown here as
// LuaErrorPending, with the error value on top of the stack.
template <typename Body>
void call_protected(lua_State* state, int arguments, int results, Body& body) {
    static_assert(std::is_nothrow_invocable_r_v<int, Body&, lua_State*>, "a protected body throws nothing");
    if (!Detail::make_protected_room(state)) Detail::throw_stack_exhausted();
    // A C function without upvalues is pushed without an allocation.
    lua_pushcfunction(state, &Detail::run_protected_body<Body>);
    lua_pushlightuserdata(state, &body);
    lua_rotate(state, -(arguments + 2), 2);
    if (lua_pcall(state, arguments + 1, results, 0) != LUA_OK) throw LuaErrorPending{};
}

// The pushes and stores of a caller that holds C++ objects: each never raises, and throws LuaErrorPending
// where the plain call would have raised.
void push_text_protected(lua_State* state, std::string_view text);
void new_table_protected(lua_State* state, int array_size, int record_size);
// table[key] = the value on top, which is popped (lua_setfield).
void set_field_protected(lua_State* state, int table, char const* key);
// table[index] = the value on top, which is popped (lua_rawseti).
void set_index_protected(lua_State* state, int table, lua_Integer index);
// The global `name` = the value on top, which is popped (lua_setglobal).
void set_global_protected(lua_State* state, char const* name);

}  // namespace OrvixSrv
