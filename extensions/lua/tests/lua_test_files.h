#pragma once

// Files the cache and loader tests work on: a scratch directory per test, files written into it, and the data
// archive written as the server's build packs it (ustar entries, gzip-compressed).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Helper/compression.h"

namespace OrvixLua::Testing {

using ArchiveEntries = std::vector<std::pair<std::string, std::string>>;

inline void write_text_file(std::filesystem::path const& path, std::string const& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_text_file(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

inline void write_archive(std::filesystem::path const& path, ArchiveEntries const& entries) {
    std::vector<uint8_t> tar;
    for (auto const& [name, content] : entries) {
        std::vector<uint8_t> const header = tar_header(name, content.size());
        tar.insert(tar.end(), header.begin(), header.end());
        tar.insert(tar.end(), content.begin(), content.end());
        tar.resize((tar.size() + 511) / 512 * 512, 0);
    }
    tar.resize(tar.size() + 1024, 0);
    std::vector<uint8_t> packed;
    ASSERT_TRUE(OrvixSrv::Compression::deflate({tar.size(), tar.data()}, &packed, 6,
                                               OrvixSrv::Compression::kGzipWindowBits, 0));
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(packed.data()), static_cast<std::streamsize>(packed.size()));
}

// The Lua files that the server's data archive carries, from the source tree.
inline ArchiveEntries shipped_lua_files() {
    ArchiveEntries entries;
    for (char const* name : {"wsapi/common.lua", "wsapi/hmisrv.lua", "lp_snippets/config_snippet.lp"}) {
        entries.emplace_back(name, read_text_file(std::filesystem::path(ORVIX_LUA_DATA_DIR) / name));
    }
    return entries;
}

// A fresh directory below the system's temporary one, removed with the object.
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvix-lua-XXXXXX").string();
        char* const made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(ScratchDirectory const&) = delete;
    ScratchDirectory& operator=(ScratchDirectory const&) = delete;

    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace OrvixLua::Testing
