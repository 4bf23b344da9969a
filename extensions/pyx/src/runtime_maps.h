#pragma once

// The two tables through which the state watcher tells request handling and the diagnostics about each
// runtime: why its requests are refused (`UnavailabilityMap`) and what the last check found
// (`RuntimeStatusMap`). Both are keyed by the runtime's key (`RuntimeConfig::key`), which survives the rebuilds
// of a runtime, and each takes its own mutex for one operation. The one nesting: a status inserted by
// `get_or_insert` calls its function under the status map's mutex, which may take the unavailability map's.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "runtime_status.h"

namespace OrvixPyx {

struct UnavailabilityEntry {
    // Empty when the key has no entry.
    std::string key;
    UnavailabilityReason reason = UnavailabilityReason::Timeout;
    bool found = false;
};

class UnavailabilityMap {
public:
    UnavailabilityEntry get(std::string const& key) const EXCLUDES(mutex_);
    void set(std::string const& key, UnavailabilityReason reason) EXCLUDES(mutex_);
    // Removes the key's entry only when its reason is the one given; true when it removed it.
    bool erase_if(std::string const& key, UnavailabilityReason reason) EXCLUDES(mutex_);

private:
    mutable OrvixSrv::Mutex mutex_;
    std::map<std::string, UnavailabilityReason> reasons_ GUARDED_BY(mutex_);
};

struct StatusEntry {
    // Empty when the key has no entry (a lookup); the key itself after an insertion.
    std::string key;
    RuntimeStatus status;
    // Found by `get`; inserted by `get_or_insert`.
    bool found = false;
};

class RuntimeStatusMap {
public:
    // A copy of the key's status; a default status and found false when it has none.
    StatusEntry get(std::string const& key) const EXCLUDES(mutex_);
    // A copy of the key's status; when it has none, `initial` is stored under it and `on_insert` runs while
    // the map's mutex is held (`found` then says that it was inserted).
    StatusEntry get_or_insert(std::string const& key, RuntimeStatus const& initial,
                              std::function<void()> const& on_insert) EXCLUDES(mutex_);
    void store(std::string const& key, RuntimeStatus const& status) EXCLUDES(mutex_);
    void erase(std::string const& key) EXCLUDES(mutex_);
    std::vector<std::string> keys() const EXCLUDES(mutex_);

private:
    mutable OrvixSrv::Mutex mutex_;
    std::map<std::string, RuntimeStatus> statuses_ GUARDED_BY(mutex_);
};

}  // namespace OrvixPyx
