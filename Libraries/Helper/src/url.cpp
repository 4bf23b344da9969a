/*
 * Splits URL texts into scheme, host, port, path and query, joins them again, and handles
 * percent-encoding and query parameters. parse_url_into is the centre: it screens the text for
 * control characters, cuts out the authority, has read_host_and_port divide it, and records the
 * verdict in the valid flag. The endpoint and origin checks parse first, test that flag, and then
 * apply stricter rules of their own. Host and scheme are stored in lower case and an IPv6 host
 * without brackets, which the later comparisons and the writers rely on.
 */
#include "Helper/url.h"

#include <utility>

#include "Helper/hex_pair.h"
#include "Helper/net_address.h"
#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "text_chars.h"

namespace OrvixSrv::Http {

namespace {

constexpr std::string_view kSchemeSeparator = "://";
constexpr std::string_view kEncodedPercent = "%25";
// User information longer than this is refused rather than skipped.
constexpr std::size_t kMaxUserInfoLength = 256;
// Host names of endpoints are short machine names; anything else must be an IP address.
constexpr std::size_t kMaxEndpointHostLength = 24;

bool is_ipv6_text(std::string const& text) { return Net::address_family(text) == Net::kAddressIPv6; }

// Clears only the flag. Parts read before the refusal stay in the Url, so a caller must test valid
// before using them.
void set_invalid(Url& url) { url.valid = false; }

// The host and port of a bracketed authority («[::1]:80»).
bool read_bracketed_host(std::string_view authority, Url& url) {
    url.is_ipv6 = true;
    std::size_t const close = authority.find(']');
    if (close == std::string_view::npos) {
        return false;
    }
    // For "[::1]:80" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":80".
    url.host = Strings::to_lower(std::string(authority.substr(1, close - 1)));
    std::string_view const rest = authority.substr(close + 1);
    if (!rest.empty()) {
        if (rest.front() != ':') {
            return false;
        }
        // A colon with nothing behind it leaves the port empty, which the parser treats as no port
        // given.
        url.port = std::string(rest.substr(1));
    }
    // An encoded zone («fe80::1%25eth0») stays in the host but is not part of the address.
    std::string address = url.host;
    if (address.size() >= 3) {
        std::size_t const zone = address.find(kEncodedPercent);
        if (zone != std::string::npos) {
            // The zone marker needs text on both sides. In "fe80::1%25eth0" it stands at 7, so
            // "fe80::1" is what gets tested as an address.
            if (zone == 0 || zone + kEncodedPercent.size() == address.size()) {
                return false;
            }
            address.resize(zone);
        }
    }
    return is_ipv6_text(address);
}

// The authority must not be empty, since its first character is read at once; parse_url_into
// checks that before the call.
bool read_host_and_port(std::string_view authority, Url& url) {
    if (authority.front() == '[') {
        return read_bracketed_host(authority, url);
    }
    std::size_t const last_colon = authority.rfind(':');
    if (last_colon == std::string_view::npos) {
        url.host = std::string(authority);
    } else if (last_colon == 0) {
        // An authority such as ":8080" gives a port and leaves the host empty.
        url.port = std::string(authority.substr(1));
    } else if (authority.find(':') < last_colon) {
        // Several colons: an unbracketed IPv6 address, which cannot carry a port. Tested before the host is
        // set, so that a refused authority leaves no host behind.
        std::string address(authority);
        if (!is_ipv6_text(address)) {
            return false;
        }
        // Makes bracketed_host put the brackets back when the URL is written out.
        url.is_ipv6 = true;
        url.host = std::move(address);
    } else {
        url.host = std::string(authority.substr(0, last_colon));
        url.port = std::string(authority.substr(last_colon + 1));
    }
    return true;
}

// The port must print back exactly as it was written, which refuses leading zeros: "080" can at
// best be read as 80, and that prints as "80". Ports can therefore be compared as text later on.
bool is_canonical_port(std::string const& port) {
    auto const number = Strings::parse_uint16(port);
    return number.has_value() && Strings::uint16_to_string(*number) == port;
}

bool is_endpoint_host_name(std::string const& host) {
    if (host.empty() || host.size() > kMaxEndpointHostLength || host.front() == '-') {
        return false;
    }
    for (char const c : host) {
        // Dots are refused too, so "plc-1" passes and "plc.local" does not.
        if (!is_ascii_alnum(c) && c != '-') {
            return false;
        }
    }
    return true;
}

// Refuses «scheme://user@host» before parsing: an Origin never carries user information, and one that
// does must not match the host after the '@'.
bool origin_has_user_info(std::string_view origin) {
    if (origin.size() < 3) {
        return false;
    }
    std::size_t const separator = origin.find(kSchemeSeparator);
    if (separator == std::string_view::npos) {
        return false;
    }
    std::size_t const start = separator + kSchemeSeparator.size();
    std::size_t const at = origin.find('@', start);
    if (at == std::string_view::npos) {
        return false;
    }
    std::size_t const end = origin.find_first_of("/?", start);
    return end == std::string_view::npos || at < end;
}

// Expects the lower-case scheme that parse_url stores. Every scheme other than https and wss gets
// port 80.
std::string default_port_of(std::string const& scheme) { return scheme == "https" || scheme == "wss" ? "443" : "80"; }

}  // namespace

Url parse_url(std::string_view text) {
    Url url;
    parse_url_into(text, url);
    return url;
}

// Resets every field first, so a Url can be reused. For the same reason the text must not be a
// view into the strings of that Url: they are cleared before it is read.
void parse_url_into(std::string_view text, Url& url) {
    url.valid = true;
    url.is_ipv6 = false;
    url.scheme.clear();
    url.host.clear();
    url.port.clear();
    url.path.clear();
    url.query.clear();

    // Encoded control characters count like raw ones; the decoded text serves only this screen.
    auto const decoded = try_url_decode(text, false, true);
    // The decoder itself refuses escapes below 0x20 such as "%0A"; the second test finds control
    // characters that were written raw.
    if (!decoded.has_value() || Strings::has_control_characters(*decoded)) {
        return set_invalid(url);
    }

    std::size_t authority_start = 0;
    bool network_path = false;
    std::size_t const separator = text.size() >= 3 ? text.find(kSchemeSeparator) : std::string_view::npos;
    if (separator != std::string_view::npos &&
        text.substr(0, separator).find_first_of("/?") == std::string_view::npos) {
        url.scheme = Strings::to_lower(std::string(text.substr(0, separator)));
        authority_start = separator + kSchemeSeparator.size();
    } else if (text.starts_with("//")) {
        authority_start = 2;
        network_path = true;
    }

    std::size_t authority_end = text.find('/', authority_start);
    if (authority_end == std::string_view::npos) {
        authority_end = text.find('?', authority_start);
    }
    if (authority_end == std::string_view::npos) {
        authority_end = text.size();
    }
    std::string_view authority = text.substr(authority_start, authority_end - authority_start);

    if ((!url.scheme.empty() || network_path) && !authority.empty()) {
        // The last '@' ends the user information, which is dropped and not stored. Its position
        // equals the length of what stands before it, hence the comparison with the limit.
        std::size_t const at = authority.rfind('@');
        if (at != std::string_view::npos) {
            if (at > kMaxUserInfoLength) {
                return set_invalid(url);
            }
            authority.remove_prefix(at + 1);
        }
    }

    if (!authority.empty() && !read_host_and_port(authority, url)) {
        return set_invalid(url);
    }
    url.host = Strings::to_lower(std::move(url.host));

    if (!url.port.empty() && !is_canonical_port(url.port)) {
        return set_invalid(url);
    }

    // What remains is empty or starts with '/' or '?'. Path and query are kept in their encoded
    // form, and a '#' in them is not split off.
    std::string_view const rest = text.substr(authority_end);
    std::size_t const question = rest.find('?');
    url.path = std::string(rest.substr(0, question));
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
    }
}

std::string url_to_string(Url const& url) {
    std::string text;
    // Scheme and host are written together or not at all.
    if (!url.scheme.empty() && !url.host.empty()) {
        text += url.scheme;
        text += kSchemeSeparator;
        text += bracketed_host(url);
    }
    if (!url.port.empty()) {
        text += ':';
        text += url.port;
    }
    if (!url.path.empty()) {
        if (url.path.front() != '/') {
            text += '/';
        }
        text += url.path;
    }
    if (!url.query.empty()) {
        text += '?';
        text += url.query;
    }
    return text;
}

std::string origin_of(Url const& url) {
    // Only the http and https defaults are left out: "https" with port 443 gives no port, while
    // "http" with 443 keeps it.
    bool const default_port =
        (url.scheme == "https" && url.port == "443") || (url.scheme == "http" && url.port == "80");
    std::string text = url.scheme;
    text += kSchemeSeparator;
    text += default_port ? bracketed_host(url) : host_and_port(url);
    return text;
}

std::string host_and_port(Url const& url) {
    std::string text = bracketed_host(url);
    if (!url.port.empty()) {
        text += ':';
        text += url.port;
    }
    return text;
}

std::string bracketed_host(Url const& url) {
    if (!url.is_ipv6) {
        return url.host;
    }
    std::string text = "[";
    text += url.host;
    text += ']';
    return text;
}

bool is_secure_scheme(std::string_view scheme) {
    // Lowered here because the scheme may come from somewhere other than parse_url.
    std::string const lower = Strings::to_lower(std::string(scheme));
    return lower == "https" || lower == "wss";
}

std::string url_encode(std::string_view text, bool form) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (form && c == '\n') {
            out += "\r\n";
        } else if (form && c == ' ') {
            out += '+';
        } else if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            // Without the unsigned conversion a negative char would index outside the digit table.
            // The byte 0xE4 becomes "%E4".
            auto const byte = static_cast<unsigned char>(c);
            out += '%';
            out += kUpperHexDigits[byte >> 4];
            out += kUpperHexDigits[byte & 0x0F];
        }
    }
    return out;
}

// The dereference is sound because try_url_decode returns no value only when reject_control is
// set, and here it is false.
std::string url_decode(std::string_view text, bool form) { return *try_url_decode(text, form, false); }

std::optional<std::string> try_url_decode(std::string_view text, bool form, bool reject_control) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        uint8_t byte = 0;
        // An incomplete or malformed escape is copied as text, so "100%" stays unchanged. Decoded
        // bytes are not looked at again: "%2541" gives "%41".
        if (c == '%' && i + 2 < text.size() && decode_hex_pair(text[i + 1], text[i + 2], byte)) {
            if (reject_control && byte < 0x20) {
                return std::nullopt;
            }
            out += static_cast<char>(byte);
            i += 2;
        } else if (form && c == '+') {
            out += ' ';
        } else if (form && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Folds the line break that url_encode writes in form mode back into a single newline.
            out += '\n';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::map<std::string, std::string> parse_query(std::string_view text) {
    std::map<std::string, std::string> params;
    // Splitting comes before decoding, so an encoded "%26" or "%3D" ends up inside a name or value
    // and does not divide it.
    for (std::string_view const pair : Strings::split_views(text, "&")) {
        std::vector<std::string_view> const parts = Strings::split_views(pair, "=");
        if (parts.size() < 2) {
            continue;
        }
        // Everything after the first '=' is the value, '=' included.
        std::string_view const value = pair.substr(parts.front().size() + 1);
        // emplace keeps the first value of a repeated name: "a=1&a=2" gives 1.
        params.emplace(url_decode(parts.front(), true), url_decode(value, true));
    }
    return params;
}

bool is_valid_endpoint(std::string_view text) {
    Url const url = parse_url(text);
    // The port must be written out; the default of the scheme is not filled in. Port 0 has to be
    // refused here because its text is canonical.
    if (!url.valid || url.port.empty() || !Strings::is_digits(url.port) || url.port == "0") {
        return false;
    }
    if (url.scheme != "http" && url.scheme != "https") {
        return false;
    }
    if (!url.path.empty() && !url.query.empty()) {
        return false;
    }
    return Net::address_family(url.host) != Net::kAddressNone || is_endpoint_host_name(url.host);
}

// The pattern is one exact host name or address, compared without regard to case; wildcards are
// not expanded. A null ports pointer accepts any port, whereas an empty set accepts none.
bool origin_matches_host(std::string_view origin, std::string_view pattern, std::set<std::string> const* ports) {
    if (pattern.empty() || origin_has_user_info(origin)) {
        return false;
    }
    Url const url = parse_url(origin);
    if (!url.valid) {
        return false;
    }
    if (url.scheme != "ws" && url.scheme != "wss" && url.scheme != "http" && url.scheme != "https") {
        return false;
    }
    if (!url.path.empty() || !url.query.empty()) {
        return false;
    }
    // The parsed host carries no brackets, so "[::1]" must become "::1" to match.
    if (pattern.size() >= 2 && pattern.front() == '[' && pattern.back() == ']') {
        pattern = pattern.substr(1, pattern.size() - 2);
    }
    if (Strings::to_lower(std::string(pattern)) != url.host) {
        return false;
    }
    if (ports == nullptr) {
        return true;
    }
    return ports->contains(url.port.empty() ? default_port_of(url.scheme) : url.port);
}

// The same port rule applies to every pattern, and an empty pattern set matches nothing.
bool origin_matches_any(std::string_view origin, std::set<std::string> const& patterns,
                        std::set<std::string> const* ports) {
    for (std::string const& pattern : patterns) {
        if (origin_matches_host(origin, pattern, ports)) {
            return true;
        }
    }
    return false;
}

}  // namespace OrvixSrv::Http
