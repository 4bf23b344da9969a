#pragma once

// What both stores do with the names and paths they are given: the check that a name from outside may become
// part of a file name, and the cut of a symbol path into the parent node and the last element, which a write
// creates or a delete removes.

#include <string>
#include <string_view>

#include "Helper/symbol_path.h"

namespace OrvixSrv::StorageEntry {

// A name that comes from outside (domain, configuration, backup or storage name) becomes part of a file name only
// when it cannot leave its directory or hide itself: not empty, no '/', '\', NUL or "..", no leading '.'.
inline bool is_storable_name(std::string_view name) noexcept {
    return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos &&
           name.find("..") == name.npos;
}

// The parent path and the last element of a symbol path ("::" between members, "[n]" for an element): «A::list[2]»
// gives «A::list» and the index «2», «a[1]::b» gives «a[1]» and the member «b», «name» gives «» and «name».
struct LastElement {
    std::string parent;
    std::string element;
    // The last element is a vector index.
    bool index = false;
};

inline LastElement split_last_element(std::string const& path) {
    LastElement last{path, {}, false};
    SymbolPath::split_last(last.parent, last.element);
    // The split leaves an index as "[2]" after a name and as "2" after another index; the element is the bare
    // index either way.
    std::string& element = last.element;
    if (element.size() >= 2 && element.front() == '[' && element.back() == ']')
        element = element.substr(1, element.size() - 2);
    last.index =
        path.size() == last.parent.size() + element.size() + 2 && path[last.parent.size()] == '[' && path.back() == ']';
    return last;
}

}  // namespace OrvixSrv::StorageEntry
