#include "Helper/time_text.h"

#include <array>
#include <string_view>

#include "Helper/calendar.h"
#include "text_chars.h"
#include "time_units.h"

namespace OrvixSrv {

namespace {

constexpr std::array<char const*, 7> kWeekdayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<char const*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kGmt[] = "GMT";
constexpr char kGmtSuffix[] = " GMT";

constexpr uint64_t kLatestWrittenDate = 2147471999;
// 1970-01-01 was a Thursday.
constexpr int64_t kWeekdayOfDayZero = 4;

// The obsolete form with a short year counts years below this from 2000, the others from 1900.
constexpr unsigned kTwoDigitYearPivot = 70;
constexpr std::size_t kYearDigitsAsWritten = 4;

void append_two_digits(std::string& text, int64_t value) {
    text += static_cast<char>('0' + value / 10 % 10);
    text += static_cast<char>('0' + value % 10);
}

// The fields of the date forms, read the way the formats "%u", "%3s", a space and a literal byte read
// them: numbers and names skip white space in front, a space in the format skips any amount of it.
class FieldScanner {
public:
    explicit FieldScanner(std::string_view text) noexcept : text_(text) {}

    void skip_space() noexcept {
        while (pos_ < text_.size() && is_space(text_[pos_])) {
            ++pos_;
        }
    }
    bool literal(char c) noexcept {
        if (pos_ >= text_.size() || text_[pos_] != c) {
            return false;
        }
        ++pos_;
        return true;
    }
    // An optional sign and one or more digits. A '-' negates modulo 2^32 as the unsigned conversion does;
    // a number beyond 32 bits fails instead of wrapping.
    bool number(unsigned& value, std::size_t* digits = nullptr) noexcept {
        skip_space();
        bool negative = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            negative = text_[pos_] == '-';
            ++pos_;
        }
        std::size_t const start = pos_;
        uint64_t result = 0;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            result = result * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
            if (result > UINT32_MAX) {
                return false;
            }
        }
        if (pos_ == start) {
            return false;
        }
        if (digits != nullptr) {
            *digits = pos_ - start;
        }
        value = negative ? 0U - static_cast<unsigned>(result) : static_cast<unsigned>(result);
        return true;
    }
    // Up to three bytes that are not white space, at least one.
    bool name(std::string_view& value) noexcept {
        skip_space();
        std::size_t const start = pos_;
        while (pos_ < text_.size() && pos_ - start < 3 && !is_space(text_[pos_])) {
            ++pos_;
        }
        value = text_.substr(start, pos_ - start);
        return pos_ != start;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

struct DateFields {
    unsigned day = 0;
    std::string_view month;
    unsigned year = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
};

int month_number(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kMonthNames.size(); ++i) {
        if (name == kMonthNames[i]) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

int64_t checked_seconds(DateFields const& f) noexcept {
    if (f.second >= 60 || f.minute >= 60 || f.hour >= 24 || f.day > 32 || f.year == 0) {
        return Time::kNoDate;
    }
    int const month = month_number(f.month);
    if (month == 0) {
        return Time::kNoDate;
    }
    auto const year = static_cast<int32_t>(f.year);
    if (f.day < 1 || f.day > static_cast<unsigned>(Time::days_in_month(year, month))) {
        return Time::kNoDate;
    }
    int64_t const days = Time::days_from_civil(year, month, static_cast<int32_t>(f.day));
    return days * Time::kSecondsPerDay + int64_t{f.hour} * 3600 + int64_t{f.minute} * 60 + f.second;
}

// "%u:%u:%u"
bool scan_clock(FieldScanner& in, DateFields& f) noexcept {
    return in.number(f.hour) && in.literal(':') && in.number(f.minute) && in.literal(':') && in.number(f.second);
}

}  // namespace

std::string Http::format_date(int64_t seconds) {
    if (static_cast<uint64_t>(seconds) > kLatestWrittenDate) {
        return {};
    }
    int64_t const days = seconds / Time::kSecondsPerDay;
    int64_t const of_day = seconds % Time::kSecondsPerDay;
    Time::CivilDate const date = Time::civil_from_days(static_cast<int32_t>(days));
    std::string text;
    text.reserve(29);
    text += kWeekdayNames[static_cast<std::size_t>((days + kWeekdayOfDayZero) % 7)];
    text += ", ";
    append_two_digits(text, date.day);
    text += ' ';
    text += kMonthNames[static_cast<std::size_t>(date.month - 1)];
    text += ' ';
    append_two_digits(text, date.year / 100);
    append_two_digits(text, date.year % 100);
    text += ' ';
    append_two_digits(text, of_day / 3600);
    text += ':';
    append_two_digits(text, of_day / 60 % 60);
    text += ':';
    append_two_digits(text, of_day % 60);
    text += kGmtSuffix;
    return text;
}

int64_t Time::parse_http_date(std::string text) {
    if (text.find(kGmt) == std::string::npos) {
        return Time::kNoDate;
    }
    std::size_t const comma = text.find(',');
    if (comma != std::string::npos) {
        text.erase(0, comma + 1);
    }
    // "%u %3s %u %u:%u:%u"; whatever follows the seconds is not looked at.
    FieldScanner in(text);
    DateFields f;
    if (!in.number(f.day) || !in.name(f.month) || !in.number(f.year) || !scan_clock(in, f)) {
        return Time::kNoDate;
    }
    return checked_seconds(f);
}

int64_t Time::parse_http_date_legacy(std::string text) {
    std::size_t const comma = text.find(',');
    std::size_t const g = text.find('G');
    DateFields f;
    if (comma == std::string::npos || g == std::string::npos) {
        // asctime: «Sun Nov  6 08:49:37 1994», read as "%3s %u %u:%u:%u %u" after the weekday.
        if (text.size() < 5) {
            return Time::kNoDate;
        }
        FieldScanner in(std::string_view(text).substr(4));
        if (!in.name(f.month) || !in.number(f.day) || !scan_clock(in, f) || !in.number(f.year)) {
            return Time::kNoDate;
        }
        return checked_seconds(f);
    }
    // RFC 850: «Sunday, 06-Nov-94 08:49:37 GMT», the text between ", " and the "G" read as
    // "%u-%3s-%u %u:%u:%u".
    std::size_t const start = comma + 2;
    std::string_view const fields = start < g ? std::string_view(text).substr(start, g - start) : std::string_view();
    FieldScanner in(fields);
    std::size_t year_digits = 0;
    if (!in.number(f.day) || !in.literal('-') || !in.name(f.month) || !in.literal('-') ||
        !in.number(f.year, &year_digits) || !scan_clock(in, f)) {
        return Time::kNoDate;
    }
    // Only two-digit years need a century; some writers put four digits into this form.
    if (year_digits < kYearDigitsAsWritten) {
        f.year += f.year < kTwoDigitYearPivot ? 2000 : 1900;
    }
    return checked_seconds(f);
}

// No date text is longer: anything beyond is not a date and is never parsed.
constexpr std::size_t kLongestConditionalDate = 34;
constexpr std::size_t kFixedFormCommaPosition = 3;

bool Http::date_at_or_after(std::string_view header, std::string_view date) {
    if (header.size() > kLongestConditionalDate) {
        return false;
    }
    if (header == date) {
        return true;
    }
    int64_t const reference = Time::parse_http_date(std::string(date));
    if (reference == Time::kNoDate) {
        return false;
    }
    std::string const text(header);
    int64_t const seconds =
        text.find(',') == kFixedFormCommaPosition ? Time::parse_http_date(text) : Time::parse_http_date_legacy(text);
    return seconds != Time::kNoDate && seconds >= reference;
}

}  // namespace OrvixSrv
