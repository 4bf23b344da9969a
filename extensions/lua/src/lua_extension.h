#pragma once

// The Lua extension object: the server's script listener for ".lua" scripts and ".lp" page templates. It
// brings the script file cache up to date for each request, chooses the script and the runner, and hands
// the request to the Lua runtime; everything that outlives a request (the cache, the registry of running
// scripts) is process-wide and outlives the object.

#include "OrvixSrvExt.h"

namespace OrvixSrv {
class IInternalHost;
}

namespace OrvixLua {

// The host's server-internal face, or null for a host that does not offer it. The interface is the
// server's, compiled into the plug-in from the same header, so the cast works across the library boundary.
OrvixSrv::IInternalHost* internal_host_of(OrvixSrv::IOrvixSrvExtHost* host);

class OrvixLua : public OrvixSrv::IOrvixSrvExt, public OrvixSrv::IOrvixSrvScriptListener {
public:
    // The host is not owned. The listener is not registered before init.
    explicit OrvixLua(OrvixSrv::IOrvixSrvExtHost* host);
    // Leaves the listener registered: the server unregisters script listeners at its shutdown before it
    // destroys the extension objects.
    ~OrvixLua() override;

    // ---- IOrvixSrvExt
    // Keeps the context, names the domain "Lua" and registers the script listener under the context's
    // domain; the result is that of the registration.
    OrvixSrv::ResultPair init(OrvixSrv::Context const& context, OrvixSrv::Value const& init_data) override;
    // The extension has no result codes of its own: always an empty text.
    OrvixSrv::String error_string(OrvixSrv::ErrorValue code) override;

    // ---- IOrvixSrvScriptListener (from init on, called concurrently by the file handler)
    OrvixSrv::ListenerType type() const override;
    // Always SUCCESS, also when nothing runs for the caller's connection.
    OrvixSrv::ErrorValue cancel(OrvixSrv::Context const& context) override;
    OrvixSrv::ErrorValue execute(OrvixSrv::Context const& context, OrvixSrv::IOrvixSrvHost* connection,
                                 OrvixSrv::ValueRef variables, OrvixSrv::IBinaryData* response) override;
    // SCRIPT_TIMEOUT of the extension's own configuration, read at every call so that a change takes effect
    // with the next request.
    OrvixSrv::Timespan timeout() override;

private:
    // Set before init and never written after it, so the concurrent listener calls share them unlocked.
    OrvixSrv::IOrvixSrvExtHost* host_;
    // A copy of the context init received: it names the extension's own domain for every setting it reads.
    OrvixSrv::Context context_;
};

}  // namespace OrvixLua
