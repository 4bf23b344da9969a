// The checks that guard the files of the virtual directories and their settings: a move or copy of files
// below the virtual directories (the Rename and Copy commands), and a change of a CONFIGURATIONS entry, of
// VIRTUALDIRECTORIES or of a FILESREGEX entry before it is committed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/path_text.h"
#include "Helper/path_validation.h"
#include "Helper/regex_screen.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "WebSrv/file_rules.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

// The VIRTUALDIRECTORIES key is compared as a whole, while FILESREGEX is matched as a prefix, so
// an entry below it is reached by its longer key.
constexpr char kCheckedVirtualDirectories[] = "VIRTUALDIRECTORIES";
constexpr char kCheckedFilesRegex[] = "FILESREGEX";
constexpr char kCheckedRegexMember[] = "REGEX";
// A folder text without this mark skips the expansion and its log entries altogether.
constexpr std::string_view kPathReference = "@{";

constexpr char kVdWriteRefusedText[] = "The current user may not write to the virtual directory.";
constexpr char kVdHoldsUnwritableText[] = "The virtual directory holds files the current user cannot write.";
constexpr char kNoVirtualDirectoryText[] = "No virtual directory for given path found.";
constexpr char kMoveIntoItselfText[] =
    "Moving a file/folder is not allowed if the new path is a subdirectory of the old path.";
constexpr char kNoReadAccessText[] = "The current user has insufficient file permissions.";
constexpr char kNewPathWriteRefusedText[] = "The current user may not write to the new path.";
constexpr char kNewPathHoldsUnwritableText[] = "The new path holds files the current user cannot write.";
constexpr char kHoldsUnreadableText[] = "The directory holds files the current user cannot read.";
constexpr char kOldReadOnlyText[] = "The old directory is read-only.";
constexpr char kHoldsUnwritableText[] = "The directory holds files the current user cannot write.";

// The bound() test comes first, so the type is asked only of a value that is there.
bool checked_object(ConstValueRef value) { return value.bound() && is_object_type(value.type()); }

// A missing member and one of another type both come back as the empty string. A folder given as a
// number is therefore refused as an empty path.
std::string checked_text(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

// Why a virtual directory's member may not be committed; none when it may. `text` begins with the key, "::"
// and the member's name.
std::optional<std::string> virtual_directory_refusal(std::string const& name, ConstValueRef folder,
                                                     std::string const& text, bool creator_or_ide) {
    // "/" and "/files" pass; "files", "/files/", "/a//b" and a name with a backslash do not.
    bool const valid_name = !name.empty() && name.starts_with('/') && (name == "/" || !name.ends_with('/')) &&
                            name.find('\\') == std::string::npos && name.find("//") == std::string::npos;
    if (!valid_name) return text;

    std::string path = checked_text(folder);
    if (path.find(kPathReference) != std::string::npos) {
        // The expansion works on path in place, so the text as written is kept aside for the log
        // entries.
        std::string const written = path;
        std::string unresolved;
        if (!Environment::expand_references(path, &unresolved)) {
            // Another machine may define the variable: the member is kept unchecked.
            Log(Severity::Warning, "VIRTUALDIRECTORY_PATH_UNRESOLVED", kServerDomain)
                << std::string_view(name) << std::string_view(written)
                << std::string_view("The reference " + unresolved + " is not defined");
            return std::nullopt;
        }
        Log(Severity::Info, "VIRTUALDIRECTORY_PATH_EXPANDED", kServerDomain)
            << std::string_view(name) << std::string_view(written) << std::string_view(path);
    }
    // Tested after the expansion, so a reference that expands to nothing is refused as well.
    if (path.empty()) return text + " (empty path)";
    // A lone "/" is refused in every mode. Any other path with a leading slash is accepted at once
    // in creator or IDE mode, and otherwise goes on to the general path test below.
    if (path.starts_with('/')) {
        if (path == "/") return text + " (/)";
        if (creator_or_ide) return std::nullopt;
    }
    if (File::is_drive_root(path) || !File::is_valid_path(path)) return text + " (" + path + ")";
    return std::nullopt;
}

}  // namespace

// Checks the request and, when nothing stands against it, also carries out the copy or move. With
// auth_required unset the user-dependent tests are skipped, but the tests of the paths themselves
// and the read-only rule for a move still apply.
ResultPair ConfigHandler::check_move(std::string const& old_path, std::string const& new_path,
                                     ValueRecord const& groups, bool copy) {
    bool const checks = groups.auth_required;
    // Taken once and used for both lookups and all access tests, so the whole decision rests on
    // one state of the settings.
    FileSettings const settings = file_settings(ConstValueRef(groups.groups));
    ConstValueRef const directories(settings.virtual_directories);
    VirtualDirectoryMatch const old_match = resolve_virtual_directory(old_path, directories);
    VirtualDirectoryMatch const new_match = resolve_virtual_directory(new_path, directories);
    auto may = [&](std::string const& path, uint8_t bits) {
        return get_file_access_with(path, settings).has_access(bits);
    };

    // When the old path is a virtual directory itself, no file is touched: the caller gets SKIP
    // once the write tests pass. This comes before the new path is judged, so a new path outside
    // the virtual directories does not turn the answer into INVALID_PATH.
    if (old_match.is_directory_itself) {
        if (checks && !may(old_path, kFileAccessWrite)) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kVdWriteRefusedText);
        }
        if (checks && !directory_fully_accessible(old_path, old_match.target_path, settings, kFileAccessWrite)) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kVdHoldsUnwritableText);
        }
        return ResultPair(ErrorValue::SKIP);
    }
    // An empty target means that the path lies below no virtual directory.
    if (old_match.target_path.empty() || new_match.target_path.empty()) {
        return ResultPair(ErrorValue::INVALID_PATH, kNoVirtualDirectoryText);
    }
    std::string_view const old_target = old_match.target_path;
    std::string_view const new_target = new_match.target_path;
    // The slash after the common part tells a subdirectory from a sibling: a move from "/data/a"
    // to "/data/a/b" is refused, one to "/data/ab" is not. The resolved targets are compared, so
    // two virtual directories over the same folder tree are covered too.
    if (!copy && new_target.starts_with(old_target) && new_target.substr(old_target.size()).starts_with('/')) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kMoveIntoItselfText);
    }
    if (checks && !may(old_path, kFileAccessRead))
        return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kNoReadAccessText);
    if (checks) {
        if (!may(new_path, kFileAccessWrite))
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kNewPathWriteRefusedText);
        // The right to the new path alone is not enough, since files already below it may have
        // rules of their own.
        if (!directory_fully_accessible(new_path, new_match.target_path, settings, kFileAccessWrite)) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kNewPathHoldsUnwritableText);
        }
    }
    // A copy leaves the source as it is, so read access to its files is enough; the write tests on
    // the old path further down concern the move only.
    if (copy) {
        if (checks && !directory_fully_accessible(old_path, old_match.target_path, settings, kFileAccessRead)) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kHoldsUnreadableText);
        }
        bool const copied = File::copy_directory(old_match.target_path, new_match.target_path, {});
        return ResultPair(copied ? ErrorValue::SUCCESS : ErrorValue::FAIL);
    }
    // Read without write forbids the move whoever asks: the files would leave a read-only place.
    if (get_file_access_with(old_path, settings).access == kFileAccessRead) {
        // The test is for exactly read: an access value that holds write besides read goes on.
        return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kOldReadOnlyText);
    }
    // A move takes the files away from the old path, hence write access to everything below it.
    if (checks && !directory_fully_accessible(old_path, old_match.target_path, settings, kFileAccessWrite)) {
        return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kHoldsUnwritableText);
    }
    bool const moved = File::move_path(old_match.target_path, new_match.target_path, File::kMoveCopyFallback);
    return ResultPair(moved ? ErrorValue::SUCCESS : ErrorValue::FAIL);
}

// None means that the key is not one of those handled here, a default ResultPair accepts the
// change, and anything else refuses it. While starting, a faulty entry can be collected and taken
// out of the value instead, so value may be altered on return.
std::optional<ResultPair> ConfigHandler::validate_file_settings(Context const& context, std::string const& key,
                                                                ValueRef value, bool starting) {
    std::string_view const configurations = kConfigurationsKey;
    // The length test leaves out the bare key, so this branch sees only what lies below it.
    if (key.size() > configurations.size() && key.starts_with(configurations)) {
        std::string const name = checked_text(value);
        if (!File::is_valid_name(name)) return ResultPair(ErrorValue::INVALID_PATH, key + " (" + name + ")");
        Value current;
        get_value(ValueRef(current), key.c_str(), context.domain(), kDefaultConfiguration);
        // Read before the commit, while the old name can still be looked up.
        std::string const previous = checked_text(current);
        // The configuration the entry named goes once the change is applied.
        if (!previous.empty() && previous != name) add_pending_configuration(previous);
        return ResultPair();
    }

    if (key == kCheckedVirtualDirectories) {
        if (!checked_object(value)) return ResultPair(ErrorValue::INVALID_TYPE);
        // The pointer is loaded once, so the null test and both calls use the same host. Without a
        // host the stricter path rules apply.
        IConfigFlowHost* const flow = flow_host_.load();
        bool const creator_or_ide = flow != nullptr && (flow->creator_mode() || flow->ide_mode());
        // Refused names are gathered first and removed after the loop, because removing a member
        // would disturb the entries being walked.
        std::vector<std::string> dropped;
        for (auto const& [member, folder] : value.get_object().entries()) {
            std::string const name(member);
            std::string const entry = key + SymbolPath::separator() + name;
            try {
                if (std::optional<std::string> refused =
                        virtual_directory_refusal(name, folder, entry, creator_or_ide)) {
                    // Thrown rather than returned, so that a refusal and an exception raised by
                    // the checks themselves end in the same handler.
                    throw HmiSrvException(ErrorValue::INVALID_PATH, std::move(*refused));
                }
            } catch (HmiSrvException const& failure) {
                // Outside start-up the first refused member refuses the whole object. During
                // start-up a collected member is only dropped and the others stay.
                if (!starting || !collect_invalid_entry(context, entry)) return failure.to_result_pair();
                dropped.push_back(name);
            }
        }
        for (std::string const& name : dropped) value.get_object().remove(name);
        return ResultPair();
    }

    if (key.starts_with(kCheckedFilesRegex) && checked_object(value)) {
        ValueRef const regex = value[kCheckedRegexMember];
        // An entry without a REGEX text is left undecided rather than accepted.
        if (!regex.bound() || regex.type() != ValueType::String) return std::nullopt;
        // Owns the text that expression views, so it has to outlive the screening.
        std::string const pattern = regex.get_string();
        std::string_view expression = pattern;
        // The prefix is not part of the expression and is cut off for the screening only;
        // FileRules receives the pattern with it.
        if (expression.starts_with(OrvixWebSrv::kCaseSensitivePrefix)) {
            expression.remove_prefix(OrvixWebSrv::kCaseSensitivePrefix.size());
        }
        // Starts out as SUCCESS; a failed screening or compilation replaces it.
        ResultPair refusal;
        std::string reason;
        if (!is_regex_safe(expression, reason)) {
            refusal =
                ResultPair(ErrorValue::INVALID_PARAMETER,
                           "The regular expression '" + pattern + "' is not safe for the following reason: " + reason);
        } else {
            try {
                // Built only to provoke a FileRuleError; the compiled rules are dropped at once.
                OrvixWebSrv::FileRules const compiled(pattern);
            } catch (OrvixWebSrv::FileRuleError const& error) {
                refusal = ResultPair(ErrorValue::INVALID_PARAMETER, error.what());
            }
        }
        if (refusal != ErrorValue::SUCCESS) {
            // A stored pattern that no longer passes must not keep the server from starting: it is emptied,
            // and an empty pattern matches nothing.
            if (!starting || !collect_invalid_entry(context, key)) return refusal;
            // The member is reached through a reference into value, so the emptied pattern is what
            // gets committed.
            regex.set(std::string_view());
        }
        // Reached for an accepted and for an emptied pattern; a refused change has returned above
        // and leaves the cache as it was.
        clear_regex_cache();
        return ResultPair();
    }
    return std::nullopt;
}

}  // namespace OrvixSrv
