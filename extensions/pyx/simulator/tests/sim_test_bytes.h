#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_values.h"

namespace PyxSim {

// The little-endian 32-bit word at a byte offset of an answer.
inline uint32_t word(std::vector<uint8_t> const& bytes, std::size_t at) {
    return static_cast<uint32_t>(read_le(bytes.data() + at, 4));
}

}  // namespace PyxSim
