/*
 * Checks the helpers that read hosts and addresses out of endpoint texts. Most tests walk a table
 * of inputs and print the failing one. The address family constants serve as results throughout,
 * with kAddressNone meaning "no match", so one return value tells both whether an address matched
 * and which family it has. The last test asks the machine for its real addresses and therefore
 * checks relations between the results, not fixed values.
 */
#include <gtest/gtest.h>

#include "Helper/net_address.h"

namespace OrvixSrv {
namespace {

using Net::kAddressIPv4;
using Net::kAddressIPv6;
using Net::kAddressNone;

TEST(NetAddressTest, endpoint_host_takes_the_host_of_usable_endpoints_only) {
    struct Case {
        char const* endpoint;
        char const* host;
    };
    // An empty host means the endpoint was refused. The table fixes the limits: the scheme must be
    // lower-case http or https, a colon after the host must be followed by digits only, and an
    // IPv6 host needs both brackets. User info is not split off, so "u@h" comes back as the host,
    // and colons in the path do not count as a port.
    Case const cases[] = {
        {"http://0.0.0.0:1010", "0.0.0.0"},
        {"https://[::1]:443/x", "::1"},
        {"http://[::]", "::"},
        {"https://[::]:443", "::"},
        {"http://h", "h"},
        {"http://h:80/path:with:colons", "h"},
        {"http://u@h:80", "u@h"},
        {"http://h:abc", ""},
        {"http://h:", ""},
        {"http://h:80:90", ""},
        {"http://::1", ""},
        {"http://[::1", ""},
        {"http://[::1]x", ""},
        {"http://[::1]:", ""},
        {"http://[::1]:8x", ""},
        {"http://", ""},
        {"http:///x", ""},
        {"ftp://h", ""},
        {"HTTP://h", ""},
        {"", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Net::endpoint_host(c.endpoint), c.host) << c.endpoint;
    }
}

TEST(NetAddressTest, wildcards_become_the_loopback_of_their_family) {
    struct Case {
        char const* endpoint;
        int kind;
        char const* loopback;
    };
    Case const cases[] = {
        {"http://0.0.0.0:1010", kAddressIPv4, "http://127.0.0.1:1010"},
        {"https://[::]:443", kAddressIPv6, "https://[::1]:443"},
        {"http://[::]", kAddressIPv6, "http://[::1]"},
        {"http://myhost:80", kAddressNone, "http://myhost:80"},
        {"http://127.0.0.1:80/0.0.0.0", kAddressNone, "http://127.0.0.1:80/0.0.0.0"},
        {"http://::", kAddressNone, "http://::"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Net::wildcard_kind(c.endpoint), c.kind) << c.endpoint;
        EXPECT_EQ(Net::wildcard_to_loopback(c.endpoint), c.loopback) << c.endpoint;
    }
}

TEST(NetAddressTest, addresses_are_classified_by_family_and_loopback) {
    struct Case {
        char const* address;
        int family;
        int loopback;
    };
    Case const cases[] = {
        {"1.2.3.4", kAddressIPv4, kAddressNone},
        {"[1.2.3.4]", kAddressNone, kAddressNone},
        {"::1", kAddressIPv6, kAddressIPv6},
        {"[::1]", kAddressIPv6, kAddressIPv6},
        {"[::1", kAddressNone, kAddressNone},
        {"localhost", kAddressNone, kAddressNone},
        {"127.0.0.1", kAddressIPv4, kAddressIPv4},
        {"[127.0.0.1]", kAddressNone, kAddressNone},
        {"127.0.0.2", kAddressIPv4, kAddressNone},
        {"::ffff:127.0.0.1", kAddressIPv6, kAddressIPv6},
        {"[::ffff:127.0.0.1]", kAddressIPv6, kAddressIPv6},
        {"0:0:0:0:0:0:0:1", kAddressIPv6, kAddressNone},
        {"fe80::1", kAddressIPv6, kAddressNone},
        {"1.2.3", kAddressNone, kAddressNone},
        {"", kAddressNone, kAddressNone},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(Net::address_family(c.address), c.family) << c.address;
        EXPECT_EQ(Net::is_loopback_address(c.address), c.loopback) << c.address;
    }
}

TEST(NetAddressTest, strip_brackets_reports_a_missing_closing_bracket) {
    struct Case {
        char const* input;
        bool result;
        char const* output;
    };
    Case const cases[] = {
        {"::1", true, "::1"}, {"[::1]", true, "::1"}, {"[::1", false, "::1"}, {"::1]", true, "::1]"},
        {"[]", true, ""},     {"[", false, ""},       {"", true, ""},
    };
    for (Case const& c : cases) {
        // strip_brackets edits its argument in place, so each case needs its own string. For
        // "[::1" it returns false and has still removed the opening bracket, while a lone closing
        // bracket is left alone and is no error.
        std::string text = c.input;
        EXPECT_EQ(Net::strip_brackets(text), c.result) << c.input;
        EXPECT_EQ(text, c.output) << c.input;
    }
}

TEST(NetAddressTest, loopback_endpoints_are_recognised_by_their_host) {
    EXPECT_EQ(Net::is_loopback_endpoint("http://127.0.0.1:1010"), kAddressIPv4);
    EXPECT_EQ(Net::is_loopback_endpoint("https://[::1]:443/x"), kAddressIPv6);
    // The name localhost is not resolved here, although loopback_names lists it.
    EXPECT_EQ(Net::is_loopback_endpoint("http://localhost:80"), kAddressNone);
    // A port that is not a number makes the whole endpoint unusable, so its loopback host is not
    // seen.
    EXPECT_EQ(Net::is_loopback_endpoint("http://127.0.0.1:port"), kAddressNone);
    EXPECT_EQ(Net::is_loopback_endpoint("127.0.0.1"), kAddressNone);
}

TEST(NetAddressTest, one_endpoint_is_kept_per_ipv4_host_and_the_ipv6_wildcard) {
    std::vector<std::string> const endpoints{
        "http://0.0.0.0:1010", "https://0.0.0.0:1020", "http://[::]:80",     "http://myhost:80",
        "http://[fe80::1]:80", "https://[::]:443",     "http://10.0.0.1:80", "garbage",
    };
    std::vector<std::string> const expected{"http://0.0.0.0:1010", "http://[::]:80", "http://10.0.0.1:80"};
    EXPECT_EQ(Net::endpoints_per_ipv4_host(endpoints), expected);
}

TEST(NetAddressTest, loopback_names_are_the_three_local_hosts) {
    EXPECT_EQ(Net::loopback_names(), (std::set<std::string>{"127.0.0.1", "::1", "localhost"}));
}

TEST(NetAddressTest, local_addresses_follow_the_family_filter_and_skip_loopback) {
    // The result depends on the machine, and a set may well be empty, so the loops below must hold
    // for zero addresses too.
    std::set<std::string> const both = Net::local_addresses(kAddressNone);
    std::set<std::string> const ipv4 = Net::local_addresses(kAddressIPv4);
    std::set<std::string> const ipv6 = Net::local_addresses(kAddressIPv6);
    for (std::string const& address : ipv4) {
        EXPECT_EQ(Net::address_family(address), kAddressIPv4) << address;
        EXPECT_EQ(both.count(address), 1u) << address;
    }
    for (std::string const& address : ipv6) {
        EXPECT_EQ(Net::address_family(address), kAddressIPv6) << address;
        EXPECT_EQ(both.count(address), 1u) << address;
        // 2001:0::/32 is the Teredo tunnelling prefix, which the results must not contain.
        EXPECT_FALSE(address.starts_with("2001:0:")) << address;
    }
    // Both single-family sets were shown to be part of the unfiltered one, and no address has two
    // families, so equal sizes mean that it holds exactly their union.
    EXPECT_EQ(both.size(), ipv4.size() + ipv6.size());
    for (std::string const& address : both) {
        EXPECT_EQ(Net::is_loopback_address(address), kAddressNone) << address;
    }
}

}  // namespace
}  // namespace OrvixSrv
