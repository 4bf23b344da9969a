#pragma once

// How the server's own code reads configuration values through the host. The lookup itself joins with the
// configuration access of the host.

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class IDataProvider {
public:
    IDataProvider() = default;
    IDataProvider(IDataProvider const&) = delete;
    IDataProvider& operator=(IDataProvider const&) = delete;
    virtual ~IDataProvider() = default;

    // The value of `name` in the configuration "default" of `domain`; a null Value when there is none.
    virtual Value get_value(char const* name, char const* domain) = 0;
};

}  // namespace OrvixSrv
