#pragma once

// Lua values into value trees, as the configuration functions and eval of the module "OrvixSrv" read what a
// script passes: numbers as doubles, strings HTML-entity decoded, tables as vectors or objects whose keys may
// be paths ("a::b") and whose member "Action" may mark a typed form field.

#include <lua.hpp>

#include <string>
#include <string_view>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

// Typed form fields: the member "Action" of a converted table says how its member "Value" is read.
namespace FormAction {
inline constexpr char kJson[] = "f2c30021e88b48508bea801d63c305f1";             // contained: JSON text
inline constexpr char kJsonAsMap[] = "F4E1BFFCA0344E9998E54667B9164B50";        // contained as well: made a Map
inline constexpr char kSignedInteger[] = "F23E86F4A1FA4B2FAFC1333DE367C531";    // signed 64-bit text
inline constexpr char kUnsignedInteger[] = "56A4C12457E24A80B26CC062E92CB015";  // unsigned 64-bit text
inline constexpr char kNull[] = "E8C467DC479B463493C9CFFE34637FD8";
inline constexpr char kNarrowNumber[] = "F74f7647e6f8456cbbb7acc0d62d2023";
inline constexpr char kPlain[] = "f8ceb9dd357c4c6796726c14923475c9";
}  // namespace FormAction

// How deep tables may nest inside one converted value: a table that holds itself would otherwise recurse
// until the thread's stack runs out.
inline constexpr int kLuaTableDepthLimit = 200;

// Converts the Lua value at index into target: a number becomes a Double, a string its HTML-entity decoded
// text, a boolean a Bool, a luaL_Value a copy of its node; nil and other types leave target unchanged. A
// table fills target (a Null target first becomes a Struct); every node the table's elements need is given
// default_type first (Struct for Any). The errors: a form field's JSON that does not parse, a number that no
// integer type holds (RANGE_MISMATCH), tables nested past the limit. Never raises: userdata of another kind
// counts as nil here, and callers find it first with find_foreign_userdata.
ResultPair lua_to_value(lua_State* state, int index, ValueRef target, ValueType default_type);

// A member name as a script writes it in a table key: HTML entities decoded, then percent escapes with '+'
// read as a blank.
std::string decoded_table_key(std::string_view key);

// True, with that userdata pushed on top, when lua_to_value would meet userdata that is not a luaL_Value
// at index; the stack is unchanged otherwise. Holds nothing with a destructor, so a caller may then raise.
bool find_foreign_userdata(lua_State* state, int index);

// The Lua argument error for the userdata on top of the stack, reported for argument; pops it into that slot
// first. The caller holds nothing with a destructor.
int raise_not_a_value(lua_State* state, int argument);

}  // namespace OrvixSrv
