/*
 * Resolves requested symbol paths against a cached sample runtime and checks what comes back: the
 * native path, the error, the access record and the list of paths that still need a handle. A
 * requested path counts array elements from zero while the native path uses the device's own
 * bounds, so most array cases check that shift. Results, failures included, live in the runtime's
 * resolution cache, so the order of calls on one runtime matters and tests that need a first walk
 * begin with a fresh runtime. The later tests cover that cache's bound and its use from several
 * threads, and then the separate resolver that takes native paths directly.
 */
#include "symbol_resolution.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pyx/pyx_result_codes.h"
#include "symbol_fixture.h"

namespace OrvixPyx {
namespace {

using Testing::SampleRuntime;

// One row: a requested path and what its resolution must give. A row with a nonzero code expects
// an empty native path, and its two flag fields are not compared.
struct ResolutionCase {
    std::string path;
    std::string native_path;
    uint32_t code;
    // Compared whole, including the bracketed path at the end. That path is where the walk stopped
    // and not always the request: MAIN.fbPump.Setpoint.x is reported with [MAIN.fbPump.Setpoint].
    std::string text;
    uint16_t flags;
    // Holds just the low byte of the record's type flags, because the check masks the rest away.
    uint16_t type_flags;
};

TEST(SymbolResolution, requested_paths_become_native_paths) {
    // The array starts at 1 on the device, so index 0 becomes 0 + 1 = 1 and 9 becomes 10, the last
    // element. The matrix is [1..2,1..3], so [1][2] becomes [2,3], and both ways of writing the
    // indices must end in that one native spelling.
    ResolutionCase const cases[] = {
        {"MAIN.nCounter", "MAIN.nCounter", 0, "", 0, 0},
        {"MAIN.aValues[0]", "MAIN.aValues[1]", 0, "", 0, 0x0004},
        {"MAIN.aValues[9]", "MAIN.aValues[10]", 0, "", 0, 0x0004},
        {"MAIN.aValues[10]", "", OrvixSrv::HMI_PYX_E_OUT_OF_RANGE,
         "Array index range [1, 10) is mapped to range [0, 10). Index 10 is not in this range. [MAIN.aValues]", 0, 0},
        {"MAIN.aValues[-1]", "", OrvixSrv::HMI_PYX_E_OUT_OF_RANGE,
         "Array index range [1, 10) is mapped to range [0, 10). Index -1 is not in this range. [MAIN.aValues]", 0, 0},
        // An index near the 64-bit limit must not wrap into the range when the lower bound is added.
        {"MAIN.aValues[9223372036854775807]", "", OrvixSrv::HMI_PYX_E_OUT_OF_RANGE,
         "Array index range [1, 10) is mapped to range [0, 10). Index 9223372036854775807 is not in this range. "
         "[MAIN.aValues]",
         0, 0},
        {"MAIN.aMatrix[1][2]", "MAIN.aMatrix[2,3]", 0, "", 0, 0x0004},
        {"MAIN.aMatrix[1,2]", "MAIN.aMatrix[2,3]", 0, "", 0, 0x0004},
        {"MAIN.aMatrix[1]", "", OrvixSrv::HMI_PYX_E_INVALID_MATRIX_ACCESS,
         "Invalid access to an intermediate dimension of matrix datatype 'ARRAY [1..2,1..3] OF INT'. [MAIN.aMatrix]", 0,
         0},
        {"MAIN.nCounter[0]", "", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE,
         "Expected datatype 'INT' to be an array. [MAIN.nCounter]", 0, 0},
        // No number: the path stays at the array; text behind the group keeps it from being applied.
        {"MAIN.aValues[x]", "MAIN.aValues", 0, "", 0, 0},
        {"MAIN.aValues[1]x", "MAIN.aValues", 0, "", 0, 0},
        {"MAIN.stMotor.nSpeed", "MAIN.stMotor.nSpeed", 0, "", 0, 0x0001},
        {"MAIN.stMotor.nspeed", "", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL,
         "'nspeed' is not a subitem, property, or method. [MAIN.stMotor.nspeed]", 0, 0},
        {"MAIN.stMotor.nSpeed.x", "", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE,
         "Expected datatype 'DINT' to be a struct or union. [MAIN.stMotor.nSpeed.x]", 0, 0},
        {"MAIN.fbPump.Speed", "MAIN.fbPump.Speed", 0, "", 0x01, 0x0028},
        {"MAIN.fbPump.Setpoint", "MAIN.fbPump.Setpoint", 0, "", 0x02, 0x0028},
        {"MAIN.fbPump.Setpoint.x", "", OrvixSrv::HMI_PYX_E_RETURN_VALUE_SUBSYMBOL,
         "It is not allowed to access a part of a property that only has a setter. [MAIN.fbPump.Setpoint]", 0, 0},
        {"MAIN.fbPump#M_Start", "MAIN.fbPump#M_Start", 0, "", 0x04, 0x0018},
        {"MAIN.fbPump#M_Reset", "MAIN.fbPump#M_Reset", 0, "", 0x04, 0x0018},
        {"MAIN.pValue", "MAIN.pValue^", 0, "", 0x10, 0},
        {"NOTHING.x", "", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL,
         "Unable to resolve the given path, because it does not start at a known top-layer field. [NOTHING.x]", 0, 0},
        {"MAIN", "", OrvixSrv::HMI_PYX_E_INVALID_SYMBOL,
         "Unable to resolve the given path, because it does not start at a known top-layer field. [MAIN]", 0, 0},
    };
    for (ResolutionCase const& c : cases) {
        SCOPED_TRACE(c.path);
        // Each row gets its own runtime, since a walk leaves cached results and registered symbols
        // behind that could answer for a later row.
        SampleRuntime sample;
        std::vector<std::string> handles;
        ResolvedPath const resolved = resolve_symbol_path(sample.state, sample.runtime, c.path, handles);
        EXPECT_EQ(resolved.native_path, c.native_path);
        EXPECT_EQ(resolved.error.code, c.code);
        EXPECT_EQ(resolved.error.text, c.text);
        // A failed row ends here: its access record and handle list are left unchecked.
        if (c.code != 0) continue;
        EXPECT_EQ(resolved.access.flags, c.flags);
        EXPECT_EQ(resolved.access.type_flags & 0x00FF, c.type_flags);
        // The list carries the native path, not the requested one: a request for MAIN.aValues[0]
        // lists MAIN.aValues[1].
        EXPECT_EQ(handles, std::vector<std::string>{c.native_path});
        // The walk registered the native path with its access record for the handle fetch.
        SymbolInfoPtr const registered = sample.runtime->symbols.find_locked(c.native_path);
        // Rows whose native path holds an index or a dereference are left out of the registration
        // check. MAIN.aValues[x] is still checked, because its native path stops at MAIN.aValues.
        if (c.native_path.find('[') == std::string::npos && c.native_path.find('^') == std::string::npos) {
            ASSERT_NE(registered, nullptr);
            ASSERT_TRUE(registered->access.has_value());
            EXPECT_FALSE(registered->type_text.empty());
        }
    }
}

// Both calls for the unknown name must give equal results, error text included. For a path that
// resolves, a cached hit still has to add the native path to the caller's list until the symbol's
// handle is valid; otherwise a caller arriving before the handle was fetched would not know to ask
// for it.
TEST(SymbolResolution, failures_are_cached_and_handles_listed_again_unless_valid) {
    SampleRuntime sample;
    std::vector<std::string> first;
    ResolvedPath const bad = resolve_symbol_path(sample.state, sample.runtime, "MAIN.nNowhere", first);
    ResolvedPath const again = resolve_symbol_path(sample.state, sample.runtime, "MAIN.nNowhere", first);
    EXPECT_EQ(bad, again);
    EXPECT_EQ(bad.error.code, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL);

    std::vector<std::string> handles;
    resolve_symbol_path(sample.state, sample.runtime, "MAIN.stMotor.nSpeed", handles);
    resolve_symbol_path(sample.state, sample.runtime, "MAIN.stMotor.nSpeed", handles);
    // Resolution appends to the list and does not remove duplicates, so two calls before the fetch
    // leave the same path twice.
    EXPECT_EQ(handles, (std::vector<std::string>{"MAIN.stMotor.nSpeed", "MAIN.stMotor.nSpeed"}));
    // Once the handle is valid, a cached hit no longer lists it.
    SymbolInfo valid = *sample.runtime->symbols.find_locked("MAIN.stMotor.nSpeed");
    // The edit is made on a copy, which is then stored under the same name to replace the cached
    // entry.
    valid.handle_state = HandleState::Valid;
    valid.handle = 7;
    store_symbol_info_locked(sample.runtime->symbols, "MAIN.stMotor.nSpeed", valid);
    // Emptied first, as the two entries from the earlier calls would otherwise still be there.
    handles.clear();
    resolve_symbol_path(sample.state, sample.runtime, "MAIN.stMotor.nSpeed", handles);
    EXPECT_TRUE(handles.empty());
}

// This failure keeps its native path, unlike the failed rows of the table, so a later hit can list
// a handle for it. The first call lists nothing; the second returns an equal result and adds
// MAIN.xOdd.
TEST(SymbolResolution, missing_type_fails_with_native_path_listed_on_the_cached_hit_only) {
    SampleRuntime sample;
    // A type cached under the symbol's text but naming another type stands for nothing.
    Testing::cache_symbol(*sample.runtime, "MAIN.xOdd", "T_Odd");
    // The type is named T_Other but stored under T_Odd, so a lookup by the symbol's type text
    // finds an entry whose own name disagrees.
    DatatypeData odd = Testing::base_type("T_Other", 2, 2, 2);
    sample.runtime->datatypes.insert_locked("T_Odd", make_datatype(odd));
    std::vector<std::string> handles;
    ResolvedPath const first = resolve_symbol_path(sample.state, sample.runtime, "MAIN.xOdd", handles);
    EXPECT_EQ(first.error.code, OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE);
    EXPECT_EQ(first.native_path, "MAIN.xOdd");
    EXPECT_EQ(first.error.text, "No type information for datatype 'T_Odd'. [MAIN.xOdd]");
    EXPECT_TRUE(handles.empty());
    EXPECT_EQ(resolve_symbol_path(sample.state, sample.runtime, "MAIN.xOdd", handles), first);
    EXPECT_EQ(handles, std::vector<std::string>{"MAIN.xOdd"});
}

TEST(SymbolResolution, an_empty_runtime_fails_every_path) {
    ExtensionState state;
    RuntimeConfigPtr const runtime = state.get_or_add_runtime("PLC1");
    std::vector<std::string> handles;
    ResolvedPath const resolved = resolve_symbol_path(state, runtime, "MAIN.nCounter", handles);
    EXPECT_EQ(resolved.error.code, OrvixSrv::HMI_PYX_E_EMPTY);
    EXPECT_EQ(resolved.error.text,
              "There are no datatype and symbol information for this runtime. Check the connection state. "
              "[MAIN.nCounter]");
    // Cached until the runtime is replaced, even once types arrive.
    Testing::cache_sample(*runtime);
    // The types are in place by now, yet the result stored by the first call still answers.
    // Filling the caches of a live runtime therefore does not repair paths that were already asked
    // for.
    EXPECT_EQ(resolve_symbol_path(state, runtime, "MAIN.nCounter", handles).error.code, OrvixSrv::HMI_PYX_E_EMPTY);
}

TEST(SymbolResolution, the_cache_keeps_the_newest_paths_up_to_its_bound) {
    SampleRuntime sample;
    std::vector<std::string> handles;
    // Five more paths than the bound push out the five oldest, X0 to X4. X5 is then the oldest one
    // kept and X(bound + 4) the newest.
    for (uint64_t i = 0; i < kMaxResolvedPaths + 5; ++i) {
        resolve_symbol_path(sample.state, sample.runtime, "X" + std::to_string(i), handles);
    }
    ResolutionCache& cache = sample.runtime->resolution_cache;
    EXPECT_FALSE(cache.find("X0"));
    EXPECT_FALSE(cache.find("X4"));
    EXPECT_TRUE(cache.find("X5"));
    EXPECT_TRUE(cache.find("X" + std::to_string(kMaxResolvedPaths + 4)));
    // The lookups above are finished before the mutex is taken for reading the two containers
    // directly.
    OrvixSrv::MutexLock lock(cache.mutex);
    EXPECT_EQ(cache.paths.size(), kMaxResolvedPaths);
    // Eviction has to shrink the map and the order list together; if they drifted apart, the bound
    // would no longer hold for both.
    EXPECT_EQ(cache.insertion_order.size(), kMaxResolvedPaths);
}

TEST(SymbolResolution, concurrent_requests_resolve_a_new_path_once) {
    SampleRuntime sample;
    std::vector<std::thread> threads;
    // Sized before the threads start, so that no element moves while a thread appends to its own
    // list.
    std::vector<std::vector<std::string>> handles(4);
    for (auto& list : handles) {
        // The capture refers to the vector element itself and not to the loop's name for it, so it
        // stays correct after the loop has moved on.
        threads.emplace_back([&] { resolve_symbol_path(sample.state, sample.runtime, "MAIN.aValues[3]", list); });
    }
    for (std::thread& thread : threads) thread.join();
    // Each caller must learn of the handle, whether it did the walk or took the result of another
    // thread. Index 3 becomes 4 through the lower bound of 1.
    for (auto const& list : handles) EXPECT_EQ(list, std::vector<std::string>{"MAIN.aValues[4]"});
    OrvixSrv::MutexLock lock(sample.runtime->resolution_cache.mutex);
    // A second entry for the same path would use up two places of the cache's bound.
    EXPECT_EQ(sample.runtime->resolution_cache.insertion_order.size(), 1u);
}

TEST(SymbolResolution, native_paths_use_the_device_indices_and_the_typed_ancestor) {
    SampleRuntime sample;
    AccessRecord access;
    // The index is already the device's, so [3] stays [3] and no lower bound is added. For the
    // same reason [0] fails below, although it is a valid requested index.
    NativeSymbol const element = resolve_native_symbol(sample.state, *sample.runtime, "MAIN.aValues[3]", access);
    ASSERT_FALSE(element.error.failed()) << element.error.text;
    ASSERT_NE(element.datatype, nullptr);
    EXPECT_EQ(element.datatype->name(), "INT");
    EXPECT_EQ(element.path, "MAIN.aValues[3]");
    NativeSymbol const zero = resolve_native_symbol(sample.state, *sample.runtime, "MAIN.aValues[0]", access);
    EXPECT_EQ(zero.error.code, OrvixSrv::HMI_PYX_E_OUT_OF_RANGE);

    // Written with a dot here, the method gives the same access flags as the requested form
    // MAIN.fbPump#M_Start in the table.
    NativeSymbol const method = resolve_native_symbol(sample.state, *sample.runtime, "MAIN.fbPump.M_Start", access);
    ASSERT_FALSE(method.error.failed()) << method.error.text;
    EXPECT_EQ(access.flags, 0x04);
    EXPECT_EQ(access.type_flags, 0x0018);

    NativeSymbol const none = resolve_native_symbol(sample.state, *sample.runtime, "NOWHERE.x", access);
    EXPECT_EQ(none.error.code, OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE);
    // The text names NOWHERE, the ancestor for which a type was looked up, and not the whole path
    // NOWHERE.x.
    EXPECT_EQ(none.error.text,
              "No type exists for this path. This is normal for GVLs, programs and some variables on tasks. "
              "[NOWHERE]");
}

}  // namespace
}  // namespace OrvixPyx
