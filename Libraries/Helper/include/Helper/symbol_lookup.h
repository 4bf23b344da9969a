#pragma once

// The symbol name at the head of a symbol path. The walker questions `SymbolPath::index_count` and
// `SymbolPath::is_first` are members of SymbolPath (symbol_path.h); the lookup of the value at a path inside
// a value needs the filter engine's path rules and lives with it (schema_value_paths.h of orvix_schema).

#include <string>

namespace OrvixSrv {

// The path up to its first "::", and of that the text up to its first "[": «Domain.Symbol::a[1]» gives
// «Domain.Symbol», «Sym[3]::x» gives «Sym». A null text gives the empty text.
std::string symbol_base_name(char const* path);

}  // namespace OrvixSrv
