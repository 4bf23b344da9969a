#pragma once

// What a client connection is below its protocol: the socket, the strand every handler runs on, the write
// queue, the timers, the byte totals, the client record and session of the peer, the socket id and the
// settings snapshot. HTTP and WebSocket handling sit on top of it; the connection holds it by a shared
// pointer and uses its members directly.
//
// The strand serialises the handlers and owns what no lock guards; the state lock guards the record and the
// settings, the write lock the queue. Neither is held while the other is taken.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/client_info.h"
#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "OrvixSrv/Session.h"
#include "WebSrv/client_record.h"
#include "WebSrv/request_deadline.h"
#include "WebSrv/server_base.h"
#include "WebSrv/web_server_settings.h"
#include "WebSrv/write_queue_item.h"

namespace OrvixWebSrv {

// The next id of the process's connections, from 1.
uint32_t next_socket_id();

using PlainSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// What the connection needs of its stream beyond reading and writing: how it is made, whether it speaks TLS,
// the addresses of its two ends, and how it is closed. The two sockets have it below; a test stream that
// the connection reads and writes without a socket brings its own.
template <class Stream>
struct StreamTraits;

// Both sockets: what they share lies in their TCP socket.
template <class Socket>
struct TcpStreamTraits {
    using tcp = boost::asio::ip::tcp;

    static tcp::endpoint local_endpoint(Socket& socket, boost::system::error_code& error) {
        return StreamTraits<Socket>::tcp_socket(socket).local_endpoint(error);
    }
    static tcp::endpoint remote_endpoint(Socket& socket, boost::system::error_code& error) {
        return StreamTraits<Socket>::tcp_socket(socket).remote_endpoint(error);
    }
    // Cancels what is outstanding (its handlers see operation_aborted), then shuts down and closes.
    static void close(Socket& socket) {
        boost::system::error_code ignored;
        tcp::socket& lowest = StreamTraits<Socket>::tcp_socket(socket);
        lowest.cancel(ignored);
        lowest.shutdown(tcp::socket::shutdown_both, ignored);
        lowest.close(ignored);
    }
};

template <>
struct StreamTraits<PlainSocket> : TcpStreamTraits<PlainSocket> {
    static constexpr bool kTls = false;
    static std::shared_ptr<PlainSocket> make(boost::asio::io_context& io_context, ServerBase* /*server_base*/) {
        return std::make_shared<PlainSocket>(io_context);
    }
    static tcp::socket& tcp_socket(PlainSocket& socket) noexcept { return socket; }
};

template <>
struct StreamTraits<TlsSocket> : TcpStreamTraits<TlsSocket> {
    static constexpr bool kTls = true;
    // The TLS stream takes the server base's context.
    static std::shared_ptr<TlsSocket> make(boost::asio::io_context& io_context, ServerBase* server_base) {
        return std::make_shared<TlsSocket>(io_context, server_base->tls_context());
    }
    static tcp::socket& tcp_socket(TlsSocket& socket) noexcept { return socket.next_layer(); }
};

template <class Socket>
class ConnectionStream {
public:
    using Traits = StreamTraits<Socket>;
    static constexpr bool kTls = Traits::kTls;

    // A socket on the pool's I/O context, a strand and three timers of the pool, the next socket id, and the
    // client record of `settings`. The TLS stream takes the server base's context; the plain socket needs
    // none, and `server_base` may be null. The connection that holds the stream gives the timers back.
    ConnectionStream(OrvixSrv::Threading& pool, ServerBase* server_base,
                     std::shared_ptr<WebServerSettings const> settings)
        : pool_(pool), strand_(boost::asio::make_strand(pool.io_context()->get_executor())),
          settings_(std::move(settings)), io_context_(pool.io_context()) {
        read_timer_ = pool_.make_timer();
        idle_timer_ = pool_.make_timer();
        close_timer_ = pool_.make_timer();
        socket_id_ = next_socket_id();
        {
            OrvixSrv::MutexLock const lock(state_mutex_);
            session_.set_socket_id(socket_id_);
            client_info_ = make_client_info(*settings_);
        }
        socket_ = Traits::make(*io_context_, server_base);
    }
    ConnectionStream(ConnectionStream const&) = delete;
    ConnectionStream& operator=(ConnectionStream const&) = delete;

    Socket& socket() noexcept { return *socket_; }
    // The lowest layer, for accept and connect: the sockets' only, a test stream has none.
    boost::asio::ip::tcp::socket& tcp_socket() noexcept { return Traits::tcp_socket(*socket_); }
    boost::asio::ip::tcp::endpoint local_endpoint(boost::system::error_code& error) {
        return Traits::local_endpoint(*socket_, error);
    }
    boost::asio::ip::tcp::endpoint remote_endpoint(boost::system::error_code& error) {
        return Traits::remote_endpoint(*socket_, error);
    }
    void close() { Traits::close(*socket_); }
    uint32_t socket_id() const noexcept { return socket_id_; }

    // Totals of the connection so far; any thread may read them while the strand adds to them. No other
    // memory is published through them, so relaxed order suffices.
    uint64_t bytes_received() const noexcept { return bytes_received_.load(std::memory_order_relaxed); }
    uint64_t bytes_sent() const noexcept { return bytes_sent_.load(std::memory_order_relaxed); }
    void add_received(uint64_t count) noexcept { bytes_received_.fetch_add(count, std::memory_order_relaxed); }
    void add_sent(uint64_t count) noexcept { bytes_sent_.fetch_add(count, std::memory_order_relaxed); }

    OrvixSrv::Threading& pool_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    mutable OrvixSrv::Mutex state_mutex_;
    mutable OrvixSrv::Mutex write_mutex_;
    // Swapped whole under the state lock when the configuration changes; never null.
    std::shared_ptr<WebServerSettings const> settings_ GUARDED_BY(state_mutex_);
    OrvixSrv::ClientInfo client_info_ GUARDED_BY(state_mutex_);
    OrvixSrv::Session session_ GUARDED_BY(state_mutex_);
    // Waiting or in flight, at most the connection's bound of queued writes.
    std::deque<WriteQueueItem> write_queue_ GUARDED_BY(write_mutex_);
    uint64_t read_timer_ = 0;
    uint64_t idle_timer_ = 0;
    uint64_t close_timer_ = 0;
    // Strand only: a read armed the read timer and nothing has cancelled it since. A request whose head and
    // body came in one read never arms it, and its steps then leave the pool's timers alone.
    bool read_timer_armed_ = false;
    void cancel_read_timer() {
        if (!read_timer_armed_) return;
        read_timer_armed_ = false;
        pool_.cancel_timer(read_timer_);
    }
    // How long the rest of the HTTP request being received may take, which the read timer runs to. Strand
    // only, but for the bytes a body read in flight has brought, which its progress sets.
    RequestDeadline request_deadline_;

private:
    uint32_t socket_id_ = 0;
    std::atomic<uint64_t> bytes_received_{0};
    std::atomic<uint64_t> bytes_sent_{0};
    // The context outlives the socket made on it.
    std::shared_ptr<boost::asio::io_context> io_context_;
    std::shared_ptr<Socket> socket_;
};

extern template class ConnectionStream<PlainSocket>;
extern template class ConnectionStream<TlsSocket>;

}  // namespace OrvixWebSrv
