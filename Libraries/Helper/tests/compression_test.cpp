/*
 * Exercises the one-call functions deflate and inflate and the streaming classes Deflater and
 * Inflater, mostly by packing a sample and comparing what comes back. The window bits choose the
 * container as in zlib: 15 for zlib, kGzipWindowBits for gzip, -15 for raw deflate. kMessageForm
 * is used with raw streams, whose messages end without the sync trailer and without a stream end.
 * The streaming classes need init before their first piece and carry state from one call to the
 * next, so pieces must arrive in order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Helper/compression.h"

namespace OrvixSrv::Compression {
namespace {

std::vector<uint8_t> bytes_of(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Borrows the vector's memory, so the vector must outlive the view. A temporary passed in a call
// lives until the end of that statement, which is long enough.
BinaryView view_of(std::vector<uint8_t> const& bytes) { return BinaryView{bytes.size(), bytes.data()}; }

// Text that compresses well followed by noise that does not, so that both directions pass through the
// 65535-byte scratch buffer several times.
std::vector<uint8_t> mixed_sample(std::size_t size) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(42);
    // Whole 17-byte phrases are appended, so the text may run past the middle: for 300000 it stops
    // at 150008, after 8824 phrases. The noise then fills up to the exact size.
    while (bytes.size() < size / 2) {
        for (char c : std::string("orvix value text ")) {
            bytes.push_back(static_cast<uint8_t>(c));
        }
    }
    while (bytes.size() < size) {
        bytes.push_back(static_cast<uint8_t>(random()));
    }
    return bytes;
}

// The four bytes that end a zlib sync flush. The message form leaves them off, and a receiver puts
// them back.
std::vector<uint8_t> const kTrailer = {0x00, 0x00, 0xFF, 0xFF};

TEST(Compression, round_trips_every_stream_form) {
    struct Case {
        int window_bits;
        uint32_t options;
    };
    Case const cases[] = {{15, 0}, {kGzipWindowBits, 0}, {-15, 0}, {-15, kMessageForm}};
    std::vector<std::vector<uint8_t>> const inputs = {{}, bytes_of("a"), mixed_sample(300000)};
    for (Case const& c : cases) {
        for (auto const& input : inputs) {
            SCOPED_TRACE("window bits " + std::to_string(c.window_bits) + ", options " + std::to_string(c.options) +
                         ", size " + std::to_string(input.size()));
            std::vector<uint8_t> packed;
            ASSERT_TRUE(deflate(view_of(input), &packed, 6, c.window_bits, c.options));
            std::vector<uint8_t> unpacked;
            // Takes the same window bits and options as the packing call. A limit of 0 means no
            // limit, as the 300000-byte sample comes out whole.
            ASSERT_TRUE(inflate(packed, unpacked, c.window_bits, c.options, 0));
            EXPECT_EQ(unpacked, input);
        }
    }
}

TEST(Compression, output_is_appended_to_what_it_held) {
    std::vector<uint8_t> const input = bytes_of("payload");
    std::vector<uint8_t> packed = bytes_of("XY");
    ASSERT_TRUE(deflate(view_of(input), &packed, 6, kGzipWindowBits, 0));
    ASSERT_GT(packed.size(), 2u);
    EXPECT_EQ(packed[0], 'X');
    EXPECT_EQ(packed[1], 'Y');
    // The gzip stream begins behind the two bytes already held; inflating from the start of the
    // buffer would read "XY" as its header.
    std::vector<uint8_t> const stream(packed.begin() + 2, packed.end());
    std::vector<uint8_t> unpacked = bytes_of(">");
    ASSERT_TRUE(inflate(stream, unpacked, kGzipWindowBits, 0, 0));
    EXPECT_EQ(unpacked, bytes_of(">payload"));
}

TEST(Compression, inflate_limit_counts_the_whole_output_exactly) {
    std::vector<uint8_t> const input = mixed_sample(200000);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(deflate(view_of(input), &packed, 6, kGzipWindowBits, 0));

    std::vector<uint8_t> exact;
    // An output exactly as long as the limit is accepted; one byte less, below, makes the call
    // fail.
    EXPECT_TRUE(inflate(packed, exact, kGzipWindowBits, 0, input.size()));
    EXPECT_EQ(exact, input);

    std::vector<uint8_t> short_by_one;
    EXPECT_FALSE(inflate(packed, short_by_one, kGzipWindowBits, 0, input.size() - 1));
    EXPECT_LT(short_by_one.size(), input.size());

    // Bytes already held count against the limit.
    std::vector<uint8_t> prefilled = bytes_of("ab");
    // Two held bytes plus 200000 make 200002. A limit of 200001 is therefore one too small, while
    // 200002 below just fits.
    EXPECT_FALSE(inflate(packed, prefilled, kGzipWindowBits, 0, input.size() + 1));
    std::vector<uint8_t> prefilled_fits = bytes_of("ab");
    EXPECT_TRUE(inflate(packed, prefilled_fits, kGzipWindowBits, 0, input.size() + 2));
}

TEST(Compression, truncated_gzip_fails_but_keeps_the_partial_output) {
    std::vector<uint8_t> const input = mixed_sample(200000);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(deflate(view_of(input), &packed, 6, kGzipWindowBits, 0));
    // The cut removes the stream end and the gzip checksum, so the call must report failure
    // although what it decoded up to there is correct.
    std::vector<uint8_t> const truncated(packed.begin(), packed.begin() + packed.size() / 2);
    std::vector<uint8_t> partial;
    EXPECT_FALSE(inflate(truncated, partial, kGzipWindowBits, 0, 0));
    ASSERT_FALSE(partial.empty());
    // Compares as many bytes as partial holds, so the output has to be a prefix of the input.
    EXPECT_TRUE(std::equal(partial.begin(), partial.end(), input.begin()));
}

TEST(Compression, damaged_and_mismatched_streams_fail) {
    std::vector<uint8_t> packed;
    ASSERT_TRUE(deflate(view_of(bytes_of("some text to pack")), &packed, 6, 15, 0));
    std::vector<uint8_t> out;
    EXPECT_FALSE(inflate(packed, out, kGzipWindowBits, 0, 0)) << "a zlib stream is no gzip stream";
    std::vector<uint8_t> garbage = bytes_of("this is not compressed");
    EXPECT_FALSE(inflate(garbage, out, 15, 0, 0));
    // Parameters that zlib rejects come back as false, the same answer as for damaged data.
    EXPECT_FALSE(inflate(packed, out, 99, 0, 0)) << "window bits zlib refuses";
    EXPECT_FALSE(deflate(view_of(garbage), &out, 6, 99, 0));
    EXPECT_FALSE(deflate(view_of(garbage), &out, 42, 15, 0)) << "a level zlib refuses";
}

TEST(Compression, message_form_drops_the_sync_trailer_and_inflates_without_stream_end) {
    std::vector<uint8_t> const input = bytes_of("{\"command\":\"read\",\"path\":\"a::b\"}");
    std::vector<uint8_t> message;
    ASSERT_TRUE(deflate(view_of(input), &message, 6, -15, kMessageForm));
    ASSERT_GE(message.size(), 1u);
    // The size is tested first because end() - 4 would point before the buffer of a shorter
    // message.
    EXPECT_FALSE(message.size() >= 4 && std::equal(kTrailer.begin(), kTrailer.end(), message.end() - 4));

    std::vector<uint8_t> plain;
    // In message form, running out of input without a final block is success.
    EXPECT_TRUE(inflate(message, plain, -15, kMessageForm, 0));
    EXPECT_EQ(plain, input);
    // The peer's way: append the trailer again and inflate.
    std::vector<uint8_t> with_trailer = message;
    with_trailer.insert(with_trailer.end(), kTrailer.begin(), kTrailer.end());
    std::vector<uint8_t> again;
    // The restored trailer completes an empty block, which adds no output, so both ways give the
    // same text.
    EXPECT_TRUE(inflate(with_trailer, again, -15, kMessageForm, 0));
    EXPECT_EQ(again, input);
    // Without the message form the missing stream end counts as failure.
    std::vector<uint8_t> strict;
    EXPECT_FALSE(inflate(message, strict, -15, 0, 0));
    // The output is complete even so; only the return value tells that the stream did not end.
    EXPECT_EQ(strict, input);
}

// A message inflated piece by piece, in pieces of any size, gives what one call gives, and the bound holds for
// the output of all pieces together: the piece that crosses it stops there.
TEST(Compression, inflater_reads_a_message_in_pieces_against_one_bound) {
    std::vector<uint8_t> const input = mixed_sample(200000);
    std::vector<uint8_t> message;
    ASSERT_TRUE(deflate(view_of(input), &message, 6, -15, kMessageForm));
    // One-byte pieces split the stream inside its codes, so this passes only if the inflater keeps
    // its decoding state between calls.
    for (std::size_t const piece : {std::size_t{1}, std::size_t{777}, message.size()}) {
        SCOPED_TRACE(piece);
        Inflater inflater;
        ASSERT_TRUE(inflater.init(-15));
        std::vector<uint8_t> plain;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            std::size_t const size = std::min(piece, message.size() - at);
            // The bound is the size of the whole message, not of a piece. Reaching it exactly is
            // allowed, so the last piece must report Inflated too.
            ASSERT_EQ(inflater.inflate(BinaryView{size, message.data() + at}, plain, input.size()),
                      Inflater::Result::Inflated);
        }
        EXPECT_EQ(plain, input);
    }

    Inflater bounded;
    ASSERT_TRUE(bounded.init(-15));
    std::vector<uint8_t> plain;
    // The first half stays below the bound of 199999 bytes. The second would bring the total to
    // 200000, one too many, and reports OverLimit.
    std::size_t const half = message.size() / 2;
    EXPECT_EQ(bounded.inflate(BinaryView{half, message.data()}, plain, input.size() - 1), Inflater::Result::Inflated);
    EXPECT_EQ(bounded.inflate(BinaryView{message.size() - half, message.data() + half}, plain, input.size() - 1),
              Inflater::Result::OverLimit);
    EXPECT_LE(plain.size(), input.size() - 1);

    Inflater damaged;
    ASSERT_TRUE(damaged.init(-15));
    // The low bits of 0xFF announce deflate's reserved block type, so decoding fails at the first
    // byte.
    std::vector<uint8_t> const garbage{0xFF, 0xFF, 0xFF};
    EXPECT_EQ(damaged.inflate(view_of(garbage), plain, 0), Inflater::Result::Damaged);
    Inflater never_set_up;
    // An inflater without init has no result of its own for that state; it answers Damaged even
    // for a well-formed message.
    EXPECT_EQ(never_set_up.inflate(view_of(message), plain, 0), Inflater::Result::Damaged);
}

TEST(Compression, null_output_and_overlong_input_are_refused) {
    uint8_t byte = 1;
    EXPECT_FALSE(deflate(BinaryView{1, &byte}, nullptr, 6, kGzipWindowBits, 0));
    EXPECT_FALSE(deflate(BinaryView{1, &byte}, nullptr, 6, -15, kMessageForm));
    // Refused before zlib reads a byte: the pointer stands for a range far longer than the buffer.
    std::vector<uint8_t> out;
    EXPECT_FALSE(deflate(BinaryView{kMaxInputLength + 1, &byte}, &out, 6, kGzipWindowBits, 0));
    EXPECT_TRUE(out.empty());

    Deflater deflater;
    EXPECT_FALSE(deflater.deflate(BinaryView{1, &byte}, &out, kLastPiece)) << "not initialised";
    ASSERT_TRUE(deflater.init(kGzipWindowBits, 6));
    // After init the remaining reasons for refusal are the missing output and the excessive
    // length. Both are met before anything is written, so out stays empty.
    EXPECT_FALSE(deflater.deflate(BinaryView{1, &byte}, nullptr, 0));
    EXPECT_FALSE(deflater.deflate(BinaryView{kMaxInputLength + 1, &byte}, &out, 0));
    EXPECT_TRUE(out.empty());
}

TEST(Compression, deflater_streams_a_gzip_body_piece_by_piece) {
    std::vector<uint8_t> const body = mixed_sample(250000);
    Deflater deflater;
    ASSERT_TRUE(deflater.init(kGzipWindowBits, 6));
    std::vector<uint8_t> packed;
    std::size_t const piece = 70000;
    std::size_t sent = 0;
    // Three pieces of 70000 go out here, and the remaining 40000 bytes are left for the call that
    // ends the stream.
    while (body.size() - sent > piece) {
        std::size_t const before = packed.size();
        ASSERT_TRUE(deflater.deflate(BinaryView{piece, body.data() + sent}, &packed, 0));
        EXPECT_GT(packed.size(), before) << "a full flush hands each piece to the client at once";
        sent += piece;
    }
    // Asked to flush again without new input, zlib reports Z_BUF_ERROR because it can make no
    // progress. The deflater must still return true, and the second empty piece repeats the case.
    ASSERT_TRUE(deflater.deflate(BinaryView{0, nullptr}, &packed, 0)) << "an empty piece adds nothing";
    ASSERT_TRUE(deflater.deflate(BinaryView{0, nullptr}, &packed, 0));
    // kLastPiece writes the stream end; without it the inflate below, which uses no message form,
    // would fail.
    ASSERT_TRUE(deflater.deflate(BinaryView{body.size() - sent, body.data() + sent}, &packed, kLastPiece));

    std::vector<uint8_t> unpacked;
    ASSERT_TRUE(inflate(packed, unpacked, kGzipWindowBits, 0, 0));
    EXPECT_EQ(unpacked, body);
}

TEST(Compression, deflater_message_form_keeps_its_dictionary_across_messages) {
    std::vector<uint8_t> const first = bytes_of("{\"event\":\"value changed\",\"path\":\"plant::line1::speed\"}");
    // Same text as the first message, so the smaller result can only come from the dictionary kept
    // since the first call.
    std::vector<uint8_t> const second = bytes_of("{\"event\":\"value changed\",\"path\":\"plant::line1::speed\"}");
    Deflater deflater;
    deflater.set_options(kMessageForm);
    ASSERT_TRUE(deflater.init(-15, 6));
    std::vector<uint8_t> one;
    std::vector<uint8_t> two;
    ASSERT_TRUE(deflater.deflate(view_of(first), &one, 0));
    ASSERT_TRUE(deflater.deflate(view_of(second), &two, 0));
    EXPECT_LT(two.size(), one.size()) << "the repeated message refers back to the first";

    // A receiver keeps one inflate stream too: both messages with their trailers restored, in order.
    std::vector<uint8_t> both = one;
    both.insert(both.end(), kTrailer.begin(), kTrailer.end());
    both.insert(both.end(), two.begin(), two.end());
    both.insert(both.end(), kTrailer.begin(), kTrailer.end());
    std::vector<uint8_t> unpacked;
    // Both messages go through one inflate call because the second refers back to bytes of the
    // first and cannot be read alone.
    ASSERT_TRUE(inflate(both, unpacked, -15, kMessageForm, 0));
    std::vector<uint8_t> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(unpacked, expected);
}

TEST(Compression, deflater_message_form_follows_the_options_of_each_call) {
    // Set up without options (default strategy), then switched to the message form for its calls.
    Deflater deflater;
    ASSERT_TRUE(deflater.init(-15, 6));
    // Here the options come after init, in the test above before it; deflate has to honour them in
    // either order.
    deflater.set_options(kMessageForm);
    std::vector<uint8_t> const input = bytes_of("message");
    std::vector<uint8_t> message;
    ASSERT_TRUE(deflater.deflate(view_of(input), &message, 0));
    std::vector<uint8_t> unpacked;
    ASSERT_TRUE(inflate(message, unpacked, -15, kMessageForm, 0));
    EXPECT_EQ(unpacked, input);
}

}  // namespace
}  // namespace OrvixSrv::Compression
