#pragma once

// The cache of the generated schema of every runtime's symbols, which the listing commands answer from: one
// item per runtime, built after an upload and dropped when the state watcher replaces or removes the runtime
// and at shutdown. Its change count ("generation") grows with every store and every drop.
//
// Least form until the schemas are built: an item carries no schema yet, only the result of its build
// (HMI_PYX_E_NOT_IMPLEMENTED); storing and dropping items, the change count, the removal of runtimes and the
// shutdown are complete.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "extension_result.h"
#include "extension_state.h"
#include "port_pool.h"

namespace OrvixPyx {

class DynamicSymbolsHelper {
public:
    struct CacheItem {
        bool use_whitelisting = false;
        bool read_only = false;
        OrvixSrv::ExtensionResult result;
    };
    using CacheItemPtr = std::shared_ptr<CacheItem const>;

    explicit DynamicSymbolsHelper(ExtensionState& state) : state_(state) {}
    DynamicSymbolsHelper(DynamicSymbolsHelper const&) = delete;
    DynamicSymbolsHelper& operator=(DynamicSymbolsHelper const&) = delete;

    // The extension's domain, which the generated schemas name; empty until the extension's init.
    void set_domain(std::string domain) EXCLUDES(cache_mutex_);
    std::string domain() const EXCLUDES(cache_mutex_);
    // Grows by one with every item stored and every item dropped; never falls.
    uint64_t change_count() const EXCLUDES(cache_mutex_);
    // The runtime's stored item, if any.
    CacheItemPtr find_item(std::string const& runtime_name) const EXCLUDES(cache_mutex_);

    // Builds and stores the runtime's item (after an upload, while the caller holds the runtime's symbol lock).
    void rebuild_cache_item(RuntimeConfig const& runtime) EXCLUDES(cache_mutex_);
    // Registers the runtime of the settings (by their name) and builds its item again.
    void apply_runtime_settings(RuntimeSettings const& settings) EXCLUDES(cache_mutex_);
    // Drops the item of the runtime the settings name.
    void invalidate_runtime(RuntimeSettings const& settings) EXCLUDES(cache_mutex_);
    // A runtime the state holds but the configuration no longer lists: its item is dropped and it leaves the
    // registry (unless it is pinned and `force` is off). Its handles and settings are returned.
    RuntimeEntry update_runtime(std::string const& runtime_name, bool force) EXCLUDES(cache_mutex_);
    // Drops every item and removes every runtime, releasing each one's variable handles on the device over a
    // port of the pool (TIMEOUT as its timeout; without a port the handles stay on the device).
    void shutdown(std::shared_ptr<PortPool> const& pool) EXCLUDES(cache_mutex_);

private:
    bool drop_item(std::string const& runtime_name) EXCLUDES(cache_mutex_);

    ExtensionState& state_;
    mutable OrvixSrv::Mutex cache_mutex_;
    std::unordered_map<std::string, CacheItemPtr> cache_ GUARDED_BY(cache_mutex_);
    uint64_t change_counter_ GUARDED_BY(cache_mutex_) = 0;
    std::string domain_ GUARDED_BY(cache_mutex_);
};

}  // namespace OrvixPyx
