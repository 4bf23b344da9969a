/*
 * Checks UTF-8 that arrives in pieces of any size. The bytes still due and the range allowed for
 * the next one stay in the object between calls, so a character may be split across two feeds, and
 * a failure is final.
 */
#include "WebSrv/utf8_stream.h"

namespace OrvixWebSrv {

bool Utf8Stream::feed(uint8_t const* bytes, std::size_t count) noexcept {
    if (failed_) return false;
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t const byte = bytes[i];
        if (remaining_ != 0) {
            if (byte < low_ || byte > high_) {
                failed_ = true;
                return false;
            }
            --remaining_;
            // Only the second byte of a character can have a narrowed range, so the full one is
            // restored for the bytes after it and for the next lead byte.
            low_ = 0x80;
            high_ = 0xBF;
            continue;
        }
        if (byte < 0x80) continue;
        if (byte >= 0xC2 && byte <= 0xDF) {
            remaining_ = 1;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            remaining_ = 2;
            if (byte == 0xE0) low_ = 0xA0;   // overlong below U+0800
            if (byte == 0xED) high_ = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            remaining_ = 3;
            if (byte == 0xF0) low_ = 0x90;   // overlong below U+10000
            if (byte == 0xF4) high_ = 0x8F;  // above U+10FFFF
        } else {
            failed_ = true;
            return false;
        }
    }
    return true;
}

std::size_t utf8_prefix_length(uint8_t const* bytes, std::size_t size, std::size_t limit) noexcept {
    Utf8Stream check;
    std::size_t boundary = 0;
    std::size_t const end = size < limit ? size : limit;
    // Feeding single bytes shows where each character ends: 41 E2 82 AC with a limit of 3 gives 1,
    // as the second character is cut.
    for (std::size_t i = 0; i < end; ++i) {
        if (!check.feed(bytes + i, 1)) break;
        if (check.complete()) boundary = i + 1;
    }
    return boundary;
}

}  // namespace OrvixWebSrv
