#pragma once

// Readers that bring file content into memory: whole files, pieces of files in bounded chunks (large
// downloads, digests over big files) and HTTP byte ranges. A reader fills an `IBinaryContainer` without
// knowing the caller's storage. Nothing here throws; failures are false or, from `load_file`, a result
// whose reason is the path. No state is kept; any thread may call them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/file.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::File {

// A byte buffer that a reader fills. The slot order is fixed: the web server's response record implements
// the same interface.
class IBinaryContainer {
public:
    // Drops the content and makes room for `size` bytes; null when the room cannot be had.
    virtual uint8_t* allocate(uint64_t size) = 0;
    virtual uint64_t size() const = 0;
    virtual uint8_t* data() = 0;
    virtual uint8_t const* data() const = 0;
    // Drops the content and stores a copy; stays empty for a null pointer or a size of 0.
    virtual void assign(uint8_t const* data, uint64_t size) = 0;
    // The length of the whole content (file or range) that the last chunk belonged to.
    virtual uint64_t total_size() const = 0;
    virtual void set_total_size(uint64_t value) = 0;
    // 0 is text mode: the chunk that ends the content is followed by one zero byte, counted in `size`.
    virtual int32_t is_binary() const = 0;
    virtual void set_binary(int32_t flag) = 0;
    virtual ~IBinaryContainer() = default;
};

// The owned-buffer container; a new one is empty and in text mode.
class BinaryManaged : public IBinaryContainer {
public:
    BinaryManaged() = default;
    BinaryManaged(BinaryManaged const&) = delete;
    BinaryManaged& operator=(BinaryManaged const&) = delete;
    ~BinaryManaged() override = default;

    uint8_t* allocate(uint64_t size) override;
    uint64_t size() const override { return size_; }
    uint8_t* data() override { return buffer_.get(); }
    uint8_t const* data() const override { return buffer_.get(); }
    void assign(uint8_t const* data, uint64_t size) override;
    uint64_t total_size() const override { return total_size_; }
    void set_total_size(uint64_t value) override { total_size_ = value; }
    int32_t is_binary() const override { return binary_; }
    void set_binary(int32_t flag) override { binary_ = flag; }

    BinaryView buffer() const { return BinaryView{size_, buffer_.get()}; }

private:
    uint64_t total_size_ = 0;
    int32_t binary_ = 0;
    uint64_t size_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
};

// A byte range as a Range header gives it (positions inclusive, from 0): first and last ("2-5"), first
// alone ("2-", to the end) or last alone ("-3", a suffix of that many bytes).
struct ByteRange {
    int64_t first = 0;
    bool has_first = false;
    int64_t last = 0;
    bool has_last = false;

    // Whether the range selects at least one byte of a file of `size` bytes: a start before the end, or a
    // suffix of at least one byte. An empty file has no satisfiable range.
    bool is_satisfiable(int64_t size) const;
};

// One chunk of the content of the open file: the whole file, or the range when one is given. `offset`
// counts bytes from the start of that content; on success it moves on by the chunk, or becomes 0 when the
// chunk ended the content. `chunk_limit` 0 reads the rest in one chunk. Call again while the offset is
// above 0 to read a large file piece by piece. False for a closed handle, a negative limit, an offset
// beyond the content, a range that is not satisfiable, or a short read; the container then holds
// unspecified bytes.
bool read_chunk(IBinaryContainer& container, FileHandle handle, int64_t& offset, int64_t chunk_limit,
                std::optional<ByteRange> const& range = std::nullopt);

// Where the chunk that read_chunk would read lies, for a caller that sends the file's bytes without reading
// them: `position` in the file, `count` bytes, `total` bytes of the content, and the offset that follows
// (0 when the chunk ends the content). Nothing where read_chunk fails before it reads.
struct ChunkExtent {
    int64_t position = 0;
    int64_t count = 0;
    int64_t total = 0;
    int64_t next_offset = 0;
};
std::optional<ChunkExtent> chunk_extent(FileHandle handle, int64_t offset, int64_t chunk_limit,
                                        std::optional<ByteRange> const& range = std::nullopt);
// The same on a file opened for the call and closed again.
bool read_file_part(IBinaryContainer& container, std::string const& path, int64_t& offset, int64_t chunk_limit,
                    std::optional<ByteRange> const& range = std::nullopt);
// The whole file. A file that does not open gives FILE_NOT_FOUND, INSUFFICIENT_ACCESS, FILE_IN_USE or
// FILESYSTEM, a failed read FILESYSTEM, both with the path as reason.
ResultPair load_file(IBinaryContainer& container, std::string const& path);
// The whole file read in text mode: `bytes` holds the content followed by one zero byte.
bool read_file_bytes(std::vector<uint8_t>& bytes, std::string const& path);

// Bit of `FileContent::flags`: the record is a directory entry of an archive.
inline constexpr uint32_t kFileContentDirectory = 0x1;

// A file held in memory, read from disk or from an archive entry.
struct FileContent {
    int64_t modified = 0;     // left at 0 by the readers of this library
    uint64_t size = 0;        // the number of bytes in `data`
    uint32_t attributes = 0;  // left at 0 by the readers of this library
    uint32_t flags = 0;       // kFileContentDirectory
    std::string path;         // the file's path or the entry's name inside an archive
    std::vector<uint8_t> data;

    // Stores the path and reads the file's bytes exactly (no terminating zero byte). On failure the data
    // is empty and the size 0.
    bool load(std::string const& path);
};

}  // namespace OrvixSrv::File
