#pragma once

// Day numbers of the proleptic Gregorian calendar, counted from 1970-01-01 (negative before it). Pure
// functions that cannot fail; any thread.

#include <cstdint>

namespace OrvixSrv::Time {

struct CivilDate {
    int32_t year = 1970;
    int32_t month = 1;  // 1 to 12
    int32_t day = 1;    // 1 to 31
};

// Month 1 to 12 and day 1 to 31; other values give a day number all the same, without a check.
int32_t days_from_civil(int32_t year, int32_t month, int32_t day) noexcept;
CivilDate civil_from_days(int32_t days) noexcept;
// February has 29 days in leap years (also negative ones); any month number outside 1 to 12 gives 31.
int32_t days_in_month(int32_t year, int32_t month) noexcept;

}  // namespace OrvixSrv::Time
