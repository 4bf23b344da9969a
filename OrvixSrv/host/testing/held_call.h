#pragma once

// Holds a call inside a listener or an extension until the test lets it go, and tells the test once the
// call has arrived.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace OrvixSrv::Testing {

class HeldCall {
public:
    // Called from inside the call: returns once the test has released it.
    void enter() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    bool wait_entered(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }
    void release() {
        std::lock_guard const lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace OrvixSrv::Testing
