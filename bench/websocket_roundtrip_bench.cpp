// WebSocket round trips: our listener behind a host that answers every request at once, against a bare
// Boost.Beast WebSocket echo server written here (asynchronous, a strand per connection, as its users write
// one). Both listen on free 127.0.0.1 ports in this process, each on the same number of threads. One load
// client of our own (plain Asio, masked frames as a browser sends them, no compression offered to either)
// drives each with 1 and with 64 connections for --seconds N (default 10): every connection sends a small
// JSON request, awaits the answer, and sends the next. Our side goes the whole way for each message: frame
// reading, decoding into a request, session binding, flood protection, the request entry, the host's
// dispatch, encoding the answer and writing it. The peer only echoes, which is the floor any server has to
// pay for a round trip.
//
//   websocket_roundtrip_bench [--seconds N]
//
// Prints round trips per second per case and server, then `ratio <smallest ours/peer>`. A run where an
// answer is missing, wrong or an error gives no ratio.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "WebSrv/server.h"
#include "beast_echo_peer.h"
#include "fake_command_host.h"
#include "web_bench_support.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The client's threads: fewer than the connections, as one load generator drives many sockets.
constexpr unsigned kClientThreads = 2;
// The WebSocket path of our listener.
constexpr char kPath[] = "/OrvixServer";

// ---- The peer: a bare Beast WebSocket echo server

using bench_peer::BeastEchoConnection;

// ---- The load client

// What one run of the client found; `problem` is empty when every answer was right.
struct RunResult {
    uint64_t round_trips = 0;
    std::string problem;
};

class LoadRun;

// One client connection: the opening handshake, then request, answer, request... until the run's end.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(asio::io_context& io, LoadRun& run, uint32_t seed) : socket_(io), run_(run), random_(seed) {}

    void open(unsigned short port);
    void begin();
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    void read_upgrade_answer();
    void send_request();
    std::string frame(uint8_t opcode, std::string const& payload);
    void read_frame_header();
    void read_frame_rest(std::size_t extra, uint64_t length);
    void on_message(std::string const& text);
    void fail(std::string const& problem);

    tcp::socket socket_;
    LoadRun& run_;
    std::mt19937 random_;
    std::string head_text_;
    std::string out_;
    // A frame header of the server (2 bytes, then up to 8 of length; its frames are never masked), then the
    // payload of that frame, then the message it belongs to.
    uint8_t header_[10] = {};
    uint8_t opcode_ = 0;
    std::string payload_;
    std::string message_;
    uint64_t next_id_ = 1;
    bool checked_ = false;
};

// One run: `connections` client connections against one port, for `seconds` after all of them are open.
class LoadRun {
public:
    LoadRun(unsigned short port, bool ours, std::size_t connections, int seconds)
        : port_(port), ours_(ours), connections_(connections), seconds_(seconds) {}

    RunResult run() {
        auto guard = asio::make_work_guard(io_);
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < kClientThreads; ++i) threads.emplace_back([this] { io_.run(); });
        for (std::size_t i = 0; i < connections_; ++i) {
            clients_.push_back(std::make_shared<ClientConnection>(io_, *this, static_cast<uint32_t>(i + 1)));
            clients_.back()->open(port_);
        }
        RunResult result;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_for(lock, std::chrono::seconds(10),
                                   [this] { return open_ == connections_ || failed(); })) {
                problem_ = std::to_string(connections_ - open_) + " connections not opened";
            }
        }
        if (!failed()) {
            deadline_ = Clock::now() + std::chrono::seconds(seconds_);
            for (auto const& client : clients_) asio::post(io_, [client] { client->begin(); });
            std::unique_lock<std::mutex> lock(mutex_);
            if (!changed_.wait_until(lock, deadline_ + std::chrono::seconds(5),
                                     [this] { return done_ == connections_ || failed(); })) {
                problem_ = std::to_string(connections_ - done_) + " connections without an answer at the end";
            }
        }
        for (auto const& client : clients_) asio::post(io_, [client] { client->close(); });
        guard.reset();
        io_.stop();
        for (std::thread& thread : threads) thread.join();
        result.round_trips = round_trips_.load();
        std::lock_guard<std::mutex> const lock(mutex_);
        result.problem = problem_;
        return result;
    }

    bool ours() const { return ours_; }
    Clock::time_point deadline() const { return deadline_; }
    void count_round_trip() { round_trips_.fetch_add(1, std::memory_order_relaxed); }
    void opened() { step(open_); }
    void finished() { step(done_); }
    void fail(std::string const& problem) {
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            if (problem_.empty()) problem_ = problem;
        }
        changed_.notify_all();
    }

private:
    bool failed() const { return !problem_.empty(); }
    void step(std::size_t& counter) {
        {
            std::lock_guard<std::mutex> const lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }

    asio::io_context io_;
    unsigned short port_;
    bool ours_;
    std::size_t connections_;
    int seconds_;
    std::vector<std::shared_ptr<ClientConnection>> clients_;
    std::atomic<uint64_t> round_trips_{0};
    Clock::time_point deadline_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t open_ = 0;
    std::size_t done_ = 0;
    std::string problem_;
};

void ClientConnection::fail(std::string const& problem) { run_.fail(problem); }

void ClientConnection::open(unsigned short port) {
    socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                          [self = shared_from_this(), port](boost::system::error_code error) {
                              if (error) return self->fail("connect: " + error.message());
                              self->socket_.set_option(tcp::no_delay(true), error);
                              // A fixed key: the server checks its form, and the client does not check
                              // the accept value (a wrong upgrade shows in the status line).
                              self->out_ = std::string("GET ") + kPath +
                                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                           "Sec-WebSocket-Version: 13\r\n\r\n";
                              asio::async_write(self->socket_, asio::buffer(self->out_),
                                                [self](boost::system::error_code written, std::size_t) {
                                                    if (written) return self->fail("upgrade: " + written.message());
                                                    self->read_upgrade_answer();
                                                });
                          });
}

// The answer to the upgrade, read up to the end of its head; the server sends nothing more before a request.
void ClientConnection::read_upgrade_answer() {
    asio::async_read_until(socket_, asio::dynamic_buffer(head_text_), "\r\n\r\n",
                           [self = shared_from_this()](boost::system::error_code error, std::size_t size) {
                               if (error) return self->fail("upgrade answer: " + error.message());
                               std::string const status = self->head_text_.substr(0, self->head_text_.find('\r'));
                               if (status.rfind("HTTP/1.1 101", 0) != 0 || self->head_text_.size() != size) {
                                   return self->fail("upgrade answered \"" + status + "\"");
                               }
                               self->run_.opened();
                           });
}

void ClientConnection::begin() { send_request(); }

void ClientConnection::send_request() {
    out_ = frame(0x1, R"({"requestType":"ReadWrite","id":)" + std::to_string(next_id_) +
                          R"(,"commands":[{"symbol":"Plant.Line1::Motor4"}]})");
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                          if (error) return self->fail("write: " + error.message());
                          self->read_frame_header();
                      });
}

// One masked frame with FIN set, under a fresh key as browsers send them.
std::string ClientConnection::frame(uint8_t opcode, std::string const& payload) {
    std::string bytes;
    bytes.reserve(payload.size() + 8);
    bytes.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        bytes.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        bytes.push_back(static_cast<char>(0x80 | 126));
        bytes.push_back(static_cast<char>(payload.size() >> 8));
        bytes.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    uint32_t const key = random_();
    char const mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16), static_cast<char>(key >> 8),
                          static_cast<char>(key)};
    bytes.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) bytes.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return bytes;
}

void ClientConnection::read_frame_header() {
    asio::async_read(socket_, asio::buffer(header_, 2),
                     [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                         if (error) return self->fail("read: " + error.message());
                         uint8_t const length = self->header_[1] & 0x7F;
                         if ((self->header_[1] & 0x80) != 0) return self->fail("a masked frame from the server");
                         if (length < 126) return self->read_frame_rest(0, length);
                         self->read_frame_rest(length == 126 ? 2 : 8, 0);
                     });
}

// The extended length, when there is one, then the payload.
void ClientConnection::read_frame_rest(std::size_t extra, uint64_t length) {
    if (extra != 0) {
        asio::async_read(socket_, asio::buffer(header_ + 2, extra),
                         [self = shared_from_this(), extra](boost::system::error_code error, std::size_t) {
                             if (error) return self->fail("read: " + error.message());
                             uint64_t value = 0;
                             for (std::size_t i = 0; i < extra; ++i) value = (value << 8) | self->header_[2 + i];
                             if (value > (16u << 20)) return self->fail("an answer over 16 MB");
                             self->read_frame_rest(0, value);
                         });
        return;
    }
    payload_.resize(length);
    asio::async_read(socket_, asio::buffer(payload_),
                     [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                         if (error) return self->fail("read: " + error.message());
                         bool const fin = (self->header_[0] & 0x80) != 0;
                         uint8_t const opcode = self->header_[0] & 0x0F;
                         switch (opcode) {
                         case 0x9: {
                             // A ping between answers: its pong goes out at once; the next request waits for the answer anyway.
                             std::string const pong = self->frame(0xA, self->payload_);
                             boost::system::error_code ignored;
                             asio::write(self->socket_, asio::buffer(pong), ignored);
                             return self->read_frame_header();
                         }
                         case 0xA: return self->read_frame_header();
                         case 0x8: return self->fail("closed by the server");
                         case 0x0:
                         case 0x1:
                         case 0x2:
                             if (opcode != 0x0) self->message_.clear();
                             self->message_ += self->payload_;
                             if (!fin) return self->read_frame_header();
                             return self->on_message(self->message_);
                         default: return self->fail("opcode " + std::to_string(opcode) + " from the server");
                         }
                     });
}

// The answer to the request in flight: checked once per connection, then counted while the run lasts.
void ClientConnection::on_message(std::string const& text) {
    if (!checked_) {
        std::string const id = "\"id\":" + std::to_string(next_id_);
        if (text.find(id) == std::string::npos) return fail("the answer lacks " + id + ": " + text.substr(0, 200));
        if (run_.ours() && text.find("\"error\":") != std::string::npos) {
            return fail("an error answer: " + text.substr(0, 200));
        }
        checked_ = true;
    }
    if (Clock::now() > run_.deadline()) return run_.finished();
    run_.count_round_trip();
    ++next_id_;
    send_request();
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    if (!web_bench::parse_seconds(argc, argv, seconds)) {
        std::fprintf(stderr, "usage: websocket_roundtrip_bench [--seconds N]\n");
        return 2;
    }
    std::vector<web_bench::Figure> figures;
    {
        // The tests' host answers every request at once, as it came, through the connection's answer slot.
        OrvixWebSrv::testing::FakeCommandHost host(web_bench::kServerThreads);
        OrvixSrv::initialize_api(&host);
        web_bench::configure(host);
        auto const ours = std::make_shared<OrvixWebSrv::PlainServer>(&host, "127.0.0.1", "0",
                                                                     OrvixSrv::Testing::make_json_request_codec());
        ours->start();
        web_bench::PeerServer peer(web_bench::kServerThreads, [](tcp::socket socket) {
            std::make_shared<BeastEchoConnection>(std::move(socket))->start();
        });
        unsigned short const our_port = static_cast<unsigned short>(std::stoi(ours->port()));

        std::printf("websocket_roundtrip_bench: %d s per run; each server on %u threads, the client on %u\n", seconds,
                    web_bench::kServerThreads, kClientThreads);
        for (std::size_t const connections : {std::size_t{1}, std::size_t{64}}) {
            web_bench::Figure figure;
            figure.case_name = std::to_string(connections) + (connections == 1 ? " connection" : " connections");
            struct Side {
                char const* name;
                unsigned short port;
                bool ours;
                double* figure;
            };
            for (Side const side :
                 {Side{"ours", our_port, true, &figure.ours}, Side{"peer", peer.port(), false, &figure.peer}}) {
                RunResult const result = LoadRun(side.port, side.ours, connections, seconds).run();
                *side.figure = static_cast<double>(result.round_trips) / seconds;
                std::printf("%-15s %-4s %12.0f round trips/s%s%s\n", figure.case_name.c_str(), side.name, *side.figure,
                            result.problem.empty() ? "" : "  INVALID: ", result.problem.c_str());
                std::fflush(stdout);
                if (!result.problem.empty() && figure.valid) {
                    figure.valid = false;
                    figure.note = std::string(side.name) + ": " + result.problem;
                }
            }
            figures.push_back(figure);
        }
        ours->stop(5000);
    }
    web_bench::print_ratio(figures);
    return 0;
}
