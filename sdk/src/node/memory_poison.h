#pragma once

// Marks memory the code keeps for reuse as unusable under AddressSanitizer, so that a use after its release
// is still reported; without the sanitizer both calls are empty.

#include <cstddef>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

inline void poison_block(void* p, std::size_t bytes) noexcept {
#if defined(ORVIX_NODE_ASAN)
    ASAN_POISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

inline void unpoison_block(void* p, std::size_t bytes) noexcept {
#if defined(ORVIX_NODE_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace OrvixSrv::Detail
