#pragma once

// The server's registry of the clients that hold connections to its web server, by client address: the
// connections of each client (for MAXCONNECTIONSPERCLIENT) and its request-rate windows (for the flood
// protection of requests, HTTP requests, symbols and subscriptions). The host holds one by value and reads the
// configuration for it; the list itself reads none.
//
// The list also throttles the log entries of the web server's own refusals of a client's connections (every
// web session taken, a full write queue, a failed release), which a client that reconnects without pause
// would otherwise turn into one entry per connection, and those of a client's failed logins, with which a
// client that guesses without pause would otherwise push the event log's history out, the trace of its
// guessing among it.
//
// Every operation takes the one mutex for its whole run. Refusal log entries are collected under it and raised
// after it is released, so a host that logs never runs with the list locked.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/mutex.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "auth/refusal_throttle.h"

namespace OrvixSrv {

class Log;

enum class FloodProtectionType : uint8_t {
    Request = 0,
    Http = 1,
    Symbol = 2,
    Subscription = 3,
};

// The question put to check_flood.
struct FloodProtectionData {
    FloodProtectionType type = FloodProtectionType::Request;
    // Requests allowed per window; 0 or less refuses every request.
    int32_t limit = 0;
    // The client's address text, compared byte for byte.
    std::string address;
    // The request URI for Http, the symbol name for Symbol.
    std::optional<std::string> key;
};

inline constexpr char kTooManyRequests[] = "Too many requests";
inline constexpr char kFloodSessionNotFound[] = "Session not found.";
inline constexpr char kFloodKeyMissing[] = "Flood protection data object must contain a key";
inline constexpr char kFloodInvalidType[] = "Invalid flood protection data type.";

class ConnectedSessionList {
public:
    // Monotonic milliseconds. Every time of the list is kept and compared as a 64-bit number: a 32-bit
    // difference wraps after 24.8 days of uptime and would then open or close windows at random.
    using Clock = std::function<int64_t()>;

    // A client's per-symbol and per-URI windows are bounded: a client that names a new URI with every request
    // would otherwise grow its record without end. A new key beyond the bound first drops the windows that
    // have expired, then the one opened longest ago (a window dropped early only lets its key start afresh,
    // which a new key gets anyway).
    static constexpr std::size_t kMaxKeyedWindows = 1024;

    static constexpr int32_t kDefaultWindowMs = 1000;
    static constexpr int32_t kDefaultGraceMs = 1000;
    static constexpr int32_t kDefaultIdleMs = 10000;
    static constexpr int32_t kDefaultRequestLimit = 500;
    static constexpr int32_t kDefaultLogIntervalMs = 1000;
    // Clients whose connection refusals are being counted, per entry name. A new one beyond the bound first
    // drops those whose interval has passed, then the one logged longest ago (its count goes out early), so
    // that clients of ever new addresses cannot grow the table without end.
    static constexpr std::size_t kMaxConnectionRefusalLogs = 4096;
    // The named parameters of a connection refusal's entry: the refusals it stands for and the client.
    static constexpr char kRefusalCountParameter[] = "count";
    static constexpr char kRefusalClientParameter[] = "client";
    // Clients and result codes whose failed logins are being counted. Each keeps up to kMaxLoggedUserNames of
    // the names tried, of at most kLoggedUserNameLength characters: at most about 1.3 MB for the whole table,
    // however many addresses guess. A new one beyond the bound makes room as the connection refusals do.
    static constexpr std::size_t kMaxFailedLoginLogs = 1024;
    // The names a summary of failed logins shows: enough to tell a guess at one account from a list of names
    // tried, and no more of an attacker's text is kept per client.
    static constexpr std::size_t kMaxLoggedUserNames = 5;
    static constexpr std::size_t kLoggedUserNameLength = 64;
    // A name tried as a failed login's entries show it: its first kLoggedUserNameLength characters.
    static std::string_view logged_user_name(std::string_view name);
    // The summary of a client's failed logins of one result code, and its named parameters: the failures it
    // stands for, the client, the code, its English text and the names tried, joined by ", ".
    static constexpr char kFailedLoginsSummary[] = "MULTIPLE_AUTH_FAILED";
    static constexpr char kFailedLoginCodeParameter[] = "code";
    static constexpr char kFailedLoginMessageParameter[] = "msg";
    static constexpr char kFailedLoginNamesParameter[] = "userNames";

    // Without a clock: the steady clock.
    explicit ConnectedSessionList(Clock clock = {});
    ConnectedSessionList(ConnectedSessionList const&) = delete;
    ConnectedSessionList& operator=(ConnectedSessionList const&) = delete;
    virtual ~ConnectedSessionList();

    // A new connection of a client. Within `limit` connections (compared unsigned, so a negative limit sets
    // none) the admission also counts as a request in the client's Request window; beyond it
    // TOO_MANY_CONNECTIONS with an empty text, unless creator mode is on and the client was known already.
    // The connection's entry stays either way until release.
    ResultPair admit(uint32_t socket_id, std::string const& address, int64_t limit) EXCLUDES(mutex_);
    // True when the client then holds no connection.
    bool release(std::string const& address, uint32_t socket_id) EXCLUDES(mutex_);
    void forget_client(std::string const& address) EXCLUDES(mutex_);
    ResultPair check_flood(FloodProtectionData const& data) EXCLUDES(mutex_);
    // Drops the records without connections that were neither admitted within the idle time nor released
    // within the grace time; answers the number of records left. A dropped record's refusals not yet logged
    // are logged first.
    virtual uint64_t purge_idle_clients() EXCLUDES(mutex_);
    // A connection of the client at `address` that the web server refused or ended for a reason of its own:
    // the Warning entry `name` (a literal) with the positional `parameters` (a vector) goes out for the first
    // such refusal and then at most once per log interval, for the client and name, with the named
    // parameters "count" (the refusals since the last entry, this one among them) and "client".
    void log_connection_refusal(std::string const& address, char const* name, Value const& parameters) EXCLUDES(mutex_);
    // A failed login of the client at `address` with the result `code` (the real one, which the log keeps)
    // for the qualified `user_name`. True when it is the first of its client and code and the caller logs it
    // at once in full; the rest are counted, and MULTIPLE_AUTH_FAILED goes out for the client and code at most
    // once per log interval with their count and up to kMaxLoggedUserNames of the names tried. Without
    // `own_entry` (a refusal that the lockout answers at once, as fast as the client can ask) even the first
    // is only counted.
    bool note_failed_login(std::string const& address, ErrorValue code, std::string_view user_name, bool own_entry)
        EXCLUDES(mutex_);
    // Logs what the refusal logs counted in an interval that has passed: the summary of each flood refusal
    // log, the entry of each client's connection refusals and the summary of its failed logins. The host runs
    // it with the purge, so that a count goes out also when the client goes quiet, and with `all` when it
    // stops, so that every count goes out, whatever is left of its interval.
    void flush_refusal_logs(bool all = false) EXCLUDES(mutex_);
    void clear() EXCLUDES(mutex_);
    // How often the host runs the purge, in ms.
    int32_t purge_period() const EXCLUDES(mutex_);
    // window = min(window, 1000), grace = min(grace, 1000), idle = min(idle, 10000); with `use_defaults` a
    // window or grace of 0 becomes 1000.
    void set_timing(int32_t window_ms, int32_t grace_ms, int32_t idle_ms, bool use_defaults) EXCLUDES(mutex_);

    // In creator mode a client that already has a record is not held to the connection limit.
    void set_creator_mode(bool on) EXCLUDES(mutex_);
    bool creator_mode() const EXCLUDES(mutex_);
    // FLOODPROTECTION: the limit of the Request window that admission checks.
    void set_flood_protection(int32_t limit) EXCLUDES(mutex_);
    int32_t flood_protection() const EXCLUDES(mutex_);
    // FLOODPROTECTION_LOG_INTERVAL in ms: at most one refusal entry per client, kind and interval.
    void set_flood_protection_log_interval(int64_t milliseconds) EXCLUDES(mutex_);
    int64_t flood_protection_log_interval() const EXCLUDES(mutex_);

    // ---- For the host's statistics and the tests
    std::size_t client_count() const EXCLUDES(mutex_);
    // Connections the client holds; 0 for an unknown client.
    uint64_t connection_count(std::string const& address) const EXCLUDES(mutex_);
    // Windows of that type kept for the client (Symbol and Http are keyed; the others are one each).
    std::size_t keyed_window_count(std::string const& address, FloodProtectionType type) const EXCLUDES(mutex_);

private:
    struct TimedRecord {
        int32_t count = 0;
        int64_t window_start = 0;
    };
    struct RefusalLog {
        char const* entry_name = "";
        char const* summary_name = "";
        // The text and the key (the URI or symbol) of the latest refusal, which its summary names.
        std::string last_text;
        std::optional<std::string> last_key;
        std::optional<int64_t> window_start;
        int32_t suppressed = 0;
    };
    struct FloodState {
        FloodState();
        TimedRecord requests;
        std::map<std::string, TimedRecord, std::less<>> symbols;
        std::map<uint32_t, TimedRecord> http;
        TimedRecord subscriptions;
        RefusalLog http_log;
        RefusalLog request_log;
        RefusalLog symbol_log;
        RefusalLog subscription_log;
    };
    struct ConnectionEntry {
        uint32_t socket_id = 0;
        int64_t connected_at = 0;
    };
    struct ClientRecord {
        std::string address;
        int64_t last_release = 0;
        int64_t last_admission = 0;
        std::map<uint32_t, ConnectionEntry> connections;
        uint64_t connection_count = 0;
        FloodState flood;
    };
    using PendingLogs = RefusalThrottle::PendingLogs;

    ClientRecord* find(std::string const& address) REQUIRES(mutex_);
    ClientRecord const* find(std::string const& address) const REQUIRES(mutex_);
    ResultPair window_check(ClientRecord& record, FloodProtectionData const& data, int64_t now, PendingLogs& logs)
        REQUIRES(mutex_);
    ResultPair count(TimedRecord& window, int32_t limit, int64_t now) const REQUIRES(mutex_);
    void feed_log(RefusalLog& log, ResultPair const& answer, std::optional<std::string> const& parameter, int64_t now,
                  PendingLogs& logs) const REQUIRES(mutex_);
    // Closes the log's window, with its summary when it counted refusals.
    void close_log(RefusalLog& log, PendingLogs& logs) const REQUIRES(mutex_);
    void close_logs(FloodState& flood, int64_t now, bool all, PendingLogs& logs) const REQUIRES(mutex_);
    template <class Map>
    void make_room(Map& windows, int64_t now) const REQUIRES(mutex_);

    Clock clock_;
    mutable Mutex mutex_;
    std::vector<ClientRecord> clients_ GUARDED_BY(mutex_);
    // Keyed by client and entry name; the entry carries the positional parameters of the latest refusal.
    RefusalThrottle connection_refusals_ GUARDED_BY(mutex_);
    // Keyed by client and result code (its decimal text).
    RefusalThrottle failed_logins_ GUARDED_BY(mutex_);
    int64_t log_interval_ms_ GUARDED_BY(mutex_) = kDefaultLogIntervalMs;
    int32_t window_ms_ GUARDED_BY(mutex_) = kDefaultWindowMs;
    int32_t request_limit_ GUARDED_BY(mutex_) = kDefaultRequestLimit;
    int32_t grace_ms_ GUARDED_BY(mutex_) = kDefaultGraceMs;
    int32_t idle_ms_ GUARDED_BY(mutex_) = kDefaultIdleMs;
    bool creator_mode_ GUARDED_BY(mutex_) = false;
};

}  // namespace OrvixSrv
