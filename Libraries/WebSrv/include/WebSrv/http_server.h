#pragma once

// The listener of a minimal HTTP server for local pages (the service manager's web interface, the discovery
// description documents): one request per connection (see tcp_connection.h), at most `max_connections` open
// at a time, the connections held only weakly.
//
// Use: derive a connection class from TcpConnection and take `HttpServer<ThatClass>` (or derive from it to
// give each new connection what it needs in `prepare_connection`); make it with std::make_shared, `start`
// it, read `base_url`, and `stop` it. Construction binds and listens, so a failure reaches the creator as
// boost::system::system_error naming the step ("open", "set_option", "bind", "listen", "local_endpoint");
// a host that is no IP literal fails the same way under "address".
//
// The I/O context, given as a shared pointer, runs the accepts and every connection; any number of threads
// may run it. The listener lets its reference go when it stops (a pending accept holds the listener, so
// holding the context as well would keep both alive for ever); its owner keeps the context until the
// listener is gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/mutex.h"
#include "WebSrv/http_server_settings.h"
#include "WebSrv/tcp_connection.h"

namespace OrvixWebSrv {

class HttpServerBase : public std::enable_shared_from_this<HttpServerBase> {
public:
    HttpServerBase(std::shared_ptr<boost::asio::io_context> io_context, HttpServerSettings settings);
    // Stops first.
    virtual ~HttpServerBase();
    HttpServerBase(HttpServerBase const&) = delete;
    HttpServerBase& operator=(HttpServerBase const&) = delete;

    // The next connection object, not started; the listener accepts into its socket.
    virtual std::shared_ptr<TcpConnection> create_connection() = 0;

    // Begins accepting; the listener must be held by a shared pointer.
    void start() EXCLUDES(mutex_);
    // Closes the acceptor and every connection that still exists; later calls do nothing. A stopped
    // listener never accepts again.
    void stop() EXCLUDES(mutex_);

    // "http://" + address + ":" + port, an IPv6 address in brackets.
    std::string base_url() const;
    // The canonical text of the listening address.
    std::string const& address_text() const noexcept { return address_text_; }
    // The port bound, also when the settings asked for 0.
    uint16_t bound_port() const noexcept { return bound_port_; }
    HttpServerSettings const& settings() const noexcept { return settings_; }
    bool stopped() const EXCLUDES(mutex_);

protected:
    // Only while the listener is not stopped: create_connection is called then.
    boost::asio::io_context& io_context() const noexcept { return *io_context_; }

private:
    static constexpr int kAcceptRetryDelayMs = 1000;

    void start_accept() REQUIRES(mutex_);
    void on_accept(boost::system::error_code const& error, std::shared_ptr<TcpConnection> const& connection)
        EXCLUDES(mutex_);
    void retry_accept() REQUIRES(mutex_);
    std::size_t live_connections() const REQUIRES(mutex_);

    // Released by stop, under the mutex; read only under it or before the start.
    std::shared_ptr<boost::asio::io_context> io_context_;
    // Constant after construction.
    HttpServerSettings const settings_;
    std::string address_text_;
    uint16_t bound_port_ = 0;

    mutable OrvixSrv::Mutex mutex_;
    boost::asio::ip::tcp::acceptor acceptor_ GUARDED_BY(mutex_);
    // Purged of expired entries before each accept; never keeps a connection alive.
    std::vector<std::weak_ptr<TcpConnection>> connections_ GUARDED_BY(mutex_);
    bool stopped_ GUARDED_BY(mutex_) = false;
};

// The listener over one connection class, made over the listener's I/O context and settings.
template <class Connection>
class HttpServer : public HttpServerBase {
public:
    HttpServer(std::shared_ptr<boost::asio::io_context> io_context, HttpServerSettings settings)
        : HttpServerBase(std::move(io_context), std::move(settings)) {}

    std::shared_ptr<TcpConnection> create_connection() override {
        auto connection = std::make_shared<Connection>(io_context(), settings());
        prepare_connection(connection);
        return connection;
    }

protected:
    // Gives a new connection what the derived listener wants it to know; called before its accept.
    virtual void prepare_connection(std::shared_ptr<Connection> const&) {}
};

}  // namespace OrvixWebSrv
