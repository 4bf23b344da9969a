#pragma once

// The server's own listener interfaces: its modules implement them and register them like an extension's, but
// they are not part of the SDK, so no extension sees them.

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

// The listener of a script language. So far only its cancel: it stops the script or page that runs for the
// caller, and the file handler calls it without waiting.
class IOrvixSrvScriptListener : public IOrvixSrvListener {
public:
    ListenerType type() const override { return ListenerType::Script; }

    virtual ErrorValue cancel(Context const& context) = 0;
};

}  // namespace OrvixSrv
