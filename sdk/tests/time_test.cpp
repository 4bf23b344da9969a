/*
 * Checks the signed nanosecond counts behind Timestamp and Timespan: how other units are converted
 * in, how counts are read back in coarser units, and how values compare and copy. Negative inputs
 * show which factories go below zero and which one clamps. Each test builds its own values, so
 * order does not matter. The clock test can only check bounds, since its readings differ on every
 * run.
 */
#include <gtest/gtest.h>

#include <limits>

#include "OrvixSrv/Time.h"

using OrvixSrv::Timespan;
using OrvixSrv::Timestamp;

TEST(TimestampTest, file_time_factory_clamps_at_the_epoch) {
    struct Case {
        int64_t file_time;
        int64_t expected;
    };
    // One input step is worth 100 ns, so 10000000 steps past the zero point give 1000000000. For
    // the int64_t minimum, subtracting the offset before checking the range would overflow.
    Case const cases[] = {
        {116444736000000000, 0},
        {116444736000000001, 100},
        {116444736000000000 + 10000000, 1000000000},
        {0, 0},
        {-1, 0},
        {std::numeric_limits<int64_t>::min(), 0},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Timestamp::from_file_time(c.file_time).nanoseconds(), c.expected) << c.file_time;
    }
}

TEST(TimestampTest, millisecond_and_unix_factories_reach_before_1970) {
    EXPECT_EQ(Timestamp::from_milliseconds(-1).nanoseconds(), -1000000);
    EXPECT_EQ(Timestamp::from_milliseconds(1500).nanoseconds(), 1500000000);
    EXPECT_EQ(Timestamp::from_unix_time(-1).nanoseconds(), -1000000000);
    // The 32-bit limits times 1000000000 need 64-bit arithmetic; a product formed in int32_t would
    // overflow.
    EXPECT_EQ(Timestamp::from_unix_time(std::numeric_limits<int32_t>::min()).nanoseconds(), -2147483648000000000);
    EXPECT_EQ(Timestamp::from_unix_time(std::numeric_limits<int32_t>::max()).nanoseconds(), 2147483647000000000);
}

TEST(TimestampTest, accessors_truncate_toward_zero) {
    // Minus 1.5 seconds reads as -1, where rounding down would give -2.
    EXPECT_EQ(Timestamp(-1500000000).seconds(), -1);
    EXPECT_EQ(Timestamp(-1500000).milliseconds(), -1);
    EXPECT_EQ(Timestamp(1999999999).seconds(), 1);
    EXPECT_EQ(Timespan(-1500000000).seconds(), -1);
    EXPECT_EQ(Timespan(2500000).milliseconds(), 2);
    EXPECT_EQ(Timespan(-7).nanoseconds(), -7);
}

TEST(TimestampTest, comparisons_are_signed) {
    Timestamp const before(-1);
    Timestamp const epoch;
    EXPECT_TRUE(before < epoch);
    EXPECT_TRUE(before <= epoch);
    EXPECT_TRUE(epoch > before);
    EXPECT_TRUE(epoch >= before);
    EXPECT_TRUE(epoch != before);
    EXPECT_FALSE(epoch == before);
    EXPECT_TRUE(epoch <= Timestamp(0));
    EXPECT_TRUE(epoch >= Timestamp(0));
    EXPECT_TRUE(Timespan(-5) < Timespan(3));
    EXPECT_FALSE(Timespan(3) < Timespan(3));
    EXPECT_TRUE(Timespan(3) >= Timespan(3));
}

TEST(TimestampTest, copies_never_alias_and_self_assignment_keeps_the_count) {
    Timestamp a(42);
    Timestamp b(a);
    b = Timestamp(7);
    EXPECT_EQ(a.nanoseconds(), 42);
    EXPECT_EQ(b.nanoseconds(), 7);
    Timestamp& self = a;
    a = self;
    EXPECT_EQ(a.nanoseconds(), 42);
    Timestamp moved(std::move(a));
    EXPECT_EQ(moved.nanoseconds(), 42);
    Timestamp target;
    target = std::move(a);  // a moved-from object still holds its count
    EXPECT_EQ(target.nanoseconds(), 42);

    Timespan s(9);
    Timespan t;
    t = s;
    s = Timespan(1);
    EXPECT_EQ(t.nanoseconds(), 9);
}

TEST(TimestampTest, clocks_move_forward) {
    Timestamp const wall = Timestamp::now();
    // Any machine running these tests is well past 2020.
    EXPECT_GT(wall.nanoseconds(), 1577836800LL * 1000000000LL);
    Timestamp const a = Timestamp::steady_now();
    Timestamp const b = Timestamp::steady_now();
    // Two readings in a row may be equal, so the check allows a tie.
    EXPECT_LE(a, b);
}
