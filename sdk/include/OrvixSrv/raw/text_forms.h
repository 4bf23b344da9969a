#pragma once

// The text forms of value types: integer and floating-point texts, ISO 8601 date-times and durations, and
// base64. Readers take a text up to its first NUL and report failure rather than a partial result; writers
// cannot fail. None of them depends on the process's locale.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Export.h"
#include "OrvixSrv/raw/base64.h"
#include "OrvixSrv/raw/calendar.h"

namespace OrvixSrv::Detail {

// A short text written without allocation (integers, date-times, durations).
struct ShortText {
    char data[48];
    uint8_t size = 0;
    std::string_view view() const noexcept { return {data, size}; }
};

// Leading ASCII white space is skipped, an optional sign (a minus only for signed targets), then digits
// to the end; the value must fit T. T is one of int32_t, int64_t, uint64_t, uint32_t.
template <class T>
ORVIX_SDK_API bool integer_from_text(std::string_view text, T& out) noexcept;

// A finite decimal floating-point text, or exactly "NaN", "Infinity" or "-Infinity".
ORVIX_SDK_API bool double_from_text(std::string_view text, double& out) noexcept;

ORVIX_SDK_API ShortText integer_to_text(int64_t value) noexcept;
ORVIX_SDK_API ShortText integer_to_text(uint64_t value) noexcept;
inline ShortText integer_to_text(int32_t value) noexcept { return integer_to_text(static_cast<int64_t>(value)); }
inline ShortText integer_to_text(uint32_t value) noexcept { return integer_to_text(static_cast<uint64_t>(value)); }

// Fixed notation with two decimals ("2.00", "-0.00", "NaN", "inf", "-inf"); the one lossy text form.
ORVIX_SDK_API std::string double_to_text(double value);

// The double when it is finite, integral and within T's range (negative zero fails for unsigned T).
template <class T>
ORVIX_SDK_API bool double_to_integer(double value, T& out) noexcept;

// Nanoseconds since 1970 as ISO 8601 UTC text with at most seven fractional digits, trailing zeros removed.
ORVIX_SDK_API ShortText datetime_to_text(int64_t nanoseconds) noexcept;
ORVIX_SDK_API bool datetime_from_text(std::string_view text, int64_t& nanoseconds) noexcept;

// Nanoseconds as an ISO 8601 duration ("PT0S", "PT1.5S", "P1DT30S", "-PT2S").
ORVIX_SDK_API ShortText timespan_to_text(int64_t nanoseconds) noexcept;
ORVIX_SDK_API bool timespan_from_text(std::string_view text, int64_t& nanoseconds) noexcept;

// base64_encode and the calendar come from OrvixSrv/raw/base64.h and OrvixSrv/raw/calendar.h.
// Strict: the text up to its first NUL, non-zero multiple of 4, padding only at the end, unused bits zero.
// Replaces `out`.
ORVIX_SDK_API bool base64_decode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace OrvixSrv::Detail
