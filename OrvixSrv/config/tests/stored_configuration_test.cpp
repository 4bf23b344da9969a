// Loading a stored configuration into a domain's DataPair: what is read, stored and read back, when the check
// runs and what it may drop while collecting, what is rewritten and flushed, and what is logged.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/log.h"
#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

constexpr char kDomain[] = "Ext";
constexpr char kKey[] = "key-Ext";
constexpr char kVersion[] = "1.0.0.1";
// The load flags the domain initialisation passes.
constexpr uint32_t kLoadDefault = 0x04;
// The recorded calls show flags in decimal: this one appears as f=16, and kLoadDefault with
// kLoadPlaced as 4 + 8 = f=12.
constexpr uint32_t kLoadNamed = 0x10;
// Says that the caller has already put the value into the DataPair, so the load starts by storing
// it instead of asking the storage for one.
constexpr uint32_t kLoadPlaced = 0x08;

// Only `name` and `port` are defaultConfigurable, and so only they are taken from "default" when a
// named configuration is created. The maximum of `port` is what the row with 70000 exceeds.
constexpr std::string_view kStoredSchema = R"({
    "type": "object",
    "properties": {
        "A": {"type": "integer", "default": 1},
        "B": {"type": "string", "default": "b"},
        "name": {"type": "string", "default": "plant", "defaultConfigurable": true},
        "port": {"type": "integer", "maximum": 65535, "default": 80, "defaultConfigurable": true}
    }
})";

// A storage extension that keeps one value per configuration, records every call in order and answers what
// the test set.
class TableStorage final : public IConfigStorage {
public:
    // A stored value is handed out even when load_answer replaces the result, so a row can combine
    // a value with UPGRADE. With nothing stored, `value` stays untouched and
    // STORAGE_FILE_NOT_FOUND sends the handler on to create a first configuration.
    ResultPair load_domain(Context const&, char const* key, char const* configuration, Value* value,
                           char const* version, uint32_t flags) override {
        calls.push_back(std::string("load ") + key + "/" + configuration + " v=" + version +
                        " f=" + std::to_string(flags));
        auto const found = stored.find(configuration);
        if (found != stored.end()) *value = found->second;
        if (load_answer) return *load_answer;
        return found != stored.end() ? ResultPair() : ResultPair(ErrorValue::STORAGE_FILE_NOT_FOUND, "none stored");
    }
    // Unlike load_domain, a set read_answer returns before the value is touched, so a failed read
    // back delivers no data.
    ResultPair read_domain(Context const&, char const* key, char const* configuration, Value* value,
                           uint32_t flags) override {
        calls.push_back(std::string("read ") + key + "/" + configuration + " f=" + std::to_string(flags));
        if (read_answer) return *read_answer;
        auto const found = stored.find(configuration);
        if (found == stored.end()) return ErrorValue::STORAGE_FILE_NOT_FOUND;
        *value = found->second;
        return ResultPair();
    }
    // The call is recorded before the failure is decided, so a refused write also shows up in
    // `calls`, while `stored` keeps its former content.
    ResultPair write_values(Context const&, char const* key, char const* configuration, char const* version,
                            char const* path, Value* value, uint32_t flags) override {
        // The value is turned into text at once, so the record shows what was written at that
        // moment and not what the configuration became later.
        calls.push_back(std::string("write ") + key + "/" + configuration + " v=" + version + " p=" + path +
                        " f=" + std::to_string(flags) + " " + json_text(*value));
        // Every attempt counts, failed ones included. The counter is at least 1 when compared, so
        // a fail_write of 0 never matches.
        if (++writes == fail_write) return write_failure;
        stored[configuration] = *value;
        return ResultPair();
    }
    ErrorValue flush(Context const& context) override {
        // Records the domain of the context, not the storage key, hence "flush Ext" beside "write
        // key-Ext/...".
        calls.push_back(std::string("flush ") + context.domain());
        return flush_answer;
    }
    // No load here is expected to remove anything; if one did, the extra "remove" would break the
    // comparison of the calls.
    ResultPair remove_configuration(Context const&, std::string const&, std::string const&) override {
        calls.push_back("remove");
        return ResultPair();
    }

    std::vector<std::string> calls;
    // Looked up by configuration name alone; the key is only recorded, so one instance can serve
    // just one domain.
    std::map<std::string, Value> stored;
    // Replaces the answer of every load (the stored value is still handed out).
    std::optional<ResultPair> load_answer;
    std::optional<ResultPair> read_answer;
    // The number of the write that fails (1 the first), 0 for none, and what it answers.
    int writes = 0;
    int fail_write = 0;
    ResultPair write_failure;
    ErrorValue flush_answer = ErrorValue::SUCCESS;
};

// The domain's checks as the host asks them: every question notes whether a named configuration was being
// loaded, and the question about the whole configuration (the empty path) runs `on_whole` when set.
class CheckHost final : public IStorageHost {
public:
    // Answers yes without noting anything, so loading_seen reflects change and import questions
    // only.
    ResultPair before_delete(Context const&, std::string const&, ConstValueRef, std::string const&) override {
        return ResultPair();
    }
    // The value is passed on by ValueRef, so what on_whole removes is gone from the configuration
    // being loaded.
    ResultPair before_change(Context const& context, std::string const& path, ValueRef value,
                             std::string const&) override {
        char const seen = pair != nullptr && pair->loading_named_configuration ? '1' : '0';
        // Each state is added once, however many members are asked about. A text such as "01"
        // would mean that the flag changed in the middle of a load.
        if (loading_seen.find(seen) == std::string::npos) loading_seen += seen;
        if (path.empty() && on_whole) return on_whole(context, value);
        return ResultPair();
    }
    ResultPair before_rename(Context const&, std::string const&, std::string const&, std::string const&) override {
        return ResultPair();
    }
    // Forwarded so that a check is noted in the same way whether it is asked as an import or as a
    // change.
    ResultPair before_import(Context const& context, std::string const& path, ValueRef value, ConstValueRef,
                             std::string const& reference) override {
        return before_change(context, path, value, reference);
    }

    // Not owned; it points at the fixture's pair_, so the flag can be read while the load is still
    // running.
    DataPair const* pair = nullptr;
    // Each state of loading_named_configuration seen by a question, once, in the order seen: "" when no
    // check asked anything.
    std::string loading_seen;
    std::function<ResultPair(Context const&, ValueRef)> on_whole;
};

// A server check that finds the members `keys` invalid: it drops each one that the load lets it collect and
// refuses the configuration otherwise.
std::function<ResultPair(Context const&, ValueRef)> drop_members(ConfigHandler& handler,
                                                                 std::vector<std::string> keys) {
    // `keys` is captured by copy because the returned function outlives the parameter. The handler
    // is captured by reference and has to outlive the function.
    return [&handler, keys](Context const& context, ValueRef value) {
        for (std::string const& key : keys) {
            if (!ConstValueRef(value)[key].bound()) continue;
            // The first key that may not be collected ends the check, with its name as the
            // result's text: for A and B without collecting, the answer is "A" and B is never
            // looked at.
            if (!handler.collect_invalid_entry(context, key)) return ResultPair(ErrorValue::INVALID_PARAMETER, key);
            // Removed only after the handler has recorded the key, so nothing disappears from the
            // configuration without being reported.
            value.get_object().remove(key);
        }
        return ResultPair();
    };
}

// Each entry as "<severity> <name> <parameters joined by '|'>".
std::vector<std::string> severity_log_lines(std::vector<std::shared_ptr<Log>> const& log) {
    std::vector<std::string> lines;
    for (std::shared_ptr<Log> const& entry : log) {
        ConstMessageView const message = entry->as_message();
        std::string line = std::to_string(static_cast<int32_t>(message.severity())) + " " + message.name() + " ";
        ConstValueRef const parameters = message.parameters();
        // The parameters are keyed by their position as text ("0", "1" and so on), so they are
        // looked up by name in counting order. A message without parameters gives a line that ends
        // after the name and a space.
        for (uint64_t index = 0; parameters.bound() && index < parameters.size(); ++index) {
            ConstValueRef const parameter = parameters[std::to_string(index)];
            if (index != 0) line += "|";
            // Strings are added bare and everything else as JSON, which gives lines such as "3
            // SERVER_CONFIG_STORE_ERROR disk full|1281".
            line += parameter.type() == ValueType::String ? std::string(parameter.get_string()) : json_text(parameter);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Puts a handler between a recording storage and a recording check. Both are reached through the
// host's overrides, while the DataPair and the log belong to the test and are passed straight into
// the load.
class StoredConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        schema_ = compile_schema(host_.schemas, kStoredSchema);
        ASSERT_TRUE(schema_);
        // The host only points at storage_ and checks_, so a test can swap the storage by setting
        // another address before it loads.
        host_.storage_override = &storage_;
        host_.listener_override = &checks_;
        handler_.set_flow_host(&host_);
        pair_.schema = schema_;
        checks_.pair = &pair_;
    }

    // Entries are added to log_ on each call; a test that loads more than once has to clear it in
    // between.
    ResultPair load(std::string const& name, uint32_t flags, bool collect) {
        return handler_.load_stored_configuration(pair_, Context(kDomain), kKey, name, kVersion, flags, collect, log_);
    }

    Testing::FakeFlowHost host_;
    TableStorage storage_;
    CheckHost checks_;
    ConfigHandler handler_;
    JsonSchemaPtr schema_;
    DataPair pair_;
    std::vector<std::shared_ptr<Log>> log_;
};

// Every member differs from its schema default (5 and 1, "x" and "b", "mine" and "plant", 81 and
// 80), so the resulting value tells which source it came from.
constexpr char kStored[] = R"({"A":5,"B":"x","name":"mine","port":81})";
// Compared with json_text's output as plain text, so the member order and the missing spaces
// matter.
constexpr char kDefaults[] = R"({"A":1,"B":"b","name":"plant","port":80})";

// Each row names only what departs from the defaults in Case. Designated initialisers must follow
// the order in which the members are declared, so a new member has to be placed with the existing
// rows in mind.
TEST_F(StoredConfiguration, loads_store_read_back_check_and_rewrite_as_the_case_demands) {
    struct Case {
        char const* what;
        // Also the key under which `stored` and `placed` are filed and under which the result is
        // looked up afterwards.
        char const* name = "default";
        uint32_t flags = kLoadDefault;
        // What the storage holds of the configuration (null: nothing), and what the caller placed in the
        // DataPair (null: nothing).
        char const* stored = nullptr;
        // Takes effect as a placed value only together with kLoadPlaced in `flags`.
        char const* placed = nullptr;
        // Answers of the storage beyond its table: a load's and a read back's, the write that fails (1 the
        // first) with its answer, the flush's.
        std::optional<ResultPair> load_answer = {};
        std::optional<ResultPair> read_answer = {};
        int fail_write = 0;
        ResultPair write_failure = {};
        ErrorValue flush_answer = ErrorValue::SUCCESS;
        // The members the server's check finds invalid, and whether the load collects.
        std::vector<std::string> invalid = {};
        // When false, a member listed in `invalid` makes the check refuse the configuration
        // instead of dropping the member.
        bool collect = false;

        ErrorValue result = ErrorValue::SUCCESS;
        // The result's text; null: not looked at.
        char const* result_text = "";
        // Compared as a whole, so a missing, additional or reordered storage call fails the row.
        std::vector<std::string> calls = {};
        // The configuration in the DataPair afterwards.
        char const* value = "null";
        std::vector<std::string> log = {};
        // loading_named_configuration as the check saw it; "" when the check did not run.
        char const* loading_seen = "";
    };
    std::string const load_default = "load key-Ext/default v=1.0.0.1 f=4";
    // The first store of defaults is written with f=2. A named configuration adds its load flag, 2
    // + 16 = 18, and a placed value likewise, 2 + 8 = 10, whereas kLoadDefault is not carried over
    // into the write.
    std::string const write_defaults = std::string("write key-Ext/default v=1.0.0.1 p= f=2 ") + kDefaults;
    std::string const read_default = "read key-Ext/default f=4";
    // A rewrite uses f=0 and holds the whole configuration as it stands after A and B were
    // dropped, not a list of removals.
    std::string const rewrite = R"(write key-Ext/default v=1.0.0.1 p= f=0 {"name":"mine","port":81})";
    // One text for two results: the defaultConfigurable members that a named configuration takes
    // from kStored, and what is left of kStored once A and B are dropped.
    char const* const kKept = R"({"name":"mine","port":81})";
    ResultPair const no_text(ErrorValue::STORAGE_WRITE, "");
    ResultPair const disk_full(ErrorValue::STORAGE_WRITE, "disk full");

    // fail_write counts the writes within a row: 1 is the store of the defaults when nothing is
    // stored, but the rewrite when data is stored and entries are dropped. The migration message
    // appears only where both rewrite and flush succeed; if either fails, the store error is
    // logged instead, and the dropped members stay out of the configuration in memory.
    Case const cases[] = {
        {.what = "default without stored data: the schema's defaults stored and read back",
         .result = ErrorValue::FIRST_INIT,
         .calls = {load_default, write_defaults, read_default},
         .value = kDefaults,
         .loading_seen = "0"},
        {.what = "default as stored",
         .stored = kStored,
         .calls = {load_default},
         .value = kStored,
         .loading_seen = "0"},
        {.what = "named without stored data: the configurable members of default, mode 18",
         .name = "x",
         .flags = kLoadNamed,
         .result = ErrorValue::FIRST_INIT,
         .calls = {"load key-Ext/x v=1.0.0.1 f=16", R"(write key-Ext/x v=1.0.0.1 p= f=18 {"name":"mine","port":81})",
                   "read key-Ext/x f=16"},
         .value = kKept,
         .loading_seen = "1"},
        {.what = "placed value stored with mode 10 and read back without a load",
         .flags = kLoadDefault | kLoadPlaced,
         .placed = R"({"A":7})",
         .result = ErrorValue::FIRST_INIT,
         .calls = {R"(write key-Ext/default v=1.0.0.1 p= f=10 {"A":7})", "read key-Ext/default f=12"},
         .value = R"({"A":7})",
         .loading_seen = "0"},
        {.what = "placed value whose store fails without a text stays in place, logged with '-'",
         .flags = kLoadDefault | kLoadPlaced,
         .placed = R"({"A":7})",
         .fail_write = 1,
         .write_failure = no_text,
         .result = ErrorValue::STORAGE_WRITE,
         .calls = {R"(write key-Ext/default v=1.0.0.1 p= f=10 {"A":7})"},
         .value = R"({"A":7})",
         .log = {"3 SERVER_CONFIG_STORE_ERROR -|1281"}},
        {.what = "a failed store of the defaults is logged with its text and returned",
         .fail_write = 1,
         .write_failure = disk_full,
         .result = ErrorValue::STORAGE_WRITE,
         .result_text = "disk full",
         .calls = {load_default, write_defaults},
         .log = {"3 SERVER_CONFIG_STORE_ERROR disk full|1281"}},
        {.what = "a failed read back is the result, unchecked",
         .read_answer = ResultPair(ErrorValue::STORAGE_LOAD, "gone"),
         .result = ErrorValue::STORAGE_LOAD,
         .result_text = "gone",
         .calls = {load_default, write_defaults, read_default}},
        {.what = "two entries dropped while collecting: rewritten, flushed and reported once",
         .stored = kStored,
         .invalid = {"A", "B"},
         .collect = true,
         .calls = {load_default, rewrite, "flush Ext"},
         .value = kKept,
         .log = {"1 INVALID_CONFIG_ENTRIES_MIGRATED A, B"},
         .loading_seen = "0"},
        {.what = "entries dropped after a first initialisation: SUCCESS, not FIRST_INIT",
         .invalid = {"A", "B"},
         .collect = true,
         .calls = {load_default, write_defaults, read_default,
                   R"(write key-Ext/default v=1.0.0.1 p= f=0 {"name":"plant","port":80})", "flush Ext"},
         .value = R"({"name":"plant","port":80})",
         .log = {"1 INVALID_CONFIG_ENTRIES_MIGRATED A, B"},
         .loading_seen = "0"},
        {.what = "without collecting the check refuses and nothing is rewritten",
         .stored = kStored,
         .invalid = {"A", "B"},
         .result = ErrorValue::INVALID_PARAMETER,
         .result_text = "A",
         .calls = {load_default},
         .value = kStored,
         .loading_seen = "0"},
        {.what = "a failed rewrite is logged and returned; the flush is still asked",
         .stored = kStored,
         .fail_write = 1,
         .write_failure = disk_full,
         .invalid = {"A", "B"},
         .collect = true,
         .result = ErrorValue::STORAGE_WRITE,
         .result_text = "disk full",
         .calls = {load_default, rewrite, "flush Ext"},
         .value = kKept,
         .log = {"3 SERVER_CONFIG_STORE_ERROR disk full|1281"},
         .loading_seen = "0"},
        {.what = "a failed flush after the rewrite is logged and returned",
         .stored = kStored,
         .flush_answer = ErrorValue::STORAGE_WRITE,
         .invalid = {"A", "B"},
         .collect = true,
         .result = ErrorValue::STORAGE_WRITE,
         .calls = {load_default, rewrite, "flush Ext"},
         .value = kKept,
         .log = {"3 SERVER_CONFIG_STORE_ERROR -|1281"},
         .loading_seen = "0"},
        {.what = "UPGRADE is returned at once with its text, without the check",
         .stored = kStored,
         .load_answer = ResultPair(ErrorValue::UPGRADE, "1.0.0.0"),
         .invalid = {"A"},
         .result = ErrorValue::UPGRADE,
         .result_text = "1.0.0.0",
         .calls = {load_default},
         .value = kStored},
        {.what = "another read failure is returned as it is",
         .load_answer = ResultPair(ErrorValue::STORAGE_LOAD, "corrupt"),
         .result = ErrorValue::STORAGE_LOAD,
         .result_text = "corrupt",
         .calls = {load_default}},
        {.what = "a stored value of the wrong type fails the walk",
         .stored = R"({"A":"many"})",
         .result = ErrorValue::TYPE_MISMATCH,
         .result_text = nullptr,
         .calls = {load_default},
         .value = R"({"A":"many"})"},
        {.what = "a stored value out of the schema's range fails the check of the whole configuration",
         .name = "x",
         .flags = kLoadNamed,
         .stored = R"({"port":70000})",
         .result = ErrorValue::RANGE_MISMATCH,
         .result_text = nullptr,
         .calls = {"load key-Ext/x v=1.0.0.1 f=16"},
         .value = R"({"port":70000})",
         .loading_seen = "1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // New for every row, so the recorded calls, the stored values and the write counter start
        // from nothing.
        TableStorage storage;
        // Replaces the storage_ set in SetUp, and must be done before the load for the row's
        // answers to be used.
        host_.storage_override = &storage;
        if (c.stored != nullptr) storage.stored[c.name] = json_value(c.stored);
        storage.load_answer = c.load_answer;
        storage.read_answer = c.read_answer;
        storage.fail_write = c.fail_write;
        storage.write_failure = c.write_failure;
        storage.flush_answer = c.flush_answer;
        // Unlike the storage, checks_ is shared by all rows, so what the previous row saw has to
        // be cleared.
        checks_.loading_seen.clear();
        // With an empty `invalid` this check accepts everything, though it still marks in
        // loading_seen that it was asked.
        checks_.on_whole = drop_members(handler_, c.invalid);
        // A configuration left over from the previous row could otherwise pass for the result of
        // this one.
        pair_.configurations.clear();
        // A named configuration is made from what "default" holds.
        if (std::string_view(c.name) != "default") pair_.configurations["default"] = json_value(kStored);
        if (c.placed != nullptr) pair_.configurations[c.name] = json_value(c.placed);
        log_.clear();

        ResultPair const result = load(c.name, c.flags, c.collect);

        EXPECT_EQ(result.result(), c.result);
        // Null is used by the rows that fail in the schema's own checks, where only the error
        // value is pinned and not its wording.
        if (c.result_text != nullptr) {
            EXPECT_STREQ(result.text(), c.result_text);
        }
        EXPECT_EQ(storage.calls, c.calls);
        // Indexing adds an entry if the load left none, and that reads as "null", the default of
        // `value`. This is how the rows whose store or read back failed show that nothing was
        // kept.
        EXPECT_EQ(json_text(pair_.configurations[c.name]), c.value);
        EXPECT_EQ(severity_log_lines(log_), c.log);
        EXPECT_EQ(checks_.loading_seen, c.loading_seen);
        // The flag has to be reset on every way out, failures included; loading_seen has shown
        // whether it was set during the check.
        EXPECT_FALSE(pair_.loading_named_configuration);
        // Collected names must not survive the load either, even if the rewrite failed, or the
        // next load could report them again.
        EXPECT_TRUE(pair_.invalid_entries.empty());
    }
}

// The load is asked to store a placed value and has nowhere to put it: it answers STORAGE, the
// caller's value is left as it was, and the mark for a named load does not stay set.
TEST_F(StoredConfiguration, without_storage_the_load_fails_and_leaves_the_placed_value) {
    host_.without_storage = true;
    pair_.configurations["x"] = json_value(R"({"name":"kept"})");
    ResultPair const result = load("x", kLoadNamed | kLoadPlaced, true);
    EXPECT_EQ(result.result(), ErrorValue::STORAGE);
    EXPECT_EQ(json_text(pair_.configurations["x"]), R"({"name":"kept"})");
    EXPECT_FALSE(pair_.loading_named_configuration);
}

// Without a schema there are no defaults to build from, so {} takes their place; it is still
// stored with f=2, read back and answered with FIRST_INIT.
TEST_F(StoredConfiguration, a_domain_without_a_schema_starts_from_an_empty_map_and_is_not_checked) {
    pair_.schema = nullptr;
    checks_.on_whole = drop_members(handler_, {"A"});
    ResultPair const result = load("default", kLoadDefault, false);
    EXPECT_EQ(result.result(), ErrorValue::FIRST_INIT);
    EXPECT_EQ(storage_.calls,
              (std::vector<std::string>{"load key-Ext/default v=1.0.0.1 f=4",
                                        "write key-Ext/default v=1.0.0.1 p= f=2 {}", "read key-Ext/default f=4"}));
    // This is the proof that no check ran: {} has no member "A", so drop_members would have
    // accepted it and the result alone would look the same.
    EXPECT_EQ(checks_.loading_seen, "");
}

TEST_F(StoredConfiguration, only_the_checked_domain_collects_and_only_while_its_check_runs) {
    // No load is running yet, so there is no collection to join and the caller has to treat the
    // entry as an error.
    EXPECT_FALSE(handler_.collect_invalid_entry(Context(kDomain), "A"));
    storage_.stored["default"] = json_value(kStored);
    std::vector<bool> answers;
    // Runs inside the load below, the only time collecting is open. The first question names
    // another domain and is refused even then; the second uses the context of the load and is
    // accepted.
    checks_.on_whole = [&](Context const& context, ValueRef) {
        answers.push_back(handler_.collect_invalid_entry(Context("Other"), "A"));
        answers.push_back(handler_.collect_invalid_entry(context, "B"));
        return ResultPair();
    };
    // Collecting has to be requested here; with false, the question about "B" would be refused as
    // well.
    ResultPair const result = load("default", kLoadDefault, true);
    // The check recorded "B" without dropping it: the rewrite still holds it, and only "B" is reported.
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
    EXPECT_EQ(severity_log_lines(log_), (std::vector<std::string>{"1 INVALID_CONFIG_ENTRIES_MIGRATED B"}));
    // The same question as at the start: once the load has returned, collecting is closed again.
    EXPECT_FALSE(handler_.collect_invalid_entry(Context(kDomain), "A"));
}

}  // namespace
}  // namespace OrvixSrv
