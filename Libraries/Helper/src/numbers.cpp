/*
 * Converts between numbers and text independently of the locale, and tests whether doubles fit
 * integer types. The strict integer readers share two functions that cut the text at its first
 * NUL, skip leading space, take the sign and demand digits up to the end; the parse functions
 * narrow that result, and the to and is variants are built on the parse functions. Two lenient
 * readers stop at the first character that is no digit instead of failing. Formatting writes into
 * stack buffers sized for the longest possible result.
 */
#include "Helper/numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "text_chars.h"

namespace OrvixSrv::Strings {

namespace {

constexpr uint64_t kNarrowUnsignedMax = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kInt64Magnitude = uint64_t{1} << 63;  // |INT64_MIN|

constexpr char const kInfinityText[] = "inf";
constexpr char const kNegativeInfinityText[] = "-inf";
constexpr char const kNanText[] = "nan";

// The exact decimal expansion of any double ends within 1074 digits after the point (2^-1074 is the smallest
// subnormal), and its integer part has at most 309 digits; more digits than that are zeros.
constexpr unsigned kMaxSignificantFractionDigits = 1074;
// Sign, integer digits, point and fraction: 1 + 309 + 1 + 1074 = 1385 characters.
constexpr std::size_t kMaxFixedLength = 1 + 309 + 1 + kMaxSignificantFractionDigits;

// The text up to its first NUL.
std::string_view until_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string_view skip_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) {
        ++i;
    }
    return text.substr(i);
}

// One or more digits and nothing else; none when the value needs more than 64 bits.
std::optional<uint64_t> read_digits(std::string_view digits) {
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

template <typename Integer>
std::string integer_to_string(Integer value) {
    // digits10 is one less than the longest digit count, so three more leave room for that digit
    // and a sign: for int32_t 9 + 3 = 12, while "-2147483648" takes 11. The conversion therefore
    // cannot run out of space, and its error code needs no test.
    std::array<char, std::numeric_limits<Integer>::digits10 + 3> buffer;
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::size_t count_digits(std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size() && is_digit(text[i])) {
        ++i;
    }
    return i - from;
}

}  // namespace

// " -5" and "+5" are read; "5 ", "+-5" and an empty text give no value. With wide unset the range
// is that of 32 bits.
std::optional<int64_t> read_int64(std::string_view text, bool wide) {
    std::string_view rest = skip_space(until_nul(text));
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    std::optional<uint64_t> const magnitude = read_digits(rest);
    if (!magnitude) {
        return std::nullopt;
    }
    // The negative side reaches one further than the positive: in the narrow case "-2147483648" is
    // accepted and "2147483648" is not.
    uint64_t const limit = wide ? (negative ? kInt64Magnitude : kInt64Magnitude - 1)
                                : (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1);
    if (*magnitude > limit) {
        return std::nullopt;
    }
    // Through unsigned arithmetic so that the most negative value does not overflow on the way.
    return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> read_uint64(std::string_view text, bool wide) {
    std::string_view rest = skip_space(until_nul(text));
    // A minus sign is not skipped, so even "-0" fails at the digit test rather than wrapping round
    // as it would in C's strtoul.
    if (!rest.empty() && rest.front() == '+') {
        rest.remove_prefix(1);
    }
    std::optional<uint64_t> const value = read_digits(rest);
    if (!value || (!wide && *value > kNarrowUnsignedMax)) {
        return std::nullopt;
    }
    return value;
}

std::optional<int32_t> parse_int32(std::string_view text) {
    std::optional<int64_t> const value = read_int64(text, false);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*value);
}

// Text that cannot be read gives 0, the same as "0"; a caller that must tell them apart needs the
// parse function.
int32_t to_int32(std::string_view text) { return parse_int32(text).value_or(0); }

std::optional<int64_t> parse_int64(std::string_view text) { return read_int64(text, true); }

int64_t to_int64(std::string_view text) { return parse_int64(text).value_or(0); }

bool is_int64(std::string_view text) { return parse_int64(text).has_value(); }

std::optional<uint16_t> parse_uint16(std::string_view text) {
    std::optional<uint64_t> const value = read_uint64(text, false);
    // The narrow read lets through anything up to 32 bits, so the 16-bit bound is tested before
    // the cast: "65535" passes, "65536" does not.
    if (!value || *value > std::numeric_limits<uint16_t>::max()) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(*value);
}

uint16_t to_uint16(std::string_view text) { return parse_uint16(text).value_or(0); }

bool is_uint16(std::string_view text) { return parse_uint16(text).has_value(); }

std::optional<uint64_t> parse_uint64(std::string_view text) { return read_uint64(text, true); }

uint64_t to_uint64(std::string_view text) { return parse_uint64(text).value_or(0); }

bool is_uint64(std::string_view text) { return parse_uint64(text).has_value(); }

// Reads the number at the front and ignores the rest: "12abc" gives 12, and "abc" gives 0. Values
// out of range are held at the nearest bound.
int32_t leading_int32(std::string_view text) {
    std::string_view rest = skip_space(until_nul(text));
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    constexpr int64_t kCap = int64_t{1} << 31;  // beyond either bound; keeps the sum far from overflow
    int64_t magnitude = 0;
    for (std::size_t i = 0; i < rest.size() && is_digit(rest[i]); ++i) {
        // Once at the cap the magnitude stays there, since any further digit only makes it larger.
        // "-9999999999" ends at 2147483648 and yields the lowest int32_t; without the minus the
        // clamp below brings it to 2147483647.
        magnitude = std::min(magnitude * 10 + (rest[i] - '0'), kCap);
    }
    int64_t const value = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

std::string int32_to_string(int32_t value) { return integer_to_string(value); }

std::string int64_to_string(int64_t value) { return integer_to_string(value); }

std::string uint16_to_string(uint16_t value) { return integer_to_string(value); }

std::string uint32_to_string(uint32_t value) { return integer_to_string(value); }

std::string uint64_to_string(uint64_t value) { return integer_to_string(value); }

namespace {

// Writes the digits of `value` backwards from `end`, at least `min_digits` of them; the first one written.
char* hex_digits_before(char* end, uint64_t value, int min_digits) {
    constexpr char kDigits[] = "0123456789abcdef";
    char* at = end;
    // The test comes after the first digit, so zero still gives "0".
    do {
        *--at = kDigits[value & 0xF];
        value >>= 4;
        --min_digits;
    } while (value != 0 || min_digits > 0);
    return at;
}

}  // namespace

std::string uint64_to_hex(uint64_t value) {
    // Four bits to a digit, so 64 bits need at most 16 characters; no terminator is stored because
    // the string is built from a range.
    char digits[16];
    char* const end = digits + sizeof digits;
    return std::string(hex_digits_before(end, value, 1), end);
}

std::string to_hex_string(uint32_t value, bool prefix, bool fill8, bool fill2) {
    // Eight digits and the two characters of the prefix fill this exactly.
    char text[10];
    char* const end = text + sizeof text;
    // fill8 takes precedence over fill2. Both are minimum widths: with fill2 the value 10 gives
    // "0a" and 256 gives "100".
    char* at = hex_digits_before(end, value, fill8 ? 8 : (fill2 ? 2 : 1));
    if (prefix) {
        *--at = 'x';
        *--at = '0';
    }
    return std::string(at, end);
}

std::string ulong_to_string(uint32_t const& value) { return integer_to_string(value); }

std::string double_to_string(double value, unsigned digits, bool trim) {
    if (std::isnan(value)) {
        return kNanText;
    }
    if (std::isinf(value)) {
        return value < 0 ? kNegativeInfinityText : kInfinityText;
    }
    // At least one fraction digit is produced, so the text has a decimal point, which the trimming
    // below relies on.
    digits = std::max(digits, 1u);
    unsigned const precision = std::min(digits, kMaxSignificantFractionDigits);
    std::array<char, kMaxFixedLength + 1> buffer;
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                                      static_cast<int>(precision));
    std::string text(buffer.data(), result.ptr);
    if (trim) {
        // The search for the last character other than '0' cannot pass the point, so zeros of the
        // integer part stay: "1.500" becomes "1.5" and "100.000" becomes "100", losing the point
        // as well.
        std::size_t const last = text.find_last_not_of('0');
        text.erase(text[last] == '.' ? last : last + 1);
    } else {
        // Digits asked for beyond the 1074 that can matter are added as plain zeros, which keeps
        // the buffer size fixed.
        text.append(digits - precision, '0');
    }
    return text;
}

// A point is required, with a digit on at least one side: "1.", ".5" and "-1.5e3" qualify, while
// "15", "1e5", "." and "+1.5" do not. Leading space is refused too.
bool is_float_text(std::string_view text) {
    text = until_nul(text);
    if (text.find('.') == std::string_view::npos) {
        return false;
    }
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    std::size_t const whole = count_digits(text, i);
    i += whole;
    if (i >= text.size() || text[i] != '.') {
        return false;
    }
    ++i;
    std::size_t const fraction = count_digits(text, i);
    i += fraction;
    if (whole == 0 && fraction == 0) {
        return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        std::size_t const exponent = count_digits(text, i);
        if (exponent == 0) {
            return false;
        }
        i += exponent;
    }
    if (i != text.size()) {
        return false;
    }
    // The syntax is settled; from_chars only decides the range (it refuses overflow and underflow to zero
    // but keeps subnormal values).
    double value = 0;
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// The text must end in NUL, which stops the loops. When no digit is found, cursor and out keep
// their values, so the caller can try something else at the same place.
bool scan_c_unsigned(char const*& cursor, uint32_t& out) noexcept {
    char const* p = cursor;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Capping after each digit keeps the next step below 2^36, far within 64 bits;
        // "4294967296" is held at 4294967295.
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(*p - '0'), UINT32_MAX);
    }
    auto const part = static_cast<uint32_t>(value);
    // A minus wraps modulo 2^32, so "-1" gives 4294967295.
    out = negative ? 0u - part : part;
    cursor = p;
    return true;
}

}  // namespace OrvixSrv::Strings

namespace OrvixSrv::Numbers {

namespace {

// Every double in [-2^63, 2^63) converts to an int64_t exactly.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

// The tolerance is absolute, so once both values are 2 or more, only equal ones pass. The equality
// test comes first for infinities, whose difference is NaN.
bool almost_equal(double a, double b) { return a == b || std::fabs(a - b) <= std::numeric_limits<double>::epsilon(); }

// NaN fails each comparison and so fits nowhere; a fraction is no obstacle, 0.5 fits.
bool fits_int32(double value) { return value >= -2147483648.0 && value <= 2147483647.0; }

bool fits_uint32(double value) { return value >= 0.0 && value <= 4294967295.0; }

// The upper bound is exclusive because 2^63 - 1 has no exact double and would round to 2^63, which
// no longer fits.
bool fits_int64(double value) { return value >= -kTwoTo63 && value < kTwoTo63; }

bool fits_uint64(double value) { return value >= 0.0 && value < kTwoTo64; }

// NaN is not integral, but infinity is, so a range test is still needed before a cast.
bool is_integral(double value) { return std::trunc(value) == value; }

}  // namespace OrvixSrv::Numbers
