// Value node operations: type and size, setters, value_set_type, readers, map members and
// vector elements.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

// The address and thread sanitizers' allocators end the process on a request beyond their maximum instead of
// failing it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NODE_OPS_TEST_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces these sanitizers through the __SANITIZE_ macros, Clang through __has_feature. The
// feature query sits in its own nested #if because a preprocessor without __has_feature could not
// parse the call, even after a failed defined() in the same condition.
#define NODE_OPS_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef NODE_OPS_TEST_SANITIZER_ALLOCATOR
// The macro ends up defined as 0 or 1 in either case, so the test below can use it by value in a
// plain #if. Testing it with defined() would be true in both builds.
#define NODE_OPS_TEST_SANITIZER_ALLOCATOR 0
#endif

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
using node_test::member_names;
using node_test::null_node;
using node_test::same_tree;
using node_test::set_text;
using node_test::text_of;
using node_test::timespan_of;
using node_test::uint32_of;
using node_test::uint64_of;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::TestNode;

namespace {

// A map (or struct) with members named by `names`, each an Int holding its index.
void make_map(ValueNode* node, std::vector<std::string> const& names, ValueType type = ValueType::Map) {
    // Meant for a fresh node. Setting Struct on a Map, or Map on a marked Struct, keeps the old
    // members, so a reused node could end up with more names than the list gives.
    value_set_type(node, type);
    // The stored number is the index in the list, not the sorted position; the two agree only when
    // the names are given in ascending order. Names must be distinct: for a repeated one
    // map_emplace returns null, value_set_int32 on null merely returns false, and the member
    // silently keeps its first index.
    for (std::size_t i = 0; i < names.size(); ++i)
        value_set_int32(map_emplace(node, names[i]), static_cast<int32_t>(i));
}

// A vector of Int elements holding the given values.
void make_vector(ValueNode* node, std::vector<int32_t> const& values) {
    // Setting the type before the loop means that an empty list still yields a Vector with no
    // elements. A plain Vector is reset by this call, but an Any-marked one keeps its elements and
    // the new values would land behind them.
    value_set_type(node, ValueType::Vector);
    // The pointer to the new element is used at once and then dropped. The next push may grow the
    // element array, after which a pointer kept from an earlier round could refer to the old
    // array.
    for (int32_t v : values) value_set_int32(vector_push_null(node), v);
}

// Reads the elements through value_get_int32, so an element that is not readable as an int32, such
// as a text or a Null, shows up as 0. Pass a vector only: for another type vector_end gives
// kNoPosition instead of zero, and the loop would take that as its bound.
std::vector<int32_t> vector_ints(ValueNode const* node) {
    std::vector<int32_t> out;
    for (uint64_t i = 0; i < vector_end(node); ++i) out.push_back(value_get_int32(vector_element_at(node, i)));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Type and size

TEST(NodeOpsType, reported_type_and_type_code_only) {
    // The setup function fills a fresh node and the two expected values belong to the two queries,
    // one that honours the any flag and one that looks at the type code alone. The label is
    // printed when a row fails.
    struct Case {
        char const* what;
        Maker setup;
        ValueType reported;
        ValueType code_only;
    };
    // The marked rows separate the two queries. A marked Int is reported as Any while its code
    // still says Int, and Binary behaves the same way. A marked text differs: marking replaces its
    // code with the Any code, so even the query by code answers Any and the String type can no
    // longer be told from it.
    Case const cases[] = {
        {"null", null_node(), ValueType::Null, ValueType::Null},
        {"bool", bool_of(true), ValueType::Bool, ValueType::Bool},
        {"int", int32_of(1), ValueType::Int, ValueType::Int},
        {"marked int", marked(int32_of(1)), ValueType::Any, ValueType::Int},
        {"text", text_of("x"), ValueType::String, ValueType::String},
        {"marked text", marked(text_of("x")), ValueType::Any, ValueType::Any},
        {"marked binary", marked([](ValueNode* n) { value_set_binary(n, "ab", 2); }), ValueType::Any,
         ValueType::Binary},
        {"datetime", datetime_of(5), ValueType::DateTime, ValueType::DateTime},
        {"timespan", timespan_of(5), ValueType::Timespan, ValueType::Timespan},
        {"uint32", uint32_of(5), ValueType::UInt32, ValueType::UInt32},
        {"struct", [](ValueNode* n) { value_set_type(n, ValueType::Struct); }, ValueType::Struct, ValueType::Struct},
        {"event", [](ValueNode* n) { value_set_type(n, ValueType::Event); }, ValueType::Event, ValueType::Event},
        {"message", [](ValueNode* n) { value_set_type(n, ValueType::Message); }, ValueType::Message,
         ValueType::Message},
        {"alarm", [](ValueNode* n) { value_set_type(n, ValueType::Alarm); }, ValueType::Alarm, ValueType::Alarm},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_type(n.get()), c.reported) << c.what;
        EXPECT_EQ(value_type_code_only(n.get()), c.code_only) << c.what;
    }
    // A null node pointer is a valid argument here and reads as the Null type, the same answer as
    // for an existing node that holds nothing.
    EXPECT_EQ(value_type(nullptr), ValueType::Null);
    EXPECT_EQ(value_type_code_only(nullptr), ValueType::Null);
}

// The two size queries differ only for marked texts and binaries: the reported size hides their
// length, the size by code still gives it. For containers the mark makes no difference, and
// scalars and records count as 0.
TEST(NodeOpsType, reported_size_and_size_by_code) {
    struct Case {
        char const* what;
        Maker setup;
        uint64_t reported;
        uint64_t code_only;
    };
    // Text sizes leave out the closing NUL, so "abc" gives 3 although four bytes are stored. Once
    // marked, the same text reports 0 but still has 3 by code. A marked vector of two elements
    // gives 2 from both queries, and the Int 77 gives 0, since a scalar's value has no part in its
    // size.
    Case const cases[] = {
        {"text", text_of("abc"), 3, 3},
        {"empty text", text_of(""), 0, 0},
        {"marked text", marked(text_of("abc")), 0, 3},
        {"binary", [](ValueNode* n) { value_set_binary(n, "abcd", 4); }, 4, 4},
        {"marked binary", marked([](ValueNode* n) { value_set_binary(n, "abcd", 4); }), 0, 4},
        {"vector",
         [](ValueNode* n) {
             make_vector(n, {1, 2, 3});
         },
         3, 3},
        {"marked vector", marked([](ValueNode* n) {
             make_vector(n, {1, 2});
         }),
         2, 2},
        {"map",
         [](ValueNode* n) {
             make_map(n, {"a", "b"});
         },
         2, 2},
        {"marked struct", marked([](ValueNode* n) { make_map(n, {"a"}, ValueType::Struct); }), 1, 1},
        {"int", int32_of(77), 0, 0},
        {"marked int", marked(int32_of(77)), 0, 0},
        {"null", null_node(), 0, 0},
        {"alarm", [](ValueNode* n) { value_set_type(n, ValueType::Alarm); }, 0, 0},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_reported_size(n.get()), c.reported) << c.what;
        EXPECT_EQ(value_size_code_only(n.get()), c.code_only) << c.what;
    }
    EXPECT_EQ(value_reported_size(nullptr), 0u);
    EXPECT_EQ(value_size_code_only(nullptr), 0u);
}

// A swap has to exchange type code, any flag and payload together. If one of them stayed behind, a
// node would describe a payload that it does not hold.
TEST(NodeOpsType, swap_exchanges_everything_between_distinct_nodes) {
    TestNode a;
    TestNode b;
    set_text(a.get(), "left");
    // Marking the text gives the left node an Any code and a raised flag, while the right one is
    // an unmarked Vector. The two nodes therefore differ in code, flag and payload, and the checks
    // below can see each of them cross over.
    value_set_type(a.get(), ValueType::Any);
    make_vector(b.get(), {1, 2});
    value_swap(a.get(), b.get());
    EXPECT_EQ(value_type(a.get()), ValueType::Vector);
    EXPECT_EQ(vector_ints(a.get()), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(b->type_code, kCodeAny);
    EXPECT_EQ(b->any, 1);
    EXPECT_EQ(value_get_text(b.get()), "left");

    value_swap(a.get(), a.get());  // same node: nothing happens
    EXPECT_EQ(vector_ints(a.get()), (std::vector<int32_t>{1, 2}));
    // A null on either side makes the swap do nothing. The remaining node keeps its content
    // instead of being exchanged with an empty one.
    value_swap(a.get(), nullptr);
    value_swap(nullptr, a.get());
    EXPECT_EQ(vector_ints(a.get()), (std::vector<int32_t>{1, 2}));
}

// ---------------------------------------------------------------------------------------------------------
// Setters

TEST(NodeOpsSetters, each_setter_writes_code_storage_and_payload_and_clears_the_any_flag) {
    // The expected type code and storage kind are listed separately because they are separate
    // fields: several codes share one storage kind, so checking either alone would not identify
    // the value.
    struct Case {
        char const* what;
        Maker set;
        uint8_t code;
        StorageKind storage;
    };
    // Int64, DateTime and Timespan all use Int64 storage, and String and Binary both use Bytes.
    // Within such a group only the type code tells the values apart, so a setter that wrote the
    // wrong code would leave a payload that looks right.
    Case const cases[] = {
        {"bool", bool_of(true), kCodeBool, StorageKind::Bool},
        {"int32", int32_of(-5), kCodeInt, StorageKind::Int32},
        {"uint32", uint32_of(5), kCodeUInt32, StorageKind::UInt32},
        {"int64", int64_of(-5), kCodeInt64, StorageKind::Int64},
        {"uint64", uint64_of(5), kCodeUInt64, StorageKind::UInt64},
        {"double", double_of(1.5), kCodeDouble, StorageKind::Double},
        {"datetime", datetime_of(7), kCodeDateTime, StorageKind::Int64},
        {"timespan", timespan_of(-7), kCodeTimespan, StorageKind::Int64},
        {"string", text_of("hi"), kCodeString, StorageKind::Bytes},
        {"binary", [](ValueNode* n) { value_set_binary(n, "\x01\x02", 2); }, kCodeBinary, StorageKind::Bytes},
    };
    // Every setter over every kind of old content: the old payload is released (the sanitizer build checks
    // that nothing leaks) and the any flag is cleared.
    std::vector<Maker> const olds = {
        null_node(),
        marked(text_of("a text long enough to be worth releasing")),
        marked([](ValueNode* n) {
            make_vector(n, {1, 2, 3});
        }),
        [](ValueNode* n) {
            // The map mixes a short and a long member name, so replacing it has to release the
            // keys and the member nodes along with the array.
            make_map(n, {"a", "a_name_that_is_longer_than_22_bytes"});
        },
        [](ValueNode* n) { value_set_type(n, ValueType::Alarm); },
        [](ValueNode* n) { value_set_type(n, ValueType::Event); },
        marked(int32_of(3)),
    };
    // The two loops run the ten setters over the seven old contents, 70 combinations, each on its
    // own node. The old content's index goes into the message because the makers in that list
    // carry no label.
    for (Case const& c : cases) {
        for (std::size_t i = 0; i < olds.size(); ++i) {
            TestNode n;
            olds[i](n.get());
            c.set(n.get());
            EXPECT_EQ(n->type_code, c.code) << c.what << " over " << i;
            EXPECT_EQ(n->storage, c.storage) << c.what << " over " << i;
            EXPECT_EQ(n->any, 0) << c.what << " over " << i;
        }
    }
    // The payload fields are read directly here, not through the value_get functions, so an error
    // shared by a setter and its reader could not cancel out. The one node is overwritten again
    // and again, which also covers scalar over scalar.
    TestNode n;
    value_set_bool(n.get(), true);
    EXPECT_EQ(n->boolean, 1);
    value_set_int32(n.get(), -5);
    EXPECT_EQ(n->i32, -5);
    // 4000000000 is above the int32 maximum of 2147483647, so a detour through a signed 32-bit
    // value would show up as a different number.
    value_set_uint32(n.get(), 4000000000u);
    EXPECT_EQ(n->u32, 4000000000u);
    value_set_int64(n.get(), INT64_MIN);
    EXPECT_EQ(n->i64, INT64_MIN);
    value_set_uint64(n.get(), UINT64_MAX);
    EXPECT_EQ(n->u64, UINT64_MAX);
    value_set_datetime(n.get(), -100);
    EXPECT_EQ(n->i64, -100);
    value_set_timespan(n.get(), 42);
    EXPECT_EQ(n->i64, 42);
    // NaN compares unequal to itself, so an equality check would fail even for a correct store.
    // The test has to ask isnan instead.
    value_set_double(n.get(), kNaN);
    EXPECT_TRUE(std::isnan(n->dbl));
    value_set_double(n.get(), -kInf);
    EXPECT_EQ(n->dbl, -kInf);

    // With no node to write to, the setters report failure through their result. Callers can
    // therefore pass on the pointer from a failed insert, such as a null from map_emplace, and
    // learn of it here.
    EXPECT_FALSE(value_set_bool(nullptr, true));
    EXPECT_FALSE(value_set_int32(nullptr, 1));
    EXPECT_FALSE(value_set_uint32(nullptr, 1));
    EXPECT_FALSE(value_set_int64(nullptr, 1));
    EXPECT_FALSE(value_set_uint64(nullptr, 1));
    EXPECT_FALSE(value_set_double(nullptr, 1));
    EXPECT_FALSE(value_set_datetime(nullptr, 1));
    EXPECT_FALSE(value_set_timespan(nullptr, 1));
    EXPECT_FALSE(value_set_string(nullptr, "a", 1));
    EXPECT_FALSE(value_set_binary(nullptr, "a", 1));
}

// Text is stored with a closing NUL that counts in the length and the capacity, so a text of n
// given bytes occupies n + 1. An empty text still owns one byte.
TEST(NodeOpsSetters, string_holds_the_bytes_and_one_nul) {
    TestNode n;
    ASSERT_TRUE(value_set_string(n.get(), "abc", 3));
    EXPECT_EQ(n->bytes.length, 4u);
    EXPECT_EQ(n->bytes.capacity, 4u);
    // Comparing four bytes takes in the literal's own terminator, so this also proves that the NUL
    // was written behind the three given bytes.
    EXPECT_EQ(std::memcmp(n->bytes.data, "abc", 4), 0);

    // A null pointer is accepted when the length is 0 and gives the empty text: no source bytes
    // are read, and only the NUL is stored, hence length and capacity 1.
    ASSERT_TRUE(value_set_string(n.get(), nullptr, 0));
    EXPECT_EQ(n->bytes.length, 1u);
    EXPECT_EQ(n->bytes.capacity, 1u);
    EXPECT_EQ(n->bytes.data[0], 0);

    // The bytes are taken as given: a NUL inside is stored, readers stop at it.
    ASSERT_TRUE(value_set_string(n.get(), "a\0b", 3));
    // Three given bytes plus the added NUL make 4. The stored length therefore does not stop at
    // the inner NUL, although the readers below do.
    EXPECT_EQ(n->bytes.length, 4u);
    EXPECT_EQ(value_get_text(n.get()), "a");
    EXPECT_STREQ(value_get_string(n.get()), "a");

    // A text taken from the node itself is copied before the old payload goes.
    set_text(n.get(), "self");
    // The source points one byte into the node's own "self" payload. Releasing that payload before
    // copying would leave the source pointer dangling; copying first gives "elf".
    ASSERT_TRUE(value_set_string(n.get(), value_get_string(n.get()) + 1, 3));
    EXPECT_EQ(value_get_text(n.get()), "elf");

    // A null pointer with a length is refused and the node left unchanged.
    EXPECT_FALSE(value_set_string(n.get(), nullptr, 2));
    EXPECT_EQ(value_get_text(n.get()), "elf");
}

// Unlike text, binary data gets no closing NUL: length and capacity equal the byte count given by
// the caller.
TEST(NodeOpsSetters, binary_holds_exactly_the_bytes) {
    TestNode n;
    // The data begins and ends with a zero byte, so neither a length found by searching for a NUL
    // nor a copy that stops at one could pass.
    ASSERT_TRUE(value_set_binary(n.get(), "\x00\xff\x00", 3));
    EXPECT_EQ(n->type_code, kCodeBinary);
    EXPECT_EQ(n->bytes.length, 3u);
    EXPECT_EQ(n->bytes.capacity, 3u);
    EXPECT_EQ(std::memcmp(n->bytes.data, "\x00\xff\x00", 3), 0);

    EXPECT_FALSE(value_set_binary(n.get(), nullptr, 1));  // refused, unchanged
    EXPECT_EQ(n->bytes.length, 3u);

    // A null pointer with length 0 is valid and leaves a Binary node with no buffer at all. Code
    // that reads the bytes must check the length first, because here the data pointer is null,
    // while an empty text has a one-byte buffer.
    ASSERT_TRUE(value_set_binary(n.get(), nullptr, 0));
    EXPECT_EQ(n->type_code, kCodeBinary);
    EXPECT_EQ(n->bytes.length, 0u);
    EXPECT_EQ(n->bytes.capacity, 0u);
    EXPECT_EQ(n->bytes.data, nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// value_set_type

TEST(NodeOpsSetType, unknown_type_numbers_are_refused_and_leave_the_node_unchanged) {
    // Two of these numbers do not fit in a byte: cut down to eight bits, 257 would become 1 and -1
    // would become 255. The number has to be checked before it is narrowed to the one-byte type
    // code.
    int const unknown[] = {14, 63, 67, 100, 255, 257, -1};
    for (int number : unknown) {
        TestNode n;
        set_text(n.get(), "keep");
        EXPECT_FALSE(value_set_type(n.get(), static_cast<ValueType>(number))) << number;
        // Both type and text must survive, which means that the target is checked before the old
        // payload is released.
        EXPECT_EQ(value_type(n.get()), ValueType::String) << number;
        EXPECT_EQ(value_get_text(n.get()), "keep") << number;
    }
    EXPECT_FALSE(value_set_type(nullptr, ValueType::Int));
}

// Map and Struct share the same storage, so changing between them needs only a new type code and
// can keep the members. Going between a map and a vector replaces the payload with an empty one.
TEST(NodeOpsSetType, containers_keep_their_content_only_where_the_table_says) {
    {  // Struct on a Map keeps the members.
        TestNode n;
        make_map(n.get(), {"a", "b"});
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Struct));
        EXPECT_EQ(n->type_code, kCodeStruct);
        EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{"a", "b"}));
    }
    {  // Map on an Any-marked Struct keeps the members and clears the flag.
        TestNode n;
        make_map(n.get(), {"a"}, ValueType::Struct);
        value_set_type(n.get(), ValueType::Any);
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Map));
        EXPECT_EQ(n->type_code, kCodeMap);
        EXPECT_EQ(n->any, 0);
        EXPECT_EQ(map_end(n.get()), 1u);
    }
    {  // Vector on a Map gives an empty Vector.
        TestNode n;
        make_map(n.get(), {"a", "b"});
        // The member nodes cannot serve as vector elements, so they are dropped. Capacity 0 shows
        // that the vector starts without an array and takes over nothing from the map's.
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Vector));
        EXPECT_EQ(value_type(n.get()), ValueType::Vector);
        EXPECT_EQ(vector_end(n.get()), 0u);
        EXPECT_EQ(n->vec.capacity, 0u);
    }
    {  // Vector on an Any-marked Vector keeps the elements.
        TestNode n;
        make_vector(n.get(), {4, 5});
        value_set_type(n.get(), ValueType::Any);
        // Here the call only takes the mark away. The any flag decides between keeping and
        // resetting: the same request on an unmarked Vector, in the next block, empties it.
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Vector));
        EXPECT_EQ(n->any, 0);
        EXPECT_EQ(vector_ints(n.get()), (std::vector<int32_t>{4, 5}));
    }
    {  // Vector on a Vector resets it (the facade skips the call when the type already matches).
        TestNode n;
        make_vector(n.get(), {4, 5});
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Vector));
        EXPECT_EQ(vector_end(n.get()), 0u);
    }
    {  // Map on a Vector gives an empty map.
        TestNode n;
        make_vector(n.get(), {1});
        // The requested target is Struct, which shows in the type code, while the storage kind is
        // the one common to both map types. The single vector element is not carried over as a
        // member.
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Struct));
        EXPECT_EQ(n->type_code, kCodeStruct);
        EXPECT_EQ(n->storage, StorageKind::Map);
        EXPECT_EQ(map_end(n.get()), 0u);
    }
}

// Marking raises the any flag and leaves the payload alone. What happens to the type code depends
// on the content: text is recoded as Any, whereas Binary and Int keep their own code and are told
// apart from unmarked nodes by the flag only.
TEST(NodeOpsSetType, any_marks_the_node_and_keeps_its_content) {
    {
        TestNode n;
        set_text(n.get(), "ab");
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Any));
        EXPECT_EQ(n->type_code, kCodeAny);
        EXPECT_EQ(n->any, 1);
        EXPECT_EQ(value_type(n.get()), ValueType::Any);
        EXPECT_EQ(value_get_text(n.get()), "ab");  // code 17 reads like a String
    }
    {
        TestNode n;
        value_set_binary(n.get(), "\x01\x02", 2);
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Any));
        // The bytes are still there and the code is still Binary, but the node now reports the
        // type Any and size 0, and its string reads as empty. Only the fields themselves, or a
        // query by code, still reveal the content.
        EXPECT_EQ(n->type_code, kCodeBinary);
        EXPECT_EQ(value_type(n.get()), ValueType::Any);
        EXPECT_EQ(n->bytes.length, 2u);
        EXPECT_STREQ(value_get_string(n.get()), "");
        EXPECT_EQ(value_reported_size(n.get()), 0u);
    }
    {
        TestNode n;
        value_set_int32(n.get(), 9);
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Any));
        EXPECT_EQ(n->type_code, kCodeInt);
        EXPECT_EQ(n->i32, 9);
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Any));  // marking twice changes nothing
        EXPECT_EQ(n->type_code, kCodeInt);
        EXPECT_EQ(n->any, 1);
    }
}

// A conversion carries a number over only for certain pairs of source and target; otherwise the
// node gets the target's zero value. The call succeeds in both cases, so its result does not tell
// whether the value survived. Setting a scalar type that the node already has resets it too, with
// Int64 as the exception: 77 stays 77.
TEST(NodeOpsSetType, scalar_targets_reset_or_convert_as_the_table_says) {
    struct Case {
        char const* what;
        Maker from;
        ValueType target;
        // The expected result is built as a node of its own, so the comparison covers the whole
        // node and not just the value a reader would return.
        Maker expected;
    };
    // Doubles are cut toward zero and then have to fit: 3.9 gives 3 and -3.9 gives -3, while 2^31
    // is one past the Int range and gives 0 though -2^31 still fits. 4294967295.9 fits UInt32
    // after cutting. Int64, DateTime and Timespan hand their number to one another unchanged.
    // UInt32 widens to UInt64, and UInt64 narrows only up to 4294967295. A marked Int64 gives 0,
    // unlike an unmarked one.
    Case const cases[] = {
        {"null", text_of("x"), ValueType::Null, null_node()},
        {"bool", int32_of(1), ValueType::Bool, bool_of(false)},
        {"bool on bool", bool_of(true), ValueType::Bool, bool_of(false)},
        {"int on int", int32_of(5), ValueType::Int, int32_of(0)},
        {"int from double", double_of(3.9), ValueType::Int, int32_of(3)},
        {"int from negative double", double_of(-3.9), ValueType::Int, int32_of(-3)},
        {"int from 2^31", double_of(2147483648.0), ValueType::Int, int32_of(0)},
        {"int from -2^31", double_of(-2147483648.0), ValueType::Int, int32_of(INT32_MIN)},
        {"int from NaN", double_of(kNaN), ValueType::Int, int32_of(0)},
        {"int from text", text_of("12"), ValueType::Int, int32_of(0)},
        {"int from int64", int64_of(12), ValueType::Int, int32_of(0)},
        {"double", int32_of(3), ValueType::Double, double_of(0.0)},
        {"double on double", double_of(2.5), ValueType::Double, double_of(0.0)},
        {"string", int32_of(3), ValueType::String, text_of("")},
        {"string on string", text_of("abc"), ValueType::String, text_of("")},
        {"int64 from datetime", datetime_of(-77), ValueType::Int64, int64_of(-77)},
        {"int64 on int64", int64_of(77), ValueType::Int64, int64_of(77)},
        {"datetime from timespan", timespan_of(88), ValueType::DateTime, datetime_of(88)},
        {"timespan from int64", int64_of(99), ValueType::Timespan, timespan_of(99)},
        {"int64 from double", double_of(-1e18 - 0.5), ValueType::Int64, int64_of(-1000000000000000000LL)},
        {"int64 from 2^63", double_of(9223372036854775808.0), ValueType::Int64, int64_of(0)},
        {"int64 from -2^63", double_of(-9223372036854775808.0), ValueType::Int64, int64_of(INT64_MIN)},
        {"int64 from infinity", double_of(kInf), ValueType::Int64, int64_of(0)},
        {"int64 from int", int32_of(5), ValueType::Int64, int64_of(0)},
        {"int64 from uint64", uint64_of(5), ValueType::Int64, int64_of(0)},
        {"int64 from marked int64", marked(int64_of(5)), ValueType::Int64, int64_of(0)},
        {"uint64 from uint32", uint32_of(4000000000u), ValueType::UInt64, uint64_of(4000000000u)},
        {"uint64 from double", double_of(1e19), ValueType::UInt64, uint64_of(10000000000000000000ULL)},
        {"uint64 from 2^64", double_of(18446744073709551616.0), ValueType::UInt64, uint64_of(0)},
        {"uint64 from -0.0", double_of(-0.0), ValueType::UInt64, uint64_of(0)},
        {"uint64 from -0.5", double_of(-0.5), ValueType::UInt64, uint64_of(0)},
        {"uint64 from -1.5", double_of(-1.5), ValueType::UInt64, uint64_of(0)},
        {"uint64 on uint64", uint64_of(5), ValueType::UInt64, uint64_of(0)},
        {"uint64 from int64", int64_of(5), ValueType::UInt64, uint64_of(0)},
        {"uint32 from uint64 max", uint64_of(4294967295u), ValueType::UInt32, uint32_of(4294967295u)},
        {"uint32 from uint64 2^32", uint64_of(4294967296u), ValueType::UInt32, uint32_of(0)},
        {"uint32 from double max", double_of(4294967295.9), ValueType::UInt32, uint32_of(4294967295u)},
        {"uint32 from double 2^32", double_of(4294967296.0), ValueType::UInt32, uint32_of(0)},
        {"uint32 from negative double", double_of(-1.0), ValueType::UInt32, uint32_of(0)},
        {"uint32 on uint32", uint32_of(5), ValueType::UInt32, uint32_of(0)},
        {"uint32 from int", int32_of(5), ValueType::UInt32, uint32_of(0)},
    };
    for (Case const& c : cases) {
        TestNode n;
        TestNode expected;
        c.from(n.get());
        c.expected(expected.get());
        ASSERT_TRUE(value_set_type(n.get(), c.target)) << c.what;
        EXPECT_TRUE(same_tree(n.get(), expected.get())) << c.what;
    }
}

// Only text that has been marked Any is turned into bytes. From any other content in the table,
// plain text included, the node becomes an empty Binary without a buffer.
TEST(NodeOpsSetType, binary_target_takes_the_text_of_a_marked_text_only) {
    struct Case {
        char const* what;
        Maker from;
        std::string bytes;
    };
    // The result is the text as readers see it plus its NUL. "ab" gives three bytes; "a", NUL, "b"
    // is read as "a" and gives two; the empty text gives one. The expected strings are built with
    // an explicit length because the constructor from a bare literal would stop at the first NUL.
    Case const cases[] = {
        {"marked ab", marked(text_of("ab")), std::string("ab\0", 3)},
        {"marked text with inner NUL", marked(text_of(std::string("a\0b", 3))), std::string("a\0", 2)},
        {"marked empty text", marked(text_of("")), std::string("\0", 1)},
        {"plain text", text_of("ab"), std::string()},
        {"binary", [](ValueNode* n) { value_set_binary(n, "xy", 2); }, std::string()},
        {"marked binary", marked([](ValueNode* n) { value_set_binary(n, "xy", 2); }), std::string()},
        {"marked int", marked(int32_of(3)), std::string()},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.from(n.get());
        ASSERT_TRUE(value_set_type(n.get(), ValueType::Binary)) << c.what;
        EXPECT_EQ(n->type_code, kCodeBinary) << c.what;
        EXPECT_EQ(n->any, 0) << c.what;
        // The size has to match before the bytes are compared, since memcmp below reads as many
        // bytes as expected from the node's buffer.
        ASSERT_EQ(n->bytes.length, c.bytes.size()) << c.what;
        EXPECT_EQ(n->bytes.capacity, c.bytes.size()) << c.what;
        // For an empty result the null data pointer is checked instead: memcmp must not be given a
        // null pointer, even with a length of 0.
        if (c.bytes.empty()) {
            EXPECT_EQ(n->bytes.data, nullptr) << c.what;
        } else {
            EXPECT_EQ(std::memcmp(n->bytes.data, c.bytes.data(), c.bytes.size()), 0) << c.what;
        }
    }
}

// One node passes through text, Alarm, Message, Event and Null in turn, so each step also has to
// release what the previous one allocated.
TEST(NodeOpsSetType, record_targets_give_the_empty_records) {
    TestNode n;
    set_text(n.get(), "old");
    ASSERT_TRUE(value_set_type(n.get(), ValueType::Alarm));
    // This has to stop the test on failure: the alarm pointer below is meaningful only while the
    // storage kind says AlarmRecord. The same holds for the message and event pointers further
    // down.
    ASSERT_EQ(n->storage, StorageKind::AlarmRecord);
    EXPECT_EQ(n->type_code, kCodeAlarm);
    EXPECT_EQ(n->alarm->confirmation_state, 1);
    EXPECT_EQ(n->alarm->severity, 1);
    EXPECT_EQ(n->alarm->active, 1);
    // The record holds its parameters as a node of its own, which starts as a Map and not as Null,
    // so members can be added to it without setting a type first.
    EXPECT_EQ(n->alarm->params.type_code, kCodeMap);

    ASSERT_TRUE(value_set_type(n.get(), ValueType::Message));
    ASSERT_EQ(n->storage, StorageKind::MessageRecord);
    EXPECT_EQ(n->type_code, kCodeMessage);
    EXPECT_EQ(n->message->severity, 1);
    EXPECT_EQ(n->message->params.storage, StorageKind::Map);

    ASSERT_TRUE(value_set_type(n.get(), ValueType::Event));
    ASSERT_EQ(n->storage, StorageKind::EventRecord);
    EXPECT_EQ(n->type_code, kCodeEvent);
    EXPECT_EQ(n->event->session.storage, StorageKind::Null);
    EXPECT_EQ(n->event->payload.storage, StorageKind::Null);
    EXPECT_EQ(n->event->flags, 0);
    // Record texts count their closing NUL just as node texts do, so a length of 1 means an empty
    // name and not a name of one character.
    EXPECT_EQ(record_text_get(n.get(), RecordKind::Event, RecordField::Name).length, 1u);

    ASSERT_TRUE(value_set_type(n.get(), ValueType::Null));
    EXPECT_EQ(n->storage, StorageKind::Null);
    EXPECT_EQ(n->type_code, kCodeNull);
    EXPECT_EQ(n->any, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Readers

TEST(NodeOpsReaders, get_bool) {
    struct Case {
        char const* what;
        Maker setup;
        bool expected;
    };
    // Nothing is converted to a bool: the Int 1 and the text "true" both read as false. So does a
    // marked true, which means that false can stand for a real false, another type or a mark.
    Case const cases[] = {
        {"true", bool_of(true), true}, {"false", bool_of(false), false}, {"marked true", marked(bool_of(true)), false},
        {"int 1", int32_of(1), false}, {"text", text_of("true"), false}, {"null", null_node(), false},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_bool(n.get()), c.expected) << c.what;
    }
    EXPECT_FALSE(value_get_bool(nullptr));
}

// Numbers of any width and bools are converted, but dates and time spans are not treated as
// numbers here, although they are stored as Int64. A mark makes even a Double or an Int read as 0.
TEST(NodeOpsReaders, get_double) {
    struct Case {
        char const* what;
        Maker setup;
        double expected;
    };
    // 2^53 + 1 is 9007199254740993, which a double cannot hold, and rounds to 9007199254740992. In
    // the same way the largest uint64 becomes 2^64. Large integers therefore lose low digits in
    // this reader without any sign of it.
    Case const cases[] = {
        {"bool true", bool_of(true), 1.0},
        {"bool false", bool_of(false), 0.0},
        {"int", int32_of(-7), -7.0},
        {"int64", int64_of(-(1LL << 40)), -1099511627776.0},
        {"int64 above 2^53 rounds", int64_of((1LL << 53) + 1), 9007199254740992.0},
        {"uint64 max", uint64_of(UINT64_MAX), 18446744073709551616.0},
        {"uint32", uint32_of(4000000000u), 4000000000.0},
        {"double", double_of(2.25), 2.25},
        {"datetime", datetime_of(5), 0.0},
        {"timespan", timespan_of(5), 0.0},
        {"marked double", marked(double_of(2.5)), 0.0},
        {"marked int", marked(int32_of(3)), 0.0},
        {"text", text_of("2.5"), 0.0},
        {"null", null_node(), 0.0},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_double(n.get()), c.expected) << c.what;
    }
    TestNode n;
    // NaN cannot be a row in the table because the equality check there would fail for it. The
    // reader must pass it through and not turn it into 0.
    value_set_double(n.get(), kNaN);
    EXPECT_TRUE(std::isnan(value_get_double(n.get())));
    EXPECT_EQ(value_get_double(nullptr), 0.0);
}

// A number is returned only if it fits an int32 after any fraction is cut off; otherwise the
// result is 0, not the nearest limit. A caller cannot tell a real 0 from a value out of range.
TEST(NodeOpsReaders, get_int32) {
    struct Case {
        char const* what;
        Maker setup;
        int32_t expected;
    };
    // The range check for doubles has to allow for the cut. -2147483648.5 becomes -2147483648 and
    // fits, but -2147483649.0 does not. At the upper end 2147483647.9 still gives 2147483647 and
    // 2147483648.0 gives 0. The integer rows probe the same limits one step inside and one step
    // outside.
    Case const cases[] = {
        {"int", int32_of(INT32_MIN), INT32_MIN},
        {"marked int", marked(int32_of(5)), 0},
        {"double just below 2^31", double_of(2147483647.9), 2147483647},
        {"double 2^31", double_of(2147483648.0), 0},
        {"double -2^31", double_of(-2147483648.0), INT32_MIN},
        {"double -2^31 - 0.5 truncates into range", double_of(-2147483648.5), INT32_MIN},
        {"double -2^31 - 1", double_of(-2147483649.0), 0},
        {"double -3.7", double_of(-3.7), -3},
        {"double -0.0", double_of(-0.0), 0},
        {"double NaN", double_of(kNaN), 0},
        {"double infinity", double_of(kInf), 0},
        {"int64 fits", int64_of(-2147483648LL), INT32_MIN},
        {"int64 too big", int64_of(2147483648LL), 0},
        {"int64 too small", int64_of(-2147483649LL), 0},
        {"uint64 2^31-1", uint64_of(2147483647u), 2147483647},
        {"uint64 2^31", uint64_of(2147483648u), 0},
        {"uint32 2^31-1", uint32_of(2147483647u), 2147483647},
        {"uint32 2^31", uint32_of(2147483648u), 0},
        {"datetime", datetime_of(5), 0},
        {"timespan", timespan_of(5), 0},
        {"bool", bool_of(true), 0},
        {"text", text_of("5"), 0},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_int32(n.get()), c.expected) << c.what;
    }
    EXPECT_EQ(value_get_int32(nullptr), 0);
}

TEST(NodeOpsReaders, get_int64) {
    struct Case {
        char const* what;
        Maker setup;
        int64_t expected;
    };
    // A mark matters here by type: a marked Int still reads as -5, a marked Int64 as 0. Dates and
    // time spans give their stored number. A UInt64 is not range checked but reinterpreted, so
    // 2^63 comes back as INT64_MIN, whereas the double 2^63 is refused and gives 0.
    Case const cases[] = {
        {"int", int32_of(-5), -5},
        {"marked int", marked(int32_of(-5)), -5},
        {"double", double_of(-1e15 - 0.75), -1000000000000000LL},
        {"double 2^63", double_of(9223372036854775808.0), 0},
        {"double -2^63", double_of(-9223372036854775808.0), INT64_MIN},
        {"double NaN", double_of(kNaN), 0},
        {"int64", int64_of(INT64_MAX), INT64_MAX},
        {"datetime", datetime_of(-100), -100},
        {"timespan", timespan_of(100), 100},
        {"uint64 2^63 comes out negative", uint64_of(1ULL << 63), INT64_MIN},
        {"uint32", uint32_of(UINT32_MAX), 4294967295LL},
        {"marked int64", marked(int64_of(5)), 0},
        {"bool", bool_of(true), 0},
        {"text", text_of("5"), 0},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_int64(n.get()), c.expected) << c.what;
    }
    EXPECT_EQ(value_get_int64(nullptr), 0);
}

// Negative sources read as 0 and are not wrapped, so the Int -7 does not turn into a value near
// 2^32. Unlike the 64-bit readers, this one gives 0 for a marked Int.
TEST(NodeOpsReaders, get_uint32) {
    struct Case {
        char const* what;
        Maker setup;
        uint32_t expected;
    };
    // The upper limit is tested from several sources: 4294967295 passes from Int64, UInt64 and
    // UInt32, and 4294967295.5 passes because the fraction is cut off first. 4294967296 gives 0
    // from each source that can hold it. -0.5 gives 0, as cutting would, and -1.0 is out of range.
    Case const cases[] = {
        {"int positive", int32_of(7), 7u},
        {"int zero", int32_of(0), 0u},
        {"int negative", int32_of(-7), 0u},
        {"marked int", marked(int32_of(7)), 0u},
        {"double max", double_of(4294967295.5), 4294967295u},
        {"double 2^32", double_of(4294967296.0), 0u},
        {"double -0.5", double_of(-0.5), 0u},
        {"double -1", double_of(-1.0), 0u},
        {"int64 in range", int64_of(4294967295LL), 4294967295u},
        {"int64 above", int64_of(4294967296LL), 0u},
        {"int64 negative", int64_of(-1), 0u},
        {"uint64 below 2^32", uint64_of(4294967295u), 4294967295u},
        {"uint64 2^32", uint64_of(4294967296u), 0u},
        {"uint32", uint32_of(UINT32_MAX), UINT32_MAX},
        {"datetime", datetime_of(5), 0u},
        {"timespan", timespan_of(5), 0u},
        {"bool", bool_of(true), 0u},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_uint32(n.get()), c.expected) << c.what;
    }
    EXPECT_EQ(value_get_uint32(nullptr), 0u);
}

// Signed sources are treated differently although they share a storage kind: Int64 -1 is refused
// and gives 0, whereas Timespan -1 is taken bit for bit and gives the largest uint64. The type
// code has to be looked at, not just the storage.
TEST(NodeOpsReaders, get_uint64) {
    struct Case {
        char const* what;
        Maker setup;
        uint64_t expected;
    };
    // 18446744073709549568 is 2^64 - 2048, the largest double below 2^64, so it is the last one
    // that fits; the next double is 2^64 itself and gives 0. -0.0 must count as zero and not as a
    // negative number. A marked Int still reads as 7, while a marked UInt64 gives 0.
    Case const cases[] = {
        {"int positive", int32_of(7), 7u},
        {"int negative", int32_of(-7), 0u},
        {"marked int", marked(int32_of(7)), 7u},
        {"marked negative int", marked(int32_of(-7)), 0u},
        {"double", double_of(1e19 + 0.0), 10000000000000000000ULL},
        {"double just below 2^64", double_of(18446744073709549568.0), 18446744073709549568ULL},
        {"double 2^64", double_of(18446744073709551616.0), 0u},
        {"double -0.0", double_of(-0.0), 0u},
        {"double NaN", double_of(kNaN), 0u},
        {"int64 -1", int64_of(-1), 0u},
        {"int64 positive", int64_of(INT64_MAX), 9223372036854775807ULL},
        {"timespan -1 wraps", timespan_of(-1), 18446744073709551615ULL},
        {"datetime", datetime_of(12), 12u},
        {"uint64", uint64_of(UINT64_MAX), UINT64_MAX},
        {"uint32", uint32_of(UINT32_MAX), 4294967295u},
        {"marked uint64", marked(uint64_of(3)), 0u},
        {"bool", bool_of(true), 0u},
        {"text", text_of("3"), 0u},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_uint64(n.get()), c.expected) << c.what;
    }
    EXPECT_EQ(value_get_uint64(nullptr), 0u);
}

TEST(NodeOpsReaders, get_string_and_text) {
    struct Case {
        char const* what;
        Maker setup;
        std::string text;
    };
    // Only text is readable as text, marked or not. Binary gives the empty string even when its
    // bytes are printable, and numbers are not formatted. The five bytes with an inner NUL read as
    // "ab", because both readers end at the first NUL.
    Case const cases[] = {
        {"text", text_of("hello"), "hello"},
        {"empty text", text_of(""), ""},
        {"marked text", marked(text_of("hi")), "hi"},
        {"text with inner NUL", text_of(std::string("ab\0cd", 5)), "ab"},
        {"binary", [](ValueNode* n) { value_set_binary(n, "ab", 2); }, ""},
        {"marked binary", marked([](ValueNode* n) { value_set_binary(n, "ab", 2); }), ""},
        {"marked int", marked(int32_of(3)), ""},
        {"int", int32_of(3), ""},
        {"null", null_node(), ""},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        char const* s = value_get_string(n.get());
        // The readers return a pointer to an empty string where there is no text, so callers may
        // use the result without a null check. The test stops here on failure because building a
        // std::string from null is undefined.
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(std::string(s), c.text) << c.what;
        EXPECT_EQ(value_get_text(n.get()), c.text) << c.what;
    }
    ASSERT_NE(value_get_string(nullptr), nullptr);
    EXPECT_STREQ(value_get_string(nullptr), "");
    EXPECT_EQ(value_get_text(nullptr), "");
}

TEST(NodeOpsReaders, get_count) {
    struct Case {
        char const* what;
        Maker setup;
        int64_t expected;
    };
    // This reader returns the 64-bit number of Int64, DateTime and Timespan nodes and converts
    // nothing else: UInt64 7, Int 8 and Double 9.0 all give 0. The mark on the Timespan does not
    // hide its 6, unlike in value_get_int64, where a marked Int64 reads as 0.
    Case const cases[] = {
        {"int64", int64_of(-3), -3},     {"datetime", datetime_of(4), 4},
        {"timespan", timespan_of(5), 5}, {"marked timespan", marked(timespan_of(6)), 6},
        {"uint64", uint64_of(7), 0},     {"int", int32_of(8), 0},
        {"double", double_of(9.0), 0},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.setup(n.get());
        EXPECT_EQ(value_get_count(n.get()), c.expected) << c.what;
    }
    EXPECT_EQ(value_get_count(nullptr), 0);
}

TEST(NodeOpsReaders, a_node_whose_code_and_storage_disagree_reads_as_zero) {
    // Never produced by the operations, but every reader checks both fields.
    ValueNode n;
    // A plain node is used because its fields are set by hand. Storage stays Null throughout, so
    // the node owns nothing that would have to be released.
    node_init(&n);
    n.type_code = kCodeInt;  // storage stays Null
    // The payload gets a value other than zero, so a reader that went by the type code alone could
    // return the 77 or a part of it and would not pass by accident.
    n.u64 = 77;
    EXPECT_EQ(value_get_int32(&n), 0);
    EXPECT_EQ(value_get_int64(&n), 0);
    EXPECT_EQ(value_get_uint64(&n), 0u);
    EXPECT_EQ(value_get_double(&n), 0.0);
    n.type_code = kCodeString;
    EXPECT_STREQ(value_get_string(&n), "");
    EXPECT_EQ(value_reported_size(&n), 0u);
    // With a Map code but no map storage, following the payload would mean using an array that
    // does not exist. Lookup, count and insertion must each refuse before touching it, and the
    // vector functions below do the same.
    n.type_code = kCodeMap;
    EXPECT_EQ(map_get(&n, "a"), nullptr);
    EXPECT_EQ(map_end(&n), kNoPosition);
    EXPECT_EQ(map_emplace(&n, "a"), nullptr);
    n.type_code = kCodeVector;
    EXPECT_EQ(vector_end(&n), kNoPosition);
    EXPECT_EQ(vector_push_null(&n), nullptr);
}

// ---------------------------------------------------------------------------------------------------------
// Map operations

TEST(NodeOpsMap, find_is_a_binary_search_giving_the_position_or_the_insertion_point) {
    TestNode n;
    // Every other letter is left out, so there is a missing name before, between and after the
    // members, and the table can probe each possible insertion point.
    make_map(n.get(), {"b", "d", "f", "h", "j"});
    struct Case {
        char const* name;
        bool found;
        uint64_t position;
    };
    // For a missing name the position is the number of members that sort before it, which is where
    // an insert has to put it. "c" gives 1 because only "b" is smaller, "bb" gives 1 as well since
    // a longer name sorts after its prefix, and "k" gives 5, the count.
    Case const cases[] = {
        {"a", false, 0}, {"b", true, 0},  {"c", false, 1},  {"d", true, 1},  {"e", false, 2},
        {"f", true, 2},  {"g", false, 3}, {"h", true, 3},   {"i", false, 4}, {"j", true, 4},
        {"k", false, 5}, {"", false, 0},  {"bb", false, 1},
    };
    for (Case const& c : cases) {
        MapFindResult const r = map_find(n->map, c.name);
        EXPECT_EQ(r.found, c.found) << c.name;
        EXPECT_EQ(r.position, c.position) << c.name;
    }
    // An empty map has no pointer array, so the search must answer from the count alone without
    // reading an entry.
    MapPayload const empty{0, nullptr, 0};
    MapFindResult const r = map_find(empty, "x");
    EXPECT_FALSE(r.found);
    EXPECT_EQ(r.position, 0u);
    // The view is two bytes long and includes the NUL, yet it finds "d". A name thus ends at its
    // first NUL, whatever length the view claims.
    EXPECT_TRUE(map_find(n->map, std::string_view("d\0", 2)).found);
}

TEST(NodeOpsMap, lookups_positions_and_keys) {
    TestNode n;
    make_map(n.get(), {"alpha", "beta", "gamma"}, ValueType::Struct);
    ASSERT_NE(map_get(n.get(), "beta"), nullptr);
    EXPECT_EQ(value_get_int32(map_get(n.get(), "beta")), 1);
    EXPECT_EQ(map_get(n.get(), "delta"), nullptr);
    EXPECT_EQ(map_lookup(n.get(), "gamma"), map_get(n.get(), "gamma"));
    EXPECT_EQ(map_lookup(n.get(), "zeta"), nullptr);
    EXPECT_EQ(map_end(n.get()), 3u);  // lookups never insert

    EXPECT_EQ(map_position(n.get(), "alpha"), 0u);
    EXPECT_EQ(map_position(n.get(), "gamma"), 2u);
    // For a missing name this function gives the count and not the insertion point. "absent" would
    // sort before "alpha", at 0, but the answer is 3. Use map_find where the insertion point is
    // needed.
    EXPECT_EQ(map_position(n.get(), "absent"), 3u);  // end

    EXPECT_EQ(map_member_at(n.get(), 1), map_get(n.get(), "beta"));
    EXPECT_EQ(map_member_at(n.get(), 3), nullptr);
    NodeText const key = map_key_at(n.get(), 2);
    ASSERT_NE(key.data, nullptr);
    EXPECT_EQ(key.length, 6u);  // counts the NUL
    EXPECT_STREQ(key.data, "gamma");
    EXPECT_EQ(map_key_at(n.get(), 3).data, nullptr);

    // An Any-marked map is still a map node; a vector is not.
    value_set_type(n.get(), ValueType::Any);
    EXPECT_NE(map_get(n.get(), "alpha"), nullptr);
    EXPECT_EQ(map_end(n.get()), 3u);
    EXPECT_NE(map_emplace(n.get(), "delta"), nullptr);

    TestNode v;
    make_vector(v.get(), {1});
    EXPECT_EQ(map_get(v.get(), "a"), nullptr);
    EXPECT_EQ(map_lookup(v.get(), "a"), nullptr);
    // A node that is not a map gives kNoPosition, which is distinct from the end position for a
    // missing name. Callers can tell a wrong type from an absent member this way.
    EXPECT_EQ(map_position(v.get(), "a"), kNoPosition);
    EXPECT_EQ(map_end(v.get()), kNoPosition);
    EXPECT_EQ(map_member_at(v.get(), 0), nullptr);
    EXPECT_EQ(map_key_at(v.get(), 0).data, nullptr);

    EXPECT_EQ(map_get(nullptr, "a"), nullptr);
    EXPECT_EQ(map_position(nullptr, "a"), kNoPosition);
    EXPECT_EQ(map_end(nullptr), kNoPosition);
}

TEST(NodeOpsMap, insert_copies_and_keeps_an_existing_member) {
    TestNode n;
    make_map(n.get(), {"a", "c"});
    TestNode value;
    set_text(value.get(), "new");

    // "b" belongs between "a" and "c", so it takes position 1 and "c" moves up to 2. Positions
    // obtained before an insert are therefore no longer reliable after it.
    MapInsertResult r = map_insert(n.get(), "b", value.get());
    EXPECT_TRUE(r.inserted);
    EXPECT_EQ(r.position, 1u);
    EXPECT_EQ(value_get_text(map_get(n.get(), "b")), "new");
    EXPECT_EQ(value_get_text(value.get()), "new");  // the source is copied, not moved

    r = map_insert(n.get(), "c", value.get());  // exists: left as it is
    EXPECT_FALSE(r.inserted);
    // The position of the existing member is returned even though nothing was inserted, so the
    // caller can reach it without a second search.
    EXPECT_EQ(r.position, 2u);
    EXPECT_EQ(value_get_int32(map_get(n.get(), "c")), 1);

    // Inserting a copy of the map into itself copies the map as it was.
    r = map_insert(n.get(), "self", n.get());
    EXPECT_TRUE(r.inserted);
    // The copy has three members and no "self" of its own. It must be complete before the new
    // member is linked in, or the copying would meet the member it is creating.
    EXPECT_EQ(member_names(map_get(n.get(), "self")), (std::vector<std::string>{"a", "b", "c"}));

    TestNode v;
    make_vector(v.get(), {});
    r = map_insert(v.get(), "a", value.get());
    // There are two ways not to insert: a valid position with inserted false means that the name
    // exists, and kNoPosition means that the call was refused, for a wrong type, a null node or a
    // null value.
    EXPECT_EQ(r.position, kNoPosition);
    EXPECT_FALSE(r.inserted);
    EXPECT_EQ(map_insert(nullptr, "a", value.get()).position, kNoPosition);
    EXPECT_EQ(map_insert(n.get(), "z", nullptr).position, kNoPosition);
}

// Ownership depends on the result: after an insertion the source is Null and the map holds the
// content, and in the other cases the source keeps it. A caller must look at the result before
// assuming that the value is gone.
TEST(NodeOpsMap, insert_moved_takes_the_value_only_when_it_inserts) {
    TestNode n;
    make_map(n.get(), {"a"});
    TestNode value;
    make_vector(value.get(), {1, 2});

    MapInsertResult r = map_insert_moved(n.get(), "a", value.get());  // exists: value stays with the caller
    EXPECT_FALSE(r.inserted);
    EXPECT_EQ(r.position, 0u);
    EXPECT_EQ(vector_ints(value.get()), (std::vector<int32_t>{1, 2}));

    r = map_insert_moved(n.get(), "b", value.get());
    EXPECT_TRUE(r.inserted);
    EXPECT_EQ(r.position, 1u);
    EXPECT_EQ(value->storage, StorageKind::Null);  // the source became Null
    EXPECT_EQ(value->type_code, kCodeNull);
    EXPECT_EQ(vector_ints(map_get(n.get(), "b")), (std::vector<int32_t>{1, 2}));

    r = map_insert_moved(n.get(), "c", n.get());  // a node into itself is refused
    // Moving the node into itself would make it own itself and leave nothing outside to reach it
    // by. The refusal comes before any change, so the member count below is still 2.
    EXPECT_EQ(r.position, kNoPosition);
    EXPECT_EQ(map_end(n.get()), 2u);

    // Moving a member's own value to a new member of the same map.
    r = map_insert_moved(n.get(), "0", map_get(n.get(), "b"));
    EXPECT_TRUE(r.inserted);
    EXPECT_EQ(vector_ints(map_get(n.get(), "0")), (std::vector<int32_t>{1, 2}));
    // Moving a value out does not remove its member: "b" stays in the map as Null. The source
    // remains usable although the new name "0" sorts first and shifts the other members along.
    EXPECT_EQ(map_get(n.get(), "b")->storage, StorageKind::Null);
}

TEST(NodeOpsMap, insert_or_update_replaces_an_existing_value) {
    TestNode n;
    make_map(n.get(), {"a", "b"});
    TestNode value;
    set_text(value.get(), "x");
    // The position of the member is returned both when it was replaced and when it was added, so
    // the result alone does not tell the two apart.
    EXPECT_EQ(map_insert_or_update(n.get(), "b", value.get()), 1u);
    EXPECT_EQ(value_get_text(map_get(n.get(), "b")), "x");
    EXPECT_EQ(map_insert_or_update(n.get(), "0", value.get()), 0u);
    EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{"0", "a", "b"}));

    // The source may be the member's own value or a node below it.
    TestNode inner;
    make_vector(inner.get(), {5, 6});
    map_insert_or_update(n.get(), "v", inner.get());
    // The source is an element of the very vector that is being replaced. It must be copied before
    // the old value is released, or the copy would read freed memory. The members are now "0",
    // "a", "b" and "v", hence position 3.
    EXPECT_EQ(map_insert_or_update(n.get(), "v", vector_element_at(map_get(n.get(), "v"), 1)), 3u);
    EXPECT_EQ(value_get_int32(map_get(n.get(), "v")), 6);
    // Replacing a member by itself must leave it as it is. Releasing the old value first would
    // destroy the only source.
    EXPECT_EQ(map_insert_or_update(n.get(), "v", map_get(n.get(), "v")), 3u);
    EXPECT_EQ(value_get_int32(map_get(n.get(), "v")), 6);

    TestNode v;
    make_vector(v.get(), {});
    EXPECT_EQ(map_insert_or_update(v.get(), "a", value.get()), kNoPosition);
    EXPECT_EQ(map_insert_or_update(nullptr, "a", value.get()), kNoPosition);
}

TEST(NodeOpsMap, emplace_inserts_a_null_member_only_for_a_new_name) {
    TestNode n;
    value_set_type(n.get(), ValueType::Map);
    ValueNode* a = map_emplace(n.get(), "a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->storage, StorageKind::Null);
    // The new member is Null until the caller fills it through the returned pointer, which is the
    // usual way to add a member without building a separate node.
    value_set_int32(a, 1);
    // Null has two meanings here, that the name exists or that the node is not a map, as the last
    // check shows. Code that wants the existing member has to fetch it with map_get.
    EXPECT_EQ(map_emplace(n.get(), "a"), nullptr);  // exists: nothing changed, no member returned
    EXPECT_EQ(value_get_int32(map_get(n.get(), "a")), 1);
    EXPECT_EQ(map_end(n.get()), 1u);
    EXPECT_EQ(map_emplace(nullptr, "a"), nullptr);
    TestNode text;
    set_text(text.get(), "t");
    EXPECT_EQ(map_emplace(text.get(), "a"), nullptr);
}

TEST(NodeOpsMap, reset_member_makes_a_null_node_a_struct_and_resets_the_member) {
    TestNode n;
    // The node is still Null here. This is the one map operation in these tests that creates the
    // container itself; map_emplace on a node without map storage returns null instead.
    ValueNode* m = map_reset_member(n.get(), "id");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(n->type_code, kCodeStruct);
    EXPECT_EQ(n->storage, StorageKind::Map);
    EXPECT_EQ(m->storage, StorageKind::Null);
    // Giving the member a text means that the second call has a payload to release. The caller
    // must not expect old content to survive, even though the name already exists.
    set_text(m, "session-1");

    m = map_reset_member(n.get(), "id");  // exists: released and reset to Null
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->storage, StorageKind::Null);
    EXPECT_EQ(m->type_code, kCodeNull);
    EXPECT_EQ(map_end(n.get()), 1u);

    // Any flag ignored: an Any-marked Null node becomes a Struct, an Any-marked map keeps its flag.
    TestNode marked_null;
    value_set_type(marked_null.get(), ValueType::Any);
    ASSERT_NE(map_reset_member(marked_null.get(), "x"), nullptr);
    EXPECT_EQ(marked_null->type_code, kCodeStruct);
    TestNode marked_map;
    make_map(marked_map.get(), {"a"});
    value_set_type(marked_map.get(), ValueType::Any);
    ASSERT_NE(map_reset_member(marked_map.get(), "b"), nullptr);
    EXPECT_EQ(marked_map->any, 1);
    EXPECT_EQ(map_end(marked_map.get()), 2u);

    TestNode v;
    make_vector(v.get(), {1});
    EXPECT_EQ(map_reset_member(v.get(), "a"), nullptr);
    // The refused call must not turn the vector into a Struct: only a Null node is converted, and
    // other content is left in place.
    EXPECT_EQ(vector_end(v.get()), 1u);
    EXPECT_EQ(map_reset_member(nullptr, "a"), nullptr);
}

TEST(NodeOpsMap, remove_and_remove_at_results) {
    TestNode n;
    make_map(n.get(), {"a", "a_long_name_stored_on_the_heap", "b", "c"});
    // The long name sits at position 1, between "a" and "b", so removing it must close the gap in
    // the array as well as release the key.
    EXPECT_EQ(map_remove(n.get(), "a_long_name_stored_on_the_heap"), kChangeDone);
    EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(map_remove(n.get(), "absent"), kChangeNothing);
    // Three members are left, so 3 is the first index out of range. It counts as nothing to do and
    // not as a wrong type, which is reserved for nodes that are not maps.
    EXPECT_EQ(map_remove_at(n.get(), 3), kChangeNothing);
    EXPECT_EQ(map_remove_at(n.get(), 0), kChangeDone);
    EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(map_remove_at(n.get(), 1), kChangeDone);
    EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{"b"}));

    TestNode v;
    make_vector(v.get(), {1});
    EXPECT_EQ(map_remove(v.get(), "a"), kChangeWrongType);
    EXPECT_EQ(map_remove_at(v.get(), 0), kChangeWrongType);
    EXPECT_EQ(map_remove(nullptr, "a"), kChangeWrongType);
    EXPECT_EQ(map_remove_at(nullptr, 0), kChangeWrongType);
}

TEST(NodeOpsMap, clear_releases_every_member_and_keeps_the_capacity) {
    TestNode n;
    make_map(n.get(), {"a", "b", "c", "d", "e"});
    // One member becomes an Alarm record with nested content, so clearing has to release whole
    // member trees and not just plain Int nodes.
    value_set_type(map_get(n.get(), "c"), ValueType::Alarm);
    uint64_t const capacity = n->map.capacity;
    EXPECT_TRUE(map_clear(n.get()));
    EXPECT_EQ(map_end(n.get()), 0u);
    EXPECT_EQ(n->map.capacity, capacity);
    // The cleared map is still a working Map and takes new members straight away, without another
    // value_set_type.
    EXPECT_NE(map_emplace(n.get(), "x"), nullptr);
    TestNode v;
    make_vector(v.get(), {});
    EXPECT_FALSE(map_clear(v.get()));
    EXPECT_FALSE(map_clear(nullptr));
}

TEST(NodeOpsMap, pointer_array_grows_by_doubling_from_four) {
    TestNode n;
    value_set_type(n.get(), ValueType::Map);
    // Setting the type allocates no array; the first insertion does. An empty map costs no
    // allocation for its pointers.
    EXPECT_EQ(n->map.capacity, 0u);
    std::vector<uint64_t> capacities;
    for (int i = 0; i < 9; ++i) {
        map_emplace(n.get(), std::to_string(i));
        capacities.push_back(n->map.capacity);
    }
    // The first member brings capacity 4, enough for four. The fifth finds the array full and
    // doubles it to 8, and the ninth doubles it to 16.
    EXPECT_EQ(capacities, (std::vector<uint64_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
}

TEST(NodeOpsMap, appending_a_thousand_ascending_names_finds_each_at_its_rank) {
    TestNode n;
    value_set_type(n.get(), ValueType::Struct);
    char name[16];
    for (int i = 0; i < 1000; ++i) {
        // Padding to four digits makes the byte order of the names equal to the number order.
        // Without it "m10" would sort before "m2" and the rank would no longer be i. The longest
        // name, "m0999", needs six bytes with its NUL.
        std::snprintf(name, sizeof name, "m%04d", i);
        ValueNode* m = map_emplace(n.get(), name);
        ASSERT_NE(m, nullptr);
        value_set_int32(m, i);
    }
    ASSERT_EQ(map_end(n.get()), 1000u);
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(name, sizeof name, "m%04d", i);
        EXPECT_EQ(map_position(n.get(), name), static_cast<uint64_t>(i));
        EXPECT_EQ(value_get_int32(map_get(n.get(), name)), i);
    }
}

TEST(NodeOpsMap, members_stay_sorted_under_random_inserts_and_removes) {
    // The seed is fixed, so each run makes the same sequence of operations and a failure can be
    // repeated.
    std::mt19937 rng(12345);
    TestNode n;
    value_set_type(n.get(), ValueType::Map);
    // The std::map receives the same operations as the node and serves as the reference. It orders
    // its keys by bytes, which is the order the node's members must have too.
    std::map<std::string, int> model;
    for (int step = 0; step < 4000; ++step) {
        // Names are 1 to 30 letters long and use only a, b and c. There are just three names of
        // one letter and nine of two, so short ones repeat and exercise removal and replacement,
        // while long ones share prefixes and are mostly new.
        std::string name(1 + rng() % 30, 'a');
        for (char& ch : name) ch = static_cast<char>('a' + rng() % 3);
        // One step in four on average removes, one inserts or replaces, and the other two values
        // both go to map_emplace, so the map tends to grow over the run.
        int const op = static_cast<int>(rng() % 4);
        if (op == 0) {
            // Erasing from the model returns how many entries went, 0 or 1, which tells which
            // result code the node must give for the same name.
            int const expected = model.erase(name) ? kChangeDone : kChangeNothing;
            ASSERT_EQ(map_remove(n.get(), name), expected);
        } else if (op == 1) {
            TestNode v;
            value_set_int32(v.get(), step);
            map_insert_or_update(n.get(), name, v.get());
            model[name] = step;
        } else {
            ValueNode* m = map_emplace(n.get(), name);
            // The model is consulted before it is updated, because map_emplace must return null
            // exactly when the name was already present.
            if (model.count(name) != 0) {
                ASSERT_EQ(m, nullptr);
            } else {
                ASSERT_NE(m, nullptr);
                value_set_int32(m, step);
                model[name] = step;
            }
        }
    }
    ASSERT_EQ(map_end(n.get()), model.size());
    uint64_t i = 0;
    for (auto const& [name, value] : model) {
        NodeText const key = map_key_at(n.get(), i);
        // The key length counts the closing NUL, so one is taken off to compare the name alone.
        EXPECT_EQ(std::string(key.data, key.length - 1), name);
        EXPECT_EQ(value_get_int32(map_member_at(n.get(), i)), value);
        EXPECT_EQ(map_position(n.get(), name), i);
        ++i;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Vector operations

TEST(NodeOpsVector, element_access_begin_end_and_find) {
    TestNode v;
    make_vector(v.get(), {10, 20, 30});
    EXPECT_EQ(value_get_int32(vector_element_at(v.get(), 2)), 30);
    EXPECT_EQ(vector_element_at(v.get(), 3), nullptr);
    EXPECT_TRUE(vector_begin(v.get()));
    EXPECT_EQ(vector_end(v.get()), 3u);
    // Finding goes by index, not by value. An index within the vector comes back unchanged, and
    // one at or past the count becomes the count, so 99 gives 3, the same as vector_end.
    EXPECT_EQ(vector_find(v.get(), 1), 1u);
    EXPECT_EQ(vector_find(v.get(), 3), 3u);
    EXPECT_EQ(vector_find(v.get(), 99), 3u);

    value_set_type(v.get(), ValueType::Any);  // the any flag is ignored
    EXPECT_TRUE(vector_begin(v.get()));
    EXPECT_EQ(vector_end(v.get()), 3u);
    EXPECT_NE(vector_element_at(v.get(), 0), nullptr);

    TestNode m;
    make_map(m.get(), {"a"});
    EXPECT_FALSE(vector_begin(m.get()));
    EXPECT_EQ(vector_end(m.get()), kNoPosition);
    EXPECT_EQ(vector_find(m.get(), 0), kNoPosition);
    EXPECT_EQ(vector_element_at(m.get(), 0), nullptr);
    EXPECT_FALSE(vector_begin(nullptr));
    EXPECT_EQ(vector_end(nullptr), kNoPosition);
}

TEST(NodeOpsVector, push_copies_moves_and_refuses_a_node_into_itself) {
    TestNode v;
    value_set_type(v.get(), ValueType::Vector);
    ValueNode* e = vector_push_null(v.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->storage, StorageKind::Null);

    TestNode text;
    set_text(text.get(), "copied");
    e = vector_push(v.get(), text.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_get_text(e), "copied");
    EXPECT_EQ(value_get_text(text.get()), "copied");

    e = vector_push_moved(v.get(), text.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_get_text(e), "copied");
    EXPECT_EQ(text->storage, StorageKind::Null);

    // A vector cannot become its own element by a move, since it would then own itself. Pushing a
    // copy of itself, further down, is allowed.
    EXPECT_EQ(vector_push_moved(v.get(), v.get()), nullptr);
    EXPECT_EQ(vector_end(v.get()), 3u);

    // Pushing copies of the vector's own element and of the vector itself, across growth of the array.
    for (int i = 0; i < 10; ++i) ASSERT_NE(vector_push(v.get(), vector_element_at(v.get(), 1)), nullptr);
    // The three elements and ten copies make 13. Capacity goes from 4 through 8 to 16 on the way,
    // and each time the source element lies in the array being replaced, so it has to be copied
    // before the old array goes.
    EXPECT_EQ(vector_end(v.get()), 13u);
    EXPECT_EQ(value_get_text(vector_element_at(v.get(), 12)), "copied");
    e = vector_push(v.get(), v.get());
    ASSERT_NE(e, nullptr);
    // The copy holds 13 elements, not 14: it was taken of the vector as it was before the push
    // added a place.
    EXPECT_EQ(vector_end(e), 13u);

    // Moving an element of the same vector to its end, across growth.
    TestNode w;
    make_vector(w.get(), {1, 2, 3, 4});
    // The array must be exactly full, otherwise the next push would not grow it and the case of a
    // source inside the old array would go untested.
    ASSERT_EQ(w->vec.capacity, 4u);
    e = vector_push_moved(w.get(), vector_element_at(w.get(), 0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_get_int32(e), 1);
    // The moved element leaves a Null in its old slot. Nothing is taken out, so the vector now has
    // five elements, with the 1 at the end.
    EXPECT_EQ(vector_element_at(w.get(), 0)->storage, StorageKind::Null);

    TestNode m;
    make_map(m.get(), {});
    EXPECT_EQ(vector_push_null(m.get()), nullptr);
    EXPECT_EQ(vector_push(m.get(), text.get()), nullptr);
    EXPECT_EQ(vector_push_moved(m.get(), text.get()), nullptr);
    EXPECT_EQ(vector_push_null(nullptr), nullptr);
    EXPECT_EQ(vector_push(v.get(), nullptr), nullptr);

    // An Any-marked vector accepts pushes.
    value_set_type(w.get(), ValueType::Any);
    EXPECT_NE(vector_push_null(w.get()), nullptr);
}

TEST(NodeOpsVector, insert_at_an_index_up_to_the_count) {
    TestNode v;
    make_vector(v.get(), {1, 2, 3});
    TestNode x;
    value_set_int32(x.get(), 9);

    EXPECT_NE(vector_insert(v.get(), 0, x.get()), nullptr);
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{9, 1, 2, 3}));
    EXPECT_NE(vector_insert(v.get(), 2, x.get()), nullptr);
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{9, 1, 9, 2, 3}));
    EXPECT_NE(vector_insert(v.get(), 5, x.get()), nullptr);  // at count: appends
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{9, 1, 9, 2, 3, 9}));
    // Valid indexes run from 0 to the count inclusive. With six elements, 6 would append and 7
    // would leave a gap, so it is refused.
    EXPECT_EQ(vector_insert(v.get(), 7, x.get()), nullptr);  // count + 1: refused
    EXPECT_EQ(vector_end(v.get()), 6u);

    TestNode y;
    value_set_int32(y.get(), 7);
    EXPECT_EQ(vector_insert_moved(v.get(), 7, y.get()), nullptr);  // refused: stays with the caller
    EXPECT_EQ(value_get_int32(y.get()), 7);
    ValueNode* e = vector_insert_moved(v.get(), 1, y.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(value_get_int32(e), 7);
    EXPECT_EQ(y->storage, StorageKind::Null);
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{9, 7, 1, 9, 2, 3, 9}));
    EXPECT_EQ(vector_insert_moved(v.get(), 0, v.get()), nullptr);

    // Inserting a copy of one of its own elements at the front.
    EXPECT_NE(vector_insert(v.get(), 0, vector_element_at(v.get(), 5)), nullptr);
    // The source was element 5, the 3. Once the elements have shifted up by one, that slot holds
    // the 2, so the value must be copied before the shift for the 3 to arrive at the front.
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{3, 9, 7, 1, 9, 2, 3, 9}));

    TestNode m;
    make_map(m.get(), {});
    EXPECT_EQ(vector_insert(m.get(), 0, x.get()), nullptr);
    EXPECT_EQ(vector_insert_moved(m.get(), 0, x.get()), nullptr);
    // The moving insert into a map was refused as well, so x still holds its 9.
    EXPECT_EQ(value_get_int32(x.get()), 9);
}

TEST(NodeOpsVector, remove_results) {
    TestNode v;
    make_vector(v.get(), {1, 2, 3});
    // Turning the middle element into a text gives the removal a payload to release and not just a
    // slot to close.
    set_text(vector_element_at(v.get(), 1), "released");
    EXPECT_EQ(vector_remove(v.get(), 1), kChangeDone);
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(vector_remove(v.get(), 2), kChangeNothing);
    // The two removals differ in their result: vector_remove separates an index out of range from
    // a wrong type, while vector_remove_at answers false to both.
    EXPECT_TRUE(vector_remove_at(v.get(), 1));
    EXPECT_FALSE(vector_remove_at(v.get(), 1));
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{1}));

    TestNode m;
    make_map(m.get(), {"a"});
    EXPECT_EQ(vector_remove(m.get(), 0), kChangeWrongType);
    EXPECT_FALSE(vector_remove_at(m.get(), 0));
    EXPECT_EQ(vector_remove(nullptr, 0), kChangeWrongType);
}

TEST(NodeOpsVector, remove_range_table) {
    struct Case {
        uint64_t first;
        uint64_t last;
        int result;
        std::vector<int32_t> after;
    };
    // The range takes in first and leaves out last: 1 to 3 removes elements 1 and 2 and leaves {0,
    // 3, 4}, and 4 to 5 removes just the final element. A reversed range such as 3 to 1 counts as
    // empty; it is neither swapped nor an error.
    Case const cases[] = {
        {1, 3, kChangeDone, {0, 3, 4}},
        {0, 5, kChangeDone, {}},
        {2, 99, kChangeDone, {0, 1}},             // last beyond count: up to the end
        {2, 2, kChangeNothing, {0, 1, 2, 3, 4}},  // empty range
        {3, 1, kChangeNothing, {0, 1, 2, 3, 4}},
        {5, 9, kChangeNothing, {0, 1, 2, 3, 4}},  // first = count: empty after clamping
        {6, 9, kChangeNothing, {0, 1, 2, 3, 4}},
        {4, 5, kChangeDone, {0, 1, 2, 3}},
    };
    for (Case const& c : cases) {
        TestNode v;
        make_vector(v.get(), {0, 1, 2, 3, 4});
        EXPECT_EQ(vector_remove_range(v.get(), c.first, c.last), c.result) << c.first << ".." << c.last;
        EXPECT_EQ(vector_ints(v.get()), c.after) << c.first << ".." << c.last;
    }
    TestNode empty;
    make_vector(empty.get(), {});
    EXPECT_EQ(vector_remove_range(empty.get(), 0, 1), kChangeNothing);
    TestNode m;
    make_map(m.get(), {"a"});
    EXPECT_EQ(vector_remove_range(m.get(), 0, 1), kChangeWrongType);
    EXPECT_EQ(vector_remove_range(nullptr, 0, 1), kChangeWrongType);
}

TEST(NodeOpsVector, element_array_grows_by_doubling_from_four) {
    TestNode v;
    value_set_type(v.get(), ValueType::Vector);
    EXPECT_EQ(v->vec.capacity, 0u);
    // Setting the type alone reserves nothing, so the array pointer of an empty vector may be null
    // and must not be used without looking at the count.
    EXPECT_EQ(v->vec.elements, nullptr);
    std::vector<uint64_t> capacities;
    for (int i = 0; i < 9; ++i) {
        vector_push_null(v.get());
        capacities.push_back(v->vec.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<uint64_t>{4, 4, 4, 4, 8, 8, 8, 8, 16}));
}

TEST(NodeOpsVector, ensure_capacity_applies_the_growth_rule_to_the_total) {
    struct Case {
        uint64_t initial;
        uint64_t request;
        uint64_t capacity;
    };
    // A request that fits changes nothing: 8 stays 8 for a request of 3. Otherwise the new
    // capacity is the largest of 4, twice the old capacity and the request. From 0, a request of 1
    // gives 4 and 5 gives 5. From 4, 5 gives 8; from 8, 100 gives 100; from 100, 101 gives 200.
    // The request is the total, not the number to add.
    Case const cases[] = {
        {0, 0, 0}, {0, 1, 4}, {0, 3, 4}, {0, 4, 4},     {0, 5, 5},
        {4, 5, 8}, {8, 8, 8}, {8, 3, 8}, {8, 100, 100}, {100, 101, 200},
    };
    for (Case const& c : cases) {
        TestNode v;
        value_set_type(v.get(), ValueType::Vector);
        if (c.initial != 0) {
            ASSERT_TRUE(vector_ensure_capacity(v.get(), c.initial));
        }
        // The starting capacities 4, 8 and 100 come out exactly from an empty vector under the
        // same rule. This check stops the test if that ever changes, since the row would then test
        // something else.
        ASSERT_EQ(v->vec.capacity, c.initial);
        EXPECT_TRUE(vector_ensure_capacity(v.get(), c.request)) << c.initial << " -> " << c.request;
        EXPECT_EQ(v->vec.capacity, c.capacity) << c.initial << " -> " << c.request;
    }
    TestNode v;
    make_vector(v.get(), {1, 2});
    value_set_type(v.get(), ValueType::Any);  // any flag ignored
    EXPECT_TRUE(vector_ensure_capacity(v.get(), 50));
    EXPECT_EQ(v->vec.capacity, 50u);
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{1, 2}));

    TestNode m;
    make_map(m.get(), {});
    EXPECT_FALSE(vector_ensure_capacity(m.get(), 4));
    EXPECT_FALSE(vector_ensure_capacity(nullptr, 4));
}

TEST(NodeOpsVector, ensure_capacity_and_resize_report_a_failed_allocation) {
    TestNode v;
    make_vector(v.get(), {1, 2, 3});
    // The array pointer and the capacity are kept to show that a failed request leaves the same
    // array in place, and does not merely put equal content into a new one.
    ValueNode* const elements = v->vec.elements;
    uint64_t const capacity = v->vec.capacity;
    // A total whose byte size overflows the address range fails before any allocation.
    EXPECT_FALSE(vector_ensure_capacity(v.get(), UINT64_MAX));
    EXPECT_FALSE(vector_resize(v.get(), UINT64_MAX, nullptr));
    EXPECT_EQ(v->vec.elements, elements);
    EXPECT_EQ(v->vec.capacity, capacity);
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{1, 2, 3}));
    // This local node hides the null_node maker imported at the top for the rest of the test.
    // Resizing a Null node normally turns it into a Vector, so the failed call has to leave it
    // Null and not half converted.
    TestNode null_node;
    EXPECT_FALSE(vector_resize(null_node.get(), UINT64_MAX, nullptr));
    EXPECT_EQ(null_node->storage, StorageKind::Null);  // left as it was
#if !NODE_OPS_TEST_SANITIZER_ALLOCATOR
    // An allocation the system refuses (exabytes): no sanitizer allocator to stop the process first.
    EXPECT_FALSE(vector_ensure_capacity(v.get(), 1ULL << 57));
    EXPECT_EQ(vector_ints(v.get()), (std::vector<int32_t>{1, 2, 3}));
#endif
}

TEST(NodeOpsVector, resize_grows_with_copies_and_shrinks_keeping_the_capacity) {
    TestNode v;  // a Null node first becomes an empty Vector
    // A count of 0 still changes the type, but it allocates nothing. A Null node can thus be made
    // an empty Vector by a resize alone.
    ASSERT_TRUE(vector_resize(v.get(), 0, nullptr));
    EXPECT_EQ(value_type(v.get()), ValueType::Vector);
    EXPECT_EQ(v->vec.capacity, 0u);

    TestNode fill;
    set_text(fill.get(), "f");
    ASSERT_TRUE(vector_resize(v.get(), 3, fill.get()));
    EXPECT_EQ(vector_end(v.get()), 3u);
    EXPECT_EQ(v->vec.capacity, 4u);
    for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(value_get_text(vector_element_at(v.get(), i)), "f");

    ASSERT_TRUE(vector_resize(v.get(), 5, nullptr));  // the one-argument form: Null fill
    // Growing past a capacity of 4 doubles it to 8, although only five elements are needed. The
    // added elements are Null nodes, while the first three keep their text.
    EXPECT_EQ(v->vec.capacity, 8u);
    EXPECT_EQ(vector_element_at(v.get(), 4)->storage, StorageKind::Null);

    ASSERT_TRUE(vector_resize(v.get(), 1, nullptr));
    EXPECT_EQ(vector_end(v.get()), 1u);
    EXPECT_EQ(v->vec.capacity, 8u);

    // A fill that is one of the vector's own elements, across growth of the array.
    ASSERT_TRUE(vector_resize(v.get(), 20, vector_element_at(v.get(), 0)));
    // Twice the old capacity is 16, less than the 20 asked for, so the request itself becomes the
    // capacity. The fill lies in the array being replaced and has to outlast it, or be copied
    // first.
    EXPECT_EQ(v->vec.capacity, 20u);
    for (uint64_t i = 0; i < 20; ++i) EXPECT_EQ(value_get_text(vector_element_at(v.get(), i)), "f");
    // A fill that is the vector itself: copies of the vector as it was.
    TestNode w;
    make_vector(w.get(), {1});
    ASSERT_TRUE(vector_resize(w.get(), 3, w.get()));
    // Each added element is a vector holding just the 1. Had the copies been made from the vector
    // while it was growing, later ones would contain earlier ones.
    EXPECT_EQ(vector_ints(vector_element_at(w.get(), 2)), (std::vector<int32_t>{1}));

    TestNode null_fill_target;  // a Null node that grows
    ASSERT_TRUE(vector_resize(null_fill_target.get(), 2, fill.get()));
    EXPECT_EQ(vector_end(null_fill_target.get()), 2u);
}

// Resizing is stricter than pushing or reserving, which ignore the any flag: a marked vector and a
// marked Null node are both refused. Refusal changes nothing, so the old count, type and value are
// checked after each one.
TEST(NodeOpsVector, resize_accepts_only_vectors_and_null_nodes) {
    TestNode marked_vector;
    make_vector(marked_vector.get(), {1});
    value_set_type(marked_vector.get(), ValueType::Any);
    EXPECT_FALSE(vector_resize(marked_vector.get(), 3, nullptr));
    EXPECT_EQ(vector_end(marked_vector.get()), 1u);

    TestNode marked_null;
    value_set_type(marked_null.get(), ValueType::Any);
    EXPECT_FALSE(vector_resize(marked_null.get(), 3, nullptr));
    EXPECT_EQ(marked_null->storage, StorageKind::Null);

    TestNode m;
    make_map(m.get(), {"a"});
    EXPECT_FALSE(vector_resize(m.get(), 3, nullptr));
    EXPECT_EQ(map_end(m.get()), 1u);
    TestNode i;
    value_set_int32(i.get(), 5);
    EXPECT_FALSE(vector_resize(i.get(), 3, nullptr));
    EXPECT_EQ(value_get_int32(i.get()), 5);
    EXPECT_FALSE(vector_resize(nullptr, 3, nullptr));
}

TEST(NodeOpsVector, remove_all_keeps_the_capacity) {
    TestNode v;
    make_vector(v.get(), {1, 2, 3, 4, 5});
    // One element is a text, so emptying the vector has a payload to release besides the plain
    // numbers.
    set_text(vector_element_at(v.get(), 2), "text");
    uint64_t const capacity = v->vec.capacity;
    EXPECT_TRUE(vector_remove_all(v.get()));
    EXPECT_EQ(vector_end(v.get()), 0u);
    // The array is kept for later pushes. Setting the type to Vector on an unmarked Vector is the
    // call that empties it by a reset instead.
    EXPECT_EQ(v->vec.capacity, capacity);
    TestNode m;
    make_map(m.get(), {});
    EXPECT_FALSE(vector_remove_all(m.get()));
    EXPECT_FALSE(vector_remove_all(nullptr));
}
