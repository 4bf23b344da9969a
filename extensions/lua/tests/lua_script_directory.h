#pragma once

// The configuration directory that every script run of the test process shares: the script file cache takes
// its data archive on the first request and keeps it, so all tests that run scripts through the extension
// use this one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lua_test_files.h"

namespace OrvixLua::Testing {

// Pages run the source the request carries, so that every case brings its own page.
inline constexpr char kPageModule[] = "local hmisrv = {}\n"
                               "function hmisrv.run(env) return assert(load(env.PAGE_SOURCE, '=page', 't'))(env) end\n"
                               "return hmisrv\n";

// The archive all runs of the process share: the script file cache takes it on the first request.
inline std::filesystem::path const& config_directory() {
    static std::filesystem::path const directory = [] {
        std::filesystem::path const path =
            std::filesystem::path(::testing::TempDir()) / ("orvix_lua_run_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        write_archive(
            path / "OrvixSrv.dat",
            {{"wsapi/common.lua", read_text_file(std::filesystem::path(ORVIX_LUA_DATA_DIR) / "wsapi/common.lua")},
             {"wsapi/hmisrv.lua", kPageModule},
             {"greeting.lua", "return 'root'"},
             {"Plant/greeting.lua", "return 'plant'"}});
        return path;
    }();
    return directory;
}

}  // namespace OrvixLua::Testing
