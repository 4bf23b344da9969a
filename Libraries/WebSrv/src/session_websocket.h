#pragma once

// The connection's WebSocket side: the upgrade of an accepted connection and of an outgoing one, the
// handling of every complete message (pings, pongs, closes, failures and the requests), the immediate
// answers, pongs and close frames, and the encoding of a finished request as a text message. Requests are
// read and answered through the settings' request codec, which alone knows their form. Included by
// session_impl.h only.
//
// The frames themselves are the message object's (WebSocketRequest): it reads headers and payloads as they
// arrive, issues the next read itself and records the close code of a broken frame. A frame that broke the
// protocol leaves the stream at a place where no next header can be found, so every such failure closes
// the connection with that code; only an oversized first frame, whose length is known, is skipped.

#include <string_view>

#include "Helper/base64.h"
#include "Helper/secure_random.h"
#include "OrvixSrv/Listeners.h"
#include "WebSrv/command_host.h"
#include "WebSrv/internal_ext_host.h"
#include "WebSrv/request_codec.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace websocket_texts {

inline constexpr char kClosedByClient[] = "Closed by client";
inline constexpr char kInvalidOpcodeError[] = "WebSocket Error: Invalid OpCode";
inline constexpr char kInvalidDataError[] = "WebSocket Error: Invalid Data";
inline constexpr char kNoRandomBytes[] = "Session::upgrade_to_websocket Unable to generate secure random bytes";
// The offer of an outgoing connection, in the order its peers have always seen. Every message is inflated
// with a fresh state, so the peer is asked to keep no context between its messages either: a peer that did
// would send a second message that cannot be inflated.
inline constexpr char kClientLanguages[] = "en-US,en;q=0.8,de;q=0.6,fil;q=0.4";
inline constexpr char kClientExtensions[] = "permessage-deflate; server_no_context_takeover; client_max_window_bits";
// Bytes of the random key of an outgoing upgrade.
inline constexpr std::size_t kUpgradeKeyBytes = 16;
// Close statuses a peer sends when it closes on purpose: the server's own range.
inline constexpr uint16_t kOwnCloseFirst = 4000;
inline constexpr uint16_t kOwnCloseLast = 4999;

}  // namespace websocket_texts

template <class Socket>
std::shared_ptr<WebSocketRequest> Session<Socket>::make_websocket_message(MessageNumber number) {
    auto self = this->shared_from_this();
    auto message = std::make_shared<WebSocketRequest>(
        &websocket_context_,
        [weak = this->weak_from_this()](std::shared_ptr<IRequest> request, ReadMode mode, ReadOffset offset,
                                        std::size_t size) {
            if (auto const owner = weak.lock()) owner->read(std::move(request), mode, offset, size);
        },
        [self](WriteQueueItem item) { self->write(std::move(item)); }, self, settings()->recording_message_max_length);
    if (number == MessageNumber::Next) message->set_identifier(next_request_number());
    return message;
}

template <class Socket>
bool Session<Socket>::connect_websocket(std::shared_ptr<HttpRequest> const& request,
                                        std::shared_ptr<HttpRequest> const& response, RequestClass classification) {
    if (classification == RequestClass::Preflight) {
        response->set_state(HttpRequestState::Header);
        post([response] { response->send(); });
        return true;
    }
    if (classification != RequestClass::WebSocketUpgrade) return false;
    if (parsing::is_http_1_0(*request)) {
        send_status(request, 426, false, std::nullopt, std::nullopt);
        return true;
    }
    websocket_context_.handshake(*request, *response);
    if (response->result() != 101) {
        // A refused upgrade stays an HTTP exchange: frames read after it would be the client's next request
        // read as frames, so the connection ends with the answer.
        send_status(request, 400, true, std::nullopt, std::nullopt);
        return true;
    }
    switch_to_websocket();
    response->set_identifier(request->identifier());
    response->set_state(HttpRequestState::Header);
    post([response] { response->send(); });
    return true;
}

template <class Socket>
void Session<Socket>::switch_to_websocket() {
    // Made whole before it is published: a thread that sees the role sees it built.
    websocket_session_ = std::make_unique<WebSocketSession<Socket>>(*this, *stream_);
    websocket_role_.store(websocket_session_.get(), std::memory_order_release);
    state_.store(SessionState::WebSocketOpening);
    // The switch runs inside a step of the HTTP role (the answer to an upgrade request, or the check of the
    // 101 an outgoing connection got); the role goes once that step has returned.
    post([self = this->shared_from_this()] { self->release_http_role(); });
    Log(Severity::Diagnostics, "SESSION_WEBSOCKET_CONNECT", kServerDomain) << internal_ << socket_id();
}

template <class Socket>
void Session<Socket>::release_http_role() {
    std::shared_ptr<HttpSession<Socket>> released;
    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        released = std::move(http_session_);
    }
    // An answer thread that still holds the role ends it; otherwise it ends here, outside the lock.
}

template <class Socket>
void Session<Socket>::upgrade_to_websocket(std::string const& host_text, std::string const& target) {
    using namespace websocket_texts;
    if (websocket_role() != nullptr) return;
    std::optional<std::vector<uint8_t>> const key = OrvixSrv::SSL::random_bytes(kUpgradeKeyBytes);
    if (!key) {
        diag(kNoRandomBytes);
        begin_terminate();
        return;
    }
    auto upgrade = make_response(0, nullptr);
    upgrade->set_identifier(next_request_number());
    upgrade->add_header("Host", host_text, HeaderMode::Append);
    upgrade->add_header(kConnection, "Upgrade", HeaderMode::Append);
    upgrade->add_header("Cache-Control", "no-store", HeaderMode::Append);
    upgrade->add_header("DNT", "1", HeaderMode::Append);
    if (settings()->permessage_deflate_enabled) {
        upgrade->add_header("Accept-Encoding", "deflate", HeaderMode::Append);
        upgrade->add_header("Sec-Websocket-Extensions", kClientExtensions, HeaderMode::Append);
    }
    upgrade->add_header("Accept-Language", kClientLanguages, HeaderMode::Append);
    upgrade->add_header(kUpgrade, kWebSocketUpgrade, HeaderMode::Append);
    upgrade->add_header("Sec-Websocket-Version", "13", HeaderMode::Append);
    upgrade->add_header("Sec-Websocket-Key", OrvixSrv::Encoding::base64_encode(*key), HeaderMode::Append);
    upgrade->set_method("get");
    upgrade->set_uri(target);
    upgrade->set_result(200);
    upgrade->set_state(HttpRequestState::Header);
    // Once it is written the write completion reads the answer's head, and check_method takes the 101 over.
    post([upgrade] { upgrade->send(); });
}

template <class Socket>
void Session<Socket>::handle_websocket(boost::system::error_code const&, std::shared_ptr<IRequest> request,
                                       std::size_t count) {
    diag("Session::handle_websocket", "handle_websocket");
    if (!request || !request->is_websocket()) {
        // A read of the HTTP exchange that completed after the switch: its bytes belong to no frame.
        diag("Session::handle_websocket stray read");
        begin_terminate();
        return;
    }
    auto const message = std::static_pointer_cast<WebSocketRequest>(request);
    message->add_received(count);
    websocket_session_->note_heard();
    std::shared_ptr<WebServerSettings const> const current = settings();
    int64_t const keep_alive_ms = milliseconds_of(current->keep_alive);
    int32_t const max_request_size = current->max_request_size;
    if (state_.load() == SessionState::WebSocketOpening) {
        state_.store(SessionState::Open);
        start_timer_on_strand(stream_->idle_timer_, keep_alive_ms,
                              [self = this->shared_from_this()](TimerError error) { self->restart_idle_timer(error); });
    }
    RequestResult const result = message->on_read(count, max_request_size);
    switch (result) {
    case RequestResult::NoError: return;
    case RequestResult::ControlFrame:
        // A ping, pong or close between the fragments of a message; the message goes on reading.
        log_websocket_call();
        handle_websocket_message(message->take_control_frame());
        return;
    case RequestResult::FinalFrame:
        log_websocket_call();
        WebSocketRequest::unmask_payload(message->data(), message->header_view(), message->payload_offset());
        message->set_state(ReceiveState::Fin);
        handle_websocket_message(message);
        // A decoded request took the message's charge with it, to its answer; whatever else the message
        // was, its bytes go with this step.
        release_received();
        return;
    default: break;
    }
    // The message is dropped, whether its frame is skipped or the connection ends.
    release_received();
    notify_owner(static_cast<int>(ErrorValue::UNEXPECTED));
    if (result == RequestResult::MaxRequestSize && message->failure_code() == 0) {
        // Nothing of the message was gathered: the frame's payload is being skipped and the connection goes
        // on (handle_skip answers once it is gone).
        diag("Session::handle_websocket Max request size");
        return;
    }
    diag_websocket_error("Session::handle_websocket", result, message);
    if (message->failure_code() != 0) {
        websocket_session_->close_failed(*message);
        return;
    }
    // A failure without a close code leaves the stream where the next frame starts: a JSON error answer.
    switch (result) {
    case RequestResult::InvalidOpcode:
        send_websocket_error(ErrorValue::UNEXPECTED, websocket_texts::kInvalidOpcodeError);
        break;
    case RequestResult::InvalidData:
        send_websocket_error(ErrorValue::UNEXPECTED, websocket_texts::kInvalidDataError);
        break;
    case RequestResult::InvalidCache: send_websocket_error(ErrorValue::CACHE, parsing::kWebSocketError); break;
    default: send_websocket_error(ErrorValue::UNEXPECTED, parsing::kWebSocketError); break;
    }
}

template <class Socket>
void Session<Socket>::handle_websocket_message(std::shared_ptr<WebSocketRequest> message) {
    using namespace websocket_texts;
    if (!message) return;
    uint8_t const opcode = message->message_opcode();
    if (opcode == Opcode::Pong) diag("Session::handle_websocket process Final frame");
    RequestResult const processed = message->finish_message();
    if (opcode != Opcode::Pong) {
        diag(std::string("Session::handle_websocket process ") + websocket_result_name(processed));
    }
    SessionState const state = state_.load();
    if (processed == RequestResult::ConnectionClosed) {
        ErrorValue code = ErrorValue::UNEXPECTED;
        uint16_t const status = message->close_code();
        if (opcode == Opcode::Close && message->data().size() >= 2 && status >= kOwnCloseFirst &&
            status <= kOwnCloseLast) {
            code = ErrorValue::SUCCESS;
        }
        notify_owner(static_cast<int>(code));
        if (is_ending(state)) {
            diag("Session::handle_header received client close");
            begin_terminate();
        } else {
            state_.store(SessionState::Closing);
            websocket_session_->note_peer_closed();
            websocket_session_->send_close(200, kClosedByClient);
        }
        return;
    }
    if (is_ending(state)) {
        notify_owner(static_cast<int>(ErrorValue::UNEXPECTED));
        diag("Session::handle_header no new connections allowed");
        return;
    }
    if (processed != RequestResult::NoError) {
        notify_owner(static_cast<int>(ErrorValue::UNEXPECTED));
        if (message->failure_code() != 0) {
            websocket_session_->close_failed(*message);
        } else {
            state_.store(SessionState::Closing);
            websocket_session_->send_close(400, websocket_result_name(processed));
        }
        return;
    }
    switch (opcode) {
    case Opcode::Ping: websocket_session_->send_pong(message->data()); return;
    case Opcode::Pong:
        start_timer_on_strand(stream_->idle_timer_, milliseconds_of(settings()->keep_alive),
                              [self = this->shared_from_this()](TimerError error) { self->restart_idle_timer(error); });
        return;
    case Opcode::Text: handle_websocket_request(*message); return;
    default: return;
    }
}

template <class Socket>
void Session<Socket>::handle_websocket_request(WebSocketRequest& message) {
    diag("Session::handle_websocket decoding", "decode_websocket");
    std::vector<uint8_t> const& payload = message.data();
    std::string_view const text(reinterpret_cast<char const*>(payload.data()), payload.size());
    if (message_hook_) {
        // The zero byte behind the text is no part of it.
        message_hook_(std::string(text.substr(0, text.empty() ? 0 : text.size() - 1)), ErrorValue::SUCCESS);
        return;
    }
    std::shared_ptr<OrvixSrv::IRequestCodec const> const codec = settings()->request_codec;
    if (codec == nullptr) return;
    std::shared_ptr<OrvixSrv::RequestData> request;
    OrvixSrv::ClientInfo client;
    OrvixSrv::Session decoded;
    std::string own_id;
    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        client = stream_->client_info_;
        decoded = stream_->session_;
        own_id = stream_->session_.id();
    }
    ErrorValue const decoded_result =
        codec->decode(text, decoded, command_host_ != nullptr ? command_host_->symbol_storage() : nullptr, request);
    if (request_hook_ && settings()->outgoing) {
        // What the peer of an outgoing connection sends are the answers to this server's own requests, in
        // sessions of the peer's store: none is bound here or counted against the peer, and one that does not
        // decode goes to the owner, who waits for it, never back to the peer, who would answer that again.
        request_hook_(request, ErrorValue::SUCCESS);
        return;
    }
    // What the decode holds stays charged while the request lives, and its answer takes the charge on until
    // it is written, on whichever path it is given.
    if (received_held_ > 0 && request) request = charge_receive(std::move(request), std::exchange(received_held_, 0));
    bool const own_session = own_id == decoded.id();
    if (request_hook_ && own_session) codec->set_session_id(*request, decoded.id());

    // The decoded session becomes the connection's only once the session manager has bound it: a client
    // that names an id the store does not hold must not make the connection carry it.
    std::string bound_id;
    bool timed_out = false;
    if (decoded_result == ErrorValue::SUCCESS && own_session) {
        ErrorValue const prepared =
            command_host_ != nullptr ? command_host_->prepare_login_session(decoded, client) : ErrorValue::UNEXPECTED;
        if (prepared == ErrorValue::SUCCESS) {
            set_session(decoded);
            bound_id = decoded.id();
        } else if (prepared == ErrorValue::SESSION_TIMEOUT) {
            // The connection's session timed out (an auto logoff): the store told it once, and the binding
            // left a new guest session in its place. The connection goes on as that guest, and this request
            // is answered with the time-out instead of running as the guest unawares.
            set_session(decoded);
            timed_out = true;
        }
    } else if (command_host_ != nullptr) {
        command_host_->update_session_record(decoded, client);
    }
    if (decoded_result != ErrorValue::SUCCESS || timed_out) {
        codec->set_error(*request, timed_out ? ErrorValue::SESSION_TIMEOUT : decoded_result, nullptr);
        answer_request(request);
        return;
    }

    OrvixSrv::ResultPair entry(ErrorValue::SUCCESS);
    if (!internal_ && internal_host_ != nullptr) {
        entry = internal_host_->check_flood_protection(remote_address().name(), std::nullopt,
                                                       codec->request_type(*request));
    }
    ErrorValue executed = ErrorValue::SUCCESS;
    if (entry.result() == ErrorValue::SUCCESS) {
        if (request_hook_) {
            executed = request_hook_(request, ErrorValue::SUCCESS);
        } else if (command_host_ != nullptr) {
            OrvixSrv::ResultPair preprocessed(ErrorValue::SUCCESS);
            entry = command_host_->preprocess_request(preprocessed, this->shared_from_this(), request, decoded);
            ErrorValue const result = entry.result();
            if (result == ErrorValue::SUCCESS || result == ErrorValue::NO_LOGIN_DATA ||
                result == ErrorValue::AUTH_FAILED) {
                // The request entry binds on success; a request that goes on without its login keeps the
                // connection's session unless this request bound that very id above.
                if (result == ErrorValue::SUCCESS || (!bound_id.empty() && bound_id == decoded.id())) {
                    set_session(decoded);
                }
                entry = OrvixSrv::ResultPair(ErrorValue::SUCCESS);
                diag("Session::handle_websocket processing", "process_websocket");
                executed = command_host_->execute_request(this->shared_from_this(), request, pool_);
            }
        }
    }
    if (entry.result() != ErrorValue::SUCCESS || executed != ErrorValue::SUCCESS) {
        codec->set_error(*request, entry.result() != ErrorValue::SUCCESS ? entry.result() : executed, entry.text());
        answer_request(request);
    }
}

template <class Socket>
void Session<Socket>::answer_request(std::shared_ptr<OrvixSrv::RequestData> request) {
    std::shared_ptr<void> charge = take_receive_charge(request);
    SessionState const state = state_.load();
    if (is_ending(state)) return;
    auto answer = make_websocket_message();
    answer->hold(std::move(charge));
    process_response(*answer, *request, nullptr);
    answer->send();
}

template <class Socket>
void Session<Socket>::send_websocket_error(ErrorValue code, std::string const& text) {
    std::shared_ptr<OrvixSrv::IRequestCodec const> const codec = settings()->request_codec;
    if (codec != nullptr) {
        auto answer = make_websocket_message();
        process_response(*answer, *codec->make_error(code, text), nullptr);
        post([answer] { answer->send(); });
    }
    read(nullptr, ReadMode::Frame, ReadOffset::Begin, 2);
}

template <class Socket>
void Session<Socket>::process_response(WebSocketRequest& message, OrvixSrv::RequestData& data,
                                       OrvixSrv::AnswerOverrides const* extra) {
    message.set_state(ReceiveState::Sending);
    std::shared_ptr<OrvixSrv::IRequestCodec const> const codec = settings()->request_codec;
    if (codec != nullptr) {
        uint32_t json_flags = 0;
        OrvixSrv::Session own;
        std::string cookie_id;
        {
            OrvixSrv::MutexLock const lock(stream_->state_mutex_);
            json_flags = stream_->settings_->json_flags;
            own = stream_->session_;
            cookie_id = stream_->client_info_.cookie_id;
        }
        if (diagnostics_) {
            OrvixSrv::MutexLock const lock(timing_mutex_);
            timing_marks_.emplace_back("sending");
            for (TimingMark& mark : timing_marks_) {
                codec->add_server_timing(data, std::move(mark.name), mark.time_ns);
            }
            timing_marks_.clear();
        }
        std::string const text = codec->encode(data, own, cookie_id.c_str(), json_flags, extra,
                                               command_host_ != nullptr ? command_host_->symbol_storage() : nullptr);
        message.data().assign(text.begin(), text.end());
    }
    diag("Session::process_response");
}

}  // namespace OrvixWebSrv
