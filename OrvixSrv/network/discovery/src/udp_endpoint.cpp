/*
 * Sends and receives UDP datagrams on two Boost.Asio sockets that share one atomic state. Each
 * socket has its own receive loop: a completion hands the buffer to the handler and only then
 * starts the next receive, so the buffer is not overwritten while the handler reads it. Sends test
 * the state, then test it again under the send mutex, which also covers the start of receives and
 * the closing of the sockets. Closing waits for sends, then for handler calls, each for a bounded
 * time, and closes the sockets last. The two mutexes are not held together, and neither is held
 * while the handler runs.
 */
#include "udp_endpoint.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/system_error.hpp>

#include "multicast_sockets.h"

namespace OrvixSrv::Discovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Takes the error-code overload so that the exception carries the text "address", which tells a
// bad text apart from a failing socket step. An IPv6 text fails here too.
asio::ip::address_v4 ipv4_address(std::string const& text) {
    boost::system::error_code error;
    asio::ip::address_v4 const address = asio::ip::make_address_v4(text, error);
    if (error) throw boost::system::system_error(error, "address");
    return address;
}

}  // namespace

UdpEndpoint::UdpEndpoint(DatagramHandler handler, std::shared_ptr<asio::io_context> io_context, std::string address,
                         uint16_t unicast_port, uint16_t listen_port, std::string const& group, bool loopback)
    : io_context_(std::move(io_context)), address_(std::move(address)), unicast_buffer_(kBufferSize, '\0'),
      multicast_buffer_(kBufferSize, '\0'), handler_(std::move(handler)), unicast_socket_(*io_context_),
      listen_socket_(*io_context_), strand_(asio::make_strand(*io_context_)) {
    asio::ip::address_v4 const group_address = ipv4_address(group);
    // Reads the member, since the constructor's parameter has already been moved from.
    asio::ip::address_v4 const local_address = ipv4_address(address_);
    group_endpoint_ = udp::endpoint(group_address, listen_port);

    open_interface_sender(unicast_socket_, local_address, unicast_port, loopback);
    open_group_listener(listen_socket_, group_address, listen_port, local_address);

    boost::system::error_code error;
    // A requested port of 0 lets the system choose, so the number kept is read back from the
    // socket: asked for 0 and given 50123, local_port() reports 50123.
    udp::endpoint const bound = unicast_socket_.local_endpoint(error);
    if (error) throw boost::system::system_error(error, "local_endpoint");
    unicast_port_ = bound.port();
}

UdpEndpoint::~UdpEndpoint() { close(); }

void UdpEndpoint::start() {
    UdpEndpointState expected = UdpEndpointState::Ready;
    // Only the caller that turns Ready into Running starts the loops, so a second start, even a
    // concurrent one, cannot put two receives on one buffer.
    if (!state_.compare_exchange_strong(expected, UdpEndpointState::Running)) return;
    receive_unicast();
    receive_multicast();
}

void UdpEndpoint::receive_unicast() {
    MutexLock const lock(send_mutex_);
    if (state_.load() != UdpEndpointState::Running) return;
    // The handler is given no length, so the rest of an earlier datagram would look like part of a
    // shorter one: after 300 bytes, a datagram of 100 would still show the old bytes 100 to 299.
    std::fill(unicast_buffer_.begin(), unicast_buffer_.end(), '\0');
    std::shared_ptr<UdpEndpoint> self = shared_from_this();
    unicast_socket_.async_receive_from(
        asio::buffer(unicast_buffer_.data(), unicast_buffer_.size()), unicast_sender_,
        asio::bind_executor(strand_, [self](boost::system::error_code const& error, std::size_t) {
            self->on_unicast_received(error);
        }));
}

void UdpEndpoint::receive_multicast() {
    MutexLock const lock(send_mutex_);
    if (state_.load() != UdpEndpointState::Running) return;
    std::fill(multicast_buffer_.begin(), multicast_buffer_.end(), '\0');
    std::shared_ptr<UdpEndpoint> self = shared_from_this();
    listen_socket_.async_receive_from(
        asio::buffer(multicast_buffer_.data(), multicast_buffer_.size()), multicast_sender_,
        [self](boost::system::error_code const& error, std::size_t) { self->on_multicast_received(error); });
}

void UdpEndpoint::on_unicast_received(boost::system::error_code const& error) {
    // A failed receive, cancellation included, ends this socket's loop; the other socket goes on.
    if (state_.load() != UdpEndpointState::Running || error) return;
    deliver(unicast_buffer_, unicast_sender_);
    receive_unicast();
}

void UdpEndpoint::on_multicast_received(boost::system::error_code const& error) {
    if (state_.load() != UdpEndpointState::Running || error) return;
    deliver(multicast_buffer_, multicast_sender_);
    receive_multicast();
}

void UdpEndpoint::deliver(std::string const& buffer, udp::endpoint const& sender) {
    DatagramHandler handler;
    {
        MutexLock const lock(handler_mutex_);
        if (!handler_) return;
        // The copy and the count are made under one lock, so close either empties handler_ before
        // this point or finds a count above zero to wait for.
        handler = handler_;
        ++active_handlers_;
    }
    try {
        handler(buffer, address_, sender.address().to_string(), sender.port());
    } catch (std::exception const&) {
        // A datagram the handler cannot take is dropped like any other it does not answer.
    }
    {
        MutexLock const lock(handler_mutex_);
        --active_handlers_;
    }
    // Notifies after each call, even if the other socket's call is still running; the loop in
    // close tests the count again.
    handler_idle_.notify_all();
}

void UdpEndpoint::send(std::string const& message) {
    if (state_.load() != UdpEndpointState::Running) return;
    start_send(std::make_shared<std::string const>(message), group_endpoint_);
}

void UdpEndpoint::send_to(std::string const& message, std::string const& address, uint16_t port) {
    if (state_.load() != UdpEndpointState::Running) return;
    udp::endpoint const destination(asio::ip::make_address(address), port);
    start_send(std::make_shared<std::string const>(message), destination);
}

void UdpEndpoint::start_send(std::shared_ptr<std::string const> message, udp::endpoint const& destination) {
    MutexLock const lock(send_mutex_);
    // Checked again under the lock: close sets Closing before it waits here, so no send starts after it.
    if (state_.load() != UdpEndpointState::Running) return;
    ++outstanding_sends_;
    std::shared_ptr<UdpEndpoint> self = shared_from_this();
    // Taken before the message moves into the completion. The move passes on only the shared
    // pointer, so the string stays where it is, and the completion keeps it until the send has
    // ended, because Asio does not copy the bytes.
    asio::const_buffer const bytes = asio::buffer(*message);
    unicast_socket_.async_send_to(
        bytes, destination,
        asio::bind_executor(strand_, [self, message = std::move(message)](boost::system::error_code const&,
                                                                          std::size_t) { self->send_done(); }));
}

void UdpEndpoint::send_done() {
    bool idle = false;
    {
        MutexLock const lock(send_mutex_);
        // Only the step from 1 to 0 wakes close; with three sends in flight the first two
        // completions stay silent.
        idle = --outstanding_sends_ == 0;
    }
    if (idle) sends_done_.notify_all();
}

void UdpEndpoint::close() {
    UdpEndpointState expected = UdpEndpointState::Running;
    // Of two concurrent closes one does the work, and the other returns at once without waiting
    // for it.
    if (!state_.compare_exchange_strong(expected, UdpEndpointState::Closing)) return;
    // A fixed point in time, so that early wake-ups do not lengthen the wait. With the second
    // deadline below, both waits together take about four seconds at most.
    auto const deadline = std::chrono::steady_clock::now() + kCloseWait;
    {
        MutexLock const lock(send_mutex_);
        while (outstanding_sends_ != 0) {
            if (sends_done_.wait_until(send_mutex_, deadline) == std::cv_status::timeout) break;
        }
    }
    {
        MutexLock const lock(handler_mutex_);
        // A call in progress goes on with the copy that deliver made.
        handler_ = nullptr;
        auto const handler_deadline = std::chrono::steady_clock::now() + kCloseWait;
        while (active_handlers_ != 0) {
            if (handler_idle_.wait_until(handler_mutex_, handler_deadline) == std::cv_status::timeout) break;
        }
    }
    {
        MutexLock const lock(send_mutex_);
        boost::system::error_code ignored;
        // The cancel ends the outstanding receives with an error, which stops both loops and lets
        // go of their references to the endpoint. Errors are ignored because a step may fail
        // without harm, such as the shutdown of a UDP socket that is not connected.
        for (udp::socket* socket : {&unicast_socket_, &listen_socket_}) {
            socket->cancel(ignored);
            socket->shutdown(asio::socket_base::shutdown_both, ignored);
            socket->close(ignored);
        }
    }
    io_context_.reset();
    // Stored last, so whoever reads Closed knows that the sockets are closed and the context is
    // released.
    state_.store(UdpEndpointState::Closed);
}

}  // namespace OrvixSrv::Discovery
