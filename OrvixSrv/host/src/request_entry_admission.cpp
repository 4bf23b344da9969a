// The request entry's checks of clients and sessions: admission of connections and the flood protection over the
// connected-session list, the CSRF token of the login pages, the session records the web server keeps, the
// locale of a session, and the upkeep of the session tables.

#include <string>

#include "Helper/secure_random.h"
#include "Helper/ssl/digests.h"
#include "auth/user_settings.h"
#include "host/ext_host.h"
#include "host/request_entry.h"

namespace OrvixSrv {

namespace {

constexpr char kInvalidCsrfToken[] = "Invalid CSRF token";
constexpr char kMaxConnectionsPerClient[] = "MAXCONNECTIONSPERCLIENT";
// A symbol's FLOODPROTECTION_LEVEL that sets no limit.
constexpr uint8_t kNoFloodLevel = 255;

}  // namespace

// ---- Admission and flood protection

ResultPair RequestEntry::admit_client(std::shared_ptr<IOrvixSrvSyncHost> const& connection) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    if (connection == nullptr) return ErrorValue::INVALID_PARAMETER;
    // A host that failed to start admits nobody; a configuration without the key sets no limit (the limit
    // 0 would refuse every connection).
    int32_t limit = 0;
    if (host_.config_access().is_usable()) {
        limit = -1;
        Value const configured = host_.get_value(kMaxConnectionsPerClient, kServerDomain);
        ValueType const type = configured.type();
        if (type == ValueType::Int || type == ValueType::Int64 || type == ValueType::UInt32 ||
            type == ValueType::UInt64 || type == ValueType::Double) {
            limit = static_cast<int32_t>(configured.get_int64());
        }
    }
    std::string const address = connection->remote_address().name();
    Session const session = connection->session();
    ClientInfo const client = connection->client_info();
    ResultPair admitted;
    // Connections of the server's own extension processes are not counted against any client.
    if (client.external) admitted = host_.connected_sessions().admit(session.socket_id(), address, limit);
    if (admitted.result() == ErrorValue::SUCCESS) register_socket(session.socket_id(), connection);
    return admitted;
}

void RequestEntry::register_socket(uint32_t socket_id, std::shared_ptr<IOrvixSrvSyncHost> const& connection) {
    host_.sessions().register_socket(socket_id, connection);
    host_.remember_socket(socket_id);
}

ResultPair RequestEntry::check_flood_protection(std::string const& client_address,
                                                std::optional<std::string> const& name, uint16_t type) {
    FloodProtectionData data;
    data.address = client_address;
    if (name) {
        data.type = FloodProtectionType::Http;
        data.limit = host_.config_access().http_flood_protection_limit();
        data.key = name;
    } else if (type != RequestData::kSubscription) {
        data.type = FloodProtectionType::Request;
        data.limit = host_.config_access().flood_protection_limit();
    } else {
        data.type = FloodProtectionType::Subscription;
        data.limit = host_.config_access().subscription_flood_protection_limit();
    }
    return host_.connected_sessions().check_flood(data);
}

ResultPair RequestEntry::check_symbol_flood_protection(std::string const& client_address, std::string const& symbol) {
    // Only the level is needed: a copy of the whole settings for every command is not.
    std::optional<int8_t> const configured = host_.config_handler().find_symbol_flood_level(symbol.c_str());
    if (!configured) return ErrorValue::SUCCESS;
    auto const level = static_cast<uint8_t>(*configured);
    if (level == kNoFloodLevel) return ErrorValue::SUCCESS;
    FloodProtectionData data;
    data.type = FloodProtectionType::Symbol;
    data.limit = level;
    data.address = client_address;
    data.key = symbol;
    return host_.connected_sessions().check_flood(data);
}

// ---- Login pages

std::string RequestEntry::csrf_token(Session const& session) {
    SessionData data;
    if (host_.sessions().get_session_data(session, data) != ErrorValue::SUCCESS) return {};
    if (data.csrf_token.empty()) {
        std::string token;
        if (SSL::generate_random_hex(token) != ErrorValue::SUCCESS) return {};
        data.csrf_token = token;
        if (host_.sessions().update_session(session.id(), data) != ErrorValue::SUCCESS) return {};
    }
    return data.csrf_token;
}

ResultPair RequestEntry::check_login_request(Context const& context, std::string const& user_name,
                                             std::string const& password, std::string const& csrf_token,
                                             bool persistent, ConstValueRef login_data, Session* logged_in) {
    bool const credentials = !user_name.empty() || !password.empty();
    SessionData data;
    host_.sessions().get_session_data(context.session(), data);
    // The length is no secret (every token has 128 digits); the digits are compared in constant time so that
    // the time of a refusal does not tell how much of a guess was right.
    if (data.csrf_token.empty() || !SSL::constant_time_equals(data.csrf_token, csrf_token)) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kInvalidCsrfToken);
    }
    if (!credentials) return ErrorValue::ALREADY_LOGGED_IN;
    Session session = context.session();
    std::shared_ptr<RequestData> const request = RequestData::create();
    request->session = session;
    LoginOutcome outcome;
    Value const options = strip_login_options(login_data);
    ResultPair const result =
        host_.login().login(session, *request, user_name, password, persistent, data, outcome, options, false, false);
    if (logged_in != nullptr && result == ErrorValue::SUCCESS) *logged_in = session;
    return ResultPair(result.result(), outcome.reason);
}

// ---- Session records

ErrorValue RequestEntry::update_session_record(Session const& session, ClientInfo const& client) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    return host_.sessions().update_client_info(session, client);
}

ErrorValue RequestEntry::register_session(Session& session, ClientInfo const& client) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    SessionData data;
    data.client = client;
    return host_.sessions().register_session(session, data);
}

ErrorValue RequestEntry::prepare_login_session(Session& session, ClientInfo const& client) {
    if (host_.is_stopping()) return ErrorValue::SHUTDOWN;
    SessionData data;
    data.client = client;
    data.client.bound_by_http = true;
    return host_.sessions().bind_session(session, data);
}

bool RequestEntry::session_exists(Session const& session) { return host_.sessions().session_exists(session.id()); }

ErrorValue RequestEntry::set_session_locale(Session const& session) {
    // Without an id there is no record to change. (A session reads "client" as the default locale, so the
    // pseudo-locale never reaches this point as such.)
    if (session.id()[0] == '\0') return ErrorValue::SUCCESS;
    SessionData data;
    if (host_.sessions().get_session_data(session, data) != ErrorValue::SUCCESS) return ErrorValue::SESSION_NOT_FOUND;
    data.locale = session.locale();
    // Chosen by the session itself from now on, no longer taken from the client's languages.
    data.locale_from_client = false;
    return host_.sessions().update_session(session.id(), data);
}

// ---- Upkeep

void RequestEntry::start_connected_session_purge() {
    uint64_t const timer = host_.threading().make_timer();
    if (timer == 0) return;
    uint64_t expected = 0;
    if (!purge_timer_.compare_exchange_strong(expected, timer)) {
        host_.threading().remove_timer(timer);
        return;
    }
    host_.threading().restart_delayed(timer, host_.connected_sessions().purge_period(),
                                      [this](TimerError error) { run_connected_session_purge(error); });
}

void RequestEntry::run_connected_session_purge(TimerError error) {
    if (error != TimerError::Expired || !host_.is_active()) return;
    purge_connected_sessions();
    host_.threading().restart_delayed(purge_timer_.load(), host_.connected_sessions().purge_period(),
                                      [this](TimerError next) { run_connected_session_purge(next); });
}

void RequestEntry::purge_connected_sessions() {
    host_.connected_sessions().flush_refusal_logs();
    host_.connected_sessions().purge_idle_clients();
}

void RequestEntry::clear_session_tables() {
    host_.sessions().clear_tables();
    host_.connected_sessions().clear();
}

}  // namespace OrvixSrv
