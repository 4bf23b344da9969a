// The configuration commands through the whole request path: GetConfiguration of "default" and of named
// configurations (completed over "default" with "full"), Export through the domain's export listener, Import
// of one exported entry, the named configurations (ListConfigurations aside, which needs the storage), Remove
// and RemoveFromConfiguration, and Rename and Copy of entries and of files below a virtual directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Helper/error_values.h"
#include "config_commands.h"
#include "engine_fixture.h"
#include "file_handler_test_host.h"
#include "files/file_handler.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;

// Sends configuration commands as JSON text over a recording connection and compares the answer's
// code, reason and read value, and the configuration stored afterwards, with what is expected. The
// ConfigCommands fixture prepares the domains Line and Press; run() sends a command, and stored()
// reads the configuration straight from the configuration handler, so a check does not rely on the
// commands under test. Many tests walk a table of cases: where the loop does not seed Line again,
// a row starts from what earlier rows left, so the order of rows matters. Listener classes play a
// domain's extension and guard their records with a mutex. A few checks call import_entry or
// set_configuration_command directly, to pass arguments that run() does not offer.
constexpr char const* kCommands[] = {"GetConfiguration",
                                     "Export",
                                     "Import",
                                     "ListConfigurations",
                                     "RenameConfiguration",
                                     "SetConfiguration",
                                     "AddToConfiguration",
                                     "DeleteConfiguration",
                                     "Remove",
                                     "RemoveFromConfiguration",
                                     "Rename",
                                     "Copy"};

// The server configuration of these tests: the commands as the server's manifest gives them, the
// configuration symbols of two domains, the secrets that reads hide, three named configuration entries, a
// virtual directory, and a user whose group may read Line's and the server's configuration but not write
// them, and may not even read Press's.
std::string server_config(std::string const& www, int require_auth) {
    // Each entry appended here ends with a comma, which is valid JSON because the fixed
    // "Line.Config" entry follows in the SYMBOLS object. Moving these entries to the end of that
    // object would break the text.
    std::string symbols;
    for (char const* name : kCommands) {
        // A command symbol maps to its own name in the server's domain, so a new name in kCommands
        // is enough to make that command reachable through run().
        symbols += std::string("\"") + name + R"(": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": ")" + name +
                   R"(", "SCHEMA": {"function": true, "writeValue": {}}},)";
    }
    // The www path is pasted in as it stands, so it must hold no character that JSON would need
    // escaped. "night" stands twice in CONFIGURATIONS on purpose: the list test deletes it once
    // and expects the second one to remain.
    return R"({
        "REQUIREAUTH": )" +
           std::to_string(require_auth) + R"(,
        "PROJECTNAME": "Plant",
        "CERTIFICATE": "c", "KEY": "k", "KEYPASSWORD": "p", "TEMPDH": "t", "SELFSIGNEDROOTCA": "r",
        "SELFSIGNEDROOTCAKEY": "rk", "ENDPOINTS": ["http://127.0.0.1:1"], "CLIENTCERTIFICATE": "cc",
        "CONFIGURATIONS": ["night", "spare", "night"],
        "SYMBOLS": {)" +
           symbols + R"(
            "Line.Config": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Config"},
            "Press.Config": {"ACCESS": 3, "DOMAIN": "Press", "MAPPING": "Config"},
            "Line.Speed": {"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Speed"}
        },
        "VIRTUALDIRECTORIES": {"/vd": ")" +
           www + R"("},
        "FILES": {"/a": {"ACCESS": 1}},
        "USERGROUPS": {"viewers": {"ENABLED": true, "SYMBOLACCESS": 3, "FILEACCESS": 3,
                                   "SYMBOLS": {"Line.Config": 1, "Press.Config": 0,
                                               "OrvixSrv.Config": 1}}},
        "USERGROUPUSERS": {"Dom": {"vera": {"USERGROUPUSERS_GROUPS": ["viewers"]}}}
    })";
}

// LIST takes integers, which is what lets the tests provoke TYPE_MISMATCH by writing {"a": 1} to
// it. Additional properties are open at the top level and inside a group, so EXTRA, MISSING and
// new group members can be written without touching the schema.
constexpr char kLineSchema[] = R"({"type": "object", "additionalProperties": true, "properties": {
    "NAME": {"type": "string"},
    "LIST": {"type": "array", "items": {"type": "integer"}},
    "HINTS": {"type": "array", "items": {"type": "string"}},
    "GROUPS": {"type": "object", "additionalProperties": {"type": "object", "additionalProperties": true}}}})";
// BarHintA appears at both ends of HINTS so that Remove has to find more than the first match.
// GROUPS holds two entries: one to rename or copy, one to collide with.
constexpr char kLineDefault[] = R"({"NAME": "line one", "LIST": [1, 2], "HINTS": ["BarHintA", "BarHintB", "BarHintA"],
    "GROUPS": {"a": {"v": 1}, "b": {"v": 2}}})";
// Overlaps the default on NAME and on group "a" but with another member, w instead of v.
// Completing it over the default therefore shows a replaced string, a merge inside a nested object
// and inherited values in one result.
constexpr char kLineNight[] = R"({"NAME": "line night", "GROUPS": {"a": {"w": 3}}})";

// Asked before a rename of the domain's configuration and told of every committed change.
class RecordingConfigListener : public IOrvixSrvConfigListener {
public:
    // Whatever the test put into refusal is the verdict. A default ResultPair lets the rename go
    // on, so a test that sets nothing sees its renames succeed. The question is recorded before
    // the verdict, so refused renames are listed too.
    ResultPair before_rename(Context const&, char const* old_path, char const* new_path, char const*) override {
        std::lock_guard const lock(mutex_);
        asked_.push_back(std::string(old_path) + ">" + new_path);
        return refusal;
    }
    ResultPair on_change(Context const&, char const* path, char const*) override {
        std::lock_guard const lock(mutex_);
        told_.push_back(std::string("change ") + path);
        return {};
    }
    ResultPair on_rename(Context const&, char const* old_path, char const* new_path, char const*) override {
        std::lock_guard const lock(mutex_);
        told_.push_back(std::string("rename ") + old_path + ">" + new_path);
        return {};
    }
    // Returns a copy and keeps the record, so the size counts the questions asked since the
    // listener was made.
    std::vector<std::string> asked() {
        std::lock_guard const lock(mutex_);
        return asked_;
    }
    // Hands the record over and leaves it empty, so a second call reports just the notices that
    // came in between. Call it before a step whose notices are to be looked at alone.
    std::vector<std::string> told() {
        std::lock_guard const lock(mutex_);
        return std::exchange(told_, {});
    }

    // Written by the test without the lock, so set it between commands and not while one is
    // running.
    ResultPair refusal;

private:
    std::mutex mutex_;
    std::vector<std::string> asked_;
    std::vector<std::string> told_;
};

// The export listener of a domain: it marks the value, refuses, or holds the call until released.
class TestExportListener : public IOrvixSrvExportListener {
public:
    enum class Mode { Mark, Refuse, Hold };

    // The value is marked before the mode is looked at, so the mark is there for a refused or held
    // call as well; the tests can then tell whether such a change leaks into the answer. A refused
    // call returns before finished_ is counted, so finished() covers marked and released calls
    // alone.
    ResultPair before_export(Context const&, char const* path, ValueRef value, ConstValueRef root,
                             char const*) override {
        std::unique_lock lock(mutex_);
        ++calls_;
        seen_path_ = path;
        // Compares the nodes themselves, not their contents: true means the listener was given the
        // root of the configuration and not a part or a separate copy of it.
        same_root_ = ConstValueRef(value).native_handle() == root.native_handle();
        value.get_object().insert_or_update("EXPORTED", Value(true));
        if (mode == Mode::Refuse) return ResultPair(ErrorValue::INSUFFICIENT_ACCESS, "not for you");
        // Waiting gives the mutex back, so calls(), finished() and release() can be used while a
        // call is held. The predicate covers spurious wakeups and a release that came before the
        // wait.
        if (mode == Mode::Hold) released_.wait(lock, [&] { return released; });
        ++finished_;
        return {};
    }
    // The flag is set under the mutex so that a call between testing the predicate and going to
    // sleep cannot miss the notification. It is not reset: after one release, later Hold calls
    // return without waiting.
    void release() {
        {
            std::lock_guard const lock(mutex_);
            released = true;
        }
        released_.notify_all();
    }
    int calls() {
        std::lock_guard const lock(mutex_);
        return calls_;
    }
    // Calls that have given the listener up: once seen, none of them touches it again.
    int finished() {
        std::lock_guard const lock(mutex_);
        return finished_;
    }

    // Read by before_export under its lock but written by the tests without it. Change it only
    // when no call is in progress; the timeout test waits for finished() first.
    Mode mode = Mode::Mark;
    bool released = false;
    // Starts as "unset" because the expected path of a whole configuration is the empty string. An
    // empty value here proves that the listener was called.
    std::string seen_path_ = "unset";
    bool same_root_ = false;

private:
    std::mutex mutex_;
    std::condition_variable released_;
    int calls_ = 0;
    int finished_ = 0;
};

// Holds the server set-up the tests share. A test may change the configuration freely, but must
// unregister listeners that live on its own stack before it returns.
class ConfigCommands : public EngineFixture {
protected:
    // The files come first because the configuration names their directory, and the server
    // configuration comes before the named entries, which are written into domains that must
    // already be known. ASSERT_NO_FATAL_FAILURE is needed because a fatal failure inside
    // seed_domain would otherwise end only that helper and let the set-up go on.
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_TRUE(scratch_.valid());
        fs::create_directories(scratch_ / "www/sub");
        scratch_.put("www/a.txt", "a");
        scratch_.put("www/sub/c.txt", "c");
        configure(0);
        seed_named("OrvixSrv", "night", "{}");
        line_ = add_domain("Line");
        add_domain("Press");
        ASSERT_NO_FATAL_FAILURE(
            Testing::seed_domain(host_, "Line", SchemaKey{"orvix:line", "Line"}, kLineSchema, kLineDefault));
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, "Press", SchemaKey{"orvix:press", "Press"},
                                                     Testing::kOpenSchema, R"({"FORCE": 3})"));
        seed_named("Line", "night", kLineNight);
        seed_named("Press", "night", "{}");
        host_.set_file_handler(
            Testing::make_test_file_handler(std::make_shared<Testing::FileHandlerTestHost::State>()));
        host_.requests().set_exec_runner(handler_);
    }

    // The text is the same for each call except for REQUIREAUTH: SetUp passes 0 so that commands
    // run without a login, and log_in_vera passes 2 to have the session's groups tested.
    void configure(int require_auth) { write_server_config(server_config(scratch_ / "www", require_auth).c_str()); }

    // Stores the parsed text directly under the domain's configurations, replacing an entry of
    // that name. No command, access test or listener named in this test is involved. The lookup
    // result is used at once, so the domain has to exist by then.
    void seed_named(char const* domain, char const* name, char const* text) {
        host_.config_handler().find_domain_config(domain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations[name] = json_value(text);
            return ErrorValue::SUCCESS;
        });
    }

    // The connection's session is vera's, who must log in.
    void log_in_vera() {
        configure(2);
        SessionData record;
        record.user_name = "vera";
        record.auth_domain = "Dom";
        ASSERT_EQ(host_.sessions().add_session(connection_->session_id().c_str(), record), ErrorValue::SUCCESS);
    }

    // Runs one command of the server domain; answers it as the client gets it.
    Command run(std::string const& symbol, std::string const& write_value, std::string const& options = "") {
        std::string command = R"({"symbol": ")" + symbol + R"(", "writeValue": )" + write_value;
        if (!options.empty()) command += R"(, "commandOptions": )" + options;
        return run_server_command(connection_, command + "}", ++request_id_);
    }

    // The value at the path of the domain's configuration, as JSON text.
    std::string stored(char const* domain, char const* path, char const* configuration = "default") {
        Value value;
        host_.config_handler().get_value(ValueRef(value), path, domain, configuration);
        return json_text(value);
    }

    // A command without a reason gives a null pointer, which std::string must not be built from;
    // the tests see it as empty text.
    static std::string reason_of(Command const& command) { return command.reason() != nullptr ? command.reason() : ""; }

    File::testing::ScratchDirectory scratch_;
    std::shared_ptr<IDomain> line_;
    // log_in_vera registers its record under this session id, so the connection and the login
    // belong together through it.
    std::shared_ptr<Testing::RecordingConnection> connection_ =
        std::make_shared<Testing::RecordingConnection>(61, "session-61");
    int request_id_ = 0;
};

// The rows take one thing away at a time: the struct itself, then domain, then name, then the
// string type of either. The Null read value shows that no configuration slips out beside the
// error code.
TEST_F(ConfigCommands, get_configuration_refuses_write_values_of_other_shapes) {
    for (char const* write : {R"("Line")", "null", R"({"name": "default"})", R"({"domain": "Line"})",
                              R"({"name": 1, "domain": "Line"})", R"({"name": "default", "domain": ["Line"]})"}) {
        Command const answered = run("GetConfiguration", write);
        EXPECT_EQ(answered.server_result(), ErrorValue::INVALID_PARAMETER) << write;
        EXPECT_EQ(answered.read_value().type(), ValueType::Null) << write;
    }
}

TEST_F(ConfigCommands, get_configuration_of_default_hides_the_secrets_and_reads_as_the_command_it_was) {
    // Running with full false and true shows that completing a configuration is no way around the
    // hiding. For "default" itself there is nothing to complete, so both answers must satisfy the
    // same checks.
    for (char const* full : {"false", "true"}) {
        std::string const write = std::string(R"({"name": "default", "domain": "OrvixSrv", "full": )") + full + "}";
        Command const answered = run("GetConfiguration", write);
        ASSERT_EQ(answered.server_result(), ErrorValue::SUCCESS) << reason_of(answered);
        ConstValueRef const read = answered.read_value();
        EXPECT_STREQ(read["PROJECTNAME"].get_string(), "Plant");
        // The client certificate is still visible here; Export is the command that takes it out,
        // as its own test checks.
        EXPECT_STREQ(read["CLIENTCERTIFICATE"].get_string(), "cc");
        for (char const* hidden :
             {"CERTIFICATE", "KEY", "KEYPASSWORD", "TEMPDH", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "ENDPOINTS"}) {
            EXPECT_FALSE(read.contains(hidden)) << hidden << " with full " << full;
        }
        // The command the client sent comes back as it was sent, answered by the server.
        EXPECT_STREQ(answered.name(), "GetConfiguration");
        EXPECT_STREQ(answered.mapping(), "GetConfiguration");
        EXPECT_STREQ(answered.domain(), "OrvixSrv");
        // Both sides go through the same parser and printer, so spacing in the text that was sent
        // does not count, just the value.
        EXPECT_EQ(json_text(answered.write_value()), json_text(json_value(write)));
        // Serving this command involves reading a configuration symbol. The state bit that marks
        // configuration commands must not remain on the answer, or it would no longer read as the
        // command the client sent.
        EXPECT_EQ(command_state(answered) & kCommandStateConfig, 0u);
    }
}

TEST_F(ConfigCommands, get_configuration_of_a_named_configuration_alone_or_completed_over_default) {
    Command const named = run("GetConfiguration", R"({"name": "night", "domain": "Line"})");
    ASSERT_EQ(named.server_result(), ErrorValue::SUCCESS) << reason_of(named);
    EXPECT_EQ(json_text(named.read_value()), json_text(json_value(kLineNight)));

    Command const full = run("GetConfiguration", R"({"name": "night", "domain": "Line", "full": true})");
    ASSERT_EQ(full.server_result(), ErrorValue::SUCCESS) << reason_of(full);
    // Traced by member: NAME comes from "night"; LIST and HINTS are missing there and come from
    // "default", duplicates in HINTS included; group "a" gets v from "default" and w from "night";
    // group "b" comes from "default" alone. A merge that replaced whole objects would lose v and
    // b.
    EXPECT_EQ(json_text(full.read_value()),
              json_text(json_value(R"({"NAME": "line night", "LIST": [1, 2], "HINTS": ["BarHintA", "BarHintB",
                  "BarHintA"], "GROUPS": {"a": {"v": 1, "w": 3}, "b": {"v": 2}}})")));
    // Only a Bool true completes.
    EXPECT_EQ(json_text(run("GetConfiguration", R"({"name": "night", "domain": "Line", "full": "true"})").read_value()),
              json_text(json_value(kLineNight)));

    // The server's named configuration completed over its "default" hides what "default" hides.
    Command const server = run("GetConfiguration", R"({"name": "night", "domain": "OrvixSrv", "full": true})");
    ASSERT_EQ(server.server_result(), ErrorValue::SUCCESS) << reason_of(server);
    // The server's "night" was seeded as an empty object, so PROJECTNAME can only have come from
    // the completion. That makes the two following checks meaningful: KEY and ENDPOINTS are in
    // "default" too, but were left out.
    EXPECT_STREQ(server.read_value()["PROJECTNAME"].get_string(), "Plant");
    EXPECT_FALSE(server.read_value().contains("KEY"));
    EXPECT_FALSE(server.read_value().contains("ENDPOINTS"));
}

TEST_F(ConfigCommands, get_configuration_failures_answer_no_configuration) {
    struct Case {
        char const* write;
        ErrorValue code;
    };
    // The two failures differ in kind: an unknown domain fails on its symbol, while a known domain
    // without the named configuration fails with the configuration's own error.
    Case const cases[] = {
        // A domain nobody configured has no configuration symbol.
        {R"({"name": "default", "domain": "Nowhere"})", ErrorValue::SYMBOL_NOT_MAPPED},
        {R"({"name": "weekend", "domain": "Line"})", ErrorValue::EXTENSION_CONFIG},
    };
    for (Case const& c : cases) {
        Command const answered = run("GetConfiguration", c.write);
        EXPECT_EQ(answered.server_result(), c.code) << c.write;
        EXPECT_EQ(answered.read_value().type(), ValueType::Null) << c.write;
        // A failed command must come back under its own name as well, not under that of the
        // configuration symbol it was looking for.
        EXPECT_STREQ(answered.name(), "GetConfiguration");
    }
}

TEST_F(ConfigCommands, get_configuration_needs_read_access_and_never_writes) {
    log_in_vera();
    Command const refused = run("GetConfiguration", R"({"name": "default", "domain": "Press"})");
    EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    // The symbol in the reason is the domain's configuration, not GetConfiguration. So vera is
    // allowed to send the command, and the test is made against what she wants to read.
    EXPECT_EQ(reason_of(refused), "Insufficient access to the 'Press.Config' symbol.");
    EXPECT_EQ(refused.read_value().type(), ValueType::Null);
    EXPECT_STREQ(refused.name(), "GetConfiguration");

    // Reading is what vera may do; options that would write the configuration do not make the read a write.
    for (char const* options : {R"(["Delete"])", R"(["Replace"])", R"(["Config"])"}) {
        Command const read = run("GetConfiguration", R"({"name": "default", "domain": "Line"})", options);
        EXPECT_EQ(read.server_result(), ErrorValue::SUCCESS) << options << " " << reason_of(read);
        EXPECT_STREQ(read.read_value()["NAME"].get_string(), "line one") << options;
    }
    // Delete or Replace carried over into the read would have changed or emptied the
    // configuration, so the default must still be whole after the three reads.
    EXPECT_EQ(stored("Line", ""), json_text(json_value(kLineDefault)));
}

TEST_F(ConfigCommands, export_goes_through_the_domains_export_listener) {
    // Taken before a listener is registered, as the reference for what an export without one has
    // to look like.
    Command const plain = run("GetConfiguration", R"({"name": "default", "domain": "Line"})");
    // Without a listener the answer is GetConfiguration's.
    EXPECT_EQ(json_text(run("Export", R"({"name": "default", "domain": "Line"})").read_value()),
              json_text(plain.read_value()));
    // The server's own configuration is prepared by the configuration handler: the client certificate goes.
    Command const server = run("Export", R"({"name": "default", "domain": "OrvixSrv"})");
    ASSERT_EQ(server.server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(server.read_value()["CLIENTCERTIFICATE"].type(), ValueType::Null);
    EXPECT_FALSE(server.read_value().contains("KEY"));
    EXPECT_STREQ(server.read_value()["PROJECTNAME"].get_string(), "Plant");
    EXPECT_EQ(run("Export", R"({"name": "default"})").server_result(), ErrorValue::INVALID_PARAMETER);

    TestExportListener listener;
    listen("Line", listener);
    Command const marked = run("Export", R"({"name": "default", "domain": "Line"})");
    ASSERT_EQ(marked.server_result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(marked.read_value()["EXPORTED"].get_bool());
    EXPECT_STREQ(marked.read_value()["NAME"].get_string(), "line one");
    // The whole configuration is exported, so the path is empty, and the value passed to the
    // listener is the root itself.
    EXPECT_EQ(listener.seen_path_, "");
    EXPECT_TRUE(listener.same_root_);

    // A refusal is the answer's code; what the listener changed on its way does not reach the client.
    listener.mode = TestExportListener::Mode::Refuse;
    Command const refused = run("Export", R"({"name": "default", "domain": "Line"})");
    EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
    // The listener had already set EXPORTED when it refused. Its absence shows that the answer was
    // not built from the value the listener worked on.
    EXPECT_FALSE(refused.read_value().contains("EXPORTED"));
    // The listener lives on this test's stack and has to be unregistered before it goes out of
    // scope, or the host would keep a pointer to a dead object.
    host_.unregister_listener(Context("Line"), &listener);
}

TEST_F(ConfigCommands, export_waits_a_limited_time_for_a_listener_that_does_not_return) {
    // A short limit keeps the test fast. It is set back to kExportListenerLimit at the end, after
    // the held call has finished.
    set_export_listener_limit(200ms);
    TestExportListener listener;
    listener.mode = TestExportListener::Mode::Hold;
    listen("Line", listener);
    auto const started = std::chrono::steady_clock::now();
    Command const late = run("Export", R"({"name": "default", "domain": "Line"})");
    // Checks the lower bound alone: the command must have waited for the listener, while an upper
    // bound would make the test fail on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // The timeout is reported in the code, yet the read value is still filled. A caller has to
    // look at the code to know that the listener did not have its say.
    EXPECT_EQ(late.server_result(), ErrorValue::SESSION_TIMEOUT);
    // GetConfiguration's answer, untouched by the listener that is still working on its own copy.
    EXPECT_STREQ(late.read_value()["NAME"].get_string(), "line one");
    EXPECT_FALSE(late.read_value().contains("EXPORTED"));
    listener.release();
    // The late call ends on its own and leaves nothing behind in the answer already given.
    ASSERT_TRUE(eventually([&] { return listener.finished() == 1; }));
    // One call in total: a listener that ran into the limit was not asked a second time for the
    // same export.
    EXPECT_EQ(listener.calls(), 1);
    EXPECT_FALSE(late.read_value().contains("EXPORTED"));
    listener.mode = TestExportListener::Mode::Mark;
    EXPECT_TRUE(run("Export", R"({"name": "default", "domain": "Line"})").read_value()["EXPORTED"].get_bool());
    set_export_listener_limit(kExportListenerLimit);
    host_.unregister_listener(Context("Line"), &listener);
}

TEST_F(ConfigCommands, import_writes_the_first_entry_with_the_options_it_asks_for) {
    struct Case {
        char const* entry;
        char const* options;  // of the Import command itself
        char const* list;     // LIST of Line afterwards
    };
    // Starting from LIST [1, 2], Add with [3] gives [1,2,3]; without a usable option, or with
    // Replace on the command, the write gives [3]. In the last row neither "add" in lower case nor
    // the number 64 counts as an option, so the result is that of the row without options.
    Case const cases[] = {
        {R"({"symbol": "Line.Config::LIST", "writeValue": [3], "commandOptions": ["Add"]})", "", "[1,2,3]"},
        // The Import command's own Replace wins over the entry's Add.
        {R"({"symbol": "Line.Config::LIST", "writeValue": [3], "commandOptions": ["Add"]})", R"(["Replace"])", "[3]"},
        {R"({"symbol": "Line.Config::LIST", "writeValue": [3]})", "", "[3]"},
        // Only the exact text counts.
        {R"({"symbol": "Line.Config::LIST", "writeValue": [3], "commandOptions": ["add", 64]})", "", "[3]"},
    };
    for (Case const& c : cases) {
        // Seeds Line again because the rows write to LIST: without this, the second row would
        // start from [1,2,3] and the results would depend on the order.
        Testing::seed_domain(host_, "Line", SchemaKey{"orvix:line", "Line"}, kLineSchema, kLineDefault);
        // Each import carries a second entry that would set NAME to "second". NAME still being
        // "line one" afterwards is what shows that it was ignored.
        std::string const write = std::string(R"({"commands": [)") + c.entry + R"(, {"symbol": "Line.Config::NAME",
            "writeValue": "second"}]})";
        Command const answered = run("Import", write, c.options);
        EXPECT_EQ(answered.server_result(), ErrorValue::SUCCESS) << c.entry << " " << reason_of(answered);
        EXPECT_EQ(stored("Line", "LIST"), c.list) << c.entry << " " << c.options;
        EXPECT_EQ(stored("Line", "NAME"), R"("line one")") << "only the first entry is imported";
    }

    // A whole configuration replaces the configuration.
    ASSERT_EQ(
        run("Import", R"({"commands": [{"symbol": "Line.Config", "writeValue": {"NAME": "new"}}]})").server_result(),
        ErrorValue::SUCCESS);
    // LIST, HINTS and GROUPS are gone: an imported configuration is not merged into the stored
    // one.
    EXPECT_EQ(stored("Line", ""), R"({"NAME":"new"})");
    ASSERT_EQ(run("Import", R"({"commands": [{"symbol": "OrvixSrv.Config::PROJECTNAME", "writeValue": "Imported"}]})")
                  .server_result(),
              ErrorValue::SUCCESS);
    // An entry's symbol decides the domain that is written, so the same command also reaches the
    // server's own configuration.
    EXPECT_EQ(stored("OrvixSrv", "PROJECTNAME"), R"("Imported")");
}

TEST_F(ConfigCommands, import_refuses_what_is_no_entry_and_a_refused_write_changes_nothing) {
    struct Case {
        char const* write;
        ErrorValue code;
        char const* reason;
    };
    // An empty reason expects an answer without text, while a null pointer leaves the text
    // unchecked because it comes from the schema check. A missing writeValue and one of null are
    // refused alike, unlike the null data that SetConfiguration accepts.
    Case const cases[] = {
        {R"("Line.Config")", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"entries": []})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": []})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": {"symbol": "Line.Config::NAME"}})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": ["Line.Config::NAME"]})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": [{"symbol": "Line.Config::NAME"}]})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": [{"symbol": "Line.Config::NAME", "writeValue": null}]})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": [{"symbol": 5, "writeValue": "x"}]})", ErrorValue::INVALID_PARAMETER, ""},
        {R"({"commands": [{"symbol": "Line.Config::", "writeValue": "x"}]})", ErrorValue::INVALID_PARAMETER, ""},
        // A value of the wrong type is refused by the domain's schema.
        {R"({"commands": [{"symbol": "Line.Config::LIST", "writeValue": {"a": 1}}]})", ErrorValue::TYPE_MISMATCH,
         nullptr},
        // A symbol that is no configuration would pass the check and write nothing at all.
        {R"({"commands": [{"symbol": "Line.Speed", "writeValue": 5}]})", ErrorValue::INVALID_PARAMETER,
         "Only configuration symbols can be imported."},
    };
    for (Case const& c : cases) {
        Command const answered = run("Import", c.write);
        EXPECT_EQ(answered.server_result(), c.code) << c.write << " " << reason_of(answered);
        if (c.reason != nullptr) {
            EXPECT_EQ(reason_of(answered), c.reason) << c.write;
        }
    }
    // Checked once after the loop: Line is not seeded again between the rows, so a write by one of
    // them would still show here.
    EXPECT_EQ(stored("Line", ""), json_text(json_value(kLineDefault)));
}

// A request listener that records the read value each command brings and answers it.
class ImportTarget : public IOrvixSrvRequestListener {
public:
    // Records the name and the read value as they arrive, then overwrites the read value with
    // "taken". The record has to be made first, since it is the hand-over of the entry's readValue
    // that is tested.
    void on_request(Context const&, CommandGroup* group) override {
        std::lock_guard const lock(mutex_);
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            received.push_back(std::string(command.name()) + "=" + json_text(command.read_value()));
            command.set_read_value(Value("taken"));
        }
    }
    std::mutex mutex_;
    std::vector<std::string> received;
};

// The request object a handler is called with outside a run: the caller's record.
class StandingRequest : public ICommandHandlerRequest {
public:
    void process() override {}
    RequestData* request_data() override { return data_.get(); }
    Context& context() override { return context_; }
    void set_expected_answers(std::string const&, uint64_t) override {}
    void set_deferred(bool) override {}
    bool is_deferred() const override { return false; }
    ErrorValue dispatch_group(Context const&, CommandGroup*) override { return ErrorValue::NOT_IMPLEMENTED; }
    IAsyncRequestResponse* response() override { return nullptr; }

    std::shared_ptr<RequestData> data_ = RequestData::create();
    Context context_;
};

// Calls import_entry directly because the hand-over symbol is an argument there; "Line.Speed" is
// used for it, a symbol that the Import command itself refuses as being no configuration.
TEST_F(ConfigCommands, import_hands_only_an_entry_of_exactly_the_hand_over_symbol_to_its_extension) {
    ImportTarget target;
    listen("Line", target);
    auto const request = std::make_shared<StandingRequest>();
    request->data_->user_groups.auth_required = false;
    Context const caller("OrvixSrv");
    struct Case {
        char const* symbol;
        ErrorValue code;
        std::size_t received;
    };
    // The received counts run on over the rows: the first entry is handed over, and the count must
    // still be 1 after "Line.Speed::Import", which is longer than the symbol, and "Line.Spee",
    // which is shorter. A test by prefix or by substring would fail one of them.
    Case const cases[] = {
        {"Line.Speed", ErrorValue::SUCCESS, 1},
        // A symbol that merely contains the hand-over symbol is an ordinary entry: here one of nothing.
        {"Line.Speed::Import", ErrorValue::ENTRY_NOT_FOUND, 1},
        {"Line.Spee", ErrorValue::SYMBOL_NOT_MAPPED, 1},
    };
    for (Case const& c : cases) {
        Command command("Import");
        command.set_write_value(json_value(std::string(R"({"commands": [{"symbol": ")") + c.symbol +
                                           R"(", "readValue": {"rows": 2}, "writeValue": 1}]})"));
        EXPECT_EQ(import_entry(*handler_, caller, request, command, "Line.Speed"), c.code) << c.symbol;
        // Ends with the loop body. Held over the next import_entry, this lock would stop
        // on_request, which takes the same mutex.
        std::lock_guard const lock(target.mutex_);
        ASSERT_EQ(target.received.size(), c.received) << c.symbol;
    }
    // The extension gets the entry's readValue under the entry's symbol; the writeValue of 1 that
    // was sent with it does not appear as the read value.
    EXPECT_EQ(target.received[0], R"(Line.Speed={"rows":2})");

    // The caller's access decides: without it nothing is handed over.
    request->data_->user_groups.auth_required = true;
    Command refused("Import");
    refused.set_write_value(json_value(R"({"commands": [{"symbol": "Line.Speed", "readValue": 1}]})"));
    EXPECT_EQ(import_entry(*handler_, caller, request, refused, "Line.Speed"), ErrorValue::INSUFFICIENT_ACCESS);
    std::lock_guard const lock(target.mutex_);
    // Still the one command from the first row: the refusal came before the extension was called.
    EXPECT_EQ(target.received.size(), 1u);
}

TEST_F(ConfigCommands, set_configuration_writes_a_configuration_or_a_symbol_inside_it) {
    struct Case {
        char const* write;
        char const* options;
        ErrorValue code;
        char const* domain;
        char const* path;
        char const* configuration;
        char const* stored;
    };
    // Rows build on one another: EXTRA is written as null and then as 4, which shows that a stored
    // null can be replaced. Setting NAME in "night" leaves its GROUPS alone, while data without a
    // symbol replaces the whole configuration. The failing rows check NAME in "default", which
    // must still be "line one".
    Case const cases[] = {
        {R"({"name": "default", "domain": "OrvixSrv", "symbol": "PROJECTVERSION", "data": "1.2"})", "",
         ErrorValue::SUCCESS, "OrvixSrv", "PROJECTVERSION", "default", R"("1.2")"},
        {R"({"name": "night", "domain": "Line", "symbol": "NAME", "data": "dusk"})", "", ErrorValue::SUCCESS, "Line",
         "", "night", R"({"GROUPS":{"a":{"w":3}},"NAME":"dusk"})"},
        // Null data writes Null, with Replace.
        {R"({"name": "default", "domain": "Line", "symbol": "EXTRA", "data": null})", "", ErrorValue::SUCCESS, "Line",
         "EXTRA", "default", "null"},
        {R"({"name": "default", "domain": "Line", "symbol": "EXTRA", "data": 4})", "", ErrorValue::SUCCESS, "Line",
         "EXTRA", "default", "4"},
        // The whole configuration without a symbol.
        {R"({"name": "night", "domain": "Press", "data": {"FORCE": 9}})", "", ErrorValue::SUCCESS, "Press", "", "night",
         R"({"FORCE":9})"},
        {R"({"name": "default", "domain": "Line", "symbol": "LIST", "data": {"a": 1}})", "", ErrorValue::TYPE_MISMATCH,
         "Line", "NAME", "default", R"("line one")"},
        {R"({"name": "default", "symbol": "NAME", "data": "x"})", "", ErrorValue::INVALID_PARAMETER, "Line", "NAME",
         "default", R"("line one")"},
        {R"({"name": 1, "domain": "Line", "symbol": "NAME", "data": "x"})", "", ErrorValue::INVALID_PARAMETER, "Line",
         "NAME", "default", R"("line one")"},
        {R"(["default", "Line"])", "", ErrorValue::INVALID_PARAMETER, "Line", "NAME", "default", R"("line one")"},
    };
    for (Case const& c : cases) {
        Command const answered = run("SetConfiguration", c.write, c.options);
        EXPECT_EQ(answered.server_result(), c.code) << c.write << " " << reason_of(answered);
        EXPECT_EQ(stored(c.domain, c.path, c.configuration), c.stored) << c.write;
    }
    // A failure's reason is the code's message with the inner reason as its path.
    Command const failed = run("SetConfiguration", R"({"name": "default", "domain": "Line", "symbol": "LIST",
                                                       "data": {"a": 1}})");
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // reason begins with the code's message followed by the path part.
    EXPECT_EQ(reason_of(failed).rfind(error_value_message(ErrorValue::TYPE_MISMATCH, false) + " [Path: '", 0), 0u)
        << reason_of(failed);

    // A Map is no write value of this command.
    Command command("SetConfiguration");
    command.set_write_value(json_value(R"({"name": "default", "domain": "Line", "data": 1})"));
    // The value is converted by hand and the function called directly, because the other rows
    // parse their write values from JSON text. Name and domain are present and of the right type,
    // so the container type is the only thing left to refuse.
    command.write_value().convert(ValueType::Map);
    EXPECT_EQ(set_configuration_command(*handler_, Context("OrvixSrv"), nullptr, command),
              ErrorValue::INVALID_PARAMETER);
}

TEST_F(ConfigCommands, remove_takes_every_equal_element_out_of_a_list) {
    struct Case {
        char const* write;
        ErrorValue code;
        char const* hints;  // HINTS of Line afterwards
    };
    // In the first row HINTS goes from A, B, A to B alone, so removal does not stop at the first
    // match. GROUPS is refused although it has a member "a": the command works on lists, not on
    // the keys of an object.
    Case const cases[] = {
        {R"({"path": "HINTS", "domain": "Line", "value": "BarHintA"})", ErrorValue::SUCCESS, R"(["BarHintB"])"},
        // A value the list does not hold leaves it as it was, written back.
        {R"({"path": "HINTS", "domain": "Line", "value": "BarHintC"})", ErrorValue::SUCCESS,
         R"(["BarHintA","BarHintB","BarHintA"])"},
        {R"({"path": "GROUPS", "domain": "Line", "value": "a"})", ErrorValue::INVALID_PARAMETER,
         R"(["BarHintA","BarHintB","BarHintA"])"},
        {R"({"path": "HINTS", "domain": "Line"})", ErrorValue::INVALID_PARAMETER,
         R"(["BarHintA","BarHintB","BarHintA"])"},
        {R"({"path": "HINTS", "value": "BarHintA"})", ErrorValue::INVALID_PARAMETER,
         R"(["BarHintA","BarHintB","BarHintA"])"},
        // Another configuration of the domain has no such list.
        {R"({"path": "HINTS", "domain": "Line", "value": "BarHintA", "configuration": "night"})",
         ErrorValue::INVALID_PARAMETER, R"(["BarHintA","BarHintB","BarHintA"])"},
    };
    for (Case const& c : cases) {
        // The first row removes elements from HINTS, so without a fresh seed the rows after it
        // would not find the three elements they expect.
        Testing::seed_domain(host_, "Line", SchemaKey{"orvix:line", "Line"}, kLineSchema, kLineDefault);
        Command const answered = run("Remove", c.write);
        EXPECT_EQ(answered.server_result(), c.code) << c.write << " " << reason_of(answered);
        // Reads "default" for the row that names "night" as well, which shows that a failed lookup
        // there does not fall back to the default list.
        EXPECT_EQ(stored("Line", "HINTS"), c.hints) << c.write;
    }
}

TEST_F(ConfigCommands, add_to_configuration_copies_a_value_of_default_into_a_named_configuration) {
    struct Case {
        char const* write;
        ErrorValue code;
        char const* night;  // Line's "night" afterwards
    };
    // The rows share one "night": the LIST copied by the first row is still present in the
    // expectation of the second. A null pointer for night skips the comparison for rows that are
    // refused because of their shape.
    Case const cases[] = {
        {R"({"name": "night", "path": "LIST", "domain": "Line"})", ErrorValue::SUCCESS,
         R"({"GROUPS":{"a":{"w":3}},"LIST":[1,2],"NAME":"line night"})"},
        // What "default" lacks arrives as Null.
        {R"({"name": "night", "path": "MISSING", "domain": "Line"})", ErrorValue::SUCCESS,
         R"({"GROUPS":{"a":{"w":3}},"LIST":[1,2],"MISSING":null,"NAME":"line night"})"},
        {R"({"name": "night", "path": "LIST", "domain": 5})", ErrorValue::INVALID_PARAMETER, nullptr},
        {R"({"name": "night", "path": ["LIST"], "domain": "Line"})", ErrorValue::INVALID_PARAMETER, nullptr},
        {R"({"path": "LIST", "domain": "Line"})", ErrorValue::INVALID_PARAMETER, nullptr},
        {R"("night")", ErrorValue::INVALID_PARAMETER, nullptr},
    };
    for (Case const& c : cases) {
        Command const answered = run("AddToConfiguration", c.write);
        EXPECT_EQ(answered.server_result(), c.code) << c.write << " " << reason_of(answered);
        if (c.night != nullptr) {
            EXPECT_EQ(stored("Line", "", "night"), c.night) << c.write;
        }
    }
}

TEST_F(ConfigCommands, the_list_of_named_configurations) {
    struct Case {
        char const* command;
        char const* write;
        ErrorValue code;
        char const* listed;  // CONFIGURATIONS afterwards
    };
    // The list starts as night, spare, night and is carried from row to row. Deleting "night"
    // leaves spare, night; the later rename turns that into spare, evening, and the rows after it
    // use the new name. "default" is not an entry of the list and so cannot be deleted.
    // RemoveFromConfiguration checks the shape of its write value before it answers
    // NOT_IMPLEMENTED.
    Case const cases[] = {
        // Only the first of two equal entries goes.
        {"DeleteConfiguration", R"("night")", ErrorValue::SUCCESS, R"(["spare","night"])"},
        {"DeleteConfiguration", R"("nowhere")", ErrorValue::ENTRY_NOT_FOUND, R"(["spare","night"])"},
        {"DeleteConfiguration", R"("default")", ErrorValue::ENTRY_NOT_FOUND, R"(["spare","night"])"},
        {"DeleteConfiguration", R"(["spare"])", ErrorValue::INVALID_PARAMETER, R"(["spare","night"])"},
        {"RenameConfiguration", R"({"old": "night"})", ErrorValue::INVALID_PARAMETER, R"(["spare","night"])"},
        {"RenameConfiguration", R"({"old": "weekend", "new": "holiday"})", ErrorValue::ENTRY_NOT_FOUND,
         R"(["spare","night"])"},
        {"RenameConfiguration", R"({"old": "night", "new": "evening"})", ErrorValue::SUCCESS, R"(["spare","evening"])"},
        {"RemoveFromConfiguration", R"({"name": "evening", "path": "LIST", "domain": "Line"})",
         ErrorValue::NOT_IMPLEMENTED, R"(["spare","evening"])"},
        {"RemoveFromConfiguration", R"({"name": "evening", "path": "LIST"})", ErrorValue::INVALID_PARAMETER,
         R"(["spare","evening"])"},
        {"RemoveFromConfiguration", R"({"name": "evening", "path": 1, "domain": "Line"})",
         ErrorValue::INVALID_PARAMETER, R"(["spare","evening"])"},
        {"RemoveFromConfiguration", R"("evening")", ErrorValue::INVALID_PARAMETER, R"(["spare","evening"])"},
    };
    for (Case const& c : cases) {
        Command const answered = run(c.command, c.write);
        EXPECT_EQ(answered.server_result(), c.code) << c.command << " " << c.write << " " << reason_of(answered);
        EXPECT_EQ(stored("OrvixSrv", "CONFIGURATIONS"), c.listed) << c.command << " " << c.write;
    }
    // The renamed configuration went along in every domain.
    EXPECT_EQ(stored("Line", "", "evening"), json_text(json_value(kLineNight)));
    EXPECT_EQ(stored("Line", "", "night"), "null");
}

TEST_F(ConfigCommands, rename_and_copy_of_an_entry) {
    RecordingConfigListener listener;
    Value const settings = json_value(R"([{"flags": 255, "paths": ["*"]}])");
    // Registered from the settings value above, whose path "*" lets notices for GROUPS entries
    // through. The listener has to be unregistered at the end, as it lives on this test's stack.
    ASSERT_EQ(host_.register_listener(Context("Line"), &listener, nullptr, &settings), ErrorValue::SUCCESS);

    Command const copied = run("Copy", R"({"old": "GROUPS::a", "new": "GROUPS::c", "domain": "Line"})");
    ASSERT_EQ(copied.server_result(), ErrorValue::SUCCESS) << reason_of(copied);
    EXPECT_EQ(stored("Line", "GROUPS"), R"({"a":{"v":1},"b":{"v":2},"c":{"v":1}})");
    EXPECT_TRUE(listener.asked().empty()) << "a copy asks nobody about a rename";
    std::vector<std::string> told = listener.told();
    // Counts one exact line and lets other notices pass. Calling told() also empties the record,
    // so the checks after the rename start afresh.
    EXPECT_EQ(std::count(told.begin(), told.end(), "change GROUPS::a"), 1) << "the copy's own commit";

    Command const renamed = run("Rename", R"({"old": "GROUPS::a", "new": "GROUPS::d", "domain": "Line"})");
    ASSERT_EQ(renamed.server_result(), ErrorValue::SUCCESS) << reason_of(renamed);
    // Group "a" has become "d" with its value {"v":1}, while the earlier copy "c" is a value of
    // its own and stays.
    EXPECT_EQ(stored("Line", "GROUPS"), R"({"b":{"v":2},"c":{"v":1},"d":{"v":1}})");
    EXPECT_EQ(listener.asked(), std::vector<std::string>{"GROUPS::a>GROUPS::d"});
    told = listener.told();
    EXPECT_EQ(std::count(told.begin(), told.end(), "rename GROUPS::a>GROUPS::d"), 1);

    // The same path twice: nothing happens, and nobody is asked.
    EXPECT_EQ(run("Rename", R"({"old": "GROUPS::b", "new": "GROUPS::b", "domain": "Line"})").server_result(),
              ErrorValue::SUCCESS);
    // The record of questions is not emptied, so 1 is the question from the earlier rename and
    // shows that no new one was asked.
    EXPECT_EQ(listener.asked().size(), 1u);
    EXPECT_TRUE(listener.told().empty());

    // A listener that refuses the rename: its code, its text after the code's message.
    listener.refusal = ResultPair(ErrorValue::ID_IN_USE, "kept");
    Command const refused = run("Rename", R"({"old": "GROUPS::b", "new": "GROUPS::e", "domain": "Line"})");
    EXPECT_EQ(refused.server_result(), ErrorValue::ID_IN_USE);
    // Searches for the two parts separately, so the words between the code's message and the
    // listener's text may change without breaking the test.
    EXPECT_NE(reason_of(refused).find(error_value_message(ErrorValue::ID_IN_USE, false)), std::string::npos)
        << reason_of(refused);
    EXPECT_NE(reason_of(refused).find("kept"), std::string::npos) << reason_of(refused);
    // The listener is asked before the change, so after a refusal "b" is still in place and there
    // is no "e".
    EXPECT_EQ(stored("Line", "GROUPS"), R"({"b":{"v":2},"c":{"v":1},"d":{"v":1}})");
    host_.unregister_listener(Context("Line"), &listener);
}

TEST_F(ConfigCommands, a_copy_of_file_rules_is_written_as_any_other_entry) {
    // A rename of file rules is carried out where it is applied; a copy has nothing to apply, so it writes its
    // copy itself.
    Command const copied = run("Copy", R"({"old": "FILES::/a", "new": "FILES::/b"})");
    ASSERT_EQ(copied.server_result(), ErrorValue::SUCCESS) << reason_of(copied);
    EXPECT_EQ(stored("OrvixSrv", "FILES"), R"({"/a":{"ACCESS":1},"/b":{"ACCESS":1}})");
}

TEST_F(ConfigCommands, rename_and_copy_refusals_leave_the_configuration_as_it_was) {
    struct Case {
        char const* command;
        char const* write;
        ErrorValue code;
        char const* reason;
    };
    // Reasons are compared in full, so these texts are part of what the commands promise. Moving
    // GROUPS::a to GROUPS::a::x is refused because the entry would have to end up inside itself;
    // that case has a code of its own, while the missing source and the taken target share
    // INVALID_PARAMETER.
    Case const cases[] = {
        {"Rename", R"("GROUPS::a")", ErrorValue::INVALID_PARAMETER, "Expected a struct as write value."},
        {"Copy", R"({"old": "GROUPS::a"})", ErrorValue::INVALID_PARAMETER,
         "Expected strings for parameters 'old' and 'new'."},
        {"Rename", R"({"old": "GROUPS::a", "new": 5, "domain": "Line"})", ErrorValue::INVALID_PARAMETER,
         "Expected strings for parameters 'old' and 'new'."},
        {"Copy", R"({"old": "GROUPS::a", "new": "GROUPS::b", "domain": "Line"})", ErrorValue::INVALID_PARAMETER,
         "An item with name GROUPS::b already exists."},
        {"Rename", R"({"old": "GROUPS::zz", "new": "GROUPS::y", "domain": "Line"})", ErrorValue::INVALID_PARAMETER,
         "Old value does not exist at path 'GROUPS::zz'."},
        {"Rename", R"({"old": "GROUPS::a", "new": "GROUPS::a::x", "domain": "Line"})", ErrorValue::INVALID_SUBSYMBOL,
         "Invalid rename operation. The old path is a parent symbol of the new path."},
        {"Rename", R"({"old": "NAME", "new": "LIST", "domain": "Line"})", ErrorValue::INVALID_PARAMETER,
         "An item with name LIST already exists."},
    };
    for (Case const& c : cases) {
        Command const answered = run(c.command, c.write);
        EXPECT_EQ(answered.server_result(), c.code) << c.command << " " << c.write;
        EXPECT_EQ(reason_of(answered), c.reason) << c.command << " " << c.write;
        // Compares the whole configuration after each row, so a rename that removed the old entry
        // before noticing the conflict would be caught at the row that caused it.
        EXPECT_EQ(stored("Line", ""), json_text(json_value(kLineDefault))) << c.command << " " << c.write;
    }
}

TEST_F(ConfigCommands, rename_and_copy_need_the_callers_write_access) {
    log_in_vera();
    for (char const* command : {"Rename", "Copy"}) {
        Command const refused = run(command, R"({"old": "GROUPS::a", "new": "GROUPS::c", "domain": "Line"})");
        EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS) << command;
        EXPECT_EQ(stored("Line", ""), json_text(json_value(kLineDefault))) << command;
    }
    // A rename of file rules is carried out where it is applied; the caller must still be allowed it.
    Command const rules = run("Rename", R"({"old": "FILES::/a", "new": "FILES::/b", "domain": "Line"})");
    EXPECT_EQ(rules.server_result(), ErrorValue::INSUFFICIENT_ACCESS);
}

// Their writes go the way of a client's, tested against the session's groups; none runs in the server's name.
TEST_F(ConfigCommands, the_commands_that_write_for_the_caller_need_its_write_access) {
    log_in_vera();
    struct Case {
        char const* command;
        char const* write;
    };
    // The rows reach three configurations: Line, which vera may read but not write, Press, which
    // she may not even read, and the server's own, where the list of configurations is kept. For
    // AddToConfiguration on Press the value would also have to be read from "default" first.
    Case const cases[] = {
        {"Remove", R"({"path": "HINTS", "domain": "Line", "value": "BarHintA"})"},
        {"AddToConfiguration", R"({"name": "night", "path": "LIST", "domain": "Line"})"},
        {"AddToConfiguration", R"({"name": "night", "path": "FORCE", "domain": "Press"})"},
        {"RenameConfiguration", R"({"old": "night", "new": "evening"})"},
        {"DeleteConfiguration", R"("spare")"},
    };
    for (Case const& c : cases) {
        Command const refused = run(c.command, c.write);
        EXPECT_EQ(refused.server_result(), ErrorValue::INSUFFICIENT_ACCESS) << c.command << " " << c.write;
    }
    // Checks every configuration the rows aimed at, including the order and the duplicate in
    // CONFIGURATIONS, so that a partial change before the refusal would show.
    EXPECT_EQ(stored("Line", ""), json_text(json_value(kLineDefault)));
    EXPECT_EQ(stored("Line", "", "night"), json_text(json_value(kLineNight)));
    EXPECT_EQ(stored("Press", "", "night"), "{}");
    EXPECT_EQ(stored("OrvixSrv", "CONFIGURATIONS"), R"(["night","spare","night"])");
}

TEST_F(ConfigCommands, files_below_a_virtual_directory_move_and_copy_on_disk) {
    // Kept to show later that moving files changes the disk and leaves the VIRTUALDIRECTORIES
    // entry alone.
    std::string const directories = stored("OrvixSrv", "VIRTUALDIRECTORIES");
    Command const copied =
        run("Copy", R"({"old": "VIRTUALDIRECTORIES::/vd/a.txt", "new": "VIRTUALDIRECTORIES::/vd/b.txt"})");
    ASSERT_EQ(copied.server_result(), ErrorValue::SUCCESS) << reason_of(copied);
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "www/a.txt"));
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "www/b.txt"));

    Command const moved =
        run("Rename", R"({"old": "VIRTUALDIRECTORIES::/vd/sub", "new": "VIRTUALDIRECTORIES::vd\\moved"})");
    ASSERT_EQ(moved.server_result(), ErrorValue::SUCCESS) << reason_of(moved);
    EXPECT_FALSE(fs::exists(scratch_ / "www/sub"));
    // The directory was moved with its contents, not made anew.
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "www/moved/c.txt"));
    EXPECT_EQ(stored("OrvixSrv", "VIRTUALDIRECTORIES"), directories);

    // A path in no virtual directory is the check's refusal.
    Command const outside =
        run("Rename", R"({"old": "VIRTUALDIRECTORIES::/none/a.txt", "new": "VIRTUALDIRECTORIES::/vd/x"})");
    EXPECT_EQ(outside.server_result(), ErrorValue::INVALID_PATH);

    // The virtual directory itself: its entry is renamed.
    Command const entry = run("Rename", R"({"old": "VIRTUALDIRECTORIES::/vd", "new": "VIRTUALDIRECTORIES::/files"})");
    ASSERT_EQ(entry.server_result(), ErrorValue::SUCCESS) << reason_of(entry);
    Value expected;
    // Built as a value and printed by json_text, so the path is written in the same way on both
    // sides whatever characters it holds.
    expected.set_type(ValueType::Struct).get_object().insert("/files", Value((scratch_ / "www").c_str()));
    EXPECT_EQ(stored("OrvixSrv", "VIRTUALDIRECTORIES"), json_text(expected));
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "www/a.txt"));
}

}  // namespace
}  // namespace OrvixSrv
