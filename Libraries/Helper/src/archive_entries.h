#pragma once

// The entries of an archive already in memory, plain or gzip-compressed, as `read_archive` gives them for
// a file: the one body that the file reader and the fuzz target share.

#include <cstdint>
#include <vector>

#include "Helper/file_buffer.h"

namespace OrvixSrv::File::detail {

std::vector<FileContent> archive_entries(std::vector<uint8_t> const& bytes, bool gzip, uint64_t inflate_limit);

}  // namespace OrvixSrv::File::detail
