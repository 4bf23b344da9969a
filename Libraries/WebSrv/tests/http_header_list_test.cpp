// The header list, its modes and lookups, and the sources that fill it: header objects, configured header
// texts and cookies.

#include <gtest/gtest.h>

#include "Helper/time_text.h"
#include "OrvixSrv/Views.h"
#include "WebSrv/connection_interfaces.h"
#include "request_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::make_request;

using Lines = std::vector<HeaderLine>;

// Each mode adds the value "b" to two requests that start alike: one already has the name, the
// other does not. With the name absent all four modes act the same and append a line, Keep
// included.
TEST(HttpHeaderList, modes_on_a_present_and_an_absent_name) {
    struct Case {
        HeaderMode mode;
        Lines present;
        Lines absent;
    };
    for (Case const& c : {
             // Combine joins with ", " inside the existing line, so "a" and "b" become "a, b" and
             // X stays second.
             Case{HeaderMode::Combine, {{"Vary", "a, b"}, {"X", "1"}}, {{"Vary", "a"}, {"X", "1"}, {"Other", "b"}}},
             Case{HeaderMode::Append,
                  {{"Vary", "a"}, {"X", "1"}, {"vary", "b"}},
                  {{"Vary", "a"}, {"X", "1"}, {"Other", "b"}}},
             Case{HeaderMode::Replace, {{"Vary", "b"}, {"X", "1"}}, {{"Vary", "a"}, {"X", "1"}, {"Other", "b"}}},
             Case{HeaderMode::Keep, {{"Vary", "a"}, {"X", "1"}}, {{"Vary", "a"}, {"X", "1"}, {"Other", "b"}}},
         }) {
        auto request = make_request();
        request->add_header("Vary", "a", HeaderMode::Append);
        request->add_header("X", "1", HeaderMode::Append);
        auto other = make_request();
        other->add_header("Vary", "a", HeaderMode::Append);
        other->add_header("X", "1", HeaderMode::Append);
        // The spelling differs from the stored "Vary" on purpose. Append must keep the caller's
        // "vary" on its new line, while the other modes must find the line despite "VARY" and
        // leave its stored spelling alone.
        request->add_header(c.mode == HeaderMode::Append ? "vary" : "VARY", "b", c.mode);
        other->add_header("Other", "b", c.mode);
        EXPECT_EQ(request->headers(), c.present) << static_cast<int>(c.mode);
        EXPECT_EQ(other->headers(), c.absent) << static_cast<int>(c.mode);
    }
}

TEST(HttpHeaderList, lookups_ignore_case_and_take_the_first_line) {
    auto request = make_request();
    request->add_header("Accept", "a", HeaderMode::Append);
    request->add_header("X-Y", "1", HeaderMode::Append);
    request->add_header("accept", "b", HeaderMode::Append);
    request->add_header("ACCEPT", "", HeaderMode::Append);

    // get_header returns the first of the three matching lines. It gives an empty string for a
    // missing name, so only find_header can tell a missing header from an empty one.
    EXPECT_EQ(request->get_header("aCCEPT"), "a");
    EXPECT_EQ(request->get_header("Missing"), "");
    EXPECT_EQ(request->find_header("x-y"), std::optional<std::string>("1"));
    EXPECT_EQ(request->find_header("Missing"), std::nullopt);
    // Each non-empty value is followed by ";", the last one too. The empty third line adds
    // nothing, or the result would be "a;b;;".
    EXPECT_EQ(request->joined_header("Accept"), "a;b;");
    EXPECT_EQ(request->joined_header("Missing"), "");

    // Only the first match goes. The later "accept" and "ACCEPT" lines stay, in their order.
    request->remove_header("ACCEPT");
    EXPECT_EQ(request->headers(), (Lines{{"X-Y", "1"}, {"accept", "b"}, {"ACCEPT", ""}}));
    request->remove_header("Missing");
    EXPECT_EQ(request->headers().size(), 3u);
}

// Its methods do nothing; the test needs only the presence of a listener, which changes where
// get_header looks.
class NoListener : public OrvixSrv::IHttpListenerRequestCallback {
public:
    OrvixSrv::ResultPair start(OrvixSrv::Context const&, OrvixSrv::Value const&) override { return {}; }
    OrvixSrv::ResultPair resume() override { return {}; }
    void cancel() override {}
};

TEST(HttpHeaderList, with_a_listener_get_header_reads_the_raw_head) {
    auto response = make_request();
    // This value must not be returned: once a listener is set, the raw head's 12 wins over the
    // list's 99.
    response->add_header("Content-Length", "99", HeaderMode::Append);
    response->set_listener_callback(std::make_shared<NoListener>());
    // The lines probe the parsing: spaces after the colon are dropped, a value runs on past a
    // second colon, and "After" lies behind the blank line that ends the head, so it is not found.
    std::string const head =
        "HTTP/1.1 200 OK\r\ncontent-length:   12\r\nX-Empty:\r\nX-Colon: a: b\r\n\r\nAfter: the-end\r\n";
    response->header_buffer().assign(head.begin(), head.end());
    EXPECT_EQ(response->get_header("Content-Length"), "12");
    EXPECT_EQ(response->get_header("x-empty"), "");
    EXPECT_EQ(response->get_header("X-Colon"), "a: b");
    EXPECT_EQ(response->get_header("After"), "");

    // A last line without its CR LF is not part of the head yet.
    std::string const cut = "HTTP/1.1 200 OK\r\nContent-Length: 12";
    // The buffer is replaced, not extended. The cut line holds 12 again, so both a value
    // remembered from the earlier head and a too early reading of this one would show up as "12".
    response->header_buffer().assign(cut.begin(), cut.end());
    EXPECT_EQ(response->get_header("Content-Length"), "");
}

TEST(HttpHeaderText, lines_placeholders_and_unset) {
    struct Case {
        char const* name;
        std::string text;
        Lines headers;
        bool last_modified;
    };
    Lines const start{{"Server", "s"}, {"Cache-Control", "no-cache"}};
    // A line ends at LF with or without CR, and the last one needs no line end. The placeholder
    // and the word "unset" are case-sensitive, but the name after "unset" is not: "unset server"
    // removes "Server". A colon decides first, so "unset X: 1" adds a header named "unset X".
    std::vector<Case> const cases{
        {"name and value trimmed",
         "  X-A :  1 \r\nX-B: 2",
         {{"Server", "s"}, {"Cache-Control", "no-cache"}, {"X-A", "1"}, {"X-B", "2"}},
         false},
        {"replace in place", "cache-control: max-age=5", {{"Server", "s"}, {"Cache-Control", "max-age=5"}}, false},
        {"two colons",
         "X-Url: http://h:1/",
         {{"Server", "s"}, {"Cache-Control", "no-cache"}, {"X-Url", "http://h:1/"}},
         false},
        {"placeholder with spaces in the braces", "{ LASTMODIFIED }", start, true},
        {"placeholder in lower case", "{lastmodified}", start, false},
        {"placeholder after a line",
         "X: 1\n  {LASTMODIFIED}\n",
         {{"Server", "s"}, {"Cache-Control", "no-cache"}, {"X", "1"}},
         true},
        {"unset removes the first line", "unset server", {{"Cache-Control", "no-cache"}}, false},
        {"unset with a second space removes nothing", "unset  Server", start, false},
        {"unset with a colon is a header line",
         "unset X: 1",
         {{"Server", "s"}, {"Cache-Control", "no-cache"}, {"unset X", "1"}},
         false},
        {"other lines ignored", "nothing here\nUnset Server\n", start, false},
        {"white space only", " \r\n\t ", start, false},
    };
    for (Case const& c : cases) {
        auto request = make_request();
        for (HeaderLine const& line : start) request->add_header(line.first, line.second, HeaderMode::Append);
        request->apply_header_text(c.text, HeaderMode::Replace);
        EXPECT_EQ(request->headers(), c.headers) << c.name;
        EXPECT_EQ((request->flags() & HttpRequestFlag::LastModifiedWanted) != 0, c.last_modified) << c.name;
        // The flag is set for any non-empty text, even one that changes no header, such as white
        // space only. The empty text below leaves the flags at 0.
        EXPECT_NE(request->flags() & HttpRequestFlag::GlobalHeadersApplied, 0u) << c.name;
    }
    auto untouched = make_request();
    untouched->apply_header_text("", HeaderMode::Replace);
    EXPECT_EQ(untouched->flags(), 0u);
}

TEST(HttpHeaderObject, set_cookie_lines_stay_separate_and_others_combine) {
    OrvixSrv::Value headers;
    auto object = headers.ensure_object();
    object.insert("Vary", "Origin");
    OrvixSrv::Value cookies;
    // An array gives one header line per element. Cookies cannot share a line, since a comma may
    // also occur inside a cookie's expires date.
    cookies.ensure_vector() << OrvixSrv::Value("a=1") << OrvixSrv::Value("sessionId-x=2");
    object.insert("set-cookie", cookies);
    object.insert("X-Number", OrvixSrv::Value(7));

    auto response = make_request();
    response->add_header("Vary", "Accept", HeaderMode::Append);
    // No mode is passed, and the existing Vary line is extended rather than replaced: "Accept"
    // becomes "Accept, Origin". The number 7 is written as text.
    response->apply_header_object(headers);
    // In the map's order of names.
    EXPECT_EQ(
        response->headers(),
        (Lines{{"Vary", "Accept, Origin"}, {"X-Number", "7"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "sessionId-x=2"}}));

    EXPECT_TRUE(HttpRequest::header_object_sets_cookie(headers, "sessionId-x"));
    // The cookie's whole name must match, case included. "sessionId" is only the start of
    // "sessionId-x", so it does not count.
    EXPECT_FALSE(HttpRequest::header_object_sets_cookie(headers, "sessionId"));
    EXPECT_FALSE(HttpRequest::header_object_sets_cookie(headers, "SessionId-x"));

    // A plain string works like an array of one, and a cookie with an empty value still counts as
    // set.
    OrvixSrv::Value single;
    single.ensure_object().insert("Set-Cookie", "sessionId-x=; path=/");
    EXPECT_TRUE(HttpRequest::header_object_sets_cookie(single, "sessionId-x"));
    auto other = make_request();
    other->apply_header_object(single);
    EXPECT_EQ(other->headers(), (Lines{{"Set-Cookie", "sessionId-x=; path=/"}}));

    OrvixSrv::Value empty;
    empty.ensure_object();
    auto none = make_request();
    none->apply_header_object(empty);
    EXPECT_TRUE(none->headers().empty());
    EXPECT_FALSE(HttpRequest::header_object_sets_cookie(empty, "a"));
}

OrvixSrv::Session session_with_id(char const* id) {
    OrvixSrv::Session session;
    session.set_id(id);
    return session;
}

TEST(HttpCookies, session_cookie_is_http_only_and_secure_on_tls) {
    struct Case {
        bool secure;
        OrvixSrv::Http::SameSiteMode mode;
        bool partitioned;
        char const* cookie;
    };
    // Modes 0, 1 and 2 are written as None, Lax and Strict, with two exceptions. Browsers refuse
    // SameSite=None without Secure, so mode 0 without TLS falls back to Lax; a partitioned cookie
    // is for cross-site use, so it gets None although mode 1 is passed. The zero lifetime leaves
    // out expires.
    for (Case const& c : {
             Case{false, 1, false, "sid=abc; SameSite=Lax; HttpOnly; path=/"},
             Case{true, 1, false, "sid=abc; SameSite=Lax; Secure; HttpOnly; path=/"},
             Case{true, 2, false, "sid=abc; SameSite=Strict; Secure; HttpOnly; path=/"},
             Case{true, 0, false, "sid=abc; SameSite=None; Secure; HttpOnly; path=/"},
             Case{false, 0, false, "sid=abc; SameSite=Lax; HttpOnly; path=/"},
             Case{true, 1, true, "sid=abc; SameSite=None; Secure; Partitioned; HttpOnly; path=/"},
         }) {
        auto response = make_request();
        set_session_cookie(*response, c.secure, "sid", session_with_id("abc"), OrvixSrv::Timespan(0), c.mode,
                           c.partitioned);
        EXPECT_EQ(response->headers(), (Lines{{"Set-Cookie", c.cookie}})) << c.secure << c.mode << c.partitioned;
    }
}

TEST(HttpCookies, persistent_cookie_expires_after_its_lifetime_unless_the_date_cannot_be_written) {
    auto response = make_request();
    // The clock is read on both sides of the call, because the second in which the cookie was made
    // is not known exactly.
    int64_t const before = OrvixSrv::Timestamp::now().seconds();
    // The lifetime is in nanoseconds, here 3600.5 seconds. The bounds below allow for 3600 whole
    // seconds and leave no room for the half second to round up.
    set_session_cookie(*response, false, "sid", session_with_id("abc"), OrvixSrv::Timespan(3600'500'000'000), 1, false);
    int64_t const after = OrvixSrv::Timestamp::now().seconds();
    // This must stop the test on failure, since the next line indexes the first header.
    ASSERT_EQ(response->headers().size(), 1u);
    std::string const& cookie = response->headers()[0].second;
    std::string const prefix = "sid=abc; expires=";
    ASSERT_TRUE(cookie.starts_with(prefix)) << cookie;
    // The search starts behind the prefix because the prefix has a ";" of its own, after
    // "sid=abc".
    std::size_t const end = cookie.find(';', prefix.size());
    int64_t const expiry = OrvixSrv::Time::parse_http_date(cookie.substr(prefix.size(), end - prefix.size()));
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, after + 3600);
    EXPECT_EQ(cookie.substr(end), "; SameSite=Lax; HttpOnly; path=/");

    auto far = make_request();
    // The 64-bit first factor matters: 100 * 365 * 86400 is 3,153,600,000, already too large for a
    // 32-bit int. With such a lifetime the cookie is still sent, but without expires.
    set_session_cookie(*far, false, "sid", session_with_id("abc"),
                       OrvixSrv::Timespan(int64_t{100} * 365 * 86400 * 1000000000), 1, false);
    EXPECT_EQ(far->headers()[0].second, "sid=abc; SameSite=Lax; HttpOnly; path=/");
}

TEST(HttpCookies, delete_cookie_appends_an_empty_cookie) {
    auto response = make_request();
    response->add_header("Set-Cookie", "a=1", HeaderMode::Append);
    // The line is appended, so cookies already in the response survive. The path equals that of
    // the session cookie, as a browser replaces a stored cookie only if name and path both match.
    response->delete_cookie("sessionId-x");
    EXPECT_EQ(response->headers(), (Lines{{"Set-Cookie", "a=1"}, {"Set-Cookie", "sessionId-x=; path=/"}}));
}

}  // namespace
}  // namespace OrvixWebSrv
