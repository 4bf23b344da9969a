// The commands on the caller's session and on the server process: a locale set by a command holds for the
// rest of its request and is stored with the session; texts are localized for the session's locale and
// fall back to their name; Restart starts its successor before it stops the server, and neither command
// stops a server that cannot be stopped.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/Records.h"
#include "engine_fixture.h"
#include "session_commands.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_value;
using Testing::RecordingConnection;

constexpr char kSessionCommandsConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "SetLocale": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "SetLocale",
                      "SCHEMA": {"function": true, "writeValue": {}}},
        "LocalizeText": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "LocalizeText",
                         "SCHEMA": {"function": true, "writeValue": {}}},
        "ListActiveSessions": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ListActiveSessions",
                               "SCHEMA": {"function": true, "writeValue": {}}},
        "Restart": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Restart",
                    "SCHEMA": {"function": true, "writeValue": {}}},
        "Shutdown": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Shutdown",
                     "SCHEMA": {"function": true, "writeValue": {}}}
    }
})";

// Localizes the texts of its domain as "<locale>:<name>", followed by the names of their parameters.
class LocaleEcho final : public IOrvixSrvEventLocalizationListener {
public:
    ErrorValue on_request(Context const&, char const* locale, IWritableLocalizable* localizable,
                          String* text) override {
        std::string made = std::string(locale) + ":" + localizable->name();
        ConstValueRef const parameters = static_cast<ILocalizable const*>(localizable)->parameters();
        if (parameters.type() == ValueType::Map || parameters.type() == ValueType::Struct) {
            for (auto const& [name, value] : parameters.get_object().entries()) made += " " + std::string(name);
        }
        *text = String(made.c_str());
        return ErrorValue::SUCCESS;
    }
};

// Notes the host's state at the moment it is handed an answer.
class StateNotingConnection final : public RecordingConnection {
public:
    StateNotingConnection(ExtHost& host, uint32_t socket_id, std::string const& session_id)
        : RecordingConnection(socket_id, session_id), host_(host) {}
    using RecordingConnection::send_answer;
    ErrorValue send_answer(std::shared_ptr<RequestData> request) override {
        states.push_back(host_.host_state());
        return RecordingConnection::send_answer(std::move(request));
    }
    // Written by the run's thread before the answer is recorded, read after it.
    std::vector<HostState> states;

private:
    ExtHost& host_;
};

class SessionCommands : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        write_server_config(kSessionCommandsConfig);
        add_domain("Line");
        listen("Line", echo_);
        SessionData record;
        record.locale = "en-US";
        ASSERT_EQ(host_.sessions().add_session(connection_->session().id(), record), ErrorValue::SUCCESS);
    }

    // One request of the commands over the connection; its server group as answered.
    std::vector<Command> run(std::string const& commands) {
        std::size_t const before = connection_->answer_count();
        start(connection_, decode(R"({"requestType": "ReadWrite", "id": )" + std::to_string(++request_id_) +
                                  R"(, "commands": [)" + commands + "]}"));
        if (!eventually([&] { return connection_->answer_count() == before + 1; })) {
            ADD_FAILURE() << "no answer to " << commands;
            return {};
        }
        CommandGroup const& group = connection_->answer(before)->command_groups.at(kServerDomain);
        std::vector<Command> answered;
        for (std::size_t i = 0; i < group.size(); ++i) answered.push_back(*group[i]);
        return answered;
    }

    // A command called straight through its handler, in a context of its own.
    Command call(ErrorValue (*handler)(CommandHandler&, Context const&, CommandHandlerRequestPtr const&, Command&),
                 Value write, ErrorValue& result, char const* locale = "fr-FR") {
        Command command("Command");
        command.set_write_value(std::move(write));
        Context context;
        context.session().set_locale(locale);
        result = handler(*handler_, context, nullptr, command);
        return command;
    }

    void expect_answered_before_the_stop(std::string const& symbol, int32_t status) {
        host_.exchange_state(HostState::Running);
        std::vector<Command> const answered = run(R"({"symbol": ")" + symbol + R"("})");
        ASSERT_EQ(answered.size(), 1u);
        EXPECT_EQ(answered[0].server_result(), ErrorValue::SUCCESS);
        EXPECT_EQ(connection_->states, std::vector<HostState>{HostState::Running});
        EXPECT_TRUE(eventually([&] { return host_.host_state() == HostState::Stopped; }));
        EXPECT_EQ(host_.lifecycle().stop_status(), status);
    }

    LocaleEcho echo_;
    std::shared_ptr<StateNotingConnection> connection_ =
        std::make_shared<StateNotingConnection>(host_, 55, "session-55");
    int request_id_ = 0;
};

TEST_F(SessionCommands, a_new_locale_holds_for_the_rest_of_the_request_and_is_stored_with_the_session) {
    std::vector<Command> const answered = run(R"(
        {"symbol": "LocalizeText", "writeValue": {"name": "GREETING", "domain": "Line"}},
        {"symbol": "SetLocale", "writeValue": "de-DE"},
        {"symbol": "LocalizeText", "writeValue": {"name": "GREETING", "domain": "Line"}})");
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered[1].server_result(), ErrorValue::SUCCESS);
    EXPECT_STRNE(answered[0].read_value().get_string(), "de-DE:GREETING");
    EXPECT_STREQ(answered[2].read_value().get_string(), "de-DE:GREETING");

    SessionData stored;
    ASSERT_EQ(host_.sessions().get_session_data(connection_->session(), stored), ErrorValue::SUCCESS);
    EXPECT_EQ(stored.locale, "de-DE");
    EXPECT_FALSE(stored.locale_from_client);

    // A session the registry does not know has no record to change.
    Command command("SetLocale");
    command.set_write_value(Value("it-IT"));
    Context stranger;
    stranger.session().set_id("nobody-knows-me");
    EXPECT_EQ(set_locale_command(*handler_, stranger, nullptr, command), ErrorValue::SESSION_NOT_FOUND);
}

TEST_F(SessionCommands, localize_text_takes_a_name_and_a_domain_an_alarm_or_a_message) {
    struct Case {
        char const* write;
        ErrorValue result;
        char const* text;  // null: the read value stays Null
    };
    Case const cases[] = {
        {R"({"name": "GREETING", "domain": "Line"})", ErrorValue::SUCCESS, "fr-FR:GREETING"},
        {R"({"name": "GREETING", "domain": "Line", "params": {"who": "Ann", "when": 1}})", ErrorValue::SUCCESS,
         "fr-FR:GREETING when who"},
        // Parameters that are no object are left out, not refused.
        {R"({"name": "GREETING", "domain": "Line", "params": ["Ann"]})", ErrorValue::SUCCESS, "fr-FR:GREETING"},
        // Nothing localizes the text of a domain without texts: it reads as its name.
        {R"({"name": "UNTOLD", "domain": "Nowhere"})", ErrorValue::SUCCESS, "UNTOLD"},
        {R"({"name": "GREETING"})", ErrorValue::INVALID_TYPE, nullptr},
        {R"({"domain": "Line"})", ErrorValue::INVALID_TYPE, nullptr},
        {R"("GREETING")", ErrorValue::INVALID_TYPE, nullptr},
        {"7", ErrorValue::INVALID_TYPE, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.write);
        ErrorValue result = ErrorValue::FAIL;
        Command const command = call(&localize_text_command, json_value(c.write), result);
        EXPECT_EQ(result, c.result);
        if (c.text == nullptr) {
            EXPECT_EQ(command.read_value().type(), ValueType::Null);
        } else {
            EXPECT_STREQ(command.read_value().get_string(), c.text);
        }
    }

    Message message(Context("Line"), Severity::Info, "MESSAGE_TEXT");
    message.parameters().set_type(ValueType::Map).get_object().insert("count", Value(3));
    Alarm alarm(Context("Line"), "ALARM_TEXT");
    ErrorValue result = ErrorValue::FAIL;
    EXPECT_STREQ(call(&localize_text_command, Value(static_cast<ConstMessageView>(message)), result, "de-DE")
                     .read_value()
                     .get_string(),
                 "de-DE:MESSAGE_TEXT count");
    EXPECT_EQ(result, ErrorValue::SUCCESS);
    EXPECT_STREQ(
        call(&localize_text_command, Value(static_cast<ConstAlarmView>(alarm)), result).read_value().get_string(),
        "fr-FR:ALARM_TEXT");
    EXPECT_EQ(result, ErrorValue::SUCCESS);
}

TEST_F(SessionCommands, the_session_listing_shows_the_callers_request_and_session) {
    std::vector<Command> const answered =
        run(R"({"symbol": "ListActiveSessions", "writeValue": {"readValueJsonLength": true}})");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].server_result(), ErrorValue::SUCCESS);
    ConstValueRef const listed = answered[0].read_value();
    // The listing's own request is in flight while it is made.
    ASSERT_EQ(listed["subscriptions"].size(), 1u);
    for (ConstValueRef const entry : listed["subscriptions"].get_object().values()) {
        EXPECT_STREQ(entry["type"].get_string(), "ReadWrite");
    }
    ConstValueRef const sessions = listed["clients"][""];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_STREQ(sessions[0]["sessionId"].get_string(), "session-...");
    EXPECT_TRUE(sessions[0]["isCurrentSession"].get_bool());
    EXPECT_STREQ(sessions[0]["commands"][0]["symbol"].get_string(), "ListActiveSessions");
}

// The host hands no answer on once it stops: the command's own answer goes out first, then the server stops
// with the command's status.
TEST_F(SessionCommands, the_answer_of_a_shutdown_is_out_before_the_server_stops) {
    expect_answered_before_the_stop("Shutdown", 0);
}

TEST_F(SessionCommands, the_answer_of_a_restart_is_out_before_the_server_stops_with_its_successors_id) {
    host_.lifecycle().restart().set_successor_starter([](std::string const&) { return 4711u; });
    expect_answered_before_the_stop("Restart", 4711);
}

TEST_F(SessionCommands, restart_starts_the_successor_first_and_both_commands_stop_only_a_stoppable_server) {
    struct Case {
        char const* name;
        HostState state;
        bool service;
        uint32_t successor;
        ErrorValue restart;
        bool restart_started;
        int32_t restart_status;
        ErrorValue shutdown;
    };
    // A host that is already stopping takes the stop (and its status) without a second shutdown; a host whose
    // start failed refuses every stop.
    Case const cases[] = {
        {"stopping", HostState::Stopping, false, 4711, ErrorValue::SUCCESS, true, 4711, ErrorValue::SUCCESS},
        {"stopping service", HostState::Stopping, true, 4711, ErrorValue::SUCCESS, false, 0, ErrorValue::SUCCESS},
        {"no successor", HostState::Stopping, false, 0, ErrorValue::UNEXPECTED, true, -1, ErrorValue::SUCCESS},
        // No successor for a server that will not stop.
        {"failed start", HostState::Failed, false, 4711, ErrorValue::UNEXPECTED, false, -1, ErrorValue::UNEXPECTED},
    };
    host_.lifecycle().restart().set_recorded_command_line("--storageDir=\"/tmp/a b\" --silent");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        host_.exchange_state(c.state);
        host_.lifecycle().set_service(c.service);
        // A status no command gives, to see whether a stop was asked for.
        host_.lifecycle().stop(-1);
        std::vector<std::string> started;
        host_.lifecycle().restart().set_successor_starter([&](std::string const& arguments) {
            started.push_back(arguments);
            return c.successor;
        });

        ErrorValue result = ErrorValue::FAIL;
        Command const restart = call(&restart_command, Value(), result);
        EXPECT_EQ(result, c.restart);
        EXPECT_EQ(started.size(), c.restart_started ? 1u : 0u);
        if (c.restart_started) {
            EXPECT_EQ(started.front(), "--storageDir=\"/tmp/a b\" --silent");
        }
        EXPECT_EQ(host_.lifecycle().stop_status(), c.restart_status);
        EXPECT_EQ(std::string(restart.reason()).empty(), c.successor != 0 || c.service);

        call(&shutdown_command, Value(), result);
        EXPECT_EQ(result, c.shutdown);
        EXPECT_EQ(host_.lifecycle().stop_status(), 0);
    }
    // Back to a state whose end the fixture's pool stop expects.
    host_.exchange_state(HostState::Created);
}

}  // namespace
}  // namespace OrvixSrv
