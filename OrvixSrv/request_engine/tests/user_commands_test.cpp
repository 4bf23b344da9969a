// The user commands: adding and changing a user through its authentication domain and the server
// configuration, the session user's own settings and password, removing a user, the defaults, and the
// listings of groups, user names and users.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/user_settings.h"
#include "user_commands.h"
#include "user_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::UserFixture;

// Drives the user command handlers and checks each outcome in up to three places: the answer, the
// server configuration read back through server_value, and the commands the Auth listener
// recorded. SetUp seeds the configuration and registers Auth before each test body, so tests do
// not depend on each other, but the cases within one test share state and build on earlier ones.
// ask_as sends a whole request from a session to its answer. call invokes one handler directly,
// with the login requirement and the user groups passed in as arguments. Recorded calls accumulate
// over a test, so counts and indexes are totals since its start.
class UserCommands : public UserFixture {};

TEST_F(UserCommands, add_or_change_user_names_one_user_of_a_domain_and_changes_its_settings) {
    std::string const root = add_session("Auth", "root");
    struct Case {
        char const* label;
        char const* write_value;
        ErrorValue result;
        char const* read;  // the answer's text, or null when it is not looked at
    };
    // The separator case shows why both parts are checked: domain Auth::anna and name
    // USERGROUPUSERS_GROUPS would join to USERGROUPUSERS::Auth::anna::USERGROUPUSERS_GROUPS, which
    // is the group list of anna and not the entry of a user. The one successful case comes last
    // and is the only one that writes.
    Case const cases[] = {
        {"a qualified name", R"({"userName": "Auth::anna", "domain": "Auth"})", ErrorValue::INVALID_PARAMETER, nullptr},
        {"no domain", R"({"userName": "anna"})", ErrorValue::INVALID_PARAMETER, nullptr},
        {"no object", R"("Auth::anna")", ErrorValue::INVALID_PARAMETER, nullptr},
        // Parts that would put the entry somewhere else in the configuration.
        {"an empty name", R"({"userName": "", "domain": "Auth"})", ErrorValue::INVALID_PARAMETER, nullptr},
        {"a domain with the separator", R"({"userName": "USERGROUPUSERS_GROUPS", "domain": "Auth::anna"})",
         ErrorValue::INVALID_PARAMETER, nullptr},
        {"a user without an entry", R"({"userName": "nobody", "domain": "Auth"})", ErrorValue::NO_MATCHES, nullptr},
        // Without "parameters" the settings are written as given, groups included.
        {"settings", R"({"userName": "bob", "domain": "Auth", "settings": {"groups": ["ops"], "locale": "fr"}})",
         ErrorValue::SUCCESS, R"({"settings":{"groups":["ops"],"locale":"fr"}})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The write value is pasted in as raw JSON, so each case can also give something that is
        // no object; the closing brace of the command is added here.
        Command const answer = ask_as(
            std::string(R"({"symbol": "AddOrChangeUser", "writeValue": )") + c.write_value + "}", root, "Auth::root");
        EXPECT_EQ(answer.server_result(), c.result);
        if (c.read != nullptr) {
            EXPECT_EQ(json_text(answer.read_value()), c.read);
        }
    }
    // The seed gives bob the group viewers, so finding only ops proves that the list was replaced
    // and not extended.
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::bob::USERGROUPUSERS_GROUPS")), R"(["ops"])");
    // No case carries "parameters", and without them the command stays in the server configuration
    // and sends the domain nothing.
    EXPECT_TRUE(auth_.calls().empty());
}

// The path with "parameters" has two steps: the domain's AddUser runs first, then the settings are
// written to the user's entry. The listener only echoes its write value and creates no entry; the
// settings land in the entry that the seed already holds for anna.
TEST_F(UserCommands, add_or_change_user_with_parameters_adds_the_user_in_its_domain_as_the_caller) {
    std::string const root = add_session("Auth", "root");
    Command const answer = ask_as(R"({"symbol": "AddOrChangeUser", "writeValue": {"userName": "anna",
        "domain": "Auth", "parameters": {"password": "secret", "userName": "other"},
        "settings": {"timeZone": "CET"}}})",
                                  root, "Auth::root");
    EXPECT_EQ(answer.server_result(), ErrorValue::SUCCESS);
    // The domain's answer, and the user's settings under "settings".
    ConstValueRef const read = answer.read_value();
    // The password appears in the answer only because the test listener returns the AddUser write
    // value as its read value.
    EXPECT_EQ(json_text(read["password"]), R"("secret")");
    EXPECT_EQ(json_text(read["settings"]["timeZone"]), R"("CET")");
    // The request set the time zone alone. The locale comes from the seeded entry, so "settings"
    // answers the user's settings after the change and not just the members that were sent.
    EXPECT_EQ(json_text(read["settings"]["locale"]), R"("en-GB")");
    std::vector<Testing::AuthDomainListener::Call> const calls = auth_.calls();
    // An assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mapping, "AddUser");
    // The outer userName wins over the one inside "parameters": "other" was sent there, "anna"
    // arrives. The domain therefore adds the same user whose settings are changed afterwards.
    EXPECT_EQ(json_text(calls[0].write_value), R"({"password":"secret","userName":"anna"})");
    // The domain sees the caller's session, not the server's.
    EXPECT_EQ(calls[0].session, root);

    // Parameters that are no object go to the domain unchanged.
    Command const plain = ask_as(
        R"({"symbol": "AddOrChangeUser", "writeValue": {"userName": "anna", "domain": "Auth", "parameters": "x"}})",
        root, "Auth::root");
    EXPECT_EQ(plain.server_result(), ErrorValue::SUCCESS);
    ASSERT_EQ(auth_.calls().size(), 2u);
    // There is no object to put a userName into, so the text "x" arrives as it was. Index 1 is
    // this request, since index 0 still holds the AddUser call from above.
    EXPECT_EQ(json_text(auth_.calls()[1].write_value), R"("x")");
}

// Clara's group clerks has SYMBOLACCESS 3 but sets Auth.AddUser to 0, so she gets through to
// AddOrChangeUser and is stopped at the inner command. Running that inner command with the
// server's own rights would let her add users.
TEST_F(UserCommands, add_or_change_user_runs_the_domains_add_user_with_the_callers_rights) {
    // Clara may run AddOrChangeUser but not the domain's AddUser.
    std::string const clara = add_session("Auth", "clara");
    Command const refused = ask_as(R"({"symbol": "AddOrChangeUser", "writeValue": {"userName": "anna",
        "domain": "Auth", "parameters": {"password": "secret"}, "settings": {"groups": ["__SystemAdministrators"]}}})",
                                   clara, "Auth::clara");
    EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    // The listener records a command before it decides on it, so an empty list means that the
    // access check stopped AddUser ahead of the domain.
    EXPECT_TRUE(auth_.calls().empty());
    // The groups sent along must not be written either, or a refused request would still have made
    // anna an administrator.
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_GROUPS")),
              R"(["__SystemUsers","retired"])");

    // A domain that refuses the user: its result and reason, and no settings written.
    auth_.refusal = 0x4711;
    std::string const root = add_session("Auth", "root");
    Command const failed = ask_as(R"({"symbol": "AddOrChangeUser", "writeValue": {"userName": "anna",
        "domain": "Auth", "parameters": {"password": "x"}, "settings": {"timeZone": "CET"}}})",
                                  root, "Auth::root");
    // The domain's own code comes through unchanged as the extension result, together with its
    // reason, so the caller can tell why the domain refused.
    EXPECT_EQ(failed.extension_result(), 0x4711u);
    EXPECT_STREQ(failed.reason(), "refused by the domain");
    // CET was requested and the seeded UTC is still there: settings are written only after the
    // domain has accepted the user.
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_TIMEZONE")), R"("UTC")");
}

// The session user may change some settings but not those an administrator decides on. Groups and
// automatic logoff are refused with UNEXPECTED_FIELD, while an unknown member such as
// somethingElse does not stop the time zone beside it from being written.
TEST_F(UserCommands, change_user_settings_changes_only_the_users_own_settings) {
    std::string const anna = add_session("Auth", "anna");
    struct Case {
        char const* label;
        char const* write_value;
        ErrorValue result;
        char const* read;
    };
    // The read has to stay ahead of the time zone case, since it expects the seeded UTC and that
    // case changes it to CET.
    Case const cases[] = {
        {"a read", "null", ErrorValue::SUCCESS,
         R"({"USERGROUPUSERS_GROUPS":["__SystemUsers","retired"],"USERGROUPUSERS_LOCALE":"en-GB",)"
         R"("USERGROUPUSERS_TIMEFORMATLOCALE":"en-GB","USERGROUPUSERS_TIMEZONE":"UTC",)"
         R"("USERGROUPUSERS_AUTO_LOGOFF":"PT1H"})"},
        {"the groups", R"({"groups": ["__SystemAdministrators"]})", ErrorValue::UNEXPECTED_FIELD, nullptr},
        {"the automatic logoff", R"({"autoLogoff": "PT9H"})", ErrorValue::UNEXPECTED_FIELD, nullptr},
        {"the time zone", R"({"timeZone": "CET", "somethingElse": 1})", ErrorValue::SUCCESS, nullptr},
        {"no password at all", R"({"changePassword": {}})", ErrorValue::INVALID_PARAMETER, nullptr},
        {"the same password", R"({"changePassword": {"currentPassword": "a", "newPassword": "a"}})",
         ErrorValue::INVALID_PARAMETER, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const answered =
            call(&change_user_settings_command,
                 std::string(R"({"symbol": "ChangeUserSettings", "writeValue": )") + c.write_value + "}", anna,
                 "Auth::anna", true, R"(["__SystemUsers"])");
        EXPECT_EQ(answered.result, c.result);
        if (c.read != nullptr) {
            Value expected = json_value(c.read);
            // The expected settings are spelled with their configuration names and pass through
            // user_settings_to_value, which gives them the member names of an answer. The
            // comparison thus checks which settings are answered, not the conversion itself.
            EXPECT_EQ(json_text(answered.command.read_value()), json_text(user_settings_to_value(expected)));
        }
    }
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_TIMEZONE")), R"("CET")");
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_GROUPS")),
              R"(["__SystemUsers","retired"])");
    // The refused password changes never reached the domain.
    EXPECT_TRUE(auth_.calls().empty());
}

// The first and last cases for gina differ only in auth_required: the same time zone change gives
// INSUFFICIENT_ACCESS when a login is required and SUCCESS when it is not.
TEST_F(UserCommands, change_user_settings_refuses_a_guest_or_a_user_without_groups_a_change_but_not_a_read) {
    struct Case {
        char const* user;
        char const* write_value;
        bool auth_required;
        ErrorValue result;
    };
    Case const cases[] = {
        {"gina", R"({"timeZone": "CET"})", true, ErrorValue::INSUFFICIENT_ACCESS},
        {"nogroups", R"({"timeZone": "CET"})", true, ErrorValue::INSUFFICIENT_ACCESS},
        {"gina", "null", true, ErrorValue::SUCCESS},
        // Without a login nobody is a guest here.
        {"gina", R"({"timeZone": "CET"})", false, ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.write_value);
        // The id is made from domain and name, so gina's three cases add a session under the same
        // id, session-of-Auth-gina, and add_session expects success each time.
        std::string const session = add_session("Auth", c.user);
        auto const answered =
            call(&change_user_settings_command,
                 std::string(R"({"symbol": "ChangeUserSettings", "writeValue": )") + c.write_value + "}", session,
                 std::string("Auth::") + c.user, c.auth_required, R"(["__SystemGuests"])");
        EXPECT_EQ(answered.result, c.result);
    }
    // Without a login and without a user of the session, the built-in system user is asked for.
    auto const system = call(&change_user_settings_command, R"({"symbol": "ChangeUserSettings"})");
    EXPECT_EQ(system.result, ErrorValue::SUCCESS);
    // The locale "en" is that of __SystemUser under OrvixUserManagement in the seed, which shows
    // whose entry was read.
    EXPECT_EQ(json_text(system.command.read_value()["locale"]), R"("en")");
}

// The forced change is kept twice, in the live session and in the user's configuration entry. A
// successful password change has to clear both: a flag left in the entry would outlast this
// session, and one left in the session would still mark it as forced.
TEST_F(UserCommands, a_password_change_runs_in_the_domain_and_clears_the_forced_change) {
    std::string const anna = add_session("Auth", "anna", true);
    // Sets the flag in the configuration entry; add_session above has set it only in the session
    // record. Without this the later check for false would not show that anything was cleared.
    ASSERT_EQ(host_.config_handler().set_force_password_change(host_.server_context(),
                                                               [] {
                                                                   SessionData record;
                                                                   record.user_name = "anna";
                                                                   record.auth_domain = "Auth";
                                                                   record.force_password_change = true;
                                                                   return record;
                                                               }()),
              ErrorValue::SUCCESS);
    // Password and locale travel in one request, so it shows both that the domain receives only
    // the changePassword object and that the remaining settings are written by the server itself.
    auto const changed = call(&change_user_settings_command, R"({"symbol": "ChangeUserSettings", "customerData": "c1",
        "writeValue": {"changePassword": {"currentPassword": "old", "newPassword": "new"}, "locale": "de"}})",
                              anna, "Auth::anna", true, R"(["__SystemUsers"])");
    EXPECT_EQ(changed.result, ErrorValue::SUCCESS);
    std::vector<Testing::AuthDomainListener::Call> const calls = auth_.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mapping, "ChangePassword");
    EXPECT_EQ(calls[0].session, anna);
    EXPECT_EQ(json_text(calls[0].write_value), R"({"currentPassword":"old","newPassword":"new"})");
    SessionData record;
    Session session;
    session.set_id(anna.c_str());
    // Reads the record back from the session manager by id, because the handler changes the stored
    // session and not a copy held by the test.
    ASSERT_EQ(host_.sessions().get_session_data(session, record), ErrorValue::SUCCESS);
    EXPECT_FALSE(record.force_password_change);
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE")), "false");
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_LOCALE")), R"("de")");

    // A change the domain refuses is not reported as success, and the settings stay.
    auth_.refusal = 0x21;
    auto const refused = call(&change_user_settings_command, R"({"symbol": "ChangeUserSettings",
        "writeValue": {"changePassword": {"currentPassword": "new", "newPassword": "newer"}, "locale": "fr"}})",
                              anna, "Auth::anna", true, R"(["__SystemUsers"])");
    // Only the failure and the domain's reason are fixed here, not which error value the handler
    // returns.
    EXPECT_NE(refused.result, ErrorValue::SUCCESS);
    EXPECT_STREQ(refused.command.reason(), "refused by the domain");
    // The locale is still "de" from the first request although "fr" was sent: the password change
    // runs first, and its refusal stops the settings from being written.
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_LOCALE")), R"("de")");
}

// Removal also has two steps, the account in the domain and then the entry in the configuration.
// Auth has a RemoveUser symbol whose schema takes a string, so both steps run there; Desk has
// none, so only the entry of dave is removed.
TEST_F(UserCommands, remove_user_removes_the_account_in_its_domain_and_the_users_entry) {
    std::string const root = add_session("Auth", "root");
    struct Case {
        char const* label;
        char const* write_value;
        ErrorValue result;
        char const* removed;  // the entry that is gone afterwards, or null
        std::size_t domain_calls;
    };
    Case const cases[] = {
        {"qualified", R"("Auth::bob")", ErrorValue::SUCCESS, "USERGROUPUSERS::Auth::bob", 1},
        {"by its members", R"({"userName": "olga", "domain": "Auth"})", ErrorValue::SUCCESS,
         "USERGROUPUSERS::Auth::olga", 1},
        // A domain without a RemoveUser that takes a name: only the entry goes.
        {"a domain without the removal", R"("Desk::dave")", ErrorValue::SUCCESS, "USERGROUPUSERS::Desk::dave", 0},
        {"a bare name", R"("anna")", ErrorValue::INVALID_PARAMETER, nullptr, 0},
        {"an empty name", R"("Auth::")", ErrorValue::INVALID_PARAMETER, nullptr, 0},
        // A name that reaches below a user's entry removes nothing.
        {"a member of an entry", R"("Auth::anna::USERGROUPUSERS_GROUPS")", ErrorValue::INVALID_PARAMETER, nullptr, 0},
        {"a domain with the separator", R"({"userName": "USERGROUPUSERS_LOCALE", "domain": "Auth::anna"})",
         ErrorValue::INVALID_PARAMETER, nullptr, 0},
    };
    // Running total of the domain calls expected so far. It reaches 2 after bob and olga and must
    // stay there, so a refused name that still reached the domain would show at its own case.
    std::size_t calls = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const answered =
            call(&remove_user_command, std::string(R"({"symbol": "RemoveUser", "writeValue": )") + c.write_value + "}",
                 root, "Auth::root", true, R"(["__SystemAdministrators"])");
        EXPECT_EQ(answered.result, c.result);
        if (c.removed != nullptr) {
            // Reading a path that does not exist gives a Null value, which is how the tests
            // recognise a removed entry.
            EXPECT_EQ(server_value(c.removed).type(), ValueType::Null);
        }
        calls += c.domain_calls;
        EXPECT_EQ(auth_.calls().size(), calls);
    }
    ASSERT_FALSE(auth_.calls().empty());
    EXPECT_EQ(auth_.calls()[0].mapping, "RemoveUser");
    // The domain receives the bare name: "Auth::bob" is split, Auth selects the domain and "bob"
    // is the write value.
    EXPECT_EQ(json_text(auth_.calls()[0].write_value), R"("bob")");
    EXPECT_EQ(auth_.calls()[0].session, root);
    // Two refused cases pointed into anna's entry, so her groups must have survived the whole
    // table.
    EXPECT_EQ(json_text(server_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_GROUPS")),
              R"(["__SystemUsers","retired"])");
}

// The domain may delete the entry itself while it handles RemoveUser, so the handler can find
// nothing left to remove in its second step. That counts as done, because the account was removed
// by this very command.
TEST_F(UserCommands, remove_user_is_done_when_the_domain_took_the_users_entry_with_its_account) {
    // As the user management does: the account's removal deletes the user's entry of the server configuration.
    auth_.on_remove = [this](Command& command) {
        // The write value is the bare name, so for "Auth::bob" the path becomes
        // USERGROUPUSERS::Auth::bob.
        std::string const path =
            std::string("USERGROUPUSERS::Auth::") + std::as_const(command).write_value().get_string();
        // Writing nullopt deletes the member at the path.
        EXPECT_EQ(host_.config_handler().write_value(host_.server_context(), path, std::nullopt).result(),
                  ErrorValue::SUCCESS);
    };
    std::string const root = add_session("Auth", "root");
    auto const removed = call(&remove_user_command, R"({"symbol": "RemoveUser", "writeValue": "Auth::bob"})", root,
                              "Auth::root", true, R"(["__SystemAdministrators"])");
    EXPECT_EQ(removed.result, ErrorValue::SUCCESS);
    // The entry that was already gone must not leave an error text on a successful answer.
    EXPECT_STREQ(removed.command.reason(), "");
    EXPECT_EQ(server_value("USERGROUPUSERS::Auth::bob").type(), ValueType::Null);

    // Without a removal in the domain, a user that has no entry is not found.
    auto const unknown = call(&remove_user_command, R"({"symbol": "RemoveUser", "writeValue": "Desk::nobody"})", root,
                              "Auth::root", true, R"(["__SystemAdministrators"])");
    // Here the missing entry is an error: Desk has no RemoveUser, so nothing at all was removed
    // for this name.
    EXPECT_EQ(unknown.result, ErrorValue::ENTRY_NOT_FOUND);
}

// The domain goes first so that a refusal leaves everything as it was. In the other order a
// refused removal would leave an account in the domain without its entry in the configuration.
TEST_F(UserCommands, remove_user_keeps_the_entry_when_the_domain_refuses_or_the_caller_may_not) {
    std::string const root = add_session("Auth", "root");
    auth_.refusal = 0x31;
    auto const refused = call(&remove_user_command, R"({"symbol": "RemoveUser", "writeValue": "Auth::bob"})", root,
                              "Auth::root", true, R"(["__SystemAdministrators"])");
    EXPECT_NE(refused.result, ErrorValue::SUCCESS);
    EXPECT_STREQ(refused.command.reason(), "refused by the domain");
    // A user's entry is an object, so Struct means that it is still there.
    EXPECT_EQ(server_value("USERGROUPUSERS::Auth::bob").type(), ValueType::Struct);

    // Clara may not run the domain's RemoveUser: neither the account nor the entry goes.
    auth_.refusal = 0;
    std::string const clara = add_session("Auth", "clara");
    auto const denied = call(&remove_user_command, R"({"symbol": "RemoveUser", "writeValue": "Auth::bob"})", clara,
                             "Auth::clara", true, R"(["clerks"])");
    // With the listener's refusal reset to 0, the denial can only come from the access check:
    // clerks sets Auth.RemoveUser to 0.
    EXPECT_EQ(denied.result, ErrorValue::INSUFFICIENT_ACCESS);
    // The one call is root's refused attempt; clara's request added none.
    EXPECT_EQ(auth_.calls().size(), 1u);
    EXPECT_EQ(server_value("USERGROUPUSERS::Auth::bob").type(), ValueType::Struct);
}

// A configured default domain is named only while it can be used, that is, enabled and either
// loaded or initialised. Otherwise the answer falls back to OrvixUserManagement.
TEST_F(UserCommands, the_defaults_name_a_usable_authentication_domain_and_the_users_group) {
    struct Case {
        char const* label;
        char const* entry;
        DomainState state;
        char const* answer;
    };
    Case const cases[] = {
        {"initialised", R"({"NAME": "Ldap", "ENABLED": true})", DomainState::Initialized, "Ldap"},
        {"loaded", R"({"NAME": "Ldap", "ENABLED": true})", DomainState::Loaded, "Ldap"},
        {"still loading", R"({"NAME": "Ldap", "ENABLED": true})", DomainState::NotLoaded, "OrvixUserManagement"},
        {"disabled", R"({"NAME": "Ldap", "ENABLED": false})", DomainState::Initialized, "OrvixUserManagement"},
    };
    ASSERT_NO_FATAL_FAILURE(seed_server(2, R"({"DEFAULTAUTHEXTENSION": "Ldap"})"));
    // Ldap is configured as the default but no such domain is online yet, so the fallback is
    // answered.
    EXPECT_EQ(
        json_text(call(&default_auth_extension_command, R"({"symbol": "DefaultAuthExtension"})").command.read_value()),
        R"("OrvixUserManagement")");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const domain = std::make_shared<Testing::IdleExtension>(GuardedDomainData("Ldap", json_value(c.entry)));
        Testing::add_online_domain(host_, "Ldap", domain);
        // Set after the domain has been added, so that the state of the case is the one the
        // command finds.
        domain->set_state(c.state);
        auto const answered = call(&default_auth_extension_command, R"({"symbol": "DefaultAuthExtension"})");
        EXPECT_EQ(answered.result, ErrorValue::SUCCESS);
        // json_text gives a string with its quotes, so they are put around the expected name.
        EXPECT_EQ(json_text(answered.command.read_value()), std::string("\"") + c.answer + "\"");
    }
    EXPECT_EQ(json_text(call(&default_user_group_command, R"({"symbol": "DefaultUserGroup"})").command.read_value()),
              R"("__SystemUsers")");
}

TEST_F(UserCommands, the_listings_name_the_groups_and_the_users) {
    auto const groups = call(&list_user_groups_command, R"({"symbol": "ListUserGroups"})");
    EXPECT_EQ(groups.result, ErrorValue::SUCCESS);
    // All eight seeded groups are listed, including retired, which is disabled: the listing does
    // not filter by ENABLED.
    EXPECT_EQ(json_text(groups.command.read_value()),
              R"(["__SystemAdministrators","__SystemGuests","__SystemUsers","blocked","clerks","ops","retired",)"
              R"("viewers"])");

    // The built-in guest and system user are hidden; users of another domain than the default are qualified.
    // Members come in name order.
    auto const names = call(&list_user_names_command, R"({"symbol": "ListUserNames"})");
    EXPECT_EQ(names.result, ErrorValue::SUCCESS);
    // OrvixUserManagement is the default domain, so carol and __SystemAdministrator stand without
    // a prefix, while dave becomes Desk::dave. The user nogroups is listed too, as having groups
    // is no condition.
    EXPECT_EQ(json_text(names.command.read_value()),
              R"(["Auth::anna","Auth::bob","Auth::clara","Auth::gina","Auth::nogroups","Auth::olga","Auth::root",)"
              R"("Auth::zed","Desk::dave","__SystemAdministrator","carol"])");

    // An override replaces the whole member, so USERGROUPUSERS is now a number and no object. The
    // listing reports that as an error and does not answer an empty list.
    ASSERT_NO_FATAL_FAILURE(seed_server(0, R"({"USERGROUPUSERS": 5})"));
    EXPECT_EQ(call(&list_user_names_command, R"({"symbol": "ListUserNames"})").result, ErrorValue::INVALID_PARAMETER);
    // Seeding starts from the full settings again, so only USERGROUPS differs this time. A null
    // there counts as no groups and gives an empty list.
    ASSERT_NO_FATAL_FAILURE(seed_server(0, R"({"USERGROUPS": null})"));
    EXPECT_EQ(json_text(call(&list_user_groups_command, R"({"symbol": "ListUserGroups"})").command.read_value()), "[]");
}

// Each domain supplies only names, here "anna" and "bob"; the server adds the domain and the
// settings from its configuration to each of them.
TEST_F(UserCommands, list_users_asks_each_initialised_authentication_domain_that_serves_its_listing) {
    // Desk is an authentication domain too, but its listing symbol is served by another domain.
    auto const desk = std::make_shared<Testing::IdleExtension>(GuardedDomainData("Desk", Value()));
    // Desk would qualify by this flag, but the symbol Desk.ListUsers has the domain Auth. Asking
    // it would send the listing to Auth a second time and double its users.
    desk->set_auth_extension(true);
    Testing::add_online_domain(host_, "Desk", desk);
    std::string const root = add_session("Auth", "root");
    Command const listed = ask_as(R"({"symbol": "ListUsers", "version": 2})", root, "Auth::root");
    EXPECT_EQ(listed.server_result(), ErrorValue::SUCCESS);
    ConstValueRef const users = listed.read_value();
    ASSERT_EQ(users.type(), ValueType::Vector);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(json_text(users[0]["name"]), R"("anna")");
    EXPECT_EQ(json_text(users[0]["domain"]), R"("Auth")");
    EXPECT_EQ(json_text(users[0]["locale"]), R"("en-GB")");
    // Viewers is bob's seeded group; the listener answered nothing but his name.
    EXPECT_EQ(json_text(users[1]["groups"]), R"(["viewers"])");
    // One call shows that Auth was asked once, for itself and not for Desk.
    ASSERT_EQ(auth_.calls().size(), 1u);
    EXPECT_EQ(auth_.calls()[0].session, root);

    // Without an initialised authentication domain there is nobody to ask.
    auth_domain_->set_auth_extension(false);
    // Desk is still marked as an authentication domain here, but it does not serve its own
    // listing, so it does not count. The result is an error and not an empty list.
    EXPECT_EQ(ask_as(R"({"symbol": "ListUsers"})", root, "Auth::root").server_result(), ErrorValue::UNEXPECTED);
}

}  // namespace
}  // namespace OrvixSrv
