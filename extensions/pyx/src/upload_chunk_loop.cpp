// The loop that steps through the entries of the symbol or data-type upload chunk by chunk.

#include <functional>

#include "pyx/pyx_result_codes.h"
#include "upload_entries.h"
#include "upload_info_parser.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;

namespace {

// Data types start small and double when needed, through 128, 256 and 512 up to 1024; symbols
// start at 512 and can double only once.
constexpr uint32_t kFirstDatatypeChunkKib = 64;
constexpr uint32_t kSymbolChunkKib = 512;
// No chunk grows beyond this; an entry that needs more ends the upload.
constexpr uint32_t kLargestChunkKib = 1024;

// What tells the two chunk loops apart.
struct ChunkLoop {
    // The index group's name in the texts.
    char const* group;
    // "datatype" or "symbol", and the same capitalised.
    char const* entry;
    char const* Entry;
    // Names the saved data in the message given when the blob runs out before the counted entries
    // do.
    char const* vmc_text;
    // A fresh block below this size is refused. It must be at least 4, because the loop reads the
    // first entry's length field without a further size check of its own.
    std::size_t minimum_bytes;
    // The least length an entry may state. Being above 0, it also makes the position move forward
    // with each accepted entry.
    std::size_t header;
    uint32_t first_kib;
    // The device's PYXERR_DEVICE_INVALIDSIZE doubles the chunk (data types) or ends the upload (symbols).
    bool grows_on_invalid_size;
};

constexpr ChunkLoop kDatatypeLoop{"PYXIGRP_SYM_DT_UPLOAD",
                                  "datatype",
                                  "Datatype",
                                  "VMC datatype upload (PYXIGRP_SYM_DT_UPLOAD) data",
                                  DatatypeEntry::kHeaderSize,
                                  DatatypeEntry::kHeaderSize,
                                  kFirstDatatypeChunkKib,
                                  true};
constexpr ChunkLoop kSymbolLoop{"PYXIGRP_SYM_UPLOAD",
                                "symbol",
                                "Symbol",
                                "VMC symbol upload (PYXIGRP_SYM_UPLOAD) data",
                                SymbolEntry::kHeaderSize,
                                SymbolEntry::kHeaderSize,
                                kSymbolChunkKib,
                                false};

using ReadChunk = std::function<UploadChunk(uint32_t kib, uint32_t first_entry)>;
using ParseEntry = std::function<void(std::span<uint8_t const> entry)>;

// Steps entry number i from 0 to count, reading a block whenever no unread entry is at hand. i is
// also the first entry asked for, so a retry after growing the chunk or meeting a cut entry
// resumes at the same entry and repeats none. A count of 0 succeeds without a read. A grown chunk
// size stays in force for later reads.
ExtensionResult run_chunk_loop(ChunkLoop const& loop, uint32_t count, bool vmc, ReadChunk const& read,
                               ParseEntry const& parse) {
    uint32_t kib = loop.first_kib;
    std::vector<uint8_t> chunk;
    std::size_t position = 0;
    // True while position marks an entry in chunk that is still to be parsed; clearing it makes
    // the next round read a block.
    bool have_entry = false;
    bool read_once = false;
    // The number in the text is the zero-based entry index.
    auto const malformed = [&loop](uint32_t number) {
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA)
                << "Malformed " << loop.entry << " entry " << number)
            .to_result();
    };
    uint32_t i = 0;
    while (i < count) {
        if (!have_entry) {
            // Saved data comes back as one whole blob that ignores first_entry. A second read
            // would start again at entry 0, so needing one means the blob has ended too early.
            if (vmc && read_once) {
                return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA)
                        << loop.vmc_text << " holds fewer entries than the upload info counts")
                    .to_result();
            }
            UploadChunk block = read(kib, i);
            read_once = true;
            // A failure set by the reader ends the loop with its own text, before the device
            // result is looked at.
            if (block.failure.failed()) return block.failure;
            uint32_t const result = block.device_result;
            if (result == OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT) {
                return (ExtensionResultBuilder(result)
                        << "Timeout during PyxSyncReadReqEx2 for index-group " << loop.group)
                    .to_result();
            }
            if (result == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND) {
                return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA)
                        << "PyxSyncReadReqEx2 failed because " << loop.group << " does not exist.")
                    .to_result();
            }
            // With doubling, 64 becomes 128 and so on; at 1024 the next step would be 2048, so the
            // upload ends with the device's code. The retry leaves i alone.
            if (result == OrvixSrv::PYXERR_DEVICE_INVALIDSIZE && loop.grows_on_invalid_size) {
                if (kib * 2 > kLargestChunkKib) {
                    return (ExtensionResultBuilder(result) << "PyxSyncReadReqEx2 failed while reading chunk of "
                                                           << loop.group << " with maximum chunk size " << kib << "kb.")
                        .to_result();
                }
                kib *= 2;
                continue;
            }
            if (result != 0) {
                return (ExtensionResultBuilder(result) << "PyxSyncReadReqEx2 failed while reading " << loop.group
                                                       << " in chunks of size " << kib << "kb.")
                    .to_result();
            }
            if (block.data.size() < loop.minimum_bytes) {
                return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA)
                        << "PyxSyncReadReqEx2 returned not enough data while reading " << loop.group
                        << " in chunks of size " << kib << "kb (returned " << static_cast<uint64_t>(block.data.size())
                        << " bytes)")
                    .to_result();
            }
            // Replacing the chunk invalidates spans into the previous one, so parse must not keep
            // the span it was given.
            chunk = std::move(block.data);
            position = 0;
            have_entry = true;
        }
        std::span<uint8_t const> const rest = std::span<uint8_t const>(chunk).subspan(position);
        uint32_t const length = EntryBytes(rest).u32(0);
        if (length > rest.size()) {
            // The entry goes on beyond this chunk.
            if (position == 0) {
                // The blob is already complete, so a larger chunk size could not bring the rest of
                // the entry.
                if (vmc) return malformed(i);
                if (kib >= kLargestChunkKib) {
                    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA)
                            << loop.Entry << " entry " << i << " does not fit into a chunk of " << kib << "kb")
                        .to_result();
                }
                // The entry was first in its chunk and still did not fit, so only a larger chunk
                // helps. A cut entry further back is simply read again at the same size, where it
                // comes first.
                kib *= 2;
            }
            have_entry = false;
            continue;
        }
        if (length < loop.header) return malformed(i);
        try {
            parse(rest.first(length));
        } catch (MalformedEntry const&) {
            // Only MalformedEntry becomes a result here; other exceptions from parse pass on to
            // the caller.
            return malformed(i);
        }
        position += length;
        ++i;
        // The next entry needs at least its length field inside the chunk, and a length that is not 0.
        if (chunk.size() - position < 4 || EntryBytes(std::span<uint8_t const>(chunk).subspan(position)).u32(0) == 0) {
            // The next round reads from the new i, or the loop ends if that was the last entry. A
            // zero length behind an entry thus counts as the end of the chunk's data, while one at
            // the start of a block is malformed.
            have_entry = false;
        }
    }
    return {};
}

}  // namespace

// Runs the shared loop with the constants for the kind; any kind other than Datatypes is handled
// as symbols.
ExtensionResult read_entries_in_chunks(UploadKind kind, uint32_t count, bool vmc, ReadChunk const& read,
                                       ParseEntry const& parse) {
    return run_chunk_loop(kind == UploadKind::Datatypes ? kDatatypeLoop : kSymbolLoop, count, vmc, read, parse);
}

}  // namespace OrvixPyx
