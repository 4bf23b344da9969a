// Committed changes of the server's own configuration turned into running state: extensions loaded and
// unloaded, persisted sessions restored and ended, endpoints and TLS listeners restarted, settings handed to
// the host and the session registry, and the follow-up writes that keep dependent entries consistent.
// Rows whose part of the server is not built yet answer NOT_IMPLEMENTED.
// The remote servers' rows register and remove the remote domains; their connections follow the changes
// through the server-to-server service's own listener.

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/oauth_origins.h"
#include "Helper/schema_documents.h"
#include "Helper/ssl/tls.h"
#include "Helper/url.h"
#include "auth/user_settings.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"
#include "config_write.h"
#include "values/symbol_definition.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kSeparator = "::";
constexpr char kRequired[] = "REQUIRED";
constexpr char kShutdownTimeout[] = "SHUTDOWNTIMEOUT";
constexpr char kInitTimeout[] = "INITTIMEOUT";
constexpr char kClientCertificates[] = "CLIENTCERTIFICATES";
constexpr char kRequireClientCertificate[] = "REQUIRE_CLIENT_CERTIFICATE";
constexpr char kUserGroupUsersLocale[] = "USERGROUPUSERS_LOCALE";
constexpr char kUserGroupUsersTimeZone[] = "USERGROUPUSERS_TIMEZONE";
constexpr char kUserGroupUsersTimeFormatLocale[] = "USERGROUPUSERS_TIMEFORMATLOCALE";
constexpr char kDefaultTimeZone[] = "DEFAULTTIMEZONE";
constexpr char kDefaultLocale[] = "DEFAULTLOCALE";
constexpr char kDefaultTimeFormatLocale[] = "DEFAULTTIMEFORMATLOCALE";
constexpr char kDynamic[] = "DYNAMIC";
constexpr char kFiles[] = "FILES";
constexpr char kDefinitions[] = "DEFINITIONS";
constexpr char kUseInt64String[] = "USEINT64STRING";
constexpr char kRemoteServers[] = "REMOTESERVERS";
constexpr char kRemoteServerCertificates[] = "REMOTESERVERS_CERTIFICATES";
constexpr char kDiscoveryKey[] = "DISCOVERY";
// The REQUIREAUTH value under which every client logs in, local ones too.
constexpr int32_t kEveryClientLogsIn = 2;
constexpr char kOAuth[] = "OAUTHAUTHORIZATION_2_0";
constexpr char kAuthorizationEndpoint[] = "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT";
constexpr char kErrorLoadExtension[] = "ERROR_LOAD_EXTENSION";
constexpr char kSocketErrorOpen[] = "SOCKET_ERROR_OPEN";
constexpr char kDeleteSymbolFailed[] = "DELETE_USERGROUP_SYMBOL_FAILED";
constexpr char kRenameSymbolFailed[] = "RENAME_USERGROUP_SYMBOL_FAILED";
constexpr int64_t kCertificateRestartTimeoutMs = 500;
// The session kind of plain HTTP connections in a closing mark.
constexpr int32_t kHttpSessions = 2;
constexpr uint32_t kReplaceAndConfig = ConfigWriteOption::kReplace | static_cast<uint32_t>(CommandOption::Config);

std::string child_prefix_of(std::string_view key) { return std::string(key) + std::string(kSeparator); }

// The part after the first occurrence of `key` and "::", when the path begins with them.
std::optional<std::string_view> below(std::string_view path, std::string_view key) {
    std::string const prefix = child_prefix_of(key);
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

// The single name one level below `key`; none for the key itself or a deeper path.
std::optional<std::string_view> one_level_below(std::string_view path, std::string_view key) {
    std::optional<std::string_view> const rest = below(path, key);
    if (!rest || rest->find(kSeparator) != std::string_view::npos) return std::nullopt;
    return rest;
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const at = path.find(kSeparator, start);
        parts.emplace_back(path.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + kSeparator.size();
    }
}

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string path;
    for (std::string_view const part : parts) {
        if (!path.empty()) path += kSeparator;
        path += part;
    }
    return path;
}

std::string text_of(ConstValueRef value) {
    return value.bound() && value.type() == ValueType::String ? std::string(value.get_string()) : std::string();
}

bool is_object(ValueType type) { return type == ValueType::Map || type == ValueType::Struct; }

ConfigWriteOptions default_options() {
    ConfigWriteOptions options;
    options.configuration = ConfigHandler::kDefaultConfiguration;
    return options;
}

void log_socket_error(HmiSrvException const& error) {
    Log(Severity::Error, kSocketErrorOpen, kServerDomain)
        << static_cast<int32_t>(error.result()) << std::string_view(error.what());
}

// Renames the rule `old_name`, and every rule below it ("old_name/..."), to the new name in `rules`.
void rename_file_entries(Value& rules, std::string const& old_name, std::string const& new_name) {
    if (!is_object(rules.type())) return;
    Value const copy = rules;
    std::string const old_prefix = old_name + "/";
    for (auto const& [key, member] : ConstValueRef(copy).get_object().entries()) {
        std::string const name(key);
        std::string renamed;
        if (name == old_name) {
            renamed = new_name;
        } else if (name.starts_with(old_prefix)) {
            renamed = new_name + "/" + name.substr(old_prefix.size());
        } else {
            continue;
        }
        rules.get_object().remove(name);
        rules.get_object().insert_or_update(renamed, Value(member));
    }
}

bool lists_endpoint(ConstValueRef list, std::string_view url) {
    if (list.type() != ValueType::Vector) return false;
    for (uint64_t index = 0; index < list.size(); ++index) {
        ConstValueRef const element = list[index];
        if (element.type() == ValueType::String && std::string_view(element.get_string()) == url) return true;
    }
    return false;
}

// The host keeps these rather than reading them for every listener call.
bool is_host_timeout(std::string_view path) { return path == kShutdownTimeout || path == kInitTimeout; }

// The host keeps the flood-protection limits, which every request reads, and hands the log interval on.
bool is_flood_setting(std::string_view path) {
    return path == "FLOODPROTECTION" || path == "HTTP_FLOODPROTECTION" || path == "SUBSCRIPTION_FLOODPROTECTION" ||
           path == "FLOODPROTECTION_LOG_INTERVAL";
}

// The entry names of the committed REMOTESERVERS.
std::vector<std::string> remote_server_names(ConstValueRef servers) {
    std::vector<std::string> names;
    if (!servers.bound() || !is_object(servers.type())) return names;
    for (auto const& [name, entry] : servers.get_object().entries()) names.emplace_back(name);
    return names;
}

}  // namespace

void ConfigHandler::add_pending_configuration(std::string name) {
    MutexLock const lock(pending_configurations_mutex_);
    pending_configurations_.insert(std::move(name));
}

ResultPair ConfigHandler::on_change(Context const& context, char const* path_text, char const* /*reference*/) {
    std::string_view const path = path_text != nullptr ? path_text : "";
    IConfigApplyHost* const host = apply_host_.load();
    bool const starting = host != nullptr && host->is_starting();
    auto read = [this](std::string const& at) {
        Value value;
        get_value(ValueRef(value), at.c_str(), kServerDomain);
        return value;
    };

    // The symbol table and the schema store follow what was committed, entry by entry.
    if (path == kSymbolsKey) {
        reload_configured_symbols();
        return ResultPair();
    }
    if (std::optional<std::string_view> const rest = below(path, kSymbolsKey)) {
        register_configured_symbol(std::string(rest->substr(0, rest->find(kSeparator))));
        return ResultPair();
    }
    if (path == kDefinitions || below(path, kDefinitions)) {
        register_committed_definitions(std::string(path));
        return ResultPair();
    }
    if (path == kUseInt64String) {
        Value const as_string = read(kUseInt64String);
        if (!loading_named_configuration(kServerDomain)) {
            register_int64_forms(as_string.type() == ValueType::Bool && as_string.get_bool());
        }
        return ResultPair();
    }

    if (std::optional<std::string_view> const name = one_level_below(path, kExtensionsKey)) {
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        ResultPair loaded = host->load_extensions(std::string(*name));
        if (loaded == ErrorValue::SUCCESS || !starting) return loaded;
        Value const required = read(joined({kExtensionsKey, *name, kRequired}));
        if (required.type() == ValueType::Bool && required.get_bool()) return loaded;
        std::string message = error_value_message(loaded.result(), false);
        if (loaded.text() != nullptr && *loaded.text() != '\0') message += std::string(" (") + loaded.text() + ")";
        Log(Severity::Error, kErrorLoadExtension, kServerDomain) << std::string_view(message);
        return ResultPair(ErrorValue::IGNORE);
    }
    if (below(path, kExtensionsKey)) return ResultPair();

    if (path.starts_with(kSessionStorage)) {
        std::optional<std::string_view> const key = one_level_below(path, kSessionStorage);
        if (!key) return ResultPair();
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        Value const entry = read(std::string(path));
        ConstValueRef const members(entry);
        SessionData record;
        record.user_name = text_of(members["userName"]);
        record.auth_domain = text_of(members["domain"]);
        record.persistent = true;
        host->remember_persisted_session(std::string(*key), record);
        return ResultPair();
    }

    if (path.starts_with(kConfigurationsKey) && path.size() > std::string_view(kConfigurationsKey).size()) {
        std::string const name = text_of(read(std::string(path)));
        ResultPair const created = create_named_configuration(context, name);
        for (;;) {
            std::string pending;
            {
                MutexLock const lock(pending_configurations_mutex_);
                if (pending_configurations_.empty()) break;
                pending = *pending_configurations_.begin();
                pending_configurations_.erase(pending_configurations_.begin());
            }
            remove_configuration(context, pending);
        }
        // A stored list that names a configuration the storage cannot keep does not stop a start.
        if (created == ErrorValue::SUCCESS || starting) return ResultPair();
        // A name that not every domain holds is no configuration: what was made goes again, and so does the
        // name, so that CONFIGURATIONS lists only configurations that exist.
        remove_configuration(context, name);
        Value listed = read(std::string(kConfigurationsKey));
        if (listed.type() == ValueType::Vector) {
            for (uint64_t index = listed.size(); index > 0; --index) {
                if (text_of(ConstValueRef(listed)[index - 1]) == name) listed.get_vector().remove(index - 1);
            }
            write_value(Context(context), kConfigurationsKey, listed, default_options(), ConfigWriteOption::kReplace);
        }
        return created;
    }

    if (path == kDiagnosticsDomainsKey) {
        if (starting) return ResultPair();
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        evaluate_diagnostics_hint();
        return ResultPair();
    }
    if (path == kDisabledHintsKey) {
        if (starting) return ResultPair();
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        apply_disabled_hints();
        return ResultPair();
    }
    if (is_host_timeout(path)) {
        if (host != nullptr) host->refresh_server_timeouts();
        return ResultPair();
    }
    if (is_flood_setting(path)) {
        if (host != nullptr) host->refresh_flood_protection();
        return ResultPair();
    }

    if (path.starts_with(kClientCertificates)) {
        MutexLock const lock(tls_listener_mutex_);
        for (auto const& [url, listener] : tls_listeners_) {
            if (!listener) continue;
            try {
                listener->mark_sessions_for_closing(kHttpSessions);
            } catch (HmiSrvException const& error) {
                log_socket_error(error);
            }
        }
        return ResultPair();
    }

    if (path == kRequireClientCertificate || path == kCertificateExpiration || path == SSL::kConfigCertificate ||
        path == SSL::kConfigKey || path == SSL::kConfigKeyPassword) {
        return apply_certificate_change(context, std::string(path));
    }

    if (path == kEndpoints) {
        Value const endpoints = read(kEndpoints);
        // The start-up evaluates both endpoint hints once for the stored list (evaluate_endpoint_hints).
        if (!starting) {
            evaluate_requireauth_remote_hint(ConstValueRef(read(kRequireAuthKey)), ConstValueRef(endpoints));
            evaluate_https_remote_hint(ConstValueRef(endpoints));
        }
        if (!starting && host != nullptr && host->endpoints_from_command_line()) {
            update_hint(AlarmConfirmationState::Wait, ConfigurationHint::EndpointsOverwritten, Severity::Info, Value());
        }
        // A certificate made here names the hosts of the endpoints of its making: one added later gets a new
        // certificate from the same root, and its write restarts the TLS listeners. It is issued before the
        // new listeners start, so that they start once, with it: a listener started with the certificate of
        // before would be restarted at once and could find its own port still taken. The start-up made sure of
        // the certificate for the stored list before the listeners started.
        if (!starting) {
            try {
                renew_certificate_for_endpoints();
            } catch (HmiSrvException const& error) {
                log_socket_error(error);
            }
        }
        apply_endpoints(endpoints, context.hash());
        return ResultPair();
    }

    if (path.starts_with(kUserGroupUsers)) {
        std::vector<std::string> const parts = split_path(path);
        if (parts.size() < 3) return ResultPair();
        for (std::string const& part : parts) {
            if (part.empty()) return ResultPair();
        }
        if (parts.size() > 3) return ResultPair();
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        Value const entry = read(std::string(path));
        ConstValueRef const members(entry);
        host->apply_settings_change(std::string(path), parts[2], text_of(members[kUserGroupUsersLocale]),
                                    text_of(members[kUserGroupUsersTimeFormatLocale]),
                                    text_of(members[kUserGroupUsersTimeZone]));
        return ResultPair();
    }
    if (path == kDefaultTimeZone) {
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        host->apply_settings_change(std::string(path), "", "", "", text_of(read(kDefaultTimeZone)));
        return ResultPair();
    }
    if (path == kDefaultLocale || path == kDefaultTimeFormatLocale) {
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        std::string const value = text_of(read(std::string(path)));
        bool const locale = path == kDefaultLocale;
        host->apply_settings_change(std::string(path), "", locale ? value : "", locale ? "" : value, "");
        Session session;
        session.set_locale(value.c_str());
        host->set_session_locale(session);
        return ResultPair();
    }

    if (path == kDefaultAuthExtensionKey) {
        if (!starting && host != nullptr) host->check_default_auth_extension();
        return ResultPair();
    }
    if (path == kUserGroups) {
        if (!starting) evaluate_usergroup_admin_hint(ConstValueRef(read(kUserGroups)));
        return ResultPair();
    }
    if (path == kRequireAuthKey) {
        Value const requireauth = read(kRequireAuthKey);
        if (host != nullptr) host->set_auth_required_mark(requireauth.get_int32() != kEveryClientLogsIn);
        if (!starting) evaluate_requireauth_remote_hint(ConstValueRef(requireauth), ConstValueRef(read(kEndpoints)));
        return ResultPair();
    }
    if (path == kAutoLoginUserKey) {
        evaluate_auto_login_hint();
        return ResultPair();
    }
    if (path == kDiscoveryKey) {
        if (host != nullptr) host->update_discovery();
        return ResultPair();
    }
    if (path == kUploadTimeoutKey) {
        // The timers of later publishes run this long, on the host pool; a running publish keeps its own.
        int64_t const milliseconds = read(kUploadTimeoutKey).get_timespan().milliseconds();
        publish_state_.set_timeout(std::chrono::milliseconds(milliseconds),
                                   host != nullptr ? host->pool_context() : nullptr);
        return ResultPair();
    }

    // The file handler takes the style sheet with its other settings once the configuration's change time
    // has moved, so every server page it writes from then on carries the new one.
    if (path == "CUSTOM_CSS") return ResultPair();

    if (std::optional<std::string_view> const name = one_level_below(path, kRemoteServers)) {
        if (host != nullptr) host->add_remote_domain(std::string(*name));
        return ResultPair();
    }
    if (path == kRemoteServers) {
        // The whole map (as the start-up commits it, or written at once): its entries are the remote domains.
        if (host == nullptr) return ResultPair();
        std::vector<std::string> const names = remote_server_names(ConstValueRef(read(kRemoteServers)));
        for (std::string const& name : names) host->add_remote_domain(name);
        for (std::string const& registered : host->remote_domain_names()) {
            if (std::find(names.begin(), names.end(), registered) == names.end()) host->unload_extension(registered);
        }
        return ResultPair();
    }
    if (path.starts_with(kRemoteServerCertificates)) {
        if (host != nullptr) host->update_remote_connections();
        return ResultPair();
    }

    if (path == kOAuth || path.starts_with(child_prefix_of(kOAuth))) {
        Value const providers = read(kOAuth);
        std::vector<std::string> origins;
        if (providers.type() != ValueType::Null) {
            if (!is_object(providers.type())) return ResultPair(ErrorValue::INVALID_TYPE, kOAuth);
            for (auto const& [name, provider] : ConstValueRef(providers).get_object().entries()) {
                std::string const provider_name(name);
                if (!is_object(provider.type())) return ResultPair(ErrorValue::INVALID_TYPE, provider_name.c_str());
                ConstValueRef const endpoint = provider[kAuthorizationEndpoint];
                if (!endpoint.bound()) return ResultPair(ErrorValue::REQUIRED_FIELD, kAuthorizationEndpoint);
                if (endpoint.type() != ValueType::String) {
                    return ResultPair(ErrorValue::TYPE_MISMATCH, kAuthorizationEndpoint);
                }
                if (!Http::parse_url(endpoint.get_string()).valid) {
                    return ResultPair(ErrorValue::INVALID_PARAMETER, kAuthorizationEndpoint);
                }
                oauth_endpoint_origins(provider, origins);
            }
        }
        // The listeners take the origins under their own locks, and the listener tables' locks are taken under
        // those elsewhere: the tables are copied and the listeners told outside their locks.
        std::vector<std::shared_ptr<IEndpointListener>> listeners;
        for (bool const tls : {true, false}) {
            ListenerTable const table = listener_table(tls);
            MutexLock const lock(table.mutex);
            for (auto const& [url, listener] : *table.listeners) {
                if (listener) listeners.push_back(listener);
            }
        }
        for (std::shared_ptr<IEndpointListener> const& listener : listeners) listener->set_oauth_origins(origins);
        return ResultPair();
    }
    return ResultPair();
}

ResultPair ConfigHandler::apply_certificate_change(Context const& context, std::string const& path) {
    IConfigApplyHost* const host = apply_host_.load();
    bool const starting = host != nullptr && host->is_starting();
    bool restart = path == kRequireClientCertificate;
    if (path == SSL::kConfigCertificate || path == SSL::kConfigKey || path == SSL::kConfigKeyPassword) {
        Value value;
        get_value(ValueRef(value), path.c_str(), kServerDomain);
        restart = value.type() == ValueType::Binary && value.binary_view().size != 0;
    }

    if (path == kCertificateExpiration && !starting) {
        ResultPair const emptied = write_value(Context(context), SSL::kConfigCertificate, Value(Binary{}));
        if (emptied != ErrorValue::SUCCESS) return emptied;
        try {
            certificate_renewal_pending_.store(true);
            std::vector<std::shared_ptr<Log>> log;
            if (!ensure_server_certificate(log)) certificate_renewal_pending_.store(false);
        } catch (HmiSrvException const& error) {
            log_socket_error(error);
        }
    }

    // The certificate that a repair of a TLS start writes restarts nothing: that start uses it already.
    if (restart && !starting && !repairing_certificate_.load() && !certificate_renewal_pending_.exchange(false)) {
        stop_endpoints(kStopTlsListeners, true, kCertificateRestartTimeoutMs);
        Value endpoints;
        get_value(ValueRef(endpoints), kEndpoints, kServerDomain);
        apply_endpoints(endpoints);
    }
    return ResultPair();
}

ResultPair ConfigHandler::on_delete(Context const& context, char const* path_text, ConstValueRef old_value,
                                    char const* reference) {
    std::string_view const path = path_text != nullptr ? path_text : "";
    IConfigApplyHost* const host = apply_host_.load();

    // An element of the list: "ENDPOINTS[n]".
    if (path.starts_with(kEndpoints) && path.size() > std::string_view(kEndpoints).size()) {
        if (!old_value.bound() || old_value.type() != ValueType::String || old_value.get_string()[0] == '\0') {
            return ResultPair(ErrorValue::INVALID_POINTER);
        }
        Value listed;
        get_value(ValueRef(listed), kEndpoints, kServerDomain);
        evaluate_https_remote_hint(ConstValueRef(listed));
        // The change set names elements by position: removing the first of two endpoints reports the
        // second position as deleted, with the endpoint that moved up. An endpoint still listed keeps its
        // listener and the connections on it.
        std::string const url(old_value.get_string());
        if (lists_endpoint(ConstValueRef(listed), url)) return ResultPair();
        // An endpoint that never started has nothing to stop.
        ErrorValue const stopped = retire_endpoint(url, context.hash());
        return ResultPair(stopped == ErrorValue::ENTRY_NOT_FOUND ? ErrorValue::SUCCESS : stopped);
    }
    if (path.starts_with(kClientCertificates)) on_change(context, path_text, reference);
    // The host reads a deleted timeout or flood setting as its default, as it reads a changed one.
    if (is_host_timeout(path) || is_flood_setting(path)) return on_change(context, path_text, reference);

    if (std::optional<std::string_view> const name = one_level_below(path, kExtensionsKey)) {
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        return ResultPair(host->unload_extension(std::string(*name)));
    }
    if (below(path, kExtensionsKey)) return ResultPair();

    // The symbol table drops what is no longer committed, or compiles the entry that lost a member again.
    if (path == kSymbolsKey) reload_configured_symbols();
    if (std::optional<std::string_view> const rest = below(path, kSymbolsKey)) {
        register_configured_symbol(std::string(rest->substr(0, rest->find(kSeparator))));
    }
    if (std::optional<std::string_view> const symbol = one_level_below(path, kSymbolsKey)) {
        bool const dynamic = old_value.bound() && is_object(old_value.type()) && old_value[kDynamic].bound() &&
                             old_value[kDynamic].type() == ValueType::Bool && old_value[kDynamic].get_bool();
        if (dynamic) {
            Value groups;
            get_value(ValueRef(groups), kUserGroups, kServerDomain);
            bool removed = false;
            if (is_object(groups.type())) {
                for (auto const& [name, group] : groups.get_object().entries()) {
                    ValueRef const symbols = group[kSymbolsKey];
                    if (symbols.bound() && is_object(symbols.type()) &&
                        symbols.contains(std::string(*symbol).c_str())) {
                        symbols.get_object().remove(std::string(*symbol));
                        removed = true;
                    }
                }
            }
            if (removed && write_value(Context(context), kUserGroups, groups, default_options(), kReplaceAndConfig) !=
                               ErrorValue::SUCCESS) {
                Log(Severity::Error, kDeleteSymbolFailed, kServerDomain) << *symbol;
            }
        }
    }

    if (std::optional<std::string_view> const key = one_level_below(path, kSessionStorage)) {
        if (host == nullptr) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
        host->end_persisted_session(std::string(*key), context);
        return ResultPair();
    }

    if (path.starts_with(kConfigurationsKey) && path.size() > std::string_view(kConfigurationsKey).size()) {
        if (!old_value.bound() || old_value.type() == ValueType::Null) return ResultPair(ErrorValue::INVALID_POINTER);
        return ResultPair(apply_configurations(context));
    }

    if (std::optional<std::string_view> const group = one_level_below(path, kUserGroups)) {
        Value users;
        get_value(ValueRef(users), kUserGroupUsers, kServerDomain);
        if (is_object(users.type())) {
            for (auto const& [domain, domain_users] : users.get_object().entries()) {
                if (!is_object(domain_users.type())) continue;
                for (auto const& [user, entry] : domain_users.get_object().entries()) {
                    ValueRef const list = entry[kUserGroupUsersGroups];
                    if (!list.bound() || list.type() != ValueType::Vector) continue;
                    // Every entry of the group goes, also one listed twice: a single one left would keep the
                    // user in a group that no longer exists, and a later group of that name would inherit it.
                    for (uint64_t index = list.size(); index > 0; --index) {
                        if (text_of(list[index - 1]) == *group) list.get_vector().remove(index - 1);
                    }
                }
            }
        }
        return write_value(Context(context), kUserGroupUsers, users, default_options(), ConfigWriteOption::kReplace);
    }

    if (std::optional<std::string_view> const name = one_level_below(path, kRemoteServers)) {
        if (host != nullptr) host->unload_extension(std::string(*name));
        return ResultPair();
    }
    if (path == kRemoteServers) {
        if (host != nullptr) {
            for (std::string const& registered : host->remote_domain_names()) host->unload_extension(registered);
        }
        return ResultPair();
    }

    if (path == kDefinitions || below(path, kDefinitions)) remove_committed_definitions(std::string(path), old_value);
    return ResultPair();
}

ResultPair ConfigHandler::carry_group_members(Context const& context, std::string_view old_group,
                                              std::string_view new_group) {
    // Each list naming the old group names the new one in its place, once, written in one change per user;
    // the first write that fails ends the walk.
    Value users;
    get_value(ValueRef(users), kUserGroupUsers, kServerDomain);
    if (!is_object(users.type())) return ResultPair();
    for (auto const& [domain, domain_users] : ConstValueRef(users).get_object().entries()) {
        if (!is_object(domain_users.type())) continue;
        for (auto const& [user, entry] : domain_users.get_object().entries()) {
            ConstValueRef const listed = entry[kUserGroupUsersGroups];
            if (!listed.bound() || listed.type() != ValueType::Vector) continue;
            bool member = false;
            Value renamed;
            VectorView elements = renamed.set_type(ValueType::Vector).get_vector();
            bool listed_new = false;
            for (uint64_t index = 0; index < listed.size(); ++index) {
                std::string name = text_of(listed[index]);
                if (name == old_group) {
                    member = true;
                    name = new_group;
                }
                if (name == new_group) {
                    if (listed_new) continue;
                    listed_new = true;
                }
                elements << (name.empty() ? Value(listed[index]) : Value(std::string_view(name)));
            }
            if (!member) continue;
            std::string const path = joined({kUserGroupUsers, domain, user, kUserGroupUsersGroups});
            ResultPair const written =
                write_value(Context(context), path, renamed, default_options(), ConfigWriteOption::kReplace);
            if (written != ErrorValue::SUCCESS) return ResultPair(written.result());
        }
    }
    return ResultPair();
}

ResultPair ConfigHandler::on_rename(Context const& context, char const* old_text, char const* new_text,
                                    char const* reference) {
    std::string_view const old_path = old_text != nullptr ? old_text : "";
    std::string_view const new_path = new_text != nullptr ? new_text : "";
    Value const none;

    if (old_path.starts_with(kUserGroups)) {
        std::optional<std::string_view> const old_group = below(old_path, kUserGroups);
        std::optional<std::string_view> const new_group = below(new_path, kUserGroups);
        if (!old_group || !new_group) return ResultPair();
        // Collected under the symbol mutex, written after it is released: the writes come back here.
        std::map<std::string, Value> lists;
        {
            MutexLock const lock(symbol_mutex_);
            for (auto const& [name, definition] : symbols_) {
                std::vector<std::string> const& groups = definition.settings().reviewer_groups;
                if (std::find(groups.begin(), groups.end(), *old_group) == groups.end()) continue;
                Value list;
                VectorView elements = list.set_type(ValueType::Vector).get_vector();
                for (std::string const& group : groups) {
                    elements << Value(group == *old_group ? *new_group : std::string_view(group));
                }
                lists.emplace(joined({kSymbolsKey, name, kSymbolReviewerGroups}), std::move(list));
            }
        }
        for (auto const& [path, list] : lists) {
            write_value(Context(context), path, list, default_options(), ConfigWriteOption::kReplace);
        }
        // The members followed the group before the rename was committed (carry_group_members): the deletion
        // of the old entry has taken its name out of every list by now.
        return ResultPair();
    }
    if (old_path.starts_with(kSymbolsKey)) {
        std::optional<std::string_view> const old_name = below(old_path, kSymbolsKey);
        std::optional<std::string_view> const new_name = below(new_path, kSymbolsKey);
        if (old_name && new_name) {
            Value groups;
            get_value(ValueRef(groups), kUserGroups, kServerDomain);
            bool moved = false;
            if (is_object(groups.type())) {
                for (auto const& [name, group] : groups.get_object().entries()) {
                    ValueRef const symbols = group[kSymbolsKey];
                    std::string const from(*old_name);
                    if (!symbols.bound() || !is_object(symbols.type()) || !symbols.contains(from.c_str())) continue;
                    Value const entry{ConstValueRef(symbols)[from.c_str()]};
                    symbols.get_object().remove(from);
                    symbols.get_object().insert_or_update(std::string(*new_name), entry);
                    moved = true;
                }
            }
            if (moved && write_value(Context(context), kUserGroups, groups, default_options(), kReplaceAndConfig) !=
                             ErrorValue::SUCCESS) {
                Log(Severity::Error, kRenameSymbolFailed, kServerDomain) << *old_name << *new_name;
            }
        }
        on_delete(context, old_text, ConstValueRef(none), reference);
        on_change(context, new_text, reference);
        return ResultPair();
    }
    if (old_path.starts_with(kExtensionsKey)) {
        on_delete(context, old_text, ConstValueRef(none), reference);
        on_change(context, new_text, reference);
        return ResultPair();
    }
    if (old_path.starts_with(kFiles)) {
        std::optional<std::string_view> const old_name = below(old_path, kFiles);
        std::optional<std::string_view> const new_name = below(new_path, kFiles);
        if (!old_name || !new_name) return ResultPair();
        Value files;
        get_value(ValueRef(files), kFiles, kServerDomain);
        rename_file_entries(files, std::string(*old_name), std::string(*new_name));
        ResultPair written =
            write_value(Context(context), kFiles, files, default_options(), ConfigWriteOption::kReplace);
        if (written != ErrorValue::SUCCESS) return written;
        Value groups;
        get_value(ValueRef(groups), kUserGroups, kServerDomain);
        if (is_object(groups.type())) {
            for (auto const& [name, group] : groups.get_object().entries()) {
                ValueRef const rules = group[kFiles];
                if (!rules.bound()) continue;
                Value copy(rules);
                rename_file_entries(copy, std::string(*old_name), std::string(*new_name));
                rules = copy;
            }
        }
        return write_value(Context(context), kUserGroups, groups, default_options(), ConfigWriteOption::kReplace);
    }
    if (std::optional<std::string_view> const old_name = one_level_below(old_path, kRemoteServers)) {
        // The domain follows its entry; the server-to-server service moves the connection.
        IConfigApplyHost* const host = apply_host_.load();
        if (host == nullptr) return ResultPair();
        host->unload_extension(std::string(*old_name));
        if (std::optional<std::string_view> const new_name = one_level_below(new_path, kRemoteServers)) {
            host->add_remote_domain(std::string(*new_name));
        }
        return ResultPair();
    }
    return ResultPair();
}

}  // namespace OrvixSrv
