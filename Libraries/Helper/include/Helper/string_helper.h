#pragma once

// Byte-wise text operations shared by the server and the extensions. Texts are UTF-8 by convention but
// nothing here decodes: lengths and positions count bytes, and case mapping touches only 'A'-'Z' and
// 'a'-'z', so results never depend on the process's locale. No function keeps state; all may run on any
// thread at once. Functions taking `char const*` read up to the first NUL and require a non-null pointer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"

namespace OrvixSrv::Strings {

// The bytes that `trim` removes by default and `trimmed` always removes.
inline constexpr char const kWhitespace[] = " \t\n\r\f\v";

// ---- Search and tests

// An empty needle is found whenever start <= text.size().
bool contains(std::string_view text, std::string_view needle, std::size_t start = 0);
bool contains_char(std::string_view text, char byte, std::size_t start = 0);
// The terminating NUL itself is never found.
bool contains_char_cstr(char const* text, char byte);
// Non-empty and every byte '0'-'9'.
bool is_digits(std::string_view text);
// Throws std::runtime_error("character is not a digit") for a byte outside '0'-'9'.
int32_t digit_value(char byte);
// Non-overlapping, left to right: "aaaa" holds "aa" twice. 0 for an empty needle.
uint64_t count_occurrences(std::string_view text, std::string_view needle);
// Whether the text ends with the suffix; false when the suffix is the longer. Every text ends with "".
bool ends_with(std::string const& text, char const* suffix);
bool ends_with(std::string_view text, char const* suffix);
bool is_empty(char const* text);
bool equals(char const* a, char const* b);
// Byte for byte: true when the text is at least as long as the prefix and begins with it.
bool starts_with(std::string_view text, std::string_view prefix);
// A byte below 0x20 or 0x7F; bytes from 0x80 up are not control characters.
bool has_control_characters(std::string_view text);
// Every byte in 0x20-0x7E; true for the empty text.
bool is_printable_ascii(char const* text);

// ---- Case-insensitive tests (ASCII letters only)

// Both sides are compared up to their first NUL.
bool iequals(std::string_view text, char const* other);
bool iequals_cstr(char const* a, char const* b);
bool istarts_with(std::string_view text, std::string_view prefix);
// False when the text or the needle is empty.
bool icontains(std::string_view text, std::string_view needle);

// ---- Cutting and removing, in place

// An empty needle occurs at position 0 and empties the text.
bool truncate_at(std::string& text, std::string_view needle);
bool truncate_at_char(std::string& text, char byte);
// Both refuse an empty prefix or suffix.
bool remove_prefix(std::string& text, std::string_view prefix);
bool remove_suffix(std::string& text, std::string_view suffix);
std::string without_prefix(std::string_view text, std::string_view prefix);
// An occurrence formed by a removal is removed too when it starts at or after the removal point:
// erasing "ab" from "abab" leaves "", from "aabb" leaves "ab".
void erase_all(std::string& text, std::string_view needle);
void erase_char(std::string& text, char byte);

// ---- Replacing, in place

// An empty pattern occurs at position 0 (the replacement is put in front), but not in an empty text.
bool replace_first(std::string& text, std::string_view pattern, std::string_view replacement);
// Inserted replacements are never searched again: "a" -> "aa" in "aa" gives "aaaa".
void replace_all(std::string& text, std::string_view pattern, std::string_view replacement);
void replace_char(std::string& text, char from, char to);

// ---- Splitting and joining

// Pieces between delimiters, empty ones kept: "a,,b," gives "a", "", "b", "". An empty text or delimiter
// gives no piece; bytes before `start` belong to no piece; a start beyond the text gives no piece.
std::vector<std::string_view> split_views(std::string_view text, std::string_view delimiter, std::size_t start = 0);
std::vector<std::string> split(std::string_view text, std::string_view delimiter, std::size_t start = 0);
// Appends the pieces to `out`.
void split(std::vector<std::string>& out, std::string_view text, std::string_view delimiter, std::size_t start = 0);
std::string join(std::vector<std::string> const& list, std::string_view separator);

// ---- Trimming; `set` holds the bytes to remove

void trim_left(std::string& text, char const* set);
void trim_right(std::string& text, char const* set);
void trim(std::string& text, char const* set = kWhitespace);
std::string trimmed(std::string text);

// ---- Case, bytes and conversion

std::string to_lower(std::string text);
std::string to_upper(std::string text);
std::vector<uint8_t> to_bytes(std::string_view text);
// The value's own text form (Value::convert to String) of a copy; "" when the value has none.
std::string value_to_text(ConstValueRef value);
// '%' becomes "%%", then '"' becomes '\"'; a backslash already there is left alone. The pattern-escape
// text handed to scripts.
std::string escape_percent_and_quotes(std::string_view text);

// ---- Log and dump formatting

// The first 8 bytes followed by "..." (also for shorter texts); "" stays "". Session ids are only ever
// written into logs and session listings in this form.
std::string abbreviate(std::string_view text);
// '*' matches any run of bytes, the empty run included; every other byte ('?' too) matches only itself.
// The whole text must match.
bool wildcard_match(std::string_view pattern, std::string_view text);
// A YAML scalar for the diagnostic dumps: a literal block ("|\n" and the indented lines) for a text with a
// line feed; numbers and booleans unchanged; single-quoted when the text holds a byte outside 0x20-0x7E or
// one of  : ' " ? * /  ; otherwise unchanged.
std::string to_yaml_scalar(std::string text, unsigned width);
// Puts `width` spaces in front of every line; a final line feed gets no indentation after it.
void indent_lines(std::string& text, unsigned width);

}  // namespace OrvixSrv::Strings
