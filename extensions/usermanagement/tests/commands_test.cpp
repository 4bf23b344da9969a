// The account commands through the host's exec, with the real configuration store behind them.

#include <gtest/gtest.h>

#include "OrvixSrvExt.h"
#include "user_host.h"
#include "user_management.h"

namespace OrvixSrv::UserTesting {
namespace {

// A history size of 0 is the starting point here, and tests that need a history set their own. The
// iteration count is above the minimum, so no benchmark changes the setting during a test.
constexpr char kCommandsConfig[] = R"({
    "USERS": {"__SystemAdministrator": {"ENABLED": true}},
    "PASSWORD_HISTORY_SIZE": 0,
    "ENABLE_TWO_FACTOR_AUTHENTICATION": 0,
    "HASH_ITERATIONS": 500000
})";

class Commands : public LoadedExtension {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(load(kCommandsConfig)); }

    // Moves the last change of an account far enough back that the next change is not too soon.
    void age_last_change(std::string const& name) {
        ASSERT_EQ(set("USERS::" + name + "::LAST_PASSWORD_CHANGE", R"("2020-01-01T00:00:00Z")"), ErrorValue::SUCCESS);
    }
    // Runs in the account's own session and returns the whole command, because callers check both
    // the result code and the reason text.
    Command change_password(std::string const& name, std::string const& current, std::string const& next) {
        Value request;
        ObjectView const fields = ValueRef(request).ensure_object();
        fields.insert("currentPassword", Value(current));
        fields.insert("newPassword", Value(next));
        return run("ChangePassword", request, session_of(name));
    }
};

TEST(ErrorStrings, own_codes_have_names_and_others_none) {
    // A null host is enough, since error_string reads nothing but the name table.
    OrvixUserManagement::OrvixUserManagement extension(nullptr);
    struct Case {
        int32_t code;
        char const* name;
    };
    // 15 is the last own code and 16 the first one past the table, so the pair pins down the
    // bounds check; 4099 stands for codes far outside it.
    for (Case const c : {Case{0, "SUCCESS"}, Case{13, "INVALID_SYMBOL"}, Case{15, "PASSWORD_CHANGE_TOO_SOON"},
                         Case{16, ""}, Case{4099, ""}}) {
        // EXPECT_STREQ treats null and an empty string as different, so a null name is turned into
        // an empty one first.
        String const text = extension.error_string(static_cast<ErrorValue>(c.code));
        EXPECT_STREQ(text.name() != nullptr ? text.name() : "", c.name) << c.code;
    }
}

TEST_F(Commands, a_new_account_gets_a_current_hash_and_the_server_entry_of_its_own_domain) {
    ASSERT_EQ(add_user("bob", "pw"), 0u);
    Value const record = value("USERS::bob");
    EXPECT_EQ(json_text(record["ALGORITHM"]), "3");
    EXPECT_EQ(json_text(record["ITERATIONS"]), "2");
    EXPECT_EQ(json_text(record["MEMORY_COST"]), "19456");
    EXPECT_EQ(json_text(record["PARALLELISM"]), "1");
    EXPECT_EQ(record["SALT"].binary_view().size, 64u);
    EXPECT_EQ(json_text(record["ENABLED"]), "true");
    // The entry lives in the server's domain, and its path carries the extension's domain between
    // the prefix and the name, as user_group_path builds it.
    EXPECT_EQ(json_text(value("USERGROUPUSERS::OrvixUserManagement::bob", kServerDomain)),
              R"({"USERGROUPUSERS_GROUPS":["__SystemUsers"]})");
    EXPECT_EQ(login("bob", "pw"), ErrorValue::SUCCESS);

    bool logged = false;
    // The host records other messages too, so the loop looks for the name anywhere instead of
    // expecting it at a fixed position.
    for (SentEntry const& entry : host_.messages()) logged |= entry.name == "MSG_ADDUSER_SUCCESS";
    EXPECT_TRUE(logged);
}

TEST_F(Commands, a_scheme_two_record_verifies_and_is_upgraded_at_login) {
    // The hash comes from Python's hashlib, so the check runs against an independent PBKDF2
    // implementation and not against the extension's own. Password, salt and iteration count must
    // match the record written below.
    std::string const hash =
        run_program("/usr/bin/python3 -c 'import hashlib; "
                    "print(hashlib.pbkdf2_hmac(\"sha512\", b\"legacy\", bytes.fromhex(\"a1b2c3d4\"), 600000).hex())'");
    ASSERT_EQ(set("USERS::old", R"({"ENABLED": true, "ALGORITHM": 2, "ITERATIONS": 600000, "SALT": "obLD1A==",
                                    "PASSWORD": ")" +
                                    hash + R"("})"),
              ErrorValue::SUCCESS);
    // The salt is given as text but has to arrive as the four raw bytes used for the hash;
    // otherwise the login below would fail for the wrong reason.
    ASSERT_EQ(value("USERS::old::SALT").binary_view().size, 4u);
    // The hint names the account whose hash is outdated.
    EXPECT_TRUE(eventually([&] {
        for (SentEntry const& entry : host_.events()) {
            if (entry.name == "CONFIGURATION_HINT" && entry.parameters.find("old") != std::string::npos) return true;
        }
        return false;
    }));

    // A failed login must leave the old scheme in place: a new hash can only be computed from the
    // right password.
    EXPECT_EQ(login("old", "wrong"), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(json_text(value("USERS::old::ALGORITHM")), "2");
    // This login verifies against the old hash and then replaces it. The last login of the test
    // uses the same password against the new hash, which proves that the upgrade stored a usable
    // record.
    EXPECT_EQ(login("old", "legacy"), ErrorValue::SUCCESS);
    Value const record = value("USERS::old");
    EXPECT_EQ(json_text(record["ALGORITHM"]), "3");
    EXPECT_EQ(json_text(record["ITERATIONS"]), "2");
    EXPECT_EQ(json_text(record["MEMORY_COST"]), "19456");
    EXPECT_EQ(json_text(record["PARALLELISM"]), "1");
    EXPECT_EQ(record["SALT"].binary_view().size, 64u);
    // The record was written without this member, so the upgrade has added it.
    EXPECT_EQ(json_text(record["TWO_FACTOR_AUTHENTICATION_ENABLED"]), "true");
    EXPECT_EQ(login("old", "legacy"), ErrorValue::SUCCESS);
}

TEST_F(Commands, history_of_two_after_three_changes_keeps_the_two_newest_and_refuses_them) {
    ASSERT_EQ(set("PASSWORD_HISTORY_SIZE", "2"), ErrorValue::SUCCESS);
    ASSERT_EQ(add_user("bob", "p0"), 0u);
    std::vector<std::string> hashes{value("USERS::bob::PASSWORD").get_string()};
    for (char const* next : {"p1", "p2", "p3"}) {
        age_last_change("bob");
        // The list holds one hash per password so far, so its size minus one is the number of the
        // current password: with one hash it is p0, with three it is p2.
        std::string const current = "p" + std::to_string(hashes.size() - 1);
        Command const answer = change_password("bob", current, next);
        ASSERT_EQ(answer.extension_result(), 0u) << next << " " << answer.reason();
        hashes.push_back(value("USERS::bob::PASSWORD").get_string());
    }
    Value const history = value("USERS::bob::PASSWORD_HISTORY");
    ASSERT_EQ(history.size(), 2u);
    // After the three changes p3 is current, and the history runs from newest to oldest: p2 at
    // index 0, p1 at index 1. The hash of p0 has dropped out.
    EXPECT_EQ(std::string(history[0]["hash"].get_string()), hashes[2]);
    EXPECT_EQ(std::string(history[1]["hash"].get_string()), hashes[1]);

    struct Case {
        char const* password;
        uint32_t code;
    };
    // The accepted p0 has to come last, because it replaces p3, which each round gives as the
    // current password.
    for (Case const c : {Case{"p2", 14}, Case{"p1", 14}, Case{"p0", 0}}) {
        // Without this, code 15 for a change made too soon could take the place of the expected
        // answer.
        age_last_change("bob");
        Command const answer = change_password("bob", "p3", c.password);
        EXPECT_EQ(answer.extension_result(), c.code) << c.password;
        if (c.code == 0) {
            EXPECT_TRUE(answer.reason() == nullptr || *answer.reason() == '\0');
        } else {
            EXPECT_STREQ(answer.reason(), "The password has been used recently. Please choose a different password.");
        }
    }
}

TEST_F(Commands, a_second_change_within_five_minutes_is_refused_only_with_a_history) {
    struct Case {
        char const* history;
        uint32_t second;
    };
    // The same two quick changes run once without and once with a history. In the second round
    // add_user sets the existing account back to a1, so both rounds start from the same password.
    for (Case const c : {Case{"0", 0}, Case{"3", 15}}) {
        ASSERT_EQ(set("PASSWORD_HISTORY_SIZE", c.history), ErrorValue::SUCCESS);
        ASSERT_EQ(add_user("amy", "a1"), 0u);
        // Only the change to a2 is meant to be recent when a3 is tried.
        age_last_change("amy");
        ASSERT_EQ(change_password("amy", "a1", "a2").extension_result(), 0u);
        Command const second = change_password("amy", "a2", "a3");
        EXPECT_EQ(second.extension_result(), c.second) << c.history;
        if (c.second == 15) {
            EXPECT_STREQ(second.reason(),
                         "Password was changed too recently. Please wait 5 minutes before changing it again.");
        }
    }
}

TEST_F(Commands, the_rules_refuse_in_their_order_and_the_blacklist_follows_the_configuration) {
    // Lines end with CRLF and the text with a line feed, so the empty password is forbidden too.
    ASSERT_EQ(set("PASSWORD_BLACKLIST", R"("Secret1!\r\nshort\r\n")"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_MINIMUM_LENGTH", "6"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_FORCE_COMPLEX", "1"), ErrorValue::SUCCESS);
    struct Case {
        char const* password;
        uint32_t code;
    };
    Case const cases[] = {
        {"short", 10},     // too short and blacklisted: the length comes first
        {"Secret1!", 11},  // blacklisted, the line without its carriage return
        {"sECRET1!", 0},   // another letter case is another password
        {"Secret12", 12},  // no punctuation
        {"ÄÖÜäöü1!", 0},   // letters beyond ASCII count for their classes
        {"ÄÖÜÉ12!", 12},   // no lower-case letter
        {"äöüß12!", 12},   // no upper-case letter
    };
    // The rounds share one account name, so after the first accepted password the later ones apply
    // to an account that already exists.
    for (Case const& c : cases) EXPECT_EQ(add_user("rule", c.password), c.code) << c.password;
    // A password of four two-byte letters has eight bytes.
    ASSERT_EQ(set("PASSWORD_FORCE_COMPLEX", "0"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_MINIMUM_LENGTH", "8"), ErrorValue::SUCCESS);
    EXPECT_EQ(add_user("rule", "äöüß"), 0u);
    // With no minimum length, the empty password gets past the length rule and reaches the
    // blacklist, which answers 11.
    ASSERT_EQ(set("PASSWORD_MINIMUM_LENGTH", "0"), ErrorValue::SUCCESS);
    EXPECT_EQ(add_user("rule", ""), 11u);
    // Once the blacklist is emptied, the same empty password is refused as a bad parameter, code
    // 4. The blacklist is therefore asked before that check.
    ASSERT_EQ(set("PASSWORD_BLACKLIST", R"("")"), ErrorValue::SUCCESS);
    EXPECT_EQ(add_user("rule", ""), 4u);
}

TEST_F(Commands, complexity_rules_for_clients) {
    ASSERT_EQ(set("PASSWORD_FORCE_COMPLEX", "1"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_MINIMUM_LENGTH", "12"), ErrorValue::SUCCESS);
    Command const answer = run("GetComplexityRules", Value(), session_of("bob"));
    EXPECT_EQ(answer.extension_result(), 0u);
    // With both settings active there are five rules: the minimum length and four more for
    // complexity.
    EXPECT_EQ(answer.read_value().size(), 5u);
    // The configured 12 must appear twice, in the pattern and as the parameter for the translated
    // text.
    EXPECT_EQ(json_text(answer.read_value()["RULE_MINIMUM_LENGTH"]["regex"]), R"(".{12,}")");
    EXPECT_EQ(json_text(answer.read_value()["RULE_MINIMUM_LENGTH"]["localizationParameters"]), R"({"0":12})");
    // The doubled backslash is JSON escaping; the pattern itself contains a single one.
    EXPECT_EQ(json_text(answer.read_value()["RULE_CONTAINS_DIGIT"]), R"({"regex":".*\\p{Nd}+.*"})");

    ASSERT_EQ(set("PASSWORD_FORCE_COMPLEX", "0"), ErrorValue::SUCCESS);
    ASSERT_EQ(set("PASSWORD_MINIMUM_LENGTH", "0"), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(run("GetComplexityRules", Value(), session_of("bob")).read_value()), "{}");
}

// Names that differ from AddUser only in letter case are unknown commands, as is the empty name.
// All of them answer 13, and the valid request they carry must not create an account.
TEST_F(Commands, names_match_exactly) {
    for (char const* name : {"adduser", "ADDUSER", "Unknown", ""}) {
        Command const answer = run(name, R"({"userName": "x", "password": "y"})", session_of("admin"));
        EXPECT_EQ(answer.extension_result(), 13u) << name;
        EXPECT_STREQ(answer.reason(),
                     "Unknown command. Command handler missing. Please check the version of the extension.");
    }
    EXPECT_FALSE(value("USERS::x").isset());
}

TEST_F(Commands, list_remove_rename_and_enable) {
    ASSERT_EQ(add_user("bob", "pw"), 0u);
    ASSERT_EQ(add_user("carol", "pw"), 0u);
    // Written straight into the configuration without an ENABLED member, this account must later
    // be listed as disabled.
    ASSERT_EQ(set("USERS::nolabel", R"({"PASSWORD": "00"})"), ErrorValue::SUCCESS);
    Value const auto_login("bob");
    // AUTO_LOGINUSER belongs to the server's domain, so it needs a context of that domain and not
    // the extension's.
    Context server(kServerDomain);
    server.session().set_endpoint_info(EndpointInfo::Internal);
    ASSERT_EQ(host_.set_config_value(server, "AUTO_LOGINUSER", &auto_login), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(run("ListUsers", Value(), session_of("admin")).read_value()),
              R"(["__SystemAdministrator","bob","carol","nolabel"])");
    EXPECT_EQ(run("DisableUser", R"("carol")", session_of("admin")).extension_result(), 0u);
    EXPECT_EQ(json_text(run("ListDisabledUsers", Value(), session_of("admin")).read_value()), R"(["carol","nolabel"])");

    // The target name is taken, which answers 9; an unknown source name answers 3 just below.
    Command const taken =
        run("RenameUser", R"({"currentUserName": "bob", "newUserName": "carol"})", session_of("admin"));
    EXPECT_EQ(taken.extension_result(), 9u);
    EXPECT_EQ(run("RenameUser", R"({"currentUserName": "nobody", "newUserName": "x"})", session_of("admin"))
                  .extension_result(),
              3u);

    // Makes the host fail the rename of the account entry. The command must then answer 8 and
    // leave the entry in the server's domain under the old name, so that the two stay in step.
    host_.fail_account_rename = true;
    EXPECT_EQ(run("RenameUser", R"({"currentUserName": "bob", "newUserName": "robert"})", session_of("admin"))
                  .extension_result(),
              8u);
    EXPECT_TRUE(value("USERGROUPUSERS::OrvixUserManagement::bob", kServerDomain).isset()) << "renamed back";
    host_.fail_account_rename = false;

    EXPECT_EQ(run("RenameUser", R"({"currentUserName": "bob", "newUserName": "robert"})", session_of("admin"))
                  .extension_result(),
              0u);
    EXPECT_TRUE(value("USERS::robert").isset());
    EXPECT_FALSE(value("USERS::bob").isset());
    EXPECT_TRUE(value("USERGROUPUSERS::OrvixUserManagement::robert", kServerDomain).isset());
    // The automatic login named bob, so the rename has to carry it along.
    EXPECT_EQ(json_text(value("AUTO_LOGINUSER", kServerDomain)), R"("robert")");
    // The old password still works under the new name, so the record moved with its hash and salt.
    EXPECT_EQ(login("robert", "pw"), ErrorValue::SUCCESS);

    // Removing the account must also remove its entry in the server's domain. A second removal
    // finds no account and answers 3.
    EXPECT_EQ(run("RemoveUser", R"("robert")", session_of("admin")).extension_result(), 0u);
    EXPECT_FALSE(value("USERS::robert").isset());
    EXPECT_FALSE(value("USERGROUPUSERS::OrvixUserManagement::robert", kServerDomain).isset());
    EXPECT_EQ(run("RemoveUser", R"("robert")", session_of("admin")).extension_result(), 3u);
}

}  // namespace
}  // namespace OrvixSrv::UserTesting
