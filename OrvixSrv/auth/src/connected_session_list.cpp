// Admission of connections per client and the fixed-window flood protection of a client's requests.

#include "auth/connected_session_list.h"

#include <algorithm>
#include <utility>

#include "Helper/error_values.h"
#include "Helper/log.h"
#include "Helper/log_value.h"
#include "Helper/value_hash.h"
#include "OrvixSrv/Time.h"
#include "auth/login_lockout_table.h"

namespace OrvixSrv {

namespace {

// A steady clock, because the windows, log intervals and idle times here are differences of two
// readings, which a change of the system time must not stretch or cut short.
int64_t steady_milliseconds() { return Timestamp::steady_now().milliseconds(); }

// The entry of a client's connection refusals: the latest refusal's parameters, the count and the client.
std::unique_ptr<Log> connection_refusal_entry(RefusalThrottle::Key const& key, RefusalThrottle::Record const& record,
                                              int32_t count) {
    auto entry = std::make_unique<Log>(Severity::Warning, key.second.c_str(), kServerDomain);
    ConstValueRef const values(record.parameters);
    if (values.type() == ValueType::Vector) {
        // The refusal's own parameters come first, in their stored order, and the count and the
        // client follow. Parameters that are not a vector add nothing.
        for (uint64_t i = 0; i < values.size(); ++i) add_value_parameter(*entry, values[i]);
    }
    entry->add_named_parameter(ConnectedSessionList::kRefusalCountParameter, count);
    entry->add_named_parameter(ConnectedSessionList::kRefusalClientParameter, std::string_view(key.first));
    return entry;
}

// The summary of a client's failed logins of one code; the record's parameters hold the code.
std::unique_ptr<Log> failed_logins_entry(RefusalThrottle::Key const& key, RefusalThrottle::Record const& record,
                                         int32_t count) {
    // Reads back the number that note_failed_login() stored as the record's parameters; the key
    // holds the same number as text.
    auto const code = static_cast<ErrorValue>(ConstValueRef(record.parameters).get_int64());
    std::string names;
    // Joins the names with a separator before each but the first, so "anna" and "ben" give "anna,
    // ben", and no names give an empty text.
    for (std::string const& name : record.names) names += (names.empty() ? "" : ", ") + name;
    auto entry = std::make_unique<Log>(Severity::Warning, ConnectedSessionList::kFailedLoginsSummary, kServerDomain);
    entry->add_named_parameter(ConnectedSessionList::kRefusalCountParameter, count);
    entry->add_named_parameter(ConnectedSessionList::kRefusalClientParameter, std::string_view(key.first));
    entry->add_named_parameter(ConnectedSessionList::kFailedLoginCodeParameter, static_cast<int32_t>(code));
    entry->add_named_parameter(ConnectedSessionList::kFailedLoginMessageParameter, error_value_message(code, false));
    entry->add_named_parameter(ConnectedSessionList::kFailedLoginNamesParameter, std::string_view(names));
    return entry;
}

}  // namespace

// Each kind of flood check has a log of its own, so refusals of one kind do not suppress the first
// entry of another. The HTTP and the plain request log share their entry names but still count
// apart.
ConnectedSessionList::FloodState::FloodState() {
    http_log.entry_name = "REQUEST_FAILED_MSG";
    http_log.summary_name = "MULTIPLE_REQUESTS_FAILED_MSG";
    request_log.entry_name = "REQUEST_FAILED_MSG";
    request_log.summary_name = "MULTIPLE_REQUESTS_FAILED_MSG";
    symbol_log.entry_name = "REQUEST_SYMBOL_FAILED_MSG";
    symbol_log.summary_name = "MULTIPLE_SYMBOL_REQUESTS_FAILED_MSG";
    subscription_log.entry_name = "REQUEST_SUBSCRIPTION_FAILED_MSG";
    subscription_log.summary_name = "MULTIPLE_SUBSCRIPTION_REQUESTS_FAILED_MSG";
}

// An empty clock falls back to the steady one. The connection refusals keep no names, as
// log_connection_refusal() hands none in, hence the two zero bounds. The zeros given to
// set_timing() become the default window and grace time there.
ConnectedSessionList::ConnectedSessionList(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(&steady_milliseconds)),
      connection_refusals_(kMaxConnectionRefusalLogs, 0, 0, &connection_refusal_entry),
      failed_logins_(kMaxFailedLoginLogs, kMaxLoggedUserNames, kLoggedUserNameLength, &failed_logins_entry) {
    set_timing(0, 0, kDefaultIdleMs, true);
}

ConnectedSessionList::~ConnectedSessionList() = default;

// A linear search; null for an unknown address. The pointer leads into the vector, so it holds
// only while the caller keeps the lock and neither adds nor erases a client.
ConnectedSessionList::ClientRecord* ConnectedSessionList::find(std::string const& address) {
    auto const it = std::find_if(clients_.begin(), clients_.end(),
                                 [&](ClientRecord const& record) { return record.address == address; });
    return it != clients_.end() ? &*it : nullptr;
}

ConnectedSessionList::ClientRecord const* ConnectedSessionList::find(std::string const& address) const {
    auto const it = std::find_if(clients_.begin(), clients_.end(),
                                 [&](ClientRecord const& record) { return record.address == address; });
    return it != clients_.end() ? &*it : nullptr;
}

// Registers the socket first and judges the limit afterwards, so a refused socket also stays in
// the client's record and counts until release() is called for it. An admitted connection must
// then pass the client's request window as well, and can still be refused there.
ResultPair ConnectedSessionList::admit(uint32_t socket_id, std::string const& address, int64_t limit) {
    PendingLogs logs;
    ResultPair answer;
    {
        MutexLock const lock(mutex_);
        int64_t const now = clock_();
        ClientRecord* record = find(address);
        // Remembered before the record is made below, because creator mode spares only a client
        // that had a record before this call.
        bool const known = record != nullptr;
        if (!known) {
            ClientRecord fresh;
            fresh.address = address;
            fresh.last_admission = now;
            clients_.push_back(std::move(fresh));
            record = &clients_.back();
        }
        // Admitting a socket again neither counts it twice nor renews the admission time that
        // purge_idle_clients() goes by.
        if (!record->connections.contains(socket_id)) {
            record->connections.emplace(socket_id, ConnectionEntry{socket_id, now});
            record->last_admission = now;
            record->connection_count = record->connections.size();
        }
        // The count includes this socket: with a limit of 2 the third connection makes it 3 and is
        // refused, and a limit of 0 refuses the first. The cast turns a negative limit into a huge
        // one, which no count exceeds.
        bool const within = record->connection_count <= static_cast<uint64_t>(limit);
        if (!within && !(known && creator_mode_)) {
            answer = ResultPair(ErrorValue::TOO_MANY_CONNECTIONS);
        } else {
            FloodProtectionData data;
            data.type = FloodProtectionType::Request;
            data.limit = request_limit_;
            data.address = address;
            answer = window_check(*record, data, now, logs);
        }
    }
    return answer;
}

// True when the client has no connection left after the call, which then starts its grace time;
// false for an unknown client or while other sockets remain. A socket that is not registered
// changes nothing in the count.
bool ConnectedSessionList::release(std::string const& address, uint32_t socket_id) {
    MutexLock const lock(mutex_);
    ClientRecord* const record = find(address);
    if (record == nullptr) return false;
    record->connections.erase(socket_id);
    record->connection_count = record->connections.size();
    if (record->connection_count != 0) return false;
    record->last_release = clock_();
    return true;
}

// Drops the record with its connections, windows and log state at once, whatever its age; no
// summary is written for refusals still counted in it.
void ConnectedSessionList::forget_client(std::string const& address) {
    MutexLock const lock(mutex_);
    std::erase_if(clients_, [&](ClientRecord const& record) { return record.address == address; });
}

// Works only for a client that admit() has registered: an unknown address gets FAIL, not the
// result of an exceeded limit, and no record is made for it.
ResultPair ConnectedSessionList::check_flood(FloodProtectionData const& data) {
    PendingLogs logs;
    ResultPair answer;
    {
        MutexLock const lock(mutex_);
        ClientRecord* const record = find(data.address);
        // Leaving here is an error of the lookup, so no window is counted and no refusal log is
        // fed.
        if (record == nullptr) return ResultPair(ErrorValue::FAIL, kFloodSessionNotFound);
        answer = window_check(*record, data, clock_(), logs);
    }
    // `logs` raises its entries as it goes, after the lock.
    return answer;
}

template <class Map>
void ConnectedSessionList::make_room(Map& windows, int64_t now) const {
    if (windows.size() < kMaxKeyedWindows) return;
    // Read here, under the caller's lock: the analysis does not follow the lock into the predicate.
    auto const window_ms = window_ms_;
    std::erase_if(windows, [&](auto const& entry) { return now - entry.second.window_start > window_ms; });
    if (windows.size() < kMaxKeyedWindows) return;
    // All windows left are still running, so the one that started first goes, being the nearest to
    // its end. Its key begins again from zero when it returns.
    auto const oldest = std::min_element(windows.begin(), windows.end(), [](auto const& a, auto const& b) {
        return a.second.window_start < b.second.window_start;
    });
    windows.erase(oldest);
}

// Picks the window and the log for the type of check, counts the request in the window and passes
// the answer to the log. Symbol and HTTP checks have one window per key but one log for the whole
// type, so a summary adds up the refusals of several keys. A missing key or an unknown type
// returns FAIL before anything is counted or logged.
ResultPair ConnectedSessionList::window_check(ClientRecord& record, FloodProtectionData const& data, int64_t now,
                                              PendingLogs& logs) {
    TimedRecord* window = nullptr;
    RefusalLog* log = nullptr;
    std::optional<std::string> parameter;
    switch (data.type) {
    case FloodProtectionType::Request:
        window = &record.flood.requests;
        log = &record.flood.request_log;
        break;
    case FloodProtectionType::Http: {
        if (!data.key) return ResultPair(ErrorValue::FAIL, kFloodKeyMissing);
        // Keyed by the hash alone: texts of one hash share a window.
        uint32_t const hash = Hash::string_hash(*data.key);
        auto found = record.flood.http.find(hash);
        if (found == record.flood.http.end()) {
            // Room is made before the insertion, so that the new window cannot itself be the one
            // dropped; `found` is then set anew from the insertion.
            make_room(record.flood.http, now);
            found = record.flood.http.emplace(hash, TimedRecord{}).first;
        }
        window = &found->second;
        log = &record.flood.http_log;
        parameter = data.key;
        break;
    }
    case FloodProtectionType::Symbol: {
        if (!data.key) return ResultPair(ErrorValue::FAIL, kFloodKeyMissing);
        auto found = record.flood.symbols.find(*data.key);
        if (found == record.flood.symbols.end()) {
            make_room(record.flood.symbols, now);
            found = record.flood.symbols.emplace(*data.key, TimedRecord{}).first;
        }
        window = &found->second;
        log = &record.flood.symbol_log;
        parameter = data.key;
        break;
    }
    case FloodProtectionType::Subscription:
        window = &record.flood.subscriptions;
        log = &record.flood.subscription_log;
        break;
    default: return ResultPair(ErrorValue::FAIL, kFloodInvalidType);
    }
    ResultPair const answer = count(*window, data.limit, now);
    feed_log(*log, answer, parameter, now, logs);
    return answer;
}

// A fixed window: the first request after it has lapsed starts a new one. With a limit of 3,
// requests one to three pass and the fourth is refused; refused requests count too but do not
// prolong the window. At exactly window_ms_ after the start the old window still applies. A limit
// of 0 refuses every request.
ResultPair ConnectedSessionList::count(TimedRecord& window, int32_t limit, int64_t now) const {
    if (now - window.window_start > window_ms_) {
        window.window_start = now;
        window.count = 0;
    }
    // Saturates rather than wrapping into an admitted negative count.
    if (window.count < INT32_MAX) ++window.count;
    if (window.count > limit) return ResultPair(ErrorValue::TOO_MANY_CONNECTIONS, kTooManyRequests);
    return ResultPair(ErrorValue::SUCCESS);
}

// Runs for admitted requests too, since they may close a lapsed log window. With an interval of
// 1000 ms and refusals at 0, 300, 600 and 1000, the first is logged at once, the next two are
// counted, and the last first sends a summary of 2 and is then logged itself. An interval of 0
// logs each refusal on its own.
void ConnectedSessionList::feed_log(RefusalLog& log, ResultPair const& answer,
                                    std::optional<std::string> const& parameter, int64_t now, PendingLogs& logs) const {
    // A window whose interval has passed closes before the answer is counted: a refusal that finds it so
    // opens the next window and is logged itself, rather than falling between the two.
    if (log.window_start && now - *log.window_start >= log_interval_ms_) close_log(log, logs);
    if (answer.result() != ErrorValue::TOO_MANY_CONNECTIONS) return;
    // Set before the branch below, so that a summary shows the text and key of the latest refusal,
    // not of the one that opened the window.
    log.last_text = answer.text();
    log.last_key = parameter;
    if (log.window_start) {
        if (log.suppressed < INT32_MAX) ++log.suppressed;
        return;
    }
    log.window_start = now;
    auto entry = std::make_unique<Log>(Severity::Info, log.entry_name, kServerDomain);
    if (parameter) *entry << std::string_view(*parameter);
    *entry << std::string_view(log.last_text);
    logs.push_back(std::move(entry));
}

// Writes the summary and leaves the log without a window, so that the next refusal is logged at
// once. The parameters go in by position: the count, the key if there is one, the interval and the
// text.
void ConnectedSessionList::close_log(RefusalLog& log, PendingLogs& logs) const {
    // Nothing suppressed means that the refusal that opened the window was the only one, and it
    // already has its own entry.
    if (log.suppressed > 0) {
        auto entry = std::make_unique<Log>(Severity::Info, log.summary_name, kServerDomain);
        *entry << log.suppressed;
        // The interval is given in whole seconds, rounded down: 1500 ms appears as 1.
        if (log.last_key) *entry << std::string_view(*log.last_key);
        *entry << static_cast<int32_t>(log_interval_ms_ / 1000) << std::string_view(log.last_text);
        logs.push_back(std::move(entry));
    }
    log.window_start.reset();
    log.suppressed = 0;
}

// Closes windows without waiting for another request, which a client gone quiet would not send.
// With `all` the open ones close before their interval is over.
void ConnectedSessionList::close_logs(FloodState& flood, int64_t now, bool all, PendingLogs& logs) const {
    for (RefusalLog* log : {&flood.http_log, &flood.request_log, &flood.symbol_log, &flood.subscription_log}) {
        if (log->window_start && (all || now - *log->window_start >= log_interval_ms_)) close_log(*log, logs);
    }
}

void ConnectedSessionList::log_connection_refusal(std::string const& address, char const* name,
                                                  Value const& parameters) {
    // Declared before the lock, so it is destroyed after it: locals go in reverse order. Swapping
    // the two lines would raise the entries with the mutex held.
    PendingLogs logs;
    MutexLock const lock(mutex_);
    // The entry name is the kind of refusal, so each name of a client is throttled apart; a null
    // name counts as the empty one.
    connection_refusals_.note(RefusalThrottle::Key(address, name != nullptr ? name : ""),
                              RefusalThrottle::FirstRefusal::Logged, parameters, {}, clock_(), log_interval_ms_, logs);
    // `logs` raises its entries after the lock is released.
}

// True tells the caller to write the entry for this failure itself, which happens only with
// `own_entry` and when the throttle opens a record for this client and code. Without `own_entry`
// the first failure is merely counted towards the summary.
bool ConnectedSessionList::note_failed_login(std::string const& address, ErrorValue code, std::string_view user_name,
                                             bool own_entry) {
    PendingLogs logs;
    MutexLock const lock(mutex_);
    auto const number = static_cast<int32_t>(code);
    return failed_logins_.note(RefusalThrottle::Key(address, std::to_string(number)),
                               own_entry ? RefusalThrottle::FirstRefusal::ByCaller
                                         : RefusalThrottle::FirstRefusal::Counted,
                               Value(number), user_name, clock_(), log_interval_ms_, logs);
}

// Needs to be called from time to time, as counts of quiet clients otherwise wait for a next
// refusal. With `all` every open count goes out at once, as is needed before the server stops.
void ConnectedSessionList::flush_refusal_logs(bool all) {
    PendingLogs logs;
    MutexLock const lock(mutex_);
    int64_t const now = clock_();
    for (ClientRecord& record : clients_) close_logs(record.flood, now, all, logs);
    connection_refusals_.flush(now, log_interval_ms_, logs, all);
    failed_logins_.flush(now, log_interval_ms_, logs, all);
}

// The result is a view into `name`, not a copy, so it is valid only as long as the caller's text
// is.
std::string_view ConnectedSessionList::logged_user_name(std::string_view name) {
    return name.substr(0, utf8_prefix_length(name, kLoggedUserNameLength));
}

// Removes clients that have no connection, whose last admission is at least the idle time ago and
// whose last release is at least the grace time ago. Returns how many clients remain.
uint64_t ConnectedSessionList::purge_idle_clients() {
    PendingLogs logs;
    MutexLock const lock(mutex_);
    int64_t const now = clock_();
    int32_t const idle_ms = idle_ms_;
    int32_t const grace_ms = grace_ms_;
    auto const idle = [&](ClientRecord const& record) {
        return now - record.last_admission >= idle_ms && now - record.last_release >= grace_ms &&
               record.connections.empty();
    };
    // The summaries must be taken before the erase, which would discard their counts. Both steps
    // use the same `now`, so they pick the same records.
    for (ClientRecord& record : clients_) {
        if (idle(record)) close_logs(record.flood, now, true, logs);
    }
    std::erase_if(clients_, idle);
    return clients_.size();
}

void ConnectedSessionList::clear() {
    // Takes the records over and, being declared before the lock, destroys them after its release,
    // so that other threads do not wait for it. The two refusal throttles keep their records.
    std::vector<ClientRecord> gone;
    MutexLock const lock(mutex_);
    gone.swap(clients_);
}

int32_t ConnectedSessionList::purge_period() const {
    MutexLock const lock(mutex_);
    return grace_ms_;
}

// The defaults are also the upper bounds, so a caller can only shorten the times. With
// `use_defaults` a zero window or grace time becomes its default; a zero idle time stays zero in
// either case.
void ConnectedSessionList::set_timing(int32_t window_ms, int32_t grace_ms, int32_t idle_ms, bool use_defaults) {
    MutexLock const lock(mutex_);
    window_ms_ = std::min(window_ms, kDefaultWindowMs);
    grace_ms_ = std::min(grace_ms, kDefaultGraceMs);
    idle_ms_ = std::min(idle_ms, kDefaultIdleMs);
    if (use_defaults) {
        if (window_ms_ == 0) window_ms_ = kDefaultWindowMs;
        if (grace_ms_ == 0) grace_ms_ = kDefaultGraceMs;
    }
}

void ConnectedSessionList::set_creator_mode(bool on) {
    MutexLock const lock(mutex_);
    creator_mode_ = on;
}

bool ConnectedSessionList::creator_mode() const {
    MutexLock const lock(mutex_);
    return creator_mode_;
}

// Sets the limit that admit() applies to the request window; check_flood() goes by the limit in
// its own data.
void ConnectedSessionList::set_flood_protection(int32_t limit) {
    MutexLock const lock(mutex_);
    request_limit_ = limit;
}

int32_t ConnectedSessionList::flood_protection() const {
    MutexLock const lock(mutex_);
    return request_limit_;
}

// Applies to log windows already open as well, since they store only their start and are compared
// with the current interval.
void ConnectedSessionList::set_flood_protection_log_interval(int64_t milliseconds) {
    MutexLock const lock(mutex_);
    log_interval_ms_ = milliseconds;
}

int64_t ConnectedSessionList::flood_protection_log_interval() const {
    MutexLock const lock(mutex_);
    return log_interval_ms_;
}

// Includes clients without a connection that have not been purged yet.
std::size_t ConnectedSessionList::client_count() const {
    MutexLock const lock(mutex_);
    return clients_.size();
}

uint64_t ConnectedSessionList::connection_count(std::string const& address) const {
    MutexLock const lock(mutex_);
    ClientRecord const* const record = find(address);
    return record != nullptr ? record->connection_count : 0;
}

// An unknown client has 0. The types without keys answer 1, as each has a single fixed window in
// the record.
std::size_t ConnectedSessionList::keyed_window_count(std::string const& address, FloodProtectionType type) const {
    MutexLock const lock(mutex_);
    ClientRecord const* const record = find(address);
    if (record == nullptr) return 0;
    switch (type) {
    case FloodProtectionType::Http: return record->flood.http.size();
    case FloodProtectionType::Symbol: return record->flood.symbols.size();
    default: return 1;
    }
}

}  // namespace OrvixSrv
