// The bytes that one part of an extension listener's answer becomes on the wire: the head once, the framing
// chosen by the server for the bytes that really go out, and no line that a listener's text could add.

#include "listener_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "WebSrv/http_request.h"
#include "json_values.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::Testing::json_value;

constexpr uint32_t kHeadDue = HttpRequestFlag::HeaderPending;
constexpr uint32_t kLastOne = HttpRequestFlag::FinalChunk;
constexpr uint32_t kAsChunks = HttpRequestFlag::Chunked;

OrvixSrv::BinaryData listener_part(char const* status, char const* headers, std::string const& body) {
    OrvixSrv::BinaryData record;
    if (status != nullptr) record.set_status_line(status);
    if (headers != nullptr) record.set_headers(json_value(headers));
    record.set_body(std::vector<uint8_t>(body.begin(), body.end()));
    return record;
}

std::string wire_of(OrvixSrv::BinaryData const& record, uint32_t flags, ListenerAnswer& answer, bool* close = nullptr) {
    std::vector<uint8_t> out;
    bool const closes = render_listener_part(record, flags, answer, out);
    if (close != nullptr) *close = closes;
    return std::string(out.begin(), out.end());
}

TEST(ListenerAnswer, one_part_carries_its_own_head_and_the_length_of_its_bytes) {
    struct Case {
        char const* name;
        char const* status;
        char const* headers;
        std::string body;
        uint32_t flags;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"status and headers as given, the length written for the body", "HTTP/1.1 201 Created",
         R"([{"Content-Type":"text/plain"},{"X-A":"1"}])", "hello", kHeadDue | kLastOne,
         "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello"},
        {"no status line", nullptr, nullptr, "", kHeadDue | kLastOne, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"a length that does not fit the bytes is replaced", "HTTP/1.1 200 OK", R"([{"content-length":"2"}])", "hello",
         kHeadDue | kLastOne, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"a map of headers", "HTTP/1.1 200 OK", R"({"X-B":"2"})", "", kHeadDue | kLastOne,
         "HTTP/1.1 200 OK\r\nX-B: 2\r\nContent-Length: 0\r\n\r\n"},
        {"chunked: the coding once, no length, the body as one chunk and the end", "HTTP/1.1 200 OK",
         R"([{"Transfer-Encoding":"chunked"},{"Content-Length":"100"}])", "0123456789abcdef01",
         kHeadDue | kLastOne | kAsChunks,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n12\r\n0123456789abcdef01\r\n0\r\n\r\n"},
        {"a first part of several without a length goes out chunked", "HTTP/1.1 200 OK", nullptr, "one", kHeadDue,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n"},
        {"a first part of several with a length keeps it", "HTTP/1.1 200 OK", R"([{"Content-Length":"6"}])", "one",
         kHeadDue, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\none"},
        // What a listener must not bring onto the wire: the line goes, the status says why.
        {"a status line that is none", "200 OK", nullptr, "", kHeadDue | kLastOne,
         "HTTP/1.1 521 Syntax Error\r\nContent-Length: 0\r\n\r\n"},
        {"a status line holding a header line", "HTTP/1.1 200 OK\r\nX-Injected: 1", nullptr, "", kHeadDue | kLastOne,
         "HTTP/1.1 521 Syntax Error\r\nContent-Length: 0\r\n\r\n"},
        {"a header value holding a line", "HTTP/1.1 200 OK", R"([{"X":"1\nSet-Cookie: a=b"},{"Y":"2"}])", "",
         kHeadDue | kLastOne, "HTTP/1.1 521 Syntax Error\r\nY: 2\r\nContent-Length: 0\r\n\r\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerAnswer answer;
        EXPECT_EQ(wire_of(listener_part(c.status, c.headers, c.body), c.flags, answer), c.expected);
        // A part without FinalChunk leaves the answer open for the next part.
        EXPECT_EQ(answer.open, (c.flags & kLastOne) == 0);
    }
}

TEST(ListenerAnswer, the_parts_after_the_first_are_bytes_of_the_same_answer) {
    ListenerAnswer answer;
    std::string wire = wire_of(listener_part("HTTP/1.1 200 OK", R"([{"Transfer-Encoding":"chunked"}])", "one\n"),
                               kHeadDue | kAsChunks, answer);
    // Another head asked for (the first part of the next chunk's exchange) is not written again, and the
    // coding of the open answer holds though the part does not name it.
    wire += wire_of(listener_part("HTTP/1.1 200 OK", R"([{"X":"late"}])", "two\n"), kHeadDue, answer);
    wire += wire_of(listener_part(nullptr, nullptr, ""), 0, answer);
    wire += wire_of(listener_part(nullptr, nullptr, "three\n"), kLastOne, answer);
    EXPECT_EQ(
        wire,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n4\r\ntwo\n\r\n6\r\nthree\n\r\n0\r\n\r\n");
    // The answer is complete: the next part begins a new one, with its own head.
    EXPECT_FALSE(answer.open);
    EXPECT_TRUE(wire_of(listener_part(nullptr, nullptr, "x"), kLastOne, answer).starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(ListenerAnswer, a_head_that_asks_to_close_says_so) {
    ListenerAnswer answer;
    bool close = false;
    wire_of(listener_part("HTTP/1.1 200 OK", R"([{"Connection":"Close"}])", ""), kHeadDue | kLastOne, answer, &close);
    EXPECT_TRUE(close);
    wire_of(listener_part("HTTP/1.1 200 OK", R"([{"Connection":"keep-alive"}])", ""), kHeadDue | kLastOne, answer,
            &close);
    EXPECT_FALSE(close);
}

}  // namespace
}  // namespace OrvixWebSrv
