// The session side of the session manager: live records with their age index and limit, persisted sessions
// waiting for their client, and the binding of a request's session to its record.

#include <utility>

#include "Helper/log.h"
#include "Helper/ssl/digests.h"
#include "auth/user_settings.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

namespace {

// Keeps the live session records and binds requests to them. sessions_ owns the records, while
// session_order_, guest_order_ and session_digests_ hold iterators into it; store_record,
// overwrite_record and erase_record keep the four in step and need session_mutex_ held by their
// caller. Persisted sessions wait in pending_sessions_ under the SHA-256 digest of their id, until
// a client presents the id itself and restore_pending_record makes them live. Host calls that read
// settings, persist or log are made outside the lock, so several methods copy what they need,
// unlock and then call.
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;

Timestamp later_by(Timestamp from, int64_t nanoseconds) { return Timestamp(from.nanoseconds() + nanoseconds); }

}  // namespace

// Keeps the first 8 characters: "0123456789ab" becomes "01234567...". A shorter id is kept whole
// and still gets the dots.
std::string abbreviated_id(std::string_view id) { return std::string(id.substr(0, 8)) + "..."; }

SessionManager::SessionManager(ISessionHost& host) : host_(host) {}

SessionManager::~SessionManager() = default;

// Asks the host for the settings, so call it without session_mutex_ held. The record goes in
// twice: the host reads it to find the settings, which are then applied to it.
void SessionManager::apply_user_settings(std::string_view user, SessionData& record) {
    Value const settings = host_.user_settings(record);
    record.apply_user_settings(host_.ext_host(), user, ConstValueRef(settings));
}

// ---- Records under session_mutex_

void SessionManager::store_record(std::string const& id, SessionData const& record) {
    // A known id keeps its sequence and digest, so replacing its data does not make the session
    // any younger for the limit below.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
        overwrite_record(it, record);
        return;
    }
    // Sequences only grow, so the first entry of each order index is the oldest session.
    uint64_t const sequence = ++session_counter_;
    auto const it = sessions_.emplace(id, StoredSession{record, sequence}).first;
    session_order_.emplace(sequence, it);
    if (is_guest(record)) guest_order_.emplace(sequence, it);
    session_digests_.emplace(SSL::sha256_hex_of(id), it);
    while (session_order_.size() > session_limit_) {
        // The oldest guest first; a logged-in session only when no guest is left. The session just made is
        // never the one to go: it would be gone before its client could use it.
        bool const other_guest = !guest_order_.empty() && guest_order_.begin()->first != sequence;
        // With a limit of 3, users at 1 and 3, a guest at 2 and a new session at 4, the guest at 2
        // goes. Were 2 a user and 4 the only guest, the user at 1 would go.
        SessionMap::iterator const victim = other_guest ? guest_order_.begin()->second : session_order_.begin()->second;
        erase_record(victim);
    }
}

// Every change that may turn a guest into a user or back has to come through here, as guest_order_
// is adjusted by comparing the stored record with the new one. The sequence stays, so a session
// returning to guest status takes its old place by age.
void SessionManager::overwrite_record(SessionMap::iterator it, SessionData const& record) {
    bool const was_guest = is_guest(it->second.data);
    it->second.data = record;
    bool const now_guest = is_guest(record);
    if (was_guest == now_guest) return;
    if (now_guest) {
        guest_order_.emplace(it->second.sequence, it);
    } else {
        guest_order_.erase(it->second.sequence);
    }
}

// sessions_ goes last because the other erasures read the id and sequence through the iterator.
// Erasing a logged-in session's sequence from guest_order_ finds nothing and does no harm.
void SessionManager::erase_record(SessionMap::iterator it) {
    session_digests_.erase(SSL::sha256_hex_of(it->first));
    session_order_.erase(it->second.sequence);
    guest_order_.erase(it->second.sequence);
    sessions_.erase(it);
}

// ---- Accessors

ErrorValue SessionManager::get_session_data(Session const& session, SessionData& out) {
    MutexLock const lock(session_mutex_);
    auto const it = sessions_.find(std::string_view(session.id()));
    if (it == sessions_.end()) return ErrorValue::INVALID_SESSION;
    out = it->second.data;
    return ErrorValue::SUCCESS;
}

// Copies two members instead of the whole record. An unknown session is not reported: out simply
// keeps its values.
void SessionManager::get_session_facts(Session const& session, SessionFacts& out) {
    MutexLock const lock(session_mutex_);
    auto const it = sessions_.find(std::string_view(session.id()));
    if (it == sessions_.end()) return;
    out.client_ip = it->second.data.client.client_ip;
    out.previous_session = it->second.data.previous_session;
}

bool SessionManager::session_exists(std::string const& id) {
    MutexLock const lock(session_mutex_);
    return sessions_.contains(id);
}

std::size_t SessionManager::session_count() {
    MutexLock const lock(session_mutex_);
    return sessions_.size();
}

// These sessions are not part of session_count and do not count towards the session limit until
// they are restored.
std::size_t SessionManager::pending_session_count() {
    MutexLock const lock(session_mutex_);
    return pending_sessions_.size();
}

// Replaces the whole record but never creates one. The host is told only when the persistent flag
// flips, and only after the lock is gone; other changes stay in memory.
ErrorValue SessionManager::update_session(std::string const& id, SessionData const& record) {
    bool persistence_changed = false;
    {
        MutexLock const lock(session_mutex_);
        auto const it = sessions_.find(id);
        if (it == sessions_.end()) return ErrorValue::SESSION_NOT_FOUND;
        persistence_changed = it->second.data.persistent != record.persistent;
        overwrite_record(it, record);
    }
    if (persistence_changed) host_.persist_session(id, record, false);
    return ErrorValue::SUCCESS;
}

ErrorValue SessionManager::add_session(std::string const& id, SessionData const& record) {
    {
        MutexLock const lock(session_mutex_);
        store_record(id, record);
    }
    host_.persist_session(id, record, true);
    return ErrorValue::SUCCESS;
}

ErrorValue SessionManager::update_client_info(Session const& session, ClientInfo const& client) {
    MutexLock const lock(session_mutex_);
    auto const it = sessions_.find(std::string_view(session.id()));
    if (it == sessions_.end()) return ErrorValue::SESSION_NOT_FOUND;
    it->second.data.client = client;
    return ErrorValue::SUCCESS;
}

// ---- Binding a request's session to its record

void SessionManager::bind_stored_record(SessionData& stored, SessionData& record) {
    if (stored.user_name == kGuestUserName) {
        // A guest session lives as long as requests keep coming.
        stored.expires = stored.auto_logoff.nanoseconds() >= kNanosecondsPerMillisecond
                             ? later_by(Timestamp::now(), stored.auto_logoff.nanoseconds())
                             : Timestamp(0);
    }
    if (record.client.bound_by_http) {
        // The caller's copy is overwritten with the stored record below.
        stored.client = std::move(record.client);
        // The first language in the list is the one compared. If it already equals the stored
        // locale there is nothing to apply.
        if (!stored.client.languages.empty() && stored.client.languages.front().first != stored.locale) {
            stored.apply_client_language();
        }
        // Cleared before the copy below, so neither the store nor the caller's record treats these
        // details as new at the next binding.
        stored.client.bound_by_http = false;
    }
    record = stored;
}

// Finds a live session or brings back a persisted one, but never creates a new one. On false the
// record is untouched.
bool SessionManager::attach_live_session(std::string const& id, SessionData& record) {
    if (id.empty()) return false;
    MutexLock const lock(session_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) it = restore_pending_record(id);
    if (it == sessions_.end()) return false;
    bind_stored_record(it->second.data, record);
    return true;
}

// Looks for the record in the live store, then creates one if allowed. Pending persisted sessions
// are not searched here; attach_live_session or restore_persistent_session has to bring them back
// beforehand.
ErrorValue SessionManager::attach_session(Session& session, SessionData& record, bool create) {
    std::string id = session.id();
    uint32_t const socket_id = session.socket_id();

    // Only a binding that may not create falls back to its connection's session.
    std::string connection_session_id;
    if (!create) {
        // The id is copied out so that request_mutex_ is released before session_mutex_ is taken.
        MutexLock const lock(request_mutex_);
        if (auto const it = connections_.find(socket_id); it != connections_.end() && it->second.connection) {
            connection_session_id = it->second.connection->session_id();
        }
    }

    {
        MutexLock const lock(session_mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() && !create && connection_session_id != id) {
            // A request that names no known session falls back to the session of its WebSocket connection.
            id = connection_session_id;
            // The caller's session takes over the connection's id before the lookup, so it keeps
            // that id even if no record is found.
            session.set_id(id.c_str());
            it = sessions_.find(id);
        }
        if (it != sessions_.end()) {
            bind_stored_record(it->second.data, record);
            return ErrorValue::SUCCESS;
        }
    }

    // A new session. Its settings come from the configuration, which is read without the lock.
    record.client.bound_by_http = false;
    // A user name set by the caller is kept and no settings are loaded for it. An empty one
    // becomes the client's auto-login user or, failing that, the guest.
    if (record.user_name.empty()) {
        if (!record.client.auto_login_user.empty()) {
            apply_user_settings(record.client.auto_login_user, record);
        } else {
            record.user_name = kGuestUserName;
            record.auth_domain = kGuestAuthDomain;
            apply_user_settings(kGuestUser, record);
        }
    }
    // Comes after the settings on purpose to keep: a caller that may not create gets the error
    // together with a record filled with the default user's settings, though nothing is stored.
    if (!create) return ErrorValue::INVALID_SESSION;

    if (log_session_creation_.load() &&
        !((session.endpoint_info() & EndpointInfo::Local) == EndpointInfo::Local && host_.is_creator_or_ide_mode())) {
        record.log_session_created(socket_id, session);
    }
    {
        MutexLock const lock(session_mutex_);
        // The lock was released since the lookup. If another request stored the same id meanwhile,
        // store_record overwrites that record instead of adding a second one.
        store_record(id, record);
    }
    host_.persist_session(id, record, true);
    {
        MutexLock const lock(request_mutex_);
        // Looked up afresh, because the first lookup is skipped when creating and the connection
        // may have closed in the meantime.
        if (auto const it = connections_.find(socket_id); it != connections_.end() && it->second.connection) {
            it->second.connection->set_session(session);
        }
    }
    refresh_session_subscriptions(session);
    return ErrorValue::SUCCESS;
}

// ---- Persisted sessions

void SessionManager::load_persisted_session(std::string const& key, SessionData const& record) {
    MutexLock const lock(session_mutex_);
    if (auto const found = session_digests_.find(key); found != session_digests_.end()) {
        SessionData const& live = found->second->second.data;
        if (live.user_name == record.user_name && live.auth_domain == record.auth_domain) return;
        overwrite_record(found->second, record);
        return;
    }
    pending_sessions_.insert_or_assign(key, record);
}

void SessionManager::restore_persistent_session(std::string const& id) {
    if (id.empty()) return;
    MutexLock const lock(session_mutex_);
    if (!sessions_.contains(id)) restore_pending_record(id);
}

// Call with session_mutex_ held. Returns the end iterator when nothing waits for this id; the
// first test spares the hashing when nothing waits at all.
SessionManager::SessionMap::iterator SessionManager::restore_pending_record(std::string const& id) {
    if (pending_sessions_.empty()) return sessions_.end();
    auto const it = pending_sessions_.find(SSL::sha256_hex_of(id));
    if (it == pending_sessions_.end()) return sessions_.end();
    SessionData record = std::move(it->second);
    pending_sessions_.erase(it);
    store_record(id, record);
    // store_record returns no iterator, so the new record is looked up again.
    return sessions_.find(id);
}

// A waiting record is simply removed, while a live session keeps its id and becomes a guest. Only
// strings are carried out of the lock, since an iterator could be invalid once it is released and
// demote_to_guest takes the same mutex.
void SessionManager::drop_persisted_session(std::string const& key, LogoutReason reason, Context const& context) {
    std::string live_id;
    std::string pending_user;
    {
        MutexLock const lock(session_mutex_);
        if (auto const it = pending_sessions_.find(key); it != pending_sessions_.end()) {
            pending_user = it->second.qualified_user_name();
            pending_sessions_.erase(it);
        } else {
            if (auto const found = session_digests_.find(key); found != session_digests_.end()) {
                live_id = found->second->first;
            }
        }
    }
    if (!pending_user.empty()) {
        log_logout(pending_user, reason, context);
    } else if (!live_id.empty()) {
        demote_to_guest(live_id, reason, context);
    }
}

void SessionManager::demote_to_guest(std::string const& id, LogoutReason reason, Context const& context) {
    std::string user;
    {
        MutexLock const lock(session_mutex_);
        auto const it = sessions_.find(id);
        if (it == sessions_.end()) return;
        // Edited as a copy: changing the stored record in place would hide the switch to guest
        // from overwrite_record, and guest_order_ would miss the session.
        SessionData record = it->second.data;
        // The name is taken before it is overwritten. For a session that is already a guest it
        // stays empty, and no logout is logged.
        if (record.user_name != kGuestUserName) user = record.qualified_user_name();
        record.user_name = kGuestUserName;
        record.auth_domain = kGuestAuthDomain;
        overwrite_record(it, record);
    }
    if (!user.empty()) log_logout(user, reason, context);
}

// ---- Locale settings

void SessionManager::apply_locale_settings(std::string const& path, std::string const& user, std::string const& locale,
                                           std::string const& time_format_locale, std::string const& time_zone) {
    bool const user_setting = path.size() > 13 && path.starts_with(kUserGroupUsers);
    // A user's "project" means the server's default, read before the store is locked.
    auto effective = [&](std::string const& configured, char const* default_key) {
        if (!user_setting || configured != kProjectSetting) return configured;
        return std::string(host_.ext_host().get_config_value(Context(kServerDomain), default_key).get_string());
    };
    std::string const effective_locale = effective(locale, kDefaultLocaleKey);
    std::string const effective_time_format = effective(time_format_locale, kDefaultTimeFormatLocaleKey);
    std::string const effective_time_zone = effective(time_zone, kDefaultTimeZoneKey);

    auto apply = [&](SessionData& record) {
        if (!user.empty() && record.user_name != user) return;
        if (!locale.empty()) {
            // The configured value is kept as given, next to the resolved one. If a user sets
            // "project" and the server default is the client setting, config_locale holds the
            // project setting while locale becomes the client's preferred language and
            // locale_from_client is true.
            if (user_setting) record.config_locale = locale;
            record.locale = effective_locale;
            record.locale_from_client = false;
            if (record.locale == kClientSetting) {
                record.locale_from_client = true;
                record.locale = preferred_client_language(record.client);
            }
        }
        if (!time_format_locale.empty()) {
            if (user_setting) record.config_time_format_locale = time_format_locale;
            record.time_format_locale = effective_time_format;
            record.time_format_locale_from_client = false;
            if (record.time_format_locale == kClientSetting) {
                record.time_format_locale_from_client = true;
                record.time_format_locale = preferred_client_language(record.client);
            }
        }
        if (!time_zone.empty()) {
            if (user_setting) record.config_time_zone = time_zone;
            // Unlike the two locales, the time zone has no client variant and is taken as
            // resolved.
            record.time_zone = effective_time_zone;
        }
    };
    MutexLock const lock(session_mutex_);
    // Writing to the records directly is fine here because no user name changes, so the guest
    // index stays correct. Waiting sessions are updated too, so they come back with the current
    // settings.
    for (auto& [id, stored] : sessions_) apply(stored.data);
    for (auto& [key, record] : pending_sessions_) apply(record);
}

}  // namespace OrvixSrv
