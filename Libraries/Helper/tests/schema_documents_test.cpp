/*
 * Checks the functions that rework and search JSON schemas: collecting and shortening references,
 * merging an extension, splitting off a combinator, and finding or listing members. References
 * have the form of a prefix followed by a percent-encoded definition name. Members are looked up
 * against a root object keyed by those names, so a search may pass from a schema into its
 * definitions and on through further references. The extending and splitting functions change
 * their argument in place, and their results are compared as JSON text.
 */
#include "Helper/schema_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/json_text.h"

namespace OrvixSrv::Schema {
namespace {

// What follows one of these prefixes is the definition name; a reference with another prefix is
// not collected.
std::vector<std::string> const kServerPrefixes = {"#/definitions/", "orvix:server#/definitions/"};

// Sending both sides of a comparison through the same writer removes differences in spacing.
std::string json(ConstValueRef value) { return Json::to_string(value); }

// "a%20b" is collected decoded as "a b", and a bare prefix gives the empty name. The number under
// "w" is skipped, but its "items" are still searched. An array directly inside "allOf" is not
// entered, nor is "enum", so "nested" and "not_followed" stay out. In "$extends" the number and
// the text without a known prefix are passed over.
TEST(SchemaDocuments, references_are_collected_through_combinators_only) {
    Value const schema = Json::parse(R"({
        "$ref": "#/definitions/a%20b",
        "properties": {
            "x": {"$ref": "orvix:server#/definitions/x"},
            "y": {"$ref": "#/definitions/"},
            "z": {"$ref": "other#/x"},
            "w": {"$ref": 5, "items": {"$ref": "#/definitions/item"}}
        },
        "allOf": [{"$ref": "#/definitions/base"}, 7, [{"$ref": "#/definitions/nested"}]],
        "enum": [{"$ref": "#/definitions/not_followed"}],
        "$extends": ["#/definitions/parent", 3, "unknown"],
        "$implements": ["orvix:server#/definitions/iface"]
    })");
    std::set<std::string> found;
    collect_references(schema, kServerPrefixes, found);
    EXPECT_EQ(found, (std::set<std::string>{"", "a b", "base", "iface", "item", "parent", "x"}));

    std::set<std::string> from_array;
    // A string in a plain array is no reference, even with a matching prefix; "q" counts because
    // it stands under "$ref".
    collect_references(Json::parse(R"([{"$ref": "#/definitions/q"}, "#/definitions/r"])"), kServerPrefixes, from_array);
    EXPECT_EQ(from_array, (std::set<std::string>{"q"}));
}

// An object with its own "$ref" is not searched further, so the reference to "hidden" keeps its
// prefix, while "y" is reached through the array. The "orvix:general" prefix is left as it is.
TEST(SchemaDocuments, server_prefix_is_stripped_from_reached_references) {
    Value schema = Json::parse(R"({
        "a": {"$ref": "orvix:server#/definitions/x", "b": {"$ref": "orvix:server#/definitions/hidden"}},
        "c": [{"$ref": "orvix:general#/definitions/x"}, {"d": {"$ref": "orvix:server#/definitions/y"}}]
    })");
    strip_server_prefix(schema);
    EXPECT_EQ(json(schema), json(Json::parse(R"({
        "a": {"$ref": "#/definitions/x", "b": {"$ref": "orvix:server#/definitions/hidden"}},
        "c": [{"$ref": "orvix:general#/definitions/x"}, {"d": {"$ref": "#/definitions/y"}}]
    })")));
}

TEST(SchemaDocuments, extension_is_merged_through_all_of) {
    struct Case {
        char const* schema;
        char const* extension;
        char const* expected;
    };
    // A schema with a reference is wrapped, so that the extension stands beside it in "allOf".
    // Without a combinator the members are merged directly and the extension wins: x changes from
    // 0 to 1. An existing "allOf" has {"p": 1} updated to 3 in place, or gets a new element if it
    // holds nothing but the reference. An empty extension changes nothing.
    Case const cases[] = {
        {R"({"$ref": "#/definitions/a"})", R"({"x": 1})", R"({"allOf": [{"$ref": "#/definitions/a"}, {"x": 1}]})"},
        {R"({"type": "object", "x": 0})", R"({"x": 1, "y": 2})", R"({"type": "object", "x": 1, "y": 2})"},
        {R"({"allOf": [{"$ref": "#/r"}, {"p": 1}, {"q": 2}]})", R"({"p": 3})",
         R"({"allOf": [{"$ref": "#/r"}, {"p": 3}, {"q": 2}]})"},
        {R"({"allOf": [{"$ref": "#/r"}], "t": 1})", R"({"p": 3})", R"({"allOf": [{"$ref": "#/r"}, {"p": 3}], "t": 1})"},
        {R"({"oneOf": [1]})", R"({})", R"({"oneOf": [1]})"},
    };
    for (auto const& c : cases) {
        Value schema = Json::parse(c.schema);
        Value extension = Json::parse(c.extension);
        extend_all_of(schema, extension);
        EXPECT_EQ(json(schema), json(Json::parse(c.expected))) << c.schema;
    }
    Value schema = Json::parse(R"({"a": 1})");
    Value extension = Json::parse(R"({"b": {"deep": [1, 2]}})");
    extend_all_of(schema, extension);
    // The values are moved out of the extension, leaving null behind, so it can't be reused after
    // the call.
    EXPECT_EQ(json(extension), R"({"b":null})");
}

// The combinator becomes the first element of a new "allOf", and the remaining members, a second
// combinator included, go into another element. If the schema already has an "allOf", the rest is
// appended to it. Without a combinator the schema stays unchanged.
TEST(SchemaDocuments, split_moves_the_first_combinator_out) {
    Value schema = Json::parse(R"({"$ref": "#/definitions/a", "anyOf": [1], "title": "t"})");
    EXPECT_TRUE(has_combinator(schema));
    split_combinator(schema);
    EXPECT_EQ(json(schema),
              json(Json::parse(R"({"allOf": [{"$ref": "#/definitions/a"}, {"anyOf": [1], "title": "t"}]})")));

    Value all_of = Json::parse(R"({"allOf": [{"$ref": "#/r"}], "title": "t"})");
    split_combinator(all_of);
    EXPECT_EQ(json(all_of), json(Json::parse(R"({"allOf": [{"$ref": "#/r"}, {"title": "t"}]})")));

    Value plain = Json::parse(R"({"title": "t"})");
    EXPECT_FALSE(has_combinator(plain));
    split_combinator(plain);
    EXPECT_EQ(json(plain), R"({"title":"t"})");
}

// Supplies the definitions for the lookups: "ping" and "pong" refer to each other to form a cycle,
// "with space" needs a decoded name, and "fn" and "closed" are the two kinds that an explicit-only
// search hides.
class FindMember : public ::testing::Test {
protected:
    Value const root_ = Json::parse(R"({
        "base": {"properties": {"fromBase": {"type": "string"}}},
        "with space": {"properties": {"spaced": {"type": "number"}}},
        "ping": {"$ref": "#/definitions/pong"},
        "pong": {"$ref": "#/definitions/ping"},
        "fn": {"function": true, "properties": {"x": {}}},
        "closed": {"allowImplicitAccess": false, "properties": {"x": {}}}
    })");
};

TEST_F(FindMember, direct_then_all_of_then_reference) {
    Value const schema = Json::parse(R"({
        "allOf": [{"title": "first"}, {"$ref": "orvix:server#/definitions/base"}],
        "anyOf": [{"properties": {"hidden": {}}}],
        "$ref": "#/definitions/with%20space"
    })");
    EXPECT_EQ(json(find_member(root_, schema, "title", 0)), R"("first")");
    // "properties" is found through the "allOf" reference to "base" before the schema's own "$ref"
    // is tried, hence "fromBase" and not "spaced". The "anyOf" branch is not searched.
    ConstValueRef const properties = find_member(root_, schema, "properties", 0);
    ASSERT_TRUE(properties.bound());
    EXPECT_TRUE(properties.contains("fromBase"));

    Value const by_ref = Json::parse(R"({"$ref": "#/definitions/with%20space"})");
    EXPECT_TRUE(find_member(root_, by_ref, "properties", 0).contains("spaced"));
    // A member behind "anyOf", a missing definition, an unknown prefix and a schema that is no
    // object give an unbound result, not an error.
    EXPECT_FALSE(find_member(root_, Json::parse(R"({"anyOf": [{"a": 1}]})"), "a", 0).bound());
    EXPECT_FALSE(find_member(root_, Json::parse(R"({"$ref": "#/definitions/missing"})"), "a", 0).bound());
    EXPECT_FALSE(
        find_member(root_, Json::parse(R"({"$ref": "elsewhere#/definitions/base"})"), "properties", 0).bound());
    EXPECT_FALSE(find_member(root_, Json::parse("[1]"), "a", 0).bound());
}

TEST_F(FindMember, cyclic_definitions_end_empty) {
    // The path runs from ping to pong and back to ping; the search has to notice the repetition,
    // or it would not end.
    EXPECT_FALSE(find_member(root_, Json::parse(R"({"$ref": "#/definitions/ping"})"), "x", 0).bound());
    // The same definition twice on different branches is not a cycle.
    Value const twice = Json::parse(R"({"allOf": [{"$ref": "#/definitions/base"}, {"$ref": "#/definitions/base"}]})");
    EXPECT_TRUE(find_member(root_, twice, "properties", 0).bound());
}

TEST_F(FindMember, explicit_only_hides_functions_and_closed_schemas) {
    Value const function = Json::parse(R"({"$ref": "#/definitions/fn"})");
    EXPECT_TRUE(find_member(root_, function, "properties", 0).bound());
    EXPECT_FALSE(find_member(root_, function, "properties", kFindMemberExplicitOnly).bound());
    Value const closed = Json::parse(R"({"$ref": "#/definitions/closed"})");
    EXPECT_FALSE(find_member(root_, closed, "properties", kFindMemberExplicitOnly).bound());
    // The flags count by value, not by presence: "function": false and "allowImplicitAccess": true
    // hide nothing.
    Value const open = Json::parse(R"({"function": false, "allowImplicitAccess": true, "a": 1})");
    EXPECT_TRUE(find_member(root_, open, "a", kFindMemberExplicitOnly).bound());
}

TEST_F(FindMember, member_paths_by_level_sorted) {
    Value const schema = Json::parse(R"({
        "properties": {
            "a": {"properties": {"c": {}, "b": {"properties": {"deep": {}}}}},
            "B": {"$ref": "#/definitions/base"},
            "f": {"$ref": "#/definitions/fn"}
        }
    })");
    std::vector<PropertyEntry> entries;
    EXPECT_EQ(list_properties(entries, "top", schema, root_), 3u);
    // Sorting goes by character code, which puts "B" (0x42) before "a" (0x61).
    EXPECT_EQ(entries[0].path, "top::B");

    Value paths;
    list_member_paths(paths, schema, root_, 0);
    EXPECT_EQ(json(paths), R"(["B","a","f"])");
    // The number is how many levels to descend below the top one. Level 1 follows the reference of
    // "B" to "fromBase", but lists nothing under "f", because its definition is a function. Each
    // call replaces the former list, and a limit beyond the real depth, such as 5, simply ends at
    // "a::b::deep".
    list_member_paths(paths, schema, root_, 1);
    EXPECT_EQ(json(paths), R"(["B","B::fromBase","a","a::b","a::c","f"])");
    list_member_paths(paths, schema, root_, 5);
    EXPECT_EQ(json(paths), R"(["B","B::fromBase","a","a::b","a::b::deep","a::c","f"])");
}

}  // namespace
}  // namespace OrvixSrv::Schema
