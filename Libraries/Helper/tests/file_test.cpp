/*
 * Exercises the file helpers on real files in a scratch directory: opening, writing, deleting,
 * classifying and reading, plus two plain tests for text and errno handling. Contents are set up
 * and checked with standard streams, so a fault in a helper cannot hide itself. Failures are told
 * apart through errno, which last_error_value turns into an ErrorValue, so that check has to
 * follow the failing call closely. Cases of denied access go through run_unprivileged, whose check
 * returns a text instead of using test macros, since it may run in a forked child. Deletion tests
 * install a counting file system for the rest of their scope.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Helper/file.h"
#include "Helper/file_system.h"
#include "Helper/path_text.h"
#include "faulty_file_system.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr uid_t kUnprivilegedId = 65534;

// A file that cannot be opened also gives an empty string, so empty contents alone do not prove
// that a file exists.
std::string contents_of(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a helper looks at it.
void put(std::string const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Permission checks do not apply to root, so as root the check runs in a child process that has given up
// its privileges. The check returns "" when it holds, else what failed.
std::string run_unprivileged(std::function<std::string()> const& check) {
    if (::geteuid() != 0) {
        return check();
    }
    // The pipe carries the failure text back, because a forked child's changes to memory do not
    // reach the parent. It has to exist before the fork so that both processes hold its ends.
    int channel[2];
    if (::pipe(channel) != 0) {
        return "pipe failed";
    }
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        // Preset so that a failed privilege drop is reported as a failure and not taken for a
        // check that held.
        std::string failure = "cannot drop privileges";
        // The group goes first: once the user id is unprivileged, the process may no longer change
        // its group.
        if (::setgid(kUnprivilegedId) == 0 && ::setuid(kUnprivilegedId) == 0) {
            failure = check();
        }
        // An empty text writes 0 bytes, which equals its size, so a check that holds exits with 0.
        // _exit ends the child at once, without running exit handlers or flushing stream buffers
        // inherited from the parent.
        ssize_t const written = ::write(channel[1], failure.data(), failure.size());
        ::_exit(written == static_cast<ssize_t>(failure.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string failure;
    char buffer[256];
    ssize_t got;
    // Reading ends when the last write end is closed, which is why the parent closed its own copy
    // first; otherwise this loop would keep waiting. Draining before waitpid also keeps a child
    // with a long text from blocking on a full pipe while the parent waits for it.
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0) {
        failure.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashed or could not write its whole text must not pass for one that returned
    // an empty string, so an abnormal end gives a non-empty result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child failed: " + failure;
    }
    return failure;
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running on an invalid scratch directory.
        ASSERT_TRUE(scratch_.valid());
        // An unprivileged child must reach the files below.
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    std::string path(std::string const& name) const { return combine(root_, name); }

    testing::ScratchDirectory const scratch_;
    // Members are initialized in declaration order, so this has to stay below scratch_, from which
    // it takes its value.
    std::string const root_ = scratch_.path();
};

TEST_F(FileTest, write_creates_or_truncates_and_append_writes_at_end) {
    std::string const target = path("a.txt");
    ASSERT_TRUE(write_file("hello world"s, target, kModeWrite));
    EXPECT_EQ(contents_of(target), "hello world");
    ASSERT_TRUE(write_file("hi"s, target, kModeWrite));
    EXPECT_EQ(contents_of(target), "hi");
    // Writing nothing still truncates: "hi" has to be gone while the file itself stays.
    ASSERT_TRUE(write_file(""s, target, kModeWrite));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(contents_of(target), "");

    std::string const log = path("log.txt");
    // Append mode also creates a missing file. The three appends build up "ab", "abcd" and
    // "abcdef", the last one through an open handle.
    ASSERT_TRUE(write_file(std::vector<uint8_t>{'a', 'b'}, log, kModeAppend));
    ASSERT_TRUE(write_file("cd"s, log, kModeAppend));
    FileHandle const handle = open(log, kModeAppend, kShareRead);
    ASSERT_NE(handle, kNullHandle);
    EXPECT_TRUE(write_all(handle, 2, "ef"));
    // Zero bytes succeed even without a buffer, while a null handle fails below although there is
    // data to write.
    EXPECT_TRUE(write_all(handle, 0, nullptr));
    close(handle);
    EXPECT_EQ(contents_of(log), "abcdef");
    EXPECT_FALSE(write_all(kNullHandle, 1, "x"));
}

TEST_F(FileTest, file_that_cannot_be_opened_for_writing_is_kept) {
    std::string const shared = path("shared");
    fs::create_directory(shared);
    // A writable directory would let the child delete and recreate the file, so the test notices a
    // helper that removes a file it could not open.
    fs::permissions(shared, fs::perms::all);
    std::string const kept = combine(shared, "kept.txt");
    put(kept, "precious");
    fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    std::string const failure = run_unprivileged([&]() -> std::string {
        for (int32_t const mode : {kModeWrite, kModeAppend}) {
            // Cleared so that the error checked below comes from this open and not from the
            // previous round.
            errno = 0;
            if (open(kept, mode, kShareRead) != kNullHandle) {
                return "opened for mode " + std::to_string(mode);
            }
            if (last_error_value(ErrorValue::FILESYSTEM) != ErrorValue::INSUFFICIENT_ACCESS) {
                return "error is not INSUFFICIENT_ACCESS";
            }
            if (write_file("x"s, kept, mode)) {
                return "write_file succeeded";
            }
        }
        return "";
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(contents_of(kept), "precious");

    // A directory in the way of a written file stays too.
    std::string const directory = path("dir");
    fs::create_directory(directory);
    EXPECT_EQ(open(directory, kModeWrite, kShareRead), kNullHandle);
    EXPECT_FALSE(write_file("x"s, directory, kModeAppend));
    EXPECT_TRUE(fs::is_directory(directory));
}

TEST_F(FileTest, read_mode_opens_only_existing_files) {
    std::string const file = path("f");
    put(file, "abc");
    FileHandle const handle = open(file, kModeRead, kShareRead);
    ASSERT_NE(handle, kNullHandle);
    EXPECT_EQ(file_size(handle), 3);
    close(handle);
    EXPECT_TRUE(is_readable(file));

    errno = 0;
    EXPECT_EQ(open(path("missing"), kModeRead, kShareRead), kNullHandle);
    EXPECT_EQ(last_error_value(ErrorValue::FILESYSTEM), ErrorValue::FILE_NOT_FOUND);
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_FALSE(is_readable(path("missing")));

    // The system itself would let a directory be opened for reading, so the refusal has to come
    // from the helper. The general value expected next is the fallback passed in, which shows that
    // errno no longer holds the ENOENT of the missing file.
    EXPECT_EQ(open(root_, kModeRead, kShareRead), kNullHandle);
    EXPECT_EQ(last_error_value(ErrorValue::FILESYSTEM), ErrorValue::FILESYSTEM);
    EXPECT_FALSE(is_readable(root_));

    // The system would stop at the NUL and open "f".
    EXPECT_EQ(open(file + "\0.txt"s, kModeRead, kShareRead), kNullHandle);
    // Cut off at the NUL, this path would name "f", and write mode would replace "abc" with "x".
    EXPECT_FALSE(write_file("x"s, file + "\0.txt"s, kModeWrite));
    EXPECT_EQ(contents_of(file), "abc");

    EXPECT_EQ(file_size(kNullHandle), -1);
}

TEST_F(FileTest, long_path_is_full_and_bounded) {
    // Doubled slashes and "." components vanish, a trailing slash is kept, and ".." at the root
    // stays at the root.
    EXPECT_EQ(long_path("/x/../y"), "/y");
    EXPECT_EQ(long_path("/x/./y//z/"), "/x/y/z/");
    EXPECT_EQ(long_path("/.."), "/");
    // An empty path stays empty and does not become the working directory, unlike with
    // make_absolute below.
    EXPECT_EQ(long_path(""), "");
    std::string const cwd = make_absolute("");
    EXPECT_EQ(long_path("a\\b"), combine(cwd, "a/b"));

    // One slash plus kMaxFullPathLength - 1 letters makes exactly kMaxFullPathLength characters,
    // one more than allowed. With a limit of 10, a slash and nine letters would fail, while the
    // first nine characters of that path would pass.
    std::string const too_long = "/" + std::string(kMaxFullPathLength - 1, 'a');
    EXPECT_EQ(long_path(too_long), "");
    // Without its slash the path is short enough by itself but relative; the working directory put
    // in front takes it over the limit again.
    EXPECT_EQ(long_path(too_long.substr(1)), "");
    EXPECT_EQ(long_path(too_long.substr(0, kMaxFullPathLength - 1)), too_long.substr(0, kMaxFullPathLength - 1));
    EXPECT_EQ(open(too_long, kModeRead, kShareRead), kNullHandle);
}

TEST_F(FileTest, delete_removes_files_and_links_not_their_targets) {
    std::string const file = path("f");
    put(file, "x");
    std::string const link = path("link");
    fs::create_symlink(file, link);
    EXPECT_TRUE(delete_file(link, 0));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(delete_file(file, 0));
    EXPECT_FALSE(fs::exists(file));

    // The attempts are counted through the file system rather than timed, which a busy machine would fail.
    auto const counting = std::make_shared<testing::FaultyFileSystem>(0, 0);
    // Deletions go through the counter from here to the end of the test. The two above are not
    // counted, so the missing file accounts for the single unlink.
    ScopedFileSystem const scope(counting);
    // Passed by reference and lowered as retries are spent, so an untouched 3 shows that ENOENT
    // ends the attempts at once.
    int32_t retries = 3;
    int error = 0;
    EXPECT_FALSE(delete_file(file, retries, error));
    EXPECT_EQ(counting->unlinks(), 1) << "a missing file is not retried";
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(retries, 3) << "a missing file is not retried";
}

TEST_F(FileTest, delete_retries_denied_deletion_with_shared_count) {
    std::string const locked = path("locked");
    fs::create_directory(locked);
    std::string const first = combine(locked, "first");
    std::string const second = combine(locked, "second");
    put(first, "x");
    put(second, "x");
    // Removing a file needs write permission on its directory, not on the file, so taking that
    // away makes both deletions fail.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

    // Attempts are counted through the file system rather than timed, so a busy machine cannot fail it; only
    // the lower bound of the retry delays is timed, which a slow machine can only lengthen.
    auto const counting = std::make_shared<testing::FaultyFileSystem>(0, 0);
    ScopedFileSystem const scope(counting);
    // The file system scope is installed before the fork, so a child inherits it. The counts are
    // compared inside the check because a child counts in its own copy of memory, which the parent
    // does not see.
    std::string const failure = run_unprivileged([&]() -> std::string {
        if (delete_file(first, 0)) {
            return "deleted without permission";
        }
        if (counting->unlinks() != 1) {
            return "a count of 0 retried";
        }
        int32_t shared = 3;
        int error = 0;
        auto const retried = std::chrono::steady_clock::now();
        if (delete_file(first, shared, error) || error != EACCES) {
            return "unexpected result or error " + std::to_string(error);
        }
        // One attempt from the call with count 0, then a first attempt and three retries here,
        // make 1 + 4 = 5. The floor of 30 ms asks for delays of at least 10 ms on average.
        if (counting->unlinks() != 1 + 4 ||
            std::chrono::steady_clock::now() - retried < std::chrono::milliseconds(30)) {
            // Taking off the two first attempts leaves the retries, which would be 5 - 2 = 3 in
            // the expected case.
            return "not three retries: " + std::to_string(counting->unlinks() - 2);
        }
        if (shared != 0) {
            return "count not used up: " + std::to_string(shared);
        }
        // The used-up count gives the next deletion of the tree a single attempt.
        if (delete_file(second, shared, error) || counting->unlinks() != 1 + 4 + 1) {
            return "second deletion retried";
        }
        return "";
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(FileTest, path_type_follows_links_and_counts_dangling_ones_as_files) {
    std::string const file = path("f");
    put(file, "x");
    std::string const directory = path("d");
    fs::create_directory(directory);
    fs::create_directory_symlink(directory, path("dir_link"));
    fs::create_symlink(path("nothing"), path("dangling"));

    struct TypeCase {
        std::string path;
        PathType type;
        bool directory_exists;
    };
    // The last path ends in a NUL. A system call would see only the directory name before it, so
    // None shows that such a path is refused and not shortened.
    std::vector<TypeCase> const cases = {
        {file, PathType::File, false},
        {directory, PathType::Directory, true},
        {path("dir_link"), PathType::Directory, true},
        {path("dangling"), PathType::File, false},
        {path("nothing"), PathType::None, false},
        {directory + "\0"s, PathType::None, false},
    };
    for (TypeCase const& c : cases) {
        EXPECT_EQ(path_type(c.path), c.type) << c.path;
        EXPECT_EQ(is_file(c.path), c.type == PathType::File) << c.path;
        EXPECT_EQ(is_directory(c.path), c.type == PathType::Directory) << c.path;
        EXPECT_EQ(directory_exists(c.path), c.directory_exists) << c.path;
    }
}

TEST_F(FileTest, file_info_reports_time_size_and_kind) {
    // A missing entry is recognized by its kind, since a size or time of zero could also belong to
    // a real file.
    FileInfo const missing = file_info(path("missing"));
    EXPECT_EQ(missing.modified, 0);
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.attributes, 0u);
    EXPECT_EQ(missing.kind, kKindMissing);

    std::string const file = path("f");
    put(file, "hello");
    // The entries are the access and the modification time. A fixed time makes the comparison
    // exact, in whole seconds since the epoch.
    timespec const times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    FileInfo const plain = file_info(file);
    EXPECT_EQ(plain.modified, 1700000000);
    EXPECT_EQ(plain.size, 5u);
    EXPECT_EQ(plain.attributes, kAttributeNormal);
    EXPECT_EQ(plain.kind, 0u);

    std::string const link = path("link");
    fs::create_symlink(file, link);
    // For a link the attributes describe the link itself while the size is the target's: 5 for
    // "hello", not the length of the path stored in the link.
    EXPECT_EQ(file_info(link).attributes, kAttributeLink);
    EXPECT_EQ(file_info(link).size, 5u);

    std::string const directory = path("ro");
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
    FileInfo const read_only = file_info(directory);
    // Kind and attributes express the same facts in separate sets of bits. A directory's size is
    // given as 0, whatever the file system stores for it.
    EXPECT_EQ(read_only.kind, kKindDirectory | kKindReadOnly);
    EXPECT_EQ(read_only.attributes, kAttributeDirectory | kAttributeReadOnly);
    EXPECT_EQ(read_only.size, 0u);

    // The owner's write bit decides, whatever the group and the others may do.
    std::string const shared = path("shared");
    put(shared, "x");
    // This is mode 0462. Asking the system for access instead would give an answer that depends on
    // who runs the test, since root may write regardless of the bits.
    fs::permissions(shared,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::group_write | fs::perms::others_write);
    EXPECT_EQ(file_info(shared).kind, kKindReadOnly);
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(file_info(shared).kind, 0u);
}

TEST_F(FileTest, read_into_string_reads_from_position_up_to_maximum) {
    std::string const file = path("f");
    put(file, "0123456789");
    FileHandle const handle = open(file, kModeRead, kShareRead);
    ASSERT_NE(handle, kNullHandle);
    std::string text;
    // Each read starts at the handle's position and moves it: from 2, three bytes give "234" and
    // leave 5, the next read takes "56789" up to 10, and a read exactly at the end succeeds with
    // an empty string.
    ASSERT_EQ(::lseek(handle, 2, SEEK_SET), 2);
    EXPECT_TRUE(read_into_string(handle, text, 3));
    EXPECT_EQ(text, "234");
    EXPECT_TRUE(read_into_string(handle, text, 100));
    EXPECT_EQ(text, "56789");
    EXPECT_TRUE(read_into_string(handle, text, 100));
    EXPECT_EQ(text, "");
    // Position 20 lies beyond the 10 bytes of the file, which is a failure, unlike standing
    // exactly at the end.
    ASSERT_EQ(::lseek(handle, 20, SEEK_SET), 20);
    EXPECT_FALSE(read_into_string(handle, text, 100));
    close(handle);
    EXPECT_FALSE(read_into_string(kNullHandle, text, 100));
}

TEST_F(FileTest, read_text_file_strips_bom_and_refuses_oversized_files) {
    // Starts non-empty so that an empty result proves the old text was replaced.
    std::string text = "stale";
    std::string const bom_only = path("bom");
    put(bom_only, "\xEF\xBB\xBF");
    EXPECT_TRUE(read_text_file(text, bom_only));
    EXPECT_EQ(text, "");

    std::string const with_bom = path("text");
    put(with_bom, "\xEF\xBB\xBF{\"a\":1}");
    EXPECT_TRUE(read_text_file(text, with_bom));
    EXPECT_EQ(text, "{\"a\":1}");

    errno = 0;
    EXPECT_FALSE(read_text_file(text, path("missing")));
    EXPECT_EQ(last_error_value(ErrorValue::FILESYSTEM), ErrorValue::FILE_NOT_FOUND);

    // Sparse files: no disk space is used.
    std::string const at_limit = path("at_limit");
    std::string const over_limit = path("over_limit");
    put(at_limit, "");
    put(over_limit, "");
    // The limit is inclusive: this size is read in full, and one byte more is refused.
    fs::resize_file(at_limit, kMaxTextFileSize);
    fs::resize_file(over_limit, kMaxTextFileSize + 1);
    EXPECT_TRUE(read_text_file(text, at_limit));
    EXPECT_EQ(text.size(), kMaxTextFileSize);
    // Drops the text of the largest allowed size and asks for its memory back before the next
    // read.
    text.clear();
    text.shrink_to_fit();
    EXPECT_FALSE(read_text_file(text, over_limit));
    // EFBIG has no ErrorValue of its own, so last_error_value returns the fallback it is given.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(last_error_value(ErrorValue::FILESYSTEM), ErrorValue::FILESYSTEM);
}

TEST(FileTextTest, strip_utf8_bom_removes_only_a_leading_mark) {
    struct BomCase {
        std::string input;
        std::string expected;
    };
    // The first literal is split because an "a" directly after \xBF would be read as another hex
    // digit. An incomplete mark stays, and of two marks only the first goes.
    std::vector<BomCase> const cases = {
        {"\xEF\xBB\xBF"
         "a",
         "a"},
        {"\xEF\xBB", "\xEF\xBB"},
        {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"", ""},
        {"\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
    };
    for (BomCase const& c : cases) {
        std::string text = c.input;
        strip_utf8_bom(text);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(FileTextTest, last_error_value_maps_errno) {
    struct ErrnoCase {
        int error;
        ErrorValue expected;
    };
    // EIO represents the errors without a mapping. They return the fallback, a value that no
    // mapped row expects, so the two outcomes cannot be confused.
    std::vector<ErrnoCase> const cases = {
        {ENOENT, ErrorValue::FILE_NOT_FOUND},      {EACCES, ErrorValue::INSUFFICIENT_ACCESS},
        {EPERM, ErrorValue::INSUFFICIENT_ACCESS},  {EROFS, ErrorValue::INSUFFICIENT_ACCESS},
        {EBUSY, ErrorValue::FILE_IN_USE},          {ETXTBSY, ErrorValue::FILE_IN_USE},
        {EIO, ErrorValue::STORAGE_FILE_NOT_FOUND},
    };
    for (ErrnoCase const& c : cases) {
        errno = c.error;
        EXPECT_EQ(last_error_value(ErrorValue::STORAGE_FILE_NOT_FOUND), c.expected) << c.error;
    }
}

}  // namespace
}  // namespace OrvixSrv::File
