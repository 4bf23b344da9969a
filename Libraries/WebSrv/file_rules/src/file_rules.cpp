#include "WebSrv/file_rules.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

#include "Helper/regex_screen.h"

namespace OrvixWebSrv {

namespace {

bool is_extension_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The extensions of a pattern of the form [^].*\.(a|b|...)[$] (the group may be "(?:"), each alternative
// made of word characters and hyphens; no value for any other pattern. Matching the list is then exactly
// what the expression would do: the text ends with "." and one of the alternatives, ignoring case.
std::optional<std::vector<std::string>> extension_list(std::string_view pattern) {
    if (pattern.starts_with('^')) pattern.remove_prefix(1);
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
    options.set_log_errors(false);
    auto expression = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!expression->ok()) throw FileRuleError(expression->error());
    expression_ = std::move(expression);
}

FileRules::~FileRules() = default;
FileRules::FileRules(FileRules&&) noexcept = default;
FileRules& FileRules::operator=(FileRules&&) noexcept = default;

bool FileRules::matches(std::string_view text) const {
    if (expression_ != nullptr) return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *expression_);
    // ".*" does not cross a line feed, so neither does the list. The extensions hold no ".", so the text's
    // extension is what follows its last one ("jquery.min.js" is a ".js" file).
    if (text.find('\n') != std::string_view::npos) return false;
    std::size_t const dot = text.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view const tail = text.substr(dot + 1);
    for (std::string const& extension : extensions_) {
        if (extension.size() != tail.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < tail.size() && same; ++i) same = lower(tail[i]) == extension[i];
        if (same) return true;
    }
    return false;
}

OrvixSrv::ResultPair check_allowed_origins(OrvixSrv::ConstValueRef value) {
    if (value.type() != OrvixSrv::ValueType::Vector) return OrvixSrv::ErrorValue::INVALID_TYPE;
    for (std::size_t i = 0; i < value.size(); ++i) {
        OrvixSrv::ConstValueRef const item = value[i];
        if (item.type() != OrvixSrv::ValueType::String) return OrvixSrv::ErrorValue::INVALID_TYPE;
        std::string const pattern(item.get_string());
        std::string const named = "The regular expression '" + pattern + "' is not ";
        std::string reason;
        if (!OrvixSrv::is_regex_safe(pattern, reason)) {
            return {OrvixSrv::ErrorValue::INVALID_PARAMETER, named + "safe for the following reason: " + reason};
        }
        try {
            FileRules const rule(pattern);
        } catch (FileRuleError const& error) {
            return {OrvixSrv::ErrorValue::INVALID_PARAMETER,
                    named + "an ECMAScript-compliant regular expression: " + error.what()};
        }
    }
    return OrvixSrv::ErrorValue::SUCCESS;
}

}  // namespace OrvixWebSrv
