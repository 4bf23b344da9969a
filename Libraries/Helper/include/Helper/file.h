#pragma once

// Opening, writing, deleting and inspecting single files and reading text files. Paths are UTF-8 and go to
// the system as they are; a path holding a NUL byte names no file (the system would read only its first
// part). No operation throws: failures are a null handle, false, -1 or `PathType::None`, and the system's
// error of the failed call stays in errno for `last_error_value`. No state is kept; any thread may call them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ErrorValue.h"

namespace OrvixSrv::File {

// A file descriptor; the caller closes every handle it receives with `close`.
using FileHandle = int;
inline constexpr FileHandle kNullHandle = -1;

// Open modes.
inline constexpr int32_t kModeRead = 0;
inline constexpr int32_t kModeWrite = 1;
inline constexpr int32_t kModeAppend = 2;

// Share bits that callers pass to `open`. Linux has no mandatory sharing, so they do not restrict other
// openers; they are accepted so that callers read the same on every system.
inline constexpr uint32_t kShareRead = 1;
inline constexpr uint32_t kShareWrite = 2;
inline constexpr uint32_t kShareDelete = 4;

// Permission bits of what holds the server's data (stored configuration, password hashes, the event log):
// its own account alone reads and writes it.
inline constexpr uint32_t kPrivateFileMode = 0600;
inline constexpr uint32_t kPrivateDirectoryMode = 0700;

// Texts longer than this are not read as text files (100 MiB).
inline constexpr uint64_t kMaxTextFileSize = 104857600;
// A full path of this many bytes or more is refused.
inline constexpr std::size_t kMaxFullPathLength = 4096;

enum class PathType : int32_t { None = 0, File = 1, Directory = 2 };

// The attribute bits of `FileInfo::attributes`, in the values peers and stored records know.
inline constexpr uint32_t kAttributeReadOnly = 0x1;
inline constexpr uint32_t kAttributeDirectory = 0x10;
inline constexpr uint32_t kAttributeNormal = 0x80;
inline constexpr uint32_t kAttributeLink = 0x400;
inline constexpr uint32_t kAttributesUnknown = 0xFFFFFFFF;

// The bits and values of `FileInfo::kind`.
inline constexpr uint32_t kKindDirectory = 0x1;
inline constexpr uint32_t kKindMissing = 2;
inline constexpr uint32_t kKindReadOnly = 8;

struct FileInfo {
    int64_t modified = 0;     // seconds since 1970-01-01 UTC
    uint64_t size = 0;        // bytes
    uint32_t attributes = 0;  // kAttribute* bits
    uint32_t kind = 0;        // kKindDirectory plus kKindReadOnly, or kKindMissing alone
};

// Read mode opens an existing file (a directory is refused) through its `long_path`. Write mode creates the
// file or truncates it, append mode creates it or writes at its end. A file that cannot be opened for
// writing stays as it is: the result is a null handle and nothing is deleted or replaced.
FileHandle open(std::string const& path, int32_t mode, uint32_t share);
// The full path: made absolute against the working directory with repeated separators, "." and ".."
// resolved as text (links are not followed); a trailing separator is kept. "" when the working directory
// cannot be read or the result would be `kMaxFullPathLength` bytes or longer. Linux has no long-path form.
std::string long_path(std::string const& path);
// A null handle is ignored.
void close(FileHandle handle);

// Writes all bytes to the file in `mode` (write or append); true when the data is empty or every byte was
// written and flushed to the disk. Write mode replaces the file whole: the bytes go to a temporary file
// beside it that is renamed over it, so a failed write leaves the old content (or no file) and no
// temporary file behind; a link is followed and stays, the permission bits of a replaced file are kept,
// and a file that `open` could not open for writing is refused as there. A failed append cuts the file
// back to its old length (or removes it when the call created it). errno tells the failed call.
bool write_file(std::string_view data, std::string const& path, int32_t mode);
bool write_file(std::vector<uint8_t> const& data, std::string const& path, int32_t mode);
// Write mode as above for a file whose permission bits are at most `permissions`: a new file is created
// with them (never wider, whatever the umask), and a replaced file keeps only those of its bits that
// `permissions` holds.
bool write_file(std::string_view data, std::string const& path, int32_t mode, uint32_t permissions);
// True when `size` is 0 or every byte was written; a null or negative handle gives false.
bool write_all(FileHandle handle, uint64_t size, void const* data);

// Removes the file. A failure that may pass (permission or busy) is retried every 10 ms while
// `retry_count` is above 0, each retry using one count: a count of n gives at most n + 1 attempts.
bool delete_file(std::string const& path, int32_t retry_count);
// The same with a count shared by several deletions (a whole tree uses one) and the errno of the last
// failure in `error` (left alone on success).
bool delete_file(std::string const& path, int32_t& retry_count, int& error);

// Links are followed; a dangling link is a File, since it occupies the name.
PathType path_type(std::string const& path);
bool is_file(std::string const& path);
bool is_directory(std::string const& path);
// The path (links followed) is a directory.
bool directory_exists(std::string const& path);
// Times, size and directory bit come from the path with links followed; `kAttributeLink` marks a link
// itself. A path without a readable entry gives all zeros and kind `kKindMissing`. Read-only means that
// the owner's write bit is clear.
FileInfo file_info(std::string const& path);
// The size of the open file, -1 on error.
int64_t file_size(FileHandle handle);
// The file opens for reading (and is closed again); a directory is not readable.
bool is_readable(std::string const& path);

// Reads min(`maximum`, size - position) bytes from the current position into `text`; a position at the
// end gives "" and true, one beyond it false. True when exactly that many bytes arrived. A file larger
// than `maximum` is read in part by design: this is the bounded reader.
bool read_into_string(FileHandle handle, std::string& text, uint64_t maximum);
// The whole file without a leading UTF-8 byte order mark. A file larger than `kMaxTextFileSize` fails
// (errno EFBIG) instead of giving its first part.
bool read_text_file(std::string& text, std::string const& path);
// Removes a leading EF BB BF.
void strip_utf8_bom(std::string& text);

// The errno of the last failed call as an `ErrorValue`: a missing file FILE_NOT_FOUND, denied access or a
// read-only file system INSUFFICIENT_ACCESS, a busy file FILE_IN_USE; any other error `fallback`.
ErrorValue last_error_value(ErrorValue fallback);

}  // namespace OrvixSrv::File
