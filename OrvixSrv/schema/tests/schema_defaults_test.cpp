// Defaults composed from schema documents: "default" and "const", references and their cycles, the
// combination rules of allOf/oneOf/anyOf, required and all-member filling, the type fix-up, array fills with
// item defaults, enums, additionalProperties fills, the depth limit, the refused huge array fill, and the
// provider that the pre-pass asks for missing members.

#include "engine/schema_defaults.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;
using Detail::TypeCode;

// The fixture holds a schema store with two small namespace documents, and its compose() helper
// sends one schema text through compose_default(). Tests that need to look at the walk itself, or
// that bring their own document for "#" references, call compose_default() directly with the same
// store.
class SchemaDefaults : public ::testing::Test {
protected:
    void SetUp() override {
        // The definitions cover the ways a reference can go: "loop" refers to itself, "node"
        // requires a member of its own kind, and "far" leads into another namespace. "int" has a
        // type but no default, so a reference to it shows that a "default" standing next to the
        // "$ref" is not used as a fallback.
        add(kServerNs, R"({"definitions": {
            "two": {"type": "integer", "default": 2},
            "int": {"type": "integer"},
            "loop": {"$ref": "#/definitions/loop"},
            "node": {"type": "object", "required": ["next"], "properties": {"next": {"$ref": "#/definitions/node"}}},
            "far": {"$ref": "orvix:general#/definitions/g"}}})");
        // "g" refers on to "#/definitions/h", which exists in this document and not in the server
        // one. The text "from general" can therefore come out only if the "#" is resolved in the
        // document that holds the reference, not in the one where the walk started.
        add(kGeneralNs, R"({"definitions": {
            "g": {"$ref": "#/definitions/h"},
            "h": {"type": "string", "default": "from general"}}})");
        // References starting with "#" in the composed schemas resolve in this document. The
        // lookup has to follow the add() of kServerNs, and a test that registered that namespace
        // again would have to fetch the document anew.
        context_.document = store_.namespace_document_node(kServerNs);
    }

    // Registering an id a second time replaces the whole document and merges nothing.
    // DefaultProviderTest relies on this to give the general namespace other definitions.
    void add(std::string_view id, std::string_view json) {
        OwnedNode document = parse(json);
        store_.namespaces().insert_or_assign(std::string(id), make_shared_moved(document.get()));
    }

    // Each call starts a new walk at depth 0, so neither the fill budget nor the reference stack
    // carries over from one case to the next. The parsed schema is local and gone when the caller
    // reads the result, so the composed value must not point into it.
    DefaultResult compose(std::string_view json, bool all_members = false) {
        OwnedNode const schema = parse(json);
        DefaultsWalk walk{store_, {}};
        DefaultResult result = compose_default(walk, context_, schema.get(), kServerNs, all_members, 0);
        // Every reference entered must have been left again, also when the walk ended in a cycle,
        // an unresolved target or an error. An entry left behind would make a later use of the
        // same definition look like a cycle.
        EXPECT_TRUE(walk.reference_stack.empty());
        return result;
    }

    // Declared before context_, whose document comes from this store, so that the store is
    // destroyed after it.
    SchemaContext store_;
    LookupContext context_;
};

// Each case checks the value as JSON text, the flag that tells whether a "default" decided it, and
// that no engine error came up. Unresolved and circular references are among the cases, so they
// count as "no default" and give null, not an error.
TEST_F(SchemaDefaults, composes_the_documented_cases) {
    struct Case {
        std::string_view schema;
        // When set, optional properties are filled as well as required ones. The cases show three
        // kinds that stay out unless required: a string with a "pattern", a property with
        // "allowImplicitAccess": false, and one marked "function": true.
        bool all_members;
        // The keys have to be written in sorted order: the case that requires "p" before "f" still
        // expects {"f":0,"p":0}.
        std::string_view expected;
        // True when a "default" took part at the level of the schema itself, through its reference
        // or through a chosen branch. Defaults of single members do not set it: {"a":1} built from
        // a required "a" with default 1 stays false. Neither does "const" or "enum" alone, but a
        // default that one of them overrides still counts.
        bool explicit_default;
    };
    // The branch rules are easiest to read side by side. A default inside anyOf replaces the
    // schema's own, so 1 with a branch of 2 gives 2, while under allOf the schema's own 1 stays.
    // In oneOf a branch with a default wins over a later one without, and if no branch has one,
    // the last gives the value: integer then string gives "". With "default": [1, "x"] and integer
    // items of default 3, the "x" does not convert and becomes 3, hence [1,3].
    Case const cases[] = {
        // A null default is a decision of its own, not "no default".
        {.schema = R"({"default": null, "type": "integer"})",
         .all_members = false,
         .expected = "null",
         .explicit_default = true},
        {.schema = R"({"default": 5, "const": 7})", .all_members = false, .expected = "7", .explicit_default = true},
        {.schema = R"({"const": 7})", .all_members = false, .expected = "7", .explicit_default = false},
        // A reference decides alone; the schema's own default is ignored.
        {.schema = R"({"$ref": "#/definitions/two", "default": 1})",
         .all_members = false,
         .expected = "2",
         .explicit_default = true},
        {.schema = R"({"$ref": "#/definitions/int", "default": 1})",
         .all_members = false,
         .expected = "0",
         .explicit_default = false},
        {.schema = R"({"$ref": "#/definitions/nowhere", "default": 1})",
         .all_members = false,
         .expected = "null",
         .explicit_default = false},
        {.schema = R"({"$ref": "#/definitions/loop"})",
         .all_members = false,
         .expected = "null",
         .explicit_default = false},
        {.schema = R"({"$ref": "#/definitions/far"})",
         .all_members = false,
         .expected = R"("from general")",
         .explicit_default = true},
        // The cycle through the property ends there: the member stays without a default.
        {.schema = R"({"$ref": "#/definitions/node"})",
         .all_members = false,
         .expected = R"({"next":null})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "required": ["a"],
             "properties": {"a": {"default": 1}, "b": {"default": 2}}})",
         .all_members = false,
         .expected = R"({"a":1})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "required": ["a"],
             "properties": {"a": {"default": 1}, "b": {"default": 2}}})",
         .all_members = true,
         .expected = R"({"a":1,"b":2})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "properties": {"p": {"type": "string", "pattern": "^x"}}})",
         .all_members = true,
         .expected = "{}",
         .explicit_default = false},
        {.schema = R"({"type": "object", "required": ["p"], "properties": {"p": {"type": "string", "pattern": "^x"}}})",
         .all_members = true,
         .expected = R"({"p":""})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "properties": {"p": {"type": "integer", "allowImplicitAccess": false},
             "f": {"type": "integer", "function": true}, "k": {"type": "integer"}}})",
         .all_members = true,
         .expected = R"({"k":0})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "required": ["p", "f"], "properties": {
             "p": {"type": "integer", "allowImplicitAccess": false}, "f": {"type": "integer", "function": true}}})",
         .all_members = false,
         .expected = R"({"f":0,"p":0})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "default": {"a": 9}, "required": ["a", "b"],
             "properties": {"a": {"default": 1}, "b": {"default": 2}}})",
         .all_members = false,
         .expected = R"({"a":9,"b":2})",
         .explicit_default = true},
        {.schema = R"({"type": "array", "minItems": 2, "items": {"type": "integer", "default": 3}})",
         .all_members = false,
         .expected = "[3,3]",
         .explicit_default = false},
        {.schema =
             R"({"type": "array", "minItems": 2.0, "default": [1, "x"], "items": {"type": "integer", "default": 3}})",
         .all_members = false,
         .expected = "[1,3]",
         .explicit_default = true},
        {.schema = R"({"type": "array", "minItems": 2})",
         .all_members = false,
         .expected = "[null,null]",
         .explicit_default = false},
        {.schema = R"({"type": "array", "minItems": -3})",
         .all_members = false,
         .expected = "[]",
         .explicit_default = false},
        {.schema = R"({"enum": ["first", "second"]})",
         .all_members = false,
         .expected = R"("first")",
         .explicit_default = false},
        {.schema = R"({"type": "string", "default": "zzz", "enum": ["first", "second"]})",
         .all_members = false,
         .expected = R"("first")",
         .explicit_default = true},
        {.schema = R"({"type": "string", "default": "second", "enum": ["first", "second"]})",
         .all_members = false,
         .expected = R"("second")",
         .explicit_default = true},
        {.schema = R"({"oneOf": [{"type": "integer"}, {"type": "string"}]})",
         .all_members = false,
         .expected = R"("")",
         .explicit_default = false},
        {.schema = R"({"oneOf": [{"type": "integer", "default": 1}, {"type": "string"}]})",
         .all_members = false,
         .expected = "1",
         .explicit_default = true},
        {.schema = R"({"oneOf": []})", .all_members = false, .expected = "null", .explicit_default = false},
        {.schema = R"({"default": 1, "anyOf": [{"default": 2}]})",
         .all_members = false,
         .expected = "2",
         .explicit_default = true},
        {.schema = R"({"default": 1, "allOf": [{"$ref": "#/definitions/two"}]})",
         .all_members = false,
         .expected = "1",
         .explicit_default = true},
        // Non-explicit object results of allOf branches are merged.
        {.schema = R"({"allOf": [{"type": "object", "required": ["a"], "properties": {"a": {"default": 1}}},
                       {"type": "object", "required": ["b"], "properties": {"b": {"default": 2}}}]})",
         .all_members = false,
         .expected = R"({"a":1,"b":2})",
         .explicit_default = false},
        {.schema = R"({"type": "object", "default": {"m": {}}, "required": ["p"],
             "properties": {"p": {"type": "object", "default": {}}},
             "additionalProperties": {"type": "object", "required": ["x"], "properties": {"x": {"default": 0}}}})",
         .all_members = false,
         .expected = R"({"m":{"x":0},"p":{}})",
         .explicit_default = true},
        {.schema = R"({"type": "null"})", .all_members = false, .expected = "null", .explicit_default = false},
        {.schema = R"({"type": "boolean"})", .all_members = false, .expected = "false", .explicit_default = false},
        {.schema = R"({"title": "nothing"})", .all_members = false, .expected = "null", .explicit_default = false},
    };
    for (Case const& c : cases) {
        DefaultResult const result = compose(c.schema, c.all_members);
        EXPECT_EQ(json_of(result.value.get()), c.expected) << c.schema;
        EXPECT_EQ(result.explicit_default, c.explicit_default) << c.schema;
        // A wrong value and an engine error are reported separately, because a failed default also
        // carries Null and would otherwise pass for a case that expects "null".
        EXPECT_FALSE(result.engine_error) << c.schema;
    }
}

// JSON text does not show every difference in type: a struct and a map both print as an object.
// These cases therefore compare the type code of the composed node.
TEST_F(SchemaDefaults, result_takes_the_type_the_schema_prescribes) {
    struct Case {
        std::string_view schema;
        uint8_t type;
    };
    Case const cases[] = {
        // The allOf branch default is converted to the type of the whole schema.
        {R"({"type": "number", "allOf": [{"default": 5}]})", TypeCode::kCodeDouble},
        {R"({"type": "number", "default": 3})", TypeCode::kCodeDouble},
        {R"({"type": "number"})", TypeCode::kCodeDouble},
        {R"({"type": "integer"})", TypeCode::kCodeInt},
        // A default that does not convert is replaced by the empty value of the type.
        {R"({"type": "integer", "default": "abc"})", TypeCode::kCodeInt},
        {R"({"type": "string", "format": "date-time", "default": "2020-01-01T00:00:00Z"})", TypeCode::kCodeDateTime},
        {R"({"type": "object"})", TypeCode::kCodeStruct},
        {R"({"type": "object", "additionalProperties": true})", TypeCode::kCodeMap},
        {R"({"type": "array"})", TypeCode::kCodeVector},
    };
    for (Case const& c : cases) {
        DefaultResult const result = compose(c.schema);
        EXPECT_EQ(result.value->type_code, c.type) << c.schema;
    }
    // The type code alone would not show what took the place of "abc", so the value is checked
    // too: it is the empty integer, 0.
    DefaultResult const unconvertible = compose(R"({"type": "integer", "default": "abc"})");
    EXPECT_EQ(Detail::value_get_int32(unconvertible.value.get()), 0);
    // The branch has no type of its own, so its 5 becomes a double only when the outer "number" is
    // applied to the combined result. The conversion must keep the value and not fall back to an
    // empty 0.0.
    DefaultResult const five = compose(R"({"type": "number", "allOf": [{"default": 5}]})");
    EXPECT_EQ(Detail::value_get_double(five.value.get()), 5.0);
}

TEST_F(SchemaDefaults, boolean_schema_and_deep_nesting_compose_nothing) {
    // A schema may be a plain boolean, which has no members to read a default from. It composes
    // Null without claiming that a default was given.
    OwnedNode const boolean = parse("true");
    DefaultsWalk walk{store_, {}};
    DefaultResult const result = compose_default(walk, context_, boolean.get(), kServerNs, false, 0);
    EXPECT_EQ(result.value->type_code, TypeCode::kCodeNull);
    EXPECT_FALSE(result.explicit_default);

    // 300 nested objects, each requiring "a" (built in memory: the JSON reader refuses such nesting). The levels
    // down to depth 256 are composed; the member at depth 257 stays without a default.
    OwnedNode nested = parse(R"({"default": 1})");
    // The schema is built from the inside out, each round wrapping what exists so far as the
    // member "a" of a new object. The insert has to come before the assignment, since the
    // assignment gives up the node that nested held until then.
    for (int i = 0; i < 300; ++i) {
        OwnedNode level = parse(R"({"type": "object", "required": ["a"], "properties": {}})");
        member_insert(Detail::map_get(level.get(), "properties"), "a", nested.get());
        nested = std::move(level);
    }
    DefaultsWalk deep_walk{store_, {}};
    DefaultResult const deep = compose_default(deep_walk, context_, nested.get(), kServerNs, false, 0);
    ValueNode const* level = deep.value.get();
    int filled = 0;
    // The walk down ends at the first node without an "a", which here is the Null left at the
    // depth limit. It relies on map_get() giving null for a node that is not a map.
    while (ValueNode const* next = Detail::map_get(level, "a")) {
        ++filled;
        level = next;
    }
    // The root is composed at depth 0 and its "a" at depth 1, so the objects at depths 0 to 256
    // each add one member: 257 in all, the last of them Null. Without the limit the count would be
    // 300 and the innermost value 1.
    EXPECT_EQ(filled, 257);
    EXPECT_EQ(level->type_code, TypeCode::kCodeNull);
}

// The smallest refused count, 1048577, is one above the limit that
// fill_up_to_the_limit_still_composes accepts. The very large counts must not be narrowed before
// the check: 4000000000 cut to a signed 32-bit number is -294967296, and a negative minItems gives
// an empty array, so the refusal would be lost.
TEST_F(SchemaDefaults, huge_min_items_fails_the_default_instead_of_allocating) {
    struct Case {
        std::string_view schema;
        bool fails;
    };
    Case const cases[] = {
        {R"({"type": "array", "minItems": 1048577})", true},
        {R"({"type": "array", "minItems": 9007199254740991})", true},
        {R"({"type": "array", "minItems": 4000000000, "items": {"default": 1}})", true},
        // Nested anywhere, the error reaches the top.
        {R"({"type": "object", "required": ["a"], "properties": {"a": {"type": "array", "minItems": 2000000}}})", true},
        {R"({"oneOf": [{"type": "integer"}, {"type": "array", "minItems": 2000000}]})", true},
        {R"({"allOf": [{"type": "array", "minItems": 2000000}]})", true},
        {R"({"type": "object", "default": {"m": null},
             "additionalProperties": {"type": "array", "minItems": 2000000}})",
         true},
        // An explicit default shorter than minItems needs the fill too.
        {R"({"type": "array", "minItems": 2000000, "default": []})", true},
        {R"({"type": "array", "minItems": 3})", false},
    };
    for (Case const& c : cases) {
        DefaultResult const result = compose(c.schema);
        if (c.fails) {
            // ASSERT and not EXPECT, because the next line dereferences the optional error.
            ASSERT_TRUE(result.engine_error) << c.schema;
            EXPECT_EQ(*result.engine_error, kDefaultFillTooLarge);
            // A refused fill leaves Null as the value and no half-filled array or object, even
            // where only a nested member was too large.
            EXPECT_EQ(result.value->type_code, TypeCode::kCodeNull) << c.schema;
        } else {
            EXPECT_FALSE(result.engine_error) << c.schema;
        }
    }
}

// The fill budget holds for the whole default: an array of arrays counts the inner elements of every copy.
TEST_F(SchemaDefaults, nested_fills_share_one_budget) {
    // Both counts are put into the schema text, and the closing braces end the item schema and
    // then the outer one. The inner array is thus the item default that gets copied into each
    // outer element.
    auto nested = [](uint64_t outer, uint64_t inner) {
        return R"({"type": "array", "minItems": )" + std::to_string(outer) +
               R"(, "items": {"type": "array", "minItems": )" + std::to_string(inner) + R"(}})";
    };
    struct Case {
        uint64_t outer;
        uint64_t inner;
        bool fails;
    } const cases[] = {
        // outer + inner + outer * inner elements: 1,048,575 fits, 1,049,599 does not.
        {1023, 1023, false}, {1024, 1023, true}, {3000, 3000, true}, {1000000, 1000000, true}, {2, 1048574, true},
    };
    for (Case const& c : cases) {
        // The steady clock is used because a change of the system time during the test must not
        // alter the measured span.
        auto const started = std::chrono::steady_clock::now();
        DefaultResult const result = compose(nested(c.outer, c.inner));
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (c.fails) {
            ASSERT_TRUE(result.engine_error) << c.outer << " x " << c.inner;
            EXPECT_EQ(*result.engine_error, kDefaultFillTooLarge);
            EXPECT_EQ(result.value->type_code, TypeCode::kCodeNull);
            // Refused before the copies are made: no more than the two fills themselves are built.
            EXPECT_LT(seconds, kLinearWalkGuardSeconds) << c.outer << " x " << c.inner;
        } else {
            ASSERT_FALSE(result.engine_error) << c.outer << " x " << c.inner;
            // The count has to be right before the next line indexes the last element. Looking at
            // the last one shows that the copies reach the end of the outer array.
            ASSERT_EQ(result.value->vec.count, c.outer);
            EXPECT_EQ(result.value->vec.elements[c.outer - 1].vec.count, c.inner);
        }
    }
    // Two sibling arrays share the budget as well.
    DefaultResult const siblings = compose(R"({"type": "object", "required": ["a", "b"], "properties": {
        "a": {"type": "array", "minItems": 600000}, "b": {"type": "array", "minItems": 600000}}})");
    ASSERT_TRUE(siblings.engine_error);
    EXPECT_EQ(*siblings.engine_error, kDefaultFillTooLarge);
}

// A document of definitions d0 .. d`levels` with the root referring to the top one: d0 is `leaf`, and every
// level above is `level` with each "@" replaced by a reference to the level below it.
std::string shared_levels(std::string_view leaf, std::string_view level, uint32_t levels) {
    std::string json = R"({"definitions": {"d0": )" + std::string(leaf);
    for (uint32_t i = 1; i <= levels; ++i) {
        std::string const below = R"({"$ref": "#/definitions/d)" + std::to_string(i - 1) + R"("})";
        std::string body(level);
        // The search goes on behind the inserted reference, so text just put in is not scanned
        // again. Every "@" of the template is replaced, even one inside a string, so templates
        // must not use the character for anything else.
        for (std::size_t at = body.find('@'); at != std::string::npos; at = body.find('@', at + below.size())) {
            body.replace(at, 1, below);
        }
        json += ", \"d" + std::to_string(i) + "\": " + body;
    }
    // The first brace closes "definitions", so the "$ref" becomes its neighbour at the root of the
    // document.
    return json + R"(}, "$ref": "#/definitions/d)" + std::to_string(levels) + R"("})";
}

// A definition that several properties refer to is built once per reference: levels of such references
// double the default per level without any array, and every member counts against the one budget.
TEST_F(SchemaDefaults, members_built_from_shared_definitions_count_against_the_budget) {
    // The three cases differ in how members come to be: filled in for an object without a default,
    // added to a default the schema has, or copied from the additionalProperties default. Each of
    // these ways has to charge the budget by itself.
    struct Case {
        std::string_view name;
        std::string_view leaf;
        std::string_view level;
        std::string_view two_levels;  // the default of two levels
    } const cases[] = {
        {.name = "required members",
         .leaf = R"({"type": "integer", "default": 1})",
         .level = R"({"type": "object", "required": ["a", "b"], "properties": {"a": @, "b": @}})",
         .two_levels = R"({"a":{"a":1,"b":1},"b":{"a":1,"b":1}})"},
        {.name = "required members under a default of their own",
         .leaf = R"({"type": "integer", "default": 1})",
         .level = R"({"type": "object", "default": {}, "required": ["a", "b"], "properties": {"a": @, "b": @}})",
         .two_levels = R"({"a":{"a":1,"b":1},"b":{"a":1,"b":1}})"},
        // The members of the additionalProperties default are copied into each member the default holds.
        {.name = "additionalProperties copies",
         .leaf = R"({"type": "object", "default": {"x": 1}})",
         .level = R"({"type": "object", "default": {"a": {}, "b": {}}, "additionalProperties": @})",
         .two_levels = R"({"a":{"a":{"x":1},"b":{"x":1}},"b":{"a":{"x":1},"b":{"x":1}}})"},
    };
    for (Case const& c : cases) {
        // Two levels are small enough to compare the text and prove that the schema composes as
        // meant; in the first case they build 2 + 4 = 6 members. Thirty levels of the same schema
        // must then fail because of size and nothing else.
        for (uint32_t levels : {2u, 30u}) {
            OwnedNode const schema = parse(shared_levels(c.leaf, c.level, levels));
            // The "#" references of the generated schema point into its own definitions, so it
            // serves as its own document in place of context_. The store is still needed by the
            // walk.
            LookupContext const own{std::string(), schema.get()};
            DefaultsWalk walk{store_, {}};
            auto const started = std::chrono::steady_clock::now();
            DefaultResult const result = compose_default(walk, own, schema.get(), kServerNs, false, 0);
            double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            if (levels == 2) {
                ASSERT_FALSE(result.engine_error) << c.name;
                EXPECT_EQ(json_of(result.value.get()), c.two_levels) << c.name;
                continue;
            }
            // 2^30 members and more: refused once the budget is spent, long before the heap is.
            ASSERT_TRUE(result.engine_error) << c.name;
            EXPECT_EQ(*result.engine_error, kDefaultFillTooLarge) << c.name;
            EXPECT_EQ(result.value->type_code, TypeCode::kCodeNull) << c.name;
            // The counter stays within the limit even after a refusal, so an amount that does not
            // fit is refused without being added.
            EXPECT_LE(walk.fill_elements, kMaxDefaultFillElements) << c.name;
            EXPECT_LT(seconds, kLinearWalkGuardSeconds) << c.name;
        }
    }

    // Members and array elements share the one budget: ten levels build 2046 members, "big" and "tree" two
    // more, and the array the rest.
    for (uint64_t const elements : {kMaxDefaultFillElements - 2048, kMaxDefaultFillElements - 2047}) {
        std::string const tree =
            shared_levels(R"({"type": "integer", "default": 1})",
                          R"({"type": "object", "required": ["a", "b"], "properties": {"a": @, "b": @}})", 10);
        OwnedNode const schema = parse(R"({"type": "object", "required": ["big", "tree"], "properties": {
            "big": {"type": "array", "minItems": )" +
                                       std::to_string(elements) + R"(}, "tree": )" + tree + "}}");
        // The definitions lie inside the "tree" property, not at the root of the composed schema.
        // The lookup document must therefore be that property's schema, or "#/definitions/d10"
        // would not be found.
        LookupContext const own{std::string(), Detail::map_get(Detail::map_get(schema.get(), "properties"), "tree")};
        DefaultsWalk walk{store_, {}};
        DefaultResult const result = compose_default(walk, own, schema.get(), kServerNs, false, 0);
        if (elements == kMaxDefaultFillElements - 2048) {
            ASSERT_FALSE(result.engine_error);
            // Equality, not just success, shows that each member and element was charged once.
            EXPECT_EQ(walk.fill_elements, kMaxDefaultFillElements);
            EXPECT_EQ(Detail::map_get(result.value.get(), "big")->vec.count, elements);
        } else {
            ASSERT_TRUE(result.engine_error);
            EXPECT_EQ(*result.engine_error, kDefaultFillTooLarge);
        }
    }
}

// The limit itself is still allowed. The scalar item default must not be charged on top of the
// elements, since one more would already be refused. The last element is read to show that the
// fill with 7 runs to the end.
TEST_F(SchemaDefaults, fill_up_to_the_limit_still_composes) {
    DefaultResult const result = compose(R"({"type": "array", "minItems": 1048576, "items": {"default": 7}})");
    ASSERT_FALSE(result.engine_error);
    ASSERT_EQ(result.value->type_code, TypeCode::kCodeVector);
    EXPECT_EQ(result.value->vec.count, kMaxDefaultFillElements);
    EXPECT_EQ(Detail::value_get_int32(&result.value->vec.elements[kMaxDefaultFillElements - 1]), 7);
}

TEST_F(SchemaDefaults, array_elements_of_another_type_are_replaced_by_the_item_default) {
    // Maps of the other kind are converted and keep their members; other elements are replaced.
    DefaultResult const result = compose(R"({"type": "array",
        "default": [{"k": 1}, 2, {"z": true}],
        "items": {"type": "object", "additionalProperties": true, "default": {"d": 0}}})");
    // The 2 is no object and takes the item default {"d":0}. The elements that are objects keep
    // just their own members: {"k":1} does not receive a "d" from the item default.
    EXPECT_EQ(json_of(result.value.get()), R"([{"k":1},{"d":0},{"z":true}])");
    for (uint64_t i = 0; i < result.value->vec.count; ++i) {
        // The text above would look the same for structs. "additionalProperties": true makes the
        // item type a map, and the kept elements have to be converted to it like the replaced one.
        EXPECT_EQ(result.value->vec.elements[i].type_code, TypeCode::kCodeMap) << i;
    }
}

// The fill looks at the top level only. "m" is present in the target, so it stays {"x":1} and does
// not gain the "y" of the source, and "a" keeps its 1.
TEST(SchemaDefaultsHelpers, fill_missing_members_copies_only_absent_keys) {
    OwnedNode target = parse(R"({"a": 1, "m": {"x": 1}})");
    OwnedNode const source = parse(R"({"a": 2, "b": 3, "m": {"y": 2}})");
    fill_missing_members(target.get(), source.get());
    EXPECT_EQ(json_of(target.get()), R"({"a":1,"b":3,"m":{"x":1}})");

    OwnedNode number = int_node(4);
    // A target that is not an object has no members to fill and is left as it was, so the call
    // needs no type check before it.
    fill_missing_members(number.get(), source.get());
    EXPECT_EQ(json_of(number.get()), "4");
}

TEST(SchemaDefaultsHelpers, items_schema_takes_an_object_or_the_first_element) {
    OwnedNode const single = parse(R"({"items": {"title": "one"}})");
    OwnedNode const tuple = parse(R"({"items": [{"title": "first"}, {}]})");
    OwnedNode const empty = parse(R"({"items": []})");
    OwnedNode const boolean = parse(R"({"items": true})");
    // Pointers are compared, because the function hands out the node inside the given schema and
    // not a copy. The schema must outlive what is returned.
    EXPECT_EQ(items_schema(single.get()), Detail::map_get(single.get(), "items"));
    EXPECT_EQ(items_schema(tuple.get()), Detail::vector_element_at(Detail::map_get(tuple.get(), "items"), 0));
    // Null stands for "no item schema", both for an empty list and for a boolean "items", so
    // callers have to test for it before they use the result.
    EXPECT_EQ(items_schema(empty.get()), nullptr);
    EXPECT_EQ(items_schema(boolean.get()), nullptr);
}

// A "type" that is present decides alone: with "type": 3 the name is empty although "properties"
// would suggest an object. Of a type list the first entry counts, and if it is no string, later
// entries are not tried. Keywords such as "items" or "maxLength" give the name only when "type" is
// absent, and a branch without a name is passed over for the next one.
TEST_F(SchemaDefaults, type_name_follows_references_and_branches) {
    struct Case {
        std::string_view schema;
        std::string_view name;
    };
    Case const cases[] = {
        {R"({"type": "integer"})", "integer"},
        {R"({"type": ["string", "null"]})", "string"},
        {R"({"type": [1, "null"]})", ""},
        {R"({"type": 3, "properties": {}})", ""},
        {R"({"properties": {}})", "object"},
        {R"({"items": {}})", "array"},
        {R"({"maxLength": 3})", "string"},
        {R"({"minimum": 1})", "number"},
        {R"({"$ref": "#/definitions/two"})", "integer"},
        {R"({"$ref": "#/definitions/loop"})", ""},
        {R"({"$ref": "#/definitions/far"})", "string"},
        {R"({"anyOf": [{"title": "x"}, {"type": "boolean"}], "oneOf": [{"type": "null"}]})", "boolean"},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        // A new walk per case keeps the references followed for one schema from being taken for a
        // cycle in the next. The "loop" case needs the cycle check to end at all, and it gives an
        // empty name.
        DefaultsWalk walk{store_, {}};
        EXPECT_EQ(schema_type_name(walk, context_, schema.get(), kServerNs, 0), c.name) << c.schema;
    }
}

// Asks a DefaultProvider for single members by path, in place of composing a whole schema. It
// reuses the store and the server definitions of the base fixture.
class DefaultProviderTest : public SchemaDefaults {
protected:
    void SetUp() override {
        // The base part has to run first, since it registers the server namespace and also a
        // general one, which is replaced below.
        SchemaDefaults::SetUp();
        // The root schema has no definitions of its own. Its "#/definitions/node" resolves only
        // because ask() passes the server namespace's document to the provider along with this
        // schema.
        root_ = parse(R"({"type": "object", "properties": {
            "a": {"type": "object", "properties": {"b": {"default": 4}, "n": {"type": "object"}},
                  "additionalProperties": true},
            "c": {"type": "object", "properties": {"d": {}, "big": {"type": "array", "minItems": 5000000}}},
            "list": {"type": "array", "items": {"properties": {"e": {"type": "string"}}}},
            "r": {"$ref": "#/definitions/node"},
            "x": {"$ref": "orvix:general#/definitions/wrapper"}}})");
        // This replaces the general document of the base fixture, so "g" is gone and the server's
        // "far" leads nowhere in these tests. "wrapper" refers to "h" with a local "#", which has
        // to resolve here and not in the server document.
        add(kGeneralNs, R"({"definitions": {
            "wrapper": {"type": "object", "properties": {"w": {"$ref": "#/definitions/h"}}},
            "h": {"type": "string", "default": "from general"}}})");
    }

    // The path leads to the object that lacks the member, with names as strings and array
    // positions as uint64_t. The result keeps two answers apart: nullopt means the provider had
    // nothing to offer, while the text "null" means it offered a Null value.
    std::optional<std::string> ask(PathStack const& path, std::string_view member) {
        DefaultProvider const provider(store_, root_.get(), store_.namespace_document_node(kServerNs),
                                       std::string(kServerNs));
        std::optional<OwnedNode> answer = provider.member_default(path, member);
        if (!answer) return std::nullopt;
        return json_of(answer->get());
    }

    // The provider is given a plain pointer to this node, so it has to stay alive for as long as a
    // provider is in use.
    OwnedNode root_;
};

TEST_F(DefaultProviderTest, answers_the_member_default_by_path) {
    EXPECT_EQ(ask({std::string("a")}, "b"), "4");
    EXPECT_EQ(ask({std::string("a")}, "n"), "{}");
    // Only required members are filled in, and "a" requires none. Its "b" with the default 4
    // therefore does not show up in the answer for "a", although asking for "b" itself gives 4.
    EXPECT_EQ(ask({}, "a"), R"({})");
    // A schema without a default answers Null; no schema answers nothing.
    EXPECT_EQ(ask({std::string("c")}, "d"), "null");
    EXPECT_EQ(ask({std::string("c")}, "zz"), std::nullopt);
    // Allowed only by "additionalProperties": true is no schema for the member.
    EXPECT_EQ(ask({std::string("a")}, "other"), std::nullopt);
    // A path step that the schema does not know ends the search without an answer, in the same way
    // as an unknown member.
    EXPECT_EQ(ask({std::string("nope")}, "b"), std::nullopt);
    // One item schema serves every position, so index 3 is answered although no list exists. The
    // item schema has no "type", and its "properties" are still followed.
    EXPECT_EQ(ask({std::string("list"), uint64_t{3}}, "e"), R"("")");
    // Through references, and into another namespace whose "#" references resolve there.
    EXPECT_EQ(ask({std::string("r")}, "next"), R"({"next":null})");
    EXPECT_EQ(ask({std::string("x")}, "w"), R"("from general")");
    // The byte 0xFF cannot occur in valid UTF-8. Such a name gets no answer, whether it stands in
    // the path or is the member asked for, and it must not be matched to "a" or "b" by its valid
    // part.
    EXPECT_EQ(ask({std::string("a\xff")}, "b"), std::nullopt);
    EXPECT_EQ(ask({std::string("a")}, "b\xff"), std::nullopt);
}

TEST_F(DefaultProviderTest, a_default_that_fails_leaves_the_member_missing) {
    // The 5000000 elements are over the fill limit. The provider has to turn that engine error
    // into "no answer": handing on the Null that comes with the error would look like the valid
    // answer for "d" and put a null member into the document.
    EXPECT_EQ(ask({std::string("c")}, "big"), std::nullopt);
}

}  // namespace
}  // namespace OrvixSrv::Schema
