// What the configuration does for the session registry: the administrator check that holds clients (and the
// remote endpoints) back while the built-in administrator has no password, and the SESSIONSTORAGE entries of
// persistent sessions.
// An entry is keyed by the SHA-256 of the session id, so the stored configuration never holds an id that
// a reader could present as a cookie.

#include <string>
#include <string_view>

#include "Helper/ssl/digests.h"
#include "Helper/symbol_path.h"
#include "OrvixSrv/Records.h"
#include "OrvixSrv/Time.h"
#include "config/config_apply_host.h"
#include "config/config_flow_host.h"
#include "config/config_handler.h"
#include "config/domain_data.h"
#include "config/server_config_keys.h"

namespace OrvixSrv {

namespace {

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

// PASSWORD is a text; SALT is one too in the schema, whose base64 format keeps it as bytes.
bool is_empty_member(ConstValueRef value) {
    if (value.type() == ValueType::Binary) return value.binary_view().size == 0;
    return value.type() != ValueType::String || value.get_string()[0] == '\0';
}

}  // namespace

ErrorValue ConfigHandler::check_admin_password(Session const& session, std::string const& endpoint) {
    if (!is_auth_required(session, endpoint)) return ErrorValue::SUCCESS;
    ConfigLookup const exclusion = lookup_value(kExcludeAdministrator, kUserManagementDomain);
    if (exclusion.value.type() == ValueType::Bool && exclusion.value.get_bool()) return ErrorValue::SUCCESS;
    return administrator_password_state();
}

ErrorValue ConfigHandler::administrator_password_state() {
    ConfigLookup const administrator = lookup_value(kAdministratorEntry, kUserManagementDomain);
    ConstValueRef const entry(administrator.value);
    bool const missing = administrator.value.type() == ValueType::Null || is_empty_member(entry["PASSWORD"]) ||
                         is_empty_member(entry["SALT"]);
    if (!missing) return ErrorValue::SUCCESS;

    IConfigFlowHost* const host = flow_host_.load();
    bool const early = host == nullptr || host->uptime_seconds() <= kAdminInitSeconds || host->creator_mode();
    return early ? ErrorValue::INITIALIZE_PASSWORD : ErrorValue::RESTART_REQUIRED;
}

void ConfigHandler::on_server_event(ConstValueRef event) {
    if (event.type() != ValueType::Struct && event.type() != ValueType::Map) return;
    ConstValueRef const name = event["name"];
    ConstValueRef const payload = event["payload"];
    if (name.type() != ValueType::String || std::string_view(name.get_string()) != kDomainInitialized) return;
    if (payload.type() != ValueType::Message) return;
    ConstValueRef const domain = payload.get_message().parameters()["domain"];
    if (domain.type() != ValueType::String || std::string_view(domain.get_string()) != kUserManagementDomain) return;
    allow_remote_endpoints_when_ready();
    // Discovery begins once the built-in administrator can be used from where the server announces itself.
    IConfigFlowHost* const flow = flow_host_.load();
    Session const server = flow != nullptr ? flow->server_context().session() : Session();
    IConfigApplyHost* const host = apply_host_.load();
    if (host != nullptr && check_admin_password(server, std::string()) == ErrorValue::SUCCESS) {
        host->apply_discovery_mode();
    }
}

void ConfigHandler::persist_session(std::string const& session_id, SessionData const& record, bool keep) {
    std::string const key = SSL::sha256_hex_of(session_id);
    if (record.persistent) {
        IConfigFlowHost* const host = flow_host_.load();
        Context const context = host != nullptr ? host->server_context() : Context(kServerDomain);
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
    Context const context = host != nullptr ? host->server_context() : Context(kServerDomain);
    write_value(context, session_entry_path(key), std::nullopt);
}

}  // namespace OrvixSrv
