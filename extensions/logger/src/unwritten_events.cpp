#include "logger/unwritten_events.h"

#include <algorithm>
#include <iterator>

namespace OrvixSrv::SqliteLogger {

bool UnwrittenEvents::may_attempt(std::chrono::steady_clock::time_point now) const noexcept {
    return waiting_.empty() || now - last_attempt_ >= kRetryInterval;
}

std::vector<QueuedEvent> UnwrittenEvents::take_with(std::vector<QueuedEvent>& batch,
                                                    std::chrono::steady_clock::time_point now) {
    std::vector<QueuedEvent> events;
    events.reserve(waiting_.size() + batch.size());
    std::move(waiting_.begin(), waiting_.end(), std::back_inserter(events));
    std::move(batch.begin(), batch.end(), std::back_inserter(events));
    taken_waiting_ = waiting_.size();
    waiting_.clear();
    batch.clear();
    last_attempt_ = now;
    return events;
}

uint64_t UnwrittenEvents::keep(std::vector<QueuedEvent>& events, std::size_t first) {
    uint64_t dropped = 0;
    for (std::size_t i = first; i < events.size(); ++i) {
        if (waiting_.size() < kCapacity) {
            waiting_.push_back(std::move(events[i]));
        } else {
            ++dropped;
        }
    }
    events.clear();
    return dropped;
}

UnwrittenEvents::Episode UnwrittenEvents::settle(uint64_t stored, uint64_t dropped) {
    bool const troubled = !waiting_.empty() || dropped > 0;
    uint64_t const late = std::min<uint64_t>(stored, taken_waiting_);
    taken_waiting_ = 0;
    if (!failing_) {
        if (!troubled) return Episode::Unchanged;
        failing_ = true;
        written_late_ = 0;
        dropped_ = dropped;
        return Episode::Began;
    }
    written_late_ += late;
    dropped_ += dropped;
    if (!waiting_.empty()) return Episode::Unchanged;
    failing_ = false;
    return Episode::Ended;
}

}  // namespace OrvixSrv::SqliteLogger
