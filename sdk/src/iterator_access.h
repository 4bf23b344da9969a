#pragma once

// Reads the implementation of a public iterator, to tell whether it belongs to a given container: the value
// views and the command groups both need it, and only the library may see it.

#include "OrvixSrv/Views.h"

namespace OrvixSrv::Detail {

struct IteratorAccess {
    static IIterator const* impl(IteratorBase const& it) noexcept { return it.impl_; }
};

}  // namespace OrvixSrv::Detail
