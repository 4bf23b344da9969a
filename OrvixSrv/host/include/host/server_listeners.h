#pragma once

// The server's own listener interfaces: its modules implement them and register them like an extension's, but
// they are not part of the SDK, so no extension sees them. The script listener, which extensions implement,
// is the SDK's (Listeners.h).

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Listeners.h"

namespace OrvixSrv {

// Told of every request that starts, with the request's hash.
class IOrvixSrvCommandListener : public IOrvixSrvListener {
public:
    ListenerType type() const override { return ListenerType::Command; }

    virtual ErrorValue on_command(Context const& context, unsigned request_hash) = 0;
};

}  // namespace OrvixSrv
