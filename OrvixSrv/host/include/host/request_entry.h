#pragma once

// The host's request entry: how a client's connection and its decoded requests come in (admission, flood
// protection, the checks before anything runs, the hand-over to the session manager, the global request
// listeners around each group), how a run's answer goes back to the waiting connections, the session
// records and CSRF tokens of the login pages, the upkeep of the session tables, and the commands that
// extensions execute through the host as if a client had sent them.
//
// It works on the host's session manager, connected-session list, configuration and listeners through the
// host it belongs to, which it never outlives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Helper/client_info.h"
#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrvExt.h"
#include "WebSrv/command_host.h"
#include "auth/session_data.h"
#include "host/exec_runner.h"
#include "requests/request_data.h"

namespace OrvixSrv {

struct CancellableCallbackRegistry;
class ExtHost;

// Who hears a run's answer from deliver_answer.
enum class AnswerDelivery {
    // Every waiting connection: the run changed something (or is the first one, or a read-write request).
    // True when an answer went out and the context is of the request's own subscription run.
    Everyone = 1,
    // Only the connections that joined a subscription and are still owed their first answer. True when any
    // connection was waiting.
    OwedSubscribers = 2,
};

class RequestEntry {
public:
    // A group whose flag word carries this bit runs without the global request listeners.
    static constexpr uint32_t kGroupFlagNoGlobalListeners = 0x80;
    // A request that the session manager cannot register yet is tried again this often, for this long; then
    // it is answered with ENDPOINT_BUSY.
    static constexpr std::chrono::milliseconds kBusyRetryInterval{5};
    static constexpr std::chrono::milliseconds kBusyRetryLimit{10000};
    // How long a synchronous run waits for a request listener's answer before it gives up with
    // SESSION_TIMEOUT: a listener that never answers must not hold the caller's thread for good.
    static constexpr std::chrono::milliseconds kDefaultExecListenerLimit{30000};

    // Replaces the Login step of a request (tests).
    using LoginStep = std::function<ResultPair(RequestData&, Session&, SessionData&)>;

    // `cancellable_callbacks` is where the exec_async callbacks are registered, so that an extension's unload
    // cancels those it left.
    RequestEntry(ExtHost& host, CancellableCallbackRegistry& cancellable_callbacks) noexcept
        : host_(host), cancellable_callbacks_(cancellable_callbacks) {}
    RequestEntry(RequestEntry const&) = delete;
    RequestEntry& operator=(RequestEntry const&) = delete;

    // ---- Admission and flood protection (request_entry_admission.cpp)

    // SHUTDOWN while the host stops; a connection that the client's MAXCONNECTIONSPERCLIENT or request window
    // refuses gets TOO_MANY_CONNECTIONS and no socket entry.
    ResultPair admit_client(std::shared_ptr<IOrvixSrvSyncHost> const& connection);
    void register_socket(uint32_t socket_id, std::shared_ptr<IOrvixSrvSyncHost> const& connection);
    // A name is an HTTP request (HTTP_FLOODPROTECTION, one window per name); without one a Subscription (type
    // 0) counts against SUBSCRIPTION_FLOODPROTECTION and any other request against FLOODPROTECTION.
    ResultPair check_flood_protection(std::string const& client_address, std::optional<std::string> const& name,
                                      uint16_t type);
    // A symbol whose FLOODPROTECTION_LEVEL is set (not 255) counts in a window of its own for the client.
    ResultPair check_symbol_flood_protection(std::string const& client_address, std::string const& symbol);

    // ---- Login pages and session records

    // The session's CSRF token, made on first demand (128 lower-case hex digits from 64 random bytes) and kept
    // for the session's life; empty when the session is not known.
    std::string csrf_token(Session const& session);
    // The login step of the login pages: the token must be the session's own (INVALID_PARAMETER "Invalid CSRF
    // token" otherwise, also when the session has none); without credentials ALREADY_LOGGED_IN; else the login
    // of the context's session with the credentials and the login data (stripped of what only the server
    // sets), which stores the session under its new id.
    // `logged_in`, when given, becomes the session the login made.
    ResultPair check_login_request(Context const& context, std::string const& user_name, std::string const& password,
                                   std::string const& csrf_token, bool persistent, ConstValueRef login_data,
                                   Session* logged_in = nullptr);
    ErrorValue prepare_login_session(Session& session, ClientInfo const& client);
    ErrorValue update_session_record(Session const& session, ClientInfo const& client);
    ErrorValue register_session(Session& session, ClientInfo const& client);
    bool session_exists(Session const& session);
    // Changes the session's stored locale. The host's event subscriptions are not written: their delivery
    // reads the subscriber's locale from its connection.
    ErrorValue set_session_locale(Session const& session);

    // ---- Upkeep of the session tables

    // Starts the session expiry sweep: SessionManager::sweep_expired on the host pool every 500 ms for as
    // long as the host is active. The start-up sequence calls it once; a second call does nothing.
    void start_session_expiry_sweep();
    // Removes the sweep's timer, so that no sweep reaches the session manager after this.
    void stop_session_expiry_sweep();
    // Starts the purge of the connected-session list on the host pool every purge period while the host is
    // active; a second call does nothing.
    void start_connected_session_purge();
    void purge_connected_sessions();
    // The last stop step: the session and socket tables and the connected-session list are emptied.
    void clear_session_tables();

    // ---- The request's run (request_entry.cpp)

    // The checks before anything of the request runs: the stop, a local Shutdown in creator mode, the
    // framework handshake, one Login at most, the administrator password, the login and the password change.
    ResultPair preprocess_request(ResultPair& result, std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                  std::shared_ptr<RequestData> const& request, Session& session);
    ErrorValue execute_request(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                               std::shared_ptr<RequestData> const& request, Threading& pool);
    // The end of a connection: its event subscriptions, its connected-session entry, its requests and its
    // socket go.
    ErrorValue request_dequeue_command(std::shared_ptr<IOrvixSrvSyncHost> const& connection);
    // Shortens the retry limit (tests); kBusyRetryLimit otherwise.
    void set_busy_retry_limit(std::chrono::milliseconds limit) noexcept { busy_retry_limit_ms_.store(limit.count()); }
    // Lets the global request listeners see the group before (after = false) or after its run; a listener
    // that replaced or removed a command, or set an extension result, has the commands concerned refused with
    // API. False when no listener was called.
    bool notify_global_request_listeners(uint32_t request_hash, CommandGroup& group, Context& context, bool after);
    // Answers the connections waiting for the request's run (see AnswerDelivery). A connection whose session
    // timed out gets the time-out instead.
    bool deliver_answer(Context const& context, std::shared_ptr<RequestData> const& request, AnswerDelivery delivery);
    // Whether a request may run while its user must change the password: it holds the server domain's group
    // alone, and that group one allowed command, or "Login" followed by one. (Another domain's group beside an
    // allowed command would otherwise run whatever it holds.)
    static bool passes_password_change(RequestData const& request);
    void set_login_step(LoginStep step) { login_step_ = std::move(step); }

    // ---- Commands executed by extensions (request_entry_exec.cpp)

    ErrorValue exec(Context const& context, Command* command);
    ErrorValue exec(Context& context, CommandGroup* group);
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback, char const* name,
                    AsyncExecCompletionMode mode = AsyncExecCompletionMode::CommandsAnswered)
        EXCLUDES(pending_completions_mutex_);
    // The request engine that runs the commands; until it is set exec answers INIT.
    void set_exec_runner(std::shared_ptr<IExecRunner> runner);
    // Shortens the wait for a request listener's answer (tests); kDefaultExecListenerLimit otherwise.
    void set_exec_listener_limit(std::chrono::milliseconds limit) noexcept {
        exec_listener_limit_ms_.store(limit.count());
    }
    std::chrono::milliseconds exec_listener_limit() const noexcept {
        return std::chrono::milliseconds(exec_listener_limit_ms_.load());
    }
    // A new request record whose id is its request number, holding the caller's commands (moved out of
    // `group`) in one group of the group's domain flagged ApiCall, with the user groups of the context's
    // session.
    std::shared_ptr<RequestData> make_exec_request(Context const& context, CommandGroup* group);
    // The first administrator password: a group flagged AdminInit passes unchecked; an empty group (the login
    // page's question), or one whose first command is the user management's AddUser, gets the check's result
    // as its result (the administrator's own AddUser, and the question, first_password_state); the
    // administrator's AddUser runs while that is INITIALIZE_PASSWORD. Answers the group's result.
    ErrorValue check_exec_admin_password(Context const& context, CommandGroup* group);
    // The result of an asynchronous execution in completion mode 1; its callback hears it once the
    // configuration work of the request has finished.
    void set_exec_result(double request_id, ErrorValue result) EXCLUDES(pending_completions_mutex_);
    // Whether `command` is the user management's AddUser of the built-in administrator, the one command that
    // may set that account's first password.
    static bool is_first_password_command(Command const& command);
    // Sets the first administrator password while the account has none (`checked`, the caller's check of
    // it, failed or the caller is trusted): only the command that is_first_password_command names runs, with
    // the server's rights, and its answer is copied into `command`, which the request's own run then passes
    // over; any other command gets `checked`. A failed run answers its failure (the user management's, with
    // its reason). With a client's session (`caller`) the password is read back, that session becomes the
    // administrator's, and the endpoints held back for want of an administrator and discovery start;
    // without one (the one-shot password initialisation) the run ends after the command.
    ResultPair run_first_password_command(Command& command, ErrorValue checked, Session const* caller);

private:
    struct PendingCompletion {
        IAsyncExecCallback* callback = nullptr;
        ErrorValue result = ErrorValue::SUCCESS;
    };

    // One try of execute_request; past `deadline` a still busy session manager gets the request answered
    // with ENDPOINT_BUSY.
    ErrorValue execute_request_until(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                     std::shared_ptr<RequestData> const& request, Threading& pool,
                                     uint32_t request_hash, std::chrono::steady_clock::time_point deadline);
    // The Login step of the request (LoginService::login_from_request), or the test's step when one is set.
    ResultPair login_request(RequestData& request, Session& session, SessionData& data);
    // The first administrator password for a request of one command (a single user-management AddUser may set
    // it), else the check of every request.
    ResultPair check_admin_password_request(Session const& session, std::string const& endpoint, Command& command);
    // What the administrator's AddUser from this caller meets: the check of every request, and for a local
    // caller that passes it the account's own state (INITIALIZE_PASSWORD while it has no password and the
    // server may still take one, RESTART_REQUIRED once that window is over, else SUCCESS).
    ErrorValue first_password_state(Session const& session, std::string const& endpoint);
    // The check's result as a request's refusal: RESTART_REQUIRED carries kRestartRequiredText.
    static ResultPair password_refusal(ErrorValue state);
    void run_connected_session_purge(TimerError error);
    // One run of the session expiry sweep, which arms the next.
    void session_expiry_sweep(TimerError error);

    ExtHost& host_;
    CancellableCallbackRegistry& cancellable_callbacks_;
    // The session expiry sweep's timer; 0 until it is started.
    std::atomic<uint64_t> session_sweep_timer_{0};
    // The connected-session purge's timer; 0 until it is started.
    std::atomic<uint64_t> purge_timer_{0};
    std::atomic<int64_t> busy_retry_limit_ms_{kBusyRetryLimit.count()};
    // Set before the first request (tests); empty: the login service's Login step.
    LoginStep login_step_;
    // exec_async in completion mode 1: request id -> the callback and the result it will be given.
    Mutex pending_completions_mutex_;
    std::map<double, PendingCompletion> pending_completions_ GUARDED_BY(pending_completions_mutex_);
    // Read and written with the atomic shared-pointer functions.
    std::shared_ptr<IExecRunner> exec_runner_;
    std::atomic<int64_t> exec_listener_limit_ms_{kDefaultExecListenerLimit.count()};
};

}  // namespace OrvixSrv
