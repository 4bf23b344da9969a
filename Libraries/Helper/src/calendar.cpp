#include "Helper/calendar.h"

#include "OrvixSrv/raw/calendar.h"

namespace OrvixSrv::Time {

// The day numbers are exact in 64 bits; narrowing to 32 bits wraps for dates millions of years away instead
// of overflowing.
int32_t days_from_civil(int32_t year, int32_t month, int32_t day) noexcept {
    return static_cast<int32_t>(Detail::days_from_civil(year, month, day));
}

CivilDate civil_from_days(int32_t days) noexcept {
    Detail::CivilDate const date = Detail::civil_from_days(days);
    // 32-bit day numbers stay within some six million years, so the year fits.
    return CivilDate{static_cast<int32_t>(date.year), date.month, date.day};
}

int32_t days_in_month(int32_t year, int32_t month) noexcept { return Detail::days_in_month(year, month); }

}  // namespace OrvixSrv::Time
