/*
 * The accessors here replace or copy out one setting at a time under `settings_mutex_`, so a
 * device operation can read while the configuration listener writes. A new value counts from the
 * next read; a copy taken earlier keeps the old one. Two calls are two separate lock periods, so
 * values fetched by separate getters may come from different configurations.
 */
#include "extension_state.h"

#include <utility>

namespace OrvixPyx {

using OrvixSrv::MutexLock;
using OrvixSrv::Timespan;

void ExtensionState::set_timeout(Timespan value) {
    MutexLock lock(settings_mutex_);
    timeout_ = value;
}

Timespan ExtensionState::timeout() const {
    MutexLock lock(settings_mutex_);
    return timeout_;
}

void ExtensionState::set_runtime_state_check_timeout(Timespan value) {
    MutexLock lock(settings_mutex_);
    runtime_state_check_timeout_ = value;
}

Timespan ExtensionState::runtime_state_check_timeout() const {
    MutexLock lock(settings_mutex_);
    return runtime_state_check_timeout_;
}

void ExtensionState::set_runtime_state_check_interval(Timespan value) {
    MutexLock lock(settings_mutex_);
    runtime_state_check_interval_ = value;
}

Timespan ExtensionState::runtime_state_check_interval() const {
    MutexLock lock(settings_mutex_);
    return runtime_state_check_interval_;
}

void ExtensionState::set_response_size_limit(int64_t value) {
    MutexLock lock(settings_mutex_);
    request_limits_.response_size_limit = value;
}

void ExtensionState::set_sum_request_limit(int64_t value) {
    MutexLock lock(settings_mutex_);
    request_limits_.sum_request_limit = value;
}

void ExtensionState::set_new_handles_per_sum_request_limit(int64_t value) {
    MutexLock lock(settings_mutex_);
    request_limits_.new_handles_limit = value;
}

// The three limits leave as one copy under one lock. Their setters lock separately, so a copy
// taken between two of them pairs a new limit with an old one.
RequestLimits ExtensionState::request_limits() const {
    MutexLock lock(settings_mutex_);
    return request_limits_;
}

void ExtensionState::set_ignored_plc_attributes(std::unordered_set<std::string> names) {
    MutexLock lock(settings_mutex_);
    ignored_plc_attributes_ = std::move(names);
}

bool ExtensionState::is_ignored_plc_attribute(std::string const& name) const {
    MutexLock lock(settings_mutex_);
    return ignored_plc_attributes_.count(name) != 0;
}

// Replaces the whole set instead of adding to it: a port absent from `ports` is no longer visible,
// and an empty set shows none.
void ExtensionState::set_visible_runtime_ports(std::unordered_set<uint16_t> ports) {
    MutexLock lock(settings_mutex_);
    visible_runtime_ports_ = std::move(ports);
}

bool ExtensionState::is_visible_port(uint16_t port) const {
    MutexLock lock(settings_mutex_);
    return visible_runtime_ports_.count(port) != 0;
}

}  // namespace OrvixPyx
