// Two-factor authentication through the loaded extension: codes from oathtool at the real time, the stored
// secret and its upgrade, the four commands and the mode spread over the accounts.

#include <gtest/gtest.h>

#include <chrono>

#include "user_host.h"

namespace OrvixSrv::UserTesting {
namespace {

// Base32 text, which code_at() gives oathtool to decode (-b) and enable() sends unchanged as the
// secret, so both sides must compute the same codes from it.
constexpr char kSecret[] = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// The mode starts at 0, so a test that needs another mode writes it with set() after loading. The
// three built-in accounts are seeded here because the tests also check that the mode leaves them
// alone.
constexpr char kTwoFactorConfig[] = R"({
    "USERS": {"__SystemAdministrator": {"ENABLED": true}, "__SystemUser": {"ENABLED": true},
              "__SystemGuest": {"ENABLED": true}},
    "ENABLE_TWO_FACTOR_AUTHENTICATION": 0,
    "HASH_ITERATIONS": 500000
})";

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The code of the step `steps` periods away from now.
std::string code_at(int steps) {
    // One step is 30 seconds, so code_at(-7) is the code of 210 seconds ago and code_at(10) that
    // of 300 seconds ahead. The clock is read on each call: two calls with the same argument can
    // differ if a step passes between them, so a test that needs the same code twice keeps the
    // text.
    return run_program("oathtool --totp -b -N @" + std::to_string(now_seconds() + steps * 30) + " " + kSecret);
}

class TwoFactor : public LoadedExtension {
protected:
    // load() checks with ASSERT, which only returns from load() itself; this wrapper makes such a
    // failure stop the test before its body runs.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load(kTwoFactorConfig, "Accounts")); }

    Command enable(std::string const& name, std::string const& password, std::string const& code) {
        Value request;
        ObjectView const fields = ValueRef(request).ensure_object();
        fields.insert("secret", Value(kSecret));
        fields.insert("twoFactorToken", Value(code));
        fields.insert("password", Value(password));
        return run("Enable2FA", request, session_of(name));
    }
    // The token is spliced in as raw JSON, so a case can send null or a bare number; a caller that
    // means a text has to bring the quotes itself.
    ErrorValue login_with(std::string const& name, std::string const& password, std::string const& token_json) {
        return login(name, password, nullptr, EndpointInfo::Remote, R"({"twoFactorToken": )" + token_json + "}");
    }
    // The flag lives in the server's domain, under the domain name the extension was loaded as and
    // then the account. An entry that does not exist comes out as "null".
    std::string force_init_flag(std::string const& name) {
        return json_text(value("USERGROUPUSERS::Accounts::" + name + "::USERGROUPUSERS_FORCE_2FA_INIT", kServerDomain));
    }
};

TEST_F(TwoFactor, an_enabled_secret_asks_every_login_for_a_fresh_code) {
    ASSERT_EQ(add_user("bob", "pw"), 0u);
    // The exact edges of the window are checked on a pinned clock; here the codes keep a step away from them,
    // since the real clock may pass a step while the test runs.
    std::string const first = code_at(0);
    // Taken once and kept, because the cases send this same code twice: first to be accepted, then
    // to be refused as used.
    std::string const back = code_at(-7);
    Command const enabled = enable("bob", "pw", first);
    ASSERT_EQ(enabled.extension_result(), 0u) << enabled.reason();
    EXPECT_EQ(json_text(enabled.read_value()), "true");
    EXPECT_EQ(json_text(value("USERS::bob::TWO_FACTOR_AUTHENTICATION_ENABLED")), "true");
    EXPECT_EQ(json_text(value("USERS::bob::SECRET::version")), "1");
    // The server flag sits below the domain the extension was loaded as.
    EXPECT_EQ(force_init_flag("bob"), "false");
    EXPECT_FALSE(value("USERGROUPUSERS::OrvixUserManagement", kServerDomain).isset());

    struct Case {
        char const* what;
        std::string token_json;
        ErrorValue expected;
    };
    // The order matters, as the cases share one account. The code from seven steps back is
    // accepted although the newer one was used before it, so a used code blocks itself and not the
    // codes of earlier steps. Its repetition can only fail after that success.
    Case const cases[] = {
        {"no token", "null", ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION},
        {"a number", "123456", ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION},
        {"the code Enable2FA used", "\"" + first + "\"", ErrorValue::AUTH_FAILED},
        {"seven steps back", "\"" + back + "\"", ErrorValue::SUCCESS},
        {"the same again", "\"" + back + "\"", ErrorValue::AUTH_FAILED},
        {"ten steps ahead", "\"" + code_at(10) + "\"", ErrorValue::AUTH_FAILED},
    };
    for (Case const& c : cases) EXPECT_EQ(login_with("bob", "pw", c.token_json), c.expected) << c.what;
    // Step 2 has not been used so far, so the wrong password is the only reason left for the
    // refusal.
    EXPECT_EQ(login_with("bob", "wrong", "\"" + code_at(2) + "\""), ErrorValue::AUTH_FAILED);

    // With the right password the existing secret is reported (257); with a wrong one the answer
    // is 4099, so the password is judged before the existing secret is given away. The last
    // request lacks both password and token and gets 4.
    Command const again = enable("bob", "pw", code_at(3));
    EXPECT_EQ(again.extension_result(), 257u);
    EXPECT_STREQ(again.reason(), "Secret already exists");
    EXPECT_EQ(enable("bob", "wrong", code_at(3)).extension_result(), 4099u);
    EXPECT_EQ(run("Enable2FA", R"({"secret": "x"})", session_of("bob")).extension_result(), 4u);

    // Switching off needs a valid code as well, so it takes step 4, which no earlier request has
    // sent. Afterwards the password alone is enough again.
    std::string const request = R"({"password": "pw", "twoFactorToken": ")" + code_at(4) + "\"}";
    Command const disabled = run("Disable2FA", request.c_str(), session_of("bob"));
    EXPECT_EQ(disabled.extension_result(), 0u) << disabled.reason();
    EXPECT_EQ(json_text(value("USERS::bob::TWO_FACTOR_AUTHENTICATION_ENABLED")), "false");
    EXPECT_EQ(login("bob", "pw"), ErrorValue::SUCCESS);
}

TEST_F(TwoFactor, a_due_account_sets_up_its_secret_during_the_login) {
    ASSERT_EQ(add_user("carol", "pw"), 0u);
    // Only the flag is set and no secret is stored, which is what makes the account due: the
    // password alone still logs in, and the answer asks for the set-up.
    ASSERT_EQ(set("USERS::carol::TWO_FACTOR_AUTHENTICATION_ENABLED", "true"), ErrorValue::SUCCESS);
    Value answer;
    ASSERT_EQ(login("carol", "pw", &answer), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(answer["forceTotpInit"]), "true");
    EXPECT_EQ(login("carol", "pw", nullptr, EndpointInfo::Remote,
                    R"({"secret": ")" + std::string(kSecret) + R"(", "twoFactorToken": ")" + code_at(0) + "\"}"),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(value("USERS::carol::SECRET::version")), "1");
    // The set-up login has already sent the code of step 0, so this one takes the next step.
    EXPECT_EQ(login_with("carol", "pw", "\"" + code_at(1) + "\""), ErrorValue::SUCCESS);
}

TEST_F(TwoFactor, a_version_zero_secret_verifies_and_is_stored_again_as_version_one) {
    ASSERT_EQ(add_user("dave", "pw"), 0u);
    // The old form is encrypted under the account's password, so it must be built with the same
    // "pw" that the login sends; the login is where the extension gets the password to read it.
    Value const old = version_zero_secret(kSecret, "pw");
    ASSERT_EQ(host_.set_config_value(internal_context(), "USERS::dave::SECRET", &old), ErrorValue::SUCCESS);
    ASSERT_EQ(set("USERS::dave::TWO_FACTOR_AUTHENTICATION_ENABLED", "true"), ErrorValue::SUCCESS);
    EXPECT_FALSE(value("USERS::dave::SECRET::version").isset());

    EXPECT_EQ(login_with("dave", "pw", "\"" + code_at(0) + "\""), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(value("USERS::dave::SECRET::version")), "1");
    // A second login shows that the secret survived the rewriting: the new form must still yield
    // the codes of kSecret.
    EXPECT_EQ(login_with("dave", "pw", "\"" + code_at(1) + "\""), ErrorValue::SUCCESS);
}

TEST_F(TwoFactor, the_mode_spreads_over_every_account_but_the_built_in_ones) {
    ASSERT_EQ(add_user("bob", "pw"), 0u);
    ASSERT_EQ(add_user("carol", "pw"), 0u);
    host_.clear_records();
    // The first notification after loading only takes the mode over; the next ones spread it.
    ASSERT_EQ(set("ENABLE_TWO_FACTOR_AUTHENTICATION", "2"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("ENABLE_TWO_FACTOR_AUTHENTICATION", "1"), ErrorValue::SUCCESS);
    // Puts all accounts into one text, such as "bob=true/true " for the enabled flag and the
    // forced set-up flag, so that one comparison covers the whole spread and a half-finished one
    // does not pass.
    auto flags = [&] {
        std::string text;
        for (char const* name : {"bob", "carol", "__SystemAdministrator", "__SystemUser", "__SystemGuest"}) {
            text += std::string(name) + "=" +
                    json_text(value(std::string("USERS::") + name + "::TWO_FACTOR_AUTHENTICATION_ENABLED")) + "/" +
                    force_init_flag(name) + " ";
        }
        return text;
    };
    std::string const on = "bob=true/true carol=true/true __SystemAdministrator=null/null __SystemUser=null/null "
                           "__SystemGuest=null/null ";
    // The spread does not have to be finished when set() returns, so the state is polled.
    EXPECT_TRUE(eventually([&] { return flags() == on; })) << flags();
    std::vector<std::string> const logouts = host_.logouts();
    for (char const* name : {"Accounts::bob", "Accounts::carol"}) {
        EXPECT_NE(std::find(logouts.begin(), logouts.end(), name), logouts.end()) << name;
    }

    ASSERT_EQ(set("ENABLE_TWO_FACTOR_AUTHENTICATION", "0"), ErrorValue::SUCCESS);
    std::string const off = "bob=false/false carol=false/false __SystemAdministrator=null/null __SystemUser=null/null "
                            "__SystemGuest=null/null ";
    EXPECT_TRUE(eventually([&] { return flags() == off; })) << flags();
}

TEST_F(TwoFactor, under_mode_one_new_accounts_need_a_code_and_a_password_change_asks_for_it) {
    ASSERT_EQ(add_user("bob", "pw"), 0u);
    ASSERT_EQ(set("ENABLE_TWO_FACTOR_AUTHENTICATION", "2"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("ENABLE_TWO_FACTOR_AUTHENTICATION", "1"), ErrorValue::SUCCESS);
    // Waiting for bob's flag shows that mode 1 has taken effect before newbie is added, so the new
    // account meets the mode at its creation.
    ASSERT_TRUE(eventually([&] { return force_init_flag("bob") == "true"; }));

    ASSERT_EQ(add_user("newbie", "pw"), 0u);
    EXPECT_EQ(json_text(value("USERS::newbie::TWO_FACTOR_AUTHENTICATION_ENABLED")), "true");
    // No secret was ever stored for newbie, yet the enabled flag alone makes the password change
    // ask for a token: a missing one gives 4112, a wrong one 4099.
    Command const without =
        run("ChangePassword", R"({"currentPassword": "pw", "newPassword": "next"})", session_of("newbie"));
    EXPECT_EQ(without.extension_result(), 4112u);
    Command const with =
        run("ChangePassword", R"({"currentPassword": "pw", "newPassword": "next", "twoFactorToken": "123456"})",
            session_of("newbie"));
    EXPECT_EQ(with.extension_result(), 4099u);
    EXPECT_STREQ(with.reason(), "The provided token is invalid.");
}

TEST_F(TwoFactor, status_by_mode_flag_and_connection) {
    ASSERT_EQ(add_user("bob", "pw"), 0u);
    struct Case {
        char const* mode;
        char const* user;
        EndpointInfo endpoint;
        int status;
    };
    // The cases run on one host, and each writes its mode before asking. The two rows with mode 2
    // differ only in the connection: Local gives 4, Remote gives 0.
    Case const cases[] = {
        {"0", "bob", EndpointInfo::Remote, 1},
        {"1", "bob", EndpointInfo::Remote, 0},
        {"2", "bob", EndpointInfo::Local, 4},
        {"2", "bob", EndpointInfo::Remote, 0},
        {"1", "__SystemAdministrator", EndpointInfo::Remote, 1},
    };
    for (Case const& c : cases) {
        ASSERT_EQ(set("ENABLE_TWO_FACTOR_AUTHENTICATION", c.mode), ErrorValue::SUCCESS);
        Command const answer = run("Get2FAStatus", Value(), session_of(c.user, c.endpoint));
        EXPECT_EQ(json_text(answer.read_value()), std::to_string(c.status)) << c.mode << " " << c.user;
    }
    // The user name is built by hand because session_of() would prefix the loaded domain,
    // "Accounts"; here the prefix is the extension's own name.
    Context system(domain_.c_str());
    system.session().set_user("OrvixUserManagement::__SystemUser");
    EXPECT_EQ(json_text(run("Get2FAStatus", Value(), system).read_value()), "2");
}

}  // namespace
}  // namespace OrvixSrv::UserTesting
