/*
 * Finds type descriptions in the runtime's cache by their type text and follows chains of aliases,
 * pointers and references from one to the next. Each step of follow_type goes through
 * find_datatype, which applies the access flags of the owner path and lets accept_datatype refuse
 * a description that does not fit its text. The functions for symbols, sizes and unowned lookups
 * are wrappers that choose the follow flags or interpret the outcome. A changed description is
 * built anew; derive_datatype_variant stores it in the cache, while flagged variants go only to
 * the caller.
 */
#include "datatype_cache.h"

#include <set>

#include "base_types.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;

namespace {

constexpr TypeFollowFlags kSizeFollowFlags = 0x003F;
constexpr TypeFollowFlags kUnownedFollowFlags = 0x001B;
constexpr char kDerefTypePrefix[] = "DEREF OF ";

bool is_array(Datatype const& type) { return type.array_info().dimension_count() != 0; }

// Steps of this kind count towards the caller's dereference limit; steps that are only forwarding
// do not.
bool follows_by_dereference(Datatype const& type, TypeFollowFlags flags) {
    return ((flags & TypeFollow::kReferenceAliases) != 0 && type.is_reference_alias()) ||
           ((flags & TypeFollow::kIndirections) != 0 && type.is_pointer_or_reference());
}

bool follows_by_forwarding(Datatype const& type, TypeFollowFlags flags) {
    return ((flags & TypeFollow::kForwardingAliases) != 0 && type.is_forwarding_alias()) ||
           ((flags & TypeFollow::kStructureAliases) != 0 && type.has_flag_0x80());
}

}  // namespace

DatatypePtr find_datatype(RuntimeConfig& runtime, std::string const& owner_path, std::string type_text,
                          bool skip_read_only_test, int options) {
    RuntimeConfig::PathAccess const access = runtime.path_access(owner_path, !skip_read_only_test);
    uint32_t variant_bits = 0;
    if (access.read_only) variant_bits |= kTypeFlagReadOnly;
    if (access.whitelisted) variant_bits |= kTypeFlagShowRecursively;
    // The cache is searched by the plain text here, and the flags are put on the copy made below.
    if (variant_bits != 0) strip_type_flags(type_text);

    bool const lock = (options & LookupOption::kLock) != 0;
    // Found or added in one access, so a type stored meanwhile by another thread is never replaced by a
    // placeholder.
    DatatypePtr found = (options & LookupOption::kCreate) != 0
                            ? runtime.datatypes.try_emplace_maybe_locked(type_text, false, lock)
                            : runtime.datatypes.find_maybe_locked(type_text, lock);
    // The flagged variant is built for this call and not stored, so two lookups of the same text
    // give equal descriptions behind different pointers.
    if (found != nullptr && variant_bits != 0) {
        auto [variant_text, data] = flagged_datatype_variant(variant_bits, *found);
        return accept_datatype(variant_text, make_datatype(std::move(data)));
    }
    return accept_datatype(type_text, std::move(found));
}

DatatypePtr lookup_datatype(RuntimeConfig& runtime, std::string type_text, int options) {
    return find_datatype(runtime, std::string(), std::move(type_text), false, options);
}

std::pair<std::string, DatatypeData> flagged_datatype_variant(uint32_t variant_bits, Datatype const& cached) {
    DatatypeData data = DatatypeData::from_datatype(cached);
    std::string text = with_type_flags(cached.name(), variant_bits);
    // Where both names are equal, as for a base type, both take the flagged text. An alias keeps
    // its plain target name, so the next step of a chain looks up the target itself.
    if (data.type_name == data.name) data.type_name = text;
    data.name = text;
    return {std::move(text), std::move(data)};
}

// Null means that the description cannot be used for this text, whether it was absent or refused.
DatatypePtr accept_datatype(std::string const& type_text, DatatypePtr type) {
    if (type == nullptr) return nullptr;
    if (is_type_flag_suffix(type->name()) && is_type_flag_suffix(type->type_name())) return type;
    // A placeholder has an empty name, so under a plain text it is reported as null until its
    // content is known, although its entry exists in the cache.
    if (type->name() != type_text) return nullptr;
    if (is_array(*type) && type->is_pointer_or_reference()) return nullptr;
    // Members, methods and properties together count as one shape, enumeration values and array
    // dimensions as one each. A function block with members and methods scores 1 and passes;
    // enumeration values together with array dimensions score 2 and are refused.
    int const shapes = (type->member_count() != 0 || type->method_count() != 0 || type->property_count() != 0 ? 1 : 0) +
                       (type->enum_value_count() != 0 ? 1 : 0) + (is_array(*type) ? 1 : 0);
    if (shapes >= 2) return nullptr;
    return type;
}

DatatypePtr derive_datatype_variant(RuntimeConfig& runtime, std::string const& type_text,
                                    std::optional<uint32_t> wanted_size, bool lock) {
    DatatypePtr const entry = runtime.datatypes.try_emplace_maybe_locked(type_text, false, lock);
    // Only bits the text implies and the entry lacks remain: kPointer (0x4) against a
    // placeholder's 0x8 leaves 0x4, and the new flag word starts from 0xC before the constructor
    // adds its derived bits.
    uint32_t const missing = indirection_flags_of(type_text) & ~entry->flags();
    bool size_differs = false;
    bool takes_name = false;
    // A declared type keeps its own size and name whatever size is wanted; it can only gain
    // missing indirection bits.
    if (wanted_size && !entry->is_declared()) {
        size_differs = entry->size() != *wanted_size;
        takes_name = !is_pointer_or_reference_text(type_text);
    }
    if (missing == 0 && !size_differs && !takes_name) return entry;
    DatatypeData data = DatatypeData::from_datatype(*entry);
    if (size_differs) data.size = *wanted_size;
    data.flags |= missing;
    if (takes_name) data.name = type_text;
    return runtime.datatypes.insert_maybe_locked(type_text, make_datatype(std::move(data)), lock);
}

DatatypePtr get_or_add_datatype(DatatypeMap& cache, std::string const& type_text) {
    return cache.try_emplace_maybe_locked(type_text, false, false);
}

// Makes the same tests as follow_type does on its start type, so a caller can skip the walk when
// it would not move.
bool follows_anything(Datatype const& start, TypeFollowFlags flags) {
    return follows_by_dereference(start, flags) || follows_by_forwarding(start, flags) ||
           ((flags & TypeFollow::kGeneratedDeref) != 0 && start.attributes().contains(kGenerateDerefTypeAttribute));
}

// A null datatype without a failure means that nothing had to be followed or that a step found no
// usable description; callers then fall back to `start`. The path and attributes gathered up to
// that point are kept.
TypeLookup follow_type(RuntimeConfig& runtime, std::string const& owner_path, DatatypePtr const& start, bool lock,
                       bool skip_read_only_test, TypeFollowFlags flags, uint64_t max_dereferences) {
    TypeLookup lookup;
    lookup.path = owner_path;
    // Keeps the first failure and does not end the walk, so later steps still run.
    auto const fail = [&lookup](ExtensionResult result) {
        if (!lookup.result.failed()) lookup.result = std::move(result);
    };
    int const options = LookupOption::kCreate | (lock ? LookupOption::kLock : 0);

    // A limit of 0 skips the walk, but the generated type below is still looked up.
    if (max_dereferences != 0) {
        uint64_t dereferences = 0;
        // The names followed so far (without the extension's flag suffixes, so a read-only variant is the
        // type it was made from).
        std::set<std::string> followed;
        while (true) {
            DatatypePtr const current = lookup.datatype != nullptr ? lookup.datatype : start;
            if (current == nullptr) break;
            bool const dereference = follows_by_dereference(*current, flags);
            bool const forward = follows_by_forwarding(*current, flags);
            if (!dereference && !forward) break;
            // In a chain from A to B and back to A, the second visit finds A already in the set.
            // Without this an unlimited walk over such a chain would not end.
            if (!followed.insert(without_type_flags(current->name())).second) {
                lookup.datatype = nullptr;
                // Assigned directly, not through `fail`, so the cycle replaces a failure recorded
                // by an earlier step.
                lookup.result =
                    (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, owner_path) << "Cyclic type chain")
                        .to_result();
                return lookup;
            }
            if (dereference) ++dereferences;
            // Merged before stepping on: the types passed through contribute their attributes,
            // while those of the type finally reached are left to the caller.
            PlcAttributes::merge_into(lookup.attributes, current->attributes());
            // An alias of a pointer adds no mark, because the pointer type it leads to adds it on
            // the next step. Going from such an alias over "POINTER TO INT" to "INT" thus extends
            // the path once but counts two dereferences.
            if (!forward && !current->is_reference_alias()) {
                lookup.path += dereference_marks(current->name(), current->type_name());
            }
            bool const unowned = (flags & TypeFollow::kUnowned) != 0;
            std::string const lookup_owner = unowned ? std::string() : lookup.path;
            DatatypePtr const found = find_datatype(runtime, lookup_owner, current->type_name(),
                                                    unowned ? false : skip_read_only_test, options);
            if (dereference && found != nullptr) {
                if (count_trailing_dereferences(lookup.path) != 0 && is_array(*found) &&
                    found->array_info().element_count == 0) {
                    fail((ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, lookup_owner)
                          << "Pointers to dynamic arrays are currently not supported")
                             .to_result());
                }
                if (current->is_reference_alias() && found->is_pointer_or_reference() && found->is_reference()) {
                    fail((ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, lookup_owner)
                          << "Alias types of references are currently not supported")
                             .to_result());
                }
            }
            // Stored even when a failure was just recorded, so the caller can receive a type
            // together with a failed result.
            lookup.datatype = found;
            // The limit is tested after the type is stored: with a limit of 1, a pointer to a
            // pointer ends at the inner pointer.
            if (found == nullptr || dereferences >= max_dereferences) break;
        }
    }

    if ((flags & TypeFollow::kGeneratedDeref) != 0) {
        DatatypePtr const reached = lookup.datatype != nullptr ? lookup.datatype : start;
        if (reached != nullptr && reached->attributes().contains(kGenerateDerefTypeAttribute)) {
            lookup.path += kPointerMark;
            // For a type named "FB_X" this looks up "DEREF OF FB_X", under the path that already
            // carries the extra pointer mark.
            DatatypePtr deref =
                find_datatype(runtime, lookup.path, kDerefTypePrefix + without_type_flags(reached->name()), false,
                              LookupOption::kCreate | LookupOption::kLock);
            if (deref != nullptr) {
                lookup.datatype = std::move(deref);
                lookup.is_generated_deref = true;
            } else {
                lookup.datatype = nullptr;
                fail((ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, lookup.path)
                      << "No 'DEREF OF' type for datatype ")
                         .quoted(reached->name())
                         .to_result());
            }
        }
    }
    return lookup;
}

NativeSymbol follow_symbol_type(RuntimeConfig& runtime, DatatypePtr& datatype, std::string& path, AccessRecord& access,
                                TypeFollowFlags flags) {
    NativeSymbol symbol;
    TypeLookup const lookup =
        follow_type(runtime, strip_array_indices(path), datatype, true, false, flags, kUnlimitedDereferences);
    // A failure becomes a warning only; a type that was reached is still taken over below.
    if (lookup.result.failed()) symbol.warning = lookup.result;
    if (lookup.datatype != nullptr) {
        datatype = lookup.datatype;
        // Keeps bits 3 to 5 and sets bit 8, so 0x003F becomes 0x0138.
        access.type_flags = static_cast<uint16_t>((access.type_flags & 0x0038) | 0x0100);
        std::string const marks = dereference_suffix(lookup.path);
        // Marks already on the access path are removed first, so the ones from the walk are not
        // added on top of them.
        strip_trailing_dereferences(access.path);
        access.path += marks;
        path += marks;
    }
    return symbol;
}

TypeSize resolved_type_size(RuntimeConfig& runtime, std::string const& path, DatatypePtr const& datatype) {
    // Saves the walk for types that are their own final type; a null type has size 0.
    if (datatype == nullptr || !follows_anything(*datatype, kSizeFollowFlags)) {
        return {datatype != nullptr ? datatype->size() : 0, {}};
    }
    TypeLookup const lookup =
        follow_type(runtime, path, datatype, true, false, kSizeFollowFlags, kUnlimitedDereferences);
    // After a cyclic chain the lookup holds no type, so the start type's own size is returned
    // along with the failure.
    DatatypePtr const& reached = lookup.datatype != nullptr ? lookup.datatype : datatype;
    return {reached != nullptr ? reached->size() : 0, lookup.result};
}

// The owner is empty, so the path in the result consists only of the marks gathered on the way.
TypeLookup follow_type_unowned(RuntimeConfig& runtime, DatatypePtr const& start, bool lock, bool skip_read_only_test,
                               uint64_t max_dereferences) {
    return follow_type(runtime, std::string(), start, lock, skip_read_only_test, kUnownedFollowFlags, max_dereferences);
}

}  // namespace OrvixPyx
