// Frames read and written by the WebSocket message objects, with a connection fed from memory.

#include <gtest/gtest.h>

#include <set>

#include "WebSrv/utf8_stream.h"
#include "WebSrv/websocket_extension.h"
#include "websocket_cases.h"
#include "websocket_fixture.h"

namespace OrvixWebSrv {
namespace {

using testing::bytes_of;
using testing::deflated;
using testing::Event;
using testing::expect_frames;
using testing::frame;
using testing::FrameShape;
using testing::kCaseMessageLimit;
using testing::MemorySession;
using testing::WireCase;
using testing::WrittenFrame;
using testing::operator+;
using testing::read_frames;
using testing::server_frame_fault;
using testing::text_frame;
using testing::wire_cases;

// Feeds frame bytes to the WebSocket message objects and compares the events, results and written
// frames that come back, with no socket involved. The receive tests set role, limit and extensions
// in a context, hand it with the input to a session that delivers the bytes in pieces, and look at
// the recorded events after run(). Where single steps matter, a request is driven by hand: bytes
// go into data(), add_received counts them, on_read judges them. The send tests fill a request
// with a payload and read the frame back from its buffer or from the write queue.
WebSocketContext server_context(bool deflate = false, int32_t limit = kCaseMessageLimit) {
    WebSocketContext context;
    context.max_message_size = limit;
    context.permessage_deflate = true;
    if (deflate) context.extensions.emplace("permessage-deflate", std::make_shared<PermessageDeflate>(5));
    return context;
}

// Reduces the events to their kinds, so that one comparison checks their number and order
// together. The callers assert on it before they index into the events for a payload.
std::vector<Event::Kind> kinds(std::vector<Event> const& events) {
    std::vector<Event::Kind> out;
    for (Event const& e : events) out.push_back(e.kind);
    return out;
}

// The view works on the bytes at hand and must not read past them. The second byte holds the mask
// bit and a seven-bit length: 0x85 is masked with 5 bytes, while 0x7E (126) and 0x7F (127) say
// that a length of two or eight bytes follows, highest byte first, so 0x01 0x00 is 256.
TEST(WebSocketHeader, views_of_the_example_headers) {
    struct Case {
        char const* name;
        std::vector<uint8_t> bytes;
        uint8_t opcode;
        bool fin;
        bool masked;
        // Two bytes, plus 0, 2 or 8 for the longer length, plus 4 for the key when masked. The row
        // 0x82 0xFE has 2 + 2 + 4 = 8 although three bytes have arrived, so a reader learns from
        // the first two how much header to wait for.
        std::size_t header_length;
        // Two values are not plain lengths: 0 while the length bytes are incomplete, and
        // UINT64_MAX when the top bit of a 64-bit length is set. A caller that takes the 0 for an
        // empty payload would finish the frame too early, so it has to compare the bytes it holds
        // with header_length first.
        uint64_t payload_length;
    };
    std::vector<Case> const cases{
        {"unmasked Hello", {0x81, 0x05, 'H'}, Opcode::Text, true, false, 2, 5},
        {"masked Hello", {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d}, Opcode::Text, true, true, 6, 5},
        {"first fragment", {0x01, 0x03}, Opcode::Text, false, false, 2, 3},
        {"256 bytes binary", {0x82, 0x7E, 0x01, 0x00}, Opcode::Binary, true, false, 4, 256},
        {"64 KiB binary", {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, Opcode::Binary, true, false, 10, 65536},
        {"16-bit length not read yet", {0x82, 0xFE, 0x01}, Opcode::Binary, true, true, 8, 0},
        {"64-bit length with its top bit",
         {0x81, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1},
         Opcode::Text,
         true,
         false,
         10,
         UINT64_MAX},
    };
    for (Case const& c : cases) {
        FrameHeaderView const view = FrameHeaderView::at(c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(view.valid) << c.name;
        EXPECT_EQ(view.opcode(), c.opcode) << c.name;
        EXPECT_EQ(view.fin(), c.fin) << c.name;
        EXPECT_EQ(view.masked(), c.masked) << c.name;
        EXPECT_EQ(view.header_length(), c.header_length) << c.name;
        EXPECT_EQ(view.payload_length(), c.payload_length) << c.name;
    }
    // One byte gives the opcode but neither mask bit nor length, so the view stays invalid until
    // two bytes are there. Callers have to test valid before they use the accessors.
    uint8_t const one = 0x81;
    EXPECT_FALSE(FrameHeaderView::at(&one, 1).valid);
}

// The example frames of RFC 6455 §5.7, as a server (masked ones) and as a client (unmasked ones) receives them.
TEST(WebSocketReceive, example_frames_decode) {
    struct Case {
        char const* name;
        // The role decides which frames are legal: a client receives unmasked frames, a server
        // masked ones. A row with the wrong role would end in a failure instead of its payload.
        bool client;
        std::vector<uint8_t> bytes;
        Event::Kind kind;
        std::string payload;
    };
    // Four key bytes, then five payload bytes, each XORed with the key byte at its position modulo
    // 4: 0x7f ^ 0x37 is 0x48, 'H', and the fifth byte starts the key again with 0x58 ^ 0x37 =
    // 0x6f, 'o'. The text and the Pong share it because masking does not depend on the opcode.
    std::vector<uint8_t> const masked_hello{0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    std::vector<Case> const cases{
        {"unmasked text", true, {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}, Event::Text, "Hello"},
        {"masked text", false, std::vector<uint8_t>{0x81, 0x85} + masked_hello, Event::Text, "Hello"},
        {"fragmented unmasked text", true, {0x01, 0x03, 'H', 'e', 'l', 0x80, 0x02, 'l', 'o'}, Event::Text, "Hello"},
        {"unmasked Ping", true, {0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}, Event::Ping, "Hello"},
        {"masked Pong", false, std::vector<uint8_t>{0x8a, 0x85} + masked_hello, Event::Pong, "Hello"},
    };
    for (Case const& c : cases) {
        WebSocketContext context = server_context();
        context.client = c.client;
        MemorySession session(context, c.bytes);
        session.run();
        // The fragmented row is two frames but one event: the text is reported when its final
        // fragment is in, not once per frame.
        ASSERT_EQ(session.events.size(), 1u) << c.name;
        EXPECT_EQ(session.events[0].kind, c.kind) << c.name;
        EXPECT_EQ(session.events[0].payload, c.payload) << c.name;
    }
}

TEST(WebSocketReceive, the_three_length_forms_and_reads_in_pieces_give_the_same_payload) {
    std::string const text(300, 'x');
    // The number of bytes in the extended length. 300 needs two, yet the receiver also takes it
    // written in eight. The piece sizes vary how much arrives per read: with 1 even the two
    // leading bytes come apart, with 65536 the whole frame fits in one.
    for (int form : {2, 8}) {
        for (std::size_t piece : {1u, 7u, 65536u}) {
            WebSocketContext context = server_context();
            FrameShape shape;
            shape.length_form = form;
            MemorySession session(context, text_frame(text, shape), piece);
            session.run();
            ASSERT_EQ(session.events.size(), 1u) << form << " " << piece;
            EXPECT_EQ(session.events[0].payload, text);
        }
    }
    // 300 bytes do not fit a seven-bit length, so the shortest form is tested with a text of its
    // own.
    WebSocketContext context = server_context();
    MemorySession session(context, text_frame("short"));
    session.run();
    ASSERT_EQ(session.events.size(), 1u);
    EXPECT_EQ(session.events[0].payload, "short");
}

// The check reads a text as it arrives: a piece that ends inside a character is a good start, not a fault,
// and a bad byte fails where it stands, whatever came before it.
TEST(Utf8Stream, a_text_fed_byte_by_byte_fails_at_its_first_bad_byte_only) {
    // Six characters of one to four bytes, 17 bytes in all. The last two sit at the edges of the
    // allowed range: ED 9F BF is U+D7FF, just below the surrogates, and F4 8F BF BF is U+10FFFF,
    // the highest code point.
    std::string const good = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\xED\x9F\xBF\xF4\x8F\xBF\xBF";
    Utf8Stream stream;
    std::size_t boundaries = 0;
    for (char const c : good) {
        uint8_t const byte = static_cast<uint8_t>(c);
        ASSERT_TRUE(stream.feed(&byte, 1));
        // complete() is true between characters and false inside one, so the 17 bytes give 6
        // boundaries, one per character. At the end of a message it tells a whole text from one
        // cut short, which feed() alone accepts.
        boundaries += stream.complete() ? 1 : 0;
    }
    EXPECT_TRUE(stream.complete());
    EXPECT_EQ(boundaries, 6u);

    struct Case {
        char const* name;
        std::string text;
        // Index of the first byte that feed() refuses. Some lead bytes narrow the range of the
        // byte after them, so the fault shows before the character is finished: after E0 the next
        // must be at least A0, after ED at most 9F, after F4 at most 8F. C0 and F5 cannot start a
        // character and fail at once.
        std::size_t bad_at;
    };
    std::vector<Case> const cases{
        {"stray continuation", "ab\x80", 2},         {"overlong two bytes", "\xC0\xAF", 0},
        {"overlong three bytes", "\xE0\x80\x80", 1}, {"encoded surrogate", "\xED\xA0\x80", 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 1},   {"no lead byte", "\xF5", 0},
        {"character cut by ASCII", "a\xE2\x82z", 3},
    };
    for (Case const& c : cases) {
        Utf8Stream check;
        // Starts at the size, which no row expects, so a text that is never refused fails the
        // comparison.
        std::size_t failed_at = c.text.size();
        for (std::size_t i = 0; i < c.text.size(); ++i) {
            uint8_t const byte = static_cast<uint8_t>(c.text[i]);
            if (!check.feed(&byte, 1)) {
                failed_at = i;
                break;
            }
        }
        EXPECT_EQ(failed_at, c.bad_at) << c.name;
        // The failure stays recorded in the stream after the refused byte, so it can still be
        // asked for later.
        EXPECT_TRUE(check.failed()) << c.name;
    }
}

TEST(WebSocketReceive, a_text_read_a_byte_at_a_time_passes_its_characters_cut_by_the_reads) {
    // 211 bytes, so the header carries a two-byte length as well. With reads of one byte the check
    // has to keep its place inside a character from read to read, and the text ends in a two-byte
    // character that is whole only with the very last byte.
    std::string const text = "\xE2\x82\xAC \xF0\x9F\x98\x80 " + std::string(200, 'x') + "\xC3\xA4";
    WebSocketContext context = server_context();
    MemorySession session(context, text_frame(text), 1);
    session.run();
    ASSERT_EQ(kinds(session.events), std::vector<Event::Kind>{Event::Text});
    EXPECT_EQ(session.events[0].payload, text);
}

TEST(WebSocketReceive, masking_rule_by_role) {
    for (bool client : {false, true}) {
        WebSocketContext context = server_context();
        context.client = client;
        FrameShape shape;
        // Wrong on purpose in both roles: the client gets a masked frame, the server an unmasked
        // one. Either way the sole event is a failure with ProtocolError, and the text "a" is not
        // delivered.
        shape.masked = client;
        MemorySession session(context, text_frame("a", shape));
        session.run();
        ASSERT_EQ(session.events.size(), 1u);
        EXPECT_EQ(session.events[0].kind, Event::Failure);
        EXPECT_EQ(session.events[0].code, CloseCode::ProtocolError);
    }
}

TEST(WebSocketReceive, wire_cases_from_memory) {
    for (WireCase const& c : wire_cases()) {
        WebSocketContext context = server_context(c.deflate);
        // Reads of five bytes do not line up with the parts of a frame: a masked header with a
        // short length takes six, so its key is already split between two reads.
        MemorySession session(context, c.input, 5);
        session.run();
        expect_frames(c, session.written);
        bool const failed = !session.events.empty() && session.events.back().kind == Event::Failure;
        // A broken frame reaches no further than the failure: no text, no answer before the Close.
        if (failed) {
            EXPECT_EQ(session.events.size(), 1u) << c.name;
        }
    }
}

TEST(WebSocketReceive, control_frames_are_outside_the_message_limit) {
    // With a limit of 10, a Ping of 100 bytes is still answered in full, while a text of 11, one
    // over, is dropped as Skipped. Skipping has to consume the payload of the dropped text, or the
    // next header would be read from the middle of it and "short" would not arrive.
    WebSocketContext context = server_context(false, 10);
    MemorySession session(context, frame(bytes_of(std::string(100, 'p')), FrameShape{Opcode::Ping}) +
                                       text_frame(std::string(11, 't')) + text_frame("short"));
    session.run();
    ASSERT_EQ(kinds(session.events), (std::vector<Event::Kind>{Event::Ping, Event::Skipped, Event::Text}));
    auto const frames = read_frames(session.written);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ(frames->at(0).opcode, Opcode::Pong);
    EXPECT_EQ(frames->at(0).payload.size(), 100u);
}

TEST(WebSocketReceive, fragments_each_with_their_own_key_keep_the_first_opcode) {
    // Each fragment has to be unmasked with the key of its own header, because one key used for
    // the whole message would garble the later parts. The continuation frames carry no type, so
    // the message takes Text from the first frame.
    FrameShape first;
    first.fin = false;
    first.key = 0x01020304;
    FrameShape middle{Opcode::Continuation, false};
    middle.key = 0xA0B0C0D0;
    FrameShape last{Opcode::Continuation};
    last.key = 0x11223344;
    WebSocketContext context = server_context();
    MemorySession session(context, text_frame("one ", first) + text_frame("two ", middle) + text_frame("three", last));
    session.run();
    // Per frame: its first two bytes, the key, the payload.
    std::vector<RequestResult> expected(8, RequestResult::NoError);
    expected.push_back(RequestResult::FinalFrame);
    EXPECT_EQ(session.results, expected);
    ASSERT_EQ(kinds(session.events), std::vector<Event::Kind>{Event::Text});
    EXPECT_EQ(session.events[0].payload, "one two three");
}

TEST(WebSocketReceive, empty_final_frame_completes_the_message) {
    FrameShape first;
    first.fin = false;
    WebSocketContext context = server_context();
    MemorySession session(context,
                          text_frame("abc", first) + text_frame("", FrameShape{Opcode::Continuation}) + text_frame(""));
    session.run();
    ASSERT_EQ(kinds(session.events), (std::vector<Event::Kind>{Event::Text, Event::Text}));
    EXPECT_EQ(session.events[0].payload, "abc");
    EXPECT_EQ(session.events[1].payload, "");
}

// The limit of an inflated message is the limit of every message, not a larger one of its own.
TEST(WebSocketReceive, inflated_message_is_bounded_like_an_uncompressed_one) {
    // One size at the limit and one just above it. The compressed frames are far smaller than
    // either, so the limit has to be applied to the inflated bytes. Going over it here is a
    // Failure, whereas an uncompressed text over the limit is Skipped.
    for (std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
        WebSocketContext context = server_context(true, 1000);
        FrameShape shape;
        // RSV1, the bit that marks a message as compressed. Without it the payload would be taken
        // as plain text and not inflated.
        shape.rsv = 0x40;
        MemorySession session(context, frame(deflated(std::vector<uint8_t>(size, 'z')), shape));
        session.run();
        ASSERT_EQ(session.events.size(), 1u);
        EXPECT_EQ(session.events[0].kind, size == 1000 ? Event::Text : Event::Failure) << size;
    }
}

TEST(WebSocketReceive, text_is_nul_terminated_after_finishing_even_when_decoding_failed) {
    WebSocketContext context = server_context(true);
    std::vector<uint8_t> garbage{0xFF, 0xFF};
    auto request = std::make_shared<WebSocketRequest>(
        &context, [](auto, auto, auto, auto) {}, [](WriteQueueItem) {}, nullptr, 64);
    FrameShape shape;
    shape.rsv = 0x40;
    shape.masked = false;
    context.client = true;
    std::vector<uint8_t> const bytes = frame(garbage, shape);
    // Two steps as a connection makes them: first the two header bytes, then the payload. The
    // bytes must be in data() and counted by add_received before on_read looks at them. There is
    // no key step because the frame is unmasked, which is why the context has the client role.
    request->data().assign(bytes.begin(), bytes.begin() + 2);
    request->add_received(2);
    EXPECT_EQ(request->on_read(2, 100), RequestResult::NoError);
    request->data().insert(request->data().end(), bytes.begin() + 2, bytes.end());
    request->add_received(2);
    EXPECT_EQ(request->on_read(2, 100), RequestResult::FinalFrame);
    request->set_state(ReceiveState::Fin);
    // Inflating FF FF fails, but the buffer is left usable: the two header bytes are gone, the
    // payload is unchanged, and a NUL follows it, so code that reads the data as a C string stops
    // there. The reason is kept in failure_code().
    EXPECT_EQ(request->finish_message(), RequestResult::PostprocessingFailed);
    EXPECT_EQ(request->data(), (std::vector<uint8_t>{0xFF, 0xFF, 0}));
    EXPECT_EQ(request->failure_code(), CloseCode::BadRequest);
}

// ---- Sending

std::shared_ptr<WebSocketRequest> outgoing(WebSocketContext const& context, std::vector<WriteQueueItem>& queue,
                                           std::string_view payload) {
    // The callback holds the queue by reference, so the queue must outlive the request. The
    // request is made as a shared_ptr because send() needs an owner and throws without one.
    auto request = std::make_shared<WebSocketRequest>(
        &context, [](auto, auto, auto, auto) {}, [&queue](WriteQueueItem item) { queue.push_back(std::move(item)); },
        nullptr, 64);
    // The payload goes in without room for a header. Sending turns this same buffer into the
    // finished frame, so data() means the payload before the call and header plus payload after
    // it.
    request->data().assign(payload.begin(), payload.end());
    return request;
}

TEST(WebSocketSend, length_forms_by_payload_size) {
    struct Case {
        std::size_t size;
        std::vector<uint8_t> head;
    };
    // Both sides of each switch: 125 is the last size in the seven-bit field, 126 the first with
    // two length bytes, 65535 the last of those (FF FF), and 65536 the first with eight. The
    // sender has to pick the shortest form that fits.
    std::vector<Case> const cases{
        {125, {0x81, 125}},
        {126, {0x81, 126, 0, 126}},
        {65535, {0x81, 126, 0xFF, 0xFF}},
        {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (Case const& c : cases) {
        WebSocketContext context = server_context();
        std::vector<WriteQueueItem> queue;
        auto request = outgoing(context, queue, std::string(c.size, 'a'));
        ASSERT_TRUE(request->send());
        ASSERT_EQ(queue.size(), 1u);
        EXPECT_EQ(queue[0].part, WritePart::WebSocket);
        std::vector<uint8_t> const& frame_bytes = write_buffer(queue[0]);
        // The size is asserted first, because the next line takes the first head.size() bytes and
        // would run past the end of a shorter buffer.
        ASSERT_EQ(frame_bytes.size(), c.head.size() + c.size);
        EXPECT_EQ(std::vector<uint8_t>(frame_bytes.begin(), frame_bytes.begin() + c.head.size()), c.head) << c.size;
    }
}

TEST(WebSocketSend, close_carries_its_code_first_and_a_reason_cut_at_a_character) {
    WebSocketContext context = server_context();
    std::vector<WriteQueueItem> queue;
    auto request = outgoing(context, queue, "");
    // set_close comes before send(), which then writes a Close instead of a text. 0x88 is the
    // final bit with opcode 8, and 1000 is 0x03E8, written high byte first ahead of the reason.
    request->set_close(1000);
    ASSERT_TRUE(request->send());
    EXPECT_EQ(request->data(), (std::vector<uint8_t>{0x88, 0x02, 0x03, 0xE8}));

    // 61 two-byte characters are 122 bytes; one more would pass the 123 a reason may have.
    std::string reason;
    // 140 bytes, more than a control frame holds. A cut at exactly 123 would leave half a
    // character and so a reason that is not valid UTF-8, therefore one byte stays unused.
    for (int i = 0; i < 70; ++i) reason += "\xC3\xA4";
    auto long_close = outgoing(context, queue, reason);
    long_close->set_close(4400);
    ASSERT_TRUE(long_close->send());
    auto const frames = read_frames(long_close->data());
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].payload.size(), 2u + 122u);
    EXPECT_EQ(server_frame_fault((*frames)[0], false), "");
}

TEST(WebSocketSend, client_role_masks_every_frame_with_a_new_key) {
    WebSocketContext context = server_context();
    context.client = true;
    std::vector<WriteQueueItem> queue;
    // Collects the keys of texts and pings together. Eight rounds of two frames must leave 16
    // entries, as a key used twice, even across the two kinds, would make the set smaller.
    std::set<uint32_t> keys;
    for (int i = 0; i < 8; ++i) {
        auto text = outgoing(context, queue, "message");
        ASSERT_TRUE(text->send());
        auto ping = outgoing(context, queue, "ping");
        ASSERT_TRUE(ping->send_ping());
        for (auto const& request : {text, ping}) {
            auto const frames = read_frames(request->data());
            ASSERT_TRUE(frames.has_value());
            ASSERT_EQ(frames->size(), 1u);
            EXPECT_TRUE((*frames)[0].masked);
            keys.insert((*frames)[0].key);
        }
        // read_frames has already removed the mask, so a match shows that the key in the header is
        // the one the payload was masked with.
        EXPECT_EQ(read_frames(text->data())->at(0).payload, bytes_of("message"));
        EXPECT_EQ(read_frames(ping->data())->at(0).payload, bytes_of("ping"));
    }
    EXPECT_EQ(keys.size(), 16u);
}

TEST(WebSocketSend, compressed_text_has_rsv1_and_no_flush_tail_but_a_ping_neither) {
    WebSocketContext context = server_context(true);
    std::vector<WriteQueueItem> queue;
    std::string const text = "Hello, Hello, Hello, compressed world";
    auto message = outgoing(context, queue, text);
    ASSERT_TRUE(message->send());
    auto const frames = read_frames(message->data());
    ASSERT_TRUE(frames.has_value());
    // payload is the text after inflating, raw_payload the bytes as they went out. The first shows
    // that the content survives, the second that the sender removed the flush tail 00 00 FF FF,
    // which the receiver adds again before it inflates.
    WrittenFrame const& f = frames->at(0);
    EXPECT_TRUE(f.rsv1);
    EXPECT_EQ(f.payload, bytes_of(text));
    ASSERT_GE(f.raw_payload.size(), 4u);
    EXPECT_NE(std::vector<uint8_t>(f.raw_payload.end() - 4, f.raw_payload.end()),
              (std::vector<uint8_t>{0x00, 0x00, 0xFF, 0xFF}));

    auto ping = outgoing(context, queue, "ping");
    ASSERT_TRUE(ping->send_ping());
    // Control frames are never compressed, even with the extension active: the first byte is 0x89
    // without RSV1 and the payload is plain. A compressed Close would begin with 0xC8 instead of
    // 0x88.
    EXPECT_EQ(ping->data(), (std::vector<uint8_t>{0x89, 0x04, 'p', 'i', 'n', 'g'}));
    auto close = outgoing(context, queue, "");
    close->set_close(1000);
    ASSERT_TRUE(close->send());
    EXPECT_EQ(close->data()[0], 0x88);
}

TEST(WebSocketSend, control_payload_over_125_bytes_is_not_sent) {
    WebSocketContext context = server_context();
    std::vector<WriteQueueItem> queue;
    // 126 bytes would need the longer length form, which control frames may not use. The refusal
    // is a return value, not an exception, and nothing reaches the queue, so its single entry
    // comes from the 125-byte Pong.
    EXPECT_FALSE(outgoing(context, queue, std::string(126, 'p'))->send_pong());
    EXPECT_TRUE(outgoing(context, queue, std::string(125, 'p'))->send_pong());
    EXPECT_EQ(queue.size(), 1u);
}

TEST(WebSocketSend, without_an_owner_send_throws) {
    WebSocketContext context = server_context();
    // An object on the stack has no shared_ptr that owns it, so asking it for one throws
    // std::bad_weak_ptr. Anything that is to be sent must be created with make_shared.
    WebSocketRequest loose(
        &context, [](auto, auto, auto, auto) {}, [](WriteQueueItem) {}, nullptr, 64);
    EXPECT_THROW(loose.send(), std::bad_weak_ptr);
}

TEST(WebSocketDiagnostics, finished_message_shows_its_header_and_data) {
    WebSocketContext context = server_context();
    auto request = std::make_shared<WebSocketRequest>(
        &context, [](auto, auto, auto, auto) {}, [](WriteQueueItem) {}, nullptr, 64);
    request->set_identifier(7);
    // Eight bytes: two of header, four of key, two of payload. They are passed on in these three
    // steps, and the final frame is reported with the third.
    std::vector<uint8_t> const bytes = text_frame("hi");
    request->data().assign(bytes.begin(), bytes.begin() + 2);
    request->add_received(2);
    ASSERT_EQ(request->on_read(2, 100), RequestResult::NoError);
    request->data().insert(request->data().end(), bytes.begin() + 2, bytes.begin() + 6);
    request->add_received(4);
    ASSERT_EQ(request->on_read(4, 100), RequestResult::NoError);
    request->data().insert(request->data().end(), bytes.begin() + 6, bytes.end());
    request->add_received(2);
    ASSERT_EQ(request->on_read(2, 100), RequestResult::FinalFrame);
    // on_read leaves the payload masked, so it is unmasked here by hand. Without this step the
    // output would not contain "hi".
    WebSocketRequest::unmask_payload(request->data(), request->header_view(), request->payload_offset());
    request->set_state(ReceiveState::Fin);
    std::string const text = request->diagnostics();
    // The newline in each expected line pins the end of the value, so a length of 2 is not matched
    // by 25. The mask offset is 2 because the key directly follows the two header bytes.
    for (char const* line :
         {"type: WebSocket Request\n", "receive-state: Fin\n", "request identifier: 7\n", "  payload length: 2\n",
          "  mask offset: 2\n", "  is masked: true\n", "  opcode: Text\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
    EXPECT_NE(text.find("hi"), std::string::npos) << text;
}

}  // namespace
}  // namespace OrvixWebSrv
