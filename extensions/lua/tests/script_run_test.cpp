// Scripts and pages run by the extension library as the server loads it: what the connection receives for
// good and failing scripts and pages, the error pages, the LUA_ERROR message, cancellation and the requests
// the extension cannot run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Helper/binary_data.h"
#include "json_values.h"
#include "lua_script_directory.h"
#include "lua_test_files.h"
#include "lua_test_host.h"
#include "null_connection.h"
#include "page_archive.h"

namespace OrvixLua::Testing {
namespace {

using OrvixSrv::BinaryData;
using OrvixSrv::IBinaryData;
using OrvixSrv::IOrvixSrvScriptListener;

// Sends scripts and pages through the script listener of the loaded extension library and compares
// what comes out on each side. A request goes from run_script or run_page to the listener's
// execute, with a response whose file name selects what runs; the answer reaches the
// RecordingConnection, while messages, localized texts and commands reach the RunHost. Callers
// start as the administrator named here, who is shown the error message itself, and tests for
// other callers change the user first. The connection and host last for a whole test, so tests
// with several cases compare against counts taken before each run.
constexpr char kAdministrator[] = "OrvixUserManagement::__SystemAdministrator";
// The message stands between these two parts, so a change to the error page's markup has to be
// repeated here.
constexpr char kErrorPageStart[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" \"http://www.w3.org/TR/html4/loose.dtd\">"
    "<html lang=\"en\"><title>Error</title><body><b>lua: fatal error:</b><br> ";
constexpr char kErrorPageEnd[] = "</body></html>";

struct Sent {
    int32_t status = 0;
    std::string body;
    uint32_t flags = 0;
};

// Records what is sent, as the server's connection copies the response when it queues it.
class RecordingConnection : public OrvixSrv::Testing::NullConnection {
public:
    // The socket id and session id match those the fixture gives to the caller's session.
    RecordingConnection() : NullConnection(11, "session-11") {}
    using NullConnection::send_response;
    int send_response(IBinaryData& answer, OrvixSrv::Session const&, uint32_t flags,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback>) override {
        auto* const data = answer.binary_data();
        std::lock_guard const lock(mutex_);
        // Status and body are copied out at once, because the response belongs to the test and may
        // change or end after this call.
        sent_.push_back({data->status_code(), std::string(data->body().begin(), data->body().end()), flags});
        return 0;
    }
    // Answers a copy, so a test can go through the answers without holding the lock.
    std::vector<Sent> sent() const {
        std::lock_guard const lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

struct SentMessage {
    std::string context_domain;
    std::string name;
    std::string parameter;
    OrvixSrv::Severity severity = OrvixSrv::Severity::Info;
};

// Plays the server for the extension: it keeps the messages sent, answers localized texts that can
// be told apart, and can fail a command on request.
class RunHost : public LuaTestHost {
public:
    using LuaTestHost::send;
    ErrorValue send(Context const& context, OrvixSrv::ConstMessageView message, OrvixSrv::EventLifetime) override {
        OrvixSrv::ConstValueRef const parameter = message.parameters()["0"];
        std::lock_guard const lock(mutex_);
        // Only the parameter named "0" is kept. Any other type than a string is recorded as an
        // empty text, which the tests that expect a message would notice.
        messages.push_back({context.domain(), message.name(),
                            parameter.type() == OrvixSrv::ValueType::String ? parameter.get_string() : "",
                            message.severity()});
        return ErrorValue::SUCCESS;
    }
    OrvixSrv::String localize(Context const&, OrvixSrv::ILocalizable* text) override {
        // The text spells out domain and name, so a test sees which text was asked for, as in
        // "text of OrvixLua/SCRIPT_ERROR".
        return OrvixSrv::String((std::string("text of ") + text->domain() + "/" + text->name()).c_str());
    }
    // One symbol whose read throws, as C++ below a function of the module may.
    using LuaTestHost::exec;
    ErrorValue exec(Context const& context, OrvixSrv::Command* command) override {
        // Thrown before the base class sees the command; commands with other names are answered by
        // LuaTestHost as usual.
        if (std::string_view(command->name()) == kThrowingSymbol) throw std::runtime_error("the host failed");
        return LuaTestHost::exec(context, command);
    }
    // The test scripts write this name out in their Lua source, so both places must agree.
    static constexpr char kThrowingSymbol[] = "THROWING_SYMBOL";
    std::mutex mutex_;
    // The tests read this without the lock, which is fine only between runs, when no script is
    // sending.
    std::vector<SentMessage> messages;
};

// Loads and initialises the extension for each test and keeps one caller and one connection for
// its requests. A constructor cannot use the ASSERT macros, so a failed load is only noted here
// and each test checks the listener before using it.
class ScriptRunTest : public ::testing::Test {
protected:
    ScriptRunTest() : loaded(&host) {
        EXPECT_NE(loaded.extension, nullptr);
        if (loaded.extension != nullptr) {
            EXPECT_EQ(loaded.extension->init(domain_context(kLuaDomain), Value()).result(), ErrorValue::SUCCESS);
        }
        listener = LoadedExtension::script_listener(host);
        caller.set_domain(kLuaDomain);
        caller.session().set_socket_id(11);
        caller.session().set_id("session-11");
        caller.session().set_user(kAdministrator);
    }

    // The variables of a plain request. A non-empty argument becomes PAGE_SOURCE, which the
    // archive's page module loads and runs as the page; scripts leave it out.
    Value variables(std::string const& extra = "") const {
        Value result = OrvixSrv::Testing::json_value(R"({"REQUEST_METHOD": "GET", "SERVER_OPCODE": 1})");
        result.get_object().insert("CONFIG_DIRECTORY", Value(config_directory().string().c_str()));
        if (!extra.empty()) result.get_object().insert("PAGE_SOURCE", Value(extra.c_str()));
        return result;
    }

    // Runs `source` as a script file of its own.
    ErrorValue run_script(std::string const& source, BinaryData& response, char const* domain = nullptr) {
        // The counter gives each script of a test a new path, so no case can be answered with an
        // earlier case's file. It starts again with each test, and the file is written anew before
        // it runs.
        std::filesystem::path const file = config_directory() / ("script_" + std::to_string(++count_) + ".lua");
        write_text_file(file, source);
        response.set_file_name(file.string());
        Value request = variables();
        // Without a domain the variable is left out, not set to an empty text.
        if (domain != nullptr) request.get_object().insert("CURRENT_DOMAIN", Value(domain));
        return listener->execute(caller, &connection, request, &response);
    }
    // The file name picks the page module and shapes the output name, but no such file is written:
    // the code that runs is the source in the variables.
    ErrorValue run_page(std::string const& source, BinaryData& response, std::string const& file = "Default.lp") {
        response.set_file_name(file);
        Value request = variables(source);
        return listener->execute(caller, &connection, request, &response);
    }

    // The host is declared before the loaded extension, which takes its address: members are
    // destroyed in reverse order, so the host outlives the extension.
    RunHost host;
    LoadedExtension loaded;
    IOrvixSrvScriptListener* listener = nullptr;
    RecordingConnection connection;
    Context caller;
    int count_ = 0;
};

TEST_F(ScriptRunTest, scripts_answer_their_status_and_body_or_the_error_page_of_their_fault) {
    ASSERT_NE(listener, nullptr);
    struct Case {
        char const* source;
        int32_t status;
        // The whole body, or the message inside the error page.
        char const* body;
        // False also for faults that are answered with status 521 and an empty body, for which no
        // LUA_ERROR message is expected either.
        bool error_page;
    };
    // In the first case the iterator gives 'a', then the number 1, then nil, which ends the body:
    // "a1". In the last one the script's pcall catches the host's exception as a Lua error, and
    // the iterator gives its text once and then nil.
    Case const cases[] = {
        {"return { run = function(env) local n = 0 return 404, {}, function() n = n + 1 "
         "return ({'a', 1})[n] end end }",
         404, "a1", false},
        {"return { run = function(env) return 200, { X = 5 }, function() end end }", 521,
         "Lua script header values must be strings", true},
        {"return { run = function(env) return 200, { [1] = 'x' }, function() end end }", 521,
         "Lua script header names must be strings", true},
        {"return { run = function(env) return 'abc', {}, function() end end }", 521,
         "Lua script status must be a number", true},
        {"return { run = function(env) return 200, 'h', function() end end }", 521,
         "Lua script headers must be a table", true},
        {"return { run = function(env) return 200, {}, 'body' end }", 521,
         "Lua script response iterator must be a function", true},
        {"return { run = function(env) return 200, {}, function() return {} end end }", 521,
         "Lua script response entries must be strings", true},
        // The message is escaped: a script's error cannot put markup into the page.
        {"return { run = function(env) return 200, {}, function() error('<b>&', 0) end end }", 521, "&lt;b&gt;&amp;",
         true},
        {"return { run = function(env) error('run failed', 0) end }", 521, "run failed", true},
        {"return {}", 521, "", false},
        // Anything but exactly one application table is refused without a page.
        {"return { run = function() end }, 2", 521, "", false},
        {"return", 521, "", false},
        // Script files load as text only.
        {"\x1bLua", 521, "attempt to load a binary chunk (mode is &#039;t&#039;)", true},
        // A function of the module given what it does not take, or whose host throws, ends as a Lua error,
        // which the script's own pcall sees.
        {"return { run = function(env) require('OrvixSrv').json_string(5) end }", 521,
         "bad argument #1 to &#039;json_string&#039; (luaL_Value expected, got number)", true},
        {"return { run = function(env) require('OrvixSrv').eval({'THROWING_SYMBOL'}) end }", 521, "the host failed",
         true},
        {"return { run = function(env) local ok, e = pcall(require('OrvixSrv').eval, {'THROWING_SYMBOL'}) "
         "return 200, {}, function() local text = e e = nil return text end end }",
         200, "the host failed", false},
    };
    for (Case const& c : cases) {
        BinaryData response;
        // Counts taken before the run, as the answers and messages of earlier cases are still in
        // the lists.
        std::size_t const before = connection.sent().size();
        std::size_t const notices = host.messages.size();
        // A script's fault is told to the client through the response; execute itself still
        // succeeds.
        EXPECT_EQ(run_script(c.source, response), ErrorValue::SUCCESS) << c.source;
        std::vector<Sent> const sent = connection.sent();
        ASSERT_EQ(sent.size(), before + 1) << c.source;
        EXPECT_EQ(sent.back().status, c.status) << c.source;
        // Good and failing scripts are sent with the same flags.
        EXPECT_EQ(sent.back().flags, 0x831u) << c.source;
        if (c.error_page) {
            EXPECT_TRUE(sent.back().body.starts_with(kErrorPageStart)) << c.source;
            EXPECT_TRUE(sent.back().body.ends_with(kErrorPageEnd)) << c.source;
            // Only searched for, as the page may hold more around it, such as the position Lua
            // puts before an argument error.
            EXPECT_NE(sent.back().body.find(c.body), std::string::npos) << sent.back().body;
            EXPECT_EQ(response.content_type(), "text/html");
            ASSERT_EQ(host.messages.size(), notices + 1) << c.source;
            EXPECT_EQ(host.messages.back().name, "LUA_ERROR");
            EXPECT_EQ(host.messages.back().context_domain, "OrvixLua");
            EXPECT_EQ(host.messages.back().severity, OrvixSrv::Severity::Error);
            EXPECT_FALSE(host.messages.back().parameter.empty()) << c.source;
        } else {
            EXPECT_EQ(sent.back().body, c.body) << c.source;
            EXPECT_EQ(host.messages.size(), notices) << c.source;
        }
    }
}

TEST_F(ScriptRunTest, a_running_script_finds_the_modules_of_its_own_domain_first) {
    ASSERT_NE(listener, nullptr);
    // The iterator gives the module's value once and clears it, so the body is exactly that one
    // text.
    char const* const source = "return { run = function(env) local g = require('greeting') "
                               "return 200, {}, function() local v = g g = nil return v end end }";
    struct Case {
        char const* domain;
        char const* body;
    };
    // The archive has "Plant/greeting.lua" beside the root's "greeting.lua". Other has no module
    // of its own and falls back to the root's, as does a request that names no domain.
    Case const cases[] = {{"Plant", "plant"}, {"Other", "root"}, {nullptr, "root"}};
    for (Case const& c : cases) {
        BinaryData response;
        EXPECT_EQ(run_script(source, response, c.domain), ErrorValue::SUCCESS);
        ASSERT_FALSE(connection.sent().empty());
        EXPECT_EQ(connection.sent().back().body, c.body) << (c.domain != nullptr ? c.domain : "no domain");
    }
}

TEST_F(ScriptRunTest, other_callers_get_the_localized_text_inside_the_servers_error_template) {
    ASSERT_NE(listener, nullptr);
    // A user other than the administrator set up by the fixture.
    caller.session().set_user("operator");
    BinaryData response;
    EXPECT_EQ(run_script("return { run = function(env) error('secret detail', 0) end }", response),
              ErrorValue::SUCCESS);
    ASSERT_EQ(connection.sent().size(), 1u);
    EXPECT_EQ(connection.sent()[0].status, 521);
    EXPECT_EQ(connection.sent()[0].body, "text of OrvixLua/SCRIPT_ERROR");
    // The same bit is set when a page asks for the template with useerrortemplate.
    EXPECT_EQ(response.flags() & 0x80u, 0x80u);
    ASSERT_EQ(host.messages.size(), 1u);
    // The detail is kept from the caller but still goes into the LUA_ERROR message.
    EXPECT_EQ(host.messages[0].parameter, "secret detail");

    // HTML_ERRORS shows every caller the message itself.
    host.set_config(kLuaDomain, "HTML_ERRORS", Value(true));
    BinaryData shown;
    EXPECT_EQ(run_script("return { run = function(env) error('secret detail', 0) end }", shown), ErrorValue::SUCCESS);
    // The caller is still "operator", so the setting alone makes the difference. The whole page
    // can be compared because error with level 0 adds no position to the message.
    EXPECT_EQ(connection.sent().back().body, std::string(kErrorPageStart) + "secret detail" + kErrorPageEnd);
}

TEST_F(ScriptRunTest, pages_answer_their_response_table) {
    ASSERT_NE(listener, nullptr);
    // A null body marks a page that must fail; its message is then looked up in the list below.
    struct Case {
        char const* source;
        char const* file;
        int32_t status;
        char const* body;
        char const* content_type;
        char const* output_name;
    };
    // A status of 201.9 is cut to 201, while the text '404' is no status and gives 500. Only the
    // exact spelling Content-Type sets the type; 'content-type' leaves text/html. The output name
    // follows the type: Default.lp becomes Default.json, but the upper-case ending of Sub/Page.LP
    // is kept and .html is added behind it. A failing page keeps its name.
    Case const cases[] = {
        {"return { status = 201.9, body = { 'x', 2 }, headers = { ['Content-Type'] = 'application/json; charset=utf-8',"
         " X = 5 } }",
         "Default.lp", 201, "x2", "application/json; charset=utf-8", "Default.json"},
        {"return { status = '404' }", "Default.lp", 500, "", "text/html", "Default.html"},
        {"return 5", "Sub/Page.LP", 200, "", "text/html", "Sub/Page.LP.html"},
        {"return { headers = { ['content-type'] = 'text/xml' } }", "Default.lp", 200, "", "text/html", "Default.html"},
        {"return { [1] = 'a' }", "Default.lp", 521, nullptr, "text/html", "Default.lp"},
        {"return { body = 'a' }", "Default.lp", 521, nullptr, "text/html", "Default.lp"},
        {"return { body = { {} } }", "Default.lp", 521, nullptr, "text/html", "Default.lp"},
        {"return { headers = 1 }", "Default.lp", 521, nullptr, "text/html", "Default.lp"},
    };
    char const* const messages[] = {"Lua response fields must use string keys", "Lua response body must be a table",
                                    "Lua response body entries must be strings",
                                    "Lua response headers must be a table"};
    // Steps through the messages in the order of the failing cases, so a new failing case needs
    // its message at the same place in the list.
    int failing = 0;
    for (Case const& c : cases) {
        BinaryData response;
        EXPECT_EQ(run_page(c.source, response, c.file), ErrorValue::SUCCESS) << c.source;
        ASSERT_FALSE(connection.sent().empty());
        Sent const sent = connection.sent().back();
        EXPECT_EQ(sent.status, c.status) << c.source;
        EXPECT_EQ(response.content_type(), c.content_type) << c.source;
        EXPECT_EQ(response.file_name(), c.output_name) << c.source;
        if (c.body != nullptr) {
            EXPECT_EQ(sent.body, c.body) << c.source;
        } else {
            EXPECT_NE(sent.body.find(messages[failing++]), std::string::npos) << sent.body;
        }
    }
    BinaryData templated;
    EXPECT_EQ(run_page("return { useerrortemplate = true, body = { 'e' } }", templated), ErrorValue::SUCCESS);
    // The template is asked for by the page itself here, without any fault.
    EXPECT_EQ(templated.flags() & 0x80u, 0x80u);
}

TEST_F(ScriptRunTest, a_cancelled_script_answers_204_without_a_body_also_inside_pcall) {
    ASSERT_NE(listener, nullptr);
    // Neither script ends by itself. The second goes on looping after its pcall, so a cancellation
    // that pcall could catch for good would leave it running and the test would hang.
    char const* const sources[] = {
        "return { run = function(env) while true do end end }",
        "return { run = function(env) pcall(function() while true do end end) while true do end end }",
    };
    for (char const* source : sources) {
        std::size_t const before = connection.sent().size();
        std::atomic<bool> done{false};
        ErrorValue result = ErrorValue::UNEXPECTED;
        BinaryData response;
        // execute returns only when the script has ended, so it needs a thread of its own while
        // this one cancels.
        std::thread runner([&] {
            result = run_script(source, response);
            done = true;
        });
        // A cancel that comes before the script has started finds nothing to stop, so it is
        // repeated until the run reports its end.
        while (!done) {
            EXPECT_EQ(listener->cancel(caller), ErrorValue::SUCCESS);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The result, the response and the host's messages are read only after the join, when the
        // runner can no longer write them.
        runner.join();
        EXPECT_EQ(listener->cancel(caller), ErrorValue::SUCCESS) << "a cancel after the end changes nothing";
        EXPECT_EQ(result, ErrorValue::SUCCESS);
        std::vector<Sent> const sent = connection.sent();
        // However many cancels were sent, the client gets one answer.
        ASSERT_EQ(sent.size(), before + 1) << source;
        EXPECT_EQ(sent.back().status, 204);
        EXPECT_EQ(sent.back().body, "");
        EXPECT_TRUE(host.messages.empty()) << "a cancelled script writes no error page";
    }
}

TEST_F(ScriptRunTest, requests_the_extension_cannot_run_are_answered_500_before_the_error) {
    ASSERT_NE(listener, nullptr);
    BinaryData other;
    // The name ends in .lua and is refused all the same. The file is never written, as the request
    // is turned away by its name.
    other.set_file_name("x.min.lua");
    Value request = variables();
    EXPECT_EQ(listener->execute(caller, &connection, request, &other), ErrorValue::INVALID_TYPE);
    ASSERT_EQ(connection.sent().size(), 1u);
    EXPECT_EQ(connection.sent()[0].status, 500);
    EXPECT_EQ(connection.sent()[0].flags, 0x831u);

    // Without SERVER_OPCODE a script that ran still cannot be answered with its own result.
    BinaryData response;
    std::filesystem::path const file = config_directory() / "no_opcode.lua";
    write_text_file(file, "return { run = function(env) return 200, {}, function() end end }");
    response.set_file_name(file.string());
    Value without_opcode = variables();
    // The script is valid and its file exists, so the missing variable is the only cause of the
    // failure.
    without_opcode.get_object().remove("SERVER_OPCODE");
    EXPECT_EQ(listener->execute(caller, &connection, without_opcode, &response), ErrorValue::INVALID_FIELD);
    ASSERT_EQ(connection.sent().size(), 2u);
    EXPECT_EQ(connection.sent()[1].status, 500);
    // The lowest bit, set in the answers to requests with SERVER_OPCODE 1, is missing here.
    EXPECT_EQ(connection.sent()[1].flags, 0x830u);
}

}  // namespace
}  // namespace OrvixLua::Testing
