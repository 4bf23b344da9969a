#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "node/node_compare.h"
#include "node/node_ops.h"
#include "node_test_util.h"

using namespace OrvixSrv::Detail;
using node_test::Owned;
using OrvixSrv::ValueType;

namespace {

using Build = std::function<void(ValueNode*)>;

Build int32(int32_t v) { return [v](ValueNode* n) { value_set_int32(n, v); }; }
Build uint32(uint32_t v) { return [v](ValueNode* n) { value_set_uint32(n, v); }; }
Build int64(int64_t v) { return [v](ValueNode* n) { value_set_int64(n, v); }; }
Build uint64(uint64_t v) { return [v](ValueNode* n) { value_set_uint64(n, v); }; }
Build dbl(double v) { return [v](ValueNode* n) { value_set_double(n, v); }; }
Build text(std::string v) { return [v](ValueNode* n) { value_set_string(n, v.data(), v.size()); }; }
Build binary(std::string v) { return [v](ValueNode* n) { value_set_binary(n, v.data(), v.size()); }; }
Build any_int(int32_t v) {
    return [v](ValueNode* n) {
        value_set_int32(n, v);
        value_set_type(n, ValueType::Any);
    };
}
Build vec(std::vector<Build> items) {
    return [items](ValueNode* n) {
        value_set_type(n, ValueType::Vector);
        for (Build const& b : items) b(vector_push_null(n));
    };
}
Build map_of(ValueType type, std::vector<std::pair<std::string, Build>> members) {
    return [type, members](ValueNode* n) {
        value_set_type(n, type);
        for (auto const& [name, b] : members) b(map_emplace(n, name));
    };
}

void nest_vectors(ValueNode* root, int depth) {
    value_set_type(root, ValueType::Vector);
    ValueNode* level = root;
    for (int i = 1; i < depth; ++i) {
        level = vector_push_null(level);
        value_set_type(level, ValueType::Vector);
    }
}

ValueNode* message(ValueNode* n, char const* name, int32_t severity) {
    value_set_type(n, ValueType::Message);
    record_text_set(n, RecordKind::Message, RecordField::Name, name, std::strlen(name));
    n->message->severity = severity;
    return n;
}

}  // namespace

TEST(NodeCompareTest, equality_and_order_table) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        char const* what;
        Build left;
        Build right;
        bool equal;
        int compare;  // value_compare(left, right, left's type)
    };
    Case const cases[] = {
        {"Int 1 vs Double 1.0 at the root", int32(1), dbl(1.0), false, 1},
        {"ab before abc", text("ab"), text("abc"), false, -1},
        {"B before a", text("B"), text("a"), false, -1},
        {"texts cut at their NUL", text(std::string("ab\0x", 4)), text("ab"), true, 0},
        {"shorter binary first", binary("\xFF"), binary(std::string("\0\0", 2)), false, -1},
        {"NaN equals its own bits", dbl(nan), dbl(nan), true, 0},
        {"-0.0 equals +0.0", dbl(-0.0), dbl(0.0), true, 0},
        {"-inf before a positive NaN", dbl(-INFINITY), dbl(nan), false, -1},
        {"signed Int64 order", int64(-1), int64(0), false, -1},
        {"unsigned UInt64 order", uint64(1), uint64(UINT64_MAX), false, -1},
        {"Any-marked ints compare as (absent) texts", any_int(1), any_int(2), true, 0},
        {"vectors of Int 1 and Double 1.0", vec({int32(1)}), vec({dbl(1.0)}), true, 0},
        {"Int 5 equals UInt32 5 inside a vector", vec({int32(5)}), vec({uint32(5)}), true, 0},
        {"Int 5 equals UInt64 5 inside a vector", vec({int32(5)}), vec({uint64(5)}), true, 0},
        {"Int64 -1 differs from UInt64 max inside a vector", vec({int64(-1)}), vec({uint64(UINT64_MAX)}), false, 1},
        {"differing elements are merely different", vec({int32(1), int32(2)}), vec({int32(1), int32(3)}), false, 1},
        {"fewer elements first", vec({int32(1)}), vec({int32(0), int32(0)}), false, -1},
        {"two empty vectors", vec({}), vec({}), true, 0},
        {"Map equals Struct with the same members", map_of(ValueType::Map, {{"a", int32(1)}}),
         map_of(ValueType::Struct, {{"a", dbl(1.0)}}), true, 0},
        {"member names differ", map_of(ValueType::Map, {{"a", int32(1)}}), map_of(ValueType::Map, {{"b", int32(1)}}),
         false, 1},
        {"fewer members first", map_of(ValueType::Map, {}), map_of(ValueType::Map, {{"a", int32(1)}}), false, -1},
        {"text inside a vector does not equal a number", vec({text("1")}), vec({int32(1)}), false, 1},
    };
    for (Case const& c : cases) {
        Owned left;
        Owned right;
        c.left(left.get());
        c.right(right.get());
        EXPECT_EQ(value_equals(left.get(), right.get()), c.equal) << c.what;
        EXPECT_EQ(value_compare(left.get(), right.get(), value_type(left.get()), 0), c.compare) << c.what;
        EXPECT_EQ(value_less(left.get(), right.get()), c.compare == -1) << c.what;
    }
}

TEST(NodeCompareTest, depth_limit_makes_very_deep_identical_trees_different) {
    struct Case {
        int depth;
        bool equal;
    };
    Case const cases[] = {{100, true}, {2048, true}, {2049, true}, {2050, false}, {3000, false}, {100000, false}};
    for (Case const& c : cases) {
        Owned a;
        Owned b;
        nest_vectors(a.get(), c.depth);
        value_set_int32(vector_push_null(a.get()), 0);  // never an empty innermost level at the top
        value_clone(b.get(), a.get());
        EXPECT_EQ(value_equals(a.get(), b.get()), c.equal) << c.depth;
    }
}

TEST(NodeCompareTest, messages_sort_by_descending_severity) {
    Owned a;
    Owned b;
    message(a.get(), "first", 3);
    message(b.get(), "second", 1);
    EXPECT_EQ(value_compare(a.get(), b.get(), ValueType::Message, 0), -1);
    EXPECT_EQ(value_compare(b.get(), a.get(), ValueType::Message, 0), 1);
    b->message->severity = 3;
    EXPECT_EQ(value_compare(a.get(), b.get(), ValueType::Message, 0), 1);
    EXPECT_EQ(value_compare(b.get(), a.get(), ValueType::Message, 0), 1);
    Owned c;
    value_clone(c.get(), a.get());
    EXPECT_TRUE(value_equals(a.get(), c.get()));
    value_set_int32(map_emplace(&c->message->params, "x"), 1);
    EXPECT_FALSE(value_equals(a.get(), c.get()));
}

TEST(NodeCompareTest, events_sort_latest_first_and_compare_sessions_by_member) {
    Owned ten;
    Owned eleven;
    value_set_type(ten.get(), ValueType::Event);
    ten->event->time_received = 10LL * 3600 * 1000000000;
    message(&ten->event->payload, "m", 1);
    value_clone(eleven.get(), ten.get());
    eleven->event->time_received = 11LL * 3600 * 1000000000;
    message(&eleven->event->payload, "other", 1);
    EXPECT_EQ(value_compare(eleven.get(), ten.get(), ValueType::Event, 0), -1);
    EXPECT_EQ(value_compare(ten.get(), eleven.get(), ValueType::Event, 0), 1);

    // A Null session and a session of empty members are the same session; a differing socket id is not.
    Owned with_session;
    value_clone(with_session.get(), ten.get());
    ValueNode* session = event_session_node(with_session.get());
    value_set_string(map_emplace(session, "id"), "", 0);
    value_set_int64(map_emplace(session, "endpointInfo"), 0);
    EXPECT_TRUE(value_equals(ten.get(), with_session.get()));
    value_set_uint64(map_emplace(session, "socketId"), 7);
    EXPECT_FALSE(value_equals(ten.get(), with_session.get()));

    // Records of different kinds compare as 0 under a record type but are never equal.
    Owned msg;
    message(msg.get(), "m", 1);
    EXPECT_EQ(value_compare(ten.get(), msg.get(), ValueType::Event, 0), 0);
    EXPECT_FALSE(value_equals(ten.get(), msg.get()));
}
