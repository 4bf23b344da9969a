// The conversion passes around validation: clamping, stripping of forbidden members, branch selection by
// copy, required fill through the default provider, record types, "convert" conversions, target types and the
// depth limit; and the two conversion tables on their own.

#include "engine/schema_conversion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_compiler.h"
#include "engine/schema_validation.h"
#include "engine/schema_value_type.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;
using Detail::TypeCode;

// Validation's verdict together with the value as the passes left it. The passes change the value
// in place, so it means something on failure too: -4 under an exclusive minimum of 0 comes back as
// 0 together with the error "0>0".
struct ConversionOutcome {
    std::optional<ValidationError> error;
    OwnedNode value;
};

// Runs the passes in the order pre-pass, validation, post-pass over small JSON schemas. run
// resolves references in the namespace document registered by SetUp, while run_own resolves them
// in the schema itself. Some tests call the passes directly instead, when they need a value JSON
// cannot express or want to look at one pass alone.
class SchemaConversion : public ::testing::Test {
protected:
    // Registers the document that "#/definitions/..." references resolve in for every schema
    // compiled through compile. "event" is an ordinary object schema; "deep" refers to itself
    // through "a", so a value of any depth can be walked under it.
    void SetUp() override {
        OwnedNode document = parse(R"({"definitions": {
            "event": {"type": "object", "required": ["name", "domain"],
                      "properties": {"name": {"type": "string"}, "domain": {"type": "string"}}},
            "deep": {"type": "object", "properties": {
                "n": {"maximum": 100}, "d": {"type": "number"}, "a": {"$ref": "#/definitions/deep"}}}}})");
        // The entry has to exist before a test body runs, because document() looks it up and both
        // compile and run pass the result on as the root for references.
        store_.namespaces().insert_or_assign(std::string(kServerNs), make_shared_moved(document.get()));
    }

    // The node is borrowed from store_, so callers must not keep it longer than the fixture or
    // replace the namespace entry while they use it.
    ValueNode const* document() const { return store_.namespace_document_node(kServerNs); }

    // The schema may be a fragment of its own: its references are looked up in document(), not in
    // the schema passed in. A failed compilation marks the test as failed but still returns the
    // null table, so callers have to check it before they dereference it.
    CompiledNodeTableRef compile(ValueNode const* schema) {
        CompiledNodeTableRef table = compile_schema(store_, schema, document(), kServerNs);
        EXPECT_TRUE(table != nullptr);
        return table;
    }

    // Pre-pass (with kValidatePrepare), validation and, when valid, the post-pass, as the entries run them.
    ConversionOutcome run(std::string_view schema_json, std::string_view value_json,
                          uint32_t options = kValidatePrepare) {
        // Kept in a local for the whole run, since the compiler and the default provider receive
        // plain pointers into it.
        OwnedNode const schema = parse(schema_json);
        ConversionOutcome outcome{std::nullopt, parse(value_json)};
        CompiledNodeTableRef const table = compile(schema.get());
        // The failure is already recorded by compile. The outcome returned here has no error and
        // holds the value as parsed, so it must not be read as a successful conversion.
        if (!table) return outcome;
        DefaultProvider const provider(store_, schema.get(), document(), std::string(kServerNs));
        // Without kValidatePrepare validation sees the raw value: 120 under a maximum of 100 stays
        // 120 and is reported as "120<=100", where the pre-pass would have made it 100.
        if ((options & kValidatePrepare) != 0) {
            PathStack path;
            // Works in place and starts at the table's root with an empty path and depth 0. The
            // provider supplies the defaults for missing required members, such as 5 for "n" in
            // the value {}.
            prepare_value(*table, table->root, outcome.value.get(), path, &provider, options, true, 0);
            // The pre-pass has to take back each path segment it adds, also on branches it gives
            // up; a leftover would make later lookups by path start from the wrong place.
            EXPECT_TRUE(path.empty());
        }
        // The scope is tied to the root of the value being validated and carries the same options
        // as the pre-pass, so that both agree on flags such as kValidateSkipRequired.
        ValidationScope const scope{outcome.value.get(), options, nullptr, std::nullopt};
        outcome.error = validate(*table, table->root, outcome.value.get(), nullptr, WalkGuard{}, scope);
        // A refused value skips the post-pass and keeps the form the pre-pass gave it. Conversion
        // to the target type belongs to this last step: 3 under "number" becomes 3.0 here, after
        // it was found valid.
        if (!outcome.error) {
            // The fifth argument is true only if the caller switched the required fill off; the
            // options are passed along unchanged next to it.
            post_process(*table, table->root, outcome.value.get(), options, (options & kValidateNoRequiredFill) != 0,
                         0);
        }
        return outcome;
    }

    // As run, for a schema that is its own document ("#" references resolve in it).
    ConversionOutcome run_own(std::string_view schema_json, std::string_view value_json,
                              uint32_t options = kValidatePrepare) {
        OwnedNode const schema = parse(schema_json);
        ConversionOutcome outcome{std::nullopt, parse(value_json)};
        // The schema is passed twice, as the thing to compile and as the document for its
        // references, so the definitions registered by SetUp are not the ones found here.
        CompiledNodeTableRef const table = compile_schema(store_, schema.get(), schema.get(), kServerNs);
        EXPECT_TRUE(table != nullptr) << schema_json;
        if (!table) return outcome;
        DefaultProvider const provider(store_, schema.get(), schema.get(), std::string(kServerNs));
        PathStack path;
        // Runs whatever the options say, unlike in run: leaving out kValidatePrepare would not
        // skip the pre-pass here.
        prepare_value(*table, table->root, outcome.value.get(), path, &provider, options, true, 0);
        EXPECT_TRUE(path.empty());
        ValidationScope const scope{outcome.value.get(), options, nullptr, std::nullopt};
        outcome.error = validate(*table, table->root, outcome.value.get(), nullptr, WalkGuard{}, scope);
        if (!outcome.error) {
            post_process(*table, table->root, outcome.value.get(), options, false, 0);
        }
        return outcome;
    }

    // GoogleTest builds a new fixture for each test, so nothing registered here carries over to
    // another test. The cases in one test's table do share it.
    SchemaContext store_;
};

// Checks the combined result of the passes through run: one row per schema, value and option set,
// with both the resulting JSON and the error text. Most rows differ from a neighbour in one
// detail, so that a failing row points at the rule that changed.
TEST_F(SchemaConversion, passes_bring_values_into_shape) {
    // The text fields are views of string literals, which live as long as the program. The
    // expected JSON is compared for refused values as well, so a row with an error still fixes
    // what the pre-pass did.
    struct Case {
        std::string_view schema;
        std::string_view value;
        uint32_t options;
        std::string_view expected;
        std::string_view error;  // empty: valid
    };
    constexpr uint32_t kPrepare = kValidatePrepare;
    // Two rows are worth tracing. Under allOf the branches clamp one after the other: 50 drops to
    // 10, the second branch lifts it to 20, and validation then refuses 20 against the first.
    // Under oneOf, 50 is no string, but a copy clamped to 10 satisfies the integer branch and
    // becomes the value.
    Case const cases[] = {
        {.schema = R"({"type": "integer", "minimum": 0, "maximum": 100})",
         .value = "120",
         .options = kPrepare,
         .expected = "100",
         .error = ""},
        {.schema = R"({"type": "integer", "minimum": 0, "maximum": 100})",
         .value = "-7",
         .options = kPrepare,
         .expected = "0",
         .error = ""},
        {.schema = R"({"type": "integer", "minimum": 0, "maximum": 100})",
         .value = "50",
         .options = kPrepare,
         .expected = "50",
         .error = ""},
        {.schema = R"({"type": "integer", "minimum": 0, "maximum": 100})",
         .value = "120",
         .options = 0,
         .expected = "120",
         .error = "120<=100"},
        // An exclusive bound clamps onto the bound, which validation then refuses.
        {.schema = R"({"type": "integer", "minimum": 0, "exclusiveMinimum": true})",
         .value = "0",
         .options = kPrepare,
         .expected = "0",
         .error = "0>0"},
        {.schema = R"({"type": "integer", "minimum": 0, "exclusiveMinimum": true})",
         .value = "-4",
         .options = kPrepare,
         .expected = "0",
         .error = "0>0"},
        // A numeric exclusiveMinimum does not clamp.
        {.schema = R"({"type": "integer", "exclusiveMinimum": 5})",
         .value = "3",
         .options = kPrepare,
         .expected = "3",
         .error = "3>5"},
        {.schema = R"({"type": "number", "maximum": 1.5})",
         .value = "3",
         .options = kPrepare,
         .expected = "1.5",
         .error = ""},
        {.schema = R"({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false})",
         .value = R"({"zz": 2, "a": 1, "b": 3})",
         .options = kPrepare,
         .expected = R"({"a":1})",
         .error = ""},
        {.schema = R"({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": false})",
         .value = R"({"a": 1, "b": 3})",
         .options = 0,
         .expected = R"({"a":1,"b":3})",
         .error = "unexpected field 'b'"},
        // Members matched by a pattern are not unknown.
        {.schema = R"({"type": "object", "patternProperties": {"^x": {"maximum": 1}}, "additionalProperties": false})",
         .value = R"({"x1": 5, "y": 1})",
         .options = kPrepare,
         .expected = R"({"x1":1})",
         .error = ""},
        {.schema = R"({"anyOf": [{"type": "integer"}, {"type": "string"}]})",
         .value = R"("text")",
         .options = kPrepare,
         .expected = R"("text")",
         .error = ""},
        {.schema = R"({"oneOf": [{"type": "string"}, {"type": "integer", "maximum": 10}]})",
         .value = "50",
         .options = kPrepare,
         .expected = "10",
         .error = ""},
        {.schema = R"({"oneOf": [{"type": "string"}, {"type": "integer", "maximum": 10}]})",
         .value = "true",
         .options = kPrepare,
         .expected = "true",
         .error = "value matched no oneOf branch, last: Expected int, got bool"},
        {.schema = R"({"allOf": [{"maximum": 10}, {"minimum": 20}]})",
         .value = "50",
         .options = kPrepare,
         .expected = "20",
         .error = "20<=10"},
        {.schema = R"({"type": "object", "required": ["n"], "properties": {"n": {"type": "integer", "default": 5}}})",
         .value = "{}",
         .options = kPrepare,
         .expected = R"({"n":5})",
         .error = ""},
        {.schema = R"({"type": "object", "required": ["n"], "properties": {"n": {"type": "integer", "default": 5}}})",
         .value = "{}",
         .options = kPrepare | kValidateNoRequiredFill,
         .expected = "{}",
         .error = "missing required field 'n'"},
        // Skipping required members of the top value skips their fill there, not below it.
        {.schema = R"({"type": "object", "required": ["n"], "properties": {"n": {"default": 5},
             "in": {"type": "object", "required": ["m"], "properties": {"m": {"default": 6}}}}})",
         .value = R"({"in": {}})",
         .options = kPrepare | kValidateSkipRequired,
         .expected = R"({"in":{"m":6}})",
         .error = ""},
        {.schema =
             R"({"type": "array", "items": {"type": "object", "required": ["m"], "properties": {"m": {"default": 6}}}})",
         .value = R"([{}, {"m": 1}])",
         .options = kPrepare,
         .expected = R"([{"m":6},{"m":1}])",
         .error = ""},
        // A required member without a schema stays missing.
        {.schema = R"({"type": "object", "required": ["q"]})",
         .value = "{}",
         .options = kPrepare,
         .expected = "{}",
         .error = "missing required field 'q'"},
        {.schema = R"({"type": "array", "items": [{"maximum": 1}, true], "additionalItems": {"maximum": 2}})",
         .value = "[5, 5, 5]",
         .options = kPrepare,
         .expected = "[1,5,2]",
         .error = ""},
        {.schema = R"({"type": "number"})", .value = "3", .options = kPrepare, .expected = "3.0", .error = ""},
        {.schema = R"({"type": ["integer", "number"]})",
         .value = "3",
         .options = kPrepare,
         .expected = "3",
         .error = ""},
        {.schema = R"({"convert": "string"})",
         .value = "true",
         .options = kPrepare,
         .expected = R"("true")",
         .error = ""},
        {.schema = R"({"convert": "bigint64"})",
         .value = R"("42")",
         .options = kPrepare,
         .expected = "42",
         .error = ""},
    };
    for (Case const& c : cases) {
        ConversionOutcome const outcome = run(c.schema, c.value, c.options);
        // Compared before the error is looked at, so a row that ends in an unexpected error still
        // shows what became of its value.
        EXPECT_EQ(json_of(outcome.value.get()), c.expected) << c.schema << " / " << c.value;
        if (c.error.empty()) {
            // The message after << is evaluated only when the check fails, which is when there is
            // an error to read; on success the empty optional is not touched.
            EXPECT_FALSE(outcome.error) << c.schema << ": " << outcome.error->message;
        } else {
            // Has to be an ASSERT, since the next line dereferences the error. It ends the whole
            // test, so the rows after a failing one are not run.
            ASSERT_TRUE(outcome.error) << c.schema;
            EXPECT_EQ(outcome.error->message, c.error) << c.schema;
        }
    }
}

// A clamped value takes over the bound's number type as well as its amount. JSON text alone would
// not show that, so the type codes are checked here.
TEST_F(SchemaConversion, number_types_of_clamped_values) {
    // The bound 5000000000 is larger than 32 bits can hold, so it is stored as Int64, and the
    // clamped 6000000000 must come out as Int64 too.
    ConversionOutcome const big = run(R"({"maximum": 5000000000})", "6000000000");
    EXPECT_EQ(big.value->type_code, TypeCode::kCodeInt64);
    EXPECT_EQ(Detail::value_get_int64(big.value.get()), 5000000000);

    // NaN violates every bound and takes it.
    OwnedNode const schema = parse(R"({"type": "number", "minimum": 0})");
    CompiledNodeTableRef const table = compile(schema.get());
    ASSERT_TRUE(table);
    // JSON has no way to write NaN, so the node is built by hand and the pre-pass is called
    // directly instead of through run.
    OwnedNode value = double_node(std::numeric_limits<double>::quiet_NaN());
    PathStack path;
    // No provider is needed because this schema has no required members to fill.
    prepare_value(*table, table->root, value.get(), path, nullptr, kValidatePrepare, true, 0);
    // The Double has become an Int because the minimum was written as 0. The schema's "number"
    // does not turn it back into a Double at this point, since the post-pass has not run.
    EXPECT_EQ(value->type_code, TypeCode::kCodeInt);
    EXPECT_EQ(Detail::value_get_int32(value.get()), 0);
}

// The schema compiled here is nothing but a reference, so the conversion to an event has to come
// from the definition it resolves to. Both required members are present, because the post-pass is
// reached only by a valid value.
TEST_F(SchemaConversion, map_under_the_event_definition_becomes_an_event) {
    ConversionOutcome const outcome =
        run(R"({"$ref": "#/definitions/event"})", R"({"name": "started", "domain": "plc1"})");
    ASSERT_FALSE(outcome.error) << outcome.error->message;
    EXPECT_EQ(outcome.value->type_code, TypeCode::kCodeEvent);
    Detail::NodeText const name =
        Detail::record_text_get(outcome.value.get(), Detail::RecordKind::Event, Detail::RecordField::Name);
    // The stored length is one more than the number of characters, 8 for "started", so the last
    // byte is left out of the comparison.
    EXPECT_EQ(std::string_view(name.data, name.length - 1), "started");
}

// With several allowed types there is no one type to convert to, so the post-pass must leave the
// value's type as it is.
TEST_F(SchemaConversion, type_list_has_no_single_target) {
    OwnedNode const schema = parse(R"({"type": ["integer", "string"]})");
    CompiledNodeTableRef const table = compile(schema.get());
    ASSERT_TRUE(table);
    // A marker takes the place of a type code here, and code that reads target_type has to tell
    // the two apart before it treats the field as a type.
    EXPECT_EQ(table->nodes[table->root].target_type, kSeveralTypeCodes);
    OwnedNode value = int_node(3);
    // Called without validation, as the integer is plainly allowed by the list. The Int must stay
    // an Int although "string" is listed as well.
    post_process(*table, table->root, value.get(), 0, false, 0);
    EXPECT_EQ(value->type_code, TypeCode::kCodeInt);
}

TEST_F(SchemaConversion, values_nested_beyond_the_limit_are_left_alone) {
    // Sixty levels of {"n": 120, "d": 7, "a": {...}} under a self-referring schema: whether the compiler keeps
    // the reference node between the levels or not, the levels from 40 on lie beyond the limit.
    OwnedNode value = parse(R"({"n": 120, "d": 7})");
    // Built from the inside out: value starts as the innermost level, and each round wraps it in a
    // new outer one. 59 rounds around the first level make 60.
    for (int i = 0; i < 59; ++i) {
        OwnedNode level = parse(R"({"n": 120, "d": 7})");
        // The inner value has to be inserted before the assignment below replaces it.
        member_insert(level.get(), "a", value.get());
        value = std::move(level);
    }
    // The schema is taken out of the registered document itself, so the reference under "a" leads
    // back to the very definition being compiled.
    ValueNode const* deep = Detail::map_get(document(), "definitions");
    deep = Detail::map_get(deep, "deep");
    CompiledNodeTableRef const table = compile(deep);
    ASSERT_TRUE(table);
    PathStack path;
    prepare_value(*table, table->root, value.get(), path, nullptr, kValidatePrepare, true, 0);
    // Validation is left out on purpose between the passes, because only their reach matters here:
    // a clamped "n" shows that the pre-pass visited a level, a Double "d" that the post-pass did.
    post_process(*table, table->root, value.get(), kValidatePrepare, false, 0);
    // The path must be balanced even where the walk was cut short by the depth limit.
    EXPECT_TRUE(path.empty());

    ValueNode const* level = value.get();
    // Stays -1 until a level is found whose "n" still holds 120, so a pre-pass that stops nowhere
    // also fails the last check.
    int first_untouched = -1;
    for (int i = 0; i < 60; ++i) {
        ValueNode const* n = Detail::map_get(level, "n");
        ValueNode const* d = Detail::map_get(level, "d");
        ASSERT_TRUE(n != nullptr && d != nullptr) << i;
        // The first eight levels lie well within the limit in either form of the compiled table,
        // so both passes must have worked on them.
        if (i < 8) {
            EXPECT_EQ(Detail::value_get_int32(n), 100) << i;
            EXPECT_EQ(d->type_code, TypeCode::kCodeDouble) << i;
        }
        if (first_untouched < 0 && Detail::value_get_int32(n) == 120) first_untouched = i;
        // Once a level is left alone, so is everything below it.
        if (first_untouched >= 0 || i >= 40) {
            // Ties the two passes together: from the first level the pre-pass left alone, the
            // post-pass must have left "d" an Int as well. It may not go deeper than the pre-pass
            // did.
            EXPECT_EQ(Detail::value_get_int32(n), 120) << i;
            EXPECT_EQ(d->type_code, TypeCode::kCodeInt) << i;
        }
        // At the innermost level there is no "a" to find, but the loop ends before the result is
        // used.
        level = Detail::map_get(level, "a");
    }
    // Sets the lower end of the accepted range. With the check from level 40 on, the first
    // untouched level has to lie between 16 and 40.
    EXPECT_GE(first_untouched, 16);
}

// `levels` definitions, each a `keyword` of two references to the next, down to `leaf`: each level's two
// branches fail or pass together, so a pre-pass that prepares a copy for every branch of every level doubles
// per level.
std::string doubled_levels(std::string_view keyword, uint32_t levels, std::string_view leaf) {
    std::string json = R"({"definitions": {)";
    // With one level and anyOf this writes d0 as an anyOf of two references to d1, and d1 as the
    // leaf. The top-level "$ref" to d0 follows after the definitions, so the result has to be run
    // as its own document.
    for (uint32_t i = 0; i < levels; ++i) {
        std::string const next = R"({"$ref": "#/definitions/d)" + std::to_string(i + 1) + R"("})";
        // The comma at the end of each entry is valid because the leaf's definition always
        // follows, even when levels is 0.
        json += "\"d" + std::to_string(i) + R"(": {")" + std::string(keyword) + R"(": [)" + next + ", " + next + "]}, ";
    }
    return json + "\"d" + std::to_string(levels) + "\": " + std::string(leaf) + R"(}, "$ref": "#/definitions/d0"})";
}

// Nested anyOf and oneOf levels under the pre-pass take time linear in the levels, and choose, convert and
// report as the full selection does: a selection made for a copy is remembered for the equal copies of the
// other branches. The leaf clamps "a" and fills a missing "n" with its default.
TEST_F(SchemaConversion, nested_combinators_prepare_in_linear_time) {
    constexpr std::string_view kLeaf = R"({"type": "object", "required": ["n"],
        "properties": {"a": {"type": "integer", "maximum": 10}, "n": {"type": "integer", "default": 5}}})";
    // The anyOf message names no cause from its branches, so the same text is expected at any
    // depth, whereas the oneOf message grows with the levels.
    std::string const kNoAnyOf = "value did not match any anyOf branch";
    // What `levels` of oneOf levels answer when the leaf refuses the value with `leaf`.
    auto no_one_of = [](uint32_t levels, std::string leaf) {
        // Each round puts one more prefix in front, so two levels over "50<=10" give the prefix
        // twice and then "50<=10".
        for (uint32_t i = 0; i < levels; ++i) leaf = "value matched no oneOf branch, last: " + leaf;
        return leaf;
    };
    // The error is a std::string rather than a view because the oneOf texts are put together at
    // run time; a view of such a temporary would dangle.
    struct Case {
        std::string_view keyword;
        uint32_t levels;
        std::string_view value;
        std::string_view expected;
        std::string error;  // empty: valid
    } const cases[] = {
        {"anyOf", 1, R"({"a": 50})", R"({"a":10,"n":5})", ""},
        {"anyOf", 3, R"({"a": 50})", R"({"a":10,"n":5})", ""},
        {"anyOf", 15, R"({"a": 50})", R"({"a":10,"n":5})", ""},
        // The default provider's lookup of "n" follows 32 references and branches: two per level.
        {"anyOf", 16, R"({"a": 50})", R"({"a":50})", kNoAnyOf},
        {"anyOf", 40, R"({"a": 50})", R"({"a":50})", kNoAnyOf},
        {"anyOf", 200, R"({"a": 50})", R"({"a":50})", kNoAnyOf},
        {"anyOf", 3, R"({"a": 50, "n": 1})", R"({"a":10,"n":1})", ""},
        // The pre-pass reaches the leaf below 31 levels and no deeper.
        {"anyOf", 31, R"({"a": 50, "n": 1})", R"({"a":10,"n":1})", ""},
        {"anyOf", 32, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", kNoAnyOf},
        {"anyOf", 40, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", kNoAnyOf},
        {"anyOf", 200, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", kNoAnyOf},
        {"anyOf", 1, R"({"a": "x"})", R"({"a":"x"})", kNoAnyOf},
        {"anyOf", 3, R"({"a": "x"})", R"({"a":"x"})", kNoAnyOf},
        {"anyOf", 40, R"({"a": "x"})", R"({"a":"x"})", kNoAnyOf},
        {"anyOf", 200, R"({"a": "x"})", R"({"a":"x"})", kNoAnyOf},
        // The first branch's copy wins the selection, which the oneOf itself then refuses: both branches match.
        {"oneOf", 1, R"({"a": 50, "n": 1})", R"({"a":10,"n":1})",
         "value matched 2 oneOf branches (expected exactly 1)"},
        // oneOf branches are prepared without the required fill, so "n" stays missing.
        {"oneOf", 1, R"({"a": 50})", R"({"a":50})", no_one_of(1, "missing required field 'n'")},
        // Below the top, every level refuses the clamped copy (both of its branches match it).
        {"oneOf", 2, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", no_one_of(2, "50<=10")},
        {"oneOf", 3, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", no_one_of(3, "50<=10")},
        {"oneOf", 40, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", no_one_of(40, "50<=10")},
        {"oneOf", 200, R"({"a": 50, "n": 1})", R"({"a":50,"n":1})", no_one_of(200, "50<=10")},
    };
    for (Case const& c : cases) {
        auto const started = std::chrono::steady_clock::now();
        // The measured time covers building and parsing the schema and compiling it as well as the
        // passes, so a compiler that doubled per level would show up here too.
        ConversionOutcome const outcome = run_own(doubled_levels(c.keyword, c.levels, kLeaf), c.value);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string const label = std::string(c.keyword) + " " + std::to_string(c.levels) + " " + std::string(c.value);
        // Branches are prepared on copies, so when no branch accepts one, the original must come
        // back unchanged: "a" stays 50 and no "n" appears, although the leaf would have clamped
        // and filled it.
        EXPECT_EQ(json_of(outcome.value.get()), c.expected) << label;
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.error) << label << ": " << outcome.error->message;
        } else {
            ASSERT_TRUE(outcome.error) << label;
            EXPECT_EQ(outcome.error->message, c.error) << label;
        }
        // A coarse guard rather than a measurement. Doubling per level would mean 2^40 visits to
        // the leaf at 40 levels, while a linear walk has a few dozen steps to make.
        EXPECT_LT(seconds, kLinearWalkGuardSeconds) << label;
    }
}

// A remembered selection stands only for the same value at the same place. Under one outer selection: two
// members under one shared definition, whose required member takes its default from the member's own
// schema, keep their own defaults; and a definition met again at the same place after an allOf branch
// changed the value selects anew (5 stays under its first branch; 15 takes the second).
TEST_F(SchemaConversion, remembered_selections_keep_to_their_own_path_and_value) {
    // For "r", 5 passes the first branch of "pick" and is then raised to 15 by the minimum. At the
    // second "pick" the first branch clamps its copy to 10 and refuses it, as the bound is
    // exclusive, so the second branch keeps 15. Reusing the earlier selection would bring back 5.
    constexpr std::string_view kSchema = R"({"definitions": {
        "c": {"anyOf": [{"type": "object", "required": ["n"]}]},
        "pick": {"anyOf": [{"maximum": 10, "exclusiveMaximum": true}, {"maximum": 20}]}},
        "anyOf": [{"type": "object", "properties": {
            "x": {"allOf": [{"$ref": "#/definitions/c"}], "properties": {"n": {"default": 1}}},
            "y": {"allOf": [{"$ref": "#/definitions/c"}], "properties": {"n": {"default": 2}}},
            "r": {"allOf": [{"$ref": "#/definitions/pick"}, {"minimum": 15}, {"$ref": "#/definitions/pick"}]}}}]})";
    ConversionOutcome const outcome = run_own(kSchema, R"({"x": {}, "y": {}, "r": 5})");
    EXPECT_FALSE(outcome.error) << outcome.error->message;
    // The members appear ordered by name, so "r" comes first although the input has it last. Were
    // the selection for "x" reused for "y", both would show the default 1.
    EXPECT_EQ(json_of(outcome.value.get()), R"({"r":15,"x":{"n":1},"y":{"n":2}})");
}

// A node parsed from a JSON text (or one of the non-finite doubles); "map:" before the text makes the
// object a Map (the reader makes Structs), "any:" marks the node Any.
OwnedNode node_of(std::string_view json) {
    // These three names are not JSON, so they have to be caught before the text reaches the
    // parser.
    if (json == "nan") return double_node(std::numeric_limits<double>::quiet_NaN());
    if (json == "+inf") return double_node(std::numeric_limits<double>::infinity());
    if (json == "-inf") return double_node(-std::numeric_limits<double>::infinity());
    // Both prefixes are four characters long, which is what substr cuts off. They do not combine,
    // since the rest of the text goes straight to the JSON parser.
    if (json.starts_with("map:")) {
        OwnedNode node = parse(json.substr(4));
        // The conversion happens inside EXPECT_TRUE and changes the node in place, so the check
        // cannot be dropped without losing the conversion.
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
    // An empty text means that only the resulting type code is checked. A row whose type equals
    // that of its input states that the conversion is refused or not needed and leaves the value
    // alone.
    struct Case {
        std::string_view value;
        // Also holds kNoTypeCode and kSeveralTypeCodes, which name no type; for both the value
        // must stay as it is.
        uint8_t target;
        // In these rows it makes a difference for an Int aimed at Timespan, which is converted
        // when this is false and left an Int when it is true.
        bool strict;
        uint8_t type;  // afterwards
        std::string_view text;
    };
    // A Double aimed at Int changes only if it is whole, and then takes a type wide enough: 2.0
    // becomes Int, 3000000000 exceeds 2147483647 and becomes UInt32, -3000000000 needs Int64, and
    // 10^19 lies above the Int64 range and becomes UInt64. 2.5 and -1e19 fit none of them and stay
    // Double.
    Case const cases[] = {
        {.value = "3", .target = TypeCode::kCodeDouble, .strict = false, .type = TypeCode::kCodeDouble, .text = "3.0"},
        {.value = "3", .target = TypeCode::kCodeTimespan, .strict = false, .type = TypeCode::kCodeTimespan, .text = ""},
        {.value = "3", .target = TypeCode::kCodeTimespan, .strict = true, .type = TypeCode::kCodeInt, .text = "3"},
        {.value = "3", .target = TypeCode::kCodeInt64, .strict = false, .type = TypeCode::kCodeInt, .text = "3"},
        {.value = "2.0", .target = TypeCode::kCodeInt, .strict = false, .type = TypeCode::kCodeInt, .text = "2"},
        {.value = "3000000000.0",
         .target = TypeCode::kCodeInt,
         .strict = false,
         .type = TypeCode::kCodeUInt32,
         .text = "3000000000"},
        {.value = "-3000000000.0",
         .target = TypeCode::kCodeInt,
         .strict = true,
         .type = TypeCode::kCodeInt64,
         .text = "-3000000000"},
        {.value = "10000000000000000000.0",
         .target = TypeCode::kCodeInt,
         .strict = false,
         .type = TypeCode::kCodeUInt64,
         .text = "10000000000000000000"},
        // 2^63 is chosen for Int64, which refuses it.
        {.value = "9223372036854775808.0",
         .target = TypeCode::kCodeInt,
         .strict = false,
         .type = TypeCode::kCodeDouble,
         .text = ""},
        {.value = "2.5", .target = TypeCode::kCodeInt, .strict = false, .type = TypeCode::kCodeDouble, .text = "2.5"},
        {.value = "-1e19", .target = TypeCode::kCodeInt, .strict = false, .type = TypeCode::kCodeDouble, .text = ""},
        {.value = "nan", .target = TypeCode::kCodeInt, .strict = false, .type = TypeCode::kCodeDouble, .text = ""},
        {.value = R"("42")", .target = TypeCode::kCodeInt64, .strict = false, .type = TypeCode::kCodeInt64, .text = ""},
        {.value = R"("42")",
         .target = TypeCode::kCodeUInt64,
         .strict = true,
         .type = TypeCode::kCodeUInt64,
         .text = ""},
        {.value = R"("abc")",
         .target = TypeCode::kCodeInt64,
         .strict = false,
         .type = TypeCode::kCodeString,
         .text = R"("abc")"},
        {.value = R"("2020-01-01T00:00:00Z")",
         .target = TypeCode::kCodeDateTime,
         .strict = false,
         .type = TypeCode::kCodeDateTime,
         .text = ""},
        {.value = R"("true")",
         .target = TypeCode::kCodeBool,
         .strict = false,
         .type = TypeCode::kCodeString,
         .text = R"("true")"},
        {.value = R"("5")",
         .target = TypeCode::kCodeInt,
         .strict = false,
         .type = TypeCode::kCodeString,
         .text = R"("5")"},
        {.value = R"(map:{"a": 1})",
         .target = TypeCode::kCodeStruct,
         .strict = false,
         .type = TypeCode::kCodeStruct,
         .text = R"({"a":1})"},
        {.value = R"({"a": 1})",
         .target = TypeCode::kCodeMap,
         .strict = false,
         .type = TypeCode::kCodeMap,
         .text = R"({"a":1})"},
        // Only a Struct becomes a record.
        {.value = R"(map:{"name": "n", "domain": "d"})",
         .target = TypeCode::kCodeEvent,
         .strict = false,
         .type = TypeCode::kCodeMap,
         .text = ""},
        {.value = R"({"name": "n", "domain": "d"})",
         .target = TypeCode::kCodeEvent,
         .strict = false,
         .type = TypeCode::kCodeEvent,
         .text = ""},
        {.value = "null", .target = TypeCode::kCodeInt, .strict = false, .type = TypeCode::kCodeNull, .text = "null"},
        {.value = "true", .target = TypeCode::kCodeInt, .strict = false, .type = TypeCode::kCodeBool, .text = "true"},
        {.value = "3", .target = TypeCode::kCodeAny, .strict = false, .type = TypeCode::kCodeInt, .text = "3"},
        {.value = "3", .target = kNoTypeCode, .strict = false, .type = TypeCode::kCodeInt, .text = "3"},
        {.value = "3", .target = kSeveralTypeCodes, .strict = false, .type = TypeCode::kCodeInt, .text = "3"},
        {.value = R"(any:"7")",
         .target = TypeCode::kCodeInt64,
         .strict = false,
         .type = TypeCode::kCodeInt64,
         .text = ""},
    };
    for (Case const& c : cases) {
        OwnedNode value = node_of(c.value);
        // Returns nothing to check: a refused conversion shows only in the type code and the value
        // staying as they were.
        convert_to_target_type(c.target, value.get(), c.strict);
        // The target is cast to int because a uint8_t would be streamed as a character.
        EXPECT_EQ(value->type_code, c.type) << c.value << " -> " << int(c.target);
        if (!c.text.empty()) {
            EXPECT_EQ(json_of(value.get()), c.text) << c.value << " -> " << int(c.target);
        }
    }

    // Built as an Int64 directly, so the case does not depend on the type the JSON reader would
    // choose for the number.
    OwnedNode wide = int64_node(5000000000);
    convert_to_target_type(TypeCode::kCodeString, wide.get(), false);
    EXPECT_EQ(json_of(wide.get()), R"("5000000000")");
    // A target of Any asks for no particular type, so the mark on the node must survive, whereas
    // the table's last row turns the same node into a plain Int64.
    OwnedNode any = node_of(R"(any:"7")");
    convert_to_target_type(TypeCode::kCodeAny, any.get(), false);
    EXPECT_EQ(any->any, 1);
}

// Conversions chosen by name follow looser rules than those by target type: a null or a boolean
// can become a number here, while convert_to_target_type leaves both unchanged for an Int target.
TEST(ApplyConversion, converts_by_name) {
    struct Case {
        std::string_view value;
        std::string_view name;
        uint8_t type;
        std::string_view text;
    };
    // The "boolean" rows test a string for being empty, not for its content, so "0" gives true;
    // among the numbers NaN counts as true because it is not zero. Names must match exactly:
    // "Number" and "bigint" change nothing. A value the named conversion cannot handle, such as
    // "abc" by "number", keeps its type and content.
    Case const cases[] = {
        {.value = "null", .name = "number", .type = TypeCode::kCodeDouble, .text = "0.0"},
        {.value = "true", .name = "number", .type = TypeCode::kCodeInt, .text = "1"},
        {.value = "false", .name = "number", .type = TypeCode::kCodeInt, .text = "0"},
        {.value = R"("2.5")", .name = "number", .type = TypeCode::kCodeDouble, .text = "2.5"},
        {.value = "3", .name = "number", .type = TypeCode::kCodeDouble, .text = "3.0"},
        {.value = R"("abc")", .name = "number", .type = TypeCode::kCodeString, .text = R"("abc")"},
        {.value = "+inf", .name = "string", .type = TypeCode::kCodeString, .text = R"("Infinity")"},
        {.value = "-inf", .name = "string", .type = TypeCode::kCodeString, .text = R"("-Infinity")"},
        {.value = "nan", .name = "string", .type = TypeCode::kCodeString, .text = R"("NaN")"},
        {.value = "true", .name = "string", .type = TypeCode::kCodeString, .text = R"("true")"},
        {.value = "false", .name = "string", .type = TypeCode::kCodeString, .text = R"("false")"},
        {.value = "null", .name = "string", .type = TypeCode::kCodeString, .text = R"("null")"},
        {.value = "7", .name = "string", .type = TypeCode::kCodeString, .text = R"("7")"},
        {.value = "[1]", .name = "string", .type = TypeCode::kCodeVector, .text = "[1]"},
        {.value = R"("0")", .name = "boolean", .type = TypeCode::kCodeBool, .text = "true"},
        {.value = R"("")", .name = "boolean", .type = TypeCode::kCodeBool, .text = "false"},
        {.value = "null", .name = "boolean", .type = TypeCode::kCodeBool, .text = "false"},
        {.value = "0", .name = "boolean", .type = TypeCode::kCodeBool, .text = "false"},
        {.value = "-2", .name = "boolean", .type = TypeCode::kCodeBool, .text = "true"},
        {.value = "0.0", .name = "boolean", .type = TypeCode::kCodeBool, .text = "false"},
        {.value = "nan", .name = "boolean", .type = TypeCode::kCodeBool, .text = "true"},
        {.value = "false", .name = "boolean", .type = TypeCode::kCodeBool, .text = "false"},
        {.value = "{}", .name = "boolean", .type = TypeCode::kCodeStruct, .text = "{}"},
        {.value = R"("")", .name = "bigint64", .type = TypeCode::kCodeInt64, .text = ""},
        {.value = R"("42")", .name = "bigint64", .type = TypeCode::kCodeInt64, .text = ""},
        {.value = "5", .name = "bigint64", .type = TypeCode::kCodeInt64, .text = ""},
        {.value = "7.0", .name = "bigint64", .type = TypeCode::kCodeInt64, .text = ""},
        {.value = "true", .name = "bigint64", .type = TypeCode::kCodeBool, .text = "true"},
        {.value = "any:5", .name = "bigint64", .type = TypeCode::kCodeInt64, .text = ""},
        {.value = R"("")", .name = "unsignedbigint64", .type = TypeCode::kCodeUInt64, .text = ""},
        {.value = R"("42")", .name = "unsignedbigint64", .type = TypeCode::kCodeUInt64, .text = ""},
        {.value = R"("42")", .name = "bigint", .type = TypeCode::kCodeString, .text = R"("42")"},
        {.value = R"("42")", .name = "Number", .type = TypeCode::kCodeString, .text = R"("42")"},
    };
    for (Case const& c : cases) {
        OwnedNode value = node_of(c.value);
        apply_conversion(value.get(), c.name);
        EXPECT_EQ(value->type_code, c.type) << c.value << " by " << c.name;
        // Checked for each row, but it matters for "any:5", whose Any mark has to be gone after
        // the conversion.
        EXPECT_EQ(value->any, 0) << c.value << " by " << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(json_of(value.get()), c.text) << c.value << " by " << c.name;
        }
    }

    // The 64-bit rows above check the type alone, so the converted amounts are read back here. An
    // empty text counts as 0 and is not refused.
    OwnedNode empty = text_node("");
    apply_conversion(empty.get(), "bigint64");
    EXPECT_EQ(Detail::value_get_int64(empty.get()), 0);
    OwnedNode answer = text_node("42");
    apply_conversion(answer.get(), "bigint64");
    EXPECT_EQ(Detail::value_get_int64(answer.get()), 42);
    // This is 2^64 - 1, the largest unsigned 64-bit value. It comes out exact only if the text is
    // read as unsigned, since a signed 64-bit integer cannot hold it and a double would round it
    // to 2^64.
    OwnedNode wide = text_node("18446744073709551615");
    apply_conversion(wide.get(), "unsignedbigint64");
    EXPECT_EQ(Detail::value_get_uint64(wide.get()), UINT64_MAX);
}

}  // namespace
}  // namespace OrvixSrv::Schema
