// Builds, deep-copies, compares and releases a value tree of about one million nodes, so that changes to the
// node code can be measured. A second set does the same for a vector nested 100 000 levels deep, the shape
// that exercises the explicit-stack paths of copy and release.
// The deep copy has two peers, each copying the same tree in its own document as its users copy one:
// RapidJSON's Document::CopyFrom into a fresh document (strings copied, as ours are) and nlohmann::json's
// copy constructor. As with ours, the copy's release is not timed. The last lines give the ratios
// (bench_ratio.h): each peer's copy time divided by ours, and as "build" the time of building the tree
// divided by the time of copying it.

#define RAPIDJSON_SSE2
#include <rapidjson/document.h>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "bench_ratio.h"

using namespace OrvixSrv::Detail;

namespace {

constexpr int kRecords = 50000;  // 20 nodes each: about one million nodes in all

constexpr char const* const kTags[] = {"plant", "line", "motor", "a_rather_long_tag_name_on_the_heap", "x"};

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

// The same records in the peers' documents: objects for the struct and the map, an array for the texts,
// the time as its 64-bit count. RapidJSON's keys and texts are copies, as in a document it has read (and as
// in ours): a key made from a literal would be a reference that CopyFrom does not copy.
void build_rapidjson(rapidjson::Document& root) {
    auto& allocator = root.GetAllocator();
    auto const key = [&allocator](char const* name) { return rapidjson::Value(name, allocator); };
    root.SetArray();
    root.Reserve(kRecords, allocator);
    for (int i = 0; i < kRecords; ++i) {
        char name[32];
        int const length = std::snprintf(name, sizeof name, "symbol_%d", i);
        rapidjson::Value record(rapidjson::kObjectType);
        record.AddMember(key("active"), rapidjson::Value((i & 1) != 0), allocator);
        record.AddMember(key("factor"), rapidjson::Value(i * 0.5), allocator);
        record.AddMember(key("id"), rapidjson::Value(i), allocator);
        record.AddMember(key("name"), rapidjson::Value(name, static_cast<rapidjson::SizeType>(length), allocator),
                         allocator);
        rapidjson::Value limits(rapidjson::kObjectType);
        limits.AddMember(key("high"), rapidjson::Value(int64_t{1000 + i}), allocator);
        limits.AddMember(key("low"), rapidjson::Value(int64_t{-i}), allocator);
        limits.AddMember(key("step"), rapidjson::Value(5u), allocator);
        limits.AddMember(key("warn"), rapidjson::Value(900.0), allocator);
        record.AddMember(key("limits"), limits, allocator);
        rapidjson::Value tags(rapidjson::kArrayType);
        tags.Reserve(5, allocator);
        for (char const* tag : kTags) tags.PushBack(rapidjson::Value(tag, allocator), allocator);
        record.AddMember(key("tags"), tags, allocator);
        record.AddMember(key("time"), rapidjson::Value(int64_t{1700000000000000000LL + i}), allocator);
        record.AddMember(key("total"), rapidjson::Value(uint64_t{1ULL << 40}), allocator);
        root.PushBack(record, allocator);
    }
}

nlohmann::json build_nlohmann() {
    nlohmann::json root = nlohmann::json::array();
    for (int i = 0; i < kRecords; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "symbol_%d", i);
        nlohmann::json tags = nlohmann::json::array();
        for (char const* tag : kTags) tags.push_back(tag);
        root.push_back({{"active", (i & 1) != 0},
                        {"factor", i * 0.5},
                        {"id", i},
                        {"name", name},
                        {"limits", {{"high", int64_t{1000 + i}}, {"low", int64_t{-i}}, {"step", 5u}, {"warn", 900.0}}},
                        {"tags", std::move(tags)},
                        {"time", int64_t{1700000000000000000LL + i}},
                        {"total", uint64_t{1ULL << 40}}});
    }
    return root;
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

void BM_CloneTreeRapidJson(benchmark::State& state) {
    rapidjson::Document source;
    build_rapidjson(source);
    for (auto _ : state) {
        std::optional<rapidjson::Document> copy(std::in_place);
        copy->CopyFrom(source, copy->GetAllocator());
        benchmark::DoNotOptimize(copy->Size());
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRecords * 20);
}

void BM_CloneTreeNlohmann(benchmark::State& state) {
    nlohmann::json const source = build_nlohmann();
    for (auto _ : state) {
        std::optional<nlohmann::json> copy(source);
        benchmark::DoNotOptimize(copy->size());
        state.PauseTiming();
        copy.reset();
        state.ResumeTiming();
    }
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

// A tree takes tens of milliseconds to build or copy, so the default half second would count a handful of
// runs, the first of them with the allocator still cold; build and copies run long enough to be warm.
constexpr double kWarmSeconds = 3.0;
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond)->MinTime(kWarmSeconds);
BENCHMARK(BM_CloneTree)->Unit(benchmark::kMillisecond)->MinTime(kWarmSeconds);
BENCHMARK(BM_CloneTreeRapidJson)->Unit(benchmark::kMillisecond)->MinTime(kWarmSeconds);
BENCHMARK(BM_CloneTreeNlohmann)->Unit(benchmark::kMillisecond)->MinTime(kWarmSeconds);
BENCHMARK(BM_CompareTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReleaseTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloneAndReleaseDeepVector)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return bench_ratio::run(argc, argv,
                            {
                                {"copy", "rapidjson", "BM_CloneTree", "BM_CloneTreeRapidJson"},
                                {"copy", "nlohmann", "BM_CloneTree", "BM_CloneTreeNlohmann"},
                                {"copy", "build", "BM_CloneTree", "BM_BuildTree"},
                            });
}
