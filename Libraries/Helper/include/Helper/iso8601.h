#pragma once

// Reading ISO 8601 date-times and durations into signed 64-bit nanoseconds: the counts of the SDK's
// Timestamp (since 1970-01-01 UTC) and Timespan. Both readers are pure, never throw, and write the result
// only on success.

#include <cstdint>
#include <string_view>

namespace OrvixSrv::Time {

// A duration when the text begins with "P" or "-P", otherwise a date with an optional time: basic or
// extended form, an hour of 24 (midnight of the next day), a leap second, a fraction after any time field,
// "Z" or a zone offset up to 14 hours. Dates beyond the nanosecond range clamp to
// -9223372036854775800 and 9223372036854775800, which still counts as success. False for a null text.
bool parse_iso8601(char const* text, int64_t& nanoseconds);

// "P", then the units Y, M, W (alone), D, "T", H, M, S in that order, each with a decimal count; only the
// seconds may have a fraction (up to nine digits count). Years are 365.25 days, months a twelfth of that.
bool parse_iso8601_duration(std::string_view text, int64_t& nanoseconds);

}  // namespace OrvixSrv::Time
