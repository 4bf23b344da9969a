// The server's own pages: status texts, query flags and styles, the reverse proxy's base, and what a page
// answers when its template renders, fails or is missing.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "files/file_handler.h"
#include "files/server_page.h"

namespace OrvixSrv::Testing {
namespace {

// The name becomes the path and the size is taken from the copied bytes, so the two agree. Every
// other field keeps its default.
File::FileContent content(std::string const& name, std::string const& text) {
    File::FileContent file;
    file.path = name;
    file.data.assign(text.begin(), text.end());
    file.size = file.data.size();
    return file;
}

// Binary mode keeps the file's bytes as they are. A path that cannot be opened gives an empty
// string and no error here, so a wrong source directory shows only in the checks on the rendered
// page.
std::string source_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The embedded files a page reads, from the source tree, with stand-in style sheets.
std::map<std::string, std::string> shipped_files() {
    // The template and the Lua scripts are the real ones, so the page tests run the real
    // rendering. The style sheets are short fixed texts, so a test can search for them joined
    // exactly.
    return {
        {"server_error.lp", source_text(std::string(ORVIX_WEB_DATA_DIR) + "/server_error.lp")},
        {"lua/lua_template_parse.in", source_text(std::string(ORVIX_WEB_DATA_DIR) + "/lua/lua_template_parse.in")},
        {"cgilua/lp.lua", source_text(std::string(ORVIX_LUA_DATA_DIR) + "/cgilua/lp.lua")},
        {"css/config.css", "body{color:black}"},
        {"css/config_dark.css", "body{color:white}"},
    };
}

// The returned function owns its map, so it stays usable after the caller's map is gone. A name
// that is not in the map gives a default FileContent, which is how a test makes a file missing: it
// erases the entry first.
EmbeddedFileReader reader(std::map<std::string, std::string> files) {
    return [files = std::move(files)](char const* name) {
        auto const found = files.find(name);
        return found == files.end() ? File::FileContent{} : content(name, found->second);
    };
}

// Only the URL is set. A test that needs a header adds it before the request is moved into the
// page.
Http::HttpRequestInfo request_for(std::string const& url) {
    Http::HttpRequestInfo request;
    request.set_url(url);
    return request;
}

std::string body_of(BinaryData const& answer) { return std::string(answer.body().begin(), answer.body().end()); }

TEST(ServerPageTexts, each_status_has_its_text) {
    struct TextCase {
        int32_t status;
        char const* text;
    } const cases[] = {
        {200, ""},
        {304, ""},
        {416, ""},
        {301, "<b>Moved Permanently</b>"},
        {400, "<b>400 Bad request</b>"},
        {403, "<b>Invalid access </b><form><a href=\"/Logout\">Logout</a></form>"},
        {404, "<b>The resource cannot be found</b>"},
        {405, "<b>Method not allowed</b>"},
        {464, "<b>Waiting for the server to start. Reloading in 5 seconds...</b>"},
        {500, "<b>Internal server error</b>"},
        {501, "<b>Not Implemented</b>"},
        {522, "<b>Forced disconnect</b>"},
        {599, "<b>Status code 599</b>"},
        {-3, "<b>Status code -3</b>"},
    };
    // Numbers without a text of their own, such as 599 and -3, fall back to "Status code" and the
    // number, sign included.
    for (TextCase const& row : cases) EXPECT_EQ(status_text(row.status), row.text) << row.status;
    // The 63 characters include the space before the closing bold tag; without it there would be
    // 62.
    EXPECT_EQ(status_text(403).size(), 63u);
}

// Only the exact value "false" switches a flag off: "False", an empty value or no value leaves it
// on. The name must match whole and in case, and one "false" wins over a bare flag in either
// order. Nothing is percent-decoded, so "HideNav%3Dfalse" is a different name and not a
// switched-off HideNav.
TEST(ServerPageTexts, query_flags_are_read_from_the_raw_query) {
    struct FlagCase {
        char const* query;
        bool set;
    } const cases[] = {
        {"HideNav", true},
        {"HideNav=1", true},
        {"HideNav=", true},
        {"HideNav=false", false},
        {"HideNav=False", true},
        {"a=1&HideNav", true},
        {"HideNav&HideNav=false", false},
        {"HideNav=false&HideNav", false},
        {"hidenav", false},
        {"HideNavX", false},
        {"HideNav%3Dfalse", false},
        {"", false},
    };
    for (FlagCase const& row : cases) EXPECT_EQ(query_flag(row.query, "HideNav"), row.set) << row.query;
    // This takes the whole URL and finds the query itself, unlike query_flag, which is given the
    // query alone.
    PageViewFlags const flags = page_view_flags("/Config/OrvixSrv?HideNav&DarkTheme=true");
    EXPECT_TRUE(flags.hide_navigation);
    EXPECT_TRUE(flags.dark_theme);
    EXPECT_FALSE(page_view_flags("/Config/OrvixSrv").hide_navigation);
}

// When the first flag is true, the second decides: the dark sheet follows the main one directly
// ("MD") or is left out ("M"). When the first is false, the dark sheet goes into a media query,
// even with the second set.
TEST(ServerPageTexts, the_style_follows_the_view_flags) {
    File::FileContent const main = content("css/config.css", "M");
    File::FileContent const dark = content("css/config_dark.css", "D");
    EXPECT_EQ(build_page_css({true, true}, main, dark), "MD");
    EXPECT_EQ(build_page_css({true, false}, main, dark), "M");
    EXPECT_EQ(build_page_css({false, true}, main, dark), "M\n@media (prefers-color-scheme: dark) {\nD\n}");
    EXPECT_EQ(build_page_css({false, false}, main, File::FileContent{}), "");
    EXPECT_EQ(build_page_css({false, false}, File::FileContent{}, dark), "");
}

// Scheme, host, port and path are kept, and the query is dropped, so the quote and brackets in the
// second row cannot reach the base element's attribute. Scheme and host come out in lower case,
// and no slash is added to a bare host.
TEST(ServerPageTexts, the_reverse_proxy_base_is_rebuilt_from_its_parts) {
    struct ProxyCase {
        char const* header;
        char const* base;
    } const cases[] = {
        {"https://proxy.example:8443/plant/", "https://proxy.example:8443/plant/"},
        {"http://proxy.example/plant?x=\"><script>", "http://proxy.example/plant"},
        {"HTTP://Proxy.Example", "http://proxy.example"},
        {"javascript:alert(1)", ""},
        {"/relative/path", ""},
        {"", ""},
    };
    for (ProxyCase const& row : cases) EXPECT_EQ(reverse_proxy_base(row.header), row.base) << row.header;
}

TEST(ServerPage, renders_the_status_page_from_its_template) {
    Http::HttpRequestInfo request = request_for("/missing/file.html?HideNav&DarkTheme");
    request.headers["X-CUSTOM-REVERSE-PROXY-HOST-URI"] = "https://proxy.example:8443/plant/?q=\"x\"";
    // The request is moved into the page, so its header had to be set before this line.
    ServerPage page(reader(shipped_files()), std::move(request), 404, kPageShowReload);
    BinaryData answer;
    page.write_response(answer, "a{}</style><script>alert(1)</script>");
    std::string const body = body_of(answer);
    EXPECT_EQ(answer.status_code(), 404);
    EXPECT_EQ(answer.content_type(), "text/html; charset=UTF-8");
    // The internal page name goes between the path and the query, so the view flags stay at the
    // end.
    EXPECT_EQ(answer.served_path(), "/missing/file.html/__internal.html?HideNav&DarkTheme");
    EXPECT_NE(answer.flags() & kMarkGenerated, 0u);
    EXPECT_NE(body.find("<div role=\"alert\"><b>The resource cannot be found</b></div>"), std::string::npos) << body;
    EXPECT_NE(body.find("<base href=\"https://proxy.example:8443/plant/\">"), std::string::npos) << body;
    // DarkTheme in the query settles the style, so the two sheets are joined directly and no media
    // query may appear.
    EXPECT_NE(body.find("body{color:black}body{color:white}"), std::string::npos) << body;
    EXPECT_EQ(body.find("@media"), std::string::npos);
    // A backslash is put into each closing tag of the caller's style text, so it cannot end the
    // style element early and have the rest read as markup.
    EXPECT_NE(body.find("a{}<\\/style><script>alert(1)<\\/script>"), std::string::npos) << body;
    EXPECT_EQ(body.find("</style><script>"), std::string::npos);
    EXPECT_NE(body.find("Reload"), std::string::npos);
    EXPECT_EQ(body.find("Start page"), std::string::npos);
}

TEST(ServerPage, a_status_out_of_range_is_shown_as_501_and_keeps_its_number_in_the_page) {
    // The two values lie just outside HTTP's range of 100 to 599. Status and message change to
    // 501, while the title still shows 99 or 600.
    for (int32_t const status : {99, 600}) {
        ServerPage page(reader(shipped_files()), request_for("/x"), status, 0);
        EXPECT_EQ(page.status(), 501);
        BinaryData answer;
        page.write_response(answer, "");
        std::string const body = body_of(answer);
        EXPECT_EQ(answer.status_code(), 501);
        EXPECT_NE(body.find("<b>Not Implemented</b>"), std::string::npos) << body;
        EXPECT_NE(body.find("<title>" + std::to_string(status) + "</title>"), std::string::npos) << body;
        // Without the query's choice, the browser's colour scheme picks the dark style.
        EXPECT_NE(body.find("@media (prefers-color-scheme: dark)"), std::string::npos) << body;
    }
}

TEST(ServerPage, a_page_that_cannot_render_answers_the_fixed_error_text) {
    std::map<std::string, std::string> failing = shipped_files();
    // The Lua error is raised before the message is written, so rendering fails inside a template
    // that was found.
    failing["server_error.lp"] = "<% error('broken') %>{{ message }}";
    std::map<std::string, std::string> no_template = shipped_files();
    no_template.erase("server_error.lp");
    std::map<std::string, std::string> no_support = shipped_files();
    no_support.erase("cgilua/lp.lua");
    // Three causes lead to one answer: a template that raises an error, no template, and no lp.lua
    // to run it. The requested 404 gives way to 500.
    for (auto const& files : {failing, no_template, no_support}) {
        ServerPage page(reader(files), request_for("/x"), 404, 0);
        BinaryData answer;
        page.write_response(answer, "");
        EXPECT_EQ(answer.status_code(), 500);
        EXPECT_EQ(body_of(answer), "<b>Internal server error</b>");
    }
}

TEST(ServerPage, messages_escape_the_callers_text_and_message_only_pages_skip_the_template) {
    ServerPage page(reader(shipped_files()), request_for("/x"), 404, 0);
    // With true, the text is escaped and put after the status text and a dash; with false, it
    // replaces the whole message. The next call therefore leaves just "plain".
    page.set_message("<i>x</i>", true);
    EXPECT_EQ(page.message(), "<b>The resource cannot be found</b> - &lt;i&gt;x&lt;/i&gt;");
    page.set_message("plain", false);
    EXPECT_EQ(page.message(), "plain");
    // Status 200 has no text to put in front, so the dash is left out too.
    ServerPage ok_page(reader(shipped_files()), request_for("/x"), 200, 0);
    ok_page.set_message("text", true);
    EXPECT_EQ(ok_page.message(), "text");

    // All template files are available here, so the null page comes from the option and not from a
    // missing file. The message is then the whole body, and 412 is kept.
    ServerPage only(reader(shipped_files()), request_for("/x"), 412, kPageMessageOnly);
    EXPECT_EQ(only.page(), nullptr);
    only.set_message("kept", false);
    BinaryData answer;
    only.write_response(answer, "");
    EXPECT_EQ(answer.status_code(), 412);
    EXPECT_EQ(body_of(answer), "kept");
}

TEST(ServerPage, the_body_of_a_server_page_answer_becomes_its_escaped_message) {
    ServerPage page(reader(shipped_files()), request_for("/x"), 503, 0);
    BinaryData answer;
    std::string const text = "<script>x</script>";
    answer.set_body(std::vector<uint8_t>(text.begin(), text.end()));
    // Body and flag must be in place before write_response, which reads the body as the message
    // and then replaces it with the rendered page.
    answer.set_flags(kMarkServerPage);
    page.write_response(answer, "");
    std::string const body = body_of(answer);
    EXPECT_NE(body.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << body;
    // The search includes the "x" so that it matches this body's script and no other script
    // element of the page.
    EXPECT_EQ(body.find("<script>x"), std::string::npos);
}

}  // namespace
}  // namespace OrvixSrv::Testing
