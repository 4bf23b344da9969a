// The image facts without the system's image-loading library, which Linux lacks: the header is read from
// the file with plain reads and checked just far enough to know it is an image.

#include "dotnet/pe_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Helper/path_text.h"

namespace OrvixSrv::Dotnet {

namespace {

constexpr std::size_t kHeaderOffsetAt = 0x3C;
constexpr std::size_t kFileHeaderSize = 20;
constexpr uint16_t kMagic32 = 0x10B;
constexpr uint16_t kMagic64 = 0x20B;
// The optional header sizes of the two kinds without data directories beyond the sixteen standard ones.
constexpr uint16_t kOptionalHeader32 = 0xE0;
constexpr uint16_t kOptionalHeader64 = 0xF0;
// The stub is followed directly by the signature.
constexpr uint32_t kSignatureOffset = 0x40;
// The header reads never need more than this.
constexpr std::size_t kReadLimit = 4096;

uint16_t word_at(std::string const& bytes, std::size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint32_t dword_at(std::string const& bytes, std::size_t at) {
    return static_cast<uint32_t>(word_at(bytes, at)) | (static_cast<uint32_t>(word_at(bytes, at + 2)) << 16);
}

void put_word(std::string& bytes, std::size_t at, uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

void put_dword(std::string& bytes, std::size_t at, uint32_t value) {
    put_word(bytes, at, static_cast<uint16_t>(value & 0xFFFF));
    put_word(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

}  // namespace

bool read_pe_image(std::string const& path, PeImageFacts& facts, int& error) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = errno;
        return false;
    }
    std::string bytes(kReadLimit, '\0');
    std::size_t size = 0;
    while (size < bytes.size()) {
        ssize_t const got = ::read(descriptor, bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            ::close(descriptor);
            return false;
        }
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }
    ::close(descriptor);
    bytes.resize(size);

    error = ENOEXEC;
    if (size < kHeaderOffsetAt + 4 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
    uint32_t const header = dword_at(bytes, kHeaderOffsetAt);
    // The signature, the file header and the optional header's magic must lie inside what was read.
    if (header > size || size - header < 4 + kFileHeaderSize + 2) return false;
    if (bytes.compare(header, 4, std::string("PE\0\0", 4)) != 0) return false;
    std::size_t const file_header = header + 4;
    uint16_t const optional_size = word_at(bytes, file_header + 16);
    uint16_t const magic = word_at(bytes, file_header + kFileHeaderSize);
    if (optional_size < 2 || (magic != kMagic32 && magic != kMagic64)) return false;
    facts.machine = word_at(bytes, file_header);
    facts.characteristics = word_at(bytes, file_header + 18);
    facts.module_name = File::file_name(path);
    error = 0;
    return true;
}

std::string minimal_pe_image(uint16_t machine, uint16_t characteristics) {
    bool const wide = machine != kMachineX86;
    uint16_t const optional_size = wide ? kOptionalHeader64 : kOptionalHeader32;
    std::string bytes(kSignatureOffset + 4 + kFileHeaderSize + optional_size, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    put_dword(bytes, kHeaderOffsetAt, kSignatureOffset);
    bytes.replace(kSignatureOffset, 4, std::string("PE\0\0", 4));
    std::size_t const file_header = kSignatureOffset + 4;
    put_word(bytes, file_header, machine);
    put_word(bytes, file_header + 16, optional_size);
    put_word(bytes, file_header + 18, characteristics);
    put_word(bytes, file_header + kFileHeaderSize, wide ? kMagic64 : kMagic32);
    return bytes;
}

}  // namespace OrvixSrv::Dotnet
