/*
 * Keeps the registry of runtimes by name and swaps one runtime object for another when its
 * settings change. A lookup and the change that follows it share one hold of the registry's mutex,
 * so two callers cannot both create the same name. A replaced object lives on for those who still
 * hold its pointer, which is why the new one shares its symbol lock and the old symbol handles are
 * returned to the caller.
 */
#include "extension_state.h"

namespace OrvixPyx {

using OrvixSrv::MutexLock;

RuntimeConfigPtr ExtensionState::get_or_add_runtime(std::string const& name, bool pin) {
    MutexLock lock(runtimes_.mutex());
    if (RuntimeConfigPtr found = runtimes_.find(name)) {
        RuntimeSettings settings = found->settings();
        // Settings stored under another name are corrected in place; the object and its key stay,
        // and kChanged records it.
        if (settings.name != name) {
            settings.name = name;
            settings.flags |= RuntimeFlag::kChanged;
            found->set_settings(std::move(settings));
        }
        return found;
    }
    auto made = std::make_shared<RuntimeConfig>(name);
    if (pin) made->pinned.store(true);
    return runtimes_.emplace(name, std::move(made), true);
}

RuntimeReplacement ExtensionState::replace_runtime(RuntimeConfigPtr old_runtime, RuntimeSettings settings,
                                                   bool keep_key, bool reloading) {
    MutexLock lock(runtimes_.mutex());
    // Both names are cleared because a replacement may rename: going from A to B removes the old A
    // and whatever stood under B.
    runtimes_.erase(old_runtime->settings().name);
    runtimes_.erase(settings.name);

    // Built whole before it is registered: nobody sees the new generation before it holds the old one's
    // symbol lock, so work still on the old generation excludes work on the new one.
    auto fresh = std::make_shared<RuntimeConfig>();
    fresh->symbol_lock_ = old_runtime->symbol_lock_;
    std::string const name = settings.name;
    fresh->set_settings(std::move(settings));
    fresh->reloading.store(reloading);
    // Reasons and statuses are looked up by key, so keeping it leaves them attached to the new
    // generation.
    if (keep_key) fresh->set_key(old_runtime->key());

    RuntimeReplacement replacement;
    replacement.handles = old_runtime->valid_symbol_handles();
    replacement.runtime = runtimes_.emplace(name, std::move(fresh), true);
    return replacement;
}

RuntimeReplacement ExtensionState::refresh_runtime(RuntimeConfigPtr runtime, bool keep_key, bool reloading) {
    // Copied before the call below moves the pointer away.
    RuntimeSettings settings = runtime->settings();
    return replace_runtime(std::move(runtime), std::move(settings), keep_key, reloading);
}

RuntimeEntry ExtensionState::remove_runtime(std::string const& name, bool force) {
    // Called before the lock, since it takes the same mutex itself. An unknown name is registered
    // here first, so there is an entry to report.
    RuntimeConfigPtr const runtime = get_or_add_runtime(name, false);
    RuntimeEntry entry{runtime->valid_symbol_handles(), runtime->settings()};
    MutexLock lock(runtimes_.mutex());
    RuntimeConfigPtr const found = runtimes_.find(name);
    // Only the generation read above goes: one registered since (another key) stays.
    if (found != nullptr && (force || !found->pinned.load()) && found->key() == runtime->key()) {
        runtimes_.erase(name);
    }
    return entry;
}

std::vector<std::string> ExtensionState::runtime_names() const {
    MutexLock lock(runtimes_.mutex());
    return runtimes_.keys();
}

// The first name in the registry's own order, or nullopt when it is empty.
std::optional<std::string> ExtensionState::first_runtime_name() const {
    MutexLock lock(runtimes_.mutex());
    std::optional<std::string> first;
    runtimes_.for_each([&first](std::string const& name, RuntimeConfigPtr const&) {
        if (!first) first = name;
    });
    return first;
}

}  // namespace OrvixPyx
