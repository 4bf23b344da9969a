#pragma once

// What the file handler needs of the host that made it: the server configuration, the start-up flags, the
// session records and connections, the host pool, the schema store, the calls into the extensions'
// listeners and the bridge to their HTTP listeners. The host implements it over itself; tests and benchmarks implement it over a fake. The file
// handler lies below the host, so it reaches the host only through this face.

#include <cstdint>
#include <functional>
#include <memory>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Listeners.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/connection_interfaces.h"
#include "config/listener.h"

namespace OrvixWebSrv {
class HttpRequest;
}  // namespace OrvixWebSrv

namespace OrvixSrv {

class JsonSchemaStorage;
class Threading;
struct SessionData;

class IFileHandlerHost {
public:
    IFileHandlerHost() = default;
    IFileHandlerHost(IFileHandlerHost const&) = delete;
    IFileHandlerHost& operator=(IFileHandlerHost const&) = delete;
    virtual ~IFileHandlerHost() = default;

    // A value of the server domain's configuration "default"; Null when it is not set.
    virtual Value server_setting(char const* key) = 0;
    // The time of the server domain's last committed configuration change: the settings read above are read
    // again once it has moved on.
    virtual Timestamp config_timestamp() = 0;
    // The start-up flags of creator and IDE mode: the files are then always looked at as they are on disk.
    virtual bool is_creator_or_ide_mode() const = 0;
    // A copy of the session's record; false (and `out` left empty) for an unknown session.
    virtual bool session_data(Session const& session, SessionData& out) = 0;
    // The web connection with that socket id; null when it has gone.
    virtual std::shared_ptr<IOrvixSrvSyncHost> find_connection(uint32_t socket_id) = 0;
    // The host pool: the file handler's timers run on it.
    virtual Threading& threading() = 0;
    virtual JsonSchemaStorage& schema_storage() = 0;
    // Runs `call` on the record's listener through the call gate of the domain that registered it; FINISHED
    // without calling while that domain is being unloaded.
    virtual ErrorValue call_listener(Listener const& record,
                                     std::function<ErrorValue(IOrvixSrvListener&)> const& call) = 0;
    // The bridge that carries one web request of the extension-data route to a domain's HTTP listener and
    // its answer back to the connection; null when there is none.
    virtual std::shared_ptr<IHttpListenerRequestCallback>
    make_http_bridge(std::shared_ptr<IOrvixSrvSyncHost> connection,
                     std::shared_ptr<OrvixWebSrv::HttpRequest> request) = 0;
};

}  // namespace OrvixSrv
