#pragma once

// Deflate and inflate over zlib: one-shot calls for bodies and archives, and a streaming deflater that
// compresses an HTTP response piece by piece on one stream. The window bits choose the stream form as zlib
// defines them (8..15 zlib, 16 + that gzip, negative raw); HTTP bodies and archives use 31 (gzip), WebSocket
// messages raw deflate in the message form. Output is appended, never cleared, and grows through one
// 65535-byte scratch buffer per call. Nothing throws: every failure is false, and what was appended before it
// stays in the output. The free functions keep no state; a `Deflater` belongs to one caller at a time.

#include <cstdint>
#include <vector>

#include <zlib.h>

#include "OrvixSrv/Value.h"

namespace OrvixSrv::Compression {

// Option bit: the form of a WebSocket compressed message. Each deflate call ends with a sync flush whose
// trailing 00 00 FF FF is cut off (the peer appends it again), fixed Huffman codes are used, and an inflate
// is complete once all input is consumed, since such a message carries no stream end.
inline constexpr uint32_t kMessageForm = 4;

// `Deflater::deflate` flag: this piece ends the stream.
inline constexpr uint32_t kLastPiece = 2;

// The window bits of a gzip stream.
inline constexpr int kGzipWindowBits = 31;

// zlib counts input in 32 bits; longer inputs are refused rather than cut.
inline constexpr uint64_t kMaxInputLength = 4294967295u;

// One-shot deflate of `input`, appended to `output`. False for a null output, an input that is too long, a
// level or window bits that zlib refuses, or a stream that did not finish.
bool deflate(BinaryView input, std::vector<uint8_t>* output, int level, int window_bits, uint32_t options);

// One-shot inflate of `input`, appended to `output`. A `size_limit` above 0 bounds the whole output vector
// (what it held before included): a result that would grow past it fails, one that reaches it exactly
// passes. Without the message form the result is whether the stream end was reached, so a truncated body
// fails; in the message form whether all input was consumed.
bool inflate(std::vector<uint8_t> const& input, std::vector<uint8_t>& output, int window_bits, uint32_t options,
             uint64_t size_limit);

// A deflate stream kept across calls, so that earlier pieces serve as dictionary for later ones.
class Deflater {
public:
    Deflater() noexcept = default;
    ~Deflater();
    Deflater(Deflater const&) = delete;
    Deflater& operator=(Deflater const&) = delete;

    // The options are read twice: `init` fixes the strategy from them, and every `deflate` call decides by
    // them whether it works in the message form. Set them before `init`.
    uint32_t options() const noexcept { return options_; }
    void set_options(uint32_t options) noexcept { options_ = options; }

    // Sets up the stream and returns whether that succeeded; a stream set up before is released first.
    bool init(int window_bits, int level);
    bool initialized() const noexcept { return initialized_; }

    // Compresses one piece and appends it. Without the message form a piece ends with a full flush, and the
    // piece flagged `kLastPiece` finishes the stream (the result is then whether the stream end was reached).
    bool deflate(BinaryView input, std::vector<uint8_t>* output, uint32_t flags);

private:
    bool initialized_ = false;
    z_stream stream_{};
    uint32_t options_ = 0;
};

// An inflate stream kept across calls, for a message whose compressed bytes arrive in pieces: each piece is
// inflated as it comes, and the output of all of them is held to one bound, so that nothing is inflated past
// it and no piece has to wait for the whole message.
class Inflater {
public:
    enum class Result {
        // All input consumed.
        Inflated,
        // Input that zlib refuses, or bytes behind the stream's end.
        Damaged,
        // The output would grow past the bound: inflating stopped there.
        OverLimit,
    };

    Inflater() noexcept = default;
    ~Inflater();
    Inflater(Inflater const&) = delete;
    Inflater& operator=(Inflater const&) = delete;

    // Sets up a fresh stream (a stream set up before is released first) and returns whether that succeeded.
    bool init(int window_bits);
    bool initialized() const noexcept { return initialized_; }

    // Inflates all of `input` and appends the output. A `size_limit` above 0 bounds the whole output vector
    // (what it held before included); what was appended before a failure stays.
    Result inflate(BinaryView input, std::vector<uint8_t>& output, uint64_t size_limit);

private:
    bool initialized_ = false;
    z_stream stream_{};
};

}  // namespace OrvixSrv::Compression
