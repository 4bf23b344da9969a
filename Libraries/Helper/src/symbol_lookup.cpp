/*
 * Cuts a symbol path down to its first name and answers questions about the path walker's
 * position.
 */
#include "Helper/symbol_lookup.h"

#include "Helper/string_helper.h"
#include "Helper/symbol_path.h"

namespace OrvixSrv {

std::string symbol_base_name(char const* path) {
    std::string name(path != nullptr ? path : "");
    Strings::truncate_at(name, SymbolPath::separator());
    Strings::truncate_at_char(name, '[');
    return name;
}

// The name part is not counted, so a[1][2] gives 2.
int64_t SymbolPath::index_count() const noexcept {
    return parts_.empty() ? -1 : static_cast<int64_t>(parts_.size()) - 1;
}

bool SymbolPath::is_first() const noexcept { return segment_ == 0 && (parts_.empty() || part_ == 0); }

}  // namespace OrvixSrv
