// Logins through the extension's authentication listener: the lockout, the disabled answers, the aging and
// the upgrade of records whose hash was made with older settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "user_host.h"

namespace OrvixSrv::UserTesting {
namespace {

constexpr char kBaseConfig[] = R"({
    "USERS": {"__SystemAdministrator": {"ENABLED": true}},
    "MAX_INVALID_LOGIN_ATTEMPTS": 3,
    "EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": false,
    "PASSWORD_HISTORY_SIZE": 0,
    "ENABLE_TWO_FACTOR_AUTHENTICATION": 0,
    "HASH_ITERATIONS": 500000
})";

class Login : public LoadedExtension {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load(kBaseConfig)); }
};

TEST_F(Login, three_wrong_passwords_lock_the_account_until_it_is_enabled_again) {
    ASSERT_EQ(add_user("bob", "right"), 0u);
    host_.clear_records();

    struct Attempt {
        char const* password;
        ErrorValue expected;
    };
    // The third wrong password locks the account. A login hears of the lock only with the right password:
    // to a guesser the locking attempt and the ones after it answer as any wrong password does.
    for (Attempt const& attempt : {Attempt{"wrong", ErrorValue::AUTH_FAILED}, Attempt{"wrong", ErrorValue::AUTH_FAILED},
                                   Attempt{"wrong", ErrorValue::AUTH_FAILED}, Attempt{"wrong", ErrorValue::AUTH_FAILED},
                                   Attempt{"right", ErrorValue::AUTH_DISABLED}}) {
        EXPECT_EQ(login("bob", attempt.password), attempt.expected) << attempt.password;
    }
    EXPECT_EQ(json_text(value("USERS::bob::ENABLED")), "false");

    std::vector<SentEntry> const messages = host_.messages();
    std::vector<std::string> locked;
    for (SentEntry const& entry : messages) {
        if (entry.name == "MSG_USER_LOCKED_AFTER_FAILED_LOGINS") locked.push_back(entry.parameters);
    }
    ASSERT_EQ(locked.size(), 1u);
    EXPECT_EQ(locked[0], R"({"0":"bob","1":3,"2":3})");
    // The lock write ended the account's sessions.
    std::vector<std::string> const logouts = host_.logouts();
    EXPECT_NE(std::find(logouts.begin(), logouts.end(), "OrvixUserManagement::bob"), logouts.end());

    EXPECT_EQ(run("EnableUser", R"("bob")", session_of("admin")).extension_result(), 0u);
    EXPECT_EQ(login("bob", "right"), ErrorValue::SUCCESS);
}

// A change of the configuration holds the domain's writer lock while the extension hears of it, and a lockout
// writes the configuration: enabling one account while another is locked out must not wait on each other.
TEST_F(Login, enabling_one_account_while_another_is_locked_out_finishes_and_keeps_the_lockout) {
    ASSERT_EQ(set("MAX_INVALID_LOGIN_ATTEMPTS", "1"), ErrorValue::SUCCESS);
    // A hash of the oldest scheme that no password matches: each wrong login costs one SHA-256.
    ASSERT_EQ(set("USERS::bob", R"({"ENABLED": true, "PASSWORD": "00"})"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("USERS::carol", R"({"ENABLED": true, "PASSWORD": "00"})"), ErrorValue::SUCCESS);
    // The two orders met within a few rounds when the lockout wrote under the counter mutex.
    constexpr int kRounds = 200;
    std::atomic<int> finished{0};
    std::atomic<int> locked{0};
    std::atomic<int> failed_writes{0};
    std::thread enabler([&] {
        for (int round = 0; round < kRounds; ++round) {
            // Disabled first, so that each enable is a change the extension hears of.
            if (set("USERS::carol::ENABLED", "false") != ErrorValue::SUCCESS) ++failed_writes;
            if (set("USERS::carol::ENABLED", "true") != ErrorValue::SUCCESS) ++failed_writes;
        }
        ++finished;
    });
    std::thread locker([&] {
        for (int round = 0; round < kRounds; ++round) {
            // The login answers a wrong password whatever it locked; the account's record tells.
            if (login("bob", "wrong") == ErrorValue::AUTH_FAILED &&
                json_text(value("USERS::bob::ENABLED")) == "false") {
                ++locked;
            }
            if (set("USERS::bob::ENABLED", "true") != ErrorValue::SUCCESS) ++failed_writes;
        }
        ++finished;
    });
    // Each round is a few configuration writes; the ceiling leaves room for a slow sanitizer on a busy machine.
    if (!eventually([&] { return finished.load() == 2; }, std::chrono::minutes(5))) {
        // The two threads wait on each other's lock for good: nothing can end them, nor this process cleanly.
        std::fprintf(stderr, "the enable and the lockout deadlocked after %d lockouts\n", locked.load());
        std::abort();
    }
    enabler.join();
    locker.join();
    EXPECT_EQ(failed_writes.load(), 0);
    // Every wrong password locked the account: none was lost to the enables of the other account.
    EXPECT_EQ(locked.load(), kRounds);
    EXPECT_EQ(json_text(value("USERS::carol::ENABLED")), "true");
    EXPECT_EQ(json_text(value("USERS::bob::ENABLED")), "true");
    // The last enable cleared bob's count: one wrong password locks him again, as it did each round.
    EXPECT_EQ(login("bob", "wrong"), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(json_text(value("USERS::bob::ENABLED")), "false");
    EXPECT_EQ(login("carol", "wrong"), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(json_text(value("USERS::carol::ENABLED")), "false");
}

TEST_F(Login, the_check_texts_name_the_lockout_and_the_invalid_password) {
    ASSERT_EQ(add_user("carol", "right"), 0u);
    // ChangePassword shows the login check's text as its reason.
    auto change = [&] {
        return run("ChangePassword", R"({"currentPassword": "nope", "newPassword": "next"})", session_of("carol"));
    };
    for (char const* expected : {"Invalid password.", "Invalid password.",
                                 "This user account has been locked due to too many invalid login attempts."}) {
        Command const answer = change();
        EXPECT_EQ(answer.extension_result(), 4u);
        EXPECT_STREQ(answer.reason(), expected);
    }
}

TEST_F(Login, a_correct_password_resets_the_count) {
    ASSERT_EQ(add_user("dave", "right"), 0u);
    for (char const* password : {"wrong", "wrong", "right", "wrong", "wrong"}) login("dave", password);
    EXPECT_EQ(json_text(value("USERS::dave::ENABLED")), "true");
    EXPECT_EQ(login("dave", "right"), ErrorValue::SUCCESS);
}

// What a login is answered, all before any write. That an account is disabled or has no password is told
// only to its password; an unknown name keeps its own code, which the server answers as a wrong password.
TEST_F(Login, an_accounts_state_is_told_only_to_its_password) {
    ASSERT_EQ(add_user("erin", "right"), 0u);
    ASSERT_EQ(add_user("hank", "right"), 0u);
    ASSERT_EQ(set("USERS::hank::ENABLED", "false"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("USERS::ivy", R"({"ENABLED": true})"), ErrorValue::SUCCESS);
    std::string const before = json_text(value(""));

    Value only_user = json_value(R"({"userName": "erin"})");
    EXPECT_EQ(auth_->on_login(session_of("erin"), only_user), ErrorValue::INVALID_PARAMETER);
    Value only_password = json_value(R"({"password": "right"})");
    EXPECT_EQ(auth_->on_login(session_of("erin"), only_password), ErrorValue::INVALID_PARAMETER);

    struct Case {
        char const* user;
        char const* password;
        ErrorValue expected;
    };
    Case const cases[] = {
        {"nobody", "x", ErrorValue::AUTH_USER_NOT_FOUND},
        {"erin", "wrong", ErrorValue::AUTH_FAILED},
        {"hank", "wrong", ErrorValue::AUTH_FAILED},
        {"hank", "right", ErrorValue::AUTH_DISABLED},
        {"ivy", "x", ErrorValue::AUTH_FAILED},
        {"ivy", "", ErrorValue::AUTH_FAILED},
        // The built-in administrator is on every server, and has no password until the server sets one.
        {"__SystemAdministrator", "x", ErrorValue::INITIALIZE_PASSWORD},
    };
    for (Case const& c : cases) EXPECT_EQ(login(c.user, c.password), c.expected) << c.user << " " << c.password;
    EXPECT_EQ(json_text(value("")), before);
}

// A login that is refused without a hash answers sooner, and so tells which names are accounts and which
// accounts are disabled. The cheapest refusal is a wrong password: each of the others costs as much.
TEST_F(Login, every_refusal_costs_one_hash) {
    // No lockout: a lock's write would add its own time to one of the refusals.
    ASSERT_EQ(set("MAX_INVALID_LOGIN_ATTEMPTS", "0"), ErrorValue::SUCCESS);
    ASSERT_EQ(add_user("erin", "right"), 0u);
    ASSERT_EQ(add_user("hank", "right"), 0u);
    ASSERT_EQ(set("USERS::hank::ENABLED", "false"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("USERS::ivy", R"({"ENABLED": true})"), ErrorValue::SUCCESS);
    struct Kind {
        char const* what;
        char const* user;
        std::vector<double> seconds;
    };
    std::vector<Kind> kinds = {
        {"a wrong password", "erin", {}},
        {"an unknown name", "nobody", {}},
        {"a disabled account", "hank", {}},
        {"an account without a password", "ivy", {}},
    };
    // Interleaved, so that a busy machine slows every kind alike; a factor of three leaves room for its noise
    // and none for a refusal that skips the hash, which answers in a small part of one.
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        for (Kind& kind : kinds) {
            auto const start = std::chrono::steady_clock::now();
            EXPECT_NE(login(kind.user, "wrong"), ErrorValue::SUCCESS) << kind.what;
            kind.seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    auto const median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    double const wrong = median(kinds.front().seconds);
    for (Kind const& kind : kinds) {
        double const took = median(kind.seconds);
        EXPECT_LE(wrong, 3 * took) << kind.what << ": " << took << " s, a wrong password " << wrong << " s";
        EXPECT_LE(took, 3 * wrong) << kind.what << ": " << took << " s, a wrong password " << wrong << " s";
    }
}

TEST_F(Login, aging_and_the_administrators_flag_ask_for_a_password_change) {
    ASSERT_EQ(add_user("gina", "right"), 0u);
    Value answer;
    ASSERT_EQ(login("gina", "right", &answer), ErrorValue::SUCCESS);
    EXPECT_FALSE(answer["forcePasswordChange"].isset());

    ASSERT_EQ(set("USERS::gina::FORCE_PASSWORD_CHANGE", "true"), ErrorValue::SUCCESS);
    ASSERT_EQ(login("gina", "right", &answer), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(answer["forcePasswordChange"]), "true");

    ASSERT_EQ(set("USERS::gina::FORCE_PASSWORD_CHANGE", "false"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_ENABLE_AGING", "true"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_MAXIMUM_AGE", R"("P1D")"), ErrorValue::SUCCESS);
    ASSERT_EQ(value("PASSWORD_MAXIMUM_AGE").get_timespan().seconds(), 86400);
    ASSERT_EQ(login("gina", "right", &answer), ErrorValue::SUCCESS);
    EXPECT_FALSE(answer["forcePasswordChange"].isset()) << "a fresh hash is not aged";
    ASSERT_EQ(set("USERS::gina::LAST_PASSWORD_CHANGE", R"("2001-01-01T00:00:00Z")"), ErrorValue::SUCCESS);
    ASSERT_EQ(login("gina", "right", &answer), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(answer["forcePasswordChange"]), "true");
}

}  // namespace
}  // namespace OrvixSrv::UserTesting
