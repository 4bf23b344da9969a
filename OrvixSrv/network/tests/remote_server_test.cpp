// The remote server connection over a plain socket on 127.0.0.1, without a host: how each way an attempt can
// end is reported (the upgrade promise, the kept error, the running state, the status callback), and one
// whole exchange of text messages with a peer that speaks just enough WebSocket.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "Helper/base64.h"
#include "Helper/threading.h"
#include "network/remote_server.h"
#include "patience.h"
#include "remote_server_connection.h"

namespace OrvixSrv::s2s {
namespace {

using tcp = boost::asio::ip::tcp;
using Testing::eventually;

constexpr int64_t kLimitNs = 5'000'000'000;

// What a connection told its owner.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> statuses;
    std::vector<std::string> texts;

    std::vector<std::string> status_list() {
        std::lock_guard<std::mutex> const lock(mutex);
        return statuses;
    }
    std::vector<std::string> text_list() {
        std::lock_guard<std::mutex> const lock(mutex);
        return texts;
    }
};

class RemoteServerConnection : public ::testing::Test {
protected:
    std::shared_ptr<RemoteServerBase> make(std::string const& url) {
        // What the configuration would give; without a host the record has only what is set here.
        OrvixWebSrv::WebServerSettings settings;
        settings.keep_alive = Timespan(int64_t{30'000'000'000});
        settings.socket_timeout = Timespan(int64_t{30'000'000'000});
        settings.max_http_header_size = 65536;
        settings.max_request_size = 1 << 20;
        settings.max_sessions = -1;
        return make_plain_remote_server("Peer", false, nullptr, url, std::move(settings), pool_);
    }
    void connect(RemoteServerBase& connection, Timespan limit = Timespan(kLimitNs)) {
        connection.connect(
            [reports = reports_](std::string const& domain, std::string const& status) {
                std::lock_guard<std::mutex> const lock(reports->mutex);
                reports->statuses.push_back(domain + " " + status);
            },
            RequestCallback(),
            [reports = reports_](std::string const& text, ErrorValue) {
                std::lock_guard<std::mutex> const lock(reports->mutex);
                if (!text.empty()) reports->texts.push_back(text);
            },
            limit);
    }
    static ResultPair upgrade_of(RemoteServerBase& connection) {
        auto future = connection.upgrade_promise()->get_future();
        if (!future.timed_wait(boost::posix_time::seconds(60))) return ResultPair(ErrorValue::UNEXPECTED, "no outcome");
        return future.get();
    }
    // A port that nothing listens on.
    static uint16_t closed_port() {
        boost::asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        return probe.local_endpoint().port();
    }

    Threading pool_{2};
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

TEST_F(RemoteServerConnection, attempts_that_cannot_connect_say_why_once) {
    struct Case {
        std::string url;
        ErrorValue kept;
        std::string kept_text;
        bool stopped;
    };
    Case const cases[] = {
        // The connect fails: the system's text is kept, and the attempt is over.
        {"ws://127.0.0.1:" + std::to_string(closed_port()) + "/", ErrorValue::NETWORK, "Connection refused", true},
        // Nothing to connect to, found before any connect: nothing is kept.
        {"ws:///OrvixServer", ErrorValue::SUCCESS, "", false},
        // A TLS scheme never goes out without TLS.
        {"wss://127.0.0.1:" + std::to_string(closed_port()) + "/", ErrorValue::REMOTE_CONNECT, kSecureSchemeOnPlainText,
         false},
    };
    for (Case const& c : cases) {
        std::shared_ptr<RemoteServerBase> const connection = make(c.url);
        connect(*connection);
        EXPECT_EQ(upgrade_of(*connection).result(), ErrorValue::REMOTE_CONNECT) << c.url;
        ResultPair const kept = connection->last_error();
        EXPECT_EQ(kept.result(), c.kept) << c.url;
        EXPECT_EQ(std::string(kept.text()), c.kept_text) << c.url;
        EXPECT_EQ(connection->wait_for_stop(0), c.stopped) << c.url;
        EXPECT_FALSE(connection->is_connected());
        // The first error stays.
        connection->set_error(ResultPair(ErrorValue::UNEXPECTED, "later"));
        if (c.kept != ErrorValue::SUCCESS) {
            EXPECT_EQ(connection->last_error().result(), c.kept) << c.url;
        }
        EXPECT_EQ(connection->send("x"), c.stopped ? ErrorValue::API : ErrorValue::SUCCESS) << c.url;
        connection->disconnect();
    }
}

// A peer that takes the connection but never answers its upgrade: the connect returns once the socket is
// connected, and the owner's cancel ends the wait for the upgrade.
TEST_F(RemoteServerConnection, a_silent_peer_leaves_the_upgrade_to_the_owners_cancel) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::shared_ptr<RemoteServerBase> const connection =
        make("ws://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/OrvixServer");
    connect(*connection);
    tcp::socket accepted(io);
    acceptor.accept(accepted);
    EXPECT_EQ(reports_->status_list(), std::vector<std::string>{"Peer Connected"});
    EXPECT_FALSE(connection->is_connected());
    connection->cancel();
    EXPECT_EQ(upgrade_of(*connection).result(), ErrorValue::REMOTE_CONNECT);
    connection->disconnect();
    EXPECT_EQ(reports_->status_list(), (std::vector<std::string>{"Peer Connected", "Peer Disconnected"}));
    EXPECT_TRUE(connection->wait_for_stop(std::chrono::milliseconds(Testing::kPatience).count()));
}

// Reads one frame of the client, unmasked; "" when the socket ends first.
std::pair<uint8_t, std::string> read_client_frame(tcp::socket& socket) {
    boost::system::error_code error;
    std::array<uint8_t, 2> head{};
    boost::asio::read(socket, boost::asio::buffer(head), error);
    if (error) return {0, {}};
    uint64_t length = head[1] & 0x7F;
    if (length == 126) {
        std::array<uint8_t, 2> extended{};
        boost::asio::read(socket, boost::asio::buffer(extended), error);
        length = (uint64_t{extended[0]} << 8) | extended[1];
    }
    std::array<uint8_t, 4> mask{};
    boost::asio::read(socket, boost::asio::buffer(mask), error);
    std::string payload(length, '\0');
    boost::asio::read(socket, boost::asio::buffer(payload), error);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return {static_cast<uint8_t>(head[0] & 0x0F), payload};
}

void write_server_frame(tcp::socket& socket, uint8_t opcode, std::string const& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | opcode));
    frame.push_back(static_cast<char>(payload.size()));
    frame += payload;
    boost::asio::write(socket, boost::asio::buffer(frame));
}

// The 101 answer to a client's upgrade request.
std::string upgrade_answer(std::string const& request) {
    std::size_t const at = request.find("Sec-Websocket-Key: ");
    std::string const key = at == std::string::npos ? "" : request.substr(at + 19, 24);
    std::string const joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<unsigned char const*>(joined.data()), joined.size(), digest);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           Encoding::base64_encode(digest, digest + SHA_DIGEST_LENGTH) + "\r\n\r\n";
}

std::string server_frame(std::string const& payload) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    frame.push_back(static_cast<char>(payload.size()));
    return frame + payload;
}

std::string read_upgrade_request(tcp::socket& socket) {
    boost::asio::streambuf head;
    boost::asio::read_until(socket, head, "\r\n\r\n");
    return std::string(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
}

// A peer that sends its first frame in the same segment as its 101 (as an extension process may): that frame
// and every later one arrive whole.
TEST_F(RemoteServerConnection, frames_that_come_with_the_upgrade_answer_leave_the_later_frames_whole) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::thread peer([&] {
        tcp::socket socket(io);
        acceptor.accept(socket);
        std::string const request = read_upgrade_request(socket);
        boost::asio::write(socket, boost::asio::buffer(upgrade_answer(request) + server_frame("first")));
        auto const [opcode, payload] = read_client_frame(socket);
        if (opcode == 0x1) write_server_frame(socket, 0x1, "echo " + payload);
        read_client_frame(socket);
    });
    std::shared_ptr<RemoteServerBase> const connection =
        make("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/");
    connect(*connection);
    ASSERT_EQ(upgrade_of(*connection).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(eventually([&] { return !reports_->text_list().empty(); }));
    EXPECT_EQ(connection->send("hello"), ErrorValue::SUCCESS);
    EXPECT_TRUE(eventually([&] { return reports_->text_list().size() >= 2; }));
    EXPECT_EQ(reports_->text_list(), (std::vector<std::string>{"first", "echo hello"}));
    connection->disconnect();
    peer.join();
}

// A peer that refuses the upgrade ends the owner's wait for it at once.
TEST_F(RemoteServerConnection, a_refused_upgrade_ends_the_wait_for_it) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::thread peer([&] {
        tcp::socket socket(io);
        acceptor.accept(socket);
        read_upgrade_request(socket);
        std::string const refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::asio::write(socket, boost::asio::buffer(refusal));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
    std::shared_ptr<RemoteServerBase> const connection =
        make("ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/?token=wrong");
    // A time limit far beyond the patience of upgrade_of: only the refusal can end the wait in time.
    connect(*connection, Timespan(int64_t{3600} * 1'000'000'000));
    EXPECT_EQ(upgrade_of(*connection).result(), ErrorValue::REMOTE_CONNECT);
    peer.join();
    EXPECT_TRUE(connection->wait_for_stop(std::chrono::milliseconds(Testing::kPatience).count()));
}

// The connection as the extension-process connection uses it: a message callback, text both ways, and the
// close of `disconnect` answered by the peer.
TEST_F(RemoteServerConnection, an_upgraded_connection_carries_text_both_ways_and_closes_cleanly) {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    std::atomic<bool> closed_by_client{false};
    std::string target;
    std::thread peer([&] {
        tcp::socket socket(io);
        acceptor.accept(socket);
        std::string const request = read_upgrade_request(socket);
        target = request.substr(0, request.find("\r\n"));
        boost::asio::write(socket, boost::asio::buffer(upgrade_answer(request)));
        for (;;) {
            auto const [opcode, payload] = read_client_frame(socket);
            if (opcode == 0x1) write_server_frame(socket, 0x1, "echo " + payload);
            if (opcode == 0x8) {
                closed_by_client = payload.size() >= 2 && payload.substr(2) == kDomainShuttingDown;
                write_server_frame(socket, 0x8, payload.substr(0, 2));
            }
            if (opcode == 0 || opcode == 0x8) break;
        }
    });

    std::shared_ptr<RemoteServerBase> const connection =
        make("http://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/path?token=t1");
    connect(*connection);
    EXPECT_EQ(upgrade_of(*connection).result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(connection->is_connected());
    EXPECT_EQ(connection->send("hello"), ErrorValue::SUCCESS);
    EXPECT_TRUE(eventually([&] { return !reports_->text_list().empty(); }));
    EXPECT_EQ(reports_->text_list(), std::vector<std::string>{"echo hello"});
    connection->disconnect();
    peer.join();
    EXPECT_TRUE(closed_by_client.load());
    EXPECT_EQ(target, "GET /path?token=t1 HTTP/1.1");
    EXPECT_TRUE(connection->wait_for_stop(std::chrono::milliseconds(Testing::kPatience).count()));
    EXPECT_EQ(reports_->status_list(),
              (std::vector<std::string>{"Peer Connected", "Peer Upgraded", "Peer Disconnected"}));
}

}  // namespace
}  // namespace OrvixSrv::s2s
