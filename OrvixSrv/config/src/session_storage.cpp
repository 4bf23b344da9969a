// What the configuration does for the session registry: the administrator check that holds clients back
// while the built-in administrator has no password, and the SESSIONSTORAGE entries of persistent sessions.
// An entry is keyed by the SHA-256 of the session id, so the stored configuration never holds an id that
// a reader could present as a cookie.

#include <string>

#include "Helper/ssl/digests.h"
#include "Helper/symbol_path.h"
#include "OrvixSrv/Time.h"
#include "config_flow_host.h"
#include "config_handler.h"
#include "domain_data.h"
#include "server_config_keys.h"

namespace OrvixSrv {

namespace {

constexpr char kUserManagementDomain[] = "OrvixUserManagement";
constexpr char kAdministratorEntry[] = "USERS::__SystemAdministrator";
constexpr char kExcludeAdministrator[] = "EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT";
// How long after the start a missing administrator password may still be set without a restart.
constexpr int64_t kAdminInitSeconds = 300;

std::string session_entry_path(std::string const& key) {
    std::string path(kSessionStorage);
    path += SymbolPath::separator();
    path += key;
    return path;
}

bool is_empty_text(ConstValueRef value) { return value.type() != ValueType::String || value.get_string()[0] == '\0'; }

}  // namespace

ErrorValue ConfigHandler::check_admin_password(Session const& session, std::string const& endpoint) {
    if (!is_auth_required(session, endpoint)) return ErrorValue::SUCCESS;
    ConfigLookup const administrator = lookup_value(kAdministratorEntry, kUserManagementDomain);
    ConfigLookup const exclusion = lookup_value(kExcludeAdministrator, kUserManagementDomain);
    if (exclusion.value.type() == ValueType::Bool && exclusion.value.get_bool()) return ErrorValue::SUCCESS;

    ConstValueRef const entry(administrator.value);
    bool const missing = administrator.value.type() == ValueType::Null || is_empty_text(entry["PASSWORD"]) ||
                         is_empty_text(entry["SALT"]);
    if (!missing) return ErrorValue::SUCCESS;

    IConfigFlowHost* const host = flow_host_.load();
    bool const early = host == nullptr || host->uptime_seconds() <= kAdminInitSeconds || host->creator_mode();
    return early ? ErrorValue::INITIALIZE_PASSWORD : ErrorValue::RESTART_REQUIRED;
}

void ConfigHandler::persist_session(std::string const& session_id, SessionData const& record, bool keep) {
    std::string const key = SSL::sha256_hex_of(session_id);
    if (record.persistent) {
        IConfigFlowHost* const host = flow_host_.load();
        Context const context = host != nullptr ? host->server_context() : Context(kServerDomainName);
        Value entry;
        ObjectView members = entry.set_type(ValueType::Struct).get_object();
        members.insert("userName", Value(record.user_name));
        members.insert("domain", Value(record.auth_domain));
        members.insert("created", Value(Timestamp::now()));
        write_value(context, session_entry_path(key), entry);
        return;
    }
    if (!keep) remove_session_entry(key);
}

void ConfigHandler::remove_session_entry(std::string const& key) {
    IConfigFlowHost* const host = flow_host_.load();
    Context const context = host != nullptr ? host->server_context() : Context(kServerDomainName);
    write_value(context, session_entry_path(key), std::nullopt);
}

}  // namespace OrvixSrv
