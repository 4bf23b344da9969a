// The bytes of an outgoing message and the steps after each of its writes. Without Chunked or SingleBuffer
// the header block and the body go out as two writes from their own buffers, so the body is never copied; in
// those two modes each write carries one whole part (the header block when it is due, then the chunk or the
// body), copied once into the header buffer, unless the body is a shared one, which the same write sends
// from where it is kept. A header name or value holding CR or LF never reaches the wire:
// it is left out and the status line becomes "521 Syntax Error", so no value can start a header of its own.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "Helper/numbers.h"
#include "Helper/request_helpers.h"
#include "WebSrv/connection_interfaces.h"
#include "WebSrv/http_request.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kRequestLineEnd[] = " HTTP/1.1\r\n";
constexpr char kLastChunk[] = "0\r\n\r\n";

void append(std::vector<uint8_t>& buffer, std::string_view text) {
    buffer.insert(buffer.end(), text.begin(), text.end());
}

void release(std::vector<uint8_t>& buffer) { std::vector<uint8_t>().swap(buffer); }

}  // namespace

void HttpRequest::render_header() {
    bool const streamed = (flags_ & (HttpRequestFlag::Chunked | HttpRequestFlag::SingleBuffer)) != 0;
    header_buffer_.clear();
    if (!streamed || (flags_ & HttpRequestFlag::HeaderPending) != 0) {
        std::string const line = status_line(result_);
        int32_t const method = method_type(method_);
        // A line whose name or value holds a line break is left out, and the first line says so.
        bool broken = false;
        std::size_t size = 2 * std::string_view(kCrLf).size();
        for (HeaderLine const& header : headers_) {
            if (OrvixSrv::contains_line_break(header.first) || OrvixSrv::contains_line_break(header.second)) {
                broken = true;
                continue;
            }
            size += header.first.size() + header.second.size() + 4;
        }
        // A request of the server's own (the client role): only GET and POST are ever sent.
        bool const request_line = !broken && line == "HTTP/1.1 200 OK" && method != 0;
        std::string_view const verb = method == 1 ? "POST " : "GET ";
        std::string_view const target = uri_.empty() ? std::string_view("/") : std::string_view(uri_);
        std::string_view const first = broken ? std::string_view(kSyntaxErrorStatusLine) : std::string_view(line);
        size +=
            request_line ? verb.size() + target.size() + std::string_view(kRequestLineEnd).size() - 2 : first.size();
        // The head is written straight into the buffer that goes out, sized once for it and for a body that
        // follows it there.
        header_buffer_.reserve(size + (streamed && !shared_body_ ? data_.size() + 24 : 0));
        header_buffer_.resize(size);
        char* out = reinterpret_cast<char*>(header_buffer_.data());
        auto const put = [&out](std::string_view text) {
            if (text.empty()) return;
            std::memcpy(out, text.data(), text.size());
            out += text.size();
        };
        if (request_line) {
            put(verb);
            put(target);
            put(kRequestLineEnd);
        } else {
            put(first);
            put(kCrLf);
        }
        for (HeaderLine const& header : headers_) {
            if (broken &&
                (OrvixSrv::contains_line_break(header.first) || OrvixSrv::contains_line_break(header.second))) {
                continue;
            }
            put(header.first);
            put(": ");
            put(header.second);
            put(kCrLf);
        }
        put(kCrLf);
    }

    if ((flags_ & HttpRequestFlag::SingleBuffer) != 0) {
        // A shared body follows the header buffer in the same write (write_tail); only an own one is copied.
        if (!shared_body_) header_buffer_.insert(header_buffer_.end(), data_.begin(), data_.end());
        release(data_);
    } else if ((flags_ & HttpRequestFlag::Chunked) != 0) {
        // A chunk of size zero ends the body, so an empty part is no chunk at all: only the last part writes
        // the last-chunk marker.
        if (!data_.empty()) {
            append(header_buffer_, OrvixSrv::Strings::uint64_to_hex(data_.size()) + kCrLf);
            header_buffer_.insert(header_buffer_.end(), data_.begin(), data_.end());
            append(header_buffer_, kCrLf);
        }
        if ((flags_ & HttpRequestFlag::FinalChunk) != 0) append(header_buffer_, kLastChunk);
        release(data_);
    }
}

bool HttpRequest::send() {
    switch (state_) {
    case HttpRequestState::Header:
        // A streaming listener's raw head is in the header buffer already.
        if (!listener_callback_) render_header();
        chunk_state_ = ChunkState::Pending;
        write_(WriteQueueItem{shared_from_this(), WritePart::Header});
        break;
    case HttpRequestState::Body: write_(WriteQueueItem{shared_from_this(), WritePart::Body}); break;
    case HttpRequestState::Idle: break;
    }
    return true;
}

void HttpRequest::on_write_complete(boost::system::error_code const& error) {
    bool const failed = static_cast<bool>(error);
    if ((flags_ & HttpRequestFlag::NoBody) != 0) state_ = HttpRequestState::Idle;
    if ((flags_ & (HttpRequestFlag::Chunked | HttpRequestFlag::SingleBuffer)) != 0) {
        if ((flags_ & HttpRequestFlag::FinalChunk) != 0) {
            state_ = HttpRequestState::Idle;
        } else if (listener_callback_ && state_ == HttpRequestState::Header) {
            state_ = HttpRequestState::Body;
        }
        chunk_state_ = failed ? ChunkState::Failed : ChunkState::Idle;
    } else if (state_ != HttpRequestState::Header) {
        state_ = HttpRequestState::Idle;
    } else {
        std::string const length = get_header(kContentLength);
        state_ = length.empty() || length == "0" ? HttpRequestState::Idle : HttpRequestState::Body;
    }

    if (listener_callback_) {
        uint32_t const flags = flags_;
        bool const final_chunk = (flags & HttpRequestFlag::FinalChunk) != 0;
        bool const header_pending = (flags & HttpRequestFlag::HeaderPending) != 0;
        if (!failed && header_pending) {
            send();
            flags_ &= ~HttpRequestFlag::HeaderPending;
        }
        if (!failed && !final_chunk && !header_pending) {
            listener_callback_->resume();
        } else if (failed && !final_chunk) {
            listener_callback_->cancel();
        }
    }

    if (active_file_) {
        if (active_file_->has_more()) {
            std::shared_ptr<OrvixSrv::IActiveFile> const file = active_file_;
            bool const more = file->send_next_chunk(*this);
            // A long delivery holds at most the piece in flight.
            release(data_);
            release(header_buffer_);
            // The connection makes the next response with this one's file facts and the file attached.
            int const sent = host_ ? host_->send_response(file->request_data(), file->context().session(), flags_,
                                                          shared_from_this(), file)
                                   : static_cast<int>(OrvixSrv::ErrorValue::DISCONNECTED);
            if (more && sent == static_cast<int>(OrvixSrv::ErrorValue::SUCCESS)) return;
        }
        active_file_.reset();
    }
}

}  // namespace OrvixWebSrv
