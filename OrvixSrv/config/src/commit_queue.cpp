/*
 * Runs commits one at a time in the order their slots were reserved, whichever thread delivers the
 * work. A slot is reserved first and later filled by submit or given up by cancel; until then it
 * holds back the slots behind it. Either a synchronous caller or a posted job drains the queue,
 * and running_ and job_posted_, both guarded by mutex_, settle which of them does.
 */
#include "config/commit_queue.h"

#include <utility>

namespace OrvixSrv {

struct CommitQueue::Slot {
    Work work;
    bool ready = false;
    bool done = false;
    ResultPair result;
};

namespace {

// The queue whose commits this thread is running, if any.
thread_local CommitQueue const* running_queue = nullptr;

}  // namespace

CommitQueue::SlotPtr CommitQueue::reserve() {
    auto slot = std::make_shared<Slot>();
    MutexLock const lock(mutex_);
    slots_.push_back(slot);
    return slot;
}

// Fills the slot with work that does nothing, because a reserved slot left unfilled would block
// those behind it.
void CommitQueue::cancel(SlotPtr const& slot, Post const& post) {
    submit(
        slot, [] { return ResultPair(); }, false, post);
}

void CommitQueue::fill(SlotPtr const& slot, Work work, bool synchronously, bool& run_here, bool& start_job) {
    {
        MutexLock const lock(mutex_);
        slot->work = std::move(work);
        slot->ready = true;
        // Only a ready front slot starts the queue: with A and B reserved in that order, filling B
        // first starts nothing, and filling A later runs both.
        if (!running_ && !slots_.empty() && slots_.front()->ready) {
            running_ = true;
            if (synchronously) {
                run_here = true;
            } else {
                start_job = true;
                job_posted_ = true;
            }
        } else if (synchronously && job_posted_) {
            // The pool has not started the queue's job yet: this thread takes it over rather than wait for a
            // pool thread (all of them might be waiting here).
            job_posted_ = false;
            run_here = true;
        }
    }
}

ResultPair CommitQueue::submit(SlotPtr const& slot, Work work, bool synchronously, Post const& post) {
    // This thread is already inside a commit of this queue, so waiting for its own slot would
    // never end. The slot leaves the queue and the work runs nested in the outer commit.
    if (synchronously && running_queue == this) {
        {
            MutexLock const lock(mutex_);
            for (auto at = slots_.begin(); at != slots_.end(); ++at) {
                if (*at == slot) {
                    slots_.erase(at);
                    break;
                }
            }
        }
        return work();
    }
    bool run_here = false;
    bool start_job = false;
    fill(slot, std::move(work), synchronously, run_here, start_job);
    if (start_job) post_job(post);
    if (!synchronously) return ResultPair();
    if (run_here) drain(slot, post);
    // Draining stops at an unfilled slot, which may lie ahead of this one, so the caller waits
    // even after it has drained.
    MutexLock const lock(mutex_);
    finished_.wait(mutex_, [&] { return slot->done; });
    return slot->result;
}

void CommitQueue::post_job(Post const& post) {
    post([queue = shared_from_this()] { queue->run_posted_job(); });
}

void CommitQueue::run_posted_job() {
    {
        MutexLock const lock(mutex_);
        // A synchronous commit took the job over in the meantime.
        if (!job_posted_) return;
        job_posted_ = false;
    }
    // Without a slot of its own the job never hands over, so the empty post is not called.
    drain(nullptr, {});
}

void CommitQueue::drain(SlotPtr const& mine, Post const& post) {
    CommitQueue const* const outer = running_queue;
    running_queue = this;
    for (;;) {
        SlotPtr next;
        bool hand_over = false;
        {
            MutexLock const lock(mutex_);
            if (slots_.empty() || !slots_.front()->ready) {
                running_ = false;
                break;
            }
            if (mine && mine->done) {
                // The caller waits for nothing more: the pool takes over the rest, still one at a time.
                job_posted_ = true;
                hand_over = true;
            } else {
                next = slots_.front();
                slots_.pop_front();
            }
        }
        if (hand_over) {
            running_queue = outer;
            post_job(post);
            return;
        }
        ResultPair result;
        try {
            result = next->work();
        } catch (...) {
            // An escaping exception would leave running_ set and the slot undone, and its waiter
            // would hang.
            result = ResultPair(ErrorValue::UNEXPECTED, "The commit failed with an exception.");
        }
        {
            MutexLock const lock(mutex_);
            next->result = std::move(result);
            next->done = true;
            next->work = nullptr;
        }
        finished_.notify_all();
    }
    running_queue = outer;
}

}  // namespace OrvixSrv
