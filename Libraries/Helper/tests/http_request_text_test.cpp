/*
 * Covers the path of a request from raw text to usable parts, then the clean-up of its path before
 * it meets the file system. The raw text is cut into request line, header block and body; the line
 * becomes a URL with query parameters, and the header block becomes a map in which cookies are
 * looked up. The second half normalises request paths and joins them with a root to check
 * containment. Many expectations fix how odd input is treated, so a change in leniency shows up
 * here.
 */
#include "Helper/http_request_text.h"

#include <gtest/gtest.h>

#include <string>

#include "Helper/path_text.h"
#include "Helper/request_path.h"

namespace OrvixSrv::Http {
namespace {

TEST(HttpRequestText, whole_request_is_split_into_line_headers_and_body) {
    HttpRequestInfo request;
    // Repeated names keep their first value, for the query parameter a as well as for Host and
    // host, whose names match without regard to case. The first blank line ends the header, so the
    // later one stays inside the body.
    std::string const text =
        "POST /set?a=1&a=2 HTTP/1.1\r\nHost: a\r\nhost: b\r\nCookie: x=1; sessionId-s=abc\r\n\r\nbody\r\n\r\nmore";
    ResultPair const result = parse_request_text(request, text);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(result.text(), "");
    EXPECT_EQ(request.url.method, "post");
    EXPECT_EQ(request.url.path, "/set");
    EXPECT_EQ(request.url.query_params.at("a"), "1");
    EXPECT_EQ(request.header_text, text.substr(0, text.find("\r\n\r\n")));
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.headers.at("HOST"), "a");
    EXPECT_EQ(request.body, "body\r\n\r\nmore");
    EXPECT_EQ(request.cookie("sessionId-s"), "abc");
    EXPECT_EQ(request.cookie("y"), std::nullopt);

    HttpRequestInfo empty_body;
    EXPECT_EQ(parse_request_text(empty_body, "GET / HTTP/1.1\r\nA: b\r\n\r\n").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(empty_body.body, "");
    EXPECT_EQ(empty_body.cookie("x"), std::nullopt);
}

TEST(HttpRequestText, missing_header_or_body_is_reported) {
    HttpRequestInfo request;
    // A preset body shows how far parsing got. Without a line break nothing is taken over, not
    // even the URL; with a line break but no blank line the URL is set, while the body keeps its
    // old text and the headers stay empty.
    request.body = "kept";
    ResultPair result = parse_request_text(request, "GET /x HTTP/1.1");
    EXPECT_EQ(result.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(result.text(), "Header missing.");
    EXPECT_FALSE(request.url.valid);
    EXPECT_EQ(parse_request_text(request, "\r").result(), ErrorValue::INVALID_PARAMETER);

    result = parse_request_text(request, "GET /x HTTP/1.1\r\n");
    EXPECT_EQ(result.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(result.text(), "Body missing.");
    EXPECT_EQ(request.url.path, "/x");
    EXPECT_EQ(request.body, "kept");
    EXPECT_TRUE(request.headers.empty());
}

TEST(HttpRequestText, request_line_knows_get_and_post_only) {
    struct Case {
        std::string line, method, host, path, query;
    };
    // Method and version are matched without regard to case, and the method is stored in lower
    // case. An unknown method is not split off: the text before the first slash, "put ", lands in
    // host. HTTP/1.0 is not recognised as a version ending and remains part of the path.
    Case const cases[] = {
        {"GET /index.html?a=1&a=2 HTTP/1.1", "get", "", "/index.html", "a=1&a=2"},
        {"get /x http/1.1", "get", "", "/x", ""},
        {"POST /p HTTP/2", "post", "", "/p", ""},
        {"PUT /x HTTP/1.1", "", "put ", "/x", ""},
        {"GET /x HTTP/1.0", "get", "", "/x HTTP/1.0", ""},
    };
    for (auto const& c : cases) {
        Url const url = parse_request_line(c.line);
        EXPECT_EQ(url.method, c.method) << c.line;
        EXPECT_EQ(url.host, c.host) << c.line;
        EXPECT_EQ(url.path, c.path) << c.line;
        EXPECT_EQ(url.query, c.query) << c.line;
    }
    EXPECT_EQ(parse_request_line("GET /index.html?a=1&a=2 HTTP/1.1").query_params.at("a"), "1");
}

TEST(HttpRequestText, header_lines_stop_at_a_short_line) {
    // With bare line feeds "X:" is a line of two characters and ends the reading, so B is not
    // seen. In the CR LF text below, the same header is kept with an empty value.
    auto headers = parse_header_lines("A: 1\nX:\nB: 2\n");
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.at("A"), "1");

    // The four entries are A, X, content-type and B. The line without a colon is skipped without
    // ending the loop, and blanks around names and values are trimmed.
    headers = parse_header_lines("A: 1\r\nX:\r\nno colon here\r\n  content-type :  text/html \r\nB:2");
    EXPECT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers.at("X"), "");
    EXPECT_EQ(headers.at("CONTENT-TYPE"), "text/html");
    EXPECT_EQ(headers.at("B"), "2");

    // The request line of a raw request counts as a header line when it holds a ':'.
    headers = parse_header_lines("GET http://h/ HTTP/1.1\r\nHost: h");
    // The split is at the first colon, so the scheme becomes the end of the name and the rest of
    // the line the value.
    EXPECT_EQ(headers.at("GET HTTP"), "//h/ HTTP/1.1");
}

TEST(HttpRequestText, cookies_are_matched_by_exact_trimmed_name) {
    // Unlike header names, cookie names are case-sensitive: a and A are two cookies. An entry with
    // a second '=' such as b=c=d yields no value, and a value keeps its leading blank although the
    // name is trimmed.
    std::string const header = "a=1; sessionId-x=abc; b=c=d; A=upper";
    EXPECT_EQ(find_cookie(header, "sessionId-x"), "abc");
    EXPECT_EQ(find_cookie(header, "a"), "1");
    EXPECT_EQ(find_cookie(header, "A"), "upper");
    EXPECT_EQ(find_cookie(header, "b"), std::nullopt);
    EXPECT_EQ(find_cookie(" a = 1", "a"), " 1");
    EXPECT_EQ(find_cookie("", "a"), std::nullopt);
}

TEST(HttpRequestText, set_url_replaces_target_and_drops_method) {
    HttpRequestInfo request;
    request.url = parse_request_line("GET /old?x=1 HTTP/1.1");
    // The new target replaces the old parameters instead of adding to them, and '+' in the query
    // is decoded to a blank. A caller that still needs the method has to copy it before this call.
    request.set_url("/new?y=a+b");
    EXPECT_EQ(request.url.method, "");
    EXPECT_EQ(request.url.path, "/new");
    EXPECT_EQ(request.url.query_params.size(), 1u);
    EXPECT_EQ(request.url.query_params.at("y"), "a b");
}

TEST(HttpRequestText, same_site_attributes) {
    EXPECT_STREQ(same_site_name(0), "None");
    EXPECT_STREQ(same_site_name(1), "Lax");
    EXPECT_STREQ(same_site_name(7), "Strict");
    // Browsers accept SameSite=None only together with Secure, so mode 0 falls back to Lax when
    // the first argument is false. The last argument overrides both others: mode 2 without the
    // first flag still gives None, Secure and Partitioned.
    EXPECT_EQ(same_site_attributes(true, 0, false), "SameSite=None; Secure; ");
    EXPECT_EQ(same_site_attributes(false, 0, false), "SameSite=Lax; ");
    EXPECT_EQ(same_site_attributes(false, 1, false), "SameSite=Lax; ");
    EXPECT_EQ(same_site_attributes(true, 2, false), "SameSite=Strict; ");
    EXPECT_EQ(same_site_attributes(false, 7, false), "SameSite=Strict; ");
    EXPECT_EQ(same_site_attributes(false, 2, true), "SameSite=None; Secure; Partitioned; ");
}

}  // namespace
}  // namespace OrvixSrv::Http

namespace OrvixSrv::File {
namespace {

TEST(RequestPath, normalisation) {
    struct Case {
        std::string path, expected;
    };
    // Escapes are decoded once, and only where they stand for dots or separators: %20 stays, and
    // %252e is not unwrapped to a dot. A rooted path drops climbs above its top, so "/..%5c..%5cx"
    // becomes "/../../x" and then "/x". A relative path keeps what it cannot resolve, as
    // "a/../../b" gives "../b". A trailing slash survives.
    Case const cases[] = {
        {"/a/b", "/a/b"},
        {"/a//b", "/a/b"},
        {"/a/./b/../c/", "/a/c/"},
        {"/../x", "/x"},
        {"a/../../b", "../b"},
        {"a\\b", "a/b"},
        {"./", "/"},
        {"/", "/"},
        {"", ""},
        {"/a/..", "/"},
        {"a/..", ""},
        {"/a%20b/c.txt", "/a%20b/c.txt"},
        {"/%2e%2e%2fetc/passwd", "/etc/passwd"},
        {"/a/%2E%2E/b", "/b"},
        {"/a%2fb", "/a/b"},
        {"/..%5c..%5cx", "/x"},
        {"/%252e%252e/x", "/%252e%252e/x"},
        // Dots inside a name are no segment of their own and leave the path as it is.
        {"/file_1k.bin", "/file_1k.bin"},
        {"/.hidden/a..b/c.", "/.hidden/a..b/c."},
        {"/...", "/..."},
        {"..a/b", "..a/b"},
        // A dot segment first, inside and last.
        {".", ""},
        {"..", ".."},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a.b/../c.d", "/c.d"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(sanitize_request_path(c.path), c.expected) << c.path;
    }
}

// Escaped dots and separators are resolved before the path is joined with the root, so neither the
// normalised path nor a later decoding of it reaches outside the root.
TEST(RequestPath, encoded_climbs_stay_inside_the_root) {
    std::string const root = "/srv/www";
    std::string const attacks[] = {
        "/%2e%2e%2f%2e%2e%2fetc/passwd",
        "/%2E%2E/%2E%2E/etc",
        "/a/..%2f..%2f..%2fetc",
        "%2e%2e%2fsecret",
        "/..\\..\\etc",
        "/.%2e/x",
        "/%2e%2e%5c%2e%2e%5cetc",
    };
    for (auto const& attack : attacks) {
        std::string const clean = sanitize_request_path(attack);
        // A relative result keeps what it cannot resolve; the containment test refuses it.
        bool const inside = is_inside(combine(root, clean), root);
        // Either the join is refused by the containment test, or the cleaned path holds no climb
        // at all.
        EXPECT_TRUE(!inside || clean.find("..") == std::string::npos) << attack;
        // For a rooted result the weaker alternative is not enough: its climbs were already
        // dropped, so the join has to lie under the root.
        if (!clean.empty() && clean.front() == '/') {
            EXPECT_TRUE(inside) << attack;
        }
        EXPECT_EQ(clean.find("%2e"), std::string::npos) << attack;
        EXPECT_EQ(clean.find("%2E"), std::string::npos) << attack;
    }
    // This one cleans to "../secret", which names a sibling of the root, so the caller depends on
    // is_inside to refuse it.
    EXPECT_FALSE(is_inside(combine(root, sanitize_request_path("%2e%2e%2fsecret")), root));
}

TEST(RequestPath, virtual_directory_names) {
    EXPECT_TRUE(is_valid_virtual_directory("/"));
    EXPECT_TRUE(is_valid_virtual_directory("/docs"));
    EXPECT_TRUE(is_valid_virtual_directory("/a/b"));
    // A name has to start with a slash, and apart from the root itself it may not end with one;
    // doubled slashes and backslashes are refused rather than normalised.
    for (char const* name : {"", "docs", "/docs/", "/a//b", "/a\\b", "//"}) {
        EXPECT_FALSE(is_valid_virtual_directory(name)) << name;
    }
}

}  // namespace
}  // namespace OrvixSrv::File
