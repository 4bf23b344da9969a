#pragma once

// One HTTP/1.1 message of a web connection: an incoming request while its start line, header block and body
// are read, and the outgoing response (or, in the client role, the upgrade request) while it is built and
// written. The connection creates these objects, feeds received bytes into them, parses them, fills the
// response through the header operations and sends it. Every operation runs on the connection's strand, one
// at a time; the objects hold no lock. They reach the connection only through the write callback and the
// host reference they are given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "Helper/file.h"
#include "Helper/http_request_text.h"
#include "Helper/mutex.h"
#include "Helper/thread_annotations.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/request.h"
#include "WebSrv/status_line.h"
#include "WebSrv/write_queue_item.h"

namespace OrvixSrv {

class BinaryData;
class IActiveFile;
class IHttpListenerRequestCallback;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

class ChunkedHttpRequest;

enum class HttpRequestState : uint32_t {
    // The header block is to be sent next.
    Header = 0,
    // The body is being read or sent.
    Body = 1,
    // Nothing pending; a new request starts here and is read in this state.
    Idle = 2,
};

enum class ChunkState : uint32_t {
    Idle = 0,
    // A header write has been queued.
    Pending = 1,
    // The last write of a streamed message failed.
    Failed = 2,
};

// The bits of the flag set that the request objects read or set; the connection owns the others.
struct HttpRequestFlag {
    // The part now written is the last one of the message.
    static constexpr uint32_t FinalChunk = 0x10;
    // The header block still has to go out with the next part of a streamed message.
    static constexpr uint32_t HeaderPending = 0x20;
    // The connection's session differs from the request's: a new session cookie is due.
    static constexpr uint32_t SessionChanged = 0x40;
    // The body goes out with chunked transfer coding.
    static constexpr uint32_t Chunked = 0x200;
    // Header block and body go out in one buffer.
    static constexpr uint32_t SingleBuffer = 0x2000;
    // apply_header_text applied a non-empty text.
    static constexpr uint32_t GlobalHeadersApplied = 0x4000;
    // The applied header text asked for a Last-Modified header ("{LASTMODIFIED}").
    static constexpr uint32_t LastModifiedWanted = 0x8000;
    // The request carried an error status that the parser preset.
    static constexpr uint32_t PresetError = 0x80;
    // Binding the request's session failed with AUTH_FAILED, INSUFFICIENT_ACCESS or SESSION_NOT_FOUND.
    static constexpr uint32_t Unauthenticated = 0x100;
    // The body comes from the response cache.
    static constexpr uint32_t FromCache = 0x400;
    // The answer takes no part in the response cache unless FromCache is set.
    static constexpr uint32_t NoCache = 0x800;
    // Cache-Control no-store (style sheets excepted), and no range or conditional step.
    static constexpr uint32_t NoStore = 0x1000;
    // The answer's header writer takes Content-Length from the file facts and the parts follow the head
    // unframed; the same bit as SingleBuffer, which frames them so.
    static constexpr uint32_t FileLength = 0x2000;
    // The connection does not parse this request's header.
    static constexpr uint32_t SkipParse = 0x10000;
    // The response has no body (an answer to HEAD).
    static constexpr uint32_t NoBody = 0x20000;
    // The file host asks for the session cookie to be sent again.
    static constexpr uint32_t ResendCookie = 0x40000;
    // Set by a plain connection on the requests it hands on: it can send a file's pieces straight from the
    // file (IActiveFile::file_piece) instead of from the response record.
    static constexpr uint32_t FileSendable = 0x100000;
};

enum class ParseResult : uint32_t {
    Complete = 0,
    Incomplete = 1,
    Bad = 2,
};

enum class HeaderMode : uint32_t {
    // An existing line gets ", " and the new value appended.
    Combine = 0,
    // A further line of the same name.
    Append = 1,
    // An existing line takes the new value.
    Replace = 2,
    // An existing line stays as it is.
    Keep = 3,
};

enum class RequestClass : uint32_t {
    Normal = 0,
    Preflight = 1,
    WebSocketUpgrade = 2,
    Close = 3,
};

using HttpRequestInfo = OrvixSrv::Http::HttpRequestInfo;
using HeaderLine = std::pair<std::string, std::string>;

class HttpRequest : public IRequest, public std::enable_shared_from_this<HttpRequest> {
public:
    using WriteCallback = std::function<void(WriteQueueItem)>;

    // Idle, result 200, everything else empty or zero. The connection passes a callback onto its own write
    // queue, itself as host and its RECORDING_MESSAGE_MAX_LENGTH as dump limit; the active file may be empty.
    HttpRequest(uint32_t flags, WriteCallback write, std::shared_ptr<OrvixSrv::IOrvixSrvHost> host,
                std::size_t dump_limit, std::shared_ptr<OrvixSrv::IActiveFile> active_file);
    // Copies every field; the copy is owned by no shared reference until it is put into one.
    HttpRequest(HttpRequest const& other);
    HttpRequest& operator=(HttpRequest const&) = delete;
    ~HttpRequest() override;

    // ---- IRequest
    uint64_t identifier() const override { return identifier_; }
    void set_identifier(uint64_t id) override { identifier_ = id; }
    // Header: renders (unless a listener supplied the raw head) and queues the Header part; Body: queues the
    // Body part; Idle: nothing. Always true. Throws std::bad_weak_ptr when no shared reference owns the
    // request, since the queued item must keep it alive.
    bool send() override;
    std::vector<uint8_t>& data() override { return data_; }
    uint8_t* data_at(std::size_t offset) override;
    char const* uri() const override { return uri_.c_str(); }
    uint32_t flags() const override { return flags_; }
    std::shared_ptr<OrvixSrv::IOrvixSrvHost> host() const override { return host_; }
    std::string diagnostics() const override;
    bool is_websocket() const override { return false; }
    virtual bool is_chunked() const { return false; }

    // ---- Parsing
    // Parses the start line and the header block of the received bytes, going on where the last call
    // stopped (each byte is read once, however many reads bring the head). Complete gives the bytes of the
    // block (the empty line included) and leaves only the bytes behind it in the data buffer, with one zero
    // byte after them when there are any; Bad gives the index of the refused byte plus one; Incomplete
    // gives 0. Bad for an empty buffer and in state Body.
    std::pair<ParseResult, std::size_t> parse();
    // The bytes the parser has stepped over in all its calls on this message: the received bytes of the
    // head, once each.
    uint64_t parse_steps() const noexcept { return parse_steps_; }

    // ---- Header list (names compared ignoring ASCII case, the first match wins)
    void add_header(std::string_view name, std::string_view value, HeaderMode mode);
    // With a listener callback the raw head in the header buffer is read, else the header list; empty when
    // there is no such header.
    std::string get_header(std::string_view name) const;
    std::optional<std::string> find_header(std::string_view name) const;
    // All values of the name in list order, joined by ";".
    std::string joined_header(std::string_view name) const;
    void remove_header(std::string_view name);
    std::vector<HeaderLine> const& headers() const noexcept { return headers_; }

    // ---- Header sources
    // A map from header name to a text, or (for "Set-Cookie") to a vector of texts.
    void apply_header_object(OrvixSrv::ConstValueRef headers);
    // A configured header text (GLOBALHTTPHEADERS): lines of "name: value", "unset name" and
    // "{LASTMODIFIED}".
    void apply_header_text(std::string_view text, HeaderMode mode);
    // The header object's "Set-Cookie" sets the cookie of that name already.
    static bool header_object_sets_cookie(OrvixSrv::ConstValueRef headers, std::string_view cookie_name);

    // ---- Cookies
    void delete_cookie(std::string_view cookie_name);

    // ---- Responses
    // The result from the file handler's answer: its 304, 412 and status pages stand; otherwise the status
    // of the matching file-access rule, when it configures one.
    void take_file_status(OrvixSrv::BinaryData const& file_response);
    // Every Location line that does not point at this server, its reverse proxy or one of the origins
    // becomes "/", so that an answer cannot redirect a client elsewhere.
    void check_location_headers(OrvixSrv::ConstValueRef server_variables, std::string_view proxy_host,
                                std::vector<std::string> const& origins);
    void request_info(HttpRequestInfo& info) const;

    // ---- Output
    // The header block and the framing of the body into the header buffer, by the flags.
    void render_header();
    // After each completed write of a part of this message: advances the state and lets a streaming
    // listener or an active file go on.
    void on_write_complete(boost::system::error_code const& error);

    // post 1, get 2, head 3, put 4, delete 5, trace 6, connect 7 (ignoring case), anything else 0.
    static int32_t method_type(std::string_view method);

    // ---- Fields
    HttpRequestState state() const noexcept { return state_; }
    void set_state(HttpRequestState state) noexcept { state_ = state; }
    uint64_t transferred() const noexcept { return transferred_; }
    void set_transferred(uint64_t count) noexcept { transferred_ = count; }
    // The connection adds every completed read.
    void add_transferred(uint64_t count) noexcept { transferred_ += count; }
    ChunkState chunk_state() const noexcept { return chunk_state_; }
    void set_chunk_state(ChunkState state) noexcept { chunk_state_ = state; }
    std::string const& method() const noexcept { return method_; }
    void set_method(std::string method) { method_ = std::move(method); }
    std::string const& uri_text() const noexcept { return uri_; }
    void set_uri(std::string uri) { uri_ = std::move(uri); }
    uint32_t status_code() const noexcept { return status_code_; }
    uint32_t major_version() const noexcept { return major_version_; }
    uint32_t minor_version() const noexcept { return minor_version_; }
    bool gzip() const noexcept { return gzip_; }
    void set_gzip(bool gzip) noexcept { gzip_ = gzip; }
    OrvixSrv::File::FileInfo const& file_info() const noexcept { return file_info_; }
    void set_file_info(OrvixSrv::File::FileInfo const& info) noexcept { file_info_ = info; }
    HttpResult result() const noexcept { return result_; }
    void set_result(HttpResult result) noexcept { result_ = result; }
    std::shared_ptr<OrvixSrv::IActiveFile> const& active_file() const noexcept { return active_file_; }
    void set_active_file(std::shared_ptr<OrvixSrv::IActiveFile> file) { active_file_ = std::move(file); }
    std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> const& listener_callback() const noexcept {
        return listener_callback_;
    }
    void set_listener_callback(std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> callback) {
        listener_callback_ = std::move(callback);
    }
    std::shared_ptr<IRequest> const& answered_request() const noexcept { return answered_request_; }
    void set_answered_request(std::shared_ptr<IRequest> request) { answered_request_ = std::move(request); }
    std::shared_ptr<ChunkedHttpRequest> const& chunk_reader() const noexcept { return chunk_reader_; }
    void set_chunk_reader(std::shared_ptr<ChunkedHttpRequest> reader) { chunk_reader_ = std::move(reader); }
    void set_flags(uint32_t flags) noexcept { flags_ = flags; }
    void add_flags(uint32_t bits) noexcept { flags_ |= bits; }
    void clear_flags(uint32_t bits) noexcept { flags_ &= ~bits; }
    std::size_t dump_limit() const noexcept { return dump_limit_; }
    std::vector<uint8_t>& header_buffer() noexcept { return header_buffer_; }
    std::vector<uint8_t> const& header_buffer() const noexcept { return header_buffer_; }
    // A body whose bytes another owner keeps (a response-cache entry): in place of the data buffer, a
    // SingleBuffer message sends them in the same write as its header buffer, never copied. Null: none.
    std::shared_ptr<std::vector<uint8_t> const> const& shared_body() const noexcept { return shared_body_; }
    void set_shared_body(std::shared_ptr<std::vector<uint8_t> const> body) { shared_body_ = std::move(body); }
    // A piece of a file that goes out behind the header buffer straight from the file (a plain connection
    // only); its active file, or `keeper`, keeps the file open. A shared body beside it then gives only the
    // body's length: its bytes are the piece's. Null: none.
    OrvixSrv::IActiveFile::FilePiece const* file_piece() const noexcept {
        return file_piece_ ? &*file_piece_ : nullptr;
    }
    void set_file_piece(std::optional<OrvixSrv::IActiveFile::FilePiece> piece,
                        std::shared_ptr<void const> keeper = nullptr) {
        file_piece_ = piece;
        piece_keeper_ = std::move(keeper);
    }
    // The bytes of the body: the shared body's when there is one, else the data buffer's.
    std::size_t body_size() const noexcept { return shared_body_ ? shared_body_->size() : data_.size(); }
    bool pipelining() const noexcept { return pipelining_; }
    void set_pipelining(bool pipelining) noexcept { pipelining_ = pipelining; }
    // The request whose bytes arrived behind this one; an answer carries it until it has been written, and
    // its pipelining mark says that its buffer holds those bytes.
    std::shared_ptr<HttpRequest> const& following_request() const noexcept { return following_request_; }
    void set_following_request(std::shared_ptr<HttpRequest> request) { following_request_ = std::move(request); }

protected:
    // What a copy made for the next chunk of a relayed body keeps of its predecessor: the request line, the
    // flags and the write path; the head, the bytes and every link are dropped, and it takes its own number.
    void keep_only_request_line(uint64_t number);

private:
    HttpRequestState state_ = HttpRequestState::Idle;
    uint64_t transferred_ = 0;
    ChunkState chunk_state_ = ChunkState::Idle;
    std::string method_;
    std::string uri_;
    uint32_t status_code_ = 0;
    uint32_t major_version_ = 0;
    uint32_t minor_version_ = 0;
    bool gzip_ = false;
    OrvixSrv::File::FileInfo file_info_;
    HttpResult result_ = 200;
    std::shared_ptr<OrvixSrv::IActiveFile> active_file_;
    std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> listener_callback_;
    std::shared_ptr<IRequest> answered_request_;
    std::shared_ptr<ChunkedHttpRequest> chunk_reader_;
    uint32_t flags_ = 0;
    WriteCallback write_;
    std::size_t dump_limit_ = 0;
    std::shared_ptr<OrvixSrv::IOrvixSrvHost> host_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> header_buffer_;
    std::shared_ptr<std::vector<uint8_t> const> shared_body_;
    std::optional<OrvixSrv::IActiveFile::FilePiece> file_piece_;
    std::shared_ptr<void const> piece_keeper_;
    // In order of arrival or addition; a name may occur more than once.
    std::vector<HeaderLine> headers_;
    uint64_t identifier_ = 0;
    bool pipelining_ = false;
    std::shared_ptr<HttpRequest> following_request_;
    // Where parse goes on: the state of its byte machine and the index of the next byte to read.
    int parse_state_ = 0;
    std::size_t parse_position_ = 0;
    uint64_t parse_steps_ = 0;
};

// The request whose body arrives with chunked transfer coding, with the working state of the connection's
// chunk decoder. On the extension-data route each chunk of a body is a request of its own: the request that
// carries chunk n links to the one made for chunk n+1, and the two sides that answer them meet here, so that
// the listener sees chunk n+1 only once it has answered chunk n.
class ChunkedHttpRequest : public HttpRequest {
public:
    explicit ChunkedHttpRequest(HttpRequest const& request) : HttpRequest(request) {}
    // The request for the next chunk of `request`'s body, numbered `number`.
    ChunkedHttpRequest(HttpRequest const& request, uint64_t number);

    bool is_chunked() const override { return true; }

    // One side arrives at the meeting: state 0 becomes 1 (a non-empty callback is stored as this request's
    // listener callback) and 0 is answered; state 1 becomes 2 and 1 is answered (the other side came first and
    // left its callback, if any, in the slot); any later state is answered as it is. The passed reference is
    // released in every case. Any thread.
    int32_t rendezvous(std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> callback) EXCLUDES(meeting_mutex_);

    int32_t decoder_state() const noexcept { return decoder_state_; }
    void set_decoder_state(int32_t state) noexcept { decoder_state_ = state; }
    // -1 while no chunk-size line has been read.
    int64_t chunk_length() const noexcept { return chunk_length_; }
    void set_chunk_length(int64_t length) noexcept { chunk_length_ = length; }
    uint64_t count() const noexcept { return count_; }
    void set_count(uint64_t count) noexcept { count_ = count; }
    // Bytes of the current chunk read so far.
    uint64_t chunk_read() const noexcept { return chunk_read_; }
    void set_chunk_read(uint64_t count) noexcept { chunk_read_ = count; }

private:
    OrvixSrv::Mutex meeting_mutex_;
    int32_t meeting_state_ GUARDED_BY(meeting_mutex_) = 0;
    int32_t decoder_state_ = 2;
    uint64_t chunk_read_ = 0;
    int64_t chunk_length_ = -1;
    uint64_t count_ = 0;
};

// Writes the CORS headers into the response and tells the connection how to go on with the request.
RequestClass classify_request(HttpRequest const& request, HttpRequest& response);

// Adds the session cookie as a Set-Cookie line: the id, an expiry when `lifetime` is not zero, the SameSite
// attributes, and always HttpOnly (scripts of a page never read the session id) and, on a TLS connection,
// Secure (the id never travels in the clear).
void set_session_cookie(HttpRequest& response, bool secure, std::string_view cookie_name,
                        OrvixSrv::Session const& session, OrvixSrv::Timespan lifetime,
                        OrvixSrv::Http::SameSiteMode same_site, bool partitioned);

// Whether a Location target stays with this server: a relative target, one of the origins, the reverse
// proxy's host, or this server's own protocol, name and port. `server_variables` hold PROTOCOL, SERVER_NAME
// and SERVER_PORT as texts.
bool is_own_location(std::string_view url_text, OrvixSrv::ConstValueRef server_variables, std::string_view proxy_host,
                     std::vector<std::string> const& origins);

// The description of the request, or an empty one without a request.
HttpRequestInfo request_info_or_empty(HttpRequest const* request);

}  // namespace OrvixWebSrv
