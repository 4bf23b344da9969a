// Builds, deep-copies, compares and releases a value tree of about one million nodes, so that changes to the
// node code can be measured. A second set does the same for a vector nested 100 000 levels deep, the shape
// that exercises the explicit-stack paths of copy and release.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"

using namespace OrvixSrv::Detail;

namespace {

constexpr int kRecords = 50000;  // 20 nodes each: about one million nodes in all

// One record: a Struct of 8 members, a Vector of 5 texts and a Map of 4 numbers (1 + 8 + 5 + 4 + root share).
void fill_record(ValueNode* record, int i) {
    value_set_type(record, OrvixSrv::ValueType::Struct);
    char name[32];
    std::snprintf(name, sizeof name, "symbol_%d", i);
    value_set_bool(map_emplace(record, "active"), (i & 1) != 0);
    value_set_double(map_emplace(record, "factor"), i * 0.5);
    value_set_int32(map_emplace(record, "id"), i);
    value_set_string(map_emplace(record, "name"), name, std::char_traits<char>::length(name));
    ValueNode* limits = map_emplace(record, "limits");
    value_set_type(limits, OrvixSrv::ValueType::Map);
    value_set_int64(map_emplace(limits, "high"), 1000 + i);
    value_set_int64(map_emplace(limits, "low"), -i);
    value_set_uint32(map_emplace(limits, "step"), 5);
    value_set_double(map_emplace(limits, "warn"), 900.0);
    ValueNode* tags = map_emplace(record, "tags");
    value_set_type(tags, OrvixSrv::ValueType::Vector);
    vector_ensure_capacity(tags, 5);
    static char const* const kTags[] = {"plant", "line", "motor", "a_rather_long_tag_name_on_the_heap", "x"};
    for (char const* tag : kTags) value_set_string(vector_push_null(tags), tag, std::char_traits<char>::length(tag));
    value_set_datetime(map_emplace(record, "time"), 1700000000000000000LL + i);
    value_set_uint64(map_emplace(record, "total"), 1ULL << 40);
}

void build_tree(ValueNode* root) {
    node_init(root);
    value_set_type(root, OrvixSrv::ValueType::Vector);
    vector_ensure_capacity(root, kRecords);
    for (int i = 0; i < kRecords; ++i) fill_record(vector_push_null(root), i);
}

void build_deep(ValueNode* root, int depth) {
    node_init(root);
    value_set_type(root, OrvixSrv::ValueType::Vector);
    ValueNode* level = root;
    for (int i = 0; i < depth; ++i) {
        level = vector_push_null(level);
        value_set_type(level, OrvixSrv::ValueType::Vector);
    }
}

void BM_BuildTree(benchmark::State& state) {
    for (auto _ : state) {
        ValueNode root;
        build_tree(&root);
        benchmark::DoNotOptimize(root.vec.elements);
        state.PauseTiming();
        value_drop(&root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords * 20);
}

void BM_CloneTree(benchmark::State& state) {
    ValueNode source;
    build_tree(&source);
    for (auto _ : state) {
        ValueNode copy;
        value_clone(&copy, &source);
        benchmark::DoNotOptimize(copy.vec.elements);
        state.PauseTiming();
        value_drop(&copy);
        state.ResumeTiming();
    }
    value_drop(&source);
    state.SetItemsProcessed(state.iterations() * kRecords * 20);
}

void BM_CompareTree(benchmark::State& state) {
    ValueNode a;
    ValueNode b;
    build_tree(&a);
    value_clone(&b, &a);
    for (auto _ : state) {
        bool const equal = value_equals(&a, &b);
        benchmark::DoNotOptimize(equal);
        if (!equal) state.SkipWithError("copy does not compare equal");
    }
    value_drop(&a);
    value_drop(&b);
    state.SetItemsProcessed(state.iterations() * kRecords * 20);
}

void BM_ReleaseTree(benchmark::State& state) {
    ValueNode source;
    build_tree(&source);
    for (auto _ : state) {
        state.PauseTiming();
        ValueNode copy;
        value_clone(&copy, &source);
        state.ResumeTiming();
        value_drop(&copy);
    }
    value_drop(&source);
    state.SetItemsProcessed(state.iterations() * kRecords * 20);
}

void BM_CloneAndReleaseDeepVector(benchmark::State& state) {
    ValueNode source;
    build_deep(&source, 100000);
    for (auto _ : state) {
        ValueNode copy;
        value_clone(&copy, &source);
        value_drop(&copy);
    }
    value_drop(&source);
    state.SetItemsProcessed(state.iterations() * 100000);
}

}  // namespace

BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompareTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneAndReleaseDeepVector)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
