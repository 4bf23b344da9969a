#pragma once

// The engine's regular expressions: leftmost-first, unanchored search in linear time. Patterns come from
// clients' schema documents, so every pattern is compiled under a fixed memory limit, and constructs that
// cannot run in linear time (back-references, look-around) do not compile. The shorthand classes are Unicode:
// \d is any decimal digit, \s any white space, \w any letter, digit or underscore (and \D, \S, \W their
// complements).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "regex/anchored_class_pattern.h"

namespace re2 {
class RE2;
}

namespace OrvixSrv::Schema {

// Memory allowed per pattern, for its compiled program and its match-time state together; a pattern whose
// program needs more does not compile. It admits \w{100} (each Unicode class is a sizeable automaton) but
// not \w{200}.
inline constexpr std::size_t kRegexMemoryLimit = std::size_t{2} << 20;

// Why a pattern does not compile; regex_refusal_reason gives the text that error messages carry. The first
// one is also what a pattern refused for an unknown reason reports.
enum class RegexRefusal : uint8_t {
    LookAroundOrBackreference,
    NegatedShorthandInNegatedClass,
    BadEscape,
    BadCharClass,
    BadCharRange,
    MissingBracket,
    MissingParen,
    UnexpectedParen,
    TrailingBackslash,
    RepeatArgument,
    RepeatSize,
    RepeatOp,
    BadGroupSyntax,
    BadUtf8,
    BadNamedCapture,
    TooLarge,
    Internal,
    Count
};

std::string_view regex_refusal_reason(RegexRefusal refusal) noexcept;

class Regex {
public:
    // The compiled pattern, or null when it does not compile. Immutable once built, so it may be shared.
    static std::shared_ptr<Regex const> compile(std::string_view pattern) noexcept;
    // The same; when the pattern does not compile, `refusal` says why.
    static std::shared_ptr<Regex const> compile(std::string_view pattern, RegexRefusal& refusal) noexcept;

    // Whether the expression matches somewhere in `text`.
    bool search(std::string_view text) const noexcept;

    explicit Regex(std::unique_ptr<re2::RE2> compiled) noexcept;
    ~Regex();
    Regex(Regex const&) = delete;
    Regex& operator=(Regex const&) = delete;

private:
    std::unique_ptr<re2::RE2> compiled_;
    // Set for patterns of the anchored class shape, which it matches alone.
    std::optional<AnchoredClassPattern> anchored_;
};

// Writes to `out` the pattern with its shorthand classes rewritten into the Unicode classes that the compiler
// understands; false when a shorthand cannot be expressed there (a negated class holding \D, \S or \W).
bool translate_regex_classes(std::string_view pattern, std::string& out);

}  // namespace OrvixSrv::Schema
