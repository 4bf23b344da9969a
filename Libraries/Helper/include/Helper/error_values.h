#pragma once

// The server's vocabulary for result codes: names, English messages, reason texts that name a configuration
// path, and the exit code of the server process both ways. Also the small vocabulary helpers of the
// diagnostics. All functions are pure: no state, no locks, any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv {

// The upper-case name ("SESSION_NOT_FOUND"), or "ERROR" for a code without a name. The text is static.
char const* error_value_name(ErrorValue value);

// The English message of a named code, or the code's signed decimal number for any other. With `with_name`
// the message is followed by " (HMI_E_<name>)".
std::string error_value_message(ErrorValue value, bool with_name);

// The message without the name; a non-empty path is appended as " [Path: '<path>']", whatever it holds.
std::string error_reason_with_path(ErrorValue value, std::string_view path);

// The exit status of the server process for the failure that ended it. Lossy: several codes and whole
// groups share one status, and every code without its own status gives 5.
int32_t error_value_to_exit_code(ErrorValue value);
// The code for a child server's exit status: a group's status gives the group's first code, and a status
// the server never sets on purpose (1, 5, 14 and any unknown one) gives UNEXPECTED.
ErrorValue exit_code_to_error_value(int32_t exit_code);

// The diagnostic name of a listener type number; "" for a number without one. These are not the enumerator
// names of the listener types: 2 is "Alarm", 12 "CommitConfig", 13 "ExportConfig", 7 "Historize".
std::string listener_type_name(uint16_t type);

// The two letters at the start of an event's console line ("DD", "VV", "II", "WW", "EE", "CC" for the
// severities -1 to 4); "II" for any other number.
std::string severity_letters(int32_t severity);

namespace Strings {

// Dotted versions of up to four unsigned parts, read like "%u.%u.%u.%u": missing parts and text that cannot
// be read count as 0, text after the fourth part is ignored. 0 when `first` is lower, 1 when both are equal,
// 2 when `first` is higher. Both texts must be non-null.
int compare_versions(char const* first, char const* second);

}  // namespace Strings

}  // namespace OrvixSrv
