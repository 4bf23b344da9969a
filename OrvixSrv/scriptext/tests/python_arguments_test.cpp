// The texts a Python container works out on its own: which interpreter versions are older than the one the
// requirements are resolved for, the child's argument list and pip's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scriptext/extension_container_python.h"

namespace OrvixSrv {
namespace {

// The rows put the cutoff between 3.13.9 (older) and 3.14.0 (not older). The major number decides
// first: 2.7.18 is older, and 4.0 is not although its second piece is 0. The pieces count as
// numbers, since "3.9" is older while a text comparison would place it after "3.14". A text
// without a readable second number, such as "Python 3." or "Python 3.x", is not called older.
TEST(PythonVersions, older_than_the_required_version) {
    struct Case {
        char const* text;
        bool older;
    };
    Case const cases[] = {
        {"Python 3.12.1", true},
        {"Python 2.7.18", true},
        {"Python 3", false},
        {"Python 3.14.0", false},
        {"", false},
        {"Python 3.13.9", true},
        {"Python 3.15.0", false},
        {"Python 4.0", false},
        {"Python 3.11.2", true},
        // A third piece may carry a release tag; only the first two count.
        {"Python 3.12.0rc1", true},
        {"Python", false},
        {"Python 3.", false},
        {"Python 3.x", false},
        {"3.9", true},
    };
    for (Case const& c : cases) {
        // Adds the row's text to a failure message; EXPECT_EQ does not stop the loop, so one run
        // reports every failing row.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ExtensionContainerPython::version_is_older(c.text), c.older);
    }
}

TEST(PythonChildArguments, the_debugger_the_level_and_the_startup_arguments) {
    struct Case {
        char const* label;
        char const* level;
        int32_t debug_port;
        char const* startup;
        std::vector<std::string> arguments;
    };
    // The list for level "info" without a debugger or startup arguments; rows that expect
    // something else spell out their whole list.
    std::vector<std::string> const plain = {"/x/main.py", "ws://127.0.0.1:9", "--logLevel", "info", "--domain", "Py"};
    Case const cases[] = {
        {"plain", "info", 0, "", plain},
        {"a negative port starts no debugger", "info", -1, "", plain},
        {"an empty level is warning",
         "",
         0,
         "",
         {"/x/main.py", "ws://127.0.0.1:9", "--logLevel", "warning", "--domain", "Py"}},
        {"the debugger goes before the script",
         "info",
         5678,
         "",
         {"-m", "debugpy", "--listen", "5678", "/x/main.py", "ws://127.0.0.1:9", "--logLevel", "info", "--domain",
          "Py"}},
        {"a quoted startup argument stays one",
         "info",
         0,
         R"(--name "two words" -v)",
         {"/x/main.py", "ws://127.0.0.1:9", "--logLevel", "info", "--domain", "Py", "--name", "two words", "-v"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Order matters here: what stands before the script is read by the interpreter, what
        // follows it by the script. So the debugger's options come first and the startup arguments
        // last.
        EXPECT_EQ(ExtensionContainerPython::process_arguments("/x/main.py", "ws://127.0.0.1:9", c.level, "Py",
                                                              c.debug_port, c.startup),
                  c.arguments);
    }
    EXPECT_EQ(ExtensionContainerPython::environment_interpreter("/w/Py/pythonenv"), "/w/Py/pythonenv/bin/python3");
}

TEST(PythonPipArguments, binary_packages_from_the_local_directory_and_hashes_when_pinned) {
    // The package directory "/var/p" is expected as a file URL. With --no-deps pip installs only
    // what the requirements file names, so that file has to list indirect dependencies too.
    std::vector<std::string> const plain = {
        "-m", "pip", "install", "--no-deps", "--only-binary=:all:", "--find-links", "file:///var/p", "-r", "/x/r.txt"};
    EXPECT_EQ(ExtensionContainerPython::pip_arguments("/x/r.txt", "/var/p", false), plain);
    std::vector<std::string> hashed = plain;
    // Index 7 is the place of "-r", so the flag lands between the file URL and "-r"; the
    // comparison checks the position as well as the presence.
    hashed.insert(hashed.begin() + 7, "--require-hashes");
    EXPECT_EQ(ExtensionContainerPython::pip_arguments("/x/r.txt", "/var/p", true), hashed);
}

}  // namespace
}  // namespace OrvixSrv
