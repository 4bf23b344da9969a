#pragma once

#include <cstdint>

namespace OrvixSrv::Detail {

// 100-ns ticks from 1601 to 1970: the file time of the Unix epoch.
inline constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// The system clock as a file time: 100-ns ticks since 1601-01-01 UTC.
int64_t system_file_time() noexcept;

// A monotonic counter and its frequency in counts per second.
int64_t performance_counter() noexcept;
int64_t performance_frequency() noexcept;

}  // namespace OrvixSrv::Detail
