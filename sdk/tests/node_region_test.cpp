// Trees read from JSON and large copies keep their small blocks in shared regions. Every node of such a tree
// must still behave as if it owned its blocks alone: it grows (its exact-size array moves out of the region),
// it moves into another tree and outlives the one it came from, it is released on any thread, and a released
// block is poisoned for the sanitizer while the rest of its region lives on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

using namespace OrvixSrv::Detail;
using OrvixSrv::ErrorValue;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::TestNode;
using namespace node_test;

namespace {

// The block's word, which a text's block may hold at any address.
bool in_region(void const* block) {
    uint64_t word;
    std::memcpy(&word, static_cast<char const*>(block) - 8, sizeof(word));
    return word != 0;
}

constexpr std::string_view kDocument =
    R"({"list":[1,"two",[3]],"name":"a text that is long enough","nested":{"b":true,"a":"x"}})";

// A vector of `count` records built node by node, so on heap blocks of their own: short and long member
// names, texts, a binary, a nested vector and an Alarm record with a text and parameters.
void build_records(ValueNode* root, int count) {
    value_set_type(root, ValueType::Vector);
    for (int i = 0; i < count; ++i) {
        ValueNode* const record = vector_push_null(root);
        value_set_type(record, ValueType::Struct);
        value_set_int32(map_emplace(record, "id"), i);
        std::string const name = "PLC1::MAIN::Motor_" + std::to_string(i) + ".Speed";
        set_text(map_emplace(record, "name"), name);
        set_text(map_emplace(record, "a member name longer than an inline one"), "x");
        value_set_binary(map_emplace(record, "raw"), "\0\1\2", 3);
        ValueNode* const list = map_emplace(record, "list");
        value_set_type(list, ValueType::Vector);
        value_set_double(vector_push_null(list), i * 0.5);
        set_text(vector_push_null(list), "two");
        ValueNode* const alarm = map_emplace(record, "alarm");
        value_set_type(alarm, ValueType::Alarm);
        record_text_set(alarm, RecordKind::Alarm, RecordField::Name, name.data(), name.size());
        value_set_int32(map_emplace(&alarm->alarm->params, "limit"), i);
    }
}

// Every block of the tree small enough for a region, whatever holds it.
std::vector<void const*> small_blocks(ValueNode const* root) {
    std::vector<void const*> blocks;
    auto add = [&blocks](void const* block, uint64_t size) {
        if (block != nullptr && size <= NodeRegion::kMaxRegionBlock) blocks.push_back(block);
    };
    std::vector<ValueNode const*> pending{root};
    while (!pending.empty()) {
        ValueNode const* const node = pending.back();
        pending.pop_back();
        switch (node->storage) {
        case StorageKind::Bytes: add(node->bytes.data, node->bytes.capacity); break;
        case StorageKind::Vector:
            add(node->vec.elements, node->vec.capacity * sizeof(ValueNode));
            for (uint64_t i = 0; i < node->vec.count; ++i) pending.push_back(&node->vec.elements[i]);
            break;
        case StorageKind::Map:
            add(node->map.members, node->map.capacity * sizeof(MapMember*));
            for (uint64_t i = 0; i < node->map.count; ++i) {
                MapMember const* const member = node->map.members[i];
                add(member, sizeof(MapMember));
                if (member->key.inl.form == 1) add(member->key.heap.data, member->key.heap.size);
                pending.push_back(&member->value);
            }
            break;
        case StorageKind::AlarmRecord:
            add(node->alarm, sizeof(AlarmRecord));
            add(node->alarm->name.data, node->alarm->name.length);
            pending.push_back(&node->alarm->params);
            break;
        default: break;
        }
    }
    return blocks;
}

}  // namespace

// A large copy packs its small blocks into regions, wherever its source's blocks lie; a small one keeps
// heap blocks of its own, as a setting that is edited afterwards should.
TEST(NodeRegion, a_large_copy_lies_in_regions_and_a_small_one_on_the_heap) {
    TestNode built;
    build_records(built.get(), 300);
    TestNode small_built;
    build_records(small_built.get(), 1);
    map_remove(vector_element_at(small_built.get(), 0), "alarm");
    TestNode const parsed = TestNode::from_json(kDocument);
    struct Case {
        char const* what;
        ValueNode const* source;
        bool in_regions;
    } const cases[] = {
        {"large tree of heap blocks", built.get(), true},
        {"small tree of heap blocks", small_built.get(), false},
        {"small tree read from JSON", parsed.get(), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        TestNode copy;
        value_clone(copy.get(), c.source);
        EXPECT_TRUE(same_tree(copy.get(), c.source));
        std::vector<void const*> const blocks = small_blocks(copy.get());
        ASSERT_FALSE(blocks.empty());
        for (void const* block : blocks) ASSERT_EQ(in_region(block), c.in_regions);
    }
}

// A copy in regions outlives its source, is copied again, and is released record by record in a random
// order from several threads at once, so that the blocks of one region go at different times on
// different threads (the sanitizer build reports a region released twice or never).
TEST(NodeRegion, a_copy_outlives_its_source_and_goes_in_any_order_on_any_thread) {
    constexpr int kRecords = 400;
    TestNode copy;
    {
        TestNode source;
        build_records(source.get(), kRecords);
        value_clone(copy.get(), source.get());
    }
    TestNode const copy_of_copy(copy);
    TestNode expected;
    build_records(expected.get(), kRecords);
    EXPECT_TRUE(same_tree(copy.get(), expected.get()));

    std::vector<uint64_t> order(kRecords);
    for (uint64_t i = 0; i < kRecords; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(17));
    std::thread workers[4];
    for (int t = 0; t < 4; ++t) {
        workers[t] = std::thread([&copy, &order, t] {
            for (std::size_t i = static_cast<std::size_t>(t); i < order.size(); i += 4) {
                value_drop(vector_element_at(copy.get(), order[i]));
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(vector_element_at(copy.get(), order[0])->storage, StorageKind::Null);
    EXPECT_TRUE(same_tree(copy_of_copy.get(), expected.get()));
}

// Parts of a copy are replaced, grown, removed and moved out; what is left reads as before, copies again
// to an equal tree, and the parts moved out outlive the copy.
TEST(NodeRegion, a_partly_released_copy_keeps_its_other_blocks_and_copies_again) {
    constexpr int kRecords = 100;
    TestNode copy;
    {
        TestNode source;
        build_records(source.get(), kRecords);
        value_clone(copy.get(), source.get());
    }
    std::vector<TestNode> moved_out(kRecords / 2);
    for (int i = 1; i < kRecords; i += 2) {
        ValueNode* const record = vector_element_at(copy.get(), static_cast<uint64_t>(i));
        value_set_int32(map_get(record, "name"), -i);
        ValueNode* const list = map_get(record, "list");
        for (int k = 0; k < 10; ++k) value_set_int32(vector_push_null(list), k);
        EXPECT_EQ(map_remove(record, "alarm"), kChangeDone);
        node_move(moved_out[static_cast<std::size_t>(i / 2)].get(), map_get(record, "raw"));
        EXPECT_EQ(map_remove(record, "raw"), kChangeDone);
    }
    TestNode const again(copy);
    EXPECT_TRUE(same_tree(again.get(), copy.get()));
    value_drop(copy.get());

    for (int i = 0; i < kRecords; ++i) {
        SCOPED_TRACE(i);
        ValueNode const* const record = vector_element_at(again.get(), static_cast<uint64_t>(i));
        EXPECT_EQ(value_get_double(vector_element_at(map_get(record, "list"), 0)), i * 0.5);
        EXPECT_EQ(value_get_text(vector_element_at(map_get(record, "list"), 1)), "two");
        EXPECT_EQ(value_get_text(map_get(record, "a member name longer than an inline one")), "x");
        if (i % 2 == 0) {
            EXPECT_EQ(value_get_text(map_get(record, "name")), "PLC1::MAIN::Motor_" + std::to_string(i) + ".Speed");
            EXPECT_EQ(map_end(record), 6u);
        } else {
            EXPECT_EQ(value_get_int32(map_get(record, "name")), -i);
            EXPECT_EQ(vector_end(map_get(record, "list")), 12u);
            EXPECT_EQ(map_end(record), 4u);
        }
    }
    for (TestNode& raw : moved_out) {
        ASSERT_EQ(raw->storage, StorageKind::Bytes);
        ASSERT_EQ(raw->bytes.length, 3u);
        EXPECT_EQ(std::memcmp(raw->bytes.data, "\0\1\2", 3), 0);
    }
}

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

// A long list read at the top of the element stack (the outer list of a document, or a list that is an
// object's member) becomes the stack's own area rather than a copy of it; one below another list's
// elements is copied out. Either way it is an exact-size heap block that grows, shrinks and is released
// like any other, and the reader's next list starts from an empty stack.
TEST(NodeRegion, long_parsed_lists_are_exact_heap_blocks_wherever_they_lie) {
    constexpr int kCount = 3000;
    std::string list = "[";
    for (int i = 0; i < kCount; ++i) list += (i != 0 ? "," : "") + std::to_string(i);
    list += "]";
    struct Case {
        std::string json;
        std::vector<std::string_view> path;  // member names to the list; "" steps into the first element
    };
    std::vector<Case> const cases = {
        {list, {}},
        {R"({"a":)" + list + "}", {"a"}},
        {"[" + list + "," + list + "]", {""}},
        {R"({"a":[1,2],"b":)" + list + R"(,"c":"x"})", {"b"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 24));
        TestNode root = TestNode::from_json(c.json);
        ValueNode* node = root.get();
        for (std::string_view step : c.path) node = step.empty() ? vector_element_at(node, 0) : map_get(node, step);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(node->vec.count, static_cast<uint64_t>(kCount));
        EXPECT_EQ(node->vec.capacity, static_cast<uint64_t>(kCount));
        EXPECT_FALSE(in_region(node->vec.elements));
        for (int i = 0; i < kCount; i += 499) EXPECT_EQ(value_get_int32(vector_element_at(node, i)), i);
        for (int i = 0; i < 100; ++i) value_set_int32(vector_push_null(node), -i);
        EXPECT_EQ(value_get_int32(vector_element_at(node, kCount + 99)), -99);
        EXPECT_EQ(vector_remove_range(node, 0, kCount), kChangeDone);
        EXPECT_EQ(value_get_int32(vector_element_at(node, 0)), 0);
        EXPECT_EQ(vector_end(node), 100u);
    }
}

// Texts are packed side by side without padding, so a block of one that is too long, or released past
// its end, would reach into its neighbours: every length up to past the inline key size, as values and
// as long member names, each released while its neighbours live on.
TEST(NodeRegion, packed_texts_of_every_length_keep_their_neighbours) {
    std::vector<std::string> texts;
    std::string json = "[";
    for (std::size_t n = 0; n < 40; ++n) {
        texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
        json += (n != 0 ? "," : "") + ("\"" + texts.back() + "\"");
    }
    json += R"(,{"a member name longer than inline":"v","another member name as long":"w"}])";
    TestNode root = TestNode::from_json(json);
    ValueNode* const list = root.get();
    ASSERT_EQ(vector_end(list), texts.size() + 1);
    for (std::size_t n = 1; n < texts.size(); n += 2) value_set_int32(vector_element_at(list, n), 0);
    for (std::size_t n = 0; n < texts.size(); n += 2) {
        EXPECT_EQ(value_get_text(vector_element_at(list, n)), texts[n]);
        EXPECT_TRUE(in_region(value_get_string(vector_element_at(list, n))));
    }
    ValueNode* const object = vector_element_at(list, texts.size());
    EXPECT_EQ(map_remove(object, "a member name longer than inline"), kChangeDone);
    EXPECT_EQ(value_get_text(map_get(object, "another member name as long")), "w");
    for (std::size_t n = 0; n < texts.size(); n += 2) value_set_int32(vector_element_at(list, n), 0);
}

// Members with short names lie in their region without a block word and find it through their key, the
// others carry a word: names of every length across that bound and across the inline one, in trees read
// small and large, each member released on its own while its neighbours live on, and in copies that
// outlive the tree they were taken from (a copy's members have blocks of their own).
TEST(NodeRegion, members_of_every_name_length_are_released_on_their_own_and_in_copies) {
    std::vector<std::string> names;
    for (std::size_t n = 0; n <= kInlineKeyCapacity + 2; ++n) names.push_back(std::string(n, 'k') + "m");
    auto object = [&names](int tag) {
        std::string json = "{";
        for (std::size_t i = 0; i < names.size(); ++i) {
            json += (i != 0 ? ",\"" : "\"") + names[i] + "\":\"" + std::to_string(tag) + "-" + names[i] + "\"";
        }
        return json + "}";
    };
    struct Case {
        char const* what;
        int objects;
    } const cases[] = {{"one object", 1}, {"objects over many regions", 2000}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string json = "[";
        for (int i = 0; i < c.objects; ++i) json += (i != 0 ? "," : "") + object(i);
        json += "]";
        TestNode copy;
        {
            TestNode root = TestNode::from_json(json);
            ASSERT_EQ(vector_end(root.get()), static_cast<uint64_t>(c.objects));
            value_clone(copy.get(), root.get());
            EXPECT_TRUE(same_tree(copy.get(), root.get()));
            ValueNode* const last = vector_element_at(root.get(), static_cast<uint64_t>(c.objects - 1));
            for (std::size_t i = 0; i < names.size(); i += 2) EXPECT_EQ(map_remove(last, names[i]), kChangeDone);
            for (std::size_t i = 1; i < names.size(); i += 2) {
                EXPECT_EQ(value_get_text(map_get(last, names[i])), std::to_string(c.objects - 1) + "-" + names[i]);
            }
        }
        for (int i = 0; i < c.objects; i += 3) {
            ValueNode* const element = vector_element_at(copy.get(), static_cast<uint64_t>(i));
            for (std::size_t k = 1; k < names.size(); k += 2) EXPECT_EQ(map_remove(element, names[k]), kChangeDone);
            for (std::size_t k = 0; k < names.size(); k += 2) {
                EXPECT_EQ(value_get_text(map_get(element, names[k])), std::to_string(i) + "-" + names[k]);
            }
        }
    }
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
        text += R"({"id":)" + std::to_string(i) + R"(,"tag":"PLC1::MAIN::Motor.Speed","values":[1.5,2,"x"]})";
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
    // A member that finds its region through its key is poisoned as a block with a word is.
    ValueNode* const nested = map_get(root.get(), "nested");
    MapMember const* const member = nested->map.members[0];
    EXPECT_FALSE(__asan_address_is_poisoned(member));
    EXPECT_EQ(map_remove(nested, "a"), kChangeDone);
    EXPECT_TRUE(__asan_address_is_poisoned(member));
    EXPECT_EQ(value_get_bool(map_get(nested, "b")), true);
}
#endif
