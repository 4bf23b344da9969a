#pragma once

// Finding, creating and removing the node that a symbol path names inside a value. The operations work on
// references into a tree that the caller owns and take no lock: the caller holds whatever guards the tree.
//
// `SymbolPath::child` and `SymbolPath::const_child` are defined in the helper library. `SymbolPath::query`
// and `remove_value_by_schema_path` are guided by a compiled JSON schema and are defined with the schema
// engine (schema_value_paths.h of orvix_schema), so only code that links orvix_schema may call them.

#include <cstdint>

#include "Helper/symbol_path.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// What one step expects to find: Any is used for a final key, which fits a vector and an object alike.
enum class PathElementKind : uint32_t { Any = 0, Name = 1, Index = 2 };

// Query flags; other bits are not looked at.
// Stop before the last element: the result is the parent of the named node.
inline constexpr uint32_t kQueryStopBeforeLast = 4;
// Create missing members and elements where the schema describes them.
inline constexpr uint32_t kQueryCreate = 8;

// The text that turns the current node into the list of its keys.
inline constexpr char kKeyPlaceholder[] = "{key}";

// One step into a node. Not applicable when the step does not fit the node at all (no node, a name on a
// vector, an index on an object); applicable when it fits but finds nothing, and for a node without children.
struct SymbolStep {
    ValueRef node;
    bool applicable = false;
};

struct SymbolQuery {
    ValueRef node;
    // At least one node was created on the way.
    bool created = false;
};

}  // namespace OrvixSrv
