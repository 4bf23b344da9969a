#pragma once

// The record of what the web server knows about the client at the other end of one connection. The web
// session owns one, fills it at the moments its connection goes through (construction, start, TLS
// handshake, each request) and hands copies to the session manager, whose session record keeps the copy
// that the session commands and the login steps read. A plain copyable value without locks: the session
// guards its own record, and readers take a copy of the whole record.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/Session.h"

namespace OrvixSrv {

// The session cookie of a client is this prefix followed by its cookie_id.
inline constexpr char const kSessionCookiePrefix[] = "sessionId-";

struct ClientInfo {
    // True only in the copy that a plain HTTP request hands to the session manager when it binds its server
    // session; the web session's own record keeps false.
    bool bound_by_http = false;
    // Carried with its default; nothing gives it a further meaning.
    bool default_on = true;
    // False for a connection of an extension process that the server started itself.
    bool external = true;
    // True for a connection that this server opened as a client.
    bool outgoing = false;
    // Set once a trusted connection carried the reverse-proxy header; it stays set for the connection, and
    // the client then counts as Remote although the proxy connects over loopback.
    bool behind_proxy = false;
    // Set when the session start has filled server_url and cookie_id.
    bool session_started = false;
    // Lower-case hex fingerprint of the TLS client certificate that signed this client in.
    std::string client_certificate;
    // The remote address of the connection, without brackets.
    std::string client_ip;
    // The user this client is signed in as without credentials; the session manager uses it for a session
    // that has no user yet.
    std::string auto_login_user;
    // Host of the current request's reverse-proxy header (an IPv6 address in brackets); empty without one.
    std::string proxy_host;
    // Origins of the authorization and end-session endpoints of every configured OAuth 2.0 provider.
    std::vector<std::string> oauth_origins;
    // The latest request's Accept-Language entries as (tag, weight), in header order.
    std::vector<std::pair<std::string, double>> languages;
    // "http://" or "https://", the local address, ':' and the local port of the connection.
    std::string server_url;
    // 64 lower-case hex digits: the SHA-256 digest of the working directory, ':' and server_url, so that
    // two servers on one machine, or two endpoints of one server, use different cookie names.
    std::string cookie_id;
    // auto_login_user is the administrator that IDE mode makes everyone's auto-login user. That user is
    // meant for the engineering tool on this machine only: the record drops it as soon as the connection
    // turns out to be Remote or behind a proxy (start_session, mark_behind_proxy).
    bool ide_login = false;

    // Sets server_url and the cookie_id that follows from it.
    void set_server_url(std::string_view url);

    // The session start of a connection, with the address its client reached (an IPv6 address in
    // brackets), the client's address and the local port: fills client_ip, server_url and cookie_id and
    // marks the session started. The connection's session becomes Local (and loses Remote) when the local
    // address is a loopback address, else Remote (and loses Local); its other bits stay. A Remote
    // connection loses the IDE-mode auto-login user.
    void start_session(Session& session, bool tls, std::string_view local_address, std::string_view remote_address,
                       uint16_t local_port);

    // A trusted connection carried the reverse-proxy header: the client is behind a proxy from now on, its
    // session turns from Local to Remote and the IDE-mode auto-login user is dropped.
    void mark_behind_proxy(Session& session);

    // A client certificate signed the client in as `user` (qualified as domain "::" name).
    void set_certificate_login(std::string fingerprint, std::string user);

    // Local when the client is not behind a proxy and its address is a loopback address, else Remote: how
    // the records kept without their connection classify a client.
    EndpointInfo endpoint_info() const;
};

}  // namespace OrvixSrv
