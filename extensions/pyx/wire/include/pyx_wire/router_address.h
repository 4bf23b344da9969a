#pragma once

// The address of a message router: "127.0.0.1:PORT" or "[::1]:PORT". The router is a local service that asks
// nobody who they are, so no other address is taken, by the client library or by the router.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ZtPyx::Wire {

struct RouterAddress {
    bool ipv6 = false;
    uint16_t port = 0;
};

// A decimal port of 1 to 65535, or 0 as well when `free_port` (a listener's "take any free port").
std::optional<RouterAddress> parse_router_address(std::string_view text, bool free_port);

}  // namespace ZtPyx::Wire
