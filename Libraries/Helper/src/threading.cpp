#include "Helper/threading.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/chrono.hpp>
#include <boost/thread/future.hpp>

#include "Helper/hmi_srv_exception.h"
#include "Helper/start_mutex.h"

namespace OrvixSrv {

namespace {

constexpr int64_t kDestructorStopLimitMs = 5000;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;

constexpr char kEmptyJob[] = "A job must not be empty";
constexpr char kEmptyDelayedJob[] = "A delayed job must not be empty";

// `now_ns + delay_ms` in nanoseconds, held at the ends of the 64-bit range instead of wrapping around: a delay
// too long for the clock waits as long as the clock allows, a deadline too far back is simply past.
int64_t saturated_deadline_ns(int64_t now_ns, int64_t delay_ms) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t delay_ns = 0;
    if (__builtin_mul_overflow(delay_ms, kNanosecondsPerMillisecond, &delay_ns)) {
        return delay_ms > 0 ? kMax : kMin;
    }
    int64_t deadline_ns = 0;
    if (__builtin_add_overflow(now_ns, delay_ns, &deadline_ns)) {
        return delay_ns > 0 ? kMax : kMin;
    }
    return deadline_ns;
}

int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point timer_expiry(int64_t delay_ms) {
    using Clock = std::chrono::steady_clock;
    auto const expiry = std::chrono::nanoseconds(saturated_deadline_ns(steady_now_ns(), delay_ms));
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(expiry));
}

// For joins and interruptible sleeps. Both steady clocks read the same monotonic system clock, so the time is
// taken from the standard one; the helper library does not link Boost's clock library.
boost::chrono::steady_clock::time_point monotonic_deadline(int64_t delay_ms) {
    using Clock = boost::chrono::steady_clock;
    auto const deadline = boost::chrono::nanoseconds(saturated_deadline_ns(steady_now_ns(), delay_ms));
    return Clock::time_point(boost::chrono::duration_cast<Clock::duration>(deadline));
}

TimerError timer_error_of(boost::system::error_code const& error) {
    if (!error) {
        return TimerError::Expired;
    }
    if (error == boost::asio::error::operation_aborted) {
        return TimerError::Aborted;
    }
    return TimerError::Failed;
}

void run_pool_thread(std::shared_ptr<boost::asio::io_context> const& io_context) {
    try {
        io_context->run();
    } catch (boost::thread_interrupted const&) {
        // `stop` interrupted this thread after its limit; the thread simply ends.
    }
}

}  // namespace

class ThreadingImpl : public std::enable_shared_from_this<ThreadingImpl> {
public:
    explicit ThreadingImpl(unsigned thread_count);
    ~ThreadingImpl();

    ThreadingImpl(ThreadingImpl const&) = delete;
    ThreadingImpl& operator=(ThreadingImpl const&) = delete;

    void add_threads(unsigned thread_count) EXCLUDES(state_mutex_);
    void post(Job job);
    void defer(Job job);
    std::shared_ptr<boost::asio::io_context> const& io_context() const { return io_context_; }
    uint64_t make_timer() EXCLUDES(timer_mutex_);
    uint64_t post_delayed(int64_t delay_ms, DelayedJob job) EXCLUDES(timer_mutex_);
    bool restart_delayed(uint64_t id, int64_t delay_ms, DelayedJob job) EXCLUDES(timer_mutex_);
    void cancel_timer(uint64_t id) EXCLUDES(timer_mutex_);
    void remove_timer(uint64_t id) EXCLUDES(timer_mutex_);
    bool stop(int64_t limit_ms, bool no_retry) EXCLUDES(state_mutex_, timer_mutex_);
    bool is_stopped() const { return stopped_.load(); }
    void wait() EXCLUDES(state_mutex_);

private:
    // Throws for an empty job; false once the pool is stopped.
    bool takes(Job const& job) const;

    using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    struct TimerEntry {
        std::unique_ptr<boost::asio::steady_timer> timer;
        // Counts the arms of the timer. A completing wait of a one-shot timer forgets the id only when no later
        // arm has replaced it, so a re-armed one-shot timer is not torn down by the job of its first wait.
        uint64_t arm_generation = 0;
        bool one_shot = false;
    };

    // Runs on a pool thread when a wait ends. Holds the state weakly: a completion that the I/O context abandons
    // after a timed-out stop must not keep the state, and through it the I/O context, alive in a cycle.
    struct DelayedCompletion {
        std::weak_ptr<ThreadingImpl> state;
        DelayedJob job;
        uint64_t id;
        uint64_t arm_generation;

        void operator()(boost::system::error_code const& error) {
            if (auto const pool = state.lock()) {
                pool->forget_fired_one_shot(id, arm_generation);
            }
            job(timer_error_of(error));
        }
    };

    using ThreadRegistry = std::map<boost::thread::id, boost::thread*>;

    void start_threads_locked(unsigned thread_count) REQUIRES(state_mutex_);
    void arm_locked(uint64_t id, TimerEntry& entry, std::chrono::steady_clock::time_point expiry, DelayedJob job)
        REQUIRES(timer_mutex_);
    void forget_fired_one_shot(uint64_t id, uint64_t arm_generation) EXCLUDES(timer_mutex_);
    // The joins of `stop` and the fulfilled promise at their end.
    bool join_threads(ThreadRegistry const& to_join, boost::chrono::steady_clock::time_point deadline, int64_t limit_ms,
                      bool no_retry) EXCLUDES(state_mutex_);

    // Never held together with `timer_mutex_`, nor across a join: a job that calls `wait` or `add_threads` while
    // `stop` waits for its thread must be able to return.
    Mutex state_mutex_;
    Mutex timer_mutex_;
    std::shared_ptr<boost::asio::io_context> io_context_;
    boost::promise<void> stopped_promise_ GUARDED_BY(state_mutex_);
    // Shared, so that every concurrent `wait` has its own copy to block on. Set once by the constructor.
    boost::shared_future<void> stopped_future_;
    std::unique_ptr<Work> work_ GUARDED_BY(state_mutex_);
    // Owns every thread started for the pool; declared after the I/O context so that it goes first.
    boost::thread_group threads_ GUARDED_BY(state_mutex_);
    uint64_t last_timer_id_ GUARDED_BY(timer_mutex_) = 0;
    std::atomic<bool> stopped_{false};
    std::map<uint64_t, TimerEntry> timers_ GUARDED_BY(timer_mutex_);
    // The pool threads that `stop` still has to join; the objects are owned by `threads_`, which only grows, so
    // a copy of the pointers stays usable without the lock while the state lives.
    ThreadRegistry thread_registry_ GUARDED_BY(state_mutex_);
};

ThreadingImpl::ThreadingImpl(unsigned thread_count) {
    std::lock_guard start_lock(start_mutex());
    int const concurrency_hint = static_cast<int>(std::min<unsigned>(thread_count, INT_MAX));
    io_context_ = std::make_shared<boost::asio::io_context>(concurrency_hint);
    stopped_future_ = stopped_promise_.get_future().share();
    work_ = std::make_unique<Work>(io_context_->get_executor());
    MutexLock state_lock(state_mutex_);
    start_threads_locked(thread_count);
}

ThreadingImpl::~ThreadingImpl() {
    // The run loops still going hold their own reference to the I/O context and end without the state; the
    // thread set detaches them (it never joins). Releasing the work guard before that lets idle loops return.
    work_.reset();
}

void ThreadingImpl::start_threads_locked(unsigned thread_count) {
    for (unsigned i = 0; i < thread_count; ++i) {
        auto thread = std::make_unique<boost::thread>([io_context = io_context_] { run_pool_thread(io_context); });
        thread_registry_.emplace(thread->get_id(), thread.get());
        threads_.add_thread(thread.release());
    }
}

void ThreadingImpl::add_threads(unsigned thread_count) {
    MutexLock state_lock(state_mutex_);
    start_threads_locked(thread_count);
}

bool ThreadingImpl::takes(Job const& job) const {
    // An empty job would throw on a pool thread, where nothing catches it.
    if (!job) {
        throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kEmptyJob);
    }
    return !stopped_.load();
}

void ThreadingImpl::post(Job job) {
    if (takes(job)) boost::asio::post(*io_context_, std::move(job));
}

void ThreadingImpl::defer(Job job) {
    if (takes(job)) boost::asio::defer(*io_context_, std::move(job));
}

uint64_t ThreadingImpl::make_timer() {
    MutexLock timer_lock(timer_mutex_);
    // Checked under the timer lock: `stop` sets the flag before it clears the registry under the same lock, so
    // no timer can slip in behind the clearing and keep the run loops waiting.
    if (stopped_.load()) {
        return 0;
    }
    uint64_t const id = ++last_timer_id_;
    timers_.emplace(id, TimerEntry{std::make_unique<boost::asio::steady_timer>(*io_context_), 0, false});
    return id;
}

void ThreadingImpl::arm_locked(uint64_t id, TimerEntry& entry, std::chrono::steady_clock::time_point expiry,
                               DelayedJob job) {
    ++entry.arm_generation;
    // Setting the expiry aborts a pending wait; its job runs with Aborted.
    entry.timer->expires_at(expiry);
    entry.timer->async_wait(DelayedCompletion{weak_from_this(), std::move(job), id, entry.arm_generation});
}

uint64_t ThreadingImpl::post_delayed(int64_t delay_ms, DelayedJob job) {
    if (!job) {
        throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kEmptyDelayedJob);
    }
    auto const expiry = timer_expiry(delay_ms);
    MutexLock timer_lock(timer_mutex_);
    if (stopped_.load()) {
        return 0;
    }
    uint64_t const id = ++last_timer_id_;
    auto& entry = timers_.emplace(id, TimerEntry{std::make_unique<boost::asio::steady_timer>(*io_context_), 0, true})
                      .first->second;
    arm_locked(id, entry, expiry, std::move(job));
    return id;
}

bool ThreadingImpl::restart_delayed(uint64_t id, int64_t delay_ms, DelayedJob job) {
    if (!job) {
        throw HmiSrvException(ErrorValue::INVALID_PARAMETER, kEmptyDelayedJob);
    }
    auto const expiry = timer_expiry(delay_ms);
    MutexLock timer_lock(timer_mutex_);
    if (stopped_.load()) {
        return false;
    }
    if (auto const found = timers_.find(id); found != timers_.end()) {
        arm_locked(id, found->second, expiry, std::move(job));
    }
    return true;
}

void ThreadingImpl::cancel_timer(uint64_t id) {
    MutexLock timer_lock(timer_mutex_);
    if (stopped_.load()) {
        return;
    }
    if (auto const found = timers_.find(id); found != timers_.end()) {
        found->second.timer->cancel();
    }
}

void ThreadingImpl::remove_timer(uint64_t id) {
    MutexLock timer_lock(timer_mutex_);
    if (stopped_.load()) {
        return;
    }
    if (auto const found = timers_.find(id); found != timers_.end()) {
        found->second.timer->cancel();
        timers_.erase(found);
    }
}

void ThreadingImpl::forget_fired_one_shot(uint64_t id, uint64_t arm_generation) {
    MutexLock timer_lock(timer_mutex_);
    auto const found = timers_.find(id);
    if (found != timers_.end() && found->second.one_shot && found->second.arm_generation == arm_generation) {
        timers_.erase(found);
    }
}

bool ThreadingImpl::stop(int64_t limit_ms, bool no_retry) {
    bool expected = false;
    if (!stopped_.compare_exchange_strong(expected, true)) {
        return false;
    }

    ThreadRegistry to_join;
    {
        MutexLock state_lock(state_mutex_);
        if (!work_ || !work_->owns_work()) {
            stopped_promise_.set_value();
            return false;
        }
        // From here each run loop returns once no queued job or timer wait is left.
        work_.reset();
        to_join = thread_registry_;
    }

    // A pool thread cannot join itself; it ends when its run loop returns after the current job.
    bool from_pool_thread = false;
    if (auto const self = to_join.find(boost::this_thread::get_id()); self != to_join.end()) {
        self->second->detach();
        to_join.erase(self);
        from_pool_thread = true;
    }

    {
        MutexLock timer_lock(timer_mutex_);
        for (auto& [id, entry] : timers_) {
            entry.timer->cancel();
        }
        timers_.clear();
    }

    auto const deadline = monotonic_deadline(limit_ms);
    if (from_pool_thread && !to_join.empty()) {
        // The calling job counts as outstanding work, so no other run loop returns before it does: joining
        // here would only run out the limit. A thread of its own joins them once this job has returned.
        try {
            GuardedThread joiner([pool = shared_from_this(), to_join, deadline, limit_ms, no_retry] {
                pool->join_threads(to_join, deadline, limit_ms, no_retry);
            });
            joiner.detach();
            return false;
        } catch (boost::thread_resource_error const&) {
            // Without a thread to spare the joins run here and take their limit.
        }
    }
    return join_threads(to_join, deadline, limit_ms, no_retry);
}

bool ThreadingImpl::join_threads(ThreadRegistry const& to_join, boost::chrono::steady_clock::time_point deadline,
                                 int64_t limit_ms, bool no_retry) {
    bool timed_out = false;
    for (auto const& [id, thread] : to_join) {
        if (thread->joinable() && !thread->try_join_until(deadline)) {
            timed_out = true;
            break;
        }
    }

    {
        MutexLock state_lock(state_mutex_);
        thread_registry_.clear();
        if (timed_out) {
            // Abandon what is still queued, and wake threads that sleep or wait at an interruption point.
            io_context_->stop();
            threads_.interrupt_all();
        }
    }

    if (timed_out && !no_retry) {
        auto const retry_deadline = monotonic_deadline(limit_ms);
        for (auto const& [id, thread] : to_join) {
            if (thread->joinable() && !thread->try_join_until(retry_deadline)) {
                thread->detach();
            }
        }
    }

    MutexLock state_lock(state_mutex_);
    stopped_promise_.set_value();
    return timed_out;
}

void ThreadingImpl::wait() {
    boost::shared_future<void> stopped;
    {
        MutexLock state_lock(state_mutex_);
        if (stopped_.load()) {
            return;
        }
        stopped = stopped_future_;
    }
    // Also ends when the promise is destroyed unfulfilled.
    stopped.wait();
}

Threading::Threading(unsigned thread_count) : state_(std::make_shared<ThreadingImpl>(thread_count)) {}

Threading::~Threading() {
    if (auto const pool = state(); pool && !pool->is_stopped()) {
        pool->stop(kDestructorStopLimitMs, false);
    }
    MutexLock lock(state_mutex_);
    state_.reset();
}

std::shared_ptr<ThreadingImpl> Threading::state() const {
    MutexLock lock(state_mutex_);
    return state_;
}

void Threading::add_threads(unsigned thread_count) {
    if (auto const pool = state()) {
        pool->add_threads(thread_count);
    }
}

void Threading::post(Job job) {
    if (auto const pool = state()) {
        pool->post(std::move(job));
    }
}

void Threading::defer(Job job) {
    if (auto const pool = state()) {
        pool->defer(std::move(job));
    }
}

std::shared_ptr<boost::asio::io_context> Threading::io_context() const {
    auto const pool = state();
    return pool ? pool->io_context() : nullptr;
}

uint64_t Threading::make_timer() {
    auto const pool = state();
    return pool ? pool->make_timer() : 0;
}

uint64_t Threading::post_delayed(int64_t delay_ms, DelayedJob job) {
    auto const pool = state();
    if (!pool) {
        return 0;
    }
    return pool->post_delayed(delay_ms, std::move(job));
}

bool Threading::restart_delayed(uint64_t id, int64_t delay_ms, DelayedJob job) {
    auto const pool = state();
    return pool && pool->restart_delayed(id, delay_ms, std::move(job));
}

void Threading::cancel_timer(uint64_t id) {
    if (auto const pool = state()) {
        pool->cancel_timer(id);
    }
}

void Threading::remove_timer(uint64_t id) {
    if (auto const pool = state()) {
        pool->remove_timer(id);
    }
}

bool Threading::stop(int64_t limit_ms, bool no_retry) {
    auto const pool = state();
    return pool && pool->stop(limit_ms, no_retry);
}

bool Threading::is_stopped() const {
    auto const pool = state();
    return !pool || pool->is_stopped();
}

void Threading::wait() {
    if (auto const pool = state()) {
        pool->wait();
    }
}

GuardedThread::GuardedThread(std::function<void()> function) {
    std::lock_guard start_lock(start_mutex());
    thread_ = boost::thread(std::move(function));
}

GuardedThread::~GuardedThread() {
    if (thread_.joinable()) {
        thread_.detach();
    }
}

void GuardedThread::detach() { thread_.detach(); }

void sleep_ms(uint64_t milliseconds) {
    auto const delay_ms = static_cast<int64_t>(std::min<uint64_t>(milliseconds, std::numeric_limits<int64_t>::max()));
    boost::this_thread::sleep_until(monotonic_deadline(delay_ms));
}

}  // namespace OrvixSrv
