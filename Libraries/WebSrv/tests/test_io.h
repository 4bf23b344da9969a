#pragma once

// Files read and written whole, and shell commands run for their output, for the tests that work with real
// files and programs.

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_directory.h"

namespace OrvixWebSrv::testing {

using OrvixSrv::File::testing::file_text;
using OrvixSrv::File::testing::put_file;

// The file's lines without their line ends; none for a file that cannot be read.
inline std::vector<std::string> file_lines(std::string const& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The command's standard output; its error output goes to the test's own unless the command redirects it.
inline std::string stdout_of(std::string const& command) {
    std::string output;
    FILE* const pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    while (std::size_t const got = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), got);
    ::pclose(pipe);
    return output;
}

// The command's output and error output; every command a test runs is bounded by `timeout`.
inline std::string run(std::string const& command) { return stdout_of(command + " 2>&1"); }

}  // namespace OrvixWebSrv::testing
