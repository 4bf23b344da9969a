#pragma once

// The WebSocket side of a web connection: the frame header view, the per-connection context with the opening
// handshake and the negotiated extensions, and the request object of one message. An incoming message object
// reads frame headers and payloads as the connection delivers them, telling it how many bytes to read next,
// reassembles fragments and checks every rule of the wire format; an outgoing one builds its frame in place
// and queues itself. Both reach the connection only through the read and write callables and the host
// pointer they are given; every operation runs on the connection's strand, so nothing here holds a lock.
//
// A frame that breaks the protocol never reaches the request layer: the receive operations answer a failing
// result and record the close code the connection is to send before it closes (failure_code()).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Helper/compression.h"
#include "WebSrv/request.h"
#include "WebSrv/utf8_stream.h"
#include "WebSrv/write_queue_item.h"

namespace OrvixWebSrv {

class HttpRequest;
class IWebSocketExtension;

// How the connection reads the next bytes for a message.
enum class ReadMode : uint32_t {
    // What has arrived: at least one byte, at most the given count (payloads).
    Some = 0,
    // Exactly the given count (header bytes, so that no payload byte lands in a header read).
    Exact = 1,
    // Reads and drops the given count.
    Discard = 3,
    // The same reads by what the connection reads them for: a request head (what has arrived), a frame
    // (exactly the count), the rest of a body (exactly the count), bytes to drop.
    Header = Some,
    Frame = Exact,
    Body = 2,
    Skip = Discard,
};

enum class ReadOffset : uint32_t {
    // Into an empty buffer.
    Start = 0,
    // After what the buffer holds.
    Append = 1,
    Begin = Start,
    End = Append,
};

enum class ReceiveState : uint8_t {
    Header = 0,
    Len = 1,
    Data = 2,
    Fin = 3,
    Sending = 4,
};

enum class RequestResult : uint8_t {
    NoError = 0,
    ConnectionClosed = 1,
    FinalFrame = 2,
    RequestFailed = 3,
    MaxRequestSize = 4,
    Unexpected = 5,
    InvalidData = 6,
    InvalidCache = 7,
    InvalidOpcode = 8,
    PostprocessingFailed = 9,
    // A control frame arrived between the fragments of a message: it is handled on its own
    // (take_control_frame()) while the message goes on reading.
    ControlFrame = 10,
};

// The text the connection logs and sends for a result; "" for a value without one.
char const* request_result_text(RequestResult result);

namespace Opcode {
inline constexpr uint8_t Continuation = 0;
inline constexpr uint8_t Text = 1;
inline constexpr uint8_t Binary = 2;
inline constexpr uint8_t Close = 8;
inline constexpr uint8_t Ping = 9;
inline constexpr uint8_t Pong = 10;
}  // namespace Opcode

// Close codes the receive operations record and the connection sends.
namespace CloseCode {
inline constexpr uint16_t Normal = 1000;
inline constexpr uint16_t ProtocolError = 1002;
inline constexpr uint16_t InvalidPayload = 1007;
// The server's own codes: 4000 plus an HTTP status. A binary message or a failed extension is a bad request,
// a message that grew past the limit after part of it was gathered is too large.
inline constexpr uint16_t BadRequest = 4400;
inline constexpr uint16_t TooLarge = 4413;
}  // namespace CloseCode

inline constexpr char kMessageTooLarge[] = "WebSocket message too large";

// Whether a peer may send this code in a Close frame: 1000-1003, 1007-1014 and 3000-4999. 1004-1006 and 1015
// are reserved for reporting and never go over the wire.
bool is_valid_close_code(uint16_t code);

// A read-only view of one frame header in some buffer. The first two bytes are kept as one value with byte 0
// in the low and byte 1 in the high eight bits.
struct FrameHeaderView {
    uint16_t bits = 0;
    uint8_t const* start = nullptr;
    // Bytes present in the buffer from `start` on.
    std::size_t available = 0;
    bool valid = false;

    // Valid when at least two bytes are there.
    static FrameHeaderView at(uint8_t const* start, std::size_t available);

    uint8_t opcode() const noexcept { return static_cast<uint8_t>(bits & 0x0F); }
    bool fin() const noexcept { return (bits & 0x80) != 0; }
    bool rsv1() const noexcept { return (bits & 0x40) != 0; }
    // RSV2 and RSV3, which no extension of this server gives a meaning.
    bool rsv23() const noexcept { return (bits & 0x30) != 0; }
    bool masked() const noexcept { return (bits & 0x8000) != 0; }
    uint8_t length_code() const noexcept { return static_cast<uint8_t>((bits >> 8) & 0x7F); }
    bool is_control() const noexcept { return (opcode() & 0x08) != 0; }
    // 2, 4 or 10, plus 4 when masked.
    std::size_t header_length() const noexcept;
    // 0 while the extended length is not in the buffer yet; all bits set for a 64-bit length with its top
    // bit set, which RFC 6455 forbids.
    uint64_t payload_length() const noexcept;
    // Where the masking key starts; negative (or meaningless) for an unmasked frame.
    int64_t mask_offset() const noexcept { return static_cast<int64_t>(header_length()) - 4; }
};

// One per connection, shared by all its message objects (each holds a plain pointer; the connection outlives
// them). The extension map is filled by the handshake, before any message is read or sent.
struct WebSocketContext {
    // By name, iterated in key order.
    std::map<std::string, std::shared_ptr<IWebSocketExtension>> extensions;
    // Copies of the connection's settings, taken when it was built.
    bool webserver_diagnostics = false;
    // The server's own outgoing connection: it masks what it sends and accepts only unmasked frames.
    bool client = false;
    int32_t deflate_level = 5;
    bool permessage_deflate = false;
    int32_t max_message_size = 0;
    int32_t recording_max_length = 0;

    // Negotiates the extensions, then answers 101 with the upgrade headers or 400.
    void handshake(HttpRequest const& request, HttpRequest& response);
    // Reads the offers (or, without a response, the peer's answer) of "Sec-WebSocket-Extensions", registers
    // at most one permessage-deflate, the first offer that can be met, and answers it when there is a response.
    void negotiate_extensions(HttpRequest const& message, HttpRequest* response);

    struct Encoded {
        bool ok = false;
        // With diagnostics on: the first payload bytes as they were before framing, and how many were left out.
        std::vector<uint8_t> copy;
        std::size_t omitted = 0;
    };
    // Turns `payload` into a complete Text (or, with Close, a Close frame with `status`) in place. A Close
    // reason is cut to what fits a control frame, at a character boundary.
    Encoded encode_frame(std::vector<uint8_t>& payload, uint8_t opcode, uint16_t status) const;
    // A Ping or Pong frame of `data` in place; false for more than 125 bytes or without a masking key.
    bool make_control_frame(std::vector<uint8_t>& data, uint8_t opcode) const;
};

class WebSocketRequest : public IRequest, public std::enable_shared_from_this<WebSocketRequest> {
public:
    // An empty request pointer asks for a new message object to read into.
    using ReadCallback = std::function<void(std::shared_ptr<IRequest>, ReadMode, ReadOffset, std::size_t)>;
    using WriteCallback = std::function<void(WriteQueueItem)>;

    WebSocketRequest(WebSocketContext const* context, ReadCallback read_more, WriteCallback queue_write,
                     std::shared_ptr<OrvixSrv::IOrvixSrvHost> host, int32_t dump_limit);

    // ---- IRequest
    uint64_t identifier() const override { return identifier_; }
    void set_identifier(uint64_t id) override { identifier_ = id; }
    // Frames `data` as a Text message (a Close frame with close_code() when set_close was called) and
    // queues it; false when it cannot be framed. Throws std::bad_weak_ptr without an owning shared pointer.
    bool send() override;
    std::vector<uint8_t>& data() override { return data_; }
    uint8_t* data_at(std::size_t offset) override;
    char const* uri() const override { return "/OrvixServer"; }
    uint32_t flags() const override { return 0; }
    std::shared_ptr<OrvixSrv::IOrvixSrvHost> host() const override { return host_; }
    std::string diagnostics() const override;
    bool is_websocket() const override { return true; }

    // ---- Receiving
    // The connection calls this after every completed read, before on_read.
    void add_received(std::size_t count) noexcept;
    // One step after a completed read; issues the next read itself. FinalFrame: the message is complete (the
    // next message is read into a new object); the connection unmasks the final frame (unmask_payload with
    // payload_offset()), sets Fin and calls finish_message. ControlFrame: take_control_frame() holds a finished
    // control message. MaxRequestSize without a failure code: the frame is being discarded and the message is
    // dropped. Every other result but NoError fails the connection with failure_code().
    RequestResult on_read(std::size_t bytes_read, int32_t max_message_size);
    FrameHeaderView header_view() const;
    // Unmasks the frame's payload that starts at `offset`; nothing when it does not lie wholly inside `data`.
    static void unmask_payload(std::vector<uint8_t>& data, FrameHeaderView const& header, std::size_t offset);
    // Text: inflates the last fragment of a compressed message, finishes the UTF-8 check (the message is
    // NUL-terminated afterwards in every case); Close: checks the code and reason; Ping, Pong: nothing.
    RequestResult finish_message();
    // The control frame that arrived inside this message, unmasked and in state Fin, ready for
    // finish_message; empty when there is none. Taking it leaves none.
    std::shared_ptr<WebSocketRequest> take_control_frame() { return std::move(control_); }

    // 0 while no rule is broken; otherwise the close code the connection sends before it closes, and its reason.
    uint16_t failure_code() const noexcept { return failure_code_; }
    std::string const& failure_reason() const noexcept { return failure_reason_; }

    // ---- Sending
    bool send_ping();
    bool send_pong();
    // What must live until this message has been written and let go: the receive budget's charge of the
    // request it answers.
    void hold(std::shared_ptr<void> held) noexcept { held_ = std::move(held); }
    // The next send() writes a Close frame with this code and `data` as its reason.
    void set_close(uint16_t code) noexcept {
        close_ = true;
        close_code_ = code;
    }

    // ---- Fields
    ReceiveState state() const noexcept { return state_; }
    void set_state(ReceiveState state) noexcept { state_ = state; }
    std::size_t payload_offset() const noexcept { return payload_offset_; }
    std::size_t frame_bytes() const noexcept { return frame_bytes_; }
    std::size_t payload_bytes() const noexcept { return payload_bytes_; }
    bool close() const noexcept { return close_; }
    // The code of a Close to send, or of the Close message received.
    uint16_t close_code() const noexcept { return close_code_; }
    bool sent() const noexcept { return sent_; }
    // The opcode of the message (of its first frame); Continuation while no header has been read.
    uint8_t message_opcode() const noexcept;
    std::vector<uint8_t> const& sent_copy() const noexcept { return sent_copy_; }

private:
    RequestResult fail(RequestResult result, uint16_t code);
    RequestResult check_header(FrameHeaderView const& view);
    RequestResult check_close();
    RequestResult split_control_frame();
    void take_header();
    bool compressed() const noexcept;
    bool checks_text() const noexcept;
    // Feeds the payload bytes of an uncompressed text that arrived since the last look to the UTF-8 check;
    // the current frame's bytes may still be masked and are read through its key, never changed.
    bool check_arrived_text();
    // Inflates the completed fragment's payload onto the message's output, checks the new output's UTF-8,
    // and holds the output of all fragments to the message limit.
    RequestResult inflate_fragment();

    std::size_t payload_offset_ = 0;
    ReceiveState state_ = ReceiveState::Header;
    std::size_t frame_bytes_ = 0;
    std::size_t payload_bytes_ = 0;
    bool close_ = false;
    uint16_t close_code_ = 0;
    WebSocketContext const* context_;
    ReadCallback read_more_;
    WriteCallback queue_write_;
    std::vector<uint8_t> data_;
    std::vector<uint8_t> sent_copy_;
    std::size_t sent_omitted_ = 0;
    std::vector<uint8_t> frame_header_;
    std::vector<uint8_t> first_header_;
    std::shared_ptr<OrvixSrv::IOrvixSrvHost> host_;
    int32_t dump_limit_;
    uint64_t identifier_ = 0;
    bool sent_ = false;
    // A fragment of this message has been completed, so the next frame continues it (or is a control frame).
    bool in_message_ = false;
    // The frame being read is a control frame inside this message.
    bool control_in_message_ = false;
    std::shared_ptr<WebSocketRequest> control_;
    // The text checked so far, as its bytes arrive, so that a bad byte fails the message at once.
    Utf8Stream utf8_;
    // The end of the bytes of `data_` (or, for a compressed message, of `inflated_`) the check has read.
    std::size_t utf8_checked_ = 0;
    // A compressed message: its stream, set up by its first fragment, and the output of the fragments so
    // far, which replaces the compressed bytes once the message is complete.
    std::unique_ptr<OrvixSrv::Compression::Inflater> inflater_;
    std::vector<uint8_t> inflated_;
    uint16_t failure_code_ = 0;
    std::string failure_reason_;
    std::shared_ptr<void> held_;
};

}  // namespace OrvixWebSrv
