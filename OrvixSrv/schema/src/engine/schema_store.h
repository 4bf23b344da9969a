#pragma once

// The tables of a schema store: one document per namespace, the set of built-in definitions, the three caches
// of compiled results, the interned namespace ids and domains, and the two generation counters that tell the
// caches and every compiled schema when the registry changed. Registration and compilation change these
// tables; reference resolution and the compiler read them.
//
// The whole context is guarded by the store's reader/writer lock, which the caller holds. Readers may compile
// at the same time, so each cache and the interned-text set carry a reader/writer lock of their own. Lock
// order: the store lock first, then at most one cache or set lock at a time; no cache lock is held while
// compiling. An allocation failure ends the process, as everywhere in the engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Helper/server_names.h"
#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Schema {

using Detail::ValueNode;

// The compiled form of a schema; the compiler defines it. The store only holds and hands out references.
struct CompiledNodeTable;
using CompiledNodeTableRef = std::shared_ptr<CompiledNodeTable const>;

// The domain of the server itself: its definitions keep their plain names.
using OrvixSrv::kServerDomain;

// Separates the namespace id from the definition name in built-in and definition-cache keys.
inline constexpr char kKeySeparator = '\x01';

// ---- Shared nodes and texts.
// A value tree shared by reference counting. Once a second holder exists it is never changed again; an
// aliasing pointer (std::shared_ptr's aliasing constructor) may point at any node inside it and keeps the
// whole tree alive.
using SharedNode = std::shared_ptr<ValueNode const>;
// A namespace document held by the namespaces map. It may be changed in place only while the map is its
// only holder (use_count() == 1, checked under the store's write lock); otherwise it is copied first.
using NamespaceDocument = std::shared_ptr<ValueNode>;

// A new shared tree holding a deep copy of `from` (Null for a null pointer).
NamespaceDocument make_shared_copy(ValueNode const* from) noexcept;
// A new shared tree that takes over `from`, which becomes Null.
NamespaceDocument make_shared_moved(ValueNode* from) noexcept;

using SharedText = std::shared_ptr<std::string const>;

// Text-keyed hash maps look up by std::string_view without building a key string.
struct TextKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// ---- Names and keys.
// The name under which a definition of `domain` is stored: plain for the server domain (or none), else
// domain, "-", name.
std::string qualified_name(std::string_view domain, std::string_view name);
// namespace id, U+0001, qualified name.
std::string builtin_key(std::string_view namespace_id, std::string_view qualified);
// namespace id, U+0001, the definition name exactly as the reference spells it.
std::string definition_cache_key(std::string_view namespace_id, std::string_view name);
// namespace id, "#", JSON pointer.
std::string reference_cache_key(std::string_view namespace_id, std::string_view pointer);

struct SplitReference {
    std::string_view namespace_id;  // into the reference text or the default id
    std::string_view name;          // into the reference text
};
// Splits a definition reference ("ns#/definitions/Name", "#/definitions/Name", "ns#/Name" or a bare "Name")
// into its namespace id and definition name. The results view the two arguments.
SplitReference split_reference(std::string_view default_namespace_id, std::string_view reference) noexcept;

// ---- Caches.
// A text-keyed cache that is valid only for the compile generation at which it was last emptied; its next
// user empties it when the store's compile generation has moved on. Bound: one entry per distinct key used
// within one compile generation; every effective change of the store starts a new one, and nothing else
// evicts entries.
template <typename V>
class GenerationCache {
public:
    // The entry under `key`; none when absent or when the cache belongs to another generation.
    std::optional<V> get(std::string_view key, uint32_t compile_generation) const noexcept {
        std::shared_lock guard(entries_lock_);
        if (generation_ != compile_generation) return std::nullopt;
        auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        return found->second;
    }

    // Stores `value` under `key`, replacing an older entry.
    void put(std::string_view key, V value, uint32_t compile_generation) noexcept {
        std::unique_lock guard(entries_lock_);
        renew(compile_generation);
        auto found = entries_.find(key);
        if (found != entries_.end()) {
            found->second = std::move(value);
        } else {
            entries_.emplace(std::string(key), std::move(value));
        }
    }

    // The entry under `key`; when there is none, `make` runs under the write lock (so that two readers
    // filling the same key look it up once) and what it gives is stored. `make` must take no cache lock.
    template <typename Make>
    std::optional<V> get_or_make(std::string_view key, uint32_t compile_generation, Make&& make) {
        std::unique_lock guard(entries_lock_);
        renew(compile_generation);
        auto found = entries_.find(key);
        if (found != entries_.end()) return found->second;
        std::optional<V> made = make();
        if (made) entries_.insert_or_assign(std::string(key), *made);
        return made;
    }

    // Empties the cache and makes it belong to `compile_generation`.
    void reset(uint32_t compile_generation) noexcept {
        std::unique_lock guard(entries_lock_);
        entries_.clear();
        generation_ = compile_generation;
    }

    uint32_t generation() const noexcept {
        std::shared_lock guard(entries_lock_);
        return generation_;
    }

    std::size_t size() const noexcept {
        std::shared_lock guard(entries_lock_);
        return entries_.size();
    }

private:
    void renew(uint32_t compile_generation) noexcept {
        if (generation_ == compile_generation) return;
        entries_.clear();
        generation_ = compile_generation;
    }

    mutable std::shared_mutex entries_lock_;
    std::unordered_map<std::string, V, TextKeyHash, std::equal_to<>> entries_;
    uint32_t generation_ = 0;
};

// A compiled document as the document cache keeps it.
struct DocumentCacheEntry {
    SharedText namespace_id;
    SharedText domain;
    SharedNode document;
    CompiledNodeTableRef table;
    uint32_t root = 0;
};

// Compiled documents by their structural hash. Equal hashes are told apart by the namespace id, the domain
// and a structural comparison of the documents; the first matching entry wins. Bound: one entry per document
// compiled within one compile generation, as for GenerationCache.
class DocumentCache {
public:
    std::optional<DocumentCacheEntry> find(uint64_t hash, uint32_t compile_generation, std::string_view namespace_id,
                                           std::string_view domain, ValueNode const* document) const noexcept;
    void append(uint64_t hash, uint32_t compile_generation, DocumentCacheEntry entry) noexcept;
    void reset(uint32_t compile_generation) noexcept;
    uint32_t generation() const noexcept;
    std::size_t size() const noexcept;  // entries over all hashes

private:
    mutable std::shared_mutex entries_lock_;
    std::unordered_map<uint64_t, std::vector<DocumentCacheEntry>> entries_;
    uint32_t generation_ = 0;
};

// Namespace ids and domain names of compiled schemas, one shared copy per text. The set only grows: it holds
// the few ids and domains that the server's configuration and symbol schemas use.
class InternedTexts {
public:
    SharedText intern(std::string_view text) noexcept;
    std::size_t size() const noexcept;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return TextKeyHash{}(text); }
        std::size_t operator()(SharedText const& text) const noexcept { return TextKeyHash{}(*text); }
    };
    struct Equal {
        using is_transparent = void;
        static std::string_view view(std::string_view text) noexcept { return text; }
        static std::string_view view(SharedText const& text) noexcept { return *text; }
        template <typename A, typename B>
        bool operator()(A const& a, B const& b) const noexcept {
            return view(a) == view(b);
        }
    };

    mutable std::shared_mutex texts_lock_;
    std::unordered_set<SharedText, Hash, Equal> texts_;
};

// What the reference cache knows about one key.
enum class CachedReference : uint8_t { Absent, Failed, Compiled };
struct ReferenceLookup {
    CachedReference state = CachedReference::Absent;
    CompiledNodeTableRef table;  // set for Compiled
};

// ---- The context.
class SchemaContext {
public:
    using NamespaceMap = std::unordered_map<std::string, NamespaceDocument, TextKeyHash, std::equal_to<>>;
    using BuiltinSet = std::unordered_set<std::string, TextKeyHash, std::equal_to<>>;

    SchemaContext() = default;
    SchemaContext(SchemaContext const&) = delete;
    SchemaContext& operator=(SchemaContext const&) = delete;

    // The tables themselves, for registration (store write lock) and lookups (read lock).
    NamespaceMap& namespaces() noexcept { return namespaces_; }
    NamespaceMap const& namespaces() const noexcept { return namespaces_; }
    BuiltinSet& builtin_definitions() noexcept { return builtin_definitions_; }
    BuiltinSet const& builtin_definitions() const noexcept { return builtin_definitions_; }
    GenerationCache<SharedNode>& definition_cache() noexcept { return definition_cache_; }
    GenerationCache<CompiledNodeTableRef>& reference_cache() noexcept { return reference_cache_; }
    DocumentCache& document_cache() noexcept { return document_cache_; }
    DocumentCache const& document_cache() const noexcept { return document_cache_; }
    InternedTexts& interned_texts() noexcept { return interned_texts_; }

    // Both move together; only registration changes them, under the store's write lock.
    uint32_t store_generation() const noexcept { return store_generation_; }
    uint32_t compile_generation() const noexcept { return compile_generation_; }
    void set_generations(uint32_t store_generation, uint32_t compile_generation) noexcept {
        store_generation_ = store_generation;
        compile_generation_ = compile_generation;
    }

    // The document of a namespace, shared, or null.
    SharedNode namespace_document(std::string_view namespace_id) const noexcept;
    // The same without taking a reference; valid while the store lock is held.
    ValueNode const* namespace_document_node(std::string_view namespace_id) const noexcept;

    // Whether namespace id, U+0001 and `name` (taken as passed, not qualified) is a built-in key.
    bool is_builtin_definition(std::string_view namespace_id, std::string_view name) const noexcept;

    // Only while the reference cache belongs to the current compile generation.
    ReferenceLookup reference_cache_get(std::string_view key) const noexcept;
    // A null table records that compiling the key's target failed; the compiler does not retry it while the
    // entry lives.
    void reference_cache_put(std::string_view key, CompiledNodeTableRef table) noexcept;

    SharedText intern_text(std::string_view text) noexcept { return interned_texts_.intern(text); }

private:
    NamespaceMap namespaces_;
    BuiltinSet builtin_definitions_;
    GenerationCache<SharedNode> definition_cache_;
    GenerationCache<CompiledNodeTableRef> reference_cache_;
    DocumentCache document_cache_;
    InternedTexts interned_texts_;
    uint32_t store_generation_ = 0;
    uint32_t compile_generation_ = 0;
};

// ---- Compiled schemas.
// A table compiled again because the handle's own one went stale. Queries on one handle may run on several
// threads under the store's read lock, so the slot has a lock of its own.
class RecompileSlot {
public:
    struct Contents {
        CompiledNodeTableRef table;
        uint32_t root = 0;
    };

    RecompileSlot() = default;
    // Moving hands over the contents only; the lock stays with each object. Only an owner that shares the
    // handle with nobody moves it.
    RecompileSlot(RecompileSlot&& other) noexcept : contents_(std::move(other.contents_)) {}
    RecompileSlot& operator=(RecompileSlot&& other) noexcept {
        contents_ = std::move(other.contents_);
        return *this;
    }

    // Empty when nothing was compiled again yet.
    Contents load() const noexcept {
        std::shared_lock guard(contents_lock_);
        return contents_;
    }
    // A cache beside the handle's own data, so queries on a const handle may fill it.
    void store(CompiledNodeTableRef table, uint32_t root) const noexcept {
        std::unique_lock guard(contents_lock_);
        contents_.table = std::move(table);
        contents_.root = root;
    }

private:
    mutable std::shared_mutex contents_lock_;
    mutable Contents contents_;
};

// The caller-owned handle of one compiled schema. It holds its document and compiled nodes by shared
// reference, so it stays readable after the store changes.
struct CompiledSchema {
    // The definition name for a schema compiled from a named definition; empty otherwise.
    std::string name;
    // The reference through which a sub-schema was reached, when the query that made it knows one.
    std::optional<std::string> reference;
    // The schema's node: an own copy (a tree of its own) or an aliasing reference into a shared tree.
    SharedNode schema_node;
    SharedText namespace_id;  // interned
    SharedText domain;        // interned; the server domain for a named definition
    // The document in which "#" references of this schema resolve.
    SharedNode document;
    CompiledNodeTableRef table;
    uint32_t root = 0;
    RecompileSlot recompile;
    bool named_definition = false;
};

}  // namespace OrvixSrv::Schema
