#include "watcher_timers.h"

#include <ctime>

namespace OrvixPyx {

namespace {

class PoolTimers final : public IWatcherTimers {
public:
    PoolTimers() : threads_(2) {}

    void schedule(WatcherTimer, int64_t delay_ms, OrvixSrv::DelayedJob job) override {
        // A stopped pool drops the job: the watcher is ending.
        threads_.post_delayed(delay_ms, std::move(job));
    }
    void stop(int64_t limit_ms) override { threads_.stop(limit_ms, false); }
    int64_t now_seconds() override { return static_cast<int64_t>(std::time(nullptr)); }

private:
    OrvixSrv::Threading threads_;
};

}  // namespace

std::unique_ptr<IWatcherTimers> make_pool_timers() { return std::make_unique<PoolTimers>(); }

}  // namespace OrvixPyx
