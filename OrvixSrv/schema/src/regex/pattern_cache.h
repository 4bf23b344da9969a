#pragma once

// The per-thread cache of compiled "patternProperties" expressions: every pattern compiles once per thread,
// failures included, so a bad pattern is not retried.

#include <cstddef>
#include <memory>
#include <string_view>

#include "regex/engine_regex.h"

namespace OrvixSrv::Schema {

// At most this many patterns are remembered per thread (each within kRegexMemoryLimit). Once full, further
// new patterns are compiled for the caller but not kept, so a client sending ever new patterns cannot grow a
// thread's memory without bound.
inline constexpr std::size_t kPatternCacheCapacity = 256;

// The calling thread's compiled expression for `pattern`, or null when it does not compile.
std::shared_ptr<Regex const> cached_pattern(std::string_view pattern);
// The same; when the pattern does not compile, `refusal` says why.
std::shared_ptr<Regex const> cached_pattern(std::string_view pattern, RegexRefusal& refusal);

struct PatternCacheStats {
    std::size_t entries;   // patterns remembered (compiled or failed)
    std::size_t compiles;  // compilations run on this thread
};
// The calling thread's cache figures, for diagnostics.
PatternCacheStats pattern_cache_stats() noexcept;

}  // namespace OrvixSrv::Schema
