#pragma once

// The one host object of the server program. Every module of the server and, through the SDK's process-wide
// host pointer, every extension reaches the server through it. It owns the host pool and the server's
// long-lived services and carries the server's state, its start-up flags and its version strings.
//
// Construction never fails on account of the server (a failed signing key only leaves a buffered log entry),
// and destruction only destroys the members: stopping the server and telling the extensions is the job of
// the stop sequence, which runs before the process exits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Helper/cancellable_callback.h"
#include "Helper/log.h"
#include "Helper/mutex.h"
#include "Helper/shared_library.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/tls.h"
#include "Helper/threading.h"
#include "OrvixSrv/StorageExt.h"
#include "OrvixSrvExt.h"
#include "WebSrv/command_host.h"
#include "WebSrv/internal_ext_host.h"
#include "WebSrv/orvix_event.h"
#include "WebSrv/settings_host.h"
#include "access_checks.h"
#include "config_access.h"
#include "config_handler.h"
#include "config_handler_events.h"
#include "config_listener_buffer.h"
#include "connected_session_list.h"
#include "data_provider.h"
#include "discovery_provider.h"
#include "domain.h"
#include "domain_data.h"
#include "domain_registry.h"
#include "event_service.h"
#include "exec_runner.h"
#include "extension_service.h"
#include "host_state.h"
#include "language_text.h"
#include "listener_host.h"
#include "listener_registry.h"
#include "objects/json_schema_storage.h"
#include "objects/subscription_information.h"
#include "request_data.h"
#include "request_entry.h"
#include "restartable_host.h"
#include "s2s.h"
#include "session_link.h"
#include "session_manager.h"

namespace OrvixSrv {

class CommandHandler;
class FileHandler;
class SysTrayNamedPipe;

// The configuration symbol of the server domain.
inline constexpr char kServerConfigCommand[] = "OrvixSrv.Config";

// An I/O object that the shutdown cancels when it begins (the signal set of the process shell).
class ICancellable {
public:
    ICancellable() = default;
    ICancellable(ICancellable const&) = delete;
    ICancellable& operator=(ICancellable const&) = delete;
    virtual ~ICancellable() = default;

    virtual void cancel() = 0;
};

// Bits of the start-up flag word.
enum StartFlag : uint32_t {
    kStartFlagCreatorMode = 1u << 0,
    kStartFlagWebserverDiagnostics = 1u << 1,
    kStartFlagExtensionProcessDiagnostics = 1u << 2,
    // A one-shot command-line action (initialize, initializeAdminPassword, validateStorage, config, setConfig).
    kStartFlagOneShot = 1u << 3,
    kStartFlagService = 1u << 4,
    kStartFlagVerbose = 1u << 5,
    kStartFlagCommandLineEndpoints = 1u << 6,
    kStartFlagIdeMode = 1u << 7,
};

class ExtHost : public IDataProvider,
                public IOrvixSrvExtHost,
                public ICommandHost,
                public IOrvixSrvSessionListener,
                public RestartableHost,
                public IInternalExtHost,
                public IListenerHost,
                public IWebSettingsHost {
public:
    // Writes a new private key as unencrypted PEM; the seam lets tests make the generation fail.
    using SigningKeyGenerator = ResultPair (*)(std::vector<uint8_t>& pem);

    static constexpr unsigned kHostPoolThreads = 10;
    // The timeouts of the server configuration when they are 0 or not set.
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    explicit ExtHost(SigningKeyGenerator generate_signing_key = &SSL::generate_rsa_key_pem);
    ~ExtHost() override;
    ExtHost(ExtHost const&) = delete;
    ExtHost& operator=(ExtHost const&) = delete;

    // ---- State

    HostState host_state() const noexcept override { return state_.load(); }
    // The one way the state changes; answers the state it replaced.
    HostState exchange_state(HostState next) noexcept { return state_.exchange(next); }
    // Created, Starting, Running or Stopping.
    bool is_active() const noexcept { return is_active_state(host_state()); }
    int32_t stop_status() const noexcept { return stop_status_.load(); }

    // ---- Start-up (ext_host_startup.cpp). The shell calls these on the main thread, in this order:
    // initialize_host, (the working-directory lock), load_storage, commit_startup_configuration. Every step
    // but the first reports a failure by throwing HmiSrvException.

    // What the start-up makes of the parts that lie above the host and that it cannot build itself. The
    // shell fills it before initialize_host; a part left empty is not made.
    struct CommandListenerParts {
        // Kept as command_handler().
        std::shared_ptr<CommandHandler> handler;
        // Registered as the command listener of the server domain.
        std::shared_ptr<IOrvixSrvListener> listener;
        // Runs the commands extensions execute through the host (set_exec_runner).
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
    };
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
    // Raises the buffered log entries and empties the list.
    void flush_buffered_logs();
    // Registers the configuration manager as the config listener of the server domain, for every path.
    ErrorValue register_config_listener();

    static constexpr int kRequiredExtensionPasses = 20;
    static constexpr std::chrono::milliseconds kRequiredExtensionPause{500};
    // Shortens the pause between two passes of wait_for_required_extensions (tests).
    void set_required_extension_pause(std::chrono::milliseconds pause) noexcept {
        required_extension_pause_ms_.store(pause.count());
    }

    // ---- Stop and shutdown (ext_host_shutdown.cpp)

    // How often stop looks, 100 ms apart, whether a start still running has finished.
    static constexpr int kStopStartChecks = 300;
    // How often the shutdown looks, 100 ms apart, for a load or unload still running.
    static constexpr int kShutdownPendingPasses = 300;
    static constexpr int64_t kShutdownPoolThreads = 10;
    // The shutdown log, in the working directory.
    static constexpr char kShutdownLogDirectory[] = "logs";
    static constexpr char kShutdownLogFile[] = "OrvixSrv.Shutdown.log";

    // Records the exit status and, from Running, starts the shutdown on a thread of its own. While a start
    // still runs it waits for it first (about 30 s at most). True when a stop was started now or is already
    // under way.
    bool stop(int32_t exit_status);
    // The status given to the last stop; 0 when none.
    int32_t exit_code() const noexcept { return stop_status(); }
    // The shutdown sequence, once: INVALID_POINTER when the host pool has stopped already, SUCCESS also
    // when a shutdown is or was under way.
    ErrorValue shutdown();
    // The extension processes are asked to shut down in parallel, each for at most SHUTDOWNTIMEOUT.
    void prepare_extension_processes_for_shutdown();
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
    // SHUTDOWNTIMEOUT in milliseconds, 0 when not set or once the host is no longer active.
    int64_t shutdown_timeout_ms() const override;

    // ---- Server state, timers and discovery (ext_host_state.cpp)

    static constexpr char kFrameworkApiVersion[] = "1.0.0.1";
    // The record of the server's state, as the configuration pages and the tray show it; Null once the host
    // has stopped. The guest user sees the state alone.
    void server_state(Value& out, Context const& context, SessionData const& caller);
    // The record as JSON text; empty when it is Null.
    std::string server_state_json(Context const& context, SessionData const& caller);
    // 0 (off) in creator or IDE mode, else DISCOVERY: 0 off, 1 the standard port, any other value the
    // alternate port (2).
    int32_t discovery_mode();
    // Starts, stops or moves the discovery service after DISCOVERY.
    void update_discovery() EXCLUDES(host_mutex_);
    void apply_discovery_mode() EXCLUDES(host_mutex_);
    bool discovery_running() EXCLUDES(host_mutex_);
    // The discovery service, for tests; empty until the first update with a mode.
    std::shared_ptr<DiscoveryProvider> discovery_service() EXCLUDES(host_mutex_);

    // ---- Start-up flags. The setters run on the main thread during start-up; each bit is changed by one
    // atomic operation, so the other bits stay as they are.

    uint32_t start_flags() const noexcept { return start_flags_.load(); }
    // Also tells the connected-session list, which relaxes its connection limit in creator mode.
    void set_creator_mode(bool on);
    void set_webserver_diagnostics(bool on) { set_start_flag(kStartFlagWebserverDiagnostics, on); }
    void set_extension_process_diagnostics(bool on) { set_start_flag(kStartFlagExtensionProcessDiagnostics, on); }
    void set_one_shot(bool on) { set_start_flag(kStartFlagOneShot, on); }
    // The command line holds a one-shot action (the shell's name for the same flag).
    void set_command_line_action(bool on) { set_one_shot(on); }
    void set_service(bool on) { set_start_flag(kStartFlagService, on); }
    // Only after a console was attached, and never taken back.
    void set_verbose() { set_start_flag(kStartFlagVerbose, true); }
    void set_endpoints_from_command_line(bool on) { set_start_flag(kStartFlagCommandLineEndpoints, on); }
    void set_ide_mode(bool on) { set_start_flag(kStartFlagIdeMode, on); }

    bool is_one_shot() const noexcept { return has_start_flag(kStartFlagOneShot); }
    bool is_service() const noexcept { return has_start_flag(kStartFlagService); }
    bool is_verbose() const noexcept { return has_start_flag(kStartFlagVerbose); }

    // ---- Plain accessors, without locking unless stated

    ConfigHandler& config_handler() noexcept { return config_handler_; }
    // Reads and writes of the configuration, the config listeners' questions and commits, and the settings
    // derived from the server configuration.
    ConfigAccess& config_access() noexcept { return config_access_; }
    ConfigAccess const& config_access() const noexcept { return config_access_; }
    // What the callers' user groups allow, and the validation of written values.
    AccessChecks& access() noexcept { return access_; }
    // Loading and unloading extensions, and where their files are.
    ExtensionService& extensions() noexcept { return extensions_; }
    // Events, localization of single objects and the event subscriptions.
    EventService& events() noexcept { return events_; }
    EventService const& events() const noexcept { return events_; }
    // Empty before the start-up commit.
    std::shared_ptr<CommandHandler> command_handler() const { return command_handler_; }
    // Empty before the host is initialised.
    std::shared_ptr<FileHandler> file_handler() const { return file_handler_; }
    SessionManager& sessions() noexcept { return sessions_; }
    // Client connections and their requests, the session records of the login pages, and the commands
    // extensions execute.
    RequestEntry& requests() noexcept { return requests_; }
    // The start-up starts the session upkeep and joins the request engine through these.
    void start_session_expiry_sweep() { requests_.start_session_expiry_sweep(); }
    void start_connected_session_purge() { requests_.start_connected_session_purge(); }
    void set_exec_runner(std::shared_ptr<IExecRunner> runner) { requests_.set_exec_runner(std::move(runner)); }
    // The last stop step: the session and socket tables and the connected-session list are emptied.
    void clear_session_tables() { requests_.clear_session_tables(); }
    ConnectedSessionList& connected_sessions() noexcept { return connected_sessions_; }
    // Null before the storage is loaded. Takes the registry mutex.
    IOrvixSrvStorageExt* storage() const EXCLUDES(domains_.mutex());
    std::string storage_extension_name() const { return storage_extension_name_; }
    // The domain of the opened storage extension; empty before it is opened.
    std::string storage_domain() const {
        char const* const domain = storage_context_.domain();
        return domain != nullptr ? domain : "";
    }
    std::string config_version() const { return config_version_; }
    std::string guid() const { return guid_; }
    // "0.0.0" while the manifest gave none.
    std::string package_version() const;
    std::string product_version() const;
    // The private key with which the login code signs its payloads, and its public key for the extensions;
    // both empty when the key could not be made.
    std::vector<uint8_t> const& signing_key() const noexcept { return signing_key_; }
    std::vector<uint8_t> const& signing_public_key() const noexcept { return signing_public_key_; }
    // Entries raised before the event logger exists; they go out when the start-up sequence clears the list.
    // Main thread only.
    std::vector<std::shared_ptr<Log>>& buffered_log_entries() noexcept { return buffered_log_entries_; }

    // ---- Domain registry. "OrvixSrv" is the server's own domain, held apart from the registry.

    std::shared_ptr<HostExtension> const& own_domain() const noexcept { return domains_.own_domain(); }
    DomainRegistry& domain_registry() noexcept { return domains_; }
    std::shared_ptr<IDomain> get_domain(char const* name) const { return domains_.get_domain(name); }
    std::optional<DomainEntry> get_loaded_domain_entry(char const* name) const {
        return domains_.get_loaded_domain_entry(name);
    }
    std::optional<std::string> get_extension_guid(std::string const& name) const {
        return domains_.get_extension_guid(name);
    }
    std::string get_domain_key(char const* name) const { return domains_.get_domain_key(name); }
    std::string listener_key_for_domain(char const* name) const { return domains_.listener_key_for_domain(name); }
    std::vector<std::string> list_domain_names() const { return domains_.list_domain_names(); }
    void set_domain_entry_status(std::string const& name, DomainEntryStatus status) {
        domains_.set_domain_entry_status(name, status);
    }
    void add_remote_domain(std::string const& name) { domains_.add_remote_domain(name); }

    // ---- Listener registry

    ListenerRegistry& listener_registry() noexcept { return listeners_; }
    // Through a registry write each; RECURSION from inside a write on the same thread.
    ErrorValue unregister_domain_listeners(char const* domain) {
        return listeners_.unregister_domain_listeners(domain);
    }
    ErrorValue rebind_domain_listeners(std::string const& name, std::shared_ptr<IDomain> const& domain) {
        return listeners_.rebind_domain_listeners(name, domain);
    }
    std::vector<Listener> get_listeners(ListenerType type, char const* domain) const override {
        return listeners_.get_listeners(type, domain);
    }
    std::vector<Listener> get_listeners_of_types(std::vector<ListenerType> const& types, char const* domain) const {
        return listeners_.get_listeners_of_types(types, domain);
    }
    std::shared_ptr<boost::asio::io_context> pool_context() const override { return pool_.io_context(); }

    // ---- IOrvixSrvExtHost: what every extension calls through the SDK's host pointer.

    ErrorValue send(Context const& context, ConstEventView event, EventLifetime lifetime) override {
        return events_.send(context, event, lifetime);
    }
    ErrorValue send(Context const& context, ConstMessageView message, EventLifetime lifetime) override {
        return events_.send(context, message, lifetime);
    }
    ErrorValue exec(Context const& context, Command* command) override { return requests_.exec(context, command); }
    ErrorValue exec(Context& context, CommandGroup* group) override { return requests_.exec(context, group); }
    String try_localize(Context const& context, ILocalizable* localizable) override {
        return events_.try_localize(context, localizable);
    }
    String localize(Context const& context, ILocalizable* localizable) override {
        return events_.localize(context, localizable);
    }
    using IOrvixSrvExtHost::register_listener;
    ErrorValue register_listener(Context const& context, IOrvixSrvListener* listener, char const* name,
                                 Value const* settings) override;
    void unregister_listener(Context const& context, IOrvixSrvListener* listener) override;
    ErrorValue notify_listener(Context const& context, AlarmChangeType change, ConstAlarmView alarm) override {
        return events_.notify_listener(context, change, alarm);
    }
    ErrorValue remove_temporary_event(Context const& context, Event event) override {
        return events_.remove_temporary_event(context, std::move(event));
    }
    ErrorValue set_config_value(Context const& context, char const* path, ConstValueRef value) override {
        return config_access_.set_config_value(context, path, value);
    }
    ErrorValue set_config_value(Context const& context, char const* path, Value const* value) override {
        return config_access_.set_config_value(context, path, value);
    }
    Value get_config_value(Context const& context, char const* name) override {
        return config_access_.get_config_value(context, name);
    }
    ErrorValue reset_temporary_events(Context const& context) override {
        return events_.reset_temporary_events(context);
    }
    ErrorValue set_friendly_name(Context const& context, char const* name) override;
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback, char const* name,
                    AsyncExecCompletionMode mode) override {
        requests_.exec_async(context, group, callback, name, mode);
    }
    // The form without a mode is what an extension built against the plain interface calls.
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                    char const* name) override {
        requests_.exec_async(context, group, callback, name);
    }

    // ---- ICommandHost

    int64_t uptime() const override;
    Context server_context() const override { return system_context_; }
    JsonSchemaStorage& schema_storage() override { return schema_store_; }
    bool is_stopping() const override;
    // INITTIMEOUT and SHUTDOWNTIMEOUT of the server configuration; kDefaultTimeout when 0 or not set.
    std::chrono::milliseconds init_timeout() const override;
    std::chrono::milliseconds shutdown_timeout() const override;
    IFileHost* file_host() override;
    bool is_creator_mode() const override { return has_start_flag(kStartFlagCreatorMode); }
    bool is_ide_mode() const override { return has_start_flag(kStartFlagIdeMode); }
    bool is_creator_or_ide_mode() const override {
        return has_start_flag(kStartFlagCreatorMode) || has_start_flag(kStartFlagIdeMode);
    }
    bool webserver_diagnostics() const override { return has_start_flag(kStartFlagWebserverDiagnostics); }
    bool extension_process_diagnostics() const override {
        return has_start_flag(kStartFlagExtensionProcessDiagnostics);
    }
    bool endpoints_from_command_line() const override { return has_start_flag(kStartFlagCommandLineEndpoints); }
    std::string server_version() const override { return version_; }
    Threading& threading() override { return pool_; }
    // The request slots are the request entry's.
    ResultPair admit_client(std::shared_ptr<IOrvixSrvSyncHost> connection) override {
        return requests_.admit_client(connection);
    }
    ErrorValue request_dequeue_command(std::shared_ptr<IOrvixSrvSyncHost> connection) override {
        return requests_.request_dequeue_command(connection);
    }
    ErrorValue prepare_login_session(Session& session, ClientInfo const& client) override {
        return requests_.prepare_login_session(session, client);
    }
    ErrorValue update_session_record(Session const& session, ClientInfo const& client) override {
        return requests_.update_session_record(session, client);
    }
    ResultPair preprocess_request(ResultPair& result, std::shared_ptr<IOrvixSrvSyncHost> connection,
                                  std::shared_ptr<RequestData> request, Session& session) override {
        return requests_.preprocess_request(result, connection, request, session);
    }
    ErrorValue execute_request(std::shared_ptr<IOrvixSrvSyncHost> connection, std::shared_ptr<RequestData> request,
                               Threading& pool) override {
        return requests_.execute_request(connection, request, pool);
    }
    void cancel_delayed(uint64_t timer_id) override { pool_.remove_timer(timer_id); }
    // Counted by the configuration manager, whose diagnostics report them.
    void add_connection_statistics(int64_t open_delta, int64_t total_delta, uint64_t received, uint64_t sent) override {
        config_handler_.add_connection_statistics(static_cast<double>(open_delta), static_cast<double>(total_delta),
                                                  static_cast<double>(received), static_cast<double>(sent));
    }
    // The time of the domain's last committed configuration change.
    Timestamp config_timestamp(std::string const& domain) override {
        return config_handler_.config_timestamp(domain.c_str());
    }
    // IWebSettingsHost: the URLs of the running endpoints, the TLS ones first.
    void list_endpoints(Value& out, uint32_t flags) override;
    // The session records keep no connection mark: a closed connection leaves the session manager through
    // request_dequeue_command.
    void mark_session_disconnected(Session const&) override {}
    // Throttled by the connected-session list, over FLOODPROTECTION_LOG_INTERVAL as the flood refusals are.
    void log_connection_refusal(std::string const& client_address, char const* name, Value const& parameters) override {
        connected_sessions_.log_connection_refusal(client_address, name, parameters);
    }
    ISymbolStorage* symbol_storage() override { return &config_handler_; }

    // ---- IInternalExtHost

    ResultPair check_flood_protection(std::string const& client_address, std::optional<std::string> const& name,
                                      uint16_t type) override {
        return requests_.check_flood_protection(client_address, name, type);
    }

    // ---- Settings the configuration access asks of the host

    // The last component of the storage directory while the server runs as a service instance.
    std::string service_name() const;
    // Reads SHUTDOWNTIMEOUT and INITTIMEOUT of the server configuration into the values the timeouts answer
    // from; the start-up calls it once the stored configuration is loaded (ext_host_shutdown.cpp).
    void refresh_server_timeouts();
    // Changes the session's stored locale (the configuration access applies a user's settings through it).
    ErrorValue set_session_locale(Session const& session) { return requests_.set_session_locale(session); }

    // ---- IOrvixSrvSessionListener: the WebSocket notifications of the web server, relayed to the session
    // listeners. The host answers SUCCESS whatever the listeners answer.

    ErrorValue on_create_websocket(Context const& context) override;
    ErrorValue on_close_websocket(Context const& context) override;

    // ---- Extension loading and unloading: the slots forward to the extension service.

    ResultPair load_extensions(std::string const& name) { return extensions_.load_extensions(name); }
    // Until the host initialisation makes its own.
    void set_file_handler(std::shared_ptr<FileHandler> handler) { file_handler_ = std::move(handler); }

    // IInternalHost: the manifest's "symbolCategories" of a domain.
    Value& get_symbol_categories(Value& out, char const* domain) override {
        return extensions_.symbol_categories(out, domain);
    }

    // ---- IDataProvider: a value of the configuration "default"; Null once the host has stopped or failed to
    // start.
    Value get_value(char const* name, char const* domain) override { return config_access_.get_value(name, domain); }

    // ---- IInternalHost: every text of a domain for the locale, from the event service's language texts
    void get_localizations(Value& out, char const* locale, char const* domain) override {
        events_.get_localizations(out, locale, domain);
    }

    // ---- ICommandHost's event subscriptions, kept by the event service
    ErrorValue subscribe_events(IOrvixEvent* listener, Value const& filter) override {
        return events_.subscribe_events(listener, filter);
    }
    ErrorValue subscribe_events(IOrvixEvent* listener, SubscriptionInformation const& info) override {
        return events_.subscribe_events(listener, info);
    }
    ErrorValue unsubscribe_events(uint32_t socket_id, double id) override {
        return events_.unsubscribe_events(socket_id, id);
    }

private:
    // The listener registry's view of the host.
    class RegistryLink final : public IListenerRegistryHost {
    public:
        explicit RegistryLink(ExtHost& host) : host_(host) {}
        HostState host_state() const override { return host_.host_state(); }
        std::shared_ptr<IDomain> get_domain(std::string const& name) const override {
            return host_.get_domain(name.c_str());
        }
        bool is_special_name(std::string const& name) const override;
        std::string listener_key_for_domain(char const* name) const override {
            return host_.listener_key_for_domain(name);
        }
        Value domain_manifest(std::string const& name) const override;
        FileHandler* file_handler() const override { return host_.file_handler_.get(); }
        void update_auth_extension_hint(std::string const& name) override {
            host_.config_access_.update_auth_extension_hint(name.c_str());
        }
        std::shared_ptr<boost::asio::io_context> pool_context() const override { return host_.pool_context(); }

    private:
        ExtHost& host_;
    };

    // initialize_admin_password sets the first password through the request entry.
    ErrorValue run_first_password_command(Command& command) { return requests_.run_first_password_command(command); }

    // The start fails: state Failed, the buffered log entries raised, the result thrown.
    [[noreturn]] void fail_start(ResultPair const& result);

    // The steps of commit_startup_configuration before the phased commit, in the order it takes them; each
    // failure ends the start through fail_start.
    void note_overwritten_endpoints(Value const& overrides);
    void announce_config_overwrite_file();
    void apply_command_line_parameters(Value& overrides);
    // The file, command and export listeners of the server domain.
    void register_server_domain_listeners();
    // DIAGNOSTICS_DOMAINS and DISABLED_CONFIGURATION_HINTS.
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

    void set_start_flag(uint32_t bit, bool on) noexcept;
    bool has_start_flag(uint32_t bit) const noexcept { return (start_flags_.load() & bit) != 0; }

    void make_signing_key(SigningKeyGenerator generate_signing_key);

    // ---- The configuration access as the host's own start-up, stop and admission code use it
    bool is_config_usable() const noexcept { return config_access_.is_usable(); }
    void set_config_storage(IConfigStorage* storage) noexcept { config_access_.set_config_storage(storage); }
    void refresh_flood_protection() { config_access_.refresh_flood_protection(); }
    int32_t flood_protection_limit() const noexcept { return config_access_.flood_protection_limit(); }
    int32_t http_flood_protection_limit() const noexcept { return config_access_.http_flood_protection_limit(); }
    int32_t subscription_flood_protection_limit() const noexcept {
        return config_access_.subscription_flood_protection_limit();
    }
    std::string default_event_extension() { return config_access_.default_event_extension(); }
    ResultPair apply_startup_parameters(Value& parameters, ChangeSet& changes) {
        return config_access_.apply_startup_parameters(parameters, changes);
    }
    void set_diagnostics_domains(Value& list) { config_access_.set_diagnostics_domains(list); }
    void set_disabled_configuration_hints(Value& list) { config_access_.set_disabled_configuration_hints(list); }
    ResultPair commit(Context const& context, ChangeSet const& changes, Value const& values, std::string const& mapping,
                      std::optional<double> request_id) {
        return config_access_.commit(context, changes, values, mapping, request_id);
    }

    // The extension service and the configuration access work on the registry, the configuration and the
    // listeners below.
    friend class ExtensionService;
    friend class ConfigAccess;
    // The request entry asks whether the configuration is usable and hands exec_async callbacks to the
    // registry an extension's unload cancels.
    friend class RequestEntry;

    // Keeps the TLS library initialised while the host lives; taken first.
    std::shared_ptr<SSL::OpenSslInit> tls_library_;
    // Set as the last step of the constructor.
    std::chrono::steady_clock::time_point start_time_{};
    Threading pool_;
    std::atomic<HostState> state_{HostState::Created};
    SessionLink session_link_{*this};
    SessionManager sessions_{session_link_};
    // Holds the server's own domain "OrvixSrv" beside the map of the other domains. Its mutex also guards the
    // storage library and the storage interface.
    DomainRegistry domains_;
    Mutex host_mutex_;
    std::shared_ptr<DiscoveryProvider> discovery_ GUARDED_BY(host_mutex_);
    bool discovery_mode_applied_ GUARDED_BY(host_mutex_) = false;
    s2s::S2S server_to_server_;
    std::shared_ptr<FileHandler> file_handler_;
    std::shared_ptr<CommandHandler> command_handler_;
    // Every compiled schema of the server points into it, so it outlives the configuration manager below.
    JsonSchemaStorage schema_store_;
    ConfigHandler config_handler_;
    // The handler's face for the events it subscribes to.
    ConfigHandlerEvents config_handler_events_{config_handler_};
    AccessChecks access_{config_handler_, schema_store_, domains_, state_};
    // The configuration manager's flow and apply host; it reaches the members above and below through the
    // host, and only once the constructor has handed it out.
    ConfigAccess config_access_{*this};
    std::string storage_name_;
    // Its last path component is the service name.
    std::string storage_directory_;
    std::string version_;
    std::string package_version_;
    std::string product_version_;
    std::string config_version_;
    std::string guid_;
    std::vector<uint8_t> signing_key_;
    std::vector<uint8_t> signing_public_key_;
    std::shared_ptr<SysTrayNamedPipe> tray_pipes_;
    std::string storage_extension_name_;
    Library::ModuleHandle storage_library_ GUARDED_BY(domains_.mutex()) = nullptr;
    Context storage_context_;
    // Of the server's own domain from the start: the host's own configuration writes go through the access
    // check of that domain's configuration symbol, also before the host is initialised.
    Context system_context_{kServerDomain};
    // Owned; released by the stop sequence, not by the destructor.
    IOrvixSrvStorageExt* storage_ GUARDED_BY(domains_.mutex()) = nullptr;
    // Guards the change into Stopping and the reading of the server state.
    Mutex state_mutex_;
    Mutex cancellables_mutex_;
    bool cancellables_closed_ GUARDED_BY(cancellables_mutex_) = false;
    std::vector<std::shared_ptr<ICancellable>> cancellables_ GUARDED_BY(cancellables_mutex_);
    std::atomic<uint32_t> start_flags_{0};
    std::atomic<int32_t> stop_status_{0};
    // SHUTDOWNTIMEOUT and INITTIMEOUT in milliseconds as refresh_server_timeouts last read them; 0 when
    // not set.
    std::atomic<int64_t> shutdown_timeout_ms_{0};
    std::atomic<int64_t> init_timeout_ms_{0};
    RegistryLink registry_link_{*this};
    ListenerRegistry listeners_{registry_link_};
    std::vector<std::shared_ptr<Log>> buffered_log_entries_;
    ConnectedSessionList connected_sessions_;
    // exec_async callbacks, registered under the calling extension's name so that those of an extension
    // that is gone are never called.
    CancellableCallbackRegistry cancellable_callbacks_;
    // The request entry; it reaches the members above through the host.
    RequestEntry requests_{*this};

    // ---- Start-up and stop
    StartupServices startup_services_;
    // The web files' face and the file listener the start-up made; released by finish_stop.
    std::shared_ptr<IFileHost> file_host_;
    std::shared_ptr<IOrvixSrvListener> file_listener_;
    std::shared_ptr<IOrvixSrvListener> command_listener_;
    // The configuration flow's writes to the loaded storage extension; installed by load_storage.
    std::unique_ptr<IConfigStorage> storage_adapter_;
    std::atomic<int64_t> required_extension_pause_ms_{kRequiredExtensionPause.count()};

    // ---- Extension loading and unloading; it reaches the members above through the host.
    ExtensionService extensions_{*this};

    // ---- Events
    // Last: it reads the registry, the configuration, the sessions and the system context above.
    EventService events_{*this, domains_, config_handler_, sessions_, system_context_};
};

}  // namespace OrvixSrv
