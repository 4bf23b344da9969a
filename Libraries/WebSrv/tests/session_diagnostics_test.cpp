/*
 * Pins down the diagnostic text a web session produces: the block of endpoint, socket id,
 * category, area and description, and the descriptions that the single operations put into it. The
 * text tests compare against exact strings, so a changed word, order or indentation fails here.
 * The entry test goes through the process-wide host pointer instead: it installs a recording host,
 * logs once and unpacks the message that arrives. The timing test brackets a new mark between two
 * clock readings.
 */
#include "WebSrv/session_diagnostics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "Helper/log.h"
#include "null_host.h"

namespace OrvixWebSrv {
namespace {

// A request whose only behaviour is its description text.
class DescribedRequest : public IRequest {
public:
    explicit DescribedRequest(std::string text) : text_(std::move(text)) {}
    uint64_t identifier() const override { return 0; }
    void set_identifier(uint64_t) override {}
    bool send() override { return false; }
    std::vector<uint8_t>& data() override { return data_; }
    uint8_t* data_at(std::size_t) override { return nullptr; }
    char const* uri() const override { return "/"; }
    uint32_t flags() const override { return 0; }
    std::shared_ptr<OrvixSrv::IOrvixSrvHost> host() const override { return nullptr; }
    std::string diagnostics() const override { return text_; }
    bool is_websocket() const override { return false; }

private:
    std::string text_;
    // Present because data() has to return a reference to something that outlives the call; the
    // tests here leave it empty.
    std::vector<uint8_t> data_;
};

// Sets the two settings that shape the text and leaves the rest at their defaults. The endpoint
// becomes the endpoint line; the extension domain reaches the text through diag_area().
WebServerSettings settings_with(std::string endpoint, std::string extension_domain) {
    WebServerSettings settings;
    settings.endpoint = std::move(endpoint);
    settings.extension_domain = std::move(extension_domain);
    return settings;
}

TEST(SessionDiagText, LinesFollowTheConnectionsFacts) {
    struct Case {
        char const* name;
        char const* endpoint;
        char const* extension_domain;
        // True adds the line "is extension container: true"; false leaves the line out instead of
        // printing false.
        bool extension_process;
        char const* description;
        char const* expected;
    };
    // The socket id is 7 in all rows. The text gets no newline of its own at the end: the last row
    // ends in one because its description does.
    for (Case const& c : {
             Case{"no endpoint line for an empty endpoint", "", "", false, "Session::start",
                  "socket id: 7\ncategory: session\narea: client\ndescription: |\n  Session::start"},
             Case{"endpoint quoted for its colon", "127.0.0.1:8080", "", false, "Session::start",
                  "endpoint: '127.0.0.1:8080'\nsocket id: 7\ncategory: session\narea: client\n"
                  "description: |\n  Session::start"},
             Case{"extension container with its domain as the area", "[::1]:443", "OrvixPython", true,
                  "Session::handle_read",
                  "endpoint: '[::1]:443'\nsocket id: 7\ncategory: session\nis extension container: true\n"
                  "area: OrvixPython\ndescription: |\n  Session::handle_read"},
             Case{"only the first line of a description is indented", "", "", false,
                  "Session::diag_request\nmethod: GET\n  uri: /index.html\n",
                  "socket id: 7\ncategory: session\narea: client\ndescription: |\n"
                  "  Session::diag_request\nmethod: GET\n  uri: /index.html\n"},
         }) {
        // The same settings feed both calls below, so a row also covers the way from domain to
        // area: "OrvixPython" comes out as the area, an empty domain as "client".
        WebServerSettings const settings = settings_with(c.endpoint, c.extension_domain);
        EXPECT_EQ(diag_text(7, settings, c.description, "session", c.extension_process, diag_area(settings)),
                  c.expected)
            << c.name;
    }
}

TEST(SessionDiagText, AreaAndCategoryAreYamlScalarsAndTheSocketIdIsUnsigned) {
    WebServerSettings const settings = settings_with("", "");
    // 4294967295 is the largest uint32_t; a signed step on the way would print -1. The area is
    // taken from the argument, not from the settings, whose empty domain would give "client". The
    // description needs no quotes because it stands in a block scalar.
    EXPECT_EQ(diag_text(4294967295u, settings, "d", "a:b", false, "x y/z"),
              "socket id: 4294967295\ncategory: 'a:b'\narea: 'x y/z'\ndescription: |\n  d");
}

TEST(SessionDiagArea, ExtensionDomainOrClient) {
    // The endpoint is filled in to show that it has no influence on the area.
    EXPECT_EQ(diag_area(settings_with("127.0.0.1:80", "")), "client");
    EXPECT_EQ(diag_area(settings_with("", "OrvixNode")), "OrvixNode");
}

TEST(SessionDiagDescriptions, EachOperationComposesItsDescription) {
    auto const request = std::make_shared<DescribedRequest>("method: GET\nuri: /a");
    // Takes the part as a plain number, so the table can walk the values 0 to 3 and read the label
    // of each from the expected text: header, body, webSocket, default.
    auto const item = [&](uint32_t part, bool with_request) {
        return WriteQueueItem{with_request ? request : nullptr, static_cast<WritePart>(part)};
    };
    struct Case {
        std::string actual;
        char const* expected;
    };
    // All descriptions are composed while this list is built, before the first comparison. The
    // rows with 9 and 200 cast numbers to the enums to pin the fallback: a timer reports "no
    // error", a WebSocket result leaves the text after "error: " empty.
    for (Case const& c : {
             Case{describe_request("Session::handle_data", request.get()), "Session::handle_data\nmethod: GET\nuri: /a"},
             Case{describe_request("Session::handle_data", nullptr), "Session::handle_data\nEmpty request pointer."},
             Case{describe_write("Session::write", item(0, true)), "Session::write (header)\nmethod: GET\nuri: /a"},
             Case{describe_write("Session::write", item(1, true)), "Session::write (body)\nmethod: GET\nuri: /a"},
             Case{describe_write("Session::write", item(2, false)), "Session::write (webSocket)\nEmpty request pointer."},
             Case{describe_write("Session::write", item(3, true)), "Session::write (default)\nmethod: GET\nuri: /a"},
             Case{describe_status("Session::send_status", 404), "Session::send_status\nHTTP result: 404"},
             Case{describe_status("Session::send_status", 4294967295u), "Session::send_status\nHTTP result: 4294967295"},
             Case{describe_timer("Session::on_timer", OrvixSrv::TimerError::Expired), "Session::on_timer > no error"},
             Case{describe_timer("Session::on_timer", OrvixSrv::TimerError::Aborted), "Session::on_timer > error: Aborted"},
             Case{describe_timer("Session::on_timer", OrvixSrv::TimerError::Failed), "Session::on_timer > error: Unexpected"},
             Case{describe_timer("Session::on_timer", static_cast<OrvixSrv::TimerError>(9)), "Session::on_timer > no error"},
             Case{describe_websocket_error("Session::handle_websocket", WebSocketResult::MaxRequestSize, request.get()),
                  "Session::handle_websocket\nerror: Max request size\nmethod: GET\nuri: /a"},
             Case{describe_websocket_error("Session::handle_websocket", WebSocketResult::InvalidData, nullptr),
                  "Session::handle_websocket\nerror: Invalid data\nEmpty request pointer."},
             Case{describe_websocket_error("Session::handle_websocket", static_cast<WebSocketResult>(200), nullptr),
                  "Session::handle_websocket\nerror: \nEmpty request pointer."},
         }) {
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(SessionDiagDescriptions, ErrorCarriesTheMessageOfItsCategory) {
    boost::system::error_code const error = boost::asio::error::connection_reset;
    // Without this check an empty message would make the comparison below pass while proving
    // nothing about the error text.
    ASSERT_FALSE(error.message().empty());
    // The expected text is built from message() because its wording comes from the platform and
    // differs between systems.
    EXPECT_EQ(describe_error("Session::handle_read", error), "Session::handle_read > error: " + error.message());
}

// Records every message; the host pointer of the process is never cleared, so it lives as long as the process.
class RecordingHost : public OrvixSrv::Testing::NullHost {
public:
    std::vector<OrvixSrv::Message> sent;
    OrvixSrv::ErrorValue send(OrvixSrv::Context const&, OrvixSrv::ConstMessageView message,
                              OrvixSrv::EventLifetime) override {
        // Builds a Message of its own from the view, since the test looks at it after the logging
        // call has returned.
        sent.emplace_back(message);
        return OrvixSrv::ErrorValue::NOT_IMPLEMENTED;
    }
};

TEST(SessionDiagEntry, RaisesSessionDiagWithMarkSocketIdAndText) {
    static RecordingHost host;
    // The host is static, so a repeated run in the same process would otherwise still find the
    // message of the run before.
    host.sent.clear();
    OrvixSrv::initialize_api(&host);

    // 4000000000 lies above the int32_t maximum of 2147483647, so a socket id that passes through
    // a signed type would show.
    log_session_diag(true, 4000000000u, "socket id: 1\ndescription: |\n  x");

    // Has to stop the test on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(host.sent.size(), 1u);
    OrvixSrv::ConstMessageView const message = host.sent.front();
    EXPECT_STREQ(message.name(), "SESSION_DIAG");
    EXPECT_STREQ(message.domain(), "OrvixSrv");
    EXPECT_EQ(message.severity(), OrvixSrv::Severity::Diagnostics);
    OrvixSrv::ConstValueRef const parameters = message.parameters();
    EXPECT_EQ(parameters.size(), 3u);
    // The parameters are keyed by position as text: "0" is the mark, "1" the socket id, "2" the
    // text, in the order of the arguments above.
    EXPECT_TRUE(parameters["0"].get_bool());
    EXPECT_EQ(parameters["1"].get_uint32(), 4000000000u);
    EXPECT_STREQ(parameters["2"].get_string(), "socket id: 1\ndescription: |\n  x");
    EXPECT_TRUE(OrvixSrv::is_session_diag_message(message));
}

TEST(SessionTimingMark, StampsTheSystemTimeWhenMade) {
    int64_t const before = OrvixSrv::Timestamp::now().nanoseconds();
    TimingMark const mark("parse_header");
    int64_t const after = OrvixSrv::Timestamp::now().nanoseconds();
    EXPECT_EQ(mark.name, "parse_header");
    // Both bounds include equality, as a coarse clock may return the same value for all three
    // readings.
    EXPECT_GE(mark.time_ns, before);
    EXPECT_LE(mark.time_ns, after);
}

}  // namespace
}  // namespace OrvixWebSrv
