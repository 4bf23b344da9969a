#pragma once

// The commits of one domain, run one at a time in the order their changes were published. A change takes
// its place in the queue while it still holds the domain's write guard (so places follow the order of the
// changes) and hands its commit over once the guard is released. Asynchronous commits are run by one job
// on the host pool at a time; a synchronous commit waits for the earlier ones and returns its own result.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

class CommitQueue : public std::enable_shared_from_this<CommitQueue> {
public:
    using Work = std::function<ResultPair()>;
    using Post = std::function<void(std::function<void()>)>;

    struct Slot;
    using SlotPtr = std::shared_ptr<Slot>;

    CommitQueue() = default;
    CommitQueue(CommitQueue const&) = delete;
    CommitQueue& operator=(CommitQueue const&) = delete;

    // The next place in the order.
    SlotPtr reserve();
    // Gives up a place without a commit; the commits after it go on.
    void cancel(SlotPtr const& slot, Post const& post);
    // Asynchronous: returns SUCCESS at once; `post` runs the queue's job on the pool when the queue is idle.
    // Synchronous: returns the commit's result once it has run (on this thread when the queue is idle).
    // A synchronous commit handed over while this thread runs a commit of the same queue (a listener of that
    // commit changed the domain again) runs at once, since the commit it would wait for is its caller.
    ResultPair submit(SlotPtr const& slot, Work work, bool synchronously, Post const& post);

private:
    void fill(SlotPtr const& slot, Work work, bool synchronously, bool& run_here, bool& start_job) EXCLUDES(mutex_);
    // Runs ready commits in order until the queue is empty or its head is not handed over yet; with `mine`,
    // stops after that one and passes the rest to the pool.
    void drain(SlotPtr const& mine, Post const& post) EXCLUDES(mutex_);
    void post_job(Post const& post);
    void run_posted_job() EXCLUDES(mutex_);

    // Guards the queue and the fields of its slots.
    Mutex mutex_;
    std::condition_variable_any finished_;
    std::deque<SlotPtr> slots_ GUARDED_BY(mutex_);
    // A thread runs the queue's commits (or a job for it is posted).
    bool running_ GUARDED_BY(mutex_) = false;
    // A job for the queue is posted and has not started.
    bool job_posted_ GUARDED_BY(mutex_) = false;
};

}  // namespace OrvixSrv
