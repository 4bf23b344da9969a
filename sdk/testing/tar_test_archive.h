#pragma once

// Tar archives as the server's build packs its data archive (ustar headers of regular files, 512-byte
// blocks, two empty blocks at the end), made in memory for tests and benchmarks.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace OrvixSrv::Testing {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

// One ustar header block of a regular file.
inline std::vector<uint8_t> tar_header(std::string const& name, std::size_t size) {
    std::vector<uint8_t> header(512, 0);
    auto put = [&header](std::size_t offset, std::string const& text) {
        std::memcpy(header.data() + offset, text.data(), text.size());
    };
    auto octal = [](uint64_t value, int digits) {
        char text[32];
        std::snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
        return std::string(text);
    };
    put(0, name);
    put(100, octal(0644, 7));
    put(108, octal(0, 7));
    put(116, octal(0, 7));
    put(124, octal(size, 11));
    put(136, octal(0, 11));
    header[156] = '0';
    put(257, std::string("ustar\0", 6));
    put(263, "00");
    std::memset(header.data() + 148, ' ', 8);
    uint64_t sum = 0;
    for (uint8_t byte : header) sum += byte;
    put(148, octal(sum, 6));
    header[154] = 0;
    header[155] = ' ';
    return header;
}

// The whole archive of the entries (name, content), uncompressed.
inline std::vector<uint8_t> tar_archive(ArchiveEntries const& entries) {
    std::vector<uint8_t> tar;
    for (auto const& [name, content] : entries) {
        std::vector<uint8_t> const header = tar_header(name, content.size());
        tar.insert(tar.end(), header.begin(), header.end());
        tar.insert(tar.end(), content.begin(), content.end());
        tar.resize((tar.size() + 511) / 512 * 512, 0);
    }
    tar.resize(tar.size() + 1024, 0);
    return tar;
}

}  // namespace OrvixSrv::Testing
