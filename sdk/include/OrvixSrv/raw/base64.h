#pragma once

// Standard base64 ("A"-"Z", "a"-"z", "0"-"9", "+", "/", "=" padding), shared by the value text forms and the
// server's helper library so that both read and write one form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Export.h"

namespace OrvixSrv::Detail {

// Padded to a multiple of four characters, no line breaks; appends to `out`. No bytes give no text.
ORVIX_SDK_API void base64_encode(void const* data, std::size_t length, std::string& out);

// What a reader does with the low bits of the last data character that carry no output byte.
enum class Base64UnusedBits : uint8_t {
    MustBeZero,  // canonical text only: no two texts decode to one binary
    Ignored,
};

// Every byte of `text` counts (a NUL is a character like any other). The length must be a non-zero multiple
// of 4, "=" may only be the last one or two characters, and any character outside the alphabet (white space
// included) fails. Replaces `out`; on failure `out` is empty.
ORVIX_SDK_API bool base64_decode_bytes(std::string_view text, Base64UnusedBits unused_bits, std::vector<uint8_t>& out);

}  // namespace OrvixSrv::Detail
