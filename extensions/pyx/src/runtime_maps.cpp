/*
 * Implements two string-keyed tables in which an operation locks the map's mutex on entry and
 * holds it until it returns. Lookups hand out copies, so a caller holds no reference into a map
 * once the lock is gone. Two calls in a row are not atomic together; `erase_if` and
 * `get_or_insert` put a comparison or lookup and the change that depends on it under one lock.
 */
#include "runtime_maps.h"

namespace OrvixPyx {

using OrvixSrv::MutexLock;

UnavailabilityEntry UnavailabilityMap::get(std::string const& key) const {
    MutexLock lock(mutex_);
    auto const found = reasons_.find(key);
    if (found == reasons_.end()) return {};
    return {found->first, found->second, true};
}

void UnavailabilityMap::set(std::string const& key, UnavailabilityReason reason) {
    MutexLock lock(mutex_);
    reasons_[key] = reason;
}

bool UnavailabilityMap::erase_if(std::string const& key, UnavailabilityReason reason) {
    MutexLock lock(mutex_);
    auto const found = reasons_.find(key);
    // One reason is held per key, so an entry that has meanwhile become Timeout survives a request
    // to erase OnlineChangePending.
    if (found == reasons_.end() || found->second != reason) return false;
    reasons_.erase(found);
    return true;
}

StatusEntry RuntimeStatusMap::get(std::string const& key) const {
    MutexLock lock(mutex_);
    auto const found = statuses_.find(key);
    if (found == statuses_.end()) return {};
    return {found->first, found->second, true};
}

StatusEntry RuntimeStatusMap::get_or_insert(std::string const& key, RuntimeStatus const& initial,
                                            std::function<void()> const& on_insert) {
    MutexLock lock(mutex_);
    auto const [position, inserted] = statuses_.try_emplace(key, initial);
    // Must not call back into this map, whose mutex is held here. If it throws, the new entry
    // stays.
    if (inserted && on_insert) on_insert();
    return {key, position->second, inserted};
}

void RuntimeStatusMap::store(std::string const& key, RuntimeStatus const& status) {
    MutexLock lock(mutex_);
    statuses_.insert_or_assign(key, status);
}

void RuntimeStatusMap::erase(std::string const& key) {
    MutexLock lock(mutex_);
    statuses_.erase(key);
}

std::vector<std::string> RuntimeStatusMap::keys() const {
    MutexLock lock(mutex_);
    std::vector<std::string> names;
    names.reserve(statuses_.size());
    for (auto const& entry : statuses_) names.push_back(entry.first);
    return names;
}

}  // namespace OrvixPyx
