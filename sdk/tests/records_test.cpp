// Messages, alarms, events and sessions through the exported interface: defaults, the answers of unbound
// views and of views over other nodes, the alarm state rules, payload and session writes (with their
// aliasing cases), equality field by field, ordering and the localisable interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "OrvixSrvExt.h"
#include "value_access.h"

using namespace OrvixSrv;

namespace {

// Hands out the node inside the Value itself, so a test can put a mutable view of whatever kind it
// likes over that node. A write through such a view changes the Value, which must outlive the
// view.
Detail::ValueNodeTag* root(Value& value) { return Detail::MutableValueStorage(value).node(); }

// The member of a session map as a reference, to check the stored type and text.
ConstValueRef member(ConstSessionView session, char const* name) {
    // Indexing the map shows what is stored; the session getters replace missing or mistyped
    // members with defaults and would hide it.
    return ConstValueRef(session.native_handle())[name];
}

// The name is needed because an alarm with an empty name reports isset() as false. The other
// fields keep their defaults: Raised, active, Info, no confirmation required.
Alarm named_alarm(char const* name) {
    Alarm alarm;
    alarm.set_name(name);
    return alarm;
}

}  // namespace

// ---- Defaults and the answers of views that hold no record

TEST(RecordsTest, new_records_hold_the_documented_defaults) {
    Alarm alarm;
    EXPECT_FALSE(alarm.isset());  // empty name
    EXPECT_TRUE(alarm.is_active());
    EXPECT_EQ(alarm.confirmation_state(), AlarmConfirmationState::NotRequired);
    EXPECT_EQ(alarm.alarm_state(), AlarmState::Raised);
    EXPECT_EQ(alarm.severity(), Severity::Info);
    EXPECT_EQ(alarm.parameters().type(), ValueType::Map);
    EXPECT_EQ(alarm.parameters().size(), 0u);
    alarm.set_name("Overheat");
    EXPECT_TRUE(alarm.isset());

    Message message;
    EXPECT_FALSE(message.isset());
    EXPECT_EQ(message.severity(), Severity::Info);
    EXPECT_EQ(message.parameters().type(), ValueType::Map);
    message.set_name("Started");
    EXPECT_TRUE(message.isset());

    // An event is set by its type alone.
    Event event;
    EXPECT_TRUE(event.isset());
    EXPECT_STREQ(event.name(), "");
    EXPECT_EQ(event.payload().type(), ValueType::Null);
    // std::as_const picks the const session(). The mutable one would turn the Null session into a
    // Struct and so change the thing being checked.
    EXPECT_EQ(ConstValueRef(std::as_const(event).session().native_handle()).type(), ValueType::Null);
}

TEST(RecordsTest, unbound_views_and_views_over_other_nodes_answer_different_defaults) {
    Value integer(7);
    // The unbound views have no node at all, while the other views point at an Int node. Severity
    // and confirmation state tell the two apart: Info and NotRequired without a node, Verbose and
    // NotSupported over a foreign one.
    ConstAlarmView const unbound_alarm;
    ConstAlarmView const other_alarm(ConstValueRef(integer).native_handle());
    ConstMessageView const unbound_message;
    ConstMessageView const other_message(ConstValueRef(integer).native_handle());

    EXPECT_EQ(unbound_alarm.severity(), Severity::Info);
    EXPECT_EQ(unbound_alarm.confirmation_state(), AlarmConfirmationState::NotRequired);
    EXPECT_EQ(other_alarm.severity(), Severity::Verbose);
    EXPECT_EQ(other_alarm.confirmation_state(), AlarmConfirmationState::NotSupported);
    EXPECT_EQ(unbound_message.severity(), Severity::Info);
    EXPECT_EQ(other_message.severity(), Severity::Verbose);

    // From here both kinds of view give the same answers, so one loop checks them together.
    for (ConstAlarmView const* view : {&unbound_alarm, &other_alarm}) {
        EXPECT_FALSE(view->isset());
        EXPECT_STREQ(view->name(), "");
        EXPECT_STREQ(view->domain(), "");
        EXPECT_FALSE(view->parameters().native_handle() != nullptr);
        EXPECT_EQ(view->id(), 0);
        EXPECT_EQ(view->alarm_state(), AlarmState::Raised);
        // No record means not active, although the state reads Raised. In a new alarm the same
        // state goes with active, so a caller can't derive one from the other here.
        EXPECT_FALSE(view->is_active());
        EXPECT_EQ(view->time_raised().nanoseconds(), 0);
        EXPECT_EQ(view->time_cleared().nanoseconds(), 0);
        EXPECT_EQ(view->time_confirmed().nanoseconds(), 0);
    }
    // A view of another record kind holds no record either.
    Message message;
    // With a name the message itself is set, so the false results below come from the record kind
    // and not from an empty name.
    message.set_name("m");
    EXPECT_FALSE(ConstAlarmView(ConstMessageView(message).native_handle()).isset());
    EXPECT_FALSE(ConstEventView(ConstMessageView(message).native_handle()).isset());
}

TEST(RecordsTest, setters_leave_a_node_of_another_type_and_ignore_null_texts) {
    Value integer(7);
    Detail::ValueNodeTag* node = root(integer);
    // An Int node has no alarm, message or event to write into, so the setters have to check the
    // node's type first. The comparison with 7 after the last call covers the whole series.
    AlarmView(node).set_name("x");
    AlarmView(node).set_time_cleared(Timestamp(5));
    AlarmView(node).set_alarm_state(AlarmState::Invalid);
    MessageView(node).set_severity(Severity::Critical);
    EventView(node).set_payload(Value(1));
    EventView(node).set_session(Session());
    // Asking a non-event for its mutable session must not convert the node, even though the same
    // call on an event creates a Struct.
    EventView(node).session().set_id("s");
    EXPECT_TRUE(integer == Value(7));

    // Unbound views accept every write and do nothing.
    AlarmView().set_time_confirmed(Timestamp(1));
    // Here both the target and the source are unbound; neither may be followed.
    EventView().set_payload(ConstValueRef());
    SessionView().set_locale("de");

    Alarm alarm = named_alarm("kept");
    // Null means no change, not an empty text: the name stays "kept". This differs from
    // set_payload, where an unbound value clears the payload.
    alarm.set_name(nullptr);
    alarm.set_domain(nullptr);
    EXPECT_STREQ(alarm.name(), "kept");
}

TEST(RecordsTest, copying_a_view_of_a_non_record_keeps_that_node) {
    Value integer(42);
    // The copy takes over the Int node as it is instead of building a record, so this Alarm gives
    // the answers of a view over a foreign node. Converting it back yields the same 42.
    Alarm alarm{ConstAlarmView(ConstValueRef(integer).native_handle())};
    EXPECT_FALSE(alarm.isset());
    EXPECT_EQ(alarm.severity(), Severity::Verbose);
    EXPECT_EQ(alarm.confirmation_state(), AlarmConfirmationState::NotSupported);
    EXPECT_FALSE(alarm.is_active());
    EXPECT_TRUE(Value(static_cast<ConstAlarmView>(alarm)) == Value(42));

    // An unbound view gives a fresh record.
    Alarm fresh{ConstAlarmView()};
    // The braces in the declaration above are needed: with round ones, Alarm
    // fresh(ConstAlarmView()) would declare a function.
    EXPECT_TRUE(fresh.is_active());
    EXPECT_EQ(fresh.confirmation_state(), AlarmConfirmationState::NotRequired);
}

TEST(RecordsTest, record_texts_survive_being_set_from_themselves) {
    Message message;
    message.set_name("a name long enough to live on the heap");
    // The argument points at the text that is being replaced. The setter must copy it before it
    // lets go of the old storage, or it would read freed memory.
    message.set_name(message.name());
    EXPECT_STREQ(message.name(), "a name long enough to live on the heap");

    Event event;
    SessionView session = event.session();
    session.set_id("a session id long enough to live on the heap");
    // The same aliasing, but the text now lives in a member of the session map rather than in a
    // record field.
    session.set_id(ConstSessionView(session).id());
    EXPECT_STREQ(ConstSessionView(session).id(), "a session id long enough to live on the heap");
}

TEST(RecordsTest, records_built_from_a_context_take_its_domain_and_session) {
    Context context("Plc1");
    context.session().set_id("sid");
    context.session().set_user("auth::user");
    // "client" is chosen because it reads as "en"; the check on the stored member further down
    // depends on the difference.
    context.session().set_locale("client");
    context.session().set_socket_id(12);
    context.session().set_endpoint_info(EndpointInfo::Local);

    // The constructors read the clock themselves, so no exact time can be expected. Reading it
    // before and after gives the range in which the raise time must fall.
    int64_t const before = Timestamp::now().nanoseconds();
    Message const message(context, Severity::Warning, "Started");
    Alarm const alarm(context, "Overheat");
    int64_t const after = Timestamp::now().nanoseconds();

    EXPECT_EQ(message.severity(), Severity::Warning);
    EXPECT_STREQ(message.name(), "Started");
    EXPECT_STREQ(message.domain(), "Plc1");
    EXPECT_GE(message.time_raised().nanoseconds(), before);
    EXPECT_LE(message.time_raised().nanoseconds(), after);

    EXPECT_STREQ(alarm.name(), "Overheat");
    EXPECT_STREQ(alarm.domain(), "Plc1");
    EXPECT_GE(alarm.time_raised().nanoseconds(), before);
    EXPECT_EQ(alarm.id(), 0);
    EXPECT_EQ(alarm.alarm_state(), AlarmState::Raised);
    EXPECT_EQ(alarm.confirmation_state(), AlarmConfirmationState::NotRequired);
    EXPECT_EQ(alarm.severity(), Severity::Info);
    EXPECT_TRUE(alarm.is_active());

    Event const event(context, "AlarmRaised");
    EXPECT_STREQ(event.name(), "AlarmRaised");
    EXPECT_STREQ(event.domain(), "Plc1");
    // Unlike a message or an alarm, an event built from a context gets no timestamp; the receive
    // time stays 0 until it is set.
    EXPECT_EQ(event.time_received().nanoseconds(), 0);
    EXPECT_EQ(event.payload().type(), ValueType::Null);
    ConstSessionView const session = event.session();
    // session.locale() would answer "en" for a stored "client" too. Reading the member proves that
    // the effective locale was written into the map.
    EXPECT_STREQ(member(session, "locale").get_string(), "en");
    EXPECT_STREQ(session.id(), "sid");
    EXPECT_STREQ(session.user(), "auth::user");
    EXPECT_EQ(session.socket_id(), 12u);
    EXPECT_EQ(session.endpoint_info(), EndpointInfo::Local);
    // Equal although the context was given "client" and the event holds "en", because sessions
    // compare by effective locale.
    EXPECT_TRUE(Session(session) == context.session());
}

// ---- Alarm state

TEST(RecordsTest, alarm_state_and_active_follow_each_step) {
    using Step = std::function<void(AlarmView const&)>;
    // The expected values follow from two rules. Setting the clear or confirm time derives the
    // state from which of the two are non-zero: 10 and 0 give Cleared, 10 and 20
    // ClearedAndConfirmed, 0 and 20 Confirmed, 0 and 0 Raised. The alarm then counts as active
    // while the state is Raised or Confirmed, or while the confirmation state is Wait.
    // set_alarm_state and set_confirmation_state refresh the active flag as well; set_active
    // overrides it until the next refresh.
    struct Case {
        char const* what;
        Step step;
        AlarmState state;
        bool active;
    };
    // One alarm, taken through the cases in order.
    std::vector<Case> const cases = {
        {"cleared", [](AlarmView const& a) { a.set_time_cleared(Timestamp(10)); }, AlarmState::Cleared, false},
        {"then confirmed", [](AlarmView const& a) { a.set_time_confirmed(Timestamp(20)); },
         AlarmState::ClearedAndConfirmed, false},
        {"clear time reset", [](AlarmView const& a) { a.set_time_cleared(Timestamp(0)); }, AlarmState::Confirmed, true},
        {"confirm time reset", [](AlarmView const& a) { a.set_time_confirmed(Timestamp(0)); }, AlarmState::Raised,
         true},
        {"waits for confirmation", [](AlarmView const& a) { a.set_confirmation_state(AlarmConfirmationState::Wait); },
         AlarmState::Raised, true},
        {"cleared while waiting", [](AlarmView const& a) { a.set_time_cleared(Timestamp(30)); }, AlarmState::Cleared,
         true},
        {"confirmed while waiting", [](AlarmView const& a) { a.set_time_confirmed(Timestamp(40)); },
         AlarmState::ClearedAndConfirmed, true},
        {"no longer waits", [](AlarmView const& a) { a.set_confirmation_state(AlarmConfirmationState::Confirmed); },
         AlarmState::ClearedAndConfirmed, false},
        {"state forced to confirmed", [](AlarmView const& a) { a.set_alarm_state(AlarmState::Confirmed); },
         AlarmState::Confirmed, true},
        {"state forced to invalid", [](AlarmView const& a) { a.set_alarm_state(AlarmState::Invalid); },
         AlarmState::Invalid, false},
        {"invalid while waiting", [](AlarmView const& a) { a.set_confirmation_state(AlarmConfirmationState::Wait); },
         AlarmState::Invalid, true},
        {"state forced to cleared while waiting", [](AlarmView const& a) { a.set_alarm_state(AlarmState::Cleared); },
         AlarmState::Cleared, true},
        {"active set directly", [](AlarmView const& a) { a.set_active(false); }, AlarmState::Cleared, false},
        {"raise time changes nothing else", [](AlarmView const& a) { a.set_time_raised(Timestamp(50)); },
         AlarmState::Cleared, false},
        // A negative state counts as cleared: the comparison is unsigned.
        {"negative state",
         [](AlarmView const& a) {
             // Leaving Wait has to come first. A waiting alarm is active whatever its state, which
             // would hide how the negative state is counted.
             a.set_confirmation_state(AlarmConfirmationState::Reset);
             a.set_alarm_state(static_cast<AlarmState>(-1));
         },
         static_cast<AlarmState>(-1), false},
    };
    // Declared outside the loop on purpose: a case starts from what the previous ones left behind.
    // Adding, removing or moving a case can change the expectations of those after it.
    Alarm alarm = named_alarm("a");
    for (Case const& c : cases) {
        c.step(alarm.view());
        EXPECT_EQ(alarm.alarm_state(), c.state) << c.what;
        EXPECT_EQ(alarm.is_active(), c.active) << c.what;
    }
    // The times still come from the steps "cleared while waiting" and "confirmed while waiting".
    // The later set_alarm_state calls forced other states without touching them.
    EXPECT_EQ(alarm.time_cleared().nanoseconds(), 30);
    EXPECT_EQ(alarm.time_confirmed().nanoseconds(), 40);
    EXPECT_EQ(alarm.time_raised().nanoseconds(), 50);
}

// ---- Event payload and session

TEST(RecordsTest, payload_setters_copy_move_or_clear) {
    Event event;
    Message message;
    message.set_name("payload");
    event.set_payload(Value(static_cast<ConstMessageView>(message)));
    EXPECT_STREQ(event.payload().get_message().name(), "payload");

    // Moving in exchanges: the old payload comes back in the argument.
    Value moved(5);
    // The setter does not free the old payload; it lives on in moved until that is destroyed or
    // overwritten.
    event.set_payload(std::move(moved));
    EXPECT_EQ(event.payload().get_int32(), 5);
    EXPECT_STREQ(moved.get_message().name(), "payload");

    Value const copied("text");
    // A const Value can't be exchanged, so this call has to copy, and the source must still read
    // "text" afterwards.
    event.set_payload(copied);
    EXPECT_STREQ(event.payload().get_string(), "text");
    EXPECT_STREQ(copied.get_string(), "text");

    // An unbound reference is a valid argument and resets the payload to Null.
    event.set_payload(ConstValueRef());
    EXPECT_EQ(event.payload().type(), ValueType::Null);
}

TEST(RecordsTest, payload_set_from_a_node_inside_the_old_payload_is_a_complete_copy) {
    Event event;
    Value nested;
    nested.ensure_object().insert("inner", Value("a text long enough to live on the heap"));
    event.set_payload(nested);
    // The source is a child of the payload being replaced. The copy must be finished before the
    // old tree is released, because the release also destroys "inner" and its heap text.
    event.set_payload(event.payload()["inner"]);
    EXPECT_STREQ(event.payload().get_string(), "a text long enough to live on the heap");

    // And from the payload itself: nothing changes.
    event.set_payload(static_cast<ConstValueRef>(event.payload()));
    EXPECT_STREQ(event.payload().get_string(), "a text long enough to live on the heap");
}

TEST(RecordsTest, mutable_session_access_turns_a_null_session_into_an_empty_struct) {
    Event event;
    // The cast selects the const session(), which reports the Null node without converting it.
    ConstSessionView const null_session = static_cast<ConstEventView>(event).session();
    EXPECT_EQ(ConstValueRef(null_session.native_handle()).type(), ValueType::Null);

    Event other;
    SessionView const empty_map = other.session();
    // The conversion happens on access, before a single member is written.
    EXPECT_EQ(ConstValueRef(empty_map.native_handle()).type(), ValueType::Struct);
    EXPECT_EQ(ConstValueRef(empty_map.native_handle()).size(), 0u);

    // Both read as the defaults and compare equal.
    for (ConstSessionView const view : {null_session, ConstSessionView(empty_map), ConstSessionView()}) {
        EXPECT_STREQ(view.id(), "");
        EXPECT_STREQ(view.user(), "");
        EXPECT_STREQ(view.locale(), "en");
        EXPECT_EQ(view.socket_id(), 0u);
        EXPECT_EQ(view.endpoint_info(), EndpointInfo::None);
    }
    EXPECT_TRUE(null_session == ConstSessionView(empty_map));
    // One event holds a Null session and the other an empty Struct, yet they are equal. Merely
    // asking for the mutable session therefore doesn't make an event differ from its copy.
    EXPECT_TRUE(static_cast<ConstEventView>(event) == static_cast<ConstEventView>(other));
}

TEST(RecordsTest, set_session_writes_the_five_members_with_their_types_and_keeps_others) {
    Event event;
    // The const belongs to the view, not to the session it points at, so writing through target
    // works.
    SessionView const target = event.session();
    target.set_id("old");
    Value extra("kept");
    // get_object() can be used here because the mutable session() has already made the node a
    // Struct. The extra member shows that set_session writes into the existing map rather than
    // replacing it.
    ValueRef(target.native_handle()).get_object().insert("extra", extra);

    Session session;
    session.set_id("sid");
    session.set_user("auth::user");
    session.set_locale("client");
    session.set_socket_id(77);
    session.set_endpoint_info(EndpointInfo::Remote | EndpointInfo::Persistent);
    event.set_session(session);

    ConstSessionView const stored = static_cast<ConstEventView>(event).session();
    EXPECT_EQ(member(stored, "id").type(), ValueType::String);
    EXPECT_EQ(member(stored, "user").type(), ValueType::String);
    EXPECT_EQ(member(stored, "locale").type(), ValueType::String);
    // The exact integer types matter: the session getters treat a socketId that isn't UInt32, or
    // an endpointInfo that isn't Int, as missing.
    EXPECT_EQ(member(stored, "socketId").type(), ValueType::UInt32);
    EXPECT_EQ(member(stored, "endpointInfo").type(), ValueType::Int);
    EXPECT_STREQ(member(stored, "locale").get_string(), "en");  // the effective locale, never "client"
    // The combined flags are stored as one plain integer.
    EXPECT_EQ(member(stored, "endpointInfo").get_int32(), 10);
    EXPECT_STREQ(member(stored, "extra").get_string(), "kept");
    EXPECT_STREQ(stored.id(), "sid");
    EXPECT_EQ(stored.socket_id(), 77u);
    EXPECT_TRUE(Session(stored) == session);
}

TEST(RecordsTest, set_session_from_its_own_session_changes_nothing) {
    Event event;
    event.session().set_id("a session id long enough to live on the heap");
    // Source and target are the same map, so a setter that overwrote members while still reading
    // them could destroy the id it is about to copy.
    event.set_session(static_cast<ConstEventView>(event).session());
    EXPECT_STREQ(static_cast<ConstEventView>(event).session().id(), "a session id long enough to live on the heap");
    // Writing a session normally leaves five members. A size of 1 shows that the defaults for
    // user, locale, socket id and endpoint info were not added to the map.
    EXPECT_EQ(ConstValueRef(static_cast<ConstEventView>(event).session().native_handle()).size(), 1u);

    // From another event's session inside the same tree: a copy, read before writing.
    Value both;
    VectorView vector = both.ensure_vector();
    // The first event carries the long session id; the second is fresh, so its session is still
    // Null.
    vector << Value(static_cast<ConstEventView>(event)) << Value(static_cast<ConstEventView>(Event()));
    EventView const second = both[1].get_event();
    // The target has no map yet, so the call must create one while its source sits in a sibling
    // node of the same vector. Reading the source through the const view leaves that sibling
    // unchanged.
    second.set_session(static_cast<ConstEventView>(both[0].get_event()).session());
    EXPECT_STREQ(static_cast<ConstEventView>(second).session().id(), "a session id long enough to live on the heap");
}

TEST(RecordsTest, session_view_reads_mistyped_members_as_defaults) {
    Value map;
    ObjectView object = map.ensure_object();
    // The getters compare the stored type and don't convert: the number 1 is not read as the text
    // "1".
    object.insert("id", Value(1));
    object.insert("user", Value(true));
    // The type is right here, but an empty locale falls back to "en" just as a missing one does.
    object.insert("locale", Value(""));
    object.insert("socketId", Value(5));       // Int, not UInt32
    object.insert("endpointInfo", Value(1u));  // UInt32, not Int
    // The view refers to the map and holds no copy of it, so the same view later sees what the
    // writable one stores.
    ConstSessionView const view(ConstValueRef(map).native_handle());
    EXPECT_STREQ(view.id(), "");
    EXPECT_STREQ(view.user(), "");
    EXPECT_STREQ(view.locale(), "en");
    EXPECT_EQ(view.socket_id(), 0u);
    EXPECT_EQ(view.endpoint_info(), EndpointInfo::None);

    // The setters replace the mistyped members with the right types.
    SessionView const writable(root(map));
    writable.set_socket_id(9);
    writable.set_endpoint_info(EndpointInfo::Local);
    EXPECT_EQ(view.socket_id(), 9u);
    EXPECT_EQ(view.endpoint_info(), EndpointInfo::Local);

    // A Null node becomes a Struct; a node of another non-map type stays as it is.
    Value null_node;
    SessionView(root(null_node)).set_user("u");
    EXPECT_EQ(null_node.type(), ValueType::Struct);
    EXPECT_STREQ(null_node["user"].get_string(), "u");
    Value text("t");
    SessionView(root(text)).set_user("u");
    EXPECT_STREQ(text.get_string(), "t");
}

// ---- Sessions

TEST(RecordsTest, session_equality_uses_the_effective_locale) {
    // An empty locale and "client" both stand for "en", so those three compare equal to each
    // other. The match on "client" is case-sensitive: "Client" is taken as a locale of its own and
    // differs from "en".
    struct Case {
        char const* a;
        char const* b;
        bool equal;
    };
    Case const cases[] = {
        {"", "en", true},    {"client", "en", true},  {"", "client", true},
        {"de", "en", false}, {"Client", "en", false}, {"de", "de", true},
    };
    for (Case const& c : cases) {
        Session a;
        Session b;
        a.set_locale(c.a);
        b.set_locale(c.b);
        EXPECT_EQ(a == b, c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(a != b, !c.equal) << c.a << " / " << c.b;

        // The same through session maps.
        Event ea;
        Event eb;
        // Here the locale goes through the setter of the session view, and the comparison reads
        // two maps instead of two Session objects.
        ea.session().set_locale(c.a);
        eb.session().set_locale(c.b);
        EXPECT_EQ(ea.session() == eb.session(), c.equal) << c.a << " / " << c.b;
    }
    Session client;
    client.set_locale("client");
    EXPECT_STREQ(client.locale(), "en");
    Session german;
    german.set_locale("de");
    EXPECT_STREQ(german.locale(), "de");
}

TEST(RecordsTest, sessions_differing_in_one_field_are_unequal) {
    // One change per field, so an equality operator that skips a field fails at the index of its
    // entry. A field added to Session needs an entry here as well.
    std::vector<std::function<void(Session&)>> const changes = {
        [](Session& s) { s.set_id("x"); },
        [](Session& s) { s.set_user("x"); },
        [](Session& s) { s.set_locale("x"); },
        [](Session& s) { s.set_socket_id(1); },
        [](Session& s) { s.set_endpoint_info(EndpointInfo::Internal); },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Session a;
        Session b;
        changes[i](b);
        EXPECT_FALSE(a == b) << i;
        Event ea;
        Event eb;
        // The difference must also survive the way into the maps, and the comparison of whole
        // events has to take the session into account.
        ea.set_session(a);
        eb.set_session(b);
        EXPECT_FALSE(ea.session() == eb.session()) << i;
        EXPECT_FALSE(static_cast<ConstEventView>(ea) == static_cast<ConstEventView>(eb)) << i;
    }
}

TEST(RecordsTest, session_copies_and_moves_keep_every_field) {
    Session a;
    a.set_id("a session id long enough to live on the heap");
    a.set_user("u");
    a.set_locale("de");
    a.set_socket_id(3);
    a.set_endpoint_info(EndpointInfo::Local);
    Session const copy(a);
    EXPECT_TRUE(copy == a);
    // From here on the checks use copy, because a has given its contents away.
    Session moved(std::move(a));
    EXPECT_TRUE(moved == copy);
    Session assigned;
    assigned = copy;
    EXPECT_TRUE(assigned == copy);
    assigned = std::move(moved);
    EXPECT_TRUE(assigned == copy);
    EXPECT_EQ(assigned.socket_id(), 3u);
    EXPECT_EQ(assigned.endpoint_info(), EndpointInfo::Local);

    // A default Session answers the same as a session map without members.
    Session fresh;
    EXPECT_STREQ(fresh.id(), "");
    EXPECT_STREQ(fresh.user(), "");
    EXPECT_STREQ(fresh.locale(), "en");
    EXPECT_EQ(fresh.socket_id(), 0u);
    EXPECT_EQ(fresh.endpoint_info(), EndpointInfo::None);
}

// ---- Equality and ordering

TEST(RecordsTest, alarms_differing_in_one_field_are_unequal) {
    // An entry has to change one field and leave the others equal to base, or the test could pass
    // for the wrong reason. That is why the forced state is Confirmed: it keeps the alarm active,
    // while Cleared would also switch the active flag.
    std::vector<std::function<void(Alarm&)>> const changes = {
        [](Alarm& a) { a.set_id(1); },
        [](Alarm& a) { a.set_severity(Severity::Error); },
        [](Alarm& a) { a.set_alarm_state(AlarmState::Confirmed); },
        [](Alarm& a) { a.set_confirmation_state(AlarmConfirmationState::Reset); },
        [](Alarm& a) { a.set_active(false); },
        [](Alarm& a) { a.set_time_raised(Timestamp(1)); },
        [](Alarm& a) {
            // Setting the clear time also makes the state Cleared and the alarm inactive. Both are
            // put back, so that the time is the one remaining difference. set_active comes last
            // because set_alarm_state refreshes that flag too.
            a.set_time_cleared(Timestamp(1));
            a.set_alarm_state(AlarmState::Raised);
            a.set_active(true);
        },
        [](Alarm& a) {
            // A confirm time moves the state from Raised to Confirmed but leaves the alarm active,
            // so restoring the state is enough.
            a.set_time_confirmed(Timestamp(1));
            a.set_alarm_state(AlarmState::Raised);
        },
        [](Alarm& a) { a.set_name("other"); },
        [](Alarm& a) { a.set_domain("other"); },
        [](Alarm& a) { a.parameters().ensure_object().insert("p", Value(1)); },
    };
    Alarm const base = named_alarm("a");
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Alarm changed(base);
        // Checked before the change, so that the inequality below can be put down to the change
        // alone.
        EXPECT_TRUE(changed == base) << i;
        changes[i](changed);
        EXPECT_FALSE(changed == base) << i;
        EXPECT_TRUE(changed != base) << i;
    }
}

TEST(RecordsTest, messages_and_events_differing_in_one_field_are_unequal) {
    std::vector<std::function<void(Message&)>> const message_changes = {
        [](Message& m) { m.set_time_raised(Timestamp(1)); },
        [](Message& m) { m.set_severity(Severity::Warning); },
        [](Message& m) { m.set_name("other"); },
        [](Message& m) { m.set_domain("other"); },
        [](Message& m) { m.parameters().ensure_object().insert("p", Value(1)); },
    };
    Message base;
    base.set_name("m");
    for (std::size_t i = 0; i < message_changes.size(); ++i) {
        Message changed(base);
        EXPECT_TRUE(changed == base) << i;
        message_changes[i](changed);
        EXPECT_FALSE(changed == base) << i;
    }

    // The flags entry writes straight into the record through its node, as no setter is used for
    // that field. The session entry starts from a Null session that becomes a Struct; since those
    // two compare equal, it is the user that makes the difference.
    std::vector<std::function<void(Event&)>> const event_changes = {
        [](Event& e) { e.set_time_received(Timestamp(1)); },
        [](Event& e) { e.set_name("other"); },
        [](Event& e) { e.set_domain("other"); },
        [](Event& e) { e.set_payload(Value(1)); },
        [](Event& e) { Detail::node_of(e.view().native_handle())->event->flags = 1; },
        [](Event& e) { e.session().set_user("other"); },
    };
    Event const event_base;
    for (std::size_t i = 0; i < event_changes.size(); ++i) {
        Event changed(event_base);
        EXPECT_TRUE(changed == event_base) << i;
        event_changes[i](changed);
        EXPECT_FALSE(changed == event_base) << i;
    }
}

TEST(RecordsTest, unbound_view_equals_only_a_record_holding_its_answers) {
    Message fresh;
    EXPECT_FALSE(ConstMessageView() == fresh);  // parameters: unbound against an empty Map
    // Two views without a node also agree on their parameters, as both are unbound.
    EXPECT_TRUE(ConstMessageView() == ConstMessageView());
    Value integer(3);
    Value other_integer(3);
    // Two non-records with different nodes: both answer Verbose, empty texts and unbound parameters.
    EXPECT_TRUE(ConstAlarmView(ConstValueRef(integer).native_handle()) ==
                ConstAlarmView(ConstValueRef(other_integer).native_handle()));
}

// A view that answers its own severity: comparisons read through the virtual functions.
class LoudMessageView : public ConstMessageView {
public:
    using ConstMessageView::ConstMessageView;
    // The node keeps its own severity; just the answer of this class changes. A comparison that
    // read the record directly would not notice it.
    Severity severity() const noexcept override { return Severity::Critical; }
};

TEST(RecordsTest, equality_and_order_read_what_an_overriding_view_answers) {
    Message a;
    a.set_name("m");
    Message const b(a);
    // loud shares the node of a and b is a copy of it, so the overridden severity, Critical
    // against Info, is all that separates loud from b.
    LoudMessageView const loud(ConstMessageView(a).native_handle());
    EXPECT_TRUE(ConstMessageView(a) == b);
    EXPECT_FALSE(loud == b);
    EXPECT_TRUE(loud < b);
}

TEST(RecordsTest, sorting_puts_the_most_severe_and_the_newest_first) {
    std::vector<Message> messages(3);
    messages[0].set_severity(Severity::Info);
    messages[1].set_severity(Severity::Critical);
    messages[2].set_severity(Severity::Error);
    // "Less" means more severe, so an ascending sort turns Info, Critical, Error into Critical,
    // Error, Info.
    std::sort(messages.begin(), messages.end(), [](Message const& x, Message const& y) { return x < y; });
    EXPECT_EQ(messages[0].severity(), Severity::Critical);
    EXPECT_EQ(messages[1].severity(), Severity::Error);
    EXPECT_EQ(messages[2].severity(), Severity::Info);

    // Equal severity is equivalent, not less.
    Alarm low = named_alarm("x");
    Alarm other = named_alarm("y");
    // The names differ, but ordering looks at severity and ignores them. Neither alarm is less
    // than the other, and <= holds although == would not, so equivalence under this order must not
    // be taken for equality.
    EXPECT_FALSE(low < other);
    EXPECT_FALSE(other < low);
    EXPECT_TRUE(low <= other);
    // Diagnostics is less severe than Info, so low now comes first.
    other.set_severity(Severity::Diagnostics);
    EXPECT_TRUE(low < other);
    EXPECT_TRUE(other > low);
    EXPECT_TRUE(other >= low);

    std::vector<Event> events(3);
    // For events the later time is the lesser one: 100, 300, 200 sorts to 300, 200, 100.
    events[0].set_time_received(Timestamp(100));
    events[1].set_time_received(Timestamp(300));
    events[2].set_time_received(Timestamp(200));
    std::sort(events.begin(), events.end(), [](Event const& x, Event const& y) { return x < y; });
    EXPECT_EQ(events[0].time_received().nanoseconds(), 300);
    EXPECT_EQ(events[1].time_received().nanoseconds(), 200);
    EXPECT_EQ(events[2].time_received().nanoseconds(), 100);
}

// ---- The localisable interface

TEST(RecordsTest, localizable_tells_a_message_from_an_alarm) {
    Message message;
    message.set_name("m");
    Alarm alarm = named_alarm("a");
    // Both records are seen through the common interface; asking for the wrong kind gives an
    // unbound view that can be tested with bound().
    ILocalizable const* items[] = {&message, &alarm};
    EXPECT_TRUE(items[0]->as_message().bound());
    EXPECT_FALSE(items[0]->as_alarm().bound());
    EXPECT_FALSE(items[1]->as_message().bound());
    EXPECT_TRUE(items[1]->as_alarm().bound());
    EXPECT_STREQ(items[0]->as_message().name(), "m");
    EXPECT_STREQ(items[1]->as_alarm().name(), "a");

    // The views answer by class, whatever node they point at.
    ConstMessageView const message_over_alarm(ConstAlarmView(alarm).native_handle());
    ILocalizable const& as_interface = message_over_alarm;
    EXPECT_EQ(as_interface.type(), ValueType::Message);
    // Even a view without a node reports its kind, so type() says nothing about whether a record
    // is there.
    EXPECT_EQ(ConstAlarmView().type(), ValueType::Alarm);
    // bound() is true although the node holds an alarm: it shows that there is a node, not that
    // the node is a message.
    EXPECT_TRUE(as_interface.as_message().bound());
    EXPECT_FALSE(as_interface.as_alarm().bound());

    // Parameters written through the writable interface land in the record.
    IWritableLocalizable& writable = alarm;
    writable.parameters().ensure_object().insert("value", Value(12));
    EXPECT_EQ(alarm.parameters()["value"].get_int32(), 12);
}

TEST(RecordsTest, owning_records_copy_deeply_and_move_their_value) {
    Alarm a = named_alarm("original");
    a.parameters().ensure_object().insert("p", Value("a parameter long enough to live on the heap"));
    Alarm copy(a);
    // A shared parameter map would let this write show up in a as well.
    copy.parameters()["p"] = "changed";
    EXPECT_STREQ(a.parameters()["p"].get_string(), "a parameter long enough to live on the heap");

    Alarm moved(std::move(copy));
    EXPECT_STREQ(moved.parameters()["p"].get_string(), "changed");
    moved.swap(a);
    EXPECT_STREQ(moved.parameters()["p"].get_string(), "a parameter long enough to live on the heap");
    EXPECT_STREQ(a.parameters()["p"].get_string(), "changed");
    // Both alarms are called "original" because one was copied from the other. The name can't show
    // whether the swap happened; the parameter values above do.
    EXPECT_STREQ(a.name(), "original");
}
