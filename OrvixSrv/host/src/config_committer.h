#pragma once

// The listener through which the configuration part hands committed change sets to the host. It is one of
// the server's own listener types, so it is registered and found like the extensions' listeners.

#include "OrvixSrv/Listeners.h"

namespace OrvixSrv {

class IConfigCommitter : public IOrvixSrvListener {
public:
    IConfigCommitter() = default;
    IConfigCommitter(IConfigCommitter const&) = delete;
    IConfigCommitter& operator=(IConfigCommitter const&) = delete;
    ~IConfigCommitter() override = default;

    ListenerType type() const override { return ListenerType::ConfigCommitter; }
};

}  // namespace OrvixSrv
