#pragma once

// Operations of the configuration area that the extension loading calls before they exist; their least
// forms are in standins_loading.cpp.

#include <optional>
#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config_handler.h"
#include "objects/json_schema_storage.h"

namespace OrvixSrv {

// Writes (or, without a value, deletes) the value at the path of the server configuration "default"
// through the configuration's checked write.
ResultPair write_config_value(ConfigHandler& handler, Context const& context, std::string const& path,
                              std::optional<Value> const& value);

}  // namespace OrvixSrv
