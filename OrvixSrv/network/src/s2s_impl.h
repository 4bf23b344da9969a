#pragma once

// The server-to-server service behind its facade (network/s2s.h): the connections, their watchdog, the
// configuration listener, the request listener that forwards the command groups of remote domains, the
// remote domains' two symbols and the diagnostics.
//
// Threads: start and stop run on the host's start-up and shutdown threads; the configuration callbacks on
// the configuration handler's; diagnostics and on_request on request threads of the host pool, on_request
// blocking its thread for up to 8 seconds; connect jobs and the watchdog on the host pool. Every connection's
// session, and with it every answer (on_response), runs on the service's own pool, which no forwarded
// request's wait ever occupies: however many requests wait, their answers are taken.
//
// Locks: `lifecycle_mutex_` (start, stop, the symbol definitions, the watchdog's arming); the connections
// mutex (only around `connections_`, never held while a connection's own mutex is taken); each Connection's
// mutex (held while calling its RemoteServer, across the blocking TCP connect, never across the wait for
// the upgrade); the pending mutex; each request record's mutex. A Connection's mutex may be held while the
// connections mutex or the pending mutex is taken; a record's mutex is taken under a Connection's mutex or
// alone, never with the pending mutex held.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "network/remote_server.h"
#include "network/s2s.h"

namespace OrvixSrv {
class ICommandHost;
class IInternalHost;
class ISymbolStorage;
struct RequestData;
}  // namespace OrvixSrv

namespace OrvixSrv::s2s {

// The configuration of remote servers: the server configuration's map and the keys of its entries.
inline constexpr char kRemoteServersKey[] = "REMOTESERVERS";
inline constexpr char kRemoteUrl[] = "REMOTE_URL";
inline constexpr char kRemoteEnabled[] = "REMOTE_ENABLED";
inline constexpr char kRemoteConnectTimeout[] = "REMOTE_CONNECT_TIMEOUT";
inline constexpr char kRemoteUserName[] = "REMOTE_USERNAME";
inline constexpr char kRemotePassword[] = "REMOTE_PASSWORD";
// The listener domain under which the host files the listeners of every remote domain.
inline constexpr char kRemoteListenerDomain[] = "__REMOTESERVER";
// The user of the service's own session, under which it reads the configuration.
inline constexpr char kServiceUser[] = "OrvixUserManagement::__SystemAdministrator";

// Diagnostics members and states.
inline constexpr char kRemoteStatus[] = "REMOTE_STATUS";
inline constexpr char kRemoteError[] = "REMOTE_ERROR";
inline constexpr char kStatusError[] = "Error";
inline constexpr char kStatusDisabled[] = "Disabled";
inline constexpr char kNoErrorDetails[] = "No error details exist for this unavailable connection.";

// A forwarded request waits this long for its answer.
inline constexpr int64_t kRequestTimeoutMs = 8000;
// The watchdog's period: every enabled entry goes through `connect` this often.
inline constexpr int64_t kWatchdogMs = 16000;
// The time limit of a connect and of the wait for its upgrade when REMOTE_CONNECT_TIMEOUT is not set.
inline constexpr int64_t kDefaultConnectTimeoutNs = 5'000'000'000;
// The threads of the connections' own pool: their sessions' handlers and the answers, which are short.
inline constexpr unsigned kConnectionThreads = 2;

// One connection of `connections_`, owned by the table and by the jobs that work on it.
struct Connection {
    explicit Connection(std::string connection_name) : name(std::move(connection_name)) {}

    Mutex mutex;
    std::string const name;
    bool login_not_required GUARDED_BY(mutex) = false;
    bool login_unavailable GUARDED_BY(mutex) = false;
    // The credentials fingerprint of the current successful Login.
    std::string login_fingerprint GUARDED_BY(mutex);
    // What the remote server gave in answer to that Login.
    std::string session_id GUARDED_BY(mutex);
    // The credentials fingerprint that the remote server last refused.
    std::string rejected_fingerprint GUARDED_BY(mutex);
    // Set by create_connection, never replaced.
    std::shared_ptr<RemoteServerBase> remote_server;
    // The entry the connection was made for: a write of the whole REMOTESERVERS map rebuilds the connections
    // whose entries it changed.
    Value entry;

    void set_login(std::string const& id, std::string const& fingerprint) REQUIRES(mutex);
};

// One forwarded request, owned by `pending_` and by the call that waits for it.
struct RequestDetails {
    Mutex mutex;
    std::string domain GUARDED_BY(mutex);
    // The credentials fingerprint of the Login that went out with the request; empty when none did.
    std::string login_fingerprint GUARDED_BY(mutex);
    // The caller's commands as forwarded (with the caller's names); the answers are copied into them.
    CommandGroup group GUARDED_BY(mutex);
    double id = 0;
    // Commands of `group` still waiting for their answer.
    int32_t expected GUARDED_BY(mutex) = 0;
    // By position in `group`: the command has its answer, which a later answer of the same id does not
    // replace or count again.
    std::vector<bool> answered GUARDED_BY(mutex);

    // The caller's values move into the copies; the caller's commands are left with Null values.
    void copy_group(CommandGroup& caller) EXCLUDES(mutex);
    // The answer: each command of `group`, by its key, takes the first answer at or behind the cursor of each
    // answer group. Fulfils the promise once every command has its answer.
    void complete(ResultPair const& result, std::map<std::string, CommandGroup>& answer_groups) EXCLUDES(mutex);
    // Every command that has no answer yet carries the failure; fulfils the promise with it.
    void fail(ResultPair const& failure) EXCLUDES(mutex);
    // Once; a second value is ignored.
    void fulfil(ResultPair const& result);
    std::future<ResultPair> future() { return promise_.get_future(); }

private:
    std::promise<ResultPair> promise_;
    std::atomic<bool> fulfilled_{false};
};

// The REMOTESERVERS entry's credentials: both set texts, the user name trimmed, else both empty.
struct RemoteCredentials {
    std::string user;
    std::string password;
};
RemoteCredentials read_remote_credentials(ConstValueRef entry);
// The SHA-256 (hex) of the user's and the password's lengths and texts; the password itself is never kept.
std::string credentials_fingerprint(std::string const& user, std::string const& password);
// The remote answer's code of a command: its extension result, else its result.
ErrorValue remote_result(Command const& command);
// The group's result becomes every command's extension result.
void propagate_group_result(CommandGroup& group);
void fail_group(CommandGroup& group, ResultPair const& failure);

class S2S::Impl final : public IOrvixSrvConfigListener,
                        public IOrvixSrvRequestListener,
                        public std::enable_shared_from_this<S2S::Impl> {
public:
    Impl();
    ~Impl() override;
    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    void start(IOrvixSrvExtHost* host, ISymbolStorage* symbols, std::shared_ptr<boost::asio::io_context> context)
        EXCLUDES(lifecycle_mutex_);
    void stop() EXCLUDES(lifecycle_mutex_);
    bool update_connections();
    Value diagnostics();

    // ---- IOrvixSrvConfigListener (REMOTESERVERS and REMOTESERVERS_CERTIFICATES of the server)
    ResultPair on_change(Context const& context, char const* path, char const* reference) override;
    ResultPair on_delete(Context const& context, char const* path, ConstValueRef value, char const* reference) override;
    ResultPair on_rename(Context const& context, char const* old_path, char const* new_path,
                         char const* reference) override;

    // ---- IOrvixSrvRequestListener: a command group of a remote domain, answered when this returns.
    void on_request(Context const& context, CommandGroup* group) override;

    // The request callback of every connection: an answer (or a session error) from a remote server.
    void on_response(std::shared_ptr<RequestData> answer, ErrorValue code);

    // ---- Pieces the tests reach
    // The outgoing request of a record's group: a copy of the group under its domain, names without the
    // local domain, GetSchema asked with its references resolved. BLACKLISTED for a group that holds a
    // Login of its own.
    static ErrorValue build_request(RequestData& request, CommandGroup const& group);
    // Appends the Login of the entry's credentials unless they are the logged-in ones; their fingerprint,
    // or "" when none went out.
    static std::string add_login_command(CommandGroup& request_group, ConstValueRef entry,
                                         std::string const& logged_in_fingerprint);

private:
    using ConnectionPtr = std::shared_ptr<Connection>;
    struct Lookup {
        ConnectionPtr connection;
        ResultPair result;
    };

    void register_listeners();
    void unregister_listeners();
    // The named entry of REMOTESERVERS (Null when it has none), or the whole map (an empty map when unset).
    Value remote_config(std::string const& name);
    Lookup connect(std::string const& name, Value entry);
    Lookup create_connection(std::string const& name, bool tls, std::string const& url);
    Lookup get_connection(std::string const& name, bool drop_unavailable);
    ConnectionPtr find_connection(std::string const& name);
    void disconnect(std::string const& name);
    void set_connection_error(std::string const& name, ResultPair const& error);
    void fail_request(double id, ErrorValue code);
    void schedule_watchdog() EXCLUDES(lifecycle_mutex_);
    // A write of the whole map: the connections whose entry went or changed are dropped.
    void drop_changed_connections();
    void handle_login_answer(std::string const& domain, CommandGroup& answer, std::string const& session_id,
                             std::string const& fingerprint);
    void handle_logout_answer(std::string const& domain, CommandGroup const& answer);

    // The remote domains' ListSymbols and GetSchema (remote_symbols.cpp).
    void define_all_remote_symbols();
    void define_remote_symbols(std::string const& name) EXCLUDES(lifecycle_mutex_);
    bool symbol_exists(std::string const& full_name);

    // Null until start, null again after stop.
    std::atomic<IOrvixSrvExtHost*> host_{nullptr};
    ICommandHost* command_host_ = nullptr;
    IInternalHost* internal_host_ = nullptr;
    ISymbolStorage* symbols_ = nullptr;
    Context context_;
    std::shared_ptr<boost::asio::io_context> io_context_;
    // The connections' sessions run here; made by the first start and kept until the service goes, since a
    // session may outlive the stop that dropped it.
    std::unique_ptr<Threading> connection_pool_;
    std::shared_ptr<boost::asio::steady_timer> watchdog_timer_ GUARDED_BY(lifecycle_mutex_);
    // Written by start and stop under the lifecycle mutex; read without it.
    std::atomic<bool> started_{false};
    std::atomic<int32_t> next_request_id_{1};

    Mutex pending_mutex_;
    std::map<double, std::shared_ptr<RequestDetails>> pending_ GUARDED_BY(pending_mutex_);
    Mutex connections_mutex_;
    std::map<std::string, ConnectionPtr, std::less<>> connections_ GUARDED_BY(connections_mutex_);
    Mutex lifecycle_mutex_;
};

}  // namespace OrvixSrv::s2s
