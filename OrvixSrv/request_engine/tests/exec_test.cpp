// Commands that extensions execute through the host, synchronously (exec) and asynchronously (exec_async),
// run by this engine as the host's request runner: what comes back into the caller's commands, the results
// of the refusals, the wait for a request listener that is late or never answers, and the callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "requests/command_bits.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using Testing::AsyncRequestListener;
using Testing::EngineFixture;
using Testing::eventually;
using Testing::RecordingCallback;
using Testing::SyncRequestListener;

// Keeps the group and its response until the test answers it, as a listener that waits for its device would.
class HeldAnswerListener : public IOrvixSrvAsyncRequestListener {
public:
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        std::lock_guard const lock(mutex_);
        context_ = context;
        response_ = response;
        group_ = group;
        return ResultPair();
    }
    bool answers_per_command() const override { return false; }

    bool holds() {
        std::lock_guard const lock(mutex_);
        return response_ != nullptr;
    }
    // Answers every command with 42; what the response answers.
    ResultPair answer() {
        std::lock_guard const lock(mutex_);
        for (std::size_t i = 0; i < group_->size(); ++i) (*group_)[i]->set_read_value(Value(42));
        IAsyncRequestResponse* const response = std::exchange(response_, nullptr);
        return response->done(context_, group_);
    }

private:
    std::mutex mutex_;
    Context context_;
    IAsyncRequestResponse* response_ = nullptr;
    CommandGroup* group_ = nullptr;
};

// Answers each command in place and gives "Line.Mode" an extension result of its own.
class ExtensionResultListener : public SyncRequestListener {
public:
    static constexpr uint32_t kOwnResult = 77;
    void on_request(Context const& context, CommandGroup* group) override {
        SyncRequestListener::on_request(context, group);
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            if (std::string_view(command.mapping()) == "Mode") command.set_extension_result(kOwnResult);
        }
    }
};

CommandGroup group_of(char const* domain, std::vector<char const*> const& symbols) {
    CommandGroup group(domain);
    for (char const* symbol : symbols) group.emplace(symbol);
    return group;
}

class Exec : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        host_.requests().set_exec_runner(handler_);
    }
    // The calling extension's context: its domain, no session.
    Context const caller_{"Line"};
};

TEST_F(Exec, one_command_comes_back_with_its_answer_or_the_reason_it_got_none) {
    add_domain("Line");
    add_domain("Press");
    ExtensionResultListener listener;
    listen("Line", listener);
    struct Case {
        char const* symbol;
        ErrorValue exec;
        ErrorValue result;
        uint32_t extension_result;
        char const* reason;
        char const* read;  // the read value's text, or null for none
    };
    Case const cases[] = {
        {"Line.Speed", ErrorValue::SUCCESS, ErrorValue::SUCCESS, 0, "", "Line.Speed"},
        // The listener's own result marks the command as answered by the extension.
        {"Line.Mode", ErrorValue::SUCCESS, ErrorValue::EXTENSION, ExtensionResultListener::kOwnResult, "", "Line.Mode"},
        // A domain nobody listens for: the domain's name is the reason.
        {"Press.Force", ErrorValue::SUCCESS, ErrorValue::EXTENSION, 2050, "Press", nullptr},
        // A server command's extension result is the outcome of its handler: no EXTENSION over a failure.
        {"Heartbeat", ErrorValue::SUCCESS, ErrorValue::SESSION_NOT_FOUND, 4103, "", nullptr},
        // Nothing ran: the command stays with the caller.
        {"Nowhere.Thing", ErrorValue::UNEXPECTED, ErrorValue::INVALID_SYMBOL, 0, "", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.symbol);
        Command command(c.symbol);
        EXPECT_EQ(host_.requests().exec(caller_, &command), c.exec);
        EXPECT_STREQ(command.name(), c.symbol);
        EXPECT_EQ(command.result(), c.result);
        EXPECT_EQ(command.extension_result(), c.extension_result);
        EXPECT_STREQ(command.reason(), c.reason);
        if (c.read != nullptr) {
            EXPECT_STREQ(command.read_value().get_string(), c.read);
        } else {
            EXPECT_EQ(command.read_value().type(), ValueType::Null);
        }
    }
    EXPECT_EQ(listener.calls.load(), 2);
}

TEST_F(Exec, a_group_for_a_domain_without_request_listeners_names_the_domain_in_every_command) {
    add_domain("Line");
    CommandGroup group = group_of("Line", {"Line.Speed", "Line.Mode", "Line.Count"});
    Context context = caller_;
    EXPECT_EQ(host_.requests().exec(context, &group), ErrorValue::SUCCESS);
    EXPECT_STREQ(context.domain(), "Line");
    ASSERT_EQ(group.size(), 3u);
    EXPECT_NE(group.mapper()->state_flags() & static_cast<uint32_t>(CommandGroupFlag::ServerError), 0u);
    for (std::size_t i = 0; i < group.size(); ++i) {
        EXPECT_EQ(group[i]->extension_result(), 2050u) << i;
        EXPECT_STREQ(group[i]->reason(), "Line") << i;
    }
}

TEST_F(Exec, the_caller_waits_for_every_listener_of_the_domain_in_turn) {
    add_domain("Line");
    // Each answers from a thread of its own; the second one later than the first.
    AsyncRequestListener quick(false, 1ms);
    AsyncRequestListener slow(true, 30ms);
    listen("Line", quick);
    listen("Line", slow);
    CommandGroup group = group_of("Line", {"Line.Speed", "Line.Mode"});
    Context context = caller_;
    EXPECT_EQ(host_.requests().exec(context, &group), ErrorValue::SUCCESS);
    // The group is back only once both have answered: the second listener is not left writing into it.
    EXPECT_EQ(quick.answer_times().size(), 1u);
    EXPECT_EQ(slow.answer_times().size(), 1u);
    ASSERT_EQ(group.size(), 2u);
    EXPECT_EQ(group[0]->read_value().get_int32(), 7);
    EXPECT_EQ(group[1]->result(), ErrorValue::SUCCESS);
}

TEST_F(Exec, a_listener_that_never_answers_ends_the_run_at_the_limit_and_its_late_answer_is_dropped) {
    add_domain("Line");
    host_.requests().set_exec_listener_limit(50ms);
    HeldAnswerListener listener;
    listen("Line", listener);

    CommandGroup group = group_of("Line", {"Line.Speed", "Line.Mode"});
    Context context = caller_;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(host_.requests().exec(context, &group), ErrorValue::SESSION_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // The commands are still with the listener.
    EXPECT_TRUE(group.empty());
    ASSERT_TRUE(listener.holds());
    // The run is gone; the answer reaches what the run left alive for it, and nothing else.
    EXPECT_EQ(listener.answer().result(), ErrorValue::IGNORE);

    Command command("Line.Count");
    EXPECT_EQ(host_.requests().exec(caller_, &command), ErrorValue::SESSION_TIMEOUT);
    ASSERT_TRUE(listener.holds());
    EXPECT_EQ(listener.answer().result(), ErrorValue::IGNORE);
}

TEST_F(Exec, refusals_before_the_run) {
    add_domain("Line");
    Command command("Line.Speed");
    CommandGroup group = group_of("Line", {"Line.Speed"});
    Context context = caller_;
    EXPECT_EQ(host_.requests().exec(caller_, static_cast<Command*>(nullptr)), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(host_.requests().exec(context, static_cast<CommandGroup*>(nullptr)), ErrorValue::INVALID_PARAMETER);
    for (HostState const state : {HostState::Stopping, HostState::Stopped}) {
        host_.exchange_state(state);
        EXPECT_EQ(host_.requests().exec(caller_, &command), ErrorValue::FINISHED);
        EXPECT_EQ(host_.requests().exec(context, &group), ErrorValue::FINISHED);
    }
    // Untouched.
    EXPECT_STREQ(command.name(), "Line.Speed");
    EXPECT_EQ(group.size(), 1u);
}

TEST_F(Exec, an_asynchronous_run_refused_at_once_tells_the_callback_in_the_callers_thread) {
    add_domain("Line");
    CommandGroup group = group_of("Line", {"Line.Speed"});
    struct Case {
        char const* label;
        bool null_group;
        char const* name;
        HostState state;
        ErrorValue expected;
    };
    Case const cases[] = {
        {"null group", true, "Line", HostState::Created, ErrorValue::INVALID_PARAMETER},
        {"null name", false, nullptr, HostState::Created, ErrorValue::INVALID_PARAMETER},
        {"empty name", false, "", HostState::Created, ErrorValue::INVALID_PARAMETER},
        {"name not loaded", false, "Nobody", HostState::Created, ErrorValue::INVALID_DOMAIN},
        {"stopping", false, "Line", HostState::Stopping, ErrorValue::FINISHED},
        {"stopped", false, "Line", HostState::Stopped, ErrorValue::FINISHED},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        host_.exchange_state(c.state);
        RecordingCallback callback;
        for (auto const mode :
             {AsyncExecCompletionMode::CommandsAnswered, AsyncExecCompletionMode::ConfigurationApplied}) {
            host_.requests().exec_async(caller_, c.null_group ? nullptr : &group, &callback, c.name, mode);
        }
        EXPECT_EQ(callback.results(), (std::vector<ErrorValue>{c.expected, c.expected}));
        EXPECT_EQ(callback.threads(),
                  (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
        // Nothing without a callback either, and no crash.
        host_.requests().exec_async(caller_, c.null_group ? nullptr : &group, nullptr, c.name);
    }
    EXPECT_EQ(group.size(), 1u);
}

TEST_F(Exec, an_asynchronous_run_answers_into_the_callers_group_and_then_tells_the_callback) {
    add_domain("Line");
    AsyncRequestListener listener(false, 5ms);
    listen("Line", listener);
    struct Case {
        char const* label;
        AsyncExecCompletionMode mode;
        bool with_callback;
    };
    // Mode 1 without configuration commands: the callback comes right after the answer.
    Case const cases[] = {
        {"mode 0", AsyncExecCompletionMode::CommandsAnswered, true},
        {"mode 1", AsyncExecCompletionMode::ConfigurationApplied, true},
        {"no callback", AsyncExecCompletionMode::CommandsAnswered, false},
        {"mode 1, no callback", AsyncExecCompletionMode::ConfigurationApplied, false},
    };
    std::size_t runs = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        ++runs;
        CommandGroup group = group_of("Line", {"Line.Speed", "Line.Mode"});
        RecordingCallback callback;
        host_.requests().exec_async(caller_, &group, c.with_callback ? &callback : nullptr, "Line", c.mode);
        ASSERT_TRUE(eventually([&] { return listener.answer_times().size() == runs; }));
        // The answer reaches the caller's group in the listener's thread, before that thread ends.
        listener.join();
        ASSERT_EQ(group.size(), 2u);
        EXPECT_EQ(group[1]->read_value().get_int32(), 7);
        if (c.with_callback) {
            ASSERT_TRUE(eventually([&] { return !callback.results().empty(); }));
            EXPECT_EQ(callback.results(), std::vector<ErrorValue>{ErrorValue::SUCCESS});
            EXPECT_NE(callback.threads()[0], std::this_thread::get_id());
        }
    }
    // An empty group still gets its answer.
    CommandGroup empty("Line");
    RecordingCallback callback;
    host_.requests().exec_async(caller_, &empty, &callback, "Line");
    ASSERT_TRUE(eventually([&] { return !callback.results().empty(); }));
    EXPECT_EQ(callback.results(), std::vector<ErrorValue>{ErrorValue::SUCCESS});
}

// Holds every change it hears of until the test lets it go, as a slow configuration listener would.
class HeldConfigListener : public IOrvixSrvConfigListener {
public:
    ResultPair on_change(Context const&, char const*, char const*) override {
        std::unique_lock lock(mutex_);
        ++heard_;
        heard_changed_.notify_all();
        released_changed_.wait(lock, [this] { return released_; });
        return ResultPair();
    }
    bool wait_heard() {
        std::unique_lock lock(mutex_);
        return heard_changed_.wait_for(lock, Testing::kPatience, [this] { return heard_ > 0; });
    }
    void release() {
        std::lock_guard const lock(mutex_);
        released_ = true;
        released_changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable heard_changed_;
    std::condition_variable released_changed_;
    int heard_ = 0;
    bool released_ = false;
};

// The listeners outlive the host pool's jobs, which the fixture's TearDown ends.
class ExecConfiguration : public Exec {
protected:
    HeldConfigListener listeners_[2];
};

TEST_F(ExecConfiguration, in_completion_mode_1_the_callback_waits_for_the_configuration_work_of_the_request) {
    add_domain("Line");
    host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
        ValueRef(data->configurations["default"])["SYMBOLS"].get_object().insert_or_update(
            "Line.Config", Testing::json_value(R"({"ACCESS": 3, "DOMAIN": "Line", "MAPPING": "Config"})"));
        return ErrorValue::SUCCESS;
    });
    host_.config_handler().reload_configured_symbols();
    JsonSchemaResult compiled =
        JsonSchema::from_text(host_.schema_storage(), SchemaKey{"orvix:line", "Line"}, Testing::kOpenSchema, 0);
    ASSERT_TRUE(compiled.schema) << compiled.result.text();
    host_.config_handler().find_domain_config("Line")->write([&](DataPair* data, UpdateIndex) {
        data->schema = compiled.schema;
        data->configurations["default"] = Testing::json_value(R"({"MODE": "slow"})");
        return ErrorValue::SUCCESS;
    });

    struct Case {
        char const* label;
        AsyncExecCompletionMode mode;
        // Whether the callback has been told while the commit of the change still runs.
        bool told_before_commit;
    };
    Case const cases[] = {
        {"mode 0", AsyncExecCompletionMode::CommandsAnswered, true},
        {"mode 1", AsyncExecCompletionMode::ConfigurationApplied, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        SCOPED_TRACE(c.label);
        HeldConfigListener& listener = listeners_[i];
        Value const settings = Testing::json_value(R"([{"flags": 16, "paths": ["MODE"]}])");
        ASSERT_EQ(host_.register_listener(Context("Line"), &listener, nullptr, &settings), ErrorValue::SUCCESS);
        CommandGroup group("OrvixSrv");
        group.emplace("Line.Config::MODE").set_write_value(Value(c.label));
        RecordingCallback callback;
        host_.requests().exec_async(caller_, &group, &callback, "Line", c.mode);

        ASSERT_TRUE(listener.wait_heard());
        if (c.told_before_commit) {
            EXPECT_TRUE(eventually([&] { return !callback.results().empty(); }));
        } else {
            std::this_thread::sleep_for(30ms);
            EXPECT_TRUE(callback.results().empty());
        }
        listener.release();
        ASSERT_TRUE(eventually([&] { return !callback.results().empty(); }));
        EXPECT_EQ(callback.results(), std::vector<ErrorValue>{ErrorValue::SUCCESS});
        ASSERT_EQ(group.size(), 1u);
        EXPECT_EQ(group[0]->result(), ErrorValue::SUCCESS) << group[0]->reason();
        host_.unregister_listener(Context("Line"), &listener);
    }
}

TEST_F(Exec, unloading_the_calling_extension_tells_its_callback_finished_and_never_again) {
    add_domain("Line");
    add_domain("Press");
    HeldAnswerListener listener;
    listen("Press", listener);
    CommandGroup group = group_of("Press", {"Press.Force"});
    RecordingCallback callback;
    host_.requests().exec_async(caller_, &group, &callback, "Line");
    ASSERT_TRUE(eventually([&] { return listener.holds(); }));

    EXPECT_EQ(host_.extensions().unload_extension("Line", false), ErrorValue::SUCCESS);
    EXPECT_EQ(callback.results(), std::vector<ErrorValue>{ErrorValue::FINISHED});
    listener.answer();
    EXPECT_EQ(group.size(), 1u);
    EXPECT_EQ(callback.results(), std::vector<ErrorValue>{ErrorValue::FINISHED});
}

TEST_F(Exec, the_first_administrator_password_guards_every_group_but_one_flagged_for_it) {
    // Authentication on, and no administrator password set anywhere.
    host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
        ValueRef(data->configurations["default"]).get_object().insert_or_update("REQUIREAUTH", Value(1));
        return ErrorValue::SUCCESS;
    });
    constexpr uint32_t kAdminInit = static_cast<uint32_t>(CommandGroupFlag::AdminInit);
    struct Case {
        char const* label;
        char const* first;  // null for an empty group
        uint32_t flags;
        uint32_t result_before;
        ErrorValue expected;
    };
    Case const cases[] = {
        {"empty", nullptr, 0, 0, ErrorValue::INITIALIZE_PASSWORD},
        {"another command first", "Line.Speed", 0, 5, static_cast<ErrorValue>(5)},
        {"flagged", nullptr, kAdminInit, 7, ErrorValue::SUCCESS},
        {"flagged with commands", "Line.Speed", kAdminInit, 7, ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        CommandGroup group("Line");
        if (c.first != nullptr) group.emplace(c.first);
        group.mapper()->set_state_flags(c.flags);
        group.set_result(c.result_before);
        EXPECT_EQ(host_.requests().check_exec_admin_password(caller_, &group), c.expected);
        // A flagged group is not touched; otherwise the answer is the group's result.
        EXPECT_EQ(group.result(), c.flags != 0 ? c.result_before : static_cast<uint32_t>(c.expected));
    }
    CommandGroup group;
    Context context = caller_;
    EXPECT_EQ(host_.requests().exec(context, &group), ErrorValue::INITIALIZE_PASSWORD);
    RecordingCallback callback;
    add_domain("Line");
    host_.requests().exec_async(caller_, &group, &callback, "Line");
    EXPECT_EQ(callback.results(), std::vector<ErrorValue>{ErrorValue::INITIALIZE_PASSWORD});
}

// Answers every read with the list [1, 2, 3] and remembers what it was asked; marks the paging handled when
// told to.
class ListListener : public IOrvixSrvRequestListener {
public:
    void on_request(Context const&, CommandGroup* group) override {
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            asked.push_back(Testing::json_text(command.write_value()) + (command.has_paging() ? " paged" : ""));
            command.set_read_value(Testing::json_value("[1, 2, 3]"));
            if (handles_paging) {
                command.set_options(static_cast<CommandOption>(static_cast<uint32_t>(command.options()) |
                                                               CommandBits::kOptionPagingHandled));
            }
        }
    }
    std::vector<std::string> asked;
    bool handles_paging = false;
};

TEST_F(Exec, a_paged_write_is_turned_into_a_write_of_the_whole_value_read_first) {
    add_domain("Line");
    add_domain("Press");
    ListListener listener;
    listen("Line", listener);
    auto paged_write = [](char const* symbol) {
        Command command(symbol);
        command.set_write_value(Testing::json_value("[9]"));
        *command.paging() = Testing::json_value(R"({"offset": 1, "limit": 1})");
        command.mapper()->set_state_flags(command.mapper()->state_flags() | kCommandStateWriteGiven);
        return command;
    };

    // The read carries neither the page nor a write value; the page lands at its place in the whole value.
    Command merged = paged_write("Line.Count");
    EXPECT_EQ(host_.config_access().read_for_paged_write(caller_, merged), ResultPair());
    EXPECT_EQ(Testing::json_text(merged.write_value()), "[1,9,3]");
    EXPECT_EQ(listener.asked, (std::vector<std::string>{"null"}));

    // A domain that pages itself takes the page as it is.
    listener.handles_paging = true;
    Command handled = paged_write("Line.Count");
    EXPECT_EQ(host_.config_access().read_for_paged_write(caller_, handled), ResultPair());
    EXPECT_EQ(Testing::json_text(handled.write_value()), "[9]");
    EXPECT_NE(static_cast<uint32_t>(handled.options()) & CommandBits::kOptionPagingHandled, 0u);

    // A read nobody answers is the failure, with its reason.
    Command unanswered = paged_write("Press.Force");
    EXPECT_EQ(host_.config_access().read_for_paged_write(caller_, unanswered),
              ResultPair(ErrorValue::EXTENSION, "Press"));
    EXPECT_EQ(Testing::json_text(unanswered.write_value()), "[9]");
}

}  // namespace
}  // namespace OrvixSrv
