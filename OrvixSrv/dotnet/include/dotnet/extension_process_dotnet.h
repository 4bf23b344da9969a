#pragma once

// The server's connection to one .NET extension-container process: the child process, the WebSocket client
// connection to it (the server-to-server service's client connection), a pool of 8 threads on which the
// connection runs and every incoming message is handled, the table of requests that wait for an answer, the
// output log of the process, and what the process reported about itself (SDK version, debugger state).
//
// Sending: `send_request` sends one message and, when asked to wait, registers it under its id before it is
// sent, then blocks until the answer arrives or the wait is given up; with a completion it returns at once
// and the completion is called later (by the answer, a connection error or cleanup). A reported debugger
// keeps a wait going past its time-out while the connection runs.
//
// Locks: each mutex guards only its own members and no operation holds two of them; `pending_mutex_` is never
// held while sending or waiting. Completions are called under `pending_mutex_`, so they must not use the
// pending table (they post to the pool, see `complete_async`).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>

#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/ResultPair.h"
#include "config/domain.h"
#include "config/extension_process.h"
#include "dotnet/extension_process_file_log.h"
#include "dotnet/process_response.h"

namespace OrvixSrv {

class ChildProcess;
class ICommandHost;
class ExtensionProcessDotnet;
class HostRequest;

namespace s2s {
class RemoteServerBase;
}

// The finishing side of an asynchronous call into the process: completed once, with the call's result, the
// connection and the answer (empty when there is none).
class IAsyncDataStorage {
public:
    virtual void complete(ResultPair const& result, ExtensionProcessDotnet& connection,
                          std::shared_ptr<sep::ProcessResponse> answer) = 0;
    virtual ~IAsyncDataStorage() = default;
};

class ExtensionProcessDotnet : public IExtensionProcess, public std::enable_shared_from_this<ExtensionProcessDotnet> {
public:
    // The texts of EXTENSION_CONNECT.
    static constexpr char kRemoteSessionText[] = "remote_session: ";
    static constexpr char kRequestsCompletedText[] = "requests_completed";
    static constexpr char kRequestTimeoutText[] = "request_timeout";
    static constexpr char kRequestAbortedText[] = "request_aborted";
    static constexpr unsigned kPoolThreads = 8;

    struct PendingRequest {
        std::shared_ptr<boost::promise<bool>> answered;
        std::shared_ptr<IAsyncDataStorage> completion;
        std::shared_ptr<sep::ProcessResponse> response;
        // Set for a command run that the process asked for ("exec"); its answer is sent when the run ends.
        std::shared_ptr<HostRequest> host_request;
    };

    // Reads "dotNetConfiguration" of the domain's manifest and SOCKET_TIMEOUT of the host configuration.
    ExtensionProcessDotnet(ExtensionConfig* domain, IOrvixSrvExtHost* host);
    ~ExtensionProcessDotnet() override;

    // The process-wide count of live connection objects (constructed and not cleaned up).
    static int64_t object_count() noexcept;

    // ---- Sending
    void send_request(ResultPair& result, std::shared_ptr<IAsyncDataStorage> completion,
                      sep::ProcessRequest const& request, bool wait, std::shared_ptr<sep::ProcessResponse>& answer,
                      int32_t timeout_ms, uint32_t extra_flags);
    void send_response(ResultPair& result, std::shared_ptr<IAsyncDataStorage> completion,
                       sep::ProcessResponse const& response, bool wait, std::shared_ptr<sep::ProcessResponse>& answer,
                       int32_t timeout_ms, uint32_t extra_flags);

    // ---- The start (dotnet_process_start.cpp)
    // Checks the target framework, the runtimes and the assembly, starts the container (or adopts the one
    // PROCESSID names), reads its address from its output file and connects: SUCCESS once connected, else the
    // first failing step's result. Holds `start_mutex_` throughout; an exception ends it as EXTENSION_CONNECT.
    ResultPair prepare();
    // `prepare`, then the diagnostic entry of its result.
    ResultPair prepare_and_report();
    // The first `directory/name` that is a file, in the order of `directories`; false when there is none.
    static bool find_container_executable(std::vector<std::string> const& directories, std::string const& name,
                                          std::string& path);
    // The directory the assembly (NAME + ".dll") lies in, as the host resolved it; empty: the entry's PATH.
    void set_extension_directory(std::string directory) { extension_directory_ = std::move(directory); }

    // ---- The runtime checks (assembly_checks.cpp): once per server process and kind, warnings only; and
    // the errors that name the runtimes not found, after a start that failed for want of one.
    void check_minimum_runtimes();
    void report_missing_framework();

    // ---- The connection
    // Makes the client connection to `url` on this object's pool (incoming messages go to `on_message`),
    // stores it, connects and waits up to `timeout_ms` for the upgrade: SUCCESS or the failure.
    ResultPair connect(std::string const& url, int64_t timeout_ms);
    bool is_connected() const;
    void set_connection(std::shared_ptr<s2s::RemoteServerBase> connection);
    std::shared_ptr<s2s::RemoteServerBase> connection() const { return std::atomic_load(&connection_); }
    // One text message of the process with the transport's result: decoded with the connection's flags; an
    // answer completes its pending entry, a request of the process is served (host calls) or taken in
    // (container calls). A message that cannot be read fails the pending asynchronous calls.
    void on_message(std::string const& text, ResultPair const& transport);
    void on_message(std::string const& text) { on_message(text, ResultPair()); }
    // One log entry of the server's domain about a request of the process: the command in brief JSON, the
    // domain name, then `extra`.
    void log_request_error(Severity severity, char const* name, sep::ProcessCommand const& command,
                           std::vector<std::string> const& extra) const;
    // The context a request of the process runs in. The process's claim is not trusted: a session the server
    // knows by the claimed id runs with that session's user as the server recorded it; any other claim runs in
    // the domain's init context.
    Context trusted_context(Context const& claimed) const;
    // Whether `context` is a session the server knows (its id in the server's session records).
    bool known_session(Context const& context) const;
    // The answer `response` completes the pending entry with its id, if there is one (true then).
    bool complete_answer(std::shared_ptr<sep::ProcessResponse> const& response);
    // A connection error: every asynchronous call ends with `error`; waiters end with their time-out.
    void fail_pending_requests(ResultPair const& error);
    // Calls `completion` on the pool, or here with FINISHED once the pool has stopped.
    void complete_async(std::shared_ptr<IAsyncDataStorage> const& completion, ResultPair const& result,
                        std::shared_ptr<sep::ProcessResponse> answer);

    // Sends an answer to a request of the process without waiting; a failure is logged.
    void send_answer(sep::ProcessResponse const& answer, uint32_t extra_flags = 0);
    // Registers the command run of the request `id` in the pending table: false when that id waits already.
    bool register_host_request(uint32_t id, std::shared_ptr<HostRequest> const& request);
    // Drops the pending entry of a command run once its answer went out.
    void end_host_request(uint32_t id);

    // ---- Listener proxies: what the host calls on a listener the process registered becomes a request to
    // the process.
    class ListenerProxy {
    public:
        ListenerProxy(ExtensionProcessDotnet* process, std::string domain)
            : process_(process), domain_(std::move(domain)) {}
        ListenerProxy(ListenerProxy const&) = delete;
        ListenerProxy& operator=(ListenerProxy const&) = delete;
        virtual ListenerType type() const = 0;
        virtual ~ListenerProxy() = default;
        // The listener object the host is given.
        virtual IOrvixSrvListener* listener() = 0;
        std::string const& domain() const noexcept { return domain_; }
        ExtensionProcessDotnet& process() const noexcept { return *process_; }

    private:
        ExtensionProcessDotnet* const process_;
        std::string const domain_;
    };
    // The proxy for an SDK listener interface name, exactly as written; none for a name without one.
    std::shared_ptr<ListenerProxy> create_listener_proxy(std::string const& name, std::string domain);
    // The type() of the proxy `create_listener_proxy` makes for the name; false for a name without one.
    static bool listener_type_of(std::string const& name, ListenerType& type);
    // Makes the proxy, keeps it and registers its listener with the host: the host's result, or nothing when
    // the name has no proxy.
    std::optional<ErrorValue> register_listener_proxy(Context const& context, std::string const& name,
                                                      std::string const& domain, Value const* settings);
    // Takes the first kept proxy of that type and domain out and unregisters it; false when there is none.
    bool unregister_listener_proxy(Context const& context, ListenerType type, std::string const& domain);
    // The proxies the process registered, in registration order.
    std::vector<std::shared_ptr<ListenerProxy>> listener_proxies() const;
    std::shared_ptr<ListenerProxy> shutdown_proxy() const;
    void drop_shutdown_proxy();
    // The answer forms of processes built against a foreign SDK assembly of major version 2 or more.
    bool uses_newer_answer_forms() const;
    bool shutting_down() const noexcept { return shutting_down_.load(); }
    void set_shutting_down() noexcept { shutting_down_.store(true); }

    // ---- The container's own calls ("IExtensionContainer"), never answered
    void on_container_request(sep::ProcessCommand const& command);

    // ---- The extension object's calls
    // Waits for the container's assembly report, sends "init" and reads its ErrorValue; a failure is kept
    // as the status, makes the domain Invalid and tears the connection down.
    ResultPair init(Context const* context, Value const& settings);
    // The extension's text for one of its codes ("error_string"); empty, or the failure's text.
    String status_text(int32_t code) const override;
    void set_init_context(Context context);
    Context init_context() const;

    // Runs `job` on the pool, or `fallback` here once the pool no longer runs jobs; exactly one of them runs.
    void post_or_finish(std::function<void()> job, std::function<void()> fallback);

    // ---- Debugger state
    // 0 none, 1 and 2 attached; 0 after an attached state turns into detaching (3) for one request time-out.
    void set_debugger_status(int32_t status);
    bool keep_waiting() const;
    int32_t debugger_status() const;

    // ---- Waits and state
    std::optional<ResultPair> wait_for_result(boost::promise<ResultPair>& promise, int64_t timeout_ms);
    DomainState domain_state(DomainState state) const;
    uint32_t sdk_version_part(uint32_t index) const;
    void set_sdk_version(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision);
    // The diagnostic step log (EXTENSION_PROCESS_DIAG), written only when the host's extension-process
    // diagnostics are on.
    void log_diagnostics(std::string const& label, std::optional<ResultPair> result = std::nullopt) const;

    // ---- Teardown, run once: calls the shutdown listener the process registered for its own domain,
    // unregisters the proxies of other domains, closes the session, completes every pending request, ends
    // the child process (only when `timeout_ms` > 0 or `force`) and stops the pool.
    void cleanup(int64_t timeout_ms, bool force);
    // The domain's stop: waits up to SHUTDOWNTIMEOUT until no listener call is inside the domain, closes the
    // domain to further calls and cleans up; SESSION_TIMEOUT, with nothing done, when a call stayed inside.
    ErrorValue stop();
    void force_cleanup() { cleanup(request_timeout_ms_.load(), true); }

    // ---- IExtensionProcess
    ResultPair status() const override;
    ExtensionConfig* domain() override { return domain_; }
    ErrorValue shutdown(Context const& context) override;
    bool debugger_attached() const override;
    void release_debugger_wait() override;
    void reset_retry() override {}

    // ---- Members the start fills in
    Threading& pool() noexcept { return pool_; }
    std::string const& domain_name() const noexcept { return domain_name_; }
    std::string const& runtime_configuration() const noexcept { return runtime_configuration_; }
    // The manifest's "dotNetTargetFramework", read under the domain record's lock; empty when absent.
    std::string locked_dotnet_target_framework() const;
    void set_container_name(std::string name) { container_name_ = std::move(name); }
    std::string const& container_name() const noexcept { return container_name_; }
    void set_token(std::string token) { token_ = std::move(token); }
    std::string const& token() const noexcept { return token_; }
    void set_process(std::shared_ptr<ChildProcess> process);
    std::shared_ptr<ChildProcess> process() const;
    void set_file_log(std::shared_ptr<ExtensionProcessFileLog> log) { file_log_ = std::move(log); }
    std::shared_ptr<ExtensionProcessFileLog> const& file_log() const noexcept { return file_log_; }
    void set_status(ResultPair status);

    uint32_t message_flags() const noexcept { return message_flags_.load(); }
    void add_message_flags(uint32_t flags) noexcept { message_flags_.fetch_or(flags); }
    int32_t request_timeout_ms() const noexcept { return request_timeout_ms_.load(); }
    void set_request_timeout_ms(int32_t timeout) noexcept { request_timeout_ms_.store(timeout); }
    bool own_sdk() const noexcept { return own_sdk_.load(); }
    void set_own_sdk(bool value) noexcept { own_sdk_.store(value); }
    bool clear_processed_times() const noexcept { return clear_processed_times_.load(); }
    void keep_processed_times() noexcept { clear_processed_times_.store(false); }
    boost::promise<bool>& assembly_info() noexcept { return assembly_info_; }
    // What the container's assembly report said (true: valid), for every waiter.
    boost::shared_future<bool> assembly_info_future() const { return assembly_info_future_; }
    IOrvixSrvExtHost* host() const noexcept { return host_; }
    ICommandHost* command_host() const noexcept { return command_host_; }

    // How many requests wait for their answer (for the tests and the diagnostics).
    std::size_t pending_count() const;

private:
    template <class Message>
    void send_message(ResultPair& result, std::shared_ptr<IAsyncDataStorage> completion, Message const& message,
                      bool wait, std::shared_ptr<sep::ProcessResponse>& answer, int32_t timeout_ms,
                      uint32_t extra_flags);

    static void object_count_down() noexcept;

    Threading pool_{kPoolThreads};
    std::atomic<bool> cleaned_up_{false};

    mutable Mutex debugger_mutex_;
    int32_t debugger_status_ GUARDED_BY(debugger_mutex_) = 0;
    uint64_t debugger_timer_ GUARDED_BY(debugger_mutex_) = 0;

    std::string runtime_configuration_;
    std::string container_name_;
    std::string token_;

    // Held by a whole start, so that a second start waits and then finds the process running.
    Mutex start_mutex_;
    std::string extension_directory_;

    mutable Mutex process_mutex_;
    std::shared_ptr<ChildProcess> process_ GUARDED_BY(process_mutex_);

    std::shared_ptr<s2s::RemoteServerBase> connection_;

    mutable Mutex pending_mutex_;
    bool requests_completed_ GUARDED_BY(pending_mutex_) = false;
    std::map<uint32_t, PendingRequest> pending_ GUARDED_BY(pending_mutex_);

    ExtensionConfig* const domain_;
    std::string domain_name_;
    IOrvixSrvExtHost* const host_;
    ICommandHost* const command_host_;

    std::atomic<uint32_t> message_flags_{sep::kDefaultMessageFlags};
    std::atomic<bool> clear_processed_times_{true};
    std::atomic<bool> own_sdk_{false};

    mutable Mutex version_mutex_;
    uint32_t sdk_version_[4] GUARDED_BY(version_mutex_) = {0, 0, 0, 0};

    boost::promise<bool> assembly_info_;
    boost::shared_future<bool> assembly_info_future_{assembly_info_.get_future().share()};
    std::atomic<int32_t> request_timeout_ms_{0};

    mutable Mutex status_mutex_;
    ResultPair status_ GUARDED_BY(status_mutex_);
    Context init_context_ GUARDED_BY(status_mutex_);
    bool assembly_info_given_ GUARDED_BY(version_mutex_) = false;

    std::shared_ptr<ExtensionProcessFileLog> file_log_;

    std::atomic<bool> shutting_down_{false};
    mutable Mutex proxies_mutex_;
    std::vector<std::shared_ptr<ListenerProxy>> proxies_ GUARDED_BY(proxies_mutex_);
    std::shared_ptr<ListenerProxy> shutdown_proxy_ GUARDED_BY(proxies_mutex_);
};

}  // namespace OrvixSrv
