#pragma once

// The events the file lacks. A file that takes no writes (a full disk, an I/O error, a lock held elsewhere)
// does not keep events from the log: they are written to the in-memory database alone, where every query
// reads them with the others, and their row ids wait here. While any id waits, every write goes to memory
// alone and adds the ids it touches, so that the file never gets a later change before an earlier one. At
// most once per kRetryInterval the writer copies the waiting rows to the file, each as memory holds it then
// (`FileCatchUp`); an id written many times meanwhile is copied once.
//
// The ids are those of rows in the in-memory table, or of rows deleted from it since, so their number stays
// within MAXENTRIES and the rows deleted while the file refused writes: some bytes an event, beside the event
// itself, which memory holds anyway.
//
// A failure episode runs from the first event that missed the file to the first attempt after which no id
// waits; the writer announces it once when it begins and once when it ends.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace OrvixSrv::SqliteLogger {

class UnwrittenEvents {
public:
    static constexpr std::chrono::seconds kRetryInterval{1};

    // What an attempt changed about the episode.
    enum class Episode { Unchanged, Began, Ended };

    // The ids are added by whichever unit of work holds the pair's mutex (the writer, a ListEvents that
    // localizes) and copied and forgotten by the writer under that mutex too; they have a mutex of their
    // own so that the figures can be read at any time.
    bool empty() const;
    std::size_t size() const;
    void hold(int64_t id);
    // The `count` lowest ids (the oldest rows), left in place until `forget`.
    std::vector<int64_t> oldest(std::size_t count) const;
    void forget(std::vector<int64_t> const& ids);
    // Every id, taken out (at shutdown).
    std::size_t drop_all();

    // The writer's own: whether it may copy to the file now (the last attempt is kRetryInterval ago), and
    // that it tries now.
    bool may_attempt(std::chrono::steady_clock::time_point now) const noexcept;
    void attempted(std::chrono::steady_clock::time_point now) noexcept { last_attempt_ = now; }

    // After the writer's call: how many held rows reached the file and how many events were lost (refused
    // one by one); tells whether an episode began or ended.
    Episode settle(uint64_t written, uint64_t dropped);
    // The counts of the episode that ended (or runs): rows written to the file after they had waited,
    // events lost.
    uint64_t written_late() const noexcept { return written_late_; }
    uint64_t dropped() const noexcept { return dropped_; }

private:
    mutable std::mutex mutex_;
    std::set<int64_t> ids_;  // guarded by mutex_
    // The writer's.
    std::chrono::steady_clock::time_point last_attempt_{};
    bool failing_ = false;
    uint64_t written_late_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace OrvixSrv::SqliteLogger
