// The server's own configuration writes (the command they build and how its result is read), the user groups
// of a session and the removal of one group from a user's list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_write.h"
#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Exercises ConfigHandler against a fake flow host that records the access-checked commands it is
// given in access_calls. Tests place a configuration straight into the handler's data, call the
// handler, and compare its result with the name, options, value and groups of the recorded
// command. Through on_access a test decides what the runner returns and what the command carries
// back. The last test takes another route: it loads a domain with a schema and reads the changed
// configuration, because that write never reaches the recorder.
class ConfigWriteValue : public ::testing::Test {
protected:
    void SetUp() override { handler_.set_flow_host(&host_); }

    // The server's "default" configuration, without a schema: reads need none.
    void set_server_config(char const* text) {
        // The look-up result is used at once, so a new handler must already know the domain
        // OrvixSrv. The assignment replaces the whole "default" configuration, which lets a test
        // call this again for its next case without leftovers from the last.
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(text);
            return ErrorValue::SUCCESS;
        });
    }

    // Sets nothing but the endpoint, the property that tells a local session from a remote one.
    static Session session_from(EndpointInfo endpoint) {
        Session session;
        session.set_endpoint_info(endpoint);
        return session;
    }

    // Declared before handler_, so it is constructed earlier and destroyed later than the handler
    // that is given its address.
    Testing::FakeFlowHost host_;
    ConfigHandler handler_;
};

TEST_F(ConfigWriteValue, path_decides_the_command_name_and_malformed_paths_run_nothing) {
    struct Case {
        char const* path;
        ErrorValue result;
        char const* name;  // null: nothing was run
    };
    // The command name is the domain, ".Config" and, for a path that is not empty, "::" and the
    // path; an empty path adds no separator. The refused paths have one or three colons where the
    // separator takes exactly two.
    Case const cases[] = {
        {"", ErrorValue::SUCCESS, "Ext.Config"},
        {"A", ErrorValue::SUCCESS, "Ext.Config::A"},
        {"A::B[2]", ErrorValue::SUCCESS, "Ext.Config::A::B[2]"},
        {"A:", ErrorValue::INVALID_SUBSYMBOL, nullptr},
        {":A", ErrorValue::INVALID_SUBSYMBOL, nullptr},
        {"A:::B", ErrorValue::INVALID_SUBSYMBOL, nullptr},
        {":", ErrorValue::INVALID_SUBSYMBOL, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        host_.access_calls.clear();
        ResultPair const result = handler_.write_value(Context("Ext"), c.path, json_value("1"));
        EXPECT_EQ(result.result(), c.result);
        if (c.name == nullptr) {
            // The path is checked before the runner is called, so a malformed one leaves no record
            // at all, not even a failed one.
            EXPECT_TRUE(host_.access_calls.empty());
            continue;
        }
        // ASSERT, because the lines below index the first element.
        ASSERT_EQ(host_.access_calls.size(), 1u);
        EXPECT_EQ(host_.access_calls[0].name, c.name);
        EXPECT_EQ(host_.access_calls[0].domain, "Ext");
        // A write made through write_value is subject to the access check, even though the server
        // issues it.
        EXPECT_TRUE(host_.access_calls[0].check);
    }
}

TEST_F(ConfigWriteValue, options_of_the_command_and_the_write) {
    ConfigWriteOptions named;
    named.configuration = "night";
    struct Case {
        char const* label;
        // No value and a Null value are different things. Both are recorded as "null", so only the
        // options tell them apart: kDelete for no value, 0 for a Null that is to be written.
        std::optional<Value> value;
        std::optional<ConfigWriteOptions> options;
        // Passed apart from ConfigWriteOptions, which names the configuration. It counts only when
        // there is a value: kReplace given without one still runs as kDelete.
        std::optional<uint32_t> command_options;
        uint32_t expected_options;
        char const* expected_write;
        char const* expected_configuration;
    };
    Case const cases[] = {
        {"a value without options", json_value("5"), std::nullopt, std::nullopt, 0, "5", "default"},
        {"a value with Replace", json_value("5"), named, ConfigWriteOption::kReplace, ConfigWriteOption::kReplace, "5",
         "night"},
        {"no value deletes, whatever is given", std::nullopt, std::nullopt, ConfigWriteOption::kReplace,
         ConfigWriteOption::kDelete, "null", "default"},
        {"a Null value is a value", Value(), std::nullopt, std::nullopt, 0, "null", "default"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        host_.access_calls.clear();
        EXPECT_EQ(handler_.write_value(Context("Ext"), "A", c.value, c.options, c.command_options).result(),
                  ErrorValue::SUCCESS);
        ASSERT_EQ(host_.access_calls.size(), 1u);
        EXPECT_EQ(host_.access_calls[0].options, c.expected_options);
        EXPECT_EQ(host_.access_calls[0].write, c.expected_write);
        EXPECT_EQ(host_.access_calls[0].configuration, c.expected_configuration);
    }
}

TEST_F(ConfigWriteValue, result_is_the_runners_failure_else_the_commands_own_result_and_reason) {
    struct Case {
        char const* label;
        // What on_access returns to the handler, as opposed to command_result and command_reason,
        // which are set on the command itself.
        ErrorValue runner;
        ErrorValue command_result;
        char const* command_reason;
        ErrorValue expected;
        char const* expected_text;
    };
    // In the second row the runner refuses while the command still says SUCCESS, and the refusal
    // wins. In the third the runner succeeds, so the command's code and text come through. In the
    // last both carry the same code and the text is taken from the command.
    Case const cases[] = {
        {"all well", ErrorValue::SUCCESS, ErrorValue::SUCCESS, "", ErrorValue::SUCCESS, ""},
        {"refused access", ErrorValue::INSUFFICIENT_ACCESS, ErrorValue::SUCCESS, "", ErrorValue::INSUFFICIENT_ACCESS,
         ""},
        {"the command failed", ErrorValue::SUCCESS, ErrorValue::UNEXPECTED_FIELD, "no such key",
         ErrorValue::UNEXPECTED_FIELD, "no such key"},
        {"the runner's code with the command's reason", ErrorValue::EXTENSION_CONFIG, ErrorValue::EXTENSION_CONFIG,
         "no GUID", ErrorValue::EXTENSION_CONFIG, "no GUID"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The callback refers to the current case, so it is set anew in every round before
        // write_value calls it.
        host_.on_access = [&c](Command& command) {
            command.set_server_result(c.command_result);
            command.set_reason(c.command_reason);
            return c.runner;
        };
        ResultPair const result = handler_.write_value(Context("Ext"), "A", json_value("1"));
        EXPECT_EQ(result.result(), c.expected);
        EXPECT_STREQ(result.text(), c.expected_text);
    }
}

TEST_F(ConfigWriteValue, user_groups_of_a_session) {
    set_server_config(R"({"REQUIREAUTH": 2, "USERGROUPUSERS": {"Dom": {
        "anna": {"USERGROUPUSERS_GROUPS": ["Operators", "Admins"]},
        "ben": {"USERGROUPUSERS_GROUPS": []},
        "carl": {"USERGROUPUSERS_GROUPS": "Operators"}}}})");
    struct Case {
        char const* label;
        char const* user;
        // The sorted order of cached groups comes from this std::set: Zeta and Alpha come out as
        // Alpha, Zeta. Groups read from the configuration keep the order of the list, so Operators
        // stays before Admins.
        std::set<std::string> cached;
        ErrorValue expected;
        char const* groups;
    };
    Case const cases[] = {
        {"groups from the configuration, in their order", "anna", {}, ErrorValue::SUCCESS, R"(["Operators","Admins"])"},
        {"cached groups win, sorted", "anna", {"Zeta", "Alpha"}, ErrorValue::SUCCESS, R"(["Alpha","Zeta"])"},
        {"an empty list gives Null", "ben", {}, ErrorValue::SUCCESS, "null"},
        {"a list that is no vector", "carl", {}, ErrorValue::ENTRY_NOT_FOUND, "null"},
        {"a user missing there", "dora", {}, ErrorValue::ENTRY_NOT_FOUND, "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        SessionData data;
        data.auth_domain = "Dom";
        data.user_name = c.user;
        data.groups = c.cached;
        data.client.server_url = "https://0.0.0.0:443";
        ValueRecord record;
        // A leftover value in the record shows that groups is overwritten in every case: the
        // look-ups that fail with ENTRY_NOT_FOUND must also end in null and not keep "stale".
        record.groups = json_value(R"(["stale"])");
        Timestamp const before = Timestamp::now();
        // auth_required, endpoint and read_at are checked for the failing cases too, so the record
        // has to be filled in even when no groups are found.
        EXPECT_EQ(handler_.get_user_groups(session_from(EndpointInfo::Remote), data, record), c.expected);
        EXPECT_EQ(json_text(record.groups), c.groups);
        EXPECT_TRUE(record.auth_required);
        EXPECT_EQ(record.endpoint, "https://0.0.0.0:443");
        // Greater or equal, since both times may fall on the same clock tick.
        EXPECT_GE(record.read_at.nanoseconds(), before.nanoseconds());
    }
}

TEST_F(ConfigWriteValue, whether_a_session_must_authenticate) {
    struct Case {
        char const* config;
        EndpointInfo endpoint;
        bool required;
    };
    // 0 asks nobody and 1 asks only sessions that are not local. Whatever else stands there asks
    // everyone: 2, the unknown 7, the string "0", which is not taken as the number 0, and a
    // missing entry. A mistake in this setting therefore leads to authentication, not around it.
    Case const cases[] = {
        {R"({"REQUIREAUTH": 0})", EndpointInfo::Remote, false},
        {R"({"REQUIREAUTH": 1})", EndpointInfo::Local, false},
        {R"({"REQUIREAUTH": 1})", EndpointInfo::Remote, true},
        {R"({"REQUIREAUTH": 2})", EndpointInfo::Local, true},
        {R"({"REQUIREAUTH": 7})", EndpointInfo::Local, true},
        {R"({"REQUIREAUTH": "0"})", EndpointInfo::Local, true},
        {R"({})", EndpointInfo::Local, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " " + std::to_string(static_cast<int>(c.endpoint)));
        set_server_config(c.config);
        EXPECT_EQ(handler_.is_auth_required(session_from(c.endpoint), ""), c.required);
    }

    // A server that need not authenticate hands out no groups, whatever the user has.
    set_server_config(R"({"REQUIREAUTH": 0, "USERGROUPUSERS": {"Dom": {"anna": {"USERGROUPUSERS_GROUPS": ["G"]}}}})");
    SessionData data;
    data.auth_domain = "Dom";
    data.user_name = "anna";
    // anna has a group in the configuration and another in the cache, so a Null result shows that
    // neither source is used once authentication is not required.
    data.groups = {"Cached"};
    ValueRecord record;
    EXPECT_EQ(handler_.get_user_groups(session_from(EndpointInfo::Remote), data, record), ErrorValue::SUCCESS);
    EXPECT_FALSE(record.auth_required);
    EXPECT_EQ(record.groups.type(), ValueType::Null);

    // Switched off at start-up, it stays off whatever REQUIREAUTH says later.
    handler_.set_auth_not_required();
    // 2 is the setting that asks even a local session, so the false below can come only from the
    // switch set before it.
    set_server_config(R"({"REQUIREAUTH": 2})");
    EXPECT_FALSE(handler_.is_auth_required(session_from(EndpointInfo::Remote), ""));
}

TEST_F(ConfigWriteValue, a_client_session_is_local_only_from_a_loopback_address_without_a_proxy) {
    // 1 is the setting under which local and remote sessions differ, so auth_required shows how
    // the client's address was classified.
    set_server_config(R"({"REQUIREAUTH": 1, "USERGROUPUSERS": {"Dom": {"anna": {"USERGROUPUSERS_GROUPS": ["G"]}}}})");
    struct Case {
        char const* address;
        bool behind_proxy;
        bool required;
        // "null" goes with a session that counts as local and need not authenticate; otherwise the
        // list configured for anna is expected.
        char const* groups;
    };
    // A reverse proxy on this machine connects over loopback for clients from anywhere.
    Case const cases[] = {{"127.0.0.1", false, false, "null"},
                          {"::1", false, false, "null"},
                          {"192.168.1.5", false, true, R"(["G"])"},
                          {"127.0.0.1", true, true, R"(["G"])"},
                          {"::1", true, true, R"(["G"])"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.behind_proxy ? " behind a proxy" : ""));
        SessionData data;
        data.auth_domain = "Dom";
        data.user_name = "anna";
        data.client.client_ip = c.address;
        data.client.behind_proxy = c.behind_proxy;
        ValueRecord record;
        // No Session is passed here, only an id and the session data, so local or remote has to be
        // worked out from client_ip and behind_proxy.
        EXPECT_EQ(handler_.get_user_groups_for_client("id", data, record), ErrorValue::SUCCESS);
        EXPECT_EQ(record.auth_required, c.required);
        EXPECT_EQ(json_text(record.groups), c.groups);
    }
}

TEST_F(ConfigWriteValue, the_write_carries_the_groups_of_the_callers_session) {
    // The session registry keeps no records yet: a caller's session reads as unknown, without groups.
    set_server_config(R"({"REQUIREAUTH": 2})");
    EXPECT_EQ(handler_.write_value(Context("Ext"), "A", json_value("1")).result(), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.access_calls.size(), 1u);
    EXPECT_TRUE(host_.access_calls[0].auth_required);
    // Authentication is required but no groups are known, and the command is still handed to the
    // runner with both facts, so the decision is left to the runner.
    EXPECT_EQ(host_.access_calls[0].groups, "null");

    set_server_config(R"({"REQUIREAUTH": 0})");
    EXPECT_EQ(handler_.write_value(Context("Ext"), "A", json_value("1")).result(), ErrorValue::SUCCESS);
    // The record is not cleared between the two writes, so the second one is element 1.
    ASSERT_EQ(host_.access_calls.size(), 2u);
    EXPECT_FALSE(host_.access_calls[1].auth_required);
}

TEST_F(ConfigWriteValue, removing_a_group_membership_writes_the_list_without_its_first_occurrence) {
    set_server_config(R"({"USERGROUPUSERS": {"Dom": {"anna": {"USERGROUPUSERS_GROUPS": ["G", "H", "G"]}}}})");
    Context const caller("OrvixSrv");

    // X is not in anna's list and nobody is not a configured user. The wanted state already holds
    // in both cases, so they succeed without a write.
    EXPECT_EQ(handler_.remove_user_group_membership(caller, "Dom", "X", "anna"), ErrorValue::SUCCESS);
    EXPECT_EQ(handler_.remove_user_group_membership(caller, "Dom", "G", "nobody"), ErrorValue::SUCCESS);
    EXPECT_TRUE(host_.access_calls.empty()) << "nothing to remove, nothing written";

    EXPECT_EQ(handler_.remove_user_group_membership(caller, "Dom", "G", "anna"), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.access_calls.size(), 1u);
    EXPECT_EQ(host_.access_calls[0].name, "OrvixSrv.Config::USERGROUPUSERS::Dom::anna::USERGROUPUSERS_GROUPS");
    // Only the first G is taken out of ["G","H","G"]; the second one stays, so anna remains in the
    // group after this call.
    EXPECT_EQ(host_.access_calls[0].write, R"(["H","G"])");
    // The shorter list needs Replace. A plain merge overwrites only the leading elements:
    // ["H","G"] over ["G","H","G"] would leave ["H","G","G"].
    EXPECT_EQ(host_.access_calls[0].options, ConfigWriteOption::kReplace);

    // The write's failure is the result.
    host_.on_access = [](Command&) { return ErrorValue::INSUFFICIENT_ACCESS; };
    // H is in the list before and after the removal above, so this call has something to write and
    // reaches the refusing runner.
    EXPECT_EQ(handler_.remove_user_group_membership(caller, "Dom", "H", "anna"), ErrorValue::INSUFFICIENT_ACCESS);
}

TEST_F(ConfigWriteValue, persisted_offline_value_is_written_as_the_server_without_an_access_check) {
    // This write is carried out and not just recorded, so the domain is loaded with a schema. The
    // schema declares persistedOfflineValue as an integer below OPTIONS, which lets the write
    // create it in the empty OPTIONS of Speed.
    JsonSchemaPtr const schema = compile_schema(host_.schemas, R"({"type": "object", "properties": {"SYMBOLS": {
        "type": "object", "additionalProperties": {"type": "object", "properties": {"OPTIONS": {
            "type": "object", "properties": {"persistedOfflineValue": {"type": "integer"}}}}}}}})");
    ASSERT_TRUE(schema);
    Testing::load_domain(handler_, host_.schemas, "OrvixSrv", schema, R"({"SYMBOLS": {"Speed": {"OPTIONS": {}}}})");

    // The caller gives only the symbol's name; the handler builds the path
    // SYMBOLS::Speed::OPTIONS::persistedOfflineValue from it.
    ResultPair const result = handler_.set_persisted_offline_value("Speed", json_value("42"));
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
    EXPECT_EQ(Testing::config_text(handler_, "OrvixSrv"),
              R"({"SYMBOLS":{"Speed":{"OPTIONS":{"persistedOfflineValue":42}}}})");
    // An empty record shows that the change did not go through the access-checked runner that
    // write_value uses.
    EXPECT_TRUE(host_.access_calls.empty());
}

}  // namespace
}  // namespace OrvixSrv
