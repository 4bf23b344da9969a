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

// One connection's place among the open connections that MAXSESSIONS limits: taken at the connection's
// start and given back when its holder goes. It moves with the socket, so that a connection upgraded to
// another protocol keeps the place its start took and gives it back once, at the socket's end.
class SessionSlot {
public:
    SessionSlot() noexcept = default;
    ~SessionSlot();
    SessionSlot(SessionSlot&& other) noexcept;
    SessionSlot& operator=(SessionSlot&& other) noexcept;
    SessionSlot(SessionSlot const&) = delete;
    SessionSlot& operator=(SessionSlot const&) = delete;

    // A held slot while fewer than `limit` are held, else an empty one.
    static SessionSlot take(uint64_t limit);
    bool held() const noexcept { return held_; }

private:
    void release() noexcept;

    bool held_ = false;
};

}  // namespace OrvixWebSrv
