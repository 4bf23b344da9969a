#pragma once

// Binary payloads that travel inside a JSON form as a String of standard base64 text (the typed values
// exchanged with the .NET extension processes).

#include <cstdint>
#include <string_view>

#include "Helper/file_buffer.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

// Replaces the container's bytes by the decoded String. TYPE_MISMATCH with `path` as text when the value is
// no String; INVALID_PARAMETER "Invalid base64 data at <path>" when the text is not base64 (its length not
// a multiple of four included). On failure the container keeps its content. `path` is for messages only.
ResultPair read_base64_binary(ConstValueRef value, File::IBinaryContainer& target, std::string_view path);

// The web server's payload object is not part of this library; callers pass what it gives: its data
// pointer and size, with a null pointer or a size of 0 for an object that holds no data. The target becomes
// the base64 text of those bytes, or the empty String.
void write_base64_binary(uint8_t const* data, uint64_t size, ValueRef target);

}  // namespace OrvixSrv
