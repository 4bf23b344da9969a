// The diagnostics text of a WebSocket message object: its receive state, its frame header and its bytes.

#include <string>

#include "Helper/numbers.h"
#include "Helper/string_helper.h"
#include "WebSrv/body_dump.h"
#include "WebSrv/websocket.h"
#include "diagnostics_yaml.h"

namespace OrvixWebSrv {

namespace {

// Values at the top level are given an indent of 2, those nested under "header:" one of 4, so that
// text running over several lines stays inside its key.
constexpr unsigned kTopIndent = 2;
constexpr unsigned kHeaderIndent = 4;

char const* state_name(ReceiveState state) {
    switch (state) {
    case ReceiveState::Header: return "Header";
    case ReceiveState::Len: return "Len";
    case ReceiveState::Data: return "Data";
    case ReceiveState::Fin: return "Fin";
    case ReceiveState::Sending: return "Sending";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

std::string opcode_name(uint8_t opcode) {
    switch (opcode) {
    case Opcode::Continuation: return "Continuation";
    case Opcode::Text: return "Text";
    case Opcode::Binary: return "Binary";
    case Opcode::Close: return "Close";
    case Opcode::Ping: return "Ping";
    case Opcode::Pong: return "Pong";
    // std::to_string takes the opcode as an integer, so 3 gives "Invalid (3)" and not a control
    // character.
    default: return "Invalid (" + std::to_string(opcode) + ")";
    }
}

std::string yaml(std::string text, unsigned indent) {
    return OrvixSrv::Strings::to_yaml_scalar(std::move(text), indent);
}

}  // namespace

// Builds the text as YAML, one key per line, from the members as they are at the call. Text values
// pass through yaml() for quoting and indenting, while plain numbers are appended as they are. The
// header and data blocks appear only when their conditions hold.
std::string WebSocketRequest::diagnostics() const {
    using OrvixSrv::Strings::uint64_to_string;
    std::string text;
    auto const line = [&text](char const* name, std::string const& value) {
        text.append(name).append(value).push_back('\n');
    };
    line("type: ", yaml("WebSocket Request", kTopIndent));
    line("receive-state: ", yaml(state_name(state_), kTopIndent));
    line("bytes read: ", uint64_to_string(payload_bytes_));
    line("close: ", yaml(yaml_bool(close_), kTopIndent));
    line("request identifier: ", uint64_to_string(identifier_));
    FrameHeaderView const view = header_view();
    if (identifier_ > 0 && view.valid) {
        uint64_t const payload = view.payload_length();
        uint64_t const header = view.header_length();
        // The sum of both lengths could wrap round in 64 bits, so the room left is compared before
        // adding. With a header of 14 bytes, a payload length above UINT64_MAX - 14 prints -1 as
        // the message length.
        bool const overflow = payload > UINT64_MAX - header;
        text.append("header:\n");
        // Two fixed bytes, plus the four of the masking key when the frame is masked; extended
        // length bytes are not counted here.
        line("  expected min. header length: ", view.masked() ? "6" : "2");
        line("  message length: ", overflow ? std::string("-1") : uint64_to_string(header + payload));
        line("  payload offset: ", uint64_to_string(header));
        line("  payload length: ", uint64_to_string(payload));
        line("  mask offset: ", std::to_string(view.mask_offset()));
        line("  is masked: ", yaml(yaml_bool(view.masked()), kHeaderIndent));
        line("  is final: ", yaml(yaml_bool(view.fin()), kHeaderIndent));
        line("  is extension container connection: ", yaml(yaml_bool(context_->client), kHeaderIndent));
        line("  RSV1: ", yaml(yaml_bool(view.rsv1()), kHeaderIndent));
        line("  opcode: ", yaml(opcode_name(view.opcode()), kHeaderIndent));
    }
    // A final frame shows its data even before the state reaches Fin, so the dump may then hold
    // only part of the payload.
    if (state_ == ReceiveState::Fin || state_ == ReceiveState::Sending || (view.valid && view.fin())) {
        // A negative limit becomes 0 here; cast directly, it would turn into a huge size.
        std::size_t const limit = dump_limit_ > 0 ? static_cast<std::size_t>(dump_limit_) : 0;
        // The copy kept from before framing is preferred when there is one, and is labelled as
        // such; otherwise the dump shows data_.
        std::string dump = sent_copy_.empty() ? dump_body(data_, limit, {}, 0, false)
                                              : dump_body(sent_copy_, limit, "Before framing", sent_omitted_, false);
        text.append("data: ").append(yaml(std::move(dump), kTopIndent));
        // The scalar may already end in a line break, and a second one would add an empty line.
        if (text.back() != '\n') text.push_back('\n');
    }
    return text;
}

}  // namespace OrvixWebSrv
