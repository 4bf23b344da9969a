/*
 * Schema JSON is compiled into a table of linked nodes, and the tests then inspect those nodes or
 * validate values against them. Schemas come from JSON text, or are built in memory where a
 * nesting depth is being probed; compile_schema turns them into a CompiledNodeTable using a
 * SchemaContext, which holds the other namespaces and the cache of referenced definitions. A null
 * table means the compile failed, so tests assert on the table before reading its nodes.
 * Validation starts at the table's root index and returns an optional error, where empty means the
 * value is valid. The tests of stack use run the same steps on a thread with a chosen stack size
 * and assert on the results after joining it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_compiler.h"
#include "engine/schema_registry.h"
#include "engine/schema_syntax.h"
#include "engine/schema_validation.h"
#include "engine/schema_value_type.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::parse;

// Each call builds its own scope and passes a new WalkGuard, so two checks against one table share
// neither. The scope's root has to be the value being walked, which is why tests that call
// validate directly set it themselves.
std::optional<ValidationError> check(CompiledNodeTable const& table, ValueNode const* value, uint32_t options = 0) {
    ValidationScope scope;
    scope.root = value;
    scope.options = options;
    return validate(table, table.root, value, nullptr, WalkGuard{}, scope);
}

// The parsed value is owned here and is gone once the call returns, so callers can look only at
// what the error itself holds: its message, path and kind.
std::optional<ValidationError> check_json(CompiledNodeTable const& table, std::string_view json) {
    OwnedNode const value = parse(json);
    return check(table, value.get());
}

// A schema compiled on its own, as the root of its document.
struct Compiled {
    // Members are destroyed in reverse order, so the table reference is released before the
    // document it was compiled from, and the store goes last. Keep this order when adding members.
    SchemaContext store;
    OwnedNode document;
    CompiledNodeTableRef table;
    explicit Compiled(std::string_view json) : document(parse(json)) {
        // The same node is passed as document and as schema, so a reference such as
        // "#/definitions/port" resolves inside the JSON given to the constructor. A failed compile
        // leaves the table null instead of throwing here, and the test has to check it.
        table = compile_schema(store, document.get(), document.get(), "app");
    }
    // Dereferences the table without a check, so call it only after the test has asserted that the
    // table is not null.
    SchemaNode const& root() const { return table->nodes[table->root]; }
};

// {"properties": {"c": {...}}} nested `levels` deep, built in memory; the innermost schema is `inner`.
OwnedNode nested_properties(uint32_t levels, OwnedNode inner) {
    // Builds from the inside out. With 2 levels the result is {"properties": {"c": {"properties":
    // {"c": inner}}}}; with 0 levels the inner schema comes back unchanged.
    OwnedNode schema = std::move(inner);
    for (uint32_t i = 0; i < levels; ++i) {
        OwnedNode properties;
        member_insert(properties.get(), "c", schema.get());
        OwnedNode outer;
        member_insert(outer.get(), "properties", properties.get());
        // After the insert the old content of the variable is not read again; it is replaced by
        // the wrapper, which the next pass wraps in turn.
        schema = std::move(outer);
    }
    return schema;
}

// The counterpart of nested_properties: it uses the same key "c", so one level of value steps
// through one level of schema. With 2 levels and {"v": 1} inside, the result is {"c": {"c": {"v":
// 1}}}.
OwnedNode nested_value(uint32_t levels, OwnedNode inner) {
    OwnedNode value = std::move(inner);
    for (uint32_t i = 0; i < levels; ++i) {
        OwnedNode outer;
        member_insert(outer.get(), "c", value.get());
        value = std::move(outer);
    }
    return value;
}

TEST(SchemaCompiler, definition_referred_twice_is_one_node_and_reference_nodes_are_dropped) {
    Compiled const c(R"({"definitions": {"port": {"type": "integer", "minimum": 1}},
        "type": "object", "properties": {"a": {"$ref": "#/definitions/port"}, "b": {"$ref": "#/definitions/port"}}})");
    ASSERT_NE(c.table, nullptr);
    ASSERT_TRUE(c.root().object);
    auto const& properties = c.root().object->properties;
    ASSERT_EQ(properties.size(), 2u);
    // Equal node indexes show that "a" and "b" share one compiled definition, not two equal copies
    // of it.
    EXPECT_EQ(properties[0].node, properties[1].node);
    // The root and the definition; both reference nodes were aliased to the definition and released.
    EXPECT_EQ(c.table->nodes.size(), 2u);
    EXPECT_EQ(c.table->nodes[properties[0].node].shape, NodeShape::ScalarOnly);
    EXPECT_TRUE(c.table->uses_references);
    EXPECT_FALSE(check_json(*c.table, R"({"a": 1, "b": 2})"));
    auto const error = check_json(*c.table, R"({"a": 1, "b": 0})");
    ASSERT_TRUE(error);
    // The message spells out the comparison that failed, value first: 0 is not >= the minimum of
    // 1. The path names the member "b", not the definition that was referred to.
    EXPECT_EQ(error->message, "0>=1");
    EXPECT_EQ(error->path, "b");
}

TEST(SchemaCompiler, self_referencing_definition_is_the_root_and_validates_nested_values) {
    Compiled const c(R"({"definitions": {"tree": {"type": "object",
        "properties": {"child": {"$ref": "#/definitions/tree"}, "v": {"type": "integer"}}}},
        "$ref": "#/definitions/tree"})");
    ASSERT_NE(c.table, nullptr);
    // A single "$ref" root is aliased away: the root is the definition's own node.
    ASSERT_TRUE(c.root().object);
    EXPECT_FALSE(c.root().logic);
    EXPECT_EQ(c.table->nodes.size(), 2u);
    // The cycle is stored as an index: "child" points back at the root node, so the recursive
    // schema needs only two nodes, the tree and the integer "v". Properties are sorted by name,
    // which puts "child" at index 0.
    EXPECT_EQ(c.root().object->properties[0].node, c.table->root);

    // Opens one {"child": per level, adds the leaf and closes as many braces. nest(3, leaf) with
    // the leaf {"v": "x"} therefore puts "v" under three "child" members, which the path
    // "child::child::child::v" below repeats.
    auto nest = [](uint32_t levels, std::string_view leaf) {
        std::string json;
        for (uint32_t i = 0; i < levels; ++i) json += R"({"child": )";
        json += leaf;
        json.append(levels, '}');
        return json;
    };
    EXPECT_FALSE(check_json(*c.table, nest(100, R"({"v": 1})")));
    auto const wrong = check_json(*c.table, nest(3, R"({"v": "x"})"));
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->path, "child::child::child::v");
    EXPECT_EQ(wrong->message, "Expected int, got string");

    // Beyond the validator's nesting limit (built in memory: the JSON reader stops earlier).
    OwnedNode deep;
    // Starts from an empty node and wraps it 130 times. No level holds a wrong type, so the depth
    // is the only thing left for the validator to object to.
    for (uint32_t i = 0; i < 130; ++i) {
        OwnedNode outer;
        member_insert(outer.get(), "child", deep.get());
        deep = std::move(outer);
    }
    auto const too_deep = check(*c.table, deep.get());
    ASSERT_TRUE(too_deep);
    EXPECT_EQ(too_deep->kind, kErrorKindRecursion);
    EXPECT_EQ(too_deep->message, "value nesting too deep");
}

// A "pattern" the expression engine refuses compiles and fails every string that reaches it, naming why.
TEST(SchemaCompiler, refused_pattern_reports_its_reason_when_a_string_reaches_it) {
    // The raw strings need the ~ delimiter because a pattern such as a(?=b) puts a parenthesis and
    // a quote side by side, which would end a plain raw string. The JSON text also has its own
    // escaping: (a)\\1 in the raw string is decoded to (a)\1, which is what the message shows.
    struct Case {
        char const* schema;
        char const* error;
    } const cases[] = {
        {R"~({"pattern": "((a{1000}){1000}){1000}"})~",
         "'((a{1000}){1000}){1000}' is not a supported regular expression (repetition too large or invalid: "
         "counts up to 1000, nested counts multiplied)"},
        {R"~({"pattern": "a(?=b)"})~",
         "'a(?=b)' is not a supported regular expression (look-around and backreferences are not supported)"},
        {R"~({"pattern": "(a)\\1"})~",
         "'(a)\\1' is not a supported regular expression (look-around and backreferences are not supported)"},
        {R"~({"pattern": "a**"})~",
         "'a**' is not a supported regular expression (repetition operator applied to a repetition)"},
        {R"~({"pattern": "(a"})~", "'(a' is not a supported regular expression (missing closing ))"},
    };
    for (Case const& test : cases) {
        Compiled const c(test.schema);
        ASSERT_NE(c.table, nullptr) << test.schema;
        // "pattern" applies to strings only, so the number passes even though the expression was
        // refused. This also shows that the refusal is not a compile failure.
        EXPECT_FALSE(check_json(*c.table, "5")) << test.schema;
        // An engine with look-ahead would match "ab" against a(?=b), so the error has to come from
        // the refusal and not from an ordinary mismatch. The error kind is checked as well as the
        // text for that reason.
        auto const error = check_json(*c.table, R"("ab")");
        ASSERT_TRUE(error) << test.schema;
        EXPECT_EQ(error->message, test.error);
        EXPECT_EQ(error->kind, kErrorKindRegex);
    }
}

TEST(SchemaCompiler, reference_and_convert_ignore_the_other_keywords) {
    // The first two cases use one schema: 5 passes although the sibling "type" says string, and
    // "x" fails with the definition's integer error, so only the target of the reference counts.
    // Likewise 5 passes "convert" despite a minimum of 10.
    struct Case {
        char const* schema;
        char const* value;
        char const* error;  // null: valid
    } const cases[] = {
        {R"({"definitions": {"n": {"type": "integer"}}, "$ref": "#/definitions/n", "type": "string"})", "5", nullptr},
        {R"({"definitions": {"n": {"type": "integer"}}, "$ref": "#/definitions/n", "type": "string"})", R"("x")",
         "Expected int, got string"},
        {R"({"convert": "number", "minimum": 10})", "5", nullptr},
        {R"({"convert": "number", "minimum": 10})", "[]", "Unable to use conversion 'number'"},
        {R"({"$ref": "#/definitions/missing"})", "1", "unresolved $ref '#/definitions/missing'"},
        {R"({"$ref": "other#/definitions/missing"})", "{}", "unresolved $ref 'other#/definitions/missing'"},
        {R"({"$ref": "#"})", "1", "schema reference recursion too deep"},
    };
    for (Case const& test : cases) {
        Compiled const c(test.schema);
        // A table is expected for the unresolved references and for the schema that refers to
        // itself too. Those problems are reported when a value is validated, not when the schema
        // is compiled.
        ASSERT_NE(c.table, nullptr) << test.schema;
        auto const error = check_json(*c.table, test.value);
        if (test.error == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when the
            // error holds a value, so reading its message here is fine. The same holds for the
            // other EXPECT_FALSE that streams an error.
            EXPECT_FALSE(error) << test.schema << " " << test.value << ": " << error->message;
        } else {
            ASSERT_TRUE(error) << test.schema << " " << test.value;
            EXPECT_EQ(error->message, test.error) << test.schema;
        }
    }
    Compiled const convert(R"({"convert": "number", "minimum": 10})");
    // The ignored "minimum" leaves no trace in the compiled node: there is no scalar block, only
    // the Convert logic. The validator therefore has nothing to skip.
    EXPECT_FALSE(convert.root().scalar);
    EXPECT_EQ(convert.root().logic->kind, LogicKind::Convert);
}

TEST(SchemaCompiler, record_definition_gives_its_record_type) {
    Compiled const c(R"({"definitions": {"event": {"type": "object"}},
        "properties": {"e": {"$ref": "#/definitions/event"}}})");
    ASSERT_NE(c.table, nullptr);
    // The property is a reference, and its index leads straight to the definition's node, which is
    // where the record type is stored.
    NodeIndex const event = c.root().object->properties[0].node;
    EXPECT_EQ(c.table->nodes[event].record_type, Detail::kCodeEvent);
    OwnedNode value;
    OwnedNode message;
    // The type is set on the node directly, so that "e" is a Message and not a plain object.
    Detail::value_set_type(message.get(), OrvixSrv::ValueType::Message);
    member_insert(value.get(), "e", message.get());
    auto const error = check(*c.table, value.get());
    ASSERT_TRUE(error);
    // The definition itself says only "type": "object". The stricter check comes from its key
    // "event" under "definitions", which gave the node its record type, so renaming the definition
    // would change what it accepts.
    EXPECT_EQ(error->message, "Expected event, got message");
    EXPECT_EQ(error->path, "e");
}

TEST(SchemaCompiler, meta_schema_reference_accepts_schema_documents) {
    for (char const* reference :
         {"http://json-schema.org/draft-07/schema#", "http://json-schema.org/draft/2020-12/schema"}) {
        Compiled const c(std::string(R"({"$ref": ")") + reference + R"("})");
        ASSERT_NE(c.table, nullptr);
        // The address is recognised as the meta-schema and becomes a logic kind of its own.
        // Nothing has to be resolved, and so uses_references stays false in the next check.
        EXPECT_EQ(c.root().logic->kind, LogicKind::MetaSchema);
        EXPECT_FALSE(c.table->uses_references);
        EXPECT_FALSE(check_json(*c.table, R"({"type": "string", "minLength": 2})"));
        // "minLength" must be a number in a schema document, so the text "two" makes the value an
        // invalid schema, and the error has a kind of its own.
        auto const error = check_json(*c.table, R"({"minLength": "two"})");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind, kErrorKindInvalidSchema);
    }
}

TEST(SchemaCompiler, look_around_pattern_compiles_and_look_around_key_is_left_out) {
    Compiled const c(R"json({"type": ["object", "string"], "pattern": "a(?=b)",
        "patternProperties": {"^x(?!y)": {"type": "integer"}, "^n": {"type": "integer"}}})json");
    ASSERT_NE(c.table, nullptr);
    ASSERT_TRUE(c.root().scalar && c.root().scalar->pattern);
    // The refused expression keeps its source with a null expression, so code that uses a scalar's
    // pattern must handle the null. The key pattern "^x(?!y)" is treated differently: it is
    // dropped, and only "^n" remains in pattern_properties.
    EXPECT_EQ(c.root().scalar->pattern->source, "a(?=b)");
    EXPECT_EQ(c.root().scalar->pattern->expression, nullptr);
    ASSERT_EQ(c.root().object->pattern_properties.size(), 1u);
    // "xz" fits ^x(?!y), and its text value would break the integer rule if that pattern were
    // still applied. Passing shows that a refused key pattern restricts nothing, unlike a refused
    // "pattern", which fails the string below.
    EXPECT_FALSE(check_json(*c.table, R"({"xz": "not checked"})"));
    auto const bad_key = check_json(*c.table, R"({"n1": "x"})");
    ASSERT_TRUE(bad_key);
    EXPECT_EQ(bad_key->path, "n1");
    auto const text = check_json(*c.table, R"("ab")");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, kErrorKindRegex);
}

TEST(SchemaCompiler, keyword_blocks_match_the_validator) {
    // The schema mixes well-formed keywords with elements that are not schemas or names: a
    // repeated "a" in "required", the 5 in "contains", the 3 among the names that "b" depends on,
    // and the 5 as the dependency of "x". The checks below show what the compiler keeps of each.
    Compiled const c(R"({"type": "object", "required": ["a", "b", "a"], "minProperties": 1, "maxProperties": 3.0,
        "properties": {"b": {"type": "array", "items": [{"type": "integer"}], "additionalItems": false,
                             "uniqueItems": true, "contains": [{"const": 1}, 5], "minItems": 1},
                       "a": {"type": "string", "format": "date-time", "formatMaximum": "2020-01-01T00:00:00Z"},
                       "f": {"function": true, "allowImplicitAccess": false}, "g": {"function": true},
                       "e": {"enum": [1, "x"]}},
        "dependencies": {"a": "b", "b": ["a", 3], "c": {"required": ["d"]}, "x": 5},
        "propertyNames": {"maxLength": 3}, "if": {"required": ["z"]}, "then": {"minProperties": 4}})");
    ASSERT_NE(c.table, nullptr);
    SchemaNode const& root = c.root();
    EXPECT_EQ(root.shape, NodeShape::Full);
    ASSERT_TRUE(root.object);
    // The second "a" is dropped and the first positions are kept. On the next line the limit
    // written as 3.0 is read as the whole number 3.
    EXPECT_EQ(root.object->required, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(root.object->max_properties.limit, 3);
    ASSERT_EQ(root.object->properties.size(), 5u);
    EXPECT_EQ(root.object->properties[2].name, "e");  // sorted for the validator's merge pass
    // After sorting, the order is a, b, e, f, g, so indexes 3 and 4 are "f" and "g". Both have
    // "function": true; the added "allowImplicitAccess": false turns the marker of "f" into
    // Property.
    EXPECT_EQ(root.object->properties[3].marker, ImplicitMarker::Property);
    EXPECT_EQ(root.object->properties[4].marker, ImplicitMarker::Function);
    // Of the four dependencies, "x" is dropped because 5 is neither a name, a list nor a schema.
    // Index 1 is "b", whose list loses the 3, and index 2 is "c", whose dependency is a schema and
    // so has a node.
    ASSERT_EQ(root.object->dependencies.size(), 3u);
    EXPECT_EQ(root.object->dependencies[1].required_names, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(root.object->dependencies[2].node);
    SchemaNode const& b = c.table->nodes[root.object->properties[1].node];
    EXPECT_EQ(b.shape, NodeShape::ArrayOnly);
    EXPECT_TRUE(b.array->items_is_tuple);
    EXPECT_EQ(b.array->contains.size(), 1u);  // the non-schema element is skipped
    SchemaNode const& a = c.table->nodes[root.object->properties[0].node];
    EXPECT_EQ(a.shape, NodeShape::ScalarOnly);
    EXPECT_EQ(a.scalar->format.tag, FormatTag::DateTime);
    EXPECT_TRUE(a.scalar->format.has_maximum);

    // The accepted baseline: two properties lie within 1 to 3, the date is before the maximum, and
    // the single array item fits the tuple and satisfies "contains". The cases below depart from
    // this value one at a time, so that one rule decides the outcome.
    EXPECT_FALSE(check_json(*c.table, R"({"a": "2019-01-01T00:00:00Z", "b": [1]})"));
    struct Case {
        char const* value;
        char const* message;
    } const cases[] = {
        {R"({"b": [1]})", "missing required field 'a'"},
        {R"({"a": "2021-01-01T00:00:00Z", "b": [1]})", ""},  // message holds date texts; only the kind is checked
        {R"({"a": "2019-01-01T00:00:00Z", "b": [1, 2]})", "2"},
        {R"({"a": "2019-01-01T00:00:00Z", "b": [2]})", "no array item matched 'contains'"},
        {R"({"a": "2019-01-01T00:00:00Z", "b": [1], "c": 1})", "missing required field 'd'"},
        {R"({"a": "2019-01-01T00:00:00Z", "b": [1], "long": 1})", "3<4"},
        {R"({"a": "2019-01-01T00:00:00Z", "b": [1], "z": 1})", "Expected 4, got 3"},
        {R"({"a": "2019-01-01T00:00:00Z", "b": [1], "e": 2})", "value is not one of the enum values"},
        {R"({"a": "2019-01-01T00:00:00Z", "b": [1], "f": 2})",
         "Property 'f' cannot be read or written implicitly via the parent object. It must be accessed directly."},
    };
    // Some messages come from numbers in the schema. "long" has 4 characters against a maxLength
    // of 3, giving "3<4". Adding "z" makes the "if" match, and "then" asks for 4 properties where
    // the object has 3, giving "Expected 4, got 3".
    for (Case const& test : cases) {
        auto const error = check_json(*c.table, test.value);
        ASSERT_TRUE(error) << test.value;
        if (*test.message != 0) {
            EXPECT_EQ(error->message, test.message) << test.value;
        } else {
            EXPECT_EQ(error->kind, kErrorKindRangeMismatch) << test.value;
        }
    }
}

TEST(SchemaCompiler, cross_document_references_share_cached_tables) {
    SchemaContext store;
    // The second number is the compile generation: it is the 7 found on the compiled table below.
    // Raising it later in the test is what makes the cache forget.
    store.set_generations(3, 7);
    // "loop" in lib refers to "back" in app, which refers to "loop" in lib again. Compiling has to
    // end although the cycle crosses two documents.
    OwnedNode const lib = parse(R"({"definitions": {"port": {"type": "integer", "maximum": 9},
        "loop": {"type": "object", "properties": {"next": {"$ref": "app#/definitions/back"}}},
        "message": {"type": "object"}}})");
    OwnedNode const app = parse(R"({"definitions": {"back": {"$ref": "lib#/definitions/loop"}},
        "properties": {"p": {"$ref": "lib#/definitions/port"}, "l": {"$ref": "lib#/definitions/loop"},
                       "m": {"$ref": "lib#/definitions/message"}}})");
    store.namespaces()["lib"] = make_shared_copy(lib.get());
    store.namespaces()["app"] = make_shared_copy(app.get());
    // Compiles the copy held by the store, not the local node, so the root schema and references
    // of the form "app#/..." lead to the same document.
    ValueNode const* app_document = store.namespace_document_node("app");

    CompiledNodeTableRef const table = compile_schema(store, app_document, app_document, "app");
    ASSERT_NE(table, nullptr);
    EXPECT_TRUE(table->uses_references);
    EXPECT_EQ(table->compile_generation, 7u);
    // Sorted by name the properties are l, m, p, so index 2 is "p". Unlike a reference within the
    // document, it is not aliased away: the node stays and holds the table of the other document.
    SchemaNode const& p = table->nodes[table->nodes[table->root].object->properties[2].node];
    ASSERT_TRUE(p.logic);
    EXPECT_EQ(p.logic->kind, LogicKind::ExternalRef);

    std::vector<std::string> keys;
    CompiledNodeTableRef const port = compile_definition_cached(store, "lib", "/definitions/port", keys);
    ASSERT_NE(port, nullptr);
    // Compares pointers, not contents: the reference and a direct lookup must share one table, and
    // a second lookup must return it again.
    EXPECT_EQ(std::get<CompiledNodeTableRef>(p.logic->target), port);
    EXPECT_EQ(compile_definition_cached(store, "lib", "/definitions/port", keys), port);
    EXPECT_TRUE(keys.empty());
    CompiledNodeTableRef const message = compile_definition_cached(store, "lib", "/definitions/message", keys);
    // The record type also comes from the definition's name when the definition is compiled as the
    // root of its own table.
    EXPECT_EQ(message->nodes[message->root].record_type, Detail::kCodeMessage);

    // 9 is exactly the maximum, so the limit is inclusive. The nested "next" members pass from lib
    // to app and back.
    EXPECT_FALSE(check_json(*table, R"({"p": 9, "l": {"next": {"next": {}}}})"));
    auto const error = check_json(*table, R"({"l": {"next": {"next": 5}}})");
    ASSERT_TRUE(error);
    // The path lists only the members of the value; the document borders crossed on the way leave
    // no mark in it.
    EXPECT_EQ(error->path, "l::next::next");

    // A failure recorded in the cache makes every schema that refers to the key fail, without compiling again.
    store.reference_cache_put(reference_cache_key("lib", "/definitions/port"), nullptr);
    // The null entry has replaced the good table under the same key, so the lookup now reports
    // failure although the definition itself would compile.
    EXPECT_EQ(compile_definition_cached(store, "lib", "/definitions/port", keys), nullptr);
    OwnedNode const user = parse(R"({"items": {"$ref": "lib#/definitions/port"}})");
    EXPECT_EQ(compile_schema(store, user.get(), user.get(), "user"), nullptr);
    // A new compile generation forgets it.
    store.set_generations(4, 8);
    // The same user schema compiles again because the entry with the recorded failure belongs to
    // the earlier generation.
    EXPECT_NE(compile_schema(store, user.get(), user.get(), "user"), nullptr);
}

TEST(SchemaCompiler, navigation_steps_through_references_and_branches) {
    Compiled const c(R"({"definitions": {"base": {"properties": {"inherited": {"type": "string"}},
                                                    "writeValue": {"type": "integer"}},
                                           "list": {"items": [{"type": "string"}], "additionalItems": {"type": "null"}}},
        "allOf": [{"$ref": "#/definitions/base"}],
        "anyOf": [{"type": "integer"}, {"$ref": "#/definitions/list"}],
        "properties": {"own": {"type": "boolean"}},
        "patternProperties": {"^p": {"type": "number"}},
        "additionalProperties": {"type": "array", "items": {"type": "integer"}}})");
    ASSERT_NE(c.table, nullptr);
    // A position is a table together with a node index. An index alone would not do, since a step
    // may follow a reference into another table.
    CompiledRef const root{c.table, c.table->root};
    // Returns an empty list for a missing position, so that a failed lookup shows up as a mismatch
    // and does not dereference an empty optional. ASSERT macros cannot be used here because the
    // lambda returns a value.
    auto types_of = [&](std::optional<CompiledRef> const& at) {
        EXPECT_TRUE(at);
        return at ? at->table->nodes[at->node].types : std::vector<JsonType>{};
    };
    using T = std::vector<JsonType>;
    EXPECT_EQ(types_of(compiled_child(root, ChildKind::Properties, 0, "own")), T{JsonType::Boolean});
    // The root has no property "inherited" of its own; it is found through "allOf" and the
    // reference to "base".
    EXPECT_EQ(types_of(compiled_child(root, ChildKind::Properties, 0, "inherited")), T{JsonType::String});
    EXPECT_FALSE(compiled_child(root, ChildKind::Properties, 0, "none"));
    // Pattern properties are addressed by position, not by name. There is one pattern, so index 0
    // finds it and index 1 finds nothing.
    EXPECT_EQ(types_of(compiled_child(root, ChildKind::PatternProperties, 0, {})), T{JsonType::Number});
    EXPECT_FALSE(compiled_child(root, ChildKind::PatternProperties, 1, {}));
    auto const additional = compiled_child(root, ChildKind::AdditionalProperties, 0, {});
    EXPECT_EQ(types_of(additional), T{JsonType::Array});
    EXPECT_EQ(types_of(compiled_child(*additional, ChildKind::Items, 0, {})), T{JsonType::Integer});
    // The root has no "items", so the step goes through the second "anyOf" branch to "list".
    // Element 0 is covered by the tuple; element 5 lies past its single entry and gets the
    // "additionalItems" schema instead.
    EXPECT_EQ(types_of(compiled_child(root, ChildKind::ItemsElement, 0, {})), T{JsonType::String});
    EXPECT_EQ(types_of(compiled_child(root, ChildKind::ItemsElement, 5, {})), T{JsonType::Null});

    auto const list = compiled_branch(root, "anyOf", 1);
    ASSERT_TRUE(list);
    // The branch is written as a reference, yet the position returned already has the array block
    // of "list", so callers need not follow the reference themselves.
    EXPECT_TRUE(list->table->nodes[list->node].array);
    EXPECT_FALSE(compiled_branch(root, "anyOf", 2));
    EXPECT_FALSE(compiled_branch(root, "oneOf", 0));
    // A keyword must match in full: "any" is not taken for "anyOf". An index past the end, a
    // keyword the schema lacks and an unknown word all give an empty result.
    EXPECT_FALSE(compiled_branch(root, "any", 0));
    EXPECT_EQ(types_of(compiled_write_value(root)), T{JsonType::Integer});
    // The root is not a reference, so following it returns the same node and not an empty result.
    EXPECT_EQ(compiled_follow_reference(root)->node, root.node);
    // A node index outside the table gives an empty result and is not used to read the node list.
    EXPECT_FALSE(compiled_child(CompiledRef{c.table, 999}, ChildKind::Items, 0, {}));
}

TEST(SchemaCompiler, resolved_target_type_follows_references_and_all_of) {
    SchemaContext store;
    OwnedNode const lib = parse(R"({"definitions": {"when": {"type": "string", "format": "date-time"}}})");
    store.namespaces()["lib"] = make_shared_copy(lib.get());
    struct Case {
        char const* schema;
        uint8_t type;
    } const cases[] = {
        {R"({"type": "integer"})", Detail::kCodeInt},
        {R"({"definitions": {"d": {"type": "boolean"}}, "$ref": "#/definitions/d"})", Detail::kCodeBool},
        {R"({"allOf": [{}, {"$ref": "lib#/definitions/when"}]})", Detail::kCodeDateTime},
        {R"({"type": ["integer", "string"]})", kSeveralTypeCodes},
        {R"({"minimum": 1})", kNoTypeCode},
        {R"({"$ref": "#"})", kNoTypeCode},
    };
    // The store is shared by the cases because one of them needs the "lib" namespace. That case
    // gets its type from the second "allOf" entry, since the empty first one names none, and the
    // date-time format turns string into the date-time code. The schema that refers to itself must
    // end the search with no type.
    for (Case const& test : cases) {
        OwnedNode const schema = parse(test.schema);
        CompiledNodeTableRef const table = compile_schema(store, schema.get(), schema.get(), "app");
        ASSERT_NE(table, nullptr) << test.schema;
        EXPECT_EQ(resolved_target_type(*table, table->root), test.type) << test.schema;
    }
}

TEST(SchemaCompiler, nesting_beyond_the_compile_limit_fails_and_is_not_cached) {
    SchemaContext store;
    OwnedNode const at_limit = nested_properties(kMaxCompileDepth, OwnedNode());
    EXPECT_NE(compile_schema(store, at_limit.get(), at_limit.get(), "app"), nullptr);
    // One level more than the accepted depth is enough to fail, which pins the limit from both
    // sides.
    OwnedNode const beyond = nested_properties(kMaxCompileDepth + 1, OwnedNode());
    EXPECT_EQ(compile_schema(store, beyond.get(), beyond.get(), "app"), nullptr);

    // The limit counts through cross-document references: a stored definition that is itself near the limit
    // fails when reached from a nested schema, and that failure is not recorded for shallower users.
    OwnedNode document;
    OwnedNode definitions;
    // The definition alone is 10 levels short of the limit. Reached through the 20 levels built
    // below, the total is 10 over it, so neither part is too deep by itself.
    OwnedNode deep = nested_properties(kMaxCompileDepth - 10, OwnedNode());
    member_insert(definitions.get(), "deep", deep.get());
    member_insert(document.get(), "definitions", definitions.get());
    store.namespaces()["lib"] = make_shared_copy(document.get());
    OwnedNode reference;
    OwnedNode text = TestNodes::text_node("lib#/definitions/deep");
    member_insert(reference.get(), "$ref", text.get());
    OwnedNode const user = nested_properties(20, std::move(reference));
    EXPECT_EQ(compile_schema(store, user.get(), user.get(), "app"), nullptr);
    // The entry must be absent, not failed. A recorded failure would also refuse the direct
    // compile at the end of the test, which starts at depth zero and fits.
    EXPECT_EQ(store.reference_cache_get(reference_cache_key("lib", "/definitions/deep")).state,
              CachedReference::Absent);
    std::vector<std::string> keys;
    EXPECT_NE(compile_definition_cached(store, "lib", "/definitions/deep", keys), nullptr);
}

// The server's pool threads run with the default thread attributes; compilation and validation of the
// deepest schema the compiler accepts must fit their stack.
TEST(SchemaCompiler, deepest_schema_compiles_and_validates_on_a_pool_sized_stack) {
    // Filled by the thread and read after the join, so the assertions run on the test's own
    // thread.
    struct Work {
        bool compiled = false;
        std::optional<ValidationError> valid_error;
        std::optional<ValidationError> deep_error;
    } work;
    auto run = [](void* argument) -> void* {
        auto& out = *static_cast<Work*>(argument);
        SchemaContext store;
        // Definitions chained through "allOf" references (not aliased away, so each costs a validation step)
        // down to a tree definition; the root nests "properties" to the syntax check's limit and enters it.
        // The root's reference and the chain's together stay within the reference bound.
        constexpr uint32_t kChain =
            std::min((kMaxCompileDepth - kMaxSchemaNesting) / 2 - 8, kMaxCompileReferenceChain - 1);
        std::string json = R"({"definitions": {)";
        // Writes d0 up to the one before last, each leading to the next. The last definition is
        // the tree, and its "c" refers back to d0, so each further level of the value passes
        // through the whole chain again. That makes a deep value as costly in stack as possible.
        for (uint32_t i = 0; i < kChain; ++i) {
            json += "\"d" + std::to_string(i) + R"(": {"allOf": [{"$ref": "#/definitions/d)" + std::to_string(i + 1) +
                    R"("}], "minProperties": 0}, )";
        }
        json +=
            "\"d" + std::to_string(kChain) +
            R"(": {"type": "object", "properties": {"c": {"$ref": "#/definitions/d0"}, "v": {"type": "integer"}}}}})";
        OwnedNode document = TestNodes::parse(json);
        OwnedNode reference;
        OwnedNode text = TestNodes::text_node("#/definitions/d0");
        member_insert(reference.get(), "$ref", text.get());
        OwnedNode root = nested_properties(kMaxSchemaNesting - 1, std::move(reference));
        // The definitions are parsed separately and then placed under the root, because
        // "#/definitions/d0" is looked up in the document handed to the compiler, and that is the
        // root.
        ValueNode* definitions = Detail::map_get(document.get(), "definitions");
        OwnedNode moved_definitions(definitions);
        member_insert(root.get(), "definitions", moved_definitions.get());

        CompiledNodeTableRef table = compile_schema(store, root.get(), root.get(), "app");
        out.compiled = table != nullptr;
        if (!table) return nullptr;
        ValidationScope scope;
        OwnedNode leaf;
        OwnedNode number = TestNodes::int_node(1);
        member_insert(leaf.get(), "v", number.get());
        // The value is as deep as the nesting limit allows and ends in a valid integer, so both
        // the schema and the value are at their greatest depth in one walk.
        OwnedNode const valid = nested_value(kMaxValueNesting, std::move(leaf));
        scope.root = valid.get();
        out.valid_error = validate(*table, table->root, valid.get(), nullptr, WalkGuard{}, scope);
        OwnedNode const deep = nested_value(kMaxValueNesting + 5, OwnedNode());
        // The scope is reused for the second walk, so its root has to be moved to the new value
        // first.
        scope.root = deep.get();
        out.deep_error = validate(*table, table->root, deep.get(), nullptr, WalkGuard{}, scope);
        return nullptr;
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    std::size_t stack_size = 0;
    // Reads the default size from freshly initialised attributes and sets the same size again, so
    // the thread gets the stack that default attributes give on this platform.
    ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack_size), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_size), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    ASSERT_TRUE(work.compiled);
    EXPECT_FALSE(work.valid_error) << work.valid_error->message << " at " << work.valid_error->path;
    ASSERT_TRUE(work.deep_error);
    EXPECT_EQ(work.deep_error->message, "value nesting too deep");
}

// `levels` definitions, each a `keyword` of two references to the next, down to `leaf`: every branch of a
// level fails or passes together, so a walk that evaluates both branches of every level doubles per level.
std::string doubled_combinators(std::string_view keyword, uint32_t levels, std::string_view leaf) {
    // With "anyOf", 1 level and a leaf L the text is {"definitions": {"d0": {"anyOf": [ref to d1,
    // ref to d1]}, "d1": L}, "$ref": "#/definitions/d0"}. The text grows linearly with the levels,
    // while the paths through it double.
    std::string json = R"({"definitions": {)";
    for (uint32_t i = 0; i < levels; ++i) {
        std::string const next = R"({"$ref": "#/definitions/d)" + std::to_string(i + 1) + R"("})";
        json += "\"d" + std::to_string(i) + R"(": {")" + std::string(keyword) + R"(": [)" + next + ", " + next + "]}, ";
    }
    json += "\"d" + std::to_string(levels) + "\": " + std::string(leaf) + R"(}, "$ref": "#/definitions/d0"})";
    return json;
}

// What `levels` of two-branch oneOf levels above a leaf answer, level by level from the leaf's own result.
std::optional<std::string> expected_one_of(uint32_t levels, std::optional<std::string> leaf) {
    // A valid leaf makes both branches match, so the first level already fails with 2 matches.
    // From then on both branches fail, and each further level puts "matched no oneOf branch, last:
    // " in front. With at least one level the result is therefore an error whatever the leaf says.
    std::optional<std::string> result = std::move(leaf);
    for (uint32_t i = 0; i < levels; ++i) {
        result = result ? "value matched no oneOf branch, last: " + *result
                        : std::optional<std::string>("value matched 2 oneOf branches (expected exactly 1)");
    }
    return result;
}

// Nested anyOf and oneOf levels whose branches fail take time linear in the levels and give the results of
// shallow nestings: a failed (branch, value) pair is remembered within one walk.
TEST(SchemaCompiler, nested_combinators_with_failing_branches_validate_in_linear_time) {
    // The array in the last value is valid for the leaf because "properties" applies to objects
    // only.
    struct Case {
        char const* value;
        std::optional<std::string> leaf_error;  // of the leaf schema {"properties": {"a": {"type": "integer"}}}
    } const values[] = {
        {R"({"a": 1})", std::nullopt},
        {R"({"a": "x"})", "Expected int, got string"},
        {R"([{"a": "x"}])", std::nullopt},
    };
    constexpr char const* kLeaf = R"({"properties": {"a": {"type": "integer"}}})";
    // The small counts pin the exact results, and the large ones show the cost: at 40 levels an
    // unremembered walk would reach the leaf 2^40 times, about a trillion. The time measured
    // covers compiling both schemas and checking all three values.
    for (uint32_t levels : {1u, 2u, 3u, 40u, 200u}) {
        auto const started = std::chrono::steady_clock::now();
        Compiled const any_of(doubled_combinators("anyOf", levels, kLeaf));
        Compiled const one_of(doubled_combinators("oneOf", levels, kLeaf));
        ASSERT_NE(any_of.table, nullptr) << levels;
        ASSERT_NE(one_of.table, nullptr) << levels;
        for (Case const& c : values) {
            auto const any_error = check_json(*any_of.table, c.value);
            EXPECT_EQ(any_error.has_value(), c.leaf_error.has_value()) << levels << " " << c.value;
            if (any_error) {
                EXPECT_EQ(any_error->message, "value did not match any anyOf branch");
                EXPECT_EQ(any_error->kind, kErrorKindNoMatch);
                // anyOf reports its own failure at the place where it stands, so the path is empty
                // although the leaf fails at "a". Its message does not grow with the levels,
                // unlike that of oneOf.
                EXPECT_EQ(any_error->path, "");
            }
            auto const one_error = check_json(*one_of.table, c.value);
            std::optional<std::string> const expected = expected_one_of(levels, c.leaf_error);
            ASSERT_EQ(one_error.has_value(), expected.has_value()) << levels << " " << c.value;
            if (one_error) {
                EXPECT_EQ(one_error->message, *expected) << levels << " " << c.value;
            }
        }
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LT(seconds, TestNodes::kLinearWalkGuardSeconds) << levels << " levels";
    }
}

// Remembered failures never stand in for another value: the temporary key values of propertyNames may be
// given the same address one after another (by a heap without the sanitizer's quarantine).
TEST(SchemaCompiler, remembered_branch_failures_keep_to_their_own_value) {
    Compiled const names(R"({"propertyNames": {"anyOf": [{"pattern": "^a"}, {"pattern": "^b"}]}})");
    ASSERT_NE(names.table, nullptr);
    // "b2" fails the first branch and passes the second. If "a3" then had the same address and
    // inherited that failure, it would miss "^a", fail "^b" as well and be rejected wrongly.
    // Alternating the names makes such a mix-up visible.
    EXPECT_FALSE(check_json(*names.table, R"({"a1": 1, "b2": 2, "a3": 3, "b4": 4})"));
    auto const bad_name = check_json(*names.table, R"({"a1": 1, "c2": 2})");
    ASSERT_TRUE(bad_name);
    EXPECT_EQ(bad_name->message, "value did not match any anyOf branch");
}

// Runs `work` on a thread with a stack of `stack_bytes`, so that recursion beyond it crashes the test even
// without the address sanitizer.
template <typename Work>
void run_on_stack(std::size_t stack_bytes, Work& work) {
    // The lambda captures nothing, so that it converts to the function pointer pthread_create
    // expects; the work travels through the void pointer instead. The reference stays valid
    // because this function joins the thread before returning.
    auto body = [](void* argument) -> void* {
        (*static_cast<Work*>(argument))();
        return nullptr;
    };
    pthread_attr_t attributes;
    // A failed ASSERT leaves only this function, not the calling test, so the caller goes on with
    // whatever its results held before the run.
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes, body, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// `count` references in a row, ending in an integer schema: the root refers to d0, each d refers to the next.
// With a namespace prefix the links are cross-document references into that namespace.
std::string reference_chain(uint32_t count, std::string_view prefix) {
    // With a count of 3 the links are root to d0, d0 to d1 and d1 to d2, and d2 is the integer
    // schema: 3 references in all. The count must be at least 1, since the last definition is
    // named from count - 1 in unsigned arithmetic.
    std::string json = R"({"definitions": {)";
    for (uint32_t i = 0; i + 1 < count; ++i) {
        json += "\"d" + std::to_string(i) + R"(": {"$ref": ")" + std::string(prefix) + "#/definitions/d" +
                std::to_string(i + 1) + R"("}, )";
    }
    json += "\"d" + std::to_string(count - 1) + R"(": {"type": "integer"}}, "$ref": ")" + std::string(prefix) +
            R"(#/definitions/d0"})";
    return json;
}

// A reference chain beyond the bound fails with the recursion error instead of exhausting the stack; up to the
// bound it compiles and validates, on a stack of the size that pool threads get on the platforms with the
// smallest default.
TEST(SchemaCompiler, reference_chains_compile_up_to_the_bound_and_fail_cleanly_beyond) {
    // The cases below are plain numbers placed around the bound, so a change to the constant must
    // stop the build here until they are adjusted.
    static_assert(kMaxCompileReferenceChain == 256);
    constexpr std::size_t kPoolStack = std::size_t{1} << 20;
    struct Case {
        uint32_t references;
        bool compiles;
    } const cases[] = {{255, true}, {256, true}, {257, false}, {1100, false}};
    for (Case const& c : cases) {
        // The starting values match neither expected outcome, so work that did not run cannot pass
        // for a success or for the expected failure.
        struct Outcome {
            bool local_compiled = false;
            std::string local_error;
            uint32_t local_kind = 0;
            std::optional<ValidationError> valid_error;
            std::optional<ValidationError> wrong_error;
            bool external_compiled = false;
            CompileFailure external_failure = CompileFailure::Failed;
        } out;
        auto work = [&] {
            SchemaContext store;
            OwnedNode const document = parse(reference_chain(c.references, ""));
            // The result holds either a compiled schema or an error, and the else branch below
            // relies on there being nothing else in it.
            CompileResult result = compile_document(store, "app", "OrvixSrv", document.get());
            if (auto* handle = std::get_if<std::unique_ptr<CompiledSchema>>(&result)) {
                out.local_compiled = true;
                CompiledNodeTable const& table = *(*handle)->table;
                OwnedNode const five = parse("5");
                out.valid_error = check(table, five.get());
                OwnedNode const text = parse(R"("x")");
                out.wrong_error = check(table, text.get());
            } else {
                out.local_error = std::get<EngineError>(result).text;
                out.local_kind = std::get<EngineError>(result).kind;
            }
            // The same chain through cross-document references: each link compiles a table of its own.
            OwnedNode const library = parse(reference_chain(c.references, "lib"));
            store.namespaces()["lib"] = make_shared_copy(library.get());
            // This root adds one reference to d0, and the library supplies the remaining count - 1
            // links, so the number of references equals that of the local chain and the same bound
            // applies.
            OwnedNode const root = parse(R"({"$ref": "lib#/definitions/d0"})");
            CompileFailure failure = CompileFailure::Failed;
            out.external_compiled = compile_schema(store, root.get(), root.get(), "app", failure) != nullptr;
            out.external_failure = failure;
        };
        run_on_stack(kPoolStack, work);
        EXPECT_EQ(out.local_compiled, c.compiles) << c.references;
        if (c.compiles) {
            EXPECT_FALSE(out.valid_error) << c.references;
            ASSERT_TRUE(out.wrong_error) << c.references;
            EXPECT_EQ(out.wrong_error->message, "Expected int, got string");
            EXPECT_TRUE(out.external_compiled) << c.references;
        } else {
            EXPECT_EQ(out.local_error, "schema reference recursion too deep") << c.references;
            // Beyond the bound the local chain fails while compiling, with the recursion text and
            // kind. The cross-document chain returns no table, and its cause comes through the
            // failure argument, which tells a chain that is too long from a plain failure.
            EXPECT_EQ(out.local_kind, kErrorKindRecursion) << c.references;
            EXPECT_FALSE(out.external_compiled) << c.references;
            EXPECT_EQ(out.external_failure, CompileFailure::ReferenceChainTooLong) << c.references;
        }
    }
}

}  // namespace
}  // namespace OrvixSrv::Schema
