// The value node tree: keys and their order, strings and binaries, records, deep copy and
// release without deep recursion. Trees are built with the node operations.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

using namespace OrvixSrv::Detail;
using node_test::member_names;
using node_test::same_tree;
using node_test::set_text;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::TestNode;

namespace {

// Returns the member itself rather than its value, so that a test can inspect how the key is
// stored. The position is checked against both kNoPosition and map_end before it indexes the
// member array, and either miss gives null.
MapMember const* member_named(ValueNode const* map, std::string_view name) {
    uint64_t const position = map_position(map, name);
    if (position == kNoPosition || position >= map_end(map)) return nullptr;
    return map->map.members[position];
}

// A vector nested `depth` levels below `root` (each level a vector whose only element is the next),
// built iteratively.
void build_deep_vector(ValueNode* root, int depth) {
    // The root counts as a level of its own, so depth 3 makes four vectors, the innermost of them
    // empty. Each pushed null becomes the next vector.
    value_set_type(root, ValueType::Vector);
    ValueNode* level = root;
    for (int i = 0; i < depth; ++i) {
        level = vector_push_null(level);
        value_set_type(level, ValueType::Vector);
    }
}

// How many vector levels lie below `node` along the first elements (iterative).
int deep_vector_depth(ValueNode const* node) {
    // The walk goes on while a vector has exactly one element and stops at the empty innermost
    // one, so a tree from build_deep_vector with depth 3 gives 3 again.
    int depth = 0;
    while (vector_end(node) == 1) {
        node = vector_element_at(node, 0);
        ++depth;
    }
    return depth;
}

// Wraps a record in a node so that the test can release it with value_drop.
template <class Record>
void adopt_record(ValueNode* node, Record* record);
// The storage kind, the pointer and the type code are set together by hand, because the record
// does not come from value_set_type. Earlier content of the node is overwritten without being
// released, so the node must be a fresh null one. From then on the node owns the record.
template <>
void adopt_record(ValueNode* node, AlarmRecord* record) {
    node->storage = StorageKind::AlarmRecord;
    node->alarm = record;
    node->type_code = kCodeAlarm;
}
template <>
void adopt_record(ValueNode* node, MessageRecord* record) {
    node->storage = StorageKind::MessageRecord;
    node->message = record;
    node->type_code = kCodeMessage;
}
template <>
void adopt_record(ValueNode* node, EventRecord* record) {
    node->storage = StorageKind::EventRecord;
    node->event = record;
    node->type_code = kCodeEvent;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Keys

TEST(ValueNodeKeys, the_longest_inline_name_stays_inline_and_one_byte_more_goes_to_the_heap) {
    // The stored key includes a terminating NUL. A name of kInlineKeyCapacity - 1 characters
    // therefore fills the inline buffer exactly, and one more character needs kInlineKeyCapacity +
    // 1 bytes.
    std::string const longest_inline(kInlineKeyCapacity - 1, 'k');
    std::string const first_heap(kInlineKeyCapacity, 'k');
    TestNode n;
    value_set_type(n.get(), ValueType::Map);
    // The longer name goes in first, so the order check further down cannot pass merely because
    // members kept their insertion order.
    value_set_int32(map_emplace(n.get(), first_heap), 23);
    value_set_int32(map_emplace(n.get(), longest_inline), 22);

    MapMember const* inline_member = member_named(n.get(), longest_inline);
    MapMember const* heap_member = member_named(n.get(), first_heap);
    ASSERT_NE(inline_member, nullptr);
    ASSERT_NE(heap_member, nullptr);
    // Form 0 marks an inline key and form 1 a heap key. The length in either form counts the NUL,
    // which is why the last byte checked is at length - 1.
    EXPECT_EQ(inline_member->key.inl.form, 0);
    EXPECT_EQ(inline_member->key.inl.length, kInlineKeyCapacity);
    EXPECT_EQ(inline_member->key.inl.bytes[kInlineKeyCapacity - 1], '\0');
    EXPECT_EQ(heap_member->key.heap.form, 1);
    EXPECT_EQ(heap_member->key.heap.size, kInlineKeyCapacity + 1);
    EXPECT_EQ(heap_member->key.heap.data[kInlineKeyCapacity], '\0');

    // Both compare and look up alike: the shorter name is a prefix of the longer one and comes first.
    EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{longest_inline, first_heap}));
    EXPECT_EQ(value_get_int32(map_get(n.get(), longest_inline)), 22);
    EXPECT_EQ(value_get_int32(map_get(n.get(), first_heap)), 23);
    NodeText const inline_key = map_key_at(n.get(), 0);
    NodeText const heap_key = map_key_at(n.get(), 1);
    EXPECT_EQ(inline_key.length, kInlineKeyCapacity);
    EXPECT_EQ(heap_key.length, kInlineKeyCapacity + 1);
    EXPECT_EQ(std::string(inline_key.data), longest_inline);
    EXPECT_EQ(std::string(heap_key.data), first_heap);

    // A copy keeps each key in its form; removing releases the heap key.
    TestNode copy;
    value_clone(copy.get(), n.get());
    EXPECT_TRUE(same_tree(copy.get(), n.get()));
    // With a shared heap key, removing the member from the copy would free the bytes the source
    // still uses, so the clone must hold its own buffer.
    EXPECT_NE(member_named(copy.get(), first_heap)->key.heap.data, heap_member->key.heap.data);
    EXPECT_EQ(map_remove(copy.get(), first_heap), kChangeDone);
    EXPECT_EQ(map_remove(copy.get(), longest_inline), kChangeDone);
}

TEST(ValueNodeKeys, a_name_with_a_trailing_nul_addresses_the_same_member) {
    std::string const names[] = {"abc", "a_member_name_too_long_to_be_inline"};
    for (std::string const& plain : names) {
        // The extra NUL is part of the string's size here, so "abc" becomes four bytes. The key
        // must still be stored with length 4, the three characters and one NUL, and not with
        // length 5.
        std::string const with_nul = plain + '\0';
        TestNode n;
        value_set_type(n.get(), ValueType::Struct);
        value_set_int32(map_emplace(n.get(), with_nul), 1);
        EXPECT_EQ(member_names(n.get()), (std::vector<std::string>{plain})) << plain;
        EXPECT_EQ(map_key_at(n.get(), 0).length, plain.size() + 1) << plain;

        // Addresses are compared, not values: both spellings have to reach the very same node. Two
        // failed lookups would also compare equal, which the next check rules out.
        EXPECT_EQ(map_get(n.get(), plain), map_get(n.get(), with_nul)) << plain;
        EXPECT_NE(map_get(n.get(), plain), nullptr) << plain;
        EXPECT_EQ(map_lookup(n.get(), with_nul), map_get(n.get(), plain)) << plain;
        EXPECT_EQ(map_position(n.get(), with_nul), 0u) << plain;
        // For a name already present, map_emplace returns null instead of the existing value, so a
        // caller must not write through the result unchecked.
        EXPECT_EQ(map_emplace(n.get(), plain), nullptr) << plain;
        EXPECT_EQ(map_emplace(n.get(), with_nul), nullptr) << plain;
        TestNode v;
        value_set_int32(v.get(), 2);
        // The clash is reported through the inserted flag. After map_insert_or_update the value
        // has gone from 1 to 2, and the map still has a single member.
        MapInsertResult const r = map_insert(n.get(), with_nul, v.get());
        EXPECT_FALSE(r.inserted) << plain;
        EXPECT_EQ(map_insert_or_update(n.get(), with_nul, v.get()), 0u) << plain;
        EXPECT_EQ(value_get_int32(map_get(n.get(), plain)), 2) << plain;
        EXPECT_EQ(map_end(n.get()), 1u) << plain;
        EXPECT_EQ(map_remove(n.get(), with_nul), kChangeDone) << plain;
        EXPECT_EQ(map_end(n.get()), 0u) << plain;
    }
    // Only one trailing NUL is dropped: "a\0\0" names the two-byte member "a\0".
    TestNode n;
    value_set_type(n.get(), ValueType::Map);
    // The view needs its explicit length, because a view made from the bare literal would end at
    // the first NUL. Of the three bytes one NUL is dropped and one is added for storage, which
    // gives length 3 again.
    ASSERT_NE(map_emplace(n.get(), std::string_view("a\0\0", 3)), nullptr);
    EXPECT_EQ(map_key_at(n.get(), 0).length, 3u);
    EXPECT_EQ(map_get(n.get(), "a"), nullptr);
    EXPECT_NE(map_get(n.get(), std::string_view("a\0\0", 3)), nullptr);
}

TEST(ValueNodeKeys, members_are_ordered_by_unsigned_bytes) {
    // Names starting with 0xC3 or 0xFF belong after "z". Compared as signed chars those bytes
    // would be negative and sort before "B". The empty name comes before the others.
    std::vector<std::string> const sorted = {"", "B", "a", "ab", "b", "z", "\xC3\xA9t\xC3\xA9", "\xff"};
    // Every rotation and its reverse as the insertion order gives the same member order.
    for (std::size_t shift = 0; shift < sorted.size(); ++shift) {
        // Eight rotations in two directions give 16 insertion orders, among them the fully sorted
        // and the fully reversed one.
        for (bool reversed : {false, true}) {
            std::vector<std::string> names = sorted;
            std::rotate(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shift), names.end());
            if (reversed) std::reverse(names.begin(), names.end());
            TestNode n;
            value_set_type(n.get(), ValueType::Map);
            for (std::string const& name : names) ASSERT_NE(map_emplace(n.get(), name), nullptr);
            EXPECT_EQ(member_names(n.get()), sorted) << shift << reversed;
        }
    }
    // Only the sign of the result is checked for unequal names, so callers should not rely on its
    // size.
    EXPECT_LT(key_compare("B", "a"), 0);
    EXPECT_LT(key_compare("a", "ab"), 0);
    EXPECT_GT(key_compare("\xC3\xA9", "z"), 0);
    EXPECT_EQ(key_compare("same", "same"), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Strings and binaries

TEST(ValueNodeBytes, an_empty_text_has_length_one_and_an_empty_binary_no_allocation) {
    TestNode s;
    set_text(s.get(), "");
    // The stored length of a text counts its NUL, so "" still owns a one-byte buffer. The text
    // view and the reported size leave the NUL out and give 0. A binary has no terminator, hence
    // its null pointer and zero capacity.
    EXPECT_EQ(s->bytes.length, 1u);
    EXPECT_EQ(s->bytes.capacity, 1u);
    ASSERT_NE(s->bytes.data, nullptr);
    EXPECT_EQ(s->bytes.data[0], 0);
    EXPECT_EQ(value_get_text(s.get()).size(), 0u);
    EXPECT_EQ(value_reported_size(s.get()), 0u);

    TestNode b;
    value_set_binary(b.get(), nullptr, 0);
    EXPECT_EQ(b->bytes.length, 0u);
    EXPECT_EQ(b->bytes.capacity, 0u);
    EXPECT_EQ(b->bytes.data, nullptr);

    TestNode s2;
    // The clone of an empty text needs a one-byte buffer of its own, while the clone of an empty
    // binary has to stay without one.
    value_clone(s2.get(), s.get());
    EXPECT_EQ(s2->bytes.length, 1u);
    EXPECT_NE(s2->bytes.data, s->bytes.data);
    TestNode b2;
    value_clone(b2.get(), b.get());
    EXPECT_EQ(b2->bytes.length, 0u);
    EXPECT_EQ(b2->bytes.capacity, 0u);
    EXPECT_EQ(b2->bytes.data, nullptr);
}

TEST(ValueNodeBytes, a_copy_allocates_exactly_the_length) {
    TestNode s;
    // The node is filled by hand to get spare room: 16 bytes of capacity for 4 bytes of content,
    // the NUL included. The buffer comes from node_alloc because the node owns it and releases it
    // later.
    s->storage = StorageKind::Bytes;
    s->type_code = kCodeString;
    s->bytes.data = static_cast<uint8_t*>(node_alloc(16));
    std::memcpy(s->bytes.data, "abc", 4);
    s->bytes.length = 4;
    s->bytes.capacity = 16;
    TestNode copy;
    value_clone(copy.get(), s.get());
    EXPECT_EQ(copy->bytes.capacity, 4u);
    EXPECT_EQ(copy->bytes.length, 4u);
    EXPECT_STREQ(value_get_string(copy.get()), "abc");
}

// ---------------------------------------------------------------------------------------------------------
// Copy and release

TEST(ValueNodeTree, a_copy_keeps_the_any_flag_and_the_type_code) {
    // Each row builds a node through make and names the type code and any flag that its copy must
    // show.
    struct Case {
        char const* what;
        void (*make)(ValueNode*);
        uint8_t code;
        uint8_t any;
    };
    // Marking a node as Any raises its flag and keeps its type code, as the int row shows with
    // kCodeInt and 1. Text is the exception in this table: its code becomes kCodeAny. A copy that
    // derived the code from the storage kind would lose such differences.
    Case const cases[] = {
        {"marked text",
         [](ValueNode* n) {
             set_text(n, "t");
             value_set_type(n, ValueType::Any);
         },
         kCodeAny, 1},
        {"struct",
         [](ValueNode* n) {
             value_set_type(n, ValueType::Struct);
             value_set_bool(map_emplace(n, "x"), true);
         },
         kCodeStruct, 0},
        {"marked struct",
         [](ValueNode* n) {
             value_set_type(n, ValueType::Struct);
             value_set_type(n, ValueType::Any);
         },
         kCodeStruct, 1},
        {"marked int",
         [](ValueNode* n) {
             value_set_int32(n, 4);
             value_set_type(n, ValueType::Any);
         },
         kCodeInt, 1},
        {"marked binary",
         [](ValueNode* n) {
             value_set_binary(n, "b", 1);
             value_set_type(n, ValueType::Any);
         },
         kCodeBinary, 1},
        {"marked vector",
         [](ValueNode* n) {
             value_set_type(n, ValueType::Vector);
             vector_push_null(n);
             value_set_type(n, ValueType::Any);
         },
         kCodeVector, 1},
        {"marked null", [](ValueNode* n) { value_set_type(n, ValueType::Any); }, kCodeNull, 1},
        {"datetime", [](ValueNode* n) { value_set_datetime(n, 5); }, kCodeDateTime, 0},
        {"timespan", [](ValueNode* n) { value_set_timespan(n, 5); }, kCodeTimespan, 0},
        {"uint32", [](ValueNode* n) { value_set_uint32(n, 5); }, kCodeUInt32, 0},
        {"alarm", [](ValueNode* n) { value_set_type(n, ValueType::Alarm); }, kCodeAlarm, 0},
    };
    for (Case const& c : cases) {
        TestNode n;
        c.make(n.get());
        TestNode copy;
        value_clone(copy.get(), n.get());
        EXPECT_EQ(copy->type_code, c.code) << c.what;
        EXPECT_EQ(copy->any, c.any) << c.what;
        EXPECT_TRUE(same_tree(copy.get(), n.get())) << c.what;
        // Also when the node sits deep enough for the explicit-stack copy.
        TestNode deep;
        build_deep_vector(deep.get(), 600);
        // The loop stops at the empty innermost vector, the first one whose element count is not
        // 1. The case's node is then cloned into a new element there, so its flag and code must
        // survive a copy made 600 levels down.
        ValueNode* bottom = deep.get();
        while (vector_end(bottom) == 1) bottom = vector_element_at(bottom, 0);
        value_clone(vector_push_null(bottom), n.get());
        TestNode deep_copy;
        value_clone(deep_copy.get(), deep.get());
        EXPECT_TRUE(same_tree(deep_copy.get(), deep.get())) << c.what;
    }
}

TEST(ValueNodeTree, copying_and_releasing_a_vector_nested_100000_levels_deep) {
    TestNode source;
    // At this depth one call frame per level could exhaust the stack, so cloning, comparing and
    // releasing all have to work without such recursion. The depth is asserted first, since a
    // shallower tree would prove nothing.
    build_deep_vector(source.get(), 100000);
    ASSERT_EQ(deep_vector_depth(source.get()), 100000);
    {
        // The inner scope ends the copy's life while the source is still in use. If the two shared
        // any elements, the source would be left with freed memory for its own release.
        TestNode copy;
        value_clone(copy.get(), source.get());
        EXPECT_EQ(deep_vector_depth(copy.get()), 100000);
        EXPECT_NE(copy->vec.elements, source->vec.elements);
        EXPECT_TRUE(same_tree(copy.get(), source.get()));
    }  // the copy is released here, the source at the end of the test
}

TEST(ValueNodeTree, a_copy_of_a_tree_nested_1000_levels_deep_equals_its_source) {
    // Alternating vectors and maps with a few leaves at each level.
    TestNode source;
    value_set_type(source.get(), ValueType::Vector);
    ValueNode* level = source.get();
    for (int i = 0; i < 1000; ++i) {
        // The root is a vector, so even values of i fill vectors and odd ones fill maps. In a
        // vector, element 0 is a number and element 1 leads on; in a map, "next" leads on beside a
        // text. Since i is even where the map types are chosen, i = 0, 6, 12 give a Struct and the
        // other even values a Map.
        if (level->storage == StorageKind::Vector) {
            value_set_int32(vector_push_null(level), i);
            level = vector_push_null(level);
            value_set_type(level, i % 3 == 0 ? ValueType::Struct : ValueType::Map);
        } else {
            set_text(map_emplace(level, "a_heap_key_too_long_to_be_inline"), "leaf");
            level = map_emplace(level, "next");
            value_set_type(level, ValueType::Vector);
        }
    }
    TestNode copy;
    value_clone(copy.get(), source.get());
    EXPECT_TRUE(same_tree(copy.get(), source.get()));
    // A change at the bottom of the copy makes the trees differ.
    ValueNode* bottom = copy.get();
    // The path follows element 1 because element 0 holds the number. It ends at the last vector,
    // which is empty: asking it for element 1 gives null, and that null ends the loop.
    for (;;) {
        ValueNode* next =
            bottom->storage == StorageKind::Vector ? vector_element_at(bottom, 1) : map_get(bottom, "next");
        if (next == nullptr) break;
        bottom = next;
    }
    // One extra null at the very bottom is a small change, and finding it shows that same_tree
    // compares the whole depth. Without this, the earlier match would mean little.
    vector_push_null(bottom);
    EXPECT_FALSE(same_tree(copy.get(), source.get()));
}

TEST(ValueNodeTree, releasing_a_map_of_deep_maps_releases_every_member_and_key) {
    // Under the sanitizer build, LeakSanitizer checks that every member, heap key and text is released.
    TestNode root;
    value_set_type(root.get(), ValueType::Map);
    // Eight chains of 5000 levels hang side by side, so the release has to handle width as well as
    // depth. Every level adds a text, a number and the next level under a heap key, which gives
    // the release different kinds of blocks to free.
    for (int m = 0; m < 8; ++m) {
        std::string const name = "member_with_a_long_heap_name_" + std::to_string(m);
        ValueNode* level = map_emplace(root.get(), name);
        value_set_type(level, ValueType::Struct);
        for (int d = 0; d < 5000; ++d) {
            set_text(map_emplace(level, "k" + std::to_string(d)), "a text value");
            value_set_int32(map_emplace(level, "short"), d);
            level = map_emplace(level, "yet_another_heap_allocated_member_name");
            value_set_type(level, (d & 1) != 0 ? ValueType::Map : ValueType::Struct);
        }
    }
    ASSERT_EQ(map_end(root.get()), 8u);
    value_drop(root.get());
    // The drop leaves a plain null node with its any flag cleared, so root can be released again
    // when it goes out of scope.
    EXPECT_EQ(root->storage, StorageKind::Null);
    EXPECT_EQ(root->type_code, kCodeNull);
    EXPECT_EQ(root->any, 0);
}

TEST(ValueNodeTree, containers_nested_through_records_copy_and_release_at_any_depth) {
    // Event payload -> Message params -> Vector -> Alarm params -> ..., 3000 levels.
    TestNode root;
    ValueNode* level = root.get();
    for (int i = 0; i < 3000; ++i) {
        // Each case turns the null node at level into a container and then moves level to a null
        // node inside it. The cycle has four steps, so i = 4 is an Event again and 3000 passes
        // make 750 of each kind.
        switch (i % 4) {
        case 0:
            value_set_type(level, ValueType::Event);
            record_text_set(level, RecordKind::Event, RecordField::Name, "event", 5);
            // The session gives every event a second branch beside its payload. The differing
            // number i makes a session copied from the wrong level visible.
            value_set_int32(map_reset_member(event_session_node(level), "endpointInfo"), i);
            // The payload node lies inside the event record itself, so it is turned into the next
            // container in place and is released with the record.
            level = &level->event->payload;
            break;
        case 1:
            value_set_type(level, ValueType::Message);
            record_text_set(level, RecordKind::Message, RecordField::Domain, "domain", 6);
            level = map_emplace(&level->message->params, "inner");
            break;
        case 2:
            value_set_type(level, ValueType::Vector);
            level = vector_push_null(level);
            break;
        default:
            value_set_type(level, ValueType::Alarm);
            level->alarm->id = i;
            level = map_emplace(&level->alarm->params, "inner");
            break;
        }
    }
    TestNode copy;
    value_clone(copy.get(), root.get());
    EXPECT_TRUE(same_tree(copy.get(), root.get()));
    EXPECT_NE(copy->event, root->event);
    NodeText const name = record_text_get(copy.get(), RecordKind::Event, RecordField::Name);
    // The text's length counts its NUL, so the expected string has six bytes and needs its
    // explicit size.
    EXPECT_EQ(std::string(name.data, name.length), std::string("event\0", 6));
    EXPECT_NE(name.data, record_text_get(root.get(), RecordKind::Event, RecordField::Name).data);
}

TEST(ValueNodeTree, drop_children_flattens_the_subtree) {
    TestNode n;
    value_set_type(n.get(), ValueType::Vector);
    set_text(vector_push_null(n.get()), "leaf");
    build_deep_vector(vector_push_null(n.get()), 10);
    // The vector keeps both of its elements, and only the nested container is emptied. The count
    // therefore stays 2 and the remaining text can still be read.
    value_drop_children(n.get());
    EXPECT_EQ(vector_end(n.get()), 2u);
    EXPECT_EQ(value_get_text(vector_element_at(n.get(), 0)), "leaf");      // leaves stay
    EXPECT_EQ(vector_element_at(n.get(), 1)->storage, StorageKind::Null);  // containers moved out and released
}

// A release keeps the small blocks of the tree in the thread's cache, where the next allocation of that
// size finds them; each is still an ordinary heap block. A tree may be released on another thread than
// the one that built it, and a thread that ends with blocks in its cache hands them back to the heap (the
// leak check of the sanitizer build reports any it keeps).
TEST(ValueNodeTree, released_blocks_are_reused_by_the_same_thread_and_freed_when_it_ends) {
    // No type is set on the new member before the pushes, so vector_push_null has to make the
    // vector itself. Each member then owns a key, an element block and a text, which gives the
    // cache blocks of several sizes.
    auto build = [](ValueNode* root) {
        value_set_type(root, ValueType::Map);
        for (int i = 0; i < 200; ++i) {
            ValueNode* member = map_emplace(root, "member_" + std::to_string(i));
            set_text(vector_push_null(member), "a text of some length");
            value_set_int32(vector_push_null(member), i);
        }
    };
    // A new thread starts with a cache that earlier tests have not filled. Joining it at once
    // means that its cache has been flushed before the next part begins.
    std::thread([&build] {
        NodeBlockCache* const cache = node_block_cache();
        ASSERT_NE(cache, nullptr);
        // A bare ValueNode is used so that the test decides when the release happens. It needs
        // node_init before its first use and an explicit value_drop.
        ValueNode root;
        node_init(&root);
        value_set_type(&root, ValueType::Map);
        map_emplace(&root, "only");
        // The pointer is kept only for comparing addresses. After value_drop the member is gone,
        // so it must not be read through.
        MapMember* const released = root.map.members[0];
        value_drop(&root);
        // The request has the size of the member just released, as the cache finds blocks by size.
        // A different size could not be expected to return the same address.
        void* const reused = node_alloc_cached(cache, sizeof(MapMember));
        EXPECT_EQ(reused, released);
        node_free(reused);

        TestNode kept;  // released as the thread's function returns, before the thread's cache is flushed
        build(kept.get());
    }).join();

    // The node lives outside both threads: the first fills it and the second releases it. Each
    // join comes before the next access, so no lock is needed. The second thread then builds a new
    // tree while its cache holds blocks that the first thread allocated.
    ValueNode crossing;
    node_init(&crossing);
    std::thread([&] { build(&crossing); }).join();
    std::thread([&] {
        value_drop(&crossing);
        TestNode again;
        build(again.get());
    }).join();
    EXPECT_EQ(crossing.storage, StorageKind::Null);
}

TEST(ValueNodeTree, a_moved_from_node_is_null) {
    TestNode from;
    set_text(from.get(), "moved");
    value_set_type(from.get(), ValueType::Any);
    TestNode to;
    // The text buffer and the any flag go to the target together. The source must be reset,
    // because both nodes are released at the end of the test and the buffer may be freed only
    // once.
    node_move(to.get(), from.get());
    EXPECT_EQ(value_get_text(to.get()), "moved");
    EXPECT_EQ(to->any, 1);
    EXPECT_EQ(from->storage, StorageKind::Null);
    EXPECT_EQ(from->type_code, kCodeNull);
    EXPECT_EQ(from->any, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Records

namespace {

// An empty record text owns nothing and has no address of its own.
void expect_null_text(RecordText const& text) {
    EXPECT_EQ(text.data, nullptr);
    EXPECT_EQ(text.length, 0u);
}

// The name and domain fields of a record node.
std::pair<RecordText const*, RecordText const*> texts_of(ValueNode const* node, RecordKind kind) {
    // The kind alone decides which record pointer is read, so the caller has to pass the one that
    // matches the node. The returned pointers refer into the record and are valid only as long as
    // it is.
    switch (kind) {
    case RecordKind::Message: return {&node->message->name, &node->message->domain};
    case RecordKind::Alarm: return {&node->alarm->name, &node->alarm->domain};
    case RecordKind::Event: break;
    }
    return {&node->event->name, &node->event->domain};
}

}  // namespace

TEST(ValueNodeRecords, empty_records_have_their_defaults) {
    {
        TestNode n;
        // The record is made directly, so the checks see its own defaults and nothing that
        // value_set_type might add. It is adopted before the checks so that the node releases it
        // at the end of the scope.
        AlarmRecord* rec = alarm_record_new();
        adopt_record(n.get(), rec);
        expect_null_text(rec->name);
        expect_null_text(rec->domain);
        EXPECT_EQ(rec->time_raised, 0);
        EXPECT_EQ(rec->time_cleared, 0);
        EXPECT_EQ(rec->time_confirmed, 0);
        // The params node is already an empty map, so members can be added to a new record without
        // setting a type first.
        EXPECT_EQ(rec->params.storage, StorageKind::Map);
        EXPECT_EQ(rec->params.type_code, kCodeMap);
        EXPECT_EQ(rec->params.map.count, 0u);
        EXPECT_EQ(rec->id, 0);
        EXPECT_EQ(rec->alarm_state, 0);
        // These three defaults are 1, so a record that was merely zero-filled would not be a valid
        // new alarm.
        EXPECT_EQ(rec->confirmation_state, 1);
        EXPECT_EQ(rec->severity, 1);
        EXPECT_EQ(rec->active, 1);
    }
    {
        TestNode n;
        MessageRecord* rec = message_record_new();
        adopt_record(n.get(), rec);
        expect_null_text(rec->name);
        expect_null_text(rec->domain);
        EXPECT_EQ(rec->time_raised, 0);
        EXPECT_EQ(rec->params.storage, StorageKind::Map);
        EXPECT_EQ(rec->params.type_code, kCodeMap);
        EXPECT_EQ(rec->params.map.count, 0u);
        EXPECT_EQ(rec->severity, 1);
    }
    {
        TestNode n;
        EventRecord* rec = event_record_new();
        adopt_record(n.get(), rec);
        expect_null_text(rec->name);
        expect_null_text(rec->domain);
        EXPECT_EQ(rec->time_received, 0);
        // Unlike params, both inner nodes of an event start as null. The session becomes a Struct
        // when event_session_node is called, and the payload takes whatever type it is given.
        EXPECT_EQ(rec->session.storage, StorageKind::Null);
        EXPECT_EQ(rec->payload.storage, StorageKind::Null);
        EXPECT_EQ(rec->flags, 0);
    }
}

// A text emptied by a setter, a copy or a conversion is the null state again, and every reader takes it as
// "" (the JSON writer, equality, the conversion to a map), so a record that another module made reads the
// same here. Releasing the records (at scope end, under the sanitizers) frees nothing for those texts.
TEST(ValueNodeRecords, empty_texts_are_the_null_state_for_every_reader) {
    struct Case {
        ValueType type;
        RecordKind kind;
    };
    Case const cases[] = {
        {ValueType::Message, RecordKind::Message},
        {ValueType::Alarm, RecordKind::Alarm},
        {ValueType::Event, RecordKind::Event},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        TestNode n;
        ASSERT_TRUE(value_set_type(n.get(), c.type));
        // A real text is stored first, so that the empty one has a buffer to replace and the
        // setter must return the field to null.
        ASSERT_TRUE(record_text_set(n.get(), c.kind, RecordField::Name, "x", 1));
        ASSERT_TRUE(record_text_set(n.get(), c.kind, RecordField::Name, "", 0));
        // A text with a NUL inside is stored as empty, yet the call returns true. A caller cannot
        // tell from the result that the content was dropped.
        ASSERT_TRUE(record_text_set(n.get(), c.kind, RecordField::Domain, "a\0b", 3));
        for (RecordField field : {RecordField::Name, RecordField::Domain}) {
            NodeText const text = record_text_get(n.get(), c.kind, field);
            // The getter hides the null state: the field holds a null pointer and length 0, while
            // the reader gets a valid "" whose length of 1 counts the NUL.
            ASSERT_NE(text.data, nullptr);
            EXPECT_EQ(text.length, 1u);
            EXPECT_STREQ(text.data, "");
        }

        TestNode copy;
        value_clone(copy.get(), n.get());
        expect_null_text(*texts_of(n.get(), c.kind).first);
        expect_null_text(*texts_of(n.get(), c.kind).second);
        expect_null_text(*texts_of(copy.get(), c.kind).first);
        expect_null_text(*texts_of(copy.get(), c.kind).second);
        EXPECT_TRUE(value_equals(copy.get(), n.get()));

        std::string json;
        ASSERT_EQ(json_encode(n.get(), 0, json), OrvixSrv::ErrorValue::SUCCESS);
        // The empty fields must appear as empty strings; leaving them out or writing null would
        // fail here.
        EXPECT_NE(json.find(R"("domain":"")"), std::string::npos) << json;
        EXPECT_NE(json.find(R"("name":"")"), std::string::npos) << json;

        ASSERT_TRUE(value_convert(copy.get(), ValueType::Map));
        EXPECT_EQ(value_get_text(map_get(copy.get(), "name")), "");
        EXPECT_EQ(value_get_text(map_get(copy.get(), "domain")), "");
        // And back: a map member holding the empty text makes the null state again.
        ASSERT_TRUE(value_convert(copy.get(), c.type));
        expect_null_text(*texts_of(copy.get(), c.kind).first);
        expect_null_text(*texts_of(copy.get(), c.kind).second);
    }
}

TEST(ValueNodeRecords, texts_copies_and_the_session_node) {
    TestNode n;
    value_set_type(n.get(), ValueType::Message);
    EXPECT_TRUE(record_text_set(n.get(), RecordKind::Message, RecordField::Name, "name", 4));
    EXPECT_TRUE(record_text_set(n.get(), RecordKind::Message, RecordField::Domain, "bad\0text", 8));
    // The node holds a message, so a setter called with the Alarm kind must refuse. The getter
    // answers a wrong kind with the empty text instead, seen below as length 1 for Event.
    EXPECT_FALSE(record_text_set(n.get(), RecordKind::Alarm, RecordField::Name, "x", 1));
    NodeText name = record_text_get(n.get(), RecordKind::Message, RecordField::Name);
    EXPECT_EQ(name.length, 5u);
    EXPECT_STREQ(name.data, "name");
    EXPECT_EQ(record_text_get(n.get(), RecordKind::Message, RecordField::Domain).length, 1u);
    EXPECT_EQ(record_text_get(n.get(), RecordKind::Event, RecordField::Name).length, 1u);
    value_set_double(map_emplace(&n->message->params, "p"), 1.5);

    TestNode copy;
    value_clone(copy.get(), n.get());
    EXPECT_TRUE(same_tree(copy.get(), n.get()));
    EXPECT_NE(copy->message, n->message);
    // Comparing only the record addresses would miss a copy that still shares its parameters, so a
    // member inside params is compared too.
    EXPECT_NE(map_get(&copy->message->params, "p"), map_get(&n->message->params, "p"));

    // A node that is not an event has no session, and the call reports this with null.
    EXPECT_EQ(event_session_node(n.get()), nullptr);
    TestNode e;
    value_set_type(e.get(), ValueType::Event);
    ValueNode* session = event_session_node(e.get());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->type_code, kCodeStruct);
    EXPECT_EQ(map_end(session), 0u);
    set_text(map_reset_member(session, "user"), "operator");
    // The first call made the Struct and this one must return the same node. Creating a new
    // session each time would lose the "user" entry.
    EXPECT_EQ(event_session_node(e.get()), session);
    EXPECT_EQ(value_get_text(map_get(session, "user")), "operator");
}

// ---------------------------------------------------------------------------------------------------------
// Type tables

TEST(ValueNodeTypes, value_types_and_type_codes_map_one_to_one) {
    // Types and codes are written as plain numbers, so renumbering either enumeration fails the
    // test. Types jump from 13 to 64 and from 66 to 256, while codes run without gaps from 0 to
    // 17. Storage kinds are shared, for instance Int64 by codes 9, 10 and 11, so storage alone
    // does not identify a type.
    struct Row {
        int type;
        uint8_t code;
        StorageKind storage;
    };
    Row const rows[] = {
        {0, 0, StorageKind::Null},          {1, 1, StorageKind::Bool},
        {2, 2, StorageKind::Int32},         {3, 3, StorageKind::Double},
        {4, 4, StorageKind::Bytes},         {5, 5, StorageKind::Vector},
        {6, 6, StorageKind::Map},           {7, 7, StorageKind::Map},
        {8, 8, StorageKind::Bytes},         {9, 9, StorageKind::Int64},
        {10, 10, StorageKind::Int64},       {11, 11, StorageKind::Int64},
        {12, 12, StorageKind::UInt64},      {13, 13, StorageKind::UInt32},
        {64, 14, StorageKind::EventRecord}, {65, 15, StorageKind::MessageRecord},
        {66, 16, StorageKind::AlarmRecord}, {256, 17, StorageKind::Bytes},
    };
    for (Row const& row : rows) {
        // The start value 99 is not a code in the table, so a conversion that reports success
        // without writing its result is noticed.
        uint8_t code = 99;
        ASSERT_TRUE(value_type_to_code(static_cast<ValueType>(row.type), code)) << row.type;
        EXPECT_EQ(code, row.code) << row.type;
        EXPECT_EQ(static_cast<int>(code_to_value_type(row.code)), row.type) << row.type;
        EXPECT_EQ(storage_of_code(row.code), row.storage) << row.type;
    }
    // The values lie next to or inside the gaps between known types, and beyond both ends. 14 and
    // 15 are valid codes but not valid types, so a mix-up of the two numberings shows here.
    for (int unknown : {14, 15, 63, 67, 100, 255, 257, -1}) {
        uint8_t code = 99;
        EXPECT_FALSE(value_type_to_code(static_cast<ValueType>(unknown), code)) << unknown;
    }
    // The size reported by the library must match the one this test was compiled with, since
    // callers create nodes themselves and read their fields directly.
    EXPECT_EQ(value_node_size(), sizeof(ValueNode));
}
