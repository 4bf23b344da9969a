#pragma once

// The slot a virtual operation has in its class's table: modules built against different copies of an interface
// header agree only on the slots, so the interface tests pin them.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace OrvixSrv::Testing {

// The index in the virtual table that a pointer to a virtual member function names, as the Itanium C++ ABI
// lays such a pointer out (the table offset plus one, then the this adjustment); -1 for anything else.
template <class F>
std::ptrdiff_t vtable_slot(F function) {
    struct Representation {
        uintptr_t pointer;
        ptrdiff_t adjustment;
    } representation;
    static_assert(sizeof(F) == sizeof(Representation));
    std::memcpy(&representation, &function, sizeof representation);
    if ((representation.pointer & 1) == 0) return -1;
    return static_cast<std::ptrdiff_t>((representation.pointer - 1) / sizeof(void*));
}

}  // namespace OrvixSrv::Testing
