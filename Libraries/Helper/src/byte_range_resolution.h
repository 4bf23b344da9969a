#pragma once

// The bytes that a range selects from a file, shared by the satisfiable test and the chunk reader.

#include <cstdint>
#include <optional>

#include "Helper/file_buffer.h"

namespace OrvixSrv::File::detail {

struct ResolvedRange {
    int64_t start = 0;
    int64_t total = 0;  // at least 1
};

// The first byte and the length that the range selects in a file of `size` bytes, nothing when it selects
// none.
std::optional<ResolvedRange> resolve_range(ByteRange const& range, int64_t size);

}  // namespace OrvixSrv::File::detail
