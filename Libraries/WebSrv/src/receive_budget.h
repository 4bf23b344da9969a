#pragma once

// The process-wide budget of received bytes: what every connection holds at once for the WebSocket message it
// is assembling and the request body it is reading. Without it each connection may hold a whole message of
// MAXREQUESTSIZE, so a few dozen clients sending large messages together make the server hold gigabytes. A
// connection reserves the bytes of its message before its buffer grows to them; when the budget has no room
// the connection stops reading and is woken once bytes are released. Small messages (at most
// kUnchargedReceiveBytes) never come here: they are bounded per connection like its read-ahead buffer, and so
// a control client is answered however full the budget is.
//
// Freed buffers are given back to the system: large allocations come from mmap, and after large releases the
// allocator's free pages are trimmed (not after every message).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Helper/mutex.h"

namespace OrvixWebSrv {

// Bytes of a message or body a connection may hold without the budget: the size of its read-ahead buffer.
inline constexpr std::size_t kUnchargedReceiveBytes = 16384;

enum class ReceiveGrant : uint8_t {
    Granted,
    // No room now: the waker runs (on some thread) once bytes have been released.
    Waiting,
    // More than the whole budget: no release can make room, so waiting cannot help.
    Refused,
};

class ReceiveBudget {
public:
    // Allocations from this size on come from mmap and go back to the system when freed; glibc would otherwise
    // raise its threshold to the largest buffer freed so far and keep every later one on its heaps.
    static constexpr std::size_t kMmapThreshold = 1 << 20;
    // The allocator is trimmed once this many bytes of released reservations have gathered, or when the budget
    // falls idle with at least kTrimWhenIdle of them, but then at most once per kTrimInterval.
    static constexpr std::size_t kTrimAfter = std::size_t{64} << 20;
    static constexpr std::size_t kTrimWhenIdle = std::size_t{1} << 20;
    static constexpr std::chrono::milliseconds kTrimInterval{1000};

    ReceiveBudget();

    // Reserves `bytes` more within `limit` (negative: no limit). Without room, `waker` is kept and run once
    // bytes are released; the caller retries then.
    ReceiveGrant reserve(std::size_t bytes, int64_t limit, std::function<void()> const& waker);
    void release(std::size_t bytes);

    std::size_t used() const noexcept { return used_.load(); }

private:
    bool try_reserve(std::size_t bytes, int64_t limit) noexcept;
    void wake_all();
    void trim_if_due(std::size_t left, std::size_t released);

    std::atomic<std::size_t> used_{0};
    // Waiters announce themselves here before their last try, and a release reads it after it has lowered
    // used_: one of the two always sees the other, so no waiter sleeps through the release that made room.
    std::atomic<std::size_t> waiting_{0};
    OrvixSrv::Mutex waiters_mutex_;
    // Unbounded only in name: a connection waits with at most one waker, and connections are bounded by
    // MAXSESSIONS.
    std::vector<std::function<void()>> waiters_ GUARDED_BY(waiters_mutex_);
    // Released bytes since the last trim, and when it ran.
    std::atomic<std::size_t> untrimmed_{0};
    std::atomic<int64_t> last_trim_ms_{0};
};

ReceiveBudget& receive_budget();

}  // namespace OrvixWebSrv
