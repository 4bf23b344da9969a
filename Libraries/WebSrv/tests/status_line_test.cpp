/*
 * Runs a table of result codes through status_line and compares the complete returned line,
 * covering codes with their own phrase, in-range codes without one, and values outside 100 to 599.
 */
#include "WebSrv/status_line.h"

#include <gtest/gtest.h>

namespace {

using OrvixWebSrv::status_line;

TEST(StatusLine, NamedCodesOtherCodesAndNoCode) {
    struct Case {
        OrvixWebSrv::HttpResult code;
        char const* line;
    };
    // An in-range code without its own phrase keeps its number and gets OK, as 599 does; 0, 99,
    // 600 and -404 fall back to 200 OK.
    for (Case const& c : {
             Case{100, "HTTP/1.1 100 Continue"},
             Case{200, "HTTP/1.1 200 OK"},
             Case{202, "HTTP/1.1 202 OK"},
             Case{206, "HTTP/1.1 206 Partial Content (from cache)"},
             Case{404, "HTTP/1.1 404 Not Found"},
             Case{413, "HTTP/1.1 413 Request Payload Too Large"},
             Case{464, "HTTP/1.1 464 Server Starting"},
             Case{500, "HTTP/1.1 500 Internal Server Error"},
             Case{522, "HTTP/1.1 522 Forced Disconnect"},
             Case{599, "HTTP/1.1 599 OK"},
             Case{0, "HTTP/1.1 200 OK"},
             Case{99, "HTTP/1.1 200 OK"},
             Case{600, "HTTP/1.1 200 OK"},
             Case{-404, "HTTP/1.1 200 OK"},
         }) {
        EXPECT_EQ(status_line(c.code), c.line) << c.code;
    }
}

}  // namespace
