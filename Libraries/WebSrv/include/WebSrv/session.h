#pragma once

// One client connection of the web server: one TCP connection, plain or TLS, that speaks HTTP/1.1 and may
// be upgraded to WebSocket. The listener makes one for every accepted socket; the server's own outgoing
// connections make one for every connection they open and drive it as a WebSocket client. The rest of the
// server sees it only through IOrvixSrvHost and IOrvixSrvSyncHost.
//
// Every handler of a connection (reads, writes, timer jobs, the steps posted to it) runs on its strand, one
// at a time; every asynchronous operation holds a shared reference to it, so it lives until the last of
// them has run. Four mutexes (the stream's state and write locks, the HTTP role's cookie lock and the
// connection's timing lock) guard what the host interface and the answer threads touch, each member marked
// with the one that guards it; none is ever held while another is taken.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "Helper/client_info.h"
#include "Helper/compression.h"
#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "OrvixSrv/ConnectionHost.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Host.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "WebSrv/connection.h"
#include "WebSrv/connection_stream.h"
#include "WebSrv/file_host.h"
#include "WebSrv/file_rules.h"
#include "WebSrv/http_request.h"
#include "WebSrv/http_session.h"
#include "WebSrv/server_base.h"
#include "WebSrv/session_counters.h"
#include "WebSrv/session_diagnostics.h"
#include "WebSrv/status_line.h"
#include "WebSrv/web_server_settings.h"
#include "WebSrv/websocket.h"
#include "WebSrv/websocket_session.h"
#include "WebSrv/write_queue_item.h"

namespace OrvixSrv {

class ICommandHost;
class IInternalExtHost;
class IOrvixSrvSessionListener;
struct AnswerOverrides;
struct RequestData;

}  // namespace OrvixSrv

namespace OrvixWebSrv {

// Connection states.
enum class SessionState : int32_t {
    // Upgraded to WebSocket, no frame received yet.
    WebSocketOpening = 0,
    Open = 1,
    Closing = 2,
    Terminated = 3,
};

// Closing or terminated: the connection takes no new answer and starts no new read.
constexpr bool is_ending(SessionState state) noexcept {
    return state == SessionState::Closing || state == SessionState::Terminated;
}

// Bits of the connection flags word.
struct SessionFlag {
    static constexpr uint32_t KeepAlive = 0x1;
    static constexpr uint32_t Close = 0x2;
    static constexpr uint32_t CompressionAccepted = 0x4;
    static constexpr uint32_t Started = 0x8;
    // Set by the listener's closing mark: nothing turns keep-alive back on.
    static constexpr uint32_t KeepAliveFinal = 0x80000;
};

template <class Socket>
class Session : public Connection, public std::enable_shared_from_this<Session<Socket>> {
public:
    using tcp = boost::asio::ip::tcp;
    static constexpr bool kTls = StreamTraits<Socket>::kTls;

    using MessageHook = std::function<OrvixSrv::ErrorValue(std::string const&, OrvixSrv::ErrorValue)>;
    using RequestHook =
        std::function<OrvixSrv::ErrorValue(std::shared_ptr<OrvixSrv::RequestData>, OrvixSrv::ErrorValue)>;
    using ReadHook = std::function<void()>;
    using UpgradedHook = std::function<void()>;
    using StartResult = std::pair<HttpResult, std::string>;
    using FileFacts = OrvixSrv::File::FileInfo;

    // Writes waiting or in flight at most; a slow reader cannot pin more answers than these.
    static constexpr std::size_t kMaxQueuedWrites = 1000;

    // An unconnected connection on `pool`; the second form takes the host pool. `server_base` provides the
    // TLS context of the TLS variant and may be null for the plain one.
    Session(OrvixSrv::IOrvixSrvExtHost* host, OrvixSrv::Threading& pool, ServerBase* server_base,
            WebServerSettings settings);
    Session(OrvixSrv::IOrvixSrvExtHost* host, ServerBase* server_base, WebServerSettings settings);
    ~Session() override;
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    // ---- IOrvixSrvHost
    int send_response(std::shared_ptr<OrvixSrv::BinaryData> answer, OrvixSrv::Session const& session, uint32_t flags,
                      std::shared_ptr<IRequest> request, std::shared_ptr<OrvixSrv::IActiveFile> file) override;
    int send_response(OrvixSrv::IBinaryData& answer, OrvixSrv::Session const& session, uint32_t flags) override;
    OrvixSrv::ErrorValue send_answer(std::shared_ptr<OrvixSrv::RequestData> request,
                                     OrvixSrv::AnswerOverrides const& overrides) override;
    OrvixSrv::ErrorValue send_answer(std::shared_ptr<OrvixSrv::RequestData> request) override;
    OrvixSrv::Value server_variables() const override;
    OrvixSrv::String remote_address() const override;
    OrvixSrv::Session session() const override;
    std::string session_id() const override;
    void set_session(OrvixSrv::Session const& session) override;
    // Posts the close step with status 200; the code does not change it.
    void close(int32_t code, char const* text) override;

    // ---- IOrvixSrvSyncHost
    using IOrvixSrvHost::send_response;
    int send_response(OrvixSrv::IBinaryData& answer, OrvixSrv::Session const& session, uint32_t flags,
                      std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> listener) override;
    OrvixSrv::ErrorValue send_text(std::string const& text) override;
    OrvixSrv::ClientInfo client_info() const override;
    // By the role: a connection speaks WebSocket from the moment it holds its WebSocket role.
    bool is_websocket() const override { return websocket_role() != nullptr; }
    bool is_internal() const override { return internal_; }

    // ---- Life
    // Hooks of an outgoing connection, installed before the start; a second call replaces the first.
    void set_message_hook(MessageHook hook) { message_hook_ = std::move(hook); }
    void set_request_hook(RequestHook hook) { request_hook_ = std::move(hook); }
    void set_read_hook(ReadHook hook) { read_hook_ = std::move(hook); }
    // Called once, on the strand, when the peer's 101 has switched an outgoing connection to WebSocket.
    void set_upgraded_handler(UpgradedHook hook) { upgraded_hook_ = std::move(hook); }
    // A request of this server to the peer of an outgoing connection, as one text message in the request
    // codec's form with the connection's session id: FINISHED when closing or closed, else SUCCESS.
    OrvixSrv::ErrorValue send_request(std::shared_ptr<OrvixSrv::RequestData> request);
    // The close step on the strand with `reason`, for the owner of an outgoing connection. The close frame
    // carries 4200, as every close the server asks for does: `code` says why in the diagnostics only, since
    // a close code beyond 4999 is one the peer must refuse.
    void close_with_reason(OrvixSrv::ErrorValue code, std::string reason);

    // After the socket is connected. The listener passes false and two empty texts; an outgoing connection
    // true, the host and port of its URL and the request target.
    OrvixSrv::ErrorValue start(bool client, std::string const& host_text, std::string const& target);
    // The lowest layer, for accept and connect.
    tcp::socket& tcp_socket() noexcept { return stream_->tcp_socket(); }
    Socket& socket() noexcept { return stream_->socket(); }

    // The close step, on the strand: a WebSocket sends its close frame, an HTTP connection ends. Nothing
    // while closing or terminated, unless forced.
    void close(HttpResult status, std::string const& text, bool force);
    // ---- Connection
    void close(OrvixSrv::Timestamp deadline) override;
    void mark_for_closing() override;
    void set_oauth_origins(std::vector<std::string> const& origins) override;
    // Any thread; the end runs once, on the strand.
    void begin_terminate();
    void begin_terminate_error(boost::system::error_code const& error);

    // The HTTP role (the request heads, their handling and the answers made for them), from any thread;
    // null once the connection has switched to WebSocket. The pointer keeps the role while its holder uses it.
    std::shared_ptr<HttpSession<Socket>> http_role() const {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        return http_session_;
    }

    uint32_t socket_id() const noexcept { return stream_->socket_id(); }
    SessionState state() const noexcept { return state_.load(); }
    // The end has run whole: the stream is closed, the host has let go and the listener has dropped it.
    bool ended() const noexcept { return ended_.load(); }
    uint32_t flags() const noexcept { return flags_.load(); }
    // The request's Accept-Encoding decision: whether this request's answer may be gzip-compressed.
    void set_compression_accepted(bool accepted) {
        exchange_flags(accepted ? SessionFlag::CompressionAccepted : 0,
                       accepted ? 0 : SessionFlag::CompressionAccepted);
    }
    // The current settings snapshot, taken under the state lock. A refresh swaps in a new snapshot and never
    // changes one that a reader holds, so the pointer may be kept for as long as a step needs it.
    std::shared_ptr<WebServerSettings const> settings() const;
    // The snapshot read in place, for the strand's own steps: only the strand swaps it (refresh_settings, at
    // a head's read and in the TLS handshake), so it cannot change under the strand, and the reference
    // holds until the strand's next refresh. Every other thread takes settings().
    WebServerSettings const& strand_settings() const NO_THREAD_SAFETY_ANALYSIS { return *stream_->settings_; }
    // Domain "OrvixSrv" with a copy of the connection's session.
    OrvixSrv::Context make_context() const;

    // ---- Timers
    // Starts (or restarts) one of the connection's timers; the job runs on the strand. With `abort_ignored`
    // a cancelled wait runs no job. False when the pool is stopping.
    bool start_timer_on_strand(uint64_t timer_id, int64_t milliseconds, OrvixSrv::DelayedJob job,
                               bool abort_ignored = false);
    void restart_idle_timer(OrvixSrv::TimerError error);
    void timeout(OrvixSrv::TimerError error);
    // The read timer's job: 408 once the request's deadline has passed, a new wait when a body has earned
    // more time since.
    void handle_timer(OrvixSrv::TimerError error);

    // ---- Reading
    // One asynchronous read into the request's buffer, on the strand; an empty request asks for a new one.
    void read(std::shared_ptr<IRequest> request, ReadMode mode, ReadOffset offset, uint64_t size);
    // True when it took the request over: it answered 413 or started reading the rest of the body.
    bool read_body(std::shared_ptr<HttpRequest> const& request, uint64_t header_length);
    void handle_body(boost::system::error_code const& error, std::size_t count, std::shared_ptr<HttpRequest> request);

    // ---- Writing
    // Any thread: queues the item; the socket writes go out one at a time, in this order.
    void write(WriteQueueItem item);
    void queue_write(WriteQueueItem item);
    // `queued_flags` are the connection flags when the item was queued: they hold the close decision of the
    // answer it carries, whatever answers made after it have set since.
    void handle_write(boost::system::error_code const& error, std::shared_ptr<IRequest> request, uint64_t count,
                      uint32_t queued_flags);
    // After the head of an answer whose piece lies in its file: the piece straight from the file to the
    // socket (a plain connection's only), then the write's completion with `sent` and the piece's bytes.
    void send_file_piece(std::shared_ptr<HttpRequest> http, OrvixSrv::IActiveFile::FilePiece piece, uint64_t sent,
                         uint32_t queued_flags);

    // ---- Answers
    // A new answer object that writes through this connection.
    std::shared_ptr<HttpRequest> make_response(uint32_t flags, std::shared_ptr<IRequest> answered);
    // The status answer, from any thread; its send is posted to the strand. `close` ends the connection
    // after it. Nothing while closing or terminated.
    void send_status(std::shared_ptr<IRequest> request, HttpResult status, bool close,
                     std::optional<std::string> message, std::optional<std::string> url);
    uint64_t next_request_number() noexcept { return request_counter_.fetch_add(1) + 1; }

    // Numbers a response or a WebSocket message and sends it: 0, or 289 when the send fails.
    OrvixSrv::ErrorValue number_and_send(std::shared_ptr<IRequest> request);
    // Tells a client-mode owner's hooks the code of a failed read (UNEXPECTED) or a close.
    void notify_owner(int code);
    uint64_t next_write_number() noexcept { return write_counter_.fetch_add(1) + 1; }
    // The process-wide count of requests handed to the file host.
    static uint32_t file_request_count();

    // ---- Diagnostics (nothing while the settings' switch is off)
    // The entry SESSION_HTTP_CALL of a request that is handled; built only when the host passes it on.
    void log_http_call(HttpRequest const& request);
    // The entry SESSION_WEBSOCKET_CALL of a received message, under the same condition.
    void log_websocket_call();
    void diag(std::string_view label, std::string_view mark = {});
    void diag_request(std::string_view label, std::shared_ptr<IRequest> const& request);
    void diag_write(std::string_view label, WriteQueueItem const& item);
    void diag_error(std::string_view label, boost::system::error_code const& error);
    void diag_status(std::string_view label, uint32_t status);
    void diag_timer(std::string_view label, OrvixSrv::TimerError error);
    void diag_websocket_error(std::string_view label, WebSocketResult result, std::shared_ptr<IRequest> const& request);
    std::vector<TimingMark> timing_marks() const;

    // Totals of the connection so far; any thread may read them while the strand adds to them.
    uint64_t bytes_received() const noexcept { return stream_->bytes_received(); }
    uint64_t bytes_sent() const noexcept { return stream_->bytes_sent(); }

private:
    // The HTTP role reads and handles requests over the stream and answers through the connection.
    friend class HttpSession<Socket>;
    // The role reads frames over the stream, makes its control frames as the connection's messages and goes
    // on through the connection's completions.
    friend class WebSocketSession<Socket>;
    WebSocketSession<Socket>* websocket_role() const noexcept {
        return websocket_role_.load(std::memory_order_acquire);
    }

    void post(std::function<void()> step);
    // As `post`, for a step that ends the calling pool job's work (a host's answer): the strand's turn runs on
    // this thread once the job has returned, rather than waking another thread for it.
    void defer(std::function<void()> step);
    void terminate();
    // On the strand: swaps in a new settings snapshot when the configuration has changed since this one.
    void refresh_settings();
    // Before a read that continues a request: the read timer runs to the request's deadline (the head's, or
    // the body's at its minimum rate), which the read starts when it is the first of its phase.
    void arm_read_timer(IRequest const& request, ReadMode mode);
    void start_read_timer(int64_t milliseconds);
    // ---- The process-wide budget of received bytes (receive_budget.h)
    // Whether the message or body being received may grow to `total` bytes. If not, the connection has stopped
    // reading: `resume` runs on the strand once bytes have been released, or, when the message alone needs
    // more than the whole budget, the connection was refused (413, or the close code of a message too large).
    bool reserve_received(std::size_t total, std::shared_ptr<IRequest> const& request, std::function<void()> resume);
    // Gives back what the connection holds, once the message or body it was held for is gone.
    void release_received();

    // ---- The table of sessions (session_counters.h)
    // A whole request, on the strand: true when the connection serves it from a place in the table; false
    // when it was refused (463, then the close) or lost its place to another's request.
    bool take_place(std::shared_ptr<HttpRequest> const& request);
    // On the strand, once another connection's request has taken this one's place.
    void evicted();
    void async_handshake(bool client, std::string host_text, std::string target, StartResult start_result);
    void handle_handshake(boost::system::error_code const& error, bool client, std::string const& host_text,
                          std::string const& target, StartResult const& start_result);
    // ---- WebSocket (session_websocket.h)
    // Sends an outgoing connection's upgrade request and reads the answer's head.
    void upgrade_to_websocket(std::string const& host_text, std::string const& target);
    // The switch, on a 101, once the extensions are negotiated: the connection takes the WebSocket role, and
    // lets go of the HTTP role in the step it posts.
    void switch_to_websocket();
    void release_http_role();
    // Whether a new message takes the next request number now or is numbered by its caller (a text message
    // is numbered on the strand as it goes out).
    enum class MessageNumber : uint8_t { Next, Unset };
    // A new message object of this connection: it reads and writes through the connection.
    std::shared_ptr<WebSocketRequest> make_websocket_message(MessageNumber number = MessageNumber::Next);
    // True when it answered a CORS preflight or a WebSocket upgrade.
    bool connect_websocket(std::shared_ptr<HttpRequest> const& request, std::shared_ptr<HttpRequest> const& response,
                           RequestClass classification);
    // The read completion in WebSocket mode, after the head step's checks of the read.
    void handle_websocket(boost::system::error_code const& error, std::shared_ptr<IRequest> request, std::size_t count);
    // A complete message, or a control frame that came between the fragments of one.
    void handle_websocket_message(std::shared_ptr<WebSocketRequest> message);
    // A complete text message: decoded, bound and handed to the host's request entry.
    void handle_websocket_request(WebSocketRequest& message);
    // Answers a request at once with the result and error text it carries.
    void answer_request(std::shared_ptr<OrvixSrv::RequestData> request);
    // The two send_answer forms, from the host's threads.
    OrvixSrv::ErrorValue answer_from_host(std::shared_ptr<OrvixSrv::RequestData> request,
                                          OrvixSrv::AnswerOverrides const* overrides);
    // An error answer in the request codec's form; then the next frame is read.
    void send_websocket_error(OrvixSrv::ErrorValue code, std::string const& text);
    // Encodes a finished request into `message` as its answer, through the settings' request codec.
    void process_response(WebSocketRequest& message, OrvixSrv::RequestData& data,
                          OrvixSrv::AnswerOverrides const* extra);
    bool verify_client_certificate(bool preverified, boost::asio::ssl::verify_context& context);

    // ---- Reads (session_request_parsing.h)
    // The read completion of both roles: the bytes counted, the end on an error, the refreshed settings;
    // then the role's step with what was read.
    void handle_header(boost::system::error_code const& error, std::size_t count, std::shared_ptr<IRequest> request);
    void handle_skip(boost::system::error_code const& error, std::size_t count,
                     std::shared_ptr<std::vector<uint8_t>> scratch, std::shared_ptr<IRequest> request,
                     uint64_t remaining);
    void exchange_flags(uint32_t set, uint32_t clear);

    OrvixSrv::IOrvixSrvExtHost* host_;
    OrvixSrv::ICommandHost* command_host_;
    OrvixSrv::IOrvixSrvSessionListener* session_listener_;
    OrvixSrv::IInternalExtHost* internal_host_;
    OrvixSrv::Threading& pool_;
    // The socket, the strand, the write queue, the timers and the peer's record; never null until the end.
    std::shared_ptr<ConnectionStream<Socket>> stream_;
    std::atomic<SessionState> state_{SessionState::Open};
    // Set as the end's last step, once the host has let go of the connection and the listener has dropped
    // it: the listener's stop waits for this, not for the state, which turns at the end's start.
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> request_counter_{0};
    std::atomic<uint64_t> write_counter_{0};
    // Taken out of the settings at construction: the end calls it once, and the snapshots are shared.
    std::function<void(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>)>
        on_session_closed_ GUARDED_BY(stream_->state_mutex_);
    bool internal_;
    // Fixed at construction: the diagnostics switch never changes with a refresh.
    bool diagnostics_;
    // RECORDING_MESSAGE_MAX_LENGTH of the snapshot in force, for the answers made on any thread; set with
    // each snapshot.
    std::atomic<std::size_t> dump_limit_{0};
    std::atomic<uint32_t> flags_{SessionFlag::KeepAlive};
    // The HTTP role: the request heads with their checks, the chunked decoder, the session cookie, the
    // handling of a complete request and its answers. Made with the connection, after its stream; the switch
    // to WebSocket lets go of it in a step of its own, once the handler that switched (a step of the role
    // itself) has returned. The host's answer threads reach it too, so it is handed out under the state lock
    // and shared: an answer being made keeps the role it began with.
    std::shared_ptr<HttpSession<Socket>> http_session_ GUARDED_BY(stream_->state_mutex_);
    // The WebSocket settings, copied at construction, and the extensions the switch negotiates. It stays with
    // the connection: the host's answers make their messages on any thread, and each message keeps its address.
    WebSocketContext websocket_context_;
    // The WebSocket role, from the switch on; null while the connection speaks HTTP. The roles need nothing
    // of each other: what both use (the stream, the session, the client record with its cookie name, the
    // negotiated extensions in the context above) is the connection's. The strand makes it once,
    // before the connection's first read of frames, and nothing resets it while the connection lives, so a
    // pointer once seen stays good while its reader holds the connection. Other threads (the host asking
    // is_websocket, the close with a deadline) only ask whether there is a role, through `websocket_role_`,
    // published with release and read with acquire; what the role holds is used on the strand alone. The
    // host's answers (send_answer, send_text) make their messages on the host's threads from the context
    // above, not from the role: a pointer set once lets them stay there, where posting each message's making
    // to the strand would queue every answer behind the connection's reads.
    std::unique_ptr<WebSocketSession<Socket>> websocket_session_;
    std::atomic<WebSocketSession<Socket>*> websocket_role_{nullptr};
    mutable OrvixSrv::Mutex timing_mutex_;
    std::vector<TimingMark> timing_marks_ GUARDED_BY(timing_mutex_);
    MessageHook message_hook_;
    RequestHook request_hook_;
    ReadHook read_hook_;
    UpgradedHook upgraded_hook_;
    OrvixSrv::Value server_variables_ GUARDED_BY(stream_->state_mutex_);
    // The place among MAXSESSIONS, held from a successful start to the end; a connection of an extension
    // process takes none. Strand only after the start.
    SessionSlot slot_;
    // Strand only: the budget bytes held for the message or body being received, and the read that waits for
    // room in the budget. The budget's waker holds the connection only weakly, so a waiting connection that
    // ends frees its buffers at once.
    std::size_t received_held_ = 0;
    std::function<void()> received_resume_;
};

// The TLS server name for the URL (or host and port) of an outgoing connection: its host, or "" when the
// host is an IPv4 or IPv6 address, which a server name must not be.
std::string sni_host_name(std::string_view url);

using PlainSession = Session<PlainSocket>;
using TlsSession = Session<TlsSocket>;

extern template class Session<PlainSocket>;
extern template class Session<TlsSocket>;

}  // namespace OrvixWebSrv
