// The answer side of a connection over a real socket: the standard headers in their order, Cache-Control,
// lengths and ranges, gzip bodies whole and streamed, the response cache, status and conditional answers,
// the binding results, the file hand-over and the TLS server name.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/compression.h"
#include "WebSrv/file_host.h"
#include "WebSrv/response_cache.h"
#include "WebSrv/session.h"
#include "fake_command_host.h"

namespace OrvixWebSrv {
namespace {

using boost::asio::ip::tcp;
using OrvixSrv::BinaryData;
using OrvixSrv::ErrorValue;
using testing::eventually;
using testing::fake_host;
using testing::FakeCommandHost;

// First and last part in one call: the head is still to be sent and nothing follows the body. The
// streaming test splits these two flags over two calls.
constexpr uint32_t kWhole = HttpRequestFlag::HeaderPending | HttpRequestFlag::FinalChunk;

// One answer as the client read it.
struct Answer {
    std::string status;
    // A list of pairs and not a map, because the tests check the order in which the headers
    // arrive.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string const& name) const {
        for (auto const& [key, value] : headers) {
            if (key == name) return value;
        }
        return "<none>";
    }
    std::vector<std::string> names() const {
        std::vector<std::string> list;
        for (auto const& header : headers) list.push_back(header.first);
        return list;
    }
};

// Its reads wait for what must come up to half the patience, within the connection's idle and read waits.
class AnswerClient {
public:
    explicit AnswerClient(tcp::endpoint const& to) : socket_(io_) {
        socket_.connect(to);
        // Whole seconds, halved by integer division: a patience of 5 seconds gives 2. The patience
        // has to be at least 2 seconds, because a receive timeout of zero means waiting without
        // end.
        timeval limit{std::chrono::duration_cast<std::chrono::seconds>(testing::kPatience).count() / 2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    // One answer: its head, then a body by Content-Length or in chunks (kept framed).
    Answer read() {
        // Bytes left over from the previous read are searched first, so several answers on one
        // connection can be read in turn.
        while (pending_.find("\r\n\r\n") == std::string::npos && fill()) {}
        Answer answer;
        std::size_t const end = pending_.find("\r\n\r\n");
        // A timeout or a closed connection ends here with an empty answer, so the caller's check
        // of the status fails instead of hanging.
        if (end == std::string::npos) return answer;
        // Keeps the CRLF of the last header line, so the loop below finds an end for every line.
        // What follows the blank line stays in pending_ as the start of the body.
        std::string const head = pending_.substr(0, end + 2);
        pending_.erase(0, end + 4);
        std::size_t at = head.find("\r\n");
        answer.status = head.substr(0, at);
        // Example: in "HTTP/1.1 200 OK\r\nA: b\r\n" the status ends at 15, so at starts at 17. The
        // line "A: b" ends at 21, at becomes 23, which is the size of the head, and the loop
        // stops.
        for (at += 2; at < head.size();) {
            std::size_t const line_end = head.find("\r\n", at);
            std::string const line = head.substr(at, line_end - at);
            std::size_t const colon = line.find(": ");
            answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            at = line_end + 2;
        }
        // A head with neither Transfer-Encoding nor Content-Length leaves the body empty without
        // waiting for bytes. The 304 and 100 answers depend on that.
        if (answer.header("Transfer-Encoding") == "chunked") {
            while (pending_.find("0\r\n\r\n") == std::string::npos && fill()) {}
            std::size_t const last = pending_.find("0\r\n\r\n");
            // The five bytes of the closing chunk stay in the body, so the caller sees complete
            // framing and can stop at the chunk of size 0.
            answer.body = pending_.substr(0, last + 5);
            pending_.erase(0, last + 5);
        } else if (std::string const length = answer.header("Content-Length"); length != "<none>") {
            std::size_t const size = std::stoul(length);
            while (pending_.size() < size && fill()) {}
            // Takes exactly the announced number of bytes. If the server sent more than it
            // announced, the surplus would turn up at the front of the next answer's status.
            answer.body = pending_.substr(0, size);
            pending_.erase(0, size);
        }
        return answer;
    }

    // True after an orderly close with nothing left unread: recv() then returns 0. A timeout gives
    // -1 and a stray byte gives 1, and both count as not closed. The call waits up to the receive
    // timeout.
    bool closed() {
        char byte = 0;
        return pending_.empty() && ::recv(socket_.native_handle(), &byte, 1, 0) == 0;
    }

private:
    // Appends what one recv() delivers, which may be part of an answer or more than one. False on
    // close, timeout or error is what ends the waiting loops of read().
    bool fill() {
        std::array<char, 65536> buffer{};
        ssize_t const got = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
        if (got <= 0) return false;
        pending_.append(buffer.data(), static_cast<std::size_t>(got));
        return true;
    }

    boost::asio::io_context io_;
    tcp::socket socket_;
    std::string pending_;
};

// Expects one complete gzip stream without chunk framing. A failed decode is reported here, and
// the caller still gets a string to compare.
std::string inflated(std::string const& body) {
    std::vector<uint8_t> output;
    std::vector<uint8_t> const input(body.begin(), body.end());
    EXPECT_TRUE(OrvixSrv::Compression::inflate(input, output, OrvixSrv::Compression::kGzipWindowBits, 0, 0));
    return std::string(output.begin(), output.end());
}

// Leaves the cacheable mark, entity tag and range untouched; a test that needs them sets them on
// the returned object before sending.
std::shared_ptr<BinaryData> answer_of(std::string const& uri, std::string const& body, int32_t status = 200) {
    auto answer = std::make_shared<BinaryData>();
    answer->set_uri(uri);
    answer->set_status_code(status);
    answer->set_body(std::vector<uint8_t>(body.begin(), body.end()));
    answer->set_content_type("text/plain");
    return answer;
}

class SessionResponseTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeCommandHost& host = fake_host();
        OrvixSrv::initialize_api(&host);
        // The fake host is shared by the tests, so the reset comes before the two numbers that
        // form the common baseline. The 3600 is the max-age that the header tests expect unless
        // they set another.
        host.reset_for_connection_tests();
        host.set_number("CLIENT_CACHE_MAX_AGE", 3600);
        host.set_number("DEFLATECOMPRESSIONLEVEL", 6);
        host.advance_timestamp();
    }

    void TearDown() override {
        // Termination is only started here and finishes later. All sessions are asked first and
        // then awaited together, so none is still running when the fixture's members go away or
        // the next test resets the host.
        for (auto& session : sessions_) session->begin_terminate();
        EXPECT_TRUE(eventually([this] {
            for (auto& session : sessions_) {
                if (session->state() != SessionState::Terminated) return false;
            }
            return true;
        }));
    }

    // Makes a connected pair and points client_ at its client end, which closes the client of an
    // earlier call. Earlier sessions stay in sessions_ until TearDown. The settings are built from
    // the host here, so the tests change its configuration before they call this.
    std::shared_ptr<PlainSession> connect() {
        fake_host().advance_timestamp();
        // Port 0 lets the system choose a free port, which is read back for the settings and the
        // client.
        tcp::acceptor acceptor(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        WebServerSettings settings(&fake_host());
        settings.port = acceptor.local_endpoint().port();
        settings.request_codec = OrvixSrv::Testing::make_json_request_codec();
        auto session = std::make_shared<PlainSession>(&fake_host(), nullptr, std::move(settings));
        // The client can connect before accept() is called, because the listening socket's backlog
        // completes the handshake. That lets one thread play both sides.
        client_ = std::make_unique<AnswerClient>(acceptor.local_endpoint());
        acceptor.accept(session->tcp_socket());
        EXPECT_EQ(session->start(false, "", ""), ErrorValue::SUCCESS);
        sessions_.push_back(session);
        return session;
    }

    // Sends on the newest session and reads from client_, which belong together because connect()
    // replaces both. The expected result 1 stands for an answer that is complete with this call;
    // an opening part of a stream gives 0.
    Answer send(std::shared_ptr<BinaryData> answer, uint32_t flags = kWhole, int expected = 1) {
        EXPECT_EQ(sessions_.back()->send_response(std::move(answer), OrvixSrv::Session(), flags, nullptr, nullptr),
                  expected);
        return client_->read();
    }

    boost::asio::io_context io_;
    std::unique_ptr<AnswerClient> client_;
    std::vector<std::shared_ptr<PlainSession>> sessions_;
};

TEST_F(SessionResponseTest, an_ordinary_answer_has_the_standard_headers_in_their_order) {
    connect();
    auto answer = answer_of("/app/main.js", "hello");
    answer->add_header("X-Extra", "1");
    // One header is added as a pair, the other as raw text. The expected order below puts the pair
    // first, then the text, and Content-Type and Cache-Control after both.
    answer->set_header_text("X-Own: 2");
    Answer const got = send(answer);
    EXPECT_EQ(got.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(got.names(),
              (std::vector<std::string>{"Server", "Accept-Ranges", "Set-Cookie", "Content-Length", "Connection", "Date",
                                        "X-Extra", "X-Own", "Content-Type", "Cache-Control"}));
    EXPECT_EQ(got.header("Server"), "Velmar HMI Server");
    EXPECT_EQ(got.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(got.header("Content-Length"), "5");
    EXPECT_EQ(got.header("Connection"), "keep-alive");
    EXPECT_EQ(got.header("Cache-Control"), "max-age=3600");
    EXPECT_EQ(got.body, "hello");
}

TEST_F(SessionResponseTest, cache_control_follows_the_url_and_the_client_age) {
    struct Case {
        char const* url;
        int64_t max_age;
        uint32_t flags;
        char const* expected;
    };
    // The age decides unless the URL or a flag does: a positive age gives max-age, 0 gives
    // no-cache, and -1 leaves the header out. NoStore wins over an age of 60. Below /Config/ the
    // .lp page is not stored, while the style sheet follows the age.
    Case const cases[] = {
        {"/", 3600, 0, "no-store"},
        {"/Configuration", 3600, 0, "no-store"},
        {"/Config/login.lp", 3600, 0, "no-store"},
        {"/Config/style.css", 3600, 0, "max-age=3600"},
        {"/index.html", 3600, 0, "max-age=3600"},
        {"/index.html", 0, 0, "no-cache, max-age=0"},
        {"/index.html", -1, 0, "<none>"},
        {"/index.html", 60, HttpRequestFlag::NoStore, "no-store"},
    };
    for (Case const& c : cases) {
        fake_host().set_number("CLIENT_CACHE_MAX_AGE", c.max_age);
        connect();
        EXPECT_EQ(send(answer_of(c.url, "x"), kWhole | c.flags).header("Cache-Control"), c.expected)
            << c.url << " " << c.max_age;
    }
    // A configured Cache-Control gets the client age appended.
    fake_host().set_number("CLIENT_CACHE_MAX_AGE", 60);
    // The configured "private" and the age of 60 join into one header, "private, max-age=60",
    // instead of two.
    fake_host().set_config("GLOBALHTTPHEADERS", OrvixSrv::Value("Cache-Control: private"));
    connect();
    EXPECT_EQ(send(answer_of("/a.txt", "x")).header("Cache-Control"), "private, max-age=60");
    // The engineering tools never let a browser keep an answer.
    fake_host().set_config("GLOBALHTTPHEADERS", OrvixSrv::Value(""));
    // The age is still 60 here, yet no max-age appears: this mode outranks the client age.
    fake_host().creator_mode = true;
    connect();
    EXPECT_EQ(send(answer_of("/a.txt", "x")).header("Cache-Control"), "no-cache");
}

TEST_F(SessionResponseTest, status_specific_heads) {
    connect();
    Answer const not_modified = send(answer_of("/a.txt", "", 304));
    EXPECT_EQ(not_modified.status, "HTTP/1.1 304 Not Modified");
    // A 304 has no body, and a length here would make the client wait for bytes that do not come.
    EXPECT_EQ(not_modified.header("Content-Length"), "<none>");

    Answer const upgrade = send(answer_of("/a.txt", "", 426));
    EXPECT_EQ(upgrade.header("Connection"), "upgrade");
    EXPECT_EQ(upgrade.header("Upgrade"), "HTTP/1.1");

    Answer const moved = send(answer_of("/dir", "", 301));
    // No Location was added to this answer, so the server takes the answer's own URI.
    EXPECT_EQ(moved.header("Location"), "/dir");

    // A Location that leaves the server becomes "/".
    auto away = answer_of("/dir", "", 302);
    away->add_header("Location", "http://elsewhere.example/x");
    EXPECT_EQ(send(away).header("Location"), "/");
}

TEST_F(SessionResponseTest, a_compressed_body_only_when_the_client_accepts_gzip) {
    // A run of one letter shrinks far below 2000 bytes, so the size comparison does not hang on
    // the compression level.
    std::string const text(2000, 'a');
    auto session = connect();
    session->set_compression_accepted(true);
    Answer const zipped = send(answer_of("/big.txt", text));
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_EQ(zipped.header("Vary"), "Accept-Encoding");
    EXPECT_LT(zipped.body.size(), text.size());
    EXPECT_EQ(inflated(zipped.body), text);
    // Content-Encoding takes the second place, which Accept-Ranges holds in an ordinary answer.
    EXPECT_EQ(zipped.names()[1], "Content-Encoding");

    // A client that does not accept gzip gets the plain body, without Content-Encoding and Vary.
    session->set_compression_accepted(false);
    Answer const plain = send(answer_of("/big.txt", text));
    EXPECT_EQ(plain.header("Content-Encoding"), "<none>");
    EXPECT_EQ(plain.header("Vary"), "<none>");
    EXPECT_EQ(plain.body, text);
}

TEST_F(SessionResponseTest, a_cacheable_answer_is_stored_with_both_variants_and_answered_from_the_cache) {
    fake_host().set_config("CACHEENABLED", OrvixSrv::Value(true));
    fake_host().set_config("GZIPENABLED", OrvixSrv::Value(true));
    // The cache is one instance for the process and is not emptied here, so the tests that store
    // answers use URLs of their own.
    ResponseCache::instance().set_max_size(-1);
    ResponseCache::instance().set_max_entry_size(-1);
    connect();
    std::string const text(3000, 'c');
    auto answer = answer_of("/cached-once.txt", text);
    answer->set_cacheable(true);
    answer->set_entity_tag("\"t1\"");
    EXPECT_EQ(send(answer).body, text);
    // The client received plain text, yet the gzip variant can be found as well: storing makes
    // both bodies, whichever one was sent.
    auto const entry = ResponseCache::instance().find("/cached-once.txt", kGzipEncoding);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->etag, "\"t1\"");
    EXPECT_EQ(entry->bodies.size(), 2u);

    // A cache answer carries no bytes of its own: the cache gives them.
    auto hit = answer_of("/cached-once.txt", "");
    Answer const from_cache = send(hit, kWhole | HttpRequestFlag::FromCache);
    EXPECT_EQ(from_cache.body, text);
    EXPECT_EQ(from_cache.header("Content-Type"), "text/plain");

    // An answer the file host did not mark cacheable, or that went to an unauthenticated request, stays out.
    auto uncacheable = answer_of("/cached-never.txt", "private");
    // The answer is read although nothing is checked in it; left unread, it would be taken for the
    // answer to the next send.
    send(uncacheable);
    auto unauthenticated = answer_of("/cached-never-2.txt", "private");
    // Marked cacheable so that the Unauthenticated flag is the one reason left for keeping it out.
    unauthenticated->set_cacheable(true);
    send(unauthenticated, kWhole | HttpRequestFlag::Unauthenticated);
    EXPECT_FALSE(ResponseCache::instance().find("/cached-never.txt", kPlainEncoding));
    EXPECT_FALSE(ResponseCache::instance().find("/cached-never-2.txt", kPlainEncoding));

    // An empty answer is empty, not some cached body of its URL.
    auto empty = answer_of("/cached-once.txt", "");
    empty->set_cacheable(true);
    // The URL has a stored body at this point, but without the FromCache flag an empty body is
    // sent as it is.
    EXPECT_EQ(send(empty).body, "");

    // A cache answer whose entry is gone becomes the server page of its status.
    Answer const gone = send(answer_of("/never-cached.txt", ""), kWhole | HttpRequestFlag::FromCache);
    EXPECT_EQ(gone.status, "HTTP/1.1 200 OK");
    EXPECT_NE(gone.body.find("<h1>200 OK</h1>"), std::string::npos);
}

TEST_F(SessionResponseTest, a_large_cached_body_goes_out_whole_from_its_file_copy) {
    fake_host().set_config("CACHEENABLED", OrvixSrv::Value(true));
    ResponseCache::instance().set_max_size(-1);
    ResponseCache::instance().set_max_entry_size(-1);
    std::shared_ptr<PlainSession> const session = connect();
    // Keeps the transfer plain, so the body compared and the file copy looked up below are both
    // the plain variant.
    session->set_compression_accepted(false);
    constexpr std::size_t kLarge = CacheFile::kSendableBodySize;
    // One byte below the limit, exactly on it, and several times the limit with an odd rest, so
    // that both sides of the limit and a body without a round size are covered.
    for (std::size_t const size : {kLarge - 1, kLarge, 5 * kLarge + 7}) {
        SCOPED_TRACE(size);
        std::string text(size, '\0');
        // The letters repeat every 26 bytes and shift by one every 251, so a piece that is lost,
        // doubled or moved shows up. At i = 251 the sum is 1757 + 1 and the letter 'q'; without
        // the shift it would be 'p'.
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        std::string const uri = "/large-" + std::to_string(size) + ".bin";
        auto answer = answer_of(uri, text);
        answer->set_cacheable(true);
        EXPECT_EQ(send(answer).body, text);
        auto const entry = ResponseCache::instance().find(uri, kPlainEncoding);
        ASSERT_TRUE(entry);
        // The file copy exists from the limit upwards; a smaller body lives in the entry's bodies
        // alone.
        EXPECT_EQ(entry->files.contains(kPlainEncoding), size >= kLarge);

        // Two hits in turn and a small answer behind them: each is framed by its own length.
        for (int hit = 0; hit < 2; ++hit) {
            Answer const from_cache = send(answer_of(uri, ""), kWhole | HttpRequestFlag::FromCache);
            EXPECT_EQ(from_cache.header("Content-Length"), std::to_string(size));
            EXPECT_EQ(from_cache.body, text);
        }
        Answer const after = send(answer_of("/small.txt", "after"));
        EXPECT_EQ(after.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(after.body, "after");
    }
}

TEST_F(SessionResponseTest, a_ranged_file_answer_announces_the_bytes_it_sends) {
    struct Case {
        int64_t first;
        int64_t last;
        char const* range;
        char const* length;
    };
    Case const cases[] = {
        {0, 99, "bytes 0-99/500", "100"},
        {5, 5, "bytes 5-5/500", "1"},
        {0, 0, "bytes 0-0/500", "1"},
    };
    auto session = connect();
    for (Case const& c : cases) {
        OrvixSrv::File::ByteRange range;
        range.first = c.first;
        // Position 0 is a valid bound, so a flag tells whether a bound is given. The row 0 to 0
        // covers this: it means one byte, not an open range.
        range.has_first = true;
        range.last = c.last;
        range.has_last = true;
        // Both ends are included, hence the + 1: 0 to 99 is 100 bytes and 5 to 5 is one.
        std::string const bytes(static_cast<std::size_t>(c.last - c.first + 1), 'r');
        auto answer = answer_of("/file.bin", bytes, 206);
        answer->set_range(range);
        auto request = session->make_response(0, nullptr);
        OrvixSrv::File::FileInfo facts;
        // The total after the slash in Content-Range comes from these facts on the request.
        // Content-Length stays the length of the range even though FileLength is set and the file
        // has 500 bytes.
        facts.size = 500;
        request->set_file_info(facts);
        // Calls the session directly because the fixture's send() passes no request, and this
        // answer needs one to carry the file facts.
        ASSERT_EQ(
            session->send_response(answer, OrvixSrv::Session(), kWhole | HttpRequestFlag::FileLength, request, nullptr),
            1);
        Answer const got = client_->read();
        EXPECT_EQ(got.header("Content-Range"), c.range);
        EXPECT_EQ(got.header("Content-Length"), c.length);
        EXPECT_EQ(got.body, bytes);
    }
}

TEST_F(SessionResponseTest, a_streamed_compressed_answer_decodes_part_by_part) {
    auto session = connect();
    session->set_compression_accepted(true);
    // Different letters in the two parts make a lost or swapped part visible after decoding.
    std::string const first(1000, 'x');
    std::string const second(1000, 'y');
    uint32_t const chunked = HttpRequestFlag::Chunked;
    EXPECT_EQ(session->send_response(answer_of("/s.txt", first), OrvixSrv::Session(),
                                     chunked | HttpRequestFlag::HeaderPending, nullptr, nullptr),
              0);
    session->set_compression_accepted(true);
    // Without HeaderPending no second head goes out. FinalChunk closes the chunked body and the
    // gzip stream, and the result turns from 0 to 1.
    EXPECT_EQ(session->send_response(answer_of("/s.txt", second), OrvixSrv::Session(),
                                     chunked | HttpRequestFlag::FinalChunk, nullptr, nullptr),
              1);
    Answer const got = client_->read();
    EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(got.header("Content-Encoding"), "gzip");
    EXPECT_EQ(got.header("Content-Length"), "<none>");
    // Undo the chunk framing, then the gzip stream.
    std::string body;
    // A chunk is its size in hex, CRLF, the data, CRLF. With "1a" at position 0 the size is 26,
    // the data starts at 4, and the next chunk at 4 + 26 + 2 = 32. Size 0 ends the loop.
    for (std::size_t at = 0;;) {
        std::size_t const line = got.body.find("\r\n", at);
        std::size_t const size = std::stoul(got.body.substr(at, line - at), nullptr, 16);
        if (size == 0) break;
        body += got.body.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
    // The joined chunks decode as one gzip stream, so the two parts share a compressor and are not
    // two separate streams.
    EXPECT_EQ(inflated(body), first + second);
}

TEST_F(SessionResponseTest, server_timing_lists_the_marks_of_the_request) {
    fake_host().diagnostics = true;
    auto session = connect();
    // Leaves the first mark under the name given as second argument; sending the answer adds the
    // later ones.
    session->diag("Session::handle_header", "handle_header");
    std::string const timing = send(answer_of("/t.txt", "t")).header("Server-Timing");
    // handle_header to prepare_to_send, then prepare_to_send to sending.
    EXPECT_TRUE(timing.starts_with("handle_header;dur=")) << timing;
    EXPECT_NE(timing.find(", prepare_to_send;dur="), std::string::npos) << timing;
    // An entry is named after the mark that opens its interval. The last mark only closes one, so
    // three marks give two entries and its name must not appear.
    EXPECT_EQ(timing.find("sending"), std::string::npos) << timing;
}

TEST_F(SessionResponseTest, status_answers_are_server_pages) {
    auto session = connect();
    // The text is put into an HTML page, so its angle brackets have to arrive escaped.
    session->send_status(nullptr, 404, false, std::string("no <such> file"), std::nullopt);
    Answer const missing = client_->read();
    EXPECT_EQ(missing.status, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.header("Connection"), "keep-alive");
    EXPECT_EQ(missing.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(missing.header("Content-Length"), std::to_string(missing.body.size()));
    EXPECT_NE(missing.body.find("no &lt;such&gt; file"), std::string::npos) << missing.body;

    // The target of a redirect is the last argument; unlike in send_response() there is no answer
    // URI to take it from.
    session->send_status(nullptr, 301, false, std::nullopt, std::string("/dir/"));
    EXPECT_EQ(client_->read().header("Location"), "/dir/");

    session->send_status(nullptr, 100, false, std::nullopt, std::nullopt);
    Answer const go_on = client_->read();
    EXPECT_EQ(go_on.status, "HTTP/1.1 100 Continue");
    // A 100 answer is a bare head. With a length or a body it would shift the framing of the
    // answer that follows it.
    EXPECT_EQ(go_on.header("Content-Length"), "<none>");

    // On a connection of its own: the close decision is read by the write completion of an answer before.
    session = connect();
    session->send_status(nullptr, 400, true, std::nullopt, std::nullopt);
    EXPECT_EQ(client_->read().header("Connection"), "close");
    EXPECT_TRUE(client_->closed());
}

TEST_F(SessionResponseTest, conditional_answers) {
    auto session = connect();
    session->set_compression_accepted(true);
    // The answer takes its encoding from what the client accepts, so compression has to be
    // accepted before this call for it to say gzip.
    auto answer = session->http_role()->make_answer_data("/a.txt");
    EXPECT_EQ(answer->marker(), 1u);
    EXPECT_EQ(answer->content_encoding(), "gzip");
    // The last argument picks the outcome: true gives 304, false as in the call further down gives
    // 412.
    session->http_role()->send_condition_response(answer, nullptr, OrvixSrv::File::FileInfo(), true);
    Answer const not_modified = client_->read();
    EXPECT_EQ(not_modified.status, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(not_modified.header("Content-Length"), "<none>");
    EXPECT_EQ(not_modified.header("Vary"), "Accept-Encoding");

    session->http_role()->send_condition_response(session->http_role()->make_answer_data("/a.txt"), nullptr,
                                                  OrvixSrv::File::FileInfo(), false);
    EXPECT_EQ(client_->read().status, "HTTP/1.1 412 Precondition Failed");
}

TEST_F(SessionResponseTest, binding_results) {
    struct Case {
        ErrorValue result;
        RequestCheck handled;
        char const* status;
        bool closes;
        bool unauthenticated;
    };
    // Three outcomes: go on, with the request marked unauthenticated for the three access
    // failures; answer 500 and keep the connection; or answer 401 or 461 and close it.
    Case const cases[] = {
        {ErrorValue::SUCCESS, RequestCheck::Continue, nullptr, false, false},
        {ErrorValue::AUTH_FAILED, RequestCheck::Continue, nullptr, false, true},
        {ErrorValue::INSUFFICIENT_ACCESS, RequestCheck::Continue, nullptr, false, true},
        {ErrorValue::SESSION_NOT_FOUND, RequestCheck::Continue, nullptr, false, true},
        {ErrorValue::NO_LOGIN_DATA, RequestCheck::Answered, "HTTP/1.1 500 Internal Server Error", false, false},
        {ErrorValue::INVALID_SESSION, RequestCheck::Answered, "HTTP/1.1 401 Unauthorized", true, false},
        {ErrorValue::SESSION_TIMEOUT, RequestCheck::Answered, "HTTP/1.1 461", true, false},
    };
    for (Case const& c : cases) {
        // A new connection for each row, since the last rows end theirs.
        auto session = connect();
        auto request = session->make_response(0, nullptr);
        EXPECT_EQ(session->http_role()->answer_bind_result(c.result, request), c.handled) << static_cast<int>(c.result);
        EXPECT_EQ((request->flags() & HttpRequestFlag::Unauthenticated) != 0, c.unauthenticated);
        // No answer was sent for these rows, so a read would only sit out the receive timeout.
        if (c.status == nullptr) continue;
        Answer const got = client_->read();
        // Compares the beginning because the row for 461 gives the code without a reason text.
        EXPECT_TRUE(got.status.starts_with(c.status)) << got.status;
        EXPECT_EQ(got.header("Connection"), c.closes ? "close" : "keep-alive");
    }
}

// Records the hand-over in on_file_request(); the other members return empty values to complete
// the interface.
class RecordingFileHost : public OrvixSrv::IFileHost {
public:
    void handle_request(OrvixSrv::Context const&, OrvixSrv::IOrvixSrvHost&, BinaryData&, HttpRequest const&,
                        OrvixSrv::FileFacts const*) override {}
    OrvixSrv::FileRule find_rule(std::string_view) override { return {}; }
    OrvixSrv::FileFacts file_information(BinaryData const&) override { return {}; }
    std::string entity_tag(BinaryData const&, uint32_t, std::string_view, OrvixSrv::FileFacts const&) override {
        return {};
    }
    void on_file_request(OrvixSrv::Context context, std::shared_ptr<HttpRequest>, std::shared_ptr<BinaryData> answer,
                         std::shared_ptr<OrvixSrv::IOrvixSrvHost> connection) override {
        // Called from pool threads while the test polls count(), so both take the lock. The three
        // lists grow together under it, and one index stands for one request in all of them.
        std::lock_guard<std::mutex> const lock(mutex);
        hashes.push_back(context.hash());
        answers.push_back(answer);
        connections.push_back(std::move(connection));
    }
    std::size_t count() {
        std::lock_guard<std::mutex> const lock(mutex);
        return hashes.size();
    }
    std::mutex mutex;
    std::vector<uint32_t> hashes;
    std::vector<std::shared_ptr<BinaryData>> answers;
    std::vector<std::shared_ptr<OrvixSrv::IOrvixSrvHost>> connections;
};

TEST_F(SessionResponseTest, file_requests_get_consecutive_hashes_and_run_off_the_strand) {
    RecordingFileHost file_host;
    // Stored as a plain pointer to a local object, so it is taken back below before that object
    // goes out of scope.
    fake_host().file_host_ = &file_host;
    auto first = connect();
    auto second = connect();
    auto request = first->make_response(0, nullptr);
    OrvixSrv::File::FileInfo facts;
    facts.size = 42;
    first->http_role()->post_file_request(first->make_context(), first->http_role()->make_answer_data("/a"), request,
                                          facts);
    // The second post goes without request and file facts, which covers the path where both are
    // absent.
    second->http_role()->post_file_request(second->make_context(), second->http_role()->make_answer_data("/b"), nullptr,
                                           std::nullopt);
    ASSERT_TRUE(eventually([&] { return file_host.count() == 2; }));
    fake_host().file_host_ = nullptr;
    std::lock_guard<std::mutex> const lock(file_host.mutex);
    // The hashes are drawn in the order of the posts; the pool may run the two jobs in either order.
    std::size_t const a = file_host.answers[0]->uri() == "/a" ? 0 : 1;
    std::size_t const b = 1 - a;
    EXPECT_EQ(file_host.answers[b]->uri(), "/b");
    // The two posts come from different sessions, so consecutive values mean that the connections
    // draw from one shared counter.
    EXPECT_EQ(file_host.hashes[b], file_host.hashes[a] + 1);
    EXPECT_EQ(request->file_info().size, 42u);
    EXPECT_EQ(file_host.connections[a].get(), first.get());
}

TEST(SniHostName, names_but_never_addresses) {
    // Scheme, port and path are cut away and a name remains. IP literals give an empty result
    // because TLS does not allow them as a server name. The bare "::1" checks that its colons are
    // not taken for a port separator.
    std::pair<char const*, char const*> const cases[] = {
        {"wss://panel.example:443/ws", "panel.example"},
        {"panel.example:8443", "panel.example"},
        {"https://panel.example", "panel.example"},
        {"wss://10.1.2.3:443/ws", ""},
        {"10.1.2.3", ""},
        {"wss://[::1]:443/", ""},
        {"[fe80::1]", ""},
        {"::1", ""},
    };
    for (auto const& [url, expected] : cases) EXPECT_EQ(sni_host_name(url), expected) << url;
}

}  // namespace
}  // namespace OrvixWebSrv
