#pragma once

// The peer of the WebSocket benchmarks: one connection of a bare Boost.Beast WebSocket echo server, written as
// its users write one (asynchronous, permessage-deflate off, each message sent back as it came, text or
// binary). The acceptor hands it a socket on a strand of its own.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <cstddef>
#include <memory>
#include <utility>

namespace bench_peer {

class BeastEchoConnection : public std::enable_shared_from_this<BeastEchoConnection> {
public:
    explicit BeastEchoConnection(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

    void start() {
        stream_.async_accept([self = shared_from_this()](boost::beast::error_code error) {
            if (!error) self->read();
        });
    }

private:
    void read() {
        stream_.async_read(buffer_, [self = shared_from_this()](boost::beast::error_code error, std::size_t) {
            if (error) return;
            self->stream_.text(self->stream_.got_text());
            self->stream_.async_write(self->buffer_.data(), [self](boost::beast::error_code written, std::size_t) {
                if (written) return;
                self->buffer_.consume(self->buffer_.size());
                self->read();
            });
        });
    }

    boost::beast::websocket::stream<boost::beast::tcp_stream> stream_;
    boost::beast::flat_buffer buffer_;
};

}  // namespace bench_peer
