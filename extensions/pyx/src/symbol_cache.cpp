/*
 * Lookups and updates of the symbol cache, for single keys and for the paths of a whole command
 * group. Group lookups carry the cache's revision, which lets a later run reuse its records.
 */
#include "symbol_cache.h"

namespace OrvixPyx {

SymbolInfoPtr find_symbol_info(SymbolMap const& cache, std::string const& key, bool lock) {
    return cache.find_maybe_locked(key, lock);
}

SymbolRecords find_symbol_infos(RuntimeConfig const& runtime, OrvixSrv::CommandTexts const& paths) {
    SymbolRecords found;
    found.records.reserve(paths.size());
    // One hold covers the records and the revision. If a change came between them, old records
    // could carry the new revision and pass as current.
    OrvixSrv::MutexLock hold(runtime.symbols.mutex());
    for (auto const& [command, path] : paths) found.records.push_back(runtime.symbols.find(path));
    found.revision = runtime.symbols.revision();
    return found;
}

SymbolRecords const& current_symbol_infos(RuntimeConfig const& runtime, OrvixSrv::CommandTexts const& paths,
                                          SymbolRecords const& earlier, SymbolRecords& fresh) {
    // The size test keeps a default `earlier`, whose revision 0 equals that of an untouched cache,
    // from passing for a group with paths. The hold ends with this block because find_symbol_infos
    // takes the mutex itself.
    if (earlier.records.size() == paths.size()) {
        OrvixSrv::MutexLock hold(runtime.symbols.mutex());
        // An equal revision means the same records under every key.
        if (runtime.symbols.revision() == earlier.revision) return earlier;
    }
    fresh = find_symbol_infos(runtime, paths);
    return fresh;
}

SymbolInfoPtr get_or_add_symbol_info_locked(SymbolMap& cache, std::string const& key) {
    return cache.try_emplace_maybe_locked(key, false, false);
}

SymbolInfoPtr store_symbol_info_locked(SymbolMap& cache, std::string const& key, SymbolInfo const& record) {
    return cache.insert_maybe_locked(key, std::make_shared<SymbolInfo const>(record), false);
}

bool erase_symbol_info(SymbolMap& cache, std::string const& key) { return cache.erase_maybe_locked(key, false); }

}  // namespace OrvixPyx
