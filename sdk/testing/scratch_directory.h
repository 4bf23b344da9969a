#pragma once

// A fresh directory per test or benchmark, made with mkdtemp and removed with everything in it (links are
// removed, never followed) when it ends. Free of gtest, so that the benchmarks use it too.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace OrvixSrv::File::testing {

class ScratchDirectory {
public:
    explicit ScratchDirectory(std::filesystem::path const& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "orvix_dir_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }

    ~ScratchDirectory() {
        if (path_.empty()) {
            return;
        }
        namespace fs = std::filesystem;
        std::error_code ignored;
        // A test may have taken away the write permission that the removal needs.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
            }
        }
        fs::remove_all(path_, ignored);
    }

    ScratchDirectory(ScratchDirectory const&) = delete;
    ScratchDirectory& operator=(ScratchDirectory const&) = delete;

    bool valid() const { return !path_.empty(); }
    std::string const& path() const { return path_; }
    std::string operator/(std::string const& relative) const { return path_ + "/" + relative; }
    // Writes `bytes` into the file `name` of the directory; answers the file's path.
    std::string put(std::string const& name, std::string const& bytes) const;

private:
    std::string path_;
};

// A scratch directory that is the process's working directory while it lives, for code that writes beside
// the working directory. The previous working directory comes back before the scratch one is removed. A
// directory that cannot be made or entered throws, rather than leave the writes in the caller's directory.
class ScratchWorkingDirectory : public ScratchDirectory {
public:
    ScratchWorkingDirectory() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(path()); }
    ~ScratchWorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }

private:
    std::filesystem::path previous_;
};

inline void put_file(std::string const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ScratchDirectory::put(std::string const& name, std::string const& bytes) const {
    std::string const file = *this / name;
    put_file(file, bytes);
    return file;
}

inline std::string file_text(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace OrvixSrv::File::testing
