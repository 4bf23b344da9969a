#pragma once

// The web server's process-wide counters, and the table of web sessions that MAXSESSIONS bounds: one block,
// made once and safely on first use, read and changed only under its own mutex.

#include <cstdint>
#include <functional>
#include <memory>

#include "Helper/mutex.h"

namespace OrvixWebSrv {

// The connections that MAXSESSIONS bounds. The table has MAXSESSIONS places; a connection that serves a request
// (from its whole head to its answer's last byte) or a WebSocket keeps its place. One that has sent no whole
// request yet (it may never send one) or waits for its next one holds its place only until a client with a
// whole request needs it: that client takes the place of the one that has waited longest. While the table is
// full, new connections wait beside it for their heads, at most as many as the table has places; the one that
// has waited longest there gives way to a newer one. A connection is refused (463) only when every place
// serves.
struct SessionCounters {
    struct Place;
    // Places that wait in the order they began to, the longest waiting first.
    struct WaitList {
        Place* first = nullptr;
        Place* last = nullptr;
        uint64_t size = 0;
    };

    OrvixSrv::Mutex mutex;
    // The last socket id given out; the first connection gets 1.
    uint32_t connections GUARDED_BY(mutex) = 0;
    // The last hash given to a request handed to the file host.
    uint64_t request_hashes GUARDED_BY(mutex) = 0;
    // Places in the table, serving or not.
    uint64_t seated GUARDED_BY(mutex) = 0;
    // Places in the table whose connection serves nothing now.
    WaitList idle GUARDED_BY(mutex);
    // Connections beside a full table, waiting for their whole heads.
    WaitList beside GUARDED_BY(mutex);
};

SessionCounters& session_counters();

// Live connections that count against MAXSESSIONS, those beside the table included; a copy taken under the
// mutex.
uint64_t open_session_count();

// One connection's place among the connections that MAXSESSIONS limits: taken at the connection's start and
// given back when its holder ends. It moves with its holder; the place itself stays where the table keeps it.
// Its steps run on the holder's strand; the eviction it was taken with runs on whichever thread evicts.
class SessionSlot {
public:
    // What the holder is told, on any thread, when another connection took its place: it is no longer
    // counted and ends (408 for a head it had begun, else a plain close).
    using Evict = std::function<void()>;
    enum class Serve : uint8_t {
        // The connection has a place for its request.
        Seated,
        // Every place serves: the connection is refused.
        Refused,
        // Another connection took this one's place before its request became whole; its eviction runs.
        Evicted,
    };

    SessionSlot() noexcept;
    ~SessionSlot();
    SessionSlot(SessionSlot&& other) noexcept;
    SessionSlot& operator=(SessionSlot&& other) noexcept;
    SessionSlot(SessionSlot const&) = delete;
    SessionSlot& operator=(SessionSlot const&) = delete;

    // A place in the table while fewer than `limit` are taken; else one beside it while a place of the table
    // serves nothing (the longest waiting there is evicted once `limit` wait beside it); else an empty slot.
    static SessionSlot take(uint64_t limit, Evict evict = {});
    // Counted: in the table or beside it.
    bool held() const noexcept;
    // A whole request: the connection keeps its place, takes a free one, or takes the place of the
    // connection that has waited longest.
    Serve serve(uint64_t limit);
    // The answer has been written and the connection waits for its next request. A connection that serves
    // a WebSocket never calls this: it keeps its place for good.
    void idle();
    // Gives the place back (the holder's end); also done by the destructor. Once only.
    void release() noexcept;

private:
    std::unique_ptr<SessionCounters::Place> place_;
    // Strand only: the connection serves a request, so serve() has nothing to do until idle().
    bool serving_ = false;
};

}  // namespace OrvixWebSrv
