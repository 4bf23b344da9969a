#pragma once

// Files the cache and loader tests work on: a scratch directory per test, files written into it, and the data
// archive written as the server's build packs it (ustar entries, gzip-compressed).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "Helper/compression.h"
#include "scratch_directory.h"
#include "tar_test_archive.h"

namespace OrvixLua::Testing {

using OrvixSrv::File::testing::file_text;
using OrvixSrv::File::testing::ScratchDirectory;
using OrvixSrv::Testing::ArchiveEntries;

inline void write_text_file(std::filesystem::path const& path, std::string const& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline void write_archive(std::filesystem::path const& path, ArchiveEntries const& entries) {
    std::vector<uint8_t> const tar = OrvixSrv::Testing::tar_archive(entries);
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
    for (char const* name :
         {"wsapi/common.lua", "wsapi/hmisrv.lua", "cgilua/lp.lua", "lp_snippets/config_snippet.lp"}) {
        entries.emplace_back(name, file_text(std::filesystem::path(ORVIX_LUA_DATA_DIR) / name));
    }
    return entries;
}

}  // namespace OrvixLua::Testing
