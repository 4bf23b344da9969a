// Reads and writes three JSON documents with the SDK's reader and writer and, in the same run, with three
// peer libraries, so that the speed of the JSON text form can be judged against them:
//   command  - a request of about 2 KB as a web client sends it (compact, members in the client's order);
//   config   - a configuration file of about 500 KB (indented, nested 14 levels deep, many keys);
//   events   - an array of about 5 MB of event records as they are stored (compact).
// The documents are generated here from a fixed seed, so every run and every library sees the same bytes.
//
// Every timed loop has the same shape for every library: one iteration handles the whole document from
// scratch, and the loop keeps nothing from one iteration for the next.
//   read:  build the library's document from the text (into a fresh document object) and destroy it again;
//   write: write the whole document, parsed once before the loop, into a fresh output object, then destroy it.
// What a library keeps by itself between calls stays, as it would in a server: the C heap's free lists for
// all of them, and for the SDK its per-thread cache of released node blocks and its writer's output area
// (at most 1 MiB each), its retained work-stack areas (at most 2 MiB) and its spare region (64 KiB). The check that runs first (below) leaves the heap as any process has it once it
// has handled large documents: glibc then returns freed memory to the system far less eagerly, which
// speeds up every library's large reads.
// Throughput is always counted in bytes of the source document, so the MB/s of two libraries compare their
// times directly even where their texts differ slightly (member order, the form of a double).
// The peers run in their default configuration: RapidJSON's Parse and Writer with the default flags (so no
// UTF-8 check on read or write, which the SDK always makes) and SSE2 enabled as the SDK's code uses it;
// simdjson's dom::parser (a fresh parser per document, as its buffers belong to the document it returns);
// nlohmann::json's parse and dump.

#define RAPIDJSON_SSE2
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <nlohmann/json.hpp>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/value_node.h"

using namespace OrvixSrv::Detail;

namespace {

// ---- Document generation

// splitmix64: a small generator whose sequence is the same on every platform and standard library.
class Random {
public:
    explicit Random(uint64_t seed) noexcept : state_(seed) {}
    uint64_t next() noexcept {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) noexcept { return next() % n; }
    bool one_in(uint64_t n) noexcept { return below(n) == 0; }
    template <class T, std::size_t N>
    T const& pick(T const (&items)[N]) noexcept {
        return items[below(N)];
    }

private:
    uint64_t state_;
};

void append_format(std::string& out, char const* format, auto... args) {
    char buf[256];
    int const n = std::snprintf(buf, sizeof buf, format, args...);
    out.append(buf, static_cast<std::size_t>(n));
}

// A number with a fraction, as sensors and scaled tags deliver them: two to six decimals.
void append_decimal(std::string& out, Random& rng, int64_t range) {
    int const decimals = 2 + static_cast<int>(rng.below(5));
    int64_t scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    int64_t const whole = static_cast<int64_t>(rng.below(static_cast<uint64_t>(range)));
    int64_t const frac = static_cast<int64_t>(rng.below(static_cast<uint64_t>(scale)));
    append_format(out, "%s%" PRId64 ".%0*" PRId64, rng.one_in(4) ? "-" : "", whole, decimals, frac);
}

void append_time(std::string& out, Random& rng, int64_t& seconds) {
    seconds += static_cast<int64_t>(rng.below(5));
    int64_t const day = seconds / 86400;
    int64_t const s = seconds % 86400;
    append_format(out, "\"2024-%02d-%02dT%02d:%02d:%02d.%07dZ\"", static_cast<int>(1 + day / 28 % 12),
                  static_cast<int>(1 + day % 28), static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60), static_cast<int>(rng.below(10000000)));
}

constexpr char const* kDevices[] = {"Motor", "Pump", "Valve", "Conveyor", "Tank", "Heater", "Fan", "Mixer"};
constexpr char const* kSignals[] = {"Speed", "Temperature", "Pressure", "Level", "Current", "Setpoint", "State"};

std::string make_command_document() {
    Random rng(1);
    std::string out = R"({"requestType":"WriteTags","id":"c1d7a5e2-4b1f-4f3a-9c55-1e0f2a3b4c5d",)"
                      R"("clientInfo":{"application":"Operator panel 3","user":"operator","locale":"de-DE"},)"
                      R"("commands":[)";
    for (int i = 0; i < 10; ++i) {
        if (i != 0) out += ',';
        append_format(out, R"({"symbol":"HMI_RT_1::%s_%02d.%s","writeValue":)", rng.pick(kDevices),
                      static_cast<int>(rng.below(40)), rng.pick(kSignals));
        switch (i % 4) {
        case 0: append_decimal(out, rng, 2000); break;
        case 1: append_format(out, "%d", static_cast<int>(rng.below(100000))); break;
        case 2: out += rng.one_in(2) ? "true" : "false"; break;
        default: out += R"("Manual \"override\" by shift B")"; break;
        }
        append_format(out,
                      R"(,"commandOptions":{"timeout":%d,"confirm":%s,"quality":192,"reason":"Setpoint change"},)"
                      R"("sequence":%d,"tags":["line%d","shift-b"]})",
                      static_cast<int>(1000 * (1 + rng.below(10))), rng.one_in(2) ? "true" : "false", 1000 + i,
                      static_cast<int>(rng.below(8)));
    }
    out += R"(],"timeout":30000,"transactional":false})";
    return out;
}

constexpr char const* kConfigKeys[] = {
    "name",        "enabled",    "pollIntervalMs", "timeoutMs",   "retryCount", "scale",
    "offset",      "unit",       "description",    "address",     "port",       "deadband",
    "highLimit",   "lowLimit",   "mode",           "priority",    "logLevel",   "archiveCycle",
    "displayName", "format",     "readOnly",       "substitute",  "startValue", "acquisition",
    "maxBatch",    "connection", "station",        "rack",        "slot",       "protocol",
    "encoding",    "bufferSize", "keepAliveMs",    "compression", "owner",      "comment",
};
constexpr std::size_t kConfigKeyCount = sizeof kConfigKeys / sizeof kConfigKeys[0];
constexpr int kConfigDepth = 14;

void indent(std::string& out, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void append_config_scalar(std::string& out, Random& rng, std::string_view key) {
    switch (rng.below(6)) {
    case 0: append_format(out, "%d", static_cast<int>(rng.below(100000))); break;
    case 1: append_decimal(out, rng, 10000); break;
    case 2: out += rng.one_in(2) ? "true" : "false"; break;
    case 3: append_format(out, "%" PRIu64, uint64_t{1} << 33 | rng.below(uint64_t{1} << 32)); break;
    default:
        append_format(out, "\"%.*s of %s %d\"", static_cast<int>(key.size()), key.data(), rng.pick(kDevices),
                      static_cast<int>(rng.below(100)));
        break;
    }
}

// One object of the configuration: a random selection of distinct keys in a random order, most of them
// scalars, one nested object until the depth is reached and now and then an array.
void append_config_object(std::string& out, Random& rng, int level) {
    std::size_t order[kConfigKeyCount];
    for (std::size_t i = 0; i < kConfigKeyCount; ++i) order[i] = i;
    std::size_t const members = 5 + rng.below(6);
    for (std::size_t i = 0; i < members; ++i) std::swap(order[i], order[i + rng.below(kConfigKeyCount - i)]);
    out += '{';
    for (std::size_t i = 0; i < members; ++i) {
        indent(out, level + 1);
        append_format(out, "\"%s\": ", kConfigKeys[order[i]]);
        append_config_scalar(out, rng, kConfigKeys[order[i]]);
        out += ',';
    }
    if (rng.one_in(3)) {
        indent(out, level + 1);
        out += "\"values\": [";
        std::size_t const n = 4 + rng.below(12);
        for (std::size_t i = 0; i < n; ++i) {
            if (i != 0) out += ", ";
            append_decimal(out, rng, 500);
        }
        out += "],";
    }
    indent(out, level + 1);
    if (level < kConfigDepth) {
        out += "\"settings\": ";
        append_config_object(out, rng, level + 1);
    } else {
        out += "\"settings\": null";
    }
    indent(out, level);
    out += '}';
}

std::string make_config_document() {
    Random rng(2);
    std::string out = "{\n  \"formatVersion\": 3,\n  \"product\": \"Plant configuration\",\n  \"connections\": [";
    for (int i = 0; out.size() < 500 * 1000; ++i) {
        if (i != 0) out += ',';
        indent(out, 2);
        append_config_object(out, rng, 2);
    }
    out += "\n  ]\n}\n";
    return out;
}

constexpr char const* kDomains[] = {"Alarming", "Diagnostics", "Security", "Runtime"};
constexpr char const* kEventNames[] = {"Overtemperature", "HighPressure",   "LowLevel", "MotorFault",
                                       "LoginFailed",     "Übertemperatur", "DoorOpen", "CommunicationLost"};

std::string make_event_document() {
    Random rng(3);
    std::string out = "[";
    int64_t seconds = 5 * 86400;
    for (int i = 0; out.size() < 5 * 1000 * 1000; ++i) {
        if (i != 0) out += ',';
        append_format(out, R"({"domain":"%s","name":"%s_%02d.%s","payload":{"severity":%d,"parameters":{)",
                      rng.pick(kDomains), rng.pick(kDevices), static_cast<int>(rng.below(40)), rng.pick(kEventNames),
                      static_cast<int>(1 + rng.below(4)));
        out += R"("value":)";
        append_decimal(out, rng, 200);
        out += R"(,"limit":)";
        append_format(out, "%d.0", static_cast<int>(50 + rng.below(100)));
        append_format(out, R"(,"unit":"%s","tag":"HMI_RT_1::%s_%02d.%s","acknowledged":%s,"count":%d},)",
                      rng.one_in(3) ? "°C" : "bar", rng.pick(kDevices), static_cast<int>(rng.below(40)),
                      rng.pick(kSignals), rng.one_in(2) ? "true" : "false", static_cast<int>(rng.below(1000)));
        out += R"("timeRaised":)";
        append_time(out, rng, seconds);
        out += R"(},"timeReceived":)";
        append_time(out, rng, seconds);
        out += '}';
    }
    out += ']';
    return out;
}

struct Document {
    Document(char const* n, std::string t) : name(n), text(std::move(t)), padded(text) {}
    char const* name;
    std::string text;
    simdjson::padded_string padded;  // simdjson reads only from a buffer with padding behind the text
};

Document* documents() {
    static Document docs[] = {
        {"command", make_command_document()},
        {"config", make_config_document()},
        {"events", make_event_document()},
    };
    return docs;
}
constexpr int kDocumentCount = 3;

[[noreturn]] void fail(char const* what, char const* document) {
    std::fprintf(stderr, "json_bench: %s (%s)\n", what, document);
    std::exit(1);
}

// Every library must read every document, and the SDK's text and RapidJSON's must read back to the SDK's
// tree, so that all of them measurably handle the same data.
void check_documents() {
    for (int d = 0; d < kDocumentCount; ++d) {
        Document& doc = documents()[d];
        ValueNode tree;
        std::string error;
        if (json_parse(doc.text.data(), doc.text.size(), &tree, error) != OrvixSrv::ErrorValue::SUCCESS) {
            fail(error.c_str(), doc.name);
        }
        std::string ours;
        if (json_encode(&tree, 0, ours) != OrvixSrv::ErrorValue::SUCCESS) fail("SDK encode failed", doc.name);

        rapidjson::Document rj;
        rj.Parse(doc.text.data(), doc.text.size());
        if (rj.HasParseError()) fail("RapidJSON parse failed", doc.name);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        rj.Accept(writer);

        for (std::string_view text : {std::string_view(ours), std::string_view(buffer.GetString(), buffer.GetSize())}) {
            ValueNode again;
            if (json_parse(text.data(), text.size(), &again, error) != OrvixSrv::ErrorValue::SUCCESS) {
                fail(error.c_str(), doc.name);
            }
            if (!value_equals(&tree, &again)) fail("written text reads back to another tree", doc.name);
            value_drop(&again);
        }
        value_drop(&tree);

        simdjson::dom::parser parser;
        simdjson::dom::element element;
        if (parser.parse(doc.padded).get(element) != simdjson::SUCCESS) fail("simdjson parse failed", doc.name);
        if (nlohmann::json::parse(doc.text, nullptr, false).is_discarded()) fail("nlohmann parse failed", doc.name);
        std::printf("document %-8s %9zu bytes\n", doc.name, doc.text.size());
    }
}

void set_bytes(benchmark::State& state, Document const& doc) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.text.size()));
}

// ---- Reads: build the library's document from the text, then destroy it.

void read_ours(benchmark::State& state, Document const& doc) {
    for (auto _ : state) {
        ValueNode tree;
        std::string error;
        json_parse(doc.text.data(), doc.text.size(), &tree, error);
        benchmark::DoNotOptimize(tree);
        value_drop(&tree);
    }
    set_bytes(state, doc);
}

void read_rapidjson(benchmark::State& state, Document const& doc) {
    for (auto _ : state) {
        rapidjson::Document document;
        document.Parse(doc.text.data(), doc.text.size());
        benchmark::DoNotOptimize(document);
    }
    set_bytes(state, doc);
}

void read_simdjson(benchmark::State& state, Document const& doc) {
    for (auto _ : state) {
        simdjson::dom::parser parser;
        simdjson::dom::element element;
        auto const error = parser.parse(doc.padded).get(element);
        benchmark::DoNotOptimize(error);
        benchmark::DoNotOptimize(element);
    }
    set_bytes(state, doc);
}

void read_nlohmann(benchmark::State& state, Document const& doc) {
    for (auto _ : state) {
        nlohmann::json document = nlohmann::json::parse(doc.text);
        benchmark::DoNotOptimize(document);
    }
    set_bytes(state, doc);
}

// ---- Writes: the document is read once; each iteration writes all of it into a fresh output object.

void write_ours(benchmark::State& state, Document const& doc) {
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

void write_rapidjson(benchmark::State& state, Document const& doc) {
    rapidjson::Document document;
    document.Parse(doc.text.data(), doc.text.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        document.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    set_bytes(state, doc);
}

void write_nlohmann(benchmark::State& state, Document const& doc) {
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
    using Run = void (*)(benchmark::State&, Document const&);
    struct Library {
        char const* name;
        Run read;
        Run write;
    };
    static constexpr Library kLibraries[] = {
        {"ours", read_ours, write_ours},
        {"rapidjson", read_rapidjson, write_rapidjson},
        {"simdjson", read_simdjson, nullptr},
        {"nlohmann", read_nlohmann, write_nlohmann},
    };
    // Grouped by document and direction, so that the rows to compare stand next to each other.
    for (int d = 0; d < kDocumentCount; ++d) {
        Document const& doc = documents()[d];
        for (int direction = 0; direction < 2; ++direction) {
            for (Library const& library : kLibraries) {
                Run const run = direction == 0 ? library.read : library.write;
                if (run == nullptr) continue;
                std::string const name =
                    std::string(direction == 0 ? "read/" : "write/") + doc.name + "/" + library.name;
                benchmark::RegisterBenchmark(name.c_str(), [run, &doc](benchmark::State& state) {
                    run(state, doc);
                })->Unit(benchmark::kMicrosecond);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
