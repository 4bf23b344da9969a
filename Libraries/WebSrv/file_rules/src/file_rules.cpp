/*
 * Compiles configured patterns and matches them against whole texts, either as a plain list of
 * file extensions or as an RE2 expression. `CompiledFileRules` keeps one result per pattern text,
 * failures included, behind a mutex, and hands out shared pointers so that matching needs no lock.
 * `evaluate_file_rules` looks up each entry's pattern there and copies the settings of matching
 * entries into the result. `check_allowed_origins` screens and compiles patterns directly, without
 * touching the table.
 */
#include "WebSrv/file_rules.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include "Helper/log.h"
#include "Helper/numbers.h"
#include "Helper/regex_screen.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"

namespace OrvixWebSrv {

namespace {

// None of these characters has a special meaning in an expression, so an alternative made of them
// is literal text. The missing "." also matters: `matches` compares only what follows the last
// one.
bool is_extension_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Changes ASCII letters only and ignores the process locale; other bytes pass through unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The extensions of a pattern of the form [^].*\.(a|b|...)[$] (the group may be "(?:"), each alternative
// made of word characters and hyphens; no value for any other pattern. Matching the list is then exactly
// what the expression would do: the text ends with "." and one of the alternatives, ignoring case.
std::optional<std::vector<std::string>> extension_list(std::string_view pattern) {
    if (pattern.starts_with('^')) pattern.remove_prefix(1);
    // A pattern ending in "\$" means a literal dollar sign, so it is kept; the test for ")" below
    // then turns the pattern down.
    if (pattern.ends_with('$') && !pattern.ends_with("\\$")) pattern.remove_suffix(1);
    constexpr std::string_view kHead = ".*\\.(";
    if (!pattern.starts_with(kHead) || !pattern.ends_with(')')) return std::nullopt;
    pattern.remove_prefix(kHead.size());
    pattern.remove_suffix(1);
    if (pattern.starts_with("?:")) pattern.remove_prefix(2);
    std::vector<std::string> extensions;
    while (true) {
        std::size_t const bar = pattern.find('|');
        std::string_view const item = pattern.substr(0, bar);
        // An empty alternative, as in "(js|)", would match a text ending in ".", so such a pattern
        // is left to the expression engine.
        if (item.empty()) return std::nullopt;
        std::string extension;
        for (char const c : item) {
            if (!is_extension_char(c)) return std::nullopt;
            extension.push_back(lower(c));
        }
        extensions.push_back(std::move(extension));
        if (bar == std::string_view::npos) break;
        pattern.remove_prefix(bar + 1);
    }
    return extensions;
}

}  // namespace

// Sets either `extensions_` or `expression_`, and `matches` chooses its path by whether
// `expression_` is null. A case-sensitive rule never becomes a list, because the list comparison
// ignores case.
FileRules::FileRules(std::string_view pattern) {
    bool const case_sensitive = pattern.starts_with(kCaseSensitivePrefix);
    if (case_sensitive) {
        pattern.remove_prefix(kCaseSensitivePrefix.size());
    } else if (auto list = extension_list(pattern)) {
        extensions_ = std::move(*list);
        return;
    }
    re2::RE2::Options options;
    options.set_case_sensitive(case_sensitive);
    options.set_max_mem(static_cast<int64_t>(kFileRuleMemoryLimit));
    // The engine's message travels in the exception instead, so the caller decides whether to log
    // it.
    options.set_log_errors(false);
    auto expression = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    // RE2 reports a bad pattern through ok() and does not throw by itself.
    if (!expression->ok()) throw FileRuleError(expression->error());
    expression_ = std::move(expression);
}

// Defined here because the header only declares RE2, and the unique_ptr needs the complete type to
// delete it.
FileRules::~FileRules() = default;
FileRules::FileRules(FileRules&&) noexcept = default;
FileRules& FileRules::operator=(FileRules&&) noexcept = default;

bool FileRules::matches(std::string_view text, std::vector<std::string>& groups) const {
    groups.clear();
    if (expression_ == nullptr) return matches(text);
    int const count = expression_->NumberOfCapturingGroups();
    if (count <= 0) return matches(text);
    // FullMatchN wants an array of pointers to Arg, each Arg pointing at the piece to fill. The
    // three vectors get their final size first, since growing one later would invalidate those
    // pointers.
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count));
    std::vector<re2::RE2::Arg> arguments(pieces.size());
    std::vector<re2::RE2::Arg const*> pointers(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        arguments[i] = &pieces[i];
        pointers[i] = &arguments[i];
    }
    if (!re2::RE2::FullMatchN(re2::StringPiece(text.data(), text.size()), *expression_, pointers.data(), count)) {
        return false;
    }
    // The pieces point into `text`, so they are copied into strings that can outlive it.
    groups.reserve(pieces.size());
    // A group that took no part has no data, and reads empty.
    for (re2::StringPiece const& piece : pieces) groups.emplace_back(piece.data() != nullptr ? piece : "");
    return true;
}

bool FileRules::matches(std::string_view text) const {
    if (expression_ != nullptr) return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *expression_);
    // ".*" does not cross a line feed, so neither does the list. The extensions hold no ".", so the text's
    // extension is what follows its last one ("jquery.min.js" is a ".js" file).
    if (text.find('\n') != std::string_view::npos) return false;
    std::size_t const dot = text.rfind('.');
    if (dot == std::string_view::npos) return false;
    // For "a.js/b" the tail is "js/b", which equals no extension, so a dot in a directory name
    // does not match.
    std::string_view const tail = text.substr(dot + 1);
    for (std::string const& extension : extensions_) {
        // Equal lengths also keep the index into `extension` within range below.
        if (extension.size() != tail.size()) continue;
        bool same = true;
        // Only the text is lowered here; the stored extensions were lowered when the rule was
        // built.
        for (std::size_t i = 0; i < tail.size() && same; ++i) same = lower(tail[i]) == extension[i];
        if (same) return true;
    }
    return false;
}

CompiledFileRules& CompiledFileRules::process() {
    // Built on first use; the language makes that initialization thread-safe.
    static CompiledFileRules rules;
    return rules;
}

CompiledFileRules::Found CompiledFileRules::find(std::string const& pattern) {
    {
        OrvixSrv::MutexLock const lock(mutex_);
        auto const found = rules_.find(pattern);
        if (found != rules_.end()) return Found{found->second.rule, found->second.error, false};
    }
    // Compiled outside the lock: two threads meeting a new pattern at once compile it twice, and the first
    // to store it wins.
    Entry entry;
    try {
        entry.rule = std::make_shared<FileRules const>(pattern);
    } catch (FileRuleError const& error) {
        entry.error = error.what();
    }
    OrvixSrv::MutexLock const lock(mutex_);
    // If another thread stored the pattern first, try_emplace keeps that entry and `inserted` is
    // false. Both callers then return the same stored rule, and only one of them sees
    // `first_failure`.
    auto const [stored, inserted] = rules_.try_emplace(pattern, std::move(entry));
    return Found{stored->second.rule, stored->second.error, inserted && !stored->second.rule};
}

void CompiledFileRules::clear() {
    OrvixSrv::MutexLock const lock(mutex_);
    // Rules already handed out stay alive through their shared pointers, so a match in progress is
    // not disturbed.
    rules_.clear();
}

std::size_t CompiledFileRules::size() const {
    OrvixSrv::MutexLock const lock(mutex_);
    // Patterns that did not compile are counted too.
    return rules_.size();
}

namespace {

std::string text_member(OrvixSrv::ConstValueRef entry, char const* name) {
    OrvixSrv::ConstValueRef const member = entry[name];
    return member.type() == OrvixSrv::ValueType::Null ? std::string() : std::string(member.get_string());
}

// A Bool member, `absent` when the entry leaves it out.
bool switch_member(OrvixSrv::ConstValueRef entry, char const* name, bool absent) {
    OrvixSrv::ConstValueRef const member = entry[name];
    return member.isset() ? member.get_bool() : absent;
}

// "$n" becomes group n, from the highest number down, so that "$12" is never taken for "$1" and a "2".
std::string with_groups(std::string headers, std::vector<std::string> const& groups) {
    // Stops at 1, so the unsigned counter never wraps; with no groups, as for an extension list,
    // the headers come back unchanged.
    for (std::size_t n = groups.size(); n >= 1; --n) {
        OrvixSrv::Strings::replace_all(headers, "$" + std::to_string(n), groups[n - 1]);
    }
    return headers;
}

}  // namespace

void evaluate_file_rules(OrvixSrv::FileRule& out, std::string_view path, OrvixSrv::ConstValueRef list,
                         CompiledFileRules& rules) {
    // Nothing from an earlier evaluation survives, and a list that is not a vector yields plain
    // defaults.
    out = OrvixSrv::FileRule{};
    if (list.type() != OrvixSrv::ValueType::Vector) return;
    std::vector<std::string> groups;
    for (uint64_t i = 0; i < list.size(); ++i) {
        OrvixSrv::ConstValueRef const entry = list[i];
        OrvixSrv::ValueType const type = entry.type();
        if (type != OrvixSrv::ValueType::Map && type != OrvixSrv::ValueType::Struct) continue;
        OrvixSrv::ConstValueRef const regex = entry["REGEX"];
        if (regex.type() != OrvixSrv::ValueType::String || *regex.get_string() == '\0') continue;
        std::string const pattern = regex.get_string();
        CompiledFileRules::Found const found = rules.find(pattern);
        if (!found.rule) {
            if (found.first_failure) {
                OrvixSrv::Log(OrvixSrv::Severity::Diagnostics, "ERROR", OrvixSrv::kServerDomain)
                    << ("FILESREGEX " + pattern) << found.error;
            }
            continue;
        }
        if (!found.rule->matches(path, groups)) continue;
        // From here each field is overwritten, even by an entry that omits it. If the first match
        // sets LOGINPAGE and ACCESS and a second match has neither, the login page ends up empty
        // but the access value stays.
        out.regex = pattern;
        out.login_page = text_member(entry, "LOGINPAGE");
        OrvixSrv::ConstValueRef const status = entry["HTTPSTATUSCODE"];
        // The status may be configured as text or as a number.
        out.http_status_code = static_cast<int32_t>(status.type() == OrvixSrv::ValueType::String
                                                        ? OrvixSrv::Strings::to_int64(status.get_string())
                                                        : status.get_int64());
        out.http_headers = with_groups(text_member(entry, "FILESHTTPHEADERS"), groups);
        out.enable_gzip = switch_member(entry, "ENABLE_GZIP", false);
        out.enable_cache = switch_member(entry, "ENABLE_CACHE", true);
        out.enable_chunking = switch_member(entry, "ENABLE_CHUNKING", true);
        OrvixSrv::ConstValueRef const access = entry["ACCESS"];
        // Keeps the low eight bits, so 256 becomes 0 and -1 becomes 255.
        if (access.isset()) out.access = access.get_int32() & 0xFF;
    }
}

OrvixSrv::ResultPair check_allowed_origins(OrvixSrv::ConstValueRef value) {
    if (value.type() != OrvixSrv::ValueType::Vector) return OrvixSrv::ErrorValue::INVALID_TYPE;
    for (std::size_t i = 0; i < value.size(); ++i) {
        OrvixSrv::ConstValueRef const item = value[i];
        if (item.type() != OrvixSrv::ValueType::String) return OrvixSrv::ErrorValue::INVALID_TYPE;
        std::string const pattern(item.get_string());
        std::string const named = "The regular expression '" + pattern + "' is not ";
        std::string reason;
        // The screen runs first, so a pattern it turns down is never compiled.
        if (!OrvixSrv::is_regex_safe(pattern, reason)) {
            return {OrvixSrv::ErrorValue::INVALID_PARAMETER, named + "safe for the following reason: " + reason};
        }
        try {
            // Built only to see whether the constructor throws, then discarded; this is the same
            // compilation a `FileRules` user gets.
            FileRules const rule(pattern);
        } catch (FileRuleError const& error) {
            return {OrvixSrv::ErrorValue::INVALID_PARAMETER,
                    named + "an ECMAScript-compliant regular expression: " + error.what()};
        }
    }
    // An empty vector also ends here and is accepted.
    return OrvixSrv::ErrorValue::SUCCESS;
}

}  // namespace OrvixWebSrv
