#pragma once

// The host's request object as a script container sees it: remembers that (and when) the group was answered.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "OrvixSrvExt.h"
#include "patience.h"

namespace OrvixSrv::Testing {

class HeldAnswer final : public IAsyncRequestResponse {
public:
    ResultPair command_done(Context const&, CommandGroup*, Command*) override { return ResultPair(ErrorValue::IGNORE); }
    ResultPair done(Context const&, CommandGroup*) override {
        std::lock_guard const lock(mutex_);
        ++answers_;
        changed_.notify_all();
        return ResultPair();
    }
    bool wait(std::chrono::milliseconds limit = Testing::kPatience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return answers_ > 0; });
    }
    int answers() const {
        std::lock_guard const lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int answers_ = 0;
};

}  // namespace OrvixSrv::Testing
