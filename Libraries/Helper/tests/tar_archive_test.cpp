/*
 * Builds tar archives in memory and checks what the reader lists and where it stops. `header_of`
 * writes one header block, `tar_of` chains headers, padded contents and end blocks, and `gzip_of`
 * packs the result. The bytes go straight to `parse_archive` or `read_tar_entry`, or through a
 * scratch file to `read_archive`. A refused or damaged entry ends the listing but keeps the
 * entries before it, whereas exceeding the limit on the unpacked size gives an empty list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Helper/compression.h"
#include "Helper/tar_archive.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

using testing::ScratchDirectory;
using namespace std::string_literals;

// `type` is the ustar type flag: '0' is a file, '1' a hard link, '2' a symbolic link, '5' a
// directory and 'x' an extended header.
struct TarEntrySpec {
    std::string name;  // written into the 100-byte field as it is (NUL bytes included)
    std::string content;
    char type = '0';
    std::string link_name = {};
    bool bad_checksum = false;
};

// One ustar header as a writer lays it out, with a correct checksum unless asked otherwise.
std::vector<uint8_t> header_of(TarEntrySpec const& spec) {
    // Starting from zeros ends each shorter name with a NUL and leaves unset fields empty. Names
    // are clipped at 100 bytes so that they cannot run into the mode field.
    std::vector<uint8_t> block(kTarBlockSize, 0);
    std::copy_n(spec.name.begin(), std::min<std::size_t>(spec.name.size(), 100), block.begin());
    auto put_octal = [&](std::size_t offset, std::size_t width, uint64_t value) {
        // Writes `width - 1` octal digits and a NUL: a size of 513 in the 12-byte field becomes
        // "00000001001". The casts match what `*` and `llo` expect.
        std::snprintf(reinterpret_cast<char*>(block.data() + offset), width, "%0*llo", static_cast<int>(width - 1),
                      static_cast<unsigned long long>(value));
    };
    put_octal(100, 8, 0644);
    put_octal(108, 8, 0);
    put_octal(116, 8, 0);
    put_octal(124, 12, spec.content.size());
    put_octal(136, 12, 0);
    block[156] = static_cast<uint8_t>(spec.type);
    std::copy_n(spec.link_name.begin(), std::min<std::size_t>(spec.link_name.size(), 100), block.begin() + 157);
    // The literal is split so that the two version digits are not read as part of the octal escape
    // before them.
    std::copy_n("ustar\0"
                "00",
                8, block.begin() + 257);
    // The checksum is defined over the header with its own field taken as eight spaces, so this
    // must come after all other fields are written and before the sum.
    std::fill_n(block.begin() + 148, 8, ' ');
    unsigned sum = 0;
    for (uint8_t byte : block) {
        sum += byte;
    }
    if (spec.bad_checksum) {
        ++sum;
    }
    // Six digits are enough, as 512 bytes of 255 add up to 130560, which is 377000 in octal. The
    // NUL takes the seventh byte and the eighth keeps its space.
    std::snprintf(reinterpret_cast<char*>(block.data() + 148), 7, "%06o", sum);
    return block;
}

std::vector<uint8_t> tar_of(std::vector<TarEntrySpec> const& specs, bool end_blocks = true) {
    std::vector<uint8_t> archive;
    for (TarEntrySpec const& spec : specs) {
        std::vector<uint8_t> const header = header_of(spec);
        archive.insert(archive.end(), header.begin(), header.end());
        archive.insert(archive.end(), spec.content.begin(), spec.content.end());
        // Pads to the next whole block: a first entry of 513 bytes ends at 512 + 513 = 1025 and is
        // filled to 1536. An already aligned size does not grow.
        archive.resize((archive.size() + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize, 0);
    }
    // Two blocks of zeros mark the end of a tar archive.
    if (end_blocks) {
        archive.resize(archive.size() + 2 * kTarBlockSize, 0);
    }
    return archive;
}

std::string text_of(FileContent const& entry) { return std::string(entry.data.begin(), entry.data.end()); }

std::vector<std::string> names_of(std::vector<FileContent> const& entries) {
    std::vector<std::string> names;
    for (FileContent const& entry : entries) {
        names.push_back(entry.path);
    }
    return names;
}

std::vector<uint8_t> gzip_of(std::vector<uint8_t> const& bytes) {
    std::vector<uint8_t> packed;
    // The `ASSERT_` macros return without a value and so cannot be used in a function that returns
    // a vector.
    EXPECT_TRUE(
        Compression::deflate(BinaryView{bytes.size(), bytes.data()}, &packed, 6, Compression::kGzipWindowBits, 0));
    return packed;
}

TEST(TarArchive, lists_files_and_directories_with_their_contents) {
    std::vector<FileContent> const entries = parse_archive(tar_of({
        {"docs", "", '5'},
        {"docs/readme.txt", "hello"},
        {"data.bin", std::string(513, 'x')},
        {"empty", ""},
    }));
    // Stops the test when the count is wrong, before the entries are indexed. The directory was
    // written as "docs" and is listed with a slash added.
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"docs/", "docs/readme.txt", "data.bin", "empty"}));
    EXPECT_EQ(entries[0].flags, kFileContentDirectory);
    EXPECT_TRUE(entries[0].data.empty());
    EXPECT_EQ(entries[1].flags, 0u);
    EXPECT_EQ(text_of(entries[1]), "hello");
    EXPECT_EQ(entries[1].size, 5u);
    EXPECT_EQ(entries[2].size, 513u);
    EXPECT_EQ(text_of(entries[2]), std::string(513, 'x'));
    EXPECT_EQ(entries[3].size, 0u);
    for (FileContent const& entry : entries) {
        EXPECT_EQ(entry.modified, 0);
        EXPECT_EQ(entry.attributes, 0u);
    }
}

TEST(TarArchive, entry_offsets_round_up_to_whole_blocks) {
    struct Case {
        std::size_t size;
        uint64_t next;
    };
    // The expected offset is one header block plus the content rounded up to whole blocks: 513
    // bytes take 512 + 1024 = 1536, and an empty file just 512.
    for (Case const c : {Case{0, 512}, Case{1, 1024}, Case{512, 1024}, Case{513, 1536}}) {
        std::vector<uint8_t> const archive = tar_of({{"f", std::string(c.size, 'a')}});
        FileContent entry;
        EXPECT_EQ(read_tar_entry(archive.data(), archive.data() + archive.size(), entry), c.next) << c.size;
        EXPECT_EQ(entry.size, c.size);
    }
    // A directory name that already ends with '/' keeps its one slash.
    std::vector<uint8_t> const archive = tar_of({{"dir/", "", '5'}});
    FileContent entry;
    read_tar_entry(archive.data(), archive.data() + archive.size(), entry);
    EXPECT_EQ(entry.path, "dir/");
}

TEST(TarArchive, pax_headers_are_skipped_and_damage_ends_the_list) {
    // The extended header carries content of its own, which must be stepped over together with its
    // header to reach "a.txt".
    EXPECT_EQ(names_of(parse_archive(tar_of({{"././@PaxHeader", "30 mtime=1700000000.1\n", 'x'}, {"a.txt", "a"}}))),
              std::vector<std::string>{"a.txt"});
    // A truncated content and a missing end block: the entries before the damage stay.
    std::vector<uint8_t> truncated = tar_of({{"a.txt", "a"}, {"b.txt", std::string(2000, 'b')}}, false);
    // The archive is 3584 bytes long, with the content of "b.txt" starting at 1536. Cutting 600
    // removes more than its 48 bytes of padding, so only 1448 of the 2000 bytes are left.
    truncated.resize(truncated.size() - 600);
    EXPECT_EQ(names_of(parse_archive(truncated)), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(parse_archive({}).empty());
    EXPECT_TRUE(parse_archive(std::vector<uint8_t>(100, 0)).empty());
}

TEST(TarArchive, hostile_entries_are_refused) {
    struct Case {
        char const* what;
        TarEntrySpec entry;
    };
    // Only one row asks for a bad checksum; the others have a correct one, so that they are
    // refused for their names. The name with a NUL needs its `s` suffix, or it would be just "x".
    Case const cases[] = {
        {"parent step", {"../x", "evil"}},
        {"parent step inside", {"a/../../x", "evil"}},
        {"parent step at the end", {"a/..", "", '5'}},
        {"absolute", {"/abs", "evil"}},
        // An empty directory name would be listed as "/", the root.
        {"empty name", {"", "evil"}},
        {"empty directory name", {"", "", '5'}},
        {"backslash", {"a\\b", "evil"}},
        {"hidden parent step behind a backslash", {"..\\x", "evil"}},
        {"bytes after the NUL", {"x\0/../../etc/passwd"s, "evil"}},
        {"bad checksum", {"fine.txt", "evil", '0', "", true}},
        {"link leaving the tree", {"../link", "", '2', "/etc/passwd"}},
        {"hard link leaving the tree", {"/hard", "", '1', "etc/passwd"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FileContent> const entries = parse_archive(tar_of({{"good.txt", "good"}, c.entry, {"after", "z"}}));
        // "after" is well formed but missing as well, because a refused entry ends the listing
        // instead of being passed over.
        EXPECT_EQ(names_of(entries), std::vector<std::string>{"good.txt"});
    }
}

TEST(TarArchive, links_are_listed_as_plain_records_and_never_followed) {
    std::vector<FileContent> const entries =
        parse_archive(tar_of({{"link", "", '2', "/etc/passwd"}, {"hard", "", '1', "link"}}));
    // The absolute link target does not get the entry refused; it is listed under its own name,
    // without data or flags.
    ASSERT_EQ(names_of(entries), (std::vector<std::string>{"link", "hard"}));
    EXPECT_TRUE(entries[0].data.empty());
    EXPECT_EQ(entries[0].flags, 0u);
}

TEST(TarArchive, reads_plain_and_gzip_files) {
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    std::vector<uint8_t> const archive = tar_of({{"b.txt", "bee"}, {"sub/a.txt", "ay"}});
    ASSERT_TRUE(write_file(archive, scratch / "plain.tar", kModeWrite));
    ASSERT_TRUE(write_file(gzip_of(archive), scratch / "OrvixSrv.dat", kModeWrite));

    // Unpacking is chosen by the flag and not by the file extension, which is why the packed file
    // is called ".dat". Both pairs deduce to the same type, as the braced list requires.
    for (auto [name, gzip] : {std::pair{"plain.tar", false}, std::pair{"OrvixSrv.dat", true}}) {
        SCOPED_TRACE(name);
        std::vector<FileContent> entries = read_archive(scratch / name, gzip);
        ASSERT_EQ(names_of(entries), (std::vector<std::string>{"b.txt", "sub/a.txt"}));
        EXPECT_EQ(text_of(entries[0]), "bee");
        sort_by_file_name(entries);
        // The order follows the last path component, so "a.txt" in "sub" comes before "b.txt".
        // Comparing whole paths would give the reverse.
        EXPECT_EQ(names_of(entries), (std::vector<std::string>{"sub/a.txt", "b.txt"}));
    }
    EXPECT_TRUE(read_archive(scratch / "missing.tar", false).empty());
    EXPECT_TRUE(read_archive(scratch / "missing.tar", true).empty());
    // A damaged gzip stream gives what its partial output holds.
    std::vector<uint8_t> packed = gzip_of(tar_of({{"a", std::string(4000, 'a')}, {"b", "b"}}));
    // Removes the gzip trailer, which is eight bytes of checksum and length. The compressed data
    // itself is complete, so both entries can still be read.
    packed.resize(packed.size() - 8);
    ASSERT_TRUE(write_file(packed, scratch / "cut.tgz", kModeWrite));
    EXPECT_EQ(names_of(read_archive(scratch / "cut.tgz", true)), (std::vector<std::string>{"a", "b"}));
}

TEST(TarArchive, gzip_bomb_is_refused_whole_and_nothing_is_written) {
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    std::string const target = scratch / "target";
    std::filesystem::create_directory(target);
    std::vector<uint8_t> const archive =
        tar_of({{"small.txt", "ok"}, {"../x", "evil"}, {"zeros", std::string(4 << 20, '\0')}});
    std::vector<uint8_t> const packed = gzip_of(archive);
    // Makes sure that the packed file really is tiny against the more than 4 MiB it unpacks to.
    ASSERT_LT(packed.size(), 64u * 1024);
    ASSERT_TRUE(write_file(packed, target + "/bomb.tgz", kModeWrite));

    EXPECT_TRUE(read_archive(target + "/bomb.tgz", true, 1 << 20).empty());
    // One byte under the unpacked size is already too little, and not even "small.txt", which
    // would fit, is listed.
    EXPECT_TRUE(read_archive(target + "/bomb.tgz", true, archive.size() - 1).empty());
    // At exactly its size it is read, up to the hostile name.
    EXPECT_EQ(names_of(read_archive(target + "/bomb.tgz", true, archive.size())),
              std::vector<std::string>{"small.txt"});

    std::vector<std::string> present;
    for (auto const& item : std::filesystem::recursive_directory_iterator(scratch.path())) {
        present.push_back(std::filesystem::relative(item.path(), scratch.path()).string());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    // Only the directory and the archive made above may be present.
    std::sort(present.begin(), present.end());
    EXPECT_EQ(present, (std::vector<std::string>{"target", "target/bomb.tgz"}));
}

}  // namespace
}  // namespace OrvixSrv::File
