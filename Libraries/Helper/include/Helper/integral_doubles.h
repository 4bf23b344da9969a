#pragma once

#include <cstdint>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Turns every Double in the tree that holds a whole number in [-2^63, 2^63) into an Int when it fits 32
// bits and an Int64 otherwise (-0.0 becomes Int 0). Fractions, infinities and NaN stay Double.
void normalize_integral_doubles(ValueRef node) noexcept;

// A count, size, id or keyword number as clients and the schema checks read it: an Int when it fits 32 bits,
// else an exact Double up to 2^53 - 1 either way, and only beyond that an Int64 (UInt64 from 2^63), which the
// JSON form writes in its 64-bit text. A 64-bit node for a small number would reach clients as base64 text.
Value integer_value(int64_t value) noexcept;
Value integer_value(uint64_t value) noexcept;
// Keeps the one-argument calls of int and unsigned unambiguous.
inline Value integer_value(int32_t value) noexcept { return integer_value(static_cast<int64_t>(value)); }
inline Value integer_value(uint32_t value) noexcept { return integer_value(static_cast<uint64_t>(value)); }

}  // namespace OrvixSrv
