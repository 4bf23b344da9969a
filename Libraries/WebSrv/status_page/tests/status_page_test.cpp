// The page of a status answer: its status line, the escaped message and the configured style sheet.

#include <gtest/gtest.h>

#include <string>

#include "Helper/binary_data.h"
#include "WebSrv/status_line.h"
#include "WebSrv/status_page.h"

namespace OrvixSrv {
namespace {

std::string body_of(BinaryData const& answer) { return std::string(answer.body().begin(), answer.body().end()); }

// The message holds all the characters that matter here: angle brackets, quotes and an ampersand.
// Each must come out as an entity.
TEST(StatusPage, shows_the_status_line_and_the_escaped_message) {
    StatusPage page = StatusPage::server_error_page(400, OrvixWebSrv::status_line(400), 16);
    page.set_message("Invalid <b>\"Request\"</b> & more");
    BinaryData answer;
    page.render(answer, "");
    std::string const body = body_of(answer);
    // Drops the nine characters of "HTTP/1.1 ", the same prefix that server_error_page removes, so
    // the expected title does not repeat the wording of the status line.
    std::string const line = OrvixWebSrv::status_line(400).substr(9);
    EXPECT_NE(body.find("<title>" + line + "</title>"), std::string::npos) << body;
    EXPECT_NE(body.find("<h1>" + line + "</h1>"), std::string::npos) << body;
    EXPECT_NE(body.find("<p>Invalid &lt;b&gt;&quot;Request&quot;&lt;/b&gt; &amp; more</p>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos);
    // An empty style sheet leaves out the whole style element, not just its content.
    EXPECT_EQ(body.find("<style>"), std::string::npos);
    EXPECT_EQ(answer.status_code(), 400);
    EXPECT_TRUE(answer.status_page());
    EXPECT_EQ(answer.content_type(), "text/html; charset=utf-8");
    EXPECT_EQ(page.options(), 16);
    EXPECT_FALSE(page.wants_session_update());
}

TEST(StatusPage, carries_the_custom_css_which_cannot_close_its_element) {
    StatusPage const page = StatusPage::server_error_page(404, OrvixWebSrv::status_line(404), 16);
    BinaryData answer;
    page.render(answer, "body{color:red}</style><script>x</script>");
    std::string const body = body_of(answer);
    // Each "</" of the configured CSS turns into "<\/", so the first real end tag of the style
    // element is the page's own. The opening script tag stays as it is, because style content is
    // raw text and only an end tag can leave it.
    EXPECT_NE(body.find("<style>body{color:red}<\\/style><script>x<\\/script></style>"), std::string::npos) << body;
    // No message was set, so there is no paragraph.
    EXPECT_EQ(body.find("<p>"), std::string::npos);
    EXPECT_EQ(answer.status_code(), 404);
}

}  // namespace
}  // namespace OrvixSrv
