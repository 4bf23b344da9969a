/*
 * Tests a watcher that finds changes in a folder tree by comparing it with what it remembers.
 * initialize records the tree; a later scan compares the disk with that record, returns the
 * differences as combined WatchChange bits and takes over the new state. The tests change a small
 * project tree between these calls, so the order of initialize, change and scan decides what is
 * reported. Exclusion patterns and relative paths are also checked directly, from tables of texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Helper/file_watcher.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

using testing::put_file;
using testing::ScratchDirectory;
namespace fs = std::filesystem;

constexpr uint32_t kNone = 0;

// Moves the entry's write time on by whole seconds, so that a change never hides inside the file system's
// time granularity and no test has to sleep.
void advance_write_time(std::string const& path, int seconds = 2) {
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
    // Starts from both current times so that the access time is written back as it was; only the
    // second entry, the modification time, moves.
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    times[1].tv_sec += seconds;
    // A failed assertion leaves only this helper, not the calling test, which is why the path is
    // added to the message. The flag makes a link's own time change, to match lstat above.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The order matters: writing sets the time to now, and only then is it moved on. A missing file is
// created, so the result can be an addition as well as a modification.
void modify(std::string const& path, std::string const& bytes) {
    put_file(path, bytes);
    advance_write_time(path);
}

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        // The watched root is one level below the scratch directory, so tests can place files
        // outside it or remove it as a whole.
        root_ = scratch_ / "project";
        fs::create_directories(root_ + "/src");
        put_file(root_ + "/main.js", "1");
        put_file(root_ + "/src/lib.js", "1");
    }

    ScratchDirectory scratch_;
    std::string root_;
};

TEST_F(FileWatcherTest, reports_additions_modifications_and_removals) {
    // The second argument holds the exclusion patterns; with none, the whole tree counts.
    FileWatcher watcher(root_, {});
    ASSERT_TRUE(watcher.initialize());
    EXPECT_EQ(watcher.scan(), kNone) << "unchanged tree";

    modify(root_ + "/src/lib.js", "2");
    EXPECT_EQ(watcher.scan(), WatchChange::Modified);
    EXPECT_EQ(watcher.scan(), kNone) << "a change is reported once";

    // Creating a file also changes the write time of the root folder, yet no Modified bit may
    // appear.
    put_file(root_ + "/new.js", "n");
    EXPECT_EQ(watcher.scan(), WatchChange::Added);

    ASSERT_TRUE(fs::remove(root_ + "/new.js"));
    EXPECT_EQ(watcher.scan(), WatchChange::Removed);

    // A rename is not recognized as such: the old path is gone and the new one is unknown, so both
    // bits are set.
    fs::rename(root_ + "/main.js", root_ + "/index.js");
    EXPECT_EQ(watcher.scan(), WatchChange::Added | WatchChange::Removed);

    // A new folder with a file in it is one addition; the folder's own time is never reported.
    fs::create_directories(root_ + "/lib/deep");
    put_file(root_ + "/lib/deep/x.js", "x");
    EXPECT_EQ(watcher.scan(), WatchChange::Added);
    advance_write_time(root_ + "/lib/deep");
    EXPECT_EQ(watcher.scan(), kNone);

    // Removing a folder removes what was below it; the changed time of its parent stays silent.
    fs::remove_all(root_ + "/lib");
    EXPECT_EQ(watcher.scan(), WatchChange::Removed);
    EXPECT_EQ(watcher.scan(), kNone);
}

TEST_F(FileWatcherTest, changes_between_scans_add_up) {
    FileWatcher watcher(root_, {});
    ASSERT_TRUE(watcher.initialize());
    modify(root_ + "/main.js", "2");
    put_file(root_ + "/added.js", "a");
    ASSERT_TRUE(fs::remove(root_ + "/src/lib.js"));
    // The result tells which kinds of change occurred, not how many or where.
    EXPECT_EQ(watcher.scan(), WatchChange::Added | WatchChange::Modified | WatchChange::Removed);
}

TEST_F(FileWatcherTest, excluded_entries_are_never_reported) {
    fs::create_directories(root_ + "/node_modules/pkg");
    fs::create_directories(root_ + "/src/node_modules");
    fs::create_directories(root_ + "/dist/cache");
    put_file(root_ + "/node_modules/pkg/index.js", "1");
    put_file(root_ + "/dist/cache/c.bin", "1");
    put_file(root_ + "/dist/out.js", "1");

    // The three patterns cover a plain name, a wildcard and a path from the root. The backslash in
    // the last one has to work like a slash.
    FileWatcher watcher(root_, {"node_modules", "*.log", "dist\\cache"});
    ASSERT_TRUE(watcher.initialize());

    struct Step {
        char const* what;
        std::string path;
    };
    // The first and fourth files exist before initialize and would otherwise give Modified; the
    // remaining three are created by modify and would give Added.
    Step const silent[] = {
        {"dependency folder at the root", root_ + "/node_modules/pkg/index.js"},
        {"dependency folder at depth", root_ + "/src/node_modules/other.js"},
        {"log file", root_ + "/src/server.log"},
        {"path below the root", root_ + "/dist/cache/c.bin"},
        {"new entry below that path", root_ + "/dist/cache/d.bin"},
    };
    for (Step const& step : silent) {
        SCOPED_TRACE(step.what);
        modify(step.path, "changed");
        EXPECT_EQ(watcher.scan(), kNone);
    }
    // Patterns match whole components and names only.
    modify(root_ + "/dist/out.js", "changed");
    EXPECT_EQ(watcher.scan(), WatchChange::Modified);
    // "log" lacks the dot that "*.log" asks for, and "cache.js" merely begins like the excluded
    // folder, so both count as additions.
    put_file(root_ + "/log", "not a log file");
    put_file(root_ + "/dist/cache.js", "not in the cache folder");
    EXPECT_EQ(watcher.scan(), WatchChange::Added);
    // Removal is silent too, since excluded entries must not be remembered in the first place or
    // must be skipped when they vanish.
    fs::remove_all(root_ + "/node_modules");
    EXPECT_EQ(watcher.scan(), kNone);
}

TEST_F(FileWatcherTest, pattern_rules) {
    // matches is called without initialize, as it needs only the texts of the entry and the
    // pattern.
    FileWatcher const watcher(root_, {});
    struct Case {
        std::string relative;
        std::string pattern;
        bool matches;
    };
    // A plain name matches a component at any depth, so what lies below it is covered as well. A
    // pattern with a separator is tied to the root: "dist/cache" covers "dist/cache/x" but not
    // "src/dist/cache". Letter case counts.
    Case const cases[] = {
        {"a.log", "*.log", true},
        {"log", "*.log", false},
        {"src/a.LOG", "*.log", false},
        {"node_modules", "node_modules", true},
        {"a/node_modules/b/c.js", "node_modules", true},
        {"a/node_modules_old/c.js", "node_modules", false},
        {"dist/cache", "dist/cache", true},
        {"dist/cache/x", "dist\\cache", true},
        {"dist/cachex", "dist/cache", false},
        {"src/dist/cache", "dist/cache", false},
    };
    for (Case const& c : cases) {
        WatchEntryTexts entry;
        entry.full_path = root_ + "/" + c.relative;
        // The name is just the last component. For "a/node_modules/b/c.js" it is "c.js", so that
        // match has to come from the folders in the path.
        entry.name = fs::path(entry.full_path).filename().string();
        entry.relative = c.relative;
        EXPECT_EQ(watcher.matches(entry, c.pattern), c.matches) << c.relative << " with " << c.pattern;
    }
}

TEST_F(FileWatcherTest, links_to_directories_are_not_walked) {
    std::string const outside = scratch_ / "outside";
    fs::create_directories(outside);
    put_file(outside + "/o.js", "1");
    fs::create_directory_symlink(outside, root_ + "/linked");

    FileWatcher watcher(root_, {});
    ASSERT_TRUE(watcher.initialize());
    modify(outside + "/o.js", "2");
    put_file(outside + "/p.js", "1");
    // The link is an entry of its own, but what lies behind it is not, so neither the changed nor
    // the new file shows. Removing the link is reported below.
    EXPECT_EQ(watcher.scan(), kNone);
    ASSERT_TRUE(fs::remove(root_ + "/linked"));
    EXPECT_EQ(watcher.scan(), WatchChange::Removed);
}

TEST_F(FileWatcherTest, a_missing_root_fails) {
    FileWatcher missing(scratch_ / "nowhere", {});
    EXPECT_FALSE(missing.initialize());

    FileWatcher watcher(root_, {});
    ASSERT_TRUE(watcher.initialize());
    fs::remove_all(root_);
    // Failed comes alone, without Removed for the lost entries, and repeats for as long as the
    // root is missing.
    EXPECT_EQ(watcher.scan(), WatchChange::Failed);
    EXPECT_EQ(watcher.scan(), WatchChange::Failed);
    // Once the root is back, the remembered entries are compared again.
    fs::create_directories(root_ + "/src");
    // The text is the same "1" as in SetUp, so the later write time has to reveal the change. The
    // file is not Added because its entry was kept through the failures; main.js was not restored
    // and gives Removed.
    modify(root_ + "/src/lib.js", "1");
    EXPECT_EQ(watcher.scan(), WatchChange::Modified | WatchChange::Removed);
}

TEST(FileWatcher, unreadable_folders_are_skipped) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    ScratchDirectory scratch;
    ASSERT_TRUE(scratch.valid());
    fs::create_directories(scratch / "closed");
    put_file(scratch / "closed/a.js", "1");
    put_file(scratch / "open.js", "1");
    // Without permissions the folder cannot be listed, but that must not make initialize fail or
    // hide changes elsewhere in the tree.
    fs::permissions(scratch / "closed", fs::perms::none);
    FileWatcher watcher(scratch.path(), {});
    EXPECT_TRUE(watcher.initialize());
    modify(scratch / "open.js", "2");
    EXPECT_EQ(watcher.scan(), WatchChange::Modified);
}

TEST(FileWatcher, relative_path_is_worked_out_from_the_text) {
    struct Case {
        char const* path;
        char const* base;
        char const* relative;
    };
    // Shared leading components are dropped and each one left in the base becomes "..": "/a/x"
    // against "/a/b/c" shares "/a", leaves b and c, and gives "../../x". Equal paths give ".". An
    // empty result means no answer, as when one path is absolute and the other is not, or when the
    // base contains "..".
    Case const cases[] = {
        {"/a/b/c", "/a", "b/c"},  {"/a", "/a/b", ".."},   {"/a/b", "/a/b", "."},   {"/a/x", "/a/b/c", "../../x"},
        {"/a/b/c", "/a/", "b/c"}, {"/a//b", "/a", "b"},   {"/a/b/", "/a", "b/"},   {"x/y", "/a", ""},
        {"/a", "x", ""},          {"a/b", "a", "b"},      {"a\\b\\c", "a", "b/c"}, {"/a/b", "/a/b/./", "."},
        {"/a/b", "/a/b/..", ""},  {"/a", "/a/../..", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(FileWatcher::relative_path(c.path, c.base), c.relative) << c.path << " against " << c.base;
    }
}

}  // namespace
}  // namespace OrvixSrv::File
