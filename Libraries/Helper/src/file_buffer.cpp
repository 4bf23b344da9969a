#include "Helper/file_buffer.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>

#include "byte_range_resolution.h"

namespace OrvixSrv::File {

uint8_t* BinaryManaged::allocate(uint64_t size) {
    buffer_.reset();
    size_ = 0;
    // A failed allocation is a failed read for the caller, never an exception out of a reader.
    if (size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
        return nullptr;
    }
    buffer_.reset(new (std::nothrow) uint8_t[size]);
    if (buffer_ != nullptr) {
        size_ = size;
    }
    return buffer_.get();
}

void BinaryManaged::assign(uint8_t const* data, uint64_t size) {
    buffer_.reset();
    size_ = 0;
    if (data == nullptr || size == 0) {
        return;
    }
    if (allocate(size) != nullptr) {
        std::copy_n(data, size, buffer_.get());
    }
}

// Byte ranges as HTTP defines them: "0-0" is the first byte, a last position at or beyond the end stops at
// the end, a start at or beyond the end selects nothing, and a suffix longer than the file selects the
// whole file.
std::optional<detail::ResolvedRange> detail::resolve_range(ByteRange const& range, int64_t size) {
    if (size < 1) {
        return std::nullopt;
    }
    int64_t const last_byte = size - 1;
    if (!range.has_first) {
        if (!range.has_last || range.last < 1) {
            return std::nullopt;
        }
        int64_t const length = std::min(range.last, size);
        return ResolvedRange{size - length, length};
    }
    if (range.first < 0 || range.first > last_byte) {
        return std::nullopt;
    }
    if (range.has_last && range.last < range.first) {
        return std::nullopt;
    }
    int64_t const end = range.has_last ? std::min(range.last, last_byte) : last_byte;
    return ResolvedRange{range.first, end - range.first + 1};
}

bool ByteRange::is_satisfiable(int64_t size) const { return detail::resolve_range(*this, size).has_value(); }

ResultPair load_file(IBinaryContainer& container, std::string const& path) {
    FileHandle const handle = open(path, kModeRead, kShareRead);
    if (handle == kNullHandle) {
        return ResultPair(last_error_value(ErrorValue::FILESYSTEM), path);
    }
    int64_t offset = 0;
    bool const read = read_chunk(container, handle, offset, 0);
    close(handle);
    if (!read) {
        return ResultPair(ErrorValue::FILESYSTEM, path);
    }
    return ResultPair();
}

namespace {

bool read_whole_file(std::vector<uint8_t>& bytes, std::string const& path, int32_t binary) {
    bytes.clear();
    BinaryManaged container;
    container.set_binary(binary);
    int64_t offset = 0;
    if (!read_file_part(container, path, offset, 0)) {
        return false;
    }
    BinaryView const content = container.buffer();
    bytes.assign(content.data, content.data + content.size);
    return true;
}

}  // namespace

bool read_file_bytes(std::vector<uint8_t>& bytes, std::string const& path) { return read_whole_file(bytes, path, 0); }

bool FileContent::load(std::string const& file_path) {
    path = file_path;
    // Binary mode: the content is the file's bytes exactly, as for an archive entry.
    bool const read = read_whole_file(data, file_path, 1);
    if (!read) {
        data.clear();
    }
    size = data.size();
    return read;
}

}  // namespace OrvixSrv::File
