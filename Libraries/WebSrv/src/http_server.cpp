// The listener of the minimal HTTP servers: one accept outstanding at a time, a pause of a second after a
// failed accept, the connection limit checked as each client arrives.

#include "WebSrv/http_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

namespace OrvixWebSrv {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

[[noreturn]] void fail_step(boost::system::error_code const& error, char const* step) {
    throw boost::system::system_error(error, step);
}

}  // namespace

HttpServerBase::HttpServerBase(std::shared_ptr<asio::io_context> io_context, HttpServerSettings settings)
    : io_context_(std::move(io_context)), settings_(std::move(settings)), acceptor_(*io_context_) {
    boost::system::error_code error;
    asio::ip::address const address = asio::ip::make_address(settings_.host, error);
    if (error) fail_step(error, "address");
    address_text_ = address.to_string();

    tcp::endpoint const endpoint(address, settings_.port);
    acceptor_.open(endpoint.protocol(), error);
    if (error) fail_step(error, "open");
    // Linux refuses to bind a port that still has connections in TIME_WAIT unless the address may be
    // reused; a port another socket listens on is refused all the same.
    acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (error) fail_step(error, "set_option");
    acceptor_.bind(endpoint, error);
    if (error) fail_step(error, "bind");
    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) fail_step(error, "listen");
    tcp::endpoint const bound = acceptor_.local_endpoint(error);
    if (error) fail_step(error, "local_endpoint");
    bound_port_ = bound.port();
}

HttpServerBase::~HttpServerBase() { stop(); }

void HttpServerBase::start() {
    OrvixSrv::MutexLock const lock(mutex_);
    if (stopped_) return;
    start_accept();
}

void HttpServerBase::start_accept() {
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](std::weak_ptr<TcpConnection> const& entry) { return entry.expired(); }),
                       connections_.end());
    std::shared_ptr<TcpConnection> connection = create_connection();
    connections_.push_back(connection);
    // Throws bad_weak_ptr for a listener that no shared pointer holds.
    std::shared_ptr<HttpServerBase> self = shared_from_this();
    acceptor_.async_accept(connection->socket(), [self, connection](boost::system::error_code const& error) {
        self->on_accept(error, connection);
    });
}

std::size_t HttpServerBase::live_connections() const {
    return static_cast<std::size_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](std::weak_ptr<TcpConnection> const& entry) { return !entry.expired(); }));
}

void HttpServerBase::on_accept(boost::system::error_code const& error,
                               std::shared_ptr<TcpConnection> const& connection) {
    OrvixSrv::MutexLock const lock(mutex_);
    if (stopped_) return;
    if (error) {
        // Aborted: the acceptor was closed, and nothing is to follow.
        if (error != asio::error::operation_aborted) retry_accept();
        return;
    }
    int64_t const limit = settings_.max_connections;
    if (limit <= 0 || live_connections() <= static_cast<std::size_t>(limit)) {
        connection->start();
    } else {
        connection->close();
    }
    start_accept();
}

void HttpServerBase::retry_accept() {
    // A lasting failure (no descriptors left, say) must not make the listener spin.
    auto timer = std::make_shared<asio::steady_timer>(*io_context_, std::chrono::milliseconds(kAcceptRetryDelayMs));
    std::shared_ptr<HttpServerBase> self = shared_from_this();
    timer->async_wait([self, timer](boost::system::error_code const& error) {
        if (error) return;
        OrvixSrv::MutexLock const lock(self->mutex_);
        if (!self->stopped_) self->start_accept();
    });
}

void HttpServerBase::stop() {
    std::vector<std::shared_ptr<TcpConnection>> open;
    {
        OrvixSrv::MutexLock const lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        for (std::weak_ptr<TcpConnection> const& entry : connections_) {
            if (std::shared_ptr<TcpConnection> connection = entry.lock()) open.push_back(std::move(connection));
        }
        connections_.clear();
        io_context_.reset();
    }
    // Outside the listener's lock: a connection's close takes the connection's own.
    for (std::shared_ptr<TcpConnection> const& connection : open) connection->close();
}

bool HttpServerBase::stopped() const {
    OrvixSrv::MutexLock const lock(mutex_);
    return stopped_;
}

std::string HttpServerBase::base_url() const {
    bool const v6 = address_text_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address_text_ + "]" : address_text_) + ":" + std::to_string(bound_port_);
}

}  // namespace OrvixWebSrv
