/*
 * Pins down how integers, doubles, date-times, durations and Base64 are read from and written to
 * text, along with the day-number arithmetic of the calendar. The tests are largely tables of
 * cases, each pairing an input with its exact answer or with a refusal. Small wrappers turn a
 * reader's false return into an empty optional, so one comparison covers both acceptance and
 * value. Date-times, durations and Base64 are also written and read back, which ties each writer
 * to its reader. The tests share only constants and helpers without state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/text_forms.h"
#include "test_time_units.h"

namespace detail = OrvixSrv::Detail;

namespace {

using namespace std::string_view_literals;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
using OrvixSrv::Testing::kDay;
using OrvixSrv::Testing::kHour;
using OrvixSrv::Testing::kMinute;
using OrvixSrv::Testing::kSecond;

// The largest multiple of 100 that fits int64_t: 9223372036854775807 / 100 is 92233720368547758,
// times 100 gives this value. Date-times are written in steps of 100 ns, so this count and its
// negation are the two ends of what can be written.
constexpr int64_t kDateTimeMax = 9223372036854775800;

// The requested type T selects the range that is checked, because the reader takes its target from
// the type of the output argument. A refusal becomes nullopt, so a wrongly accepted text and a
// wrong value both show up as unequal optionals.
template <class T>
std::optional<T> read_integer(std::string_view text) {
    T value{};
    if (!detail::integer_from_text(text, value)) return std::nullopt;
    return value;
}

// Same shape as read_integer, but starting from a double: nullopt means the value has no exact
// counterpart in T.
template <class T>
std::optional<T> integer_of_double(double value) {
    T out{};
    if (!detail::double_to_integer(value, out)) return std::nullopt;
    return out;
}

// The result is in nanoseconds since 1970-01-01T00:00:00 UTC. The initial 0 is never returned for
// a refused text, so an expected 0 really means that the epoch was read.
std::optional<int64_t> read_datetime(std::string_view text) {
    int64_t value = 0;
    if (!detail::datetime_from_text(text, value)) return std::nullopt;
    return value;
}

// The result is a signed count of nanoseconds; nullopt stands for a refused text and stays
// distinct from a duration of zero.
std::optional<int64_t> read_timespan(std::string_view text) {
    int64_t value = 0;
    if (!detail::timespan_from_text(text, value)) return std::nullopt;
    return value;
}

// Takes ints so that character literals and hex values can be listed alike. Each one is cut to its
// low eight bits, so entries should stay within 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// ---- Integer texts

TEST(IntegerFromText, reads_each_target_with_exact_range) {
    // One text with a separate expectation for each target type, since the same digits may fit one
    // type and not another: 2147483648 is refused for int32_t and read by the other three.
    struct Case {
        std::string_view text;
        std::optional<int32_t> int32;
        std::optional<int64_t> int64;
        std::optional<uint64_t> uint64;
        std::optional<uint32_t> uint32;
    };
    auto const no = std::nullopt;
    // Leading whitespace and one sign are accepted, while anything trailing is refused unless a
    // NUL comes first. A minus sign rules out the unsigned targets even for "-0". Texts with an
    // embedded NUL need the sv suffix, because a view built from a plain literal would already end
    // at the NUL and the case would test nothing.
    Case const cases[] = {
        {"42", 42, 42, 42u, 42u},
        {"  42", 42, 42, 42u, 42u},
        {"\t\n\v\f\r 7", 7, 7, 7u, 7u},
        {"+42", 42, 42, 42u, 42u},
        {" +42", 42, 42, 42u, 42u},
        {"007", 7, 7, 7u, 7u},
        {"-0", 0, 0, no, no},
        {"-1", -1, -1, no, no},
        {"2147483647", 2147483647, 2147483647, 2147483647u, 2147483647u},
        {"2147483648", no, 2147483648, 2147483648u, 2147483648u},
        {"-2147483648", -2147483647 - 1, -2147483648, no, no},
        {"-2147483649", no, -2147483649, no, no},
        {"4294967295", no, 4294967295, 4294967295u, 4294967295u},
        {"4294967296", no, 4294967296, 4294967296u, no},
        {"9223372036854775807", no, kInt64Max, 9223372036854775807u, no},
        {"9223372036854775808", no, no, 9223372036854775808u, no},
        {"-9223372036854775808", no, kInt64Min, no, no},
        {"-9223372036854775809", no, no, no, no},
        {"18446744073709551615", no, no, 18446744073709551615u, no},
        {"18446744073709551616", no, no, no, no},
        {"184467440737095516150", no, no, no, no},
        {"99999999999999999999999999", no, no, no, no},
        {"42 ", no, no, no, no},
        {"42\n", no, no, no, no},
        {"4 2", no, no, no, no},
        {"", no, no, no, no},
        {"   ", no, no, no, no},
        {"+", no, no, no, no},
        {"-", no, no, no, no},
        {"+-1", no, no, no, no},
        {"--1", no, no, no, no},
        {"- 1", no, no, no, no},
        {"1.0", no, no, no, no},
        {"1e3", no, no, no, no},
        {"0x10", no, no, no, no},
        {"\xC2\xA0"
         "1",
         no, no, no, no},
        {"42\0junk"sv, 42, 42, 42u, 42u},
    };
    for (Case const& c : cases) {
        // Copying into a std::string keeps an embedded NUL, and PrintToString escapes it and the
        // control characters, so a failing case can be told apart in the output.
        std::string const label = testing::PrintToString(std::string(c.text));
        EXPECT_EQ(read_integer<int32_t>(c.text), c.int32) << label;
        EXPECT_EQ(read_integer<int64_t>(c.text), c.int64) << label;
        EXPECT_EQ(read_integer<uint64_t>(c.text), c.uint64) << label;
        EXPECT_EQ(read_integer<uint32_t>(c.text), c.uint32) << label;
    }
}

TEST(IntegerFromText, failure_leaves_the_output_untouched) {
    // 17 is neither zero nor a leading part of the digits below, so a reader that cleared the
    // output or stored a partial result would be noticed. The text is one past the int32_t
    // maximum, so the failure comes only after valid digits.
    int32_t value = 17;
    EXPECT_FALSE(detail::integer_from_text("2147483648", value));
    EXPECT_EQ(value, 17);
}

// The int64_t minimum and the uint64_t maximum both take 20 characters, the first as a sign and 19
// digits, the second as 20 digits. They are the longest texts these types can give.
TEST(IntegerToText, writes_plain_decimal_at_the_limits) {
    EXPECT_EQ(detail::integer_to_text(int64_t{0}).view(), "0");
    EXPECT_EQ(detail::integer_to_text(int64_t{-42}).view(), "-42");
    EXPECT_EQ(detail::integer_to_text(kInt64Min).view(), "-9223372036854775808");
    EXPECT_EQ(detail::integer_to_text(kInt64Max).view(), "9223372036854775807");
    EXPECT_EQ(detail::integer_to_text(std::numeric_limits<uint64_t>::max()).view(), "18446744073709551615");
    EXPECT_EQ(detail::integer_to_text(std::numeric_limits<int32_t>::min()).view(), "-2147483648");
    EXPECT_EQ(detail::integer_to_text(std::numeric_limits<uint32_t>::max()).view(), "4294967295");
}

// ---- Floating-point texts

TEST(DoubleFromText, reads_the_decimal_grammar_and_three_fixed_spellings) {
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view text;
        std::optional<double> expected;
    };
    // Unlike integers, leading whitespace is refused here. Magnitudes too small for a double
    // become a signed zero, while those too large are refused rather than turned into infinity:
    // 1.7976931348623157e308 is the maximum, and 1.7976931348623159e308 already rounds past it. A
    // zero mantissa stays zero whatever its exponent, even one with more digits than an integer
    // can hold.
    Case const cases[] = {
        {"NaN", nan},
        {"Infinity", inf},
        {"-Infinity", -inf},
        {"nan", std::nullopt},
        {"-NaN", std::nullopt},
        {"+Infinity", std::nullopt},
        {"infinity", std::nullopt},
        {"inf", std::nullopt},
        {"-inf", std::nullopt},
        {"1e5", 100000.0},
        {"1E+5", 100000.0},
        {"-2.5e-3", -0.0025},
        {"+1.5", 1.5},
        {".5", 0.5},
        {"5.", 5.0},
        {"0", 0.0},
        {"-0", -0.0},
        {"0.1", 0.1},
        // Nearest double: 2^53 + 1 lies halfway and rounds to the even neighbour.
        {"9007199254740993", 9007199254740992.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
        // Too small for a double: the nearest double is zero, of the text's sign.
        {"1e-400", 0.0},
        {"-1e-400", -0.0},
        {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000000000000000001",
         0.0},
        {"0e999999999999999999999", 0.0},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"1.7976931348623159e308", std::nullopt},
        {"1e999999999999999999999", std::nullopt},
        {"0.001e-999999999999999999999", 0.0},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1e+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,5", std::nullopt},
        {"0x1p3", std::nullopt},
        {"--1", std::nullopt},
        {"1.5\0junk"sv, 1.5},
    };
    for (Case const& c : cases) {
        std::string const label = testing::PrintToString(std::string(c.text));
        // Preset to a value that no case expects, so that the refusal branch below can tell
        // whether the output was written.
        double value = 17.0;
        bool const ok = detail::double_from_text(c.text, value);
        // Must be an ASSERT: the code below dereferences c.expected when ok is true, which is only
        // valid if both agree.
        ASSERT_EQ(ok, c.expected.has_value()) << label;
        if (!ok) {
            EXPECT_EQ(value, 17.0) << label;
            continue;
        }
        // NaN compares unequal to everything, itself included, so EXPECT_EQ could not confirm it.
        if (std::isnan(*c.expected)) {
            EXPECT_TRUE(std::isnan(value)) << label;
        } else {
            EXPECT_EQ(value, *c.expected) << label;
            // 0.0 and -0.0 compare equal, so only the sign bit shows that "-0" and "-1e-400" kept
            // their sign.
            EXPECT_EQ(std::signbit(value), std::signbit(*c.expected)) << label;
        }
    }
}

TEST(DoubleToText, writes_two_decimals_of_the_binary_value) {
    struct Case {
        double value;
        std::string_view expected;
    };
    // The sign survives rounding to zero, so -0.001 gives "-0.00", and infinities keep theirs, but
    // NaN is written without one. The written "inf" is not a spelling that double_from_text
    // accepts; it reads "Infinity" only, so infinities do not make the round trip.
    Case const cases[] = {
        {1.5, "1.50"},
        {2.0, "2.00"},
        {0.0, "0.00"},
        {-0.0, "-0.00"},
        {-0.001, "-0.00"},
        {-3.25, "-3.25"},
        {123.456, "123.46"},
        // 1.005 is stored as 1.00499999999999989...; the binary value decides, not the decimal spelling.
        {1.005, "1.00"},
        {1e21, "1000000000000000000000.00"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
    };
    for (Case const& c : cases) EXPECT_EQ(detail::double_to_text(c.value), c.expected) << c.value;

    std::string const largest = detail::double_to_text(std::numeric_limits<double>::max());
    // The largest double is about 1.797e308, which has 309 digits before the point; the point and
    // two decimals add three more. A writer with a short fixed buffer would fail here.
    EXPECT_EQ(largest.size(), 309u + 3u);
    EXPECT_EQ(largest.substr(0, 6), "179769");
    EXPECT_EQ(largest.substr(309), ".00");
}

TEST(DoubleToInteger, accepts_integral_values_within_the_exact_range) {
    double const inf = std::numeric_limits<double>::infinity();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    // 2^63 and 2^64 are doubles; the targets' maxima are not, so the edges are these neighbours.
    double const two_63 = 9223372036854775808.0;
    // Just below 2^63 neighbouring doubles are 1024 apart, so this is 2^63 - 1024, the largest
    // double an int64_t can hold.
    double const below_two_63 = 9223372036854774784.0;
    double const two_64 = 18446744073709551616.0;
    // Just below 2^64 the spacing is 2048, which makes this 2^64 - 2048.
    double const below_two_64 = 18446744073709549568.0;

    EXPECT_EQ(integer_of_double<int32_t>(2147483647.0), 2147483647);
    EXPECT_EQ(integer_of_double<int32_t>(-2147483648.0), -2147483647 - 1);
    EXPECT_EQ(integer_of_double<int32_t>(2147483648.0), std::nullopt);
    EXPECT_EQ(integer_of_double<int32_t>(-2147483649.0), std::nullopt);
    // Negative zero is an ordinary 0 for signed targets but is refused for unsigned ones further
    // down, matching how the text "-0" is treated.
    EXPECT_EQ(integer_of_double<int32_t>(-0.0), 0);
    EXPECT_EQ(integer_of_double<int32_t>(1.5), std::nullopt);
    EXPECT_EQ(integer_of_double<int32_t>(-0.5), std::nullopt);

    EXPECT_EQ(integer_of_double<int64_t>(-two_63), kInt64Min);
    EXPECT_EQ(integer_of_double<int64_t>(below_two_63), 9223372036854774784);
    // kInt64Max converted to double rounds up to 2^63, so a range check written as value <= max
    // would let this through and the cast would then be undefined. The upper bound has to be
    // exclusive at 2^63, and likewise at 2^64 for uint64_t.
    EXPECT_EQ(integer_of_double<int64_t>(two_63), std::nullopt);
    EXPECT_EQ(integer_of_double<int64_t>(1e300), std::nullopt);

    EXPECT_EQ(integer_of_double<uint64_t>(below_two_64), 18446744073709549568u);
    EXPECT_EQ(integer_of_double<uint64_t>(two_63), 9223372036854775808u);
    EXPECT_EQ(integer_of_double<uint64_t>(two_64), std::nullopt);
    EXPECT_EQ(integer_of_double<uint64_t>(-0.0), std::nullopt);
    EXPECT_EQ(integer_of_double<uint64_t>(-1.0), std::nullopt);
    EXPECT_EQ(integer_of_double<uint64_t>(0.0), 0u);

    EXPECT_EQ(integer_of_double<uint32_t>(4294967295.0), 4294967295u);
    EXPECT_EQ(integer_of_double<uint32_t>(4294967296.0), std::nullopt);
    EXPECT_EQ(integer_of_double<uint32_t>(-0.0), std::nullopt);

    // NaN and the infinities have no integer value, and casting them is undefined in C++, so they
    // must be refused before any cast. The smallest denormal shows that even the tiniest fraction
    // counts as non-integral instead of being dropped.
    for (double bad : {nan, inf, -inf, 0.1, std::numeric_limits<double>::denorm_min()}) {
        EXPECT_EQ(integer_of_double<int32_t>(bad), std::nullopt) << bad;
        EXPECT_EQ(integer_of_double<int64_t>(bad), std::nullopt) << bad;
        EXPECT_EQ(integer_of_double<uint64_t>(bad), std::nullopt) << bad;
        EXPECT_EQ(integer_of_double<uint32_t>(bad), std::nullopt) << bad;
    }
}

// ---- Date-times

TEST(DateTimeToText, writes_ticks_with_trimmed_fraction_and_clamps) {
    struct Case {
        int64_t nanoseconds;
        std::string_view expected;
    };
    // Nanoseconds below a full 100 are dropped toward zero on both sides of the epoch: 99 and -1
    // both give the epoch itself, while -100 steps back to the last tick of 1969. Trailing zeros
    // of the fraction go too, so 789000000 ns is written as .789. The int64_t limits therefore
    // give the same text as plus and minus kDateTimeMax.
    Case const cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1500000000, "1970-01-01T00:00:01.5Z"},
        {-1, "1970-01-01T00:00:00Z"},
        {99, "1970-01-01T00:00:00Z"},
        {100, "1970-01-01T00:00:00.0000001Z"},
        {-100, "1969-12-31T23:59:59.9999999Z"},
        {-kDay, "1969-12-31T00:00:00Z"},
        {-14182940000000000, "1969-07-20T20:17:40Z"},
        {951782400000000000, "2000-02-29T00:00:00Z"},
        {1709164800000000000 + 12 * kHour + 34 * kMinute + 56 * kSecond + 789000000, "2024-02-29T12:34:56.789Z"},
        {-2203891200000000000, "1900-03-01T00:00:00Z"},
        {kDateTimeMax, "2262-04-11T23:47:16.8547758Z"},
        {kInt64Max, "2262-04-11T23:47:16.8547758Z"},
        {-kDateTimeMax, "1677-09-21T00:12:43.1452242Z"},
        {kInt64Min, "1677-09-21T00:12:43.1452242Z"},
    };
    for (Case const& c : cases) EXPECT_EQ(detail::datetime_to_text(c.nanoseconds).view(), c.expected) << c.nanoseconds;
}

TEST(DateTimeFromText, reads_extended_and_basic_forms) {
    int64_t const jan1_2024 = 1704067200000000000;
    struct Case {
        std::string_view text;
        std::optional<int64_t> expected;
    };
    // Date and time must both be in the extended form with separators or both in the basic form
    // without them. In the basic form the fraction directly follows the seconds: in T1000005 the
    // first six digits are 10:00:00 and the last 5 is half a second. The hour is required, minutes
    // and seconds may be left out, and a missing Z still means UTC.
    Case const cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00", 0},
        {"2024-01-01T10Z", jan1_2024 + 10 * kHour},
        {"2024-01-01T10:30", jan1_2024 + 10 * kHour + 30 * kMinute},
        {"2024-01-01T10:30:15Z", jan1_2024 + 10 * kHour + 30 * kMinute + 15 * kSecond},
        {"2024-01-01T00:00:00.5Z", jan1_2024 + 500000000},
        {"2024-01-01T00:00:00,5Z", jan1_2024 + 500000000},
        {"1969-12-31T23:59:59.9999999Z", -100},
        {"20240101T100000Z", jan1_2024 + 10 * kHour},
        {"20240101T1030Z", jan1_2024 + 10 * kHour + 30 * kMinute},
        {"20240101T10", jan1_2024 + 10 * kHour},
        {"20240101T1000005Z", jan1_2024 + 10 * kHour + 500000000},
        {"1970-01-01T00:00:00Z\0junk"sv, 0},
        {"20240101T100000.5Z", std::nullopt},
        {"20240101T100000,5Z", std::nullopt},
        {"2024-01-01", std::nullopt},
        {"20240101", std::nullopt},
        {"2024-01-01T", std::nullopt},
        {"2024-01-01T1", std::nullopt},
        {"2024-01-01 10:00:00Z", std::nullopt},
        {"2024-01-01t10:00:00Z", std::nullopt},
        {"2024-01-01T10:00:00z", std::nullopt},
        {"2024-01-01T1000Z", std::nullopt},
        {"2024-01-01T10:0Z", std::nullopt},
        {"2024-01-01T10:00:Z", std::nullopt},
        {"2024-01-01T10:00:00.Z", std::nullopt},
        {"2024-01-01T10:00:00:00Z", std::nullopt},
        {"2024-0101T10Z", std::nullopt},
        {"202401-01T10Z", std::nullopt},
        {"2024-1-01T10Z", std::nullopt},
        {"24-01-01T10Z", std::nullopt},
        {"+2024-01-01T10Z", std::nullopt},
        {"2024-01-01T10:00:00ZZ", std::nullopt},
        {"2024-01-01T10:00:00Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(read_datetime(c.text), c.expected) << testing::PrintToString(std::string(c.text));
    }
}

TEST(DateTimeFromText, checks_calendar_and_clock_fields) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> expected;
    };
    // February 29 follows the full Gregorian rule: 2000 is divisible by 400 and has it, 1900 is
    // divisible by 100 only and does not. Fields out of range are refused rather than carried
    // over, apart from the two clock spellings noted in the table.
    Case const cases[] = {
        {"2024-02-29T00:00:00Z", 1709164800000000000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2000-02-29T00:00:00Z", 951782400000000000},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2024-04-30T00Z", 1714435200000000000},
        {"2024-04-31T00Z", std::nullopt},
        {"2024-01-31T00Z", 1706659200000000000},
        {"2024-00-01T00Z", std::nullopt},
        {"2024-13-01T00Z", std::nullopt},
        {"2024-01-00T00Z", std::nullopt},
        {"2024-01-32T00Z", std::nullopt},
        // Hour 24 is the next day's midnight and nothing past it.
        {"2024-01-01T24:00:00Z", 1704153600000000000},
        {"2024-01-01T24Z", 1704153600000000000},
        {"2024-01-01T24:00:00.0Z", 1704153600000000000},
        {"2024-01-01T24:00:01Z", std::nullopt},
        {"2024-01-01T24:01Z", std::nullopt},
        {"2024-01-01T24:00:00.0000001Z", std::nullopt},
        {"2024-01-01T25:00Z", std::nullopt},
        {"2024-01-01T23:60Z", std::nullopt},
        // A leap second counts as the first second of the next minute.
        {"2016-12-31T23:59:60Z", 1483228800000000000},
        {"2016-12-31T23:59:60.5Z", std::nullopt},
        {"2016-12-31T23:59:61Z", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(read_datetime(c.text), c.expected) << c.text;
}

TEST(DateTimeFromText, rounds_the_fraction_by_its_eighth_digit) {
    // Here expected is a plain count, not an optional, because each text must be accepted; a
    // refusal compares unequal to any number.
    struct Case {
        std::string_view text;
        int64_t expected;
    };
    // Seven digits make whole ticks and the eighth alone decides the rounding. In .123456749999 it
    // is a 4, so the result stays at 123456700 although nines follow. In .99999995 the seven nines
    // go up by one to 10000000 ticks, a full second.
    Case const cases[] = {
        {"1970-01-01T00:00:00.12345674Z", 123456700},
        {"1970-01-01T00:00:00.12345675Z", 123456800},
        {"1970-01-01T00:00:00.123456749999Z", 123456700},
        {"1970-01-01T00:00:00.00000005Z", 100},
        {"1970-01-01T00:00:00.00000004999Z", 0},
        // Rounding may carry into the next second.
        {"1970-01-01T00:00:00.99999995Z", kSecond},
        {"19700101T00000012345675Z", 123456800},
    };
    for (Case const& c : cases) EXPECT_EQ(read_datetime(c.text), c.expected) << c.text;
}

TEST(DateTimeFromText, applies_offsets_within_fourteen_hours) {
    // 2024-01-01T09:00:00Z, the instant that each accepted text below must name.
    int64_t const nine_utc = 1704099600000000000;
    struct Case {
        std::string_view text;
        std::optional<int64_t> expected;
    };
    // The offset is subtracted from the written local time: 10:00 at +01:00 is 09:00 UTC, and
    // 03:30 at -05:30 is 09:00 as well. Fourteen hours exactly is the last accepted offset. Its
    // minutes may be omitted, and its colon does not depend on whether the date uses separators.
    Case const cases[] = {
        {"2024-01-01T09:00:00Z", nine_utc},
        {"2024-01-01T10:00:00+01:00", nine_utc},
        {"2024-01-01T10:00:00+0100", nine_utc},
        {"2024-01-01T10:00:00+01", nine_utc},
        {"20240101T100000+01", nine_utc},
        {"2024-01-01T03:30:00-05:30", nine_utc},
        {"2024-01-01T09:00:00-00:00", nine_utc},
        {"2024-01-01T23:00:00+14:00", nine_utc},
        {"2024-01-01T23:00:00+14:01", std::nullopt},
        {"2024-01-01T23:00:00+15", std::nullopt},
        {"2024-01-01T10:00:00+01:60", std::nullopt},
        {"2024-01-01T10:00:00+1", std::nullopt},
        {"2024-01-01T10:00:00+01:", std::nullopt},
        {"2024-01-01T10:00:00+010", std::nullopt},
        {"2024-01-01T10:00:00+01:0", std::nullopt},
        {"2024-01-01T10:00:00+", std::nullopt},
        {"2024-01-01T10:00:00Z+01", std::nullopt},
        {"2024-01-01T10:00:00+01:00Z", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(read_datetime(c.text), c.expected) << c.text;
}

// A valid date outside the range is moved to the nearest end and still accepted, in contrast to
// durations, where an excess is refused. One tick past kDateTimeMax would be 9223372036854775900
// ns, which no longer fits int64_t, so the limit has to be applied before the count is scaled to
// nanoseconds.
TEST(DateTimeFromText, clamps_to_the_writable_range) {
    EXPECT_EQ(read_datetime("0001-01-01T00:00:00Z"), -kDateTimeMax);
    EXPECT_EQ(read_datetime("0000-01-01T00:00:00Z"), -kDateTimeMax);
    // Hour 24 and the offset of -14:00 both push the instant later, to 14:00 UTC on the first day
    // of year 10000, so the sum must carry beyond a four-digit year.
    EXPECT_EQ(read_datetime("9999-12-31T24:00:00-14:00"), kDateTimeMax);
    EXPECT_EQ(read_datetime("2262-04-11T23:47:16.8547758Z"), kDateTimeMax);
    EXPECT_EQ(read_datetime("2262-04-11T23:47:16.8547759Z"), kDateTimeMax);
    EXPECT_EQ(read_datetime("1677-09-21T00:12:43.1452242Z"), -kDateTimeMax);
    EXPECT_EQ(read_datetime("1677-09-21T00:12:43.1452241Z"), -kDateTimeMax);
    // The first tick above the lower end must come through unclamped. Fractions count forward in
    // time even before 1970, so .1452243 is 100 ns later than .1452242.
    EXPECT_EQ(read_datetime("1677-09-21T00:12:43.1452243Z"), -kDateTimeMax + 100);
}

TEST(DateTimeText, written_text_reads_back_to_the_same_tick_count) {
    // Each count is a multiple of 100, because the writer drops anything finer and such a count
    // could not come back unchanged.
    int64_t const counts[] = {0,
                              100,
                              -100,
                              1500000000,
                              -kDay - 100,
                              123456789900,
                              -123456789900,
                              kDateTimeMax,
                              -kDateTimeMax,
                              1709164800000000000};
    for (int64_t count : counts) {
        // Held in a variable so that the text outlives the views taken from it in the next line.
        detail::ShortText const text = detail::datetime_to_text(count);
        EXPECT_EQ(read_datetime(text.view()), count) << text.view();
    }
}

// ---- Durations

TEST(TimespanToText, writes_only_the_components_present) {
    struct Case {
        int64_t nanoseconds;
        std::string_view expected;
    };
    // Durations keep single nanoseconds, unlike date-times. Days are the largest unit written, and
    // T appears only when a time part follows; zero still needs one component and becomes PT0S.
    // The maximum splits into 106751 days (9223286400 s) and 85636 s, which is 23 h 47 min 16 s.
    // The magnitude of kInt64Min is one larger than int64_t can hold, so the writer cannot simply
    // negate it.
    Case const cases[] = {
        {0, "PT0S"},
        {1500000000, "PT1.5S"},
        {5400000000000, "PT1H30M"},
        {kDay, "P1D"},
        {kDay + 30 * kSecond, "P1DT30S"},
        {1, "PT0.000000001S"},
        {-2000000000, "-PT2S"},
        {kHour, "PT1H"},
        {kMinute, "PT1M"},
        {kMinute + kSecond, "PT1M1S"},
        {kHour + kSecond, "PT1H1S"},
        {kDay + kHour, "P1DT1H"},
        {kDay + kMinute, "P1DT1M"},
        {kDay + 1, "P1DT0.000000001S"},
        {2 * kDay + kHour + kMinute + kSecond + 120000000, "P2DT1H1M1.12S"},
        {-kDay, "-P1D"},
        {kInt64Max, "P106751DT23H47M16.854775807S"},
        {kInt64Min, "-P106751DT23H47M16.854775808S"},
    };
    for (Case const& c : cases) EXPECT_EQ(detail::timespan_to_text(c.nanoseconds).view(), c.expected) << c.nanoseconds;
}

TEST(TimespanFromText, reads_designators_in_order) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> expected;
    };
    // A year counts as 31557600 s, or 365.25 days, and a month as a twelfth of that, 2629800 s. M
    // means months before T and minutes after it; H is also accepted without T, but S is not.
    // Weeks must stand alone, other units may appear once each in descending order, and only
    // seconds take a fraction. Digits after the ninth are cut off, not rounded, so 0.0000000019 s
    // is 1 ns.
    Case const cases[] = {
        {"PT0S", 0},
        {"P1Y", 31557600 * kSecond},
        {"P1M", 2629800 * kSecond},
        {"P1W", 7 * kDay},
        {"P1D", kDay},
        {"PT36H", 129600 * kSecond},
        {"P1H", kHour},
        {"PT1M", kMinute},
        {"PT1.5S", 1500000000},
        {"PT1,5S", 1500000000},
        {"-PT1.5S", -1500000000},
        {"PT0.000000001S", 1},
        {"PT0.0000000019S", 1},
        {"P1Y2M3DT4H5M6.7S",
         31557600 * kSecond + 2 * 2629800 * kSecond + 3 * kDay + 4 * kHour + 5 * kMinute + 6700000000},
        {"P0D", 0},
        {"-P0D", 0},
        {"PT1S\0junk"sv, kSecond},
        {"P1WT1H", std::nullopt},
        {"P1W1D", std::nullopt},
        {"P1Y1W", std::nullopt},
        {"P1W2W", std::nullopt},
        {"PT1W", std::nullopt},
        {"PT", std::nullopt},
        {"P", std::nullopt},
        {"-P", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"P1DT", std::nullopt},
        {"P1D1M", std::nullopt},
        {"P1D2D", std::nullopt},
        {"PT1H1H", std::nullopt},
        {"PT1S1M", std::nullopt},
        {"PT1HT1M", std::nullopt},
        {"P1S", std::nullopt},
        {"PT1Y", std::nullopt},
        {"PT1D", std::nullopt},
        {"P1.5D", std::nullopt},
        {"PT1.5M", std::nullopt},
        {"PT1.5", std::nullopt},
        {"PT1.S", std::nullopt},
        {"PT.5S", std::nullopt},
        {"PTS", std::nullopt},
        {"P1", std::nullopt},
        {"P1X", std::nullopt},
        {"p1d", std::nullopt},
        {"P-1D", std::nullopt},
        {"+P1D", std::nullopt},
        {"1D", std::nullopt},
        {"P1D ", std::nullopt},
        {" P1D", std::nullopt},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(read_timespan(c.text), c.expected) << testing::PrintToString(std::string(c.text));
    }
}

TEST(TimespanFromText, refuses_totals_beyond_the_signed_64_bit_range) {
    struct Case {
        std::string_view text;
        std::optional<int64_t> expected;
    };
    // The negative side reaches one nanosecond further than the positive one, so the sign has to
    // be considered in the range check. The unit cases sit on either side of the limit of about
    // 9223372036 s: 292 years are 9214819200 s and fit, 293 are 9246376800 s and do not. The
    // int64_t{} factors keep products such as 292 * 31557600 from overflowing int.
    Case const cases[] = {
        {"PT9223372036.854775807S", kInt64Max},
        {"PT9223372036.854775808S", std::nullopt},
        {"-PT9223372036.854775808S", kInt64Min},
        {"-PT9223372036.854775809S", std::nullopt},
        {"P106751DT23H47M16.854775807S", kInt64Max},
        {"P106751DT23H47M16.854775808S", std::nullopt},
        {"-P106751DT23H47M16.854775808S", kInt64Min},
        {"P292Y", int64_t{292} * 31557600 * kSecond},
        {"P293Y", std::nullopt},
        {"P3507M", int64_t{3507} * 2629800 * kSecond},
        {"P3508M", std::nullopt},
        {"P15250W", int64_t{15250} * 7 * kDay},
        {"P15251W", std::nullopt},
        {"PT2562047H", 2562047 * kHour},
        {"PT2562048H", std::nullopt},
        {"P292YT1000000000H", std::nullopt},
        {"P99999999999999999999D", std::nullopt},
        {"PT18446744073709551615S", std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(read_timespan(c.text), c.expected) << c.text;
}

TEST(TimespanText, written_text_reads_back_to_the_same_count) {
    // Any count may be used here, not just multiples of 100, since durations are written to the
    // nanosecond. Both int64_t limits are included because the reader must accept exactly what the
    // writer gives for them.
    int64_t const counts[] = {
        0,         1,        -1, 1500000000, -kDay, kDay + 1, 5400000000000, kHour, 3 * kDay + 7 * kHour + 123456789,
        kInt64Max, kInt64Min};
    for (int64_t count : counts) {
        detail::ShortText const text = detail::timespan_to_text(count);
        EXPECT_EQ(read_timespan(text.view()), count) << text.view();
    }
}

// ---- Base64

TEST(Base64Encode, writes_padded_standard_alphabet_and_appends) {
    struct Case {
        std::vector<uint8_t> data;
        std::string_view expected;
    };
    // Two bytes 00 FF are 16 bits, filled up with two zero bits and split into 0, 15 and 60, which
    // are A, P and 8, followed by one pad. FB FF gives 62, 63 and 60 and so covers the + and / of
    // the standard alphabet.
    Case const cases[] = {
        {{}, ""},
        {bytes({0x00, 0xFF}), "AP8="},
        {bytes({'f'}), "Zg=="},
        {bytes({'f', 'o'}), "Zm8="},
        {bytes({'f', 'o', 'o'}), "Zm9v"},
        {bytes({'f', 'o', 'o', 'b', 'a', 'r'}), "Zm9vYmFy"},
        {bytes({0xFB, 0xFF}), "+/8="},
    };
    for (Case const& c : cases) {
        // Starts non-empty to show that the encoder appends to the string and does not replace it.
        // For the empty case data() may be null, with a length of 0.
        std::string out = "x";
        detail::base64_encode(c.data.data(), c.data.size(), out);
        EXPECT_EQ(out, "x" + std::string(c.expected));
    }
}

TEST(Base64Decode, accepts_only_canonical_text) {
    struct Case {
        std::string_view text;
        std::optional<std::vector<uint8_t>> expected;
    };
    // Canonical means that the bits left over in the last symbol are zero. In "AP9=" the 9 is 61,
    // binary 111101, whose two low bits belong to no byte, so the text is refused although "AP8="
    // holds the same bytes. Empty text is refused too, even though the encoder produces it for
    // empty data.
    Case const cases[] = {
        {"AP8=", bytes({0x00, 0xFF})},
        {"Zg==", bytes({'f'})},
        {"Zm9vYmFy", bytes({'f', 'o', 'o', 'b', 'a', 'r'})},
        {"+/8=", bytes({0xFB, 0xFF})},
        {"Zg==\0junk"sv, bytes({'f'})},
        {"AP9=", std::nullopt},
        {"Zh==", std::nullopt},
        {"", std::nullopt},
        {"AP8", std::nullopt},
        {"AP8=A", std::nullopt},
        {"A===", std::nullopt},
        {"====", std::nullopt},
        {"AA=A", std::nullopt},
        {"AA==AAAA", std::nullopt},
        {"AAA=AAAA", std::nullopt},
        {"Zm9 v", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm9v ", std::nullopt},
        {"Zm-_", std::nullopt},
        {"Zm9\xC3", std::nullopt},
    };
    for (Case const& c : cases) {
        // Filled beforehand so that a successful decode has to replace the old contents; appending
        // would leave 1, 2, 3 in front.
        std::vector<uint8_t> out = bytes({1, 2, 3});
        bool const ok = detail::base64_decode(c.text, out);
        std::string const label = testing::PrintToString(std::string(c.text));
        ASSERT_EQ(ok, c.expected.has_value()) << label;
        if (ok) {
            EXPECT_EQ(out, *c.expected) << label;
        }
    }
}

TEST(Base64RoundTrip, every_byte_value_and_length_round_trips) {
    std::vector<uint8_t> all;
    // Bytes run from 255 down to 0, so the full length of 256 contains each byte value once.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(255 - i));
    // Begins at 1 because the decoder refuses the empty text that zero bytes would give. The
    // consecutive lengths pass through all three padding forms again and again.
    for (std::size_t length = 1; length <= all.size(); ++length) {
        std::string text;
        detail::base64_encode(all.data(), length, text);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 = 2
        // groups, so 8 characters.
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        std::vector<uint8_t> back;
        ASSERT_TRUE(detail::base64_decode(text, back)) << length;
        EXPECT_EQ(back, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length)));
    }
}

// The shared decoder serves the value text forms (canonical text only, read up to a NUL) and the helper
// library (unused bits ignored, whole view): the same text must get each caller's answer.
TEST(Base64DecodeBytes, unused_bits_and_nul_follow_the_callers_rule) {
    using detail::Base64UnusedBits;
    struct Case {
        std::string_view text;
        std::optional<std::vector<uint8_t>> canonical;
        std::optional<std::vector<uint8_t>> lenient;
    };
    // The lenient rule forgives only leftover bits: "Zh==" still decodes to 'f', because the low
    // four bits of h are ignored. Length, alphabet and padding stay strict for both rules. "Zg=="
    // followed by four NULs has a length of eight, a multiple of four, so it is the NUL characters
    // themselves that must cause the refusal.
    Case const cases[] = {
        {"AP8=", bytes({0x00, 0xFF}), bytes({0x00, 0xFF})},
        {"AP9=", std::nullopt, bytes({0x00, 0xFF})},
        {"Zh==", std::nullopt, bytes({'f'})},
        {"Zm9v", bytes({'f', 'o', 'o'}), bytes({'f', 'o', 'o'})},
        {"Zg==\0junk"sv, std::nullopt, std::nullopt},
        {"Zg==\0\0\0\0"sv, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"Zh= ", std::nullopt, std::nullopt},
        {"Z===", std::nullopt, std::nullopt},
    };
    for (Case const& c : cases) {
        std::string const label = testing::PrintToString(std::string(c.text));
        // Runs the same text under both rules, each paired with its own expected column.
        for (auto const& [rule, expected] :
             {std::pair{Base64UnusedBits::MustBeZero, c.canonical}, std::pair{Base64UnusedBits::Ignored, c.lenient}}) {
            std::vector<uint8_t> out = bytes({1, 2, 3});
            bool const ok = detail::base64_decode_bytes(c.text, rule, out);
            ASSERT_EQ(ok, expected.has_value()) << label << " rule " << static_cast<int>(rule);
            // On a refusal the expectation falls back to an empty vector, so this decoder must
            // clear the output and not leave 1, 2, 3 behind. The integer and double readers do the
            // opposite and keep the old value.
            EXPECT_EQ(out, expected.value_or(std::vector<uint8_t>{})) << label;
        }
    }
    // The value text form reads only up to the NUL.
    std::vector<uint8_t> out;
    // Both rules refuse this same text in the table above; here the part before the NUL is all
    // that gets decoded.
    EXPECT_TRUE(detail::base64_decode("Zg==\0\0\0\0"sv, out));
    EXPECT_EQ(out, bytes({'f'}));
}

TEST(CivilCalendar, day_numbers_beyond_the_32_bit_range_are_exact) {
    struct Case {
        int32_t year;
        int32_t month;
        int32_t day;
        int64_t days;
    };
    // Years are counted with a year 0, which is a leap year, so year -1 ends on the day before
    // 0000-01-01. From there to March 1 are 31 + 29 = 60 days, which links -719528 to -719468. The
    // two extreme years give day numbers near 784 billion, far beyond 32 bits, so the arithmetic
    // has to be done in 64 bits.
    Case const cases[] = {
        {1970, 1, 1, 0},
        {0, 3, 1, -719468},
        {-1, 12, 31, -719529},
        {2147483647, 12, 31, 784351576776},
        {-2147483647 - 1, 1, 1, -784353015833},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(detail::days_from_civil(c.year, c.month, c.day), c.days) << c.year;
        // Converts the expected number, not the one just computed, so that an error in one
        // direction cannot hide an error in the other.
        detail::CivilDate const date = detail::civil_from_days(c.days);
        EXPECT_EQ(date.year, c.year) << c.days;
        EXPECT_EQ(date.month, c.month) << c.days;
        EXPECT_EQ(date.day, c.day) << c.days;
    }
    // The leap rule must hold for negative years as well: -4 and -400 are leap years, -100 is not.
    // In C++ the remainder of a negative multiple is still 0, while -1 % 4 is -1, so tests against
    // zero work on both sides.
    for (auto const& [year, days] : {std::pair<int64_t, int32_t>{-4, 29}, {-100, 28}, {-400, 29}, {-1, 28}}) {
        EXPECT_EQ(detail::days_in_month(year, 2), days) << year;
    }
}

}  // namespace
