// The error paths of the file code, walked with a file system that fails the Nth open, write, fsync or
// rename: every step of every write path fails in turn, and each time the failure must be reported with the
// injected error, the target must hold its old content whole (or not exist), and no temporary file may
// remain.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Helper/directory.h"
#include "Helper/file.h"
#include "Helper/file_buffer.h"
#include "Helper/file_system.h"
#include "Helper/tar_archive.h"
#include "faulty_file_system.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

using testing::FaultyFileSystem;
using testing::file_text;
using testing::put_file;
using testing::ScratchDirectory;
using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr int kInjectedErrors[] = {ENOSPC, EIO};
// Far more steps than any operation here takes; reaching it means the walk never ends.
constexpr int kStepLimit = 200;

// Every file below `root` with its content, by path relative to it.
std::map<std::string, std::string> tree_of(std::string const& root) {
    std::map<std::string, std::string> files;
    for (auto const& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            files[fs::relative(item.path(), root).string()] = file_text(item.path().string());
        }
    }
    return files;
}

struct StepOutcome {
    bool succeeded = false;
    int error = 0;
    bool fired = false;
};

// Runs `operation` with step `step` failing with `error`, and keeps the errno it left.
StepOutcome run_with_failure(int step, int error, std::function<bool()> const& operation) {
    auto faulty = std::make_shared<FaultyFileSystem>(step, error);
    StepOutcome outcome;
    {
        ScopedFileSystem const scope(faulty);
        errno = 0;
        outcome.succeeded = operation();
        outcome.error = errno;
    }
    outcome.fired = faulty->fired();
    return outcome;
}

// Fails each step in turn until the operation no longer reaches the failing step. `check` looks at the
// state after every run; the result is the number of steps that failed.
int walk_steps(int error, std::function<void()> const& reset, std::function<bool()> const& operation,
               std::function<void(StepOutcome const&)> const& check) {
    for (int step = 1; step < kStepLimit; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        reset();
        StepOutcome const outcome = run_with_failure(step, error, operation);
        check(outcome);
        if (!outcome.fired) {
            EXPECT_TRUE(outcome.succeeded);
            return step - 1;
        }
    }
    ADD_FAILURE() << "the operation never got past the failing step";
    return kStepLimit;
}

class FileFaultsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    std::string path(std::string const& relative) const { return scratch_ / relative; }

    ScratchDirectory scratch_;
};

// The target of a whole write holds the old text or the new one, never a part, and the directory holds
// nothing else: the fault walk fails the probe, the temporary file's open, its write, its fsync and the
// rename in turn.
TEST_F(FileFaultsTest, failed_write_keeps_the_old_file_whole_and_leaves_no_temporary) {
    std::string const target = path("settings.json");
    std::string const old_text = "{\"old\": true}";
    std::string const new_text = std::string(300000, 'n');
    for (int const error : kInjectedErrors) {
        SCOPED_TRACE(error);
        int const failed = walk_steps(
            error, [&] { put_file(target, old_text); }, [&] { return write_file(new_text, target, kModeWrite); },
            [&](StepOutcome const& outcome) {
                std::map<std::string, std::string> const files = tree_of(scratch_.path());
                ASSERT_EQ(files.size(), 1u);
                if (outcome.succeeded) {
                    EXPECT_EQ(files.at("settings.json"), new_text);
                    return;
                }
                EXPECT_EQ(outcome.error, error);
                EXPECT_EQ(files.at("settings.json"), old_text);
            });
        EXPECT_GE(failed, 5);
    }
}

TEST_F(FileFaultsTest, failed_write_of_a_new_file_leaves_no_file) {
    std::string const target = path("new.txt");
    walk_steps(
        EIO, [&] { fs::remove(target); }, [&] { return write_file("content"s, target, kModeWrite); },
        [&](StepOutcome const& outcome) {
            if (outcome.succeeded) {
                EXPECT_EQ(tree_of(scratch_.path()), (std::map<std::string, std::string>{{"new.txt", "content"}}));
                return;
            }
            EXPECT_EQ(outcome.error, EIO);
            // The error a caller reports for it: no special meaning, so the reader's own default.
            errno = outcome.error;
            EXPECT_EQ(last_error_value(ErrorValue::FILESYSTEM), ErrorValue::FILESYSTEM);
            EXPECT_TRUE(tree_of(scratch_.path()).empty());
        });
}

TEST_F(FileFaultsTest, failed_append_cuts_the_file_back_or_removes_the_new_one) {
    std::string const log = path("log.txt");
    for (bool const existing : {true, false}) {
        SCOPED_TRACE(existing ? "existing file" : "new file");
        walk_steps(
            ENOSPC,
            [&] {
                fs::remove(log);
                if (existing) {
                    put_file(log, "abc");
                }
            },
            [&] { return write_file("def"s, log, kModeAppend); },
            [&](StepOutcome const& outcome) {
                if (outcome.succeeded) {
                    EXPECT_EQ(file_text(log), existing ? "abcdef" : "def");
                    return;
                }
                EXPECT_EQ(outcome.error, ENOSPC);
                if (existing) {
                    EXPECT_EQ(file_text(log), "abc");
                } else {
                    EXPECT_FALSE(fs::exists(log));
                }
            });
    }
}

// A write through a link replaces the file the link names; the link, and the file's permission bits, stay.
TEST_F(FileFaultsTest, replacing_write_keeps_links_and_permission_bits) {
    std::string const real = path("real.txt");
    std::string const link = path("link.txt");
    put_file(real, "old");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    fs::create_symlink(real, link);

    ASSERT_TRUE(write_file("new"s, link, kModeWrite));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(file_text(real), "new");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
    // Nothing beside the file and its link: no temporary file left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch_.path()), fs::directory_iterator()), 2);
}

// A copy that fails part-way leaves what it already copied, but every file in the target is whole: the
// old one or the new one. The failure is reported with its error.
TEST_F(FileFaultsTest, failed_copy_leaves_every_target_file_whole) {
    std::map<std::string, std::string> const source_files{
        {"a.txt", "alpha new"}, {"sub/b.txt", std::string(300000, 'b')}, {"sub/c.txt", "gamma"}};
    std::map<std::string, std::string> const old_files{{"a.txt", "alpha old"}, {"sub/b.txt", "beta old"}};
    fs::create_directories(path("src/sub"));
    for (auto const& [name, text] : source_files) {
        put_file(path("src/" + name), text);
    }
    std::string const target = path("dst");
    for (int const error : kInjectedErrors) {
        SCOPED_TRACE(error);
        int copy_error = 0;
        walk_steps(
            error,
            [&] {
                fs::remove_all(target);
                fs::create_directories(target + "/sub");
                for (auto const& [name, text] : old_files) {
                    put_file(target + "/" + name, text);
                }
            },
            [&] {
                copy_error = 0;
                return copy_directory(path("src"), target, {}, copy_error);
            },
            [&](StepOutcome const& outcome) {
                std::map<std::string, std::string> const files = tree_of(target);
                for (auto const& [name, text] : files) {
                    SCOPED_TRACE(name);
                    ASSERT_EQ(source_files.count(name), 1u) << "a stray file";
                    bool const is_old = old_files.count(name) == 1 && old_files.at(name) == text;
                    EXPECT_TRUE(is_old || source_files.at(name) == text);
                }
                if (outcome.succeeded) {
                    EXPECT_EQ(files, source_files);
                    return;
                }
                EXPECT_EQ(copy_error, error);
            });
    }
}

TEST_F(FileFaultsTest, failed_move_reports_the_error_and_moves_nothing) {
    put_file(path("from.txt"), "moved");
    int error = 0;
    StepOutcome const outcome =
        run_with_failure(1, EIO, [&] { return move_path(path("from.txt"), path("to.txt"), kMoveCopyFallback, error); });
    EXPECT_TRUE(outcome.fired);
    EXPECT_FALSE(outcome.succeeded);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(tree_of(scratch_.path()), (std::map<std::string, std::string>{{"from.txt", "moved"}}));
}

// The readers report a file that fails to open as their error: the path as reason for `load_file`, an
// empty result elsewhere; never a success with empty content.
TEST_F(FileFaultsTest, failed_open_is_the_readers_error) {
    std::string const file = path("data.bin");
    put_file(file, "payload");
    for (int const error : kInjectedErrors) {
        SCOPED_TRACE(error);
        BinaryManaged container;
        ResultPair loaded;
        run_with_failure(1, error, [&] {
            loaded = load_file(container, file);
            return loaded == ErrorValue::SUCCESS;
        });
        EXPECT_EQ(loaded.result(), ErrorValue::FILESYSTEM);
        EXPECT_STREQ(loaded.text(), file.c_str());

        std::vector<uint8_t> bytes{1, 2};
        EXPECT_FALSE(run_with_failure(1, error, [&] { return read_file_bytes(bytes, file); }).succeeded);
        EXPECT_TRUE(bytes.empty());
        FileContent content;
        EXPECT_FALSE(run_with_failure(1, error, [&] { return content.load(file); }).succeeded);
        EXPECT_EQ(content.size, 0u);
        std::string text = "stale";
        EXPECT_FALSE(run_with_failure(1, error, [&] { return read_text_file(text, file); }).succeeded);
        std::vector<FileContent> entries{FileContent{}};
        StepOutcome const archive = run_with_failure(1, error, [&] {
            entries = read_archive(file, false);
            return !entries.empty();
        });
        EXPECT_TRUE(archive.fired);
        EXPECT_TRUE(entries.empty());
    }
}

// The current file system is put back when the scope ends, also after nested scopes.
TEST(ScopedFileSystem, restores_the_file_system_before_it) {
    std::shared_ptr<FileSystem> const before = current_file_system();
    EXPECT_EQ(before.get(), &posix_file_system());
    auto outer = std::make_shared<FaultyFileSystem>(1, EIO);
    auto inner = std::make_shared<FaultyFileSystem>(1, EIO);
    {
        ScopedFileSystem const outer_scope(outer);
        {
            ScopedFileSystem const inner_scope(inner);
            EXPECT_EQ(current_file_system(), inner);
        }
        EXPECT_EQ(current_file_system(), outer);
    }
    EXPECT_EQ(current_file_system(), before);
}

}  // namespace
}  // namespace OrvixSrv::File
