#pragma once

// The JSON text form of value trees, over raw nodes. The exported Value/ValueRef entry points are thin
// wrappers around these.

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

inline constexpr uint32_t kJsonPretty = 1;
inline constexpr uint32_t kJsonInt64AsBinary = 2;

// Writes the whole text of `node` (null is written as the text null) into `out`, which is emptied first and
// left empty on failure. SUCCESS, INVALID_PARAMETER for unknown flag bits, or ENCODE.
ORVIX_SDK_API ErrorValue json_encode(ValueNode const* node, uint32_t flags, std::string& out);

// Parses one JSON text of `size` bytes (a NUL byte ends it earlier). On SUCCESS `tree` (an uninitialised or
// Null node owned by the caller) holds the new tree; on failure it is left Null and `error_text` holds the
// reason (SYNTAX with position and snippet, or INVALID_PARAMETER for a NUL in a string or key). The caller
// handles a null pointer and a size of 0 before calling.
ORVIX_SDK_API ErrorValue json_parse(char const* data, std::size_t size, ValueNode* tree, std::string& error_text);

// The number of the named top-level member of a JSON object, also when the member is an integer.
ORVIX_SDK_API bool json_read_top_level_number(char const* data, std::size_t size, char const* name, double* out);

}  // namespace OrvixSrv::Detail
