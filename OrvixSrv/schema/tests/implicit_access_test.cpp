// Access kinds of properties and their messages, the inherited keyword and required-member lookups (where a
// resolvable reference decides alone), inherited definition names, "type" lists, schema-describing schemas,
// and the depth limit that ends reference chains and cycles.

#include "engine/implicit_access.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// Sets up two documents, one for the server and one for the general definitions, which the lookups
// reach through store_. Both define "g" and "schemaRefLike", but with different content, so a
// local "#" reference that is resolved in the wrong document gives a visibly different answer.
class ImplicitAccess : public ::testing::Test {
protected:
    void SetUp() override {
        // "loop" refers to itself and can be left only through the depth limit. "g" and
        // "schemaRefLike" are empty on purpose: a lookup that ends here instead of in the general
        // document finds nothing.
        add(kServerNs, R"({"definitions": {
            "closed": {"allowImplicitAccess": false},
            "fn": {"function": true},
            "needsB": {"required": ["b"]},
            "nothing": {},
            "loop": {"$ref": "#/definitions/loop"},
            "toGeneral": {"$ref": "orvix:general#/definitions/meta"},
            "plain": {"type": "object"},
            "g": {}, "schemaRefLike": {}}})");
        // "meta" and "needsG" point on with "#" references that are meant for this document. Here
        // "g" requires a member and "schemaRefLike" leads to the JSON Schema address.
        add(kGeneralNs, R"({"definitions": {
            "meta": {"$ref": "#/definitions/schemaRefLike"},
            "schemaRefLike": {"allOf": [{"$ref": "http://json-schema.org/draft-07/schema#"}]},
            "needsG": {"$ref": "#/definitions/g"},
            "g": {"required": ["g"]}}})");
    }

    // The parsed content is moved into the shared node, so the local document is not used
    // afterwards. An existing entry with the same id is replaced, which lets a test add "chain"
    // more than once.
    void add(std::string_view id, std::string_view json) {
        OwnedNode document = parse(json);
        store_.namespaces().insert_or_assign(std::string(id), make_shared_moved(document.get()));
    }

    // Looks the document up anew on each call, so it must come after SetUp has added the server
    // document.
    LookupContext context() const { return LookupContext{"", store_.namespace_document_node(kServerNs)}; }

    SchemaContext store_;
};

TEST_F(ImplicitAccess, member_access_kind_table) {
    struct Case {
        std::string_view schema;
        ImplicitMarker kind;
    };
    // "allowImplicitAccess" wins over "function": true gives Free, and any other value, even "yes"
    // or null, gives Property. "function" counts only as the boolean true, so the string "true"
    // leaves the member Free. A missing target lets the schema's own keywords count again, while
    // "loop" does resolve and ends in nothing, so its "function": true is ignored.
    Case const cases[] = {
        {"{}", ImplicitMarker::Free},
        {R"({"function": true})", ImplicitMarker::Function},
        {R"({"function": false})", ImplicitMarker::Free},
        {R"({"function": "true"})", ImplicitMarker::Free},
        {R"({"function": true, "allowImplicitAccess": true})", ImplicitMarker::Free},
        {R"({"function": true, "allowImplicitAccess": false})", ImplicitMarker::Property},
        {R"({"allowImplicitAccess": "yes"})", ImplicitMarker::Property},
        {R"({"allowImplicitAccess": null})", ImplicitMarker::Property},
        {R"({"anyOf": [{"function": true}]})", ImplicitMarker::Function},
        {R"({"oneOf": [{}, {"allowImplicitAccess": 0}]})", ImplicitMarker::Property},
        // The resolvable reference decides alone, even against the schema's own keyword.
        {R"({"allowImplicitAccess": true, "$ref": "#/definitions/closed"})", ImplicitMarker::Property},
        {R"({"allowImplicitAccess": false, "$ref": "#/definitions/fn"})", ImplicitMarker::Function},
        {R"({"function": true, "$ref": "#/definitions/nothing"})", ImplicitMarker::Free},
        {R"({"function": true, "$ref": "#/definitions/missing"})", ImplicitMarker::Function},
        {R"({"$ref": "#/definitions/loop", "function": true})", ImplicitMarker::Free},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        EXPECT_EQ(member_access_kind(store_, context(), schema.get(), kServerNs), c.kind) << c.schema;
    }
}

TEST_F(ImplicitAccess, find_keyword_without_branches_searches_allof_only) {
    // The narrow search skips "anyOf" and also the "oneOf" nested in the first "allOf" entry,
    // which leaves 3. The wide search finds 2: it looks into "allOf" before "anyOf", though
    // "anyOf" is written first, and it finishes the first entry with its nested branches before it
    // turns to the second.
    OwnedNode const schema = parse(R"({"anyOf": [{"k": 1}], "allOf": [{"oneOf": [{"k": 2}]}, {"k": 3}]})");
    ValueNode const* narrow = find_keyword(store_, context(), schema.get(), kServerNs, "k", 0, false);
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(Detail::value_get_int32(narrow), 3);
    ValueNode const* wide = find_keyword(store_, context(), schema.get(), kServerNs, "k", 0, true);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(Detail::value_get_int32(wide), 2);
}

TEST_F(ImplicitAccess, implicit_access_messages) {
    // A freely accessible member has no message at all, which is nullopt and not an empty text.
    EXPECT_EQ(implicit_access_message(ImplicitMarker::Free, "a"), std::nullopt);
    EXPECT_EQ(implicit_access_message(ImplicitMarker::Property, "speed"),
              "Property 'speed' cannot be read or written implicitly via the parent object. It must be accessed "
              "directly.");
    EXPECT_EQ(implicit_access_message(ImplicitMarker::Function, "start"),
              "Function 'start' cannot be called implicitly via the parent object. It must be accessed directly.");
    // The byte FF cannot occur in UTF-8. The message replaces it with U+FFFD, encoded as EF BF BD,
    // so the text stays valid UTF-8 even for a malformed member name.
    EXPECT_EQ(implicit_access_message(ImplicitMarker::Function, "a\xFF"),
              "Function 'a\xEF\xBF\xBD' cannot be called implicitly via the parent object. It must be accessed "
              "directly.");
}

TEST_F(ImplicitAccess, is_required_member_table) {
    struct Case {
        std::string_view schema;
        std::string_view name;
        bool required;
    };
    // The schema's own list and those under "allOf" both count. "anyOf" and "oneOf" do not, not
    // even when both of them list the name. A "required" that is no array is ignored, and an
    // element that is no string is skipped without ending the search: [1, "a"] still requires "a".
    // Names are compared whole, so "ab" does not match "a".
    Case const cases[] = {
        {.schema = R"({"required": ["a"], "allOf": [{"required": ["b"]}]})", .name = "a", .required = true},
        {.schema = R"({"required": ["a"], "allOf": [{"required": ["b"]}]})", .name = "b", .required = true},
        {.schema = R"({"anyOf": [{"required": ["c"]}], "oneOf": [{"required": ["c"]}]})",
         .name = "c",
         .required = false},
        {.schema = R"({"required": "a"})", .name = "a", .required = false},
        {.schema = R"({"required": [1, "a"]})", .name = "a", .required = true},
        {.schema = R"({"required": ["ab"]})", .name = "a", .required = false},
        {.schema = R"({"allOf": [{"$ref": "#/definitions/needsB"}]})", .name = "b", .required = true},
        // The resolvable reference decides alone.
        {.schema = R"({"$ref": "#/definitions/nothing", "required": ["a"]})", .name = "a", .required = false},
        {.schema = R"({"$ref": "#/definitions/missing", "required": ["a"]})", .name = "a", .required = true},
        {.schema = R"({"$ref": "#/definitions/loop", "required": ["a"]})", .name = "a", .required = false},
        // A foreign target's own "#" reference resolves in the foreign document.
        {.schema = R"({"$ref": "orvix:general#/definitions/needsG"})", .name = "g", .required = true},
        // Attribute lists are no branches.
        {.schema = R"({"attributes": {"$extends": ["orvix:server#/definitions/needsB"]}})",
         .name = "b",
         .required = false},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        EXPECT_EQ(is_required_member(store_, context(), schema.get(), kServerNs, c.name), c.required)
            << c.schema << " " << c.name;
    }
}

TEST_F(ImplicitAccess, string_members_must_be_valid_utf8) {
    OwnedNode schema = parse(R"({"required": []})");
    OwnedNode bad = text_node("a\xFF");
    // The list now holds the same bytes that the lookup asks for, so a plain comparison would
    // answer true. Only the UTF-8 rule can make the result false.
    Detail::vector_push_moved(Detail::map_get(schema.get(), "required"), bad.get());
    EXPECT_FALSE(is_required_member(store_, context(), schema.get(), kServerNs, "a\xFF"));

    OwnedNode typed = text_node("a\xFF");
    OwnedNode type_schema;
    // The same rule for "type": stored and requested name are equal byte for byte and still do not
    // match.
    member_insert(type_schema.get(), "type", typed.get());
    EXPECT_FALSE(type_includes(type_schema.get(), "a\xFF"));
}

// Definitions d0 ... d<last>, each referring to the next; the last carries "function" and "required".
std::string reference_chain_to_function(int last) {
    // For last = 1 the result is d0 with a reference to d1, and d1 with the keywords. The loop
    // writes the entries that end in a comma, and the final entry is added after it without one.
    std::string json = R"({"definitions": {)";
    for (int i = 0; i < last; ++i) {
        json += "\"d" + std::to_string(i) + R"(": {"$ref": "#/definitions/d)" + std::to_string(i + 1) + "\"}, ";
    }
    // The final "$ref" makes the end of the chain a schema-describing schema. Its target is in
    // none of the documents added by these tests, so the reference does not resolve and "function"
    // and "required" beside it still count.
    json += "\"d" + std::to_string(last) +
            R"(": {"function": true, "required": ["x"], "$ref": "http://json-schema.org/draft-07/schema#"}}})";
    return json;
}

TEST_F(ImplicitAccess, reference_chain_beyond_depth_limit_finds_nothing) {
    // d0 is the start, so last is also the number of references to follow: 32 are still followed,
    // the 33rd is not. All four lookups must share this limit.
    for (auto const& [last, reachable] : {std::pair{32, true}, std::pair{33, false}}) {
        add("chain", reference_chain_to_function(last));
        // The context and the start node are fetched after add(), because the second round
        // replaces the "chain" document of the first.
        LookupContext const chain_context{"", store_.namespace_document_node("chain")};
        ValueNode const* start = resolve_pointer(store_.namespace_document_node("chain"), "/definitions/d0");
        EXPECT_EQ(find_keyword(store_, chain_context, start, "chain", "function", 0, true) != nullptr, reachable)
            << last;
        EXPECT_EQ(member_access_kind(store_, chain_context, start, "chain"),
                  reachable ? ImplicitMarker::Function : ImplicitMarker::Free)
            << last;
        EXPECT_EQ(is_required_member(store_, chain_context, start, "chain", "x"), reachable) << last;
        EXPECT_EQ(describes_schema(&store_, chain_context, start, "chain"), reachable) << last;
    }
}

TEST_F(ImplicitAccess, inherited_definition_names_extends_then_implements) {
    // "$implements" is written first but its names come last, so the order is fixed by the keyword
    // and not by the text. The number 3 is skipped, and the names around it stay.
    OwnedNode const schema = parse(R"({"attributes": {"$implements": ["i"], "$extends": ["a", 3, "b"]}})");
    EXPECT_EQ(inherited_definition_names(schema.get()), (std::vector<std::string>{"a", "b", "i"}));
    // A single string in place of a list is not taken as a list of one.
    OwnedNode const no_lists = parse(R"({"attributes": {"$extends": "a"}})");
    EXPECT_TRUE(inherited_definition_names(no_lists.get()).empty());
    OwnedNode const none = parse(R"({"type": "object"})");
    EXPECT_TRUE(inherited_definition_names(none.get()).empty());
}

TEST(TypeIncludes, table) {
    struct Case {
        std::string_view schema;
        bool includes;
    };
    // The name must equal the whole string or a whole array element, so "objects" does not match.
    // An object under "type" does not count, and neither does a "type" inside "allOf".
    Case const cases[] = {
        {R"({"type": "object"})", true},
        {R"({"type": ["string", "object"]})", true},
        {R"({"type": ["objects"]})", false},
        {R"({"type": {"object": 1}})", false},
        {R"({"allOf": [{"type": "object"}]})", false},
        {"{}", false},
    };
    for (Case const& c : cases) EXPECT_EQ(type_includes(parse(c.schema).get(), "object"), c.includes) << c.schema;
}

TEST_F(ImplicitAccess, describes_schema_table) {
    // with_store = false passes a null store. References can then not be followed, and the answer
    // rests on the text of "$ref" and on the branches.
    struct Case {
        std::string_view schema;
        bool with_store;
        bool describes;
    };
    // The address must begin with http and go on after "draft", so the https form and the bare
    // "draft" fail. "toGeneral" leads through "meta" to "schemaRefLike" in the general document
    // and from there to the JSON Schema address; the empty server definition of the same name
    // would give false. A "$ref" that is no string is ignored and the branches are searched.
    // "loop" ends at the depth limit with false.
    Case const cases[] = {
        {.schema = R"({"$ref": "http://json-schema.org/draft-07/schema#"})", .with_store = false, .describes = true},
        {.schema = R"({"$ref": "http://json-schema.org/draft/2020-12/schema"})",
         .with_store = false,
         .describes = true},
        {.schema = R"({"$ref": "https://json-schema.org/draft-07/schema#"})", .with_store = true, .describes = false},
        {.schema = R"({"$ref": "http://json-schema.org/draft"})", .with_store = true, .describes = false},
        {.schema = R"({"$ref": "#/definitions/schemaRef"})", .with_store = false, .describes = true},  // need not exist
        {.schema = R"({"$ref": "schemaRef"})", .with_store = false, .describes = true},
        {.schema = R"({"$ref": "#/definitions/schemaRefs"})", .with_store = true, .describes = false},
        // Through the target: a foreign reference continues in the target's document.
        {.schema = R"({"$ref": "#/definitions/toGeneral"})", .with_store = true, .describes = true},
        {.schema = R"({"$ref": "#/definitions/toGeneral"})", .with_store = false, .describes = false},
        // With a string "$ref" the branches are not looked at.
        {.schema = R"({"$ref": "#/definitions/plain", "anyOf": [{"$ref": "#/definitions/schemaRef"}]})",
         .with_store = true,
         .describes = false},
        {.schema = R"({"$ref": 1, "anyOf": [{}, {"$ref": "#/definitions/schemaRef"}]})",
         .with_store = true,
         .describes = true},
        {.schema = R"({"oneOf": [{"$ref": "#/definitions/schemaRef"}]})", .with_store = false, .describes = true},
        {.schema = R"({"$ref": "#/definitions/loop"})", .with_store = true, .describes = false},
        {.schema = R"(["#/definitions/schemaRef"])", .with_store = true, .describes = false},
    };
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        EXPECT_EQ(describes_schema(c.with_store ? &store_ : nullptr, context(), schema.get(), kServerNs), c.describes)
            << c.schema << (c.with_store ? " with store" : " without store");
    }
}

}  // namespace
}  // namespace OrvixSrv::Schema
