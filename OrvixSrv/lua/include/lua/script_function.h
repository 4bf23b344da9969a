#pragma once

// One function of a script module: the script runs in a prepared state, returns a table of functions, and one
// of them is called with values as its arguments. Page templates call "translate" and "parse" this way, the
// configuration migrations "migrate".

#include <lua.hpp>

#include <string>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// A script's source and the name that its messages carry.
struct LuaScript {
    std::string name;
    std::string source;
};

// Runs script in state (whose stack is empty), calls the field function_name of the table it returns with
// the elements of arguments (a Vector; anything else passes no arguments), and answers with one result:
// - a number: its integer value (0 without one) as the code, the number with two decimals as the text;
// - a string: SUCCESS with it; nil or nothing: SUCCESS with "nil"; anything else: SUCCESS with no text;
// - the script failing to load or run, returning no table, or the call raising: SYNTAX with the name, the
//   error value (or "unexpected"), and the first 200 characters of the source, on three lines;
// - a table without that function: LUA_EXEC with name + "::" + function_name.
// With convert_arguments, scalar elements arrive as plain Lua values; every other element, and every element
// without it, as a handle on the caller's node, so arguments must outlive the state's use of them.
// The module table and, after a call, its result stay on the stack (the result on top); the state stays
// usable and the caller closes it. The result is also written to result_out.
ResultPair run_script_function(ResultPair& result_out, lua_State* state, LuaScript const& script,
                               std::string const& function_name, ValueRef arguments, bool convert_arguments);

// The same in a state of its own with the module "OrvixSrv" and the full Value methods, which no script
// runtime owns (so the module's functions that act for an owner give nothing), closed before it answers.
ResultPair run_script_function_in_new_state(LuaScript const& script, std::string const& function_name,
                                            ValueRef arguments, bool convert_arguments);

}  // namespace OrvixSrv
