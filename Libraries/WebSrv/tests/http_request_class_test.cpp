// What the connection decides before it answers: the request class with its CORS headers, the status of a
// file answer, the Location check and the plain description of a request.

#include <gtest/gtest.h>

#include "Helper/binary_data.h"
#include "OrvixSrv/Views.h"
#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::make_request;
using Lines = std::vector<HeaderLine>;

// Drives request and response objects directly, without a socket. make_request builds both sides,
// headers go in through add_header or, for parsed requests, as raw text through receive, and the
// outcome is read back through the getters. Most tests are tables of inputs with their expected
// outcome, and a failure names its row. Header lists are compared whole, so order, spelling and
// repeats count as much as the values. A request has to be filled before it is classified or
// parsed, since both work on what the object holds at that moment.
TEST(HttpRequestClass, classes_and_cors_answers) {
    struct Case {
        char const* name;
        Lines request;
        RequestClass expected;
        Lines response;
    };
    // Each expected answer in the table starts with this line, so it is written whatever class the
    // request gets.
    HeaderLine const methods{"Access-Control-Allow-Methods", "POST, GET, OPTIONS"};
    // A non-empty Access-Control-Request-Method makes a preflight, even next to an Upgrade. Its
    // answer offers content-type although the request asked for x-a, so the requested names are
    // not echoed, and without requested names the Allow-Headers line is left out. The Keep-Alive
    // and Max-Age lines come only with a keep-alive Connection. Header values match in any case:
    // WebSocket, Close and keep-alive are all recognised.
    std::vector<Case> const cases{
        {"plain", {{"Host", "h"}}, RequestClass::Normal, {methods}},
        {"preflight of a GET",
         {{"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "x-a"}},
         RequestClass::Preflight,
         {methods,
          {"Access-Control-Allow-Headers", "content-type"},
          {"Content-Type", "text/plain"},
          {"Content-Length", "0"}}},
        {"keep-alive in lower case",
         {{"connection", "keep-alive"}},
         RequestClass::Normal,
         {methods,
          {"Connection", "Keep-Alive"},
          {"Keep-Alive", "timeout=2, max=10000"},
          {"Access-Control-Max-Age", "1728000"}}},
        {"upgrade in mixed case",
         {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}},
         RequestClass::WebSocketUpgrade,
         {methods}},
        {"preflight wins over upgrade",
         {{"Upgrade", "websocket"}, {"Access-Control-Request-Method", "GET"}},
         RequestClass::Preflight,
         {methods, {"Content-Type", "text/plain"}, {"Content-Length", "0"}}},
        {"close", {{"Connection", "Close"}}, RequestClass::Close, {methods}},
        {"empty request headers count as absent",
         {{"Access-Control-Request-Method", ""}, {"Access-Control-Request-Headers", ""}},
         RequestClass::Normal,
         {methods}},
    };
    for (Case const& c : cases) {
        auto request = make_request();
        // The preflight rows are GETs too: the class follows from the headers, without an OPTIONS
        // method.
        request->set_method("GET");
        for (HeaderLine const& line : c.request) request->add_header(line.first, line.second, HeaderMode::Append);
        auto response = make_request();
        // Set beforehand so that the empty method expected below can only come from
        // classify_request.
        response->set_method("GET");
        // This call both returns the class and writes to the response, so it has to come before
        // the two checks on the response.
        EXPECT_EQ(classify_request(*request, *response), c.expected) << c.name;
        EXPECT_EQ(response->headers(), c.response) << c.name;
        EXPECT_EQ(response->method(), "") << c.name;
    }

    // A Content-Length that the response has already is replaced, not repeated.
    auto request = make_request();
    request->add_header("Access-Control-Request-Method", "POST", HeaderMode::Append);
    auto response = make_request();
    // The earlier line differs from the one a preflight writes both in value, 12 against 0, and in
    // the case of its name.
    response->add_header("content-length", "12", HeaderMode::Append);
    classify_request(*request, *response);
    EXPECT_EQ(response->get_header("Content-Length"), "0");
}

TEST(HttpRequestClass, file_status_keeps_conditional_answers_and_status_pages) {
    // A row holds the file's own status, the status a rule asks for, whether the file is a status
    // page, and the result the response must end up with.
    struct Case {
        int32_t status;
        int32_t rule;
        bool page;
        HttpResult result;
    };
    // A rule status above 0 replaces the file's own: 200 with rule 403 gives 403, and 404 with
    // rule 200 gives 200. The conditional answers 304 and 412 stand against the rule, and so does
    // a status page, where 404 with rule 200 stays 404. A rule of 0 or -1 asks for nothing, so 500
    // with -1 stays 500.
    for (Case const& c : {
             Case{200, 0, false, 200},
             Case{200, 403, false, 403},
             Case{404, 200, false, 200},
             Case{304, 200, false, 304},
             Case{412, 403, false, 412},
             Case{404, 200, true, 404},
             Case{500, -1, false, 500},
         }) {
        OrvixSrv::BinaryData file;
        file.set_status_code(c.status);
        file.set_rule_status_code(c.rule);
        file.set_status_page(c.page);
        auto response = make_request();
        // The three values must be in the file before this call, which takes them from there. Each
        // row has a fresh response, so no result carries over.
        response->take_file_status(file);
        EXPECT_EQ(response->result(), c.result) << c.status << " " << c.rule << " " << c.page;
    }
}

// The variables by which the Location check knows its own server. The port is passed as text, and
// the protocol may come in either case, as the table below uses both.
OrvixSrv::Value server_variables(char const* protocol, char const* name, char const* port) {
    OrvixSrv::Value variables;
    // The object is a view into variables, so what is inserted through it is part of the returned
    // value.
    auto object = variables.ensure_object();
    object.insert("PROTOCOL", protocol);
    object.insert("SERVER_NAME", name);
    object.insert("SERVER_PORT", port);
    return variables;
}

TEST(HttpLocation, own_locations) {
    struct Case {
        char const* url;
        char const* protocol;
        char const* port;
        char const* proxy;
        bool own;
    };
    for (Case const& c : {
             Case{"/", "HTTP", "80", "", true},
             Case{"/a/b?c=d", "http", "8080", "", true},
             // The URL reader takes a bare name for a host without a scheme.
             Case{"next.html", "http", "80", "", false},
             Case{"http://other.example/", "http", "80", "", false},
             Case{"http://Panel.Local/x", "HTTP", "80", "", true},
             Case{"http://panel.local:80/x", "http", "80", "", true},
             Case{"http://panel.local:8080/x", "http", "80", "", false},
             Case{"http://panel.local:8080/x", "http", "8080", "", true},
             Case{"http://panel.local/x", "http", "8080", "", false},
             Case{"https://panel.local/x", "https", "443", "", true},
             Case{"https://panel.local/x", "http", "80", "", false},
             Case{"https://login.example/authorize", "http", "80", "", true},
             Case{"https://login.example:444/authorize", "http", "80", "", false},
             Case{"https://proxy.example/app", "http", "80", "proxy.example", true},
             Case{"http://proxy.example:8443/app", "http", "80", "proxy.example", false},
             Case{"ftp://proxy.example/app", "http", "80", "proxy.example", false},
             // With a proxy the server's own name no longer counts: clients reach it through the proxy.
             Case{"http://panel.local/x", "http", "80", "proxy.example", false},
             Case{"http://[::1]/x", "http", "80", "[::1]", true},
             Case{"http://exa mple/", "http", "80", "", false},
             // Browsers read these as targets on another host.
             Case{"//other.example/x", "http", "80", "", false},
             Case{"/\\other.example/x", "http", "80", "", false},
             Case{"\\\\other.example/x", "http", "80", "", false},
             Case{"\\/other.example/x", "http", "80", "", false},
             Case{"/a\\b", "http", "80", "", true},
         }) {
        OrvixSrv::Value const variables = server_variables(c.protocol, "Panel.Local", c.port);
        // Passed for each row, whatever the server's protocol and port. It names no port, so it
        // stands for 443 and the row with 444 stays foreign.
        std::vector<std::string> const origins{"https://login.example"};
        EXPECT_EQ(is_own_location(c.url, variables, c.proxy, origins), c.own) << c.url << " " << c.port;
    }
}

// A foreign target is replaced in place by "/", so the number and order of the lines stay the
// same. X keeps the same foreign URL because only Location headers are checked, and the last line
// is kept because its host and port 8080 match the server variables.
TEST(HttpLocation, foreign_locations_become_the_root) {
    auto response = make_request();
    response->add_header("Location", "http://other.example/", HeaderMode::Append);
    response->add_header("X", "http://other.example/", HeaderMode::Append);
    response->add_header("location", "/kept", HeaderMode::Append);
    response->add_header("LOCATION", "http://panel.local:8080/kept", HeaderMode::Append);
    response->check_location_headers(server_variables("http", "panel.local", "8080"), "", {});
    EXPECT_EQ(response->headers(), (Lines{{"Location", "/"},
                                          {"X", "http://other.example/"},
                                          {"location", "/kept"},
                                          {"LOCATION", "http://panel.local:8080/kept"}}));
}

TEST(HttpRequestInfoTest, headers_body_method_and_form_parameters) {
    auto request = make_request();
    testing::receive(*request, "POST /form?b=uri&c=3 HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nX-A: 3\r\n\r\na=1&b=body&d=4");
    ASSERT_EQ(request->parse().first, ParseResult::Complete);
    HttpRequestInfo info;
    request->request_info(info);
    // Names are kept by their exact spelling, so x-a has its own entry. Of the two X-A lines the
    // later one wins, giving 3.
    EXPECT_EQ(info.headers, (std::map<std::string, std::string>{{"X-A", "3"}, {"x-a", "2"}}));
    EXPECT_EQ(info.url.method, "post");
    EXPECT_EQ(info.url.path, "/form");
    // The zero byte behind the received body stays in the body text but is no part of the last parameter.
    EXPECT_EQ(info.body, std::string("a=1&b=body&d=4\0", 15));
    // The parameter b is in both places and the value from the URL wins. Only c comes from the URL
    // alone; a and d come from the body.
    EXPECT_EQ(info.url.query_params,
              (std::map<std::string, std::string>{{"a", "1"}, {"b", "uri"}, {"c", "3"}, {"d", "4"}}));
    EXPECT_TRUE(info.header_text.empty());

    auto get = make_request();
    // The same kind of text behind a GET adds no parameters: a=1 is missing from the result below.
    testing::receive(*get, "GET /x?q=1 HTTP/1.1\r\n\r\na=1");
    ASSERT_EQ(get->parse().first, ParseResult::Complete);
    HttpRequestInfo get_info = request_info_or_empty(get.get());
    EXPECT_EQ(get_info.url.method, "get");
    EXPECT_EQ(get_info.url.query_params, (std::map<std::string, std::string>{{"q", "1"}}));

    // A null request is allowed and gives an info with empty fields whose URL is not valid.
    HttpRequestInfo const empty = request_info_or_empty(nullptr);
    EXPECT_TRUE(empty.headers.empty());
    EXPECT_TRUE(empty.body.empty());
    EXPECT_TRUE(empty.url.method.empty());
    EXPECT_FALSE(empty.url.valid);
}

}  // namespace
}  // namespace OrvixWebSrv
