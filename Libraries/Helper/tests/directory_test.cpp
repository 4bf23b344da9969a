/*
 * Runs the directory functions against a real file system: creating, removing, copying, moving and
 * listing trees, and resolving paths. The fixture holds a scratch directory, and its helpers build
 * the tree a test needs and hand back the paths under that directory. A test then calls the
 * function and checks the outcome mainly through std::filesystem and the files' contents, with
 * failures told apart by the errno value stored in a reference argument. Some tests change the
 * working directory or TMPDIR, which belong to the whole process, so they put the old value back
 * and must not run beside threads that depend on it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "Helper/file.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::put_file;
using testing::ScratchDirectory;

// On Linux this is normally a tmpfs, so it usually lies on another device than the scratch
// directory. The move test compares device numbers instead of relying on that.
constexpr char kShmDirectory[] = "/dev/shm";

// Googletest builds a new fixture object for each test, so scratch_ is constructed anew and tests
// can reuse short names such as "t" or "src".
class DirectoryTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps googletest from running the test body, so no test builds
    // paths from an invalid scratch directory.
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    // Creates missing parents too and accepts a directory that exists. This overload of
    // create_directories throws on failure, which googletest reports as a failed test.
    std::string dir(std::string const& relative) {
        std::string const path = scratch_ / relative;
        fs::create_directories(path);
        return path;
    }

    // Parents are created first, so a test can name a deep file directly. The default content "x"
    // is what later checks compare to see that a file survived.
    std::string file(std::string const& relative, std::string const& bytes = "x") {
        std::string const path = scratch_ / relative;
        fs::create_directories(fs::path(path).parent_path());
        put_file(path, bytes);
        return path;
    }

    // The target is stored as given and need not exist, which is how the dangling links are made.
    // A relative target such as ".." is resolved from the link's own directory. Unlike file(),
    // this does not create the parent.
    std::string link(std::string const& relative, std::string const& to) {
        std::string const path = scratch_ / relative;
        fs::create_symlink(to, path);
        return path;
    }

    ScratchDirectory scratch_;
};

TEST_F(DirectoryTest, create_directory_tells_created_from_existing) {
    std::string const path = scratch_ / "d";
    EXPECT_EQ(create_directory(path), kDirectoryCreated);
    EXPECT_EQ(create_directory(path), kDirectoryExisted);
    // Only the last level is created, so a missing parent is a failure.
    EXPECT_EQ(create_directory(scratch_ / "missing/d"), kDirectoryFailed);
}

TEST_F(DirectoryTest, create_directories_creates_the_missing_levels) {
    // With "a" already there, the next call has to accept an existing level and still create "b"
    // and "c" below it.
    dir("a");
    EXPECT_TRUE(create_directories(scratch_ / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(scratch_ / "a/b/c"));
    EXPECT_TRUE(create_directories(scratch_ / "a/b/c"));
    // Doubled and trailing separators add no level of their own: "a//d/" creates "a/d".
    EXPECT_TRUE(create_directories(scratch_ / "a//d/"));
    EXPECT_TRUE(fs::is_directory(scratch_ / "a/d"));
    // An empty path has no level to create, which counts as success.
    EXPECT_TRUE(create_directories(""));
}

// A path that ends up as a file or a dangling link is no directory, whichever level it is at.
TEST_F(DirectoryTest, create_directories_fails_where_a_level_is_not_a_directory) {
    file("f");
    link("dangling", scratch_ / "nowhere");
    // A file as parent, a file as last level, then the same two positions for a dangling link.
    for (char const* relative : {"f/x", "f", "dangling", "dangling/x"}) {
        SCOPED_TRACE(relative);
        EXPECT_FALSE(create_directories(scratch_ / relative));
    }
    // The failed calls must not have created the link's target either.
    EXPECT_FALSE(fs::exists(scratch_ / "nowhere"));
}

TEST_F(DirectoryTest, remove_directory_removes_the_tree) {
    file("t/a.txt");
    file("t/sub/deeper/b.txt");
    dir("t/empty");
    // The trailing separator must not hinder the removal, and the empty subdirectory has to go
    // along with the filled ones.
    EXPECT_TRUE(remove_directory(scratch_ / "t/", 0));
    EXPECT_FALSE(fs::exists(scratch_ / "t"));

    int error = 0;
    // Removing a tree that is already gone is a failure with ENOENT, not a silent success.
    EXPECT_FALSE(remove_directory(scratch_ / "t", 0, error));
    EXPECT_EQ(error, ENOENT);
}

// "/" without its trailing separator is the empty path, which must not become the working directory.
TEST_F(DirectoryTest, remove_directory_refuses_the_root_and_the_empty_path) {
    std::string const kept = file("cwd/keep.txt");
    std::string const before = current_directory();
    // With the working directory inside the scratch tree, a removal that took the empty path for
    // "." would hit keep.txt, and the last check would show it.
    set_current_directory(scratch_ / "cwd");
    int error = 0;
    EXPECT_FALSE(remove_directory("/", 0, error));
    EXPECT_EQ(error, EBUSY);
    EXPECT_FALSE(remove_directory("", 0, error));
    EXPECT_EQ(error, ENOENT);
    // EXPECT failures do not leave the function, so the old working directory is restored even
    // when a check above fails.
    set_current_directory(before);
    EXPECT_EQ(file_text(kept), "x");
}

TEST_F(DirectoryTest, remove_directory_removes_links_without_entering_them) {
    std::string const outside = file("outside/keep.txt");
    file("t/a.txt");
    // Three kinds of link: to a directory, to a file and to nothing. Following the first would
    // delete keep.txt outside the tree.
    link("t/to_dir", scratch_ / "outside");
    link("t/to_file", outside);
    link("t/dangling", scratch_ / "nowhere");
    EXPECT_TRUE(remove_directory(scratch_ / "t", 0));
    // symlink_status does not follow links, so even a leftover dangling link named "t" would count
    // as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_ / "t")));
    EXPECT_EQ(file_text(outside), "x");
}

TEST_F(DirectoryTest, remove_directory_does_not_empty_the_directory_a_link_points_to) {
    std::string const kept = file("target/keep.txt");
    std::string const path = link("alias", scratch_ / "target");
    int error = 0;
    // Here the path itself is a link. Its target is a directory, yet the call fails with ENOTDIR,
    // in contrast to links met inside a tree, which are removed.
    EXPECT_FALSE(remove_directory(path, 0, error));
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_EQ(file_text(kept), "x");
}

TEST_F(DirectoryTest, remove_directory_retries_a_file_it_may_not_delete_then_leaves_the_tree) {
    // Root bypasses the permission bits, so the file would be deleted and the expected failure
    // would not occur.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not apply to root";
    }
    file("t/locked/f.txt");
    // Deleting an entry needs write permission on the directory that holds it, so the mode is
    // changed on "locked" and not on f.txt.
    ASSERT_EQ(::chmod((scratch_ / "t/locked").c_str(), 0555), 0);
    auto const began = std::chrono::steady_clock::now();
    int error = 0;
    EXPECT_FALSE(remove_directory(scratch_ / "t", 5, error));
    // With 5 as second argument at least 40 ms must pass, which shows that the call waits instead
    // of giving up at the first refusal. Only a lower bound is checked, because a busy machine can
    // stretch the time.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(40));
    EXPECT_EQ(error, EACCES);
    EXPECT_TRUE(fs::exists(scratch_ / "t/locked/f.txt"));
}

TEST_F(DirectoryTest, copy_directory_copies_the_tree_and_overwrites_read_only_files) {
    file("src/a.txt", "alpha");
    file("src/sub/b.txt", "beta");
    dir("src/empty");
    std::string const read_only = file("dst/a.txt", "old");
    // A file with mode 0444 cannot be opened for writing by an ordinary user, so the copy has to
    // get past the existing file in another way.
    ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so finding
    // it on the copy shows that the mode was carried over.
    ASSERT_EQ(::chmod((scratch_ / "src/sub/b.txt").c_str(), 0640), 0);

    ASSERT_TRUE(copy_directory(scratch_ / "src", scratch_ / "dst", {}));
    EXPECT_EQ(file_text(scratch_ / "dst/a.txt"), "alpha");
    EXPECT_EQ(file_text(scratch_ / "dst/sub/b.txt"), "beta");
    EXPECT_TRUE(fs::is_directory(scratch_ / "dst/empty"));
    EXPECT_EQ(fs::status(scratch_ / "dst/sub/b.txt").permissions(), fs::perms(0640));
    // The modification time is carried over as well; a copy that merely wrote the bytes would have
    // the time of the copying.
    EXPECT_EQ(fs::last_write_time(scratch_ / "dst/sub/b.txt"), fs::last_write_time(scratch_ / "src/sub/b.txt"));
}

TEST_F(DirectoryTest, copy_directory_skips_excluded_paths_at_every_level) {
    file("src/keep.txt");
    file("src/skip.txt");
    file("src/sub/skip_too.txt");
    file("src/sub/keep_too.txt");
    file("src/skipped_dir/x.txt");
    // Exclusions are full source paths, not bare names. They cover a file at the top, a file one
    // level down and a whole directory.
    std::vector<std::string> const excluded{scratch_ / "src/skip.txt", scratch_ / "src/sub/skip_too.txt",
                                            scratch_ / "src/skipped_dir"};
    ASSERT_TRUE(copy_directory(scratch_ / "src", scratch_ / "dst", excluded));
    EXPECT_TRUE(fs::exists(scratch_ / "dst/keep.txt"));
    EXPECT_TRUE(fs::exists(scratch_ / "dst/sub/keep_too.txt"));
    EXPECT_FALSE(fs::exists(scratch_ / "dst/skip.txt"));
    EXPECT_FALSE(fs::exists(scratch_ / "dst/sub/skip_too.txt"));
    EXPECT_FALSE(fs::exists(scratch_ / "dst/skipped_dir"));
    // When the source itself is excluded, the call succeeds without creating the destination.
    EXPECT_TRUE(copy_directory(scratch_ / "src/skip.txt", scratch_ / "never", excluded));
    EXPECT_FALSE(fs::exists(scratch_ / "never"));
}

// Copying a tree into a directory of its own must not copy the copy again, at the first level or deeper.
TEST_F(DirectoryTest, copy_directory_into_itself_does_not_copy_the_copy) {
    file("a/f.txt");
    file("a/b/g.txt");
    // The destination lies inside the source, so a walk that reads "a" after creating "a/copy"
    // would meet its own output and nest without end.
    ASSERT_TRUE(copy_directory(scratch_ / "a", scratch_ / "a/copy", {}));
    EXPECT_TRUE(fs::exists(scratch_ / "a/copy/f.txt"));
    EXPECT_TRUE(fs::exists(scratch_ / "a/copy/b/g.txt"));
    EXPECT_FALSE(fs::exists(scratch_ / "a/copy/copy"));

    // The destination is now two levels down. "a/b" is copied to "a/b/deep/b", and the "deep"
    // found while reading "a/b" must be left out there.
    ASSERT_TRUE(copy_directory(scratch_ / "a", scratch_ / "a/b/deep", {}));
    EXPECT_TRUE(fs::exists(scratch_ / "a/b/deep/b/g.txt"));
    EXPECT_FALSE(fs::exists(scratch_ / "a/b/deep/b/deep"));
}

TEST_F(DirectoryTest, copy_directory_copies_directory_links_as_links_so_a_loop_ends) {
    file("src/f.txt", "content");
    // This link leads to the scratch directory, which contains src again. Following it would go
    // through src/loop/src/loop and onwards.
    link("src/loop", "..");
    link("src/file_link", scratch_ / "src/f.txt");
    ASSERT_TRUE(copy_directory(scratch_ / "src", scratch_ / "dst", {}));
    EXPECT_TRUE(fs::is_symlink(scratch_ / "dst/loop"));
    // The link text is copied unchanged, so the copied link is relative to its new place.
    EXPECT_EQ(fs::read_symlink(scratch_ / "dst/loop"), "..");
    // A link to a file is treated differently: it is followed, and the copy is a regular file with
    // the target's content.
    EXPECT_FALSE(fs::is_symlink(scratch_ / "dst/file_link"));
    EXPECT_EQ(file_text(scratch_ / "dst/file_link"), "content");
}

// A file copied onto itself under another name must keep its content, not be truncated first.
TEST_F(DirectoryTest, copy_directory_onto_itself_keeps_the_content) {
    file("a/f.txt", "content");
    // The two paths differ as text but lead to the same files, so comparing the strings would not
    // notice that source and destination are one.
    link("alias", scratch_ / "a");
    int error = 0;
    EXPECT_FALSE(copy_directory(scratch_ / "a", scratch_ / "alias", {}, error));
    EXPECT_EQ(error, EBUSY);
    EXPECT_EQ(file_text(scratch_ / "a/f.txt"), "content");
}

TEST_F(DirectoryTest, copy_directory_reports_the_error_of_a_failed_copy) {
    int error = 0;
    EXPECT_FALSE(copy_directory(scratch_ / "missing", scratch_ / "dst", {}, error));
    EXPECT_EQ(error, ENOENT);
    // The second failure comes from the destination side: "f" is a file, so no directory can be
    // created below it.
    file("f");
    file("src/x.txt");
    EXPECT_FALSE(copy_directory(scratch_ / "src", scratch_ / "f/dst", {}, error));
    EXPECT_EQ(error, ENOTDIR);
}

TEST_F(DirectoryTest, move_path_puts_a_file_moved_onto_a_folder_inside_it) {
    file("f.txt", "content");
    dir("folder");
    // The destination is an existing directory, so the file goes into it under its own name and
    // becomes folder/f.txt.
    ASSERT_TRUE(move_path(scratch_ / "f.txt", scratch_ / "folder", 0));
    EXPECT_EQ(file_text(scratch_ / "folder/f.txt"), "content");
    EXPECT_FALSE(fs::exists(scratch_ / "f.txt"));

    file("d/g.txt");
    // Nothing exists at the destination, so this is a plain rename of the whole directory.
    ASSERT_TRUE(move_path(scratch_ / "d", scratch_ / "renamed", 0));
    EXPECT_TRUE(fs::exists(scratch_ / "renamed/g.txt"));

    int error = 0;
    // The copy fallback does not hide a missing source; the error is still ENOENT.
    EXPECT_FALSE(move_path(scratch_ / "missing", scratch_ / "x", kMoveCopyFallback, error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(DirectoryTest, move_path_across_file_systems_copies_only_when_asked) {
    struct stat here {};
    struct stat there {};
    // On one device a rename would simply succeed and EXDEV could not occur, so the test is
    // skipped unless the device numbers differ.
    if (::stat(scratch_.path().c_str(), &here) != 0 || ::stat(kShmDirectory, &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "no second file system at " << kShmDirectory;
    }
    ScratchDirectory other(kShmDirectory);
    ASSERT_TRUE(other.valid());
    file("tree/a.txt", "alpha");
    file("tree/sub/b.txt", "beta");
    file("single.txt", "single");

    int error = 0;
    // Without the fallback flag, the rename's EXDEV is reported and the source stays in place.
    EXPECT_FALSE(move_path(scratch_ / "tree", other / "tree", 0, error));
    EXPECT_EQ(error, EXDEV);
    EXPECT_TRUE(fs::exists(scratch_ / "tree/a.txt"));

    ASSERT_TRUE(move_path(scratch_ / "tree", other / "tree", kMoveCopyFallback));
    EXPECT_EQ(file_text(other / "tree/sub/b.txt"), "beta");
    EXPECT_FALSE(fs::exists(scratch_ / "tree"));

    // The rule that an existing directory receives the file inside it holds for the copying
    // fallback too.
    ASSERT_TRUE(move_path(scratch_ / "single.txt", other.path(), kMoveCopyFallback));
    EXPECT_EQ(file_text(other / "single.txt"), "single");
    EXPECT_FALSE(fs::exists(scratch_ / "single.txt"));
}

TEST_F(DirectoryTest, list_directory_selects_entries_by_extension_and_flags) {
    file("x/a.dll");
    file("x/b.txt");
    // "c.dllx" starts like a match for "dll" and so catches a comparison that ignores the end of
    // the name.
    file("x/c.dllx");
    file("x/Extension.Config.json");
    file("x/Config.json");
    dir("x/sub.dll");
    file("x/sub.dll/inner.dll");
    dir("x/plain");
    file("x/plain/hidden.dll");
    std::string const x = scratch_ / "x/";
    struct Case {
        char const* extension;
        uint32_t flags;
        std::vector<std::string> expected;
    };
    // The pattern must follow a dot at the end of the name: "Config.json" selects
    // Extension.Config.json but not Config.json itself. It applies to directories as well, and a
    // descent enters only those that match, so "dll" finds sub.dll/inner.dll but never
    // plain/hidden.dll. A directory's contents come before its own entry, and upper case sorts
    // before lower case.
    Case const cases[] = {
        {"dll", 0, {x + "a.dll"}},
        {"Config.json", 0, {x + "Extension.Config.json"}},
        {"dll", kListDirectories, {x + "a.dll", x + "sub.dll"}},
        {"dll", kListDirectories | kListNoFiles, {x + "sub.dll"}},
        {"dll", kListDescend, {x + "a.dll", x + "sub.dll/inner.dll"}},
        {"dll", kListDescend | kListDirectories, {x + "a.dll", x + "sub.dll/inner.dll", x + "sub.dll"}},
        {"*", 0, {x + "Config.json", x + "Extension.Config.json", x + "a.dll", x + "b.txt", x + "c.dllx"}},
        {"*", kListDirectories | kListNoFiles, {x + "plain", x + "sub.dll"}},
        {"*", kListDescend | kListNoFiles | kListDirectories, {x + "plain", x + "sub.dll"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " " + std::to_string(c.flags));
        std::vector<std::string> names;
        list_directory(names, scratch_ / "x", c.extension, c.flags, true);
        EXPECT_EQ(names, c.expected);
    }
}

TEST_F(DirectoryTest, list_directory_of_a_file_path_lists_its_directory_and_appends_to_the_names) {
    file("x/a.dll");
    file("x/b.dll");
    std::vector<std::string> names{"kept"};
    // The path names a file, so its directory x is listed, and a.dll appears although only b.dll
    // was named.
    list_directory(names, scratch_ / "x/b.dll", "dll", 0, false);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", scratch_ / "x/a.dll", scratch_ / "x/b.dll"}));

    // Listing appends to the vector, as "kept" showed, so a caller that reuses it has to clear it
    // first.
    names.clear();
    list_directory(names, scratch_ / "missing", "*", 0, true);
    EXPECT_TRUE(names.empty());
}

// The details stay in step with the names when the listing descends.
TEST_F(DirectoryTest, list_directory_details_match_the_names_at_every_level) {
    file("x/a.txt", "12345");
    file("x/sub/b.txt", "12");
    std::vector<std::string> names;
    // The three elements already there must not be added to: the size is expected to be 3
    // afterwards, not 6. This differs from the names, which are appended.
    std::vector<FileInfo> details(3);
    list_directory(names, scratch_ / "x", "*", kListDescend | kListDirectories, true, &details);
    ASSERT_EQ(names, (std::vector<std::string>{scratch_ / "x/a.txt", scratch_ / "x/sub/b.txt", scratch_ / "x/sub"}));
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[0].size, 5u);
    EXPECT_EQ(details[1].size, 2u);
    // The kind is tested through a mask, so other bits in it do not matter.
    EXPECT_EQ(details[2].kind & kKindDirectory, kKindDirectory);
    EXPECT_EQ(details[0].modified, file_info(names[0]).modified);
}

// A pattern longer than any fixed buffer still matches whole names.
TEST_F(DirectoryTest, list_directory_matches_a_long_extension_whole) {
    // "a." plus 240 characters makes a name of 242 bytes, under the usual limit of 255, while the
    // 200-character directory pushes the full path well beyond that.
    std::string const extension(240, 'e');
    std::string const deep = dir(std::string(200, 'd'));
    file(std::string(200, 'd') + "/a." + extension);
    // A comparison that cut the pattern to 200 characters would wrongly select this second file.
    file(std::string(200, 'd') + "/a." + extension.substr(0, 200));
    std::vector<std::string> names;
    list_directory(names, deep, extension, 0, true);
    EXPECT_EQ(names, (std::vector<std::string>{deep + "/a." + extension}));
}

TEST_F(DirectoryTest, canonical_case_path_keeps_what_exists_and_the_rest_unchanged) {
    dir("Data/Project/WWW");
    file("Data/Project/file.txt");
    std::string const base = scratch_ / "Data";
    struct Case {
        char const* relative;
        char const* expected;
        bool ok;
    };
    // Accepted paths come back exactly as given, with backslashes, doubled separators and missing
    // parts. "Project/../x" is refused while "Project/NEW/.." passes: the ".." there comes after
    // NEW, which does not exist.
    Case const cases[] = {
        {"", "", true},
        {"Project/WWW\\NEW", "Project/WWW\\NEW", true},
        {"Project//WWW\\", "Project//WWW\\", true},
        {"\\Project", "\\Project", true},
        {"PROJECT/www", "PROJECT/www", true},
        {"Project/file.txt/x", "Project/file.txt/x", true},
        {"Project/NEW/..", "Project/NEW/..", true},
        {"Project/../x", "", false},
        {"./Project", "", false},
        {"Project/a*b", "", false},
        {"Project/a\"b", "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.relative);
        auto const [path, ok] = canonical_case_path(base, c.relative);
        EXPECT_EQ(ok, c.ok);
        // For refused paths only the flag is checked, not the text that comes with it.
        if (c.ok) {
            EXPECT_EQ(path, c.expected);
        }
    }
    EXPECT_FALSE(canonical_case_path("", "Project").second);
}

TEST_F(DirectoryTest, resolves_inside_follows_links_and_refuses_what_leads_out) {
    std::string const base = dir("base");
    dir("base/sub");
    dir("outside");
    file("outside/secret");
    link("base/in", scratch_ / "base/sub");
    link("base/out", scratch_ / "outside");
    // The link's target does not exist, but its parent does, so a file created through the link
    // would appear in "outside".
    link("base/dangling", scratch_ / "outside/new");
    link("alias", scratch_ / "base");
    struct Case {
        char const* path;
        bool inside;
    };
    // Missing parts count as inside when the part that exists resolves to a place inside. Links
    // are judged by where they lead, so "alias/sub" is inside and "base/out" is not.
    Case const cases[] = {
        {"base", true},
        {"base/sub/missing/deeper", true},
        {"base/in/x", true},
        {"alias/sub", true},
        {"base/out", false},
        {"base/out/secret", false},
        {"base/out/not-yet", false},
        // Creating through it would write outside, though nothing is there yet.
        {"base/dangling", false},
        {"base/dangling/x", false},
        {"outside", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(resolves_inside(scratch_ / c.path, base), c.inside);
    }
    // The base is resolved as well: a link to it contains what it contains.
    EXPECT_TRUE(resolves_inside(scratch_ / "base/sub", scratch_ / "alias"));
    // The base is resolved on the expected side too, as the scratch path may itself pass through a
    // link. "in" turns into "sub", and the missing "new/file" is kept.
    EXPECT_EQ(resolved_path(scratch_ / "base/in/new/file"), resolved_path(base) + "/sub/new/file");
    // The explicit length 6 keeps the NUL and the "x" behind it. System calls would see only
    // "base", so such a path resolves to the empty string.
    EXPECT_EQ(resolved_path(std::string("base\0x", 6)), "");
}

TEST_F(DirectoryTest, disk_name_finds_only_plain_names_that_exist) {
    file("d/name.txt");
    link("d/dangling", scratch_ / "nowhere");
    std::string const d = scratch_ / "d";
    std::string on_disk;
    EXPECT_TRUE(disk_name(d, "name.txt", on_disk));
    EXPECT_EQ(on_disk, "name.txt");
    // The entry itself counts, not what it points to, so a dangling link is found.
    EXPECT_TRUE(disk_name(d, "dangling", on_disk));
    // The last name would lead to the existing file, but it contains separators and so is not a
    // plain name. "NAME.TXT" differs only in case.
    for (char const* name : {"missing", "NAME.TXT", ".", "..", "", "*.txt", "../d/name.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(disk_name(d, name, on_disk));
    }
}

TEST_F(DirectoryTest, current_directory_follows_set_current_directory) {
    std::string const before = current_directory();
    ASSERT_FALSE(before.empty());
    // The system reports the working directory without links, so the target is made canonical
    // before the comparison.
    std::string const target = fs::canonical(dir("cwd")).string();
    set_current_directory(target);
    EXPECT_EQ(current_directory(), target);
    // A failed change leaves the working directory as it was.
    set_current_directory(scratch_ / "missing");
    EXPECT_EQ(current_directory(), target);
    set_current_directory(before);
    EXPECT_EQ(current_directory(), before);
}

TEST(TempDirectoryTest, temp_directory_ends_with_a_separator) {
    // An unset variable reads as empty, and setting an empty value removes it, so the restore at
    // the end works in both situations.
    std::string const saved = Environment::get("TMPDIR");
    ASSERT_TRUE(Environment::set("TMPDIR", "/var/tmp", true));
    EXPECT_EQ(temp_directory(), "/var/tmp/");
    ASSERT_TRUE(Environment::set("TMPDIR", "", true));
    EXPECT_EQ(temp_directory(), "/tmp/");
    // A value that is too long gives an empty result, not a shortened path.
    ASSERT_TRUE(Environment::set("TMPDIR", std::string(kMaxFullPathLength, 'x'), true));
    EXPECT_EQ(temp_directory(), "");
    Environment::set("TMPDIR", saved, true);
}

}  // namespace
}  // namespace OrvixSrv::File
