// The minimal HTTP listener and its connections: the request limits, the bound address, the error answer,
// the connections' lifetime and the listener's stop, driven over real sockets on the loopback address.

#include "WebSrv/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Helper/json_text.h"
#include "OrvixSrv/Value.h"
#include "patience.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::Testing::kPatience;
using Status = TcpConnection::RequestStatus;

// Checks request texts on their own first, then talks to running listeners through blocking client
// sockets. make_server builds, starts and records a listener, the fixture's two threads run the
// shared io_context, and OkConnection supplies the answers. The server closes after its answer, so
// read_to_close can take the close as the end of the text. Listeners are stopped before the
// context is, and the threads are joined last. Fields given to head_with must each end in CRLF,
// because it adds only the blank line that ends the head.
std::string head_with(std::string const& fields) { return "POST /x HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n"; }

TEST(MinimalHttpRequest, completeness_under_the_limits) {
    struct Case {
        std::string text;
        Status status;
    };
    // Exactly as long as a head may be, so that one more byte crosses the limit.
    std::string const unfinished(TcpConnection::kMaxHeadSize, 'a');
    // The blank line does not count towards the head limit: kMaxHeadSize bytes followed by it are
    // complete, one byte more is invalid even before the blank line arrives. A body may have up to
    // 1048576 bytes; 1048577 is refused from the head alone, without waiting for the body.
    // 18446744073709551616 is 2 to the power of 64 and no longer fits a 64-bit number. Blanks
    // around the length are accepted, signs and a second number are not, and bytes beyond the
    // length do no harm to completeness.
    Case const cases[] = {
        {"", Status::Incomplete},
        {"GET / HTTP/1.1\r\n", Status::Incomplete},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Complete},
        // Bytes after a head without a length are no body.
        {"GET / HTTP/1.1\r\n\r\nleft over", Status::Complete},
        {unfinished, Status::Incomplete},
        {unfinished + "a", Status::Invalid},
        {unfinished + "\r\n\r\n", Status::Complete},
        {unfinished + "a\r\n\r\n", Status::Invalid},
        {head_with("Content-Length: 5\r\n") + "abc", Status::Incomplete},
        {head_with("Content-Length: 5\r\n") + "abcde", Status::Complete},
        {head_with("Content-Length:  5 \r\n") + "abcdef", Status::Complete},
        {head_with("Content-Length: 0\r\n"), Status::Complete},
        {head_with("Content-Length: 1048576\r\n"), Status::Incomplete},
        {head_with("Content-Length: 1048577\r\n"), Status::Invalid},
        {head_with("Content-Length: 18446744073709551616\r\n"), Status::Invalid},
        {head_with("Content-Length: five\r\n"), Status::Invalid},
        {head_with("Content-Length: +5\r\n") + "abcde", Status::Invalid},
        {head_with("Content-Length: -1\r\n"), Status::Invalid},
        {head_with("Content-Length: 5 5\r\n") + "abcde", Status::Invalid},
        // Two lengths, whatever their values and however their names are written.
        {head_with("Content-Length: 3\r\ncontent-length : 3\r\n") + "abc", Status::Invalid},
    };
    for (Case const& c : cases) {
        // The long texts are one run of the same letter, so only their last 40 characters tell the
        // rows apart.
        SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(c.text.size() - 40) : c.text);
        EXPECT_EQ(TcpConnection::check_request(c.text), c.status);
    }
}

// Answers "ok" to every request; "/fail" answers nothing, with the error text the request's body gives.
class OkConnection : public TcpConnection {
public:
    using TcpConnection::TcpConnection;
    // Fills either answer.error or answer.response, never both. An empty body behind /fail leaves
    // both empty, which the error test uses for its second round.
    void handle_request(RequestAnswer& answer, std::string const& request) override {
        if (request.rfind("POST /fail", 0) == 0) {
            // The 4 skips the CRLF CRLF that ends the head, leaving the body alone.
            answer.error = request.substr(request.find("\r\n\r\n") + 4);
            return;
        }
        std::string head;
        // The length 2 has to match the two characters appended after the head.
        make_response_header(head, "text/plain", 2, "utf-8", {}, 200);
        answer.response.assign(head.begin(), head.end());
        answer.response.push_back('o');
        answer.response.push_back('k');
    }
    std::string server_name() const override { return "Test"; }
};

// A context run by two threads for the whole test, as the listener's users run theirs.
class MinimalHttpServerTest : public ::testing::Test {
protected:
    // The order matters. Stopping the listeners comes first, while the threads still run their
    // handlers. Dropping the work guard and stopping the context then lets both run() calls
    // return, and the joins must follow because destroying a joinable std::thread ends the
    // program. Tests may have stopped a listener already, so this relies on a second stop() being
    // harmless.
    void TearDown() override {
        // A listener that is not stopped keeps itself in its pending accept.
        for (auto const& server : servers_) server->stop();
        work_.reset();
        context_->stop();
        for (std::thread& thread : threads_) thread.join();
    }

    // An address that cannot be used makes the constructor throw, and then nothing is recorded. A
    // recorded listener is stopped in TearDown even if the test leaves early through a failed
    // ASSERT.
    std::shared_ptr<HttpServer<OkConnection>> make_server(HttpServerSettings settings) {
        auto server = std::make_shared<HttpServer<OkConnection>>(context_, std::move(settings));
        server->start();
        servers_.push_back(server);
        return server;
    }

    std::vector<std::shared_ptr<HttpServerBase>> servers_;

    std::shared_ptr<boost::asio::io_context> context_ = std::make_shared<boost::asio::io_context>();
    // Without this guard run() would return at once, as the context has no work until the first
    // listener starts. It must stay declared after context_, which it uses, and before threads_,
    // which depend on it.
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_ =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            context_->get_executor());
    // Declared last, so that the context and its guard exist before the threads start in this
    // initializer.
    std::vector<std::thread> threads_ = [this] {
        std::vector<std::thread> threads;
        // Each thread holds its own shared_ptr to the context, not a pointer to the fixture.
        for (int i = 0; i < 2; ++i) threads.emplace_back([context = context_] { context->run(); });
        return threads;
    }();
};

// A client socket on 127.0.0.1; -1 when the connect failed.
int connect_to(uint16_t port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() ends up here as well, since connecting on descriptor -1 fails too.
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes (or the patience ends: then "<open>" is appended).
std::string read_to_close(int fd) {
    std::string received;
    // One deadline for the whole read: bytes that keep coming do not extend it.
    auto const deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return received + "<open>";
        pollfd wait{fd, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t const got = ::recv(fd, buffer, sizeof buffer, 0);
        // A reset counts as a close, just like an orderly end. A server that closes with unread
        // bytes pending can cause one.
        if (got <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

void send_text(int fd, std::string const& text) {
    // With MSG_NOSIGNAL a closed peer makes the send fail instead of killing the test with
    // SIGPIPE. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

TEST_F(MinimalHttpServerTest, port_zero_binds_a_free_port_and_the_base_url_names_it) {
    auto const server = make_server(HttpServerSettings("127.0.0.1", 0));
    ASSERT_NE(server->bound_port(), 0);
    EXPECT_EQ(server->base_url(), "http://127.0.0.1:" + std::to_string(server->bound_port()));
    server->stop();

    // The canonical text of the address, in brackets.
    std::shared_ptr<HttpServer<OkConnection>> v6;
    try {
        // The long spelling 0:0::1 is given on purpose, so that the ::1 expected below shows the
        // address was rewritten.
        v6 = make_server(HttpServerSettings("0:0::1", 0));
    } catch (boost::system::system_error const& error) {
        // Marks the whole test as skipped, although the IPv4 part above has already run.
        GTEST_SKIP() << "no IPv6 loopback here: " << error.what();
    }
    EXPECT_EQ(v6->address_text(), "::1");
    EXPECT_EQ(v6->base_url(), "http://[::1]:" + std::to_string(v6->bound_port()));
}

TEST_F(MinimalHttpServerTest, construction_failures_name_their_step) {
    // Stays listening during the loop, which keeps its port occupied for the bind row.
    auto const taken = make_server(HttpServerSettings("127.0.0.1", 0));
    struct Case {
        HttpServerSettings settings;
        std::string step;
    };
    // A host has to be a numeric address: localhost is not resolved but fails at the address step,
    // as the empty host does.
    Case const cases[] = {
        {HttpServerSettings("127.0.0.1", taken->bound_port()), "bind"},
        {HttpServerSettings("localhost", 0), "address"},
        {HttpServerSettings("", 0), "address"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.settings.host);
        try {
            // Built directly and never started, as only the constructor is expected to throw.
            HttpServer<OkConnection> server(context_, c.settings);
            ADD_FAILURE() << "built";
        } catch (boost::system::system_error const& error) {
            // rfind with position 0 matches only at the start, so the message must begin with the
            // step and a colon.
            EXPECT_EQ(std::string(error.what()).rfind(c.step + ":", 0), 0u) << error.what();
        }
    }
}

TEST_F(MinimalHttpServerTest, the_error_answer_is_valid_json_for_every_control_byte) {
    auto const server = make_server(HttpServerSettings("127.0.0.1", 0));
    std::string message = "say \"no\"\n\tnow \\ ";
    // Appends the 31 bytes from 0x01 to 0x1f to the 16 characters above, so the first request
    // announces a Content-Length of 47.
    for (char c = 1; c < 0x20; ++c) message += c;
    for (std::string const& error : {message, std::string()}) {
        int const fd = connect_to(server->bound_port());
        ASSERT_GE(fd, 0);
        // The length makes the server wait for the whole body, which OkConnection then hands back
        // as the error text.
        send_text(fd, "POST /fail HTTP/1.1\r\nContent-Length: " + std::to_string(error.size()) + "\r\n\r\n" + error);
        std::string const answer = read_to_close(fd);
        ::close(fd);
        ASSERT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
        std::string const body = answer.substr(answer.find("\r\n\r\n") + 4);
        // The announced length must equal the bytes received after the head, so it has to count
        // the JSON after escaping.
        EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        OrvixSrv::Value parsed;
        ASSERT_EQ(OrvixSrv::Json::parse_into(body, OrvixSrv::ValueRef(parsed), "answer").result(),
                  OrvixSrv::ErrorValue::SUCCESS)
            << body;
        // Parsing must give back the original bytes, and an empty error text is reported as
        // "unexpected".
        EXPECT_EQ(std::string(parsed["error"].get_string()), error.empty() ? "unexpected" : error);
    }
}

TEST_F(MinimalHttpServerTest, the_lifetime_bounds_the_whole_connection_not_each_read) {
    HttpServerSettings settings("127.0.0.1", 0);
    settings.timeout_ms = 300;
    auto const server = make_server(settings);
    // A silent client, and one that keeps sending an unfinished head, are both closed without an answer. The
    // lifetime runs from the accept, so the time is taken before the connect, not after it.
    auto const start = std::chrono::steady_clock::now();
    int const silent = connect_to(server->bound_port());
    int const trickling = connect_to(server->bound_port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickling, 0);
    // Sends a byte about every 50 ms, so no pause comes near the 300 ms limit. It ends early once
    // a send fails because the server has closed.
    std::thread sender([trickling] {
        for (int i = 0; i < 50; ++i) {
            if (::send(trickling, "a", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    EXPECT_EQ(read_to_close(silent), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(read_to_close(trickling), "");
    // Joined before the descriptor is closed, so the thread cannot write to a closed or reused
    // number.
    sender.join();
    ::close(silent);
    ::close(trickling);
}

TEST_F(MinimalHttpServerTest, stop_twice_is_one_stop) {
    auto const server = make_server(HttpServerSettings("127.0.0.1", 0));
    uint16_t const port = server->bound_port();
    int const open = connect_to(port);
    ASSERT_GE(open, 0);
    // The connection is accepted before the stop closes it.
    int const probe = connect_to(port);
    ASSERT_GE(probe, 0);
    send_text(probe, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_NE(read_to_close(probe).find("\r\n\r\nok"), std::string::npos);
    ::close(probe);

    server->stop();
    EXPECT_TRUE(server->stopped());
    // The connection never sent a request, so the stop closes it without an answer.
    EXPECT_EQ(read_to_close(open), "");
    ::close(open);
    server->stop();
    EXPECT_TRUE(server->stopped());
    // The listening socket is gone, so a new connect is refused.
    EXPECT_EQ(connect_to(port), -1);
}

// The connections are built by hand and no listener runs in this test, so nothing takes a number
// between the two. Neither is started, which leaves the state at New.
TEST_F(MinimalHttpServerTest, connections_take_serial_numbers) {
    HttpServerSettings const settings("127.0.0.1", 0);
    OkConnection const first(*context_, settings);
    OkConnection const second(*context_, settings);
    EXPECT_GT(first.id(), 0);
    EXPECT_EQ(second.id(), first.id() + 1);
    EXPECT_EQ(first.state(), TcpConnection::State::New);
}

}  // namespace
}  // namespace OrvixWebSrv
