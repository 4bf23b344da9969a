#pragma once

// The connections per client, for the per-client connection limit and flood protection. The host holds one
// by value; the admission and flood checks come with the session code.

#include <cstdint>

#include "Helper/mutex.h"

namespace OrvixSrv {

class ConnectedSessionList {
public:
    ConnectedSessionList() = default;
    ConnectedSessionList(ConnectedSessionList const&) = delete;
    ConnectedSessionList& operator=(ConnectedSessionList const&) = delete;

    // In creator mode a client that already has a record is not held to the connection limit.
    void set_creator_mode(bool on) EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        creator_mode_ = on;
    }
    bool creator_mode() const EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        return creator_mode_;
    }

    // FLOODPROTECTION and FLOODPROTECTION_LOG_INTERVAL of the server configuration, as the host applies them.
    void set_flood_protection(int32_t limit) EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        flood_protection_ = limit;
    }
    int32_t flood_protection() const EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        return flood_protection_;
    }
    void set_flood_protection_log_interval(int64_t milliseconds) EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        flood_protection_log_interval_ms_ = milliseconds;
    }
    int64_t flood_protection_log_interval() const EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        return flood_protection_log_interval_ms_;
    }

private:
    mutable Mutex mutex_;
    bool creator_mode_ GUARDED_BY(mutex_) = false;
    // The host's initial limit until the configuration gives one.
    int32_t flood_protection_ GUARDED_BY(mutex_) = 500;
    int64_t flood_protection_log_interval_ms_ GUARDED_BY(mutex_) = 0;
};

}  // namespace OrvixSrv
