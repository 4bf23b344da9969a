#pragma once

// Integers read from and written to decimal text with exact limits, doubles written in fixed-point, and the
// range tests that decide whether a double may be stored in an integer type. Nothing here depends on the
// process's locale, keeps state or throws for bad input; all functions may run on any thread at once.
//
// The readers look at their text up to its first NUL byte. Where they accept white space it is space, tab,
// line feed, vertical tab, form feed and carriage return, and only in front of the number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace OrvixSrv::Strings {

// ---- Strict readers: optional white space, an optional sign, one or more digits and nothing after them.
// Leading zeros are fine; a trailing space, "0x", an exponent, a point, an empty text or a lone sign are not.

// A value in the signed 32-bit range; with `wide` any value in the signed 64-bit range.
std::optional<int64_t> read_int64(std::string_view text, bool wide);
// No '-' at all, not even "-0"; '+' is accepted. A value up to 4294967295; with `wide` up to 2^64 - 1.
std::optional<uint64_t> read_uint64(std::string_view text, bool wide);

std::optional<int32_t> parse_int32(std::string_view text);
int32_t to_int32(std::string_view text);  // 0 when not a number

std::optional<int64_t> parse_int64(std::string_view text);
int64_t to_int64(std::string_view text);  // 0 when not a number
bool is_int64(std::string_view text);

std::optional<uint16_t> parse_uint16(std::string_view text);
uint16_t to_uint16(std::string_view text);  // 0 when not a number
bool is_uint16(std::string_view text);

std::optional<uint64_t> parse_uint64(std::string_view text);
uint64_t to_uint64(std::string_view text);  // 0 when not a number
bool is_uint64(std::string_view text);

// ---- Lenient reader, for the index inside a symbol path element: optional white space, an optional sign and
// the digits that follow; anything after them is ignored. 0 when no digit follows; a value beyond the signed
// 32-bit range is clamped to it.
int32_t leading_int32(std::string_view text);

// One "%u" conversion as the C library does it, at `cursor` in a NUL-terminated text: leading white space, an
// optional sign (a '-' negates modulo 2^32), then digits; values beyond 32 bits, which the C library leaves
// undefined, saturate. Moves `cursor` past what it read; false, with nothing moved, when no digit follows.
bool scan_c_unsigned(char const*& cursor, uint32_t& out) noexcept;

// ---- Writers: the shortest decimal form, '-' for negative values, never '+' or leading zeros.

std::string int32_to_string(int32_t value);
std::string int64_to_string(int64_t value);
std::string uint16_to_string(uint16_t value);
std::string uint32_to_string(uint32_t value);
std::string uint64_to_string(uint64_t value);
// Lower-case hexadecimal digits without a prefix, as HTTP writes chunk sizes and entity tags.
std::string uint64_to_hex(uint64_t value);
// Lower-case hexadecimal of a 32-bit result code as logs and result texts show it: "0x" first with `prefix`;
// the digits zero-filled to at least 8 places with `fill8`, otherwise to at least 2 with `fill2`.
std::string to_hex_string(uint32_t value, bool prefix, bool fill8, bool fill2);
// Process ids.
std::string ulong_to_string(uint32_t const& value);

// Fixed-point with exactly `digits` digits after '.' (0 is taken as 1), correctly rounded. With `trim`, trailing
// zeros go and so does a point left last: 2.0 with trim gives "2". Infinities give "inf" and "-inf", NaN "nan".
std::string double_to_string(double value, unsigned digits, bool trim);

// One whole floating-point number that holds a '.': an optional '-' (no '+', no white space), digits on at
// least one side of the point, an optional exponent ('e' or 'E', an optional sign, digits). False when the
// value overflows a double or underflows to zero.
bool is_float_text(std::string_view text);

}  // namespace OrvixSrv::Strings

namespace OrvixSrv::Numbers {

// Equal, or at most the double epsilon (2^-52) apart. The tolerance is absolute, not scaled by magnitude:
// callers compare values near 1. False when either side is NaN.
bool almost_equal(double a, double b);

// Range tests, all false for NaN. A caller storing a double in an integer type checks `is_integral` too.
bool fits_int32(double value);   // -2^31 <= x <= 2^31 - 1
bool fits_uint32(double value);  // 0 <= x <= 2^32 - 1
bool fits_int64(double value);   // -2^63 <= x < 2^63
bool fits_uint64(double value);  // 0 <= x < 2^64

// No fractional part: false for NaN, true for the infinities.
bool is_integral(double value);

}  // namespace OrvixSrv::Numbers
