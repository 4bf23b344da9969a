// The web connection's status pages written as the file handler's server pages once the writer is installed,
// and the built-in page again once the handler has gone.

#include <gtest/gtest.h>

#include <string>

#include "files/server_page.h"
#include "files_test_support.h"

namespace OrvixSrv {
namespace {

std::string body_of(BinaryData const& answer) { return std::string(answer.body().begin(), answer.body().end()); }

// Puts the built-in page back whatever the test did.
struct InstalledWriter {
    explicit InstalledWriter(std::shared_ptr<IStatusPageWriter> writer) {
        install_status_page_writer(std::move(writer));
    }
    // A null writer brings the built-in page back. The destructor also runs when a test is left
    // early, so later tests do not inherit the writer.
    ~InstalledWriter() { install_status_page_writer(nullptr); }
};

}  // namespace

TEST(StatusPageWriter, the_connection_s_status_pages_become_server_pages_while_the_handler_lives) {
    // Held in an optional so that the handler can be destroyed in the middle of the test while the
    // writer stays installed.
    std::optional<Testing::HandlerFixture> fixture;
    fixture.emplace();
    InstalledWriter const installed(make_status_page_writer(fixture->files()));
    struct Case {
        int32_t status;
        int32_t options;
        std::optional<std::string> message;
        char const* shown;
    };
    // A row without a message shows the status text alone. The last row's message is escaped and
    // follows the status text after a dash.
    Case const cases[] = {
        {405, 16, std::nullopt, "<b>Method not allowed</b>"},
        {464, 20, std::nullopt, "<b>Waiting for the server to start. Reloading in 5 seconds...</b>"},
        {400, 16, std::string("<i>bad</i>"), "<b>400 Bad request</b> - &lt;i&gt;bad&lt;/i&gt;"},
    };
    for (Case const& c : cases) {
        BinaryData answer;
        answer.set_uri("/x?HideNav");
        // The style text given here must arrive in a style element of its own, apart from the
        // page's sheets.
        render_status_page(answer, c.status, "HTTP/1.1 " + std::to_string(c.status), c.options, c.message, "main{}");
        std::string const body = body_of(answer);
        EXPECT_EQ(answer.status_code(), c.status);
        EXPECT_TRUE(answer.status_page());
        EXPECT_NE(body.find("<!DOCTYPE html>"), std::string::npos) << body;
        EXPECT_NE(body.find(c.shown), std::string::npos) << body;
        EXPECT_NE(body.find("<style>main{}</style>"), std::string::npos) << "the connection's style sheet";
        EXPECT_EQ(answer.content_type(), "text/html; charset=UTF-8");
    }
    BinaryData unmodified;
    render_status_page(unmodified, 304, "HTTP/1.1 304 Not Modified", 8, std::nullopt, "");
    EXPECT_TRUE(unmodified.body().empty()) << "a 304 has no body";

    // From here the installed writer outlives its handler, so the next call must notice that and
    // fall back.
    fixture.reset();
    BinaryData built_in;
    render_status_page(built_in, 405, "HTTP/1.1 405 Method Not Allowed", 16, std::nullopt, "");
    // The built-in page repeats the status line's words, with "Not Allowed" in capitals. The
    // server page would write "Method not allowed" in bold, so the two checks tell the pages
    // apart.
    EXPECT_NE(body_of(built_in).find("405 Method Not Allowed"), std::string::npos) << body_of(built_in);
    EXPECT_EQ(body_of(built_in).find("<b>"), std::string::npos);
}

}  // namespace OrvixSrv
