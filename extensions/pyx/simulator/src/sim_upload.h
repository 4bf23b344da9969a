#pragma once

// The symbol and data-type upload of a simulated runtime: the upload information (index group 0xF00F), the
// data-type entries (0xF00E) and the symbol entries (0xF00B), each entry in the device's binary layout with
// its texts in the runtime's code page (1252 or 65001), and the VMC data file that holds all three.
//
// Every type the runtime knows goes into the data-type upload, each after the types it is made of (base types,
// strings, arrays, pointers and references included); a structure's members, a function block's properties
// and the accessors of its properties ("__get" / "__set" methods) go with it. A chunk read names the first
// entry wanted with bit 31 set and answers the entries from there on back to back, cut to the length asked
// for: the last entry may be cut off.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sim_world.h"

namespace PyxSim {

inline constexpr uint32_t kUploadInfoGroup = 0xF00F;
inline constexpr uint32_t kSymbolUploadGroup = 0xF00B;
inline constexpr uint32_t kDatatypeUploadGroup = 0xF00E;
inline constexpr uint32_t kUploadInfoSize = 64;
inline constexpr uint32_t kVmcHeaderSize = 64;

struct UploadBlocks {
    std::vector<uint8_t> info;
    std::vector<std::vector<uint8_t>> symbols;
    std::vector<std::vector<uint8_t>> datatypes;
};

// Made once per runtime and kept (a runtime's types and symbols do not change after loading).
UploadBlocks const& upload_blocks(Runtime& runtime);
// The one symbol entry of a symbol, as the symbol upload holds it.
std::vector<uint8_t> symbol_entry(Symbol const& symbol, uint32_t code_page);
// A text of the description (UTF-8) in the runtime's code page.
std::string encoded_text(std::string_view text, uint32_t code_page);
// A read of index group 0xF00F, 0xF00B or 0xF00E.
Answer upload_read(Runtime& runtime, uint32_t group, uint32_t offset, uint32_t length);
// The VMC data file of the runtime: a 64-byte header (header length at 2; symbol count, symbol bytes, data-type
// count, data-type bytes at 4 to 16; code page at 24), the symbol entries, the data-type entries.
std::vector<uint8_t> vmc_file(Runtime& runtime);
// The symbol and data-type entries of both runtimes are the same.
bool same_upload(Runtime& a, Runtime& b);

}  // namespace PyxSim
