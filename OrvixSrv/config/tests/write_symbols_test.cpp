// Writing the server's SYMBOLS: the write goes through the change flow into the server's "default"
// configuration, committed synchronously unless a collect target takes the change set, and the caller gets
// the written value back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::config_text;
using Testing::json_text;
using Testing::json_value;
using Testing::load_domain;

constexpr std::string_view kSymbolWriteServerSchema = R"({
    "type": "object",
    "properties": {
        "SYMBOLS": {"type": "object", "additionalProperties": {
            "type": "object", "properties": {"ACCESS": {"type": "integer"}, "MAPPING": {"type": "string"}}}},
        "USERSELECTTYPE": {"type": "integer"}
    }
})";

constexpr char kServerStart[] = R"({"SYMBOLS": {"Old.Sym": {"ACCESS": 3}}, "USERSELECTTYPE": 1})";
constexpr char kSymbols[] = R"({"Ext.Sym": {"ACCESS": 1, "MAPPING": "Read"}})";

class WriteSymbols : public ::testing::Test {
protected:
    void SetUp() override {
        schema_ = compile_schema(host_.schemas, kSymbolWriteServerSchema);
        ASSERT_TRUE(schema_);
        handler_.set_flow_host(&host_);
        load_domain(handler_, host_.schemas, "OrvixSrv", schema_, kServerStart);
    }

    std::string symbols_stored() {
        Value value;
        handler_.get_value(ValueRef(value), "SYMBOLS", "OrvixSrv");
        return json_text(value);
    }

    Testing::FakeFlowHost host_;
    ConfigHandler handler_;
    JsonSchemaPtr schema_;
};

TEST_F(WriteSymbols, LandInTheServerConfigurationAndAreGivenBack) {
    struct Case {
        char const* name;
        bool collect;
    };
    for (Case const c : {Case{"committed", false}, Case{"collected", true}}) {
        SCOPED_TRACE(c.name);
        load_domain(handler_, host_.schemas, "OrvixSrv", schema_, kServerStart);
        host_.committer_ext.calls.clear();
        Value symbols = json_value(kSymbols);
        ChangeSet collected;
        ISymbolStorage& storage = handler_;
        ErrorValue const result =
            c.collect ? handler_.write_symbols(symbols, &collected) : storage.write_symbols(symbols);
        EXPECT_EQ(result, ErrorValue::SUCCESS);
        EXPECT_EQ(json_text(symbols), json_text(json_value(kSymbols)));
        // Only SYMBOLS changes, and the new entry takes the schema's types.
        Value whole = json_value(config_text(handler_, "OrvixSrv"));
        EXPECT_EQ(whole["USERSELECTTYPE"].get_int32(), 1);
        EXPECT_EQ(json_value(symbols_stored())["Ext.Sym"], json_value(R"({"ACCESS": 1, "MAPPING": "Read"})"));

        auto const calls = host_.committer_ext.recorded();
        if (c.collect) {
            // The caller commits what was collected.
            EXPECT_TRUE(calls.empty());
            EXPECT_FALSE(collected.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].domain, "OrvixSrv");
            EXPECT_EQ(host_.posted.load(), 0);
        }
    }
}

TEST_F(WriteSymbols, TheFailureOfTheRunIsTheResult) {
    // A synchronous commit that fails is the write's result; the caller still gets its value back.
    host_.committer_ext.answer = ResultPair(ErrorValue::STORAGE_WRITE, "refused");
    Value symbols = json_value(kSymbols);
    EXPECT_EQ(handler_.write_symbols(symbols), ErrorValue::STORAGE_WRITE);
    EXPECT_EQ(json_text(symbols), json_text(json_value(kSymbols)));

    // A value the schema refuses changes nothing.
    host_.committer_ext.answer = ResultPair();
    std::string const before = symbols_stored();
    Value wrong = json_value(R"({"Ext.Sym": {"ACCESS": "high"}})");
    EXPECT_NE(handler_.write_symbols(wrong), ErrorValue::SUCCESS);
    EXPECT_EQ(symbols_stored(), before);
    EXPECT_EQ(json_text(wrong), R"({"Ext.Sym":{"ACCESS":"high"}})");

    // Without the server's configuration there is nothing to write into.
    ConfigHandler unloaded;
    unloaded.set_flow_host(&host_);
    EXPECT_EQ(unloaded.write_symbols(symbols), ErrorValue::EXTENSION_CONFIG);
    // Without the host no domain has an extension GUID.
    ConfigHandler alone;
    EXPECT_EQ(alone.write_symbols(symbols), ErrorValue::EXTENSION_CONFIG);
    EXPECT_EQ(json_text(symbols), json_text(json_value(kSymbols)));
}

}  // namespace
}  // namespace OrvixSrv
