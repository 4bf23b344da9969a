/*
 * Runs two timer chains, the tick and the probe, that rearm themselves after each round. The tick
 * borrows a port, follows the router state, brings each registered runtime in line with its
 * configured settings, checks it, reloads its symbols where needed and finally purges stale
 * statuses. The two chains meet in the unavailability map: a Timeout entry makes the tick pass a
 * runtime by, and the probe's removal of that entry hands it back. `start` has to come first,
 * because it sets the pointers and timers that the rounds use without a check.
 */
#include "runtime_state_watcher.h"

#include <algorithm>
#include <unordered_set>

#include "device_addresses.h"
#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx/pyx_result_names.h"

namespace OrvixPyx {

using OrvixSrv::Severity;
using OrvixSrv::TimerError;
using OrvixSrv::Value;

namespace {

constexpr int64_t kFirstTickDelayMs = 100;
constexpr int64_t kStopLimitMs = 5000;
// The configuration allows no shorter interval or check timeout; a state built without one (0) would make
// the timers spin.
constexpr int64_t kShortestTimerMs = 10;
// A runtime whose settings keep changing while they are taken over is left for the next tick.
constexpr int kMostReplacementsPerCheck = 8;

}  // namespace

RuntimeStateWatcher::RuntimeStateWatcher(WatcherTimersFactory timers)
    : timers_factory_(std::move(timers)), router_state_(static_cast<int32_t>(OrvixSrv::HMI_PYX_E_EMPTY)) {}

RuntimeStateWatcher::~RuntimeStateWatcher() { stop(); }

void RuntimeStateWatcher::start(SymbolsChangedCallback symbols_changed, std::shared_ptr<PortPool> pool,
                                ExtensionState& state, ICurrentRuntimeList& runtimes, ILoggingAdapter& logger,
                                DynamicSymbolsHelper& schema_cache, UnavailabilityMap& unavailability,
                                RuntimeStatusMap& statuses) {
    // Nonzero means down, so after a restart the first contact with the router is logged as a
    // connection again.
    router_state_.store(static_cast<int32_t>(OrvixSrv::HMI_PYX_E_EMPTY));
    symbols_changed_ = std::move(symbols_changed);
    pool_ = std::move(pool);
    state_ = &state;
    runtimes_ = &runtimes;
    logger_ = &logger;
    schema_cache_ = &schema_cache;
    unavailability_ = &unavailability;
    statuses_ = &statuses;
    // Made after the pointers are set, because the callbacks use them from the timer threads as
    // soon as something is scheduled.
    timers_ = timers_factory_();
    try {
        schedule_tick(kFirstTickDelayMs);
        schedule_probe(longest_check_timeout_ms());
    } catch (...) {
        // The tick may already be pending when scheduling the probe fails; its callback must not
        // outlive a failed start.
        timers_->stop(kStopLimitMs);
        throw;
    }
}

void RuntimeStateWatcher::stop() {
    // Without an earlier `start` there are no timers and nothing happens.
    if (timers_) timers_->stop(kStopLimitMs);
}

int64_t RuntimeStateWatcher::check_interval_ms() const {
    // Read again at each rearming, so a changed setting counts from the next round on. A value of
    // 0 becomes 10 ms.
    return std::max(state_->runtime_state_check_interval().milliseconds(), kShortestTimerMs);
}

int64_t RuntimeStateWatcher::longest_check_timeout_ms() const {
    return std::max(state_->runtime_state_check_timeout().milliseconds(), kShortestTimerMs);
}

// The next tick is scheduled after the current one has returned, so ticks of this chain do not
// overlap and the interval counts from the end: with 1000 ms and a tick that takes 300 ms, ticks
// start about 1300 ms apart. An aborted timer returns without rearming, which ends the chain.
void RuntimeStateWatcher::schedule_tick(int64_t delay_ms) {
    timers_->schedule(WatcherTimer::Tick, delay_ms, [this](TimerError error) {
        if (error == TimerError::Aborted) return;
        // `tick` builds its port before its own try block, so an exception can still arrive here;
        // it must not keep the rearming below from running.
        try {
            tick();
        } catch (...) {}
        try {
            schedule_tick(check_interval_ms());
        } catch (...) {}
    });
}

// The same chain as `schedule_tick`, with the check timeout as its interval.
void RuntimeStateWatcher::schedule_probe(int64_t delay_ms) {
    timers_->schedule(WatcherTimer::Probe, delay_ms, [this](TimerError error) {
        if (error == TimerError::Aborted) return;
        try {
            probe_timeouts();
        } catch (...) {}
        try {
            schedule_probe(longest_check_timeout_ms());
        } catch (...) {}
    });
}

void RuntimeStateWatcher::raise(OrvixSrv::Message message) const {
    if (logger_ != nullptr) logger_->log(message);
}

void RuntimeStateWatcher::raise_invalidate_port_pool(std::string const* runtime_name) const {
    if (runtime_name == nullptr) {
        raise(make_message(Severity::Diagnostics, "INVALIDATE_PORT_POOL"));
    } else {
        raise(make_message(Severity::Diagnostics, "INVALIDATE_PORT_POOL", {Value(*runtime_name)}));
    }
}

// The two lookups lock separately, so reason and status may stem from different moments. Before
// `start` the maps are unset, and the answer is None with a default status.
std::pair<UnavailabilityReason, RuntimeStatus> RuntimeStateWatcher::runtime_status(RuntimeConfig const& runtime) const {
    if (unavailability_ == nullptr || statuses_ == nullptr) return {UnavailabilityReason::None, RuntimeStatus()};
    std::string const key = runtime.key();
    UnavailabilityEntry const reason = unavailability_->get(key);
    return {reason.found ? reason.reason : UnavailabilityReason::None, statuses_->get(key).status};
}

void RuntimeStateWatcher::set_unavailability(RuntimeConfig const& runtime, UnavailabilityReason reason) {
    unavailability_->set(runtime.key(), reason);
}

bool local_router_reachable(int32_t port, RequestLimits const& limits) {
    if (port == 0) return false;
    static NetId const kLocalRouter = {127, 0, 0, 1, 1, 1};
    // Any code outside this list, an error included, counts as an answer from the router. Both
    // services have to answer, and the first that does not ends the test.
    auto unreachable = [](uint32_t code) {
        switch (code) {
        case OrvixSrv::ERR_INTERNAL:
        case OrvixSrv::ERR_TARGETPORTNOTFOUND:
        case OrvixSrv::ERR_PORTNOTCONNECTED:
        case OrvixSrv::ERR_PORTDISABLED:
        case OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT:
        case OrvixSrv::PYXERR_CLIENT_PORTNOTOPEN: return true;
        default: return false;
        }
    };
    for (uint16_t const service : {kSystemServicePort, kRouterStatePort}) {
        PyxConnection connection(port, make_qel_addr(kLocalRouter, service), limits, false, nullptr);
        if (unreachable(connection.read_state().result)) return false;
    }
    return true;
}

// Zero in `router_state_` means up. A log entry is raised at a change between up and down, not at
// each request that confirms the state.
bool RuntimeStateWatcher::update_router_state(PooledPort& port, bool no_port, uint32_t code) {
    if (!no_port) {
        // The first four codes do not settle whether the router is gone, so the state stays as it
        // was. The next two go on to the down path below.
        switch (code) {
        case OrvixSrv::ERR_INTERNAL:
        case OrvixSrv::ERR_TARGETPORTNOTFOUND:
        case OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT:
        case OrvixSrv::PYXERR_CLIENT_PORTNOTOPEN: return router_state_.load() != 0;
        case OrvixSrv::ERR_PORTNOTCONNECTED:
        case OrvixSrv::ERR_PORTDISABLED: no_port = true; break;
        default:
            // While the router counts as down, another code is not enough to call it up: the
            // router itself is asked first. While it counts as up, no extra request is made.
            if (router_state_.load() != 0 && local_router_reachable(port.port(), state_->request_limits())) {
                raise(make_message(Severity::Info, "VELMAR_CONNECTED"));
                router_state_.store(0);
            }
            return router_state_.load() != 0;
        }
    }
    // A router that is down already keeps the code it went down with.
    if (router_state_.load() == 0) {
        raise(make_message(Severity::Warning, "VELMAR_DISCONNECTED",
                           {Value(hex_code(code)), Value(OrvixSrv::pyx_result_name(static_cast<int32_t>(code)))}));
        // The code has to be nonzero, as a stored 0 would read as up.
        router_state_.store(static_cast<int32_t>(code));
    }
    return true;
}

void RuntimeStateWatcher::renew_port(PooledPort& port, uint32_t timeout_ms, PyxConnection* connection,
                                     std::string const* name) {
    raise_invalidate_port_pool(name);
    // The pool is renewed before the port is exchanged, so that the replacement belongs to the new
    // generation. The connection still holds the old port's number and is switched over last.
    pool_->renew();
    port.replace(timeout_ms);
    if (connection != nullptr) connection->set_port(port.port());
}

void RuntimeStateWatcher::tick() {
    PooledPort port(pool_, 0);
    try {
        if (port.port() == 0) {
            // Without a port no runtime can be checked, so the tick ends here and the statuses
            // stay unpurged.
            update_router_state(port, true, OrvixSrv::HMI_PYX_E_EMPTY);
            return;
        }
        // Ports opened while the router was away may no longer reach it.
        if (router_state_.load() != 0) renew_port(port, 0, nullptr, nullptr);
        drop_removed_runtimes();
        ConfiguredRuntimes const configured = runtimes_->configured_runtimes();
        // One time stamps the whole tick, and the purge at its end compares against it.
        int64_t const tick_time = timers_->now_seconds();
        for (auto const& [name, settings] : configured) check_runtime_entry(name, settings, port, tick_time);
        purge_statuses(tick_time);
    } catch (...) {
        // The port goes back all the same, and the next tick comes.
    }
}

void RuntimeStateWatcher::drop_removed_runtimes() {
    std::vector<std::string> const configured = runtimes_->runtime_names();
    std::unordered_set<std::string> const names(configured.begin(), configured.end());
    for (std::string const& name : state_->runtime_names()) {
        // Reached by names that are registered but no longer configured. The opposite case,
        // configured but not registered, is handled by `check_runtime_entry`, which adds the
        // runtime.
        if (names.count(name) == 0) schema_cache_->update_runtime(name, false);
    }
}

void RuntimeStateWatcher::purge_statuses(int64_t tick_time) {
    for (std::string const& key : statuses_->keys()) {
        StatusEntry const entry = statuses_->get(key);
        // The key may have gone since the list was copied, hence the test of `found`. The
        // comparison is strict: at tick time 500 a status stamped 500 stays and one stamped 499
        // goes. A runtime passed by in the Timeout state is not stamped anew by the tick, so its
        // older status goes as well.
        if (entry.found && entry.status.checked_at < tick_time) statuses_->erase(key);
    }
}

void RuntimeStateWatcher::check_runtime_entry(std::string const& name, RuntimeSettings const& configured,
                                              PooledPort& port, int64_t tick_time) {
    RuntimeConfigPtr runtime = state_->get_or_add_runtime(name);
    RuntimeSettings current = runtime->settings();
    // Usually one pass at most. The settings are read back from the new object and compared again,
    // and after eight replacements the ninth mismatch gives up.
    for (int replacements = 0; !(current == configured); ++replacements) {
        if (replacements == kMostReplacementsPerCheck) return;
        RuntimeReplacement replacement = state_->replace_runtime(runtime, configured, false, runtime->reloading.load());
        // Still the old generation; `runtime` moves on to the new one in the next line.
        runtime->mark_initialized();
        runtime = std::move(replacement.runtime);
        schema_cache_->invalidate_runtime(runtime->settings());
        if (!replacement.handles.empty()) {
            // To the device of the settings the handles were taken under.
            PyxConnection connection(port.port(), current.address, state_->request_limits(), false, runtime);
            connection.release_handles(replacement.handles);
        }
        // Updated after the release, which needs the old address.
        current = runtime->settings();
    }
    if (!current.is_initialized()) runtime->mark_initialized();

    // Read after the loop, because a replacement there does not carry the old key over.
    std::string const key = runtime->key();
    if (!current.is_enabled()) {
        // Starts from the stored status, so fields not set below keep their values. The stamp of
        // this tick saves it from the purge.
        RuntimeStatus status = statuses_->get_or_insert(key, RuntimeStatus(), nullptr).status;
        status.state_detail = "Disabled";
        status.pyx_state_text = {std::string(), true};
        status.checked_at = tick_time;
        status.check_result = {};
        statuses_->store(key, status);
        return;
    }

    UnavailabilityEntry const before = unavailability_->get(key);
    if (before.found && before.reason != UnavailabilityReason::InitialRefreshPending &&
        before.reason != UnavailabilityReason::OnlineChangePending) {
        // In the Timeout state: only the probe talks to the runtime.
        return;
    }

    CheckOutcome const outcome = check_runtime(runtime, port, tick_time);
    switch (outcome) {
    case CheckOutcome::Unchanged: return;
    case CheckOutcome::Changed:
    case CheckOutcome::VmcFirstSeen:
        // After the filter above, an entry found is one of the two pending reasons.
        // InitialRefreshPending therefore stays, while no entry or OnlineChangePending gives
        // OnlineChangePending. It is set before the reload so that requests are refused while the
        // symbols are exchanged.
        unavailability_->set(key, before.found && before.reason != UnavailabilityReason::OnlineChangePending
                                      ? UnavailabilityReason::InitialRefreshPending
                                      : UnavailabilityReason::OnlineChangePending);
        break;
    case CheckOutcome::CannotTell:
        // Requests are served during this reload.
        if (!unavailability_->erase_if(key, UnavailabilityReason::OnlineChangePending)) {
            unavailability_->erase_if(key, UnavailabilityReason::InitialRefreshPending);
        }
        break;
    }
    reload(std::move(runtime), key, outcome);
}

void RuntimeStateWatcher::reload(RuntimeConfigPtr runtime, std::string const& key, CheckOutcome outcome) {
    std::string const name = runtime->settings().name;
    // The outcome is passed on by its number, so the values of `CheckOutcome` and `SymbolsChanged`
    // have to stay aligned.
    UploadOutcome const reloaded = symbols_changed_(runtime, static_cast<SymbolsChanged>(outcome));
    OrvixSrv::ExtensionResult result = reloaded.first;
    if (result.failed()) {
        OrvixSrv::Message message = make_message(Severity::Diagnostics, "VELMAR_ONLINE_CHANGE_CALLBACK_FAILED",
                                                 {Value(name), Value(hex_code(result.code)), Value(result.text)});
        message.set_time_raised(OrvixSrv::Timestamp::now());
        raise(std::move(message));
    }
    if (result.code == OrvixSrv::HMI_PYX_E_UPLOAD_DATA) {
        // No symbol information, but a runtime that answers: its requests are served and the diagnostics
        // show why it has no symbols.
        RuntimeStatus status = statuses_->get_or_insert(key, RuntimeStatus(), nullptr).status;
        status.upload_error_text = result.text;
        statuses_->store(key, status);
        // Clears the failure, which has been logged above, so that the pending reason is removed
        // below as after a successful reload.
        result = {};
    }
    // Returning here skips the removal below, so a pending reason stays in place. It does not hold
    // off the next check, since `check_runtime_entry` lets both pending reasons through.
    if (result.failed()) {
        // Checked at 0: the purge at the end of the tick removes it, and the next check starts afresh.
        statuses_->store(key, RuntimeStatus());
        return;
    }
    // Removes pending reasons and nothing else: if the runtime went into the Timeout state
    // meanwhile, that entry remains for the probe.
    if (!unavailability_->erase_if(key, UnavailabilityReason::OnlineChangePending)) {
        unavailability_->erase_if(key, UnavailabilityReason::InitialRefreshPending);
    }
}

void RuntimeStateWatcher::probe_timeouts() {
    int64_t const longest = longest_check_timeout_ms();
    // The lower bound of 10 rules out a negative value, and the cap keeps the cast from wrapping:
    // 5000000000 becomes 4294967295.
    uint32_t const timeout_ms = static_cast<uint32_t>(std::min<int64_t>(longest, UINT32_MAX));
    PooledPort port(pool_, timeout_ms);
    try {
        for (std::string const& name : runtimes_->runtime_names()) {
            RuntimeConfigPtr const runtime = state_->get_or_add_runtime(name);
            RuntimeSettings const settings = runtime->settings();
            // Disabled runtimes and those on VMC data are not probed, even with a Timeout entry.
            if (!settings.is_enabled() || settings.use_vmc()) continue;
            std::string const key = runtime->key();
            UnavailabilityEntry const reason = unavailability_->get(key);
            if (!reason.found || reason.reason != UnavailabilityReason::Timeout) continue;
            // The port number is taken anew for each runtime, so after a renewal below the next
            // one already uses the new port; this is why no connection is handed to `renew_port`.
            PyxConnection connection(port.port(), settings.address, state_->request_limits(), false, runtime);
            uint32_t const result = connection.read_state().result;
            if (result == OrvixSrv::ERR_PORTNOTCONNECTED || result == OrvixSrv::ERR_PORTDISABLED) {
                // The port is of the old generation now: it is closed when it goes back.
                renew_port(port, timeout_ms, nullptr, &settings.name);
            } else if (result != OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT &&
                       unavailability_->erase_if(key, UnavailabilityReason::Timeout)) {
                raise(make_message(Severity::Info, "VELMAR_RUNTIME_EXIT_TIMEOUT_STATE",
                                   {Value(settings.name), Value(settings.net_id_text)}));
            }
        }
    } catch (...) {
        // The next probe comes all the same.
    }
}

}  // namespace OrvixPyx
