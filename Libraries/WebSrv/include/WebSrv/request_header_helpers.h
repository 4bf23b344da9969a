#pragma once

// Two request headers that the connection reads for its session: the languages a browser asks for and a
// reverse proxy's statement of the public URL.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/url.h"

namespace OrvixWebSrv {

class HttpRequest;

// The header a reverse proxy states the public URL of the server in.
inline constexpr char kReverseProxyHeader[] = "X-Custom-Reverse-Proxy-Host-Uri";

// (two-letter language, weight in 0..1) in header order. Entries of fewer than 2 or more than 20 bytes, with
// a weight of 0 or one that is no number in 0..1, and the one-character wildcard are left out.
std::vector<std::pair<std::string, double>> parse_accept_language(std::string_view value);

// The reverse proxy's URL when the connection trusts the statement and it names a scheme and a host; without a
// port it gets its scheme's (80 for http and ws, 443 for https and wss), and an explicit port 0 is refused.
// An untrusted or unusable statement is removed from the request, so that no later code reads it.
std::optional<OrvixSrv::Http::Url> reverse_proxy_url(HttpRequest& request, bool trusted);

}  // namespace OrvixWebSrv
