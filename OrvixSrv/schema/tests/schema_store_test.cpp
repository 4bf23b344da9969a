// The schema store tables: reference forms, names and keys, namespace documents that outlive their table
// entry, the generation rule of the three caches, interned texts, the structural hash and comparison of the
// document cache, and readers filling the caches at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/document_hash.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_store.h"
#include "schema_test_nodes.h"

using namespace OrvixSrv::Schema;
using namespace OrvixSrv::Schema::TestNodes;
using OrvixSrv::Detail::ValueNode;
namespace Detail = OrvixSrv::Detail;

namespace {

// The compiler's table type is opaque to the store; an aliased pointer gives each fake table a distinct
// identity and a lifetime without ever being dereferenced.
CompiledNodeTableRef fake_table() {
    // The int exists only to own an allocation whose address stands in for a table. Two fakes that
    // are alive at the same time therefore compare unequal, which the cache tests rely on when
    // they tell a first table from a later one.
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares the int's control block while pointing at another type, so
    // the last reference frees an int and needs no definition of the table type.
    return CompiledNodeTableRef(owner, reinterpret_cast<CompiledNodeTable const*>(owner.get()));
}

// Keeps the bytes fed to it instead of mixing them into a digest. Tests can then check the exact
// stream, and two documents that give different bytes can't look alike through a hash collision.
class RecordingHasher final : public StructuralHasher {
public:
    // Appends by length, so NUL bytes are kept, and how the caller splits its writes leaves no
    // trace: only the joined stream is compared.
    void write(void const* data, std::size_t length) noexcept override {
        bytes.append(static_cast<char const*>(data), length);
    }
    std::string bytes;
};

// Returns whatever was written even when document_hash refuses the node, so the bytes mean
// something only if the call succeeded. The result goes to `ok` on success and failure alike,
// which lets a test reuse one variable across calls.
std::string hash_bytes(ValueNode const* node, bool* ok = nullptr) {
    RecordingHasher hasher;
    bool const done = document_hash(node, hasher);
    if (ok != nullptr) *ok = done;
    return hasher.bytes;
}

// A chain of `levels` nested one-element vectors around a Null.
OwnedNode nested_vector_node(int levels) {
    OwnedNode root;
    ValueNode* at = root.get();
    // The loop starts at 1, so `levels` counts the innermost Null as well: 1 gives a lone Null,
    // and 3 gives a vector in a vector holding a Null that lies two levels below the root.
    for (int i = 1; i < levels; ++i) {
        Detail::value_set_type(at, OrvixSrv::ValueType::Vector);
        // The pushed element becomes the node to turn into a vector in the next round; the one
        // pushed last stays Null.
        at = Detail::vector_push_null(at);
    }
    return root;
}

// The rows together describe the split. The first "#/" separates namespace from name, an empty
// left side falls back to the default namespace, and one leading "definitions/" is dropped from
// the name. So "x#/y#/z" gives "x" and "y#/z", and "#/definitions/definitions/a" keeps its second
// "definitions/". Without "#/" the whole reference stays the name.
TEST(SchemaStoreNames, split_reference_forms) {
    struct Case {
        std::string_view default_id;
        std::string_view reference;
        std::string_view namespace_id;
        std::string_view name;
    };
    Case const cases[] = {
        {.default_id = "orvix:server",
         .reference = "orvix:server#/definitions/Foo",
         .namespace_id = "orvix:server",
         .name = "Foo"},
        {.default_id = "orvix:server", .reference = "#/definitions/Foo", .namespace_id = "orvix:server", .name = "Foo"},
        {.default_id = "orvix:server", .reference = "Foo", .namespace_id = "orvix:server", .name = "Foo"},
        {.default_id = "orvix:server", .reference = "orvix:x#/Bar", .namespace_id = "orvix:x", .name = "Bar"},
        // Names the namespace, but the name keeps its "#" and matches no definition.
        {.default_id = "orvix:server", .reference = "orvix:x#", .namespace_id = "orvix:x", .name = "orvix:x#"},
        {.default_id = "orvix:server", .reference = "#", .namespace_id = "orvix:server", .name = "#"},
        {.default_id = "d", .reference = "#/definitions/", .namespace_id = "d", .name = ""},
        {.default_id = "d", .reference = "#/definitions", .namespace_id = "d", .name = "definitions"},
        {.default_id = "d", .reference = "#/definitions/a/b", .namespace_id = "d", .name = "a/b"},
        {.default_id = "d", .reference = "#/definitions/definitions/a", .namespace_id = "d", .name = "definitions/a"},
        {.default_id = "d", .reference = "x#/y#/z", .namespace_id = "x", .name = "y#/z"},
        {.default_id = "d", .reference = "#/", .namespace_id = "d", .name = ""},
        {.default_id = "d", .reference = "a#b", .namespace_id = "d", .name = "a#b"},
        {.default_id = "d", .reference = "", .namespace_id = "d", .name = ""},
    };
    for (Case const& c : cases) {
        SplitReference const split = split_reference(c.default_id, c.reference);
        // The reference is streamed as the label, since a failure inside the loop would otherwise
        // not show which row it came from.
        EXPECT_EQ(split.namespace_id, c.namespace_id) << c.reference;
        EXPECT_EQ(split.name, c.name) << c.reference;
    }
}

TEST(SchemaStoreNames, qualified_names_and_builtin_keys) {
    struct Case {
        std::string_view domain;
        std::string_view qualified;
    };
    // An empty domain and "OrvixSrv" add no prefix; another domain is joined with a hyphen. The
    // match is case-sensitive, so "orvixsrv" is an ordinary domain and gives "orvixsrv-T".
    Case const cases[] = {{"", "T"}, {"OrvixSrv", "T"}, {"plc1", "plc1-T"}, {"orvixsrv", "orvixsrv-T"}};
    for (Case const& c : cases) EXPECT_EQ(qualified_name(c.domain, "T"), c.qualified) << c.domain;

    // A byte of value 1 separates namespace and name, so the boundary between them stays visible
    // in the joined key.
    EXPECT_EQ(builtin_key("orvix:server", "T"), std::string("orvix:server\x01T"));
    // The expected literal is split in two because a hex escape takes every hex digit that
    // follows: written as one piece, the "a" of "a/b" would be read as part of the escape.
    EXPECT_EQ(definition_cache_key("orvix:server", "a/b"), std::string("orvix:server\x01"
                                                                       "a/b"));
    // This key is joined with "#" and the pointer keeps its leading slash, so it reads like a full
    // reference.
    EXPECT_EQ(reference_cache_key("orvix:server", "/definitions/T"), "orvix:server#/definitions/T");

    SchemaContext context;
    // The stored name is already qualified, "plc1-T", so lookups have to pass it in that form.
    context.builtin_definitions().insert(builtin_key("orvix:server", qualified_name("plc1", "T")));
    EXPECT_TRUE(context.is_builtin_definition("orvix:server", "plc1-T"));
    // The name is taken as passed, never qualified again.
    EXPECT_FALSE(context.is_builtin_definition("orvix:server", "T"));
    EXPECT_FALSE(context.is_builtin_definition("orvix:other", "plc1-T"));
    // Shifting the domain into the namespace argument builds a key with a second separator byte
    // where the stored one has a hyphen, so it can't match.
    EXPECT_FALSE(context.is_builtin_definition("orvix:server\x01plc1", "T"));
}

TEST(SchemaStoreContext, new_context_is_empty_at_generation_zero) {
    SchemaContext context;
    EXPECT_TRUE(context.namespaces().empty());
    EXPECT_TRUE(context.builtin_definitions().empty());
    // The context and its caches all start at generation 0, so entries put before the first store
    // change are valid at once, with no reset needed.
    EXPECT_EQ(context.store_generation(), 0u);
    EXPECT_EQ(context.compile_generation(), 0u);
    EXPECT_EQ(context.definition_cache().generation(), 0u);
    EXPECT_EQ(context.reference_cache().generation(), 0u);
    EXPECT_EQ(context.document_cache().generation(), 0u);
    EXPECT_EQ(context.definition_cache().size(), 0u);
    EXPECT_EQ(context.document_cache().size(), 0u);
    EXPECT_EQ(context.interned_texts().size(), 0u);
    // An unknown namespace is answered with null from both the owning and the plain lookup, which
    // callers have to check for.
    EXPECT_EQ(context.namespace_document("orvix:server"), nullptr);
    EXPECT_EQ(context.namespace_document_node("orvix:server"), nullptr);
}

TEST(SchemaStoreContext, compiled_schema_keeps_its_document_after_the_namespace_goes) {
    SchemaContext context;
    OwnedNode parsed = parse(R"({"definitions": {"Foo": {"type": "int"}}})");
    context.namespaces().emplace("orvix:server", make_shared_moved(parsed.get()));
    // make_shared_moved takes the content out of the source and leaves it a Null node, so `parsed`
    // still exists but no longer holds the document.
    EXPECT_EQ(parsed->type_code, Detail::kCodeNull);

    SharedNode document = context.namespace_document("orvix:server");
    ASSERT_NE(document, nullptr);
    // Both lookups lead to the same node. The first hands out a share in its ownership, the second
    // only a pointer that is good while something else keeps the document.
    EXPECT_EQ(document.get(), context.namespace_document_node("orvix:server"));

    CompiledSchema schema;
    schema.document = document;
    ValueNode const* foo = Detail::map_get(Detail::map_get(document.get(), "definitions"), "Foo");
    ASSERT_NE(foo, nullptr);
    // `foo` points into the document and owns nothing. Aliasing it to the document's handle makes
    // schema_node alone enough to keep the whole tree alive.
    schema.schema_node = SharedNode(document, foo);
    schema.namespace_id = context.intern_text("orvix:server");
    // Drops the test's own share, so that after the erase below only the compiled schema keeps the
    // document alive.
    document.reset();

    context.namespaces().erase("orvix:server");
    EXPECT_EQ(context.namespace_document_node("orvix:server"), nullptr);
    // Reads through the inner node after the table entry is gone; this works because the schema's
    // handles still own the tree.
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(schema.schema_node.get(), "type")), "int");

    // Moving a handle keeps what it shares; the recompile slot moves with it.
    schema.recompile.store(fake_table(), 3);
    CompiledSchema moved = std::move(schema);
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(moved.schema_node.get(), "type")), "int");
    EXPECT_NE(moved.recompile.load().table, nullptr);
    // The root index travels with the table in the slot. Both have to arrive, since an index is
    // only meaningful in the table it was stored with.
    EXPECT_EQ(moved.recompile.load().root, 3u);
}

TEST(SchemaStoreContext, shared_copy_is_independent_of_its_source) {
    OwnedNode source = parse(R"({"a": [1, 2]})");
    NamespaceDocument copy = make_shared_copy(source.get());
    // Removing the member from the source would show in the copy if the two shared any member
    // storage.
    Detail::map_remove(source.get(), "a");
    EXPECT_NE(Detail::map_get(copy.get(), "a"), nullptr);
    // A null source still gives a real node, of type Null, so the result can be dereferenced
    // without a check.
    EXPECT_EQ(make_shared_copy(nullptr)->type_code, Detail::kCodeNull);
}

// ---- Caches and generations

TEST(SchemaStoreCaches, reference_cache_answers_only_in_its_generation) {
    SchemaContext context;
    std::string const key = reference_cache_key("orvix:server", "/definitions/Foo");
    // A lookup has three outcomes: Absent (nothing recorded for this generation), Compiled with a
    // table, and Failed with none.
    EXPECT_EQ(context.reference_cache_get(key).state, CachedReference::Absent);

    CompiledNodeTableRef const first = fake_table();
    context.reference_cache_put(key, first);
    ReferenceLookup found = context.reference_cache_get(key);
    EXPECT_EQ(found.state, CachedReference::Compiled);
    EXPECT_EQ(found.table, first);

    // A later insert replaces the older one, a failure included.
    context.reference_cache_put(key, nullptr);
    // A null table is recorded as a failure and is not the same as no entry: the caller learns
    // that compiling was already tried in this generation.
    EXPECT_EQ(context.reference_cache_get(key).state, CachedReference::Failed);
    EXPECT_EQ(context.reference_cache_get(key).table, nullptr);

    context.reference_cache_put("orvix:server#/definitions/Bar", fake_table());
    // Two entries after three puts, because the second put on the first key replaced its table.
    EXPECT_EQ(context.reference_cache().size(), 2u);

    // A store change moves the compile generation: the recorded failure no longer bars a new compile.
    context.set_generations(1, 1);
    // The entry is still stored but belongs to generation 0 while the context now compiles at 1,
    // so the lookup treats it as missing. Reading neither empties the cache nor moves its
    // generation.
    EXPECT_EQ(context.reference_cache_get(key).state, CachedReference::Absent);
    EXPECT_EQ(context.reference_cache().size(), 2u);  // emptied lazily, by the next writer

    CompiledNodeTableRef const second = fake_table();
    // This put finds the cache at generation 0 and the context at 1. It drops both old entries,
    // takes over generation 1 and then inserts, which leaves a size of 1.
    context.reference_cache_put(key, second);
    EXPECT_EQ(context.reference_cache().generation(), 1u);
    EXPECT_EQ(context.reference_cache().size(), 1u);
    EXPECT_EQ(context.reference_cache_get(key).table, second);
    EXPECT_EQ(context.reference_cache_get("orvix:server#/definitions/Bar").state, CachedReference::Absent);

    // An undo back to an earlier generation: entries of the later one do not answer for it.
    context.set_generations(0, 0);
    // Generations are compared for equality, not for order: an entry made at 1 is as invalid at 0
    // as one made at 0 was at 1.
    EXPECT_EQ(context.reference_cache_get(key).state, CachedReference::Absent);
    context.reference_cache().reset(0);
    EXPECT_EQ(context.reference_cache().size(), 0u);
    EXPECT_EQ(context.reference_cache().generation(), 0u);
}

TEST(SchemaStoreCaches, definition_cache_makes_a_missing_entry_once_per_generation) {
    // Used without a context, so each call names the generation it wants and the test can change
    // it at will.
    GenerationCache<SharedNode> cache;
    OwnedNode definition = parse(R"({"type": "string"})");
    int made = 0;
    auto make = [&]() -> std::optional<SharedNode> {
        // Every call counts itself and returns a fresh copy, so both the counter and the node
        // address show whether an answer came from the cache.
        ++made;
        return SharedNode(make_shared_copy(definition.get()));
    };
    std::string const key = definition_cache_key("orvix:server", "Foo");

    EXPECT_FALSE(cache.get(key, 0).has_value());
    std::optional<SharedNode> first = cache.get_or_make(key, 0, make);
    ASSERT_TRUE(first.has_value());
    std::optional<SharedNode> again = cache.get_or_make(key, 0, make);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(again->get(), first->get());
    EXPECT_EQ(cache.get(key, 0)->get(), first->get());

    // A definition that is not there is not remembered: it may be added later in the same generation.
    auto none = []() -> std::optional<SharedNode> { return std::nullopt; };
    EXPECT_FALSE(cache.get_or_make(definition_cache_key("orvix:server", "Missing"), 0, none).has_value());
    // The empty result was handed back but not stored, so the size still counts only "Foo".
    EXPECT_EQ(cache.size(), 1u);

    // The plain get at generation 1 misses without changing the cache. The get_or_make after it
    // runs the maker again, which brings `made` to 2 and moves the cache to generation 1.
    EXPECT_FALSE(cache.get(key, 1).has_value());
    std::optional<SharedNode> renewed = cache.get_or_make(key, 1, make);
    EXPECT_EQ(made, 2);
    // `first` is still held here, so its address can't have been reused and a different address
    // really means a new node.
    EXPECT_NE(renewed->get(), first->get());
    EXPECT_EQ(cache.generation(), 1u);
    // The entry of the old generation keeps its node for whoever still holds it.
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(first->get(), "type")), "string");
}

TEST(SchemaStoreCaches, document_cache_matches_namespace_domain_and_structure) {
    DocumentCache cache;
    OwnedNode parsed = parse(R"({"type": "int", "minimum": 1})");
    SharedNode const document = make_shared_moved(parsed.get());
    InternedTexts texts;
    CompiledNodeTableRef const table = fake_table();
    // The hash is passed in by the caller, so 42 is arbitrary. Reusing it for different documents
    // lets the test force a collision.
    cache.append(42, 0, {texts.intern("orvix:general"), texts.intern("general"), document, table, 5});
    CompiledNodeTableRef const later = fake_table();
    cache.append(42, 0, {texts.intern("orvix:general"), texts.intern("general"), document, later, 6});

    // The same members in another order must still hit: the probe is compared by structure, not by
    // address or source text.
    OwnedNode same = parse(R"({"minimum": 1, "type": "int"})");
    OwnedNode other = parse(R"({"type": "int", "minimum": 2})");
    struct Case {
        uint64_t hash;
        uint32_t generation;
        std::string_view namespace_id;
        std::string_view domain;
        ValueNode const* document;
        bool hit;
    };
    // The first row is the hit, and each later row changes one part of it, so a miss shows that
    // this part takes part in the match.
    Case const cases[] = {
        {42, 0, "orvix:general", "general", same.get(), true},
        {42, 0, "orvix:general", "OrvixSrv", same.get(), false},
        {42, 0, "orvix:server", "general", same.get(), false},
        {42, 0, "orvix:general", "general", other.get(), false},  // same hash, other document
        {43, 0, "orvix:general", "general", same.get(), false},
        {42, 1, "orvix:general", "general", same.get(), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        std::optional<DocumentCacheEntry> found =
            cache.find(c.hash, c.generation, c.namespace_id, c.domain, c.document);
        // Has to stop the test on a mismatch, because the checks below dereference `found`.
        ASSERT_EQ(found.has_value(), c.hit) << "case " << i;
        if (c.hit) {
            // Both compilations were kept; the first one answers.
            EXPECT_EQ(found->table, table);
            EXPECT_EQ(found->root, 5u);
            // The entry returns the stored document, not the probe, so nothing in the result
            // depends on how long the probe lives.
            EXPECT_EQ(found->document, document);
        }
    }
    // The lookup at generation 1 in the last row missed but emptied nothing; only a writer or a
    // reset does that.
    EXPECT_EQ(cache.size(), 2u);

    // Appending at generation 1 first discards both entries of generation 0, so one entry remains.
    cache.append(7, 1, {texts.intern("orvix:general"), texts.intern("general"), document, table, 0});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.generation(), 1u);
    cache.reset(2);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.generation(), 2u);
}

TEST(SchemaStoreCaches, interned_texts_are_shared_by_content) {
    InternedTexts texts;
    SharedText const first = texts.intern("orvix:server");
    // Joined at run time, so the equality below can't come from two literals sharing one address.
    SharedText const again = texts.intern(std::string("orvix:") + "server");
    EXPECT_EQ(first, again);
    EXPECT_EQ(*texts.intern(""), "");
    EXPECT_NE(texts.intern("OrvixSrv"), first);
    // The explicit length carries the text past its NUL; a plain literal would have ended at "a".
    EXPECT_EQ(*texts.intern(std::string_view("a\0b", 3)), std::string_view("a\0b", 3));
    // Five distinct-looking calls plus one repeat would be easy to miscount: the stored texts are
    // "orvix:server", the empty text, "OrvixSrv" and the one with the NUL.
    EXPECT_EQ(texts.size(), 4u);
}

TEST(SchemaStoreCaches, concurrent_readers_fill_caches_consistently) {
    SchemaContext context;
    OwnedNode definition = parse(R"({"type": "bool"})");
    std::atomic<int> made{0};
    std::vector<std::string> const names = {"orvix:server", "orvix:general", "OrvixSrv", "plc1"};
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;

    std::vector<std::thread> readers;
    // Sized before the threads start, and each thread appends only to its own inner vector, so
    // these need no lock.
    std::vector<std::vector<SharedText>> interned(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop variable changes while the threads run. Everything else
        // is captured by reference and outlives them thanks to the joins below.
        readers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Each thread starts at another name, so at any moment different threads tend to
                // work on different keys while all of them meet on every key over time.
                std::string const& name = names[static_cast<std::size_t>(round + t) % names.size()];
                interned[static_cast<std::size_t>(t)].push_back(context.intern_text(name));

                std::optional<SharedNode> node = context.definition_cache().get_or_make(
                    definition_cache_key("orvix:server", "Flag"), context.compile_generation(),
                    [&]() -> std::optional<SharedNode> {
                        made.fetch_add(1);
                        return SharedNode(make_shared_copy(definition.get()));
                    });
                EXPECT_TRUE(node.has_value());

                // The name repeats every 4 rounds and the suffix every 5, so each thread goes
                // through all 20 combinations within 20 rounds, well under the 200 it runs.
                std::string const key = reference_cache_key(name, "/definitions/X" + std::to_string(round % 5));
                // Lookup and put are separate steps, so two threads may both see Absent and both
                // store a table. The later put replaces the earlier one, which is why the test
                // checks the number of entries and not which table won.
                ReferenceLookup const cached = context.reference_cache_get(key);
                if (cached.state == CachedReference::Absent) context.reference_cache_put(key, fake_table());
            }
        });
    }
    for (std::thread& reader : readers) reader.join();

    // Eight threads may miss "Flag" together, yet the maker may run only once: get_or_make has to
    // keep the others waiting or let them find the first result.
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(context.interned_texts().size(), names.size());
    EXPECT_EQ(context.reference_cache().size(), names.size() * 5);
    for (std::size_t t = 0; t < interned.size(); ++t) {
        for (std::size_t round = 0; round < interned[t].size(); ++round) {
            // Each round pushed one text, so the index gives back the name: thread 2 in round 3
            // interned names[(3 + 2) % 4], which is "orvix:general".
            EXPECT_EQ(*interned[t][round], names[(round + t) % names.size()]);
        }
    }
}

// ---- Structural hash and comparison

TEST(SchemaStoreDocumentHash, feeds_type_and_payload_little_endian) {
    OwnedNode root;
    Detail::value_set_type(root.get(), OrvixSrv::ValueType::Struct);
    ValueNode* list = Detail::map_emplace(root.get(), "k");
    Detail::value_set_type(list, OrvixSrv::ValueType::Vector);
    Detail::value_set_bool(Detail::vector_push_null(list), true);
    Detail::value_set_int32(Detail::vector_push_null(list), -2);
    Detail::value_set_double(Detail::vector_push_null(list), 1.0);
    Detail::value_set_string(Detail::vector_push_null(list), "x", 1);
    Detail::vector_push_null(list);

    // Every piece is built with an explicit length because the literals contain NUL bytes. Counts
    // and lengths take 8 bytes, low byte first; -2 becomes fe ff ff ff, and 1.0 is the bit pattern
    // 3ff0000000000000 written from its low end. The text "x" is counted as 2, since its
    // terminator is hashed too.
    std::string const expected = std::string("\x06\x00", 2) +                    // Struct: shared type byte, kind 0
                                 std::string("\x01\0\0\0\0\0\0\0", 8) +          // one member
                                 std::string("\x01\0\0\0\0\0\0\0", 8) + "k" +    // key length and bytes
                                 std::string("\x05\x05\0\0\0\0\0\0\0", 9) +      // Vector of 5
                                 std::string("\x01\x01", 2) +                    // Bool true
                                 std::string("\x02\xfe\xff\xff\xff", 5) +        // Int -2
                                 std::string("\x03\0\0\0\0\0\0\xf0\x3f", 9) +    // Double 1.0
                                 std::string("\x04\x02\0\0\0\0\0\0\0x\0", 11) +  // stored text with its NUL
                                 std::string("\x00", 1);                         // Null
    bool ok = false;
    EXPECT_EQ(hash_bytes(root.get(), &ok), expected);
    EXPECT_TRUE(ok);

    // Changing only the code turns the Struct into a Map over the same members. The leading type
    // byte stays 6 and the kind byte after it goes from 0 to 1, which is all that separates the
    // two streams.
    root->type_code = Detail::kCodeMap;
    std::string as_map = expected;
    as_map[1] = '\x01';
    EXPECT_EQ(hash_bytes(root.get()), as_map);
}

TEST(SchemaStoreDocumentHash, hash_and_equality_agree) {
    struct Case {
        std::string_view left;
        std::string_view right;
        bool equal;
    };
    // Numbers are compared by type and bits, not by value: 1 and 1.0 differ, and so do 0.0 and
    // -0.0, although they are equal as doubles.
    Case const cases[] = {
        {R"({"b": 1, "a": [true, null, "t"]})", R"({"a": [true, null, "t"], "b": 1})", true},  // nodes sort members
        {R"({"a": 1})", R"({"a": 1.0})", false},
        {R"({"a": 0.0})", R"({"a": -0.0})", false},
        {R"({"a": 1.5})", R"({"a": 1.5})", true},
        {R"({"a": "x"})", R"({"a": "y"})", false},
        {R"({"a": "x"})", R"({"a": "xx"})", false},
        {R"({"a": "x"})", R"({"b": "x"})", false},
        {R"([1])", R"([1, 1])", false},
        {R"([[]])", R"([{}])", false},
        {R"({})", R"([])", false},
        {R"({"a": {}})", R"({"a": null})", false},
        {R"(true)", R"(false)", false},
        {R"(null)", R"(null)", true},
    };
    for (Case const& c : cases) {
        OwnedNode left = parse(c.left);
        OwnedNode right = parse(c.right);
        EXPECT_EQ(nodes_equal(left.get(), right.get()), c.equal) << c.left << " / " << c.right;
        EXPECT_EQ(nodes_equal(right.get(), left.get()), c.equal) << c.right << " / " << c.left;
        // Equal documents must feed equal bytes, or a cache lookup by hash would miss them. The
        // reverse can be demanded here only because the raw stream is compared instead of a
        // digest.
        EXPECT_EQ(hash_bytes(left.get()) == hash_bytes(right.get()), c.equal) << c.left << " / " << c.right;
    }

    // Map and Struct hold the same members but are different documents.
    OwnedNode object = parse(R"({"a": 1})");
    OwnedNode map = parse(R"({"a": 1})");
    map->type_code = Detail::kCodeMap;
    EXPECT_FALSE(nodes_equal(object.get(), map.get()));
    EXPECT_NE(hash_bytes(object.get()), hash_bytes(map.get()));

    OwnedNode nan_left, nan_right;
    Detail::value_set_double(nan_left.get(), std::numeric_limits<double>::quiet_NaN());
    Detail::value_set_double(nan_right.get(), std::numeric_limits<double>::quiet_NaN());
    // A NaN never equals itself as a double, so this passes only because the comparison looks at
    // the stored bits.
    EXPECT_TRUE(nodes_equal(nan_left.get(), nan_right.get()));
}

TEST(SchemaStoreDocumentHash, refuses_types_beyond_struct) {
    using Set = void (*)(ValueNode*);
    Set const setters[] = {
        [](ValueNode* n) { Detail::value_set_binary(n, "b", 1); },
        [](ValueNode* n) { Detail::value_set_int64(n, 1); },
        [](ValueNode* n) { Detail::value_set_datetime(n, 1); },
        [](ValueNode* n) { Detail::value_set_timespan(n, 1); },
        [](ValueNode* n) { Detail::value_set_uint64(n, 1); },
        [](ValueNode* n) { Detail::value_set_uint32(n, 1); },
        [](ValueNode* n) { Detail::value_set_type(n, OrvixSrv::ValueType::Message); },
    };
    for (std::size_t i = 0; i < std::size(setters); ++i) {
        // Deep inside a document as well as at its top.
        OwnedNode document = parse(R"({"a": {"b": [1, null]}})");
        // Index 1 is the null inside "b", three containers down, so the refusal has to travel back
        // up through a vector and two objects.
        ValueNode* slot = Detail::vector_element_at(Detail::map_get(Detail::map_get(document.get(), "a"), "b"), 1);
        setters[i](slot);
        bool ok = true;
        hash_bytes(document.get(), &ok);
        EXPECT_FALSE(ok) << "setter " << i;
        // Even the same pointer on both sides is not equal to itself here, so a shortcut on
        // identical addresses would break the rule that refused types never match.
        EXPECT_FALSE(nodes_equal(document.get(), document.get())) << "setter " << i;
        hash_bytes(slot, &ok);
        EXPECT_FALSE(ok) << "setter " << i;
    }

    // A String-typed node without text storage cannot be hashed; two of them compare equal.
    OwnedNode textless;
    // Only the code is set, so the node claims to be a string but has no text behind it, unlike
    // the empty string made below, which does have storage.
    textless->type_code = Detail::kCodeString;
    bool ok = true;
    hash_bytes(textless.get(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(nodes_equal(textless.get(), textless.get()));
    OwnedNode text;
    Detail::value_set_string(text.get(), "", 0);
    EXPECT_FALSE(nodes_equal(textless.get(), text.get()));

    RecordingHasher hasher;
    EXPECT_FALSE(document_hash(nullptr, hasher));
    EXPECT_TRUE(nodes_equal(nullptr, nullptr));
    EXPECT_FALSE(nodes_equal(nullptr, text.get()));
}

TEST(SchemaStoreDocumentHash, depth_limit_is_128_levels_below_the_top) {
    // The helper counts the innermost Null, so limit + 1 places it exactly `limit` levels below
    // the top, the deepest position accepted; limit + 2 puts it one level further down.
    OwnedNode deepest_allowed = nested_vector_node(kDocumentDepthLimit + 1);
    OwnedNode too_deep = nested_vector_node(kDocumentDepthLimit + 2);
    OwnedNode too_deep_copy = nested_vector_node(kDocumentDepthLimit + 2);

    bool ok = false;
    hash_bytes(deepest_allowed.get(), &ok);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(nodes_equal(deepest_allowed.get(), deepest_allowed.get()));

    hash_bytes(too_deep.get(), &ok);
    EXPECT_FALSE(ok);
    // Two separate trees of the same shape are compared, so the answer comes from the depth and
    // not from any difference in content.
    EXPECT_FALSE(nodes_equal(too_deep.get(), too_deep_copy.get()));
}

}  // namespace
