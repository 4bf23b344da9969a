#pragma once

// What the helper library keeps of a client connection's record: the endpoint the client reached and the
// identifier derived from it, which names the connection's session cookie. The web server owns the rest
// of the record.

#include <string>
#include <string_view>

namespace OrvixSrv {

// The session cookie of a client is this prefix followed by its server_id.
inline constexpr char const kSessionCookiePrefix[] = "sessionId-";

struct ClientInfo {
    // "http://" or "https://", the local address, ':' and the local port of the connection.
    std::string server_url;
    // 64 lower-case hex digits: the SHA-256 digest of the working directory, ':' and server_url, so that
    // two servers on one machine, or two endpoints of one server, use different cookie names.
    std::string server_id;

    // Called by the web session when a connection starts, with the URL of its local endpoint.
    void set_server_url(std::string_view url);
};

}  // namespace OrvixSrv
