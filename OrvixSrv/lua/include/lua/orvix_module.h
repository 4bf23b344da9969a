#pragma once

// The module "OrvixSrv" that every Lua state of the system can require: its constants and its 31
// functions. Functions that act for a script runtime look their owner up in the state registry and give
// no results without one.

#include <lua.hpp>

#include <string>

namespace OrvixSrv {

// The opener registered in the preload table; leaves the module table on the stack.
int open_orvix_module(lua_State* state);

// Where read_file finds files that the hosting program serves from memory: true with the text when the
// named file is held. None is installed in the server program.
using ScriptFileLookup = bool (*)(std::string const& name, std::string& text);
void set_script_file_lookup(ScriptFileLookup lookup);

}  // namespace OrvixSrv
