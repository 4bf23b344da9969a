/*
 * Drives the registry of named runtimes in ExtensionState through adding, replacing, refreshing
 * and removing, first step by step and then from two threads. A helper stores symbols with known
 * handles, so the handle lists that replace and remove give back can be compared with fixed
 * numbers. A later lookup by name tells whether the entry is still the same object or a new
 * generation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datatype_cache.h"
#include "extension_state.h"
#include "symbol_cache.h"

namespace OrvixPyx {
namespace {

// Holds the symbol mutex over all the stores, as store_symbol_info_locked is called with it held.
// Handle 7 is stored as symbol S7, so distinct handles give distinct symbols.
void hold_handles(RuntimeConfig& runtime, std::vector<uint32_t> const& handles) {
    OrvixSrv::MutexLock lock(runtime.symbols.mutex());
    for (uint32_t handle : handles) {
        SymbolInfo info;
        info.handle = handle;
        info.handle_state = HandleState::Valid;
        store_symbol_info_locked(runtime.symbols, "S" + std::to_string(handle), info);
    }
    // A failed symbol holds no handle to release.
    SymbolInfo failed;
    // The number 99 is in no expected list, so a failed symbol counted among the handles would
    // show at once.
    failed.handle = 99;
    failed.handle_state = HandleState::HandleFailed;
    store_symbol_info_locked(runtime.symbols, "failed", failed);
}

std::vector<uint32_t> sorted_handles(std::vector<uint32_t> handles) {
    std::sort(handles.begin(), handles.end());
    return handles;
}

TEST(RuntimeRegistry, get_or_add_registers_once_and_restores_the_name) {
    ExtensionState state;
    EXPECT_EQ(state.first_runtime_name(), std::nullopt);
    RuntimeConfigPtr const runtime = state.get_or_add_runtime("PLC1");
    EXPECT_EQ(runtime->settings().name, "PLC1");
    EXPECT_EQ(runtime->settings().flags, 0);
    EXPECT_FALSE(runtime->pinned.load());
    EXPECT_EQ(state.get_or_add_runtime("PLC1"), runtime);
    EXPECT_EQ(state.runtime_names(), std::vector<std::string>{"PLC1"});

    RuntimeSettings other = runtime->settings();
    other.name = "Elsewhere";
    other.flags = RuntimeFlag::kEnabled;
    // The entry is found by the name it was added under, not by the one in its settings: the
    // lookup of PLC1 still gives this object, with its name put back and kChanged set beside
    // kEnabled.
    runtime->set_settings(other);
    EXPECT_EQ(state.get_or_add_runtime("PLC1"), runtime);
    EXPECT_EQ(runtime->settings().name, "PLC1");
    EXPECT_EQ(runtime->settings().flags, RuntimeFlag::kEnabled | RuntimeFlag::kChanged);

    EXPECT_TRUE(state.get_or_add_runtime("COMMON", true)->pinned.load());
}

TEST(RuntimeRegistry, a_rename_leaves_one_entry_whose_generation_shares_the_symbol_lock) {
    ExtensionState state;
    RuntimeConfigPtr const old_runtime = state.get_or_add_runtime("PLC1");
    hold_handles(*old_runtime, {7, 8});
    (void)lookup_datatype(*old_runtime, "INT", LookupOption::kCreate | LookupOption::kLock);
    // Set only on the old generation, to show below that neither the pin nor the code page passes
    // to the new one.
    old_runtime->pinned.store(true);
    old_runtime->code_page.store(65001);

    RuntimeSettings renamed = old_runtime->settings();
    renamed.name = "PLC2";
    renamed.flags = RuntimeFlag::kEnabled;
    RuntimeReplacement const replacement = state.replace_runtime(old_runtime, renamed, false, true);
    RuntimeConfigPtr const& fresh = replacement.runtime;
    EXPECT_EQ(state.runtime_names(), std::vector<std::string>{"PLC2"});
    EXPECT_EQ(state.get_or_add_runtime("PLC2"), fresh);
    EXPECT_EQ(sorted_handles(replacement.handles), (std::vector<uint32_t>{7, 8}));

    // One lock for both generations: a thread still working on the old runtime's symbols and one
    // using the new runtime's exclude each other.
    EXPECT_EQ(&fresh->symbol_lock(), &old_runtime->symbol_lock());
    EXPECT_NE(&fresh->path_set_mutex(), &old_runtime->path_set_mutex());
    EXPECT_TRUE(fresh->symbols.empty_locked());
    EXPECT_TRUE(fresh->datatypes.empty_locked());
    EXPECT_FALSE(fresh->pinned.load());
    EXPECT_TRUE(fresh->reloading.load());
    EXPECT_EQ(fresh->code_page.load(), 0u);
    EXPECT_EQ(fresh->settings().name, "PLC2");
    EXPECT_EQ(fresh->settings().flags, RuntimeFlag::kEnabled);
    EXPECT_NE(fresh->key(), old_runtime->key());

    // Unlike the rename, this refresh keeps the key; the handle list is empty because the runtime
    // it replaces held no symbols.
    RuntimeReplacement const kept = state.refresh_runtime(fresh, true, false);
    EXPECT_EQ(kept.runtime->key(), fresh->key());
    EXPECT_EQ(kept.runtime->settings(), fresh->settings());
    EXPECT_FALSE(kept.runtime->reloading.load());
    EXPECT_TRUE(kept.handles.empty());
    EXPECT_EQ(state.get_or_add_runtime("PLC2"), kept.runtime);
}

TEST(RuntimeRegistry, remove_respects_pins_and_newer_generations) {
    ExtensionState state;
    RuntimeConfigPtr const pinned = state.get_or_add_runtime("COMMON", true);
    hold_handles(*pinned, {3});
    // Without force a pinned entry stays registered, yet its handles are reported; the forced call
    // below reports 3 again and drops the entry.
    RuntimeEntry const kept = state.remove_runtime("COMMON", false);
    EXPECT_EQ(kept.handles, std::vector<uint32_t>{3});
    EXPECT_EQ(kept.settings.name, "COMMON");
    EXPECT_EQ(state.get_or_add_runtime("COMMON"), pinned);
    EXPECT_EQ(state.remove_runtime("COMMON", true).handles, std::vector<uint32_t>{3});
    EXPECT_EQ(state.first_runtime_name(), std::nullopt);

    RuntimeEntry const never = state.remove_runtime("NEVER", false);
    EXPECT_EQ(never.settings.name, "NEVER");
    EXPECT_TRUE(never.handles.empty());
    EXPECT_TRUE(state.runtime_names().empty());

    // Shutting down: take the first name and remove it by force until none is left.
    for (char const* name : {"A", "B", "C"}) state.get_or_add_runtime(name, true);
    int removed = 0;
    while (std::optional<std::string> const name = state.first_runtime_name()) {
        state.remove_runtime(*name, true);
        // Ends the test at a fourth pass, where a removal that left its entry would otherwise loop
        // forever.
        ASSERT_LE(++removed, 3);
    }
    EXPECT_EQ(removed, 3);
}

TEST(RuntimeRegistry, stays_whole_while_threads_replace_and_remove) {
    ExtensionState state;
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        while (!stop) {
            RuntimeConfigPtr const current = state.get_or_add_runtime("PLC1");
            // The main thread may remove PLC1 between the lookup and this call, so current may no
            // longer be registered; the result must carry the name regardless.
            RuntimeReplacement const next = state.replace_runtime(current, current->settings(), true, false);
            EXPECT_EQ(next.runtime->settings().name, "PLC1");
        }
    });
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(state.remove_runtime("PLC1", false).settings.name, "PLC1");
        EXPECT_LE(state.runtime_names().size(), 1u);
    }
    stop = true;
    replacer.join();
    EXPECT_LE(state.runtime_names().size(), 1u);
}

}  // namespace
}  // namespace OrvixPyx
