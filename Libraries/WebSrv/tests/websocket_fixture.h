/*
 * Runs a WebSocket connection as a loop with one outstanding read. A message's read callback only
 * stores its request in pending_; run() carries it out, puts the bytes into the message and passes
 * the count to on_read, whose result decides between reading on, consuming a message and failing.
 * Whatever a message sends comes back through its write callback into `written` and the derived
 * class's write_bytes, until closed_ is set. On the test side, frame() and its wrappers build the
 * client's bytes, read_frames() splits the written ones into frames and server_frame_fault() names
 * what is wrong with one.
 */
#pragma once

// A connection's side of the WebSocket message objects, over any byte stream: it performs the reads the
// objects ask for, writes what they queue, and handles finished messages as the server does (a text is
// echoed, a Ping answered, a Close answered and the stream closed, a failure answered with a Close of the
// recorded code and the stream closed, nothing written after a Close). Also client frames to feed it and a
// reader of the frames it wrote.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/compression.h"
#include "Helper/encoding.h"
#include "WebSrv/http_request.h"
#include "WebSrv/websocket.h"
#include "request_fixture.h"

namespace OrvixWebSrv::testing {

// One log entry, added in the order things were handled. For a Failure the payload is the reason
// text; a Close keeps only its code, which stays 0 when the peer gave none.
struct Event {
    enum Kind { Text, Ping, Pong, Close, Failure, Skipped } kind;
    std::string payload;
    uint16_t code = 0;
};

// Derived classes supply the stream. The context is held by reference and must outlive the
// session. Once closed_ is set it stays set: no further read is performed and every later write is
// dropped.
class FrameSession {
public:
    explicit FrameSession(WebSocketContext& context) : context_(context) {}
    virtual ~FrameSession() = default;

    // Until the stream ends, a Close was answered or the connection failed.
    void run() {
        // A null request makes the loop start a fresh message, and two bytes are the fixed part of
        // each frame header.
        pending_ = Pending{nullptr, ReadMode::Exact, ReadOffset::Start, 2, true};
        while (pending_.set && !closed_) {
            Pending const read = pending_;
            // Cleared before the message is called, since on_read may ask for its next read
            // through the callback; clearing later would lose that request. If nothing asks again,
            // the loop ends and the stream is closed.
            pending_.set = false;
            auto message = read.request ? std::static_pointer_cast<WebSocketRequest>(read.request) : make_message();
            // The bytes are read in pieces and thrown away, so a 5000-byte payload takes four
            // pieces of 1024 and one of 904. on_read is not called here, so the loop itself must
            // queue the next frame's header.
            if (read.mode == ReadMode::Discard) {
                std::vector<uint8_t> scratch(1024);
                std::size_t left = read.size;
                bool ok = true;
                while (left > 0 && ok) {
                    std::size_t const piece = std::min<std::size_t>(left, scratch.size());
                    ok = read_exact(scratch.data(), piece);
                    left -= piece;
                }
                if (!ok) break;
                events.push_back({Event::Skipped, {}, 0});
                pending_ = Pending{nullptr, ReadMode::Exact, ReadOffset::Start, 2, true};
                continue;
            }
            // The cap holds for partial reads only, which may return less than was asked for; an
            // exact read resizes the buffer to its full size.
            std::vector<uint8_t> bytes(std::min<std::size_t>(read.size, 65536));
            std::size_t count = 0;
            if (read.mode == ReadMode::Exact) {
                bytes.resize(read.size);
                if (!read_exact(bytes.data(), bytes.size())) break;
                count = bytes.size();
            } else {
                count = read_some(bytes.data(), bytes.size());
                if (count == 0) break;
            }
            // A read at Start replaces what the message held; otherwise the new bytes go after
            // those of earlier reads.
            if (read.offset == ReadOffset::Start) message->data().clear();
            message->data().insert(message->data().end(), bytes.begin(), bytes.begin() + count);
            message->add_received(count);
            RequestResult const result = message->on_read(count, context_.max_message_size);
            results.push_back(result);
            switch (result) {
            case RequestResult::NoError: break;
            // The control frame is a message object of its own, so a Ping between two fragments
            // gets its Pong before the text is complete.
            case RequestResult::ControlFrame: consume(message->take_control_frame()); break;
            case RequestResult::FinalFrame:
                // The payload is still masked here and has to be unmasked before consume()
                // finishes the message and reads its data.
                WebSocketRequest::unmask_payload(message->data(), message->header_view(), message->payload_offset());
                message->set_state(ReceiveState::Fin);
                consume(message);
                break;
            case RequestResult::MaxRequestSize:
                // Too large a message ends the connection only if it recorded a failure code. With
                // code 0 the loop goes on with the read now pending, which is how a 5000-byte
                // frame is skipped and the text after it still echoed.
                if (message->failure_code() != 0) fail(*message);
                break;
            default: fail(*message);
            }
        }
        // consume() and fail() close the stream themselves, so this covers only a stream that
        // ended or a loop with no read left.
        if (!closed_) close_stream();
    }

    // Sends a text message as the server would.
    bool send_text(std::string_view text) {
        auto message = make_message();
        message->data().assign(text.begin(), text.end());
        return message->send();
    }

    std::vector<Event> events;
    // One result for each on_read call; discarded payloads add none.
    std::vector<RequestResult> results;
    // Every byte written, in order.
    std::vector<uint8_t> written;

protected:
    // False when the stream ends before `count` bytes; run() then stops without logging an event.
    virtual bool read_exact(uint8_t* out, std::size_t count) = 0;
    // 0 at the end of the stream.
    virtual std::size_t read_some(uint8_t* out, std::size_t count) = 0;
    virtual void write_bytes(std::vector<uint8_t> const& bytes) = 0;
    virtual void close_stream() = 0;

private:
    struct Pending {
        std::shared_ptr<IRequest> request;
        ReadMode mode;
        ReadOffset offset;
        std::size_t size;
        bool set;
    };

    // The callbacks capture this session, so a message must not be used after it is gone. Only one
    // read is remembered: a second request made before the loop takes the first replaces it.
    std::shared_ptr<WebSocketRequest> make_message() {
        return std::make_shared<WebSocketRequest>(
            &context_,
            [this](std::shared_ptr<IRequest> request, ReadMode mode, ReadOffset offset, std::size_t size) {
                pending_ = Pending{std::move(request), mode, offset, size, true};
            },
            [this](WriteQueueItem item) {
                if (closed_) return;
                std::vector<uint8_t> const& bytes = write_buffer(item);
                written.insert(written.end(), bytes.begin(), bytes.end());
                write_bytes(bytes);
            },
            nullptr, 256);
    }

    void consume(std::shared_ptr<WebSocketRequest> const& message) {
        message->finish_message();
        // Finishing can itself record a failure, so the code is checked before the data is used.
        if (message->failure_code() != 0) {
            fail(*message);
            return;
        }
        std::vector<uint8_t> const& data = message->data();
        switch (message->message_opcode()) {
        case Opcode::Text: {
            std::string text(data.begin(), data.end());
            // At most one trailing NUL is removed, before the text is both logged and echoed.
            if (!text.empty() && text.back() == '\0') text.pop_back();
            events.push_back({Event::Text, text, 0});
            send_text(text);
            break;
        }
        case Opcode::Ping: {
            events.push_back({Event::Ping, std::string(data.begin(), data.end()), 0});
            auto pong = make_message();
            pong->data() = data;
            pong->send_pong();
            break;
        }
        case Opcode::Pong: events.push_back({Event::Pong, std::string(data.begin(), data.end()), 0}); break;
        case Opcode::Close: {
            events.push_back({Event::Close, {}, message->close_code()});
            auto answer = make_message();
            // A Close without a code is answered with Normal, while the event above keeps the 0.
            answer->set_close(message->close_code() != 0 ? message->close_code() : CloseCode::Normal);
            answer->send();
            // Set only after send(), because the write callback drops everything once it is true
            // and the answer would be lost.
            closed_ = true;
            close_stream();
            break;
        }
        default: break;
        }
    }

    void fail(WebSocketRequest const& message) {
        events.push_back({Event::Failure, message.failure_reason(), message.failure_code()});
        auto answer = make_message();
        answer->data().assign(message.failure_reason().begin(), message.failure_reason().end());
        answer->set_close(message.failure_code());
        answer->send();
        closed_ = true;
        close_stream();
    }

    WebSocketContext& context_;
    Pending pending_{nullptr, ReadMode::Exact, ReadOffset::Start, 2, false};
    bool closed_ = false;
};

// Reads from a byte string; what it writes stays in `written`.
class MemorySession : public FrameSession {
public:
    // `piece` caps what one read_some returns, so 1 delivers a payload byte by byte; exact reads
    // ignore it. It must not be 0, which would look like the end of the stream.
    MemorySession(WebSocketContext& context, std::vector<uint8_t> input, std::size_t piece = 65536)
        : FrameSession(context), input_(std::move(input)), piece_(piece) {}

protected:
    bool read_exact(uint8_t* out, std::size_t count) override {
        // at_ never passes the end, so the subtraction cannot wrap. A short input is left unread.
        if (input_.size() - at_ < count) return false;
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), count, out);
        at_ += count;
        return true;
    }
    std::size_t read_some(uint8_t* out, std::size_t count) override {
        std::size_t const n = std::min({count, input_.size() - at_, piece_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(at_), n, out);
        at_ += n;
        return n;
    }
    void write_bytes(std::vector<uint8_t> const&) override {}
    void close_stream() override {}

private:
    std::vector<uint8_t> input_;
    std::size_t at_ = 0;
    std::size_t piece_;
};

// The left side is taken by value, so a chain of frames keeps appending to the temporary. Both
// operands are standard types, so the operator is found only where this namespace is visible.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, std::vector<uint8_t> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The defaults give a valid final, masked text frame. Cases fill the fields by position, so their
// order must stay.
struct FrameShape {
    uint8_t opcode = Opcode::Text;
    bool fin = true;
    // Bits 0x70 of the first byte.
    uint8_t rsv = 0;
    bool masked = true;
    uint32_t key = 0x37FA213D;
    // 0: the shortest; 2 or 8: that extended length form.
    int length_form = 0;
};

// A frame as a peer writes it.
inline std::vector<uint8_t> frame(std::vector<uint8_t> const& payload, FrameShape const& shape = {}) {
    std::vector<uint8_t> out;
    // Nothing is checked, so forbidden combinations can be built too. By default the text "a"
    // becomes 81 81 37 FA 21 3D 56: final text, masked length 1, the key, then 0x61 ^ 0x37.
    out.push_back(static_cast<uint8_t>((shape.fin ? 0x80 : 0) | shape.rsv | shape.opcode));
    uint8_t const mask = shape.masked ? 0x80 : 0;
    std::size_t const size = payload.size();
    int form = shape.length_form;
    // 125 bytes still fit the length byte, 126 to 65535 take two more bytes and larger sizes
    // eight. A forced form lets a short payload carry a needlessly long length.
    if (form == 0) form = size <= 125 ? 1 : (size <= 0xFFFF ? 2 : 8);
    if (form == 1) {
        out.push_back(static_cast<uint8_t>(mask | size));
    } else if (form == 2) {
        out.push_back(mask | 126);
        out.push_back(static_cast<uint8_t>(size >> 8));
        out.push_back(static_cast<uint8_t>(size));
    } else {
        out.push_back(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(uint64_t{size} >> shift));
    }
    uint8_t const key[4] = {static_cast<uint8_t>(shape.key >> 24), static_cast<uint8_t>(shape.key >> 16),
                            static_cast<uint8_t>(shape.key >> 8), static_cast<uint8_t>(shape.key)};
    if (shape.masked) out.insert(out.end(), key, key + 4);
    for (std::size_t i = 0; i < size; ++i) out.push_back(shape.masked ? payload[i] ^ key[i % 4] : payload[i]);
    return out;
}

// The shape's opcode is kept, so a continuation shape makes a later fragment. The text is not
// checked and may be broken UTF-8.
inline std::vector<uint8_t> text_frame(std::string_view text, FrameShape shape = {}) {
    return frame(bytes_of(text), shape);
}

inline std::vector<uint8_t> close_frame(std::vector<uint8_t> const& payload) {
    return frame(payload, FrameShape{Opcode::Close});
}

// A frame as read back from what the server wrote.
struct WrittenFrame {
    bool fin = false;
    bool rsv1 = false;
    uint8_t rsv23 = 0;
    uint8_t opcode = 0;
    bool masked = false;
    uint32_t key = 0;
    // The length used the shortest form.
    bool minimal = false;
    // Unmasked, and inflated when RSV1 is set.
    std::vector<uint8_t> payload;
    // As on the wire, unmasked.
    std::vector<uint8_t> raw_payload;
};

// Nullopt when the bytes do not end on a frame boundary.
inline std::optional<std::vector<WrittenFrame>> read_frames(std::vector<uint8_t> const& bytes) {
    // Empty input gives an empty list, not nullopt.
    std::vector<WrittenFrame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) return std::nullopt;
        WrittenFrame f;
        f.fin = (bytes[at] & 0x80) != 0;
        f.rsv1 = (bytes[at] & 0x40) != 0;
        f.rsv23 = bytes[at] & 0x30;
        f.opcode = bytes[at] & 0x0F;
        f.masked = (bytes[at + 1] & 0x80) != 0;
        uint64_t length = bytes[at + 1] & 0x7F;
        at += 2;
        if (length == 126) {
            if (bytes.size() - at < 2) return std::nullopt;
            length = (uint64_t{bytes[at]} << 8) | bytes[at + 1];
            at += 2;
            // A length of 5 sent in this form is not minimal; 126 is the first that needs it.
            f.minimal = length > 125;
        } else if (length == 127) {
            if (bytes.size() - at < 8) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | bytes[at + i];
            at += 8;
            f.minimal = length > 0xFFFF;
        } else {
            f.minimal = true;
        }
        uint8_t key[4] = {};
        if (f.masked) {
            if (bytes.size() - at < 4) return std::nullopt;
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, key);
            f.key = (uint32_t{key[0]} << 24) | (uint32_t{key[1]} << 16) | (uint32_t{key[2]} << 8) | key[3];
            at += 4;
        }
        // Compared with the bytes left rather than added to `at`, so a huge 64-bit length cannot
        // overflow.
        if (bytes.size() - at < length) return std::nullopt;
        for (uint64_t i = 0; i < length; ++i) f.raw_payload.push_back(bytes[at + i] ^ (f.masked ? key[i % 4] : 0));
        at += length;
        f.payload = f.raw_payload;
        if (f.rsv1) {
            f.payload.clear();
            // Each frame is inflated by itself, with nothing carried over from the one before.
            // Data that does not inflate also gives nullopt.
            if (!OrvixSrv::Compression::inflate(f.raw_payload, f.payload, -15, OrvixSrv::Compression::kMessageForm,
                                                0)) {
                return std::nullopt;
            }
        }
        frames.push_back(std::move(f));
    }
    return frames;
}

// Unmasked, the shortest length form, no reserved bit but RSV1 on a compressed text, and text (and a Close
// reason) valid UTF-8: what every frame of the server must be.
inline std::string server_frame_fault(WrittenFrame const& f, bool deflate) {
    // The first fault found is returned; an empty string means none.
    if (f.masked) return "masked";
    if (!f.minimal) return "length not minimal";
    // RSV1 passes only on a text frame with deflate on, so a compressed control frame or
    // continuation is a fault.
    if (f.rsv23 != 0 || (f.rsv1 && !(deflate && f.opcode == Opcode::Text))) return "reserved bit";
    if (f.opcode == Opcode::Text && !OrvixSrv::Encoding::is_valid_utf8(f.payload)) return "text not UTF-8";
    // The first two bytes are the code; a payload of two or fewer has no reason to check.
    if (f.opcode == Opcode::Close && f.payload.size() > 2) {
        std::vector<uint8_t> const reason(f.payload.begin() + 2, f.payload.end());
        if (!OrvixSrv::Encoding::is_valid_utf8(reason)) return "reason not UTF-8";
    }
    // Control opcodes start at Close, 8. The size on the wire is what the limit of 125 applies to.
    if (f.opcode >= Opcode::Close && f.raw_payload.size() > 125) return "control frame too long";
    return {};
}

// The code is sent high byte first: 03 E8 gives 1000. A payload too short for a code gives 0.
inline uint16_t close_code_of(WrittenFrame const& f) {
    return f.payload.size() >= 2 ? static_cast<uint16_t>((f.payload[0] << 8) | f.payload[1]) : 0;
}

// An upgrade request parsed as the connection parses one.
inline std::shared_ptr<HttpRequest> parsed_request(std::string_view text) {
    auto request = std::make_shared<HttpRequest>(
        0, [](WriteQueueItem) {}, nullptr, 1024, nullptr);
    request->data().assign(text.begin(), text.end());
    // No read fills this request, so the byte count must be set by hand, before parse().
    request->set_transferred(text.size());
    request->parse();
    return request;
}

// Built like the request above but left empty and unparsed; what it writes is discarded.
inline std::shared_ptr<HttpRequest> make_response() {
    return std::make_shared<HttpRequest>(
        0, [](WriteQueueItem) {}, nullptr, 1024, nullptr);
}

}  // namespace OrvixWebSrv::testing
