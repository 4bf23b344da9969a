// The syntax check of schema documents (keyword forms, first-error order, exact error texts and kinds, the
// nesting limit) and the shared keyword vocabulary (type names, keyword classes and kinds, sub-schema walk).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "engine/schema_syntax.h"
#include "engine/schema_vocabulary.h"
#include "test_node.h"

using namespace OrvixSrv::Detail;
using namespace OrvixSrv::Schema;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::TestNode;

namespace {

// What one check reported, in a form that can be compared. A passing document gives kind 0 and no
// text, the same values the passing rows of the case tables hold.
struct SyntaxOutcome {
    uint32_t kind = 0;
    std::string message;  // empty when the document passed
};

SyntaxOutcome syntax_outcome(ValueNode const* schema) {
    // A new slot for each call: a filled slot keeps its first error, so sharing one would carry
    // the result of one document into the next.
    SyntaxErrorSlot slot;
    check_schema_syntax(schema, "", slot);
    // The error is read only after this check, since an empty slot has none to give.
    if (slot.empty()) return {};
    return {slot.error()->kind, slot.error()->message};
}

// One document and its expected outcome. Kind and text are both listed because an error with the
// right words can still carry the wrong kind.
struct Case {
    std::string_view json;
    std::string_view message;  // empty: the document passes
    uint32_t kind;
};

constexpr uint32_t kPass = 0;
constexpr uint32_t kSyntax = kErrorKindSyntax;
constexpr uint32_t kType = kErrorKindTypeMismatch;

void run_cases(std::vector<Case> const& cases) {
    for (Case const& c : cases) {
        TestNode doc = TestNode::from_json(c.json);
        SyntaxOutcome const got = syntax_outcome(doc.get());
        // Both checks let the loop go on after a failure, so one run shows every row that is off,
        // labelled with its JSON.
        EXPECT_EQ(got.message, c.message) << c.json;
        EXPECT_EQ(got.kind, c.kind) << c.json;
    }
}

// Several rows mark the edge of what passes. Counts accept whole-numbered doubles and the full
// 32-bit range, negatives included. Time bounds are parsed only for the time formats, so
// "yesterday" passes next to "email". Unknown keywords are not looked into, so the bad type inside
// "x-extra" goes unnoticed.
TEST(SchemaSyntax, accepts_well_formed_keyword_forms) {
    run_cases({
        {R"(true)", "", kPass},
        {R"(false)", "", kPass},
        {R"({})", "", kPass},
        {R"({"properties": null})", "", kPass},
        {R"({"properties": {"a": true, "b": {"type": "string"}}})", "", kPass},
        {R"({"type": []})", "", kPass},
        {R"({"type": ["object", "array", "string", "integer", "number", "boolean", "null"]})", "", kPass},
        {R"({"minLength": 2.0, "maxLength": 2147483647.0, "minItems": -2147483648, "maxItems": 0})", "", kPass},
        {R"({"format": "date-time", "formatMinimum": "2020-01-01T00:00:00Z"})", "", kPass},
        {R"({"format": "timespan", "formatMaximum": "PT1.5S"})", "", kPass},
        {R"({"format": "email", "formatMinimum": "yesterday"})", "", kPass},
        {R"({"maximum": {"$data": "1/limit"}, "minimum": "5", "multipleOf": 0.5})", "", kPass},
        {R"({"exclusiveMinimum": true, "exclusiveMaximum": 10})", "", kPass},
        {R"({"enum": [1, "a"], "required": ["a", "b"], "uniqueItems": false, "pattern": "^a", "$ref": "#/x"})", "",
         kPass},
        {R"({"optionMethod": "list", "keyOptionMethod": {"name": "keys"}})", "", kPass},
        {R"({"patternProperties": {"^a[0-9]+$": {}, "\\d+": true}})", "", kPass},
        {R"({"readOnly": {"$data": "0/locked"}, "title": "T", "propertyOrder": 3, "hidden": false})", "", kPass},
        {R"({"items": [true, {}], "contains": {}, "additionalItems": false})", "", kPass},
        {R"({"allOf": [], "anyOf": [true], "oneOf": [{}, false]})", "", kPass},
        {R"({"dependencies": {"a": ["b"], "b": "c", "c": true, "d": {"required": ["x"]}}})", "", kPass},
        {R"({"dependencies": null, "patternProperties": null, "definitions": {"d": {}}})", "", kPass},
        {R"({"notAKeyword": [1, 2], "x-extra": {"type": 5}})", "", kPass},
    });
}

// Two styles of text are pinned. Most errors give the location, what was expected and the type
// found, where a JSON object is called struct and an array vector. The others name only the
// keyword, even when it sits deep inside, as the nested type error under "allOf" shows.
TEST(SchemaSyntax, refuses_malformed_schemas_with_their_exact_texts) {
    // The row with "a(?=b)" uses a raw string with its own delimiter because the pattern ends in a
    // parenthesis followed by a quote, which would close a plain raw string too early.
    run_cases({
        {R"("text")", "Schema syntax error: not a schema, got string", kSyntax},
        {R"(null)", "Schema syntax error: not a schema, got null", kSyntax},
        {R"([{}])", "Schema syntax error: not a schema, got vector", kSyntax},
        {R"({"properties": {"a": 5}})", "Schema syntax error at 'properties::a': not a schema, got int", kSyntax},
        {R"({"properties": []})", "Schema syntax error at 'properties': not an object, got vector", kSyntax},
        {R"({"definitions": {"d": 1.5}})", "Schema syntax error at 'definitions::d': not a schema, got double",
         kSyntax},
        {R"({"allOf": {}})", "Schema syntax error at 'allOf': not an array of schemas, got struct", kSyntax},
        {R"({"anyOf": null})", "Schema syntax error at 'anyOf': not an array of schemas, got null", kSyntax},
        {R"({"allOf": [true, {"type": "text"}]})", "Schema syntax error: type", kSyntax},
        {R"({"not": null})", "Schema syntax error at 'not': not a schema, got null", kSyntax},
        {R"({"items": 5})", "Schema syntax error at 'items': not a schema or an array of schemas, got int", kSyntax},
        {R"({"items": [true, "x"]})", "Schema syntax error at 'items::1': not a schema, got string", kSyntax},
        {R"({"allOf": [{}, {"properties": {"x": {"enum": {}}}}]})",
         "Schema syntax error at 'allOf::1::properties::x::enum': not an array, got struct", kSyntax},
        // The format, type, count and option-method errors name only the keyword.
        {R"({"format": 5})", "Schema syntax error: format", kSyntax},
        {R"({"formatMaximum": true})", "Schema syntax error: formatMaximum", kSyntax},
        {R"({"format": "date-time", "formatMinimum": "yesterday"})", "Schema syntax error: formatMinimum", kSyntax},
        {R"({"format": "timespan", "formatMinimum": "PT1S", "formatMaximum": "soon"})",
         "Schema syntax error: formatMaximum", kSyntax},
        {R"({"type": 5})", "Schema syntax error: type", kSyntax},
        {R"({"type": "int"})", "Schema syntax error: type", kSyntax},
        {R"({"type": "Object"})", "Schema syntax error: type", kSyntax},
        {R"({"type": ["string", "int64"]})", "Schema syntax error: type", kSyntax},
        {R"({"type": [["string"]]})", "Schema syntax error: type", kSyntax},
        {R"({"minLength": 2.5})", "Schema syntax error: minLength", kSyntax},
        {R"({"minLength": 3000000000})", "Schema syntax error: minLength", kSyntax},
        {R"({"maxProperties": 2147483648.0})", "Schema syntax error: maxProperties", kSyntax},
        {R"({"maxItems": "3"})", "Schema syntax error: maxItems", kSyntax},
        {R"({"optionMethod": 5})", "Schema syntax error: optionMethod", kSyntax},
        {R"({"keyOptionMethod": ["a"]})", "Schema syntax error: keyOptionMethod", kSyntax},
        // Typed keywords.
        {R"({"enum": 3})", "Schema syntax error at 'enum': not an array, got int", kSyntax},
        {R"({"required": "a"})", "Schema syntax error at 'required': not an array of names, got string", kSyntax},
        {R"({"required": ["a", 1]})", "Schema syntax error at 'required::1': not a name, got int", kSyntax},
        {R"({"uniqueItems": {"$data": "x"}})", "Schema syntax error at 'uniqueItems': not a bool, got struct", kSyntax},
        {R"({"pattern": 1})", "Schema syntax error at 'pattern': not a string, got int", kSyntax},
        {R"({"$ref": true})", "Schema syntax error at '$ref': not a string, got bool", kSyntax},
        {R"({"minimum": true})", "Schema syntax error at 'minimum': not a number, got bool", kSyntax},
        {R"({"maximum": {"$data": 1}})", "Schema syntax error at 'maximum': not a number, got struct", kSyntax},
        {R"({"exclusiveMaximum": null})", "Schema syntax error at 'exclusiveMaximum': not a bool or a number, got null",
         kSyntax},
        {R"({"properties": {"speed": {"minimum": []}}})",
         "Schema syntax error at 'properties::speed::minimum': not a number, got vector", kSyntax},
        // Patterns the shared expression engine cannot run.
        {R"~({"patternProperties": {"^a": {}, "a(?=b)": {}}})~",
         "Schema syntax error: patternProperties: 'a(?=b)' is not a supported regular expression "
         "(look-around and backreferences are not supported)",
         kSyntax},
        {R"({"patternProperties": {"(a)\\1": {}}})",
         "Schema syntax error: patternProperties: '(a)\\1' is not a supported regular expression "
         "(look-around and backreferences are not supported)",
         kSyntax},
        {R"({"patternProperties": {"((a{1000}){1000}){1000}": {}}})",
         "Schema syntax error: patternProperties: '((a{1000}){1000}){1000}' is not a supported regular expression "
         "(repetition too large or invalid: counts up to 1000, nested counts multiplied)",
         kSyntax},
        {R"({"patternProperties": {"[a": {}}})",
         "Schema syntax error: patternProperties: '[a' is not a supported regular expression (missing closing ])",
         kSyntax},
        // Dependencies.
        {R"({"dependencies": {"a": ["b", true]}})", "Schema syntax error at 'dependencies::a::1': not a name, got bool",
         kSyntax},
        {R"({"dependencies": {"a": 5}})",
         "Schema syntax error at 'dependencies::a': not a schema, a name or an array of names, got int", kSyntax},
        {R"({"dependencies": []})", "Schema syntax error at 'dependencies': not an object, got vector", kSyntax},
        {R"({"dependencies": {"a": {"type": "nope"}}})", "Schema syntax error: type", kSyntax},
        {R"({"dependencies": {"a": {"enum": 1}}})",
         "Schema syntax error at 'dependencies::a::enum': not an array, got int", kSyntax},
    });
}

// These keywords report a type mismatch instead of a syntax error. A value of the wrong type names
// the plain type; an object without "$data" adds that form to the expectation, and a "$data" that
// is not a string is reported at its own location. Unlike the counts, an int here doesn't accept
// 1.0.
TEST(SchemaSyntax, maker_keywords_need_their_exact_type_or_a_data_object) {
    run_cases({
        {R"({"readOnly": "yes"})", "Invalid type at 'readOnly': Expected bool, got string", kType},
        {R"({"readOnly": {}})", "Invalid type at 'readOnly': Expected bool or object with $data, got struct", kType},
        {R"({"readOnly": {"$data": 3}})", "Invalid type at 'readOnly::$data': Expected string, got int", kType},
        {R"({"description": 3})", "Invalid type at 'description': Expected string, got int", kType},
        {R"({"propertyOrder": 1.0})", "Invalid type at 'propertyOrder': Expected int, got double", kType},
        {R"({"displayAsMatrix": -3000000000})", "Invalid type at 'displayAsMatrix': Expected int, got int64", kType},
        {R"({"properties": {"speed": {"title": ["x"]}}})",
         "Invalid type at 'properties::speed::title': Expected string, got vector", kType},
    });
}

// Each row holds at least two errors, and the one reported shows which check runs first: format
// before type, minItems before maxItems, optionMethod before enum, enum before uniqueItems. The
// annotation keywords come after patternProperties but before sub-schemas, so "readOnly" wins over
// the bad schema in "properties" although it sorts later.
TEST(SchemaSyntax, reports_only_the_first_error_in_check_order) {
    run_cases({
        {R"({"type": 5, "minItems": -1.5})", "Schema syntax error: type", kSyntax},
        {R"({"type": 5, "format": 5})", "Schema syntax error: format", kSyntax},
        {R"({"maxItems": 1.5, "minItems": 1.5})", "Schema syntax error: minItems", kSyntax},
        {R"({"enum": 1, "optionMethod": 1})", "Schema syntax error: optionMethod", kSyntax},
        {R"({"uniqueItems": 1, "enum": 1})", "Schema syntax error at 'enum': not an array, got int", kSyntax},
        {R"~({"readOnly": 1, "patternProperties": {"(?!a)": {}}})~",
         "Schema syntax error: patternProperties: '(?!a)' is not a supported regular expression "
         "(look-around and backreferences are not supported)",
         kSyntax},
        // Maker keywords and sub-schemas go in member order, which is name order.
        {R"({"title": 1, "hidden": 1})", "Invalid type at 'hidden': Expected bool, got int", kType},
        {R"({"properties": {"a": 5}, "readOnly": 1})", "Invalid type at 'readOnly': Expected bool, got int", kType},
        {R"({"not": 5, "allOf": 1})", "Schema syntax error at 'allOf': not an array of schemas, got int", kSyntax},
        {R"({"allOf": [1, 2]})", "Schema syntax error at 'allOf::0': not a schema, got int", kSyntax},
        // A sub-schema's own keywords are checked before its sub-schemas, and its error ends the walk.
        {R"({"properties": {"a": {"not": 1, "type": 1}, "b": 2}})", "Schema syntax error: type", kSyntax},
    });
}

// Members of declared type Any (as built in memory) are skipped by every check but that of the annotation keywords, and
// the any flag on another declared type plays no part.
TEST(SchemaSyntax, any_members_are_skipped_except_by_maker_keywords) {
    // The JSON first holds an ordinary string in `member`, which is then declared Any in memory,
    // since JSON text has no way to write that type.
    struct AnyCase {
        std::string_view json;
        std::string_view member;
        std::string_view message;
    };
    std::vector<AnyCase> const cases{
        {R"({"minLength": "x"})", "minLength", ""},
        {R"({"type": "x"})", "type", ""},
        {R"({"enum": "x"})", "enum", ""},
        {R"({"format": "date-time", "formatMinimum": "x"})", "formatMinimum", ""},
        {R"({"properties": "x"})", "properties", ""},
        {R"({"allOf": "x"})", "allOf", ""},
        {R"({"items": "x"})", "items", ""},
        {R"({"readOnly": "x"})", "readOnly", "Invalid type at 'readOnly': Expected bool, got any"},
        {R"({"title": "x"})", "title", "Invalid type at 'title': Expected string, got any"},
    };
    for (AnyCase const& c : cases) {
        TestNode doc = TestNode::from_json(c.json);
        ASSERT_TRUE(value_set_type(map_get(doc.get(), c.member), ValueType::Any));
        // Confirms that the retyped string really reports the Any code. With another code the rows
        // expecting no error would test something else; the flagged ints further down show that
        // retyping doesn't always change the code.
        ASSERT_EQ(map_get(doc.get(), c.member)->type_code, kCodeAny) << c.json;
        EXPECT_EQ(syntax_outcome(doc.get()).message, c.message) << c.json;
    }

    // Any elements of name lists and type lists are skipped as well.
    TestNode lists =
        TestNode::from_json(R"({"required": ["a", "x"], "type": ["string", "x"], "dependencies": {"d": ["x"]}})");
    // Each changed element sits in a list whose other entries are valid, so an empty message means
    // that this element was skipped and not that the whole list was ignored for some other reason.
    ASSERT_TRUE(value_set_type(vector_element_at(map_get(lists.get(), "required"), 1), ValueType::Any));
    ASSERT_TRUE(value_set_type(vector_element_at(map_get(lists.get(), "type"), 1), ValueType::Any));
    ASSERT_TRUE(
        value_set_type(vector_element_at(map_get(map_get(lists.get(), "dependencies"), "d"), 0), ValueType::Any));
    EXPECT_EQ(syntax_outcome(lists.get()).message, "");

    // An int declared Any keeps its int code and only gains the flag. The checks go by the code,
    // so 3 is still a valid count and the wrong "readOnly" is reported as int, not as any.
    TestNode flagged = TestNode::from_json(R"({"minItems": 3, "readOnly": 1})");
    ASSERT_TRUE(value_set_type(map_get(flagged.get(), "minItems"), ValueType::Any));
    ASSERT_TRUE(value_set_type(map_get(flagged.get(), "readOnly"), ValueType::Any));
    ASSERT_EQ(map_get(flagged.get(), "readOnly")->type_code, kCodeInt);
    EXPECT_EQ(syntax_outcome(flagged.get()).message, "Invalid type at 'readOnly': Expected bool, got int");

    // The same rule at the top: a document that is itself Any passes, while the plain string
    // "text" is refused as not being a schema.
    TestNode top = TestNode::from_json("\"x\"");
    ASSERT_TRUE(value_set_type(top.get(), ValueType::Any));
    EXPECT_EQ(syntax_outcome(top.get()).message, "");
}

TEST(SchemaSyntax, counts_refuse_wide_integer_types) {
    TestNode doc = TestNode::from_json(R"({"minItems": 0})");
    // The value 3 would be a fine count, so the refusal comes from the stored type alone.
    // Overwriting the same member keeps everything else equal across the three checks.
    ASSERT_TRUE(value_set_uint32(map_get(doc.get(), "minItems"), 3));
    EXPECT_EQ(syntax_outcome(doc.get()).message, "Schema syntax error: minItems");
    ASSERT_TRUE(value_set_int64(map_get(doc.get(), "minItems"), 3));
    EXPECT_EQ(syntax_outcome(doc.get()).message, "Schema syntax error: minItems");
    ASSERT_TRUE(value_set_uint64(map_get(doc.get(), "minItems"), 3));
    EXPECT_EQ(syntax_outcome(doc.get()).message, "Schema syntax error: minItems");
}

// The time bounds are converted to see whether they read as times; the document itself must stay as it was.
TEST(SchemaSyntax, check_leaves_the_document_unchanged) {
    TestNode doc = TestNode::from_json(R"({"format": "date-time", "formatMinimum": "2020-01-01T00:00:00Z",
                     "properties": {"a": {"format": "timespan", "formatMaximum": "PT2S"}}})");
    TestNode copy;
    // Copied before the check, so that any conversion done in place shows up as a difference
    // afterwards.
    value_clone(copy.get(), doc.get());
    // Passing matters here as well: it means the check got through both bounds, the one nested in
    // "properties" included, instead of stopping before it reached them.
    EXPECT_EQ(syntax_outcome(doc.get()).message, "");
    EXPECT_TRUE(value_equals(doc.get(), copy.get()));
    // Looks at the stored type directly, so the test doesn't depend on how value_equals treats a
    // text and a time with the same meaning.
    EXPECT_EQ(map_get(doc.get(), "formatMinimum")->type_code, kCodeString);
}

TEST(SchemaSyntax, a_filled_slot_keeps_its_error) {
    SyntaxErrorSlot slot;
    // The slot is filled by hand with a text that no check produces, so an overwrite by either
    // call below would be visible.
    slot.store({kErrorKindSyntax, "first"});
    TestNode doc = TestNode::from_json(R"({"type": 5})");
    check_schema_syntax(doc.get(), "", slot);
    // A second kind of failure, a document that is no schema at all, takes another path than the
    // bad keyword above and must leave the slot alone too.
    TestNode bad = TestNode::from_json("5");
    check_schema_syntax(bad.get(), "", slot);
    EXPECT_EQ(slot.error()->message, "first");
}

TEST(SchemaSyntax, syntax_error_text_forms) {
    // The expected thing is passed with its article, and the text supplies "not" and the name of
    // the type code. Without a location the "at" part is left out altogether.
    EXPECT_EQ(syntax_error_text("", "a schema", kCodeString).message, "Schema syntax error: not a schema, got string");
    SchemaSyntaxError const at = syntax_error_text("allOf::0", "an object", kCodeTimespan);
    EXPECT_EQ(at.message, "Schema syntax error at 'allOf::0': not an object, got timespan");
    EXPECT_EQ(at.kind, kErrorKindSyntax);
}

// ---- Nesting limit: documents built in memory can nest deeper than any JSON text the reader accepts.

enum class Step { Not, Dependency, ListItem };

// A schema whose innermost schema lies `levels` schema steps below the top.
void build_nested(ValueNode* top, Step step, uint32_t levels) {
    // An ASSERT in a void helper leaves only the helper. A failure here is recorded, but the
    // calling test goes on with a chain that is shorter than it asked for.
    ASSERT_TRUE(value_set_type(top, ValueType::Struct));
    ValueNode* current = top;
    // Built with a loop and not by recursion, so even 200000 levels cost no stack. For Step::Not,
    // two levels give {"not": {"not": {}}}.
    for (uint32_t i = 0; i < levels; ++i) {
        ValueNode* next = nullptr;
        switch (step) {
        case Step::Not: next = map_emplace(current, "not"); break;
        case Step::Dependency: {
            // The "dependencies" object is only a container: the step leads from one schema to the
            // next, so each round adds two nodes to the tree but one level to the nesting.
            ValueNode* dependencies = map_emplace(current, "dependencies");
            value_set_type(dependencies, ValueType::Struct);
            next = map_emplace(dependencies, "a");
            break;
        }
        case Step::ListItem: {
            // As with dependencies, the list itself is no schema. Its single element is the next
            // level, which is why the location of this step is "allOf::0".
            ValueNode* list = map_emplace(current, "allOf");
            value_set_type(list, ValueType::Vector);
            next = vector_push_null(list);
            break;
        }
        }
        ASSERT_NE(next, nullptr);
        // The new node becomes an empty object, which is a valid schema. The finished chain
        // therefore has no error other than its depth.
        ASSERT_TRUE(value_set_type(next, ValueType::Struct));
        current = next;
    }
}

TEST(SchemaSyntax, nesting_stops_beyond_128_levels_on_every_descent) {
    struct NestCase {
        Step step;
        std::string_view step_location;
    };
    // Each row descends through a different form: a single schema, a map of dependencies and a
    // list. A limit applied on only one of these paths would fail the others.
    std::vector<NestCase> const cases{
        {Step::Not, "not"},
        {Step::Dependency, "dependencies::a"},
        {Step::ListItem, "allOf::0"},
    };
    for (NestCase const& c : cases) {
        TestNode deepest_allowed;
        // The innermost schema lies exactly at the limit and still has to pass; the case below
        // goes one level further and must not.
        build_nested(deepest_allowed.get(), c.step, kMaxSchemaNesting);
        EXPECT_EQ(syntax_outcome(deepest_allowed.get()).message, "") << c.step_location;

        TestNode too_deep;
        build_nested(too_deep.get(), c.step, kMaxSchemaNesting + 1);
        SyntaxOutcome const got = syntax_outcome(too_deep.get());
        std::string location(c.step_location);
        // The location starts with one step and gains as many more as the limit, so it names the
        // schema at limit + 1, the first one refused. For Step::Not it reads "not::not::not" and
        // so on.
        for (uint32_t i = 1; i <= kMaxSchemaNesting; ++i) location.append("::").append(c.step_location);
        EXPECT_EQ(got.kind, kErrorKindRecursion) << c.step_location;
        EXPECT_EQ(got.message, "schema nesting too deep at '" + location + "'") << c.step_location;
    }
}

TEST(SchemaSyntax, very_deep_document_fails_without_exhausting_the_stack) {
    TestNode doc;
    // Far beyond the limit, so a check that walked to the bottom before measuring the depth would
    // recurse 200000 times. Reaching the expectation at all is part of the test.
    build_nested(doc.get(), Step::Not, 200000);
    EXPECT_EQ(syntax_outcome(doc.get()).kind, kErrorKindRecursion);
}

// An error above the limit is still the one reported: the limit is met only where the walk gets to.
TEST(SchemaSyntax, earlier_error_wins_over_the_nesting_limit) {
    TestNode doc;
    build_nested(doc.get(), Step::Not, kMaxSchemaNesting + 5);
    // Adds the error to the top schema, while the nesting limit would only be met many levels
    // below. A schema's own keywords are checked before its sub-schemas, so this one is found
    // first.
    value_set_int32(map_emplace(doc.get(), "enum"), 1);
    EXPECT_EQ(syntax_outcome(doc.get()).message, "Schema syntax error at 'enum': not an array, got int");
}

// ---- Vocabulary

TEST(SchemaVocabulary, type_names_follow_the_type_codes) {
    EXPECT_EQ(schema_type_name(kCodeNull), "null");
    EXPECT_EQ(schema_type_name(kCodeDateTime), "date-time");
    EXPECT_EQ(schema_type_name(kCodeUInt32), "uint32");
    EXPECT_EQ(schema_type_name(kCodeEvent), "event");
    EXPECT_EQ(schema_type_name(kCodeAny), "any");
    // The count lies just past the last valid code and gives an empty text, so a caller can pass a
    // code out of range by one and still get an answer.
    EXPECT_EQ(schema_type_name(kTypeCodeCount), "");
}

// Only the exact JSON Schema spelling counts. "int" is what this code calls its own value type,
// not a name a schema may use, which matches the syntax check refusing {"type": "int"}.
TEST(SchemaVocabulary, json_type_names_match_byte_for_byte) {
    EXPECT_EQ(json_type_from_name("object"), JsonType::Object);
    EXPECT_EQ(json_type_from_name("integer"), JsonType::Integer);
    EXPECT_EQ(json_type_from_name("null"), JsonType::Null);
    EXPECT_EQ(json_type_from_name("Integer"), JsonType::Unknown);
    EXPECT_EQ(json_type_from_name("int"), JsonType::Unknown);
    EXPECT_EQ(json_type_from_name(""), JsonType::Unknown);
}

TEST(SchemaVocabulary, keyword_classes_and_kinds) {
    auto const definitions = subschema_keyword_class("definitions");
    // The lookup returns an optional that is empty for other words, so this has to stop the test
    // before the result is dereferenced.
    ASSERT_TRUE(definitions);
    EXPECT_EQ(definitions->klass, SubschemaClass::SchemaMap);
    // "definitions" is classed as a map of schemas but marked as not to be descended into, in line
    // with visit_subschemas passing over it below.
    EXPECT_FALSE(definitions->descend);
    auto const items = subschema_keyword_class("items");
    ASSERT_TRUE(items);
    EXPECT_EQ(items->klass, SubschemaClass::SchemaOrList);
    EXPECT_TRUE(items->descend);
    EXPECT_EQ(subschema_keyword_class("dependencies")->klass, SubschemaClass::Dependencies);
    // Keywords are matched with their case, so "Items" is unknown. "required" is a real keyword,
    // but it holds names and no schemas.
    EXPECT_FALSE(subschema_keyword_class("Items"));
    EXPECT_FALSE(subschema_keyword_class("required"));

    auto const min_properties = keyword_kind("minProperties");
    ASSERT_TRUE(min_properties);
    EXPECT_EQ(min_properties->kind, KeywordKind::Object);
    // The keyword belongs to objects, yet on its own it doesn't make a schema an object schema;
    // only decisive keywords count towards the implied kind.
    EXPECT_FALSE(min_properties->decisive);
    EXPECT_TRUE(keyword_kind("formatMaximum")->decisive);
    EXPECT_FALSE(keyword_kind("type"));
}

// Keywords vote for a kind, undecisive ones are ignored, and among the rest the lowest kind wins
// whatever their order in the document. In the "multipleOf" and "uniqueItems" row, "minProperties"
// has no say, so Array beats Number and Object is never considered. An explicit "type" plays no
// part.
TEST(SchemaVocabulary, implied_kind_is_the_lowest_decisive_kind) {
    struct KindCase {
        std::string_view json;
        std::optional<KeywordKind> kind;
    };
    std::vector<KindCase> const cases{
        {R"({})", std::nullopt},
        {R"({"title": "x", "type": "object"})", std::nullopt},
        {R"({"minItems": 1, "maxProperties": 2, "exclusiveMinimum": 0})", std::nullopt},
        {R"({"maximum": 1, "maxLength": 3})", KeywordKind::String},
        {R"({"minimum": 1, "items": {}, "required": []})", KeywordKind::Object},
        {R"({"multipleOf": 2, "uniqueItems": true, "minProperties": 1})", KeywordKind::Array},
        {R"({"exclusiveMaximum": 1, "multipleOf": 2})", KeywordKind::Number},
    };
    for (KindCase const& c : cases) {
        TestNode doc = TestNode::from_json(c.json);
        EXPECT_EQ(implied_kind(doc.get()), c.kind) << c.json;
    }
    // A node that is no object has no keywords to look at, and the answer is an empty optional
    // rather than an error.
    TestNode not_object = TestNode::from_json("[1]");
    EXPECT_EQ(implied_kind(not_object.get()), std::nullopt);
}

TEST(SchemaVocabulary, visit_subschemas_takes_one_step_in_member_order_and_skips_definitions) {
    TestNode doc = TestNode::from_json(R"({
        "allOf": [{"title": "a0"}, {"title": "a1"}],
        "contains": [{"title": "c0"}, 5],
        "definitions": {"d": {"title": "d"}},
        "dependencies": {"x": ["y"], "z": {"title": "dz"}},
        "items": {"title": "i", "not": {"title": "deeper"}},
        "not": true,
        "properties": {"p": {"title": "p"}, "q": true},
        "then": {"title": "t"},
        "title": "top"
    })");
    std::vector<std::string> seen;
    // The cast picks the read-only form of the walk; passing the plain pointer, as further down,
    // picks the one that may change nodes.
    visit_subschemas(static_cast<ValueNode const*>(doc.get()), [&seen](ValueNode const* schema) {
        ValueNode const* title = map_get(schema, "title");
        // A visited node without a title is recorded by its type name, which makes values such as
        // the 5 in "contains" and the true in "q" visible as "int" and "bool". The walk hands
        // these on as they are and leaves judging them to the visitor.
        seen.emplace_back(title != nullptr ? value_get_text(title) : schema_type_name(schema->type_code));
    });
    // "deeper" is missing because the walk takes a single step and doesn't enter the schema under
    // "items". "x" is missing because its value is a list of names, and "d" because definitions
    // are passed over.
    std::vector<std::string> const expected{"a0", "a1", "c0", "int", "dz", "i", "p", "bool", "t"};
    EXPECT_EQ(seen, expected);

    // The changing walk reaches the same nodes and may change them.
    visit_subschemas(doc.get(), [](ValueNode* schema) { value_set_type(schema, ValueType::Null); });
    // The visitor turned nodes into Null while the walk was under way, so replacing a visited node
    // must not disturb the rest of the walk.
    EXPECT_EQ(map_get(map_get(doc.get(), "properties"), "q")->type_code, kCodeNull);
    // Still a Struct, so the changing walk passes over definitions just as the reading one does.
    EXPECT_EQ(map_get(map_get(doc.get(), "definitions"), "d")->type_code, kCodeStruct);
    // "items" itself became Null and lost its members with that, so the lookup inside it finds
    // nothing.
    EXPECT_EQ(map_get(map_get(doc.get(), "items"), "not"), nullptr);
}

TEST(SchemaVocabulary, visit_schema_list_covers_every_element) {
    TestNode doc = TestNode::from_json(R"([{"title": "a"}, true, {"title": "b"}])");
    uint32_t count = 0;
    visit_schema_list(static_cast<ValueNode const*>(doc.get()), [&count](ValueNode const*) { ++count; });
    // All three elements count, the bare true as well as the two objects, since the visitor gets
    // every element whatever its type.
    EXPECT_EQ(count, 3u);
    TestNode not_list = TestNode::from_json(R"({"title": "a"})");
    visit_schema_list(static_cast<ValueNode const*>(not_list.get()), [&count](ValueNode const*) { ++count; });
    // The counter isn't reset in between, so staying at 3 means that the object, which is no list,
    // caused no visit at all.
    EXPECT_EQ(count, 3u);
}

}  // namespace
