#pragma once

// The WebSocket role of a connection: what only the reading of frames and the pings of an upgraded
// connection keep. The connection makes it on the switch (the 101 it answers, or the 101 its own upgrade
// request gets) and keeps it for the rest of its life; until then the connection holds none of it. Strand
// only, like the handlers that use it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "WebSrv/websocket.h"

namespace OrvixWebSrv {

class WebSocketSession {
public:
    // Bytes the socket is asked for at most in one read of frames; a payload read of at least this much
    // goes straight into its message.
    static constexpr std::size_t kFrameReadAhead = 16384;

    // One read of the frames: `size` bytes (Frame: exactly, Header: at most) appended at `base` of the
    // message's buffer, or (Skip) dropped.
    struct FrameRead {
        std::shared_ptr<IRequest> request;
        ReadMode mode = ReadMode::Frame;
        std::size_t base = 0;
        uint64_t size = 0;
    };

    WebSocketSession() = default;
    WebSocketSession(WebSocketSession const&) = delete;
    WebSocketSession& operator=(WebSocketSession const&) = delete;

    // ---- The read-ahead bytes: read from the socket and not yet handed to a message.
    std::size_t read_ahead_available() const noexcept { return read_ahead_end_ - read_ahead_begin_; }
    // Moves what is left to the front and hands out the free rest of the buffer for the socket to fill.
    std::pair<uint8_t*, std::size_t> read_ahead_space() {
        if (read_ahead_.empty()) read_ahead_.resize(kFrameReadAhead);
        if (read_ahead_begin_ > 0) {
            std::size_t const available = read_ahead_available();
            std::copy(read_ahead_.begin() + static_cast<std::ptrdiff_t>(read_ahead_begin_),
                      read_ahead_.begin() + static_cast<std::ptrdiff_t>(read_ahead_end_), read_ahead_.begin());
            read_ahead_begin_ = 0;
            read_ahead_end_ = available;
        }
        return {read_ahead_.data() + read_ahead_end_, read_ahead_.size() - read_ahead_end_};
    }
    void read_ahead_filled(std::size_t count) noexcept { read_ahead_end_ += count; }
    // Takes up to `size` of the bytes read ahead: where they start, and how many were taken.
    std::pair<uint8_t const*, std::size_t> take_read_ahead(uint64_t size) noexcept {
        std::size_t const count = static_cast<std::size_t>(std::min<uint64_t>(size, read_ahead_available()));
        uint8_t const* const from = read_ahead_.data() + read_ahead_begin_;
        read_ahead_begin_ += count;
        return {from, count};
    }

    // A read that the read-ahead bytes can serve waits here for the connection's loop over them, so that a
    // burst of frames is handled without a socket call or a post for each.
    std::optional<FrameRead> pending_frame_read;
    bool running_frame_reads = false;
    // Whether any bytes of the peer arrived since the last ping. A pong queued behind a long message, or
    // behind one the strand is still decoding, is read late; what arrived meanwhile shows the peer alive.
    bool heard_since_ping = false;

private:
    // [read_ahead_begin_, read_ahead_end_) of the buffer holds the bytes not yet handed out.
    std::vector<uint8_t> read_ahead_;
    std::size_t read_ahead_begin_ = 0;
    std::size_t read_ahead_end_ = 0;
};

}  // namespace OrvixWebSrv
