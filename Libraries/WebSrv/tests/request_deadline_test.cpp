// How long the rest of a request may take: a head is bounded from its first byte whatever it sends after, and
// a body earns time with every byte at the minimum rate.

#include "WebSrv/request_deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace OrvixWebSrv {
namespace {

constexpr int64_t kDeadlineTimeoutMs = 5000;
constexpr int64_t kFirstByteMs = 100000;
constexpr uint64_t kMinRate = RequestDeadline::kMinBodyBytesPerSecond;
constexpr int64_t kNeverRunsOut = std::numeric_limits<int64_t>::max();

TEST(RequestDeadline, what_is_left_of_a_head_and_a_body) {
    struct Case {
        char const* name;
        RequestDeadline::Phase phase;
        int64_t timeout;
        // Bytes of the connection when the phase began, and at the look; of the body read in flight.
        uint64_t base;
        uint64_t received;
        uint64_t in_flight;
        int64_t elapsed;
        int64_t left;
    };
    Case const cases[] = {
        {"between requests nothing runs out", RequestDeadline::Phase::Idle, kDeadlineTimeoutMs, 0, 0, 0, 999999,
         kNeverRunsOut},
        {"a head at its first byte", RequestDeadline::Phase::Head, kDeadlineTimeoutMs, 0, 0, 0, 0, kDeadlineTimeoutMs},
        {"a head part of the way", RequestDeadline::Phase::Head, kDeadlineTimeoutMs, 0, 0, 0, 3000, 2000},
        {"a head's bytes earn it nothing", RequestDeadline::Phase::Head, kDeadlineTimeoutMs, 0, 1 << 20, 0, 4999, 1},
        {"a head at its deadline", RequestDeadline::Phase::Head, kDeadlineTimeoutMs, 0, 0, 0, kDeadlineTimeoutMs, 0},
        {"a head past its deadline", RequestDeadline::Phase::Head, kDeadlineTimeoutMs, 0, 0, 0, kDeadlineTimeoutMs + 1,
         0},
        {"a head without a time-out", RequestDeadline::Phase::Head, 0, 0, 0, 0, 0, 0},
        {"a body that sent nothing", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 700, 700, 0, kDeadlineTimeoutMs,
         0},
        {"a body's bytes before it began count not", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 700, 700, 0,
         1000, 4000},
        {"a body earns a second per rate's worth", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 700,
         700 + kMinRate, 0, kDeadlineTimeoutMs, 1000},
        {"and in proportion for less", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 0, kMinRate / 2, 0,
         kDeadlineTimeoutMs, 500},
        {"the read in flight counts", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 0, kMinRate, 2 * kMinRate,
         kDeadlineTimeoutMs, 3000},
        {"a body that kept the rate for an hour", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 0, 3600 * kMinRate,
         0, 3600 * 1000, kDeadlineTimeoutMs},
        {"a body's earnings never overflow", RequestDeadline::Phase::Body, kDeadlineTimeoutMs, 0,
         std::numeric_limits<uint64_t>::max() / 2, std::numeric_limits<uint64_t>::max() / 2, 0,
         std::numeric_limits<int64_t>::max() / 2 - kFirstByteMs},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RequestDeadline deadline;
        if (c.phase == RequestDeadline::Phase::Head) deadline.begin_head(kFirstByteMs);
        if (c.phase == RequestDeadline::Phase::Body) deadline.begin_body(kFirstByteMs, c.base);
        deadline.set_in_flight(c.in_flight);
        EXPECT_EQ(deadline.phase(), c.phase);
        EXPECT_EQ(deadline.remaining_ms(kFirstByteMs + c.elapsed, c.timeout, c.received), c.left);
    }
}

// A body sent at a steady rate, looked at every 100 ms: at the minimum rate or above it never runs out; below
// it, it runs out when the time-out plus what its bytes earned has passed, and not before.
TEST(RequestDeadline, a_steady_body_ends_only_below_the_minimum_rate) {
    struct Case {
        uint64_t bytes_per_second;
        // When it runs out, in seconds since it began; 0 for never within the hour.
        int64_t runs_out_after;
    };
    // Below the rate r, the deadline T + t * r / kMinRate is reached at t = T / (1 - r / kMinRate).
    Case const cases[] = {{0, 5}, {kMinRate / 2, 10}, {kMinRate * 3 / 4, 20}, {kMinRate, 0}, {10 * kMinRate, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bytes_per_second);
        RequestDeadline deadline;
        deadline.begin_body(kFirstByteMs, 0);
        int64_t ran_out = 0;
        for (int64_t t = 0; t <= 3600 * 1000 && ran_out == 0; t += 100) {
            uint64_t const received = static_cast<uint64_t>(t) * c.bytes_per_second / 1000;
            if (deadline.remaining_ms(kFirstByteMs + t, kDeadlineTimeoutMs, received) == 0) ran_out = t;
        }
        if (c.runs_out_after == 0) {
            EXPECT_EQ(ran_out, 0);
        } else {
            EXPECT_GE(ran_out, c.runs_out_after * 1000 - 100);
            EXPECT_LE(ran_out, c.runs_out_after * 1000 + 100);
        }
    }
}

TEST(RequestDeadline, a_new_request_starts_from_nothing) {
    RequestDeadline deadline;
    deadline.begin_body(kFirstByteMs, 0);
    deadline.set_in_flight(1 << 20);
    deadline.clear();
    EXPECT_EQ(deadline.phase(), RequestDeadline::Phase::Idle);
    EXPECT_EQ(deadline.remaining_ms(kFirstByteMs, kDeadlineTimeoutMs, 0), kNeverRunsOut);
    // The next head's clock starts at its own first byte, and the bytes in flight of the last body are gone.
    deadline.begin_head(kFirstByteMs + 60000);
    EXPECT_EQ(deadline.remaining_ms(kFirstByteMs + 60000, kDeadlineTimeoutMs, 0), kDeadlineTimeoutMs);
    deadline.begin_body(kFirstByteMs + 61000, 0);
    EXPECT_EQ(deadline.remaining_ms(kFirstByteMs + 61000 + kDeadlineTimeoutMs, kDeadlineTimeoutMs, 0), 0);
}

}  // namespace
}  // namespace OrvixWebSrv
