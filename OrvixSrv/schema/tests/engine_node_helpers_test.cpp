/*
 * Checks the helpers that build and edit value nodes in place: inserting members, reading them by
 * position, filtering by mask, making strings from bytes and appending elements. Inserting or
 * appending turns a Null node into the container it needs, while a node of another kind refuses
 * and keeps its content. Values are moved in, so the node passed as the source ends up Null.
 * Struct members are kept sorted by name, and both positions and masks refer to that order, not to
 * the order of insertion.
 */
#include "engine/engine_node_helpers.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// The type is set before the loop so that an empty list still gives an empty Vector and not a Null
// node.
OwnedNode int_vector(std::vector<int32_t> const& values) {
    OwnedNode v;
    Detail::value_set_type(v.get(), ValueType::Vector);
    for (int32_t x : values) Detail::vector_push_moved(v.get(), int_node(x).get());
    return v;
}

std::vector<std::string> names_of(ValueNode const* map) {
    std::vector<std::string> out;
    // The loop ends at the first position without a name, so it needs no member count.
    for (uint64_t i = 0; auto name = member_name_at(map, i); ++i) out.emplace_back(*name);
    return out;
}

TEST(MemberInsert, NullBecomesStructAndMembersStaySorted) {
    OwnedNode obj;
    for (auto [name, v] : {std::pair{"b", 1}, {"a", 2}, {"c", 3}}) {
        ValueNode* inserted = member_insert(obj.get(), name, int_node(v).get());
        ASSERT_NE(inserted, nullptr);
        EXPECT_EQ(Detail::value_get_int32(inserted), v);
    }
    EXPECT_EQ(Detail::value_type(obj.get()), ValueType::Struct);
    EXPECT_EQ(names_of(obj.get()), (std::vector<std::string>{"a", "b", "c"}));

    // Replacing drops the old value (a leak would show under the sanitizer) and keeps the member count.
    OwnedNode replacement = text_node("new");
    member_insert(obj.get(), "b", replacement.get());
    // The value was moved out of the source node, not copied.
    EXPECT_EQ(Detail::value_type(replacement.get()), ValueType::Null);
    EXPECT_EQ(names_of(obj.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(obj.get(), "b")), "new");
}

// Even a refused insert consumes the value, so a caller can't try again with the same node.
TEST(MemberInsert, RefusedByNonObjectDropsValueAndKeepsNode) {
    OwnedNode str = text_node("keep");
    OwnedNode value = int_vector({1, 2});
    EXPECT_EQ(member_insert(str.get(), "a", value.get()), nullptr);
    EXPECT_EQ(Detail::value_get_text(str.get()), "keep");
    EXPECT_EQ(Detail::value_type(value.get()), ValueType::Null);
}

// The new value lies inside the vector that it replaces. It has to be taken out before the old
// member is destroyed, or the insert would read freed memory. Position 1 of {7, 8} gives 8.
TEST(MemberInsert, ValueTakenFromTheReplacedMemberSurvives) {
    OwnedNode obj;
    member_insert(obj.get(), "a", int_vector({7, 8}).get());
    ValueNode* inner = Detail::vector_element_at(Detail::map_get(obj.get(), "a"), 1);
    member_insert(obj.get(), "a", inner);
    EXPECT_EQ(Detail::value_get_int32(Detail::map_get(obj.get(), "a")), 8);
}

// Names of 1, 22 and 40 characters must read back alike, however they are stored. They go in as z,
// y, m and come out as m, y, z.
TEST(MemberAt, ReadsInlineAndLongNamesByPosition) {
    std::string const long_name(40, 'z');
    std::string const longest_inline(22, 'y');
    OwnedNode obj;
    member_insert(obj.get(), long_name, int_node(1).get());
    member_insert(obj.get(), longest_inline, int_node(2).get());
    member_insert(obj.get(), "m", int_node(3).get());

    EXPECT_EQ(names_of(obj.get()), (std::vector<std::string>{"m", longest_inline, long_name}));
    auto const last = member_at(obj.get(), 2);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->name, long_name);
    EXPECT_EQ(Detail::value_get_int32(last->value), 1);

    // Position 3 is one past the last member. A node that is no map and a null pointer also give
    // nothing instead of failing.
    EXPECT_FALSE(member_at(obj.get(), 3).has_value());
    EXPECT_FALSE(member_name_at(obj.get(), 3).has_value());
    OwnedNode vec = int_vector({1});
    EXPECT_FALSE(member_at(vec.get(), 0).has_value());
    EXPECT_FALSE(member_name_at(nullptr, 0).has_value());
}

// A zero byte removes the element at its position and any other value keeps it, so 5 counts like
// 1. Elements beyond a short mask are kept: {1, 0} on {1, 2, 3} removes only the 2. Mask bytes
// beyond the elements are ignored.
TEST(RetainElements, MaskRemovesZeroBytesAndKeepsTheRest) {
    struct Case {
        std::vector<int32_t> values;
        std::vector<uint8_t> mask;
        std::vector<int32_t> expected;
    };
    std::vector<Case> const cases{
        {.values = {1, 2, 3}, .mask = {1, 0}, .expected = {1, 3}},
        {.values = {1, 2, 3}, .mask = {0, 0, 0}, .expected = {}},
        {.values = {1, 2, 3}, .mask = {}, .expected = {1, 2, 3}},
        {.values = {1, 2, 3, 4}, .mask = {0, 5, 0, 1, 0, 0}, .expected = {2, 4}},
    };
    for (Case const& c : cases) {
        OwnedNode v = int_vector(c.values);
        // True means that the node was of the right kind, not that something was removed; the
        // empty mask returns it too.
        EXPECT_TRUE(retain_elements(v.get(), c.mask));
        EXPECT_EQ(ints_of(v.get()), c.expected);
    }
}

TEST(RetainMembers, MaskRemovesMembersInSortedOrder) {
    OwnedNode obj;
    for (char const* name : {"a", "b", "c", "d"}) member_insert(obj.get(), name, text_node(name).get());
    // The mask covers a, b and c, so a and c go, b is kept by its byte and d because the mask ends
    // before it.
    std::array<uint8_t, 3> const mask{0, 1, 0};
    EXPECT_TRUE(retain_members(obj.get(), mask));
    EXPECT_EQ(names_of(obj.get()), (std::vector<std::string>{"b", "d"}));
    // Names and values have to move together when gaps are closed, so d must still carry its own
    // text.
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(obj.get(), "d")), "d");
}

// The mask would remove the only entry, so a helper that ignored the kind of node would be
// noticed.
TEST(Retain, OtherKindsAreLeftUnchanged) {
    std::array<uint8_t, 1> const mask{0};
    OwnedNode vec = int_vector({1});
    OwnedNode obj;
    member_insert(obj.get(), "a", int_node(1).get());
    EXPECT_FALSE(retain_members(vec.get(), mask));
    EXPECT_FALSE(retain_elements(obj.get(), mask));
    EXPECT_EQ(ints_of(vec.get()), std::vector<int32_t>{1});
    EXPECT_EQ(names_of(obj.get()), std::vector<std::string>{"a"});
}

// The length is only an upper limit: of five bytes, those after the NUL at index 2 are dropped. A
// null pointer gives an empty String, not Null, whatever the length says.
TEST(StringFromBytes, StopsAtFirstNulOrLength) {
    char const bytes[] = {'a', 'b', '\0', 'c', 'd'};
    OwnedNode cut = string_from_bytes(bytes, 5);
    EXPECT_EQ(Detail::value_type(cut.get()), ValueType::String);
    EXPECT_EQ(Detail::value_reported_size(cut.get()), 2u);
    EXPECT_EQ(Detail::value_get_text(cut.get()), "ab");

    OwnedNode prefix = string_from_bytes("abcdef", 3);
    EXPECT_EQ(Detail::value_get_text(prefix.get()), "abc");
    OwnedNode empty = string_from_bytes(nullptr, 4);
    EXPECT_EQ(Detail::value_type(empty.get()), ValueType::String);
    EXPECT_EQ(Detail::value_reported_size(empty.get()), 0u);
}

TEST(PushNullElement, NullBecomesVectorAndOtherKindsRefuse) {
    OwnedNode v;
    ValueNode* first = push_null_element(v.get());
    ASSERT_NE(first, nullptr);
    // The new element is filled through the returned pointer before the next one is appended, and
    // the pointer isn't used after that.
    Detail::value_set_int32(first, 5);
    ASSERT_NE(push_null_element(v.get()), nullptr);
    EXPECT_EQ(Detail::value_type(v.get()), ValueType::Vector);
    EXPECT_EQ(Detail::value_reported_size(v.get()), 2u);
    EXPECT_EQ(Detail::value_type(Detail::vector_element_at(v.get(), 1)), ValueType::Null);

    OwnedNode str = text_node("x");
    EXPECT_EQ(push_null_element(str.get()), nullptr);
    OwnedNode obj;
    member_insert(obj.get(), "a", int_node(1).get());
    EXPECT_EQ(push_null_element(obj.get()), nullptr);
}

}  // namespace
}  // namespace OrvixSrv::Schema
