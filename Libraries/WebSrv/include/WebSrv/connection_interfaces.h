#pragma once

// The few operations of the file handler and an extension's HTTP listener that a request object calls while
// it writes a message. Each interface belongs to its owner; only what the request objects call is declared
// here, and the owners implement these declarations. The connection itself is the SDK's IOrvixSrvHost.

#include <cstdint>
#include <memory>

#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class BinaryData;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

class HttpRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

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

    // The piece the connection sends straight from the open file, when the last piece was not read into the
    // response record: the file's descriptor, where the piece starts in the file, and its bytes. The file
    // stays open while the object lives. Null when the piece is in the record.
    struct FilePiece {
        int handle = -1;
        int64_t position = 0;
        int64_t count = 0;
    };
    virtual FilePiece const* file_piece() const { return nullptr; }
};

// An extension's HTTP listener that streams its answer part by part.
class IHttpListenerRequestCallback {
public:
    // The first call, right after the object was made for a web request: SKIP when the answer goes (or has
    // gone) to the connection by itself; any other result means nothing was sent and the caller answers.
    virtual ResultPair start(Context const& context, Value const& request) = 0;
    // A part that was not the last has been written: the listener produces the next one.
    virtual ResultPair resume() = 0;
    // Writing a part failed: the listener's request ends as cancelled.
    virtual void cancel() = 0;
    virtual ~IHttpListenerRequestCallback() = default;
};

}  // namespace OrvixSrv
