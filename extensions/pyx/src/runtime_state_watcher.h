#pragma once

// The background of the device extension: on its own two threads it visits every configured runtime at
// RUNTIME_STATE_CHECK_INTERVAL (the tick), keeps the runtime's status and unavailability reason up to date,
// follows the state of the connection to the local message router, has a runtime's symbol information
// reloaded when its symbols changed, and probes the runtimes in the Timeout state every
// RUNTIME_STATE_CHECK_TIMEOUT. Everything it notices is raised as a log entry.
//
// Each map access takes that map's mutex for one operation; the router state is an atomic word. The tick and
// the probe may run at the same time; the port pool is safe for that. The timers come from a factory, so that
// a test can drive them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "config_listener.h"
#include "dynamic_symbols_helper.h"
#include "extension_state.h"
#include "logging_adapter.h"
#include "port_pool.h"
#include "pyx_connection.h"
#include "runtime_maps.h"
#include "upload_info_parser.h"
#include "watcher_timers.h"

namespace OrvixPyx {

// Reloads a runtime's symbol information; the outcome holds the runtime to use from then on.
using SymbolsChangedCallback = std::function<UploadOutcome(RuntimeConfigPtr const& runtime, SymbolsChanged reason)>;

// What one check of a runtime found.
enum class CheckOutcome : int32_t {
    // The symbol version or the online change counter changed: reload.
    Changed = 0,
    Unchanged = 1,
    // The symbol version cannot be read: reload without an upload.
    CannotTell = 2,
    // A runtime on VMC data seen for the first time: reload from its data.
    VmcFirstSeen = 3,
};

// The port a tick's requests to the local router go to, and the net id that reaches it.
inline constexpr uint16_t kRouterStatePort = 30;

class RuntimeStateWatcher {
public:
    explicit RuntimeStateWatcher(WatcherTimersFactory timers = make_pool_timers);
    ~RuntimeStateWatcher();
    RuntimeStateWatcher(RuntimeStateWatcher const&) = delete;
    RuntimeStateWatcher& operator=(RuntimeStateWatcher const&) = delete;

    // Keeps what it is given and schedules the first tick after 100 ms and the first probe after
    // RUNTIME_STATE_CHECK_TIMEOUT; throws when they cannot be scheduled (the threads are stopped then).
    void start(SymbolsChangedCallback symbols_changed, std::shared_ptr<PortPool> pool, ExtensionState& state,
               ICurrentRuntimeList& runtimes, ILoggingAdapter& logger, DynamicSymbolsHelper& schema_cache,
               UnavailabilityMap& unavailability, RuntimeStatusMap& statuses);
    // Cancels the pending timers and ends the threads within 5000 ms. Also done by the destructor.
    void stop();

    // 0 while the connection to the local router is up, else the code with which it went down
    // (HMI_PYX_E_EMPTY until it was first up).
    int32_t router_state() const { return router_state_.load(); }
    // The runtime's reason (None when it has none) and a copy of its status (a default one when it has none).
    std::pair<UnavailabilityReason, RuntimeStatus> runtime_status(RuntimeConfig const& runtime) const;
    void set_unavailability(RuntimeConfig const& runtime, UnavailabilityReason reason);
    // Follows the router state by the result of a request over the port; true when it is down afterwards.
    bool update_router_state(PooledPort& port, bool no_port, uint32_t code);

    // ---- One round of each timer (what the timers run)

    void tick();
    void probe_timeouts();
    // Checks one runtime over the port and stores its status.
    CheckOutcome check_runtime(RuntimeConfigPtr const& runtime, PooledPort& port, int64_t tick_time);

private:
    struct SymbolVersionRead;

    void schedule_tick(int64_t delay_ms);
    void schedule_probe(int64_t delay_ms);
    int64_t check_interval_ms() const;
    int64_t longest_check_timeout_ms() const;
    void raise(OrvixSrv::Message message) const;
    void raise_invalidate_port_pool(std::string const* runtime_name) const;

    void check_runtime_entry(std::string const& name, RuntimeSettings const& configured, PooledPort& port,
                             int64_t tick_time);
    void drop_removed_runtimes();
    void purge_statuses(int64_t tick_time);
    void reload(RuntimeConfigPtr runtime, std::string const& key, CheckOutcome outcome);

    bool compare_symbol_version(bool force, SymbolVersionRead const& read, RuntimeStatus& status,
                                std::string const& name);
    uint32_t check_online_change(PyxConnection& connection, RuntimeStatus& status, bool& changed,
                                 std::string const& name);
    void on_check_timeout(RuntimeConfig const& runtime, RuntimeStatus& status, PooledPort& port,
                          PyxConnection& connection);
    void try_lower_check_timeout(RuntimeConfigPtr const& runtime, RuntimeStatus& status);
    void update_system_service_info(PooledPort& port, QelAddr const& address, RuntimeStatus& status);
    // Renews the pool and gives the port back for a fresh one with the timeout, which the connection takes.
    void renew_port(PooledPort& port, uint32_t timeout_ms, PyxConnection* connection, std::string const* name);

    WatcherTimersFactory timers_factory_;
    std::unique_ptr<IWatcherTimers> timers_;
    SymbolsChangedCallback symbols_changed_;
    std::atomic<int32_t> router_state_;
    std::shared_ptr<PortPool> pool_;
    ICurrentRuntimeList* runtimes_ = nullptr;
    ILoggingAdapter* logger_ = nullptr;
    DynamicSymbolsHelper* schema_cache_ = nullptr;
    ExtensionState* state_ = nullptr;
    RuntimeStatusMap* statuses_ = nullptr;
    UnavailabilityMap* unavailability_ = nullptr;
};

// The runtime's online change counter (0x7FFFFFFF when it offers none), for the value access.
struct OnlineChangeCount {
    OrvixSrv::ExtensionResult result;
    int32_t counter = -1;
};
OnlineChangeCount read_online_change_count(PyxConnection& connection);

// The steps of a runtime check that need no watcher (what they read is in their comments).
uint32_t read_application_info(PyxConnection& connection, RuntimeStatus& status);
uint32_t read_legacy_application_info(PyxConnection& connection, RuntimeStatus& status);
// The project name, application name and time stamp from the reply of their sum read-write: the (result,
// length) pairs of the three entries, then each entry's data as long as its length says. A length that
// reaches past the reply ends the reading there; failed entries leave their field.
void take_application_values(std::vector<uint8_t> const& reply, RuntimeStatus& status);
void update_device_state(PyxConnection& connection, RuntimeStatus& status, uint32_t check_code,
                         uint32_t symbol_version_code);
// The local router answers the state requests of its ports 10000 and 30 over the port.
bool local_router_reachable(int32_t port, RequestLimits const& limits);

}  // namespace OrvixPyx
