#pragma once

// The functions of the module "OrvixSrv" that run commands and edit configurations for the state's runtime
// owner: eval, update, add, add_vector, delete_value and import_config. Configuration changes travel as the
// server commands "SetConfiguration", "GetConfiguration" and "Import" through the owner's host, so they pass
// the same access checks, validation and commit as a client's requests. Without an owner they give nothing.

#include <lua.hpp>

#include <string>

#include "OrvixSrvExt.h"

namespace OrvixLua {
class LuaHandler;
}

namespace OrvixSrv {

// Builds the command that the Lua table at index describes ("symbol", "writeValue", "commandOption",
// "filter", "orderBy", "limit", "offset"); the caller runs it.
void command_from_table(lua_State* state, int index, Command& command);

// The read of a configuration, or of the part at path below its root: the domain's configuration symbol for
// "default", "GetConfiguration" with the write value {"name", "domain"} for a named configuration; the
// caller adds what else it asks (the configuration page a filter) and runs it.
Command configuration_read(std::string const& domain, std::string const& name, std::string const& path);

namespace LuaModule {

int eval(lua_State* state);
int update(lua_State* state);
int add(lua_State* state);
int add_vector(lua_State* state);
int delete_value(lua_State* state);
int import_config(lua_State* state);

}  // namespace LuaModule

}  // namespace OrvixSrv
