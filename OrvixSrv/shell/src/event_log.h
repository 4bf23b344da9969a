#pragma once

#include <cstdint>
#include <string>

namespace OrvixSrv {

// Entries go to the datagram socket this variable names instead of the system log (tests record them so).
inline constexpr char kEventLogSocketVariable[] = "ORVIX_EVENT_LOG_SOCKET";

// An entry of the system log under the name "OrvixSrv": an error for severities 3 and 4, an information
// entry otherwise. Each entry is one datagram "<priority>OrvixSrv[pid]: text" on the moved socket.
void write_event_log(std::string const& text, int severity);

// The error entry "<operation> failed with error 0x<code in lower-case hexadecimal>", cut to 255 characters.
void report_service_error(std::string const& operation, uint32_t code);

}  // namespace OrvixSrv
