#pragma once

// The two faces of an extension that runs in a process of its own. `IExtensionProcess` is what the host and the
// commands that list domains ask of any such extension, whatever its kind (Node.js, Python, .NET): its status,
// a text for a code, its domain, shutdown, whether a debugger is attached. `IExtensionProcessConnection` is the
// callback side of the local WebSocket endpoint to which a Node.js or Python process connects back.
//
// Threads: the host calls `shutdown` of all extension processes in parallel, each on a thread of its own; the
// other slots come from request and host threads at any time, so each implementation guards its own state. The
// connection callbacks arrive one at a time, in the order of the events, on the executor the implementing
// object gave its endpoint.

#include <cstdint>
#include <memory>
#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/String.h"
#include "config/change_set.h"

namespace OrvixSrv {

class ExtensionConfig;

class IExtensionProcess {
public:
    IExtensionProcess() = default;
    IExtensionProcess(IExtensionProcess const&) = delete;
    IExtensionProcess& operator=(IExtensionProcess const&) = delete;
    virtual ~IExtensionProcess() = default;

    // The process's current error; the domain list shows it as the domain's error when it is not success.
    virtual ResultPair status() const = 0;
    // The process's own text for one of its status codes; empty when it has none.
    virtual String status_text(int32_t /*code*/) const { return {}; }
    // The configuration object of the domain the process serves.
    virtual ExtensionConfig* domain() = 0;
    // Called by the host for every extension process, in parallel, before the shutdown listeners run: ends
    // the process and waits for it.
    virtual ErrorValue shutdown(Context const& context) = 0;
    // Whether a debugger is attached to the process ("debuggerAttached" in the domain list).
    virtual bool debugger_attached() const = 0;
    // Called right before the domain's shutdown listeners, at server shutdown and when the domain is unloaded:
    // from then on a debugger that the process reported no longer keeps the server's waits for it open.
    virtual void release_debugger_wait() = 0;
    // Hands the changes of the domain's configuration commit to the process; NOT_IMPLEMENTED when the host is
    // to commit them itself (every kind but .NET).
    virtual ResultPair commit_config(Context const& /*context*/, ChangeSet const& /*changes*/) {
        return ResultPair(ErrorValue::NOT_IMPLEMENTED);
    }
    // Forgets the failed starts counted so far and ends a waiting retry, so that a pending load or unload can
    // finish (the host calls it when an unload meets a pending load).
    virtual void reset_retry() = 0;
};

class IExtensionProcessConnection {
public:
    IExtensionProcessConnection() = default;
    IExtensionProcessConnection(IExtensionProcessConnection const&) = delete;
    IExtensionProcessConnection& operator=(IExtensionProcessConnection const&) = delete;
    virtual ~IExtensionProcessConnection() = default;

    // One complete text message from the process.
    virtual void on_message(std::string const& text) = 0;
    // The process disconnected, or its connection was refused or timed out before it connected (then without
    // an `on_connect` before it); the reason may be empty.
    virtual void on_disconnect(std::string const& reason) = 0;
    // The process connected and passed the admission checks.
    virtual void on_connect() = 0;
    // An error of the endpoint, as one text: "WebSocket error [ ", the operation, " ]: " and the message.
    virtual void on_error(std::string const& text) = 0;
    // A strong reference to the object itself, taken from its weak self reference; the endpoint keeps only a
    // weak reference made from it.
    virtual std::shared_ptr<IExtensionProcessConnection> connection() = 0;
};

}  // namespace OrvixSrv
