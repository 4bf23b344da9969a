#include "Helper/url.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace OrvixSrv::Http {
namespace {

TEST(Url, parser_splits_every_accepted_form) {
    struct Case {
        std::string text;
        std::string scheme, host, port, path, query;
        bool ipv6;
    };
    Case const cases[] = {
        {"HTTP://MyHost:8080/A?b=1", "http", "myhost", "8080", "/A", "b=1", false},
        {"/index.html?x=1", "", "", "", "/index.html", "x=1", false},
        {"localhost:8080/x", "", "localhost", "8080", "/x", "", false},
        {"foo/bar", "", "foo", "", "/bar", "", false},
        {"//h/x", "", "h", "", "/x", "", false},
        {"://h:1/x", "", "h", "1", "/x", "", false},
        {"http://user:secret@host/p", "http", "host", "", "/p", "", false},
        {"http://h?a=/b", "http", "h?a=", "", "/b", "", false},
        {"http://h?a=b", "http", "h", "", "", "a=b", false},
        {"http://h/p#frag?q#x", "http", "h", "", "/p#frag", "q#x", false},
        {"http://[::1]:80/x", "http", "::1", "80", "/x", "", true},
        {"http://[FE80::1%25eth0]/", "http", "fe80::1%25eth0", "", "/", "", true},
        {"http://::1/", "http", "::1", "", "/", "", true},
        {"http://h:/", "http", "h", "", "/", "", false},
        {"http://h:0/", "http", "h", "0", "/", "", false},
        {"http://h/%zz", "http", "h", "", "/%zz", "", false},
        {"http://", "http", "", "", "", "", false},
    };
    for (auto const& c : cases) {
        Url const url = parse_url(c.text);
        EXPECT_TRUE(url.valid) << c.text;
        EXPECT_EQ(url.scheme, c.scheme) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        EXPECT_EQ(url.query, c.query) << c.text;
        EXPECT_EQ(url.is_ipv6, c.ipv6) << c.text;
    }
}

TEST(Url, parser_refuses_bad_ports_literals_and_control_characters) {
    std::string const long_user(257, 'u');
    std::string const cases[] = {
        "http://[::1]x", "http://[1.2.3.4]/", "http://[%25eth0]/", "http://[::1%25]/",
        "http://[::1",   "http://a:b:c/",     "http://h:080/",     "http://h:65536/",
        "http://h:+80/", "http://h: 80/",     "http://h/%00",      "http://h/a%7Fb",
        "http://h/a\tb", "http://h/\0"s,      "http://h/%1f",      "http://" + long_user + "@h/",
    };
    for (auto const& text : cases) {
        EXPECT_FALSE(parse_url(text).valid) << text;
    }
    // 256 bytes of user information before the '@' are still skipped.
    EXPECT_TRUE(parse_url("http://" + std::string(255, 'u') + "@h/").valid);
}

// A failed parse stops at the failing step: the fields set before it keep their values, everything after it
// stays as the reset left it. Parsing into a filled record must end the same way.
TEST(Url, failed_parse_keeps_only_the_fields_read_before_the_failure) {
    struct Case {
        std::string text;
        std::string scheme;
        std::string host;
        std::string port;
        bool ipv6;
    };
    Case const cases[] = {
        // Several colons that are no IPv6 address: refused before the host is set.
        {"http://a:b:c/x?q", "http", "", "", false},
        {"HTTP://A:B:C", "http", "", "", false},
        {"//a:b:c/x", "", "", "", false},
        {"a::b::c::x/y", "", "", "", false},
        // Bracketed literals: the host between the brackets (and a port after them) is read first.
        {"http://[::1]x/p", "http", "::1", "", true},
        {"http://[::1", "http", "", "", true},
        {"http://[1.2.3.4]:80/p", "http", "1.2.3.4", "80", true},
        {"http://[%25eth0]/", "http", "%25eth0", "", true},
        {"http://[::1%25]/", "http", "::1%25", "", true},
        {"http://[FE80::1%25X]y", "http", "fe80::1%25x", "", true},
        // The port is checked after the host has been read and lower-cased.
        {"http://H:080/p?q", "http", "h", "080", false},
        {"http://h:65536", "http", "h", "65536", false},
        {"http://[::1]:+1/", "http", "::1", "+1", true},
        // User information too long: only the scheme is read.
        {"http://" + std::string(257, 'u') + "@h:1/p", "http", "", "", false},
        // Control characters are screened before anything is read.
        {"http://h:1/%00", "", "", "", false},
    };
    for (auto const& c : cases) {
        Url filled;
        parse_url_into("https://old:1/old?old", filled);
        ASSERT_TRUE(filled.valid);
        parse_url_into(c.text, filled);
        for (Url const& url : {parse_url(c.text), filled}) {
            EXPECT_FALSE(url.valid) << c.text;
            EXPECT_EQ(url.scheme, c.scheme) << c.text;
            EXPECT_EQ(url.host, c.host) << c.text;
            EXPECT_EQ(url.port, c.port) << c.text;
            EXPECT_EQ(url.is_ipv6, c.ipv6) << c.text;
            // The path and the query come last, so no failure reaches them.
            EXPECT_EQ(url.path, "") << c.text;
            EXPECT_EQ(url.query, "") << c.text;
        }
    }
}

TEST(Url, reparse_keeps_method_and_parameters_but_resets_the_rest) {
    Url url;
    url.method = "get";
    url.query_params["a"] = "1";
    parse_url_into("http://[::1]:80/x?y", url);
    parse_url_into("/z", url);
    EXPECT_TRUE(url.valid);
    EXPECT_FALSE(url.is_ipv6);
    EXPECT_EQ(url.host, "");
    EXPECT_EQ(url.port, "");
    EXPECT_EQ(url.query, "");
    EXPECT_EQ(url.method, "get");
    EXPECT_EQ(url.query_params.at("a"), "1");
}

TEST(Url, printing_forms) {
    struct Case {
        std::string text, printed, origin, host_port;
    };
    Case const cases[] = {
        {"https://h:443/p", "https://h:443/p", "https://h", "h:443"},
        {"https://h:80", "https://h:80", "https://h:80", "h:80"},
        {"http://h:80/?q", "http://h:80/?q", "http://h", "h:80"},
        {"http://[::1]:8080", "http://[::1]:8080", "http://[::1]:8080", "[::1]:8080"},
        {"https://[::1]:443", "https://[::1]:443", "https://[::1]", "[::1]:443"},
        {"/a?b=1", "/a?b=1", "://", ""},
    };
    for (auto const& c : cases) {
        Url const url = parse_url(c.text);
        EXPECT_EQ(url_to_string(url), c.printed) << c.text;
        EXPECT_EQ(origin_of(url), c.origin) << c.text;
        EXPECT_EQ(host_and_port(url), c.host_port) << c.text;
    }
    Url relative;
    relative.path = "x";
    EXPECT_EQ(url_to_string(relative), "/x");
    EXPECT_TRUE(is_secure_scheme("WSS"));
    EXPECT_TRUE(is_secure_scheme("https"));
    EXPECT_FALSE(is_secure_scheme("http"));
}

TEST(Url, percent_coding_round_trips_and_form_rules) {
    EXPECT_EQ(url_encode("a b\n", true), "a+b\r\n");
    EXPECT_EQ(url_encode("a b\n", false), "a%20b%0A");
    EXPECT_EQ(url_encode("\xc3\xa4-._~/", false), "%C3%A4-._~%2F");
    EXPECT_EQ(url_decode("a+b%2B%2b%zz%4", false), "a+b++%zz%4");
    EXPECT_EQ(url_decode("a+b\r\nc\rd", true), "a b\nc\rd");
    std::string const text = "line one\nline+two & 100% \xc3\xa4\r";
    EXPECT_EQ(url_decode(url_encode(text, true), true), text);
    EXPECT_EQ(url_decode(url_encode(text, false), false), text);

    EXPECT_EQ(try_url_decode("a%0Ab", false, true), std::nullopt);
    EXPECT_EQ(try_url_decode("a%7F%80b", false, true), "a\x7f\x80"
                                                       "b");
    EXPECT_EQ(try_url_decode("a%0Ab", false, false), "a\nb");
}

TEST(Url, query_keeps_first_key_and_whole_value) {
    auto const params = parse_query("a=1&a=2&b&c=x=y&d=%2B+&=e");
    EXPECT_EQ(params.size(), 4u);
    EXPECT_EQ(params.at("a"), "1");
    EXPECT_EQ(params.at("c"), "x=y");
    EXPECT_EQ(params.at("d"), "+ ");
    EXPECT_EQ(params.at(""), "e");
    EXPECT_FALSE(params.contains("b"));
    EXPECT_TRUE(parse_query("").empty());
}

TEST(Url, endpoint_check) {
    struct Case {
        std::string text;
        bool valid;
    };
    Case const cases[] = {
        {"http://0.0.0.0:1010", true},
        {"https://[::]:443", true},
        {"http://my-host:80", true},
        {"http://h:80/path", true},
        {"http://h:80?q", true},
        {"http://h:80/path?q", false},
        {"http://0.0.0.0", false},
        {"http://0.0.0.0:0", false},
        {"ws://0.0.0.0:80", false},
        {"http://-host:80", false},
        {"http://" + std::string(24, 'a') + ":80", true},
        {"http://" + std::string(25, 'a') + ":80", false},
        {"http://ho_st:80", false},
        {"http://:80", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_valid_endpoint(c.text), c.valid) << c.text;
    }
}

TEST(Url, origin_match) {
    std::set<std::string> const port_1010 = {"1010"};
    std::set<std::string> const port_80 = {"80"};
    std::set<std::string> const port_443 = {"443"};
    EXPECT_TRUE(origin_matches_host("http://localhost:1010", "localhost", &port_1010));
    EXPECT_FALSE(origin_matches_host("http://localhost:1010", "localhost", &port_80));
    EXPECT_TRUE(origin_matches_host("https://localhost", "localhost", &port_443));
    EXPECT_TRUE(origin_matches_host("WSS://LocalHost", "LOCALHOST", &port_443));
    EXPECT_TRUE(origin_matches_host("ws://localhost", "localhost", &port_80));
    EXPECT_TRUE(origin_matches_host("http://[::1]:1010", "[::1]", &port_1010));
    EXPECT_TRUE(origin_matches_host("http://localhost:9", "localhost", nullptr));
    EXPECT_FALSE(origin_matches_host("http://user@localhost", "localhost", nullptr));
    EXPECT_FALSE(origin_matches_host("http://evil@localhost/", "localhost", nullptr));
    EXPECT_FALSE(origin_matches_host("http://localhost/", "localhost", nullptr));
    EXPECT_FALSE(origin_matches_host("http://localhost?x", "localhost", nullptr));
    EXPECT_FALSE(origin_matches_host("ftp://localhost", "localhost", nullptr));
    EXPECT_FALSE(origin_matches_host("http://localhost", "", nullptr));
    EXPECT_FALSE(origin_matches_host("http://localhost.evil", "localhost", nullptr));

    std::set<std::string> const patterns = {"127.0.0.1", "localhost"};
    EXPECT_TRUE(origin_matches_any("http://127.0.0.1:1010", patterns, &port_1010));
    EXPECT_FALSE(origin_matches_any("http://other:1010", patterns, &port_1010));
}

}  // namespace
}  // namespace OrvixSrv::Http
