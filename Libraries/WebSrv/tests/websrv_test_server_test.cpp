// The test server as a program: started with a configuration file, driven over raw sockets, signalled.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "test_server_process.h"

namespace {

using boost::asio::ip::tcp;
using OrvixWebSrv::testing::exchange;
using OrvixWebSrv::testing::kPatience;
using OrvixWebSrv::testing::kQuiet;
using OrvixWebSrv::testing::lines_starting;
using OrvixWebSrv::testing::port_of;
using OrvixWebSrv::testing::put_file;
using OrvixWebSrv::testing::stdout_of;
using OrvixWebSrv::testing::TestServer;

TEST(WebsrvTestServer, serves_reloads_on_sighup_and_stops_on_sigterm) {
    OrvixSrv::SSL::testing::ScratchDirectory scratch;
    std::string const dir = scratch.path();
    std::string const config = dir + "/config.json";
    put_file(config, R"({"MAXHTTPHEADERSIZE": 8192, "MAXREQUESTSIZE": 100, "MAXSESSIONS": -1,
                           "KEEP_ALIVE": 5000, "SOCKET_TIMEOUT": 5000})");
    TestServer server(dir, {"--config", config, "--endpoint", "http://127.0.0.1:0", "--endpoint", "http://127.0.0.1:0",
                            "--diagnostics"});
    ASSERT_TRUE(server.started());
    std::vector<std::string> const listening = server.listening(2);
    ASSERT_EQ(listening.size(), 2u);
    for (std::string const& line : listening) {
        EXPECT_EQ(line.rfind("listening http://127.0.0.1:", 0), 0u) << line;
        std::string const answer = exchange(port_of(line), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nServer: Velmar HMI Server\r\n")) << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
    }
    EXPECT_EQ(
        exchange(port_of(listening[0]), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 101\r\n\r\n").substr(0, 12),
        "HTTP/1.1 413");

    // The listener prepares each connection before its accept, with the settings of that moment: the one
    // waiting now was made before the change, the one after it reads the changed file.
    put_file(config, R"({"MAXHTTPHEADERSIZE": 8192, "MAXSESSIONS": 0, "KEEP_ALIVE": 5000})");
    ASSERT_TRUE(server.reload());
    EXPECT_EQ(exchange(port_of(listening[1]), "GET / HTTP/1.1\r\nHost: a\r\n\r\n").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(exchange(port_of(listening[1]), "GET / HTTP/1.1\r\nHost: a\r\n\r\n").substr(0, 12), "HTTP/1.1 463");

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    std::vector<std::string> const errors = server.errors();
    EXPECT_EQ(lines_starting(errors, "SESSION_START\tDiagnostics\tfalse\t"), 4u);
    EXPECT_EQ(lines_starting(errors, "ERROR_BUSY\tWarning"), 1u);
    EXPECT_GT(lines_starting(errors, "SESSION_DIAG\tDiagnostics\tfalse\t"), 0u);
    // A diagnostic text has several lines, each entry stays on one.
    for (std::string const& line : errors) {
        if (line.rfind("SESSION_DIAG", 0) == 0) {
            EXPECT_NE(line.find("\\ndescription: |\\n  "), std::string::npos) << line;
        }
    }
}

// What a connection answered to everything sent on it: the statuses and bodies in order, and whether the
// server closed it behind them.
struct Exchange {
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    bool closed = false;
};

// Sends `request`, then `second` on the same connection once the first answer is in, and reads until `wanted`
// answers have come or the server closes. Answers wait as long as the patience; once `expected` have come,
// the rest is watched only for kQuiet, unless the connection is expected to close, which it may take the
// patience to do.
Exchange exchange_all(uint16_t port, std::string const& request, std::string const& second, std::size_t expected,
                      bool closes) {
    std::size_t const wanted = expected + 1;
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    auto const read_limit = [&socket](std::chrono::seconds seconds) {
        timeval limit{seconds.count(), 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    };
    read_limit(std::chrono::duration_cast<std::chrono::seconds>(kPatience));
    ::signal(SIGPIPE, SIG_IGN);
    boost::system::error_code ignored;
    boost::asio::write(socket, boost::asio::buffer(request), ignored);
    Exchange exchange;
    std::string pending;
    bool second_sent = false;
    // A read that times out leaves the connection open; only an end of stream closes it.
    bool eof = false;
    auto const more = [&] {
        std::array<char, 4096> buffer{};
        ssize_t const got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        eof = got == 0;
        if (got <= 0) return false;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    };
    while (exchange.statuses.size() < wanted) {
        std::size_t end = pending.find("\r\n\r\n");
        while (end == std::string::npos) {
            if (!more()) {
                exchange.closed = eof && pending.empty();
                return exchange;
            }
            end = pending.find("\r\n\r\n");
        }
        std::string const head = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        std::size_t length = 0;
        if (std::size_t const at = head.find("Content-Length: "); at != std::string::npos) {
            length = std::stoul(head.substr(at + 16));
        }
        while (pending.size() < length && more()) {}
        exchange.statuses.push_back(std::stoi(head.substr(9, 3)));
        exchange.bodies.push_back(pending.substr(0, length));
        pending.erase(0, length);
        if (exchange.statuses.size() == expected && !closes) read_limit(kQuiet);
        if (!second_sent) {
            second_sent = true;
            boost::asio::write(socket, boost::asio::buffer(second), ignored);
        }
    }
    char byte = 0;
    exchange.closed = pending.empty() && ::recv(socket.native_handle(), &byte, 1, 0) == 0;
    return exchange;
}

// Request framing that a proxy in front of the server could read differently: each case is refused with
// 400 and the connection closed, so that neither the bytes hidden in it nor the request sent behind it on
// the same connection are ever answered. A request that passes, with request text in its body, is answered
// once, and the request behind it as itself.
TEST(WebsrvTestServer, ambiguous_request_framing_is_refused_and_nothing_behind_it_is_answered) {
    OrvixSrv::SSL::testing::ScratchDirectory scratch;
    std::string const dir = scratch.path();
    std::string const config = dir + "/config.json";
    // Idle and read waits beyond the patience: a close the test waits for is the refusal's, not a timer's.
    put_file(config, R"({"MAXHTTPHEADERSIZE": 8192, "MAXREQUESTSIZE": 1000, "MAXSESSIONS": -1,
                           "KEEP_ALIVE": 120000, "SOCKET_TIMEOUT": 120000})");
    TestServer server(dir, {"--config", config, "--endpoint", "http://127.0.0.1:0"});
    ASSERT_TRUE(server.started());
    std::vector<std::string> const listening = server.listening(1);
    ASSERT_EQ(listening.size(), 1u);
    uint16_t const port = port_of(listening[0]);

    // A request hidden in a body: answered, it would echo "SMUGGLED".
    std::string const hidden = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nSMUGGLED";
    std::string const chunked_hidden = "0\r\n\r\n" + hidden;
    std::string const post = "POST / HTTP/1.1\r\nHost: a\r\n";
    std::string const te = "Transfer-Encoding: chunked\r\n";
    struct Case {
        char const* name;
        std::string request;
    };
    std::vector<Case> const refused{
        {"two equal Content-Length lines", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"},
        {"two different Content-Length lines", post + "Content-Length: 0\r\nContent-Length: 47\r\n\r\n" + hidden},
        {"a Content-Length list", post + "Content-Length: 0, 47\r\n\r\n" + hidden},
        {"a Content-Length with a sign", post + "Content-Length: +47\r\n\r\n" + hidden},
        {"a space inside a Content-Length", post + "Content-Length: 4 7\r\n\r\n" + hidden},
        {"a tab inside a Content-Length", post + "Content-Length: 4\t7\r\n\r\n" + hidden},
        {"a Content-Length in hex", post + "Content-Length: 0x2f\r\n\r\n" + hidden},
        {"Content-Length and chunked", post + "Content-Length: 5\r\n" + te + "\r\n" + chunked_hidden},
        {"chunked and Content-Length", post + te + "Content-Length: 52\r\n\r\n" + chunked_hidden},
        {"a final coding other than chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked_hidden},
        {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + chunked_hidden},
        {"a look-alike of chunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + chunked_hidden},
        {"chunked twice in one line", post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hidden},
        {"a second line ending in another coding", post + te + "Transfer-Encoding: identity\r\n\r\n" + chunked_hidden},
        {"a second line with chunked again", post + te + te + "\r\n" + chunked_hidden},
        {"a folded Transfer-Encoding", post + "Transfer-Encoding: identity\r\n chunked\r\n\r\n" + chunked_hidden},
        {"a folded line after Content-Length", post + "Content-Length: 0\r\n 47\r\n\r\n" + hidden},
        {"white space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n" + chunked_hidden},
        {"a tab before the colon", post + "Content-Length\t: 0\r\n\r\n" + hidden},
        {"bare LF line ends", "POST / HTTP/1.1\nTransfer-Encoding: chunked\n\n" + chunked_hidden},
        {"a bare LF inside the head", post + "Content-Length: 0\nX: y\r\n\r\n" + hidden},
        {"a bare CR inside a value", post + "X: a\rContent-Length: 47\r\n\r\n" + hidden},
        {"a bare LF before the request line", "\n" + post + "Content-Length: 0\r\n\r\n" + hidden},
        {"a chunk size of 17 hex digits", post + te + "\r\n" + "00000000000000005\r\nhello\r\n" + chunked_hidden},
        {"junk after a chunk size", post + te + "\r\n" + "5 x\r\nhello\r\n" + chunked_hidden},
        {"a chunk size in hex notation", post + te + "\r\n" + "0x5\r\nhello\r\n" + chunked_hidden},
        {"a negative chunk size", post + te + "\r\n" + "-5\r\nhello\r\n" + chunked_hidden},
        {"a chunk size ended by a bare LF", post + te + "\r\n" + "5\nhello\r\n" + chunked_hidden},
        {"chunk data not followed by CR LF", post + te + "\r\n" + "5\r\nhelloXX\r\n" + chunked_hidden},
        {"chunk data longer than its size", post + te + "\r\n" + "3\r\nhello\r\n" + chunked_hidden},
        {"a trailer after the last chunk", post + te + "\r\n" + "0\r\nX: y\r\n\r\n" + hidden},
        {"Transfer-Encoding on a GET", "GET / HTTP/1.1\r\nHost: a\r\n" + te + "\r\n" + chunked_hidden},
    };
    std::string const second = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\nsecond";
    for (Case const& c : refused) {
        SCOPED_TRACE(c.name);
        Exchange const exchange = exchange_all(port, c.request, second, 1, true);
        EXPECT_EQ(exchange.statuses, std::vector<int>{400});
        EXPECT_TRUE(exchange.closed);
    }

    struct Passing {
        char const* name;
        std::string request;
        std::vector<int> statuses;
        std::vector<std::string> bodies;
        bool closed;
    };
    std::string const request_text = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
    std::vector<Passing> const passing{
        {"request text inside a chunk",
         post + te + "\r\n" + "1c\r\n" + request_text + "\r\n0\r\n\r\n",
         {200, 200},
         {request_text, "second"},
         false},
        {"request text inside a fixed-length body",
         post + "Content-Length: 28\r\n\r\n" + request_text,
         {200, 200},
         {request_text, "second"},
         false},
        // The blanks around a value are no part of it, for every reader that follows RFC 9110: one length.
        {"a Content-Length between blanks",
         post + "Content-Length: \t 28 \t\r\n\r\n" + request_text,
         {200, 200},
         {request_text, "second"},
         false},
        {"chunked between blanks",
         post + "Transfer-Encoding:\t chunked \r\n\r\n" + "1c\r\n" + request_text + "\r\n0\r\n\r\n",
         {200, 200},
         {request_text, "second"},
         false},
        {"an HTTP/1.0 chunked request is answered, then closed",
         "POST / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n" + te + "\r\n5\r\nhello\r\n" + chunked_hidden,
         {200},
         {"hello"},
         true},
    };
    for (Passing const& c : passing) {
        SCOPED_TRACE(c.name);
        // One answer more is waited for: a request hidden in the first must not bring one.
        Exchange const exchange = exchange_all(port, c.request, second, c.statuses.size(), c.closed);
        EXPECT_EQ(exchange.statuses, c.statuses);
        EXPECT_EQ(exchange.bodies, c.bodies);
        EXPECT_EQ(exchange.closed, c.closed);
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// Debian's curl as the client: a chunked upload, one that waits for the interim 100 before its body, a fixed
// upload that asks for 100 and one that does not, and both versions with their keep-alive.
TEST(WebsrvTestServer, curl_uploads_chunked_and_fixed_bodies_and_keeps_its_connection) {
    OrvixSrv::SSL::testing::ScratchDirectory scratch;
    std::string const dir = scratch.path();
    std::string const config = dir + "/config.json";
    put_file(config, R"({"MAXHTTPHEADERSIZE": 8192, "MAXREQUESTSIZE": 100000, "MAXSESSIONS": -1,
                           "KEEP_ALIVE": 5000, "SOCKET_TIMEOUT": 5000})");
    TestServer server(dir, {"--config", config, "--endpoint", "http://127.0.0.1:0"});
    ASSERT_TRUE(server.started());
    std::vector<std::string> const listening = server.listening(1);
    ASSERT_EQ(listening.size(), 1u);
    std::string const url = "http://127.0.0.1:" + std::to_string(port_of(listening[0])) + "/";
    std::string const curl = "timeout 60 curl -sS --expect100-timeout 30 ";

    std::string const chunked = stdout_of(curl + "-H 'Transfer-Encoding: chunked' --data-binary hello " + url);
    EXPECT_EQ(chunked, "hello");
    std::string const trace =
        stdout_of(curl + "-v -H 'Transfer-Encoding: chunked' -H 'Expect: 100-continue' --data-binary hello " + url +
                  " 2>&1 >/dev/null");
    EXPECT_NE(trace.find("< HTTP/1.1 100 Continue"), std::string::npos) << trace;
    EXPECT_NE(trace.find("< HTTP/1.1 200 OK"), std::string::npos) << trace;

    std::string const large(5000, 'x');
    put_file(dir + "/large", large);
    EXPECT_EQ(stdout_of(curl + "-H 'Expect: 100-continue' --data-binary @" + dir + "/large " + url), large);
    EXPECT_EQ(stdout_of(curl + "-H 'Expect:' --data-binary @" + dir + "/large " + url), large);

    // Two requests on one connection: curl reuses it for HTTP/1.1, and for HTTP/1.0 only when kept alive.
    std::string const reuse = stdout_of(curl + "-v " + url + " " + url + " 2>&1 >/dev/null");
    EXPECT_NE(reuse.find("Re-using existing connection"), std::string::npos) << reuse;
    std::string const old = stdout_of(curl + "-v --http1.0 " + url + " " + url + " 2>&1 >/dev/null");
    EXPECT_EQ(old.find("Re-using existing connection"), std::string::npos) << old;
    std::string const kept =
        stdout_of(curl + "-v --http1.0 -H 'Connection: keep-alive' " + url + " " + url + " 2>&1 >/dev/null");
    EXPECT_NE(kept.find("Re-using existing connection"), std::string::npos) << kept;

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

// With --self-signed the https endpoint serves a server certificate issued by a root CA the program made at
// its start, and the chain holds both.
TEST(WebsrvTestServer, serves_https_with_the_certificates_it_makes) {
    OrvixSrv::SSL::testing::ScratchDirectory scratch;
    std::string const dir = scratch.path();
    std::string const config = dir + "/config.json";
    put_file(config, R"({"MAXHTTPHEADERSIZE": 8192, "MAXSESSIONS": -1, "KEEP_ALIVE": 5000, "SOCKET_TIMEOUT": 5000})");
    // The certificates pass through the key protection of the machine data directory.
    OrvixSrv::SSL::testing::ScopedEnvironment const machine(OrvixSrv::File::kMachineDataDirVariable, dir + "/machine");
    TestServer server(dir, {"--config", config, "--self-signed", "--endpoint", "https://127.0.0.1:0"});
    ASSERT_TRUE(server.started());
    std::vector<std::string> const listening = server.listening(1);
    ASSERT_EQ(listening.size(), 1u);
    ASSERT_EQ(listening[0].rfind("listening https://127.0.0.1:", 0), 0u) << listening[0];
    std::string const port = std::to_string(port_of(listening[0]));

    std::string output;
    FILE* const client = ::popen(
        ("timeout 60 openssl s_client -connect 127.0.0.1:" + port + " -tls1_3 -showcerts </dev/null 2>&1").c_str(),
        "r");
    ASSERT_NE(client, nullptr);
    std::array<char, 4096> buffer{};
    while (std::size_t const read = std::fread(buffer.data(), 1, buffer.size(), client))
        output.append(buffer.data(), read);
    ::pclose(client);
    EXPECT_NE(output.find("New, TLSv1.3,"), std::string::npos) << output;
    std::size_t const leaf = output.find(" 0 s:C = DE, O = Velmar HMI Server, CN = ");
    ASSERT_NE(leaf, std::string::npos) << output;
    std::size_t const issuer = output.find("i:C = DE, O = Velmar HMI Server, CN = ", leaf);
    ASSERT_NE(issuer, std::string::npos) << output;
    EXPECT_EQ(output.substr(output.find('\n', issuer) - 5, 5), "_root") << output;
    EXPECT_NE(output.find(" 1 s:C = DE, O = Velmar HMI Server, CN = "), std::string::npos) << output;

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
    std::vector<std::string> const errors = server.errors();
    EXPECT_EQ(lines_starting(errors, "START_WEBSRV\tInfo\t127.0.0.1\t" + port + "\thttps"), 1u);
    EXPECT_EQ(lines_starting(errors, "STOP_WEBSRV\tInfo\t127.0.0.1\t" + port + "\thttps"), 1u);
    EXPECT_EQ(lines_starting(errors, "SESSION_HANDSHAKE\tDiagnostics\tfalse\t"), 1u);
}

}  // namespace
