#pragma once

// The time a wait for a child process reads and the pause it makes between two looks. The waits of this library
// take it from their object, so that a test can let time pass without waiting for it.

#include <chrono>
#include <memory>

namespace OrvixSrv {

class WaitClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    WaitClock() = default;
    WaitClock(WaitClock const&) = delete;
    WaitClock& operator=(WaitClock const&) = delete;
    virtual ~WaitClock() = default;

    virtual TimePoint now() = 0;
    virtual void sleep_for(Duration pause) = 0;

    // The steady clock and a real pause; one for the whole process.
    static std::shared_ptr<WaitClock> steady();
};

}  // namespace OrvixSrv
