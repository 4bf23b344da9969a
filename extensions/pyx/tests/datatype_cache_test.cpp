/*
 * Exercises how a runtime's cached types are looked up, completed and followed. The tests fill the
 * cache, mark symbol paths or set runtime flags, and then ask for a type by text and path or walk
 * a chain of aliases and pointers. The cache keeps the plain types, while read-only and
 * show-recursively variants are made for the caller during a lookup. A walk returns the type it
 * reached, the path with its dereference marks, the attributes gathered on the way and a result.
 * Each test has a runtime of its own, so no cached type carries over to the next test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatype_cache.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::ValueType;

// The tests that pass this do not hold the cache mutex themselves, so the lookup is asked to take
// it.
constexpr int kCreateLocked = LookupOption::kCreate | LookupOption::kLock;

// Stores a type under its name.
DatatypePtr cache_type(RuntimeConfig& runtime, DatatypeData data) {
    // The name is copied first because data is moved from in the next statement, and the order in
    // which call arguments are evaluated is not fixed.
    std::string const name = data.name;
    return runtime.datatypes.insert_locked(name, make_datatype(std::move(data)));
}

// For aliases and pointers type_name is the next link of a chain. A plain type that names itself,
// such as INT with type name INT, is where a walk ends.
DatatypeData type_data(std::string name, std::string type_name, uint32_t flags = DatatypeFlag::kDefault,
                       uint32_t size = 2) {
    DatatypeData data;
    data.name = std::move(name);
    data.type_name = std::move(type_name);
    data.flags = flags;
    data.size = size;
    return data;
}

// A runtime whose read-only and show-recursively sets flag the top-level symbol of the given name.
void flag_symbol(RuntimeConfig& runtime, uint32_t flag, std::string const& symbol) {
    // The path sets have a mutex of their own, separate from the one that guards the cached types.
    OrvixSrv::MutexLock lock(runtime.path_set_mutex());
    // The whole dotted name is a single key: "MAIN.fixed" is one step below the root entry, not
    // MAIN followed by fixed.
    runtime.path_set(flag)[""].children[symbol] = PathTrieNode{true, {}, {}};
}

// Replaces the whole flag byte and keeps the other settings. A second call therefore also clears
// what the first one set: after kReadOnly is passed, kUseWhitelisting is off.
void set_runtime_flags(RuntimeConfig& runtime, uint8_t flags) {
    RuntimeSettings settings = runtime.settings();
    settings.flags = flags;
    runtime.set_settings(settings);
}

TEST(DatatypeCache, uncached_texts_get_a_placeholder_only_when_asked) {
    RuntimeConfig runtime;
    // With kCreate a miss stores an empty type under the text and returns that same object. It has
    // no name and carries 8, the flags of a default-built type.
    DatatypePtr const made = lookup_datatype(runtime, "FB_New", kCreateLocked);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->name(), "");
    EXPECT_EQ(made->flags(), 8u);
    EXPECT_EQ(runtime.datatypes.find_locked("FB_New"), made);
    // Without kCreate a miss returns null and must leave the cache as it was, which the next line
    // checks.
    EXPECT_EQ(lookup_datatype(runtime, "FB_Missing", LookupOption::kLock), nullptr);
    EXPECT_EQ(runtime.datatypes.find_locked("FB_Missing"), nullptr);
    // A placeholder stored meanwhile is not replaced.
    EXPECT_EQ(lookup_datatype(runtime, "FB_New", kCreateLocked), made);
}

TEST(DatatypeCache, read_only_and_whitelisted_paths_get_named_variants) {
    RuntimeConfig runtime;
    // The one type stored here serves the INT lookups below, and its pointer is kept to tell the
    // cached object from the variants made of it.
    DatatypePtr const plain = cache_type(runtime, type_data("INT", "INT"));
    flag_symbol(runtime, PathFlag::kReadOnly, "MAIN.fixed");
    flag_symbol(runtime, PathFlag::kReadOnly, "MAIN.both");
    flag_symbol(runtime, PathFlag::kShowRecursively, "MAIN.both");
    set_runtime_flags(runtime, RuntimeFlag::kUseWhitelisting);

    DatatypePtr const fixed = find_datatype(runtime, "MAIN.fixed", "INT", false, LookupOption::kLock);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->name(), "INT ReadOnly");
    EXPECT_EQ(fixed->type_name(), "INT ReadOnly");
    // The text already ends in " ReadOnly" and the path is read-only as well, yet the suffix
    // appears once in the result. That text is not in the cache either, so the lookup has to get
    // to the plain INT behind it.
    DatatypePtr const both = find_datatype(runtime, "MAIN.both", "INT ReadOnly", false, LookupOption::kLock);
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(both->name(), "INT ReadOnly ShowRecursively");
    // The test may be skipped; the cache only ever holds the plain type.
    EXPECT_EQ(find_datatype(runtime, "MAIN.fixed", "INT", true, LookupOption::kLock), plain);
    EXPECT_EQ(runtime.datatypes.find_locked("INT ReadOnly"), nullptr);
    EXPECT_EQ(runtime.datatypes.find_locked("INT"), plain);

    // A READ_ONLY runtime makes every path read-only, but not the empty one of a plain lookup.
    set_runtime_flags(runtime, RuntimeFlag::kReadOnly);
    // MAIN.other is in neither path set, so the variant can come from the runtime's flag alone.
    EXPECT_EQ(find_datatype(runtime, "MAIN.other", "INT", false, LookupOption::kLock)->name(), "INT ReadOnly");
    EXPECT_EQ(lookup_datatype(runtime, "INT", LookupOption::kLock), plain);

    // The variant of a placeholder is accepted as one.
    DatatypePtr const placeholder = find_datatype(runtime, "MAIN.other", "FB_Unknown", false, kCreateLocked);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->name(), " ReadOnly");
}

TEST(DatatypeCache, accept_refuses_types_that_cannot_stand_for_the_text) {
    RuntimeConfig runtime;
    // Stored under another text.
    runtime.datatypes.insert_locked("T_Key", make_datatype(type_data("T_Other", "T_Other")));
    EXPECT_EQ(lookup_datatype(runtime, "T_Key", LookupOption::kLock), nullptr);

    struct Case {
        char const* what;
        bool members;
        bool enum_values;
        bool array;
        uint32_t flags;
        bool accepted;
    };
    // A type may have one shape: members, enumeration values or array dimensions. Two at once
    // contradict each other and are refused, and so is an array that carries the pointer flag
    // itself.
    std::vector<Case> const cases = {
        {"structure", true, false, false, 8, true},
        {"enumeration", false, true, false, 8, true},
        {"array", false, false, true, 8, true},
        {"members and values", true, true, false, 8, false},
        {"array with members", true, false, true, 8, false},
        {"array of pointers that is a pointer", false, false, true, DatatypeFlag::kPointer, false},
    };
    for (Case const& c : cases) {
        // The data is built anew for each row, so parts added for one case cannot leak into the
        // next.
        DatatypeData data = type_data("T", "T", c.flags);
        if (c.members) data.members.emplace_back("a", "INT", 0, 2, "", PlcAttributes());
        if (c.enum_values) data.enum_values.push_back({0, "Off"});
        if (c.array) data.array_info.dimensions.push_back({0, 2});
        EXPECT_EQ(accept_datatype("T", make_datatype(data)) != nullptr, c.accepted) << c.what;
    }
    // Null in gives null out, so the result of a failed search can be passed straight in.
    EXPECT_EQ(accept_datatype("T", nullptr), nullptr);
}

TEST(DatatypeCache, derived_variants_complete_the_cached_type) {
    RuntimeConfig runtime;
    // Stored with flags 8, so without the pointer flag. The variant has to work that out from the
    // "POINTER TO" prefix of the text.
    DatatypePtr const base = cache_type(runtime, type_data("POINTER TO INT", "INT", 8, 8));
    DatatypePtr const pointer = derive_datatype_variant(runtime, "POINTER TO INT", std::nullopt, true);
    EXPECT_NE(pointer, base);
    EXPECT_TRUE(pointer->is_pointer_or_reference());
    EXPECT_EQ(pointer->flags() & DatatypeFlag::kPointer, DatatypeFlag::kPointer);
    // The completed type takes the place of the old one in the cache. On the next call nothing is
    // left to complete, so the same object comes back and no further copy is made.
    EXPECT_EQ(runtime.datatypes.find_locked("POINTER TO INT"), pointer);
    EXPECT_EQ(derive_datatype_variant(runtime, "POINTER TO INT", std::nullopt, true), pointer);

    // An undeclared type takes the entry's size and, without a prefix, the text as its name.
    DatatypePtr const sized = derive_datatype_variant(runtime, "T_Sized", 12u, true);
    EXPECT_EQ(sized->size(), 12u);
    EXPECT_EQ(sized->name(), "T_Sized");
    EXPECT_EQ(sized->flags() & DatatypeFlag::kDirect, DatatypeFlag::kDirect);
    // The type was cached with 8 bytes but is not declared, so the 4 of the entry wins and a new
    // object is cached. Asking again with 4 returns that object.
    DatatypePtr const pointer_sized = derive_datatype_variant(runtime, "POINTER TO INT", 4u, true);
    EXPECT_EQ(pointer_sized->size(), 4u);
    EXPECT_EQ(pointer_sized->name(), "POINTER TO INT");
    EXPECT_EQ(derive_datatype_variant(runtime, "POINTER TO INT", 4u, true), pointer_sized);

    // A declared type keeps its size.
    DatatypeData declared = type_data("T_Declared", "T_Declared", DatatypeFlag::kDirect | DatatypeFlag::kDefault, 6);
    // Being declared is what protects the size: the 12 passed below is ignored and the very object
    // with size 6 comes back.
    declared.is_declared = 1;
    DatatypePtr const kept = cache_type(runtime, declared);
    EXPECT_EQ(derive_datatype_variant(runtime, "T_Declared", 12u, true), kept);

    {
        // get_or_add_datatype is called with the cache mutex held, so finding and adding are one
        // step for other threads. The braces release the mutex right after.
        OrvixSrv::MutexLock lock(runtime.datatypes.mutex());
        DatatypePtr const added = get_or_add_datatype(runtime.datatypes, "T_Later");
        EXPECT_EQ(get_or_add_datatype(runtime.datatypes, "T_Later"), added);
    }
}

TEST(DatatypeCache, follow_type_counts_dereferences_and_forwards_freely) {
    RuntimeConfig runtime;
    // The chain is T_A, T_B, POINTER TO POINTER TO INT, POINTER TO INT, INT: two aliases, which
    // cost nothing, and then two pointers, which use up one dereference each.
    cache_type(runtime, type_data("T_A", "T_B", DatatypeFlag::kForwardingAlias));
    cache_type(runtime, type_data("T_B", "POINTER TO POINTER TO INT", DatatypeFlag::kForwardingAlias));
    cache_type(runtime, type_data("POINTER TO POINTER TO INT", "POINTER TO INT", DatatypeFlag::kPointer, 8));
    cache_type(runtime, type_data("POINTER TO INT", "INT", DatatypeFlag::kPointer, 8));
    DatatypePtr const target = cache_type(runtime, type_data("INT", "INT", 9, 2));
    DatatypePtr const start = runtime.datatypes.find_locked("T_A");

    // A budget of 0 gives no type at all, not even the start type or the first pointer, and the
    // path stays as passed.
    TypeLookup const none = follow_type(runtime, "MAIN.p", start, true, false, TypeFollow::kDefault, 0);
    EXPECT_EQ(none.datatype, nullptr);
    EXPECT_EQ(none.path, "MAIN.p");

    // Both aliases are forwarded for free and the single dereference takes the outer pointer,
    // which leaves POINTER TO INT and one mark on the path.
    TypeLookup const one = follow_type(runtime, "MAIN.p", start, true, false, TypeFollow::kDefault, 1);
    EXPECT_EQ(one.datatype->name(), "POINTER TO INT");
    EXPECT_EQ(one.path, "MAIN.p^");

    TypeLookup const all =
        follow_type(runtime, "MAIN.p", start, true, false, TypeFollow::kDefault, kUnlimitedDereferences);
    EXPECT_EQ(all.datatype, target);
    EXPECT_EQ(all.path, "MAIN.p^^");
    EXPECT_FALSE(all.result.failed());

    // With aliases alone allowed, the walk stops at the first pointer although five dereferences
    // are left.
    TypeLookup const aliases_only = follow_type(runtime, "", start, true, false, TypeFollow::kForwardingAliases, 5);
    EXPECT_EQ(aliases_only.datatype->name(), "POINTER TO POINTER TO INT");

    // The size is that of the INT at the end of the chain, 2 bytes, not the 8 bytes of the
    // pointers before it.
    TypeSize const size = resolved_type_size(runtime, "MAIN.p", start);
    EXPECT_EQ(size.size, 2u);
    EXPECT_FALSE(size.result.failed());
    // A type with nothing to follow gives its own size.
    EXPECT_EQ(resolved_type_size(runtime, "MAIN.p", target).size, 2u);
    EXPECT_EQ(follow_type_unowned(runtime, start, true, false, kUnlimitedDereferences).datatype, target);
}

TEST(DatatypeCache, follow_type_gathers_attributes_nearest_first) {
    RuntimeConfig runtime;
    DatatypeData alias = type_data("T_Alias", "T_Target", DatatypeFlag::kForwardingAlias);
    alias.attributes.add("Unit", "mm");
    DatatypeData target = type_data("T_Target", "T_Target");
    target.attributes.add("Unit", "m");
    target.attributes.add("ZtSwapWord", "");
    // The target must be cached because the walk finds it by name. The alias is passed in as an
    // object and needs no entry.
    cache_type(runtime, target);
    TypeLookup const lookup =
        follow_type(runtime, "", make_datatype(alias), true, false, TypeFollow::kDefault, kUnlimitedDereferences);
    // Only followed types give their attributes: the alias, not the target reached.
    ASSERT_EQ(lookup.attributes.count(), 1u);
    EXPECT_EQ(lookup.attributes.entries()[0].second, "mm");
}

TEST(DatatypeCache, unsupported_shapes_are_reported_and_the_walk_goes_on) {
    RuntimeConfig runtime;
    cache_type(runtime, type_data("POINTER TO T_Dyn", "T_Dyn", DatatypeFlag::kPointer, 8));
    DatatypeData dynamic = type_data("T_Dyn", "INT", DatatypeFlag::kDynamicArray, 0);
    dynamic.kind = static_cast<uint16_t>(ValueType::Vector);
    dynamic.array_info.dimensions.push_back({0, 0});
    DatatypePtr const array = cache_type(runtime, dynamic);
    // The error does not end the walk: the dynamic array is still returned, along with the failed
    // result. The text names the path after the dereference, MAIN.p^.
    TypeLookup const lookup = follow_type(runtime, "MAIN.p", runtime.datatypes.find_locked("POINTER TO T_Dyn"), true,
                                          false, TypeFollow::kDefault, kUnlimitedDereferences);
    EXPECT_EQ(lookup.datatype, array);
    EXPECT_EQ(lookup.result.code, OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED);
    EXPECT_EQ(lookup.result.text, "Pointers to dynamic arrays are currently not supported. [MAIN.p^]");

    cache_type(runtime, type_data("T_RefAlias", "REFERENCE TO INT", DatatypeFlag::kReferenceAlias));
    cache_type(runtime, type_data("REFERENCE TO INT", "INT", DatatypeFlag::kReference, 8));
    // Two differences to the pointer case above: the text names the path before the dereference,
    // and following a reference adds a backquote to the path instead of a caret.
    TypeLookup const alias = follow_type(runtime, "MAIN.r", runtime.datatypes.find_locked("T_RefAlias"), true, false,
                                         TypeFollow::kDefault, kUnlimitedDereferences);
    EXPECT_EQ(alias.result.code, OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED);
    EXPECT_EQ(alias.result.text, "Alias types of references are currently not supported. [MAIN.r]");
    // The reference itself was followed on to INT, which was not cached and got a placeholder.
    EXPECT_EQ(alias.path, "MAIN.r`");
    EXPECT_NE(runtime.datatypes.find_locked("INT"), nullptr);
}

TEST(DatatypeCache, generated_dereference_types) {
    RuntimeConfig runtime;
    DatatypeData interface_type = type_data("I_Motor", "I_Motor");
    // This attribute is what makes the walk produce a "DEREF OF" type for a type that is neither a
    // pointer nor a reference.
    interface_type.attributes.add("ZtGenerateDeRefType", "");
    DatatypePtr const start = make_datatype(interface_type);

    TypeLookup const made = follow_type(runtime, "MAIN.i", start, true, false, 0x2F, kUnlimitedDereferences);
    EXPECT_TRUE(made.is_generated_deref);
    EXPECT_EQ(made.path, "MAIN.i^");
    // The generated type is cached under its text, so the object returned and the cached one must
    // be identical.
    EXPECT_EQ(runtime.datatypes.find_locked("DEREF OF I_Motor"), made.datatype);
    EXPECT_FALSE(made.result.failed());

    // A cached "DEREF OF" type that cannot stand for its text.
    runtime.datatypes.insert_locked("DEREF OF I_Motor", make_datatype(type_data("Something", "Else")));
    TypeLookup const refused = follow_type(runtime, "MAIN.i", start, true, false, 0x2F, kUnlimitedDereferences);
    EXPECT_EQ(refused.datatype, nullptr);
    EXPECT_FALSE(refused.is_generated_deref);
    EXPECT_EQ(refused.path, "MAIN.i^");
    EXPECT_EQ(refused.result.code, OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE);
    EXPECT_EQ(refused.result.text, "No 'DEREF OF' type for datatype 'I_Motor'. [MAIN.i^]");
}

TEST(DatatypeCache, cyclic_type_chains_end_with_an_error) {
    RuntimeConfig runtime;
    cache_type(runtime, type_data("T_Ping", "T_Pong", DatatypeFlag::kForwardingAlias));
    cache_type(runtime, type_data("T_Pong", "T_Ping", DatatypeFlag::kForwardingAlias));
    // A type that points to itself would go on for ever under an unlimited budget, so the budget
    // cannot be what ends these walks.
    cache_type(runtime, type_data("T_Self", "T_Self", DatatypeFlag::kPointer, 8));
    flag_symbol(runtime, PathFlag::kReadOnly, "MAIN.ro");

    struct Case {
        char const* start;
        char const* owner;
        TypeFollowFlags flags;
    };
    for (Case const& c :
         {Case{"T_Ping", "MAIN.x", TypeFollow::kDefault}, Case{"T_Self", "MAIN.x", TypeFollow::kDefault},
          // Read-only variants are new objects on every lookup: still the same types.
          Case{"T_Ping", "MAIN.ro", TypeFollow::kDefault}, Case{"T_Pong", "MAIN.ro", 0x3F}}) {
        TypeLookup const lookup = follow_type(runtime, c.owner, runtime.datatypes.find_locked(c.start), true, false,
                                              c.flags, kUnlimitedDereferences);
        EXPECT_EQ(lookup.datatype, nullptr) << c.start;
        EXPECT_EQ(lookup.result.code, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE) << c.start;
        // The text shows the owner path as it was passed in, without a caret, even for T_Self,
        // which is a pointer.
        EXPECT_EQ(lookup.result.text, std::string("Cyclic type chain. [") + c.owner + "]") << c.start;
    }
    TypeLookup const unowned =
        follow_type_unowned(runtime, runtime.datatypes.find_locked("T_Ping"), true, false, kUnlimitedDereferences);
    // This walk is given no path, so the text has no bracketed part.
    EXPECT_EQ(unowned.result.text, "Cyclic type chain.");
}

TEST(DatatypeCache, follow_symbol_type_moves_the_marks_into_the_access_record) {
    RuntimeConfig runtime;
    cache_type(runtime, type_data("POINTER TO INT", "INT", DatatypeFlag::kPointer, 8));
    DatatypePtr const target = cache_type(runtime, type_data("INT", "INT", 9, 2));
    DatatypePtr datatype = runtime.datatypes.find_locked("POINTER TO INT");
    std::string path = "MAIN.a[2].p";
    // The record names another element, a[1], and already ends in a backquote. Following the
    // pointer replaces that mark with a caret and keeps the index, while the symbol's own path
    // gains a caret.
    AccessRecord access{0, 0x0029, "MAIN.a[1].p`"};
    NativeSymbol const symbol = follow_symbol_type(runtime, datatype, path, access, TypeFollow::kDefault);
    EXPECT_FALSE(symbol.warning.failed());
    EXPECT_FALSE(symbol.error.failed());
    EXPECT_EQ(datatype, target);
    EXPECT_EQ(path, "MAIN.a[2].p^");
    EXPECT_EQ(access.path, "MAIN.a[1].p^");
    // From 0x0029 to 0x0128 bit 0 is cleared and bit 8 is set; bits 3 and 5 stay.
    EXPECT_EQ(access.type_flags, 0x0128);

    // Nothing to follow: nothing changes.
    AccessRecord untouched{0, 0x0001, "MAIN.n"};
    std::string plain = "MAIN.n";
    DatatypePtr same = target;
    // INT ends the chain at once, so path and record must come out exactly as they went in.
    follow_symbol_type(runtime, same, plain, untouched, TypeFollow::kDefault);
    EXPECT_EQ(untouched.type_flags, 0x0001);
    EXPECT_EQ(plain, "MAIN.n");

    // A failed lookup is a warning.
    cache_type(runtime, type_data("T_Loop", "T_Loop", DatatypeFlag::kForwardingAlias));
    DatatypePtr loop = runtime.datatypes.find_locked("T_Loop");
    std::string loop_path = "MAIN.l";
    // The cycle ends the lookup, but the caller gets it as a warning while the error stays empty.
    NativeSymbol const warned = follow_symbol_type(runtime, loop, loop_path, untouched, TypeFollow::kDefault);
    EXPECT_EQ(warned.warning.code, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE);
    EXPECT_FALSE(warned.error.failed());
}

}  // namespace
}  // namespace OrvixPyx
