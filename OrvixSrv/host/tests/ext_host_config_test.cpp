// Configuration access through the host: the config listeners' filters and the notifications they select,
// the questions before a change, the commit with its order and its failure log, reads and writes by state,
// the start-up parameters and the values the host derives from the server configuration.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Helper/error_values.h"
#include "config/command_mapping.h"
#include "config/domain_data.h"
#include "config/extension_config.h"
#include "fake_domain.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "json_values.h"
#include "null_host.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::no_signing_key;

// Checks how configuration questions, writes and commits travel through a real ExtHost to its
// listeners. The fixture stores a small configuration that follows this schema; a test registers
// ConfigRecorder listeners with a path filter and flags, then calls the host or its
// config_access() and compares the recorded lines. A write asks the before_ methods first, stores
// the value, and leaves the on_ notifications to a commit on the host pool, whereas commit()
// called directly has notified when it returns. Listeners live on the test's stack, so queued
// commits must finish before they go. Log entries arrive at one process-wide LogRecorder.
constexpr std::string_view kConfigServerSchema = R"({
    "type": "object",
    "properties": {
        "A": {"type": "integer"},
        "B": {"type": "integer"},
        "Z": {"type": "integer"},
        "REQUIREAUTH": {"type": "integer"},
        "DEFAULTAUTHEXTENSION": {"type": "string"},
        "DEFAULTEVENTEXTENSION": {"type": "string"}
    },
    "additionalProperties": false
})";

// The log entries the host raises, as the SDK's process-wide host receives them.
class LogRecorder : public Testing::NullHost {
public:
    // The parameters are kept as JSON text, so a whole entry can be compared with one string.
    struct Entry {
        std::string name;
        std::string parameters;
    };

    // The message is only a view, so its name and parameters are turned into strings of the
    // recorder's own before the call returns. The lock is needed because commits on the host pool
    // can log while a test reads.
    ErrorValue send(Context const&, ConstMessageView message, EventLifetime) override {
        std::lock_guard const lock(mutex_);
        entries_.push_back({message.name(), json_text(message.parameters())});
        return ErrorValue::SUCCESS;
    }
    // Returns copies, so the caller can look at them without the lock while further entries
    // arrive.
    std::vector<Entry> named(std::string const& name) {
        std::lock_guard const lock(mutex_);
        std::vector<Entry> found;
        for (Entry const& entry : entries_)
            if (entry.name == name) found.push_back(entry);
        return found;
    }
    void clear() {
        std::lock_guard const lock(mutex_);
        entries_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The host pointer is process-wide and never cleared, so the recorder outlives every test.
LogRecorder& log_recorder() {
    // Built at the first call and kept until the process ends, which gives initialize_api() an
    // address that stays valid from test to test.
    static LogRecorder recorder;
    return recorder;
}

// Records every call as "<method> <path>[ <more>]" and answers what the test set for that line's start.
class ConfigRecorder : public IOrvixSrvConfigListener {
public:
    // The proposed value is left out of the line: the tests check who is asked about which path,
    // not with what.
    ResultPair before_change(Context const&, char const* path, ValueRef, char const*) override {
        return note("before_change", path);
    }
    ResultPair before_delete(Context const&, char const* path, ConstValueRef, char const*) override {
        return note("before_delete", path);
    }
    // An answer for a rename is looked up by the old path alone; the new path only lengthens the
    // recorded line.
    ResultPair before_rename(Context const&, char const* old_path, char const* new_path, char const*) override {
        return note("before_rename", old_path, new_path);
    }
    // The reference is recorded because it shows which change set entry the notification was made
    // from.
    ResultPair on_change(Context const&, char const* path, char const* reference) override {
        return note("on_change", path, reference);
    }
    // The deleted value is written as JSON, so a deletion that came without its old value reads
    // "null".
    ResultPair on_delete(Context const&, char const* path, ConstValueRef value, char const*) override {
        return note("on_delete", path, json_text(value));
    }
    ResultPair on_rename(Context const&, char const* old_path, char const* new_path, char const*) override {
        return note("on_rename", old_path, new_path);
    }

    // A copy taken under the lock, so a comparison is not disturbed by a commit that is still
    // notifying.
    std::vector<std::string> calls() {
        std::lock_guard const lock(mutex_);
        return calls_;
    }
    // Answers of "<method> <path>".
    std::map<std::string, ResultPair> answers;

private:
    // With method "on_change", path "A" and more "ref-A", the answer is looked up under "on_change
    // A" and the line reads "on_change A ref-A". An empty third part adds no trailing space, so a
    // rename without a new path ends after the old one. Without a prepared answer the listener
    // agrees, with a default ResultPair.
    ResultPair note(char const* method, std::string const& path, std::string const& more = "") {
        std::string const key = std::string(method) + " " + path;
        std::lock_guard const lock(mutex_);
        calls_.push_back(more.empty() ? key : key + " " + more);
        auto const found = answers.find(key);
        return found != answers.end() ? found->second : ResultPair();
    }

    // Guards the recorded calls, since notifications come from the host pool and from the test's
    // own thread.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A configured domain with manifest policies, registered online and initialised.
class PolicyDomain final : public Testing::IdleExtension {
public:
    // The policies are written into the domain's own record under its mutex, after the base class
    // has set that record up with the name and an empty value.
    PolicyDomain(std::string const& name, uint32_t policies) : IdleExtension(GuardedDomainData(name, Value())) {
        GuardedDomainData& record = domain_data();
        MutexLock const lock(record.mutex);
        record.data.policies = policies;
    }
};

// Builds a listener record with a single filter of one pattern, without registering it, so that
// the matching can be called on its own.
Listener record_with(std::string const& pattern, int32_t flags) {
    Listener record;
    record.config_settings =
        std::make_shared<std::vector<ConfigListenerSetting>>(std::vector<ConfigListenerSetting>{{{pattern}, flags}});
    return record;
}

// Every entry gets the reference "ref-" plus its key, so a recorded on_change line shows whether
// the reference of the right key was passed on.
ChangeSet changes_of(std::vector<std::pair<std::string, ConfigChangeType>> const& entries) {
    ChangeSet changes;
    for (auto const& [key, type] : entries) changes.emplace(key, ChangeTypeWrapper(type, "ref-" + key));
    return changes;
}

class ExtHostConfig : public ::testing::Test {
protected:
    // The recorder outlives the tests, so it is emptied here; otherwise entries logged by an
    // earlier test would be found by this one. The stored values A 1, B 2 and Z 7 are what later
    // checks for an unchanged configuration refer to.
    void SetUp() override {
        initialize_api(&log_recorder());
        log_recorder().clear();
        JsonSchemaResult compiled =
            JsonSchema::from_text(host_.schema_storage(), server_schema_key("orvix:server"), kConfigServerSchema, 0);
        ASSERT_EQ(compiled.result.result(), ErrorValue::SUCCESS) << compiled.result.text();
        host_.config_handler().find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->schema = compiled.schema;
            data->configurations["default"] = json_value(R"({"A": 1, "B": 2, "Z": 7})");
            return ErrorValue::SUCCESS;
        });
    }

    // Commits still queued on the host pool must not run into a host that is being destroyed: the stop
    // sequence, not the destructor, ends the pool.
    void TearDown() override { finish_commits(); }
    // Lets the queued commits run to their end; a test whose listeners live on its stack calls it before they go.
    void finish_commits() { host_.threading().stop(5000, false); }

    // Registers a config listener of the server domain (or of `domain`) with one filter.
    void listen(ConfigRecorder& listener, char const* paths, int32_t flags, char const* domain = "OrvixSrv") {
        // With flags 16 and the paths ["*"] the settings read [{"flags": 16, "paths": ["*"]}].
        // Flag 1 selects before_change, 2 before_delete, 4 before_rename and 16 on_change; 32 and
        // 64 add deletions and renames to the commit's notifications. The host is given the
        // listener's address, so the listener has to outlive its use.
        Value const settings =
            json_value(std::string(R"([{"flags": )") + std::to_string(flags) + R"(, "paths": )" + paths + "}]");
        ASSERT_EQ(host_.register_listener(Context(domain), &listener, nullptr, &settings), ErrorValue::SUCCESS);
    }

    void add_domain(std::string const& name, std::shared_ptr<IDomain> const& domain) {
        Testing::add_online_domain(host_, name, domain);
    }

    // The value as JSON text: the integer 5 reads "5". Whether a value exists at all is tested
    // with isset() instead.
    std::string server_value(char const* name) { return json_text(host_.get_value(name, "OrvixSrv")); }

    ExtHost host_{&no_signing_key};
    Context const server_{"OrvixSrv"};
};

TEST_F(ExtHostConfig, filter_flags_select_the_notifications_a_listener_hears) {
    ConfigRecorder only_on_change;
    ConfigRecorder only_before_change;
    // Both listeners take every path, so nothing but the flags can separate what they hear.
    listen(only_on_change, R"(["*"])", 16);
    listen(only_before_change, R"(["*"])", 1);

    Value value(5);
    // This only asks the listeners and stores nothing; the commit below is a separate call with a
    // change set of its own.
    EXPECT_EQ(host_.config_access().before_change(server_, "A", ValueRef(value), "").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.config_access()
                  .commit(server_, changes_of({{"A", ConfigChangeType::Change}}), Value(), "", std::nullopt)
                  .result(),
              ErrorValue::SUCCESS);

    EXPECT_EQ(only_on_change.calls(), (std::vector<std::string>{"on_change A ref-A"}));
    EXPECT_EQ(only_before_change.calls(), (std::vector<std::string>{"before_change A"}));
}

TEST_F(ExtHostConfig, a_failure_before_a_change_ends_the_questions_with_its_reason_or_the_path) {
    ConfigRecorder first;
    ConfigRecorder second;
    listen(first, R"(["*"])", 1 | 2 | 4);
    listen(second, R"(["*"])", 1 | 2 | 4);
    // The answer key does two jobs: it prepares the first listener's refusal, and its beginning
    // picks which of the three questions is put.
    struct Case {
        char const* label;
        char const* answer_key;
        char const* answer_text;
        char const* expected_text;
    };
    // Without a reason, a refused change or rename is reported with the path, so that the caller
    // can tell what was refused. A refused deletion keeps its empty text.
    Case const cases[] = {
        {"change without a reason", "before_change A", "", "A"},
        {"change with a reason", "before_change A", "too big", "too big"},
        {"rename without a reason: the old path", "before_rename A", "", "A"},
        {"delete without a reason stays without", "before_delete A", "", ""},
        {"delete with a reason", "before_delete A", "in use", "in use"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Assigning a whole new map also removes the answer of the case before. The number of
        // calls of the second listener is taken here because its list grows over all cases.
        first.answers = {{c.answer_key, ResultPair(ErrorValue::INSUFFICIENT_ACCESS, c.answer_text)}};
        std::size_t const second_calls = second.calls().size();
        Value value(5);
        std::string const method = c.answer_key;
        // Anything that is neither a change nor a rename ends in the last branch, the deletion.
        ResultPair const result = method.starts_with("before_change")
                                      ? host_.config_access().before_change(server_, "A", ValueRef(value), "")
                                  : method.starts_with("before_rename")
                                      ? host_.config_access().before_rename(server_, "A", "B", "")
                                      : host_.config_access().before_delete(server_, "A", ConstValueRef(value), "");
        EXPECT_EQ(result.result(), ErrorValue::INSUFFICIENT_ACCESS);
        EXPECT_STREQ(result.text(), c.expected_text);
        // The listeners are asked in the order they were registered, so a refusal by the first
        // means that the second must not see the question.
        EXPECT_EQ(second.calls().size(), second_calls) << "asked after the first failure";
    }
    // A path nobody's pattern matches asks nobody; a null path is refused.
    first.answers.clear();
    ConfigRecorder narrow;
    listen(narrow, R"(["Symbols*"])", 1);
    Value value(5);
    // "Symbols*" is tied to the start of the path: MySymbols contains the word but does not begin
    // with it. The recorder's single line proves that only the second path arrived.
    EXPECT_EQ(host_.config_access().before_change(server_, "MySymbols", ValueRef(value), "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(host_.config_access().before_change(server_, "Symbols::X", ValueRef(value), "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(narrow.calls(), (std::vector<std::string>{"before_change Symbols::X"}));
}

TEST_F(ExtHostConfig, patterns_of_a_filter_and_the_keys_they_match) {
    // The keys are near misses of each other. ABx goes past the B, MySymbols puts something in
    // front, and Symbolt differs from Symbols only in its last letter, the one that follows
    // directly in key order.
    ChangeSet const changes = changes_of({{"AB", ConfigChangeType::Change},
                                          {"ABx", ConfigChangeType::Change},
                                          {"AxyB", ConfigChangeType::Change},
                                          {"MySymbols", ConfigChangeType::Change},
                                          {"Symbols", ConfigChangeType::Change},
                                          {"Symbols::A", ConfigChangeType::Change},
                                          {"Symbolt", ConfigChangeType::Change}});
    using Keys = std::set<std::string, std::less<>>;
    struct Case {
        char const* pattern;
        Keys keys;
    };
    // A star may stand for nothing: "A*B" takes AB as well as AxyB, but not ABx, which goes on
    // after the B. A pattern without a star matches the equal key only, so "AB" leaves ABx out.
    Case const cases[] = {
        {"*", {"AB", "ABx", "AxyB", "MySymbols", "Symbols", "Symbols::A", "Symbolt"}},
        {"Symbols*", {"Symbols", "Symbols::A"}},
        {"A*B", {"AB", "AxyB"}},
        {"*B", {"AB", "AxyB"}},
        {"AB", {"AB"}},
        {"Nothing", {}},
        {"Nothing*", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.pattern);
        Listener const record = record_with(c.pattern, 16);
        Keys strict_keys;
        // The return value says whether at least one key matched, and the set receives all that
        // did; the two have to agree.
        EXPECT_EQ(ConfigAccess::config_listener_matches(record, 16, changes, true, strict_keys), !c.keys.empty());
        EXPECT_EQ(strict_keys, c.keys);
        // A non-strict listener answers at the first key and records nothing.
        Keys loose_keys;
        EXPECT_EQ(ConfigAccess::config_listener_matches(record, 16, changes, false, loose_keys), !c.keys.empty());
        EXPECT_TRUE(loose_keys.empty());
        // A filter for other notifications matches nothing.
        EXPECT_FALSE(ConfigAccess::config_listener_matches(record, 1 | 32, changes, true, strict_keys));
    }
}

TEST_F(ExtHostConfig, a_strict_listener_is_told_of_its_matched_keys_only) {
    add_domain("Strict", std::make_shared<PolicyDomain>("Strict", kPolicyStrictConfigListenerFilter));
    add_domain("Loose", std::make_shared<PolicyDomain>("Loose", 0));
    ConfigRecorder strict;
    ConfigRecorder loose;
    listen(strict, R"(["A"])", 16, "Strict");
    listen(loose, R"(["A"])", 16, "Loose");
    // Both domains get the same two keys while the filter names only A, so the policy is the only
    // difference between the two commits.
    ChangeSet const changes = changes_of({{"A", ConfigChangeType::Change}, {"B", ConfigChangeType::Change}});

    EXPECT_EQ(host_.config_access().commit(Context("Strict"), changes, Value(), "", std::nullopt).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(host_.config_access().commit(Context("Loose"), changes, Value(), "", std::nullopt).result(),
              ErrorValue::SUCCESS);

    EXPECT_EQ(strict.calls(), (std::vector<std::string>{"on_change A ref-A"}));
    // For the loose listener the filter decides whether it is told at all, not what: A matches,
    // and so it hears of B too. Code that handles notifications without the policy must expect
    // keys outside its own filter.
    EXPECT_EQ(loose.calls(), (std::vector<std::string>{"on_change A ref-A", "on_change B ref-B"}));
}

TEST_F(ExtHostConfig, a_commit_tells_deletions_first_then_changes_and_renames_in_key_order) {
    ConfigRecorder listener;
    listen(listener, R"(["*"])", 16 | 32 | 64);
    // X and Z are deletions although they sort last, so being told of them first cannot be the
    // result of plain key order.
    ChangeSet const changes = changes_of({{"A", ConfigChangeType::Change},
                                          {"M", ConfigChangeType::Rename},
                                          {"N", ConfigChangeType::Rename},
                                          {"X", ConfigChangeType::Delete},
                                          {"Z", ConfigChangeType::Delete}});
    // N has no new path among the values, X no old value.
    Value const values = json_value(R"({"Z": 7, "M": "M2"})");

    // The values are looked up by the changed key: for a deletion it is the old value, for a
    // rename the new path. A missing one does not stop the notification.
    EXPECT_EQ(host_.config_access().commit(server_, changes, values, "", std::nullopt).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(listener.calls(), (std::vector<std::string>{"on_delete X null", "on_delete Z 7", "on_change A ref-A",
                                                          "on_rename M M2", "on_rename N"}));
}

TEST_F(ExtHostConfig, the_last_failure_of_a_commit_is_its_result_and_is_logged_unless_it_is_ignore) {
    ConfigRecorder first;
    ConfigRecorder second;
    listen(first, R"(["*"])", 16);
    listen(second, R"(["*"])", 16);
    ChangeSet const changes = changes_of({{"A", ConfigChangeType::Change}, {"B", ConfigChangeType::Change}});
    // The expected log text is put together from the library's own message for the error value, so
    // a changed wording does not break this test.
    std::string const refused = error_value_message(ErrorValue::INSUFFICIENT_ACCESS, false);
    std::string const unexpected = error_value_message(ErrorValue::UNEXPECTED, false);
    // The request id is optional, and a commit without one is logged with 0.0.
    struct Case {
        char const* label;
        std::map<std::string, ResultPair> first_answers;
        char const* mapping;
        std::optional<double> request_id;
        ErrorValue expected;
        std::string logged;  // empty: nothing logged
    };
    // In the log parameters "0" is the mapping or, without one, the failed key, "1" the request
    // id, "2" the domain and "3" the message with the listener's reason in brackets. In the third
    // case B fails with "no" under request 12.5, which gives "B", 12.5, "OrvixSrv" and the message
    // followed by " (no)".
    Case const cases[] = {
        {"all well", {}, "", std::nullopt, ErrorValue::SUCCESS, ""},
        {"only IGNORE", {{"on_change A", ResultPair(ErrorValue::IGNORE)}}, "", std::nullopt, ErrorValue::IGNORE, ""},
        {"a failure without a mapping names its key",
         {{"on_change B", ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "no")}},
         "",
         12.5,
         ErrorValue::INSUFFICIENT_ACCESS,
         R"({"0":"B","1":12.5,"2":"OrvixSrv","3":")" + refused + " (no)\"}"},
        {"the mapping is named, a later success does not clear the failure",
         {{"on_change A", ResultPair(ErrorValue::UNEXPECTED)}},
         "Map",
         std::nullopt,
         ErrorValue::UNEXPECTED,
         R"({"0":"Map","1":0.0,"2":"OrvixSrv","3":")" + unexpected + R"("})"},
        {"the last failure wins",
         {{"on_change A", ResultPair(ErrorValue::UNEXPECTED)},
          {"on_change B", ResultPair(ErrorValue::INSUFFICIENT_ACCESS)}},
         "",
         std::nullopt,
         ErrorValue::INSUFFICIENT_ACCESS,
         R"({"0":"B","1":0.0,"2":"OrvixSrv","3":")" + refused + R"("})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Emptied for each case, so that the count of entries below belongs to this commit alone.
        log_recorder().clear();
        first.answers = c.first_answers;
        std::size_t const second_calls = second.calls().size();
        EXPECT_EQ(host_.config_access().commit(server_, changes, Value(), c.mapping, c.request_id).result(),
                  c.expected);
        // The change set has the two keys A and B, hence two more calls, even where the first
        // listener failed on both. Unlike a question, a notification cannot stop the others.
        EXPECT_EQ(second.calls().size(), second_calls + 2) << "every listener is told, failures or not";
        std::vector<LogRecorder::Entry> const logged = log_recorder().named("ASYNC_CONFIG_ERROR");
        if (c.logged.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            // One commit logs one entry, also in the last case with its two failures. The
            // assertion ends the test before the first entry is read from an empty list.
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].parameters, c.logged);
        }
    }
}

TEST_F(ExtHostConfig, a_commit_nobody_wants_still_ends_the_pending_commit_of_its_request) {
    ConfigRecorder elsewhere;
    listen(elsewhere, R"(["Other"])", 16);
    // Atomic because the callback may run on a thread of the host pool while the test polls the
    // counter.
    std::atomic<int> completed{0};
    ConfigHandler& handler = host_.config_handler();
    // The number 7.0 is the request id that ties this callback to the command and to the
    // completion call below.
    handler.on_commits_done(7.0, [&completed] { ++completed; });

    // The command is put together by hand, with domain, path and state set as mapped, because this
    // test enters below set_config_value() in order to pass a request id.
    Command command("Config");
    command.mapper()->set_domain("OrvixSrv");
    command.mapper()->set_path("A");
    command.mapper()->set_state_flags(kCommandStateConfig);
    command.set_write_value(Value(9));
    EXPECT_EQ(handler.execute_config_command(server_, &command, ConfigWriteOptions(), "guid", false, 7.0),
              ErrorValue::SUCCESS);
    handler.complete_pending_callback(7.0);

    EXPECT_TRUE(Testing::eventually([&] { return completed.load() != 0; }));
    // Waiting for a value other than 0 and then asking for exactly 1 also notices a callback that
    // has run twice.
    EXPECT_EQ(completed.load(), 1);
    // Without this an empty list would prove little, since a notification could still be on its
    // way. It also drains the pool before the listener and the counter leave the stack.
    finish_commits();
    EXPECT_TRUE(elsewhere.calls().empty());
    EXPECT_EQ(server_value("A"), "9");
}

TEST_F(ExtHostConfig, reads_and_writes_follow_the_host_state) {
    // The writes come from a session that the session store does not know; on a server that needs no
    // authentication the access check lets them through.
    host_.config_handler().set_auth_not_required();
    Value const written(5);
    struct Case {
        HostState state;
        bool usable;
    };
    // A host that is stopping still reads and writes; only Stopped and Failed close the
    // configuration.
    Case const cases[] = {{HostState::Created, true},
                          {HostState::Running, true},
                          {HostState::Stopping, true},
                          {HostState::Stopped, false},
                          {HostState::Failed, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int32_t>(c.state));
        host_.exchange_state(c.state);
        EXPECT_EQ(host_.get_config_value(server_, "B").isset(), c.usable);
        EXPECT_EQ(host_.get_value("B", "OrvixSrv").isset(), c.usable);
        // An unusable host answers INIT and not SHUTDOWN, and its reads give an unset value
        // instead of an error.
        ErrorValue const expected = c.usable ? ErrorValue::SUCCESS : ErrorValue::INIT;
        // The write is tried by reference, by pointer and with a null pointer, which deletes. The
        // deletion comes last, so in the following case the first write has to create Z again.
        EXPECT_EQ(host_.set_config_value(server_, "Z", ConstValueRef(written)), expected);
        EXPECT_EQ(host_.set_config_value(server_, "Z", &written), expected);
        EXPECT_EQ(host_.set_config_value(server_, "Z", nullptr), expected);
    }
    // Moves the host out of Failed before TearDown stops its pool.
    host_.exchange_state(HostState::Created);
}

// The host's writes pass the same access check as a client's: a session without groups may not write
// where authentication is required (no REQUIREAUTH here).
TEST_F(ExtHostConfig, a_write_by_a_session_without_groups_is_refused_where_authentication_is_required) {
    Value const five(5);
    // The refusal comes back from the call itself, and the stored value must still be the
    // fixture's 1.
    EXPECT_EQ(host_.set_config_value(server_, "A", ConstValueRef(five)), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(server_value("A"), "1");
}

TEST_F(ExtHostConfig, set_config_value_runs_the_write_through_listeners_and_the_commit) {
    // The writes come from a session that the session store does not know; on a server that needs no
    // authentication the access check lets them through.
    host_.config_handler().set_auth_not_required();
    ConfigRecorder asker;
    ConfigRecorder told;
    // One listener is only asked and the other only told, so the two phases of a write are
    // recorded apart. The second filter leaves out B and Z.
    listen(asker, R"(["A", "B", "Z"])", 1 | 2);
    listen(told, R"(["A"])", 16);
    asker.answers = {{"before_change B", ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "")}};
    Value const five(5);

    EXPECT_EQ(host_.set_config_value(server_, "A", ConstValueRef(five)), ErrorValue::SUCCESS);
    // The new value can be read as soon as the call returns, without waiting for the commit that
    // tells the listeners.
    EXPECT_EQ(server_value("A"), "5");
    EXPECT_EQ(host_.set_config_value(server_, "B", &five), ErrorValue::INSUFFICIENT_ACCESS);
    // The question comes before the write, so a refusal leaves the old value 2 in place and
    // nothing has to be undone.
    EXPECT_EQ(server_value("B"), "2");
    EXPECT_EQ(host_.set_config_value(server_, "Z", nullptr), ErrorValue::SUCCESS);
    EXPECT_FALSE(host_.get_value("Z", "OrvixSrv").isset());
    // A path that ends in a single colon is malformed. It is refused with an error of its own, and
    // A keeps its 5, as the next line shows.
    EXPECT_EQ(host_.set_config_value(server_, "A:", &five), ErrorValue::INVALID_SUBSYMBOL);
    EXPECT_EQ(host_.get_config_value(server_, "A").get_int32(), 5);
    EXPECT_EQ(asker.calls(), (std::vector<std::string>{"before_change A", "before_change B", "before_delete Z"}));

    // The commit runs on the host pool. Interested in A, the listener hears of every key of that change set
    // (the whole configuration "" changed too), and nothing of the deletion of Z.
    finish_commits();
    // The first line has two spaces because its path is empty: method, space, nothing, space,
    // reference. For real writes the reference is the key of the server's schema.
    EXPECT_EQ(told.calls(), (std::vector<std::string>{"on_change  orvix:server", "on_change A orvix:server"}));
}

TEST_F(ExtHostConfig, startup_parameters_are_written_one_by_one_and_requireauth_0_switches_authentication_off) {
    Value parameters = json_value(R"({"REQUIREAUTH": 0, "A": 3})");
    // The parsed JSON object has to be marked as a Struct, since the start-up step accepts no
    // other type as a set of parameters.
    parameters.set_type(ValueType::Struct);
    // B and Z are in the set beforehand to show that the step adds its keys to those already
    // collected and does not replace them.
    ChangeSet changes = changes_of({{"B", ConfigChangeType::Change}, {"Z", ConfigChangeType::Change}});

    EXPECT_EQ(host_.config_access().apply_startup_parameters(parameters, changes).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(server_value("REQUIREAUTH"), "0");
    EXPECT_EQ(server_value("A"), "3");
    std::vector<std::string> keys;
    for (auto const& [key, change] : changes) keys.push_back(key);
    // "" is the whole configuration, changed by each of them.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "REQUIREAUTH", "Z"}));

    // Switched off for good: a later REQUIREAUTH 2 does not bring authentication back.
    ResultPair result;
    // The new value 2 is stored like any other, so the configuration and the behaviour differ from
    // here on: reading REQUIREAUTH gives 2 while is_auth_required() stays false.
    host_.config_access().set_server_config_value(result, "REQUIREAUTH", Value(2));
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(server_value("REQUIREAUTH"), "2");
    EXPECT_FALSE(host_.config_handler().is_auth_required(Session(), ""));

    // A parameter that cannot be written ends the run with its name; those before it stay written.
    Value failing = json_value(R"({"A": 4, "UNKNOWN": 1, "Z": 5})");
    failing.set_type(ValueType::Struct);
    // The parameters are taken in the order A, UNKNOWN, Z. A becomes 4, UNKNOWN fails because the
    // schema allows no further properties, and Z is never reached and keeps its 7. Nothing is
    // rolled back, so a caller must expect a partly applied set after a failure.
    ResultPair const refused = host_.config_access().apply_startup_parameters(failing, changes);
    EXPECT_NE(refused.result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(std::string(refused.text()).ends_with("\nUNKNOWN")) << refused.text();
    EXPECT_EQ(server_value("A"), "4");
    EXPECT_EQ(server_value("Z"), "7");

    // Anything but a Struct is no set of parameters.
    Value text("REQUIREAUTH");
    // A plain string is passed over without an error, even though its text is the name of a real
    // parameter.
    EXPECT_EQ(host_.config_access().apply_startup_parameters(text, changes).result(), ErrorValue::SUCCESS);
}

TEST_F(ExtHostConfig, server_config_value_from_the_command_line_writes_or_deletes) {
    // Starts as a failure so that the SUCCESS below must have been set by the call.
    ResultPair result(ErrorValue::FAIL);
    host_.config_access().set_server_config_value(result, "B", Value(8));
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(server_value("B"), "8");
    // An empty optional means deletion; the entry is gone afterwards and does not stay behind with
    // a null value.
    host_.config_access().set_server_config_value(result, "B", std::nullopt);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(host_.get_value("B", "OrvixSrv").isset());
    // The schema wants an integer for A, so a string is refused and the stored 1 remains.
    host_.config_access().set_server_config_value(result, "A", Value("text"));
    EXPECT_NE(result.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(server_value("A"), "1");
}

TEST_F(ExtHostConfig, values_the_host_derives_from_the_server_configuration) {
    ResultPair result;
    EXPECT_EQ(host_.config_access().default_event_extension(), "");
    host_.config_access().set_server_config_value(result, "DEFAULTEVENTEXTENSION", Value("Logger"));
    EXPECT_EQ(host_.config_access().default_event_extension(), "Logger");
    // The setting is still stored, but a stopped host does not read its configuration and falls
    // back to the empty name.
    host_.exchange_state(HostState::Stopped);
    EXPECT_EQ(host_.config_access().default_event_extension(), "");
    host_.exchange_state(HostState::Created);

    // The hint for a missing authentication extension, for the configured extension only.
    constexpr ConfigurationHint kHint = ConfigurationHint::NoValidAuthExtension;
    host_.config_access().set_server_config_value(result, "DEFAULTAUTHEXTENSION", Value("Users"));
    // A null name stands for no particular extension, so the configured one, Users, is looked at.
    // It is not registered yet, and the hint is raised.
    host_.config_access().update_auth_extension_hint(nullptr);
    EXPECT_TRUE(host_.config_handler().is_configuration_hint_raised(kHint)) << "no such domain";
    auto users = std::make_shared<Testing::FakeDomain>("Users");
    add_domain("Users", users);
    // Users is online now, but the update names another extension than the configured one, so the
    // hint is left as it was.
    host_.config_access().update_auth_extension_hint("Other");
    EXPECT_TRUE(host_.config_handler().is_configuration_hint_raised(kHint)) << "another extension changes nothing";
    host_.config_access().update_auth_extension_hint("Users");
    EXPECT_TRUE(host_.config_handler().is_configuration_hint_raised(kHint)) << "not an authentication extension";
    // Being online is not enough. Once the domain counts as an authentication extension, the next
    // update that names it withdraws the hint.
    users->set_auth_extension(true);
    host_.config_access().update_auth_extension_hint("Users");
    EXPECT_FALSE(host_.config_handler().is_configuration_hint_raised(kHint));

    // The name sets are replaced as a whole.
    Value domains = json_value(R"(["Ext", "Other", 3])");
    // The 3 is no name; the strings beside it are still taken.
    host_.config_access().set_diagnostics_domains(domains);
    EXPECT_TRUE(host_.config_access().is_diagnostics_domain("Ext"));
    domains = json_value(R"(["Other"])");
    host_.config_access().set_diagnostics_domains(domains);
    EXPECT_FALSE(host_.config_access().is_diagnostics_domain("Ext"));
    EXPECT_TRUE(host_.config_access().is_diagnostics_domain("Other"));
    Value hints = json_value(R"({"x": 1})");
    // The argument is changed in place: an object is no list of names, so the caller's value comes
    // back as a Vector and no hint is disabled by it.
    host_.config_access().set_disabled_configuration_hints(hints);
    EXPECT_EQ(hints.type(), ValueType::Vector);
    EXPECT_FALSE(host_.config_access().is_configuration_hint_disabled("x"));
    hints = json_value(R"(["HTTPS_REMOTE_HINT"])");
    host_.config_access().set_disabled_configuration_hints(hints);
    EXPECT_TRUE(host_.config_access().is_configuration_hint_disabled("HTTPS_REMOTE_HINT"));
    // Diagnostics domains and disabled hints are kept apart, so a name in one set does not show up
    // in the other.
    EXPECT_FALSE(host_.config_access().is_diagnostics_domain("HTTPS_REMOTE_HINT"));
}

TEST_F(ExtHostConfig, friendly_name_goes_to_the_calling_domains_configuration) {
    auto const domain = std::make_shared<PolicyDomain>("Ext", 0);
    add_domain("Ext", domain);
    // The target is the domain of the calling context; no domain name is passed as an argument.
    EXPECT_EQ(host_.set_friendly_name(Context("Ext"), "Recipes"), ErrorValue::SUCCESS);
    EXPECT_EQ(domain->friendly_name(), "Recipes");
    // A context whose domain is not registered gets SUCCESS as well, so the result does not tell
    // whether a name was stored.
    EXPECT_EQ(host_.set_friendly_name(Context("Unknown"), "Nobody"), ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv
