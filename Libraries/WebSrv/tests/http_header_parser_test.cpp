// The byte machine of start lines and header blocks: what it accepts, where it refuses, and what it leaves in
// the data buffer.

#include <gtest/gtest.h>

#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::make_request;
using testing::receive;
using testing::text_of;

// Feeds literal start lines and header blocks into an HttpRequest and checks the result and byte
// count that parse returns. Table cases go through parse_text, which delivers the whole text at
// once and parses a single time. The tests of piecewise arrival, byte counts and states keep the
// request themselves and alternate receive with parse, since the parser's position lives in the
// request between calls. After a complete parse the fields are compared, and in several tests also
// the data buffer, which then holds just what followed the head.
struct Parsed {
    ParseResult result;
    // Meaning depends on result: for Complete the length of the head with its closing empty line,
    // for Bad the position just behind the refused byte, for Incomplete 0.
    std::size_t consumed;
    // Keeps the parsed object alive after parse_text returns, so the caller can still read its
    // fields and its buffer.
    std::shared_ptr<HttpRequest> request;
};

// One receive and one parse, so text has to hold everything a case needs; an unfinished head comes
// back as Incomplete and is not retried.
Parsed parse_text(std::string_view text) {
    auto request = make_request();
    receive(*request, text);
    auto const [result, consumed] = request->parse();
    return {result, consumed, request};
}

// Each input is a finished head with nothing behind it. Requests and answers share the table,
// because parse tells them apart by the start line alone.
TEST(HttpHeaderParser, request_and_status_lines) {
    struct Case {
        char const* name;
        std::string input;
        // Empty for an answer, as is uri: a status line fills neither.
        std::string method;
        std::string uri;
        uint32_t major;
        uint32_t minor;
        // Stays 0 for a request line, which carries no code.
        uint32_t status;
        // Compared as an ordered list with the spelling of names kept, so A and a remain two
        // entries in the order they arrived.
        std::vector<HeaderLine> headers;
    };
    std::vector<Case> const cases{
        {"plain request",
         "GET /index.html?a=1 HTTP/1.1\r\nHost: example\r\nAccept: */*\r\n\r\n",
         "GET",
         "/index.html?a=1",
         1,
         1,
         0,
         {{"Host", "example"}, {"Accept", "*/*"}}},
        {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", 1, 1, 0, {}},
        // The blanks around a value are no part of it; those inside it are.
        {"blanks around values stripped",
         "GET / HTTP/1.1\r\nHost:  example \r\nContent-Length:\t5\t\r\nTransfer-Encoding: \t chunked \t\r\n"
         "A: b c \r\nX:  \t \r\n\r\n",
         "GET",
         "/",
         1,
         1,
         0,
         {{"Host", "example"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"A", "b c"}, {"X", ""}}},
        {"blanks around an answer's values stripped",
         "HTTP/1.1 101 Switching\r\nUpgrade:\twebsocket  \r\n\r\n",
         "",
         "",
         1,
         1,
         101,
         {{"Upgrade", "websocket"}}},
        {"folded line of an answer glued without a space",
         "HTTP/1.1 200 OK\r\nA: b\r\n \t c d\r\n\r\n",
         "",
         "",
         1,
         1,
         200,
         {{"A", "bc d"}}},
        {"blank continuation of an answer adds nothing",
         "HTTP/1.1 200 OK\r\nA: b\r\n  \r\n\r\n",
         "",
         "",
         1,
         1,
         200,
         {{"A", "b"}}},
        {"bytes from 0x80 in target and value",
         "GET /\xC3\xA4 HTTP/1.1\r\nX: \xFF\x80\r\n\r\n",
         "GET",
         "/\xC3\xA4",
         1,
         1,
         0,
         {{"X", "\xFF\x80"}}},
        {"two-digit versions", "GET / HTTP/10.10\r\n\r\n", "GET", "/", 10, 10, 0, {}},
        {"empty value", "GET / HTTP/1.1\r\nX: \r\n\r\n", "GET", "/", 1, 1, 0, {{"X", ""}}},
        {"duplicate names kept in order",
         "GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n",
         "GET",
         "/",
         1,
         1,
         0,
         {{"A", "1"}, {"a", "2"}}},
        // The four target forms of a request line.
        {"origin form",
         "GET /where?q=now HTTP/1.1\r\nHost: www.example.com\r\n\r\n",
         "GET",
         "/where?q=now",
         1,
         1,
         0,
         {{"Host", "www.example.com"}}},
        {"absolute form",
         "GET http://www.example.org/pub/WWW/TheProject.html HTTP/1.1\r\n\r\n",
         "GET",
         "http://www.example.org/pub/WWW/TheProject.html",
         1,
         1,
         0,
         {}},
        {"authority form", "CONNECT www.example.com:80 HTTP/1.1\r\n\r\n", "CONNECT", "www.example.com:80", 1, 1, 0, {}},
        {"asterisk form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", 1, 1, 0, {}},
        {"status line with reason",
         "HTTP/1.1 200 OK fine\r\nContent-Length: 5\r\n\r\n",
         "",
         "",
         1,
         1,
         200,
         {{"Content-Length", "5"}}},
        {"status line without reason",
         "HTTP/1.1 101\r\nUpgrade: websocket\r\n\r\n",
         "",
         "",
         1,
         1,
         101,
         {{"Upgrade", "websocket"}}},
        {"reason with any byte", "HTTP/1.1 404 \x01\x7F\xFF\r\n\r\n", "", "", 1, 1, 404, {}},
    };
    for (Case const& c : cases) {
        Parsed const parsed = parse_text(c.input);
        // Ends the whole table at the first failing case, because the fields below mean nothing
        // without a complete parse.
        ASSERT_EQ(parsed.result, ParseResult::Complete) << c.name;
        // Empty lines before the start line count as consumed: that case answers 22, 4 bytes for
        // the two line breaks and 18 for the request line and the closing empty line.
        EXPECT_EQ(parsed.consumed, c.input.size()) << c.name;
        EXPECT_EQ(parsed.request->method(), c.method) << c.name;
        EXPECT_EQ(parsed.request->uri_text(), c.uri) << c.name;
        EXPECT_EQ(parsed.request->major_version(), c.major) << c.name;
        EXPECT_EQ(parsed.request->minor_version(), c.minor) << c.name;
        EXPECT_EQ(parsed.request->status_code(), c.status) << c.name;
        EXPECT_EQ(parsed.request->headers(), c.headers) << c.name;
        EXPECT_TRUE(parsed.request->data().empty()) << c.name;
    }
}

// Each row breaks one rule, and the offset matters as much as the refusal: a parser that noticed
// the fault a byte later would still answer Bad but fail the count.
TEST(HttpHeaderParser, refuses_at_the_first_byte_it_does_not_accept) {
    // `refused` is the input up to and including the refused byte, whose index plus one parse answers.
    struct Case {
        char const* name;
        std::string input;
        // For the lower-case protocol this is "GET / h": the h has index 6, so parse has to answer
        // 7.
        std::string refused;
    };
    std::vector<Case> const cases{
        {"no space after the colon", "GET / HTTP/1.1\r\nHost:a\r\n\r\n", "GET / HTTP/1.1\r\nHost:a"},
        {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "GET / HTTP/1.1\r\nHost "},
        {"continuation right after the start line", "GET / HTTP/1.1\r\n x: y\r\n\r\n", "GET / HTTP/1.1\r\n "},
        // A tab may still trail the value: the byte behind it is the one refused.
        {"TAB inside a value", "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n", "GET / HTTP/1.1\r\nA: b\tc"},
        {"TAB among spaces inside a value", "GET / HTTP/1.1\r\nA: b \t c\r\n\r\n", "GET / HTTP/1.1\r\nA: b \t c"},
        {"DEL after blanks", "GET / HTTP/1.1\r\nA:  \x7F\r\n\r\n", "GET / HTTP/1.1\r\nA:  \x7F"},
        {"DEL inside a value", "GET / HTTP/1.1\r\nA: b\x7F\r\n\r\n", "GET / HTTP/1.1\r\nA: b\x7F"},
        {"TAB inside the target", "GET /a\tb HTTP/1.1\r\n\r\n", "GET /a\t"},
        {"third minor digit", "GET / HTTP/1.100\r\n\r\n", "GET / HTTP/1.100"},
        {"third major digit", "GET / HTTP/100.1\r\n\r\n", "GET / HTTP/100"},
        {"fourth status digit", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 2000"},
        {"missing minor version", "GET / HTTP/1.\r\n\r\n", "GET / HTTP/1.\r"},
        {"lower-case protocol", "GET / http/1.1\r\n\r\n", "GET / h"},
        {"separator in the method", "GE(T / HTTP/1.1\r\n\r\n", "GE("},
        {"request line ends with a space", "GET / HTTP/1.1 \r\n\r\n", "GET / HTTP/1.1 "},
        {"status line without a code", "HTTP/1.1\r\n\r\n", "HTTP/1.1\r"},
        {"bare LF ends the start line", "GET / HTTP/1.1\n\r\n", "GET / HTTP/1.1\n"},
        {"bare LF ends a header line", "GET / HTTP/1.1\r\nA: b\n\r\n", "GET / HTTP/1.1\r\nA: b\n"},
        {"CR not followed by LF", "GET / HTTP/1.1\r\nA: b\r\r\n", "GET / HTTP/1.1\r\nA: b\r\r"},
        {"empty line ends with CR CR", "GET / HTTP/1.1\r\n\r\r", "GET / HTTP/1.1\r\n\r\r"},
        {"space first", " GET / HTTP/1.1\r\n\r\n", " "},
        {"separator in a header name", "GET / HTTP/1.1\r\nA/B: c\r\n\r\n", "GET / HTTP/1.1\r\nA/"},
        {"folded line in a request", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "GET / HTTP/1.1\r\nA: b\r\n "},
        {"tab-folded line in a request", "GET / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", "GET / HTTP/1.1\r\nA: b\r\n\t"},
        {"bare LF before the start line", "\nGET / HTTP/1.1\r\n\r\n", "\n"},
        {"bare CR before the start line", "\rGET / HTTP/1.1\r\n\r\n", "\rG"},
    };
    for (Case const& c : cases) {
        // Checks the table itself. The size of refused serves as the expected offset below, which
        // holds just as long as refused really is a prefix of input.
        ASSERT_TRUE(c.input.starts_with(c.refused)) << c.name;
        Parsed const parsed = parse_text(c.input);
        EXPECT_EQ(parsed.result, ParseResult::Bad) << c.name;
        EXPECT_EQ(parsed.consumed, c.refused.size()) << c.name;
    }
}

TEST(HttpHeaderParser, leading_zeros_stay_within_the_digit_rule) {
    // The digit rule bounds the value, not the digits: a leading zero leaves room for two more.
    Parsed const parsed = parse_text("HTTP/1.1 0200 OK\r\n\r\n");
    // Four digits pass here because the value read before the last one is 20. In the table above,
    // 2000 is refused at its fourth digit, with 200 already read.
    ASSERT_EQ(parsed.result, ParseResult::Complete);
    EXPECT_EQ(parsed.request->status_code(), 200u);
}

TEST(HttpHeaderParser, every_prefix_of_a_block_is_incomplete_and_resumed_on_the_next_call) {
    std::string const block = "GET /a HTTP/1.1\r\nHost: h\r\nX: 1\r\n\r\n";
    auto request = make_request();
    // Stops one byte short of the end, as the final LF is what turns the block from Incomplete
    // into Complete.
    for (std::size_t i = 0; i + 1 < block.size(); ++i) {
        receive(*request, block.substr(i, 1));
        auto const [result, consumed] = request->parse();
        ASSERT_EQ(result, ParseResult::Incomplete) << i;
        // Nothing is reported as consumed before the head is whole, even though the parser has
        // already moved past these bytes.
        EXPECT_EQ(consumed, 0u);
    }
    receive(*request, block.substr(block.size() - 1));
    auto const [result, consumed] = request->parse();
    ASSERT_EQ(result, ParseResult::Complete);
    // Counted from the first byte of the block, not from the last delivery: 34, although this call
    // brought a single byte.
    EXPECT_EQ(consumed, block.size());
    EXPECT_EQ(request->headers(), (std::vector<HeaderLine>{{"Host", "h"}, {"X", "1"}}));
}

// A head that arrives a byte at a time is read once: the parser goes on where it stopped instead of reading
// the buffer from its first byte at every call, which made a 64 KiB head cost seconds.
TEST(HttpHeaderParser, a_head_read_a_byte_at_a_time_is_read_once) {
    // Ends after a header line but without the empty line that closes a head, so every byte of it
    // leaves the parse Incomplete.
    std::string const head = "GET /" + std::string(64 * 1024, 'a') + " HTTP/1.1\r\nHost: h\r\n";
    auto request = make_request();
    for (char const byte : head) {
        // The view is given its length of one, because a single char has no terminator behind it.
        receive(*request, std::string_view(&byte, 1));
        ASSERT_EQ(request->parse().first, ParseResult::Incomplete);
    }
    // One step for each byte. Starting again at the front on each call would add up to more than
    // two billion steps for these 65561 bytes.
    EXPECT_EQ(request->parse_steps(), head.size());
    receive(*request, "X: 1\r\n\r\nbody");
    auto const [result, consumed] = request->parse();
    ASSERT_EQ(result, ParseResult::Complete);
    // The 8 bytes are the six of the last header line and the two of the empty line; the four of
    // the body are not part of the count.
    EXPECT_EQ(consumed, head.size() + 8);
    // The body is not stepped through: the machine stops at the LF of the empty line.
    EXPECT_EQ(request->parse_steps(), consumed);
    // The extra one is the slash in front of the letters.
    EXPECT_EQ(request->uri_text().size(), 64u * 1024 + 1);
    EXPECT_EQ(request->headers(), (std::vector<HeaderLine>{{"Host", "h"}, {"X", "1"}}));
    // The explicit length keeps the zero byte in the expected string; built from the literal alone
    // it would end before it.
    EXPECT_EQ(text_of(request->data()), std::string("body\0", 5));
}

// A refused block is refused again by a later call, at the same byte, and reading it again starts over.
TEST(HttpHeaderParser, a_refusal_found_in_pieces_stays_a_refusal) {
    std::string const block = "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n";
    auto request = make_request();
    std::pair<ParseResult, std::size_t> last{ParseResult::Incomplete, 0};
    // Ends at the first answer other than Incomplete, so the bytes behind the refused one are not
    // delivered. The starting value of last is what lets the loop begin.
    for (std::size_t i = 0; i < block.size() && last.first == ParseResult::Incomplete; ++i) {
        receive(*request, block.substr(i, 1));
        last = request->parse();
    }
    // The offset is 22, 16 for the start line and 6 for the part of the header up to c, the same
    // as if the block had come in one piece.
    EXPECT_EQ(last, std::make_pair(ParseResult::Bad, std::string("GET / HTTP/1.1\r\nA: b\tc").size()));
    // No receive lies between the two calls, so the refused bytes must still be in the buffer and
    // the parser must not go on behind them.
    EXPECT_EQ(request->parse(), last);
}

TEST(HttpHeaderParser, body_bytes_move_to_the_front_with_one_zero_byte_behind) {
    std::string const block = "POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    Parsed const with_body = parse_text(block + "hello");
    ASSERT_EQ(with_body.result, ParseResult::Complete);
    EXPECT_EQ(with_body.consumed, block.size());
    // Six bytes for a body of five: the size of data is one more than the number of body bytes
    // received.
    EXPECT_EQ(text_of(with_body.request->data()), std::string("hello\0", 6));

    Parsed const without = parse_text(block);
    ASSERT_EQ(without.result, ParseResult::Complete);
    // The zero byte is added just behind a body. With nothing left over the buffer is empty, so a
    // test for empty still tells whether body bytes came.
    EXPECT_TRUE(without.request->data().empty());
}

TEST(HttpHeaderParser, reads_only_the_counted_bytes) {
    std::string const block = "GET / HTTP/1.1\r\nA: b\r\n\r\n";
    // Bytes in the buffer beyond the count were never received.
    auto request = make_request();
    // Fills the buffer directly instead of through receive, so that its size and the transferred
    // count can differ.
    request->data().assign(block.begin(), block.end());
    request->data().insert(request->data().end(), {'x', 'y', 'z'});
    request->set_transferred(block.size());
    auto const [result, consumed] = request->parse();
    EXPECT_EQ(result, ParseResult::Complete);
    EXPECT_EQ(consumed, block.size());
    // The three uncounted bytes are not mistaken for a body, although they directly follow the
    // head.
    EXPECT_TRUE(request->data().empty());

    auto cut = make_request();
    cut->data().assign(block.begin(), block.end());
    // The closing LF is in the buffer but outside the count, so the head must be taken as
    // unfinished.
    cut->set_transferred(block.size() - 1);
    EXPECT_EQ(cut->parse().first, ParseResult::Incomplete);
    // The buffer is cut back to the counted bytes, so the uncounted LF is gone after the call.
    EXPECT_EQ(cut->data().size(), block.size() - 1);
}

TEST(HttpHeaderParser, empty_buffer_and_body_state_are_bad) {
    auto empty = make_request();
    // A count of 0 tells this apart from a refusal at a byte, which answers at least 1.
    EXPECT_EQ(empty->parse(), std::make_pair(ParseResult::Bad, std::size_t{0}));

    auto body = make_request();
    receive(*body, "GET / HTTP/1.1\r\n\r\n");
    // The buffer holds a valid head, so the refusal comes from the state alone.
    body->set_state(HttpRequestState::Body);
    EXPECT_EQ(body->parse(), std::make_pair(ParseResult::Bad, std::size_t{0}));
}

TEST(HttpRequestData, data_at_answers_null_at_and_past_the_end) {
    auto request = make_request();
    receive(*request, "ab");
    // Must hold before the next line dereferences the pointer.
    ASSERT_NE(request->data_at(1), nullptr);
    EXPECT_EQ(*request->data_at(1), 'b');
    EXPECT_EQ(request->data_at(2), nullptr);
    // The largest index there is. A bounds check that added one to it would wrap to 0 and let it
    // through.
    EXPECT_EQ(request->data_at(std::size_t(-1)), nullptr);
}

}  // namespace
}  // namespace OrvixWebSrv
