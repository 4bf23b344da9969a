#pragma once

// The rules for keys of configuration maps and symbol names. They keep every key usable as one segment of a
// symbol path: "::" separates segments, '[' and ']' mark indices, '*' is the wildcard of path patterns, and
// "{key}" and "{value}" are the placeholders of path queries.

#include <string_view>

#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {

// SUCCESS, or SYNTAX with "Invalid key '<key>': <rule>" and " (<context>)" when the context is not empty.
// `key` must be non-null. Never throws; the caller decides whether a refused key ends its command.
ResultPair validate_key(char const* key, std::string_view context, bool allow_placeholders);

}  // namespace OrvixSrv
