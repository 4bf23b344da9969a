// The pieces of the diagnostics files: the append-only file, the tar archive with its version 7 headers,
// written plain or gzip-compressed (read back by Python's gzip and tarfile), and the connection line of a
// server socket or session message.

#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "diagnostics_record.h"
#include "logger/append_file.h"
#include "logger_fixture.h"
#include "scratch_directory.h"
#include "tar_archive_writer.h"

namespace OrvixSrv::Testing {
namespace {

using SqliteLogger::AppendFile;
using SqliteLogger::TarArchive;

using File::testing::file_text;
using File::testing::put_file;

std::string header_field(std::vector<uint8_t> const& bytes, std::size_t offset, std::size_t length) {
    // The explicit length keeps zero bytes in the text, so terminators and padding take part in
    // the comparisons. The caller has to keep offset plus length inside the archive.
    return std::string(reinterpret_cast<char const*>(bytes.data()) + offset, length);
}

std::string sha256_hex(std::string const& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(data.data()), data.size(), digest);
    std::string hex;
    // Two hex digits and the terminating 0 that snprintf adds.
    char byte[3];
    for (unsigned char const value : digest) {
        std::snprintf(byte, sizeof byte, "%02x", value);
        hex += byte;
    }
    return hex;
}

TEST(TarArchiveTest, entries_are_a_header_and_the_content_padded_to_whole_blocks) {
    struct Case {
        std::size_t content;
        std::size_t archived;
    };
    // 600 bytes spill into a second block, so 512 + 1024 = 1536. 512 bytes fill one block and get
    // no padding, an empty content leaves the header alone, and a single byte still costs a whole
    // block.
    for (Case const& c : {Case{600, 1536}, Case{512, 1024}, Case{0, 512}, Case{1, 1024}}) {
        TarArchive archive;
        std::vector<uint8_t> const content(c.content, 'x');
        ASSERT_TRUE(archive.add_entry(content, "a.yaml")) << c.content;
        std::vector<uint8_t> const& bytes = archive.bytes();
        // A wrong size has to end the test here: the iterators below step to byte 512 plus the
        // content length and would leave a shorter vector.
        ASSERT_EQ(bytes.size(), c.archived) << c.content;
        EXPECT_EQ(archive.entries(), 1u);
        EXPECT_TRUE(std::equal(content.begin(), content.end(), bytes.begin() + 512)) << c.content;
        EXPECT_TRUE(std::all_of(bytes.begin() + 512 + c.content, bytes.end(), [](uint8_t b) { return b == 0; }));

        char size[12];
        // Eleven octal digits and a 0 fill the 12-byte size field: 600 becomes 00000001130.
        std::snprintf(size, sizeof size, "%011zo", c.content);
        EXPECT_EQ(header_field(bytes, 124, 12), std::string(size) + '\0');
        // All eight bytes of the mode are digits, with no terminating 0: octal 100000 for a
        // regular file plus permissions 777.
        EXPECT_EQ(header_field(bytes, 100, 8), "00100777");
        // User and group id are adjacent fields of eight bytes each, read here in one piece.
        EXPECT_EQ(header_field(bytes, 108, 16), "0000000000000000");
        // The last byte of the 12-byte modification time, which ends in a 0 where the mode and the
        // ids do not.
        EXPECT_EQ(bytes[147], 0);
        EXPECT_EQ(bytes[156], '0');
        // The checksum: every header byte with its own field read as blanks.
        unsigned sum = 0;
        // The checksum field cannot contain its own sum, so its eight bytes count as blanks, 8 *
        // 32 = 256 in total.
        for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : bytes[i];
        // Nine bytes: eight octal digits that fill the whole field, and the 0 that only snprintf
        // needs.
        char checksum[9];
        std::snprintf(checksum, sizeof checksum, "%08o", sum);
        EXPECT_EQ(header_field(bytes, 148, 8), checksum);
        EXPECT_TRUE(std::all_of(bytes.begin() + 157, bytes.begin() + 512, [](uint8_t b) { return b == 0; }));
    }
}

TEST(TarArchiveTest, names_longer_than_99_bytes_are_refused_whole) {
    TarArchive archive;
    // A name of 100 bytes would fill the name field and leave no room for its 0. The refusal comes
    // before anything is appended, so the archive stays empty and the next entry starts at byte 0.
    EXPECT_FALSE(archive.add_entry({1, 2, 3}, std::string(100, 'n')));
    EXPECT_TRUE(archive.bytes().empty());
    EXPECT_EQ(archive.entries(), 0u);
    ASSERT_TRUE(archive.add_entry({1, 2, 3}, std::string(99, 'n')));
    EXPECT_EQ(header_field(archive.bytes(), 0, 100), std::string(99, 'n') + '\0');
}

TEST(TarArchiveTest, written_archives_end_with_two_empty_blocks_and_read_back_with_python) {
    ScratchDirectory scratch;
    std::string content;
    for (int i = 0; i < 600; ++i) content += static_cast<char>('a' + i % 26);
    std::filesystem::create_directory(scratch.file("logs"));
    put_file(scratch.file("logs/a.yaml"), content);

    TarArchive plain;
    ASSERT_TRUE(plain.add_file(scratch.file("logs/a.yaml"), scratch.file("logs")));
    ASSERT_TRUE(plain.write_to_file(scratch.file("a.tar"), false));
    // 512 for the header, 1024 for the padded 600 bytes and 1024 for the two closing blocks make
    // 2560.
    EXPECT_EQ(std::filesystem::file_size(scratch.file("a.tar")), 2560u);
    // Seven bytes take in the 0 after the six of the name, so a longer name would not pass.
    EXPECT_EQ(header_field(plain.bytes(), 0, 7), std::string("a.yaml") + '\0');

    // A target already there is replaced whole.
    put_file(scratch.file("a.tar.gz"), std::string(10000, 'z'));
    TarArchive compressed;
    ASSERT_TRUE(compressed.add_file(scratch.file("logs/a.yaml"), scratch.file("logs")));
    ASSERT_TRUE(compressed.write_to_file(scratch.file("a.tar.gz"), true));
    // The skip leaves the test at this point: the plain archive has been checked by then, but the
    // empty file's archive below is not.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    // The inflated size equals that of the plain archive, and the digest shows that the 600 bytes
    // came back unaltered.
    EXPECT_EQ(python_reads(scratch.file("a.tar.gz")),
              "inflated 2560\na.yaml 600 100777 True " + sha256_hex(content) + "\n");

    TarArchive empty;
    put_file(scratch.file("logs/empty.yaml"), "");
    ASSERT_TRUE(empty.add_file(scratch.file("logs/empty.yaml"), scratch.file("logs")));
    // Before it is written the archive holds the header alone; the closing blocks bring it to the
    // 1536 bytes that Python inflates.
    EXPECT_EQ(empty.bytes().size(), 512u);
    ASSERT_TRUE(empty.write_to_file(scratch.file("empty.tar.gz"), true));
    EXPECT_EQ(python_reads(scratch.file("empty.tar.gz")),
              "inflated 1536\nempty.yaml 0 100777 True " + sha256_hex("") + "\n");
}

TEST(TarArchiveTest, entry_names_lose_the_base_directory_only_at_the_front) {
    ScratchDirectory scratch;
    std::filesystem::create_directory(scratch.file("logs"));
    put_file(scratch.file("logs/a.yaml"), "x");
    struct Case {
        std::string base;
        std::string name;
    };
    // The base counts as a plain text prefix: "log" is cut out of "logs" and leaves "s/a.yaml", as
    // no '/' follows it. An empty base, or one that is not at the front, leaves the path whole, so
    // the scratch path with the file name has to stay within 99 bytes.
    for (Case const& c : {Case{scratch.file("logs"), "a.yaml"}, Case{scratch.file("logs/"), "a.yaml"},
                          Case{scratch.file("log"), "s/a.yaml"}, Case{"", scratch.file("logs/a.yaml")},
                          Case{"/elsewhere", scratch.file("logs/a.yaml")}}) {
        TarArchive archive;
        ASSERT_TRUE(archive.add_file(scratch.file("logs/a.yaml"), c.base)) << c.base;
        EXPECT_EQ(header_field(archive.bytes(), 0, c.name.size() + 1), c.name + '\0') << c.base;
    }
    TarArchive missing;
    EXPECT_FALSE(missing.add_file(scratch.file("logs/none.yaml"), scratch.file("logs")));
    EXPECT_TRUE(missing.bytes().empty());
    // The directory does not exist and is not made for the archive, so the target cannot be
    // opened.
    EXPECT_FALSE(missing.write_to_file(scratch.file("no/such/dir.tar.gz"), true));
}

TEST(AppendFileTest, texts_are_added_at_the_end_whether_kept_open_or_opened_per_write) {
    ScratchDirectory scratch;
    std::string const path = scratch.file("d.yaml");
    {
        AppendFile per_write(path, true);
        // An empty text succeeds without touching the disk, so it does not create the file either.
        EXPECT_TRUE(per_write.append(""));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(per_write.append("one\n"));
        EXPECT_FALSE(per_write.is_open());
    }
    {
        AppendFile kept(path, false);
        ASSERT_TRUE(kept.is_open());
        EXPECT_TRUE(kept.append("two\n"));
        // Another writer's text lands before the next one of ours, never under it.
        AppendFile other(path, true);
        EXPECT_TRUE(other.append("three\n"));
        EXPECT_TRUE(kept.append("four\n"));
        // The size is that of the file and not of this writer's own texts: 4 + 4 + 6 + 5 = 19,
        // with "one" and "three" from the other writers.
        EXPECT_EQ(kept.size(), 19);
        kept.close();
        EXPECT_EQ(kept.size(), -1);
        // A writer meant to stay open does not reopen its file once closed; the text is refused,
        // and the file read below lacks it.
        EXPECT_FALSE(kept.append("lost\n"));
    }
    EXPECT_EQ(file_text(path), "one\ntwo\nthree\nfour\n");
    // Only the file is created on demand, not its directory.
    AppendFile nowhere(scratch.file("missing/d.yaml"), false);
    EXPECT_FALSE(nowhere.is_open());
    EXPECT_FALSE(nowhere.append("x"));
}

TEST(ConnectionContextLineTest, server_socket_and_session_messages_name_their_connection) {
    struct Case {
        char const* domain;
        char const* name;
        Value one;
        Value two;
        std::string line;
    };
    // The domain must match exactly, as the last two rows show. SOCKET_ERROR_OPEN gives no line
    // although it shares the prefix and carries a host and a port. The port may be a number or a
    // text.
    Case const cases[] = {
        {"OrvixSrv", "SOCKET_ERROR_OPEN", Value("10.0.0.5"), Value(443), ""},
        {"OrvixSrv", "SOCKET_ACCEPT", Value("10.0.0.5"), Value(443), "host: '10.0.0.5:443'\n"},
        {"OrvixSrv", "SOCKET_ACCEPT", Value("::1"), Value("8080"), "host: '::1:8080'\n"},
        {"OrvixSrv", "SESSION_START", Value(7), Value(), "socket id: 7\n"},
        {"OrvixSrv", "SESSION_START", Value(-3), Value(), "socket id: -3\n"},
        {"OrvixSrv", "UPNP_NOTIFY", Value("x"), Value(1), ""},
        {"Plant", "SOCKET_ACCEPT", Value("10.0.0.5"), Value(443), ""},
        {"OrvixSrvX", "SESSION_START", Value(7), Value(), ""},
    };
    for (Case const& c : cases) {
        Message message;
        message.set_domain(c.domain);
        message.set_name(c.name);
        ObjectView const parameters = message.parameters().ensure_object();
        parameters.insert("1", c.one);
        // Null marks a case without a second parameter; the member is then left out and not stored
        // as null.
        if (c.two.type() != ValueType::Null) parameters.insert("2", c.two);
        EXPECT_EQ(SqliteLogger::connection_context_line(static_cast<ConstMessageView>(message)), c.line)
            << c.domain << " " << c.name;
    }
    // A view of no message at all gives an empty line as well.
    EXPECT_EQ(SqliteLogger::connection_context_line(ConstMessageView()), "");
}

}  // namespace
}  // namespace OrvixSrv::Testing
