/*
 * Checks the helpers that read lists and members out of value nodes, and the cache of compiled
 * patterns. The node tests build a vector or map in memory, pass it to a helper and compare the
 * list that comes back; a node of the wrong kind gives an empty list. Some helpers return pointers
 * or views, for which the source node has to stay alive, others deep copies that may be changed
 * freely. The cache belongs to a thread and its counters are compared exactly, so those tests do
 * their work on new threads.
 */
#include "engine/engine_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// The type alone decides: the Binary element is left out although it holds bytes, and setting
// `any` neither adds it nor removes the marked String.
TEST(StringElements, YieldsOnlyStringElementsInOrder) {
    OwnedNode binary_any;
    Detail::value_set_binary(binary_any.get(), "bin", 3);
    binary_any->any = 1;
    OwnedNode text_any = text_node("marked");
    text_any->any = 1;
    OwnedNode v =
        vector_of(nodes(text_node("one"), int_node(2), std::move(binary_any), std::move(text_any), text_node("three")));

    std::vector<ValueNode const*> const elements = vector_elements(v.get());
    EXPECT_EQ(elements.size(), 5u);
    EXPECT_EQ(string_elements(elements), (std::vector<std::string_view>{"one", "marked", "three"}));

    OwnedNode not_vector = text_node("one");
    EXPECT_TRUE(vector_elements(not_vector.get()).empty());
    EXPECT_TRUE(string_elements(vector_elements(not_vector.get())).empty());
}

// Bad texts are dropped whole, not repaired. They are a wrong continuation byte (C3 28), an
// overlong NUL (C0 80), a surrogate (ED A0 80), a code point above U+10FFFF (F4 90 80 80) and a
// cut sequence (E2 82). Valid two-byte and four-byte characters pass.
TEST(OwnedStringElements, SkipsInvalidUtf8AndNonStrings) {
    OwnedNode v = vector_of(nodes(text_node("plain"), text_node("\xC3\xA9t\xC3\xA9"), text_node("\xC3\x28"),
                                  text_node("\xC0\x80"), text_node("\xED\xA0\x80"), text_node("\xF4\x90\x80\x80"),
                                  text_node("\xE2\x82"), int_node(1), text_node("\xF0\x9F\x98\x80")));
    EXPECT_EQ(owned_string_elements(v.get()),
              (std::vector<std::string>{"plain", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"}));
}

TEST(ElementCopies, AreDeepAndIndependentOfTheSource) {
    OwnedNode v = vector_of(nodes(vector_of(nodes(int_node(1))), text_node("x")));
    std::vector<OwnedNode> copies = element_copies(v.get());
    // Changes the number nested in the source after copying; a shallow copy would show 9 instead
    // of 1.
    Detail::value_set_int32(Detail::vector_element_at(Detail::vector_element_at(v.get(), 0), 0), 9);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(Detail::value_get_int32(Detail::vector_element_at(copies[0].get(), 0)), 1);
    EXPECT_EQ(Detail::value_get_text(copies[1].get()), "x");
}

// Members are inserted as type, allOf, format but listed in sorted order, so "allOf" is at
// position 0.
TEST(SchemaMembers, KeysInOrderAndAllOfIsSkipped) {
    OwnedNode schema;
    member_insert(schema.get(), "type", text_node("string").get());
    member_insert(schema.get(), "allOf", vector_of(nodes(int_node(1))).get());
    member_insert(schema.get(), "format", text_node("uri").get());

    EXPECT_EQ(map_keys(schema.get()), (std::vector<std::string_view>{"allOf", "format", "type"}));
    EXPECT_EQ(key_copies(schema.get()), (std::vector<std::string>{"allOf", "format", "type"}));
    // Position 0 exists but holds "allOf", and position 3 is past the end. Both give nothing, so
    // an empty result doesn't mean that the members have run out.
    EXPECT_FALSE(schema_member_at(schema.get(), 0).has_value());
    EXPECT_FALSE(schema_member_at(schema.get(), 3).has_value());

    std::vector<SchemaMember> members = schema_members_except_allof(schema.get());
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "format");
    EXPECT_EQ(Detail::value_get_text(members[0].value.get()), "uri");
    EXPECT_EQ(members[1].key, "type");
    // Writing to the returned value must not reach the schema, since it is a copy.
    Detail::value_set_string(members[1].value.get(), "int", 3);
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(schema.get(), "type")), "string");

    OwnedNode not_map = text_node("x");
    EXPECT_TRUE(map_keys(not_map.get()).empty());
    EXPECT_TRUE(schema_members_except_allof(not_map.get()).empty());
}

// The standard leaves the content of a moved-from set unspecified, so the empty set checked at the
// end is a promise of the helper itself.
TEST(SortedTextsToList, KeepsSetOrderAndConsumesTheSet) {
    std::set<std::string> texts{"b", "a", "c"};
    EXPECT_EQ(sorted_texts_to_list(std::move(texts)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(texts.empty());  // NOLINT(bugprone-use-after-move)
}

// Each case runs on a fresh thread, so it starts from an empty cache.
template <typename F>
void on_fresh_thread(F&& f) {
    std::thread t(std::forward<F>(f));
    // Joining before the return lets the callers capture their locals by reference and read them
    // afterwards.
    t.join();
}

TEST(PatternCache, SamePatternCompilesOncePerThread) {
    std::shared_ptr<Regex const> here_first;
    std::shared_ptr<Regex const> there_first;
    on_fresh_thread([&] {
        here_first = cached_pattern("^a+$");
        std::shared_ptr<Regex const> again = cached_pattern("^a+$");
        EXPECT_EQ(here_first, again);
        EXPECT_EQ(pattern_cache_stats().compiles, 1u);
        EXPECT_TRUE(again->search("aaa"));
    });
    on_fresh_thread([&] {
        there_first = cached_pattern("^a+$");
        EXPECT_EQ(pattern_cache_stats().compiles, 1u);
    });
    ASSERT_NE(here_first, nullptr);
    // The first pattern is still held here, so its address can't have been reused and different
    // pointers do mean two separate compilations.
    EXPECT_NE(here_first, there_first);
    // Held beyond the end of the thread that compiled it.
    EXPECT_FALSE(here_first->search("b"));
}

// Three calls with two distinct patterns give two compiles and two entries: the unclosed group is
// tried once and its failure then answered from the cache. The backreference \1 is refused as
// well.
TEST(PatternCache, FailureIsRememberedWithoutRecompiling) {
    on_fresh_thread([] {
        EXPECT_EQ(cached_pattern("(a"), nullptr);
        EXPECT_EQ(cached_pattern("(a"), nullptr);
        EXPECT_EQ(cached_pattern(R"((a)\1)"), nullptr);
        PatternCacheStats const stats = pattern_cache_stats();
        EXPECT_EQ(stats.compiles, 2u);
        EXPECT_EQ(stats.entries, 2u);
    });
}

// A full cache evicts nothing. A further pattern is still compiled and usable, but it isn't
// stored, so the entry count stays at the capacity.
TEST(PatternCache, StopsRememberingAtItsBound) {
    on_fresh_thread([] {
        for (std::size_t i = 0; i < kPatternCacheCapacity; ++i) cached_pattern("x" + std::to_string(i));
        EXPECT_EQ(pattern_cache_stats().entries, kPatternCacheCapacity);

        std::shared_ptr<Regex const> beyond = cached_pattern("^beyond$");
        ASSERT_NE(beyond, nullptr);
        EXPECT_TRUE(beyond->search("beyond"));
        EXPECT_EQ(pattern_cache_stats().entries, kPatternCacheCapacity);

        // Remembered patterns are still answered from the cache; the one beyond the bound compiles again.
        std::size_t const compiles = pattern_cache_stats().compiles;
        cached_pattern("x0");
        EXPECT_EQ(pattern_cache_stats().compiles, compiles);
        cached_pattern("^beyond$");
        EXPECT_EQ(pattern_cache_stats().compiles, compiles + 1);
    });
}

}  // namespace
}  // namespace OrvixSrv::Schema
