#pragma once

// Day numbers of the proleptic Gregorian calendar counted from 1970-01-01 (negative before it), shared by the
// value text forms and the server's helper library. Pure functions that cannot fail; any thread.

#include <cstdint>

#include "OrvixSrv/Export.h"

namespace OrvixSrv::Detail {

struct CivilDate {
    int64_t year = 1970;
    int32_t month = 1;  // 1 to 12
    int32_t day = 1;    // 1 to 31
};

// Exact for every argument in the 32-bit range: a month outside 1 to 12 or a day outside 1 to 31 gives a day
// number all the same, without a check.
ORVIX_SDK_API int64_t days_from_civil(int32_t year, int32_t month, int32_t day) noexcept;
// Exact for any day number within ±2^62.
ORVIX_SDK_API CivilDate civil_from_days(int64_t days) noexcept;
// Divisible by 4 and not by 100, or divisible by 400; negative years follow the same rule.
ORVIX_SDK_API bool is_leap_year(int64_t year) noexcept;
// February has 29 days in leap years; any month number outside 1 to 12 gives 31.
ORVIX_SDK_API int32_t days_in_month(int64_t year, int32_t month) noexcept;

}  // namespace OrvixSrv::Detail
