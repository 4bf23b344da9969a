// Function versions: the sorted list of declared versions and its errors, the schema of one version, and the
// two ways to the "writeValue" schema.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/function_versions.h"
#include "engine/schema_registry.h"
#include "engine/version_declarations.h"
#include "schema_test_compile.h"
#include "schema_test_nodes.h"

using namespace OrvixSrv::Schema;
using namespace OrvixSrv::Schema::TestNodes;
namespace Detail = OrvixSrv::Detail;

namespace {

// The test framework builds a new fixture object for each test, so every test compiles into an
// empty store_ of its own and can reuse the same schema name without meeting the schema of another
// test.
class FunctionVersions : public ::testing::Test {
protected:
    SchemaHandle compile(std::string_view json) { return TestNodes::compile_text(store_, "orvix:test", "Test", json); }

    // The variant holds the sorted version numbers on success and the error text on failure, so a
    // caller must ask which alternative is present before it reads one.
    std::variant<std::vector<double>, std::string> versions_of(std::string_view json) {
        SchemaHandle schema = compile(json);
        return function_versions(store_, *schema);
    }

    SchemaContext store_;
};

// The "versions" array a handle's node declares, or an empty list.
std::vector<double> declared(CompiledSchema const& schema) {
    std::vector<double> out;
    // A node without the key gives an empty list and no failure here. The callers compare with a
    // non-empty list such as {3.0}, so a handle to the wrong node still fails the test.
    ValueNode const* versions = Detail::map_get(schema.schema_node.get(), "versions");
    if (versions == nullptr) return out;
    for (ValueNode const* element : vector_elements(versions)) out.push_back(Detail::value_get_double(element));
    return out;
}

TEST_F(FunctionVersions, lists_declared_versions_sorted_or_reports_the_error) {
    // An empty error marks a row that must succeed, and then versions is compared. In the other
    // rows versions is not looked at.
    struct Case {
        std::string_view schema;
        std::vector<double> versions;
        std::string_view error;
    };
    // Without "versions" the answer is {1.0}, whether or not the schema is a function. The
    // variants 3, 1, 2 must come back as 1, 2, 3, and the number 2 in two variants is a conflict.
    // The last row gives a bare number where a list is needed.
    Case const cases[] = {
        {R"({"function": true})", {1.0}, ""},
        {R"({"type": "integer"})", {1.0}, ""},
        {R"({"function": true, "versions": [2]})", {2.0}, ""},
        {R"({"function": true, "oneOf": [{"versions": [3]}, {"versions": [1]}, {"versions": [2]}]})",
         {1.0, 2.0, 3.0},
         ""},
        {R"({"function": true, "oneOf": [{"versions": [2]}, {"versions": [2]}]})", {}, kConflictingVersionsError},
        {R"({"versions": [1, 2]})", {}, kVersionOnlyForFunctionsError},
        {R"({"function": true, "versions": 2})", {}, kVersionsTypeError},
    };
    for (Case const& c : cases) {
        auto const result = versions_of(c.schema);
        if (c.error.empty()) {
            // ASSERT and not EXPECT: reading the absent alternative with std::get would throw, so
            // the test has to stop before that.
            ASSERT_TRUE(std::holds_alternative<std::vector<double>>(result)) << c.schema;
            EXPECT_EQ(std::get<std::vector<double>>(result), c.versions) << c.schema;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.schema;
            EXPECT_EQ(std::get<std::string>(result), c.error) << c.schema;
        }
    }
}

TEST_F(FunctionVersions, a_schema_without_versions_serves_versions_zero_and_one_only) {
    SchemaHandle schema = compile(R"({"function": true})");
    // -0.0 compares equal to 0.0 but has another bit pattern, so it must take the same path as
    // zero.
    for (double version : {0.0, -0.0, 1.0}) {
        SchemaHandle found = schema_for_version_number(store_, *schema, version);
        ASSERT_NE(found, nullptr) << version;
        // Equal table and equal node together show that the answer is the schema itself and not a
        // variant of it.
        EXPECT_EQ(found->table, schema->table);
        EXPECT_EQ(found->schema_node.get(), schema->schema_node.get());
    }
    EXPECT_EQ(schema_for_version_number(store_, *schema, 2.0), nullptr);
}

TEST_F(FunctionVersions, version_zero_selects_the_newest_variant_and_an_exact_number_its_own) {
    // The newest variant stands in the middle, in the order 1, 3, 2, so a lookup that took the
    // first or the last entry instead of the highest number would fail.
    SchemaHandle schema = compile(
        R"({"function": true, "oneOf": [{"versions": [1]}, {"versions": [3], "required": ["c"]},
                                          {"versions": [2], "required": ["b"]}]})");
    SchemaHandle newest = schema_for_version_number(store_, *schema, 0.0);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(declared(*newest), std::vector<double>{3.0});
    SchemaHandle second = schema_for_version_number(store_, *schema, 2.0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(declared(*second), std::vector<double>{2.0});
    EXPECT_EQ(schema_for_version_number(store_, *schema, 4.0), nullptr);

    // The variant's handle validates with the variant's compiled node.
    OwnedNode value = parse(R"({"a": 1})");
    // {"a": 1} lacks both "b" and "c". Variant 2 requires "b" and variant 3 requires "c", so a
    // message naming 'b' proves that the handle validates with variant 2.
    auto error = validate_copy(store_, *second, value.get(), 0);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message.find("'b'"), std::string::npos) << error->message;
}

TEST_F(FunctionVersions, a_version_declared_on_the_top_schema_answers_the_schema_itself) {
    SchemaHandle schema = compile(R"({"function": true, "versions": [1, 2]})");
    // No "oneOf" exists here, so the match for 2 comes from the top list [1, 2] and the handle
    // must point to the top node.
    SchemaHandle found = schema_for_version_number(store_, *schema, 2.0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->schema_node.get(), schema->schema_node.get());
}

TEST_F(FunctionVersions, write_value_through_a_reference_is_found_only_by_the_search) {
    SchemaHandle schema = compile(R"({"definitions": {"Call": {"function": true, "writeValue": {"type": "integer"}}},
                                      "$ref": "#/definitions/Call"})");
    // The direct lookup does not follow "$ref" and sees no "writeValue" on the top node, while the
    // search goes through the reference to "Call".
    EXPECT_EQ(direct_write_value_schema(*schema), nullptr);
    SchemaHandle found = find_write_value_schema(store_, *schema);
    ASSERT_NE(found, nullptr);
    // One refused and one accepted value identify the schema found: text fails and 4 passes, as
    // {"type": "integer"} demands.
    OwnedNode text = text_node("no number");
    EXPECT_TRUE(validate_copy(store_, *found, text.get(), 0).has_value());
    OwnedNode number = int_node(4);
    EXPECT_FALSE(validate_copy(store_, *found, number.get(), 0).has_value());
}

TEST_F(FunctionVersions, the_direct_write_value_shares_the_compiled_table) {
    SchemaHandle schema = compile(R"({"function": true, "writeValue": {"type": "string"}})");
    SchemaHandle direct = direct_write_value_schema(*schema);
    ASSERT_NE(direct, nullptr);
    // The same table with another root means that the handle enters the already compiled schema at
    // the "writeValue" node, with no second compilation.
    EXPECT_EQ(direct->table, schema->table);
    EXPECT_NE(direct->root, schema->root);
    OwnedNode number = int_node(4);
    EXPECT_TRUE(validate_copy(store_, *direct, number.get(), 0).has_value());
    // Without "function": true the keyword has no effect for the direct lookup, even though it is
    // present.
    EXPECT_EQ(direct_write_value_schema(*compile(R"({"writeValue": {"type": "string"}})")), nullptr);
}

}  // namespace
