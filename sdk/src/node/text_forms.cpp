/*
 * Converts integers, doubles, date-times, durations and binary data to and from text, with the
 * calendar arithmetic that date-times rest on. Number, date-time and duration parsers cut their
 * input at the first NUL, must consume all that remains, and store a result only on success; the
 * base64 decoder instead clears its output when it fails. Date-times are held as nanoseconds from
 * 1970 but handled in 100 ns ticks, while durations are worked out as an unsigned magnitude with
 * the sign kept apart. Date-time and duration texts are built by a small bounded writer and read
 * through a forward cursor. Doubles become integers by way of their decimal text, so both routes
 * share one range check.
 */
#include "OrvixSrv/raw/text_forms.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace OrvixSrv::Detail {

namespace {

constexpr std::string_view kNaNText = "NaN";
constexpr std::string_view kInfinityText = "Infinity";
constexpr std::string_view kNegativeInfinityText = "-Infinity";
// double_to_text writes infinities in these short spellings, while double_from_text accepts only
// the long ones above.
constexpr std::string_view kWrittenInfinity = "inf";
constexpr std::string_view kWrittenNegativeInfinity = "-inf";

// A tick is 100 ns, which is why a date-time fraction has seven digits.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
constexpr int kFractionDigits = 7;
// The date-time range is kept a whole number of ticks so that every count written reads back unchanged.
constexpr int64_t kTickLimit = 92233720368547758;
// 9223372036854775800, seven below the largest int64_t, so multiplying a tick count within the
// limit by 100 cannot overflow.
constexpr int64_t kNanosecondLimit = kTickLimit * 100;

// Unsigned, because durations are computed on their magnitude, and that of the most negative
// int64_t (2^63) does not fit the signed type.
constexpr uint64_t kNanosecondsPerSecond = 1000000000;
constexpr uint64_t kNanosecondsPerMinute = 60 * kNanosecondsPerSecond;
constexpr uint64_t kNanosecondsPerHour = 3600 * kNanosecondsPerSecond;
constexpr uint64_t kNanosecondsPerDay = 86400 * kNanosecondsPerSecond;
constexpr uint64_t kNanosecondsPerWeek = 7 * kNanosecondsPerDay;
// Years and months have no fixed length; a duration counts them as 365.25 days and a twelfth of that.
constexpr uint64_t kNanosecondsPerYear = 31557600 * kNanosecondsPerSecond;
constexpr uint64_t kNanosecondsPerMonth = 2629800 * kNanosecondsPerSecond;
constexpr int kNanosecondDigits = 9;

constexpr char const kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';
constexpr int8_t kNotBase64 = -1;

constexpr std::array<int8_t, 256> make_base64_table() {
    std::array<int8_t, 256> table{};
    // Zero is the value of 'A', so unused entries need a marker of their own.
    table.fill(kNotBase64);
    // Stops at 64 so that the terminating NUL of the alphabet string stays marked as invalid. The
    // cast keeps bytes above 127 from becoming negative indexes, here and in the lookup.
    for (int8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
    return table;
}
constexpr std::array<int8_t, 256> kBase64Table = make_base64_table();

// Lets a fixed-size, NUL-padded buffer be passed whole: "12", a NUL and anything after it reads as
// "12".
std::string_view until_nul(std::string_view text) noexcept {
    std::size_t const nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Appends to a ShortText; every caller writes well below its capacity.
class ShortWriter {
public:
    // A character that finds the buffer full is dropped silently.
    void put(char c) noexcept {
        if (text_.size < sizeof(text_.data)) text_.data[text_.size++] = c;
    }
    void number(uint64_t value) noexcept {
        char* const begin = text_.data + text_.size;
        auto const result = std::to_chars(begin, text_.data + sizeof(text_.data), value);
        text_.size = static_cast<uint8_t>(result.ptr - text_.data);
    }
    void two_digits(unsigned value) noexcept {
        put(static_cast<char>('0' + value / 10));
        put(static_cast<char>('0' + value % 10));
    }
    // `digits` places of a fraction with its trailing zeros dropped; value is not 0.
    void fraction(uint64_t value, int digits) noexcept {
        // A value of 0 would keep this loop running forever, so callers test for it first. For
        // 50000 ticks (0.005 s) with 7 digits it leaves value 5 and 3 digits.
        while (value % 10 == 0) {
            value /= 10;
            --digits;
        }
        char* const end = text_.data + text_.size + digits;
        // Filling a fixed width from the right supplies the leading zeros: value 5 with 3 digits
        // becomes "005".
        for (char* p = end; p != text_.data + text_.size;) {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        text_.size = static_cast<uint8_t>(end - text_.data);
    }
    ShortText const& text() const noexcept { return text_; }

private:
    ShortText text_;
};

// Calendar eras of 400 years repeat exactly; the counting starts on 0000-03-01 so that a leap day ends its
// counted year.
constexpr int64_t kDaysPerEra = 146097;
// 400 years of 365 days plus 97 leap days make the 146097 days above.
constexpr int64_t kYearsPerEra = 400;
constexpr int64_t kDaysFromMarch0000To1970 = 719468;

// Rounds towards minus infinity for a positive divisor, where C++ division rounds towards zero: -1
// / 400 gives -1, not 0. The remainder from the era is then 0 or more, also for dates before year
// 0.
int64_t floor_divide(int64_t value, int64_t divisor) noexcept {
    int64_t const quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// A forward reader over a text that never reads past its end.
class Cursor {
public:
    explicit Cursor(std::string_view text) noexcept : p_(text.data()), end_(text.data() + text.size()) {}

    bool at_end() const noexcept { return p_ == end_; }
    // The texts read here are already cut at the first NUL, so '\0' can only mean the end.
    char peek() const noexcept { return p_ == end_ ? '\0' : *p_; }
    // Looks without moving, so that optional fields can be tested before they are taken.
    bool digits_ahead(std::size_t count) const noexcept {
        if (static_cast<std::size_t>(end_ - p_) < count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!is_digit(p_[i])) return false;
        }
        return true;
    }
    // Has no end check: call it only after peek() has returned a real character.
    void skip() noexcept { ++p_; }
    bool take(char c) noexcept {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    // Exactly `count` decimal digits.
    bool fixed(std::size_t count, unsigned& out) noexcept {
        // Checked before anything is consumed, so a failure leaves both the position and `out` as
        // they were.
        if (!digits_ahead(count)) return false;
        out = 0;
        for (std::size_t i = 0; i < count; ++i) out = out * 10 + static_cast<unsigned>(*p_++ - '0');
        return true;
    }
    // One or more digits; false on none or when the value passes UINT64_MAX.
    bool number(uint64_t& out) noexcept {
        if (!is_digit(peek())) return false;
        out = 0;
        while (is_digit(peek())) {
            auto const digit = static_cast<uint64_t>(*p_++ - '0');
            // Tests before multiplying, since a wrapped product could look valid. With out at
            // 1844674407370955161 a next digit of 5 passes and gives the maximum, while 6 is
            // refused. The cursor is then left inside the number, so the caller has to give up on
            // the text.
            if (out > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
            out = out * 10 + digit;
        }
        return true;
    }
    // One or more digits read as a fraction of `places` decimal places: later digits are returned in
    // `next` (the first of them only, -1 when there is none) and otherwise skipped.
    bool fraction(int places, uint64_t& out, int& next) noexcept {
        if (!is_digit(peek())) return false;
        out = 0;
        next = -1;
        int count = 0;
        while (is_digit(peek())) {
            int const digit = *p_++ - '0';
            // `count` stops at places + 1, so only the first surplus digit reaches `next` and a
            // fraction of any length can overflow neither `out` nor the counter.
            if (count < places) {
                out = out * 10 + static_cast<uint64_t>(digit);
            } else if (count == places) {
                next = digit;
            }
            if (count <= places) ++count;
        }
        // Scales a short fraction up to full width: ".5" with 7 places becomes 5000000.
        for (; count < places; ++count) out *= 10;
        return true;
    }

private:
    char const* p_;
    char const* end_;
};

// Checked arithmetic on a duration's magnitude against its limit.
bool add_checked(uint64_t& total, uint64_t amount, uint64_t limit) noexcept {
    // Relies on total <= limit, which holds from a start at 0 because each addition is checked;
    // otherwise the subtraction would wrap.
    if (amount > limit - total) return false;
    total += amount;
    return true;
}

bool add_product(uint64_t& total, uint64_t count, uint64_t unit, uint64_t limit) noexcept {
    // Dividing the limit avoids a product that could wrap before it is compared; the test for 0
    // protects the division.
    if (count != 0 && unit > limit / count) return false;
    return add_checked(total, count * unit, limit);
}

// Decimal order of magnitude of a validated floating-point text (mantissa digits with an optional point,
// exponent digits with an optional sign): the value lies below 1 exactly when the result is at most 0. Only
// the sign is used, so the exponent saturates.
int64_t decimal_magnitude(std::string_view mantissa, std::string_view exponent) noexcept {
    // find() returns the largest size_t when there is no point, so min() places the point just
    // after the last digit.
    std::size_t const point = std::min(mantissa.find('.'), mantissa.size());
    std::size_t const first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return 0;
    // "123.4" gives 3, "0.5" gives 0 and "0.001" gives -2; adding the exponent of "0.001e3" to the
    // last makes 1, and its value is indeed not below 1.
    int64_t magnitude = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point - 1);
    // Far beyond the length of any realistic mantissa, so a saturated exponent still decides the
    // sign, and one more step of power * 10 fits easily in 64 bits.
    constexpr int64_t kSaturation = int64_t{1} << 40;
    bool negative = false;
    std::size_t i = 0;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        i = 1;
    }
    int64_t power = 0;
    for (; i < exponent.size() && power < kSaturation; ++i) power = power * 10 + (exponent[i] - '0');
    return magnitude + (negative ? -power : power);
}

}  // namespace

// Accepts leading ASCII spaces, one sign and then digits up to the end; trailing spaces are
// refused. The digits gather in a uint64_t whatever T is, and the range of T is tested once at the
// end.
template <class T>
bool integer_from_text(std::string_view text, T& out) noexcept {
    static_assert(std::is_integral_v<T>);
    text = until_nul(text);
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        // An unsigned target refuses any minus sign, even "-0".
        if (negative && !std::is_signed_v<T>) return false;
        ++i;
    }
    // Covers an empty text, one of spaces only and a lone sign.
    if (i == text.size()) return false;
    uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return false;
        auto const digit = static_cast<uint64_t>(text[i] - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    auto const max = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (negative) {
        // The negative side reaches one further: for int32_t, "-2147483648" is accepted and
        // "2147483648" refused.
        if (magnitude > max + 1) return false;
        // Through the unsigned type, so that the most negative value does not overflow.
        out = static_cast<T>(0 - magnitude);
    } else {
        if (magnitude > max) return false;
        out = static_cast<T>(magnitude);
    }
    return true;
}

// Takes the three special words exactly as spelled, or a decimal number with optional sign, point
// and exponent. Unlike integer_from_text it does not skip leading spaces.
bool double_from_text(std::string_view text, double& out) noexcept {
    text = until_nul(text);
    if (text == kNaNText) {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (text == kInfinityText) {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (text == kNegativeInfinityText) {
        out = -std::numeric_limits<double>::infinity();
        return true;
    }
    // The grammar is checked here: the library parser would also take "inf", "nan" and partial texts.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    auto skip_digits = [&] {
        std::size_t const start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    std::size_t const number_begin = i;
    std::size_t digit_count = skip_digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        digit_count += skip_digits();
    }
    // Digits are counted on both sides of the point, so "5." and ".5" pass while "." and "+" do
    // not.
    if (digit_count == 0) return false;
    std::string_view const mantissa = text.substr(number_begin, i - number_begin);
    std::string_view exponent;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t const exponent_begin = ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (skip_digits() == 0) return false;
        exponent = text.substr(exponent_begin, i - exponent_begin);
    }
    if (i != text.size()) return false;

    // Parsing starts after the sign because std::from_chars rejects a leading '+'; the minus is
    // applied to the result below.
    char const* const begin = text.data() + number_begin;
    char const* const end = text.data() + text.size();
    double value = 0.0;
    auto const result = std::from_chars(begin, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // The library reports both overflow and underflow this way; a value too small for a double
        // rounds to zero, one too large has no finite double.
        if (decimal_magnitude(mantissa, exponent) > 0) return false;
        // "1e-400" arrives here with magnitude -399 and becomes zero; "1e400" has magnitude 401
        // and was refused above.
        value = 0.0;
    } else if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) {
        return false;
    }
    // Negating the finished value also keeps the sign of zero for "-0" and for negative underflow.
    out = negative ? -value : value;
    return true;
}

// The result code is not looked at, so ShortText must hold 20 characters, the length of the
// longest int64_t and uint64_t texts alike.
ShortText integer_to_text(int64_t value) noexcept {
    ShortText text;
    auto const result = std::to_chars(text.data, text.data + sizeof(text.data), value);
    text.size = static_cast<uint8_t>(result.ptr - text.data);
    return text;
}

ShortText integer_to_text(uint64_t value) noexcept {
    ShortText text;
    auto const result = std::to_chars(text.data, text.data + sizeof(text.data), value);
    text.size = static_cast<uint8_t>(result.ptr - text.data);
    return text;
}

// Writes two decimals, so the text is rounded and does not carry the full value: 0.001 becomes
// "0.00". Exponent notation is not used, however large the number.
std::string double_to_text(double value) {
    if (std::isnan(value)) return std::string(kNaNText);
    if (std::isinf(value)) return std::string(value > 0 ? kWrittenInfinity : kWrittenNegativeInfinity);
    // The largest double has 309 integer digits.
    char buffer[400];
    auto const result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    return std::string(buffer, result.ptr);
}

// Succeeds only for a finite whole number within the range of T, and leaves `out` alone otherwise.
template <class T>
bool double_to_integer(double value, T& out) noexcept {
    if (!std::isfinite(value) || value != std::trunc(value)) return false;
    // Going through the exact decimal text keeps the range test exact at the edges, where the bounds of
    // 64-bit types are not representable as doubles, and keeps the sign of negative zero.
    char buffer[400];
    // Since the value is whole, zero decimals lose nothing. 2^63 is written as 9223372036854775808
    // and refused for int64_t, where a comparison with the maximum converted to double would let
    // it through. Negative zero is written "-0", which signed targets read as 0 and unsigned ones
    // refuse.
    auto const result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 0);
    if (result.ec != std::errc()) return false;
    return integer_from_text(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), out);
}

// Writes UTC with a final 'Z'. Counts beyond the tick range are clamped to its ends rather than
// reported.
ShortText datetime_to_text(int64_t nanoseconds) noexcept {
    if (nanoseconds > kNanosecondLimit) nanoseconds = kNanosecondLimit;
    if (nanoseconds < -kNanosecondLimit) nanoseconds = -kNanosecondLimit;
    // Division truncates towards zero, so anything finer than 100 ns is lost.
    int64_t const ticks = nanoseconds / 100;
    int64_t days = ticks / kTicksPerDay;
    int64_t time_of_day = ticks % kTicksPerDay;
    // Moves a negative remainder into the previous day: tick -1 becomes day -1 with 863999999999
    // ticks, written 1969-12-31T23:59:59.9999999Z.
    if (time_of_day < 0) {
        time_of_day += kTicksPerDay;
        --days;
    }
    CivilDate const date = civil_from_days(days);
    auto const seconds_of_day = static_cast<unsigned>(time_of_day / kTicksPerSecond);
    auto const fraction = static_cast<uint64_t>(time_of_day % kTicksPerSecond);

    // The clamped range keeps the year within 1677 to 2262, always four digits.
    ShortWriter writer;
    auto const year = static_cast<unsigned>(date.year);
    writer.two_digits(year / 100);
    writer.two_digits(year % 100);
    writer.put('-');
    writer.two_digits(static_cast<unsigned>(date.month));
    writer.put('-');
    writer.two_digits(static_cast<unsigned>(date.day));
    writer.put('T');
    writer.two_digits(seconds_of_day / 3600);
    writer.put(':');
    writer.two_digits(seconds_of_day / 60 % 60);
    writer.put(':');
    writer.two_digits(seconds_of_day % 60);
    // Whole seconds get no point, and ShortWriter::fraction must not be given 0.
    if (fraction != 0) {
        writer.put('.');
        writer.fraction(fraction, kFractionDigits);
    }
    writer.put('Z');
    return writer.text();
}

// Reads an extended form such as "2024-01-31T12:30:05.25+01:00" or a compact one such as
// "20240131T123005Z". The character after the year selects the form, and separators cannot be
// mixed within the date. An hour is required; minutes and seconds may be left out and then count
// as 0.
bool datetime_from_text(std::string_view text, int64_t& nanoseconds) noexcept {
    text = until_nul(text);
    Cursor in(text);
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    if (!in.fixed(4, year)) return false;
    bool const extended = in.peek() == '-';
    if (extended) {
        if (!in.take('-') || !in.fixed(2, month) || !in.take('-') || !in.fixed(2, day)) return false;
        if (!in.take('T') || !in.fixed(2, hour)) return false;
        if (in.take(':')) {
            if (!in.fixed(2, minute)) return false;
            if (in.take(':') && !in.fixed(2, second)) return false;
        }
    } else {
        if (!in.fixed(2, month) || !in.fixed(2, day)) return false;
        if (!in.take('T') || !in.fixed(2, hour)) return false;
        if (in.digits_ahead(2)) {
            in.fixed(2, minute);
            if (in.digits_ahead(2)) in.fixed(2, second);
        }
    }

    bool has_fraction = false;
    uint64_t fraction = 0;
    int next_digit = -1;
    if (extended) {
        if (in.take('.') || in.take(',')) {
            if (!in.fraction(kFractionDigits, fraction, next_digit)) return false;
            has_fraction = true;
        }
    } else if (is_digit(in.peek())) {
        in.fraction(kFractionDigits, fraction, next_digit);
        has_fraction = true;
    }
    // Rounds on the eighth digit. 0.99999995 becomes 10000000 ticks, a full second, which carries
    // correctly because the fraction is simply added to the tick sum.
    if (next_digit >= 5) ++fraction;

    int64_t offset_minutes = 0;
    // With neither 'Z' nor an offset the time is taken as UTC.
    if (!in.take('Z') && (in.peek() == '+' || in.peek() == '-')) {
        bool const behind = in.peek() == '-';
        in.skip();
        unsigned offset_hours = 0;
        unsigned offset_minute_part = 0;
        if (!in.fixed(2, offset_hours)) return false;
        if (in.take(':')) {
            if (!in.fixed(2, offset_minute_part)) return false;
        } else if (in.digits_ahead(2)) {
            in.fixed(2, offset_minute_part);
        }
        if (offset_hours > 14 || offset_minute_part > 59 || (offset_hours == 14 && offset_minute_part != 0)) {
            return false;
        }
        offset_minutes = int64_t{offset_hours} * 60 + offset_minute_part;
        if (behind) offset_minutes = -offset_minutes;
    }
    if (!in.at_end()) return false;

    // The month has to be checked first, because days_in_month answers 31 for a number that is no
    // month.
    if (month < 1 || month > 12 || day < 1) return false;
    if (day > static_cast<unsigned>(days_in_month(year, static_cast<int32_t>(month)))) return false;
    if (hour > 24 || minute > 59 || second > 60) return false;
    // Hour 24 is allowed only as exact midnight, and the sum below turns it into 00:00 of the next
    // day. Second 60 likewise runs into the next minute.
    if (hour == 24 && (minute != 0 || second != 0 || fraction != 0)) return false;
    if (second == 60 && has_fraction) return false;

    // Years 0 to 9999 stay far inside the 64-bit tick range, so this sum cannot overflow.
    int64_t const ticks =
        days_from_civil(static_cast<int32_t>(year), static_cast<int32_t>(month), static_cast<int32_t>(day)) *
            kTicksPerDay +
        (int64_t{hour} * 3600 + int64_t{minute} * 60 + second) * kTicksPerSecond + static_cast<int64_t>(fraction) -
        offset_minutes * kTicksPerMinute;
    // A valid date outside the range is clamped, not refused: year 0001 succeeds and yields the
    // lower limit.
    if (ticks < -kTickLimit) {
        nanoseconds = -kNanosecondLimit;
    } else if (ticks > kTickLimit) {
        nanoseconds = kNanosecondLimit;
    } else {
        nanoseconds = ticks * 100;
    }
    return true;
}

// Uses days, hours, minutes and seconds only, since those have a fixed length: 90061.5 seconds
// become "P1DT1H1M1.5S".
ShortText timespan_to_text(int64_t nanoseconds) noexcept {
    ShortWriter writer;
    uint64_t magnitude = static_cast<uint64_t>(nanoseconds);
    if (nanoseconds < 0) {
        writer.put('-');
        // Unsigned negation is defined for the most negative value too and gives 2^63.
        magnitude = 0 - magnitude;
    }
    writer.put('P');
    uint64_t const days = magnitude / kNanosecondsPerDay;
    uint64_t const rest = magnitude % kNanosecondsPerDay;
    if (days >= 1) {
        writer.number(days);
        writer.put('D');
    }
    // A 'T' must come before any time part. Whole days return early without one, while zero falls
    // through to the last branch.
    if (rest >= kNanosecondsPerHour) {
        writer.put('T');
        writer.number(rest / kNanosecondsPerHour);
        writer.put('H');
    } else if (magnitude != 0 && rest == 0) {
        return writer.text();
    } else {
        writer.put('T');
    }
    uint64_t const minutes = rest % kNanosecondsPerHour / kNanosecondsPerMinute;
    uint64_t const seconds = rest % kNanosecondsPerMinute / kNanosecondsPerSecond;
    uint64_t const fraction = rest % kNanosecondsPerSecond;
    if (minutes >= 1) {
        writer.number(minutes);
        writer.put('M');
    }
    // The test for zero makes an empty duration "PT0S" instead of a bare "PT".
    if (magnitude == 0 || seconds >= 1 || fraction != 0) {
        writer.number(seconds);
        if (fraction != 0) {
            writer.put('.');
            writer.fraction(fraction, kNanosecondDigits);
        }
        writer.put('S');
    }
    return writer.text();
}

// Sums the components into an unsigned total under a limit that depends on the sign. Out-of-range
// durations fail instead of being clamped as date-times are.
bool timespan_from_text(std::string_view text, int64_t& nanoseconds) noexcept {
    text = until_nul(text);
    Cursor in(text);
    bool const negative = in.take('-');
    if (!in.take('P') || in.at_end()) return false;
    // A negative duration may reach 2^63, one more than a positive one, so that the lowest int64_t
    // reads back.
    uint64_t const limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

    // The designators in the only order they may appear; each one moves `next` past itself.
    enum Slot { kYears, kMonths, kDays, kTime, kHours, kMinutes, kSeconds, kDone };
    int next = kYears;
    bool in_time = false;
    bool first = true;
    uint64_t total = 0;
    while (!in.at_end()) {
        if (in.take('T')) {
            // Refuses a second 'T', one after a time component, and one with nothing behind it.
            if (next > kTime || in.at_end()) return false;
            next = kHours;
            in_time = true;
            first = false;
            continue;
        }
        uint64_t count = 0;
        if (!in.number(count)) return false;
        if (in.peek() == '.' || in.peek() == ',') {
            in.skip();
            uint64_t fraction = 0;
            int ignored = 0;
            // Only seconds may have a fraction. Digits after the ninth are dropped without
            // rounding, since `ignored` is not used.
            if (!in_time || next > kSeconds || !in.fraction(kNanosecondDigits, fraction, ignored)) return false;
            if (!in.take('S') || !add_product(total, count, kNanosecondsPerSecond, limit) ||
                !add_checked(total, fraction, limit)) {
                return false;
            }
            next = kDone;
            first = false;
            continue;
        }
        if (in.at_end()) return false;
        char const designator = in.peek();
        in.skip();
        int slot = 0;
        uint64_t unit = 0;
        switch (designator) {
        case 'Y':
            slot = in_time ? -1 : kYears;
            unit = kNanosecondsPerYear;
            break;
        case 'M':
            // "P1M" is a month and "PT1M" a minute. After an hour written without 'T', 'M' still
            // means months and is refused as out of order, so "P1H5M" fails.
            slot = in_time ? kMinutes : kMonths;
            unit = in_time ? kNanosecondsPerMinute : kNanosecondsPerMonth;
            break;
        case 'W':
            // A week count stands alone: "P2W", never combined with other components.
            if (!first || !in.at_end()) return false;
            slot = kDone;
            unit = kNanosecondsPerWeek;
            break;
        case 'D':
            slot = in_time ? -1 : kDays;
            unit = kNanosecondsPerDay;
            break;
        case 'H':
            // Accepted without the "T" as well ("P1H"), which some writers produce.
            slot = kHours;
            unit = kNanosecondsPerHour;
            break;
        case 'S':
            slot = in_time ? kSeconds : -1;
            unit = kNanosecondsPerSecond;
            break;
        default: return false;
        }
        // Rejects a repeated or misplaced designator, and also slot -1, which marks one that does
        // not belong on its side of the 'T'.
        if (slot < next) return false;
        if (!add_product(total, count, unit, limit)) return false;
        next = slot + 1;
        first = false;
    }
    // Negating while still unsigned turns a total of 2^63 into the lowest int64_t without signed
    // overflow.
    nanoseconds = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
    return true;
}

// Appends to `out` without clearing it. Three bytes become four characters, and a shorter last
// group is padded with '='.
void base64_encode(void const* data, std::size_t length, std::string& out) {
    auto const* bytes = static_cast<uint8_t const*>(data);
    out.reserve(out.size() + (length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        uint32_t const group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(kBase64Alphabet[group >> 18]);
        out.push_back(kBase64Alphabet[(group >> 12) & 63]);
        out.push_back(kBase64Alphabet[(group >> 6) & 63]);
        out.push_back(kBase64Alphabet[group & 63]);
    }
    std::size_t const left = length - i;
    if (left == 0) return;
    // Missing bytes count as zero, so the spare bits are zero as the strict decoder demands: the
    // single byte "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (left == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[group >> 18]);
    out.push_back(kBase64Alphabet[(group >> 12) & 63]);
    out.push_back(left == 2 ? kBase64Alphabet[(group >> 6) & 63] : kBase64Pad);
    out.push_back(kBase64Pad);
}

// Decodes the whole view without looking for a NUL, replacing what `out` held. `unused_bits`
// decides whether nonzero spare bits in the last group are an error.
bool base64_decode_bytes(std::string_view text, Base64UnusedBits unused_bits, std::vector<uint8_t>& out) {
    out.clear();
    // At least four characters remain after this test, which makes the look at the second-last one
    // valid.
    if (text.empty() || text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    // At most two '=' at the end count as padding; any other one fails the table lookup like a
    // foreign character.
    if (text.back() == kBase64Pad) padding = text[text.size() - 2] == kBase64Pad ? 2 : 1;
    std::size_t const data_length = text.size() - padding;
    out.reserve(text.size() / 4 * 3 - padding);
    uint32_t bits = 0;
    int bit_count = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        int const sextet = kBase64Table[static_cast<unsigned char>(text[i])];
        if (sextet == kNotBase64) {
            out.clear();
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(sextet);
        bit_count += 6;
        // Bytes leave as soon as eight bits are waiting, so the pending count runs 6, 4, 2, 0 over
        // each group of four characters.
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> bit_count));
            // Dropping the bits already written leaves just the spare ones for the test after the
            // loop. "TR==" ends with 0001 left and fails the strict mode, "TQ==" with 0000 passes.
            bits &= (uint32_t{1} << bit_count) - 1;
        }
    }
    // A canonical text leaves only zero bits over; anything else would decode several texts to one binary.
    if (bits != 0 && unused_bits == Base64UnusedBits::MustBeZero) {
        out.clear();
        return false;
    }
    return true;
}

bool base64_decode(std::string_view text, std::vector<uint8_t>& out) {
    return base64_decode_bytes(until_nul(text), Base64UnusedBits::MustBeZero, out);
}

// 64-bit inside, so that every 32-bit date and every day number the callers reach is exact.
int64_t days_from_civil(int32_t year, int32_t month, int32_t day) noexcept {
    // January and February count as the end of the previous year, which puts the leap day last.
    int64_t const counted_year = int64_t{year} - (month <= 2 ? 1 : 0);
    int64_t const era = floor_divide(counted_year, kYearsPerEra);
    int64_t const year_of_era = counted_year - era * kYearsPerEra;
    // The factor 153 / 5 reproduces the month lengths from March on: April starts at day 31, May
    // at 61, January at 306. Month and day are not checked here.
    int64_t const day_of_year = (153 * (int64_t{month} + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t const day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * kDaysPerEra + day_of_era - kDaysFromMarch0000To1970;
}

// Inverse of days_from_civil for any day count, negative ones included: day 0 yields 1970-01-01.
CivilDate civil_from_days(int64_t days) noexcept {
    int64_t const z = days + kDaysFromMarch0000To1970;
    int64_t const era = floor_divide(z, kDaysPerEra);
    int64_t const day_of_era = z - era * kDaysPerEra;
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: 146096 would otherwise give year 400 instead of 399.
    int64_t const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    int64_t const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Month counted from March as 0; the lines below shift it back, and January and February
    // regain the year that the March start took away.
    int64_t const mp = (5 * day_of_year + 2) / 153;
    CivilDate date;
    date.day = static_cast<int32_t>(day_of_year - (153 * mp + 2) / 5 + 1);
    date.month = static_cast<int32_t>(mp < 10 ? mp + 3 : mp - 9);
    date.year = year_of_era + era * kYearsPerEra + (date.month <= 2 ? 1 : 0);
    return date;
}

bool is_leap_year(int64_t year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Any number other than the listed months yields 31, so callers have to check the month
// themselves.
int32_t days_in_month(int64_t year, int32_t month) noexcept {
    switch (month) {
    case 2: return is_leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    default: return 31;
    }
}

// The template bodies exist only in this source file, so another integer type needs its own line
// here before other sources can link against it.
template ORVIX_SDK_API bool integer_from_text<int32_t>(std::string_view, int32_t&) noexcept;
template ORVIX_SDK_API bool integer_from_text<int64_t>(std::string_view, int64_t&) noexcept;
template ORVIX_SDK_API bool integer_from_text<uint64_t>(std::string_view, uint64_t&) noexcept;
template ORVIX_SDK_API bool integer_from_text<uint32_t>(std::string_view, uint32_t&) noexcept;
template ORVIX_SDK_API bool double_to_integer<int32_t>(double, int32_t&) noexcept;
template ORVIX_SDK_API bool double_to_integer<int64_t>(double, int64_t&) noexcept;
template ORVIX_SDK_API bool double_to_integer<uint64_t>(double, uint64_t&) noexcept;
template ORVIX_SDK_API bool double_to_integer<uint32_t>(double, uint32_t&) noexcept;

}  // namespace OrvixSrv::Detail
