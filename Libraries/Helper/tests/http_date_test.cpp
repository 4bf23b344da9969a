/*
 * Pins the text form of HTTP dates in both directions and the comparison built on it. Seconds
 * since 1970 are written in the fixed GMT form, which one parser reads back, while a second parser
 * takes the two legacy forms. Most tests loop over a table and print the failing input. A refused
 * time is written as empty text, a refused text is read as -1, and the comparison answers false
 * when either side holds no date.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Helper/time_text.h"

namespace OrvixSrv {
namespace {

// Refusal is this one value, not any negative number: 1960 is read as -315619200, a real result.
constexpr int64_t kNoDate = -1;
constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDate, format_writes_the_fixed_form_up_to_2038) {
    struct Case {
        int64_t seconds;
        std::string expected;
    };
    // The written range runs from 0 to the end of a whole day. 2147472000 is 24855 * 86400, the
    // midnight that starts 19 January 2038, and is the first time refused.
    Case const cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {k1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {2147471999, "Mon, 18 Jan 2038 23:59:59 GMT"},
        {2147472000, ""},
        {-1, ""},
        {INT64_MIN, ""},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Http::format_date(c.seconds), c.expected) << c.seconds;
    }
}

TEST(HttpDate, parse_reads_the_fixed_form_and_checks_its_fields) {
    struct Case {
        std::string text;
        int64_t expected;
    };
    // The weekday is not compared with the date, may be missing, and text after GMT is ignored,
    // but GMT itself and the month's capital are required. Days are checked against the month and
    // leap year. 4294967302 is 2^32 + 6, so a day number cut to 32 bits would pass as the 6th.
    Case const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
        {"Mon, 06 Nov 1994 08:49:37 GMT", k1994},
        {"06 Nov 1994 08:49:37 GMT", k1994},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", k1994},
        {"Sun, 06 Nov 1994 08:49:37", kNoDate},
        {"Sun, 06 nov 1994 08:49:37 GMT", kNoDate},
        {"Sun, 31 Nov 1994 08:49:37 GMT", kNoDate},
        {"Wed, 29 Feb 2023 00:00:00 GMT", kNoDate},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},
        {"Sun, 06 Nov 1994 08:49:60 GMT", kNoDate},
        {"Sun, 06 Nov 1994 08:60:37 GMT", kNoDate},
        {"Sun, 06 Nov 1994 24:49:37 GMT", kNoDate},
        {"Sun, 00 Nov 1994 08:49:37 GMT", kNoDate},
        {"Sun, 06 Nov 0 08:49:37 GMT", kNoDate},
        {"Sun, 06 Nov 1994 08:49 GMT", kNoDate},
        {"Sun, 06 Nov 1994 08.49.37 GMT", kNoDate},
        {"Sun, 4294967302 Nov 1994 08:49:37 GMT", kNoDate},
        {"Fri, 01 Jan 1960 00:00:00 GMT", -315619200},
        {"Thu, 01 Jan 2201 00:00:00 GMT", 7289654400},
        {"", kNoDate},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Time::parse_http_date(c.text), c.expected) << c.text;
    }
}

TEST(HttpDate, legacy_reads_rfc850_and_asctime) {
    struct Case {
        std::string text;
        int64_t expected;
    };
    // Two-digit years turn over between 69 and 70: 05 is 2005, 69 is 2069 and 70 is 1970. The
    // asctime form accepts a day padded with a blank or a zero.
    Case const cases[] = {
        {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
        {"Sun Nov  6 08:49:37 1994", k1994},
        {"Sun Nov 06 08:49:37 1994", k1994},
        {"Sunday, 06-Nov-05 08:49:37 GMT", 1131266977},
        {"Sunday, 06-Nov-69 08:49:37 GMT", 3150953377},
        {"Sunday, 06-Nov-70 08:49:37 GMT", 26729377},
        {"Sunday, 06-Nov-94 08:49:37", kNoDate},
        {"Sunday, 31-Nov-94 08:49:37 GMT", kNoDate},
        {"Sunday, 06-nov-94 08:49:37 GMT", kNoDate},
        {"Sunday, 06 Nov 94 08:49:37 GMT", kNoDate},
        {"Sun Nov  6 08:49:37", kNoDate},
        {"Sun Feb 29 00:00:00 2023", kNoDate},
        {"Sun", kNoDate},
        {"G,", kNoDate},
        {"", kNoDate},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Time::parse_http_date_legacy(c.text), c.expected) << c.text;
    }
}

// A four-digit year in the RFC 850 form used to get a century added (1994 read as 3894).
TEST(HttpDate, legacy_rfc850_four_digit_year_is_taken_as_written) {
    EXPECT_EQ(Time::parse_http_date_legacy("Sunday, 06-Nov-1994 08:49:37 GMT"), k1994);
    EXPECT_EQ(Time::parse_http_date_legacy("Monday, 06-Nov-2000 08:49:37 GMT"), 973500577);
    // Three digits are the years since 1900 that some writers put there.
    EXPECT_EQ(Time::parse_http_date_legacy("Monday, 06-Nov-100 08:49:37 GMT"), 973500577);
}

TEST(HttpDate, written_dates_read_back) {
    for (int64_t seconds : {int64_t{0}, k1994, int64_t{951782400}, int64_t{2147471999}}) {
        EXPECT_EQ(Time::parse_http_date(Http::format_date(seconds)), seconds) << seconds;
    }
}

TEST(HttpDate, conditional_dates_compare_with_the_written_date) {
    std::string const date = Http::format_date(k1994);
    struct Case {
        char const* header;
        bool at_or_after;
    };
    // The answer is true when the header's second equals the written one or follows it, in
    // whichever of the three forms the header comes. The blank-padded case has 29 + 6 = 35
    // characters.
    Case const cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", true},
        {"Sun, 06 Nov 1994 08:49:36 GMT", false},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true},
        {"Sunday, 06-Nov-94 08:49:36 GMT", false},
        {"Sun Nov  6 08:49:37 1994", true},
        {"Sun Nov  6 08:49:36 1994", false},
        {"not a date", false},
        {"", false},
        // The same instant with trailing blanks past 34 characters is refused unread.
        {"Sun, 06 Nov 1994 08:49:37 GMT      ", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(Http::date_at_or_after(c.header, date), c.at_or_after) << c.header;
    }
    // Empty text is what format_date gives for a time outside its range, so such a date never
    // satisfies a condition.
    EXPECT_FALSE(Http::date_at_or_after("Sun, 06 Nov 1994 08:49:37 GMT", ""));
}

}  // namespace
}  // namespace OrvixSrv
