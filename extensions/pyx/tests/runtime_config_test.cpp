/*
 * Exercises RuntimeConfig: the path sets behind its access rules, its datatype and symbol caches
 * with their snapshots, and its settings. A path set maps a type name to a tree of members, with
 * the empty name holding the top-level symbols, and a query walks from there through linked types.
 * The sets and caches are shared state behind mutexes. The tests change them in a scope that holds
 * the mutex and mostly leave that scope before querying; calls made while it is held use the
 * variants meant for that. Cached records are handed out as shared pointers, so many checks
 * compare identity, not content.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "datatype_cache.h"
#include "runtime_config.h"
#include "symbol_cache.h"

namespace OrvixPyx {
namespace {

// A node of a path set.
PathTrieNode path_node(bool flag, std::string link = {}, std::map<std::string, PathTrieNode> children = {}) {
    return PathTrieNode{flag, std::move(link), std::move(children)};
}

void set_runtime_settings_flags(RuntimeConfig& runtime, uint8_t flags) {
    // Works on a copy and stores it back whole, so the other settings survive. The flags are
    // replaced, not added to: whatever was set before is gone.
    RuntimeSettings settings = runtime.settings();
    settings.flags = flags;
    runtime.set_settings(settings);
}

// MAIN.fb is a top-level symbol of type FB_T, whose member x is flagged in the set, and whose member inner is
// of type FB_Inner, flagged as a type.
void fill_set(RuntimeConfig& runtime, uint32_t flag) {
    // Held for the whole filling, as the reference from path_set points into shared state. It is
    // released on return, before the tests start to query.
    OrvixSrv::MutexLock lock(runtime.path_set_mutex());
    PathSet& set = runtime.path_set(flag);
    // Top-level names are single keys even though they contain a dot, so a walk has to try 'MAIN'
    // and then 'MAIN.fb' before it finds a node.
    set[""] = path_node(false, "", {{"MAIN.fb", path_node(false, "FB_T")}, {"MAIN.arr", path_node(true)}});
    set["FB_T"] = path_node(false, "",
                            {{"x", path_node(true)}, {"y", path_node(false)}, {"inner", path_node(false, "FB_Inner")}});
    set["FB_Inner"] = path_node(true);
}

TEST(RuntimeConfig, path_flags_walk_symbols_members_and_linked_types) {
    RuntimeConfig runtime;
    fill_set(runtime, PathFlag::kHidden);
    struct Case {
        char const* path;
        bool flagged;
    };
    std::vector<Case> const cases = {
        // 'MAIN' is no top-level name, 'MAIN.fb' is; 'x' is then looked up in FB_T.
        {"MAIN.fb.x", true},
        {"MAIN.fb.y", false},
        {"MAIN.fb", false},
        {"MAIN", false},
        // A property of a type applies wherever the type is used, and to everything below it.
        {"MAIN.fb.inner", true},
        {"MAIN.fb.inner.deep.deeper", true},
        {"MAIN.arr", true},
        {"MAIN.arr.any", true},
        // An element missing below a matched node ends the walk.
        {"MAIN.fb.missing.x", false},
        {"", false},
        {"OTHER.x", false},
    };
    // For example, MAIN.fb.inner is true although its own node is not flagged: inner links to
    // FB_Inner, whose root is. For this flag one flagged link of the chain is enough.
    for (Case const& c : cases) EXPECT_EQ(runtime.has_path_flag(PathFlag::kHidden, c.path), c.flagged) << c.path;
    // Each flag has a set of its own. Only the hidden one was filled, so the same path is not
    // read-only.
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kReadOnly, "MAIN.fb.x"));

    // A value that names no single path set must throw instead of answering false, which a caller
    // could take for a real answer.
    for (uint32_t flag : {0u, 1u, 3u, 32u}) {
        try {
            (void)runtime.has_path_flag(flag, "MAIN.fb.x");
            ADD_FAILURE() << "no exception for flag " << flag;
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), "no flag set");
        }
    }
}

TEST(RuntimeConfig, flag_8_holds_only_where_the_node_and_every_linked_type_carry_it) {
    RuntimeConfig runtime;
    {
        OrvixSrv::MutexLock lock(runtime.path_set_mutex());
        PathSet& set = runtime.path_set(PathFlag::kNoVisibility);
        // MAIN.a is flagged but its type T_Shown is not, so the chain is broken and the answer is
        // false. MAIN.b and T_Plain both carry the flag, so the answer is true. With the hidden
        // flag, MAIN.a would have counted as flagged.
        set[""] =
            path_node(false, "", {{"MAIN.a", path_node(true, "T_Shown")}, {"MAIN.b", path_node(true, "T_Plain")}});
        set["T_Shown"] = path_node(false, "", {{"m", path_node(true)}});
        set["T_Plain"] = path_node(true);
    }
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kNoVisibility, "MAIN.a"));
    // Not all along the chain at MAIN.a, so the walk descends into T_Shown.
    EXPECT_TRUE(runtime.has_path_flag(PathFlag::kNoVisibility, "MAIN.a.m"));
    EXPECT_TRUE(runtime.has_path_flag(PathFlag::kNoVisibility, "MAIN.b"));
    // T_Shown has no member n, and the flag on MAIN.a itself does not reach down to it because the
    // chain there is incomplete.
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kNoVisibility, "MAIN.a.n"));
}

TEST(RuntimeConfig, link_cycles_and_dangling_links_end_the_chain) {
    RuntimeConfig runtime;
    {
        OrvixSrv::MutexLock lock(runtime.path_set_mutex());
        PathSet& set = runtime.path_set(PathFlag::kReadOnly);
        // T_Gone has no entry in the set. A link to it must count as the end of the chain, neither
        // flagged nor an error.
        set[""] = path_node(false, "", {{"MAIN.a", path_node(false, "T_A")}, {"MAIN.d", path_node(false, "T_Gone")}});
        // T_A and T_B link to each other, so following links without noticing a repeat would never
        // end. The member y exists only in T_B and is reached only if the walk goes on past T_A.
        set["T_A"] = path_node(false, "T_B", {{"x", path_node(false)}});
        set["T_B"] = path_node(false, "T_A", {{"y", path_node(true)}});
    }
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kReadOnly, "MAIN.a"));
    // The chain ends at T_B, the last type met before the cycle closed.
    EXPECT_TRUE(runtime.has_path_flag(PathFlag::kReadOnly, "MAIN.a.y"));
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kReadOnly, "MAIN.a.x"));
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kReadOnly, "MAIN.d"));
    EXPECT_FALSE(runtime.has_path_flag(PathFlag::kReadOnly, "MAIN.d.x"));
}

// The queries skip a set without a flagged node; the set changing afterwards must be seen by the next query.
TEST(RuntimeConfig, a_set_that_gains_or_loses_its_flags_is_judged_anew) {
    RuntimeConfig runtime;
    set_runtime_settings_flags(runtime, RuntimeFlag::kUseWhitelisting);
    // Both calls build trees of the same shape and differ only in the flag of x, so a change
    // cannot be noticed from the number of nodes. The lock ends with the lambda, before the next
    // query.
    auto const set_flag = [&runtime](uint32_t flag, bool value) {
        OrvixSrv::MutexLock lock(runtime.path_set_mutex());
        runtime.path_set(flag)[""] = path_node(false, "", {{"MAIN.fb", path_node(false, "FB_T")}});
        runtime.path_set(flag)["FB_T"] = path_node(false, "", {{"x", path_node(value)}});
    };
    for (uint32_t flag :
         {PathFlag::kReadOnly, PathFlag::kShowRecursively, PathFlag::kNoVisibility, PathFlag::kHidden}) {
        // The query after this must come first: it lets the runtime conclude that the set has no
        // flagged node, a conclusion the next change has to overturn.
        set_flag(flag, false);
        EXPECT_FALSE(runtime.has_path_flag(flag, "MAIN.fb.x")) << flag;
        set_flag(flag, true);
        EXPECT_TRUE(runtime.has_path_flag(flag, "MAIN.fb.x")) << flag;
        set_flag(flag, false);
        EXPECT_FALSE(runtime.has_path_flag(flag, "MAIN.fb.x")) << flag;
    }
    // Through the access rules, whose early answers come from the same knowledge.
    set_flag(PathFlag::kHidden, true);
    // Whitelisting is on, but the hidden flag alone decides here. The index is ignored, so x[2] is
    // judged as x.
    EXPECT_TRUE(runtime.is_hidden_or_not_whitelisted("MAIN.fb.x[2]"));
    set_flag(PathFlag::kReadOnly, true);
    EXPECT_TRUE(runtime.is_read_only_path("MAIN.fb.x"));
    set_flag(PathFlag::kShowRecursively, true);
    EXPECT_TRUE(runtime.is_whitelisted("MAIN.fb.x"));
    {
        OrvixSrv::MutexLock lock(runtime.path_set_mutex());
        // The set for kNoVisibility is left out because the loop above ended with its x unflagged.
        // With whitelisting still on, a flag left there would keep the path hidden once it is no
        // longer whitelisted.
        for (uint32_t flag : {PathFlag::kReadOnly, PathFlag::kShowRecursively, PathFlag::kHidden}) {
            runtime.path_set(flag).clear();
        }
    }
    EXPECT_FALSE(runtime.is_hidden_or_not_whitelisted("MAIN.fb.x"));
    EXPECT_FALSE(runtime.is_read_only_path("MAIN.fb.x"));
    EXPECT_FALSE(runtime.is_whitelisted("MAIN.fb.x"));
    // Empty sets allow an early answer, but the check of the flag value still has to come before
    // it.
    EXPECT_THROW(runtime.has_path_flag(3, "MAIN.fb.x"), std::runtime_error);
}

TEST(RuntimeConfig, access_rules_follow_the_settings) {
    RuntimeConfig runtime;
    fill_set(runtime, PathFlag::kHidden);
    {
        OrvixSrv::MutexLock lock(runtime.path_set_mutex());
        runtime.path_set(PathFlag::kShowRecursively)[""] = path_node(false, "", {{"GVL.shown", path_node(true)}});
        runtime.path_set(PathFlag::kNoVisibility)[""] =
            path_node(false, "", {{"GVL.plain", path_node(true)}, {"GVL.shown", path_node(true)}});
        runtime.path_set(PathFlag::kReadOnly)[""] = path_node(false, "", {{"GVL.fixed", path_node(true)}});
    }
    // The last column holds while whitelisting is on; with it off, nothing counts as whitelisted.
    struct Case {
        char const* path;
        bool hidden_without_whitelisting;
        bool hidden_with_whitelisting;
        bool whitelisted;
    };
    std::vector<Case> const cases = {
        {"MAIN.fb.x", true, true, false},
        {"GVL.plain", false, true, false},
        {"GVL.plain.member", false, true, false},
        {"GVL.shown", false, false, true},
        {"GVL.shown.member", false, false, true},
        // Neither in set 4 nor in set 8 (it carries a visibility attribute of its own): visible.
        {"GVL.other", false, false, false},
    };
    // A path in the hidden set is hidden either way. Whitelisting also hides what is in set 8 but
    // not in set 4: GVL.plain disappears, while GVL.shown is in both and stays. The schema
    // variants must agree with the plain ones.
    for (bool whitelisting : {false, true}) {
        set_runtime_settings_flags(runtime, whitelisting ? RuntimeFlag::kUseWhitelisting : 0);
        for (Case const& c : cases) {
            bool const hidden = whitelisting ? c.hidden_with_whitelisting : c.hidden_without_whitelisting;
            EXPECT_EQ(runtime.is_hidden_or_not_whitelisted(c.path), hidden) << c.path << " " << whitelisting;
            EXPECT_EQ(runtime.is_hidden_or_not_whitelisted_in_schema(c.path), hidden) << c.path;
            EXPECT_EQ(runtime.is_whitelisted(c.path), whitelisting && c.whitelisted) << c.path;
            EXPECT_EQ(runtime.is_whitelisted_in_schema(c.path), whitelisting && c.whitelisted) << c.path;
        }
    }

    // Without the runtime-wide flag only the path set decides, and it covers members below a
    // flagged node too.
    set_runtime_settings_flags(runtime, 0);
    EXPECT_TRUE(runtime.is_read_only_path("GVL.fixed"));
    EXPECT_TRUE(runtime.is_read_only_path("GVL.fixed.x"));
    EXPECT_FALSE(runtime.is_read_only_path("GVL.other"));
    set_runtime_settings_flags(runtime, RuntimeFlag::kReadOnly);
    EXPECT_TRUE(runtime.is_read_only_path("GVL.other"));
    EXPECT_TRUE(runtime.is_read_only_in_schema("GVL.other[1]"));
    // The runtime-wide flag makes every path tested here read-only except the empty one, which
    // names no symbol.
    EXPECT_FALSE(runtime.is_read_only_path(""));
    EXPECT_FALSE(runtime.is_read_only_in_schema(""));
}

TEST(RuntimeConfig, elements_and_dereferences_keep_the_rules_of_what_they_belong_to) {
    RuntimeConfig runtime;
    fill_set(runtime, PathFlag::kHidden);
    fill_set(runtime, PathFlag::kReadOnly);
    // An element of a hidden array, or what a hidden pointer points to, is hidden too.
    for (char const* path : {"MAIN.arr[3]", "MAIN.arr[1,2]^", "MAIN.arr[0].x", "MAIN.fb.x^", "MAIN.fb.inner`.y"}) {
        EXPECT_TRUE(runtime.is_hidden_or_not_whitelisted(path)) << path;
        EXPECT_TRUE(runtime.is_read_only_path(path)) << path;
        EXPECT_TRUE(runtime.is_hidden_or_not_whitelisted_in_schema(path)) << path;
    }
    // An index does not hide anything by itself: this is y of FB_T, which is not flagged.
    EXPECT_FALSE(runtime.is_hidden_or_not_whitelisted("MAIN.fb[1].y"));
}

TEST(SharedObjectMap, stores_count_and_replacements_win) {
    DatatypeMap map;
    auto const first = std::make_shared<Datatype const>();
    auto const second = std::make_shared<Datatype const>();
    // Held to the end of the test, so all the map calls below run under the map's mutex.
    OrvixSrv::MutexLock lock(map.mutex());
    EXPECT_EQ(map.insert("T", first), first);
    EXPECT_EQ(map.insert("T", second), second);
    EXPECT_EQ(map.find("T"), second);
    // A replacement counts as a change just like a new key, so two inserts under one key give 2.
    EXPECT_EQ(map.change_count(), 2u);

    // try_emplace counts only the keys it adds.
    DatatypePtr const added = map.try_emplace("U", false);
    EXPECT_EQ(added->flags(), 8u);
    EXPECT_EQ(map.try_emplace("U", false), added);
    EXPECT_EQ(map.change_count(), 3u);
    // With true the existing object is replaced. The test still holds the old one, so the new
    // object cannot land at the same address and the comparison means something.
    EXPECT_NE(map.try_emplace("U", true), added);
    EXPECT_EQ(map.change_count(), 4u);

    // With false an existing key wins and the stored object comes back, uncounted; with true the
    // given object takes its place and is counted.
    EXPECT_EQ(map.emplace("T", first, false), second);
    EXPECT_EQ(map.change_count(), 4u);
    EXPECT_EQ(map.emplace("T", first, true), first);
    EXPECT_EQ(map.change_count(), 5u);

    EXPECT_EQ(map.size(), 2u);
    std::vector<std::string> keys = map.keys();
    // Sorted first, so the test does not depend on the order in which the map gives its keys.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"T", "U"}));
    EXPECT_TRUE(map.erase("T"));
    EXPECT_FALSE(map.erase("T"));
    EXPECT_EQ(map.find("T"), nullptr);
    // Erasing leaves the count at 5: it tells of stores, not of removals.
    EXPECT_EQ(map.change_count(), 5u);
}

TEST(RuntimeConfig, placeholder_is_made_once) {
    RuntimeConfig runtime;
    DatatypePtr const placeholder = placeholder_datatype(runtime, true);
    EXPECT_EQ(placeholder->name(), kPlaceholderTypeName);
    EXPECT_EQ(placeholder_datatype(runtime, true), placeholder);
    {
        OrvixSrv::MutexLock lock(runtime.datatypes.mutex());
        // The mutex is already held here, so false is passed; the calls that pass true are made
        // without it.
        EXPECT_EQ(placeholder_datatype(runtime, false), placeholder);
    }

    // Threads meeting a runtime without a placeholder all get the one that was stored.
    RuntimeConfig fresh;
    // Sized before the threads start and never resized, so each thread writes its own slot without
    // a lock. The slots are read only after all joins.
    std::vector<DatatypePtr> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&fresh, &seen, i] { seen[i] = placeholder_datatype(fresh, true); });
    }
    for (std::thread& thread : threads) thread.join();
    for (DatatypePtr const& type : seen) EXPECT_EQ(type, seen[0]);
}

SymbolInfo symbol_with(HandleState state, uint32_t handle, uint8_t flags = 0) {
    SymbolInfo info;
    info.handle_state = state;
    info.handle = handle;
    info.flags = flags;
    return info;
}

TEST(RuntimeConfig, symbol_cache_questions) {
    RuntimeConfig runtime;
    {
        OrvixSrv::MutexLock lock(runtime.symbols.mutex());
        // The four records differ in one respect each: a is marked top-level, b has no handle
        // number, c has a number but a failed state, and d is valid without a mark.
        store_symbol_info_locked(runtime.symbols, "MAIN.a", symbol_with(HandleState::Valid, 11, SymbolInfo::kTopLevel));
        store_symbol_info_locked(runtime.symbols, "MAIN.b", symbol_with(HandleState::Valid, 0));
        store_symbol_info_locked(runtime.symbols, "MAIN.c", symbol_with(HandleState::HandleFailed, 12));
        store_symbol_info_locked(runtime.symbols, "MAIN.d", symbol_with(HandleState::Valid, 13));
    }
    EXPECT_TRUE(runtime.is_handle_exempt("MAIN.a"));
    // Handle 0 in a valid state is exempt as well, whereas a failed state or an unknown name is
    // not.
    EXPECT_TRUE(runtime.is_handle_exempt("MAIN.b"));
    EXPECT_FALSE(runtime.is_handle_exempt("MAIN.c"));
    EXPECT_FALSE(runtime.is_handle_exempt("MAIN.x"));
    EXPECT_NE(runtime.find_marked_symbol("MAIN.a"), nullptr);
    EXPECT_EQ(runtime.find_marked_symbol("MAIN.d"), nullptr);
    EXPECT_EQ(runtime.find_marked_symbol("MAIN.x"), nullptr);
    std::vector<uint32_t> handles = runtime.valid_symbol_handles();
    std::sort(handles.begin(), handles.end());
    // Both conditions must hold: b drops out for its handle 0 and c for its failed state.
    EXPECT_EQ(handles, (std::vector<uint32_t>{11, 13}));

    struct Case {
        char const* path;
        bool no_parent;
    };
    RuntimeConfig parents;
    {
        OrvixSrv::MutexLock lock(parents.symbols.mutex());
        store_symbol_info_locked(parents.symbols, "a.b", SymbolInfo());
        store_symbol_info_locked(parents.symbols, "c", SymbolInfo());
    }
    // The question is about the parent, not the path itself: a.b is cached, yet its parent a is
    // not, so the answer is true. The parent of a.b[1] is a.b and that of c#M is c, both cached.
    // The leading dot of .c.d belongs to the name, so c does not match.
    for (Case const& c : std::vector<Case>{{"a.b[1]", false},
                                           {"c.x", false},
                                           {"c#M", false},
                                           {"a.x[1]", true},
                                           {"a.", true},
                                           {"a.b", true},
                                           {"c", true},
                                           {"", true},
                                           {".c.d", true}}) {
        EXPECT_EQ(parents.no_cached_parent(c.path, true), c.no_parent) << c.path;
    }
}

TEST(SymbolCache, stored_records_replace_and_old_readers_keep_theirs) {
    SymbolMap cache;
    OrvixSrv::MutexLock lock(cache.mutex());
    SymbolInfoPtr const empty = get_or_add_symbol_info_locked(cache, "MAIN.n");
    EXPECT_EQ(empty->handle_state, HandleState::None);
    EXPECT_EQ(get_or_add_symbol_info_locked(cache, "MAIN.n"), empty);
    // Changes are made on a copy that is then stored as a new record. Whoever holds the old
    // pointer keeps seeing state None, as checked below.
    SymbolInfo changed = *empty;
    changed.handle_state = HandleState::Valid;
    changed.handle = 5;
    SymbolInfoPtr const stored = store_symbol_info_locked(cache, "MAIN.n", changed);
    EXPECT_NE(stored, empty);
    EXPECT_EQ(stored->handle, 5u);
    EXPECT_EQ(empty->handle_state, HandleState::None);
    EXPECT_EQ(find_symbol_info(cache, "MAIN.n", false), stored);
    EXPECT_TRUE(erase_symbol_info(cache, "MAIN.n"));
    EXPECT_FALSE(erase_symbol_info(cache, "MAIN.n"));
}

TEST(RuntimeConfig, snapshots_share_the_cached_records) {
    RuntimeConfig runtime;
    DatatypePtr const type = lookup_datatype(runtime, "INT", LookupOption::kCreate | LookupOption::kLock);
    {
        OrvixSrv::MutexLock lock(runtime.symbols.mutex());
        store_symbol_info_locked(runtime.symbols, "MAIN.n", SymbolInfo());
    }
    runtime.copy_caches_to_snapshots();
    EXPECT_EQ(runtime.datatype_snapshot.find_locked("INT"), type);
    // Identical pointers show that the snapshot copies the map but not the records in it.
    EXPECT_EQ(runtime.symbol_snapshot.find_locked("MAIN.n"), runtime.symbols.find_locked("MAIN.n"));
    // A later change of the cache does not reach the snapshot.
    {
        OrvixSrv::MutexLock lock(runtime.symbols.mutex());
        store_symbol_info_locked(runtime.symbols, "MAIN.m", SymbolInfo());
    }
    EXPECT_EQ(runtime.symbol_snapshot.find_locked("MAIN.m"), nullptr);
}

TEST(RuntimeConfig, construction_settings_and_key) {
    RuntimeConfig const first;
    RuntimeConfig named("PLC1");
    EXPECT_EQ(named.settings().name, "PLC1");
    EXPECT_EQ(first.settings().name, "");
    // Each runtime gets a key of its own when constructed; set_key can replace it later.
    EXPECT_EQ(first.key().size(), 36u);
    EXPECT_NE(first.key(), named.key());
    EXPECT_EQ(first.code_page.load(), 0u);
    EXPECT_TRUE(first.sum_requests_supported.load());
    EXPECT_TRUE(first.extended_handle_writes_supported.load());
    EXPECT_FALSE(first.reloading.load());
    EXPECT_FALSE(first.pinned.load());
    EXPECT_NE(&first.symbol_lock(), &named.symbol_lock());

    RuntimeSettings settings = named.settings();
    // mark_initialized must clear kChanged and set kInitialized while leaving kEnabled alone, so
    // the starting flags hold one bit to drop and one to keep.
    settings.flags = RuntimeFlag::kChanged | RuntimeFlag::kEnabled;
    named.set_settings(settings);
    named.mark_initialized();
    EXPECT_EQ(named.settings().flags, RuntimeFlag::kInitialized | RuntimeFlag::kEnabled);
    named.set_key("k");
    EXPECT_EQ(named.key(), "k");
}

TEST(RuntimeSettings, compare_what_the_configuration_says) {
    RuntimeSettings a;
    a.name = "PLC1";
    a.net_id_text = "5.23.100.7.1.1";
    a.address.port = 851;
    a.flags = RuntimeFlag::kEnabled;
    RuntimeSettings b = a;
    // These two bits are run-time state, and the numeric net id is left out of the comparison too;
    // only its text counts. A runtime that has been initialized thus still equals its
    // configuration.
    b.flags |= RuntimeFlag::kInitialized | RuntimeFlag::kChanged;
    b.address.netId[0] = 5;
    EXPECT_TRUE(a == b);
    for (auto change : std::vector<void (*)(RuntimeSettings&)>{
             [](RuntimeSettings& s) { s.name = "PLC2"; }, [](RuntimeSettings& s) { s.address.port = 852; },
             [](RuntimeSettings& s) { s.net_id_text = "x"; },
             [](RuntimeSettings& s) { s.flags |= RuntimeFlag::kReadOnly; },
             [](RuntimeSettings& s) { s.flags |= RuntimeFlag::kNoReadBeforeWrite; },
             [](RuntimeSettings& s) { s.symbol_blob = {1}; }}) {
        // Every change starts from a fresh copy of a, so each one must break the equality on its
        // own.
        RuntimeSettings c = a;
        change(c);
        EXPECT_FALSE(a == c);
    }
    // The flag is stored in the negative: kNoReadBeforeWrite is not set, so reading first is the
    // default.
    EXPECT_TRUE(a.read_before_write());
    EXPECT_TRUE(a.is_enabled());
    EXPECT_FALSE(a.is_read_only());
}

}  // namespace
}  // namespace OrvixPyx
