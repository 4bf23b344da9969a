/*
 * Tests the reader that turns an ISO 8601 date and time into nanoseconds since 1970 in UTC. It
 * accepts the extended form with separators and the basic form without them, but not a mix. The
 * zone offset is applied before the result is limited to the representable range, and a text that
 * starts like a duration is passed on to the duration reader. The result parameter is written on
 * success alone, which the tests check with a preset 7.
 */
#include "Helper/iso8601.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "test_time_units.h"

namespace OrvixSrv::Time {
namespace {

using Testing::kSecond;

constexpr int64_t k2020 = 1577836800 * kSecond;  // 2020-01-01T00:00:00Z
// Results move in steps of 100 ns, so the ends are the int64_t limits cut to that step:
// 9223372036854775807 becomes ...5800.
constexpr int64_t kLatest = 9223372036854775800;
constexpr int64_t kEarliest = -9223372036854775800;

TEST(Iso8601DateTime, reads_dates_and_times_in_both_forms) {
    struct Case {
        char const* text;
        int64_t expected;
    };
    // Without a zone the time counts as UTC. Fractions are rounded to seven digits: .123456789
    // gives 123456800 ns, and .99999995 carries into the next second. A fraction is always one of
    // a second, even after a bare hour, so "T10,5" is 10:00:00.5. An offset is subtracted, so
    // 10:00 at +02:00 is 08:00 UTC. Hour 24 and second 60 lead to the following midnight, and
    // dates beyond the range are clamped instead of refused.
    Case const cases[] = {
        {"2020-02-29", 1582934400 * kSecond},
        {"20200229", 1582934400 * kSecond},
        {"2020-01-01T24:00:00Z", k2020 + 86400 * kSecond},
        {"2016-12-31T23:59:60Z", 1483228800 * kSecond},
        {"2020-01-01T10:00:00+02:00", k2020 + 8 * 3600 * kSecond},
        {"2020-01-01T08:00:00Z", k2020 + 8 * 3600 * kSecond},
        {"2020-01-01T10:00:00-0130", k2020 + (11 * 3600 + 30 * 60) * kSecond},
        {"2020-01-01T10:00+14", k2020 - 4 * 3600 * kSecond},
        {"2020-01-01T10", k2020 + 10 * 3600 * kSecond},
        {"2020-01-01T10Z", k2020 + 10 * 3600 * kSecond},
        {"2020-01-01T10:30", k2020 + 37800 * kSecond},
        {"20200101T103000Z", k2020 + 37800 * kSecond},
        {"20200101T1030", k2020 + 37800 * kSecond},
        {"2020-01-01T10:30.5Z", k2020 + 37800 * kSecond + kSecond / 2},
        {"2020-01-01T10,5", k2020 + 36000 * kSecond + kSecond / 2},
        {"2020-01-01T10:00:00.123456789Z", k2020 + 36000 * kSecond + 123456800},
        {"2020-01-01T10:00:00.123456749Z", k2020 + 36000 * kSecond + 123456700},
        {"2020-01-01T10:00:00.99999995Z", k2020 + 36001 * kSecond},
        {"20200101T1000005", k2020 + 36000 * kSecond + kSecond / 2},
        {"20200101T1000005Z", k2020 + 36000 * kSecond + kSecond / 2},
        {"2020-01-01T24:00:00.00000001Z", k2020 + 86400 * kSecond},
        {"1969-12-31T23:59:59.9999999Z", -100},
        {"1600-01-01", kEarliest},
        {"3000-01-01T00:00:00Z", kLatest},
        {"2262-04-11T23:47:16.8547758Z", kLatest},
        {"2262-04-11T23:47:16.8547759Z", kLatest},
        {"1677-09-21T00:12:43.1452242Z", kEarliest},
        {"1677-09-21T00:12:43.1452241Z", kEarliest},
        // Zone offsets near either end of the range: the UTC time decides.
        {"2262-04-12T00:00:00+14:00", kLatest - (13 * 3600 + 47 * 60 + 16) * kSecond - 854775800},
        {"2262-04-11T22:59:00-00:59", kLatest},
        {"1677-09-21T01:00:00+00:50", kEarliest},
    };
    for (auto const& c : cases) {
        int64_t result = 7;
        EXPECT_TRUE(parse_iso8601(c.text, result)) << c.text;
        EXPECT_EQ(result, c.expected) << c.text;
    }
}

TEST(Iso8601DateTime, refuses_broken_texts_and_leaves_the_result) {
    // Offsets end at 14:00, so +14:30 and +15 fail. Hour 24 allows no time beyond it: a fraction
    // of .5 is refused, while the .00000001 accepted above rounds to nothing. Second 60 takes no
    // .5 either. In the basic form a point before the fraction is an error.
    char const* const cases[] = {
        "",
        "2019-02-29",
        "2020-13-01",
        "2020-00-01",
        "2020-01-00",
        "2020-04-31",
        "2020-0101",
        "202001-01",
        "2020",
        "2020-01",
        "202001",
        "-2020-01-01",
        "+2020-01-01",
        "20-01-01",
        "2020-01-01T",
        "2020-01-01T10:",
        "2020-01-01T1",
        "2020-01-01T10:3",
        "2020-01-01 10:00",
        "2020-01-01T25:00",
        "2020-01-01T10:60",
        "2020-01-01T10:00:61",
        "2020-01-01T24:00:01Z",
        "2020-01-01T24:01",
        "2020-01-01T24:00:00.5",
        "2016-12-31T23:59:60.5Z",
        "2020-01-01T10:00:00+14:30",
        "2020-01-01T10:00:00+15",
        "2020-01-01T10:00:00+02:60",
        "2020-01-01T10:00:00+",
        "2020-01-01T10:00:00+2",
        "2020-01-01T10:00:00+02:",
        "2020-01-01T10:00:00+02:00Z",
        "2020-01-01T10:00:00ZZ",
        "2020-01-01T10:00:00Z ",
        "2020-01-01T10:00:00.",
        "2020-01-01T10:00:00.5X",
        "2020-01-01T10:00:00.12345678X",
        "2020-01-01T10:00:00:00",
        "2020-01-01T103000",
        "20200101T10:30",
        "20200101T10.5",
        "20200101T103000+0200",
        "20200101T103000.5",
        "20200101T1030005X",
        "2020-01-01x",
    };
    for (char const* text : cases) {
        int64_t result = 7;
        EXPECT_FALSE(parse_iso8601(text, result)) << text;
        EXPECT_EQ(result, 7) << text;
    }
    int64_t result = 7;
    // A null pointer is an ordinary refusal and leaves the result alone as well.
    EXPECT_FALSE(parse_iso8601(nullptr, result));
    EXPECT_EQ(result, 7);
}

// The basic form has no separator before its fraction; a '+' after the fraction is an eastern zone, not a
// western one.
TEST(Iso8601DateTime, basic_form_zone_after_a_fraction_keeps_its_sign) {
    int64_t east = 0;
    int64_t west = 0;
    int64_t long_fraction = 0;
    // After the six digits of 10:00:00 the next digits are the fraction, 5 or 50000000, both half
    // a second. East is subtracted and gives 08:00:00.5 UTC; west is added and gives 12:00:00.5.
    ASSERT_TRUE(parse_iso8601("20200101T1000005+0200", east));
    ASSERT_TRUE(parse_iso8601("20200101T1000005-0200", west));
    ASSERT_TRUE(parse_iso8601("20200101T10000050000000+02", long_fraction));
    EXPECT_EQ(east, k2020 + 8 * 3600 * kSecond + kSecond / 2);
    EXPECT_EQ(west, k2020 + 12 * 3600 * kSecond + kSecond / 2);
    EXPECT_EQ(long_fraction, east);
}

TEST(Iso8601DateTime, a_leading_p_goes_to_the_duration_reader) {
    int64_t result = 0;
    ASSERT_TRUE(parse_iso8601("PT1.5S", result));
    EXPECT_EQ(result, 1500000000);
    ASSERT_TRUE(parse_iso8601("-P1D", result));
    EXPECT_EQ(result, -86400 * kSecond);
    // A leading minus alone is enough to fail here; it needs a P behind it to be a duration.
    EXPECT_FALSE(parse_iso8601("-", result));
    EXPECT_FALSE(parse_iso8601("-T", result));
}

}  // namespace
}  // namespace OrvixSrv::Time
