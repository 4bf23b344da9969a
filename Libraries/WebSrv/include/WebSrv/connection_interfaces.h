#pragma once

// The few operations of the connection, the file handler and an extension's HTTP listener that a request
// object calls while it writes a message. Each interface belongs to its owner; only what the request objects
// call is declared here, and the owners implement these declarations.

#include <cstdint>
#include <memory>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"

namespace OrvixSrv {

class BinaryData;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

class HttpRequest;
class IRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

class IActiveFile;

// A client connection as the request objects see it.
class IOrvixSrvHost {
public:
    virtual ~IOrvixSrvHost() = default;

    // Makes a new response with `flags` and the active file, takes the file information of `previous` when
    // there is one, renders the file's next piece into it and sends it; SUCCESS when the piece was sent.
    virtual ErrorValue send_file_piece(std::shared_ptr<BinaryData> response, Session const& session, uint32_t flags,
                                       std::shared_ptr<OrvixWebSrv::IRequest> previous,
                                       std::shared_ptr<IActiveFile> file) = 0;
};

// A file that goes out in several pieces, one response per piece.
class IActiveFile {
public:
    virtual ~IActiveFile() = default;

    // The context of the file request; its session is handed to the connection with every piece.
    virtual Context const& context() const = 0;
    // The shared response record that each piece is read into.
    virtual std::shared_ptr<BinaryData> request_data() const = 0;
    // Reads the next piece into the response record: clears the request's HeaderPending and sets its
    // FinalChunk when no bytes remain. True when more pieces follow.
    virtual bool send_next_chunk(OrvixWebSrv::HttpRequest& request) = 0;
    // True while bytes remain to be read.
    virtual bool has_more() const = 0;
};

// An extension's HTTP listener that streams its answer part by part.
class IHttpListenerRequestCallback {
public:
    virtual ~IHttpListenerRequestCallback() = default;

    // A part that was not the last has been written: the listener produces the next one.
    virtual ResultPair resume() = 0;
    // Writing a part failed: the listener's request ends as cancelled.
    virtual void cancel() = 0;
};

}  // namespace OrvixSrv
