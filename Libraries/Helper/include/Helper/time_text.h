#pragma once

// Text forms of points in time and durations that the server writes and reads: HTTP dates (seconds since
// 1970, -1 for no date), ISO 8601 UTC timestamps and durations of the SDK's Timestamp and Timespan
// (nanoseconds), and the strict reader of time texts in settings. None of these keeps state or depends on
// the process's locale.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace OrvixSrv::Http {

// «Sun, 06 Nov 1994 08:49:37 GMT»; the empty text for a time before 1970 or after 2147471999
// (2038-01-18 23:59:59 UTC).
std::string format_date(int64_t seconds);
// Whether the date of a conditional header lies at or after `date` (a text of `format_date`): equal texts
// hold without parsing; a header longer than 34 characters never holds; otherwise the header is read as
// the fixed form when its first ',' stands at position 3, else as one of the two obsolete forms. A text
// that does not read as a date does not hold.
bool date_at_or_after(std::string_view header, std::string_view date);

}  // namespace OrvixSrv::Http

namespace OrvixSrv::Time {

// The preferred HTTP date form («Sun, 06 Nov 1994 08:49:37 GMT»); -1 when it cannot be read. The weekday
// is not checked.
int64_t parse_http_date(std::string text);
// The two obsolete forms: «Sunday, 06-Nov-94 08:49:37 GMT» (two-digit years below 70 are 20xx, others
// 19xx; a year of four digits is taken as written) and «Sun Nov  6 08:49:37 1994». -1 when unreadable.
int64_t parse_http_date_legacy(std::string text);

// «2024-02-29T12:00:00.5Z»: up to seven fraction digits (100-ns ticks), trailing zeros removed.
std::string timestamp_to_iso8601(int64_t nanoseconds);
// The longest text timestamp_to_iso8601 writes.
inline constexpr std::size_t kTimestampTextCapacity = 28;
// The same text written into `out` (room for kTimestampTextCapacity bytes, no terminator); the length.
std::size_t write_timestamp_iso8601(int64_t nanoseconds, char* out);
// «P1DT1H1M1.5S», «PT0S», «-PT0.000000001S».
std::string timespan_to_iso8601(int64_t nanoseconds);

// A duration or a date-time by the ISO 8601 reader; throws std::runtime_error("invalid argument") when
// the text is not one (also for a null text).
int64_t parse_time_or_throw(std::string const& text);
int64_t parse_time_or_throw(char const* text);

}  // namespace OrvixSrv::Time
