// The registry: registration with its "K/M" entries and the built-in refusal, definitions added, replaced and
// removed with their generation rule, copy-on-write of shared namespace documents, the document cache, the
// complete undo of a failed compile, named definitions through the caches, the staleness rule of compiled
// schemas, and reference texts for another domain.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/engine_helpers.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_compiler.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_node.h"
#include "engine/schema_references.h"
#include "engine/schema_registry.h"
#include "engine/schema_store.h"
#include "engine/schema_syntax.h"
#include "schema_test_nodes.h"

using namespace OrvixSrv::Schema;
using namespace OrvixSrv::Schema::TestNodes;
using OrvixSrv::Detail::ValueNode;
namespace Detail = OrvixSrv::Detail;

namespace {

// A snapshot of the store's two change counters, compared as one value, so a test can show with a
// single EXPECT_EQ that neither moved. The tests build it by position, as in Generations{1, 1}, so
// the order store, then compile, matters.
struct Generations {
    uint32_t store;
    uint32_t compile;
    bool operator==(Generations const&) const = default;
};

Generations generations_of(SchemaContext const& store) {
    return {store.store_generation(), store.compile_generation()};
}

// Takes the result by value because the unique_ptr inside is moved out. ADD_FAILURE does not stop
// the test, so a failed compile comes back as null and the caller has to ASSERT on the pointer
// before reading through it.
std::unique_ptr<CompiledSchema> compiled(CompileResult result) {
    if (auto* error = std::get_if<EngineError>(&result)) {
        ADD_FAILURE() << "compile failed: " << error->text;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<CompiledSchema>>(result));
}

// The same unwrapping for compiles that also register definitions, which have a third outcome.
// Both failure alternatives have to be ruled out before the last std::get, since std::get throws
// when the variant holds something else.
std::unique_ptr<CompiledSchema> compiled(StoreCompileResult result) {
    if (auto* error = std::get_if<EngineError>(&result)) {
        ADD_FAILURE() << "compile failed: " << error->text;
        return nullptr;
    }
    if (auto* refusal = std::get_if<BuiltinRefusal>(&result)) {
        ADD_FAILURE() << "refused: " << refusal->qualified_name;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<CompiledSchema>>(result));
}

// Looks the name up as one single key under "definitions" and does not split it at slashes.
// "A/properties" is therefore found only if an entry with exactly that key was registered, which
// lets tests tell such an entry from a path that can merely be walked. The pointer leads into the
// store's current document, so look it up again after a change.
ValueNode const* stored_definition(SchemaContext const& store, std::string_view namespace_id, std::string_view name) {
    return Detail::map_get(Detail::map_get(store.namespace_document_node(namespace_id), "definitions"), name);
}

// For additions that have to succeed. The ASSERT leaves this helper but not the calling test,
// which runs on after a failure. Tests that expect a refusal call add_definition directly and
// check its false result.
void add(SchemaContext& store, std::string_view name, std::string_view json, std::string_view domain = kServerDomain,
         bool builtin = false, std::string_view namespace_id = kServerNs) {
    OwnedNode node = parse(json);
    ASSERT_TRUE(add_definition(store, namespace_id, domain, name, node.get(), builtin)) << name;
}

// A handle of the domain `domain` in the namespace "orvix:motor", for the reference texts.
CompiledSchema handle_of(SchemaContext& store, std::string_view domain) {
    // Nothing is compiled here. Only the namespace and the domain are set, so the handle suits
    // functions that derive texts from those two and not ones that need a table or a node.
    CompiledSchema schema;
    schema.namespace_id = store.intern_text("orvix:motor");
    schema.domain = store.intern_text(domain);
    return schema;
}

}  // namespace

// ---- The structural hash

TEST(SchemaRegistryHash, siphash_matches_the_published_vectors_in_any_chunking) {
    // The 2-4 variant with the key 00..0f over the messages 00..(n-1); the 1-3 variant runs the same code.
    struct Case {
        std::size_t length;
        uint64_t expected;
    };
    // The lengths cover the edges of the 8-byte words the hash consumes: 0 has no message word at
    // all, 8 is exactly one full word with an empty tail, and 15 is one full word plus the longest
    // possible tail of seven bytes.
    Case const cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}};
    // The key bytes 00 to 0f read as two little-endian words: bytes 00 to 07 give
    // 0x0706050403020100, because the first byte is the lowest.
    uint64_t const key0 = 0x0706050403020100ULL;
    uint64_t const key1 = 0x0f0e0d0c0b0a0908ULL;
    unsigned char message[16];
    for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
    for (Case const& c : cases) {
        SipHasher<2, 4> whole(key0, key1);
        whole.write(message, c.length);
        EXPECT_EQ(whole.finish(), c.expected) << c.length;
        // A fresh hasher gets the same message one byte per call. The result can only match if
        // incomplete words are carried over from one write to the next, so callers may split their
        // input anywhere.
        SipHasher<2, 4> bytewise(key0, key1);
        for (std::size_t i = 0; i < c.length; ++i) bytewise.write(message + i, 1);
        EXPECT_EQ(bytewise.finish(), c.expected) << c.length;
    }
}

TEST(SchemaRegistryHash, document_key_separates_namespace_and_domain_and_refuses_binary) {
    OwnedNode const document = parse(R"({"type": "string"})");
    auto const base = structural_document_hash("ab", "c", document.get());
    ASSERT_TRUE(base);
    EXPECT_EQ(structural_document_hash("ab", "c", document.get()), base);
    // Run together, "a" and "bc" give the same text "abc" as "ab" and "c". The hash has to mark
    // where the namespace ends, or documents of two different namespaces would share a cache key.
    EXPECT_NE(structural_document_hash("a", "bc", document.get()), base);
    EXPECT_NE(structural_document_hash("ab", "d", document.get()), base);

    OwnedNode binary = parse(R"({"default": 0})");
    // JSON text has no way to write a binary value, so the parsed 0 is overwritten in place. One
    // such value anywhere leaves the whole document without a hash.
    Detail::value_set_binary(Detail::map_get(binary.get(), "default"), "xy", 2);
    EXPECT_FALSE(structural_document_hash("ab", "c", binary.get()));
}

// ---- Registration and single definitions

TEST(SchemaRegistry, object_members_of_a_definition_register_as_their_own_entries) {
    SchemaContext store;
    OwnedNode const document =
        parse(R"({"definitions": {"A": {"type": "object", "properties": {"x": {}}}, "S": {"type": "string"}}})");
    // The result is the opposite of add_definition's: false means that nothing was refused, and
    // the definitions are in the store.
    EXPECT_FALSE(register_document_definitions(store, kServerNs, kServerDomain, document.get(), false));

    EXPECT_NE(stored_definition(store, kServerNs, "A"), nullptr);
    EXPECT_NE(stored_definition(store, kServerNs, "S"), nullptr);
    // "properties" is an object inside A, so it gets an entry of its own under the joined key
    // "A/properties", holding just the value {"x": {}}.
    ValueNode const* nested = stored_definition(store, kServerNs, "A/properties");
    ASSERT_NE(nested, nullptr);
    OwnedNode const properties = parse(R"({"x": {}})");
    EXPECT_TRUE(values_equal(nested, properties.get()));
    // A string member of S is no schema and makes no entry.
    EXPECT_EQ(stored_definition(store, kServerNs, "S/type"), nullptr);

    OwnedNode const listed = namespace_to_value(store, kServerNs, 0);
    ValueNode const* definitions = Detail::map_get(listed.get(), "definitions");
    // The listing shows the two top-level names only, although the store also holds
    // "A/properties". Joined entries serve lookups and would otherwise repeat content that is
    // already inside A.
    EXPECT_EQ(map_keys(definitions), (std::vector<std::string_view>{"A", "S"}));

    auto const resolved = resolve_reference(store, LookupContext{}, kServerNs, "#/definitions/A/properties");
    ASSERT_TRUE(resolved);
    EXPECT_TRUE(values_equal(resolved->node, properties.get()));
    auto named = compile_named_definition(store, kServerNs, "orvix:server#/definitions/A/properties");
    ASSERT_NE(named, nullptr);
    // The compiled name is everything after "#/definitions/", slashes included, and not just the
    // last part.
    EXPECT_EQ(named->name, "A/properties");
}

TEST(SchemaRegistry, namespace_to_value_of_an_unknown_namespace_is_empty_definitions) {
    SchemaContext store;
    // Listing needs no earlier registration: the caller gets a complete value with a "definitions"
    // map rather than null.
    OwnedNode const listed = namespace_to_value(store, "orvix:nowhere", 0);
    OwnedNode const expected = parse(R"({"definitions": {}})");
    EXPECT_TRUE(values_equal(listed.get(), expected.get()));
}

TEST(SchemaRegistry, definitions_of_a_foreign_domain_get_qualified_names) {
    SchemaContext store;
    // Both definitions go into the same namespace and differ only in their domain. "Dom" turns T
    // into the stored key "Dom-T", while the server domain leaves U as it is. The set of built-in
    // names is asked with the same stored key, so the plain "T" is unknown there too.
    add(store, "T", R"({"type": "string"})", "Dom", true);
    add(store, "U", R"({"type": "string"})", kServerDomain, true);
    EXPECT_NE(stored_definition(store, kServerNs, "Dom-T"), nullptr);
    EXPECT_EQ(stored_definition(store, kServerNs, "T"), nullptr);
    EXPECT_TRUE(store.is_builtin_definition(kServerNs, "Dom-T"));
    EXPECT_FALSE(store.is_builtin_definition(kServerNs, "T"));
    EXPECT_NE(stored_definition(store, kServerNs, "U"), nullptr);
    EXPECT_TRUE(store.is_builtin_definition(kServerNs, "U"));

    // Local references of the definition become absolute and qualified with the domain.
    add(store, "R", R"({"$ref": "#/definitions/T"})", "Dom");
    // The rewrite is needed because the target is stored as "Dom-T". Left as "#/definitions/T",
    // the reference would look for a key that does not exist in this namespace.
    EXPECT_EQ(schema_text(Detail::map_get(stored_definition(store, kServerNs, "Dom-R"), "$ref")),
              "orvix:server#/definitions/Dom-T");
}

TEST(SchemaRegistry, a_document_repeating_a_builtin_name_is_refused_before_anything_changes) {
    SchemaContext store;
    OwnedNode const builtins = parse(R"({"definitions": {"B": {"type": "string"}, "G": {"M": {"type": "integer"}}}})");
    // The built-in flag covers the joined entry as well, so this call protects both "B" and "G/M".
    ASSERT_TRUE(compiled(compile_into_store(store, kServerNs, kServerDomain, builtins.get(), true)));
    Generations const before = generations_of(store);
    // While this second holder exists, a change would have to copy the document. Equal pointers
    // after a refusal therefore show that no change was even begun.
    SharedNode const document_before = store.namespace_document(kServerNs);

    struct Case {
        std::string_view json;
        std::string_view refused;
    };
    // In each case an acceptable new name, A or N, is listed ahead of the colliding one. If names
    // were checked and stored one by one, A would already be in the store when B is refused. The
    // second case writes the flat key "G/M" and still collides with the member that was registered
    // through the nested G.
    Case const cases[] = {
        {R"({"definitions": {"A": {"type": "integer"}, "B": {"type": "integer"}}})", "B"},
        // The grouped member is built-in on its own.
        {R"({"definitions": {"N": {"type": "integer"}, "G/M": {"type": "boolean"}}})", "G/M"},
    };
    for (Case const& c : cases) {
        OwnedNode const document = parse(c.json);
        StoreCompileResult result = compile_into_store(store, kServerNs, kServerDomain, document.get(), false);
        auto const* refusal = std::get_if<BuiltinRefusal>(&result);
        ASSERT_NE(refusal, nullptr) << c.json;
        EXPECT_EQ(refusal->qualified_name, c.refused);
        EXPECT_EQ(generations_of(store), before);
        EXPECT_EQ(store.namespace_document(kServerNs), document_before);
        EXPECT_EQ(stored_definition(store, kServerNs, "A"), nullptr);
        EXPECT_EQ(stored_definition(store, kServerNs, "N"), nullptr);
    }
    OwnedNode const single = parse(R"({"type": "integer"})");
    // A single addition reports the refusal as plain false, without the name that a document
    // compile returns in BuiltinRefusal.
    EXPECT_FALSE(add_definition(store, kServerNs, kServerDomain, "B", single.get(), false));
    EXPECT_EQ(generations_of(store), before);

    // Another domain qualifies the names differently: no collision.
    OwnedNode const foreign = parse(R"({"definitions": {"B": {"type": "integer"}}})");
    ASSERT_TRUE(compiled(compile_into_store(store, kServerNs, "Other", foreign.get(), false)));
    EXPECT_NE(stored_definition(store, kServerNs, "Other-B"), nullptr);

    // A reload with the built-in flag may change its own built-in definitions.
    OwnedNode const reload = parse(R"({"definitions": {"B": {"type": "integer"}}})");
    ASSERT_TRUE(compiled(compile_into_store(store, kServerNs, kServerDomain, reload.get(), true)));
    EXPECT_EQ(schema_text(Detail::map_get(stored_definition(store, kServerNs, "B"), "type")), "integer");
}

TEST(SchemaRegistry, generations_move_only_with_effective_changes) {
    SchemaContext store;
    add(store, "A", R"({"type": "string"})");
    // One effective addition brings both counters to 1. The equal addition that follows leaves
    // them there, and the one with another type takes them to 2.
    Generations const after_first{1, 1};
    EXPECT_EQ(generations_of(store), after_first);

    add(store, "A", R"({"type": "string"})");
    EXPECT_EQ(generations_of(store), after_first);
    add(store, "A", R"({"type": "integer"})");
    EXPECT_EQ(generations_of(store), (Generations{2, 2}));

    add(store, "Core", R"({"type": "boolean"})", kServerDomain, true);
    // Read afresh because adding Core was itself an effective change. The three refusals that
    // follow have different causes: a built-in definition, an unknown name and an unknown
    // namespace. None of them may move a counter, since that would discard caches for nothing.
    Generations const before = generations_of(store);
    EXPECT_FALSE(remove_definition(store, kServerNs, "Core"));
    EXPECT_FALSE(remove_definition(store, kServerNs, "Missing"));
    EXPECT_FALSE(remove_definition(store, "orvix:nowhere", "A"));
    EXPECT_EQ(generations_of(store), before);
    EXPECT_NE(stored_definition(store, kServerNs, "Core"), nullptr);

    EXPECT_TRUE(remove_definition(store, kServerNs, "A"));
    EXPECT_EQ(stored_definition(store, kServerNs, "A"), nullptr);
    EXPECT_EQ(generations_of(store), (Generations{before.store + 1, before.compile + 1}));
}

TEST(SchemaRegistry, changes_copy_a_shared_namespace_document_and_empty_the_caches) {
    SchemaContext store;
    add(store, "A", R"({"type": "string"})");
    // Holding the document here makes it shared, which forces the next change to copy it. It also
    // keeps the old document alive, so its address cannot be reused and the pointer comparison
    // after the change means something.
    SharedNode const snapshot = store.namespace_document(kServerNs);
    ValueNode const* unshared_before = store.namespace_document_node(kServerNs);

    auto named = compile_named_definition(store, kServerNs, "A");
    ASSERT_NE(named, nullptr);
    OwnedNode const old_document = parse(R"({"type": "string"})");
    // The handle is dropped at once, but the cache entry it created stays, which gives the size of
    // 1 checked next.
    ASSERT_TRUE(compiled(compile_document(store, kServerNs, kServerDomain, old_document.get())));
    EXPECT_EQ(store.document_cache().size(), 1u);

    add(store, "A", R"({"type": "integer"})");
    // The holder of the old document keeps its snapshot; the map has a changed copy.
    EXPECT_NE(store.namespace_document_node(kServerNs), unshared_before);
    EXPECT_EQ(
        schema_text(Detail::map_get(Detail::map_get(Detail::map_get(snapshot.get(), "definitions"), "A"), "type")),
        "string");
    EXPECT_EQ(schema_text(Detail::map_get(stored_definition(store, kServerNs, "A"), "type")), "integer");
    EXPECT_EQ(store.document_cache().size(), 0u);
    EXPECT_EQ(store.reference_cache().size(), 0u);
    // Being empty is not enough: both caches also have to carry the store's current compile
    // generation, because that number tells whether their entries belong to the present state of
    // the store.
    EXPECT_EQ(store.document_cache().generation(), store.compile_generation());
    EXPECT_EQ(store.reference_cache().generation(), store.compile_generation());

    // The named definition compiled before the change still reads the old node.
    EXPECT_EQ(schema_text(Detail::map_get(named->schema_node.get(), "type")), "string");
    auto renamed = compile_named_definition(store, kServerNs, "A");
    ASSERT_NE(renamed, nullptr);
    EXPECT_EQ(schema_text(Detail::map_get(renamed->schema_node.get(), "type")), "integer");
}

TEST(SchemaRegistry, removing_a_namespace_drops_exactly_its_builtin_keys) {
    SchemaContext store;
    // "orvix:a" is a prefix of "orvix:ab". A removal that compared only the beginning of the
    // built-in keys would also take away the mark of B. Unlike remove_definition, removing a whole
    // namespace does not stop at built-in definitions.
    add(store, "A", R"({"type": "string"})", kServerDomain, true, "orvix:a");
    add(store, "B", R"({"type": "string"})", kServerDomain, true, "orvix:ab");
    SharedNode const held = store.namespace_document("orvix:a");
    Generations const before = generations_of(store);

    remove_namespace(store, "orvix:a");
    EXPECT_EQ(store.namespace_document("orvix:a"), nullptr);
    EXPECT_FALSE(store.is_builtin_definition("orvix:a", "A"));
    EXPECT_TRUE(store.is_builtin_definition("orvix:ab", "B"));
    EXPECT_NE(store.namespace_document("orvix:ab"), nullptr);
    EXPECT_EQ(generations_of(store), (Generations{before.store + 1, before.compile + 1}));
    // The document lives on in its other holders.
    EXPECT_NE(Detail::map_get(Detail::map_get(held.get(), "definitions"), "A"), nullptr);
}

// ---- Compiling documents

TEST(SchemaRegistryCompile, an_equal_document_shares_the_table_until_the_store_changes) {
    SchemaContext store;
    OwnedNode const document = parse(R"({"type": "object", "properties": {"x": {"type": "integer"}}})");
    auto first = compiled(compile_document(store, kServerNs, "Dom", document.get()));
    auto second = compiled(compile_document(store, kServerNs, "Dom", document.get()));
    ASSERT_TRUE(first && second);
    // Each call returns a handle of its own, but the table and the document behind both are the
    // same objects. The document is its own schema node here, since the whole document is the
    // schema and not a definition inside it.
    EXPECT_EQ(first->table.get(), second->table.get());
    EXPECT_EQ(first->document.get(), second->document.get());
    EXPECT_EQ(first->schema_node.get(), first->document.get());
    EXPECT_EQ(*first->namespace_id, kServerNs);
    EXPECT_EQ(*first->domain, "Dom");
    EXPECT_FALSE(first->named_definition);
    EXPECT_TRUE(first->name.empty());
    EXPECT_EQ(first->root, first->table->root);

    // Another domain or namespace is another entry.
    auto other_domain = compiled(compile_document(store, kServerNs, "Other", document.get()));
    ASSERT_TRUE(other_domain);
    EXPECT_NE(other_domain->table.get(), first->table.get());

    // The document has no reference to A, and yet its cached table is gone after this addition.
    // The cache is dropped as a whole on any effective change and does not track which entry
    // depends on what. Holding first keeps the old table alive, so the differing pointers really
    // are two tables.
    add(store, "A", R"({"type": "string"})");
    auto after_change = compiled(compile_document(store, kServerNs, "Dom", document.get()));
    ASSERT_TRUE(after_change);
    EXPECT_NE(after_change->table.get(), first->table.get());

    // An equal re-add is no change: the cache still answers.
    add(store, "A", R"({"type": "string"})");
    auto again = compiled(compile_document(store, kServerNs, "Dom", document.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->table.get(), after_change->table.get());
}

TEST(SchemaRegistryCompile, a_document_that_cannot_be_hashed_is_compiled_every_time) {
    SchemaContext store;
    OwnedNode document = parse(R"({"type": "string", "payload": 0})");
    // The unknown member "payload" passes the syntax check, so the document compiles. Its binary
    // value leaves it without a hash and so without a cache key, and each call has to build a new
    // table.
    Detail::value_set_binary(Detail::map_get(document.get(), "payload"), "xy", 2);
    auto first = compiled(compile_document(store, kServerNs, kServerDomain, document.get()));
    auto second = compiled(compile_document(store, kServerNs, kServerDomain, document.get()));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->table.get(), second->table.get());
    EXPECT_EQ(store.document_cache().size(), 0u);
}

TEST(SchemaRegistryCompile, a_failed_compile_undoes_its_registration_completely) {
    SchemaContext store;
    OwnedNode const builtins = parse(R"({"definitions": {"B": {"type": "string"}}})");
    ASSERT_TRUE(compiled(compile_into_store(store, kServerNs, kServerDomain, builtins.get(), true)));
    add(store, "Plain", R"({"type": "integer"})");

    SharedNode const document_before = store.namespace_document(kServerNs);
    // A copy of the set, taken by value. A reference would be compared with itself later and could
    // not show a difference.
    SchemaContext::BuiltinSet const builtins_before = store.builtin_definitions();
    Generations const before = generations_of(store);

    // The definitions themselves are valid; the error sits at the root, in "minLength". By then
    // the undo has two kinds of work: New has to disappear and Plain has to return from boolean to
    // integer.
    OwnedNode const bad_syntax =
        parse(R"({"definitions": {"New": {"type": "integer"}, "Plain": {"type": "boolean"}}, "minLength": "x"})");
    // With the flag set, the undo also has to take back the new built-in marks. The second pass
    // starts from what the first one left behind, so remains of an incomplete undo would show up
    // there as well.
    for (bool builtin : {false, true}) {
        StoreCompileResult result = compile_into_store(store, kServerNs, kServerDomain, bad_syntax.get(), builtin);
        auto const* error = std::get_if<EngineError>(&result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, kErrorKindSyntax);
        EXPECT_NE(error->text.find("minLength"), std::string::npos) << error->text;
        // This compares pointers, so the earlier document object itself has to be back in place,
        // not an equal copy.
        EXPECT_EQ(store.namespace_document(kServerNs), document_before);
        EXPECT_EQ(store.builtin_definitions(), builtins_before);
        EXPECT_EQ(generations_of(store), before);
        // The counter is turned back, so the next change will use the same number again. A cache
        // that kept the number of the undone state could then pass for current with entries from
        // definitions that no longer exist.
        EXPECT_EQ(store.definition_cache().generation(), before.compile);
        EXPECT_EQ(store.reference_cache().generation(), before.compile);
    }

    // A namespace born with the failed document is gone again.
    StoreCompileResult fresh = compile_into_store(store, "orvix:new", "Dom", bad_syntax.get(), true);
    // The namespace did not exist before the call, so there is no document to restore and the
    // whole entry has to go, not just its definitions. The built-in mark is looked up under the
    // qualified name "Dom-New".
    EXPECT_TRUE(std::holds_alternative<EngineError>(fresh));
    EXPECT_EQ(store.namespace_document("orvix:new"), nullptr);
    EXPECT_FALSE(store.is_builtin_definition("orvix:new", "Dom-New"));
    EXPECT_EQ(generations_of(store), before);
}

TEST(SchemaRegistryCompile, a_document_the_compiler_refuses_is_undone_too) {
    SchemaContext store;
    add(store, "Kept", R"({"type": "integer"})", kServerDomain, false, "orvix:t");
    SharedNode const document_before = store.namespace_document("orvix:t");
    Generations const before = generations_of(store);

    // Each definition is syntactically fine, but the chain of cross-document references through them nests
    // beyond what one compilation enters, so the compiler gives no table.
    std::string definitions;
    // Every definition wraps its reference in 100 levels of "not". D0 leads to D1, D1 to D2 and so
    // on, so twelve links amount to about 1200 nested levels, although no single definition is
    // deeper than about 100.
    int const links = 12;
    for (int i = 0; i < links; ++i) {
        std::string schema = R"({"$ref": "orvix:t#/definitions/D)" + std::to_string(i + 1) + R"("})";
        for (int level = 0; level < 100; ++level) schema = R"({"not": )" + schema + "}";
        // The inner parentheses build a std::string first, because the separator before it is a
        // plain literal and two literals cannot be added. The separator is left out for D0 to keep
        // the JSON valid.
        definitions += (i > 0 ? ", " : "") + ("\"D" + std::to_string(i) + "\": ") + schema;
    }
    OwnedNode const document = parse(R"({"$ref": "orvix:t#/definitions/D0", "definitions": {)" + definitions + "}}");

    StoreCompileResult result = compile_into_store(store, "orvix:t", kServerDomain, document.get(), true);
    auto const* error = std::get_if<EngineError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text, kSchemaNotCompiledText);
    // The kind separates this from a syntax error: the text passed the check and failed only in
    // the later step, when the definitions were already registered.
    EXPECT_EQ(error->kind, kErrorKindCompile);
    EXPECT_EQ(store.namespace_document("orvix:t"), document_before);
    // The store had no built-in definitions before, so an empty set shows that the marks set for
    // this document were taken back.
    EXPECT_TRUE(store.builtin_definitions().empty());
    EXPECT_EQ(generations_of(store), before);
}

// ---- Named definitions

TEST(SchemaRegistryNamed, a_missing_definition_compiles_once_it_is_added) {
    SchemaContext store;
    add(store, "A", R"({"type": "string"})");
    EXPECT_EQ(compile_named_definition(store, kServerNs, "orvix:server#/definitions/Missing"), nullptr);
    // A is present in the passed namespace, but the namespace written in the reference takes
    // precedence, and "orvix:other" is unknown. Both misses give null instead of an error value.
    EXPECT_EQ(compile_named_definition(store, kServerNs, "orvix:other#/definitions/A"), nullptr);

    add(store, "Missing", R"({"type": "integer"})");
    // The same text failed a moment ago. A remembered miss must not outlive the addition, or the
    // new definition would stay invisible.
    auto named = compile_named_definition(store, kServerNs, "orvix:server#/definitions/Missing");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->name, "Missing");
    EXPECT_TRUE(named->named_definition);
    EXPECT_EQ(*named->namespace_id, kServerNs);
    EXPECT_EQ(*named->domain, kServerDomain);
    // For a named definition the handle's document is the definition's own node and not the
    // namespace document that contains it.
    EXPECT_EQ(named->schema_node.get(), named->document.get());
    EXPECT_EQ(named->root, named->table->root);
    EXPECT_EQ(schema_text(Detail::map_get(named->schema_node.get(), "type")), "integer");

    // The three spellings name one definition and share the cached node and table.
    auto bare = compile_named_definition(store, kServerNs, "Missing");
    auto local = compile_named_definition(store, kServerNs, "#/definitions/Missing");
    ASSERT_TRUE(bare && local);
    EXPECT_EQ(bare->table.get(), local->table.get());
    EXPECT_EQ(local->schema_node.get(), named->schema_node.get());
}

TEST(SchemaRegistryNamed, a_name_with_slashes_walks_through_the_definitions) {
    SchemaContext store;
    // Added singly, so no "Group/inner" entry exists: the name is found by walking.
    add(store, "Group", R"({"inner": {"deep": {"type": "string"}}})");
    ASSERT_EQ(stored_definition(store, kServerNs, "Group/inner"), nullptr);
    auto named = compile_named_definition(store, kServerNs, "#/definitions/Group/inner/deep");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(named->name, "Group/inner/deep");
    EXPECT_EQ(schema_text(Detail::map_get(named->schema_node.get(), "type")), "string");
    // The walk ends with null as soon as a step is missing, here "nothing" in the middle of the
    // path.
    EXPECT_EQ(compile_named_definition(store, kServerNs, "#/definitions/Group/nothing/deep"), nullptr);
}

TEST(SchemaRegistryNamed, readers_compile_at_once_under_the_shared_store_lock) {
    // The lock lives outside the store: changes take it exclusively and compiles take it shared.
    // Compiling still fills the store's caches, so those have to cope with several readers filling
    // them at the same moment.
    SchemaContext store;
    std::shared_mutex store_lock;
    {
        std::unique_lock writer(store_lock);
        add(store, "A", R"({"type": "object", "properties": {"b": {"$ref": "#/definitions/B"}}})");
        add(store, "B", R"({"type": "string"})");
    }
    OwnedNode const document = parse(R"({"$ref": "orvix:server#/definitions/A"})");
    std::vector<std::thread> readers;
    // One slot for each thread, sized before any thread starts, so no two threads write the same
    // element and the vector does not move. The counts are checked after the join, on the test's
    // own thread.
    std::vector<int> succeeded(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The index is captured by value because the loop goes on changing t while the thread
        // runs. Everything else is captured by reference and has to outlive the threads, which the
        // join below ensures.
        readers.emplace_back([&, t] {
            std::shared_lock reader(store_lock);
            for (int i = 0; i < 20; ++i) {
                bool const ok = compile_named_definition(store, kServerNs, "A") != nullptr &&
                                std::holds_alternative<std::unique_ptr<CompiledSchema>>(
                                    compile_document(store, kServerNs, kServerDomain, document.get()));
                succeeded[t] += ok ? 1 : 0;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (int count : succeeded) EXPECT_EQ(count, 20);
}

// ---- Staleness

TEST(SchemaRegistryStaleness, a_stale_handle_is_compiled_again_into_its_slot) {
    SchemaContext store;
    add(store, "A", R"({"type": "string"})");
    OwnedNode const referring = parse(R"({"$ref": "orvix:server#/definitions/A"})");
    OwnedNode const plain = parse(R"({"type": "integer"})");
    auto with_references = compiled(compile_document(store, kServerNs, kServerDomain, referring.get()));
    auto without = compiled(compile_document(store, kServerNs, kServerDomain, plain.get()));
    ASSERT_TRUE(with_references && without);
    // The precondition for both halves of the test: only a table that used references can go out
    // of date when definitions change.
    ASSERT_TRUE(with_references->table->uses_references);
    ASSERT_FALSE(without->table->uses_references);

    auto current = compiled_node_of(store, *with_references);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->table.get(), with_references->table.get());

    // This raises the compile generation above the one recorded in the handle's table, which is
    // what makes the handle stale.
    add(store, "A", R"({"type": "integer"})");
    auto refreshed = compiled_node_of(store, *with_references);
    ASSERT_TRUE(refreshed);
    // The handle keeps its old table. The new one goes into the handle's recompile slot, so
    // whoever still uses the first table is not disturbed.
    EXPECT_NE(refreshed->table.get(), with_references->table.get());
    EXPECT_EQ(refreshed->table->compile_generation, store.compile_generation());
    EXPECT_EQ(refreshed->node, refreshed->table->root);
    EXPECT_EQ(with_references->recompile.load().table.get(), refreshed->table.get());
    // Served from the slot until the next change.
    EXPECT_EQ(compiled_node_of(store, *with_references)->table.get(), refreshed->table.get());
    // B has nothing to do with the compiled document, yet the table in the slot is out of date
    // again: staleness is judged by the generation number and not by which definition changed.
    add(store, "B", R"({"type": "integer"})");
    auto again = compiled_node_of(store, *with_references);
    ASSERT_TRUE(again);
    EXPECT_NE(again->table.get(), refreshed->table.get());

    // A table that never read the store stays current.
    EXPECT_EQ(compiled_node_of(store, *without)->table.get(), without->table.get());
    // Two changes have passed and the slot is still empty, so this handle was not compiled again
    // even once.
    EXPECT_EQ(without->recompile.load().table, nullptr);
}

// ---- Reference texts for another domain

TEST(SchemaRegistryReferences, reference_for_domain_qualifies_for_the_target) {
    SchemaContext store;
    struct Case {
        std::string_view schema_domain;
        std::string_view reference;
        std::string_view target;
        std::string_view expected;
    };
    // A domain of "OrvixSrv" or an empty one adds no name prefix but still makes the reference
    // absolute, even when the target is the same "OrvixSrv". A "Motor" reference stays untouched
    // for the target "Motor"; for "Drive" it gets both the namespace and the prefix "Motor-". A
    // bare "Axis" has no "#", so "#/" is put in front of the name and no "definitions" is added.
    Case const cases[] = {
        {.schema_domain = "OrvixSrv",
         .reference = "#/definitions/Axis",
         .target = "Motor",
         .expected = "orvix:motor#/definitions/Axis"},
        {.schema_domain = "OrvixSrv",
         .reference = "#/definitions/Axis",
         .target = "OrvixSrv",
         .expected = "orvix:motor#/definitions/Axis"},
        {.schema_domain = "Motor",
         .reference = "#/definitions/Axis",
         .target = "Motor",
         .expected = "#/definitions/Axis"},
        {.schema_domain = "Motor",
         .reference = "#/definitions/Axis",
         .target = "Drive",
         .expected = "orvix:motor#/definitions/Motor-Axis"},
        {.schema_domain = "Motor", .reference = "Axis", .target = "Drive", .expected = "orvix:motor#/Motor-Axis"},
        {.schema_domain = "",
         .reference = "#/definitions/Axis",
         .target = "Drive",
         .expected = "orvix:motor#/definitions/Axis"},
    };
    for (Case const& c : cases) {
        CompiledSchema const schema = handle_of(store, c.schema_domain);
        EXPECT_EQ(reference_for_domain(schema, c.reference, c.target), c.expected)
            << c.schema_domain << " " << c.reference << " " << c.target;
    }
}

TEST(SchemaRegistryReferences, find_branch_reference_searches_allof_depth_first_to_its_limit) {
    SchemaContext store;
    CompiledSchema const schema = handle_of(store, "Motor");
    // Inner lies one level deeper than Later, but within the first branch. The expected result is
    // Inner, so a branch is searched to its end before its next sibling is looked at; a
    // level-by-level search would give Later.
    OwnedNode const node = parse(R"({"allOf": [
        {"type": "object", "allOf": [{"title": "x"}, {"$ref": "#/definitions/Inner"}]},
        {"$ref": "#/definitions/Later"}]})");
    EXPECT_EQ(find_branch_reference(schema, node.get(), "Drive"), "orvix:motor#/definitions/Motor-Inner");
    EXPECT_EQ(find_branch_reference(schema, node.get(), "Motor"), "#/definitions/Inner");

    // The node's own "$ref" does not count. Only the branches of "allOf" are searched, and the
    // single one here has no reference, so the result is empty.
    OwnedNode const none = parse(R"({"allOf": [{"type": "string"}], "$ref": "#/definitions/Own"})");
    EXPECT_FALSE(find_branch_reference(schema, none.get(), "Drive"));

    // The depth counter runs from 0 to 32: a "$ref" inside 33 nested "allOf" lists is found, inside 34 not.
    auto nested = [](int levels) {
        std::string json = R"({"$ref": "#/definitions/Deep"})";
        for (int i = 0; i < levels; ++i) json = R"({"allOf": [)" + json + "]}";
        return parse(json);
    };
    EXPECT_TRUE(find_branch_reference(schema, nested(33).get(), "Drive"));
    EXPECT_FALSE(find_branch_reference(schema, nested(34).get(), "Drive"));
}
