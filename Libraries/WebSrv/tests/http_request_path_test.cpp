// The whole HTTP request path of the test server serving a directory, driven by Debian's curl and by raw
// sockets on 127.0.0.1: refusals with their texts, chunked bodies, the standard headers, compression, ranges
// and conditions, redirects, HEAD, keep-alive and pipelining, and requests whose framing could be read two
// ways, each followed by a request that must never be answered as if it had been smuggled in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../Helper/ssl_helper/tests/ssl_test_support.h"
#include "patience.h"
#include "test_server_process.h"

extern char** environ;

namespace {

using boost::asio::ip::tcp;
using OrvixSrv::Testing::eventually;
using OrvixSrv::Testing::kPatience;
using OrvixWebSrv::testing::file_lines;
using OrvixWebSrv::testing::kQuiet;
using OrvixWebSrv::testing::put_file;
using OrvixWebSrv::testing::run;

// The 500-byte file: byte i is 'a' + i % 26, so a range shows where it starts.
std::string file_500() {
    std::string text;
    for (int i = 0; i < 500; ++i) text += static_cast<char>('a' + i % 26);
    return text;
}

// The test server over a scratch directory of files, with its configuration file beside them.
class RequestPath : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new OrvixSrv::SSL::testing::ScratchDirectory();
        std::string const dir = scratch_->path();
        root_ = dir + "/root";
        ::mkdir(root_.c_str(), 0700);
        ::mkdir((root_ + "/dir").c_str(), 0700);
        put_file(root_ + "/index.html", "<html>home</html>");
        put_file(root_ + "/dir/index.html", "<html>dir</html>");
        put_file(root_ + "/file500.bin", file_500());
        put_file(root_ + "/small.txt", "small");
        put_file(root_ + "/smuggled.txt", "SMUGGLED");
        put_file(root_ + "/Configuration", "configuration");
        std::string big;
        for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " of a large text\n";
        big_ = big;
        put_file(root_ + "/big.txt", big);
        medium_ = big.substr(0, 20000);
        put_file(root_ + "/medium.txt", medium_);
        config_ = dir + "/config.json";
        write_config(3600);
        std::vector<std::string> arguments = {WEBSRV_TEST_SERVER, "--config", config_, "--root", root_};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        auto const deadline = std::chrono::steady_clock::now() + kPatience;
        while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(dir + "/out");
            std::string line;
            if (std::getline(in, line) && line.rfind("listening ", 0) == 0) {
                port_ = static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    static void TearDownTestSuite() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        delete scratch_;
    }
    void SetUp() override { ASSERT_NE(port_, 0) << "the test server did not start"; }

    static void write_config(int client_cache_max_age) {
        put_file(config_, R"({"MAXHTTPHEADERSIZE": 8192, "MAXREQUESTSIZE": 1000, "MAXSESSIONS": -1,
            "KEEP_ALIVE": 120000, "SOCKET_TIMEOUT": 120000, "CHUNKSIZE": 65536, "GZIPENABLED": true,
            "GZIPMINSIZE": 1000, "DEFLATECOMPRESSIONLEVEL": 6, "ETAGENABLED": true, "CACHEENABLED": true, "CACHEMAXSIZE": 10000000,
            "CACHEMAXENTRYSIZE": 1000000, "CACHEMAXAGE": 60000, "CLIENT_CACHE_MAX_AGE": )" +
                              std::to_string(client_cache_max_age) + "}");
    }
    // A new configuration takes effect at the next head a connection reads, once the server says it has read
    // the file again.
    static void reload(int client_cache_max_age) {
        auto const reloads = [] {
            std::vector<std::string> const lines = file_lines(scratch_->path() + "/out");
            return std::count(lines.begin(), lines.end(), "reloaded");
        };
        auto const before = reloads();
        write_config(client_cache_max_age);
        ::kill(pid_, SIGHUP);
        eventually([&] { return reloads() != before; });
        ASSERT_GT(reloads(), before) << "the server did not read its configuration again";
    }

    static std::string url(std::string const& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // curl's output (`-i` puts the head before the body); the arguments are the test's own texts.
    static std::string curl(std::string const& arguments) { return run("curl -s -i --max-time 60 " + arguments); }

    // Sends `text` in one write on a fresh connection and reads what comes: without `last` until the server
    // closes (within half the patience; the server's idle and read waits are longer), with it until what came
    // ends in `last` and then for kQuiet more, in which a close or bytes that must not come would show.
    static std::string raw(std::string const& text, bool* closed = nullptr, std::string_view last = {}) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        auto const read_limit = [&socket](std::chrono::seconds seconds) {
            timeval limit{seconds.count(), 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        };
        read_limit(std::chrono::duration_cast<std::chrono::seconds>(kPatience / 2));
        boost::asio::write(socket, boost::asio::buffer(text));
        std::string answer;
        bool ended = false;
        bool watching = false;
        while (true) {
            if (!watching && !last.empty() && answer.ends_with(last)) {
                read_limit(kQuiet);
                watching = true;
            }
            std::array<char, 65536> buffer{};
            ssize_t const got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
            if (got == 0) ended = true;
            if (got <= 0) break;
            answer.append(buffer.data(), static_cast<std::size_t>(got));
        }
        if (closed != nullptr) *closed = ended;
        return answer;
    }

    static std::size_t count_of(std::string const& text, std::string const& part) {
        std::size_t found = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
        return found;
    }

    // The value of a header in the first head of `text`, "" when it has none.
    static std::string header(std::string const& text, std::string const& name) {
        std::string const head = text.substr(0, text.find("\r\n\r\n") + 2);
        std::size_t const at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        std::size_t const begin = at + name.size() + 4;
        return head.substr(begin, head.find("\r\n", begin) - begin);
    }
    static std::string body(std::string const& text) {
        std::size_t const end = text.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : text.substr(end + 4);
    }

    static inline OrvixSrv::SSL::testing::ScratchDirectory* scratch_ = nullptr;
    static inline std::string root_;
    static inline std::string config_;
    static inline std::string big_;
    static inline std::string medium_;
    static inline pid_t pid_ = 0;
    static inline uint16_t port_ = 0;
};

constexpr char kNext[] = "GET /smuggled.txt HTTP/1.1\r\nHost: a\r\n\r\n";

TEST_F(RequestPath, refusals_carry_their_status_and_text_and_close) {
    struct Case {
        std::string request;
        std::string status;
        std::string text;
    };
    Case const cases[] = {
        {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", "505", "Supported Version HTTP 1.1"},
        {"PUT / HTTP/1.1\r\nHost: a\r\n\r\n", "405 Method Not Allowed", "Invalid Request Method"},
        {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request",
         "Invalid Transfer-Encoding"},
        // The expectation is refused before the method and the version are looked at.
        {"PUT / HTTP/1.2\r\nHost: a\r\nExpect: foo\r\n\r\n", "417 Expectation Failed", ""},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented", ""},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n",
         "400 Bad Request", "Invalid Content"},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'x') +
             "\r\n0\r\n\r\n",
         "413", ""},
        {"GET missing-slash HTTP/1.1\r\nHost: a\r\n\r\n", "400 Bad Request", "Invalid Request Target"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        bool closed = false;
        std::string const answer = raw(c.request, &closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
        if (!c.text.empty()) {
            EXPECT_NE(body(answer).find(c.text), std::string::npos) << answer;
        }
        EXPECT_EQ(header(answer, "Connection"), "close");
        EXPECT_TRUE(closed);
    }
}

TEST_F(RequestPath, a_chunked_post_is_echoed_and_the_connection_goes_on) {
    std::string const answer =
        raw("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
            "GET /small.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(header(answer, "Content-Length"), "5");
    EXPECT_EQ(body(answer).substr(0, 5), "hello");
    EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK\r\n"), 2u);
    EXPECT_TRUE(answer.ends_with("small"));
    // curl sends its own chunked body.
    std::string const echoed = curl("-H 'Transfer-Encoding: chunked' --data-binary 'from curl' " + url("/"));
    EXPECT_TRUE(echoed.ends_with("\r\n\r\nfrom curl")) << echoed;
}

TEST_F(RequestPath, an_answer_has_the_standard_headers_and_cache_control_by_url) {
    std::string const answer = curl(url("/small.txt"));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nServer: Velmar HMI Server\r\n")) << answer;
    EXPECT_EQ(header(answer, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(answer, "Content-Type"), "text/plain");
    EXPECT_FALSE(header(answer, "ETag").empty());
    EXPECT_NE(header(answer, "Set-Cookie").find("HttpOnly; path=/"), std::string::npos) << answer;
    EXPECT_EQ(header(answer, "Cache-Control"), "max-age=3600");
    EXPECT_EQ(header(curl(url("/")), "Cache-Control"), "no-store");
    EXPECT_EQ(header(curl(url("/Configuration")), "Cache-Control"), "no-store");
    reload(0);
    EXPECT_EQ(header(curl(url("/small.txt")), "Cache-Control"), "no-cache, max-age=0");
    reload(3600);
    EXPECT_EQ(header(curl(url("/small.txt")), "Cache-Control"), "max-age=3600");
}

TEST_F(RequestPath, only_compressed_bodies_carry_content_encoding) {
    std::string const medium = curl("--compressed " + url("/medium.txt"));
    EXPECT_EQ(header(medium, "Content-Encoding"), "gzip") << medium.substr(0, 600);
    EXPECT_EQ(header(medium, "Vary"), "Accept-Encoding");
    EXPECT_LT(std::stoul("0" + header(medium, "Content-Length")), medium_.size());
    EXPECT_TRUE(body(medium) == medium_);
    // Below GZIPMINSIZE the body goes out as it is; so does a file in pieces, whose length is announced.
    std::string const small = curl("--compressed " + url("/small.txt"));
    EXPECT_EQ(header(small, "Content-Encoding"), "");
    EXPECT_EQ(body(small), "small");
    std::string const large = curl("--compressed " + url("/big.txt"));
    EXPECT_EQ(header(large, "Content-Encoding"), "");
    EXPECT_EQ(header(large, "Content-Length"), std::to_string(big_.size()));
    EXPECT_TRUE(body(large) == big_);
}

TEST_F(RequestPath, byte_ranges_of_a_500_byte_file) {
    std::string const file = file_500();
    struct Case {
        char const* range;
        int status;
        std::string content_range;
        std::string body;
    };
    Case const cases[] = {
        {"0-99", 206, "bytes 0-99/500", file.substr(0, 100)},
        {"5-5", 206, "bytes 5-5/500", file.substr(5, 1)},
        {"0-0", 206, "bytes 0-0/500", file.substr(0, 1)},
        // Two ranges close to each other are served as one.
        {"0-99,150-199", 206, "bytes 0-199/500", file.substr(0, 200)},
        // Two ranges apart are not served at all: the whole file goes out.
        {"0-99,300-399", 200, "", file},
        {"-0", 200, "", file},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.range);
        std::string const answer = curl("-H 'Range: bytes=" + std::string(c.range) + "' " + url("/file500.bin"));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << answer.substr(0, 300);
        EXPECT_EQ(header(answer, "Content-Range"), c.content_range);
        EXPECT_EQ(header(answer, "Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(body(answer), c.body);
    }
}

TEST_F(RequestPath, conditions_redirects_and_head) {
    std::string const first = curl(url("/file500.bin"));
    std::string const tag = header(first, "ETag");
    ASSERT_FALSE(tag.empty()) << first;
    std::string const unchanged = curl("-H 'If-None-Match: \"other\", " + tag + "' " + url("/file500.bin"));
    EXPECT_TRUE(unchanged.starts_with("HTTP/1.1 304")) << unchanged;
    EXPECT_EQ(header(unchanged, "ETag"), tag) << "a 304 names the validator it confirms";
    EXPECT_EQ(header(unchanged, "Content-Length"), "");
    EXPECT_EQ(body(unchanged), "");
    std::string const failed = curl("-H 'If-Match: \"other\"' " + url("/file500.bin"));
    EXPECT_TRUE(failed.starts_with("HTTP/1.1 412")) << failed;

    std::string const moved = curl(url("/dir?view=1"));
    EXPECT_TRUE(moved.starts_with("HTTP/1.1 301")) << moved;
    EXPECT_EQ(header(moved, "Location"), "/dir/?view=1");
    EXPECT_TRUE(curl(url("/dir/")).ends_with("<html>dir</html>"));
    EXPECT_TRUE(curl(url("/nothing-here")).starts_with("HTTP/1.1 404"));

    // HEAD: the head of the GET answer, Content-Length included, and nothing behind it, also for a file that
    // would go out in pieces; the connection serves the next request right after it.
    bool closed = false;
    std::string const heads =
        raw("HEAD /big.txt HTTP/1.1\r\nHost: a\r\n\r\nHEAD /file500.bin HTTP/1.1\r\nHost: a\r\n\r\n"
            "GET /small.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
            &closed);
    EXPECT_EQ(header(heads, "Content-Length"), std::to_string(big_.size())) << heads;
    std::size_t const second = heads.find("\r\n\r\n") + 4;
    EXPECT_TRUE(heads.substr(second).starts_with("HTTP/1.1 200 OK\r\n")) << heads;
    EXPECT_EQ(header(heads.substr(second), "Content-Length"), "500");
    std::size_t const third = heads.find("\r\n\r\n", second) + 4;
    EXPECT_TRUE(heads.substr(third).starts_with("HTTP/1.1 200 OK\r\n")) << heads;
    EXPECT_TRUE(heads.ends_with("\r\n\r\nsmall"));
    EXPECT_TRUE(closed);
}

TEST_F(RequestPath, keep_alive_pipelining_and_files_in_pieces) {
    // Three GETs in one write are answered in order on one connection, which stays open after them.
    bool closed = true;
    std::string const answers =
        raw("GET /small.txt HTTP/1.1\r\nHost: a\r\n\r\nGET /file500.bin HTTP/1.1\r\nHost: a\r\n\r\n"
            "GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n",
            &closed, "<html>home</html>");
    EXPECT_FALSE(closed);
    std::size_t const a = answers.find("small");
    std::size_t const b = answers.find(file_500());
    std::size_t const c = answers.find("<html>home</html>");
    ASSERT_NE(c, std::string::npos) << answers;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(count_of(answers, "Connection: keep-alive"), 3u);

    // HTTP/1.0 without keep-alive closes after its answer; with it the connection stays.
    std::string const once = raw("GET /small.txt HTTP/1.0\r\nHost: a\r\n\r\n", &closed);
    EXPECT_EQ(header(once, "Connection"), "close");
    EXPECT_TRUE(closed);
    raw("GET /small.txt HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", &closed, "small");
    EXPECT_FALSE(closed);

    // A file above CHUNKSIZE comes whole, however many pieces it is read in.
    std::string const big = curl(url("/big.txt"));
    EXPECT_EQ(header(big, "Content-Length"), std::to_string(big_.size()));
    EXPECT_TRUE(body(big) == big_);
    std::string const two = curl(url("/big.txt") + " " + url("/big.txt"));
    EXPECT_EQ(count_of(two, big_), 2u);
}

TEST_F(RequestPath, the_session_cookie_is_set_once_and_again_when_the_client_drops_it) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kPatience / 2).count(), 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    // One request and its whole answer (the files here are small and come in one piece).
    auto const ask = [&socket](std::string const& extra) {
        boost::asio::write(socket, boost::asio::buffer("GET /small.txt HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n"));
        std::string answer;
        while (!answer.ends_with("small")) {
            std::array<char, 4096> buffer{};
            ssize_t const got = ::recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
            if (got <= 0) break;
            answer.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return answer;
    };
    std::string const cookie = header(ask(""), "Set-Cookie");
    ASSERT_TRUE(cookie.starts_with("sessionId-")) << cookie;
    std::string const pair = cookie.substr(0, cookie.find(';'));
    ASSERT_GT(pair.size(), pair.find('=') + 1);
    // The client sends it back: nothing to set.
    EXPECT_EQ(header(ask("Cookie: " + pair + "\r\n"), "Set-Cookie"), "");
    EXPECT_EQ(header(ask("Cookie: " + pair + "\r\n"), "Set-Cookie"), "");
    // A request without it continues in the connection's session, whose cookie is set again.
    EXPECT_EQ(header(ask(""), "Set-Cookie").substr(0, pair.size()), pair);
}

TEST_F(RequestPath, framing_that_could_be_read_two_ways_is_refused_and_nothing_behind_it_is_served) {
    struct Case {
        char const* name;
        std::string request;
    };
    std::string const post = "POST /echo HTTP/1.1\r\nHost: a\r\n";
    Case const cases[] = {
        {"two Content-Length", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc"},
        {"two different Content-Length", post + "Content-Length: 3\r\nContent-Length: 40\r\n\r\nabc"},
        {"signed Content-Length", post + "Content-Length: +3\r\n\r\nabc"},
        {"Content-Length with a list", post + "Content-Length: 3, 3\r\n\r\nabc"},
        {"Content-Length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"final coding not chunked", post + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"},
        {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunked hidden in a second line", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: x\r\n\r\n0\r\n\r\n"},
        {"folded header", post + "Content-Length: 3\r\nX-Fold: a\r\n b\r\n\r\nabc"},
        {"blank before the colon", post + "Content-Length : 3\r\n\r\nabc"},
        {"bare LF in the head", "POST /echo HTTP/1.1\r\nHost: a\nContent-Length: 3\r\n\r\nabc"},
        {"bare CR in the head", "POST /echo HTTP/1.1\r\nHost: a\rContent-Length: 3\r\n\r\nabc"},
        {"chunk size of 17 digits", post + "Transfer-Encoding: chunked\r\n\r\n00000000000000003\r\nabc\r\n0\r\n\r\n"},
        {"junk after the chunk size", post + "Transfer-Encoding: chunked\r\n\r\n3 x\r\nabc\r\n0\r\n\r\n"},
        {"chunk data without CRLF", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        bool closed = false;
        std::string const answer = raw(c.request + kNext, &closed);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << answer;
        EXPECT_EQ(answer.find("SMUGGLED"), std::string::npos) << answer;
        EXPECT_TRUE(closed);
    }
    // HTTP/1.0 with a transfer coding: answered, then closed, the rest never read as a request.
    bool closed = false;
    std::string const old =
        raw("POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                std::string(kNext),
            &closed);
    EXPECT_TRUE(old.starts_with("HTTP/1.1 200 OK\r\n")) << old;
    EXPECT_EQ(header(old, "Connection"), "close");
    EXPECT_EQ(count_of(old, "HTTP/1.1 "), 1u) << old;
    EXPECT_EQ(old.find("SMUGGLED"), std::string::npos);
    EXPECT_TRUE(closed);
}

}  // namespace
