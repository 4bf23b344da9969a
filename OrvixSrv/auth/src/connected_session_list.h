#pragma once

// The connections per client, for the per-client connection limit and flood protection. The host holds one
// by value; the admission and flood checks come with the session code.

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

private:
    mutable Mutex mutex_;
    bool creator_mode_ GUARDED_BY(mutex_) = false;
};

}  // namespace OrvixSrv
