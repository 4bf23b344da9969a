#pragma once

// The bridge between one web request below "/Config/ExtensionData/<domain>/" and that domain's asynchronous
// HTTP listener. The listener answers through `done`, at once or later, one response part per call; a part
// that names a continuation ("next") makes the bridge call the listener again once the connection has
// written it, until a part without one ends the answer. A chunked request body arrives as one web request per
// chunk, each with a bridge of its own: the bridge of chunk n+1 calls the listener only after the listener
// has answered chunk n. When the connection cannot write a part, the listener is called a last time with
// "canceled".
//
// Lifetime: the object is always owned through shared pointers. From its first listener call until its
// exchange has ended (the part that ends it was handed on, the listener refused, or it was cancelled) it holds
// a reference to itself, since a native listener keeps only the raw pointer it was handed and may answer after
// its call has returned.
//
// Threads: `start` runs on the thread that serves the web request, `done` on whichever thread the listener
// answers from, `resume` and `cancel` on the connection's. The protocol allows one exchange at a time: the
// listener is called again only after its previous part has been handed on.
//
// Each part goes to the connection with the web server's request flags: NoCache always, HeaderPending on the
// first part, Chunked once the answer's headers ask for chunks, FinalChunk on the part that ends the answer.

#include <atomic>
#include <chrono>
#include <memory>

#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrvExt.h"
#include "WebSrv/connection_interfaces.h"

namespace OrvixWebSrv {

class HttpRequest;

}  // namespace OrvixWebSrv

namespace OrvixSrv {

class FileHandler;

class HttpListenerRequest final : public IAsyncHttpResponse,
                                  public IHttpListenerRequestCallback,
                                  public std::enable_shared_from_this<HttpListenerRequest> {
public:
    // `files` holds the table of HTTP listeners (the host's file handler).
    HttpListenerRequest(std::shared_ptr<IOrvixSrvSyncHost> connection,
                        std::shared_ptr<OrvixWebSrv::HttpRequest> web_request, std::shared_ptr<FileHandler> files);
    ~HttpListenerRequest();
    HttpListenerRequest(HttpListenerRequest const&) = delete;
    HttpListenerRequest& operator=(HttpListenerRequest const&) = delete;

    // Stores context and request value and calls the listener, unless the web request carries a later chunk
    // whose predecessor has not been answered yet (that chunk's answer calls it). SKIP when the answer goes to
    // the connection by itself: NOT_IMPLEMENTED without an asynchronous HTTP listener for the context's
    // domain, FINISHED while the domain unloads, and any other failure of the listener, mean that nothing was
    // sent.
    ResultPair start(Context const& context, Value const& request) override;
    // The connection has written a part that named a continuation: the listener is called with the request
    // value that now carries "next" (or the state the listener handed back). Also how a chunk's bridge is
    // released once the chunk before it was answered.
    ResultPair resume() override;
    // The connection could not write a part: the listener is called a last time with "canceled" true in the
    // request value, and the chunks still waiting behind this one are cancelled too. Runs once.
    void cancel() override;
    // One response part. The request handed back becomes the request value of the next call; the result
    // argument is not examined. TYPE_MISMATCH with "", "status", "headers" or "body" for a malformed part
    // (nothing is written), else what the connection answered (FINISHED read as SUCCESS).
    ResultPair done(ResultPair result, Context const& context, Value const& request, Value& response) override;

    // The internal steps: the lookup and the guarded call of the listener, and the checks and the hand-over
    // of one part.
    ResultPair invoke_listener();
    ResultPair send_response(Value& response);

private:
    // The listener will not answer any more: the self-reference goes, and so does the connection, whose answer
    // cannot be completed once it has begun.
    void give_up(bool answer_begun);
    // Meets the request of the next chunk, once: the bridge its start left waiting, taken out of its slot, or
    // none (no next chunk, or it has not started; it then calls the listener itself when it does).
    std::shared_ptr<IHttpListenerRequestCallback> meet_next_chunk();
    void hold_self() EXCLUDES(self_mutex_);
    void release_self() EXCLUDES(self_mutex_);

    std::shared_ptr<IOrvixSrvSyncHost> const connection_;
    std::shared_ptr<OrvixWebSrv::HttpRequest> const web_request_;
    // True until the first response part has been handed to the connection.
    std::atomic<bool> first_part_{true};
    Value request_;
    Context context_;
    std::shared_ptr<FileHandler> const files_;
    // The listener has been called; the last part handed on named a continuation.
    std::atomic<bool> invoked_{false};
    std::atomic<bool> continues_{false};
    std::atomic<bool> met_next_{false};
    std::atomic<bool> cancelled_{false};
    Mutex self_mutex_;
    std::shared_ptr<HttpListenerRequest> self_ GUARDED_BY(self_mutex_);
};

// Makes the bridge of one web request and hands it out through the face that the route calls.
std::shared_ptr<IHttpListenerRequestCallback>
make_http_listener_request(std::shared_ptr<IOrvixSrvSyncHost> connection,
                           std::shared_ptr<OrvixWebSrv::HttpRequest> web_request, std::shared_ptr<FileHandler> files);

}  // namespace OrvixSrv
