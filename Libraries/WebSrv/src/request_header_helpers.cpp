/*
 * Turns two request headers into values: a language list with weights, and the URL a reverse proxy
 * states for the server. The language parser skips an entry it cannot use and carries on, so one
 * bad entry does not cost the others. The proxy function takes the statement whole or not at all,
 * and it also changes the request, removing a statement it does not accept.
 */
#include "WebSrv/request_header_helpers.h"

#include <charconv>

#include "Helper/string_helper.h"
#include "WebSrv/http_request.h"

namespace OrvixWebSrv {

namespace {

constexpr std::size_t kShortestEntry = 2;
constexpr std::size_t kLongestEntry = 20;

// A decimal number that fills the whole text and lies in 0..1.
std::optional<double> weight_of(std::string_view text) {
    double weight = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), weight, std::chars_format::fixed);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // The negated range check also rejects NaN, which from_chars can read from text and which
    // fails both comparisons.
    if (!(weight >= 0.0 && weight <= 1.0)) return std::nullopt;
    return weight;
}

}  // namespace

std::vector<std::pair<std::string, double>> parse_accept_language(std::string_view value) {
    std::vector<std::pair<std::string, double>> languages;
    for (std::string_view const raw : OrvixSrv::Strings::split_views(value, ",")) {
        std::string const entry = OrvixSrv::Strings::trimmed(std::string(raw));
        if (entry.size() < kShortestEntry || entry.size() > kLongestEntry) continue;
        std::vector<std::string_view> const parts = OrvixSrv::Strings::split_views(entry, ";q=");
        double weight = 1.0;
        if (parts.size() == 2) {
            if (parts[1] == "0" || parts[1] == "0.0") continue;
            std::optional<double> const parsed = weight_of(parts[1]);
            if (!parsed) continue;
            weight = *parsed;
        }
        // Only the first two characters are kept, in header order and without merging:
        // "de-DE,de;q=0.8" gives (de, 1.0) and (de, 0.8).
        if (parts[0].size() > 1) languages.emplace_back(std::string(parts[0].substr(0, 2)), weight);
    }
    return languages;
}

namespace {

// The port a public URL of the server has when it names none.
std::string default_port_of(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    return std::string();
}

}  // namespace

std::optional<OrvixSrv::Http::Url> reverse_proxy_url(HttpRequest& request, bool trusted) {
    std::string const statement = request.get_header(kReverseProxyHeader);
    if (statement.empty()) return std::nullopt;
    if (trusted) {
        OrvixSrv::Http::Url url = OrvixSrv::Http::parse_url(statement);
        // A URL without a port has its scheme's; an explicit port 0 names no endpoint at all.
        if (url.port.empty()) url.port = default_port_of(url.scheme);
        if (url.valid && !url.scheme.empty() && !url.host.empty() && !url.port.empty() && url.port != "0") {
            return url;
        }
    }
    // Code that reads the header later must not find the refused statement.
    request.remove_header(kReverseProxyHeader);
    return std::nullopt;
}

}  // namespace OrvixWebSrv
