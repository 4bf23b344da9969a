// The head of an extension's answer with its line-break guard and its installation, the Accept-Language
// list and the reverse proxy's URL.

#include <gtest/gtest.h>

#include "OrvixSrv/Views.h"
#include "WebSrv/request_header_helpers.h"
#include "WebSrv/response_head.h"
#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::Value;

// A vector of one-member objects.
Value fields(std::vector<std::pair<char const*, char const*>> const& lines) {
    // Each field is an object of its own inside a vector, which keeps the order of the lines. What
    // ensure_vector returns writes into list, so list is complete once the loop ends.
    Value list;
    auto vector = list.ensure_vector();
    for (auto const& [name, text] : lines) {
        Value field;
        field.ensure_object().insert(name, text);
        vector << std::move(field);
    }
    return list;
}

// Two kinds of failure are kept apart. A line break inside a part still gives SUCCESS, but the
// text is a ready error head and syntax_error is set. A list of the wrong shape gives an error
// value, an empty text and no syntax error.
TEST(ResponseHead, rendering) {
    struct Case {
        char const* name;
        std::string status;
        std::optional<Value> headers;
        ErrorValue result;
        std::string text;
        bool syntax_error;
    };
    // The lists up to the table have shapes that fields() cannot build: a number as value, an
    // object without members, a bare string as element and an object with two members.
    Value number_field;
    number_field.ensure_object().insert("Content-Length", Value(5));
    Value number_list;
    number_list.ensure_vector() << std::move(number_field);
    Value empty_field;
    empty_field.ensure_object();
    Value empty_list;
    empty_list.ensure_vector() << std::move(empty_field);
    Value text_list;
    text_list.ensure_vector() << Value("Content-Type: text/plain");
    Value two_members;
    auto object = two_members.ensure_object();
    object.insert("A", "1");
    object.insert("B", "2");
    Value two_member_list;
    two_member_list.ensure_vector() << std::move(two_members);

    // Without a status the text starts at the first field, and the closing blank line still
    // follows. In the line feed case the value "x\nSet-Cookie: s=1" would have become a header
    // line of its own, so the whole head is replaced, the good field A included.
    std::vector<Case> const cases{
        {"nothing", "", std::nullopt, ErrorValue::SUCCESS, "", false},
        {"nothing with an empty list", "", Value().set_type(OrvixSrv::ValueType::Vector), ErrorValue::SUCCESS, "",
         false},
        {"status and one field", "HTTP/1.1 200 OK", fields({{"Content-Type", "text/plain"}}), ErrorValue::SUCCESS,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", false},
        {"status alone", "HTTP/1.1 204 No Content", std::nullopt, ErrorValue::SUCCESS,
         "HTTP/1.1 204 No Content\r\n\r\n", false},
        {"fields alone", "", fields({{"A", "1"}, {"B", "2"}}), ErrorValue::SUCCESS, "A: 1\r\nB: 2\r\n\r\n", false},
        {"only the first member of a field", "", two_member_list, ErrorValue::SUCCESS, "A: 1\r\n\r\n", false},
        {"line feed in a value", "HTTP/1.1 200 OK", fields({{"A", "1"}, {"B", "x\nSet-Cookie: s=1"}}),
         ErrorValue::SUCCESS, kSyntaxErrorHead, true},
        {"carriage return in a name", "", fields({{"A\r", "1"}}), ErrorValue::SUCCESS, kSyntaxErrorHead, true},
        {"line feed in the status", "HTTP/1.1 200 OK\nX: 1", std::nullopt, ErrorValue::SUCCESS, kSyntaxErrorHead, true},
        {"line feed in the status with fields", "HTTP/1.1 200 OK\r", fields({{"A", "1"}}), ErrorValue::SUCCESS,
         kSyntaxErrorHead, true},
        {"not a vector", "HTTP/1.1 200 OK", Value("A: 1"), ErrorValue::TYPE_MISMATCH, "", false},
        {"element not an object", "", text_list, ErrorValue::TYPE_MISMATCH, "", false},
        {"empty object", "", empty_list, ErrorValue::KEY_MISSING, "", false},
        {"value not a string", "", number_list, ErrorValue::TYPE_MISMATCH, "", false},
    };
    for (Case const& c : cases) {
        // A null pointer means that no list was given, which must render like an empty list. The
        // pointer leads into the table, which outlives the call.
        ResponseHead const head = render_response_head(c.status, c.headers ? &*c.headers : nullptr);
        EXPECT_EQ(head.result, c.result) << c.name;
        EXPECT_EQ(head.text, c.text) << c.name;
        EXPECT_EQ(head.syntax_error, c.syntax_error) << c.name;
    }
}

// An answer is put in front of what the buffers already hold. The state afterwards tells what
// there is to send: Header with a head, Body with a body alone, Idle with neither.
TEST(ResponseHead, installing_an_answer) {
    using F = HttpRequestFlag;
    struct Case {
        char const* name;
        uint32_t flags;
        char const* status;
        std::string body;
        ErrorValue result;
        bool syntax_error;
        HttpRequestState state;
        std::string header_buffer;
        std::string data;
        uint32_t flags_after;
    };
    // With a good head, "hi" before "old" gives "hiold" and the flags stay as they were. A broken
    // head discards the data, the older bytes included, and leaves FinalChunk as the one flag. The
    // error head is put in only while HeaderPending is set; once the head has gone out, the header
    // buffer stays "old".
    std::vector<Case> const cases{
        {"head and body", F::HeaderPending, "HTTP/1.1 200 OK", "hi", ErrorValue::SUCCESS, false,
         HttpRequestState::Header, "HTTP/1.1 200 OK\r\n\r\nold", "hiold", F::HeaderPending},
        {"body of a later part", 0, "", "hi", ErrorValue::SUCCESS, false, HttpRequestState::Body, "old", "hiold", 0},
        {"nothing", 0, "", "", ErrorValue::SUCCESS, false, HttpRequestState::Idle, "old", "old", 0},
        {"broken head still due", F::HeaderPending, "HTTP/1.1 200 OK\n", "hi", ErrorValue::SUCCESS, true,
         HttpRequestState::Header, std::string(kSyntaxErrorHead) + "old", "", F::FinalChunk},
        {"broken head after the head went out", 0, "HTTP/1.1 200 OK\n", "hi", ErrorValue::SUCCESS, true,
         HttpRequestState::Body, "old", "", F::FinalChunk},
    };
    for (Case const& c : cases) {
        auto request = testing::make_request(c.flags);
        // Both buffers start with "old", so the expected texts show whether new bytes were put
        // before it, after it or in its place.
        request->header_buffer() = {'o', 'l', 'd'};
        request->data() = {'o', 'l', 'd'};
        RawResponse response;
        response.status_line = c.status;
        response.body.assign(c.body.begin(), c.body.end());
        // Starts as the opposite of the expected value, so the check passes only if the call
        // really writes the flag.
        bool syntax_error = !c.syntax_error;
        EXPECT_EQ(apply_raw_response(*request, response, syntax_error), c.result) << c.name;
        EXPECT_EQ(syntax_error, c.syntax_error) << c.name;
        EXPECT_EQ(request->state(), c.state) << c.name;
        EXPECT_EQ(testing::text_of(request->header_buffer()), c.header_buffer) << c.name;
        EXPECT_EQ(testing::text_of(request->data()), c.data) << c.name;
        EXPECT_EQ(request->flags(), c.flags_after) << c.name;
    }

    // A malformed field list leaves the head alone; the body is in place already.
    auto request = testing::make_request(F::HeaderPending);
    // The list is a bare string. The body is placed before the head is rendered, so the error
    // leaves "x" in the data and the header buffer empty.
    RawResponse response;
    response.status_line = "HTTP/1.1 200 OK";
    response.headers = Value("A: 1");
    response.body = {'x'};
    // Set to true beforehand, because the call must reset it even when it fails with a type
    // mismatch.
    bool syntax_error = true;
    EXPECT_EQ(apply_raw_response(*request, response, syntax_error), ErrorValue::TYPE_MISMATCH);
    EXPECT_FALSE(syntax_error);
    EXPECT_TRUE(request->header_buffer().empty());
    EXPECT_EQ(testing::text_of(request->data()), "x");
}

// The result keeps the order of the header and is not sorted by weight. Each tag is cut to its
// primary part, and an entry without q weighs 1.
TEST(AcceptLanguage, entries_and_weights) {
    using Languages = std::vector<std::pair<std::string, double>>;
    struct Case {
        char const* value;
        Languages languages;
    };
    // "de-DE,de;q=0.9" gives "de" twice, with 1 and 0.9: duplicates stay. The wildcard is left
    // out, as are weights such as 2, "abc", "0.5x" or an empty one. A tag of 20 characters is
    // accepted and cut to "ab", one of 21 is dropped, and so is the single letter "x".
    for (Case const& c : {
             Case{"de-DE,de;q=0.9,en;q=0.8,*;q=0.5", {{"de", 1}, {"de", 0.9}, {"en", 0.8}}},
             Case{" fr ; q=0.5 , it;q=0", {{"fr", 1}}},
             Case{"en;q=0.0,de;q=2,es;q=abc,pt;q=0.5x,nl;q=,sv;q=1", {{"sv", 1}}},
             Case{"en;q=0.00,de;q=.5", {{"en", 0}, {"de", 0.5}}},
             Case{"x,ab-cdefghijklmnopqrs,ab-cdefghijklmnopqrst", {{"ab", 1}}},
             Case{"en;q=0.5;q=0.1", {{"en", 1}}},
             Case{"", {}},
         }) {
        // Comparing the doubles exactly works because a parsed decimal and the literal in the
        // table give the same value.
        EXPECT_EQ(parse_accept_language(c.value), c.languages) << c.value;
    }
}

// The header survives exactly when a URL was returned. It is removed if the caller passes false
// for trusted, and also if the statement cannot be used, so later readers of the request find no
// unusable one.
TEST(ReverseProxy, trusted_usable_statements_only) {
    struct Case {
        char const* statement;
        bool trusted;
        bool url;
        bool kept;
        // The default suits the statements that name 8443. The cases without a port expect the one
        // that belongs to their scheme, 443 or 80.
        char const* port = "8443";
    };
    // A statement needs the scheme http or https and a port other than 0. So ftp, port 0, a host
    // without a scheme and plain text all give no URL, even with trusted set.
    for (Case const& c : {
             Case{"https://proxy.example:8443/app", true, true, true},
             Case{"https://proxy.example:8443/app", false, false, false},
             Case{"https://proxy.example/app", true, true, true, "443"},
             Case{"http://proxy.example", true, true, true, "80"},
             Case{"ftp://proxy.example/app", true, false, false},
             Case{"https://proxy.example:0/app", true, false, false},
             Case{"proxy.example:8443", true, false, false},
             Case{"not a url", true, false, false},
         }) {
        auto request = testing::make_request();
        request->add_header("x-custom-reverse-proxy-host-uri", c.statement, HeaderMode::Append);
        auto const url = reverse_proxy_url(*request, c.trusted);
        EXPECT_EQ(url.has_value(), c.url) << c.statement;
        if (url) {
            EXPECT_EQ(url->host, "proxy.example");
            EXPECT_EQ(url->port, c.port);
        }
        // Must come after the call above, since reverse_proxy_url itself removes the header from
        // the request.
        EXPECT_EQ(request->find_header(kReverseProxyHeader).has_value(), c.kept) << c.statement;
    }
    // Without the header there is nothing to read, so passing true for trusted alone yields no
    // URL.
    auto none = testing::make_request();
    EXPECT_EQ(reverse_proxy_url(*none, true), std::nullopt);
}

}  // namespace
}  // namespace OrvixWebSrv
