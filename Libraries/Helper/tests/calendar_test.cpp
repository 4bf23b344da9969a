/*
 * Checks the conversion between calendar dates and day numbers counted from 1 January 1970, and
 * the month lengths. Known pairs fix where the count starts, and a walk over millions of days
 * shows that no date is skipped or repeated. The walk relies on days_in_month for the end of a
 * month, which has its own table below.
 */
#include "Helper/calendar.h"

#include <gtest/gtest.h>

namespace OrvixSrv::Time {
namespace {

TEST(Calendar, known_day_numbers_both_ways) {
    struct Case {
        int32_t year;
        int32_t month;
        int32_t day;
        int32_t days;
    };
    // Year 0 exists and is a leap year: -719529 is the last day of year -1, and 1 + 31 + 29 days
    // later comes 1 March of year 0 at -719468.
    Case const cases[] = {
        {1970, 1, 1, 0},       {1969, 12, 31, -1},     {2000, 3, 1, 11017},   {2000, 2, 29, 11016},
        {0, 3, 1, -719468},    {2038, 1, 19, 24855},   {1600, 1, 1, -135140}, {-1, 12, 31, -719529},
        {2262, 4, 11, 106751}, {1677, 9, 21, -106752},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << '-' << c.month << '-' << c.day;
        CivilDate const date = civil_from_days(c.days);
        EXPECT_EQ(date.year, c.year) << c.days;
        EXPECT_EQ(date.month, c.month) << c.days;
        EXPECT_EQ(date.day, c.day) << c.days;
    }
}

TEST(Calendar, every_day_number_round_trips_and_follows_its_predecessor) {
    CivilDate previous = civil_from_days(-800000);
    for (int32_t days = -800000 + 1; days <= 3000000; ++days) {
        CivilDate const date = civil_from_days(days);
        // ASSERT stops at the first bad day; EXPECT could report millions.
        ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days);
        bool const next_in_month =
            date.year == previous.year && date.month == previous.month && date.day == previous.day + 1;
        // A new month may start only after the last day of the previous one, and January must
        // follow December with the year one higher.
        bool const first_of_month = date.day == 1 && previous.day == days_in_month(previous.year, previous.month) &&
                                    (date.month == previous.month + 1 ||
                                     (date.month == 1 && previous.month == 12 && date.year == previous.year + 1));
        ASSERT_TRUE(next_in_month || first_of_month) << days;
        previous = date;
    }
}

TEST(Calendar, extreme_day_numbers_do_not_overflow) {
    // Adding an offset to these in 32 bits would overflow, which is undefined for signed numbers,
    // so the conversion needs wider arithmetic or another order of steps.
    for (int32_t days : {INT32_MIN, INT32_MAX}) {
        CivilDate const date = civil_from_days(days);
        EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days);
    }
}

TEST(Calendar, month_lengths_follow_the_leap_year_rule) {
    struct Case {
        int32_t year;
        int32_t month;
        int32_t days;
    };
    // 1900 divides by 100 but not by 400 and has 28 days; 2000 has 29. Negative years follow the
    // same rule. Months outside 1 to 12 give 31.
    Case const cases[] = {
        {2000, 2, 29},  {2024, 2, 29},  {1900, 2, 28}, {2023, 2, 28},  {-4, 2, 29},    {-100, 2, 28},
        {-400, 2, 29},  {2023, 4, 30},  {2023, 6, 30}, {2023, 9, 30},  {2023, 11, 30}, {2023, 1, 31},
        {2023, 12, 31}, {2023, 13, 31}, {2023, 0, 31}, {2023, -2, 31},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << '-' << c.month;
    }
}

}  // namespace
}  // namespace OrvixSrv::Time
