#pragma once

// The definitions of the connection's members, for any stream: the library instantiates them for its two
// sockets in session.cpp, and a test for a stream of its own. The parts behind the end of this file are
// included here, not compiled alone.

#include "WebSrv/session.h"

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <thread>

#include "Helper/base64.h"
#include "Helper/debugger_check.h"
#include "Helper/log.h"
#include "Helper/log_value.h"
#include "Helper/net_address.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/self_signed_certificates.h"
#include "Helper/user_names.h"
#include "OrvixSrv/Listeners.h"
#include "WebSrv/client_record.h"
#include "WebSrv/command_host.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/internal_ext_host.h"
#include "WebSrv/session_counters.h"
#include "receive_budget.h"

namespace OrvixWebSrv {

using OrvixSrv::ErrorValue;
using OrvixSrv::kServerDomain;
using OrvixSrv::Log;
using OrvixSrv::Severity;
using OrvixSrv::TimerError;

namespace {

// The most bytes the first read of a head asks for: MAXHTTPHEADERSIZE is often tens of kilobytes while a
// head rarely passes a few; a longer head is read on as any incomplete head is, up to the limit.
constexpr uint64_t kFirstHeadRead = HttpSession<PlainSocket>::kHeadBufferBytes;

// Uploads to this prefix are read without the spare zero byte behind them.
constexpr std::string_view kExtensionDataPrefix = "/Config/ExtensionData/";

inline bool is_extension_data(IRequest const* request) {
    return request != nullptr &&
           std::string_view(request->uri()).substr(0, kExtensionDataPrefix.size()) == kExtensionDataPrefix;
}

inline int64_t milliseconds_of(OrvixSrv::Timespan const& span) { return span.milliseconds(); }

// The Warning `name` of a connection refused or ended for the server's own reason, with its positional
// parameters: through the host, which throttles such entries per client (a client that reconnects without
// pause would otherwise write one per connection), or as it comes without a host.
inline void log_refusal(OrvixSrv::ICommandHost* host, std::string const& client_address, char const* name,
                        std::initializer_list<OrvixSrv::Value> parameters) {
    if (host != nullptr) {
        OrvixSrv::Value list;
        OrvixSrv::VectorView elements = list.set_type(OrvixSrv::ValueType::Vector).get_vector();
        for (OrvixSrv::Value const& parameter : parameters) elements << parameter;
        host->log_connection_refusal(client_address, name, list);
        return;
    }
    Log entry(Severity::Warning, name, kServerDomain);
    for (OrvixSrv::Value const& parameter : parameters) OrvixSrv::add_value_parameter(entry, parameter);
}

// MAXSESSIONS read without sign: a negative setting is no limit.
inline uint64_t session_limit(WebServerSettings const& settings) {
    return static_cast<uint32_t>(settings.max_sessions);
}

inline std::size_t dump_limit_of(WebServerSettings const& settings) {
    return static_cast<std::size_t>(std::max<int32_t>(settings.recording_message_max_length, 0));
}

inline void set_variable(OrvixSrv::Value& variables, char const* name, std::string_view text) {
    OrvixSrv::ConstValueRef const current = OrvixSrv::ConstValueRef(variables)[name];
    if (current.bound()) {
        // Every request sets the Host's name and port again, nearly always to what they were.
        char const* const held = current.get_string();
        if (held != nullptr && std::string_view(held) == text) return;
        variables[name].set(text);
    } else {
        variables.ensure_object().insert(name, OrvixSrv::Value(text));
    }
}

// An IPv6 address in brackets, so that a port can follow it.
inline std::string address_text(boost::asio::ip::address const& address, bool brackets) {
    if (address.is_v6() && brackets) return "[" + address.to_string() + "]";
    return address.to_string();
}

}  // namespace

// ---- Construction and destruction

template <class Socket>
Session<Socket>::Session(OrvixSrv::IOrvixSrvExtHost* host, ServerBase* server_base, WebServerSettings settings)
    : Session(host, dynamic_cast<OrvixSrv::ICommandHost&>(*host).threading(), server_base, std::move(settings)) {}

template <class Socket>
Session<Socket>::Session(OrvixSrv::IOrvixSrvExtHost* host, OrvixSrv::Threading& pool, ServerBase* server_base,
                         WebServerSettings settings)
    : host_(host), command_host_(dynamic_cast<OrvixSrv::ICommandHost*>(host)),
      session_listener_(dynamic_cast<OrvixSrv::IOrvixSrvSessionListener*>(host)),
      internal_host_(dynamic_cast<OrvixSrv::IInternalExtHost*>(host)), pool_(pool),
      on_session_closed_(std::exchange(settings.on_session_closed, nullptr)),
      internal_(settings.extension_process != 0), diagnostics_(settings.diagnostics) {
    auto const snapshot = std::make_shared<WebServerSettings const>(std::move(settings));
    dump_limit_.store(dump_limit_of(*snapshot));
    websocket_context_.webserver_diagnostics = snapshot->diagnostics;
    websocket_context_.client = snapshot->outgoing;
    websocket_context_.deflate_level = snapshot->deflate_compression_level;
    websocket_context_.permessage_deflate = snapshot->permessage_deflate_enabled;
    websocket_context_.max_message_size = snapshot->max_request_size;
    websocket_context_.recording_max_length = snapshot->recording_message_max_length;

    set_variable(server_variables_, "SERVER_PORT", std::to_string(snapshot->port));
    stream_ = std::make_shared<ConnectionStream<Socket>>(pool_, server_base, snapshot);
    http_session_ = std::make_shared<HttpSession<Socket>>(*this, *stream_);
    if constexpr (kTls) {
        // An outgoing connection checks the server it reached by its owner's rules, set on the owner's context.
        if (host_ != nullptr && !snapshot->outgoing) {
            // The verify set-up belongs to this stream alone: the listener's context is shared by every
            // connection of that listener, and changing it here would change it under the others.
            if (snapshot->require_client_certificate) {
                socket().set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert);
                Session* const self = this;
                socket().set_verify_callback([self](bool preverified, boost::asio::ssl::verify_context& context) {
                    return self->verify_client_certificate(preverified, context);
                });
            } else {
                socket().set_verify_mode(boost::asio::ssl::verify_none);
            }
        }
    }
    diag("Session::Session");
}

template <class Socket>
Session<Socket>::~Session() {
    // The timers are the pool's; removing them here never leaves one behind, whichever pool made them.
    pool_.remove_timer(stream_->idle_timer_);
    pool_.remove_timer(stream_->read_timer_);
    pool_.remove_timer(stream_->close_timer_);
    if (command_host_ != nullptr) command_host_->mark_session_disconnected(stream_->session_);
    release_received();
    diag("Session::~Session");
    if ((flags_.load() & SessionFlag::Started) != 0 && command_host_ != nullptr) {
        command_host_->add_connection_statistics(-1, 0, bytes_received(), bytes_sent());
    }
    // The roles refer to the stream, so they go before it: members are destroyed only after this body,
    // when the stream may already be gone.
    websocket_role_.store(nullptr, std::memory_order_release);
    websocket_session_.reset();
    http_session_.reset();
    stream_.reset();
    slot_ = SessionSlot();
}

// ---- Host interface

// A finished request of the host goes out as one text message; the send takes the next write number on
// the strand, so such an answer uses two numbers.
template <class Socket>
ErrorValue Session<Socket>::send_answer(std::shared_ptr<OrvixSrv::RequestData> request,
                                        OrvixSrv::AnswerOverrides const& overrides) {
    return answer_from_host(std::move(request), &overrides);
}

template <class Socket>
ErrorValue Session<Socket>::send_answer(std::shared_ptr<OrvixSrv::RequestData> request) {
    return answer_from_host(std::move(request), nullptr);
}

template <class Socket>
ErrorValue Session<Socket>::answer_from_host(std::shared_ptr<OrvixSrv::RequestData> request,
                                             OrvixSrv::AnswerOverrides const* overrides) {
    if (!request) return ErrorValue::FINISHED;
    // A large request's charge goes with its answer until that is written, or now when none is.
    std::shared_ptr<void> charge = take_receive_charge(request);
    SessionState const state = state_.load();
    if (is_ending(state)) return ErrorValue::FINISHED;
    auto answer = make_websocket_message();
    answer->hold(std::move(charge));
    process_response(*answer, *request, overrides);
    defer([self = this->shared_from_this(), answer] { self->number_and_send(answer); });
    return ErrorValue::SUCCESS;
}

template <class Socket>
ErrorValue Session<Socket>::send_text(std::string const& text) {
    SessionState const state = state_.load();
    if (is_ending(state)) return ErrorValue::FINISHED;
    auto message = make_websocket_message(MessageNumber::Unset);
    message->data().assign(text.begin(), text.end());
    post([self = this->shared_from_this(), message] { self->number_and_send(message); });
    return ErrorValue::SUCCESS;
}

template <class Socket>
ErrorValue Session<Socket>::send_request(std::shared_ptr<OrvixSrv::RequestData> request) {
    // A request goes out in the form the codec gives answers, which the peer's decoder reads as a request.
    return send_answer(std::move(request));
}

template <class Socket>
void Session<Socket>::close_with_reason(ErrorValue code, std::string reason) {
    post([self = this->shared_from_this(), code, reason = std::move(reason)] {
        self->diag("Session::close_with_reason: " + std::to_string(static_cast<int32_t>(code)));
        self->close(200, reason, false);
    });
}

template <class Socket>
OrvixSrv::Value Session<Socket>::server_variables() const {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    return server_variables_;
}

template <class Socket>
OrvixSrv::String Session<Socket>::remote_address() const {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    OrvixSrv::ConstValueRef const address = OrvixSrv::ConstValueRef(server_variables_)["REMOTE_ADDR"];
    if (address.type() != OrvixSrv::ValueType::String) return OrvixSrv::String("");
    return OrvixSrv::String(address.get_string());
}

template <class Socket>
OrvixSrv::Session Session<Socket>::session() const {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    return stream_->session_;
}

template <class Socket>
std::string Session<Socket>::session_id() const {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    return stream_->session_.id();
}

template <class Socket>
void Session<Socket>::set_session(OrvixSrv::Session const& session) {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    adopt_session(stream_->session_, session);
    stream_->session_.set_socket_id(socket_id());
}

template <class Socket>
void Session<Socket>::close(int32_t, char const* text) {
    std::string reason = text != nullptr ? text : "";
    post([self = this->shared_from_this(), reason = std::move(reason)] { self->close(200, reason, false); });
}

template <class Socket>
OrvixSrv::ClientInfo Session<Socket>::client_info() const {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    return stream_->client_info_;
}

template <class Socket>
std::shared_ptr<WebServerSettings const> Session<Socket>::settings() const {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    return stream_->settings_;
}

template <class Socket>
void Session<Socket>::refresh_settings() {
    // The host is asked outside the lock; only the strand swaps the snapshot, so none is lost between.
    if (auto fresh = strand_settings().refreshed(host_)) {
        dump_limit_.store(dump_limit_of(*fresh));
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        stream_->settings_ = std::move(fresh);
    }
}

template <class Socket>
OrvixSrv::Context Session<Socket>::make_context() const {
    OrvixSrv::Context context(kServerDomain);
    context.set_session(session());
    return context;
}

// ---- Start

template <class Socket>
ErrorValue Session<Socket>::start(bool client, std::string const& host_text, std::string const& target) {
    exchange_flags(SessionFlag::Started, 0);
    if (command_host_ != nullptr) command_host_->add_connection_statistics(1, 1, 0, 0);

    boost::system::error_code local_error;
    tcp::endpoint const local = stream_->local_endpoint(local_error);
    std::string const local_text = local_error ? std::string() : address_text(local.address(), true);
    boost::system::error_code remote_error;
    tcp::endpoint const remote = stream_->remote_endpoint(remote_error);
    if (remote_error || local_text.empty()) return ErrorValue::NETWORK;
    std::string const remote_text = address_text(remote.address(), false);
    uint16_t const local_port = local_error ? 0 : local.port();

    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        set_variable(server_variables_, "PROTOCOL", kTls ? "https" : "http");
        set_variable(server_variables_, "SERVER_ADDR", local_text);
        set_variable(server_variables_, "SERVER_NAME", local_text);
    }
    {
        // Local or Remote follows the address the client reached, not the client's own.
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        stream_->client_info_.start_session(stream_->session_, kTls, local_text, remote_text, local_port);
    }
    restart_idle_timer(TimerError::Expired);
    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        set_variable(server_variables_, "REMOTE_ADDR", remote_text);
        set_variable(server_variables_, "REMOTE_PORT", std::to_string(remote.port()));
    }

    HttpResult status = 200;
    ErrorValue result = ErrorValue::SUCCESS;
    if (!internal_ && !slot_.held()) {
        // A place taken by another connection's whole request ends this one on its strand; the table holds
        // it only weakly.
        slot_ = SessionSlot::take(session_limit(*settings()), [weak = this->weak_from_this()] {
            if (auto const self = weak.lock()) self->post([self] { self->evicted(); });
        });
        if (!slot_.held()) {
            log_refusal(command_host_, remote_address().name(), "ERROR_BUSY", {});
            result = ErrorValue::TOO_MANY_CONNECTIONS;
            status = 463;
        } else if (client) {
            // An outgoing connection serves this server's own request from its start.
            slot_.serve(session_limit(*settings()));
        }
    }
    if (result == ErrorValue::SUCCESS) {
        result = command_host_ != nullptr ? command_host_->admit_client(this->shared_from_this()).result()
                                          : ErrorValue::SUCCESS;
    }
    if (result == ErrorValue::TOO_MANY_CONNECTIONS) {
        status = 463;
    } else if (result != ErrorValue::SUCCESS) {
        status = 500;
    }
    if (result == ErrorValue::SUCCESS) {
        Log(Severity::Diagnostics, "SESSION_START", kServerDomain) << internal_ << socket_id();
    }

    if constexpr (kTls) {
        // The TLS variant answers a refusal only after the handshake, where it can be read.
        post([self = this->shared_from_this(), client, host_text, target, status] {
            self->async_handshake(client, host_text, target, StartResult(status, std::string()));
        });
        return ErrorValue::SUCCESS;
    } else {
        if (status != 200) {
            send_status(nullptr, status, true, std::string(), std::nullopt);
            return result;
        }
        if (client) {
            upgrade_to_websocket(host_text, target);
        } else {
            uint64_t const size = static_cast<uint32_t>(settings()->max_http_header_size);
            post([self = this->shared_from_this(), size] {
                self->read(nullptr, ReadMode::Header, ReadOffset::Begin, size);
            });
        }
        return ErrorValue::SUCCESS;
    }
}

template <class Socket>
void Session<Socket>::async_handshake(bool client, std::string host_text, std::string target,
                                      StartResult start_result) {
    if constexpr (kTls) {
        if (state_.load() == SessionState::Terminated) return;
        // An outgoing connection names the server it wants, unless it reaches it by address.
        if (std::string const name = sni_host_name(host_text); !name.empty()) {
            SSL_set_tlsext_host_name(socket().native_handle(), name.c_str());
        }
        socket().async_handshake(
            client ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
            boost::asio::bind_executor(
                stream_->strand_,
                [self = this->shared_from_this(), client, host_text = std::move(host_text), target = std::move(target),
                 start_result = std::move(start_result)](boost::system::error_code const& error) {
                    self->handle_handshake(error, client, host_text, target, start_result);
                }));
    } else {
        (void)client;
        (void)host_text;
        (void)target;
        (void)start_result;
    }
}

template <class Socket>
void Session<Socket>::handle_handshake(boost::system::error_code const& error, bool client,
                                       std::string const& host_text, std::string const& target,
                                       StartResult const& start_result) {
    if (state_.load() == SessionState::Terminated) return;
    if (start_result.first != 200) {
        send_status(nullptr, start_result.first, true, start_result.second, std::nullopt);
        return;
    }
    Log(Severity::Diagnostics, "SESSION_HANDSHAKE", kServerDomain) << internal_ << socket_id();
    if (error) {
        diag_error("Session::handle_handshake", error);
        Log(Severity::Diagnostics, "SESSION_ERROR_HANDSHAKE", kServerDomain)
            << internal_ << socket_id() << error.message();
        begin_terminate_error(error);
    } else if (client) {
        upgrade_to_websocket(host_text, target);
    } else {
        read(nullptr, ReadMode::Header, ReadOffset::Begin, static_cast<uint32_t>(settings()->max_http_header_size));
    }
}

// Client-certificate login: the TLS library asks for every certificate of the client's chain, and only the
// certificates of enabled CLIENTCERTIFICATES entries pass, whatever their chain. The list is read anew for
// every call, so a committed change is seen by the next handshake. The connection's first handshake also
// records the certificate and its entry's user, whom the next request's binding signs in.
template <class Socket>
bool Session<Socket>::verify_client_certificate(bool preverified, boost::asio::ssl::verify_context& context) {
    refresh_settings();
    OrvixSrv::Value const entries = settings()->client_certificates;
    std::vector<OrvixSrv::Value> accepted;
    // From the base64 text of a certificate's bytes to its entry's user; a later entry wins.
    std::map<std::string, std::string> users;
    OrvixSrv::ConstValueRef const list(entries);
    std::size_t const count = list.type() == OrvixSrv::ValueType::Vector ? list.size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        OrvixSrv::ConstValueRef const entry = list[i];
        OrvixSrv::ConstValueRef const enabled = entry["ENABLECLIENTCERTIFICATE"];
        if (enabled.type() != OrvixSrv::ValueType::Bool || !enabled.get_bool()) continue;
        OrvixSrv::ConstValueRef const certificate = entry["CLIENTCERTIFICATE"];
        if (certificate.type() != OrvixSrv::ValueType::Binary) continue;
        OrvixSrv::Binary const bytes = certificate.get_binary();
        if (bytes.size == 0 || bytes.data == nullptr) continue;
        accepted.emplace_back(certificate);
        OrvixSrv::ConstValueRef const user = entry["DEFAULTUSER"];
        users[OrvixSrv::Encoding::base64_encode(bytes.data, bytes.data + bytes.size)] =
            user.type() == OrvixSrv::ValueType::String ? std::string(user.get_string()) : std::string();
    }
    X509* const presented = X509_STORE_CTX_get_current_cert(context.native_handle());
    if (presented == nullptr) return false;
    std::optional<OrvixSrv::Value> const found =
        OrvixSrv::Certificates::find_by_fingerprint(presented, preverified, accepted);
    if (!found) return false;
    std::string const fingerprint = OrvixSrv::SSL::certificate_fingerprint(presented);
    if (std::string_view(session().id()).empty()) {
        OrvixSrv::Binary const bytes = OrvixSrv::ConstValueRef(*found).get_binary();
        std::string const user = users[OrvixSrv::Encoding::base64_encode(bytes.data, bytes.data + bytes.size)];
        if (!user.empty() && host_ != nullptr) {
            auto const [domain, name] = OrvixSrv::split_user_name(*host_, user);
            OrvixSrv::MutexLock const lock(stream_->state_mutex_);
            stream_->client_info_.client_certificate = fingerprint;
            stream_->client_info_.auto_login_user = domain + "::" + name;
        }
    }
    return true;
}

// ---- Timers

template <class Socket>
bool Session<Socket>::start_timer_on_strand(uint64_t timer_id, int64_t milliseconds, OrvixSrv::DelayedJob job,
                                            bool abort_ignored) {
    return pool_.restart_delayed(
        timer_id, milliseconds,
        [self = this->shared_from_this(), job = std::move(job), abort_ignored](TimerError error) {
            // Every request cancels the keep-alive wait and the socket time-out; a job that does nothing with
            // the cancelled wait is not queued on the strand for it.
            if (abort_ignored && error == TimerError::Aborted) return;
            self->post([job, error] { job(error); });
        });
}

template <class Socket>
void Session<Socket>::restart_idle_timer(TimerError error) {
    if (error == TimerError::Aborted) return;
    bool const websocket = websocket_role() != nullptr;
    int64_t const delay =
        websocket ? WebSocketSession<Socket>::kPingWaitMs : milliseconds_of(strand_settings().keep_alive);
    start_timer_on_strand(
        stream_->idle_timer_, delay, [self = this->shared_from_this()](TimerError next) { self->timeout(next); }, true);
    SessionState const state = state_.load();
    if (websocket && !is_ending(state)) {
        websocket_session_->send_ping();
    }
}

template <class Socket>
void Session<Socket>::timeout(TimerError error) {
    if (error == TimerError::Aborted || state_.load() == SessionState::Terminated) return;
    bool spared = false;
    if (websocket_role() != nullptr) {
        // A peer heard from since the ping is alive, and one waiting for the receive budget is not read, so its
        // pong cannot arrive: the silence is the server's own doing. Either gets the next ping.
        spared = websocket_session_->heard_since_ping() || received_resume_ != nullptr ||
                 (command_host_ != nullptr && command_host_->is_creator_mode()) ||
                 (internal_ && OrvixSrv::debugger_attached(settings()->extension_process));
    }
    diag_timer("Session::timeout", error);
    if (spared) {
        restart_idle_timer(error);
    } else {
        begin_terminate();
    }
}

template <class Socket>
void Session<Socket>::handle_timer(TimerError error) {
    diag_timer("Session::handle_timer", error);
    if (error == TimerError::Aborted) return;
    // A body held back for the receive budget is not read: the client is not the one that is slow, and the
    // read that resumes it starts the timer again.
    if (received_resume_ && stream_->request_deadline_.phase() == RequestDeadline::Phase::Body) return;
    int64_t const left = stream_->request_deadline_.remaining_ms(
        RequestDeadline::now_ms(), milliseconds_of(strand_settings().socket_timeout), bytes_received());
    // A wait that expired as its request became whole; nothing is being received any more.
    if (left == std::numeric_limits<int64_t>::max()) return;
    // A body that has kept the rate since the timer was armed has earned more time.
    if (left > 0) {
        start_read_timer(left);
        return;
    }
    exchange_flags(SessionFlag::Close, 0);
    send_status(nullptr, 408, false, std::nullopt, std::nullopt);
}

// ---- The table of sessions

template <class Socket>
bool Session<Socket>::take_place(std::shared_ptr<HttpRequest> const& request) {
    switch (slot_.serve(session_limit(strand_settings()))) {
    case SessionSlot::Serve::Seated: return true;
    case SessionSlot::Serve::Evicted:
        // Its place went to another's whole request first; the eviction posted to the strand answers.
        return false;
    case SessionSlot::Serve::Refused: break;
    }
    log_refusal(command_host_, remote_address().name(), "ERROR_BUSY", {});
    send_status(request, 463, true, std::nullopt, std::nullopt);
    return false;
}

template <class Socket>
void Session<Socket>::evicted() {
    if (is_ending(state_.load())) return;
    diag("Session::evicted");
    if (websocket_role() == nullptr && stream_->request_deadline_.phase() == RequestDeadline::Phase::Head) {
        // A head had begun: its client hears why it ends.
        send_status(nullptr, 408, true, std::nullopt, std::nullopt);
    } else {
        begin_terminate();
    }
}

// ---- Close and end

template <class Socket>
void Session<Socket>::close(HttpResult status, std::string const& text, bool force) {
    SessionState const state = state_.load();
    if (!force && (is_ending(state))) return;
    diag(std::string("Session::close: ") + text);
    state_.store(SessionState::Closing);
    if (WebSocketSession<Socket>* const role = websocket_role()) {
        role->send_close(status, text);
    } else {
        begin_terminate();
    }
}

template <class Socket>
void Session<Socket>::close(OrvixSrv::Timestamp deadline) {
    while (!ended_.load() && OrvixSrv::Timestamp::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended_.load() && websocket_role() != nullptr) {
        diag("Session::close failed");
        post([self = this->shared_from_this()] { self->close(522, "Forced disconnect", true); });
    }
}

template <class Socket>
void Session<Socket>::mark_for_closing() {
    exchange_flags(SessionFlag::Close | SessionFlag::KeepAliveFinal, SessionFlag::KeepAlive);
}

template <class Socket>
void Session<Socket>::set_oauth_origins(std::vector<std::string> const& origins) {
    OrvixSrv::MutexLock const lock(stream_->state_mutex_);
    stream_->client_info_.oauth_origins = origins;
}

template <class Socket>
void Session<Socket>::begin_terminate() {
    post([self = this->shared_from_this()] { self->terminate(); });
}

template <class Socket>
void Session<Socket>::begin_terminate_error(boost::system::error_code const& error) {
    diag_error("Session::begin_terminate_error", error);
    begin_terminate();
}

template <class Socket>
void Session<Socket>::terminate() {
    pool_.cancel_timer(stream_->close_timer_);
    if (state_.load() == SessionState::Terminated) return;
    diag("Session::terminate");
    state_.store(SessionState::Terminated);
    std::deque<WriteQueueItem> dropped;
    {
        OrvixSrv::MutexLock const lock(stream_->write_mutex_);
        dropped.swap(stream_->write_queue_);
    }
    // The first item is in flight and its completion tells its listener; a listener's part behind it will
    // never be written, so its listener is told here.
    for (std::size_t i = 1; i < dropped.size(); ++i) {
        std::shared_ptr<IRequest> const& item = dropped[i].request;
        if (!item || item->is_websocket()) continue;
        auto const& part = static_cast<HttpRequest const&>(*item);
        if (part.listener_callback() && (part.flags() & HttpRequestFlag::FinalChunk) == 0) {
            pool_.post([listener = part.listener_callback()] { listener->cancel(); });
        }
    }
    dropped.clear();
    pool_.cancel_timer(stream_->idle_timer_);
    pool_.cancel_timer(stream_->read_timer_);
    received_resume_ = nullptr;
    release_received();
    stream_->close();
    if (websocket_role() != nullptr && session_listener_ != nullptr) {
        session_listener_->on_close_websocket(make_context());
    }
    bool session_started = false;
    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        session_started = stream_->client_info_.session_started;
    }
    ErrorValue const released = command_host_ != nullptr
                                    ? command_host_->request_dequeue_command(this->shared_from_this())
                                    : ErrorValue::SUCCESS;
    if (released != ErrorValue::SUCCESS && session_started) {
        log_refusal(command_host_, remote_address().name(), "SESSION_ERROR_CLOSE",
                    {internal_, socket_id(), static_cast<int32_t>(released)});
    }
    std::function<void(std::shared_ptr<OrvixSrv::IOrvixSrvSyncHost>)> on_closed;
    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        on_closed = std::move(on_session_closed_);
        on_session_closed_ = nullptr;
    }
    try {
        on_closed(this->shared_from_this());
    } catch (...) {
        // An empty callable or a maker that throws: the end goes on.
    }
    Log(Severity::Diagnostics, "SESSION_END", kServerDomain) << internal_ << socket_id();
    ended_.store(true);
}

// ---- Reading

template <class Socket>
void Session<Socket>::read(std::shared_ptr<IRequest> request, ReadMode mode, ReadOffset offset, uint64_t size) {
    SessionState const state = state_.load();
    using FrameRead = typename WebSocketSession<Socket>::FrameRead;
    bool const websocket = websocket_role() != nullptr;
    // A closing WebSocket still reads: the peer's close reply ends it at once, where the close timer would
    // wait its whole delay, and the frames before that reply are dropped as they complete.
    if (state == SessionState::Terminated || (is_ending(state) && !websocket)) return;
    if (!websocket && offset == ReadOffset::End && request) arm_read_timer(*request, mode);
    if (size == 0) return;
    std::size_t const spare = websocket || is_extension_data(request.get()) ? 0 : 1;
    auto self = this->shared_from_this();

    if (mode == ReadMode::Body && websocket) mode = ReadMode::Skip;
    switch (mode) {
    case ReadMode::Header:
    case ReadMode::Frame: {
        if (offset == ReadOffset::End && !request) return;
        if (!request) {
            if (websocket) {
                request = make_websocket_message(MessageNumber::Unset);
            } else {
                // The answer to the last request has been written: its body is gone, and the connection waits
                // for its next request, which no clock times until its first byte.
                release_received();
                stream_->request_deadline_.clear();
                slot_.idle();
                request = make_response(0, nullptr);
            }
            request->set_identifier(next_request_number());
        }
        std::vector<uint8_t>& buffer = request->data();
        std::size_t const base = offset == ReadOffset::Begin ? 0 : buffer.size();
        if (offset == ReadOffset::Begin) buffer.clear();
        if (websocket) {
            websocket_session_->read_frame_bytes(FrameRead{std::move(request), mode, base, size});
            if (state_.load() == SessionState::WebSocketOpening && read_hook_) read_hook_();
            break;
        }
        if (mode == ReadMode::Header && offset == ReadOffset::Begin) size = std::min(size, kFirstHeadRead);
        // A head is bounded by MAXHTTPHEADERSIZE; the chunks of a body gather beside it and count.
        std::shared_ptr<HttpSession<Socket>> const http = http_role();
        std::size_t const chunked = http ? http->chunk_body_size() : 0;
        if (chunked > 0 &&
            !reserve_received(chunked + base + static_cast<std::size_t>(size), request,
                              [this, request, mode, size] { read(request, mode, ReadOffset::End, size); })) {
            break;
        }
        if (mode == ReadMode::Header && offset == ReadOffset::Begin && chunked == 0 && http) {
            // The first read of a head goes to the HTTP role's buffer, and only what came is copied.
            uint8_t* const head = http->head_buffer();
            socket().async_read_some(
                boost::asio::buffer(head, size),
                boost::asio::bind_executor(
                    stream_->strand_,
                    [self, request, http, spare](boost::system::error_code const& error, std::size_t count) {
                        std::vector<uint8_t>& bytes = request->data();
                        bytes.resize(count + spare);
                        if (count != 0) std::memcpy(bytes.data(), http->head_buffer(), count);
                        self->handle_header(error, count, request);
                    }));
            if (state_.load() == SessionState::WebSocketOpening && read_hook_) read_hook_();
            break;
        }
        buffer.resize(base + spare + size);
        auto const into = boost::asio::buffer(buffer.data() + base, size);
        auto handler = boost::asio::bind_executor(
            stream_->strand_, [self, request](boost::system::error_code const& error, std::size_t count) {
                self->handle_header(error, count, request);
            });
        if (mode == ReadMode::Header) {
            socket().async_read_some(into, std::move(handler));
        } else {
            boost::asio::async_read(socket(), into, std::move(handler));
        }
        if (state_.load() == SessionState::WebSocketOpening && read_hook_) read_hook_();
        break;
    }
    case ReadMode::Body: {
        std::vector<uint8_t>& buffer = request->data();
        std::size_t const base = offset == ReadOffset::Begin ? 0 : buffer.size();
        if (offset == ReadOffset::Begin) buffer.clear();
        if (!reserve_received(base + static_cast<std::size_t>(size), request,
                              [this, request, size] { read(request, ReadMode::Body, ReadOffset::End, size); })) {
            break;
        }
        buffer.resize(base + spare + size);
        auto http = std::static_pointer_cast<HttpRequest>(request);
        // The body comes in one completion; what it has brought so far is told to the deadline as it
        // arrives, so that the read timer can tell a slow body from one that keeps the rate.
        // The read's handler holds the connection, and with it the stream.
        RequestDeadline* const deadline = &stream_->request_deadline_;
        auto progress = [deadline](boost::system::error_code const& error, std::size_t transferred) -> std::size_t {
            deadline->set_in_flight(transferred);
            // As transfer_all: on until every byte asked for has come, in reads of at most its step.
            constexpr std::size_t kMostPerRead = 65536;
            return error ? 0 : kMostPerRead;
        };
        boost::asio::async_read(
            socket(), boost::asio::buffer(buffer.data() + base, size), std::move(progress),
            boost::asio::bind_executor(stream_->strand_,
                                       [self, http](boost::system::error_code const& error, std::size_t count) {
                                           self->handle_body(error, count, http);
                                       }));
        break;
    }
    case ReadMode::Skip: {
        if (websocket) {
            websocket_session_->read_frame_bytes(FrameRead{std::move(request), mode, 0, size});
            break;
        }
        auto scratch = std::make_shared<std::vector<uint8_t>>(std::min<uint64_t>(size, 1024));
        socket().async_read_some(boost::asio::buffer(*scratch),
                                 boost::asio::bind_executor(
                                     stream_->strand_, [self, scratch, request, size](
                                                           boost::system::error_code const& error, std::size_t count) {
                                         self->handle_skip(error, count, scratch, request, size);
                                     }));
        break;
    }
    }
}

template <class Socket>
void Session<Socket>::arm_read_timer(IRequest const& request, ReadMode mode) {
    RequestDeadline& deadline = stream_->request_deadline_;
    int64_t const now = RequestDeadline::now_ms();
    // A body read: the rest of a fixed-length body, or the next piece of a chunked one (its head is done).
    bool const body = mode == ReadMode::Body || (request.flags() & HttpRequestFlag::SkipParse) != 0;
    if (body && deadline.phase() != RequestDeadline::Phase::Body) {
        deadline.begin_body(now, stream_->bytes_received());
    } else if (!body && deadline.phase() == RequestDeadline::Phase::Idle) {
        deadline.begin_head(now);
    }
    start_read_timer(
        deadline.remaining_ms(now, milliseconds_of(strand_settings().socket_timeout), stream_->bytes_received()));
}

template <class Socket>
void Session<Socket>::start_read_timer(int64_t milliseconds) {
    stream_->read_timer_armed_ = true;
    // The job only records a cancelled wait, which it does only with diagnostics on.
    start_timer_on_strand(
        stream_->read_timer_, milliseconds,
        [self = this->shared_from_this()](TimerError error) { self->handle_timer(error); }, !diagnostics_);
}

template <class Socket>
bool Session<Socket>::reserve_received(std::size_t total, std::shared_ptr<IRequest> const& request,
                                       std::function<void()> resume) {
    if (received_held_ == 0 && total <= kUnchargedReceiveBytes) return true;
    // A WebSocket message is charged for what its decode and its answer will hold beside its text.
    if (websocket_role() != nullptr) {
        total = total > std::numeric_limits<std::size_t>::max() / kMessageChargePerByte
                    ? std::numeric_limits<std::size_t>::max()
                    : total * kMessageChargePerByte;
    }
    if (total <= received_held_) return true;
    int64_t const configured = settings()->max_receive_memory;
    auto const waker = [weak = this->weak_from_this()] {
        auto const self = weak.lock();
        if (!self) return;
        self->post([self] {
            std::function<void()> resume_now = std::move(self->received_resume_);
            self->received_resume_ = nullptr;
            // The silence while it waited was the server's doing: a ping wait that ends before the first read
            // after the wait completes must not take the peer for gone, and a body's time runs anew.
            if (resume_now && self->websocket_role() != nullptr) self->websocket_session_->note_heard();
            if (resume_now && self->stream_->request_deadline_.phase() == RequestDeadline::Phase::Body) {
                self->stream_->request_deadline_.begin_body(RequestDeadline::now_ms(), self->bytes_received());
            }
            SessionState const state = self->state_.load();
            if (resume_now && !is_ending(state)) resume_now();
        });
    };
    // The resumption only ever runs from the waker's step, which holds the connection. It is kept before the
    // reservation: a release on another thread may run the waker before reserve returns.
    received_resume_ = std::move(resume);
    int64_t const limit = configured > 0 ? configured : -1;
    // What the connection holds counts too: the message alone must fit the whole budget.
    ReceiveGrant const grant = limit >= 0 && total > static_cast<uint64_t>(limit)
                                   ? ReceiveGrant::Refused
                                   : receive_budget().reserve(total - received_held_, limit, waker);
    switch (grant) {
    case ReceiveGrant::Granted:
        received_resume_ = nullptr;
        received_held_ = total;
        return true;
    case ReceiveGrant::Waiting: diag("Session::reserve_received waits for the budget"); return false;
    case ReceiveGrant::Refused: break;
    }
    received_resume_ = nullptr;
    diag("Session::reserve_received larger than the budget");
    if (websocket_role() == nullptr) {
        send_status(request, 413, true, std::nullopt, std::nullopt);
        return false;
    }
    SessionState const state = state_.load();
    if (is_ending(state)) return false;
    notify_owner(static_cast<int>(ErrorValue::UNEXPECTED));
    state_.store(SessionState::Closing);
    // 4000 + 413: the close code of a message too large.
    websocket_session_->send_close(413, kMessageTooLarge);
    return false;
}

template <class Socket>
void Session<Socket>::release_received() {
    if (received_held_ == 0) return;
    receive_budget().release(received_held_);
    received_held_ = 0;
}

template <class Socket>
bool Session<Socket>::read_body(std::shared_ptr<HttpRequest> const& request, uint64_t header_length) {
    uint64_t length = 0;
    std::string const text = request->get_header("Content-Length");
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error != std::errc() || end != text.data() + text.size()) length = 0;

    // Sign-extended, then compared without sign: a negative setting sets no limit.
    uint64_t const limit = static_cast<uint64_t>(static_cast<int64_t>(strand_settings().max_request_size));
    if (length > limit || header_length > std::numeric_limits<uint64_t>::max() - length) {
        send_status(request, 413, true, std::nullopt, std::nullopt);
        return true;
    }
    uint64_t const expected = header_length + length;
    uint64_t const received = request->transferred();
    if (received >= expected) return false;
    std::vector<uint8_t>& body = request->data();
    if (received > header_length) {
        body.resize(static_cast<std::size_t>(received - header_length));
    } else {
        body.clear();
    }
    request->set_state(HttpRequestState::Body);
    read(request, ReadMode::Body, ReadOffset::End, expected - received);
    return true;
}

template <class Socket>
void Session<Socket>::handle_body(boost::system::error_code const& error, std::size_t count,
                                  std::shared_ptr<HttpRequest> request) {
    stream_->add_received(count);
    stream_->request_deadline_.set_in_flight(0);
    if (!error) {
        if (state_.load() == SessionState::Terminated) return;
        request->add_transferred(count);
        std::shared_ptr<HttpSession<Socket>> const http = http_role();
        if (!http) return;
        std::optional<OrvixSrv::FileFacts> const found = http->take_body_facts();
        if (request->uri_text().starts_with("/Config/ExtensionData/")) {
            http->handle_direct(std::move(request));
        } else {
            http->handle_data(std::move(request), next_request_number(), std::nullopt, found);
        }
        return;
    }
    Log(Severity::Warning, "SESSION_ERROR_DISCONNECT", kServerDomain) << internal_ << socket_id() << error.value();
    diag_error("Session::handle_data", error);
    begin_terminate_error(error);
}

// ---- Writing

namespace write_detail {

// Whether the process ignored SIGPIPE before its first file went out. A program that ignores it does so where
// it starts and never restores it; one that does not (a test, an embedding host) keeps the guarded call below.
inline bool pipe_signal_ignored() {
    static bool const ignored = [] {
        struct sigaction current {};
        return ::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
    }();
    return ignored;
}

// One sendfile call from `file` at `position` to the socket. A peer that has closed makes the call fail with
// EPIPE and raise SIGPIPE, which no flag of this call suppresses (as MSG_NOSIGNAL does for send): unless the
// process ignores the signal, it is blocked on this thread for the call and a pending one taken back, so that
// it never ends the process. The two mask changes are two system calls per piece, hence the check.
inline ssize_t send_file_bytes(int socket, int file, off_t position, std::size_t count) {
    if (pipe_signal_ignored()) return ::sendfile(socket, file, &position, count);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t const written = ::sendfile(socket, file, &position, count);
    int const failure = errno;
    if (written < 0 && failure == EPIPE) {
        timespec const no_wait{};
        while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == -1 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = failure;
    return written;
}

}  // namespace write_detail

template <class Socket>
void Session<Socket>::write(WriteQueueItem item) {
    if (state_.load() == SessionState::Terminated) return;
    std::size_t queued = 0;
    {
        OrvixSrv::MutexLock const lock(stream_->write_mutex_);
        // Read again under the lock: an item appended after the termination emptied the queue would keep its
        // request, and with it the connection, alive for ever.
        if (state_.load() == SessionState::Terminated) return;
        // The close decision of an answer is the one in force when it was queued: a closing answer made
        // while an earlier one is still being written must not end the connection before it goes out.
        item.queued_flags = flags_.load();
        queued = stream_->write_queue_.size();
        if (queued < kMaxQueuedWrites) stream_->write_queue_.push_back(item);
    }
    if (queued >= kMaxQueuedWrites) {
        // Dropping an answer silently would leave the client waiting for it for ever: the connection ends.
        diag_write("Session::write error: queue full", item);
        log_refusal(command_host_, remote_address().name(), "SESSION_ERROR_QUEUE_FULL", {internal_, socket_id()});
        begin_terminate();
        return;
    }
    if (queued > 0) {
        diag_write("Session::write delay", item);
        return;
    }
    diag_write("Session::write", item);
    // On the strand the write starts at once; no other write can be in flight, as the queue held none. A
    // WebSocket frame is complete once queued, and so is an HTTP part: its sender rendered it before it
    // queued it, and the strand's handler that queued it changes none of its bytes after.
    if (stream_->strand_.running_in_this_thread()) {
        queue_write(std::move(item));
        return;
    }
    post([self = this->shared_from_this(), item = std::move(item)] { self->queue_write(item); });
}

template <class Socket>
void Session<Socket>::queue_write(WriteQueueItem item) {
    diag_write("Session::queue_write", item);
    std::vector<uint8_t>& bytes = write_buffer(item);
    std::span<uint8_t const> const tail = write_tail(item);
    // One write for both: the head and a shared body behind it leave in the same system call.
    std::array<boost::asio::const_buffer, 2> const buffers{boost::asio::buffer(bytes),
                                                           boost::asio::buffer(tail.data(), tail.size())};
    // A piece of a file follows the head straight from the file, once the head is out.
    std::optional<OrvixSrv::IActiveFile::FilePiece> piece;
    if constexpr (std::is_same_v<Socket, PlainSocket>) {
        if (item.part == WritePart::Header && !item.request->is_websocket()) {
            if (auto const* found = static_cast<HttpRequest const&>(*item.request).file_piece()) piece = *found;
        }
        if (piece && piece->count > 0 && !bytes.empty() && tail.empty()) {
            // The head waits in the socket (MSG_MORE) for the file's bytes, so that both leave in one segment
            // instead of a short one that the client has to take on its own.
            socket().async_send(
                boost::asio::buffer(bytes), MSG_MORE,
                boost::asio::bind_executor(stream_->strand_, [self = this->shared_from_this(), request = item.request,
                                                              queued_flags = item.queued_flags,
                                                              piece](boost::system::error_code const& error,
                                                                     std::size_t count) {
                    auto http = std::static_pointer_cast<HttpRequest>(request);
                    std::vector<uint8_t> const& head = http->header_buffer();
                    if (error || count >= head.size()) {
                        if (error) {
                            self->handle_write(error, request, count, queued_flags);
                        } else {
                            self->send_file_piece(std::move(http), *piece, count, queued_flags);
                        }
                        return;
                    }
                    // The rest of a head that did not fit at once.
                    boost::asio::async_write(
                        self->socket(), boost::asio::buffer(head.data() + count, head.size() - count),
                        boost::asio::bind_executor(
                            self->stream_->strand_, [self, http, queued_flags, piece, count](
                                                        boost::system::error_code const& rest_error, std::size_t rest) {
                                if (rest_error) {
                                    self->handle_write(rest_error, http, count + rest, queued_flags);
                                } else {
                                    self->send_file_piece(http, *piece, count + rest, queued_flags);
                                }
                            }));
                }));
            return;
        }
    }
    boost::asio::async_write(
        socket(), buffers,
        boost::asio::bind_executor(stream_->strand_, [self = this->shared_from_this(), request = item.request,
                                                      queued_flags = item.queued_flags, piece](
                                                         boost::system::error_code const& error, std::size_t count) {
            if (!error && piece) {
                self->send_file_piece(std::static_pointer_cast<HttpRequest>(request), *piece, count, queued_flags);
                return;
            }
            self->handle_write(error, request, count, queued_flags);
        }));
}

template <class Socket>
void Session<Socket>::send_file_piece(std::shared_ptr<HttpRequest> http, OrvixSrv::IActiveFile::FilePiece piece,
                                      uint64_t sent, uint32_t queued_flags) {
    if constexpr (std::is_same_v<Socket, PlainSocket>) {
        // The socket is in non-blocking mode since its first asynchronous operation: a full send buffer
        // stops the loop, and the rest goes on once the socket takes bytes again.
        int const socket_handle = stream_->tcp_socket().native_handle();
        constexpr int64_t kLargestCall = int64_t{1} << 30;
        while (piece.count > 0) {
            off_t position = static_cast<off_t>(piece.position);
            ssize_t const written = write_detail::send_file_bytes(
                socket_handle, piece.handle, position, static_cast<std::size_t>(std::min(piece.count, kLargestCall)));
            if (written > 0) {
                piece.position += written;
                piece.count -= written;
                sent += static_cast<uint64_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                stream_->tcp_socket().async_wait(
                    tcp::socket::wait_write,
                    boost::asio::bind_executor(stream_->strand_,
                                               [self = this->shared_from_this(), http, piece, sent,
                                                queued_flags](boost::system::error_code const& error) {
                                                   if (error) {
                                                       self->handle_write(error, http, sent, queued_flags);
                                                   } else {
                                                       self->send_file_piece(http, piece, sent, queued_flags);
                                                   }
                                               }));
                return;
            }
            // Nothing sent: the file ended before the piece (it was cut short since), or the socket failed.
            // The message cannot be completed, and the connection ends with it.
            boost::system::error_code const error =
                written == 0 ? boost::system::error_code(boost::asio::error::eof)
                             : boost::system::error_code(errno, boost::system::system_category());
            handle_write(error, http, sent, queued_flags);
            return;
        }
    }
    handle_write(boost::system::error_code(), http, sent, queued_flags);
}

template <class Socket>
void Session<Socket>::handle_write(boost::system::error_code const& error, std::shared_ptr<IRequest> request,
                                   uint64_t count, uint32_t queued_flags) {
    stream_->add_sent(count);
    bool const terminated = state_.load() == SessionState::Terminated;
    std::shared_ptr<HttpRequest> const http =
        request && !request->is_websocket() ? std::static_pointer_cast<HttpRequest>(request) : nullptr;

    if (http && !terminated) {
        // The text is built only when it is recorded: this runs for every write of every answer.
        if (diagnostics_) {
            diag("Session::handle_write received " + std::to_string(count) + " bytes, request_state is " +
                 std::to_string(static_cast<uint32_t>(http->state())));
        }
        if (http->result() == 100) {
            // An interim answer: the request it belongs to is still being read, and its final answer
            // decides what follows.
        } else if (http->result() == 101) {
            if (session_listener_ != nullptr) session_listener_->on_create_websocket(make_context());
            post([self = this->shared_from_this()] { self->read(nullptr, ReadMode::Frame, ReadOffset::Begin, 2); });
            if (read_hook_) read_hook_();
        } else {
            http->on_write_complete(error);
            if (!error) {
                HttpRequestState const sent = http->state();
                uint32_t const request_flags = http->flags();
                bool const last = (request_flags & HttpRequestFlag::FinalChunk) != 0 &&
                                  (request_flags & (HttpRequestFlag::Chunked | HttpRequestFlag::SingleBuffer)) != 0;
                // The bytes behind a request travel with it; its answer's last part starts their parse.
                std::shared_ptr<HttpRequest> following = http->following_request();
                if (!following && last && http->answered_request() && !http->answered_request()->is_websocket()) {
                    following = std::static_pointer_cast<HttpRequest>(http->answered_request())->following_request();
                }
                uint32_t const flags = queued_flags;
                bool keep_alive = (flags & SessionFlag::KeepAlive) != 0 && (flags & SessionFlag::Close) == 0;
                // The listener's closing mark ends the connection after the answer in flight, unless more
                // are queued behind it; they go out first.
                uint32_t const now = flags_.load();
                if (keep_alive && (now & SessionFlag::KeepAliveFinal) != 0 && (now & SessionFlag::Close) != 0) {
                    OrvixSrv::MutexLock const lock(stream_->write_mutex_);
                    keep_alive = stream_->write_queue_.size() > 1;
                }
                // A connection that closes after this answer serves nothing that came behind it.
                bool const has_following =
                    keep_alive && following && following->pipelining() && !following->data().empty();
                if (sent == HttpRequestState::Body && !last && !http->listener_callback()) {
                    if (!http->send()) {
                        diag("Session::handle_write Write failed");
                        begin_terminate();
                        return;
                    }
                }
                if (sent == HttpRequestState::Body || last) {
                    if (last && !has_following && !keep_alive) {
                        diag("Session::handle_write HTTP CLOSING");
                        begin_terminate_error(error);
                    } else {
                        if ((flags & SessionFlag::KeepAlive) != 0) restart_idle_timer(TimerError::Expired);
                        if (has_following) {
                            following->set_pipelining(false);
                            following->set_flags(0);
                            following->set_transferred(following->data().size());
                            post([self = this->shared_from_this(), following] {
                                if (auto const role = self->http_role()) {
                                    role->parse_header(boost::system::error_code(), following, 0);
                                }
                            });
                        } else if (sent == HttpRequestState::Idle) {
                            // A complete last part without a request behind it: the next head is read
                            // here, or a kept-alive connection would wait for nothing. This runs on the
                            // strand, and a read never completes inside the call that starts it.
                            read(nullptr, ReadMode::Header, ReadOffset::Begin,
                                 static_cast<uint32_t>(strand_settings().max_http_header_size));
                        }
                    }
                } else if (sent == HttpRequestState::Idle) {
                    if (!keep_alive) {
                        diag("Session::handle_write HTTP CLOSING (no keep-alive)");
                        begin_terminate_error(error);
                    } else {
                        read(nullptr, ReadMode::Header, ReadOffset::Begin,
                             static_cast<uint32_t>(strand_settings().max_http_header_size));
                    }
                }
            }
        }
    } else if (request && request->is_websocket()) {
        auto const message = std::static_pointer_cast<WebSocketRequest>(request);
        diag("Session::handle_write received " + std::to_string(count) + " bytes, close is " +
             (message->close() ? "true" : "false"));
        if (message->close()) {
            state_.store(SessionState::Closing);
            WebSocketSession<Socket>* const role = websocket_role();
            if (role != nullptr && role->peer_closed()) {
                // The frame answered the peer's close: both have been sent, so the TCP connection ends at
                // once, and the peer, which waits for the server's end, is not kept waiting.
                begin_terminate();
            } else {
                // A close the server began waits this long for the peer's reply, which ends it sooner.
                bool const started =
                    start_timer_on_strand(stream_->close_timer_, WebSocketSession<Socket>::kCloseDelayMs,
                                          [self = this->shared_from_this()](TimerError timer) {
                                              if (timer == TimerError::Aborted) {
                                                  self->begin_terminate_error(boost::asio::error::operation_aborted);
                                              } else {
                                                  self->begin_terminate();
                                              }
                                          });
                if (!started) begin_terminate();
            }
        }
    }

    // A part that the end of the connection cut off; after the last part the listener has nothing to hear.
    if (http && state_.load() == SessionState::Terminated && http->listener_callback() &&
        (http->flags() & HttpRequestFlag::FinalChunk) == 0) {
        http->listener_callback()->cancel();
    }

    if (state_.load() != SessionState::Terminated) {
        std::optional<WriteQueueItem> next;
        {
            OrvixSrv::MutexLock const lock(stream_->write_mutex_);
            if (!stream_->write_queue_.empty()) stream_->write_queue_.pop_front();
            if (!stream_->write_queue_.empty()) next = stream_->write_queue_.front();
        }
        if (next) queue_write(*next);
    }
    if (error) {
        diag_error("Session::handle_write", error);
        begin_terminate_error(error);
    }
}

// ---- Answers

template <class Socket>
std::shared_ptr<HttpRequest> Session<Socket>::make_response(uint32_t flags, std::shared_ptr<IRequest> answered) {
    auto self = this->shared_from_this();
    auto response = std::make_shared<HttpRequest>(
        flags, [self](WriteQueueItem item) { self->write(std::move(item)); }, self, dump_limit_.load(), nullptr);
    response->set_answered_request(std::move(answered));
    return response;
}

template <class Socket>
void Session<Socket>::exchange_flags(uint32_t set, uint32_t clear) {
    uint32_t current = flags_.load();
    while (!flags_.compare_exchange_weak(current, (current | set) & ~clear)) {}
}

// ---- Diagnostics

template <class Socket>
void Session<Socket>::log_http_call(HttpRequest const& request) {
    if (command_host_ != nullptr && !command_host_->takes_session_diagnostics()) return;
    Log(Severity::Diagnostics, "SESSION_HTTP_CALL", kServerDomain) << internal_ << socket_id() << request.uri_text();
}

// One entry per WebSocket message: built only when something takes session diagnostics, which the host
// would otherwise drop after the entry was made.
template <class Socket>
void Session<Socket>::log_websocket_call() {
    if (command_host_ != nullptr && !command_host_->takes_session_diagnostics()) return;
    Log(Severity::Diagnostics, "SESSION_WEBSOCKET_CALL", kServerDomain) << internal_ << socket_id();
}

template <class Socket>
void Session<Socket>::diag(std::string_view label, std::string_view mark) {
    if (!diagnostics_) return;
    std::shared_ptr<WebServerSettings const> const current = settings();
    log_session_diag(internal_, socket_id(),
                     diag_text(socket_id(), *current, label, "session", internal_, diag_area(*current)));
    if (!mark.empty()) {
        OrvixSrv::MutexLock const lock(timing_mutex_);
        timing_marks_.emplace_back(std::string(mark));
    }
}

template <class Socket>
void Session<Socket>::diag_request(std::string_view label, std::shared_ptr<IRequest> const& request) {
    if (!diagnostics_) return;
    diag(describe_request(label, request.get()));
}

template <class Socket>
void Session<Socket>::diag_write(std::string_view label, WriteQueueItem const& item) {
    if (!diagnostics_) return;
    diag(describe_write(label, item));
}

template <class Socket>
void Session<Socket>::diag_error(std::string_view label, boost::system::error_code const& error) {
    if (!diagnostics_) return;
    diag(describe_error(label, error));
}

template <class Socket>
void Session<Socket>::diag_status(std::string_view label, uint32_t status) {
    if (!diagnostics_) return;
    diag(describe_status(label, status));
}

template <class Socket>
void Session<Socket>::diag_timer(std::string_view label, TimerError error) {
    if (!diagnostics_) return;
    diag(describe_timer(label, error));
}

template <class Socket>
void Session<Socket>::diag_websocket_error(std::string_view label, WebSocketResult result,
                                           std::shared_ptr<IRequest> const& request) {
    if (!diagnostics_) return;
    diag(describe_websocket_error(label, result, request.get()));
}

template <class Socket>
std::vector<TimingMark> Session<Socket>::timing_marks() const {
    OrvixSrv::MutexLock const lock(timing_mutex_);
    return timing_marks_;
}

template <class Socket>
void Session<Socket>::post(std::function<void()> step) {
    boost::asio::post(stream_->strand_, std::move(step));
}

template <class Socket>
void Session<Socket>::defer(std::function<void()> step) {
    boost::asio::defer(stream_->strand_, std::move(step));
}

}  // namespace OrvixWebSrv

// Request heads and bodies, the provisional request handling, the answer side and the WebSocket side, each in
// one file.
#include "session_browser_gates.h"
#include "session_http_exchange.h"
#include "session_http_response.h"
#include "session_request_parsing.h"
#include "session_websocket.h"
#include "websocket_session_impl.h"
