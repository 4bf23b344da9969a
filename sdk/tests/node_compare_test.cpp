// Value equality and ordering: the order within each type, equality of children across numeric types,
// containers, records and sessions, nodes that do not hold the compared type, and the depth limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"
#include "test_time_units.h"

using namespace OrvixSrv::Detail;
using node_test::bool_of;
using node_test::datetime_of;
using node_test::double_of;
using node_test::int32_of;
using node_test::int64_of;
using node_test::kInf;
using node_test::kNaN;
using node_test::Maker;
using node_test::marked;
using node_test::null_node;
using node_test::text_of;
using node_test::timespan_of;
using node_test::uint32_of;
using node_test::uint64_of;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::kHour;
using OrvixSrv::Testing::TestNode;

namespace {

// The bytes are captured by value, so the returned Maker owns them and can be run on several nodes
// long after the call. The size is passed with the pointer, which lets a value such as a, NUL, b
// arrive as three bytes.
Maker binary(std::string v) {
    return [v](ValueNode* n) { value_set_binary(n, v.data(), v.size()); };
}
// An empty list still sets the type first and so leaves an empty vector, which several rows below
// depend on.
Maker vec(std::vector<Maker> items) {
    return [items](ValueNode* n) {
        value_set_type(n, ValueType::Vector);
        // Each new slot is filled before the next push, so nothing here relies on an earlier slot
        // pointer staying valid while the vector grows.
        for (Maker const& item : items) item(vector_push_null(n));
    };
}
using Members = std::vector<std::pair<std::string, Maker>>;
// Map and Struct share this builder, so two trees built from the same members differ in their type
// alone. A member value is itself a Maker that runs on the emplaced node, which is how nested
// containers are written inline in the tables.
Maker map_of(ValueType type, Members members) {
    return [type, members](ValueNode* n) {
        value_set_type(n, type);
        for (auto const& [name, value] : members) value(map_emplace(n, name));
    };
}
Maker map(Members members) { return map_of(ValueType::Map, std::move(members)); }
Maker strct(Members members) { return map_of(ValueType::Struct, std::move(members)); }
// Sets the type and fills in nothing, so the result is the empty record that a right node without
// a record is expected to equal.
Maker record(ValueType type) {
    return [type](ValueNode* n) { value_set_type(n, type); };
}

// Nodes whose type code and storage kind disagree. The node operations never make them, but a reader
// that trusts only one of the two fields reads their payload as something it is not.
Maker mismatched(Maker inner, uint8_t code) {
    // The order matters: inner sets code, storage kind and payload together, and the code alone is
    // then overwritten. Done the other way round, inner would replace the code again and the two
    // fields would agree.
    return [inner, code](ValueNode* n) {
        inner(n);
        n->type_code = code;
    };
}

// `levels` nested containers of `type`, the innermost one holding `leaf`.
void nest(ValueNode* root, ValueType type, int levels, Maker const& leaf) {
    // A loop and one moving pointer build the chain, so 100000 levels cost no call stack here.
    // With levels = 2 and Vector, the root becomes a vector, its single element becomes a vector,
    // and the leaf lands in that inner vector's single element. With levels = 0 the leaf would go
    // into the root itself.
    ValueNode* level = root;
    for (int i = 0; i < levels; ++i) {
        value_set_type(level, type);
        level = type == ValueType::Vector ? vector_push_null(level) : map_emplace(level, "m");
    }
    leaf(level);
}

// Takes the type from the left node and starts at depth 0, as for the root of a tree. Swapping the
// arguments therefore also swaps which node decides the type, which matters when the two nodes
// differ in type.
int compare_as_left(ValueNode const* left, ValueNode const* right) {
    return value_compare(left, right, value_type(left), 0);
}

// Passes the size explicitly, so an empty string is written as a text of length 0. The kind has to
// match the record that the node already holds.
void set_record_text(ValueNode* n, RecordKind kind, RecordField field, std::string const& value) {
    record_text_set(n, kind, field, value.data(), value.size());
}

// A message and an alarm with every field away from its empty value, so that a change to any one field
// is a real difference.
void full_message(ValueNode* n) {
    // The type is set first because the lines after it write through n->message. The tests also
    // call this again on a node that is already a message, to put changed fields back to these
    // values.
    value_set_type(n, ValueType::Message);
    set_record_text(n, RecordKind::Message, RecordField::Name, "PUMP_STARTED");
    set_record_text(n, RecordKind::Message, RecordField::Domain, "Plant");
    n->message->time_raised = 10 * kHour;
    n->message->severity = 2;
    value_set_int32(map_emplace(&n->message->params, "pump"), 4);
}

// The values are nonzero on purpose: the tests change the times and the active flag by setting
// them to 0, which would be no change at all if 0 were the starting value.
void full_alarm(ValueNode* n) {
    value_set_type(n, ValueType::Alarm);
    set_record_text(n, RecordKind::Alarm, RecordField::Name, "TEMP_HIGH");
    set_record_text(n, RecordKind::Alarm, RecordField::Domain, "Plant");
    AlarmRecord* a = n->alarm;
    a->time_raised = 1;
    a->time_cleared = 2;
    a->time_confirmed = 3;
    a->id = 12;
    a->alarm_state = 1;
    a->confirmation_state = 2;
    a->severity = 3;
    a->active = 1;
    value_set_int32(map_emplace(&a->params, "limit"), 80);
}

// Takes the session node, not the event. It fills the five members that the event tests expect to
// take part in equality, with the id, locale and user as texts, the socket id as UInt32 and the
// endpoint info as Int; the tests later swap the number types.
void full_session(ValueNode* session) {
    value_set_type(session, ValueType::Struct);
    value_set_int32(map_emplace(session, "endpointInfo"), 1);
    value_set_string(map_emplace(session, "id"), "s1", 2);
    value_set_string(map_emplace(session, "locale"), "en", 2);
    value_set_uint32(map_emplace(session, "socketId"), 4);
    value_set_string(map_emplace(session, "user"), "op", 2);
}

// The payload is a complete message inside the event, so a change to a payload field has to show
// up as a difference between the events. The session is reached through event_session_node, after
// the event record has been created.
void full_event(ValueNode* n) {
    value_set_type(n, ValueType::Event);
    set_record_text(n, RecordKind::Event, RecordField::Name, "PUMP_STARTED");
    set_record_text(n, RecordKind::Event, RecordField::Domain, "Plant");
    n->event->time_received = 10 * kHour;
    n->event->flags = 1;
    full_message(&n->event->payload);
    full_session(event_session_node(n));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Scalars

TEST(NodeCompareScalars, each_type_has_its_own_order) {
    // A NaN with the sign bit clear and the lowest mantissa bit set. The bits are copied with
    // memcpy because a cast from the integer would convert its numeric value instead of keeping
    // the pattern. The row that uses it expects kNaN to come first, so kNaN has to have the
    // smaller bits.
    double const other_nan = [] {
        uint64_t const bits = UINT64_C(0x7FF8000000000001);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }();
    // Both nodes of a row have the same type, so one expected value is enough to derive the
    // results of both directions and of all three functions checked in the loop.
    struct Case {
        char const* what;
        Maker left;
        Maker right;
        int expected;  // value_compare(left, right); the reverse must give the opposite
    };
    // Texts and binaries follow different rules. A text is compared byte by byte and stops at a
    // NUL, so ab, NUL, x equals ab, NUL, y; the size 4 is given because the plain string
    // constructor would drop the part after the NUL. A binary is compared by length first, so the
    // single byte FF comes before 00 00. Two Ints marked Any are read as texts, hold no text, and
    // so both read as empty and give 0. Negating a NaN or an infinity flips its sign bit, which
    // moves it to the other end of the order.
    Case const cases[] = {
        {"nulls", null_node(), null_node(), 0},
        {"false before true", bool_of(false), bool_of(true), -1},
        {"bools equal", bool_of(true), bool_of(true), 0},
        {"signed 32-bit", int32_of(-5), int32_of(3), -1},
        {"Int extremes", int32_of(INT32_MIN), int32_of(INT32_MAX), -1},
        {"doubles", double_of(1.5), double_of(2.5), -1},
        {"-0.0 equals +0.0", double_of(-0.0), double_of(0.0), 0},
        {"NaN equals its own bits", double_of(kNaN), double_of(kNaN), 0},
        {"NaNs of other bits are ordered by their bits", double_of(kNaN), double_of(other_nan), -1},
        {"a number before a positive NaN", double_of(1.0), double_of(kNaN), -1},
        {"+inf before a positive NaN", double_of(kInf), double_of(kNaN), -1},
        {"a negative NaN before -inf", double_of(-kNaN), double_of(-kInf), -1},
        {"-inf before +inf", double_of(-kInf), double_of(kInf), -1},
        {"ab before abc", text_of("ab"), text_of("abc"), -1},
        {"empty text first", text_of(""), text_of("a"), -1},
        {"capital B before small a", text_of("B"), text_of("a"), -1},
        {"bytes are unsigned: z before e-acute", text_of("z"), text_of("\xC3\xA9"), -1},
        {"texts end at their first NUL", text_of(std::string("ab\0x", 4)), text_of(std::string("ab\0y", 4)), 0},
        {"shorter binary first: FF before 00 00", binary("\xFF"), binary(std::string("\0\0", 2)), -1},
        {"equal-length binaries by unsigned bytes", binary("\x7F"), binary("\x80"), -1},
        {"binaries keep their NUL bytes", binary(std::string("a\0b", 3)), binary(std::string("a\0c", 3)), -1},
        {"empty binary first", binary(""), binary(std::string("\0", 1)), -1},
        {"signed 64-bit", int64_of(-1), int64_of(0), -1},
        {"DateTime before 1970", datetime_of(-1), datetime_of(1), -1},
        {"negative Timespan first", timespan_of(INT64_MIN), timespan_of(INT64_MAX), -1},
        {"UInt64 is unsigned", uint64_of(1), uint64_of(UINT64_C(1) << 63), -1},
        {"UInt32 is unsigned", uint32_of(1), uint32_of(UINT32_C(0x80000000)), -1},
        {"Any-marked Ints compare as texts and hold none", marked(int32_of(1)), marked(int32_of(2)), 0},
        {"marked texts compare as texts", marked(text_of("a")), marked(text_of("b")), -1},
    };
    // Checks that the three functions agree. For an expected -1 the reverse comparison must give
    // 1, value_equals must be false, and value_less must be true from left to right and false from
    // right to left. For 0, value_equals is true and value_less is false both ways.
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        c.left(left.get());
        c.right(right.get());
        EXPECT_EQ(compare_as_left(left.get(), right.get()), c.expected) << c.what;
        EXPECT_EQ(compare_as_left(right.get(), left.get()), -c.expected) << c.what;
        EXPECT_EQ(value_equals(left.get(), right.get()), c.expected == 0) << c.what;
        EXPECT_EQ(value_less(left.get(), right.get()), c.expected == -1) << c.what;
        EXPECT_EQ(value_less(right.get(), left.get()), c.expected == 1) << c.what;
    }
}

// This covers the two nodes handed to value_equals directly, where the reported types have to
// match and Map with Struct is the accepted mix. The rule for children is looser: Int 1 and Double
// 1.0 differ here but are equal as elements of two vectors.
TEST(NodeCompareScalars, equality_needs_the_same_reported_type) {
    struct Case {
        char const* what;
        Maker left;
        Maker right;
        bool equal;
    };
    // Several rows pair types whose stored value is the same, such as Int64 5 and DateTime 5, so a
    // comparison of the payload alone would wrongly find them equal. Marking a node as Any changes
    // the reported type, which is enough to make the same Int or the same text differ.
    Case const cases[] = {
        {"Int 1 and Double 1.0", int32_of(1), double_of(1.0), false},
        {"Int 5 and UInt32 5", int32_of(5), uint32_of(5), false},
        {"Int64 5 and DateTime 5 share their storage", int64_of(5), datetime_of(5), false},
        {"DateTime and Timespan", datetime_of(5), timespan_of(5), false},
        {"Int 0 and Null", int32_of(0), null_node(), false},
        {"text and the same text marked Any", text_of("a"), marked(text_of("a")), false},
        {"Int and the same Int marked Any", int32_of(1), marked(int32_of(1)), false},
        {"text and binary of the same bytes", text_of("a"), binary("a"), false},
        {"Map and Struct with the same members", map({{"a", int32_of(1)}}), strct({{"a", int32_of(1)}}), true},
        {"empty Map and empty Struct", map({}), strct({}), true},
        {"Message and Alarm", record(ValueType::Message), record(ValueType::Alarm), false},
    };
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        c.left(left.get());
        c.right(right.get());
        EXPECT_EQ(value_equals(left.get(), right.get()), c.equal) << c.what;
        EXPECT_EQ(value_equals(right.get(), left.get()), c.equal) << c.what;
    }
}

// The type comes from the left node; the right node is read as that type, and a node that does not hold
// it (by type code and storage kind both) reads as its zero or empty value.
TEST(NodeCompareScalars, right_node_of_another_type_reads_as_zero) {
    struct Case {
        char const* what;
        Maker left;
        Maker right;
        ValueType type;
        int expected;
    };
    // For scalars and records, the expected value follows from putting zero or empty on the right:
    // Int64 5 against a DateTime is 5 against 0, so 1. Containers do not follow this: an empty
    // vector against an Int gives 1, because a non-vector is different rather than empty. In the
    // mismatched rows the payload would be visible if misread. The double 0.1 is
    // 0x3FB999999999999A, whose two 32-bit halves are both nonzero, so reading either half as an
    // Int could not give the expected 0.
    Case const cases[] = {
        {"Double read as Int", int32_of(0), double_of(3.0), ValueType::Int, 0},
        {"Int read as Double is 0.0, not 7.0", double_of(-1.0), int32_of(7), ValueType::Double, -1},
        {"DateTime read as Int64", int64_of(5), datetime_of(5), ValueType::Int64, 1},
        {"binary read as text", text_of("a"), binary("a"), ValueType::String, 1},
        {"text read as binary", binary("a"), text_of("a"), ValueType::Binary, 1},
        {"a marked text reads as text", text_of("a"), marked(text_of("a")), ValueType::String, 0},
        {"Bool read as Bool only", bool_of(true), int32_of(1), ValueType::Bool, 1},
        {"only two vectors are equal, even empty", vec({}), int32_of(0), ValueType::Vector, 1},
        {"a non-vector has no elements", vec({int32_of(1)}), null_node(), ValueType::Vector, 1},
        {"a non-map has no members", map({{"a", int32_of(1)}}), vec({int32_of(1)}), ValueType::Map, 1},
        {"only two maps are equal, even empty", map({}), int32_of(0), ValueType::Map, 1},
        {"a non-message under Message", record(ValueType::Message), null_node(), ValueType::Message, 0},
        {"an alarm under Event", record(ValueType::Event), record(ValueType::Alarm), ValueType::Event, 0},
        {"Int code over Double storage", int32_of(0), mismatched(double_of(0.1), kCodeInt), ValueType::Int, 0},
        {"Int storage under a Bool code", int32_of(0), mismatched(int32_of(3), kCodeBool), ValueType::Int, 0},
        {"UInt64 code over Int64 storage", uint64_of(0), mismatched(int64_of(-1), kCodeUInt64), ValueType::UInt64, 0},
        {"text code over Int64 storage", text_of(""), mismatched(int64_of(77), kCodeString), ValueType::String, 0},
        {"vector code over map storage", vec({int32_of(1)}), mismatched(map({{"a", int32_of(1)}}), kCodeVector),
         ValueType::Vector, 1},
        {"map code over vector storage", map({{"a", int32_of(1)}}), mismatched(vec({int32_of(1)}), kCodeMap),
         ValueType::Map, 1},
        {"message code over alarm storage", record(ValueType::Message),
         mismatched(record(ValueType::Alarm), kCodeMessage), ValueType::Message, 0},
    };
    // One direction is checked, because the type passed in is the type of the left node. Swapped,
    // the same type would be asked of the node that does not hold it.
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        c.left(left.get());
        c.right(right.get());
        EXPECT_EQ(value_compare(left.get(), right.get(), c.type, 0), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Containers

// Element pairs and member pairs follow one rule: the same type code (Map and Struct as one) compares by
// that type, two numbers of different types by value, anything else differs. The any flag is not consulted.
TEST(NodeCompareContainers, children_compare_by_type_code_and_numbers_across_types) {
    struct Case {
        char const* what;
        Maker left;
        Maker right;
        bool equal;
    };
    // The integer rows pick values that a cast would confuse. Int -1 and UInt32 4294967295 have
    // the same 32 bits, and UInt64 4294967296 cut to 32 bits is 0, yet both pairs must differ.
    // UInt64 18446744073709551615 has no exact double and rounds up to 18446744073709551616.0, so
    // it equals that Double. A marked Int counts as an Int here, while the same node compared
    // directly is read as a text.
    Case const cases[] = {
        {"Int 1 and Double 1.0", int32_of(1), double_of(1.0), true},
        {"Int 5 and UInt32 5", int32_of(5), uint32_of(5), true},
        {"Int 5 and UInt64 5", int32_of(5), uint64_of(5), true},
        {"Int64 5 and UInt32 5", int64_of(5), uint32_of(5), true},
        {"Int64 -1 and UInt64 2^64 - 1 share their bits only", int64_of(-1), uint64_of(UINT64_MAX), false},
        {"Int -1 and UInt32 2^32 - 1", int32_of(-1), uint32_of(UINT32_MAX), false},
        {"Int -1 and Int64 -1", int32_of(-1), int64_of(-1), true},
        {"UInt64 2^32 and UInt32 0", uint64_of(UINT64_C(1) << 32), uint32_of(0), false},
        {"Double 2.5 and Int 2", double_of(2.5), int32_of(2), false},
        {"-0.0 and Int 0", double_of(-0.0), int32_of(0), true},
        {"UInt64 2^64 - 1 meets a Double at the nearest double", uint64_of(UINT64_MAX),
         double_of(18446744073709551616.0), true},
        {"NaN and the same NaN", double_of(kNaN), double_of(kNaN), true},
        {"NaN and Int 0", double_of(kNaN), int32_of(0), false},
        {"DateTime is no number", datetime_of(5), int64_of(5), false},
        {"Timespan is no number", timespan_of(5), int32_of(5), false},
        {"Bool is no number", bool_of(true), int32_of(1), false},
        {"a text is no number", text_of("1"), int32_of(1), false},
        {"Null and Int 0", null_node(), int32_of(0), false},
        {"an Any-marked Int child compares as an Int", marked(int32_of(1)), int32_of(1), true},
        {"Any-marked Int children with different values", marked(int32_of(1)), marked(int32_of(2)), false},
        {"a text and the same text marked Any", text_of("a"), marked(text_of("a")), false},
        {"Map and Struct children", map({{"a", int32_of(1)}}), strct({{"a", double_of(1.0)}}), true},
        {"nested numbers across types", vec({int64_of(3)}), vec({double_of(3.0)}), true},
    };
    // Each pair is tried in three settings: as the single element of two vectors, as the single
    // member m of two maps, and, when both are numbers, directly through value_numeric_equals. A
    // change to the number rule in one of these paths but not in the others fails here.
    for (Case const& c : cases) {
        TestNode left_vector;
        TestNode right_vector;
        vec({c.left})(left_vector.get());
        vec({c.right})(right_vector.get());
        EXPECT_EQ(value_equals(left_vector.get(), right_vector.get()), c.equal) << "vector: " << c.what;
        EXPECT_EQ(value_equals(right_vector.get(), left_vector.get()), c.equal) << "vector: " << c.what;

        TestNode left_map;
        TestNode right_map;
        // The left side is a Map and the right side a Struct, so each row also relies on the two
        // container types being treated as one.
        map({{"m", c.left}})(left_map.get());
        strct({{"m", c.right}})(right_map.get());
        EXPECT_EQ(value_equals(left_map.get(), right_map.get()), c.equal) << "map: " << c.what;

        // These point into the vectors built above and are valid as long as those vectors live and
        // are not changed.
        ValueNode const* a = vector_element_at(left_vector.get(), 0);
        ValueNode const* b = vector_element_at(right_vector.get(), 0);
        // Tests the stored type code and not the reported type, so that Ints marked Any also reach
        // the numeric check. Bool, DateTime and Timespan are left out although they are stored as
        // numbers, since as children they do not match a number of the same value.
        auto numeric = [](uint8_t code) {
            return code == kCodeInt || code == kCodeDouble || code == kCodeInt64 || code == kCodeUInt64 ||
                   code == kCodeUInt32;
        };
        // Rows with a child that is not a number, such as DateTime 5 and Int64 5, have nothing to
        // say about value_numeric_equals and skip it.
        if (numeric(a->type_code) && numeric(b->type_code)) {
            EXPECT_EQ(value_numeric_equals(a, b), c.equal) << "numeric: " << c.what;
            EXPECT_EQ(value_numeric_equals(b, a), c.equal) << "numeric: " << c.what;
        }
    }
}

// Sizes decide first; containers of one size are equal or merely different (1 both ways), never ordered.
TEST(NodeCompareContainers, sizes_order_and_equal_sizes_are_equal_or_different) {
    // The same name is used on both sides of one row. In the other, substr(1) drops one k and an x
    // is added, giving 29 times k and then x: still 30 bytes, so the lengths cannot tell the names
    // apart and the last byte has to be compared.
    std::string const long_name(30, 'k');
    struct Case {
        char const* what;
        Maker left;
        Maker right;
        // Two results are listed because the reverse is not always the opposite. Vectors of sizes
        // 1 and 2 give -1 and 1, but [1, 2] and [1, 3] give 1 both ways. A caller must therefore
        // not read 1 as proof that the right node comes first.
        int forward;
        int backward;
    };
    // The size rows are set up so that the contents point the other way: [1] comes before [0, 0]
    // although 1 is greater than 0, and a map holding z comes before one holding a and b.
    Case const cases[] = {
        {"one differing element", vec({int32_of(1), int32_of(2)}), vec({int32_of(1), int32_of(3)}), 1, 1},
        {"fewer elements first", vec({int32_of(1)}), vec({int32_of(0), int32_of(0)}), -1, 1},
        {"empty vectors", vec({}), vec({}), 0, 0},
        {"same elements", vec({text_of("a"), vec({null_node()})}), vec({text_of("a"), vec({null_node()})}), 0, 0},
        {"element order counts", vec({int32_of(1), int32_of(2)}), vec({int32_of(2), int32_of(1)}), 1, 1},
        {"fewer members first", map({{"z", int32_of(9)}}), map({{"a", int32_of(1)}, {"b", int32_of(2)}}), -1, 1},
        {"member names differ", map({{"a", int32_of(1)}}), map({{"b", int32_of(1)}}), 1, 1},
        {"member values differ", map({{"a", int32_of(1)}}), map({{"a", int32_of(2)}}), 1, 1},
        {"member names differ in length", map({{"a", int32_of(1)}}), map({{"ab", int32_of(1)}}), 1, 1},
        {"empty maps", map({}), strct({}), 0, 0},
        {"heap-held member names", map({{long_name, int32_of(1)}}), strct({{long_name, int32_of(1)}}), 0, 0},
        {"heap-held member names differ in the last byte", map({{long_name, int32_of(1)}}),
         map({{long_name.substr(1) + "x", int32_of(1)}}), 1, 1},
    };
    // value_less is tied to a result of exactly -1. Two different containers of one size are thus
    // unequal without the left one being less, and code that sorts with value_less must not take
    // "not less" for "equal".
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        c.left(left.get());
        c.right(right.get());
        EXPECT_EQ(compare_as_left(left.get(), right.get()), c.forward) << c.what;
        EXPECT_EQ(compare_as_left(right.get(), left.get()), c.backward) << c.what;
        EXPECT_EQ(value_equals(left.get(), right.get()), c.forward == 0) << c.what;
        EXPECT_EQ(value_less(left.get(), right.get()), c.forward == -1) << c.what;
    }
}

// Two identical trees compare equal while every non-empty container lies less than 2048 levels down;
// deeper, they compare as different, and the walk stops there however deep the trees go.
TEST(NodeCompareContainers, depth_limit_makes_deeper_identical_trees_different) {
    struct Case {
        ValueType container;
        int levels;
        Maker leaf;
        bool equal;
    };
    Maker const message = record(ValueType::Message);
    // The root is at depth 0, so with an Int leaf the deepest of 2048 containers is at depth 2047
    // and the trees are equal, while with 2049 it is at depth 2048 and they differ. A record leaf
    // sits one level below the last container: under 2047 vectors it is at depth 2047 and still
    // compared, under 2048 vectors it is at depth 2048 and counts as different.
    Case const cases[] = {
        {ValueType::Vector, 1, int32_of(7), true},
        {ValueType::Vector, 100, int32_of(7), true},
        {ValueType::Vector, 2048, int32_of(7), true},
        {ValueType::Vector, 2049, int32_of(7), false},
        {ValueType::Vector, 3000, int32_of(7), false},
        {ValueType::Vector, 100000, int32_of(7), false},
        {ValueType::Map, 100, int32_of(7), true},
        {ValueType::Map, 2048, int32_of(7), true},
        {ValueType::Map, 2049, int32_of(7), false},
        {ValueType::Struct, 3000, int32_of(7), false},
        // A record counts as a level of its own.
        {ValueType::Vector, 2047, message, true},
        {ValueType::Vector, 2048, message, false},
        {ValueType::Vector, 2047, record(ValueType::Alarm), true},
        {ValueType::Vector, 2048, record(ValueType::Alarm), false},
        {ValueType::Vector, 2047, record(ValueType::Event), true},
        {ValueType::Vector, 2048, record(ValueType::Event), false},
    };
    // The two trees are built separately and share no nodes, so a result of equal has to come from
    // walking both of them down to the leaf.
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        nest(left.get(), c.container, c.levels, c.leaf);
        nest(right.get(), c.container, c.levels, c.leaf);
        EXPECT_EQ(value_equals(left.get(), right.get()), c.equal) << static_cast<int>(c.container) << " x " << c.levels;
        EXPECT_EQ(compare_as_left(left.get(), right.get()), c.equal ? 0 : 1)
            << static_cast<int>(c.container) << " x " << c.levels;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Records

TEST(NodeCompareRecords, every_message_and_alarm_field_takes_part_in_equality) {
    // make builds both sides alike and change then alters the right one, so the outcome of a row
    // is due to that one change.
    struct Case {
        char const* what;
        std::function<void(ValueNode*)> make;
        std::function<void(ValueNode*)> change;
        bool equal;
    };
    // Returns the address of the parameters inside the record of the node it is given, looked up
    // at each call. These lambdas have no captures, so the rows can copy them with [=] and keep no
    // reference to this scope.
    auto message_params = [](ValueNode* n) { return &n->message->params; };
    auto alarm_params = [](ValueNode* n) { return &n->alarm->params; };
    // No row changes the severity, because the loop expects 1 both ways for different records and
    // a severity change would give -1 in one direction. Parameters follow the rule for children:
    // Int 4 against Double 4.0 and Int 80 against UInt64 80 stay equal, while Int 80 against the
    // text 80 differs. The Struct row is equal only if changing the type of the parameters keeps
    // the member pump.
    Case const cases[] = {
        {"message unchanged", full_message, [](ValueNode*) {}, true},
        {"message name", full_message,
         [](ValueNode* n) { set_record_text(n, RecordKind::Message, RecordField::Name, "PUMP_STOPPED"); }, false},
        {"message name prefix", full_message,
         [](ValueNode* n) { set_record_text(n, RecordKind::Message, RecordField::Name, "PUMP"); }, false},
        {"message domain", full_message,
         [](ValueNode* n) { set_record_text(n, RecordKind::Message, RecordField::Domain, "Other"); }, false},
        {"message time raised", full_message, [](ValueNode* n) { n->message->time_raised += 1; }, false},
        {"message parameter value", full_message,
         [=](ValueNode* n) { value_set_int32(map_get(message_params(n), "pump"), 5); }, false},
        {"message extra parameter", full_message,
         [=](ValueNode* n) { value_set_int32(map_emplace(message_params(n), "more"), 1); }, false},
        {"message parameter of another number type", full_message,
         [=](ValueNode* n) { value_set_double(map_get(message_params(n), "pump"), 4.0); }, true},
        {"message parameters as a Struct", full_message,
         [=](ValueNode* n) { value_set_type(message_params(n), ValueType::Struct); }, true},
        {"alarm unchanged", full_alarm, [](ValueNode*) {}, true},
        {"alarm name", full_alarm,
         [](ValueNode* n) { set_record_text(n, RecordKind::Alarm, RecordField::Name, "TEMP_LOW"); }, false},
        {"alarm domain", full_alarm,
         [](ValueNode* n) { set_record_text(n, RecordKind::Alarm, RecordField::Domain, ""); }, false},
        {"alarm id", full_alarm, [](ValueNode* n) { n->alarm->id = 13; }, false},
        {"alarm time raised", full_alarm, [](ValueNode* n) { n->alarm->time_raised = 0; }, false},
        {"alarm time cleared", full_alarm, [](ValueNode* n) { n->alarm->time_cleared = 0; }, false},
        {"alarm time confirmed", full_alarm, [](ValueNode* n) { n->alarm->time_confirmed = 0; }, false},
        {"alarm state", full_alarm, [](ValueNode* n) { n->alarm->alarm_state = 2; }, false},
        {"alarm confirmation state", full_alarm, [](ValueNode* n) { n->alarm->confirmation_state = 3; }, false},
        {"alarm active flag", full_alarm, [](ValueNode* n) { n->alarm->active = 0; }, false},
        {"alarm parameter value", full_alarm,
         [=](ValueNode* n) { value_set_string(map_get(alarm_params(n), "limit"), "80", 2); }, false},
        {"alarm parameter of another number type", full_alarm,
         [=](ValueNode* n) { value_set_uint64(map_get(alarm_params(n), "limit"), 80); }, true},
    };
    // The change is applied after both sides are complete, because rows such as the parameter ones
    // look up a member that make has put there.
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        c.make(left.get());
        c.make(right.get());
        c.change(right.get());
        EXPECT_EQ(value_equals(left.get(), right.get()), c.equal) << c.what;
        EXPECT_EQ(value_equals(right.get(), left.get()), c.equal) << c.what;
        // Same severity: different records are merely different.
        EXPECT_EQ(compare_as_left(left.get(), right.get()), c.equal ? 0 : 1) << c.what;
        EXPECT_EQ(compare_as_left(right.get(), left.get()), c.equal ? 0 : 1) << c.what;
    }
}

// The higher severity comes first, so 3 against 1 gives -1, the reverse of plain number order.
TEST(NodeCompareRecords, messages_and_alarms_sort_by_descending_severity) {
    for (auto make : {full_message, full_alarm}) {
        // The explicit reference return type lets the calls below assign to the field; without it
        // the lambda would return a copy. A node that does not hold a message is taken to hold an
        // alarm, which is true for the two builders used here.
        auto severity = [](ValueNode* n) -> int32_t& {
            return n->storage == StorageKind::MessageRecord ? n->message->severity : n->alarm->severity;
        };
        RecordKind const kind = make == full_message ? RecordKind::Message : RecordKind::Alarm;
        TestNode error;
        TestNode info;
        make(error.get());
        make(info.get());
        // The different name is not needed while the severities differ. It keeps the records
        // different once both severities are 3, which is the case that must give 1 both ways.
        set_record_text(info.get(), kind, RecordField::Name, "OTHER");
        severity(error.get()) = 3;
        severity(info.get()) = 1;
        EXPECT_EQ(compare_as_left(error.get(), info.get()), -1);
        EXPECT_EQ(compare_as_left(info.get(), error.get()), 1);
        EXPECT_TRUE(value_less(error.get(), info.get()));
        EXPECT_FALSE(value_less(info.get(), error.get()));

        // Severity decides only between different records; equal ones are equal whatever it is.
        severity(info.get()) = 3;
        EXPECT_EQ(compare_as_left(error.get(), info.get()), 1);
        EXPECT_EQ(compare_as_left(info.get(), error.get()), 1);
        // Building the node again puts the original name back. It also resets the severity, to 2
        // for a message, so the severity has to be set to 3 once more before the two records can
        // be equal.
        make(info.get());
        severity(info.get()) = 3;
        EXPECT_EQ(compare_as_left(error.get(), info.get()), 0);
    }
}

// A later time received comes first, so 11 hours against 10 hours gives -1.
TEST(NodeCompareRecords, events_sort_latest_first) {
    TestNode ten;
    TestNode eleven;
    full_event(ten.get());
    full_event(eleven.get());
    eleven->event->time_received = 11 * kHour;
    ValueNode* payload = &eleven->event->payload;
    // A difference inside the payload keeps the events different after their times are made equal.
    // Setting the name back at the end removes the last difference, and the result must then be 0.
    set_record_text(payload, RecordKind::Message, RecordField::Name, "PUMP_STOPPED");
    EXPECT_EQ(compare_as_left(eleven.get(), ten.get()), -1);
    EXPECT_EQ(compare_as_left(ten.get(), eleven.get()), 1);
    EXPECT_TRUE(value_less(eleven.get(), ten.get()));

    // Received at the same time: different events are merely different.
    eleven->event->time_received = 10 * kHour;
    EXPECT_EQ(compare_as_left(eleven.get(), ten.get()), 1);
    EXPECT_EQ(compare_as_left(ten.get(), eleven.get()), 1);
    set_record_text(payload, RecordKind::Message, RecordField::Name, "PUMP_STARTED");
    EXPECT_EQ(compare_as_left(eleven.get(), ten.get()), 0);
}

TEST(NodeCompareRecords, every_event_field_and_session_member_takes_part_in_equality) {
    struct Case {
        char const* what;
        std::function<void(ValueNode*)> change;
        bool equal;
    };
    // Gives the session member of that name, ready to take a new value of another type. It is also
    // used for remoteAddress, which full_session does not create, so it has to return a node for a
    // name that is not there yet.
    auto member = [](ValueNode* n, char const* name) { return map_reset_member(event_session_node(n), name); };
    // The session members have rules of their own, not those for children. The socket id may be
    // any of the integer types listed, but as Double 4.0 it differs from 4, although a child
    // Double 4.0 would equal an Int 4. The endpoint info even accepts a DateTime or Timespan of 1
    // as equal to Int 1, which children would not.
    Case const cases[] = {
        {"unchanged", [](ValueNode*) {}, true},
        {"name", [](ValueNode* n) { set_record_text(n, RecordKind::Event, RecordField::Name, "X"); }, false},
        {"domain", [](ValueNode* n) { set_record_text(n, RecordKind::Event, RecordField::Domain, "X"); }, false},
        {"flags", [](ValueNode* n) { n->event->flags = 0; }, false},
        {"payload", [](ValueNode* n) { n->event->payload.message->severity = 4; }, false},
        {"payload of another kind", [](ValueNode* n) { full_alarm(&n->event->payload); }, false},
        {"no payload", [](ValueNode* n) { value_set_type(&n->event->payload, ValueType::Null); }, false},
        {"session id", [=](ValueNode* n) { value_set_string(member(n, "id"), "s2", 2); }, false},
        {"session user", [=](ValueNode* n) { value_set_string(member(n, "user"), "admin", 5); }, false},
        {"session locale", [=](ValueNode* n) { value_set_string(member(n, "locale"), "de", 2); }, false},
        {"session socket id", [=](ValueNode* n) { value_set_uint32(member(n, "socketId"), 5); }, false},
        {"session endpoint info", [=](ValueNode* n) { value_set_int32(member(n, "endpointInfo"), 2); }, false},
        {"session id as a marked text",
         [=](ValueNode* n) {
             // The text is set first and the node then marked as Any. The row expects equality
             // with the plain text s1, so the marking has to keep the text; if it were lost, the
             // id would read as empty and the events would differ.
             ValueNode* id = member(n, "id");
             value_set_string(id, "s1", 2);
             value_set_type(id, ValueType::Any);
         },
         true},
        {"socket id as Int", [=](ValueNode* n) { value_set_int32(member(n, "socketId"), 4); }, true},
        {"socket id as Int64", [=](ValueNode* n) { value_set_int64(member(n, "socketId"), 4); }, true},
        {"socket id as UInt64", [=](ValueNode* n) { value_set_uint64(member(n, "socketId"), 4); }, true},
        {"socket id as Double", [=](ValueNode* n) { value_set_double(member(n, "socketId"), 4.0); }, false},
        {"endpoint info as UInt32", [=](ValueNode* n) { value_set_uint32(member(n, "endpointInfo"), 1); }, true},
        {"endpoint info as Int64", [=](ValueNode* n) { value_set_int64(member(n, "endpointInfo"), 1); }, true},
        {"endpoint info as DateTime", [=](ValueNode* n) { value_set_datetime(member(n, "endpointInfo"), 1); }, true},
        {"endpoint info as Timespan", [=](ValueNode* n) { value_set_timespan(member(n, "endpointInfo"), 1); }, true},
        {"endpoint info as UInt64", [=](ValueNode* n) { value_set_uint64(member(n, "endpointInfo"), 1); }, true},
        {"other session members are not compared",
         [=](ValueNode* n) { value_set_int32(member(n, "remoteAddress"), 1); }, true},
        {"session as a Map", [](ValueNode* n) { value_set_type(event_session_node(n), ValueType::Map); }, true},
    };
    // Equality is checked both ways because the change sits on the right side, and a session value
    // must be read the same way whichever side it is on.
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        full_event(left.get());
        full_event(right.get());
        c.change(right.get());
        EXPECT_EQ(value_equals(left.get(), right.get()), c.equal) << c.what;
        EXPECT_EQ(value_equals(right.get(), left.get()), c.equal) << c.what;
    }
}

// A session that is missing, not a map, or holds members of unreadable types reads as all members empty.
TEST(NodeCompareRecords, missing_or_unreadable_session_members_read_as_empty) {
    struct Case {
        char const* what;
        Maker left;
        Maker right;
        bool equal;
    };
    // A Null session on the left reads as all members empty, so "equal" means that each member on
    // the right was read as empty too. Int and Int64 -1 are no valid socket ids and must not turn
    // into large unsigned values. The endpoint info may be negative, and Int64 -1 must differ from
    // UInt64 18446744073709551615 although the two have the same 64 bits.
    Case const cases[] = {
        {"Null and an empty Struct", null_node(), strct({}), true},
        {"Null and a session that is no map", null_node(), int32_of(5), true},
        {"Null and a vector", null_node(), vec({text_of("s1")}), true},
        {"Null and empty or unreadable members", null_node(),
         strct({{"id", text_of("")},
                {"user", binary("op")},
                {"locale", int32_of(3)},
                {"socketId", int32_of(-1)},
                {"endpointInfo", double_of(2.0)}}),
         true},
        {"socket id out of the unsigned 32-bit range", null_node(), strct({{"socketId", uint64_of(UINT64_C(1) << 32)}}),
         true},
        {"negative Int64 socket id", null_node(), strct({{"socketId", int64_of(-1)}}), true},
        {"socket id within range", null_node(), strct({{"socketId", int64_of(1)}}), false},
        {"a text id", null_node(), strct({{"id", text_of("s1")}}), false},
        {"endpoint info keeps its sign", strct({{"endpointInfo", int64_of(-1)}}),
         strct({{"endpointInfo", uint64_of(UINT64_MAX)}}), false},
        {"endpoint info -1 as Int and Int64", strct({{"endpointInfo", int32_of(-1)}}),
         strct({{"endpointInfo", int64_of(-1)}}), true},
        {"texts end at their first NUL", strct({{"user", text_of(std::string("op\0a", 4))}}),
         strct({{"user", text_of("op")}}), true},
    };
    for (Case const& c : cases) {
        TestNode left;
        TestNode right;
        // Setting the type creates the event record that the next lines write into. The Makers
        // then fill the session field directly, without event_session_node, so that a row alone
        // decides whether the session is Null, a number, a vector or a Struct.
        value_set_type(left.get(), ValueType::Event);
        value_set_type(right.get(), ValueType::Event);
        c.left(&left->event->session);
        c.right(&right->event->session);
        EXPECT_EQ(value_equals(left.get(), right.get()), c.equal) << c.what;
        EXPECT_EQ(value_equals(right.get(), left.get()), c.equal) << c.what;
    }
}

// Two null pointers are equal, and a null pointer differs from a node without either being less,
// like two different containers of one size.
TEST(NodeCompare, null_node_pointers_give_a_result) {
    TestNode n;
    value_set_int32(n.get(), 1);
    EXPECT_TRUE(value_equals(nullptr, nullptr));
    EXPECT_FALSE(value_equals(n.get(), nullptr));
    EXPECT_FALSE(value_equals(nullptr, n.get()));
    EXPECT_FALSE(value_less(n.get(), nullptr));
    EXPECT_FALSE(value_less(nullptr, n.get()));
    // A null pointer is not read as a zero value: 0 against 1 as Int would give -1, while the
    // expected 1 means merely different.
    EXPECT_EQ(value_compare(nullptr, n.get(), ValueType::Int, 0), 1);
    EXPECT_FALSE(value_numeric_equals(n.get(), nullptr));
}
