// The server's answers before a change of its own configuration: what it refuses (with the exact code and
// text a client gets), what it completes or protects in the incoming value, and what it leaves alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/ssl/data_protection.h"
#include "config/remote_server_secrets.h"
#include "config_editor.h"
#include "config_write.h"
#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Puts the configuration handler into one of five modes, asks it about changes, deletions,
// renames, imports and exports, and compares the returned code, text and edited value with the
// expected ones. Tests that call the before_ methods get an answer without a commit; two tests
// send whole commands through execute_config_command to see how the single questions combine. The
// fixture seeds the entries that the tables name, so a seed and the rows using it have to change
// together. enter() selects the mode and has to come before a question whose answer depends on it.
enum class State { Running, Starting, Ide, Creator, Internal };

// Used in failure messages, where one path can appear in several rows that differ only by mode.
// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a mode is added; the empty return covers a value outside the enumeration.
char const* state_name(State state) {
    switch (state) {
    case State::Running: return "running";
    case State::Starting: return "starting";
    case State::Ide: return "IDE";
    case State::Creator: return "creator";
    case State::Internal: return "internal";
    }
    return "";
}

// Has to differ from the id that client() sets: the session tests rely on the two ids to tell the
// server's own writes from a client's.
constexpr char kServerSession[] = "server-session-id";
// The same path is spelled out again at the end of kMembershipText, so both constants have to be
// edited together.
constexpr char kAdministratorGroups[] =
    "USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator::USERGROUPUSERS_GROUPS";
constexpr char kMembershipText[] =
    "The user '__SystemAdministrator' must be a member of the user group '__SystemAdministrators'. Add it in "
    "USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator::USERGROUPUSERS_GROUPS.";
// The same text is expected for a refused change, deletion and import, which is why it is shared
// between the tables and the session test.
constexpr char kSessionStorageText[] = "SESSIONSTORAGE can only be written by the server.";

// Seeds a small configuration on top of the base fixture and offers the two callers, server and
// client, whose questions the handler answers differently. gtest builds a new fixture for each
// test, so values set or committed by one test do not reach the next through these members.
class ServerChangeChecks : public Testing::ShippedServerConfig {
protected:
    // The members are constructed before SetUp runs, so the machine data directory already points
    // into the scratch directory when OpenSSL and the base fixture are set up.
    void SetUp() override {
        SSL::OpenSslInit::instance();
        ShippedServerConfig::SetUp();
        flow_.server_session_id = kServerSession;
        // Clash exists only as an extension and Peer only as a remote server, so giving either
        // name to the other kind must be refused. Custom collides with nothing and has no REQUIRED
        // member here; the deletion rows supply that flag through the old value instead.
        set_server_value("EXTENSIONS", R"({"Clash": {"PATH": "c"}, "Custom": {"PATH": "d"}})");
        set_server_value("REMOTESERVERS", R"({"Peer": {}})");
        // The three symbols separate the conditions of the mapping guard. Fixed is non-dynamic
        // with a domain and a mapping and is protected; Blank is non-dynamic but has both empty,
        // so its domain may be set; Free has a mapping but no DYNAMIC member, so it may be changed
        // and removed.
        set_server_value("SYMBOLS", R"({
            "Fixed": {"DYNAMIC": false, "DOMAIN": "Ext", "MAPPING": "a::b"},
            "Blank": {"DYNAMIC": false, "DOMAIN": "", "MAPPING": ""},
            "Free": {"DOMAIN": "Ext", "MAPPING": "c"}})");
    }
    // Writes all four switches on each call, so a mode leaves nothing behind from the one before
    // it, and Running is simply all of them off. A new mode needs its switch set here in the same
    // way, or it would leak into later rows of a table.
    void enter(State state) {
        apply_.starting = state == State::Starting;
        flow_.ide = state == State::Ide;
        flow_.creator = state == State::Creator;
        // The handler hands out its counter by reference. Assigning 1 or 0, rather than counting
        // up and down, imitates an internal change in progress and lets a loop enter the same mode
        // repeatedly without the count growing.
        handler_.internal_change_count() = state == State::Internal ? 1 : 0;
    }
    Context server() { return flow_.server_context(); }
    // Static because it is the default argument of remove(), and a default argument cannot call a
    // non-static member of the same object. It sets a non-empty session id, which keeps it apart
    // from a bare Context("OrvixSrv").
    static Context client() {
        Context context("OrvixSrv");
        context.session().set_id("client-session-id");
        return context;
    }
    // Only asks before_delete and removes nothing itself. That is why the deletion table can get
    // SUCCESS for SYMBOLS::Fixed in one row and still find it as a protected symbol a few rows
    // later. The old value is what the caller claims was stored; it need not match the seeded
    // configuration.
    ResultPair remove(char const* path, char const* old_json, Context const& context = client()) {
        Value const old_value = json_value(old_json);
        return handler_.before_delete(context, path, ConstValueRef(old_value), "");
    }

    // Declared before machine_ because that member's initializer uses it. Members are destroyed in
    // reverse order, so the environment override ends before the directory it points into goes.
    File::testing::ScratchDirectory scratch_;
    SSL::testing::ScopedEnvironment machine_{File::kMachineDataDirVariable, scratch_ / "machine"};
};

// A null text counts as an empty one, so "" in a table accepts a result with no text as well as
// one with an empty text; EXPECT_STREQ alone would treat null and "" as different. The checks do
// not abort, so one wrong row does not hide the others, and the label tells which row failed.
void expect_result(ResultPair const& result, ErrorValue code, char const* text, std::string const& label) {
    EXPECT_EQ(result.result(), code) << label;
    EXPECT_STREQ(result.text() != nullptr ? result.text() : "", text) << label;
}

// Each row is one write with the mode it happens in. Rows that repeat a path with another mode
// show where a rule is lifted: the domain of SYMBOLS::Fixed is refused while Running but passes as
// Internal and Starting, whereas the administrator's group list is refused while Starting too.
TEST_F(ServerChangeChecks, changes_are_refused_or_passed_with_their_code_and_text) {
    struct Case {
        char const* path;
        // JSON text, so a string value carries its own quotes; the word null without quotes is a
        // JSON null.
        char const* value;
        State state;
        ErrorValue code;
        char const* text;
    };
    // The value matters as well as the path. For SYMBOLS::Fixed::DYNAMIC, true is refused and
    // false passes, because false leaves the symbol non-dynamic. For the domain, even the stored
    // value "Ext" is refused.
    Case const cases[] = {
        // Null empties an entry as a deletion does, and meets the deletion's guards.
        {"USERGROUPUSERS::OrvixUserManagement::__SystemGuest", "null", State::Running, ErrorValue::INVALID_PATH, ""},
        {"SYMBOLS::OrvixSrv.Config", "null", State::Running, ErrorValue::INVALID_PATH, ""},
        {"SYMBOLS", "null", State::Running, ErrorValue::INVALID_PATH, ""},
        {"USERGROUPUSERS", "null", State::Starting, ErrorValue::INVALID_PATH, ""},
        {kAdministratorGroups, "null", State::Running, ErrorValue::REQUIRED_FIELD, kMembershipText},
        {"DEFAULTLOCALE", "null", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::DOMAIN", "null", State::Running, ErrorValue::SUCCESS, ""},
        // Domain names: a remote server may not take an extension's name, nor the other way round.
        {"REMOTESERVERS::Clash", "{}", State::Running, ErrorValue::INVALID_DOMAIN,
         "REMOTESERVERS::Clash is an invalid domain name."},
        {"EXTENSIONS::Peer::PATH", R"("p")", State::Starting, ErrorValue::INVALID_DOMAIN,
         "EXTENSIONS::Peer::PATH is an invalid domain name."},
        {"REMOTESERVERS::Other", "{}", State::Running, ErrorValue::SUCCESS, ""},
        // The whole symbol table keeps the server's configuration symbol, except while the stored one loads.
        {"SYMBOLS", "{}", State::Running, ErrorValue::SYMBOL_SCHEMA_MISSING, "SYMBOLS::OrvixSrv.Config"},
        {"SYMBOLS", "{}", State::Internal, ErrorValue::SYMBOL_SCHEMA_MISSING, "SYMBOLS::OrvixSrv.Config"},
        {"SYMBOLS", "{}", State::Starting, ErrorValue::SUCCESS, ""},
        {"SYMBOLS", R"({"OrvixSrv.Config": {"DOMAIN": "OrvixSrv"}})", State::Running, ErrorValue::SUCCESS, ""},
        // A non-dynamic mapped symbol keeps its mapping; writing the same domain again is still a change.
        {"SYMBOLS::Fixed::DOMAIN", R"("Ext")", State::Running, ErrorValue::INSUFFICIENT_ACCESS,
         "Changing the domain of non-dynamic mapped symbols is not allowed."},
        {"SYMBOLS::Fixed::MAPPING", R"("x::y")", State::Running, ErrorValue::INSUFFICIENT_ACCESS,
         "Changing the mapping path of non-dynamic mapped symbols is not allowed."},
        {"SYMBOLS::Fixed::DYNAMIC", "true", State::Running, ErrorValue::INSUFFICIENT_ACCESS,
         "Marking non-dynamic mapped symbols as dynamic is not allowed."},
        {"SYMBOLS::Fixed::DYNAMIC", "false", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::OPTIONS::MAPPING", R"("z")", State::Running, ErrorValue::INSUFFICIENT_ACCESS,
         "Changing the mapping path of non-dynamic mapped symbols is not allowed."},
        {"SYMBOLS::Blank::DOMAIN", R"("Ext")", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Free::DYNAMIC", "false", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::DOMAIN", R"("Other")", State::Internal, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::DOMAIN", R"("Other")", State::Starting, ErrorValue::SUCCESS, ""},
        // The auto-login user of an IDE session is the IDE's.
        {"AUTO_LOGINUSER", R"("anna")", State::Ide, ErrorValue::INSUFFICIENT_ACCESS,
         "Auto login user cannot be changed in IDE mode."},
        {"AUTO_LOGINUSER", R"("anna")", State::Starting, ErrorValue::SUCCESS, ""},
        {"AUTO_LOGINUSER", R"("anna")", State::Running, ErrorValue::SUCCESS, ""},
        // The administrator stays an administrator, and the built-in users never get a forced password change.
        {kAdministratorGroups, R"(["__SystemUsers"])", State::Running, ErrorValue::REQUIRED_FIELD, kMembershipText},
        {kAdministratorGroups, R"(["__SystemUsers"])", State::Starting, ErrorValue::REQUIRED_FIELD, kMembershipText},
        {kAdministratorGroups, R"(["__SystemUsers", "__SystemAdministrators"])", State::Running, ErrorValue::SUCCESS,
         ""},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true",
         State::Running, ErrorValue::INVALID_SYMBOL, ""},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemGuest::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true",
         State::Running, ErrorValue::INVALID_SYMBOL, ""},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemGuest::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "false",
         State::Running, ErrorValue::SUCCESS, ""},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemUser::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true",
         State::Running, ErrorValue::SUCCESS, ""},
        // The built-in groups stay enabled while the server runs (the prefix in any case).
        {"usergroups::__SystemUsers::ENABLED", "false", State::Running, ErrorValue::REQUIRED_FIELD, ""},
        {"USERGROUPS::__SystemGuests::ENABLED", "false", State::Ide, ErrorValue::REQUIRED_FIELD, ""},
        {"usergroups::__SystemUsers::ENABLED", "false", State::Starting, ErrorValue::SUCCESS, ""},
        {"USERGROUPS::ops::ENABLED", "false", State::Running, ErrorValue::SUCCESS, ""},
        // Persisted sessions are the server's to write.
        {"SESSIONSTORAGE::k1", R"({"userName": "anna"})", State::Running, ErrorValue::INSUFFICIENT_ACCESS,
         kSessionStorageText},
        {"SESSIONSTORAGE", "{}", State::Starting, ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText},
        {"SESSIONSTORAGEX", "{}", State::Running, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        // The mode stays set until the next call, so it is entered for each row, including the
        // Running ones.
        enter(c.state);
        std::string const label = std::string(c.path) + " = " + c.value + " (" + state_name(c.state) + ")";
        expect_result(change(c.path, c.value), c.code, c.text, label);
    }
}

// Deletions and renames take other paths through the handler than a write does, so the guards on
// built-in users, the server's own symbol and domain names are asked again here. The rows also fix
// which modes lift a guard: Internal lifts the one on SYMBOLS::Fixed but not the ones on
// __SystemUser or SYMBOLS::OrvixSrv.Config.
TEST_F(ServerChangeChecks, deletions_and_renames_of_what_the_server_needs_are_refused) {
    struct Case {
        char const* path;
        // The handler decides from this value for EXTENSIONS::Custom: with REQUIRED true the
        // deletion is refused and with false it passes, although the seeded entry has no REQUIRED
        // at all. OrvixLua is refused without any such flag.
        char const* old_value;
        State state;
        ErrorValue code;
        char const* text;
    };
    Case const deletions[] = {
        {"USERGROUPUSERS::OrvixUserManagement::__SystemGuest", "{}", State::Running, ErrorValue::INVALID_PATH, ""},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemUser", "{}", State::Internal, ErrorValue::INVALID_PATH, ""},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemAdministrator", "{}", State::Starting, ErrorValue::INVALID_PATH,
         ""},
        {"SYMBOLS::OrvixSrv.Config", "{}", State::Internal, ErrorValue::INVALID_PATH, ""},
        // A whole-configuration replace reports a missing map as its removal: the built-in entries go with it.
        {"USERGROUPUSERS::OrvixUserManagement", "{}", State::Running, ErrorValue::INVALID_PATH, ""},
        {"USERGROUPUSERS", "{}", State::Running, ErrorValue::INVALID_PATH, ""},
        {"SYMBOLS", "{}", State::Running, ErrorValue::INVALID_PATH, ""},
        {"USERGROUPUSERS::OrvixUserManagement::anna", "{}", State::Running, ErrorValue::SUCCESS, ""},
        {kAdministratorGroups, R"(["__SystemAdministrators"])", State::Running, ErrorValue::REQUIRED_FIELD,
         kMembershipText},
        {"SESSIONSTORAGE::k1", "{}", State::Running, ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText},
        // Extensions the server ships, and those an entry marks as required, stay configured.
        {"EXTENSIONS::OrvixLua", R"({"PATH": "lua"})", State::Running, ErrorValue::REQUIRED_FIELD, ""},
        {"EXTENSIONS::OrvixSqliteLogger", "{}", State::Running, ErrorValue::REQUIRED_FIELD, ""},
        {"EXTENSIONS::OrvixLua::PATH", R"("lua")", State::Running, ErrorValue::SUCCESS, ""},
        {"EXTENSIONS::Custom", R"({"PATH": "d", "REQUIRED": true})", State::Running, ErrorValue::REQUIRED_FIELD, ""},
        {"EXTENSIONS::Custom", R"({"PATH": "d", "REQUIRED": false})", State::Running, ErrorValue::SUCCESS, ""},
        // Non-dynamic symbols, and their mapping, stay; the server's own symbol upkeep removes them.
        {"SYMBOLS::Fixed", R"({"DYNAMIC": false, "DOMAIN": "Ext"})", State::Running, ErrorValue::REQUIRED_FIELD,
         "Non-dynamic symbols can not be removed."},
        {"SYMBOLS::Fixed", R"({"DYNAMIC": false, "DOMAIN": "Ext"})", State::Internal, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Free", R"({"DOMAIN": "Ext"})", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::DYNAMIC", "false", State::Running, ErrorValue::REQUIRED_FIELD,
         "Non-dynamic mapped symbols can not be made dynamic by removing this field."},
        {"SYMBOLS::Free::DYNAMIC", "true", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::DOMAIN", R"("Ext")", State::Running, ErrorValue::REQUIRED_FIELD,
         "The domain of non-dynamic mapped symbols can not be removed."},
        {"SYMBOLS::Fixed::MAPPING", R"("a::b")", State::Running, ErrorValue::REQUIRED_FIELD,
         "The mapping path of non-dynamic mapped symbols can not be removed."},
        {"SYMBOLS::Fixed::MAPPING", R"("a::b")", State::Internal, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Free::MAPPING", R"("c")", State::Running, ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Fixed::OPTIONS", "{}", State::Running, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : deletions) {
        enter(c.state);
        std::string const label = std::string("delete ") + c.path + " (" + state_name(c.state) + ")";
        expect_result(remove(c.path, c.old_value), c.code, c.text, label);
    }

    struct Rename {
        char const* old_path;
        char const* new_path;
        ErrorValue code;
        char const* text;
    };
    // A rename is judged by both of its ends. The first two rows fail because of the name that
    // would disappear, the next two because the new name is already taken by the other kind of
    // domain: Clash is an extension and Peer a remote server.
    Rename const renames[] = {
        {"USERGROUPUSERS::OrvixUserManagement::__SystemGuest", "USERGROUPUSERS::OrvixUserManagement::guest",
         ErrorValue::INVALID_PATH, ""},
        {"SYMBOLS::OrvixSrv.Config", "SYMBOLS::Config", ErrorValue::INVALID_PATH, ""},
        {"REMOTESERVERS::Peer", "REMOTESERVERS::Clash", ErrorValue::INVALID_DOMAIN,
         "REMOTESERVERS::Clash is an invalid domain name."},
        {"EXTENSIONS::Custom", "EXTENSIONS::Peer", ErrorValue::INVALID_DOMAIN,
         "EXTENSIONS::Peer is an invalid domain name."},
        // The rename itself answers a group that exists, as it answers every entry that exists.
        {"USERGROUPS::__SystemMaintenanceUsers", "USERGROUPS::__SystemUsers", ErrorValue::SUCCESS, ""},
        {"USERGROUPS::__SystemMaintenanceUsers", "USERGROUPS::night", ErrorValue::SUCCESS, ""},
        {"SYMBOLS::Free", "SYMBOLS::Moved", ErrorValue::SUCCESS, ""},
    };
    // The rows carry no mode of their own. Entering it here keeps the renames independent of
    // whatever mode the last deletion row used.
    enter(State::Running);
    for (Rename const& r : renames) {
        expect_result(handler_.before_rename(client(), r.old_path, r.new_path, ""), r.code, r.text,
                      std::string("rename ") + r.old_path + " " + r.new_path);
    }
    // No user of the shipped configuration is a member of the renamed group: nobody's list is written.
    EXPECT_TRUE(flow_.access_calls.empty());
}

// What counts is the session behind the context, not the domain name: server() and the bare
// context both act for OrvixSrv, yet only the first may write while the server's id is set.
// Changes and deletions follow that rule, and an import is refused even for server().
TEST_F(ServerChangeChecks, persisted_sessions_are_written_by_the_server_context_only) {
    Value entry = json_value(R"({"userName": "anna", "domain": "Auth"})");
    EXPECT_EQ(handler_.before_change(server(), "SESSIONSTORAGE::k1", ValueRef(entry), ""), ErrorValue::SUCCESS);
    EXPECT_EQ(remove("SESSIONSTORAGE::k1", "{}", server()), ErrorValue::SUCCESS);
    Value none;
    EXPECT_EQ(handler_.before_change(server(), "SESSIONSTORAGE::k1", ValueRef(none), ""), ErrorValue::SUCCESS);

    // An import carries whatever the file holds, even when the server runs it.
    expect_result(handler_.before_import(server(), "SESSIONSTORAGE::k1", ValueRef(entry), ConstValueRef(), ""),
                  ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText, "import as the server");
    // An extension's bare context and a client's Null write are not the server's.
    expect_result(handler_.before_change(Context("OrvixSrv"), "SESSIONSTORAGE::k1", ValueRef(entry), ""),
                  ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText, "bare context");
    expect_result(change("SESSIONSTORAGE::k1", "null", client()), ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText,
                  "client Null");
    // Before the server's context has its id, an empty one is the server's; a client's id never is.
    flow_.server_session_id.clear();
    // The same bare context was refused a few lines above. Only the server's id has changed since,
    // from a real one to an empty one, so the pair shows that the handler compares ids. The client
    // carries an id of its own and stays refused.
    EXPECT_EQ(handler_.before_change(Context("OrvixSrv"), "SESSIONSTORAGE::k1", ValueRef(entry), ""),
              ErrorValue::SUCCESS);
    expect_result(handler_.before_change(client(), "SESSIONSTORAGE::k1", ValueRef(entry), ""),
                  ErrorValue::INSUFFICIENT_ACCESS, kSessionStorageText, "client before the server's id");
}

// A passed check is not yet a commit, since another node of the same write can still be refused. A
// setting handed to the host at this point would stay in force although the configuration never
// took it.
TEST_F(ServerChangeChecks, flood_settings_pass_without_reaching_the_host_before_the_commit) {
    for (char const* key :
         {"FLOODPROTECTION", "HTTP_FLOODPROTECTION", "SUBSCRIPTION_FLOODPROTECTION", "FLOODPROTECTION_LOG_INTERVAL"}) {
        EXPECT_EQ(change(key, "5"), ErrorValue::SUCCESS) << key;
    }
    // Looked at once after the loop, so a call caused by any of the four keys makes it fail.
    EXPECT_TRUE(apply_.calls().empty());
}

// All rows ask as a client, so the raise to 60 seconds depends on the mode and not on who is
// writing. A client's 30 seconds while Running stays 30, and 90 is left alone even while Starting,
// so 60 acts as a lower limit and not as a fixed value.
TEST_F(ServerChangeChecks, short_upload_timeouts_are_raised_only_while_the_server_itself_writes) {
    struct Case {
        State state;
        int64_t seconds;
        int64_t expected_seconds;
    };
    Case const cases[] = {
        {State::Starting, 30, 60}, {State::Internal, 30, 60}, {State::Running, 30, 30}, {State::Starting, 90, 90}};
    for (Case const& c : cases) {
        enter(c.state);
        // Timespan is built from nanoseconds: 30 seconds become 30,000,000,000, which does not fit
        // in 32 bits, hence the int64_t fields. The handler corrects the value in place through
        // the ValueRef, so the result is read from this same variable.
        Value value(Timespan(c.seconds * 1'000'000'000));
        EXPECT_EQ(handler_.before_change(client(), "UPLOADTIMEOUT", ValueRef(value), ""), ErrorValue::SUCCESS);
        EXPECT_EQ(value.get_timespan().seconds(), c.expected_seconds) << state_name(c.state) << " " << c.seconds;
    }
}

// Loading repairs what it can instead of refusing it: the result is SUCCESS, the stored value is
// completed in place, and the repaired paths are reported in a list. The handler is put in as the
// flow's listener so that the questions the load asks reach the real checks.
TEST_F(ServerChangeChecks, a_stored_configuration_gets_back_the_built_in_users_and_a_long_enough_upload_timeout) {
    Testing::HandlerQuestions questions(handler_);
    flow_.listener_override = &questions;
    enter(State::Starting);
    Value stored;
    handler_.get_value(ValueRef(stored), "", "OrvixSrv");
    // Only what the shipped defaults hold besides the two keys under test.
    for (char const* key : {"REMOTESERVERS", "EXTENSIONS", "SYMBOLS"}) stored.get_object().remove(key);
    // The administrator is present with the right group, so only __SystemGuest and __SystemUser
    // are missing and have to be added. anna is there to show that the completion keeps existing
    // users.
    stored.get_object().insert_or_update("USERGROUPUSERS", json_value(R"({"OrvixUserManagement": {
            "__SystemAdministrator": {"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]},
            "anna": {"USERGROUPUSERS_GROUPS": ["__SystemUsers"]}}})"));
    // Given as ISO 8601 duration text, since JSON has no type for a duration. The check further
    // down reads it with get_timespan, so the load has to convert the text as well as raise it.
    stored.get_object().insert_or_update("UPLOADTIMEOUT", Value("PT30S"));

    std::vector<std::string> invalid;
    // Takes the stored value by reference and repairs it there, while invalid collects the paths
    // it had to touch. ASSERT follows because the remaining checks make sense only for a
    // configuration that was accepted.
    ResultPair const checked =
        handler_.check_loaded_configuration(flow_, server(), stored, "default", schema_, 0, true, invalid);
    ASSERT_EQ(checked.result(), ErrorValue::SUCCESS) << (checked.text() != nullptr ? checked.text() : "");

    // The order in which the load reports paths is not part of what is tested, so the list is
    // sorted before it is compared with the alphabetical expectation.
    std::sort(invalid.begin(), invalid.end());
    EXPECT_EQ(invalid, (std::vector<std::string>{"UPLOADTIMEOUT", "USERGROUPUSERS::OrvixUserManagement::__SystemGuest",
                                                 "USERGROUPUSERS::OrvixUserManagement::__SystemUser"}));
    ConstValueRef const users = ConstValueRef(stored)["USERGROUPUSERS"]["OrvixUserManagement"];
    EXPECT_EQ(json_text(users["__SystemGuest"]["USERGROUPUSERS_GROUPS"]), R"(["__SystemGuests"])");
    EXPECT_EQ(json_text(users["__SystemUser"]["USERGROUPUSERS_GROUPS"]), R"(["__SystemUsers"])");
    EXPECT_TRUE(users.contains("anna"));
    EXPECT_EQ(ConstValueRef(stored)["UPLOADTIMEOUT"].get_timespan().seconds(), 60);

    // Outside a collecting load the completion still happens.
    Value again = json_value(R"({"anna": {}})");
    // Written directly, without a list to report to. The map goes in with anna alone and comes out
    // with four entries: anna and the three built-in users.
    EXPECT_EQ(handler_.before_change(server(), "USERGROUPUSERS::OrvixUserManagement", ValueRef(again), ""),
              ErrorValue::SUCCESS);
    EXPECT_EQ(ConstValueRef(again).size(), 4u);
}

// A pending certificate waits in the handler for the write of the whole configuration that uses
// it. Successful changes of single keys leave it waiting, while a refusal or a whole-configuration
// write ends the wait. Each part has to set it again because the part before it dropped it.
TEST_F(ServerChangeChecks, a_refused_change_or_a_whole_configuration_drops_the_pending_certificate) {
    enter(State::Running);
    handler_.set_pending_certificate({0x30, 0x01, 0x02}, std::string("secret"));
    EXPECT_TRUE(handler_.has_pending_certificate());
    EXPECT_EQ(change("DEFAULTLOCALE", R"("de-DE")"), ErrorValue::SUCCESS);
    EXPECT_TRUE(handler_.has_pending_certificate());
    EXPECT_EQ(change("SYMBOLS", "{}"), ErrorValue::SYMBOL_SCHEMA_MISSING);
    EXPECT_FALSE(handler_.has_pending_certificate());

    // The whole configuration with a certificate that does not read is refused (here by the reader's own
    // failure), and the certificate goes.
    handler_.set_pending_certificate({0x30, 0x01, 0x02}, std::string("secret"));
    // Read back from the handler and written unchanged, so the pending certificate is the only
    // thing in this write that can be refused.
    Value whole;
    handler_.get_value(ValueRef(whole), "", "OrvixSrv");
    ResultPair const refused = handler_.before_change(client(), "", ValueRef(whole), "");
    EXPECT_EQ(refused.result(), ErrorValue::CERTIFICATE);
    EXPECT_STREQ(refused.text(), "Invalid passphrase.");
    EXPECT_FALSE(handler_.has_pending_certificate());
    // While starting the pending certificate is not checked; it is dropped all the same.
    enter(State::Starting);
    handler_.set_pending_certificate({0x30, 0x01, 0x02}, std::string("secret"));
    // The same value that was refused with CERTIFICATE a moment ago passes now; only the mode
    // differs.
    EXPECT_EQ(handler_.before_change(client(), "", ValueRef(whole), ""), ErrorValue::SUCCESS);
    EXPECT_FALSE(handler_.has_pending_certificate());
}

// Three treatments are told apart: server secrets become null and keep their key, the client
// secret is replaced by a mask, and the client certificate is null while Running but kept in the
// IDE and creator modes.
TEST_F(ServerChangeChecks, an_export_of_the_whole_configuration_leaves_without_its_secrets) {
    std::string protected_secret;
    ASSERT_TRUE(SSL::protect_text("client-secret", protected_secret));
    // The protected text is pasted into the JSON between quotes without escaping, so this relies
    // on its containing no quote, backslash or control character.
    Value const stored = json_value(R"({
        "CERTIFICATE": "c", "KEY": "k", "SELFSIGNEDROOTCA": "r", "SELFSIGNEDROOTCAKEY": "rk",
        "KEYPASSWORD": "p", "CLIENTCERTIFICATE": "cc", "DEFAULTLOCALE": "de-DE",
        "OAUTHAUTHORIZATION_2_0": {"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": ")" +
                                    protected_secret + R"("}, "Plain": {}}})");
    std::string const secrets_null = R"("CERTIFICATE":null,"KEY":null,"SELFSIGNEDROOTCA":null,)"
                                     R"("SELFSIGNEDROOTCAKEY":null,"KEYPASSWORD":null,)";
    // The client secret leaves masked in every mode: neither its protected nor its plain text.
    std::string const providers = R"("OAUTHAUTHORIZATION_2_0":{"Corp":{"OAUTHAUTHORIZATION_CLIENTSECRET":)"
                                  R"("********"},"Plain":{}}})";
    // The two expected texts differ in CLIENTCERTIFICATE only; the shared pieces above keep them
    // from drifting apart.
    std::string const running = "{" + secrets_null + R"("CLIENTCERTIFICATE":null,"DEFAULTLOCALE":"de-DE",)" + providers;
    std::string const developing =
        "{" + secrets_null + R"("CLIENTCERTIFICATE":"cc","DEFAULTLOCALE":"de-DE",)" + providers;
    for (auto const& [state, expected] : {std::pair{State::Running, running}, std::pair{State::Ide, developing},
                                          std::pair{State::Creator, developing}}) {
        enter(state);
        // before_export edits the value in place. Without a fresh copy, the second mode would
        // receive the nulls and the mask left by the first, and its result would prove nothing.
        Value exported = stored;
        EXPECT_EQ(handler_.before_export(client(), "", ValueRef(exported), ConstValueRef(), ""), ErrorValue::SUCCESS);
        // The expected text goes through the same parser and writer as the export, so differences
        // in spacing between the literals do not matter.
        EXPECT_EQ(json_text(exported), json_text(json_value(expected))) << state_name(state);
    }
    // A single key is left as the read that made it left it.
    enter(State::Running);
    Value single = ConstValueRef(stored)["OAUTHAUTHORIZATION_2_0"];
    EXPECT_EQ(handler_.before_export(client(), "OAUTHAUTHORIZATION_2_0", ValueRef(single), ConstValueRef(), ""),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(single), json_text(ConstValueRef(stored)["OAUTHAUTHORIZATION_2_0"]));
}

// A provider that passes every rule.
constexpr char kProvider[] = R"({"OAUTHAUTHORIZATION_USEASDEFAULT": %s, "OAUTHAUTHORIZATION_AUTHDOMAIN": "%s",
    "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://%s/authorize",
    "OAUTHAUTHORIZATION_TOKENENDPOINT": "https://%s/token", "OAUTHAUTHORIZATION_KEYSENDPOINT": "https://%s/keys",
    "OAUTHAUTHORIZATION_CLIENTID": "orvix", "OAUTHAUTHORIZATION_CLIENTSECRET": "s3",
    "OAUTHAUTHORIZATION_EXPECTEDISSUER": "https://%s"})";

// Fills the six placeholders in order: the default flag, the domain, then the host four times for
// three endpoints and the issuer. The flag lands outside quotes and has to be true or false. The
// output is cut at 1023 characters, which would leave broken JSON, so the arguments have to stay
// short.
std::string provider_json(char const* use_as_default, char const* domain, char const* host) {
    char text[1024];
    std::snprintf(text, sizeof text, kProvider, use_as_default, domain, host, host, host, host);
    return text;
}

// The secret is written once inside the whole key and once as a single member, because a client
// may name either level. Unprotecting the result and getting the original text back shows both
// that it was protected and that it can still be used.
TEST_F(ServerChangeChecks, oauth_settings_are_checked_and_their_secrets_stored_protected_in_every_mode) {
    for (State state : {State::Running, State::Creator, State::Ide}) {
        enter(state);
        Value providers = json_value("{\"Corp\": " + provider_json("true", "CorpUsers", "idp.example") + "}");
        EXPECT_EQ(handler_.before_change(client(), "OAUTHAUTHORIZATION_2_0", ValueRef(providers), ""),
                  ErrorValue::SUCCESS);
        std::string plain;
        ASSERT_TRUE(SSL::unprotect_text(
            ConstValueRef(providers)["Corp"]["OAUTHAUTHORIZATION_CLIENTSECRET"].get_string(), plain))
            << state_name(state);
        EXPECT_EQ(plain, "s3");

        Value secret("s4");
        EXPECT_EQ(handler_.before_change(client(), "OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_CLIENTSECRET",
                                         ValueRef(secret), ""),
                  ErrorValue::SUCCESS);
        ASSERT_TRUE(SSL::unprotect_text(secret.get_string(), plain)) << state_name(state);
        EXPECT_EQ(plain, "s4");
    }
    enter(State::Running);
    // Despite its name, this provider has HTTPS endpoints throughout. The next lines replace the
    // token endpoint alone, which is why the expected text names that key.
    std::string const plain_http = provider_json("true", "CorpUsers", "idp.example");
    Value unsafe = json_value(plain_http);
    ValueRef(unsafe)["OAUTHAUTHORIZATION_TOKENENDPOINT"].set("http://a/t");
    expect_result(change("OAUTHAUTHORIZATION_2_0", ("{\"Corp\": " + json_text(unsafe) + "}").c_str()),
                  ErrorValue::INVALID_PARAMETER,
                  "The OAuth 2.0 authorization configuration 'Corp' has an endpoint (OAUTHAUTHORIZATION_TOKENENDPOINT) "
                  "that does not use HTTPS. Only endpoints on the local machine may use plain HTTP.",
                  "remote plain endpoint");
    // A user of a provider's domain has no password here to be forced to change.
    set_server_value("OAUTHAUTHORIZATION_2_0", R"({"Corp": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "CorpUsers"}})");
    // The same user name and the same value meet opposite answers: under CorpUsers, the domain the
    // provider above was given, the write is refused, and under OrvixUserManagement it passes.
    expect_result(change("USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true"),
                  ErrorValue::INVALID_PARAMETER, "USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "forced change");
    EXPECT_EQ(change("USERGROUPUSERS::OrvixUserManagement::anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true"),
              ErrorValue::SUCCESS);
}

// Through the change flow, which asks every node from the written one up to the root: a member written alone
// is checked with the provider it lands in, while a write of the whole key that changes two providers at once
// is checked as it stands afterwards, not member by member against the committed ones.
TEST_F(ServerChangeChecks, oauth_writes_below_the_key_are_checked_as_the_key_will_stand) {
    Testing::HandlerQuestions questions(handler_);
    flow_.listener_override = &questions;
    enter(State::Running);
    // Sends one write through the whole flow and returns its result with the reason left on the
    // command. The commit is synchronous because the next write is checked against what this one
    // stored.
    auto write = [&](char const* path, std::string const& json) {
        Command command = Testing::config_command("OrvixSrv", path, json.c_str(), 0);
        ConfigWriteOptions options;
        options.commit_synchronously = true;
        ErrorValue const result =
            handler_.execute_config_command(client(), &command, options, "guid", false, std::nullopt);
        return std::pair<ErrorValue, std::string>(result, command.reason());
    };
    std::string const corp = provider_json("true", "CorpUsers", "idp.example");
    std::string const plant = provider_json("false", "PlantUsers", "sso.example");
    // The starting point for the rows below: Corp is the default and the two domains differ. It is
    // an ASSERT because the refusals further down depend on both providers being stored.
    ASSERT_EQ(write("OAUTHAUTHORIZATION_2_0", "{\"Corp\": " + corp + ", \"Plant\": " + plant + "}").first,
              ErrorValue::SUCCESS);

    struct Case {
        char const* path;
        std::string json;
        ErrorValue result;
        char const* text;
    };
    // The rows run in order against one stored configuration. Setting Plant as default is refused
    // while Corp still is; the later whole-key write sets Corp to false and Plant to true together
    // and passes. Checked against the stored Corp, its Plant member would have failed just as the
    // earlier row did.
    Case const cases[] = {
        {"OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_TOKENENDPOINT", R"("http://idp.example/t")",
         ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration 'Corp' has an endpoint (OAUTHAUTHORIZATION_TOKENENDPOINT) that "
         "does not use HTTPS. Only endpoints on the local machine may use plain HTTP."},
        {"OAUTHAUTHORIZATION_2_0::Plant::OAUTHAUTHORIZATION_USEASDEFAULT", "true", ErrorValue::INVALID_PARAMETER,
         "Only one OAuth 2.0 authorization configuration can be set as default."},
        {"OAUTHAUTHORIZATION_2_0::Plant::OAUTHAUTHORIZATION_AUTHDOMAIN", R"("CorpUsers")",
         ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration 'Plant' uses the same OAuth extension domain 'CorpUsers' as in "
         "another OAuth 2.0 authorization configuration. Each OAuth 2.0 authorization configuration must use a "
         "separate OAuth extension domain."},
        {"OAUTHAUTHORIZATION_2_0::Plant", R"({"OAUTHAUTHORIZATION_KEYSENDPOINT": "http://10.1.1.1/k"})",
         ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration 'Plant' has an endpoint (OAUTHAUTHORIZATION_KEYSENDPOINT) that "
         "does not use HTTPS. Only endpoints on the local machine may use plain HTTP."},
        {"OAUTHAUTHORIZATION_2_0::Plant::OAUTHAUTHORIZATION_SCOPE", R"("openid")", ErrorValue::SUCCESS, ""},
        // The default moves from one provider to the other, and a new provider comes, in one write.
        {"OAUTHAUTHORIZATION_2_0",
         "{\"Corp\": " + provider_json("false", "CorpUsers", "idp.example") +
             ", \"Plant\": " + provider_json("true", "PlantUsers", "sso.example") +
             ", \"Lab\": " + provider_json("false", "LabUsers", "lab.example") + "}",
         ErrorValue::SUCCESS, ""},
        {"OAUTHAUTHORIZATION_2_0::Office", provider_json("false", "OfficeUsers", "office.example"), ErrorValue::SUCCESS,
         ""},
    };
    for (Case const& c : cases) {
        auto const [result, reason] = write(c.path, c.json);
        EXPECT_EQ(result, c.result) << c.path;
        // The reason is compared for refusals only, so the empty text in the success rows is a
        // filler and checks nothing.
        if (c.result != ErrorValue::SUCCESS) {
            EXPECT_EQ(reason, c.text) << c.path;
        }
    }
    // Corp and Plant were written as a whole twice and Lab and Office once. A secret protected a
    // second time would unprotect to protected text and not to "s3", so this also shows that
    // writes of neighbouring members left the stored secrets intact.
    Value stored;
    handler_.get_value(ValueRef(stored), "OAUTHAUTHORIZATION_2_0", "OrvixSrv");
    for (char const* name : {"Corp", "Plant", "Lab", "Office"}) {
        ConstValueRef const secret = ConstValueRef(stored)[name]["OAUTHAUTHORIZATION_CLIENTSECRET"];
        std::string plain;
        EXPECT_TRUE(SSL::unprotect_text(secret.get_string(), plain)) << name;
        EXPECT_EQ(plain, "s3") << name;
    }
    // The default did move to Plant, which the row that tried it alone could not achieve.
    EXPECT_TRUE(ConstValueRef(stored)["Plant"]["OAUTHAUTHORIZATION_USEASDEFAULT"].get_bool());
}

// The password with which the server logs in at a remote server is stored protected in every mode, whichever
// level of REMOTESERVERS a write names, and is given out by no export and no read.
TEST_F(ServerChangeChecks, remote_server_passwords_are_stored_protected_and_never_given_out) {
    struct Case {
        char const* path;
        char const* write;
        // The member names that lead from the written value down to the password. Writing the
        // whole key takes two steps, Peer and REMOTE_PASSWORD, writing the server takes one, and
        // in a write of the password itself the list is empty because the value is the password.
        std::vector<char const*> password;
    };
    Case const cases[] = {
        {"REMOTESERVERS",
         R"({"Peer": {"REMOTE_URL": "ws://127.0.0.1:1/", "REMOTE_PASSWORD": "pw-1"}})",
         {"Peer", "REMOTE_PASSWORD"}},
        {"REMOTESERVERS::Peer", R"({"REMOTE_USERNAME": "op", "REMOTE_PASSWORD": "pw-1"})", {"REMOTE_PASSWORD"}},
        {"REMOTESERVERS::Peer::REMOTE_PASSWORD", R"("pw-1")", {}},
    };
    for (State state : {State::Running, State::Creator, State::Ide}) {
        enter(state);
        for (Case const& c : cases) {
            Value written = json_value(c.write);
            ASSERT_EQ(handler_.before_change(client(), c.path, ValueRef(written), ""), ErrorValue::SUCCESS) << c.path;
            ConstValueRef password(written);
            // Assigning moves the reference to the child and copies nothing, so password ends up
            // referring to the place inside written that the handler edited.
            for (char const* member : c.password) password = password[member];
            std::string plain;
            ASSERT_TRUE(SSL::unprotect_text(password.get_string(), plain)) << c.path << " " << state_name(state);
            EXPECT_EQ(plain, "pw-1");
            EXPECT_EQ(remote_password_text(password), "pw-1");
            // Written again as it is stored, the protected text stays as it is.
            std::string const stored = password.get_string();
            // A client that reads the configuration and writes it back would send the protected
            // text again. It has to be recognised and kept; protecting it a second time would turn
            // the password into something the remote server does not accept.
            Value again(password);
            handler_.before_change(client(), "REMOTESERVERS::Peer::REMOTE_PASSWORD", ValueRef(again), "");
            EXPECT_EQ(std::string(ConstValueRef(again).get_string()), stored);
        }
    }
    // Stored before the protection, a plain text is used as it is.
    EXPECT_EQ(remote_password_text(ConstValueRef(Value("legacy"))), "legacy");

    // Creator is one of the modes in which an export keeps the client certificate, so it shows
    // that the password gets no such exception. Unlike the server secrets, its key is removed
    // altogether and not set to null.
    enter(State::Creator);
    Value exported = json_value(R"({"REMOTESERVERS": {"Peer": {"REMOTE_URL": "ws://x/", "REMOTE_PASSWORD": "p"}}})");
    EXPECT_EQ(handler_.before_export(client(), "", ValueRef(exported), ConstValueRef(), ""), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(ConstValueRef(exported)["REMOTESERVERS"]), R"({"Peer":{"REMOTE_URL":"ws://x/"}})");

    Value read = json_value(R"({"Peer": {"REMOTE_URL": "ws://x/", "REMOTE_PASSWORD": "p"}})");
    // Strips the excluded member in place and returns true because there is still a value to give
    // out. For the path of the password itself it returns false: nothing of that value may be
    // passed on, so a caller has to look at the result and not only at the value.
    EXPECT_TRUE(remove_excluded_config_keys_at("OrvixSrv", "REMOTESERVERS", read));
    EXPECT_EQ(json_text(read), R"({"Peer":{"REMOTE_URL":"ws://x/"}})");
    Value password("p");
    EXPECT_FALSE(remove_excluded_config_keys_at("OrvixSrv", "REMOTESERVERS::Peer::REMOTE_PASSWORD", password));
}

// The paths the change walk asks about for a client's write: the keys the checks above are written for. Vector
// elements are asked as "KEY[n]" before their vector, changed members before their map, the members a map
// loses right after it, and the whole configuration ("") last, which is where a pending certificate is
// checked.
TEST_F(ServerChangeChecks, the_walk_asks_about_each_changed_node_by_its_path) {
    Testing::HandlerQuestions questions(handler_);
    flow_.listener_override = &questions;
    enter(State::Running);
    struct Case {
        char const* path;
        // Null for the deletion, which carries no value and is marked by its option.
        char const* write;
        uint32_t options;
        ErrorValue result;
        std::vector<std::string> asked;
    };
    // In the first row the replacement holds only ops, so the four shipped groups are asked about
    // as deletions once USERGROUPS itself has passed. In the administrator row the element [0]
    // passes, and it is the vector as a whole that fails, because only there can a missing
    // membership be seen.
    Case const cases[] = {
        {"USERGROUPS",
         R"({"ops": {"ENABLED": true, "SYMBOLACCESS": 1}})",
         ConfigWriteOption::kReplace,
         ErrorValue::SUCCESS,
         {"change USERGROUPS::ops::ENABLED", "change USERGROUPS::ops::SYMBOLACCESS", "change USERGROUPS::ops",
          "change USERGROUPS", "delete USERGROUPS::__SystemAdministrators", "delete USERGROUPS::__SystemGuests",
          "delete USERGROUPS::__SystemMaintenanceUsers", "delete USERGROUPS::__SystemUsers", "change "}},
        // The table replaced without the server's own entry is refused as that, before the entries it drops
        // (a non-dynamic one among them) are asked about.
        {"SYMBOLS", "{}", ConfigWriteOption::kReplace, ErrorValue::SYMBOL_SCHEMA_MISSING, {"change SYMBOLS"}},
        {kAdministratorGroups,
         R"(["__SystemUsers"])",
         0,
         ErrorValue::REQUIRED_FIELD,
         {std::string("change ") + kAdministratorGroups + "[0]", std::string("change ") + kAdministratorGroups}},
        {"USERGROUPUSERS::OrvixUserManagement::__SystemGuest",
         nullptr,
         static_cast<uint32_t>(CommandOption::Delete),
         ErrorValue::INVALID_PATH,
         {"delete USERGROUPUSERS::OrvixUserManagement::__SystemGuest"}},
    };
    for (Case const& c : cases) {
        // The recorder keeps adding to one list, so it is emptied for each row; otherwise the
        // questions of earlier rows would be compared as well.
        questions.asked.clear();
        Command command = Testing::config_command("OrvixSrv", c.path, c.write, c.options);
        ConfigWriteOptions options;
        options.commit_synchronously = true;
        EXPECT_EQ(handler_.execute_config_command(client(), &command, options, "guid", false, std::nullopt), c.result)
            << c.path;
        // Compares the order as well as the contents, since the order decides which refusal a
        // client gets when several nodes of one write would be refused.
        EXPECT_EQ(questions.asked, c.asked) << c.path;
    }
}

}  // namespace
}  // namespace OrvixSrv
