// How sessions end: replaced or logged out, timed out on a request, swept when expired, and the short life
// of a guest session whose last connection has gone.

#include <chrono>
#include <utility>
#include <vector>

#include "Helper/log.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

// Ends sessions and carries out what follows: host events, a log entry, connections moved to a new
// id and the persisted copy updated. Live records leave through replace_session; end_if_expired
// calls it for an auto logoff, check_session_timeout chooses between ending and renewing, and
// sweep_expired feeds that check with expired records. Persisted sessions still waiting for their
// client are removed by the sweep directly. expire_orphaned_guest removes nothing, it only brings
// the expiry forward. The store is guarded by session_mutex_ and the connections by
// request_mutex_, and replace_session takes them one after the other.
char const* logout_reason_text(LogoutReason reason) {
    switch (reason) {
    case LogoutReason::NotPersistedAnymore: return "NotPersistedAnymore";
    case LogoutReason::Forced: return "Forced";
    case LogoutReason::AutoLogoff: return "AutoLogoff";
    case LogoutReason::NoPermissions: return "NoPermissions";
    case LogoutReason::OverriddenByLogin: return "OverriddenByLogin";
    case LogoutReason::LogoutCalled: return "LogoutCalled";
    case LogoutReason::PersistPreviousSession: return "PersistPreviousSession";
    }
    return "Unknown";
}

// The context is taken by value, so setting the domain leaves the caller's alone. The trigger is
// the user of the context's session, who may differ from the user logged out; an empty name is
// written as the guest user.
void log_logout(std::string const& user, LogoutReason reason, Context context) {
    context.set_domain(kServerDomain);
    char const* const trigger = context.session().user();
    Log entry(Severity::Info, kLogoutLog, context);
    entry.add_named_parameter("userName", std::string_view(user));
    entry.add_named_parameter("triggerUserName", trigger[0] != '\0' ? trigger : kGuestUser);
    entry.add_named_parameter("reason", logout_reason_text(reason));
}

// Call with session_mutex_ held. The size is tested before the insert, so with a limit of 100 the
// set grows to 101 ids, and the next call drops them all and keeps just its own.
void SessionManager::add_expired_id(std::string const& id) {
    if (expired_ids_.size() > kExpiredIdLimit) expired_ids_.clear();
    expired_ids_.insert(id);
}

// A filled out means that this call removed the record. It stays empty when the session was
// already gone or, for an auto logoff, had been renewed.
void SessionManager::replace_session(std::optional<SessionData>& out, Session const& session, std::string const& new_id,
                                     LogoutReason reason) {
    Context context;
    context.set_session(session);
    out.reset();
    std::string const old_id = session.id();

    std::optional<SessionData> ended;
    std::string user;
    bool guest = false;
    {
        MutexLock const lock(session_mutex_);
        auto const it = sessions_.find(old_id);
        if (it == sessions_.end()) return;
        // Renewed since the caller looked: an auto logoff no longer applies.
        if (reason == LogoutReason::AutoLogoff && !it->second.data.is_expired()) return;
        // Copied before erase_record destroys the stored one; the events, the log entry and the
        // persisted state below all work from this copy.
        ended = it->second.data;
        user = ended->qualified_user_name();
        guest = ended->user_name == kGuestUserName;
        erase_record(it);
        if (reason == LogoutReason::AutoLogoff && !guest) add_expired_id(old_id);
        context.session().set_user(user.c_str());
        // Posting does not block, so the tasks are handed over under the lock.
        if (!guest) host_.post_session_event(SessionEvent::Logout, context);
        host_.post_session_event(SessionEvent::Closed, context);
    }

    // The entry goes out through the host, which must not be entered with the store locked.
    if (!guest) {
        // The first context now carries the ended session's user. The log needs the session that
        // was passed in, so that the trigger can be someone else.
        Context trigger;
        trigger.set_session(session);
        log_logout(user, reason, trigger);
    }
    bool const was_persistent = ended->persistent;
    // Cleared before the host and the caller receive the copy. The old value is saved first
    // because it decides whether the host is told at all.
    ended->persistent = false;
    // With an empty new id the connections keep the old one, and the refresh below runs for the
    // old id.
    if (!new_id.empty()) {
        context.session().set_id(new_id.c_str());
        MutexLock const lock(request_mutex_);
        for (auto& [socket_id, entry] : connections_) {
            if (entry.connection && entry.connection->session_id() == old_id) {
                entry.connection->set_session(context.session());
            }
        }
    }
    refresh_session_subscriptions(context.session());
    if (was_persistent) host_.persist_session(old_id, *ended, false);
    out = std::move(ended);
}

void SessionManager::rebind_connections(std::string const& from, Session const& to) {
    MutexLock const lock(request_mutex_);
    for (auto& [socket_id, entry] : connections_) {
        if (entry.connection && entry.connection->session_id() == from) entry.connection->set_session(to);
    }
}

// Reading the marker consumes it: the first call for an expired id returns true, the next one
// false.
bool SessionManager::take_expired_marker(std::string const& id) {
    MutexLock const lock(session_mutex_);
    return expired_ids_.erase(id) > 0;
}

bool SessionManager::end_if_expired(Session const& session) {
    {
        MutexLock const lock(session_mutex_);
        auto const it = sessions_.find(std::string_view(session.id()));
        if (it == sessions_.end() || !it->second.data.is_expired()) return false;
    }
    std::optional<SessionData> ended;
    // Called after the lock above is released, because replace_session takes the same mutex. It
    // tests the expiry again under its own lock.
    replace_session(ended, session, std::string(), LogoutReason::AutoLogoff);
    return true;
}

// The record is an optional copy that saves a lookup for the publishing session. It is empty on
// return, whatever the result.
ErrorValue SessionManager::check_session_timeout(Session const& session, std::optional<SessionData>& record) {
    std::string const publishing = host_.publishing_session_id();
    ErrorValue result = ErrorValue::SUCCESS;
    if (!publishing.empty() && publishing == session.id()) {
        // The publishing session never times out: it is renewed instead.
        if (!record) {
            SessionData stored;
            if (get_session_data(session, stored) == ErrorValue::SUCCESS) record = std::move(stored);
        }
        if (record && record->is_expired()) {
            // The new expiry counts from now, not from the old expiry: with an auto logoff of 20
            // minutes the session ends 20 minutes after this check.
            record->expires = Timestamp(Timestamp::now().nanoseconds() + record->auto_logoff.nanoseconds());
            update_session(publishing, *record);
        }
    } else if (end_if_expired(session)) {
        result = ErrorValue::SESSION_TIMEOUT;
    }
    record.reset();
    return result;
}

void SessionManager::sweep_expired() {
    std::string const publishing = host_.publishing_session_id();
    Timestamp const now = Timestamp::now();
    // Only the records the sweep acts on are copied: the expired ones and the publishing session. Every
    // other live session would be left alone by the timeout check, so copying all of them under the lock
    // would only hold the store longer.
    std::vector<std::pair<std::string, SessionData>> candidates;
    std::vector<std::pair<std::string, SessionData>> expired_pending;
    {
        MutexLock const lock(session_mutex_);
        auto const started = std::chrono::steady_clock::now();
        for (auto const& [id, stored] : sessions_) {
            if (stored.data.is_expired(now) || id == publishing) candidates.emplace_back(id, stored.data);
        }
        // The record is moved out before its entry is erased, and erase supplies the next
        // iterator, so only the branch that keeps an entry may advance.
        for (auto it = pending_sessions_.begin(); it != pending_sessions_.end();) {
            if (it->second.is_expired(now)) {
                expired_pending.emplace_back(it->first, std::move(it->second));
                it = pending_sessions_.erase(it);
            } else {
                ++it;
            }
        }
        // The clock starts once the lock is held, so this is the time the store was blocked,
        // without the wait for it.
        last_sweep_lock_ns_.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    }

    for (auto const& [key, record] : expired_pending) {
        // Pending records are filed under the digest of their session id, so the host gets that
        // digest as the key.
        host_.remove_session_entry(key);
        Context context;
        context.session().set_user(record.qualified_user_name().c_str());
        log_logout(record.qualified_user_name(), LogoutReason::AutoLogoff, context);
    }
    for (auto& [id, record] : candidates) {
        Session session;
        session.set_id(id.c_str());
        session.set_locale(record.locale.c_str());
        session.set_user(record.qualified_user_name().c_str());
        // Only the publishing session makes use of this copy. For the others the check looks at
        // the stored record again, so a session renewed before that is left alone.
        std::optional<SessionData> copy(std::move(record));
        check_session_timeout(session, copy);
    }
}

void SessionManager::expire_orphaned_guest(std::string const& id) {
    if (session_connected(id)) return;
    MutexLock const lock(session_mutex_);
    auto const it = sessions_.find(id);
    if (it == sessions_.end() || it->second.data.user_name != kGuestUserName) return;
    Timestamp const limit(Timestamp::now().nanoseconds() + kOrphanedGuestMilliseconds * 1'000'000);
    SessionData& stored = it->second.data;
    // The expiry is only ever shortened. Zero means no end was set and is replaced; an end 10
    // seconds away stays if the limit is 60 seconds away. A later request bound to the guest
    // recomputes the expiry from its auto logoff.
    if (stored.expires.nanoseconds() == 0 || stored.expires > limit) stored.expires = limit;
}

}  // namespace OrvixSrv
