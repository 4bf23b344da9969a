/*
 * Tests the reader of ISO 8601 durations, which adds up the units of a text into signed
 * nanoseconds. Units must come in descending order, and an overflow is an error rather than a
 * clamp, unlike for dates. On refusal the result keeps its earlier value, here a preset 7.
 */
#include "Helper/iso8601.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "test_time_units.h"

namespace OrvixSrv::Time {
namespace {

using Testing::kDay;
using Testing::kSecond;

TEST(Iso8601Duration, reads_units_in_order) {
    struct Case {
        char const* text;
        int64_t expected;
    };
    // A year is 365.25 days and a month a twelfth of it, 2629800 seconds. Hours are also read
    // without the T. Fraction digits past the ninth are cut, so 0.0000000019 is 1 ns. The lowest
    // int64_t is reachable just with the minus sign, so the sign has to take part in the range
    // check.
    Case const cases[] = {
        {"PT1.5S", 1500000000},
        {"PT1,5S", 1500000000},
        {"-P1D", -kDay},
        {"P2W", 14 * kDay},
        {"PT1H30M", 5400 * kSecond},
        {"P1M", 2629800 * kSecond},
        {"P1Y", 31557600 * kSecond},
        {"P1Y2M3DT4H5M6.7S", 31557600 * kSecond + 2 * 2629800 * kSecond + 3 * kDay + 14706 * kSecond + 700000000},
        {"P1D2H", kDay + 7200 * kSecond},
        {"P2H", 7200 * kSecond},
        {"PT0S", 0},
        {"-PT0S", 0},
        {"PT0.000000001S", 1},
        {"PT0.0000000019S", 1},
        {"PT9223372036S", 9223372036 * kSecond},
        {"PT9223372036.854775807S", std::numeric_limits<int64_t>::max()},
        {"-PT9223372036.854775808S", std::numeric_limits<int64_t>::min()},
        {"P292Y", kSecond * 292 * 31557600},
        {"P106751D", 106751 * kDay},
        {"P15250W", 106750 * kDay},
        {"PT2562047H", kSecond * 2562047 * 3600},
        {"PT153722867M", kSecond * 153722867 * 60},
        {"P0001D", kDay},
    };
    for (auto const& c : cases) {
        int64_t result = 7;
        EXPECT_TRUE(parse_iso8601_duration(c.text, result)) << c.text;
        EXPECT_EQ(result, c.expected) << c.text;
    }
}

TEST(Iso8601Duration, refuses_broken_texts_and_leaves_the_result) {
    // Weeks stand alone, and a fraction belongs to seconds only. The numbers from P293Y on are
    // each one step past the largest accepted above. P292Y3507M is different: either part fits by
    // itself, but their sum overflows.
    char const* const cases[] = {
        "",
        "P",
        "-P",
        "PT",
        "P1DT",
        "1D",
        "P1",
        "PT1",
        "PD",
        "P1d",
        "pT1S",
        "P1W1D",
        "P1Y1W",
        "P1WT1H",
        "PT1.5M",
        "PT1.5H",
        "P1.5D",
        "PT1.S",
        "PT.5S",
        "P1S",
        "P1DT1D",
        "PT1Y",
        "P1D1Y",
        "P1M1Y",
        "P1H1D",
        "P1HT1M",
        "PT1H1H",
        "PT1M1H",
        "PTT1H",
        "PT1HT1M",
        "P293Y",
        "P3508M",
        "P15251W",
        "P106752D",
        "PT2562048H",
        "PT153722868M",
        "PT9223372037S",
        "PT9223372036.854775808S",
        "P1D ",
        "P99999999999999999999D",
        "P-1D",
        "--P1D",
        "P1Y2M3DT4H5M6.7SX",
        "P292Y3507M",
    };
    for (char const* text : cases) {
        int64_t result = 7;
        EXPECT_FALSE(parse_iso8601_duration(text, result)) << text;
        EXPECT_EQ(result, 7) << text;
    }
}

}  // namespace
}  // namespace OrvixSrv::Time
