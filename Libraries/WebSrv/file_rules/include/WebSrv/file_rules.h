#pragma once

// A compiled file rule: a configured pattern (an allowed origin, a web files' rule) matched against a whole
// text. The patterns come from the configuration, and the texts they are matched against from clients, so
// they run on an engine that matches in linear time, each under a fixed memory limit; constructs that need
// backtracking (look-around, back-references) do not compile. Callers screen a pattern with
// `OrvixSrv::is_regex_safe` before they compile it.
//
// Immutable once built: one rule may be matched from any number of threads.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace re2 {
class RE2;
}

namespace OrvixWebSrv {

// Memory allowed per pattern, for its compiled program and its match-time state together; a pattern whose
// program needs more does not compile.
inline constexpr std::size_t kFileRuleMemoryLimit = std::size_t{2} << 20;

// The prefix that makes a rule case-sensitive; it is not part of the expression.
inline constexpr std::string_view kCaseSensitivePrefix = "(?-i)";

// A pattern that does not compile; what() is the engine's message.
class FileRuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FileRules {
public:
    // Throws FileRuleError when the pattern does not compile. A leading "(?-i)" is removed and makes the rule
    // case-sensitive; otherwise the rule ignores letter case, and a pattern of the usual form of an extension
    // list (".*\.(js|css)", optionally between "^" and "$") is kept as that list of extensions.
    explicit FileRules(std::string_view pattern);
    ~FileRules();
    FileRules(FileRules&&) noexcept;
    FileRules& operator=(FileRules&&) noexcept;
    FileRules(FileRules const&) = delete;
    FileRules& operator=(FileRules const&) = delete;

    // Whether the rule matches the whole text.
    bool matches(std::string_view text) const;

    // The extensions of an extension list, in lower case and pattern order; empty for an expression.
    std::vector<std::string> const& extensions() const noexcept { return extensions_; }

private:
    std::vector<std::string> extensions_;
    std::unique_ptr<re2::RE2> expression_;
};

// The configuration's check of a new ALLOWED_ORIGINS value, so that what it accepts also works in the
// connections: a vector, else INVALID_TYPE; each element a text (else INVALID_TYPE) that passes the screen,
// else INVALID_PARAMETER "The regular expression '<pattern>' is not safe for the following reason: <reason>",
// and compiles as a rule, else INVALID_PARAMETER "The regular expression '<pattern>' is not an
// ECMAScript-compliant regular expression: <message>". The first failure in list order is the result.
OrvixSrv::ResultPair check_allowed_origins(OrvixSrv::ConstValueRef value);

}  // namespace OrvixWebSrv
