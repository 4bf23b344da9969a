// The opening handshake of a WebSocket connection and the negotiation of its extensions.

#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "Helper/base64.h"
#include "Helper/string_helper.h"
#include "WebSrv/http_request.h"
#include "WebSrv/websocket.h"
#include "WebSrv/websocket_extension.h"
#include "header_names.h"

namespace OrvixWebSrv {

namespace {

constexpr char kSecWebSocketKey[] = "Sec-WebSocket-Key";
constexpr char kSecWebSocketVersion[] = "Sec-WebSocket-Version";
constexpr char kSecWebSocketAccept[] = "Sec-WebSocket-Accept";
constexpr char kSecWebSocketExtensions[] = "Sec-WebSocket-Extensions";
constexpr char kPermessageDeflate[] = "permessage-deflate";
constexpr char kUpgradeToken[] = "Upgrade";
constexpr char kVersion[] = "13";
// Appended to the client's key before hashing (RFC 6455 §1.3), so that only a server that read the
// handshake can answer it.
constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kKeyLength = 16;

bool has_upgrade_token(std::string_view connection) {
    for (std::string token : OrvixSrv::Strings::split(connection, ",")) {
        OrvixSrv::Strings::trim(token);
        if (header_name_equals(token, kUpgradeToken)) return true;
    }
    return false;
}

std::string accept_value(std::string const& key) {
    std::string const text = key + kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
    return OrvixSrv::Encoding::base64_encode(digest, digest + length);
}

// A parameter value may be a quoted string (RFC 6455 §9.1).
std::string unquoted(std::string value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

// All lines of the header, as one list: a client may split its offers over several.
std::string extension_offers(HttpRequest const& message) {
    std::string offers;
    for (HeaderLine const& line : message.headers()) {
        if (!header_name_equals(line.first, kSecWebSocketExtensions)) continue;
        if (!offers.empty()) offers.append(",");
        offers.append(line.second);
    }
    return offers;
}

}  // namespace

void WebSocketContext::negotiate_extensions(HttpRequest const& message, HttpRequest* response) {
    std::string const value = extension_offers(message);
    if (value.empty()) return;
    std::string answer;
    for (std::string_view const offer : OrvixSrv::Strings::split_views(value, ",")) {
        // The splitter gives no piece at all for an empty text.
        std::vector<std::string> pieces = OrvixSrv::Strings::split(offer, ";");
        if (pieces.empty()) continue;
        std::string const name = OrvixSrv::Strings::trimmed(pieces.front());
        if (name != kPermessageDeflate || !permessage_deflate || extensions.count(name) != 0) continue;
        std::map<std::string, std::string> parameters;
        bool well_formed = true;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            std::vector<std::string> parts = OrvixSrv::Strings::split(pieces[i], "=");
            if (parts.empty() || parts.size() > 2 || OrvixSrv::Strings::trimmed(parts.front()).empty()) {
                well_formed = false;
                break;
            }
            std::string const key = OrvixSrv::Strings::trimmed(parts.front());
            std::string const parameter_value = parts.size() == 2 ? unquoted(OrvixSrv::Strings::trimmed(parts[1])) : "";
            // RFC 7692 §7: an offer naming a parameter twice is declined.
            if (!parameters.emplace(key, parameter_value).second) well_formed = false;
        }
        if (!well_formed) continue;
        auto extension = std::make_shared<PermessageDeflate>(deflate_level, client);
        extension->set_parameters(parameters);
        if (!extension->accepted()) continue;
        if (!answer.empty()) answer.append(", ");
        answer.append(name);
        std::string const confirmed = extension->response_parameters();
        if (!confirmed.empty()) answer.append("; ").append(confirmed);
        extensions.emplace(name, std::move(extension));
    }
    if (!answer.empty() && response != nullptr)
        response->add_header(kSecWebSocketExtensions, answer, HeaderMode::Combine);
}

void WebSocketContext::handshake(HttpRequest const& request, HttpRequest& response) {
    // A refused upgrade leaves the connection an HTTP one, which may ask again: nothing it offered may stay
    // registered or be answered.
    auto const before = extensions;
    negotiate_extensions(request, &response);
    std::string const key = OrvixSrv::Strings::trimmed(request.get_header(kSecWebSocketKey));
    bool const accepted = request.method() == "GET" && has_upgrade_token(request.get_header(kConnection)) &&
                          OrvixSrv::Strings::trimmed(request.get_header(kSecWebSocketVersion)) == kVersion &&
                          OrvixSrv::Encoding::base64_decode(key).size() == kKeyLength;
    std::string const accept = accepted ? accept_value(key) : std::string();
    if (accept.empty()) {
        extensions = before;
        response.remove_header(kSecWebSocketExtensions);
        response.set_result(400);
        return;
    }
    response.set_result(101);
    response.add_header(kUpgrade, kWebSocketUpgrade, HeaderMode::Combine);
    response.add_header(kConnection, kUpgradeToken, HeaderMode::Combine);
    response.add_header(kSecWebSocketAccept, accept, HeaderMode::Combine);
}

}  // namespace OrvixWebSrv
