/*
 * Reduces the presence of a node's four rule blocks to one shape: logic or a mix of kinds gives
 * Full, and a node without blocks counts as ScalarOnly.
 */
#include "engine/schema_node.h"

namespace OrvixSrv::Schema {

NodeShape derive_shape(SchemaNode const& node) noexcept {
    if (node.logic) return NodeShape::Full;
    bool const scalar = node.scalar.has_value();
    bool const object = node.object.has_value();
    bool const array = node.array.has_value();
    if (object && !array && !scalar) return NodeShape::ObjectOnly;
    if (array && !scalar && !object) return NodeShape::ArrayOnly;
    if (!object && !array) return NodeShape::ScalarOnly;
    return NodeShape::Full;
}

}  // namespace OrvixSrv::Schema
