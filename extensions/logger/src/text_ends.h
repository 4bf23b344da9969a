/*
 * Tells whether a text ends in a suffix; an empty suffix matches any text.
 */
#pragma once

#include <string>
#include <string_view>

namespace OrvixSrv {

inline bool ends_with(std::string const& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace OrvixSrv
