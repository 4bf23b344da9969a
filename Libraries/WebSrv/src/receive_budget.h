#pragma once

// The process-wide budget of received bytes: what every connection holds at once for the WebSocket messages
// and request bodies it has received, from their first byte until their answers have been written. Without it
// each connection may hold a whole message of MAXREQUESTSIZE, and a request handed on holds its decoded tree
// while the next one arrives, so a few dozen clients sending large messages together make the server hold
// gigabytes. A connection reserves the bytes of its message before its buffer grows to them (a WebSocket
// message kMessageChargePerByte times, for its decoded tree and its answer); when the budget has no room the
// connection stops reading and is woken once bytes are released. A whole message's charge goes with its
// request (ReceiveCharge) to the answer, and back to the budget once that is written; a body's stays with its
// connection until the answer is written. Small messages (at most kUnchargedReceiveBytes) never come here: they
// are bounded per connection like its read-ahead buffer, and so a control client is answered however full
// the budget is.
//
// Freed buffers are given back to the system: large allocations come from mmap, and after large releases the
// allocator's free pages are trimmed (not after every message).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Helper/mutex.h"

namespace OrvixWebSrv {

// Bytes of a message or body a connection may hold without the budget: the size of its read-ahead buffer.
inline constexpr std::size_t kUnchargedReceiveBytes = 16384;

// A WebSocket text message is charged this many times its bytes, from its first byte until its answer has
// been written: its text while it arrives; while it is decoded, its text beside the tree the decode builds,
// which for the long strings and arrays that make a message large is about as large as the text; then
// that tree beside the answer's text, which may echo it. The charge is that sum with room for the copies
// a command makes of its value. A message whose charge is more than the whole budget is refused.
inline constexpr std::size_t kMessageChargePerByte = 3;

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

// A share of the budget that the object holds until it goes: the charge of a message that has been received
// whole, which travels with its request until its answer has been written.
class ReceiveCharge {
public:
    explicit ReceiveCharge(std::size_t bytes) noexcept : bytes_(bytes) {}
    ~ReceiveCharge() { receive_budget().release(bytes_); }
    ReceiveCharge(ReceiveCharge const&) = delete;
    ReceiveCharge& operator=(ReceiveCharge const&) = delete;

    std::size_t bytes() const noexcept { return bytes_; }

private:
    std::size_t bytes_;
};

namespace receive_detail {

// The charge of a decoded request, in the control block of the pointer the request is handed on by, so that
// whoever answers it can take the charge over and whoever lets go of it last gives it back.
struct ChargeCell {
    explicit ChargeCell(std::size_t bytes) : charge(new ReceiveCharge(bytes)) {}
    ~ChargeCell() { delete charge.load(); }
    ChargeCell(ChargeCell const&) = delete;
    ChargeCell& operator=(ChargeCell const&) = delete;
    std::atomic<ReceiveCharge*> charge;
};

template <class T>
struct ChargedOwner {
    std::shared_ptr<T> object;
    std::unique_ptr<ChargeCell> cell;
    void operator()(T*) noexcept {
        object.reset();
        cell.reset();
    }
};

}  // namespace receive_detail

// `object` holding `bytes` of the budget: the pointer returned shares it, and the bytes go back when the last
// copy of that pointer goes, unless take_receive_charge took them first.
template <class T>
std::shared_ptr<T> charge_receive(std::shared_ptr<T> object, std::size_t bytes) {
    T* const raw = object.get();
    return std::shared_ptr<T>(
        raw, receive_detail::ChargedOwner<T>{std::move(object), std::make_unique<receive_detail::ChargeCell>(bytes)});
}

// The charge that charge_receive gave `object`, now the caller's to hold (its answer, until written); null when
// it has none or it was taken. Any thread.
template <class T>
std::shared_ptr<void> take_receive_charge(std::shared_ptr<T> const& object) {
    auto* const owner = std::get_deleter<receive_detail::ChargedOwner<T>>(object);
    if (owner == nullptr || !owner->cell) return nullptr;
    std::unique_ptr<ReceiveCharge> charge(owner->cell->charge.exchange(nullptr));
    if (!charge) return nullptr;
    return std::shared_ptr<void>(std::move(charge));
}

}  // namespace OrvixWebSrv
