#pragma once

// The server-to-server service: the symbols of other servers of this kind, reachable as domains of this
// server. Every entry of the server configuration's REMOTESERVERS is a domain named like the entry, whose
// command groups the service forwards over a WebSocket connection (plain or TLS) to the server the entry's
// REMOTE_URL names, and answers with what that server answered. The service keeps one connection per
// enabled entry, brings it up, looks at it every 16 seconds, defines the entry's two hidden function
// symbols ListSymbols and GetSchema, and reports each connection's state to the Diagnostics command.
//
// The host holds one by value: it starts it once the required extensions are loaded, stops it early in the
// shutdown (before discovery and the web servers) and destroys it with itself. The configuration reaches it
// through the configuration listener it registers; the Diagnostics command calls `diagnostics`.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {
class IOrvixSrvExtHost;
class ISymbolStorage;
}  // namespace OrvixSrv

namespace OrvixSrv::s2s {

class S2S {
public:
    class Impl;

    S2S();
    // Stops the service first.
    ~S2S();
    S2S(S2S const&) = delete;
    S2S& operator=(S2S const&) = delete;

    // `host` also serves the server-internal host interfaces; `symbols` is its configuration's symbol store;
    // the service's timers and connect jobs run on `context` (the host pool). Throws HmiSrvException when its
    // listeners cannot be registered. May run again after `stop`.
    void start(IOrvixSrvExtHost* host, ISymbolStorage* symbols, std::shared_ptr<boost::asio::io_context> context);
    // Drops every connection; requests still waiting end by their own time limit.
    void stop();
    // Connects every enabled entry that has no open connection yet; false while the service is not started.
    bool update_connections();
    // One member per REMOTESERVERS entry with its REMOTE_STATUS ("Connected", "Disconnected", "Disabled" or
    // "Error") and, for a connection that is not up or has an error recorded, its REMOTE_ERROR {"code",
    // "message", "position"}. An empty map while the service is not started.
    Value diagnostics();

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace OrvixSrv::s2s
