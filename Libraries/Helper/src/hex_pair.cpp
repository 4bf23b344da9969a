/*
 * Turns two hex digits of either case into one byte, the first digit being the high half: '4' and
 * 'f' give 4 * 16 + 15 = 79. On a bad digit `out` stays untouched.
 */
#include "Helper/hex_pair.h"

namespace OrvixSrv {

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool decode_hex_pair(char high, char low, uint8_t& out) {
    int const high_value = hex_digit_value(high);
    int const low_value = hex_digit_value(low);
    if (high_value < 0 || low_value < 0) {
        return false;
    }
    out = static_cast<uint8_t>(high_value << 4 | low_value);
    return true;
}

}  // namespace OrvixSrv
