#pragma once

// The runtime's cache of symbol information by symbol path (`RuntimeConfig::symbols`). Path resolution registers
// paths in it, the handle and information fetch fills it, and batched access reads handles and results from it.
// A record is never changed in place: the fetch stores a new record under the key, and a reader holding the old
// one keeps reading it. The `*_locked` operations expect the caller to hold the cache's mutex, or to work on a
// cache nobody else reaches yet.

#include <string>
#include <vector>

#include "extension_result.h"

#include "runtime_config.h"
#include "symbol_info.h"

namespace OrvixPyx {

// Empty when absent; under the cache's mutex when `lock` is set.
SymbolInfoPtr find_symbol_info(SymbolMap const& cache, std::string const& key, bool lock);
// The record of the key, an empty one (state None) added when absent.
SymbolInfoPtr get_or_add_symbol_info_locked(SymbolMap& cache, std::string const& key);
// A shared copy of the record stored under the key, replacing what was there; returns the copy.
SymbolInfoPtr store_symbol_info_locked(SymbolMap& cache, std::string const& key, SymbolInfo const& record);
// The records of a command group's paths, with the cache's revision when they were looked up.
struct SymbolRecords {
    // One per command (empty where absent), in the map's order.
    std::vector<SymbolInfoPtr> records;
    uint64_t revision = 0;
};
// The record of each command's path, under one hold of the mutex.
SymbolRecords find_symbol_infos(RuntimeConfig const& runtime, OrvixSrv::CommandTexts const& paths);
// The records of the paths as the cache holds them now: `earlier` itself while the cache has not changed since
// it was looked up (the same paths), else a new lookup kept in `fresh`.
SymbolRecords const& current_symbol_infos(RuntimeConfig const& runtime, OrvixSrv::CommandTexts const& paths,
                                          SymbolRecords const& earlier, SymbolRecords& fresh);
// True when an entry was removed.
bool erase_symbol_info(SymbolMap& cache, std::string const& key);

}  // namespace OrvixPyx
