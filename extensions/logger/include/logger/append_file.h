#pragma once

// A text file that is only ever written at its end: the diagnostics YAML files. Either kept open from its
// construction, or opened for each append and closed right after it. Not locked: its owner serialises.

#include <string>

#include "Helper/file.h"

namespace OrvixSrv::SqliteLogger {

class AppendFile {
public:
    // Kept open unless `open_per_write`; a failed open leaves no handle, and `open` may try again.
    AppendFile(std::string path, bool open_per_write);
    ~AppendFile();
    AppendFile(AppendFile const&) = delete;
    AppendFile& operator=(AppendFile const&) = delete;

    // Opens the file for appending (created when missing) unless it is open; whether it is open afterwards.
    bool open();
    bool is_open() const noexcept { return handle_ != File::kNullHandle; }
    // The open file's size in bytes; -1 when it is not open or cannot be read.
    int64_t size() const;
    // Writes the text at the end in one write; true when every byte was written. An empty text succeeds
    // without touching the file, so with `open_per_write` it is not even created.
    bool append(std::string const& text);
    void close();

    std::string const& path() const noexcept { return path_; }

private:
    std::string path_;
    File::FileHandle handle_ = File::kNullHandle;
    bool open_per_write_;
};

}  // namespace OrvixSrv::SqliteLogger
