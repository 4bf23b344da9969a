/*
 * Keeps the definitions of each namespace in the store and turns schema documents or named
 * definitions into compiled handles. Registration flattens a document's definitions, normalises
 * copies and inserts them, and each effective change advances the generations that make older
 * compiled results stale. Compiling into the store registers first, because the document may refer
 * to its own definitions through the namespace, and undoes the registration if compilation fails.
 * Handles keep shared snapshots of their nodes, so later changes to the store never alter them; a
 * table that followed references is rebuilt on demand once its generation has passed. Callers must
 * hold the store's lock throughout.
 */
#include "engine/schema_registry.h"

#include <utility>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "engine/definition_normalisation.h"
#include "engine/node_checks.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_node.h"
#include "engine/schema_references.h"
#include "engine/schema_syntax.h"
#include "engine/schema_validation.h"
#include "engine/schema_vocabulary.h"

namespace OrvixSrv::Schema {

namespace {

constexpr char kNameSeparator = '/';
// Ends each text field in the hash, so that "ab" with "c" and "a" with "bc" feed different bytes.
// 0xFF never occurs in well-formed UTF-8, so it cannot be mistaken for part of such a text.
constexpr unsigned char kHashFieldEnd = 0xFF;

// The "definitions" member of a document when it is an object; null otherwise.
ValueNode const* definitions_of(ValueNode const* document) noexcept {
    ValueNode const* definitions = Detail::map_get(document, Keyword::kDefinitions);
    return Detail::is_map_node(definitions) ? definitions : nullptr;
}

// An effective change of the registry: every compiled result that read the store is stale from now on. The
// definition cache is left to notice the new generation on its next use.
void advance_generations(SchemaContext& store) noexcept {
    // Computed once so that the store and the two caches reset below agree on the same number.
    uint32_t const compile_generation = store.compile_generation() + 1;
    store.set_generations(store.store_generation() + 1, compile_generation);
    store.reference_cache().reset(compile_generation);
    store.document_cache().reset(compile_generation);
}

// The namespace document, copied first when anybody besides the map holds it, so that compiled schemas and
// cache entries keep the snapshot they were made from.
ValueNode* unique_document(NamespaceDocument& document) noexcept {
    // The copy replaces the map's own entry, and the other holders keep the old one. Pointers
    // taken into the document before this call may therefore belong to the old snapshot, so
    // callers must look up members again afterwards.
    if (document.use_count() > 1) document = make_shared_copy(document.get());
    return document.get();
}

std::unique_ptr<CompiledSchema> make_handle(SharedNode document, SharedText namespace_id, SharedText domain,
                                            CompiledNodeTableRef table, uint32_t root) {
    auto handle = std::make_unique<CompiledSchema>();
    // Copied before the move on the next line; the handle's node and its document are the same
    // shared node.
    handle->schema_node = document;
    handle->document = std::move(document);
    handle->namespace_id = std::move(namespace_id);
    handle->domain = std::move(domain);
    handle->table = std::move(table);
    handle->root = root;
    return handle;
}

// The definition that a name designates: the member of that name, else the walk along its "/"-parts.
ValueNode const* find_definition(ValueNode const* definitions, std::string_view name) noexcept {
    // Registered names may themselves contain "/", so the flat entry "K/M" wins over member M
    // inside K.
    if (ValueNode const* direct = Detail::map_get(definitions, name)) return direct;
    ValueNode const* at = definitions;
    std::size_t start = 0;
    while (true) {
        std::size_t const end = name.find(kNameSeparator, start);
        // For "a/b/c" the parts are "a", "b" and "c". At the last one `end` is npos, which as a
        // length takes the rest of the name.
        std::string_view const part = name.substr(start, end == std::string_view::npos ? end : end - start);
        // Checked on each round, since a part may lead to a text or an array, which has no members
        // to descend into.
        if (!Detail::is_map_node(at)) return nullptr;
        at = Detail::map_get(at, part);
        if (at == nullptr) return nullptr;
        if (end == std::string_view::npos) return at;
        start = end + 1;
    }
}

// Depth-first search of the "allOf" branches for the first usable reference, in list order. A
// "$ref" on `node` itself is not looked at, only those on its branches. The depth limit bounds the
// recursion on deeply nested lists.
std::optional<std::string> branch_reference(CompiledSchema const& schema, ValueNode const* node,
                                            std::string_view target_domain, uint32_t depth) {
    if (depth > kMaxLookupDepth) return std::nullopt;
    ValueNode const* all_of = Detail::map_get(node, Keyword::kAllOf);
    if (!Detail::is_vector_node(all_of)) return std::nullopt;
    uint64_t const count = Detail::vector_end(all_of);
    for (uint64_t i = 0; i < count; ++i) {
        ValueNode const* element = Detail::vector_element_at(all_of, i);
        if (std::optional<std::string_view> text = schema_text(Detail::map_get(element, Keyword::kRef))) {
            std::string qualified = reference_for_domain(schema, *text, target_domain);
            // An empty text counts as no reference, so the search goes on with the branch's own
            // "allOf".
            if (!qualified.empty()) return qualified;
        }
        if (auto nested = branch_reference(schema, element, target_domain, depth + 1)) return nested;
    }
    return std::nullopt;
}

}  // namespace

// ---- Structural hash

std::optional<uint64_t> structural_document_hash(std::string_view namespace_id, std::string_view domain,
                                                 ValueNode const* document) noexcept {
    // Fixed seeds keep the hash a function of the input alone, so equal documents meet in the
    // document cache.
    DocumentHasher hasher(0, 0);
    hasher.write(namespace_id.data(), namespace_id.size());
    hasher.write(&kHashFieldEnd, 1);
    hasher.write(domain.data(), domain.size());
    hasher.write(&kHashFieldEnd, 1);
    // Without a hash compile_document neither reads nor fills the cache, but still compiles.
    if (!document_hash(document, hasher)) return std::nullopt;
    return hasher.finish();
}

// ---- Registration

std::optional<std::string> register_document_definitions(SchemaContext& store, std::string_view namespace_id,
                                                         std::string_view domain, ValueNode const* document,
                                                         bool builtin) noexcept {
    ValueNode const* found = definitions_of(document);
    // Having nothing to register is success; a returned name means that a builtin definition
    // refused the registration.
    if (found == nullptr) return std::nullopt;
    // Work on a copy: the caller's document may be a node that the registration itself changes.
    OwnedNode const definitions = OwnedNode::clone_of(found);

    struct Entry {
        std::string name;
        // Points into the `definitions` copy above, which must outlive the entries.
        ValueNode const* node;
    };
    std::vector<Entry> entries;
    for (uint64_t i = 0; auto member = member_at(definitions.get(), i); ++i) {
        // An ill-formed name drops the whole member, including the nested entries it would have
        // given.
        if (!utf8_is_valid(member->name)) continue;
        entries.push_back({std::string(member->name), member->value});
        if (!Detail::is_map_node(member->value)) continue;
        // Flattens one level only. {"a": {"type": "object", "properties": {}}} gives the entries
        // "a" and "a/properties"; "type" gives none because its value is not an object. Deeper
        // names are reached by the walk in find_definition.
        for (uint64_t j = 0; auto inner = member_at(member->value, j); ++j) {
            if (!Detail::is_map_node(inner->value) || !utf8_is_valid(inner->name)) continue;
            std::string name(member->name);
            name.push_back(kNameSeparator);
            name.append(inner->name);
            entries.push_back({std::move(name), inner->value});
        }
    }

    // All names are checked before the first one is added, so a refusal leaves the store
    // untouched. compile_into_store relies on this when it returns a refusal without restoring
    // anything.
    if (!builtin) {
        for (Entry const& entry : entries) {
            std::string qualified = qualified_name(domain, entry.name);
            if (store.builtin_definitions().contains(builtin_key(namespace_id, qualified))) return qualified;
        }
    }
    for (Entry const& entry : entries) add_definition(store, namespace_id, domain, entry.name, entry.node, builtin);
    return std::nullopt;
}

bool add_definition(SchemaContext& store, std::string_view namespace_id, std::string_view domain, std::string_view name,
                    ValueNode const* node, bool builtin) noexcept {
    std::string const qualified = qualified_name(domain, name);
    std::string key = builtin_key(namespace_id, qualified);
    if (!builtin && store.builtin_definitions().contains(key)) return false;
    // Normalising changes the node in place, so it works on a copy. It comes before the insertion
    // so that the normalised form is what gets compared and stored.
    OwnedNode prepared = OwnedNode::clone_of(node);
    normalise_for_namespace(prepared.get(), namespace_id, domain, kDefinitionNormaliseOptions);
    if (builtin) store.builtin_definitions().insert(std::move(key));
    insert_definition(store, namespace_id, qualified, std::move(prepared));
    return true;
}

void insert_definition(SchemaContext& store, std::string_view namespace_id, std::string_view qualified,
                       OwnedNode prepared) noexcept {
    auto& namespaces = store.namespaces();
    auto found = namespaces.find(namespace_id);
    // Stays false for a new namespace or a new name, so both count as a change.
    bool equal = false;
    if (found != namespaces.end()) {
        // The comparison has to come before the insertion, which overwrites the old value.
        ValueNode const* old = Detail::map_get(definitions_of(found->second.get()), qualified);
        equal = old != nullptr && values_equal(old, prepared.get());
    } else {
        OwnedNode document = empty_struct();
        found = namespaces.emplace(std::string(namespace_id), make_shared_moved(document.get())).first;
    }

    ValueNode* document = unique_document(found->second);
    ValueNode* definitions = Detail::map_get(document, Keyword::kDefinitions);
    // A "definitions" member that is absent or not an object is replaced by an empty one.
    if (!Detail::is_map_node(definitions)) {
        OwnedNode fresh = empty_struct();
        definitions = member_insert(document, Keyword::kDefinitions, fresh.get());
    }
    member_insert(definitions, qualified, prepared.get());
    // Storing an equal definition again keeps the generations, so compiled results and cache
    // entries stay usable.
    if (!equal) advance_generations(store);
}

bool remove_definition(SchemaContext& store, std::string_view namespace_id, std::string_view name) noexcept {
    // `name` is taken as the full stored name, with any domain qualification already in it;
    // builtin definitions cannot be removed one by one.
    if (store.is_builtin_definition(namespace_id, name)) return false;
    auto found = store.namespaces().find(namespace_id);
    if (found == store.namespaces().end()) return false;
    // Look before copying: a name that is not there must not cost a copy of a shared document.
    if (Detail::map_get(definitions_of(found->second.get()), name) == nullptr) return false;
    // May put a new copy into the map, so "definitions" is looked up again below instead of
    // reusing the earlier result.
    ValueNode* document = unique_document(found->second);
    if (Detail::map_remove(Detail::map_get(document, Keyword::kDefinitions), name) != Detail::kChangeDone) return false;
    advance_generations(store);
    return true;
}

void remove_namespace(SchemaContext& store, std::string_view namespace_id) noexcept {
    auto found = store.namespaces().find(namespace_id);
    if (found != store.namespaces().end()) store.namespaces().erase(found);
    // The separator is part of the prefix so that removing "app" leaves the keys of "app2" alone.
    std::string prefix(namespace_id);
    prefix.push_back(kKeySeparator);
    std::erase_if(store.builtin_definitions(), [&](std::string const& key) { return key.starts_with(prefix); });
    // Done even when the store held no such namespace.
    advance_generations(store);
}

// ---- Compilation

CompileResult compile_document(SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                               ValueNode const* document) noexcept {
    // The namespace and domain belong to the hash because the same document may resolve its
    // references differently under another one.
    std::optional<uint64_t> const hash = structural_document_hash(namespace_id, domain, document);
    if (hash) {
        std::optional<DocumentCacheEntry> cached =
            store.document_cache().find(*hash, store.compile_generation(), namespace_id, domain, document);
        if (cached) {
            return make_handle(std::move(cached->document), std::move(cached->namespace_id), std::move(cached->domain),
                               std::move(cached->table), cached->root);
        }
    }

    // A cache hit skips this check, since documents are cached only after passing it and
    // compiling.
    SyntaxErrorSlot slot;
    check_schema_syntax(document, "", slot);
    if (!slot.empty()) return EngineError{slot.error()->message, slot.error()->kind};

    // The shared copy is what gets compiled, so that the table and the handle come from the same nodes.
    SharedNode const shared = make_shared_copy(document);
    CompileFailure failure = CompileFailure::Failed;
    // The shared copy serves both as the schema to compile and as the current document, so its "#"
    // references are tried inside it first.
    CompiledNodeTableRef table = compile_schema(store, shared.get(), shared.get(), namespace_id, failure);
    if (!table && failure == CompileFailure::ReferenceChainTooLong) {
        return EngineError{std::string(ValidationText::kReferenceRecursion), kErrorKindRecursion};
    }
    if (!table) return EngineError{std::string(kSchemaNotCompiledText), kErrorKindCompile};

    SharedText namespace_text = store.intern_text(namespace_id);
    SharedText domain_text = store.intern_text(domain);
    // Read here because the table is moved into the handle in the last statement.
    uint32_t const root = table->root;
    if (hash) {
        store.document_cache().append(*hash, store.compile_generation(),
                                      DocumentCacheEntry{namespace_text, domain_text, shared, table, root});
    }
    return make_handle(shared, std::move(namespace_text), std::move(domain_text), std::move(table), root);
}

// Works as a transaction: after a refusal or a failed compile the namespace, builtin names and
// generations are as they were before the call.
StoreCompileResult compile_into_store(SchemaContext& store, std::string_view namespace_id, std::string_view domain,
                                      ValueNode const* document, bool builtin) noexcept {
    // Holding the old document also makes registration copy it instead of changing it in place.
    NamespaceDocument const saved_document = [&]() -> NamespaceDocument {
        auto found = store.namespaces().find(namespace_id);
        return found != store.namespaces().end() ? found->second : nullptr;
    }();
    uint32_t const saved_store_generation = store.store_generation();
    uint32_t const saved_compile_generation = store.compile_generation();
    // Copied only for builtin registration, the only kind that adds to this set.
    std::optional<SchemaContext::BuiltinSet> saved_builtins;
    if (builtin) saved_builtins = store.builtin_definitions();

    if (std::optional<std::string> refused =
            register_document_definitions(store, namespace_id, domain, document, builtin)) {
        return BuiltinRefusal{std::move(*refused)};
    }

    CompileResult compiled = compile_document(store, namespace_id, domain, document);
    // On success the registered definitions stay in the store.
    if (auto* handle = std::get_if<std::unique_ptr<CompiledSchema>>(&compiled)) return std::move(*handle);

    if (saved_document) {
        store.namespaces().insert_or_assign(std::string(namespace_id), saved_document);
    } else {
        // The namespace did not exist before, so registration may have created it.
        store.namespaces().erase(std::string(namespace_id));
    }
    if (saved_builtins) store.builtin_definitions() = std::move(*saved_builtins);
    // Setting the old numbers back keeps tables compiled before the call current.
    store.set_generations(saved_store_generation, saved_compile_generation);
    // Whatever the failed compile put into the caches was made from the undone registration.
    store.definition_cache().reset(saved_compile_generation);
    store.reference_cache().reset(saved_compile_generation);
    return std::get<EngineError>(std::move(compiled));
}

// Compiles a definition already in the store; null when the name leads nowhere or does not
// compile.
std::unique_ptr<CompiledSchema> compile_named_definition(SchemaContext& store, std::string_view default_namespace_id,
                                                         std::string_view reference) noexcept {
    SplitReference const split = split_reference(default_namespace_id, reference);
    std::string const key = definition_cache_key(split.namespace_id, split.name);
    // Read once so that both cache calls below ask for the same generation.
    uint32_t const generation = store.compile_generation();

    std::optional<SharedNode> definition = store.definition_cache().get(key, generation);
    if (!definition) {
        definition = store.definition_cache().get_or_make(key, generation, [&]() -> std::optional<SharedNode> {
            ValueNode const* found =
                find_definition(definitions_of(store.namespace_document_node(split.namespace_id)), split.name);
            if (found == nullptr) return std::nullopt;
            // A copy of its own, so the handle's definition does not depend on the namespace
            // document staying in the store.
            return SharedNode(make_shared_copy(found));
        });
        if (!definition) return nullptr;
    }

    // Compiled after the definition cache's lock is released: the compiler takes the reference cache's.
    std::string pointer(kDefinitionsPointer);
    pointer.append(split.name);
    std::vector<std::string> keys_in_progress;
    CompiledNodeTableRef table = compile_definition_cached(store, split.namespace_id, pointer, keys_in_progress);
    if (!table) return nullptr;

    uint32_t const root = table->root;
    // The handle gets the server's domain, so reference_for_domain later answers with the
    // namespace id followed by the reference.
    auto handle = make_handle(std::move(*definition), store.intern_text(split.namespace_id),
                              store.intern_text(kServerDomain), std::move(table), root);
    handle->name = std::string(split.name);
    handle->named_definition = true;
    return handle;
}

OwnedNode namespace_to_value(SchemaContext const& store, std::string_view namespace_id,
                             uint32_t engine_flags) noexcept {
    OwnedNode result = empty_struct();
    OwnedNode listed = empty_struct();
    // The inserted member is filled through this pointer, so "definitions" is present even when
    // nothing is listed.
    ValueNode* definitions = member_insert(result.get(), Keyword::kDefinitions, listed.get());
    ValueNode const* stored = definitions_of(store.namespace_document_node(namespace_id));
    for (uint64_t i = 0; auto member = member_at(stored, i); ++i) {
        // "K/M" entries are the members of K, listed with it.
        if (member->name.find(kNameSeparator) != std::string_view::npos || !utf8_is_valid(member->name)) continue;
        // The stored document may be shared with compiled handles, so normalising must not touch
        // it.
        OwnedNode copy = OwnedNode::clone_of(member->value);
        normalise_for_namespace(copy.get(), namespace_id, kServerDomain, engine_flags | kDefinitionNormaliseOptions);
        member_insert(definitions, member->name, copy.get());
    }
    return result;
}

std::optional<CompiledRef> compiled_node_of(SchemaContext& store, CompiledSchema const& schema) noexcept {
    auto const current = [&](CompiledNodeTableRef const& table) {
        // A table without references depends on its own nodes alone and never goes stale. One with
        // references compiled at generation 7 is refused once the store is at 8, because a target
        // may have changed.
        return table && (!table->uses_references || table->compile_generation == store.compile_generation());
    };
    if (current(schema.table)) return CompiledRef{schema.table, schema.root};

    // Tried after the handle's own table, which is never replaced; a recompiled one lives in this
    // slot.
    RecompileSlot::Contents cached = schema.recompile.load();
    if (current(cached.table)) return CompiledRef{std::move(cached.table), cached.root};

    std::string_view const namespace_id = schema.namespace_id ? std::string_view(*schema.namespace_id) : "";
    // A handle without a document resolves "#" references against the namespace's present
    // document.
    ValueNode const* document = schema.document ? schema.document.get() : store.namespace_document_node(namespace_id);
    CompiledNodeTableRef table = compile_schema(store, schema.schema_node.get(), document, namespace_id);
    if (!table) return std::nullopt;
    // The slot is the handle's cache, filled by readers; refreshing it does not change what the handle
    // describes.
    schema.recompile.store(table, table->root);
    NodeIndex const root = table->root;
    return CompiledRef{std::move(table), root};
}

// ---- Reference texts for another domain

std::string reference_for_domain(CompiledSchema const& schema, std::string_view reference,
                                 std::string_view target_domain) {
    std::string_view const namespace_id = schema.namespace_id ? std::string_view(*schema.namespace_id) : "";
    std::string_view const domain = schema.domain ? std::string_view(*schema.domain) : "";
    // Tested before the target domain, so these references always carry the namespace:
    // "#/definitions/T" in "app" becomes "app#/definitions/T".
    if (domain == kServerDomain) {
        std::string text(namespace_id);
        text.append(reference);
        return text;
    }
    // Within the same domain the text is already right as written.
    if (target_domain == domain) return std::string(reference);
    // Remembered before the prefix is cut off, so that definition_reference puts "definitions/"
    // back only for references that came with it.
    bool const has_prefix = reference.starts_with(kDefinitionsReference);
    if (has_prefix) reference.remove_prefix(kDefinitionsReference.size());
    return definition_reference(namespace_id, domain, reference, !has_prefix);
}

std::optional<std::string> find_branch_reference(CompiledSchema const& schema, ValueNode const* node,
                                                 std::string_view target_domain) {
    return branch_reference(schema, node, target_domain, 0);
}

}  // namespace OrvixSrv::Schema
