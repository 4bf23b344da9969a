/*
 * Appends text to one file, either through a handle opened at construction and kept until close,
 * or through one opened and closed around each append.
 */
#include "logger/append_file.h"

#include <utility>

namespace OrvixSrv::SqliteLogger {

AppendFile::AppendFile(std::string path, bool open_per_write)
    : path_(std::move(path)), open_per_write_(open_per_write) {
    if (!open_per_write_) open();
}

AppendFile::~AppendFile() { close(); }

bool AppendFile::open() {
    if (!is_open()) handle_ = File::open(path_, File::kModeAppend, File::kShareRead);
    return is_open();
}

int64_t AppendFile::size() const { return is_open() ? File::file_size(handle_) : -1; }

bool AppendFile::append(std::string const& text) {
    if (text.empty()) return true;
    if (open_per_write_) open();
    // With a kept handle nothing is reopened here: after a failed open or a close, append answers
    // false until open() succeeds.
    if (!is_open()) return false;
    bool const written = File::write_all(handle_, text.size(), text.data());
    if (open_per_write_) close();
    return written;
}

void AppendFile::close() {
    if (!is_open()) return;
    File::close(handle_);
    handle_ = File::kNullHandle;
}

}  // namespace OrvixSrv::SqliteLogger
