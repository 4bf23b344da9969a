#pragma once

// What the tests of a real host share: a signing-key source that has no key, so a host is made without the
// machine's key store, and a poll with a deadline for what happens on the host pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv::Testing {

inline ResultPair no_signing_key(std::vector<uint8_t>&) { return ResultPair(ErrorValue::CERTIFICATE); }

inline bool eventually(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace OrvixSrv::Testing
