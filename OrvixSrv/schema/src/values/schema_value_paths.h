#pragma once

// The path operations on values that need the schema or the filter engine: the schema-guided walk
// `SymbolPath::query` (declared with SymbolPath, see Helper/value_paths.h), the schema-guided removal of one
// member or element, and the lookup of a value at a filter path. Like the rest of value_paths.h they take
// no lock; the caller holds whatever guards the tree.

#include <optional>
#include <string>

#include "Helper/value_paths.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Value.h"
#include "objects/json_schema.h"

namespace OrvixSrv {

// Removes the member or element `text` of `node`, as the node's schema allows:
// - Vector: the element at the index `text` names (white space and a sign accepted, anything after the
//   digits ignored). A text without a number, and an index without an element, give the vector's
//   ENTRY_NOT_FOUND and remove nothing.
// - Map: the member is removed when present; SUCCESS either way.
// - Struct: an absent member is SUCCESS. A Null member is removed unless the schema requires it; a required
//   one becomes an empty value of its schema's type (Null without a member schema). A Map, Struct or Vector
//   member is emptied and kept. Any other member gives TYPE_MISMATCH and nothing changes.
// - Any other node: TYPE_MISMATCH.
ErrorValue remove_value_by_schema_path(ValueRef node, std::string const& text, JsonSchema const& schema);

// The list of a node's keys, the step "{key}" of a path: the indices of a vector, the member names of an
// object in their order, an empty list for anything else.
Value value_keys(ConstValueRef node);

// A copy of what the path names inside the value, by the filter engine's path rules ("::" segments, "[n]"
// indices, and the members of message, alarm and event records); nothing for an unbound reference, a null
// path or when nothing is found there.
std::optional<Value> value_at_path(char const* path, ConstValueRef value);

}  // namespace OrvixSrv
