/*
 * Accepts a router address only if it starts with one of two literal loopback prefixes and the
 * rest is a decimal port; no name is resolved.
 */
#include "pyx_wire/router_address.h"

namespace ZtPyx::Wire {

std::optional<RouterAddress> parse_router_address(std::string_view text, bool free_port) {
    constexpr std::string_view kV4 = "127.0.0.1:";
    constexpr std::string_view kV6 = "[::1]:";
    RouterAddress address;
    std::string_view digits;
    if (text.starts_with(kV4)) {
        digits = text.substr(kV4.size());
    } else if (text.starts_with(kV6)) {
        address.ipv6 = true;
        digits = text.substr(kV6.size());
    } else {
        return std::nullopt;
    }
    // Five digits reach at most 99999, so the sum below cannot overflow. Leading zeros count as
    // digits too.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port > 65535 || (port == 0 && !free_port)) return std::nullopt;
    address.port = static_cast<uint16_t>(port);
    return address;
}

}  // namespace ZtPyx::Wire
