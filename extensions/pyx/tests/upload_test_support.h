#pragma once

// What the tests of the upload share: readable results in failure messages, and a builder of upload entries
// in the device's layout for hand-made cases.

#include <ostream>
#include <string>
#include <vector>

#include "extension_result.h"

namespace OrvixSrv {

inline void PrintTo(ExtensionResult const& result, std::ostream* out) {
    *out << "{0x" << std::hex << result.code << std::dec << ", \"" << result.text << "\"}";
}

}  // namespace OrvixSrv
