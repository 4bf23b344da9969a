#pragma once

// The one host object of the server program. Every module of the server and, through the SDK's process-wide
// host pointer, every extension reaches the server through it. It owns the host pool and the server's
// long-lived services (the start and stop among them, with the start-up flags) and carries the server's state
// and its version strings.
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
#include "config_apply_host.h"
#include "config_committer.h"
#include "config_flow_host.h"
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
#include "lifecycle.h"
#include "listener_host.h"
#include "listener_registry.h"
#include "objects/json_schema_storage.h"
#include "objects/subscription_information.h"
#include "request_data.h"
#include "s2s.h"
#include "session_host.h"
#include "session_manager.h"
#include "storage_host.h"

namespace OrvixSrv {

class CommandHandler;
class FileHandler;
class SysTrayNamedPipe;

// The configuration symbol of the server domain.
inline constexpr char kServerConfigCommand[] = "OrvixSrv.Config";

// Who hears a run's answer from deliver_answer.
enum class AnswerDelivery {
    // Every waiting connection: the run changed something (or is the first one, or a read-write request).
    // True when an answer went out and the context is of the request's own subscription run.
    Everyone = 1,
    // Only the connections that joined a subscription and are still owed their first answer. True when any
    // connection was waiting.
    OwedSubscribers = 2,
};

// ---- Configuration access
// The change flow asks its host for the storage extension's writes by the name under which ExtHost hands out
// the storage extension itself; this base answers the flow, so that ExtHost::storage() keeps its meaning.
class ConfigStorageSlot : public IConfigFlowHost {
public:
    // The loaded storage extension's writes once load_storage has installed them (a stand-in in tests);
    // until then, and after the stop, changes are published and committed but not persisted.
    IConfigStorage* storage() override { return stand_in_.load(); }
    void set_config_storage(IConfigStorage* storage) noexcept { stand_in_.store(storage); }

private:
    std::atomic<IConfigStorage*> stand_in_{nullptr};
};

class ExtHost : public IDataProvider,
                public IOrvixSrvExtHost,
                public ICommandHost,
                public IStorageHost,
                public IConfigCommitter,
                public IOrvixSrvSessionListener,
                public IInternalExtHost,
                public IListenerHost,
                public IConfigApplyHost,
                public IWebSettingsHost,
                public ConfigStorageSlot {
public:
    // Writes a new private key as unencrypted PEM; the seam lets tests make the generation fail.
    using SigningKeyGenerator = ResultPair (*)(std::vector<uint8_t>& pem);

    static constexpr unsigned kHostPoolThreads = 10;
    static constexpr int32_t kDefaultFloodProtection = 500;
    static constexpr int32_t kDefaultHttpFloodProtection = 100;
    static constexpr int32_t kDefaultSubscriptionFloodProtection = 100;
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
    // The request entry's local Shutdown command stops the server through this.
    bool stop(int32_t exit_status) { return lifecycle_.stop(exit_status); }

    // ---- Plain accessors, without locking unless stated

    ConfigHandler& config_handler() noexcept { return config_handler_; }
    // What the callers' user groups allow, and the validation of written values.
    AccessChecks& access() noexcept { return access_; }
    // Loading and unloading extensions, and where their files are.
    ExtensionService& extensions() noexcept { return extensions_; }
    // The start-up steps, the stop and shutdown, the start-up flags, the server-state record and discovery.
    Lifecycle& lifecycle() noexcept { return lifecycle_; }
    Lifecycle const& lifecycle() const noexcept { return lifecycle_; }
    // Events, localization of single objects and the event subscriptions.
    EventService& events() noexcept { return events_; }
    EventService const& events() const noexcept { return events_; }
    // Empty before the start-up commit.
    std::shared_ptr<CommandHandler> command_handler() const { return command_handler_; }
    // Empty before the host is initialised.
    std::shared_ptr<FileHandler> file_handler() const { return file_handler_; }
    SessionManager& sessions() noexcept { return sessions_; }
    // Starts the session expiry sweep: SessionManager::sweep_expired on the host pool every 500 ms for as
    // long as the host is active. The start-up sequence calls it once; a second call does nothing.
    void start_session_expiry_sweep();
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
    int32_t flood_protection_limit() const noexcept { return flood_protection_.load(); }
    int32_t http_flood_protection_limit() const noexcept { return http_flood_protection_.load(); }
    int32_t subscription_flood_protection_limit() const noexcept { return subscription_flood_protection_.load(); }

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
    ErrorValue exec(Context const& context, Command* command) override;
    ErrorValue exec(Context& context, CommandGroup* group) override;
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
    ErrorValue set_config_value(Context const& context, char const* path, ConstValueRef value) override;
    ErrorValue set_config_value(Context const& context, char const* path, Value const* value) override;
    Value get_config_value(Context const& context, char const* name) override;
    ErrorValue reset_temporary_events(Context const& context) override {
        return events_.reset_temporary_events(context);
    }
    ErrorValue set_friendly_name(Context const& context, char const* name) override;
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback, char const* name,
                    AsyncExecCompletionMode mode) override;
    void exec_async(Context const& context, CommandGroup* group, IAsyncExecCallback* callback,
                    char const* name) override;

    // ---- Commands executed by extensions (exec, exec_async above)

    // How long a synchronous run waits for a request listener's answer before it gives up with
    // SESSION_TIMEOUT: a listener that never answers must not hold the caller's thread for good.
    static constexpr std::chrono::milliseconds kDefaultExecListenerLimit{30000};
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
    // The first administrator password: a group flagged AdminInit passes unchecked; an empty group, or one
    // whose first command is the user management's AddUser, gets the check's result as its result. Answers
    // the group's result.
    ErrorValue check_exec_admin_password(Context const& context, CommandGroup* group);
    // The result of an asynchronous execution in completion mode 1; its callback hears it once the
    // configuration work of the request has finished.
    void set_exec_result(double request_id, ErrorValue result);

    // ---- ICommandHost

    int64_t uptime() const override;
    Context server_context() const override { return system_context_; }
    JsonSchemaStorage& schema_storage() override { return schema_store_; }
    bool is_stopping() const override;
    // INITTIMEOUT and SHUTDOWNTIMEOUT of the server configuration; kDefaultTimeout when 0 or not set.
    std::chrono::milliseconds init_timeout() const override { return lifecycle_.init_timeout(); }
    std::chrono::milliseconds shutdown_timeout() const override { return lifecycle_.shutdown_timeout(); }
    // SHUTDOWNTIMEOUT in milliseconds, 0 when not set or once the host is no longer active.
    int64_t shutdown_timeout_ms() const override { return lifecycle_.shutdown_timeout_ms(); }
    IFileHost* file_host() override { return lifecycle_.file_host(); }
    bool is_creator_mode() const override { return lifecycle_.start_flags().is_creator_mode(); }
    bool is_ide_mode() const override { return lifecycle_.start_flags().is_ide_mode(); }
    bool is_creator_or_ide_mode() const override { return lifecycle_.start_flags().is_creator_or_ide_mode(); }
    bool webserver_diagnostics() const override { return lifecycle_.start_flags().webserver_diagnostics(); }
    bool extension_process_diagnostics() const override {
        return lifecycle_.start_flags().extension_process_diagnostics();
    }
    bool endpoints_from_command_line() const override { return lifecycle_.start_flags().endpoints_from_command_line(); }
    std::string server_version() const override { return version_; }
    Threading& threading() override { return pool_; }
    // SHUTDOWN while the host stops; a connection that the client's MAXCONNECTIONSPERCLIENT or request window
    // refuses gets TOO_MANY_CONNECTIONS and no socket entry.
    ResultPair admit_client(std::shared_ptr<IOrvixSrvSyncHost> connection) override;
    ErrorValue request_dequeue_command(std::shared_ptr<IOrvixSrvSyncHost> connection) override;
    ErrorValue prepare_login_session(Session& session, ClientInfo const& client) override;
    ErrorValue update_session_record(Session const& session, ClientInfo const& client) override;
    ResultPair preprocess_request(ResultPair& result, std::shared_ptr<IOrvixSrvSyncHost> connection,
                                  std::shared_ptr<RequestData> request, Session& session) override;
    ErrorValue execute_request(std::shared_ptr<IOrvixSrvSyncHost> connection, std::shared_ptr<RequestData> request,
                               Threading& pool) override;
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

    // A name is an HTTP request (HTTP_FLOODPROTECTION, one window per name); without one a Subscription (type
    // 0) counts against SUBSCRIPTION_FLOODPROTECTION and any other request against FLOODPROTECTION.
    ResultPair check_flood_protection(std::string const& client_address, std::optional<std::string> const& name,
                                      uint16_t type) override;

    // ---- Request entry

    // A group whose flag word carries this bit runs without the global request listeners.
    static constexpr uint32_t kGroupFlagNoGlobalListeners = 0x80;
    // A request that the session manager cannot register yet is tried again this often, for this long; then
    // it is answered with ENDPOINT_BUSY.
    static constexpr std::chrono::milliseconds kBusyRetryInterval{5};
    static constexpr std::chrono::milliseconds kBusyRetryLimit{10000};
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
    // Replaces the login of a request's Login command (tests, until the login is built).
    using LoginStep = std::function<ResultPair(RequestData&, Session&, SessionData&)>;
    void set_login_step(LoginStep step) { login_step_ = std::move(step); }

    // ---- Login and session checks

    // The session's CSRF token, made on first demand (128 lower-case hex digits from 64 random bytes) and kept
    // for the session's life; empty when the session is not known.
    std::string csrf_token(Session const& session);
    // The login step of the login pages: the token must be the session's own (INVALID_PARAMETER "Invalid CSRF
    // token" otherwise, also when the session has none); without credentials ALREADY_LOGGED_IN.
    ResultPair check_login_request(Context const& context, std::string const& user_name, std::string const& password,
                                   std::string const& csrf_token, bool persistent, ConstValueRef login_data);
    // A symbol whose FLOODPROTECTION_LEVEL is set (not 255) counts in a window of its own for the client.
    ResultPair check_symbol_flood_protection(std::string const& client_address, std::string const& symbol);
    // Changes the session's stored locale. The host's event subscriptions are not written: their delivery
    // reads the subscriber's locale from its connection.
    ErrorValue set_session_locale(Session const& session) override;
    ErrorValue register_session(Session& session, ClientInfo const& client);
    bool session_exists(Session const& session);
    void register_socket(uint32_t socket_id, std::shared_ptr<IOrvixSrvSyncHost> const& connection);
    // Starts the purge of the connected-session list on the host pool every purge period while the host is
    // active; a second call does nothing.
    void start_connected_session_purge();
    void purge_connected_sessions();
    // The last stop step: the session and socket tables and the connected-session list are emptied.
    void clear_session_tables();

    // ---- IConfigApplyHost: what applying committed server changes asks of the host (ext_host_apply.cpp)

    bool is_starting() const override { return host_state() == HostState::Starting; }
    // The last component of the storage directory while the server runs as a service instance.
    std::string service_name() const override { return lifecycle_.service_name(); }
    IOrvixSrvExtHost& ext_host() override { return *this; }
    ErrorValue unload_extension(std::string const& name) override { return extensions_.unload_extension(name, false); }
    void set_disabled_hints(Value& list) override { set_disabled_configuration_hints(list); }
    // Reads SHUTDOWNTIMEOUT and INITTIMEOUT of the server configuration into the values the timeouts answer
    // from; the start-up calls it once the stored configuration is loaded.
    void refresh_server_timeouts() override { lifecycle_.refresh_server_timeouts(); }
    // Reads FLOODPROTECTION, HTTP_FLOODPROTECTION, SUBSCRIPTION_FLOODPROTECTION and
    // FLOODPROTECTION_LOG_INTERVAL of the server configuration into the flood-protection setters; the start-up
    // calls it once the stored configuration is loaded, every commit of one of them again
    // (ext_host_server_values.cpp).
    void refresh_flood_protection() override;
    // The user's settings are applied before the session registry takes the record.
    void remember_persisted_session(std::string const& key, SessionData const& record) override;
    void end_persisted_session(std::string const& key, Context const& context) override;
    void apply_settings_change(std::string const& path, std::string const& user, std::string const& locale,
                               std::string const& time_format_locale, std::string const& time_zone) override;

    // ---- IStorageHost: the config listeners (and, for an import, the export listeners) of the domain being
    // changed are asked; INVALID_POINTER for a null path.

    ResultPair before_delete(Context const& context, std::string const& path, ConstValueRef value,
                             std::string const& reference) override;
    ResultPair before_change(Context const& context, std::string const& path, ValueRef value,
                             std::string const& reference) override;
    ResultPair before_rename(Context const& context, std::string const& old_path, std::string const& new_path,
                             std::string const& reference) override;
    ResultPair before_import(Context const& context, std::string const& path, ValueRef value, ConstValueRef root,
                             std::string const& reference) override;

    // ---- IConfigCommitter: the interested on_* listeners of the domain are told of every key; the last
    // failure is the result and, unless it is IGNORE, is logged as "ASYNC_CONFIG_ERROR".

    ResultPair commit(Context const& context, ChangeSet const& changes, Value const& values, std::string const& mapping,
                      std::optional<double> request_id) override;

    // ---- IOrvixSrvSessionListener: the WebSocket notifications of the web server, relayed to the session
    // listeners. The host answers SUCCESS whatever the listeners answer.

    ErrorValue on_create_websocket(Context const& context) override;
    ErrorValue on_close_websocket(Context const& context) override;

    // ---- Extension loading and unloading: the slots forward to the extension service.

    ResultPair load_extensions(std::string const& name) override { return extensions_.load_extensions(name); }
    // Until the host initialisation makes its own.
    void set_file_handler(std::shared_ptr<FileHandler> handler) { file_handler_ = std::move(handler); }
    // Whether the domain has language texts loaded (an empty set of texts counts).
    bool has_language_texts(std::string const& domain);

    // ---- Language texts and extension directories

    // Loads the domain's language files into the store under the localisation mutex; searches the
    // extension's directory, the working directory joined with the extension name, then `extra`. The
    // caller must not hold the record's mutex. NO_LANGUAGE_FILE when no file gave a text.
    ErrorValue load_localizations(GuardedDomainData& data, std::optional<std::string> const& extra = {})
        EXCLUDES(localization_mutex_);
    ErrorValue load_language_texts(GuardedDomainData& data, std::optional<std::string> const& extra)
        REQUIRES(localization_mutex_);
    // Merges the language files of the directories into the domain's texts.
    ErrorValue read_language_files(GuardedDomainData& data, std::vector<std::string> const& directories)
        REQUIRES(localization_mutex_);
    // Drops the domain's texts and loads them again with `directory` as the extra directory; INVALID_DOMAIN
    // for a domain that is unknown or has no configuration object.
    ResultPair update_language(std::string const& name, std::string const& directory) EXCLUDES(localization_mutex_);
    void erase_language_texts(std::string const& domain) EXCLUDES(localization_mutex_);
    // A copy of the domain's texts; empty when it has none.
    DomainLanguageTexts language_texts_of(std::string const& domain) EXCLUDES(localization_mutex_);

    // The language texts (ext_host_language.cpp) find an extension's directory here.
    std::string extension_config_file(std::string const& name, std::string const& domain, std::string const& path) {
        return extensions_.extension_config_file(name, domain, path);
    }
    // IInternalHost: the manifest's "symbolCategories" of a domain.
    Value& get_symbol_categories(Value& out, char const* domain) override {
        return extensions_.symbol_categories(out, domain);
    }

    // ---- Values of the server configuration and of the server domain (ext_host_server_values.cpp)

    // A copy of the server domain's manifest.
    Value& server_manifest(Value& out);
    // One value of the server configuration "default" by its symbol path, as the command line prints it.
    ResultPair read_server_config_value(std::string const& path, Value& out);
    // FLOODPROTECTION also reaches the connected-session list, which alone takes the log interval.
    void set_flood_protection(int32_t limit);
    void set_http_flood_protection(int32_t limit) { http_flood_protection_.store(limit); }
    void set_subscription_flood_protection(int32_t limit) { subscription_flood_protection_.store(limit); }
    void set_flood_protection_log_interval(Timespan interval);
    // ---- Configuration access. Reads answer Null and writes INIT once the host has stopped or failed to
    // start; every operation works on the configuration "default".

    // IDataProvider
    Value get_value(char const* name, char const* domain) override;
    // The --setConfig stage of the command line: writes (Replace) or, without a value, deletes a path of the
    // server's configuration in the system context. EXTENSION_CONFIG when the server domain has no GUID.
    void set_server_config_value(ResultPair& result, std::string const& path, std::optional<Value> const& value);
    // One write (Replace) or delete of a path of the server's configuration in the system context, its changes
    // collected into `collected` and not committed; the command's result, with its reason when it gives one.
    // EXTENSION_CONFIG when the server domain has no GUID.
    ResultPair write_server_config_value(std::string const& path, std::optional<Value> const& value,
                                         ChangeSet& collected);
    // Writes every member of the start-up parameters (a Struct; anything else is ignored) into the server's
    // configuration and merges the change sets into `changes`; REQUIREAUTH 0 also switches authentication off.
    // The first failure ends it, with the member's name after its reason.
    ResultPair apply_startup_parameters(Value& parameters, ChangeSet& changes);
    // DEFAULTEVENTEXTENSION of the server; empty when unset or once the host has stopped.
    std::string default_event_extension();
    // Re-evaluates the hint that no valid authentication extension is configured, for the configured
    // DEFAULTAUTHEXTENSION when `extension` is null or names it.
    void update_auth_extension_hint(char const* extension);
    // Replace the set as a whole with the texts of the list's elements (the list is made a vector).
    void set_diagnostics_domains(Value& list) override EXCLUDES(diagnostics_domains_mutex_);
    bool is_diagnostics_domain(std::string_view name) const EXCLUDES(diagnostics_domains_mutex_);
    void set_disabled_configuration_hints(Value& list) EXCLUDES(disabled_configuration_hints_mutex_);
    bool is_configuration_hint_disabled(std::string_view name) const EXCLUDES(disabled_configuration_hints_mutex_);

    // The config listeners of the domain (without one: of every initialised domain and of no domain) with a
    // filter that has a bit of `flag` and a pattern matching `path`, in registry order.
    void collect_config_listeners(uint32_t flag, char const* domain, char const* path, ListenerBuffer& out) const;
    // Whether the listener's filters for `flag` match a key of the change set; a strict listener records
    // every matching key in `keys`, a non-strict one answers at the first.
    static bool config_listener_matches(Listener const& record, uint32_t flag, ChangeSet const& changes, bool strict,
                                        std::set<std::string, std::less<>>& keys);
    // The config listeners of the domain interested in the change set for `flag`, strict ones by their
    // domain's manifest policy.
    std::vector<CommitListener> collect_commit_listeners(uint32_t flag, char const* domain,
                                                         ChangeSet const& changes) const;

    // IConfigFlowHost, handed to the configuration manager by the constructor.
    std::optional<std::string> extension_guid(char const* domain) override;
    void find_session_data(Session const& session, SessionData& out) override {
        sessions_.get_session_data(session, out);
    }
    std::string domain_key(char const* domain) override;
    std::vector<std::string> domain_names() override { return list_domain_names(); }
    Context server_context() override { return system_context_; }
    bool creator_mode() override { return is_creator_or_ide_mode(); }
    bool ide_mode() override { return is_ide_mode(); }
    int64_t uptime_seconds() override { return uptime(); }
    IStorageHost* storage_host() override { return this; }
    IConfigCommitter* committer() override { return this; }
    JsonSchemaStorage& schema_store() override { return schema_store_; }
    void post(std::function<void()> job) override;
    ErrorValue check_write_access_for_command(Context const& context, ValueRecord const& groups, Command& command,
                                              bool check, ConfigWriteOptions const& options,
                                              std::optional<double> request_id) override {
        return access_.check_write_access_for_command(context, groups, command, check, options, request_id);
    }

    // ---- Language texts: the lookups the event service localizes with
    // The text of the key for the locale, its language part, or (for a bare language) its first regional
    // locale; an empty text when none has it.
    LanguageText find_language_text(std::string const& locale, std::string const& domain, std::string const& key)
        EXCLUDES(localization_mutex_);
    // Every text of a domain for the locale (its language part, then "en"), as a Map of key -> text.
    void get_localizations(Value& out, char const* locale, char const* domain) override EXCLUDES(localization_mutex_);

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
            host_.update_auth_extension_hint(name.c_str());
        }
        std::shared_ptr<boost::asio::io_context> pool_context() const override { return host_.pool_context(); }

    private:
        ExtHost& host_;
    };

    // The session manager's view of the host and its configuration.
    class SessionLink final : public ISessionHost {
    public:
        explicit SessionLink(ExtHost& host) : host_(host) {}
        bool is_active() const override { return host_.is_active(); }
        bool is_ide_mode() const override { return host_.is_ide_mode(); }
        bool is_creator_or_ide_mode() const override { return host_.is_creator_or_ide_mode(); }
        IOrvixSrvExtHost& ext_host() override { return host_; }
        // No project publishing exists yet.
        std::string publishing_session_id() override { return {}; }
        bool has_event_subscription(uint32_t socket_id, double request_id) override {
            return host_.events_.has_event_subscription(socket_id, request_id);
        }
        ErrorValue new_session_id(std::string& id) override;
        bool is_auth_required(Session const& session, std::string const& endpoint) override {
            return host_.config_handler_.is_auth_required(session, endpoint);
        }
        ErrorValue check_admin_password(Session const& session, std::string const& endpoint) override {
            return host_.config_handler_.check_admin_password(session, endpoint);
        }
        Value user_settings(SessionData const& record) override;
        ErrorValue get_user_groups(Session const& session, SessionData const& record, ValueRecord& groups) override {
            return host_.config_handler_.get_user_groups(session, record, groups);
        }
        // The groups of the session's record in the store (its cached groups or the user's configured ones).
        ErrorValue get_session_user_groups(Session const& session, ValueRecord& groups) override {
            return host_.config_handler_.get_session_user_groups(session, groups);
        }
        void persist_session(std::string const& session_id, SessionData const& record, bool keep) override {
            host_.config_handler_.persist_session(session_id, record, keep);
        }
        void remove_session_entry(std::string const& key) override { host_.config_handler_.remove_session_entry(key); }
        // The configuration keeps no request count or refresh list yet.
        void set_request_count(std::size_t) override {}
        void refresh_subscription(uint32_t, std::string const&, Timestamp) override {}
        void post_session_event(SessionEvent event, Context const& context) override;
        // Tells the command listeners of the server domain on the host pool: the registry never waits for a run.
        void post_command(Context const& context, uint32_t request_hash) override;
        void call_subscription_listeners(bool subscribe, Context const& context, RequestData const& request) override;

    private:
        ExtHost& host_;
    };

    struct PendingCompletion {
        IAsyncExecCallback* callback = nullptr;
        ErrorValue result = ErrorValue::SUCCESS;
    };

    // One run of the session expiry sweep, which arms the next.
    void session_expiry_sweep(TimerError error);

    // One try of execute_request; past `deadline` a still busy session manager gets the request answered
    // with ENDPOINT_BUSY.
    ErrorValue execute_request_until(std::shared_ptr<IOrvixSrvSyncHost> const& connection,
                                     std::shared_ptr<RequestData> const& request, Threading& pool,
                                     uint32_t request_hash, std::chrono::steady_clock::time_point deadline);
    // The login of the request's Login command: the login step when one is set, else until the login is
    // built a request without Login answers NO_LOGIN_DATA and one with it NOT_IMPLEMENTED.
    ResultPair login_request(RequestData& request, Session& session, SessionData& data);
    // The first administrator password for a request of one command (a single user-management AddUser may set
    // it), else the check of every request.
    ErrorValue check_admin_password_request(Session const& session, std::string const& endpoint, Command& command);
    // Runs the user management's AddUser command that sets the first administrator password, with the
    // server's rights, and copies its answer into `command`, which the request's own run then passes over.
    ErrorValue run_first_password_command(Command& command);
    void run_connected_session_purge(TimerError error);

    // ---- Configuration access
    // Not stopped and not failed to start.
    bool is_config_usable() const noexcept;
    void make_signing_key(SigningKeyGenerator generate_signing_key);

    // The extension service and the start and stop work on the registry, the configuration and the
    // listeners below.
    friend class ExtensionService;
    friend class Lifecycle;

    // Keeps the TLS library initialised while the host lives; taken first.
    std::shared_ptr<SSL::OpenSslInit> tls_library_;
    // Set as the last step of the constructor.
    std::chrono::steady_clock::time_point start_time_{};
    Threading pool_;
    std::atomic<HostState> state_{HostState::Created};
    SessionLink session_link_{*this};
    SessionManager sessions_{session_link_};
    // The session expiry sweep's timer; 0 until it is started.
    std::atomic<uint64_t> session_sweep_timer_{0};
    // The connected-session purge's timer; 0 until it is started.
    std::atomic<uint64_t> purge_timer_{0};
    std::atomic<int64_t> busy_retry_limit_ms_{kBusyRetryLimit.count()};
    // Set before the first request; empty: the stand-in of login_request.
    LoginStep login_step_;
    // Holds the server's own domain "OrvixSrv" beside the map of the other domains. Its mutex also guards the
    // storage library and the storage interface.
    DomainRegistry domains_;
    s2s::S2S server_to_server_;
    std::shared_ptr<FileHandler> file_handler_;
    std::shared_ptr<CommandHandler> command_handler_;
    // Every compiled schema of the server points into it, so it outlives the configuration manager below.
    JsonSchemaStorage schema_store_;
    ConfigHandler config_handler_;
    // The handler's face for the events it subscribes to.
    ConfigHandlerEvents config_handler_events_{config_handler_};
    AccessChecks access_{config_handler_, schema_store_, domains_, state_};
    // Domain name -> locale -> key -> text.
    LanguageStore language_texts_ GUARDED_BY(localization_mutex_);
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
    RegistryLink registry_link_{*this};
    ListenerRegistry listeners_{registry_link_};
    std::vector<std::shared_ptr<Log>> buffered_log_entries_;
    mutable Mutex diagnostics_domains_mutex_;
    std::set<std::string, std::less<>> diagnostics_domains_ GUARDED_BY(diagnostics_domains_mutex_);
    mutable Mutex disabled_configuration_hints_mutex_;
    std::set<std::string, std::less<>> disabled_configuration_hints_ GUARDED_BY(disabled_configuration_hints_mutex_);
    Mutex localization_mutex_;
    ConnectedSessionList connected_sessions_;
    // FLOODPROTECTION, HTTP_FLOODPROTECTION and SUBSCRIPTION_FLOODPROTECTION: set when the configuration is
    // applied, read by every request.
    std::atomic<int32_t> flood_protection_{kDefaultFloodProtection};
    std::atomic<int32_t> http_flood_protection_{kDefaultHttpFloodProtection};
    std::atomic<int32_t> subscription_flood_protection_{kDefaultSubscriptionFloodProtection};
    // exec_async callbacks, registered under the calling extension's name so that those of an extension
    // that is gone are never called.
    CancellableCallbackRegistry cancellable_callbacks_;
    // exec_async in completion mode 1: request id -> the callback and the result it will be given.
    Mutex pending_completions_mutex_;
    std::map<double, PendingCompletion> pending_completions_ GUARDED_BY(pending_completions_mutex_);
    // Read and written with the atomic shared-pointer functions.
    std::shared_ptr<IExecRunner> exec_runner_;
    std::atomic<int64_t> exec_listener_limit_ms_{kDefaultExecListenerLimit.count()};

    // ---- Start-up and stop; it reaches the members above through the host.
    Lifecycle lifecycle_{*this};

    // ---- Extension loading and unloading; it reaches the members above through the host.
    ExtensionService extensions_{*this};

    // ---- Events
    // Last: it reads the registry, the configuration, the sessions and the system context above.
    EventService events_{*this, domains_, config_handler_, sessions_, system_context_};
};

}  // namespace OrvixSrv
