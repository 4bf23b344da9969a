/*
 * Answers whether a symbol path is hidden, whitelisted or read-only, and guards the settings, key
 * and caches that belong to the same runtime. The combined access tests read a lock-free copy of
 * the settings flags, take the path-set mutex and consult a remembered summary of each set; the
 * path is cleaned and walked through a trie only when a flagged node exists. That walk begins at
 * the set's root entry and moves into data-type entries through links. Whoever rebuilds a set
 * fetches it through the non-const accessor, which drops the summary so that the next query works
 * it out again. Every change of the settings must also renew the flag copy, or the access tests go
 * on using the old flags.
 */
#include "runtime_config.h"

#include <set>
#include <stdexcept>

#include "Helper/secure_random.h"
#include "Helper/uuid.h"
#include "path_text.h"

namespace OrvixPyx {

using OrvixSrv::MutexLock;

namespace {

// What the access rules look up: the path's elements without index groups and dereference marks.
std::string access_rule_path(std::string const& path) { return strip_path_marks(strip_array_indices(path)); }

// Takes what follows the last '.' or '#', so "Main.fb" gives "fb" and "Main.fb#x" gives "x". Text
// without either separator comes back whole.
std::string last_element_of(std::string const& prefix) {
    std::size_t const last = prefix.find_last_of(".#");
    return last == std::string::npos ? prefix : prefix.substr(last + 1);
}

}  // namespace

std::string random_uuid_text() {
    // The generator reports failure with an empty optional; the helper's own UUID then takes its
    // place, so the caller gets a text either way.
    std::optional<std::vector<uint8_t>> const bytes = OrvixSrv::SSL::random_bytes(16);
    if (!bytes) return OrvixSrv::generate_uuid();
    return OrvixSrv::Uuid::to_string(OrvixSrv::Uuid::from_bytes(*bytes, false), false);
}

RuntimeConfig::RuntimeConfig() : symbol_lock_(std::make_shared<OrvixSrv::SharedMutex>()), key_(random_uuid_text()) {}

RuntimeConfig::RuntimeConfig(std::string const& name) : RuntimeConfig() { settings_.name = name; }

RuntimeSettings RuntimeConfig::settings() const {
    MutexLock lock(settings_mutex_);
    return settings_;
}

std::string RuntimeConfig::name() const {
    MutexLock lock(settings_mutex_);
    return settings_.name;
}

void RuntimeConfig::set_settings(RuntimeSettings settings) {
    MutexLock lock(settings_mutex_);
    settings_ = std::move(settings);
    // The flags are read from the member because the parameter has been moved from. Storing them
    // before the mutex is released keeps two concurrent writers from leaving the copy with one's
    // flags and the settings with the other's.
    settings_flags_.store(settings_.flags, std::memory_order_release);
}

std::string RuntimeConfig::key() const {
    MutexLock lock(settings_mutex_);
    return key_;
}

void RuntimeConfig::set_key(std::string key) {
    MutexLock lock(settings_mutex_);
    key_ = std::move(key);
}

void RuntimeConfig::mark_initialized() {
    MutexLock lock(settings_mutex_);
    // Both bits change in one assignment and reach the atomic in one store, so a lock-free reader
    // cannot see the runtime initialised but still marked changed. The cast undoes the promotion
    // to int.
    settings_.flags = static_cast<uint8_t>((settings_.flags | RuntimeFlag::kInitialized) & ~RuntimeFlag::kChanged);
    settings_flags_.store(settings_.flags, std::memory_order_release);
}

void RuntimeConfig::copy_caches_to_snapshots() {
    {
        // The inner scope releases the data-type pair before the symbol pair is taken, so at most
        // two mutexes are held here. Other code that needs both mutexes of a pair must also take
        // the snapshot's first, or the two could deadlock. The caches may change between the two
        // copies.
        MutexLock snapshot(datatype_snapshot.mutex());
        MutexLock cache(datatypes.mutex());
        datatype_snapshot.assign_entries(datatypes);
    }
    MutexLock snapshot(symbol_snapshot.mutex());
    MutexLock cache(symbols.mutex());
    symbol_snapshot.assign_entries(symbols);
}

bool RuntimeConfig::is_handle_exempt(std::string const& path) const {
    // An absent path yields a null record, which counts as not exempt.
    SymbolInfoPtr const symbol = symbols.find_locked(path);
    return exempts_handle(symbol.get());
}

std::vector<SymbolInfoPtr> RuntimeConfig::find_symbols(std::vector<std::string const*> const& paths,
                                                       uint64_t& revision) const {
    // Sized up front so that result i belongs to path i; null paths and misses stay as empty
    // pointers in their places.
    std::vector<SymbolInfoPtr> found(paths.size());
    MutexLock lock(symbols.mutex());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i] != nullptr) found[i] = symbols.find(*paths[i]);
    }
    // Read under the same hold as the lookups, so the number describes exactly the state the
    // records came from. Read after the release, it could already count a later change.
    revision = symbols.revision();
    return found;
}

SymbolInfoPtr RuntimeConfig::find_marked_symbol(std::string const& path) const {
    SymbolInfoPtr symbol = symbols.find_locked(path);
    // A symbol that is cached without the mark gives the same empty answer as an unknown path.
    if (symbol == nullptr || (symbol->flags & SymbolInfo::kTopLevel) == 0) return nullptr;
    return symbol;
}

// Tries the prefixes from the shortest up and stops at the first cached one. For "Main.fb[2].x"
// these are "Main", "Main.fb" and "Main.fb[2]"; the full path itself is not looked up.
bool RuntimeConfig::no_cached_parent(std::string const& path, bool lock) const {
    constexpr char kParentEnds[] = ".[#";
    if (path.empty() || path.find_first_of(kParentEnds) == std::string::npos) return true;
    // A separator at the very start has no parent in front of it.
    std::size_t separator = path.find_first_of(kParentEnds, 1);
    while (separator != std::string::npos) {
        if (separator == path.size() - 1) return true;
        if (symbols.find_maybe_locked(path.substr(0, separator), lock) != nullptr) return false;
        separator = path.find_first_of(kParentEnds, separator + 1);
    }
    return true;
}

std::vector<uint32_t> RuntimeConfig::valid_symbol_handles() const {
    std::vector<uint32_t> handles;
    // Held for the whole walk, so the handles come from one state of the cache. The callback runs
    // under this mutex and must not take it again.
    MutexLock lock(symbols.mutex());
    symbols.for_each([&handles](std::string const&, SymbolInfoPtr const& symbol) {
        if (symbol != nullptr && symbol->has_valid_handle()) handles.push_back(symbol->handle);
    });
    return handles;
}

namespace {

// Maps a flag to its slot in the array of remembered answers. Flags are matched as whole values,
// so a combination such as 6 throws just as 0 does.
std::size_t set_index(uint32_t flag) {
    switch (flag) {
    case PathFlag::kReadOnly: return 0;
    case PathFlag::kShowRecursively: return 1;
    case PathFlag::kNoVisibility: return 2;
    case PathFlag::kHidden: return 3;
    default: throw std::runtime_error("no flag set");
    }
}

// Searches depth first and stops at the first flagged node. Links need no following: they name
// top-level entries of the same set, which the walk over the whole map visits anyway.
bool any_node_flagged(std::map<std::string, PathTrieNode> const& nodes) {
    for (auto const& [name, node] : nodes) {
        if (node.flag || any_node_flagged(node.children)) return true;
    }
    return false;
}

}  // namespace

PathSet& RuntimeConfig::path_set(uint32_t flag) {
    // An unknown flag throws here, which is why the default case below can only mean the hidden
    // set. The answer is dropped once, at the time of the call: a reference kept past a later
    // query must not be used for changes, since that query has remembered a new answer. Fetch the
    // set again instead.
    set_has_flag_[set_index(flag)] = 0;
    switch (flag) {
    case PathFlag::kReadOnly: return read_only_;
    case PathFlag::kShowRecursively: return show_recursively_;
    case PathFlag::kNoVisibility: return no_visibility_;
    default: return hidden_;
    }
}

PathSet const& RuntimeConfig::path_set(uint32_t flag) const {
    switch (flag) {
    case PathFlag::kReadOnly: return read_only_;
    case PathFlag::kShowRecursively: return show_recursively_;
    case PathFlag::kNoVisibility: return no_visibility_;
    case PathFlag::kHidden: return hidden_;
    default: throw std::runtime_error("no flag set");
    }
}

bool RuntimeConfig::set_has_flag_locked(uint32_t flag) const {
    uint8_t& known = set_has_flag_[set_index(flag)];
    // This method is const, so the call picks the const accessor; the other one would reset the
    // very slot being filled. The trie is walked only when the slot holds 0.
    if (known == 0) known = any_node_flagged(path_set(flag)) ? 2 : 1;
    return known == 2;
}

bool RuntimeConfig::has_path_flag_locked(uint32_t flag, std::string const& path) const {
    // Fetched before the empty-path test, so a wrong flag throws for an empty path too.
    PathSet const& set = path_set(flag);
    if (path.empty() || !set_has_flag_locked(flag)) return false;
    auto const root = set.find(std::string());
    if (root == set.end()) return false;
    PathTrieNode const* top = &root->second;
    bool matched = false;
    std::size_t search_from = 0;
    while (true) {
        std::size_t const dot = path.find('.', search_from);
        // Without a further dot the position is npos and the prefix is the whole path. With a root
        // child named "GVL.fb", the path "GVL.fb.x" misses on "GVL", matches on "GVL.fb", and then
        // looks for "x" alone among the children reached.
        std::string const prefix = path.substr(0, dot);
        // A top-level name may hold dots, so longer prefixes are tried until one matches; below it each
        // element is a member name.
        std::string const key = matched ? last_element_of(prefix) : prefix;
        auto const child = top->children.find(key);
        if (child != top->children.end()) {
            top = &child->second;
            bool any = top->flag;
            bool all = top->flag;
            // The node's data type, and that type's, apply here too. The links come from the device's
            // attributes: one met before on this chain, or naming no entry, ends the chain.
            std::set<std::string> met;
            while (!top->link.empty() && met.insert(top->link).second) {
                auto const linked = set.find(top->link);
                if (linked == set.end()) break;
                // The walk moves on to the linked type, so the next element is looked up among the
                // children of the last type in the chain, not those of the node that linked to it.
                top = &linked->second;
                any = any || top->flag;
                all = all && top->flag;
            }
            // With a flagged node whose type is not flagged, any is true and all is false: flag 2
            // answers true, flag 8 does not. Returning at the first matching level is what passes
            // a parent's property on to everything below it.
            if (flag == PathFlag::kNoVisibility ? all : any) return true;
            matched = true;
        } else if (matched) {
            // Below a matched name an unknown member ends the search, since longer prefixes are
            // tried for top-level names only.
            return false;
        }
        if (dot == std::string::npos) return false;
        search_from = dot + 1;
    }
}

bool RuntimeConfig::has_path_flag(uint32_t flag, std::string const& path) const {
    MutexLock lock(path_set_mutex_);
    return has_path_flag_locked(flag, path);
}

// The acquire load pairs with the release stores made when the settings change.
uint8_t RuntimeConfig::settings_flags() const { return settings_flags_.load(std::memory_order_acquire); }

bool RuntimeConfig::is_hidden_or_not_whitelisted(std::string const& path) const {
    bool const use_whitelisting = (settings_flags() & RuntimeFlag::kUseWhitelisting) != 0;
    MutexLock lock(path_set_mutex_);
    bool const hidden_rules = set_has_flag_locked(PathFlag::kHidden);
    // The whitelist can hide a path only through the no-visibility set, so without a flagged node
    // there its remaining tests are skipped.
    bool const whitelist_rules = use_whitelisting && set_has_flag_locked(PathFlag::kNoVisibility);
    if (!hidden_rules && !whitelist_rules) return false;
    std::string const cleaned = access_rule_path(path);
    // Asked first, so an explicit hidden rule wins even over a path that is shown recursively.
    if (has_path_flag_locked(PathFlag::kHidden, cleaned)) return true;
    if (!whitelist_rules) return false;
    if (has_path_flag_locked(PathFlag::kShowRecursively, cleaned)) return false;
    return has_path_flag_locked(PathFlag::kNoVisibility, cleaned);
}

bool RuntimeConfig::is_hidden_or_not_whitelisted_in_schema(std::string const& path) const {
    return is_hidden_or_not_whitelisted(strip_array_indices(path));
}

bool RuntimeConfig::is_whitelisted(std::string const& path) const {
    if ((settings_flags() & RuntimeFlag::kUseWhitelisting) == 0) return false;
    MutexLock lock(path_set_mutex_);
    if (!set_has_flag_locked(PathFlag::kShowRecursively)) return false;
    return has_path_flag_locked(PathFlag::kShowRecursively, access_rule_path(path));
}

bool RuntimeConfig::is_whitelisted_in_schema(std::string const& path) const {
    return is_whitelisted(strip_array_indices(path));
}

bool RuntimeConfig::is_read_only_path(std::string const& path) const {
    bool const read_only_setting = (settings_flags() & RuntimeFlag::kReadOnly) != 0;
    {
        MutexLock lock(path_set_mutex_);
        if (set_has_flag_locked(PathFlag::kReadOnly) &&
            has_path_flag_locked(PathFlag::kReadOnly, access_rule_path(path))) {
            return true;
        }
    }
    // The setting covers every path except the empty one, even when no read-only rule matches.
    return !path.empty() && read_only_setting;
}

bool RuntimeConfig::is_read_only_in_schema(std::string const& path) const {
    return is_read_only_path(strip_array_indices(path));
}

RuntimeConfig::PathAccess RuntimeConfig::path_access(std::string const& path, bool read_only_test) const {
    uint8_t const flags = settings_flags();
    bool const use_whitelisting = (flags & RuntimeFlag::kUseWhitelisting) != 0;
    PathAccess access;
    // One hold covers both questions, so the two answers describe the same state of the sets, and
    // the path is cleaned at most once.
    MutexLock lock(path_set_mutex_);
    bool const read_only_rules = read_only_test && set_has_flag_locked(PathFlag::kReadOnly);
    bool const whitelist_rules = use_whitelisting && set_has_flag_locked(PathFlag::kShowRecursively);
    if (read_only_rules || whitelist_rules) {
        std::string const cleaned = access_rule_path(path);
        access.read_only = read_only_rules && has_path_flag_locked(PathFlag::kReadOnly, cleaned);
        access.whitelisted = whitelist_rules && has_path_flag_locked(PathFlag::kShowRecursively, cleaned);
    }
    // Applied outside the rule block because the setting must work even when no set has a flagged
    // node.
    if (read_only_test && !path.empty() && (flags & RuntimeFlag::kReadOnly) != 0) access.read_only = true;
    return access;
}

bool RuntimeConfig::has_path_rules() const {
    uint8_t const flags = settings_flags();
    if ((flags & RuntimeFlag::kReadOnly) != 0) return true;
    bool const use_whitelisting = (flags & RuntimeFlag::kUseWhitelisting) != 0;
    MutexLock lock(path_set_mutex_);
    if (set_has_flag_locked(PathFlag::kReadOnly) || set_has_flag_locked(PathFlag::kHidden)) return true;
    // Without the whitelisting setting these two sets change no combined answer, so they do not
    // count as rules.
    return use_whitelisting &&
           (set_has_flag_locked(PathFlag::kShowRecursively) || set_has_flag_locked(PathFlag::kNoVisibility));
}

DatatypePtr placeholder_datatype(RuntimeConfig& runtime, bool lock) {
    // A lambda, so the placeholder is built only when the lookup has found none.
    auto const make = [] {
        DatatypeData data;
        data.name = kPlaceholderTypeName;
        return make_datatype(std::move(data));
    };
    if (lock) {
        // Found and made under one hold, so two first callers cannot make two placeholders.
        MutexLock hold(runtime.datatypes.mutex());
        if (DatatypePtr found = runtime.datatypes.find(kPlaceholderTypeName)) return found;
        return runtime.datatypes.insert(kPlaceholderTypeName, make());
    }
    // The false tells the cache not to take its mutex, which the caller already holds; that hold
    // also keeps the lookup and the store together.
    if (DatatypePtr found = runtime.datatypes.find_maybe_locked(kPlaceholderTypeName, false)) return found;
    return runtime.datatypes.insert_maybe_locked(kPlaceholderTypeName, make(), false);
}

}  // namespace OrvixPyx
