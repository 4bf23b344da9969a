/*
 * Compiles patterns with RE2 and searches text with them. Regex::compile first passes the pattern
 * through translate_regex_classes, which copies it piece by piece and rewrites the shorthand
 * classes, with translate_class handling the bracketed ones; RE2 then compiles the result. When
 * RE2 refuses it, refusal_of turns the error code into a RegexRefusal, whose text
 * regex_refusal_reason supplies. When RE2 accepts it, the translated text is also offered to
 * AnchoredClassPattern, and Regex::search uses that matcher in place of RE2 when there is one.
 */
#include "regex/engine_regex.h"

#include <re2/re2.h>

#include <iterator>

namespace OrvixSrv::Schema {

namespace {

// Unicode classes for the shorthands, written as class items so that they fit both alone (in brackets) and
// inside a bracketed class. White space is the Unicode White_Space set: the separators, the ASCII controls
// tab to carriage return, and next line.
constexpr std::string_view kDigitItems = "\\p{Nd}";
// RE2 can spell this complement as one class item, so \D, unlike \S and \W, fits inside any
// bracketed class, even a negated one.
constexpr std::string_view kNonDigitItems = "\\P{Nd}";
constexpr std::string_view kSpaceItems = "\\p{Z}\\t\\n\\v\\f\\r\\x{85}";
constexpr std::string_view kWordItems = "\\p{L}\\p{N}_";

enum class Shorthand { None, Digit, NonDigit, Space, NonSpace, Word, NonWord };

Shorthand shorthand_of(char c) noexcept {
    switch (c) {
    case 'd': return Shorthand::Digit;
    case 'D': return Shorthand::NonDigit;
    case 's': return Shorthand::Space;
    case 'S': return Shorthand::NonSpace;
    case 'w': return Shorthand::Word;
    case 'W': return Shorthand::NonWord;
    default: return Shorthand::None;
    }
}

// The positive items of a shorthand, and whether the shorthand is their complement.
std::string_view items_of(Shorthand s, bool& negated) noexcept {
    negated = false;
    switch (s) {
    case Shorthand::Digit: return kDigitItems;
    case Shorthand::NonDigit: negated = true; return kDigitItems;
    case Shorthand::Space: return kSpaceItems;
    case Shorthand::NonSpace: negated = true; return kSpaceItems;
    case Shorthand::Word: return kWordItems;
    case Shorthand::NonWord: negated = true; return kWordItems;
    case Shorthand::None: break;
    }
    return {};
}

// Copies a \Q...\E quotation starting at `i` (just past "\Q"); the quoted text holds no escapes.
std::size_t copy_quotation(std::string_view p, std::size_t i, std::string& out) {
    std::size_t const end = p.find("\\E", i);
    // An unterminated quotation runs to the end of the pattern. Otherwise the "\E" is copied too:
    // in a.b\E+ read from 0, end is 3 and stop is 5, which leaves the "+" to the caller.
    std::size_t const stop = end == std::string_view::npos ? p.size() : end + 2;
    out.append(p.substr(i, stop - i));
    return stop;
}

// Translates one bracketed class starting at `i` (on the '['); answers the position after its ']', or npos
// when the class cannot be expressed. A class that holds a negated shorthand becomes an alternation of the
// rest of the class and the shorthand's complement, which the compiler can express only for a class that is
// not negated itself.
std::size_t translate_class(std::string_view p, std::size_t i, std::string& out) {
    std::size_t const start = i;
    ++i;
    bool const negated_class = i < p.size() && p[i] == '^';
    if (negated_class) ++i;
    std::string items;
    std::string complements;  // "[^...]" alternatives for negated shorthands
    bool first = true;
    while (i < p.size()) {
        char const c = p[i];
        // A ']' in first place, also after '^', is a member: []a] holds ']' and 'a'. It stays
        // first in items, so the rebuilt class reads the same way.
        if (c == ']' && !first) break;
        first = false;
        // A POSIX name such as [:alpha:] is copied whole, or its own ']' would end the class too
        // early.
        if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
            std::size_t const close = p.find(":]", i + 2);
            if (close == std::string_view::npos) return std::string_view::npos;
            items.append(p.substr(i, close + 2 - i));
            i = close + 2;
            continue;
        }
        // An escape is consumed as a pair, so \] does not close the class. A backslash at the very
        // end of the pattern falls through to the plain copy below and leaves the class
        // unterminated.
        if (c == '\\' && i + 1 < p.size()) {
            Shorthand const s = shorthand_of(p[i + 1]);
            if (s == Shorthand::None) {
                items.append(p.substr(i, 2));
            } else {
                bool negated = false;
                std::string_view const set = items_of(s, negated);
                if (s == Shorthand::NonDigit) {
                    items.append(kNonDigitItems);
                } else if (!negated) {
                    items.append(set);
                } else {
                    // Inside [^...] the shorthand would narrow the set: [^a\S] means white space
                    // other than 'a'. An alternation can only widen a set, so there is no
                    // translation.
                    if (negated_class) return std::string_view::npos;
                    complements.append("|[^").append(set).append("]");
                }
            }
            i += 2;
            continue;
        }
        items.push_back(c);
        ++i;
    }
    if (i >= p.size()) {
        // Unterminated: handed on unchanged for the compiler to refuse.
        out.append(p.substr(start));
        return p.size();
    }
    // [a\d] becomes [a\p{Nd}], and [a\W] becomes (?:[a]|[^\p{L}\p{N}_]). The group captures
    // nothing and keeps a following repeat on the whole alternation, as in [a\W]+.
    if (complements.empty()) {
        out.append(negated_class ? "[^" : "[").append(items).append("]");
    } else if (items.empty()) {
        out.append("(?:").append(std::string_view(complements).substr(1)).append(")");
    } else {
        out.append("(?:[").append(items).append("]").append(complements).append(")");
    }
    return i + 1;
}

// Indexed by RegexRefusal. Look-around and back-references are what clients most often try, so their text
// names both; the others say what the expression engine found wrong.
constexpr std::string_view kRefusalReasons[] = {
    "look-around and backreferences are not supported",
    "a negated class cannot hold \\D, \\S or \\W",
    "invalid escape sequence",
    "invalid character class",
    "invalid character class range",
    "missing closing ]",
    "missing closing )",
    "unexpected closing )",
    "trailing backslash",
    "repetition operator without an operand",
    "repetition too large or invalid: counts up to 1000, nested counts multiplied",
    "repetition operator applied to a repetition",
    "unsupported group syntax",
    "invalid UTF-8",
    "invalid named capture group",
    "expression too large for the memory limit",
    "internal error of the expression engine",
};
// Catches a refusal added without its text, but not a different order: an entry must stand at the
// same place in both lists.
static_assert(std::size(kRefusalReasons) == static_cast<std::size_t>(RegexRefusal::Count));

bool is_lookaround_group(std::string_view fragment) noexcept {
    return fragment.starts_with("(?=") || fragment.starts_with("(?!") || fragment.starts_with("(?<");
}

// \1 to \9 and \k name earlier groups.
bool is_backreference(std::string_view fragment) noexcept {
    if (fragment.size() < 2 || fragment[0] != '\\') return false;
    return (fragment[1] >= '1' && fragment[1] <= '9') || fragment[1] == 'k';
}

// Expects an expression that failed to compile. RE2 reports bad escapes and bad group syntax under
// one code each, so there the offending fragment decides: \1 is a back-reference, \y a bad escape.
RegexRefusal refusal_of(re2::RE2 const& compiled) noexcept {
    std::string const& fragment = compiled.error_arg();
    switch (compiled.error_code()) {
    case re2::RE2::NoError:
    case re2::RE2::ErrorInternal: return RegexRefusal::Internal;
    case re2::RE2::ErrorBadEscape:
        return is_backreference(fragment) ? RegexRefusal::LookAroundOrBackreference : RegexRefusal::BadEscape;
    case re2::RE2::ErrorBadCharClass: return RegexRefusal::BadCharClass;
    case re2::RE2::ErrorBadCharRange: return RegexRefusal::BadCharRange;
    case re2::RE2::ErrorMissingBracket: return RegexRefusal::MissingBracket;
    case re2::RE2::ErrorMissingParen: return RegexRefusal::MissingParen;
    case re2::RE2::ErrorUnexpectedParen: return RegexRefusal::UnexpectedParen;
    case re2::RE2::ErrorTrailingBackslash: return RegexRefusal::TrailingBackslash;
    case re2::RE2::ErrorRepeatArgument: return RegexRefusal::RepeatArgument;
    case re2::RE2::ErrorRepeatSize: return RegexRefusal::RepeatSize;
    case re2::RE2::ErrorRepeatOp: return RegexRefusal::RepeatOp;
    case re2::RE2::ErrorBadPerlOp:
        return is_lookaround_group(fragment) ? RegexRefusal::LookAroundOrBackreference : RegexRefusal::BadGroupSyntax;
    case re2::RE2::ErrorBadUTF8: return RegexRefusal::BadUtf8;
    case re2::RE2::ErrorBadNamedCapture: return RegexRefusal::BadNamedCapture;
    case re2::RE2::ErrorPatternTooLarge: return RegexRefusal::TooLarge;
    }
    return RegexRefusal::Internal;
}

}  // namespace

std::string_view regex_refusal_reason(RegexRefusal refusal) noexcept {
    auto const index = static_cast<std::size_t>(refusal);
    return index < std::size(kRefusalReasons) ? kRefusalReasons[index] : kRefusalReasons[0];
}

// One pass from left to right: ^\d+[\w.]$ becomes ^[\p{Nd}]+[\p{L}\p{N}_.]$. When it answers
// false, out holds a partial translation that must not be compiled.
bool translate_regex_classes(std::string_view p, std::string& out) {
    out.clear();
    out.reserve(p.size());
    std::size_t i = 0;
    while (i < p.size()) {
        char const c = p[i];
        if (c == '[') {
            i = translate_class(p, i, out);
            if (i == std::string_view::npos) return false;
            continue;
        }
        // Taken as a pair, so that \[ opens no class and \\d stays a literal backslash and a 'd'.
        // A lone backslash at the end is copied below for RE2 to refuse.
        if (c == '\\' && i + 1 < p.size()) {
            char const next = p[i + 1];
            if (next == 'Q') {
                out.append("\\Q");
                // Text between \Q and \E is literal, so a '[' or \d in it must not be translated.
                i = copy_quotation(p, i + 2, out);
                continue;
            }
            Shorthand const s = shorthand_of(next);
            if (s == Shorthand::None) {
                out.append(p.substr(i, 2));
            } else {
                bool negated = false;
                std::string_view const set = items_of(s, negated);
                if (s == Shorthand::NonDigit) {
                    out.append(kNonDigitItems);
                } else {
                    out.append(negated ? "[^" : "[").append(set).append("]");
                }
            }
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return true;
}

Regex::Regex(std::unique_ptr<re2::RE2> compiled) noexcept : compiled_(std::move(compiled)) {}

// Defined here because destroying the unique_ptr needs the complete re2::RE2, which the header
// only declares.
Regex::~Regex() = default;

std::shared_ptr<Regex const> Regex::compile(std::string_view pattern) noexcept {
    RegexRefusal ignored = RegexRefusal::LookAroundOrBackreference;
    return compile(pattern, ignored);
}

// refusal is written on failure alone; after a success it holds what the caller put there.
std::shared_ptr<Regex const> Regex::compile(std::string_view pattern, RegexRefusal& refusal) noexcept {
    std::string translated;
    if (!translate_regex_classes(pattern, translated)) {
        refusal = RegexRefusal::NegatedShorthandInNegatedClass;
        return nullptr;
    }
    re2::RE2::Options options;
    options.set_max_mem(static_cast<int64_t>(kRegexMemoryLimit));
    // RE2 would otherwise log refused patterns; the caller learns of them through refusal instead.
    options.set_log_errors(false);
    auto compiled = std::make_unique<re2::RE2>(translated, options);
    if (!compiled->ok()) {
        refusal = refusal_of(*compiled);
        return nullptr;
    }
    auto regex = std::make_shared<Regex>(std::move(compiled));
    // Parsed from the same translated text that RE2 has just accepted, so this matcher cannot
    // admit a pattern RE2 refuses. It is set before the object is handed out as const.
    regex->anchored_ = AnchoredClassPattern::parse(translated);
    return regex;
}

bool Regex::search(std::string_view text) const noexcept {
    // The anchored matcher answers alone, a mismatch included, with no second try by RE2.
    if (anchored_) return anchored_->matches(text);
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_);
}

}  // namespace OrvixSrv::Schema
