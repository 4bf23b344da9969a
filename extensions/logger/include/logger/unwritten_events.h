#pragma once

// The events the writer could not store yet. A database that takes no writes (a full disk, an I/O error, a
// lock held elsewhere) delays events instead of losing them: they wait here in arrival order and go first
// into the next attempt, at most one attempt per kRetryInterval while writing fails. Past kCapacity the
// newest are dropped and counted, so that the start of an outage, usually the part that explains it, is kept.
//
// A failure episode runs from the first event held back or dropped to the first attempt after which nothing
// waits; it is announced once when it begins and once when it ends. Only the writer thread uses this object.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "logger/event_intake.h"

namespace OrvixSrv::SqliteLogger {

class UnwrittenEvents {
public:
    // Ten thousand events: minutes of a busy plant's events, at a few hundred bytes to a kilobyte each some
    // megabytes of memory.
    static constexpr std::size_t kCapacity = 10000;
    static constexpr std::chrono::seconds kRetryInterval{1};

    // What an attempt changed about the episode.
    enum class Episode { Unchanged, Began, Ended };

    bool empty() const noexcept { return waiting_.empty(); }
    std::size_t size() const noexcept { return waiting_.size(); }
    // Whether events may be written now: nothing waits, or the last attempt is kRetryInterval ago.
    bool may_attempt(std::chrono::steady_clock::time_point now) const noexcept;

    // The waiting events, oldest first, followed by `batch` (moved out); the attempt begins at `now`.
    std::vector<QueuedEvent> take_with(std::vector<QueuedEvent>& batch, std::chrono::steady_clock::time_point now);
    // Appends `events` from `first` on behind those waiting, up to kCapacity; the others are dropped. The
    // number dropped.
    uint64_t keep(std::vector<QueuedEvent>& events, std::size_t first);

    // After an attempt: how many of the events taken were stored and how many were lost (dropped here or
    // refused one by one); tells whether an episode began or ended.
    Episode settle(uint64_t stored, uint64_t dropped);
    // The counts of the episode that ended (or runs): events stored after they had waited, events lost.
    uint64_t written_late() const noexcept { return written_late_; }
    uint64_t dropped() const noexcept { return dropped_; }

private:
    std::deque<QueuedEvent> waiting_;
    std::chrono::steady_clock::time_point last_attempt_{};
    // Events of the current attempt that had waited before it.
    std::size_t taken_waiting_ = 0;
    bool failing_ = false;
    uint64_t written_late_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace OrvixSrv::SqliteLogger
