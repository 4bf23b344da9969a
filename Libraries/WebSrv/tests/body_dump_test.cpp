// The dump forms of message bytes, the masking of secrets, and the diagnostics text of a request.

#include <gtest/gtest.h>

#include "Helper/base64.h"
#include "Helper/compression.h"
#include "WebSrv/body_dump.h"
#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::bytes_of;

TEST(BodyDump, plain_forms) {
    struct Case {
        char const* name;
        std::string bytes;
        std::size_t limit;
        char const* label;
        uint64_t extra;
        std::string text;
    };
    // `extra` counts bytes that exist but were not passed in: 4 kept and 6 extra give "4 of 10".
    // In the BASE64 case the count is that of the raw bytes, 2, not of the four characters shown.
    // The last text has an explicit length of 29, 26 for the heading with its blank line and 3 for
    // the data, because it contains a zero byte.
    std::vector<Case> const cases{
        {"no bytes", "", 4, "", 0, "No data."},
        {"no bytes with label", "", 4, "frame", 0, "No data (frame)."},
        {"cut at the limit", "0123456789", 4, "", 0, "Showing 4 of 10 bytes of the data:\n\n0123"},
        {"all shown", "abc", 4, "", 0, "Showing 3 bytes of data:\n\nabc"},
        {"bytes the caller did not keep", "abcd", 4, "", 6, "Showing 4 of 10 bytes of the data:\n\nabcd"},
        {"label", "abc", 10, "payload", 0, "Showing 3 bytes of data (payload):\n\nabc"},
        {"not UTF-8", "a\xFF", 10, "", 0,
         "Data was BASE64-encoded because it contained non-UTF8 characters.\nShowing 2 bytes of data:\n\nYf8="},
        {"zero limit", "abc", 0, "", 0, "Showing 0 of 3 bytes of the data:\n\n"},
        // The UTF-8 check stops at a zero byte, as text readers of the body do.
        {"bytes after a zero byte", std::string("a\0\xFF", 3), 10, "", 0,
         std::string("Showing 3 bytes of data:\n\na\0\xFF", 29)},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(dump_body_plain(bytes_of(c.bytes), c.limit, c.label, c.extra), c.text) << c.name;
    }
}

// Seven bytes of JSON are compressed and must come back readable, with a first line that names
// both sizes.
TEST(BodyDump, gzip_bodies_are_shown_decompressed) {
    std::string const text = "{\"a\":1}";
    std::vector<uint8_t> compressed;
    ASSERT_TRUE(OrvixSrv::Compression::deflate({text.size(), reinterpret_cast<uint8_t const*>(text.data())},
                                               &compressed, 6, OrvixSrv::Compression::kGzipWindowBits, 0));
    // The compressed size is taken from the buffer, as it depends on the compression library; only
    // the 7 is fixed.
    std::string const expected = "Binary data was decompressed from " + std::to_string(compressed.size()) +
                                 " to 7 bytes.\nShowing 7 bytes of data:\n\n{\"a\":1}";
    EXPECT_EQ(dump_body(compressed, 100, "", 0, true), expected);
    // Without the flag, and for bytes that do not inflate, the plain form.
    EXPECT_EQ(dump_body(bytes_of("plain"), 100, "", 0, true), "Showing 5 bytes of data:\n\nplain");
    EXPECT_EQ(dump_body(bytes_of("plain"), 100, "", 0, false), "Showing 5 bytes of data:\n\nplain");
    // With no bytes there is nothing to inflate, so the flag makes no difference.
    EXPECT_EQ(dump_body({}, 100, "", 0, true), "No data.");

    // A body that would inflate past the cap is shown as the compressed bytes it is.
    std::vector<uint8_t> const zeros(kMaxDumpInflatedBytes + 1, 0);
    std::vector<uint8_t> bomb;
    // One byte more than the cap, all zeros, which shrink to a small fraction of their size: a
    // small body with a large result.
    ASSERT_TRUE(OrvixSrv::Compression::deflate({zeros.size(), zeros.data()}, &bomb, 9,
                                               OrvixSrv::Compression::kGzipWindowBits, 0));
    std::string const shown = dump_body(bomb, 4, "", 0, true);
    EXPECT_EQ(shown.rfind("Binary data was decompressed", 0), std::string::npos) << shown.substr(0, 80);
    // The total named is the compressed size, which shows that the dump fell back to the original
    // bytes and did not cut the inflated ones.
    EXPECT_NE(shown.find("of " + std::to_string(bomb.size()) + " bytes"), std::string::npos) << shown.substr(0, 80);
}

TEST(SecretMasking, header_lines_and_password_members) {
    struct Case {
        char const* name;
        std::string text;
        std::string masked;
    };
    // Names match in any letter case but only as a whole, so "Cookies-Info" and "passwordHint"
    // stay. A folded line belongs to the header above it and is masked too, its leading space
    // kept. An escaped quote does not end a password, a number is replaced by a quoted mask, and a
    // value cut off at the end is masked up to there and gets a closing quote.
    std::vector<Case> const cases{
        {"cookie header", "GET / HTTP/1.1\r\nCookie: sessionId-x=abc\r\nHost: h\r\n\r\n",
         "GET / HTTP/1.1\r\nCookie: ***\r\nHost: h\r\n\r\n"},
        {"any case, every secret header",
         "set-cookie: a=1\r\nAUTHORIZATION: Basic dXM6cHc=\r\nProxy-Authorization: Bearer t\r\n",
         "set-cookie: ***\r\nAUTHORIZATION: ***\r\nProxy-Authorization: ***\r\n"},
        {"folded continuation", "Cookie: a=1\r\n b=2\r\nX: 1\r\n", "Cookie: ***\r\n ***\r\nX: 1\r\n"},
        {"cut off at the end", "Authorization: Bearer abc", "Authorization: ***"},
        {"names that only start alike stay", "Cookies-Info: 1\r\nX-Cookie: 2\r\n",
         "Cookies-Info: 1\r\nX-Cookie: 2\r\n"},
        {"password member", "{\"user\":\"u\",\"Password\" : \"s\\\"ec\",\"x\":1}",
         "{\"user\":\"u\",\"Password\" : \"***\",\"x\":1}"},
        {"password number", "{\"PASSWORD\":1234}", "{\"PASSWORD\":\"***\"}"},
        {"password cut off", "{\"password\":\"sec", "{\"password\":\"***\""},
        {"password as a value is no member", "{\"a\":\"password\",\"b\":\"password: x\"}",
         "{\"a\":\"password\",\"b\":\"password: x\"}"},
        {"other members stay", "{\"passwordHint\":\"h\",\"oldpassword\":\"o\"}",
         "{\"passwordHint\":\"h\",\"oldpassword\":\"o\"}"},
        {"nested", "[{\"login\":{\"password\":\"p\"}}]", "[{\"login\":{\"password\":\"***\"}}]"},
    };
    for (Case const& c : cases) EXPECT_EQ(mask_secrets(c.text), c.masked) << c.name;
}

// The byte 0xFF forces the BASE64 form. Masking has to come first, since a secret that is already
// encoded no longer looks like a password member.
TEST(SecretMasking, dumps_mask_before_encoding) {
    std::string const text = "{\"password\":\"s3cret\",\"x\":\"\xFF\"}";
    std::string const dump = dump_body_plain(bytes_of(text), 100, "", 0);
    std::string const masked = mask_secrets(text);
    auto const* begin = reinterpret_cast<uint8_t const*>(masked.data());
    // The decisive check: the encoded part must be that of the masked text. The search for
    // "s3cret" below would also pass if the secret had been encoded unmasked.
    EXPECT_NE(dump.find(OrvixSrv::Encoding::base64_encode(begin, begin + masked.size())), std::string::npos) << dump;
    EXPECT_EQ(dump.find("s3cret"), std::string::npos);
    // The size named is that of the original 29 bytes, not of the 26 left after masking.
    EXPECT_NE(dump.find(std::to_string(text.size()) + " bytes"), std::string::npos) << dump;
}

TEST(HttpDiagnostics, lines_of_a_response) {
    auto response = testing::make_request(HttpRequestFlag::SingleBuffer, nullptr, nullptr, 64);
    response->set_identifier(7);
    // Sets the result only, so the text below shows "result: 404" next to "status code: 0".
    response->set_result(404);
    response->add_header("Content-Type", "text/plain", HeaderMode::Append);
    response->add_header("set-cookie", "sessionId-x=abc; HttpOnly; path=/", HeaderMode::Append);
    // The cookie is present twice, as a parsed header and in these raw bytes, and has to be masked
    // in both places.
    response->header_buffer() = bytes_of("HTTP/1.1 404 Not Found\r\nSet-Cookie: sessionId-x=abc\r\n\r\n");
    response->data() = bytes_of("gone");
    // The whole text is compared, so a new, renamed or moved line in diagnostics() needs a change
    // here. The header data counts 55 bytes, its size before masking; the masked text shown has
    // 43. Each line of a dump is indented by two spaces, the empty ones too.
    EXPECT_EQ(response->diagnostics(), "type: HTTP Request\n"
                                       "total bytes transferred: 0\n"
                                       "request state: 2\n"
                                       "chunk state: 0\n"
                                       "method: \n"
                                       "URI: \n"
                                       "status code: 0\n"
                                       "GZIP enabled: false\n"
                                       "result: 404\n"
                                       "pipelining: false\n"
                                       "request identifier: 7\n"
                                       "flags: 8192\n"
                                       "HTTP version: 0.0\n"
                                       "HTTP headers:\n"
                                       "  Content-Type: 'text/plain'\n"
                                       "  set-cookie: '***'\n"
                                       "HTTP header data: |\n"
                                       "  Showing 55 bytes of data:\n"
                                       "  \n"
                                       "  HTTP/1.1 404 Not Found\r\n"
                                       "  Set-Cookie: ***\r\n"
                                       "  \r\n"
                                       "data: |\n"
                                       "  Showing 4 bytes of data:\n"
                                       "  \n"
                                       "  gone\n");
}

TEST(HttpDiagnostics, parts_left_out) {
    auto request = testing::make_request(HttpRequestFlag::NoBody);
    testing::receive(*request, "HEAD /x HTTP/1.1\r\nAuthorization: Basic dXM6cHc=\r\n\r\nbody");
    // Parsing fills in the method, URI, version and header list that the checks below look for.
    ASSERT_EQ(request->parse().first, ParseResult::Complete);
    std::string const text = request->diagnostics();
    EXPECT_NE(text.find("method: HEAD\nURI: '/x'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP version: 1.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  Authorization: '***'\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dXM6cHc"), std::string::npos) << text;
    // Four bytes follow the headers, but a request flagged NoBody gets no data section.
    EXPECT_EQ(text.find("data: "), std::string::npos) << text;

    // Nothing has been received, so both header sections are left out entirely and the version
    // line is the last one.
    auto bare = testing::make_request();
    std::string const bare_text = bare->diagnostics();
    EXPECT_EQ(bare_text.find("HTTP headers:"), std::string::npos);
    EXPECT_EQ(bare_text.find("HTTP header data:"), std::string::npos);
    EXPECT_TRUE(bare_text.ends_with("HTTP version: 0.0\n")) << bare_text;
}

TEST(HttpDiagnostics, a_request_read_so_far_shows_no_secret) {
    // parse() is not called here, so the header and the body are still unparsed bytes. Masking
    // cannot rely on a header list and has to find the cookie line and the password member in the
    // raw text.
    auto request = testing::make_request(0, nullptr, nullptr, 1024);
    testing::receive(*request, "POST /login HTTP/1.1\r\nCookie: sessionId-x=abc\r\n\r\n{\"password\":\"pw\"}");
    std::string const text = request->diagnostics();
    EXPECT_EQ(text.find("abc"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"pw\""), std::string::npos) << text;
    // The header name stays visible, so a reader can see that a cookie was sent.
    EXPECT_NE(text.find("Cookie: ***"), std::string::npos) << text;
}

}  // namespace
}  // namespace OrvixWebSrv
