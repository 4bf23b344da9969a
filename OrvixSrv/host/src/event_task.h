#pragma once

// One listener call that runs on a thread of the host pool, with the states a poster waits on and cancels by.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"

namespace OrvixSrv {

// An abstract bound call.
class EventMethod {
public:
    EventMethod() = default;
    EventMethod(EventMethod const&) = delete;
    EventMethod& operator=(EventMethod const&) = delete;
    virtual ~EventMethod() = default;

    virtual void call() = 0;
    // Told when call() let an exception escape; the default forgets it.
    virtual void fail(char const* /*text*/) noexcept {}
};

// Holds one bound callable. A callable with a fail(char const*) member hears of the exceptions of its call.
template <typename F>
class EventMethodImpl final : public EventMethod {
public:
    explicit EventMethodImpl(F function) : function_(std::move(function)) {}

    void call() override { function_(); }
    void fail(char const* text) noexcept override {
        if constexpr (requires { function_.fail(text); }) function_.fail(text);
    }

private:
    F function_;
};

enum class EventTaskState : int32_t {
    NotStarted = 0,
    Running = 1,
    Finished = 2,
    Cancelled = 3,
    // Cancelled while in the listener, which cannot be stopped; it still ends Finished.
    Abandoned = 4,
};

// Milliseconds; no value waits without a limit.
using WaitLimit = std::optional<int32_t>;

class EventTask : public std::enable_shared_from_this<EventTask> {
public:
    explicit EventTask(std::shared_ptr<EventMethod> method, std::string name = {});
    EventTask(EventTask const&) = delete;
    EventTask& operator=(EventTask const&) = delete;
    virtual ~EventTask();

    // Runs the method once, whatever number of times the task was posted; a task cancelled before it started
    // does nothing. Leaves the task Finished also when the method throws.
    virtual void run();
    // False when the task is inside the listener (it is then Abandoned); true otherwise, and a finished task
    // is marked Cancelled too.
    virtual bool cancel();
    virtual bool is_running() const;
    virtual bool is_cancelled() const;
    // Whether the task is Finished when the wait ends.
    virtual bool wait_for(WaitLimit limit_ms);
    // As wait_for, and an interruption point besides: a thread that is interrupted (boost's thread
    // interruption, which the pool's stop sends its threads past its limit) leaves the wait with
    // boost::thread_interrupted.
    virtual bool wait_interruptibly(WaitLimit limit_ms);
    // Whether the task has left NotStarted when the wait ends; a stopped pool ends the wait too.
    virtual bool wait_until_started(boost::asio::io_context const& context, WaitLimit limit_ms);

    EventTaskState state() const;
    // The shutdown sequence keeps the extension's name here for its time-out message.
    std::string const& name() const noexcept { return name_; }

private:
    void set_state(EventTaskState state) REQUIRES(mutex_);
    bool wait_until_finished(WaitLimit limit_ms, bool interruptible) EXCLUDES(mutex_);

    // Dropped when the task runs or is skipped: the bound call holds its handler, which holds its tasks.
    std::shared_ptr<EventMethod> method_ GUARDED_BY(mutex_);
    mutable Mutex mutex_;
    std::condition_variable_any condition_;
    EventTaskState state_ GUARDED_BY(mutex_) = EventTaskState::NotStarted;
    std::string name_;
};

// Waits up to the limit for each task in turn: the last task, in list order, that had not finished; null when
// all did.
std::shared_ptr<EventTask> find_unfinished_task(std::vector<std::shared_ptr<EventTask>> const& tasks,
                                                WaitLimit limit_ms);

}  // namespace OrvixSrv
