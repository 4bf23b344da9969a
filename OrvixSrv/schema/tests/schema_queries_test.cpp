// Queries on compiled schemas: attributes through references and branches (deep and shallow lookups and their
// depth limit), "minItems" and "userGroups" readers, configurable members, texts and references of handles,
// documents written as values, keyword branch handles, branch selection and the validation drivers.

#include "engine/schema_queries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_registry.h"
#include "engine/schema_validation.h"
#include "schema_test_compile.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::json_of;
using TestNodes::kServerNs;
using TestNodes::parse;

// GoogleTest builds a new fixture object for each test, so every test starts with its own store
// and definitions of the same name don't meet. Handles come from three places: compile() for a
// schema text, definition() for a registered name and bare() for a node that is only to be read.
class QueryFixture : public ::testing::Test {
protected:
    // Defining a name again replaces the earlier definition, which the test of stale handles
    // relies on. ASSERT_TRUE leaves only this helper and not the calling test, so a test goes on
    // after a failed definition.
    void define(std::string_view name, std::string_view json, std::string_view namespace_id = kServerNs) {
        OwnedNode node = parse(json);
        ASSERT_TRUE(add_definition(store_, namespace_id, kServerDomain, name, node.get(), false)) << name;
    }

    // The domain decides what a short name means: "#/definitions/Axis" compiled in "Motor" refers
    // to Motor-Axis.
    SchemaHandle compile(std::string_view json, std::string_view domain = kServerDomain) {
        return TestNodes::compile_text(store_, kServerNs, domain, json);
    }

    // An ASSERT needs a void function, so a failure is only recorded here and the empty handle is
    // still returned. Callers assert on it again before they dereference it.
    SchemaHandle definition(std::string_view reference) {
        SchemaHandle handle = compile_named_definition(store_, kServerNs, reference);
        EXPECT_TRUE(handle) << reference;
        return handle;
    }

    // A handle that holds `json` as its schema node, without a compiled table.
    static SchemaHandle bare(std::string_view json) {
        // The store isn't consulted, so a schema with an unresolvable reference or a member of the
        // wrong type still yields a handle, which the attribute cases need.
        auto handle = std::make_unique<CompiledSchema>();
        OwnedNode node = parse(json);
        handle->schema_node = make_shared_moved(node.get());
        // Namespace and domain give a reference such as "#/definitions/Plain" its meaning when a
        // query later looks it up in the store.
        handle->namespace_id = std::make_shared<std::string const>(kServerNs);
        handle->domain = std::make_shared<std::string const>(kServerDomain);
        return handle;
    }

    SchemaContext store_;
};

TEST_F(QueryFixture, attributes_follow_references_and_branches) {
    // Has no "readOnly" of its own, so a reference that resolves to it makes the neighbouring
    // "readOnly": true disappear.
    define("Plain", R"({"type": "integer"})");
    define("Meta", R"({"$ref": "http://json-schema.org/draft-07/schema#"})");
    struct Case {
        std::string_view schema;
        AttributeKind kind;
        bool expected;
    };
    // A flag counts only as the Bool true; the text "true" and the number 1 don't. Hidden holds if
    // either keyword asks for it: "AlwaysHide" wins over "hidden": false, and "Shown" doesn't
    // cancel "hidden": true. For TakesWriteValue an object's "writeValue" is enough while no
    // "versions" appear; once some do, the variant that declares them has to have the write value.
    Case const cases[] = {
        // A resolving reference replaces the node's own members; an unresolved one is passed over.
        {.schema = R"({"$ref": "#/definitions/Plain", "readOnly": true})",
         .kind = AttributeKind::ReadOnly,
         .expected = false},
        {.schema = R"({"$ref": "#/definitions/Missing", "readOnly": true})",
         .kind = AttributeKind::ReadOnly,
         .expected = true},
        {.schema = R"({"oneOf": [{"type": "integer"}, {"readOnly": true}]})",
         .kind = AttributeKind::ReadOnly,
         .expected = true},
        {.schema = R"({"readOnly": "true"})", .kind = AttributeKind::ReadOnly, .expected = false},
        {.schema = R"({"visibility": "AlwaysHide", "hidden": false})", .kind = AttributeKind::Hidden, .expected = true},
        {.schema = R"({"visibility": "HideInEngineering"})", .kind = AttributeKind::Hidden, .expected = true},
        {.schema = R"({"visibility": "Shown", "hidden": true})", .kind = AttributeKind::Hidden, .expected = true},
        {.schema = R"({"visibility": "Shown"})", .kind = AttributeKind::Hidden, .expected = false},
        // "visibility" is a shallow lookup; "hidden" a deep one.
        {.schema = R"({"anyOf": [{"visibility": "AlwaysHide"}]})", .kind = AttributeKind::Hidden, .expected = false},
        {.schema = R"({"anyOf": [{"hidden": true}]})", .kind = AttributeKind::Hidden, .expected = true},
        {.schema = R"({"allOf": [{"addSymbol": true}]})", .kind = AttributeKind::AddSymbol, .expected = true},
        {.schema = R"({"function": 1})", .kind = AttributeKind::Function, .expected = false},
        {.schema = R"({"function": true})", .kind = AttributeKind::Function, .expected = true},
        // 28 bytes of the meta-schema prefix are not enough.
        {.schema = R"({"$ref": "http://json-schema.org/draft"})",
         .kind = AttributeKind::DescribesSchema,
         .expected = false},
        {.schema = R"({"$ref": "http://json-schema.org/draft-07/schema#"})",
         .kind = AttributeKind::DescribesSchema,
         .expected = true},
        {.schema = R"({"anyOf": [{"type": "null"}, {"$ref": "#/definitions/schemaRef"}]})",
         .kind = AttributeKind::DescribesSchema,
         .expected = true},
        // Kind 4 does not follow the store.
        {.schema = R"({"$ref": "#/definitions/Meta"})", .kind = AttributeKind::DescribesSchema, .expected = false},
        {.schema = R"({"type": "object", "writeValue": {"type": "integer"}})",
         .kind = AttributeKind::TakesWriteValue,
         .expected = true},
        {.schema = R"({"versions": [1], "writeValue": {"type": "integer"}})",
         .kind = AttributeKind::TakesWriteValue,
         .expected = true},
        // Versions were declared, but not by a variant with a write value.
        {.schema = R"({"writeValue": {"type": "integer"}, "anyOf": [{"versions": [1]}]})",
         .kind = AttributeKind::TakesWriteValue,
         .expected = false},
    };
    for (Case const& c : cases) {
        SchemaHandle handle = bare(c.schema);
        EXPECT_EQ(has_attribute(store_, *handle, static_cast<uint32_t>(c.kind)), c.expected) << c.schema;
    }
    // A kind the query doesn't know gives nullopt and not false, so a caller passing plain numbers
    // can tell it from an attribute that isn't set.
    EXPECT_EQ(has_attribute(store_, *bare(R"({"readOnly": true})"), 6), std::nullopt);

    // This is the same schema that gave false in the table above. has_attribute judges only the
    // reference text it sees, while describes_schema_query is given the store and follows "Meta"
    // to the meta-schema.
    SchemaHandle meta = bare(R"({"$ref": "#/definitions/Meta"})");
    EXPECT_TRUE(describes_schema_query(&store_, *meta));
}

TEST_F(QueryFixture, schema_ref_definition_describes_a_schema_whatever_it_holds) {
    // The body has no link to the meta-schema, so only the name of the definition can make the
    // answer true.
    define("schemaRef", R"({"type": "integer"})");
    SchemaHandle handle = definition("#/definitions/schemaRef");
    ASSERT_TRUE(handle);
    EXPECT_TRUE(has_attribute(store_, *handle, static_cast<uint32_t>(AttributeKind::DescribesSchema)).value());
}

// Level `levels` below the top holds the keyword; every level above it holds only "allOf".
std::string nested_all_of(int levels, std::string_view innermost) {
    std::string json;
    // Each round puts one more "allOf" wrapper around the text: 0 levels give it back unchanged,
    // and 1 level gives {"allOf": [...]} around it.
    for (int i = 0; i < levels; ++i) json += R"({"allOf": [)";
    json += innermost;
    for (int i = 0; i < levels; ++i) json += "]}";
    return json;
}

TEST_F(QueryFixture, lookups_stop_beyond_32_levels_of_all_of) {
    // The keywords sit only in the innermost schema, so a lookup has to pass every wrapper to find
    // them. With 32 it succeeds; with 33 it ends quietly, and the result looks the same as if the
    // keyword were absent. The deep lookup of "readOnly" and the shallow one of "minItems" have
    // the same limit.
    SchemaHandle at_limit = bare(nested_all_of(32, R"({"readOnly": true, "minItems": 2})"));
    SchemaHandle beyond = bare(nested_all_of(33, R"({"readOnly": true, "minItems": 2})"));
    EXPECT_TRUE(is_read_only(store_, *at_limit));
    EXPECT_EQ(min_items_query(store_, *at_limit), 2);
    EXPECT_FALSE(is_read_only(store_, *beyond));
    EXPECT_EQ(min_items_query(store_, *beyond), std::nullopt);
}

TEST_F(QueryFixture, min_items_takes_int32_values_only) {
    struct Case {
        OwnedNode value;
        std::optional<int32_t> expected;
    };
    // Filled one by one, since a vector made from a braced list would have to copy the rows and
    // the nodes they own.
    std::vector<Case> cases;
    cases.push_back({TestNodes::int_node(3), 3});
    cases.push_back({TestNodes::double_node(3.0), 3});
    cases.push_back({TestNodes::double_node(3.5), std::nullopt});
    // Whole, but above 2147483647, the largest int32. -2147483648.0 below is the smallest value
    // that still fits.
    cases.push_back({TestNodes::double_node(3000000000.0), std::nullopt});
    cases.push_back({TestNodes::double_node(-2147483648.0), INT32_MIN});
    // The storage type decides here, not the size: 3 is refused as an Int64 or UInt64 but accepted
    // as an Int or a Double.
    cases.push_back({TestNodes::int64_node(3), std::nullopt});
    cases.push_back({TestNodes::uint64_node(3), std::nullopt});
    cases.push_back({TestNodes::text_node("3"), std::nullopt});
    for (Case& c : cases) {
        SchemaHandle handle = bare("{}");
        // The handle's node is held through a shared pointer, so it isn't edited in place: a clone
        // takes the keyword and then replaces it in the handle.
        OwnedNode schema = OwnedNode::clone_of(handle->schema_node.get());
        // The text for failure messages is taken before the insert, so that nothing has to be read
        // from the row's node afterwards.
        std::string const shown = json_of(c.value.get());
        member_insert(schema.get(), Keyword::kMinItems, c.value.get());
        handle->schema_node = make_shared_moved(schema.get());
        EXPECT_EQ(min_items_query(store_, *handle), c.expected) << shown;
    }
    // Shallow: "allOf" counts, "oneOf" does not.
    EXPECT_EQ(min_items_query(store_, *bare(R"({"allOf": [{"minItems": 4}]})")), 4);
    EXPECT_EQ(min_items_query(store_, *bare(R"({"oneOf": [{"minItems": 4}]})")), std::nullopt);
}

TEST_F(QueryFixture, user_groups_must_be_non_empty) {
    struct Case {
        std::string_view schema;
        std::optional<std::string_view> expected;
    };
    // A vector, a String or an object is given back as it stands, provided it isn't empty. A
    // number is refused whatever its value.
    Case const cases[] = {
        {R"({"userGroups": []})", std::nullopt}, {R"({"userGroups": ["operators"]})", R"(["operators"])"},
        {R"({"userGroups": ""})", std::nullopt}, {R"({"userGroups": "operators"})", R"("operators")"},
        {R"({"userGroups": {}})", std::nullopt}, {R"({"userGroups": {"a": 1}})", R"({"a":1})"},
        {R"({"userGroups": 4})", std::nullopt},  {R"({"type": "string"})", std::nullopt},
    };
    for (Case const& c : cases) {
        // The bare handle is destroyed at the end of this statement, so the result must keep its
        // node alive by itself; it is read two lines further down.
        auto const found = user_groups_query(store_, *bare(c.schema));
        ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.schema;
        if (found) {
            EXPECT_EQ(json_of(found->get()), *c.expected) << c.schema;
        }
    }
}

TEST_F(QueryFixture, configurable_members_copy_marked_properties) {
    OwnedNode value = parse(R"({"a": 1, "b": 2, "d": 4})");
    struct Case {
        std::string_view schema;
        std::string_view expected;
    };
    // A member is copied when its property carries the marker and the value has it: "b" is
    // unmarked in the first row, and "c" is marked but absent from the value. An object schema
    // with nothing marked gives {}, while null means that the schema doesn't describe an object
    // itself. Own "properties" are enough when "type" is missing, but "allOf" isn't searched.
    Case const cases[] = {
        // The marker counts whatever its value.
        {R"({"type": "object", "properties": {"a": {"defaultConfigurable": false}, "b": {},
              "c": {"defaultConfigurable": true}}})",
         R"({"a":1})"},
        {R"({"properties": {"b": {"defaultConfigurable": true}}})", R"({"b":2})"},
        {R"({"type": ["null", "object"], "properties": {"d": {"defaultConfigurable": 1}}})", R"({"d":4})"},
        {R"({"type": "object"})", "{}"},
        {R"({"type": "string", "properties": {"a": {"defaultConfigurable": true}}})", "null"},
        {R"({"allOf": [{"properties": {"a": {"defaultConfigurable": true}}}]})", "null"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(json_of(configurable_members(*bare(c.schema), value.get()).get()), c.expected) << c.schema;
    }
}

TEST_F(QueryFixture, own_member_readers_ignore_references) {
    // Holds everything the two readers look for, so one that followed the reference would answer 2
    // and "uri" instead of 0 and nothing.
    define("Text", R"({"type": "string", "format": "uri", "anyOf": [{}, {}]})");
    SchemaHandle through_ref = compile(R"({"$ref": "#/definitions/Text"})");
    EXPECT_EQ(array_keyword_length(*through_ref, "anyOf"), 0u);
    EXPECT_EQ(string_format_query(*through_ref), std::nullopt);

    SchemaHandle own = bare(R"({"type": ["string", "null"], "format": "uri", "enum": ["a", "b", "c"]})");
    EXPECT_EQ(array_keyword_length(*own, "enum"), 3u);
    // A member that is no vector counts as length 0, the same as a missing one.
    EXPECT_EQ(array_keyword_length(*own, "format"), 0u);
    EXPECT_EQ(string_format_query(*own), "uri");
    // "format" is reported only when the schema's own types include string; being one of several,
    // as with "null" above, is enough.
    EXPECT_EQ(string_format_query(*bare(R"({"type": "integer", "format": "uri"})")), std::nullopt);
}

TEST(DefinitionReferenceText, keeps_first_group_and_encodes_the_rest) {
    struct Case {
        std::string_view name;
        bool from_definition;
        std::string_view expected;
    };
    // Only the first "/" is kept as a separator and later ones are encoded, so "a/b/c" becomes
    // a/b%2Fc. Letters, digits and the marks - _ . ~ stay as they are. Encoding goes byte by byte,
    // so a two-byte UTF-8 character gives two escapes. A handle that isn't a named definition is
    // written as "#" whatever its name.
    Case const cases[] = {
        {.name = "group/my def", .from_definition = true, .expected = "#/definitions/group/my%20def"},
        {.name = "a/b/c", .from_definition = true, .expected = "#/definitions/a/b%2Fc"},
        {.name = "Plain-Name_1.x~", .from_definition = true, .expected = "#/definitions/Plain-Name_1.x~"},
        {.name = "\xC3\xA9", .from_definition = true, .expected = "#/definitions/%C3%A9"},
        {.name = "Anything", .from_definition = false, .expected = "#"},
    };
    for (Case const& c : cases) {
        CompiledSchema handle;
        handle.name = std::string(c.name);
        handle.named_definition = c.from_definition;
        EXPECT_EQ(definition_reference_text(handle), c.expected) << c.name;
    }
}

TEST_F(QueryFixture, reference_for_domain_of_definition_handles) {
    // The part before the "-" is the domain: inside "Motor" this definition is known simply as
    // "Axis".
    define("Motor-Axis", R"({"type": "integer"})");
    SchemaHandle axis = definition("#/definitions/Motor-Axis");
    ASSERT_TRUE(axis);
    // Known in its own domain by its plain name; elsewhere through the server namespace.
    EXPECT_EQ(schema_reference_for_domain(*axis, "Motor"), "#/definitions/Axis");
    EXPECT_EQ(schema_reference_for_domain(*axis, "Other"), "orvix:server#/definitions/Motor-Axis");
    EXPECT_EQ(schema_reference_for_domain(*axis, std::nullopt), "orvix:server#/definitions/Motor-Axis");

    // This handle is no definition itself. Its reference comes from the second "allOf" element,
    // found after the plain object type in front of it.
    SchemaHandle branch = compile(R"({"allOf": [{"type": "object"}, {"$ref": "#/definitions/Motor-Axis"}]})");
    EXPECT_EQ(schema_reference_for_domain(*branch, "Other"), "orvix:server#/definitions/Motor-Axis");

    // The short name has meaning only inside "Motor", so for another domain it has to be written
    // out as Motor-Axis, together with the server namespace.
    SchemaHandle foreign = compile(R"({"$ref": "#/definitions/Axis"})", "Motor");
    EXPECT_EQ(schema_reference_for_domain(*foreign, "Motor"), "#/definitions/Axis");
    EXPECT_EQ(schema_reference_for_domain(*foreign, "Other"), "orvix:server#/definitions/Motor-Axis");
    EXPECT_EQ(namespace_id_text(*foreign), kServerNs);
    EXPECT_EQ(domain_text(*foreign), "Motor");
}

TEST_F(QueryFixture, definition_handles_are_written_as_references_or_documents) {
    define("Axis", R"({"type": "object", "definitions": {"Unit": {"$ref": "#/definitions/Base"}}})");
    SchemaHandle axis = definition("#/definitions/Axis");
    ASSERT_TRUE(axis);
    struct Case {
        uint32_t flags;
        std::string_view expected;
    };
    // A named definition is written as a bare "$ref" unless kWriteWholeDocument asks for its body.
    // "definitions" is left out in both forms unless kKeepDefinitions is set. References inside
    // the kept definitions come out with the server namespace in front, even when the handle's own
    // reference stays short.
    Case const cases[] = {
        {0, R"({"$ref":"#/definitions/Axis"})"},
        {kWriteQualifiedReference, R"({"$ref":"orvix:server#/definitions/Axis"})"},
        {kWriteServerReference | kWriteQualifiedReference, R"({"$ref":"orvix:server#/definitions/Axis"})"},
        {kKeepDefinitions,
         R"({"$ref":"#/definitions/Axis","definitions":{"Unit":{"$ref":"orvix:server#/definitions/Base"}}})"},
        {kWriteWholeDocument, R"({"type":"object"})"},
        {kWriteWholeDocument | kKeepDefinitions,
         R"({"definitions":{"Unit":{"$ref":"orvix:server#/definitions/Base"}},"type":"object"})"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(json_of(schema_document_value(*axis, &store_, c.flags).get()), c.expected) << c.flags;
    }
    // Filled by hand to show where the two reference flags differ. The qualified form uses the
    // handle's own namespace and puts the domain in front of the name; the server form uses the
    // server namespace with the name as it is.
    CompiledSchema foreign;
    foreign.name = "Axis";
    foreign.named_definition = true;
    foreign.namespace_id = std::make_shared<std::string const>("orvix:motor");
    foreign.domain = std::make_shared<std::string const>("Motor");
    // An empty schema is enough, because a reference is written from the name, namespace and
    // domain alone.
    OwnedNode empty = parse("{}");
    foreign.schema_node = make_shared_moved(empty.get());
    EXPECT_EQ(json_of(schema_document_value(foreign, nullptr, kWriteQualifiedReference).get()),
              R"({"$ref":"orvix:motor#/definitions/Motor-Axis"})");
    EXPECT_EQ(json_of(schema_document_value(foreign, nullptr, kWriteServerReference).get()),
              R"({"$ref":"orvix:server#/definitions/Axis"})");
}

TEST_F(QueryFixture, documents_are_normalised_and_resolved_when_written) {
    define("Unit", R"({"type": "string"})");
    // This handle isn't a named definition, so its body is written even with no flags. On the way
    // out the "definitions" member is dropped and the short reference gains its namespace.
    SchemaHandle handle = compile(
        R"({"definitions": {"X": {}}, "properties": {"u": {"$ref": "#/definitions/Unit"}}, "allOf": [{"a": 1}]})");
    ASSERT_TRUE(handle);
    EXPECT_EQ(json_of(schema_document_value(*handle, &store_, 0).get()),
              R"({"allOf":[{"a":1}],"properties":{"u":{"$ref":"orvix:server#/definitions/Unit"}}})");
    // Merging lifts {"a":1} out of "allOf" into the document, and the emptied keyword disappears.
    EXPECT_EQ(json_of(schema_document_value(*handle, &store_, kMergeAllOf).get()),
              R"({"a":1,"properties":{"u":{"$ref":"orvix:server#/definitions/Unit"}}})");
    // The referencing property turns into an "allOf" of two elements: one that carries the text of
    // "Unit" under "definitions", and the reference itself. The document's own "allOf" stays as it
    // was, since merging wasn't asked for.
    EXPECT_EQ(
        json_of(schema_document_value(*handle, &store_, kResolveReferencedDefinitions | kWriteWholeDocument).get()),
        R"({"allOf":[{"a":1}],"properties":{"u":{"allOf":[{"definitions":{"Unit":{"type":"string"}}},)"
        R"({"$ref":"orvix:server#/definitions/Unit"}]}}})");
    // Without a store nothing is resolved.
    EXPECT_EQ(json_of(schema_document_value(*handle, nullptr, kResolveReferencedDefinitions).get()),
              R"({"allOf":[{"a":1}],"properties":{"u":{"$ref":"orvix:server#/definitions/Unit"}}})");
}

// A table whose root lists three "anyOf" nodes, the second of which it does not hold.
CompiledNodeTableRef table_without_second_branch() {
    auto table = std::make_shared<CompiledNodeTable>();
    // Valid node indices are 0 to 2, so the entry 99 below points outside the table.
    table->nodes.resize(3);
    LogicRules logic;
    logic.any_of_nodes = {1, 99, 2};
    table->nodes[0].logic = std::move(logic);
    // The shape is derived from the node, so this has to come after the root has been given its
    // logic rules.
    for (SchemaNode& node : table->nodes) node.shape = derive_shape(node);
    return table;
}

TEST_F(QueryFixture, branch_schemas_skip_elements_without_compiled_nodes) {
    SchemaHandle handle = bare(R"({"anyOf": [{"title": "first"}, {"title": "second"}, {"title": "third"}]})");
    handle->table = table_without_second_branch();
    std::vector<SchemaHandle> const branches = keyword_subschemas(*handle, "anyOf");
    // Array elements and node entries are matched by position. The second element is dropped
    // because entry 99 has no node, yet the third keeps its own root 2. Pairing by a running count
    // of the handles produced would attach it to the wrong node.
    ASSERT_EQ(branches.size(), 2u);
    EXPECT_EQ(json_of(branches[0]->schema_node.get()), R"({"title":"first"})");
    EXPECT_EQ(branches[0]->root, 1u);
    EXPECT_EQ(json_of(branches[1]->schema_node.get()), R"({"title":"third"})");
    EXPECT_EQ(branches[1]->root, 2u);
    // Compares the shared pointers, so the branch must hold the very same namespace text as its
    // parent and not an equal copy.
    EXPECT_EQ(branches[1]->namespace_id, handle->namespace_id);
    EXPECT_FALSE(branches[1]->named_definition);
    // The array has indices 0 to 2; one past its end gives an empty handle.
    EXPECT_EQ(branch_schema_at(Detail::map_get(handle->schema_node.get(), "anyOf"), *handle, "anyOf", 3), nullptr);
    EXPECT_TRUE(keyword_subschemas(*handle, "oneOf").empty());
}

TEST_F(QueryFixture, keyword_subschemas_validate_as_their_element) {
    SchemaHandle handle = compile(R"({"oneOf": [{"type": "integer"}, {"type": "string"}]})");
    std::vector<SchemaHandle> const branches = keyword_subschemas(*handle, "oneOf");
    ASSERT_EQ(branches.size(), 2u);
    OwnedNode number = TestNodes::int_node(4);
    // validate_copy gives back an error or nothing, so a false result means that the value is
    // valid. The checks in the tests below read the same way.
    EXPECT_FALSE(validate_copy(store_, *branches[0], number.get(), 0));
    EXPECT_TRUE(validate_copy(store_, *branches[1], number.get(), 0));
    EXPECT_EQ(schema_type_query(store_, *branches[1]), Detail::kCodeString);
}

TEST_F(QueryFixture, branch_selection_gives_a_handle_of_the_branch) {
    define("Label", R"({"type": "string", "maxLength": 3})");
    SchemaHandle handle = compile(R"({"anyOf": [{"type": "integer"}, {"$ref": "orvix:server#/definitions/Label"}]})");
    ASSERT_TRUE(handle);
    // Without a value the first branch with a type decides.
    EXPECT_EQ(schema_type_query(store_, *handle), Detail::kCodeInt);

    OwnedNode text = TestNodes::text_node("abc");
    // "abc" is no integer, so the first branch is ruled out, and its three characters just meet
    // the "maxLength" of Label.
    BranchSelection selection = select_branch_for_value(store_, *handle, text.get());
    EXPECT_EQ(selection.type, Detail::kCodeString);
    ASSERT_TRUE(selection.branch);
    // The branch remembers the reference it was reached through, but it doesn't become a
    // definition handle by that.
    EXPECT_EQ(selection.branch->reference, "orvix:server#/definitions/Label");
    EXPECT_FALSE(selection.branch->named_definition);
    OwnedNode longer = TestNodes::text_node("abcd");
    // Four characters break "maxLength": 3, which shows that the branch handle validates with the
    // rules of the referenced definition.
    EXPECT_TRUE(validate_copy(store_, *selection.branch, longer.get(), 0));
    EXPECT_FALSE(validate_copy(store_, *selection.branch, text.get(), 0));

    SchemaHandle plain = compile(R"({"type": "integer"})");
    // Without branches the declared type is given back even though the text doesn't match it:
    // selection reports the type and doesn't validate the value against it.
    BranchSelection none = select_branch_for_value(store_, *plain, text.get());
    EXPECT_EQ(none.type, Detail::kCodeInt);
    EXPECT_FALSE(none.branch);
}

TEST_F(QueryFixture, validation_drivers_prepare_in_place_or_on_a_copy) {
    // The value {"m": 9} breaks this schema twice: "n" is missing and 9 exceeds the maximum of 3.
    // Preparing can mend both, by filling in the default 5 and lowering "m" to the maximum.
    SchemaHandle handle = compile(R"({"type": "object", "required": ["n"],
        "properties": {"n": {"type": "integer", "default": 5}, "m": {"type": "integer", "maximum": 3}}})");
    ASSERT_TRUE(handle);
    OwnedNode value = parse(R"({"m": 9})");

    // With no flags nothing is filled in beforehand, so the missing "n" is reported despite its
    // default.
    auto const plain = validate_copy(store_, *handle, value.get(), 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind, kErrorKindRequiredField);

    // The copy is prepared and passes, while the caller's value keeps its 9 and still has no "n".
    EXPECT_FALSE(validate_copy(store_, *handle, value.get(), kValidatePrepare));
    EXPECT_EQ(json_of(value.get()), R"({"m":9})");

    // The same preparation on the value itself: "m" goes from 9 to 3 and "n" appears with 5.
    EXPECT_FALSE(validate_in_place(store_, *handle, value.get(), kValidatePrepare));
    EXPECT_EQ(json_of(value.get()), R"({"m":3,"n":5})");

    // Preparing has its limits: the text "x" can't become an integer, so the error remains and its
    // path names the member.
    OwnedNode wrong = parse(R"({"n": "x"})");
    auto const error = validate_in_place(store_, *handle, wrong.get(), kValidatePrepare);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->path, "n");
}

TEST_F(QueryFixture, stale_handles_are_recompiled_once_per_generation) {
    define("Limit", R"({"type": "integer", "maximum": 3})");
    SchemaHandle handle = compile(R"({"$ref": "orvix:server#/definitions/Limit"})");
    ASSERT_TRUE(handle);
    OwnedNode four = TestNodes::int_node(4);
    EXPECT_TRUE(validate_copy(store_, *handle, four.get(), 0));
    // Changes the store under a handle that was compiled earlier; the handle itself isn't touched
    // here.
    define("Limit", R"({"type": "integer", "maximum": 5})");
    // The validation notices that the store has changed and compiles again, so 4 is now measured
    // against 5 instead of 3.
    EXPECT_FALSE(validate_copy(store_, *handle, four.get(), 0));
    CompiledNodeTableRef const refreshed = handle->recompile.load().table;
    ASSERT_TRUE(refreshed);
    EXPECT_FALSE(validate_in_place(store_, *handle, four.get(), 0));
    // The same table pointer as before shows that the second validation reused the refreshed
    // table. Compiling again on each call would give the right verdict but a new table.
    EXPECT_EQ(handle->recompile.load().table, refreshed);
}

TEST_F(QueryFixture, clones_and_subschemas_share_what_they_can) {
    define("Unit", R"({"type": "string"})");
    SchemaHandle handle =
        compile(R"({"properties": {"u": {"$ref": "orvix:server#/definitions/Unit"}, "n": {"type": "string"}}})");
    ASSERT_TRUE(handle);
    handle->reference = "ref";
    SchemaHandle copy = compiled_schema_clone(*handle);
    // Pointer equality: the clone shares the table and the document instead of duplicating them,
    // and only the recompiled table isn't taken over.
    EXPECT_EQ(copy->table, handle->table);
    EXPECT_EQ(copy->document, handle->document);
    EXPECT_EQ(copy->reference, "ref");
    EXPECT_FALSE(copy->recompile.load().table);

    ValueNode const* n_schema = Detail::map_get(Detail::map_get(handle->schema_node.get(), "properties"), "n");
    // The steps describe the way from the root of the handle to `n_schema`. They are what finds
    // the compiled node in the existing table, so they have to match the schema node passed with
    // them.
    CompiledStep const step{ChildKind::Properties, 0, "n"};
    SchemaHandle child = subschema_from_node(store_, *handle, n_schema, handle->document.get(), kServerNs,
                                             std::span<CompiledStep const>(&step, 1));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->table, handle->table);
    EXPECT_EQ(child->namespace_id, handle->namespace_id);
    // The text "ref" belongs to the parent handle and isn't passed on to a child.
    EXPECT_FALSE(child->reference);
    OwnedNode text = TestNodes::text_node("x");
    OwnedNode number = TestNodes::int_node(4);
    EXPECT_FALSE(validate_copy(store_, *child, text.get(), 0));
    EXPECT_TRUE(validate_copy(store_, *child, number.get(), 0));

    // A path the table does not hold compiles the node on the spot.
    CompiledStep const missing{ChildKind::Properties, 0, "absent"};
    SchemaHandle compiled_here =
        subschema_from_node(store_, *handle, n_schema, nullptr, kServerNs, std::span<CompiledStep const>(&missing, 1));
    ASSERT_TRUE(compiled_here);
    // A different table, yet the two checks below give the same verdicts as for the child found
    // through its path.
    EXPECT_NE(compiled_here->table, handle->table);
    EXPECT_FALSE(validate_copy(store_, *compiled_here, text.get(), 0));
    EXPECT_TRUE(validate_copy(store_, *compiled_here, number.get(), 0));

    // A namespace the store doesn't know gives an empty handle, so callers have to check the
    // result before using it.
    EXPECT_EQ(subschema_from_node(store_, *handle, n_schema, nullptr, "orvix:nowhere", {}), nullptr);
}

TEST_F(QueryFixture, walks_report_through_the_handle) {
    define("Point", R"({"type": "object", "properties": {"x": {"type": "integer", "addSymbol": true},
                                                       "y": {"type": "integer", "default": 2}}})");
    SchemaHandle handle = compile(R"({"allOf": [{"$ref": "#/definitions/Point"}],
                                      "properties": {"z": {"type": "integer"}}})");
    ASSERT_TRUE(handle);
    // The schema's own properties come first, followed by those of the "allOf" elements in their
    // order.
    EXPECT_EQ(property_names_query(store_, *handle), (std::vector<std::string>{"z", "x", "y"}));
    EXPECT_EQ(added_symbol_strings(store_, *handle, 0, 10), (std::vector<std::string>{"x"}));
    // A last argument of 0 gives an empty list although "x" could be reported, so that argument
    // limits how many names come back.
    EXPECT_TRUE(added_symbol_strings(store_, *handle, 0, 0).empty());
    SymbolCount const count = symbol_count_query(store_, *handle);
    EXPECT_GT(count.count, 1);
    EXPECT_TRUE(count.structured);
    DefaultValue const defaults = default_value_query(store_, *compile(R"({"$ref": "#/definitions/Point"})"), true);
    EXPECT_FALSE(defaults.error);
    // "x" declares no default and gets 0, the plain starting value of an integer, while "y" gets
    // its declared 2.
    EXPECT_EQ(json_of(defaults.value.get()), R"({"x":0,"y":2})");
}

TEST_F(QueryFixture, keyword_value_and_required_members_follow_references) {
    define("Base", R"({"required": ["a"], "title": "base"})");
    // Neither keyword sits at the top: "title" is reached through the reference inside "allOf" and
    // "unit" through a "oneOf" branch.
    SchemaHandle handle = compile(R"({"allOf": [{"$ref": "#/definitions/Base"}], "oneOf": [{"unit": "m"}]})");
    ASSERT_TRUE(handle);
    // The result is a plain pointer that the caller doesn't own, so the handle is kept in a local
    // variable while it is read.
    EXPECT_EQ(json_of(keyword_value_query(store_, *handle, "title")), R"("base")");
    EXPECT_EQ(json_of(keyword_value_query(store_, *handle, "unit")), R"("m")");
    EXPECT_EQ(keyword_value_query(store_, *handle, "absent"), nullptr);
    // The "required" list lies in the referenced definition and still applies to this schema.
    EXPECT_TRUE(is_member_required(store_, *handle, "a"));
    EXPECT_FALSE(is_member_required(store_, *handle, "b"));
}

}  // namespace
}  // namespace OrvixSrv::Schema
