// Sessions, messages, alarms and events in their JSON form: round trips through JSON text under the option
// bits that change the form, the members left out or written as null, how an event's payload type decides
// its payload, the member paths of reader errors, and records inside values going through the value
// conversion both ways.

#include "values/json_record_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"
#include "values/json_value_form.h"

#include "json_values.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Whole 100-ns ticks, the resolution of the time texts.
constexpr int64_t kRaised = 1700000000123456700LL;
// Sixty seconds after the raise. The offset is a whole number of 100-ns ticks, so the time
// survives being written as text with seven decimals.
constexpr int64_t kCleared = kRaised + 60000000000LL;
// Ninety seconds after the raise and thirty after the clearing. Three different times make an
// alarm whose time members were swapped on the way compare unequal.
constexpr int64_t kConfirmed = kRaised + 90000000000LL;

// Builds the message that the round trips, the exact-text checks and the conversion test share.
// Its name, domain and parameters appear literally in expected texts further down, so a changed
// value here has to be changed there as well.
Message sample_message() {
    Message message;
    message.set_name("TANK_LOW");
    message.set_domain("plant");
    message.set_severity(Severity::Warning);
    message.set_time_raised(Timestamp(kRaised));
    // The parameters start out empty; ensure_object turns them into an object and returns a view
    // onto it, so the two inserts land in the message itself. One number and one text check that
    // the parameter values keep their types.
    ObjectView const parameters = message.parameters().ensure_object();
    parameters.insert("level", Value(12));
    parameters.insert("unit", Value("m3"));
    return message;
}

// Cleared and confirmed, waiting for nothing, with a state that its times do not give: every alarm member
// has to travel for the copy to compare equal.
Alarm sample_alarm(int32_t id) {
    Alarm alarm;
    alarm.set_name("PUMP_FAULT");
    alarm.set_domain("plant");
    alarm.set_severity(Severity::Error);
    alarm.set_id(id);
    alarm.set_time_raised(Timestamp(kRaised));
    alarm.set_time_cleared(Timestamp(kCleared));
    alarm.set_time_confirmed(Timestamp(kConfirmed));
    alarm.set_confirmation_state(AlarmConfirmationState::Confirmed);
    // Set after the times, because setting a time works out the state anew. Invalid is not what
    // these times lead to, so even the typed form, which drops a state that the times give, has to
    // write it.
    alarm.set_alarm_state(AlarmState::Invalid);
    alarm.set_active(true);
    alarm.parameters().ensure_object().insert("pump", Value("P2"));
    return alarm;
}

Session sample_session() {
    Session session;
    session.set_id("s-1");
    session.set_user("anna");
    session.set_locale("de");
    // Above the largest signed 32-bit number (2147483647) but below the unsigned limit
    // (4294967295), so a reader or writer that handled the id as signed would fail the comparison.
    session.set_socket_id(4000000000u);
    // Two flags at once, so that the form with enum names has to write a list,
    // ["Remote","Persistent"], and the reader has to combine the entries again.
    session.set_endpoint_info(EndpointInfo::Remote | EndpointInfo::Persistent);
    return session;
}

// Wraps any payload in an event with fixed other members. A default Value gives an event without a
// payload, which the writer then leaves out of the JSON.
Event sample_event(Value payload) {
    Event event;
    event.set_name("EVT");
    event.set_domain("plant");
    // One tick (100 ns) later than the raise time, so the text ends in .1234568 where the raise
    // time ends in .1234567. Mixing up the two times, or losing the last digit, becomes visible.
    event.set_time_received(Timestamp(kRaised + 100));
    event.set_session(sample_session());
    event.set_payload(std::move(payload));
    return event;
}

// The flag combinations that change the written form. (The typed form with type names does not read back:
// the typed reader takes type numbers only.)
constexpr JsonFormFlags kRoundTripFlags[] = {
    0,
    kJsonEnumNames,
    kJsonShortNames,
    kJsonEnumNames | kJsonShortNames,
    kJsonTyped,
    kJsonTyped | kJsonShortNames,
    kJsonRequireMembers | kJsonEnumNames,
};

// Writes each sample record under each flag combination, turns the JSON into text and back, reads
// it into a fresh record with the same flags and compares. The reader gets the flags of the writer
// because member names and value forms depend on them.
TEST(JsonRecordForm, records_round_trip_through_json_text) {
    for (JsonFormFlags const flags : kRoundTripFlags) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
        // One result object serves all reads of an iteration. The ASSERT after each read stops the
        // test at the first failure, so a later check never sees an older error.
        ResultPair out;

        Message const message = sample_message();
        Value json;
        message_to_json(message, json, flags);
        Message message_back;
        // Going through text drops whatever only the in-memory value knows, so the reader has to
        // restore the record from plain JSON types and the flags alone.
        message_from_json(out, json_value(json_text(json)), message_back.view(), flags, "m");
        ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text() << " " << json_text(json);
        EXPECT_TRUE(ConstMessageView(message_back) == ConstMessageView(message)) << json_text(json);
        // A plain object read from JSON text is a Struct, as the "Payload" case further down
        // shows. The message reader has to make the parameters a Map, whatever the form.
        EXPECT_EQ(message_back.parameters().type(), ValueType::Map);

        // A negative id goes out unsigned and comes back as the same 32 bits.
        for (int32_t const id : {42, -5}) {
            // For -5 the number in the JSON is 4294967296 - 5 = 4294967291, which the reader has
            // to accept and turn back into -5. The other id, 42, is the same number either way.
            Alarm const alarm = sample_alarm(id);
            alarm_to_json(alarm, json, flags);
            Alarm alarm_back;
            alarm_from_json(out, json_value(json_text(json)), alarm_back.view(), flags, "a");
            ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text() << " " << json_text(json);
            EXPECT_TRUE(ConstAlarmView(alarm_back) == ConstAlarmView(alarm)) << json_text(json);
        }

        Session const session = sample_session();
        session_to_json(session, json, flags);
        Session session_back;
        session_from_json(out, json_value(json_text(json)), session_back, flags, "s");
        ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text();
        EXPECT_TRUE(session_back == session) << json_text(json);

        // An object holding a list of mixed types stands for payloads that are no record, so the
        // reader must pass it through as an ordinary value.
        Value plain = json_value(R"({"k":[1,"two"]})");
        // Four kinds of payload: message, alarm, plain object and none. They take different ways
        // through the event writer and reader, since the payload type written beside them tells
        // the reader which record to build.
        for (Value const& payload :
             {Value(ConstMessageView(message)), Value(ConstAlarmView(sample_alarm(7))), plain, Value()}) {
            Event const event = sample_event(payload);
            event_to_json(event, json, flags);
            if ((flags & kJsonShortNames) != 0 && (flags & kJsonRequireMembers) != 0) continue;
            Event event_back;
            event_from_json(out, json_value(json_text(json)), event_back.view(), flags, "e");
            ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text() << " " << json_text(json);
            // The expectation is a copy, so that the session can be emptied for the short form
            // without touching the event whose JSON was written.
            Event expected = event;
            // The short form carries only the session id, which the reader does not take.
            if ((flags & kJsonShortNames) != 0) expected.set_session(Session());
            EXPECT_TRUE(ConstEventView(event_back) == ConstEventView(expected)) << json_text(json);
            // Checks the kind of the payload on its own, so that an alarm read as a plain object,
            // or a Struct read as a Map, is reported by type and not just as an unequal event.
            EXPECT_EQ(event_back.payload().type(), payload.type()) << json_text(json);
        }
    }
}

// Pins the written form itself, which the round trips cannot do: a writer and a reader that agree
// on a wrong name would still pass there. The one json value is written again and again, so each
// call has to replace the earlier content.
TEST(JsonRecordForm, written_members_follow_the_flags) {
    Alarm alarm;
    alarm.set_name("A");
    alarm.set_time_raised(Timestamp(kRaised));
    Value json;
    // Only the name and the raise time are set, so the rest of the expected text shows the
    // defaults. The members stand in alphabetical order. 1700000000 seconds give 22:13:20 on
    // 2023-11-14, and the remaining 123456700 ns give the digits .1234567. The two times not set
    // are written as null.
    alarm_to_json(alarm, json, 0);
    EXPECT_EQ(json_text(json),
              R"({"alarmState":0,"confirmationState":1,"domain":"","id":0,"isActive":true,"name":"A",)"
              R"("severity":1,"timeCleared":null,"timeConfirmed":null,"timeRaised":"2023-11-14T22:13:20.1234567Z"})");

    // The typed form leaves out a state that the times give, and kJsonOmitState the active flag.
    alarm_to_json(alarm, json, kJsonTyped | kJsonOmitState);
    EXPECT_FALSE(json.contains("alarmState"));
    EXPECT_FALSE(json.contains("isActive"));
    alarm.set_time_cleared(Timestamp(kCleared));
    // The state was never set by hand, so it followed the new clearing time and still agrees with
    // the times. The typed form therefore leaves it out again.
    alarm_to_json(alarm, json, kJsonTyped);
    EXPECT_FALSE(json.contains("alarmState"));
    // Contradicts the clearing time set above. The member can no longer be worked out by a reader,
    // so it has to appear, as 0, the number also written for the freshly raised alarm at the start
    // of the test.
    alarm.set_alarm_state(AlarmState::Raised);
    alarm_to_json(alarm, json, kJsonTyped);
    EXPECT_EQ(json_text(json["alarmState"]), "0");

    Message message = sample_message();
    // Written over the alarm from above. The exact text has no alarm member left in it, which
    // shows that the writer replaces the target and does not merge into it. Short names turn
    // "parameters" into "params".
    message_to_json(message, json, kJsonShortNames | kJsonEnumNames);
    EXPECT_EQ(json_text(json), R"({"domain":"plant","name":"TANK_LOW","params":{"level":12,"unit":"m3"},)"
                               R"("severity":"Warning","timeRaised":"2023-11-14T22:13:20.1234567Z"})");
    // Without parameters there is no parameters member.
    message.parameters().clear();
    message_to_json(message, json, 0);
    EXPECT_FALSE(json.contains("parameters"));

    Event event = sample_event(Value());
    // The short form writes "sessionId" in place of the whole session. An event without a payload
    // still gets a payload type, 2, but no payload member.
    event_to_json(event, json, kJsonShortNames);
    EXPECT_EQ(json_text(json), R"({"domain":"plant","name":"EVT","payloadType":2,"sessionId":"s-1",)"
                               R"("timeReceived":"2023-11-14T22:13:20.1234568Z"})");
    event_to_json(event, json, kJsonEnumNames);
    // The socket id appears as the unsigned number 4000000000, not as a negative one, and the two
    // endpoint flags appear as a list of names.
    EXPECT_EQ(json_text(json["session"]), R"({"endpointInfo":["Remote","Persistent"],"id":"s-1","locale":"de",)"
                                          R"("socketId":4000000000,"user":"anna"})");
    EXPECT_FALSE(json.contains("payload"));
    event_to_json(event, json, kJsonTyped);
    EXPECT_FALSE(json.contains("payloadType"));
}

// Reads into an alarm that already holds times other than zero. The zeros checked below can
// therefore only come from the null members; a reader that skipped null would leave the old times.
TEST(JsonRecordForm, null_clearing_and_confirmation_times_read_as_zero) {
    Alarm alarm = sample_alarm(1);
    Value json;
    alarm_to_json(alarm, json, 0);
    json["timeCleared"] = Value();
    json["timeConfirmed"] = Value();
    ResultPair out;
    // With required members asked for, a member written as null still counts as present, so this
    // read has to succeed.
    alarm_from_json(out, json_value(json_text(json)), alarm.view(), kJsonRequireMembers, "a");
    ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text();
    EXPECT_EQ(alarm.time_cleared().nanoseconds(), 0);
    EXPECT_EQ(alarm.time_confirmed().nanoseconds(), 0);
    // The written state (Invalid) differs from the one the times give, so it is applied after them.
    EXPECT_EQ(alarm.alarm_state(), AlarmState::Invalid);

    // Without the member, the state has to come from the times. Only the raise time is left, so
    // the result is Raised, although the alarm still held Invalid from the read before. The read
    // succeeds under kJsonRequireMembers, so alarmState is not a required member.
    json.get_object().remove("alarmState");
    alarm_from_json(out, json_value(json_text(json)), alarm.view(), kJsonRequireMembers, "a");
    ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text();
    EXPECT_EQ(alarm.alarm_state(), AlarmState::Raised);
}

// Builds events from text pieces and checks how payload type, flags and payload together decide
// what the event holds. The result code, the path in the error text and the kind of the stored
// payload are compared for each case.
TEST(JsonRecordForm, payload_type_decides_the_payload_record) {
    // An opened object that ends in a comma, so it is no valid JSON until a case adds its members
    // and the closing brace. It holds all members of the event and its session that can be
    // required, so a case with kJsonRequireMembers fails at its payload or not at all.
    std::string const head = R"({"timeReceived":"2024-01-01T00:00:00Z","name":"E","domain":"d",)"
                             R"("session":{"id":"s","user":"u","locale":"en","socketId":1,"endpointInfo":0},)";
    // Uses the short name "params", so its parameters are only found when the read has
    // kJsonShortNames. Severity and confirmation state are given by name, which the reader takes
    // without kJsonEnumNames.
    std::string const alarm_json = R"({"name":"AL","domain":"d","severity":"Error","id":9,)"
                                   R"("timeRaised":"2024-01-01T00:00:00Z","timeCleared":null,"timeConfirmed":null,)"
                                   R"("confirmationState":"Wait","params":{"x":1}})";
    std::string const message_json = R"({"name":"MS","domain":"d","severity":3,"timeRaised":"2024-01-01T00:00:00Z"})";
    struct Case {
        // The text placed between the common head and the closing brace: usually the payload type
        // and the payload.
        std::string members;
        JsonFormFlags flags;
        ErrorValue result;
        // The kind of payload the event holds afterwards. On failures it is Null, since a payload
        // that was not read completely must not end up in the event.
        ValueType payload;
        // Expected error text: the member path starting at "e", the path given to the reader, or
        // an empty text on success.
        char const* text;
    };
    // The same message_json comes out differently by its type: as a Message under payload type 0,
    // as a plain Struct under "Payload", and as an error under "Alarm", where the required member
    // id is missing and the path is e.payload.id. In the typed cases the payload is an object of
    // "type" and "value", with 65 marking a message.
    Case const cases[] = {
        {R"("payloadType":"Alarm","payload":)" + alarm_json, kJsonShortNames, ErrorValue::SUCCESS, ValueType::Alarm,
         ""},
        {R"("payloadType":0,"payload":)" + message_json, 0, ErrorValue::SUCCESS, ValueType::Message, ""},
        {R"("payloadType":"Payload","payload":)" + message_json, 0, ErrorValue::SUCCESS, ValueType::Struct, ""},
        {R"("payloadType":"Payload","payload":[1])", 0, ErrorValue::SUCCESS, ValueType::Vector, ""},
        {R"("payloadType":"Message","payload":5)", 0, ErrorValue::TYPE_MISMATCH, ValueType::Null, "e.payload"},
        {R"("payloadType":"Alarm","payload":)" + message_json, kJsonRequireMembers, ErrorValue::REQUIRED_FIELD,
         ValueType::Null, "e.payload.id"},
        {R"("payloadType":"Message","payload":{"name":7})", 0, ErrorValue::TYPE_MISMATCH, ValueType::Null,
         "e.payload.name"},
        // A payload without its type is refused even when missing members are not.
        {R"("payload":)" + message_json, 0, ErrorValue::REQUIRED_FIELD, ValueType::Null, "e.payloadType"},
        {R"("payloadType":"Letter","payload":1)", 0, ErrorValue::INVALID_PARAMETER, ValueType::Null,
         "e.payloadType.Letter"},
        // 0x80 reads the payload in the typed form; a message node then does not fit "Payload".
        {R"("payloadType":"Payload","payload":{"type":65,"value":)" + message_json + "}", kJsonTypedValue,
         ErrorValue::TYPE_MISMATCH, ValueType::Null, "e.payload"},
        {R"("payloadType":"Message","payload":{"type":65,"value":)" + message_json + "}", kJsonTypedValue,
         ErrorValue::SUCCESS, ValueType::Message, ""},
        // The typed form needs no payload type: the payload says what it is.
        {R"("payload":{"type":65,"value":)" + message_json + "}", kJsonTyped, ErrorValue::SUCCESS, ValueType::Message,
         ""},
        {R"("payloadType":"Alarm")", kJsonRequireMembers, ErrorValue::SUCCESS, ValueType::Null, ""},
    };
    for (Case const& c : cases) {
        std::string const json = head + c.members + "}";
        Event event;
        ResultPair out;
        event_from_json(out, json_value(json), event.view(), c.flags, "e");
        EXPECT_EQ(out.result(), c.result) << json << ": " << out.text();
        EXPECT_STREQ(out.text(), c.text) << json;
        EXPECT_EQ(event.payload().type(), c.payload) << json;
    }

    // Repeats the first case to look inside the alarm, since the loop above compares only the kind
    // of the payload.
    Event event;
    ResultPair out;
    event_from_json(out, json_value(head + R"("payloadType":"Alarm","payload":)" + alarm_json + "}"), event.view(),
                    kJsonShortNames, "e");
    ConstAlarmView const alarm = event.payload().get_alarm();
    EXPECT_STREQ(alarm.name(), "AL");
    EXPECT_EQ(alarm.id(), 9);
    EXPECT_EQ(alarm.severity(), Severity::Error);
    EXPECT_EQ(alarm.confirmation_state(), AlarmConfirmationState::Wait);
    EXPECT_EQ(alarm.parameters().type(), ValueType::Map);
    EXPECT_EQ(json_text(alarm.parameters()), R"({"x":1})");
    // The short form writes only a session id, yet the reader still takes a full session member
    // under kJsonShortNames.
    EXPECT_STREQ(ConstEventView(event).session().user(), "u");
}

// Runs the four record readers on faulty JSON and compares the path they report. The path given by
// the caller is the prefix, and each level adds its member name after a dot.
TEST(JsonRecordForm, reader_errors_name_the_member_path) {
    enum class Reader { Message, Alarm, Event, Session };
    struct Case {
        Reader reader;
        char const* json;
        JsonFormFlags flags;
        // The prefix given to the reader. It is used as it stands, even with a dot inside as in
        // "context.session". When it is empty the reported path starts with the member name,
        // without a leading dot.
        char const* path;
        ErrorValue result;
        char const* text;
    };
    // An unknown enum name is added to the path ("m.severity.loud"), while a number out of range
    // is not ("severity"). If several required members are missing, the first one in reading order
    // is named: severity, although timeRaised is absent too. 4294967296 is one more than 32 bits
    // hold and counts as a wrong type for the socket id.
    Case const cases[] = {
        {Reader::Message, "5", 0, "m", ErrorValue::TYPE_MISMATCH, "m"},
        {Reader::Message, "[]", 0, "", ErrorValue::TYPE_MISMATCH, ""},
        {Reader::Message, R"({"name":"N","domain":"d"})", kJsonRequireMembers, "m", ErrorValue::REQUIRED_FIELD,
         "m.severity"},
        {Reader::Message, R"({"name":"N","domain":"d"})", kJsonRequireMembers, "", ErrorValue::REQUIRED_FIELD,
         "severity"},
        {Reader::Message, R"({"name":"N","domain":"d"})", 0, "m", ErrorValue::SUCCESS, ""},
        {Reader::Message, R"({"name":3})", 0, "m", ErrorValue::TYPE_MISMATCH, "m.name"},
        {Reader::Message, R"({"name":"N","severity":"loud"})", 0, "m", ErrorValue::INVALID_PARAMETER,
         "m.severity.loud"},
        {Reader::Message, R"({"severity":5})", 0, "", ErrorValue::INVALID_PARAMETER, "severity"},
        {Reader::Message, R"({"timeRaised":"yesterday"})", 0, "m", ErrorValue::INVALID_PARAMETER, "m.timeRaised"},
        {Reader::Message, R"({"parameters":{"value":1}})", kJsonTyped, "m", ErrorValue::REQUIRED_FIELD,
         "m.parameters.type"},
        {Reader::Message, R"({"params":{"type":6,"value":{"a":{"value":1}}}})", kJsonShortNames | kJsonTyped, "m",
         ErrorValue::REQUIRED_FIELD, "m.params.value.a.type"},
        {Reader::Alarm, R"({"id":"7"})", 0, "a", ErrorValue::TYPE_MISMATCH, "a.id"},
        {Reader::Alarm, R"({"timeCleared":"soon"})", 0, "a", ErrorValue::INVALID_PARAMETER, "a.timeCleared"},
        {Reader::Alarm, R"({"timeConfirmed":0})", 0, "a", ErrorValue::TYPE_MISMATCH, "a.timeConfirmed"},
        {Reader::Alarm, R"({"isActive":1})", 0, "a", ErrorValue::TYPE_MISMATCH, "a.isActive"},
        {Reader::Alarm, R"({"alarmState":"Gone"})", 0, "a", ErrorValue::INVALID_PARAMETER, "a.alarmState.Gone"},
        {Reader::Event, R"({"session":{"socketId":-1}})", 0, "e", ErrorValue::TYPE_MISMATCH, "e.session.socketId"},
        {Reader::Event, R"({"session":{"endpointInfo":["Bogus"]}})", kJsonRejectUnknownNames, "e",
         ErrorValue::INVALID_PARAMETER, "e.session.endpointInfo.Bogus"},
        {Reader::Event, R"({"session":"s-1"})", 0, "", ErrorValue::TYPE_MISMATCH, "session"},
        {Reader::Event, "{}", kJsonRequireMembers, "", ErrorValue::REQUIRED_FIELD, "timeReceived"},
        {Reader::Session, R"({"id":"s","user":"u","locale":"en","socketId":1})", kJsonRequireMembers, "context.session",
         ErrorValue::REQUIRED_FIELD, "context.session.endpointInfo"},
        {Reader::Session, R"({"socketId":4294967296})", 0, "context.session", ErrorValue::TYPE_MISMATCH,
         "context.session.socketId"},
    };
    for (Case const& c : cases) {
        ResultPair out;
        Value const json = json_value(c.json);
        // Each branch reads into a fresh record, so no case depends on what an earlier one left
        // behind. Only the shared result is checked afterwards.
        switch (c.reader) {
        case Reader::Message: {
            Message message;
            message_from_json(out, json, message.view(), c.flags, c.path);
            break;
        }
        case Reader::Alarm: {
            Alarm alarm;
            alarm_from_json(out, json, alarm.view(), c.flags, c.path);
            break;
        }
        case Reader::Event: {
            Event event;
            event_from_json(out, json, event.view(), c.flags, c.path);
            break;
        }
        case Reader::Session: {
            Session session;
            session_from_json(out, json, session, c.flags, c.path);
            break;
        }
        }
        EXPECT_EQ(out.result(), c.result) << c.json;
        EXPECT_STREQ(out.text(), c.text) << c.json;
    }
}

// A read works directly on the target and is not undone on failure. A caller that needs all or
// nothing has to read into a separate record first.
TEST(JsonRecordForm, a_failed_read_keeps_the_members_read_before_it) {
    Message message = sample_message();
    ResultPair out;
    // Severity 9 is outside the known values, so the read stops there. Name, parameters and domain
    // have been taken over by then.
    message_from_json(out, json_value(R"({"name":"NEW","parameters":{"p":1},"domain":"other","severity":9})"),
                      message.view(), 0, "m");
    EXPECT_EQ(out.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(message.name(), "NEW");
    // The new parameters replace the old ones: "level" and "unit" from the sample are gone.
    EXPECT_EQ(json_text(message.parameters()), R"({"p":1})");
    EXPECT_STREQ(message.domain(), "other");
    EXPECT_EQ(message.severity(), Severity::Warning);
    // The JSON has no timeRaised, and with flags 0 a missing member is no error and leaves the old
    // value in place.
    EXPECT_EQ(message.time_raised().nanoseconds(), kRaised);
}

// The value conversion hands every record node it meets to these forms, with its own option word.
TEST(JsonRecordForm, records_inside_values_convert_both_ways) {
    Value tree;
    ObjectView const members = tree.ensure_object();
    members.insert("message", Value(ConstMessageView(sample_message())));
    members.insert("alarm", Value(ConstAlarmView(sample_alarm(3))));
    // The event carries a message as its payload, so the conversion has to get from the tree into
    // a record and from there into a second one.
    members.insert("event", Value(ConstEventView(sample_event(Value(ConstMessageView(sample_message()))))));

    Value plain;
    to_json_value(tree, plain, kJsonEnumNames);
    EXPECT_EQ(json_text(plain["message"]["severity"]), R"("Warning")");
    EXPECT_EQ(json_text(plain["event"]["payloadType"]), R"("Message")");
    EXPECT_EQ(json_text(plain["event"]["payload"]["name"]), R"("TANK_LOW")");

    for (JsonFormFlags const flags : {kJsonTyped, kJsonTyped | kJsonEnumNames | kJsonShortNames}) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << flags);
        Value typed;
        to_json_value(tree, typed, flags);
        bool const names = (flags & kJsonEnumNames) != 0;
        EXPECT_EQ(json_text(typed["value"]["event"]["type"]), names ? R"("Event")" : "64");
        EXPECT_EQ(json_text(typed["value"]["message"]["type"]), names ? R"("Message")" : "65");
        EXPECT_EQ(json_text(typed["value"]["alarm"]["type"]), names ? R"("Alarm")" : "66");
        // In the typed form each value is an object of "type" and "value", so every step down the
        // tree takes two lookups. The members of the record itself then lie directly below its
        // "value".
        ConstValueRef const message_form = typed["value"]["message"]["value"];
        EXPECT_TRUE(message_form.contains(names ? "params" : "parameters"));
        EXPECT_EQ(json_text(message_form[names ? "params" : "parameters"]["type"]), names ? R"("Map")" : "6");

        if (names) continue;  // the typed reader takes type numbers only
        ResultPair out;
        // In memory and through text alike.
        for (Value const& source : {typed, json_value(json_text(typed))}) {
            Value back;
            from_json_value(out, source, back, flags, "r", false);
            ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text();
            EXPECT_TRUE(back == tree) << json_text(typed);
        }
    }

    // In place: the record it was written from (with empty texts) goes where the target's old content goes.
    Value in_place{ConstMessageView(Message())};
    // Source and target are the same value, so the conversion must not destroy the record before
    // it has been read completely. The time that was never set appears as the start of 1970.
    to_json_value(in_place, in_place, 0);
    EXPECT_EQ(json_text(in_place), R"({"domain":"","name":"","severity":1,"timeRaised":"1970-01-01T00:00:00Z"})");

    // A record that fails halfway is dropped with the unfinished conversion.
    ResultPair out;
    Value target("kept");
    // The list is read up to its first element, marked 64 for an event, whose value is a number
    // where an object is needed. The path r.value[0].value names that inner value, and the target
    // keeps its old text.
    from_json_value(out, json_value(R"({"type":5,"value":[{"type":64,"value":1}]})"), target, kJsonTyped, "r", false);
    EXPECT_EQ(out.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(out.text(), "r.value[0].value");
    EXPECT_EQ(json_text(target), R"("kept")");
    // With an empty prefix the path starts at the record's own member, without a leading dot and
    // without the "value" step around it.
    from_json_value(out, json_value(R"({"type":65,"value":{"severity":"loud"}})"), target, kJsonTyped, "", false);
    EXPECT_EQ(out.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(out.text(), "severity.loud");
    // Required members follow the caller's word down into the record.
    from_json_value(out, json_value(R"({"type":66,"value":{}})"), target, kJsonTyped | kJsonRequireMembers, "r", false);
    EXPECT_EQ(out.result(), ErrorValue::REQUIRED_FIELD);
    EXPECT_STREQ(out.text(), "r.value.name");
    // A plain vector's elements are read plainly: a record needs the typed word.
    from_json_value(out, json_value(R"([{"type":66,"value":{}}])"), target, 0, "r", false);
    EXPECT_EQ(out.result(), ErrorValue::SUCCESS);
    // The element stays an ordinary object with the members "type" and "value"; the number 66 has
    // no meaning without kJsonTyped.
    EXPECT_EQ(target[0].type(), ValueType::Struct);
}

}  // namespace
}  // namespace OrvixSrv
