#pragma once

// The plain description of one HTTP request that file serving, the configuration pages and the service web
// interface work on, the readers that fill it from raw request text (the service web interface reads its
// requests from a plain socket), and the SameSite attributes of the cookies the server writes. No state;
// nothing here throws except on exhausted memory.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Helper/url.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv::Http {

inline constexpr char const kHeaderMissing[] = "Header missing.";
inline constexpr char const kBodyMissing[] = "Body missing.";

// 0 None, 1 Lax, any other value Strict.
using SameSiteMode = uint16_t;

struct HttpRequestInfo {
    // Names upper-cased and values trimmed when read from raw text; a repeated name keeps its first value.
    std::map<std::string, std::string> headers;
    std::string body;
    // The request line and the header lines as received, without the blank line; only parse_request_text
    // sets it.
    std::string header_text;
    // The target; `method` is "get" or "post" when known and `query_params` hold the decoded parameters.
    Url url;

    // The value of the named cookie in the "COOKIE" header; nothing when the header or the cookie is absent.
    std::optional<std::string> cookie(std::string_view name) const;
    // Replaces `url` by the parsed text (its `method` empty) and fills its `query_params`.
    void set_url(std::string_view text);
};

// INVALID_PARAMETER with kHeaderMissing when the text holds no CR LF (the record is unchanged), with
// kBodyMissing when it holds no CR LF CR LF (only `url` has changed); SUCCESS otherwise.
ResultPair parse_request_text(HttpRequestInfo& request, std::string_view text);
// Only "GET"/"get" and "POST"/"post" are recognised, and " HTTP/1.1" and " HTTP/2" (either case) removed;
// other methods and protocol texts stay in the target.
Url parse_request_line(std::string_view line);
// Lines end at LF; reading stops at the first line shorter than three bytes; lines without ':' are skipped.
std::map<std::string, std::string> parse_header_lines(std::string_view text);
// The value of the first "name=value" piece of a Cookie header whose trimmed name equals `name` exactly,
// as it stands (neither trimmed nor decoded). Pieces with no '=' or more than one are skipped.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name);

// "None", "Lax" or "Strict".
char const* same_site_name(SameSiteMode mode);
// The SameSite part of a Set-Cookie header, with its trailing "; ". Browsers drop "SameSite=None" without
// "Secure", so a plain connection gets "Lax" in its place.
std::string same_site_attributes(bool secure, SameSiteMode mode, bool partitioned);

}  // namespace OrvixSrv::Http
