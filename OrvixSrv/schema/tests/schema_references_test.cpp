// Reference resolution: the domain fallback and the context a reference leads into, JSON pointer decoding and
// index tokens, child schemas through their keywords, references and branches, the depth limit that ends
// cycles, definition reference texts and the "allOf" combination.

#include "engine/schema_references.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// Two namespaces: the server's, which holds a definition stored for the domain plc1, and a general one.
class SchemaReferences : public ::testing::Test {
protected:
    // Each definition serves a distinct case: "both" exists plain and domain-qualified so that
    // precedence shows, "t" has no member x, "loop" refers to itself, and "ping" and "pong" refer
    // to each other across the two namespaces.
    void SetUp() override {
        add(kServerNs, R"({"title": "server", "definitions": {
            "plc1-x": {"title": "plc1-x"},
            "both": {"title": "both"}, "plc1-both": {"title": "plc1-both"},
            "t": {"title": "t", "properties": {"other": {}}},
            "y": {"title": "server-y"},
            "loop": {"$ref": "#/definitions/loop"},
            "ping": {"$ref": "orvix:general#/definitions/pong"}}})");
        // "y" exists in both documents, but only this one has the member m, so following "w" into
        // the wrong document shows up as a missing child. "plc1-z" has no plain "z" beside it,
        // which exposes a fallback wrongly applied to a foreign reference.
        add(kGeneralNs, R"({"title": "general", "definitions": {
            "y": {"title": "y", "properties": {"m": {"title": "m"}}},
            "w": {"$ref": "#/definitions/y"},
            "plc1-z": {"title": "plc1-z"},
            "pong": {"$ref": "orvix:server#/definitions/ping"}}})");
    }

    // A second call with the same id replaces the stored document, so pointers into the earlier
    // one must be fetched again through document().
    void add(std::string_view id, std::string_view json) {
        OwnedNode document = parse(json);
        store_.namespaces().insert_or_assign(std::string(id), make_shared_moved(document.get()));
    }

    // Returns a pointer into the store without passing on ownership. Tests compare it by address
    // to show that a context holds the stored document and not an equal copy.
    ValueNode const* document(std::string_view id) const { return store_.namespace_document_node(id); }

    // GoogleTest builds a new fixture for each test, so a namespace added or replaced in one test
    // does not reach the next.
    SchemaContext store_;
};

TEST_F(SchemaReferences, resolve_reference_table) {
    // "local" is in neither stored namespace, so finding it proves that the current document was
    // searched.
    OwnedNode const current = parse(R"({"definitions": {"local": {"title": "local"}}})");
    struct Case {
        std::string_view domain;
        bool with_current;
        std::string_view reference;
        std::string_view title;  // "<none>" when nothing resolves
        std::string_view namespace_id;
    };
    // First row traced: the server's document has no "x", so the domain plc1 makes the lookup try
    // "plc1-x", which exists. With an empty domain there is no second name to try. "both" is found
    // under its plain name, so "plc1-both" is not reached.
    Case const cases[] = {
        // The domain-qualified name is the fallback for a missing definition, never for the server's domain.
        {.domain = "plc1",
         .with_current = false,
         .reference = "#/definitions/x",
         .title = "plc1-x",
         .namespace_id = kServerNs},
        {.domain = "OrvixSrv",
         .with_current = false,
         .reference = "#/definitions/x",
         .title = "<none>",
         .namespace_id = ""},
        {.domain = "", .with_current = false, .reference = "#/definitions/x", .title = "<none>", .namespace_id = ""},
        {.domain = "plc1",
         .with_current = false,
         .reference = "#/definitions/both",
         .title = "both",
         .namespace_id = kServerNs},
        // Only "#" references fall back, and only for "/definitions/" pointers.
        {.domain = "plc1",
         .with_current = false,
         .reference = "orvix:general#/definitions/z",
         .title = "<none>",
         .namespace_id = ""},
        {.domain = "plc1", .with_current = false, .reference = "#definitions/x", .title = "<none>", .namespace_id = ""},
        {.domain = "",
         .with_current = false,
         .reference = "orvix:general#/definitions/y",
         .title = "y",
         .namespace_id = kGeneralNs},
        {.domain = "",
         .with_current = false,
         .reference = "orvix:general",
         .title = "general",
         .namespace_id = kGeneralNs},
        {.domain = "",
         .with_current = false,
         .reference = "orvix:general#",
         .title = "general",
         .namespace_id = kGeneralNs},
        {.domain = "",
         .with_current = false,
         .reference = "orvix:unknown#/definitions/y",
         .title = "<none>",
         .namespace_id = ""},
        // "#" references try the current document first, then the namespace's document.
        {.domain = "",
         .with_current = true,
         .reference = "#/definitions/local",
         .title = "local",
         .namespace_id = kServerNs},
        {.domain = "",
         .with_current = true,
         .reference = "#/definitions/both",
         .title = "both",
         .namespace_id = kServerNs},
        {.domain = "",
         .with_current = false,
         .reference = "#/definitions/local",
         .title = "<none>",
         .namespace_id = ""},
        // The current document is not consulted for a reference that names a namespace.
        {.domain = "",
         .with_current = true,
         .reference = "orvix:server#/definitions/local",
         .title = "<none>",
         .namespace_id = ""},
    };
    for (Case const& c : cases) {
        // A null document stands for having no current document, which leaves only the namespace's
        // own document to search.
        LookupContext const context{std::string(c.domain), c.with_current ? current.get() : nullptr};
        auto const resolved = resolve_reference(store_, context, kServerNs, c.reference);
        EXPECT_EQ(title_of(resolved ? resolved->node : nullptr), c.title) << c.reference << " in " << c.domain;
        // Guards the dereference of an empty result. A row that wrongly fails to resolve has
        // already been reported by the title check above.
        if (resolved) {
            EXPECT_EQ(resolved->namespace_id, c.namespace_id) << c.reference;
        }
    }
}

// The namespace id has no stored document, so the current document is the only place to look. The
// second lookup finds nothing although the server's namespace holds "plc1-x": the domain fallback
// does not stray into another namespace.
TEST_F(SchemaReferences, unknown_current_namespace_resolves_only_in_current_document) {
    OwnedNode const current = parse(R"({"definitions": {"local": {"title": "local"}}})");
    LookupContext const context{"plc1", current.get()};
    EXPECT_EQ(title_of(resolve_in_namespace(store_, context, "orvix:unknown", "#/definitions/local")), "local");
    EXPECT_EQ(resolve_in_namespace(store_, context, "orvix:unknown", "#/definitions/x"), nullptr);
}

TEST_F(SchemaReferences, followed_context_keeps_local_and_resets_foreign) {
    OwnedNode const current = parse("{}");
    LookupContext const context{"plc1", current.get()};

    // A "#" reference stays within the same document, so both the domain and the current document
    // must survive for the references that follow it.
    LookupContext const local = followed_context(store_, context, "#/definitions/x", kServerNs);
    EXPECT_EQ(local.domain, "plc1");
    EXPECT_EQ(local.document, current.get());

    // After a reference that names a namespace, a later "#" has to mean the target's document. The
    // context therefore switches to that document and drops the domain, so plc1 no longer
    // qualifies names there.
    LookupContext const foreign = followed_context(store_, context, "orvix:general#/definitions/y", kGeneralNs);
    EXPECT_EQ(foreign.domain, "");
    EXPECT_EQ(foreign.document, document(kGeneralNs));

    // An unknown namespace yields null and does not quietly fall back to the current document that
    // was passed in.
    EXPECT_EQ(reference_document(store_, current.get(), "orvix:unknown#/x", "orvix:unknown"), nullptr);
}

TEST(JsonPointer, resolve_pointer_table) {
    OwnedNode const document = parse(R"({"a/b": {"c~": 1}, "list": [10, 11, 12], "": {"": 2}, "k%": 3,
        "~1": 4, "A": 5, "x%7": 6, "caf\u00e9": 7, "\ufffd": 8})");
    struct Case {
        std::string_view pointer;
        // Without a value the pointer must resolve to null; otherwise it is the integer stored at
        // the target.
        std::optional<int32_t> value;
    };
    // "/~01" must become "~1" and reach 4: if "~0" were replaced before "~1", the result would be
    // read again as an escape and turn into "/". Index tokens accept one leading plus sign and
    // leading zeros, so "+2" and "002" both give the third element, 12. "//" holds two empty
    // tokens, leading through the member "" to its own member "".
    Case const cases[] = {
        {"/a~1b/c%7E0", 1},  // the escape is decoded first, the resulting ~0 then becomes "~"
        {"/a~1b/c~", 1},
        {"/a~1b/c%7e0", 1},
        {"/list/2", 12},
        {"/list/+2", 12},
        {"/list/002", 12},
        {"/list/3", std::nullopt},
        {"/list/-1", std::nullopt},
        {"/list/+", std::nullopt},
        {"/list/++2", std::nullopt},
        {"/list/", std::nullopt},
        {"/list/2a", std::nullopt},
        {"/list/18446744073709551616", std::nullopt},  // beyond 64 bits
        {"/list/18446744073709551615", std::nullopt},  // fits, but past the end
        {"/list/0/deeper", std::nullopt},
        {"//", 2},  // empty tokens name the empty member
        {"/k%", 3},
        {"/~01", 4},
        {"/%41", 5},
        {"/x%7", 6},
        {"/caf%C3%A9", 7},
        {"/%FF", 8},     // an invalid byte becomes U+FFFD
        {"list/1", 11},  // without a leading "/" the first token is taken as it is
        {"/missing", std::nullopt},
    };
    for (Case const& c : cases) {
        ValueNode const* found = resolve_pointer(document.get(), c.pointer);
        if (!c.value) {
            EXPECT_EQ(found, nullptr) << c.pointer;
        } else {
            // Must be an assertion that stops the test, since the next line reads the value
            // through the pointer.
            ASSERT_NE(found, nullptr) << c.pointer;
            EXPECT_EQ(Detail::value_get_int32(found), *c.value) << c.pointer;
        }
    }
    // The empty pointer has no tokens and names the whole document, while "/" has one empty token
    // and names the member "". Both are compared by address, so a copy would fail.
    EXPECT_EQ(resolve_pointer(document.get(), ""), document.get());
    EXPECT_EQ(resolve_pointer(document.get(), "/"), Detail::map_get(document.get(), ""));
}

TEST(JsonPointer, pointer_step_refuses_scalars_and_nul_suffixed_names) {
    OwnedNode const document = parse(R"({"a": 1})");
    // The explicit length keeps the NUL inside the name. A lookup that treated the name as a C
    // string would stop at the NUL and wrongly match "a".
    EXPECT_EQ(pointer_step(document.get(), std::string_view("a\0", 2)), nullptr);
    // The number 1 has no elements, so even a well-formed index leads nowhere, just as a null node
    // does on the next line.
    EXPECT_EQ(pointer_step(Detail::map_get(document.get(), "a"), "0"), nullptr);
    EXPECT_EQ(pointer_step(nullptr, "a"), nullptr);
}

TEST(JsonPointer, percent_decode_table) {
    struct Case {
        std::string_view token;
        std::string_view decoded;
    };
    // An escape needs two hex digits, otherwise the "%" stays as text: in "%%41" the first "%" is
    // kept and "%41" becomes "A". Decoded bytes that are not valid UTF-8 turn into U+FFFD, written
    // here as EF BF BD. In "a%E2%82" the two bytes are a correct start of one character and give
    // one replacement, whereas A0 cannot follow ED, so the three surrogate bytes give three.
    Case const cases[] = {
        {"%7E", "~"},
        {"%7e", "~"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        {"%", "%"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%C3%A9", "\xC3\xA9"},
        {"%FF", "\xEF\xBF\xBD"},
        {"a%E2%82", "a\xEF\xBF\xBD"},                           // a cut-off sequence is one replacement
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are ill-formed
        {"~1", "~1"},                                           // tildes are left to the pointer
    };
    for (Case const& c : cases) EXPECT_EQ(percent_decode(c.token), c.decoded) << c.token;
}

TEST_F(SchemaReferences, child_schema_table) {
    struct Case {
        std::string_view schema;
        // Either a member name or an array index. The index rows spell out uint64_t so that the
        // step is plainly a number; a name does not match "items", nor an index "properties".
        PathStep step;
        // When set, only a schema that is an object counts as a child, which rules out the boolean
        // form of additionalProperties.
        bool objects_only;
        ChildKind kind;
        std::string_view title;
    };
    // With maxItems 5 the valid indexes are 0 to 4, so 5 is refused and 4 accepted; -1 and 1.5 are
    // no usable limits and are ignored, so index 7 still finds "items". The pattern "(" does not
    // compile and is skipped, and "x$" matches inside "ax", so patterns are searched for and need
    // not cover the whole name. An "items" array with two entries has nothing for index 2, even
    // with additionalItems present. In the reference rows "t" resolves but lacks x, which ends the
    // search before allOf.
    Case const cases[] = {
        {.schema = R"({"properties": {"x": {"title": "A"}}, "patternProperties": {"^x": {"title": "B"}}})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::Properties,
         .title = "A"},
        {.schema = R"({"patternProperties": {"^x": {"title": "B"}}})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::PatternProperties,
         .title = "B"},
        {.schema = R"({"patternProperties": {"(": {"title": "bad"}, "x$": {"title": "B"}}})",
         .step = "ax",
         .objects_only = false,
         .kind = ChildKind::PatternProperties,
         .title = "B"},
        {.schema =
             R"({"properties": {"y": {}}, "patternProperties": {"^y": {}}, "additionalProperties": {"title": "D"}})",
         .step = "x",
         .objects_only = true,
         .kind = ChildKind::AdditionalProperties,
         .title = "D"},
        {.schema = R"({"additionalProperties": false})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        {.schema = R"({"properties": [{"title": "wrong"}]})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        {.schema = R"({"maxItems": 5, "items": {"title": "I"}})",
         .step = uint64_t{5},
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        {.schema = R"({"maxItems": 5, "items": {"title": "I"}})",
         .step = uint64_t{4},
         .objects_only = false,
         .kind = ChildKind::Items,
         .title = "I"},
        {.schema = R"({"maxItems": -1, "items": {"title": "I"}})",
         .step = uint64_t{7},
         .objects_only = false,
         .kind = ChildKind::Items,
         .title = "I"},
        {.schema = R"({"maxItems": 1.5, "items": {"title": "I"}})",
         .step = uint64_t{7},
         .objects_only = false,
         .kind = ChildKind::Items,
         .title = "I"},
        {.schema = R"({"items": [{"title": "E0"}, {"title": "E1"}]})",
         .step = uint64_t{1},
         .objects_only = false,
         .kind = ChildKind::ItemsElement,
         .title = "E1"},
        {.schema = R"({"items": [{}, {}], "additionalItems": {"title": "no"}})",
         .step = uint64_t{2},
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        {.schema = R"({"items": {"title": "I"}})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        {.schema = R"({"properties": {"x": {}}})",
         .step = uint64_t{0},
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        // Branches in order: allOf, then anyOf, then oneOf.
        {.schema =
             R"({"oneOf": [{"properties": {"x": {"title": "O"}}}], "anyOf": [{"properties": {"x": {"title": "N"}}}],
             "allOf": [{"properties": {}}]})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::Properties,
         .title = "N"},
        // A resolvable reference decides alone; an unresolvable one is passed over.
        {.schema = R"({"$ref": "#/definitions/t", "allOf": [{"properties": {"x": {"title": "G"}}}]})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::NotFound,
         .title = "<none>"},
        {.schema = R"({"$ref": "#/definitions/nope", "allOf": [{"properties": {"x": {"title": "G"}}}]})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::Properties,
         .title = "G"},
        {.schema = R"({"$ref": 7, "allOf": [{"properties": {"x": {"title": "G"}}}]})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::Properties,
         .title = "G"},
        // The schema's own keywords come before its reference.
        {.schema = R"({"$ref": "#/definitions/t", "properties": {"x": {"title": "own"}}})",
         .step = "x",
         .objects_only = false,
         .kind = ChildKind::Properties,
         .title = "own"},
    };
    LookupContext const context{"", document(kServerNs)};
    for (Case const& c : cases) {
        OwnedNode const schema = parse(c.schema);
        ChildLookup const child = child_schema(store_, context, schema.get(), kServerNs, c.step, c.objects_only);
        // The kind tells which keyword supplied the child and the title which schema it was; both
        // are needed, since two branches can yield the same kind.
        EXPECT_EQ(child.kind, c.kind) << c.schema;
        EXPECT_EQ(title_of(child.schema), c.title) << c.schema;
    }
}

TEST_F(SchemaReferences, additional_properties_true_is_a_child_unless_objects_only) {
    OwnedNode const schema = parse(R"({"additionalProperties": true})");
    // An empty context is enough because the schema contains no reference to resolve.
    LookupContext const context;
    ChildLookup const child = child_schema(store_, context, schema.get(), kServerNs, "x", false);
    EXPECT_EQ(child.kind, ChildKind::AdditionalProperties);
    ASSERT_NE(child.schema, nullptr);
    // The child is the boolean node itself, not an object made up in its place, which is why it is
    // read as a bool and not by its title.
    EXPECT_TRUE(Detail::value_get_bool(child.schema));
    EXPECT_EQ(child_schema(store_, context, schema.get(), kServerNs, "x", true).kind, ChildKind::NotFound);
}

TEST_F(SchemaReferences, child_through_foreign_reference_reports_target_namespace_and_context) {
    // w refers on with "#", which must resolve in the general document, not in the server's.
    for (std::string_view reference : {"orvix:general#/definitions/y", "orvix:general#/definitions/w"}) {
        OwnedNode schema;
        // The node has to be an object before a member can be inserted. The schema is built by
        // hand because the reference text changes with each pass.
        Detail::value_set_type(schema.get(), ValueType::Struct);
        OwnedNode text;
        Detail::value_set_string(text.get(), reference.data(), reference.size());
        member_insert(schema.get(), "$ref", text.get());

        // Starts with a domain and the server's document so that both must visibly change once the
        // reference leaves the server's namespace.
        LookupContext const context{"plc1", document(kServerNs)};
        // For "w" the path is: the schema's reference to "w" in the general document, from there
        // "#/definitions/y", then its property m. Were the "#" still taken relative to the server,
        // it would reach the server's "y", which has no properties.
        ChildLookup const child = child_schema(store_, context, schema.get(), kServerNs, "m", false);
        EXPECT_EQ(child.kind, ChildKind::Properties) << reference;
        EXPECT_EQ(title_of(child.schema), "m") << reference;
        EXPECT_EQ(child.namespace_id, kGeneralNs) << reference;
        EXPECT_EQ(child.context.domain, "") << reference;
        EXPECT_EQ(child.context.document, document(kGeneralNs)) << reference;
    }
}

TEST_F(SchemaReferences, child_found_directly_keeps_the_callers_namespace_and_context) {
    OwnedNode const schema = parse(R"({"properties": {"x": {}}})");
    // The context's document deliberately belongs to a different namespace than the one passed in.
    // Each must come back exactly as given, so a lookup that derived one from the other would
    // fail.
    LookupContext const context{"plc1", document(kGeneralNs)};
    ChildLookup const child = child_schema(store_, context, schema.get(), kServerNs, "x", false);
    EXPECT_EQ(child.namespace_id, kServerNs);
    EXPECT_EQ(child.context.domain, "plc1");
    EXPECT_EQ(child.context.document, document(kGeneralNs));
}

TEST_F(SchemaReferences, reference_cycles_end_as_not_found) {
    LookupContext const context{"", document(kServerNs)};
    // Covers a definition that refers to itself, a cycle over two namespaces and a cycle entered
    // through a branch. Without the depth limit such a lookup would recurse endlessly and never
    // reach the expectation.
    for (std::string_view json : {R"({"$ref": "#/definitions/loop"})", R"({"$ref": "#/definitions/ping"})",
                                  R"({"allOf": [{"$ref": "#/definitions/loop"}]})"}) {
        OwnedNode const schema = parse(json);
        EXPECT_EQ(child_schema(store_, context, schema.get(), kServerNs, "x", false).kind, ChildKind::NotFound) << json;
        // Repeats the lookup with an index, since names and indexes consult different keywords
        // before the reference is followed.
        EXPECT_EQ(child_schema(store_, context, schema.get(), kServerNs, uint64_t{0}, false).kind, ChildKind::NotFound)
            << json;
    }
}

// Definitions d0 ... d<last>, each referring to the next; the last has the member x.
std::string reference_chain(int last) {
    std::string json = R"({"definitions": {)";
    // For last = 1 the text is d0 referring to d1, followed by d1 with the member x. The loop can
    // end each entry with a comma because the last definition is always appended after it; with
    // last = 0 the loop is skipped and d0 itself holds x.
    for (int i = 0; i < last; ++i) {
        json += "\"d" + std::to_string(i) + R"(": {"$ref": "#/definitions/d)" + std::to_string(i + 1) + "\"}, ";
    }
    json += "\"d" + std::to_string(last) + R"(": {"properties": {"x": {"title": "end"}}}}})";
    return json;
}

TEST_F(SchemaReferences, child_schema_depth_limit_is_exact) {
    // Starting at d0 with depth 0, the last schema is reached at depth `last`.
    for (auto const& [last, kind] : {std::pair{32, ChildKind::Properties}, std::pair{33, ChildKind::NotFound}}) {
        // The second pass replaces the first chain, so the context and the start node below are
        // fetched anew after this call.
        add("chain", reference_chain(last));
        LookupContext const context{"", document("chain")};
        ValueNode const* start = resolve_pointer(document("chain"), "/definitions/d0");
        EXPECT_EQ(child_schema(store_, context, start, "chain", "x", false).kind, kind) << last;
    }
}

TEST(DefinitionReference, texts) {
    struct Case {
        std::string_view domain;
        // Drops "definitions/" from the path but not the domain, as the "#/plc1-Motor" row shows.
        bool without_prefix;
        std::string_view text;
    };
    // The domain is joined to the name with a hyphen, the same form the fallback in
    // resolve_reference looks for. An empty domain and the server's own domain add nothing, so
    // both give the plain "Motor".
    Case const cases[] = {
        {.domain = "", .without_prefix = false, .text = "orvix:server#/definitions/Motor"},
        {.domain = "OrvixSrv", .without_prefix = false, .text = "orvix:server#/definitions/Motor"},
        {.domain = "plc1", .without_prefix = false, .text = "orvix:server#/definitions/plc1-Motor"},
        {.domain = "", .without_prefix = true, .text = "orvix:server#/Motor"},
        {.domain = "plc1", .without_prefix = true, .text = "orvix:server#/plc1-Motor"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(definition_reference(kServerNs, c.domain, "Motor", c.without_prefix), c.text) << c.domain;
    }
}

TEST(CombineAllOf, table) {
    struct Case {
        std::string_view base;
        std::string_view extra;
        std::string_view result;
    };
    // If one side is null, {} or [], the other is returned unchanged. If the base already has an
    // allOf array, the extra is appended to it; otherwise both become the two elements of a new
    // allOf. An allOf that is an object does not count as a list, so that base is wrapped whole.
    Case const cases[] = {
        {R"({"type":"object"})", "null", R"({"type":"object"})"},
        {R"({"type":"object"})", "{}", R"({"type":"object"})"},
        {R"({"type":"object"})", "[]", R"({"type":"object"})"},
        {"null", R"({"type":"int"})", R"({"type":"int"})"},
        {"{}", "[1]", "[1]"},
        {R"({"allOf":[{"a":1}]})", R"({"e":2})", R"({"allOf":[{"a":1},{"e":2}]})"},
        {R"({"type":"object"})", R"({"e":2})", R"({"allOf":[{"type":"object"},{"e":2}]})"},
        {R"({"allOf":{"a":1}})", R"({"e":2})", R"({"allOf":[{"allOf":{"a":1}},{"e":2}]})"},
        {R"("")", "false", R"({"allOf":["",false]})"},  // scalars are never empty
    };
    for (Case const& c : cases) {
        OwnedNode const combined = combine_all_of(parse(c.base), parse(c.extra));
        // Compares the serialised text, so the order of the elements matters as well as their
        // content: the base comes first.
        EXPECT_EQ(json_of(combined.get()), c.result) << c.base << " + " << c.extra;
    }
}

TEST(Utf8, validity_and_replacement) {
    EXPECT_TRUE(utf8_is_valid("plain \xC3\xA9 \xF0\x9F\x98\x80"));
    // In turn: an overlong two-byte form, an overlong three-byte form, a surrogate, a code point
    // above U+10FFFF, a lead byte with nothing after it and a continuation byte with no lead.
    for (std::string_view bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3", "\x80"}) {
        EXPECT_FALSE(utf8_is_valid(bad));
    }
    // F0 9F 98 is the valid beginning of a four-byte character, so the whole remainder is one
    // replacement. On the next line C0 can never begin a character, so it and the stray AF are
    // replaced separately.
    EXPECT_EQ(utf8_with_replacement("a\xF0\x9F\x98"), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_with_replacement("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ASCII is read eight bytes at a time: what follows a long ASCII run, at and around a word's edge, is still
// checked byte by byte.
TEST(Utf8, after_long_ascii_runs) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view replaced;
    };
    // The bad byte sits last in the first word, first after it, and one byte further on. The NUL
    // row needs its explicit length of 16, and checks that NUL counts as ordinary ASCII and does
    // not end the text. The last row shifts the ASCII run by a two-byte character; its literals
    // are split because the hex escape would otherwise swallow the letters that follow.
    Case const cases[] = {
        {"abcdefgh", true, "abcdefgh"},
        {"abcdefg\xFF", false, "abcdefg\xEF\xBF\xBD"},
        {"abcdefgh\xFF", false, "abcdefgh\xEF\xBF\xBD"},
        {"abcdefghi\xC3", false, "abcdefghi\xEF\xBF\xBD"},
        {"abcdefghijklmnop\xC3\xA9", true, "abcdefghijklmnop\xC3\xA9"},
        {"abcdefghijklmnop\xED\xA0\x80x", false, "abcdefghijklmnop\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {std::string_view("abcdefgh\0ijklmno", 16), true, std::string_view("abcdefgh\0ijklmno", 16)},
        {"\xC3\xA9"
         "abcdefghijklmnop\x80",
         false,
         "\xC3\xA9"
         "abcdefghijklmnop\xEF\xBF\xBD"},
    };
    // Both functions run on the same text, so their verdicts must agree: valid text comes back
    // unchanged, and invalid text differs only where bytes were replaced.
    for (Case const& c : cases) {
        EXPECT_EQ(utf8_is_valid(c.text), c.valid) << c.text;
        EXPECT_EQ(utf8_with_replacement(c.text), c.replaced) << c.text;
    }
}

}  // namespace
}  // namespace OrvixSrv::Schema
