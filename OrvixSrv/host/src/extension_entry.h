#pragma once

// The entry-point contract of a library that the server loads into its own process: the version export is
// looked up and asked for the API version the library was built against, and that version is checked against
// the server's. Native extensions and the storage extension share these checks; each passes its own export
// name.

#include <cstdint>

#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

// The server's API version: major 25 in the low 16 bits, minor 0 in the high 16 bits.
inline constexpr uint16_t kServerApiMajor = 25;
inline constexpr uint16_t kServerApiMinor = 0;
// Either half with this value means that the library reported no version.
inline constexpr uint16_t kApiVersionUnset = 0xFFFF;

// Sets *version to -1, then asks `entry` (null when the library lacks the export named `export_name`) for the
// version and checks it with check_api_version. INTERFACE_VERSION with a text on any failure.
ResultPair check_api_entry(ExtGetApiVersionFunction entry, char const* export_name, int32_t* version);

// SUCCESS for major 25 with a minor version up to the server's; INTERFACE_VERSION with a text otherwise.
ResultPair check_api_version(int32_t const* version);

}  // namespace OrvixSrv
