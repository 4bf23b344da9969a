// Value, ValueRef and ConstValueRef through the exported interface: construction and writing, type and
// shape, children, reading, comparison, the JSON entry points and the raw-node helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrvExt.h"

using namespace OrvixSrv;

namespace {

// A Map (or Struct) holding Int members.
Value map_of(std::vector<std::pair<char const*, int>> const& members, ValueType type = ValueType::Map) {
    // The type has to be set before the object view is taken, because get_object on a Null value
    // gives an unbound view and the inserts would have no object to go to.
    Value v;
    v.set_type(type);
    ObjectView object = v.get_object();
    for (auto const& [name, number] : members) object.insert(name, Value(number));
    return v;
}

// The elements are taken by value so that they can be moved into the vector. With an empty list
// the result is still an empty Vector, since ensure_vector has already turned the Null value into
// one.
Value vector_of(std::vector<Value> elements) {
    Value v;
    VectorView vector = v.ensure_vector();
    for (Value& element : elements) vector << std::move(element);
    return v;
}

// The encoding result is dropped. A failure still shows up in the tests that use this helper,
// because encode_json empties the text on failure and the caller then compares against "".
std::string compact_json(ConstValueRef v) {
    std::string text;
    v.encode_json(text);
    return text;
}

// The copy initialization goes through the implicit conversion to std::vector, so this helper also
// tests that the conversion compiles without a cast.
std::vector<unsigned char> bytes_of(ConstValueRef v) {
    std::vector<unsigned char> bytes = v;
    return bytes;
}

// Builds a chain from the outside in: depth 0 gives Null, depth 1 gives [null] and depth 2 gives
// [[null]].
Value nested_vectors(int depth) {
    Value root;
    ValueRef at(root);
    // The reference is named, so the assignment moves it to the new element instead of writing
    // into the current node. Each round therefore turns the innermost Null into a vector one level
    // deeper.
    for (int i = 0; i < depth; ++i) at = at.ensure_vector().push_back();
    return root;
}

uint8_t const kBytes[] = {0x61, 0x62, 0x63};

}  // namespace

// ---- Construction and writing

TEST(ValueTest, constructors_pick_the_node_type_of_every_integer_type) {
    struct Case {
        Value value;
        ValueType type;
        char const* what;
    };
    // Types that fit a 32-bit signed integer become Int, while long and long long must both give
    // Int64 whatever the width of long on the platform. A null pointer gives Null for text and for
    // binary data with a non-zero size, but a null pointer with size 0 is a valid empty Binary.
    Case const cases[] = {
        {Value(), ValueType::Null, "default"},
        {Value(true), ValueType::Bool, "bool"},
        {Value(static_cast<signed char>(-1)), ValueType::Int, "signed char"},
        {Value(static_cast<uint16_t>(7)), ValueType::Int, "uint16_t"},
        {Value(7), ValueType::Int, "int"},
        {Value(7u), ValueType::UInt32, "unsigned int"},
        {Value(static_cast<int64_t>(7)), ValueType::Int64, "int64_t"},
        {Value(7L), ValueType::Int64, "long"},
        {Value(7LL), ValueType::Int64, "long long"},
        {Value(static_cast<uint64_t>(7)), ValueType::UInt64, "uint64_t"},
        {Value(static_cast<std::size_t>(7)), ValueType::UInt64, "size_t"},
        {Value(7ULL), ValueType::UInt64, "unsigned long long"},
        {Value(0.5), ValueType::Double, "double"},
        {Value(0.5f), ValueType::Double, "float"},
        {Value("x"), ValueType::String, "text"},
        {Value(std::string_view("x")), ValueType::String, "string_view"},
        {Value(std::string("x")), ValueType::String, "std::string"},
        {Value(static_cast<char const*>(nullptr)), ValueType::Null, "null text"},
        {Value(Binary{3, kBytes}), ValueType::Binary, "binary"},
        {Value(Binary{0, nullptr}), ValueType::Binary, "empty binary"},
        {Value(Binary{3, nullptr}), ValueType::Null, "null binary data"},
        {Value(Timestamp(5)), ValueType::DateTime, "timestamp"},
        {Value(Timespan(5)), ValueType::Timespan, "timespan"},
        {Value(ConstValueRef()), ValueType::Null, "unbound reference"},
        {Value(ConstValueRef(Value(3))), ValueType::Int, "bound reference"},
    };
    for (Case const& c : cases) EXPECT_EQ(c.value.type(), c.type) << c.what;

    // These numbers do not fit a signed 32-bit integer, so a constructor or getter that went
    // through int would change them. The type checks above would not notice that.
    EXPECT_EQ(Value(static_cast<int64_t>(-5000000000)).get_int64(), -5000000000);
    EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).get_uint64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(Value(std::numeric_limits<unsigned>::max()).get_uint32(), std::numeric_limits<unsigned>::max());
    EXPECT_EQ(Value(Timestamp(5)).get_timestamp().nanoseconds(), 5);
}

TEST(ValueTest, text_from_a_view_stops_at_the_first_nul) {
    // The explicit length 5 puts the NUL and the characters after it into the view; without it the
    // view itself would end at "ab" and the cut made by Value would go untested.
    Value v(std::string_view("ab\0cd", 5));
    EXPECT_EQ(v.size(), 2u);
    EXPECT_STREQ(v.get_string(), "ab");

    Value w;
    w["absent"] = std::string_view("xyz");  // unbound: nothing happens
    // The braces make a temporary reference, so this writes into w. A NUL in first place leaves an
    // empty text, and the value becomes a String rather than staying Null.
    ValueRef{w} = std::string_view("\0tail", 5);
    EXPECT_EQ(w.type(), ValueType::String);
    EXPECT_TRUE(w.empty());
}

TEST(ValueTest, null_text_and_null_binary_data_leave_the_old_content) {
    // Each of the six writes below passes a null pointer that does not describe an empty content,
    // so each must be ignored as a whole: neither the type nor the number may change.
    Value v(5);
    v = static_cast<char const*>(nullptr);
    v.set(static_cast<char const*>(nullptr));
    v = Binary{3, nullptr};
    v.set(BinaryView{1, nullptr});
    ValueRef{v} = static_cast<char const*>(nullptr);
    ValueRef{v}.set(Binary{2, nullptr});
    EXPECT_EQ(v.type(), ValueType::Int);
    EXPECT_EQ(v.get_int32(), 5);

    // Size 0 makes the null pointer legitimate, so this write does replace the Int.
    v = Binary{0, nullptr};
    EXPECT_EQ(v.type(), ValueType::Binary);
    EXPECT_EQ(v.size(), 0u);
}

TEST(ValueTest, subscript_never_inserts_a_member) {
    Value v;
    // The value is Null and has no member "a", so the subscript gives an unbound reference and the
    // write is dropped. The value must not turn into an object as a side effect.
    v["a"] = 1;
    EXPECT_EQ(v.type(), ValueType::Null);

    // ensure_object turns a Null value into a Struct, not a Map. Even on a real object the next
    // subscript write adds no member, so the size stays 0.
    ObjectView object = v.ensure_object();
    EXPECT_EQ(v.type(), ValueType::Struct);
    v["a"] = 1;
    EXPECT_EQ(v.size(), 0u);

    // Once the member exists, the same subscript assignment finds it and its write takes effect.
    object.emplace("a");
    v["a"] = 1;
    EXPECT_EQ(v["a"].get_int32(), 1);
}

TEST(ValueTest, moving_into_a_reference_exchanges_the_two_trees) {
    Value v(1);
    Value w("x");
    // Moving a Value into a temporary reference swaps the contents: v gets "x" and w receives the
    // old 1 instead of becoming Null. The explicit swap that follows puts both back.
    ValueRef{v} = std::move(w);
    EXPECT_STREQ(v.get_string(), "x");
    EXPECT_EQ(w.get_int32(), 1);

    ValueRef{v}.swap(w);
    EXPECT_EQ(v.get_int32(), 1);
    EXPECT_STREQ(w.get_string(), "x");

    // A Value moves: the source becomes Null.
    v = std::move(w);
    EXPECT_STREQ(v.get_string(), "x");
    EXPECT_EQ(w.type(), ValueType::Null);
    Value moved(std::move(v));
    EXPECT_STREQ(moved.get_string(), "x");
    EXPECT_EQ(v.type(), ValueType::Null);
}

TEST(ValueTest, named_reference_rebinds_while_a_temporary_one_writes) {
    Value v = map_of({{"a", 1}});
    Value w = map_of({{"b", 2}});

    // The left side is a temporary reference, so the number is copied into the member of v. The
    // handles stay different, which shows that the two members do not share a node.
    v["a"] = w["b"];
    EXPECT_EQ(v["a"].get_int32(), 2);
    EXPECT_NE(v["a"].native_handle(), w["b"].native_handle());

    // The source is changed to 3 first so that the two meanings of the assignment can be told
    // apart: a write through r would make v["a"] 3, while a rebind leaves it at 2.
    w["b"] = 3;
    ValueRef r = v["a"];
    r = w["b"];
    EXPECT_EQ(r.native_handle(), w["b"].native_handle());
    EXPECT_EQ(v["a"].get_int32(), 2);
}

TEST(ValueTest, copying_between_overlapping_nodes_builds_a_complete_copy) {
    // The starting tree is {"a":{"b":1},"c":2}, where "a" holds a copy of v.
    Value v = map_of({{"b", 1}});
    Value outer;
    outer.ensure_object().insert("a", v);
    outer.get_object().insert("c", Value(2));

    Value source_inside_target = outer;
    // The source is a child of the target. If the old content of the target were released before
    // the copy was finished, the source would be gone while it was being read.
    source_inside_target.set(source_inside_target["a"]);
    EXPECT_EQ(source_inside_target, v);

    Value target_inside_source = outer;
    // Here the target lies inside the source, so the copy has to be complete before "a" is
    // replaced. The result is {"a":{"a":{"b":1},"c":2},"c":2}: "a" holds the tree as it was before
    // the call, not a tree that contains itself.
    target_inside_source["a"].set(target_inside_source);
    EXPECT_EQ(target_inside_source["a"], outer);
    EXPECT_EQ(target_inside_source["c"].get_int32(), 2);

    // Three ways of copying a node onto itself: by set through references, by assignment of the
    // whole value, and by assignment of a member. Each must leave the tree intact.
    Value same = outer;
    ValueRef{same}.set(ConstValueRef(same));
    same = static_cast<Value const&>(same);
    same["a"] = same["a"];
    EXPECT_EQ(same, outer);
}

// ---- Type and shape

TEST(ValueTest, set_type_resets_only_when_the_type_changes) {
    struct Case {
        Value start;
        ValueType target;
        std::string json;
    };
    // A change between Map and Struct keeps the members, although the type does change. Other
    // changes start from the empty content of the new type, such as "" for String or 0.0 for
    // Double. The two cast numbers at the end are expected to be ignored, so the 5 survives.
    Case const cases[] = {
        {Value("abc"), ValueType::String, "\"abc\""},
        {Value(5), ValueType::String, "\"\""},
        {Value(5), ValueType::Int, "5"},
        {Value(5), ValueType::Double, "0.0"},
        {map_of({{"a", 1}}), ValueType::Struct, "{\"a\":1}"},
        {map_of({{"a", 1}}), ValueType::Vector, "[]"},
        {Value(5), static_cast<ValueType>(14), "5"},
        {Value(5), static_cast<ValueType>(100), "5"},
    };
    for (Case const& c : cases) {
        Value v = c.start;
        // Value::set_type returns the value itself, which allows chaining, so the address must be
        // the same and not that of a copy.
        Value& same = v.set_type(c.target);
        EXPECT_EQ(&same, &v);
        EXPECT_EQ(compact_json(v), c.json) << static_cast<int>(c.target);

        Value w = c.start;
        // The reference version must return a reference to the same node, and comparing w with v
        // below ties both ways of setting the type to one result.
        ValueRef r = ValueRef(w).set_type(c.target);
        EXPECT_EQ(r.native_handle(), ConstValueRef(w).native_handle());
        EXPECT_EQ(w, v);
    }
}

TEST(ValueTest, convert_leaves_the_node_unchanged_when_it_fails) {
    // Unlike set_type, convert carries the content over: the text "12" becomes the number 12. The
    // text "abc" has no number to give, so it keeps both its type and its characters.
    Value number("12");
    number.convert(ValueType::Int);
    EXPECT_EQ(number.type(), ValueType::Int);
    EXPECT_EQ(number.get_int32(), 12);

    Value text("abc");
    text.convert(ValueType::Int);
    EXPECT_EQ(text.type(), ValueType::String);
    EXPECT_STREQ(text.get_string(), "abc");

    ValueRef{}.convert(ValueType::Int);  // unbound: nothing happens
}

TEST(ValueTest, clear_empties_containers_and_binaries_only) {
    struct Case {
        Value start;
        ValueType type;
        uint64_t size;
        bool empty;
    };
    // Text, numbers and Null pass through clear unchanged, and cleared containers keep their type.
    // A cleared Binary has size 0 but still does not count as empty, because empty() is true here
    // just for Null, empty text and containers without children.
    Case const cases[] = {
        {Value("abc"), ValueType::String, 3, false},
        {Value(Binary{3, kBytes}), ValueType::Binary, 0, false},
        {vector_of({Value(1), Value(2)}), ValueType::Vector, 0, true},
        {map_of({{"a", 1}}), ValueType::Map, 0, true},
        {map_of({{"a", 1}}, ValueType::Struct), ValueType::Struct, 0, true},
        {Value(5), ValueType::Int, 0, false},
        {Value(), ValueType::Null, 0, true},
    };
    for (Case const& c : cases) {
        Value v = c.start;
        v.clear();
        EXPECT_EQ(v.type(), c.type);
        EXPECT_EQ(v.size(), c.size) << static_cast<int>(c.type);
        EXPECT_EQ(v.empty(), c.empty) << static_cast<int>(c.type);
    }
    // The size of an Int is 0 with or without clear, so the table cannot show that the number
    // survived. This block checks it directly.
    Value v(5);
    v.clear();
    EXPECT_EQ(v.get_int32(), 5);
}

TEST(ValueTest, size_and_empty_follow_the_reported_type) {
    // Marking a value as Any does not discard its content: the vector still reports its two
    // elements. The text, however, now reports size 0 and is not counted as empty.
    Value marked_text("abc");
    marked_text.set_type(ValueType::Any);
    Value marked_vector = vector_of({Value(1), Value(2)});
    marked_vector.set_type(ValueType::Any);
    struct Case {
        Value value;
        bool isset;
        uint64_t size;
        bool empty;
        char const* what;
    };
    // isset is false for Null alone; false, 0 and "" all count as set. Size and emptiness are
    // separate questions: the number 0 has size 0 without being empty, and so does a Binary with
    // no bytes.
    Case const cases[] = {
        {Value(), false, 0, true, "null"},
        {Value(false), true, 0, false, "bool false"},
        {Value(0), true, 0, false, "int 0"},
        {Value(""), true, 0, true, "empty text"},
        {Value("abc"), true, 3, false, "text"},
        {Value(Binary{3, kBytes}), true, 3, false, "binary"},
        {Value(Binary{}), true, 0, false, "empty binary"},
        {vector_of({Value(1), Value(2)}), true, 2, false, "vector"},
        {Value().set_type(ValueType::Struct), true, 0, true, "empty struct"},
        {marked_text, true, 0, false, "marked text"},
        {marked_vector, true, 2, false, "marked vector"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.value.isset(), c.isset) << c.what;
        EXPECT_EQ(c.value.size(), c.size) << c.what;
        EXPECT_EQ(c.value.empty(), c.empty) << c.what;
    }
}

TEST(ValueTest, unbound_reference_reads_the_defaults) {
    // A default-constructed reference has no node. Reading through it must give neutral results,
    // so that a chain of lookups such as r["a"]["b"] needs no check at each step.
    ConstValueRef const r;
    EXPECT_FALSE(r.bound());
    EXPECT_EQ(r.type(), ValueType::Null);
    EXPECT_FALSE(r.isset());
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.size(), 0u);
    EXPECT_STREQ(r.get_string(), "");
    EXPECT_EQ(r.get_timestamp().nanoseconds(), 0);
    EXPECT_EQ(r.get_timespan().nanoseconds(), 0);
    EXPECT_FALSE(r.get_bool());
    EXPECT_EQ(r.get_int64(), 0);
    EXPECT_EQ(r.get_uint64(), 0u);
    EXPECT_EQ(r.get_double(), 0.0);
    EXPECT_FALSE(r.contains("a"));
    EXPECT_FALSE(r["a"].bound());
    EXPECT_FALSE(r[0].bound());
    EXPECT_FALSE(r.get_object().bound());
    EXPECT_FALSE(r.get_vector().bound());
    EXPECT_EQ(r.binary_view().data, nullptr);
    EXPECT_TRUE(bytes_of(r).empty());
    EXPECT_EQ(r.native_handle(), nullptr);

    // In comparisons an unbound reference counts as Null: it equals a Null value and another
    // unbound reference, and it sorts before the number 0 without being equal to it.
    EXPECT_TRUE(r == Value());
    EXPECT_TRUE(r == ConstValueRef());
    EXPECT_FALSE(r == Value(0));
    EXPECT_FALSE(r < ConstValueRef());
    EXPECT_TRUE(r < Value(0));
}

TEST(ValueTest, writes_through_an_unbound_reference_do_nothing) {
    // The reference is const, yet the assignments compile: const covers the reference, not the
    // node it would write to.
    ValueRef const r;
    r = 5;
    r.set("x");
    r = Value(3);
    r.clear();
    EXPECT_FALSE(r.set_type(ValueType::Vector).bound());
    EXPECT_FALSE(r.ensure_object().bound());
    EXPECT_FALSE(r.ensure_vector().bound());

    // A swap needs a node on both sides. With one side unbound, in either position and in each
    // overload, v must keep its 7.
    Value v(7);
    r.swap(v);
    r.swap(ValueRef(v));
    v.swap(r);
    EXPECT_EQ(v.get_int32(), 7);
    // With no node to take the content, the move must not consume its source, so v still holds 7
    // afterwards.
    r = std::move(v);
    EXPECT_EQ(v.get_int32(), 7);
}

TEST(ValueTest, swaps_exchange_nodes_and_ignore_a_node_swapped_with_itself) {
    Value v = map_of({{"a", 1}, {"b", 2}});
    v["a"].swap(v["b"]);
    EXPECT_EQ(v["a"].get_int32(), 2);
    EXPECT_EQ(v["b"].get_int32(), 1);
    // Both temporaries designate the same node. The exchange must then change nothing, for a
    // member as well as for a whole value.
    v["a"].swap(v["a"]);
    v.swap(v);
    EXPECT_EQ(v["a"].get_int32(), 2);

    Value w("x");
    v.swap(w);
    EXPECT_STREQ(v.get_string(), "x");
    EXPECT_EQ(w["b"].get_int32(), 1);
    // A whole value can trade places with a node deep in another tree. At this point w is
    // {"a":2,"b":1}, so v receives the 2 and "x" takes its place under "a".
    v.swap(w["a"]);
    EXPECT_EQ(v.get_int32(), 2);
    EXPECT_STREQ(w["a"].get_string(), "x");
}

// ---- Children

TEST(ValueTest, index_is_in_range_only_for_a_plain_vector) {
    Value v = vector_of({Value(10), Value(20), Value(30)});
    // The various index types check that each integer type finds an overload without ambiguity.
    // The literal 0 matters most, since it could also convert to a null char const* and be taken
    // for a member name.
    EXPECT_EQ(v[0].get_int32(), 10);
    EXPECT_EQ(v[1u].get_int32(), 20);
    EXPECT_EQ(v[static_cast<std::size_t>(2)].get_int32(), 30);
    EXPECT_EQ(v[static_cast<int64_t>(1)].get_int32(), 20);
    EXPECT_EQ(v[1LL].get_int32(), 20);
    EXPECT_EQ(v[2ULL].get_int32(), 30);
    EXPECT_EQ(static_cast<Value const&>(v)[static_cast<short>(0)].get_int32(), 10);
    // Positions outside 0 to 2 give an unbound reference, not an error, and so does a member name
    // used on a vector.
    EXPECT_FALSE(v[-1].bound());
    EXPECT_FALSE(v[3].bound());
    EXPECT_FALSE(v["a"].bound());

    // Subscripts look at the reported type and refuse a vector marked as Any, while get_vector
    // still reaches the three stored elements.
    v.set_type(ValueType::Any);
    EXPECT_FALSE(v[0].bound());
    EXPECT_TRUE(v.get_vector().bound());
    EXPECT_EQ(v.get_vector().size(), 3u);

    // A position does not select the first member of a map, even though the map has one.
    Value m = map_of({{"a", 1}});
    EXPECT_FALSE(m[0].bound());
}

TEST(ValueTest, member_names_end_at_their_first_nul) {
    // The two names are chosen to expose a wrong cut. The key below has the three characters a,
    // NUL and b: ending it at the NUL finds "a" with 1, whereas dropping the NUL would find "ab"
    // with 2.
    Value v = map_of({{"a", 1}, {"ab", 2}});
    EXPECT_EQ(v[std::string("a\0b", 3)].get_int32(), 1);
    EXPECT_TRUE(v.contains(std::string("ab")));
    EXPECT_TRUE(v.contains("a"));
    EXPECT_FALSE(v.contains("b"));
    EXPECT_FALSE(v.contains(static_cast<char const*>(nullptr)));
    EXPECT_FALSE(v[static_cast<char const*>(nullptr)].bound());
    EXPECT_FALSE(Value("a").contains("a"));
}

TEST(ValueTest, views_bind_to_maps_and_vectors_only) {
    Value marked_map = map_of({{"a", 1}});
    marked_map.set_type(ValueType::Any);
    struct Case {
        Value value;
        bool object;
        bool vector;
        char const* what;
    };
    // The views depend on what is stored, so a map marked as Any still gives an object view. Text
    // and Null give neither kind.
    Case const cases[] = {
        {map_of({{"a", 1}}), true, false, "map"}, {map_of({{"a", 1}}, ValueType::Struct), true, false, "struct"},
        {marked_map, true, false, "marked map"},  {vector_of({Value(1)}), false, true, "vector"},
        {Value("a"), false, false, "text"},       {Value(), false, false, "null"},
    };
    for (Case const& c : cases) {
        // The case is const, so a copy is needed to reach the non-const overloads. The const
        // overloads must agree with them.
        Value v = c.value;
        EXPECT_EQ(v.get_object().bound(), c.object) << c.what;
        EXPECT_EQ(static_cast<Value const&>(v).get_object().bound(), c.object) << c.what;
        EXPECT_EQ(v.get_vector().bound(), c.vector) << c.what;
        EXPECT_EQ(ConstValueRef(v).get_vector().bound(), c.vector) << c.what;
    }

    // The ensure functions convert a Null value but do not overwrite other content: the number
    // stays 5 and the returned view is unbound.
    Value number(5);
    EXPECT_FALSE(number.ensure_object().bound());
    EXPECT_FALSE(number.ensure_vector().bound());
    EXPECT_EQ(number.get_int32(), 5);
    // The first call uses up the Null state. The value is then a Vector, so asking for an object
    // fails just as it does for the number.
    Value null_value;
    EXPECT_TRUE(null_value.ensure_vector().bound());
    EXPECT_EQ(null_value.type(), ValueType::Vector);
    EXPECT_FALSE(null_value.ensure_object().bound());
}

TEST(ValueTest, binary_views_designate_the_bytes_of_a_binary_only) {
    Value v(Binary{3, kBytes});
    BinaryView const view = v;
    ASSERT_EQ(view.size, 3u);
    EXPECT_EQ(std::memcmp(view.data, kBytes, 3), 0);
    // The address differs from the input array, so the value holds its own copy of the bytes. Both
    // view types then point at that copy, while the std::vector below gets bytes of its own.
    EXPECT_NE(view.data, kBytes);
    Binary const binary = v.get_binary();
    EXPECT_EQ(binary.data, view.data);
    std::vector<unsigned char> const bytes = v;
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x61, 0x62, 0x63}));

    // An empty Binary gives a null data pointer like a value of another type, so the view alone
    // cannot tell the two apart. The temporaries in the braces live until the loop ends, which
    // keeps each one valid during its checks.
    for (Value const& other : {Value(Binary{}), Value("abc"), Value(3)}) {
        EXPECT_EQ(other.binary_view().size, 0u);
        EXPECT_EQ(other.binary_view().data, nullptr);
        EXPECT_TRUE(bytes_of(other).empty());
    }
}

// ---- Reading

TEST(ValueTest, narrow_getters_keep_the_low_bits) {
    // 70000 - 65536 = 4464 is what remains in 16 bits. For -129 the low byte is 0x7F, which reads
    // as 127, and 257 - 256 leaves 1.
    EXPECT_EQ(Value(70000).get_int16(), 4464);
    EXPECT_EQ(Value(70000).get_uint16(), 4464);
    EXPECT_EQ(Value(-129).get_int8(), 127);
    EXPECT_EQ(Value(257).get_uint8(), 1);
    // The 32-bit getter does not cut: a number outside its range reads as 0, not as the low part
    // 5. The 16-bit getter does return the low bits of the same number.
    Value big(static_cast<int64_t>((int64_t{1} << 40) + 5));
    EXPECT_EQ(big.get_int32(), 0);
    EXPECT_EQ(big.get_uint16(), 5);
}

TEST(ValueTest, conversion_operators_read_like_the_getters) {
    // The conversion to bool reads a stored Bool and is not a test for a non-zero or present
    // value, so the number 1 and the text "true" both give false.
    EXPECT_FALSE(static_cast<bool>(Value(1)));
    EXPECT_FALSE(static_cast<bool>(Value("true")));
    EXPECT_TRUE(static_cast<bool>(Value(true)));

    // int64_t and long long can be distinct types of the same width, so both are tried to show
    // that neither conversion is ambiguous.
    int64_t const i64 = Value(static_cast<int64_t>(-7));
    long long const ll = Value(-8LL);
    std::size_t const n = Value(static_cast<std::size_t>(9));
    unsigned const u = Value(10u);
    int const i = Value(11);
    double const d = Value(0.25);
    EXPECT_EQ(i64, -7);
    EXPECT_EQ(ll, -8);
    EXPECT_EQ(n, 9u);
    EXPECT_EQ(u, 10u);
    EXPECT_EQ(i, 11);
    EXPECT_EQ(d, 0.25);

    std::string const s = Value("text");
    EXPECT_EQ(s, "text");
    // A value without text yields a pointer to an empty text, not a null pointer, so the result
    // can go straight to functions that expect a C string.
    char const* const none = Value(5);
    ASSERT_NE(none, nullptr);
    EXPECT_STREQ(none, "");
    Timestamp const t = Value(Timestamp(42));
    EXPECT_EQ(t.nanoseconds(), 42);
    Timespan const span = Value(Timespan(-3));
    EXPECT_EQ(span.nanoseconds(), -3);

    Value const holder = map_of({{"a", 12}});
    // The const subscript gives a ConstValueRef, and its conversion widens the stored Int to 64
    // bits.
    int64_t const through_ref = holder["a"];
    EXPECT_EQ(through_ref, 12);
}

TEST(ValueTest, times_are_read_only_from_their_own_types) {
    // A plain integer is not taken as nanoseconds, and the two time types do not stand in for each
    // other. A mismatch reads as 0, while a negative count in the right type is kept.
    EXPECT_EQ(Value(static_cast<int64_t>(123)).get_timestamp().nanoseconds(), 0);
    EXPECT_EQ(Value(Timespan(123)).get_timestamp().nanoseconds(), 0);
    EXPECT_EQ(Value(Timestamp(123)).get_timespan().nanoseconds(), 0);
    EXPECT_EQ(Value(Timespan(123)).get_timespan().nanoseconds(), 123);
    EXPECT_EQ(Value(Timestamp(-5)).get_timestamp().nanoseconds(), -5);
}

// ---- Comparison

TEST(ValueTest, comparison_orders_by_type_number_first) {
    struct Case {
        Value left;
        Value right;
        bool equal;
        bool less;
        bool greater;
        char const* what;
    };
    // Top-level numbers of different types are unequal, and Int sorts before Double, so 5 is less
    // than 0.5. Inside vectors 1 and 1.0 do count as equal. A Map and a Struct with the same
    // members are both equal and less, because equality looks at the members while ordering looks
    // at the type first.
    Case const cases[] = {
        {Value(1), Value(1.0), false, true, false, "int 1 and double 1.0"},
        {Value(5), Value(0.5), false, true, false, "int 5 and double 0.5"},
        {Value(0.5), Value(5), false, false, true, "double 0.5 and int 5"},
        {vector_of({Value(1)}), vector_of({Value(1.0)}), true, false, false, "numbers inside vectors"},
        {map_of({{"a", 1}}), map_of({{"a", 1}}, ValueType::Struct), true, true, false, "map and struct"},
        {Value("ab"), Value("abc"), false, true, false, "text prefix"},
        {Value(), Value(), true, false, false, "null and null"},
        {Value(), Value(false), false, true, false, "null and bool"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal) << c.what;
        EXPECT_EQ(c.left != c.right, !c.equal) << c.what;
        EXPECT_EQ(c.left < c.right, c.less) << c.what;
        EXPECT_EQ(c.left > c.right, c.greater) << c.what;
        // <= is checked as the negation of > and >= as the negation of <, not as "less or equal".
        // For the map and the struct this makes >= false although == is true.
        EXPECT_EQ(c.left <= c.right, !c.greater) << c.what;
        EXPECT_EQ(c.left >= c.right, !c.less) << c.what;

        // The same expectations must hold for two references and for a reference mixed with a
        // Value on either side, which also shows that the mixed operators resolve without
        // ambiguity.
        ConstValueRef const l(c.left);
        ConstValueRef const r(c.right);
        EXPECT_EQ(l == r, c.equal) << c.what;
        EXPECT_EQ(l == c.right, c.equal) << c.what;
        EXPECT_EQ(c.left == r, c.equal) << c.what;
        EXPECT_EQ(l < r, c.less) << c.what;
        EXPECT_EQ(l < c.right, c.less) << c.what;
        EXPECT_EQ(c.left < r, c.less) << c.what;
        EXPECT_EQ(c.left > r, c.greater) << c.what;
        EXPECT_EQ(l >= c.right, !c.less) << c.what;
    }
}

TEST(ValueTest, a_value_equals_itself_even_beyond_the_depth_limit) {
    Value const deep = nested_vectors(3000);
    Value const copy = deep;
    // Two operands that are the same node compare equal without a walk through the levels. The
    // separate copy needs that walk, which gives up at this depth and reports unequal, while two
    // separate trees of 100 levels are still compared in full.
    EXPECT_TRUE(deep == deep);
    EXPECT_TRUE(ConstValueRef(deep) == deep);
    EXPECT_FALSE(deep == copy);
    EXPECT_TRUE(nested_vectors(100) == nested_vectors(100));
}

// ---- JSON

TEST(ValueTest, encode_json_refuses_unknown_flag_bits_and_empties_the_output) {
    Value const v = map_of({{"a", 1}});
    // 4, 8 and the highest bit are unknown on their own. 5 is 4 + 1, which checks that one unknown
    // bit spoils a combination with a lower one.
    for (uint32_t bits : {4u, 8u, 0x80000000u, 5u}) {
        auto const flags = static_cast<JsonEncodeFlags>(bits);
        String text("stale");
        ResultPair const r = v.encode_json(text, flags);
        EXPECT_EQ(r.result(), ErrorValue::INVALID_PARAMETER) << bits;
        EXPECT_STREQ(r.text(), "Unknown JsonEncodeFlags bit.");
        EXPECT_STREQ(text.name(), "");

        // The std::string overload refuses the same flags and also empties its output, but it
        // gives no message text, unlike the String overload above.
        std::string plain = "stale";
        ResultPair const p = v.encode_json(plain, flags);
        EXPECT_EQ(p.result(), ErrorValue::INVALID_PARAMETER) << bits;
        EXPECT_STREQ(p.text(), "");
        EXPECT_EQ(plain, "");
    }
}

TEST(ValueTest, encode_json_failure_gives_encode_and_no_text) {
    // The byte 0x28 cannot follow the lead byte 0xC3 in UTF-8. Building the Value does not check
    // this, so the fault comes to light during encoding.
    Value const bad(std::string_view("\xC3\x28"));
    String text("stale");
    ResultPair const r = bad.encode_json(text);
    EXPECT_EQ(r.result(), ErrorValue::ENCODE);
    EXPECT_STREQ(r.text(), "");
    EXPECT_STREQ(text.name(), "");

    std::string plain = "stale";
    EXPECT_EQ(ConstValueRef(bad).encode_json(plain).result(), ErrorValue::ENCODE);
    EXPECT_EQ(plain, "");
}

TEST(ValueTest, encode_json_writes_the_whole_text) {
    // "b" is inserted before "a", yet the text below lists "a" first: members are written in key
    // order, not in order of insertion.
    Value v = map_of({{"b", 1}});
    v.get_object().insert("a", vector_of({Value(true), Value()}));

    String text;
    ResultPair const r = v.encode_json(text);
    EXPECT_EQ(r.result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(text.name(), "{\"a\":[true,null],\"b\":1}");

    std::string pretty;
    EXPECT_EQ(v.encode_json(pretty, JsonEncodeFlags::Pretty).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(pretty, "{\n    \"a\": [\n        true,\n        null\n    ],\n    \"b\": 1\n}");

    // Both known flags together must be accepted. Int64AsBinary makes the number come out as a
    // quoted string instead of digits, and Pretty adds no line breaks to a single scalar.
    std::string both;
    JsonEncodeFlags const flags = JsonEncodeFlags::Pretty | JsonEncodeFlags::Int64AsBinary;
    EXPECT_EQ(Value(static_cast<uint64_t>(1)).encode_json(both, flags).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(both, "\"AQAAAAAAAAA=\"");

    std::string unbound;
    EXPECT_EQ(ConstValueRef().encode_json(unbound).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(unbound, "null");
}

TEST(ValueTest, parse_json_results_are_checked_in_order_and_keep_the_target_on_failure) {
    struct Case {
        char const* data;
        std::size_t size;
        ErrorValue result;
        std::string text_start;  // empty: no text expected
        bool replaced;
    };
    // The JSON source contains the escape sequence, not a NUL byte. The NUL appears when the
    // string is decoded, and since text in a Value ends at its first NUL, the parser refuses it
    // instead of cutting it.
    std::string const nul_escape = "[\"a\\u0000\"]";
    // The rows follow the order of the checks: null data with a non-zero size is an error, size 0
    // then succeeds without touching the target even if the pointer is valid, and after that the
    // text is parsed.
    Case const cases[] = {
        {nullptr, 5, ErrorValue::INVALID_PARAMETER, "JSON data is null but the size is not zero.", false},
        {nullptr, 0, ErrorValue::SUCCESS, "", false},
        {"[1]", 0, ErrorValue::SUCCESS, "", false},
        {"[1,]", 4, ErrorValue::SYNTAX, "trailing comma", false},
        {"   ", 3, ErrorValue::SYNTAX, "EOF while parsing a value", false},
        {nul_escape.c_str(), nul_escape.size(), ErrorValue::INVALID_PARAMETER,
         "JSON value cannot be represented (NUL byte in a string or object key)", false},
        {"{\"b\":1,\"a\":2}", 13, ErrorValue::SUCCESS, "", true},
    };
    for (Case const& c : cases) {
        Value v = map_of({{"old", 1}});
        ResultPair const r = v.parse_json(c.data, c.size);
        EXPECT_EQ(r.result(), c.result) << (c.data ? c.data : "(null)");
        if (c.text_start.empty()) {
            EXPECT_STREQ(r.text(), "");
        } else {
            // The message may go on after the expected part, for example with a position, so just
            // its beginning is compared.
            EXPECT_EQ(std::string(r.text()).substr(0, c.text_start.size()), c.text_start);
        }
        if (c.replaced) {
            // A parsed JSON object becomes a Struct, so the target changes from the Map it was
            // before the call.
            EXPECT_EQ(v.type(), ValueType::Struct);
            EXPECT_EQ(compact_json(v), "{\"a\":2,\"b\":1}");
        } else {
            EXPECT_EQ(v, map_of({{"old", 1}})) << (c.data ? c.data : "(null)");
        }
    }
}

TEST(ValueTest, parse_json_through_a_reference) {
    // An unbound target is the last thing to be checked: null data is reported first and size 0
    // succeeds even here. The missing target becomes an error once there is text to parse.
    ValueRef const unbound;
    ResultPair const null_data = unbound.parse_json(nullptr, 3);
    EXPECT_EQ(null_data.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(null_data.text(), "JSON data is null but the size is not zero.");
    EXPECT_EQ(unbound.parse_json("[]", 0).result(), ErrorValue::SUCCESS);
    ResultPair const no_target = unbound.parse_json("[]", 2);
    EXPECT_EQ(no_target.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(no_target.text(), "Cannot parse JSON into an empty value.");

    Value v = map_of({{"a", 1}, {"b", 2}});
    // Parsing into a member replaces that node alone. Its type may change from Int to Vector while
    // "b" keeps its value.
    EXPECT_EQ(v["a"].parse_json("[1,2]", 5).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(compact_json(v), "{\"a\":[1,2],\"b\":2}");
}

TEST(ValueTest, encode_json_to_sink_calls_the_sink_once_or_never) {
    struct Capture {
        int calls = 0;
        std::string text;
    };
    // The lambda captures nothing so that it converts to a plain function pointer, and its state
    // travels through the context pointer. It appends rather than assigns, so text delivered in
    // pieces would still be collected and the call count would reveal it.
    auto const sink = [](void* context, char const* data, std::size_t size) {
        auto* capture = static_cast<Capture*>(context);
        ++capture->calls;
        capture->text.append(data, size);
    };
    Value const good = vector_of({Value(1), Value("x")});
    Value const bad(std::string_view("\xFF"));

    // One Capture serves all three failures: no sink, an unknown flag bit and text that is not
    // valid UTF-8. The count of 0 after them shows that the sink sees no partial output before an
    // encoding error.
    Capture capture;
    EXPECT_EQ(Detail::encode_json_to_sink(good, JsonEncodeFlags::None, &capture, nullptr),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(Detail::encode_json_to_sink(good, static_cast<JsonEncodeFlags>(8), &capture, sink),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(Detail::encode_json_to_sink(bad, JsonEncodeFlags::None, &capture, sink), ErrorValue::ENCODE);
    EXPECT_EQ(capture.calls, 0);

    EXPECT_EQ(Detail::encode_json_to_sink(good, JsonEncodeFlags::None, &capture, sink), ErrorValue::SUCCESS);
    EXPECT_EQ(capture.calls, 1);
    EXPECT_EQ(capture.text, "[1,\"x\"]");
}

TEST(ValueTest, top_level_number_is_read_from_an_object_only) {
    std::string const object = "{\"version\":3,\"name\":\"x\"}";
    // -1.0 differs from the number in the JSON, so a call that returned true without storing its
    // result would be noticed.
    double out = -1.0;
    EXPECT_TRUE(Detail::json_read_top_level_number(object.c_str(), object.size(), "version", out));
    EXPECT_EQ(out, 3.0);

    // The same variable goes through all the failing calls, and the final check shows that none of
    // them wrote to it. They cover a missing member, a member that is not a number, a top level
    // that is not an object, a null name, and empty or null data.
    out = -1.0;
    std::string const array = "[3]";
    EXPECT_FALSE(Detail::json_read_top_level_number(object.c_str(), object.size(), "missing", out));
    EXPECT_FALSE(Detail::json_read_top_level_number(object.c_str(), object.size(), "name", out));
    EXPECT_FALSE(Detail::json_read_top_level_number(array.c_str(), array.size(), "version", out));
    EXPECT_FALSE(Detail::json_read_top_level_number(object.c_str(), object.size(), nullptr, out));
    EXPECT_FALSE(Detail::json_read_top_level_number(object.c_str(), 0, "version", out));
    EXPECT_FALSE(Detail::json_read_top_level_number(nullptr, 10, "version", out));
    EXPECT_EQ(out, -1.0);
}

// ---- Raw nodes

TEST(ValueTest, raw_node_helpers_read_the_stored_content) {
    Value marked_int(5);
    marked_int.set_type(ValueType::Any);
    Value marked_text("abc");
    marked_text.set_type(ValueType::Any);
    Value marked_vector = vector_of({Value(1), Value(2)});
    marked_vector.set_type(ValueType::Any);
    struct Case {
        // The table holds pointers, not copies, so the helpers read the nodes of the values set up
        // above.
        Value const* value;
        ValueType type;
        uint64_t size;
        char const* what;
    };
    Value const text("abc");
    Value const map = map_of({{"b", 2}, {"a", 1}, {"c", 3}});
    // The raw type can differ from the reported one: a marked Int or Vector still shows its stored
    // type, while marked text shows Any. The raw size counts children, so "abc" gives 0 here
    // although Value::size gives 3.
    Case const cases[] = {
        {&marked_int, ValueType::Int, 0, "marked int"},
        {&marked_text, ValueType::Any, 0, "marked text"},
        {&marked_vector, ValueType::Vector, 2, "marked vector"},
        {&text, ValueType::String, 0, "text"},
        {&map, ValueType::Map, 3, "map"},
    };
    for (Case const& c : cases) {
        Detail::ValueNodeTag const* node = Detail::ValueStorage(*c.value).node();
        EXPECT_EQ(Detail::node_type(node), c.type) << c.what;
        EXPECT_EQ(Detail::node_size(node), c.size) << c.what;
    }
    EXPECT_EQ(Detail::node_type(nullptr), ValueType::Null);
    EXPECT_EQ(Detail::node_size(nullptr), 0u);

    // The keys went in as b, a, c but are numbered in key order, so position 1 is "b" with the
    // value 2. A position past the end, or an element lookup on a map, gives a null pointer.
    Detail::ValueNodeTag const* node = ConstValueRef(map).native_handle();
    EXPECT_STREQ(Detail::node_key_at(node, 0), "a");
    EXPECT_STREQ(Detail::node_key_at(node, 2), "c");
    EXPECT_EQ(Detail::node_key_at(node, 3), nullptr);
    EXPECT_EQ(ConstValueRef(Detail::node_member_at(node, 1)).get_int32(), 2);
    EXPECT_EQ(Detail::node_member_at(node, 3), nullptr);
    EXPECT_EQ(Detail::node_element_at(node, 0), nullptr);

    // The marking as Any does not stop raw element access. The reverse mismatch, asking a vector
    // for a key, gives a null pointer too.
    Detail::ValueNodeTag const* vector = ConstValueRef(marked_vector).native_handle();
    EXPECT_EQ(ConstValueRef(Detail::node_element_at(vector, 1)).get_int32(), 2);
    EXPECT_EQ(Detail::node_element_at(vector, 2), nullptr);
    EXPECT_EQ(Detail::node_key_at(vector, 0), nullptr);
}

TEST(ValueTest, value_storage_callbacks_get_the_root_nodes_or_are_not_called) {
    struct Seen {
        int calls = 0;
        std::vector<Detail::ValueNodeTag const*> nodes;
        bool null_array = false;
    };
    // The callback returns FAIL on purpose: the helper has no such result for its own checks here,
    // so seeing FAIL proves that the callback's result was passed through.
    auto const callback = [](Detail::ValueNodeTag const* const* nodes, std::size_t count, void* context) {
        auto* seen = static_cast<Seen*>(context);
        ++seen->calls;
        seen->null_array = nodes == nullptr;
        for (std::size_t i = 0; i < count; ++i) seen->nodes.push_back(nodes[i]);
        return ErrorValue::FAIL;
    };
    Value const a(1);
    Value const b("b");
    Value const* both[] = {&a, &b};
    Value const* with_null[] = {&a, nullptr};

    Seen seen;
    // A missing callback, a null array with a non-zero count and a null entry in the array are
    // each refused before the callback runs, so the call count stays 0.
    EXPECT_EQ(Detail::with_value_storage(both, 2, &seen, nullptr), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(Detail::with_value_storage(nullptr, 1, &seen, callback), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(Detail::with_value_storage(with_null, 2, &seen, callback), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(seen.calls, 0);

    // A count of 0 makes the null array valid. The callback still runs, once, and receives a null
    // pointer, so a callback must rely on the count before it reads the array.
    EXPECT_EQ(Detail::with_value_storage(nullptr, 0, &seen, callback), ErrorValue::FAIL);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.null_array);

    // The callback must get the nodes of a and b themselves, in the order of the array. The list
    // was still empty, because the call before had no nodes to add.
    EXPECT_EQ(Detail::with_value_storage(both, 2, &seen, callback), ErrorValue::FAIL);
    EXPECT_EQ(seen.nodes, (std::vector<Detail::ValueNodeTag const*>{ConstValueRef(a).native_handle(),
                                                                    ConstValueRef(b).native_handle()}));

    Value target;
    EXPECT_EQ(Detail::with_mutable_value_storage(target, nullptr, nullptr), ErrorValue::INVALID_PARAMETER);
    // The writer gets a mutable node and assigns through a temporary reference, which writes into
    // it. Its result is handed back as it is: UNCHANGED comes out although target went from Null
    // to 42.
    auto const writer = [](Detail::ValueNodeTag* node, void* context) {
        ValueRef{node} = *static_cast<int*>(context);
        return ErrorValue::UNCHANGED;
    };
    int number = 42;
    EXPECT_EQ(Detail::with_mutable_value_storage(target, &number, writer), ErrorValue::UNCHANGED);
    EXPECT_EQ(target.get_int32(), 42);
}
