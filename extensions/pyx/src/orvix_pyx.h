#pragma once

// The extension object of the device extension: the server's initialiser, request, subscription and shutdown
// listener of the extension's domain, and the owner of every other object of the extension. A request's
// commands are grouped by runtime (the extension's own methods first); each runtime is served under its
// symbol lock held shared, its symbol commands handed to the value access and every failure written into the
// commands concerned. One port of the pool serves the whole request.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrvExt.h"
#include "command_table.h"
#include "config_listener.h"
#include "dynamic_symbols_helper.h"
#include "extension_state.h"
#include "logging_adapter.h"
#include "port_pool.h"
#include "runtime_maps.h"
#include "runtime_state_watcher.h"
#include "subscription.h"
#include "upload_info_parser.h"

namespace OrvixPyx {

class OrvixPyx : public OrvixSrv::IOrvixSrvExt,
                 public OrvixSrv::IOrvixSrvShutdownListener,
                 public OrvixSrv::IOrvixSrvRequestListener,
                 public OrvixSrv::IOrvixSrvSubscriptionListener,
                 public ILoggingAdapter {
public:
    // Neither calls the host nor opens a port; nothing runs before init.
    explicit OrvixPyx(OrvixSrv::IOrvixSrvExtHost* host);
    // With the watcher's timers made by `timers` (a test's).
    OrvixPyx(OrvixSrv::IOrvixSrvExtHost* host, WatcherTimersFactory timers);
    ~OrvixPyx() override;
    OrvixPyx(OrvixPyx const&) = delete;
    OrvixPyx& operator=(OrvixPyx const&) = delete;

    // ---- IOrvixSrvExt
    // 269 "Missing or invalid extension configuration." without RUNTIMES; 261 when the start fails. Catches
    // every exception.
    OrvixSrv::ResultPair init(OrvixSrv::Context const& context, OrvixSrv::Value const& init_data) override;
    // The name of the code.
    OrvixSrv::String error_string(OrvixSrv::ErrorValue code) override;

    // ---- Listeners (from init on, called on the host's threads, several at a time)
    // Fills the result of every command; an exception on the way fails the commands not yet answered.
    void on_request(OrvixSrv::Context const& context, OrvixSrv::CommandGroup* group) override;
    // 273 for an id in use (subscribe) or unknown (unsubscribe).
    OrvixSrv::ErrorValue on_subscribe(OrvixSrv::Context const& context) override;
    OrvixSrv::ErrorValue on_unsubscribe(OrvixSrv::Context const& context) override;
    OrvixSrv::ErrorValue on_shutdown(OrvixSrv::Context const& context) override;

    // ---- ILoggingAdapter: stamped with the extension's domain and the time, sent through the host.
    void log(OrvixSrv::Message& message) override;

    // The symbols-changed callback the watcher calls: the runtime's reload under its exclusive symbol lock.
    UploadOutcome reload_runtime_symbols(RuntimeConfigPtr const& runtime, SymbolsChanged reason);

    // ---- For the tests
    ExtensionState& state() { return state_; }
    ConfigListener& config_listener() { return config_listener_; }
    std::shared_ptr<PortPool> const& port_pool() const { return pool_; }
    DynamicSymbolsHelper& schema_cache() { return schema_cache_; }
    RuntimeStateWatcher& watcher() { return watcher_; }
    UnavailabilityMap& unavailability() { return unavailability_; }
    RuntimeStatusMap& statuses() { return statuses_; }
    std::shared_ptr<Subscription> subscription(uint32_t id) { return find_subscription(id); }

private:
    using RuntimeCommandGroups = std::map<std::string, OrvixSrv::CommandTexts>;

    void serve_request(OrvixSrv::CommandGroup& group, int32_t port, Subscription* subscription,
                       std::set<OrvixSrv::Command*>& settled);
    void serve_runtime(std::string const& name, OrvixSrv::CommandTexts const& commands, int32_t port,
                       Subscription* subscription);
    void fail_on_symbol_change(OrvixSrv::CommandTexts const& commands, RuntimeStatus const& status);
    void register_listeners(OrvixSrv::Context const& context);
    void unregister_listeners(OrvixSrv::Context const& context);
    std::shared_ptr<Subscription> find_subscription(uint32_t id) EXCLUDES(subscriptions_mutex_);

    OrvixSrv::Context context_;
    OrvixSrv::IOrvixSrvExtHost* host_;
    ExtensionState state_;
    ConfigListener config_listener_;
    std::shared_ptr<PortPool> pool_;
    DynamicSymbolsHelper schema_cache_;
    CommandTable command_table_;
    RuntimeStateWatcher watcher_;
    UploadInfoParser upload_parser_;
    UnavailabilityMap unavailability_;
    RuntimeStatusMap statuses_;
    OrvixSrv::Mutex subscriptions_mutex_;
    std::map<uint32_t, std::shared_ptr<Subscription>> subscriptions_ GUARDED_BY(subscriptions_mutex_);
};

}  // namespace OrvixPyx
