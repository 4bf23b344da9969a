#pragma once

// The settings of a minimal HTTP server (the local pages: the service manager's web interface and the
// discovery description documents), given to the listener and copied into every connection it makes.

#include <cstdint>
#include <string>
#include <utility>

namespace OrvixWebSrv {

struct HttpServerSettings {
    HttpServerSettings() = default;
    HttpServerSettings(std::string host_text, uint16_t port_number) : host(std::move(host_text)), port(port_number) {}

    // Seconds that the answers may be kept, put into "Cache-Control"; 0 for answers that may not be kept.
    int64_t max_age = 0;
    // An IPv4 or IPv6 literal; names are not resolved.
    std::string host;
    // 0 takes any free port; the listener reports the one bound.
    uint16_t port = 0;
    // The whole life of a connection, from its first read; 0 for no limit.
    int64_t timeout_ms = 30000;
    // Open connections at most; 0 for no limit.
    int64_t max_connections = 0;
};

}  // namespace OrvixWebSrv
