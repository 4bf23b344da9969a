/*
 * Keeps the state of one HTTP message and answers the questions its sender asks about it. Header
 * lines sit in a list in the order they were added; names may repeat and are compared without
 * regard to ASCII case. Once a listener callback is set, get_header reads the raw head in the
 * header buffer instead, while the other lookups stay with the list. For a queued write,
 * write_buffer picks the bytes that go first and write_tail a shared body that follows them
 * without being copied.
 */
#include "WebSrv/http_request.h"

#include <algorithm>
#include <array>

#include "Helper/string_helper.h"
#include "WebSrv/connection_interfaces.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace {

constexpr std::size_t kUsualHeaderLines = 16;

// Folds only A to Z, so the locale plays no part. The sizes are compared first because std::equal
// is given no end for b and would read past a shorter one.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) { return same_name(a, b); }

HttpRequest::HttpRequest(uint32_t flags, WriteCallback write, std::shared_ptr<OrvixSrv::IOrvixSrvHost> host,
                         std::size_t dump_limit, std::shared_ptr<OrvixSrv::IActiveFile> active_file)
    : active_file_(std::move(active_file)), flags_(flags), write_(std::move(write)), dump_limit_(dump_limit),
      host_(std::move(host)) {}

// Each member is copied by hand: one missing from this list would silently start at its default in
// the copy. Buffers and header lines are duplicated, while whatever a shared pointer holds is
// shared with the original. The copy does not join the original's ownership, so it needs a shared
// pointer of its own before send can call shared_from_this.
HttpRequest::HttpRequest(HttpRequest const& other)
    : IRequest(other), std::enable_shared_from_this<HttpRequest>(other), state_(other.state_),
      transferred_(other.transferred_), chunk_state_(other.chunk_state_), method_(other.method_), uri_(other.uri_),
      status_code_(other.status_code_), major_version_(other.major_version_), minor_version_(other.minor_version_),
      gzip_(other.gzip_), file_info_(other.file_info_), result_(other.result_), active_file_(other.active_file_),
      listener_callback_(other.listener_callback_), answered_request_(other.answered_request_),
      chunk_reader_(other.chunk_reader_), flags_(other.flags_), write_(other.write_), dump_limit_(other.dump_limit_),
      host_(other.host_), data_(other.data_), header_buffer_(other.header_buffer_), shared_body_(other.shared_body_),
      file_piece_(other.file_piece_), piece_keeper_(other.piece_keeper_), headers_(other.headers_),
      identifier_(other.identifier_), pipelining_(other.pipelining_), following_request_(other.following_request_),
      parse_state_(other.parse_state_), parse_position_(other.parse_position_), parse_steps_(other.parse_steps_) {}

HttpRequest::~HttpRequest() = default;

// Clears delivery, body, header and parsing state after a copy. Method, target, HTTP version,
// status, flags, write callback and host stay as copied, so flags set on the source still apply
// here.
void HttpRequest::keep_only_request_line(uint64_t number) {
    state_ = HttpRequestState::Idle;
    transferred_ = 0;
    chunk_state_ = ChunkState::Idle;
    active_file_.reset();
    listener_callback_.reset();
    answered_request_.reset();
    chunk_reader_.reset();
    data_.clear();
    header_buffer_.clear();
    shared_body_.reset();
    file_piece_.reset();
    piece_keeper_.reset();
    headers_.clear();
    identifier_ = number;
    pipelining_ = false;
    following_request_.reset();
    parse_state_ = 0;
    parse_position_ = 0;
    parse_steps_ = 0;
}

ChunkedHttpRequest::ChunkedHttpRequest(HttpRequest const& request, uint64_t number) : HttpRequest(request) {
    keep_only_request_line(number);
}

// Lets two parties meet in either order. The return value is the state found on arrival: the first
// caller gets 0 and has its callback stored, the second gets 1, and later ones get 2 and change
// nothing. The lock makes reading and advancing the state one step, so two callers can't both be
// first.
int32_t ChunkedHttpRequest::rendezvous(std::shared_ptr<OrvixSrv::IHttpListenerRequestCallback> callback) {
    int32_t arrived = 0;
    {
        OrvixSrv::MutexLock const lock(meeting_mutex_);
        arrived = meeting_state_;
        if (meeting_state_ == 0) {
            meeting_state_ = 1;
            if (callback) set_listener_callback(std::move(callback));
        } else if (meeting_state_ == 1) {
            meeting_state_ = 2;
        }
    }
    // A callback that was not stored goes here, outside the lock: it may be the last reference to its object.
    callback.reset();
    return arrived;
}

uint8_t* HttpRequest::data_at(std::size_t offset) { return offset < data_.size() ? data_.data() + offset : nullptr; }

// Except with Append, only the first line of that name is looked at: Combine turns "a" and "b"
// into "a, b", Replace overwrites the value, and Keep leaves it alone. Without a match each mode
// adds a new line. Append skips the search, which lets Set-Cookie stand on several lines.
void HttpRequest::add_header(std::string_view name, std::string_view value, HeaderMode mode) {
    if (mode != HeaderMode::Append) {
        auto const found = std::find_if(headers_.begin(), headers_.end(),
                                        [name](HeaderLine const& line) { return same_name(line.first, name); });
        if (found != headers_.end()) {
            switch (mode) {
            case HeaderMode::Combine: found->second.append(", ").append(value); return;
            case HeaderMode::Replace: found->second.assign(value); return;
            case HeaderMode::Keep:
            case HeaderMode::Append: return;
            }
            return;
        }
    }
    // An answer carries about a dozen lines; growing the list one step at a time would move them all
    // several times.
    if (headers_.empty()) headers_.reserve(kUsualHeaderLines);
    headers_.emplace_back(std::string(name), std::string(value));
}

std::string HttpRequest::get_header(std::string_view name) const {
    if (listener_callback_) {
        // The listener's raw head: lines ended by CR LF up to the empty line; a last line without its CR LF
        // is not part of the head yet.
        std::string_view head(reinterpret_cast<char const*>(header_buffer_.data()), header_buffer_.size());
        for (;;) {
            std::size_t const end = head.find("\r\n");
            if (end == std::string_view::npos || end == 0) break;
            std::string_view const line = head.substr(0, end);
            head.remove_prefix(end + 2);
            std::size_t const colon = line.find(':');
            // The status line "HTTP/1.1 200 OK" has no colon and is passed over here.
            if (colon == std::string_view::npos || !same_name(line.substr(0, colon), name)) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
        return {};
    }
    auto const found = std::find_if(headers_.begin(), headers_.end(),
                                    [name](HeaderLine const& line) { return same_name(line.first, name); });
    return found != headers_.end() ? found->second : std::string();
}

std::optional<std::string> HttpRequest::find_header(std::string_view name) const {
    for (HeaderLine const& line : headers_) {
        if (same_name(line.first, name)) return line.second;
    }
    return std::nullopt;
}

// The flag, not joined.empty(), decides on the separator, so an empty first value still counts: ""
// and "b=2" give ";b=2".
std::string HttpRequest::joined_header(std::string_view name) const {
    std::string joined;
    bool first = true;
    for (HeaderLine const& line : headers_) {
        if (!same_name(line.first, name)) continue;
        if (!first) joined.push_back(';');
        joined.append(line.second);
        first = false;
    }
    return joined;
}

// Removes the first match only; further lines of the same name stay.
void HttpRequest::remove_header(std::string_view name) {
    auto const found = std::find_if(headers_.begin(), headers_.end(),
                                    [name](HeaderLine const& line) { return same_name(line.first, name); });
    if (found != headers_.end()) headers_.erase(found);
}

// Overwrites the cookie with an empty value. Browsers replace a cookie only when its path matches
// too, hence the same "/" that set_session_cookie uses.
void HttpRequest::delete_cookie(std::string_view cookie_name) {
    std::string value(cookie_name);
    value.append("=; path=/");
    add_header(kSetCookie, value, HeaderMode::Append);
}

// Gives the position in the table plus one, or 0 for an unknown method. The order matters:
// render_header takes 1 as POST and sends any other nonzero value as GET.
int32_t HttpRequest::method_type(std::string_view method) {
    static constexpr std::array<std::string_view, 7> kMethods{"post",   "get",   "head",   "put",
                                                              "delete", "trace", "connect"};
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (same_name(method, kMethods[i])) return static_cast<int32_t>(i + 1);
    }
    return 0;
}

std::vector<uint8_t>& write_buffer(WriteQueueItem const& item) {
    // Only HTTP messages have a header buffer; a WebSocket frame is built in the message's data buffer.
    if (item.part == WritePart::Header && !item.request->is_websocket()) {
        return static_cast<HttpRequest&>(*item.request).header_buffer();
    }
    return item.request->data();
}

// The span only borrows the body's bytes, so the message must hold its shared body until the write
// is done.
std::span<uint8_t const> write_tail(WriteQueueItem const& item) {
    if (item.part != WritePart::Header || item.request->is_websocket()) return {};
    auto const& message = static_cast<HttpRequest const&>(*item.request);
    if ((message.flags() & HttpRequestFlag::SingleBuffer) == 0 || !message.shared_body()) return {};
    // The body's bytes go out from its file, behind the head.
    if (message.file_piece() != nullptr) return {};
    return {message.shared_body()->data(), message.shared_body()->size()};
}

char const* write_part_name(WritePart part) {
    switch (part) {
    case WritePart::Header: return "header";
    case WritePart::Body: return "body";
    case WritePart::WebSocket: return "webSocket";
    }
    return "default";
}

}  // namespace OrvixWebSrv
