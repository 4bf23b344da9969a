#include "logger/event_intake.h"

namespace OrvixSrv::SqliteLogger {

EventIntake::~EventIntake() { stop(); }

void EventIntake::start(StoreBatch store) {
    std::lock_guard<std::mutex> const lock(mutex_);
    if (writer_.joinable()) return;
    store_ = std::move(store);
    stopping_ = false;
    writer_ = std::thread([this] { run(); });
}

void EventIntake::enqueue(QueuedEvent&& event) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < kQueueCapacity || stopping_; });
    // Events arrive here only while the listener is registered, which ends before the writer stops.
    if (stopping_ || !writer_.joinable()) return;
    queue_.push_back(std::move(event));
    ++enqueued_;
    // The writer sleeps on an empty queue or gathers a batch; it needs waking only to begin or when a batch
    // is full, not for every event.
    if (queue_.size() == 1 || queue_.size() == kBatchEvents) work_.notify_one();
}

void EventIntake::wait_for_commits() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!writer_.joinable() || std::this_thread::get_id() == writer_.get_id()) return;
    uint64_t const target = enqueued_;
    ++waiting_for_commits_;
    work_.notify_one();
    committed_.wait(lock, [this, target] { return stored_ >= target; });
    --waiting_for_commits_;
}

void EventIntake::request_attempt() {
    std::lock_guard<std::mutex> const lock(mutex_);
    attempt_requested_ = true;
    work_.notify_one();
}

void EventIntake::stop() {
    {
        std::lock_guard<std::mutex> const lock(mutex_);
        if (!writer_.joinable()) return;
        stopping_ = true;
        work_.notify_one();
    }
    // The writer stores what is queued before it ends.
    writer_.join();
    std::lock_guard<std::mutex> const lock(mutex_);
    room_.notify_all();
    committed_.notify_all();
}

void EventIntake::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<QueuedEvent> batch;
    batch.reserve(kBatchEvents);
    bool holding = false;
    auto const has_work = [this] { return stopping_ || attempt_requested_ || !queue_.empty(); };
    for (;;) {
        if (holding) {
            work_.wait_for(lock, kRetryInterval, has_work);
        } else {
            work_.wait(lock, has_work);
        }
        if (queue_.empty()) {
            // An attempt for the held events: on the retry timer, when asked, and a last one before the writer
            // ends.
            if (holding || attempt_requested_) {
                attempt_requested_ = false;
                lock.unlock();
                holding = store_(batch);
                lock.lock();
            }
            if (stopping_) return;
            continue;
        }
        auto const deadline = std::chrono::steady_clock::now() + kBatchWindow;
        while (queue_.size() < kBatchEvents && !stopping_ && waiting_for_commits_ == 0) {
            if (work_.wait_until(lock, deadline) == std::cv_status::timeout) break;
        }
        std::size_t const count = std::min(queue_.size(), kBatchEvents);
        // The batch's call is the attempt asked for.
        attempt_requested_ = false;
        for (std::size_t i = 0; i < count; ++i) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        room_.notify_all();
        lock.unlock();
        holding = store_(batch);
        batch.clear();
        lock.lock();
        stored_ += count;
        committed_.notify_all();
    }
}

}  // namespace OrvixSrv::SqliteLogger
