#pragma once

// The data archive the tests that run scripts and pages share. The script file cache of the extension is
// process-wide and takes the archive of the first request, so every such test uses this one.

#include <filesystem>
#include <string>

#include "lua_test_files.h"
#include "scratch_directory.h"

namespace OrvixLua::Testing {

// Pages run the source the request carries, so that every case brings its own page.
inline constexpr char kPageModule[] =
    "local hmisrv = {}\n"
    "function hmisrv.run(env) return assert(load(env.PAGE_SOURCE, '=page', 't'))(env) end\n"
    "return hmisrv\n";

// The directory holding the archive, made once per process and removed with the process's end.
inline std::filesystem::path const& config_directory() {
    static OrvixSrv::File::testing::ScratchDirectory const scratch;
    static std::filesystem::path const directory = [] {
        std::filesystem::path const path = scratch.path();
        write_archive(path / "OrvixSrv.dat",
                      {{"wsapi/common.lua", file_text(std::filesystem::path(ORVIX_LUA_DATA_DIR) / "wsapi/common.lua")},
                       {"wsapi/hmisrv.lua", kPageModule},
                       {"greeting.lua", "return 'root'"},
                       {"Plant/greeting.lua", "return 'plant'"}});
        return path;
    }();
    return directory;
}

}  // namespace OrvixLua::Testing
