#pragma once

// How the server's own code reads configuration values through the host: single settings of a domain's
// configuration "default", without a caller's context, and the shutdown timeout the host keeps.

#include <cstdint>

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
    // SHUTDOWNTIMEOUT of the server configuration in milliseconds, as the host keeps it; 0 when not set or
    // when the host has stopped or failed to start.
    virtual int64_t shutdown_timeout_ms() const = 0;
};

}  // namespace OrvixSrv
