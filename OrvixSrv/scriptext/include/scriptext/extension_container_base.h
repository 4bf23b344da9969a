#pragma once

// The domain object of an extension that runs as a script child process (Node.js, and Python after it): at the
// same time the extension's domain, its asynchronous request listener, its configuration, session and
// subscription listener, a subscriber of the server's event bus, an extension process for the host and the
// connection end of the local WebSocket endpoint the child connects back to.
//
// The base does everything that is the same for every interpreter: the traffic with the child (its
// registration, the server's requests with their ids and timeouts, the listener calls, the child's own
// requests and events, its output lines), the start job with its retries and restarts, and the watching of the
// extension's files. A subclass supplies the seven operations below `answers_per_command`: how the child is
// started (`launch`, with `setup_environment` and `start_process`), which files the watcher skips, how output
// and start failures are logged, and which settings need a restart. See OrvixSrv/scriptext/README.md.
//
// Always owned by a std::shared_ptr: posted jobs, timers and the child's output handlers hold strong references
// taken from the weak self reference, and the endpoint holds the connection face weakly.
//
// Locks: `state_mutex_` (endpoint, pending requests, announcements, configuration, init data, watcher),
// `status_mutex_` (the last start error), `process_mutex_` (the child), `subscription_mutex_` (the extension's
// event subscriptions), `watcher_mutex_` (the file watcher). No two are ever held at once; the host's request
// objects are completed with none held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/file_watcher.h"
#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "Helper/threading.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrvExt.h"
#include "WebSrv/orvix_event.h"
#include "config/extension_config.h"
#include "config/extension_process.h"

namespace OrvixSrv {

class AsyncChildProcess;
class ICommandHost;
class IInternalHost;
class WebsocketServer;
struct RequestData;

// The three texts a subclass hands the base: the interpreter's name (searched on PATH, and the child-process
// object's name), the log name of the extension's output and that of its start failures.
struct ContainerNames {
    char const* interpreter;
    char const* output_log;
    char const* load_error_log;
};

// The waits of a container. The defaults are the product's; tests shorten them.
struct ContainerTimeouts {
    // A request the extension does not answer, with and without a debugger attached.
    std::chrono::milliseconds request{3600000};
    std::chrono::milliseconds debugger_request{10000};
    // From the child's start until it has connected and taken its initialisation.
    std::chrono::milliseconds ready{60000};
    // From the child's creation until it is seen running.
    std::chrono::milliseconds process_start{5000};
    // A change of a restart-requiring setting restarts after this.
    std::chrono::milliseconds settings_restart{10};
    // The first restart after a run of more than a second comes at most this soon.
    std::chrono::milliseconds quick_restart{250};
};

class ExtensionContainerBase : public IOrvixSrvAsyncRequestListener,
                               public IOrvixSrvConfigListener,
                               public IOrvixSrvSessionListener,
                               public IOrvixSrvSubscriptionListener,
                               public IExtensionProcess,
                               public IExtensionProcessConnection,
                               public ExtensionConfig,
                               public IOrvixEvent,
                               public std::enable_shared_from_this<ExtensionContainerBase> {
public:
    // The values of `connection_state`.
    static constexpr uint8_t kNotConnected = 0;
    static constexpr uint8_t kConnecting = 1;
    static constexpr uint8_t kReady = 2;
    // The registration word after construction: EXTENSION_CONFIG calls are allowed.
    static constexpr uint16_t kInitialFlags = 0x8;
    // The id every listener call carries; it never matches a pending request.
    static constexpr double kListenerCallId = 1;
    // The socket id under which the host keeps the event subscriptions of its own subscribers (-2).
    static constexpr uint32_t kContainerSubscriptionSocket = 4294967294u;
    // The settings every script container reads for its child.
    static constexpr char kLogLevelKey[] = "extensionHostLogLevel";
    static constexpr char kStartupArgumentsKey[] = "extensionHostStartupArguments";
    static constexpr char kDebugPortKey[] = "extensionHostDebugPort";
    static constexpr char kInitTimeoutKey[] = "extensionHostInitTimeout";
    // The level a child is given when extensionHostLogLevel is empty.
    static constexpr char kDefaultLogLevel[] = "warning";
    // A child that is ending has this long to end and hand over the rest of its output.
    static constexpr std::chrono::milliseconds kChildOutputGrace{1000};

    ~ExtensionContainerBase() override;
    ExtensionContainerBase(ExtensionContainerBase const&) = delete;
    ExtensionContainerBase& operator=(ExtensionContainerBase const&) = delete;

    // ---- IOrvixSrvAsyncRequestListener

    // Forwards the group to the child; the answer comes through `response` (done) once the child has
    // answered, the request has timed out or the container stops. INIT (261) when it cannot be sent.
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override;
    // One answer for the whole group.
    bool answers_per_command() const override { return false; }

    // The seven operations of a subclass.

    // Starts the child: the endpoint, the environment, the process, then the wait until it is ready. SUCCESS
    // once it is; otherwise the recorded `status`, with everything torn down.
    virtual ResultPair launch() = 0;
    // Prepares the extension directory before a start and answers the prepared path; throws
    // std::runtime_error with the failure's text.
    virtual std::string setup_environment(std::string const& domain_name, std::string const& directory,
                                          std::string const& environment_path) = 0;
    // Starts the child process and stores it (`set_process`); throws std::runtime_error with the failure's
    // text.
    virtual void start_process(std::string const& prepared, Context const& context, std::string const& directory,
                               std::string const& url) = 0;
    // Names and wildcard patterns the file watcher skips.
    virtual std::vector<std::string> ignore_patterns() const = 0;
    // One line of the extension's output (or one of the container's notes) under the output log name.
    virtual void log_output(std::string const& name, std::string const& text) = 0;
    // One start failure under the load-error log name.
    virtual void log_error(std::string const& name, std::string const& text) = 0;
    // True when a change of the configuration key needs a new start of the child.
    virtual bool requires_restart(std::string const& key) const = 0;

    // ---- IOrvixSrvConfigListener, IOrvixSrvSessionListener, IOrvixSrvSubscriptionListener

    ResultPair on_change(Context const& context, char const* path, char const* reference) override;
    ErrorValue on_close_websocket(Context const& context) override;
    ErrorValue on_unsubscribe(Context const& context) override;

    // ---- IExtensionProcess

    ResultPair status() const override;
    // The error value's name ("FINISHED" for 1).
    String status_text(int32_t code) const override;
    ExtensionConfig* domain() override { return this; }
    // The shutdown below; SUCCESS.
    ErrorValue shutdown(Context const& context) override;
    bool debugger_attached() const override;
    // Nothing waits on a debugger here.
    void release_debugger_wait() override {}
    // A start that retries waits for no load or unload: nothing to end.
    void reset_retry() override {}

    // ---- IExtensionProcessConnection

    void on_message(std::string const& text) override;
    void on_disconnect(std::string const& reason) override;
    void on_connect() override;
    void on_error(std::string const& text) override;
    std::shared_ptr<IExtensionProcessConnection> connection() override;

    // ---- ExtensionConfig

    bool is_host_extension() const override { return false; }
    // Loaded; remembers the directory.
    ResultPair load(IOrvixSrvExtHost* host, std::string const& directory) override;
    // Registers the four listeners, keeps the context and the settings, creates the file watcher and posts
    // the start job; answers the registrations' result.
    ResultPair init(Context const& context, Value const& settings) override;
    // Waits for the calls inside the domain, then shuts down; SUCCESS, or SESSION_TIMEOUT when calls do not
    // leave within the shutdown timeout.
    ErrorValue prepare_unload() override;

    // ---- IOrvixEvent

    // The events of the extension's own event subscriptions.
    void on_event(std::shared_ptr<RequestData> const& event) override;
    std::string locale() const override { return "en"; }
    // The server context's session.
    Session session() const override;

    // ---- For the subclasses and the host

    // Ends the child and stops the endpoint without telling the extension; pending requests and the
    // registration stay as they are.
    void stop_process_and_server();
    // EXTENSION_SHUTDOWN to the extension, every pending request finished with FINISHED (1), the endpoint
    // stopped, the child ended.
    void stop();
    // Once: NotRunning, the stop, the pool stopped within 20000 ms. A second call does nothing.
    void shutdown_container();

    // Posts the start job after `delay_ms`; 0 chooses the delay (the reload interval, or a quick restart after a
    // good run).
    void schedule_start(int64_t delay_ms);

    uint8_t connection_state() const noexcept { return connection_state_.load(); }
    // The process id of the current child; 0 while none runs.
    int child_id() const EXCLUDES(process_mutex_);
    uint16_t registration_flags() const noexcept { return flags_.load(); }
    int32_t restart_count() const noexcept { return restart_count_.load(); }
    // The scans the file watcher has made.
    uint64_t watch_scans() const noexcept { return watch_scans_.load(); }
    // Before init.
    void set_timeouts(ContainerTimeouts const& timeouts) { timeouts_ = timeouts; }
    ContainerTimeouts const& timeouts() const noexcept { return timeouts_; }

    // The child's output handlers, bound by the subclass to the child's streams: each piece is trimmed, read as
    // UTF-8 (Windows-1252 where it is not valid UTF-8) and logged; with `record_error` an error-stream piece
    // also becomes `status` (SYNTAX for "SyntaxError:", else UNEXPECTED) while a start runs or once the child
    // has ended.
    void on_stdout_line(std::string const& name, char const* bytes, std::size_t count);
    void on_stderr_line(std::string const& name, bool record_error, char const* bytes, std::size_t count);

protected:
    // Throws what the TLS library's and the pool's initialisation throw.
    ExtensionContainerBase(GuardedDomainData const& data, IOrvixSrvExtHost* host, ContainerNames names);

    ContainerNames const& names() const noexcept { return names_; }
    IOrvixSrvExtHost* host() const noexcept { return host_; }
    ICommandHost* command_host() const noexcept { return command_host_; }
    Threading& threading() noexcept { return threading_; }
    // The server context with the extension's domain set.
    Context domain_context() const;
    Context init_context() const EXCLUDES(state_mutex_);
    std::string extension_path() const EXCLUDES(state_mutex_);

    // ---- What launch works with

    // Under `state_mutex_`: a new endpoint on 127.0.0.1 and a free port, started, replacing the previous one;
    // answers its port.
    uint16_t open_endpoint(std::size_t max_header_size) EXCLUDES(state_mutex_);
    // A strong reference to the endpoint; empty while none listens.
    std::shared_ptr<WebsocketServer> endpoint() const EXCLUDES(state_mutex_);
    // The child, replacing and releasing a previous one.
    void set_process(std::shared_ptr<AsyncChildProcess> process) EXCLUDES(process_mutex_);
    std::shared_ptr<AsyncChildProcess> process() const EXCLUDES(process_mutex_);
    // `status` becomes SUCCESS; a start has begun, so error-stream lines count.
    void begin_start() EXCLUDES(status_mutex_);
    // The end of a start: its failure becomes `status` unless one was recorded meanwhile; answers `status`.
    ResultPair end_start(std::optional<std::string> const& failure) EXCLUDES(status_mutex_);
    // Polls until the child is ready, the child is gone or `timeouts().ready` has passed; true when ready.
    bool wait_until_ready() EXCLUDES(process_mutex_);

    // ---- What every subclass's start shares (container_launch.cpp)

    // The start: `begin_start`, the endpoint (failures "Unable to start websocket: " + reason), then
    // `setup_environment` with the value of the setting `environment_key` (empty text when it is null), a
    // pause of `settle`, `start_process` (failures "Unable to start process: " + reason), and the wait until
    // the child is ready. Any failure stops the child and the endpoint; answers `end_start`.
    ResultPair launch_child(char const* environment_key, std::chrono::milliseconds settle);
    // Starts `program` with the server's environment plus the endpoint's token, its output going to the
    // handlers bound with `domain` (the error stream recording the start's error), and stores
    // it. Throws std::runtime_error without an endpoint, and what the start throws.
    std::shared_ptr<AsyncChildProcess> spawn_child(std::string const& domain, std::string const& program,
                                                   std::vector<std::string> const& arguments,
                                                   std::string const& working_directory);
    // Gives a child that has already been told to end `kChildOutputGrace` to do so.
    void wait_for_ending_child();
    // extensionHostInitTimeout, for the preparation's tool runs; 300000 ms when it is not set.
    std::chrono::milliseconds init_timeout();

public:
    // The server's environment without ORVIX_EXT_WS_TOKEN ("NAME=value" texts), read under the environment lock.
    static std::vector<std::string> environment_without_token();
    // The startup arguments as words: blanks (space, tab, CR, LF) separate outside quotes; a single or double
    // quote opens a stretch that its own kind closes (the quotes go); a pair of quotes alone is an empty word;
    // there is no escape character. An unclosed stretch runs to the end.
    static std::vector<std::string> split_arguments(std::string_view text);

    // ---- What an endpoint's link asks (endpoint_link.h)

    bool is_current_endpoint(uint64_t generation) const noexcept { return endpoint_generation_.load() == generation; }
    // An admission the current endpoint refused or that timed out, before the child connected: logged only.
    void note_refused_admission(std::string const& reason);

private:
    static constexpr char kCallInit[] = "EXTENSION_INIT";
    static constexpr char kCallConfig[] = "EXTENSION_CONFIG";
    static constexpr char kCallCreateWebsocket[] = "ON_CREATE_WEBSOCKET";
    static constexpr char kCallCloseWebsocket[] = "ON_CLOSE_WEBSOCKET";
    static constexpr char kCallSubscribe[] = "ON_SUBSCRIBE";
    static constexpr char kCallUnsubscribe[] = "ON_UNSUBSCRIBE";
    static constexpr char kCallEvent[] = "ON_EVENT";
    static constexpr char kCallShutdown[] = "EXTENSION_SHUTDOWN";
    static constexpr std::chrono::milliseconds kReadyPoll{100};

    // One server request in flight, shared between `pending_` and its timeout timer.
    struct BaseAsyncRequestData {
        BaseAsyncRequestData(Context context, IAsyncRequestResponse* response, CommandGroup* group)
            : response(response), group(group), context(std::move(context)) {}
        IAsyncRequestResponse* response;
        CommandGroup* group;
        Context context;
        std::atomic<uint64_t> timer_id{0};
    };
    using PendingRequest = std::shared_ptr<BaseAsyncRequestData>;

    std::shared_ptr<ExtensionContainerBase> strong_self();

    // ---- Traffic (container_traffic.cpp)

    // The request context of a call: the caller's locale, the kind of request, its socket (unless left out)
    // and its subscription, as JSON text.
    static std::string request_context_text(Context const& context, bool with_socket);

    // The JSON text of a request or answer to the child; the encoder's failure otherwise.
    ErrorValue encode(RequestData& request, std::string& out);
    // A listener call; the completion, when given, runs once the message is written, or is posted when the call
    // is not sent. Called with `state_mutex_` held.
    void send_listener_call(char const* name, Context const& context, Value const& payload,
                            std::string const& request_context, std::function<void()> completion)
        REQUIRES(state_mutex_);
    // The pending request of an answer's id, taken out with its timer cancelled; null when none is pending.
    PendingRequest take_pending_request(double id) EXCLUDES(state_mutex_);
    void handle_answer(RequestData& answer);
    void handle_extension_request(std::shared_ptr<RequestData> const& request);
    static void complete(PendingRequest const& request, ResultPair const& result);
    // False when the pool has stopped and no timer could be armed.
    bool arm_request_timer(uint64_t id, PendingRequest const& request) REQUIRES(state_mutex_);
    // On the pool; at once, on the calling thread, once the pool has stopped.
    void post_or_run(Job job);
    // The records of every pending request, taken out of the map.
    std::vector<PendingRequest> take_pending() REQUIRES(state_mutex_);
    void subscribe_extension_events(Command& command);
    void unsubscribe_extension_events(Command& command);

    // ---- Start, reload and watching (container_restarts.cpp)

    void start_job(TimerError error);
    int32_t max_reloads();
    int64_t reload_interval_ms();
    bool reload_automatically();
    void create_file_watcher() EXCLUDES(watcher_mutex_);
    void watch_tick(uint64_t chain);
    // The child's end before a stop: a child that ended by itself within the grace makes its last error-stream
    // line `status`.
    void note_child_end();
    void raise_reload_domain();
    void log_failure(char const* prefix, ResultPair const& failure);

    ContainerNames const names_;
    IOrvixSrvExtHost* const host_;
    ICommandHost* const command_host_;
    IInternalHost* const internal_host_;
    ContainerTimeouts timeouts_;

    mutable Mutex state_mutex_;
    mutable Mutex status_mutex_;
    mutable Mutex process_mutex_;
    mutable Mutex subscription_mutex_;

    std::shared_ptr<WebsocketServer> server_ GUARDED_BY(state_mutex_);
    // What the endpoint calls; it holds it weakly.
    std::shared_ptr<IExtensionProcessConnection> server_link_ GUARDED_BY(state_mutex_);
    // Counts the endpoints made and dropped; only the link of the current one is heard.
    std::atomic<uint64_t> endpoint_generation_{0};
    std::shared_ptr<AsyncChildProcess> process_ GUARDED_BY(process_mutex_);
    std::map<uint64_t, PendingRequest> pending_ GUARDED_BY(state_mutex_);
    uint64_t last_request_id_ GUARDED_BY(state_mutex_) = 2;
    std::string extension_path_ GUARDED_BY(state_mutex_);
    // The pool of the start job, the timers, the posted jobs and the endpoint's strand.
    Threading threading_;
    std::atomic<uint8_t> connection_state_{kNotConnected};
    std::atomic<int32_t> restart_count_{0};
    std::atomic<int64_t> last_restart_time_{0};
    std::atomic<uint16_t> flags_{kInitialFlags};
    std::set<uint32_t> announced_sockets_ GUARDED_BY(state_mutex_);
    std::set<uint32_t> announced_subscriptions_ GUARDED_BY(state_mutex_);
    Value config_ GUARDED_BY(state_mutex_);
    ResultPair status_ GUARDED_BY(status_mutex_);
    // A start runs: error-stream lines of the child become `status`.
    bool starting_ GUARDED_BY(status_mutex_) = false;
    // The last error-stream line of a running child, which becomes `status` once the child is seen to end.
    std::optional<ResultPair> stderr_candidate_ GUARDED_BY(status_mutex_);
    // A start job is in `launch`: a second one does not start the child beside it.
    std::atomic<bool> launching_{false};
    Context init_context_ GUARDED_BY(state_mutex_);
    Value settings_ GUARDED_BY(state_mutex_);
    // The watcher scans under a lock of its own, never held with another: a scan walks the whole tree.
    mutable Mutex watcher_mutex_;
    std::unique_ptr<File::FileWatcher> file_watcher_ GUARDED_BY(watcher_mutex_);
    bool file_watcher_valid_ GUARDED_BY(watcher_mutex_) = false;
    int64_t watch_interval_ms_ GUARDED_BY(state_mutex_) = 0;
    // The ticks of one chain carry its number; a tick run at once starts a new chain and ends the old one.
    std::atomic<uint64_t> watch_chain_{0};
    std::atomic<uint64_t> watch_scans_{0};
    // The extension's own event subscriptions: its id -> the key the host keeps it under. The host's keys come
    // from its own counter, so that an extension's ids never meet the server's or another extension's.
    std::map<double, double> event_subscriptions_ GUARDED_BY(subscription_mutex_);
    std::atomic<bool> shut_down_{false};
};

}  // namespace OrvixSrv
