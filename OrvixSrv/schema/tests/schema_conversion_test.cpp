// The conversion passes around validation: clamping, stripping of forbidden members, branch selection by
// copy, required fill through the default provider, record types, "convert" conversions, target types and the
// depth limit; and the two conversion tables on their own.

#include "engine/schema_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_compiler.h"
#include "schema_test_nodes.h"
#include "engine/schema_validation.h"
#include "engine/schema_value_type.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;
using Detail::TypeCode;

constexpr std::string_view kServerNs{"orvix:server"};

struct Outcome {
    std::optional<ValidationError> error;
    OwnedNode value;
};

class SchemaConversion : public ::testing::Test {
protected:
    void SetUp() override {
        OwnedNode document = parse(R"({"definitions": {
            "event": {"type": "object", "required": ["name", "domain"],
                      "properties": {"name": {"type": "string"}, "domain": {"type": "string"}}},
            "deep": {"type": "object", "properties": {
                "n": {"maximum": 100}, "d": {"type": "number"}, "a": {"$ref": "#/definitions/deep"}}}}})");
        store_.namespaces().insert_or_assign(std::string(kServerNs), make_shared_moved(document.get()));
    }

    ValueNode const* document() const { return store_.namespace_document_node(kServerNs); }

    CompiledNodeTableRef compile(ValueNode const* schema) {
        CompiledNodeTableRef table = compile_schema(store_, schema, document(), kServerNs);
        EXPECT_TRUE(table != nullptr);
        return table;
    }

    // Pre-pass (with kValidatePrepare), validation and, when valid, the post-pass, as the entries run them.
    Outcome run(std::string_view schema_json, std::string_view value_json, uint32_t options = kValidatePrepare) {
        OwnedNode const schema = parse(schema_json);
        Outcome outcome{std::nullopt, parse(value_json)};
        CompiledNodeTableRef const table = compile(schema.get());
        if (!table) return outcome;
        DefaultProvider const provider(store_, schema.get(), document(), std::string(kServerNs));
        if ((options & kValidatePrepare) != 0) {
            PathStack path;
            prepare_value(*table, table->root, outcome.value.get(), path, &provider, options, true, 0);
            EXPECT_TRUE(path.empty());
        }
        ValidationScope const scope{outcome.value.get(), options, nullptr, std::nullopt};
        outcome.error = validate(*table, table->root, outcome.value.get(), nullptr, WalkGuard{}, scope);
        if (!outcome.error) {
            post_process(*table, table->root, outcome.value.get(), options,
                         (options & kValidateNoRequiredFill) != 0, 0);
        }
        return outcome;
    }

    SchemaContext store_;
};

TEST_F(SchemaConversion, passes_bring_values_into_shape) {
    struct Case {
        std::string_view schema;
        std::string_view value;
        uint32_t options;
        std::string_view expected;
        std::string_view error;  // empty: valid
    };
    constexpr uint32_t kPrepare = kValidatePrepare;
    Case const cases[] = {
        {R"({"type": "integer", "minimum": 0, "maximum": 100})", "120", kPrepare, "100", ""},
        {R"({"type": "integer", "minimum": 0, "maximum": 100})", "-7", kPrepare, "0", ""},
        {R"({"type": "integer", "minimum": 0, "maximum": 100})", "50", kPrepare, "50", ""},
        {R"({"type": "integer", "minimum": 0, "maximum": 100})", "120", 0, "120", "120<=100"},
        // An exclusive bound clamps onto the bound, which validation then refuses.
        {R"({"type": "integer", "minimum": 0, "exclusiveMinimum": true})", "0", kPrepare, "0", "0>0"},
        {R"({"type": "integer", "minimum": 0, "exclusiveMinimum": true})", "-4", kPrepare, "0", "0>0"},
        // A numeric exclusiveMinimum does not clamp.
        {R"({"type": "integer", "exclusiveMinimum": 5})", "3", kPrepare, "3", "3>5"},
        {R"({"type": "number", "maximum": 1.5})", "3", kPrepare, "1.5", ""},
        {R"({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false})",
         R"({"zz": 2, "a": 1, "b": 3})", kPrepare, R"({"a":1})", ""},
        {R"({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false})",
         R"({"a": 1, "b": 3})", 0, R"({"a":1,"b":3})", "unexpected field 'b'"},
        // Members matched by a pattern are not unknown.
        {R"({"type": "object", "patternProperties": {"^x": {"maximum": 1}}, "additionalProperties": false})",
         R"({"x1": 5, "y": 1})", kPrepare, R"({"x1":1})", ""},
        {R"({"anyOf": [{"type": "integer"}, {"type": "string"}]})", R"("text")", kPrepare, R"("text")", ""},
        {R"({"oneOf": [{"type": "string"}, {"type": "integer", "maximum": 10}]})", "50", kPrepare, "10", ""},
        {R"({"oneOf": [{"type": "string"}, {"type": "integer", "maximum": 10}]})", "true", kPrepare, "true",
         "value matched no oneOf branch, last: Expected int, got bool"},
        {R"({"allOf": [{"maximum": 10}, {"minimum": 20}]})", "50", kPrepare, "20", "20<=10"},
        {R"({"type": "object", "required": ["n"], "properties": {"n": {"type": "integer", "default": 5}}})", "{}",
         kPrepare, R"({"n":5})", ""},
        {R"({"type": "object", "required": ["n"], "properties": {"n": {"type": "integer", "default": 5}}})", "{}",
         kPrepare | kValidateNoRequiredFill, "{}", "missing required field 'n'"},
        // Skipping required members of the top value skips their fill there, not below it.
        {R"({"type": "object", "required": ["n"], "properties": {"n": {"default": 5},
             "in": {"type": "object", "required": ["m"], "properties": {"m": {"default": 6}}}}})",
         R"({"in": {}})", kPrepare | kValidateSkipRequired, R"({"in":{"m":6}})", ""},
        {R"({"type": "array", "items": {"type": "object", "required": ["m"], "properties": {"m": {"default": 6}}}})",
         R"([{}, {"m": 1}])", kPrepare, R"([{"m":6},{"m":1}])", ""},
        // A required member without a schema stays missing.
        {R"({"type": "object", "required": ["q"]})", "{}", kPrepare, "{}", "missing required field 'q'"},
        {R"({"type": "array", "items": [{"maximum": 1}, true], "additionalItems": {"maximum": 2}})", "[5, 5, 5]",
         kPrepare, "[1,5,2]", ""},
        {R"({"type": "number"})", "3", kPrepare, "3.0", ""},
        {R"({"type": ["integer", "number"]})", "3", kPrepare, "3", ""},
        {R"({"convert": "string"})", "true", kPrepare, R"("true")", ""},
        {R"({"convert": "bigint64"})", R"("42")", kPrepare, "42", ""},
    };
    for (Case const& c : cases) {
        Outcome const outcome = run(c.schema, c.value, c.options);
        EXPECT_EQ(json_of(outcome.value.get()), c.expected) << c.schema << " / " << c.value;
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.error) << c.schema << ": " << outcome.error->message;
        } else {
            ASSERT_TRUE(outcome.error) << c.schema;
            EXPECT_EQ(outcome.error->message, c.error) << c.schema;
        }
    }
}

TEST_F(SchemaConversion, number_types_of_clamped_values) {
    Outcome const big = run(R"({"maximum": 5000000000})", "6000000000");
    EXPECT_EQ(big.value->type_code, TypeCode::kCodeInt64);
    EXPECT_EQ(Detail::value_get_int64(big.value.get()), 5000000000);

    // NaN violates every bound and takes it.
    OwnedNode const schema = parse(R"({"type": "number", "minimum": 0})");
    CompiledNodeTableRef const table = compile(schema.get());
    ASSERT_TRUE(table);
    OwnedNode value = double_node(std::numeric_limits<double>::quiet_NaN());
    PathStack path;
    prepare_value(*table, table->root, value.get(), path, nullptr, kValidatePrepare, true, 0);
    EXPECT_EQ(value->type_code, TypeCode::kCodeInt);
    EXPECT_EQ(Detail::value_get_int32(value.get()), 0);
}

TEST_F(SchemaConversion, map_under_the_event_definition_becomes_an_event) {
    Outcome const outcome = run(R"({"$ref": "#/definitions/event"})", R"({"name": "started", "domain": "plc1"})");
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    EXPECT_EQ(outcome.value->type_code, TypeCode::kCodeEvent);
    Detail::NodeText const name =
        Detail::record_text_get(outcome.value.get(), Detail::RecordKind::Event, Detail::RecordField::Name);
    EXPECT_EQ(std::string_view(name.data, name.length - 1), "started");
}

TEST_F(SchemaConversion, type_list_has_no_single_target) {
    OwnedNode const schema = parse(R"({"type": ["integer", "string"]})");
    CompiledNodeTableRef const table = compile(schema.get());
    ASSERT_TRUE(table);
    EXPECT_EQ(table->nodes[table->root].target_type, kSeveralTypeCodes);
    OwnedNode value = int_node(3);
    post_process(*table, table->root, value.get(), 0, false, 0);
    EXPECT_EQ(value->type_code, TypeCode::kCodeInt);
}

TEST_F(SchemaConversion, values_nested_beyond_the_limit_are_left_alone) {
    // Sixty levels of {"n": 120, "d": 7, "a": {...}} under a self-referring schema: whether the compiler keeps
    // the reference node between the levels or not, the levels from 40 on lie beyond the limit.
    OwnedNode value = parse(R"({"n": 120, "d": 7})");
    for (int i = 0; i < 59; ++i) {
        OwnedNode level = parse(R"({"n": 120, "d": 7})");
        member_insert(level.get(), "a", value.get());
        value = std::move(level);
    }
    ValueNode const* deep = Detail::map_get(document(), "definitions");
    deep = Detail::map_get(deep, "deep");
    CompiledNodeTableRef const table = compile(deep);
    ASSERT_TRUE(table);
    PathStack path;
    prepare_value(*table, table->root, value.get(), path, nullptr, kValidatePrepare, true, 0);
    post_process(*table, table->root, value.get(), kValidatePrepare, false, 0);
    EXPECT_TRUE(path.empty());

    ValueNode const* level = value.get();
    int first_untouched = -1;
    for (int i = 0; i < 60; ++i) {
        ValueNode const* n = Detail::map_get(level, "n");
        ValueNode const* d = Detail::map_get(level, "d");
        ASSERT_TRUE(n != nullptr && d != nullptr) << i;
        if (i < 8) {
            EXPECT_EQ(Detail::value_get_int32(n), 100) << i;
            EXPECT_EQ(d->type_code, TypeCode::kCodeDouble) << i;
        }
        if (first_untouched < 0 && Detail::value_get_int32(n) == 120) first_untouched = i;
        // Once a level is left alone, so is everything below it.
        if (first_untouched >= 0 || i >= 40) {
            EXPECT_EQ(Detail::value_get_int32(n), 120) << i;
            EXPECT_EQ(d->type_code, TypeCode::kCodeInt) << i;
        }
        level = Detail::map_get(level, "a");
    }
    EXPECT_GE(first_untouched, 16);
}

// A node parsed from a JSON text (or one of the non-finite doubles); "map:" before the text makes the
// object a Map (the reader makes Structs), "any:" marks the node Any.
OwnedNode node_of(std::string_view json) {
    if (json == "nan") return double_node(std::numeric_limits<double>::quiet_NaN());
    if (json == "+inf") return double_node(std::numeric_limits<double>::infinity());
    if (json == "-inf") return double_node(-std::numeric_limits<double>::infinity());
    if (json.starts_with("map:")) {
        OwnedNode node = parse(json.substr(4));
        EXPECT_TRUE(Detail::value_convert(node.get(), ValueType::Map)) << json;
        return node;
    }
    if (json.starts_with("any:")) {
        OwnedNode node = parse(json.substr(4));
        EXPECT_TRUE(Detail::value_convert(node.get(), ValueType::Any)) << json;
        return node;
    }
    return parse(json);
}

TEST(ConvertToTargetType, follows_the_conversion_table) {
    struct Case {
        std::string_view value;
        uint8_t target;
        bool strict;
        uint8_t type;  // afterwards
        std::string_view text;
    };
    Case const cases[] = {
        {"3", TypeCode::kCodeDouble, false, TypeCode::kCodeDouble, "3.0"},
        {"3", TypeCode::kCodeTimespan, false, TypeCode::kCodeTimespan, ""},
        {"3", TypeCode::kCodeTimespan, true, TypeCode::kCodeInt, "3"},
        {"3", TypeCode::kCodeInt64, false, TypeCode::kCodeInt, "3"},
        {"2.0", TypeCode::kCodeInt, false, TypeCode::kCodeInt, "2"},
        {"3000000000.0", TypeCode::kCodeInt, false, TypeCode::kCodeUInt32, "3000000000"},
        {"-3000000000.0", TypeCode::kCodeInt, true, TypeCode::kCodeInt64, "-3000000000"},
        {"10000000000000000000.0", TypeCode::kCodeInt, false, TypeCode::kCodeUInt64, "10000000000000000000"},
        // 2^63 is chosen for Int64, which refuses it.
        {"9223372036854775808.0", TypeCode::kCodeInt, false, TypeCode::kCodeDouble, ""},
        {"2.5", TypeCode::kCodeInt, false, TypeCode::kCodeDouble, "2.5"},
        {"-1e19", TypeCode::kCodeInt, false, TypeCode::kCodeDouble, ""},
        {"nan", TypeCode::kCodeInt, false, TypeCode::kCodeDouble, ""},
        {R"("42")", TypeCode::kCodeInt64, false, TypeCode::kCodeInt64, ""},
        {R"("42")", TypeCode::kCodeUInt64, true, TypeCode::kCodeUInt64, ""},
        {R"("abc")", TypeCode::kCodeInt64, false, TypeCode::kCodeString, R"("abc")"},
        {R"("2020-01-01T00:00:00Z")", TypeCode::kCodeDateTime, false, TypeCode::kCodeDateTime, ""},
        {R"("true")", TypeCode::kCodeBool, false, TypeCode::kCodeString, R"("true")"},
        {R"("5")", TypeCode::kCodeInt, false, TypeCode::kCodeString, R"("5")"},
        {R"(map:{"a": 1})", TypeCode::kCodeStruct, false, TypeCode::kCodeStruct, R"({"a":1})"},
        {R"({"a": 1})", TypeCode::kCodeMap, false, TypeCode::kCodeMap, R"({"a":1})"},
        // Only a Struct becomes a record.
        {R"(map:{"name": "n", "domain": "d"})", TypeCode::kCodeEvent, false, TypeCode::kCodeMap, ""},
        {R"({"name": "n", "domain": "d"})", TypeCode::kCodeEvent, false, TypeCode::kCodeEvent, ""},
        {"null", TypeCode::kCodeInt, false, TypeCode::kCodeNull, "null"},
        {"true", TypeCode::kCodeInt, false, TypeCode::kCodeBool, "true"},
        {"3", TypeCode::kCodeAny, false, TypeCode::kCodeInt, "3"},
        {"3", kNoTypeCode, false, TypeCode::kCodeInt, "3"},
        {"3", kSeveralTypeCodes, false, TypeCode::kCodeInt, "3"},
        {R"(any:"7")", TypeCode::kCodeInt64, false, TypeCode::kCodeInt64, ""},
    };
    for (Case const& c : cases) {
        OwnedNode value = node_of(c.value);
        convert_to_target_type(c.target, value.get(), c.strict);
        EXPECT_EQ(value->type_code, c.type) << c.value << " -> " << int(c.target);
        if (!c.text.empty()) {
            EXPECT_EQ(json_of(value.get()), c.text) << c.value << " -> " << int(c.target);
        }
    }

    OwnedNode wide = int64_node(5000000000);
    convert_to_target_type(TypeCode::kCodeString, wide.get(), false);
    EXPECT_EQ(json_of(wide.get()), R"("5000000000")");
    OwnedNode any = node_of(R"(any:"7")");
    convert_to_target_type(TypeCode::kCodeAny, any.get(), false);
    EXPECT_EQ(any->any, 1);
}

TEST(ApplyConversion, converts_by_name) {
    struct Case {
        std::string_view value;
        std::string_view name;
        uint8_t type;
        std::string_view text;
    };
    Case const cases[] = {
        {"null", "number", TypeCode::kCodeDouble, "0.0"},
        {"true", "number", TypeCode::kCodeInt, "1"},
        {"false", "number", TypeCode::kCodeInt, "0"},
        {R"("2.5")", "number", TypeCode::kCodeDouble, "2.5"},
        {"3", "number", TypeCode::kCodeDouble, "3.0"},
        {R"("abc")", "number", TypeCode::kCodeString, R"("abc")"},
        {"+inf", "string", TypeCode::kCodeString, R"("Infinity")"},
        {"-inf", "string", TypeCode::kCodeString, R"("-Infinity")"},
        {"nan", "string", TypeCode::kCodeString, R"("NaN")"},
        {"true", "string", TypeCode::kCodeString, R"("true")"},
        {"false", "string", TypeCode::kCodeString, R"("false")"},
        {"null", "string", TypeCode::kCodeString, R"("null")"},
        {"7", "string", TypeCode::kCodeString, R"("7")"},
        {"[1]", "string", TypeCode::kCodeVector, "[1]"},
        {R"("0")", "boolean", TypeCode::kCodeBool, "true"},
        {R"("")", "boolean", TypeCode::kCodeBool, "false"},
        {"null", "boolean", TypeCode::kCodeBool, "false"},
        {"0", "boolean", TypeCode::kCodeBool, "false"},
        {"-2", "boolean", TypeCode::kCodeBool, "true"},
        {"0.0", "boolean", TypeCode::kCodeBool, "false"},
        {"nan", "boolean", TypeCode::kCodeBool, "true"},
        {"false", "boolean", TypeCode::kCodeBool, "false"},
        {"{}", "boolean", TypeCode::kCodeStruct, "{}"},
        {R"("")", "bigint64", TypeCode::kCodeInt64, ""},
        {R"("42")", "bigint64", TypeCode::kCodeInt64, ""},
        {"5", "bigint64", TypeCode::kCodeInt64, ""},
        {"7.0", "bigint64", TypeCode::kCodeInt64, ""},
        {"true", "bigint64", TypeCode::kCodeBool, "true"},
        {"any:5", "bigint64", TypeCode::kCodeInt64, ""},
        {R"("")", "unsignedbigint64", TypeCode::kCodeUInt64, ""},
        {R"("42")", "unsignedbigint64", TypeCode::kCodeUInt64, ""},
        {R"("42")", "bigint", TypeCode::kCodeString, R"("42")"},
        {R"("42")", "Number", TypeCode::kCodeString, R"("42")"},
    };
    for (Case const& c : cases) {
        OwnedNode value = node_of(c.value);
        apply_conversion(value.get(), c.name);
        EXPECT_EQ(value->type_code, c.type) << c.value << " by " << c.name;
        EXPECT_EQ(value->any, 0) << c.value << " by " << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(json_of(value.get()), c.text) << c.value << " by " << c.name;
        }
    }

    OwnedNode empty = text_node("");
    apply_conversion(empty.get(), "bigint64");
    EXPECT_EQ(Detail::value_get_int64(empty.get()), 0);
    OwnedNode answer = text_node("42");
    apply_conversion(answer.get(), "bigint64");
    EXPECT_EQ(Detail::value_get_int64(answer.get()), 42);
    OwnedNode wide = text_node("18446744073709551615");
    apply_conversion(wide.get(), "unsignedbigint64");
    EXPECT_EQ(Detail::value_get_uint64(wide.get()), UINT64_MAX);
}

}  // namespace
}  // namespace OrvixSrv::Schema
