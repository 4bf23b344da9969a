#pragma once

// The user groups of a request's caller as the access checks read them, with what decides whether they
// are consulted at all. A request carries one by value; a nested request copies its parent's.

#include <string>

#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

struct ValueRecord {
    // The group names as a vector of strings; Null until they have been read.
    Value groups;
    // The server endpoint the session's client came in through; whether it requires authentication is
    // decided for it.
    std::string endpoint;
    // False: the access checks grant everything and `groups` is not looked at.
    bool auth_required = true;
    // Wall-clock time at which `groups` was filled.
    Timestamp read_at;
};

}  // namespace OrvixSrv
