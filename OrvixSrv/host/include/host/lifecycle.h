#pragma once

// The host's start and stop: the start-up steps the shell calls in order, the stop request and the
// shutdown sequence, the cancellables the shutdown cancels, the start-up flags of the command line, the
// timeouts of the server configuration, the server-state record and the discovery service.
//
// It works on the host's registry, configuration, sessions and listeners through the host it belongs to,
// which it never outlives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrvExt.h"
#include "config/change_set.h"
#include "host/host_state.h"
#include "host/restartable_host.h"

namespace OrvixSrv {

class CommandHandler;
class DiscoveryProvider;
class ExtHost;
class IConfigStorage;
class IExecRunner;
class IFileHost;
class SysTrayNamedPipe;
struct SessionData;

// An I/O object that the shutdown cancels when it begins (the signal set of the process shell).
class ICancellable {
public:
    ICancellable() = default;
    ICancellable(ICancellable const&) = delete;
    ICancellable& operator=(ICancellable const&) = delete;
    virtual ~ICancellable() = default;

    virtual void cancel() = 0;
};

// The start-up flags of the command line. The setters run on the main thread during start-up and any
// thread reads them; each flag is changed by one atomic operation, so the others stay as they are.
class StartFlags {
public:
    bool is_creator_mode() const noexcept { return has(kCreatorMode); }
    bool is_ide_mode() const noexcept { return has(kIdeMode); }
    bool is_creator_or_ide_mode() const noexcept { return (bits_.load() & (kCreatorMode | kIdeMode)) != 0; }
    bool webserver_diagnostics() const noexcept { return has(kWebserverDiagnostics); }
    bool extension_process_diagnostics() const noexcept { return has(kExtensionProcessDiagnostics); }
    // A one-shot command-line action (initialize, initializeAdminPassword, validateStorage, config, setConfig).
    bool is_one_shot() const noexcept { return has(kOneShot); }
    bool is_service() const noexcept { return has(kService); }
    bool is_verbose() const noexcept { return has(kVerbose); }
    bool endpoints_from_command_line() const noexcept { return has(kCommandLineEndpoints); }

    void set_creator_mode(bool on) noexcept { set(kCreatorMode, on); }
    void set_ide_mode(bool on) noexcept { set(kIdeMode, on); }
    void set_webserver_diagnostics(bool on) noexcept { set(kWebserverDiagnostics, on); }
    void set_extension_process_diagnostics(bool on) noexcept { set(kExtensionProcessDiagnostics, on); }
    void set_one_shot(bool on) noexcept { set(kOneShot, on); }
    void set_service(bool on) noexcept { set(kService, on); }
    // Only after a console was attached, and never taken back.
    void set_verbose() noexcept { set(kVerbose, true); }
    void set_endpoints_from_command_line(bool on) noexcept { set(kCommandLineEndpoints, on); }

    // The flag word: creator mode bit 0, webserver diagnostics 1, extension process diagnostics 2, one-shot 3,
    // service 4, verbose 5, command-line endpoints 6, IDE mode 7.
    uint32_t bits() const noexcept { return bits_.load(); }

private:
    enum Bit : uint32_t {
        kCreatorMode = 1u << 0,
        kWebserverDiagnostics = 1u << 1,
        kExtensionProcessDiagnostics = 1u << 2,
        kOneShot = 1u << 3,
        kService = 1u << 4,
        kVerbose = 1u << 5,
        kCommandLineEndpoints = 1u << 6,
        kIdeMode = 1u << 7,
    };

    bool has(Bit bit) const noexcept { return (bits_.load() & bit) != 0; }
    void set(Bit bit, bool on) noexcept {
        if (on) {
            bits_.fetch_or(bit);
        } else {
            bits_.fetch_and(~static_cast<uint32_t>(bit));
        }
    }

    std::atomic<uint32_t> bits_{0};
};

class Lifecycle {
public:
    // What the start-up makes of the parts that lie above the host and that it cannot build itself. The
    // shell fills it before initialize_host; a part left empty is not made.
    struct CommandListenerParts {
        // Kept as the host's command_handler().
        std::shared_ptr<CommandHandler> handler;
        // Registered as the command listener of the server domain.
        std::shared_ptr<IOrvixSrvListener> listener;
        // Runs the commands extensions execute through the host (the request entry's set_exec_runner).
        std::shared_ptr<IExecRunner> runner;
    };
    struct FileListenerParts {
        // What the web server hands plain HTTP requests to (file_host()).
        std::shared_ptr<IFileHost> file_host;
        // Registered as the file listener of the server domain; may be empty.
        std::shared_ptr<IOrvixSrvListener> listener;
    };
    struct StartupServices {
        // Called once by the start-up commit, before it commits anything.
        std::function<CommandListenerParts(ExtHost&)> make_command_listener;
        // Called once by initialize_host.
        std::function<FileListenerParts(ExtHost&)> make_file_listener;
        // Called once by a start-up commit that is not a one-shot run: makes and starts the tray's pipes of
        // this server, which the host keeps until its last stop step.
        std::function<std::shared_ptr<SysTrayNamedPipe>(ExtHost&)> start_tray_pipes{};
    };

    static constexpr int kRequiredExtensionPasses = 20;
    static constexpr std::chrono::milliseconds kRequiredExtensionPause{500};
    // How often stop looks, 100 ms apart, whether a start still running has finished.
    static constexpr int kStopStartChecks = 300;
    // How often the shutdown looks, 100 ms apart, for a load or unload still running.
    static constexpr int kShutdownPendingPasses = 300;
    static constexpr int64_t kShutdownPoolThreads = 10;
    // The shutdown log, in the working directory.
    static constexpr char kShutdownLogDirectory[] = "logs";
    static constexpr char kShutdownLogFile[] = "OrvixSrv.Shutdown.log";
    static constexpr char kFrameworkApiVersion[] = "1.0.0.1";

    explicit Lifecycle(ExtHost& host) noexcept;
    ~Lifecycle();
    Lifecycle(Lifecycle const&) = delete;
    Lifecycle& operator=(Lifecycle const&) = delete;

    // ---- Start-up (lifecycle_startup.cpp). The shell calls these on the main thread, in this order:
    // initialize_host, (the working-directory lock), load_storage, commit_startup_configuration. Every step
    // but the first reports a failure by throwing HmiSrvException.

    void set_startup_services(StartupServices services) { startup_services_ = std::move(services); }
    // The system context, the file handler and the version strings of the server's manifest.
    ResultPair initialize_host();
    // Loads and opens the storage extension NAME + ".so", joins it to the configuration flow, loads the
    // server domain's stored configuration (its changes land in `stored`), grows the host pool by
    // THREADPOOLSIZE and loads the default event extension (or, with `validate_only`, validates the server
    // configuration instead). True when the storage reported STORAGE_VERSION.
    bool load_storage(ChangeSet& stored, std::string const& storage_extension, std::string const& storage_directory,
                      std::string const& storage_name, bool validate_only);
    // Commits the stored configuration key by key in the order of its phases (StartupCommitPhase), which
    // loads the extensions and starts the endpoints; a one-shot run commits neither. `overrides` are the
    // start-up parameters of the command line.
    void commit_startup_configuration(bool one_shot, Value overrides, ChangeSet& stored);
    // Waits for the built-in extensions to come online; REQUIRED_EXTENSION_MISSING naming the last one
    // that did not.
    void wait_for_required_extensions();
    // Sets the first password of the built-in administrator through the user management.
    void initialize_admin_password(std::string const& password);
    // Raises the host's buffered log entries and empties the list.
    void flush_buffered_logs();
    // Registers the configuration manager as the config listener of the server domain, for every path.
    ErrorValue register_config_listener();
    // Shortens the pause between two passes of wait_for_required_extensions (tests).
    void set_required_extension_pause(std::chrono::milliseconds pause) noexcept {
        required_extension_pause_ms_.store(pause.count());
    }
    // The web files' face the start-up made; null before initialize_host and after finish_stop.
    IFileHost* file_host() const noexcept { return file_host_.get(); }

    // ---- Stop and shutdown (lifecycle_shutdown.cpp)

    // Records the exit status and, from Running, starts the shutdown on a thread of its own. While a start
    // still runs it waits for it first (about 30 s at most). True when a stop was started now or is already
    // under way.
    bool stop(int32_t exit_status);
    // Whether a stop would be taken: waits as stop does for a start still running, then true in Running,
    // Stopping and Stopped.
    bool accepts_stop();
    // The status given to the last stop; 0 when none.
    int32_t stop_status() const noexcept { return stop_status_.load(); }
    int32_t exit_code() const noexcept { return stop_status(); }
    // The shutdown sequence, once: INVALID_POINTER when the host pool has stopped already, SUCCESS also
    // when a shutdown is or was under way.
    ErrorValue shutdown() EXCLUDES(state_mutex_, cancellables_mutex_, discovery_mutex_);
    // The extension processes are asked to shut down in parallel, each for at most SHUTDOWNTIMEOUT.
    void prepare_extension_processes_for_shutdown();
    // Every extension process's `release_debugger_wait`, before the shutdown listeners are called.
    void release_debugger_waits();
    // Every shutdown listener is called, the ordinary ones in parallel first and the storage's and the
    // default event extension's last, each waited for at most `timeout`. The last ordinary one that did not
    // finish is written to the shutdown log and reported as EXTENSION_SHUTDOWN_FAIL.
    void call_and_wait_for_shutdown_listeners(std::chrono::milliseconds timeout);
    // The last stop step, on the main thread: waits for Stopped, then releases the domains, the storage and
    // the session tables.
    void finish_stop();
    // Cancelled when the shutdown begins, at once when it has begun.
    void register_cancellable(std::shared_ptr<ICancellable> object) EXCLUDES(cancellables_mutex_);
    void clear_cancellables() EXCLUDES(cancellables_mutex_);

    // ---- Timeouts of the server configuration

    // Reads SHUTDOWNTIMEOUT and INITTIMEOUT of the server configuration into the values the timeouts answer
    // from; the start-up calls it once the stored configuration is loaded.
    void refresh_server_timeouts();
    // SHUTDOWNTIMEOUT in milliseconds, 0 when not set or once the host is no longer active.
    int64_t shutdown_timeout_ms() const;
    // INITTIMEOUT and SHUTDOWNTIMEOUT; the host's kDefaultTimeout when 0 or not set.
    std::chrono::milliseconds init_timeout() const;
    std::chrono::milliseconds shutdown_timeout() const;

    // ---- Server state and discovery (lifecycle_state.cpp)

    // The record of the server's state, as the configuration pages and the tray show it; Null once the host
    // has stopped. The guest user sees the state alone.
    void server_state(Value& out, Context const& context, SessionData const& caller) EXCLUDES(state_mutex_);
    // The record as JSON text; empty when it is Null.
    std::string server_state_json(Context const& context, SessionData const& caller);
    // The last component of the storage directory while the server runs as a service instance.
    std::string service_name() const;
    // 0 (off) in creator or IDE mode, else DISCOVERY: 0 off, 1 the standard port, any other value the
    // alternate port (2).
    int32_t discovery_mode();
    // Starts, stops or moves the discovery service after DISCOVERY.
    void update_discovery() EXCLUDES(discovery_mutex_);
    void apply_discovery_mode() EXCLUDES(discovery_mutex_);
    bool discovery_running() EXCLUDES(discovery_mutex_);
    // The discovery service, for tests; empty until the first update with a mode.
    std::shared_ptr<DiscoveryProvider> discovery_service() EXCLUDES(discovery_mutex_);

    // ---- Start-up flags and the recorded command line, set on the main thread during start-up

    StartFlags const& start_flags() const noexcept { return start_flags_; }
    // Also tells the connected-session list, which relaxes its connection limit in creator mode.
    void set_creator_mode(bool on);
    void set_ide_mode(bool on) noexcept { start_flags_.set_ide_mode(on); }
    void set_webserver_diagnostics(bool on) noexcept { start_flags_.set_webserver_diagnostics(on); }
    void set_extension_process_diagnostics(bool on) noexcept { start_flags_.set_extension_process_diagnostics(on); }
    void set_one_shot(bool on) noexcept { start_flags_.set_one_shot(on); }
    // The command line holds a one-shot action (the shell's name for the same flag).
    void set_command_line_action(bool on) noexcept { start_flags_.set_one_shot(on); }
    void set_service(bool on) noexcept { start_flags_.set_service(on); }
    void set_verbose() noexcept { start_flags_.set_verbose(); }
    void set_endpoints_from_command_line(bool on) noexcept { start_flags_.set_endpoints_from_command_line(on); }
    // What a restart starts the successor with.
    RestartableHost& restart() noexcept { return restart_; }
    RestartableHost const& restart() const noexcept { return restart_; }

private:
    // The host's state once a start still running has ended (about 30 s at most).
    HostState state_after_start() const;
    // The start fails: state Failed, the buffered log entries raised, the result thrown.
    [[noreturn]] void fail_start(ResultPair const& result);

    // The steps of commit_startup_configuration before the phased commit, in the order it takes them; each
    // failure ends the start through fail_start.
    void note_overwritten_endpoints(Value const& overrides);
    void announce_config_overwrite_file();
    void apply_command_line_parameters(Value& overrides);
    // The file, command and export listeners of the server domain.
    void register_server_domain_listeners();
    // DIAGNOSTICS_DOMAINS and DISABLED_CONFIGURATION_HINTS to the host, and the hints of the stored
    // diagnostics domains and endpoints.
    void read_diagnostics_settings();
    // The server certificate, discovery and the session expiry sweep; not for a one-shot run.
    void start_running_services();
    void subscribe_config_handler_events();
    // DEFAULTEVENTEXTENSION and EXTENSIONS of a stored configuration that holds the built-in extensions.
    struct StoredExtensions {
        std::string event_extension;
        Value extensions;
    };
    StoredExtensions check_stored_extensions(ChangeSet const& stored);

    ExtHost& host_;
    StartFlags start_flags_;
    RestartableHost restart_;
    std::atomic<int32_t> stop_status_{0};
    // SHUTDOWNTIMEOUT and INITTIMEOUT in milliseconds as refresh_server_timeouts last read them; 0 when
    // not set.
    std::atomic<int64_t> shutdown_timeout_ms_{0};
    std::atomic<int64_t> init_timeout_ms_{0};
    std::atomic<int64_t> required_extension_pause_ms_{kRequiredExtensionPause.count()};
    // Guards the change into Stopping and the reading of the server state.
    Mutex state_mutex_;
    Mutex cancellables_mutex_;
    bool cancellables_closed_ GUARDED_BY(cancellables_mutex_) = false;
    std::vector<std::shared_ptr<ICancellable>> cancellables_ GUARDED_BY(cancellables_mutex_);
    Mutex discovery_mutex_;
    std::shared_ptr<DiscoveryProvider> discovery_ GUARDED_BY(discovery_mutex_);
    bool discovery_mode_applied_ GUARDED_BY(discovery_mutex_) = false;
    StartupServices startup_services_;
    // The web files' face and the file and command listeners the start-up made; kept while the host lives.
    std::shared_ptr<IFileHost> file_host_;
    std::shared_ptr<IOrvixSrvListener> file_listener_;
    std::shared_ptr<IOrvixSrvListener> command_listener_;
    // The configuration flow's writes to the loaded storage extension; installed by load_storage.
    std::unique_ptr<IConfigStorage> storage_adapter_;
};

}  // namespace OrvixSrv
