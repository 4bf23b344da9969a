// The search-answer rule without sockets: which search targets are answered, the MX limit, the per-sender
// budget, and which senders may be answered at all.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "discovery_host.h"
#include "discovery_test_support.h"
#include "provider.h"

namespace OrvixSrv::Discovery {
namespace {

// Exercises the rule that decides whether a search gets an answer, with times and addresses passed
// in as plain values, so no test sleeps or sends anything. Each part of the rule is tested by
// itself: matching the target against this device, bounding the delay, charging the sender's
// budget, and comparing the sender with the local address's subnet. Rows that need the test
// namespace's interfaces are left out elsewhere.
SearchIdentity const kDevice{
    "8A5EDAB2-8263-2443-219E-051E4ADE2D1D",
    "OrvixSrv",
    1,
    {"upnp:rootdevice", "urn:orvixsrv-project:device:Basic:1", "urn:orvixsrv-project:service:OrvixSrv:1"}};

TEST(SearchAnswer, search_targets_that_are_answered) {
    struct Case {
        char const* target;
        bool answered;
    };
    // Together the rows fix the matching: a listed target counts when it contains the search text
    // in any letter case, while "ssdp:all" and the uuid must match in case too. "OrvixSrv:1" is
    // found inside the service urn, but the text ending in ":2" is inside none.
    Case const cases[] = {
        {"ssdp:all", true},
        // The search-all target is matched as written.
        {"SSDP:ALL", false},
        {"upnp:rootdevice", true},
        // Contained in "upnp:rootdevice".
        {"upnp", true},
        {"uuid:8A5EDAB2-8263-2443-219E-051E4ADE2D1D", true},
        {"uuid:8a5edab2-8263-2443-219e-051e4ade2d1d", false},
        {"urn:orvixsrv-project:device:Basic:1", true},
        {"URN:ORVIXSRV-PROJECT:DEVICE:BASIC:1", true},
        {"urn:orvixsrv-project:service:OrvixSrv:1", true},
        {"urn:orvixsrv-project:service:OrvixSrv:2", false},
        {"OrvixSrv:1", true},
        {"urn:other-maker-example:device:Printer:1", false},
    };
    for (Case const& c : cases) EXPECT_EQ(search_is_answered(c.target, kDevice), c.answered) << c.target;
}

TEST(SearchAnswer, the_reply_delay_limit_is_held_to_one_to_five_seconds) {
    struct Case {
        char const* mx;  // null: no MX header
        int32_t limit;
    };
    // Numbers out of range are clamped, not refused: 0 becomes 1, and 120 becomes 5, as does a
    // number too long for 64 bits. Text that is not plain digits gives 1, so "+3" yields 1 rather
    // than 3.
    Case const cases[] = {{nullptr, 1}, {"", 1},   {"0", 1},   {"1", 1},
                          {"3", 3},     {"5", 5},  {"120", 5}, {"99999999999999999999", 5},
                          {"abc", 1},   {"-3", 1}, {"+3", 1}};
    for (Case const& c : cases) {
        std::map<std::string, std::string> headers{{"ST", "ssdp:all"}};
        // A missing header and an empty one are separate cases, so null leaves the key out of the
        // map.
        if (c.mx != nullptr) headers["MX"] = c.mx;
        EXPECT_EQ(search_delay_limit(headers), c.limit) << (c.mx != nullptr ? c.mx : "(none)");
    }
}

TEST(SearchAnswer, a_sender_gets_twenty_answers_a_second) {
    using Clock = std::chrono::steady_clock;
    SenderBudget budget;
    Clock::time_point const start = Clock::now();
    for (uint32_t i = 0; i < SenderBudget::kAnswersPerSecond; ++i) EXPECT_TRUE(budget.take("10.0.0.5", start));
    // One millisecond short of the full second, the spent budget must still refuse.
    EXPECT_FALSE(budget.take("10.0.0.5", start + std::chrono::milliseconds(999)));
    // Another sender has a budget of its own; the spent one is whole again a second later.
    EXPECT_TRUE(budget.take("10.0.0.6", start));
    EXPECT_TRUE(budget.take("10.0.0.5", start + std::chrono::seconds(1)));
}

TEST(SearchAnswer, the_senders_tracked_are_bounded_and_old_ones_forgotten) {
    using Clock = std::chrono::steady_clock;
    SenderBudget budget;
    Clock::time_point const start = Clock::now();
    for (std::size_t i = 0; i < SenderBudget::kMaxSenders; ++i) {
        // Each name is new and takes a place of its own; the checks below mean nothing unless the
        // table is full.
        ASSERT_TRUE(budget.take("sender " + std::to_string(i), start));
    }
    EXPECT_FALSE(budget.take("one more", start));
    // A known sender keeps its budget while the table is full.
    EXPECT_TRUE(budget.take("sender 0", start));
    // The entries made at the start are now a second old and can give way to the newcomer.
    EXPECT_TRUE(budget.take("one more", start + std::chrono::seconds(1)));
}

TEST(SearchAnswer, only_loopback_and_local_subnet_senders_are_answered) {
    struct Case {
        char const* local;
        char const* sender;
        bool answered;
        bool namespace_only;
    };
    Case const cases[] = {
        {"127.0.0.1", "127.0.0.1", true, false},
        {"127.0.0.1", "127.9.8.7", true, false},
        {"127.0.0.1", "192.0.2.7", false, false},
        {"127.0.0.1", "::1", false, false},
        {"not an address", "127.0.0.1", false, false},
        {"10.201.0.1", "10.201.0.77", true, true},
        {"10.201.0.1", "127.0.0.1", true, true},
        // Another subnet of the same interface.
        {"10.201.0.1", "10.202.0.1", false, true},
        {"10.202.0.1", "10.202.0.200", true, true},
        {"10.201.0.1", "10.201.1.1", false, true},
    };
    for (Case const& c : cases) {
        // Skipped row by row, so the loopback rows still run where the 10.x interfaces do not
        // exist.
        if (c.namespace_only && !testing::in_test_namespace()) continue;
        EXPECT_EQ(is_local_sender(c.local, c.sender), c.answered) << c.local << " <- " << c.sender;
    }
}

TEST(SearchAnswer, the_host_name_is_never_empty_and_loopback_is_always_an_address) {
    EXPECT_FALSE(host_name().empty());
    std::set<std::string> const addresses = local_ipv4_addresses();
    EXPECT_TRUE(addresses.contains("127.0.0.1"));
    if (testing::in_test_namespace()) {
        // Compares the whole set, so an address too many fails as well as a missing one.
        EXPECT_EQ(addresses, (std::set<std::string>{"10.201.0.1", "10.202.0.1", "127.0.0.1"}));
    }
}

}  // namespace
}  // namespace OrvixSrv::Discovery
