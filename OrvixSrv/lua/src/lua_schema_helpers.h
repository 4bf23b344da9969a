#pragma once

// What the schema helpers of the runtime owner share with the module functions that call them.

#include <cstddef>

#include "OrvixSrvExt.h"

namespace OrvixLua {

// How many "$ref" a schema simplification or a "oneOf" flattening follows in one chain. Definitions may
// refer to themselves, directly or through other definitions; a longer chain, and in a simplification a
// reference met again inside its own resolution, is read as a reference that cannot be resolved (no type
// set, no flattening).
inline constexpr std::size_t kMaxReferenceChain = 32;

// base with the members of overlay it lacks, objects and vectors below merged recursively, vectors appended;
// overlay's "$ref" is left out. Anything but two objects or two vectors leaves base as it is.
OrvixSrv::Value merge_schemas(OrvixSrv::Value base, OrvixSrv::ConstValueRef overlay);

}  // namespace OrvixLua
