/*
 * Tests the writers for timestamps and durations and then feeds their output to the readers.
 * Timestamps are limited to seven fraction digits, while durations keep all nine, so the two
 * differ in what survives a round trip. Both must cope with the ends of int64_t.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "Helper/iso8601.h"
#include "Helper/time_text.h"
#include "test_time_units.h"

namespace OrvixSrv::Time {
namespace {

using Testing::kSecond;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Iso8601Writer, timestamps_in_utc_with_up_to_seven_fraction_digits) {
    struct Case {
        int64_t nanoseconds;
        std::string expected;
    };
    // Digits below 100 ns are cut toward zero, not rounded: 99 and -99 both give the epoch, and
    // -100 is the first value to step back into 1969. Trailing zeros of the fraction are dropped.
    Case const cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1, "1970-01-01T00:00:00Z"},
        {99, "1970-01-01T00:00:00Z"},
        {-99, "1970-01-01T00:00:00Z"},
        {1500000000, "1970-01-01T00:00:01.5Z"},
        {-100, "1969-12-31T23:59:59.9999999Z"},
        {-1 * kSecond, "1969-12-31T23:59:59Z"},
        {1709208000 * kSecond + kSecond / 2, "2024-02-29T12:00:00.5Z"},
        {1234567800, "1970-01-01T00:00:01.2345678Z"},
        {9223372036854775800, "2262-04-11T23:47:16.8547758Z"},
        {9223372036854775801, "2262-04-11T23:47:16.8547758Z"},
        {kMax, "2262-04-11T23:47:16.8547758Z"},
        {-9223372036854775800, "1677-09-21T00:12:43.1452242Z"},
        {-9223372036854775801, "1677-09-21T00:12:43.1452242Z"},
        {kMin, "1677-09-21T00:12:43.1452242Z"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(timestamp_to_iso8601(c.nanoseconds), c.expected) << c.nanoseconds;
    }
}

TEST(Iso8601Writer, durations_leave_out_zero_units) {
    struct Case {
        int64_t nanoseconds;
        std::string expected;
    };
    // 90061 seconds are 86400 + 3600 + 60 + 1, one of each unit. Zero still needs a unit and
    // becomes PT0S. The magnitude of kMin is one more than kMax, so negating it as int64_t would
    // overflow.
    Case const cases[] = {
        {0, "PT0S"},
        {86400 * kSecond, "P1D"},
        {3600 * kSecond, "PT1H"},
        {3600 * kSecond + kSecond / 4, "PT1H0.25S"},
        {90061 * kSecond + kSecond / 2, "P1DT1H1M1.5S"},
        {60 * kSecond, "PT1M"},
        {-1, "-PT0.000000001S"},
        {-86400 * kSecond, "-P1D"},
        {kMax, "P106751DT23H47M16.854775807S"},
        {kMin, "-P106751DT23H47M16.854775808S"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(timespan_to_iso8601(c.nanoseconds), c.expected) << c.nanoseconds;
    }
}

TEST(Iso8601Writer, written_texts_read_back_unchanged) {
    // These are multiples of 100 ns on purpose, as a finer value would lose its last digits in
    // writing.
    for (int64_t nanoseconds : {int64_t{0}, int64_t{-100}, int64_t{1234567800}, int64_t{1709208000} * kSecond,
                                int64_t{9223372036854775800}, int64_t{-9223372036854775800}}) {
        int64_t read = 0;
        ASSERT_TRUE(parse_iso8601(timestamp_to_iso8601(nanoseconds).c_str(), read)) << nanoseconds;
        EXPECT_EQ(read, nanoseconds);
    }
    // Durations return to the nanosecond, so the odd 5 ns and both ends of int64_t belong in this
    // list.
    for (int64_t nanoseconds :
         {int64_t{0}, int64_t{-1}, int64_t{90061} * kSecond + 5, int64_t{86400} * kSecond, kMax, kMin}) {
        int64_t read = 0;
        ASSERT_TRUE(parse_iso8601_duration(timespan_to_iso8601(nanoseconds), read)) << nanoseconds;
        EXPECT_EQ(read, nanoseconds);
    }
}

}  // namespace
}  // namespace OrvixSrv::Time
