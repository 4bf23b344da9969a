#pragma once

#include <cstddef>

#include "OrvixSrv/Export.h"

namespace OrvixSrv {

// The base of the SDK classes that are created in one module and destroyed in another. Their memory always
// comes from, and goes back to, the SDK library's own allocator, whichever module says new or delete.
class ORVIX_SDK_API IObject {
public:
    virtual ~IObject();

    static void* operator new(std::size_t size);
    static void* operator new(std::size_t, void* where) noexcept { return where; }
    static void* operator new[](std::size_t size);
    static void operator delete(void* p) noexcept;
    static void operator delete(void*, void*) noexcept {}
    static void operator delete[](void* p) noexcept;
};

}  // namespace OrvixSrv
