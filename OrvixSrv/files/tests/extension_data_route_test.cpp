// The extension-data route: which requests reach a bridge, the request value and the domain the bridge is
// started with, and the status answers for what no bridge answers.

#include "files/extension_data_route.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "WebSrv/http_request.h"
#include "files/directory_file_host.h"
#include "json_values.h"
#include "null_connection.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;

// The status answers the route sends itself.
class RouteConnection : public Testing::NullConnection {
public:
    RouteConnection() : NullConnection(3, "s-3") {}
    // A status lands here only when the route itself sends an answer through the connection, so an
    // empty `statuses` after a run means that the answering was left to the bridge.
    int send_response(std::shared_ptr<BinaryData> answer, Session const&, uint32_t flags,
                      std::shared_ptr<OrvixWebSrv::IRequest>, std::shared_ptr<IActiveFile>) override {
        statuses.push_back(answer->status_code());
        // The connection renders the page of the status.
        EXPECT_NE(answer->flags() & kBinaryDataErrorTemplate, 0u);
        // A status answer is a whole message: the flag must already be set on this one send,
        // because nothing follows it to end the message.
        EXPECT_NE(flags & OrvixWebSrv::HttpRequestFlag::FinalChunk, 0u);
        return 1;
    }
    std::vector<int32_t> statuses;
};

// What the route started the bridge with; it answers `result`.
class StartedBridge : public IHttpListenerRequestCallback {
public:
    // Domain and request value arrive by reference and are copied here, because the tests read
    // them after the route has returned.
    ResultPair start(Context const& context, Value const& request) override {
        domain = context.domain();
        value = request;
        return result;
    }
    ResultPair resume() override { return {}; }
    void cancel() override {}

    std::string domain;
    // Stays empty until `start` runs, which tells a bridge that was started from one that was only
    // made. Tests assert it before dereferencing.
    std::optional<Value> value;
    // With SKIP the route sends no status of its own; tests put an error here before the run to
    // make it send one.
    ResultPair result{ErrorValue::SKIP};
};

// A request as the connection hands it over: its head parsed, its body bytes behind it.
std::shared_ptr<OrvixWebSrv::HttpRequest> parsed_request(std::string const& head, std::string const& body = "") {
    auto request = std::make_shared<OrvixWebSrv::HttpRequest>(0, nullptr, nullptr, 0, nullptr);
    request->data().assign(head.begin(), head.end());
    // The buffer alone does not say how much of it was received, so the head's size is reported
    // before the parse.
    request->add_transferred(head.size());
    EXPECT_EQ(request->parse().first, OrvixWebSrv::ParseResult::Complete) << head;
    // `assign` replaces the parsed head, so from here on the buffer holds the body bytes alone.
    // Doing this before the parse would destroy the request line and the headers.
    request->data().assign(body.begin(), body.end());
    // The number comes back as the "id" member of the request value, which is why the expected
    // texts say 41.
    request->set_identifier(41);
    return request;
}

// The parties of one run. `made` counts calls of the bridge maker, so 0 shows that the route
// turned the request down before asking for a bridge, and 1 that it asked exactly once.
struct RouteRun {
    std::shared_ptr<RouteConnection> connection = std::make_shared<RouteConnection>();
    std::shared_ptr<StartedBridge> bridge = std::make_shared<StartedBridge>();
    int made = 0;
};

// Sends one request through the route. `held_body` goes into the answer record, a second place
// besides the request's own buffer from which body bytes can come. The maker captures `run` by
// reference, so `run` has to outlive the call.
void run_route(RouteRun& run, std::shared_ptr<OrvixWebSrv::HttpRequest> const& request,
               std::string const& held_body = "") {
    auto answer = std::make_shared<BinaryData>();
    answer->set_uri(request->uri_text());
    answer->set_body(std::vector<uint8_t>(held_body.begin(), held_body.end()));
    forward_extension_data(Context("OrvixSrv"), run.connection, request, answer,
                           [&run](std::shared_ptr<IOrvixSrvSyncHost>, std::shared_ptr<OrvixWebSrv::HttpRequest>) {
                               ++run.made;
                               return run.bridge;
                           });
}

// The whole JSON text is compared, so a member that should be absent, such as "body" for a GET,
// fails a case just as a wrong value does. "abc" appears as YWJj and "held" as aGVsZA==; the last
// case has both, and only the held bytes reach the bridge.
TEST(ExtensionDataRoute, the_bridge_gets_the_domain_and_the_request_value) {
    struct Case {
        char const* name;
        std::string head;
        std::string body;
        std::string held;
        char const* value;
    };
    // The JSON text lists a map's members by name, and bytes in base64.
    std::vector<Case> const cases = {
        {"a GET keeps its query and lists its headers in order",
         "GET /Config/ExtensionData/Ext1/a?b=1 HTTP/1.1\r\nHost: h\r\nX-Two: 2\r\n\r\n", "", "",
         R"({"headers":[{"Host":"h"},{"X-Two":"2"}],"id":41,"request":"GET /Config/ExtensionData/Ext1/a?b=1 HTTP/1.1"})"},
        {"a POST brings its body", "POST /Config/ExtensionData/Ext1/ HTTP/1.1\r\nHost: h\r\n\r\n", "abc", "",
         R"({"body":"YWJj","headers":[{"Host":"h"}],"id":41,"request":"POST /Config/ExtensionData/Ext1/ HTTP/1.1"})"},
        {"so does a PUT", "PUT /Config/ExtensionData/Ext1/x HTTP/1.0\r\n\r\n", "abc", "",
         R"({"body":"YWJj","id":41,"request":"PUT /Config/ExtensionData/Ext1/x HTTP/1.0"})"},
        {"a POST without a body has none", "POST /Config/ExtensionData/Ext1/x HTTP/1.1\r\n\r\n", "", "",
         R"({"id":41,"request":"POST /Config/ExtensionData/Ext1/x HTTP/1.1"})"},
        {"a GET never sends its bytes", "GET /Config/ExtensionData/Ext1/x HTTP/1.1\r\n\r\n", "abc", "",
         R"({"id":41,"request":"GET /Config/ExtensionData/Ext1/x HTTP/1.1"})"},
        {"the answer record's bytes come first", "POST /Config/ExtensionData/Ext1/x HTTP/1.1\r\n\r\n", "abc", "held",
         R"({"body":"aGVsZA==","id":41,"request":"POST /Config/ExtensionData/Ext1/x HTTP/1.1"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh run for each case, so that neither the maker count nor the recorded value
        // carries over from the case before.
        RouteRun run;
        run_route(run, parsed_request(c.head, c.body), c.held);
        EXPECT_EQ(run.made, 1);
        EXPECT_EQ(run.bridge->domain, "Ext1");
        ASSERT_TRUE(run.bridge->value);
        EXPECT_EQ(json_text(*run.bridge->value), c.value);
        // The bridge answered by itself.
        EXPECT_TRUE(run.connection->statuses.empty());
    }
}

// A later chunk is a request object of its own, built from the first one with its own identifier,
// 42. Its value therefore has only "body" and "id", with no "request" or "headers".
TEST(ExtensionDataRoute, a_later_chunk_has_no_request_line_and_no_status_answer) {
    auto const first =
        parsed_request("POST /Config/ExtensionData/Ext1/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    first->set_flags(OrvixWebSrv::HttpRequestFlag::SkipParse);
    auto const later = std::make_shared<OrvixWebSrv::ChunkedHttpRequest>(*first, 42);
    later->data() = {'3', '\r', '\n', 'a', 'b', 'c', '\r', '\n'};
    RouteRun run;
    run_route(run, later);
    ASSERT_TRUE(run.bridge->value);
    // The base64 text decodes to 3\r\nabc\r\n: the chunk's size line and line ends reach the
    // bridge unchanged, not just the three bytes of content.
    EXPECT_EQ(json_text(*run.bridge->value), R"({"body":"Mw0KYWJjDQo=","id":42})");
    // Its answer has begun with an earlier chunk: a failure is the bridge's to end, never a second head.
    RouteRun failing;
    // For an ordinary GET this same result leads to a 404, as the next test shows. Here the only
    // difference is that the request is a later chunk, and no status may be sent.
    failing.bridge->result = ResultPair(ErrorValue::NOT_IMPLEMENTED);
    run_route(failing, later);
    EXPECT_TRUE(failing.connection->statuses.empty());
}

// Two groups of cases: a bridge is made and its result picks the status (NOT_IMPLEMENTED gives
// 404, FAIL and FINISHED give 500, SKIP gives none), or the path names no usable domain and the
// route answers 404 without calling the maker.
TEST(ExtensionDataRoute, what_no_bridge_answers_gets_a_status) {
    struct Case {
        char const* name;
        char const* target;
        std::optional<ErrorValue> started;  // none: no bridge is made
        std::vector<int32_t> statuses;
    };
    std::vector<Case> const cases = {
        {"no HTTP listener", "/Config/ExtensionData/Ext1/x", ErrorValue::NOT_IMPLEMENTED, {404}},
        {"the listener fails", "/Config/ExtensionData/Ext1/x", ErrorValue::FAIL, {500}},
        {"the domain unloads", "/Config/ExtensionData/Ext1/x", ErrorValue::FINISHED, {500}},
        {"answered by the bridge", "/Config/ExtensionData/Ext1", ErrorValue::SKIP, {}},
        {"no domain", "/Config/ExtensionData/", std::nullopt, {404}},
        {"a domain that is no key", "/Config/ExtensionData/a|b/x", std::nullopt, {404}},
        {"a path that sanitising changes", "/Config/ExtensionData/Ext1/../x", std::nullopt, {404}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RouteRun run;
        if (c.started) run.bridge->result = ResultPair(*c.started);
        run_route(run, parsed_request(std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n"));
        // Checked beside the status because a 404 alone cannot tell a refused path from a bridge
        // that reported NOT_IMPLEMENTED.
        EXPECT_EQ(run.made, c.started ? 1 : 0);
        EXPECT_EQ(run.connection->statuses, c.statuses);
    }
}

TEST(ExtensionDataRoute, the_directory_host_forwards_the_route_only_with_a_bridge_maker) {
    RouteRun run;
    // The root does not exist, so no file on disk can answer the request and the two hosts differ
    // only in the bridge maker.
    DirectoryFileHost forwarding("/nonexistent-root", 0, {},
                                 [&run](std::shared_ptr<IOrvixSrvSyncHost>, std::shared_ptr<OrvixWebSrv::HttpRequest>) {
                                     ++run.made;
                                     return run.bridge;
                                 });
    DirectoryFileHost plain("/nonexistent-root", 0);
    auto const request = parsed_request("GET /Config/ExtensionData/Ext1/x HTTP/1.1\r\n\r\n");
    for (DirectoryFileHost* host : {&forwarding, &plain}) {
        auto answer = std::make_shared<BinaryData>();
        answer->set_uri(request->uri_text());
        // This step only settles whether the path is one the host will answer. The maker is not
        // called yet, which the count of 1 after `on_file_request` confirms.
        host->handle_request(Context("OrvixSrv"), *run.connection, *answer, *request, nullptr);
        EXPECT_EQ(answer->status_code(), host == &forwarding ? 200 : 404);
    }
    auto answer = std::make_shared<BinaryData>();
    answer->set_uri(request->uri_text());
    // The forwarding itself happens here: the route takes the domain from the path, and the maker
    // runs for the first time.
    forwarding.on_file_request(Context("OrvixSrv"), request, answer, run.connection);
    EXPECT_EQ(run.made, 1);
    EXPECT_EQ(run.bridge->domain, "Ext1");
}

}  // namespace
}  // namespace OrvixSrv
