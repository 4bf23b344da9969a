/*
 * Opens loopback listeners and runs one self-owning session per accepted connection. A router
 * session reads frames whose header gives their size, hands each decoded request to the shared
 * Simulator and queues the encoded reply, at once or after a simulated delay. A control session
 * passes text lines to the same Simulator and writes each answer back. Handlers hold a shared_ptr
 * to their session, so it lives as long as a read, write or timer is pending. There is no lock or
 * strand, so the I/O context must be run by a single thread, and the Simulator must outlive the
 * sessions.
 */
#include "sim_server.h"

#include <array>
#include <deque>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "pyx_wire/router_address.h"

namespace PyxSim {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A control line longer than this ends the control connection.
constexpr std::size_t kMaxControlLine = 1024 * 1024;

// Only the family and the port come from the text; the address itself is built from the loopback
// constants, so a listener cannot end up on another interface.
std::optional<tcp::endpoint> loopback_endpoint(std::string_view text) {
    std::optional<ZtPyx::Wire::RouterAddress> const address = ZtPyx::Wire::parse_router_address(text, true);
    if (!address) return std::nullopt;
    if (address->ipv6) return tcp::endpoint(asio::ip::address_v6::loopback(), address->port);
    return tcp::endpoint(asio::ip::address_v4::loopback(), address->port);
}

std::string endpoint_text(tcp::endpoint const& endpoint) {
    std::string const port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[::1]:" + port : endpoint.address().to_string() + ":" + port;
}

// One port of a client: frames in, replies out in the order their answers are due.
class RouterSession : public std::enable_shared_from_this<RouterSession> {
public:
    RouterSession(tcp::socket socket, Simulator& simulator) : socket_(std::move(socket)), simulator_(simulator) {}

    void start() { read_header(); }

private:
    void read_header() {
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(header_), [self](boost::system::error_code error, std::size_t) {
            if (error) return self->close();
            // The size counts the header as well, since read_body reads the difference. An
            // unreadable or zero size leaves no way to find the next frame, so the connection
            // ends.
            std::optional<std::size_t> const size = ZtPyx::Wire::frame_size(self->header_);
            if (!size || *size == 0) return self->close();
            self->frame_.assign(self->header_.begin(), self->header_.end());
            self->frame_.resize(*size);
            self->read_body();
        });
    }

    void read_body() {
        auto self = shared_from_this();
        asio::async_read(socket_, asio::buffer(frame_.data() + header_.size(), frame_.size() - header_.size()),
                         [self](boost::system::error_code error, std::size_t) {
                             if (error) return self->close();
                             self->answer();
                         });
    }

    void answer() {
        ZtPyx::Wire::Request request;
        if (!ZtPyx::Wire::decode(frame_, request)) return close();
        Simulator::Outcome outcome = simulator_.handle(request);
        if (outcome.drop) return close();
        auto reply = std::make_shared<std::vector<uint8_t>>(ZtPyx::Wire::encode(outcome.reply));
        if (outcome.latency_ms == 0) {
            send(std::move(reply));
        } else {
            // The handler captures its own timer: without that the timer would be destroyed at the
            // end of this block and the wait cancelled.
            auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(),
                                                              std::chrono::milliseconds(outcome.latency_ms));
            auto self = shared_from_this();
            timer->async_wait([self, timer, reply](boost::system::error_code error) mutable {
                if (!error) self->send(std::move(reply));
            });
        }
        // The next request is read without waiting for a delayed reply, so a request answered
        // after 0 ms overtakes an earlier one that takes 100 ms.
        read_header();
    }

    void send(std::shared_ptr<std::vector<uint8_t>> frame) {
        // A timer can fire after close, and its reply is then dropped.
        if (!socket_.is_open()) return;
        queue_.push_back(std::move(frame));
        // A size of 1 means no write was running. With more queued, the handler in write_next goes
        // on to this frame, so two writes do not interleave on the socket.
        if (queue_.size() == 1) write_next();
    }

    void write_next() {
        auto self = shared_from_this();
        // The frame stays at the front of the queue until it is written, because the buffer only
        // refers to its bytes.
        asio::async_write(socket_, asio::buffer(*queue_.front()), [self](boost::system::error_code error, std::size_t) {
            if (error) return self->close();
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->write_next();
        });
    }

    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
        queue_.clear();
    }

    tcp::socket socket_;
    Simulator& simulator_;
    std::array<uint8_t, ZtPyx::Wire::kHeaderSize> header_{};
    std::vector<uint8_t> frame_;
    std::deque<std::shared_ptr<std::vector<uint8_t>>> queue_;
};

class ControlSession : public std::enable_shared_from_this<ControlSession> {
public:
    ControlSession(tcp::socket socket, Simulator& simulator)
        : socket_(std::move(socket)), simulator_(simulator), input_(kMaxControlLine) {}

    void start() { read_line(); }

private:
    void read_line() {
        auto self = shared_from_this();
        asio::async_read_until(socket_, input_, '\n', [self](boost::system::error_code error, std::size_t size) {
            // Returning without a new read drops the last reference, which destroys the session
            // and closes its socket. A line cut short by the peer closing is not run.
            if (error) return;
            // size reaches up to and including the newline. input_ may already hold part of the
            // next line, so just that many bytes are consumed.
            std::string line(asio::buffers_begin(self->input_.data()), asio::buffers_begin(self->input_.data()) + size);
            self->input_.consume(size);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            self->output_ = self->simulator_.control(line) + "\n";
            // The next line is read after this write ends, so output_ is not overwritten while it
            // is being sent.
            asio::async_write(self->socket_, asio::buffer(self->output_),
                              [self](boost::system::error_code write_error, std::size_t) {
                                  if (!write_error) self->read_line();
                              });
        });
    }

    tcp::socket socket_;
    Simulator& simulator_;
    asio::streambuf input_;
    std::string output_;
};

}  // namespace

struct SimulatorServer::Impl {
    Impl(Simulator& simulator, asio::io_context& io) : simulator(simulator), io(io) {}

    template <typename Session>
    std::optional<std::string> open(std::string_view address, std::unique_ptr<tcp::acceptor>& acceptor,
                                    std::string& error) {
        std::optional<tcp::endpoint> const endpoint = loopback_endpoint(address);
        if (!endpoint) {
            error = "'" + std::string(address) + "' is not 127.0.0.1:PORT or [::1]:PORT";
            return std::nullopt;
        }
        boost::system::error_code failure;
        acceptor = std::make_unique<tcp::acceptor>(io);
        acceptor->open(endpoint->protocol(), failure);
        if (!failure) acceptor->set_option(tcp::acceptor::reuse_address(true), failure);
        if (!failure) acceptor->bind(*endpoint, failure);
        if (!failure) acceptor->listen(asio::socket_base::max_listen_connections, failure);
        if (failure) {
            error = "cannot listen on " + std::string(address) + ": " + failure.message();
            return std::nullopt;
        }
        accept<Session>(*acceptor);
        // Asks the acceptor rather than the request, so that port 0 comes back as the port the
        // system chose.
        return endpoint_text(acceptor->local_endpoint());
    }

    template <typename Session>
    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](boost::system::error_code error, tcp::socket socket) {
            // Destroying or replacing the acceptor aborts the wait. By then this and acceptor may
            // be gone, so neither may be touched.
            if (error == asio::error::operation_aborted) return;
            if (!error) {
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                // start runs after make_shared because shared_from_this needs an owning
                // shared_ptr, which does not exist yet inside the constructor.
                std::make_shared<Session>(std::move(socket), simulator)->start();
            }
            accept<Session>(acceptor);
        });
    }

    Simulator& simulator;
    asio::io_context& io;
    std::unique_ptr<tcp::acceptor> router;
    std::unique_ptr<tcp::acceptor> control;
};

SimulatorServer::SimulatorServer(Simulator& simulator, asio::io_context& io)
    : impl_(std::make_unique<Impl>(simulator, io)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SimulatorServer::~SimulatorServer() = default;

std::optional<std::string> SimulatorServer::listen(std::string_view address, std::string& error) {
    return impl_->open<RouterSession>(address, impl_->router, error);
}

std::optional<std::string> SimulatorServer::listen_control(std::string_view address, std::string& error) {
    return impl_->open<ControlSession>(address, impl_->control, error);
}

}  // namespace PyxSim
