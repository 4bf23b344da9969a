// The one-connection WebSocket server of extension processes, with WebSocket clients of its own on 127.0.0.1:
// the write queue before and after a connection, the callback of a written message, the rate window, an
// oversized and a binary message, stop and start again, and the TLS branch with a certificate made for it.

#include "WebSrv/beast_websocket_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "Helper/ssl/self_signed_certificates.h"
#include "Helper/ssl/tls.h"

namespace OrvixSrv::WebSrv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An upper bound for a failing run only: the waits return as soon as their condition holds.
constexpr auto kEventPatience = std::chrono::seconds(30);
constexpr char kTestToken[] = "t0k3n";

// The server's events as lines, in order, and a way to wait for them.
class EventLog {
public:
    void add(std::string line) {
        {
            std::lock_guard const lock(mutex_);
            lines_.push_back(std::move(line));
        }
        // Notifies after the lock is released, so the woken test thread does not run straight into
        // a held mutex.
        changed_.notify_all();
    }
    // Waits until the log holds `count` lines; their copy.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate covers lines added before the wait began as well as spurious wake-ups. On
        // a time-out the lines logged so far are returned, and since `count` is a minimum there
        // can also be more, which is why tests compare the size as well.
        changed_.wait_for(lock, kEventPatience, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::vector<std::string> copy() {
        std::lock_guard const lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Runs the server's io_context on a thread of its own while the test thread plays the client. The
// callbacks write to events_ from the server's side, and the test reads it through the log's lock.
// Because server_ is declared last it is destroyed first, while io_ and events_ still exist.
class BeastWebsocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SSL::OpenSslInit::instance();
        runner_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        // The pointer is null when a test ends before make_server, as a failed certificate
        // assertion would do.
        if (server_) server_->stop();
        work_.reset();
        // Makes run() return without waiting for outstanding handlers; without it the join below
        // could block on pending work.
        io_.stop();
        runner_.join();
    }

    void make_server(BeastWebsocketServer::Settings settings) {
        BeastWebsocketServer::Callbacks callbacks;
        callbacks.on_connect = [this] { events_.add("connect"); };
        callbacks.on_message = [this](std::string const& text) { events_.add("message " + text); };
        callbacks.on_disconnect = [this](std::string const& reason) { events_.add("disconnect " + reason); };
        callbacks.on_error = [this](std::string const& operation, std::string const& message, int32_t code) {
            events_.add("error " + operation + " " + message + " " + std::to_string(code));
        };
        settings.token = kTestToken;
        // Port 0 lets the system choose a free port, so parallel runs do not collide; tests ask
        // port() for the real one. The strand keeps the handlers that run on it from overlapping.
        server_ = std::make_unique<BeastWebsocketServer>(
            asio::make_strand(io_), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), callbacks, settings);
    }

    std::string target() const { return std::string("/?token=") + kTestToken; }

    asio::io_context io_;
    // Keeps run() from returning while there is nothing to do yet, as the thread starts in SetUp
    // before any server exists.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread runner_;
    EventLog events_;
    std::unique_ptr<BeastWebsocketServer> server_;
};

// A plain client on the server's port, handshake done.
struct PlainClient {
    // Uses blocking calls on its own io_context, which therefore needs no thread and no run(). A
    // failed connect or handshake throws and fails the test.
    explicit PlainClient(uint16_t port, std::string const& target) : socket(io) {
        socket.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.handshake("127.0.0.1", target);
    }
    std::string read() {
        beast::flat_buffer buffer;
        socket.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }
    asio::io_context io;
    beast::websocket::stream<tcp::socket> socket;
};

TEST_F(BeastWebsocketServerTest, messages_wait_for_a_connection_and_go_out_in_order) {
    BeastWebsocketServer::Settings settings;
    // Five places for six messages: "queued 0" to "queued 4" wait in the queue, and "queued 5" is
    // refused.
    settings.max_write_queue = 5;
    make_server(settings);
    uint16_t const port = server_->port();
    // The port is known before start(), so the constructor has already settled it.
    EXPECT_NE(port, 0);
    std::mutex written_mutex;
    std::vector<int> written;
    for (int i = 0; i < 6; ++i) {
        server_->send("queued " + std::to_string(i), [&, i] {
            // The callbacks can run on the server's thread while the test thread polls the vector,
            // hence the mutex.
            std::lock_guard const lock(written_mutex);
            written.push_back(i);
        });
    }
    // The sixth did not fit: it is reported, and its callback runs all the same.
    EXPECT_EQ(events_.wait_for(1), (std::vector<std::string>{"error write_queue Write queue full -1"}));
    server_->start();
    EXPECT_EQ(server_->port(), port);
    PlainClient client(port, target());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.read(), "queued " + std::to_string(i));
    // A client can read a message before the server has run its callback, so the test polls until
    // all six are in. The lock lives for one pass of the loop, which leaves the callbacks room to
    // take it.
    auto const deadline = std::chrono::steady_clock::now() + kEventPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard const lock(written_mutex);
        if (written.size() == 6) break;
    }
    {
        std::lock_guard const lock(written_mutex);
        // The refused message 5 comes first because its callback did not wait for a connection;
        // the others follow in the order they were sent.
        EXPECT_EQ(written, (std::vector<int>{5, 0, 1, 2, 3, 4}));
    }
    // A binary message reaches the owner as the same bytes.
    client.socket.binary(true);
    // The length is given because the literal holds a zero byte; without it the string would end
    // after "a".
    std::string const bytes("a\0b", 3);
    client.socket.write(asio::buffer(bytes));
    // Index 2, after the queue error and the connect.
    EXPECT_EQ(events_.wait_for(3)[2], "message " + bytes);
    client.socket.close(beast::websocket::close_code::normal);
    std::vector<std::string> const lines = events_.wait_for(4);
    EXPECT_EQ(lines[1], "connect");
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back().rfind("disconnect ", 0), 0u) << lines.back();
}

TEST_F(BeastWebsocketServerTest, the_rate_window_lets_the_limit_in_and_drops_the_peer_at_the_next_message) {
    BeastWebsocketServer::Settings settings;
    // The log must then hold 13 lines: one connect, ten messages, the rate error and the
    // disconnect.
    settings.max_messages_per_second = 10;
    make_server(settings);
    server_->start();
    PlainClient client(server_->port(), target());
    EXPECT_EQ(events_.wait_for(1)[0], "connect");
    for (int i = 0; i < 11; ++i) {
        boost::system::error_code ignored;
        // Errors are ignored because the server may drop the connection while the client is still
        // writing. The temporary string lives until the blocking write returns, so the buffer
        // stays valid.
        client.socket.write(asio::buffer("m" + std::to_string(i)), ignored);
    }
    std::vector<std::string> const lines = events_.wait_for(13);
    ASSERT_EQ(lines.size(), 13u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[1 + i], "message m" + std::to_string(i));
    EXPECT_EQ(lines[11], "error rate_limit Message rate limit exceeded -1");
    EXPECT_EQ(lines[12], "disconnect Rate limit exceeded");
}

TEST_F(BeastWebsocketServerTest, a_message_above_the_limit_ends_the_connection_with_a_read_error) {
    BeastWebsocketServer::Settings settings;
    settings.max_message_size = 16;
    make_server(settings);
    server_->start();
    {
        PlainClient client(server_->port(), target());
        boost::system::error_code failed;
        // 64 bytes against a limit of 16. Whether this write itself succeeds does not matter; the
        // read below shows the outcome.
        client.socket.write(asio::buffer(std::string(64, 'x')), failed);
        // The server closes with "too big"; the client answers the close and goes.
        beast::flat_buffer buffer;
        // Beast handles control frames inside a read, so this call is what receives the server's
        // close frame and answers it. It then fails with `closed`, and reason() holds the code the
        // server sent.
        client.socket.read(buffer, failed);
        EXPECT_EQ(failed, beast::websocket::error::closed);
        EXPECT_EQ(client.socket.reason().code, beast::websocket::close_code::too_big);
    }
    std::vector<std::string> const lines = events_.wait_for(3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].rfind("error read ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("disconnect ", 0), 0u) << lines[2];
}

TEST_F(BeastWebsocketServerTest, stop_ends_the_connection_quietly_and_start_listens_again_on_the_same_port) {
    make_server({});
    server_->start();
    uint16_t const port = server_->port();
    {
        PlainClient client(port, target());
        EXPECT_EQ(events_.wait_for(1)[0], "connect");
        // The client is connected but not reading, so it does not answer a close frame here; the
        // disconnect event has to arrive all the same.
        server_->stop();
        std::vector<std::string> const lines = events_.wait_for(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].rfind("disconnect ", 0), 0u) << lines[1];
    }
    auto const deadline = std::chrono::steady_clock::now() + kEventPatience;
    while (server_->port() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Port 0 marks the server as no longer listening. The loop above polls for it because the
    // event log has no line for the end of listening.
    EXPECT_EQ(server_->port(), 0);
    server_->start();
    // The server was built with port 0, yet a restart must take the port it was first given and
    // not a new one.
    EXPECT_EQ(server_->port(), port);
    PlainClient again(port, target());
    EXPECT_EQ(events_.wait_for(3)[2], "connect");
    // Neither the stop nor the new start reported anything but the connection's own events.
    for (std::string const& line : events_.copy()) EXPECT_EQ(line.rfind("error", 0), std::string::npos) << line;
}

TEST_F(BeastWebsocketServerTest, the_tls_branch_serves_the_same_protocol) {
    std::vector<uint8_t> root_certificate;
    std::vector<uint8_t> root_key;
    std::vector<uint8_t> certificate;
    std::vector<uint8_t> key;
    // The root signs the server's certificate: the server gets the certificate and its key, the
    // client only the root certificate.
    ASSERT_EQ(Certificates::create_server_certificate(
                  root_certificate, root_key, certificate, key,
                  Timespan(std::chrono::nanoseconds(std::chrono::hours(24)).count()), 2048, {"https://127.0.0.1:1"})
                  .result(),
              ErrorValue::SUCCESS);
    BeastWebsocketServer::Settings settings;
    settings.use_tls = true;
    settings.certificate_chain = certificate;
    settings.private_key = key;
    make_server(settings);
    server_->start();

    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // This root is the only authority the client knows, so with verify_peer the TLS handshake
    // succeeds only if the server presents a certificate that chains to it.
    context.add_certificate_authority(asio::buffer(root_certificate));
    context.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<asio::ssl::stream<tcp::socket>> client(io, context);
    beast::get_lowest_layer(client).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    // The layers open from the bottom up: TCP connect, TLS handshake, then the WebSocket
    // handshake, which already travels encrypted.
    client.next_layer().handshake(asio::ssl::stream_base::client);
    client.handshake("127.0.0.1", target());
    EXPECT_EQ(events_.wait_for(1)[0], "connect");
    // Sent only after the connect event; one message each way shows that both directions work over
    // TLS.
    server_->send("over tls");
    beast::flat_buffer buffer;
    client.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "over tls");
    client.write(asio::buffer(std::string("back")));
    EXPECT_EQ(events_.wait_for(2)[1], "message back");
}

}  // namespace
}  // namespace OrvixSrv::WebSrv
