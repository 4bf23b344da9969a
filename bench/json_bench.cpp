// Reads and writes the JSON documents of json_documents.h with the SDK's reader and writer and, in the same
// run, with three peer libraries, so that the speed of the JSON text form can be judged against them.
//
// Every timed loop has the same shape for every library: one iteration handles the whole document, and
// what a library's users keep from one document to the next is kept here too.
//   read:  build the library's document from the text and destroy it again;
//   write: write the whole document, parsed once before the loop, into a fresh output object, then destroy it.
// What a library keeps by itself between calls stays, as it would in a server: the C heap's free lists for
// all of them, and for the SDK its per-thread cache of released node blocks and its writer's output area
// (at most 1 MiB each), its retained work-stack areas (at most 2 MiB) and its spare region (64 KiB). The
// check that runs first (below) leaves the heap as any process has it once it has handled large documents:
// glibc then returns freed memory to the system far less eagerly, which speeds up every library's large
// reads.
// Throughput is always counted in bytes of the source document, so the MB/s of two libraries compare their
// times directly even where their texts differ slightly (member order, the form of a double).
// The peers run as their users run them at their best:
//   rapidjson        - Parse and Writer with the default flags, SSE2 enabled as the SDK's code uses it. It
//                      checks no UTF-8 and reads doubles to within a few units of the last place;
//   rapidjson-strict - the like-for-like row: Parse with kParseValidateEncodingFlag | kParseFullPrecisionFlag
//                      and a Writer with kWriteValidateEncodingFlag, which check and read what the SDK does;
//   simdjson         - one dom::parser per document, kept across iterations as its users keep it (its
//                      buffers are allocated and faulted in once); each parse replaces its document;
//   nlohmann         - nlohmann::json's parse and dump.
// The last lines give the ratios (bench_ratio.h): the peer's time divided by ours, per direction and
// document.

#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/value_node.h"

#include "bench_ratio.h"
#include "json_documents.h"

using namespace OrvixSrv::Detail;

namespace {

constexpr unsigned kStrictRead = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;
using StrictWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                       rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

struct Document {
    Document(char const* n, std::string t) : name(n), text(std::move(t)), padded(text) {}
    char const* name;
    std::string text;
    simdjson::padded_string padded;  // simdjson reads only from a buffer with padding behind the text
    simdjson::dom::parser parser;    // the one parser its users keep for documents like this one
};

std::vector<std::unique_ptr<Document>> const& documents() {
    static std::vector<std::unique_ptr<Document>> const docs = [] {
        std::vector<std::unique_ptr<Document>> made;
        made.push_back(std::make_unique<Document>("command", json_documents::make_command_document()));
        made.push_back(std::make_unique<Document>("config", json_documents::make_config_document()));
        made.push_back(std::make_unique<Document>("events", json_documents::make_event_document()));
        made.push_back(std::make_unique<Document>("events17", json_documents::make_event_document(true)));
        return made;
    }();
    return docs;
}

[[noreturn]] void fail(char const* what, char const* document) {
    std::fprintf(stderr, "json_bench: %s (%s)\n", what, document);
    std::exit(1);
}

// Counts the doubles that two RapidJSON readings of the same text hold differently (the trees have the same
// shape, as both read the same text).
void count_misread(rapidjson::Value const& a, rapidjson::Value const& b, std::size_t& doubles, std::size_t& misread) {
    if (a.IsObject()) {
        for (auto m = a.MemberBegin(), n = b.MemberBegin(); m != a.MemberEnd(); ++m, ++n) {
            count_misread(m->value, n->value, doubles, misread);
        }
    } else if (a.IsArray()) {
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i) count_misread(a[i], b[i], doubles, misread);
    } else if (a.IsDouble()) {
        ++doubles;
        if (a.GetDouble() != b.GetDouble()) ++misread;
    }
}

// Every library must read every document, and the SDK's text and RapidJSON's (strict) must read back to the
// SDK's tree, so that all of them measurably handle the same data.
void check_documents() {
    for (auto const& entry : documents()) {
        Document& doc = *entry;
        ValueNode tree;
        std::string error;
        if (json_parse(doc.text.data(), doc.text.size(), &tree, error) != OrvixSrv::ErrorValue::SUCCESS) {
            fail(error.c_str(), doc.name);
        }
        std::string ours;
        if (json_encode(&tree, 0, ours) != OrvixSrv::ErrorValue::SUCCESS) fail("SDK encode failed", doc.name);

        rapidjson::Document strict;
        strict.Parse<kStrictRead>(doc.text.data(), doc.text.size());
        if (strict.HasParseError()) fail("RapidJSON parse failed", doc.name);
        rapidjson::StringBuffer buffer;
        StrictWriter writer(buffer);
        if (!strict.Accept(writer)) fail("RapidJSON write failed", doc.name);

        for (std::string_view text : {std::string_view(ours), std::string_view(buffer.GetString(), buffer.GetSize())}) {
            ValueNode again;
            if (json_parse(text.data(), text.size(), &again, error) != OrvixSrv::ErrorValue::SUCCESS) {
                fail(error.c_str(), doc.name);
            }
            if (!value_equals(&tree, &again)) fail("written text reads back to another tree", doc.name);
            value_drop(&again);
        }
        value_drop(&tree);

        rapidjson::Document defaults;
        defaults.Parse(doc.text.data(), doc.text.size());
        if (defaults.HasParseError()) fail("RapidJSON parse failed", doc.name);
        std::size_t doubles = 0;
        std::size_t misread = 0;
        count_misread(strict, defaults, doubles, misread);

        simdjson::dom::element element;
        if (doc.parser.parse(doc.padded).get(element) != simdjson::SUCCESS) fail("simdjson parse failed", doc.name);
        if (nlohmann::json::parse(doc.text, nullptr, false).is_discarded()) fail("nlohmann parse failed", doc.name);
        std::printf("document %-8s %9zu bytes, %zu doubles, %zu (%.1f%%) misread by RapidJSON's defaults\n", doc.name,
                    doc.text.size(), doubles, misread,
                    doubles == 0 ? 0.0 : 100.0 * static_cast<double>(misread) / static_cast<double>(doubles));
    }
}

void set_bytes(benchmark::State& state, Document const& doc) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

// ---- Reads: build the library's document from the text, then destroy it.

void read_ours(benchmark::State& state, Document& doc) {
    for (auto _ : state) {
        ValueNode tree;
        std::string error;
        json_parse(doc.text.data(), doc.text.size(), &tree, error);
        benchmark::DoNotOptimize(tree);
        value_drop(&tree);
    }
    set_bytes(state, doc);
}

template <unsigned Flags>
void read_rapidjson(benchmark::State& state, Document& doc) {
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse<Flags>(doc.text.data(), doc.text.size());
        benchmark::DoNotOptimize(document);
    }
    set_bytes(state, doc);
}

void read_simdjson(benchmark::State& state, Document& doc) {
    for (auto _ : state) {
        simdjson::dom::element element;
        auto const error = doc.parser.parse(doc.padded).get(element);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(element);
    }
    set_bytes(state, doc);
}

void read_nlohmann(benchmark::State& state, Document& doc) {
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(doc.text);
        benchmark::DoNotOptimize(document);
    }
    set_bytes(state, doc);
}

// ---- Writes: the document is read once; each iteration writes all of it into a fresh output object.

void write_ours(benchmark::State& state, Document& doc) {
    ValueNode tree;
    std::string error;
    json_parse(doc.text.data(), doc.text.size(), &tree, error);
    for (auto _ : state) {
        std::string text;
        json_encode(&tree, 0, text);
        benchmark::DoNotOptimize(text.data());
    }
    value_drop(&tree);
    set_bytes(state, doc);
}

template <unsigned Flags, typename Writer>
void write_rapidjson(benchmark::State& state, Document& doc) {
    rapidjson::Document document;
    document.Parse<Flags>(doc.text.data(), doc.text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        Writer writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    set_bytes(state, doc);
}

void write_nlohmann(benchmark::State& state, Document& doc) {
    nlohmann::json const document = nlohmann::json::parse(doc.text);
    for (auto _ : state) {
        std::string text = document.dump();
        benchmark::DoNotOptimize(text.data());
    }
    set_bytes(state, doc);
}

}  // namespace

int main(int argc, char** argv) {
    check_documents();
    using Run = void (*)(benchmark::State&, Document&);
    struct Library {
        char const* name;
        Run read;
        Run write;
    };
    static constexpr Library kLibraries[] = {
        {"ours", read_ours, write_ours},
        {"rapidjson", read_rapidjson<rapidjson::kParseDefaultFlags>,
         write_rapidjson<rapidjson::kParseDefaultFlags, rapidjson::Writer<rapidjson::StringBuffer>>},
        {"rapidjson-strict", read_rapidjson<kStrictRead>, write_rapidjson<kStrictRead, StrictWriter>},
        {"simdjson", read_simdjson, nullptr},
        {"nlohmann", read_nlohmann, write_nlohmann},
    };
    std::vector<bench_ratio::Ratio> ratios;
    // Grouped by document and direction, so that the rows to compare stand next to each other.
    for (auto const& entry : documents()) {
        Document& doc = *entry;
        for (char const* direction : {"read/", "write/"}) {
            std::string const case_name = direction + std::string(doc.name);
            bool const read = direction[0] == 'r';
            for (Library const& library : kLibraries) {
                Run const run = read ? library.read : library.write;
                if (run == nullptr) continue;
                std::string const name = case_name + "/" + library.name;
                benchmark::RegisterBenchmark(name.c_str(), [run, &doc](benchmark::State& state) {
                    run(state, doc);
                })->Unit(benchmark::kMicrosecond);
                if (std::string_view(library.name) != "ours") {
                    ratios.push_back({case_name, library.name, case_name + "/ours", name});
                }
            }
        }
    }
    return bench_ratio::run(argc, argv, ratios);
}
