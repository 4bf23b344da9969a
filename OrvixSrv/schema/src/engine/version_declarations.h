#pragma once

// The version declarations of a function schema: every number that its variants declare in "versions", with
// the variant (the version owner) that declares it, and the "writeValue" schema that a variant describes.
//
// The walks read documents in place under the store's read lock. Errors do not stop the version walk: the
// first one is kept in the scan. Unresolvable references, bad keywords and levels deeper than
// kMaxLookupDepth contribute nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema_compiler.h"
#include "engine/schema_references.h"

namespace OrvixSrv::Schema {

inline constexpr std::string_view kVersionsTypeError{"Invalid type for versions: Expected array of double"};
inline constexpr std::string_view kConflictingVersionsError{"Conflicting versions specified"};

struct VersionEntry {
    std::string namespace_id;  // of the owner
    ValueNode const* owner = nullptr;
    LookupContext context;  // the owner's
    double version = 0.0;
    std::optional<CompiledRef> compiled;  // the owner's compiled node, when known
};

// One owner's "versions" array, as first met.
struct VersionDeclaration {
    ValueNode const* owner = nullptr;
    ValueNode const* versions = nullptr;
};

struct VersionScan {
    std::vector<double> distinct_versions;  // first-seen order, compared with ==
    std::vector<double> all_versions;       // walk order, duplicates included
    std::vector<VersionEntry> entries;      // one per distinct version
    std::vector<VersionDeclaration> declarations;
    std::optional<std::string> error;  // the first error only
    bool has_write_value = false;
};

// Walks `schema` (in `namespace_id`, compiled as `compiled` when known) on behalf of the owner `owner`.
// The top call passes the top schema as its own owner.
void collect_versions(VersionScan& scan, SchemaContext const& store, LookupContext const& context,
                      ValueNode const* schema, std::string_view namespace_id, ValueNode const* owner,
                      std::string_view owner_namespace_id, LookupContext const& owner_context,
                      std::optional<CompiledRef> const& compiled, std::optional<CompiledRef> const& owner_compiled,
                      uint32_t depth = 0);

struct WriteValueLocation {
    std::string namespace_id;
    ValueNode const* write_value = nullptr;
    LookupContext context;  // where it was found
};

// The "writeValue" schema of `schema`, its reference target or its "allOf" elements; "anyOf" and "oneOf" are
// not searched.
std::optional<WriteValueLocation> find_write_value(SchemaContext const& store, LookupContext const& context,
                                                   ValueNode const* schema, std::string_view namespace_id,
                                                   uint32_t depth = 0);

}  // namespace OrvixSrv::Schema
