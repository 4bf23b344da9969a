#pragma once

// Reading and extending a runtime's data-type cache (`RuntimeConfig::datatypes`, keyed by type text exactly as
// stored): the lookup of a type text on behalf of a symbol path, with the read-only and show-recursively
// variants the path's rules call for (built per lookup, never cached); the completion of a cached type with
// pointer or reference flags or another size; and `follow_type`, which walks a symbol's type through aliases,
// pointers and references to the type whose value is finally read or written.
//
// Lookups never fail loudly: no acceptable type is an empty pointer, and `follow_type` reports through its
// result only. The cache's mutex is taken when a lock flag or option asks for it, one access at a time; no other
// lock is taken while it is held.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "datatype.h"
#include "extension_result.h"
#include "plc_attributes.h"
#include "resolution_records.h"
#include "runtime_config.h"

namespace OrvixPyx {

// Options of `find_datatype`.
namespace LookupOption {
// Store a placeholder under a text that is not cached.
inline constexpr int kCreate = 1;
// Hold the cache's mutex for the cache access.
inline constexpr int kLock = 2;
}  // namespace LookupOption

// What `follow_type` follows.
using TypeFollowFlags = uint16_t;
namespace TypeFollow {
inline constexpr TypeFollowFlags kForwardingAliases = 0x01;
// Each counts as one dereference.
inline constexpr TypeFollowFlags kReferenceAliases = 0x02;
inline constexpr TypeFollowFlags kStructureAliases = 0x04;
// Pointers and references; each counts as one dereference.
inline constexpr TypeFollowFlags kIndirections = 0x08;
// Look the next type up with an empty owner path (and the read-only test made) instead of the lookup's path.
inline constexpr TypeFollowFlags kUnowned = 0x10;
// Afterwards replace a type with the attribute "ZtGenerateDeRefType" by its "DEREF OF" type.
inline constexpr TypeFollowFlags kGeneratedDeref = 0x20;
inline constexpr TypeFollowFlags kDefault = kForwardingAliases | kReferenceAliases | kIndirections;
}  // namespace TypeFollow

inline constexpr uint64_t kUnlimitedDereferences = ~uint64_t{0};

struct TypeLookup {
    // The type reached; empty when none.
    DatatypePtr datatype;
    // Gathered along the chain; what is met first (nearest the symbol) wins.
    PlcAttributes attributes;
    // The owner path, with the marks of every followed pointer or reference, and "^" for a generated
    // dereference type.
    std::string path;
    OrvixSrv::ExtensionResult result;
    bool is_generated_deref = false;
};

// The type of a type text for a symbol path. With the path read-only (unless the test is skipped) or shown
// recursively, the text loses its flag suffixes, and the type found comes back as a variant named with them
// (" ReadOnly", " ShowRecursively"). Empty when the text is not cached (a placeholder is stored and returned
// with kCreate) or the type found is not acceptable for the text.
DatatypePtr find_datatype(RuntimeConfig& runtime, std::string const& owner_path, std::string type_text,
                          bool skip_read_only_test, int options);
// `find_datatype` with an empty owner path (so never a variant) and the read-only test made.
DatatypePtr lookup_datatype(RuntimeConfig& runtime, std::string type_text, int options);
// The variant text (the cached name with the flags) and a builder for it; a builder whose type text equalled
// its name takes the variant text as type text too.
std::pair<std::string, DatatypeData> flagged_datatype_variant(uint32_t variant_bits, Datatype const& cached);
// The type, when it may stand for the text: a placeholder or its variant; or a type of that name that is not
// an indirect array and is at most one of structured, enumeration and array.
DatatypePtr accept_datatype(std::string const& type_text, DatatypePtr type);
// The cached type of the text, completed: a text with a pointer or reference prefix the cached type lacks
// gets that flag, and for an undeclared type a wanted size (from the upload's data-type entry) replaces its
// own; an undeclared type under a text without prefix always gets the text as its name then. A completed
// type is stored under the text and returned. A text not cached gets a placeholder first.
DatatypePtr derive_datatype_variant(RuntimeConfig& runtime, std::string const& type_text,
                                    std::optional<uint32_t> wanted_size, bool lock);
// The cached type of the text, a placeholder added when absent; the caller holds the cache's mutex or works
// on a cache nobody else reaches yet.
DatatypePtr get_or_add_datatype(DatatypeMap& cache, std::string const& type_text);

// Follows the start type as the flags ask, at most `max_dereferences` pointers, references and reference
// aliases. A type met a second time on the way ends the walk with no type and HMI_PYX_E_INVALID_SYMBOL_TYPE
// "Cyclic type chain" (the device's aliases can name each other). A pointer to a dynamic array and an alias of a
// reference give HMI_PYX_E_NOT_IMPLEMENTED and the walk goes on; a missing "DEREF OF" type gives
// HMI_PYX_E_MISSING_SYMBOL_TYPE and no type. The first failure is the result; texts name the owner path.
TypeLookup follow_type(RuntimeConfig& runtime, std::string const& owner_path, DatatypePtr const& start, bool lock,
                       bool skip_read_only_test, TypeFollowFlags flags, uint64_t max_dereferences);
// With unlimited dereferences, `follow_type` from this type would follow something (or replace it by its
// "DEREF OF" type); when not, its lookup has no type, no attributes and no failure, and the call can be saved.
bool follows_anything(Datatype const& start, TypeFollowFlags flags);
// `follow_type` for a symbol path (index groups removed for the owner path), unlimited. When a type is
// reached it replaces `datatype`, the access record keeps only its type bits 0x38 and gains 0x100, and the
// lookup's trailing dereference marks replace those of the record's path and are appended to `path`. The
// lookup's failure becomes the warning.
NativeSymbol follow_symbol_type(RuntimeConfig& runtime, DatatypePtr& datatype, std::string& path, AccessRecord& access,
                                TypeFollowFlags flags);

struct TypeSize {
    uint32_t size = 0;
    OrvixSrv::ExtensionResult result;
};
// The size of the type the given one finally stands for (everything followed); the given type's size when
// nothing was followed.
TypeSize resolved_type_size(RuntimeConfig& runtime, std::string const& path, DatatypePtr const& datatype);
// `follow_type` with an empty owner path and flags 0x1B.
TypeLookup follow_type_unowned(RuntimeConfig& runtime, DatatypePtr const& start, bool lock, bool skip_read_only_test,
                               uint64_t max_dereferences);

}  // namespace OrvixPyx
