#pragma once

#include <string>

namespace OrvixSrv {

// An entry of the system's event log under the source "OrvixSrv": an error for severities 3 and 4, an
// information entry otherwise.
void write_event_log(std::string const& text, int severity);

}  // namespace OrvixSrv
