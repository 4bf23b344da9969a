#pragma once

// A UTF-8 check that takes its text in pieces, so that a message arriving in fragments is refused at the
// fragment holding the first bad byte rather than once it is complete. Well-formed means RFC 3629: no
// overlong form, no encoded surrogate, nothing above U+10FFFF, no stray continuation byte.

#include <cstddef>
#include <cstdint>

namespace OrvixWebSrv {

class Utf8Stream {
public:
    // False from the first byte that cannot continue well-formed UTF-8 on; the check then stays failed.
    bool feed(uint8_t const* bytes, std::size_t count) noexcept;
    // The text so far is well-formed and ends on a character boundary.
    bool complete() const noexcept { return !failed_ && remaining_ == 0; }
    bool failed() const noexcept { return failed_; }

private:
    uint8_t remaining_ = 0;
    // The range of the next continuation byte (narrower after E0, ED, F0 and F4).
    uint8_t low_ = 0x80;
    uint8_t high_ = 0xBF;
    bool failed_ = false;
};

// The longest prefix of at most `limit` bytes of well-formed UTF-8 that ends on a character boundary.
std::size_t utf8_prefix_length(uint8_t const* bytes, std::size_t size, std::size_t limit) noexcept;

}  // namespace OrvixWebSrv
