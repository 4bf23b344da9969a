// The WebSocket objects on a real connection: a driver accepts one connection on 127.0.0.1, answers the
// upgrade with the handshake and runs the frames through the message objects, their read and write callables
// bound to the socket. A client of the system's Python WebSocket library talks to it as a browser would; a
// raw client sends the malformed frames of the case table.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio.hpp>

#include "websocket_cases.h"
#include "websocket_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::close_code_of;
using testing::Event;
using testing::expect_frames;
using testing::FrameSession;
using testing::kCaseMessageLimit;
using testing::make_response;
using testing::parsed_request;
using testing::read_frames;
using testing::server_frame_fault;
using testing::wire_cases;
using testing::WireCase;
using testing::WrittenFrame;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// SO_RCVTIMEO bounds each single recv, not a whole exchange: any arriving data starts the wait
// anew. When it expires, recv returns -1, which ends the loops here that go on only for a positive
// count.
void set_receive_timeout(int fd, int seconds) {
    timeval timeout{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Supplies the socket I/O that FrameSession leaves to its subclass. Socket errors become plain
// return values rather than exceptions. The socket is held by reference and must outlive the
// session; serve() declares it first for that reason.
class SocketSession : public FrameSession {
public:
    SocketSession(WebSocketContext& context, tcp::socket& socket) : FrameSession(context), socket_(socket) {}

protected:
    // Blocks until all `count` bytes are there. A stream that ends sooner gives false, although
    // part of `out` may already be filled.
    bool read_exact(uint8_t* out, std::size_t count) override {
        boost::system::error_code error;
        asio::read(socket_, asio::buffer(out, count), error);
        return !error;
    }
    // Returns as soon as some bytes have arrived, possibly fewer than `count`; 0 stands for both
    // the end of the stream and an error.
    std::size_t read_some(uint8_t* out, std::size_t count) override {
        boost::system::error_code error;
        std::size_t const read = socket_.read_some(asio::buffer(out, count), error);
        return error ? 0 : read;
    }
    // asio::write goes on until the whole buffer is sent or fails; a failure is not passed on to
    // the caller.
    void write_bytes(std::vector<uint8_t> const& bytes) override {
        boost::system::error_code error;
        asio::write(socket_, asio::buffer(bytes), error);
    }
    // Half-closes and drains what the peer still sends: closing with unread input resets the connection,
    // which can discard the Close frame before the peer has read it.
    void close_stream() override {
        boost::system::error_code error;
        socket_.shutdown(tcp::socket::shutdown_send, error);
        set_receive_timeout(socket_.native_handle(), 5);
        char scratch[4096];
        // Ends when the peer closes (0), or on an error or five silent seconds (-1).
        while (::recv(socket_.native_handle(), scratch, sizeof scratch, 0) > 0) {}
        socket_.close(error);
    }

private:
    tcp::socket& socket_;
};

// Serves one connection on a thread of its own.
class OneConnectionServer {
public:
    // The member initializers have already bound the listening socket, so a client may connect
    // before serve() reaches accept. The context must be filled before the thread starts, because
    // serve() uses it without a lock.
    explicit OneConnectionServer(bool deflate, int32_t limit) {
        context.permessage_deflate = deflate;
        context.max_message_size = limit;
        thread_ = std::thread([this] { serve(); });
    }
    ~OneConnectionServer() { finish(); }

    uint16_t port() const { return port_; }

    // Waits for the connection to end; a client that never came is replaced by one that closes at once.
    void finish() {
        // A second call finds the thread already joined, so the destructor may follow a test's own
        // finish().
        if (!thread_.joinable()) return;
        // serve() may still be blocked in accept, and the join below would then never return. The
        // substitute connection releases it; its immediate close ends the head read, leaving
        // status 0.
        if (!accepted_) {
            int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = loopback(port_);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::close(fd);
        }
        thread_.join();
    }

    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        return address;
    }

    // Filled by the server thread without a lock: read these only after finish(), whose join makes
    // them visible. Status stays 0 when no complete request head arrived.
    WebSocketContext context;
    int status = 0;
    std::vector<uint8_t> written;
    std::vector<Event> events;

private:
    void serve() {
        tcp::socket socket(io_);
        boost::system::error_code error;
        acceptor_.accept(socket, error);
        accepted_ = true;
        if (error) return;
        std::string head;
        char byte = 0;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
            // Reading byte by byte stops exactly behind the blank line, so frames sent right after
            // the head stay in the socket for the session.
            if (asio::read(socket, asio::buffer(&byte, 1), error) != 1) return;
            head.push_back(byte);
        }
        auto request = parsed_request(head);
        auto response = make_response();
        context.handshake(*request, *response);
        response->render_header();
        status = response->result();
        asio::write(socket, asio::buffer(response->header_buffer()), error);
        // On a refused upgrade no session runs, and `written` and `events` stay empty.
        if (status != 101 || error) return;
        SocketSession session(context, socket);
        session.run();
        written = session.written;
        events = session.events;
    }

    // The declaration order matters: the acceptor needs the io_context, and port_ asks the
    // acceptor which port the system chose for 0.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    uint16_t port_ = acceptor_.local_endpoint().port();
    std::atomic<bool> accepted_{false};
    std::thread thread_;
};

TEST(WebSocketSocket, python_client_exchanges_compressed_messages) {
    if (std::system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the python3-websockets package is not installed";
    }
    OneConnectionServer server(true, 1 << 20);
    // If the client hangs, timeout ends it with a nonzero status, so the test fails instead of
    // blocking.
    std::string const command =
        "timeout 120 /usr/bin/python3 " WEBSRV_TEST_DIR "/websocket_client.py " + std::to_string(server.port());
    int const exit_status = std::system(command.c_str());
    server.finish();
    EXPECT_EQ(exit_status, 0);
    EXPECT_EQ(server.status, 101);
    EXPECT_EQ(server.context.extensions.count("permessage-deflate"), 1u);

    std::vector<Event::Kind> kinds;
    for (Event const& e : server.events) kinds.push_back(e.kind);
    // An assertion that stops the test, since the lines below index into the events. The
    // fragmented message counts as one Text event.
    ASSERT_EQ(kinds, (std::vector<Event::Kind>{Event::Text, Event::Text, Event::Text, Event::Ping, Event::Close}));
    EXPECT_EQ(server.events[0].payload, "0123456789");
    EXPECT_GE(server.events[1].payload.size(), 100u * 1024u);
    EXPECT_EQ(server.events[2].payload, "first fragment \xC3\xA4 second \xE2\x82\xAC third \xF0\x9F\x98\x80");
    EXPECT_EQ(server.events[3].payload, "ping payload");
    EXPECT_EQ(server.events[4].code, 1000);

    auto const frames = read_frames(server.written);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 5u);
    for (WrittenFrame const& f : *frames) {
        EXPECT_EQ(server_frame_fault(f, true), "");
        EXPECT_TRUE(f.fin);
        // RSV1 marks a compressed message, so the three text answers must carry it and the Pong
        // and Close must not.
        EXPECT_EQ(f.rsv1, f.opcode == Opcode::Text);
    }
    EXPECT_EQ(frames->at(3).opcode, Opcode::Pong);
    EXPECT_EQ(close_code_of(frames->back()), 1000);
}

// A raw client: sends the upgrade and the frames, then reads everything until the server closes.
std::vector<uint8_t> raw_exchange(uint16_t port, bool deflate, std::vector<uint8_t> const& frames, int& status) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = OneConnectionServer::loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    // Only a ceiling: the server closes once it has answered every frame.
    set_receive_timeout(fd, 60);
    std::string head = "GET /OrvixServer HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (deflate) head += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    head += "\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer;
    char byte = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &byte, 1, 0) == 1) answer.push_back(byte);
    status = answer.rfind("HTTP/1.1 101", 0) == 0 ? 101 : 0;
    std::size_t sent = 0;
    // send may take only part of the data. The server may also close before all frames are out;
    // MSG_NOSIGNAL turns that into an error return instead of a fatal signal, and what it answered
    // is still read below.
    while (sent < frames.size()) {
        ssize_t const n = ::send(fd, frames.data() + sent, frames.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::vector<uint8_t> received;
    uint8_t buffer[4096];
    for (;;) {
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.insert(received.end(), buffer, buffer + n);
    }
    ::close(fd);
    return received;
}

TEST(WebSocketSocket, wire_cases_over_a_socket) {
    for (WireCase const& c : wire_cases()) {
        // Each case gets its own server, as one serves a single connection.
        OneConnectionServer server(c.deflate, kCaseMessageLimit);
        int status = 0;
        std::vector<uint8_t> const received = raw_exchange(server.port(), c.deflate, c.input, status);
        server.finish();
        ASSERT_EQ(status, 101) << c.name;
        // What the client read must equal what the session wrote, byte for byte, so a Close frame
        // lost while closing would show here.
        EXPECT_EQ(received, server.written) << c.name;
        expect_frames(c, received);
    }
}

}  // namespace
}  // namespace OrvixWebSrv
