// Users and their groups in the server's "default": the merge of a user's settings with its refusals and its
// answer, one group's file access, a new membership and the flags the login path stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Strings = std::vector<std::string>;
using Testing::json_text;
using Testing::json_value;

// Drives the handler's user functions against one small set of users and judges each call by up to
// three things: the returned ErrorValue, the access calls that flow_ recorded, and the read value
// left in the command. anna has a full entry and ben an empty one, so changed and newly made
// members are both covered. The expectations rely on the stored users staying as given here during
// a test: after a case wrote Europe/Berlin, later cases still expect UTC. The file access test
// needs no fixture, since it calls a static function on a group parsed from JSON.
constexpr char kUsers[] = R"({"OrvixUserManagement": {
    "__SystemAdministrator": {"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]},
    "__SystemGuest": {"USERGROUPUSERS_GROUPS": ["__SystemGuests"]},
    "__SystemUser": {"USERGROUPUSERS_GROUPS": ["__SystemUsers"]},
    "anna": {"USERGROUPUSERS_GROUPS": ["__SystemUsers"], "USERGROUPUSERS_LOCALE": "de-DE",
             "USERGROUPUSERS_TIMEFORMATLOCALE": "de-CH", "USERGROUPUSERS_TIMEZONE": "UTC",
             "USERGROUPUSERS_AUTO_LOGOFF": "PT1H"},
    "ben": {}}})";

// anna's settings as the user commands answer them, with her time zone given.
std::string anna_settings(char const* time_zone) {
    // The result is compared as text, so the member names must stay in alphabetical order and
    // without spaces. Everything but the time zone repeats anna's entry in kUsers; a change there
    // needs the same change here.
    return std::string(R"({"autoLogoff":"PT1H","groups":["__SystemUsers"],"locale":"de-DE",)") +
           R"("timeFormatLocale":"de-CH","timeZone":")" + time_zone + R"("})";
}

class UserGroupUsers : public Testing::ShippedServerConfig {
protected:
    // Runs before each test, so each one begins with the users of kUsers whatever an earlier test
    // wrote.
    void SetUp() override {
        ShippedServerConfig::SetUp();
        set_server_value("USERGROUPUSERS", kUsers);
    }
    // The writes as the access check saw them: "<command> <options> <value>".
    Strings writes() const {
        // The list follows the order of the access calls and grows until the test clears
        // flow_.access_calls. An empty list therefore means that no write got as far as the access
        // check.
        Strings seen;
        for (Testing::FakeFlowHost::AccessCall const& call : flow_.access_calls) {
            seen.push_back(call.name + " " + std::to_string(call.options) + " " + call.write);
        }
        return seen;
    }
};

TEST_F(UserGroupUsers, merging_settings_refuses_before_writing_and_answers_with_the_users_settings) {
    // The common start of anna's expected writes: the path of her entry, the options and the space
    // before the value. The path ends at the user, so the value behind it has to be her whole
    // merged entry, not just the changed member.
    std::string const anna = "OrvixSrv.Config::USERGROUPUSERS::OrvixUserManagement::anna 128 ";
    struct Case {
        char const* name;
        char const* settings;
        char const* user;
        // When true, the time zone is accepted, while the groups and USERGROUPUSERS_FORCE_2FA_INIT
        // are refused with UNEXPECTED_FIELD. When false, ben gets both of the refused members.
        bool own_only;
        ErrorValue result;
        Strings writes;
        std::string answer;  // the read value afterwards; empty when it stays Null
    };
    // A refusal covers the whole call: the accepted time zone beside a refused flag yields no
    // write and no answer. An unchanged or empty merge still succeeds and answers, whereas a
    // missing entry gives NO_MATCHES even for empty settings, so the user is looked up in any
    // case.
    Case const cases[] = {
        {"a user's own setting is written once, with the whole entry",
         R"({"USERGROUPUSERS_TIMEZONE": "Europe/Berlin"})",
         "OrvixUserManagement::anna",
         true,
         ErrorValue::SUCCESS,
         {anna + R"({"USERGROUPUSERS_AUTO_LOGOFF":"PT1H","USERGROUPUSERS_GROUPS":["__SystemUsers"],)"
                 R"("USERGROUPUSERS_LOCALE":"de-DE","USERGROUPUSERS_TIMEFORMATLOCALE":"de-CH",)"
                 R"("USERGROUPUSERS_TIMEZONE":"Europe/Berlin"})"},
         anna_settings("Europe/Berlin")},
        {"the groups are no own setting",
         R"({"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]})",
         "OrvixUserManagement::anna",
         true,
         ErrorValue::UNEXPECTED_FIELD,
         {},
         ""},
        {"not even with their current value",
         R"({"USERGROUPUSERS_GROUPS": ["__SystemUsers"]})",
         "OrvixUserManagement::anna",
         true,
         ErrorValue::UNEXPECTED_FIELD,
         {},
         ""},
        {"a refused member keeps an accepted one unwritten",
         R"({"USERGROUPUSERS_TIMEZONE": "Europe/Berlin", "USERGROUPUSERS_FORCE_2FA_INIT": true})",
         "OrvixUserManagement::anna",
         true,
         ErrorValue::UNEXPECTED_FIELD,
         {},
         ""},
        {"a member the entry lacks is refused as well",
         R"({"USERGROUPUSERS_FORCE_2FA_INIT": true})",
         "OrvixUserManagement::ben",
         true,
         ErrorValue::UNEXPECTED_FIELD,
         {},
         ""},
        {"without the restriction, changed and new members are written",
         R"({"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"], "USERGROUPUSERS_FORCE_2FA_INIT": true})",
         "OrvixUserManagement::ben",
         false,
         ErrorValue::SUCCESS,
         {"OrvixSrv.Config::USERGROUPUSERS::OrvixUserManagement::ben 128 "
          R"({"USERGROUPUSERS_FORCE_2FA_INIT":true,"USERGROUPUSERS_GROUPS":["__SystemAdministrators"]})"},
         R"({"groups":["__SystemAdministrators"]})"},
        {"equal values write nothing",
         R"({"USERGROUPUSERS_TIMEZONE": "UTC"})",
         "OrvixUserManagement::anna",
         true,
         ErrorValue::SUCCESS,
         {},
         anna_settings("UTC")},
        {"empty settings write nothing and answer",
         "{}",
         "OrvixUserManagement::anna",
         true,
         ErrorValue::SUCCESS,
         {},
         anna_settings("UTC")},
        {"a user without an entry",
         R"({"USERGROUPUSERS_TIMEZONE": "UTC"})",
         "OrvixUserManagement::nobody",
         false,
         ErrorValue::NO_MATCHES,
         {},
         ""},
        {"a user without an entry, empty settings", "{}", "OtherAuth::anna", false, ErrorValue::NO_MATCHES, {}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases; without this the first case's write would show up in
        // the expectations of the later ones.
        flow_.access_calls.clear();
        // A new command per case begins with a Null read value, which is what lets "null" prove
        // that a refused call gave no answer.
        Command command("ChangeUserSettings");
        // With false as the last argument the settings become the read value itself; the next test
        // passes true and finds them under "settings".
        EXPECT_EQ(handler_.update_user_group_users(json_value(c.settings), c.user, command, c.own_only, false),
                  c.result);
        EXPECT_EQ(writes(), c.writes);
        EXPECT_EQ(json_text(Value(command.read_value())), c.answer.empty() ? "null" : c.answer);
    }
}

TEST_F(UserGroupUsers, the_answer_goes_under_settings_of_an_object_read_value_and_a_failed_write_is_returned) {
    struct Case {
        char const* read;
        std::string expected;
    };
    // A read value that is no object, here 5, is replaced by a new object. An object keeps its
    // other members, and only an old "settings" is overwritten.
    Case const cases[] = {
        {"5", R"({"settings":)" + anna_settings("UTC") + "}"},
        {R"({"kept": 1, "settings": "old"})", R"({"kept":1,"settings":)" + anna_settings("UTC") + "}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.read);
        Command command("ChangeUserSettings");
        command.set_read_value(json_value(c.read));
        // Null settings merge nothing, as "{}" does, and the call still answers with the user's
        // current settings.
        EXPECT_EQ(handler_.update_user_group_users(Value(), "OrvixUserManagement::anna", command, true, true),
                  ErrorValue::SUCCESS);
        EXPECT_EQ(json_text(Value(command.read_value())), c.expected);
    }

    // From here on the access check refuses each write, which stands for any failure on the way to
    // the configuration.
    flow_.on_access = [](Command&) { return ErrorValue::INSUFFICIENT_ACCESS; };
    Command command("ChangeUserSettings");
    // The time zone has to differ from the stored UTC: an equal value writes nothing, would not
    // reach the access check and would return SUCCESS.
    EXPECT_EQ(handler_.update_user_group_users(json_value(R"({"USERGROUPUSERS_TIMEZONE": "Asia/Tokyo"})"),
                                               "OrvixUserManagement::anna", command, true, false),
              ErrorValue::INSUFFICIENT_ACCESS);
    // The answer is given only after a successful write, so the read value is still Null.
    EXPECT_EQ(json_text(Value(command.read_value())), "null");
}

TEST_F(UserGroupUsers, a_new_membership_appends_once_and_the_login_flags_land_in_the_users_entry) {
    Context const caller("OrvixSrv");
    // anna is in this group already, so the call succeeds without a write and no duplicate is
    // appended.
    EXPECT_EQ(handler_.add_user_to_group(caller, "OrvixUserManagement", "__SystemUsers", "anna"), ErrorValue::SUCCESS);
    EXPECT_EQ(writes(), Strings{});
    EXPECT_EQ(handler_.add_user_to_group(caller, "OrvixUserManagement", "ops", "anna"), ErrorValue::SUCCESS);
    // A user without a group list gets one.
    EXPECT_EQ(handler_.add_user_to_group(caller, "OrvixUserManagement", "ops", "ben"), ErrorValue::SUCCESS);

    // The record names the user by domain and name, and these two select the entry that the flags
    // are written to. Only the password flag is set, so the 2FA flag is expected as false.
    SessionData record;
    record.auth_domain = "OrvixUserManagement";
    record.user_name = "anna";
    record.force_password_change = true;
    EXPECT_EQ(handler_.set_force_password_change(caller, record), ErrorValue::SUCCESS);
    EXPECT_EQ(handler_.set_force_2fa_init(caller, record), ErrorValue::SUCCESS);

    std::string const prefix = "OrvixSrv.Config::USERGROUPUSERS::OrvixUserManagement::";
    // These writes address a single member below the user, unlike the merge, which writes the
    // whole entry. The new group goes behind the existing ones, and a false flag is written too
    // although anna has no such member. The extra parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(writes(), (Strings{
                            prefix + R"(anna::USERGROUPUSERS_GROUPS 128 ["__SystemUsers","ops"])",
                            prefix + R"(ben::USERGROUPUSERS_GROUPS 128 ["ops"])",
                            prefix + "anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE 128 true",
                            prefix + "anna::USERGROUPUSERS_FORCE_2FA_INIT 128 false",
                        }));

    flow_.on_access = [](Command&) { return ErrorValue::INSUFFICIENT_ACCESS; };
    // The same membership is asked for again, and the refusal shows that it is not taken for a
    // duplicate: the earlier write was recorded but is not in the stored list.
    EXPECT_EQ(handler_.add_user_to_group(caller, "OrvixUserManagement", "ops", "anna"),
              ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(handler_.set_force_password_change(caller, record), ErrorValue::INSUFFICIENT_ACCESS);
}

TEST(GroupFileAccess, the_longest_rule_wins_with_exact_case_over_folded_and_equal_lengths_anded) {
    constexpr uint32_t kSensitive = ConfigHandler::kFileMatchCaseSensitiveOnly;
    constexpr uint32_t kFolded = ConfigHandler::kFileMatchIgnoredCase;
    struct Case {
        char const* group;
        char const* name;
        char const* path;
        // An upper bound on the group's own FILEACCESS, combined bit by bit. The administrators
        // are not bound by it: they get 3 even with 0 here.
        uint8_t default_access;
        uint32_t flags;
        uint8_t expected;
        // The flags are also an output: kFolded is set once a rule matched only by ignoring case,
        // even where an exact rule of the same length then decides.
        uint32_t flags_after;
    };
    // Access values are bit sets and are combined with AND. Two folded rules of equal length with
    // 3 and 2 give 3 & 2 = 2, and two exact ones with 3 and 1 give 1. Where no rule matches,
    // FILEACCESS 1 under a default of 2 gives 1 & 2 = 0, so nothing is left.
    Case const cases[] = {
        {R"({"FILES": {"/a": 1, "/a/b": 2}})", "ops", "/a/b/c", 3, 0, 2, 0},
        {R"({"FILES": {"/a": 1, "/a/b": 2}})", "ops", "/a/c", 3, 0, 1, 0},
        // A shorter rule after a longer match is not considered.
        {R"({"FILES": {"/a/b": 2, "/a": 1}})", "ops", "/a/b/c", 3, 0, 2, 0},
        // Of equal length, the exact-case rule wins over the folded one, whichever comes first.
        {R"({"FILES": {"/A": 1, "/a": 3}})", "ops", "/a/x", 3, 0, 3, kFolded},
        {R"({"FILES": {"/A": 1, "/a": 3}})", "ops", "/A/x", 3, 0, 1, kFolded},
        // Only folded matches, or only exact ones, of equal length: both rules count.
        {R"({"FILES": {"/A/B": 3, "\\A\\B": 2}})", "ops", "/a/b/c", 3, 0, 2, kFolded},
        {R"({"FILES": {"/a/b": 3, "\\a\\b": 1}})", "ops", "/a/b/c", 3, 0, 1, 0},
        // '/' and '\' are the same separator on either side.
        {R"({"FILES": {"\\a\\b": 2}})", "ops", "/a/b/c", 3, 0, 2, 0},
        {R"({"FILES": {"/a/b": 2}})", "ops", "\\a\\b\\c", 3, 0, 2, 0},
        // Case-sensitive matching only: a folded rule does not match, the group's default applies.
        {R"({"FILES": {"/A": 2}, "FILEACCESS": 1})", "ops", "/a/x", 3, kSensitive, 1, kSensitive},
        {R"({"FILES": {"/b": 2}, "FILEACCESS": 1})", "ops", "/a/x", 2, 0, 0, 0},
        {R"({"FILES": {}, "FILEACCESS": 3})", "ops", "/a/x", 1, 0, 1, 0},
        {R"({"FILEACCESS": 3})", "ops", "/a/x", 3, 0, 3, 0},
        // The administrators have full access whatever their entry says.
        {R"({"FILES": {}, "FILEACCESS": 0})", "__SystemAdministrators", "/a", 0, 0, 3, 0},
        {R"({"FILES": {"/a": 0}, "FILEACCESS": 0})", "__SystemAdministrators", "/a", 0, 0, 3, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.group) + " " + c.path);
        Value const group = json_value(c.group);
        // The function changes the flags it is given, so it gets a copy and the case keeps its
        // starting value.
        uint32_t flags = c.flags;
        EXPECT_EQ(ConfigHandler::group_file_access(ConstValueRef(group), c.name, c.path, c.default_access, flags),
                  c.expected);
        EXPECT_EQ(flags, c.flags_after);
    }
}

}  // namespace
}  // namespace OrvixSrv
