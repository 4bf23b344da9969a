#pragma once

// The value type that a schema prescribes: the type of the node that the server stores for a value under the
// schema, and, given a value, the "anyOf" or "oneOf" branch that the value matches. Everything reads the store
// and its documents in place under the caller's read lock; nothing reports an error, and whatever leads nowhere
// answers Any.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_node_helpers.h"
#include "engine/schema_node.h"
#include "engine/schema_references.h"
#include "engine/schema_store.h"

namespace OrvixSrv::Schema {

// Calls nested deeper than this answer Any, which bounds the work on cyclic references.
inline constexpr uint32_t kMaxValueTypeDepth = 256;

// target_type_of for a "type" that is no string or names no known type.
inline constexpr uint8_t kSeveralTypeCodes = kNoTypeCode + 1;

// Names of the "convert" keyword's conversions that have a target type; compared byte for byte.
namespace ConvertName {
inline constexpr std::string_view kNumber{"number"};
inline constexpr std::string_view kString{"string"};
inline constexpr std::string_view kBoolean{"boolean"};
inline constexpr std::string_view kBigInt64{"bigint64"};
inline constexpr std::string_view kUnsignedBigInt64{"unsignedbigint64"};
}  // namespace ConvertName

// The branch that a type evaluation decided on. The caller arms an empty record; the evaluation fills it at
// most once, and only with the decisions of a reference or of an "anyOf" or "oneOf" of the schema it was
// handed (branches nested below those get records of their own).
struct SelectedBranch {
    bool armed = false;
    bool filled = false;
    OwnedNode schema;  // a deep copy of the branch
    std::string namespace_id;
    std::optional<std::string> reference;  // the branch's own "$ref"
    // Set only when the caller supplied compiled nodes and the branch has one.
    CompiledNodeTableRef table;
    std::optional<NodeIndex> node;

    bool empty_and_armed() const noexcept { return armed && !filled; }
};

// Releases what the record holds and disarms it.
void drop_selected_branch(SelectedBranch& branch) noexcept;

// The compiled node of the schema being evaluated; branches and reference targets are found through its
// logic block. Without it no branch is validated against a value.
struct CompiledNodeContext {
    CompiledNodeTableRef table;
    NodeIndex node = 0;
};

// The declared-type code (Null ... Alarm, or Any when unconstrained) that `schema` prescribes. With `value`,
// an "anyOf" or "oneOf" branch that the value passes decides; the decision is recorded in `selected` when it
// is armed and empty.
uint8_t schema_value_type(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                          std::string_view namespace_id, ValueNode const* value, uint32_t depth,
                          SelectedBranch* selected, CompiledNodeContext const* compiled);

// Without a value, at depth 0 and without a record.
uint8_t schema_value_type_plain(SchemaContext const& store, LookupContext const& context, ValueNode const* schema,
                                std::string_view namespace_id);

// The type that the schema's "convert" conversion produces; none for conversions without one ("bigint"),
// unknown names and no "convert".
std::optional<Detail::TypeCode> convert_target_type(ValueNode const* schema) noexcept;

// The type that the compiler keeps for a schema object: kNoTypeCode when the schema names none,
// kSeveralTypeCodes when its "type" is a list or unknown.
uint8_t target_type_of(ValueNode const* schema) noexcept;

// Map when the object schema admits members beyond those it names ("patternProperties" or an
// "additionalProperties" other than false), otherwise Struct.
Detail::TypeCode object_type_of(ValueNode const* schema) noexcept;

// The string-like type that the schema's "format" names, else String.
Detail::TypeCode format_type_of(ValueNode const* schema) noexcept;

}  // namespace OrvixSrv::Schema
