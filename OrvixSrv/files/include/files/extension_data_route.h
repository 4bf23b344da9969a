#pragma once

// The route of an extension's own HTTP interface: a request whose path is "/Config/ExtensionData/", a domain
// name and the rest goes to that domain's HTTP listener through the bridge that the host makes for it. The
// bridge lies above this library, so the file host is handed its maker.

#include <functional>
#include <memory>
#include <string_view>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Context.h"
#include "WebSrv/connection_interfaces.h"

namespace OrvixWebSrv {

class HttpRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

class BinaryData;

// Makes the bridge that carries one web request to an HTTP listener and its answer back to the connection.
using HttpListenerMaker = std::function<std::shared_ptr<IHttpListenerRequestCallback>(
    std::shared_ptr<IOrvixSrvSyncHost> connection, std::shared_ptr<OrvixWebSrv::HttpRequest> request)>;

// Whether a request target lies on the route: "/Config/ExtensionData/" (byte for byte) and more.
bool is_extension_data_target(std::string_view target);

// Forwards one request of the route. The request value holds "id" (the request's number), "request" (method,
// target with its query and version; not on the requests that carry later chunks of a chunked body),
// "headers" (one map per header line, in order; only when there are any) and "body" (the answer record's
// bytes, else the request's own for a POST or PUT; only when there are any); the context's domain becomes
// the domain of the path. The bridge answers by itself; when it cannot, this answers 404 (no HTTP listener,
// or a path that names no valid domain) or 500, except on a later chunk, whose answer has begun and whose
// bridge ends the connection instead.
void forward_extension_data(Context context, std::shared_ptr<IOrvixSrvHost> const& connection,
                            std::shared_ptr<OrvixWebSrv::HttpRequest> const& request,
                            std::shared_ptr<BinaryData> const& answer, HttpListenerMaker const& make);

}  // namespace OrvixSrv
