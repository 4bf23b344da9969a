#pragma once

// The answer side of a connection: the host interface's answer slots hand an answer record to the HTTP
// role, which makes it a response object with the standard headers in their fixed order, its body taken
// from the response cache, compressed or plain, numbered and handed to the write path; the connection's
// status answers, and the role's conditional answers, binding result and file hand-over build on it.
// Included by session_impl.h only.
//
// Order of the headers of an ordinary answer: Server, (Content-Encoding, Vary), Accept-Ranges, (the session
// cookie), Content-Length or Transfer-Encoding, Connection, Date, the configured header texts, Last-Modified,
// the answer's own headers, (Location), Content-Type, Cache-Control, (Server-Timing). Browsers and the
// panel's own scripts read nothing from the order, but the tests of every answer rely on it.

#include <cstdio>

#include <boost/asio/ip/address.hpp>

#include "Helper/text_escapes.h"
#include "Helper/time_text.h"
#include "WebSrv/file_host.h"
#include "WebSrv/range_requests.h"
#include "WebSrv/response_cache.h"
#include "WebSrv/status_page.h"
#include "listener_answer.h"

namespace OrvixWebSrv {

namespace answer_detail {

constexpr char kServerName[] = "Velmar HMI Server";
// Bits of the answer record's flags that the header writer reads.
constexpr int32_t kAnswerNoLastModified = 0x2;
constexpr int32_t kAnswerRenderPage = 0x80;
// The host name under which the engineering tools' embedded browser view serves local pages; its pages
// frame the panel, so a frame-ancestors policy must let it in while the tools run.
constexpr char kWebViewSources[] = " http://*.orvix-webview.local:* file:";

inline bool cacheable_status(int32_t status) {
    return status == 200 || status == 300 || status == 308 || status == 410;
}

// Six significant digits, as the browsers' timing panels show them.
inline std::string milliseconds_text(int64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(nanoseconds) / 1'000'000.0);
    return text;
}

// The two sources go at the end of the frame-ancestors directive, before the ";" of the next directive.
inline std::string with_webview_sources(std::string policy) {
    std::size_t const directive = policy.find("frame-ancestors");
    if (directive == std::string::npos) return policy;
    std::size_t end = policy.find(';', directive);
    if (end == std::string::npos) end = policy.size();
    policy.insert(end, kWebViewSources);
    return policy;
}

// The Date text of the second `now`: every answer carries one, and nearly all answers of a thread in one
// second carry the same, so each thread keeps the text of the second it wrote last.
inline std::string_view date_text(int64_t now) {
    thread_local int64_t second = -1;
    thread_local std::string text;
    if (now != second) {
        text = OrvixSrv::Http::format_date(now);
        second = now;
    }
    return text;
}

// An answer to HEAD: its head, Content-Length included, and nothing behind it.
inline bool answers_head(std::shared_ptr<IRequest> const& request, uint32_t flags) {
    if ((flags & HttpRequestFlag::NoBody) != 0) return true;
    return request && !request->is_websocket() && static_cast<HttpRequest const&>(*request).method() == "HEAD";
}

inline void drop_body(HttpRequest& response) {
    response.data().clear();
    response.set_shared_body(nullptr);
    response.set_file_piece(std::nullopt);
    response.clear_flags(HttpRequestFlag::Chunked);
    response.add_flags(HttpRequestFlag::NoBody | HttpRequestFlag::FinalChunk);
}

// The page of a status answer in the answer record; `options` are the page options (16 error, 20 for 464,
// 8 conditional, 1 a cache entry gone).
inline void render_server_page(OrvixSrv::BinaryData& answer, HttpResult status, uint32_t options,
                               std::optional<std::string> const& message, std::string const& custom_css) {
    OrvixSrv::render_status_page(answer, status, status_line(status), static_cast<int32_t>(options), message,
                                 custom_css);
}

// The process-wide request counter of the file hand-over and its lock.
struct FileRequests {
    OrvixSrv::Mutex mutex;
    uint32_t counter GUARDED_BY(mutex) = 0;
};
inline FileRequests& file_requests() {
    static FileRequests requests;
    return requests;
}

}  // namespace answer_detail

template <class Socket>
uint32_t Session<Socket>::file_request_count() {
    answer_detail::FileRequests& requests = answer_detail::file_requests();
    OrvixSrv::MutexLock const lock(requests.mutex);
    return requests.counter;
}

// ---- Host interface: the answer slots

template <class Socket>
int Session<Socket>::send_response(std::shared_ptr<OrvixSrv::BinaryData> answer, OrvixSrv::Session const& session,
                                   uint32_t flags, std::shared_ptr<IRequest> request,
                                   std::shared_ptr<OrvixSrv::IActiveFile> file) {
    if (!answer) return static_cast<int>(ErrorValue::WEBSERVER_UNEXPECTED);
    FileFacts facts;
    if (request && !request->is_websocket()) {
        facts = std::static_pointer_cast<HttpRequest>(request)->file_info();
    } else {
        facts.size = answer->body().size();
    }
    // A connection that speaks WebSocket has no HTTP answer to send.
    std::shared_ptr<HttpSession<Socket>> const http = http_role();
    if (!http) return static_cast<int>(SendOutcome::Finished);
    return static_cast<int>(
        http->prepare_to_send(std::move(answer), session, flags, std::move(request), facts, std::move(file)));
}

template <class Socket>
int Session<Socket>::send_response(OrvixSrv::IBinaryData& answer, OrvixSrv::Session const& session, uint32_t flags) {
    return send_response(answer, session, flags, std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback>());
}

template <class Socket>
int Session<Socket>::send_response(OrvixSrv::IBinaryData& answer, OrvixSrv::Session const& session, uint32_t flags,
                                   std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> listener) {
    auto const* record = dynamic_cast<OrvixSrv::BinaryData const*>(&answer);
    if (record == nullptr) return static_cast<int>(ErrorValue::WEBSERVER_UNEXPECTED);
    std::shared_ptr<HttpSession<Socket>> const http = http_role();
    SendOutcome outcome = SendOutcome::Finished;
    if (http && listener) {
        outcome = http->send_listener_part(*record, session, flags, listener);
    } else if (http) {
        // The caller keeps its record; the connection sends its own copy, which may outlive the call.
        auto copy = std::make_shared<OrvixSrv::BinaryData>(*record);
        FileFacts facts;
        facts.size = copy->body().size();
        outcome = http->prepare_to_send(std::move(copy), session, flags, nullptr, facts, nullptr);
    }
    // A part that was not the last and is not written (the connection closes or has closed) is a failed
    // write: the listener hears of it once the caller's call has returned, since it must not be called again
    // from inside its own answer.
    if (listener && outcome == SendOutcome::Finished && (flags & HttpRequestFlag::FinalChunk) == 0) {
        pool_.post([listener = std::move(listener)] { listener->cancel(); });
    }
    return static_cast<int>(outcome);
}

// ---- Sending an answer

template <class Socket>
SendOutcome HttpSession<Socket>::prepare_to_send(std::shared_ptr<OrvixSrv::BinaryData> answer,
                                                 OrvixSrv::Session const& session, uint32_t flags,
                                                 std::shared_ptr<IRequest> request, FileFacts const& facts,
                                                 std::shared_ptr<OrvixSrv::IActiveFile> owner) {
    connection_.diag("Session::prepare_to_send", "prepare_to_send");
    SessionState const state = connection_.state_.load();
    if (is_ending(state)) return SendOutcome::Finished;
    if ((flags & HttpRequestFlag::SessionChanged) != 0) connection_.set_session(session);
    auto response = connection_.make_response(flags, nullptr);
    if ((answer->flags() & answer_detail::kAnswerRenderPage) != 0) {
        answer_detail::render_server_page(*answer, answer->status_code(), answer->status_code() == 503 ? 16 : 0,
                                          std::nullopt, connection_.settings()->custom_css);
    }
    bool const head = answer_detail::answers_head(request, flags);
    response->take_file_status(*answer);
    // The rest of a file in pieces is not read for a HEAD request.
    if (!head) response->set_active_file(std::move(owner));
    complete_response(response, facts, *answer, flags, request);
    if (head) {
        answer_detail::drop_body(*response);
        flags = (flags & ~HttpRequestFlag::Chunked) | HttpRequestFlag::FinalChunk;
    }
    // A part of a chunked answer is framed as a chunk; every other answer goes out part by part as it is,
    // one write each, so that the write path knows after each write whether the answer is complete.
    if ((flags & HttpRequestFlag::Chunked) == 0) response->add_flags(HttpRequestFlag::SingleBuffer);
    response->set_state(HttpRequestState::Header);
    bool const sent = response->send();
    if ((flags & HttpRequestFlag::FinalChunk) != 0) return SendOutcome::Finished;
    if ((flags & HttpRequestFlag::PresetError) != 0) return SendOutcome::PresetError;
    return sent ? SendOutcome::MorePending : SendOutcome::Failed;
}

template <class Socket>
SendOutcome HttpSession<Socket>::send_listener_part(OrvixSrv::BinaryData const& part, OrvixSrv::Session const& session,
                                                    uint32_t flags,
                                                    std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> listener) {
    connection_.diag("Session::send_listener_part", "prepare_to_send");
    if (is_ending(connection_.state_.load())) return SendOutcome::Finished;
    if ((flags & HttpRequestFlag::SessionChanged) != 0) connection_.set_session(session);
    bool const last = (flags & HttpRequestFlag::FinalChunk) != 0;
    // One write per part, which the write path sees as one buffer: it then asks the listener for the next
    // part, or cancels it, with nothing else of this part still to go out.
    uint32_t const response_flags =
        (flags & ~(HttpRequestFlag::HeaderPending | HttpRequestFlag::Chunked)) | HttpRequestFlag::SingleBuffer;
    auto response = connection_.make_response(response_flags, nullptr);
    bool close = false;
    {
        OrvixSrv::MutexLock const lock(listener_answer_mutex_);
        close = render_listener_part(part, flags, listener_answer_, response->header_buffer());
    }
    if (close) connection_.exchange_flags(SessionFlag::Close | SessionFlag::KeepAliveFinal, SessionFlag::KeepAlive);
    response->set_listener_callback(std::move(listener));
    response->set_identifier(connection_.next_write_number());
    response->set_state(HttpRequestState::Header);
    response->send();
    return last ? SendOutcome::Finished : SendOutcome::MorePending;
}

template <class Socket>
void HttpSession<Socket>::complete_response(std::shared_ptr<HttpRequest> const& response, FileFacts const& facts,
                                            OrvixSrv::BinaryData& answer, uint32_t flags,
                                            std::shared_ptr<IRequest> const& request) {
    response->set_file_info(facts);
    std::shared_ptr<IRequest> answered = request;
    if (request && !request->is_websocket()) {
        if (auto const& origin = std::static_pointer_cast<HttpRequest>(request)->answered_request()) answered = origin;
    }
    response->set_answered_request(std::move(answered));
    if (fill_response(*response, answer, flags) == kCacheGone) {
        OrvixSrv::BinaryData page;
        page.set_uri(answer.uri());
        answer_detail::render_server_page(page, response->result(), 1, std::nullopt,
                                          connection_.settings()->custom_css);
        response->data() = page.body();
        set_response_headers(*response, page, HttpRequestFlag::HeaderPending);
    }
    response->set_identifier(connection_.next_write_number());
}

// Request handling's fill step: the answer's URI and body go into the response, then its headers.
template <class Socket>
uint8_t HttpSession<Socket>::fill_response(HttpRequest& response, OrvixSrv::BinaryData& answer, uint32_t flags) {
    if (connection_.state_.load() == SessionState::Terminated) return 0;
    response.set_state(HttpRequestState::Header);
    response.set_uri(answer.uri());
    response.data().clear();
    response.set_shared_body(nullptr);
    uint8_t result = 0;
    if (answer.status_code() != 304) result = prepare_body(response, answer, flags);
    if (result == kCacheGone) return result;
    response.set_gzip((connection_.flags_.load() & SessionFlag::CompressionAccepted) != 0);
    set_response_headers(response, answer, flags);
    return result;
}

template <class Socket>
uint8_t HttpSession<Socket>::prepare_body(HttpRequest& response, OrvixSrv::BinaryData& answer, uint32_t flags) {
    std::shared_ptr<WebServerSettings const> const copy = connection_.settings();
    bool const from_cache = (flags & HttpRequestFlag::FromCache) != 0;
    // Only the file host can tell that an answer is the same for every client; an answer to a request
    // whose session did not authenticate is never stored, nor taken from the cache.
    bool const cacheable = from_cache || (answer.cacheable() && answer_detail::cacheable_status(answer.status_code()) &&
                                          copy->cache_enabled &&
                                          (flags & (HttpRequestFlag::FileLength | HttpRequestFlag::NoCache |
                                                    HttpRequestFlag::Chunked | HttpRequestFlag::Unauthenticated)) == 0);
    CacheHit found;
    // Only an answer meant to come from the cache looks there: an empty file's answer is empty, not the
    // body its URL had before.
    if (from_cache && answer.body().empty()) {
        found = ResponseCache::instance().find_valid(answer.uri(), answer.content_encoding(), std::string_view());
    }
    if (from_cache && !found) return kCacheGone;
    if (found) {
        auto const body = found->bodies.find(answer.content_encoding());
        // The entry's bytes go out from the entry itself, which the response keeps while it is written.
        if (body != found->bodies.end() && body->second) response.set_shared_body(body->second);
        // A plain connection sends a large body from the entry's file copy.
        if constexpr (std::is_same_v<Socket, PlainSocket>) {
            auto const file = found->files.find(answer.content_encoding());
            if (body != found->bodies.end() && body->second && file != found->files.end() &&
                file->second->size() == static_cast<int64_t>(body->second->size())) {
                response.set_file_piece(
                    OrvixSrv::IActiveFile::FilePiece{file->second->handle(), 0, file->second->size()}, file->second);
            }
        }
        response.add_flags(HttpRequestFlag::FromCache);
        answer.set_content_type(found->content_type);
        return 0;
    }

    // An answer whose Content-Length comes from the file facts (a file in pieces, a byte range) goes out as
    // the file's bytes: compressed, its length would no longer be the announced one.
    bool const file_length = (flags & HttpRequestFlag::FileLength) != 0 && (flags & HttpRequestFlag::Chunked) == 0;
    // A piece that the file host left in the file goes out from there, behind the head.
    if (file_length && response.active_file()) {
        if (OrvixSrv::IActiveFile::FilePiece const* piece = response.active_file()->file_piece()) {
            response.set_file_piece(*piece);
            return 0;
        }
    }
    bool const accepts_gzip = !file_length && (connection_.flags_.load() & SessionFlag::CompressionAccepted) != 0;
    bool const compress = !file_length && (accepts_gzip || (cacheable && copy->gzip_enabled));
    std::vector<uint8_t> const& data = answer.body();
    std::optional<std::vector<uint8_t>> gzip;
    if (compress) {
        OrvixSrv::BinaryView const input{data.size(), data.empty() ? nullptr : data.data()};
        if ((flags & (HttpRequestFlag::Chunked | HttpRequestFlag::FileLength)) != 0) {
            if ((flags & HttpRequestFlag::HeaderPending) != 0 && !deflater_) {
                deflater_ = std::make_unique<OrvixSrv::Compression::Deflater>();
                if (!deflater_->init(OrvixSrv::Compression::kGzipWindowBits, copy->deflate_compression_level)) {
                    deflater_.reset();
                }
            }
            if (deflater_) {
                gzip.emplace();
                bool const last = (flags & HttpRequestFlag::FinalChunk) != 0;
                if (!deflater_->deflate(input, &*gzip, last ? OrvixSrv::Compression::kLastPiece : 0)) gzip.reset();
                if (last) deflater_.reset();
            }
        } else {
            gzip.emplace();
            if (!OrvixSrv::Compression::deflate(input, &*gzip, copy->deflate_compression_level,
                                                OrvixSrv::Compression::kGzipWindowBits, 0)) {
                gzip.reset();
            }
        }
    }
    bool const gzip_sent = gzip && accepts_gzip;
    if (cacheable) {
        CacheEntry entry;
        entry.key = answer.uri();
        entry.etag = answer.entity_tag();
        entry.content_type = answer.content_type();
        entry.size = data.size();
        entry.stored = OrvixSrv::Timestamp::now();
        auto plain = std::make_shared<std::vector<uint8_t> const>(data);
        CacheBody compressed;
        if (gzip) compressed = std::make_shared<std::vector<uint8_t> const>(std::move(*gzip));
        entry.bodies[kPlainEncoding] = plain;
        if (compressed) entry.bodies[kGzipEncoding] = compressed;
        add_file_copies(entry);
        ResponseCache::instance().insert(entry);
        // The answer goes out from the bodies just stored, as the hits that follow it will.
        if (!gzip_sent) connection_.exchange_flags(0, SessionFlag::CompressionAccepted);
        response.set_shared_body(gzip_sent ? std::move(compressed) : std::move(plain));
        return 0;
    }
    if (gzip_sent) {
        response.data() = std::move(*gzip);
    } else {
        connection_.exchange_flags(0, SessionFlag::CompressionAccepted);
        response.data() = data;
    }
    return 0;
}

template <class Socket>
void HttpSession<Socket>::set_response_headers(HttpRequest& response, OrvixSrv::BinaryData const& answer,
                                               uint32_t flags) {
    if ((flags & HttpRequestFlag::HeaderPending) == 0) return;
    std::shared_ptr<WebServerSettings const> const copy = connection_.settings();
    bool const tools = connection_.command_host_ != nullptr && connection_.command_host_->is_creator_or_ide_mode();
    int32_t const status = answer.status_code();
    FileFacts const& facts = response.file_info();

    response.add_header("Server", answer_detail::kServerName, HeaderMode::Combine);
    if (response.gzip()) {
        response.add_header("Content-Encoding", "gzip", HeaderMode::Combine);
        response.add_header("Vary", "Accept-Encoding", HeaderMode::Replace);
    }
    response.add_header("Accept-Ranges", "bytes", HeaderMode::Combine);
    if (answer.headers()) {
        std::string cookie_name;
        {
            OrvixSrv::MutexLock const lock(stream_.state_mutex_);
            cookie_name = std::string(OrvixSrv::kSessionCookiePrefix) + stream_.client_info_.cookie_id;
        }
        if (HttpRequest::header_object_sets_cookie(*answer.headers(), cookie_name)) note_cookie_sent();
    }
    apply_session_cookie(response, flags);

    if ((flags & HttpRequestFlag::FileLength) != 0) {
        int64_t length = static_cast<int64_t>(facts.size);
        if (status != 304) {
            if (answer.range() && (flags & HttpRequestFlag::NoStore) == 0) {
                // The response's facts in the file host's form; only directory and missing count as kinds.
                OrvixSrv::FileFacts const file{facts.modified, length, 0,
                                               facts.kind &
                                                   (OrvixSrv::kFileKindDirectory | OrvixSrv::kFileKindMissing)};
                auto range_length = static_cast<uint64_t>(length);
                write_content_range(response, answer, file, range_length);
                length = static_cast<int64_t>(range_length);
            }
            response.add_header("Content-Length", std::to_string(length), HeaderMode::Replace);
        }
    } else if ((flags & HttpRequestFlag::Chunked) != 0) {
        response.add_header("Transfer-Encoding", "chunked", HeaderMode::Combine);
    } else if (status != 304 && status != 100) {
        response.add_header("Content-Length", std::to_string(response.body_size()), HeaderMode::Replace);
    }

    uint32_t const connection = connection_.flags_.load();
    if ((connection & SessionFlag::KeepAlive) != 0) {
        response.add_header("Connection", "keep-alive", HeaderMode::Combine);
    } else if ((connection & SessionFlag::Close) != 0) {
        response.add_header("Connection", "close", HeaderMode::Combine);
    }
    if (status == 426) {
        response.add_header("Connection", "upgrade", HeaderMode::Replace);
        response.add_header("Upgrade", "HTTP/1.1", HeaderMode::Combine);
    }
    int64_t const now = OrvixSrv::Timestamp::now().nanoseconds() / 1'000'000'000;
    response.add_header("Date", answer_detail::date_text(now), HeaderMode::Combine);

    bool const last_modified = (facts.kind & OrvixSrv::File::kKindDirectory) == 0 && facts.modified < now &&
                               !(copy->etag_enabled && status == 304) &&
                               (answer.flags() & answer_detail::kAnswerNoLastModified) == 0;
    response.apply_header_text(copy->global_http_headers, HeaderMode::Replace);
    if (last_modified && (response.flags() & HttpRequestFlag::LastModifiedWanted) != 0 && !tools &&
        facts.modified != 0) {
        response.add_header("Last-Modified", OrvixSrv::Http::format_date(facts.modified), HeaderMode::Combine);
    }
    if (answer.headers()) response.apply_header_object(*answer.headers());
    response.apply_header_text(answer.rule_header_text(), HeaderMode::Keep);
    if (!answer.status_page()) response.apply_header_text(answer.header_text(), HeaderMode::Replace);

    if (tools) {
        std::optional<std::string> const policy = response.find_header("Content-Security-Policy");
        if (policy && policy->find("frame-ancestors") != std::string::npos &&
            policy->find("orvix-webview.local") == std::string::npos) {
            response.remove_header("Content-Security-Policy");
            response.add_header("Content-Security-Policy", answer_detail::with_webview_sources(*policy),
                                HeaderMode::Combine);
        }
    }
    if (status == 301 && !response.find_header("Location")) {
        response.add_header("Location", answer.uri(), HeaderMode::Combine);
    }
    if (!answer.content_type().empty()) response.add_header("Content-Type", answer.content_type(), HeaderMode::Keep);

    std::string const& url = answer.uri();
    bool const no_store =
        ((flags & HttpRequestFlag::NoStore) != 0 || url.starts_with("/Config") || url == "/") && !url.ends_with(".css");
    if (tools) {
        response.add_header("Cache-Control", "no-cache", HeaderMode::Combine);
    } else if (no_store) {
        response.add_header("Cache-Control", "no-store", HeaderMode::Combine);
    } else if (copy->client_cache_max_age == 0) {
        response.add_header("Cache-Control", "no-cache", HeaderMode::Combine);
        response.add_header("Cache-Control", "max-age=0", HeaderMode::Combine);
    } else if (copy->client_cache_max_age > 0) {
        response.add_header("Cache-Control", "max-age=" + std::to_string(copy->client_cache_max_age),
                            HeaderMode::Combine);
    }

    if (connection_.diagnostics_) {
        OrvixSrv::MutexLock const lock(connection_.timing_mutex_);
        connection_.timing_marks_.emplace_back("sending");
        for (std::size_t i = 0; i + 1 < connection_.timing_marks_.size(); ++i) {
            response.add_header("Server-Timing",
                                connection_.timing_marks_[i].name + ";dur=" +
                                    answer_detail::milliseconds_text(connection_.timing_marks_[i + 1].time_ns -
                                                                     connection_.timing_marks_[i].time_ns),
                                HeaderMode::Combine);
        }
    }

    // The server variables are the connection's, guarded by the state lock of the stream it owns, which is
    // this role's stream; lock and record are named through the connection, as the analysis names them.
    OrvixSrv::MutexLock const lock(connection_.stream_->state_mutex_);
    response.check_location_headers(connection_.server_variables_, connection_.stream_->client_info_.proxy_host,
                                    connection_.stream_->client_info_.oauth_origins);
}

// ---- Numbering

template <class Socket>
ErrorValue Session<Socket>::number_and_send(std::shared_ptr<IRequest> request) {
    request->set_identifier(next_write_number());
    return request->send() ? ErrorValue::SUCCESS : ErrorValue::WEBSERVER_UNEXPECTED;
}

// ---- Status and conditional answers

template <class Socket>
void Session<Socket>::send_status(std::shared_ptr<IRequest> request, HttpResult status, bool close,
                                  std::optional<std::string> message, std::optional<std::string> url) {
    SessionState const state = state_.load();
    if (is_ending(state)) return;
    uint32_t flags = (request ? request->flags() : 0) | HttpRequestFlag::HeaderPending | HttpRequestFlag::NoCache |
                     HttpRequestFlag::FinalChunk;
    // A status answer is one whole part, whatever the request's body was framed in.
    flags &= ~(HttpRequestFlag::Chunked | HttpRequestFlag::FileLength | HttpRequestFlag::FromCache);
    auto response = make_response(flags, request);
    response->set_identifier(next_write_number());
    OrvixSrv::BinaryData answer;
    answer.set_marker(1);
    uint32_t const options = status == 200 ? 0 : (status == 464 ? 20 : 16);
    answer_detail::render_server_page(answer, status, options, message, settings()->custom_css);
    response->take_file_status(answer);
    if (url) answer.set_uri(*url);
    if (close) exchange_flags(SessionFlag::Close, SessionFlag::KeepAlive);
    diag_status("Session::send_status", static_cast<uint32_t>(status));
    std::shared_ptr<HttpSession<Socket>> const http = http_role();
    if (!http || http->fill_response(*response, answer, flags) != 0) return;
    if (answer_detail::answers_head(request, flags)) answer_detail::drop_body(*response);
    response->add_flags(HttpRequestFlag::SingleBuffer);
    response->set_state(HttpRequestState::Header);
    post([response] { response->send(); });
}

template <class Socket>
void HttpSession<Socket>::send_condition_response(std::shared_ptr<OrvixSrv::BinaryData> answer,
                                                  std::shared_ptr<IRequest> request, FileFacts const& facts,
                                                  bool not_modified) {
    uint32_t const flags = HttpRequestFlag::HeaderPending | HttpRequestFlag::NoCache | HttpRequestFlag::FinalChunk;
    auto response = connection_.make_response(flags, request);
    response->set_identifier(connection_.next_write_number());
    response->set_file_info(facts);
    HttpResult const status = not_modified ? 304 : 412;
    answer_detail::render_server_page(*answer, status, 8, std::nullopt, connection_.settings()->custom_css);
    // A 304 names the validator it confirms, so that a cache refreshes the entry it holds under it.
    if (not_modified && !answer->entity_tag().empty()) answer->add_header("ETag", answer->entity_tag().c_str());
    response->take_file_status(*answer);
    if (connection_.state_.load() != SessionState::Terminated) {
        if (fill_response(*response, *answer, flags) == kCacheGone) return;
    }
    if (answer->content_encoding().find("gzip") != std::string::npos) {
        response->add_header("Vary", "Accept-Encoding", HeaderMode::Replace);
    }
    if (answer_detail::answers_head(request, 0)) answer_detail::drop_body(*response);
    response->add_flags(HttpRequestFlag::SingleBuffer);
    response->set_state(HttpRequestState::Header);
    connection_.post([response] { response->send(); });
}

template <class Socket>
RequestCheck HttpSession<Socket>::answer_bind_result(ErrorValue result, std::shared_ptr<HttpRequest> const& request) {
    switch (result) {
    case ErrorValue::SUCCESS: return RequestCheck::Continue;
    case ErrorValue::AUTH_FAILED:
    case ErrorValue::INSUFFICIENT_ACCESS:
    case ErrorValue::SESSION_NOT_FOUND:
        if (request) request->add_flags(HttpRequestFlag::Unauthenticated);
        return RequestCheck::Continue;
    case ErrorValue::INVALID_SESSION:
        connection_.send_status(request, 401, true, std::nullopt, std::nullopt);
        return RequestCheck::Answered;
    case ErrorValue::SESSION_TIMEOUT:
        connection_.send_status(request, 461, true, std::nullopt, std::nullopt);
        return RequestCheck::Answered;
    default: connection_.send_status(request, 500, false, std::nullopt, std::nullopt); return RequestCheck::Answered;
    }
}

// ---- Connection helpers

template <class Socket>
std::shared_ptr<OrvixSrv::BinaryData> HttpSession<Socket>::make_answer_data(std::string const& url) const {
    auto answer = std::make_shared<OrvixSrv::BinaryData>();
    answer->set_uri(url);
    answer->set_marker(1);
    if ((connection_.flags_.load() & SessionFlag::CompressionAccepted) != 0)
        answer->set_content_encoding(kGzipEncoding);
    return answer;
}

template <class Socket>
void HttpSession<Socket>::post_file_request(OrvixSrv::Context context, std::shared_ptr<OrvixSrv::BinaryData> answer,
                                            std::shared_ptr<HttpRequest> request, std::optional<FileFacts> facts) {
    {
        answer_detail::FileRequests& requests = answer_detail::file_requests();
        OrvixSrv::MutexLock const lock(requests.mutex);
        context.set_hash(++requests.counter);
    }
    if (facts && request) request->set_file_info(*facts);
    OrvixSrv::IFileHost* const file_host =
        connection_.command_host_ != nullptr ? connection_.command_host_->file_host() : nullptr;
    if (file_host == nullptr) return;
    // The file host reads files and runs pages; that work belongs on the pool, never on the strand.
    connection_.pool_.post([file_host, context = std::move(context), answer = std::move(answer),
                            request = std::move(request), self = connection_.shared_from_this()]() mutable {
        file_host->on_file_request(context, request, answer, self);
    });
}

template <class Socket>
void Session<Socket>::notify_owner(int code) {
    if (message_hook_) message_hook_(std::string(), static_cast<ErrorValue>(code));
    if (request_hook_) request_hook_(nullptr, static_cast<ErrorValue>(code));
}

}  // namespace OrvixWebSrv
