/*
 * Runs one complete upload for a runtime: it swaps in a refreshed configuration, releases the
 * handles handed back by the swap, reads the upload info and then brings in data types and
 * symbols. All reads go through read_block, which takes them from the saved blobs when the reason
 * is VmcData and from the device otherwise. The chunk loop calls back into this class for blocks
 * and for storing what was parsed. Problems end up in the ExtensionResult of the outcome, next to
 * the refreshed runtime.
 */
#include "upload_info_parser.h"

#include <exception>

#include "device_states.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "type_analyzer.h"
#include "upload_entries.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;

namespace {

constexpr uint32_t kUploadInfoReadLength = 5042;

ExtensionResult upload_failure(uint32_t code, std::string_view text) {
    return (ExtensionResultBuilder(code) << text).to_result();
}

}  // namespace

UploadInfo UploadInfo::from_bytes(std::span<uint8_t const> bytes) {
    UploadInfo info;
    // read_u32 is given no length, so this check has to cover everything up to byte 31, the last
    // one read below. Shorter input gives a default UploadInfo rather than an error, which is why
    // upload tests the size itself beforehand.
    if (bytes.size() < kMinimumSize) return info;
    info.symbol_count = read_u32(bytes.data());
    info.symbol_bytes = read_u32(bytes.data() + 4);
    info.datatype_count = read_u32(bytes.data() + 8);
    info.datatype_bytes = read_u32(bytes.data() + 12);
    info.code_page = read_u32(bytes.data() + 28);
    return info;
}

OrvixSrv::ExtensionResult UploadInfoParser::release_old_handles(RuntimeConfigPtr const& runtime,
                                                                std::vector<uint32_t> const& handles) {
    // With nothing to release, no port is taken, so a missing port can't fail the upload at this
    // point.
    if (handles.empty()) return {};
    // The port is given five times the configured timeout: 2000 ms becomes 10000.
    PooledPort port(pool_, static_cast<uint32_t>(state_.timeout().milliseconds() * 5));
    if (port.port() == 0)
        return (OrvixSrv::ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_STATE) << kNoRouterPortText).to_result();
    PyxConnection connection(port.port(), runtime->settings().address, state_.request_limits(), false, runtime);
    connection.release_handles(handles);
    return {};
}

// Reads one block and keeps two kinds of trouble apart. failure is set when no read could be made,
// for lack of saved data or of a port; device_result carries the device's code unchanged, for the
// caller to turn into a text.
UploadChunk UploadInfoParser::read_block(RuntimeConfigPtr const& runtime, SymbolsChanged reason, uint32_t group,
                                         uint32_t kib, uint32_t first_entry) {
    UploadChunk chunk;
    // Saved data is returned whole on each call, whatever kib and first_entry say, so the chunk
    // loop must not ask for a second block.
    if (reason == SymbolsChanged::VmcData) {
        // A local copy of the settings keeps blob pointing at live data until its bytes are copied
        // into the chunk.
        RuntimeSettings const settings = runtime->settings();
        std::vector<uint8_t> const* blob = &settings.upload_info_blob;
        char const* text = "VMC upload info (PYXIGRP_SYM_UPLOADINFO2) data unavailable";
        if (group == kDatatypeUploadGroup) {
            blob = &settings.datatype_blob;
            text = "VMC datatype upload (PYXIGRP_SYM_DT_UPLOAD) data unavailable";
        } else if (group == kSymbolUploadGroup) {
            blob = &settings.symbol_blob;
            text = "VMC symbol upload (PYXIGRP_SYM_UPLOAD) data unavailable";
        }
        if (blob->empty()) {
            chunk.failure = upload_failure(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, text);
        } else {
            chunk.data = *blob;
        }
        return chunk;
    }
    // Port and connection live for this one block; the next chunk takes its own.
    PooledPort port(pool_, static_cast<uint32_t>(state_.timeout().milliseconds() * 5));
    if (port.port() == 0) {
        chunk.failure = upload_failure(OrvixSrv::HMI_PYX_E_STATE, kNoRouterPortText);
        return chunk;
    }
    PyxConnection connection(port.port(), runtime->settings().address, state_.request_limits(), false, runtime);
    // Only the two chunked groups use kib and first_entry; the upload info is asked for with a
    // fixed length.
    PyxReply reply = group == kDatatypeUploadGroup ? connection.read_datatype_upload_block(kib, first_entry)
                     : group == kSymbolUploadGroup ? connection.read_symbol_upload_block(kib, first_entry)
                                                   : connection.read_upload_info(kUploadInfoReadLength);
    chunk.data = std::move(reply.data);
    chunk.device_result = reply.result;
    return chunk;
}

UploadChunk UploadInfoParser::read_upload_info(RuntimeConfigPtr const& runtime, SymbolsChanged reason) {
    // The zeros are placeholders, as neither value is used for this group.
    return read_block(runtime, reason, kUploadInfoGroup, 0, 0);
}

UploadChunk UploadInfoParser::read_datatype_chunk(RuntimeConfigPtr const& runtime, SymbolsChanged reason, uint32_t kib,
                                                  uint32_t first_entry) {
    return read_block(runtime, reason, kDatatypeUploadGroup, kib, first_entry);
}

UploadChunk UploadInfoParser::read_symbol_chunk(RuntimeConfigPtr const& runtime, SymbolsChanged reason, uint32_t kib,
                                                uint32_t first_entry) {
    return read_block(runtime, reason, kSymbolUploadGroup, kib, first_entry);
}

// Stores entries as they are parsed, so data types read before a failure stay in the runtime's
// cache. The lock is held for the whole transfer, device reads included, and other users of that
// mutex wait as long.
ExtensionResult UploadInfoParser::upload_datatypes(RuntimeConfigPtr const& runtime, SymbolsChanged reason,
                                                   UploadInfo const& info) {
    RuntimeConfig& target = *runtime;
    // Held across the reads: the parsers store without taking it again.
    OrvixSrv::MutexLock lock(target.datatypes.mutex());
    return read_entries_in_chunks(
        UploadKind::Datatypes, info.datatype_count, reason == SymbolsChanged::VmcData,
        [&](uint32_t kib, uint32_t first) { return read_datatype_chunk(runtime, reason, kib, first); },
        [&](std::span<uint8_t const> entry) { parse_datatype_entry(target, entry, info.code_page, false, false); });
}

// Collects the parsed symbols in a local list first and adds them to the runtime's symbols only
// once the whole upload has succeeded. The symbols lock is therefore taken for the insertion
// alone, not during the reads.
ExtensionResult UploadInfoParser::upload_symbols(RuntimeConfigPtr const& runtime, SymbolsChanged reason,
                                                 UploadInfo const& info) {
    RuntimeConfig& target = *runtime;
    std::vector<std::pair<std::string, SymbolInfoPtr>> symbols;
    // Reserved for the count, bounded by what the counted bytes can hold.
    symbols.reserve(std::min<uint64_t>(info.symbol_count, info.symbol_bytes / SymbolEntry::kHeaderSize + 1));
    ExtensionResult const result = read_entries_in_chunks(
        UploadKind::Symbols, info.symbol_count, reason == SymbolsChanged::VmcData,
        [&](uint32_t kib, uint32_t first) { return read_symbol_chunk(runtime, reason, kib, first); },
        [&](std::span<uint8_t const> entry) { symbols.push_back(parse_symbol_entry(target, entry, info.code_page)); });
    // Leaving here drops the collected list, so no partial set of symbols is added.
    if (result.failed()) return result;
    OrvixSrv::MutexLock lock(target.symbols.mutex());
    // A name met twice keeps its first entry.
    for (auto& [name, symbol] : symbols) target.symbols.emplace(name, std::move(symbol), false);
    return {};
}

// The caller's runtime pointer is replaced at the start and stays replaced on failure too, so code
// that runs afterwards must not rely on the earlier object. A call with the reason Unknown stops
// after the swap and the release of handles.
UploadOutcome UploadInfoParser::upload(RuntimeConfigPtr& runtime, SymbolsChanged reason) {
    RuntimeReplacement replacement = state_.refresh_runtime(runtime, true, true);
    runtime = replacement.runtime;
    try {
        ExtensionResult released = release_old_handles(runtime, replacement.handles);
        if (released.failed()) return {std::move(released), runtime};
        // This counts as success, with nothing read into the refreshed runtime.
        if (reason == SymbolsChanged::Unknown) return {{}, runtime};

        UploadChunk const block = read_upload_info(runtime, reason);
        // Checked before the device result, which says nothing when no read was made.
        if (block.failure.failed()) return {block.failure, runtime};
        uint32_t const result = block.device_result;
        if (result == OrvixSrv::PYXERR_CLIENT_SYNCTIMEOUT) {
            return {upload_failure(result, "Timeout during PyxSyncReadReqEx2 for index-group PYXIGRP_SYM_UPLOADINFO2"),
                    runtime};
        }
        // Both codes mean that the device does not offer this index group, so they are reported as
        // an upload data error; other device codes are passed on as they are.
        if (result == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND || result == OrvixSrv::PYXERR_DEVICE_SRVNOTSUPP) {
            return {upload_failure(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, "PYXIGRP_SYM_UPLOADINFO2 unavailable"), runtime};
        }
        if (result != 0) return {upload_failure(result, "PYXIGRP_SYM_UPLOADINFO2 unavailable"), runtime};
        // Without this check, from_bytes would return its defaults for a short reply and the
        // upload could pass for an empty one.
        if (block.data.size() < UploadInfo::kMinimumSize) {
            return {(ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UPLOAD_DATA)
                     << "PyxSyncReadReqEx2 returned not enough data while reading PYXIGRP_SYM_UPLOADINFO2 (returned "
                     << static_cast<uint64_t>(block.data.size()) << " bytes)")
                        .to_result(),
                    runtime};
        }
        UploadInfo const info = UploadInfo::from_bytes(block.data);
        runtime->code_page.exchange(info.code_page);

        // If the symbol count or symbol size is 0, the data types are skipped as well, even when
        // the info counts some. The analysis below still runs.
        if (info.symbol_count != 0 && info.symbol_bytes != 0) {
            if (info.datatype_bytes != 0) {
                // Data types are loaded before symbols, and a failure here keeps the symbols from
                // being read at all.
                ExtensionResult datatypes = upload_datatypes(runtime, reason, info);
                if (datatypes.failed()) return {std::move(datatypes), runtime};
            }
            ExtensionResult symbols = upload_symbols(runtime, reason, info);
            if (symbols.failed()) return {std::move(symbols), runtime};
        }

        analyze_alias_types(state_, runtime);
        // The place between the two analyses matters: the caches are copied after the alias types
        // have been worked through and before the method types are.
        runtime->copy_caches_to_snapshots();
        analyze_method_types(state_, runtime);
        return {{}, runtime};
    } catch (std::exception const& error) {
        // Turns exceptions from the steps above into a result, including those the chunk loop lets
        // through. refresh_runtime is called before the try block, so what it throws reaches the
        // caller.
        return {upload_failure(OrvixSrv::HMI_PYX_E_UPLOAD_DATA, std::string("Symbol upload failed: ") + error.what()),
                runtime};
    }
}

}  // namespace OrvixPyx
