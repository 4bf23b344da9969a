#pragma once

#include <cstdint>

namespace OrvixSrv {

// Two hex digits (either case), most significant first, as one byte; false, with `out` unchanged, when
// either is not a hex digit.
bool decode_hex_pair(char high, char low, uint8_t& out);

}  // namespace OrvixSrv
