/*
 * Implements file access for POSIX systems on top of an exchangeable file system object that is
 * fetched anew for each operation. Reads open a normalised absolute path and refuse directories,
 * whole-file writes go through a replacement, and appends work in place and are undone on failure.
 * Failures are reported by the return value with the cause mostly left in errno, which
 * last_error_value translates, so that call must follow the failure before anything else changes
 * errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Helper/file.h"
#include "Helper/file_system.h"
#include "Helper/path_text.h"
#include "Helper/threading.h"
#include "errno_keeper.h"
#include "file_replacement.h"
#include "path_components.h"

namespace OrvixSrv::File {

namespace {

// Pause between two attempts to delete a file, so n retries add at least about n times 10 ms.
constexpr uint64_t kDeleteRetryDelayMs = 10;
constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};

// The system reads a path only up to its first NUL, so a path holding one would name another file than
// the text says (a client's "a.json\0.txt" would pass a check for ".txt").
bool names_no_file(std::string const& path) {
    if (path.find('\0') != std::string::npos) {
        // Set by hand because no system call has run; last_error_value has no case for it and
        // returns its fallback.
        errno = EINVAL;
        return true;
    }
    return false;
}

using detail::ErrnoKeeper;

void close_keeping_errno(FileSystem& file_system, FileHandle handle) {
    // Declared before the close so that it is destroyed after it; a failure recorded earlier must
    // still be readable by the caller.
    ErrnoKeeper const keeper;
    if (handle >= 0) {
        (void)file_system.close(handle);
    }
}

// Only these errors are worth another attempt by delete_file. Others, such as ENOENT, fail at
// once.
bool is_transient_delete_error(int error) { return error == EACCES || error == EPERM || error == EBUSY; }

// The owner's write bit: the server writes the files it serves as their owner, so that bit is what decides
// whether it may change them, whatever the group and the others may do.
bool has_no_write_permission(struct stat const& status) { return (status.st_mode & S_IWUSR) == 0; }

// Any mode other than write or append opens for reading. Writing uses the path as given, while
// reading resolves it through long_path first.
FileHandle open_in(FileSystem& file_system, std::string const& path, int32_t mode) {
    if (names_no_file(path)) {
        return kNullHandle;
    }
    if (mode == kModeWrite || mode == kModeAppend) {
        // Opening either creates a missing file or uses the existing one; a file that refuses to open stays
        // untouched, never deleted and recreated empty.
        int const flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == kModeAppend ? O_APPEND : O_TRUNC);
        int handle;
        // A signal can interrupt the open before it has done anything, so EINTR means try again
        // and not failure.
        do {
            handle = file_system.open(path.c_str(), flags, 0666);
        } while (handle < 0 && errno == EINTR);
        return handle < 0 ? kNullHandle : handle;
    }
    // An empty result has errno already set by long_path, so it is passed on as it is.
    std::string const full = long_path(path);
    if (full.empty()) {
        return kNullHandle;
    }
    int handle;
    do {
        handle = file_system.open(full.c_str(), O_RDONLY | O_CLOEXEC, 0);
    } while (handle < 0 && errno == EINTR);
    if (handle < 0) {
        return kNullHandle;
    }
    struct stat status {};
    // The system lets a directory be opened read-only, so it has to be turned away here and not at
    // the first read.
    if (file_system.fstat(handle, &status) != 0 || S_ISDIR(status.st_mode)) {
        // Taken before the close, which may overwrite errno. The status starts zeroed, so a failed
        // fstat does not look like a directory and its own errno is used.
        int const error = S_ISDIR(status.st_mode) ? EISDIR : errno;
        (void)file_system.close(handle);
        errno = error;
        return kNullHandle;
    }
    return handle;
}

// A write may accept only part of the data, so the loop continues behind what was taken: of 10000
// bytes with 4096 accepted, the next call gets the remaining 5904. A size of 0 succeeds without a
// write.
bool write_all_in(FileSystem& file_system, FileHandle handle, uint64_t size, void const* data) {
    if (handle < 0) {
        errno = EBADF;
        return false;
    }
    auto const* bytes = static_cast<char const*>(data);
    uint64_t done = 0;
    while (done < size) {
        ssize_t const count = file_system.write(handle, bytes + done, static_cast<std::size_t>(size - done));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<uint64_t>(count);
    }
    return true;
}

// Appending cannot go through a replacement without copying the whole file, so a failed append is undone
// instead: the file is cut back to its old length, or removed again when this call created it.
bool append_file(FileSystem& file_system, std::string_view data, std::string const& path) {
    if (names_no_file(path)) {
        return false;
    }
    auto open_with = [&](int flags) {
        int handle;
        do {
            handle = file_system.open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, 0666);
        } while (handle < 0 && errno == EINTR);
        return handle;
    };
    // Tried without O_CREAT first, to learn whether the file existed; this decides between
    // removing and truncating later.
    int handle = open_with(0);
    bool created = false;
    if (handle < 0 && errno == ENOENT) {
        // O_EXCL makes success proof that this call created the file, so the undo cannot remove
        // one made by someone else.
        handle = open_with(O_CREAT | O_EXCL);
        created = handle >= 0;
        // Someone else created it meanwhile: append to theirs.
        if (handle < 0 && errno == EEXIST) {
            handle = open_with(0);
        }
    }
    if (handle < 0) {
        return false;
    }
    struct stat status {};
    bool appended = file_system.fstat(handle, &status) == 0;
    off_t const old_length = status.st_size;
    // False after a failed fstat because the status is zeroed, so a file of unknown length is not
    // cut to 0.
    bool const regular = S_ISREG(status.st_mode);
    // Each step runs only if the one before it succeeded. The sync is limited to regular files,
    // since pipes and similar targets do not support it.
    appended = appended && write_all_in(file_system, handle, data.size(), data.data()) &&
               (!regular || data.empty() || file_system.fsync(handle) == 0);
    if (!appended) {
        // The undo calls below may fail or change errno, but the caller should see why the append
        // failed.
        ErrnoKeeper const keeper;
        if (created) {
            (void)file_system.unlink(path.c_str());
        } else if (regular) {
            (void)file_system.ftruncate(handle, old_length);
        }
    }
    close_keeping_errno(file_system, handle);
    return appended;
}

}  // namespace

FileHandle open(std::string const& path, int32_t mode, uint32_t share) {
    // Other openers cannot be held off on Linux: writers are not excluded by the system.
    (void)share;
    return open_in(*current_file_system(), path, mode);
}

// Makes the path absolute and rebuilds it from its components, each preceded by a separator: a and
// b give "/a/b". An empty result means failure, with errno set here for empty, NUL-holding and
// overlong paths.
std::string long_path(std::string const& path) {
    if (path.empty() || names_no_file(path)) {
        if (path.empty()) {
            errno = ENOENT;
        }
        return {};
    }
    std::string joined;
    if (is_relative(path)) {
        std::string const base = detail::working_directory();
        if (base.empty()) {
            return {};
        }
        joined = combine(base, to_forward_slashes(path));
    } else {
        joined = path;
    }
    detail::PathComponents const components = detail::normal_components(joined);
    std::string full;
    full.reserve(joined.size() + 1);
    for (std::string_view const name : components.names) {
        full += kSeparator;
        full += name;
    }
    // A trailing separator is kept, since "/a/b/" demands a directory where "/a/b" does not. No
    // components at all means the root, which gets its single separator here.
    bool const ends_with_separator = std::string_view(separators_of(path)).find(path.back()) != std::string::npos;
    if (full.empty() || (ends_with_separator && !components.names.empty())) {
        full += kSeparator;
    }
    if (full.size() >= kMaxFullPathLength) {
        errno = ENAMETOOLONG;
        return {};
    }
    return full;
}

// Negative handles are ignored, so the result of a failed open can be passed in.
void close(FileHandle handle) {
    if (handle >= 0) {
        (void)current_file_system()->close(handle);
    }
}

namespace {

// Write mode of `write_file`: the whole file replaced under `options`.
bool replace_whole(std::string_view data, std::string const& path, int32_t mode,
                   detail::ReplaceOptions const& options) {
    // Appending is refused here, so the write_file overload with permissions accepts only write
    // mode.
    if (mode != kModeWrite) {
        errno = EINVAL;
        return false;
    }
    if (names_no_file(path)) {
        return false;
    }
    // Holds the file system for the whole replacement, because the callback refers to it while
    // replace_file runs.
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    return detail::replace_file(
        *file_system, path, [&](int handle) { return write_all_in(*file_system, handle, data.size(), data.data()); },
        options);
}

}  // namespace

bool write_file(std::string_view data, std::string const& path, int32_t mode) {
    if (mode == kModeAppend) {
        return append_file(*current_file_system(), data, path);
    }
    return replace_whole(data, path, mode, detail::ReplaceOptions{});
}

bool write_file(std::string_view data, std::string const& path, int32_t mode, uint32_t permissions) {
    detail::ReplaceOptions options;
    // Keeps the permission, set-id and sticky bits and drops file type bits: 0100644 becomes 0644.
    options.new_file_mode = static_cast<mode_t>(permissions & 07777);
    options.kept_mode_mask = options.new_file_mode;
    return replace_whole(data, path, mode, options);
}

bool write_file(std::vector<uint8_t> const& data, std::string const& path, int32_t mode) {
    return write_file(std::string_view(reinterpret_cast<char const*>(data.data()), data.size()), path, mode);
}

bool write_all(FileHandle handle, uint64_t size, void const* data) {
    return write_all_in(*current_file_system(), handle, size, data);
}

// Passes its own copy of the count to the overload below, which counts it down.
bool delete_file(std::string const& path, int32_t retry_count) {
    int error = 0;
    return delete_file(path, retry_count, error);
}

// retry_count is both input and output and holds the retries left over. With 3 there are at most
// four attempts and three pauses. error is written only on failure.
bool delete_file(std::string const& path, int32_t& retry_count, int& error) {
    if (names_no_file(path)) {
        error = errno;
        return false;
    }
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    for (;;) {
        if (file_system->unlink(path.c_str()) == 0) {
            return true;
        }
        int const failure = errno;
        if (!is_transient_delete_error(failure) || retry_count <= 0) {
            error = failure;
            errno = failure;
            return false;
        }
        --retry_count;
        sleep_ms(kDeleteRetryDelayMs);
    }
}

// stat follows links, so a link to a directory counts as a directory. A dangling link fails there
// but is found by lstat and reported as a file, so it can still be seen and deleted.
PathType path_type(std::string const& path) {
    if (names_no_file(path)) {
        return PathType::None;
    }
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    struct stat status {};
    if (file_system->stat(path.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? PathType::Directory : PathType::File;
    }
    ErrnoKeeper const keeper;
    return file_system->lstat(path.c_str(), &status) == 0 ? PathType::File : PathType::None;
}

bool is_file(std::string const& path) { return path_type(path) == PathType::File; }

bool is_directory(std::string const& path) { return path_type(path) == PathType::Directory; }

bool directory_exists(std::string const& path) {
    struct stat status {};
    return !names_no_file(path) && current_file_system()->stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

FileInfo file_info(std::string const& path) {
    FileInfo info;
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    struct stat status {};
    if (names_no_file(path) || file_system->stat(path.c_str(), &status) != 0) {
        info.kind = kKindMissing;
        return info;
    }
    bool const directory = S_ISDIR(status.st_mode);
    info.modified = static_cast<int64_t>(status.st_mtime);
    // Directories report no size, as stored records and clients know them.
    info.size = directory ? 0 : static_cast<uint64_t>(status.st_size);
    // The first stat described the target of a link; only lstat can tell that the entry itself is
    // one. A link to a directory therefore carries both attributes.
    struct stat link_status {};
    // The entry can disappear between the two calls, and is then reported as missing although size
    // and time are already filled in.
    if (file_system->lstat(path.c_str(), &link_status) != 0) {
        info.attributes = kAttributesUnknown;
        info.kind = kKindMissing;
        return info;
    }
    bool const read_only = has_no_write_permission(status);
    if (directory) {
        info.attributes |= kAttributeDirectory;
        info.kind |= kKindDirectory;
    }
    if (read_only) {
        info.attributes |= kAttributeReadOnly;
        info.kind |= kKindReadOnly;
    }
    if (S_ISLNK(link_status.st_mode)) {
        info.attributes |= kAttributeLink;
    }
    if (info.attributes == 0) {
        info.attributes = kAttributeNormal;
    }
    return info;
}

int64_t file_size(FileHandle handle) {
    struct stat status {};
    if (handle < 0 || current_file_system()->fstat(handle, &status) != 0) {
        return -1;
    }
    return static_cast<int64_t>(status.st_size);
}

// Really opens the file instead of checking permission bits, so directories count as not readable.
bool is_readable(std::string const& path) {
    FileHandle const handle = open(path, kModeRead, kShareRead);
    if (handle == kNullHandle) {
        return false;
    }
    close(handle);
    return true;
}

// Reads from the current position, not from the start: with 100 bytes, position 40 and a maximum
// of 1000 it expects 60. Needs a seekable handle.
bool read_into_string(FileHandle handle, std::string& text, uint64_t maximum) {
    int64_t const size = file_size(handle);
    if (size < 0) {
        return false;
    }
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    off_t const position = file_system->lseek(handle, 0, SEEK_CUR);
    if (position < 0 || position > size) {
        return false;
    }
    uint64_t const count = std::min<uint64_t>(maximum, static_cast<uint64_t>(size - position));
    text.resize(static_cast<std::size_t>(count));
    uint64_t done = 0;
    while (done < count) {
        ssize_t const got = file_system->read(handle, text.data() + done, static_cast<std::size_t>(count - done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file before the expected count means the file shrank. The text then keeps what
        // was read, but the result is false.
        if (got <= 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    text.resize(static_cast<std::size_t>(done));
    return done == count;
}

// On false the text may be unchanged or partly filled, so callers must not use it.
bool read_text_file(std::string& text, std::string const& path) {
    FileHandle const handle = open(path, kModeRead, kShareRead);
    if (handle == kNullHandle) {
        return false;
    }
    // Half a configuration or schema file read as if it were whole would be worse than none.
    if (file_size(handle) > static_cast<int64_t>(kMaxTextFileSize)) {
        close(handle);
        errno = EFBIG;
        return false;
    }
    bool read = read_into_string(handle, text, kMaxTextFileSize);
    if (read && text.size() == kMaxTextFileSize) {
        // The file may have grown since its size was asked; a byte beyond the limit still means too large.
        char probe = 0;
        // The position now stands exactly at the limit, so one more readable byte proves that the
        // file exceeds it.
        if (current_file_system()->read(handle, &probe, 1) > 0) {
            errno = EFBIG;
            read = false;
        }
    }
    close_keeping_errno(*current_file_system(), handle);
    if (!read) {
        return false;
    }
    // Stripped after the size checks, so the mark's three bytes count towards the limit.
    strip_utf8_bom(text);
    return true;
}

void strip_utf8_bom(std::string& text) {
    // The length test comes first, so shorter texts are not indexed past their end. At most one
    // mark is removed.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == kUtf8Bom[0] &&
        static_cast<unsigned char>(text[1]) == kUtf8Bom[1] && static_cast<unsigned char>(text[2]) == kUtf8Bom[2]) {
        text.erase(0, 3);
    }
}

// Reads errno as the last failure left it. Causes without a case, such as EINVAL or EFBIG, give
// the caller's fallback.
ErrorValue last_error_value(ErrorValue fallback) {
    switch (errno) {
    case ENOENT: return ErrorValue::FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorValue::INSUFFICIENT_ACCESS;
    case EBUSY:
    case ETXTBSY: return ErrorValue::FILE_IN_USE;
    default: return fallback;
    }
}

}  // namespace OrvixSrv::File
