// ConfirmAlarm and CreateEvent: what each sends, and what it refuses to send. A client's event goes out with
// the times a version-2.0 command stamps, a payloadType that is no number is refused, a configuration hint is
// confirmed by sending it again, an alarm without a provider is refused with how its raiser confirms it, a
// publish is one session's at a time, and a language reload reads only below the domain's own extension
// directory.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Helper/directory.h"
#include "OrvixSrv/Records.h"
#include "alarm_event_commands.h"
#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::eventually;
using Testing::IdleExtension;
using Testing::json_value;

// Calls the event and alarm commands straight through call() and judges them by the returned
// value, the reason left in last_ and the events that reach the sent_ listener. Delivery runs on
// the listener's strand, so a test notes sent_.events().size() before a call and then asks
// nth_sent or sent_since for what came after that index. kMarkEvent is the event sent_since puts
// behind the others: once it has arrived, what is absent before it was not sent.
constexpr char kMarkEvent[] = "MARK";

// Keeps every event it is sent, in the order of its strand.
class SentEvents final : public IOrvixSrvEventListener {
public:
    // The lock is needed because the listener's strand appends here while the test thread polls
    // events().
    ErrorValue on_change(Context const&, Event event, String) override {
        std::lock_guard const lock(mutex_);
        events_.push_back(std::move(event));
        return ErrorValue::SUCCESS;
    }
    // Returns a copy made under the lock. A reference would let the caller read the vector while
    // on_change appends and perhaps reallocates it.
    std::vector<Event> events() const {
        std::lock_guard const lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The alarm provider of a domain: answers what it is told to, and keeps the name of what it confirmed.
class Provider final : public IOrvixSrvAlarmProviderListener {
public:
    // The name is kept whatever the answer is, so a test can tell a provider that refused from one
    // that was not asked.
    ErrorValue on_confirm(Context const&, Alarm* alarm) override {
        confirmed.push_back(alarm->name());
        return answer;
    }
    // A refusal by default: confirming a recorded hint yields SUCCESS, so INSUFFICIENT_ACCESS
    // shows that the provider decided.
    ErrorValue answer = ErrorValue::INSUFFICIENT_ACCESS;
    std::vector<std::string> confirmed;
};

// A received time of 0 means the event carries none, which is what a version-2.0 command looks for
// before it stamps. The domain is Line for each event built here, whatever its payload names.
Event event_of(char const* name, Value payload, Timestamp received = Timestamp(0)) {
    Event event(Context("Line"), name);
    event.set_time_received(received);
    event.set_payload(std::move(payload));
    return event;
}

// The domain Line decides who may confirm this alarm: without a provider listening there,
// confirm_alarm_command refuses it. A raised time of 0 counts as not given.
Value alarm_payload(char const* name, Timestamp raised) {
    Alarm alarm(Context("Line"), name);
    alarm.set_time_raised(raised);
    return Value(static_cast<ConstAlarmView>(alarm));
}

Value message_payload(char const* name, Timestamp raised) {
    Message message(Context("Line"), Severity::Info, name);
    message.set_time_raised(raised);
    return Value(static_cast<ConstMessageView>(message));
}

class AlarmEventCommands : public EngineFixture {
protected:
    // The base fixture comes first because the domain and the listener are added to what it sets
    // up. sent_ listens as Logger, a domain of its own, and still receives the events of Line and
    // of the server domain.
    void SetUp() override {
        EngineFixture::SetUp();
        add_domain("Logger");
        listen("Logger", sent_);
    }

    // The handler called straight, for a caller of that session; the command keeps its reason.
    ErrorValue call(ErrorValue (*handler)(CommandHandler&, Context const&, CommandHandlerRequestPtr const&, Command&),
                    Value write, char const* session = "session-a", double version = 1.0) {
        // A fresh command for each call, so a reason left by an earlier refusal cannot show up in
        // the check of the next call.
        last_ = Command("Command");
        last_.set_version(version);
        last_.set_write_value(std::move(write));
        Context context;
        // The session id is what the publish rules compare, so two calls with different ids act as
        // two clients.
        context.session().set_id(session);
        // The request is null here, so a handler tested this way must get by with the context and
        // the command alone.
        return handler(*handler_, context, nullptr, last_);
    }

    // The names of the events sent since `from`, once a mark sent after the call has arrived: an event the
    // call sent comes before the mark, on the listener's strand.
    std::vector<std::string> sent_since(std::size_t from) {
        Event const mark = event_of(kMarkEvent, message_payload(kMarkEvent, Timestamp::now()));
        // The mark goes to the host directly and not through create_event_command, so it arrives
        // even when the handler refuses everything the test gives it.
        host_.send(Context("Line"), static_cast<ConstEventView>(mark), EventLifetime::Persistent);
        std::vector<std::string> names;
        if (!eventually([&] {
                std::vector<Event> const all = sent_.events();
                // The names are rebuilt on each poll from a new copy of the events. Without the
                // clear, a second poll would list the first poll's names again.
                names.clear();
                for (std::size_t i = from; i < all.size(); ++i) names.emplace_back(all[i].name());
                // The last name is tested. For example, with from = 3 and five events stored, the
                // names are events 3 and 4; if event 4 is the mark, event 3 is the one returned.
                // Take `from` after any earlier mark has arrived, or that older mark is counted as
                // an event.
                return !names.empty() && names.back() == kMarkEvent;
            })) {
            ADD_FAILURE() << "the mark never arrived";
        }
        // After a timeout the list can be empty, and pop_back on an empty vector is undefined.
        if (!names.empty()) names.pop_back();
        return names;
    }

    // The write value as the request protocol reads it from a client's command.
    Value client_write(std::string const& json) {
        // The text is spliced in as raw JSON, so a string must bring its own quotes. The request
        // holds one command, which is why the first group's first entry is the one wanted.
        std::shared_ptr<RequestData> const request =
            decode(R"({"requestType": "ReadWrite", "commands": [{"symbol": "Sent", "writeValue": )" + json + "}]}");
        // A request that does not decode, or holds no commands, gives an empty value, so the test
        // fails on its expectations and not on a null pointer.
        if (request == nullptr || request->command_groups.empty()) return Value();
        return Value(std::as_const(*request->command_groups.begin()->second[0]).write_value());
    }

    // The last event sent, once `count` have arrived.
    Event nth_sent(std::size_t index) {
        // The index counts from 0, so index 0 waits for a size of at least 1. On a timeout a
        // default event is returned, where at() would throw.
        if (!eventually([&] { return sent_.events().size() > index; })) return Event();
        return sent_.events().at(index);
    }

    // Grows through the whole test and is not cleared, so positions are taken relative to its size
    // before a call.
    SentEvents sent_;
    Command last_;
};

TEST_F(AlarmEventCommands, version_2_stamps_the_times_an_event_lacks_and_version_1_sends_them_as_given) {
    // The int64_t operand makes the product 64-bit: 1.7e18 nanoseconds would overflow an int. The
    // moment lies well before the test runs, so it cannot be mistaken for a fresh stamp.
    Timestamp const given(int64_t{1'700'000'000} * 1'000'000'000);
    struct Case {
        char const* name;
        double version;
        Timestamp received;
        bool alarm;
        Timestamp raised;
        bool stamps_received;
        bool stamps_raised;
    };
    // Stamping hangs on the version being exactly 2.0, as the 2.1 row shows, and on the received
    // time being 0. In "v2 raised kept" the received time is 0 and gets stamped, while the raised
    // time is already set and stays as given.
    Case const cases[] = {
        {"v2 alarm", 2.0, Timestamp(0), true, Timestamp(0), true, true},
        {"v2 message", 2.0, Timestamp(0), false, Timestamp(0), true, true},
        {"v2 raised kept", 2.0, Timestamp(0), true, given, true, false},
        // A received time the client gave keeps a payload without its time raised as it is.
        {"v2 received given", 2.0, given, true, Timestamp(0), false, false},
        {"v1", 1.0, Timestamp(0), true, Timestamp(0), false, false},
        {"v2.1", 2.1, Timestamp(0), false, Timestamp(0), false, false},
    };
    // Each case sends exactly one event and no mark is sent in this test, so the case number is
    // also the position in sent_.
    std::size_t index = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Value const payload = c.alarm ? alarm_payload("PAYLOAD", c.raised) : message_payload("PAYLOAD", c.raised);
        Event const event = event_of("STAMPED", payload, c.received);
        Timestamp const before = Timestamp::now();
        ASSERT_EQ(call(&create_event_command, Value(static_cast<ConstEventView>(event)), "session-a", c.version),
                  ErrorValue::SUCCESS);
        // Taken once the call has returned: the stamp is made inside the call, so it must lie
        // between before and after however late the event is delivered.
        Timestamp const after = Timestamp::now();

        Event const sent = nth_sent(index++);
        // Stops the test here if the wrong event or none arrived, before its payload is read as an
        // alarm or a message.
        ASSERT_STREQ(sent.name(), "STAMPED");
        EXPECT_STREQ(sent.domain(), "Line");
        int64_t const received = sent.time_received().nanoseconds();
        ConstValueRef const sent_payload = sent.payload();
        int64_t const raised = c.alarm ? sent_payload.get_alarm().time_raised().nanoseconds()
                                       : sent_payload.get_message().time_raised().nanoseconds();
        if (c.stamps_received) {
            EXPECT_GE(received, before.nanoseconds());
            EXPECT_LE(received, after.nanoseconds());
        } else {
            EXPECT_EQ(received, c.received.nanoseconds());
        }
        // A stamped raised time equals the received time to the nanosecond, so both must come from
        // one reading of the clock.
        EXPECT_EQ(raised, c.stamps_raised ? received : c.raised.nanoseconds());
    }
}

TEST_F(AlarmEventCommands, create_event_refuses_what_is_no_event_and_the_servers_own_hints) {
    std::size_t const mark = sent_.events().size();
    EXPECT_EQ(call(&create_event_command, Value(7)), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(call(&create_event_command, Value("EVENT")), ErrorValue::INVALID_PARAMETER);

    // Has the same shape as the hint that the confirm tests record successfully: server domain,
    // waiting alarm, CONFIGURATION_HINT. The refusal is therefore about who sends it, not about a
    // malformed event.
    Alarm hint(Context(kServerDomain), "PLANTED_HINT");
    hint.set_confirmation_state(AlarmConfirmationState::Wait);
    Event planted(Context(kServerDomain), "CONFIGURATION_HINT");
    planted.set_payload(Value(static_cast<ConstAlarmView>(hint)));
    EXPECT_EQ(call(&create_event_command, Value(static_cast<ConstEventView>(planted))), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(last_.reason(), "CONFIGURATION_HINT events are raised by the server only.");

    EXPECT_TRUE(sent_since(mark).empty());
    // The error code alone would not show this: the refusal must also come before the hint is
    // recorded.
    EXPECT_FALSE(host_.config_handler().configuration_hint("PLANTED_HINT").has_value());
}

TEST_F(AlarmEventCommands, one_session_publishes_at_a_time_and_only_it_ends_the_publish) {
    // Held by reference, like the counter below, so each check reads the state as the latest call
    // left it.
    PublishState const& publish = host_.config_handler().publish_state();
    std::atomic<int32_t> const& internal = host_.config_handler().internal_change_count();
    auto const event = [](char const* name) {
        return Value(static_cast<ConstEventView>(event_of(name, message_payload(name, Timestamp::now()))));
    };
    std::size_t const mark = sent_.events().size();

    // The end of a publish nobody holds is only sent.
    EXPECT_EQ(call(&create_event_command, event("PROJECT_PUBLISHED"), "session-b"), ErrorValue::SUCCESS);
    EXPECT_EQ(call(&create_event_command, event("PROJECT_PUBLISH_START"), "session-a"), ErrorValue::SUCCESS);
    EXPECT_EQ(publish.publishing_session(), "session-a");
    EXPECT_EQ(internal.load(), 1);

    // While session-a holds the publish, session-b can neither start one nor end it. The same end
    // event from session-b succeeded above because nobody held the publish then.
    EXPECT_EQ(call(&create_event_command, event("PROJECT_PUBLISH_START"), "session-b"), ErrorValue::FILE_IN_USE);
    EXPECT_STREQ(last_.reason(), "CLIENT_ALREADY_PUBLISHING");
    EXPECT_EQ(call(&create_event_command, event("PROJECT_PUBLISHED"), "session-b"), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(publish.publishing_session(), "session-a");

    EXPECT_EQ(call(&create_event_command, event("PROJECT_PUBLISHED"), "session-a"), ErrorValue::SUCCESS);
    EXPECT_EQ(publish.publishing_session(), "");
    // Back to 0 after one accepted start and one accepted end. Had the refused start of session-b
    // been counted too, 1 would remain.
    EXPECT_EQ(internal.load(), 0);

    // The two refused events are missing: the list is session-b's unheld end, then session-a's
    // start and end.
    EXPECT_EQ(sent_since(mark),
              (std::vector<std::string>{"PROJECT_PUBLISHED", "PROJECT_PUBLISH_START", "PROJECT_PUBLISHED"}));
}

// A client names the payload's kind by number: a text would read as 0 and turn an alarm into a message
// dated 1970. What a version-2.0 command sends carries the moment it arrived.
TEST_F(AlarmEventCommands, a_client_event_goes_out_stamped_and_a_payload_type_that_is_no_number_is_refused) {
    constexpr char kRefusal[] = "payloadType must be a number, 0 for a message or 1 for an alarm, not ";
    struct Case {
        char const* payload_type;
        ErrorValue result;
        // The kind of payload sent; Null when nothing is sent.
        ValueType sent;
    };
    // The number's value counts, not its spelling: 1.0 is an alarm just like 1, while "1" in
    // quotes is a text and refused.
    Case const cases[] = {
        {R"("Alarm")", ErrorValue::INVALID_PARAMETER, ValueType::Null},
        {R"("1")", ErrorValue::INVALID_PARAMETER, ValueType::Null},
        {"true", ErrorValue::INVALID_PARAMETER, ValueType::Null},
        {"null", ErrorValue::INVALID_PARAMETER, ValueType::Null},
        {R"({"kind":1})", ErrorValue::INVALID_PARAMETER, ValueType::Null},
        {"1", ErrorValue::SUCCESS, ValueType::Alarm},
        {"1.0", ErrorValue::SUCCESS, ValueType::Alarm},
        {"0", ErrorValue::SUCCESS, ValueType::Message},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.payload_type);
        std::size_t const mark = sent_.events().size();
        // Neither a received nor a raised time is given, so the 2.0 command has to fill in both.
        // The payload stays the same in each case, so payloadType alone decides between alarm and
        // message.
        Value const write =
            client_write(R"({"name": "LINE_ALARM", "domain": "Line", "payloadType": )" + std::string(c.payload_type) +
                         R"(, "payload": {"name": "OVERHEAT", "domain": "Line", "id": 7, "severity": 3,
                                         "confirmationState": 2}})");
        Timestamp const before = Timestamp::now();
        EXPECT_EQ(call(&create_event_command, write, "session-a", 2.0), c.result);
        if (c.sent == ValueType::Null) {
            // The reason repeats the refused value as JSON, quotes included, so the case text can
            // be appended as it stands. The object case is written without spaces to match.
            EXPECT_EQ(last_.reason(), kRefusal + std::string(c.payload_type));
            EXPECT_TRUE(sent_since(mark).empty());
            continue;
        }
        EXPECT_STREQ(last_.reason(), "");
        // Waits until the event is in sent_, so the size the next case takes as its mark already
        // includes it.
        Event const sent = nth_sent(mark);
        ASSERT_STREQ(sent.name(), "LINE_ALARM");
        ConstValueRef const payload = sent.payload();
        ASSERT_EQ(payload.type(), c.sent);
        int64_t const received = sent.time_received().nanoseconds();
        EXPECT_GE(received, before.nanoseconds());
        EXPECT_EQ(c.sent == ValueType::Alarm ? payload.get_alarm().time_raised().nanoseconds()
                                             : payload.get_message().time_raised().nanoseconds(),
                  received);
        if (c.sent == ValueType::Alarm) {
            EXPECT_EQ(payload.get_alarm().id(), 7);
            // The client's confirmationState 2 is read as Wait.
            EXPECT_EQ(payload.get_alarm().confirmation_state(), AlarmConfirmationState::Wait);
        }
    }
}

class LanguageReload : public AlarmEventCommands {
protected:
    void SetUp() override {
        AlarmEventCommands::SetUp();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/orvix-reload-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (char const* directory : {"/ext", "/ext/lang", "/other"}) {
            ASSERT_TRUE(File::create_directories(root_ + directory));
        }
        // The link's own path lies below /ext but leads to /other, so a check on the path's text
        // alone would let it through.
        ASSERT_EQ(::symlink((root_ + "/other").c_str(), (root_ + "/ext/escape").c_str()), 0);
        // The same texts lie in both directories. A reload that wrongly read /other would
        // therefore load "Hallo" as well, and hello() would show it.
        for (char const* directory : {"/ext/lang", "/other"}) {
            std::ofstream(root_ + directory + "/Line.Language.de-DE.json")
                << R"({"locale": "de-DE", "localizedText": {"HELLO": "Hallo"}})";
        }

        Value entry = json_value(R"({"NAME": "Line"})");
        // PATH is the extension's directory, the one that a reload's directory is measured
        // against.
        entry.get_object().insert_or_update("PATH", Value(std::string_view(root_ + "/ext")));
        auto domain = std::make_shared<IdleExtension>(GuardedDomainData("Line", entry));
        domain->set_state(DomainState::Initialized);
        DomainEntry record;
        record.extension_name = "Line";
        record.status = DomainEntryStatus::Online;
        record.domain = domain;
        // The registry's mutex is held while its entry is changed, and until SetUp ends.
        MutexLock const lock(host_.domain_registry().mutex());
        host_.domain_registry().upsert_domain_entry("Line", std::move(record));
    }
    void TearDown() override {
        AlarmEventCommands::TearDown();
        File::remove_directory(root_, 0);
    }

    // The event itself belongs to Line in each case. The domain to reload is named in the payload,
    // which is how a case can ask for one that does not exist.
    Value reload(char const* domain, std::string const& directory) {
        Value payload = json_value("{}");
        payload.get_object().insert_or_update("domain", Value(domain));
        payload.get_object().insert_or_update("directory", Value(std::string_view(directory)));
        return Value(static_cast<ConstEventView>(event_of("REFRESH_LOCALIZATIONS", payload)));
    }
    std::string hello() { return host_.events().find_language_text("de-DE", "Line", "HELLO").text; }

    std::string root_;
};

TEST_F(LanguageReload, a_reload_reads_only_below_the_extension_directory_and_only_in_creator_or_ide_mode) {
    struct Case {
        char const* what;
        bool creator;
        char const* domain;
        std::string directory;
        ErrorValue result;
        bool sent;
        char const* reason;
    };
    // The "inside" case must stay last: the texts it loads remain in the host, so a case after it
    // would find "Hallo" whatever it did itself. "up and out" starts with the extension's path as
    // text and leaves it only once the .. is resolved.
    Case const cases[] = {
        // Outside creator and IDE mode the event is only sent, whatever it names.
        {"not in creator mode", false, "Line", root_ + "/other", ErrorValue::SUCCESS, true, ""},
        {"elsewhere", true, "Line", root_ + "/other", ErrorValue::INVALID_PATH, false,
         "The language directory must lie inside the directory of the domain's extension."},
        {"out through a link", true, "Line", root_ + "/ext/escape", ErrorValue::INVALID_PATH, false,
         "The language directory must lie inside the directory of the domain's extension."},
        {"up and out", true, "Line", root_ + "/ext/../other", ErrorValue::INVALID_PATH, false,
         "The language directory must lie inside the directory of the domain's extension."},
        {"missing", true, "Line", root_ + "/ext/none", ErrorValue::INVALID_PATH, false,
         "The language directory must lie inside the directory of the domain's extension."},
        {"unknown domain", true, "Nowhere", root_ + "/ext/lang", ErrorValue::INVALID_DOMAIN, false,
         "Update language failed. Domain 'Nowhere' not initialized."},
        {"inside", true, "Line", root_ + "/ext/lang", ErrorValue::SUCCESS, true, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        host_.lifecycle().set_creator_mode(c.creator);
        std::size_t const mark = sent_.events().size();
        EXPECT_EQ(call(&create_event_command, reload(c.domain, c.directory)), c.result);
        EXPECT_STREQ(last_.reason(), c.reason);
        EXPECT_EQ(sent_since(mark).size(), c.sent ? 1u : 0u);
        // Only the reload inside the extension's directory gave the domain the texts.
        EXPECT_EQ(hello(), std::string(c.what) == "inside" ? "Hallo" : "");
    }
    host_.lifecycle().set_creator_mode(false);
}

TEST_F(AlarmEventCommands, confirm_alarm_sends_a_hint_confirmed_and_leaves_the_last_word_to_the_provider) {
    EXPECT_EQ(call(&confirm_alarm_command, Value(7)), ErrorValue::INVALID_PARAMETER);
    // Neither a hint nor a provider answers for the alarm.
    EXPECT_EQ(call(&confirm_alarm_command, alarm_payload("LONELY", Timestamp::now())), ErrorValue::INVALID_PARAMETER);

    Alarm hint(Context(kServerDomain), "TEST_HINT");
    hint.set_confirmation_state(AlarmConfirmationState::Wait);
    Event recorded(Context(kServerDomain), "CONFIGURATION_HINT");
    recorded.set_payload(Value(static_cast<ConstAlarmView>(hint)));
    // Recorded in the handler directly, since create_event_command refuses a CONFIGURATION_HINT
    // from a client.
    host_.config_handler().record_configuration_hint(recorded);

    std::size_t const before = sent_.events().size();
    // Carries only a domain and a name, so the recorded hint is found by these. The confirmed
    // state and time checked below are set by the command, not by the caller.
    Alarm asked(Context(kServerDomain), "TEST_HINT");
    EXPECT_EQ(call(&confirm_alarm_command, Value(static_cast<ConstAlarmView>(asked))), ErrorValue::SUCCESS);
    Event const confirmed = nth_sent(before);
    EXPECT_STREQ(confirmed.name(), "CONFIGURATION_HINT");
    ConstAlarmView const alarm = confirmed.payload().get_alarm();
    EXPECT_STREQ(alarm.name(), "TEST_HINT");
    EXPECT_EQ(alarm.confirmation_state(), AlarmConfirmationState::Confirmed);
    EXPECT_NE(alarm.time_confirmed().nanoseconds(), 0);

    // A provider of the alarm's domain decides, hint or not.
    Provider provider;
    listen(kServerDomain, provider);
    // The same alarm was confirmed with SUCCESS a moment ago. With a provider listening on the
    // server domain, its refusal outweighs the recorded hint.
    EXPECT_EQ(call(&confirm_alarm_command, Value(static_cast<ConstAlarmView>(asked))), ErrorValue::INSUFFICIENT_ACCESS);
    add_domain("Line");
    Provider line;
    line.answer = ErrorValue::SUCCESS;
    listen("Line", line);
    // This alarm was refused at the start of the test; the provider now listening on Line makes
    // the difference.
    EXPECT_EQ(call(&confirm_alarm_command, alarm_payload("LONELY", Timestamp::now())), ErrorValue::SUCCESS);
    EXPECT_EQ(provider.confirmed, std::vector<std::string>{"TEST_HINT"});
    EXPECT_EQ(line.confirmed, std::vector<std::string>{"LONELY"});
}

// A client's alarm arrives as an object and is confirmed as the alarm it describes. Clients have no alarm
// provider: the refusal says how the raiser confirms its own alarm.
TEST_F(AlarmEventCommands, confirm_alarm_takes_a_clients_object_and_names_a_missing_provider) {
    Alarm hint(Context(kServerDomain), "TEST_HINT");
    hint.set_confirmation_state(AlarmConfirmationState::Wait);
    Event recorded(Context(kServerDomain), "CONFIGURATION_HINT");
    recorded.set_payload(Value(static_cast<ConstAlarmView>(hint)));
    host_.config_handler().record_configuration_hint(recorded);
    add_domain("Press");
    Provider press;
    press.answer = ErrorValue::SUCCESS;
    listen("Press", press);

    constexpr char kNoAlarm[] = "ConfirmAlarm takes an alarm: an object with name, domain and confirmationState.";
    struct Case {
        char const* write;
        ErrorValue result;
        char const* reason;
        // The configuration hint went out confirmed.
        bool hint_sent;
    };
    // The fourth object names Press, which has a provider, but lacks confirmationState and so does
    // not count as an alarm. The second shows that a provider's confirmation sends no event by
    // itself.
    Case const cases[] = {
        {R"({"name": "TEST_HINT", "domain": "OrvixSrv", "confirmationState": 2})", ErrorValue::SUCCESS, "", true},
        {R"({"name": "JAM", "domain": "Press", "id": 4, "confirmationState": 2})", ErrorValue::SUCCESS, "", false},
        {R"({"name": "JAM", "domain": "Line", "id": 4, "confirmationState": 2})", ErrorValue::INVALID_PARAMETER,
         "The domain 'Line' has no alarm provider to confirm the alarm: its raiser confirms it by sending it again "
         "with CreateEvent, confirmationState 3 and timeConfirmed.",
         false},
        {R"({"name": "JAM", "domain": "Press", "id": 4})", ErrorValue::INVALID_PARAMETER, kNoAlarm, false},
        {"5", ErrorValue::INVALID_PARAMETER, kNoAlarm, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.write);
        std::size_t const mark = sent_.events().size();
        EXPECT_EQ(call(&confirm_alarm_command, client_write(c.write)), c.result);
        EXPECT_STREQ(last_.reason(), c.reason);
        EXPECT_EQ(sent_since(mark),
                  c.hint_sent ? std::vector<std::string>{"CONFIGURATION_HINT"} : std::vector<std::string>{});
    }
    // One entry though two cases name JAM in Press: the one without confirmationState was refused
    // before the provider was asked.
    EXPECT_EQ(press.confirmed, std::vector<std::string>{"JAM"});
}

}  // namespace
}  // namespace OrvixSrv
