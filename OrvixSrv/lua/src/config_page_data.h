#pragma once

// The data of a configuration page: LuaHandler::init_config_page (declared with the owner, lua_handler.h)
// computes it; resolve_data_reference finds the node a "$data" category reference designates.

#include <string>

#include "OrvixSrvExt.h"
#include "lua/lua_handler.h"

namespace OrvixLua {

// The categories a configuration page knows besides those of the schema.
inline constexpr char kCustomConfigCategory[] = "__CUSTOM_CONFIG__";
inline constexpr char kDiagnosticsCategory[] = "__HMI_DIAG__";

// The node that a "$data" schema path ("#/properties/A/items/properties/B") designates in root, a "*" step
// taking the property path's element at that place (property_path «A[2]» reads as A and 2). Null when the
// path leads nowhere or either path is invalid. When both outputs are given, they receive the path walked
// («A[2]::B») and its last element.
OrvixSrv::Value resolve_data_reference(std::string const& data_path, std::string const& property_path,
                                       OrvixSrv::ConstValueRef root, std::string* resolved_path_out = nullptr,
                                       std::string* last_element_out = nullptr);

}  // namespace OrvixLua
