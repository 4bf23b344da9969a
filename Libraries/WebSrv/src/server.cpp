#include "WebSrv/server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>
#include <utility>

#include "Helper/hmi_srv_exception.h"
#include "Helper/log.h"
#include "Helper/memory.h"
#include "Helper/net_address.h"
#include "Helper/secure_random.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/tls.h"
#include "Helper/threading.h"
#include "WebSrv/command_host.h"
#include "WebSrv/response_cache.h"
#include "WebSrv/session.h"
#include "server_setting_keys.h"

namespace OrvixWebSrv {

using OrvixSrv::ErrorValue;
using OrvixSrv::Log;
using OrvixSrv::MutexLock;
using OrvixSrv::Severity;
using OrvixSrv::Value;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr char kStartEntry[] = "START_WEBSRV";
constexpr char kStopEntry[] = "STOP_WEBSRV";
constexpr char kAcceptEntry[] = "SOCKET_ACCEPT";
constexpr char kWaitEntry[] = "SOCKET_WAIT";
constexpr char kAcceptErrorEntry[] = "SOCKET_ERROR_ACCEPT";

constexpr char kDefaultUser[] = "DEFAULTUSER";

constexpr char kShuttingDown[] = "Server shutting down";

// After a failed accept the listener waits this long before it accepts again, so that a lasting failure
// (no descriptors left, say) does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::seconds(1);

// Connections verify their client certificates against this many characters of a random text.
constexpr std::size_t kSessionIdContextLength = 32;

// Where a failure of one of the socket steps of construction is reported.
[[noreturn]] void throw_step(boost::system::error_code const& error, char const* step) {
    throw std::system_error(error, step);
}

}  // namespace

template <class Socket>
Server<Socket>::Server(OrvixSrv::IOrvixSrvExtHost* host, std::string const& address, std::string const& port,
                       std::shared_ptr<OrvixSrv::IRequestCodec const> codec)
    : ServerBase(host, kTls),
      io_context_(command_host() != nullptr
                      ? command_host()->threading().io_context()
                      : throw OrvixSrv::HmiSrvException(ErrorValue::WEBSERVER_UNEXPECTED, "no host")),
      acceptor_(*io_context_) {
    // Without a codec the listener's connections could read no request and answer none.
    if (codec == nullptr) throw OrvixSrv::HmiSrvException(ErrorValue::WEBSERVER_UNEXPECTED, "no request codec");
    MutexLock const lock(mutex_);
    OrvixSrv::IOrvixSrvExtHost& config = *this->host();
    settings_.follow_configuration = true;
    settings_.outgoing = false;
    settings_.request_codec = std::move(codec);
    settings_.cache_max_size = config.get_config_value(context(), kCacheMaxSize).get_int32();
    settings_.cache_max_entry_size = config.get_config_value(context(), kCacheMaxEntrySize).get_int32();
    settings_.cache_max_age = config.get_config_value(context(), kCacheMaxAge).get_timespan();
    // The last listener built sets the process-wide limits.
    ResponseCache::instance().set_limits(settings_);
    settings_.diagnostics = command_host()->webserver_diagnostics();
    settings_.ide_mode = command_host()->is_ide_mode();
    settings_.recording_message_max_length = config.get_config_value(context(), kRecordingMessageMaxLength).get_int32();
    internal_ = settings_.extension_process != 0;
    refresh_certificate_hosts_locked(true);
    settings_.default_user = std::string(config.get_config_value(context(), kDefaultUser).get_string());

    if constexpr (kTls) {
        SSL_CTX* const tls = native_tls_context();
        // With a default user the context's verification stays as it is, whatever the configuration asks.
        // The record has not read the configuration yet, so the key is read here.
        if (settings_.default_user.empty()) {
            bool const require = config.get_config_value(context(), kRequireClientCertificate).get_bool();
            SSL_CTX_set_verify(tls, require ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                               nullptr);
        }
        OrvixSrv::SSL::set_cipher_lists(tls);
    }

    boost::system::error_code error;
    tcp::resolver resolver(*io_context_);
    tcp::resolver::results_type const resolved =
        resolver.resolve(address, port, tcp::resolver::address_configured, error);
    if (error) throw_step(error, "resolve");
    if (resolved.empty()) throw_step(asio::error::host_not_found, "resolve");
    tcp::endpoint const endpoint = resolved.begin()->endpoint();

    acceptor_.open(endpoint.protocol(), error);
    if (error) throw_step(error, "open");
    // Linux refuses to bind a port that still has connections in TIME_WAIT unless the address may be
    // reused; a port that another socket listens on is refused all the same.
    acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    if (!error && OrvixSrv::Net::address_family(address) == OrvixSrv::Net::kAddressIPv6) {
        // An endpoint on an IPv6 address takes IPv4 clients too.
        acceptor_.set_option(asio::ip::v6_only(false), error);
    }
    if (!error) acceptor_.set_option(asio::socket_base::keep_alive(true), error);
    if (!error) acceptor_.set_option(tcp::no_delay(true), error);
    if (error) throw_step(error, "set_option");
    acceptor_.bind(endpoint, error);
    if (error) throw_step(error, "bind");

    tcp::endpoint const bound = acceptor_.local_endpoint(error);
    if (error) throw_step(error, "local_endpoint");
    std::string const address_text = endpoint.address().to_string();
    settings_.address = endpoint.address().is_v6() ? "[" + address_text + "]" : address_text;
    settings_.port = bound.port();
    settings_.endpoint = settings_.address + ":" + std::to_string(settings_.port);
    address_ = settings_.address;
    port_ = std::to_string(settings_.port);

    acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) throw_step(error, "listen");
}

template <class Socket>
Server<Socket>::~Server() {
    MutexLock const lock(mutex_);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

template <class Socket>
void Server<Socket>::start() {
    if (!is_running()) return;
    {
        Log entry(Severity::Info, kStartEntry, OrvixSrv::kServerDomain);
        entry << address() << port() << (kTls ? "https" : "http");
    }
    {
        MutexLock const lock(mutex_);
        std::shared_ptr<Server> const self = this->shared_from_this();
        // Connections of both variants report their end through one callable type.
        settings_.on_session_closed = [self](auto const& session) {
            self->on_session_closed(std::dynamic_pointer_cast<Connection>(session));
        };
    }
    accept();
}

template <class Socket>
void Server<Socket>::accept() {
    log_socket_entry(Severity::Diagnostics, kAcceptEntry, nullptr);
    MutexLock const lock(mutex_);
    if (!is_running()) return;
    settings_.refresh(host());
    refresh_certificate_hosts_locked(false);

    SessionPtr const session = std::make_shared<Session<Socket>>(host(), command_host()->threading(), this, settings_);
    if constexpr (kTls) {
        if (settings_.require_client_certificate) {
            std::string random;
            if (OrvixSrv::SSL::generate_random_hex(random) == ErrorValue::SUCCESS) {
                random.resize(kSessionIdContextLength);
                SSL_CTX_set_session_id_context(native_tls_context(),
                                               reinterpret_cast<unsigned char const*>(random.data()),
                                               static_cast<unsigned>(random.size()));
            }
        }
    }
    pending_accept_ = session;
    accept_pending_ = true;

    std::shared_ptr<Server> const self = this->shared_from_this();
    auto completion = [self](boost::system::error_code const& error) { self->handle_accept(error); };
    if (injected_accept_error_) {
        boost::system::error_code const injected = std::exchange(injected_accept_error_, {});
        asio::post(*io_context_, [completion, injected] { completion(injected); });
        return;
    }
    acceptor_.async_accept(session->tcp_socket(), std::move(completion));
}

template <class Socket>
void Server<Socket>::handle_accept(boost::system::error_code const& error) {
    log_socket_entry(Severity::Diagnostics, kWaitEntry, nullptr);
    SessionPtr session;
    ConnectionPtr released;
    bool running = false;
    {
        MutexLock const lock(mutex_);
        session = std::move(pending_accept_);
        // Answers are small and go out whole: no wait for more bytes behind them. Linux hands the listening
        // socket's setting on to the accepted one; it is set here as well, so that no such rule is relied on.
        if (!error && session) {
            boost::system::error_code ignored;
            session->tcp_socket().set_option(tcp::no_delay(true), ignored);
        }
        // A stop during the wait closes the acceptor, which completes the accept with an error; the running
        // flag is asked first, so a stop leaves no error entry and no retry behind. A connection started here
        // is in the set before the stop, which waits for this completion, copies it.
        running = is_running();
        if (running && !error) {
            sessions_.insert(session);
            if (session->start(false, std::string(), std::string()) != ErrorValue::SUCCESS) {
                erase_session_locked(session, released);
            }
        }
    }
    // A connection that was not started ends here, before the stop that may be waiting returns: its end
    // still reaches the host.
    session.reset();
    released.reset();
    {
        MutexLock const lock(mutex_);
        accept_pending_ = false;
    }
    accept_done_.notify_all();
    if (!running) return;
    if (error) {
        int const number = error.value();
        log_socket_entry(error == asio::error::operation_aborted ? Severity::Diagnostics : Severity::Warning,
                         kAcceptErrorEntry, &number);
        retry_accept_later();
        return;
    }
    accept();
}

template <class Socket>
void Server<Socket>::await_pending_accept(OrvixSrv::Timestamp deadline) {
    int64_t const left = deadline.milliseconds() - OrvixSrv::Timestamp::now().milliseconds();
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(left, 0));
    MutexLock const lock(mutex_);
    while (accept_pending_) {
        if (accept_done_.wait_until(mutex_, until) == std::cv_status::timeout) break;
    }
}

template <class Socket>
void Server<Socket>::retry_accept_later() {
    auto const timer = std::make_shared<asio::steady_timer>(*io_context_, kAcceptRetryDelay);
    {
        MutexLock const lock(mutex_);
        retry_timer_ = timer;
    }
    std::shared_ptr<Server> const self = this->shared_from_this();
    timer->async_wait([self, timer](boost::system::error_code const& error) {
        if (!error) self->accept();
    });
}

template <class Socket>
void Server<Socket>::on_session_closed(ConnectionPtr const& session) {
    ConnectionPtr released;
    MutexLock const lock(mutex_);
    erase_session_locked(session, released);
}

template <class Socket>
void Server<Socket>::erase_session_locked(ConnectionPtr const& session, ConnectionPtr& released) {
    auto const found = sessions_.find(session);
    if (found == sessions_.end()) return;
    // The caller drops the reference once the mutex is released (`released` outlives its lock).
    released = *found;
    sessions_.erase(found);
}

template <class Socket>
void Server<Socket>::stop_accepting() {
    set_running(false);
    MutexLock const lock(mutex_);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (std::shared_ptr<asio::steady_timer> const timer = retry_timer_.lock()) timer->cancel();
}

template <class Socket>
void Server<Socket>::stop(int64_t timeout_ms) {
    {
        Log entry(Severity::Info, kStopEntry, OrvixSrv::kServerDomain);
        entry << address() << port() << (kTls ? "https" : "http");
    }
    stop_accepting();
    // One deadline for all: sessions that do not end cost the timeout once, not once each.
    OrvixSrv::Timestamp const deadline =
        OrvixSrv::Timestamp::from_milliseconds(OrvixSrv::Timestamp::now().milliseconds() + timeout_ms);
    // The closed acceptor completes the pending accept at once; its connection is either dropped or in the
    // set copied below.
    await_pending_accept(deadline);

    std::set<ConnectionPtr> sessions;
    {
        MutexLock const lock(mutex_);
        sessions = sessions_;
    }
    for (ConnectionPtr const& session : sessions) {
        session->close(static_cast<int32_t>(ErrorValue::SHUTDOWN), kShuttingDown);
    }
    for (ConnectionPtr const& session : sessions) {
        session->close(deadline);
    }

    std::set<ConnectionPtr> remaining;
    decltype(settings_.on_session_closed) callback;
    {
        MutexLock const lock(mutex_);
        remaining.swap(sessions_);
        callback.swap(settings_.on_session_closed);
    }
}

template <class Socket>
std::size_t Server<Socket>::mark_sessions_for_closing(SessionKind kind) {
    MutexLock const lock(mutex_);
    std::size_t marked = 0;
    for (ConnectionPtr const& session : sessions_) {
        bool const upgraded = session->is_websocket();
        if (kind == SessionKind::All || (kind == SessionKind::WebSocket) == upgraded) {
            session->mark_for_closing();
            ++marked;
        }
    }
    // The connection waiting for its accept is an HTTP connection to be: it starts marked.
    if (pending_accept_ != nullptr && kind != SessionKind::WebSocket) {
        pending_accept_->mark_for_closing();
        ++marked;
    }
    return marked;
}

template <class Socket>
std::string Server<Socket>::address() const {
    MutexLock const lock(mutex_);
    return address_;
}

template <class Socket>
std::string Server<Socket>::port() const {
    MutexLock const lock(mutex_);
    return port_;
}

template <class Socket>
void Server<Socket>::refresh_certificate_hosts(bool force) {
    MutexLock const lock(mutex_);
    refresh_certificate_hosts_locked(force);
}

template <class Socket>
void Server<Socket>::refresh_certificate_hosts_locked(bool force) {
    if (!force && !(certificate_timestamp_ < settings_.config_timestamp)) return;
    certificate_timestamp_ = settings_.config_timestamp;

    std::set<std::string> names;
    std::vector<uint8_t> key;
    std::vector<uint8_t> certificate;
    std::string passphrase;
    OrvixSrv::Memory::Wiped<std::vector<uint8_t>> const wipe_key(key);
    OrvixSrv::Memory::Wiped<std::vector<uint8_t>> const wipe_certificate(certificate);
    OrvixSrv::Memory::Wiped<std::string> const wipe_passphrase(passphrase);
    // The key is stored protected except in creator and IDE mode.
    OrvixSrv::ResultPair const loaded = OrvixSrv::SSL::load_server_certificate(
        *host(), context(), command_host()->is_creator_or_ide_mode(), key, certificate, passphrase);
    if (loaded == ErrorValue::SUCCESS || loaded == ErrorValue::INVALID_PARAMETER) {
        OrvixSrv::SSL::collect_certificate_host_names(OrvixSrv::SSL::certificate_info(certificate, passphrase), names);
    }
    settings_.certificate_hosts = std::move(names);
}

template <class Socket>
void Server<Socket>::set_oauth_origins(std::vector<std::string> const& origins) {
    MutexLock const lock(mutex_);
    for (ConnectionPtr const& session : sessions_) {
        session->set_oauth_origins(origins);
    }
}

template <class Socket>
WebServerSettings Server<Socket>::settings() const {
    MutexLock const lock(mutex_);
    return settings_;
}

template <class Socket>
std::size_t Server<Socket>::session_count() const {
    MutexLock const lock(mutex_);
    return sessions_.size() + (pending_accept_ != nullptr ? 1 : 0);
}

template <class Socket>
void Server<Socket>::fail_next_accept_for_testing(boost::system::error_code error) {
    MutexLock const lock(mutex_);
    injected_accept_error_ = error;
}

template <class Socket>
void Server<Socket>::log_socket_entry(Severity severity, char const* name, int const* error) const {
    Log entry(severity, name, OrvixSrv::kServerDomain);
    entry << internal_ << address() << port();
    if (error != nullptr) entry << *error;
}

template class Server<tcp::socket>;
template class Server<asio::ssl::stream<tcp::socket>>;

}  // namespace OrvixWebSrv
