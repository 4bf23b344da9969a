#include "Helper/iso8601.h"

#include <limits>

#include "Helper/calendar.h"
#include "text_chars.h"
#include "time_units.h"

namespace OrvixSrv::Time {

namespace {

constexpr int kFractionDigits = 7;
// The nanosecond range rounded towards zero to whole 100-ns ticks, so that every clamped value is a
// whole tick and writes back as the same text.
constexpr int64_t kTickLimit = 92233720368547758;

constexpr int kLargestHour = 24;
constexpr int kLargestMinute = 59;
constexpr int kLargestSecond = 60;  // a leap second
constexpr int kLargestZoneHour = 14;

class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : text_(text) {}

    bool at_end() const noexcept { return pos_ >= text_.size(); }
    char peek() const noexcept { return at_end() ? '\0' : text_[pos_]; }
    void skip() noexcept { ++pos_; }
    bool take(char c) noexcept {
        if (at_end() || text_[pos_] != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    // Exactly `count` digits.
    bool fixed(int count, int& value) noexcept {
        int result = 0;
        for (int i = 0; i < count; ++i) {
            if (!is_digit(peek())) {
                return false;
            }
            result = result * 10 + (text_[pos_++] - '0');
        }
        value = result;
        return true;
    }
    // One or more digits into an unsigned 64-bit count; false when there is none or it does not fit.
    bool number(uint64_t& value) noexcept {
        if (!is_digit(peek())) {
            return false;
        }
        uint64_t result = 0;
        while (is_digit(peek())) {
            auto const digit = static_cast<uint64_t>(text_[pos_++] - '0');
            if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                return false;
            }
            result = result * 10 + digit;
        }
        value = result;
        return true;
    }
    // One or more fraction digits: the first `digits` give the value in those units; with `round`, the
    // next digit rounds half up; the rest are skipped.
    bool fraction(int digits, bool round, int64_t& value) noexcept {
        if (!is_digit(peek())) {
            return false;
        }
        int64_t result = 0;
        int read = 0;
        while (is_digit(peek())) {
            int const digit = text_[pos_++] - '0';
            if (read < digits) {
                result = result * 10 + digit;
            } else if (read == digits && round && digit >= 5) {
                ++result;
            }
            ++read;
        }
        for (; read < digits; ++read) {
            result *= 10;
        }
        value = result;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct Zone {
    int sign = 0;  // +1 east of UTC, -1 west of it
    int hour = 0;
    int minute = 0;
};

// At the sign byte. Nothing may follow the zone.
bool read_zone(Cursor& in, Zone& zone) noexcept {
    zone.sign = in.peek() == '+' ? 1 : -1;
    in.skip();
    if (!in.fixed(2, zone.hour) || zone.hour > kLargestZoneHour) {
        return false;
    }
    if (in.at_end()) {
        return true;
    }
    in.take(':');
    if (!in.fixed(2, zone.minute) || zone.minute > kLargestMinute) {
        return false;
    }
    if (zone.hour == kLargestZoneHour && zone.minute != 0) {
        return false;
    }
    return in.at_end();
}

// After the fraction's digits: the end, "Z" or a zone.
bool read_after_fraction(Cursor& in, Zone& zone) noexcept {
    if (in.at_end()) {
        return true;
    }
    if (in.take('Z')) {
        return in.at_end();
    }
    if (in.peek() == '+' || in.peek() == '-') {
        return read_zone(in, zone);
    }
    return false;
}

// At the byte after "T": hour, minute and second, each optional after the hour, then fraction and zone.
bool read_time(Cursor& in, bool extended, int (&clock)[3], int64_t& units, Zone& zone) noexcept {
    constexpr int kLargest[3] = {kLargestHour, kLargestMinute, kLargestSecond};
    for (int field = 0;; ++field) {
        if (!in.fixed(2, clock[field]) || clock[field] > kLargest[field]) {
            return false;
        }
        if (in.at_end()) {
            return true;
        }
        bool const more_fields = field < 2;
        if (in.take('Z')) {
            return in.at_end();
        }
        if (extended) {
            if (more_fields && in.take(':')) {
                continue;
            }
            if (in.take('.') || in.take(',')) {
                break;
            }
            if (in.peek() == '+' || in.peek() == '-') {
                return read_zone(in, zone);
            }
            return false;
        }
        // The basic form has no separators: the next field's digits follow directly, after the second
        // those of the fraction.
        if (!is_digit(in.peek())) {
            return false;
        }
        if (!more_fields) {
            break;
        }
    }
    // A fraction after the hour or the minute is still a fraction of a second.
    if (!in.fraction(kFractionDigits, true, units)) {
        return false;
    }
    return read_after_fraction(in, zone);
}

bool parse_date_time(std::string_view text, int64_t& nanoseconds) noexcept {
    Cursor in(text);
    int year = 0;
    int month = 0;
    int day = 0;
    if (!in.fixed(4, year)) {
        return false;
    }
    bool const extended = in.take('-');
    if (!in.fixed(2, month) || month < 1 || month > 12) {
        return false;
    }
    if (extended && !in.take('-')) {
        return false;
    }
    if (!in.fixed(2, day) || day < 1 || day > days_in_month(year, month)) {
        return false;
    }
    int clock[3] = {0, 0, 0};
    int64_t units = 0;
    Zone zone;
    if (!in.at_end()) {
        if (!in.take('T') || !read_time(in, extended, clock, units, zone)) {
            return false;
        }
    }
    int const hour = clock[0];
    int const minute = clock[1];
    int const second = clock[2];
    if (hour == kLargestHour && (minute != 0 || second != 0 || units != 0)) {
        return false;
    }
    if (second == kLargestSecond && units != 0) {
        return false;
    }
    // Four-digit years keep every tick count far inside 64 bits, so the range is checked on the sum itself;
    // that way a zone offset near either end cannot carry a time past the range unclamped.
    int64_t const minutes = (int64_t{days_from_civil(year, month, day)} * 24 + hour - zone.sign * zone.hour) * 60 +
                            minute - zone.sign * zone.minute;
    int64_t const ticks = (minutes * 60 + second) * kTicksPerSecond + units;
    if (ticks < -kTickLimit) {
        nanoseconds = -kTickLimit * kNanosecondsPerTick;
    } else if (ticks > kTickLimit) {
        nanoseconds = kTickLimit * kNanosecondsPerTick;
    } else {
        nanoseconds = ticks * kNanosecondsPerTick;
    }
    return true;
}

// ---- Durations

// The units in the only order in which they may appear, with their largest counts (each keeps its part
// within the signed 64-bit nanosecond range).
enum class Unit { None, Year, Month, Week, Day, Hour, Minute, Second };

struct UnitRule {
    uint64_t nanoseconds;
    uint64_t largest_count;
};

constexpr uint64_t kDayNanoseconds = 86400 * kNanosecondsPerSecond;
constexpr uint64_t kLargestDays = 106751;

UnitRule rule_of(Unit unit) noexcept {
    switch (unit) {
    case Unit::Year: return {31557600 * kNanosecondsPerSecond, 292};
    case Unit::Month: return {2629800 * kNanosecondsPerSecond, 3507};
    case Unit::Week: return {7 * kDayNanoseconds, kLargestDays / 7};
    case Unit::Day: return {kDayNanoseconds, kLargestDays};
    case Unit::Hour: return {3600 * kNanosecondsPerSecond, 2562047};
    case Unit::Minute: return {60 * kNanosecondsPerSecond, 153722867};
    case Unit::Second: return {kNanosecondsPerSecond, 9223372036};
    case Unit::None: break;
    }
    return {0, 0};
}

bool add_checked(uint64_t& total, uint64_t amount, uint64_t limit) noexcept {
    if (amount > limit || total > limit - amount) {
        return false;
    }
    total += amount;
    return true;
}

}  // namespace

bool parse_iso8601_duration(std::string_view text, int64_t& nanoseconds) {
    Cursor in(text);
    bool const negative = in.take('-');
    if (!in.take('P') || in.at_end()) {
        return false;
    }
    uint64_t const limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t total = 0;
    Unit last = Unit::None;
    bool in_time = false;
    while (!in.at_end()) {
        if (last == Unit::Week) {
            return false;  // a week count stands alone
        }
        if (in.take('T')) {
            if (in_time || last > Unit::Day || in.at_end()) {
                return false;
            }
            in_time = true;
            // Years, months, weeks and days belong before the "T".
            last = Unit::Day;
            continue;
        }
        uint64_t count = 0;
        if (!in.number(count)) {
            return false;
        }
        if (in.peek() == '.' || in.peek() == ',') {
            in.skip();
            int64_t fraction = 0;
            if (!in_time || last >= Unit::Second || !in.fraction(kNanosecondDigits, false, fraction) || !in.take('S')) {
                return false;
            }
            if (count > rule_of(Unit::Second).largest_count ||
                !add_checked(total, count * kNanosecondsPerSecond, limit) ||
                !add_checked(total, static_cast<uint64_t>(fraction), limit)) {
                return false;
            }
            last = Unit::Second;
            continue;
        }
        Unit unit = Unit::None;
        switch (in.peek()) {
        case 'Y': unit = Unit::Year; break;
        case 'M': unit = in_time ? Unit::Minute : Unit::Month; break;
        case 'W': unit = last == Unit::None ? Unit::Week : Unit::None; break;
        case 'D': unit = Unit::Day; break;
        case 'H':
            // Writers that leave out the "T" before an hour are accepted («P1D2H»).
            unit = Unit::Hour;
            break;
        case 'S': unit = in_time ? Unit::Second : Unit::None; break;
        default: break;
        }
        if (unit == Unit::None || unit <= last) {
            return false;
        }
        in.skip();
        UnitRule const rule = rule_of(unit);
        if (count > rule.largest_count || !add_checked(total, count * rule.nanoseconds, limit)) {
            return false;
        }
        last = unit;
    }
    nanoseconds = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
    return true;
}

bool parse_iso8601(char const* text, int64_t& nanoseconds) {
    if (text == nullptr) {
        return false;
    }
    std::string_view const whole(text);
    std::size_t const sign = whole.empty() || whole.front() != '-' ? 0 : 1;
    if (sign < whole.size() && whole[sign] == 'P') {
        return parse_iso8601_duration(whole, nanoseconds);
    }
    if (sign != 0 || whole.empty()) {
        return false;
    }
    return parse_date_time(whole, nanoseconds);
}

}  // namespace OrvixSrv::Time
