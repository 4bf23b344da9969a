#pragma once

// Reading archives in the ustar form of the tar format, optionally gzip-compressed, into records held in
// memory: the program's data file, configuration migration archives. Only name, size, content and the
// directory type are taken; nothing is written to disk. Archives may come from outside, so a header whose
// checksum does not match, or whose name is empty or absolute, holds a ".." component, a '\' or bytes after
// the NUL that ends it, is treated as damage: the list ends before it. A gzip archive that inflates to more than a
// limit is refused whole. Nothing throws; no state is kept; any thread may call these.

#include <cstdint>
#include <string>
#include <vector>

#include "Helper/file_buffer.h"

namespace OrvixSrv::File {

// The size of a header block and the unit that contents are padded to.
inline constexpr uint64_t kTarBlockSize = 512;
// The most bytes a gzip archive may inflate to: every entry is held in memory, so a small compressed file
// must not be able to claim the whole heap (512 MiB).
inline constexpr uint64_t kMaxInflatedArchiveSize = 536870912;

// The entries of the archive file; with `gzip` it is inflated first (up to `inflate_limit` bytes; past it the
// list is empty). An unreadable file gives an empty list, a damaged archive or a failed inflation the entries
// found before the damage.
std::vector<FileContent> read_archive(std::string const& path, bool gzip,
                                      uint64_t inflate_limit = kMaxInflatedArchiveSize);

// The entries of a tar archive in memory, up to the end blocks or the first damaged header. Extended headers
// ("@PaxHeader" entries) are skipped, their contents not applied.
std::vector<FileContent> parse_archive(std::vector<uint8_t> const& bytes);

// Fills `entry` from the header at `start` and the content after it, and returns the offset of the next
// header from `start` (header and content rounded up to whole blocks); 0 at the end of the archive, when the
// bytes are too few, or when the header is damaged or its name unsafe. A directory entry has
// `kFileContentDirectory` set and its name ends with '/'.
uint64_t read_tar_entry(uint8_t const* start, uint8_t const* end, FileContent& entry);

// Ascending byte order of the last component of each record's path; equal names keep their order.
void sort_by_file_name(std::vector<FileContent>& entries);

}  // namespace OrvixSrv::File
