// The built-in administrator: only the server (an internal context) and the administrator's own session may
// set, remove, rename, disable it or reset its second factor; everyone else is refused and changes nothing.

#include <gtest/gtest.h>

#include "user_host.h"

namespace OrvixSrv::UserTesting {
namespace {

// The account is enabled but has no password yet, which is the state the first test starts from.
// The 500000 iterations lie above kMinimumHashIterations, so take_hash_iterations adopts them
// without running its benchmark.
constexpr char kAdministratorConfig[] = R"({
    "USERS": {"__SystemAdministrator": {"ENABLED": true}},
    "ENABLE_TWO_FACTOR_AUTHENTICATION": 0,
    "HASH_ITERATIONS": 500000
})";

class Administrator : public LoadedExtension {
protected:
    // A fatal assertion inside load only leaves load itself; the wrapper makes SetUp stop as well.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load(kAdministratorConfig)); }
};

TEST_F(Administrator, the_first_password_is_set_by_the_server_and_then_logs_in) {
    // Without a stored password the answer asks for one to be set, whatever was typed.
    EXPECT_EQ(login("__SystemAdministrator", "x"), ErrorValue::INITIALIZE_PASSWORD);
    ASSERT_EQ(add_user("__SystemAdministrator", "first"), 0u);
    EXPECT_EQ(login("__SystemAdministrator", "first"), ErrorValue::SUCCESS);
}

TEST_F(Administrator, another_session_cannot_take_the_account_over) {
    ASSERT_EQ(add_user("__SystemAdministrator", "first"), 0u);
    ASSERT_EQ(add_user("mallory", "pw"), 0u);
    // Gives Reset2FA something to clear, so a reset that got through would show up in the
    // comparison with the text saved below.
    ASSERT_EQ(set("USERS::__SystemAdministrator::SECRET", R"({"version": 1, "value": "c2VjcmV0", "iv": "aXY="})"),
              ErrorValue::SUCCESS);
    std::string const before = json_text(value("USERS::__SystemAdministrator"));

    struct Case {
        char const* command;
        char const* write;
    };
    Case const cases[] = {
        {"AddUser", R"({"userName": "__SystemAdministrator", "password": "mine"})"},
        {"RemoveUser", R"("__SystemAdministrator")"},
        {"RenameUser", R"({"currentUserName": "__SystemAdministrator", "newUserName": "boss"})"},
        {"DisableUser", R"("__SystemAdministrator")"},
        {"Reset2FA", R"("__SystemAdministrator")"},
    };
    for (Case const& c : cases) {
        // Neither endpoint counts as internal, so all ten runs, five commands from two endpoints,
        // must be refused.
        for (EndpointInfo const endpoint : {EndpointInfo::Remote, EndpointInfo::Local}) {
            Command const answer = run(c.command, c.write, session_of("mallory", endpoint));
            EXPECT_EQ(answer.extension_result(), static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS)) << c.command;
        }
    }
    // Comparing the whole record also catches a command that answers with a refusal but has
    // already changed a member.
    EXPECT_EQ(json_text(value("USERS::__SystemAdministrator")), before);
    EXPECT_FALSE(value("USERS::boss").isset());
    EXPECT_EQ(login("__SystemAdministrator", "first"), ErrorValue::SUCCESS);
    EXPECT_EQ(login("__SystemAdministrator", "mine"), ErrorValue::AUTH_FAILED);

    // A direct configuration write from such a session is kept out as well.
    Value const stolen("00");
    // before_change answers IGNORE for this path, and the writer still sees SUCCESS. The result
    // code therefore proves nothing, and only the unchanged record shows that the write was
    // dropped.
    EXPECT_EQ(host_.set_config_value(session_of("mallory"), "USERS::__SystemAdministrator::PASSWORD", &stolen),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(value("USERS::__SystemAdministrator")), before);
}

TEST_F(Administrator, the_administrator_and_the_server_may_act_on_the_account) {
    ASSERT_EQ(add_user("__SystemAdministrator", "first"), 0u);
    ASSERT_EQ(set("USERS::__SystemAdministrator::SECRET", R"({"version": 1, "value": "c2VjcmV0", "iv": "aXY="})"),
              ErrorValue::SUCCESS);
    // The second factor is switched on first, so that the false expected after the reset is a real
    // change.
    ASSERT_EQ(set("USERS::__SystemAdministrator::TWO_FACTOR_AUTHENTICATION_ENABLED", "true"), ErrorValue::SUCCESS);
    Command const reset = run("Reset2FA", R"("__SystemAdministrator")", internal_context());
    EXPECT_EQ(reset.extension_result(), 0u) << reset.reason();
    EXPECT_EQ(json_text(value("USERS::__SystemAdministrator::SECRET::value")), R"("")");
    EXPECT_EQ(json_text(value("USERS::__SystemAdministrator::TWO_FACTOR_AUTHENTICATION_ENABLED")), "false");

    // This session is not internal; it gets through because its user is the administrator. AddUser
    // on an existing account replaces the password, as the login with the new one shows.
    Command const own = run("AddUser", R"({"userName": "__SystemAdministrator", "password": "second"})",
                            session_of("__SystemAdministrator"));
    EXPECT_EQ(own.extension_result(), 0u) << own.reason();
    EXPECT_EQ(login("__SystemAdministrator", "second"), ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv::UserTesting
