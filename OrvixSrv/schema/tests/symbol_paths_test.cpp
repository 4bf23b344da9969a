// Symbol paths against schemas: the grammar, the walk with its root and absorbing cases, member and item
// schemas, canonical paths up to the first function, path documents of functions, and the member validations.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_registry.h"
#include "engine/schema_validation.h"
#include "engine/symbol_paths.h"
#include "schema_test_compile.h"
#include "schema_test_nodes.h"

using namespace OrvixSrv::Schema;
using namespace OrvixSrv::Schema::TestNodes;
namespace Detail = OrvixSrv::Detail;

namespace {

// The tests compile a schema text into a handle and pass that handle along with the store to the
// functions under test, because references met on a path are resolved through the store.
class SymbolPaths : public ::testing::Test {
protected:
    // Every schema of a test goes in under the same id and name, so a test with several schemas
    // tells them apart by their handles.
    SchemaHandle compile(std::string_view json) { return TestNodes::compile_text(store_, "orvix:test", "Test", json); }

    SchemaContext store_;
};

// A segment is either a name or an unsigned index. "::" stands before a name that is not the first
// segment, while an index follows its predecessor directly.
TEST(SymbolPathGrammar, parses_names_and_indexes_and_refuses_malformed_paths) {
    using Segments = std::vector<SymbolPathSegment>;
    EXPECT_EQ(parse_symbol_path("a::b"), (Segments{std::string_view("a"), std::string_view("b")}));
    EXPECT_EQ(parse_symbol_path("a[0][1]"), (Segments{std::string_view("a"), uint64_t{0}, uint64_t{1}}));
    EXPECT_EQ(parse_symbol_path("a::b[3]::c"),
              (Segments{std::string_view("a"), std::string_view("b"), uint64_t{3}, std::string_view("c")}));
    // The sign is accepted but not kept, so "[+3]" and "[3]" parse to equal segments.
    EXPECT_EQ(parse_symbol_path("a[+3]"), (Segments{std::string_view("a"), uint64_t{3}}));
    EXPECT_EQ(parse_symbol_path("[0]::x"), (Segments{uint64_t{0}, std::string_view("x")}));
    // This is the largest index that fits in 64 bits. One more, the last entry of the list below,
    // is refused rather than wrapped to 0.
    EXPECT_EQ(parse_symbol_path("a[18446744073709551615]"), (Segments{std::string_view("a"), UINT64_MAX}));
    // "[-1]", which the sub-symbol expansion writes for array items, is no valid index here. After
    // an index a name needs its separator, so "a[1]x" is refused while "a[1]::x" has the accepted
    // form.
    for (std::string_view invalid :
         {"", "::", "a::::b", "::a", "a::", "a[]", "a[-1]", "a[1]x", "a[+]", "a[1", "a[18446744073709551616]"}) {
        EXPECT_FALSE(parse_symbol_path(invalid).has_value()) << invalid;
    }
}

// Each member serves one kind of step: a::b has a maximum that can reject or clamp, list has one
// schema for all items, pair has one per position, and doc refers to the JSON Schema document
// itself.
constexpr std::string_view kObjectSchema = R"({
    "type": "object",
    "properties": {
        "a": {"type": "object", "properties": {"b": {"type": "integer", "maximum": 10}}},
        "list": {"type": "array", "items": {"type": "string"}},
        "pair": {"type": "array", "items": [{"type": "integer"}, {"type": "string"}]},
        "doc": {"$ref": "http://json-schema.org/draft-07/schema#"}
    }
})";

// The grammar refuses these texts, so the walk has to treat them apart from ordinary paths.
TEST_F(SymbolPaths, the_empty_path_and_separators_only_designate_the_schema_itself) {
    SchemaHandle schema = compile(kObjectSchema);
    for (std::string_view path : {"", "::", "::::"}) {
        SubschemaAtPath at = subschema_at_path(store_, *schema, path, 0);
        // Stops the test before the schema is dereferenced below.
        ASSERT_NE(at.schema, nullptr) << path;
        EXPECT_TRUE(at.is_root) << path;
        // Compares node addresses: the root case answers the node of the compiled schema and not
        // an equal copy.
        EXPECT_EQ(at.schema->schema_node.get(), schema->schema_node.get());
    }
    // Three colons are no whole number of separators, so this is a malformed path and not the
    // root. A malformed path and an unknown member both give a null schema.
    EXPECT_EQ(subschema_at_path(store_, *schema, ":::", 0).schema, nullptr);
    EXPECT_EQ(subschema_at_path(store_, *schema, "missing", 0).schema, nullptr);
}

TEST_F(SymbolPaths, walks_members_items_and_tuple_entries) {
    SchemaHandle schema = compile(kObjectSchema);
    // A found schema is recognised by its behaviour: it must accept one value and reject the
    // other. The two entries of pair swap their values, so mixing up the positions would fail both
    // cases.
    struct Case {
        std::string_view path;
        uint32_t options;
        std::string_view valid;
        std::string_view invalid;
    };
    Case const cases[] = {
        {.path = "a::b", .options = 0, .valid = "3", .invalid = "11"},
        {.path = "Sym::a::b", .options = kPathSkipSymbolName, .valid = "3", .invalid = "11"},
        {.path = "list[7]", .options = 0, .valid = R"("x")", .invalid = "1"},
        {.path = "pair[0]", .options = 0, .valid = "1", .invalid = R"("x")"},
        {.path = "pair[1]", .options = 0, .valid = R"("x")", .invalid = "1"},
    };
    for (Case const& c : cases) {
        SubschemaAtPath at = subschema_at_path(store_, *schema, c.path, c.options);
        ASSERT_NE(at.schema, nullptr) << c.path;
        EXPECT_FALSE(at.is_root);
        OwnedNode valid = parse(c.valid);
        OwnedNode invalid = parse(c.invalid);
        // The validation answers an optional error, so an empty result means that the value was
        // accepted.
        EXPECT_FALSE(validate_copy(store_, *at.schema, valid.get(), 0).has_value()) << c.path;
        EXPECT_TRUE(validate_copy(store_, *at.schema, invalid.get(), 0).has_value()) << c.path;
    }
    // The skip option drops a leading name only; an index stays and leads nowhere here.
    EXPECT_EQ(subschema_at_path(store_, *schema, "[0]::a", kPathSkipSymbolName).schema, nullptr);
    // The tuple has entries 0 and 1 and nothing for further positions, unlike list, whose one
    // schema serves index 7 as well.
    EXPECT_EQ(subschema_at_path(store_, *schema, "pair[5]", 0).schema, nullptr);
    // With the only name skipped nothing is left of the path, and that designates the schema
    // itself.
    SubschemaAtPath root = subschema_at_path(store_, *schema, "Sym", kPathSkipSymbolName);
    EXPECT_TRUE(root.is_root);
}

// Below doc the remaining segments are not looked up one by one. The answer stays at the reference
// held by doc, whatever follows it in the path.
TEST_F(SymbolPaths, a_schema_document_property_absorbs_every_deeper_segment) {
    SchemaHandle schema = compile(kObjectSchema);
    SubschemaAtPath at = subschema_at_path(store_, *schema, "doc::properties::x[3]::y", 0);
    ASSERT_NE(at.schema, nullptr);
    EXPECT_EQ(json_of(at.schema->schema_node.get()), R"({"$ref":"http://json-schema.org/draft-07/schema#"})");
}

TEST_F(SymbolPaths, item_schema_without_items_accepts_anything_and_outside_a_tuple_gives_none) {
    SchemaHandle open = compile(R"({"type": "array"})");
    // An array schema without "items" places no constraint on its elements, so any index gets a
    // schema that accepts everything instead of none.
    SchemaHandle item = item_schema(store_, *open, 3);
    ASSERT_NE(item, nullptr);
    OwnedNode value = parse(R"({"any": [1, "thing"]})");
    EXPECT_FALSE(validate_copy(store_, *item, value.get(), 0).has_value());

    SchemaHandle pair = compile(R"({"type": "array", "items": [{"type": "integer"}, {"type": "string"}]})");
    EXPECT_NE(item_schema(store_, *pair, 1), nullptr);
    EXPECT_EQ(item_schema(store_, *pair, 5), nullptr);
    // The temporary handle lives until the end of the full expression, which is long enough for
    // the lookup.
    EXPECT_NE(member_schema(store_, *compile(kObjectSchema), "a"), nullptr);
    EXPECT_EQ(member_schema(store_, *compile(kObjectSchema), "nothing"), nullptr);
}

TEST_F(SymbolPaths, canonical_path_ends_at_the_first_function) {
    SchemaHandle member_function = compile(R"({"properties": {"obj": {"properties": {
        "fn": {"function": true, "properties": {"x": {}}}}}}})");
    // Here fn itself is the function, so the path ends with its name, and the index and x behind
    // it are dropped.
    EXPECT_EQ(canonical_path(store_, *member_function, "obj::fn[+02]::x"), std::optional<std::string>("obj::fn"));
    EXPECT_EQ(canonical_path(store_, *member_function, "obj::fn::x"), std::optional<std::string>("obj::fn"));
    // The path stops at obj, before a function is reached, so there is no canonical path.
    EXPECT_EQ(canonical_path(store_, *member_function, "obj"), std::nullopt);

    SchemaHandle item_function = compile(R"({"properties": {"obj": {"properties": {
        "fn": {"type": "array", "items": {"function": true, "properties": {"x": {}}}}}}}})");
    // Here the items of fn are the functions, so the index belongs to the path. It is written from
    // its number, which turns "[+02]" into "[2]".
    EXPECT_EQ(canonical_path(store_, *item_function, "obj::fn[+02]::x"), std::optional<std::string>("obj::fn[2]"));

    SchemaHandle no_function = compile(kObjectSchema);
    EXPECT_EQ(canonical_path(store_, *no_function, "a::b"), std::nullopt);
    // A malformed path gives the same empty answer as a path without a function, so a caller
    // cannot tell the two apart.
    EXPECT_EQ(canonical_path(store_, *no_function, "a::::b"), std::nullopt);
}

TEST_F(SymbolPaths, path_documents_of_a_function_carry_the_function_and_its_write_value) {
    SchemaHandle schema = compile(R"({"function": true, "writeValue": {"type": "integer"},
                                      "properties": {"x": {"type": "string"}}})");
    // The empty path returns the schema with its keys in byte order: "writeValue" comes last
    // although the text has it before "properties".
    OwnedNode own = path_schema_to_value(store_, *schema, "", 0, 0);
    EXPECT_EQ(json_of(own.get()),
              R"({"function":true,"properties":{"x":{"type":"string"}},"writeValue":{"type":"integer"}})");
    // The member schema is joined by "allOf" with what describes the enclosing function, so both
    // remain available below it. The function's own properties are left out of that second part.
    OwnedNode member = path_schema_to_value(store_, *schema, "x", 0, 0);
    EXPECT_EQ(json_of(member.get()),
              R"({"allOf":[{"type":"string"},{"function":true,"writeValue":{"type":"integer"}}]})");

    SchemaHandle plain = compile(kObjectSchema);
    // An unknown path yields an empty document and not a null node, so the result can be
    // serialized without a check.
    OwnedNode missing = path_schema_to_value(store_, *plain, "nothing", 0, 0);
    EXPECT_EQ(json_of(missing.get()), "{}");
}

TEST_F(SymbolPaths, validate_member_prepares_validates_and_reports_not_found) {
    SchemaHandle schema = compile(kObjectSchema);
    OwnedNode clamped = int_node(50);
    // Preparing changes the passed value in place: 50 is above the maximum of 10 and becomes 10,
    // so the validation succeeds.
    MemberValidation result = validate_member(store_, *schema, "a::b", 0, clamped.get(), kValidatePrepare);
    EXPECT_EQ(result.outcome, MemberCheck::Valid);
    EXPECT_EQ(Detail::value_get_int32(clamped.get()), 10);

    // A new node is needed because the first one now holds 10. Without the prepare option the same
    // 50 is rejected.
    OwnedNode too_big = int_node(50);
    result = validate_member(store_, *schema, "a::b", 0, too_big.get(), 0);
    ASSERT_EQ(result.outcome, MemberCheck::Invalid);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->kind, kErrorKindRangeMismatch);

    OwnedNode any = int_node(1);
    EXPECT_EQ(validate_member(store_, *schema, "nothing", 0, any.get(), 0).outcome, MemberCheck::NotFound);
    // Post-processing reports a missing member with a plain false, where the validation has an
    // outcome of its own for it.
    EXPECT_FALSE(post_process_member(store_, *schema, "nothing", 0, any.get(), 0));
    OwnedNode object = parse(R"({"a": {"b": 1}})");
    // The empty path checks the value against the whole schema, so an object is needed here and
    // not a member value.
    EXPECT_EQ(validate_member(store_, *schema, "", 0, object.get(), 0).outcome, MemberCheck::Valid);
}

TEST_F(SymbolPaths, validate_value_at_focuses_on_one_member_and_refuses_prepare) {
    SchemaHandle schema = compile(R"({"properties": {"a": {"type": "integer"}, "b": {"type": "integer"}}})");
    // One member is right and one is wrong, which shows the focus: checking a succeeds despite the
    // bad b beside it. Both child pointers below refer into parent and need it alive.
    OwnedNode parent = parse(R"({"a": 1, "b": "wrong"})");
    ValueNode const* a = Detail::map_get(parent.get(), "a");
    ValueNode const* b = Detail::map_get(parent.get(), "b");
    EXPECT_EQ(validate_value_at(store_, *schema, "", 0, parent.get(), a, std::string_view("a"), 0).outcome,
              MemberCheck::Valid);
    EXPECT_EQ(validate_value_at(store_, *schema, "", 0, parent.get(), b, std::string_view("b"), 0).outcome,
              MemberCheck::Invalid);
    // The member a would pass without the option, so the refusal comes from combining prepare with
    // a single focused child.
    MemberValidation upgrade =
        validate_value_at(store_, *schema, "", 0, parent.get(), a, std::string_view("a"), kValidatePrepare);
    ASSERT_EQ(upgrade.outcome, MemberCheck::Invalid);
    EXPECT_EQ(upgrade.error->message, kUpgradeSingleChildError);
    EXPECT_EQ(upgrade.error->kind, kErrorKindInvalidSchema);
    // The path is empty and does not name a, since the error concerns the request and not the
    // value of the member.
    EXPECT_EQ(upgrade.error->path, "");
}

}  // namespace
