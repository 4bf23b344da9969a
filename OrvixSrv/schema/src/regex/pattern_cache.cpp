/*
 * Answers a pattern from the calling thread's own map and compiles it on a miss; since no map is
 * shared between threads, no lock is taken.
 */
#include "regex/pattern_cache.h"

#include <string>
#include <unordered_map>

namespace OrvixSrv::Schema {

namespace {

// is_transparent, together with equal_to, lets find take the string_view itself, so that a hit
// builds no std::string.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A null expression remembers a pattern that does not compile, with the reason.
struct PatternEntry {
    std::shared_ptr<Regex const> expression;
    RegexRefusal refusal = RegexRefusal::LookAroundOrBackreference;
};

// One per thread.
struct PatternCache {
    std::unordered_map<std::string, PatternEntry, TextHash, std::equal_to<>> entries;
    std::size_t compiles = 0;
};

PatternCache& thread_cache() {
    thread_local PatternCache cache;
    return cache;
}

}  // namespace

std::shared_ptr<Regex const> cached_pattern(std::string_view pattern) {
    RegexRefusal ignored = RegexRefusal::LookAroundOrBackreference;
    return cached_pattern(pattern, ignored);
}

std::shared_ptr<Regex const> cached_pattern(std::string_view pattern, RegexRefusal& refusal) {
    PatternCache& cache = thread_cache();
    if (auto const found = cache.entries.find(pattern); found != cache.entries.end()) {
        // Written for a failed pattern alone, as on a miss, so a hit and a fresh compilation look
        // alike to the caller.
        if (!found->second.expression) refusal = found->second.refusal;
        return found->second.expression;
    }
    PatternEntry entry;
    entry.expression = Regex::compile(pattern, entry.refusal);
    ++cache.compiles;
    if (!entry.expression) refusal = entry.refusal;
    // Nothing is evicted: once 256 patterns are held, a new one is compiled again at each call.
    if (cache.entries.size() < kPatternCacheCapacity) cache.entries.emplace(std::string(pattern), entry);
    return entry.expression;
}

PatternCacheStats pattern_cache_stats() noexcept {
    PatternCache const& cache = thread_cache();
    return {cache.entries.size(), cache.compiles};
}

}  // namespace OrvixSrv::Schema
