#pragma once

// How both stores cut a symbol path into the parent node and the last element, which a write creates or a
// delete removes.

#include <string>

#include "Helper/symbol_path.h"

namespace OrvixSrv::StorageEntry {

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
