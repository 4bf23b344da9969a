/*
 * Screens a regular expression before use by reading its text once, without compiling it. It
 * refuses a pattern that is too long, one with a backreference, and one that repeats a group
 * already holding a quantifier, a shape that can make a backtracking matcher take exponential
 * time. A stack keeps the flags of the open groups, and the flags of the group closed last are
 * what a following quantifier is judged by.
 */
#include "Helper/regex_screen.h"

#include <vector>

#include "text_chars.h"

namespace OrvixSrv {

namespace {

// Reads decimal digits from `i` on; `value` saturates, since only "is it 0" and "is it below 2" matter.
std::size_t read_digits(std::string_view text, std::size_t i, unsigned& value) noexcept {
    value = 0;
    while (i < text.size() && is_digit(text[i])) {
        // Stops growing at two digits, so "{99999999999}" cannot overflow: it reads as 99.
        if (value < 10) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        ++i;
    }
    return i;
}

struct GroupFlags {
    bool has_quantifier = false;
    bool has_branch = false;
};

enum class Token { None, Atom, Group };

}  // namespace

// On success the result carries the index of the quantifier's last character, so the caller can
// jump over it. "{0,1}" counts as at most one, like '?'; "{0,}" does not, as no maximum is
// written. "{,3}" and an unclosed "{2" are no quantifiers and are left as ordinary characters.
QuantifierRead read_quantifier(std::string_view pattern, std::size_t index) {
    if (index >= pattern.size()) {
        return {};
    }
    char const c = pattern[index];
    if (c == '?') {
        return {true, true, index};
    }
    if (c == '*' || c == '+') {
        return {true, false, index};
    }
    if (c != '{') {
        return {};
    }
    unsigned minimum = 0;
    std::size_t i = read_digits(pattern, index + 1, minimum);
    if (i == index + 1 || i >= pattern.size()) {
        return {};
    }
    if (pattern[i] == '}') {
        return {true, minimum == 0, i};
    }
    if (pattern[i] != ',') {
        return {};
    }
    unsigned maximum = 0;
    std::size_t const max_start = i + 1;
    i = read_digits(pattern, max_start, maximum);
    if (i >= pattern.size() || pattern[i] != '}') {
        return {};
    }
    bool const maximum_written = i > max_start;
    return {true, minimum == 0 && maximum_written && maximum < 2, i};
}

bool is_regex_safe(std::string_view pattern, std::string& reason) {
    if (pattern.size() > kMaxRegexPatternLength) {
        reason = kRegexPatternTooLong;
        return false;
    }
    bool escaped = false;
    bool in_class = false;
    Token last = Token::None;
    std::vector<GroupFlags> open_groups;
    GroupFlags closed;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char const c = pattern[i];
        if (escaped) {
            // Tested before the class state, so "[\1]" is refused as well.
            if (c >= '1' && c <= '9') {
                reason = kRegexBackreference;
                return false;
            }
            escaped = false;
            last = Token::Atom;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (in_class) {
            in_class = c != ']';
            continue;
        }
        if (c == '[') {
            in_class = true;
            last = Token::Atom;
            continue;
        }
        if (c == '(') {
            // A nested group counts as a branch of its parent, which takes away the parent's
            // exemption for '?' below.
            if (!open_groups.empty()) {
                open_groups.back().has_branch = true;
            }
            open_groups.push_back({});
            last = Token::None;
            continue;
        }
        if (c == ')') {
            closed = GroupFlags{};
            if (!open_groups.empty()) {
                closed = open_groups.back();
                open_groups.pop_back();
            }
            last = Token::Group;
            continue;
        }
        QuantifierRead const quantifier = read_quantifier(pattern, i);
        if (quantifier.is_quantifier) {
            // "(a+)?" passes, because it adds no repetition; "(a+)+" and "(a+|b)?" are refused.
            bool const harmless = quantifier.at_most_one && !closed.has_branch;
            if (last == Token::Group && closed.has_quantifier && !harmless) {
                reason = kRegexNestedQuantifiers;
                return false;
            }
            i = quantifier.last;
            if (!open_groups.empty()) {
                open_groups.back().has_quantifier = true;
            }
            last = Token::Atom;
            continue;
        }
        if (c == '|') {
            if (!open_groups.empty()) {
                open_groups.back().has_branch = true;
            }
            last = Token::None;
            continue;
        }
        last = Token::Atom;
    }
    return true;
}

}  // namespace OrvixSrv
