#pragma once

// The record of a client's connection that the web server fills per request and that a session record
// keeps of its client: the endpoint the client reached and the identifier derived from it, which names
// the connection's session cookie, and what the session's user settings read of the client.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace OrvixSrv {

// The session cookie of a client is this prefix followed by its server_id.
inline constexpr char const kSessionCookiePrefix[] = "sessionId-";

struct ClientInfo {
    // "http://" or "https://", the local address, ':' and the local port of the connection.
    std::string server_url;
    // 64 lower-case hex digits: the SHA-256 digest of the working directory, ':' and server_url, so that
    // two servers on one machine, or two endpoints of one server, use different cookie names.
    std::string server_id;
    // Marks a record handed in for storing with its session.
    bool updated = false;
    // The remote IP address of the client.
    std::string client_address;
    std::string client_certificate;
    // The user that the endpoint logs in automatically (AUTO_LOGINUSER); empty when none.
    std::string auto_login_user;
    // The browser's Accept-Language entries as (language, quality), in header order.
    std::vector<std::pair<std::string, double>> accepted_languages;

    // Called by the web session when a connection starts, with the URL of its local endpoint.
    void set_server_url(std::string_view url);
};

}  // namespace OrvixSrv
