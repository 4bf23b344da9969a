#pragma once

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Turns every Double in the tree that holds a whole number in [-2^63, 2^63) into an Int when it fits 32
// bits and an Int64 otherwise (-0.0 becomes Int 0). Fractions, infinities and NaN stay Double.
void normalize_integral_doubles(ValueRef node) noexcept;

}  // namespace OrvixSrv
