/*
 * Reads a file, or a byte range of it, chunk by chunk into a container. chunk_extent works out
 * where the next chunk lies without reading, read_chunk fills the container from it, and
 * read_file_part opens and closes the file around a single chunk. The caller passes the same
 * offset variable to each call: it counts from the start of the selected content, not of the file,
 * and comes back as 0 once the content has ended.
 */
#include <unistd.h>

#include <cerrno>
#include <new>

#include "Helper/file_buffer.h"
#include "Helper/file_system.h"
#include "byte_range_resolution.h"

namespace OrvixSrv::File {

namespace {

// One pread may return fewer bytes than asked (about 2 GiB at most per call), so a chunk of any size is
// read in a loop; a short file ends it.
bool read_exactly(FileHandle handle, uint8_t* target, int64_t count, int64_t position) {
    std::shared_ptr<FileSystem> const file_system = current_file_system();
    while (count > 0) {
        ssize_t const got = file_system->pread(handle, target, static_cast<std::size_t>(count), position);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before `count` bytes were read, for instance because it shrank
        // after its size was taken; that fails the whole chunk.
        if (got <= 0) {
            return false;
        }
        target += got;
        count -= got;
        position += got;
    }
    return true;
}

}  // namespace

std::optional<ChunkExtent> chunk_extent(FileHandle handle, int64_t offset, int64_t chunk_limit,
                                        std::optional<ByteRange> const& range) {
    if (handle < 0 || chunk_limit < 0) {
        return std::nullopt;
    }
    int64_t const size = file_size(handle);
    if (size < 0 || offset < 0 || offset > size) {
        return std::nullopt;
    }
    int64_t start = 0;
    int64_t total = size;
    if (range.has_value()) {
        std::optional<detail::ResolvedRange> const resolved = detail::resolve_range(*range, size);
        if (!resolved.has_value()) {
            return std::nullopt;
        }
        start = resolved->start;
        total = resolved->total;
    }
    // An offset equal to the total passes and gives an empty final chunk, which is also how an
    // empty file is read.
    if (offset > total) {
        return std::nullopt;
    }
    int64_t const remaining = total - offset;
    // A limit of 0 means no limit. With a range of 10 bytes from position 100 and a limit of 4,
    // the offsets 0, 4 and 8 give positions 100, 104 and 108, counts 4, 4 and 2, and next offsets
    // 4, 8 and 0.
    bool const ends_content = chunk_limit == 0 || remaining <= chunk_limit;
    int64_t const count = ends_content ? remaining : chunk_limit;
    return ChunkExtent{start + offset, count, total, ends_content ? 0 : offset + count};
}

bool read_chunk(IBinaryContainer& container, FileHandle handle, int64_t& offset, int64_t chunk_limit,
                std::optional<ByteRange> const& range) {
    std::optional<ChunkExtent> const extent = chunk_extent(handle, offset, chunk_limit, range);
    if (!extent) {
        return false;
    }
    // Only the last chunk of a text container gets a terminating zero. It takes one extra byte of
    // room but is not counted in the total size.
    bool const terminate = extent->next_offset == 0 && container.is_binary() == 0;
    uint64_t const room = static_cast<uint64_t>(extent->count) + (terminate ? 1 : 0);
    uint8_t* target = nullptr;
    try {
        target = container.allocate(room);
    } catch (std::bad_alloc const&) {
        return false;
    }
    // A container may hand out no pointer for an empty buffer.
    if ((target == nullptr && room > 0) || !read_exactly(handle, target, extent->count, extent->position)) {
        return false;
    }
    container.set_total_size(static_cast<uint64_t>(extent->total));
    if (terminate) {
        target[extent->count] = 0;
    }
    // Moved only on success, so after a failure the caller still has the offset of the chunk that
    // failed.
    offset = extent->next_offset;
    return true;
}

bool read_file_part(IBinaryContainer& container, std::string const& path, int64_t& offset, int64_t chunk_limit,
                    std::optional<ByteRange> const& range) {
    FileHandle const handle = open(path, kModeRead, kShareRead);
    if (handle == kNullHandle) {
        return false;
    }
    bool const read = read_chunk(container, handle, offset, chunk_limit, range);
    close(handle);
    return read;
}

}  // namespace OrvixSrv::File
