// Virtual directories and the file access of a caller: where a request path lies on disk, and what the
// FILESREGEX, FILES and user-group rules of the server configuration let the caller do with it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/numbers.h"
#include "Helper/path_text.h"
#include "Helper/path_validation.h"
#include "Helper/string_helper.h"
#include "Helper/value_types.h"
#include "WebSrv/file_rules.h"
#include "config/config_handler.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr char kVirtualDirectoriesKey[] = "VIRTUALDIRECTORIES";
constexpr char kFilesKey[] = "FILES";
constexpr char kFilesRegexKey[] = "FILESREGEX";
// Members of a rule in FILES.
constexpr char kRuleLoginPage[] = "LOGINPAGE";
constexpr char kRuleHeaders[] = "FILESHTTPHEADERS";
constexpr char kRuleStatusCode[] = "HTTPSTATUSCODE";
constexpr char kRuleAccess[] = "ACCESS";
// The server's own pages; no virtual directory may take them over.
constexpr std::string_view kConfigPages = "/Config";

bool is_rule_object(ConstValueRef value) { return value.bound() && is_object_type(value.type()); }

// A member that is Null counts as not set, so the rule then leaves that setting to other rules.
bool sets(ConstValueRef rule, char const* member) {
    ConstValueRef const value = rule[member];
    return value.bound() && value.type() != ValueType::Null;
}

std::string member_text(ConstValueRef rule, char const* member) {
    ConstValueRef const value = rule[member];
    if (!value.bound() || value.type() == ValueType::Null) return {};
    return Strings::value_to_text(value);
}

int32_t status_code_of(ConstValueRef rule) {
    return static_cast<int32_t>(Strings::to_int64(member_text(rule, kRuleStatusCode)));
}

// Keeps the low eight bits of the number, so 259 becomes 3.
uint8_t access_of(ConstValueRef rule) { return static_cast<uint8_t>(rule[kRuleAccess].get_int32()); }

// 2 when the path begins with the key byte for byte; 1 when it does only without regard to case (unless
// case-sensitive matches are all that is asked for), which is noted in the flags; 0 otherwise.
int file_rule_match(std::string_view path, std::string_view key, uint32_t& flags) {
    // The key is a plain prefix and need not end at a '/': "/doc" matches "/docs/a.txt" as well as
    // "/doc/a.txt".
    if (path.starts_with(key)) return 2;
    // With this flag a match that differs in case counts as none, and the flags stay as they are.
    if ((flags & ConfigHandler::kFileMatchCaseSensitiveOnly) != 0) return 0;
    if (!Strings::istarts_with(path, key)) return 0;
    flags |= ConfigHandler::kFileMatchIgnoredCase;
    return 1;
}

// Whether the rule of `key` beats the one that holds the slot's setting so far; the slot then records it.
bool takes_setting(FileRuleSlot& slot, std::string_view key, bool exact) {
    // Each setting has a slot of its own, so the login page can come from one rule and the access
    // from another. The slot changes only when the new key wins, and the caller must then store
    // that rule's value to keep the two in step.
    if (!ConfigHandler::file_rule_precedes(slot, key.size(), key, exact)) return false;
    slot = FileRuleSlot{key.size(), std::string(key), true, exact};
    return true;
}

// Whether the rest of a request path below its virtual directory stays below it as text: no component is
// "." or "..".
bool stays_below(std::string_view rest) {
    // Whole components are compared, so "a/../b" is refused while "a..b" passes.
    for (std::string_view const component : Strings::split_views(rest, "/")) {
        if (component == "." || component == "..") return false;
    }
    return true;
}

}  // namespace

// The cache is the process-wide one that apply_regex_rules uses, so clearing it affects each
// ConfigHandler in the process.
void ConfigHandler::clear_regex_cache() { OrvixWebSrv::CompiledFileRules::process().clear(); }

// ---- Virtual directories

VirtualDirectoryMatch ConfigHandler::resolve_virtual_directory(std::string_view path,
                                                               ConstValueRef virtual_directories) {
    // The match itself judges the path as text. The target is then checked against the physical
    // directory, and when that fails the whole match is dropped, its name included.
    VirtualDirectoryMatch match = match_virtual_directory(path, virtual_directories);
    if (match.resolved() && !File::resolves_inside(match.target_path, match.physical_path))
        return VirtualDirectoryMatch();
    return match;
}

VirtualDirectoryMatch ConfigHandler::match_virtual_directory(std::string_view path, ConstValueRef virtual_directories) {
    VirtualDirectoryMatch match;
    // Refuses "/Config" and "/Config/x", while "/Configs" can still be a virtual directory.
    if (path == kConfigPages || (path.starts_with(kConfigPages) && path.substr(kConfigPages.size()).starts_with('/'))) {
        return match;
    }
    if (!virtual_directories.bound() || !is_object_type(virtual_directories.type())) return match;

    bool found = false;
    std::string_view best;
    ConstValueRef folder;
    for (auto const& [key, value] : virtual_directories.get_object().entries()) {
        std::string_view const name(key);
        if (name.empty()) continue;
        // A name has to end where a component ends: "/docs" matches "/docs" and "/docs/a" but not
        // "/docsx". The root "/" matches every path.
        bool const matches = name == "/" || path == name ||
                             (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '/');
        // The longest name wins whatever the order of the entries: with "/", "/docs" and
        // "/docs/img", the path "/docs/img/a.png" goes to "/docs/img".
        if (matches && (!found || name.size() > best.size())) {
            found = true;
            best = name;
            folder = value;
        }
    }
    if (!found) return match;
    match.name = std::string(best);
    match.is_directory_itself = path == best;

    std::string physical = folder.type() == ValueType::String ? std::string(folder.get_string()) : std::string();
    // When the folder is no text, is empty or has a reference that cannot be expanded, the match
    // keeps its name but gets no paths.
    if (!Environment::expand_references(physical) || physical.empty()) return match;

    // The root member matches paths without their leading '/' too; the rest is what follows the name.
    std::string_view rest = path;
    // For "/docs" the path "/docs/a/b.txt" leaves "/a/b.txt"; for the root "/" the path "/a/b.txt"
    // leaves "a/b.txt".
    if (best != "/") {
        rest.remove_prefix(best.size());
    } else if (rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    // Converted before the check, so that a ".." between backslashes is seen as a component too.
    std::string const below = File::to_forward_slashes(rest);
    // A zero byte would end the path early in system calls that take C strings, so the path
    // checked and the path opened could differ. Either fault gives an empty match, not one with
    // just a name.
    if (path.find('\0') != std::string_view::npos || !stays_below(below)) return VirtualDirectoryMatch();
    // Has to come before physical is moved into the match on the next line.
    std::string target = File::combine(physical, below);
    match.physical_path = std::move(physical);
    match.target_path = std::move(target);
    return match;
}

// Reads the directories from the current configuration on each call. Callers with many paths can
// pass the value to the other overload instead.
VirtualDirectoryMatch ConfigHandler::resolve_virtual_directory(std::string_view path) {
    Value directories;
    get_value(ValueRef(directories), kVirtualDirectoriesKey, kServerDomain, kDefaultConfiguration);
    return resolve_virtual_directory(path, ConstValueRef(directories));
}

// Gives the request path with the part below the virtual directory spelled as on disk: if the file
// is Read.txt, "/docs/READ.TXT" becomes "/docs/Read.txt". Nothing is returned when the path lies
// in no virtual directory or cannot be spelled.
std::optional<std::string> ConfigHandler::canonical_virtual_path(std::string_view path,
                                                                 ConstValueRef virtual_directories) {
    VirtualDirectoryMatch const match = resolve_virtual_directory(path, virtual_directories);
    if (!match.resolved()) return std::nullopt;
    // An empty path matches the root "/", whose name is longer than the path; without the minimum,
    // substr would throw.
    std::string const rest(path.substr(std::min(path.size(), match.name.size())));
    auto [spelled, ok] = File::canonical_case_path(match.physical_path, rest);
    if (!ok) return std::nullopt;
    return match.name + spelled;
}

// Judges each listed entry below the physical directory by its request path and stops at the first
// refusal. The settings are passed in, so that all entries are held against the same rules and the
// configuration is not read again for each of them.
bool ConfigHandler::directory_fully_accessible(std::string const& request_path, std::string const& physical,
                                               FileSettings const& settings, uint8_t required) {
    // A directory that does not exist has no entries that could be refused.
    if (!File::directory_exists(physical)) return true;
    std::vector<std::string> entries;
    File::list_directory(entries, physical, File::kAnyExtension, File::kListDirectories | File::kListDescend, true);
    std::string prefix = physical;
    // With the closing '/', the prefix "/srv/a/" turns the entry "/srv/a/x/y" into "x/y", which
    // below the request path "/docs" is judged as "/docs/x/y".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::string const base = Strings::ends_with(request_path, "/") ? request_path : request_path + "/";
    for (std::string const& entry : entries) {
        std::string_view relative = entry;
        if (relative.starts_with(prefix)) relative.remove_prefix(prefix.size());
        if (relative.starts_with('/')) relative.remove_prefix(1);
        FileAccess const granted = get_file_access_with(base + std::string(relative), settings);
        if ((granted.access & required) == 0) return false;
    }
    return true;
}

// ---- File access

std::vector<UserGroupSettings> ConfigHandler::collect_group_settings(ConstValueRef groups) {
    // An empty result makes apply_file_rules skip its group step, so the access from the rules
    // stands. A list with the name of an unknown group is not empty and does go through that step.
    std::vector<UserGroupSettings> collected;
    if (!groups.bound() || groups.type() != ValueType::Vector) return collected;
    for (uint64_t i = 0; i < groups.size(); ++i) {
        ConstValueRef const name = groups[i];
        if (name.type() != ValueType::String) continue;
        UserGroupSettings entry;
        entry.name = name.get_string();
        // A group that does not exist keeps Null settings.
        get_user_group(entry.name, entry.settings);
        collected.push_back(std::move(entry));
    }
    return collected;
}

// Takes the rules, the virtual directories and the group settings together, for callers that check
// many paths through get_file_access_with.
FileSettings ConfigHandler::file_settings(ConstValueRef groups) {
    FileSettings settings;
    get_value(ValueRef(settings.files), kFilesKey, kServerDomain, kDefaultConfiguration);
    get_value(ValueRef(settings.files_regex), kFilesRegexKey, kServerDomain, kDefaultConfiguration);
    get_value(ValueRef(settings.virtual_directories), kVirtualDirectoriesKey, kServerDomain, kDefaultConfiguration);
    settings.groups = collect_group_settings(groups);
    return settings;
}

FileAccess ConfigHandler::get_file_access(std::string_view path, ConstValueRef groups) {
    Value files;
    Value files_regex;
    get_value(ValueRef(files_regex), kFilesRegexKey, kServerDomain, kDefaultConfiguration);
    get_value(ValueRef(files), kFilesKey, kServerDomain, kDefaultConfiguration);
    // The unbound reference tells evaluate_file_access to read the virtual directories itself,
    // which it does only for the paths that need them.
    return evaluate_file_access(path, files, files_regex, collect_group_settings(groups), ConstValueRef());
}

FileAccess ConfigHandler::get_file_access_with(std::string_view path, FileSettings const& settings) {
    return evaluate_file_access(path, settings.files, settings.files_regex, settings.groups,
                                settings.virtual_directories);
}

// Overwrites the whole FileAccess, so it has to run before the FILES rules put their settings on
// top.
void ConfigHandler::apply_regex_rules(FileAccess& access, std::string_view path, ConstValueRef rules) {
    FileRule rule;
    OrvixWebSrv::evaluate_file_rules(rule, path, rules, OrvixWebSrv::CompiledFileRules::process());
    access = FileAccess();
    access.login_page = std::move(rule.login_page);
    access.regex_headers = std::move(rule.http_headers);
    access.status_code = rule.http_status_code;
    access.access = static_cast<uint8_t>(rule.access);
    access.gzip = rule.enable_gzip;
    access.cache = rule.enable_cache;
    access.chunking = rule.enable_chunking;
}

// Works in three layers: the regex rules give the starting values, FILES rules replace single
// settings, and the groups then turn the resulting access into the caller's. The match flags go in
// and out: they can ask for case-sensitive matches and they report a match that ignored case.
FileAccess ConfigHandler::apply_file_rules(std::string_view path, ConstValueRef files, ConstValueRef files_regex,
                                           std::vector<UserGroupSettings> const& groups, uint32_t& match_flags) {
    FileAccess result;
    apply_regex_rules(result, path, files_regex);

    if (is_rule_object(files)) {
        FileRuleSlot login_page;
        FileRuleSlot headers;
        FileRuleSlot status_code;
        FileRuleSlot access;
        for (auto const& [name, rule] : files.get_object().entries()) {
            if (!is_rule_object(rule)) continue;
            // The path is matched against the key with forward slashes, while precedence is
            // decided on the key as it is written in the configuration.
            std::string const key = File::to_forward_slashes(name);
            int const kind = file_rule_match(path, key, match_flags);
            if (kind == 0) continue;
            bool const exact = kind == 2;
            std::string_view const written(name);
            if (sets(rule, kRuleLoginPage) && takes_setting(login_page, written, exact)) {
                result.login_page = member_text(rule, kRuleLoginPage);
            }
            if (sets(rule, kRuleHeaders) && takes_setting(headers, written, exact)) {
                result.files_headers = member_text(rule, kRuleHeaders);
            }
            if (sets(rule, kRuleStatusCode) && takes_setting(status_code, written, exact)) {
                result.status_code = status_code_of(rule);
            }
            if (sets(rule, kRuleAccess)) {
                // For the path "/DOCS/a" the keys "/docs" and "/Docs" are equally long and both
                // match only without regard to case. With ACCESS 3 and 1 the result is 3 & 1 = 1,
                // whichever entry comes first.
                if (access.set && access.key_length == written.size() && access.exact == exact) {
                    // Rules of one length and one kind of match all count.
                    result.access &= access_of(rule);
                } else if (takes_setting(access, written, exact)) {
                    result.access = access_of(rule);
                }
            }
        }
    }

    if (!groups.empty()) {
        // Each group starts from the access of the rules, not from the result of the group before
        // it, and the results are joined with OR: groups that yield 1 and 2 give the caller 3.
        // That is why result.access must not be changed inside the loop.
        uint8_t combined = 0;
        for (UserGroupSettings const& group : groups) {
            combined |= group_file_access(ConstValueRef(group.settings), group.name, path, result.access, match_flags);
        }
        result.access = combined;
    }
    return result;
}

// Judges the path as given and, if a rule matched without regard to case or the path has a short
// name in it, judges it again. The access of the second pass can only take bits away from the
// first.
FileAccess ConfigHandler::evaluate_file_access(std::string_view path, ConstValueRef files, ConstValueRef files_regex,
                                               std::vector<UserGroupSettings> const& groups,
                                               ConstValueRef virtual_directories) {
    std::string const forward = File::to_forward_slashes(path);
    uint32_t flags = 0;
    FileAccess first = apply_file_rules(forward, files, files_regex, groups, flags);
    bool const folded = (flags & kFileMatchIgnoredCase) != 0;
    bool const short_name = File::has_short_name_component(path);
    // Paths that need no second pass return here, before the virtual directories are read or a
    // spelling is looked up.
    if (!folded && !short_name) return first;

    Value current;
    // The value is declared outside this block because the reference taken from it is used further
    // down.
    if (!virtual_directories.bound()) {
        get_value(ValueRef(current), kVirtualDirectoriesKey, kServerDomain, kDefaultConfiguration);
        virtual_directories = ConstValueRef(current);
    }
    std::optional<std::string> const spelled = canonical_virtual_path(forward, virtual_directories);
    // A short name such as PROGRA~1 stands for a longer one, which the rules may name instead, so
    // they are applied to the spelled path as well. Login page, headers and status code come from
    // this second pass, and the access is what both passes grant: 3 and 1 give 1.
    if (short_name && spelled) {
        uint32_t again = 0;
        FileAccess second = apply_file_rules(*spelled, files, files_regex, groups, again);
        second.access &= first.access;
        return second;
    }
    if (!folded) return first;
    // A rule that matched only without regard to case names another file on a case-sensitive file system:
    // what it grants holds only when the path as spelled on disk, or as given when it cannot be spelled,
    // grants it too with case-sensitive matches alone.
    uint32_t strict = kFileMatchCaseSensitiveOnly;
    // The flag reaches the group rules as well as FILES. Only the access of this pass is used;
    // login page, headers and status code stay those of the first. If the first pass grants 3
    // through a rule that differs in case and this one grants 1, the caller gets 1.
    FileAccess const second = apply_file_rules(spelled ? *spelled : forward, files, files_regex, groups, strict);
    first.access &= second.access;
    return first;
}

}  // namespace OrvixSrv
