// The schemas of configured symbols as the request path asks for them: the current one or that of one
// version, and what a function symbol is called with.

#include <gtest/gtest.h>

#include <optional>

#include "config/config_handler.h"
#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

constexpr char kSchemaSymbols[] = R"({
    "Obj": {"DOMAIN": "Plc", "MAPPING": "Obj", "SCHEMA": {"type": "object",
        "properties": {"a": {"type": "integer"}, "b": {"type": "string"}}}},
    "Fn": {"DOMAIN": "Plc", "MAPPING": "Fn", "SCHEMA": {"function": true, "writeValue": {"type": "integer"}}},
    "Ver": {"DOMAIN": "Plc", "MAPPING": "Ver", "SCHEMA": {"function": true, "oneOf": [
        {"versions": [1], "type": "integer"}, {"versions": [2], "type": "string"}]}}
})";

class SymbolSchemas : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        ShippedServerConfig::SetUp();
        set_server_value("SYMBOLS", kSchemaSymbols);
        handler_.reload_configured_symbols();
    }

    // SUCCESS when the schema takes the JSON value, else its refusal; FAIL without a schema.
    static ErrorValue verdict(JsonSchemaPtr const& schema, char const* json) {
        if (!schema) return ErrorValue::FAIL;
        return schema->check(ConstValueRef(json_value(json)), 0).result();
    }
};

TEST_F(SymbolSchemas, a_version_selects_that_versions_schema_and_none_the_current_one) {
    struct Case {
        char const* name;
        std::optional<double> version;
        char const* accepted;  // a value the schema found must take, or nullptr when none may be found
        char const* refused;
    };
    Case const cases[] = {
        {"Obj", std::nullopt, R"({"a": 1})", R"({"a": "x"})"},
        // A symbol without versions has its first one, and no other.
        {"Obj", 1.0, R"({"a": 1})", R"({"a": "x"})"},
        {"Obj", 2.0, nullptr, nullptr},
        {"Ver", 1.0, "1", R"("x")"},
        {"Ver", 2.0, R"("x")", "1"},
        {"Nope", std::nullopt, nullptr, nullptr},
        {"Nope", 1.0, nullptr, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.version ? " at " + std::to_string(*c.version) : " current"));
        JsonSchemaPtr const schema = handler_.get_symbol_schema(c.name, c.version);
        if (c.accepted == nullptr) {
            EXPECT_FALSE(schema);
            continue;
        }
        ASSERT_TRUE(schema);
        EXPECT_EQ(verdict(schema, c.accepted), ErrorValue::SUCCESS);
        EXPECT_NE(verdict(schema, c.refused), ErrorValue::SUCCESS);
    }
    // The current schema is the definition's own, not one derived for a version.
    std::optional<SymbolDefinition> const obj = handler_.symbol_definition("Obj");
    ASSERT_TRUE(obj);
    EXPECT_EQ(handler_.get_symbol_schema("Obj", std::nullopt), obj->schema());
    EXPECT_FALSE(handler_.get_symbol_schema(nullptr, std::nullopt));
}

TEST_F(SymbolSchemas, the_write_value_schema_is_a_functions_argument_only) {
    JsonSchemaPtr const argument = handler_.get_write_value_schema("Fn", std::nullopt);
    ASSERT_TRUE(argument);
    EXPECT_EQ(verdict(argument, "5"), ErrorValue::SUCCESS);
    EXPECT_NE(verdict(argument, R"("s")"), ErrorValue::SUCCESS);
    EXPECT_TRUE(handler_.get_write_value_schema("Fn", 1.0));
    // A symbol that is no function, a function without an argument schema, a version the symbol lacks.
    EXPECT_FALSE(handler_.get_write_value_schema("Obj", std::nullopt));
    EXPECT_FALSE(handler_.get_write_value_schema("Ver", 1.0));
    EXPECT_FALSE(handler_.get_write_value_schema("Fn", 2.0));
    EXPECT_FALSE(handler_.get_write_value_schema("Nope", std::nullopt));
}

TEST_F(SymbolSchemas, a_schema_outlives_the_entry_it_came_from) {
    JsonSchemaPtr const schema = handler_.get_symbol_schema("Obj", std::nullopt);
    ASSERT_TRUE(schema);
    set_server_value("SYMBOLS", "{}");
    handler_.reload_configured_symbols();
    EXPECT_FALSE(handler_.get_symbol_schema("Obj", std::nullopt));
    EXPECT_EQ(verdict(schema, R"({"a": 1})"), ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv
