// The requests a .NET process sends, served against a real host with its configuration store and request
// engine: the host-call table with its argument checks and answers, the commands the process executes, the
// context a claimed session runs in, the container's handshake calls, and the listener proxies the process
// registers. The process side is a connection that keeps what the server sends it.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dotnet/extension_process_dotnet.h"
#include "dotnet_host_request.h"
#include "dotnet_test_support.h"
#include "engine_fixture.h"
#include "network/remote_server.h"

namespace OrvixSrv {
namespace {

using Testing::eventually;
using Testing::json_text;
using Testing::json_value;

// Drives an ExtensionProcessDotnet without a container in most tests: JSON texts go in through
// on_message as if the process had sent them, and the replies are read from a recording
// connection. A host call may be answered after on_message returns, so `ask` waits for the number
// of sent texts to grow. Calls that go the other way, made through listener proxies, are answered
// by hand with the id read from the last sent text. Commands that the process executes reach a
// listener that records the user and flags they ran with, which is how the tests see the context
// the server chose.
constexpr char kOwnDomain[] = "Line";

// The JSON text of a context in the domain, claiming the session `id` with `user` when given.
std::string context_text(char const* domain, char const* id = nullptr, char const* user = nullptr) {
    // Without an id the context names a domain and no session at all; a user given without an id
    // is ignored.
    Context context(domain);
    if (id != nullptr) {
        Session session;
        session.set_id(id);
        if (user != nullptr) session.set_user(user);
        context.set_session(session);
    }
    // A dummy request goes through the server's own writer and its "context" member is cut out, so
    // the text has the form the reader expects and follows any change of that form.
    Value written;
    sep::write_request(sep::ProcessRequest(sep::ProcessCommand("T", "m", ""), context), written,
                       sep::kDefaultMessageFlags);
    return json_text(ConstValueRef(written)["context"]);
}

// The process side: stays connected and keeps every text the server sends.
using ProcessSide = DotnetTesting::RecordingConnection;

// Answers "Line" commands with their name and keeps the user and group flags each request came with.
class WatchingListener : public IOrvixSrvRequestListener {
public:
    // Each command's read value becomes its own name, so a test can tell from the answer that the
    // command was run: "Line.Speed" comes back with the read value "Line.Speed". The lock is
    // needed because the engine may call from a thread other than the one that runs the test.
    void on_request(Context const& context, CommandGroup* group) override {
        std::lock_guard<std::mutex> const lock(mutex);
        // A context without a user is kept as an empty string, so each group adds exactly one
        // entry and index i belongs to the i-th request.
        users.emplace_back(context.session().user() != nullptr ? context.session().user() : "");
        group_flags.push_back(group->mapper()->state_flags());
        for (std::size_t i = 0; i < group->size(); ++i) (*group)[i]->set_read_value(Value((*group)[i]->name()));
    }
    // Guards both vectors. A test must hold it while reading them, and must let go before it asks
    // for another command, as on_request takes it too.
    std::mutex mutex;
    std::vector<std::string> users;
    std::vector<uint32_t> group_flags;
};

// Joins the engine fixture's host with one process object and its recorded connection. The process
// gets plain pointers to domain_ and host_, so both have to outlive it.
class DotnetHostCalls : public Testing::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // Set before any test runs a command: the exec tests count on commands travelling through
        // this handler to the listener registered below.
        host_.requests().set_exec_runner(handler_);
        ASSERT_EQ(Testing::register_config_handler(host_), ErrorValue::SUCCESS);
        add_domain(kOwnDomain);
        listen(kOwnDomain, listener_);
        // Has to be held by a shared_ptr, since host requests keep a weak pointer obtained from
        // weak_from_this.
        process_ = std::make_shared<ExtensionProcessDotnet>(&domain_, &host_);
        process_->set_connection(side_);
        // The context used when a call claims no session the server knows. It holds no user, which
        // is why such commands show up in the listener with an empty one.
        process_->set_init_context(Context(kOwnDomain));
    }
    void TearDown() override {
        // Comes before the base teardown because the process still points to the host. Tests that
        // have already cleaned up reach this a second time, which does nothing.
        process_->cleanup(0, false);
        EngineFixture::TearDown();
    }

    // Hands `text` to the process as if the process had sent it and waits for `answers` more texts.
    Value ask(std::string const& text, std::size_t answers = 1) {
        // Counted before the message is handed over, because the answer may be recorded before
        // on_message returns.
        std::size_t const before = side_->count();
        process_->on_message(text);
        // With zero answers nothing is waited for and a null value is returned. A test that
        // expects silence therefore needs something else to show that the message has been
        // handled.
        if (answers == 0) return Value();
        // A timeout is reported but does not stop the test, and the text returned below is then an
        // older one; failures after this one may only be its consequence.
        EXPECT_TRUE(eventually([&] { return side_->count() >= before + answers; })) << text;
        return side_->last();
    }

    // A host call of the process with the given arguments text (none for an empty text).
    static std::string host_call(int id, std::string const& method, std::string const& arguments,
                                 std::string const& context = context_text(kOwnDomain)) {
        // The command object stays open here so that the arguments can be added inside it. With id
        // 9, "get_request_timeout" and no arguments the result is {"id": 9, "command": {"type":
        // "IOrvixSrvExtHost", "method": "get_request_timeout"}, "context": ...}.
        std::string text = R"({"id": )" + std::to_string(id) +
                           R"(, "command": {"type": "IOrvixSrvExtHost", "method": ")" + method + "\"";
        if (!arguments.empty()) text += R"(, "arguments": )" + arguments;
        return text + R"(}, "context": )" + context + "}";
    }

    // Declared before domain_, which is built from it, and both before process_: members are
    // destroyed in reverse order, so the process goes before the domain it points to.
    GuardedDomainData creator_{kOwnDomain, json_value(R"({"NAME": "Line", "ENABLED": true})")};
    DotnetTesting::TestDomain domain_{creator_};
    WatchingListener listener_;
    std::shared_ptr<ProcessSide> side_ = std::make_shared<ProcessSide>();
    std::shared_ptr<ExtensionProcessDotnet> process_;
};

// Sends the rows in order to the same process, so a row can depend on an earlier one. Every answer
// is checked twice: without its reply members it must equal the request as the server reads and
// writes it, and the reply itself must be the expected return value or error, never both.
TEST_F(DotnetHostCalls, the_host_methods_check_their_arguments_and_answer_in_the_request) {
    struct Case {
        char const* method;
        char const* arguments;
        char const* answer;  // the answer's "returnValue" or "error" member, or null for neither
        // Names where the reply stands. Only "error" is compared; any other text means the return
        // value, and it is not looked at when `answer` is null.
        char const* member;
    };
    // The order of the first rows matters: the first sets the timeout to 5000, the second reads it
    // back, and the next two must fail without changing it. A missing key gives code 4615 with the
    // key's name, a value of the wrong type gives 1537, and a call without any arguments can give
    // 268 instead.
    Case const cases[] = {
        {"set_request_timeout", R"({"millisecondsTimeout": {"type": "int", "value": 5000}})", nullptr, nullptr},
        {"get_request_timeout", "", R"({"type":"int","value":5000})", "returnValue"},
        {"set_request_timeout", "",
         R"({"code":4615,"message":"Arguments must contain an entry with key 'millisecondsTimeout'."})", "error"},
        {"set_request_timeout", R"({"millisecondsTimeout": {"type": "string", "value": "1"}})", R"({"code":1537})",
         "error"},
        {"get_config_value", "", R"({"code":268,"message":"Arguments cannot be null."})", "error"},
        {"get_config_value", R"({"other": {"type": "int", "value": 1}})",
         R"({"code":4615,"message":"Arguments must contain an entry with key 'path'."})", "error"},
        {"get_config_value", R"({"path": {"type": "int", "value": 1}})", R"({"code":1537,"message":"path"})", "error"},
        {"send", R"({"lifetime": {"type": "int", "value": 1}})",
         R"({"code":4615,"message":"Arguments must contain an entry with key 'message' or 'event'."})", "error"},
        {"rename_config_value", R"({"oldPath": {"type": "string", "value": "a"}})",
         R"({"code":4615,"message":"Arguments must contain an entry with key 'newPath'."})", "error"},
        {"exec", R"({"nothing": {"type": "int", "value": 1}})",
         R"({"code":4615,"message":"Arguments must contain an entry with key 'command' or 'commands'."})", "error"},
        {"exec", R"({"command": {"type": "Command", "value": {"name": "Nowhere.Thing"}}})", R"({"code":293})", "error"},
        {"unregister_listener",
         R"({"type": {"type": "string", "value": "IOrvixSrvNoListener"}, "domain": {"type": "string", "value": "Line"}})",
         R"({"code":269,"message":"type: IOrvixSrvNoListener"})", "error"},
        {"register_listener",
         R"({"type": {"type": "string", "value": "IOrvixSrvGlobalRequestListener"}, "domain": {"type": "string", "value": "Line"}})",
         R"({"code":269,"message":"IOrvixSrvGlobalRequestListener"})", "error"},
        {"foo", "", R"({"code":515,"message":"Unknown method: foo"})", "error"},
    };
    int id = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.arguments);
        std::string const request = host_call(id, c.method, c.arguments);
        Value const answer = ask(request);
        ConstValueRef const root(answer);
        // The request comes back as the server read it, with only the reply added.
        sep::ProcessResponse read;
        // The expected text is made by the server's own reader and writer, so members that they
        // add or reorder do not count as differences.
        ASSERT_EQ(sep::read_response(json_value(request), read, sep::kDefaultMessageFlags, "").result(),
                  ErrorValue::SUCCESS);
        Value expected;
        sep::write_response(read, expected, sep::kDefaultMessageFlags);
        // A copy, because `root` refers to `answer` and the reply members are still needed for the
        // checks that follow.
        Value echoed = answer;
        // Both possible reply members are removed in every row, whichever of them the row expects,
        // so that only the echoed request is left to compare.
        ValueRef(echoed)["command"].ensure_object().remove("returnValue");
        ValueRef(echoed).ensure_object().remove("error");
        EXPECT_EQ(json_text(echoed), json_text(expected));
        EXPECT_EQ(root["id"].get_int64(), id);
        bool const has_return = root["command"].contains("returnValue");
        bool const has_error = root.contains("error");
        if (c.answer == nullptr) {
            EXPECT_FALSE(has_return || has_error) << json_text(root);
        } else if (std::string(c.member) == "error") {
            EXPECT_FALSE(has_return);
            EXPECT_EQ(json_text(root["error"]), c.answer);
        } else {
            EXPECT_FALSE(has_error);
            EXPECT_EQ(json_text(root["command"]["returnValue"]), c.answer);
        }
        // Every row gets an id of its own, which ties the answer to its request; the ids stay odd
        // like the others that the process side uses in these tests.
        id += 2;
    }
    // Still the value from the first row, so the two rejected set_request_timeout calls left it
    // alone.
    EXPECT_EQ(process_->request_timeout_ms(), 5000);
}

TEST_F(DotnetHostCalls, other_interfaces_container_calls_and_error_reports_get_no_answer) {
    // Taken once before all four messages, so the final count covers any reply to the first three.
    std::size_t const before = side_->count();
    ask(R"({"id": 3, "command": {"type": "IOtherInterface", "method": "get_request_timeout"}})", 0);
    ask(R"({"id": 5, "command": {"type": "IExtensionContainer", "method": "set_friendly_name"}})", 0);
    // This names a host method that would normally be answered, but the "returnValue" it already
    // carries makes it a reply rather than a request, so nothing is sent back.
    ask(R"({"id": 7, "command": {"type": "IOrvixSrvExtHost", "method": "get_request_timeout",
            "returnValue": {"type": "int", "value": 1}}})",
        0);
    // A message that answers nothing the server waits for is served; the one below proves the others are done.
    Value const last = ask(host_call(9, "get_request_timeout", ""));
    EXPECT_EQ(ConstValueRef(last)["id"].get_int64(), 9);
    // Exactly one more text than at the start: the answer to id 9, and none for 3, 5 or 7.
    EXPECT_EQ(side_->count(), before + 1);
}

TEST_F(DotnetHostCalls, the_first_steady_clock_call_keeps_the_processed_times) {
    // True as long as the process has not asked for the server's clock. The asynchronous request
    // test depends on this starting state, where the processed times of a command are reset.
    EXPECT_TRUE(process_->clear_processed_times());
    Value const answer = ask(host_call(1, "get_steady_now", ""));
    EXPECT_EQ(ConstValueRef(answer)["command"]["returnValue"]["type"].get_string(), std::string("DateTime"));
    EXPECT_FALSE(process_->clear_processed_times());
}

// Follows one command from the host call through the engine to the listener and back. The return
// value carries only the overall result; the executed command, with what the listener wrote into
// it, comes back in the arguments where the request had it.
TEST_F(DotnetHostCalls, exec_runs_the_command_as_an_api_call_and_answers_with_the_executed_command) {
    Value const answer =
        ask(host_call(11, "exec", R"({"command": {"type": "Command", "value": {"name": "Line.Speed"}}})"));
    ConstValueRef const root(answer);
    EXPECT_EQ(json_text(root["command"]["returnValue"]), R"({"type":"ErrorValue","value":0})");
    ConstValueRef const executed = root["command"]["arguments"]["command"];
    EXPECT_EQ(executed["type"].get_string(), std::string("Command"));
    EXPECT_EQ(json_text(executed["value"]["readValue"]["value"]), R"("Line.Speed")") << json_text(executed);
    // The run must leave no entry behind once its answer is out, or the id would stay in use.
    EXPECT_EQ(process_->pending_count(), 0u);
    {
        // The lock lives in its own block because the second call below reaches on_request, which
        // needs the same mutex; holding it any longer would keep the listener, and so the answer,
        // waiting.
        std::lock_guard<std::mutex> const lock(listener_.mutex);
        ASSERT_EQ(listener_.group_flags.size(), 1u);
        // Tests the one bit, as the group may carry other flags beside it.
        EXPECT_NE(listener_.group_flags[0] & static_cast<uint32_t>(CommandGroupFlag::ApiCall), 0u);
    }

    // "execute" is the same method, here with a whole group.
    Value const group = ask(host_call(
        13, "execute",
        R"({"commands": {"type": "CommandGroup", "value": {"domain": "Line", "commands": [{"name": "Line.Mode"}]}}})"));
    EXPECT_EQ(json_text(ConstValueRef(group)["command"]["returnValue"]), R"({"type":"ErrorValue","value":0})");
    EXPECT_EQ(ConstValueRef(group)["command"]["arguments"]["commands"]["type"].get_string(),
              std::string("CommandGroup"));
}

// Covers both directions of an id clash. A run under an id that is already registered is refused
// with ID_IN_USE, while an arriving message with that id is matched to the registered entry
// instead of being started as a new call.
TEST_F(DotnetHostCalls, an_id_that_a_run_holds_is_refused_and_a_message_with_a_pending_id_is_an_answer) {
    // Built and registered by hand to stand for an exec that is still running, which keeps id 21
    // taken for the whole test.
    auto message = std::make_shared<sep::ProcessResponse>();
    sep::ProcessCommand command("IOrvixSrvExtHost", "exec", std::string());
    Command one("Line.Speed");
    command.set_arguments({{"command", sep::TypedValue(one)}});
    message->id = 21;
    message->set_command(command);
    ASSERT_TRUE(process_->register_host_request(
        21, std::make_shared<HostRequest>(message, process_->weak_from_this(), true, Context(kOwnDomain))));
    // A separate copy, so the refusal is written into this message and not into the one the
    // registered entry holds.
    auto second = std::make_shared<sep::ProcessResponse>(*message);
    EXPECT_FALSE(run_host_exec(*process_, second, Context(kOwnDomain)));
    EXPECT_EQ(second->error.code, ErrorValue::ID_IN_USE);
    // The message of the refusal is the id itself as text.
    EXPECT_EQ(second->error.message, "21");

    // Arriving with that id, an "exec" is taken as the answer to the entry and not run.
    std::size_t const before = side_->count();
    ask(host_call(21, "exec", R"({"command": {"type": "Command", "value": {"name": "Line.Speed"}}})"), 0);
    EXPECT_EQ(side_->count(), before);
    std::lock_guard<std::mutex> const lock(listener_.mutex);
    // No user was recorded, so neither the refused run nor the message taken as an answer brought
    // a command to the listener.
    EXPECT_TRUE(listener_.users.empty());
}

// The user claimed in the message is "admin" both times and must never reach the listener. What
// counts is the record the server holds under the session id, here "bob" of "Users", which the
// listener sees as "Users::bob".
TEST_F(DotnetHostCalls, a_claimed_session_runs_with_the_user_the_server_recorded_for_it) {
    SessionData record;
    record.user_name = "bob";
    record.auth_domain = "Users";
    ASSERT_EQ(host_.sessions().add_session("S-known", record), ErrorValue::SUCCESS);
    std::string const exec = R"({"command": {"type": "Command", "value": {"name": "Line.Speed"}}})";
    // Each call waits for its answer before the next is sent, so the first recorded user belongs
    // to the known session and the second to the unknown one.
    ask(host_call(31, "exec", exec, context_text(kOwnDomain, "S-known", "admin")));
    ask(host_call(33, "exec", exec, context_text(kOwnDomain, "S-unknown", "admin")));
    std::lock_guard<std::mutex> const lock(listener_.mutex);
    ASSERT_EQ(listener_.users.size(), 2u);
    EXPECT_EQ(listener_.users[0], "Users::bob");
    EXPECT_EQ(listener_.users[1], "") << "an unknown session runs in the domain's init context";
}

// The call's context names the domain "OrvixSrv" while the process belongs to "Line". Only the
// last of the three writes may arrive there, because only its session is known to the server.
TEST_F(DotnetHostCalls, a_configuration_write_reaches_another_domain_only_through_a_known_session) {
    std::string const args =
        R"({"path": {"type": "string", "value": "FORGED"}, "value": {"type": "Value", "value": 1}})";
    // A claimed domain without a session the server knows runs in the extension's own context.
    ask(host_call(41, "replace_config_value", args, context_text("OrvixSrv")));
    // Looks in the claimed domain, where the value must still be absent.
    EXPECT_EQ(host_.get_value("FORGED", "OrvixSrv").type(), ValueType::Null);
    // A session id and user that the server has no record of give no more rights than having no
    // session at all.
    ask(host_call(43, "replace_config_value", args, context_text("OrvixSrv", "S-forged", "admin")));
    EXPECT_EQ(host_.get_value("FORGED", "OrvixSrv").type(), ValueType::Null);

    // A known session reaches what its own rights allow: here every session may write.
    SessionData record;
    // A record with a user name and no authentication domain is enough for the session to count as
    // known.
    record.user_name = "carol";
    ASSERT_EQ(host_.sessions().add_session("S-carol", record), ErrorValue::SUCCESS);
    Value const written =
        ask(host_call(45, "replace_config_value",
                      R"({"path": {"type": "string", "value": "KNOWN"}, "value": {"type": "Value", "value": 7}})",
                      context_text("OrvixSrv", "S-carol")));
    EXPECT_EQ(json_text(ConstValueRef(written)["command"]["returnValue"]), R"({"type":"ErrorValue","value":0})")
        << json_text(written);
    // The value is read from the host itself, so the test does not rest on the success code alone.
    EXPECT_EQ(json_text(host_.get_value("KNOWN", "OrvixSrv")), "7");
}

// A container reports the assembly and version it was built with, and the message flags follow
// from that. Each row also checks the major version and whether the report was valid.
TEST_F(DotnetHostCalls, the_assembly_report_sets_the_message_forms) {
    struct Case {
        char const* assembly;
        char const* version;
        uint32_t added;
        uint32_t major;
        bool valid;
    };
    // Major version 1 lies below both 2 and 3 and so gets both older forms, while 2.5 gets only
    // the one for versions before 3. The unreadable "abc" leaves the major version at 0 and makes
    // the report invalid, yet that row expects the same added flag as "3.1" and none of the older
    // forms.
    Case const cases[] = {
        {"OrvixSrvExtNet", "3.1", sep::kIgnoreStringCase, 3, true},
        {"Other", "1.0.0.0", sep::kSdkBefore3Forms | sep::kSdkBefore2Forms, 1, true},
        {"Other", "2.5", sep::kSdkBefore3Forms, 2, true},
        {"OrvixSrvExtNet", "abc", sep::kIgnoreStringCase, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.assembly) + " " + c.version);
        // A new process for each row, so flags and the reported result of an earlier row cannot
        // show up in a later one. It needs no connection, because container calls get no answer.
        auto process = std::make_shared<ExtensionProcessDotnet>(&domain_, &host_);
        process->on_message(
            std::string(R"({"id": 1, "command": {"type": "IExtensionContainer", "method": "set_assembly_info",
            "arguments": {"assembly": {"type": "string", "value": ")") +
            c.assembly + R"("}, "version": {"type": "string", "value": ")" + c.version + R"("}}}})");
        EXPECT_EQ(process->message_flags(), sep::kDefaultMessageFlags | c.added);
        EXPECT_EQ(process->sdk_version_part(0), c.major);
        boost::shared_future<bool> const reported = process->assembly_info_future();
        // Checked without waiting: the report has to be handled completely before on_message
        // returns.
        ASSERT_TRUE(reported.is_ready());
        EXPECT_EQ(reported.get(), c.valid);
        process->cleanup(0, false);
    }
}

TEST_F(DotnetHostCalls, the_debugger_report_is_checked_and_suspends_the_waits) {
    // The status arrives as a string instead of an int, so it is not taken and the status stays 0.
    process_->on_message(
        R"({"id": 1, "command": {"type": "IExtensionContainer", "method": "set_debugger_status",
            "arguments": {"debuggerStatus": {"type": "string", "value": "1"}}}})");
    EXPECT_EQ(process_->debugger_status(), 0);
    process_->on_message(
        R"({"id": 3, "command": {"type": "IExtensionContainer", "method": "set_debugger_status",
            "arguments": {"debuggerStatus": {"type": "int", "value": 1}}}})");
    // The same number sent as an int is accepted, and it takes effect before on_message returns.
    EXPECT_TRUE(process_->debugger_attached());
}

TEST_F(DotnetHostCalls, every_listener_name_makes_its_proxy) {
    struct Case {
        char const* name;
        ListenerType type;
    };
    // Requests, HTTP and event localization each have a plain and an "Async" name, and both names
    // lead to the same asynchronous type. The remaining types have one name each.
    Case const cases[] = {
        {"IOrvixSrvAlarmProviderListener", ListenerType::AlarmProvider},
        {"IOrvixSrvAuthListener", ListenerType::Auth},
        {"IOrvixSrvConfigListener", ListenerType::Config},
        {"IOrvixSrvEventListener", ListenerType::Event},
        {"IOrvixSrvExportListener", ListenerType::Export},
        {"IOrvixSrvRequestListener", ListenerType::AsyncRequest},
        {"IOrvixSrvAsyncRequestListener", ListenerType::AsyncRequest},
        {"IOrvixSrvEventLocalizationListener", ListenerType::AsyncEventLocalization},
        {"IOrvixSrvAsyncEventLocalizationListener", ListenerType::AsyncEventLocalization},
        {"IOrvixSrvHttpListener", ListenerType::AsyncHttp},
        {"IOrvixSrvAsyncHttpListener", ListenerType::AsyncHttp},
        {"IOrvixSrvSessionListener", ListenerType::Session},
        {"IOrvixSrvShutdownListener", ListenerType::Shutdown},
        {"IOrvixSrvSubscriptionListener", ListenerType::Subscription},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const proxy = process_->create_listener_proxy(c.name, "Line");
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(proxy->type(), c.type);
        EXPECT_EQ(proxy->listener()->type(), c.type);
        // Starts with a type that no row expects, so a lookup that returned true without setting
        // it would fail the comparison.
        ListenerType mapped = ListenerType::GlobalRequest;
        EXPECT_TRUE(ExtensionProcessDotnet::listener_type_of(c.name, mapped));
        EXPECT_EQ(mapped, c.type);
    }
    // Names are compared with their exact case, and the global request listener has no proxy
    // although the type exists; register_listener refuses that name as well.
    for (char const* name : {"IOrvixSrvGlobalRequestListener", "iorvixsrvconfiglistener", ""}) {
        EXPECT_EQ(process_->create_listener_proxy(name, "Line"), nullptr) << name;
    }
}

// A typed "Value" argument as the process writes it.
std::string typed_value_text(char const* json) {
    // The server's writer adds the type wrapper, so the hand-made replies have the form its reader
    // takes.
    Value written;
    sep::write_typed_value(sep::TypedValue(json_value(json)), written, sep::kDefaultMessageFlags);
    return json_text(written);
}

// The host's side of one asynchronous HTTP call: what `done` was handed.
class HttpAnswer final : public IAsyncHttpResponse {
public:
    // Result and response are stored under one lock, so entries with the same index belong
    // together. The response is copied because it is read later, after the caller's reference may
    // have ended.
    ResultPair done(ResultPair result, Context const&, Value const&, Value& response) override {
        std::lock_guard<std::mutex> const lock(mutex);
        results.push_back(result);
        responses.push_back(response);
        return {};
    }
    // Made for polling while the call is still out. The caller must not hold the mutex, which
    // cannot be locked twice by one thread.
    std::size_t count() {
        std::lock_guard<std::mutex> const lock(mutex);
        return results.size();
    }
    std::mutex mutex;
    std::vector<ResultPair> results;
    std::vector<Value> responses;
};

// Each row sends one HTTP call through the proxy, answers it as the process would, and compares
// the response that the host's side is handed at the end.
TEST_F(DotnetHostCalls, a_failed_http_call_gets_a_500_answer_that_says_why) {
    struct Case {
        char const* http_response;  // the process's "httpResponse", or, without one, its error member
        char const* returned;       // the ResultPair it returns
        char const* response;
    };
    // Content-Length follows from the body: "The command failed with a generic error" has 39
    // characters, and ": boom" adds 6 to make 45. Code 257 supplies the first part, and the
    // process's own message, when there is one, the rest.
    Case const cases[] = {
        // An error of the process: the answer holds only the error response.
        {nullptr, R"({"code": 257, "message": "boom"})",
         R"({"body":"The command failed with a generic error: boom","headers":[{"Content-Length":"45"}],"status":"HTTP/1.1 500 Internal Server Error"})"},
        // A failed ResultPair keeps the process's other members but drops "next".
        {R"({"next": 1, "keep": 2})", R"({"result": 257, "text": ""})",
         R"({"body":"The command failed with a generic error","headers":[{"Content-Length":"39"}],"keep":2,"status":"HTTP/1.1 500 Internal Server Error"})"},
        // Success keeps the process's answer untouched.
        {R"({"next": 1})", R"({"result": 0, "text": ""})", R"({"next":1})"},
    };
    auto const proxy = process_->create_listener_proxy("IOrvixSrvHttpListener", kOwnDomain);
    // The proxy was made under the plain name, yet its listener has to offer the asynchronous
    // interface. It is reached through the proxy, which is kept for all rows.
    auto* const listener = dynamic_cast<IOrvixSrvAsyncHttpListener*>(proxy->listener());
    ASSERT_NE(listener, nullptr);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.response);
        // The listener is given the address of this local object, so the row must not end before
        // `done` has been called.
        HttpAnswer answer;
        Value request = json_value(R"({"method": "GET"})");
        std::size_t const before = side_->count();
        // Success here means only that the call was sent; how it ended arrives later through
        // `done`.
        ASSERT_EQ(listener->on_http_request(Context(kOwnDomain), &answer, request).result(), ErrorValue::SUCCESS);
        ASSERT_EQ(side_->count(), before + 1);
        Value const sent = side_->last();
        EXPECT_EQ(ConstValueRef(sent)["command"]["type"].get_string(), std::string("IOrvixSrvHttpListener"));
        // The server picks the id, and the reply must carry the same one to be matched with the
        // waiting call.
        std::string const id = std::to_string(ConstValueRef(sent)["id"].get_int64());
        // Leaves the command object open: an error reply closes it at once and puts "error" beside
        // it, while the other form first adds arguments and a return value inside.
        std::string const head =
            R"({"id": )" + id + R"(, "command": {"type": "IOrvixSrvHttpListener", "method": "on_http_request")";
        if (c.http_response == nullptr) {
            process_->on_message(head + R"(}, "error": )" + c.returned + "}");
        } else {
            process_->on_message(head + R"(, "arguments": {"httpResponse": )" + typed_value_text(c.http_response) +
                                 R"(}, "returnValue": {"type": "ResultPair", "value": )" + c.returned + "}}}");
        }
        ASSERT_TRUE(eventually([&] { return answer.count() == 1; }));
        // Declared after `answer` and so released before it; otherwise the mutex would be
        // destroyed while locked.
        std::lock_guard<std::mutex> const lock(answer.mutex);
        // A copy that can be changed for display without touching what was recorded.
        Value shown = answer.responses[0];
        // The body travels as bytes; shown here as their text.
        if (ConstValueRef(shown)["body"].type() == ValueType::Binary) {
            Binary const bytes = ConstValueRef(shown)["body"].get_binary();
            ValueRef(shown)["body"].set(std::string_view(reinterpret_cast<char const*>(bytes.data), bytes.size));
        }
        EXPECT_EQ(json_text(shown), c.response);
    }
}

// Runs two calls with the same response object and command group. The first is answered without
// the group it should return, the second is cut off by the teardown, and both times `done` must be
// called with the failure stored in the command.
TEST_F(DotnetHostCalls, an_asynchronous_request_finishes_with_the_answer_or_its_failure) {
    auto const proxy = process_->create_listener_proxy("IOrvixSrvAsyncRequestListener", kOwnDomain);
    auto* const listener = dynamic_cast<IOrvixSrvAsyncRequestListener*>(proxy->listener());
    ASSERT_NE(listener, nullptr);
    struct Response final : IAsyncRequestResponse {
        ResultPair command_done(Context const&, CommandGroup*, Command*) override { return {}; }
        ResultPair done(Context const&, CommandGroup*) override {
            ++calls;
            return {};
        }
        // Atomic because `done` may run on another thread while the test polls the number.
        std::atomic<int> calls{0};
    };
    Response response;
    CommandGroup group(kOwnDomain);
    // A start time other than zero, so that the reset to 0 can be seen further down.
    group.emplace("Line.Speed").set_processed_start(Timestamp(5));
    group.mapper()->set_state_flags(0x10);
    // The call keeps working with the response and the group after on_request has returned, so
    // both must live until `done` is called.
    ASSERT_EQ(listener->on_request(Context(kOwnDomain), &response, &group).result(), ErrorValue::SUCCESS);
    EXPECT_NE(group[0]->mapper()->state_flags() & 0x2000u, 0u);
    Value const sent = side_->last();
    // The process knows only the plain interface name, even though this proxy was made under the
    // asynchronous one.
    EXPECT_EQ(ConstValueRef(sent)["command"]["type"].get_string(), std::string("IOrvixSrvRequestListener"));
    // An answer without the group: every command carries the failure, and its times are reset while the
    // process has not asked for the server's clock.
    process_->on_message(R"({"id": )" + std::to_string(ConstValueRef(sent)["id"].get_int64()) +
                         R"(, "command": {"type": "IOrvixSrvRequestListener", "method": "on_request",
                             "arguments": {"other": {"type": "int", "value": 1}}}})");
    ASSERT_TRUE(eventually([&] { return response.calls.load() == 1; }));
    // The reply has arguments, but only "other" and not the group, so the command gets KEY_MISSING
    // both as its result and as its extension result.
    EXPECT_EQ(group[0]->result(), ErrorValue::KEY_MISSING);
    EXPECT_EQ(group[0]->extension_result(), static_cast<uint32_t>(ErrorValue::KEY_MISSING));
    EXPECT_EQ(group[0]->processed_start().nanoseconds(), 0);

    // A call still out when the connection goes ends with FINISHED.
    ASSERT_EQ(listener->on_request(Context(kOwnDomain), &response, &group).result(), ErrorValue::SUCCESS);
    process_->cleanup(0, false);
    ASSERT_TRUE(eventually([&] { return response.calls.load() == 2; }));
    // Replaces the KEY_MISSING left by the first round, which shows that the second call wrote its
    // own result.
    EXPECT_EQ(group[0]->result(), ErrorValue::FINISHED);
}

// Goes through a whole stop: one that times out while a listener call is inside the domain, one
// that succeeds, and then the behaviour of the process object after its teardown.
TEST_F(DotnetHostCalls, the_teardown_calls_the_shutdown_listener_once_and_the_stop_waits_for_the_domain) {
    Value const registered = ask(host_call(
        51, "register_listener",
        R"({"type": {"type": "string", "value": "IOrvixSrvShutdownListener"}, "domain": {"type": "string", "value": "Line"}})"));
    EXPECT_FALSE(ConstValueRef(registered).contains("error")) << json_text(registered);
    // A shutdown listener registered through a host call is also kept apart on the process, where
    // the teardown finds it.
    ASSERT_NE(process_->shutdown_proxy(), nullptr);

    // A listener call inside the domain keeps the stop out; SHUTDOWNTIMEOUT is not set, so it gives up at once.
    domain_.call_gate().lock_shared();
    EXPECT_EQ(process_->stop(), ErrorValue::SESSION_TIMEOUT);
    EXPECT_FALSE(side_->disconnected.load()) << "a stop that timed out leaves the connection";
    // Released before the next stop, which would otherwise time out in the same way.
    domain_.call_gate().unlock_shared();

    // The process answers the shutdown call; the teardown then goes on.
    std::thread answering([&] {
        // Waits until the last sent text is the shutdown call, and gives up without answering if
        // it never appears.
        if (!eventually([&] {
                return ConstValueRef(side_->last())["command"]["method"].get_string() == std::string("on_shutdown");
            }))
            return;
        process_->on_message(R"({"id": )" + std::to_string(ConstValueRef(side_->last())["id"].get_int64()) +
                             R"(, "command": {"type": "IOrvixSrvShutdownListener", "method": "on_shutdown",
                                 "returnValue": {"type": "ErrorValue", "value": 0}}})");
    });
    // Checked with EXPECT and not ASSERT: leaving the test before the join would destroy a running
    // std::thread, which ends the program.
    EXPECT_EQ(process_->stop(), ErrorValue::SUCCESS);
    answering.join();
    EXPECT_TRUE(domain_.closed());
    EXPECT_TRUE(process_->shutting_down());
    EXPECT_EQ(process_->shutdown_proxy(), nullptr);
    EXPECT_TRUE(side_->disconnected.load());
    // Once torn down, configuration calls answer without the process.
    auto const config = process_->create_listener_proxy("IOrvixSrvConfigListener", kOwnDomain);
    // Proxies can still be made after the teardown; it is their calls that end without the
    // process. The two calls below differ in their result: before_delete gives SHUTDOWN, on_delete
    // gives SUCCESS.
    auto* const before = dynamic_cast<IOrvixSrvConfigListener*>(config->listener());
    EXPECT_EQ(before->before_delete(Context(kOwnDomain), "x", ConstValueRef(), "").result(), ErrorValue::SHUTDOWN);
    EXPECT_EQ(before->on_delete(Context(kOwnDomain), "x", ConstValueRef(), "").result(), ErrorValue::SUCCESS);
    // Taken after those calls, so the comparison covers the second teardown alone.
    std::size_t const sent = side_->count();
    process_->cleanup(0, false);
    EXPECT_EQ(side_->count(), sent) << "a second teardown does nothing";
}

// Compares two ways to end with a child attached. A cleanup with no time and no force must leave
// the child running, while force_cleanup must end it.
TEST_F(DotnetHostCalls, a_teardown_without_time_leaves_the_child_and_a_forced_one_ends_it) {
    File::testing::ScratchDirectory directory;
    DotnetTesting::StandIn left(directory, R"({"noAddressLine": true})");
    process_->set_process(left.process);
    process_->cleanup(0, false);
    EXPECT_TRUE(left.process->running());

    File::testing::ScratchDirectory other_directory;
    DotnetTesting::StandIn ended(other_directory, R"({"noAddressLine": true})");
    // Needs a process object of its own, because the first one is already torn down and would do
    // nothing.
    auto forced = std::make_shared<ExtensionProcessDotnet>(&domain_, &host_);
    // No time is allowed for requests, so the child must be ended without depending on any wait
    // for an answer.
    forced->set_request_timeout_ms(0);
    forced->set_process(ended.process);
    forced->force_cleanup();
    // Polled, since the end of the child may be seen a moment after the call returns.
    EXPECT_TRUE(eventually([&] { return !ended.process->running(); }));
    // The first child was left running on purpose, so the test has to end it itself.
    left.process->terminate();
}

}  // namespace
}  // namespace OrvixSrv
