// The host's access checks against a real host whose server configuration holds user groups and symbols.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/command_mapping.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::no_signing_key;

// USERGROUPS, USERGROUPUSERS and SYMBOLS are open maps: additionalProperties describes the entry
// under whatever key is used. That is why a path such as
// USERGROUPS::Tuners::SYMBOLS::OrvixSrv.Config can name a group and a symbol the schema never
// lists. OPTIONS is open in the same way, so persistedOfflineValue may hold a value of any type.
constexpr std::string_view kAccessServerSchema = R"({
    "type": "object",
    "properties": {
        "USERGROUPS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {
                "ENABLED": {"type": "boolean"},
                "SYMBOLACCESS": {"type": "integer"},
                "SYMBOLS": {"type": "object", "additionalProperties": {"type": "integer"}}
            }}},
        "USERGROUPUSERS": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": true}},
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object",
            "properties": {
                "ACCESS": {"type": "integer"},
                "DOMAIN": {"type": "string"},
                "MAPPING": {"type": "string"},
                "USEMAPPING": {"type": "boolean"},
                "REAUTHENTICATION_REQUIRED": {"type": "boolean"},
                "REVIEWER_GROUPS": {"type": "array", "items": {"type": "string"}},
                "OPTIONS": {"type": "object", "additionalProperties": true},
                "SCHEMA": {"type": "object",
                           "properties": {"type": {"type": "string"}, "function": {"type": "boolean"}}}
            }}}
    }
})";

// SYMBOLACCESS is a bit set: 1 reads, 2 writes, 3 does both. The entries are chosen so that one
// setting decides each outcome. The administrators have 0 and can pass only as that group.
// Disabled has 3 twice over, so that only ENABLED can refuse it. Tuners equals Viewers except for
// its own entry for Line.Speed.
constexpr char kUserGroups[] = R"({
    "__SystemAdministrators": {"ENABLED": true, "SYMBOLACCESS": 0},
    "Disabled": {"ENABLED": false, "SYMBOLACCESS": 3, "SYMBOLS": {"Line.Speed": 3}},
    "Viewers": {"ENABLED": true, "SYMBOLACCESS": 3},
    "Tuners": {"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"Line.Speed": 3}},
    "Readers": {"ENABLED": true, "SYMBOLACCESS": 1},
    "Writers": {"ENABLED": true, "SYMBOLACCESS": 2},
    "Reviewers": {"ENABLED": true, "SYMBOLACCESS": 3}
})";

// ACCESS uses the same bits as SYMBOLACCESS. Line.Speed is the one entry with less than 3, so the
// masking cases need it. Elsewhere in this table ACCESS 3 leaves the decision to the group or to
// the extra member, such as SCHEMA, REVIEWER_GROUPS or USEMAPPING. A changed value here shifts
// expectations in several tests.
constexpr char kSymbols[] = R"({
    "Line.Speed": {"ACCESS": 1, "DOMAIN": "Line", "MAPPING": "Speed"},
    "Line.Mode": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Mode"},
    "Line.Count": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Count", "SCHEMA": {"type": "integer"}},
    "Line.Run": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Run", "SCHEMA": {"function": true}},
    "Line.Guarded": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Guarded", "REAUTHENTICATION_REQUIRED": true,
                     "REVIEWER_GROUPS": ["Reviewers"]},
    "Line.Cache": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Cache", "USEMAPPING": false,
                   "OPTIONS": {"persistedOfflineValue": 7}},
    "Stop": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Shutdown"},
    "Again": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Restart"},
    "Kick": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ForceLogout"},
    "Other.Config": {"ACCESS": 3, "DOMAIN": "Other", "MAPPING": "Config"}
})";

// Users are filed by domain and then by name. In the reauthentication test alice is the user
// making the request, rita belongs to the group that Line.Guarded accepts as reviewers, and otto
// can log in but is no reviewer.
constexpr char kUsers[] = R"({"Corp": {
    "rita": {"USERGROUPUSERS_GROUPS": ["Reviewers"]},
    "otto": {"USERGROUPUSERS_GROUPS": ["Viewers"]},
    "alice": {"USERGROUPUSERS_GROUPS": ["Viewers"]}
}})";

// The authentication listener of the domain "Corp": each user's password is the user's name reversed.
class ReversedNamePasswords final : public IOrvixSrvAuthListener {
public:
    // The expected password is built by reversing a copy of the name: "rita" logs in with "atir"
    // and "alice" with "ecila", while "otto" reads the same both ways. The requests name users as
    // "Corp::rita", yet "atir" is accepted, so the name must arrive here without its domain.
    ErrorValue on_login(Context const&, Value& credentials) override {
        std::string name = ConstValueRef(credentials)["userName"].get_string();
        std::string const password = ConstValueRef(credentials)["password"].get_string();
        std::reverse(name.begin(), name.end());
        ++calls;
        return password == name ? ErrorValue::SUCCESS : ErrorValue::AUTH_FAILED;
    }
    ErrorValue on_logout(Context const&) override { return ErrorValue::SUCCESS; }
    int calls = 0;
};

// Builds the groups of a session as the access check receives them. The record's groups become a
// vector even when no name is given, so a session without groups has an empty list. With
// auth_required false the groups no longer matter, and the tests use that for sessions that need
// not log in.
ValueRecord record_of(std::vector<char const*> const& names, bool auth_required = true) {
    ValueRecord record;
    record.auth_required = auth_required;
    record.groups.set_type(ValueType::Vector);
    for (char const* name : names) record.groups.get_vector().push_back().set(std::string_view(name));
    return record;
}

uint32_t flags_of(Command const& command) { return command_state(command); }

// Both bits belong to a refusal. Tests mask the flags with this value and compare with the whole
// of it for a refusal and with 0 for a pass, so a command with only one of the two bits fails
// either comparison.
constexpr uint32_t kRefused = kCommandStateInvalid | kCommandStateSkip;

// Each test gets its own host, filled by SetUp with the schema first and then with groups, symbols
// and users written as configuration commands. Tests change that configuration through
// write_config, run commands through check or expect_access, and read the stored outcome back with
// config_at. State that outlives a single check sits in the host, in context_ and in the command
// itself, which remembers that it was checked.
class AccessCheck : public ::testing::Test {
protected:
    void SetUp() override {
        // The schema is compiled into the host's own storage under the server's key. If that
        // fails, the assertion below ends SetUp and the test body does not run, so no test works
        // on a host without its schema.
        JsonSchemaResult compiled =
            JsonSchema::from_text(host_.schema_storage(), server_schema_key("orvix:server"), kAccessServerSchema, 0);
        ASSERT_TRUE(compiled.schema) << compiled.result.text();
        {
            // The same change is made before and after publish(), so that what the guard writes to
            // after publishing holds it as well. The inner block releases the guard before
            // write_config turns to the same configuration.
            DomainStore::WriteGuard guard(host_.config_handler().find_domain_config("OrvixSrv"));
            for (int pass = 0; pass < 2; ++pass) {
                guard->schema = compiled.schema;
                guard->configurations["default"] = json_value("{}");
                if (pass == 0) guard.publish();
            }
        }
        write_config("USERGROUPS", kUserGroups);
        write_config("SYMBOLS", kSymbols);
        write_config("USERGROUPUSERS", kUsers);
    }

    // Through the configuration's change flow, as any change of the server configuration.
    void write_config(char const* path, char const* json) {
        // The mapper is filled by hand with domain, path and the configuration flag, and the
        // command goes straight to the configuration handler. The groups of a test therefore play
        // no part in it, and a test can set up settings that its own groups could not write.
        Command command("Config");
        command.mapper()->set_domain("OrvixSrv");
        command.mapper()->set_path(path);
        command.mapper()->set_state_flags(kCommandStateConfig);
        command.set_write_value(json_value(json));
        ConfigWriteOptions options;
        options.skip_commit = true;
        // A failing assertion leaves only this helper: the reload below is skipped and the calling
        // test goes on with the failure recorded. The path and the command's reason are printed to
        // show which write it was.
        ASSERT_EQ(host_.config_handler().execute_config_command(Context("OrvixSrv"), &command, options, "", false,
                                                                std::nullopt),
                  ErrorValue::SUCCESS)
            << path << ": " << command.reason();
        // Stored without a commit: the symbol table takes SYMBOLS as a committed change gives them.
        host_.config_handler().reload_configured_symbols();
    }

    // The result of the look-up is not examined. An entry that does not exist leaves the value
    // Null and reads as the text "null", which is how tests show that something was not written.
    std::string config_at(std::vector<std::string> const& keys, char const* domain = "OrvixSrv") {
        Value value;
        host_.config_handler().get_value_at(ValueRef(value), keys, domain);
        return json_text(value);
    }

    // A new cache for every call keeps access worked out for one set of groups from reaching the
    // next check. The request may be null; that is enough for everything except a write that needs
    // a reviewer's confirmation, which is then answered with INVALID_PARAMETER.
    ErrorValue check(ValueRecord const& groups, Command& command, RequestData* request = nullptr) {
        GroupAccessCache cache;
        return host_.access().check_write_access(context_, groups, command, cache, request);
    }

    // One caller's read and write of a symbol: each passes or is refused with 4101 and the flags of a refusal.
    struct AccessCase {
        char const* what;
        std::vector<char const*> groups;
        bool auth_required;
        char const* symbol;
        bool may_read;
        bool may_write;
    };
    // Reading and writing use separate commands because a command that has passed its check is not
    // checked again: a write tried on the command already used for reading would pass whatever the
    // groups say. Result and flags are both compared, since callers may look at either.
    void expect_access(std::vector<AccessCase> const& cases) {
        for (AccessCase const& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " on " + c.symbol);
            ValueRecord const groups = record_of(c.groups, c.auth_required);

            Command read(c.symbol);
            EXPECT_EQ(check(groups, read), c.may_read ? ErrorValue::SUCCESS : ErrorValue::INSUFFICIENT_ACCESS);
            EXPECT_EQ(flags_of(read) & kRefused, c.may_read ? 0u : kRefused);

            Command write(c.symbol);
            // Giving the command a value is what turns it into a write; the command above, without
            // value or option, counts as a read.
            write.set_write_value(Value(5));
            EXPECT_EQ(check(groups, write), c.may_write ? ErrorValue::SUCCESS : ErrorValue::INSUFFICIENT_ACCESS);
            EXPECT_EQ(flags_of(write) & kRefused, c.may_write ? 0u : kRefused);
        }
    }

    ExtHost host_{&no_signing_key};
    // Shared by all checks of a test. The reauthentication test gives its session an id, so that
    // the host can find out who is making the request.
    Context context_{"OrvixSrv"};
};

// ---- Read and write access from the groups

TEST_F(AccessCheck, groups_grant_reading_and_writing_by_their_settings) {
    // Viewers on Line.Speed get 3 & 1 = 1, which reads but does not write. Tuners have the same
    // SYMBOLACCESS, but their own entry of 3 is used unmasked and allows both. Readers and Writers
    // together give 1 | 2 = 3, though neither group could do both alone. An unknown group adds no
    // bits and does not spoil those of the others.
    expect_access({
        {"a session that need not authenticate", {"Disabled"}, false, "Line.Speed", true, true},
        {"without any group nothing", {}, true, "Line.Mode", false, false},
        {"administrators whatever their SYMBOLACCESS", {"__SystemAdministrators"}, true, "Line.Speed", true, true},
        {"a disabled group, even naming the symbol", {"Disabled"}, true, "Line.Speed", false, false},
        {"the symbol's ACCESS masks SYMBOLACCESS", {"Viewers"}, true, "Line.Speed", true, false},
        {"the group's own entry beats the mask", {"Tuners"}, true, "Line.Speed", true, true},
        {"read alone", {"Readers"}, true, "Line.Mode", true, false},
        {"write alone", {"Writers"}, true, "Line.Mode", false, true},
        {"groups combine bitwise", {"Readers", "Writers"}, true, "Line.Mode", true, true},
        {"a group that does not exist counts for nothing", {"Nobody", "Readers"}, true, "Line.Mode", true, false},
    });
}

// The server's configuration is registered with access 0, as every domain's: SYMBOLACCESS alone never opens it,
// and once SYMBOLS holds an entry for it, the entry's settings are the ones that count.
TEST_F(AccessCheck, the_servers_configuration_is_the_administrators_until_symbols_or_a_group_say_otherwise) {
    // SYMBOLS holds no entry of its own for it yet: the built-in definition holds, with access 0.
    expect_access({
        {"a group with SYMBOLACCESS 3", {"Viewers"}, true, "OrvixSrv.Config::PROJECTNAME", false, false},
        {"the whole configuration", {"Viewers", "Readers", "Writers"}, true, "OrvixSrv.Config", false, false},
        {"its users' own groups",
         {"Viewers"},
         true,
         "OrvixSrv.Config::USERGROUPUSERS::Corp::otto::USERGROUPUSERS_GROUPS",
         false,
         false},
        {"the administrators", {"__SystemAdministrators"}, true, "OrvixSrv.Config::VIRTUALDIRECTORIES", true, true},
        {"a session that need not log in", {}, false, "OrvixSrv.Config::REQUIREAUTH", true, true},
        {"the one value users read through a symbol of its own", {"Viewers"}, true, "UserSelectType", true, false},
        {"another domain's configuration keeps its own entry", {"Viewers"}, true, "Other.Config::X", true, true},
    });
    // Missing settings give -1, so that a symbol without a definition cannot be mistaken for one
    // whose access is 0.
    auto const access_of_config = [&] {
        std::optional<SymbolSettings> const settings = host_.config_handler().symbol_settings("OrvixSrv.Config");
        return settings ? static_cast<int>(settings->access) : -1;
    };
    EXPECT_EQ(access_of_config(), 0);

    // The server's own entry, as the manifest registers it, then as an administrator opens it for reading;
    // a group's own entry for it grants more still.
    write_config("SYMBOLS::OrvixSrv.Config", R"({"ACCESS": 0, "DOMAIN": "OrvixSrv", "MAPPING": "Config"})");
    expect_access({{"the registered entry", {"Viewers"}, true, "OrvixSrv.Config::PROJECTNAME", false, false}});
    // The path reaches into the entry, so only ACCESS changes, while DOMAIN and MAPPING stay as
    // registered by the write before.
    write_config("SYMBOLS::OrvixSrv.Config::ACCESS", "1");
    EXPECT_EQ(access_of_config(), 1);
    // This adds a SYMBOLS map to a group that had an entry for Line.Speed only. The entry names
    // the configuration symbol itself and also counts for paths below it, such as the PROJECTNAME
    // used next.
    write_config("USERGROUPS::Tuners::SYMBOLS::OrvixSrv.Config", "3");
    // With ACCESS now 1, Viewers get 3 & 1 = 1 and Readers 1 & 1 = 1, so both may read and neither
    // may write. The entry of 3 for Tuners is not masked by the 1 and lets them write too.
    expect_access({
        {"an entry of ACCESS 1", {"Viewers"}, true, "OrvixSrv.Config::PROJECTNAME", true, false},
        {"a group's own entry", {"Tuners"}, true, "OrvixSrv.Config::PROJECTNAME", true, true},
        {"a group that reads only", {"Readers"}, true, "OrvixSrv.Config::PROJECTNAME", true, false},
    });

    // Without its entry the built-in definition comes back.
    Command removal("Config");
    removal.mapper()->set_domain("OrvixSrv");
    removal.mapper()->set_path("SYMBOLS::OrvixSrv.Config");
    removal.mapper()->set_state_flags(kCommandStateConfig);
    // The option makes the command remove the entry at its path instead of writing a value.
    // write_config has no way to ask for that, so its steps, including the reload afterwards, are
    // repeated here.
    removal.set_options(CommandOption::Delete);
    ConfigWriteOptions options;
    options.skip_commit = true;
    ASSERT_EQ(
        host_.config_handler().execute_config_command(Context("OrvixSrv"), &removal, options, "", false, std::nullopt),
        ErrorValue::SUCCESS)
        << removal.reason();
    host_.config_handler().reload_configured_symbols();
    std::optional<SymbolSettings> const restored = host_.config_handler().symbol_settings("OrvixSrv.Config");
    // The settings are dereferenced below, so their absence has to end the test here.
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->access, 0);
    EXPECT_EQ(restored->mapping, "Config");
    expect_access({{"the built-in definition again", {"Viewers"}, true, "OrvixSrv.Config::PROJECTNAME", false, false}});
}

// These commands carry no value, so what makes them writes is the Delete option or the server
// action their symbol maps to. The symbols all have ACCESS 3, which leaves the decision to the
// group: Readers with 1 are refused, and Writers with 2 pass without holding the read bit.
TEST_F(AccessCheck, delete_and_the_server_actions_count_as_writes) {
    ValueRecord const readers = record_of({"Readers"});
    ValueRecord const writers = record_of({"Writers"});
    struct Case {
        char const* symbol;
        CommandOption options;
    } const cases[] = {
        {"Line.Mode", CommandOption::Delete},
        {"Stop", CommandOption::None},
        {"Again", CommandOption::None},
        {"Kick", CommandOption::None},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.symbol);
        Command as_reader(c.symbol);
        as_reader.set_options(c.options);
        EXPECT_EQ(check(readers, as_reader), ErrorValue::INSUFFICIENT_ACCESS);
        Command as_writer(c.symbol);
        as_writer.set_options(c.options);
        EXPECT_EQ(check(writers, as_writer), ErrorValue::SUCCESS);
    }
    // Without the option a plain command reads.
    Command read("Line.Mode");
    EXPECT_EQ(check(readers, read), ErrorValue::SUCCESS);
}

// ---- What comes before and after the access bits

TEST_F(AccessCheck, only_a_listed_version_passes) {
    // Administrators are used so that a refusal can come only from the version and not from
    // missing access.
    ValueRecord const admins = record_of({"__SystemAdministrators"});
    struct Case {
        double version;
        ErrorValue result;
        char const* reason;
    } const cases[] = {
        {0, ErrorValue::SUCCESS, ""},
        {1, ErrorValue::SUCCESS, ""},
        {2, ErrorValue::UNEXPECTED, "Invalid version: 2"},
        {1.5, ErrorValue::UNEXPECTED, "Invalid version: 1.5"},
    };
    // Line.Count lists no versions of its own, and 0 and 1 are accepted for it. The number is
    // compared unrounded: 1.5 is not taken as 1, and the reason repeats it as given, "1.5", while
    // a whole number appears without decimals, "2".
    for (Case const& c : cases) {
        SCOPED_TRACE(c.version);
        Command command("Line.Count");
        command.set_version(c.version);
        EXPECT_EQ(check(admins, command), c.result);
        EXPECT_STREQ(command.reason(), c.reason);
    }
}

// Line.Count takes integers only. Access bits and schema are separate hurdles: even administrators
// are refused when the value does not fit, and the command then carries the same flags as one
// refused for lack of access, with a reason that says more.
TEST_F(AccessCheck, the_value_written_is_validated_against_the_symbol_schema) {
    ValueRecord const admins = record_of({"__SystemAdministrators"});
    Command good("Line.Count");
    good.set_write_value(Value(4));
    EXPECT_EQ(check(admins, good), ErrorValue::SUCCESS);

    Command bad("Line.Count");
    bad.set_write_value(Value("four"));
    EXPECT_NE(check(admins, bad), ErrorValue::SUCCESS);
    EXPECT_EQ(flags_of(bad) & kRefused, kRefused);
    EXPECT_STRNE(bad.reason(), "");

    // A request that carried a write value has it validated even when it is Null.
    Command null_written("Line.Count");
    // The flag is added to those the command already has, since set_state_flags replaces the whole
    // set. It marks a write whose value happens to be Null, and Null is not an integer, so the
    // schema refuses it.
    null_written.mapper()->set_state_flags(flags_of(null_written) | kCommandStateWriteGiven);
    EXPECT_NE(check(admins, null_written), ErrorValue::SUCCESS);
    EXPECT_EQ(flags_of(null_written) & kRefused, kRefused);
    // The same command without the flag also has a Null value, but counts as a read, and nothing
    // is validated.
    Command plain_read("Line.Count");
    EXPECT_EQ(check(admins, plain_read), ErrorValue::SUCCESS);
}

TEST_F(AccessCheck, reauthentication_needs_a_confirmation_by_a_reviewer) {
    // The reviewer's credentials are checked through the authentication extension of the user's domain, for
    // the request's own session.
    Testing::add_online_domain(host_, "Corp");
    ReversedNamePasswords passwords;
    ASSERT_EQ(host_.register_listener(Context("Corp"), &passwords, nullptr, nullptr), ErrorValue::SUCCESS);
    // The session is stored under the id that context_ gets below. This link tells the check that
    // the current user is alice; without it the rule that a reviewer must be somebody else would
    // have nobody to compare with.
    SessionData live;
    live.user_name = "alice";
    live.auth_domain = "Corp";
    ASSERT_EQ(host_.sessions().add_session(std::string(128, 'c'), live), ErrorValue::SUCCESS);
    context_.session().set_id(std::string(128, 'c').c_str());

    ValueRecord const viewers = record_of({"Viewers"});
    // alice re-authenticated by the request's Login step; then a confirmation by `reviewer`.
    auto request_confirmed_by = [](char const* reviewer, char const* password) {
        auto request = RequestData::create();
        CommandGroup& server = request->command_groups["OrvixSrv"];
        server.emplace("__ConfirmRequest")
            .set_write_value(json_value(R"({"userName": "Corp::alice", "password": "ecila"})"));
        request->logout_after_answer = true;
        if (reviewer != nullptr) {
            server.emplace("__ConfirmRequest")
                .set_write_value(json_value(std::string(R"({"userName": "Corp::)") + reviewer + R"(", "password": ")" +
                                            password + R"("})"));
        }
        return request;
    };
    // Makes a new command for each case, because one that has passed would be let through by later
    // checks without looking at the confirmation.
    auto guarded_write = [] {
        Command command("Line.Guarded");
        command.set_write_value(Value(1));
        return command;
    };

    // Viewers hold the write bit for this symbol, as 3 & 3 = 3, so the bits are not what stops the
    // command. Without a request there is no place to look for a confirmation.
    Command without_request = guarded_write();
    EXPECT_EQ(check(viewers, without_request), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(flags_of(without_request) & kRefused, kRefused);

    constexpr char kNoReviewer[] =
        "The command group must contain a __ConfirmRequest command for one of the configured reviewer groups.";
    // With no reviewer, alice's own confirmation is not enough. otto's password is right, but he
    // is not in Reviewers and gets the same answer as if nobody had confirmed. alice is not in
    // Reviewers either, yet her case is answered with the rule about the current user, so that
    // rule is reported apart from group membership.
    struct Case {
        char const* reviewer;
        char const* password;
        ErrorValue result;
        char const* reason;
    } const cases[] = {
        {nullptr, "", ErrorValue::INSUFFICIENT_ACCESS, kNoReviewer},
        {"otto", "otto", ErrorValue::INSUFFICIENT_ACCESS, kNoReviewer},
        {"rita", "atir", ErrorValue::SUCCESS, ""},
        // A reviewer's name without the right password confirms nothing: the login's failure is the answer.
        {"rita", "wrong", ErrorValue::AUTH_FAILED,
         "The command group must contain a __ConfirmRequest command for a user belonging to one of the configured "
         "reviewer groups. The __ConfirmRequest command failed with error: Authentication failed"},
        {"alice", "ecila", ErrorValue::INSUFFICIENT_ACCESS,
         "The command group must contain a __ConfirmRequest command for a user belonging to one of the configured "
         "reviewer groups. This user must be different from the current user."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.reviewer != nullptr ? c.reviewer : "none") + " " + c.password);
        // The request has to stay alive after the check, which leaves its copy of the confirmation
        // in the request's reviewer member, read below.
        auto request = request_confirmed_by(c.reviewer, c.password);
        Command command = guarded_write();
        EXPECT_EQ(check(viewers, command, request.get()), c.result);
        EXPECT_STREQ(command.reason(), c.reason);
        if (c.reviewer != nullptr) {
            // The kept copy of the confirmation never holds the password.
            EXPECT_STREQ(ConstValueRef(request->reviewer)["writeValue"]["password"].get_string(), "");
        }
    }

    // Reading a symbol that is no function, or a session without authentication, needs no confirmation.
    Command read("Line.Guarded");
    EXPECT_EQ(check(viewers, read), ErrorValue::SUCCESS);
    Command unauthenticated = guarded_write();
    EXPECT_EQ(check(record_of({}, false), unauthenticated), ErrorValue::SUCCESS);
    // The listener is a local variable, while host_ is a member of the fixture and is destroyed
    // later. The host has to let go of the pointer before this function returns.
    host_.unregister_listener(Context("Corp"), &passwords);
}

// An empty name is answered as an invalid symbol even for administrators, so the refusal has
// nothing to do with access. It still sets the flags of a refusal, so the command is passed over
// later.
TEST_F(AccessCheck, a_command_without_a_name_is_refused) {
    Command command("");
    EXPECT_EQ(check(record_of({"__SystemAdministrators"}), command), ErrorValue::INVALID_SYMBOL);
    EXPECT_EQ(flags_of(command) & kRefused, kRefused);
}

TEST_F(AccessCheck, a_checked_command_passes_at_once_and_a_missing_symbol_is_looked_up_again_after_ten_seconds) {
    ValueRecord const admins = record_of({"__SystemAdministrators"});
    Command command("Line.Later");
    EXPECT_EQ(check(admins, command), ErrorValue::SYMBOL_NOT_MAPPED);
    // Three marks are expected together: the symbol was not found, the command is to be passed
    // over, and it has been prepared. The comparison needs all three and ignores further flags.
    uint32_t const not_found = kCommandStateNotFound | kCommandStateSkip | kCommandStatePrepared;
    EXPECT_EQ(flags_of(command) & not_found, not_found);

    // The first look-up stamped nothing, so the next check looks again and stamps the command.
    EXPECT_EQ(check(admins, command), ErrorValue::SYMBOL_NOT_MAPPED);
    int64_t const stamped = command.mapper()->time_stamp();
    EXPECT_GT(stamped, 0);

    // Within ten seconds the outcome stands, even once the symbol exists.
    write_config("SYMBOLS::Line.Later", R"({"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Later"})");
    // Here SUCCESS does not mean that the command may run: the result is that of a command already
    // dealt with, while Skip is still set and no domain was filled in. Callers have to look at the
    // flag as well as the result.
    EXPECT_EQ(check(admins, command), ErrorValue::SUCCESS);
    EXPECT_EQ(flags_of(command) & kCommandStateSkip, kCommandStateSkip);
    EXPECT_STREQ(command.domain(), "");

    // The stamp counts nanoseconds, so this moves it one nanosecond more than ten seconds into the
    // past. The test reaches the next look-up without waiting, and that look-up finds the symbol,
    // clears both flags and fills in the domain.
    command.mapper()->set_time_stamp(stamped - 10'000'000'001);
    EXPECT_EQ(check(admins, command), ErrorValue::SUCCESS);
    EXPECT_EQ(flags_of(command) & (kCommandStateNotFound | kCommandStateSkip), 0u);
    EXPECT_STREQ(command.domain(), "Line");

    // Checked once, a command is not checked again, whatever the groups.
    EXPECT_EQ(check(record_of({"Disabled"}), command), ErrorValue::SUCCESS);
}

// ---- The group check

TEST_F(AccessCheck, the_group_check_answers_refused_commands_and_marks_the_group) {
    // The groups come from the request here, not from a parameter. With Viewers, reading Line.Mode
    // passes, writing Line.Speed fails because 3 & 1 = 1 lacks the write bit, "Nobody" is no
    // symbol, and the empty name is invalid. The order of the commands has to match the expected
    // results below.
    auto request = RequestData::create();
    request->user_groups = record_of({"Viewers"});
    CommandGroup group("Line");
    group.emplace("Line.Mode");
    group.emplace("Line.Speed").set_write_value(Value(1));
    group.emplace("Nobody");
    group.emplace("");
    group.emplace("Line.Run::part");
    host_.access().check_group_write_access(context_, *request, group);

    struct Expected {
        ErrorValue result;
        bool skipped;
    } const expected[] = {
        {ErrorValue::SUCCESS, false},          {ErrorValue::INSUFFICIENT_ACCESS, true},
        {ErrorValue::SYMBOL_NOT_MAPPED, true}, {ErrorValue::INVALID_SYMBOL, true},
        {ErrorValue::SUCCESS, false},
    };
    // The loop indexes both lists with the same counter, so their lengths must agree before it
    // starts.
    ASSERT_EQ(group.size(), std::size(expected));
    for (std::size_t i = 0; i < group.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(group[i]->server_result(), expected[i].result);
        EXPECT_EQ((flags_of(*group[i]) & kCommandStateSkip) != 0, expected[i].skipped);
    }
    uint32_t const group_flags = group.mapper()->state_flags();
    EXPECT_EQ(group_flags & static_cast<uint32_t>(CommandGroupFlag::NoSymbols), 0u);
    // The function is addressed below itself.
    EXPECT_NE(group_flags & static_cast<uint32_t>(CommandGroupFlag::ContainsMethodSubsymbolAccess), 0u);

    // Neither command of this group passes, so NoSymbols is set. The other flag is put in
    // beforehand, although no function is addressed here, to show that the check adds to the
    // group's flags and does not replace them.
    CommandGroup refused("Line");
    refused.mapper()->set_state_flags(static_cast<uint32_t>(CommandGroupFlag::ContainsMethodSubsymbolAccess));
    refused.emplace("Line.Speed").set_write_value(Value(1));
    refused.emplace("Nobody");
    host_.access().check_group_write_access(context_, *request, refused);
    EXPECT_EQ(refused.mapper()->state_flags(),
              static_cast<uint32_t>(CommandGroupFlag::NoSymbols) |
                  static_cast<uint32_t>(CommandGroupFlag::ContainsMethodSubsymbolAccess));

    // NoSymbols is cleared once a command passes.
    CommandGroup passing("Line");
    passing.mapper()->set_state_flags(static_cast<uint32_t>(CommandGroupFlag::NoSymbols));
    passing.emplace("Line.Mode");
    host_.access().check_group_write_access(context_, *request, passing);
    // The comparison is with the whole flag set: besides clearing NoSymbols, the check must not
    // have added another flag, and a plain read of Line.Mode addresses nothing below a function.
    EXPECT_EQ(passing.mapper()->state_flags(), 0u);
}

// ---- The configuration-command runner

// The server's own writes go through the same check as a client's: a refusal is their result, and nothing
// is written. The sessions here are unknown to the session store, so they have no groups.
TEST_F(AccessCheck, the_servers_own_writes_report_the_access_checks_refusal) {
    // A case without a value asks for a deletion. After each case Viewers must still have
    // SYMBOLACCESS 3, which covers the write of 0 and the removal of the whole group; the last
    // case aims at another domain and must leave the server's groups alone.
    struct Case {
        char const* label;
        char const* domain;
        char const* path;
        std::optional<Value> value;
    };
    Case const cases[] = {
        {"a write", "OrvixSrv", "USERGROUPS::Viewers::SYMBOLACCESS", Value(0)},
        {"a deletion", "OrvixSrv", "USERGROUPS::Viewers", std::nullopt},
        {"a write of another domain's configuration", "Other", "X", Value(1)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ResultPair const result = host_.config_handler().write_value(Context(c.domain), c.path, c.value);
        EXPECT_EQ(result.result(), ErrorValue::INSUFFICIENT_ACCESS);
        EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLACCESS"}), "3");
    }
    // Where nobody must authenticate the same write passes.
    host_.config_handler().set_auth_not_required();
    // This repeats the first refused write. Only the need to authenticate has changed, so its
    // success shows that the earlier refusals came from the missing groups and not from the path
    // or the value.
    EXPECT_EQ(host_.config_handler().write_value(context_, "USERGROUPS::Viewers::SYMBOLACCESS", Value(0)).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLACCESS"}), "0");
    host_.threading().stop(5000, false);
}

TEST_F(AccessCheck, the_runner_checks_then_runs_configuration_and_offline_commands) {
    ValueRecord const admins = record_of({"__SystemAdministrators"});
    // Unlike the options in write_config, these do not skip the commit, so a successful write
    // below also starts one.
    ConfigWriteOptions const options;

    Command read("OrvixSrv.Config::USERGROUPS::Viewers::SYMBOLACCESS");
    EXPECT_EQ(host_.access().check_write_access_for_command(context_, admins, read, true, options, std::nullopt),
              ErrorValue::SUCCESS);
    // The runner leaves what it read in the command itself; its return value tells only whether
    // the command succeeded.
    EXPECT_EQ(json_text(read.read_value()), "3");

    // OrvixSrv.Config has access 0 here, so Readers get 1 & 0 = 0. The stored 3 afterwards shows
    // that the runner stops at the refusal and does not carry out the write.
    Command refused("OrvixSrv.Config::USERGROUPS::Viewers::SYMBOLACCESS");
    refused.set_write_value(Value(0));
    EXPECT_EQ(host_.access().check_write_access_for_command(context_, record_of({"Readers"}), refused, true, options,
                                                            std::nullopt),
              ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLACCESS"}), "3");

    // A command marked Skip is passed over, checked or not.
    Command skipped("OrvixSrv.Config::USERGROUPS");
    skipped.mapper()->set_state_flags(flags_of(skipped) | kCommandStateSkip);
    // The session has no groups, so a check would refuse this command. SUCCESS together with a
    // read value that is still Null shows that it was neither checked nor run.
    EXPECT_EQ(
        host_.access().check_write_access_for_command(context_, record_of({}), skipped, true, options, std::nullopt),
        ErrorValue::SUCCESS);
    EXPECT_EQ(skipped.read_value().type(), ValueType::Null);

    // A domain without a GUID has no configuration to run against.
    Command other("Other.Config::X");
    EXPECT_EQ(host_.access().check_write_access_for_command(context_, admins, other, true, options, std::nullopt),
              ErrorValue::EXTENSION_CONFIG);
    EXPECT_EQ(other.server_result(), ErrorValue::EXTENSION_CONFIG);

    // An offline symbol is served from the value the server keeps for it.
    Command cached("Line.Cache");
    EXPECT_EQ(host_.access().check_write_access_for_command(context_, admins, cached, true, options, std::nullopt),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(cached.read_value()), "7");
    Command cache_write("Line.Cache");
    cache_write.set_write_value(Value(9));
    EXPECT_EQ(host_.access().check_write_access_for_command(context_, admins, cache_write, true, options, std::nullopt),
              ErrorValue::SUCCESS);
    // A new command is needed to read the 9 back. It goes through check_request_write_access,
    // which takes the groups from the request, so both ways into the runner are covered.
    Command cached_again("Line.Cache");
    auto request = RequestData::create();
    request->user_groups = admins;
    EXPECT_EQ(host_.access().check_request_write_access(context_, *request, cached_again, true, options),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(cached_again.read_value()), "9");
    // The written value is kept in the symbol's entry; its commit runs on the host pool, which is let finish.
    EXPECT_EQ(config_at({"SYMBOLS", "Line.Cache", "OPTIONS", "persistedOfflineValue"}), "9");
    host_.threading().stop(5000, false);
}

// ---- Group access entries of a symbol

TEST_F(AccessCheck, set_symbol_group_access_writes_only_valid_entries) {
    // The writes come from a session that the session store does not know; on a server that needs no
    // authentication the access check lets them through.
    host_.config_handler().set_auth_not_required();
    Context const server("OrvixSrv");
    // In an object each group has its own access. Viewers get 3. The 7 has a bit beyond read and
    // write, and "2" is a string, so neither is stored; they do not fall back to the default of 1
    // either, and the call still answers SUCCESS.
    EXPECT_EQ(host_.access().set_symbol_group_access(server, "Line.New", json_value(R"({"Viewers": 3, "Readers": 7,
                                                                               "Writers": "2"})"),
                                                     1, false),
              ErrorValue::SUCCESS);
    EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLS", "Line.New"}), "3");
    EXPECT_EQ(config_at({"USERGROUPS", "Readers", "SYMBOLS", "Line.New"}), "null");
    EXPECT_EQ(config_at({"USERGROUPS", "Writers", "SYMBOLS", "Line.New"}), "null");

    // A list gives each named group the one access; other elements, and other kinds of value, set nothing.
    EXPECT_EQ(host_.access().set_symbol_group_access(server, "Line.Listed", json_value(R"(["Readers", 4, "Writers"])"),
                                                     2, false),
              ErrorValue::SUCCESS);
    EXPECT_EQ(config_at({"USERGROUPS", "Readers", "SYMBOLS", "Line.Listed"}), "2");
    EXPECT_EQ(config_at({"USERGROUPS", "Writers", "SYMBOLS", "Line.Listed"}), "2");
    // A single string is not read as a list of one name. Readers keep the 2 from the call before;
    // had the string been accepted, the 0 passed here would have replaced it.
    EXPECT_EQ(host_.access().set_symbol_group_access(server, "Line.Listed", json_value(R"("Readers")"), 0, false),
              ErrorValue::SUCCESS);
    EXPECT_EQ(config_at({"USERGROUPS", "Readers", "SYMBOLS", "Line.Listed"}), "2");

    // A failed write ends the operation unless it is to go on; going on, the rest is written and the first
    // failure still answered, naming its entry.
    Value const with_bad_name = json_value(R"(["bad:", "Viewers"])");
    EXPECT_EQ(host_.access().set_symbol_group_access(server, "Line.Stop", with_bad_name, 1, false),
              ErrorValue::INVALID_SUBSYMBOL);
    EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLS", "Line.Stop"}), "null");
    ResultPair const went_on = host_.access().write_symbol_group_access(server, "Line.Stop", with_bad_name, 1, true);
    EXPECT_EQ(went_on.result(), ErrorValue::INVALID_SUBSYMBOL);
    // The text is the path that failed. The three colons are the one at the end of the name "bad:"
    // followed by the separator "::", which is why such a name cannot be used as a path element.
    EXPECT_STREQ(went_on.text(), "USERGROUPS::bad:::SYMBOLS::Line.Stop");
    EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLS", "Line.Stop"}), "1");

    // The entries are the server's whichever domain the caller's context names, as a command's names its
    // request's.
    for (char const* domain : {"", "PLC1"}) {
        EXPECT_EQ(host_.access().set_symbol_group_access(Context(domain), "Line.Other", json_value(R"(["Viewers"])"), 2,
                                                         true),
                  ErrorValue::SUCCESS)
            << domain;
        EXPECT_EQ(config_at({"USERGROUPS", "Viewers", "SYMBOLS", "Line.Other"}), "2") << domain;
    }
}

// ---- Two-factor setup

TEST_F(AccessCheck, two_factor_setup_is_required_until_the_user_has_a_secret) {
    // Setup is required when two-factor login is on for the user, through the general flag 1 or
    // the user's own flag, and no secret is stored. A missing SECRET counts like one with an empty
    // value. A general flag of true is not the integer 1 and switches nothing on.
    struct Case {
        char const* what;
        char const* configuration;
        bool required;
    } const cases[] = {
        {"enabled for the user, no secret",
         R"({"ENABLE_TWO_FACTOR_AUTHENTICATION": 0,
             "USERS": {"anna": {"TWO_FACTOR_AUTHENTICATION_ENABLED": true, "SECRET": {"value": ""}}}})",
         true},
        {"enabled for the user, with a secret",
         R"({"ENABLE_TWO_FACTOR_AUTHENTICATION": 0,
             "USERS": {"anna": {"TWO_FACTOR_AUTHENTICATION_ENABLED": true, "SECRET": {"value": "s3"}}}})",
         false},
        {"enabled for everyone, no secret member", R"({"ENABLE_TWO_FACTOR_AUTHENTICATION": 1, "USERS": {"anna": {}}})",
         true},
        {"enabled for everyone, with a secret",
         R"({"ENABLE_TWO_FACTOR_AUTHENTICATION": 1, "USERS": {"anna": {"SECRET": {"value": "s3"}}}})", false},
        {"enabled for nobody",
         R"({"ENABLE_TWO_FACTOR_AUTHENTICATION": 0, "USERS": {"anna": {"TWO_FACTOR_AUTHENTICATION_ENABLED": false}}})",
         false},
        {"enabled by a flag that is no integer", R"({"ENABLE_TWO_FACTOR_AUTHENTICATION": true, "USERS": {}})", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The configuration is put straight into the domain's store, without a command or a
            // reload, and replaces that of the previous case completely. As in SetUp, the change
            // is made on both sides of publish().
            DomainStore::WriteGuard guard(host_.config_handler().find_domain_config("OrvixUserManagement"));
            for (int pass = 0; pass < 2; ++pass) {
                guard->configurations["default"] = json_value(c.configuration);
                if (pass == 0) guard.publish();
            }
        }
        // The user may be given with or without the OrvixUserManagement domain in front; both
        // forms must lead to the same entry in USERS.
        EXPECT_EQ(host_.access().two_factor_setup_required("anna"), c.required);
        EXPECT_EQ(host_.access().two_factor_setup_required("OrvixUserManagement::anna"), c.required);
    }
    // Once the host has stopped nothing is read, so nothing is required.
    host_.exchange_state(HostState::Stopped);
    EXPECT_FALSE(host_.access().two_factor_setup_required("anna"));
    host_.exchange_state(HostState::Created);
}

// ---- Validation against schemas

TEST_F(AccessCheck, values_are_validated_against_symbol_schemas_and_given_schemas) {
    // These calls take a symbol name and a value, with no command and no groups, so only the
    // schema decides. A name that is not configured is reported as a missing schema, which keeps
    // it apart from a value that does not fit.
    EXPECT_EQ(host_.access().check_symbol_value("Line.Count", 0, Value(3)).result(), ErrorValue::SUCCESS);
    EXPECT_NE(host_.access().check_symbol_value("Line.Count", 0, Value("three")).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.access().check_symbol_value("Line.Nothing", 0, Value(3)).result(),
              ErrorValue::SYMBOL_SCHEMA_MISSING);

    Value const schema = json_value(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
    // An empty member validates the value against the whole schema, so 1 has to arrive as {"a":
    // 1}. With member "a" the bare value is held against the schema of that property: 1 fits the
    // integer and "x" does not.
    struct Case {
        char const* value;
        char const* member;
        bool valid;
    } const cases[] = {
        {R"({"a": 1})", "", true},
        {R"({"a": "x"})", "", false},
        {"1", "a", true},
        {R"("x")", "a", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " as " + c.member);
        ResultPair const result = host_.access().validate_with_schema(schema, json_value(c.value), c.member);
        EXPECT_EQ(result.result() == ErrorValue::SUCCESS, c.valid) << result.text();
    }
    // Here the schema itself is at fault, since "type" must be a name or a list of names and not a
    // number. That is answered with SYNTAX, whatever the value is.
    EXPECT_EQ(host_.access().validate_with_schema(json_value(R"({"type": 5})"), Value(1), "").result(),
              ErrorValue::SYNTAX);
}

}  // namespace
}  // namespace OrvixSrv
