#pragma once

// Whether a debugger is attached to a process. On Linux the TracerPid in /proc/<pid>/status is not 0 while
// a tracer (a debugger) is attached.

#include <cstdint>
#include <string>

namespace OrvixSrv {

// False for 0, for a process that does not exist and for a status file without TracerPid.
bool debugger_attached(uint64_t process_id);

// The same from the text of a status file.
bool tracer_in_status(std::string const& status_text);

}  // namespace OrvixSrv
