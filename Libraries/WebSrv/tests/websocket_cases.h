#pragma once

// Frame sequences a client sends after the handshake, with the frames the server answers: protocol errors
// answered by one Close with the code and nothing after it, and the cases that must go on intact. Fed from
// memory and over a real socket alike.

#include <string>
#include <vector>

#include "websocket_fixture.h"

namespace OrvixWebSrv::testing {

// The message limit of the connections these cases run on.
inline constexpr int32_t kCaseMessageLimit = 4096;

struct Expect {
    uint8_t opcode;
    std::string text;
    uint16_t code = 0;
};

struct WireCase {
    char const* name;
    // The client offers permessage-deflate.
    bool deflate;
    std::vector<uint8_t> input;
    std::vector<Expect> frames;
};

inline std::vector<uint8_t> code_bytes(uint16_t code, std::string_view reason = {}) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    bytes.insert(bytes.end(), reason.begin(), reason.end());
    return bytes;
}

inline std::vector<uint8_t> deflated(std::vector<uint8_t> const& plain) {
    std::vector<uint8_t> out;
    OrvixSrv::Compression::deflate(OrvixSrv::BinaryView{plain.size(), plain.data()}, &out, 6, -15,
                                   OrvixSrv::Compression::kMessageForm);
    return out;
}

// The first `count` bytes of a frame: a peer that has sent only that much of it so far.
inline std::vector<uint8_t> start_of(std::vector<uint8_t> frame, std::size_t count) {
    frame.resize(count);
    return frame;
}

// A compressed message's fragment as a peer's one stream gives it: a sync-flushed piece keeps the trailer that
// only the last fragment leaves off.
inline std::vector<uint8_t> deflated_piece(std::vector<uint8_t> const& plain) {
    std::vector<uint8_t> out = deflated(plain);
    out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
    return out;
}

inline std::vector<WireCase> wire_cases() {
    using O = FrameShape;
    auto const fails = [](uint16_t code) { return std::vector<Expect>{{Opcode::Close, {}, code}}; };
    auto const closing = close_frame(code_bytes(1000));
    Expect const closed{Opcode::Close, {}, 1000};
    FrameShape first;
    first.fin = false;
    FrameShape cont;
    cont.opcode = Opcode::Continuation;
    FrameShape cont_more = cont;
    cont_more.fin = false;
    std::vector<uint8_t> const compressed_hello{0xf2, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};
    std::vector<uint8_t> const top_bit_length{0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4};
    FrameShape compressed_first{Opcode::Text, false, 0x40};
    // A 16-bit length and the masking key: the payload of a frame of 126 to 65535 bytes starts here.
    constexpr std::size_t kLongHeader = 8;

    return {
        {"RSV2 on a text", false, text_frame("a", O{Opcode::Text, true, 0x20}), fails(1002)},
        {"RSV3 on a text", false, text_frame("a", O{Opcode::Text, true, 0x10}), fails(1002)},
        {"RSV1 with no extension negotiated", false, text_frame("a", O{Opcode::Text, true, 0x40}), fails(1002)},
        {"RSV1 on a continuation", true,
         frame({0xf2, 0x48, 0xcd}, O{Opcode::Text, false, 0x40}) +
             frame({0xc9, 0xc9, 0x07, 0x00}, O{Opcode::Continuation, true, 0x40}),
         fails(1002)},
        {"RSV1 on a Ping", true, frame(bytes_of("p"), O{Opcode::Ping, true, 0x40}), fails(1002)},
        {"reserved data opcode", false, text_frame("a", O{3}), fails(1002)},
        {"reserved control opcode", false, text_frame("a", O{11}), fails(1002)},
        {"Ping of 126 bytes", false, frame(std::vector<uint8_t>(126, 'p'), O{Opcode::Ping}), fails(1002)},
        {"fragmented Ping", false, frame(bytes_of("p"), O{Opcode::Ping, false}), fails(1002)},
        {"continuation with no message open", false, text_frame("a", cont), fails(1002)},
        {"text inside a fragmented message", false, text_frame("a", first) + text_frame("b"), fails(1002)},
        {"unmasked frame from a client", false, text_frame("a", O{Opcode::Text, true, 0, false}), fails(1002)},
        {"64-bit length with its top bit set", false, top_bit_length, fails(1002)},
        {"text not UTF-8", false, text_frame("\xC3\x28"), fails(1007)},
        {"encoded surrogate", false, text_frame("\xED\xA0\x80"), fails(1007)},
        {"text ending inside a character", false, text_frame("ok\xE2\x82"), fails(1007)},
        // Nothing follows the bad fragment: the check must not wait for the end of the message.
        {"bad byte in a first fragment", false, text_frame("ab\xFF", first), fails(1007)},
        {"character broken across fragments", false, text_frame("\xE2\x82", first) + text_frame("\x28", cont),
         fails(1007)},
        // Nothing more of the frame arrives: the bytes that came already break the text.
        {"bad byte in a frame not yet complete", false,
         start_of(text_frame("ok \xFF" + std::string(500, 'a')), kLongHeader + 10), fails(1007)},
        {"character broken into a continuation not yet complete", false,
         text_frame("ok \xE2\x82", first) + start_of(text_frame("\x28" + std::string(500, 'a'), cont), kLongHeader + 3),
         fails(1007)},
        {"Close with one byte", false, close_frame({0x03}), fails(1002)},
        {"Close with code 1005", false, close_frame(code_bytes(1005)), fails(1002)},
        {"Close with code 999", false, close_frame(code_bytes(999)), fails(1002)},
        {"Close with code 5000", false, close_frame(code_bytes(5000)), fails(1002)},
        {"Close reason not UTF-8", false, close_frame(code_bytes(1000, "\xC0\xAF")), fails(1007)},
        {"binary message", false, frame({1, 2, 3}, O{Opcode::Binary}), fails(4400)},
        {"message growing past the limit", false,
         text_frame(std::string(3000, 'a'), first) + text_frame(std::string(3000, 'b'), cont), fails(4413)},
        {"first fragment past the limit", false, text_frame(std::string(5000, 'a'), first), fails(4413)},
        {"compressed text inflating past the limit", true,
         frame(deflated(std::vector<uint8_t>(100000, 'a')), O{Opcode::Text, true, 0x40}), fails(4413)},
        // Each fragment inflates to less than the limit, the two together to more.
        {"compressed fragments inflating past the limit together", true,
         frame(deflated_piece(std::vector<uint8_t>(3000, 'a')), compressed_first) +
             frame(deflated(std::vector<uint8_t>(3000, 'b')), cont),
         fails(4413)},
        {"compressed first fragment inflating to no UTF-8", true,
         frame(deflated_piece(bytes_of("ok \xFF")), compressed_first), fails(1007)},
        {"compressed text that does not inflate", true, frame({0xFF, 0xFF, 0xFF}, O{Opcode::Text, true, 0x40}),
         fails(4400)},
        {"compressed text inflating to no UTF-8", true,
         frame(deflated(bytes_of("\xFF\xFE")), O{Opcode::Text, true, 0x40}), fails(1007)},

        {"Ping between fragments",
         false,
         text_frame("Hel", first) + frame(bytes_of("p"), O{Opcode::Ping}) + text_frame("lo", cont) + closing,
         {{Opcode::Pong, "p"}, {Opcode::Text, "Hello"}, closed}},
        {"Pong between fragments",
         false,
         text_frame("Hel", first) + frame(bytes_of("q"), O{Opcode::Pong}) + text_frame("lo", cont) + closing,
         {{Opcode::Text, "Hello"}, closed}},
        {"Close between fragments", false, text_frame("Hel", first) + closing + text_frame("lo", cont), {closed}},
        {"character across three fragments",
         false,
         text_frame("\xE2", first) + text_frame("\x82", cont_more) + text_frame("\xAC", cont) + closing,
         {{Opcode::Text, "\xE2\x82\xAC"}, closed}},
        {"single frame past the limit is skipped",
         false,
         text_frame(std::string(5000, 'a')) + text_frame("next") + closing,
         {{Opcode::Text, "next"}, closed}},
        {"compressed Hello",
         true,
         frame(compressed_hello, O{Opcode::Text, true, 0x40}) + closing,
         {{Opcode::Text, "Hello"}, closed}},
        {"compressed Hello in two fragments",
         true,
         frame({0xf2, 0x48, 0xcd}, O{Opcode::Text, false, 0x40}) + frame({0xc9, 0xc9, 0x07, 0x00}, cont) + closing,
         {{Opcode::Text, "Hello"}, closed}},
        {"compressed fragments up to the limit together",
         true,
         frame(deflated_piece(std::vector<uint8_t>(2048, 'a')), compressed_first) +
             frame(deflated(std::vector<uint8_t>(2048, 'b')), cont) + closing,
         {{Opcode::Text, std::string(2048, 'a') + std::string(2048, 'b')}, closed}},
        {"compressed character across fragments",
         true,
         frame(deflated_piece(bytes_of("\xE2\x82")), compressed_first) + frame(deflated(bytes_of("\xAC")), cont) +
             closing,
         {{Opcode::Text, "\xE2\x82\xAC"}, closed}},
        {"Close without a code", false, close_frame({}), {closed}},
    };
}

// The frames written for a case: each well-formed for a server, and the expected ones.
inline void expect_frames(WireCase const& c, std::vector<uint8_t> const& written) {
    auto const frames = read_frames(written);
    ASSERT_TRUE(frames.has_value()) << c.name;
    ASSERT_EQ(frames->size(), c.frames.size()) << c.name;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        WrittenFrame const& f = (*frames)[i];
        EXPECT_EQ(server_frame_fault(f, c.deflate), "") << c.name << " frame " << i;
        EXPECT_EQ(f.opcode, c.frames[i].opcode) << c.name << " frame " << i;
        if (f.opcode == Opcode::Close) {
            EXPECT_EQ(close_code_of(f), c.frames[i].code) << c.name;
        } else {
            EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), c.frames[i].text) << c.name;
        }
    }
}

}  // namespace OrvixWebSrv::testing
