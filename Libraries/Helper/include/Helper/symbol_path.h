#pragma once

// Symbol paths: a symbol name followed by member names and array indices, segments separated by "::".

#include <string>
#include <vector>

namespace OrvixSrv {

class SymbolPath {
public:
    // Cuts a path at every pair of colons; a single colon stays inside its segment and empty segments
    // are kept, so "a:::b" gives "a", "", "b" and "a::" gives "a", "". The empty text has no segment.
    static std::vector<std::string> split_segments(char const* text);
};

}  // namespace OrvixSrv
