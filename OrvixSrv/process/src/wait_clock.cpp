/*
 * Provides the real clock for waits: one object, made on first use and shared by its callers,
 * whose pauses block the calling thread.
 */
#include "process/wait_clock.h"

#include <thread>

namespace OrvixSrv {

namespace {

class SteadyWaitClock final : public WaitClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

std::shared_ptr<WaitClock> WaitClock::steady() {
    static std::shared_ptr<WaitClock> const clock = std::make_shared<SteadyWaitClock>();
    return clock;
}

}  // namespace OrvixSrv
