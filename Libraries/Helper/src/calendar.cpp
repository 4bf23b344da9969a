#include "Helper/calendar.h"

namespace OrvixSrv::Time {

namespace {

// The counting starts on 0000-03-01 so that a leap day ends its counted year; eras of 400 years repeat
// exactly.
constexpr int64_t kDaysPerEra = 146097;
constexpr int64_t kYearsPerEra = 400;
constexpr int64_t kDaysFromMarch0000To1970 = 719468;

int64_t floor_divide(int64_t value, int64_t divisor) noexcept {
    int64_t const quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

bool is_leap_year(int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

// 64-bit inside: the 32-bit results wrap for dates millions of years away instead of overflowing.
int32_t days_from_civil(int32_t year, int32_t month, int32_t day) noexcept {
    int64_t const counted_year = int64_t{year} - (month <= 2 ? 1 : 0);
    int64_t const era = floor_divide(counted_year, kYearsPerEra);
    int64_t const year_of_era = counted_year - era * kYearsPerEra;
    int64_t const day_of_year = (153 * (int64_t{month} + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return static_cast<int32_t>(era * kDaysPerEra + day_of_era - kDaysFromMarch0000To1970);
}

CivilDate civil_from_days(int32_t days) noexcept {
    int64_t const z = int64_t{days} + kDaysFromMarch0000To1970;
    int64_t const era = floor_divide(z, kDaysPerEra);
    int64_t const day_of_era = z - era * kDaysPerEra;
    int64_t const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    int64_t const mp = (5 * day_of_year + 2) / 153;
    CivilDate date;
    date.day = static_cast<int32_t>(day_of_year - (153 * mp + 2) / 5 + 1);
    date.month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    date.year = static_cast<int32_t>(year_of_era + era * kYearsPerEra + (date.month <= 2 ? 1 : 0));
    return date;
}

int32_t days_in_month(int32_t year, int32_t month) noexcept {
    switch (month) {
    case 2:
        return is_leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    default:
        return 31;
    }
}

}  // namespace OrvixSrv::Time
