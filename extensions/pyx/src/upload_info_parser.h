#pragma once

// The upload of a runtime's symbol and data-type information, the body of the symbol reload that the state
// watcher asks for when a runtime's symbols changed. `upload` rebuilds the runtime (new, empty caches),
// releases the old generation's variable handles, reads the upload information, the data-type entries (in
// chunks from 64 KiB, doubled while the device says the chunk is too small, up to 1024 KiB) and the symbol
// entries (in chunks of 512 KiB), from the device or from the runtime's VMC data, parses them into the new
// generation's caches and analyses the types (type_analyzer.h).
//
// Nothing is read beyond an entry or its chunk: a malformed entry ends the upload with HMI_PYX_E_UPLOAD_DATA
// naming its number, and so do an entry that does not fit a chunk of 1024 KiB and VMC data that does not hold
// the entries its upload information counts. Data types parsed before a failure stay; symbols are stored only
// after the last chunk.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datatype.h"
#include "extension_result.h"
#include "extension_state.h"
#include "port_pool.h"
#include "symbol_info.h"

namespace OrvixPyx {

// Why the state watcher asks for a reload.
enum class SymbolsChanged : int32_t {
    // The symbol version or the online change counter changed (also the first check of a served runtime).
    Changed = 0,
    // The runtime cannot tell: its symbol version cannot be read. Nothing is uploaded.
    Unknown = 2,
    // The first check of a runtime on VMC data: the data comes from its settings.
    VmcData = 3,
};

using UploadOutcome = std::pair<OrvixSrv::ExtensionResult, RuntimeConfigPtr>;

// One block read for the upload: a failure of the extension's own (no port, no VMC data), or the bytes and the
// device's result (0 for VMC data).
struct UploadChunk {
    OrvixSrv::ExtensionResult failure;
    std::vector<uint8_t> data;
    uint32_t device_result = 0;
};

// The fields of the upload information that the upload reads (at least 64 bytes, little-endian).
struct UploadInfo {
    static constexpr std::size_t kMinimumSize = 64;

    uint32_t symbol_count = 0;
    uint32_t symbol_bytes = 0;
    uint32_t datatype_count = 0;
    uint32_t datatype_bytes = 0;
    uint32_t code_page = 0;

    static UploadInfo from_bytes(std::span<uint8_t const> bytes);
};

// What a chunk loop reads: data-type entries (chunks from 64 KiB, doubled on PYXERR_DEVICE_INVALIDSIZE up to
// 1024 KiB) or symbol entries (chunks of 512 KiB).
enum class UploadKind { Datatypes, Symbols };

// Steps through `count` entries, chunk by chunk: `read` (chunk size in KiB, first entry number) gives a chunk,
// `parse` gets each entry's own bytes and may throw MalformedEntry. An entry that reaches past its chunk is read
// again from its own start; when it is the chunk's first entry the chunk size doubles first, up to 1024 KiB.
// VMC data (`vmc`) is read once: it holds every counted entry or the loop fails.
OrvixSrv::ExtensionResult read_entries_in_chunks(UploadKind kind, uint32_t count, bool vmc,
                                                 std::function<UploadChunk(uint32_t kib, uint32_t first)> const& read,
                                                 std::function<void(std::span<uint8_t const>)> const& parse);

// The base the extension object's reload refers to.
class BasicUploadInfoParser {
public:
    virtual ~BasicUploadInfoParser() = default;
};

class UploadInfoParser : public BasicUploadInfoParser {
public:
    UploadInfoParser(ExtensionState& state, std::shared_ptr<PortPool> pool) : state_(state), pool_(std::move(pool)) {}
    UploadInfoParser(UploadInfoParser const&) = delete;
    UploadInfoParser& operator=(UploadInfoParser const&) = delete;

    // Leaves `runtime` on the generation that replaced it, which the outcome also holds, success or not.
    UploadOutcome upload(RuntimeConfigPtr& runtime, SymbolsChanged reason);
    // Releases the handles on the runtime's device over a pooled port (five times TIMEOUT as its timeout); the
    // device's answer is not looked at. Fails only without a port.
    OrvixSrv::ExtensionResult release_old_handles(RuntimeConfigPtr const& runtime,
                                                  std::vector<uint32_t> const& handles);

    // The three blocks, from the device over a pooled port, or (VmcData) a copy of the runtime's blob whatever
    // size and start are asked for.
    UploadChunk read_upload_info(RuntimeConfigPtr const& runtime, SymbolsChanged reason);
    UploadChunk read_datatype_chunk(RuntimeConfigPtr const& runtime, SymbolsChanged reason, uint32_t kib,
                                    uint32_t first_entry);
    UploadChunk read_symbol_chunk(RuntimeConfigPtr const& runtime, SymbolsChanged reason, uint32_t kib,
                                  uint32_t first_entry);

    // One symbol entry (exactly its own bytes): the symbol's name and its record. Its type text gets a
    // description in the data-type cache when it has none (the cache's mutex taken for that). Throws
    // MalformedEntry.
    static std::pair<std::string, SymbolInfoPtr> parse_symbol_entry(RuntimeConfig& runtime,
                                                                    std::span<uint8_t const> entry, uint32_t code_page);
    // One data-type entry (exactly its own bytes) with its sub-items: the description stored in the cache
    // under its name, or empty when the entry is dropped (neither data type nor data item, a base type whose
    // size does not fit, an enumeration width other than 1, 2, 4 or 8, an element count that overflows).
    // `lock` takes the cache's mutex for each access; without it the caller holds it. Throws MalformedEntry.
    static DatatypePtr parse_datatype_entry(RuntimeConfig& runtime, std::span<uint8_t const> entry, uint32_t code_page,
                                            bool member, bool lock);
    // A "__get" (kind 3) or "__set" (kind 5) method marks the first property named by the rest of its name.
    static void apply_property_accessor(DatatypeData& data, std::string const& method_name, int accessor_kind);

private:
    UploadChunk read_block(RuntimeConfigPtr const& runtime, SymbolsChanged reason, uint32_t group, uint32_t kib,
                           uint32_t first_entry);
    OrvixSrv::ExtensionResult upload_datatypes(RuntimeConfigPtr const& runtime, SymbolsChanged reason,
                                               UploadInfo const& info);
    OrvixSrv::ExtensionResult upload_symbols(RuntimeConfigPtr const& runtime, SymbolsChanged reason,
                                             UploadInfo const& info);

    ExtensionState& state_;
    std::shared_ptr<PortPool> pool_;
};

}  // namespace OrvixPyx
