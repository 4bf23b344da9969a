#pragma once

// The cache of the generated schema of every runtime's symbols, which ListSymbols and GetSchema answer from.
// Building the schema of a large runtime is expensive, so there is one item per runtime: built after an
// upload and after a change of the runtime's user symbols, built on demand when missing or when the runtime's
// USE_WHITELISTING or READ_ONLY no longer match it, and dropped when the state watcher replaces or removes
// the runtime and at shutdown.
//
// A runtime's schema is {"type": "object", "properties": {<runtime>: <runtime node>}, "definitions": {...}};
// the definition keys start with the runtime's name and a '.', so the definitions of several runtimes can be
// merged into one listing without colliding.
//
// Locks: a runtime's symbol lock (shared in `cache_item_for`, exclusive in the upload that calls
// `rebuild_cache_item`) before `build_mutex_`. While `build_mutex_` is held, the symbol snapshot's mutex, the
// user-symbol manager's, the new item's and `cache_mutex_` are each taken and released in turn, never two at
// once. `cache_mutex_` guards single map operations and the counter only. Readers of an item's schema take
// only the item's mutex, so they never wait for a build.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Value.h"
#include "extension_result.h"
#include "extension_state.h"
#include "path_text.h"
#include "port_pool.h"
#include "pyx/pyx_result_codes.h"
#include "schema_build_context.h"

namespace OrvixPyx {

class DynamicSymbolsHelper {
public:
    // One runtime's built schema. Never changed once stored: a rebuild makes a new item, and readers that
    // still hold the old one finish with it.
    struct CacheItem {
        // The runtime's settings when the item was built; a mismatch makes the item stale.
        bool use_whitelisting = false;
        bool read_only = false;
        // The outcome of the build.
        OrvixSrv::ExtensionResult result{OrvixSrv::HMI_PYX_E_UNEXPECTED};
        mutable OrvixSrv::Mutex mutex;
        OrvixSrv::Value schema GUARDED_BY(mutex);

        // A copy of the schema, taken under the item's mutex.
        OrvixSrv::Value copy_schema() const EXCLUDES(mutex);
    };
    using CacheItemPtr = std::shared_ptr<CacheItem const>;

    explicit DynamicSymbolsHelper(ExtensionState& state) : state_(state) {}
    DynamicSymbolsHelper(DynamicSymbolsHelper const&) = delete;
    DynamicSymbolsHelper& operator=(DynamicSymbolsHelper const&) = delete;

    // The extension's domain, which the "errors" entries of the schemas name; empty until the extension's init.
    void set_domain(std::string domain) EXCLUDES(cache_mutex_);
    std::string domain() const EXCLUDES(cache_mutex_);

    // The cache's one change counter: raised by one with every item stored (new or replacing one) and every
    // item erased, never lowered. ListSymbols reads it as the "generation" of the listing before and after it
    // gathers the items, and a subscription answers "unchanged" while it has not moved. `generation` and
    // `change_count` are the same counter, read under `cache_mutex_`; there is no second one.
    uint64_t change_count() const EXCLUDES(cache_mutex_);
    uint64_t generation() const EXCLUDES(cache_mutex_) { return change_count(); }

    // The runtime's stored item, if any; builds nothing.
    CacheItemPtr find_item(std::string const& runtime_name) const EXCLUDES(cache_mutex_);

    // The item to answer from. A failed code (the caller's verdict that the runtime's registered settings are
    // not its configured ones: HMI_PYX_E_UPLOAD_DATA) gives a new item that is never stored, holding the
    // connect-error schema and that code. Code 0 gives the stored item, built first (under the runtime's
    // symbol lock, shared) when missing or stale.
    CacheItemPtr cache_item_for(RuntimeConfigPtr const& runtime, uint32_t code) EXCLUDES(cache_mutex_, build_mutex_);
    // Builds the runtime's item from its symbol snapshot and user symbols, stores and returns it. One build at
    // a time.
    CacheItemPtr build_cache_item(RuntimeConfigPtr const& runtime) EXCLUDES(cache_mutex_, build_mutex_);
    // `build_cache_item` with the result dropped: after an upload, while the caller holds the runtime's
    // symbol lock exclusively.
    void rebuild_cache_item(RuntimeConfigPtr const& runtime) EXCLUDES(cache_mutex_, build_mutex_);
    // Registers the runtime of the settings (by their name) and builds its item again: after its user symbols
    // changed.
    void apply_runtime_settings(RuntimeSettings const& settings) EXCLUDES(cache_mutex_, build_mutex_);
    // Drops the item of the runtime the settings name.
    void invalidate_runtime(RuntimeSettings const& settings) EXCLUDES(cache_mutex_);
    // A runtime the state holds but the configuration no longer lists: its item is dropped and it leaves the
    // registry (unless it is pinned and `force` is off). Its handles and settings are returned.
    RuntimeEntry update_runtime(std::string const& runtime_name, bool force) EXCLUDES(cache_mutex_);
    // Drops every item and removes every runtime, releasing each one's variable handles on the device over a
    // port of the pool (TIMEOUT as its timeout; without a port the handles stay on the device).
    void shutdown(std::shared_ptr<PortPool> const& pool) EXCLUDES(cache_mutex_);

    // The GetSchema answer for a path in the server's notation (the runtime name, then the symbol's elements,
    // joined by "::"): the schema of that part with the definitions it reaches into the target. A failed item
    // gives its schema and result; otherwise every failure leaves the target Null.
    OrvixSrv::ExtensionResult schema_for_path(RuntimeSettings const& settings, SplitPath const& path,
                                              OrvixSrv::ValueRef target, uint32_t code)
        EXCLUDES(cache_mutex_, build_mutex_);
    // Merges one runtime's item into the ListSymbols answer: the first item (target not yet a Struct) gives
    // the answer its shape whatever its result; a later item adds its "properties" and "definitions" when it
    // succeeded (present members are kept). Returns the item's result.
    OrvixSrv::ExtensionResult build_symbol_list_schema(OrvixSrv::ValueRef target, CacheItemPtr const& item) const;

private:
    // The runtime node of the schema holds only "errors" with the one CONNECT entry.
    void write_connect_error(RuntimeConfig const& runtime, OrvixSrv::ValueRef schema) const EXCLUDES(cache_mutex_);
    // The top-layer symbols of the snapshot into "properties" of the schema, their types into the definitions.
    void write_symbol_schemas(SchemaDefinitionsPtr const& definitions, RuntimeConfigPtr const& runtime,
                              OrvixSrv::ValueRef schema) REQUIRES(build_mutex_);
    // One symbol's nodes along its name parts, and its type schema into the node it ends on.
    void write_symbol_schema(SchemaBuildContext& context, RuntimeConfigPtr const& runtime,
                             std::string const& runtime_name, std::string const& name, SymbolInfo const& symbol,
                             OrvixSrv::ValueRef schema) REQUIRES(build_mutex_);
    void store_cache_item(std::string const& runtime_name, CacheItemPtr item) EXCLUDES(cache_mutex_);
    bool drop_item(std::string const& runtime_name) EXCLUDES(cache_mutex_);

    ExtensionState& state_;
    // At most one schema is built at a time: a build holds it throughout.
    OrvixSrv::Mutex build_mutex_;
    mutable OrvixSrv::Mutex cache_mutex_;
    // One entry per runtime whose schema was built; bounded by the configured runtimes.
    std::unordered_map<std::string, CacheItemPtr> cache_ GUARDED_BY(cache_mutex_);
    uint64_t change_counter_ GUARDED_BY(cache_mutex_) = 0;
    std::string domain_ GUARDED_BY(cache_mutex_);
};

// The schema in the target (a GetSchema answer, with or without "definitions") may not be mapped: a reference
// is wrapped into "allOf" first ("definitions" kept beside it), then its keyword object gets "allowMapping"
// false.
inline void collect_schema_definitions(OrvixSrv::ValueRef schema) { disallow_schema_mapping(schema); }

}  // namespace OrvixPyx
