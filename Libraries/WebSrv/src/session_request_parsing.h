#pragma once

// The reading of HTTP request heads: the connection's read completion of both roles, and the HTTP role's
// header step with its checks (version, method, framing, Expect, keep-alive, encodings, the session cookie,
// the reverse-proxy header, absolute-form targets), its chunked body decoder and the two request gates
// before handling. Included by session_impl.h only.
//
// Framing is decided here for every byte that follows: a request whose length could be read two ways (two
// Content-Length headers, Content-Length beside Transfer-Encoding, a final coding other than chunked, a
// malformed chunk) is answered 400 and the connection closed, so that no byte of it is ever read as a
// request of its own, whatever a proxy in front of the server made of it.

#include <boost/asio/error.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>

#include "Helper/binary_data.h"
#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "WebSrv/command_host.h"
#include "WebSrv/request_header_helpers.h"

namespace OrvixWebSrv {

namespace parsing {

// The refusal texts of the head step.
inline constexpr char kHeaderTooLong[] = "Header Too Long";
inline constexpr char kHeaderParseError[] = "Header Parsestate Error";
inline constexpr char kInvalidTransferEncoding[] = "Invalid Transfer-Encoding";
inline constexpr char kInvalidContentLength[] = "Invalid Content Length";
inline constexpr char kInvalidRequestMethod[] = "Invalid Request Method";
inline constexpr char kSupportedVersion[] = "Supported Version HTTP 1.1";
inline constexpr char kInvalidRequestTarget[] = "Invalid Request Target";
inline constexpr char kInvalidContent[] = "Invalid Content";
// The JSON error answer once an oversized WebSocket frame has been skipped.
inline constexpr char kWebSocketError[] = "WebSocket Error";

// Request flags of the head step (the request's flag word).
inline constexpr uint32_t kPresetError = 0x80;
inline constexpr uint32_t kChunkedBody = HttpRequestFlag::SkipParse;

// A chunk-size line longer than this without its CR is refused.
inline constexpr std::size_t kMaxChunkLine = 1024;
// Hex digits of a chunk size: 16 fill 64 bits, more could only overflow.
inline constexpr std::size_t kMaxChunkDigits = 16;
// The shortest complete chunk, "0\r\n\r\n": the first read of every chunk asks for this many bytes.
inline constexpr uint64_t kShortestChunk = 5;
// The most one read of chunk data asks for.
inline constexpr uint64_t kMaxChunkRead = 65536;

inline bool is_extension_data_target(std::string_view target) {
    constexpr std::string_view kPrefix = "/Config/ExtensionData/";
    return target.size() >= kPrefix.size() && target.substr(0, kPrefix.size()) == kPrefix;
}

inline bool is_http_1_0(HttpRequest const& request) {
    return request.major_version() == 1 && request.minor_version() == 0;
}

inline std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

inline std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Every Transfer-Encoding line joined into one list, lower case: a second line must not hide a coding
// behind the first.
inline std::string transfer_codings(HttpRequest const& request) {
    std::string joined;
    for (HeaderLine const& line : request.headers()) {
        if (!OrvixSrv::Strings::iequals(line.first, "Transfer-Encoding")) continue;
        if (!joined.empty()) joined += ", ";
        joined += line.second;
    }
    return lower(std::move(joined));
}

inline std::size_t header_count(HttpRequest const& request, char const* name) {
    std::size_t count = 0;
    for (HeaderLine const& line : request.headers()) count += OrvixSrv::Strings::iequals(line.first, name) ? 1 : 0;
    return count;
}

enum class Coding { Chunked, Refused, NotImplemented };

// The coding list of a request body: chunked alone is read; chunked behind other codings is understood but
// not implemented; a list whose final coding is not chunked, or that names chunked twice, leaves the body's
// end unknown. Empty list elements are skipped.
inline Coding classify_codings(std::string_view list) {
    std::size_t chunked = 0;
    std::size_t codings = 0;
    bool last_chunked = false;
    while (true) {
        std::size_t const comma = list.find(',');
        std::string_view const item = trim(list.substr(0, comma));
        if (!item.empty()) {
            ++codings;
            last_chunked = item == "chunked";
            chunked += last_chunked ? 1 : 0;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (!last_chunked || chunked != 1) return Coding::Refused;
    return codings == 1 ? Coding::Chunked : Coding::NotImplemented;
}

inline bool is_hex(uint8_t byte) {
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
}

inline uint64_t hex_value(uint8_t byte) {
    if (byte <= '9') return byte - '0';
    if (byte <= 'F') return byte - 'A' + 10;
    return byte - 'a' + 10;
}

// The size of a chunk-size line (the bytes before its CR): 1 to 16 hex digits, optionally followed by
// chunk extensions after ';', which are not read. Anything else after the digits is refused.
inline std::optional<uint64_t> chunk_size(uint8_t const* line, std::size_t length) {
    std::size_t digits = 0;
    uint64_t size = 0;
    while (digits < length && is_hex(line[digits])) {
        if (digits == kMaxChunkDigits) return std::nullopt;
        size = size * 16 + hex_value(line[digits]);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    std::size_t at = digits;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == length) return at == digits ? std::optional<uint64_t>(size) : std::nullopt;
    if (line[at] != ';') return std::nullopt;
    for (; at < length; ++at) {
        if (line[at] < 0x20 && line[at] != '\t') return std::nullopt;
    }
    return size;
}

}  // namespace parsing

template <class Socket>
void Session<Socket>::handle_header(boost::system::error_code const& error, std::size_t count,
                                    std::shared_ptr<IRequest> request) {
    diag("Session::handle_header");
    stream_->add_received(count);
    SessionState const state = state_.load();
    if (state == SessionState::Terminated || error) {
        notify_owner(static_cast<int>(OrvixSrv::ErrorValue::UNEXPECTED));
        if (error == boost::asio::error::eof) {
            diag("Session::handle_header eof");
            if (state != SessionState::Closing) begin_terminate_error(error);
        } else if (error == boost::asio::error::operation_aborted) {
            diag("Session::handle_header operation_aborted");
            begin_terminate_error(error);
        } else if (!error) {
            diag("Session::handle_header closed");
        } else {
            diag_error("Session::handle_header", error);
            begin_terminate_error(error);
        }
        return;
    }
    refresh_settings();
    {
        OrvixSrv::MutexLock const lock(stream_->state_mutex_);
        if (stream_->client_info_.client_certificate.empty()) {
            // The IDE-mode administrator stays with Local connections that no proxy stands in front of.
            bool const ide_user =
                stream_->settings_->ide_mode && stream_->settings_->auto_login_user == kIdeAutoLoginUser;
            bool const remote =
                stream_->client_info_.behind_proxy ||
                (stream_->session_.endpoint_info() & OrvixSrv::EndpointInfo::Remote) != OrvixSrv::EndpointInfo{};
            stream_->client_info_.auto_login_user =
                ide_user && remote ? std::string() : stream_->settings_->auto_login_user;
        }
    }
    if (websocket_role() != nullptr) {
        handle_websocket(error, std::move(request), count);
        return;
    }
    if (std::shared_ptr<HttpSession<Socket>> const http = http_role()) {
        http->handle_header(std::static_pointer_cast<HttpRequest>(std::move(request)), count);
    }
}

template <class Socket>
void HttpSession<Socket>::handle_header(std::shared_ptr<HttpRequest> request, std::size_t count) {
    if (connection_.state_.load() == SessionState::Closing) {
        connection_.diag("Session::handle_header no new connections allowed");
        return;
    }
    parse_header(boost::system::error_code(), std::move(request), count);
}

template <class Socket>
void HttpSession<Socket>::parse_header(boost::system::error_code const& error, std::shared_ptr<HttpRequest> request,
                                       std::size_t count) {
    using namespace parsing;
    if (error) {
        connection_.diag_error("Session::handle_http_header", error);
        if (connection_.state_.load() != SessionState::Terminated) connection_.begin_terminate_error(error);
        return;
    }
    if (connection_.state_.load() == SessionState::Terminated) return;
    stream_.cancel_read_timer();
    // A request's first look: its first read, or the parse of bytes that came behind the one before it
    // (which arrives here without a read).
    bool const first_look = request->transferred() == 0 || count == 0;
    if (request->transferred() == 0) {
        {
            OrvixSrv::MutexLock const lock(connection_.timing_mutex_);
            connection_.timing_marks_.clear();
        }
        connection_.diag("Session::parse_header", "parse_header");
    }
    request->add_transferred(count);

    bool const chunked_mode = (request->flags() & kChunkedBody) != 0;
    ParseResult outcome = ParseResult::Complete;
    std::size_t consumed = 0;
    if (!chunked_mode) std::tie(outcome, consumed) = request->parse();
    connection_.diag_request("Session::handle_http_header", request);

    std::string const coding = transfer_codings(*request);
    bool const post = request->method() == "POST";

    // Flood protection counts a request once, at the first look at its head, not at every read of it.
    if (connection_.internal_host_ != nullptr && !connection_.internal_ && !chunked_mode && first_look) {
        OrvixSrv::ResultPair const flood = connection_.internal_host_->check_flood_protection(
            connection_.remote_address().name(), request->uri_text(), 1);
        if (flood.result() != OrvixSrv::ErrorValue::SUCCESS) {
            connection_.send_status(request, flood.result() == OrvixSrv::ErrorValue::TOO_MANY_CONNECTIONS ? 429 : 500,
                                    true, std::string(flood.text()), std::nullopt);
            return;
        }
    }

    // A whole head is served from a place in the table of sessions, which it may take from a connection
    // that has sent nothing whole; the connections that serve keep theirs.
    if (outcome == ParseResult::Complete && !chunked_mode && !connection_.take_place(request)) return;

    if (outcome != ParseResult::Incomplete && !chunked_mode && !coding.empty() &&
        request->find_header("Content-Length")) {
        connection_.send_status(request, 400, true, std::string(kInvalidTransferEncoding), std::nullopt);
        return;
    }
    if (outcome == ParseResult::Complete) {
        if (!post && !coding.empty() && !chunked_mode) {
            connection_.send_status(request, 400, true, std::string(kInvalidTransferEncoding), std::nullopt);
            return;
        }
        if ((post && !coding.empty()) || (post && chunked_mode)) {
            if (!read_chunked_body(request, coding, count)) return;
        }
    }

    WebServerSettings const& snapshot = connection_.strand_settings();
    bool const chunked_done = (request->flags() & kChunkedBody) != 0;

    // Extension-data uploads take the short path. Only a complete head takes this route. A chunked body goes
    // on chunk by chunk, each chunk a request of its own: the head was checked with the first, and each
    // further chunk is read once the one before it has been handed on.
    if (outcome == ParseResult::Complete && is_extension_data_target(request->uri_text())) {
        continue_if_expected(request);
        if (connection_.read_body(request, consumed)) return;
        if (!chunked_done) keep_direct_body(request, consumed);
        connection_.diag("Session::handle_header", "handle_header");
        if (request->identifier() == 0) request->set_identifier(connection_.next_request_number());
        if (!request->is_chunked() && prepare_request(request) != RequestCheck::Continue) return;
        std::shared_ptr<HttpRequest> const next_chunk = request->chunk_reader();
        handle_direct(std::move(request));
        if (next_chunk) read_next_chunk(next_chunk);
        return;
    }

    if (check_expectation(request, false)) return;
    uint64_t const limit = static_cast<uint32_t>(snapshot.max_http_header_size);
    uint64_t const received = request->transferred();
    if (outcome == ParseResult::Incomplete && received >= limit) {
        connection_.send_status(request, 400, true, std::string(kHeaderTooLong), std::nullopt);
        return;
    }
    if (outcome == ParseResult::Bad) {
        connection_.send_status(request, 400, true, std::string(kHeaderParseError), std::nullopt);
        return;
    }
    if (outcome == ParseResult::Incomplete) {
        // Once a head has begun, it must be whole within the socket time-out of its first byte, or it is
        // answered 408; the keep-alive wait, which began before it, must not close the connection under it
        // unanswered.
        if (first_look) {
            connection_.pool_.cancel_timer(stream_.idle_timer_);
            stream_.request_deadline_.begin_head(RequestDeadline::now_ms());
        }
        connection_.read(request, ReadMode::Header, ReadOffset::End, limit - received);
        return;
    }
    connection_.diag("Session::handle_header", "handle_header");
    if (prepare_request(request) != RequestCheck::Continue) return;
    if (coding.empty() && check_content_length(request) == RequestCheck::Answered) return;

    std::optional<std::string> const declared = request->find_header("Content-Length");
    if (coding.empty() && declared &&
        !(OrvixSrv::Strings::is_digits(*declared) && OrvixSrv::Strings::is_uint64(*declared))) {
        connection_.send_status(request, 400, true, std::string(kInvalidContentLength), std::nullopt);
        return;
    }
    // Bytes behind a head without a body, or behind a fixed-length body, are the next request. A body read
    // asks only for what is missing, so only the read that completed the head can bring such bytes.
    if (!chunked_done && (request->flags() & kPresetError) == 0 && received > consumed) {
        uint64_t const body_length = declared ? OrvixSrv::Strings::to_uint64(*declared) : 0;
        uint64_t const arrived = received - consumed;
        if (arrived > body_length) {
            std::vector<uint8_t>& data = request->data();
            std::vector<uint8_t> following(data.begin() + static_cast<std::ptrdiff_t>(body_length),
                                           data.begin() + static_cast<std::ptrdiff_t>(arrived));
            data.resize(static_cast<std::size_t>(body_length));
            request->set_transferred(consumed + body_length);
            keep_following_bytes(request, std::move(following));
        }
    }

    std::string const cookie_id = cookie_session_id();
    if (!cookie_id.empty()) {
        OrvixSrv::MutexLock const lock(stream_.state_mutex_);
        if (cookie_id != stream_.session_.id()) stream_.session_.set_id(cookie_id.c_str());
    }
    // The answer record carries the target to the file host; without a file host every target is a plain
    // file of unknown length under the default rule.
    OrvixSrv::BinaryData answer;
    answer.set_marker(1);
    answer.set_uri(request->uri_text());
    OrvixSrv::IFileHost* const files =
        connection_.command_host_ != nullptr ? connection_.command_host_->file_host() : nullptr;
    // The rule is looked up by the target's path, without its query.
    std::string const target = request->uri_text();
    OrvixSrv::FileRule const rule = files != nullptr
                                        ? files->find_rule(std::string_view(target).substr(0, target.find('?')))
                                        : OrvixSrv::FileRule{};
    int64_t const chunk_size = snapshot.chunk_size;
    decide_keep_alive(*request);
    std::optional<OrvixSrv::FileFacts> const found =
        files != nullptr ? std::optional<OrvixSrv::FileFacts>(files->file_information(answer)) : std::nullopt;
    OrvixSrv::FileFacts facts = found.value_or(OrvixSrv::FileFacts{});
    if ((facts.kind & OrvixSrv::kFileKindRefused) != 0) {
        connection_.send_status(request, 404, true, std::nullopt, std::nullopt);
        return;
    }
    {
        // The gzip decision: a client that refuses gzip, or one that names no coding the server has, gets
        // none.
        std::string const accepted = request->get_header("Accept-Encoding");
        bool const refused = accepted.find("gzip;q=0;") != std::string::npos ||
                             accepted.find("identity;q=0") != std::string::npos ||
                             accepted.find("*;q=0") != std::string::npos;
        bool const accepts =
            snapshot.gzip_enabled && !refused &&
            (accepted.find('*') != std::string::npos || OrvixSrv::Strings::icontains(accepted, "gzip"));
        bool gzip = false;
        if ((facts.kind & OrvixSrv::kFileKindMissing) != 0) {
            facts = {};
            gzip = accepts;
        } else {
            gzip = accepts && rule.enable_gzip && facts.kind == 0 && facts.length > snapshot.gzip_min_size;
        }
        if (gzip) connection_.exchange_flags(SessionFlag::CompressionAccepted, 0);
    }
    if (is_http_1_0(*request) && facts.kind == 0 && facts.length > chunk_size && rule.enable_chunking) {
        connection_.send_status(request, 426, true, std::nullopt, std::nullopt);
        return;
    }
    if (!chunked_done) {
        continue_if_expected(request);
        body_facts_ = found;
        if (connection_.read_body(request, consumed)) return;
        body_facts_.reset();
    }
    if (check_expectation(request, true)) return;
    uint64_t const number = connection_.next_request_number();
    request->set_identifier(number);
    handle_data(std::move(request), number, facts, found);
}

template <class Socket>
void HttpSession<Socket>::keep_following_bytes(std::shared_ptr<HttpRequest> const& request,
                                               std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    auto following = connection_.make_response(0, nullptr);
    following->set_identifier(connection_.next_request_number());
    following->data() = std::move(bytes);
    following->set_pipelining(true);
    request->set_following_request(std::move(following));
}

template <class Socket>
void HttpSession<Socket>::continue_if_expected(std::shared_ptr<HttpRequest> const& request) {
    // HTTP/1.0 knows no interim answers; a client that waits for 100 gets it only while its body is still
    // outstanding, and never for a request that is refused before its body is read.
    if (parsing::is_http_1_0(*request) || (request->flags() & parsing::kPresetError) != 0) return;
    if (!OrvixSrv::Strings::iequals(request->get_header("Expect"), "100-continue")) return;
    uint64_t const length = OrvixSrv::Strings::to_uint64(request->get_header("Content-Length"));
    bool const chunked = (request->flags() & parsing::kChunkedBody) != 0;
    uint64_t const limit = static_cast<uint64_t>(static_cast<int64_t>(connection_.strand_settings().max_request_size));
    if (!chunked && (length == 0 || length > limit)) return;
    // What arrived with the head: the bytes behind it, without the zero byte the parser adds.
    std::size_t arrived = request->data().size();
    if (arrived > 0) --arrived;
    if (chunked ? arrived > 0 || !chunk_line_.empty() : arrived >= length) return;
    connection_.send_status(request, 100, false, std::nullopt, std::nullopt);
}

template <class Socket>
void HttpSession<Socket>::decide_keep_alive(HttpRequest const& request) {
    if ((connection_.flags_.load() & SessionFlag::KeepAliveFinal) != 0) return;
    std::string const connection = request.get_header("Connection");
    uint32_t flags = SessionFlag::Started;
    if (OrvixSrv::Strings::iequals(connection, "close")) {
        flags |= SessionFlag::Close;
    } else if (parsing::is_http_1_0(request)) {
        // An HTTP/1.0 client that sent Transfer-Encoding may not know how the body ended: close after it.
        bool const keep =
            OrvixSrv::Strings::iequals(connection, "keep-alive") && parsing::transfer_codings(request).empty();
        flags |= keep ? SessionFlag::KeepAlive : SessionFlag::Close;
    } else if (request.major_version() >= 1) {
        flags |= SessionFlag::KeepAlive;
    }
    connection_.flags_.exchange(flags);
}

template <class Socket>
bool HttpSession<Socket>::check_expectation(std::shared_ptr<HttpRequest> const& request, bool final) {
    std::string const expect = request->get_header("Expect");
    if (expect.empty()) return false;
    // 100-continue is answered where the body is read (continue_if_expected), so every request gets its
    // final answer after it.
    if (OrvixSrv::Strings::iequals(expect, "100-continue")) return false;
    if (parsing::is_http_1_0(*request) || final) return false;
    connection_.send_status(request, 417, true, std::nullopt, std::nullopt);
    return true;
}

template <class Socket>
RequestCheck HttpSession<Socket>::prepare_request(std::shared_ptr<HttpRequest> const& request) {
    read_session_cookie(*request);
    connection_.pool_.cancel_timer(stream_.idle_timer_);
    if (RequestCheck const method = check_method(request); method != RequestCheck::Continue) return method;
    read_proxy_header(*request);
    if (request->major_version() != 1 || request->minor_version() > 1) {
        connection_.send_status(request, 505, true, std::string(parsing::kSupportedVersion), std::nullopt);
        return RequestCheck::Answered;
    }
    if (!normalize_target(request)) return RequestCheck::Answered;
    if (check_host(request) != RequestCheck::Continue) return RequestCheck::Answered;
    return check_origin(request);
}

template <class Socket>
void HttpSession<Socket>::read_session_cookie(HttpRequest const& request) {
    std::string const cookies = request.get_header("Cookie");
    std::string id;
    if (!cookies.empty()) {
        std::string name;
        {
            OrvixSrv::MutexLock const lock(stream_.state_mutex_);
            name = std::string(OrvixSrv::kSessionCookiePrefix) + stream_.client_info_.cookie_id;
        }
        std::string_view rest = cookies;
        while (true) {
            std::size_t const semicolon = rest.find(';');
            std::string_view const piece = rest.substr(0, semicolon);
            std::size_t const equals = piece.find('=');
            if (equals != std::string_view::npos && piece.find('=', equals + 1) == std::string_view::npos) {
                std::string_view const value = piece.substr(equals + 1);
                if (parsing::trim(piece.substr(0, equals)) == name && !value.empty()) id = std::string(value);
            }
            if (semicolon == std::string_view::npos) break;
            rest.remove_prefix(semicolon + 1);
        }
    }
    OrvixSrv::MutexLock const lock(cookie_mutex_);
    cookie_session_id_ = id;
    if (id.empty()) cookie_sent_ = false;
}

template <class Socket>
std::string HttpSession<Socket>::cookie_session_id() const {
    OrvixSrv::MutexLock const lock(cookie_mutex_);
    return cookie_session_id_;
}

template <class Socket>
void HttpSession<Socket>::note_cookie_sent() {
    OrvixSrv::MutexLock const lock(cookie_mutex_);
    cookie_sent_ = true;
}

template <class Socket>
void HttpSession<Socket>::read_proxy_header(HttpRequest& request) {
    OrvixSrv::MutexLock const lock(stream_.state_mutex_);
    bool const trusted =
        (stream_.session_.endpoint_info() & OrvixSrv::EndpointInfo::Local) != OrvixSrv::EndpointInfo{} ||
        stream_.client_info_.behind_proxy;
    bool const present = request.find_header(kReverseProxyHeader).has_value();
    std::optional<OrvixSrv::Http::Url> const url = reverse_proxy_url(request, trusted);
    if (url) {
        stream_.client_info_.proxy_host = url->is_ipv6 ? "[" + url->host + "]" : url->host;
        proxy_host_ = stream_.client_info_.proxy_host;
        proxy_port_ = !url->port.empty() ? url->port : (url->scheme == "https" || url->scheme == "wss" ? "443" : "80");
    } else {
        stream_.client_info_.proxy_host.clear();
        proxy_host_.clear();
        proxy_port_.clear();
    }
    if (url || (trusted && present)) stream_.client_info_.mark_behind_proxy(stream_.session_);
}

template <class Socket>
bool HttpSession<Socket>::normalize_target(std::shared_ptr<HttpRequest> const& request) {
    std::string const& target = request->uri_text();
    if (target.starts_with("http://") || target.starts_with("https://")) {
        std::size_t const authority = target.find("//") + 2;
        std::size_t const path = target.find_first_of("/?", authority);
        // Without a path the target is the root; a query right after the authority keeps its root too.
        std::string reduced = path == std::string::npos ? "/" : target.substr(path);
        if (reduced.front() == '?') reduced.insert(reduced.begin(), '/');
        request->set_uri(std::move(reduced));
        return true;
    }
    if (!target.empty() && target.front() == '/') return true;
    connection_.send_status(request, 400, true, std::string(parsing::kInvalidRequestTarget), std::nullopt);
    return false;
}

template <class Socket>
RequestCheck HttpSession<Socket>::check_content_length(std::shared_ptr<HttpRequest> const& request) {
    // Two Content-Length lines are refused even when they agree: a proxy that keeps the other one could end
    // the body elsewhere.
    if (parsing::header_count(*request, "Content-Length") > 1) {
        connection_.send_status(request, 400, true, std::string(parsing::kInvalidContentLength), std::nullopt);
        return RequestCheck::Answered;
    }
    return RequestCheck::Continue;
}

template <class Socket>
RequestCheck HttpSession<Socket>::check_method(std::shared_ptr<HttpRequest> const& request) {
    std::string const& method = request->method();
    if (method.empty() && request->status_code() == 101 && connection_.settings()->outgoing) {
        // The answer to this connection's own upgrade request. A peer may send its first frames in the same
        // segment as the 101: the bytes behind the head start the frames, ahead of anything read later.
        connection_.websocket_context_.negotiate_extensions(*request, nullptr);
        std::vector<uint8_t> behind = std::move(request->data());
        request->data().clear();
        // The parser's zero byte behind them is no frame byte: kept, it would shift every later frame.
        if (!behind.empty()) behind.pop_back();
        connection_.switch_to_websocket();
        connection_.websocket_session_->adopt_read_ahead(std::move(behind));
        connection_.post(
            [self = connection_.shared_from_this()] { self->read(nullptr, ReadMode::Frame, ReadOffset::Begin, 2); });
        if (connection_.upgraded_hook_) connection_.upgraded_hook_();
        return RequestCheck::TakenOver;
    }
    if (method == "GET" || method == "POST" || method == "HEAD") return RequestCheck::Continue;
    connection_.send_status(request, 405, true, std::string(parsing::kInvalidRequestMethod), std::nullopt);
    return RequestCheck::Answered;
}

template <class Socket>
RequestCheck HttpSession<Socket>::check_request_size(std::shared_ptr<HttpRequest> const& request) {
    uint64_t const length = OrvixSrv::Strings::to_uint64(request->get_header("Content-Length"));
    std::vector<uint8_t>& body = request->data();
    uint64_t received = length;
    if (length == 0) received = !body.empty() && body.back() == 0 ? body.size() - 1 : body.size();
    // The body can be read as text.
    if (!body.empty() && body.back() != 0) body.push_back(0);
    uint64_t const limit = static_cast<uint64_t>(static_cast<int64_t>(connection_.settings()->max_request_size));
    HttpResult status = 0;
    if (received > limit || length > limit) {
        status = 413;
    } else if ((request->flags() & parsing::kPresetError) != 0 &&
               (request->result() == 413 || request->result() == 400)) {
        status = request->result();
    }
    if (status == 0) return RequestCheck::Continue;
    connection_.exchange_flags(SessionFlag::Close, SessionFlag::KeepAlive);
    connection_.send_status(request, status, true, std::nullopt, std::nullopt);
    return RequestCheck::Answered;
}

template <class Socket>
bool HttpSession<Socket>::read_chunked_body(std::shared_ptr<HttpRequest> const& request, std::string const& coding,
                                            std::size_t count) {
    using namespace parsing;
    // On the extension-data route each chunk goes on as it came, size line and all, as a request of its own.
    bool const relay = is_extension_data_target(request->uri_text());
    std::vector<uint8_t>& buffer = request->data();
    std::size_t take = std::min<std::size_t>(count, buffer.size());
    if ((request->flags() & kChunkedBody) == 0) {
        switch (classify_codings(coding)) {
        case Coding::Chunked: break;
        case Coding::Refused:
            request->set_result(400);
            request->set_flags(kPresetError);
            return true;
        case Coding::NotImplemented:
            connection_.send_status(request, 501, true, std::nullopt, std::nullopt);
            return false;
        }
        request->set_flags(kChunkedBody);
        chunk_line_.clear();
        chunk_body_.clear();
        // The bytes behind the head, whichever reads brought them; the parser's zero byte behind them is
        // no chunk byte.
        take = buffer.empty() ? 0 : buffer.size() - 1;
        if (take == 0) continue_if_expected(request);
    }
    chunk_line_.insert(chunk_line_.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
    buffer.clear();

    uint64_t const limit = static_cast<uint64_t>(static_cast<int64_t>(connection_.settings()->max_request_size));
    auto const refuse = [&] {
        chunk_line_.clear();
        chunk_body_.clear();
        connection_.send_status(request, 400, true, std::string(kInvalidContent), std::nullopt);
        return false;
    };
    // A chunk announced large is read as it arrives, never into a buffer made for all of it at once.
    auto const read_more = [&](uint64_t wanted) {
        connection_.read(request, ReadMode::Header, ReadOffset::End, std::min<uint64_t>(wanted, kMaxChunkRead));
        return false;
    };
    // Several chunks, and the next request behind them, can come in the read that completed the head.
    while (true) {
        auto const cr = std::find(chunk_line_.begin(), chunk_line_.end(), '\r');
        if (cr == chunk_line_.end()) {
            if (chunk_line_.size() > kMaxChunkLine) return refuse();
            return read_more(kShortestChunk);
        }
        std::size_t const p = static_cast<std::size_t>(cr - chunk_line_.begin());
        if (p == 0) return refuse();
        std::optional<uint64_t> const size = chunk_size(chunk_line_.data(), p);
        if (!size) return refuse();
        std::size_t const have = chunk_line_.size();
        if (have > p + 1 && chunk_line_[p + 1] != '\n') return refuse();
        if (*size == 0) {
            static constexpr std::string_view kLast = "0\r\n\r\n";
            std::size_t const compare = std::min(have, kLast.size());
            // Only the bare last chunk: no extensions, no trailer fields.
            if (p != 1 || std::string_view(reinterpret_cast<char const*>(chunk_line_.data()), compare) !=
                              kLast.substr(0, compare)) {
                return refuse();
            }
            if (have < kLast.size()) return read_more(kLast.size() - have);
            auto const end_of_last = chunk_line_.begin() + static_cast<std::ptrdiff_t>(kLast.size());
            std::vector<uint8_t> following(end_of_last, chunk_line_.end());
            if (relay) {
                buffer.assign(chunk_line_.begin(), end_of_last);
                // An extension's answer is written apart from its request: what came behind it is not read.
                if (!following.empty()) connection_.mark_for_closing();
                following.clear();
            } else {
                buffer = std::move(chunk_body_);
                if (!buffer.empty()) buffer.push_back(0);
            }
            chunk_line_.clear();
            chunk_body_.clear();
            keep_following_bytes(request, std::move(following));
            return true;
        }
        // Without a configured limit the size itself is bounded: the chunk's bytes must be countable.
        uint64_t const most = std::min<uint64_t>(limit, std::numeric_limits<uint64_t>::max() - p - 4);
        if (*size > most || (!relay && chunk_body_.size() > most - *size)) {
            chunk_line_.clear();
            chunk_body_.clear();
            request->set_result(413);
            request->set_flags(kPresetError);
            return true;
        }
        uint64_t const whole = p + *size + 4;
        if (have < whole) return read_more(whole - have);
        std::size_t const end = p + 2 + static_cast<std::size_t>(*size);
        if (chunk_line_[end] != '\r' || chunk_line_[end + 1] != '\n') return refuse();
        if (relay) {
            // The rest of the stream goes to the request made for the next chunk; this one holds its chunk.
            auto next = std::make_shared<ChunkedHttpRequest>(*request, connection_.next_request_number());
            auto const end_of_chunk = chunk_line_.begin() + static_cast<std::ptrdiff_t>(whole);
            buffer.assign(chunk_line_.begin(), end_of_chunk);
            chunk_line_.erase(chunk_line_.begin(), end_of_chunk);
            request->set_chunk_reader(std::move(next));
            return true;
        }
        chunk_body_.insert(chunk_body_.end(), chunk_line_.begin() + static_cast<std::ptrdiff_t>(p + 2),
                           chunk_line_.begin() + static_cast<std::ptrdiff_t>(end));
        chunk_line_.erase(chunk_line_.begin(), chunk_line_.begin() + static_cast<std::ptrdiff_t>(whole));
    }
}

template <class Socket>
void HttpSession<Socket>::keep_direct_body(std::shared_ptr<HttpRequest> const& request, std::size_t consumed) {
    // The body that came with the head: the parser's zero byte behind it is no body byte.
    uint64_t const arrived = request->transferred() > consumed ? request->transferred() - consumed : 0;
    std::vector<uint8_t>& body = request->data();
    if (body.size() > arrived) body.resize(static_cast<std::size_t>(arrived));
    std::optional<std::string> const declared = request->find_header("Content-Length");
    uint64_t const length = declared ? OrvixSrv::Strings::to_uint64(*declared) : 0;
    if (body.size() <= length) return;
    // Bytes behind the body belong to a request that came behind this one. An extension's answer is written
    // apart from its request, so they are not read: the connection closes after the answer, and the client
    // sends that request again on a new one.
    body.resize(static_cast<std::size_t>(length));
    request->set_transferred(consumed + length);
    connection_.mark_for_closing();
}

template <class Socket>
void HttpSession<Socket>::read_next_chunk(std::shared_ptr<HttpRequest> const& next) {
    // Bytes of the next chunk may have come with the one before it; they are decoded before anything is read.
    if (!chunk_line_.empty()) {
        connection_.post([self = connection_.shared_from_this(), next] {
            if (auto const role = self->http_role()) role->parse_header(boost::system::error_code(), next, 0);
        });
        return;
    }
    connection_.read(next, ReadMode::Header, ReadOffset::End, parsing::kShortestChunk);
}

template <class Socket>
void Session<Socket>::handle_skip(boost::system::error_code const& error, std::size_t count,
                                  std::shared_ptr<std::vector<uint8_t>>, std::shared_ptr<IRequest> request,
                                  uint64_t remaining) {
    stream_->add_received(count);
    if (state_.load() == SessionState::Terminated || error) {
        if (error) {
            diag_error("Session::handle_skip", error);
            Log(Severity::Warning, "SESSION_ERROR_READ", kServerDomain)
                << internal_ << socket_id() << error.value() << error.message();
            begin_terminate_error(error);
        }
        return;
    }
    if (count < remaining) {
        post([self = this->shared_from_this(), request = std::move(request), rest = remaining - count] {
            self->read(request, ReadMode::Skip, ReadOffset::Begin, rest);
        });
        return;
    }
    if (websocket_role() != nullptr) {
        send_websocket_error(OrvixSrv::ErrorValue::REQUEST_TOO_LARGE, parsing::kWebSocketError);
        return;
    }
    send_status(nullptr, 503, true, std::nullopt, std::nullopt);
}

}  // namespace OrvixWebSrv
