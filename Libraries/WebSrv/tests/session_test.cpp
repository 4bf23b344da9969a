/*
 * Runs sessions against real loopback sockets and compares what a client reads with what the fake
 * host logged and counted. In the plain tests, connect() opens a listener, accepts a client into a
 * new session and starts it, and the blocking client then sends raw HTTP text and checks the raw
 * answer. The TLS tests do these steps themselves, with a certificate made for each test. The fake
 * host is one object shared by all tests, so settings are put in place before the connection that
 * should see them. The connections work alongside the test thread, so their log entries, counters
 * and states are polled with eventually().
 */
#include "WebSrv/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/binary_data.h"
#include "WebSrv/file_host.h"
#include "WebSrv/session_counters.h"
#include "fake_command_host.h"
#include "receive_budget.h"
#include "test_io.h"

namespace OrvixWebSrv {
namespace {

using boost::asio::ip::tcp;
using OrvixSrv::EndpointInfo;
using OrvixSrv::ErrorValue;
using testing::eventually;
using testing::fake_host;
using testing::FakeCommandHost;
using testing::kPatience;
using testing::LoggedEntry;
using testing::run;

// The entries of one connection: its socket id is the second parameter of every connection entry.
std::size_t count_for(std::string const& name, uint32_t socket_id) {
    // Entries are looked up by name first and then compared as text, because the logged parameters
    // are strings. An entry with fewer than two parameters is passed over instead of being
    // indexed, so a name that is also logged without a connection does no harm here.
    std::size_t found = 0;
    for (LoggedEntry const& entry : fake_host().entries_named(name)) {
        if (entry.parameters.size() >= 2 && entry.parameters[1] == std::to_string(socket_id)) ++found;
    }
    return found;
}

// A status answer's head: its status line, the standard server header, and "Connection: close" when it
// closes the connection.
::testing::AssertionResult is_status_answer(std::string const& answer, std::string const& status, bool closes) {
    // The prefix covers the first two lines, so the server header has to stand directly behind the
    // status line. An answer with the right status and another order of headers fails too.
    if (!answer.starts_with("HTTP/1.1 " + status + "\r\nServer: Velmar HMI Server\r\n")) {
        return ::testing::AssertionFailure() << answer;
    }
    // The comparison fails both ways: when the header is there but not expected, and when it is
    // expected but absent. Starting the search text with a line break ties the match to the
    // beginning of a header line.
    if ((answer.find("\r\nConnection: close\r\n") != std::string::npos) != closes) {
        return ::testing::AssertionFailure() << answer;
    }
    // On failure the whole answer is streamed into the result, so the test log shows what arrived,
    // including an empty answer after a silent close.
    return ::testing::AssertionSuccess();
}

// Answers without the standard lines every answer carries (server, ranges, cookie, keep-alive, date, cache
// control, the diagnostics' timing): what is left is what the request decided, "Connection: close" included.
std::string essentials(std::string const& answers) {
    // Lines are dropped by a case-sensitive prefix. The entry for Connection includes its value,
    // which is why "Connection: keep-alive" goes and "Connection: close" stays. A new standard
    // header has to be added here, or every exact comparison through essentials() sees it.
    static constexpr std::string_view kStandard[] = {
        "Server: ", "Accept-Ranges: ", "Set-Cookie: ",   "Connection: keep-alive",
        "Date: ",   "Cache-Control: ", "Server-Timing: "};
    std::string kept;
    std::size_t at = 0;
    while (at < answers.size()) {
        std::size_t const end = answers.find("\r\n", at);
        // Whatever follows the last line break is body text and is kept as it is. For
        // "...\r\n\r\nabc" the empty line is kept as a bare line break and "abc" is then added
        // here.
        if (end == std::string::npos) {
            kept += answers.substr(at);
            break;
        }
        std::string_view const line = std::string_view(answers).substr(at, end - at);
        bool standard = false;
        for (std::string_view const prefix : kStandard) standard = standard || line.starts_with(prefix);
        // The empty line that ends a head matches no prefix and so survives, which keeps the heads
        // of several answers apart. A body without a line break runs straight into the next status
        // line, as in "abcHTTP/1.1 200 OK", and expected texts have to be written that way.
        if (!standard) kept.append(line).append("\r\n");
        at = end + 2;
    }
    return kept;
}

// A blocking client socket. Its reads wait for what must come up to half the patience, which the connection
// tests' idle and read waits exceed: a close it sees is the connection's decision, not its idle timer's.
class BlockingClient {
public:
    // With `from` given, the client binds to that address before it connects, and port 0 leaves
    // the port to the system. That is how a test chooses the peer address the session sees. The
    // socket has to be opened by hand first, since an unopened socket cannot be bound.
    explicit BlockingClient(tcp::endpoint const& to, std::string const& from = {}) : socket_(io_) {
        socket_.open(to.protocol());
        if (!from.empty()) socket_.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        socket_.connect(to);
        // Without this the kernel may hold back small sends and join them, and the tests that send
        // a head or a chunk in pieces would no longer make the session read in pieces.
        socket_.set_option(tcp::no_delay(true));
        // Whole seconds, divided as integers, so the patience has to be at least two seconds: a
        // result of 0 would mean no time limit at all to SO_RCVTIMEO. The reads below call ::recv
        // directly, so that a limit that has run out shows as -1 and ends the read.
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count() / 2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    void send(std::string const& text) { boost::asio::write(socket_, boost::asio::buffer(text)); }

    // Reads until `count` answers (heads with their empty line) have arrived, the peer closes or the time runs
    // out; the answers here carry no body.
    std::string answers(std::size_t count = 1) {
        // Returns everything received, which can include body bytes or part of a later answer
        // behind the counted heads. Nothing is kept for the next call, so a caller that expects a
        // body has to take the bytes already read into account.
        std::string text;
        auto const complete = [&] {
            std::size_t found = 0;
            // Each search goes on four characters behind the last find, so one empty line is never
            // counted twice. The text is counted from its start after each read, which also finds
            // a terminator split over two reads.
            for (std::size_t at = text.find("\r\n\r\n"); at != std::string::npos; at = text.find("\r\n\r\n", at + 4)) {
                ++found;
            }
            return found >= count;
        };
        while (!complete()) {
            std::array<char, 4096> buffer{};
            ssize_t const got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
            // Zero is the peer's close and -1 a run-out time or a reset. Both return the text so
            // far without reporting an error, and the caller's comparison then fails on the short
            // answer.
            if (got <= 0) break;
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return text;
    }

    // Reads exactly `size` bytes or what arrives before the peer closes or the time runs out.
    std::string bytes(std::size_t size) {
        // Never asks the socket for more than is still wanted, so bytes behind `size` stay there
        // for the next read. A size of 0 returns at once without touching the socket, as happens
        // when the body came together with its head.
        std::string text;
        while (text.size() < size) {
            std::array<char, 65536> buffer{};
            ssize_t const got =
                ::recv(socket_.native_handle(), buffer.data(), std::min(buffer.size(), size - text.size()), 0);
            if (got <= 0) break;
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return text;
    }

    // True when the peer closes without sending anything more.
    bool closed() {
        // Only an orderly close gives 0. A byte that arrives gives 1 and is consumed, while a
        // reset or a run-out time gives -1, and all of these count as not closed.
        char byte = 0;
        return ::recv(socket_.native_handle(), &byte, 1, 0) == 0;
    }

    // True when nothing arrives and the peer does not close within `window`. A wrong close comes right behind
    // the answer, so a slow machine can only make this miss one, never fail a connection that stays.
    bool stays_open(std::chrono::milliseconds window = std::chrono::milliseconds(2000)) {
        // A close makes the socket readable just as data does, so a result of 0 rules out both.
        // The call takes the full window when the connection stays, which adds two seconds to a
        // passing test that uses the default.
        pollfd ready{socket_.native_handle(), POLLIN, 0};
        return ::poll(&ready, 1, static_cast<int>(window.count())) == 0;
    }

    // Sends a reset instead of a close.
    void reset() {
        ::linger abort{1, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        // Linger switched on with a time of zero turns this close into an abort that sends a reset
        // and drops unsent data, so the option has to be set before it.
        socket_.close();
    }

    tcp::socket& socket() { return socket_; }

private:
    // Declared before the socket, which is built from it and has to be destroyed first. The client
    // makes only blocking calls, so nothing ever runs this context.
    boost::asio::io_context io_;
    tcp::socket socket_;
};

// Fixture of the plain connection tests. Sessions made through connect() are remembered in
// `sessions_`, so that TearDown() can end them and wait for them. A session that a test builds
// itself is not in that list and has to be ended or dropped by the test.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCommandHost& host = fake_host();
        OrvixSrv::initialize_api(&host);
        host.reset_for_connection_tests();
        // Connections of earlier tests stay counted until their timers let go of them; the counts a test
        // compares must not move under it.
        EXPECT_TRUE(eventually([] { return open_session_count() == 0; }));
    }

    void TearDown() override {
        // Every connection of the test has ended before the next one starts counting.
        for (auto& session : sessions_) session->begin_terminate();
        // Asking for the end is not enough, since the session reaches its final state later on its
        // own. Going on earlier would let a finishing connection change the shared host's counters
        // and entries during the next test.
        EXPECT_TRUE(eventually([this] {
            for (auto& session : sessions_) {
                if (session->state() != SessionState::Terminated) return false;
            }
            return true;
        }));
    }

    WebServerSettings settings() {
        WebServerSettings settings(&fake_host());
        // A placeholder: connect() replaces it with the port of the listener it opens. Settings
        // used without connect() keep the 0.
        settings.port = 0;
        settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        return settings;
    }

    // A listening socket on `address`, the session accepted from a client connected to it, and the start.
    template <class SessionType = PlainSession>
    std::shared_ptr<SessionType> connect(WebServerSettings settings, std::unique_ptr<BlockingClient>& client,
                                         ErrorValue expected = ErrorValue::SUCCESS, ServerBase* base = nullptr,
                                         std::string const& address = "127.0.0.1", std::string const& from = {}) {
        // The listener lives for this one call, and port 0 lets the system pick a free port, so
        // tests never compete for a fixed one. The settings take over the chosen port before the
        // session is built from them.
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address(address), 0));
        settings.port = acceptor.local_endpoint().port();
        auto session = std::make_shared<SessionType>(&fake_host(), base, std::move(settings));
        // The client can connect before accept() is called, on the same thread, because the system
        // completes the connection in the listener's backlog. The accept below then finds it
        // waiting.
        client = std::make_unique<BlockingClient>(acceptor.local_endpoint(), from);
        acceptor.accept(session->tcp_socket());
        EXPECT_EQ(session->start(false, "", ""), expected);
        // The list holds plain sessions only. For another session type this line is left out at
        // compile time, and the caller has to see to the end of that session.
        if constexpr (std::is_same_v<SessionType, PlainSession>) sessions_.push_back(session);
        return session;
    }

    // A message object whose frame buffer holds `text`, for writes that need no HTTP bookkeeping.
    std::shared_ptr<WebSocketRequest> frame(PlainSession& session, std::string const& text) {
        // The session has to be owned by a shared_ptr already, because shared_from_this() fails on
        // one that is not. The text goes out exactly as given, without a frame header, which is
        // why the write tests can compare the received bytes directly.
        auto message = std::make_shared<WebSocketRequest>(&context_, nullptr, nullptr, session.shared_from_this(), 0);
        message->data().assign(text.begin(), text.end());
        return message;
    }

    // Serves only the listeners in connect(), whose accept is a blocking call, so it is never run.
    // The sessions are built without it.
    boost::asio::io_context io_;
    // Messages from frame() are built on its address. Declared before `sessions_`, it is destroyed
    // after the sessions, which may still hold such messages.
    WebSocketContext context_;
    std::vector<std::shared_ptr<PlainSession>> sessions_;
};

// A complete request without a body and without a Connection header, so under HTTP/1.1 the
// connection is expected to stay open behind it.
constexpr char kGet[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// No client was ever accepted into the session's socket, so start() has no peer to work with and
// gives NETWORK. The host's count of open connections still goes up by one, and leaving the inner
// scope drops the last reference the test holds, after which the count must come back down.
TEST_F(SessionTest, an_unconnected_session_does_not_start_but_reports_its_end_to_the_statistics) {
    int64_t const open = fake_host().open_connections.load();
    {
        auto session = std::make_shared<PlainSession>(&fake_host(), nullptr, settings());
        EXPECT_EQ(session->start(false, "", ""), ErrorValue::NETWORK);
        EXPECT_EQ(fake_host().open_connections.load(), open + 1);
    }
    EXPECT_TRUE(eventually([&] { return fake_host().open_connections.load() == open; }));
}

// Three rules in one table: a limit of 0 refuses, a limit of -1 sets no bound, and an internal
// connection gets in although the limit is 0.
TEST_F(SessionTest, session_limit) {
    struct Case {
        int64_t limit;
        bool internal;
        ErrorValue result;
    };
    for (Case const& c : {Case{0, false, ErrorValue::TOO_MANY_CONNECTIONS}, Case{-1, false, ErrorValue::SUCCESS},
                          Case{0, true, ErrorValue::SUCCESS}}) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.internal ? " internal" : ""));
        fake_host().set_number("MAXSESSIONS", c.limit);
        // The timestamp is advanced after the setting is changed and before the connection is
        // made. The tests here follow that order whenever they change a number or a duration.
        fake_host().advance_timestamp();
        fake_host().clear_entries();
        WebServerSettings config = settings();
        // The client's socket belongs to this very process, so naming the process as the extension
        // process makes the session report itself as internal.
        if (c.internal) config.extension_process = static_cast<uint64_t>(::getpid());
        uint64_t const open = open_session_count();
        std::unique_ptr<BlockingClient> client;
        auto session = connect(config, client, c.result);
        EXPECT_EQ(session->is_internal(), c.internal);
        // A refused connection still gets a readable answer before the close. It leaves a busy
        // entry but no start entry, and the count of open sessions stays where it was.
        if (c.result == ErrorValue::TOO_MANY_CONNECTIONS) {
            EXPECT_TRUE(is_status_answer(client->answers(), "463 Too Many Connections", true));
            EXPECT_TRUE(client->closed());
            EXPECT_EQ(fake_host().count("ERROR_BUSY"), 1u);
            EXPECT_EQ(count_for("SESSION_START", session->socket_id()), 0u);
            EXPECT_EQ(open_session_count(), open);
        } else {
            EXPECT_EQ(count_for("SESSION_START", session->socket_id()), 1u);
            // An internal connection is served and logs its start like any other but takes no
            // place in the count, so it cannot use up the limit for outside clients.
            EXPECT_EQ(open_session_count(), c.internal ? open : open + 1);
            client->send(kGet);
            EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
    }
}

// A table full of connections that have sent nothing whole serves a client with a whole request: it takes the
// place of the one that has waited longest, which is closed unanswered when it sent nothing and answered 408
// when it had begun a head. A connection that serves a WebSocket keeps its place, and a table of those refuses.
TEST_F(SessionTest, a_whole_request_takes_the_place_of_the_connection_that_waited_longest) {
    fake_host().set_number("MAXSESSIONS", 2);
    fake_host().advance_timestamp();
    std::string const ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::unique_ptr<BlockingClient> silent;
    std::unique_ptr<BlockingClient> trickling;
    // The order of these two connects decides who waits longest: `silent` first, then `trickling`.
    // With a limit of 2 they fill the table, and the evictions below follow that order.
    connect(settings(), silent);
    auto const slow = connect(settings(), trickling);
    trickling->send("GET / HTTP/1.1\r\nHo");
    // The begun head must have been read before anyone takes the place. Otherwise the connection
    // would look as silent as the first one and could be closed without the 408 that is expected
    // below.
    ASSERT_TRUE(eventually([&] { return slow->bytes_received() > 0; }));

    // Each waits beside the full table for its head, then takes the longest waiting connection's place.
    std::unique_ptr<BlockingClient> first;
    // Starting succeeds beside the full table, since neither place is serving. Only the whole
    // request claims a place, and it takes that of `silent`.
    connect(settings(), first);
    first->send(kGet);
    EXPECT_EQ(essentials(first->answers()), ok);
    EXPECT_TRUE(silent->closed());
    std::unique_ptr<BlockingClient> second;
    connect(settings(), second);
    second->send(kGet);
    EXPECT_EQ(essentials(second->answers()), ok);
    EXPECT_TRUE(is_status_answer(trickling->answers(), "408 Request Timeout", true));
    EXPECT_TRUE(trickling->closed());
    // Five steps lead here: two places were filled, `first` and `second` were started beside them,
    // and each pushed one out. What is left is `first` and `second`, so the count is back at the
    // limit.
    EXPECT_EQ(open_session_count(), 2u);

    // `first`, kept alive since its answer, waited longer than `second`: a third request takes its place.
    std::unique_ptr<BlockingClient> third;
    connect(settings(), third);
    third->send(kGet);
    EXPECT_EQ(essentials(third->answers()), ok);
    EXPECT_TRUE(first->closed());
    // A second request on this connection proves that the third client pushed out `first` and not
    // `second`.
    second->send(kGet);
    EXPECT_EQ(essentials(second->answers()), ok);
}

TEST_F(SessionTest, only_a_table_whose_every_place_serves_refuses_a_connection) {
    fake_host().set_number("MAXSESSIONS", 1);
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> upgraded;
    connect(settings(), upgraded);
    upgraded->send("GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Waiting for the 101 makes sure that the upgraded connection is serving before the next one
    // starts. A connection still waiting for its head would not cause the refusal expected below.
    ASSERT_TRUE(upgraded->answers().starts_with("HTTP/1.1 101 "));
    std::unique_ptr<BlockingClient> refused;
    // Here start() itself gives the error, because the only place is serving and can be taken by
    // no one. Beside a table with a waiting connection the same call succeeds, as the test before
    // this one shows.
    connect(settings(), refused, ErrorValue::TOO_MANY_CONNECTIONS);
    EXPECT_TRUE(is_status_answer(refused->answers(), "463 Too Many Connections", true));
    EXPECT_TRUE(refused->closed());
}

TEST_F(SessionTest, the_host_gives_a_fresh_session_and_refuses_with_the_status_of_its_result) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    EXPECT_EQ(session->session_id().size(), 128u);
    // The session handed out by the host carries this connection's socket id, which is what ties
    // log entries and session data together.
    EXPECT_EQ(session->session().socket_id(), session->socket_id());

    // Set between the two connects, so the first connection is admitted and only the second meets
    // the refusal. start() passes the host's result on, and the client reads a 500 for it.
    fake_host().admission = ErrorValue::SHUTDOWN;
    std::unique_ptr<BlockingClient> refused;
    connect(settings(), refused, ErrorValue::SHUTDOWN);
    // Twelve characters reach exactly to the end of the status code, as in "HTTP/1.1 500", so the
    // reason phrase is not compared.
    EXPECT_EQ(refused->answers().substr(0, 12), "HTTP/1.1 500");
    EXPECT_TRUE(refused->closed());
}

TEST_F(SessionTest, a_head_sent_a_byte_at_a_time_is_answered) {
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    for (char const byte : std::string(kGet)) {
        client->send(std::string(1, byte));
        // The pause gives the session time to read each byte alone. The request is 27 bytes long,
        // so the head is spread over at least 54 ms and its end is found only after many
        // incomplete reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

// A head that has not arrived by the socket time-out is answered 408 and closed, also when it was begun before
// the keep-alive wait (which runs from the connection's start) ended: that wait does not close it first.
TEST_F(SessionTest, a_partial_head_is_answered_408_after_the_socket_timeout) {
    struct Case {
        char const* name;
        int32_t keep_alive_ms;  // 0: the default
        int32_t socket_timeout_ms;
        char const* head;
        int32_t answered_after_ms;
    };
    // The lower bounds lie 50 and 100 ms under the time-outs, because the clock is read after the
    // connection has started. In the second row a close by the 300 ms keep-alive wait would give
    // an empty answer long before 1400 ms, so both checks would notice it.
    Case const cases[] = {
        {"socket time-out", 0, 200, "GET / HTTP/1.1\r\n", 150},
        {"outlasting the keep-alive wait", 300, 1500, "GET / HTTP/1.1\r\nHost: a\r\n", 1400},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The value stays in the fake host for the following rows, so a row that wants the default
        // has to stand before any row that sets its own.
        if (c.keep_alive_ms > 0) fake_host().set_duration_ms("KEEP_ALIVE", c.keep_alive_ms);
        fake_host().set_duration_ms("SOCKET_TIMEOUT", c.socket_timeout_ms);
        fake_host().advance_timestamp();
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        auto const begin = std::chrono::steady_clock::now();
        client->send(c.head);
        // No "Connection: close" is expected here although the connection ends behind the answer.
        // A connection pushed out of the full table gets its 408 with that header, so the two
        // cases must not be merged.
        EXPECT_TRUE(is_status_answer(client->answers(), "408 Request Timeout", false));
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(c.answered_after_ms));
        EXPECT_TRUE(client->closed());
    }
}

TEST_F(SessionTest, a_head_over_the_header_limit_is_refused) {
    fake_host().set_number("MAXHTTPHEADERSIZE", 64);
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // The text is 116 bytes long and has no empty line, so the head is still unfinished when it
    // passes the limit of 64. The refusal must not wait for the rest of it.
    client->send("GET /" + std::string(100, 'a') + " HTTP/1.1\r\n");
    EXPECT_EQ(client->answers().substr(0, 12), "HTTP/1.1 400");
    EXPECT_TRUE(client->closed());
}

TEST_F(SessionTest, an_idle_connection_ends_after_keep_alive_once) {
    fake_host().set_duration_ms("KEEP_ALIVE", 200);
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> client;
    // Read before the connection exists, so the measured time includes the whole 200 ms wait, and
    // the lower bound of 150 ms leaves room for coarse timers.
    auto const begin = std::chrono::steady_clock::now();
    auto session = connect(settings(), client);
    EXPECT_TRUE(client->closed());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) > 0; }));
    // Longer than the idle wait itself, so a timer that was wrongly set again would have fired by
    // now and written a second end entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count_for("SESSION_END", session->socket_id()), 1u);
}

TEST_F(SessionTest, a_kept_alive_connection_reads_the_next_request_and_restarts_its_idle_wait) {
    // The pauses add up to more than the idle wait, and each leaves it room for a loaded machine's delays.
    fake_host().set_duration_ms("KEEP_ALIVE", 2000);
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // Six pauses of 400 ms make 2400 ms against a wait of 2000 ms. Were the wait counted from the
    // start of the connection, it would end before the last request, while each single pause
    // leaves 1600 ms to spare.
    for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        client->send(kGet);
        EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << i;
    }
    client->send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client->closed());
}

// The entry written for every request is built only while the host passes such entries on; with the web
// server's diagnostics switched on during the connection, the next request writes it.
TEST_F(SessionTest, the_entry_of_each_request_is_written_only_while_the_host_takes_it) {
    std::unique_ptr<BlockingClient> client;
    auto const session = connect(settings(), client);
    for (int i = 0; i < 2; ++i) {
        client->send(kGet);
        EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << i;
    }
    // Two requests have been answered by now, so a count of zero shows that the entry was left
    // out, not that it was late.
    EXPECT_EQ(fake_host().count("SESSION_HTTP_CALL"), 0u);
    fake_host().diagnostics = true;
    client->send("GET /taken HTTP/1.1\r\nHost: a\r\n\r\n");
    // The text is not needed, but waiting for the answer makes sure that the request has been
    // handled before the entries are read.
    client->answers();
    std::vector<LoggedEntry> const taken = fake_host().entries_named("SESSION_HTTP_CALL");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].severity, OrvixSrv::Severity::Diagnostics);
    ASSERT_EQ(taken[0].parameters.size(), 3u);
    EXPECT_EQ(taken[0].parameters[1], std::to_string(session->socket_id()));
    EXPECT_EQ(taken[0].parameters[2], "/taken");
    // The fake host outlives the test, so the switch is put back for whatever runs next.
    fake_host().diagnostics = false;
}

TEST_F(SessionTest, a_body_up_to_the_request_limit_is_read_and_one_byte_more_is_refused_at_once) {
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // The body comes after the head, in two parts.
    client->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(300, 'b'));
    // The pause separates the two parts, so the session finds 300 of 1000 bytes first and has to
    // read on for the other 700.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->send(std::string(700, 'b'));
    std::string answer = client->answers();
    std::size_t const head = answer.find("\r\n\r\n") + 4;
    // answers() may already have brought part of the body. With a head of 150 bytes and 400 body
    // bytes read, the answer holds 550 bytes and 1150 - 550 = 600 are still to come.
    answer += client->bytes(head + 1000 - answer.size());
    EXPECT_EQ(essentials(answer), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b'));

    // Only the length is announced and no body byte is sent, so the answer has to come from the
    // head alone. A session that waited for the body first would leave the client without an
    // answer.
    client->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n");
    EXPECT_TRUE(is_status_answer(client->answers(), "413 Request Payload Too Large", true));
    EXPECT_TRUE(client->closed());
}

// A body held back because the receive budget is full is not the client's delay: it is not timed out while
// it waits, however long another body holds the budget, and its time runs anew once it is read on.
TEST_F(SessionTest, a_body_waiting_for_the_receive_budget_is_not_timed_out) {
    constexpr std::size_t kBody = 40000;
    constexpr int64_t kTimeoutMs = 300;
    // The budget is shared by all connections of the process, so what earlier tests used has to be
    // given back before the amounts below mean anything.
    ASSERT_TRUE(eventually([] { return receive_budget().used() == 0; }));
    fake_host().set_number("MAXREQUESTSIZE", 1 << 20);
    // One and a half bodies, 60000 bytes: enough for one body of 40000, too little for the 80000
    // of both. That forces the second connection to wait.
    fake_host().set_number("MAXRECEIVEMEMORY", 3 * kBody / 2);
    fake_host().set_duration_ms("SOCKET_TIMEOUT", kTimeoutMs);
    fake_host().advance_timestamp();
    std::string const head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    // The answer's head, and whether the whole body came back with it.
    auto const answered = [&](BlockingClient& client) {
        // Gives a short text to compare instead of 40000 bytes, so a failure stays readable. An
        // answer that is not 200 or has no complete head is returned with its essentials, which
        // shows the status it had.
        std::string answer = client.answers();
        std::size_t const end = answer.find("\r\n\r\n");
        if (end == std::string::npos || !answer.starts_with("HTTP/1.1 200")) return essentials(answer);
        answer += client.bytes(end + 4 + kBody - answer.size());
        bool const whole = answer.substr(end + 4) == std::string(kBody, 'b');
        return essentials(answer.substr(0, end + 4)) + (whole ? "the body" : "a broken body");
    };
    std::string const echoed = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\nthe body";

    // `holder` takes the budget with the first bytes of its body and sends the rest, at a rate its time-out
    // allows, over several of them.
    std::unique_ptr<BlockingClient> holder;
    connect(settings(), holder);
    holder->send(head + std::string(1000, 'b'));
    // Only 1000 bytes of the body have been sent, yet at least 40000 must be in use: the budget is
    // charged with the announced length, not with what has arrived. From here on there is no room
    // for a second body.
    ASSERT_TRUE(eventually([] { return receive_budget().used() >= kBody; }));
    std::unique_ptr<BlockingClient> waiting;
    auto const held_back = connect(settings(), waiting);
    waiting->send(head + std::string(kBody, 'b'));
    // Shows that the second session has begun to read while the budget is taken, so its wait falls
    // into the time that the loop below measures out.
    ASSERT_TRUE(eventually([&] { return held_back->bytes_received() > 0; }));
    // Thirteen pauses of 100 ms make 1300 ms, more than four time-outs of 300 ms. The holder never
    // pauses longer than its time-out allows, while the waiting body would have been cut off long
    // before if its time ran on.
    constexpr std::size_t kPieces = 13;
    for (std::size_t piece = 0; piece < kPieces; ++piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTimeoutMs / 3));
        // The 39000 bytes left divide into 13 pieces of 3000 without a rest. The last piece would
        // add a remainder, so the total stays right if the body size or the number of pieces is
        // changed.
        holder->send(
            std::string((kBody - 1000) / kPieces + (piece + 1 == kPieces ? (kBody - 1000) % kPieces : 0), 'b'));
    }
    EXPECT_EQ(answered(*holder), echoed);
    EXPECT_EQ(answered(*waiting), echoed);
}

TEST_F(SessionTest, pipelined_requests_are_parsed_from_the_buffer) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    // All three requests go out in one send, so the second and third are likely to lie in the
    // buffer already when the first is answered. Reading the socket for them again would wait for
    // bytes that have already come.
    client->send(std::string("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc") + kGet + kGet);
    EXPECT_EQ(essentials(client->answers(3)), std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc") +
                                                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" +
                                                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // The connection still reads the socket after the buffered requests.
    client->send(kGet);
    EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

// The first read of a head asks for fewer bytes than a large MAXHTTPHEADERSIZE allows: a head sent at once
// that is longer, or a second head that lies across the end of that read, is read on and answered.
TEST_F(SessionTest, heads_longer_than_the_first_read_are_read_on_to_their_end) {
    fake_host().set_number("MAXHTTPHEADERSIZE", 65536);
    fake_host().advance_timestamp();
    // The fixed text around the padding is 40 bytes, so the heads below are 30040 bytes and twice
    // 6040. In the second case the second head fills bytes 6040 to 12079, and the case covers a
    // first read that ends anywhere inside that range.
    auto const padded = [](std::size_t padding) {
        return "GET / HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(padding, 'p') + "\r\n\r\n";
    };
    struct Case {
        char const* name;
        std::string sent;
        std::size_t answers;
    };
    Case const cases[] = {
        {"one head of 30000 bytes", padded(30000), 1},
        {"a second head across the first read's end", padded(6000) + padded(6000), 2},
    };
    std::string expected;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send(c.sent);
        expected.clear();
        for (std::size_t i = 0; i < c.answers; ++i) expected += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(essentials(client->answers(c.answers)), expected);
    }
}

// The answers of one exchange: status codes and bodies in order, read until `count` have come or the
// peer closes; `closed` tells whether it closed before `count` had come (a read that ran out of time
// leaves it false).
struct Answers {
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    bool closed = false;
};

// Splits the stream into answers by the empty line and Content-Length, so unlike answers() it
// keeps bodies apart from heads. Bytes received behind the last counted answer are dropped on
// return, so a caller should ask for every answer its requests have already caused. Asking for one
// more than expected makes the call read on until the peer closes.
Answers read_answers(BlockingClient& client, std::size_t count) {
    Answers answers;
    std::string pending;
    auto const more = [&] {
        std::array<char, 4096> buffer{};
        ssize_t const got = ::recv(client.socket().native_handle(), buffer.data(), buffer.size(), 0);
        if (got > 0) {
            pending.append(buffer.data(), static_cast<std::size_t>(got));
            return true;
        }
        // EAGAIN and EWOULDBLOCK are how the receive time limit reports that nothing came. Any
        // other error, such as a reset, is taken as the end of the connection just like an orderly
        // close.
        answers.closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return false;
    };
    while (answers.statuses.size() < count) {
        std::size_t end = pending.find("\r\n\r\n");
        while (end == std::string::npos) {
            // The answers completed so far are returned, without the unfinished head. Tests that
            // ask for two answers and expect one rely on this.
            if (!more()) return answers;
            end = pending.find("\r\n\r\n");
        }
        std::string const head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        // The code stands behind "HTTP/1.1 ", which is nine characters long, and has three digits.
        int const status = std::stoi(head.substr(9, 3));
        std::size_t length = 0;
        if (std::size_t const at = head.find("Content-Length: "); at != std::string::npos) {
            // Sixteen is the length of "Content-Length: ", and the conversion stops at the line
            // break behind the digits. An answer without the header counts as having no body.
            length = std::stoul(head.substr(at + 16));
        }
        // An interim answer carries no body.
        if (status == 100) length = 0;
        // If the peer ends the connection inside a body, the answer is still added with the part
        // that came and `closed` is set. Comparing the body is what reveals the cut.
        while (pending.size() < length && more()) {}
        answers.statuses.push_back(status);
        answers.bodies.push_back(pending.substr(0, length));
        pending.erase(0, length);
    }
    return answers;
}

// The binding result decides whether the request is handled: the failed logins go on unauthenticated, an
// unknown or expired session is refused and closed, anything else is a server error.
TEST_F(SessionTest, the_binding_result_is_answered_or_the_request_goes_on) {
    struct Case {
        ErrorValue bound;
        int status;
        bool closes;
    };
    Case const cases[] = {
        {ErrorValue::SUCCESS, 200, false},
        {ErrorValue::AUTH_FAILED, 200, false},
        {ErrorValue::INSUFFICIENT_ACCESS, 200, false},
        {ErrorValue::SESSION_NOT_FOUND, 200, false},
        {ErrorValue::INVALID_SESSION, 401, true},
        {ErrorValue::SESSION_TIMEOUT, 461, true},
        {ErrorValue::SHUTDOWN, 500, false},
    };
    // The result is set before each connection, and every row uses a new one, because two of the
    // results close it.
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.bound));
        fake_host().bind_result = c.bound;
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
        Answers const answers = read_answers(*client, 1);
        ASSERT_EQ(answers.statuses, std::vector<int>{c.status});
        if (c.status == 200) {
            EXPECT_EQ(answers.bodies.front(), "ok");
        }
        if (c.closes) {
            EXPECT_TRUE(client->closed());
        } else {
            // The binding result is still the same for this request, so its status may be an error
            // again. Only the number of answers is checked, which is enough to show that the
            // connection reads on.
            client->send(kGet);
            EXPECT_EQ(read_answers(*client, 1).statuses.size(), 1u);
        }
    }
    fake_host().bind_result = ErrorValue::SUCCESS;
}

// A file host whose every target is a cacheable five-byte file with the entity tag "t".
class TaggedFileHost final : public OrvixSrv::IFileHost {
public:
    // Fills in the head only: status, type and the permission to cache. The body is set later, in
    // on_file_request(), so a condition can be decided without it.
    void handle_request(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvHost&, OrvixSrv::BinaryData& answer,
                        HttpRequest const&, OrvixSrv::FileFacts const*) override {
        answer.set_status_code(200);
        answer.set_cacheable(true);
        answer.set_content_type("text/plain");
    }
    OrvixSrv::FileRule find_rule(std::string_view) override { return {}; }
    // The 5 is the size of the body "hello" that on_file_request() sends, and the two have to be
    // kept equal.
    OrvixSrv::FileFacts file_information(OrvixSrv::BinaryData const&) override { return {1000, 5, 0, 0}; }
    std::string entity_tag(OrvixSrv::BinaryData const&, uint32_t, std::string_view,
                           OrvixSrv::FileFacts const&) override {
        // The quotes are part of the tag, so it equals the "t" in the test's conditions character
        // by character.
        return "\"t\"";
    }
    void on_file_request(OrvixSrv::Context context, std::shared_ptr<HttpRequest> request,
                         std::shared_ptr<OrvixSrv::BinaryData> answer,
                         std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection) override {
        // Sets the body and sends it together with its head in one call, keeping the request's own
        // flags and adding the two that stand for the head and the last chunk.
        answer->set_body({'h', 'e', 'l', 'l', 'o'});
        connection->send_response(answer, context.session(),
                                  request->flags() | HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk,
                                  request, nullptr);
    }
};

// The validators decide a GET; a POST of a session that bound is always handled, whatever they say; one
// that did not bind still gets 412 but never 304.
TEST_F(SessionTest, conditions_answer_a_get_but_never_a_bound_post) {
    TaggedFileHost files;
    fake_host().file_host_ = &files;
    fake_host().set_config("ETAGENABLED", OrvixSrv::Value(true));
    fake_host().advance_timestamp();
    struct Case {
        char const* method;
        char const* condition;
        ErrorValue bound;
        int status;
    };
    // The tag of every file is "t". A GET with If-None-Match "t" matches and gives 304, with "x"
    // it gives 200, and If-Match "x" fails with 412. The same conditions do not stop a bound POST.
    // The last row is the exception for a GET: it matches, but the session did not bind, so the
    // file is sent.
    Case const cases[] = {
        {"GET", "If-None-Match: \"t\"", ErrorValue::SUCCESS, 304},
        {"GET", "If-None-Match: \"x\"", ErrorValue::SUCCESS, 200},
        {"GET", "If-Match: \"x\"", ErrorValue::SUCCESS, 412},
        {"POST", "If-None-Match: \"t\"", ErrorValue::SUCCESS, 200},
        {"POST", "If-Match: \"x\"", ErrorValue::SUCCESS, 200},
        {"POST", "If-None-Match: \"t\"", ErrorValue::AUTH_FAILED, 412},
        {"POST", "If-Match: \"x\"", ErrorValue::AUTH_FAILED, 412},
        {"GET", "If-None-Match: \"t\"", ErrorValue::AUTH_FAILED, 200},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.condition + " " + std::to_string(static_cast<int>(c.bound)));
        fake_host().bind_result = c.bound;
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        // The request asks for the close itself, so each connection ends by its own answer before
        // the shared host is changed for the next row.
        client->send(std::string(c.method) + " /file.txt HTTP/1.1\r\nHost: a\r\n" + c.condition +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        Answers const answers = read_answers(*client, 1);
        EXPECT_EQ(answers.statuses, std::vector<int>{c.status});
        if (c.status == 200) {
            EXPECT_EQ(answers.bodies, std::vector<std::string>{"hello"});
        }
    }
    fake_host().bind_result = ErrorValue::SUCCESS;
    // The file host is a local of this test while the fake host lives on, so the pointer has to be
    // cleared before `files` goes out of scope.
    fake_host().file_host_ = nullptr;
}

// Heads the connection refuses before anything is handled, each with the status it answers; the connection
// closes after every one of them.
TEST_F(SessionTest, refused_heads_are_answered_with_their_status_and_close) {
    struct Case {
        char const* name;
        std::string request;
        int status;
        // A text the answer's page carries; empty for none.
        std::string text = {};
    };
    // The sizes are chosen around a limit of 1000 bytes. 3e9 is 1001 in one chunk, while 1f4 and
    // 1f5 are 500 and 501, each allowed alone but 1001 together. The length 18446744073709551616
    // is 2 to the power of 64, one more than 64 bits can hold. The two Expect rows also break the
    // rule for version or method, so their 417 fixes the order of the checks.
    std::vector<Case> const cases{
        {"version 1.2", "GET / HTTP/1.2\r\n\r\n", 505, "Supported Version HTTP 1.1"},
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", 505, "Supported Version HTTP 1.1"},
        {"PUT", "PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 405, "Invalid Request Method"},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 405, "Invalid Request Method"},
        {"lower-case get", "get / HTTP/1.1\r\nHost: a\r\n\r\n", 405, "Invalid Request Method"},
        {"GET with Transfer-Encoding", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "Invalid Transfer-Encoding"},
        {"GET with Transfer-Encoding identity", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 400,
         "Invalid Transfer-Encoding"},
        {"Expect other than 100-continue, before the version check", "GET / HTTP/1.2\r\nExpect: foo\r\n\r\n", 417},
        {"Expect other than 100-continue, before the method check", "PUT / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\n\r\n",
         417},
        {"Content-Length with a letter", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1a\r\n\r\n", 400,
         "Invalid Content Length"},
        {"Content-Length beyond 64 bits", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551616\r\n\r\n",
         400, "Invalid Content Length"},
        {"two equal Content-Length lines",
         "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400,
         "Invalid Content Length"},
        {"relative target", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid Request Target"},
        {"authority target", "GET www.example.com:80 HTTP/1.1\r\nHost: a\r\n\r\n", 400, "Invalid Request Target"},
        {"parser error", "GET / HTTP/1.1\r\nHost: a\r\nA : b\r\n\r\n", 400, "Header Parsestate Error"},
        {"chunked behind gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"gzip behind chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"gzip alone", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"a trailer field", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n", 400,
         "Invalid Content"},
        {"an extension on the last chunk",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0;a=b\r\n\r\n", 400, "Invalid Content"},
        {"a chunk of MAXREQUESTSIZE + 1", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n",
         413},
        {"chunks beyond MAXREQUESTSIZE together",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1f4\r\n" + std::string(500, 'a') +
             "\r\n1f5\r\n",
         413},
        {"an empty chunk-size line", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", 400,
         "Invalid Content"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send(c.request);
        // Two answers are asked for although one is expected, so the read goes on until the close.
        // One call thus proves that nothing follows the refusal and that the connection ended.
        Answers const answers = read_answers(*client, 2);
        EXPECT_EQ(answers.statuses, std::vector<int>{c.status});
        if (!c.text.empty() && !answers.bodies.empty()) {
            EXPECT_NE(answers.bodies.front().find(c.text), std::string::npos) << answers.bodies.front();
        }
        EXPECT_TRUE(answers.closed);
    }
}

// The limit of -1 switches the size check off, so the refusal has to come from the number itself.
// ffffffffffffffff is the largest 64-bit value, and adding anything to it, even the two bytes of a
// line end, would wrap around to a small number.
TEST_F(SessionTest, a_chunk_size_of_64_bits_is_refused_without_a_request_limit) {
    fake_host().set_number("MAXREQUESTSIZE", -1);
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    client->send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc\r\n");
    Answers const answers = read_answers(*client, 2);
    EXPECT_EQ(answers.statuses, std::vector<int>{413});
    EXPECT_TRUE(answers.closed);
}

// A file host that knows each target's facts by its URI and counts its rule and fact look-ups.
class FactsFileHost final : public OrvixSrv::IFileHost {
public:
    void handle_request(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvHost&, OrvixSrv::BinaryData& answer,
                        HttpRequest const&, OrvixSrv::FileFacts const*) override {
        answer.set_status_code(200);
    }
    OrvixSrv::FileRule find_rule(std::string_view path) override {
        // Each path asked for is noted, so the test can tell afterwards whether the query was cut
        // off first. The rule is the same for every path and turns chunking on, which leaves the
        // size to decide whether it matters.
        rule_paths.push_back(std::string(path));
        OrvixSrv::FileRule rule;
        rule.enable_chunking = true;
        return rule;
    }
    OrvixSrv::FileFacts file_information(OrvixSrv::BinaryData const& answer) override {
        // Counted on every call, whatever the target, so the counter shows repeated look-ups
        // within one request.
        ++information_calls;
        // Three kinds of target: one refused by its kind, one of 5000 bytes and everything else 10
        // bytes. With the test's CHUNKSIZE of 100, only the big file lies above it.
        if (answer.uri() == "/refused") return {0, 0, 0, OrvixSrv::kFileKindRefused};
        if (answer.uri() == "/big.bin") return {1, 5000, 0, 0};
        return {1, 10, 0, 0};
    }
    std::string entity_tag(OrvixSrv::BinaryData const&, uint32_t, std::string_view,
                           OrvixSrv::FileFacts const&) override {
        return {};
    }
    // An empty answer.
    void on_file_request(OrvixSrv::Context context, std::shared_ptr<HttpRequest> request,
                         std::shared_ptr<OrvixSrv::BinaryData> answer,
                         std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection) override {
        connection->send_response(answer, context.session(),
                                  request->flags() | HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk,
                                  request, nullptr);
    }
    // Written on the connection's strand, read after the answers arrived.
    std::vector<std::string> rule_paths;
    // Atomic because the test polls it while the connection is still at work, unlike the list of
    // paths, which is read at the end.
    std::atomic<int> information_calls{0};
};

// The head step's facts serve the whole request: the file host is asked once, also when the body is read
// after the head.
TEST_F(SessionTest, a_request_asks_for_its_files_facts_once) {
    FactsFileHost files;
    fake_host().file_host_ = &files;
    struct Case {
        char const* name;
        std::string head;
        std::string body;  // sent once the head step has asked
    };
    Case const cases[] = {
        {"a GET", "GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"a body with its head", "POST /small.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", ""},
        {"a body after its head", "POST /small.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n", "abc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        files.information_calls = 0;
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send(c.head);
        if (!c.body.empty()) {
            // The body is held back until the first look-up has happened, so it surely arrives
            // after the head step. A second look-up made when the body is complete would then
            // raise the count to 2.
            ASSERT_TRUE(eventually([&files] { return files.information_calls.load() > 0; }));
            client->send(c.body);
        }
        Answers const answers = read_answers(*client, 1);
        EXPECT_EQ(answers.statuses, std::vector<int>{200});
        EXPECT_EQ(files.information_calls.load(), 1);
    }
    fake_host().file_host_ = nullptr;
}

// The head step asks the file host: a refused target is 404, and an HTTP/1.0 client cannot take a file above
// CHUNKSIZE under a rule that chunks it (426); both close.
TEST_F(SessionTest, the_head_step_reads_the_file_hosts_facts_and_rule) {
    FactsFileHost files;
    fake_host().file_host_ = &files;
    fake_host().set_number("CHUNKSIZE", 100);
    fake_host().advance_timestamp();
    struct Case {
        char const* request;
        int status;
        bool closes;
    };
    // The big file is refused with 426 only to the HTTP/1.0 client and goes through for HTTP/1.1.
    // The small one is served to HTTP/1.0 as well, and that connection closes because the client
    // did not ask to keep it.
    Case const cases[] = {
        {"GET /refused HTTP/1.1\r\nHost: a\r\n\r\n", 404, true},
        {"GET /big.bin HTTP/1.0\r\nHost: a\r\n\r\n", 426, true},
        {"GET /big.bin?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200, false},
        {"GET /small.txt HTTP/1.0\r\nHost: a\r\n\r\n", 200, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.request);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send(c.request);
        // For a connection that stays, asking for a second answer would only wait until the read
        // time limit, so two are requested only where a close is expected.
        Answers const answers = read_answers(*client, c.closes ? 2 : 1);
        EXPECT_EQ(answers.statuses, std::vector<int>{c.status});
        if (c.closes) {
            EXPECT_TRUE(answers.closed);
        }
    }
    fake_host().file_host_ = nullptr;
    // The rule is found by the path alone.
    EXPECT_NE(std::find(files.rule_paths.begin(), files.rule_paths.end(), "/big.bin"), files.rule_paths.end());
    EXPECT_EQ(std::find(files.rule_paths.begin(), files.rule_paths.end(), "/big.bin?x=1"), files.rule_paths.end());
}

TEST_F(SessionTest, a_head_of_150_bytes_is_too_long_for_a_limit_of_100) {
    fake_host().set_number("MAXHTTPHEADERSIZE", 100);
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // The count is 5 for "GET /", 123 for the letters, 11 for the rest of the line, 9 for the Host
    // line and 2 for the empty line, 150 in all. Here the head is complete when it is refused, and
    // the assertion below guards the sum against edits.
    std::string const head = "GET /" + std::string(123, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(head.size(), 150u);
    client->send(head);
    Answers const answers = read_answers(*client, 2);
    EXPECT_EQ(answers.statuses, std::vector<int>{400});
    ASSERT_EQ(answers.bodies.size(), 1u);
    EXPECT_NE(answers.bodies.front().find("Header Too Long"), std::string::npos);
    EXPECT_TRUE(answers.closed);
}

// Chunked bodies are decoded whether they come with the head, chunk by chunk or a byte at a time.
TEST_F(SessionTest, chunked_bodies_are_decoded_however_they_arrive) {
    std::string const head = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        char const* name;
        std::string head;
        std::vector<std::string> parts;
        std::string body;
    };
    // The first part travels in the same send as the head, and an empty first part sends the head
    // alone. The row "in pieces" cuts inside chunk data, between the two characters of a line end
    // and inside the last chunk, the places where a decoder has to remember its state between
    // reads.
    std::vector<Case> const cases{
        {"with the head", head, {"5\r\nhello\r\n0\r\n\r\n"}, "hello"},
        {"after the head", head, {"", "5\r\nhello\r\n0\r\n\r\n"}, "hello"},
        {"in pieces", head, {"", "5\r\nhe", "llo\r", "\n6\r\n world\r\n", "0\r", "\n\r\n"}, "hello world"},
        {"capital coding",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
         {"3\r\nabc\r\n0\r\n\r\n"},
         "abc"},
        {"an extension after the size", head, {"3;name=value\r\nabc\r\n0\r\n\r\n"}, "abc"},
        {"upper-case hex digits", head, {"A\r\n0123456789\r\n0\r\n\r\n"}, "0123456789"},
        {"no data at all", head, {"0\r\n\r\n"}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send(c.head + c.parts.front());
        for (std::size_t i = 1; i < c.parts.size(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            client->send(c.parts[i]);
        }
        Answers const answers = read_answers(*client, 1);
        EXPECT_EQ(answers.statuses, std::vector<int>{200});
        EXPECT_EQ(answers.bodies, std::vector<std::string>{c.body});
    }

    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // The same request once more, with each byte in a send of its own and no pauses, so every
    // boundary within head, size line and data can fall between two reads.
    for (char const byte : head + "5\r\nhello\r\n0\r\n\r\n") client->send(std::string(1, byte));
    EXPECT_EQ(read_answers(*client, 1).bodies, std::vector<std::string>{"hello"});
}

TEST_F(SessionTest, a_request_behind_a_chunked_body_is_answered_after_it) {
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // The chunked body gives no length in advance, so the decoder has to stop exactly behind its
    // last chunk and leave the rest for the next head. One byte too many or too few would spoil
    // the second request.
    client->send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"
                 "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\ncd" +
                 std::string(kGet));
    Answers const answers = read_answers(*client, 3);
    EXPECT_EQ(answers.statuses, (std::vector<int>{200, 200, 200}));
    EXPECT_EQ(answers.bodies, (std::vector<std::string>{"ab", "cd", ""}));
}

// The interim 100 goes out only while the body is outstanding, and every request gets its final answer.
TEST_F(SessionTest, expect_100_continue_is_answered_only_while_the_body_is_outstanding) {
    struct Case {
        char const* name;
        std::string head;
        std::string body;
        bool body_with_head;
        std::vector<int> statuses;
    };
    std::string const expect = "Expect: 100-continue\r\n";
    // The number 100 appears only in rows where the body comes later and the client speaks
    // HTTP/1.1. A body that is already there, no body at all or an HTTP/1.0 client gets the final
    // answer alone.
    std::vector<Case> const cases{
        {"fixed length, body later",
         "POST / HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 5\r\n\r\n",
         "hello",
         false,
         {100, 200}},
        {"fixed length, body with the head",
         "POST / HTTP/1.1\r\nHost: a\r\n" + expect + "Content-Length: 5\r\n\r\n",
         "hello",
         true,
         {200}},
        {"no body", "GET / HTTP/1.1\r\nHost: a\r\n" + expect + "\r\n", "", true, {200}},
        {"chunked, body later",
         "POST / HTTP/1.1\r\nHost: a\r\n" + expect + "Transfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n",
         false,
         {100, 200}},
        {"chunked, body with the head",
         "POST / HTTP/1.1\r\nHost: a\r\n" + expect + "Transfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n0\r\n\r\n",
         true,
         {200}},
        {"HTTP/1.0",
         "POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n" + expect + "Content-Length: 5\r\n\r\n",
         "hello",
         false,
         {200}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        if (c.body_with_head) {
            client->send(c.head + c.body);
        } else {
            client->send(c.head);
            if (c.statuses.front() == 100) {
                // The client waits for the interim answer before it sends the body, as a real one
                // would. The read further down then asks for just one more answer.
                EXPECT_EQ(read_answers(*client, 1).statuses, std::vector<int>{100});
            } else {
                // Gives the session time to see the head without its body. An interim answer sent
                // by mistake would then come first and be read in place of the 200.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            client->send(c.body);
        }
        Answers const answers = read_answers(*client, c.statuses.front() == 100 ? 1 : c.statuses.size());
        EXPECT_EQ(answers.statuses.back(), 200);
        EXPECT_EQ(answers.bodies.back(), c.body.empty() ? "" : "hello");
        // The connection goes on after the exchange.
        client->send(kGet);
        // A stray interim answer left over from the exchange would also show up here, ahead of
        // this request's 200.
        EXPECT_EQ(read_answers(*client, 1).statuses, std::vector<int>{200});
    }
}

TEST_F(SessionTest, keep_alive_follows_connection_and_version) {
    struct Case {
        char const* name;
        std::string request;
        bool kept;
    };
    std::vector<Case> const cases{
        {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", false},
        {"HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nHost: a\r\nConnection: Keep-Alive\r\n\r\n", true},
        // The client may not know how its body ended: it is answered, then the connection closes.
        {"HTTP/1.0 keep-alive with a chunked body",
         "POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nTransfer-Encoding: "
         "chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        // The second request is sent together with the first. A kept connection answers both,
        // while a closing one must leave the second unanswered, so the number of answers tells
        // which of the two happened.
        client->send(c.request + kGet);
        Answers const answers = read_answers(*client, 2);
        EXPECT_EQ(answers.statuses, c.kept ? (std::vector<int>{200, 200}) : std::vector<int>{200});
        EXPECT_EQ(answers.closed, !c.kept);
        if (c.kept) {
            EXPECT_TRUE(client->stays_open());
        }
    }
}

TEST_F(SessionTest, an_absolute_target_is_served_by_its_path_or_the_root) {
    // Covers a path, no path at all, and a query directly behind the port. The status shows only
    // that this form of target is accepted, in contrast to the relative and authority forms that
    // get a 400.
    for (std::string const target : {"http://www.example.com/a/b", "http://www.example.com", "https://h:8443?q=1"}) {
        SCOPED_TRACE(target);
        std::unique_ptr<BlockingClient> client;
        connect(settings(), client);
        client->send("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
        Answers const answers = read_answers(*client, 1);
        EXPECT_EQ(answers.statuses, std::vector<int>{200});
    }
}

TEST_F(SessionTest, flood_protection_counts_a_request_once_and_refuses_with_its_status) {
    // The counter runs on across tests, so only the difference is compared.
    int const before = fake_host().flood_checks.load();
    std::unique_ptr<BlockingClient> client;
    connect(settings(), client);
    // A head in three reads, a body read, then a pipelined one.
    client->send("POST / HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->send("Host: a\r\nContent-Length: 2\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->send("\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client->send(std::string("ab") + kGet);
    EXPECT_EQ(read_answers(*client, 2).statuses, (std::vector<int>{200, 200}));
    // The head came in three reads, the body in another, and a second request lay behind it.
    // Counting per read would give more than 2, and counting per wait on the socket could overlook
    // the second request.
    EXPECT_EQ(fake_host().flood_checks.load() - before, 2);

    // The status depends on the check's result: too many connections becomes 429, any other
    // failure, here UNEXPECTED, becomes 500. Both close the connection.
    for (auto const& [result, status] :
         {std::pair{ErrorValue::TOO_MANY_CONNECTIONS, 429}, {ErrorValue::UNEXPECTED, 500}}) {
        fake_host().flood_result = result;
        std::unique_ptr<BlockingClient> refused;
        connect(settings(), refused);
        refused->send(kGet);
        Answers const answers = read_answers(*refused, 2);
        EXPECT_EQ(answers.statuses, std::vector<int>{status});
        EXPECT_TRUE(answers.closed);
    }
}

TEST_F(SessionTest, writes_go_out_in_the_order_they_were_accepted) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    std::string expected;
    // The writes are queued without waiting for one another. Each text carries its number, so a
    // swapped, lost or doubled write changes the received string of 1390 bytes.
    for (int i = 0; i < 300; ++i) {
        std::string const text = "<" + std::to_string(i) + ">";
        expected += text;
        session->write(WriteQueueItem{frame(*session, text), WritePart::WebSocket});
    }
    EXPECT_EQ(client->bytes(expected.size()), expected);
    // Polled because the client can hold the last byte before the session has added it to its
    // counter. No request was answered here, so the sum is exactly the text written.
    EXPECT_TRUE(eventually([&] { return session->bytes_sent() == expected.size(); }));
}

TEST_F(SessionTest, a_closing_answer_made_while_another_is_written_goes_out_before_the_end) {
    // No request is read, so the keep-alive wait runs all along: it must not end the test's connection.
    fake_host().set_duration_ms("KEEP_ALIVE", 2 * kPatience.count());
    fake_host().advance_timestamp();
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    // The client reads nothing yet, so the first answer's write is still in flight when the closing status
    // answer is made behind it.
    auto big = std::make_shared<OrvixSrv::BinaryData>();
    big->set_uri("/big.bin");
    big->set_status_code(200);
    big->set_body(std::vector<uint8_t>(std::size_t{32} << 20, 'x'));
    ASSERT_EQ(session->send_response(big, session->session(),
                                     HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk, nullptr, nullptr),
              1);
    // A status answer too large for the socket's buffers: were the connection to end after the first answer,
    // it would be cut off.
    std::string const message(std::size_t{16} << 20, 'y');
    // Made while the first answer is still on its way, so it has to queue behind it, and its wish
    // to close must not take effect before its own last byte is out.
    session->send_status(nullptr, 400, true, message, std::nullopt);
    // Copying answers this large takes a while under the sanitizers; the end of the connection still shows at
    // once.
    timeval const patient{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    ::setsockopt(client->socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof(patient));
    // The two answers together are a little over 48 MiB, so the 64 MiB asked for never fill up and
    // the read ends with the close.
    std::string const received = client->bytes(std::size_t{64} << 20);
    std::size_t const second = received.find("HTTP/1.1 400 Bad Request\r\n");
    ASSERT_NE(second, std::string::npos) << received.size();
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
    // The second head begins behind the 32 MiB body of the first answer, so the two were not
    // mixed. The next two checks show that the second page is complete up to its last line.
    EXPECT_GT(second, std::size_t{32} << 20);
    EXPECT_NE(received.find("<p>" + message + "</p>", second), std::string::npos);
    EXPECT_TRUE(received.ends_with("</html>\n")) << received.size();
    EXPECT_TRUE(eventually([&] { return session->state() == SessionState::Terminated; }));
}

TEST_F(SessionTest, a_write_beyond_the_queue_limit_ends_the_connection_with_a_warning) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    // The client reads nothing, so the first write stays in flight and the others wait behind it.
    auto const big = frame(*session, std::string(8 << 20, 'x'));
    std::size_t writes = 0;
    // The upper bound only keeps the loop from running for ever if the limit never takes effect.
    // All the queued items share one message object, so thousands of writes do not multiply its 8
    // MiB.
    while (fake_host().count("SESSION_ERROR_QUEUE_FULL") == 0 && writes < 5000) {
        session->write(WriteQueueItem{big, WritePart::WebSocket});
        ++writes;
    }
    ASSERT_EQ(fake_host().count("SESSION_ERROR_QUEUE_FULL"), 1u);
    // The entry must not come before the queue is really full: the allowed number of waiting
    // writes plus the one that goes beyond it.
    EXPECT_GE(writes, Session<PlainSocket>::kMaxQueuedWrites + 1);
    LoggedEntry const entry = fake_host().entries_named("SESSION_ERROR_QUEUE_FULL").front();
    EXPECT_EQ(entry.severity, OrvixSrv::Severity::Warning);
    EXPECT_EQ(entry.parameters, (std::vector<std::string>{"false", std::to_string(session->socket_id())}));
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
    EXPECT_EQ(session->state(), SessionState::Terminated);
}

TEST_F(SessionTest, a_failed_write_ends_the_connection_although_more_are_queued) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    client->reset();
    // Gives the reset time to arrive, so the writes below meet a connection that is already
    // broken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto const big = frame(*session, std::string(1 << 20, 'x'));
    for (int i = 0; i < 5; ++i) session->write(WriteQueueItem{big, WritePart::WebSocket});
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
    // Five writes of 1 MiB were handed over. A total below that shows that the rest was dropped at
    // the first failure instead of being tried one by one, and the single end entry shows that the
    // failure was handled once.
    EXPECT_LT(session->bytes_sent(), 5u << 20);
}

TEST_F(SessionTest, a_written_close_frame_ends_the_connection_half_a_second_later) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    auto const close = frame(*session, "bye");
    // This mark, not the text, makes the message a closing one. The bytes "bye" are still sent
    // first, and only then does the session go to Closing and later to its end.
    close->set_close(CloseCode::Normal);
    auto const begin = std::chrono::steady_clock::now();
    session->write(WriteQueueItem{close, WritePart::WebSocket});
    EXPECT_EQ(client->bytes(3), "bye");
    EXPECT_TRUE(eventually([&] { return session->state() == SessionState::Closing; }));
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
    auto const took = std::chrono::steady_clock::now() - begin;
    // The clock was started before the write, so the half second lies wholly inside the measured
    // time, and 450 ms leaves room for coarse timers.
    EXPECT_GE(took, std::chrono::milliseconds(450));
    // Well before the idle and read waits (the patience), which would end it otherwise.
    EXPECT_LT(took, kPatience / 2);
    EXPECT_TRUE(client->closed());
}

// The Host check keeps the last accepted name and port as server variables; a Host without a port leaves the
// port as it was.
TEST_F(SessionTest, the_host_header_sets_the_server_name_and_port) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    // Fetches the variables anew on each call, since they change with every accepted Host header
    // on the same connection.
    auto const variable = [&session](char const* name) {
        OrvixSrv::Value const variables = session->server_variables();
        return std::string(OrvixSrv::ConstValueRef(variables)[name].get_string());
    };
    client->send("GET / HTTP/1.1\r\nHost: panel.test:8080\r\n\r\n");
    ASSERT_EQ(read_answers(*client, 1).statuses, std::vector<int>{200});
    EXPECT_EQ(variable("SERVER_NAME"), "panel.test");
    EXPECT_EQ(variable("SERVER_PORT"), "8080");
    // An address in brackets keeps them in the name, and the colons inside are not taken for the
    // start of a port. The port stays 8080 from the request before.
    client->send("GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n");
    ASSERT_EQ(read_answers(*client, 1).statuses, std::vector<int>{200});
    EXPECT_EQ(variable("SERVER_NAME"), "[::1]");
    EXPECT_EQ(variable("SERVER_PORT"), "8080");
    // A colon with nothing behind it does count as a port, an empty one, and so replaces the 8080.
    // That differs from a Host without a colon.
    client->send("GET / HTTP/1.1\r\nHost: other:\r\n\r\n");
    ASSERT_EQ(read_answers(*client, 1).statuses, std::vector<int>{200});
    EXPECT_EQ(variable("SERVER_NAME"), "other");
    EXPECT_EQ(variable("SERVER_PORT"), "");
}

// Spaces and tabs around a field value are no part of it: the framing headers and Host read as their plain
// values. Blanks inside a value, before the colon, or a folded line are refused as ever.
TEST_F(SessionTest, blanks_around_field_values_are_stripped_and_nothing_else_is_loosened) {
    struct Case {
        char const* name;
        std::string request;
        int status;
        std::string body;
        std::string server_name = {};
    };
    // The accepted rows compare the body as well, because a length or coding read wrongly would
    // still give some answer. An empty server name means that the row does not check it.
    std::vector<Case> const cases{
        {"Content-Length with spaces", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:   3  \r\n\r\nabc", 200, "abc"},
        {"Content-Length with tabs", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\t3\t\r\n\r\nabc", 200, "abc"},
        {"Transfer-Encoding with blanks",
         "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: \t chunked \t\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc"},
        {"Host with blanks", "GET / HTTP/1.1\r\nHost: \t panel.test \t\r\n\r\n", 200, "", "panel.test"},
        {"space inside Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\nx", 400, ""},
        {"tab inside Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\t2\r\n\r\nx", 400, ""},
        {"space inside Host", "GET / HTTP/1.1\r\nHost: panel test\r\n\r\n", 400, ""},
        {"space before the colon", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length : 3\r\n\r\nabc", 400, ""},
        {"folded Content-Length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n 3\r\n\r\nabc", 400, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<BlockingClient> client;
        auto session = connect(settings(), client);
        client->send(c.request);
        Answers const answers = read_answers(*client, 1);
        ASSERT_EQ(answers.statuses, std::vector<int>{c.status});
        if (c.status != 200) {
            // A refused head leaves it unclear where its body would end, so the connection has to
            // close and the remaining checks do not apply.
            EXPECT_TRUE(client->closed());
            continue;
        }
        EXPECT_EQ(answers.bodies, std::vector<std::string>{c.body});
        if (!c.server_name.empty()) {
            OrvixSrv::Value const variables = session->server_variables();
            EXPECT_EQ(std::string(OrvixSrv::ConstValueRef(variables)["SERVER_NAME"].get_string()), c.server_name);
        }
    }
}

TEST_F(SessionTest, local_or_remote_follows_the_address_the_client_reached) {
    struct Case {
        std::string listen;
        std::string from;
        EndpointInfo kind;
    };
    // Only 127.0.0.1 counts as loopback, so 127.0.0.2 stands for an address of another interface.
    for (Case const& c :
         {Case{"127.0.0.1", "127.0.0.2", EndpointInfo::Local}, Case{"127.0.0.2", "127.0.0.1", EndpointInfo::Remote}}) {
        SCOPED_TRACE(c.listen);
        std::unique_ptr<BlockingClient> client;
        auto session = connect(settings(), client, ErrorValue::SUCCESS, nullptr, c.listen, c.from);
        // Masked to the two bits in question, so other endpoint bits that the session may carry do
        // not affect the comparison.
        EXPECT_EQ(session->session().endpoint_info() & (EndpointInfo::Local | EndpointInfo::Remote), c.kind);
        OrvixSrv::ClientInfo const info = session->client_info();
        EXPECT_EQ(info.client_ip, c.from);
        EXPECT_TRUE(info.session_started);
        EXPECT_EQ(std::string(session->remote_address().name()), c.from);
        OrvixSrv::Value const variables = session->server_variables();
        EXPECT_STREQ(OrvixSrv::ConstValueRef(variables)["SERVER_ADDR"].get_string(), c.listen.c_str());
        EXPECT_STREQ(OrvixSrv::ConstValueRef(variables)["PROTOCOL"].get_string(), "http");
    }
}

TEST_F(SessionTest, set_session_keeps_the_own_bits_and_socket_id_and_never_drops_persistent) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    OrvixSrv::Session given;
    given.set_id("given");
    given.set_user("someone");
    given.set_socket_id(4711);
    // The given session claims Remote and Persistent and a foreign socket id. Afterwards the
    // connection is still Local with its own id, and only Persistent has been taken over, along
    // with the session id and the user.
    given.set_endpoint_info(EndpointInfo::Remote | EndpointInfo::Persistent);
    session->set_session(given);
    OrvixSrv::Session kept = session->session();
    EXPECT_STREQ(kept.id(), "given");
    EXPECT_STREQ(kept.user(), "someone");
    EXPECT_EQ(kept.socket_id(), session->socket_id());
    EXPECT_EQ(kept.endpoint_info(), EndpointInfo::Local | EndpointInfo::Persistent);

    // Now no bit at all is given, yet Persistent stays. The changed id proves that the second call
    // was carried out and not simply ignored.
    given.set_endpoint_info(EndpointInfo::None);
    given.set_id("other");
    session->set_session(given);
    kept = session->session();
    EXPECT_STREQ(kept.id(), "other");
    EXPECT_EQ(kept.endpoint_info(), EndpointInfo::Local | EndpointInfo::Persistent);
}

TEST_F(SessionTest, termination_runs_once_however_often_the_end_is_asked_for) {
    int closed = 0;
    WebServerSettings config = settings();
    config.on_session_closed = [&closed](std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>) { ++closed; };
    int const dequeued = fake_host().dequeued.load();
    std::unique_ptr<BlockingClient> client;
    auto session = connect(config, client);
    // Four requests for the end in a row, through different calls and with different reasons. The
    // first one starts the termination and the others must find it under way.
    session->begin_terminate();
    session->close(200, "first");
    session->close(0, "slot");
    session->begin_terminate_error(boost::asio::error::operation_aborted);
    EXPECT_TRUE(client->closed());
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
    // Leaves time for a second round of the end to show itself. Then the end entry, the callback
    // and the host's release from the queue are each checked to have happened exactly once.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_for("SESSION_END", session->socket_id()), 1u);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(fake_host().dequeued.load(), dequeued + 1);
    // Writes after the end are dropped.
    session->write(WriteQueueItem{frame(*session, "late"), WritePart::WebSocket});
    // Reading behind a close gives 0 again, so this holds only if the late write sent nothing.
    EXPECT_TRUE(client->closed());
}

TEST_F(SessionTest, writes_racing_the_end_never_keep_the_connection_alive) {
    for (int round = 0; round < 200; ++round) {
        std::weak_ptr<PlainSession> weak;
        {
            auto session = std::make_shared<PlainSession>(&fake_host(), nullptr, settings());
            weak = session;
            auto const message = frame(*session, "x");
            // The writer and the end run at the same time on purpose, and 200 rounds vary which of
            // them comes first. The thread uses `session` by reference, so it has to be joined
            // before the scope ends.
            std::thread writer([&] {
                for (int i = 0; i < 50; ++i) session->write(WriteQueueItem{message, WritePart::WebSocket});
            });
            session->begin_terminate();
            writer.join();
        }
        // With the scope's own pointers gone, only the session's queue or a pending step could
        // still hold it. A write accepted after the end and never taken out would keep the weak
        // pointer from expiring.
        ASSERT_TRUE(eventually([&] { return weak.expired(); })) << "round " << round;
    }
}

TEST_F(SessionTest, a_failed_release_is_reported_once_the_start_had_run) {
    fake_host().release_result = ErrorValue::FAIL;
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    session->begin_terminate();
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
    // Put back only after the end entry has been seen, because the release must still meet the
    // failure while the session is ending.
    fake_host().release_result = ErrorValue::SUCCESS;
    ASSERT_EQ(count_for("SESSION_ERROR_CLOSE", session->socket_id()), 1u);
    LoggedEntry const entry = fake_host().entries_named("SESSION_ERROR_CLOSE").back();
    EXPECT_EQ(entry.severity, OrvixSrv::Severity::Warning);
    // The last parameter is the host's result as a decimal number, so the entry tells why the
    // release failed.
    EXPECT_EQ(entry.parameters.back(), std::to_string(static_cast<int32_t>(ErrorValue::FAIL)));
}

TEST_F(SessionTest, the_closing_wait_returns_at_once_when_ended_and_leaves_an_open_http_connection_alone) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    auto const begin = std::chrono::steady_clock::now();
    // Closing with a deadline blocks the caller until the session has ended or the time is
    // reached. Nothing ends this connection, so the call has to last about the full 100 ms, and
    // the request sent afterwards shows that it was left usable.
    session->close(OrvixSrv::Timestamp::from_milliseconds(OrvixSrv::Timestamp::now().milliseconds() + 100));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(90));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(session->state(), SessionState::Open);
    client->send(kGet);
    EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

    session->begin_terminate();
    EXPECT_TRUE(eventually([&] { return session->state() == SessionState::Terminated; }));
    // A deadline far off: returning at once stays apart from waiting it out however slow the machine.
    auto const again = std::chrono::steady_clock::now();
    session->close(OrvixSrv::Timestamp::from_milliseconds(OrvixSrv::Timestamp::now().milliseconds() + 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(30));
}

TEST_F(SessionTest, the_closing_mark_ends_the_connection_after_the_current_answer) {
    std::unique_ptr<BlockingClient> client;
    auto session = connect(settings(), client);
    session->mark_for_closing();
    // The mark takes KeepAlive away and sets the other two at once, before any request has come.
    // The connection stays open all the same, and the next answer carries the close.
    EXPECT_EQ(session->flags() & (SessionFlag::KeepAlive | SessionFlag::Close | SessionFlag::KeepAliveFinal),
              SessionFlag::Close | SessionFlag::KeepAliveFinal);
    client->send(kGet);
    EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(client->closed());
}

TEST_F(SessionTest, diagnostics_are_written_only_when_switched_on) {
    for (bool const on : {false, true}) {
        SCOPED_TRACE(on);
        fake_host().clear_entries();
        WebServerSettings config = settings();
        config.diagnostics = on;
        std::unique_ptr<BlockingClient> client;
        auto session = connect(config, client);
        client->send(kGet);
        EXPECT_EQ(essentials(client->answers()), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        session->begin_terminate();
        // Waiting for the end entry makes sure that the diagnostics of the whole connection have
        // been written before they are counted.
        EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
        std::size_t const written = count_for("SESSION_DIAG", session->socket_id());
        if (on) {
            EXPECT_GT(written, 3u);
        } else {
            EXPECT_EQ(written, 0u);
            // With diagnostics off not even the times are collected, so the switch saves the work
            // and not only the log lines.
            EXPECT_TRUE(session->timing_marks().empty());
        }
    }
}

// ---- TLS

std::vector<uint8_t> file_bytes(std::string const& path) {
    // A file that cannot be opened gives an empty vector instead of an error, so the caller has to
    // check for that.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture of the TLS tests. It makes a self-signed certificate for each test and puts it with its
// key into the host's configuration, which has to be done before a test builds the ServerBase that
// uses them. It keeps no list of sessions, so the tests end or await their own.
class TlsSessionTest : public OrvixSrv::SSL::testing::MachineDataTest {
protected:
    void SetUp() override {
        MachineDataTest::SetUp();
        FakeCommandHost& host = fake_host();
        OrvixSrv::initialize_api(&host);
        host.clear_config();
        host.set_number("MAXHTTPHEADERSIZE", 8192);
        host.set_number("MAXSESSIONS", -1);
        host.set_duration_ms("KEEP_ALIVE", 5000);
        host.set_duration_ms("SOCKET_TIMEOUT", 5000);
        // Creator mode keeps the key unprotected in the configuration.
        host.creator_mode = true;
        std::string const dir = scratch_.path();
        // The key is written without a passphrase, so nothing asks for one, and the time limit
        // keeps a stuck call from blocking the test run.
        run("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=session.test -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem");
        for (auto const& [name, file] : {std::pair{"CERTIFICATE", "/cert.pem"}, std::pair{"KEY", "/key.pem"}}) {
            std::vector<uint8_t> const bytes = file_bytes(dir + file);
            // A fatal failure in SetUp() keeps the test body from running, so a certificate that
            // could not be made shows up here and not as a puzzling handshake error.
            ASSERT_FALSE(bytes.empty());
            OrvixSrv::Value value;
            OrvixSrv::ValueRef(value).set(OrvixSrv::Binary{bytes.size(), bytes.data()});
            host.set_config(name, std::move(value));
        }
        host.advance_timestamp();
    }
    void TearDown() override {
        fake_host().creator_mode = false;
        MachineDataTest::TearDown();
    }
};

TEST_F(TlsSessionTest, a_tls_connection_answers_after_its_handshake_and_sets_up_verification_on_its_own_stream) {
    ServerBase base(&fake_host(), true);
    // The mode of the shared context is noted first. Verification is set on each connection's own
    // stream, so one connection that requires a client certificate must not change what the
    // context gives to the others.
    int const shared_mode = SSL_CTX_get_verify_mode(base.native_tls_context());
    for (bool const require : {false, true}) {
        WebServerSettings config(&fake_host());
        config.require_client_certificate = require;
        auto session = std::make_shared<TlsSession>(&fake_host(), &base, config);
        EXPECT_EQ(SSL_get_verify_mode(session->socket().native_handle()),
                  require ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE);
        EXPECT_EQ(SSL_CTX_get_verify_mode(base.native_tls_context()), shared_mode);
    }

    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    WebServerSettings config(&fake_host());
    config.port = acceptor.local_endpoint().port();
    auto session = std::make_shared<TlsSession>(&fake_host(), &base, config);
    boost::asio::ssl::context client_context(boost::asio::ssl::context::tls_client);
    // The certificate is self-signed and known to no authority, so a client that verified it would
    // refuse the handshake.
    client_context.set_verify_mode(boost::asio::ssl::verify_none);
    boost::asio::ssl::stream<tcp::socket> client(io, client_context);
    client.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(session->tcp_socket());
    // Returns without waiting for the handshake. That is necessary here, since this same thread
    // plays the client's part of it in the next step.
    ASSERT_EQ(session->start(false, "", ""), ErrorValue::SUCCESS);
    client.handshake(boost::asio::ssl::stream_base::client);
    boost::asio::write(client, boost::asio::buffer(std::string(kGet)));
    std::string answer;
    boost::system::error_code error;
    // Reads until the head is complete, and a read error ends the loop as well, so a connection
    // that closes early fails the comparison instead of looping.
    while (answer.find("\r\n\r\n") == std::string::npos && !error) {
        std::array<char, 1024> buffer{};
        std::size_t const got = client.read_some(boost::asio::buffer(buffer), error);
        answer.append(buffer.data(), got);
    }
    EXPECT_EQ(essentials(answer), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(count_for("SESSION_HANDSHAKE", session->socket_id()), 1u);
    OrvixSrv::Value const variables = session->server_variables();
    EXPECT_STREQ(OrvixSrv::ConstValueRef(variables)["PROTOCOL"].get_string(), "https");
    EXPECT_EQ(session->client_info().server_url.substr(0, 8), "https://");
    session->begin_terminate();
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
}

TEST_F(TlsSessionTest, a_refused_tls_connection_starts_and_answers_463_after_its_handshake) {
    fake_host().set_number("MAXSESSIONS", 0);
    fake_host().advance_timestamp();
    ServerBase base(&fake_host(), true);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto session = std::make_shared<TlsSession>(&fake_host(), &base, WebServerSettings(&fake_host()));
    boost::asio::ssl::context client_context(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<tcp::socket> client(io, client_context);
    client.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(session->tcp_socket());
    // Unlike a plain connection over the limit, this one starts with SUCCESS. The refusal can be
    // read by the client only through the encrypted stream, so it has to wait until the handshake
    // is done.
    EXPECT_EQ(session->start(false, "", ""), ErrorValue::SUCCESS);
    client.handshake(boost::asio::ssl::stream_base::client);
    std::string answer;
    boost::system::error_code error;
    // Runs until the read fails, which is how the end of the connection shows here, so the answer
    // is known to be complete and the connection closed.
    while (!error) {
        std::array<char, 1024> buffer{};
        std::size_t const got = client.read_some(boost::asio::buffer(buffer), error);
        answer.append(buffer.data(), got);
    }
    EXPECT_TRUE(is_status_answer(answer, "463 Too Many Connections", true));
    // The handshake did take place, but its entry is written only for connections that are let in.
    // The end entry still comes, so the refused connection is not lost from the log.
    EXPECT_EQ(count_for("SESSION_HANDSHAKE", session->socket_id()), 0u);
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
}

TEST_F(TlsSessionTest, a_failed_handshake_ends_the_connection) {
    ServerBase base(&fake_host(), true);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto session = std::make_shared<TlsSession>(&fake_host(), &base, WebServerSettings(&fake_host()));
    BlockingClient client(acceptor.local_endpoint());
    acceptor.accept(session->tcp_socket());
    ASSERT_EQ(session->start(false, "", ""), ErrorValue::SUCCESS);
    // Plain HTTP text is no TLS handshake message, so the server side fails on the first bytes.
    // start() had already succeeded by then, and the failure can be seen only in the log and in
    // the end of the connection.
    client.send(kGet);
    EXPECT_TRUE(eventually([&] { return count_for("SESSION_END", session->socket_id()) == 1; }));
    EXPECT_EQ(count_for("SESSION_ERROR_HANDSHAKE", session->socket_id()), 1u);
}

}  // namespace
}  // namespace OrvixWebSrv
