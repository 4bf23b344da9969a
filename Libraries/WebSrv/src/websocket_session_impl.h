#pragma once

// The WebSocket role's reading of frames and its control frames. Included by session_impl.h only, after the
// connection's own definitions: the role goes on through the connection's completions, and is instantiated
// with it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>

#include "WebSrv/session.h"
#include "WebSrv/websocket_session.h"

namespace OrvixWebSrv {

template <class Socket>
std::pair<uint8_t*, std::size_t> WebSocketSession<Socket>::read_ahead_space() {
    std::size_t const wanted = read_filled_ ? kFrameReadAhead : kIdleReadAhead;
    if (read_ahead_available() == 0 && read_ahead_.size() > wanted) {
        // Nothing is left to keep: a burst is over, and the buffer goes back to its idle size.
        std::vector<uint8_t>(wanted).swap(read_ahead_);
        read_ahead_begin_ = 0;
        read_ahead_end_ = 0;
    } else if (read_ahead_.size() < wanted) {
        read_ahead_.resize(wanted);
    }
    if (read_ahead_begin_ > 0) {
        std::size_t const available = read_ahead_available();
        std::copy(read_ahead_.begin() + static_cast<std::ptrdiff_t>(read_ahead_begin_),
                  read_ahead_.begin() + static_cast<std::ptrdiff_t>(read_ahead_end_), read_ahead_.begin());
        read_ahead_begin_ = 0;
        read_ahead_end_ = available;
    }
    return {read_ahead_.data() + read_ahead_end_, read_ahead_.size() - read_ahead_end_};
}

template <class Socket>
std::pair<uint8_t const*, std::size_t> WebSocketSession<Socket>::take_read_ahead(uint64_t size) noexcept {
    std::size_t const count = static_cast<std::size_t>(std::min<uint64_t>(size, read_ahead_available()));
    uint8_t const* const from = read_ahead_.data() + read_ahead_begin_;
    read_ahead_begin_ += count;
    return {from, count};
}

template <class Socket>
void WebSocketSession<Socket>::adopt_read_ahead(std::vector<uint8_t> bytes) {
    if (bytes.empty()) return;
    // The buffer keeps at least its usual size, so that the reads after these bytes fill it as any other.
    std::size_t const available = read_ahead_available();
    read_ahead_space();
    std::size_t const needed = available + bytes.size();
    if (read_ahead_.size() < needed) read_ahead_.resize(needed);
    std::copy(bytes.begin(), bytes.end(), read_ahead_.begin() + static_cast<std::ptrdiff_t>(read_ahead_end_));
    read_ahead_end_ += bytes.size();
}

template <class Socket>
void WebSocketSession<Socket>::read_frame_bytes(FrameRead step) {
    // The message reserves its bytes before its buffer grows: a payload for the whole frame at once. The
    // resumption runs from a step that holds the connection, and with it this role.
    if (step.mode != ReadMode::Skip &&
        !connection_.reserve_received(step.base + static_cast<std::size_t>(step.size), step.request,
                                      [this, step] { read_frame_bytes(step); })) {
        return;
    }
    std::size_t const available = read_ahead_available();
    if (available > 0 && (step.mode != ReadMode::Frame || available >= step.size)) {
        pending_frame_read_ = std::move(step);
        if (!running_frame_reads_) {
            connection_.post([self = connection_.shared_from_this(), this] { run_frame_reads(std::nullopt); });
        }
        return;
    }
    auto self = connection_.shared_from_this();
    Socket& socket = stream_.socket();
    if (available == 0 && step.size >= kFrameReadAhead) {
        // A large payload, or a large frame to drop, is read for itself: nothing behind it is read ahead, and
        // a payload lands in its message without a copy.
        if (step.mode == ReadMode::Skip) {
            auto scratch = std::make_shared<std::vector<uint8_t>>(std::min<uint64_t>(step.size, 1024));
            socket.async_read_some(boost::asio::buffer(*scratch),
                                   boost::asio::bind_executor(
                                       stream_.strand_, [self, scratch, request = step.request, size = step.size](
                                                            boost::system::error_code const& error, std::size_t count) {
                                           self->handle_skip(error, count, scratch, request, size);
                                       }));
            return;
        }
        std::vector<uint8_t>& buffer = step.request->data();
        buffer.resize(step.base + static_cast<std::size_t>(step.size));
        auto const into = boost::asio::buffer(buffer.data() + step.base, static_cast<std::size_t>(step.size));
        auto handler =
            boost::asio::bind_executor(stream_.strand_, [self, request = step.request, base = step.base](
                                                            boost::system::error_code const& error, std::size_t count) {
                // A message holds only the bytes that came; the next read appends behind them.
                request->data().resize(base + count);
                self->handle_header(error, count, request);
            });
        if (step.mode == ReadMode::Frame) {
            boost::asio::async_read(socket, into, std::move(handler));
        } else {
            socket.async_read_some(into, std::move(handler));
        }
        return;
    }
    // What is left goes to the front, and the socket fills the rest: a frame header read this way brings its
    // payload and whatever frames follow it.
    auto const [space, space_size] = read_ahead_space();
    auto handler = boost::asio::bind_executor(stream_.strand_,
                                              [self, this, step = std::move(step), space_size = space_size](
                                                  boost::system::error_code const& error, std::size_t count) mutable {
                                                  read_filled_ = !error && count == space_size;
                                                  if (error) {
                                                      if (step.mode == ReadMode::Skip) {
                                                          self->handle_skip(error, 0, nullptr, step.request, step.size);
                                                      } else {
                                                          step.request->data().resize(step.base);
                                                          self->handle_header(error, 0, step.request);
                                                      }
                                                      return;
                                                  }
                                                  read_ahead_end_ += count;
                                                  run_frame_reads(std::move(step));
                                              });
    socket.async_read_some(boost::asio::buffer(space, space_size), std::move(handler));
}

template <class Socket>
void WebSocketSession<Socket>::run_frame_reads(std::optional<FrameRead> step) {
    running_frame_reads_ = true;
    if (step) read_frame_bytes(std::move(*step));
    while (pending_frame_read_) {
        FrameRead const next = std::move(*pending_frame_read_);
        pending_frame_read_.reset();
        complete_frame_read(next);
    }
    running_frame_reads_ = false;
}

template <class Socket>
void WebSocketSession<Socket>::complete_frame_read(FrameRead const& step) {
    auto const [from, count] = take_read_ahead(step.size);
    if (step.mode == ReadMode::Skip) {
        connection_.handle_skip(boost::system::error_code(), count, nullptr, step.request, step.size);
        return;
    }
    std::vector<uint8_t>& buffer = step.request->data();
    buffer.resize(step.base + count);
    std::copy(from, from + count, buffer.begin() + static_cast<std::ptrdiff_t>(step.base));
    connection_.handle_header(boost::system::error_code(), count, step.request);
}

// ---- Control frames

template <class Socket>
void WebSocketSession<Socket>::send_ping() {
    auto ping = connection_.make_websocket_message();
    heard_since_ping_ = false;
    ping->send_ping();
}

template <class Socket>
void WebSocketSession<Socket>::send_pong(std::vector<uint8_t> const& payload) {
    if (is_ending(connection_.state())) return;
    auto pong = connection_.make_websocket_message();
    pong->data() = payload;
    pong->set_state(ReceiveState::Sending);
    pong->send_pong();
}

template <class Socket>
void WebSocketSession<Socket>::send_close(HttpResult status, std::string const& text) {
    connection_.diag("Session::send_websocket_close: " + std::to_string(status));
    auto close = connection_.make_websocket_message();
    close->set_state(ReceiveState::Sending);
    close->data().assign(text.begin(), text.end());
    close->set_close(static_cast<uint16_t>(websocket_texts::kOwnCloseFirst + status));
    connection_.diag("Session::process_response");
    connection_.post([self = connection_.shared_from_this(), close] { self->number_and_send(close); });
}

template <class Socket>
void WebSocketSession<Socket>::close_failed(WebSocketRequest const& message) {
    if (is_ending(connection_.state())) return;
    connection_.state_.store(SessionState::Closing);
    connection_.diag("Session::send_websocket_close: " + std::to_string(message.failure_code()));
    auto close = connection_.make_websocket_message();
    close->data().assign(message.failure_reason().begin(), message.failure_reason().end());
    close->set_state(ReceiveState::Sending);
    close->set_close(message.failure_code());
    connection_.post([self = connection_.shared_from_this(), close] { self->number_and_send(close); });
}

}  // namespace OrvixWebSrv
