#pragma once

// A map from names to shared objects under one mutex: the caches of a runtime (symbols and data types by
// name, with their snapshots) and the extension's registry of runtimes. Cached records are immutable and
// shared: a change stores a new object under the same name, and a holder of the old pointer keeps reading the
// old one.
//
// The operations without a suffix expect the caller to hold the mutex (`mutex()`); `*_locked` take it for the
// one access; `*_maybe_locked` take it when asked, and otherwise leave it to a caller that either holds it or
// works on a map nobody else can reach yet (which the analysis cannot tell apart, so those forms are not
// checked). The change count grows with every stored value, replacements included, and never falls; a
// `try_emplace` counts only a key it adds. The revision grows with every change at all, removals included:
// two equal revisions mean the same entries.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"

namespace OrvixPyx {

template <typename Element>
class SharedObjectMap {
public:
    using Pointer = std::shared_ptr<Element>;

    SharedObjectMap() = default;
    SharedObjectMap(SharedObjectMap const&) = delete;
    SharedObjectMap& operator=(SharedObjectMap const&) = delete;

    OrvixSrv::Mutex& mutex() const RETURN_CAPABILITY(mutex_) { return mutex_; }

    // A copy of the stored pointer; empty when absent.
    Pointer find(std::string const& key) const REQUIRES(mutex_) { return find_entry(key); }
    Pointer find_locked(std::string const& key) const EXCLUDES(mutex_) {
        OrvixSrv::MutexLock lock(mutex_);
        return find_entry(key);
    }
    Pointer find_maybe_locked(std::string const& key, bool lock) const NO_THREAD_SAFETY_ANALYSIS {
        if (!lock) return find_entry(key);
        OrvixSrv::MutexLock hold(mutex_);
        return find_entry(key);
    }

    // Stores the value, replacing an entry of that name; the newest value always wins.
    Pointer insert(std::string const& key, Pointer value) REQUIRES(mutex_) {
        return store_entry(key, std::move(value));
    }
    Pointer insert_locked(std::string const& key, Pointer value) EXCLUDES(mutex_) {
        OrvixSrv::MutexLock lock(mutex_);
        return store_entry(key, std::move(value));
    }
    Pointer insert_maybe_locked(std::string const& key, Pointer value, bool lock) NO_THREAD_SAFETY_ANALYSIS {
        if (!lock) return store_entry(key, std::move(value));
        OrvixSrv::MutexLock hold(mutex_);
        return store_entry(key, std::move(value));
    }

    // Stores the value when the name is absent, or when `replace` is set; otherwise the present entry stays.
    // Returns the entry's value.
    Pointer emplace(std::string const& key, Pointer value, bool replace) REQUIRES(mutex_) {
        auto const found = map_.find(key);
        if (found != map_.end() && !replace) return found->second;
        return store_entry(key, std::move(value));
    }

    // The entry of the name, added with a new default object (an empty `Datatype`, an empty `SymbolInfo`)
    // when absent; with `replace` an entry present is dropped first, so the new object is always added.
    Pointer try_emplace(std::string const& key, bool replace) REQUIRES(mutex_) { return add_entry(key, replace); }
    Pointer try_emplace_maybe_locked(std::string const& key, bool replace, bool lock) NO_THREAD_SAFETY_ANALYSIS {
        if (!lock) return add_entry(key, replace);
        OrvixSrv::MutexLock hold(mutex_);
        return add_entry(key, replace);
    }

    bool erase(std::string const& key) REQUIRES(mutex_) { return remove_entry(key); }
    bool erase_maybe_locked(std::string const& key, bool lock) NO_THREAD_SAFETY_ANALYSIS {
        if (!lock) return remove_entry(key);
        OrvixSrv::MutexLock hold(mutex_);
        return remove_entry(key);
    }

    bool empty() const REQUIRES(mutex_) { return map_.empty(); }
    bool empty_locked() const EXCLUDES(mutex_) {
        OrvixSrv::MutexLock lock(mutex_);
        return map_.empty();
    }
    std::size_t size() const REQUIRES(mutex_) { return map_.size(); }
    uint64_t change_count() const REQUIRES(mutex_) { return change_count_; }
    uint64_t change_count_locked() const EXCLUDES(mutex_) {
        OrvixSrv::MutexLock lock(mutex_);
        return change_count_;
    }
    uint64_t revision() const REQUIRES(mutex_) { return change_count_ + removal_count_; }

    // The names, in the map's own order.
    std::vector<std::string> keys() const REQUIRES(mutex_) {
        std::vector<std::string> names;
        names.reserve(map_.size());
        for (auto const& entry : map_) names.push_back(entry.first);
        return names;
    }

    // Calls `visit(name, pointer)` for every entry, in the map's own order.
    template <typename Visit>
    void for_each(Visit&& visit) const REQUIRES(mutex_) {
        for (auto const& entry : map_) visit(entry.first, entry.second);
    }

    // Becomes a copy of the other map's entries (the objects themselves are shared, not copied); the caller
    // holds both mutexes.
    void assign_entries(SharedObjectMap const& other) REQUIRES(mutex_, other.mutex_) {
        map_ = other.map_;
        ++removal_count_;
    }

private:
    Pointer find_entry(std::string const& key) const NO_THREAD_SAFETY_ANALYSIS {
        auto const found = map_.find(key);
        return found == map_.end() ? Pointer() : found->second;
    }

    Pointer store_entry(std::string const& key, Pointer value) NO_THREAD_SAFETY_ANALYSIS {
        Pointer& slot = map_[key];
        slot = std::move(value);
        ++change_count_;
        return slot;
    }

    bool remove_entry(std::string const& key) NO_THREAD_SAFETY_ANALYSIS {
        if (map_.erase(key) == 0) return false;
        ++removal_count_;
        return true;
    }

    Pointer add_entry(std::string const& key, bool replace) NO_THREAD_SAFETY_ANALYSIS {
        if (replace) map_.erase(key);
        auto const [position, added] = map_.try_emplace(key);
        if (added) {
            position->second = std::make_shared<Element>();
            ++change_count_;
        }
        return position->second;
    }

    mutable OrvixSrv::Mutex mutex_;
    std::unordered_map<std::string, Pointer> map_ GUARDED_BY(mutex_);
    uint64_t change_count_ GUARDED_BY(mutex_) = 0;
    uint64_t removal_count_ GUARDED_BY(mutex_) = 0;
};

}  // namespace OrvixPyx
