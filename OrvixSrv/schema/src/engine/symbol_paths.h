#pragma once

// Symbol paths against schemas: member names joined with "::" and array elements in brackets ("a::b[2]").
// A path is walked step by step through a compiled schema; the entries built on the walk find the schema at
// a path, the normalised path up to the first function on it, the schema at a path as a document, and
// validate or post-process a value for the element at a path.
//
// Everything runs under the store's read lock held by the caller. An invalid or unresolvable path is never
// an error: the lookups answer none and the validations "not found".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_node_helpers.h"
#include "engine/schema_compiler.h"
#include "engine/schema_engine_helpers.h"
#include "engine/schema_queries.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// Path option: a leading member name (the symbol's own name) is skipped.
inline constexpr uint32_t kPathSkipSymbolName = 0x02;

inline constexpr std::string_view kUpgradeSingleChildError{"UPGRADE is not supported when validating a single child"};

// Member names view the parsed text.
using SymbolPathSegment = PathStep;

// The segments of `text`; none when it is not a valid path.
std::optional<std::vector<SymbolPathSegment>> parse_symbol_path(std::string_view text);

struct MemberPathTarget {
    ValueNode const* node = nullptr;
    std::string namespace_id;
    LookupContext context;
    CompiledRef compiled;
};

enum class PathOutcome : uint8_t { Root, Found, NotFound };

struct MemberPathResult {
    PathOutcome outcome = PathOutcome::NotFound;
    MemberPathTarget target;  // for Found
};

MemberPathResult resolve_member_path(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                     uint32_t path_options);

struct SubschemaAtPath {
    SchemaHandle schema;  // null when not found
    bool is_root = false;
};
SubschemaAtPath subschema_at_path(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                  uint32_t path_options);

SchemaHandle member_schema(SchemaContext& store, CompiledSchema const& schema, std::string_view name);
SchemaHandle item_schema(SchemaContext& store, CompiledSchema const& schema, uint64_t index);

// The normalised leading part of `path` that ends at the first function schema on it; none when the path is
// invalid, leaves the schema or meets no function.
std::optional<std::string> canonical_path(SchemaContext& store, CompiledSchema const& schema, std::string_view path);

// The document of the schema at `path` (an empty Struct when there is none); for a path into a function
// schema, combined under "allOf" with "function": true and the function's "writeValue" document.
OwnedNode path_schema_to_value(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                               uint32_t path_options, uint32_t resolution_flags);

enum class MemberCheck : uint8_t { NotFound, Valid, Invalid };

struct MemberValidation {
    MemberCheck outcome = MemberCheck::NotFound;
    std::optional<ValidationError> error;  // for Invalid
};

// Prepares (with kValidatePrepare), validates and, when valid, post-processes `value` for the element at
// `path`.
MemberValidation validate_member(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                 uint32_t path_options, ValueNode* value, uint32_t flags);

// Validates `value` for the element at `path` with the member checks of objects narrowed to `focus_value`
// (and `focus_key`); changes nothing.
MemberValidation validate_value_at(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                                   uint32_t path_options, ValueNode const* value, ValueNode const* focus_value,
                                   std::optional<std::string_view> focus_key, uint32_t flags);

// Post-processes `value` for the element at `path`; false when the path leads nowhere.
bool post_process_member(SchemaContext& store, CompiledSchema const& schema, std::string_view path,
                         uint32_t path_options, ValueNode* value, uint32_t flags);

}  // namespace OrvixSrv::Schema
