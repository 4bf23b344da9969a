// What a target framework names and which runtimes a machine has: the pure tables, and the runtime lists of
// scratch installation layouts found through DOTNET_ROOT or a `dotnet` program on PATH.

#include "dotnet/dotnet_runtimes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "scratch_directory.h"

namespace OrvixSrv::Dotnet {
namespace {

// Both predicates see the same string in each row, so the table pins where they part: "netcore"
// counts as a dotnet target but not as a core one, while "netcoreapp" is both. Matching is
// case-sensitive, and "ne" is too short to match.
TEST(DotnetTargets, targets_and_core_targets) {
    struct Case {
        char const* target;
        bool dotnet;
        bool core;
    };
    Case const cases[] = {
        {"net48", true, false},
        {"net8.0", true, true},
        {"net6.0-windows", true, true},
        {"netstandard2.0", true, true},
        {"netcoreapp3.1", true, true},
        {"netcore", true, false},
        {"netcoreapp", true, true},
        {"netstandard", true, true},
        {"ne", false, false},
        {"v4.8", false, false},
        {"", false, false},
        {"NET8.0", false, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(is_dotnet_target(c.target), c.dotnet) << c.target;
        EXPECT_EQ(is_dotnet_core_target(c.target), c.core) << c.target;
    }
}

TEST(DotnetTargets, clr_runtime_of_a_framework_version) {
    struct Case {
        char const* version;
        char const* runtime;
    };
    // Several framework versions share one runtime: v4, v4.7.2 and v4.8 all map to v4.0.30319, and
    // v3.5 maps to v2.0.50727. A version without its leading "v", or one not known such as v1.2,
    // gives an empty text.
    Case const cases[] = {
        {"v4.8", "v4.0.30319"}, {"v4.7.2", "v4.0.30319"},
        {"v4", "v4.0.30319"},   {"v3.5", "v2.0.50727"},
        {"v2.0", "v2.0.50727"}, {"v1.1", "v1.1.4322"},
        {"v1.0", "v1.0.3705"},  {"4.8", ""},
        {"v1.2", ""},           {"", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(clr_runtime_for(c.version), c.runtime) << c.version;
        // No CLR runtime is installed on this system, so none is ever found.
        EXPECT_EQ(find_clr_runtime(c.version), "") << c.version;
    }
    EXPECT_TRUE(installed_clr_runtimes().empty());
    EXPECT_TRUE(installed_frameworks().empty());
    EXPECT_TRUE(installed_desktop_runtimes().empty());
}

TEST(DotnetTargets, framework_release_values) {
    struct Case {
        uint32_t release;
        char const* version;
    };
    // A release maps to the highest version whose threshold it reaches: 528040 gives v4.8, one
    // less falls back to v4.7.2, and 533320 is still v4.8. Below 378389 the answer is empty.
    Case const cases[] = {{528040, "v4.8"}, {528039, "v4.7.2"}, {533320, "v4.8"}, {461808, "v4.7.2"},
                          {378389, "v4.5"}, {378388, ""},       {0, ""},          {393295, "v4.6"}};
    for (Case const& c : cases) EXPECT_EQ(framework_release_version(c.release), c.version) << c.release;
}

TEST(DotnetTargets, versions_against_minimums) {
    struct Case {
        char const* version;
        char const* minimum;
        bool reached;
    };
    // Parts compare as numbers, not text: 10.0.1 reaches 8.0.0 and v4.10 reaches v4.8, though "1"
    // sorts before "8". Missing parts count as zero, so "8" reaches 8.0.0. A text without a number
    // reaches nothing.
    Case const cases[] = {
        {"8.0.0", "8.0.0", true}, {"8.0.11", "8.0.0", true},   {"10.0.1", "8.0.0", true}, {"6.0.36", "8.0.0", false},
        {"8", "8.0.0", true},     {"v4.8", "v4.8", true},      {"v4.7.2", "v4.8", false}, {"v4.8.1", "v4.8", true},
        {"v4.10", "v4.8", true},  {"preview", "8.0.0", false}, {"", "8.0.0", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(version_at_least(c.version, c.minimum), c.reached) << c.version << " against " << c.minimum;
    }
}

// DOTNET_ROOT and PATH as a test sets them, given back afterwards.
class ScopedVariable {
public:
    // An absent value unsets the variable, which differs from an empty string: that leaves it set
    // but empty.
    ScopedVariable(char const* name, std::optional<std::string> const& value) : name_(name) {
        // The old text is copied before the change, because setenv or unsetenv may invalidate the
        // pointer getenv returned.
        if (char const* const old = std::getenv(name)) previous_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects for the same variable must end in reverse order of creation, as scopes do, so that
    // each restores the value it found.
    ~ScopedVariable() {
        if (previous_) {
            ::setenv(name_, previous_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, perhaps over a later change.
    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
    char const* name_;
    // Empty when the variable was not set before, which makes the destructor unset it again.
    std::optional<std::string> previous_;
};

// An installation layout with two core runtimes, a stray file beside them and a desktop runtime.
void make_layout(std::string const& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/shared/Microsoft.NETCore.App/8.0.1");
    fs::create_directories(root + "/shared/Microsoft.NETCore.App/6.0.0");
    // Listing every entry instead of only directories would report this file as a third core
    // version.
    File::testing::put_file(root + "/shared/Microsoft.NETCore.App/not-a-runtime.txt", "x");
    fs::create_directories(root + "/shared/Microsoft.WindowsDesktop.App/8.0.1");
}

// Sorts a copy as text, so comparisons don't depend on the order in which directories are listed.
// Text order would put "10.0.0" before "6.0.0".
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

TEST(DotnetRuntimes, the_root_from_dotnet_root_lists_its_core_runtimes) {
    File::testing::ScratchDirectory const scratch;
    make_layout(scratch.path());
    ScopedVariable const root("DOTNET_ROOT", scratch.path());
    // Keeps a dotnet program installed on the machine from supplying the root, so the answer must
    // come from DOTNET_ROOT.
    ScopedVariable const path("PATH", std::string("/nonexistent"));
    ASSERT_EQ(locate_dotnet_root(), scratch.path());
    EXPECT_EQ(sorted(list_shared_runtimes(scratch.path(), RuntimeKind::NetCore)),
              (std::vector<std::string>{"6.0.0", "8.0.1"}));
    EXPECT_EQ(list_shared_runtimes(scratch.path(), RuntimeKind::WindowsDesktop), std::vector<std::string>{"8.0.1"});
    // A kind without a directory in the layout, a root that doesn't exist and an empty root all
    // give an empty list.
    EXPECT_TRUE(list_shared_runtimes(scratch.path(), RuntimeKind::Framework).empty());
    EXPECT_TRUE(list_shared_runtimes(scratch.path() + "/missing", RuntimeKind::NetCore).empty());
    EXPECT_TRUE(list_shared_runtimes("", RuntimeKind::NetCore).empty());
}

TEST(DotnetRuntimes, a_missing_or_empty_dotnet_root_falls_back_to_the_program_on_path) {
    File::testing::ScratchDirectory const scratch;
    std::string const install = scratch / "install";
    make_layout(install);
    std::string const program = install + "/dotnet";
    File::testing::put_file(program, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // PATH leads to a link to the program: the root is where the program itself lies.
    std::filesystem::create_directories(scratch / "bin");
    std::filesystem::create_symlink(program, scratch / "bin/dotnet");
    // The first entry doesn't exist, so the search has to go on to the second.
    ScopedVariable const path("PATH", "/nonexistent:" + (scratch / "bin"));
    for (std::optional<std::string> const& configured :
         {std::optional<std::string>(scratch / "missing"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        // Lives for one pass only, so each case starts from the variable's original state.
        ScopedVariable const root("DOTNET_ROOT", configured);
        EXPECT_EQ(locate_dotnet_root(), install) << configured.value_or("(unset)");
    }
    ScopedVariable const root("DOTNET_ROOT", std::nullopt);
    // Hides the earlier PATH until the test ends; with neither source left, the root is an empty
    // text.
    ScopedVariable const nowhere("PATH", std::string("/nonexistent"));
    EXPECT_EQ(locate_dotnet_root(), "");
}

}  // namespace
}  // namespace OrvixSrv::Dotnet
