#include "Helper/memory.h"

#include <algorithm>
#include <cstring>

namespace OrvixSrv::Memory {

namespace {

// Sizes above the signed 64-bit range are taken for a negative length gone through an unsigned cast.
constexpr std::size_t kMaxSize = 0x7FFF'FFFF'FFFF'FFFFull;

}  // namespace

bool copy(void* destination, std::size_t destination_size, void const* source, std::size_t count) {
    if (destination == nullptr || source == nullptr || count > kMaxSize || destination_size > kMaxSize ||
        count > destination_size) {
        return false;
    }
    if (count == 0) {
        return true;
    }
    auto const to = reinterpret_cast<uintptr_t>(destination);
    auto const from = reinterpret_cast<uintptr_t>(source);
    if ((to > from ? to - from : from - to) < count) {
        return false;
    }
    std::memcpy(destination, source, count);
    return true;
}

bool fill(void* destination, std::size_t destination_size, uint8_t value, std::size_t count) {
    if (destination == nullptr || destination_size > kMaxSize) {
        return false;
    }
    std::memset(destination, value, std::min(count, destination_size));
    return count <= destination_size;
}

void secure_zero(void* buffer, std::size_t length) {
    // An empty std::vector or std::string may give a null pointer, which the C call must not see.
    if (buffer == nullptr || length == 0) {
        return;
    }
    explicit_bzero(buffer, length);
}

}  // namespace OrvixSrv::Memory
