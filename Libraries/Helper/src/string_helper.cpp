/*
 * Works on text as bytes: tests, cutting, replacing, splitting, trimming, case change and the
 * shaping of text for logs and YAML. Functions that take a non-const std::string reference edit it
 * in place; the others hand back a result. Letter case covers ASCII alone, so the outcome does not
 * depend on the locale. The formatting helpers at the end build on the ones above: to_yaml_scalar
 * calls indent_lines, which calls replace_all and remove_suffix.
 */
#include "Helper/string_helper.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Helper/numbers.h"

namespace OrvixSrv::Strings {

namespace {

constexpr char const kNotADigitText[] = "character is not a digit";
constexpr std::string_view kAbbreviationMark = "...";
constexpr std::size_t kAbbreviationLength = 8;
constexpr std::string_view kYamlLiteralBlockStart = "|\n";
constexpr char const kYamlQuotedBytes[] = ":'\"?*/";
constexpr char const kYamlTrue[] = "true";
constexpr char const kYamlFalse[] = "false";

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string_view up_to_nul(std::string_view text) noexcept {
    return text.substr(0, std::min(text.find('\0'), text.size()));
}

// Both sides count only up to their first NUL, so a view holding "ab", a NUL and "c" equals "AB";
// views thus compare as C strings would.
bool iequal_views(std::string_view a, std::string_view b) noexcept {
    a = up_to_nul(a);
    b = up_to_nul(b);
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

// ---- Search and tests

bool contains(std::string_view text, std::string_view needle, std::size_t start) {
    return text.find(needle, start) != std::string_view::npos;
}

bool contains_char(std::string_view text, char byte, std::size_t start) {
    return start < text.size() && text.find(byte, start) != std::string_view::npos;
}

// strchr also finds the terminator, so without the first test a NUL byte would be reported as
// present in any text.
bool contains_char_cstr(char const* text, char byte) { return byte != '\0' && std::strchr(text, byte) != nullptr; }

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int32_t digit_value(char byte) {
    if (byte < '0' || byte > '9') {
        throw std::runtime_error(kNotADigitText);
    }
    return byte - '0';
}

uint64_t count_occurrences(std::string_view text, std::string_view needle) {
    // An empty needle is found again at the same position each time, so the loop below would not
    // end.
    if (needle.empty()) {
        return 0;
    }
    uint64_t count = 0;
    // Stepping by the needle's length counts matches that do not overlap: "aa" in "aaaa" gives 2,
    // not 3.
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
        ++count;
    }
    return count;
}

bool is_empty(char const* text) { return *text == '\0'; }

bool equals(char const* a, char const* b) { return std::strcmp(a, b) == 0; }

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where plain char is signed, bytes from 0x80 up are negative and would pass as below
        // 0x20; the cast keeps UTF-8 text from counting as control characters.
        auto const byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool is_printable_ascii(char const* text) {
    for (; *text != '\0'; ++text) {
        auto const byte = static_cast<unsigned char>(*text);
        if (byte < 0x20 || byte > 0x7E) {
            return false;
        }
    }
    return true;
}

// ---- Case-insensitive tests

bool iequals(std::string_view text, char const* other) { return iequal_views(text, other); }

bool iequals_cstr(char const* a, char const* b) { return iequal_views(a, b); }

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequal_views(text.substr(0, prefix.size()), prefix);
}

bool icontains(std::string_view text, std::string_view needle) {
    if (text.empty() || needle.empty()) {
        return false;
    }
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [](char x, char y) { return ascii_upper(x) == ascii_upper(y); }) != text.end();
}

// ---- Cutting and removing

bool truncate_at(std::string& text, std::string_view needle) {
    // An empty needle is found at 0, which empties the text and returns true.
    auto const pos = text.find(needle);
    if (pos == std::string::npos) {
        return false;
    }
    text.resize(pos);
    return true;
}

bool truncate_at_char(std::string& text, char byte) {
    auto const pos = text.find(byte);
    if (pos == std::string::npos) {
        return false;
    }
    text.resize(pos);
    return true;
}

bool remove_prefix(std::string& text, std::string_view prefix) {
    if (prefix.empty() || !text.starts_with(prefix)) {
        return false;
    }
    text.erase(0, prefix.size());
    return true;
}

bool ends_with(std::string const& text, char const* suffix) { return ends_with(std::string_view(text), suffix); }

bool ends_with(std::string_view text, char const* suffix) { return text.ends_with(std::string_view(suffix)); }

bool remove_suffix(std::string& text, std::string_view suffix) {
    // An empty suffix matches any text; refusing it lets true mean that bytes were removed.
    if (suffix.empty() || !text.ends_with(suffix)) {
        return false;
    }
    text.resize(text.size() - suffix.size());
    return true;
}

std::string without_prefix(std::string_view text, std::string_view prefix) {
    if (!prefix.empty() && text.starts_with(prefix)) {
        text.remove_prefix(prefix.size());
    }
    return std::string(text);
}

void erase_all(std::string& text, std::string_view needle) {
    if (needle.empty()) {
        return;
    }
    // Searching again from the removal point (not from the start) is what keeps an occurrence that the
    // removal forms from bytes before that point.
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos)) {
        // One pass only: removing "ab" from "aabb" takes the bytes at 1 and leaves "ab", because
        // the next search starts at 1.
        text.erase(pos, needle.size());
    }
}

void erase_char(std::string& text, char byte) { std::erase(text, byte); }

// ---- Replacing

bool replace_first(std::string& text, std::string_view pattern, std::string_view replacement) {
    if (text.empty()) {
        return false;
    }
    auto const pos = text.find(pattern);
    if (pos == std::string::npos) {
        return false;
    }
    text.replace(pos, pattern.size(), replacement);
    return true;
}

void replace_all(std::string& text, std::string_view pattern, std::string_view replacement) {
    if (text.empty() || pattern.empty()) {
        return;
    }
    // Built aside and swapped in: linear time, and the text is left as it was if an allocation fails.
    std::string result;
    std::size_t done = 0;
    // The search runs on the untouched text from done, so inserted replacements are not scanned.
    // indent_lines depends on this, as its replacement contains the line feed it searches for.
    for (auto pos = text.find(pattern); pos != std::string::npos; pos = text.find(pattern, done)) {
        result.append(text, done, pos - done);
        result.append(replacement);
        done = pos + pattern.size();
    }
    // The pattern is not empty, so done is at least 1 after a match, and 0 means there was none.
    if (done == 0) {
        return;
    }
    result.append(text, done);
    text.swap(result);
}

void replace_char(std::string& text, char from, char to) { std::replace(text.begin(), text.end(), from, to); }

// ---- Splitting and joining

std::vector<std::string_view> split_views(std::string_view text, std::string_view delimiter, std::size_t start) {
    // The pieces point into the caller's text and are valid only as long as it is; split copies
    // them into strings.
    std::vector<std::string_view> pieces;
    if (text.empty() || delimiter.empty()) {
        return pieces;
    }
    std::size_t pos = start;
    // The size test comes first because text.size() - delimiter.size() is unsigned and would wrap
    // for a delimiter longer than the text.
    while (delimiter.size() <= text.size() && pos <= text.size() - delimiter.size()) {
        auto const at = text.find(delimiter, pos);
        if (at == std::string_view::npos) {
            break;
        }
        pieces.push_back(text.substr(pos, at - pos));
        pos = at + delimiter.size();
    }
    // The rest after the last delimiter is a piece even when empty: "a::b::" split at "::" gives
    // "a", "b" and "". A start past the end gives no pieces, as substr would throw there.
    if (pos <= text.size()) {
        pieces.push_back(text.substr(pos));
    }
    return pieces;
}

std::vector<std::string> split(std::string_view text, std::string_view delimiter, std::size_t start) {
    std::vector<std::string> pieces;
    split(pieces, text, delimiter, start);
    return pieces;
}

// Appends to out and keeps what it already held.
void split(std::vector<std::string>& out, std::string_view text, std::string_view delimiter, std::size_t start) {
    auto const views = split_views(text, delimiter, start);
    out.reserve(out.size() + views.size());
    for (auto const view : views) {
        out.emplace_back(view);
    }
}

std::string join(std::vector<std::string> const& list, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            joined.append(separator);
        }
        joined.append(list[i]);
    }
    return joined;
}

// ---- Trimming

void trim_left(std::string& text, char const* set) {
    text.erase(0, std::min(text.find_first_not_of(set), text.size()));
}

void trim_right(std::string& text, char const* set) {
    auto const last = text.find_last_not_of(set);
    text.resize(last == std::string::npos ? 0 : last + 1);
}

void trim(std::string& text, char const* set) {
    trim_left(text, set);
    trim_right(text, set);
}

std::string trimmed(std::string text) {
    trim(text, kWhitespace);
    return text;
}

// ---- Case, bytes and conversion

std::string to_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
    return text;
}

std::string to_upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ascii_upper);
    return text;
}

std::vector<uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string value_to_text(ConstValueRef value) {
    Value copy(value);
    copy.convert(ValueType::String);
    return copy.get_string();
}

std::string escape_percent_and_quotes(std::string_view text) {
    std::string escaped(text);
    replace_all(escaped, "%", "%%");
    replace_all(escaped, "\"", "\\\"");
    return escaped;
}

// ---- Log and dump formatting

std::string abbreviate(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // substr clamps to the text's length, so "abc" gives "abc..." and "abcdefghij" gives
    // "abcdefgh..."; the limit counts bytes.
    std::string shortened(text.substr(0, kAbbreviationLength));
    shortened.append(kAbbreviationMark);
    return shortened;
}

// Only '*' is special and stands for any run of bytes, also none; the whole text must match. For
// "a*bc" on "abbc", the first try after '*' takes the "b" at 1 and fails at 2; the text restarts
// at 2 and "bc" then matches to the end.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    constexpr auto kNone = std::string_view::npos;
    std::size_t p = 0;
    std::size_t t = 0;
    // One backtrack point: the pattern position after the latest '*' and the text position it was tried at.
    std::size_t star = kNone;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            if (p + 1 == pattern.size()) {
                return true;
            }
            star = ++p;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != kNone) {
            // The latest '*' takes one more byte and the rest is tried again. Earlier stars need
            // no second try, since whatever they could take, the later one can take too.
            p = star;
            t = ++star_text;
        } else {
            return false;
        }
    }
    // The text is used up; stars still left match nothing.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

void indent_lines(std::string& text, unsigned width) {
    std::string const pad(width, ' ');
    bool const ends_with_line_feed = text.ends_with('\n');
    replace_all(text, "\n", "\n" + pad);
    if (ends_with_line_feed) {
        // Drops the pad put after the final line feed, which has no line behind it: with width 2,
        // "a\nb\n" ends as "  a\n  b\n".
        remove_suffix(text, pad);
    }
    if (!text.empty()) {
        text.insert(0, pad);
    }
}

std::string to_yaml_scalar(std::string text, unsigned width) {
    if (contains_char(text, '\n')) {
        indent_lines(text, width);
        text.insert(0, kYamlLiteralBlockStart);
        return text;
    }
    // Tested before the quoting below, so numbers, and true or false in any letter case, go out
    // bare.
    if (is_int64(text) || is_float_text(text) || iequals(text, kYamlTrue) || iequals(text, kYamlFalse)) {
        return text;
    }
    if (!is_printable_ascii(text.c_str()) || text.find_first_of(kYamlQuotedBytes) != std::string::npos) {
        // Inner quotes are doubled before the outer pair is added, or the outer pair would be
        // doubled too: it's becomes 'it''s'.
        replace_all(text, "'", "''");
        text.insert(text.begin(), '\'');
        text.push_back('\'');
    }
    return text;
}

}  // namespace OrvixSrv::Strings
