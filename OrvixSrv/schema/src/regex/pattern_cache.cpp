#include "regex/pattern_cache.h"

#include <string>
#include <unordered_map>

namespace OrvixSrv::Schema {

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// One per thread. A null entry remembers a pattern that does not compile.
struct PatternCache {
    std::unordered_map<std::string, std::shared_ptr<Regex const>, TextHash, std::equal_to<>> entries;
    std::size_t compiles = 0;
};

PatternCache& thread_cache() {
    thread_local PatternCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<Regex const> cached_pattern(std::string_view pattern) {
    PatternCache& cache = thread_cache();
    if (auto const found = cache.entries.find(pattern); found != cache.entries.end()) return found->second;
    std::shared_ptr<Regex const> compiled = Regex::compile(pattern);
    ++cache.compiles;
    if (cache.entries.size() < kPatternCacheCapacity) cache.entries.emplace(std::string(pattern), compiled);
    return compiled;
}

PatternCacheStats pattern_cache_stats() noexcept {
    PatternCache const& cache = thread_cache();
    return {cache.entries.size(), cache.compiles};
}

}  // namespace OrvixSrv::Schema
