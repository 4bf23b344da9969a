#pragma once

// A client connection as the listener and the host see it, whichever protocol it speaks now. A connection
// starts as HTTP and may be upgraded to WebSocket; the listener keeps its connections through this face, so
// it needs to know neither the socket type nor what the connection has become.

#include <string>
#include <vector>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Time.h"

namespace OrvixWebSrv {

class Connection : public OrvixSrv::IOrvixSrvSyncHost {
public:
    using IOrvixSrvHost::close;

    // The listener's stop: waits in 10 ms steps until the connection has ended or the deadline has passed,
    // then forces a WebSocket to disconnect; an HTTP connection is left to end by itself.
    virtual void close(OrvixSrv::Timestamp deadline) = 0;
    // The listener's closing mark: no keep-alive, close after the current answer, and final.
    virtual void mark_for_closing() = 0;
    // New OAuth origins for the client record; the listener pushes them when the configuration changes.
    virtual void set_oauth_origins(std::vector<std::string> const& origins) = 0;
};

}  // namespace OrvixWebSrv
