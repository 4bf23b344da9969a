/*
 * Checks how a textual path such as a::b[2] is split into segments and which node a walk over them
 * selects. The helpers build on each other: segments_of shows the split alone, walk splits and
 * follows a path, and expect_path compares the selected node by type and value. Paths run over
 * event records, the JSON form of events, and ordinary maps and vectors, under the EventMember
 * rules by default or the FilterComponent rules where named. GoogleTest builds the fixture's
 * events anew for each test. The copying entry, event_value_at_path, is tested last.
 */
#include "filter/event_member_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/node_compare.h"
#include "filter_test_records.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::bool_node;
using TestNodes::datetime_node;
using TestNodes::int_node;
using TestNodes::parse;
using TestNodes::text_node;

// A segment is resolved against the text it was split from, so split_event_path and in have to be
// given the same text. The caller keeps that text alive while it uses the result.
std::vector<std::string_view> segments_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (PathSegment const& s : split_event_path(text)) out.push_back(s.in(text));
    return out;
}

// The path is passed twice, as text and as segments, because the segments have meaning only
// together with their text.
PathResult walk(ValueNode const* node, std::string_view path, PathRules rules = PathRules::EventMember) {
    return value_at_event_path(node, path, split_event_path(path), rules);
}

// Expects the path to select a value equal (same type) to `expected`; a null `expected` means none.
void expect_path(ValueNode const* root, std::string_view path, ValueNode const* expected,
                 PathRules rules = PathRules::EventMember) {
    PathResult const result = walk(root, path, rules);
    if (expected == nullptr) {
        EXPECT_FALSE(result.found()) << path;
        return;
    }
    // A failed ASSERT returns from this helper only, not from the calling test, so the remaining
    // rows of a table still run.
    ASSERT_TRUE(result.found()) << path;
    EXPECT_TRUE(Detail::value_equals(result.get(), expected)) << path;
}

TEST(EventPathSplit, segments_table) {
    // An empty name at the start, middle or end makes the whole path split into nothing, as with
    // "::a", "a::::b" and "a::". A single colon belongs to the name, so "a:::b" is "a", one
    // separator, then ":b". Empty brackets do give a segment, an empty one, and a separator before
    // a bracket adds none.
    struct Case {
        std::string_view text;
        std::vector<std::string_view> segments;
    } const cases[] = {
        {"", {}},
        {"name", {"name"}},
        {"a::b[2][3]", {"a", "b", "2", "3"}},
        {"[4]", {"4"}},
        {"a[1][0]", {"a", "1", "0"}},
        {"a::::b", {}},
        {"::a", {}},
        {"a::", {}},
        {"a:b", {"a:b"}},
        {"a:::b", {"a", ":b"}},
        {"[]", {""}},
        {"x::[2]", {"x", "2"}},
    };
    for (Case const& c : cases) EXPECT_EQ(segments_of(c.text), c.segments) << c.text;
}

class EventPaths : public ::testing::Test {
protected:
    // The event and its message carry different names, domains and times ("ev.name" and "m", 1234
    // and 77), so a test can tell which of the two answered.
    OwnedNode message_event = TestRecords::event(
        "ev.name", "ev.dom", 1234,
        TestRecords::message({.name = "m", .domain = "mdom", .severity = 3, .time_raised = 77}, parse(R"({"p": 9})")));
    // The three times are 10, 20 and 30, so swapping raised, cleared and confirmed would show. The
    // alarm's own name "a" also differs from the event's "alarm.ev".
    OwnedNode alarm_event = TestRecords::event("alarm.ev", "d", 1,
                                               TestRecords::alarm({.name = "a",
                                                                   .domain = "adom",
                                                                   .id = 42,
                                                                   .severity = 2,
                                                                   .alarm_state = 1,
                                                                   .confirmation_state = 2,
                                                                   .active = true,
                                                                   .time_raised = 10,
                                                                   .time_cleared = 20,
                                                                   .time_confirmed = 30},
                                                                  parse(R"({"list": [5, 6]})")));
    // The payload has a member called name as well, which tells an answer by the event from one
    // found inside its payload.
    OwnedNode object_event = TestRecords::event("obj", "d", 1, parse(R"({"x": 1, "name": "inner"})"));
};

TEST_F(EventPaths, event_with_message_payload) {
    // Address of the payload inside the event, used below to check that a walk returns the node in
    // place rather than a copy.
    ValueNode const* payload = &message_event->event->payload;
    OwnedNode const severity = int_node(3);
    OwnedNode const zero = int_node(0);
    OwnedNode const name = text_node("ev.name");
    OwnedNode const received = datetime_node(1234);
    OwnedNode const raised = datetime_node(77);
    OwnedNode const p = int_node(9);
    OwnedNode const mdom = text_node("mdom");
    // The expected pointers do not own their nodes; the nodes declared above have to live as long
    // as the table. Names the event does not answer itself, such as severity, are taken from the
    // message, while paths beginning with alarm find nothing because the payload is a message.
    struct Case {
        std::string_view path;
        ValueNode const* expected;
    } const cases[] = {
        {"severity", severity.get()},
        {"payload::severity", severity.get()},
        {"message::severity", severity.get()},
        {"type", zero.get()},
        {"payloadType", zero.get()},
        {"name", name.get()},
        {"name::x", name.get()},  // a computed member ends the walk
        {"timeReceived", received.get()},
        {"timeRaised", raised.get()},
        {"params::p", p.get()},
        {"message::parameters::p", p.get()},
        {"payload::domain", mdom.get()},
        {"alarm", nullptr},
        {"alarm::severity", nullptr},
        {"sessionId", nullptr},
        {"sourceDomain", nullptr},
        {"unknown", nullptr},
    };
    for (Case const& c : cases) expect_path(message_event.get(), c.path, c.expected);
    // These compare addresses, not values. An empty path has no segments to follow and so selects
    // the root itself.
    EXPECT_EQ(walk(message_event.get(), "message").get(), payload);
    EXPECT_EQ(walk(message_event.get(), "payload").get(), payload);
    EXPECT_EQ(walk(message_event.get(), "").get(), message_event.get());
}

TEST_F(EventPaths, event_with_alarm_payload) {
    OwnedNode const id = int_node(42), severity = int_node(2), state = int_node(1), confirmation = int_node(2),
                    one = int_node(1), active = bool_node(true), raised = datetime_node(10),
                    cleared = datetime_node(20), confirmed = datetime_node(30), name = text_node("alarm.ev"),
                    adom = text_node("adom"), six = int_node(6), alarm_name = text_node("a");
    // "name" is answered by the event and gives "alarm.ev", while "alarm::name" goes to the alarm
    // and gives "a". "params::list[1]" counts from zero and picks 6 out of [5, 6]. The type is 1
    // for an alarm where the message event has 0.
    struct Case {
        std::string_view path;
        ValueNode const* expected;
    } const cases[] = {
        {"id", id.get()},
        {"alarm::severity", severity.get()},
        {"severity", severity.get()},
        {"alarmState", state.get()},
        {"confirmationState", confirmation.get()},
        {"isActive", active.get()},
        {"timeRaised", raised.get()},
        {"timeCleared", cleared.get()},
        {"timeConfirmed", confirmed.get()},
        {"type", one.get()},
        {"name", name.get()},
        {"alarm::name", alarm_name.get()},
        {"alarm::domain", adom.get()},
        {"params::list[1]", six.get()},
        {"message::severity", nullptr},
        {"sessionId", nullptr},
    };
    for (Case const& c : cases) expect_path(alarm_event.get(), c.path, c.expected);
}

TEST_F(EventPaths, ordinary_payload_is_reached_only_through_payload_under_event_rules) {
    OwnedNode const one = int_node(1), two = int_node(2), inner = text_node("inner"), outer = text_node("obj");
    // The payload does hold x, but under the event rules an ordinary payload is not searched for
    // names the event lacks. The type reported for such a payload is 2.
    expect_path(object_event.get(), "x", nullptr);
    expect_path(object_event.get(), "payload::x", one.get());
    expect_path(object_event.get(), "type", two.get());
    expect_path(object_event.get(), "name", outer.get());
    expect_path(object_event.get(), "payload::name", inner.get());
    // The filter's component rules look names up in whatever the event carries.
    expect_path(object_event.get(), "x", one.get(), PathRules::FilterComponent);
}

TEST_F(EventPaths, message_and_alarm_answer_source_domain_only_under_filter_rules) {
    OwnedNode const mdom = text_node("mdom"), adom = text_node("adom");
    expect_path(message_event.get(), "sourceDomain", mdom.get(), PathRules::FilterComponent);
    expect_path(alarm_event.get(), "alarm::sourceDomain", adom.get(), PathRules::FilterComponent);
    // Walked directly, without the event around it, the message still does not answer sourceDomain
    // under the default event rules.
    expect_path(&message_event->event->payload, "sourceDomain", nullptr);
}

TEST(EventJsonPaths, json_form_event_members_and_payload) {
    OwnedNode ev = TestRecords::event_json(1, "localized", parse(R"({"id": 7, "severity": 4})"));
    // The table below relies on the node being recognised as an event. If it were not, text and
    // type would be looked up as plain members.
    ASSERT_TRUE(is_event_json(ev.get()));
    // The name "ev" and the time 5 are not passed in above; they are the values
    // TestRecords::event_json puts into the node it builds.
    OwnedNode const seven = int_node(7), four = int_node(4), one = int_node(1), text = text_node("localized"),
                    name = text_node("ev"), received = datetime_node(5);
    // Each row runs under both rule sets. The two expectations differ only for "id": the event
    // rules find nothing, while the filter rules continue into the payload and find 7.
    struct Case {
        std::string_view path;
        ValueNode const* expected;
        ValueNode const* expected_filter_rules;
    } const cases[] = {
        {.path = "alarm::id", .expected = seven.get(), .expected_filter_rules = seven.get()},
        {.path = "payload::severity", .expected = four.get(), .expected_filter_rules = four.get()},
        {.path = "text", .expected = text.get(), .expected_filter_rules = text.get()},
        {.path = "localizedString", .expected = text.get(), .expected_filter_rules = text.get()},
        {.path = "type", .expected = one.get(), .expected_filter_rules = one.get()},
        {.path = "payloadType", .expected = one.get(), .expected_filter_rules = one.get()},
        {.path = "name", .expected = name.get(), .expected_filter_rules = name.get()},
        {.path = "timeReceived", .expected = received.get(), .expected_filter_rules = received.get()},
        {.path = "sessionId", .expected = nullptr, .expected_filter_rules = nullptr},
        // An ordinary payload: the event rules look on the JSON form itself, the filter's in the payload.
        {.path = "id", .expected = nullptr, .expected_filter_rules = seven.get()},
        {.path = "message::id", .expected = nullptr, .expected_filter_rules = nullptr},
    };
    for (Case const& c : cases) {
        expect_path(ev.get(), c.path, c.expected);
        expect_path(ev.get(), c.path, c.expected_filter_rules, PathRules::FilterComponent);
    }
}

TEST(EventJsonPaths, json_form_with_record_payload_and_nesting) {
    // A message inside a JSON-form event inside an event record. Each level is moved into the
    // next, so outer owns the whole tree.
    OwnedNode inner = TestRecords::event_json(0, "t", TestRecords::message({.severity = 6}));
    OwnedNode outer = TestRecords::event("outer", "d", 1, std::move(inner));
    OwnedNode const six = int_node(6), two = int_node(2), t = text_node("t");
    // Names the event does not answer pass into a JSON-form payload, and from there into its message.
    expect_path(outer.get(), "severity", six.get());
    expect_path(outer.get(), "text", t.get());
    // The outer event answers type itself, with 2 for a payload that is neither a message nor an
    // alarm record; the 0 of the inner event is not reached.
    expect_path(outer.get(), "type", two.get());
    expect_path(outer.get(), "payload::message::severity", six.get());
}

TEST(EventJsonPaths, nested_payloads_are_followed_at_most_64_times_per_segment) {
    // Wraps one message of severity 8 in the given number of nested events, so the message lies
    // that many payload steps below the root.
    auto chain = [](int events) {
        OwnedNode node = TestRecords::message({.severity = 8});
        for (int i = 0; i < events; ++i) node = TestRecords::event("n", "d", 1, std::move(node));
        return node;
    };
    OwnedNode const eight = int_node(8);
    // A search for severity may take 64 payload steps: with 64 events it arrives at the message,
    // with 65 it stops one short. In "payload::severity" the first segment takes one step and the
    // second starts its own count, so the remaining 64 suffice. The temporary chain lives until
    // the end of the full statement, so the raw pointer stays valid during the check.
    expect_path(chain(64).get(), "severity", eight.get());
    expect_path(chain(65).get(), "severity", nullptr);
    expect_path(chain(65).get(), "payload::severity", eight.get());
}

TEST(EventJsonPaths, computed_members_end_the_walk_only_under_event_rules) {
    OwnedNode ev = TestRecords::event("n", "d", 1, TestRecords::message({}));
    OwnedNode json = TestRecords::event_json(0, "t", int_node(1));
    OwnedNode const n = text_node("n"), ev_name = text_node("ev");
    // Under the event rules name gives its text and the rest of the path is ignored. Under the
    // filter rules x is still looked up, in a text that has no members, so nothing is found.
    expect_path(ev.get(), "name::x", n.get());
    expect_path(json.get(), "name::x", ev_name.get());
    expect_path(ev.get(), "name::x", nullptr, PathRules::FilterComponent);
    expect_path(json.get(), "name::x", nullptr, PathRules::FilterComponent);
}

TEST(EventJsonPaths, seventh_member_or_wrong_type_is_no_event_form) {
    OwnedNode seven = TestRecords::event_json(0, "t", int_node(1));
    OwnedNode extra = text_node("member text");
    // With one member too many the node is an ordinary map. The path "text" then finds the member
    // inserted here, not the localized string "t".
    member_insert(seven.get(), "text", extra.get());
    EXPECT_FALSE(is_event_json(seven.get()));
    OwnedNode const member_text = text_node("member text");
    expect_path(seven.get(), "text", member_text.get());

    // The payload type keeps the number 0 but is now an Int64. The form checks the types of its
    // members as well as their names, so the node is no event, and "text" finds nothing because no
    // member has that name.
    OwnedNode wrong = TestRecords::event_json(0, "t", int_node(1));
    OwnedNode as_int64 = TestNodes::int64_node(0);
    member_insert(wrong.get(), "payloadType", as_int64.get());
    EXPECT_FALSE(is_event_json(wrong.get()));
    expect_path(wrong.get(), "text", nullptr);
    EXPECT_FALSE(is_event_json(parse(R"([1])").get()));
}

TEST(OrdinaryPaths, vector_indices_and_members) {
    OwnedNode const v = parse("[10, 20, 30]");
    OwnedNode const twenty = int_node(20), thirty = int_node(30);
    // An index may have leading white space and one plus sign, but no minus, trailing space or hex
    // prefix. 18446744073709551617 is 2^64 + 1; arithmetic that wrapped around would turn it into
    // 1 and select 20, so the expected null shows that overflow is caught.
    struct Case {
        std::string_view path;
        ValueNode const* expected;
    } const cases[] = {
        {"[1]", twenty.get()}, {"+1", twenty.get()}, {" 2", thirty.get()}, {"\t\n+2", thirty.get()},
        {"[-1]", nullptr},     {"[3]", nullptr},     {"[]", nullptr},      {"2 ", nullptr},
        {"++1", nullptr},      {"-0", nullptr},      {"0x1", nullptr},     {"18446744073709551617", nullptr},
        {"+", nullptr},
    };
    for (Case const& c : cases) expect_path(v.get(), c.path, c.expected);

    OwnedNode const doc = parse(R"({"a": {"b": [1, {"c": "deep"}]}, "a:b": 5})");
    OwnedNode const deep = text_node("deep"), five = int_node(5);
    expect_path(doc.get(), "a::b[1]::c", deep.get());
    expect_path(doc.get(), "a:b", five.get());
    // This path splits into no segments, so it selects the root just as the empty path does.
    expect_path(doc.get(), "a::::b", doc.get());
    expect_path(doc.get(), "A", nullptr);
    // The key here is two bytes long, an a and a NUL. It must not be cut at the NUL and taken for
    // the member "a".
    expect_path(doc.get(), std::string_view("a\0", 2), nullptr);
    expect_path(doc.get(), "a::b[1]::c::d", nullptr);
}

TEST(OrdinaryPaths, any_marked_record_is_no_record) {
    OwnedNode ev = TestRecords::event("n", "d", 1, TestRecords::message({.severity = 1}));
    // With the any mark set, the node is no longer treated as an event record, so neither its own
    // name nor the severity in its payload is found.
    ev->any = 1;
    expect_path(ev.get(), "name", nullptr);
    expect_path(ev.get(), "severity", nullptr);
}

TEST(EventValueAtPath, writes_a_copy_or_leaves_output_alone) {
    OwnedNode ev = TestRecords::event("n", "d", 1, TestRecords::message({.severity = 4}, parse(R"({"p": [1, 2]})")));
    OwnedNode out = text_node("untouched");
    // A path that selects nothing returns false and leaves the previous content of the output in
    // place, which the next line checks.
    EXPECT_FALSE(event_value_at_path(ev.get(), "sessionId", out.get()));
    EXPECT_EQ(Detail::value_get_text(out.get()), "untouched");
    ASSERT_TRUE(event_value_at_path(ev.get(), "params::p", out.get()));
    OwnedNode const expected = parse("[1, 2]");
    EXPECT_TRUE(Detail::value_equals(out.get(), expected.get()));
    ASSERT_TRUE(event_value_at_path(ev.get(), "severity", out.get()));
    EXPECT_EQ(Detail::value_get_int32(out.get()), 4);
    // The output may be the walked node itself.
    OwnedNode self = parse(R"({"a": {"b": 1}})");
    // The source lies inside the output node, so it has to be copied before the output is
    // overwritten; clearing the output first would destroy the value still to be read.
    ASSERT_TRUE(event_value_at_path(self.get(), "a", self.get()));
    OwnedNode const inner = parse(R"({"b": 1})");
    EXPECT_TRUE(Detail::value_equals(self.get(), inner.get()));
    // A null root is accepted and simply selects nothing.
    EXPECT_FALSE(event_value_at_path(nullptr, "a", out.get()));
}

}  // namespace
}  // namespace OrvixSrv::Schema
