#pragma once

// The screen that every configured regular expression passes before it is compiled (the web server's
// allowed origins): it refuses patterns whose matching time can explode (a quantified group that itself
// holds a quantifier, backreferences) and overlong patterns. A single scan, no state; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace OrvixSrv {

// Longer patterns are refused without being scanned.
inline constexpr std::size_t kMaxRegexPatternLength = 512;

inline constexpr char const kRegexPatternTooLong[] = "pattern too long";
inline constexpr char const kRegexBackreference[] = "backreference";
inline constexpr char const kRegexNestedQuantifiers[] = "nested quantifiers";

struct QuantifierRead {
    bool is_quantifier = false;
    // '?', {0}, {0,0} and {0,1}: such a quantifier cannot repeat what it follows.
    bool at_most_one = false;
    // The index of the quantifier's last byte (its '}' for the braced forms).
    std::size_t last = 0;
};

// The quantifier that starts at `index`: '?', '*', '+', or "{n}", "{n,}", "{n,m}" with decimal digits.
// Anything else, an index past the end included, is none.
QuantifierRead read_quantifier(std::string_view pattern, std::size_t index);

// True when the pattern passes; otherwise `reason` becomes kRegexPatternTooLong, kRegexBackreference or
// kRegexNestedQuantifiers. A quantified group may hold quantifiers only when the outer quantifier allows
// at most one repetition and the group has no alternative.
bool is_regex_safe(std::string_view pattern, std::string& reason);

}  // namespace OrvixSrv
