/*
 * Renders response heads through a small TcpConnection subclass and checks them as exact text,
 * with no request or socket traffic. Each test builds a connection, lets make_response_header fill
 * a string, then compares split lines, a fragment or the tail of it. Header order, spacing and
 * line ends are therefore part of what is pinned down, and a change to any of them in the renderer
 * has to be matched here.
 */
#include "WebSrv/tcp_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "Helper/time_text.h"
#include "OrvixSrv/Time.h"

namespace OrvixWebSrv {
namespace {

// A connection that only renders heads: its name is the Server header's, its requests are never read.
class HeadConnection : public TcpConnection {
public:
    // context() and settings_with() are static because they supply the base constructor's
    // arguments, before name_ exists.
    explicit HeadConnection(int64_t max_age = 0, std::string name = "Velmar HMI Server")
        : TcpConnection(context(), settings_with(max_age)), name_(std::move(name)) {}
    void handle_request(RequestAnswer&, std::string const&) override {}
    std::string server_name() const override { return name_; }

private:
    static boost::asio::io_context& context() {
        // One context shared by every HeadConnection; as a static it outlives the connections the
        // tests create, and nothing here runs it.
        static boost::asio::io_context shared;
        return shared;
    }
    static HttpServerSettings settings_with(int64_t max_age) {
        HttpServerSettings settings("127.0.0.1", 0);
        settings.max_age = max_age;
        return settings;
    }
    std::string name_;
};

// Splits at each CRLF and drops it, so a head ending in "\r\n\r\n" yields an empty last element.
// Text after the final CRLF is not returned but fails the size check.
std::vector<std::string> head_lines(std::string const& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = head.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(head.substr(start, end - start));
    EXPECT_EQ(start, head.size()) << "bytes after the last line end";
    return lines;
}

// rfind with position 0 can match only at the start, making this a starts-with check. A mismatch
// is recorded without ending the test.
std::string value_after(std::string const& line, std::string const& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return line.substr(prefix.size());
}

TEST(TcpConnectionHead, NotFoundHeadLineByLine) {
    HeadConnection const connection;
    // The clock is read on both sides of the call so the rendered date can be checked against a
    // range; equality is allowed because all three may fall in the same second.
    int64_t const before = OrvixSrv::Timestamp::now().seconds();
    // Starting with old text shows that the call replaces the string: appending would break the
    // comparison of lines[0].
    std::string head = "left over";
    std::string const returned = connection.make_response_header(head, "text/html", 9, "utf-8", {}, 404);
    int64_t const after = OrvixSrv::Timestamp::now().seconds();
    EXPECT_EQ(returned, head);

    std::vector<std::string> const lines = head_lines(head);
    // Thirteen header lines plus the empty one. This must be an ASSERT, since the indexing below
    // reaches lines[13].
    ASSERT_EQ(lines.size(), 14u) << head;
    EXPECT_EQ(lines[0], "HTTP/1.1 404 Not Found");
    EXPECT_EQ(lines[1], "Cache-Control: no-store, no-cache, must-revalidate, proxy-revalidate;");
    EXPECT_EQ(lines[2], "Pragma: no-cache");
    EXPECT_EQ(lines[3], "Expires: 0");
    std::string const modified = value_after(lines[4], "Last-Modified: ");
    EXPECT_EQ(lines[5], "Surrogate-Control: no-store");
    std::string const date = value_after(lines[6], "Date: ");
    EXPECT_EQ(lines[7], "Server: Velmar HMI Server");
    EXPECT_EQ(lines[8], "X-Frame-Options: deny");
    EXPECT_EQ(lines[9], "Content-Length: 9");
    EXPECT_EQ(lines[10], "Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(lines[11], "X-Content-Type-Options: nosniff");
    EXPECT_EQ(lines[12], "Connection: close");
    EXPECT_EQ(lines[13], "");

    EXPECT_EQ(modified, date);
    int64_t const seconds = OrvixSrv::Time::parse_http_date(date);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(TcpConnectionHead, MaximumAgeLeavesTheBlankBeforeTheLineEnd) {
    HeadConnection const connection(60);
    std::string head;
    connection.make_response_header(head, "text/xml", 0, "utf-8", {}, 200);
    // The blank after "max-age=60;" is expected output, and the leading CRLF ties the match to the
    // start of a line.
    EXPECT_NE(head.find("\r\nCache-Control: no-store, max-age=60; \r\nPragma: no-cache\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(head.find("must-revalidate"), std::string::npos);
}

TEST(TcpConnectionHead, ExtraHeadersInByteOrderBeforeTheClose) {
    HeadConnection const connection;
    std::string head;
    // The length is 2^64 - 1, which would print as -1 if it passed through a signed 64-bit type.
    // The extras go in as b, A, Set-Cookie and come out as A, Set-Cookie, b, because uppercase
    // letters have lower byte values.
    connection.make_response_header(head, "application/json", 18446744073709551615u, "utf-8",
                                    {{"b", "2"}, {"A", "1"}, {"Set-Cookie", "id=x; path=/; SameSite=Lax; HttpOnly;"}},
                                    200);
    std::string const tail = "Content-Length: 18446744073709551615\r\n"
                             "Content-Type: application/json; charset=utf-8\r\n"
                             "X-Content-Type-Options: nosniff\r\n"
                             "A: 1\r\n"
                             "Set-Cookie: id=x; path=/; SameSite=Lax; HttpOnly;\r\n"
                             "b: 2\r\n"
                             "Connection: close\r\n\r\n";
    // Stops the test on a short head, where the unsigned subtraction below would wrap around.
    ASSERT_GE(head.size(), tail.size());
    EXPECT_EQ(head.substr(head.size() - tail.size()), tail);
}

TEST(TcpConnectionHead, StatusLineOfTheStatus) {
    struct Case {
        HttpResult status;
        char const* line;
    };
    for (Case const& c : {
             Case{202, "HTTP/1.1 202 OK"},
             Case{0, "HTTP/1.1 200 OK"},
             Case{600, "HTTP/1.1 200 OK"},
             Case{206, "HTTP/1.1 206 Partial Content (from cache)"},
             Case{500, "HTTP/1.1 500 Internal Server Error"},
         }) {
        std::string head;
        HeadConnection().make_response_header(head, "text/plain", 0, "utf-8", {}, c.status);
        // The text before the first CRLF is the status line.
        EXPECT_EQ(head.substr(0, head.find("\r\n")), c.line) << c.status;
    }
}

// The Server header asks the connection class for its name.
TEST(TcpConnectionHead, ServerHeaderCarriesTheClassesName) {
    std::string head;
    HeadConnection(0, "Other").make_response_header(head, "text/plain", 0, "utf-8", {}, 200);
    EXPECT_NE(head.find("\r\nServer: Other\r\n"), std::string::npos) << head;
}

}  // namespace
}  // namespace OrvixWebSrv
