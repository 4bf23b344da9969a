/*
 * Checks which directories the program uses for its data and what a factory reset removes from
 * them. Environment variables steer the choice of directories, so tests redirect them into a
 * scratch directory through ScopedVariable, which puts the old values back at the end of its
 * scope. The working directory is process-wide as well, and the tests that change it restore it
 * themselves. The reset tests build a small tree in the same kind of scratch directory and then
 * look at what is left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include "Helper/data_directories.h"
#include "Helper/directory.h"
#include "scratch_directory.h"

namespace OrvixSrv::File {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::ScratchDirectory;

// Sets an environment variable for one scope; nullopt removes it, which is not the same as an
// empty value.
class ScopedVariable {
public:
    ScopedVariable(char const* name, std::optional<std::string> const& value) : name_(name) {
        // The old text is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        if (char const* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    // A variable that did not exist before is removed again rather than left behind empty.
    ~ScopedVariable() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
    // A copy would restore the variable a second time, at the wrong moment.
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

mode_t mode_of(std::string const& path) {
    // lstat describes a link itself and not its target. The mask drops the file type but keeps the
    // setuid, setgid and sticky bits, so a comparison with 0700 covers those too.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class DataDirectoriesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }
    ScratchDirectory scratch_;
};

TEST_F(DataDirectoriesTest, program_directory_is_that_of_the_running_file_and_stays) {
    // On Linux this link names the running executable. The result ends in a slash, unlike the data
    // directories below.
    std::string const expected = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(application_directory(), expected);
    std::string const before = current_directory();
    set_current_directory(scratch_.path());
    EXPECT_EQ(application_directory(), expected);
    set_current_directory(before);
}

TEST_F(DataDirectoriesTest, machine_directory_is_under_var_lib_unless_moved) {
    {
        ScopedVariable unset(kMachineDataDirVariable, std::nullopt);
        EXPECT_EQ(machine_data_directory(), "/var/lib/Larkwell/RK4410 Velmar 3 HMI Server");
    }
    // The trailing slash in the variable is dropped from the result.
    ScopedVariable moved(kMachineDataDirVariable, scratch_ / "machine/");
    EXPECT_EQ(machine_data_directory(), scratch_ / "machine");
    EXPECT_FALSE(fs::exists(scratch_ / "machine")) << "not created here";
}

TEST_F(DataDirectoriesTest, user_directory_is_created_private) {
    ScopedVariable no_move(kUserDataDirVariable, std::nullopt);
    {
        ScopedVariable xdg("XDG_DATA_HOME", scratch_ / "xdg");
        std::string const expected = scratch_ / "xdg/Larkwell/RK4410-HMI-Server";
        EXPECT_EQ(user_data_directory(), expected);
        // The parents that had to be created are private too, not just the last level.
        for (std::string const& level : {scratch_ / "xdg", scratch_ / "xdg/Larkwell", expected}) {
            EXPECT_EQ(mode_of(level), 0700u) << level;
        }
    }
    {
        ScopedVariable xdg("XDG_DATA_HOME", std::nullopt);
        ScopedVariable home("HOME", scratch_ / "home");
        EXPECT_EQ(user_data_directory(), scratch_ / "home/.local/share/Larkwell/RK4410-HMI-Server");
    }
    {
        // A moved directory is taken as it is, with no further levels appended.
        ScopedVariable moved(kUserDataDirVariable, scratch_ / "moved/user");
        EXPECT_EQ(user_data_directory(), scratch_ / "moved/user");
        EXPECT_EQ(mode_of(scratch_ / "moved/user"), 0700u);
    }
}

TEST_F(DataDirectoriesTest, user_directory_never_falls_back_to_the_shared_temporary_directory) {
    ScopedVariable no_move(kUserDataDirVariable, std::nullopt);
    // Nothing can be created below a regular file, not even by root, so this forces the fallback.
    put_file(scratch_ / "a-file", "x");
    ScopedVariable xdg("XDG_DATA_HOME", scratch_ / "a-file");
    fs::create_directory(scratch_ / "tmp");
    ScopedVariable tmp("TMPDIR", scratch_ / "tmp");

    // The name carries the effective user id: user 1000 gets tmp/orvix-1000.
    std::string const private_directory = scratch_ / ("tmp/orvix-" + std::to_string(::geteuid()));
    EXPECT_EQ(user_data_directory(), private_directory);
    EXPECT_EQ(mode_of(private_directory), 0700u);

    // A directory of that name that others may enter is not taken.
    ::chmod(private_directory.c_str(), 0777);
    EXPECT_EQ(user_data_directory(), "");
    fs::remove(private_directory);
    // The name now leads to a real directory, but through a link, and is refused with an empty
    // result as well.
    fs::create_directory_symlink(scratch_ / "tmp", private_directory);
    EXPECT_EQ(user_data_directory(), "");
}

TEST_F(DataDirectoriesTest, backup_name_is_the_iso_time_without_colons) {
    std::string const name = backup_name();
    // The whole name must match. A time of 12:30:05 appears as 12_30_05, with up to seven digits
    // of fraction.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(backup_\d{4}-\d\d-\d\dT\d\d_\d\d_\d\d(\.\d{1,7})?Z)"))) << name;
}

TEST_F(DataDirectoriesTest, working_directory_uuid_follows_the_directory) {
    std::string const before = current_directory();
    set_current_directory("/");
    // SHA-256 of "/" is 8a5edab282632443219e051e4ade2d1d...
    EXPECT_EQ(working_directory_uuid(), "8A5EDAB2-8263-2443-219E-051E4ADE2D1D");
    set_current_directory(scratch_.path());
    std::string const here = working_directory_uuid();
    EXPECT_EQ(working_directory_uuid(), here);
    EXPECT_NE(here, "8A5EDAB2-8263-2443-219E-051E4ADE2D1D");
    set_current_directory(before);
}

class FactoryResetTest : public DataDirectoriesTest {
protected:
    std::string dir(std::string const& relative) {
        fs::create_directories(scratch_ / relative);
        return scratch_ / relative;
    }
    // The library is the only difference between an extension that the reset removes and the
    // "no-library" one that it keeps.
    void extension(std::string const& name, bool with_library) {
        dir(name);
        put_file(scratch_ / (name + "/Ext.Config.json"), "{}");
        put_file(scratch_ / (name + "/Ext.Schema.json"), "{}");
        if (with_library) {
            put_file(scratch_ / (name + "/libExt.so"), "");
        }
    }
};

TEST_F(FactoryResetTest, removes_what_a_run_added_and_keeps_the_rest) {
    extension("installed", true);
    extension("kept", true);
    extension("no-library", false);
    dir("historize/2024");
    dir("www/css");
    dir("project");
    for (char const* name : {"logger.db", "logger.db-wal", "logger.db-journal", "other.db"}) {
        put_file(scratch_ / name, "x");
    }

    // "kept" is built just like "installed" and survives only because its path is in the list.
    EXPECT_EQ(factory_reset_cleanup(scratch_.path(), {scratch_ / "kept"}), ErrorValue::SUCCESS);
    for (char const* gone : {"installed", "historize", "www", "logger.db", "logger.db-wal", "logger.db-journal"}) {
        EXPECT_FALSE(fs::exists(scratch_ / gone)) << gone;
    }
    for (char const* stays : {"kept", "no-library", "project", "other.db"}) {
        EXPECT_TRUE(fs::exists(scratch_ / stays)) << stays;
    }
}

TEST_F(FactoryResetTest, a_failed_removal_is_reported_after_every_step_ran) {
    // A link is never entered by the removal, so this one cannot be removed.
    dir("elsewhere");
    fs::create_directory_symlink(scratch_ / "elsewhere", scratch_ / "historize");
    dir("www");
    put_file(scratch_ / "logger.db", "x");

    // The link fails in the historize step, yet www and logger.db are gone afterwards: the error
    // is held until the other steps have run.
    EXPECT_EQ(factory_reset_cleanup(scratch_.path(), {}), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_FALSE(fs::exists(scratch_ / "www"));
    EXPECT_FALSE(fs::exists(scratch_ / "logger.db"));
    // The link's target still exists, so the removal did not follow the link.
    EXPECT_TRUE(fs::exists(scratch_ / "elsewhere"));
}

}  // namespace
}  // namespace OrvixSrv::File
