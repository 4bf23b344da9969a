#pragma once

// The server's worker pools: one I/O context run by a fixed set of threads, delayed jobs on steady timers known
// by numeric ids, a stop within a time limit, and a wait until the pool has stopped. Every asynchronous activity
// of the server runs on such a pool; the owners choose the sizes and the stop limits.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "Helper/mutex.h"

namespace OrvixSrv {

// Handed to every delayed job: why its wait ended. The numbers are what owners compare against.
enum class TimerError : int32_t {
    Expired = 0,
    // The timer was cancelled, re-armed, removed or destroyed, or its pool stopped.
    Aborted = 1,
    Failed = 2,
};

using Job = std::function<void()>;
using DelayedJob = std::function<void(TimerError)>;

class ThreadingImpl;

// The handle that owners keep. Every operation may be called from any thread, the pool's own threads included.
// Jobs must not let exceptions escape: the pool does not catch them, and one that escapes ends the process. The
// one exception is the interruption that `stop` sends after its limit, which quietly ends that pool thread.
// Jobs run concurrently and in no guaranteed order; a job that needs ordering uses a strand on `io_context`.
class Threading {
public:
    // Starts `thread_count` threads while holding the process-wide start mutex. A pool of 0 threads queues its
    // jobs until `add_threads`. Throws boost::thread_resource_error when a thread cannot be created.
    explicit Threading(unsigned thread_count);
    // Stops a running pool with a limit of 5000 ms first.
    ~Threading();

    Threading(Threading const&) = delete;
    Threading& operator=(Threading const&) = delete;

    // Also after `stop`: such threads find nothing to run and end.
    void add_threads(unsigned thread_count);

    // Runs the job once on a pool thread; a stopped pool drops it. Throws HmiSrvException INVALID_PARAMETER
    // for an empty job.
    void post(Job job);
    // As `post`, for a job that carries on the work of the calling pool job: called on a pool thread, the job
    // runs on that same thread once the calling job has returned, instead of waking another thread for it
    // (other idle threads still take it when more work is queued). Called from elsewhere, it is `post`.
    void defer(Job job);

    // Given also after `stop`; owners make their sockets, strands and timers on it.
    std::shared_ptr<boost::asio::io_context> io_context() const;

    // An unarmed timer that stays registered until `remove_timer` or `stop` and can be armed with
    // `restart_delayed` any number of times, also from its own job. 0 when the pool is stopped.
    uint64_t make_timer();

    // A one-shot timer: after `delay_ms` (at once when 0 or less; a delay beyond the clock's range waits as long
    // as the clock allows) the job runs on a pool thread and the id is forgotten. 0 when the pool is stopped, and
    // the job is dropped. Ids start at 1 and are never reused. Throws HmiSrvException INVALID_PARAMETER for an
    // empty job.
    uint64_t post_delayed(int64_t delay_ms, DelayedJob job);

    // Re-arms the timer with that id for a new delay and job; a pending wait is aborted first and its job runs
    // with Aborted. A re-armed one-shot timer stays one-shot: the new job runs when its own wait ends, and that
    // ends the registration. True also for an id that is not registered (then nothing happens); false when the
    // pool is stopped. Throws HmiSrvException INVALID_PARAMETER for an empty job.
    bool restart_delayed(uint64_t id, int64_t delay_ms, DelayedJob job);

    // Aborts the pending wait; the registration stays, except that a one-shot timer is forgotten when its job
    // runs. Unknown ids and stopped pools are ignored.
    void cancel_timer(uint64_t id);
    // Aborts the pending wait and forgets the id. Unknown ids and stopped pools are ignored.
    void remove_timer(uint64_t id);

    // Stops the pool once: no new work is accepted, pending timer waits are aborted, queued jobs drain, and the
    // other pool threads are joined within `limit_ms`. When one does not end in time the I/O context is stopped
    // (queued jobs are abandoned), all threads are interrupted and, unless `no_retry`, joined again within a fresh
    // limit and detached when they still run. Called from a pool thread, that thread is detached, not joined,
    // and the other threads are joined by a thread of their own: their run loops cannot return before the
    // calling job does. The call then returns false at once; a `wait` already in progress returns once they
    // have been joined.
    // True when a pool thread did not end within the limit; false otherwise and on every later call.
    bool stop(int64_t limit_ms, bool no_retry);

    bool is_stopped() const;

    // Blocks until the pool has stopped; returns at once when it is stopped already. Any number of callers may
    // wait at the same time.
    void wait();

private:
    std::shared_ptr<ThreadingImpl> state() const EXCLUDES(state_mutex_);

    // Operations copy the pointer and work on the copy, so a call in flight keeps the pool state alive while
    // another thread stops or destroys the handle.
    mutable Mutex state_mutex_;
    std::shared_ptr<ThreadingImpl> state_ GUARDED_BY(state_mutex_);
};

// One thread started under the process-wide start mutex, so that it never starts while a pool starts its threads
// or a native library loads. A thread that was not detached is detached when the object goes.
class GuardedThread {
public:
    // Throws boost::thread_resource_error when the thread cannot be created.
    explicit GuardedThread(std::function<void()> function);
    ~GuardedThread();

    GuardedThread(GuardedThread const&) = delete;
    GuardedThread& operator=(GuardedThread const&) = delete;

    void detach();

private:
    boost::thread thread_;
};

// Suspends the calling thread on the monotonic clock. An interruption point: a pool thread sleeping here when
// `stop` interrupts it leaves its job with boost::thread_interrupted.
void sleep_ms(uint64_t milliseconds);

}  // namespace OrvixSrv
