#pragma once

// The listener of one endpoint: it binds one address and port, accepts connections one after the other and
// hands each to a new connection object, which it keeps until the connection reports its end. One template
// over the socket type, built for a plain TCP socket and for a TLS stream over one; the two differ only in the
// TLS context's set-up and in the protocol text of their log entries.
//
// Life: construct (binds and listens, throws when a socket step fails), start, any number of closing marks,
// certificate refreshes and OAuth origin pushes, stop, release. A stopped listener is never started again.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Helper/mutex.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Time.h"
#include "WebSrv/server_base.h"
#include "WebSrv/web_server_settings.h"

namespace OrvixWebSrv {

class Connection;
template <class Socket>
class Session;

// Which connections a closing mark applies to.
enum class SessionKind : int32_t {
    All = 0,
    WebSocket = 1,  // upgraded
    Http = 2,       // not upgraded
};

template <class Socket>
class Server : public ServerBase, public std::enable_shared_from_this<Server<Socket>> {
public:
    // The set holds every connection as the listener sees it, whatever protocol it has come to speak.
    using ConnectionPtr = std::shared_ptr<Connection>;
    using SessionPtr = std::shared_ptr<Session<Socket>>;

    // Resolves, opens, configures, binds and listens. A failed socket step throws std::system_error naming
    // it ("resolve", "open", "set_option", "bind", "local_endpoint", "listen") with the socket error, and
    // leaves nothing listening; a TLS set-up failure throws what ServerBase throws.
    // `codec` is the request form of every connection this listener accepts.
    Server(OrvixSrv::IOrvixSrvExtHost* host, std::string const& address, std::string const& port,
           std::shared_ptr<OrvixSrv::IRequestCodec const> codec);
    ~Server() override;
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // Begins accepting; nothing once the listener has stopped. The listener must be owned by a shared
    // pointer: every pending accept and every connection's end callback holds one.
    void start();
    // Closes the acceptor, so that the port is free and no new connection comes; the connections it has
    // stay open until stop. A listener that stopped accepting never accepts again.
    void stop_accepting();
    // Stops accepting, asks every connection to close and waits for them against one deadline for all,
    // `timeout_ms` from now. A WebSocket connection still open then is forced to close; an HTTP connection
    // is left to its own time-outs.
    void stop(int64_t timeout_ms);

    // Marks the connections of that kind to close after their current exchange, whatever a later request's
    // Connection header asks; gives how many were marked.
    std::size_t mark_sessions_for_closing(SessionKind kind);

    // Bound address (an IPv6 address in brackets) and the decimal bound port.
    std::string address() const;
    std::string port() const;

    // Reads the server certificate's host names into the settings, unless `force` is false and the
    // configuration has not changed since the last read. An unreadable certificate leaves no names.
    void refresh_certificate_hosts(bool force);
    // Hands new OAuth origins to every running connection.
    void set_oauth_origins(std::vector<std::string> const& origins);
    // A connection's end: it leaves the set.
    void on_session_closed(ConnectionPtr const& session);

    // A copy of the listener's own settings record, which every new connection copies.
    WebServerSettings settings() const;
    // The connections held, the one waiting for its accept among them.
    std::size_t session_count() const;

    // Test seam: the next accept completes with `error` at once instead of waiting for a client.
    void fail_next_accept_for_testing(boost::system::error_code error);

private:
    static constexpr bool kTls = !std::is_same_v<Socket, boost::asio::ip::tcp::socket>;

    void accept();
    void handle_accept(boost::system::error_code const& error);
    // Waits until no accept is pending, or until `deadline`.
    void await_pending_accept(OrvixSrv::Timestamp deadline);
    void retry_accept_later();
    void refresh_certificate_hosts_locked(bool force) REQUIRES(mutex_);
    void erase_session_locked(ConnectionPtr const& session, ConnectionPtr& released) REQUIRES(mutex_);
    void log_socket_entry(OrvixSrv::Severity severity, char const* name, int const* error) const;

    std::shared_ptr<boost::asio::io_context> io_context_;
    mutable OrvixSrv::Mutex mutex_;
    std::string address_ GUARDED_BY(mutex_);
    std::string port_ GUARDED_BY(mutex_);
    boost::asio::ip::tcp::acceptor acceptor_ GUARDED_BY(mutex_);
    std::set<ConnectionPtr> sessions_ GUARDED_BY(mutex_);
    WebServerSettings settings_ GUARDED_BY(mutex_);
    OrvixSrv::Timestamp certificate_timestamp_ GUARDED_BY(mutex_);
    // The wait before the next accept after a failed one; stop cancels it so the listener goes at once.
    std::weak_ptr<boost::asio::steady_timer> retry_timer_ GUARDED_BY(mutex_);
    boost::system::error_code injected_accept_error_ GUARDED_BY(mutex_);
    // The connection whose socket the pending accept fills. Until the accept's completion has run, that
    // socket is the accept's alone: the stop neither closes it nor counts the connection among its own, and
    // waits for the completion instead, which drops the connection or starts it among the rest.
    SessionPtr pending_accept_ GUARDED_BY(mutex_);
    bool accept_pending_ GUARDED_BY(mutex_) = false;
    std::condition_variable_any accept_done_;
    // The settings carry an extension process: never for a listener, but the log entries say so.
    bool internal_ = false;
};

using PlainServer = Server<boost::asio::ip::tcp::socket>;
using TlsServer = Server<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

extern template class Server<boost::asio::ip::tcp::socket>;
extern template class Server<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace OrvixWebSrv
