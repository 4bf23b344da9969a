/*
 * Fixes how numbers are read from text, written back and range-checked. The readers come in groups
 * over the same input: a parse function returns an optional, an is function tells whether there is
 * a value, and a to function turns failure into 0, so one table can drive all of them. The writers
 * are compared with exact texts, because padding, rounding and the sign of zero are part of the
 * contract. The last tests cover the checks on doubles, where limits that a double cannot hold
 * exactly need most care.
 */
#include "Helper/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace std::string_literals;

namespace OrvixSrv {
namespace {

// Gives "no value" a short name, so that the tables can mix it with plain numbers.
constexpr std::nullopt_t kNone = std::nullopt;

TEST(Numbers, parse_int32_accepts_only_whole_decimal_numbers_in_range) {
    struct Case {
        std::string text;
        std::optional<int32_t> expected;
    };
    // Leading white space, one sign and leading zeros are accepted, while anything after the last
    // digit, even a space, makes the text invalid. Out-of-range values are refused and not
    // clamped: 2147483648 gives no value, while -2147483648 still fits because the negative side
    // reaches one further.
    Case const cases[] = {
        {"2147483647", 2147483647},
        {"+2147483647", 2147483647},
        {"02147483647", 2147483647},
        {"2147483648", kNone},
        {"-2147483648", INT32_MIN},
        {"-2147483649", kNone},
        {" 7", 7},
        {"\t\n\v\f\r 7", 7},
        {"7 ", kNone},
        {"", kNone},
        {"-", kNone},
        {"+", kNone},
        {" ", kNone},
        {"12abc", kNone},
        {"0x10", kNone},
        {"1e3", kNone},
        {"1.0", kNone},
        {"+-1", kNone},
        {"- 1", kNone},
        {"007", 7},
        {"-0", 0},
        {"99999999999999999999999", kNone},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::parse_int32(c.text), c.expected) << '"' << c.text << '"';
        // The fallback makes a refused text and a real "0" look the same; only parse_int32 tells
        // them apart.
        EXPECT_EQ(Strings::to_int32(c.text), c.expected.value_or(0)) << '"' << c.text << '"';
    }
}

TEST(Numbers, parse_int64_widens_to_the_signed_64_bit_range) {
    struct Case {
        std::string text;
        std::optional<int64_t> expected;
    };
    // 4294967296 is 2^32, which would come out as 0 if the value passed through 32 bits on its
    // way. The long row of zeros before 42 shows that the value counts for the range, not the
    // number of digits.
    Case const cases[] = {
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", kNone},       {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", kNone},    {"4294967296", 4294967296},           {"-4294967296", -4294967296},
        {"18446744073709551616", kNone},    {"+000000000000000000000000042", 42}, {"42 ", kNone},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::parse_int64(c.text), c.expected) << c.text;
        EXPECT_EQ(Strings::is_int64(c.text), c.expected.has_value()) << c.text;
        EXPECT_EQ(Strings::to_int64(c.text), c.expected.value_or(0)) << c.text;
    }
    // The narrow reader keeps to 32 bits even though it answers in 64.
    EXPECT_EQ(Strings::read_int64("4294967296", false), kNone);
    // The lowest 32-bit value must come back sign-extended, still negative in the 64-bit result.
    EXPECT_EQ(Strings::read_int64("-2147483648", false), INT32_MIN);
}

TEST(Numbers, parse_uint64_refuses_every_minus_sign) {
    struct Case {
        std::string text;
        std::optional<uint64_t> expected;
    };
    // Even "-0" is refused, though its value would fit and parse_int32 reads it as 0. The C
    // function strtoull would accept "-1" and wrap it to the largest value, which is the result
    // these rows rule out.
    Case const cases[] = {
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", kNone},
        {"-1", kNone},
        {" -1", kNone},
        {"-0", kNone},
        {"+1", 1},
        {"4294967296", 4294967296u},
        {"", kNone},
        {"+", kNone},
        {"1 ", kNone},
        {"00", 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::parse_uint64(c.text), c.expected) << c.text;
        EXPECT_EQ(Strings::is_uint64(c.text), c.expected.has_value()) << c.text;
        EXPECT_EQ(Strings::to_uint64(c.text), c.expected.value_or(0)) << c.text;
    }
    EXPECT_EQ(Strings::read_uint64("4294967295", false), 4294967295u);
    // With the flag false the limit is the unsigned 32-bit one, so the value one above it has no
    // result, although the return type could hold it.
    EXPECT_EQ(Strings::read_uint64("4294967296", false), kNone);
}

TEST(Numbers, parse_uint16_stops_at_65535) {
    struct Case {
        std::string text;
        std::optional<uint16_t> expected;
    };
    // 4294967296 has 16 zero bits at the bottom, so a reader that merely cut the value down to 16
    // bits would return 0 here and not refuse it.
    Case const cases[] = {
        {"65535", 65535}, {"65536", kNone}, {"+80", 80}, {" 443", 443}, {"-0", kNone}, {"4294967296", kNone},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::parse_uint16(c.text), c.expected) << c.text;
        EXPECT_EQ(Strings::is_uint16(c.text), c.expected.has_value()) << c.text;
        EXPECT_EQ(Strings::to_uint16(c.text), c.expected.value_or(0)) << c.text;
    }
}

TEST(Numbers, readers_stop_at_the_first_nul) {
    // The s suffix keeps the NUL and what follows it inside the string. The literal is split
    // because "\034" written in one piece would be a single octal escape and not a NUL followed by
    // digits.
    EXPECT_EQ(Strings::parse_int32("12\0"s
                                   "34"),
              12);
    EXPECT_EQ(Strings::parse_uint64("7\0x"s), 7u);
    // With the NUL in front nothing is left to read, so this counts as empty text.
    EXPECT_EQ(Strings::parse_int64("\0"s
                                   "5"),
              kNone);
    EXPECT_EQ(Strings::leading_int32("9\0"s
                                     "9"),
              9);
    EXPECT_TRUE(Strings::is_float_text("1.5\0x"s));
}

TEST(Numbers, leading_int32_reads_the_digits_in_front_and_clamps) {
    struct Case {
        std::string text;
        int32_t expected;
    };
    // The lenient counterpart of parse_int32: it skips leading blanks, takes a sign and digits,
    // and ignores the rest, so "  -7]" gives -7. Without digits the result is 0. Values out of
    // range stick to the nearer limit, also when the digits would overflow 64 bits, as the row of
    // 36 nines does.
    Case const cases[] = {
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"  -7]", -7},
        {"+3", 3},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
        {"999999999999999999999999999999999999", INT32_MAX},
        {"0012 3", 12},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::leading_int32(c.text), c.expected) << c.text;
    }
}

TEST(Numbers, integer_writers_give_the_shortest_full_form) {
    // The lowest value has no positive counterpart in its type, so a writer that simply negates it
    // first would overflow.
    EXPECT_EQ(Strings::int32_to_string(INT32_MIN), "-2147483648");
    EXPECT_EQ(Strings::int32_to_string(0), "0");
    EXPECT_EQ(Strings::int32_to_string(-12), "-12");
    EXPECT_EQ(Strings::int64_to_string(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(Strings::int64_to_string(INT64_MAX), "9223372036854775807");
    EXPECT_EQ(Strings::uint16_to_string(65535), "65535");
    EXPECT_EQ(Strings::uint32_to_string(UINT32_MAX), "4294967295");
    EXPECT_EQ(Strings::uint64_to_string(UINT64_MAX), "18446744073709551615");
    // A 32-bit value above INT32_MAX must stay positive when it is widened to unsigned long.
    uint32_t const pid = 4000000000u;
    EXPECT_EQ(Strings::ulong_to_string(pid), "4000000000");
}

TEST(Numbers, hex_writer_gives_lower_case_digits_without_leading_zeros) {
    // Zero still needs one digit, although leading zeros are otherwise dropped.
    EXPECT_EQ(Strings::uint64_to_hex(0), "0");
    EXPECT_EQ(Strings::uint64_to_hex(0xF), "f");
    EXPECT_EQ(Strings::uint64_to_hex(0x10), "10");
    EXPECT_EQ(Strings::uint64_to_hex(0x1A2B3C), "1a2b3c");
    EXPECT_EQ(Strings::uint64_to_hex(UINT64_MAX), "ffffffffffffffff");
}

TEST(Numbers, to_hex_string_adds_the_prefix_and_fills_as_asked) {
    struct Case {
        uint32_t value;
        bool prefix, fill8, fill2;
        char const* text;
    };
    // The fills are minimum widths and never cut digits: with fill2, 0xA becomes "0a" while 0x701
    // keeps its three digits. The prefix does not count towards the width, so fill8 with a prefix
    // gives ten characters.
    Case const cases[] = {
        {0, true, false, true, "0x00"},
        {0, false, false, false, "0"},
        {0x701, true, false, true, "0x701"},
        {0xA, true, false, true, "0x0a"},
        {0x10004D, true, false, true, "0x10004d"},
        {0x98110712, true, false, true, "0x98110712"},
        {0x1F, false, true, true, "0000001f"},
        {0x1F, true, true, false, "0x0000001f"},
        {0xFFFFFFFF, true, true, true, "0xffffffff"},
        {0x5, false, false, true, "05"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Strings::to_hex_string(c.value, c.prefix, c.fill8, c.fill2), c.text) << c.text;
    }
}

TEST(Numbers, double_to_string_rounds_in_fixed_point_and_trims) {
    struct Case {
        double value;
        unsigned digits;
        bool trim;
        std::string expected;
    };
    // Asking for 0 digits still gives one, as in "0.0". Trimming removes trailing zeros and then a
    // bare point, so "2.00" becomes "2", but it must not touch zeros before the point: 100.0 stays
    // "100". A negative value that rounds to zero keeps its sign, giving "-0.0", while the sign of
    // a NaN is dropped. Rounding may carry into a new digit, as 9.96 becoming "10.0" shows, and
    // large values never switch to an exponent.
    Case const cases[] = {
        {3.14159, 2, false, "3.14"},
        {2.5, 3, true, "2.5"},
        {2.0, 2, true, "2"},
        {0.0, 0, false, "0.0"},
        {12.5, 2, false, "12.50"},
        {12.5, 2, true, "12.5"},
        {-0.001, 1, true, "-0"},
        {-0.001, 1, false, "-0.0"},
        {0.125, 2, false, "0.12"},  // exactly halfway: ties go to even
        {0.15, 1, false, "0.1"},    // 0.15 is stored just below the half
        {1e21, 1, false, "1000000000000000000000.0"},
        {100.0, 1, true, "100"},
        {9.96, 1, false, "10.0"},
        {std::numeric_limits<double>::infinity(), 2, false, "inf"},
        {-std::numeric_limits<double>::infinity(), 2, true, "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), 2, false, "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), 2, false, "nan"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::double_to_string(c.value, c.digits, c.trim), c.expected)
            << c.value << " digits " << c.digits << " trim " << c.trim;
    }
}

TEST(Numbers, double_to_string_writes_more_digits_than_a_double_holds) {
    std::string const max = Strings::double_to_string(std::numeric_limits<double>::max(), 2, false);
    // The largest double has 309 digits before the point; the point and two decimals make up the
    // other 3.
    EXPECT_EQ(max.size(), 309u + 3u);
    EXPECT_EQ(max.substr(0, 6), "179769");

    // The smallest subnormal ends exactly at the 1074th digit; more digits only add zeros.
    double const tiny = std::numeric_limits<double>::denorm_min();
    // This value is 2^-1074, which needs exactly 1074 decimals and ends in 5, because halving a
    // decimal ending in 5 adds one digit that is again 5. The two extra characters are the leading
    // "0.".
    std::string const exact = Strings::double_to_string(tiny, 1074, false);
    EXPECT_EQ(exact.size(), 2u + 1074u);
    EXPECT_EQ(exact.back(), '5');
    std::string const padded = Strings::double_to_string(tiny, 1200, false);
    // 1200 digits asked less 1074 needed leaves 126 zeros, which trimming removes again below.
    EXPECT_EQ(padded, exact + std::string(126, '0'));
    EXPECT_EQ(Strings::double_to_string(tiny, 1200, true), exact);
}

TEST(Numbers, is_float_text_needs_a_point_and_a_double_range) {
    struct Case {
        std::string text;
        bool expected;
    };
    // The point is required, so "15" and "1e3" fail, but a digit on one side of it is enough. A
    // leading plus and blanks are refused here, unlike in the integer readers. The text must also
    // fit a double: 1.0e309 overflows and 1.0e-400 is too small, while the subnormal 4.9e-324 is
    // accepted.
    Case const cases[] = {
        {"1.5", true},       {"-1.5", true},     {"1.", true},     {".5", true},       {"1.5e3", true},
        {"1.5E-3", true},    {"-.5e+3", true},   {"0.0", true},    {"4.9e-324", true}, {"1.7976931348623157e308", true},
        {"15", false},       {"1e3", false},     {"+1.5", false},  {" 1.5", false},    {"1.5 ", false},
        {"1.2.3", false},    {"1.5e", false},    {".", false},     {"", false},        {"-.", false},
        {"1.5e+", false},    {"1.5x", false},    {"inf", false},   {"nan.", false},    {"1.0e309", false},
        {"1.0e-400", false}, {"0x1.8p1", false}, {"--1.5", false}, {"1.5e3.0", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Strings::is_float_text(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(Numbers, almost_equal_uses_an_absolute_epsilon) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    double const eps = std::numeric_limits<double>::epsilon();
    struct Case {
        double a;
        double b;
        bool expected;
    };
    // The epsilon is about 2.2e-16 and does not grow with the operands. 0.1 + 0.2 misses 0.3 by
    // about 5.6e-17 and passes, a gap of exactly epsilon still passes, and 2 * eps does not. Equal
    // infinities must match although their difference is NaN, so the difference alone cannot
    // decide.
    Case const cases[] = {
        {0.1 + 0.2, 0.3, true}, {1e9, 1e9 + 1e-6, false}, {nan, nan, false},  {nan, 1.0, false}, {1.0, 1.0 + eps, true},
        {0.0, 2 * eps, false},  {inf, inf, true},         {inf, -inf, false}, {-0.0, 0.0, true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Numbers::almost_equal(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

TEST(Numbers, range_tests_hold_the_exact_integer_limits) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // Powers of two are exact in a double, but INT64_MAX and UINT64_MAX are not and round up to
    // 2^63 and 2^64. A test against the rounded limit with "less or equal" would let these two
    // values through, and converting them to the integer type is undefined.
    double const two63 = std::ldexp(1.0, 63);
    double const two64 = std::ldexp(1.0, 64);

    EXPECT_TRUE(Numbers::fits_int32(-2147483648.0));
    EXPECT_TRUE(Numbers::fits_int32(2147483647.0));
    // The value itself must lie within the limits. Cutting off the fraction first would give
    // 2147483647 and pass, just as -0.5 below would become 0 for the unsigned type.
    EXPECT_FALSE(Numbers::fits_int32(2147483647.5));
    EXPECT_FALSE(Numbers::fits_int32(-2147483648.5));
    // Comparisons with NaN are false, so a check written as "not below and not above" would
    // wrongly accept it.
    EXPECT_FALSE(Numbers::fits_int32(nan));

    EXPECT_TRUE(Numbers::fits_uint32(0.0));
    EXPECT_TRUE(Numbers::fits_uint32(4294967295.0));
    EXPECT_FALSE(Numbers::fits_uint32(4294967296.0));
    EXPECT_FALSE(Numbers::fits_uint32(-0.5));
    EXPECT_FALSE(Numbers::fits_uint32(nan));

    EXPECT_TRUE(Numbers::fits_int64(-two63));
    EXPECT_FALSE(Numbers::fits_int64(two63));
    // The nearest double below 2^63 is 1024 less and must still fit.
    EXPECT_TRUE(Numbers::fits_int64(std::nextafter(two63, 0.0)));
    EXPECT_FALSE(Numbers::fits_int64(std::nextafter(-two63, -inf)));
    EXPECT_FALSE(Numbers::fits_int64(nan));

    EXPECT_TRUE(Numbers::fits_uint64(0.0));
    EXPECT_FALSE(Numbers::fits_uint64(two64));
    // Below 2^64 the neighbouring double is 2048 away.
    EXPECT_TRUE(Numbers::fits_uint64(std::nextafter(two64, 0.0)));
    EXPECT_FALSE(Numbers::fits_uint64(-1.0));
    EXPECT_FALSE(Numbers::fits_uint64(inf));
    EXPECT_FALSE(Numbers::fits_uint64(nan));
}

TEST(Numbers, is_integral_follows_truncation) {
    EXPECT_TRUE(Numbers::is_integral(3.0));
    EXPECT_FALSE(Numbers::is_integral(3.5));
    // Truncation gives negative zero, which differs from -0.5.
    EXPECT_FALSE(Numbers::is_integral(-0.5));
    EXPECT_TRUE(Numbers::is_integral(-0.0));
    // Doubles this large have no fraction bits, so they are whole numbers even though no 64-bit
    // type holds them.
    EXPECT_TRUE(Numbers::is_integral(1e300));
    // Infinity truncates to itself and so passes: a caller that goes on to convert to an integer
    // also needs a range check. NaN fails because it is not equal even to itself.
    EXPECT_TRUE(Numbers::is_integral(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(Numbers::is_integral(std::numeric_limits<double>::quiet_NaN()));
}

}  // namespace
}  // namespace OrvixSrv
