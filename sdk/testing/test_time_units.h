#pragma once

// The time units in nanoseconds, the unit of every date-time and timespan value, for tests that write
// instants and durations as multiples of them.

#include <cstdint>

namespace OrvixSrv::Testing {

inline constexpr int64_t kSecond = 1000000000;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 3600 * kSecond;
inline constexpr int64_t kDay = 86400 * kSecond;

}  // namespace OrvixSrv::Testing
