#pragma once

// What the JSON reader and writer must agree on.

#include <cstdint>

namespace OrvixSrv::Detail {

// The writer writes trees of up to 129 levels (the root at depth 0 and 128 below it) and refuses deeper
// ones; the reader refuses exactly those, so whatever the system saves loads again and whatever loads can
// be saved. So 129 nested containers are read, the innermost one empty, and no value may stand deeper.
// The limit also bounds the reader's and the writer's recursion, and so their stack use, whatever tree or
// text they are handed.
inline constexpr uint32_t kJsonMaxDepth = 128;

// Powers of ten that a double holds exactly: a decimal of at most 2^53 scaled by one of them is rounded
// once, so the result is the correctly rounded value.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace OrvixSrv::Detail
