#pragma once

// The HTTP role of a connection: what it does with a request over the connection's stream. It reads the
// request's head (the header step with its checks, the reverse proxy's record, the keep-alive decision, the
// pipelined request behind a head, the two browser gates with the Origin patterns they have compiled, the
// decoder of chunked bodies, the interim 100 a client may wait for before its body), binds the request's
// session through its cookie, hands the complete request to the file host, and makes the answers: the
// standard headers, the body from the cache, compressed or plain, the conditional answers. The connection
// makes it with itself and lets go of it on the switch to WebSocket. Its request steps run on the strand,
// from the connection's read completions; the answers are made on whichever thread the host answers on, each
// holding the role it began with. The state lock guards the Origin patterns and the proxy's record, as it
// guards the stream's client record they read, and the cookie lock what the answer threads read of the
// cookie.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "Helper/compression.h"
#include "Helper/file.h"
#include "Helper/mutex.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/connection_stream.h"
#include "WebSrv/file_host.h"
#include "WebSrv/file_rules.h"
#include "WebSrv/http_request.h"

namespace OrvixSrv {
struct ClientInfo;
}  // namespace OrvixSrv

namespace OrvixWebSrv {

// What a step of the request's checks did with it.
enum class RequestCheck : uint8_t {
    // Passed: handling goes on.
    Continue = 0,
    // The connection took the request over (the answer to its own upgrade request).
    TakenOver = 1,
    // Refused: the step has sent the answer.
    Answered = 3,
};

// What prepare_to_send did with one part of an answer; the host interface's send_response passes it on as
// its int.
enum class SendOutcome : int {
    // Sent; more parts may follow.
    MorePending = 0,
    // The last part sent, or nothing sent because the connection is closing or closed.
    Finished = 1,
    // Sent for a request that carried PresetError.
    PresetError = 2,
    Failed = static_cast<int>(OrvixSrv::ErrorValue::WEBSERVER_UNEXPECTED),
};

// What a connection knows of the extension listener's answer it is writing. The parts of one answer come one
// after another: the listener is asked for the next part only once the last one was written.
struct ListenerAnswer {
    // The head has gone out and the last part has not.
    bool open = false;
    bool chunked = false;
};

template <class Socket>
class Session;

template <class Socket>
class HttpSession {
public:
    using FileFacts = OrvixSrv::File::FileInfo;
    // fill_response and prepare_body: the cache entry the answer was to come from is gone.
    static constexpr uint8_t kCacheGone = 7;

    // `connection` owns the role and `stream` outlives it; whoever else holds the role does so inside a call
    // of the connection, which outlives the call.
    HttpSession(Session<Socket>& connection, ConnectionStream<Socket>& stream) noexcept
        : connection_(connection), stream_(stream) {}
    HttpSession(HttpSession const&) = delete;
    HttpSession& operator=(HttpSession const&) = delete;

    // ---- Request heads (session_request_parsing.h)
    // The read completion of a head once the connection has taken the read's bytes: nothing new once the
    // connection is closing, else the header step.
    void handle_header(std::shared_ptr<HttpRequest> request, std::size_t count);
    // The header step: the head parsed so far, its checks, the body and the hand-over to handle_data. A
    // request that came behind the one before it arrives here with `count` 0, without a read.
    void parse_header(boost::system::error_code const& error, std::shared_ptr<HttpRequest> request, std::size_t count);
    // The session cookie, the method, the proxy header, the version, the target and the browser gates:
    // Continue, Answered once the refusal is sent, or TakenOver for the answer to the connection's own
    // upgrade request.
    RequestCheck prepare_request(std::shared_ptr<HttpRequest> const& request);
    RequestCheck check_method(std::shared_ptr<HttpRequest> const& request);
    // The session id of the request's cookie, kept for the request's binding and its answer's cookie.
    void read_session_cookie(HttpRequest const& request);
    std::string cookie_session_id() const;

    // ---- Request handling (session_http_exchange.h)
    // One complete request: binding, the file host, entity tag, conditions, range, cache, the answer.
    // `found` is what the file host told of the target in the head step; `facts` those facts as the head
    // step decided on them, or nothing when the body was read after it.
    void handle_data(std::shared_ptr<HttpRequest> request, uint64_t number, std::optional<OrvixSrv::FileFacts> facts,
                     std::optional<OrvixSrv::FileFacts> const& found);
    // The head step's file facts of the request whose body has just been read, taken once.
    std::optional<OrvixSrv::FileFacts> take_body_facts() noexcept { return std::exchange(body_facts_, std::nullopt); }
    // Extension-data uploads and requests with a raw head: binding and the file host only.
    void handle_direct(std::shared_ptr<HttpRequest> request);
    // The request's Accept-Language into the client record, and a copy of the whole record into `out`.
    void refresh_client_info(HttpRequest const& request, OrvixSrv::ClientInfo& out);
    // True when a directory asked for without its trailing '/' was answered 301.
    bool redirect_directory(std::shared_ptr<HttpRequest> const& request,
                            std::shared_ptr<OrvixSrv::BinaryData> const& answer, OrvixSrv::FileFacts const& facts);

    // ---- Answers (session_http_response.h)
    // Sends one part of an answer, from any thread. `owner` continues a file delivered in pieces.
    SendOutcome prepare_to_send(std::shared_ptr<OrvixSrv::BinaryData> answer, OrvixSrv::Session const& session,
                                uint32_t flags, std::shared_ptr<IRequest> request, FileFacts const& facts,
                                std::shared_ptr<OrvixSrv::IActiveFile> owner);
    // One part of an extension listener's answer, in one write: the head with the first part, the body as a
    // chunk or as it is. The response holds the listener until the write has completed; then it is asked for
    // the next part, or told that the write failed.
    SendOutcome send_listener_part(OrvixSrv::BinaryData const& part, OrvixSrv::Session const& session, uint32_t flags,
                                   std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> listener);
    // Fills, links and numbers a response.
    void complete_response(std::shared_ptr<HttpRequest> const& response, FileFacts const& facts,
                           OrvixSrv::BinaryData& answer, uint32_t flags, std::shared_ptr<IRequest> const& request);
    // The body (from the cache, compressed or plain) and the headers of a response; kCacheGone when the
    // answer was to come from the cache and the entry is gone.
    uint8_t fill_response(HttpRequest& response, OrvixSrv::BinaryData& answer, uint32_t flags);
    uint8_t prepare_body(HttpRequest& response, OrvixSrv::BinaryData& answer, uint32_t flags);
    // The standard headers in their fixed order; nothing without FirstPart.
    void set_response_headers(HttpRequest& response, OrvixSrv::BinaryData const& answer, uint32_t flags);
    // 304 for a condition that found the file unchanged, else 412.
    void send_condition_response(std::shared_ptr<OrvixSrv::BinaryData> answer, std::shared_ptr<IRequest> request,
                                 FileFacts const& facts, bool not_modified);
    // Continue, or Answered when the binding refused the request.
    RequestCheck answer_bind_result(OrvixSrv::ErrorValue result, std::shared_ptr<HttpRequest> const& request);
    // A new answer record for `url`, marked 1, with the gzip encoding key when the client accepts gzip.
    std::shared_ptr<OrvixSrv::BinaryData> make_answer_data(std::string const& url) const;
    // Hands the request to the file host on the pool (not the strand), with the next request hash.
    void post_file_request(OrvixSrv::Context context, std::shared_ptr<OrvixSrv::BinaryData> answer,
                           std::shared_ptr<HttpRequest> request, std::optional<FileFacts> facts);
    // The session cookie of an answer: set when the connection has not sent it or the session changed,
    // cleared when the session ended. Any thread, under the cookie lock.
    void apply_session_cookie(HttpRequest& response, uint32_t flags);
    // The answer set the session cookie itself.
    void note_cookie_sent();

    // The reverse proxy's header of the request, when its sender is trusted with one: the proxy's host into
    // the client record, and its host and port for the Origin check.
    void read_proxy_header(HttpRequest& request);
    // The checks of the head (session_request_parsing.h), each refusing with its status. check_expectation:
    // true when it answered an expectation other than 100-continue (417); normalize_target: false when the
    // target is none this server can serve; check_request_size: Answered with 413, or with the status a
    // chunked body was refused with, and the connection closes after it.
    bool check_expectation(std::shared_ptr<HttpRequest> const& request, bool final);
    bool normalize_target(std::shared_ptr<HttpRequest> const& request);
    RequestCheck check_content_length(std::shared_ptr<HttpRequest> const& request);
    RequestCheck check_request_size(std::shared_ptr<HttpRequest> const& request);
    // Whether the connection stays open after this request's answer, from its Connection header and version,
    // into the connection's flags; nothing once the listener has marked the connection for closing.
    void decide_keep_alive(HttpRequest const& request);
    // The bytes that arrived behind the current request become the request that follows it.
    void keep_following_bytes(std::shared_ptr<HttpRequest> const& request, std::vector<uint8_t> bytes);
    // The browser gates (session_browser_gates.h): Continue, or Answered once the refusal is sent.
    RequestCheck check_host(std::shared_ptr<HttpRequest> const& request);
    RequestCheck check_origin(std::shared_ptr<HttpRequest> const& request);

    // The chunked body of a request (session_request_parsing.h): the bytes that came, decoded. True when
    // the request is ready to go on; false when it answered or started another read.
    bool read_chunked_body(std::shared_ptr<HttpRequest> const& request, std::string const& coding, std::size_t count);
    // The body of an extension-data request that came with its head, without the parser's zero byte behind it
    // and without the bytes of a request behind it (the connection then closes after the answer).
    void keep_direct_body(std::shared_ptr<HttpRequest> const& request, std::size_t consumed);
    // The request for the next chunk of a body relayed chunk by chunk: decodes what came already, or reads.
    void read_next_chunk(std::shared_ptr<HttpRequest> const& next);
    // The decoded chunks gathered so far for the current request; they count against the receive budget
    // beside the head.
    std::size_t chunk_body_size() const noexcept { return chunk_body_.size(); }
    // The interim 100 for a client that waits for it before sending a body still outstanding.
    void continue_if_expected(std::shared_ptr<HttpRequest> const& request);

    // Where the first read of every head lands; the connection copies only the bytes that came into the
    // request. A buffer of the request's own would be zero-filled for every request, and taking and freeing
    // a block of this size makes the C heap sweep its lists of small blocks each time. Strand only: one
    // read of a connection is open at a time. The role owns it, so it goes with the role on an upgrade.
    static constexpr std::size_t kHeadBufferBytes = 8192;
    uint8_t* head_buffer() {
        if (!head_buffer_) head_buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kHeadBufferBytes);
        return head_buffer_.get();
    }

private:
    // The pattern part of the Origin check.
    RequestCheck check_allowed_origin(std::shared_ptr<HttpRequest> const& request, std::string const& origin);

    Session<Socket>& connection_;
    ConnectionStream<Socket>& stream_;
    // The reverse proxy's host and port texts of the current request, for the Origin check.
    std::string proxy_host_ GUARDED_BY(stream_.state_mutex_);
    std::string proxy_port_ GUARDED_BY(stream_.state_mutex_);
    // The ALLOWED_ORIGINS patterns this connection has met: those the screen refused (never compiled or
    // reported again) and the compiled ones. They hold only patterns configured while the connection lives,
    // and end with it.
    std::set<std::string, std::less<>> unsafe_origin_patterns_ GUARDED_BY(stream_.state_mutex_);
    std::map<std::string, std::shared_ptr<FileRules const>, std::less<>> origin_rules_ GUARDED_BY(stream_.state_mutex_);
    // The chunked decoder, strand only: the chunk being assembled (size line to the CR LF after its data, or
    // bytes of several chunks that came in one read) and the data of the request's chunks so far.
    std::vector<uint8_t> chunk_line_;
    std::vector<uint8_t> chunk_body_;
    // Strand only: what the file host told in the head step of a request whose body is read after it. Only
    // one request of a connection is read at a time, so the body's completion finds its own head's facts.
    std::optional<OrvixSrv::FileFacts> body_facts_;
    // The streaming compressor of a compressed answer in parts; its parts are prepared one after another.
    std::unique_ptr<OrvixSrv::Compression::Deflater> deflater_;
    std::unique_ptr<uint8_t[]> head_buffer_;
    // The extension listener's answer in flight; the parts of one answer are rendered one after another, from
    // whichever thread the listener answers on.
    OrvixSrv::Mutex listener_answer_mutex_;
    ListenerAnswer listener_answer_ GUARDED_BY(listener_answer_mutex_);
    mutable OrvixSrv::Mutex cookie_mutex_;
    // The session id of the request's cookie, and whether this connection has sent its own cookie.
    std::string cookie_session_id_ GUARDED_BY(cookie_mutex_);
    bool cookie_sent_ GUARDED_BY(cookie_mutex_) = false;
};

extern template class HttpSession<PlainSocket>;
extern template class HttpSession<TlsSocket>;

}  // namespace OrvixWebSrv
