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
#include "auth/connected_session_list.h"
#include "config/config_handler.h"
#include "config/domain.h"
#include "config/domain_data.h"
#include "host/access_checks.h"
#include "host/config_access.h"
#include "host/config_handler_events.h"
#include "host/config_listener_buffer.h"
#include "host/data_provider.h"
#include "host/domain_registry.h"
#include "host/event_service.h"
#include "host/exec_runner.h"
#include "host/extension_service.h"
#include "host/host_state.h"
#include "host/language_text.h"
#include "host/lifecycle.h"
#include "host/listener_host.h"
#include "host/listener_registry.h"
#include "host/request_entry.h"
#include "host/session_link.h"
#include "network/discovery_provider.h"
#include "network/s2s.h"
#include "objects/json_schema_storage.h"
#include "objects/subscription_information.h"
#include "requests/request_data.h"
#include "sessions/login.h"
#include "sessions/session_manager.h"

namespace OrvixSrv {

class CommandHandler;
class FileHandler;
class SysTrayNamedPipe;

// The configuration symbol of the server domain.
inline constexpr char kServerConfigCommand[] = "OrvixSrv.Config";

class ExtHost : public IDataProvider,
                public IOrvixSrvExtHost,
                public ICommandHost,
                public IOrvixSrvSessionListener,
                public IInternalExtHost,
                public IListenerHost,
                public IWebSettingsHost {
public:
    // Writes a new private key as unencrypted PEM; the seam lets tests make the generation fail.
    using SigningKeyGenerator = ResultPair (*)(std::vector<uint8_t>& pem);

    static constexpr unsigned kHostPoolThreads = 10;
    // The timeouts of the server configuration when they are 0 or not set.
    static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

    // `lockout_table` is the process's table of failed logins; without one the host keeps its own.
    explicit ExtHost(SigningKeyGenerator generate_signing_key = &SSL::generate_rsa_key_pem,
                     LoginLockoutTable* lockout_table = nullptr);
    ~ExtHost() override;
    ExtHost(ExtHost const&) = delete;
    ExtHost& operator=(ExtHost const&) = delete;

    // ---- State

    HostState host_state() const noexcept override { return state_.load(); }
    // The one way the state changes; answers the state it replaced.
    HostState exchange_state(HostState next) noexcept { return state_.exchange(next); }
    // Created, Starting, Running or Stopping.
    bool is_active() const noexcept { return is_active_state(host_state()); }
    // The server runs as an instance of the service manager, which starts it again itself.
    bool is_service() const noexcept { return lifecycle_.start_flags().is_service(); }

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
    // Login and logout, and the reauthentication of commands.
    LoginService& login() noexcept { return login_; }
    LoginLockoutTable& lockout_table() noexcept { return *lockout_table_; }
    // Client connections and their requests, the session records of the login pages, and the commands
    // extensions execute.
    RequestEntry& requests() noexcept { return requests_; }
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
    // The server-to-server service, which serves the remote domains.
    s2s::S2S& server_to_server() noexcept { return server_to_server_; }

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
    // Moves the start back, as if the host had run for `seconds` already (tests of what depends on the
    // uptime, such as the window for the administrator's first password).
    void set_running_for(std::chrono::seconds seconds) noexcept;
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
    bool takes_session_diagnostics() const override { return events_.takes_session_diagnostics(); }
    bool extension_process_diagnostics() const override {
        return lifecycle_.start_flags().extension_process_diagnostics();
    }
    bool endpoints_from_command_line() const override { return lifecycle_.start_flags().endpoints_from_command_line(); }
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
    // A session of the server's own services: SHUTDOWN once the host stops.
    ErrorValue register_session(Session& session, SessionData& data) override;

    // ---- IInternalExtHost

    ResultPair check_flood_protection(std::string const& client_address, std::optional<std::string> const& name,
                                      uint16_t type) override {
        return requests_.check_flood_protection(client_address, name, type);
    }
    ResultPair check_login(Context const& context, std::string const& user_name, std::string const& password,
                           std::string const& csrf_token, bool persistent, ConstValueRef login_data) override {
        return requests_.check_login_request(context, user_name, password, csrf_token, persistent, login_data);
    }

    // ---- IOrvixSrvSessionListener: the WebSocket notifications of the web server, relayed to the session
    // listeners. The host answers SUCCESS whatever the listeners answer.

    ErrorValue on_create_websocket(Context const& context) override;
    ErrorValue on_close_websocket(Context const& context) override;

    // Until the host initialisation makes its own.
    void set_file_handler(std::shared_ptr<FileHandler> handler) { file_handler_ = std::move(handler); }

    // ---- The host's socket set: the socket ids of the connections it has admitted and not yet let go of.
    void remember_socket(uint32_t socket_id) EXCLUDES(socket_set_mutex_);
    // No effect for an id the set does not hold.
    void forget_socket(uint32_t socket_id) EXCLUDES(socket_set_mutex_);
    bool knows_socket(uint32_t socket_id) const EXCLUDES(socket_set_mutex_);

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

    void make_signing_key(SigningKeyGenerator generate_signing_key);

    // The extension service and the start and stop work on the registry, the storage, the configuration and
    // the listeners below.
    friend class ExtensionService;
    friend class Lifecycle;

    // Keeps the TLS library initialised while the host lives; taken first.
    std::shared_ptr<SSL::OpenSslInit> tls_library_;
    // Set as the last step of the constructor (in steady-clock ticks, read by every thread that asks).
    std::atomic<std::chrono::steady_clock::rep> start_time_{0};
    Threading pool_;
    std::atomic<HostState> state_{HostState::Created};
    SessionLink session_link_{*this};
    SessionManager sessions_{session_link_};
    // Set by the constructor: the process's table, or own_lockout_table_.
    std::unique_ptr<LoginLockoutTable> own_lockout_table_;
    LoginLockoutTable* lockout_table_ = nullptr;
    LoginService login_{sessions_, session_link_, *lockout_table_};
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
    AccessChecks access_{config_handler_, schema_store_, domains_, state_, login_};
    // The configuration manager's flow and apply host; it reaches the members above and below through the
    // host's accessors, and only once the constructor has handed it out.
    ConfigAccess config_access_{*this, session_link_};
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
    ConnectedSessionList connected_sessions_;
    // exec_async callbacks, registered under the calling extension's name so that those of an extension
    // that is gone are never called.
    CancellableCallbackRegistry cancellable_callbacks_;
    // The request entry; it reaches the members above through the host's accessors.
    RequestEntry requests_{*this, cancellable_callbacks_};

    // ---- Start-up and stop; it reaches the members above through the host.
    Lifecycle lifecycle_{*this};

    // ---- Extension loading and unloading; it reaches the members above through the host.
    ExtensionService extensions_{*this};

    mutable Mutex socket_set_mutex_;
    std::set<uint32_t> socket_set_ GUARDED_BY(socket_set_mutex_);

    // ---- Events
    // Last: it reads the registry, the configuration, the sessions and the system context above.
    EventService events_{*this, domains_, config_handler_, sessions_, system_context_};
};

}  // namespace OrvixSrv
