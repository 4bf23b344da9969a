// Feeds arbitrary text to the symbol-path walker and the path text operations, as request commands and
// configuration paths would, and checks what the request machinery relies on besides not crashing: the
// elements of a path, joined and read again, give the same elements, and cutting the first or the last
// element off a joined path leaves the path of the other elements.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/symbol_path.h"

namespace {

using OrvixSrv::SymbolPath;
using Elements = std::vector<std::string>;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool is_index_element(std::string const& element) { return !element.empty() && element.front() == '['; }

// Whether a name element reads back as itself once joined: the walker takes one "]" off the end of a part,
// and colons at its ends would join with the separator into a different cut.
bool name_renders_back(std::string const& name) {
    return !name.empty() && name.back() != ']' && name.front() != ':' && name.back() != ':';
}

bool renders_back(Elements const& elements) {
    for (auto const& element : elements) {
        if (!is_index_element(element) && !name_renders_back(element)) {
            return false;
        }
    }
    return true;
}

Elements slice(Elements const& elements, std::size_t begin, std::size_t end) {
    return Elements(elements.begin() + static_cast<std::ptrdiff_t>(begin),
                    elements.begin() + static_cast<std::ptrdiff_t>(end));
}

void check_walk(std::string const& text) {
    SymbolPath walker(text.c_str());
    Elements const elements = SymbolPath::elements(text.c_str(), true);
    uint64_t count = 0;
    while (walker.next()) {
        ++count;
        require(walker.current() == SymbolPath::element_at(text.c_str(), count));
        require(walker.is_index() == is_index_element(elements[count - 1]));
        require(walker.name().empty() || !walker.is_index());
    }
    require(count == elements.size());
    require(walker.is_valid() || elements.empty());
    require(SymbolPath::elements(text.c_str(), false).size() == elements.size());
}

void check_round_trip(Elements const& elements) {
    std::string const joined = SymbolPath::join(elements);
    require(SymbolPath(joined.c_str()).is_valid());
    require(SymbolPath::elements(joined.c_str(), true) == elements);

    if (!is_index_element(elements.front())) {
        std::string rest = joined;
        SymbolPath::drop_first(rest);
        require(SymbolPath::elements(rest.c_str(), true) == slice(elements, 1, elements.size()));
    }

    std::string parent = joined;
    std::string last;
    SymbolPath::split_last(parent, last);
    require(SymbolPath::elements(parent.c_str(), true) == slice(elements, 0, elements.size() - 1));
    // An index cut off a path without "::" loses its brackets; one after a "::" keeps them.
    require(last == elements.back() || "[" + last + "]" == elements.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    // The operations take C texts, so each sees the bytes up to the first NUL.
    std::string const text(reinterpret_cast<char const*>(data), size);
    check_walk(text);
    (void)SymbolPath::to_identifier(text);
    (void)SymbolPath::from_schema_pointer(text);
    (void)SymbolPath::split_segments(text.c_str());

    Elements const elements = SymbolPath::elements(text.c_str(), true);
    if (!elements.empty() && renders_back(elements)) {
        check_round_trip(elements);
    }
    return 0;
}
