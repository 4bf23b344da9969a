/*
 * Turns namespace ids, domains and reference texts into lookup keys, and answers lookups in the
 * store's tables and caches. A reference is first split into a namespace id and a name, and the
 * key builders join such parts into one text for a map or set. Cached results count only for the
 * compile generation they were stored under: a lookup with another generation misses, and the next
 * write drops the old entries. Lookups in the document cache and the interned texts share a lock,
 * while changes to them take it exclusively.
 */
#include "engine/schema_store.h"

#include "engine/document_hash.h"
#include "engine/engine_node_helpers.h"
#include "engine/node_checks.h"

namespace OrvixSrv::Schema {

namespace {

// Removed from the start of a pointer so that "#/definitions/Foo" and "#/Foo" name the same definition.
constexpr std::string_view kDefinitionsStep{"definitions/"};
constexpr char kDomainSeparator = '-';

// Reserves the exact final length, so the three appends need at most one allocation.
std::string joined_with(std::string_view first, char separator, std::string_view second) {
    std::string key;
    key.reserve(first.size() + 1 + second.size());
    key.append(first);
    key.push_back(separator);
    key.append(second);
    return key;
}

}  // namespace

NamespaceDocument make_shared_copy(ValueNode const* from) noexcept {
    auto owner = std::make_shared<OwnedNode>(OwnedNode::clone_of(from));
    // The returned pointer aims at the node but shares ownership of the OwnedNode holder, so the
    // tree lives until the last copy of the pointer is gone.
    return NamespaceDocument(owner, owner->get());
}

NamespaceDocument make_shared_moved(ValueNode* from) noexcept {
    auto owner = from != nullptr ? std::make_shared<OwnedNode>(from) : std::make_shared<OwnedNode>();
    return NamespaceDocument(owner, owner->get());
}

// With domain "d1", the name "Foo" becomes "d1-Foo"; with an empty or the server domain it stays
// "Foo".
std::string qualified_name(std::string_view domain, std::string_view name) {
    if (domain.empty() || domain == kServerDomain) return std::string(name);
    return joined_with(domain, kDomainSeparator, name);
}

std::string builtin_key(std::string_view namespace_id, std::string_view qualified) {
    return joined_with(namespace_id, kKeySeparator, qualified);
}

std::string definition_cache_key(std::string_view namespace_id, std::string_view name) {
    return joined_with(namespace_id, kKeySeparator, name);
}

std::string reference_cache_key(std::string_view namespace_id, std::string_view pointer) {
    return joined_with(namespace_id, kFragmentMark, pointer);
}

// "ns#/definitions/Foo" has its pointer start at index 2, so the id is "ns" and the rest
// "definitions/Foo" is cut to "Foo". "#/Foo" starts at 0 and takes the default id.
SplitReference split_reference(std::string_view default_namespace_id, std::string_view reference) noexcept {
    std::size_t const start = reference.find(kPointerStart);
    if (start == std::string_view::npos) {
        // "ns#" names the namespace but no definition in it: the name keeps its "#" and matches nothing.
        if (reference.size() > 1 && reference.back() == kFragmentMark) {
            return {reference.substr(0, reference.size() - 1), reference};
        }
        // A lone "#" also ends here, because the size check above demands at least one character
        // before the mark.
        return {default_namespace_id, reference};
    }
    std::string_view const namespace_id = start > 0 ? reference.substr(0, start) : default_namespace_id;
    std::string_view rest = reference.substr(start + kPointerStart.size());
    // Exactly "definitions/" leaves an empty name, which matches no definition either.
    if (rest.starts_with(kDefinitionsStep)) rest.remove_prefix(kDefinitionsStep.size());
    return {namespace_id, rest};
}

// ---- DocumentCache

std::optional<DocumentCacheEntry> DocumentCache::find(uint64_t hash, uint32_t compile_generation,
                                                      std::string_view namespace_id, std::string_view domain,
                                                      ValueNode const* document) const noexcept {
    std::shared_lock guard(entries_lock_);
    // A stale cache is only reported as a miss; clearing it would need the exclusive lock, so that
    // is left to append or reset.
    if (generation_ != compile_generation) return std::nullopt;
    auto found = entries_.find(hash);
    if (found == entries_.end()) return std::nullopt;
    for (DocumentCacheEntry const& entry : found->second) {
        // Compares the texts, not the pointers: interning can leave two live copies of one text.
        if (*entry.namespace_id == namespace_id && *entry.domain == domain &&
            nodes_equal(entry.document.get(), document)) {
            // Returns a copy whose shared pointers keep the document and table alive even if the
            // cache is emptied right after.
            return entry;
        }
    }
    return std::nullopt;
}

void DocumentCache::append(uint64_t hash, uint32_t compile_generation, DocumentCacheEntry entry) noexcept {
    std::unique_lock guard(entries_lock_);
    if (generation_ != compile_generation) {
        entries_.clear();
        generation_ = compile_generation;
    }
    // Does not look for an equal entry, so two readers that both missed the same document each add
    // one; find then returns the earlier.
    entries_[hash].push_back(std::move(entry));
}

void DocumentCache::reset(uint32_t compile_generation) noexcept {
    std::unique_lock guard(entries_lock_);
    entries_.clear();
    generation_ = compile_generation;
}

uint32_t DocumentCache::generation() const noexcept {
    std::shared_lock guard(entries_lock_);
    return generation_;
}

std::size_t DocumentCache::size() const noexcept {
    std::shared_lock guard(entries_lock_);
    std::size_t total = 0;
    for (auto const& [hash, list] : entries_) total += list.size();
    return total;
}

// ---- InternedTexts

SharedText InternedTexts::intern(std::string_view text) noexcept {
    {
        // The inner block releases the shared lock before the exclusive one is requested; a
        // std::shared_mutex cannot be upgraded, and asking for both on one thread could deadlock.
        std::shared_lock guard(texts_lock_);
        auto found = texts_.find(text);
        if (found != texts_.end()) return *found;
    }
    auto made = std::make_shared<std::string const>(text);
    std::unique_lock guard(texts_lock_);
    // Another reader may have interned an equal text meanwhile; the newer copy takes its place, and holders of
    // the older one keep it alive.
    auto found = texts_.find(text);
    // The erase is needed because insert leaves the set unchanged when an equal text is present,
    // and the returned copy would then not be the stored one.
    if (found != texts_.end()) texts_.erase(found);
    texts_.insert(made);
    return made;
}

std::size_t InternedTexts::size() const noexcept {
    std::shared_lock guard(texts_lock_);
    return texts_.size();
}

// ---- SchemaContext

SharedNode SchemaContext::namespace_document(std::string_view namespace_id) const noexcept {
    auto found = namespaces_.find(namespace_id);
    if (found == namespaces_.end()) return nullptr;
    // The result counts as another holder, so while it lives the document's use count is above 1
    // and registration must copy before changing it.
    return found->second;
}

ValueNode const* SchemaContext::namespace_document_node(std::string_view namespace_id) const noexcept {
    auto found = namespaces_.find(namespace_id);
    return found != namespaces_.end() ? found->second.get() : nullptr;
}

bool SchemaContext::is_builtin_definition(std::string_view namespace_id, std::string_view name) const noexcept {
    return builtin_definitions_.contains(builtin_key(namespace_id, name));
}

// Two levels of emptiness are told apart: no optional means Absent, whether the key is missing or
// the cache is of another generation, while an optional holding a null table means Failed.
ReferenceLookup SchemaContext::reference_cache_get(std::string_view key) const noexcept {
    std::optional<CompiledNodeTableRef> cached = reference_cache_.get(key, compile_generation_);
    if (!cached) return {};
    if (!*cached) return {CachedReference::Failed, nullptr};
    return {CachedReference::Compiled, std::move(*cached)};
}

void SchemaContext::reference_cache_put(std::string_view key, CompiledNodeTableRef table) noexcept {
    reference_cache_.put(key, std::move(table), compile_generation_);
}

}  // namespace OrvixSrv::Schema
