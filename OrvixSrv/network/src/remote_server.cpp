/*
 * Runs an outgoing WebSocket connection to another server, over plain TCP or TLS. A factory builds
 * the object and calls create_session, which makes the strand and the session; connect then blocks
 * through name lookup and the TCP connect and starts the session, whose handlers report the
 * upgrade, requests, messages and the close. connect_mutex_ serialises connect and disconnect,
 * state_mutex_ guards the session, last error and upgrade promise, and callbacks_mutex_ guards the
 * owner's callbacks; where they nest, they are taken in that order. cancel leaves connect_mutex_
 * alone, so it can end a connect that is still waiting.
 */
#include "remote_server_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "Helper/log.h"
#include "Helper/secure_random.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "Helper/url.h"
#include "WebSrv/command_host.h"
#include "remote_request_codec.h"

namespace OrvixSrv::s2s {

namespace {

constexpr char kPlainScheme[] = "ws";
constexpr char kSecureScheme[] = "wss";
constexpr char kSchemeSeparator[] = "://";
// The length of the TLS session-id context taken from the random text.
constexpr std::size_t kSessionIdContextLength = 32;
// The pause between two looks at the running flag in wait_for_stop, and so also about how far that
// wait can overrun its limit.
constexpr int64_t kStopPollMs = 10;

// The address as the log shows it: without its query, which may carry a connection's token.
std::string url_without_query(std::string const& url) { return url.substr(0, url.find('?')); }

// The upgrade promise can be set once, yet the upgrade, a timeout, a cancel and a closed session
// may all try. The first result stands; a later one is dropped and false is returned.
bool ignores_already_satisfied(UpgradePromise& promise, ResultPair const& result) {
    try {
        promise.set_value(result);
        return true;
    } catch (boost::promise_already_satisfied const&) {
        return false;
    }
}

}  // namespace

namespace detail {

// The connect's own one-shot outcome: the first of the connect and the time limit decides.
struct ConnectOutcome {
    // What establish_connection blocks on. Both handlers share ownership of the outcome, since one
    // of them may still run after that wait has ended.
    std::promise<ErrorValue> promise;
    // The handler that changes this from false to true may record the error and fulfil the
    // upgrade; the one that finds it true returns without touching the connection's state.
    std::atomic<bool> done{false};

    void settle(ErrorValue value) {
        try {
            promise.set_value(value);
        } catch (std::future_error const&) {
            // The other handler settled it first.
        }
    }
};

}  // namespace detail

RemoteTransport remote_transport(std::string const& url) {
    Http::Url const parsed = Http::parse_url(url);
    if (!parsed.valid || parsed.host.empty()) return RemoteTransport::Refused;
    std::string const scheme = Strings::to_lower(parsed.scheme);
    if (scheme.empty() || scheme == "ws" || scheme == "http") return RemoteTransport::Plain;
    if (scheme == "wss" || scheme == "https") return RemoteTransport::Tls;
    return RemoteTransport::Refused;
}

std::string normalize_remote_url(std::string const& url, bool secure) {
    std::string const scheme = secure ? kSecureScheme : kPlainScheme;
    std::string text = url;
    Http::Url parsed = Http::parse_url(text);
    if (parsed.valid && parsed.host == "localhost") {
        // The IPv4 loopback address is written out, so name lookup cannot turn the name into an
        // IPv6 address.
        parsed.host = "127.0.0.1";
        text = Http::url_to_string(parsed);
    }
    std::size_t const separator = text.size() >= 3 ? text.find(kSchemeSeparator) : std::string::npos;
    if (separator == std::string::npos) return scheme + kSchemeSeparator + text;
    std::string const given = text.substr(0, separator);
    // A ws or wss scheme is kept even when it disagrees with `secure`. A wss URL on a plain
    // connection thus reaches establish_connection, which refuses it.
    if (given == kPlainScheme || given == kSecureScheme) return text;
    return scheme + text.substr(separator);
}

// ---- Construction

template <class Socket>
RemoteServer<Socket>::RemoteServer(std::string domain, bool is_secure, IOrvixSrvExtHost* host, std::string url)
    : OrvixWebSrv::ServerBase(host, is_secure), domain_(std::move(domain)), url_(normalize_remote_url(url, is_secure)),
      certificate_check_(Http::parse_url(url_).host) {}

template <class Socket>
RemoteServer<Socket>::~RemoteServer() = default;

// Must run once the object is owned by a shared_ptr, because shared_from_this is used here, and
// before connect, which gives up when there is no session. It opens no network connection itself.
template <class Socket>
void RemoteServer<Socket>::create_session(OrvixWebSrv::WebServerSettings settings, Threading& threading) {
    if (is_ssl()) {
        // With verify_peer set, a false from the callback below ends the handshake.
        tls_context().set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
        boost::system::error_code installed;
        // A plain pointer: the context belongs to this connection and ends with it.
        RemoteServer* const self = this;
        tls_context().set_verify_callback(
            [self](bool preverified, boost::asio::ssl::verify_context& context) {
                return self->verify_certificate(preverified, context);
            },
            installed);
        if (installed) throw std::system_error(installed, "set_verify_callback");
    }
    std::shared_ptr<RemoteServer> const owner = this->shared_from_this();
    MutexLock const lock(state_mutex_);
    // Made before the session exists, so whatever ends the attempt finds a promise to fulfil.
    upgrade_ = std::make_shared<UpgradePromise>();
    settings.outgoing = true;
    settings.session_started = true;
    settings.address = "0.0.0.0";
    settings.port = 0;
    // A codec supplied by the caller takes precedence over the default one.
    if (!settings.request_codec) settings.request_codec = remote_request_codec();
    // The handler holds a strong reference, so this object lives at least as long as the handler
    // does.
    settings.on_session_closed = [owner](std::shared_ptr<IOrvixSrvSyncHost> const&) { owner->on_session_closed(); };
    io_context_ = threading.io_context();
    // The strand runs the connect timer, the connect handler and the closing of an unstarted
    // socket one at a time, even when several threads serve the io context.
    strand_ = std::make_unique<Strand>(boost::asio::make_strand(io_context_->get_executor()));
    session_ = std::make_shared<SessionType>(host(), threading, this, std::move(settings));
}

// ---- Errors

template <class Socket>
void RemoteServer<Socket>::keep_error(ResultPair const& error) {
    // The first failure is the one kept, so a follow-up error cannot hide its cause. Callers hold
    // state_mutex_.
    if (error.result() != ErrorValue::SUCCESS && last_error_.result() == ErrorValue::SUCCESS) last_error_ = error;
}

template <class Socket>
void RemoteServer<Socket>::set_network_error(boost::system::error_code const& error) {
    // The same first-error rule as keep_error, tested here before the message text is built.
    // Callers hold state_mutex_.
    if (last_error_.result() != ErrorValue::SUCCESS) return;
    last_error_ = ResultPair(ErrorValue::NETWORK, error.message());
}

template <class Socket>
void RemoteServer<Socket>::fulfil_upgrade(ResultPair const& result) {
    // There is no promise before create_session, and then this does nothing. Callers hold
    // state_mutex_.
    if (upgrade_) ignores_already_satisfied(*upgrade_, result);
}

template <class Socket>
void RemoteServer<Socket>::set_error(ResultPair const& error) {
    MutexLock const lock(state_mutex_);
    keep_error(error);
}

template <class Socket>
ResultPair RemoteServer<Socket>::last_error() {
    MutexLock const lock(state_mutex_);
    return last_error_;
}

// ---- The owner's operations

template <class Socket>
StatusCallback RemoteServer<Socket>::status_callback() {
    // Returns a copy, so the owner's function is called after callbacks_mutex_ has been released.
    MutexLock const lock(callbacks_mutex_);
    return status_;
}

template <class Socket>
std::shared_ptr<UpgradePromise> RemoteServer<Socket>::upgrade_promise() {
    MutexLock const lock(state_mutex_);
    return upgrade_;
}

template <class Socket>
bool RemoteServer<Socket>::is_connected() {
    MutexLock const lock(state_mutex_);
    // A session that has not become a WebSocket yet does not count as connected, even if its TCP
    // connect succeeded.
    return is_running() && session_ && session_->is_websocket();
}

template <class Socket>
ErrorValue RemoteServer<Socket>::send_request(std::shared_ptr<RequestData> request) {
    MutexLock const lock(state_mutex_);
    if (!session_) return ErrorValue::UNEXPECTED;
    return session_->send_request(std::move(request));
}

template <class Socket>
ErrorValue RemoteServer<Socket>::send(std::string const& text) {
    MutexLock const lock(state_mutex_);
    // Tells a stopped connection (API) from one without a session (UNEXPECTED); send_request tests
    // only for the session.
    if (!is_running()) return ErrorValue::API;
    if (!session_) return ErrorValue::UNEXPECTED;
    return session_->send_text(text);
}

template <class Socket>
void RemoteServer<Socket>::set_session_id(std::string const& id) {
    MutexLock const lock(state_mutex_);
    if (!session_) return;
    // Works on a copy of the session's record and puts it back with only the id changed. The same
    // id again, or no session, changes nothing.
    Session record = session_->session();
    if (record.id() == id) return;
    record.set_id(id.c_str());
    // The connection keeps its own endpoint information and socket id.
    session_->set_session(record);
}

// For a session that has not started, whose socket is touched on the strand alone. The posted
// handler owns a share of the session, which keeps the socket alive until it is closed.
template <class Socket>
void RemoteServer<Socket>::close_unstarted_socket(std::shared_ptr<SessionType> session) {
    boost::asio::post(*strand_, [session = std::move(session)] {
        boost::system::error_code ignored;
        session->tcp_socket().cancel(ignored);
        session->tcp_socket().close(ignored);
    });
}

// Ends the attempt from another thread without waiting for connect to return. Cancelling the timer
// makes its handler settle the outcome with REMOTE_CONNECT, which wakes the thread blocked in
// establish_connection; the aborted connect handler itself settles nothing.
template <class Socket>
void RemoteServer<Socket>::cancel() {
    MutexLock const lock(state_mutex_);
    fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
    if (connect_timer_) {
        // Posted rather than called, because a timer must not be used from two threads at once.
        boost::asio::post(*strand_, [timer = connect_timer_] { timer->cancel(); });
        connect_timer_.reset();
    }
    if (!session_) return;
    if (session_started_) {
        // The session owns the socket now; its end closes it on its own strand.
        session_->begin_terminate();
    } else {
        close_unstarted_socket(session_);
    }
}

// Waits for a running connect to return, since both take connect_mutex_; call cancel first to cut
// that wait short.
template <class Socket>
void RemoteServer<Socket>::disconnect() {
    MutexLock const connecting(connect_mutex_);
    // Told while the callback is still set, and before the session is closed; the callbacks are
    // cleared at the end.
    if (StatusCallback const status = status_callback()) status(domain_, kStatusDisconnected);
    {
        MutexLock const lock(state_mutex_);
        if (session_) {
            // Once the session is dropped, send_request answers UNEXPECTED.
            session_->close_with_reason(ErrorValue::DOMAIN_DISABLED, kDomainShuttingDown);
            session_.reset();
        }
    }
    MutexLock const lock(callbacks_mutex_);
    status_ = nullptr;
    request_ = nullptr;
    message_ = nullptr;
}

// Returns true as soon as the connection has stopped, false when the time is up. With 25 ms the
// flag is read at about 0, 10, 20 and 30 ms, and the last look gives up; with 0 ms it is read
// once.
template <class Socket>
bool RemoteServer<Socket>::wait_for_stop(int64_t milliseconds) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (is_running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStopPollMs));
    }
    return true;
}

// ---- Connecting

template <class Socket>
void RemoteServer<Socket>::connect(StatusCallback status, RequestCallback request, MessageCallback message,
                                   Timespan timeout) {
    // Held through the whole attempt, so a second connect or a disconnect waits until this one has
    // finished.
    MutexLock const connecting(connect_mutex_);
    {
        MutexLock const lock(callbacks_mutex_);
        status_ = std::move(status);
        request_ = std::move(request);
        message_ = std::move(message);
    }
    if (establish_connection(timeout)) start_session();
}

// Blocks the caller until the TCP connect succeeds, fails, times out or is cancelled. Must not be
// called from a handler on strand_, as the handlers that end the wait run there. A false return
// leaves the upgrade promise fulfilled, so nobody goes on waiting for an upgrade.
template <class Socket>
bool RemoteServer<Socket>::establish_connection(Timespan timeout) {
    using tcp = boost::asio::ip::tcp;
    std::shared_ptr<SessionType> session;
    {
        MutexLock const lock(state_mutex_);
        // This local share keeps the session and its socket alive even if session_ is reset during
        // the attempt.
        session = session_;
        if (!session) {
            fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
            return false;
        }
    }
    Http::Url const url = Http::parse_url(url_);
    bool const secure_scheme = Http::is_secure_scheme(url.scheme);
    if (url.host.empty() || (secure_scheme && !is_ssl())) {
        MutexLock const lock(state_mutex_);
        // A TLS scheme on a plain connection would carry the credentials in the clear.
        if (secure_scheme && !url.host.empty())
            keep_error(ResultPair(ErrorValue::REMOTE_CONNECT, kSecureSchemeOnPlainText));
        fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
        return false;
    }
    std::string const service = !url.port.empty() ? url.port : (secure_scheme ? "https" : "http");

    boost::system::error_code resolve_error;
    tcp::resolver resolver(*io_context_);
    tcp::resolver::results_type const endpoints =
        resolver.resolve(url.host, service, tcp::resolver::address_configured, resolve_error);
    // An empty result without an error code also fails the attempt, but leaves last_error_ as it
    // was.
    if (resolve_error || endpoints.empty()) {
        MutexLock const lock(state_mutex_);
        if (resolve_error) set_network_error(resolve_error);
        fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
        return false;
    }

    auto const outcome = std::make_shared<detail::ConnectOutcome>();
    std::future<ErrorValue> result = outcome->promise.get_future();
    std::shared_ptr<RemoteServer> const self = this->shared_from_this();
    {
        // Held over both the timer's creation and the post. A cancel that finds connect_timer_
        // therefore posts its own work after this, when the wait and the connect have been started
        // and there is something to cancel.
        MutexLock const lock(state_mutex_);
        // A negative timeout is raised to 0, which lets the timer expire at once.
        connect_timer_ = std::make_shared<boost::asio::steady_timer>(
            *strand_, std::chrono::milliseconds(std::max<int64_t>(timeout.milliseconds(), 0)));
        std::shared_ptr<boost::asio::steady_timer> const timer = connect_timer_;
        // Both handlers run on the strand; the socket is touched there alone until the session starts.
        boost::asio::post(*strand_, [self, session, timer, outcome, endpoints] {
            timer->async_wait(boost::asio::bind_executor(
                *self->strand_, [self, session, outcome](boost::system::error_code const& error) {
                    bool expired = false;
                    {
                        MutexLock const locked(self->state_mutex_);
                        if (error == boost::asio::error::operation_aborted) {
                            // Cancelled: by the connect that completed, or by `cancel`.
                            outcome->done.store(true);
                            outcome->settle(ErrorValue::REMOTE_CONNECT);
                            return;
                        }
                        // The timer may have expired just as the connect completed, too late to be
                        // cancelled; the connect then wins.
                        if (outcome->done.exchange(true)) return;
                        self->set_running(false);
                        self->keep_error(ResultPair(ErrorValue::REMOTE_TIMEOUT, kConnectTimeoutText));
                        self->fulfil_upgrade(ResultPair(ErrorValue::REMOTE_TIMEOUT));
                        expired = true;
                    }
                    if (expired) {
                        boost::system::error_code ignored;
                        // Closing the socket aborts the pending connect, whose handler then
                        // returns at once. The waiting thread is woken only afterwards, so it
                        // never sees a timeout with the socket still open.
                        session->tcp_socket().cancel(ignored);
                        session->tcp_socket().close(ignored);
                        outcome->settle(ErrorValue::REMOTE_TIMEOUT);
                    }
                }));
            boost::asio::async_connect(
                session->tcp_socket(), endpoints,
                boost::asio::bind_executor(*self->strand_,
                                           [self, session, timer, outcome](boost::system::error_code const& error,
                                                                           tcp::endpoint const& /*reached*/) {
                                               // Aborted by the timeout or by cancel; the timer's
                                               // handler settles the outcome in both cases.
                                               if (error == boost::asio::error::operation_aborted) return;
                                               {
                                                   MutexLock const locked(self->state_mutex_);
                                                   if (outcome->done.exchange(true)) return;
                                                   // Already on the strand, so the timer can be
                                                   // cancelled directly. Its handler still runs, with
                                                   // operation_aborted.
                                                   timer->cancel();
                                                   if (!error) {
                                                       // The upgrade promise stays open on success, because
                                                       // the WebSocket handshake is still to come.
                                                       outcome->settle(ErrorValue::SUCCESS);
                                                       return;
                                                   }
                                                   self->set_running(false);
                                                   self->set_network_error(error);
                                                   self->fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
                                               }
                                               outcome->settle(ErrorValue::REMOTE_CONNECT);
                                               Log(Severity::Diagnostics, kLogConnectFailed, kServerDomain)
                                                   << error.message() << url_without_query(self->url_);
                                           }));
        });
    }
    ErrorValue const reached = result.get();
    {
        MutexLock const lock(state_mutex_);
        // cancel may have dropped the timer already. Cancelling one that has finished has no
        // effect.
        if (connect_timer_) {
            boost::asio::post(*strand_, [timer = connect_timer_] { timer->cancel(); });
            connect_timer_.reset();
        }
    }
    return reached == ErrorValue::SUCCESS;
}

// Runs after a successful TCP connect and hands the socket over to the session. state_mutex_ stays
// held from the first check until the result is reported, so on_upgraded and on_session_closed
// cannot overtake the "connected" status.
template <class Socket>
void RemoteServer<Socket>::start_session() {
    ErrorValue code = ErrorValue::SUCCESS;
    {
        MutexLock const lock(state_mutex_);
        Http::Url const url = Http::parse_url(url_);
        if (is_ssl()) {
            std::string random;
            code = SSL::generate_random_hex(random);
            if (code == ErrorValue::SUCCESS) {
                // The first 32 characters of the random text are used, the longest context OpenSSL
                // accepts; `random` must hold at least that many. If no random text could be made,
                // the session is not started.
                SSL_CTX_set_session_id_context(native_tls_context(),
                                               reinterpret_cast<unsigned char const*>(random.data()),
                                               static_cast<unsigned int>(kSessionIdContextLength));
            }
        }
        // The session may have closed or been dropped since the TCP connect, so it is tested again
        // under the lock.
        if (!session_) code = ErrorValue::UNEXPECTED;
        if (code == ErrorValue::SUCCESS) {
            std::shared_ptr<RemoteServer> const self = this->shared_from_this();
            // The handlers are installed before start, since a quick peer could answer before they
            // were in place otherwise.
            session_->set_upgraded_handler([self] { self->on_upgraded(); });
            {
                MutexLock const callbacks(callbacks_mutex_);
                // A hook is set only if connect was given that callback. The hook goes through
                // on_request, which reads request_ afresh, so clearing the callback in disconnect
                // also affects a running session.
                if (request_) {
                    session_->set_request_hook([self](std::shared_ptr<RequestData> request, ErrorValue result) {
                        return self->on_request(std::move(request), result);
                    });
                }
                if (message_) {
                    session_->set_message_hook(
                        [self](std::string const& text, ErrorValue result) { return self->on_message(text, result); });
                }
            }
            // A URL without a path asks for the root: a request target is never empty.
            std::string target = url.path.empty() ? std::string("/") : url.path;
            // Path "/a" with query "x=1" gives "/a?x=1"; an empty path gives "/?x=1".
            if (!url.query.empty()) target += "?" + url.query;
            // From here on cancel ends the attempt through the session instead of closing the
            // socket directly.
            session_started_ = true;
            code = session_->start(true, Http::host_and_port(url), target);
        }
        if (code == ErrorValue::SUCCESS) {
            // The owner's callback runs while state_mutex_ is held.
            if (StatusCallback const status = status_callback()) status(domain_, kStatusConnected);
        } else {
            set_running(false);
            // For TLS the text reads "error while trying to start secure session for connection".
            // An earlier error stays in place.
            keep_error(ResultPair(code, std::string("error while trying to start ") + (is_ssl() ? "secure " : "") +
                                            "session for connection"));
            fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
        }
    }
    // Logged after the lock is released, from the local result code.
    if (code == ErrorValue::SUCCESS) {
        Log(Severity::Diagnostics, kLogConnectionEstablished, kServerDomain) << url_without_query(url_);
    } else {
        Log(Severity::Diagnostics, kLogSessionStartFailed, kServerDomain) << static_cast<int32_t>(code);
    }
}

// ---- The session's handlers

template <class Socket>
void RemoteServer<Socket>::on_upgraded() {
    // A peer that answers at once gets its 101 handled while start_session still holds the state lock: taken
    // first, the lock lets "Connected" go out before "Upgraded", as the owner is told them everywhere else.
    MutexLock const lock(state_mutex_);
    if (StatusCallback const status = status_callback()) status(domain_, kStatusUpgraded);
    // Fulfilled after the status call, so a thread waiting on the promise wakes once the owner has
    // been told.
    fulfil_upgrade(ResultPair(ErrorValue::SUCCESS));
}

// A failure code is recorded as the last error and still passed on with the request. The session
// is answered SUCCESS in either case.
template <class Socket>
ErrorValue RemoteServer<Socket>::on_request(std::shared_ptr<RequestData> request, ErrorValue code) {
    if (code != ErrorValue::SUCCESS) set_error(ResultPair(code));
    RequestCallback callback;
    {
        MutexLock const lock(callbacks_mutex_);
        // Copied so that the callback runs without callbacks_mutex_ held; after disconnect the
        // copy is empty and the request is dropped.
        callback = request_;
    }
    if (callback) callback(std::move(request), code);
    return ErrorValue::SUCCESS;
}

// Follows on_request, except that a failure code goes to the callback alone and is not kept as the
// last error.
template <class Socket>
ErrorValue RemoteServer<Socket>::on_message(std::string const& text, ErrorValue code) {
    MessageCallback callback;
    {
        MutexLock const lock(callbacks_mutex_);
        callback = message_;
    }
    if (callback) callback(text, code);
    return ErrorValue::SUCCESS;
}

template <class Socket>
void RemoteServer<Socket>::on_session_closed() {
    MutexLock const lock(state_mutex_);
    // A session that ends before its upgrade (the peer refused it) ends the owner's wait for the upgrade.
    fulfil_upgrade(ResultPair(ErrorValue::REMOTE_CONNECT));
    // Dropping the session and clearing the running flag under one lock keeps is_connected from
    // seeing half of the change. The cleared flag is what wait_for_stop looks for.
    session_.reset();
    set_running(false);
}

// ---- Certificate trust

template <class Socket>
bool RemoteServer<Socket>::verify_certificate(bool /*preverified*/, boost::asio::ssl::verify_context& context) {
    // OpenSSL may call this several times in one handshake, with depth 0 for the peer's own
    // certificate and higher numbers for its issuers. The decision comes from certificate_check_,
    // which gets the error code read here in place of the preverified flag.
    X509_STORE_CTX* const store = context.native_handle();
    X509* const current = X509_STORE_CTX_get_current_cert(store);
    int const error = X509_STORE_CTX_get_error(store);
    int const depth = X509_STORE_CTX_get_error_depth(store);
    // Read anew on each call, so a changed setting applies from the next check on. Without a host
    // the check gets an empty value.
    Value const configured = host() != nullptr ? host()->get_config_value(this->context(), kCertificatesKey) : Value();
    bool log = false;
    // set_error locks state_mutex_, so the handshake must not be driven by a thread that already
    // holds it.
    bool const accepted = certificate_check_.verify(
        current, error, depth, ConstValueRef(configured), [this](ResultPair const& found) { set_error(found); }, log);
    if (log) {
        Log(Severity::Diagnostics, kLogRejectedCertificate, kLogRejectedCertificateDomain)
            << "rejected certificate of remote server (Domain: " << domain_ << ", OpenSSL error: " << error
            << ", depth: " << depth << ")";
    }
    return accepted;
}

// The member definitions live in this source file, so a further socket type needs its own
// instantiation here or it will not link.
template class RemoteServer<OrvixWebSrv::PlainSocket>;
template class RemoteServer<OrvixWebSrv::TlsSocket>;

// ---- Factories

namespace {

// A null host fails in the same way as one of another type: dynamic_cast gives null for both, and
// the exception reaches the caller of the factory.
Threading& host_pool(IOrvixSrvExtHost* host) {
    auto* const command_host = dynamic_cast<ICommandHost*>(host);
    if (command_host == nullptr) throw std::invalid_argument("a remote server connection needs the server's host");
    return command_host->threading();
}

// Construction and create_session are separate steps because shared_from_this works only after
// make_shared has returned. If create_session throws, the new connection is released and the
// exception passes on.
template <class Socket>
std::shared_ptr<RemoteServerBase> make_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                     std::string url, OrvixWebSrv::WebServerSettings settings,
                                                     Threading& threading) {
    auto connection = std::make_shared<RemoteServer<Socket>>(std::move(domain), is_secure, host, std::move(url));
    connection->create_session(std::move(settings), threading);
    return connection;
}

}  // namespace

// Takes the threads from the host, which must therefore be an ICommandHost; the overload with a
// Threading argument makes no such demand.
std::shared_ptr<RemoteServerBase> make_plain_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                           std::string url, OrvixWebSrv::WebServerSettings settings) {
    return make_plain_remote_server(std::move(domain), is_secure, host, std::move(url), std::move(settings),
                                    host_pool(host));
}

// The socket type is fixed by the choice of factory, while is_secure is passed on as given. The
// two have to agree, since is_secure also decides the URL scheme.
std::shared_ptr<RemoteServerBase> make_plain_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                           std::string url, OrvixWebSrv::WebServerSettings settings,
                                                           Threading& threading) {
    return make_remote_server<OrvixWebSrv::PlainSocket>(std::move(domain), is_secure, host, std::move(url),
                                                        std::move(settings), threading);
}

std::shared_ptr<RemoteServerBase> make_secure_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                            std::string url, OrvixWebSrv::WebServerSettings settings) {
    return make_secure_remote_server(std::move(domain), is_secure, host, std::move(url), std::move(settings),
                                     host_pool(host));
}

// The TLS counterpart, working on the caller's Threading, which the connection's io context comes
// from.
std::shared_ptr<RemoteServerBase> make_secure_remote_server(std::string domain, bool is_secure, IOrvixSrvExtHost* host,
                                                            std::string url, OrvixWebSrv::WebServerSettings settings,
                                                            Threading& threading) {
    return make_remote_server<OrvixWebSrv::TlsSocket>(std::move(domain), is_secure, host, std::move(url),
                                                      std::move(settings), threading);
}

}  // namespace OrvixSrv::s2s
