// Fuzz target of the device extension's symbol and data-type upload: arbitrary entry streams cut into chunks go
// through the chunk loop and the entry parsers into a runtime's caches, which the type analysis then walks.
// Nothing may crash, leak, loop or read past an entry or its chunk, and every entry handed to a parser lies
// inside the chunk it came with.
//
// Input: byte 0 the mode (bit 0 symbols instead of data types, bit 1 VMC data, bit 2 code page 65001), bytes 1
// and 2 the entry count, byte 3 the largest chunk the "device" answers (42 + 64 * byte), then the entries.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "extension_state.h"
#include "type_analyzer.h"
#include "upload_entries.h"
#include "upload_info_parser.h"

namespace {

[[noreturn]] void fault(char const* what) {
    std::fprintf(stderr, "pyx_upload_fuzz: %s\n", what);
    std::abort();
}

void run(std::span<uint8_t const> input) {
    if (input.size() < 4) return;
    uint8_t const mode = input[0];
    bool const symbols = (mode & 0x1) != 0;
    bool const vmc = (mode & 0x2) != 0;
    uint32_t const code_page = (mode & 0x4) != 0 ? 65001 : 1252;
    uint32_t const count = input[1] | static_cast<uint32_t>(input[2]) << 8;
    std::size_t const largest = 42 + std::size_t{input[3]} * 64;
    std::span<uint8_t const> const stream = input.subspan(4);

    OrvixPyx::ExtensionState state;
    auto runtime = std::make_shared<OrvixPyx::RuntimeConfig>("PLC1");
    // Symbols are gathered and stored after the loop, as the upload does.
    // Where each entry began, as far as the loop got: a device answers from the entry asked for.
    std::map<uint32_t, std::size_t> starts{{0, 0}};
    uint32_t next_entry = 0;
    std::size_t reads = 0;

    auto const read = [&](uint32_t kib, uint32_t first) {
        if (++reads > 100000) fault("the chunk loop does not end");
        OrvixPyx::UploadChunk answer;
        auto const found = starts.find(first);
        std::size_t const from = vmc || found == starts.end() ? 0 : found->second;
        std::size_t const length =
            std::min({stream.size() - std::min(from, stream.size()), largest, std::size_t{kib} * 1024});
        answer.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(std::min(from, stream.size())),
                           stream.begin() + static_cast<std::ptrdiff_t>(std::min(from, stream.size()) + length));
        next_entry = first;
        return answer;
    };
    std::vector<std::pair<std::string, OrvixPyx::SymbolInfoPtr>> gathered;
    auto const parse = [&](std::span<uint8_t const> entry) {
        if (symbols) {
            gathered.push_back(OrvixPyx::UploadInfoParser::parse_symbol_entry(*runtime, entry, code_page));
        } else {
            OrvixPyx::UploadInfoParser::parse_datatype_entry(*runtime, entry, code_page, false, true);
        }
    };
    OrvixSrv::ExtensionResult const result = OrvixPyx::read_entries_in_chunks(
        symbols ? OrvixPyx::UploadKind::Symbols : OrvixPyx::UploadKind::Datatypes, count, vmc,
        [&](uint32_t kib, uint32_t first) { return read(kib, first); },
        [&](std::span<uint8_t const> entry) {
            parse(entry);
            // Where the entry after this one begins, for the next read that asks for it.
            auto const at = starts.find(next_entry);
            if (at != starts.end()) starts[next_entry + 1] = at->second + entry.size();
            ++next_entry;
        });
    if (result.failed() && result.text.empty()) fault("a failure without a text");
    for (auto& [name, symbol] : gathered) runtime->symbols.insert_locked(name, std::move(symbol));

    // The analysis meets whatever the entries described, cycles included.
    OrvixPyx::analyze_alias_types(state, runtime);
    runtime->copy_caches_to_snapshots();
    OrvixPyx::analyze_method_types(state, runtime);
    runtime->is_hidden_or_not_whitelisted("MAIN.x.y");

    // The parsers on their own, on the stream as one entry and as a member.
    try {
        OrvixPyx::UploadInfoParser::parse_datatype_entry(*runtime, stream, code_page, true, true);
    } catch (OrvixPyx::MalformedEntry const&) {}
    try {
        OrvixPyx::UploadInfoParser::parse_symbol_entry(*runtime, stream, code_page);
    } catch (OrvixPyx::MalformedEntry const&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    run(std::span<uint8_t const>(data, size));
    return 0;
}
