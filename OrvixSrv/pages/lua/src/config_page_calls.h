#pragma once

// What the module "OrvixSrv" calls of the configuration page's data: the node that a "$data" category
// reference of a schema designates in a configuration, relative to the property it belongs to. Defined with
// the configuration page's data, as is LuaHandler::init_config_page.

#include <string>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

// A copy of the node, Null when the path reaches none. resolved_path_out and last_element_out are filled
// only when both are given.
Value resolve_data_reference(std::string const& data_path, std::string const& property_path, ConstValueRef root,
                             std::string* resolved_path_out, std::string* last_element_out);

}  // namespace OrvixSrv
