// Compiles schemas and validates values with the schema engine and, in the same run, with valijson, on the
// same documents, so that the engine's speed can be judged against a peer:
//   config  - a configuration schema with definitions, nested properties, references, patterns, enums,
//             arrays and bounds, and a valid configuration of about 400 KB;
//   command - a request schema with anyOf/oneOf branches, tuples and dependencies, and a valid request of a
//             few KB.
// The documents are generated here from a fixed seed, so every run and both libraries see the same bytes.
//
// Compile: ours is compile_schema from the parsed schema document; valijson's is SchemaParser::populateSchema
// from its parsed RapidJSON document. Neither loop includes reading the JSON text, and both build a new
// compiled schema each iteration and release it.
// Validate: ours is validate() on the compiled table (the walk the server runs after the syntax check); the
// peer's is Validator::validate on its Schema with the RapidJSON adapter, without a results collector, by
// one Validator kept across iterations as its users keep it (it caches the regular expressions it has
// compiled). Both validators check the value once in full (every value is valid, so nothing stops early).
// The last lines give the ratios (bench_ratio.h): valijson's time divided by ours.

#include <rapidjson/document.h>

#include <benchmark/benchmark.h>

#include <valijson/adapters/rapidjson_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validator.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_compiler.h"
#include "engine/schema_validation.h"

#include "bench_ratio.h"

namespace {

using OrvixSrv::Schema::OwnedNode;

// A small fixed-seed generator, so the documents do not depend on the standard library's engines.
struct Random {
    // Must start non-zero: xor and shift turn zero into zero, so a zero seed would make each draw
    // zero.
    uint64_t state;
    // One 64-bit xorshift step. Each of the three lines can be undone, so a non-zero state never
    // becomes zero. The new state is also the result, which makes the sequence depend on the seed
    // alone.
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Gives 0 to n - 1, and n must not be zero because it is a divisor. Each call moves the state
    // on, so a draw added or removed in a generator changes the values drawn after it.
    uint64_t below(uint64_t n) { return next() % n; }
};

// config_value() has to satisfy this schema, since documents() aborts on a rejected value.
// Endpoints and the channels object refuse unknown members, so a new endpoint field must be added
// here as well as in the generator, while users and points accept extra ones. The raw string
// passes backslashes through: the two in a pattern are JSON's escape for one, so the regular
// expression sees an escaped dot.
std::string const kConfigSchema = R"json({
  "definitions": {
    "name": {"type": "string", "pattern": "^[A-Za-z][A-Za-z0-9_]{0,31}$"},
    "port": {"type": "integer", "minimum": 1, "maximum": 65535},
    "endpoint": {
      "type": "object",
      "required": ["name", "host", "port", "protocol"],
      "additionalProperties": false,
      "properties": {
        "name": {"$ref": "#/definitions/name"},
        "host": {"type": "string", "minLength": 1, "maxLength": 253, "pattern": "^[a-z0-9.-]+$"},
        "port": {"$ref": "#/definitions/port"},
        "protocol": {"enum": ["tcp", "udp", "tls", "ws", "wss"]},
        "timeout": {"type": "number", "minimum": 0, "maximum": 3600},
        "retries": {"type": "integer", "minimum": 0, "maximum": 10},
        "tags": {"type": "array", "items": {"type": "string", "maxLength": 16}, "uniqueItems": true, "maxItems": 8}
      }
    },
    "user": {
      "type": "object",
      "required": ["name", "roles"],
      "properties": {
        "name": {"$ref": "#/definitions/name"},
        "display": {"type": "string", "maxLength": 64},
        "roles": {"type": "array", "minItems": 1,
                  "items": {"enum": ["admin", "operator", "viewer", "engineer", "auditor"]}},
        "enabled": {"type": "boolean"},
        "quota": {"type": "integer", "minimum": 0, "multipleOf": 1024}
      }
    },
    "scale": {
      "type": "object",
      "required": ["low", "high"],
      "properties": {"low": {"type": "number"}, "high": {"type": "number"}, "unit": {"type": "string"}}
    },
    "channel": {
      "type": "object",
      "required": ["endpoint", "points"],
      "properties": {
        "endpoint": {"$ref": "#/definitions/name"},
        "cycle": {"type": "integer", "minimum": 10, "maximum": 60000},
        "points": {
          "type": "array",
          "maxItems": 1000,
          "items": {
            "type": "object",
            "required": ["address", "kind"],
            "properties": {
              "address": {"type": "string", "pattern": "^[A-Z]{2}[0-9]{1,6}(\\.[0-7])?$"},
              "kind": {"enum": ["bool", "int16", "int32", "float", "double", "string"]},
              "scale": {"$ref": "#/definitions/scale"},
              "deadband": {"type": "number", "minimum": 0}
            }
          }
        }
      }
    }
  },
  "type": "object",
  "required": ["version", "endpoints", "users", "channels"],
  "properties": {
    "version": {"type": "string", "pattern": "^[0-9]+\\.[0-9]+\\.[0-9]+$"},
    "endpoints": {"type": "array", "items": {"$ref": "#/definitions/endpoint"}},
    "users": {"type": "array", "items": {"$ref": "#/definitions/user"}},
    "channels": {
      "type": "object",
      "patternProperties": {"^ch[0-9]+$": {"$ref": "#/definitions/channel"}},
      "additionalProperties": false
    },
    "logging": {
      "type": "object",
      "properties": {
        "level": {"enum": ["trace", "debug", "info", "warning", "error"]},
        "files": {"type": "integer", "minimum": 1, "maximum": 100}
      }
    }
  }
})json";

// oneOf wants exactly one matching branch, and the differing "op" constants keep the three command
// shapes apart. A new shape needs its own constant, or a command could match two branches and be
// rejected. In "args" the first item must be a string, the second an integer, and those after them
// numbers.
std::string const kCommandSchema = R"json({
  "definitions": {
    "target": {"type": "string", "pattern": "^[A-Za-z0-9_.:]+$", "maxLength": 128},
    "write": {"type": "object", "required": ["op", "target", "value"],
              "properties": {"op": {"const": "write"}, "target": {"$ref": "#/definitions/target"},
                             "value": {"anyOf": [{"type": "number"}, {"type": "string"}, {"type": "boolean"}]}}},
    "read": {"type": "object", "required": ["op", "targets"],
             "properties": {"op": {"const": "read"},
                            "targets": {"type": "array", "items": {"$ref": "#/definitions/target"}, "minItems": 1}}},
    "call": {"type": "object", "required": ["op", "target", "args"],
             "properties": {"op": {"const": "call"}, "target": {"$ref": "#/definitions/target"},
                            "args": {"type": "array", "items": [{"type": "string"}, {"type": "integer"}],
                                     "additionalItems": {"type": "number"}}}}
  },
  "type": "object",
  "required": ["id", "commands"],
  "dependencies": {"reply": ["id"]},
  "properties": {
    "id": {"type": "integer", "minimum": 0},
    "reply": {"type": "string"},
    "commands": {"type": "array", "maxItems": 100,
                 "items": {"oneOf": [{"$ref": "#/definitions/write"}, {"$ref": "#/definitions/read"},
                                     {"$ref": "#/definitions/call"}]}}
  }
})json";

// Writes the text by hand, with every random range chosen to lie inside the bounds of
// kConfigSchema. The bulk is 600 endpoints, 400 users and 40 channels of 50 points, so 2,000
// points.
std::string config_value() {
    Random random{0x5eed1234};
    char const* protocols[] = {"tcp", "udp", "tls", "ws", "wss"};
    char const* roles[] = {"admin", "operator", "viewer", "engineer", "auditor"};
    char const* kinds[] = {"bool", "int16", "int32", "float", "double", "string"};
    std::string out = R"({"version": "4.12.3", "logging": {"level": "info", "files": 10}, "endpoints": [)";
    for (int i = 0; i < 600; ++i) {
        // The comma goes before each element but the first, as JSON allows none after the last.
        // The other loops do the same.
        if (i != 0) out += ",";
        // The port is 1 + (0 to 65534), which covers 1 to 65535 exactly. The timeout joins a whole
        // number to ".5", so a draw of 299 gives 299.5. The two tags can't be equal because their
        // prefixes differ, as uniqueItems demands: i = 12 gives "line5" and "zone2".
        out += R"({"name": "ep)" + std::to_string(i) + R"(", "host": "plc)" + std::to_string(random.below(900)) +
               R"(.plant.local", "port": )" + std::to_string(1 + random.below(65535)) + R"(, "protocol": ")" +
               protocols[random.below(5)] + R"(", "timeout": )" + std::to_string(random.below(300)) +
               R"(.5, "retries": )" + std::to_string(random.below(10)) + R"(, "tags": ["line)" + std::to_string(i % 7) +
               R"(", "zone)" + std::to_string(i % 5) + R"("]})";
    }
    out += R"(], "users": [)";
    for (int i = 0; i < 400; ++i) {
        if (i != 0) out += ",";
        // The two roles may come out the same, which is valid because the schema doesn't ask for
        // unique roles. The quota is a multiple of 1024 by construction, from 0 up to 1024 * 4095
        // = 4193280.
        out += R"({"name": "user)" + std::to_string(i) + R"(", "display": "User number )" + std::to_string(i) +
               R"(", "roles": [")" + roles[random.below(5)] + R"(", ")" + roles[random.below(5)] +
               R"("], "enabled": true, "quota": )" + std::to_string(1024 * random.below(4096)) + "}";
    }
    out += R"(], "channels": {)";
    for (int c = 0; c < 40; ++c) {
        if (c != 0) out += ",";
        // Keys run from "ch0" to "ch39" and must keep the form "ch" plus digits, since the schema
        // refuses other members here. The endpoint names "ep0" to "ep39" exist in the list above,
        // though the schema checks only their form.
        out += R"("ch)" + std::to_string(c) + R"(": {"endpoint": "ep)" + std::to_string(c) +
               R"(", "cycle": 250, "points": [)";
        for (int p = 0; p < 50; ++p) {
            if (p != 0) out += ",";
            // An address such as "DB417.3" fits the pattern: two capitals, one to six digits, then
            // a dot and one digit from 0 to 7. That last digit is why the second draw is below 8.
            out += R"({"address": "DB)" + std::to_string(random.below(1000)) + "." + std::to_string(random.below(8)) +
                   R"(", "kind": ")" + kinds[random.below(6)] + R"(", "scale": {"low": 0, "high": )" +
                   std::to_string(random.below(10000)) + R"(, "unit": "bar"}, "deadband": 0.25})";
        }
        out += "]}";
    }
    // Closes the channels object and then the root object.
    out += "}}";
    return out;
}

// Forty commands take the three shapes in turn: 14 writes, 13 reads and 13 calls. Only the writes
// draw a random number.
std::string command_value() {
    Random random{0xc0ffee};
    std::string out = R"({"id": 42, "reply": "client-7", "commands": [)";
    for (int i = 0; i < 40; ++i) {
        if (i != 0) out += ",";
        switch (i % 3) {
        case 0:
            // The value is a number, so it matches the first of the three anyOf alternatives.
            out += R"({"op": "write", "target": "Plant.Line1.Valve)" + std::to_string(i) + R"(", "value": )" +
                   std::to_string(random.below(1000)) + "}";
            break;
        case 1:
            out += R"({"op": "read", "targets": ["Plant.Line2.Temp", "Plant.Line2.Pressure", "Plant.Line3.Flow"]})";
            break;
        // This fills the tuple and goes past it: "now" is the string, 3 the integer, and 1.5 and
        // 2.5 fall under additionalItems.
        default: out += R"({"op": "call", "target": "Plant.Reset", "args": ["now", 3, 1.5, 2.5]})"; break;
        }
    }
    out += "]}";
    return out;
}

// One schema and value pair in all the forms the benchmarks need. The compile loops start from the
// parsed schemas, the validate loops use the compiled schemas with the parsed values, and
// value_text also supplies the byte count for the throughput figures.
struct Documents {
    std::string schema_text;
    std::string value_text;
    OwnedNode schema;
    OwnedNode value;
    rapidjson::Document peer_schema;
    rapidjson::Document peer_value;
    OrvixSrv::Schema::CompiledNodeTableRef table;
    valijson::Schema peer_compiled;
};

// A parse result of zero is success. Anything else ends the program, so a caller may use the node
// without a check of its own.
void read_ours(std::string const& text, OwnedNode& into) {
    std::string error;
    if (static_cast<int>(OrvixSrv::Detail::json_parse(text.data(), text.size(), into.get(), error)) != 0) {
        std::fprintf(stderr, "JSON error: %s\n", error.c_str());
        std::abort();
    }
}

// Builds a pair on first use and returns the same one afterwards. The benchmarks call it before
// their timed loops, which keeps generation, parsing and checking out of the results. The argument
// indexes a two-element array, so it must be 0 or 1. The cache is filled without a lock, which
// suits benchmarks registered for a single thread.
Documents& documents(int which) {
    static Documents* loaded[2] = {nullptr, nullptr};
    if (loaded[which] != nullptr) return *loaded[which];
    // Kept until the process ends, so the references handed out stay valid across benchmarks.
    auto* docs = new Documents;
    docs->schema_text = which == 0 ? kConfigSchema : kCommandSchema;
    docs->value_text = which == 0 ? config_value() : command_value();
    read_ours(docs->schema_text, docs->schema);
    read_ours(docs->value_text, docs->value);
    docs->peer_schema.Parse(docs->schema_text.c_str());
    docs->peer_value.Parse(docs->value_text.c_str());
    // RapidJSON reports a syntax error only through this flag, so it must be asked before the
    // documents are used.
    if (docs->peer_schema.HasParseError() || docs->peer_value.HasParseError()) std::abort();
    // This context ends with the call, while the table compiled with it stays in docs and serves
    // validate_ours later.
    OrvixSrv::Schema::SchemaContext store;
    docs->table = OrvixSrv::Schema::compile_schema(store, docs->schema.get(), docs->schema.get(), "bench");
    valijson::SchemaParser parser;
    valijson::adapters::RapidJsonAdapter schema_adapter(docs->peer_schema);
    parser.populateSchema(schema_adapter, docs->peer_compiled);
    // Both must accept the value, so that both walk all of it.
    OrvixSrv::Schema::ValidationScope scope;
    scope.root = docs->value.get();
    auto error = OrvixSrv::Schema::validate(*docs->table, docs->table->root, docs->value.get(), nullptr,
                                            OrvixSrv::Schema::WalkGuard{}, scope);
    if (error) {
        std::fprintf(stderr, "ours rejects the value: %s at %s\n", error->message.c_str(), error->path.c_str());
        std::abort();
    }
    valijson::Validator validator;
    valijson::adapters::RapidJsonAdapter value_adapter(docs->peer_value);
    // Without a results collector the answer is only yes or no, so the message below can't name
    // the place, unlike the one for our own validator.
    if (!validator.validate(docs->peer_compiled, value_adapter, nullptr)) {
        std::fprintf(stderr, "valijson rejects the value\n");
        std::abort();
    }
    // Stored last, so a non-null entry has been parsed, compiled and accepted by both validators.
    loaded[which] = docs;
    return *docs;
}

// The table is released at the end of each pass, inside the timed loop, so the time covers
// building and freeing.
void compile_ours(benchmark::State& state) {
    Documents& docs = documents(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        OrvixSrv::Schema::SchemaContext store;
        auto table = OrvixSrv::Schema::compile_schema(store, docs.schema.get(), docs.schema.get(), "bench");
        benchmark::DoNotOptimize(table);
    }
}

void compile_valijson(benchmark::State& state) {
    Documents& docs = documents(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Declared inside the loop so that each pass fills an empty schema and also pays for its
        // destruction, as compile_ours does for its table.
        valijson::Schema schema;
        valijson::SchemaParser parser;
        valijson::adapters::RapidJsonAdapter adapter(docs.peer_schema);
        parser.populateSchema(adapter, schema);
        benchmark::DoNotOptimize(schema);
    }
}

void validate_ours(benchmark::State& state) {
    Documents& docs = documents(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // A fresh scope per validation, as the server makes one: a kept scope would answer every branch
        // that failed before from its memo.
        OrvixSrv::Schema::ValidationScope scope;
        scope.root = docs.value.get();
        auto error = OrvixSrv::Schema::validate(*docs.table, docs.table->root, docs.value.get(), nullptr,
                                                OrvixSrv::Schema::WalkGuard{}, scope);
        benchmark::DoNotOptimize(error);
    }
    // The rate is based on the size of the JSON text, although the loop walks the parsed value.
    // The peer uses the same size, so the two rates compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * docs.value_text.size()));
}

void validate_valijson(benchmark::State& state) {
    Documents& docs = documents(static_cast<int>(state.range(0)));
    valijson::adapters::RapidJsonAdapter adapter(docs.peer_value);
    // Separate from the validator in documents(), so its cache of expressions starts empty and
    // fills during the first pass of each run.
    valijson::Validator validator;
    for (auto _ : state) {
        // The result is not tested here, because documents() has already aborted if the peer
        // rejects this value.
        bool valid = validator.validate(docs.peer_compiled, adapter, nullptr);
        benchmark::DoNotOptimize(valid);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * docs.value_text.size()));
}

// Argument 0: config, 1: command.
BENCHMARK(compile_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(compile_valijson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(validate_ours)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(validate_valijson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Pairs the benchmarks by name into four ratios: compile and validate, each for config and
// command.
int main(int argc, char** argv) {
    std::vector<bench_ratio::Ratio> ratios;
    for (char const* step : {"compile", "validate"}) {
        // std::pair deduces plain character pointers from the literals. Both pairs thus have one
        // type, which the braced list needs, even though "config" and "command" differ in length.
        for (auto [argument, document] : {std::pair{"0", "config"}, std::pair{"1", "command"}}) {
            // Must equal the name Google Benchmark builds from function and argument, for example
            // "validate_ours/1". Renaming a benchmark function or changing its Arg values calls
            // for the same change here.
            std::string const ours = std::string(step) + "_ours/" + argument;
            std::string const theirs = std::string(step) + "_valijson/" + argument;
            ratios.push_back({std::string(step) + "/" + document, "valijson", ours, theirs});
        }
    }
    return bench_ratio::run(argc, argv, ratios);
}
