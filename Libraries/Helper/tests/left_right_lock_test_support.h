#pragma once

// What the tests of the left-right lock keep under it, and how a reader sees it.

#include <map>
#include <string>

#include "Helper/left_right_lock.h"

namespace OrvixSrv::Testing {

using LockedMap = std::map<std::string, int>;

inline LockedMap read_all(LeftRightLock<LockedMap> const& lock) {
    return lock.read([](LockedMap const& m) { return m; });
}

}  // namespace OrvixSrv::Testing
