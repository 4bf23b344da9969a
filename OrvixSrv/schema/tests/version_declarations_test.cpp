// Version declarations of function schemas: distinct and all versions, their owners (the top schema and every
// "anyOf"/"oneOf" variant; "allOf" parts and reference targets keep the owner), the two error texts, the
// compiled node kept beside each owner, and the "writeValue" search.

#include "engine/version_declarations.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// Runs version scans and "writeValue" searches over small JSON schemas, against a store that holds
// two namespace documents. SetUp fills the store first; each test then parses a schema and hands
// it to scan() or find_write_value(), with the server namespace as the starting point. References
// beginning with "#" therefore resolve in the server document, and "orvix:other#" leads to the
// second one. GoogleTest builds a new fixture for each test, so no test sees another's store.
class VersionDeclarations : public ::testing::Test {
protected:
    void SetUp() override {
        // Each definition serves one route: "Parts" has its "writeValue" only in the second
        // "allOf" part, "Loop" refers to itself and so forms a cycle, and "Remote" needs a second
        // hop into the other namespace.
        add(kServerNs, R"({"definitions": {
            "V3": {"versions": [3], "writeValue": {"type": "integer"}},
            "Parts": {"allOf": [{"type": "object"}, {"writeValue": {"type": "string"}}]},
            "Loop": {"$ref": "#/definitions/Loop"},
            "Remote": {"$ref": "orvix:other#/definitions/R"}}})");
        add(kOtherNs, R"({"definitions": {"R": {"versions": [7]}}})");
    }

    // The parsed document is a local that ends with this function, so the store receives the
    // result of make_shared_copy instead of the local's pointer. Adding an id a second time
    // replaces its document.
    void add(std::string_view id, std::string_view json) {
        OwnedNode document = parse(json);
        store_.namespaces().insert_or_assign(std::string(id), make_shared_copy(document.get()));
    }

    // Looks the server document up on every call, so it must run after SetUp has added that
    // document.
    LookupContext context() const { return LookupContext{"", store_.namespace_document_node(kServerNs)}; }

    // Schema, namespace, context and compiled reference each go in twice, because at the start the
    // top schema is both the node being read and the owner of what is found. The entries point
    // into the schema's tree, so the caller must keep the schema alive while it uses the result.
    VersionScan scan(ValueNode const* schema, std::optional<CompiledRef> const& compiled = std::nullopt) {
        VersionScan result;
        LookupContext const top = context();
        collect_versions(result, store_, top, schema, kServerNs, schema, kServerNs, top, compiled, compiled);
        return result;
    }

    SchemaContext store_;
};

using Versions = std::vector<double>;

TEST_F(VersionDeclarations, scan_table) {
    struct Case {
        std::string_view schema;
        // Compared as a vector, so the order in which versions are found counts as well as their
        // values.
        Versions distinct;
        Versions all;
        // Empty when the scan must report no error; an error does not stop the collecting, so the
        // version lists are checked in either case.
        std::optional<std::string_view> error;
        bool write_value;
    };
    // Equality is numeric: 1 and 1.0 give one distinct version but two in the full list. "allOf"
    // parts must agree, so [1] beside [2] is a conflict although both are collected, while [1, 2]
    // twice passes and lists 1, 2, 1, 2. A bad element or a non-array "versions" leaves the rest
    // readable: 4 beside an "anyOf" with [5] still yields 5. When a reference cannot be resolved,
    // the keywords beside it count, which is where 8 comes from.
    Case const cases[] = {
        {.schema = R"({"versions": [1, 2]})",
         .distinct = {1, 2},
         .all = {1, 2},
         .error = std::nullopt,
         .write_value = false},
        {.schema = R"({"oneOf": [{"versions": [1]}, {"versions": [2]}]})",
         .distinct = {1, 2},
         .all = {1, 2},
         .error = std::nullopt,
         .write_value = false},
        {.schema = R"({"oneOf": [{"versions": [1]}, {"versions": [1.0]}]})",
         .distinct = {1},
         .all = {1, 1},
         .error = std::nullopt,
         .write_value = false},
        {.schema = R"({"allOf": [{"versions": [1]}, {"versions": [2]}]})",
         .distinct = {1, 2},
         .all = {1, 2},
         .error = kConflictingVersionsError,
         .write_value = false},
        {.schema = R"({"allOf": [{"versions": [1, 2]}, {"versions": [1, 2]}]})",
         .distinct = {1, 2},
         .all = {1, 2, 1, 2},
         .error = std::nullopt,
         .write_value = false},
        {.schema = R"({"versions": [1, "x", 2.5]})",
         .distinct = {1, 2.5},
         .all = {1, 2.5},
         .error = kVersionsTypeError,
         .write_value = false},
        {.schema = R"({"versions": 4, "anyOf": [{"versions": [5]}]})",
         .distinct = {5},
         .all = {5},
         .error = kVersionsTypeError,
         .write_value = false},
        // The first error is kept.
        {.schema = R"({"versions": [true], "allOf": [{"versions": [1]}]})",
         .distinct = {1},
         .all = {1},
         .error = kVersionsTypeError,
         .write_value = false},
        {.schema = R"({"versions": [1], "writeValue": {"type": "integer"}})",
         .distinct = {1},
         .all = {1},
         .error = std::nullopt,
         .write_value = true},
        {.schema = R"({"versions": [1], "writeValue": true})",
         .distinct = {1},
         .all = {1},
         .error = std::nullopt,
         .write_value = false},
        // Only a new distinct version looks at "writeValue".
        {.schema = R"({"anyOf": [{"versions": [1]}, {"versions": [1], "writeValue": {}}]})",
         .distinct = {1},
         .all = {1, 1},
         .error = std::nullopt,
         .write_value = false},
        // A reference decides alone and keeps the owner; unresolvable references and cycles add nothing.
        {.schema = R"({"$ref": "#/definitions/V3", "versions": [9]})",
         .distinct = {3},
         .all = {3},
         .error = std::nullopt,
         .write_value = true},
        {.schema = R"({"oneOf": [{"$ref": "#/definitions/Remote"}, {"$ref": "#/definitions/Loop"},
                       {"$ref": "#/definitions/None", "versions": [8]}]})",
         .distinct = {7, 8},
         .all = {7, 8},
         .error = std::nullopt,
         .write_value = false},
    };
    for (Case const& c : cases) {
        OwnedNode schema = parse(c.schema);
        VersionScan const result = scan(schema.get());
        EXPECT_EQ(result.distinct_versions, c.distinct) << c.schema;
        EXPECT_EQ(result.all_versions, c.all) << c.schema;
        EXPECT_EQ(result.error, c.error) << c.schema;
        EXPECT_EQ(result.has_write_value, c.write_value) << c.schema;
        // There is one entry per distinct version, not per declaration: two variants that both
        // declare 1 leave a single entry.
        EXPECT_EQ(result.entries.size(), c.distinct.size()) << c.schema;
    }
}

// A double holds 2^53 = 9007199254740992 exactly, but not 2^53 + 1, whose nearest doubles are 2^53
// and 2^53 + 2. The first element is therefore a type error instead of being rounded onto the
// second, and the scan carries on to 2^53 and 12.
TEST_F(VersionDeclarations, wide_integers_must_be_exact_doubles) {
    // The elements are built as nodes so that their int64 and uint64 kinds are fixed here and do
    // not depend on how the JSON parser stores numbers.
    OwnedNode schema = parse("{}");
    std::vector<OwnedNode> elements;
    elements.push_back(int64_node((int64_t{1} << 53) + 1));
    elements.push_back(int64_node(int64_t{1} << 53));
    elements.push_back(uint64_node(12));
    OwnedNode versions = vector_of(std::move(elements));
    member_insert(schema.get(), "versions", versions.get());
    VersionScan const result = scan(schema.get());
    EXPECT_EQ(result.distinct_versions, (Versions{9007199254740992.0, 12}));
    EXPECT_EQ(result.error, kVersionsTypeError);
}

TEST_F(VersionDeclarations, entries_name_their_owners) {
    OwnedNode schema = parse(R"({"versions": [1], "allOf": [{"versions": [1]}],
        "oneOf": [{"versions": [2]}, {"allOf": [{"$ref": "orvix:other#/definitions/R"}]}]})");
    VersionScan const result = scan(schema.get());
    // An assertion that ends the test, because the indexed reads below need three entries.
    ASSERT_EQ(result.entries.size(), 3u);
    EXPECT_FALSE(result.error.has_value());
    ValueNode const* one_of = Detail::map_get(schema.get(), "oneOf");
    EXPECT_EQ(result.entries[0].owner, schema.get());
    EXPECT_EQ(result.entries[0].version, 1);
    EXPECT_EQ(result.entries[1].owner, Detail::vector_element_at(one_of, 0));
    EXPECT_EQ(result.entries[1].version, 2);
    // The variant owns the version that its reference target declares, with the variant's namespace.
    EXPECT_EQ(result.entries[2].owner, Detail::vector_element_at(one_of, 1));
    EXPECT_EQ(result.entries[2].version, 7);
    EXPECT_EQ(result.entries[2].namespace_id, kServerNs);
    EXPECT_EQ(result.entries[2].context.document, store_.namespace_document_node(kServerNs));
    for (VersionEntry const& entry : result.entries) EXPECT_FALSE(entry.compiled.has_value());
    // Four nodes declare versions here: the top schema, its "allOf" part, the first variant and
    // the target "R". The part's declaration counts towards the top schema, which leaves three,
    // one per owner.
    ASSERT_EQ(result.declarations.size(), 3u);
    EXPECT_EQ(result.declarations[0].owner, schema.get());
}

TEST_F(VersionDeclarations, owners_keep_their_compiled_nodes) {
    OwnedNode schema = parse(R"({"oneOf": [{"versions": [1], "type": "integer"},
                                           {"allOf": [{"versions": [2]}], "type": "string"}]})");
    CompiledNodeTableRef table = compile_schema(store_, schema.get(), schema.get(), kServerNs);
    ASSERT_NE(table, nullptr);
    // Node 0 of the table stands for the top schema; the branches are found from it.
    CompiledRef const root{table, 0};
    VersionScan const result = scan(schema.get(), root);
    ASSERT_EQ(result.entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(result.entries[i].compiled.has_value());
        // The expected node is looked up separately, by variant index. For i = 1 the version sits
        // in an "allOf" part, yet the entry must carry the node of the whole variant.
        auto const expected = compiled_branch(root, "oneOf", i);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(result.entries[i].compiled->table, table);
        EXPECT_EQ(result.entries[i].compiled->node, expected->node);
    }
    // The loop would also pass if both lookups gave the same node, so the two are compared with
    // each other.
    EXPECT_NE(result.entries[0].compiled->node, result.entries[1].compiled->node);
}

TEST_F(VersionDeclarations, find_write_value_paths) {
    struct Case {
        std::string_view schema;
        bool found;
        std::string_view expected_type;
    };
    // The schema's own "writeValue" comes first, but only if it is usable: the text "no" is passed
    // over and the "allOf" parts are tried in order, so "a" wins over "b". "oneOf" and "anyOf" are
    // not searched, and a reference cycle ends with nothing found.
    Case const cases[] = {
        {.schema = R"({"writeValue": {"type": "number"}})", .found = true, .expected_type = "number"},
        {.schema = R"({"writeValue": "no", "allOf": [{"writeValue": {"type": "a"}}, {"writeValue": {"type": "b"}}]})",
         .found = true,
         .expected_type = "a"},
        {.schema = R"({"oneOf": [{"writeValue": {"type": "number"}}], "anyOf": [{"writeValue": {}}]})",
         .found = false,
         .expected_type = ""},
        {.schema = R"({"$ref": "#/definitions/Parts"})", .found = true, .expected_type = "string"},
        // The reference decides alone: its target has none, so the own "allOf" is not read.
        {.schema = R"({"$ref": "orvix:other#/definitions/R", "allOf": [{"writeValue": {}}]})",
         .found = false,
         .expected_type = ""},
        {.schema = R"({"$ref": "#/definitions/Loop"})", .found = false, .expected_type = ""},
    };
    for (Case const& c : cases) {
        OwnedNode schema = parse(c.schema);
        auto const found = find_write_value(store_, context(), schema.get(), kServerNs);
        ASSERT_EQ(found.has_value(), c.found) << c.schema;
        // A case that rightly finds nothing has no result to read, so its expected_type is not
        // compared.
        if (!found) continue;
        EXPECT_EQ(Detail::value_get_text(Detail::map_get(found->write_value, "type")), c.expected_type) << c.schema;
        EXPECT_EQ(found->namespace_id, kServerNs);
    }
}

}  // namespace
}  // namespace OrvixSrv::Schema
