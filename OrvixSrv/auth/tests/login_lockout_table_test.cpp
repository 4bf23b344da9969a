// The table of failed logins on a clock the tests move.

#include "auth/login_lockout_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace OrvixSrv {
namespace {

struct MovedClock {
    int64_t seconds = 1000;
    LoginLockoutTable table{[this] { return seconds; }};
};

std::vector<std::string> const kAttempt = {"user:Dom::anna", "ip:192.0.2.7"};

// What the login does with the table for one wrong password: whether the extension was asked, and what the
// attempt answered.
enum class Outcome { ExtensionRefused, WaitAfterAsking, WaitWithoutAsking };

Outcome wrong_password(LoginLockoutTable& table, std::vector<std::string> const& keys) {
    LockoutCheck const checked = table.check(keys);
    if (!checked.allowed && !checked.marked) return Outcome::WaitWithoutAsking;
    if (!checked.allowed) return Outcome::WaitAfterAsking;
    table.count_failure(keys);
    return Outcome::ExtensionRefused;
}

TEST(LoginLockoutTable, four_failures_block_and_the_mark_lets_one_attempt_through) {
    MovedClock clock;
    struct Step {
        int64_t advance;
        Outcome outcome;
        int32_t failures;
        int64_t blocked_for;  // after the step, from the clock's time
    };
    Step const steps[] = {
        {0, Outcome::ExtensionRefused, 1, 0},  {0, Outcome::ExtensionRefused, 2, 0},
        {0, Outcome::ExtensionRefused, 3, 0},  {0, Outcome::ExtensionRefused, 4, 4},  // blocked 4 s and marked
        {1, Outcome::WaitAfterAsking, 4, 3},    // the marked fifth reaches the extension, is not counted
        {0, Outcome::WaitWithoutAsking, 4, 3},  // the sixth within the block does not
        {2, Outcome::WaitWithoutAsking, 4, 1}, {1, Outcome::ExtensionRefused, 5, 5},  // the block is over: counted, 5 s
        {0, Outcome::WaitWithoutAsking, 5, 5},  // no mark after the fourth failure
        {5, Outcome::ExtensionRefused, 6, 6},
    };
    int index = 0;
    for (Step const& step : steps) {
        clock.seconds += step.advance;
        EXPECT_EQ(wrong_password(clock.table, kAttempt), step.outcome) << "step " << index;
        for (std::string const& key : kAttempt) {
            std::optional<LockoutRecord> const record = clock.table.find(key);
            ASSERT_TRUE(record.has_value()) << key;
            EXPECT_EQ(record->failures, step.failures) << "step " << index << " " << key;
            EXPECT_EQ(record->blocked_until == 0 ? 0 : record->blocked_until - clock.seconds, step.blocked_for)
                << "step " << index << " " << key;
            EXPECT_EQ(record->last_seen, clock.seconds);
        }
        ++index;
    }
}

TEST(LoginLockoutTable, the_block_grows_by_a_second_per_failure_up_to_thirty) {
    MovedClock clock;
    for (int32_t failure = 1; failure <= 40; ++failure) {
        clock.table.count_failure(kAttempt);
        int64_t const expected = failure < 4 ? 0 : std::min(failure, 30);
        std::optional<LockoutRecord> const record = clock.table.find(kAttempt[0]);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->blocked_until == 0 ? 0 : record->blocked_until - clock.seconds, expected) << failure;
        // Only the failure that starts the blocking marks the record.
        EXPECT_EQ(record->marked, failure == 4) << failure;
        clock.table.check(kAttempt);
        clock.seconds += 40;
    }
}

TEST(LoginLockoutTable, an_address_blocks_every_user_and_a_login_clears_only_its_user) {
    MovedClock clock;
    for (char const* user : {"user:Dom::a", "user:Dom::b", "user:Dom::c", "user:Dom::d"}) {
        clock.table.count_failure({user, "ip:192.0.2.7"});
    }
    LockoutCheck const other_user = clock.table.check({"user:Dom::e", "ip:192.0.2.7"});
    EXPECT_FALSE(other_user.allowed);
    EXPECT_TRUE(other_user.marked);
    EXPECT_TRUE(clock.table.check({"user:Dom::e", "ip:198.51.100.1"}).allowed);

    // A login of one of the users from that address: its own record goes, the address's block stands.
    clock.table.clear_after_login({"user:Dom::a", "ip:192.0.2.7"});
    EXPECT_FALSE(clock.table.find("user:Dom::a").has_value());
    EXPECT_TRUE(clock.table.find("user:Dom::b").has_value());
    ASSERT_TRUE(clock.table.find("ip:192.0.2.7").has_value());
    EXPECT_EQ(clock.table.find("ip:192.0.2.7")->failures, 4);
    EXPECT_FALSE(clock.table.check({"user:Dom::e", "ip:192.0.2.7"}).allowed);
}

// What an address's record holds after each step; -1: it has none.
TEST(LoginLockoutTable, an_address_forgets_its_failures_only_after_a_quiet_spell) {
    MovedClock clock;
    int64_t const memory = LoginLockoutTable::kAddressMemorySeconds;
    enum class Act { Fail, Login, Check };
    struct Step {
        char const* what;
        int64_t advance;
        Act act;
        int32_t address_failures;
        int32_t user_failures;
    };
    Step const steps[] = {
        {"a failure", 0, Act::Fail, 1, 1},
        {"another", 10, Act::Fail, 2, 2},
        {"a login keeps the address's failures", 0, Act::Login, 2, -1},
        {"attempts do not keep them alive", memory - 1, Act::Check, 2, -1},
        {"exactly the quiet spell after the last failure", 1, Act::Check, 2, -1},
        {"past it they are gone", 1, Act::Check, -1, -1},
        {"a failure starts afresh", 0, Act::Fail, 1, 1},
        {"a failure within the spell counts on", memory, Act::Fail, 2, 2},
        {"and the spell runs from it", memory, Act::Check, 2, 2},
        {"a failure after the spell starts afresh; a user's failures never fade", memory + 1, Act::Fail, 1, 3},
    };
    std::vector<std::string> const keys = {"user:Dom::anna", "ip:192.0.2.7"};
    for (Step const& step : steps) {
        clock.seconds += step.advance;
        switch (step.act) {
        case Act::Fail: clock.table.count_failure(keys); break;
        case Act::Login: clock.table.clear_after_login(keys); break;
        case Act::Check: clock.table.check(keys); break;
        }
        std::optional<LockoutRecord> const address = clock.table.find(keys[1]);
        std::optional<LockoutRecord> const user = clock.table.find(keys[0]);
        EXPECT_EQ(address ? address->failures : -1, step.address_failures) << step.what;
        EXPECT_EQ(user ? user->failures : -1, step.user_failures) << step.what;
    }
}

TEST(LoginLockoutTable, a_full_table_drops_idle_records_first_then_the_least_recently_seen) {
    MovedClock clock;
    // 10 records seen long ago, the rest recently; the oldest of the recent ones come first in key order.
    for (int i = 0; i < 10; ++i) clock.table.count_failure({"idle:" + std::to_string(i)});
    clock.seconds += LoginLockoutTable::kMaxIdleSeconds + 1;
    for (std::size_t i = 10; i < LoginLockoutTable::kMaxRecords; ++i) {
        clock.table.count_failure({"k" + std::to_string(100000 + i)});
    }
    ASSERT_EQ(clock.table.size(), LoginLockoutTable::kMaxRecords);

    clock.table.count_failure({"new-1"});
    EXPECT_EQ(clock.table.size(), LoginLockoutTable::kMaxRecords - 9);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(clock.table.find("idle:" + std::to_string(i)).has_value()) << i;

    // Nothing idle is left: each new key drops the record seen least recently, the first in key order
    // among equals; a key that was seen again moves to the back.
    clock.seconds += 1;
    clock.table.check({"k100010"});
    for (int i = 2; i <= 10; ++i) clock.table.count_failure({"new-" + std::to_string(i)});
    ASSERT_EQ(clock.table.size(), LoginLockoutTable::kMaxRecords);
    clock.table.count_failure({"new-11"});
    EXPECT_EQ(clock.table.size(), LoginLockoutTable::kMaxRecords);
    EXPECT_TRUE(clock.table.find("k100010").has_value());
    EXPECT_FALSE(clock.table.find("k100011").has_value());
    EXPECT_TRUE(clock.table.find("k100012").has_value());
    // A key that has a record never evicts anything.
    clock.table.count_failure({"new-11"});
    EXPECT_EQ(clock.table.find("new-11")->failures, 2);
    EXPECT_TRUE(clock.table.find("k100012").has_value());
}

TEST(LoginLockoutKeys, user_key_cut_to_256_characters_and_address_key_only_with_an_address) {
    std::string const long_name(300, 'x');
    std::vector<std::string> const keys = make_lockout_keys({"Dom", long_name}, "::1");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0], ("user:Dom::" + long_name).substr(0, 256));
    EXPECT_EQ(keys[1], "ip:::1");

    // Characters, not bytes: a two-byte letter counts once and is never split.
    std::string umlauts;
    for (int i = 0; i < 300; ++i) umlauts += "\xC3\xA4";
    std::vector<std::string> const cut = make_lockout_keys({"D", umlauts}, "");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 8u + (256u - 8u) * 2u);
    EXPECT_EQ(cut[0].substr(cut[0].size() - 2), "\xC3\xA4");

    EXPECT_EQ(make_lockout_keys({"OrvixUserManagement", "anna"}, "10.0.0.1"),
              (std::vector<std::string>{"user:OrvixUserManagement::anna", "ip:10.0.0.1"}));
}

}  // namespace
}  // namespace OrvixSrv
