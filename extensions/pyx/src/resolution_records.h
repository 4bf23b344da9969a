#pragma once

// The records that the resolution of symbol paths fills and caches: the native symbol a path leads to, the
// resolved path with its results, and the runtime's cache of resolved paths. The resolution itself builds on
// the type lookups; these records are what it hands around.

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "datatype.h"
#include "extension_result.h"
#include "symbol_info.h"

namespace OrvixPyx {

// The native symbol of a path: its type and native path, or why there is none (error), and a non-fatal
// finding on the way (warning).
struct NativeSymbol {
    OrvixSrv::ExtensionResult error;
    OrvixSrv::ExtensionResult warning;
    DatatypePtr datatype;
    std::string path;
};

struct ResolvedPath {
    ResolvedPath() = default;
    explicit ResolvedPath(std::string native) : native_path(std::move(native)) {}

    // Empty when the resolution failed before a top-level symbol was found.
    std::string native_path;
    OrvixSrv::ExtensionResult error;
    OrvixSrv::ExtensionResult warning;
    AccessRecord access;

    bool operator==(ResolvedPath const&) const = default;
};

// Resolved paths of one runtime by requested path, failed resolutions included, with the keys in the order they
// were stored.
struct ResolutionCache {
    OrvixSrv::Mutex mutex;
    std::map<std::string, ResolvedPath> paths GUARDED_BY(mutex);
    uint64_t capacity GUARDED_BY(mutex) = std::numeric_limits<uint64_t>::max();
    std::deque<std::string> insertion_order GUARDED_BY(mutex);
};

}  // namespace OrvixPyx
