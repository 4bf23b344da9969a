#pragma once

// The server's sessions, their requests and their connections. The host holds one by value.
//
// Two tables, each behind its own mutex, which are never held together: the request registry
// (`request_mutex_`: the requests in flight and the connections that sent them) and the session store
// (`session_mutex_`: the live sessions with their age index, the persisted sessions that wait for their
// client, the ids that auto logoff ended). Records are copied in and out under the locks, never referenced
// from outside; the configuration and the listeners are called only after a lock is released (posting a
// listener task and the configuration's own count records excepted, see ISessionHost).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"
#include "auth/session_data.h"
#include "sessions/session_host.h"

namespace OrvixSrv {

// Written as text into LOGOUT_LOG.
enum class LogoutReason : uint32_t {
    NotPersistedAnymore = 0,
    Forced = 1,
    AutoLogoff = 2,
    NoPermissions = 3,
    OverriddenByLogin = 4,
    LogoutCalled = 5,
    PersistPreviousSession = 6,
};

// "NotPersistedAnymore" ... "PersistPreviousSession"; "Unknown" for any other value.
char const* logout_reason_text(LogoutReason reason);

// LOGOUT_LOG (Info) in the context, whose domain becomes "OrvixSrv": "userName" = `user`,
// "triggerUserName" = the user of the context's session (the guest when empty), "reason".
void log_logout(std::string const& user, LogoutReason reason, Context context);

// The qualified names of the built-in users.
inline constexpr char kGuestUser[] = "OrvixUserManagement::__SystemGuest";
inline constexpr char kSystemUser[] = "OrvixUserManagement::__SystemUser";
inline constexpr char kSystemUserName[] = "__SystemUser";

// Log texts show only the start of a session id or token.
std::string abbreviated_id(std::string_view id);

// One client of a registry entry: where its answers go and what they carry.
struct ClientRecord {
    std::shared_ptr<IOrvixSrvSyncHost> connection;
    std::string customer_data;
    // string_hash_seeded(domain, index of the command in its group) -> the command's customer data.
    std::map<int32_t, std::string> command_customer_data;
    double id = 0;
    // Joined a running subscription: gets the next answer even when nothing changed.
    bool needs_answer = false;
};

// A request in flight; equal subscriptions of one session share one entry.
struct RequestInFlight {
    // Socket id -> request id -> client.
    std::map<uint32_t, std::map<double, ClientRecord>> clients;
    // Of the current run; 0 before the first and for read-write requests.
    uint32_t subscription_id = 0;
    // A copy of the request as its subscription was last answered, made by the run's thread.
    std::shared_ptr<RequestData> last_answer;
    // Shared with the run, which writes it on a pool thread without the registry's lock: the registry hands
    // the pointer on but never reads or writes the data once the run has been posted.
    std::shared_ptr<RequestData> request;
    // The first command of the first command group.
    std::string symbol;
    // A client unsubscribed.
    bool closing = false;
    // The sockets that unsubscribed while they still had other records in the entry. A request that meets
    // a closing entry is held back (ENDPOINT_BUSY) only while one of them is still a client; once they have
    // left it joins and the mark is cleared, so a retry never waits for the other clients to leave.
    std::set<uint32_t> closing_sockets;
};

struct ConnectionEntry {
    // Request id -> request hash.
    std::map<double, uint32_t> request_ids;
    std::shared_ptr<IOrvixSrvSyncHost> connection;
};

// What a run of a command group reads of its session's record.
struct SessionFacts {
    std::string client_ip;
    std::optional<std::pair<std::string, std::string>> previous_session;
};

class SessionManager {
public:
    static constexpr uint64_t kSessionLimit = 30000;
    // When auto logoff adds an id to a set already holding more than this, the set is emptied first.
    static constexpr std::size_t kExpiredIdLimit = 29999;
    // A joining client is sent the last answer at once when the subscription's interval is above this.
    static constexpr uint32_t kImmediateAnswerInterval = 500;
    // How long a guest session lives after its last connection has gone.
    static constexpr int64_t kOrphanedGuestMilliseconds = 2000;

    explicit SessionManager(ISessionHost& host);
    SessionManager(SessionManager const&) = delete;
    SessionManager& operator=(SessionManager const&) = delete;
    ~SessionManager();

    // ---- Request registry

    // 0, SHUTDOWN, ID_IN_USE, SYMBOL_IN_USE or ENDPOINT_BUSY (the caller posts the request again later).
    ErrorValue register_request(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                std::shared_ptr<RequestData> const& request) EXCLUDES(request_mutex_);
    // The request of a hash when a run starts; `out` stays empty for an unknown hash.
    void start_request(std::shared_ptr<RequestData>& out, uint32_t request_hash, Context const& context)
        EXCLUDES(request_mutex_);
    // Removes a request whose last run is over.
    void finish_request(Context const& context, std::shared_ptr<RequestData> const& request) EXCLUDES(request_mutex_);
    // A closed or closing connection leaves every entry; its ConnectionEntry stays until release_connection.
    // 0, SHUTDOWN while the host is not active, INVALID_PARAMETER for an unregistered connection.
    ErrorValue remove_connection(std::shared_ptr<IOrvixSrvSyncHost> const& connection) EXCLUDES(request_mutex_);
    // One client ends one subscription; 0 or INVALID_PARAMETER.
    ErrorValue unsubscribe(uint32_t socket_id, double request_id) EXCLUDES(request_mutex_);
    // The caller holds request_mutex().
    bool has_request_id(uint32_t socket_id, double request_id) const REQUIRES(request_mutex_);
    Mutex& request_mutex() RETURN_CAPABILITY(request_mutex_) { return request_mutex_; }
    bool session_connected(std::string const& session_id) EXCLUDES(request_mutex_);
    // Records the running subscriptions of the session for the configuration's refresh.
    void refresh_session_subscriptions(Session const& session) EXCLUDES(request_mutex_);
    // A copy of the entry for sending answers; the request's data is not read, since its run may be writing
    // it. With `release_ids` (the run's last answer is about to go out) the clients' request ids are given
    // free in the same step, before any connection is handed the answer: a client may send its next request
    // under the same id the moment the answer arrives.
    std::optional<RequestInFlight> snapshot_request(uint32_t request_hash, bool release_ids = false)
        EXCLUDES(request_mutex_);
    // Keeps `answer`, a copy made by the run's own thread, as the subscription's last answer for clients that
    // join later; nothing when the request has gone.
    void keep_last_answer(uint32_t request_hash, std::shared_ptr<RequestData> answer) EXCLUDES(request_mutex_);
    // The client's next answer is no longer owed.
    void clear_pending_answer(uint32_t request_hash, uint32_t socket_id, double request_id) EXCLUDES(request_mutex_);
    // The host lets go of the connection: its ConnectionEntry goes, and a guest session left without a
    // connection expires soon.
    void release_connection(std::shared_ptr<IOrvixSrvSyncHost> const& connection) EXCLUDES(request_mutex_);
    std::size_t request_count() EXCLUDES(request_mutex_);
    // An admitted connection gets its socket entry, so that its requests and its end find it; an existing
    // entry of the socket id is left as it is.
    void register_socket(uint32_t socket_id, std::shared_ptr<IOrvixSrvSyncHost> const& connection)
        EXCLUDES(request_mutex_);
    bool has_socket(uint32_t socket_id) EXCLUDES(request_mutex_);
    // The connection of the socket; empty when the socket has no entry.
    std::shared_ptr<IOrvixSrvSyncHost> find_connection(uint32_t socket_id) EXCLUDES(request_mutex_);
    // The last stop step: the sessions and the sockets go. Their records are destroyed after the locks are
    // released, since a connection's destructor may reach back into the manager.
    void clear_tables() EXCLUDES(request_mutex_, session_mutex_);

    // ---- Session store

    // 0, or INVALID_SESSION (out unchanged) when the id is not live.
    ErrorValue get_session_data(Session const& session, SessionData& out) EXCLUDES(session_mutex_);
    bool session_exists(std::string const& id) EXCLUDES(session_mutex_);
    // The client address and the kept previous session of a live id; `out` stays empty for any other.
    void get_session_facts(Session const& session, SessionFacts& out) EXCLUDES(session_mutex_);
    // Overwrites a live record (its age stays); SESSION_NOT_FOUND otherwise. A change of `persistent`
    // reaches SESSIONSTORAGE. Never evicts.
    ErrorValue update_session(std::string const& id, SessionData const& record) EXCLUDES(session_mutex_);
    ErrorValue add_session(std::string const& id, SessionData const& record) EXCLUDES(session_mutex_);
    ErrorValue update_client_info(Session const& session, ClientInfo const& client) EXCLUDES(session_mutex_);
    // Binds a request's session to its record; with `create` an unknown id becomes a new guest (or
    // auto-login) session, without it an unknown id falls back to its WebSocket connection's session or
    // gives INVALID_SESSION.
    ErrorValue attach_session(Session& session, SessionData& record, bool create)
        EXCLUDES(session_mutex_, request_mutex_);
    // A session read from SESSIONSTORAGE under its key.
    void load_persisted_session(std::string const& key, SessionData const& record) EXCLUDES(session_mutex_);
    // A persisted session whose client presents its id becomes live.
    void restore_persistent_session(std::string const& id) EXCLUDES(session_mutex_);
    // attach_session of a live (or just restored) id in one step under the store's lock; false, with `record`
    // unchanged, when the id is neither live nor persisted.
    bool attach_live_session(std::string const& id, SessionData& record) EXCLUDES(session_mutex_);
    // Its SESSIONSTORAGE entry has gone.
    void drop_persisted_session(std::string const& key, LogoutReason reason, Context const& context)
        EXCLUDES(session_mutex_);
    // The live session loses its user and stays as a guest.
    void demote_to_guest(std::string const& id, LogoutReason reason, Context const& context) EXCLUDES(session_mutex_);
    // Spreads changed locale settings over the live and pending sessions of `user` (every user when empty):
    // `path` is the configuration path of the change; an empty locale, time-format locale or time zone
    // stays as it is.
    void apply_locale_settings(std::string const& path, std::string const& user, std::string const& locale,
                               std::string const& time_format_locale, std::string const& time_zone)
        EXCLUDES(session_mutex_);
    void set_log_session_creation(bool on) noexcept { log_session_creation_.exchange(on); }
    bool log_session_creation() const noexcept { return log_session_creation_.load(); }
    // Whether REQUIREAUTH lets some clients go without a login (any value but 2), as the last committed
    // change gave it. Kept for the login rules that will ask it; nothing reads it yet.
    void set_auth_required_mark(bool some_clients_exempt) noexcept {
        auth_required_mark_.exchange(some_clients_exempt);
    }
    bool auth_required_mark() const noexcept { return auth_required_mark_.load(); }
    std::size_t session_count() EXCLUDES(session_mutex_);
    std::size_t pending_session_count() EXCLUDES(session_mutex_);

    // ---- Session end and expiry

    // Ends the live session of `session`'s id; with a non-empty `new_id` its connections move to that id.
    // `out` receives the ended record (empty when nothing was done).
    void replace_session(std::optional<SessionData>& out, Session const& session, std::string const& new_id,
                         LogoutReason reason) EXCLUDES(session_mutex_, request_mutex_);
    // True, once, for an id that auto logoff ended.
    bool take_expired_marker(std::string const& id) EXCLUDES(session_mutex_);
    bool end_if_expired(Session const& session) EXCLUDES(session_mutex_);
    // SESSION_TIMEOUT when the session had timed out and was ended; the publishing session is renewed
    // instead. `record` is released.
    ErrorValue check_session_timeout(Session const& session, std::optional<SessionData>& record)
        EXCLUDES(session_mutex_);
    // The host's sweep, every 500 ms while it is active.
    void sweep_expired() EXCLUDES(session_mutex_);
    // How long the last sweep held session_mutex.
    std::chrono::nanoseconds last_sweep_lock_time() const noexcept {
        return std::chrono::nanoseconds(last_sweep_lock_ns_.load());
    }
    void expire_orphaned_guest(std::string const& id) EXCLUDES(session_mutex_, request_mutex_);

    // ---- Forced logout and session filters (forced_logout.cpp)

    // Whether the session of `key` (its id, or with `hashed` the SHA-256 key of a persisted session waiting
    // for its client) and `record` matches the filter: Null always; a text with "::" by authentication
    // domain and user name (an empty name: every user of the domain); a text without by user name in any
    // domain; an object when one of "sessionId", "clientIp", "clientCertificate" or "group" matches; nothing
    // else. Asks the configuration for the groups of a "group" filter: no lock may be held.
    bool session_matches_filter(ConstValueRef filter, std::string const& key, bool hashed, SessionData const& record)
        EXCLUDES(session_mutex_, request_mutex_);
    // Closes the connections of the sessions the filter selects and, unless `keep_sessions`, ends those
    // sessions (and the matching persisted ones) with the reason Forced. The caller's own connection, the
    // publishing session and the server's own session are spared; with the filter's "onlyWebSocket" true only
    // WebSocket connections are closed, and a session left with another connection stays. 0, or
    // ENTRY_NOT_FOUND when nothing was selected.
    ErrorValue force_logout(Context const& caller, ConstValueRef filter, bool keep_sessions, uint16_t close_code)
        EXCLUDES(session_mutex_, request_mutex_);
    // Closes the connections of the sessions `ids`, except the caller's own socket (and, with
    // `only_websocket`, those that are no WebSocket); `spared` receives the ids that keep a connection.
    void close_connections(std::set<std::string>& spared, std::vector<std::string> const& ids, Session const& caller,
                           bool only_websocket, uint16_t close_code) EXCLUDES(session_mutex_, request_mutex_);

    // ---- Active-session listing (session_listing.cpp)

    // The command ListActiveSessions' answer: {"subscriptions": one object per registry entry by its hash,
    // "clients": per client address the sessions of its connections}; `json_length` adds the read values'
    // JSON lengths and `duration` the mean run time. Every "sessionId" is abbreviated; the caller's session
    // has "isCurrentSession" true. Always 0.
    ErrorValue list_active_sessions(ValueRef result, bool json_length, bool duration,
                                    std::string const& caller_session_id) EXCLUDES(request_mutex_);

    // ---- Binding of requests

    // Binds the request's session: afterwards `session` carries the id, user and locale it runs under and
    // `data` the matching record. 0, AUTH_FAILED (guest that must log in), INVALID_SESSION,
    // SESSION_TIMEOUT, or a failure of the id generation or the auto-login.
    ErrorValue bind_session(Session& session, SessionData& data);
    // Puts the session into the store under its user.
    ErrorValue register_session(Session& session, SessionData& data);
    // Logs the endpoint's auto-login user in when the session has no user of its own.
    ErrorValue auto_login(Session& session, SessionData& data);
    void notify_session_created(Session const& session);
    // The connections that carry the session id `from` take `to` (their own endpoint bits and socket ids
    // stay): a login kept for one request gives its connections back the session they had.
    void rebind_connections(std::string const& from, Session const& to) EXCLUDES(request_mutex_);
    // The user's settings from the configuration into the record; no lock may be held.
    void apply_user_settings(std::string_view user, SessionData& record);

private:
    struct StoredSession {
        SessionData data;
        uint64_t sequence = 0;
    };
    using SessionMap = std::map<std::string, StoredSession, std::less<>>;

    static bool is_guest(SessionData const& record) {
        return record.user_name.empty() || record.user_name == kGuestUserName;
    }
    // The "clients" map of the listing, with full session ids.
    void list_clients(Value& out) REQUIRES(request_mutex_);

    // ---- Under session_mutex_
    void store_record(std::string const& id, SessionData const& record) REQUIRES(session_mutex_);
    void overwrite_record(SessionMap::iterator it, SessionData const& record) REQUIRES(session_mutex_);
    void erase_record(SessionMap::iterator it) REQUIRES(session_mutex_);
    void add_expired_id(std::string const& id) REQUIRES(session_mutex_);
    // A live record bound by a request: a guest's expiry moves on, an HTTP request's client facts are kept;
    // `record` becomes a copy of it.
    void bind_stored_record(SessionData& stored, SessionData& record) REQUIRES(session_mutex_);
    // The persisted session of a presented id that is not live becomes live; its place in sessions_, or the
    // end when there is none.
    SessionMap::iterator restore_pending_record(std::string const& id) REQUIRES(session_mutex_);

    // ---- Under request_mutex_
    void unlink_request(uint32_t request_hash, std::vector<std::shared_ptr<IOrvixSrvSyncHost>>& released)
        REQUIRES(request_mutex_);

    ISessionHost& host_;

    mutable Mutex request_mutex_;
    Mutex session_mutex_;
    std::map<uint32_t, RequestInFlight> requests_ GUARDED_BY(request_mutex_);
    std::map<uint32_t, ConnectionEntry> connections_ GUARDED_BY(request_mutex_);
    SessionMap sessions_ GUARDED_BY(session_mutex_);
    // Age index of every live session: sequence number -> its place in sessions_.
    std::map<uint64_t, SessionMap::iterator> session_order_ GUARDED_BY(session_mutex_);
    // The same for the guest sessions alone, which the limit evicts first: a client that never returns its
    // cookie makes a new guest with every request, and must not push logged-in users out.
    std::map<uint64_t, SessionMap::iterator> guest_order_ GUARDED_BY(session_mutex_);
    // SHA-256 hex of each live id -> its place in sessions_: the persisted-session changes look live sessions up
    // by digest, which would otherwise hash every live id with the store locked.
    std::map<std::string, SessionMap::iterator, std::less<>> session_digests_ GUARDED_BY(session_mutex_);
    uint64_t session_counter_ GUARDED_BY(session_mutex_) = 0;
    uint64_t session_limit_ GUARDED_BY(session_mutex_) = kSessionLimit;
    // SHA-256 hex of the session id -> record.
    std::map<std::string, SessionData, std::less<>> pending_sessions_ GUARDED_BY(session_mutex_);
    std::atomic<bool> log_session_creation_{false};
    // REQUIREAUTH's default 1 lets local clients in without a login.
    std::atomic<bool> auth_required_mark_{true};
    std::unordered_set<std::string> expired_ids_ GUARDED_BY(session_mutex_);
    std::atomic<int64_t> last_sweep_lock_ns_{0};
};

}  // namespace OrvixSrv
