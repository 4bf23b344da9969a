#pragma once

// How the server's own code reads configuration values through the host: single settings of a domain's
// configuration "default", without a caller's context.

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IDataProvider {
public:
    IDataProvider() = default;
    IDataProvider(IDataProvider const&) = delete;
    IDataProvider& operator=(IDataProvider const&) = delete;
    virtual ~IDataProvider() = default;

    // Slot 0: the value `name` of `domain`'s configuration "default"; Null when absent or when the host has
    // stopped or failed to start. The extension loader reaches it by a cast of the host pointer.
    virtual Value get_value(char const* name, char const* domain) = 0;
};

}  // namespace OrvixSrv
