// The opening handshake and the negotiation of permessage-deflate.

#include <gtest/gtest.h>

#include "WebSrv/websocket_extension.h"
#include "websocket_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::make_response;
using testing::MemorySession;
using testing::parsed_request;

// Runs the opening handshake on request texts and checks the answer together with the extensions
// the context keeps, then exercises the compression that was agreed. Requests are assembled here
// as text and parsed, and handshake() fills the response and context.extensions, which must agree
// with each other. An empty extensions argument leaves the header out altogether, which differs
// from sending it empty. The last tests skip the handshake: they negotiate from a server's answer,
// set parameters directly on the compressor, or place the extension in the context by hand.
std::string upgrade_request(std::string_view method, std::string_view connection, std::string_view version,
                            std::string_view key, std::string_view extensions = {}) {
    std::string text = std::string(method) + " /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\n";
    text += "Connection: " + std::string(connection) + "\r\n";
    text += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
    text += "Sec-WebSocket-Version: " + std::string(version) + "\r\n";
    if (!extensions.empty()) text += "Sec-WebSocket-Extensions: " + std::string(extensions) + "\r\n";
    return text + "\r\n";
}

// 24 characters with two padding signs, so 16 bytes once decoded, the length the handshake insists
// on.
constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(WebSocketHandshake, sample_key_is_answered_with_the_sample_accept_value) {
    WebSocketContext context;
    auto request = parsed_request(upgrade_request("GET", "Upgrade", "13", kSampleKey));
    auto response = make_response();
    context.handshake(*request, *response);
    EXPECT_EQ(response->result(), 101);
    // The accept value depends on the key alone, so it can be a constant. The comparison covers
    // the order of the headers and rules out extra ones: without an offer no extension header may
    // appear.
    std::vector<HeaderLine> const expected{
        {"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}};
    EXPECT_EQ(response->headers(), expected);
    EXPECT_TRUE(context.extensions.empty());
}

TEST(WebSocketHandshake, requests_refused_with_400) {
    struct Case {
        char const* name;
        char const* method;
        char const* connection;
        char const* version;
        char const* key;
        int status;
    };
    // Connection is a list of tokens compared whole and without regard to case, so "keep-alive,
    // Upgrade" passes and "Upgrades" does not, while the method must match in case. The 17-byte
    // key and the one that is not base64 are 24 characters long like a valid key, so the length of
    // the text proves nothing and the key has to be decoded.
    std::vector<Case> const cases{
        {"keep-alive and Upgrade", "GET", "keep-alive, Upgrade", "13", kSampleKey, 101},
        {"lower-case token", "GET", "upgrade", "13", kSampleKey, 101},
        {"token Upgrades", "GET", "Upgrades", "13", kSampleKey, 400},
        {"version 8", "GET", "Upgrade", "8", kSampleKey, 400},
        {"15-byte key", "GET", "Upgrade", "13", "MTIzNDU2Nzg5MDEyMzQ1", 400},
        {"17-byte key", "GET", "Upgrade", "13", "MTIzNDU2Nzg5MDEyMzQ1Njc=", 400},
        {"key not base64", "GET", "Upgrade", "13", "not base64 at all!!!!!!!", 400},
        {"POST", "POST", "Upgrade", "13", kSampleKey, 400},
        {"lower-case get", "get", "Upgrade", "13", kSampleKey, 400},
    };
    for (Case const& c : cases) {
        WebSocketContext context;
        // Deflate is switched on and offered in every row, so a refused request has something it
        // could wrongly keep.
        context.permessage_deflate = true;
        auto request = parsed_request(upgrade_request(c.method, c.connection, c.version, c.key, "permessage-deflate"));
        auto response = make_response();
        context.handshake(*request, *response);
        EXPECT_EQ(response->result(), c.status) << c.name;
        // A refused upgrade keeps nothing of the offer, in the answer or in the connection.
        EXPECT_EQ(context.extensions.size(), c.status == 101 ? 1u : 0u) << c.name;
        if (c.status == 400) {
            EXPECT_TRUE(response->headers().empty()) << c.name;
        }
    }
}

TEST(WebSocketHandshake, permessage_deflate_offers) {
    struct Case {
        char const* name;
        char const* offers;
        // Empty: no answer header and no extension.
        char const* answer;
        // Window bits this side compresses with: 15 unless the offer names server_max_window_bits.
        // The 0 in the refused rows is a filler and is not compared, as the loop moves on when no
        // extension was kept.
        int send_window;
    };
    // Offers are tried in order and the first that can be met is taken. One bad parameter spoils
    // its whole offer, but not the next offer and not the handshake, which still ends in 101.
    // Windows run from 8 to 15, so 7 and 16 are refused. A client_max_window_bits may come without
    // a value and is not repeated in the answer, while server_max_window_bits needs one. Each
    // accepted answer adds client_no_context_takeover, asked for or not.
    std::vector<Case> const cases{
        {"browser offer", "permessage-deflate; client_max_window_bits",
         "permessage-deflate; client_no_context_takeover", 15},
        {"server_no_context_takeover confirmed", "permessage-deflate; server_no_context_takeover",
         "permessage-deflate; client_no_context_takeover; server_no_context_takeover", 15},
        {"server_max_window_bits confirmed", "permessage-deflate; server_max_window_bits=10",
         "permessage-deflate; client_no_context_takeover; server_max_window_bits=10", 10},
        {"quoted window", "permessage-deflate; server_max_window_bits=\"12\"",
         "permessage-deflate; client_no_context_takeover; server_max_window_bits=12", 12},
        {"only the first of two offers", "permessage-deflate; server_max_window_bits=10, permessage-deflate",
         "permessage-deflate; client_no_context_takeover; server_max_window_bits=10", 10},
        {"an offer that cannot be met gives way to the next",
         "permessage-deflate; server_max_window_bits=16, "
         "permessage-deflate; client_max_window_bits=9",
         "permessage-deflate; client_no_context_takeover", 15},
        {"another extension first", "x-webkit-deflate-frame, permessage-deflate",
         "permessage-deflate; client_no_context_takeover", 15},
        {"empty offers around it", ", ,permessage-deflate", "permessage-deflate; client_no_context_takeover", 15},
        {"empty parameter", "permessage-deflate;", "", 0},
        {"parameter without a name", "permessage-deflate; =10", "", 0},
        {"unknown parameter", "permessage-deflate; mux", "", 0},
        {"window without value", "permessage-deflate; server_max_window_bits", "", 0},
        {"window below 8", "permessage-deflate; client_max_window_bits=7", "", 0},
        {"window with a leading zero", "permessage-deflate; server_max_window_bits=010", "", 0},
        {"parameter twice", "permessage-deflate; server_no_context_takeover; server_no_context_takeover", "", 0},
        {"takeover with a value", "permessage-deflate; client_no_context_takeover=1", "", 0},
        {"name differs in case", "Permessage-Deflate", "", 0},
        {"other extension only", "x-webkit-deflate-frame", "", 0},
    };
    for (Case const& c : cases) {
        WebSocketContext context;
        context.permessage_deflate = true;
        auto request = parsed_request(upgrade_request("GET", "Upgrade", "13", kSampleKey, c.offers));
        auto response = make_response();
        context.handshake(*request, *response);
        EXPECT_EQ(response->result(), 101) << c.name;
        // A missing header reads as "" here and so matches the rows with an empty answer.
        EXPECT_EQ(response->find_header("Sec-WebSocket-Extensions").value_or(""), c.answer) << c.name;
        EXPECT_EQ(context.extensions.size(), std::string_view(c.answer).empty() ? 0u : 1u) << c.name;
        if (context.extensions.empty()) continue;
        auto const& deflate = static_cast<PermessageDeflate const&>(*context.extensions.at("permessage-deflate"));
        EXPECT_EQ(deflate.send_window_bits(), c.send_window) << c.name;
    }
}

TEST(WebSocketHandshake, offers_are_ignored_when_deflate_is_off_and_absent_without_a_header) {
    for (char const* offers : {"permessage-deflate", ""}) {
        WebSocketContext context;
        // Two opposite cases: an offer while deflate is off, and deflate on while no offer header
        // is sent. Both must leave the answer and the context without an extension.
        context.permessage_deflate = std::string_view(offers).empty();
        auto request = parsed_request(upgrade_request("GET", "Upgrade", "13", kSampleKey, offers));
        auto response = make_response();
        context.handshake(*request, *response);
        EXPECT_FALSE(response->find_header("Sec-WebSocket-Extensions").has_value());
        EXPECT_TRUE(context.extensions.empty());
    }
}

// In the client role the server's answer binds the window this side compresses with.
TEST(WebSocketHandshake, client_role_takes_the_answer) {
    WebSocketContext context;
    context.client = true;
    context.permessage_deflate = true;
    auto answer = parsed_request(
        "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Extensions: permessage-deflate; client_max_window_bits=9; "
        "server_no_context_takeover\r\n\r\n");
    // There is no response to write to in the client role, hence nullptr. The parameters swap
    // sides: client_max_window_bits now sets the window for sending, 9 here, where a server takes
    // it from server_max_window_bits.
    context.negotiate_extensions(*answer, nullptr);
    ASSERT_EQ(context.extensions.size(), 1u);
    EXPECT_EQ(static_cast<PermessageDeflate const&>(*context.extensions.at("permessage-deflate")).send_window_bits(),
              9);
}

// A window of 8 bits is compressed so that a peer with a 256-byte window inflates it.
TEST(PermessageDeflate, smallest_window_inflates_with_8_bits) {
    PermessageDeflate deflate(9);
    deflate.set_parameters({{"server_max_window_bits", "8"}});
    ASSERT_TRUE(deflate.accepted());
    std::vector<uint8_t> payload;
    // 5000 letters, far more than the 256-byte window. They repeat every 26 bytes and shift by one
    // letter every 300, so there are matches both near and far for the compressor to choose from.
    for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<uint8_t>('a' + (i * 7 + i / 300) % 26));
    std::vector<uint8_t> const plain = payload;
    // transform replaces the payload with its compressed form, so the copy in plain is needed for
    // the comparison.
    ASSERT_TRUE(deflate.transform(payload, true, nullptr, 0));
    std::vector<uint8_t> inflated;
    // The inflater keeps only the last 256 bytes, so a single match that reaches further back
    // would make it fail. A compressor that merely accepted the parameter but used a larger window
    // would be found out here.
    ASSERT_TRUE(OrvixSrv::Compression::inflate(payload, inflated, -8, OrvixSrv::Compression::kMessageForm, 0));
    EXPECT_EQ(inflated, plain);
}

// The worked example of RFC 7692 §7.2.3.1, as a client receives it.
TEST(PermessageDeflate, example_hello_inflates) {
    WebSocketContext context;
    context.client = true;
    context.max_message_size = 100;
    context.extensions.emplace("permessage-deflate", std::make_shared<PermessageDeflate>(5, true));
    // 0xc1 is the final bit, RSV1 and opcode Text; 0x07 is an unmasked length of seven. The length
    // counts compressed bytes, here more than the five of "Hello". The flush tail is not part of
    // the frame, so the receiver has to supply it before inflating.
    MemorySession session(context, {0xc1, 0x07, 0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00});
    session.run();
    ASSERT_EQ(session.events.size(), 1u);
    EXPECT_EQ(session.events[0].payload, "Hello");
}

}  // namespace
}  // namespace OrvixWebSrv
