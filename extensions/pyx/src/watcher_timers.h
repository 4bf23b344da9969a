#pragma once

// The clock and the two timers of the state watcher: the tick and the timeout probe. The extension's own runs
// them on a pool of two threads; a test drives them by hand.

#include <cstdint>
#include <functional>
#include <memory>

#include "Helper/threading.h"

namespace OrvixPyx {

enum class WatcherTimer { Tick, Probe };

class IWatcherTimers {
public:
    IWatcherTimers() = default;
    IWatcherTimers(IWatcherTimers const&) = delete;
    IWatcherTimers& operator=(IWatcherTimers const&) = delete;
    virtual ~IWatcherTimers() = default;

    // Runs the job once after the delay, with the reason its wait ended; throws when it cannot be scheduled.
    virtual void schedule(WatcherTimer timer, int64_t delay_ms, OrvixSrv::DelayedJob job) = 0;
    // Pending jobs run with TimerError Aborted; running jobs are waited for within the limit.
    virtual void stop(int64_t limit_ms) = 0;
    // Whole seconds since 1970.
    virtual int64_t now_seconds() = 0;
};

using WatcherTimersFactory = std::function<std::unique_ptr<IWatcherTimers>()>;

// A `Threading` pool of two threads and the system clock.
std::unique_ptr<IWatcherTimers> make_pool_timers();

}  // namespace OrvixPyx
