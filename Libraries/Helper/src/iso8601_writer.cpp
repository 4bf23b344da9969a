#include <cstring>
#include <limits>
#include <string_view>

#include "Helper/calendar.h"
#include "Helper/numbers.h"
#include "Helper/time_text.h"
#include "time_units.h"

namespace OrvixSrv::Time {

namespace {

// What the general rule yields for the largest and smallest whole-tick counts; every count beyond them
// writes as these.
constexpr char kLatestTimestampText[] = "2262-04-11T23:47:16.8547758Z";
constexpr char kEarliestTimestampText[] = "1677-09-21T00:12:43.1452242Z";
constexpr int64_t kLatestWrittenNanoseconds = 9223372036854775800;
constexpr int64_t kEarliestWrittenNanoseconds = -9223372036854775800;

constexpr int64_t kTicksPerDay = kSecondsPerDay * kTicksPerSecond;
constexpr int kTickDigits = 7;
// "YYYY-MM-DDTHH:MM:SS": every year that is written has four digits.
constexpr std::size_t kSecondTextLength = 19;

constexpr uint64_t kNanosecondsPerMinute = 60 * kNanosecondsPerSecond;
constexpr uint64_t kNanosecondsPerHour = 60 * kNanosecondsPerMinute;
constexpr uint64_t kNanosecondsPerDay = 24 * kNanosecondsPerHour;

void append_digits(std::string& text, int64_t value, int width) {
    std::size_t const end = text.size() + static_cast<std::size_t>(width);
    text.resize(end);
    for (std::size_t i = end; i-- > end - static_cast<std::size_t>(width);) {
        text[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// A non-zero fraction of `width` digits with its trailing zeros removed.
void append_fraction(std::string& text, uint64_t value, int width) {
    while (value % 10 == 0) {
        value /= 10;
        --width;
    }
    append_digits(text, static_cast<int64_t>(value), width);
}

// Writes `value` as exactly `width` digits, leading zeros kept, and returns the byte after them.
char* put_digits(char* out, int64_t value, int width) {
    for (int i = width; i-- > 0;) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

char* put_text(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

std::size_t write_timestamp_iso8601(int64_t nanoseconds, char* out) {
    if (nanoseconds > kLatestWrittenNanoseconds)
        return static_cast<std::size_t>(put_text(out, kLatestTimestampText) - out);
    if (nanoseconds < kEarliestWrittenNanoseconds) {
        return static_cast<std::size_t>(put_text(out, kEarliestTimestampText) - out);
    }
    int64_t const ticks = nanoseconds / kNanosecondsPerTick;
    int64_t days = ticks / kTicksPerDay;
    int64_t of_day = ticks % kTicksPerDay;
    if (of_day < 0) {
        of_day += kTicksPerDay;
        --days;
    }
    int64_t const seconds = of_day / kTicksPerSecond;
    int64_t fraction = of_day % kTicksPerSecond;

    // The date and clock part of the second written last on this thread: the times of one answer, and of
    // the answers of one second, mostly share it. Initial-exec: every plug-in holds a copy of this library, and
    // a plug-in's dynamic thread-local block, left behind when the server unloads the plug-in, is what the leak
    // checker then trips over at exit; the static block the loader keeps for loaded libraries has no such entry.
    [[gnu::tls_model("initial-exec")]] thread_local int64_t last_second = std::numeric_limits<int64_t>::min();
    [[gnu::tls_model("initial-exec")]] thread_local char last_text[kSecondTextLength];
    int64_t const second = days * kSecondsPerDay + seconds;
    char* at = out;
    if (second == last_second) {
        at = put_text(at, std::string_view(last_text, kSecondTextLength));
    } else {
        CivilDate const date = civil_from_days(static_cast<int32_t>(days));
        at = put_digits(at, date.year, 4);
        *at++ = '-';
        at = put_digits(at, date.month, 2);
        *at++ = '-';
        at = put_digits(at, date.day, 2);
        *at++ = 'T';
        at = put_digits(at, seconds / 3600, 2);
        *at++ = ':';
        at = put_digits(at, seconds / 60 % 60, 2);
        *at++ = ':';
        at = put_digits(at, seconds % 60, 2);
        std::memcpy(last_text, out, kSecondTextLength);
        last_second = second;
    }
    if (fraction != 0) {
        // Trailing zeros of the fraction are left out.
        int width = kTickDigits;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --width;
        }
        *at++ = '.';
        at = put_digits(at, fraction, width);
    }
    *at++ = 'Z';
    return static_cast<std::size_t>(at - out);
}

std::string timestamp_to_iso8601(int64_t nanoseconds) {
    char text[kTimestampTextCapacity];
    return std::string(text, write_timestamp_iso8601(nanoseconds, text));
}

std::string timespan_to_iso8601(int64_t nanoseconds) {
    std::string text;
    // Unsigned, so that the most negative count has a magnitude too.
    uint64_t magnitude = static_cast<uint64_t>(nanoseconds);
    if (nanoseconds < 0) {
        text += '-';
        magnitude = 0 - magnitude;
    }
    text += 'P';
    uint64_t const days = magnitude / kNanosecondsPerDay;
    if (days != 0) {
        text += Strings::uint64_to_string(days);
        text += 'D';
    }
    uint64_t const rest = magnitude % kNanosecondsPerDay;
    uint64_t const hours = rest / kNanosecondsPerHour;
    uint64_t const minutes = rest % kNanosecondsPerHour / kNanosecondsPerMinute;
    uint64_t const seconds = rest % kNanosecondsPerMinute / kNanosecondsPerSecond;
    uint64_t const fraction = rest % kNanosecondsPerSecond;
    if (rest == 0 && magnitude != 0) {
        return text;
    }
    text += 'T';
    if (hours != 0) {
        text += Strings::uint64_to_string(hours);
        text += 'H';
    }
    if (minutes != 0) {
        text += Strings::uint64_to_string(minutes);
        text += 'M';
    }
    if (seconds != 0 || fraction != 0 || magnitude == 0) {
        text += Strings::uint64_to_string(seconds);
        if (fraction != 0) {
            text += '.';
            append_fraction(text, fraction, kNanosecondDigits);
        }
        text += 'S';
    }
    return text;
}

}  // namespace OrvixSrv::Time
