#pragma once

// The live object of one configured runtime, held by shared pointer in the extension's registry and by every
// piece of work busy with the runtime. It bundles the runtime's settings and key, the caches of its symbols and
// data types with their snapshots, the path sets that answer the access rules (hidden, whitelisted, read-only),
// the cache of resolved paths, what the device has shown it cannot do, and three locks:
//
// - the symbol lock (reader-writer): taken shared by requests that use the symbol information and exclusively
//   while it is replaced. It is the one lock a rebuilt generation shares with the one it replaces, so work that
//   still holds the old generation's lock excludes work on the new one;
// - the path-set mutex, which guards the four path sets;
// - the settings mutex, which guards settings and key.
// The last two are new in each generation. An access rule reads the settings before it takes the path-set
// mutex, so the two are never held together. Each cache has its own mutex (`SharedObjectMap`).
//
// The code page, the two capability flags, the reloading flag, the pinned flag and the reload duration are
// atomics, read and written without a lock. The capability flags start true and are only ever cleared.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "datatype.h"
#include "resolution_records.h"
#include "runtime_settings.h"
#include "shared_object_map.h"
#include "symbol_info.h"

namespace OrvixPyx {

using SymbolMap = SharedObjectMap<SymbolInfo const>;
using DatatypeMap = SharedObjectMap<Datatype const>;

// One node of a path set. A node's link names another top-level entry of the same set (the node's data type)
// whose subtree applies here too.
struct PathTrieNode {
    bool flag = false;
    std::string link;
    std::map<std::string, PathTrieNode> children;

    bool operator==(PathTrieNode const&) const = default;
};

// The top-level entry with the empty name is the root: its children are the runtime's top-level symbols
// (index groups and marks removed). The other top-level entries are data types and hold their member trees.
using PathSet = std::map<std::string, PathTrieNode>;

// The four path sets by their flag.
namespace PathFlag {
inline constexpr uint32_t kReadOnly = 2;
inline constexpr uint32_t kShowRecursively = 4;
// No visibility attribute at all (none of Show, ShowRecursively, Hide).
inline constexpr uint32_t kNoVisibility = 8;
inline constexpr uint32_t kHidden = 16;
}  // namespace PathFlag

// The name of the runtime's placeholder data type in its data-type cache.
inline constexpr char kPlaceholderTypeName[] = "2a3927f6-d75a-4fe0-a2e0-b95a4d59ca60";

class RuntimeConfig {
public:
    // Empty caches and sets, a new random key, default settings, new locks.
    RuntimeConfig();
    // The same with only the settings' name set; the full settings follow with `set_settings`.
    explicit RuntimeConfig(std::string const& name);
    RuntimeConfig(RuntimeConfig const&) = delete;
    RuntimeConfig& operator=(RuntimeConfig const&) = delete;

    // ---- Settings and key (under the settings mutex)

    RuntimeSettings settings() const EXCLUDES(settings_mutex_);
    // The settings' name alone, without copying the VMC blobs the settings may hold.
    std::string name() const EXCLUDES(settings_mutex_);
    // The settings' runtime flags alone (RuntimeFlag), likewise without a copy and without the mutex: the
    // access rules ask for them on every path.
    uint8_t settings_flags() const;
    void set_settings(RuntimeSettings settings) EXCLUDES(settings_mutex_);
    // A random UUID text made with the object; a rebuild can carry the old one over. The runtime's identity
    // in the status tables.
    std::string key() const EXCLUDES(settings_mutex_);
    void set_key(std::string key) EXCLUDES(settings_mutex_);
    // Sets the initialised flag and clears the changed one.
    void mark_initialized() EXCLUDES(settings_mutex_);

    // ---- Locks

    OrvixSrv::SharedMutex& symbol_lock() const { return *symbol_lock_; }
    OrvixSrv::Mutex& path_set_mutex() const RETURN_CAPABILITY(path_set_mutex_) { return path_set_mutex_; }

    // ---- Caches

    // Under the snapshot's mutex and then the cache's, each snapshot becomes a copy of its cache (the records
    // are shared, not copied): data types first, then symbols.
    void copy_caches_to_snapshots();
    // The symbol cache holds the path with a valid handle state: such a symbol takes no part in handle requests.
    bool is_handle_exempt(std::string const& path) const;
    static bool exempts_handle(SymbolInfo const* symbol) {
        return symbol != nullptr && symbol->handle_state == HandleState::Valid;
    }
    // The cached record of each path (empty where absent, or where the path is null) under one hold of the
    // symbol cache's mutex, with the cache's revision at that moment.
    std::vector<SymbolInfoPtr> find_symbols(std::vector<std::string const*> const& paths, uint64_t& revision) const;
    // The cached symbol of the path when it is marked top-level; empty otherwise.
    SymbolInfoPtr find_marked_symbol(std::string const& path) const;
    // No proper prefix of the path, cut before a '.', '[' or '#', is a cached symbol.
    bool no_cached_parent(std::string const& path, bool lock) const;
    // The handles of every symbol in the valid state with a handle, in the cache's order.
    std::vector<uint32_t> valid_symbol_handles() const;

    // ---- Access rules (each takes the path-set mutex for its queries)

    // The path (cleaned of '^', '`', '[' and ']' by the caller) or a parent of it carries the set's property,
    // directly or through the data types its nodes link to; for flag 8 the node and every type it links to
    // must carry it. A flag other than 2, 4, 8 and 16 throws std::runtime_error "no flag set".
    bool has_path_flag(uint32_t flag, std::string const& path) const EXCLUDES(path_set_mutex_);
    // The rules below judge a path by its elements: its index groups and dereference marks are removed first,
    // so an element of an array, or what a pointer points to, has the array's or pointer's properties.
    //
    // Hidden (flag 16), or, with USE_WHITELISTING, not shown recursively (flag 4) while carrying no visibility
    // attribute (flag 8). A true answer makes the path's schema Null.
    bool is_hidden_or_not_whitelisted(std::string const& path) const EXCLUDES(path_set_mutex_);
    bool is_hidden_or_not_whitelisted_in_schema(std::string const& path) const EXCLUDES(path_set_mutex_);
    // USE_WHITELISTING and flag 4.
    bool is_whitelisted(std::string const& path) const EXCLUDES(path_set_mutex_);
    bool is_whitelisted_in_schema(std::string const& path) const EXCLUDES(path_set_mutex_);
    // Flag 2, or the READ_ONLY setting for a path that is not empty.
    bool is_read_only_path(std::string const& path) const EXCLUDES(path_set_mutex_);
    bool is_read_only_in_schema(std::string const& path) const EXCLUDES(path_set_mutex_);
    // `is_read_only_path` (unless `read_only_test` is false, then false) and `is_whitelisted` in one pass: the
    // type lookups ask both for every path.
    struct PathAccess {
        bool read_only = false;
        bool whitelisted = false;
    };
    PathAccess path_access(std::string const& path, bool read_only_test) const EXCLUDES(path_set_mutex_);
    // Some rule above can answer differently for two paths, or the READ_ONLY setting makes paths read-only:
    // without one, what a type lookup or the hidden test says for one path holds for every path.
    bool has_path_rules() const EXCLUDES(path_set_mutex_);

    // The set of a flag (2, 4, 8 or 16; any other throws "no flag set"), for the builder of the sets. The
    // non-const form counts as a change of the set: the remembered answer of `set_has_flag_locked` is dropped.
    PathSet& path_set(uint32_t flag) REQUIRES(path_set_mutex_);
    PathSet const& path_set(uint32_t flag) const REQUIRES(path_set_mutex_);

    // ---- Fields

    // The code page of the runtime's symbol texts, set by the upload.
    std::atomic<uint32_t> code_page{0};
    // Cleared by the connection when the runtime refuses sum requests / the newer handle write.
    std::atomic<bool> sum_requests_supported{true};
    std::atomic<bool> extended_handle_writes_supported{true};
    // Set while the symbol information is reloaded (under the exclusive symbol lock): requests meeting it are
    // answered at once, and so is every request while an online change is pending.
    std::atomic<bool> reloading{false};
    // How long the last reload took, in milliseconds of the steady clock.
    std::atomic<int64_t> last_reload_duration_ms{0};
    // A pinned runtime is removed from the registry only by force.
    std::atomic<bool> pinned{false};

    SymbolMap symbols;
    DatatypeMap datatypes;
    DatatypeMap datatype_snapshot;
    SymbolMap symbol_snapshot;

    // Serialises the runtime's uncached path resolutions.
    OrvixSrv::Mutex resolution_mutex;
    ResolutionCache resolution_cache;

private:
    friend class ExtensionState;

    // Answers for a path already cleaned of its marks.
    bool has_path_flag_locked(uint32_t flag, std::string const& path) const REQUIRES(path_set_mutex_);
    // Some node of the flag's set carries the flag. Without one no path can have it, so the queries answer
    // false before cleaning the path or walking the trie. Worked out once per change of the set.
    bool set_has_flag_locked(uint32_t flag) const REQUIRES(path_set_mutex_);

    std::shared_ptr<OrvixSrv::SharedMutex> symbol_lock_;

    mutable OrvixSrv::Mutex path_set_mutex_;
    PathSet read_only_ GUARDED_BY(path_set_mutex_);
    PathSet show_recursively_ GUARDED_BY(path_set_mutex_);
    PathSet no_visibility_ GUARDED_BY(path_set_mutex_);
    PathSet hidden_ GUARDED_BY(path_set_mutex_);
    // Per set (by `set_index`): 0 not worked out since the last change, 1 no flagged node, 2 some.
    mutable std::array<uint8_t, 4> set_has_flag_ GUARDED_BY(path_set_mutex_) = {};

    mutable OrvixSrv::Mutex settings_mutex_;
    RuntimeSettings settings_ GUARDED_BY(settings_mutex_);
    std::string key_ GUARDED_BY(settings_mutex_);
    // A copy of settings_.flags, stored with every change of them under the mutex.
    std::atomic<uint8_t> settings_flags_{0};
};

using RuntimeConfigPtr = std::shared_ptr<RuntimeConfig>;

// A random UUID text from the TLS library's generator. The helper's own generator is a process-wide object that
// is never freed; made inside a plug-in, it would be lost when the server unloads the plug-in.
std::string random_uuid_text();

// The runtime's placeholder data type, made and stored on first use. With `lock` the lookup and the store each
// take the cache's mutex; without it the caller holds it.
DatatypePtr placeholder_datatype(RuntimeConfig& runtime, bool lock);

}  // namespace OrvixPyx
