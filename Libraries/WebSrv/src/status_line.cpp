/*
 * Turns a numeric HTTP result into the first line of a response, without the line end, which
 * make_response_header appends itself. The lines lie in a constant table ordered by code;
 * status_line first brings the code into the range 100 to 599, then searches the table by halving
 * and builds a line itself when the code has no entry. Nothing here changes after compilation, so
 * calls from several threads share no mutable state.
 */
#include "WebSrv/status_line.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>

namespace OrvixWebSrv {

namespace {

struct StatusText {
    HttpResult code;
    // Views a string literal, which lives as long as the program, so the table copies no text.
    std::string_view line;
};

// Sorted by code, for the binary search.
constexpr std::array kStatusLines{
    StatusText{100, "HTTP/1.1 100 Continue"},
    StatusText{101, "HTTP/1.1 101 Switching Protocols"},
    StatusText{200, "HTTP/1.1 200 OK"},
    StatusText{201, "HTTP/1.1 201 Created"},
    StatusText{204, "HTTP/1.1 204 No Content"},
    StatusText{206, "HTTP/1.1 206 Partial Content (from cache)"},
    StatusText{300, "HTTP/1.1 300 Multiple Choices"},
    StatusText{301, "HTTP/1.1 301 Moved Permanently"},
    StatusText{302, "HTTP/1.1 302 Found"},
    StatusText{304, "HTTP/1.1 304 Not Modified"},
    StatusText{307, "HTTP/1.1 307 Temporary Redirect"},
    StatusText{308, "HTTP/1.1 308 Permanent Redirect"},
    StatusText{400, "HTTP/1.1 400 Bad Request"},
    StatusText{401, "HTTP/1.1 401 Unauthorized"},
    StatusText{402, "HTTP/1.1 402 Payment Required"},
    StatusText{403, "HTTP/1.1 403 Forbidden"},
    StatusText{404, "HTTP/1.1 404 Not Found"},
    StatusText{405, "HTTP/1.1 405 Method Not Allowed"},
    StatusText{408, "HTTP/1.1 408 Request Timeout"},
    StatusText{410, "HTTP/1.1 410 Gone"},
    StatusText{411, "HTTP/1.1 411 Length Required"},
    StatusText{412, "HTTP/1.1 412 Precondition Failed"},
    StatusText{413, "HTTP/1.1 413 Request Payload Too Large"},
    StatusText{416, "HTTP/1.1 416 Range Not Satisfiable"},
    StatusText{417, "HTTP/1.1 417 Expectation Failed"},
    StatusText{426, "HTTP/1.1 426 Upgrade Required"},
    StatusText{429, "HTTP/1.1 429 Too Many Requests"},
    StatusText{461, "HTTP/1.1 461 Login Timeout"},
    StatusText{463, "HTTP/1.1 463 Too Many Connections"},
    StatusText{464, "HTTP/1.1 464 Server Starting"},
    StatusText{466, "HTTP/1.1 466 Missing Parameter"},
    StatusText{500, "HTTP/1.1 500 Internal Server Error"},
    StatusText{501, "HTTP/1.1 501 Not Implemented"},
    StatusText{503, "HTTP/1.1 503 Service Unavailable"},
    StatusText{505, "HTTP/1.1 505 Version Not Supported"},
    StatusText{520, "HTTP/1.1 520 Extension Not Loaded"},
    StatusText{521, "HTTP/1.1 521 Syntax Error"},
    StatusText{522, "HTTP/1.1 522 Forced Disconnect"},
};

// An entry put in out of order stops the build here; otherwise the binary search could miss codes
// that are in the table. Two equal codes in a row would still pass, and the search would then find
// the first of them.
static_assert(std::is_sorted(kStatusLines.begin(), kStatusLines.end(),
                             [](StatusText const& a, StatusText const& b) { return a.code < b.code; }));

}  // namespace

std::string status_line(HttpResult code) {
    // A code that is no HTTP status at all gives the plain success line.
    if (code < 100 || code > 599) code = 200;
    // Gives the first entry whose code is not below the wanted one, which need not be a match: 299
    // lands on the entry for 300, and 523 lands on the end. Hence both tests below, the end first,
    // since it must not be dereferenced.
    auto const found = std::lower_bound(kStatusLines.begin(), kStatusLines.end(), code,
                                        [](StatusText const& entry, HttpResult value) { return entry.code < value; });
    if (found != kStatusLines.end() && found->code == code) return std::string(found->line);
    return "HTTP/1.1 " + std::to_string(code) + " OK";
}

}  // namespace OrvixWebSrv
