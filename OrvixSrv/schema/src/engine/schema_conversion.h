#pragma once

// The two conversion passes around the validation walk, both in place over the value they are given:
// the pre-pass clamps numbers, strips members that "additionalProperties": false forbids, fills missing
// required members with their defaults and picks the first "anyOf"/"oneOf" branch that the value passes;
// the post-pass turns maps into the record type of their schema, runs "convert" conversions and converts
// values to the type their schema prescribes. Neither fails: what they cannot change stays as it is, and
// validation decides.

#include <cstdint>
#include <string_view>

#include "engine/schema_defaults.h"
#include "engine/schema_node.h"

namespace OrvixSrv::Schema {

// Value nesting plus references followed; deeper parts of a value are left untouched by both passes.
inline constexpr uint32_t kMaxConversionDepth = 32;

// The pre-pass of `value` under node `node` of `table`. `path` is the location of `value` (kept balanced);
// `provider` (may be null) supplies the defaults of missing required members; `top` marks the root value.
void prepare_value(CompiledNodeTable const& table, NodeIndex node, ValueNode* value, PathStack& path,
                   DefaultProvider const* provider, uint32_t options, bool top, uint32_t depth);

// The post-pass of a value that validated under `node`; `strict` is the no_required_fill bit.
void post_process(CompiledNodeTable const& table, NodeIndex node, ValueNode* value, uint32_t options, bool strict,
                  uint32_t depth);

// Converts `value` to the type code `target` (kNoTypeCode and kSeveralTypeCodes change nothing) where the
// conversion table allows it; a refused conversion leaves the value unchanged.
void convert_to_target_type(uint8_t target, ValueNode* value, bool strict) noexcept;

// Runs the "convert" conversion `name` on `value`; unknown names and "bigint" change nothing.
void apply_conversion(ValueNode* value, std::string_view name) noexcept;

}  // namespace OrvixSrv::Schema
