// Forced logout: sessions selected by a filter lose their connections and, unless they are only to be
// disconnected, end with the reason Forced.

#include <map>
#include <utility>

#include "Helper/ssl/digests.h"
#include "Helper/user_names.h"
#include "Helper/value_types.h"
#include "config/value_record.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

namespace {

// Ends or disconnects the sessions that a filter picks, in stages that avoid holding a store lock
// during matching or closing. Live and pending records are copied under the session lock, matched
// without it, and looked up again by key before anything is erased. Connections are closed next,
// which also yields the sessions that keep one. The remaining selected records are then erased and
// logged, unless the caller asked only for a disconnect.
constexpr char kFilterSessionId[] = "sessionId";
constexpr char kFilterClientIp[] = "clientIp";
constexpr char kFilterClientCertificate[] = "clientCertificate";
constexpr char kFilterGroup[] = "group";
constexpr char kFilterOnlyWebSocket[] = "onlyWebSocket";
constexpr char kDisconnectedText[] = "Client disconnected";

// The type is tested first, so a member of another type simply does not match.
bool text_equals(ConstValueRef value, std::string_view text) {
    return value.type() == ValueType::String && text == value.get_string();
}

}  // namespace

// A null or unbound filter matches every session, a string goes by user, and an object matches as
// soon as one of its members does. An object holding only onlyWebSocket therefore selects nothing.
// With hashed set, key is the SHA-256 hex of a session id rather than the id itself.
bool SessionManager::session_matches_filter(ConstValueRef filter, std::string const& key, bool hashed,
                                            SessionData const& record) {
    ValueType const type = filter.bound() ? filter.type() : ValueType::Null;
    if (type == ValueType::Null) return true;
    if (type == ValueType::String) {
        std::string_view const text = filter.get_string();
        // Without "::" the text is compared with the user name alone, so "anna" matches that name
        // in every domain. With it the domain must match too, and an empty name part accepts every
        // user of that domain.
        if (text.find("::") == std::string_view::npos) return text == record.user_name;
        auto const [domain, name] = split_user_name(host_.ext_host(), text);
        return domain == record.auth_domain && (name.empty() || name == record.user_name);
    }
    if (!is_object_type(type)) return false;

    if (ConstValueRef const id = filter[kFilterSessionId]; id.type() == ValueType::String) {
        std::string_view const wanted = id.get_string();
        // A pending record is stored under the hash, so the wanted id has to be hashed before the
        // two can be equal.
        if (hashed ? SSL::sha256_hex_of(std::string(wanted)) == key : wanted == key) return true;
    }
    if (text_equals(filter[kFilterClientIp], record.client.client_ip)) return true;
    if (text_equals(filter[kFilterClientCertificate], record.client.client_certificate)) return true;
    if (ConstValueRef const group = filter[kFilterGroup]; group.bound()) {
        // As the configuration lists the groups for this session: its endpoint is Local only for a loopback
        // client that is not behind a proxy.
        Session session;
        session.set_id(key.c_str());
        session.set_endpoint_info(record.client.endpoint_info());
        ValueRecord groups;
        if (host_.get_user_groups(session, record, groups) == ErrorValue::SUCCESS &&
            groups.groups.type() == ValueType::Vector) {
            for (ConstValueRef const name : ConstValueRef(groups.groups).get_vector()) {
                if (name == group) return true;
            }
        }
    }
    return false;
}

// Returns ENTRY_NOT_FOUND only when no live session matched and no pending record was taken.
ErrorValue SessionManager::force_logout(Context const& caller, ConstValueRef filter, bool keep_sessions,
                                        uint16_t close_code) {
    std::string const own = host_.server_context().session().id();
    std::string const publishing = host_.publishing_session_id();
    ConstValueRef const only =
        filter.bound() && is_object_type(filter.type()) ? filter[kFilterOnlyWebSocket] : ConstValueRef();
    bool const only_websocket = only.type() == ValueType::Bool && only.get_bool();

    // The records are matched on copies: a "group" filter asks the configuration, which is never entered with
    // the store locked.
    std::vector<std::pair<std::string, SessionData>> live;
    std::vector<std::pair<std::string, SessionData>> pending;
    {
        MutexLock const lock(session_mutex_);
        live.reserve(sessions_.size());
        for (auto const& [id, stored] : sessions_) live.emplace_back(id, stored.data);
        // Pending records are only ever removed here, never disconnected, so a call that keeps the
        // sessions does not need them.
        if (!keep_sessions) pending.assign(pending_sessions_.begin(), pending_sessions_.end());
    }
    std::vector<std::string> selected;
    for (auto const& [id, record] : live) {
        if (session_matches_filter(filter, id, false, record)) selected.push_back(id);
    }
    std::vector<std::string> matched_pending;
    for (auto const& [key, record] : pending) {
        if (session_matches_filter(filter, key, true, record)) matched_pending.push_back(key);
    }
    std::vector<std::pair<std::string, SessionData>> taken_pending;
    if (!matched_pending.empty()) {
        MutexLock const lock(session_mutex_);
        for (std::string const& key : matched_pending) {
            auto const found = pending_sessions_.find(key);
            // The lock was released during matching, so the entry may have gone in the meantime.
            if (found == pending_sessions_.end()) continue;
            taken_pending.emplace_back(found->first, std::move(found->second));
            pending_sessions_.erase(found);
        }
    }
    if (selected.empty() && taken_pending.empty()) return ErrorValue::ENTRY_NOT_FOUND;

    // The session that publishes a project is never touched.
    if (!publishing.empty()) std::erase(selected, publishing);
    std::set<std::string> spared;
    // Must run before the records are ended, because it fills spared, which the loop below
    // consults.
    close_connections(spared, selected, caller.session(), only_websocket, close_code);

    // Every path from here reaches the matching removal at the end; an early return added in
    // between would leave the hash registered.
    host_.add_subscription_hash(caller.hash());
    if (!keep_sessions) {
        for (std::string const& id : selected) {
            // A spared session still has an open connection. With onlyWebSocket, a session with
            // one WebSocket and one plain connection loses the first but keeps its record. The
            // server's own session may be disconnected, but its record stays.
            if (spared.contains(id) || id == own) continue;
            std::optional<SessionData> ended;
            {
                MutexLock const lock(session_mutex_);
                auto const found = sessions_.find(id);
                if (found == sessions_.end()) continue;
                // Copied before erase_record, since persisting and logging need the data after the
                // lock is released.
                ended = found->second.data;
                erase_record(found);
            }
            if (ended->persistent) host_.persist_session(id, SessionData(), false);
            log_logout(ended->qualified_user_name(), LogoutReason::Forced, caller);
        }
    }
    for (auto const& [key, record] : taken_pending) {
        host_.remove_session_entry(key);
        log_logout(record.qualified_user_name(), LogoutReason::Forced, caller);
    }
    if (host_.remove_subscription_hash(caller.hash())) host_.flush_storage();
    return ErrorValue::SUCCESS;
}

// Closes the connections of the given sessions and adds to spared each session that keeps at least
// one.
void SessionManager::close_connections(std::set<std::string>& spared, std::vector<std::string> const& ids,
                                       Session const& caller, bool only_websocket, uint16_t close_code) {
    std::set<std::string> const wanted(ids.begin(), ids.end());
    // By session id, so that each session's connections go together and the sessions in id order.
    std::map<std::string, std::vector<std::shared_ptr<IOrvixSrvSyncHost>>> closing;
    {
        // Held only while collecting; the shared pointers keep the connections alive for the
        // closing below, which runs without this lock.
        MutexLock const lock(request_mutex_);
        for (auto const& [socket_id, entry] : connections_) {
            if (!entry.connection) continue;
            std::string const id = entry.connection->session_id();
            if (!wanted.contains(id)) continue;
            // The caller is recognised by socket, not by session, so other connections of the
            // caller's own session are closed while the one carrying this request stays.
            if ((!only_websocket || entry.connection->is_websocket()) && socket_id != caller.socket_id()) {
                closing[id].push_back(entry.connection);
            } else {
                spared.insert(id);
            }
        }
    }
    SessionData caller_record;
    std::string caller_address;
    // If the caller's record cannot be read, the address stays empty and no client is forgotten
    // below.
    if (get_session_data(caller, caller_record) == ErrorValue::SUCCESS) caller_address = caller_record.client.client_ip;
    for (auto const& [id, connections] : closing) {
        for (std::shared_ptr<IOrvixSrvSyncHost> const& connection : connections) {
            remove_connection(connection);
            connection->close(close_code, kDisconnectedText);
            std::string const address = connection->client_info().client_ip;
            // The closed client's admission record goes too; the caller's own address is never forgotten.
            if (!spared.contains(id) && !caller_address.empty() && caller_address != address) {
                host_.forget_client(address);
            }
        }
    }
}

}  // namespace OrvixSrv
