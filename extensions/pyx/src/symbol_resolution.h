#pragma once

// The resolution of a requested symbol path to the native path the device hands a variable handle out for:
// the top-level symbol the path starts with is found in the runtime's symbol cache, the remaining elements are
// walked through its data types (members, properties, methods, array elements with their declared bounds,
// pointers and references), and how the path is accessed is recorded. Results are cached per runtime,
// failures included. Nothing here throws of its own; every failure is a result whose name is a path.

#include <string>
#include <vector>

#include "datatype.h"
#include "extension_result.h"
#include "path_text.h"
#include "resolution_records.h"
#include "runtime_config.h"
#include "symbol_info.h"

namespace OrvixPyx {

class ExtensionState;

// The top-level symbol a path starts with, and what follows it.
struct TopLevelMatch {
    // The longest prefix that is a top-level symbol; empty when none.
    std::string top_level_path;
    // The elements after the top-level path, last element first.
    std::vector<PathElement> tokens;
    // The index groups and dereference marks of the last element.
    std::string access_suffix;
    SymbolInfoPtr symbol;
    OrvixSrv::ExtensionResult result;
    // Where the search for a typed ancestor ended.
    std::string ancestor_path;
};

// The cached resolution, or a new one stored; native paths still without a valid handle are appended to
// `handles`.
ResolvedPath resolve_symbol_path(ExtensionState& state, RuntimeConfigPtr const& runtime, std::string const& path,
                                 std::vector<std::string>& handles);
ResolvedPath resolve_symbol_path_uncached(ExtensionState& state, RuntimeConfigPtr const& runtime,
                                          std::string const& path, std::vector<std::string>& handles);
// The native symbol of a path written with the device's own indices (the paths the handle fetch registers).
NativeSymbol resolve_native_symbol(ExtensionState& state, RuntimeConfig& runtime, std::string const& path,
                                   AccessRecord& access);

TopLevelMatch find_top_level_symbol(RuntimeConfig& runtime, std::string path);
NativeSymbol walk_path_tokens(TopLevelMatch const& match, DatatypePtr const& datatype, RuntimeConfig& runtime,
                              std::string const& top_level_path, AccessRecord& access, bool zero_based);
NativeSymbol resolve_array_access(PathElement const& token, DatatypePtr& datatype, RuntimeConfig& runtime,
                                  std::string& native_path, AccessRecord& access, bool zero_based);
NativeSymbol resolve_member_access(PathElement const& token, DatatypePtr& datatype, RuntimeConfig& runtime,
                                   std::string& native_path, AccessRecord& access);
// The type the walk ended on, followed through aliases, pointers and references; with `store` the walk's path
// is registered in the symbol cache with its access record.
NativeSymbol finish_native_symbol(NativeSymbol const& walked, RuntimeConfig& runtime, std::string const& top_level_path,
                                  AccessRecord& access, bool store);
TopLevelMatch resolve_typed_ancestor(RuntimeConfig& runtime, std::string const& path);

}  // namespace OrvixPyx
