/*
 * Keeps the ids of events that still wait to be written and tells when a spell of failed writing
 * begins and ends. oldest() only reads ids; they stay held until forget() or drop_all() removes
 * them. settle() then goes by what is left, so it belongs after the removal. One mutex guards the
 * set.
 */
#include "logger/unwritten_events.h"

#include <algorithm>

namespace OrvixSrv::SqliteLogger {

bool UnwrittenEvents::empty() const {
    std::lock_guard<std::mutex> const lock(mutex_);
    return ids_.empty();
}

std::size_t UnwrittenEvents::size() const {
    std::lock_guard<std::mutex> const lock(mutex_);
    return ids_.size();
}

void UnwrittenEvents::hold(int64_t id) {
    if (id <= 0) return;
    std::lock_guard<std::mutex> const lock(mutex_);
    ids_.insert(id);
}

std::vector<int64_t> UnwrittenEvents::oldest(std::size_t count) const {
    std::lock_guard<std::mutex> const lock(mutex_);
    std::vector<int64_t> ids;
    ids.reserve(std::min(count, ids_.size()));
    for (auto it = ids_.begin(); it != ids_.end() && ids.size() < count; ++it) ids.push_back(*it);
    return ids;
}

void UnwrittenEvents::forget(std::vector<int64_t> const& ids) {
    std::lock_guard<std::mutex> const lock(mutex_);
    for (int64_t const id : ids) ids_.erase(id);
}

std::size_t UnwrittenEvents::drop_all() {
    std::lock_guard<std::mutex> const lock(mutex_);
    std::size_t const count = ids_.size();
    ids_.clear();
    return count;
}

bool UnwrittenEvents::may_attempt(std::chrono::steady_clock::time_point now) const noexcept {
    return now - last_attempt_ >= kRetryInterval;
}

UnwrittenEvents::Episode UnwrittenEvents::settle(uint64_t written, uint64_t dropped) {
    // empty() locks the mutex itself, so settle() must not hold it here.
    bool const waiting = !empty();
    if (!failing_) {
        if (!waiting && dropped == 0) return Episode::Unchanged;
        failing_ = true;
        written_late_ = written;
        dropped_ = dropped;
        return Episode::Began;
    }
    written_late_ += written;
    dropped_ += dropped;
    // Once an episode is open, only ids still held prolong it; drops alone are just counted.
    if (waiting) return Episode::Unchanged;
    failing_ = false;
    return Episode::Ended;
}

}  // namespace OrvixSrv::SqliteLogger
