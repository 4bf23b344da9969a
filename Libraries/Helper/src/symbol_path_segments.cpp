#include "Helper/symbol_path.h"

#include <string_view>

namespace OrvixSrv {

std::vector<std::string> SymbolPath::split_segments(char const* text) {
    std::vector<std::string> segments;
    std::string_view const path(text);
    if (path.empty()) {
        return segments;
    }
    std::size_t start = 0;
    // The byte before i counts even when it closed the previous separator, so ":::" holds two separators
    // with an empty segment between them.
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i] == ':' && path[i - 1] == ':') {
            std::size_t const end = i - 1;
            segments.emplace_back(end > start ? path.substr(start, end - start) : std::string_view());
            start = i + 1;
        }
    }
    segments.emplace_back(path.substr(start));
    return segments;
}

}  // namespace OrvixSrv
