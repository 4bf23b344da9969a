#pragma once

// The web server's process-wide counters: one block, made once and safely on first use, read and changed
// only under its own mutex.

#include <cstdint>

#include "Helper/mutex.h"

namespace OrvixWebSrv {

struct SessionCounters {
    OrvixSrv::Mutex mutex;
    // The last socket id given out; the first connection gets 1.
    uint32_t connections GUARDED_BY(mutex) = 0;
    // The last hash given to a request handed to the file host.
    uint64_t request_hashes GUARDED_BY(mutex) = 0;
    // Live connections that count against MAXSESSIONS.
    uint64_t open_sessions GUARDED_BY(mutex) = 0;
};

SessionCounters& session_counters();

// A copy taken under the mutex.
uint64_t open_session_count();

}  // namespace OrvixWebSrv
