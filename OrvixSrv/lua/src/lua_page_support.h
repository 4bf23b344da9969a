#pragma once

// The functions of the module "OrvixSrv" that serve configuration pages beyond commands and configuration
// edits: host lookups, schema helpers, the page's data and its "$data" references, certificate details and
// the request environment. All of them act for the state's runtime owner and give no results without one.

#include <lua.hpp>

namespace OrvixSrv::LuaModule {

int get_types_from_schema(lua_State* state);
int resolve_dollar_data(lua_State* state);
int init_config(lua_State* state);
int get_categories(lua_State* state);
int get_localizations(lua_State* state);
int check_init_password(lua_State* state);
int get_default_value(lua_State* state);
int select_one_of_schema(lua_State* state);
int extract_certificate(lua_State* state);
int environment(lua_State* state);
int get_definitions(lua_State* state);

}  // namespace OrvixSrv::LuaModule
