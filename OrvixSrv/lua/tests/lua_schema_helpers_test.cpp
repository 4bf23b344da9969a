// The owner's schema helpers: references resolved in the general definitions and the domain schema, a schema
// node reduced to the value types it admits with its references merged and its enumerations flattened, chains
// of references that never end, the flattenings taken again only for the same schema, and the merge of a
// reference's siblings.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "Helper/value_hash.h"
#include "lua_schema_helpers.h"
#include "page_host.h"

namespace OrvixSrv::Testing {
namespace {

// Gives each way through the resolver a definition of its own: plain types, a name with a space
// that references write as %20, one definition that refers straight to itself, and a pair that
// refer to each other through a "oneOf". The tests set it as the owner's schema, call the helpers
// on small schema nodes and compare the types, the rewritten JSON and the reference. The owner
// keeps what it has resolved, so the order of calls on one owner matters.
constexpr char kDomainSchema[] = R"({"definitions": {
    "name": {"type": "string", "configDescription": "orig", "minLength": 1},
    "count": {"type": "integer"},
    "a b": {"type": "boolean"},
    "loop": {"$ref": "orvix:server#/definitions/loop"},
    "ping": {"$ref": "orvix:server#/definitions/pong"},
    "pong": {"oneOf": [{"$ref": "orvix:server#/definitions/ping"}, {"$ref": "orvix:server#/definitions/ping"}]}}})";
// "diag" is missing from the domain schema, so it resolves when the diagnostics flag is set and is
// not found otherwise.
constexpr char kDiagnosticsSchema[] = R"({"definitions": {"diag": {"type": "number"}}})";
constexpr char kGeneralDefinitions[] = R"({"definitions": {"ga": {"type": "string", "enum": ["a"]}}})";

// Tells two kinds of "no types" apart: "none" when there is no set, as for an unresolved
// reference, and an empty text for an empty set. std::set keeps its members sorted, so a schema
// that admits string (4) and integer (2) prints "2,4" whatever their order in the JSON.
std::string type_list(std::optional<std::set<ValueType>> const& types) {
    if (!types) return "none";
    std::string text;
    for (ValueType const type : *types) text += (text.empty() ? "" : ",") + std::to_string(static_cast<int>(type));
    return text;
}

class SchemaHelpers : public ::testing::Test {
protected:
    // The answer has to be in the host before the first helper runs, because the general
    // definitions are asked for once and a failure is not tried again.
    SchemaHelpers() : page_(host_) {
        host_.answer("GetDefinitions", kGeneralDefinitions);
        owner().schema = json_value(kDomainSchema);
        owner().diagnostics_schema = json_value(kDiagnosticsSchema);
    }
    OrvixLua::LuaHandler& owner() { return *page_.handler; }

    PageHost host_;
    OwnedPage page_;
};

struct SimplifyCase {
    char const* schema;
    // The type returned when the schema names none: {"title": "no type"} with Struct gives 7. A
    // schema with a type ignores it, so integer with the hint String gives 2.
    ValueType hint;
    bool diagnostics;
    char const* types;
    // The node after the call, as compact JSON with sorted member names, so the order in which
    // members were merged plays no part. "null" means that a reference did not resolve.
    char const* rewritten;
    // The reference the call reported, which may come from a branch of a "oneOf"; empty if there
    // was none.
    char const* reference;
};

// Calls simplify_schema once per row and checks its three results: the set of types, the schema
// rewritten in place and the reference.
TEST(SchemaSimplify, a_schema_node_gives_its_value_types_and_is_rewritten) {
    // In the "name" row the definition gives type and minLength, the sibling adds title, and
    // "mine" replaces "orig". The "alarm" node is left as it is and yields 256, although the
    // schema has no such definition. One unresolved branch is enough to give no types for the
    // whole "anyOf", and it becomes null in the array. A schema that is not an object gives an
    // empty set.
    SimplifyCase const cases[] = {
        // Pages edit alarms and filters with editors of their own.
        {R"({"$ref": "orvix:server#/definitions/alarm"})", ValueType::Struct, false, "256",
         R"({"$ref":"orvix:server#/definitions/alarm"})", "orvix:server#/definitions/alarm"},
        // Siblings of a reference are merged into the definition; its configDescription always wins.
        {R"({"$ref": "orvix:server#/definitions/name", "configDescription": "mine", "title": "T"})", ValueType::Struct,
         false, "4", R"({"configDescription":"mine","minLength":1,"title":"T","type":"string"})",
         "orvix:server#/definitions/name"},
        {R"({"$ref": "orvix:server#/definitions/a%20b"})", ValueType::Struct, false, "1", R"({"type":"boolean"})",
         "orvix:server#/definitions/a%20b"},
        {R"({"$ref": "orvix:server#/definitions/diag"})", ValueType::Struct, true, "3", R"({"type":"number"})",
         "orvix:server#/definitions/diag"},
        {R"({"$ref": "orvix:server#/definitions/missing"})", ValueType::Struct, false, "none", "null",
         "orvix:server#/definitions/missing"},
        {R"({"oneOf": [{"type": "string", "enum": ["a"]}, {"type": "string", "enum": ["b"]}]})", ValueType::Struct,
         false, "4", R"({"enum":["a","b"],"type":"string"})", ""},
        // Branches from the general definitions flatten as well.
        {R"({"oneOf": [{"$ref": "orvix:general#/definitions/ga"}, {"type": "string", "enum": ["b"]}]})",
         ValueType::Struct, false, "4", R"({"enum":["a","b"],"type":"string"})", "orvix:general#/definitions/ga"},
        // Branches of different types keep their "oneOf".
        {R"({"oneOf": [{"type": "string", "enum": ["a"]}, {"type": "integer", "enum": [1]}]})", ValueType::Struct,
         false, "2,4", R"({"oneOf":[{"enum":["a"],"type":"string"},{"enum":[1],"type":"integer"}]})", ""},
        {R"({"anyOf": [{"type": "boolean"}, {"$ref": "orvix:server#/definitions/missing"}]})", ValueType::Struct, false,
         "none", R"({"anyOf":[{"type":"boolean"},null]})", "orvix:server#/definitions/missing"},
        {R"({"type": "integer"})", ValueType::String, false, "2", R"({"type":"integer"})", ""},
        {R"({"title": "no type"})", ValueType::Struct, false, "7", R"({"title":"no type"})", ""},
        {R"("not an object")", ValueType::Struct, false, "", R"("not an object")", ""},
        // Definitions that refer to themselves end after a bounded chain as references that do not resolve.
        {R"({"$ref": "orvix:server#/definitions/loop"})", ValueType::Struct, false, "none", "null",
         "orvix:server#/definitions/loop"},
        // A cycle through the branches of a "oneOf" stops at its first turn.
        {R"({"$ref": "orvix:server#/definitions/ping"})", ValueType::Struct, false, "none", R"({"oneOf":[null,null]})",
         "orvix:server#/definitions/ping"},
    };
    for (SimplifyCase const& c : cases) {
        // A new host and owner per row, because an owner remembers resolved references and a
        // shared one could answer a row from an earlier one.
        PageHost host;
        host.answer("GetDefinitions", kGeneralDefinitions);
        OwnedPage page(host);
        page.handler->schema = json_value(kDomainSchema);
        page.handler->diagnostics_schema = json_value(kDiagnosticsSchema);
        Value schema = json_value(c.schema);
        std::string reference;
        std::optional<std::set<ValueType>> const types =
            page.handler->simplify_schema(schema, c.hint, reference, c.diagnostics);
        EXPECT_EQ(type_list(types), c.types) << c.schema;
        EXPECT_EQ(json_text(schema), c.rewritten) << c.schema;
        EXPECT_EQ(reference, c.reference) << c.schema;
    }
}

// Changes the definition between two uses of the same reference. The second use still gives
// integer, so it was answered from what the owner had kept and not from its schema.
TEST_F(SchemaHelpers, a_reference_is_resolved_once_per_owner) {
    Value first = json_value(R"({"$ref": "orvix:server#/definitions/count"})");
    std::string reference;
    EXPECT_EQ(type_list(owner().simplify_schema(first, ValueType::Struct, reference, false)), "2");
    // Edits the schema in place, which leaves the kept result untouched.
    ValueRef(owner().schema)["definitions"]["count"]["type"] = "boolean";
    Value second = json_value(R"({"$ref": "orvix:server#/definitions/count", "title": "again"})");
    EXPECT_EQ(type_list(owner().simplify_schema(second, ValueType::Struct, reference, false)), "2");
    // The title comes from the second node itself: siblings are merged anew at each use, on top of
    // the kept definition.
    EXPECT_EQ(json_text(second), R"({"title":"again","type":"integer"})");
    std::optional<OrvixLua::ResolvedSchema> const cached = owner().cached_reference(reference);
    ASSERT_TRUE(cached.has_value());
    // What is kept is the definition without the siblings of any use, so the title "again" cannot
    // appear in the next schema that has this reference.
    EXPECT_EQ(json_text(cached->schema), R"({"type":"integer"})");
    EXPECT_FALSE(owner().cached_reference("orvix:server#/definitions/name").has_value());
}

// With no domain schema to look in, the hint Map (6) is returned, and both the node and the
// reference keep their values. That differs from a schema that lacks the definition, which gives
// no types and rewrites the node to null.
TEST_F(SchemaHelpers, without_a_domain_schema_a_reference_gives_the_hint) {
    owner().schema = Value();
    Value schema = json_value(R"({"$ref": "orvix:server#/definitions/count"})");
    std::string reference = "before";
    EXPECT_EQ(type_list(owner().simplify_schema(schema, ValueType::Map, reference, false)), "6");
    EXPECT_EQ(reference, "before");
    EXPECT_EQ(json_text(schema), R"({"$ref":"orvix:server#/definitions/count"})");
}

TEST_F(SchemaHelpers, references_resolve_in_the_general_definitions_and_the_schemas) {
    struct Case {
        char const* reference;
        bool diagnostics;
        char const* expected;
    } const cases[] = {
        {"orvix:general#/definitions/ga", false, R"({"enum":["a"],"type":"string"})"},
        {"orvix:server#/definitions/count", false, R"({"type":"integer"})"},
        {"#/definitions/count", false, R"({"type":"integer"})"},
        {"orvix:server#/definitions/a%20b", false, R"({"type":"boolean"})"},
        {"orvix:server#/definitions/diag", true, R"({"type":"number"})"},
        {"orvix:server#/definitions/diag", false, "null"},
        {"orvix:server#/definitions/count/type/deeper", false, "null"},
    };
    for (auto const& c : cases) {
        // Starts with content of its own, so the null rows prove that a failed lookup clears the
        // output instead of leaving the old value in it.
        Value out = json_value(R"({"stale": true})");
        owner().resolve_reference(out, c.reference, c.diagnostics);
        EXPECT_EQ(json_text(out), c.expected) << c.reference;
    }
    // ASSERT stops the test here if nothing was sent, since the next lines read the first entry.
    ASSERT_EQ(host_.sent.size(), 1u) << "the general definitions are asked for once";
    EXPECT_EQ(host_.sent[0].name, "GetDefinitions");
    EXPECT_EQ(host_.sent[0].write, R"({"resolve":"Simplify","type":"general"})");
}

// Three occasions to load, two direct and one through a general reference, lead to one request.
// The owner therefore remembers the attempt and not just its success, and a page with many
// references does not ask a failing host again for each of them.
TEST_F(SchemaHelpers, a_failed_request_for_the_general_definitions_is_not_repeated) {
    // Takes away the answer that the fixture's constructor entered, which makes the request fail.
    host_.answers.clear();
    owner().load_general_definitions();
    owner().load_general_definitions();
    Value out;
    owner().resolve_reference(out, "orvix:general#/definitions/ga", false);
    EXPECT_EQ(host_.sent_names(), "GetDefinitions");
    EXPECT_FALSE(owner().general_definitions.isset());
}

TEST_F(SchemaHelpers, flattening_needs_typed_branches_of_one_type_and_bounds_reference_chains) {
    struct Case {
        char const* schema;
        // Null means that the "oneOf" cannot be flattened: a branch without a type, a reference
        // that does not resolve or never ends, or a "oneOf" that is no array. In the first row the
        // schema's own title "t" stays and the branch's "x" is dropped; the second branch has no
        // "enum" and adds nothing. An empty list of branches just disappears.
        char const* expected;
    } const cases[] = {
        {R"({"title": "t", "oneOf": [{"type": "string", "enum": ["a"], "title": "x"}, {"type": "string"}]})",
         R"({"enum":["a"],"title":"t","type":"string"})"},
        {R"({"oneOf": []})", "{}"},
        {R"({"oneOf": [{"enum": ["a"]}]})", "null"},
        {R"({"oneOf": [{"$ref": "orvix:server#/definitions/missing"}]})", "null"},
        {R"({"oneOf": [{"$ref": "orvix:server#/definitions/loop"}]})", "null"},
        {R"({"oneOf": {"type": "string"}})", "null"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_text(owner().flatten_one_of(json_value(c.schema), false)), c.expected) << c.schema;
    }
}

TEST_F(SchemaHelpers, the_domain_schema_is_loaded_for_the_configuration_symbol) {
    host_.answer("GetSchema Dom.Config", R"({"type": "object"})");
    // Set by hand so that the test can see the load take it back. Had it stayed true, a newly
    // loaded schema would not be registered and compiled schemas would still refer to the previous
    // one.
    owner().namespaces_registered = true;
    EXPECT_EQ(owner().load_domain_schema("Dom"), ErrorValue::SUCCESS);
    EXPECT_FALSE(owner().namespaces_registered) << "a new schema is registered again";
    EXPECT_EQ(json_text(owner().schema), R"({"type":"object"})");
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(host_.sent[0].write, R"({"symbol":"Dom.Config"})");
    EXPECT_EQ(host_.sent[0].options, 16u);
    // The host has no answer for this domain. The schema of Dom has to survive, so the owner's
    // value may be replaced only after the request has succeeded.
    EXPECT_EQ(owner().load_domain_schema("Other"), ErrorValue::INVALID_SYMBOL);
    EXPECT_EQ(json_text(owner().schema), R"({"type":"object"})") << "a failure keeps the schema";
}

// An owner whose schema holds a definition with its own configDescription, one that refers to itself and a
// string enumeration, with general definitions of one boolean.
class OwnerSchemas : public ::testing::Test {
protected:
    // Here "loop" refers to itself by a local reference, unlike in kDomainSchema, so both
    // spellings are covered by a test.
    OwnerSchemas() : page_(host_) {
        host_.answer("GetDefinitions", R"({"definitions": {"flag": {"type": "boolean"}}})");
        page_.handler->schema = json_value(R"({"type": "object", "definitions": {
            "num": {"type": "number", "description": "d", "configDescription": "old"},
            "loop": {"$ref": "#/definitions/loop"},
            "a": {"type": "string", "enum": ["a"]}}})");
    }

    PageHost host_;
    OwnedPage page_;
};

TEST_F(OwnerSchemas, local_and_general_references_enumerations_and_alternatives_reduce_to_their_types) {
    struct Case {
        char const* schema;
        ValueType hint;
        char const* types;
        // A date-time string has a type number of its own, 10, and the hint Int64 (9) stands where
        // no type is named. The flattened "enum" joins the lists in the order of the branches and
        // keeps duplicates: "a", "a" from the reference, then "b". Branches of string and integer
        // stay apart, so the "oneOf" remains and both types are reported.
        char const* rewritten;
    } const cases[] = {
        {R"({"type": "string", "format": "date-time"})", ValueType::Null, "10",
         R"({"format":"date-time","type":"string"})"},
        {R"({"description": "no type"})", ValueType::Int64, "9", R"({"description":"no type"})"},
        // The resolved schema with the siblings merged in; its own configDescription gives way.
        {R"({"$ref": "#/definitions/num", "title": "t", "configDescription": "new"})", ValueType::Struct, "3",
         R"({"configDescription":"new","description":"d","title":"t","type":"number"})"},
        {R"({"$ref": "orvix:general#/definitions/flag"})", ValueType::Struct, "1", R"({"type":"boolean"})"},
        // A local definition that refers to itself ends as a reference that does not resolve.
        {R"({"$ref": "#/definitions/loop"})", ValueType::Struct, "none", "null"},
        {R"({"oneOf": [{"type": "string", "enum": ["a"]}, {"$ref": "orvix:server#/definitions/a"},
                       {"type": "string", "enum": ["b"]}]})",
         ValueType::Null, "4", R"({"enum":["a","a","b"],"type":"string"})"},
        {R"({"oneOf": [{"type": "string", "enum": ["a"]}, {"type": "integer"}]})", ValueType::Null, "2,4",
         R"({"oneOf":[{"enum":["a"],"type":"string"},{"type":"integer"}]})"},
        {R"({"anyOf": [{"type": "boolean"}, {"type": "array"}]})", ValueType::Null, "1,5",
         R"({"anyOf":[{"type":"boolean"},{"type":"array"}]})"},
    };
    // One owner serves the whole table, unlike in SchemaSimplify, so references and general
    // definitions loaded by one row are still there for the next.
    for (auto const& c : cases) {
        Value schema = json_value(c.schema);
        std::string reference;
        EXPECT_EQ(type_list(page_.handler->simplify_schema(schema, c.hint, reference, false)), c.types) << c.schema;
        EXPECT_EQ(json_text(schema), c.rewritten) << c.schema;
    }
    EXPECT_EQ(host_.sent_names(), "GetDefinitions") << "the general definitions are fetched once";
}

// The reference is found among those the owner kept, so replacing the schema does not undo what
// was resolved before.
TEST_F(OwnerSchemas, a_cached_reference_answers_after_its_definition_has_gone) {
    std::string reference;
    Value first = json_value(R"({"$ref": "#/definitions/num"})");
    EXPECT_EQ(type_list(page_.handler->simplify_schema(first, ValueType::Null, reference, false)), "3");
    EXPECT_EQ(reference, "#/definitions/num");
    // A direct assignment changes the schema and nothing else the owner holds.
    page_.handler->schema = json_value(R"({"type": "object", "definitions": {}})");
    Value second = json_value(R"({"$ref": "#/definitions/num"})");
    EXPECT_EQ(type_list(page_.handler->simplify_schema(second, ValueType::Null, reference, false)), "3");
    // The definition's own "old" appears because this node has no configDescription beside its
    // reference.
    EXPECT_EQ(json_text(second), R"({"configDescription":"old","description":"d","type":"number"})");
}

// Two schemas with the same branches, one of them from a definition, and other members of their own.
constexpr char kTitledA[] = R"({"title": "A", "oneOf": [{"$ref": "orvix:server#/definitions/a"},
                                                        {"type": "string", "enum": ["b"]}]})";
constexpr char kTitledB[] = R"({"title": "B", "default": "b", "oneOf": [{"$ref": "orvix:server#/definitions/a"},
                                                                        {"type": "string", "enum": ["b"]}]})";

// Adds up the entries under each key. The number of keys alone would be too small when two schemas
// share a hash, because they then share one key.
std::size_t flattened_count(OrvixLua::LuaHandler const& owner) {
    std::size_t count = 0;
    for (auto const& [key, entries] : owner.one_of_cache) count += entries.size();
    return count;
}

// A flattening found by its branches alone would give schema B the title of A and lose its
// default. The count after each step tells a reuse from a new entry: it grows from 1 to 2 for B,
// stays at 2 for the repeats and goes to 3 for the diagnostics schema.
TEST_F(OwnerSchemas, a_flattened_one_of_is_taken_again_only_for_the_same_schema_resolved_the_same_way) {
    // Holds another "a" than the domain schema, so the first value of the flattened "enum", "d" or
    // "a", shows where the reference was resolved.
    page_.handler->diagnostics_schema = json_value(R"({"definitions": {"a": {"type": "string", "enum": ["d"]}}})");
    struct Step {
        char const* schema;
        bool diagnostics;
        char const* rewritten;
        std::size_t cached;  // flattenings in the owner's cache afterwards
    } const steps[] = {
        {kTitledA, false, R"({"enum":["a","b"],"title":"A","type":"string"})", 1},
        // The same branches keep the schema's own members.
        {kTitledB, false, R"({"default":"b","enum":["a","b"],"title":"B","type":"string"})", 2},
        // A repeat is served from the cache.
        {kTitledA, false, R"({"enum":["a","b"],"title":"A","type":"string"})", 2},
        {kTitledB, false, R"({"default":"b","enum":["a","b"],"title":"B","type":"string"})", 2},
        // The same schema resolved in the diagnostics schema flattens for itself.
        {kTitledA, true, R"({"enum":["d","b"],"title":"A","type":"string"})", 3},
        {kTitledA, true, R"({"enum":["d","b"],"title":"A","type":"string"})", 3},
    };
    for (Step const& step : steps) {
        // Parsed anew at each step, because the call rewrites its argument and a rewritten schema
        // would no longer have the "oneOf" that is looked up.
        Value schema = json_value(step.schema);
        std::string reference;
        EXPECT_EQ(type_list(page_.handler->simplify_schema(schema, ValueType::Null, reference, step.diagnostics)), "4")
            << step.schema;
        EXPECT_EQ(json_text(schema), step.rewritten) << step.schema << " " << step.diagnostics;
        EXPECT_EQ(flattened_count(*page_.handler), step.cached) << step.schema << " " << step.diagnostics;
    }
}

// Puts another schema under the hash of kTitledA to act out a collision. The handler has to
// compare the schemas themselves, or it would return the title "other".
TEST_F(OwnerSchemas, a_schema_whose_hash_another_holds_is_flattened_for_itself) {
    Value schema = json_value(kTitledA);
    // The hash is taken before simplify_schema rewrites the schema. Keeping a reference to the
    // bucket lets the test see afterwards what the handler added to it.
    std::vector<OrvixLua::FlattenedOneOf>& bucket = page_.handler->one_of_cache[Hash::value_hash(schema)];
    // An entry holds the schema it was made from, the diagnostics flag and the result. The flag is
    // false as in the call below, so the schema is the one thing that tells the two apart.
    bucket.push_back(OrvixLua::FlattenedOneOf{json_value(R"({"title": "other", "oneOf": []})"), false,
                                              json_value(R"({"title": "other"})")});
    std::string reference;
    EXPECT_EQ(type_list(page_.handler->simplify_schema(schema, ValueType::Null, reference, false)), "4");
    EXPECT_EQ(json_text(schema), R"({"enum":["a","b"],"title":"A","type":"string"})");
    // Still one key, so the new flattening went into the existing bucket.
    EXPECT_EQ(page_.handler->one_of_cache.size(), 1u);
    EXPECT_EQ(bucket.size(), 2u) << "the colliding schemas sit side by side";
}

// The base wins where both sides have a plain value: "a" stays 1. Missing members are added,
// objects are merged member by member and arrays are joined with the base's items first. "$ref" is
// left out, so a merged definition is not taken for a reference again. When the two sides are of
// different kinds, the base comes back unchanged.
TEST(SchemaMerge, siblings_fill_what_the_base_lacks_and_merge_into_objects_and_vectors) {
    struct Case {
        char const* base;
        char const* overlay;
        char const* expected;
    } const cases[] = {
        {R"({"a": 1, "o": {"x": 1}, "v": [1]})", R"({"$ref": "r", "a": 2, "b": 3, "o": {"y": 2}, "v": [2]})",
         R"({"a":1,"b":3,"o":{"x":1,"y":2},"v":[1,2]})"},
        {"[1]", "[2, 3]", "[1,2,3]"},
        {R"("s")", R"({"a": 1})", R"("s")"},
        {R"({"a": 1})", "[1]", R"({"a":1})"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(json_text(OrvixLua::merge_schemas(json_value(c.base), json_value(c.overlay))), c.expected)
            << c.base << " + " << c.overlay;
    }
}

}  // namespace
}  // namespace OrvixSrv::Testing
