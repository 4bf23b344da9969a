// The server domain's event commands through the whole request path: a client's connection subscribes,
// receives the events its filter lets through, updates and ends its subscription, and asks for the event list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;
using Testing::RecordingConnection;

// DEFAULTEVENTEXTENSION decides which domain's listener answers ListEvents. Only the paging test
// adds a "Logger" domain, so the same command fails in the test before it. REQUIREAUTH is 0
// because the commands are sent without any login.
constexpr char kConfig[] = R"({
    "REQUIREAUTH": 0,
    "DEFAULTEVENTEXTENSION": "Logger",
    "SYMBOLS": {
        "ListEvents": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ListEvents"},
        "SubscribeEvents": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "SubscribeEvents"},
        "UnsubscribeEvents": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "UnsubscribeEvents"},
        "UpdateEventsSubscription": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "UpdateEventsSubscription"}
    }
})";

class EventCommands : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        // The SYMBOLS table has to be in the default configuration before the symbols are reloaded
        // below, as the reload is what makes the four command names usable in requests.
        host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(kConfig);
            return ErrorValue::SUCCESS;
        });
        host_.config_handler().reload_configured_symbols();
        // A request is started with the connection in hand, but a raised event comes with none, so
        // the host has to know the connection by its socket id.
        host_.sessions().register_socket(connection_->session().socket_id(), connection_);
    }

    // One command of the server domain; answers its result.
    ErrorValue run(std::string const& command) {
        // Answers and events land in the same list. The count taken here is the index of the
        // coming answer, and the wait below expects exactly one new entry, so no event may be
        // raised while a command runs.
        std::size_t const before = connection_->answer_count();
        start(connection_, decode(R"({"requestType": "ReadWrite", "id": )" + std::to_string(++request_id_) +
                                  R"(, "customerData": "cd", "commands": [)" + command + "]}"));
        if (!eventually([&] { return connection_->answer_count() == before + 1; })) {
            ADD_FAILURE() << "no answer to " << command;
            // Returning here keeps the code below from reading an answer that never came.
            return ErrorValue::FAIL;
        }
        Command const& answered = command_of(*connection_->answer(before), kServerDomain);
        return answered.server_result();
    }

    // The events the connection has been sent since `from`, as "<subscription id> <customer data> <name>".
    std::vector<std::string> events(std::size_t from) {
        std::vector<std::string> found;
        for (std::size_t i = from; i < connection_->answer_count(); ++i) {
            auto const answer = connection_->answer(i);
            // Answers to commands sit between the events and are skipped.
            if (answer->request_type != RequestData::kEvent) continue;
            found.push_back(std::to_string(static_cast<int>(answer->id)) + " " + answer->customer_data + " " +
                            command_of(*answer, kServerDomain).read_value()["name"].get_string());
        }
        return found;
    }

    // The tests read events() straight after this without waiting, so they rely on the event
    // having been delivered when send returns.
    void raise(char const* name) {
        Message const message(Context("Line"), Severity::Info, name);
        host_.send(Context("Line"), static_cast<ConstMessageView>(message), EventLifetime::Persistent);
    }

    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>(77, "session-77");
    // Apart from the subscription ids, which a request may not reuse.
    int request_id_ = 100;
};

// The client form carries the paging members beside the command's own.
constexpr char kHotFilter[] = R"([{"path": "name", "comparator": "==", "value": "HOT"}])";
constexpr char kColdFilter[] = R"([{"path": "name", "comparator": "==", "value": "COLD"}])";

TEST_F(EventCommands, a_connection_subscribes_updates_and_unsubscribes) {
    // The write value is the subscription id, which comes back as the id of each event, together
    // with the "cd" that run() sends as customer data.
    EXPECT_EQ(run(std::string(R"({"symbol": "SubscribeEvents", "writeValue": 5, "filter": )") + kHotFilter + "}"),
              ErrorValue::SUCCESS);
    EXPECT_EQ(run(R"({"symbol": "SubscribeEvents", "writeValue": 6,
                      "filter": [{"path": "name", "comparator": "~", "value": 1}]})"),
              ErrorValue::PAGING);
    // A refused filter must not leave a half-made subscription behind.
    EXPECT_FALSE(host_.events().has_event_subscription(77, 6));

    std::size_t const mark = connection_->answer_count();
    raise("COLD");
    raise("HOT");
    // COLD was raised first, so a single HOT entry shows that the filter held it back.
    EXPECT_EQ(events(mark), (std::vector<std::string>{"5 cd HOT"}));

    // The id is taken as an integer; an unknown one is refused.
    EXPECT_EQ(
        run(std::string(R"({"symbol": "UpdateEventsSubscription", "writeValue": 5.7, "filter": )") + kColdFilter + "}"),
        ErrorValue::SUCCESS);
    // The 5.7 above was cut to 5, not rounded: id 6 was never subscribed and would have been
    // refused as 9 is here.
    EXPECT_EQ(
        run(std::string(R"({"symbol": "UpdateEventsSubscription", "writeValue": 9, "filter": )") + kColdFilter + "}"),
        ErrorValue::INVALID_PARAMETER);
    std::size_t const updated = connection_->answer_count();
    raise("HOT");
    raise("COLD");
    // The update replaced the filter and did not add to it: HOT no longer passes, while id and
    // customer data stay the same.
    EXPECT_EQ(events(updated), (std::vector<std::string>{"5 cd COLD"}));

    // Only an Int names the subscription to end.
    EXPECT_EQ(run(R"({"symbol": "UnsubscribeEvents", "writeValue": 5.0})"), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(run(R"({"symbol": "UnsubscribeEvents", "writeValue": 8})"), ErrorValue::INVALID_PARAMETER);
    // This succeeds only because the refused 5.0 left subscription 5 in place.
    EXPECT_EQ(run(R"({"symbol": "UnsubscribeEvents", "writeValue": 5})"), ErrorValue::SUCCESS);
    std::size_t const ended = connection_->answer_count();
    // COLD passes the last filter, so silence now can only come from the ended subscription.
    raise("COLD");
    EXPECT_TRUE(events(ended).empty());
}

TEST_F(EventCommands, the_event_list_needs_the_default_event_extensions_listener) {
    EXPECT_EQ(run(R"({"symbol": "ListEvents"})"), ErrorValue::INVALID_PARAMETER);
}

// Lists what it was given as filter; marks the paging handled only when told to.
class Lister final : public IOrvixSrvEventListener {
public:
    ErrorValue on_list_events(Context const&, Command& command) override {
        command.read_value().get_vector().push_back() = Value(json_text((*command.paging())["filter"]));
        // The bit is added to the options already set, so none of them is lost.
        if (handles) command.set_options(static_cast<CommandOption>(static_cast<uint32_t>(command.options()) | 0x800));
        return ErrorValue::SUCCESS;
    }
    bool handles = true;
};

TEST_F(EventCommands, the_event_list_is_given_the_clients_paging) {
    add_domain("Logger");
    Lister lister;
    listen("Logger", lister);
    std::string const command = std::string(R"({"symbol": "ListEvents", "limit": 5, "filter": )") + kHotFilter + "}";

    EXPECT_EQ(run(command), ErrorValue::SUCCESS);
    Command const& listed = command_of(*connection_->answer(connection_->answer_count() - 1), kServerDomain);
    // The list holds the filter as one string, hence the escaped quotes. Its keys come back in
    // alphabetical order, not in the order sent.
    EXPECT_EQ(json_text(listed.read_value()), R"(["[{\"comparator\":\"==\",\"path\":\"name\",\"value\":\"HOT\"}]"])");

    lister.handles = false;
    // The listener still returns SUCCESS; the missing mark alone turns the result into PAGING.
    EXPECT_EQ(run(command), ErrorValue::PAGING);
    Command const& refused = command_of(*connection_->answer(connection_->answer_count() - 1), kServerDomain);
    EXPECT_STREQ(refused.reason(), "Expected paging to be handled.");
    // The lister did add its entry, yet the client gets an empty list, not one that ignored its
    // paging.
    EXPECT_EQ(json_text(refused.read_value()), "[]");
}

}  // namespace
}  // namespace OrvixSrv
