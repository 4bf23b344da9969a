#pragma once

// The three limits every device connection is given. -1 is no limit: the limits are compared as unsigned
// numbers, so -1 is larger than any request.

#include <cstdint>

namespace OrvixPyx {

struct RequestLimits {
    // Largest number of bytes one request may ask the device to return (RESPONSE_SIZE_LIMIT).
    int64_t response_size_limit = -1;
    // Largest number of sub-requests in one sum request (SUM_REQUEST_LIMIT).
    int64_t sum_request_limit = -1;
    // Largest number of handle-by-name sub-requests in one sum read-write (NEW_HANDLES_PER_SUM_REQUEST_LIMIT).
    int64_t new_handles_limit = -1;

    bool operator==(RequestLimits const&) const = default;
};

}  // namespace OrvixPyx
