/*
 * Gives IObject its own operator new and delete on malloc and free, retrying through the installed
 * new-handler before throwing bad_alloc.
 */
#include <cstdlib>
#include <new>

#include "OrvixSrv/IObject.h"

namespace OrvixSrv {

IObject::~IObject() = default;

namespace {

void* allocate(std::size_t size) {
    // malloc may return null for zero bytes, which the loop would take for exhaustion.
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* IObject::operator new(std::size_t size) { return allocate(size); }
void* IObject::operator new[](std::size_t size) { return allocate(size); }
void IObject::operator delete(void* p) noexcept { std::free(p); }
void IObject::operator delete[](void* p) noexcept { std::free(p); }

}  // namespace OrvixSrv
