#pragma once

// The WebSocket role of a connection: the reading of frames over the connection's stream, the control
// frames it sends (ping, pong and close) and what only an upgraded connection keeps for it. The connection
// makes it on the switch (the 101 it answers, or the 101 its own upgrade request gets) and keeps it for the
// rest of its life; until then the connection holds none of it. Strand only, like the handlers that use it;
// the connection's completions (handle_header for a frame's bytes, handle_skip for a dropped payload) go on
// with what it read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "WebSrv/connection_stream.h"
#include "WebSrv/status_line.h"
#include "WebSrv/websocket.h"

namespace OrvixWebSrv {

template <class Socket>
class Session;

template <class Socket>
class WebSocketSession {
public:
    // Bytes the socket is asked for at most in one read of frames; a payload read of at least this much
    // goes straight into its message.
    static constexpr std::size_t kFrameReadAhead = 16384;
    // The read-ahead buffer between bursts: what a held connection that sends now and then keeps. A read
    // that fills it shows more bytes waiting, and the reads after it get the whole read-ahead.
    static constexpr std::size_t kIdleReadAhead = 1024;
    // The wait for the peer's reply to a close frame the server began (a close that answers the peer's ends
    // the connection as soon as it is written), and a ping's wait for its pong.
    static constexpr int64_t kCloseDelayMs = 500;
    static constexpr int64_t kPingWaitMs = 10000;

    // One read of the frames: `size` bytes (Frame: exactly, Header: at most) appended at `base` of the
    // message's buffer, or (Skip) dropped.
    struct FrameRead {
        std::shared_ptr<IRequest> request;
        ReadMode mode = ReadMode::Frame;
        std::size_t base = 0;
        uint64_t size = 0;
    };

    // `connection` owns the role and `stream` outlives it: both live until the connection's last handler.
    WebSocketSession(Session<Socket>& connection, ConnectionStream<Socket>& stream) noexcept
        : connection_(connection), stream_(stream) {}
    WebSocketSession(WebSocketSession const&) = delete;
    WebSocketSession& operator=(WebSocketSession const&) = delete;

    // Serves the read from the bytes already read ahead when they suffice, else asks the socket for as much
    // as the read-ahead buffer takes.
    void read_frame_bytes(FrameRead step);
    // Bytes of the peer's frames that arrived before the role existed (behind the 101 head of an outgoing
    // connection): they are served before anything the socket brings.
    void adopt_read_ahead(std::vector<uint8_t> bytes);

    // ---- The control frames. The connection's own steps (its idle timer, its close, the messages it
    // handles) send them through these; the caller has checked that the connection is not ending, except
    // where noted.
    // A ping to the peer; it starts a new wait for any sign of the peer.
    void send_ping();
    // The pong answering a ping with its payload; nothing once the connection is ending.
    void send_pong(std::vector<uint8_t> const& payload);
    // A close frame with the code 4000 + `status` and `text` as its reason.
    void send_close(HttpResult status, std::string const& text);
    // The close frame of a message that broke the protocol, with its recorded code and reason; nothing once
    // the connection is ending, else the connection is closing from here on.
    void close_failed(WebSocketRequest const& message);

    // Whether any bytes of the peer arrived since the last ping. A pong queued behind a long message, or
    // behind one the strand is still decoding, is read late; what arrived meanwhile shows the peer alive.
    bool heard_since_ping() const noexcept { return heard_since_ping_; }
    void note_heard() noexcept { heard_since_ping_ = true; }
    // The peer's close frame has come before the server closed: the close frame sent now answers it.
    bool peer_closed() const noexcept { return peer_closed_; }
    void note_peer_closed() noexcept { peer_closed_ = true; }

private:
    // ---- The read-ahead bytes: read from the socket and not yet handed to a message.
    std::size_t read_ahead_available() const noexcept { return read_ahead_end_ - read_ahead_begin_; }
    // Moves what is left to the front and hands out the free rest of the buffer for the socket to fill.
    std::pair<uint8_t*, std::size_t> read_ahead_space();
    // Takes up to `size` of the bytes read ahead: where they start, and how many were taken.
    std::pair<uint8_t const*, std::size_t> take_read_ahead(uint64_t size) noexcept;

    // Runs `step`, then every read it and its successors leave to be served from the read-ahead bytes, in one
    // go on the strand.
    void run_frame_reads(std::optional<FrameRead> step);
    void complete_frame_read(FrameRead const& step);

    Session<Socket>& connection_;
    ConnectionStream<Socket>& stream_;
    bool heard_since_ping_ = false;
    bool peer_closed_ = false;
    // A read that the read-ahead bytes can serve waits here for the loop over them, so that a burst of frames
    // is handled without a socket call or a post for each.
    std::optional<FrameRead> pending_frame_read_;
    bool running_frame_reads_ = false;
    // [read_ahead_begin_, read_ahead_end_) of the buffer holds the bytes not yet handed out.
    std::vector<uint8_t> read_ahead_;
    std::size_t read_ahead_begin_ = 0;
    std::size_t read_ahead_end_ = 0;
    // The last read of the socket filled all the space it was given.
    bool read_filled_ = false;
};

extern template class WebSocketSession<PlainSocket>;
extern template class WebSocketSession<TlsSocket>;

}  // namespace OrvixWebSrv
