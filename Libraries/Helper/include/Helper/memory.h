#pragma once

// Checked byte copies and fills that refuse rather than overrun, and a wipe for secrets.

#include <cstddef>
#include <cstdint>

namespace OrvixSrv::Memory {

// Copies `count` bytes. Refuses (copies nothing, false) a null pointer, a count or destination size above
// 2^63 - 1, a count above the destination size, and overlapping ranges. A count of 0 is a successful no-op.
bool copy(void* destination, std::size_t destination_size, void const* source, std::size_t count);
// Writes `value` into the first min(count, destination_size) bytes; false when the count did not fit.
// A null destination or a size above 2^63 - 1 writes nothing and gives false.
bool fill(void* destination, std::size_t destination_size, uint8_t value, std::size_t count);
// Zeroes the bytes in a way the compiler may not drop, also when the buffer is never read again. A null
// buffer (an empty vector's data) is a no-op.
void secure_zero(void* buffer, std::size_t length);

// Wipes a buffer of secrets when the scope ends, also when a step in it throws.
template <class Buffer>
class Wiped {
public:
    explicit Wiped(Buffer& buffer) : buffer_(buffer) {}
    ~Wiped() { secure_zero(buffer_.data(), buffer_.size()); }
    Wiped(Wiped const&) = delete;
    Wiped& operator=(Wiped const&) = delete;

private:
    Buffer& buffer_;
};

}  // namespace OrvixSrv::Memory
