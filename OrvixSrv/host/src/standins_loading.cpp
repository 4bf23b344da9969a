// Least forms of what other areas of the host provide, so that the extension loading builds and runs on
// its own: no manifest, no language files, no directory overrides, no configuration writes.

#include <string>

#include "ext_host.h"
#include "extension_config.h"
#include "standins_loading.h"

namespace OrvixSrv {

ResultPair write_config_value(ConfigHandler&, Context const&, std::string const&, std::optional<Value> const&) {
    return ResultPair(ErrorValue::NOT_IMPLEMENTED);
}

void ExtHost::update_auth_extension_hint(std::string const&) {}

}  // namespace OrvixSrv
