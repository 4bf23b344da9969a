#pragma once

// The information entries a service instance writes about its endpoints, for the machine's administrators
// rather than the server's own log.

#include <string_view>

namespace OrvixSrv {

void write_service_log(std::string_view text);

}  // namespace OrvixSrv
