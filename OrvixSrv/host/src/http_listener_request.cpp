#include "host/http_listener_request.h"

#include <optional>
#include <string_view>
#include <utility>

#include "Helper/binary_data.h"
#include "Helper/log.h"
#include "Helper/numbers.h"
#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "WebSrv/http_request.h"
#include "config/listener.h"
#include "files/file_handler.h"
#include "host/listener_call.h"

namespace OrvixSrv {

namespace {

constexpr char kNoHttpListener[] = "HTTP_LISTENER_NOT_FOUND";
constexpr char kNextMember[] = "next";
constexpr char kCanceledMember[] = "canceled";
constexpr char kStatusMember[] = "status";
constexpr char kHeadersMember[] = "headers";
constexpr char kBodyMember[] = "body";
// What the connection is told when a listener stops in the middle of its answer.
constexpr char kAnswerAbandoned[] = "The extension did not complete its answer";

bool is_object(ConstValueRef node) { return node.type() == ValueType::Map || node.type() == ValueType::Struct; }

// A text that would end a status or header line early: CR, LF, or a NUL byte inside the text node.
bool holds_line_break(ConstValueRef text) {
    std::string_view const bytes(text.get_string(), text.size());
    return bytes.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Whether the header objects could start a line of their own on the wire.
bool headers_break_lines(ConstValueRef headers) {
    for (ConstValueRef const object : headers.get_vector()) {
        if (!is_object(object)) continue;
        for (auto it = object.get_object().begin(), end = object.get_object().end(); it != end; ++it) {
            std::string_view const name(it.name());
            if (name.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return true;
            ConstValueRef const value = *it;
            if (value.type() == ValueType::String && holds_line_break(value)) return true;
        }
    }
    return false;
}

// The first header object that names chunked coding, or a Content-Length above the part's body, turns the
// answer into a chunked one; a length that does not read as a number is ignored.
bool asks_for_chunks(ConstValueRef headers, std::optional<uint64_t> body_size) {
    for (ConstValueRef const object : headers.get_vector()) {
        if (!is_object(object)) continue;
        ConstValueRef const coding = object["Transfer-Encoding"];
        if (coding.type() == ValueType::String && Strings::iequals(coding.get_string(), "chunked")) return true;
        ConstValueRef const length = object["Content-Length"];
        if (body_size && length.type() == ValueType::String) {
            std::string_view const digits(length.get_string());
            if (Strings::is_digits(digits) && Strings::is_uint64(digits) && Strings::to_uint64(digits) > *body_size) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

HttpListenerRequest::HttpListenerRequest(std::shared_ptr<IOrvixSrvSyncHost> connection,
                                         std::shared_ptr<OrvixWebSrv::HttpRequest> web_request,
                                         std::shared_ptr<FileHandler> files)
    : connection_(std::move(connection)), web_request_(std::move(web_request)), files_(std::move(files)) {}

HttpListenerRequest::~HttpListenerRequest() = default;

ResultPair HttpListenerRequest::start(Context const& context, Value const& request) {
    context_ = context;
    request_ = request;
    bool const later_chunk = web_request_ && web_request_->is_chunked();
    if (later_chunk) {
        // 0: the chunk before has not been answered, and its answer calls this one; 2: never called.
        int32_t const met =
            std::static_pointer_cast<OrvixWebSrv::ChunkedHttpRequest>(web_request_)->rendezvous(shared_from_this());
        if (met != 1) return ResultPair(ErrorValue::SKIP);
    }
    ResultPair result = invoke_listener();
    if (result.result() == ErrorValue::SUCCESS) return ResultPair(ErrorValue::SKIP);
    // A listener that answered and still reports a failure has its answer on its way: no second answer.
    if (result.result() == ErrorValue::SKIP || !first_part_.load()) return ResultPair(ErrorValue::SKIP, result.text());
    if (later_chunk) web_request_->set_listener_callback(nullptr);
    give_up(later_chunk);
    return result;
}

ResultPair HttpListenerRequest::resume() {
    if (cancelled_.load()) return ResultPair();
    // The part without a continuation has ended this request's exchange: the connection's call after writing a
    // chunk's last part asks for nothing more (the next chunk's bridge goes on).
    if (invoked_.load() && !continues_.load()) return ResultPair();
    std::shared_ptr<HttpListenerRequest> const keep = shared_from_this();
    ResultPair result = invoke_listener();
    if (result.result() != ErrorValue::SUCCESS) give_up(true);
    return result;
}

void HttpListenerRequest::cancel() {
    if (cancelled_.exchange(true)) return;
    std::shared_ptr<HttpListenerRequest> const keep = shared_from_this();
    // A chunk whose listener never saw it has nothing to be told.
    if (invoked_.load()) {
        if (!is_object(request_)) request_.set_type(ValueType::Struct);
        request_.get_object().insert_or_update(kCanceledMember, Value(true));
        invoke_listener();
    }
    if (std::shared_ptr<IHttpListenerRequestCallback> const waiting = meet_next_chunk()) waiting->cancel();
    release_self();
}

ResultPair HttpListenerRequest::done(ResultPair /*result*/, Context const& context, Value const& request,
                                     Value& response) {
    // A native listener holds only the raw pointer: the object must outlive this call, whatever it releases.
    std::shared_ptr<HttpListenerRequest> const keep = weak_from_this().lock();
    if (!keep || cancelled_.load()) return ResultPair(ErrorValue::FINISHED);
    if (&context != &context_) context_ = context;
    if (&request != &request_) request_ = request;
    bool const ends = !is_object(response) || !response.contains(kNextMember);
    bool const nothing = response.type() == ValueType::Null;
    ResultPair const handed = send_response(response);
    if (handed.result() != ErrorValue::SUCCESS || !ends) return handed;
    bool const chunk_follows = web_request_ && web_request_->chunk_reader();
    if (!chunk_follows) {
        // The last part is on its way; a Null answer leaves the exchange open for a later one.
        if (!nothing) release_self();
        return handed;
    }
    std::shared_ptr<IHttpListenerRequestCallback> const waiting = meet_next_chunk();
    release_self();
    if (waiting) return waiting->resume();
    return handed;
}

ResultPair HttpListenerRequest::invoke_listener() {
    hold_self();
    invoked_.store(true);
    char const* const domain = context_.domain() != nullptr ? context_.domain() : "";
    std::optional<Listener> const listener = files_ ? files_->find_http_listener(domain) : std::nullopt;
    if (!listener) {
        Log(Severity::Diagnostics, kNoHttpListener, kServerDomain) << domain;
        return ResultPair(ErrorValue::NOT_IMPLEMENTED);
    }
    // A synchronous HTTP listener is registered, but never called.
    if (listener->type != ListenerType::AsyncHttp) return ResultPair(ErrorValue::NOT_IMPLEMENTED);
    // The call gate's timeout only bounds shutdown listeners.
    return gated_invoke<IOrvixSrvAsyncHttpListener, ResultPair>(
        *listener, std::chrono::milliseconds(0),
        [this](IOrvixSrvAsyncHttpListener& target) { return target.on_http_request(context_, this, request_); });
}

ResultPair HttpListenerRequest::send_response(Value& response) {
    ValueType const type = response.type();
    if (type == ValueType::Null) return ResultPair();
    if (type != ValueType::Map && type != ValueType::Struct) return ResultPair(ErrorValue::TYPE_MISMATCH, "");
    ConstValueRef const status = std::as_const(response)[kStatusMember];
    ConstValueRef const headers = std::as_const(response)[kHeadersMember];
    ConstValueRef const body = std::as_const(response)[kBodyMember];
    bool const has_status = response.contains(kStatusMember);
    bool const has_headers = response.contains(kHeadersMember);
    bool const has_body = response.contains(kBodyMember);
    // The status line and the header lines go out as given, so none of them may end a line early.
    if (has_status && (status.type() != ValueType::String || holds_line_break(status))) {
        return ResultPair(ErrorValue::TYPE_MISMATCH, kStatusMember);
    }
    if (has_headers && (headers.type() != ValueType::Vector || headers_break_lines(headers))) {
        return ResultPair(ErrorValue::TYPE_MISMATCH, kHeadersMember);
    }
    if (has_body && body.type() != ValueType::Binary) return ResultPair(ErrorValue::TYPE_MISMATCH, kBodyMember);

    if (web_request_ && (web_request_->flags() & OrvixWebSrv::HttpRequestFlag::Chunked) == 0 && has_headers &&
        asks_for_chunks(headers, has_body ? std::optional<uint64_t>(body.size()) : std::nullopt)) {
        web_request_->add_flags(OrvixWebSrv::HttpRequestFlag::Chunked);
    }

    BinaryData part;
    if (has_status) part.set_status_line(status.get_string());
    if (has_headers) part.set_headers(Value(headers));
    if (has_body) {
        BinaryView const bytes = body.binary_view();
        part.assign(bytes.data, bytes.size);
    }

    bool const has_next = response.contains(kNextMember);
    if (has_next) {
        if (!is_object(request_)) request_.set_type(ValueType::Struct);
        request_.get_object().insert_or_update(kNextMember, Value(std::as_const(response)[kNextMember]));
    } else if (is_object(request_)) {
        request_.get_object().remove(kNextMember);
    }

    uint32_t flags = OrvixWebSrv::HttpRequestFlag::NoCache;
    if (first_part_.exchange(false)) flags |= OrvixWebSrv::HttpRequestFlag::HeaderPending;
    if (web_request_ && (web_request_->flags() & OrvixWebSrv::HttpRequestFlag::Chunked) != 0) {
        flags |= OrvixWebSrv::HttpRequestFlag::Chunked;
    }
    bool const chunk_follows = web_request_ && web_request_->chunk_reader();
    if (!has_next && !chunk_follows) flags |= OrvixWebSrv::HttpRequestFlag::FinalChunk;
    // Set before the hand-over: the connection may ask for the next part as soon as this one is written.
    continues_.store(has_next);
    if (!connection_) return ResultPair(ErrorValue::DISCONNECTED);
    int handed = connection_->send_response(part, context_.session(), flags, shared_from_this());
    if (handed == static_cast<int>(ErrorValue::FINISHED)) handed = static_cast<int>(ErrorValue::SUCCESS);
    return ResultPair(static_cast<ErrorValue>(handed));
}

void HttpListenerRequest::give_up(bool answer_begun) {
    if (std::shared_ptr<IHttpListenerRequestCallback> const waiting = meet_next_chunk()) waiting->cancel();
    if (answer_begun && connection_) connection_->close(500, kAnswerAbandoned);
    release_self();
}

std::shared_ptr<IHttpListenerRequestCallback> HttpListenerRequest::meet_next_chunk() {
    if (!web_request_) return nullptr;
    std::shared_ptr<OrvixWebSrv::ChunkedHttpRequest> const next = web_request_->chunk_reader();
    if (!next || met_next_.exchange(true)) return nullptr;
    if (next->rendezvous(nullptr) != 1) return nullptr;
    // The side that saw 1 takes the callback out of the slot, outside the chunk's lock.
    std::shared_ptr<IHttpListenerRequestCallback> waiting = next->listener_callback();
    next->set_listener_callback(nullptr);
    return waiting;
}

void HttpListenerRequest::hold_self() {
    MutexLock const lock(self_mutex_);
    if (!self_) self_ = shared_from_this();
}

void HttpListenerRequest::release_self() {
    std::shared_ptr<HttpListenerRequest> gone;
    {
        MutexLock const lock(self_mutex_);
        gone.swap(self_);
    }
}

std::shared_ptr<IHttpListenerRequestCallback>
make_http_listener_request(std::shared_ptr<IOrvixSrvSyncHost> connection,
                           std::shared_ptr<OrvixWebSrv::HttpRequest> web_request, std::shared_ptr<FileHandler> files) {
    return std::make_shared<HttpListenerRequest>(std::move(connection), std::move(web_request), std::move(files));
}

}  // namespace OrvixSrv
