#pragma once

// One client connection of the server's web server as the rest of the server and the script extensions see
// it: its session, its server variables, its remote address and the operations that answer it. The web
// server implements both interfaces; the host keeps connections as shared IOrvixSrvSyncHost references, and
// a script listener receives the connection of the page it runs as IOrvixSrvHost. As in Listeners.h, the
// order of the virtual functions is part of the library's interface, so an operation is never inserted
// between others or reordered.

#include <cstdint>
#include <memory>
#include <string>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Value.h"

namespace OrvixWebSrv {

// A request or response object of the connection.
class IRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

// The server's records that the answers carry. The server defines them; the SDK only passes references on,
// so they stay opaque here and the SDK does not depend on the server.
class BinaryData;
class IBinaryData;
class IActiveFile;
class IHttpListenerRequestCallback;
struct AnswerOverrides;
struct ClientInfo;
struct RequestData;

class ORVIX_SDK_API IOrvixSrvHost {
public:
    IOrvixSrvHost() = default;
    IOrvixSrvHost(IOrvixSrvHost const&) = default;
    IOrvixSrvHost(IOrvixSrvHost&&) = default;
    IOrvixSrvHost& operator=(IOrvixSrvHost const&) = default;
    IOrvixSrvHost& operator=(IOrvixSrvHost&&) = default;

    // Sends an HTTP answer; with `request` the answer takes the request's file facts, else a file length of
    // its own body. `file` continues a delivery in pieces: the response it makes asks it for the next one.
    // 0 when the answer is on its way.
    virtual int send_response(std::shared_ptr<BinaryData> answer, Session const& session, uint32_t flags,
                              std::shared_ptr<OrvixWebSrv::IRequest> request, std::shared_ptr<IActiveFile> file) = 0;
    virtual int send_response(IBinaryData& answer, Session const& session, uint32_t flags) = 0;
    // The JSON answer of a finished request, as one WebSocket text message; FINISHED without sending while
    // the connection closes or has closed. `overrides` are those of a subscription answered again.
    virtual ErrorValue send_answer(std::shared_ptr<RequestData> request, AnswerOverrides const& overrides) = 0;
    virtual ErrorValue send_answer(std::shared_ptr<RequestData> request) = 0;
    // A copy of PROTOCOL, SERVER_ADDR, SERVER_NAME, SERVER_PORT, REMOTE_ADDR and REMOTE_PORT.
    virtual Value server_variables() const = 0;
    // REMOTE_ADDR, or "" when it is not set.
    virtual String remote_address() const = 0;
    virtual Session session() const = 0;
    virtual std::string session_id() const = 0;
    // The connection keeps its own endpoint bits and socket id; Persistent is taken over, never cleared.
    virtual void set_session(Session const& session) = 0;
    // Asks the connection to close; it closes on its own strand, whatever the code.
    virtual void close(int32_t code, char const* text) = 0;
    virtual ~IOrvixSrvHost();
};

// The connection as the server itself holds it.
class ORVIX_SDK_API IOrvixSrvSyncHost : public IOrvixSrvHost {
public:
    ~IOrvixSrvSyncHost() override;

    using IOrvixSrvHost::send_response;
    // The raw answer of an extension's HTTP listener: copied, then sent; `listener` is asked for the next
    // part after each write, or told when a write failed.
    virtual int send_response(IBinaryData& answer, Session const& session, uint32_t flags,
                              std::shared_ptr<IHttpListenerRequestCallback> listener) = 0;
    // One WebSocket text message; FINISHED without sending while the connection closes or has closed.
    virtual ErrorValue send_text(std::string const& text) = 0;
    virtual ClientInfo client_info() const = 0;
    virtual bool is_websocket() const = 0;
    // The connection belongs to an extension process that the server started.
    virtual bool is_internal() const = 0;
};

}  // namespace OrvixSrv
