#pragma once

// The client side of one outgoing WebSocket connection of this server: to another server of its kind (the
// server-to-server service) or to an extension process that listens on a local WebSocket. A connection gives
// its URL the scheme "ws" or "wss", resolves and connects it within a time limit, runs the web server's own
// connection class in client mode over the socket and lets it perform the upgrade; from then on it carries
// JSON requests and their answers, or raw text messages, both ways.
//
// One object serves one connection attempt: once it has stopped (a failed connect, the time limit, a failed
// start or the end of its session) it never runs again, and an owner makes a new one for the next attempt.
// It reports its progress through three callbacks and a one-shot promise and keeps the first error of its
// life. An owner ends it with `disconnect`, never by dropping its pointer: the session holds it alive.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/thread/future.hpp>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "WebSrv/web_server_settings.h"

namespace OrvixSrv {
class Threading;
struct RequestData;
}  // namespace OrvixSrv

namespace OrvixSrv::s2s {

// The texts the status callback reports.
inline constexpr char kStatusConnected[] = "Connected";
inline constexpr char kStatusUpgraded[] = "Upgraded";
inline constexpr char kStatusDisconnected[] = "Disconnected";

// (owner's name for the connection, one of the status texts above).
using StatusCallback = std::function<void(std::string const& domain, std::string const& status)>;
// A decoded message of the peer with SUCCESS, or an empty request with the code of a session error.
using RequestCallback = std::function<void(std::shared_ptr<RequestData> request, ErrorValue code)>;
// A text message of the peer, whole and not decoded, with SUCCESS, or "" with the code of a session error.
using MessageCallback = std::function<void(std::string const& text, ErrorValue code)>;
// Fulfilled once: SUCCESS when the upgrade completed, REMOTE_CONNECT or REMOTE_TIMEOUT when the attempt
// failed or was cancelled. A later attempt to fulfil it is ignored.
using UpgradePromise = boost::promise<ResultPair>;

// The connection as its owners program against it. Every operation may be called from any thread, except
// that `connect` must not run on the only thread of the pool its connection runs on: it waits for that pool.
class RemoteServerBase {
public:
    RemoteServerBase() = default;
    RemoteServerBase(RemoteServerBase const&) = delete;
    RemoteServerBase& operator=(RemoteServerBase const&) = delete;

    // Gives up the attempt: the upgrade promise gets REMOTE_CONNECT and the socket closes. A `connect` in
    // progress returns without starting its session.
    virtual void cancel() = 0;
    // Reports "Disconnected" to the status callback, closes the session with "Domain shutting down" and drops
    // it, and forgets the callbacks. Without a session it closes nothing.
    virtual void disconnect() = 0;
    // The session runs and has been upgraded.
    virtual bool is_connected() = 0;
    // UNEXPECTED without a session, FINISHED while the session closes, else SUCCESS once queued.
    virtual ErrorValue send_request(std::shared_ptr<RequestData> request) = 0;
    // As send_request for one text message; API once the connection has stopped.
    virtual ErrorValue send(std::string const& text) = 0;
    virtual std::shared_ptr<UpgradePromise> upgrade_promise() = 0;
    // Stores the callbacks (any may be empty), connects within `timeout` and, when that succeeds, starts
    // the session. Returns once the TCP connect has succeeded, failed or timed out; the handshake and the
    // upgrade go on without the caller, whose outcome is the upgrade promise's. A session with a request
    // callback decodes the peer's messages as requests and answers; one with a message callback hands over
    // their texts; one with neither executes them as a browser's requests.
    virtual void connect(StatusCallback status, RequestCallback request, MessageCallback message, Timespan timeout) = 0;
    // Kept only when no error was kept before.
    virtual void set_error(ResultPair const& error) = 0;
    // The session id that requests carry from now on.
    virtual void set_session_id(std::string const& id) = 0;
    // SUCCESS, or the first error of the connection's life.
    virtual ResultPair last_error() = 0;
    // Polls every 10 ms until the connection has stopped or `milliseconds` have passed: true when stopped.
    virtual bool wait_for_stop(int64_t milliseconds) = 0;
    virtual ~RemoteServerBase() = default;
};

// The connections over a plain TCP socket. `domain` is the owner's name for it (a REMOTESERVERS entry or an
// extension's domain), handed to the status callback and named in its log entries; `url` is normalised with
// normalize_remote_url. The first forms run the session on the host pool (ICommandHost::threading), the
// second on `threading`, which must outlive the connection. Throw what the TLS set-up throws.
std::shared_ptr<RemoteServerBase> make_plain_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                           std::string url, OrvixWebSrv::WebServerSettings settings);
std::shared_ptr<RemoteServerBase> make_plain_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                           std::string url, OrvixWebSrv::WebServerSettings settings,
                                                           Threading& threading);
// The same over TLS. The peer is trusted only when its chain holds a certificate that
// REMOTESERVERS_CERTIFICATES lists (by SHA-256 of its DER form); a listed authority also needs the peer's
// certificate to name the URL's host or address. This server presents its own server certificate.
std::shared_ptr<RemoteServerBase> make_secure_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                            std::string url, OrvixWebSrv::WebServerSettings settings);
std::shared_ptr<RemoteServerBase> make_secure_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                            std::string url, OrvixWebSrv::WebServerSettings settings,
                                                            Threading& threading);

// How a REMOTESERVERS URL is reached, by its parsed scheme (any case): ws and http plain, wss and https over
// TLS, a URL without scheme plain; any other scheme, or a text that is no URL, not at all.
enum class RemoteTransport : uint8_t { Plain, Tls, Refused };
RemoteTransport remote_transport(std::string const& url);

// The URL with the scheme "ws" ("wss" when `secure`) and the host "localhost" as "127.0.0.1"; a URL that
// already begins with "ws://" or "wss://" keeps its scheme.
std::string normalize_remote_url(std::string const& url, bool secure);

}  // namespace OrvixSrv::s2s
