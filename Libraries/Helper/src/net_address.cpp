/*
 * Takes apart endpoint texts of the form scheme, host, port and path, and classifies the host as
 * wildcard, loopback or address family. The endpoint functions all go through the same host
 * extraction, which gives an empty string for anything malformed, so an empty host means "not
 * usable" to them. The functions on bare addresses accept optional square brackets and parse or
 * compare what is left.
 */
#include "Helper/net_address.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string_view>
#include <utility>

#include "Helper/string_helper.h"

namespace OrvixSrv::Net {

namespace {

constexpr std::string_view kHttpsPrefix = "https://";
constexpr std::string_view kHttpPrefix = "http://";
constexpr char kIPv4Wildcard[] = "0.0.0.0";
constexpr char kIPv6Wildcard[] = "::";
constexpr char kIPv6WildcardBracketed[] = "[::]";
constexpr char kIPv4Loopback[] = "127.0.0.1";
constexpr char kIPv6Loopback[] = "::1";
constexpr char kIPv6LoopbackBracketed[] = "[::1]";
constexpr char kIPv4MappedLoopback[] = "::ffff:127.0.0.1";
constexpr char kLocalHostName[] = "localhost";

bool is_port(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Brackets removed as `strip_brackets` does; false when the closing one is missing.
bool unbracket(std::string& address, bool& bracketed) {
    bracketed = !address.empty() && address.front() == '[';
    return strip_brackets(address);
}

bool is_ipv4_address(std::string const& text) {
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(text, error);
    return !error;
}

}  // namespace

std::set<std::string> const& loopback_names() {
    static std::set<std::string> const names{kIPv4Loopback, kIPv6Loopback, kLocalHostName};
    return names;
}

std::string endpoint_host(std::string const& endpoint) {
    std::string_view rest(endpoint);
    if (rest.starts_with(kHttpsPrefix)) {
        rest.remove_prefix(kHttpsPrefix.size());
    } else if (rest.starts_with(kHttpPrefix)) {
        rest.remove_prefix(kHttpPrefix.size());
    } else {
        return {};
    }
    // Without a '/' find gives npos and the whole rest is kept; "host:443/path" becomes
    // "host:443".
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) {
        return {};
    }

    if (rest.front() != '[') {
        std::size_t const colon = rest.find(':');
        if (colon == std::string_view::npos) {
            return std::string(rest);
        }
        std::string_view const port = rest.substr(colon + 1);
        if (port.find(':') != std::string_view::npos || !is_port(port)) {
            return {};
        }
        return std::string(rest.substr(0, colon));
    }

    std::size_t const close = rest.find(']');
    if (close == std::string_view::npos) {
        return {};
    }
    // The brackets are not part of the result: for "[::1]:8080" close is 4 and the host is "::1".
    // What follows must be nothing or a colon with digits.
    std::string_view const host = rest.substr(1, close - 1);
    if (close + 1 == rest.size()) {
        return std::string(host);
    }
    if (rest[close + 1] != ':' || !is_port(rest.substr(close + 2))) {
        return {};
    }
    return std::string(host);
}

int wildcard_kind(std::string const& endpoint) {
    std::string const host = endpoint_host(endpoint);
    if (host == kIPv4Wildcard) {
        return kAddressIPv4;
    }
    if (host == kIPv6WildcardBracketed || host == kIPv6Wildcard) {
        return kAddressIPv6;
    }
    return kAddressNone;
}

std::string wildcard_to_loopback(std::string const& endpoint) {
    std::string result = endpoint;
    switch (wildcard_kind(endpoint)) {
    case kAddressIPv4: Strings::replace_first(result, kIPv4Wildcard, kIPv4Loopback); break;
    case kAddressIPv6: Strings::replace_first(result, kIPv6WildcardBracketed, kIPv6LoopbackBracketed); break;
    default: break;
    }
    return result;
}

// Works in place, and on failure the opening bracket is already gone: "[::1" returns false and
// leaves "::1". Text without an opening bracket is left as it is and counts as success.
bool strip_brackets(std::string& text) {
    if (text.empty() || text.front() != '[') {
        return true;
    }
    text.erase(0, 1);
    if (text.empty() || text.back() != ']') {
        return false;
    }
    text.pop_back();
    return true;
}

int address_family(std::string address) {
    bool bracketed = false;
    if (!unbracket(address, bracketed)) {
        return kAddressNone;
    }
    boost::system::error_code error;
    boost::asio::ip::address const parsed = boost::asio::ip::make_address(address, error);
    if (error) {
        return kAddressNone;
    }
    if (parsed.is_v6()) {
        return kAddressIPv6;
    }
    return bracketed ? kAddressNone : kAddressIPv4;
}

int is_loopback_address(std::string address) {
    bool bracketed = false;
    if (!unbracket(address, bracketed)) {
        return kAddressNone;
    }
    if (!bracketed && address == kIPv4Loopback) {
        return kAddressIPv4;
    }
    // The comparison is textual, so only these spellings count; the IPv4-mapped form is reported
    // as IPv6.
    if (address == kIPv6Loopback || address == kIPv4MappedLoopback) {
        return kAddressIPv6;
    }
    return kAddressNone;
}

int is_loopback_endpoint(std::string const& endpoint) {
    std::string host = endpoint_host(endpoint);
    return host.empty() ? kAddressNone : is_loopback_address(std::move(host));
}

std::vector<std::string> endpoints_per_ipv4_host(std::vector<std::string> const& endpoints) {
    std::vector<std::string> kept;
    std::set<std::string> kept_hosts;
    for (std::string const& endpoint : endpoints) {
        std::string host = endpoint_host(endpoint);
        // Host names, malformed endpoints and IPv6 addresses other than the wildcard drop out
        // here.
        if (host != kIPv6Wildcard && !is_ipv4_address(host)) {
            continue;
        }
        if (kept_hosts.insert(std::move(host)).second) {
            kept.push_back(endpoint);
        }
    }
    return kept;
}

}  // namespace OrvixSrv::Net
