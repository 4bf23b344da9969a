// The sub-symbol path walk (path texts, selection, limit, ignore attributes, reference cycles), the symbol
// complexity count (members, repeats, combinators, cycles, the cache, saturation) and the property names.

#include "engine/symbol_expansion.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// Each test gets its own fixture and so its own store: SetUp fills two namespaces, and the helpers
// parse a schema text, run one walk over it and hand back plain results to compare. The nodes of a
// parsed schema live in the helper, so a result must not point into them; texts and counts are
// returned instead.
class SymbolExpansion : public ::testing::Test {
protected:
    void SetUp() override {
        // D refers to itself through m and Self through self, which gives the cycle cases. Remote
        // forwards to the second namespace. That namespace's R uses "#/definitions/R2", a name
        // this document does not define, so a walk that kept resolving "#" here after crossing
        // over would lose r1.
        add(kServerNs, R"({"definitions": {
            "D": {"properties": {"m": {"$ref": "#/definitions/D", "addSymbol": true}, "v": {"addSymbol": true}}},
            "Leaf": {"addSymbol": true},
            "Pair": {"properties": {"a": {}, "b": {}}},
            "Self": {"properties": {"x": {}, "self": {"$ref": "#/definitions/Self"}}},
            "Masked": {"format": "masked"},
            "Remote": {"$ref": "orvix:other#/definitions/R"}}})");
        add(kOtherNs, R"({"definitions": {
            "R": {"properties": {"r1": {"$ref": "#/definitions/R2"}, "r2": {}}},
            "R2": {"properties": {"deep": {"addSymbol": true}}}}})");
    }

    void add(std::string_view id, std::string_view json) {
        OwnedNode document = parse(json);
        // The parsed document ends with this call, so the store receives a copy of its own. Adding
        // an id a second time replaces the earlier document.
        store_.namespaces().insert_or_assign(std::string(id), make_shared_copy(document.get()));
    }

    // Looks the document up at each call, so it has to run after SetUp has added the server
    // namespace.
    LookupContext context() const { return LookupContext{"", store_.namespace_document_node(kServerNs)}; }

    // The top schema's "#" references resolve in the namespace document, as for a definition.
    std::vector<std::string> paths(std::string_view json, std::size_t limit = 100, uint32_t selection = 0,
                                   bool own_document = false) {
        // The schema must outlive the walk: its nodes are visited in place, and with own_document
        // the lookup context points into it as well.
        OwnedNode schema = parse(json);
        // The initializers are positional, so limit and selection must keep their places in the
        // struct. The reference stack and the path list start empty.
        SymbolPathWalk walk{store_, {}, limit, selection, {}};
        LookupContext const top = own_document ? LookupContext{"", schema.get()} : context();
        collect_symbol_paths(walk, top, schema.get(), kServerNs, "");
        // Whatever is pushed for a followed reference has to be popped again, also when the limit
        // cuts the walk or a cycle stops it. Checking it here covers each test that goes through
        // this helper.
        EXPECT_TRUE(walk.reference_stack.empty());
        // The paths are moved out, so nothing may read them from the walk afterwards. Sorting
        // happens after the walk, which is why the limit cuts in walk order and not in text order.
        return sorted_texts_to_list(std::move(walk.paths));
    }

    ComplexityResult complexity(std::string_view json) {
        OwnedNode schema = parse(json);
        // A new walk for each call keeps a count cached by one case from answering the next.
        ComplexityWalk walk{store_, {}, {}};
        ComplexityResult const result = symbol_complexity(walk, context(), schema.get(), kServerNs);
        // A schema still marked as in progress would be taken for a cycle by a later visit in the
        // same walk, so the set must be empty at the end.
        EXPECT_TRUE(walk.in_progress.empty());
        return result;
    }

    std::vector<std::string> names(std::string_view json) {
        OwnedNode schema = parse(json);
        std::vector<std::string> found;
        // The names stay in the order they are found and are not sorted as in paths(), so the
        // tests can check the order of the sources too.
        collect_property_names(store_, context(), schema.get(), kServerNs, 0, found);
        return found;
    }

    SchemaContext store_;
};

using Paths = std::vector<std::string>;

// A member name is joined with "::", "items" appends "[-1]" directly and "additionalProperties"
// adds "{key}". The separator appears just when something precedes it: the same "{key}" is
// "m::{key}" below m and plain "{key}" at the top.
TEST_F(SymbolExpansion, path_texts_in_byte_order) {
    EXPECT_EQ(paths(R"({"properties": {
                  "m": {"additionalProperties": {"addSymbol": true}},
                  "l": {"items": {"addSymbol": true}},
                  "a": {"addSymbol": true}}})"),
              (Paths{"a", "l[-1]", "m::{key}"}));
    EXPECT_EQ(paths(R"({"items": {"addSymbol": true}})"), (Paths{"[-1]"}));
    EXPECT_EQ(paths(R"({"additionalProperties": {"addSymbol": true}})"), (Paths{"{key}"}));
    // The marker on the top schema yields the empty path, which sorts first. The other path grows
    // step by step: a, a::b, a::b[-1], a::b[-1]::{key}; the unmarked steps in between are not
    // listed.
    EXPECT_EQ(paths(R"({"addSymbol": true, "properties": {"a": {"properties": {"b": {"items": {
                  "additionalProperties": {"addSymbol": true}}}}}}})"),
              (Paths{"", "a::b[-1]::{key}"}));
    // "addSymbol" must be the boolean true; "items" arrays, "anyOf", "oneOf" and "patternProperties" are not
    // followed; "allOf" keeps the path.
    EXPECT_EQ(paths(R"({"properties": {"a": {"addSymbol": 1}, "b": {"items": [{"addSymbol": true}]},
                  "c": {"anyOf": [{"addSymbol": true}], "oneOf": [{"addSymbol": true}],
                        "patternProperties": {"x": {"addSymbol": true}}},
                  "d": {"allOf": [{"addSymbol": true}]}}})"),
              (Paths{"d"}));
}

// The presence of an ignore attribute counts, not its value: false, 0 and null work like true.
TEST_F(SymbolExpansion, ignore_attributes) {
    // a is dropped together with its marked member x. c carries the plain ignore attribute and no
    // marker. d has both attributes, the recursive one inside "allOf", and that one wins, so d is
    // missing under both selections.
    std::string_view const schema = R"({"properties": {
        "a": {"addSymbol": true, "properties": {"x": {"addSymbol": true}},
              "attributes": {"OrvixSymbol.AddSymbol.IgnoreRecursively": false}},
        "b": {"addSymbol": true},
        "c": {"attributes": {"OrvixSymbol.AddSymbol.Ignore": 0}},
        "d": {"allOf": [{"attributes": {"OrvixSymbol.AddSymbol.IgnoreRecursively": 1}}],
              "attributes": {"OrvixSymbol.AddSymbol.Ignore": true}}}})";
    EXPECT_EQ(paths(schema), (Paths{"b"}));
    // This selection turns the choice round: c is listed although it has no "addSymbol", and the
    // ordinarily marked b is not.
    EXPECT_EQ(paths(schema, 100, kSelectIgnoredSymbols), (Paths{"c"}));
    // The recursive attribute in the second "allOf" entry applies to the schema that holds the
    // "allOf", so its sibling member a is lost too.
    EXPECT_EQ(paths(R"({"allOf": [{}, {"attributes": {"OrvixSymbol.AddSymbol.IgnoreRecursively": null}}],
                  "properties": {"a": {"addSymbol": true}}})"),
              Paths{});
}

TEST_F(SymbolExpansion, limit_cuts_in_walk_order) {
    std::string_view const schema = R"({"properties": {"z": {"addSymbol": true, "properties": {
        "a": {"addSymbol": true}}}, "zz": {"addSymbol": true}}})";
    // A limit of zero gives no path at all; it does not mean unlimited.
    EXPECT_EQ(paths(schema, 0), Paths{});
    // "z" is met first although "z::a" would not sort before it; with limit 2, "z::a" comes before "zz".
    EXPECT_EQ(paths(schema, 1), (Paths{"z"}));
    EXPECT_EQ(paths(schema, 2), (Paths{"z", "z::a"}));
    EXPECT_EQ(paths(schema, 3), (Paths{"z", "z::a", "zz"}));
    // b is written first, yet the single path allowed comes from a: members are visited in name
    // order, not in the order of the text.
    EXPECT_EQ(paths(R"({"properties": {"b": {"addSymbol": true}, "a": {"items": {"addSymbol": true}}}})", 1),
              (Paths{"a[-1]"}));
}

// The walk stops at references that are being followed, not at those followed before; otherwise q
// would be lost after p had used Leaf. In the last case r leads through Remote, R, r1 and R2 to
// the marked deep, giving r::r1::deep, while the unresolvable u adds nothing.
TEST_F(SymbolExpansion, references_are_walked_once_per_path) {
    // Inside the namespace document: the reference of m meets D while D is being followed from the top.
    EXPECT_EQ(paths(R"({"$ref": "#/definitions/D"})"), (Paths{"m", "v"}));
    // A top schema in a document of its own enters D from there, and again at m from inside the namespace
    // document (m::m is D's own marked member); the reference back to D below m is then on the stack.
    EXPECT_EQ(paths(R"({"$ref": "orvix:server#/definitions/D"})", 100, 0, true), (Paths{"m", "m::m", "m::v", "v"}));
    // Two references to one definition on different paths are both walked; a foreign reference continues in
    // the other namespace's document.
    EXPECT_EQ(paths(R"({"properties": {"p": {"$ref": "#/definitions/Leaf"}, "q": {"$ref": "#/definitions/Leaf"},
                  "r": {"$ref": "#/definitions/Remote"}, "u": {"$ref": "#/definitions/Missing"}}})"),
              (Paths{"p", "q", "r::r1::deep"}));
}

// A schema counts the sum of its members, at least 1, times its minimum number of items or
// properties. Each combinator contributes its largest entry, the contributions of "anyOf" and
// "oneOf" are added, and the schema's own properties then do not count. A reference likewise
// replaces its siblings, even when it cannot be resolved.
TEST_F(SymbolExpansion, complexity_counts) {
    struct Case {
        std::string_view schema;
        // The count stays at the largest int32_t instead of wrapping: 100000 times 100000 would be
        // 10000000000, and two combinators of 2147483647 each would add up past the range.
        int32_t count;
        // One masked schema among those counted marks the whole result, whether it sits in a
        // combinator entry or behind the reference of a member.
        bool masked;
        bool structured;
    };
    // Some counts traced: "minItems" 3 over two members gives 6; a Masked and a Pair member give 1
    // + 2 = 3; "oneOf" with two and three members gives 3. A "minItems" of 2.5 or -4 does not
    // multiply. Self gives 2, because the reference back to it counts as one member.
    Case const cases[] = {
        {.schema = R"({"type": "integer"})", .count = 1, .masked = false, .structured = false},
        {.schema = R"({"properties": {"a": {}, "b": {}}})", .count = 2, .masked = false, .structured = true},
        {.schema = R"({"type": "array", "minItems": 3, "items": {"properties": {"a": {}, "b": {}}}})",
         .count = 6,
         .masked = false,
         .structured = true},
        {.schema = R"({"type": "array", "minItems": 10, "items": {"type": "integer"}})",
         .count = 10,
         .masked = false,
         .structured = false},
        {.schema = R"({"minItems": 2.5, "items": {}})", .count = 1, .masked = false, .structured = false},
        {.schema = R"({"minItems": -4, "minProperties": 3})", .count = 3, .masked = false, .structured = false},
        {.schema = R"({"oneOf": [{"properties": {"a": {}, "b": {}}}, {"properties": {"a": {}, "b": {}, "c": {}}}]})",
         .count = 3,
         .masked = false,
         .structured = true},
        {.schema = R"({"anyOf": [{"properties": {"a": {}, "b": {}}}, {"type": "integer"}]})",
         .count = 2,
         .masked = false,
         .structured = true},
        {.schema = R"({"allOf": [{"type": "integer"}], "properties": {"a": {}, "b": {}}})",
         .count = 1,
         .masked = false,
         .structured = false},
        {.schema = R"({"anyOf": [{"properties": {"a": {}}}], "oneOf": [{"format": "masked"}]})",
         .count = 2,
         .masked = true,
         .structured = false},
        {.schema = R"({"$ref": "#/definitions/Self"})", .count = 2, .masked = false, .structured = true},
        {.schema = R"({"$ref": "#/definitions/Missing", "properties": {"a": {}, "b": {}}})",
         .count = 1,
         .masked = false,
         .structured = false},
        {.schema = R"({"properties": {"a": {"$ref": "#/definitions/Masked"}, "b": {"$ref": "#/definitions/Pair"}}})",
         .count = 3,
         .masked = true,
         .structured = true},
        {.schema = R"({"additionalProperties": {"properties": {"a": {}, "b": {}}}, "minProperties": 4})",
         .count = 8,
         .masked = false,
         .structured = true},
        {.schema = R"({"patternProperties": {"^x": {"$ref": "#/definitions/Pair"}}, "minProperties": 5})",
         .count = 10,
         .masked = false,
         .structured = true},
        {.schema = R"({"items": [{"oneOf": [{}, {"properties": {"a": {}, "b": {}}}]}], "minItems": 3})",
         .count = 6,
         .masked = false,
         .structured = true},
        {.schema = R"({"$ref": "#/definitions/Remote"})", .count = 2, .masked = false, .structured = true},
        // Members nested in "items" count as members of the outer schema: the inner repeat is not applied.
        {.schema = R"({"minItems": 100000, "items": {"minItems": 100000, "items": {"properties": {"a": {}}}}})",
         .count = 100000,
         .masked = false,
         .structured = true},
        {.schema =
             R"({"minProperties": 100000, "properties": {"a": {"minItems": 100000, "items": {"properties": {"x": {}}}}}})",
         .count = 2147483647,
         .masked = false,
         .structured = true},
        // "structured" comes from the combinator evaluated last ("oneOf" after "anyOf").
        {.schema =
             R"({"oneOf": [{"minItems": 2147483647}, {}], "anyOf": [{"minItems": 2147483647, "properties": {"q": {}}}]})",
         .count = 2147483647,
         .masked = false,
         .structured = false},
        {.schema = "[1]", .count = 1, .masked = false, .structured = false},
    };
    // The schema text is printed with each failed check, since all cases share these lines.
    for (Case const& c : cases) {
        ComplexityResult const result = complexity(c.schema);
        EXPECT_EQ(result.count, c.count) << c.schema;
        EXPECT_EQ(result.masked, c.masked) << c.schema;
        EXPECT_EQ(result.structured, c.structured) << c.schema;
    }
}

// The walk is built by hand here because the complexity() helper discards its cache.
TEST_F(SymbolExpansion, complexity_caches_followed_references) {
    OwnedNode schema = parse(R"({"properties": {"a": {"$ref": "#/definitions/Pair"},
                                                "b": {"$ref": "#/definitions/Pair"}}})");
    ComplexityWalk walk{store_, {}, {}};
    // Both members refer to Pair, so the sum is 2 + 2 = 4, while the cache below holds Pair once
    // with its own count of 2. The top schema is no followed reference and gets no entry.
    EXPECT_EQ(symbol_complexity(walk, context(), schema.get(), kServerNs).count, 4);
    // This has to stop the test on failure, because begin() of an empty cache must not be
    // dereferenced.
    ASSERT_EQ(walk.cache.size(), 1u);
    EXPECT_EQ(walk.cache.begin()->second.count, 2);
    EXPECT_EQ(walk.cache.begin()->first.namespace_id, kServerNs);
}

TEST_F(SymbolExpansion, complexity_members_flatten_nested_schemas) {
    OwnedNode schema = parse(R"({"properties": {"p": {}},
        "additionalProperties": {"properties": {"q": {}}, "items": {"anyOf": []}},
        "items": {"$ref": "#/definitions/Pair"}})");
    // The list holds pointers into schema, so the checks below compare node identity, not equal
    // content, and schema must stay alive until they are done.
    std::vector<ValueNode const*> members;
    complexity_members(schema.get(), members);
    ASSERT_EQ(members.size(), 3u);
    ValueNode const* additional = Detail::map_get(schema.get(), "additionalProperties");
    EXPECT_EQ(members[0], Detail::map_get(Detail::map_get(schema.get(), "properties"), "p"));
    EXPECT_EQ(members[1], Detail::map_get(Detail::map_get(additional, "properties"), "q"));
    // This node has no properties to flatten. Its "anyOf", though empty, makes it a member in its
    // own right, whereas the bare reference in the outer "items" is passed over.
    EXPECT_EQ(members[2], Detail::map_get(additional, "items"));
    // The reference of "items" counts only while the list is empty.
    std::vector<ValueNode const*> alone;
    complexity_member_of(Detail::map_get(schema.get(), "items"), alone);
    EXPECT_EQ(alone.size(), 1u);
}

// A name found in several places is listed once, at the place where it was met first.
TEST_F(SymbolExpansion, property_names) {
    EXPECT_EQ(names(R"({"allOf": [{"properties": {"a": {}}}, {"properties": {"a": {}, "b": {}}}]})"),
              (Paths{"a", "b"}));
    // The sources are read in a fixed order whatever the text says: own properties (z), "allOf"
    // (x, as z is already there), "anyOf" (a and b through Pair), then "oneOf" (y).
    EXPECT_EQ(names(R"({"properties": {"z": {}}, "oneOf": [{"properties": {"y": {}}}],
                  "anyOf": [{"$ref": "#/definitions/Pair"}], "allOf": [{"properties": {"z": {}, "x": {}}}]})"),
              (Paths{"z", "x", "a", "b", "y"}));
    // A resolvable reference decides alone; an unresolvable one is ignored; cycles end at the depth limit.
    EXPECT_EQ(names(R"({"$ref": "#/definitions/Pair", "properties": {"own": {}}})"), (Paths{"a", "b"}));
    EXPECT_EQ(names(R"({"$ref": "#/definitions/Missing", "properties": {"own": {}}})"), (Paths{"own"}));
    // The definition writes x before self; the result shows that names within one "properties"
    // come in byte order.
    EXPECT_EQ(names(R"({"$ref": "#/definitions/Self"})"), (Paths{"self", "x"}));
}

}  // namespace
}  // namespace OrvixSrv::Schema
