#pragma once

// The machine's names as the operating system reports them.

#include <optional>
#include <string>

namespace OrvixSrv::Net {

// The short host name (gethostname); empty when the system does not give one.
std::string host_name();
// The fully qualified DNS name of the machine, resolved from the host name; none when it cannot be resolved.
std::optional<std::string> fully_qualified_host_name();

}  // namespace OrvixSrv::Net
