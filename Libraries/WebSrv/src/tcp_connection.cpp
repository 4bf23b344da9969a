// One connection of a minimal HTTP server: reads until the request is whole or breaks a limit, answers once
// and closes. Its operations run on the listener's I/O context, possibly on several threads; the mutex
// serialises the starts of reads and writes with the close, and every completion holds the connection.

#include "WebSrv/tcp_connection.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "Helper/http_request_text.h"
#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "OrvixSrv/Time.h"

namespace OrvixWebSrv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr char kContentLengthUpper[] = "CONTENT-LENGTH";
constexpr char kUnexpected[] = "unexpected";
constexpr char kJsonType[] = "application/json";
constexpr char kUtf8[] = "utf-8";
constexpr HttpResult kHandlerFailed = 500;

std::atomic<int32_t> g_next_connection_id{1};

// Every byte below 0x20 is escaped, not only CR and LF: a TAB or any other control byte left raw makes the
// body invalid JSON for the client that reads the error.
std::string json_string_content(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char const c : text) {
        switch (c) {
        case '\\': escaped += "\\\\"; break;
        case '"': escaped += "\\\""; break;
        case '\r': escaped += "\\r"; break;
        case '\n': escaped += "\\n"; break;
        case '\t': escaped += "\\t"; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char code[7];
                std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                escaped += code;
            } else {
                escaped += c;
            }
        }
    }
    return escaped;
}

// More than one Content-Length line, whatever their values, makes the request invalid: the two could be
// read differently by whoever else looks at the request.
bool has_repeated_content_length(std::string_view head) {
    int count = 0;
    std::size_t start = 0;
    while (start < head.size()) {
        std::size_t end = head.find('\n', start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view const line = head.substr(start, end - start);
        start = end + 1;
        std::size_t const colon = line.find(':');
        std::string name(line.substr(0, colon));
        OrvixSrv::Strings::trim(name);
        if (OrvixSrv::Strings::to_upper(name) == kContentLengthUpper && ++count > 1) return true;
    }
    return false;
}

// Now plus the lifetime, held at the clock's end instead of wrapping round.
asio::steady_timer::time_point deadline_after(int64_t milliseconds) {
    using Clock = asio::steady_timer::clock_type;
    Clock::time_point const now = Clock::now();
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (milliseconds >= left.count()) return Clock::time_point::max();
    return now + std::chrono::milliseconds(milliseconds);
}

}  // namespace

TcpConnection::TcpConnection(asio::io_context& io_context, HttpServerSettings settings)
    : settings_(std::move(settings)), id_(g_next_connection_id.fetch_add(1)), socket_(io_context), timer_(io_context) {}

TcpConnection::~TcpConnection() = default;

TcpConnection::State TcpConnection::state() const {
    OrvixSrv::MutexLock const lock(mutex_);
    return state_;
}

void TcpConnection::start() {
    OrvixSrv::MutexLock const lock(mutex_);
    if (state_ != State::New && state_ != State::Open) return;
    bool const first = state_ == State::New;
    state_ = State::Open;
    buffer_.assign(kReadSize, '\0');
    if (first) arm_lifetime_timer();
    // Throws bad_weak_ptr for an object that no shared pointer holds: such a connection could not outlive
    // its own read.
    std::shared_ptr<TcpConnection> self = shared_from_this();
    socket_.async_read_some(
        asio::buffer(buffer_.data(), buffer_.size()),
        [self](boost::system::error_code const& error, std::size_t received) { self->on_read(error, received); });
}

void TcpConnection::arm_lifetime_timer() {
    if (settings_.timeout_ms == 0) return;
    // A timeout below 0 is read as none left: the connection ends at once.
    timer_.expires_at(deadline_after(std::max<int64_t>(settings_.timeout_ms, 0)));
    std::weak_ptr<TcpConnection> const weak = weak_from_this();
    timer_.async_wait([weak](boost::system::error_code const& error) {
        if (error == asio::error::operation_aborted) return;
        if (std::shared_ptr<TcpConnection> const self = weak.lock()) self->close();
    });
}

void TcpConnection::on_read(boost::system::error_code const& error, std::size_t received) {
    if (error) {
        close();
        return;
    }
    buffer_.resize(received);
    if (!pending_.empty()) {
        buffer_.insert(0, pending_);
        pending_.clear();
    }
    switch (check_request(buffer_)) {
    case RequestStatus::Incomplete:
        pending_ = std::move(buffer_);
        start();
        return;
    case RequestStatus::Invalid: close(); return;
    case RequestStatus::Complete: answer(buffer_); return;
    }
}

void TcpConnection::answer(std::string const& request) {
    RequestAnswer result;
    handle_request(result, request);
    auto const bytes = std::make_shared<std::vector<uint8_t>>(result.response.empty() ? error_response(result.error)
                                                                                      : std::move(result.response));
    OrvixSrv::MutexLock const lock(mutex_);
    if (state_ != State::Open) return;
    std::shared_ptr<TcpConnection> self = shared_from_this();
    // The composed write moves at most 65,536 bytes per step; the connection ends with the answer, written
    // or not.
    asio::async_write(socket_, asio::buffer(*bytes),
                      [self, bytes](boost::system::error_code const&, std::size_t) { self->close(); });
}

void TcpConnection::close() {
    OrvixSrv::MutexLock const lock(mutex_);
    if (state_ != State::New && state_ != State::Open) return;
    state_ = State::Closed;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.cancel(ignored);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

TcpConnection::RequestStatus TcpConnection::check_request(std::string_view text) {
    std::size_t const head_end = text.size() < kHeadEnd.size() ? std::string_view::npos : text.find(kHeadEnd);
    if (head_end == std::string_view::npos) {
        return text.size() <= kMaxHeadSize ? RequestStatus::Incomplete : RequestStatus::Invalid;
    }
    if (head_end > kMaxHeadSize) return RequestStatus::Invalid;
    std::string_view const head = text.substr(0, head_end);
    if (has_repeated_content_length(head)) return RequestStatus::Invalid;

    std::map<std::string, std::string> const fields = OrvixSrv::Http::parse_header_lines(head);
    auto const found = fields.find(kContentLengthUpper);
    // Without a length the request has no body; whatever follows the head is not read.
    if (found == fields.end()) return RequestStatus::Complete;
    // Digits only: a sign or a blank inside would be read differently by other readers of the request.
    std::string const& digits = found->second;
    bool const decimal =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::optional<uint64_t> const length = decimal ? OrvixSrv::Strings::parse_uint64(digits) : std::nullopt;
    if (!length) return RequestStatus::Invalid;
    if (*length == 0) return RequestStatus::Complete;
    if (*length > kMaxBodySize) return RequestStatus::Invalid;
    return text.size() - head_end - kHeadEnd.size() >= *length ? RequestStatus::Complete : RequestStatus::Incomplete;
}

std::vector<uint8_t> TcpConnection::error_response(std::string const& message) const {
    std::string const body =
        "{ \"error\": \"" + json_string_content(message.empty() ? std::string_view(kUnexpected) : message) + "\" }";
    std::string head;
    make_response_header(head, kJsonType, body.size(), kUtf8, {}, kHandlerFailed);
    std::vector<uint8_t> bytes;
    bytes.reserve(head.size() + body.size());
    bytes.insert(bytes.end(), head.begin(), head.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

std::string TcpConnection::make_response_header(std::string& head, std::string const& content_type,
                                                uint64_t content_length, std::string const& charset,
                                                std::map<std::string, std::string> const& extra,
                                                HttpResult status) const {
    // One reading for both dates, so that they never differ by the second that passed between two.
    std::string const date = OrvixSrv::Http::format_date(OrvixSrv::Timestamp::now().seconds());

    head = status_line(status);
    head += "\r\n";
    if (settings_.max_age > 0) {
        head += "Cache-Control: no-store, max-age=";
        head += std::to_string(settings_.max_age);
        head += "; \r\n";
    } else {
        head += "Cache-Control: no-store, no-cache, must-revalidate, proxy-revalidate;\r\n";
    }
    head += "Pragma: no-cache\r\n";
    head += "Expires: 0\r\n";
    head += "Last-Modified: " + date + "\r\n";
    head += "Surrogate-Control: no-store\r\n";
    head += "Date: " + date + "\r\n";
    head += "Server: " + server_name() + "\r\n";
    head += "X-Frame-Options: deny\r\n";
    head += "Content-Length: " + std::to_string(content_length) + "\r\n";
    head += "Content-Type: " + content_type + "; charset=" + charset + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\n";
    // std::string orders by unsigned bytes, so the map already holds the names in byte order.
    for (auto const& [name, value] : extra) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
    return head;
}

}  // namespace OrvixWebSrv
