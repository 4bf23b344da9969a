#pragma once

// The host's configuration access: reads and writes of extensions and of the server's own code, the
// questions to the config listeners before a change, the commit that tells them of a stored change, the
// command-line and start-up writes of the server configuration, and the settings the host derives from it
// (flood protection, diagnostics domains, disabled hints). It is the configuration manager's face of the
// host: its change flow, its commit and the application of committed server changes all come here.
//
// Reads answer Null and writes INIT once the host has stopped or failed to start; every operation works on
// the configuration "default". It works on the host's registry, configuration and listeners through the
// host it belongs to, which it never outlives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/mutex.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrvExt.h"
#include "config/config_apply_host.h"
#include "config/config_committer.h"
#include "config/config_flow_host.h"
#include "config/storage_host.h"
#include "host/config_listener_buffer.h"

namespace OrvixSrv {

class ExtHost;
class SessionLink;

class ConfigAccess final : public IStorageHost,
                           public IConfigCommitter,
                           public IConfigApplyHost,
                           public IConfigFlowHost {
public:
    static constexpr int32_t kDefaultFloodProtection = 500;
    static constexpr int32_t kDefaultHttpFloodProtection = 100;
    static constexpr int32_t kDefaultSubscriptionFloodProtection = 100;

    // `session_link` answers the users' stored settings.
    ConfigAccess(ExtHost& host, SessionLink& session_link) noexcept : host_(host), session_link_(session_link) {}
    ConfigAccess(ConfigAccess const&) = delete;
    ConfigAccess& operator=(ConfigAccess const&) = delete;
    ~ConfigAccess() override = default;

    // ---- Reads and writes

    // Not stopped and not failed to start.
    bool is_usable() const noexcept;
    Value get_value(char const* name, char const* domain);
    Value get_config_value(Context const& context, char const* name) { return get_value(name, context.domain()); }
    ErrorValue set_config_value(Context const& context, char const* path, ConstValueRef value);
    // A null value deletes the path.
    ErrorValue set_config_value(Context const& context, char const* path, Value const* value);

    // ---- Values of the server configuration and of the server domain

    // A copy of the server domain's manifest.
    Value& server_manifest(Value& out);
    // One value of the server configuration "default" by its symbol path, as the command line prints it.
    ResultPair read_server_config_value(std::string const& path, Value& out);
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

    // ---- Settings derived from the server configuration

    // FLOODPROTECTION, HTTP_FLOODPROTECTION and SUBSCRIPTION_FLOODPROTECTION as every request reads them.
    int32_t flood_protection_limit() const noexcept { return flood_protection_.load(); }
    int32_t http_flood_protection_limit() const noexcept { return http_flood_protection_.load(); }
    int32_t subscription_flood_protection_limit() const noexcept { return subscription_flood_protection_.load(); }
    // FLOODPROTECTION also reaches the connected-session list, which alone takes the log interval.
    void set_flood_protection(int32_t limit);
    void set_http_flood_protection(int32_t limit) { http_flood_protection_.store(limit); }
    void set_subscription_flood_protection(int32_t limit) { subscription_flood_protection_.store(limit); }
    void set_flood_protection_log_interval(Timespan interval);
    // Reads FLOODPROTECTION, HTTP_FLOODPROTECTION, SUBSCRIPTION_FLOODPROTECTION and
    // FLOODPROTECTION_LOG_INTERVAL of the server configuration into the setters above; the start-up calls it
    // once the stored configuration is loaded, every commit of one of them again.
    void refresh_flood_protection() override;
    // Replace the set as a whole with the texts of the list's elements (the list is made a vector).
    void set_diagnostics_domains(Value& list) override EXCLUDES(diagnostics_domains_mutex_);
    bool is_diagnostics_domain(std::string_view name) const EXCLUDES(diagnostics_domains_mutex_);
    void set_disabled_configuration_hints(Value& list) EXCLUDES(disabled_configuration_hints_mutex_);
    bool is_configuration_hint_disabled(std::string_view name) const EXCLUDES(disabled_configuration_hints_mutex_);

    // ---- The config listeners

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

    // ---- IConfigApplyHost: what applying committed server changes asks of the host

    bool is_starting() const override;
    bool is_stopping() const override;
    // The last component of the storage directory while the server runs as a service instance.
    std::string service_name() const override;
    bool endpoints_from_command_line() const override;
    bool is_creator_or_ide_mode() const override;
    IOrvixSrvExtHost& ext_host() override;
    ResultPair load_extensions(std::string const& name) override;
    ErrorValue unload_extension(std::string const& name) override;
    void set_disabled_hints(Value& list) override { set_disabled_configuration_hints(list); }
    void refresh_server_timeouts() override;
    // The user's settings are applied before the session registry takes the record.
    void remember_persisted_session(std::string const& key, SessionData const& record) override;
    void end_persisted_session(std::string const& key, Context const& context) override;
    void apply_settings_change(std::string const& path, std::string const& user, std::string const& locale,
                               std::string const& time_format_locale, std::string const& time_zone) override;
    ErrorValue set_session_locale(Session const& session) override;
    void check_default_auth_extension() override { update_auth_extension_hint(nullptr); }
    void add_remote_domain(std::string const& name) override;
    std::vector<std::string> remote_domain_names() const override;
    void update_remote_connections() override;
    void set_auth_required_mark(bool some_clients_exempt) override;
    std::shared_ptr<boost::asio::io_context> pool_context() const override;
    void update_discovery() override;
    void apply_discovery_mode() override;

    // ---- IConfigFlowHost, handed to the configuration manager by the host's constructor

    std::optional<std::string> extension_guid(char const* domain) override;
    void find_session_data(Session const& session, SessionData& out) override;
    std::string domain_key(char const* domain) override;
    std::vector<std::string> domain_names() override;
    Context server_context() override;
    bool creator_mode() override { return is_creator_or_ide_mode(); }
    bool ide_mode() override;
    int64_t uptime_seconds() override;
    IStorageHost* storage_host() override { return this; }
    IConfigCommitter* committer() override { return this; }
    // The loaded storage extension's writes once the start-up has installed them (a stand-in in tests);
    // until then, and after the stop, changes are published and committed but not persisted.
    IConfigStorage* storage() override { return storage_.load(); }
    void set_config_storage(IConfigStorage* storage) noexcept { storage_.store(storage); }
    JsonSchemaStorage& schema_store() override;
    void post(std::function<void()> job) override;
    ErrorValue check_write_access_for_command(Context const& context, ValueRecord const& groups, Command& command,
                                              bool check, ConfigWriteOptions const& options,
                                              std::optional<double> request_id) override;
    ResultPair read_for_paged_write(Context const& context, Command& command) override;

private:
    ExtHost& host_;
    SessionLink& session_link_;
    std::atomic<IConfigStorage*> storage_{nullptr};
    // Set when the configuration is applied, read by every request.
    std::atomic<int32_t> flood_protection_{kDefaultFloodProtection};
    std::atomic<int32_t> http_flood_protection_{kDefaultHttpFloodProtection};
    std::atomic<int32_t> subscription_flood_protection_{kDefaultSubscriptionFloodProtection};
    mutable Mutex diagnostics_domains_mutex_;
    std::set<std::string, std::less<>> diagnostics_domains_ GUARDED_BY(diagnostics_domains_mutex_);
    mutable Mutex disabled_configuration_hints_mutex_;
    std::set<std::string, std::less<>> disabled_configuration_hints_ GUARDED_BY(disabled_configuration_hints_mutex_);
};

}  // namespace OrvixSrv
