/*
 * Runs a table of address texts through the parser and compares the outcome with the expected one,
 * covering both prefixes, the limits of the port range and near misses.
 */
#include <gtest/gtest.h>

#include "pyx_wire/router_address.h"

namespace ZtPyx::Wire {
namespace {

TEST(PyxRouterAddress, only_the_loopback_addresses_name_a_router) {
    struct Case {
        char const* text;
        bool free_port;
        bool read;
        bool ipv6;
        uint16_t port;
    };
    // Port 0 appears twice, as only free_port decides whether it is taken. 65536 passes the length
    // check and fails the range check, while 000001 fails on its six digits although its value
    // would be 1.
    Case const cases[] = {
        {"127.0.0.1:48898", false, true, false, 48898},
        {"[::1]:1", false, true, true, 1},
        {"127.0.0.1:65535", false, true, false, 65535},
        {"127.0.0.1:0", true, true, false, 0},
        {"127.0.0.1:0", false, false, false, 0},
        {"127.0.0.1:65536", false, false, false, 0},
        {"127.0.0.1:", false, false, false, 0},
        {"127.0.0.1:1x", false, false, false, 0},
        {"127.0.0.1:+1", false, false, false, 0},
        {"127.0.0.1:000001", false, false, false, 0},
        {"127.0.0.2:1", false, false, false, 0},
        {"localhost:1", false, false, false, 0},
        {"[::2]:1", false, false, false, 0},
        {"::1:1", false, false, false, 0},
        {"10.0.0.1:48898", false, false, false, 0},
        {"", false, false, false, 0},
    };
    for (Case const& c : cases) {
        std::optional<RouterAddress> const address = parse_router_address(c.text, c.free_port);
        ASSERT_EQ(address.has_value(), c.read) << c.text;
        // A refused text has no address to compare, so ipv6 and port in those rows are only
        // fillers.
        if (!address) continue;
        EXPECT_EQ(address->ipv6, c.ipv6) << c.text;
        EXPECT_EQ(address->port, c.port) << c.text;
    }
}

}  // namespace
}  // namespace ZtPyx::Wire
