#pragma once

// JSON text to values and back, over the SDK's reader and writer. What these add is the name of the file a
// broken text came from. No function keeps state, takes a lock or throws.

#include <cstddef>
#include <string>
#include <string_view>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::Json {

// An empty text succeeds and leaves the target as it was. A syntax error names `source` when it is not
// empty (see with_source); on any failure the target holds whatever the parser left in it.
ResultPair parse_into(std::string_view text, ValueRef target, std::string_view source);
ResultPair parse_buffer_into(char const* data, std::size_t size, ValueRef target, std::string_view source);
// The parser's result as it is: a range carries no source name.
ResultPair parse_range_into(char const* begin, char const* end, ValueRef target);
// Null for an empty text. The parse result is dropped: a broken text gives whatever the parser left.
Value parse(std::string_view text);

// The compact text; "" when the writer refuses the value.
std::string to_string(ConstValueRef value);
// `out` is emptied first and stays empty on failure; the result carries the writer's code and no reason
// (INVALID_PARAMETER for unknown flag bits, ENCODE when the value cannot be written).
ResultPair encode(ConstValueRef value, std::string& out, bool pretty);
// As encode, with the writer's second option (64-bit integers in their typed form) set.
ResultPair encode_with_option(ConstValueRef value, std::string& out, bool pretty);

// The number held by the top-level member `name`, even when the rest of the text does not parse: how the
// request decoder recovers the id of a request it cannot read.
bool read_top_level_number(char const* data, std::size_t size, char const* name, double& out);

// A SYNTAX result gets "Syntax error in file <source>. " in front of the parser's reason when `source` is
// not empty; every other result is returned unchanged.
ResultPair with_source(ResultPair&& result, std::string_view source);

}  // namespace OrvixSrv::Json
