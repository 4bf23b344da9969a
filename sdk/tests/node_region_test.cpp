// Trees read from JSON keep their small blocks in shared regions. Every node of such a tree must still
// behave as if it owned its blocks alone: it grows (its exact-size array moves out of the region), it moves
// into another tree and outlives the one it came from, it is released on any thread, and a released block
// is poisoned for the sanitizer while the rest of its region lives on.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

using namespace OrvixSrv::Detail;
using OrvixSrv::ErrorValue;
using OrvixSrv::Testing::TestNode;

namespace {

bool in_region(void const* block) { return static_cast<uint64_t const*>(block)[-1] != 0; }

constexpr std::string_view kDocument =
    R"({"list":[1,"two",[3]],"name":"a text that is long enough","nested":{"b":true,"a":"x"}})";

}  // namespace

TEST(NodeRegion, parsed_containers_grow_shrink_and_take_members_like_any_other) {
    TestNode root = TestNode::from_json(kDocument);
    ValueNode* const list = map_get(root.get(), "list");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->vec.capacity, 3u);
    ASSERT_TRUE(in_region(list->vec.elements));
    for (int i = 0; i < 100; ++i) value_set_int32(vector_push_null(list), i);
    EXPECT_FALSE(in_region(list->vec.elements));
    EXPECT_EQ(vector_end(list), 103u);
    EXPECT_EQ(value_get_text(vector_element_at(list, 1)), "two");
    EXPECT_EQ(value_get_int32(vector_element_at(vector_element_at(list, 2), 0)), 3);
    EXPECT_EQ(value_get_int32(vector_element_at(list, 102)), 99);
    EXPECT_EQ(vector_remove_range(list, 0, 100), kChangeDone);
    EXPECT_EQ(value_get_int32(vector_element_at(list, 0)), 97);

    ValueNode* const nested = map_get(root.get(), "nested");
    ASSERT_NE(nested, nullptr);
    ASSERT_TRUE(in_region(nested->map.members));
    for (char c = 'c'; c <= 'z'; ++c) value_set_int32(map_emplace(nested, std::string(1, c)), c);
    EXPECT_EQ(map_end(nested), 26u);
    EXPECT_EQ(map_remove(nested, "a"), kChangeDone);
    EXPECT_EQ(value_get_bool(map_get(nested, "b")), true);
    EXPECT_EQ(value_get_int32(map_get(nested, "z")), 'z');

    // A text from a region replaced by a new one, and a parsed text copied as it is.
    ValueNode* const name = map_get(root.get(), "name");
    ASSERT_TRUE(in_region(name->bytes.data));
    TestNode copy;
    value_clone(copy.get(), root.get());
    value_set_string(name, "short", 5);
    EXPECT_EQ(value_get_text(map_get(copy.get(), "name")), "a text that is long enough");
}

// The region of a tree stays as long as any of its blocks does; nodes moved out of the tree keep theirs.
TEST(NodeRegion, nodes_moved_out_outlive_their_tree_on_any_thread) {
    TestNode text;
    TestNode list;
    {
        TestNode root = TestNode::from_json(kDocument);
        node_move(text.get(), map_get(root.get(), "name"));
        node_move(list.get(), map_get(root.get(), "list"));
        ValueNode tree;
        node_move(&tree, root.get());
        std::thread([&tree] { value_drop(&tree); }).join();
    }
    EXPECT_EQ(value_get_text(text.get()), "a text that is long enough");
    EXPECT_EQ(value_get_text(vector_element_at(list.get(), 1)), "two");
    std::thread([&list] { value_drop(list.get()); }).join();
    EXPECT_EQ(value_get_text(text.get()), "a text that is long enough");
}

// A large document spans many regions; released in pieces from several threads at once, each region
// goes back to the heap exactly once (the sanitizer build reports a double release or a leak).
TEST(NodeRegion, a_large_tree_released_in_pieces_from_several_threads) {
    std::string text = "[";
    for (int i = 0; i < 20000; ++i) {
        if (i != 0) text += ',';
        text += R"({"id":)" + std::to_string(i) + R"(,"tag":"HMI_RT_1::Motor.Speed","values":[1.5,2,"x"]})";
    }
    text += ']';
    TestNode root = TestNode::from_json(text);
    ASSERT_EQ(vector_end(root.get()), 20000u);
    // Each thread takes every fourth record, so that neighbouring blocks of one region go on different threads.
    std::thread workers[4];
    for (int t = 0; t < 4; ++t) {
        workers[t] = std::thread([&root, t] {
            for (uint64_t i = static_cast<uint64_t>(t); i < 20000; i += 4) value_drop(vector_element_at(root.get(), i));
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(vector_element_at(root.get(), 19999)->storage, StorageKind::Null);
}

// Duplicate members and failed reads release region blocks while their region is still being filled.
TEST(NodeRegion, blocks_released_during_the_read_are_counted) {
    TestNode root = TestNode::from_json(R"({"a":"first text","a":["second"],"a":{"k":"third"}})");
    EXPECT_EQ(value_get_text(map_get(map_get(root.get(), "a"), "k")), "third");
    for (std::string_view bad : {R"({"a":"x","a":"y","b":[1,2,"z")", R"([{"k":"v"},{"k":"\u0000"}])"}) {
        ValueNode tree;
        std::string error;
        EXPECT_NE(json_parse(bad.data(), bad.size(), &tree, error), ErrorValue::SUCCESS);
        EXPECT_EQ(tree.storage, StorageKind::Null);
    }
}

#if defined(ORVIX_NODE_ASAN)
TEST(NodeRegion, a_released_region_block_is_poisoned_while_its_region_lives) {
    TestNode root = TestNode::from_json(kDocument);
    ValueNode* const name = map_get(root.get(), "name");
    char const* const bytes = value_get_string(name);
    ASSERT_TRUE(in_region(bytes));
    EXPECT_FALSE(__asan_address_is_poisoned(bytes));
    value_set_int32(name, 1);
    EXPECT_TRUE(__asan_address_is_poisoned(bytes));
    EXPECT_EQ(value_get_text(vector_element_at(map_get(root.get(), "list"), 1)), "two");
}
#endif
