/*
 * Checks how file content reaches memory: whole, in chunks, through a byte range, or as a plain
 * byte vector. Most cases write a small file into the fixture's scratch directory, read it back
 * and compare bytes, sizes and offsets. Chunked reads share one protocol: the caller passes an
 * offset that starts at 0, each successful read moves it to the next position, and 0 after a read
 * means the content is finished. The loops here depend on that return to 0 and carry a piece limit
 * so that a wrong offset fails the test instead of hanging it. Containers start in text mode,
 * which ends the content with a zero byte, so cases that compare exact bytes switch to binary
 * first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

using testing::put_file;
using testing::ScratchDirectory;
using namespace std::string_literals;

// Each digit equals its own position, so an expected text also shows which bytes were read: "2345"
// is positions 2 to 5.
constexpr char kTenBytes[] = "0123456789";

// Takes the length from the container rather than stopping at a zero byte, so a terminator added
// in text mode shows up in comparisons.
std::string text_of(IBinaryContainer const& container) {
    return std::string(reinterpret_cast<char const*>(container.data()), container.size());
}

// The two flags say which positions are present. Both ends are inclusive, so from_to(2, 5) covers
// four bytes.
ByteRange from_to(int64_t first, int64_t last) { return ByteRange{first, true, last, true}; }

ByteRange from(int64_t first) { return ByteRange{first, true, 0, false}; }

// With no first position, the last one is a length counted back from the end: suffix(3) on ten
// bytes starts at position 7.
ByteRange suffix(int64_t length) { return ByteRange{0, false, length, true}; }

class FileBufferTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works with an unusable
    // directory.
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    std::string file(std::string const& name, std::string const& bytes) {
        std::string const path = scratch_ / name;
        put_file(path, bytes);
        return path;
    }

    ScratchDirectory scratch_;
};

// With a limit of 4, ten bytes come as 4, 4 and 2, and the offset goes 4, 8, 0. The total stays 10
// in both modes: the terminating zero counts in the size of the last chunk but not in the total.
TEST_F(FileBufferTest, chunked_read_moves_the_offset_and_ends_only_the_last_text_chunk_with_a_zero_byte) {
    std::string const path = file("ten", kTenBytes);
    for (int32_t const binary : {0, 1}) {
        SCOPED_TRACE(binary);
        BinaryManaged container;
        container.set_binary(binary);
        int64_t offset = 0;
        std::vector<std::string> chunks;
        std::vector<int64_t> offsets;
        do {
            ASSERT_TRUE(read_file_part(container, path, offset, 4));
            EXPECT_EQ(container.total_size(), 10u);
            chunks.push_back(text_of(container));
            offsets.push_back(offset);
        } while (offset > 0 && chunks.size() < 5);
        // The s suffix keeps the zero byte; a plain literal converted to a string would end before
        // it and compare as "89".
        std::string const last = binary != 0 ? "89"s : "89\0"s;
        EXPECT_EQ(chunks, (std::vector<std::string>{"0123", "4567", last}));
        EXPECT_EQ(offsets, (std::vector<int64_t>{4, 8, 0}));
    }
}

// A limit of 0 means no limit. In text mode the terminator makes the size 1 while the total stays
// 0, so the two must not be used interchangeably. The second read reuses the offset, which has to
// be 0 again for it to start at the beginning.
TEST_F(FileBufferTest, empty_file_is_one_zero_byte_in_text_mode_and_nothing_in_binary_mode) {
    std::string const path = file("empty", "");
    BinaryManaged text;
    int64_t offset = 0;
    ASSERT_TRUE(read_file_part(text, path, offset, 0));
    EXPECT_EQ(text_of(text), "\0"s);
    EXPECT_EQ(text.total_size(), 0u);

    BinaryManaged binary;
    binary.set_binary(1);
    ASSERT_TRUE(read_file_part(binary, path, offset, 0));
    EXPECT_EQ(binary.size(), 0u);
}

// Ranges select bytes as HTTP defines them: positions are inclusive, "0-0" is the first byte, a start at or
// past the end selects nothing, a last position past the end stops at the end, and a suffix longer than the
// file is the whole file.
TEST_F(FileBufferTest, byte_ranges_select_what_http_defines) {
    struct Case {
        char const* label;
        ByteRange range;
        // No value means the range selects nothing, in which case the read must fail rather than
        // succeed with empty content.
        std::optional<std::string> expected;
    };
    Case const cases[] = {
        {"2-5", from_to(2, 5), "2345"},
        {"0-0 is the first byte", from_to(0, 0), "0"},
        {"9-9 is the last byte", from_to(9, 9), "9"},
        {"0- is the whole file", from(0), kTenBytes},
        {"7- runs to the end", from(7), "789"},
        {"8-100 stops at the end", from_to(8, 100), "89"},
        {"-3 is the last three bytes", suffix(3), "789"},
        {"-20 is the whole file", suffix(20), kTenBytes},
        {"10- starts at the end", from(10), std::nullopt},
        {"500- starts past the end", from(500), std::nullopt},
        {"10-12 starts at the end", from_to(10, 12), std::nullopt},
        {"5-2 ends before it starts", from_to(5, 2), std::nullopt},
        {"-0 selects nothing", suffix(0), std::nullopt},
        {"a negative first", from_to(-1, 3), std::nullopt},
        {"no position", ByteRange{}, std::nullopt},
    };
    std::string const path = file("ten", kTenBytes);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The range's own verdict for a ten-byte file must agree with what the read then does, so
        // a caller can check a range before reading.
        EXPECT_EQ(c.range.is_satisfiable(10), c.expected.has_value());
        BinaryManaged container;
        container.set_binary(1);
        int64_t offset = 0;
        bool const read = read_file_part(container, path, offset, 0, c.range);
        ASSERT_EQ(read, c.expected.has_value());
        if (read) {
            EXPECT_EQ(text_of(container), *c.expected);
            // With a range, the total is the length of the selection, not of the file: "8-100"
            // gives 2.
            EXPECT_EQ(container.total_size(), c.expected->size());
            EXPECT_EQ(offset, 0);
        }
    }
}

// Without a range an empty file reads successfully; with one, even "0-" fails, because there is no
// first byte to start at.
TEST_F(FileBufferTest, no_range_is_satisfiable_on_an_empty_file) {
    std::string const path = file("empty", "");
    for (ByteRange const& range : {from_to(0, 0), from(0), suffix(1)}) {
        EXPECT_FALSE(range.is_satisfiable(0));
        BinaryManaged container;
        int64_t offset = 0;
        EXPECT_FALSE(read_file_part(container, path, offset, 0, range));
    }
}

// Range 2-8 holds 7 bytes. Offsets 0, 3 and 6 inside it stand for file positions 2, 5 and 8, and
// the last piece gets the text terminator although the file itself goes on to position 9.
TEST_F(FileBufferTest, a_range_is_read_in_chunks_with_offsets_counted_inside_the_range) {
    std::string const path = file("ten", kTenBytes);
    BinaryManaged container;
    int64_t offset = 0;
    std::vector<std::string> chunks;
    do {
        ASSERT_TRUE(read_file_part(container, path, offset, 3, from_to(2, 8)));
        EXPECT_EQ(container.total_size(), 7u);
        chunks.push_back(text_of(container));
    } while (offset > 0 && chunks.size() < 5);
    EXPECT_EQ(chunks, (std::vector<std::string>{"234", "567", "8\0"s}));
}

TEST_F(FileBufferTest, the_extent_of_a_chunk_is_where_read_chunk_reads_it) {
    // A sender that does not read the file relies on the extent: it must name exactly the bytes, the total and
    // the next offset that read_chunk gives, piece after piece, with and without a range.
    std::string const path = file("ten", kTenBytes);
    FileHandle const handle = open(path, kModeRead, kShareRead);
    ASSERT_NE(handle, kNullHandle);
    struct Case {
        char const* label;
        int64_t limit;
        std::optional<ByteRange> range;
    };
    Case const cases[] = {
        {"whole file", 0, std::nullopt},       {"pieces of 3", 3, std::nullopt}, {"pieces of 10", 10, std::nullopt},
        {"range in pieces", 3, from_to(2, 8)}, {"open range", 4, from(6)},       {"suffix", 0, suffix(4)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The two offsets advance separately, one by each function, so any disagreement shows at
        // the piece where it begins. For range 2-8 in pieces of 3 the extents are 3 bytes at 2, 3
        // at 5 and 1 at 8.
        int64_t read_offset = 0;
        int64_t extent_offset = 0;
        int pieces = 0;
        do {
            std::optional<ChunkExtent> const extent = chunk_extent(handle, extent_offset, c.limit, c.range);
            ASSERT_TRUE(extent.has_value());
            BinaryManaged container;
            // In text mode the last piece would carry an extra zero byte that the extent does not
            // count.
            container.set_binary(1);
            ASSERT_TRUE(read_chunk(container, handle, read_offset, c.limit, c.range));
            EXPECT_EQ(text_of(container), std::string(kTenBytes).substr(static_cast<std::size_t>(extent->position),
                                                                        static_cast<std::size_t>(extent->count)));
            EXPECT_EQ(static_cast<uint64_t>(extent->total), container.total_size());
            EXPECT_EQ(extent->next_offset, read_offset);
            extent_offset = extent->next_offset;
        } while (read_offset > 0 && ++pieces < 10);
        EXPECT_EQ(read_offset, 0);
    }
    // Range 2-4 has three bytes, so offset 4 lies past its end even though the file has a byte at
    // position 4.
    EXPECT_FALSE(chunk_extent(handle, 4, 0, from_to(2, 4)).has_value());
    EXPECT_FALSE(chunk_extent(kNullHandle, 0, 0).has_value());
    EXPECT_FALSE(chunk_extent(handle, 0, -1).has_value());
    close(handle);
}

// The end itself is a valid offset: 10 succeeds with no bytes and resets the offset to 0, while 11
// fails. A failed read leaves the caller's offset as it was.
TEST_F(FileBufferTest, offsets_and_limits_outside_the_content_fail) {
    std::string const path = file("ten", kTenBytes);
    FileHandle const handle = open(path, kModeRead, kShareRead);
    ASSERT_NE(handle, kNullHandle);
    struct Case {
        char const* label;
        int64_t offset;
        int64_t limit;
        std::optional<ByteRange> range;
        bool expected;
    };
    Case const cases[] = {
        {"offset at the end reads nothing", 10, 0, std::nullopt, true},
        {"offset past the file", 11, 0, std::nullopt, false},
        {"negative offset", -1, 0, std::nullopt, false},
        {"offset past the range", 4, 0, from_to(2, 4), false},
        {"negative limit", 0, -1, std::nullopt, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        BinaryManaged container;
        container.set_binary(1);
        int64_t offset = c.offset;
        EXPECT_EQ(read_chunk(container, handle, offset, c.limit, c.range), c.expected);
        if (c.expected) {
            EXPECT_EQ(container.size(), 0u);
            EXPECT_EQ(offset, 0);
        } else {
            EXPECT_EQ(offset, c.offset);
        }
    }
    close(handle);
    BinaryManaged container;
    int64_t offset = 0;
    EXPECT_FALSE(read_chunk(container, kNullHandle, offset, 0));
    EXPECT_FALSE(read_file_part(container, scratch_ / "missing", offset, 0));
}

// On failure the result's text is the path asked for; on success it is empty. A directory exists,
// so it gives the general file system error instead of "not found".
TEST_F(FileBufferTest, load_file_reports_why_a_file_cannot_be_read_with_the_path_as_reason) {
    std::string const path = file("ten", kTenBytes);
    BinaryManaged container;
    container.set_binary(1);
    ResultPair const loaded = load_file(container, path);
    EXPECT_EQ(loaded.result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(loaded.text(), "");
    EXPECT_EQ(text_of(container), kTenBytes);

    std::string const missing = scratch_ / "missing";
    ResultPair const not_found = load_file(container, missing);
    EXPECT_EQ(not_found.result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_EQ(not_found.text(), missing);

    ResultPair const directory = load_file(container, scratch_.path());
    EXPECT_EQ(directory.result(), ErrorValue::FILESYSTEM);
    EXPECT_EQ(directory.text(), scratch_.path());
}

TEST_F(FileBufferTest, load_file_of_a_file_without_read_permission_gives_insufficient_access) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not apply to root";
    }
    std::string const path = file("secret", kTenBytes);
    // Mode 0200 leaves the owner write permission only, so opening for reading is refused.
    ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
    BinaryManaged container;
    ResultPair const denied = load_file(container, path);
    EXPECT_EQ(denied.result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_EQ(denied.text(), path);
}

TEST_F(FileBufferTest, read_file_bytes_holds_the_content_and_one_zero_byte) {
    // Starts with old values to show that a read replaces them instead of appending; the failed
    // read below must also empty the vector.
    std::vector<uint8_t> bytes{7, 7};
    ASSERT_TRUE(read_file_bytes(bytes, file("ab", "ab")));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 0}));
    EXPECT_FALSE(read_file_bytes(bytes, scratch_ / "missing"));
    EXPECT_TRUE(bytes.empty());
}

// Binary content, zero bytes included, must come back exactly: archives and language files are compared
// and parsed by their length.
TEST_F(FileBufferTest, file_content_holds_the_bytes_exactly_without_a_terminating_zero) {
    // Starts and ends with a zero byte, so code that measured the content as a C string would lose
    // it; the s suffix keeps all four bytes.
    std::string const bytes = "\x00\xff\x01\x00"s;
    std::string const path = file("binary", bytes);
    FileContent content;
    ASSERT_TRUE(content.load(path));
    EXPECT_EQ(content.path, path);
    EXPECT_EQ(content.size, 4u);
    EXPECT_EQ(std::string(content.data.begin(), content.data.end()), bytes);
    // Loading fills in path, size and data; the other fields stay zero, so a caller can't take the
    // file's time from here.
    EXPECT_EQ(content.modified, 0);
    EXPECT_EQ(content.attributes, 0u);
    EXPECT_EQ(content.flags, 0u);

    FileContent empty;
    ASSERT_TRUE(empty.load(file("empty", "")));
    EXPECT_EQ(empty.size, 0u);
    EXPECT_TRUE(empty.data.empty());

    // Reuses the loaded object: a failed load must drop the earlier bytes, yet keep the path that
    // failed.
    std::string const missing = scratch_ / "missing";
    EXPECT_FALSE(content.load(missing));
    EXPECT_EQ(content.path, missing);
    EXPECT_EQ(content.size, 0u);
    EXPECT_TRUE(content.data.empty());
}

TEST(BinaryManagedTest, assign_copies_and_stays_empty_for_no_bytes) {
    BinaryManaged container;
    EXPECT_EQ(container.is_binary(), 0);
    uint8_t const bytes[] = {1, 2, 3};
    container.assign(bytes, 3);
    ASSERT_EQ(container.size(), 3u);
    EXPECT_EQ(container.data()[2], 3);
    EXPECT_NE(container.data(), bytes);
    // A null source gives an empty container even with a nonzero count, so nothing is read through
    // the pointer.
    container.assign(nullptr, 3);
    EXPECT_EQ(container.size(), 0u);
    // Filled again first, so that the zero count is seen to clear existing content.
    container.assign(bytes, 3);
    container.assign(bytes, 0);
    EXPECT_EQ(container.size(), 0u);
    ASSERT_NE(container.allocate(5), nullptr);
    EXPECT_EQ(container.buffer().size, 5u);
    EXPECT_EQ(container.buffer().data, container.data());
}

}  // namespace
}  // namespace OrvixSrv::File
