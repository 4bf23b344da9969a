#pragma once

// The records that the resolution of symbol paths fills and caches: the native symbol a path leads to, the
// resolved path with its results, and the runtime's cache of resolved paths. The resolution itself builds on
// the type lookups; these records are what it hands around.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The most paths a runtime's resolution cache keeps: clients can make up paths without end, and the oldest
// make way first.
inline constexpr uint64_t kMaxResolvedPaths = 10000;

// Resolved paths of one runtime by requested path, failed resolutions included, with the keys in the order they
// were stored. The operations are the resolution's (`symbol_resolution.cpp`).
struct ResolutionCache {
    // A copy of the key and its resolved path, under the mutex.
    std::optional<std::pair<std::string, ResolvedPath>> find(std::string const& key) const EXCLUDES(mutex);
    // The resolved path of each command's requested path, in the map's order, without its access record,
    // under one hold of the mutex; nothing where the path is not cached.
    std::vector<std::optional<ResolvedPath>> find_each(OrvixSrv::CommandTexts const& requested) const EXCLUDES(mutex);
    // Adds or replaces; the value it replaced, if any.
    std::optional<ResolvedPath> exchange(std::string const& key, ResolvedPath value) REQUIRES(mutex);
    // Under the mutex: a new key joins the insertion order and the oldest keys beyond the capacity go.
    void store(std::string const& key, ResolvedPath value) EXCLUDES(mutex);
    void trim() REQUIRES(mutex);

    mutable OrvixSrv::Mutex mutex;
    // Hashed: every request of a command group looks its paths up here.
    std::unordered_map<std::string, ResolvedPath> paths GUARDED_BY(mutex);
    uint64_t capacity GUARDED_BY(mutex) = kMaxResolvedPaths;
    std::deque<std::string> insertion_order GUARDED_BY(mutex);
};

}  // namespace OrvixPyx
