// The change flow: configuration commands and groups through the editor, the commits they hand to the
// committer (in order per domain, synchronous failures returned, asynchronous ones counted per request),
// storage writes that refuse a change, listeners that write their own domain, named configurations, and
// readers that never see half of a change.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config_editor.h"
#include "config_write.h"
#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::config_command;
using Testing::config_text;
using Testing::json_text;
using Testing::json_value;
using Testing::load_domain;

constexpr std::string_view kFlowSchema = R"({
    "type": "object",
    "properties": {
        "a": {"type": "integer", "default": 1},
        "b": {"type": "integer", "maximum": 10, "default": 2},
        "list": {"type": "array", "items": {"type": "integer"}},
        "map": {"type": "object", "additionalProperties": {"type": "integer"}},
        "name": {"type": "string", "default": "plant", "defaultConfigurable": true}
    }
})";

constexpr char kFlowStart[] = R"({"a": 1, "b": 2, "list": [1, 2], "map": {"x": 1}, "name": "n"})";

class ConfigFlow : public ::testing::Test {
protected:
    void SetUp() override {
        schema_ = compile_schema(host_.schemas, kFlowSchema);
        ASSERT_TRUE(schema_);
        handler_.set_flow_host(&host_);
        load_domain(handler_, host_.schemas, "Ext", schema_, kFlowStart);
    }
    void TearDown() override { host_.stop_workers(); }

    ErrorValue run(Command& command, bool synchronously = true, std::optional<double> request_id = std::nullopt,
                   ChangeSet* collect = nullptr, bool skip_commit = false, char const* domain = "Ext") {
        ConfigWriteOptions options;
        options.commit_synchronously = synchronously;
        options.collect = collect;
        options.skip_commit = skip_commit;
        return handler_.execute_config_command(Context(domain), &command, options, "guid", false, request_id);
    }

    std::string config() { return config_text(handler_, "Ext"); }

    Testing::FakeFlowHost host_;
    ConfigHandler handler_;
    JsonSchemaPtr schema_;
};

TEST_F(ConfigFlow, EditsAddReplaceAndDeleteThroughTheEditor) {
    struct Case {
        char const* path;
        char const* write;
        uint32_t options;
        char const* config_after;
        std::vector<std::string> changes;
        char const* removed;
        char const* read_value;
    };
    Case const cases[] = {
        {"a", "5", 0, R"({"a":5,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})", {"=1", "a=1"}, "null", "5"},
        {"list",
         "[3]",
         ConfigWriteOption::kAdd,
         R"({"a":1,"b":2,"list":[1,2,3],"map":{"x":1},"name":"n"})",
         {"=1", "list=1", "list[2]=1"},
         "null",
         "[1,2,3]"},
        {"map",
         R"({"y": 2})",
         ConfigWriteOption::kReplace,
         R"({"a":1,"b":2,"list":[1,2],"map":{"y":2},"name":"n"})",
         {"=1", "map=1", "map::x=0", "map::y=1"},
         R"({"map::x":1})",
         R"({"y":2})"},
        {"map::x",
         nullptr,
         ConfigWriteOption::kDelete,
         R"({"a":1,"b":2,"list":[1,2],"map":{},"name":"n"})",
         {"=1", "map=1", "map::x=0"},
         R"({"map::x":1})",
         "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        load_domain(handler_, host_.schemas, "Ext", schema_, kFlowStart);
        host_.committer_ext.calls.clear();
        Command command = config_command("Ext", c.path, c.write, c.options);
        EXPECT_EQ(run(command), ErrorValue::SUCCESS) << command.reason();
        EXPECT_EQ(config(), c.config_after);
        EXPECT_EQ(json_text(command.read_value()), c.read_value);
        auto const calls = host_.committer_ext.recorded();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].domain, "Ext");
        EXPECT_EQ(calls[0].changes, c.changes);
        EXPECT_EQ(calls[0].removed, c.removed);
    }
}

TEST_F(ConfigFlow, ReadsAndSchemaReadsGoThroughTheSameRoad) {
    // No write value and neither Replace nor Delete: a read, which changes and commits nothing.
    Command read = config_command("Ext", "list[1]", nullptr);
    EXPECT_EQ(run(read), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(read.read_value()), "2");

    Command missing = config_command("Ext", "nothing", nullptr);
    EXPECT_EQ(run(missing), ErrorValue::INVALID_SUBSYMBOL);
    EXPECT_EQ(missing.server_result(), ErrorValue::INVALID_SUBSYMBOL);

    // With the option Config the value comes with the schema of the item the path ends in.
    Command schema_read = config_command("Ext", "list[0]", nullptr, static_cast<uint32_t>(CommandOption::Config));
    EXPECT_EQ(run(schema_read), ErrorValue::SUCCESS);
    ConstValueRef const answer = schema_read.read_value();
    EXPECT_EQ(json_text(answer["data"]), "1");
    EXPECT_EQ(json_text(answer["schema"]["type"]), R"("integer")");
    EXPECT_EQ(json_text(answer["schema"]["definitions"]), "{}");

    // The definitions the schema refers to come with it.
    ASSERT_TRUE(host_.schemas.add_definitions(server_schema_key("orvix:general"),
                                              json_value(R"({"definitions": {"Port": {"type": "integer"}}})"), false));
    JsonSchemaPtr const referring = compile_schema(host_.schemas, R"({"type": "object", "properties": {
        "port": {"$ref": "orvix:general#/definitions/Port"}}})");
    load_domain(handler_, host_.schemas, "Other", referring, R"({"port": 80})");
    Command port = config_command("Other", "", nullptr, static_cast<uint32_t>(CommandOption::Config));
    EXPECT_EQ(run(port, true, std::nullopt, nullptr, false, "Other"), ErrorValue::SUCCESS);
    ConstValueRef const with_definitions = port.read_value();
    EXPECT_EQ(json_text(with_definitions["data"]), R"({"port":80})");
    EXPECT_EQ(json_text(with_definitions["schema"]["definitions"]), R"({"Port":{"type":"integer"}})");

    EXPECT_TRUE(host_.committer_ext.recorded().empty());
    EXPECT_TRUE(host_.storage_ext.writes.empty());
}

TEST_F(ConfigFlow, RefusalsOfACommand) {
    // An unknown named configuration may not be created here.
    Command command = config_command("Ext", "a", "5");
    ConfigWriteOptions named;
    named.configuration = "night";
    EXPECT_EQ(handler_.execute_config_command(Context("Ext"), &command, named, "guid", false, std::nullopt),
              ErrorValue::EXTENSION_CONFIG);
    EXPECT_EQ(handler_.execute_config_command(Context("Ext"), nullptr, named, "guid", false, std::nullopt),
              ErrorValue::INVALID_PARAMETER);

    // A value the schema refuses leaves the configuration and the storage as they were.
    Command too_big = config_command("Ext", "b", "11");
    EXPECT_NE(run(too_big), ErrorValue::SUCCESS);
    EXPECT_NE(too_big.server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(config(), json_text(json_value(R"({"a":1,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})")));
    EXPECT_TRUE(host_.committer_ext.recorded().empty());
    EXPECT_TRUE(host_.storage_ext.writes.empty());

    // Replace without a write value empties the member; the schema's refusal says why.
    Command emptied = config_command("Ext", "b", nullptr, ConfigWriteOption::kReplace);
    EXPECT_NE(run(emptied), ErrorValue::SUCCESS);
    EXPECT_TRUE(std::string_view(emptied.reason()).starts_with("Command option 'Replace' is used without writeValue. "))
        << emptied.reason();

    // "previousValue" is filled when the caller asked for it.
    Command asked = config_command("Ext", "a", "7");
    asked.set_extension_data(json_value(R"({"OrvixSrv": {"previousValue": null}})"));
    EXPECT_EQ(run(asked), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(ConstValueRef(asked.extension_data())["OrvixSrv"]["previousValue"]["a"]), "1");
}

// Map keys with path syntax could redirect a storage path; no domain is let through.
TEST_F(ConfigFlow, KeysWithPathSyntaxAreRefusedInEveryDomain) {
    for (char const* domain : {"Ext", "OrvixRecipeManagement", "OrvixSrv"}) {
        for (char const* key : {R"({"x::y": 1})", R"({"x[0]": 1})", R"({"x]": 1})"}) {
            SCOPED_TRACE(std::string(domain) + " " + key);
            load_domain(handler_, host_.schemas, domain, schema_, kFlowStart);
            std::string const before = config_text(handler_, domain);
            Command command = config_command(domain, "map", key);
            EXPECT_NE(run(command, true, std::nullopt, nullptr, false, domain), ErrorValue::SUCCESS);
            EXPECT_EQ(config_text(handler_, domain), before);
        }
    }
    EXPECT_TRUE(host_.storage_ext.writes.empty());
}

TEST_F(ConfigFlow, ReplacingTheWholeServerConfigurationKeepsItsHiddenKeys) {
    JsonSchemaPtr const server = compile_schema(host_.schemas, R"({"type": "object", "properties": {
        "ENDPOINTS": {"type": "array", "items": {"type": "string"}}, "KEY": {"type": "string"},
        "TITLE": {"type": "string"}}})");
    load_domain(handler_, host_.schemas, "OrvixSrv", server,
                R"({"ENDPOINTS": ["http://*:80"], "KEY": "k", "TITLE": "a"})");
    Command command = config_command("OrvixSrv", "", R"({"TITLE": "b"})", ConfigWriteOption::kReplace);
    EXPECT_EQ(run(command, true, std::nullopt, nullptr, false, "OrvixSrv"), ErrorValue::SUCCESS) << command.reason();
    EXPECT_EQ(config_text(handler_, "OrvixSrv"), R"({"ENDPOINTS":["http://*:80"],"KEY":"k","TITLE":"b"})");
}

// Every road by which a configuration leaves the handler: a read of the whole or of a member, the answer of a
// write on its own and of a transaction, and the data beside the schema of a Config read.
TEST_F(ConfigFlow, ReadsAndWriteAnswersHidePasswordHashesAndAReplaceKeepsThem) {
    constexpr char kUsers[] = "OrvixUserManagement";
    host_.guids.emplace_back(kUsers);
    JsonSchemaPtr const users = compile_schema(host_.schemas, R"({"type": "object", "properties": {
        "USERS": {"type": "object", "additionalProperties": {"type": "object", "properties": {
            "PASSWORD": {"type": "string"}, "SALT": {"type": "string"}, "ENABLED": {"type": "boolean"}}}},
        "PASSWORD_MINIMUM_LENGTH": {"type": "integer"}}})");
    load_domain(handler_, host_.schemas, kUsers, users,
                R"({"USERS": {"ann": {"PASSWORD": "hash-a", "SALT": "salt-a", "ENABLED": true}},
                    "PASSWORD_MINIMUM_LENGTH": 0})");
    struct Read {
        char const* path;
        uint32_t options;
        ErrorValue result;
        char const* read_value;
    };
    Read const reads[] = {
        {"", 0, ErrorValue::SUCCESS, R"({"PASSWORD_MINIMUM_LENGTH":0,"USERS":{"ann":{"ENABLED":true}}})"},
        {"USERS::ann", 0, ErrorValue::SUCCESS, R"({"ENABLED":true})"},
        {"USERS::ann::PASSWORD", 0, ErrorValue::INVALID_SUBSYMBOL, "null"},
        {"USERS::ann::SALT", 0, ErrorValue::INVALID_SUBSYMBOL, "null"},
    };
    for (Read const& c : reads) {
        SCOPED_TRACE(c.path);
        Command read = config_command(kUsers, c.path, nullptr, c.options);
        EXPECT_EQ(run(read, true, std::nullopt, nullptr, false, kUsers), c.result);
        EXPECT_EQ(json_text(read.read_value()), c.read_value);
    }
    Command with_schema = config_command(kUsers, "USERS", nullptr, static_cast<uint32_t>(CommandOption::Config));
    EXPECT_EQ(run(with_schema, true, std::nullopt, nullptr, false, kUsers), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(ConstValueRef(with_schema.read_value())["data"]), R"({"ann":{"ENABLED":true}})");

    // A replace of the account as it was read keeps its hash; the answer shows it no more than a read.
    Command replace = config_command(kUsers, "USERS::ann", R"({"ENABLED": false})", ConfigWriteOption::kReplace);
    EXPECT_EQ(run(replace, true, std::nullopt, nullptr, false, kUsers), ErrorValue::SUCCESS) << replace.reason();
    EXPECT_EQ(json_text(replace.read_value()), R"({"ENABLED":false})");
    CommandGroup group(kUsers);
    group.add(config_command(kUsers, "USERS::bob", R"({"PASSWORD": "hash-b", "SALT": "salt-b"})", kCommandOptionBatch));
    group.add(config_command(kUsers, "PASSWORD_MINIMUM_LENGTH", "8", kCommandOptionBatch));
    EXPECT_EQ(handler_.execute_config_group(Context(kUsers), group, "default", nullptr, true, false, std::nullopt),
              ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(group[0]->read_value()), "{}");
    EXPECT_EQ(json_text(group[1]->read_value()), "8");
    EXPECT_EQ(config_text(handler_, kUsers),
              R"({"PASSWORD_MINIMUM_LENGTH":8,"USERS":{"ann":{"ENABLED":false,"PASSWORD":"hash-a","SALT":"salt-a"},)"
              R"("bob":{"PASSWORD":"hash-b","SALT":"salt-b"}}})");
}

TEST_F(ConfigFlow, ACollectedOrSkippedChangeIsPublishedButNotCommitted) {
    ChangeSet collected;
    collected["stale"] = ChangeTypeWrapper();
    Command collect = config_command("Ext", "a", "3");
    EXPECT_EQ(run(collect, true, std::nullopt, &collected), ErrorValue::SUCCESS);
    EXPECT_EQ(change_lines(collected), (std::vector<std::string>{"=1", "a=1"}));

    Command skipped = config_command("Ext", "b", "4");
    EXPECT_EQ(run(skipped, true, std::nullopt, nullptr, true), ErrorValue::SUCCESS);
    EXPECT_EQ(config(), R"({"a":3,"b":4,"list":[1,2],"map":{"x":1},"name":"n"})");
    EXPECT_TRUE(host_.committer_ext.recorded().empty());

    // Writing what is there already changes nothing: nothing to commit, and a collect target is cleared.
    Command same = config_command("Ext", "a", "3");
    EXPECT_EQ(run(same, true, std::nullopt, &collected), ErrorValue::SUCCESS);
    EXPECT_TRUE(collected.empty());
    Command same_again = config_command("Ext", "a", "3");
    EXPECT_EQ(run(same_again), ErrorValue::SUCCESS);
    EXPECT_TRUE(host_.committer_ext.recorded().empty());
}

// A config listener runs while its change holds the domain's write guard: writing the same domain again
// must be refused, not deadlock; reading it is fine.
TEST_F(ConfigFlow, AListenerWritingItsOwnDomainGetsRecursion) {
    std::vector<ErrorValue> nested;
    std::string seen;
    class WritingListener final : public IStorageHost {
    public:
        explicit WritingListener(std::function<void()> on_change) : on_change_(std::move(on_change)) {}
        ResultPair before_delete(Context const&, std::string const&, ConstValueRef, std::string const&) override {
            return {};
        }
        ResultPair before_change(Context const&, std::string const&, ValueRef, std::string const&) override {
            on_change_();
            return {};
        }
        ResultPair before_rename(Context const&, std::string const&, std::string const&, std::string const&) override {
            return {};
        }
        ResultPair before_import(Context const&, std::string const&, ValueRef, ConstValueRef,
                                 std::string const&) override {
            return {};
        }

    private:
        std::function<void()> on_change_;
    };
    WritingListener listener([&] {
        Command again = config_command("Ext", "b", "9");
        nested.push_back(run(again));
        CommandGroup group("Ext");
        group.add(config_command("Ext", "b", "9"));
        nested.push_back(
            handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt));
        seen = config();
    });
    host_.listener_override = &listener;

    Command command = config_command("Ext", "a", "5");
    EXPECT_EQ(run(command), ErrorValue::SUCCESS) << command.reason();
    ASSERT_FALSE(nested.empty());
    for (ErrorValue const result : nested) EXPECT_EQ(result, ErrorValue::RECURSION);
    // The listener read the committed configuration: the change was not published yet.
    EXPECT_EQ(seen, R"({"a":1,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
    EXPECT_EQ(config(), R"({"a":5,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
}

TEST_F(ConfigFlow, ATransactionWhoseSecondCommandFailsChangesNothing) {
    CommandGroup group("Ext");
    group.add(config_command("Ext", "a", "5", kCommandOptionBatch));
    group.add(config_command("Ext", "b", "11", kCommandOptionBatch));
    ChangeSet collected;
    collected["stale"] = ChangeTypeWrapper();
    EXPECT_NE(handler_.execute_config_group(Context("Ext"), group, "default", &collected, true, false, std::nullopt),
              ErrorValue::SUCCESS);
    EXPECT_EQ(config(), R"({"a":1,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
    EXPECT_TRUE(collected.empty());
    EXPECT_TRUE(host_.storage_ext.writes.empty());
    EXPECT_NE(group[1]->server_result(), ErrorValue::SUCCESS);

    // The working copy was restored: the next change starts from the committed configuration.
    Command next = config_command("Ext", "b", "3");
    EXPECT_EQ(run(next), ErrorValue::SUCCESS);
    EXPECT_EQ(config(), R"({"a":1,"b":3,"list":[1,2],"map":{"x":1},"name":"n"})");
}

TEST_F(ConfigFlow, CommandByCommandEachIsCommittedOnItsOwn) {
    CommandGroup group("Ext");
    group.add(config_command("Ext", "a", "5"));
    group.add(config_command("Ext", "b", "11"));
    group.add(config_command("Ext", "list", "[7]", ConfigWriteOption::kAdd));
    EXPECT_NE(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt),
              ErrorValue::SUCCESS);
    EXPECT_EQ(config(), R"({"a":5,"b":2,"list":[1,2,7],"map":{"x":1},"name":"n"})");
    EXPECT_EQ(group[0]->server_result(), ErrorValue::SUCCESS);
    EXPECT_NE(group[1]->server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(group[2]->read_value()), "[1,2,7]");
    // Each stored on its own, flushed once for the group, committed as one change set.
    EXPECT_EQ(host_.storage_ext.writes.size(), 2u);
    EXPECT_EQ(host_.storage_ext.flushes, 1);
    auto const calls = host_.committer_ext.recorded();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].changes, (std::vector<std::string>{"=1", "a=1", "list=1", "list[2]=1"}));
}

TEST_F(ConfigFlow, GroupsOfSeveralDomainsAndBrokenBatches) {
    load_domain(handler_, host_.schemas, "Other", schema_, kFlowStart);
    load_domain(handler_, host_.schemas, "NoGuid", schema_, kFlowStart);
    {
        // Two domains: one by one, each its own change and commit; a domain without a GUID is refused.
        CommandGroup group("Ext");
        group.add(config_command("Ext", "a", "5"));
        group.add(config_command("Other", "a", "6"));
        group.add(config_command("NoGuid", "a", "7"));
        EXPECT_EQ(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt),
                  ErrorValue::EXTENSION_CONFIG);
        EXPECT_EQ(config_text(handler_, "Other"), R"({"a":6,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
        EXPECT_EQ(group[2]->server_result(), ErrorValue::INVALID_DOMAIN);
        EXPECT_STREQ(group[2]->reason(), "NoGuid extension GUID not found.");
        auto const calls = host_.committer_ext.recorded();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].domain, "Ext");
        EXPECT_EQ(calls[1].domain, "Other");
    }
    {
        CommandGroup group("NoGuid");
        group.add(config_command("NoGuid", "a", "5"));
        EXPECT_EQ(
            handler_.execute_config_group(Context("NoGuid"), group, "default", nullptr, true, false, std::nullopt),
            ErrorValue::EXTENSION_CONFIG);
        EXPECT_EQ(group[0]->server_result(), ErrorValue::INVALID_DOMAIN);
        EXPECT_STREQ(group[0]->reason(), "No configuration exists for this domain");
    }
    {
        // Commands to skip and commands that are no configuration commands are left alone.
        CommandGroup group("Ext");
        group.add(config_command("Ext", "a", "3"));
        group.add(config_command("Ext", "b", "4"));
        group.add(config_command("Ext", "list", "[4]", ConfigWriteOption::kAdd));
        Command& skipped = *group[1];
        skipped.mapper()->set_state_flags(kCommandStateConfig | kCommandStateSkip);
        group[2]->mapper()->set_state_flags(0);
        EXPECT_EQ(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt),
                  ErrorValue::SUCCESS);
        EXPECT_EQ(config(), R"({"a":3,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
        EXPECT_EQ(skipped.mapper()->state_flags(), kCommandStateConfig | kCommandStateSkip);
    }
    {
        // After a batch command, one without the bit breaks the batch: API, and the group runs one by one.
        CommandGroup group("Ext");
        group.add(config_command("Ext", "a", "8", kCommandOptionBatch));
        group.add(config_command("Ext", "b", "11"));
        group.add(config_command("Ext", "list", "[9]", ConfigWriteOption::kAdd | kCommandOptionBatch));
        EXPECT_EQ(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt),
                  ErrorValue::API);
        EXPECT_EQ(group[1]->server_result(), ErrorValue::API);
        EXPECT_EQ(config(), R"({"a":8,"b":2,"list":[1,2,9],"map":{"x":1},"name":"n"})");
    }
}

// An on_* listener called by a commit may change the same domain again, synchronously or not: the commit
// it would wait for is its own caller, so it runs at once instead of waiting.
TEST_F(ConfigFlow, ACommitMayChangeItsDomainAgain) {
    for (bool const outer_synchronously : {true, false}) {
        SCOPED_TRACE(outer_synchronously ? "synchronous" : "asynchronous");
        host_.committer_ext.calls.clear();
        std::vector<ErrorValue> inner;
        host_.committer_ext.hook = [&](ChangeSet const& changes) {
            if (!changes.contains("a")) return;
            Command synchronous = config_command("Ext", "b", outer_synchronously ? "7" : "8");
            inner.push_back(run(synchronous, true));
            Command later = config_command("Ext", "list", "[5]", ConfigWriteOption::kAdd);
            inner.push_back(run(later, false));
        };
        Command command = config_command("Ext", "a", outer_synchronously ? "5" : "6");
        EXPECT_EQ(run(command, outer_synchronously), ErrorValue::SUCCESS);
        host_.run_jobs();
        EXPECT_EQ(inner, (std::vector<ErrorValue>{ErrorValue::SUCCESS, ErrorValue::SUCCESS}));
        EXPECT_EQ(host_.committer_ext.recorded().size(), 3u);
        host_.committer_ext.hook = nullptr;
    }
    EXPECT_EQ(config(), R"({"a":6,"b":8,"list":[1,2,5,5],"map":{"x":1},"name":"n"})");
}

// The committer's failure used to be dropped on the synchronous road.
TEST_F(ConfigFlow, AFailingSynchronousCommitIsReturned) {
    host_.committer_ext.answer = ResultPair(ErrorValue::STORAGE, "refused");
    Command command = config_command("Ext", "a", "5");
    EXPECT_EQ(run(command), ErrorValue::STORAGE);
    CommandGroup group("Ext");
    group.add(config_command("Ext", "a", "6"));
    EXPECT_EQ(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt),
              ErrorValue::STORAGE);
    // The commands carry the refusal to the caller.
    for (Command const* failed : {&command, group[0]}) {
        EXPECT_EQ(failed->result(), ErrorValue::STORAGE);
        EXPECT_STREQ(failed->reason(), "refused");
    }
    // Asynchronously the caller has returned before the commit runs.
    Command later = config_command("Ext", "a", "7");
    EXPECT_EQ(run(later, false), ErrorValue::SUCCESS);
    host_.run_jobs();
    EXPECT_EQ(host_.committer_ext.recorded().size(), 3u);
}

TEST_F(ConfigFlow, AsynchronousCommitsAreCountedAndTheRequestCompletesAfterTheLast) {
    int completed = 0;
    handler_.on_commits_done(7.0, [&] { ++completed; });
    Command first = config_command("Ext", "a", "5");
    Command second = config_command("Ext", "b", "6");
    Command other_request = config_command("Ext", "list", "[3]", ConfigWriteOption::kAdd);
    EXPECT_EQ(run(first, false, 7.0), ErrorValue::SUCCESS);
    EXPECT_EQ(run(second, false, 7.0), ErrorValue::SUCCESS);
    EXPECT_EQ(run(other_request, false, 8.0), ErrorValue::SUCCESS);
    // Readers see the changes before they are committed.
    EXPECT_EQ(config(), R"({"a":5,"b":6,"list":[1,2,3],"map":{"x":1},"name":"n"})");
    EXPECT_TRUE(host_.committer_ext.recorded().empty());

    handler_.complete_pending_callback(7.0);
    EXPECT_EQ(completed, 0);
    EXPECT_GT(host_.run_jobs(), 0);
    EXPECT_EQ(completed, 1);
    auto const calls = host_.committer_ext.recorded();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request_id, 7.0);
    EXPECT_EQ(calls[2].request_id, 8.0);
}

// Commits of one domain used to be posted to the pool one by one and could overtake each other.
TEST_F(ConfigFlow, CommitsOfOneDomainRunInTheOrderOfTheirChanges) {
    host_.start_workers(4);
    std::atomic<int> jitter{0};
    host_.committer_ext.hook = [&](ChangeSet const&) {
        std::this_thread::sleep_for(std::chrono::microseconds((jitter.fetch_add(7) % 5) * 50));
    };
    constexpr int kThreads = 4;
    constexpr int kChanges = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int n = 0; n < kChanges; ++n) {
                std::string const key = "{\"k" + std::to_string(t) + "_" + std::to_string(n) + "\": 1}";
                Command command = config_command("Ext", "map", key.c_str());
                // Every fourth synchronous: they wait for the earlier commits of the domain.
                EXPECT_EQ(run(command, n % 4 == 0), ErrorValue::SUCCESS) << command.reason();
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    host_.stop_workers();

    // The listeners are asked under the write guard, in the order of the changes.
    std::vector<std::string> changed;
    for (std::string const& question : host_.listeners.questions) {
        if (question.starts_with("change map::k")) changed.push_back(question.substr(7, question.find(' ', 7) - 7));
    }
    std::vector<std::string> committed;
    for (auto const& call : host_.committer_ext.recorded()) {
        for (std::string const& line : call.changes) {
            if (line.starts_with("map::k")) committed.push_back(line.substr(0, line.find('=')));
        }
    }
    ASSERT_EQ(changed.size(), static_cast<std::size_t>(kThreads * kChanges));
    EXPECT_EQ(committed, changed);
}

// A synchronous commit behind an asynchronous one that the pool has not started yet runs both itself, in
// order, instead of waiting for a pool thread that may never come (here, none ever does).
TEST_F(ConfigFlow, ASynchronousCommitDoesNotWaitForAnIdlePool) {
    Command first = config_command("Ext", "a", "5");
    Command second = config_command("Ext", "b", "6");
    EXPECT_EQ(run(first, false), ErrorValue::SUCCESS);
    EXPECT_EQ(run(second, true), ErrorValue::SUCCESS);
    auto const calls = host_.committer_ext.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].changes, (std::vector<std::string>{"=1", "a=1"}));
    EXPECT_EQ(calls[1].changes, (std::vector<std::string>{"=1", "b=1"}));
    // The job posted for the first finds its work done.
    host_.run_jobs();
    EXPECT_EQ(host_.committer_ext.recorded().size(), 2u);
}

// A domain's initialisation publishes its changes itself and commits them afterwards: behind the commits of
// the domain's earlier changes, through the same hand-over, with the committer's answer as its result.
TEST_F(ConfigFlow, AChangeSetPublishedByAnInitialisationIsCommittedInTheDomainsOrder) {
    Command earlier = config_command("Ext", "a", "5");
    EXPECT_EQ(run(earlier, false), ErrorValue::SUCCESS);
    ChangeSet const published{{"b", ChangeTypeWrapper(ConfigChangeType::Change, "")}};
    EXPECT_EQ(handler_.commit_published_changes(Context("Ext"), published), ResultPair());
    auto calls = host_.committer_ext.recorded();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].changes, (std::vector<std::string>{"=1", "a=1"}));
    EXPECT_EQ(calls[1].domain, "Ext");
    EXPECT_EQ(calls[1].changes, std::vector<std::string>{"b=1"});
    EXPECT_EQ(calls[1].request_id, std::nullopt);
    EXPECT_EQ(handler_.commit_published_changes(Context("Ext"), ChangeSet()), ResultPair());
    host_.run_jobs();
    EXPECT_EQ(host_.committer_ext.recorded().size(), 2u);

    struct Case {
        char const* label;
        ResultPair answer;
        bool throws;
        ResultPair expected;
    };
    Case const cases[] = {
        {"refused", ResultPair(ErrorValue::STORAGE, "refused"), false, ResultPair(ErrorValue::STORAGE, "refused")},
        {"threw", ResultPair(), true, ResultPair(ErrorValue::UNEXPECTED, "The commit failed with an exception.")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        host_.committer_ext.answer = c.answer;
        host_.committer_ext.hook = [&c](ChangeSet const&) {
            if (c.throws) throw std::runtime_error("committer broke");
        };
        ResultPair const result = handler_.commit_published_changes(Context("Ext"), published);
        EXPECT_EQ(result.result(), c.expected.result());
        EXPECT_STREQ(result.text(), c.expected.text());
    }
    host_.committer_ext.hook = nullptr;
}

// The storage write of an edit used to fail after the change was published: live, reported failed and lost
// at the next start.
TEST_F(ConfigFlow, AFailingStorageWriteRevertsTheEditAndPublishesNothing) {
    struct Case {
        char const* name;
        int fail_at;
        bool transaction;
    };
    for (Case const c : {Case{"single", 1, false}, Case{"transaction, second write", 2, true}}) {
        SCOPED_TRACE(c.name);
        load_domain(handler_, host_.schemas, "Ext", schema_, kFlowStart);
        host_.storage_ext.writes.clear();
        host_.storage_ext.count = 0;
        host_.storage_ext.fail_at = c.fail_at;
        host_.committer_ext.calls.clear();
        CommandGroup group("Ext");
        group.add(config_command("Ext", "a", "5", c.transaction ? kCommandOptionBatch : 0));
        if (c.transaction) group.add(config_command("Ext", "b", "6", kCommandOptionBatch));
        EXPECT_EQ(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, true, false, std::nullopt),
                  ErrorValue::STORAGE_WRITE);
        EXPECT_EQ(config(), R"({"a":1,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
        EXPECT_TRUE(host_.committer_ext.recorded().empty());
        EXPECT_STREQ(group[c.fail_at - 1]->reason(), "disk full");
        // What was stored before the failure is stored back as committed.
        ASSERT_EQ(host_.storage_ext.writes.size(), c.transaction ? 2u : 0u);
        if (c.transaction) {
            std::string const& last = host_.storage_ext.writes.back();
            EXPECT_EQ(last.substr(last.find('=')), R"(={"a":1,"b":2,"list":[1,2],"map":{"x":1},"name":"n"})");
        }

        host_.storage_ext.fail_at = 0;
        Command next = config_command("Ext", "b", "3");
        EXPECT_EQ(run(next), ErrorValue::SUCCESS);
        EXPECT_EQ(config(), R"({"a":1,"b":3,"list":[1,2],"map":{"x":1},"name":"n"})");
    }
}

TEST_F(ConfigFlow, NamedConfigurationsAreMadeFromTheConfigurableDefaults) {
    load_domain(handler_, host_.schemas, "Other", schema_, R"({"a": 4})");
    EXPECT_EQ(handler_.create_named_configuration(Context("OrvixSrv"), "night").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(config_text(handler_, "Ext", "night"), R"({"name":"plant"})");
    EXPECT_EQ(config_text(handler_, "Other", "night"), R"({"name":"plant"})");
    // A domain without a "default" configuration gets none.
    EXPECT_EQ(config_text(handler_, "OrvixSrv", "night"), "null");
    // Changes of a configuration that is not in force are stored but applied nowhere.
    for (auto const& call : host_.committer_ext.recorded()) EXPECT_TRUE(call.changes.empty());

    // Once the first domain has it, the configuration set exists: nothing more is done.
    Command change = config_command("Ext", "name", R"("x")");
    ConfigWriteOptions night;
    night.configuration = "night";
    night.commit_synchronously = true;
    EXPECT_EQ(handler_.execute_config_command(Context("Ext"), &change, night, "guid", false, std::nullopt),
              ErrorValue::SUCCESS);
    std::size_t const stored = host_.storage_ext.writes.size();
    EXPECT_EQ(handler_.create_named_configuration(Context("OrvixSrv"), "night").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(config_text(handler_, "Ext", "night"), R"({"name":"x"})");
    EXPECT_EQ(host_.storage_ext.writes.size(), stored);
}

// Every domain holds a new named configuration, in memory and in the storage, also one whose schema marks no
// member configurable; a domain whose storage refuses it stops the creation with a text that names it.
TEST_F(ConfigFlow, NamedConfigurationsReachEveryDomainOrFailNamingTheOneThatCannot) {
    JsonSchemaPtr const plain =
        compile_schema(host_.schemas, R"({"type": "object", "properties": {"n": {"type": "integer", "default": 3}}})");
    ASSERT_TRUE(plain);
    load_domain(handler_, host_.schemas, "Other", plain, R"({"n": 4})");
    EXPECT_EQ(handler_.create_named_configuration(Context("OrvixSrv"), "night").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(config_text(handler_, "Ext", "night"), R"({"name":"plant"})");
    EXPECT_EQ(config_text(handler_, "Other", "night"), "{}");
    EXPECT_EQ(config_text(handler_, "Other"), R"({"n":4})");
    auto stored = [this](std::string const& prefix) {
        return std::any_of(host_.storage_ext.writes.begin(), host_.storage_ext.writes.end(),
                           [&prefix](std::string const& write) { return write.starts_with(prefix); });
    };
    EXPECT_TRUE(stored("key-Ext/night/"));
    EXPECT_TRUE(stored("key-Other/night/"));

    // The second domain's storage refuses: the first keeps what it made (the caller removes it), the
    // creation fails with the storage's code and a text naming domain, configuration and reason.
    host_.storage_ext.fail_at = host_.storage_ext.count + 2;
    ResultPair const refused = handler_.create_named_configuration(Context("OrvixSrv"), "late");
    EXPECT_EQ(refused, ResultPair(ErrorValue::STORAGE_WRITE,
                                  "The configuration 'late' cannot be created in the domain 'Other': disk full"));
    EXPECT_EQ(config_text(handler_, "Ext", "late"), R"({"name":"plant"})");
    EXPECT_EQ(config_text(handler_, "Other", "late"), "null");
}

// A fresh schema store lacks the server's "schemaRef" definition, which the walk takes for open types.
TEST_F(ConfigFlow, WritesBelowAnOpenTypeMember) {
    JsonSchemaPtr const open = compile_schema(host_.schemas, R"({"type": "object", "properties": {"free": {}}})");
    load_domain(handler_, host_.schemas, "Other", open, R"({"free": 1})", false);
    struct Case {
        char const* path;
        char const* write;
        char const* after;
    };
    Case const cases[] = {
        {"free", R"({"q": [1, "x"]})", R"({"free":{"q":[1,"x"]}})"},
        {"free", R"([true, {"r": null}])", R"({"free":[true,{"r":null}]})"},
        {"free", R"("text")", R"({"free":"text"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        Command command = config_command("Other", c.path, c.write, ConfigWriteOption::kReplace);
        EXPECT_EQ(run(command, true, std::nullopt, nullptr, false, "Other"), ErrorValue::SUCCESS) << command.reason();
        EXPECT_EQ(config_text(handler_, "Other"), c.after);
    }
}

// Every missing member on the way is made as far as the schema allows one: below a map whose entries may be
// anything (as the server's definition namespaces are), members of any depth; below a typed entry, only what
// its schema names.
TEST_F(ConfigFlow, AWriteMakesTheMissingMembersTheSchemaAllowsAlongThePath) {
    JsonSchemaPtr const schema = compile_schema(host_.schemas, R"({"type": "object", "properties": {
        "defs": {"type": "object", "additionalProperties": true},
        "dirs": {"type": "object", "additionalProperties": {"type": "string"}},
        "hosts": {"type": "object", "additionalProperties": {
            "type": "object", "properties": {"port": {"type": "integer"}}}}}})");
    ASSERT_TRUE(schema);
    constexpr char kStart[] = R"({"defs": {"ns": {}}, "dirs": {"/a": "x"}, "hosts": {}})";
    struct Case {
        char const* path;
        char const* write;
        uint32_t options;
        ErrorValue result;
        char const* member;  // the member afterwards, read back
        char const* after;
    };
    Case const cases[] = {
        {"defs::ns::Point", "7", 0, ErrorValue::SUCCESS, "defs", R"({"ns":{"Point":7}})"},
        {"defs::ns::Point", "7", ConfigWriteOption::kAdd, ErrorValue::SUCCESS, "defs", R"({"ns":{"Point":7}})"},
        {"defs::ns::Shape::Corner", R"({"x": 1})", 0, ErrorValue::SUCCESS, "defs",
         R"({"ns":{"Shape":{"Corner":{"x":1}}}})"},
        {"defs::other::Point", "7", 0, ErrorValue::SUCCESS, "defs", R"({"ns":{},"other":{"Point":7}})"},
        {"defs::other::Point", "7", ConfigWriteOption::kAdd, ErrorValue::SUCCESS, "defs",
         R"({"ns":{},"other":{"Point":7}})"},
        {"defs::a::b::c", R"("d")", 0, ErrorValue::SUCCESS, "defs", R"({"a":{"b":{"c":"d"}},"ns":{}})"},
        {"dirs::/b", R"("y")", 0, ErrorValue::SUCCESS, "dirs", R"({"/a":"x","/b":"y"})"},
        {"hosts::web::port", "80", 0, ErrorValue::SUCCESS, "hosts", R"({"web":{"port":80}})"},
        // A text has no members, a host entry none but its port, the root none but its properties.
        {"dirs::/a::x", R"("y")", 0, ErrorValue::INVALID_SUBSYMBOL, "dirs", R"({"/a":"x"})"},
        {"dirs::/c::x", R"("y")", ConfigWriteOption::kAdd, ErrorValue::INVALID_SUBSYMBOL, "dirs", R"({"/a":"x"})"},
        {"hosts::web::other::x", "1", 0, ErrorValue::INVALID_SUBSYMBOL, "hosts", "{}"},
        {"nope::x", "1", 0, ErrorValue::INVALID_SUBSYMBOL, "defs", R"({"ns":{}})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.options != 0 ? " with Add" : ""));
        load_domain(handler_, host_.schemas, "Other", schema, kStart, false);
        Command command = config_command("Other", c.path, c.write, c.options);
        EXPECT_EQ(run(command, true, std::nullopt, nullptr, false, "Other"), c.result) << command.reason();
        Command read = config_command("Other", c.member, nullptr);
        EXPECT_EQ(run(read, true, std::nullopt, nullptr, false, "Other"), ErrorValue::SUCCESS);
        EXPECT_EQ(json_text(read.read_value()), c.after);
    }
}

TEST_F(ConfigFlow, ReadersNeverSeeHalfOfATwoCommandChange) {
    load_domain(handler_, host_.schemas, "Ext", schema_, R"({"a": 0, "b": 0})");
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                Value whole;
                handler_.get_value(ValueRef(whole), "", "Ext");
                ConstValueRef const view(whole);
                if (json_text(view["a"]) != json_text(view["b"])) ++torn;
                ++reads;
            }
        });
    }
    for (int n = 1; n <= 200; ++n) {
        CommandGroup group("Ext");
        std::string const value = std::to_string(n % 10);
        group.add(config_command("Ext", "a", value.c_str(), kCommandOptionBatch));
        group.add(config_command("Ext", "b", value.c_str(), kCommandOptionBatch));
        ASSERT_EQ(handler_.execute_config_group(Context("Ext"), group, "default", nullptr, false, false, std::nullopt),
                  ErrorValue::SUCCESS);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(config(), R"({"a":0,"b":0})");
}

}  // namespace
}  // namespace OrvixSrv
