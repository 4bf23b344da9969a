// Normalisation of schema documents: local references made absolute and domain-qualified, the member rewrites
// (numeric bounds, size bounds, option methods, typed defaults, dropped "defaultConfigurable"), qualified
// definition names of a foreign domain, the merging of "allOf", and deep documents walked without recursion.

#include "engine/definition_normalisation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/schema_engine_helpers.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

std::string text_at(ValueNode const* node, std::string_view name) {
    return std::string(Detail::value_get_text(Detail::map_get(node, name)));
}

// An empty optional means that the text is not a local reference and has to stay as it is. Only
// text starting with "#/" is rewritten, so "#" and "#definitions/A" are refused along with
// references that already name a namespace.
TEST(DefinitionNormalisation, rewrite_local_reference_table) {
    struct Case {
        std::string_view text, namespace_id, domain;
        std::optional<std::string> expected;
    };
    // The domain goes in front of the definition name, so "#/definitions/Axis" ends in
    // "Motor-Axis". In other paths it goes right after "#/", giving "Motor-properties/x", and "#/"
    // alone becomes "#/X-". The domain "OrvixSrv" and an empty domain add no prefix; those
    // references only gain the namespace id.
    Case const cases[] = {
        {.text = "#/definitions/Axis",
         .namespace_id = "orvix:motor",
         .domain = "Motor",
         .expected = "orvix:motor#/definitions/Motor-Axis"},
        {.text = "#/properties/x",
         .namespace_id = "orvix:motor",
         .domain = "Motor",
         .expected = "orvix:motor#/Motor-properties/x"},
        {.text = "#/definitions/A",
         .namespace_id = "orvix:server",
         .domain = "OrvixSrv",
         .expected = "orvix:server#/definitions/A"},
        {.text = "#/definitions/A", .namespace_id = "orvix:x", .domain = "", .expected = "orvix:x#/definitions/A"},
        {.text = "#/", .namespace_id = "orvix:x", .domain = "X", .expected = "orvix:x#/X-"},
        {.text = "#", .namespace_id = "orvix:x", .domain = "X", .expected = std::nullopt},
        {.text = "#definitions/A", .namespace_id = "orvix:x", .domain = "X", .expected = std::nullopt},
        {.text = "orvix:x#/definitions/A", .namespace_id = "orvix:x", .domain = "X", .expected = std::nullopt},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(rewrite_local_reference(c.text, c.namespace_id, c.domain), c.expected) << c.text;
    }
}

// One document holds references in each place the walk has to reach: schemas under "properties",
// elements of an "items" vector, and the text lists "$extends" and "$implements" inside
// "attributes".
TEST(DefinitionNormalisation, references_are_made_absolute_everywhere) {
    OwnedNode doc = parse(R"({
        "properties": {"a": {"$ref": "#/definitions/A"}, "b": {"$ref": "orvix:y#/definitions/B"}},
        "items": [{"$ref": "#/definitions/C"}],
        "attributes": {"$extends": ["#/definitions/Base", "orvix:y#/definitions/Other", 5],
                       "$implements": ["#/definitions/Iface"]}})");
    normalise_document(doc.get(), "orvix:x", "X", 0);
    ValueNode const* properties = Detail::map_get(doc.get(), "properties");
    EXPECT_EQ(text_at(Detail::map_get(properties, "a"), "$ref"), "orvix:x#/definitions/X-A");
    EXPECT_EQ(text_at(Detail::map_get(properties, "b"), "$ref"), "orvix:y#/definitions/B");
    ValueNode const* items = Detail::map_get(doc.get(), "items");
    EXPECT_EQ(text_at(Detail::vector_element_at(items, 0), "$ref"), "orvix:x#/definitions/X-C");
    ValueNode const* attributes = Detail::map_get(doc.get(), "attributes");
    // List elements are rewritten one by one in place: the local one changes, the absolute one and
    // the number 5 stay, and the order is kept.
    EXPECT_EQ(json_of(Detail::map_get(attributes, "$extends")),
              R"(["orvix:x#/definitions/X-Base","orvix:y#/definitions/Other",5])");
    EXPECT_EQ(json_of(Detail::map_get(attributes, "$implements")), R"(["orvix:x#/definitions/X-Iface"])");

    OwnedNode server = parse(R"({"$ref": "#/definitions/A"})");
    normalise_document(server.get(), "orvix:server", "OrvixSrv", 0);
    EXPECT_EQ(text_at(server.get(), "$ref"), "orvix:server#/definitions/A");

    // Without a namespace id nothing is rewritten.
    OwnedNode anonymous = parse(R"({"$ref": "#/definitions/A", "attributes": {"$extends": ["#/definitions/B"]}})");
    // The domain "X" is still passed here, so it is the empty namespace id alone that switches the
    // rewriting off, both for "$ref" and for the "$extends" list.
    normalise_document(anonymous.get(), "", "X", 0);
    EXPECT_EQ(json_of(anonymous.get()), R"({"$ref":"#/definitions/A","attributes":{"$extends":["#/definitions/B"]}})");
}

// The byte C3 opens a two-byte UTF-8 sequence that never ends. The text does start with
// "#/definitions/" and would otherwise be rewritten, so only the encoding check keeps it
// unchanged. The node is built directly and inserted, which gets the bad bytes into the document
// without passing them through the JSON parser.
TEST(DefinitionNormalisation, invalid_utf8_reference_is_left_alone) {
    OwnedNode doc = parse(R"({})");
    OwnedNode bad = text_node("#/definitions/\xC3");
    member_insert(doc.get(), "$ref", bad.get());
    normalise_document(doc.get(), "orvix:x", "X", 0);
    EXPECT_EQ(text_at(doc.get(), "$ref"), "#/definitions/\xC3");
}

// Two groups of keywords follow different rules. Size bounds such as "maxLength" or "minItems"
// turn a Double into an Int when it is whole and fits 32 bits, and leave an Int64 alone. Value
// bounds such as "maximum" turn wider integers into a Double when that loses nothing, and leave an
// Int alone.
TEST(DefinitionNormalisation, number_bounds_table) {
    struct Case {
        std::string_view keyword;
        // A plain function pointer is enough because the lambdas capture nothing; each case builds
        // its node only when its turn comes.
        OwnedNode (*make)();
        uint8_t expected_type;
        double expected_value;
    };
    // The edges are exact: -2147483648.0 is the lowest Int and converts, while 2147483648.0 is one
    // above the highest and stays a Double. For "maximum", 2^53 converts, but 2^53 + 1 has no
    // exact Double and stays a UInt64.
    Case const cases[] = {
        {.keyword = "maxLength",
         .make = [] { return double_node(10.0); },
         .expected_type = Detail::kCodeInt,
         .expected_value = 10},
        {.keyword = "maxLength",
         .make = [] { return double_node(10.5); },
         .expected_type = Detail::kCodeDouble,
         .expected_value = 10.5},
        {.keyword = "minItems",
         .make = [] { return double_node(-2147483648.0); },
         .expected_type = Detail::kCodeInt,
         .expected_value = -2147483648.0},
        {.keyword = "maxProperties",
         .make = [] { return double_node(2147483648.0); },
         .expected_type = Detail::kCodeDouble,
         .expected_value = 2147483648.0},
        {.keyword = "maxItems",
         .make = [] { return int64_node(7); },
         .expected_type = Detail::kCodeInt64,
         .expected_value = 7},
        {.keyword = "maximum",
         .make = [] { return uint64_node((1ULL << 53) + 1); },
         .expected_type = Detail::kCodeUInt64,
         .expected_value = 9007199254740993.0},
        {.keyword = "maximum",
         .make = [] { return uint64_node(1ULL << 53); },
         .expected_type = Detail::kCodeDouble,
         .expected_value = 9007199254740992.0},
        {.keyword = "minimum",
         .make = [] { return int64_node(-5); },
         .expected_type = Detail::kCodeDouble,
         .expected_value = -5},
        {.keyword = "exclusiveMaximum",
         .make =
             [] {
                 OwnedNode n;
                 Detail::value_set_uint32(n.get(), 4000000000u);
                 return n;
             },
         .expected_type = Detail::kCodeDouble,
         .expected_value = 4000000000.0},
        {.keyword = "multipleOf",
         .make = [] { return int_node(3); },
         .expected_type = Detail::kCodeInt,
         .expected_value = 3},
        {.keyword = "minLength",
         .make = [] { return int64_node(3); },
         .expected_type = Detail::kCodeInt64,
         .expected_value = 3},
    };
    for (Case const& c : cases) {
        OwnedNode doc = parse("{}");
        OwnedNode value = c.make();
        member_insert(doc.get(), c.keyword, value.get());
        normalise_document(doc.get(), "orvix:x", "X", 0);
        ValueNode const* result = Detail::map_get(doc.get(), c.keyword);
        // The stored type is compared apart from the number, because 10 as an Int and 10.0 as a
        // Double would pass the same value check.
        EXPECT_EQ(result->type_code, c.expected_type) << c.keyword << " " << c.expected_value;
        auto const number = number_of(result);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(number.has_value());
        // Integers are widened to double for one common comparison. 2^53 + 1 rounds to 2^53 here,
        // as does the literal in the table, so for that case only the type check above shows that
        // the value was not converted.
        double const got = number->is_double ? number->real : static_cast<double>(number->integer);
        EXPECT_EQ(got, c.expected_value) << c.keyword;
    }
}

// A bare text becomes a full object with a null "readValue" and version 0.0. An object without a
// version gets 1.0, one with a version keeps it, and a value that is neither text nor object is
// left alone. The two defaults differ, so the forms can't be treated as one.
TEST(DefinitionNormalisation, option_method_forms) {
    OwnedNode doc = parse(R"({
        "properties": {
            "a": {"optionMethod": "readA"},
            "b": {"keyOptionMethod": {"symbol": "readB"}},
            "c": {"optionMethod": {"symbol": "readC", "version": 3}},
            "d": {"optionMethod": 5}}})");
    // Namespace id and domain are both empty, which shows that this rewrite doesn't depend on the
    // one for references.
    normalise_document(doc.get(), "", "", 0);
    ValueNode const* properties = Detail::map_get(doc.get(), "properties");
    ValueNode const* a = Detail::map_get(Detail::map_get(properties, "a"), "optionMethod");
    EXPECT_EQ(a->type_code, Detail::kCodeStruct);
    EXPECT_EQ(json_of(a), R"({"readValue":null,"symbol":"readA","version":0.0})");
    EXPECT_EQ(Detail::map_get(a, "version")->type_code, Detail::kCodeDouble);
    EXPECT_EQ(json_of(Detail::map_get(Detail::map_get(properties, "b"), "keyOptionMethod")),
              R"({"symbol":"readB","version":1.0})");
    EXPECT_EQ(json_of(Detail::map_get(Detail::map_get(properties, "c"), "optionMethod")),
              R"({"symbol":"readC","version":3})");
    EXPECT_EQ(json_of(Detail::map_get(Detail::map_get(properties, "d"), "optionMethod")), "5");
}

// Only a text default of a "date-time" schema is converted, and only if "type" is "string" or
// absent. With "type": "integer", with another format, or with text that doesn't parse as a time,
// the default stays a String, and a null default stays Null. A failed conversion is therefore no
// error and loses nothing.
TEST(DefinitionNormalisation, default_converted_to_format_type) {
    struct Case {
        std::string_view schema;
        uint8_t expected_type;
    };
    Case const cases[] = {
        {R"({"type": "string", "format": "date-time", "default": "2020-01-02T03:04:05Z"})", Detail::kCodeDateTime},
        {R"({"format": "date-time", "default": "2020-01-02T03:04:05Z"})", Detail::kCodeDateTime},
        {R"({"type": "integer", "format": "date-time", "default": "2020-01-02T03:04:05Z"})", Detail::kCodeString},
        {R"({"type": "string", "format": "date-time", "default": "not a time"})", Detail::kCodeString},
        {R"({"type": "string", "format": "email", "default": "a@b"})", Detail::kCodeString},
        {R"({"type": "string", "format": "date-time", "default": null})", Detail::kCodeNull},
    };
    for (Case const& c : cases) {
        OwnedNode doc = parse(c.schema);
        normalise_document(doc.get(), "orvix:x", "X", 0);
        EXPECT_EQ(Detail::map_get(doc.get(), "default")->type_code, c.expected_type) << c.schema;
    }
}

// The member is dropped by name, not by value: true at the top and false in the nested schema both
// go. Without the flag both stay.
TEST(DefinitionNormalisation, default_configurable_dropped_only_with_flag) {
    std::string_view const json =
        R"({"defaultConfigurable": true, "properties": {"a": {"defaultConfigurable": false}}})";
    OwnedNode kept = parse(json);
    normalise_document(kept.get(), "orvix:x", "X", 0);
    EXPECT_EQ(json_of(kept.get()), R"({"defaultConfigurable":true,"properties":{"a":{"defaultConfigurable":false}}})");
    OwnedNode dropped = parse(json);
    normalise_document(dropped.get(), "orvix:x", "X", kNormaliseDropDefaultConfigurable);
    // The nested schema remains as an empty object; only its member is removed.
    EXPECT_EQ(json_of(dropped.get()), R"({"properties":{"a":{}}})");
}

// Definition keys and references have to change together. "Base" is renamed to "Motor-Base", the
// same name that "#/definitions/Base" is rewritten to, so the reference still finds its target. If
// only one side changed, lookups would fail.
TEST(DefinitionNormalisation, foreign_definitions_get_qualified_names) {
    std::string_view const json =
        R"({"definitions": {"Axis": {"$ref": "#/definitions/Base"}, "Base": {"type": "object"}}})";
    OwnedNode foreign = parse(json);
    normalise_for_namespace(foreign.get(), "orvix:motor", "Motor", 0);
    EXPECT_EQ(json_of(foreign.get()), R"({"definitions":{"Motor-Axis":{"$ref":"orvix:motor#/definitions/Motor-Base"},)"
                                      R"("Motor-Base":{"type":"object"}}})");
    // The map with the renamed keys must still be a Struct, which its JSON text alone would not
    // prove.
    EXPECT_EQ(Detail::map_get(foreign.get(), "definitions")->type_code, Detail::kCodeStruct);

    // For the server's own domain neither side gets a prefix, so keys and references agree again;
    // only the namespace id is added.
    OwnedNode server = parse(json);
    normalise_for_namespace(server.get(), "orvix:server", "OrvixSrv", 0);
    EXPECT_EQ(json_of(server.get()),
              R"({"definitions":{"Axis":{"$ref":"orvix:server#/definitions/Base"},"Base":{"type":"object"}}})");
}

// The schema's own members win over those from "allOf": "b" is 1 and 2 in the parts but 3 in the
// schema, and 3 remains. "a" comes from the first part, "c" was there before, and the element 7,
// which is no object, adds nothing. The "allOf" member itself disappears.
TEST(DefinitionNormalisation, all_of_merged_only_with_flag) {
    std::string_view const json = R"({"allOf": [{"a": 1, "b": 1}, {"b": 2}, 7], "b": 3, "c": 4})";
    OwnedNode unmerged = parse(json);
    normalise_for_namespace(unmerged.get(), "orvix:x", "X", 0);
    EXPECT_NE(Detail::map_get(unmerged.get(), "allOf"), nullptr);
    OwnedNode merged = parse(json);
    normalise_for_namespace(merged.get(), "orvix:x", "X", kNormaliseMergeAllOf);
    EXPECT_EQ(json_of(merged.get()), R"({"a":1,"b":3,"c":4})");
}

// Inner lists are merged before the outer ones: the first part becomes x, y and z, and "p" becomes
// {"q":1}, before both are lifted into the outer object. An outer merge done first would bring a
// nested "allOf" up into the result. An "allOf" that is not a vector is kept as an ordinary
// member, and the number 5 is passed over.
TEST(DefinitionNormalisation, flatten_all_of_from_inside_out) {
    OwnedNode doc = parse(R"([
        {"allOf": [{"allOf": [{"x": 1}, {"y": 2}], "z": 3}, {"properties": {"p": {"allOf": [{"q": 1}]}}}]},
        {"allOf": {"not": "a vector"}, "k": 1},
        5])");
    flatten_all_of(doc.get());
    EXPECT_EQ(json_of(doc.get()),
              R"([{"properties":{"p":{"q":1}},"x":1,"y":2,"z":3},{"allOf":{"not":"a vector"},"k":1},5])");
    EXPECT_EQ(Detail::vector_element_at(doc.get(), 0)->type_code, Detail::kCodeStruct);
}

// A document far deeper than any parser accepts, built in memory: both walks finish without deep recursion.
TEST(DefinitionNormalisation, deep_document_is_walked_without_recursion) {
    // Deep enough that a walk using one call frame per level would be likely to exhaust the
    // thread's stack.
    constexpr int kDepth = 100000;
    OwnedNode leaf = parse(R"({"$ref": "#/definitions/A", "allOf": [{"a": 1}]})");
    OwnedNode current = std::move(leaf);
    for (int i = 0; i < kDepth; ++i) {
        OwnedNode parent = parse(R"({"allOf": [{"maxLength": 2.0}]})");
        // Builds from the inside out: the insert takes the value out of the current node, and the
        // new parent then becomes the current node for the next round.
        member_insert(parent.get(), "items", current.get());
        current = std::move(parent);
    }
    // The merge flag is set so that one call runs both walks over the whole chain.
    normalise_for_namespace(current.get(), "orvix:x", "X", kNormaliseMergeAllOf);
    ValueNode const* at = current.get();
    for (int i = 0; i < kDepth; ++i) {
        // Assertions end the test at the first wrong level instead of reporting up to 100000
        // failures. "maxLength" starts inside "allOf" as 2.0, so finding it here as an Int proves
        // that both the merge and the bounds rewrite reached this level.
        ASSERT_EQ(Detail::map_get(at, "allOf"), nullptr);
        ASSERT_EQ(Detail::map_get(at, "maxLength")->type_code, Detail::kCodeInt);
        at = Detail::map_get(at, "items");
    }
    // The innermost schema got both treatments too: its reference is absolute and its "allOf" is
    // merged.
    EXPECT_EQ(json_of(at), R"({"$ref":"orvix:x#/definitions/X-A","a":1})");
}

}  // namespace
}  // namespace OrvixSrv::Schema
