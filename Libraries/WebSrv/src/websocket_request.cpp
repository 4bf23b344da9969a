// The receive state machine of a WebSocket message and the send operations of a message object.

#include <algorithm>
#include <array>
#include <limits>

#include "WebSrv/websocket.h"
#include "WebSrv/websocket_extension.h"
#include "websocket_protocol.h"

namespace OrvixWebSrv {

namespace {

// A frame's first two bytes hold its flags, opcode, mask bit and length code, enough to work out
// how long the whole header is. A masked header has four key bytes more, so its shortest form is
// six bytes.
constexpr std::size_t kMinimalHeader = 2;
constexpr std::size_t kMaskedMinimalHeader = 6;
constexpr std::size_t kNextHeaderBytes = 2;

// This tests for the shortest form only: a masked header with length code 126 passes at six bytes
// though it needs eight. Code that reads the extended length or the key therefore checks the
// available bytes again.
bool has_complete_minimal_header(std::vector<uint8_t> const& bytes) {
    if (bytes.size() < kMinimalHeader) return false;
    return (bytes[1] & 0x80) == 0 || bytes.size() >= kMaskedMinimalHeader;
}

}  // namespace

char const* request_result_text(RequestResult result) {
    switch (result) {
    case RequestResult::NoError: return "No error";
    case RequestResult::ConnectionClosed: return "Connection closed";
    case RequestResult::FinalFrame: return "Final frame";
    case RequestResult::RequestFailed: return "Request failed";
    case RequestResult::MaxRequestSize: return "Max request size";
    case RequestResult::Unexpected: return "Unexpected";
    case RequestResult::InvalidData: return "Invalid data";
    case RequestResult::InvalidCache: return "Invalid cache";
    case RequestResult::InvalidOpcode: return "Invalid opcode";
    case RequestResult::PostprocessingFailed: return "Postprocessing failed";
    case RequestResult::ControlFrame: return "Control frame";
    }
    return "";
}

// The gaps are deliberate: 1005, 1006 and 1015 are reserved by RFC 6455 for local use and may not
// appear in a Close frame, and 1004 and 1016 to 2999 are refused as well.
bool is_valid_close_code(uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The view borrows the caller's bytes, so its pointer goes stale as soon as that buffer is erased
// from or grows. With fewer than two bytes the default view comes back, and callers test its valid
// flag.
FrameHeaderView FrameHeaderView::at(uint8_t const* start, std::size_t available) {
    FrameHeaderView view;
    if (start == nullptr || available < kMinimalHeader) return view;
    // The first byte goes to the low half: 0x81 0x85 gives 0x8581. Being a copy, these bits
    // outlive the buffer, unlike what is read through start.
    view.bits = static_cast<uint16_t>(start[0] | (start[1] << 8));
    view.start = start;
    view.available = available;
    view.valid = true;
    return view;
}

// The first two bytes are enough for this, which lets on_read work out how much of the header is
// still to come. A masked frame with length code 126 gives 4 + 4 = 8.
std::size_t FrameHeaderView::header_length() const noexcept {
    std::size_t length = 2;
    if (length_code() == 126) length = 4;
    if (length_code() == 127) length = 10;
    return masked() ? length + 4 : length;
}

// An extended length that has not fully arrived gives 0, the same as an empty payload, so on_read
// compares the received bytes with header_length() first. With code 126, the bytes 0x01 0x00 give
// 256.
uint64_t FrameHeaderView::payload_length() const noexcept {
    uint8_t const code = length_code();
    if (code <= 125) return code;
    if (code == 126) return available > 3 ? static_cast<uint64_t>((start[2] << 8) | start[3]) : 0;
    if (available <= 9) return 0;
    uint64_t length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | start[i];
    // RFC 6455 wants the top bit of a 64-bit length clear. A length that sets it becomes the
    // maximum, which the overflow check in on_read then refuses.
    return (length >> 63) != 0 ? std::numeric_limits<uint64_t>::max() : length;
}

// The context is kept as a bare pointer and read during receiving and sending, so it has to
// outlive the message.
WebSocketRequest::WebSocketRequest(WebSocketContext const* context, ReadCallback read_more, WriteCallback queue_write,
                                   std::shared_ptr<OrvixSrv::IOrvixSrvHost> host, int32_t dump_limit)
    : context_(context), read_more_(std::move(read_more)), queue_write_(std::move(queue_write)), host_(std::move(host)),
      dump_limit_(dump_limit) {}

uint8_t* WebSocketRequest::data_at(std::size_t offset) {
    return offset < data_.size() ? data_.data() + offset : nullptr;
}

// on_read judges its progress by frame_bytes_ and ignores its own byte count, so new bytes have to
// be added here before it runs. Header bytes stay out of payload_bytes_ because the state turns to
// Data only once the header is complete.
void WebSocketRequest::add_received(std::size_t count) noexcept {
    frame_bytes_ += count;
    if (state_ == ReceiveState::Data) payload_bytes_ += count;
}

uint8_t WebSocketRequest::message_opcode() const noexcept {
    return first_header_.empty() ? Opcode::Continuation : static_cast<uint8_t>(first_header_[0] & 0x0F);
}

// The bit is taken from the message's first header, since continuation frames may not carry RSV1.
bool WebSocketRequest::compressed() const noexcept { return !first_header_.empty() && (first_header_[0] & 0x40) != 0; }

// Compressed bytes are no text until inflated, and inflate_fragment checks them then. While a
// control frame interrupts the message, the tail of data_ belongs to that frame and must not reach
// the text checker.
bool WebSocketRequest::checks_text() const noexcept {
    return message_opcode() == Opcode::Text && !compressed() && !control_in_message_;
}

// Feeds the checker just the bytes that came since the last call, so invalid text is refused
// before the whole payload is in. A character cut off at the end is no error yet; finish_message
// asks for completeness.
bool WebSocketRequest::check_arrived_text() {
    if (!checks_text()) return true;
    std::size_t const from = std::max(utf8_checked_, payload_offset_);
    if (from >= data_.size()) return true;
    std::array<uint8_t, 4> key{};
    FrameHeaderView const frame = FrameHeaderView::at(frame_header_.data(), frame_header_.size());
    // Without a mask the key stays zero, and the XOR below leaves the bytes unchanged.
    if (frame.valid && frame.masked() && frame.mask_offset() >= 0 &&
        frame.available >= static_cast<std::size_t>(frame.mask_offset()) + 4) {
        std::copy_n(frame.start + frame.mask_offset(), 4, key.begin());
    }
    // Unmasked through a small window, so that the payload stays as it came for the unmasking that follows.
    std::array<uint8_t, 256> window{};
    for (std::size_t at = from; at < data_.size();) {
        std::size_t const count = std::min(window.size(), data_.size() - at);
        // The key position counts from the start of this frame's payload, not from this read or
        // window. With payload_offset_ 10, a check that resumes at byte 16 starts with key[(16 -
        // 10) % 4], that is key[2].
        for (std::size_t i = 0; i < count; ++i) window[i] = data_[at + i] ^ key[(at + i - payload_offset_) % 4];
        if (!utf8_.feed(window.data(), count)) return false;
        at += count;
    }
    utf8_checked_ = data_.size();
    return true;
}

RequestResult WebSocketRequest::inflate_fragment() {
    // A limit of 0 would mean no bound to the inflater; a message limit of 0 admits no message at all.
    std::size_t const limit = context_->max_message_size > 0 ? static_cast<std::size_t>(context_->max_message_size) : 1;
    // The fragments of a message form one deflate stream, so the inflater lives on from fragment
    // to fragment. The negative window size selects raw deflate, without a zlib header.
    if (!inflater_) {
        inflater_ = std::make_unique<OrvixSrv::Compression::Inflater>();
        if (!inflater_->init(-kInflateWindowBits))
            return fail(RequestResult::PostprocessingFailed, CloseCode::BadRequest);
    }
    std::size_t const from = std::min(payload_offset_, data_.size());
    switch (inflater_->inflate(OrvixSrv::BinaryView{data_.size() - from, data_.data() + from}, inflated_, limit)) {
    case OrvixSrv::Compression::Inflater::Result::Inflated: break;
    case OrvixSrv::Compression::Inflater::Result::OverLimit:
        return fail(RequestResult::MaxRequestSize, CloseCode::TooLarge);
    case OrvixSrv::Compression::Inflater::Result::Damaged:
        return fail(RequestResult::PostprocessingFailed, CloseCode::BadRequest);
    }
    // For a compressed message utf8_checked_ counts positions in inflated_, not in data_. If 100
    // bytes were checked and the next fragment brings the total to 150, the 50 from offset 100 are
    // fed.
    if (message_opcode() == Opcode::Text &&
        !utf8_.feed(inflated_.data() + utf8_checked_, inflated_.size() - utf8_checked_)) {
        return fail(RequestResult::InvalidData, CloseCode::InvalidPayload);
    }
    utf8_checked_ = inflated_.size();
    return RequestResult::NoError;
}

// Records the close code and reason that WebSocketSession::close_failed later puts in its Close
// frame, and hands the result back so that a caller can fail and return in one statement.
RequestResult WebSocketRequest::fail(RequestResult result, uint16_t code) {
    failure_code_ = code;
    failure_reason_ = code == CloseCode::TooLarge ? kMessageTooLarge : request_result_text(result);
    return result;
}

// Where the header lies depends on the state: behind the gathered payload in data_ while it
// arrives, in frame_header_ once taken out, and in first_header_ when the message is finished,
// because only the first frame names the opcode of a fragmented message.
FrameHeaderView WebSocketRequest::header_view() const {
    switch (state_) {
    case ReceiveState::Sending: return {};
    case ReceiveState::Header:
    case ReceiveState::Len:
        if (data_.size() >= payload_offset_ + kMinimalHeader) {
            return FrameHeaderView::at(data_.data() + payload_offset_, data_.size() - payload_offset_);
        }
        break;
    case ReceiveState::Fin:
        if (has_complete_minimal_header(first_header_)) {
            return FrameHeaderView::at(first_header_.data(), first_header_.size());
        }
        if (first_header_.empty() && has_complete_minimal_header(data_)) {
            return FrameHeaderView::at(data_.data(), data_.size());
        }
        break;
    case ReceiveState::Data: break;
    }
    if (has_complete_minimal_header(frame_header_))
        return FrameHeaderView::at(frame_header_.data(), frame_header_.size());
    return {};
}

// Everything a header's first two bytes decide, checked before any byte of its payload is read.
RequestResult WebSocketRequest::check_header(FrameHeaderView const& view) {
    // Clients mask every frame, servers none (RFC 6455 §5.1).
    if (view.masked() == context_->client) return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    uint8_t const opcode = view.opcode();
    if (view.is_control()) {
        if (opcode > Opcode::Pong) return fail(RequestResult::InvalidOpcode, CloseCode::ProtocolError);
        // A length code of 126 or 127 announces an extended length, which a control frame may not
        // have.
        if (!view.fin() || view.length_code() > kControlPayloadMax || view.rsv1() || view.rsv23()) {
            return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
        }
        // A control frame between two fragments must not end the message that is being gathered;
        // this flag sends on_read to split_control_frame instead.
        control_in_message_ = in_message_;
        return RequestResult::NoError;
    }
    if (opcode > Opcode::Binary) return fail(RequestResult::InvalidOpcode, CloseCode::ProtocolError);
    // A continuation needs an open message, and a new message needs none.
    if ((opcode == Opcode::Continuation) != in_message_) {
        // Both mismatches end here: a continuation with no message open, and a new Text or Binary
        // frame before the open message has had its final frame.
        return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    }
    // RSV2 and RSV3 mean nothing here; RSV1 marks a compressed message on its first frame only (RFC 7692 §6).
    bool const rsv1_allowed = !in_message_ && context_->extensions.count("permessage-deflate") != 0;
    if (view.rsv23() || (view.rsv1() && !rsv1_allowed)) {
        return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    }
    // The server takes text messages only; a binary one ends the connection as a bad request.
    if (opcode == Opcode::Binary) return fail(RequestResult::InvalidOpcode, CloseCode::BadRequest);
    return RequestResult::NoError;
}

// Cuts the header out of data_, so that the payloads of successive fragments lie next to each
// other. The erase invalidates views into data_; later steps build theirs from frame_header_.
void WebSocketRequest::take_header() {
    FrameHeaderView const view = FrameHeaderView::at(data_.data() + payload_offset_, data_.size() - payload_offset_);
    std::size_t const length = std::min(view.header_length(), data_.size() - payload_offset_);
    auto const begin = data_.begin() + static_cast<std::ptrdiff_t>(payload_offset_);
    frame_header_.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    data_.erase(begin, begin + static_cast<std::ptrdiff_t>(length));
    // Later fragments leave the first header alone, as it holds the opcode and compression bit for
    // the whole message.
    if (first_header_.empty()) first_header_ = frame_header_;
}

// Runs after each read and either asks for the next one or reports a result. A masked frame of 200
// bytes starts with 2 bytes read, asks for 6 more to complete its 8-byte header, then reads
// payload until frame_bytes_ reaches 208.
RequestResult WebSocketRequest::on_read(std::size_t /*bytes_read*/, int32_t max_message_size) {
    if (state_ == ReceiveState::Fin || state_ == ReceiveState::Sending) {
        return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    }
    FrameHeaderView const view = header_view();
    if (!view.valid) return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    // A header that needs two reads is checked twice, with the same outcome, since in_message_
    // changes only at the end of a data frame.
    if (state_ != ReceiveState::Data) {
        RequestResult const checked = check_header(view);
        if (checked != RequestResult::NoError) return checked;
    }
    // The pending read gets a shared pointer to the message, so the object has to be owned by a
    // shared_ptr already.
    auto self = shared_from_this();

    std::size_t const header_length = view.header_length();
    if (frame_bytes_ < header_length) {
        state_ = ReceiveState::Len;
        // Exactly the missing header bytes are requested, so no payload gets into data_ before
        // take_header has run.
        read_more_(self, ReadMode::Exact, ReadOffset::Append, header_length - frame_bytes_);
        return RequestResult::NoError;
    }
    // This is read before take_header, which erases the bytes that view points to.
    uint64_t const payload_length = view.payload_length();
    if (payload_length > std::numeric_limits<std::size_t>::max() - header_length) {
        return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    }
    std::size_t const frame_length = header_length + static_cast<std::size_t>(payload_length);
    if (frame_bytes_ < frame_length) {
        if (state_ != ReceiveState::Data) take_header();
        state_ = ReceiveState::Data;
        // A control frame is at most 125 bytes and no part of any message, so the message limit leaves it alone:
        // a Ping is answered however small the limit.
        uint64_t const max = max_message_size > 0 ? static_cast<uint64_t>(max_message_size) : 0;
        // The limit covers all fragments together, and subtracting avoids an overflow: with a
        // limit of 1000 and 700 bytes gathered, a frame of 400 fails because 700 > 600. The first
        // test makes sure that max - payload_length cannot wrap.
        if (!view.is_control() && (payload_length > max || payload_offset_ > max - payload_length)) {
            bool const final_frame = (frame_header_[0] & 0x80) != 0;
            if (in_message_ || !final_frame) {
                // Part of the message is gathered, or more of it would follow the skipped frame as
                // continuations of nothing: the connection ends.
                return fail(RequestResult::MaxRequestSize, CloseCode::TooLarge);
            }
            // A message that is one single frame can be dropped without losing the framing. The
            // rest of it is discarded and fail() is not called, so no close code is recorded.
            read_more_(self, ReadMode::Discard, ReadOffset::Append, frame_length - frame_bytes_);
            return RequestResult::MaxRequestSize;
        }
        if (!check_arrived_text()) return fail(RequestResult::InvalidData, CloseCode::InvalidPayload);
        read_more_(self, ReadMode::Some, ReadOffset::Append, frame_length - frame_bytes_);
        return RequestResult::NoError;
    }

    // A frame with an empty payload is complete as soon as its header is, and arrives here without
    // having passed through the Data state.
    if (state_ != ReceiveState::Data) take_header();
    if (control_in_message_) return split_control_frame();
    if (!check_arrived_text()) return fail(RequestResult::InvalidData, CloseCode::InvalidPayload);
    FrameHeaderView const frame = FrameHeaderView::at(frame_header_.data(), frame_header_.size());
    // The last frame's payload is still masked on return. It has to be unmasked from
    // payload_offset_ on, the earlier fragments being plain already, before finish_message reads
    // it.
    if (frame.fin()) {
        read_more_(nullptr, ReadMode::Exact, ReadOffset::Start, kNextHeaderBytes);
        return RequestResult::FinalFrame;
    }
    // Each frame has its own key, and the next take_header overwrites this one, so the fragment is
    // unmasked now. Inflating needs the plain bytes too.
    if (frame.masked()) unmask_payload(data_, frame, payload_offset_);
    // A compressed message is inflated fragment by fragment, so that its inflated size counts as it grows.
    if (compressed()) {
        RequestResult const inflated = inflate_fragment();
        if (inflated != RequestResult::NoError) return inflated;
    }
    frame_bytes_ = 0;
    state_ = ReceiveState::Header;
    // The next header is appended at this position, where header_view and take_header look for it,
    // and the next fragment's payload takes its place.
    payload_offset_ = data_.size();
    in_message_ = true;
    read_more_(self, ReadMode::Exact, ReadOffset::Append, kNextHeaderBytes);
    return RequestResult::NoError;
}

// The control frame becomes a message object of its own; the message it interrupted goes on with its next
// fragment, its payload as it was.
RequestResult WebSocketRequest::split_control_frame() {
    auto control = std::make_shared<WebSocketRequest>(context_, read_more_, queue_write_, host_, dump_limit_);
    auto const begin = data_.begin() + static_cast<std::ptrdiff_t>(payload_offset_);
    control->data_.assign(begin, data_.end());
    // This brings data_ back to payload_offset_ bytes, so the next header lands where the receive
    // steps expect it.
    data_.erase(begin, data_.end());
    // add_received counted the control payload towards the interrupted message, so it is taken off
    // again.
    payload_bytes_ -= std::min(payload_bytes_, control->data_.size());
    control->frame_header_ = frame_header_;
    // The new object is put in the Fin state, where header_view reads first_header_; without this
    // copy finish_message would not find the opcode.
    control->first_header_ = frame_header_;
    control->frame_bytes_ = frame_bytes_;
    control->payload_bytes_ = control->data_.size();
    control->identifier_ = identifier_;
    unmask_payload(control->data_, FrameHeaderView::at(frame_header_.data(), frame_header_.size()), 0);
    control->state_ = ReceiveState::Fin;
    control_ = std::move(control);

    frame_header_.clear();
    frame_bytes_ = 0;
    state_ = ReceiveState::Header;
    control_in_message_ = false;
    read_more_(shared_from_this(), ReadMode::Exact, ReadOffset::Append, kNextHeaderBytes);
    return RequestResult::ControlFrame;
}

// XOR is its own inverse, so a second call on the same payload would mask it again. If less than
// the announced length is present, nothing is changed.
void WebSocketRequest::unmask_payload(std::vector<uint8_t>& data, FrameHeaderView const& header, std::size_t offset) {
    if (!header.valid || !header.masked()) return;
    uint64_t const length = header.payload_length();
    if (length == 0 || offset >= data.size() || length > data.size() - offset) return;
    int64_t const key_at = header.mask_offset();
    if (key_at < 0 || header.available < static_cast<std::size_t>(key_at) + 4) return;
    uint8_t const* key = header.start + key_at;
    uint8_t* payload = data.data() + offset;
    for (std::size_t i = 0; i < length; ++i) payload[i] ^= key[i % 4];
}

// Expects an unmasked payload. An empty one is a valid Close without a code and leaves close_code_
// as it was.
RequestResult WebSocketRequest::check_close() {
    if (data_.empty()) return RequestResult::ConnectionClosed;
    // A status code is two bytes; one byte is no Close at all (RFC 6455 §5.5.1).
    if (data_.size() == 1) return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    // The code comes high byte first: 0x03 0xE8 is 1000.
    close_code_ = static_cast<uint16_t>((data_[0] << 8) | data_[1]);
    if (!is_valid_close_code(close_code_)) return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    Utf8Stream reason;
    if (!reason.feed(data_.data() + 2, data_.size() - 2) || !reason.complete()) {
        return fail(RequestResult::InvalidData, CloseCode::InvalidPayload);
    }
    return RequestResult::ConnectionClosed;
}

// Expects the payload unmasked and, for a fragmented message, the Fin state: in Data, header_view
// would give the last frame, whose continuation opcode is refused below. Text gets a zero byte at
// its end, so data_ is one longer than the text; control payloads stay as received.
RequestResult WebSocketRequest::finish_message() {
    FrameHeaderView const view = header_view();
    if (!view.valid) return fail(RequestResult::InvalidData, CloseCode::ProtocolError);
    switch (view.opcode()) {
    case Opcode::Close: return check_close();
    case Opcode::Ping:
    case Opcode::Pong: return RequestResult::NoError;
    case Opcode::Text: break;
    default: return fail(RequestResult::InvalidOpcode, CloseCode::BadRequest);
    }
    if (view.rsv1()) {
        // An inflated message is held to the same bound as one that arrived uncompressed, so that a small
        // compressed frame cannot make the server allocate more; what came of the earlier fragments counts.
        RequestResult const inflated = inflate_fragment();
        if (inflated != RequestResult::NoError) {
            // Rejected messages get the terminating zero as well, here behind the bytes that are
            // still compressed.
            data_.push_back(0);
            return inflated;
        }
        data_ = std::move(inflated_);
        inflated_.clear();
        inflater_.reset();
    } else {
        // Whatever the receive steps have not looked at yet (none when on_read saw every byte).
        std::size_t const from = std::min(std::max(utf8_checked_, payload_offset_), data_.size());
        if (!utf8_.feed(data_.data() + from, data_.size() - from)) {
            data_.push_back(0);
            return fail(RequestResult::InvalidData, CloseCode::InvalidPayload);
        }
        utf8_checked_ = data_.size();
    }
    // Only at the end of the message is a half-finished character an error, since fragments may
    // split one anywhere.
    bool const text_ok = utf8_.complete();
    data_.push_back(0);
    if (!text_ok) return fail(RequestResult::InvalidData, CloseCode::InvalidPayload);
    return RequestResult::NoError;
}

// encode_frame turns data_ into the finished frame in place, so a second call would frame the
// frame. On failure nothing is queued.
bool WebSocketRequest::send() {
    auto self = shared_from_this();
    WebSocketContext::Encoded encoded =
        context_->encode_frame(data_, close_ ? Opcode::Close : Opcode::Text, close_ ? close_code_ : 0);
    if (!encoded.ok) return false;
    sent_ = true;
    // With diagnostics on, this holds the start of the payload as it was before compression and
    // masking, because data_ now contains wire bytes.
    sent_copy_ = std::move(encoded.copy);
    sent_omitted_ = encoded.omitted;
    // The queue item takes a shared pointer, which keeps the message and its buffer alive while it
    // waits to be written.
    queue_write_(WriteQueueItem{std::move(self), WritePart::WebSocket});
    return true;
}

// Control frames bypass the extensions and so are not compressed. A payload above 125 bytes or a
// failed key draw gives false, with nothing queued.
bool WebSocketRequest::send_ping() {
    auto self = shared_from_this();
    if (!context_->make_control_frame(data_, Opcode::Ping)) return false;
    queue_write_(WriteQueueItem{std::move(self), WritePart::WebSocket});
    return true;
}

// The payload to be echoed has to be in data_ before the call, since it is framed where it lies.
bool WebSocketRequest::send_pong() {
    auto self = shared_from_this();
    if (!context_->make_control_frame(data_, Opcode::Pong)) return false;
    queue_write_(WriteQueueItem{std::move(self), WritePart::WebSocket});
    return true;
}

}  // namespace OrvixWebSrv
