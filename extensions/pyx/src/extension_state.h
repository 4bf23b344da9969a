#pragma once

// The device extension's shared state: its request settings, which every device operation reads and the
// configuration listener replaces, and the registry of runtimes. One mutex guards the settings, another (the
// registry mutex) the registry, a third the user-symbol managers; every read returns a copy or a shared
// pointer, so nobody holds a mutex of the state after a call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Time.h"
#include "request_limits.h"
#include "runtime_config.h"
#include "runtime_settings.h"
#include "shared_object_map.h"
#include "user_symbol_manager.h"

namespace OrvixPyx {

// What a removed runtime still held: the variable handles the caller releases on the device, and its settings.
struct RuntimeEntry {
    std::vector<uint32_t> handles;
    RuntimeSettings settings;
};

// The generation that replaced a runtime, and the handles of the replaced one for the caller to release.
struct RuntimeReplacement {
    std::vector<uint32_t> handles;
    RuntimeConfigPtr runtime;
};

class ExtensionState {
public:
    void set_timeout(OrvixSrv::Timespan value) EXCLUDES(settings_mutex_);
    OrvixSrv::Timespan timeout() const EXCLUDES(settings_mutex_);
    void set_runtime_state_check_timeout(OrvixSrv::Timespan value) EXCLUDES(settings_mutex_);
    OrvixSrv::Timespan runtime_state_check_timeout() const EXCLUDES(settings_mutex_);
    void set_runtime_state_check_interval(OrvixSrv::Timespan value) EXCLUDES(settings_mutex_);
    OrvixSrv::Timespan runtime_state_check_interval() const EXCLUDES(settings_mutex_);

    // The limits arrive as the configuration's 32-bit integers and are widened with their sign: -1 stays no
    // limit.
    void set_response_size_limit(int64_t value) EXCLUDES(settings_mutex_);
    void set_sum_request_limit(int64_t value) EXCLUDES(settings_mutex_);
    void set_new_handles_per_sum_request_limit(int64_t value) EXCLUDES(settings_mutex_);
    RequestLimits request_limits() const EXCLUDES(settings_mutex_);

    // PLC attribute names left out of symbol attributes; compared byte for byte.
    void set_ignored_plc_attributes(std::unordered_set<std::string> names) EXCLUDES(settings_mutex_);
    bool is_ignored_plc_attribute(std::string const& name) const EXCLUDES(settings_mutex_);
    // The runtime ports that RuntimePorts shows.
    void set_visible_runtime_ports(std::unordered_set<uint16_t> ports) EXCLUDES(settings_mutex_);
    bool is_visible_port(uint16_t port) const EXCLUDES(settings_mutex_);

    // ---- Runtime registry: one runtime object per name, the name being its settings' name (compared byte for
    // byte). A runtime object lives as long as anyone holds it; the registry only decides which generation new
    // callers get. Lock order: the registry mutex, then a runtime's settings mutex or symbol-cache mutex.

    // The runtime registered under the name, registered first (default settings carrying the name, pinned when
    // asked) when there is none. A runtime found with the settings of another name takes the name back and is
    // marked changed.
    RuntimeConfigPtr get_or_add_runtime(std::string const& name, bool pin = false);
    // A new generation of the runtime with the given settings, registered under their name (a rename leaves
    // only the new name registered): empty caches, not pinned, the old generation's symbol lock, the reloading
    // flag as given, and the old key when asked (a new one otherwise).
    RuntimeReplacement replace_runtime(RuntimeConfigPtr old_runtime, RuntimeSettings settings, bool keep_key,
                                       bool reloading);
    // `replace_runtime` with the runtime's current settings.
    RuntimeReplacement refresh_runtime(RuntimeConfigPtr runtime, bool keep_key, bool reloading);
    // Unregisters the runtime of the name unless it is pinned (unless forced) or a newer generation took its
    // place meanwhile. The result always holds its settings and handles; a name never registered is registered
    // only for the moment of the call.
    RuntimeEntry remove_runtime(std::string const& name, bool force);
    std::vector<std::string> runtime_names() const;
    std::optional<std::string> first_runtime_name() const;

    // The user-symbol manager of the runtime of that name, made on first use.
    std::shared_ptr<UserSymbolManager> user_symbol_manager(std::string const& runtime_name);

private:
    SharedObjectMap<RuntimeConfig> runtimes_;
    SharedObjectMap<UserSymbolManager> user_symbol_managers_;

    mutable OrvixSrv::Mutex settings_mutex_;
    OrvixSrv::Timespan timeout_ GUARDED_BY(settings_mutex_);
    OrvixSrv::Timespan runtime_state_check_timeout_ GUARDED_BY(settings_mutex_);
    OrvixSrv::Timespan runtime_state_check_interval_ GUARDED_BY(settings_mutex_);
    std::unordered_set<std::string> ignored_plc_attributes_ GUARDED_BY(settings_mutex_);
    std::unordered_set<uint16_t> visible_runtime_ports_ GUARDED_BY(settings_mutex_);
    RequestLimits request_limits_ GUARDED_BY(settings_mutex_);
};

}  // namespace OrvixPyx
