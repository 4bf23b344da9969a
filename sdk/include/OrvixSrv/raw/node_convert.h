#pragma once

// In-place conversion of a node to another ValueType: texts to numbers, booleans, date-times, durations
// and binaries; numbers to numbers and texts; maps to records and records to maps.

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

// true on success; on failure the node is left exactly as it was.
ORVIX_SDK_API bool value_convert(ValueNode* node, ValueType target) noexcept;

}  // namespace OrvixSrv::Detail
