// Users and their groups in the server's "default" configuration: the flags the login path stores, the merge
// of a user's settings, one group's file access and a new membership.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"
#include "auth/user_settings.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/server_config_keys.h"
#include "config_write.h"

namespace OrvixSrv {

namespace {

constexpr char kGroupFiles[] = "FILES";
constexpr char kGroupFileAccess[] = "FILEACCESS";
constexpr char kSettingsMember[] = "settings";

bool is_object(ValueType type) { return type == ValueType::Map || type == ValueType::Struct; }

// Puts the separator before a part only once the path holds text, so the result never starts with
// an added one.
std::string joined_path(std::initializer_list<std::string_view> parts) {
    std::string path;
    for (std::string_view const part : parts) {
        if (!path.empty()) path += SymbolPath::separator();
        path += part;
    }
    return path;
}

// Replaces a single member of the user's entry, so the user's other settings stay untouched.
ErrorValue write_user_flag(ConfigHandler& handler, Context const& caller, SessionData const& record,
                           std::string_view member, bool flag) {
    std::string const path = joined_path({kUserGroupUsers, record.auth_domain, record.user_name, member});
    return handler.write_value(Context(caller), path, Value(flag), ConfigWriteOptions(), ConfigWriteOption::kReplace)
        .result();
}

// Brings rule keys and requested paths to one kind of slash, so that either spelling matches. The
// length does not change, which lets group_file_access compare the sizes of the original keys.
std::string backslashed(std::string_view text) {
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '/', '\\');
    return copy;
}

}  // namespace

// The value is taken from the session record, so the same call sets the flag or clears it.
ErrorValue ConfigHandler::set_force_password_change(Context const& caller, SessionData const& record) {
    return write_user_flag(*this, caller, record, kUserForcePasswordChangeKey, record.force_password_change);
}

ErrorValue ConfigHandler::set_force_2fa_init(Context const& caller, SessionData const& record) {
    return write_user_flag(*this, caller, record, kUserForceTwoFactorInitKey, record.force_two_factor_init);
}

// Merges the given settings into the stored entry, writes it if something changed, and answers
// with the resulting settings. From {a: 1, b: 2} and {b: 3, c: 4} comes {a: 1, b: 3, c: 4};
// members not given are kept. Empty settings make it a plain read. The key follows the users' path
// as it stands, so to reach the entry that write_user_flag changes it must hold domain and user
// name, already joined by the separator.
ErrorValue ConfigHandler::update_user_group_users(Value const& settings, std::string const& user_key, Command& command,
                                                  bool own_settings_only, bool answer_under_settings) {
    std::string const path = joined_path({kUserGroupUsers, user_key});
    Value entry;
    get_value(ValueRef(entry), path.c_str(), kServerDomain, kDefaultConfiguration);
    // The user must exist already; no entry is created here.
    if (!is_object(entry.type())) return ErrorValue::NO_MATCHES;

    if (is_object(settings.type()) && settings.size() != 0) {
        ConstObjectView const given = ConstValueRef(settings).get_object();
        bool changed = false;
        // Both loops refuse before anything is written, so a refused member leaves the accepted ones unwritten.
        for (auto const& [key, current] : entry.get_object().entries()) {
            ConstValueRef const wanted = ConstValueRef(settings)[std::string(key).c_str()];
            // Members not given, or given with their present value, need no change.
            if (!wanted.bound() || ConstValueRef(current) == wanted) continue;
            if (own_settings_only && !is_own_user_setting(key)) return ErrorValue::UNEXPECTED_FIELD;
            current.set(wanted);
            changed = true;
        }
        for (auto const& [key, wanted] : given.entries()) {
            std::string const name(key);
            // Asked before the check for presence, so with own_settings_only a foreign member is
            // refused even when it repeats the stored value, which the first loop passes over.
            if (own_settings_only && !is_own_user_setting(name)) return ErrorValue::UNEXPECTED_FIELD;
            // Members the entry already has were settled by the first loop; only new ones are
            // inserted.
            if (entry.contains(name.c_str())) continue;
            entry.get_object().insert(name, wanted);
            changed = true;
        }
        if (changed) {
            IConfigFlowHost* const host = flow_host_.load();
            // The write runs under the server's context rather than the user's, so
            // own_settings_only is what limits the members a user may change here.
            Context const server = host != nullptr ? host->server_context() : Context(kServerDomain);
            ErrorValue const written =
                write_value(server, path, entry, ConfigWriteOptions(), ConfigWriteOption::kReplace).result();
            if (written != ErrorValue::SUCCESS) return written;
        }
    }

    Value answer = user_settings_to_value(ConstValueRef(entry));
    if (answer_under_settings) {
        ValueRef const read = command.read_value();
        // An object already in the read value keeps its other members; anything else becomes a
        // struct to hold the settings.
        if (!is_object(read.type())) read.set_type(ValueType::Struct);
        read.get_object().insert_or_update(kSettingsMember, std::move(answer));
    } else {
        command.set_read_value(std::move(answer));
    }
    return ErrorValue::SUCCESS;
}

// Finds the access a group has to a file path: the longest rule key that the path starts with
// decides, whatever the order of the rules. For "/a/b/x", a rule "/a/b" of 3 wins over "/a" of 1.
// The caller's match_flags say whether case may be ignored, and get kFileMatchIgnoredCase added
// when a rule matched only that way.
uint8_t ConfigHandler::group_file_access(ConstValueRef group, std::string_view group_name, std::string_view path,
                                         uint8_t default_access, uint32_t& match_flags) {
    if (group_name == kAdministratorsGroup) return 3;

    std::string const target = backslashed(path);
    bool matched = false;
    bool matched_exact = false;
    std::size_t longest = 0;
    uint8_t access = 0;
    ConstValueRef const rules = group[kGroupFiles];
    if (rules.bound() && is_object(rules.type())) {
        for (auto const& [key, rule] : rules.get_object().entries()) {
            // Bytes stand for characters here: keys that match differ from the path in ASCII case at most.
            std::string_view const name(key);
            // A shorter key can no longer win, and skipping it before the match also keeps it from
            // touching match_flags.
            if (matched && name.size() < longest) continue;
            std::string const prefix = backslashed(name);
            bool const exact = std::string_view(target).starts_with(prefix);
            bool const folded =
                !exact && (match_flags & kFileMatchCaseSensitiveOnly) == 0 && Strings::istarts_with(target, prefix);
            if (!exact && !folded) continue;
            if (folded) match_flags |= kFileMatchIgnoredCase;
            auto const granted = static_cast<uint8_t>(ConstValueRef(rule).get_int32());
            // A longer key starts afresh, dropping what shorter ones granted. Equal length needs a
            // tie rule, since "a/b" and "a\b" are different keys for the same place: rules matched
            // in the same way keep only their common bits, so 3 and 1 give 1.
            if (!matched || name.size() > longest) {
                access = granted;
                matched_exact = exact;
            } else if (exact == matched_exact) {
                access &= granted;
            } else if (exact) {
                // Of equal length, an exact-case rule wins over one that matched only without regard to case.
                access = granted;
                matched_exact = true;
            }
            matched = true;
            longest = name.size();
        }
    }
    if (matched) return access;
    // With no matching rule, the group's mask cuts down the default: default 3 with mask 1 gives
    // 1.
    return static_cast<uint8_t>(default_access & group[kGroupFileAccess].get_int32());
}

// Reads the user's list of groups, appends the group and writes the whole list back. A user who is
// already a member gets SUCCESS without a write.
ErrorValue ConfigHandler::add_user_to_group(Context const& context, std::string const& domain, std::string const& group,
                                            std::string const& user) {
    std::string const path = joined_path({kUserGroupUsers, domain, user, kUserGroupsKey});
    Value list;
    get_value(ValueRef(list), path.c_str(), kServerDomain, kDefaultConfiguration);
    if (list.type() == ValueType::Vector) {
        for (uint64_t index = 0; index < list.size(); ++index) {
            ConstValueRef const element = ConstValueRef(list)[index];
            if (element.type() == ValueType::String && group == element.get_string()) return ErrorValue::SUCCESS;
        }
    } else {
        // A missing list, or a value of another type, is replaced by an empty vector, so the group
        // becomes its first element.
        list = Value();
        list.set_type(ValueType::Vector);
    }
    list.get_vector() << Value(std::string_view(group));
    return write_value(context, path, list, ConfigWriteOptions(), ConfigWriteOption::kReplace).result();
}

}  // namespace OrvixSrv
