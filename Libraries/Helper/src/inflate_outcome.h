#pragma once

// How a one-shot inflate ended, for callers inside the library that must tell an input past the size limit
// (refused whole) from a damaged one (whose partial output may still be used).

#include <cstdint>
#include <vector>

namespace OrvixSrv::Compression::Detail {

enum class InflateOutcome { Complete, Incomplete, OverLimit };

InflateOutcome inflate_with_outcome(std::vector<uint8_t> const& input, std::vector<uint8_t>& output, int window_bits,
                                    uint32_t options, uint64_t size_limit);

}  // namespace OrvixSrv::Compression::Detail
