// The platform clocks behind Timestamp: CLOCK_REALTIME stands in for the system file time and
// CLOCK_MONOTONIC for the performance counter (counting nanoseconds, so its frequency is 10^9).

#include "time/system_clock.h"

#include <time.h>

namespace OrvixSrv::Detail {

int64_t system_file_time() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeOf1970 + static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int64_t performance_counter() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t performance_frequency() noexcept { return 1000000000; }

}  // namespace OrvixSrv::Detail
