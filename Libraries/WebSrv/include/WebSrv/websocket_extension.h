#pragma once

// The extensions a WebSocket connection may negotiate, and the one the server implements: per-message
// deflate. An extension transforms the payload of every text message in place, outgoing and incoming.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace OrvixWebSrv {

class IWebSocketExtension {
public:
    // Whether the extension can work with the parameters it was given; one it cannot is declined.
    virtual bool accepted() const = 0;
    // Encodes an outgoing payload or decodes an incoming one in place. `header` points at the first byte of
    // the message's first frame header; `limit` bounds the decoded size (0: none). On failure the payload is
    // left as it was.
    virtual bool transform(std::vector<uint8_t>& payload, bool encode, uint8_t const* header, std::size_t limit) = 0;
    // Replaces the parameters by a copy of these, as they were offered (or, in the client role, answered).
    virtual void set_parameters(std::map<std::string, std::string> const& parameters) = 0;
    // The parameter text of the server's answer.
    virtual std::string response_parameters() const = 0;
    virtual ~IWebSocketExtension() = default;
};

// Every message is compressed and inflated on its own with a fresh stream: no compression context is ever
// kept between messages, and the answer asks the client for the same ("client_no_context_takeover"). So the
// server can always confirm "server_no_context_takeover", and it compresses with the window a
// "server_max_window_bits" asks for; it inflates with the largest window, which reads what any client window
// produces. An offer with a parameter it does not know, one given twice, or a window outside 8..15 is
// declined.
class PermessageDeflate : public IWebSocketExtension {
public:
    // `client_role`: the parameters are the answer of a server this connection opened, so the window for
    // sending is "client_max_window_bits".
    explicit PermessageDeflate(int32_t level, bool client_role = false);

    bool accepted() const override { return valid_; }
    bool transform(std::vector<uint8_t>& payload, bool encode, uint8_t const* header, std::size_t limit) override;
    void set_parameters(std::map<std::string, std::string> const& parameters) override;
    std::string response_parameters() const override;

    std::map<std::string, std::string> const& parameters() const noexcept { return parameters_; }
    // The window bits outgoing messages are compressed with.
    int send_window_bits() const noexcept { return send_window_bits_; }

private:
    std::map<std::string, std::string> parameters_;
    int32_t level_;
    bool client_role_;
    bool valid_ = true;
    int send_window_bits_ = 15;
    bool confirm_server_no_context_takeover_ = false;
    std::optional<int> confirm_server_max_window_bits_;
};

}  // namespace OrvixWebSrv
