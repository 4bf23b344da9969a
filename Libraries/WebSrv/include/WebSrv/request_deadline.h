#pragma once

// How long the rest of an HTTP request may take to arrive. A head must be whole within SOCKET_TIMEOUT of its
// first byte: a client that sends it a byte at a time, each within the time-out of the one before, would
// otherwise hold its connection for as long as it likes. A body gets SOCKET_TIMEOUT and, beyond it, as much
// time as its bytes so far are worth at kMinBodyBytesPerSecond: a large upload over a slow line goes on as
// long as it keeps that rate, and a body that trickles below it ends as a head does (408, then the close).
//
// Strand only, apart from the bytes of a body read in flight, which the read's progress writes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace OrvixWebSrv {

class RequestDeadline {
public:
    // The slowest body the server waits for: far below the slowest link an operator panel is still used over
    // (a GPRS modem carries a few kilobytes a second), and high enough that a client must send a body's worth
    // of bytes every few minutes to keep a connection, where a trickle of one byte a second holds none.
    static constexpr uint64_t kMinBodyBytesPerSecond = 512;

    enum class Phase : uint8_t {
        // Between requests, or before the first byte of a head.
        Idle,
        Head,
        Body,
    };

    static int64_t now_ms() noexcept {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    Phase phase() const noexcept { return phase_; }
    // The first byte of a head has come at `now`.
    void begin_head(int64_t now) noexcept {
        phase_ = Phase::Head;
        started_ms_ = now;
    }
    // The head is whole and its body is read from `now` on; `received` is the connection's total of bytes
    // received at that moment, from which the body's bytes are counted.
    void begin_body(int64_t now, uint64_t received) noexcept {
        phase_ = Phase::Body;
        started_ms_ = now;
        body_base_ = received;
        in_flight_.store(0, std::memory_order_relaxed);
    }
    void clear() noexcept {
        phase_ = Phase::Idle;
        in_flight_.store(0, std::memory_order_relaxed);
    }
    // The bytes that the body read in flight has brought so far (it hands them on only once it is complete).
    void set_in_flight(uint64_t bytes) noexcept { in_flight_.store(bytes, std::memory_order_relaxed); }

    // Milliseconds left at `now` with the time-out `timeout_ms`, given the connection's total of bytes
    // received (`received`, the body read in flight not included); 0 once the time is up. Between requests
    // nothing runs out.
    int64_t remaining_ms(int64_t now, int64_t timeout_ms, uint64_t received) const noexcept {
        if (phase_ == Phase::Idle) return std::numeric_limits<int64_t>::max();
        int64_t deadline = started_ms_ + (timeout_ms > 0 ? timeout_ms : 0);
        if (phase_ == Phase::Body) {
            // A body of any length that keeps the rate never runs out; the sums are kept from overflowing.
            constexpr int64_t kMost = std::numeric_limits<int64_t>::max() / 2;
            uint64_t const in_flight = in_flight_.load(std::memory_order_relaxed);
            uint64_t const total = in_flight > std::numeric_limits<uint64_t>::max() - received
                                       ? std::numeric_limits<uint64_t>::max()
                                       : received + in_flight;
            uint64_t const body = total > body_base_ ? total - body_base_ : 0;
            uint64_t const seconds = body / kMinBodyBytesPerSecond;
            if (seconds >= static_cast<uint64_t>(kMost / 1000)) {
                deadline = kMost;
            } else {
                uint64_t const earned = seconds * 1000 + body % kMinBodyBytesPerSecond * 1000 / kMinBodyBytesPerSecond;
                deadline = std::min(kMost, deadline + static_cast<int64_t>(earned));
            }
        }
        return deadline > now ? deadline - now : 0;
    }

private:
    Phase phase_ = Phase::Idle;
    int64_t started_ms_ = 0;
    uint64_t body_base_ = 0;
    std::atomic<uint64_t> in_flight_{0};
};

}  // namespace OrvixWebSrv
