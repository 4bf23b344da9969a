#pragma once

// How long a test waits for what must come.

#include <chrono>
#include <thread>

namespace OrvixSrv::Testing {

// The ceiling of a test's wait for what must come. A loaded machine running the sanitized suite on two cores
// may take many times as long as an idle one; a correct program still passes as soon as the thing is there,
// and only a failing one waits this long.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Polls `done` until it holds or `limit` has passed; false when it never held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = kPatience) {
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace OrvixSrv::Testing
