#pragma once

// The facts of an assembly file's header that decide which extension container can run it, read from the
// file itself: the machine type and the characteristics of its file header, and its module name. An
// assembly is a portable-executable image: an "MZ" stub whose 32-bit little-endian word at 0x3C points at
// the "PE\0\0" signature, followed by the 20-byte file header (machine at +0, characteristics at +18) and
// an optional header that begins with its magic (0x10B or 0x20B).

#include <cstdint>
#include <string>

namespace OrvixSrv::Dotnet {

inline constexpr uint16_t kMachineX86 = 0x014C;
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint32_t kLargeAddressAware = 0x0020;
inline constexpr uint32_t k32BitMachine = 0x0100;

struct PeImageFacts {
    uint16_t machine = 0;
    uint32_t characteristics = 0;
    // The file name of the image.
    std::string module_name;
};

// Reads the header of the image at `path`. False on failure, with `error` the system's error number (the
// open's or the read's), or ENOEXEC for a file that is no such image.
bool read_pe_image(std::string const& path, PeImageFacts& facts, int& error);

// The bytes of the smallest image that `read_pe_image` accepts, with that machine type and those
// characteristics (a 32-bit optional header for 0x014C, a 64-bit one otherwise; no sections).
std::string minimal_pe_image(uint16_t machine, uint16_t characteristics);

}  // namespace OrvixSrv::Dotnet
