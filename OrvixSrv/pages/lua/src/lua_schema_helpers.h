#pragma once

// The schema helpers of the configuration pages that the runtime owner carries out (declared with
// LuaHandler): the general definitions and the owner's schema namespaces, references resolved in the owner's
// schemas, and a schema reduced to the value types it admits.

#include "OrvixSrvExt.h"

namespace OrvixSrv {

// base with overlay's members that base lacks, nested objects and vectors merged member by member (vectors
// appended), every other member of base kept; overlay's "$ref" is not taken.
Value merge_schemas(Value base, ConstValueRef overlay);

// How many references one schema may follow in a chain: definitions may refer to themselves, and the walk
// would never end.
inline constexpr int kSchemaReferenceDepthLimit = 64;

}  // namespace OrvixSrv
