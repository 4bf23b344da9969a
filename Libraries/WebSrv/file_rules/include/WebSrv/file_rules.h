#pragma once

// A compiled file rule: a configured pattern (an allowed origin, a web files' rule) matched against a whole
// text. The patterns come from the configuration, and the texts they are matched against from clients, so
// they run on an engine that matches in linear time, each under a fixed memory limit; constructs that need
// backtracking (look-around, back-references) do not compile. Callers screen a pattern with
// `OrvixSrv::is_regex_safe` before they compile it.
//
// Immutable once built: one rule may be matched from any number of threads.

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/file_host.h"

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
    // The same match; on a match of an expression `groups` holds the text of each capture group in order
    // (empty for a group that took no part), for an extension list it is left empty.
    bool matches(std::string_view text, std::vector<std::string>& groups) const;

    // The extensions of an extension list, in lower case and pattern order; empty for an expression.
    std::vector<std::string> const& extensions() const noexcept { return extensions_; }

private:
    std::vector<std::string> extensions_;
    std::unique_ptr<re2::RE2> expression_;
};

// The compiled rules of the web files' rule lists (FILESREGEX), one per pattern text exactly as written,
// shared by the file handler and the configuration's file-access evaluation. A pattern is compiled once
// and the rule shared by copy, so matching runs outside the lock. A pattern that does not compile is kept as
// such, so that it is reported once and not compiled on every request; `clear` forgets everything, which
// the configuration does when a rule list is written. Any thread.
class CompiledFileRules {
public:
    // The one table of the process.
    static CompiledFileRules& process();

    struct Found {
        // Null for a pattern that does not compile.
        std::shared_ptr<FileRules const> rule;
        // The engine's message for such a pattern.
        std::string error;
        // This call found the pattern invalid for the first time since it was last cleared.
        bool first_failure = false;
    };
    Found find(std::string const& pattern) EXCLUDES(mutex_);
    void clear() EXCLUDES(mutex_);
    std::size_t size() const EXCLUDES(mutex_);

private:
    struct Entry {
        std::shared_ptr<FileRules const> rule;
        std::string error;
    };
    mutable OrvixSrv::Mutex mutex_;
    std::map<std::string, Entry, std::less<>> rules_ GUARDED_BY(mutex_);
};

// Evaluates a rule list for a request path into `out`, which starts from the defaults of `FileRule`. Every
// entry (a map) with a non-empty REGEX is tried in list order; each matching entry sets LOGINPAGE,
// HTTPSTATUSCODE, FILESHTTPHEADERS (its "$n" replaced by capture group n, counted from the highest down so
// that "$12" is not read as "$1" and a "2"), ENABLE_GZIP, ENABLE_CACHE and ENABLE_CHUNKING, each to its
// default when the entry leaves it out, and ACCESS only when the entry has it: for each field the last
// matching entry decides. An entry whose REGEX does not compile never matches; the first time it is met its
// pattern and the engine's message are logged (Diagnostics "ERROR"), and the rest of the list still counts.
void evaluate_file_rules(OrvixSrv::FileRule& out, std::string_view path, OrvixSrv::ConstValueRef list,
                         CompiledFileRules& rules);

// The configuration's check of a new ALLOWED_ORIGINS value, so that what it accepts also works in the
// connections: a vector, else INVALID_TYPE; each element a text (else INVALID_TYPE) that passes the screen,
// else INVALID_PARAMETER "The regular expression '<pattern>' is not safe for the following reason: <reason>",
// and compiles as a rule, else INVALID_PARAMETER "The regular expression '<pattern>' is not an
// ECMAScript-compliant regular expression: <message>". The first failure in list order is the result.
OrvixSrv::ResultPair check_allowed_origins(OrvixSrv::ConstValueRef value);

}  // namespace OrvixWebSrv
