// The server's own questions before a change, deletion, rename, import or export of its configuration: the
// built-in users and the administrator's membership, the symbol entries that map server symbols onto other
// domains, the extension entries, domain names, the auto-login user, persisted sessions, and the secrets of
// the TLS and OAuth 2.0 settings. A refusal is a ResultPair with the code and text the client gets.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/string_helper.h"
#include "Helper/user_names.h"
#include "auth/oauth_helper.h"
#include "auth/user_settings.h"
#include "config/config_apply_host.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/configuration_reads.h"
#include "config/remote_server_secrets.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

// Names here are unique within the configuration part: its files are compiled together in batches.
constexpr std::string_view kCheckSeparator = "::";
constexpr char kCheckedDynamic[] = "DYNAMIC";
constexpr char kCheckedDomain[] = "DOMAIN";
constexpr char kCheckedMapping[] = "MAPPING";
constexpr char kExtensionRequired[] = "REQUIRED";
constexpr char kBuiltInGuest[] = "__SystemGuest";
constexpr char kBuiltInAdministrator[] = "__SystemAdministrator";
constexpr char kBuiltInUser[] = "__SystemUser";
constexpr char kBuiltInUsersPath[] = "USERGROUPUSERS::OrvixUserManagement";
constexpr char kAdministratorGroupsPath[] =
    "USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator::USERGROUPUSERS_GROUPS";
constexpr std::array<char const*, 3> kBuiltInUsers{kBuiltInGuest, kBuiltInAdministrator, kBuiltInUser};
// The entries the server cannot run without, and the maps that hold them.
constexpr std::array<std::string_view, 7> kProtectedPaths{
    "USERGROUPUSERS::OrvixUserManagement::__SystemGuest",
    "USERGROUPUSERS::OrvixUserManagement::__SystemUser",
    "USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator",
    "SYMBOLS::OrvixSrv.Config",
    "USERGROUPUSERS::OrvixUserManagement",
    "USERGROUPUSERS",
    "SYMBOLS",
};
constexpr std::array<char const*, 6> kExportSecretKeys{"CERTIFICATE",         "KEY",         "SELFSIGNEDROOTCA",
                                                       "SELFSIGNEDROOTCAKEY", "KEYPASSWORD", "CLIENTCERTIFICATE"};
constexpr char kClientCertificateKey[] = "CLIENTCERTIFICATE";
// Applied by the commit of the change (on_change refreshes the host).
constexpr std::array<std::string_view, 4> kFloodProtectionKeys{
    "FLOODPROTECTION", "HTTP_FLOODPROTECTION", "SUBSCRIPTION_FLOODPROTECTION", "FLOODPROTECTION_LOG_INTERVAL"};
// Uploads shorter than this fail on slow links; a shorter stored value is raised at start-up.
constexpr int64_t kMinimumUploadTimeoutMs = 60'000;
constexpr int64_t kMinimumUploadTimeoutNs = 60'000'000'000;

constexpr char kInvalidDomainText[] = " is an invalid domain name.";
constexpr char kAutoLoginInIdeText[] = "Auto login user cannot be changed in IDE mode.";
constexpr char kSessionStorageText[] = "SESSIONSTORAGE can only be written by the server.";
constexpr char kServerSymbolMissingText[] = "SYMBOLS::OrvixSrv.Config";
constexpr char kMarkDynamicText[] = "Marking non-dynamic mapped symbols as dynamic is not allowed.";
constexpr char kChangeDomainText[] = "Changing the domain of non-dynamic mapped symbols is not allowed.";
constexpr char kChangeMappingText[] = "Changing the mapping path of non-dynamic mapped symbols is not allowed.";
constexpr char kRemoveSymbolText[] = "Non-dynamic symbols can not be removed.";
constexpr char kRemoveDynamicText[] = "Non-dynamic mapped symbols can not be made dynamic by removing this field.";
constexpr char kRemoveDomainText[] = "The domain of non-dynamic mapped symbols can not be removed.";
constexpr char kRemoveMappingText[] = "The mapping path of non-dynamic mapped symbols can not be removed.";

std::vector<std::string> split_checked_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const at = path.find(kCheckSeparator, start);
        parts.emplace_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + kCheckSeparator.size();
    }
}

std::string key_prefix(std::string_view key) { return std::string(key) + std::string(kCheckSeparator); }

bool is_session_storage_path(std::string_view path) {
    return path == kSessionStorage || path.starts_with(key_prefix(kSessionStorage));
}

bool has_member_object(ConstValueRef value) {
    return value.bound() && (value.type() == ValueType::Map || value.type() == ValueType::Struct);
}

bool is_false(ConstValueRef value) { return value.bound() && value.type() == ValueType::Bool && !value.get_bool(); }

bool is_non_empty_text(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String && *value.get_string() != '\0';
}

bool lists_text(ConstValueRef list, std::string_view text) {
    if (!list.bound() || list.type() != ValueType::Vector) return false;
    for (ConstValueRef const element : list.get_vector()) {
        if (element.type() == ValueType::String && text == element.get_string()) return true;
    }
    return false;
}

ResultPair administrator_membership_missing(std::string_view path) {
    std::string text("The user '");
    text.append(kBuiltInAdministrator)
        .append("' must be a member of the user group '")
        .append(kAdministratorsGroup)
        .append("'. Add it in ")
        .append(path)
        .append(".");
    return ResultPair(ErrorValue::REQUIRED_FIELD, text.c_str());
}

ResultPair invalid_domain(std::string_view path) {
    std::string text(path);
    text += kInvalidDomainText;
    return ResultPair(ErrorValue::INVALID_DOMAIN, text.c_str());
}

// The SYMBOLS entry a path below it belongs to: the path up to the "::" after the symbol's name.
std::string symbol_entry_path(std::string_view path) {
    std::size_t const name_start = std::string_view(kSymbolsKey).size() + kCheckSeparator.size();
    std::size_t const end = path.find(kCheckSeparator, name_start);
    return std::string(path.substr(0, end));
}

bool ends_with_member(std::string_view path, std::string_view member) {
    return path.size() > member.size() + kCheckSeparator.size() && path.ends_with(member) &&
           path.substr(path.size() - member.size() - kCheckSeparator.size()).starts_with(kCheckSeparator);
}

}  // namespace

std::set<std::string> ConfigHandler::builtin_extension_names() {
    return {"OrvixLua", "OrvixSqliteLogger", "OrvixUserManagement"};
}

bool ConfigHandler::has_pending_certificate() {
    MutexLock const lock(pending_certificate_mutex_);
    return !pending_certificate_.empty();
}

bool ConfigHandler::is_server_context(Context const& context) {
    IConfigFlowHost* const flow = flow_host_.load();
    if (flow == nullptr) return false;
    // The server's context gets its session id early in the start; until then (and in a host that never
    // starts) an empty id is the server's as well.
    Context const server = flow->server_context();
    char const* const id = context.session().id();
    char const* const server_id = server.session().id();
    return std::string_view(id != nullptr ? id : "") == std::string_view(server_id != nullptr ? server_id : "");
}

ResultPair ConfigHandler::check_protected_path(std::string_view path) {
    for (std::string_view const protected_path : kProtectedPaths) {
        if (path == protected_path) return ResultPair(ErrorValue::INVALID_PATH);
    }
    return ResultPair();
}

ResultPair ConfigHandler::before_change(Context const& context, char const* path, ValueRef value,
                                        char const* /*reference*/) {
    std::string const key = path != nullptr ? path : "";
    ResultPair result = validate_server_change(context, key, value, false);
    if (result != ErrorValue::SUCCESS || key.empty()) set_pending_certificate({}, std::nullopt);
    return result;
}

ResultPair ConfigHandler::before_import(Context const& context, char const* path, ValueRef value,
                                        ConstValueRef /*root*/, char const* /*reference*/) {
    std::string const key = path != nullptr ? path : "";
    ResultPair result = validate_server_change(context, key, value, true);
    if (result != ErrorValue::SUCCESS || key.empty()) set_pending_certificate({}, std::nullopt);
    return result;
}

ResultPair ConfigHandler::validate_server_change(Context const& context, std::string const& path, ValueRef value,
                                                 bool import) {
    // No lock of the server store here: the change flow holds its write guard for the whole walk, which is
    // what keeps two validations apart, and taking it again would be refused as a nested write.
    IConfigApplyHost* const apply = apply_host_.load();
    bool const starting = apply != nullptr && apply->is_starting();

    if (path.empty() && !starting && has_pending_certificate()) {
        ResultPair checked = check_certificate(context);
        if (checked != ErrorValue::SUCCESS) return checked;
    }
    if (is_session_storage_path(path) && (import || !is_server_context(context))) {
        return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText);
    }
    if (value.type() == ValueType::Null) {
        // Null takes the entry's content as a deletion does, so it meets the deletion's guards.
        ResultPair protected_path = check_protected_path(path);
        if (protected_path != ErrorValue::SUCCESS) return protected_path;
        if (path == kAdministratorGroupsPath) return administrator_membership_missing(path);
        return ResultPair();
    }
    if (!is_domain_name_free(path)) return invalid_domain(path);
    ResultPair symbols = check_symbol_mapping_change(path, value, starting);
    if (symbols != ErrorValue::SUCCESS) return symbols;
    if (path == kAutoLoginUserKey && !starting) {
        IConfigFlowHost* const flow = flow_host_.load();
        if (flow != nullptr && flow->ide_mode()) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kAutoLoginInIdeText);
        }
    }
    if (std::optional<ResultPair> decided = ask_key_validators(context, path, value, starting)) return *decided;
    return ResultPair();
}

std::optional<ResultPair> ConfigHandler::ask_key_validators(Context const& context, std::string const& key,
                                                            ValueRef value, bool starting) {
    if (std::optional<ResultPair> decided = validate_hint_and_definition_settings(context, key, value, starting)) {
        return decided;
    }
    if (std::optional<ResultPair> decided = validate_endpoint_settings(context, key, value, starting)) return decided;
    if (std::optional<ResultPair> decided = validate_file_settings(context, key, value, starting)) return decided;
    return validate_access_settings(context, key, value, starting);
}

ResultPair ConfigHandler::check_symbol_mapping_change(std::string const& path, ConstValueRef value, bool starting) {
    if (starting) return ResultPair();
    if (path == kSymbolsKey) {
        if (has_member_object(value) && value.contains(kServerConfigSymbol)) return ResultPair();
        return ResultPair(ErrorValue::SYMBOL_SCHEMA_MISSING, kServerSymbolMissingText);
    }
    if (internal_change_count().load() > 0 || !path.starts_with(key_prefix(kSymbolsKey))) return ResultPair();
    bool const dynamic = ends_with_member(path, kCheckedDynamic);
    bool const domain = ends_with_member(path, kCheckedDomain);
    bool const mapping = ends_with_member(path, kCheckedMapping);
    if (!dynamic && !domain && !mapping) return ResultPair();

    Value entry;
    get_value(ValueRef(entry), symbol_entry_path(path).c_str(), kServerDomain, kDefaultConfiguration);
    ConstValueRef const current = entry;
    if (!has_member_object(current) || !is_false(current[kCheckedDynamic])) return ResultPair();
    if (dynamic) {
        if (!(value == current[kCheckedDynamic])) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kMarkDynamicText);
        }
    } else if (domain) {
        if (is_non_empty_text(current[kCheckedDomain])) {
            return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kChangeDomainText);
        }
    } else if (is_non_empty_text(current[kCheckedMapping])) {
        return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kChangeMappingText);
    }
    return ResultPair();
}

std::optional<ResultPair> ConfigHandler::validate_access_settings(Context const& context, std::string const& key,
                                                                  ValueRef value, bool starting) {
    IConfigApplyHost* const apply = apply_host_.load();
    bool const running = apply != nullptr && !apply->is_starting() && !apply->is_stopping();

    if (key == kBuiltInUsersPath && starting) {
        if (!has_member_object(value)) return ResultPair();
        JsonSchemaPtr const schema = store_of(kServerDomain).read([](DataPair const& data) { return data.schema; });
        JsonSchemaPtr const users_schema = schema ? schema->child(kUserGroupUsers) : JsonSchemaPtr();
        Value defaults;
        if (users_schema) users_schema->default_value(ValueRef(defaults), kSchemaDefaultAllMembers);
        ConstValueRef const built_in = ConstValueRef(defaults)[kUserManagementDomain];
        for (char const* user : kBuiltInUsers) {
            if (value.contains(user) || !built_in.bound() || !built_in.contains(user)) continue;
            value.get_object().insert(user, built_in[user]);
            collect_invalid_entry(context, key + std::string(kCheckSeparator) + user);
        }
        return ResultPair();
    }
    bool const administrator_groups = key == kAdministratorGroupsPath;
    if (administrator_groups && !lists_text(value, kAdministratorsGroup)) {
        return administrator_membership_missing(key);
    }
    if (administrator_groups || (key.size() >= 14 && key.starts_with(kUserGroupUsers))) {
        std::vector<std::string> const parts = split_checked_path(key);
        if (parts.size() == 4 && parts[1] == kUserManagementDomain &&
            (parts[2] == kBuiltInAdministrator || parts[2] == kBuiltInGuest) &&
            parts[3] == kUserForcePasswordChangeKey && value.type() == ValueType::Bool && value.get_bool()) {
            return ResultPair(ErrorValue::INVALID_SYMBOL);
        }
        Value providers;
        get_value(ValueRef(providers), kOAuthSettingsKey, kServerDomain, kDefaultConfiguration);
        return OAuth::validate_user_settings_change(key, value, providers);
    }
    if (key.starts_with(kRemoteServersSettingsKey) && !key.starts_with("REMOTESERVERS_")) {
        // Protected in every mode, as the OAuth secrets are; the server-to-server service unprotects it.
        ResultPair protected_passwords = protect_remote_server_passwords(key, value);
        if (protected_passwords != ErrorValue::SUCCESS) return protected_passwords;
        return std::nullopt;
    }
    if (key == kOAuthSettingsKey) {
        // Asked after every write at or below the key, with the providers as the write leaves them: a member
        // written alone is checked here with the provider it lands in and that provider's neighbours.
        ResultPair checked = OAuth::validate_configuration(value);
        if (checked != ErrorValue::SUCCESS) return checked;
        // Protected in every mode: a creator's secrets are as worth taking as anyone's.
        return OAuth::protect_client_secrets(value);
    }
    if (key.starts_with(key_prefix(kOAuthSettingsKey))) {
        IConfigFlowHost* const flow = flow_host_.load();
        return OAuth::validate_configuration_change(key, value, flow != nullptr && flow->creator_mode());
    }
    for (std::string_view const flood : kFloodProtectionKeys) {
        if (key == flood) return ResultPair();
    }
    std::string const groups_prefix = key_prefix(kUserGroups);
    if (running && key.size() > groups_prefix.size() && Strings::istarts_with(key, groups_prefix) &&
        ends_with_member(key, "ENABLED")) {
        std::vector<std::string> const parts = split_checked_path(key);
        if (parts.size() == 3 && builtin_group_names().contains(parts[1])) {
            return ResultPair(ErrorValue::REQUIRED_FIELD);
        }
        return ResultPair();
    }
    if (key == kUploadTimeoutKey && value.type() == ValueType::Timespan &&
        value.get_timespan().milliseconds() < kMinimumUploadTimeoutMs &&
        (starting || internal_change_count().load() > 0)) {
        value.set(Timespan(kMinimumUploadTimeoutNs));
        if (starting) collect_invalid_entry(context, key);
        return ResultPair();
    }
    return std::nullopt;
}

ResultPair ConfigHandler::before_delete(Context const& context, char const* path_text, ConstValueRef value,
                                        char const* /*reference*/) {
    std::string_view const path = path_text != nullptr ? path_text : "";
    if (is_session_storage_path(path) && !is_server_context(context)) {
        return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText);
    }
    ResultPair protected_path = check_protected_path(path);
    if (protected_path != ErrorValue::SUCCESS) return protected_path;
    if (path == kAdministratorGroupsPath) return administrator_membership_missing(path);

    std::string const extensions_prefix = key_prefix(kExtensionsKey);
    if (path.starts_with(extensions_prefix)) {
        std::string_view const name = path.substr(extensions_prefix.size());
        if (name.find(kCheckSeparator) != std::string_view::npos) return ResultPair();
        ConstValueRef const required = has_member_object(value) ? value[kExtensionRequired] : ConstValueRef();
        bool const is_required = required.bound() && required.type() == ValueType::Bool && required.get_bool();
        if (is_required || builtin_extension_names().contains(std::string(name))) {
            return ResultPair(ErrorValue::REQUIRED_FIELD);
        }
        return ResultPair();
    }

    std::string const symbols_prefix = key_prefix(kSymbolsKey);
    if (!path.starts_with(symbols_prefix) || internal_change_count().load() > 0) return ResultPair();
    std::string_view const below = path.substr(symbols_prefix.size());
    if (below.find(kCheckSeparator) == std::string_view::npos) {
        if (has_member_object(value) && is_false(value[kCheckedDynamic])) {
            return ResultPair(ErrorValue::REQUIRED_FIELD, kRemoveSymbolText);
        }
        return ResultPair();
    }
    if (ends_with_member(path, kCheckedDynamic)) {
        if (is_false(value)) return ResultPair(ErrorValue::REQUIRED_FIELD, kRemoveDynamicText);
        return ResultPair();
    }
    bool const domain = ends_with_member(path, kCheckedDomain);
    if (!domain && !ends_with_member(path, kCheckedMapping)) return ResultPair();
    Value entry;
    get_value(ValueRef(entry), symbol_entry_path(path).c_str(), kServerDomain, kDefaultConfiguration);
    if (has_member_object(entry) && is_false(ConstValueRef(entry)[kCheckedDynamic])) {
        return ResultPair(ErrorValue::REQUIRED_FIELD, domain ? kRemoveDomainText : kRemoveMappingText);
    }
    return ResultPair();
}

ResultPair ConfigHandler::before_rename(Context const& context, char const* old_text, char const* new_text,
                                        char const* /*reference*/) {
    std::string_view const old_path = old_text != nullptr ? old_text : "";
    std::string_view const new_path = new_text != nullptr ? new_text : "";
    ResultPair protected_path = check_protected_path(old_path);
    if (protected_path != ErrorValue::SUCCESS) return protected_path;
    if (!is_domain_name_free(new_path)) return invalid_domain(new_path);

    if (old_path.size() > 9 && old_path.starts_with(kUserGroups)) {
        std::vector<std::string> const old_parts = split_checked_path(old_path);
        std::vector<std::string> const new_parts = split_checked_path(new_path);
        if (old_parts.size() == 2 && new_parts.size() == 2 && old_parts[0] == kUserGroups &&
            new_parts[0] == kUserGroups && !old_parts[1].empty() && !new_parts[1].empty()) {
            // The memberships move before the rename is committed: the deletion of the old entry takes the
            // old name out of every list. A rename onto an existing group, or of one that does not exist, is
            // refused by the rename itself right after this; nobody's list may change for it.
            Value groups;
            get_value(ValueRef(groups), kUserGroups, kServerDomain, kDefaultConfiguration);
            if (!has_member_object(groups) || !ConstValueRef(groups).contains(old_parts[1]) ||
                ConstValueRef(groups).contains(new_parts[1])) {
                return ResultPair();
            }
            return carry_group_members(context, old_parts[1], new_parts[1]);
        }
    }
    return ResultPair();
}

ResultPair ConfigHandler::before_export(Context const& /*context*/, char const* path, ValueRef value,
                                        ConstValueRef /*root*/, char const* /*reference*/) {
    // A single key leaves as the read that made it left it, its secrets masked; the whole configuration
    // also loses its certificate and key settings.
    if (path != nullptr && *path != '\0') return ResultPair();
    IConfigFlowHost* const flow = flow_host_.load();
    bool const creator_or_ide = flow != nullptr && (flow->creator_mode() || flow->ide_mode());
    strip_export_secrets(value, creator_or_ide);
    // The client secrets leave masked in every mode, as every read shows them; an import of the export
    // writes the mask back, which keeps the stored secret.
    mask_config_secrets(kServerDomain, value);
    return ResultPair();
}

void ConfigHandler::strip_export_secrets(ValueRef exported, bool creator_or_ide) {
    if (!has_member_object(exported)) return;
    for (char const* key : kExportSecretKeys) {
        if (creator_or_ide && std::string_view(key) == kClientCertificateKey) continue;
        if (exported.contains(key)) exported[key].set(Value());
    }
    // The passwords of the remote servers leave in no mode.
    ValueRef const servers = exported[kRemoteServersSettingsKey];
    if (!has_member_object(servers)) return;
    for (ValueRef const entry : servers.get_object().values()) {
        if (has_member_object(entry) && entry.contains(kRemotePasswordSetting)) {
            entry.get_object().remove(kRemotePasswordSetting);
        }
    }
}

}  // namespace OrvixSrv
