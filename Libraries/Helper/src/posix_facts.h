#pragma once

// Facts of the POSIX system that more than one of the helper's platform files relies on.

#include <cstddef>

namespace OrvixSrv {

// The link to the running program's file.
inline constexpr char kSelfExecutable[] = "/proc/self/exe";
// The largest buffer tried for one account record.
inline constexpr std::size_t kPasswordBufferLimit = std::size_t{1} << 20;

}  // namespace OrvixSrv
