// Outgoing frames, built in place: the header goes in front of the payload in the message's own buffer and
// the payload is masked where it lies.

#include <algorithm>
#include <array>
#include <optional>

#include "Helper/secure_random.h"
#include "WebSrv/utf8_stream.h"
#include "WebSrv/websocket.h"
#include "WebSrv/websocket_extension.h"
#include "websocket_protocol.h"

namespace OrvixWebSrv {

namespace {

constexpr std::size_t kStatusCodeLength = 2;
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kMask = 0x80;

// The shortest length form, as RFC 6455 §5.2 requires of a sender.
void append_length(std::vector<uint8_t>& header, uint8_t mask_bit, std::size_t length) {
    if (length <= 125) {
        header.push_back(static_cast<uint8_t>(mask_bit | length));
    } else if (length <= 0xFFFF) {
        header.push_back(static_cast<uint8_t>(mask_bit | 126));
        header.push_back(static_cast<uint8_t>(length >> 8));
        header.push_back(static_cast<uint8_t>(length));
    } else {
        header.push_back(static_cast<uint8_t>(mask_bit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(uint64_t{length} >> shift));
    }
}

// A client draws a fresh key for every frame, so that no frame's bytes on the wire are chosen by a script.
std::optional<std::array<uint8_t, 4>> masking_key(bool client) {
    if (!client) return std::array<uint8_t, 4>{};
    std::optional<uint32_t> const value = OrvixSrv::SSL::random_uint32();
    if (!value) return std::nullopt;
    return std::array<uint8_t, 4>{static_cast<uint8_t>(*value >> 24), static_cast<uint8_t>(*value >> 16),
                                  static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value)};
}

void frame_in_place(std::vector<uint8_t>& payload, uint8_t first_byte, bool client, std::array<uint8_t, 4> const& key) {
    std::vector<uint8_t> header;
    header.reserve(14);
    header.push_back(first_byte);
    append_length(header, client ? kMask : 0, payload.size());
    if (client) {
        header.insert(header.end(), key.begin(), key.end());
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
    }
    payload.insert(payload.begin(), header.begin(), header.end());
}

}  // namespace

WebSocketContext::Encoded WebSocketContext::encode_frame(std::vector<uint8_t>& payload, uint8_t opcode,
                                                         uint16_t status) const {
    Encoded encoded;
    std::optional<std::array<uint8_t, 4>> const key = masking_key(client);
    if (!key) return encoded;
    if (webserver_diagnostics) {
        std::size_t const keep =
            std::min(payload.size(), static_cast<std::size_t>(std::max<int32_t>(recording_max_length, 0)));
        encoded.copy.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(keep));
        encoded.omitted = payload.size() - keep;
    }
    uint8_t first_byte = static_cast<uint8_t>(kFin | (opcode & 0x0F));
    if (opcode == Opcode::Close) {
        // The reason has to fit a control frame beside the code and stay UTF-8, so it is cut at a character.
        payload.resize(utf8_prefix_length(payload.data(), payload.size(), kControlPayloadMax - kStatusCodeLength));
        uint8_t const code[kStatusCodeLength] = {static_cast<uint8_t>(status >> 8), static_cast<uint8_t>(status)};
        payload.insert(payload.begin(), code, code + kStatusCodeLength);
    } else {
        // A payload that did not compress goes out as it is, without RSV1, which RFC 7692 allows for any message.
        bool transformed = !extensions.empty();
        uint8_t const no_header = 0;
        for (auto const& [name, extension] : extensions) {
            if (!extension->transform(payload, true, &no_header, 0)) transformed = false;
        }
        if (transformed && extensions.count("permessage-deflate") != 0) first_byte |= kRsv1;
    }
    frame_in_place(payload, first_byte, client, *key);
    encoded.ok = true;
    return encoded;
}

bool WebSocketContext::make_control_frame(std::vector<uint8_t>& data, uint8_t opcode) const {
    if (data.size() > kControlPayloadMax) return false;
    std::optional<std::array<uint8_t, 4>> const key = masking_key(client);
    if (!key) return false;
    frame_in_place(data, static_cast<uint8_t>(kFin | (opcode & 0x0F)), client, *key);
    return true;
}

}  // namespace OrvixWebSrv
