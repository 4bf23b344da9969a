#pragma once

// The web-server listeners of the server's endpoints as the configuration keeps them. The web server sits
// above the configuration, so the configuration holds its listeners through these interfaces and the host
// hands it a factory that builds the real ones (endpoints/web_endpoint_factory.h); tests give their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "WebSrv/endpoint_status.h"

namespace OrvixSrv {

class IEndpointListener {
public:
    IEndpointListener() = default;
    IEndpointListener(IEndpointListener const&) = delete;
    IEndpointListener& operator=(IEndpointListener const&) = delete;
    virtual ~IEndpointListener() = default;

    virtual void start() = 0;
    // Frees the port and takes no new connection; the connections it has stay until stop.
    virtual void stop_accepting() = 0;
    // Closes the connections against one deadline `timeout_ms` from now; a stopped listener never restarts.
    virtual void stop(int64_t timeout_ms) = 0;
    // `kind`: 0 every connection, 1 WebSocket connections, 2 plain HTTP ones; gives how many were marked.
    virtual std::size_t mark_sessions_for_closing(int32_t kind) = 0;
    virtual void set_oauth_origins(std::vector<std::string> const& origins) = 0;
};

class IEndpointFactory {
public:
    IEndpointFactory() = default;
    IEndpointFactory(IEndpointFactory const&) = delete;
    IEndpointFactory& operator=(IEndpointFactory const&) = delete;
    virtual ~IEndpointFactory() = default;

    // The trial bind of the address before a listener is built; never throws.
    virtual OrvixWebSrv::EndpointStatus probe(std::string const& address, std::string const& port) = 0;
    // A listening (not yet accepting) listener. Throws what the listener throws: HmiSrvException when the
    // TLS context cannot be set up (WEBSERVER_UNEXPECTED "empty ssl certificate" without a certificate),
    // std::system_error when a socket step fails.
    virtual std::shared_ptr<IEndpointListener> create(bool tls, std::string const& address,
                                                      std::string const& port) = 0;
};

}  // namespace OrvixSrv
