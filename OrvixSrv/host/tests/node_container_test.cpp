// The Node.js container with a real host and real node children: each case writes the child's script (a peer
// on the SDK's WebSocket client that records what it is sent into "received.jsonl" in its working directory,
// or the SDK's Extension), starts the container as the host would, and drives it through its listener faces.
// The extension directories hold a `node_modules` and no lock file, so no npm runs here.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Helper/environment.h"
#include "Helper/json_text.h"
#include "held_answer.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "log_recorder.h"
#include "null_host.h"
#include "process/child_process.h"
#include "requests/request_data.h"
#include "scratch_directory.h"
#include "scriptext/extension_container_node.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using File::testing::ScratchWorkingDirectory;
using Testing::eventually;
using Testing::HeldAnswer;
using Testing::json_value;
using Testing::kOpenSchema;

constexpr char kNodeDomain[] = "NodeTest";
// The build supplies this directory. It is spliced unescaped into a JavaScript string literal in
// `peer_script`, so a path holding a quote or a backslash would break the child's script.
constexpr char kNodeSdk[] = ORVIX_NODE_SDK_DIR;

// The registration most cases send: the configuration calls and nothing else.
constexpr char kPeerRegister[] = "send({is_debugger_attached: false, on_config_change: true});";
// Answers every command with its write value as JSON text.
constexpr char kPeerEchoAnswer[] =
    "send({id: message.id, commands: message.commands.map((c) => "
    "({symbol: c.symbol, readValue: JSON.stringify(c.writeValue === undefined ? null : c.writeValue)}))});";

// A child that speaks the protocol by hand: `on_open` runs once connected, `on_request` for every message but
// a listener call, with `message` parsed.
std::string peer_script(std::string const& on_open, std::string const& on_request) {
    // The text is assembled from raw strings, so both handlers are pasted in as source and may use
    // `send`, `fs` and `message`. Each message is appended to the record before the id is looked
    // at, which is why listener calls, whose id is 1, show up in the record although they get no
    // answer. The synchronous append also means that a request's line is on disk before its answer
    // leaves. The process ends itself when the socket closes.
    return std::string(R"("use strict";
const fs = require("fs");
const { WebSocketClient } = require(")") +
           kNodeSdk + R"(/websocket.js");
const client = new WebSocketClient(process.argv[2] + "?token=" + process.env.ORVIX_EXT_WS_TOKEN);
const send = (message) => client.send(JSON.stringify(message));
client.on("open", () => { )" +
           on_open + R"( });
client.on("message", (text) => {
  fs.appendFileSync("received.jsonl", text + "\n");
  const message = JSON.parse(text);
  if (message.id === 1) return;
  )" + on_request +
           R"(
});
client.on("close", () => process.exit(0));
client.connect();
)";
}

using ContainerLogs = Testing::LogRecorder;
ContainerLogs& container_logs() { return Testing::log_recorder(); }

// One command of the extension's domain, with the mapping the container writes as its symbol.
CommandGroup group_of(std::string const& name, Value write_value) {
    // The mapping set here is the symbol the peer sees as `c.symbol` and sends back with its
    // answer; the write value is what the echo returns as JSON text.
    CommandGroup group(kNodeDomain);
    Command& command = group.emplace(name);
    command.mapper()->set_mapping(name.c_str());
    command.set_write_value(std::move(write_value));
    return group;
}

// `Timespan` is built from a count of nanoseconds: 100ms becomes 100000000.
Value timespan(std::chrono::milliseconds span) {
    return Value(Timespan(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()));
}

// Holds one scratch directory, one host and at most one container at a time. A test writes a
// script through `start` or `start_ready`, sends requests and then reads either the answers or the
// file the child recorded. Tests that run several children shut the container down and reset it
// between them, so that `start` can build the next one in the same directory.
class NodeContainer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work_.valid());
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                     kOpenSchema, R"({"MAXHTTPHEADERSIZE": 16384})"));
        // The recorder is shared by the whole process, so lines from earlier tests are cleared
        // right after it is installed; otherwise counts of log lines would include them.
        initialize_api(&container_logs());
        container_logs().clear();
        set_config({});
    }
    // The container holds a pointer to `host_`, so it is shut down and released before the host's
    // threads are stopped. The pointer is empty when a test has already released its container or
    // started none in the fixture.
    void TearDown() override {
        if (container_) container_->shutdown(Context(kNodeDomain));
        container_.reset();
        host_.threading().stop(5000, false);
    }

    // The domain's configuration: the given members over a quick restart.
    void set_config(std::vector<std::pair<char const*, Value>> const& members) {
        Value config;
        ObjectView const object = config.set_type(ValueType::Map).get_object();
        object.insert("extensionHostReloadAutomatically", Value(true));
        object.insert("extensionHostReloadInterval", timespan(100ms));
        // The caller's members come after the defaults and replace them: passing a
        // `extensionHostReloadInterval` of 60000ms overrides the 100ms set above.
        for (auto const& [key, value] : members) object.insert_or_update(key, value);
        ASSERT_NO_FATAL_FAILURE(
            Testing::seed_domain(host_, kNodeDomain, server_schema_key("orvix:nodetest"), kOpenSchema, config));
    }

    std::string directory() const { return work_ / "extension"; }
    // The path lies under the domain's name in the scratch directory, because that is the child's
    // working directory and the peer writes its files with relative names.
    std::string child_file(std::string const& name) const { return work_ / (std::string(kNodeDomain) + "/" + name); }

    // The extension directory with the child's script and a `node_modules`, and the container started on it.
    void start(std::string const& script, ContainerTimeouts timeouts = {}) {
        std::filesystem::create_directories(directory() + "/dist");
        std::filesystem::create_directories(directory() + "/node_modules");
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the container is loaded. Opening it truncates the file, which lets a
        // later start in the same test replace the script.
        std::ofstream(directory() + "/dist/main.js") << script;
        Value entry = json_value(R"({"NAME": "NodeTest", "ENABLED": true})");
        entry.get_object().insert("PATH", Value(directory()));
        container_ = std::make_shared<ExtensionContainerNode>(GuardedDomainData(kNodeDomain, entry), &host_);
        // The timeouts are put in place before `load` and `init`, so that they hold from the first
        // start on.
        container_->set_timeouts(timeouts);
        Testing::add_online_domain(host_, kNodeDomain, container_);
        ASSERT_EQ(container_->load(&host_, directory()).result(), ErrorValue::SUCCESS);
        ASSERT_EQ(container_->init(Context(kNodeDomain), json_value(R"({"absolutePath": "x"})")).result(),
                  ErrorValue::SUCCESS);
    }
    void start_ready(std::string const& script, ContainerTimeouts timeouts = {}) {
        ASSERT_NO_FATAL_FAILURE(start(script, timeouts));
        // Initialised once the start is through, which is a little after the child took its last call.
        ASSERT_TRUE(eventually([&] {
            // Both conditions are needed: the connection can be ready while the domain's state is
            // still on its way to `Initialized`. On failure the recorded log lines are printed,
            // since they are the best hint at why the child did not come up.
            return container_->connection_state() == ExtensionContainerBase::kReady &&
                   container_->state() == DomainState::Initialized;
        })) << joined(logs_.lines());
    }

    // What the child was sent, one parsed message each.
    std::vector<Value> received() const {
        // The whole file is read again on each call. If the child has not written anything yet,
        // the stream fails to open and the result is an empty list.
        std::ifstream file(child_file("received.jsonl"));
        std::vector<Value> messages;
        for (std::string line; std::getline(file, line);) messages.push_back(json_value(line));
        return messages;
    }
    // The name of a listener call, or "request <id>".
    static std::string call_of(Value const& message) {
        // The two kinds of message are told apart by the first command: a listener call carries a
        // map with its `name` as read value, a request does not. Ids are printed as JSON, so a
        // listener call reads like "EXTENSION_INIT 1.0" and a request like "request 3.0".
        ConstValueRef const read = ConstValueRef(message)["commands"][0]["readValue"];
        if (read.type() == ValueType::Map || read.type() == ValueType::Struct) {
            return std::string(read["name"].get_string()) + " " + Json::to_string(ConstValueRef(message)["id"]);
        }
        return "request " + Json::to_string(ConstValueRef(message)["id"]);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> names;
        for (Value const& message : received()) names.push_back(call_of(message));
        return names;
    }
    static std::string joined(std::vector<std::string> const& lines) {
        std::string text;
        for (std::string const& line : lines) text += line + "\n";
        return text;
    }

    // Members are destroyed in reverse order: the container goes first, then the host it points
    // to, and the scratch directory last, after everything that may still use files in it.
    ScratchWorkingDirectory work_;
    ExtHost host_{&Testing::no_signing_key};
    ContainerLogs& logs_ = container_logs();
    std::shared_ptr<ExtensionContainerNode> container_;
};

TEST_F(NodeContainer, requests_count_from_three_and_listener_calls_carry_one) {
    ASSERT_NO_FATAL_FAILURE(start_ready(peer_script(
        "send({is_debugger_attached: false, on_config_change: true, on_create_websocket: true, on_subscribe: true});",
        kPeerEchoAnswer)));
    // The registration may come after the initialisation was sent; the requests wait for it.
    ASSERT_TRUE(eventually([&] { return container_->registration_flags() == 0x1a; }));
    Context context(kNodeDomain);
    // Both rounds share this context and thus socket 7. That is what makes the second request a
    // repeat for the same socket, so the listener calls are expected once.
    context.session().set_socket_id(7);
    for (int round = 0; round < 2; ++round) {
        CommandGroup group = group_of("Echo", Value(round));
        HeldAnswer answer;
        // The return value says just that the request was accepted. The outcome is written into
        // `group` later, so the group and the answer object have to stay alive until `wait`
        // returns.
        ASSERT_EQ(container_->on_request(context, &answer, &group).result(), ErrorValue::SUCCESS);
        ASSERT_TRUE(answer.wait());
        EXPECT_EQ(group[0]->server_result(), ErrorValue::SUCCESS);
        EXPECT_EQ(Json::to_string(group[0]->read_value()), std::to_string(round));
    }
    // One call for the socket's and the subscription's first request only.
    std::vector<std::string> const expected = {"EXTENSION_INIT 1.0", "EXTENSION_CONFIG 1.0", "ON_CREATE_WEBSOCKET 1.0",
                                               "ON_SUBSCRIBE 1.0",   "request 3.0",          "request 4.0"};
    EXPECT_EQ(calls(), expected);
    // The request carries the caller's context and its write value.
    std::vector<Value> const messages = received();
    // A fatal check, because the next line indexes the list. Positions 0 to 3 are the listener
    // calls, so position 4 is the request with id 3, sent in round 0 with write value 0.
    ASSERT_EQ(messages.size(), expected.size());
    Value const third = messages[4];
    EXPECT_EQ(std::string(ConstValueRef(third)["customerData"].get_string()),
              R"({"locale":"en","requestType":"ReadWrite","socketID":7.0})");
    EXPECT_EQ(Json::to_string(ConstValueRef(third)["commands"][0]["writeValue"]), "0");
}

TEST_F(NodeContainer, the_registration_replaces_every_flag_and_only_true_sets_one) {
    struct Case {
        char const* registration;
        uint16_t flags;
        bool config_call;
    };
    // The second row combines two flags, 0x40 and 0x8; the bit it shares with the 0x1a of the test
    // above is the 0x8 of `on_config_change`. In the third row that member is the number 1 instead
    // of `true`, so 0x8 stays clear and 0x1 for the debugger remains.
    Case const cases[] = {
        {"{is_debugger_attached: false}", 0, false},
        {"{is_debugger_attached: false, on_config_change: true, on_event: true}", 0x48, true},
        {"{is_debugger_attached: true, on_config_change: 1}", 0x1, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.registration);
        // The child appends to its record, so calls of the previous case would be counted again.
        // Removing a file that does not exist, as in the first case, is no error.
        std::filesystem::remove(child_file("received.jsonl"));
        ASSERT_NO_FATAL_FAILURE(
            start_ready(peer_script(std::string("send(") + c.registration + ");", kPeerEchoAnswer)));
        ASSERT_TRUE(eventually([&] { return container_->registration_flags() == c.flags; }));
        EXPECT_EQ(container_->debugger_attached(), (c.flags & 0x1) != 0);
        // A change of the whole configuration reaches the extension only with the flag.
        container_->on_change(Context(kNodeDomain), "", "");
        // This request is sent after the change, so once it is answered, a configuration call
        // caused by the change is expected to be in the record already. Without it, the count
        // below could be taken too early.
        CommandGroup group = group_of("Echo", Value("after"));
        HeldAnswer answer;
        ASSERT_EQ(container_->on_request(Context(kNodeDomain), &answer, &group).result(), ErrorValue::SUCCESS);
        ASSERT_TRUE(answer.wait());
        std::vector<std::string> const seen = calls();
        // One call belongs to the start itself and comes with or without the flag; a second one
        // shows that the change was passed on.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "EXTENSION_CONFIG 1.0"), c.config_call ? 2 : 1) << joined(seen);
        container_->shutdown(Context(kNodeDomain));
        // Matters for the last case, where the flag was set: shutting down has to clear it again.
        EXPECT_FALSE(container_->debugger_attached());
        container_.reset();
    }
}

TEST_F(NodeContainer, an_answer_is_copied_into_the_request_or_fails_it) {
    // `read_value` is the expected value printed as JSON, and "null" means that none was set. A
    // null `reason` leaves the error text unchecked, used where the text comes from the JSON
    // parser.
    struct Case {
        char const* label;
        char const* answer;
        bool text_group;
        ErrorValue result;
        char const* read_value;
        char const* reason;
    };
    // The first two rows send the same answer and differ in the group alone: the first expects a
    // parsed map, the second a string holding the same JSON, hence the escaped quotes. The rows
    // that fail with `API` break the answer's form in different ways, such as two commands
    // returned for one asked. In the last row the child's code 292 is expected as
    // `ENTRY_NOT_FOUND`, with the error's domain put in front of its reason.
    Case const cases[] = {
        {"a read value as JSON text becomes a value", kPeerEchoAnswer, false, ErrorValue::SUCCESS, R"({"a":[1,"x"]})",
         ""},
        {"a group of a WebSocket keeps the text for its answer", kPeerEchoAnswer, true, ErrorValue::SUCCESS,
         R"("{\"a\":[1,\"x\"]}")", ""},
        {"more commands than asked", "send({id: message.id, commands: [message.commands[0], message.commands[0]]});",
         false, ErrorValue::API, "null", "Invalid response from extension"},
        {"an answer without any command", "send({id: message.id, commands: []});", false, ErrorValue::API, "null",
         "Invalid response from extension"},
        {"a read value that is no JSON", "send({id: message.id, commands: [{symbol: 'Echo', readValue: '{'}]});", false,
         ErrorValue::API, "null", nullptr},
        {"a read value that is no text", "send({id: message.id, commands: [{symbol: 'Echo', readValue: 5}]});", false,
         ErrorValue::API, "null", "Invalid response from extension"},
        {"the extension's own error",
         "send({id: message.id, commands: [{symbol: 'Echo', error: {code: 292, domain: 'NodeTest', reason: 'no'}}]});",
         false, ErrorValue::ENTRY_NOT_FOUND, "null", "NodeTest: no"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(start_ready(peer_script(kPeerRegister, c.answer)));
        CommandGroup group = group_of("Echo", json_value(R"({"a": [1, "x"]})"));
        // The bit is set on the group's mapper before the request is handed over, and is or-ed in
        // so that other state bits survive.
        if (c.text_group) group.mapper()->set_state_flags(group.mapper()->state_flags() | 0x10);
        HeldAnswer answer;
        // Acceptance is expected in the failing rows too, since a malformed answer is noticed
        // after the request has gone out and shows up in the command's own result.
        ASSERT_EQ(container_->on_request(Context(kNodeDomain), &answer, &group).result(), ErrorValue::SUCCESS);
        ASSERT_TRUE(answer.wait());
        Command const& command = *group[0];
        EXPECT_EQ(command.server_result(), c.result);
        EXPECT_EQ(Json::to_string(command.read_value()), c.read_value);
        if (c.reason != nullptr) {
            EXPECT_EQ(std::string(command.reason()), c.reason);
        }
        // The command's mapper has to carry this bit exactly when its read value was left as text.
        EXPECT_EQ((command.mapper()->state_flags() & 0x2000) != 0, c.text_group);
        container_->shutdown(Context(kNodeDomain));
        container_.reset();
    }
}

TEST_F(NodeContainer, a_request_without_answer_times_out_and_a_late_answer_is_dropped) {
    ContainerTimeouts timeouts;
    // Much shorter than the child's delay of 1500ms for id 3, the first request after a start, so
    // the timeout comes first. The other timeouts keep their defaults.
    timeouts.request = 300ms;
    // The first answer comes after the timeout, every later one at once.
    ASSERT_NO_FATAL_FAILURE(
        start_ready(peer_script(kPeerRegister, std::string("if (message.id === 3) setTimeout(() => { ") +
                                                   kPeerEchoAnswer + " }, 1500); else { " + kPeerEchoAnswer + " }"),
                    timeouts));
    CommandGroup late = group_of("Echo", Value("late"));
    HeldAnswer timed_out;
    ASSERT_EQ(container_->on_request(Context(kNodeDomain), &timed_out, &late).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(timed_out.wait());
    EXPECT_EQ(late[0]->server_result(), ErrorValue::SESSION_TIMEOUT);
    // The late answer arrives meanwhile and finds nothing pending; the next request is answered as usual.
    std::this_thread::sleep_for(1500ms);
    CommandGroup next = group_of("Echo", Value("next"));
    HeldAnswer answered;
    ASSERT_EQ(container_->on_request(Context(kNodeDomain), &answered, &next).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(answered.wait());
    EXPECT_EQ(Json::to_string(next[0]->read_value()), R"("next")");
    // Still one answer, so the late message did not complete the first request a second time.
    EXPECT_EQ(timed_out.answers(), 1);
}

TEST_F(NodeContainer, requests_before_the_child_is_ready_fail_with_init) {
    HeldAnswer answer;
    CommandGroup group = group_of("Echo", Value(1));
    // A container that never started has no endpoint.
    Value entry = json_value(R"({"NAME": "NodeTest", "ENABLED": true})");
    // Kept in a local variable and not loaded, so no child is started and `TearDown` has nothing
    // to shut down.
    auto const idle = std::make_shared<ExtensionContainerNode>(GuardedDomainData(kNodeDomain, entry), &host_);
    ResultPair const refused = idle->on_request(Context(kNodeDomain), &answer, &group);
    EXPECT_EQ(refused.result(), ErrorValue::INIT);
    EXPECT_EQ(std::string(refused.text()), "Extension not initialized");
    EXPECT_EQ(idle->commit_config(Context(kNodeDomain), ChangeSet()).result(), ErrorValue::NOT_IMPLEMENTED);
    EXPECT_EQ(std::string(idle->status_text(1).name()), "FINISHED");
    EXPECT_EQ(idle->status().result(), ErrorValue::SUCCESS);
    // The refusal is reported through the return value alone; the answer object is not called as
    // well.
    EXPECT_EQ(answer.answers(), 0);
}

TEST_F(NodeContainer, an_error_line_of_the_start_fails_it_but_not_a_running_extension) {
    // A script that fails as it starts: its error line is the start's result.
    set_config({{"extensionHostReloadAutomatically", Value(false)},
                {"extensionHostMaxReloads", Value(1)},
                {"extensionHostReloadInterval", timespan(60000ms)}});
    // Uses `start` and not `start_ready`, because this child exits before it ever connects. It
    // writes two lines, and the status is expected to contain the second, the one that names the
    // error.
    ASSERT_NO_FATAL_FAILURE(start("process.stderr.write('main.js:1\\nSyntaxError: Unexpected token }\\n');"
                                  "process.exit(1);"));
    ASSERT_TRUE(eventually([&] { return container_->status().result() == ErrorValue::SYNTAX; }))
        << joined(logs_.lines());
    EXPECT_NE(std::string(container_->status().text()).find("SyntaxError: Unexpected token }"), std::string::npos);
    container_->shutdown(Context(kNodeDomain));
    container_.reset();

    // A running extension's warnings leave its status alone; the last words of one that ends become it.
    ASSERT_NO_FATAL_FAILURE(start_ready(
        peer_script(std::string(kPeerRegister) + "process.stderr.write('a warning\\n');",
                    "if (message.commands[0].writeValue === 'end') { process.stderr.write('fatal: ended\\n');"
                    " setTimeout(() => process.exit(3), 50); return; }" +
                        std::string(kPeerEchoAnswer))));
    CommandGroup group = group_of("Echo", Value("x"));
    HeldAnswer answer;
    ASSERT_EQ(container_->on_request(Context(kNodeDomain), &answer, &group).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(answer.wait());
    // Waiting for the log line makes sure the warning has been processed before the status is
    // checked; an earlier check would pass without proving anything.
    ASSERT_TRUE(eventually([&] { return logs_.count("NODE_EXTENSION_OUTPUT|NodeTest|a warning") == 1; }))
        << joined(logs_.lines());
    EXPECT_EQ(container_->status().result(), ErrorValue::SUCCESS) << container_->status().text();
    // For this value the child writes its last line, returns without answering and exits 50ms
    // later with code 3. The request is therefore completed by the child's end, as `FINISHED`.
    CommandGroup ending = group_of("Echo", Value("end"));
    HeldAnswer ended;
    ASSERT_EQ(container_->on_request(Context(kNodeDomain), &ended, &ending).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(ended.wait());
    EXPECT_EQ(ending[0]->server_result(), ErrorValue::FINISHED);
    ASSERT_TRUE(eventually([&] { return container_->status().result() == ErrorValue::UNEXPECTED; }))
        << container_->status().text() << "\n"
        << joined(logs_.lines());
    EXPECT_EQ(std::string(container_->status().text()), "fatal: ended");
    EXPECT_TRUE(eventually([&] { return container_->state() == DomainState::NotRunning; }));
}

TEST_F(NodeContainer, a_killed_child_finishes_its_requests_and_a_new_one_answers) {
    ASSERT_NO_FATAL_FAILURE(start_ready(peer_script(
        kPeerRegister, std::string("if (message.commands[0].writeValue === 'hold') return;") + kPeerEchoAnswer)));
    CommandGroup held = group_of("Echo", Value("hold"));
    HeldAnswer answer;
    ASSERT_EQ(container_->on_request(Context(kNodeDomain), &answer, &held).result(), ErrorValue::SUCCESS);
    // No answer within 300ms shows that the request is still pending when the child is killed.
    ASSERT_FALSE(answer.wait(300ms));
    pid_t const child = container_->child_id();
    // Has to be fatal: `kill` with 0 would signal the test's own process group, and with -1 every
    // process it may signal.
    ASSERT_GT(child, 0);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_TRUE(answer.wait());
    EXPECT_EQ(held[0]->server_result(), ErrorValue::FINISHED);
    ASSERT_TRUE(eventually(
        [&] {
            // A ready connection alone could still be that of the killed child, so the process id
            // has to differ as well. The new child comes from the automatic reload that
            // `set_config` turns on.
            return container_->connection_state() == ExtensionContainerBase::kReady && container_->child_id() != child;
        },
        15s));
    CommandGroup next = group_of("Echo", Value("again"));
    HeldAnswer again;
    ASSERT_EQ(container_->on_request(Context(kNodeDomain), &again, &next).result(), ErrorValue::SUCCESS);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(Json::to_string(next[0]->read_value()), R"("again")");
}

TEST_F(NodeContainer, the_child_runs_in_the_domains_folder_with_its_own_token_only) {
    {
        // The server's own environment gets a variable of the same name, to show that the child
        // receives its own token in place of an inherited one. The caller has to hold the mutex,
        // as `set_unlocked` says by its name.
        std::lock_guard const lock(Environment::mutex());
        Environment::set_unlocked("ORVIX_EXT_WS_TOKEN", "a-token-of-the-server", true);
    }
    ASSERT_NO_FATAL_FAILURE(start_ready(
        peer_script("fs.writeFileSync('facts.json', JSON.stringify({argv: process.argv.slice(1), cwd: process.cwd(),"
                    " tokens: Object.keys(process.env).filter((k) => k === 'ORVIX_EXT_WS_TOKEN').length,"
                    " token: process.env.ORVIX_EXT_WS_TOKEN}));" +
                        std::string(kPeerRegister),
                    kPeerEchoAnswer)));
    {
        std::lock_guard const lock(Environment::mutex());
        Environment::set_unlocked("ORVIX_EXT_WS_TOKEN", "", true);
    }
    std::ifstream file(child_file("facts.json"));
    std::stringstream text;
    text << file.rdbuf();
    Value const facts = json_value(text.str());
    ConstValueRef const argv = ConstValueRef(facts)["argv"];
    // The child drops the node binary with `slice(1)`, so index 0 is the script and index 1 the
    // address that the peer reads as `process.argv[2]`. Two options with their values follow,
    // which makes six. The check is fatal because the entries are indexed below.
    ASSERT_EQ(argv.size(), 6u) << text.str();
    EXPECT_EQ(std::string(argv[0].get_string()), directory() + "/dist/main.js");
    EXPECT_TRUE(std::regex_match(std::string(argv[1].get_string()), std::regex(R"(ws://127\.0\.0\.1:\d+)")));
    EXPECT_EQ(Json::to_string(argv[2]), R"("--logLevel")");
    EXPECT_EQ(Json::to_string(argv[3]), R"("warning")");
    EXPECT_EQ(Json::to_string(argv[4]), R"("--domain")");
    EXPECT_EQ(Json::to_string(argv[5]), R"("NodeTest")");
    // Both paths are resolved first, since the child may report its directory with symbolic links
    // already followed.
    EXPECT_EQ(std::filesystem::canonical(ConstValueRef(facts)["cwd"].get_string()),
              std::filesystem::canonical(work_ / kNodeDomain));
    EXPECT_EQ(ConstValueRef(facts)["tokens"].get_int32(), 1);
    // 128 hexadecimal digits, which is 64 bytes. The value set in the server's environment
    // contains hyphens and could not match.
    EXPECT_TRUE(std::regex_match(std::string(ConstValueRef(facts)["token"].get_string()), std::regex("[0-9a-f]{128}")));
}

TEST_F(NodeContainer, a_restart_setting_starts_a_new_child_only_while_one_is_connected) {
    ASSERT_NO_FATAL_FAILURE(start_ready(peer_script(kPeerRegister, kPeerEchoAnswer)));
    pid_t const first = container_->child_id();
    container_->on_change(Context(kNodeDomain), "extensionHostStartupArguments", "");
    ASSERT_TRUE(eventually([&] {
        // The new id must differ from the first and also be positive, so that a moment without a
        // running child is not taken for a restart.
        return container_->connection_state() == ExtensionContainerBase::kReady && container_->child_id() != first &&
               container_->child_id() > 0;
    }));
    // An unrelated key changes nothing.
    pid_t const second = container_->child_id();
    container_->on_change(Context(kNodeDomain), "extensionHostNpmAudit", "");
    // That nothing happens can be shown only by waiting; 300ms is three times the reload interval
    // of 100ms that the fixture configures.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(container_->child_id(), second);
}

}  // namespace
}  // namespace OrvixSrv
