/*
 * Listens on a TCP endpoint and serves one WebSocket client at a time, over TLS or plain, handing
 * its messages to callbacks. The constructor binds the port, start spawns the accept loop, and
 * that loop puts each admitted connection into the slot and spawns a session for it. The session
 * reads the upgrade request itself, refuses it for an Origin header or a wrong token, and
 * otherwise completes the handshake and stays in the inherited read loop until the connection
 * ends. Calls from outside reach the connection's state by being posted to the strand; the
 * listening socket has a mutex and the port is atomic.
 */
#include "WebSrv/beast_websocket_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>

#include "Helper/ssl/digests.h"
#include "Helper/ssl/tls.h"
#include "beast_websocket_base.h"

namespace OrvixSrv::WebSrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Used for both waits, the TLS handshake and the reading of the upgrade request.
constexpr char kHandshakeTimeout[] = "Handshake timeout";
// This text and the next are for the server's own callbacks; the peer is sent the shorter text
// given to reject.
constexpr char kOriginRejected[] = "Connection rejected due to existing Origin header";
constexpr char kTokenRejected[] = "Connection rejected due to invalid authentication token";
constexpr char kServerHeader[] = "OrvixSrv";

// The value of the first query parameter named "token" of a target, raw; empty when there is none.
std::string_view token_of(std::string_view target) {
    // Drops the leading slash, then walks the query part by part: "/?a=1&token=xy" skips "a=1" and
    // gives "xy". A part "token" without an equals sign does not match. The result points into the
    // target, so it must not outlive the request.
    if (!target.empty()) target.remove_prefix(1);
    std::size_t const question = target.find('?');
    if (question == std::string_view::npos) return {};
    std::string_view query = target.substr(question + 1);
    while (true) {
        std::size_t const amp = query.find('&');
        std::string_view const part = query.substr(0, amp);
        std::size_t const equals = part.find('=');
        if (equals != std::string_view::npos && part.substr(0, equals) == "token") return part.substr(equals + 1);
        if (amp == std::string_view::npos) return {};
        query.remove_prefix(amp + 1);
    }
}

// Errors are ignored because the socket may already be closed or disconnected. Closing also ends
// whatever operation is pending on it, which is how a deadline or a stop wakes a waiting
// coroutine.
void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// A timer that closes the connection's socket when it runs out before it is cancelled; `expired` tells
// afterwards which came first. It holds the stream only weakly: a late expiry finds nothing to close.
struct Deadline {
    explicit Deadline(asio::any_io_executor const& strand) : timer(strand) {}
    asio::steady_timer timer;
    bool expired = false;
};

// Starts the timer and returns it for the caller to cancel. The caller must look at `expired`
// before the error of its own operation, because an expiry shows up there merely as a failed read
// or handshake. The handler shares ownership, so the Deadline lives until the timer has finished.
template <class Stream>
std::shared_ptr<Deadline> arm(asio::any_io_executor const& strand, uint64_t seconds,
                              std::shared_ptr<Stream> const& stream) {
    auto deadline = std::make_shared<Deadline>(strand);
    // The cap of 2^30 seconds, about 34 years, keeps the value from overflowing when it is
    // converted to the clock's nanoseconds. A setting of 0 is not "no limit": the timer runs out
    // at once.
    deadline->timer.expires_after(std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(seconds, 1u << 30))));
    deadline->timer.async_wait(asio::bind_executor(
        strand, [deadline, weak = std::weak_ptr<Stream>(stream)](boost::system::error_code const& error) {
            // A cancelled timer arrives here with an error and leaves `expired` false.
            if (error) return;
            deadline->expired = true;
            if (std::shared_ptr<Stream> const held = weak.lock()) close_socket(beast::get_lowest_layer(*held));
        }));
    return deadline;
}

}  // namespace

// Held by shared_ptr because the coroutines and posted handlers each keep a reference, so it can
// outlive the BeastWebsocketServer that made it.
class BeastWebsocketServer::Impl : public detail::BeastWebsocketBase<Impl>, public std::enable_shared_from_this<Impl> {
public:
    // Binds and listens at once, so a port in use makes the constructor throw, and port() is
    // already valid before start.
    Impl(asio::any_io_executor executor, tcp::endpoint const& endpoint, Callbacks callbacks, Settings settings)
        : BeastWebsocketBase(executor, std::move(callbacks)), acceptor_(executor), settings_(std::move(settings)) {
        open_acceptor(endpoint, true);
        boost::system::error_code error;
        // Asks the socket for the address it really got: for port 0 this is the port the system
        // picked, and a start after a stop then binds that same port again.
        endpoint_ = acceptor_.local_endpoint(error);
        if (error) endpoint_ = tcp::endpoint();
        port_.store(endpoint_.port());
        write_queue_limit_ = settings_.max_write_queue;
        rate_limit_ = settings_.max_messages_per_second;
        if (settings_.use_tls) make_tls_context();
    }

    uint16_t port() const { return port_.load(); }

    void start() {
        {
            std::lock_guard const lock(acceptor_mutex_);
            // The first start finds the socket the constructor opened; after a stop it has to be
            // opened again.
            if (!acceptor_.is_open()) {
                try {
                    open_acceptor(endpoint_, false);
                } catch (boost::system::system_error const& failure) {
                    // Unlike in the constructor, a failure here is reported through on_error and
                    // not thrown, and no accept loop is started.
                    on_error("start", failure.code().message(), failure.code().value());
                    return;
                }
            }
            // Needed after a stop, which set the port to 0.
            port_.store(endpoint_.port());
        }
        asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached);
    }

    void stop() {
        // Only posts the work, so stop returns before the sockets are closed. The mutex is still
        // needed on the strand, because start looks at the acceptor on its caller's thread.
        asio::post(strand_, [self = shared_from_this()] {
            {
                std::lock_guard const lock(self->acceptor_mutex_);
                boost::system::error_code ignored;
                // Ends the pending accept with operation_aborted, on which accept_loop returns.
                if (self->acceptor_.is_open()) self->acceptor_.close(ignored);
                self->port_.store(0);
            }
            std::visit(
                [](auto const& held) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
                        // The socket is cut without a WebSocket close frame. The session's pending
                        // operation then fails, and the session itself reports the disconnect.
                        close_socket(beast::get_lowest_layer(*held));
                    }
                },
                self->active_);
            // Emptied here and not left to the session, so that a new connection can take the slot
            // at once; the old session's leave_slot then sees that the slot is no longer its own.
            self->active_ = std::monostate();
            self->open_ = false;
        });
    }

    void send(std::string const& text, std::function<void()> written) {
        // Copied on the caller's thread, so the text may change or go away as soon as send
        // returns.
        std::vector<uint8_t> bytes(text.begin(), text.end());
        asio::post(strand_,
                   [self = shared_from_this(), bytes = std::move(bytes), written = std::move(written)]() mutable {
                       self->queue_write(std::move(bytes), std::move(written));
                   });
    }

private:
    // Throws the library's system error of the step that failed.
    void open_acceptor(tcp::endpoint const& endpoint, bool strict) {
        acceptor_.open(endpoint.protocol());
        boost::system::error_code error;
        // Lets a restart bind the port while connections of the previous run still linger in the
        // system. `strict` decides only whether failing to set this option throws; the other steps
        // throw in either case.
        acceptor_.set_option(asio::socket_base::reuse_address(true), error);
        if (error && strict) throw boost::system::system_error(error, "set_option");
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
    }

    void make_tls_context() {
        auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        // Switches off SSL 3, TLS 1.0, TLS 1.1 and renegotiation, and lets the server's cipher
        // order decide.
        context->set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                             SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
        if (!settings_.certificate_chain.empty()) {
            context->use_certificate_chain(asio::buffer(settings_.certificate_chain));
        }
        if (!settings_.private_key.empty()) {
            context->use_private_key(asio::buffer(settings_.private_key), asio::ssl::context::pem);
        }
        if (settings_.verify_client) {
            // verify_peer alone would accept a client that presents no certificate; the second
            // flag makes that a failed handshake.
            context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
            if (!settings_.client_ca.empty()) context->add_certificate_authority(asio::buffer(settings_.client_ca));
        }
        OrvixSrv::SSL::set_cipher_lists(context->native_handle());
        // Stored only once every step has succeeded; an exception on the way leaves through the
        // constructor.
        tls_context_ = std::move(context);
    }

    template <class Stream>
    void configure(Stream& stream) {
        // The clamp matters where size_t is narrower than the 64-bit setting: a plain cast would
        // cut a large limit down to its low bits.
        stream.read_message_max(static_cast<std::size_t>(
            std::min<uint64_t>(settings_.max_message_size, std::numeric_limits<std::size_t>::max())));
        stream.text(true);
        // Turns off the stream's own handshake and idle timeouts and its keep-alive pings. The
        // wait for the upgrade request is bounded by the Deadline in session, and an open
        // connection may stay silent for as long as it likes.
        stream.set_option(
            websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        // The standard answer, naming this server only.
        stream.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, kServerHeader); }));
    }

    // The session of `held` has ended: the slot is emptied, unless a stop already did and another took it.
    void leave_slot(detail::ActiveConnection const& held) {
        // Equal means the same kind of stream and the same pointer, so a newer connection in the
        // slot is left alone.
        if (active_ == held) {
            active_ = std::monostate();
            open_ = false;
        }
    }

    // Static, with the server as a parameter: the coroutine's frame owns that reference and keeps
    // the server alive between accepts.
    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        while (true) {
            tcp::socket socket(self->strand_);
            auto const [accepted] = co_await self->acceptor_.async_accept(socket, asio::as_tuple(asio::use_awaitable));
            if (accepted) {
                // The listening socket was closed by stop.
                if (accepted == asio::error::operation_aborted || accepted == asio::error::bad_descriptor) co_return;
                // Any other accept error also ends the loop, and another start is needed to accept
                // again.
                self->on_error("listen", accepted.message(), accepted.value());
                co_return;
            }
            // A failure while setting up one connection, such as a broken TLS handshake, is
            // reported below and the loop goes on to the next accept.
            try {
                // The messages are small and each goes out whole: no wait for more bytes behind one.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                // One connection at a time: a second one is closed unanswered.
                if (self->has_connection()) {
                    close_socket(socket);
                    continue;
                }
                if (self->settings_.use_tls && self->tls_context_) {
                    auto tls = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), *self->tls_context_);
                    // Awaited inside the loop, so no other connection is accepted meanwhile; the
                    // deadline bounds how long a silent peer can hold it up. False means the
                    // timeout was already reported.
                    if (!co_await self->tls_handshake_with_timeout(tls)) continue;
                    // The WebSocket takes over the TLS stream with its finished handshake; `tls`
                    // is an empty shell from here on.
                    auto stream = std::make_shared<detail::TlsWebSocket>(std::move(*tls));
                    self->configure(*stream);
                    // The slot is taken before the session is spawned, so the next accept already
                    // finds the server occupied during the upgrade.
                    self->active_ = stream;
                    asio::co_spawn(self->strand_, session(self, stream), asio::detached);
                } else {
                    auto stream = std::make_shared<detail::PlainWebSocket>(std::move(socket));
                    self->configure(*stream);
                    self->active_ = stream;
                    asio::co_spawn(self->strand_, session(self, stream), asio::detached);
                }
            } catch (std::exception const& failure) {
                self->on_error("accept", failure.what(), -1);
            }
        }
    }

    // Gives true on success and false after a timeout it has reported itself, and throws for any
    // other failure, which accept_loop reports.
    asio::awaitable<bool> tls_handshake_with_timeout(std::shared_ptr<asio::ssl::stream<tcp::socket>> tls) {
        auto const deadline = arm(strand_, settings_.handshake_timeout, tls);
        auto const [error] =
            co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        deadline->timer.cancel();
        // Checked before `error`: the expiry closed the socket, so the handshake failed too and
        // would otherwise be reported as a plain socket error.
        if (deadline->expired) {
            close_socket(tls->next_layer());
            on_error("accept", kHandshakeTimeout, -1);
            co_return false;
        }
        if (error) throw boost::system::system_error(error);
        co_return true;
    }

    // The rejection of an upgrade request: its version, the status and the text, then the end.
    template <class Lower>
    static asio::awaitable<void> reject(Lower& lower, unsigned version, http::status status, char const* text) {
        http::response<http::string_body> answer{status, version};
        answer.set(http::field::server, kServerHeader);
        answer.set(http::field::content_type, "text/plain");
        answer.body() = text;
        // Sets the Content-Length from the body, so it has to come after the body is assigned.
        answer.prepare_payload();
        co_await http::async_write(lower, answer, asio::use_awaitable);
    }

    // Runs one connection from its upgrade request to its end. Each way out reports a disconnect,
    // also when the upgrade was never completed, so on_disconnect can come without an on_connect
    // before it.
    template <class Stream>
    static asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Stream> stream) {
        // The same value the accept loop put into the slot, kept to recognise it later; it also
        // keeps the stream alive for the whole session.
        detail::ActiveConnection const held(stream);
        std::string reason;
        std::string failure;
        try {
            // With empty_body a request that carries a body is a parse error.
            http::request_parser<http::empty_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(
                std::min<uint64_t>(self->settings_.max_header_size, std::numeric_limits<int32_t>::max())));
            parser.body_limit(self->settings_.max_message_size);
            beast::flat_buffer buffer(static_cast<std::size_t>(self->settings_.max_header_size));
            tcp::socket& socket = beast::get_lowest_layer(*stream);
            // One deadline for the whole request, not restarted by arriving bytes, so a peer that
            // sends its header very slowly runs out of time as well.
            auto const deadline = arm(self->strand_, self->settings_.handshake_timeout, stream);
            // Read from the layer below the WebSocket, so that the header fields can be checked
            // before anything is accepted.
            auto const [read_error, read_size] =
                co_await http::async_read(stream->next_layer(), buffer, parser, asio::as_tuple(asio::use_awaitable));
            deadline->timer.cancel();
            // Looked at before read_error for the same reason as in the TLS handshake: the expiry
            // itself made the read fail.
            if (deadline->expired) {
                reason = kHandshakeTimeout;
                self->on_error("accept", kHandshakeTimeout, -1);
                self->notify_disconnect(reason);
                close_socket(socket);
                self->leave_slot(held);
                co_return;
            }
            if (read_error) throw boost::system::system_error(read_error);
            http::request<http::empty_body> const& request = parser.get();
            // A browser page always sends its Origin; an extension process never does.
            char const* refusal = nullptr;
            // The Origin is checked first, so a request with both an Origin and a wrong token gets
            // the 400 answer. With no token configured the second check is skipped.
            if (request.find(http::field::origin) != request.end()) {
                co_await reject(stream->next_layer(), request.version(), http::status::bad_request, "Invalid Origin");
                refusal = kOriginRejected;
            } else if (!self->settings_.token.empty() &&
                       !OrvixSrv::SSL::constant_time_equals(token_of(request.target()), self->settings_.token)) {
                co_await reject(stream->next_layer(), request.version(), http::status::forbidden, "Invalid token");
                refusal = kTokenRejected;
            }
            if (refusal != nullptr) {
                reason = refusal;
                self->on_error("accept", reason, -1);
                self->notify_disconnect(reason);
                // No explicit close is needed: once the slot is empty and this coroutine has
                // ended, the last references to the stream are gone and its socket closes.
                self->leave_slot(held);
                co_return;
            }
            // Takes the request already parsed and sends the 101 answer; a request that is no
            // valid upgrade throws into the handler below.
            co_await stream->async_accept(request, asio::use_awaitable);
            // A stop may have emptied the slot while the handshake was under way; then open_ must
            // stay false, or queued messages would be written with no connection there.
            self->open_ = self->active_ == held;
            // Messages sent before the client connected go out now, in their order.
            self->resume_writing();
            self->notify_connect();
            co_await self->read_loop_impl(stream, reason);
            // Posted before the slot is freed, so that a connection admitted through leave_slot
            // posts its on_connect after this.
            self->notify_disconnect(reason);
            self->leave_slot(held);
            co_return;
        } catch (std::exception const& error) {
            failure = error.what();
        }
        // Reached only from the catch: a failed read of the request, a failed rejection or a
        // failed handshake all end here.
        self->on_error("accept", failure, -1);
        self->notify_disconnect(failure);
        self->leave_slot(held);
    }

    tcp::acceptor acceptor_;
    // Guards the listening socket against a start or a port look from another thread.
    mutable std::mutex acceptor_mutex_;
    // The address actually bound, kept for reopening after a stop.
    tcp::endpoint endpoint_;
    // 0 while the server is stopped.
    std::atomic<uint16_t> port_{0};
    Settings settings_;
    std::unique_ptr<asio::ssl::context> tls_context_;
};

BeastWebsocketServer::BeastWebsocketServer(boost::asio::any_io_executor executor,
                                           boost::asio::ip::tcp::endpoint const& endpoint, Callbacks callbacks,
                                           Settings settings)
    : impl_(std::make_shared<Impl>(std::move(executor), endpoint, std::move(callbacks), std::move(settings))) {}

// Gives up one reference and does not stop the server: a running accept loop holds its own, so
// call stop first to end it.
BeastWebsocketServer::~BeastWebsocketServer() = default;

uint16_t BeastWebsocketServer::port() const { return impl_->port(); }

void BeastWebsocketServer::start() { impl_->start(); }

void BeastWebsocketServer::stop() { impl_->stop(); }

// The nullptr becomes an empty function, which the queue stores but never calls.
void BeastWebsocketServer::send(std::string const& text) { impl_->send(text, nullptr); }

// `written` is posted to the callback executor after the write, or at once when the queue is full;
// it is released uncalled when a failed write drops the queue.
void BeastWebsocketServer::send(std::string const& text, std::function<void()> written) {
    impl_->send(text, std::move(written));
}

}  // namespace OrvixSrv::WebSrv
