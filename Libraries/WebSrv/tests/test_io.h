#pragma once

// Files read and written whole, and shell commands run for their output, for the tests that work with real
// files and programs.

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace OrvixWebSrv::testing {

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The file's lines without their line ends; none for a file that cannot be read.
inline std::vector<std::string> file_lines(std::string const& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The command's output and error output; every command a test runs is bounded by `timeout`.
inline std::string run(std::string const& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    while (std::size_t const read = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        output.append(buffer.data(), read);
    }
    ::pclose(pipe);
    return output;
}

}  // namespace OrvixWebSrv::testing
