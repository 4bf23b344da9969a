/*
 * Takes a complete request from session binding to a finished answer or a job for the file host.
 * The request's flags and the answer record carry the state from step to step, and a step that has
 * answered ends the handling with an early return. Binding precedes the file host's work, because
 * the host is given the context that holds the session. A session id that changed during binding
 * is marked on the request, which is the mark apply_session_cookie looks for. Client data is
 * guarded by state_mutex_, the cookie's progress by cookie_mutex_.
 */
#pragma once

// The HTTP role's handling of a complete request: the session binding through the cookie, the file
// host's answer record, the directory redirect, the entity tag, conditional requests and byte ranges, the
// response cache, and the hand-over to the file host on the pool; the short path of extension-data uploads;
// the session cookie of every answer. Included by session_impl.h only.

#include <algorithm>

#include "WebSrv/range_requests.h"
#include "WebSrv/request_header_helpers.h"
#include "WebSrv/response_cache.h"

namespace OrvixWebSrv {

namespace exchange_detail {

// Answer-record flags that keep a directory from being redirected (the file host serves it itself).
constexpr int32_t kAnswerNoRedirect = 0x2 | 0x4;
// Answer-record flag of the short path.
constexpr int32_t kAnswerDirect = 0x40;

// The file host's facts in the form the answer side carries them.
inline OrvixSrv::File::FileInfo file_info_of(OrvixSrv::FileFacts const& facts) {
    OrvixSrv::File::FileInfo info;
    info.modified = facts.modified;
    // A negative length becomes 0 before the conversion to unsigned; -1 would otherwise turn into
    // 18446744073709551615.
    info.size = static_cast<uint64_t>(std::max<int64_t>(facts.length, 0));
    if ((facts.kind & OrvixSrv::kFileKindDirectory) != 0) info.kind |= OrvixSrv::File::kKindDirectory;
    if ((facts.kind & OrvixSrv::kFileKindMissing) != 0) info.kind |= OrvixSrv::File::kKindMissing;
    return info;
}

}  // namespace exchange_detail

// Runs the full path for one request. Steps are ordered so that facts and the answer record are
// filled before redirect, tag, conditions, range and cache read them. The request ends in exactly
// one place: an early answer, the WebSocket hand-over, the cache or post_file_request().
template <class Socket>
void HttpSession<Socket>::handle_data(std::shared_ptr<HttpRequest> request, uint64_t number,
                                      std::optional<OrvixSrv::FileFacts> facts,
                                      std::optional<OrvixSrv::FileFacts> const& found) {
    stream_.cancel_read_timer();
    // The request is whole.
    stream_.request_deadline_.clear();
    // The connection may have been terminated by the time the request is whole; nothing is logged
    // or answered then.
    if (connection_.state_.load() == SessionState::Terminated) return;
    connection_.diag("Session::handle_data", "handle_data");
    connection_.log_http_call(*request);

    auto response = connection_.make_response(0, request);
    response->set_identifier(number);
    if constexpr (std::is_same_v<Socket, PlainSocket>) request->add_flags(HttpRequestFlag::FileSendable);
    if (check_request_size(request) == RequestCheck::Answered) return;

    OrvixSrv::ClientInfo client;
    refresh_client_info(*request, client);
    RequestClass const classification = classify_request(*request, *response);

    OrvixSrv::Context context = connection_.make_context();
    std::string const cookie_id = cookie_session_id();
    // The test is for a Cookie header, not for a session id in it. Without the header the context
    // keeps the id it was made with.
    if (!request->get_header("Cookie").empty()) context.session().set_id(cookie_id.c_str());
    ErrorValue const bound = connection_.command_host_ != nullptr
                                 ? connection_.command_host_->prepare_login_session(context.session(), client)
                                 : ErrorValue::SUCCESS;
    // Compared only after prepare_login_session(), which may have given the session another id. A
    // first visit counts as a change too: the cookie's id is empty and the new one is not.
    if (cookie_id != context.session().id()) request->add_flags(HttpRequestFlag::SessionChanged);
    // Published on the connection because apply_session_cookie reads the session from there, not
    // from this context.
    connection_.set_session(context.session());

    if (connection_.connect_websocket(request, response, classification)) return;

    std::shared_ptr<OrvixSrv::BinaryData> const answer = make_answer_data(request->uri_text());
    if (answer_bind_result(bound, request) == RequestCheck::Answered) return;

    OrvixSrv::IFileHost* const files =
        connection_.command_host_ != nullptr ? connection_.command_host_->file_host() : nullptr;
    if (files == nullptr) {
        connection_.send_status(request, 404, false, std::nullopt, std::nullopt);
        return;
    }
    files->handle_request(context, connection_, *answer, *request, found ? &*found : nullptr);
    if (answer->status_code() == 404) {
        connection_.send_status(request, 404, false, std::nullopt, std::nullopt);
        return;
    }
    // Facts the caller already has are preferred, then those of the earlier lookup, and only then
    // is the file host asked. From here on facts holds a value, so the later *facts are valid.
    if (!facts) facts = found ? *found : files->file_information(*answer);
    if (redirect_directory(request, answer, *facts)) return;

    WebServerSettings const& current = connection_.strand_settings();
    std::string tag;
    // If any of these tests fails, the tag stays empty, and the conditions, the cache lookup and
    // the ETag header below all work without one.
    if ((request->flags() & HttpRequestFlag::NoStore) == 0 && current.etag_enabled && answer->cacheable()) {
        tag = files->entity_tag(*answer, request->flags(), answer->content_encoding(), *facts);
        answer->set_entity_tag(tag);
    }
    ConditionResult const outcome = evaluate_conditions(*request, tag, facts->modified);
    bool const proceed = outcome == ConditionResult::Proceed || outcome == ConditionResult::ApplyRange;
    std::string const range = request->get_header("Range");
    // Five characters is the length of "bytes", the unit looked for. A Range header is passed on
    // only while the conditions let the request proceed.
    if (proceed && range.size() >= 5 && range.find("bytes") != std::string::npos) {
        apply_range(request, range, answer, *facts);
    }
    if (request->method() == "HEAD") request->add_flags(HttpRequestFlag::NoBody);
    // Such a request takes neither the cache nor the two short condition answers below, so it
    // reaches the file host even when a valid copy exists.
    bool const bound_post = HttpRequest::method_type(request->method()) == 1 && bound == ErrorValue::SUCCESS;
    bool const unauthenticated = (request->flags() & HttpRequestFlag::Unauthenticated) != 0;
    connection_.diag("Session::create_response", "create_response");

    OrvixSrv::File::FileInfo const info = exchange_detail::file_info_of(*facts);
    // Only the file host's cacheable 200 is the same for every client; an unauthenticated request never
    // gets what an authenticated one left in the cache.
    if (answer->cacheable() && answer->status_code() == 200 && !unauthenticated &&
        (request->flags() & (HttpRequestFlag::FileLength | HttpRequestFlag::Chunked)) == 0) {
        // This found is the result of the cache lookup and hides the parameter of the same name
        // inside the block.
        bool const found = ResponseCache::instance().holds_valid(answer->uri(), answer->content_encoding(), tag);
        // An entry alone is not enough: failed or not-modified conditions are answered further
        // down, and a file of length 0 goes to the file host.
        if (found && outcome != ConditionResult::NotModified && outcome != ConditionResult::PreconditionFailed &&
            !bound_post && current.cache_enabled && facts->length > 0) {
            // The file host, which names the validator of the answers it makes, is not asked for this one.
            if (!tag.empty()) answer->add_header("ETag", tag.c_str());
            // One whole part: the write path starts what follows the request after it.
            prepare_to_send(answer, context.session(),
                            request->flags() | HttpRequestFlag::FromCache | HttpRequestFlag::HeaderPending |
                                HttpRequestFlag::FinalChunk,
                            request, info, nullptr);
            return;
        }
    }
    if (outcome == ConditionResult::PreconditionFailed && !bound_post) {
        send_condition_response(answer, request, info, false);
        return;
    }
    // A ranged or unauthenticated request is not answered as unmodified here but goes on to the
    // file host.
    if (outcome == ConditionResult::NotModified && !answer->range() && !unauthenticated && !bound_post) {
        send_condition_response(answer, request, info, true);
        return;
    }
    // The last use of context and request, which is why both can be moved. Code added after this
    // must not touch them.
    post_file_request(std::move(context), answer, std::move(request), info);
}

// Binds the session much as handle_data does, but goes without the WebSocket, redirect, entity
// tag, condition, range and cache steps. The file host is posted to without file information.
template <class Socket>
void HttpSession<Socket>::handle_direct(std::shared_ptr<HttpRequest> request) {
    stream_.cancel_read_timer();
    if (connection_.state_.load() == SessionState::Terminated) return;
    connection_.log_http_call(*request);
    OrvixSrv::ClientInfo client;
    refresh_client_info(*request, client);
    OrvixSrv::Context context = connection_.make_context();
    std::string const cookie_id = cookie_session_id();
    if (!request->get_header("Cookie").empty()) context.session().set_id(cookie_id.c_str());
    std::shared_ptr<OrvixSrv::BinaryData> const answer = make_answer_data(request->uri_text());
    // Added to the flags already present, and before handle_request(), so that the file host sees
    // the mark when it gets the record.
    answer->set_flags(answer->flags() | exchange_detail::kAnswerDirect);
    ErrorValue const bound = connection_.command_host_ != nullptr
                                 ? connection_.command_host_->prepare_login_session(context.session(), client)
                                 : ErrorValue::SUCCESS;
    if (cookie_id != context.session().id()) request->add_flags(HttpRequestFlag::SessionChanged);
    if (answer_bind_result(bound, request) == RequestCheck::Answered) return;
    OrvixSrv::IFileHost* const files =
        connection_.command_host_ != nullptr ? connection_.command_host_->file_host() : nullptr;
    if (files == nullptr) {
        connection_.send_status(request, 404, false, std::nullopt, std::nullopt);
        return;
    }
    files->handle_request(context, connection_, *answer, *request, nullptr);
    if (answer->status_code() == 404) {
        connection_.send_status(request, 404, false, std::nullopt, std::nullopt);
        return;
    }
    post_file_request(context, answer, std::move(request), std::nullopt);
}

// The header is parsed before the lock is taken, to keep the locked part short. The copy is made
// under the same lock as the update, so out is one consistent state. Languages from an earlier
// request are replaced even if this one names none.
template <class Socket>
void HttpSession<Socket>::refresh_client_info(HttpRequest const& request, OrvixSrv::ClientInfo& out) {
    auto languages = parse_accept_language(request.get_header("Accept-Language"));
    OrvixSrv::MutexLock const lock(stream_.state_mutex_);
    stream_.client_info_.languages = std::move(languages);
    out = stream_.client_info_;
}

// Returns true once the 301 is sent, and the caller must then stop. "/docs?x=1" splits into
// "/docs" and "?x=1" and redirects to "/docs/?x=1"; a path that already ends in '/' is left alone,
// which prevents a loop.
template <class Socket>
bool HttpSession<Socket>::redirect_directory(std::shared_ptr<HttpRequest> const& request,
                                             std::shared_ptr<OrvixSrv::BinaryData> const& answer,
                                             OrvixSrv::FileFacts const& facts) {
    if ((facts.kind & OrvixSrv::kFileKindDirectory) == 0) return false;
    if ((answer->flags() & exchange_detail::kAnswerNoRedirect) != 0) return false;
    // The '/' belongs to the path: a query stays behind it, or the client would ask for the same path again.
    std::string const& target = request->uri_text();
    std::size_t const query = target.find('?');
    std::string_view const path = std::string_view(target).substr(0, query);
    if (path.ends_with('/')) return false;
    std::string location(path);
    location += '/';
    if (query != std::string::npos) location += target.substr(query);
    connection_.send_status(request, 301, false, std::nullopt, location);
    return true;
}

// Decides whether an answer sets, clears or omits the session cookie. The two mutexes are taken
// one after the other, never nested, and neither is held while the header is built.
template <class Socket>
void HttpSession<Socket>::apply_session_cookie(HttpRequest& response, uint32_t flags) {
    OrvixSrv::Session const current = connection_.session();
    std::string name;
    {
        OrvixSrv::MutexLock const lock(stream_.state_mutex_);
        name = std::string(OrvixSrv::kSessionCookiePrefix) + stream_.client_info_.cookie_id;
    }
    bool const changed = (flags & HttpRequestFlag::SessionChanged) != 0;
    bool sent = false;
    bool request_had_cookie = false;
    {
        OrvixSrv::MutexLock const lock(cookie_mutex_);
        sent = cookie_sent_;
        request_had_cookie = !cookie_session_id_.empty();
    }
    if (!sent || changed) {
        bool const resend = (flags & HttpRequestFlag::ResendCookie) != 0;
        // A client that came with a session id and kept it gets no header unless a resend is asked
        // for. With no cookie sent and none received, one is set.
        if (changed || resend || (!sent && !request_had_cookie)) {
            std::shared_ptr<WebServerSettings const> const copy = connection_.settings();
            OrvixSrv::EndpointInfo const endpoint = current.endpoint_info();
            bool const persistent = (endpoint & OrvixSrv::EndpointInfo::Persistent) != OrvixSrv::EndpointInfo::None;
            bool const local = (endpoint & OrvixSrv::EndpointInfo::Local) != OrvixSrv::EndpointInfo::None;
            // Only a persistent endpoint passes on the configured expiration; others get a default
            // Timespan.
            set_session_cookie(response, Session<Socket>::kTls, name, current,
                               persistent ? copy->cookie_expiration : OrvixSrv::Timespan(),
                               static_cast<OrvixSrv::Http::SameSiteMode>(copy->same_site), local && copy->ide_mode);
        }
        // Set even when no header was added, since the client then already holds the cookie. Later
        // answers skip this branch until the session changes.
        OrvixSrv::MutexLock const lock(cookie_mutex_);
        cookie_sent_ = true;
    } else if (*current.id() == '\0') {
        // Reached when a cookie was sent earlier and the session now has no id. The empty value
        // replaces the client's, and Append keeps other Set-Cookie headers. Resetting cookie_sent_
        // lets a later session be announced again.
        response.add_header("Set-Cookie", name + "=; path=/", HeaderMode::Append);
        OrvixSrv::MutexLock const lock(cookie_mutex_);
        cookie_sent_ = false;
    }
}

}  // namespace OrvixWebSrv
