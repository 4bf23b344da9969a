#pragma once

// The web server's process-wide counters: one block, made once and safely on first use, read and changed
// only under its own mutex.

#include <cstdint>
#include <mutex>

namespace OrvixWebSrv {

struct SessionCounters {
    std::mutex mutex;
    // The last socket id given out; the first connection gets 1.
    uint32_t connections = 0;
    // The last hash given to a request handed to the file host.
    uint64_t request_hashes = 0;
    // Live connections that count against MAXSESSIONS.
    uint64_t open_sessions = 0;
};

SessionCounters& session_counters();

// A copy taken under the mutex.
uint64_t open_session_count();

}  // namespace OrvixWebSrv
