// Per-message deflate: every message compressed and inflated on its own, as raw deflate in the message form.

#include <charconv>

#include "Helper/compression.h"
#include "WebSrv/websocket_extension.h"
#include "websocket_protocol.h"

namespace OrvixWebSrv {

namespace {

constexpr char kServerNoContextTakeover[] = "server_no_context_takeover";
constexpr char kClientNoContextTakeover[] = "client_no_context_takeover";
constexpr char kServerMaxWindowBits[] = "server_max_window_bits";
constexpr char kClientMaxWindowBits[] = "client_max_window_bits";
constexpr int kLargestWindow = 15;
constexpr int kSmallestWindow = 8;

// 8..15 written as plain decimal digits (RFC 7692 §7.1.2).
std::optional<int> window_bits(std::string const& text) {
    int value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '0') {
        return std::nullopt;
    }
    if (value < kSmallestWindow || value > kLargestWindow) return std::nullopt;
    return value;
}

}  // namespace

PermessageDeflate::PermessageDeflate(int32_t level, bool client_role) : level_(level), client_role_(client_role) {}

void PermessageDeflate::set_parameters(std::map<std::string, std::string> const& parameters) {
    parameters_ = parameters;
    valid_ = true;
    send_window_bits_ = kLargestWindow;
    confirm_server_no_context_takeover_ = false;
    confirm_server_max_window_bits_.reset();
    for (auto const& [name, value] : parameters_) {
        if (name == kServerNoContextTakeover) {
            // The server never keeps a context, so it can always promise not to.
            confirm_server_no_context_takeover_ = true;
            if (!value.empty()) valid_ = false;
        } else if (name == kClientNoContextTakeover) {
            if (!value.empty()) valid_ = false;
        } else if (name == kServerMaxWindowBits) {
            std::optional<int> const bits = window_bits(value);
            if (!bits) {
                valid_ = false;
                continue;
            }
            confirm_server_max_window_bits_ = *bits;
            if (!client_role_) send_window_bits_ = *bits;
        } else if (name == kClientMaxWindowBits) {
            // In an offer the value is optional: the client can limit its window, which the server's inflater
            // with the largest window reads either way. In an answer it binds what this side sends.
            std::optional<int> const bits = window_bits(value);
            if (!bits && (client_role_ || !value.empty())) {
                valid_ = false;
                continue;
            }
            if (client_role_) send_window_bits_ = *bits;
        } else {
            valid_ = false;
        }
    }
}

std::string PermessageDeflate::response_parameters() const {
    std::string text = kClientNoContextTakeover;
    if (confirm_server_no_context_takeover_) text.append("; ").append(kServerNoContextTakeover);
    if (confirm_server_max_window_bits_) {
        text.append("; ")
            .append(kServerMaxWindowBits)
            .append("=")
            .append(std::to_string(*confirm_server_max_window_bits_));
    }
    return text;
}

bool PermessageDeflate::transform(std::vector<uint8_t>& payload, bool encode, uint8_t const* header,
                                  std::size_t limit) {
    if (payload.empty()) return true;
    std::vector<uint8_t> output;
    if (encode) {
        // zlib refuses a raw window of 8 bits; with 9 its matches reach back at most 250 bytes (the window
        // less its look-ahead), which a peer's 256-byte window still holds.
        int const window = send_window_bits_ == kSmallestWindow ? kSmallestWindow + 1 : send_window_bits_;
        if (!OrvixSrv::Compression::deflate(OrvixSrv::BinaryView{payload.size(), payload.data()}, &output, level_,
                                            -window, OrvixSrv::Compression::kMessageForm)) {
            return false;
        }
    } else {
        if (header == nullptr || (header[0] & kRsv1) == 0) return true;
        if (!OrvixSrv::Compression::inflate(payload, output, -kInflateWindowBits, OrvixSrv::Compression::kMessageForm,
                                            limit)) {
            return false;
        }
    }
    payload.swap(output);
    return true;
}

}  // namespace OrvixWebSrv
