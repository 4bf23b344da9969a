#pragma once

// The device extension's shared state: so far its request settings, which every device operation reads and
// the configuration listener replaces. One mutex guards them all; every read returns a copy, so nobody holds
// the mutex after a call. The runtime registry and the user symbols join here.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Time.h"
#include "request_limits.h"

namespace OrvixPyx {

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

private:
    mutable OrvixSrv::Mutex settings_mutex_;
    OrvixSrv::Timespan timeout_ GUARDED_BY(settings_mutex_);
    OrvixSrv::Timespan runtime_state_check_timeout_ GUARDED_BY(settings_mutex_);
    OrvixSrv::Timespan runtime_state_check_interval_ GUARDED_BY(settings_mutex_);
    std::unordered_set<std::string> ignored_plc_attributes_ GUARDED_BY(settings_mutex_);
    std::unordered_set<uint16_t> visible_runtime_ports_ GUARDED_BY(settings_mutex_);
    RequestLimits request_limits_ GUARDED_BY(settings_mutex_);
};

}  // namespace OrvixPyx
