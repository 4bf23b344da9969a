#pragma once

// The remote server connection over one stream type (a plain TCP socket or a TLS stream on one); the
// factories of remote_server.h make its two instances. See remote_server.h for what owners rely on.
//
// Locks, in the order they may be taken: the connect mutex (serialises connect and disconnect), the state
// mutex (the session, the connect timer, the kept error), the callbacks mutex (the three callbacks). No
// callback is called under the callbacks mutex; the status callback sees "Connected" under the connect and
// state mutexes and "Disconnected" under the connect mutex, so it must not call back into the connection.
// The connect's own handlers (the connect and its time limit) run on a strand of the pool, which also makes
// every step on the socket before the session has started, so that no two threads ever touch it at once.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "Helper/mutex.h"
#include "Helper/threading.h"
#include "WebSrv/server_base.h"
#include "WebSrv/session.h"
#include "certificate_trust.h"
#include "network/remote_server.h"

namespace OrvixSrv::s2s {

// Log entries of a connection (severity Diagnostics, domain "OrvixSrv").
inline constexpr char kLogConnectFailed[] = "REMOTE_SERVER_CONNECT_FAILED";
inline constexpr char kLogConnectionEstablished[] = "REMOTE_SERVER_CONNECTION_ESTABLISHED";
inline constexpr char kLogSessionStartFailed[] = "REMOTE_SERVER_SESSION_START_FAILED";
// The rejected certificate's entry, by the name and domain the logger has always shown it under.
inline constexpr char kLogRejectedCertificate[] = "REMOTE_SERVER";
inline constexpr char kLogRejectedCertificateDomain[] = "CONNECT";

inline constexpr char kConnectTimeoutText[] = "Timeout while trying to establish a connection.";
inline constexpr char kDomainShuttingDown[] = "Domain shutting down";
inline constexpr char kSecureSchemeOnPlainText[] =
    "A URL of a TLS scheme is never reached without TLS; the connection was not made.";

template <class Socket>
class RemoteServer final : public RemoteServerBase,
                           public std::enable_shared_from_this<RemoteServer<Socket>>,
                           public OrvixWebSrv::ServerBase {
public:
    using SessionType = OrvixWebSrv::Session<Socket>;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Throws what the TLS set-up of the server base throws.
    RemoteServer(std::string domain, bool is_secure, IOrvixSrvExtHost* host, std::string url);
    ~RemoteServer() override;

    // Run once, by the factory, on a connection that a shared pointer owns: the verify set-up, the upgrade
    // promise and the session on `threading`.
    void create_session(OrvixWebSrv::WebServerSettings settings, Threading& threading);

    void cancel() override;
    void disconnect() override;
    bool is_connected() override;
    ErrorValue send_request(std::shared_ptr<RequestData> request) override;
    ErrorValue send(std::string const& text) override;
    std::shared_ptr<UpgradePromise> upgrade_promise() override;
    void connect(StatusCallback status, RequestCallback request, MessageCallback message, Timespan timeout) override;
    void set_error(ResultPair const& error) override;
    void set_session_id(std::string const& id) override;
    ResultPair last_error() override;
    bool wait_for_stop(int64_t milliseconds) override;

    std::string const& url() const noexcept { return url_; }

private:
    // False when no session could be connected; the upgrade promise then tells why.
    bool establish_connection(Timespan timeout) EXCLUDES(state_mutex_);
    void start_session() EXCLUDES(state_mutex_);

    // The session's handlers.
    void on_upgraded();
    ErrorValue on_request(std::shared_ptr<RequestData> request, ErrorValue code);
    ErrorValue on_message(std::string const& text, ErrorValue code);
    void on_session_closed();

    bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& context);

    void keep_error(ResultPair const& error) REQUIRES(state_mutex_);
    void set_network_error(boost::system::error_code const& error) REQUIRES(state_mutex_);
    // The promise's value, unless it has one.
    void fulfil_upgrade(ResultPair const& result) REQUIRES(state_mutex_);
    // On the strand, before the session started: stops the pending connect and closes the socket.
    void close_unstarted_socket(std::shared_ptr<SessionType> session);
    StatusCallback status_callback() EXCLUDES(callbacks_mutex_);

    std::string const domain_;
    std::string const url_;
    PeerCertificateCheck certificate_check_;

    Mutex callbacks_mutex_;
    StatusCallback status_ GUARDED_BY(callbacks_mutex_);
    RequestCallback request_ GUARDED_BY(callbacks_mutex_);
    MessageCallback message_ GUARDED_BY(callbacks_mutex_);

    Mutex state_mutex_;
    std::shared_ptr<SessionType> session_ GUARDED_BY(state_mutex_);
    // Whether the session's start ran: from then on the session owns the socket.
    bool session_started_ GUARDED_BY(state_mutex_) = false;
    std::shared_ptr<UpgradePromise> upgrade_ GUARDED_BY(state_mutex_);
    std::shared_ptr<boost::asio::steady_timer> connect_timer_ GUARDED_BY(state_mutex_);
    ResultPair last_error_ GUARDED_BY(state_mutex_);
    std::shared_ptr<boost::asio::io_context> io_context_;
    std::unique_ptr<Strand> strand_;

    Mutex connect_mutex_;
};

extern template class RemoteServer<OrvixWebSrv::PlainSocket>;
extern template class RemoteServer<OrvixWebSrv::TlsSocket>;

}  // namespace OrvixSrv::s2s
