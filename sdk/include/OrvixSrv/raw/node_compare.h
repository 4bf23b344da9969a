#pragma once

// Deep equality and three-way ordering of value nodes.

#include <cstdint>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

// Nested containers are compared only while fewer than this many levels have been entered; deeper
// identical trees compare as different.
inline constexpr uint32_t kCompareDepthLimit = 2048;

// Same reported type (Map and Struct as one) and value_compare(left, right, left's type, 0) == 0.
ORVIX_SDK_API bool value_equals(ValueNode const* left, ValueNode const* right) noexcept;
// -1 left first, 0 equal, 1 left after or merely different (containers and records have no order).
ORVIX_SDK_API int value_compare(ValueNode const* left, ValueNode const* right, ValueType type, uint32_t depth) noexcept;
ORVIX_SDK_API bool value_less(ValueNode const* left, ValueNode const* right) noexcept;
// Equality across Int, Double, Int64, UInt64 and UInt32.
ORVIX_SDK_API bool value_numeric_equals(ValueNode const* left, ValueNode const* right) noexcept;

}  // namespace OrvixSrv::Detail
