/*
 * Compresses and decompresses with zlib, either in one call or piece by piece through Deflater and
 * Inflater, which keep their stream between calls. Results pass through a scratch buffer and are
 * appended to the caller's vector, so what it already held stays, and a failed call may leave part
 * of its result there. In the message form a piece ends with a sync flush instead of a stream end,
 * which is why the one-shot inflate then judges success by whether the input was used up.
 */
#include "Helper/compression.h"

#include "inflate_outcome.h"

namespace OrvixSrv::Compression {

namespace {

constexpr std::size_t kScratchSize = 65535;
constexpr int kMemoryLevel = 9;
// The sync-flush marker that ends every piece of the message form and that the peer appends again.
constexpr std::size_t kSyncTrailerLength = 4;

// On the heap: callers may run on small thread stacks.
using Scratch = std::vector<uint8_t>;

int strategy_for(uint32_t options) { return (options & kMessageForm) != 0 ? Z_FIXED : Z_DEFAULT_STRATEGY; }

bool set_up_deflate(z_stream& stream, int level, int window_bits, uint32_t options) {
    // Zeroed allocator fields make zlib use its default allocation functions.
    stream = z_stream{};
    return deflateInit2(&stream, level, Z_DEFLATED, window_bits, kMemoryLevel, strategy_for(options)) == Z_OK;
}

void offer_input(z_stream& stream, BinaryView input) {
    // zlib never writes through next_in; the cast only satisfies its pre-const interface.
    stream.next_in = const_cast<Bytef*>(input.data);
    // The narrowing relies on callers having checked the size against kMaxInputLength.
    stream.avail_in = static_cast<uInt>(input.size);
}

std::size_t offer_scratch(z_stream& stream, Scratch& scratch) {
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    return scratch.size();
}

// Sync-flushes all input of the message form and cuts the trailing marker off what this call appended.
bool deflate_message(z_stream& stream, BinaryView input, std::vector<uint8_t>& output) {
    Scratch scratch(kScratchSize);
    // The vector may hold earlier data, so the length check below must count only what this call
    // added.
    std::size_t const start = output.size();
    offer_input(stream, input);
    bool full = false;
    do {
        offer_scratch(stream, scratch);
        if (::deflate(&stream, Z_SYNC_FLUSH) != Z_OK) {
            return false;
        }
        std::size_t const produced = scratch.size() - stream.avail_out;
        output.insert(output.end(), scratch.data(), scratch.data() + produced);
        // A full scratch may mean that zlib still holds output, so the loop goes on even when the
        // input is used up.
        full = stream.avail_out == 0;
    } while (full || stream.avail_in > 0);
    if (output.size() - start < kSyncTrailerLength) {
        return false;
    }
    output.resize(output.size() - kSyncTrailerLength);
    return true;
}

}  // namespace

bool deflate(BinaryView input, std::vector<uint8_t>* output, int level, int window_bits, uint32_t options) {
    if (output == nullptr || input.size > kMaxInputLength) {
        return false;
    }
    z_stream stream;
    if (!set_up_deflate(stream, level, window_bits, options)) {
        return false;
    }
    bool ok = false;
    if ((options & kMessageForm) != 0) {
        ok = deflate_message(stream, input, *output);
    } else {
        Scratch scratch(kScratchSize);
        offer_input(stream, input);
        for (;;) {
            offer_scratch(stream, scratch);
            int const result = ::deflate(&stream, Z_FINISH);
            // Z_OK under Z_FINISH means that the stream is not finished yet and needs another
            // round with fresh scratch space.
            if (result != Z_OK && result != Z_STREAM_END) {
                break;
            }
            output->insert(output->end(), scratch.data(), scratch.data() + (scratch.size() - stream.avail_out));
            if (result == Z_STREAM_END) {
                ok = true;
                break;
            }
            // Room left over and no input, yet no stream end: another round would make no
            // progress, so this ends as a failure.
            if (stream.avail_out != 0 && stream.avail_in == 0) {
                break;
            }
        }
    }
    // The loop above leaves by break rather than return so that the stream is released on failure
    // too.
    deflateEnd(&stream);
    return ok;
}

namespace Detail {

InflateOutcome inflate_with_outcome(std::vector<uint8_t> const& input, std::vector<uint8_t>& output, int window_bits,
                                    uint32_t options, uint64_t size_limit) {
    if (input.size() > kMaxInputLength) {
        return InflateOutcome::Incomplete;
    }
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK) {
        return InflateOutcome::Incomplete;
    }
    offer_input(stream, BinaryView{input.size(), input.data()});
    Scratch scratch(kScratchSize);
    int result = Z_OK;
    bool full = false;
    do {
        offer_scratch(stream, scratch);
        result = ::inflate(&stream, Z_SYNC_FLUSH);
        // Z_BUF_ERROR is not in this list because it only means no progress, as when the previous
        // round filled the scratch exactly. It then produces nothing, ends the loop, and the
        // completeness test below decides.
        if (result == Z_NEED_DICT || result == Z_DATA_ERROR || result == Z_MEM_ERROR) {
            break;
        }
        std::size_t const produced = scratch.size() - stream.avail_out;
        // What the vector held before counts towards the limit, and 0 means no limit. Comparing
        // the sizes first keeps the unsigned subtraction from wrapping. With a limit of 100000 and
        // an empty vector, a first round of 65535 bytes fits; a second one may add at most 34465,
        // and a larger one is refused before it is appended.
        if (size_limit > 0 && (output.size() > size_limit || produced > size_limit - output.size())) {
            inflateEnd(&stream);
            return InflateOutcome::OverLimit;
        }
        output.insert(output.end(), scratch.data(), scratch.data() + produced);
        full = stream.avail_out == 0;
    } while (full);
    inflateEnd(&stream);
    // A message carries no stream end, so using up its input is the sign of success; otherwise
    // zlib must have seen the end of the stream.
    bool const complete = (options & kMessageForm) != 0 ? stream.avail_in == 0 : result == Z_STREAM_END;
    return complete ? InflateOutcome::Complete : InflateOutcome::Incomplete;
}

}  // namespace Detail

bool inflate(std::vector<uint8_t> const& input, std::vector<uint8_t>& output, int window_bits, uint32_t options,
             uint64_t size_limit) {
    return Detail::inflate_with_outcome(input, output, window_bits, options, size_limit) ==
           Detail::InflateOutcome::Complete;
}

Deflater::~Deflater() {
    if (initialized_) {
        deflateEnd(&stream_);
    }
}

bool Deflater::init(int window_bits, int level) {
    // A repeated init starts a new stream, and the old one must be released first or its memory
    // would leak.
    if (initialized_) {
        deflateEnd(&stream_);
    }
    initialized_ = set_up_deflate(stream_, level, window_bits, options_);
    return initialized_;
}

bool Deflater::deflate(BinaryView input, std::vector<uint8_t>* output, uint32_t flags) {
    if (output == nullptr || !initialized_ || input.size > kMaxInputLength) {
        return false;
    }
    // In the message form `flags` has no effect: each call is a complete message, and the stream's
    // history carries over to the next.
    if ((options_ & kMessageForm) != 0) {
        return deflate_message(stream_, input, *output);
    }
    bool const last = (flags & kLastPiece) != 0;
    Scratch scratch(kScratchSize);
    offer_input(stream_, input);
    int result = Z_OK;
    for (;;) {
        offer_scratch(stream_, scratch);
        // A full flush ends the piece on a byte boundary and resets the compression history, while
        // Z_FINISH closes the stream, so another init is needed before further data.
        result = ::deflate(&stream_, last ? Z_FINISH : Z_FULL_FLUSH);
        // An empty piece right after a flush has nothing to add; zlib reports that as no progress.
        if (result == Z_BUF_ERROR && !last && input.size == 0 && stream_.avail_out == scratch.size()) {
            return true;
        }
        if (result != Z_OK && result != Z_STREAM_END) {
            return false;
        }
        output->insert(output->end(), scratch.data(), scratch.data() + (scratch.size() - stream_.avail_out));
        if (result == Z_STREAM_END || (stream_.avail_out != 0 && stream_.avail_in == 0)) {
            break;
        }
    }
    // The last piece succeeds only once the stream end has been written.
    return last ? result == Z_STREAM_END : result == Z_OK;
}

Inflater::~Inflater() {
    if (initialized_) {
        inflateEnd(&stream_);
    }
}

bool Inflater::init(int window_bits) {
    if (initialized_) {
        inflateEnd(&stream_);
    }
    stream_ = z_stream{};
    initialized_ = inflateInit2(&stream_, window_bits) == Z_OK;
    return initialized_;
}

Inflater::Result Inflater::inflate(BinaryView input, std::vector<uint8_t>& output, uint64_t size_limit) {
    if (!initialized_ || input.size > kMaxInputLength) {
        return Result::Damaged;
    }
    if (input.size == 0) {
        return Result::Inflated;
    }
    offer_input(stream_, input);
    Scratch scratch(kScratchSize);
    for (;;) {
        offer_scratch(stream_, scratch);
        int const result = ::inflate(&stream_, Z_SYNC_FLUSH);
        // Z_BUF_ERROR is let through because it also follows a round that filled the scratch
        // exactly. Z_NEED_DICT counts as damage, as no dictionary is ever supplied.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            return Result::Damaged;
        }
        std::size_t const produced = scratch.size() - stream_.avail_out;
        if (size_limit > 0 && (output.size() > size_limit || produced > size_limit - output.size())) {
            // The bytes of this round are dropped although the stream has moved past them, so
            // inflating cannot carry on from here without a gap.
            return Result::OverLimit;
        }
        output.insert(output.end(), scratch.data(), scratch.data() + produced);
        if (result == Z_STREAM_END) {
            // Bytes that follow the end of the stream make the piece damaged.
            return stream_.avail_in == 0 ? Result::Inflated : Result::Damaged;
        }
        if (stream_.avail_out != 0) {
            // zlib stops short of a full scratch only once it has taken all the input it can use; anything
            // left it could not read.
            return stream_.avail_in == 0 ? Result::Inflated : Result::Damaged;
        }
    }
}

}  // namespace OrvixSrv::Compression
