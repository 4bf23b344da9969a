#pragma once

// How long a test waits for what must come.

#include <chrono>

namespace OrvixSrv::Testing {

// The ceiling of a test's wait for what must come. A loaded machine running the sanitized suite on two cores
// may take many times as long as an idle one; a correct program still passes as soon as the thing is there,
// and only a failing one waits this long.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

}  // namespace OrvixSrv::Testing
