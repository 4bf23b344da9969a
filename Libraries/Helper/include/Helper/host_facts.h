#pragma once

// Facts about the machine and the process for diagnostics, discovery and the tray application.

#include <string>

namespace OrvixSrv::Net {

// The platform text the server reports as its architecture.
std::string platform_name();
// The account name the process runs as; "USER" when it cannot be read.
std::string current_user_name();
// The private memory of the process in MiB (resident anonymous memory plus what of it is swapped out).
double memory_usage_mib();

}  // namespace OrvixSrv::Net
