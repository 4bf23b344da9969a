#pragma once

// The UDP transport of SSDP on one local IPv4 address: a unicast socket with a port of the system's choice,
// from which every message leaves and on which unicast datagrams arrive, and a listener on the SSDP port that
// is a member of the SSDP group on that address's interface (multicast_sockets.h). Every datagram that either
// receives goes to the handler with the local address and the sender's address and port.
//
// Made with std::make_shared and started at once; every completion holds the endpoint, so it lives until its
// last operation has ended. The unicast receives and every send completion run on the endpoint's strand, the
// listener's receives do not: the handler may be called for two datagrams at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/mutex.h"

namespace OrvixSrv::Discovery {

// (message, local address, sender address, sender port). The message is the whole receive buffer: the
// datagram's bytes, then zero bytes up to 1024 in all; a longer datagram is cut to 1024 bytes.
using DatagramHandler = std::function<void(std::string const& message, std::string const& local_address,
                                           std::string const& sender_address, uint16_t sender_port)>;

enum class UdpEndpointState : uint8_t {
    Closed = 0,   // sockets closed, I/O context released
    Closing = 1,  // close in progress
    Running = 2,  // receiving; sends allowed
    Ready = 3,    // made, not started
};

class UdpEndpoint : public std::enable_shared_from_this<UdpEndpoint> {
public:
    static constexpr std::size_t kBufferSize = 1024;
    // How long close waits for the sends in flight and, after that, for a handler call in progress. Both end
    // quickly while the I/O context runs; the bound keeps a stop from hanging when it no longer does, or
    // when the handler waits for a lock the closing thread holds.
    static constexpr std::chrono::milliseconds kCloseWait{2000};

    // Throws boost::system::system_error naming the failing step: "address" for a text that is not an IPv4
    // address, then "open", "set_option", "bind" and "local_endpoint".
    UdpEndpoint(DatagramHandler handler, std::shared_ptr<boost::asio::io_context> io_context, std::string address,
                uint16_t unicast_port, uint16_t listen_port, std::string const& group, bool loopback);
    // Closes a running endpoint first.
    ~UdpEndpoint();
    UdpEndpoint(UdpEndpoint const&) = delete;
    UdpEndpoint& operator=(UdpEndpoint const&) = delete;

    // Ready -> Running: one receive starts on each socket. The endpoint must be held by a shared pointer.
    void start();
    // One datagram to the group and listen port, from the unicast socket. Nothing unless Running; the outcome
    // of the send is not reported.
    void send(std::string const& message) EXCLUDES(send_mutex_);
    // One datagram to (address, port), from the unicast socket. Nothing unless Running; throws the address
    // parser's boost::system::system_error for a text that is not an IP address.
    void send_to(std::string const& message, std::string const& address, uint16_t port) EXCLUDES(send_mutex_);
    // Running -> Closing -> Closed: waits for the sends in flight, drops the handler (a completion already
    // queued calls it no more), waits for a handler call in progress, closes both sockets and lets the I/O
    // context go. Nothing in any other state; a closed endpoint is never started again. Must not run on the
    // only thread of the I/O context.
    void close() EXCLUDES(send_mutex_, handler_mutex_);

    std::string const& address() const noexcept { return address_; }
    uint16_t local_port() const noexcept { return unicast_port_; }
    UdpEndpointState state() const noexcept { return state_.load(); }

private:
    void receive_unicast() EXCLUDES(send_mutex_);
    void receive_multicast() EXCLUDES(send_mutex_);
    void on_unicast_received(boost::system::error_code const& error) EXCLUDES(send_mutex_, handler_mutex_);
    void on_multicast_received(boost::system::error_code const& error) EXCLUDES(send_mutex_, handler_mutex_);
    // Hands a copy of the buffer to the handler; an exception the handler throws ends with it here, so that
    // it never leaves a completion of the I/O context.
    void deliver(std::string const& buffer, boost::asio::ip::udp::endpoint const& sender) EXCLUDES(handler_mutex_);
    void start_send(std::shared_ptr<std::string const> message, boost::asio::ip::udp::endpoint const& destination)
        EXCLUDES(send_mutex_);
    void send_done() EXCLUDES(send_mutex_);

    std::shared_ptr<boost::asio::io_context> io_context_;
    std::string const address_;
    uint16_t unicast_port_ = 0;
    // One receive is outstanding on each socket at a time; only it and its completion touch its buffer and
    // sender.
    std::string unicast_buffer_;
    std::string multicast_buffer_;
    boost::asio::ip::udp::endpoint group_endpoint_;
    boost::asio::ip::udp::endpoint unicast_sender_;
    boost::asio::ip::udp::endpoint multicast_sender_;

    Mutex handler_mutex_;
    std::condition_variable_any handler_idle_;
    DatagramHandler handler_ GUARDED_BY(handler_mutex_);
    // Handler calls in progress.
    uint32_t active_handlers_ GUARDED_BY(handler_mutex_) = 0;

    // The sockets' operations are started and the sockets closed under the send lock, so that a close never
    // meets a receive or send being started on another thread.
    boost::asio::ip::udp::socket unicast_socket_;
    boost::asio::ip::udp::socket listen_socket_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::atomic<UdpEndpointState> state_{UdpEndpointState::Ready};

    Mutex send_mutex_;
    std::condition_variable_any sends_done_;
    uint64_t outstanding_sends_ GUARDED_BY(send_mutex_) = 0;
};

}  // namespace OrvixSrv::Discovery
