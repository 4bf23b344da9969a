#pragma once

// The units of the time texts: a Timestamp and a Timespan count nanoseconds, their texts and file times
// whole 100-ns ticks.

#include <cstdint>

namespace OrvixSrv::Time {

inline constexpr int64_t kNanosecondsPerTick = 100;
inline constexpr int64_t kTicksPerSecond = 10000000;
inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr uint64_t kNanosecondsPerSecond = 1000000000;
inline constexpr int kNanosecondDigits = 9;

// What the HTTP date readers return for a text that is not a date.
inline constexpr int64_t kNoDate = -1;

}  // namespace OrvixSrv::Time
