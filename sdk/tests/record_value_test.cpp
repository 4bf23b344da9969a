// The record hooks of Value, ValueRef and ConstValueRef: the record views they hand out, and building and
// writing values from record views (unbound views, views over other nodes, overlapping source and target).

#include <gtest/gtest.h>

#include <utility>

#include "OrvixSrvExt.h"

using namespace OrvixSrv;

namespace {

// Starts from a default Value and switches its type in place, so a record comes back with no
// fields set by the test. The first test also passes Int, Struct and Null, which give values that
// hold no record.
Value record_of(ValueType type) {
    Value v;
    v.set_type(type);
    return v;
}

}  // namespace

// Each row is checked through four paths: the mutable and const getters of Value, then ValueRef
// and ConstValueRef. A getter asked for the wrong kind must return an unbound view and not convert
// the value, so the Struct row expects false from the alarm, message and event getters alike.
TEST(RecordValueTest, record_getters_bind_only_to_their_own_record_kind) {
    struct Case {
        ValueType type;
        bool alarm;
        bool message;
        bool event;
    };
    Case const cases[] = {
        {ValueType::Alarm, true, false, false},   {ValueType::Message, false, true, false},
        {ValueType::Event, false, false, true},   {ValueType::Int, false, false, false},
        {ValueType::Struct, false, false, false}, {ValueType::Null, false, false, false},
    };
    for (Case const& c : cases) {
        Value v = record_of(c.type);
        Value const& cv = v;
        ValueRef const ref(v);
        ConstValueRef const cref(v);
        int const type = static_cast<int>(c.type);
        EXPECT_EQ(v.get_alarm().bound(), c.alarm) << type;
        EXPECT_EQ(cv.get_alarm().bound(), c.alarm) << type;
        EXPECT_EQ(ref.get_alarm().bound(), c.alarm) << type;
        EXPECT_EQ(cref.get_alarm().bound(), c.alarm) << type;
        EXPECT_EQ(v.get_message().bound(), c.message) << type;
        EXPECT_EQ(cv.get_message().bound(), c.message) << type;
        EXPECT_EQ(ref.get_message().bound(), c.message) << type;
        EXPECT_EQ(cref.get_message().bound(), c.message) << type;
        EXPECT_EQ(v.get_event().bound(), c.event) << type;
        EXPECT_EQ(cv.get_event().bound(), c.event) << type;
        EXPECT_EQ(ref.get_event().bound(), c.event) << type;
        EXPECT_EQ(cref.get_event().bound(), c.event) << type;
    }
    // References that refer to no node must still accept the call and answer with an unbound view.
    EXPECT_FALSE(ConstValueRef().get_alarm().bound());
    EXPECT_FALSE(ValueRef().get_event().bound());
}

TEST(RecordValueTest, mutable_record_views_write_into_the_value) {
    Value v = record_of(ValueType::Alarm);
    v.get_alarm().set_name("Overheat");
    // No state is set directly: setting the cleared time alone is what makes alarm_state() read
    // Cleared below.
    v.get_alarm().set_time_cleared(Timestamp(5));
    EXPECT_STREQ(std::as_const(v).get_alarm().name(), "Overheat");
    EXPECT_EQ(std::as_const(v).get_alarm().alarm_state(), AlarmState::Cleared);

    Value events;
    events.ensure_vector() << record_of(ValueType::Event);
    // The payload has to become a Message before the next line, because get_message() binds only
    // to a node of that type.
    events[0].get_event().set_payload(record_of(ValueType::Message));
    events[0].get_event().payload().get_message().set_name("inner");
    EXPECT_STREQ(std::as_const(events)[0].get_event().payload().get_message().name(), "inner");
}

TEST(RecordValueTest, values_built_from_views_are_independent_copies) {
    Alarm alarm;
    alarm.set_name("a");
    // Text on the heap would expose a shallow copy: the later write to "p" could then show through
    // in the copy.
    alarm.parameters().ensure_object().insert("p", Value("a parameter long enough to live on the heap"));
    Value copy{ConstAlarmView(alarm)};
    EXPECT_EQ(copy.type(), ValueType::Alarm);
    alarm.set_name("changed");
    alarm.parameters()["p"] = "changed";
    EXPECT_STREQ(copy.get_alarm().name(), "a");
    EXPECT_STREQ(copy.get_alarm().parameters()["p"].get_string(), "a parameter long enough to live on the heap");

    Message message;
    message.set_name("m");
    Event event;
    event.set_time_received(Timestamp(9));
    EXPECT_TRUE(Value(ConstMessageView(message)).get_message() == message);
    EXPECT_TRUE(Value(ConstEventView(event)).get_event() == event);

    // A view over a node that holds no record copies that node.
    Value integer(4);
    // The view is made from the raw handle of an Int node, so its static type says event while the
    // node holds 4. Construction follows the node, giving 4 and not Null or an empty event.
    EXPECT_TRUE(Value(ConstEventView(ConstValueRef(integer).native_handle())) == Value(4));
}

// Construction and writing differ here: a new Value built from an unbound view is Null, while
// assigning or setting one leaves the existing content alone.
TEST(RecordValueTest, unbound_views_construct_null_and_write_nothing) {
    EXPECT_EQ(Value(ConstAlarmView()).type(), ValueType::Null);
    EXPECT_EQ(Value(ConstMessageView()).type(), ValueType::Null);
    EXPECT_EQ(Value(ConstEventView()).type(), ValueType::Null);

    Value v("kept");
    v = ConstAlarmView();
    v.set(ConstMessageView());
    v = ConstEventView();
    ValueRef(v).set(ConstAlarmView());
    // The braces matter: with parentheses this statement would parse as a declaration of a new
    // variable v.
    ValueRef{v} = ConstMessageView();
    ValueRef(v).set(ConstEventView());
    EXPECT_STREQ(v.get_string(), "kept");

    // An unbound target takes nothing either.
    Alarm alarm;
    // There is no value to inspect afterwards; the call only has to return normally.
    ValueRef().set(ConstAlarmView(alarm));
}

TEST(RecordValueTest, writing_a_view_of_a_node_inside_the_target_copies_it_first) {
    Value holder;
    holder.ensure_object().insert("alarm", record_of(ValueType::Alarm));
    holder["alarm"].get_alarm().set_name("a name long enough to live on the heap");
    // The source lies inside the object that this assignment replaces. Releasing the old content
    // before copying would leave the view pointing at a freed node and its heap name.
    holder = std::as_const(holder)["alarm"].get_alarm();
    EXPECT_EQ(holder.type(), ValueType::Alarm);
    EXPECT_STREQ(holder.get_alarm().name(), "a name long enough to live on the heap");

    // The target inside the source: the alarm's parameters receive a copy of the alarm itself.
    Value alarm = record_of(ValueType::Alarm);
    alarm.get_alarm().set_name("outer");
    // Without a finished copy first, the write would alter the alarm while it is still being read
    // as the source.
    alarm.get_alarm().parameters().set(std::as_const(alarm).get_alarm());
    EXPECT_STREQ(std::as_const(alarm).get_alarm().parameters().get_alarm().name(), "outer");

    // A view of the node itself changes nothing.
    Value event = record_of(ValueType::Event);
    event.get_event().set_name("e");
    // Clearing the target before reading the source would lose the name "e", since both are the
    // same node.
    ValueRef(event).set(std::as_const(event).get_event());
    EXPECT_STREQ(std::as_const(event).get_event().name(), "e");
}
