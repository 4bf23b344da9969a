#pragma once

// The URL model of request targets, endpoints, origins and redirects, with its text operations. The parser
// takes a bare path («/index.html?x=1»), a host and port without a scheme («localhost:8080/x») and a full
// absolute URL alike, and is strict about control characters (also percent-encoded ones), the port, user
// information and IPv6 literals. Nothing here throws except on exhausted memory; a text that cannot be
// used gives a Url with `valid` false or a false answer. No state; any thread.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace OrvixSrv::Http {

struct Url {
    std::string scheme;  // lower-cased, without "://"
    std::string method;  // "get", "post" or empty; only the request-line reader sets it
    std::string host;    // lower-cased; an IPv6 literal without brackets (an encoded zone such as "%25eth0" stays)
    std::string port;    // empty, or the canonical decimal text of 0 to 65535
    std::string path;    // empty or beginning with '/'; percent escapes left as they are
    std::string query;   // everything after the first '?' that follows the path; '#' is not special
    bool valid = false;
    bool is_ipv6 = false;
    // Decoded query parameters; the parser never fills them, callers that want them run parse_query.
    std::map<std::string, std::string> query_params;
};

Url parse_url(std::string_view text);
// Fills the record in place; `method` and `query_params` are left alone. On failure `valid` is false and
// the fields read before the failure keep what they got.
void parse_url_into(std::string_view text, Url& url);

// scheme "://" host (only with both), ":" port, path (with a '/' put in front), "?" query.
std::string url_to_string(Url const& url);
// scheme "://" and host_and_port, without the port when it is the default of "http" (80) or "https" (443).
std::string origin_of(Url const& url);
// bracketed_host, then ":" and the port when there is one.
std::string host_and_port(Url const& url);
// The host, in brackets when it is an IPv6 literal.
std::string bracketed_host(Url const& url);
// "https" or "wss", any case.
bool is_secure_scheme(std::string_view scheme);

// ASCII letters, digits and "-._~" are kept, every other byte becomes "%XX" (upper-case digits). With
// `form`, a space becomes '+' and LF becomes CR LF, which url_decode with `form` turns back.
std::string url_encode(std::string_view text, bool form);
// Decodes "%XX" (either case); a '%' without two hex digits stays as it is. With `form`, '+' becomes a
// space and CR LF becomes LF. Never fails.
std::string url_decode(std::string_view text, bool form);
// As url_decode; with `reject_control`, an escape that decodes to a byte below 0x20 gives no result.
std::optional<std::string> try_url_decode(std::string_view text, bool form, bool reject_control);

// "k=v" pairs split at '&', each key and value form-decoded; pairs without '=' are skipped and the first
// occurrence of a key wins.
std::map<std::string, std::string> parse_query(std::string_view text);

// A listening endpoint: "http" or "https", a host that is an IP address or a short name (1 to 24 letters,
// digits or '-', not beginning with '-'), a port 1 to 65535, and not both a path and a query.
bool is_valid_endpoint(std::string_view text);
// The Origin check: an origin without user information, path and query, with scheme ws, wss, http or
// https, whose host equals the pattern (brackets of the pattern ignored) ignoring case and, when `ports` is
// given, whose port (or its scheme's default) is in the set.
bool origin_matches_host(std::string_view origin, std::string_view pattern, std::set<std::string> const* ports);
bool origin_matches_any(std::string_view origin, std::set<std::string> const& patterns,
                        std::set<std::string> const* ports);

}  // namespace OrvixSrv::Http
