// Logins through the extension's authentication listener: the lockout, the disabled answers, the aging and
// the upgrade of records whose hash was made with older settings.

#include <gtest/gtest.h>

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
    // Every answer after the limit is the locked one, the right password included.
    for (Attempt const& attempt :
         {Attempt{"wrong", ErrorValue::AUTH_FAILED}, Attempt{"wrong", ErrorValue::AUTH_FAILED},
          Attempt{"wrong", ErrorValue::AUTH_DISABLED}, Attempt{"right", ErrorValue::AUTH_DISABLED}}) {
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

TEST_F(Login, missing_members_unknown_accounts_and_disabled_records_answer_before_any_write) {
    ASSERT_EQ(add_user("erin", "right"), 0u);
    ASSERT_EQ(set("USERS::frank", R"({"ENABLED": false, "PASSWORD": "00"})"), ErrorValue::SUCCESS);
    std::string const before = json_text(value(""));

    Value only_user = json_value(R"({"userName": "erin"})");
    EXPECT_EQ(auth_->on_login(session_of("erin"), only_user), ErrorValue::INVALID_PARAMETER);
    Value only_password = json_value(R"({"password": "right"})");
    EXPECT_EQ(auth_->on_login(session_of("erin"), only_password), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(login("nobody", "x"), ErrorValue::AUTH_USER_NOT_FOUND);
    EXPECT_EQ(login("frank", "x"), ErrorValue::AUTH_DISABLED);
    // The built-in administrator has no password until the server sets one.
    EXPECT_EQ(login("__SystemAdministrator", "x"), ErrorValue::INITIALIZE_PASSWORD);
    EXPECT_EQ(json_text(value("")), before);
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
