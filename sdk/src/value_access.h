#pragma once

// The exported classes see a node only as the opaque Detail::ValueNodeTag; inside the library every such
// pointer designates a ValueNode.

#include "OrvixSrv/Value.h"
#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

inline ValueNode* node_of(ValueNodeTag* tag) noexcept { return reinterpret_cast<ValueNode*>(tag); }
inline ValueNode const* node_of(ValueNodeTag const* tag) noexcept { return reinterpret_cast<ValueNode const*>(tag); }
inline ValueNodeTag* tag_of(ValueNode* node) noexcept { return reinterpret_cast<ValueNodeTag*>(node); }
inline ValueNodeTag const* tag_of(ValueNode const* node) noexcept {
    return reinterpret_cast<ValueNodeTag const*>(node);
}

}  // namespace OrvixSrv::Detail
