// Definitions that a schema references: resolved into a written-out document (each once, cycles cut, names
// nested at "/") and collected with their keys (general 64-bit types walked but not collected, excluded
// namespaces skipped, output node filled).

#include "engine/referenced_definitions.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_queries.h"
#include "engine/schema_registry.h"
#include "schema_test_compile.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::json_of;
using TestNodes::kServerNs;
using TestNodes::parse;

// Holds one definition store per test. define fills it, resolved writes out the references of a
// document against it, and compile makes a schema handle from it, so definitions have to be
// registered before either of the other two is called.
class ReferencedDefinitions : public ::testing::Test {
protected:
    // The assertion ends this helper and not the test that called it, so after a refused
    // definition the test runs on without that name. Names are registered under the server domain,
    // which adds no prefix to them.
    void define(std::string_view name, std::string_view json, std::string_view namespace_id = kServerNs) {
        OwnedNode node = parse(json);
        ASSERT_TRUE(add_definition(store_, namespace_id, kServerDomain, name, node.get(), false)) << name;
    }

    // Resolution changes the parsed node in place, and the JSON of that same node is returned. The
    // default flag writes definitions out in full; passing 0 gives the short form that
    // definitions_member_is_written_whole looks at.
    std::string resolved(std::string_view json, uint32_t flags = kWriteWholeDocument) {
        OwnedNode node = parse(json);
        resolve_references(node.get(), store_, kServerNs, kServerDomain, flags);
        return json_of(node.get());
    }

    SchemaHandle compile(std::string_view json, std::string_view domain = kServerDomain) {
        return TestNodes::compile_text(store_, kServerNs, domain, json);
    }

    SchemaContext store_;
};

// The definition refers to itself. The outer reference is written out once, while the "next"
// inside it stays a reference, now with its namespace in front; expanding that one as well would
// never end.
TEST_F(ReferencedDefinitions, self_reference_resolves_one_level) {
    define("Node", R"({"type": "object", "properties": {"next": {"$ref": "#/definitions/Node"}}})");
    EXPECT_EQ(resolved(R"({"$ref": "#/definitions/Node"})"),
              R"({"allOf":[{"definitions":{"Node":{"properties":{"next":{"$ref":"orvix:server#/definitions/Node"}},)"
              R"("type":"object"}}},{"$ref":"#/definitions/Node"}]})");
}

// An object that is nothing but a reference turns into an "allOf". One with other members keeps
// its "$ref" in place, and the definitions block goes into its "allOf" instead, made new if there
// is none.
TEST_F(ReferencedDefinitions, root_with_other_members_gains_the_definitions_block) {
    define("Unit", R"({"type": "string"})");
    EXPECT_EQ(resolved(R"({"title": "t", "$ref": "#/definitions/Unit"})"),
              R"({"$ref":"#/definitions/Unit","allOf":[{"definitions":{"Unit":{"type":"string"}}}],"title":"t"})");
    // The block is appended behind the entries that are already in the list, so {"a":1} stays
    // first.
    EXPECT_EQ(resolved(R"({"allOf": [{"a": 1}], "$ref": "#/definitions/Unit"})"),
              R"({"$ref":"#/definitions/Unit","allOf":[{"a":1},{"definitions":{"Unit":{"type":"string"}}}]})");
    // An "allOf" that is no list takes nothing.
    EXPECT_EQ(resolved(R"({"allOf": 3, "$ref": "#/definitions/Unit"})"), R"({"$ref":"#/definitions/Unit","allOf":3})");
}

TEST_F(ReferencedDefinitions, nested_references_resolve_and_unknown_ones_stay) {
    define("Unit", R"({"type": "string"})");
    // Group holds a schema under "inner" and is not used as a schema itself. The name
    // "Group/inner" reaches into it, and the written block repeats that nesting.
    define("Group", R"({"inner": {"type": "integer"}})");
    // Three references side by side: the first names the store's own namespace in full and
    // resolves like the short form, keeping its spelling. The other two, an unknown name and a
    // namespace without definitions, stay exactly as they were and cause no failure.
    EXPECT_EQ(resolved(R"({"items": [{"$ref": "orvix:server#/definitions/Unit"}, {"$ref": "#/definitions/Missing"},
                                    {"$ref": "orvix:other#/definitions/Unit"}]})"),
              R"({"items":[{"allOf":[{"definitions":{"Unit":{"type":"string"}}},)"
              R"({"$ref":"orvix:server#/definitions/Unit"}]},{"$ref":"#/definitions/Missing"},)"
              R"({"$ref":"orvix:other#/definitions/Unit"}]})");
    // A name with "/" nests one object per part.
    EXPECT_EQ(resolved(R"({"$ref": "#/definitions/Group/inner"})"),
              R"({"allOf":[{"definitions":{"Group":{"inner":{"type":"integer"}}}},)"
              R"({"$ref":"#/definitions/Group/inner"}]})");
}

TEST_F(ReferencedDefinitions, definitions_member_is_written_whole) {
    define("Unit", R"({"type": "string"})");
    // Outside "definitions" a definition is written as a reference to itself, which stops there.
    EXPECT_EQ(resolved(R"({"definitions": {"U": {"$ref": "#/definitions/Unit"}}})", 0),
              R"({"definitions":{"U":{"allOf":[{"definitions":{"Unit":{"type":"string"}}},)"
              R"({"$ref":"#/definitions/Unit"}]}}})");
    // The same reference under "p" instead of "definitions", still with flags 0: the block now has
    // {"$ref":"#/definitions/Unit"} where the case above has {"type":"string"}.
    EXPECT_EQ(resolved(R"({"p": {"$ref": "#/definitions/Unit"}})", 0),
              R"({"p":{"allOf":[{"definitions":{"Unit":{"$ref":"#/definitions/Unit"}}},)"
              R"({"$ref":"#/definitions/Unit"}]}})");
}

// Adds definitions in two namespaces and collects what a compiled schema refers to, directly or
// through other definitions.
class CollectedDefinitions : public ReferencedDefinitions {
protected:
    // Makes two chains across definitions: INT64 leads to Digits within the general namespace, and
    // Local in the server namespace leads to REAL in the general one. Base has no references of
    // its own.
    void SetUp() override {
        define("Digits", R"({"type": "string", "pattern": "^[0-9]+$"})", kGeneralNamespaceId);
        define("INT64", R"({"$ref": "#/definitions/Digits"})", kGeneralNamespaceId);
        define("REAL", R"({"type": "number"})", kGeneralNamespaceId);
        define("Local", R"({"type": "object", "properties": {"r": {"$ref": "orvix:general#/definitions/REAL"}}})");
        define("Base", R"({"type": "object"})");
    }

    // A schema that doesn't compile gives an empty list, which then fails the caller's comparison.
    // The output node may be null when a test looks at the list alone.
    std::vector<ReferencedDefinition> collect(std::string_view json, std::vector<std::string> const& excluded,
                                              ValueNode* output, std::string_view domain = kServerDomain) {
        SchemaHandle handle = compile(json, domain);
        if (!handle) return {};
        return collect_referenced_definitions(*handle, store_, 0, excluded, output);
    }

    // Writes one line per entry, the full key and then the fragment, with " general" behind those
    // flagged so. A wrong order, a double or an extra entry thus shows up in a single string
    // comparison.
    static std::string listed(std::vector<ReferencedDefinition> const& found) {
        std::string text;
        for (ReferencedDefinition const& entry : found) {
            text += entry.key + " " + entry.fragment + (entry.general ? " general" : "") + "\n";
        }
        return text;
    }
};

// Reaches definitions in three ways: by a plain reference, through another definition, and through
// "$extends" inside "attributes". Local is referred to twice, by "b" and by the items of "c", but
// may be listed once.
constexpr std::string_view kCollected{R"({"properties": {
    "a": {"$ref": "orvix:general#/definitions/INT64"},
    "b": {"$ref": "#/definitions/Local"},
    "c": {"attributes": {"$extends": ["#/definitions/Base"]}, "items": {"$ref": "#/definitions/Local"}}}})"};

// INT64 is absent from the list while Digits, reached through it alone, is present: the walk goes
// on past a type it doesn't collect. REAL is collected, so the general namespace as such is not
// left out.
TEST_F(CollectedDefinitions, general_64bit_types_are_walked_but_not_collected) {
    OwnedNode output;
    auto const found = collect(kCollected, {}, output.get());
    EXPECT_EQ(listed(found), "orvix:general#/definitions/Digits #/definitions/Digits general\n"
                             "orvix:general#/definitions/REAL #/definitions/REAL general\n"
                             "orvix:server#/definitions/Base #/definitions/Base\n"
                             "orvix:server#/definitions/Local #/definitions/Local\n");
    // The output node gets the same four definitions under their bare names, without the
    // namespace.
    EXPECT_EQ(json_of(output.get()),
              R"({"Base":{"type":"object"},"Digits":{"pattern":"^[0-9]+$","type":"string"},)"
              R"("Local":{"properties":{"r":{"$ref":"orvix:general#/definitions/REAL"}},"type":"object"},)"
              R"("REAL":{"type":"number"}})");
}

// With the general namespace excluded both Digits and REAL drop out, even though REAL is reached
// through Local, which is itself collected.
TEST_F(CollectedDefinitions, excluded_namespaces_are_skipped) {
    auto const found = collect(kCollected, {"orvix:general"}, nullptr);
    EXPECT_EQ(listed(found), "orvix:server#/definitions/Base #/definitions/Base\n"
                             "orvix:server#/definitions/Local #/definitions/Local\n");
}

TEST_F(CollectedDefinitions, output_names_are_nested_and_qualified_for_the_domain) {
    // The names carry their "Motor-" prefix by hand, as define registers under the server domain.
    // The schema below is compiled for the domain "Motor", where the short name "Axis" means
    // "Motor-Axis".
    define("Motor-Axis", R"({"type": "integer"})");
    define("Motor-Grp", R"({"Leaf": {"type": "integer"}})");
    OwnedNode output;
    // The third branch is a reference that can't be resolved. It adds no entry and doesn't stop
    // the collection of the other two.
    auto const found = collect(R"({"anyOf": [{"$ref": "#/definitions/Grp/Leaf"}, {"$ref": "#/definitions/Axis"},
                                            {"$ref": "not-resolvable"}]})",
                               {}, output.get(), "Motor");
    // The key has the qualified name and the fragment keeps the spelling of the schema. For
    // "Grp/Leaf" the prefix goes to the front of the first part, giving "Motor-Grp/Leaf", which
    // the output node then nests as Leaf inside Motor-Grp.
    EXPECT_EQ(listed(found), "orvix:server#/definitions/Motor-Axis #/definitions/Axis\n"
                             "orvix:server#/definitions/Motor-Grp/Leaf #/definitions/Grp/Leaf\n");
    EXPECT_EQ(json_of(output.get()), R"({"Motor-Axis":{"type":"integer"},"Motor-Grp":{"Leaf":{"type":"integer"}}})");
}

}  // namespace
}  // namespace OrvixSrv::Schema
