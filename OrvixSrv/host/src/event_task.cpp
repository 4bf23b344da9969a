#include "event_task.h"

#include <chrono>
#include <exception>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

namespace OrvixSrv {
namespace {

// The waits re-check their conditions at this step, so they never depend on being signalled.
constexpr std::chrono::milliseconds kRecheckStep{5};

// The time limit is measured on the monotonic clock, which wall-clock changes do not move.
class WaitClock {
public:
    explicit WaitClock(WaitLimit limit_ms) : limit_ms_(limit_ms), start_(std::chrono::steady_clock::now()) {}

    bool expired() const {
        if (!limit_ms_) return false;
        auto const elapsed = std::chrono::steady_clock::now() - start_;
        return elapsed >= std::chrono::milliseconds(*limit_ms_);
    }

private:
    WaitLimit limit_ms_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

EventTask::EventTask(std::shared_ptr<EventMethod> method, std::string name)
    : method_(std::move(method)), name_(std::move(name)) {}

EventTask::~EventTask() = default;

void EventTask::set_state(EventTaskState state) {
    state_ = state;
    condition_.notify_all();
}

void EventTask::run() {
    // Released after the lock: the last reference to the handler may go with it.
    std::shared_ptr<EventMethod> method;
    {
        MutexLock const lock(mutex_);
        method = std::move(method_);
        if (state_ != EventTaskState::NotStarted) return;
        set_state(EventTaskState::Running);
    }
    auto const finish = [this] {
        MutexLock const lock(mutex_);
        set_state(EventTaskState::Finished);
    };
    // A listener is expected to answer with its result, not to throw; one that throws anyway must not leave
    // the task Running, or a caller that waits without a limit would never return.
    try {
        method->call();
    } catch (boost::thread_interrupted const&) {
        // The pool interrupts its threads only when its stop runs past its limit; the interruption ends the
        // pool thread, so it is passed on.
        finish();
        throw;
    } catch (std::exception const& error) {
        method->fail(error.what());
    } catch (...) {
        method->fail("Unknown exception");
    }
    finish();
}

bool EventTask::cancel() {
    MutexLock const lock(mutex_);
    if (state_ == EventTaskState::Running || state_ == EventTaskState::Abandoned) {
        set_state(EventTaskState::Abandoned);
        return false;
    }
    set_state(EventTaskState::Cancelled);
    return true;
}

bool EventTask::is_running() const {
    MutexLock const lock(mutex_);
    return state_ == EventTaskState::Running || state_ == EventTaskState::Abandoned;
}

bool EventTask::is_cancelled() const {
    MutexLock const lock(mutex_);
    return state_ == EventTaskState::Cancelled;
}

EventTaskState EventTask::state() const {
    MutexLock const lock(mutex_);
    return state_;
}

bool EventTask::wait_for(WaitLimit limit_ms) { return wait_until_finished(limit_ms, false); }

bool EventTask::wait_interruptibly(WaitLimit limit_ms) { return wait_until_finished(limit_ms, true); }

bool EventTask::wait_until_finished(WaitLimit limit_ms, bool interruptible) {
    WaitClock const clock(limit_ms);
    MutexLock const lock(mutex_);
    while (state_ != EventTaskState::Finished) {
        // Looked at once per step: the condition variable is the standard one, which no interruption wakes.
        if (interruptible) boost::this_thread::interruption_point();
        condition_.wait_for(mutex_, kRecheckStep);
        if (clock.expired()) break;
    }
    return state_ == EventTaskState::Finished;
}

bool EventTask::wait_until_started(boost::asio::io_context const& context, WaitLimit limit_ms) {
    WaitClock const clock(limit_ms);
    MutexLock const lock(mutex_);
    while (state_ == EventTaskState::NotStarted && !context.stopped()) {
        condition_.wait_for(mutex_, kRecheckStep);
        if (clock.expired()) break;
    }
    return state_ != EventTaskState::NotStarted;
}

std::shared_ptr<EventTask> find_unfinished_task(std::vector<std::shared_ptr<EventTask>> const& tasks,
                                                WaitLimit limit_ms) {
    std::shared_ptr<EventTask> unfinished;
    for (std::shared_ptr<EventTask> const& task : tasks) {
        if (!task->wait_for(limit_ms)) unfinished = task;
    }
    return unfinished;
}

}  // namespace OrvixSrv
