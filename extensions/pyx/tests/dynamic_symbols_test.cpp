// The cached schema of a runtime's symbols, built over runtimes uploaded from the in-process simulator: the
// shape of the runtime node and its definitions, when an item is rebuilt, the one change counter, the GetSchema
// part of a path and the merged listing of several runtimes. Compared as JSON text (objects list their members
// by name).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OrvixSrv/Value.h"
#include "dynamic_symbols_helper.h"
#include "json_values.h"
#include "pyx/pyx_result_codes.h"
#include "simulated_plant.h"
#include "upload_info_parser.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::ExtensionResult;
using OrvixSrv::Value;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

constexpr char kConnectError[] = R"({"errors":[{"code":1294,"domain":"OrvixPyx","message":"CONNECT"}]})";

// The sample with its runtime 851 holding only the given types and symbols (JSON array texts).
std::string description_with(std::string const& types, std::string const& symbols) {
    Value description = json_value(sample_description());
    OrvixSrv::ValueRef const runtime = description["devices"][0]["runtimes"][0];
    runtime["types"].set(json_value(types));
    runtime["symbols"].set(json_value(symbols));
    // Without the system's own symbol, the runtime holds just the case's symbols.
    runtime.ensure_object().insert_or_update("application_info", Value(false));
    return json_text(description);
}

// One runtime PLC1 on port 851, uploaded from the simulator, and the schema cache over the extension state.
class DynamicSymbolsTest : public testing::Test {
protected:
    void upload(std::string const& description, uint8_t flags = 0) {
        plant_.reset();  // detaches its router: the new one attaches only after that
        plant_ = std::make_unique<SimulatedPlant>(description);
        state_.set_timeout(OrvixSrv::Timespan(int64_t{5000} * 1000000));
        RuntimeSettings settings;
        settings.name = "PLC1";
        settings.address = kRuntime851;
        settings.flags |= RuntimeFlag::kEnabled | flags;
        RuntimeConfigPtr runtime = state_.get_or_add_runtime("PLC1");
        runtime->set_settings(settings);
        UploadInfoParser parser(state_, std::make_shared<PortPool>());
        UploadOutcome const outcome = parser.upload(runtime, SymbolsChanged::Changed);
        ASSERT_FALSE(outcome.first.failed()) << outcome.first.text;
        runtime_ = outcome.second;
    }

    void set_flags(uint8_t flags) {
        RuntimeSettings settings = runtime_->settings();
        settings.flags = RuntimeFlag::kEnabled | flags;
        runtime_->set_settings(settings);
    }

    // The built item's schema.
    Value schema() {
        DynamicSymbolsHelper::CacheItemPtr const item = helper_.cache_item_for(runtime_, 0);
        EXPECT_EQ(item->result, ExtensionResult());
        return item->copy_schema();
    }

    // The member of the definitions, as text; "<none>" when absent.
    static std::string definition(Value const& schema, std::string const& key) {
        OrvixSrv::ConstValueRef const definitions = OrvixSrv::ConstValueRef(schema)["definitions"];
        return definitions.contains(key) ? json_text(definitions[key]) : "<none>";
    }
    static std::string node(Value const& schema) { return json_text(OrvixSrv::ConstValueRef(schema)["properties"]); }

    std::string get_schema(std::string const& path, ExtensionResult& result) {
        Value target;
        result = helper_.schema_for_path(runtime_->settings(), SplitPath(path), target, 0);
        return json_text(target);
    }

    std::unique_ptr<SimulatedPlant> plant_;
    ExtensionState state_;
    RuntimeConfigPtr runtime_;
    DynamicSymbolsHelper helper_{state_};

    void SetUp() override { helper_.set_domain("OrvixPyx"); }
};

constexpr char kMotor[] =
    R"({"name":"ST_Motor","kind":"struct","members":[{"name":"bOn","type":"BOOL"},{"name":"nSpeed","type":"DINT"}]})";

// Each case uploads a runtime and pins the runtime node's member for MAIN (or the named first part) and the
// definitions the case is about.
TEST_F(DynamicSymbolsTest, symbols_become_nodes_references_and_shared_definitions) {
    struct Case {
        char const* what;
        std::string types;
        std::string symbols;
        uint8_t flags;
        // The runtime's "properties" member (its node's members below it).
        char const* runtime_node;
        // Definition key -> its text, or "<none>".
        std::vector<std::pair<std::string, std::string>> definitions;
    };
    std::string const motor = std::string("[") + kMotor + "]";
    std::string const motor_text =
        R"({"additionalProperties":false,"properties":{"bOn":{"allOf":[{"$ref":"orvix:general#/definitions/BOOL"},)"
        R"({"propertyOrder":1}]},"nSpeed":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},{"propertyOrder":2}]}},)"
        R"("type":"object"})";
    char const* const main_ref =
        R"({"PLC1":{"allowMapping":false,"properties":{"MAIN":{"$ref":"#/definitions/PLC1.MAIN"}},"type":"object"}})";
    Case const cases[] = {
        {"two symbols of one type share its definition, written once", motor,
         R"([{"name":"MAIN.t1","type":"ST_Motor"},{"name":"MAIN.t2","type":"ST_Motor"}])", 0, main_ref,
         {{"PLC1.MAIN", R"({"allowMapping":false,"properties":{"t1":{"$ref":"#/definitions/PLC1.ST_Motor"},)"
                        R"("t2":{"$ref":"#/definitions/PLC1.ST_Motor"}},"type":"object"})"},
          {"PLC1.ST_Motor", motor_text}}},
        {"a first part named like a data type takes the Static key and the type's attributes",
         R"([{"name":"MAIN","kind":"struct","attributes":{"Purpose":"demo"},"members":[{"name":"b","type":"BOOL"}]}])",
         R"([{"name":"MAIN.x","type":"INT"}])", 0,
         R"({"PLC1":{"allowMapping":false,"properties":{"MAIN":{"$ref":"#/definitions/PLC1.MAIN-Static"}},)"
         R"("type":"object"}})",
         {{"PLC1.MAIN-Static", R"({"allowMapping":false,"attributes":{"Purpose":"demo"},"properties":{"x":)"
                               R"({"$ref":"orvix:general#/definitions/INT"}},"type":"object"})"},
          {"PLC1.MAIN", "<none>"}}},
        {"a base type is inline, its comment with it", "[]",
         R"([{"name":"MAIN.n","type":"INT","comment":"the count"}])", 0, main_ref,
         {{"PLC1.MAIN", R"({"allowMapping":false,"properties":{"n":{"allOf":[{"$ref":"orvix:general#/definitions/INT"},)"
                        R"({"comment":"the count"}]}},"type":"object"})"}}},
        {"a commented structure wraps its reference, the definition has no comment", motor,
         R"([{"name":"MAIN.m","type":"ST_Motor","comment":"the pump motor"}])", 0, main_ref,
         {{"PLC1.MAIN", R"({"allowMapping":false,"properties":{"m":{"allOf":[{"comment":"the pump motor"},)"
                        R"({"$ref":"#/definitions/PLC1.ST_Motor"}]}},"type":"object"})"},
          {"PLC1.ST_Motor", motor_text}}},
        {"a BLOB symbol gets no definition on its way", motor,
         R"([{"name":"MAIN.m","type":"ST_Motor","attributes":{"OrvixSymbol.BLOB":""}}])", 0,
         R"({"PLC1":{"allowMapping":false,"properties":{"MAIN":{"properties":{"m":{"allOf":[)"
         R"({"$ref":"orvix:general#/definitions/BINARY"},{"attributes":{"OrvixSymbol.BLOB":""}}]}},"type":"object"}},)"
         R"("type":"object"}})",
         {{"PLC1.MAIN", "<none>"}, {"PLC1.ST_Motor", "<none>"}}},
        {"a leading dot stays on the first part", "[]", R"([{"name":".GVL.x","type":"BOOL"}])", 0,
         R"({"PLC1":{"allowMapping":false,"properties":{".GVL":{"$ref":"#/definitions/PLC1..GVL"}},)"
         R"("type":"object"}})",
         {{"PLC1..GVL", R"({"allowMapping":false,"properties":{"x":{"$ref":"orvix:general#/definitions/BOOL"}},)"
                        R"("type":"object"})"}}},
        {"whitelisted and read-only: the type's key carries both flags, the rest is left out", motor,
         R"([{"name":"MAIN.m","type":"ST_Motor","attributes":{"OrvixSymbol.ShowRecursively":"",)"
         R"("OrvixSymbol.ReadOnly":""}},{"name":"MAIN.n","type":"INT"}])",
         RuntimeFlag::kUseWhitelisting, main_ref,
         {{"PLC1.MAIN",
           R"({"allowMapping":false,"properties":{"m":{"allOf":[{"attributes":{"OrvixSymbol.ReadOnly":"",)"
           R"("OrvixSymbol.ShowRecursively":""}},{"$ref":"#/definitions/PLC1.ST_Motor-ReadOnly-ShowRecursively"}]}},)"
           R"("type":"object"})"},
          {"PLC1.ST_Motor-ReadOnly-ShowRecursively",
           R"({"additionalProperties":false,"properties":{"bOn":{"allOf":[{"$ref":"orvix:general#/definitions/BOOL"},)"
           R"({"propertyOrder":1,"readOnly":true}]},"nSpeed":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},)"
           R"({"propertyOrder":2,"readOnly":true}]}},"readOnly":true,"type":"object"})"},
          {"PLC1.ST_Motor", "<none>"}}},
        {"every symbol skipped: no runtime node and no definitions", "[]",
         R"([{"name":"MAIN.h","type":"INT","attributes":{"OrvixSymbol.Hide":""}}])", 0, "{}", {}},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.what);
        if (runtime_ != nullptr) helper_.invalidate_runtime(runtime_->settings());
        state_.remove_runtime("PLC1", true);
        upload(description_with(row.types, row.symbols), row.flags);
        if (HasFatalFailure()) return;
        Value const built = schema();
        EXPECT_EQ(node(built), row.runtime_node);
        for (auto const& [key, text] : row.definitions) EXPECT_EQ(definition(built, key), text) << key;
        if (row.definitions.empty()) {
            EXPECT_EQ(json_text(OrvixSrv::ConstValueRef(built)["definitions"]), "{}");
        }
    }
}

}  // namespace
}  // namespace OrvixPyx::Testing
