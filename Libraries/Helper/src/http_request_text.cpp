/*
 * Splits raw HTTP request text into URL, headers and body, looks up cookies and builds the
 * SameSite part of a cookie. parse_request_text cuts the text at its first line end and first
 * blank line, then hands the pieces to parse_request_line and parse_header_lines. Header names are
 * stored in upper case, which the cookie lookup relies on.
 */
#include "Helper/http_request_text.h"

#include "Helper/string_helper.h"

namespace OrvixSrv::Http {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeaderEnd = "\r\n\r\n";
constexpr char const kCookieHeader[] = "COOKIE";
// Shorter lines (an empty line, a lone CR) end the header block.
constexpr std::size_t kMinHeaderLineLength = 3;

constexpr std::string_view kProtocolTexts[] = {" http/1.1", " HTTP/1.1", " http/2", " HTTP/2"};

// Replaces the first "<method> /" (lower-case spelling first) by "/".
bool take_method(std::string& line, std::string_view lower, std::string_view upper) {
    return Strings::replace_first(line, lower, "/") || Strings::replace_first(line, upper, "/");
}

}  // namespace

std::optional<std::string> HttpRequestInfo::cookie(std::string_view name) const {
    auto const header = headers.find(kCookieHeader);
    if (header == headers.end()) {
        return std::nullopt;
    }
    return find_cookie(header->second, name);
}

void HttpRequestInfo::set_url(std::string_view text) {
    url = parse_url(text);
    url.query_params = parse_query(url.query);
}

ResultPair parse_request_text(HttpRequestInfo& request, std::string_view text) {
    std::size_t const line_end = text.size() >= 2 ? text.find(kLineEnd) : std::string_view::npos;
    if (line_end == std::string_view::npos) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kHeaderMissing);
    }
    request.url = parse_request_line(text.substr(0, line_end));
    std::size_t const header_end = text.find(kHeaderEnd);
    // The URL is already stored by now, so a request that fails here has its new url beside its
    // former headers and body.
    if (header_end == std::string_view::npos) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kBodyMissing);
    }
    // header_text keeps the request line but not the blank line; the body starts four bytes past
    // header_end and may be empty.
    request.header_text = std::string(text.substr(0, header_end));
    request.headers = parse_header_lines(request.header_text);
    request.body = std::string(text.substr(header_end + kHeaderEnd.size()));
    return ResultPair();
}

Url parse_request_line(std::string_view line) {
    Url url;
    std::string target(line);
    // Example: "GET /a?b=1 HTTP/1.1" is down to "/a?b=1" once method and protocol are taken out,
    // and url.method is set to "get" whichever spelling matched.
    if (take_method(target, "get /", "GET /")) {
        url.method = "get";
    }
    if (take_method(target, "post /", "POST /")) {
        url.method = "post";
    }
    for (std::string_view const protocol : kProtocolTexts) {
        Strings::replace_all(target, protocol, "");
    }
    parse_url_into(target, url);
    url.query_params = parse_query(url.query);
    return url;
}

std::map<std::string, std::string> parse_header_lines(std::string_view text) {
    std::map<std::string, std::string> headers;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t const end = text.find('\n', pos);
        std::string_view const line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        if (line.size() < kMinHeaderLineLength) {
            break;
        }
        std::size_t const colon = line.find(':');
        // A line without a colon, such as the request line "GET /a HTTP/1.1", is skipped and does
        // not end the block.
        if (colon == std::string_view::npos) {
            continue;
        }
        std::string name = Strings::to_upper(Strings::trimmed(std::string(line.substr(0, colon))));
        // emplace keeps the first value when a name repeats. Only the first colon splits, so
        // "Host: a:80" gives HOST with "a:80".
        headers.emplace(std::move(name), Strings::trimmed(std::string(line.substr(colon + 1))));
    }
    return headers;
}

std::optional<std::string> find_cookie(std::string_view header, std::string_view name) {
    for (std::string_view const piece : Strings::split_views(header, ";")) {
        std::vector<std::string_view> const parts = Strings::split_views(piece, "=");
        if (parts.size() != 2) {
            continue;
        }
        // Cookies after the first usually start with a space, so the name is trimmed before
        // comparing; the value is returned untrimmed.
        if (Strings::trimmed(std::string(parts[0])) == name) {
            return std::string(parts[1]);
        }
    }
    return std::nullopt;
}

char const* same_site_name(SameSiteMode mode) {
    switch (mode) {
    case 0: return "None";
    case 1: return "Lax";
    default: return "Strict";
    }
}

std::string same_site_attributes(bool secure, SameSiteMode mode, bool partitioned) {
    if (partitioned) {
        return "SameSite=None; Secure; Partitioned; ";
    }
    // A non-zero mode is written as asked. Mode 0 becomes None only when secure is set, since
    // browsers refuse SameSite=None without Secure; otherwise it falls back to Lax.
    if (mode != 0) {
        return std::string("SameSite=") + same_site_name(mode) + "; ";
    }
    return secure ? "SameSite=None; Secure; " : "SameSite=Lax; ";
}

}  // namespace OrvixSrv::Http
