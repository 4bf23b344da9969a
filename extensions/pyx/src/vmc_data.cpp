#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "Helper/path_text.h"
#include "config_listener.h"
#include "device_states.h"

namespace OrvixPyx {

namespace {

constexpr std::size_t kVmcHeaderSize = 64;
constexpr std::size_t kVmcUploadInfoSize = 64;

uint32_t vmc_word(std::string_view file, std::size_t at) {
    return read_u32(reinterpret_cast<uint8_t const*>(file.data()) + at);
}

// The header's flag bits 1, 2, 6 and 7 as bits 0 to 3 of the upload information's flag word.
uint32_t upload_info_flags(uint32_t header_flags) {
    uint32_t flags = 0;
    if ((header_flags & 0x02u) != 0) flags |= 0x01u;
    if ((header_flags & 0x04u) != 0) flags |= 0x02u;
    if ((header_flags & 0x40u) != 0) flags |= 0x04u;
    if ((header_flags & 0x80u) != 0) flags |= 0x08u;
    return flags;
}

std::vector<uint8_t> vmc_bytes(std::string_view file, uint64_t begin, uint64_t end) {
    auto const* const data = reinterpret_cast<uint8_t const*>(file.data());
    return std::vector<uint8_t>(data + begin, data + end);
}

}  // namespace

VmcData vmc_data_of(std::string_view file) {
    VmcData data;
    if (file.size() < kVmcHeaderSize) return data;
    uint64_t const header_length = static_cast<uint8_t>(file[2]) | static_cast<uint64_t>(static_cast<uint8_t>(file[3]))
                                                                       << 8;
    uint64_t const symbol_bytes = vmc_word(file, 8);
    uint64_t const datatype_bytes = vmc_word(file, 16);
    data.upload_info.assign(kVmcUploadInfoSize, 0);
    uint8_t* const info = data.upload_info.data();
    write_u32(info + 0, vmc_word(file, 4));
    write_u32(info + 4, static_cast<uint32_t>(symbol_bytes));
    write_u32(info + 8, vmc_word(file, 12));
    write_u32(info + 12, static_cast<uint32_t>(datatype_bytes));
    write_u32(info + 28, vmc_word(file, 24));
    write_u32(info + 32, upload_info_flags(vmc_word(file, 28)));
    // Counted in 64 bits: the lengths of the header cannot reach past the file by wrapping.
    uint64_t const length = file.size();
    uint64_t const symbols_end = header_length + symbol_bytes;
    if (header_length < length && symbols_end <= length) data.symbols = vmc_bytes(file, header_length, symbols_end);
    uint64_t const datatypes_end = symbols_end + datatype_bytes;
    if (symbols_end < length && datatypes_end <= length) data.datatypes = vmc_bytes(file, symbols_end, datatypes_end);
    return data;
}

// Read with the standard library: the helper's file functions keep a process-wide object that a plug-in
// would lose when the server unloads it.
VmcData read_vmc_data(std::string const& path) {
    VmcData data;
    std::error_code error;
    std::filesystem::path const base = std::filesystem::canonical(std::filesystem::current_path(error), error);
    if (error) {
        data.refusal = "the working directory cannot be read";
        return data;
    }
    // Links followed: a link inside the working directory that leads out of it is outside too.
    std::filesystem::path const file = std::filesystem::canonical(base / path, error);
    if (error) return data;
    if (!OrvixSrv::File::is_inside(file.string(), base.string())) {
        data.refusal = "the file lies outside the working directory";
        return data;
    }
    uintmax_t const size = std::filesystem::file_size(file, error);
    if (error) return data;
    if (size > kMaxVmcDataFileSize) {
        data.refusal = "the file is larger than 64 MiB";
        return data;
    }
    std::ifstream stream(file, std::ios::binary);
    if (!stream) return data;
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    // Bounded by the size read before: a file that grows meanwhile is not read beyond it.
    stream.read(text.data(), static_cast<std::streamsize>(size));
    text.resize(static_cast<std::size_t>(stream.gcount()));
    return vmc_data_of(text);
}

}  // namespace OrvixPyx
