// The Python container with a real host: the interpreter chosen along PATH and the virtual environment made,
// kept and made again, with stub interpreters (shell scripts) in scratch PATH directories that stand in for
// python3, its venv and pip and write what they were asked into a call log; and a real child, Debian's
// python3 in an environment directory of the case's own, on the SDK's extension side.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Helper/environment.h"
#include "Helper/json_text.h"
#include "Helper/ssl/digests.h"
#include "held_answer.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "log_recorder.h"
#include "null_host.h"
#include "scratch_directory.h"
#include "scriptext/extension_container_python.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using File::testing::ScratchWorkingDirectory;
using Testing::eventually;
using Testing::HeldAnswer;
using Testing::json_value;
using Testing::kOpenSchema;

// The domain's name is also a directory name: the container's own environment and the child's
// working directory are expected at "PyTest" below the scratch directory.
constexpr char kPyDomain[] = "PyTest";
// Set by the build. The scripts below put it at the front of sys.path, so the child can import
// orvix_extension without having it installed.
constexpr char kPySdk[] = ORVIX_PYTHON_SDK_DIR;
// First field of the recorded lines, which read "<this>|<domain>|<text>".
constexpr char kPyLog[] = "PYTHON_EXTENSION_OUTPUT";

// What a stub interpreter does when asked for its version.
enum class StubVersion { Version312, Version314, OnStderr, Exit9 };

// A stub python3: answers "--version" as told, makes an environment for "-m venv --copies DIR" (a copy of
// itself as DIR/bin/python3, and pyvenv.cfg) unless `venv_makes` is false, and logs every venv and pip call
// into `calls`; venv and pip end with the given codes.
std::string py_stub(StubVersion answer, std::string const& calls, int venv_exit = 0, int pip_exit = 0,
                    bool venv_makes = true) {
    // Each answer ends in its own exit, so a "--version" call never reaches the venv and pip
    // branches below and is not logged.
    std::string version;
    switch (answer) {
    case StubVersion::Version312: version = "echo 'Python 3.12.1'; exit 0"; break;
    case StubVersion::Version314: version = "echo 'Python 3.14.0'; exit 0"; break;
    case StubVersion::OnStderr: version = "echo 'Python 3.12.1' >&2; exit 0"; break;
    case StubVersion::Exit9: version = "exit 9"; break;
    }
    // With "-m venv --copies DIR" the shell's $4 is DIR and $0 the stub itself, so the new
    // environment's python3 gives the same answers and writes to the same log. mkdir and cp need
    // full paths because PATH holds only scratch directories while a stub runs.
    std::string const make = venv_makes ? "/bin/mkdir -p \"$4/bin\" && /bin/cp \"$0\" \"$4/bin/python3\" && "
                                          "echo 'home = /stub' > \"$4/pyvenv.cfg\"; "
                                        : "";
    // The environment is made before the exit code is given, so a stub with venv_exit 3 fails and
    // still leaves a directory behind. A call that is none of the three ends with 2.
    return "#!/bin/sh\n"
           "if [ \"$1\" = --version ]; then " +
           version +
           "; fi\n"
           "if [ \"$2\" = venv ]; then echo \"venv $*\" >> '" +
           calls + "'; " + make + "exit " + std::to_string(venv_exit) +
           "; fi\n"
           "if [ \"$2\" = pip ]; then echo \"pip $*\" >> '" +
           calls + "'; exit " + std::to_string(pip_exit) +
           "; fi\n"
           "exit 2\n";
}

// Makes the missing parent directories and replaces a program that is already there.
void write_program(std::string const& path, std::string const& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the file is run; Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
}

// A missing file gives an empty string, so a comparison fails with a readable message and nothing
// is thrown.
std::string py_text_of(std::string const& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A missing file gives no lines, and the newline at the end of the last line adds no empty one.
std::vector<std::string> py_lines_of(std::string const& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Gives each test a scratch directory, a host with a configured domain and ways to make
// containers. PATH belongs to the whole process, so it is saved before a test replaces it and put
// back at the end.
class PythonContainer : public ::testing::Test {
protected:
    // An ASSERT inside a helper only leaves that helper; ASSERT_NO_FATAL_FAILURE around the calls
    // is what stops the set-up here as well.
    void SetUp() override {
        ASSERT_TRUE(work_.valid());
        old_path_ = Environment::get("PATH");
        initialize_api(&Testing::log_recorder());
        // The recorder is not made anew for a test but reached by reference, so what it already
        // holds has to go before lines are counted.
        logs_.clear();
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                     kOpenSchema, R"({"MAXHTTPHEADERSIZE": 16384})"));
        ASSERT_NO_FATAL_FAILURE(configure({}));
        // The tests write main.py and requirements.txt straight into this directory, and an output
        // stream does not create missing directories.
        std::filesystem::create_directories(directory());
    }
    // The containers hold a pointer to host_, so they are shut down and let go before the host's
    // threads are stopped. A container that a test has already shut down is shut down a second
    // time here.
    void TearDown() override {
        for (auto const& container : containers_) container->shutdown(Context(kPyDomain));
        containers_.clear();
        host_.threading().stop(5000, false);
        set_path(old_path_);
    }

    // Builds the whole configuration anew on each call; members given to an earlier call are not
    // carried over into it.
    void configure(std::vector<std::pair<char const*, Value>> const& members) {
        Value config;
        ObjectView const object = config.set_type(ValueType::Map).get_object();
        object.insert("extensionHostReloadAutomatically", Value(true));
        object.insert("extensionHostReloadInterval", Value(Timespan(100000000)));
        // Updating lets a test replace the two defaults above:
        // a_failed_start_is_the_domains_status turns the automatic reload off, while the test that
        // kills its child relies on it being on.
        for (auto const& [key, value] : members) object.insert_or_update(key, value);
        ASSERT_NO_FATAL_FAILURE(
            Testing::seed_domain(host_, kPyDomain, server_schema_key("orvix:pytest"), kOpenSchema, config));
    }
    // The environment is shared by all threads of the process and the host runs its own, so the
    // change is made under the environment's mutex.
    static void set_path(std::string const& path) {
        std::lock_guard const lock(Environment::mutex());
        Environment::set_unlocked("PATH", path, true);
    }
    // PATH made of one scratch directory per stub, in order, each holding it as "python3".
    std::vector<std::string> stubs_on_path(std::vector<std::string> const& scripts) {
        // Holds only the stubs really written; an empty script adds a directory to PATH but no
        // entry here, so the indexes match the PATH order only when no script is empty.
        std::vector<std::string> programs;
        std::string path;
        for (std::size_t i = 0; i < scripts.size(); ++i) {
            // The counter runs on through the whole test, so a second call never meets stubs of
            // the first: after two stubs in path0 and path1 the next one goes to path2.
            std::string const folder = work_ / ("path" + std::to_string(path_count_++));
            std::filesystem::create_directories(folder);
            // An empty script stands for a PATH directory without any interpreter.
            if (!scripts[i].empty()) {
                write_program(folder + "/python3", scripts[i]);
                programs.push_back(folder + "/python3");
            }
            path += (path.empty() ? "" : ":") + folder;
        }
        // PATH is replaced, not extended, so a python3 installed on the machine cannot be found by
        // accident.
        set_path(path);
        return programs;
    }

    // An environment of Debian's python3. Without requirements it is kept as it is and no tool runs.
    std::string debian_environment() {
        std::string const custom = work_ / "env";
        // A test may ask for the environment once per case; making the symbolic link a second time
        // would throw.
        if (!std::filesystem::exists(custom)) {
            std::filesystem::create_directories(custom + "/bin");
            std::filesystem::create_symlink("/usr/bin/python3", custom + "/bin/python3");
            // Python looks for pyvenv.cfg beside its executable or one directory above it, and
            // finding it here makes this directory the environment. "home" names where the base
            // interpreter lives, and the system's site packages stay out.
            std::ofstream(custom + "/pyvenv.cfg") << "home = /usr/bin\ninclude-system-site-packages = false\n";
        }
        return custom;
    }
    std::string directory() const { return work_ / "extension"; }
    // Where the container is expected to make its environment when no custom path is given.
    std::string environment() const { return work_ / (std::string(kPyDomain) + "/pythonenv"); }
    std::string calls() const { return work_ / "calls.log"; }

    // Only makes the container, without starting it, for tests that call single methods. It is
    // kept in containers_ so that TearDown shuts it down even when the test leaves early.
    std::shared_ptr<ExtensionContainerPython> container() {
        Value entry = json_value(R"({"NAME": "PyTest", "ENABLED": true})");
        // This PATH is the extension's directory in the domain's entry and has nothing to do with
        // the environment variable.
        entry.get_object().insert("PATH", Value(directory()));
        auto made = std::make_shared<ExtensionContainerPython>(GuardedDomainData(kPyDomain, entry), &host_);
        containers_.push_back(made);
        return made;
    }
    // Started as the host starts it.
    std::shared_ptr<ExtensionContainerPython> started() {
        // The domain is online before load and init run. Both are expected to succeed even for an
        // extension that cannot start: that failure appears later, in status().
        auto const made = container();
        Testing::add_online_domain(host_, kPyDomain, made);
        EXPECT_EQ(made->load(&host_, directory()).result(), ErrorValue::SUCCESS);
        EXPECT_EQ(made->init(Context(kPyDomain), Value()).result(), ErrorValue::SUCCESS);
        return made;
    }
    // Runs the set-up on a new container that is not started and turns the exception into its
    // text, so that a table of cases can compare it. "no failure" shows up in the comparison when
    // nothing was thrown.
    std::string setup_failure(std::string const& custom = {}) {
        try {
            container()->setup_environment(kPyDomain, directory(), custom);
        } catch (std::runtime_error const& failure) {
            return failure.what();
        }
        return "no failure";
    }
    static std::string joined(std::vector<std::string> const& lines) {
        std::string text;
        for (std::string const& line : lines) text += line + "\n";
        return text;
    }

    // Declared first and so destroyed last, after the containers and the host that work inside it.
    ScratchWorkingDirectory work_;
    ExtHost host_{&Testing::no_signing_key};
    Testing::LogRecorder& logs_ = Testing::log_recorder();
    std::vector<std::shared_ptr<ExtensionContainerPython>> containers_;
    std::string old_path_;
    // Number of the next PATH directory; see stubs_on_path.
    int path_count_ = 0;
};

// The order on PATH decides only among equals: a 3.14 found later wins over an earlier 3.12, and a
// 3.12 is taken with a warning when there is no 3.14.
TEST_F(PythonContainer, the_interpreter_is_chosen_along_path) {
    // Follows "'<program>' is Python 3.12.1" in the log line, hence the comma at its start.
    std::string const warning_tail =
        ", but the extension requirements are resolved for python 3.14 - installing them may fail";
    struct Case {
        char const* label;
        std::vector<StubVersion> path;
        int chosen;  // index into the path; -1 when the choice fails
        bool warned;
    };
    Case const cases[] = {
        {"3.12 before 3.14: the 3.14 one, no warning", {StubVersion::Version312, StubVersion::Version314}, 1, false},
        {"3.12 only: used, with the warning", {StubVersion::Version312}, 0, true},
        {"a version on standard error is skipped", {StubVersion::OnStderr, StubVersion::Version312}, 1, true},
        {"a failing one is skipped", {StubVersion::Exit9, StubVersion::Version314}, 1, false},
        {"every candidate failing", {StubVersion::Exit9, StubVersion::OnStderr}, -1, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case counts its own warning, so lines of the case before must not be left.
        logs_.clear();
        std::vector<std::string> scripts;
        for (StubVersion const answer : c.path) scripts.push_back(py_stub(answer, calls()));
        std::vector<std::string> const programs = stubs_on_path(scripts);
        std::string chosen;
        if (c.chosen < 0) {
            // The expected text is written for the one failing case, whose first stub exits with 9
            // and whose second answers on standard error; another failing case would need the same
            // two stubs in this order.
            try {
                container()->find_interpreter(chosen, kPyDomain);
                ADD_FAILURE() << "chose " << chosen;
            } catch (std::runtime_error const& failure) {
                EXPECT_EQ(std::string(failure.what()), "Unable to find a working python installation in PATH:\n'" +
                                                           programs[0] + "': Invalid return code: 9\n'" + programs[1] +
                                                           "': Error: Python 3.12.1");
            }
            // Nothing was chosen, so there is no program and no warning to compare.
            continue;
        }
        container()->find_interpreter(chosen, kPyDomain);
        EXPECT_EQ(chosen, programs[static_cast<std::size_t>(c.chosen)]);
        // The line always names 3.12.1, the only version that is warned about here; for a chosen
        // 3.14 the count has to be 0.
        EXPECT_EQ(
            logs_.count(std::string(kPyLog) + "|" + kPyDomain + "|'" + chosen + "' is Python 3.12.1" + warning_tail),
            c.warned ? 1u : 0u)
            << joined(logs_.lines());
    }
    // Nothing on PATH names what was looked for.
    stubs_on_path({""});
    std::string none;
    // EXPECT_THROW checks only the type, so the inner handler compares the message first and then
    // throws the same exception on.
    EXPECT_THROW(
        {
            try {
                container()->find_interpreter(none, kPyDomain);
            } catch (std::runtime_error const& failure) {
                EXPECT_STREQ(failure.what(), "Unable to find 'python3' or 'python' in PATH");
                throw;
            }
        },
        std::runtime_error);
}

// One environment is taken through its whole life, so each step builds on the state the step
// before left. The log of calls is never emptied here and its counts add up: 2 after the first
// start, still 2 after the second, 4 after the edit.
TEST_F(PythonContainer, the_environment_is_made_kept_and_made_again) {
    stubs_on_path({py_stub(StubVersion::Version314, calls())});
    std::string const requirements = directory() + "/requirements.txt";
    std::ofstream(requirements) << "orvix_extension==1.0.0\n";
    std::string const stamp = environment() + "/requirements.md5";
    std::string const interpreter = environment() + "/bin/python3";
    // The beginning shared by all installation messages; the later steps add the reason to it.
    std::string const installing =
        std::string(kPyLog) + "|" + kPyDomain + "|Installing pythonenv in '" + environment() + "'";
    // The leading "pip" is the stub's own mark and the rest is its argument list. The options keep
    // pip from fetching dependencies and from building source packages.
    std::string const pip_call = "pip -m pip install --no-deps --only-binary=:all: --find-links file://" +
                                 std::string("/var/lib/Larkwell/PythonPackages") + " -r " + requirements;
    {
        std::lock_guard const lock(Environment::mutex());
        // Set before the first start, so that a value inherited from the shell running the tests
        // has no part in the result.
        Environment::set_unlocked("ORVIX_PYTHON_PACKAGES", "", true);
    }

    // First start: made and filled, the stamp written.
    EXPECT_EQ(container()->setup_environment(kPyDomain, directory(), ""), interpreter);
    EXPECT_EQ(logs_.count(installing), 1u) << joined(logs_.lines());
    // The order counts: the environment has to exist before pip can install into it.
    std::vector<std::string> const first = {"venv -m venv --copies " + environment(), pip_call};
    EXPECT_EQ(py_lines_of(calls()), first);
    // Taken from the file as it is now; the later steps edit it, and the message about the change
    // names this old digest.
    std::string const md5 = *SSL::file_md5_hex(requirements);
    EXPECT_EQ(py_text_of(stamp), md5);

    // Second start: the same interpreter, no tool run.
    logs_.clear();
    EXPECT_EQ(container()->setup_environment(kPyDomain, directory(), ""), interpreter);
    EXPECT_EQ(
        logs_.count(std::string(kPyLog) + "|" + kPyDomain + "|Using existing pythonenv at '" + environment() + "'"),
        1u);
    EXPECT_EQ(py_lines_of(calls()).size(), 2u);

    // Edited requirements: installed again over the environment, which stays.
    std::string const kept = environment() + "/kept";
    // A marker that tells the two kinds of repair apart: it survives an installation over the
    // environment and vanishes when the directory is deleted.
    std::ofstream(kept) << "x";
    // Only a comment is added, so no requirement changes; the digest covers the file's bytes, and
    // that alone is enough for a new installation.
    std::ofstream(requirements, std::ios::app) << "# edited\n";
    std::string const edited = *SSL::file_md5_hex(requirements);
    logs_.clear();
    container()->setup_environment(kPyDomain, directory(), "");
    EXPECT_EQ(logs_.count(installing + " because requirements.txt changed (" + md5 + " != " + edited + ")"), 1u)
        << joined(logs_.lines());
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(py_text_of(stamp), edited);
    // The edit ran venv and pip once more, two calls on top of the first two.
    EXPECT_EQ(py_lines_of(calls()).size(), 4u);

    // No stamp: changed, without the old one.
    std::filesystem::remove(stamp);
    logs_.clear();
    container()->setup_environment(kPyDomain, directory(), "");
    EXPECT_EQ(logs_.count(installing + " because requirements.txt changed"), 1u) << joined(logs_.lines());

    // An interpreter that no longer answers: deleted and made anew.
    write_program(interpreter, py_stub(StubVersion::Exit9, calls()));
    // Only the interpreter inside the environment was broken. The stub on PATH still answers 3.14,
    // so a new environment can be made from it.
    logs_.clear();
    container()->setup_environment(kPyDomain, directory(), "");
    EXPECT_EQ(logs_.count(installing + " because the python installation changed"), 1u) << joined(logs_.lines());
    // The marker is gone, which shows that the directory was deleted this time and not just filled
    // again.
    EXPECT_FALSE(std::filesystem::exists(kept));
    EXPECT_EQ(py_text_of(stamp), edited);
    // Only the beginning is compared, so the test does not fix what may follow the return code.
    EXPECT_EQ(logs_.count_starting(std::string(kPyLog) + "|" + kPyDomain +
                                   "|Exception when trying to get python version: Invalid return code: 9"),
              1u);

    // A requirements file with hashes has pip check them.
    std::ofstream(requirements) << "orvix_extension==1.0.0 --hash=sha256:00\n";
    // The stub pip just logs its arguments and exits, so the digest in the requirement need not
    // match any package.
    container()->setup_environment(kPyDomain, directory(), "");
    // pip runs after venv, so its call is the last line of the log.
    EXPECT_NE(py_lines_of(calls()).back().find(" --require-hashes -r "), std::string::npos) << py_text_of(calls());
}

// A failed tool must not leave a half-made environment, and a directory that is no Python
// environment must be neither deleted nor filled, even when it is configured as the custom path.
TEST_F(PythonContainer, failed_tools_and_foreign_directories) {
    std::string const foreign = work_ / "foreign";
    struct Case {
        char const* label;
        int venv_exit;
        int pip_exit;
        // The custom environment path is `foreign`, holding a file; and also a working interpreter.
        bool custom;
        // Decides which refusal is met: without an answering interpreter the container would have
        // to delete the directory first, with one it would go straight to installing into it.
        bool custom_works;
        char const* failure;
        bool environment_left;
    };
    Case const cases[] = {
        {"venv fails", 3, 0, false, false, "Unable to setup pythonenv: Error 3", false},
        {"pip fails", 0, 4, false, false, "Unable to install requirements: Error 4", false},
        {"an ordinary directory is never deleted", 0, 0, true, false,
         "Unable to delete pythonenv: not a Python environment", true},
        {"nor written over", 0, 0, true, true, "Unable to setup pythonenv: not a Python environment", true},
    };
    // The cases need requirements, because an environment without any is kept as it is and no tool
    // would run.
    std::ofstream(directory() + "/requirements.txt") << "orvix_extension==1.0.0\n";
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(environment());
        std::filesystem::remove_all(foreign);
        // The cases share one log file, and its absence is checked below.
        std::filesystem::remove(calls());
        stubs_on_path({py_stub(StubVersion::Version314, calls(), c.venv_exit, c.pip_exit)});
        // The directory whose survival is checked: the custom one if given, else the container's
        // own.
        std::string const made = c.custom ? foreign : environment();
        if (c.custom) {
            std::filesystem::create_directories(foreign);
            // A file that any deletion would lose. The directory has no pyvenv.cfg, unlike the
            // ones made by the stub or by debian_environment.
            std::ofstream(foreign + "/precious") << "keep";
            if (c.custom_works) write_program(foreign + "/bin/python3", py_stub(StubVersion::Version314, calls()));
        }
        EXPECT_EQ(setup_failure(c.custom ? foreign : ""), c.failure);
        // The stub makes the environment even when it then exits with 3, so its absence shows that
        // the container cleared it away.
        EXPECT_EQ(std::filesystem::exists(made), c.environment_left);
        if (c.custom) {
            EXPECT_EQ(py_text_of(foreign + "/precious"), "keep");
            // The log would exist after a single venv or pip call. Version questions are not
            // logged, so this says nothing about them.
            EXPECT_FALSE(std::filesystem::exists(calls())) << py_text_of(calls());
        }
    }
}

// load and init succeed in all three cases; the reason for the failed start has to be read from
// the container's status, with the code and the text taken from the child's error line where there
// was a child.
TEST_F(PythonContainer, a_failed_start_is_the_domains_status) {
    struct Case {
        char const* label;
        // With Debian's python3 as the environment; else a venv stub that makes no interpreter.
        bool real_environment;
        char const* script;
        ErrorValue code;
        char const* text;
    };
    Case const cases[] = {
        {"no interpreter in the environment", false, "raise SystemExit(0)\n", ErrorValue::UNEXPECTED,
         "Unable to start process: Invalid pythonenv"},
        {"main.py raises as it starts: its error line", true, "raise ValueError('boom')\n", ErrorValue::UNEXPECTED,
         "ValueError: boom"},
        {"a syntax error", true, "def (:\n", ErrorValue::SYNTAX, "SyntaxError: invalid syntax"},
    };
    // Unbuffered, the child writes its traceback word by word; the status is still its last whole line.
    std::string const buffering = Environment::get("PYTHONUNBUFFERED");
    {
        std::lock_guard const lock(Environment::mutex());
        // A child inherits the variable when it is started, so it is set before the first case and
        // put back after the last.
        Environment::set_unlocked("PYTHONUNBUFFERED", "1", true);
    }
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        logs_.clear();
        std::filesystem::remove_all(environment());
        // This venv ends with 0 but makes nothing, so its exit code alone does not reveal the
        // missing interpreter.
        stubs_on_path({py_stub(StubVersion::Version314, calls(), 0, 0, false)});
        // With the automatic reload off the failed child is not replaced, so the status and the
        // child id of 0 stay as they are while they are checked.
        ASSERT_NO_FATAL_FAILURE(configure(
            {{"extensionHostReloadAutomatically", Value(false)},
             {"extensionHostMaxReloads", Value(1)},
             {"extensionHostReloadInterval", Value(Timespan(60000000000))},
             {"extensionHostCustomPythonEnvPath", Value(c.real_environment ? debian_environment() : std::string())}}));
        // Opening the file empties it, so each case runs only its own script. In the first case
        // the script is never reached, as there is no interpreter.
        std::ofstream(directory() + "/main.py") << c.script;
        auto const made = started();
        // The error line is recorded while the start still runs; then the child is ended.
        ASSERT_TRUE(eventually([&] { return made->status().result() != ErrorValue::SUCCESS && made->child_id() == 0; }))
            << joined(logs_.lines());
        EXPECT_EQ(made->status().result(), c.code);
        EXPECT_STREQ(made->status().text(), c.text);
        // The next case rewrites main.py and the configuration, so this container is stopped now
        // and not left for TearDown.
        made->shutdown(Context(kPyDomain));
    }
    std::lock_guard const lock(Environment::mutex());
    Environment::set_unlocked("PYTHONUNBUFFERED", buffering, true);
}

TEST_F(PythonContainer, a_child_runs_main_py_in_its_environment_with_its_own_token) {
    std::string const custom = debian_environment();
    ASSERT_NO_FATAL_FAILURE(configure({{"extensionHostCustomPythonEnvPath", Value(custom)}}));
    // facts.json is a relative path, so it lands in the child's working directory. It is written
    // and closed before extension.start(), which means it is complete once the container is ready.
    std::ofstream(directory() + "/main.py") << "import json, os, sys\n"
                                               "sys.path.insert(0, '"
                                            << kPySdk
                                            << "')\n"
                                               "from orvix_extension import Extension\n"
                                               "with open('facts.json', 'w') as f:\n"
                                               "    json.dump({'argv': sys.argv, 'cwd': os.getcwd(),"
                                               " 'token': os.environ.get('ORVIX_EXT_WS_TOKEN', ''),"
                                               " 'executable': sys.executable}, f)\n"
                                               "extension = Extension()\n"
                                               "extension.command('Echo', lambda c, context: c.get('writeValue'))\n"
                                               "extension.start()\n";
    auto const made = started();
    ASSERT_TRUE(eventually([&] { return made->connection_state() == ExtensionContainerBase::kReady; }))
        << joined(logs_.lines());

    // Sends one value through the child and gives back what it returned, as JSON text. The answer
    // comes later than on_request returns, and the answer object and the group live on this stack,
    // so the wait has to come before the value is read.
    auto echo = [&](Value value) {
        CommandGroup group(kPyDomain);
        Command& command = group.emplace("Echo");
        command.mapper()->set_mapping("Echo");
        command.set_write_value(std::move(value));
        HeldAnswer answer;
        EXPECT_EQ(made->on_request(Context(kPyDomain), &answer, &group).result(), ErrorValue::SUCCESS);
        EXPECT_TRUE(answer.wait());
        return Json::to_string(group[0]->read_value());
    };
    EXPECT_EQ(echo(json_value(R"({"a": [1, "x"]})")), R"({"a":[1,"x"]})");

    Value const facts = json_value(py_text_of(work_ / (std::string(kPyDomain) + "/facts.json")));
    ConstValueRef const argv = ConstValueRef(facts)["argv"];
    // Script, server address, "--logLevel", its value, "--domain" and its value make 6. This is an
    // ASSERT because the checks below index into the list.
    ASSERT_EQ(argv.size(), 6u) << Json::to_string(ConstValueRef(facts));
    EXPECT_EQ(std::string(argv[0].get_string()), directory() + "/main.py");
    // The port differs from run to run, so only its form is checked.
    EXPECT_TRUE(std::regex_match(std::string(argv[1].get_string()), std::regex(R"(ws://127\.0\.0\.1:\d+)")));
    // Each string is printed with its quotes, so the four arguments join without separators.
    // "warning" appears although the test configures no log level.
    EXPECT_EQ(Json::to_string(argv[2]) + Json::to_string(argv[3]) + Json::to_string(argv[4]) + Json::to_string(argv[5]),
              R"("--logLevel""warning""--domain""PyTest")");
    // Both sides are resolved, because os.getcwd() may report a path without the symbolic links
    // that the scratch path goes through.
    EXPECT_EQ(std::filesystem::canonical(ConstValueRef(facts)["cwd"].get_string()),
              std::filesystem::canonical(work_ / kPyDomain));
    // The link's own path and not /usr/bin/python3: the child really runs in the environment.
    EXPECT_EQ(std::string(ConstValueRef(facts)["executable"].get_string()), custom + "/bin/python3");
    EXPECT_TRUE(std::regex_match(std::string(ConstValueRef(facts)["token"].get_string()), std::regex("[0-9a-f]{128}")));
    // The token went into the child's environment only; the host's own does not have it, and the 6
    // arguments above do not show it either.
    EXPECT_EQ(Environment::get("ORVIX_EXT_WS_TOKEN"), "");
    EXPECT_EQ(logs_.count(std::string(kPyLog) + "|" + kPyDomain + "|Using existing pythonenv at '" + custom + "'"), 1u);

    // A killed child is started again; a change of the environment's path starts a new one too.
    pid_t const first = made->child_id();
    // Must hold before the kill: a process id of 0 would send the signal to the test's whole
    // process group.
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Both conditions are needed, as the state may still read ready from the killed child until
    // its end is noticed.
    ASSERT_TRUE(eventually(
        [&] { return made->connection_state() == ExtensionContainerBase::kReady && made->child_id() != first; }, 15s));
    EXPECT_EQ(echo(Value("again")), R"("again")");
    pid_t const second = made->child_id();
    // Only the key is announced; the configuration is not changed, so the new child starts in the
    // same environment.
    made->on_change(Context(kPyDomain), "extensionHostCustomPythonEnvPath", "");
    // An id of 0 also differs from the second child's, hence the additional check that there is a
    // child.
    ASSERT_TRUE(eventually([&] {
        return made->connection_state() == ExtensionContainerBase::kReady && made->child_id() != second &&
               made->child_id() > 0;
    }));
}

TEST_F(PythonContainer, a_debug_port_runs_the_script_under_the_debugger) {
    // A stand-in for the debugger's module on PYTHONPATH: it notes its arguments and runs the script.
    std::string const modules = work_ / "modules";
    std::filesystem::create_directories(modules + "/debugpy");
    std::ofstream(modules + "/debugpy/__init__.py") << "";
    // Run as "-m debugpy --listen 5678 main.py ...": argv[1:] is noted in full, then argv[3:]
    // drops the module's own path, the option and the port. The script therefore sees its usual
    // arguments, with itself as argv[0], and runs as __main__.
    std::ofstream(modules + "/debugpy/__main__.py") << "import json, runpy, sys\n"
                                                       "with open('debugger.json', 'w') as f:\n"
                                                       "    json.dump(sys.argv[1:], f)\n"
                                                       "sys.argv = sys.argv[3:]\n"
                                                       "runpy.run_path(sys.argv[0], run_name='__main__')\n";
    std::string const search = Environment::get("PYTHONPATH");
    {
        std::lock_guard const lock(Environment::mutex());
        Environment::set_unlocked("PYTHONPATH", modules, true);
    }
    ASSERT_NO_FATAL_FAILURE(configure({{"extensionHostCustomPythonEnvPath", Value(debian_environment())},
                                       {"extensionHostDebugPort", Value(5678)},
                                       {"extensionHostLogLevel", Value("info")}}));
    std::ofstream(directory() + "/main.py") << "import sys\n"
                                               "sys.path.insert(0, '"
                                            << kPySdk
                                            << "')\n"
                                               "from orvix_extension import Extension\n"
                                               "Extension().start()\n";
    auto const made = started();
    ASSERT_TRUE(eventually([&] { return made->connection_state() == ExtensionContainerBase::kReady; }))
        << joined(logs_.lines());
    {
        std::lock_guard const lock(Environment::mutex());
        Environment::set_unlocked("PYTHONPATH", search, true);
    }
    EXPECT_EQ(logs_.count(std::string(kPyLog) + "|" + kPyDomain + "|Listening to debug port 5678"), 1u)
        << joined(logs_.lines());
    Value const arguments = json_value(py_text_of(work_ / (std::string(kPyDomain) + "/debugger.json")));
    // Two arguments for the debugger and the script's usual six.
    ASSERT_EQ(ConstValueRef(arguments).size(), 8u) << Json::to_string(ConstValueRef(arguments));
    EXPECT_EQ(Json::to_string(ConstValueRef(arguments)[0]) + Json::to_string(ConstValueRef(arguments)[1]),
              R"("--listen""5678")");
    EXPECT_EQ(std::string(ConstValueRef(arguments)[2].get_string()), directory() + "/main.py");
    // After "--listen", the port, the script, the address and "--logLevel" comes the configured
    // level, at index 5.
    EXPECT_EQ(Json::to_string(ConstValueRef(arguments)[5]), R"("info")");
    // The extension side tells the server that it runs under the debugger.
    EXPECT_TRUE(eventually([&] { return made->debugger_attached(); }));
}

// The container is only asked and never started, so no interpreter is needed. The patterns are
// compared as a list, so their order counts too.
TEST_F(PythonContainer, the_watcher_skips_and_the_settings_that_restart) {
    auto const made = container();
    std::vector<std::string> const patterns = {"__pycache__", "*.pyc", "*.pyo", ".git", "pythonenv", "venv", "*.log"};
    EXPECT_EQ(made->ignore_patterns(), patterns);
    struct Case {
        char const* key;
        bool restarts;
    };
    // Keys match exactly: a different case, a trailing blank or an empty key does not restart the
    // child, and neither does a setting outside the first four.
    Case const cases[] = {
        {"extensionHostDebugPort", true},
        {"extensionHostCustomPythonEnvPath", true},
        {"extensionHostStartupArguments", true},
        {"extensionHostLogLevel", true},
        {"extensionHostNpmAudit", false},
        {"extensionHostInitTimeout", false},
        {"extensionhostlogLevel", false},
        {"extensionHostLogLevel ", false},
        {"", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(made->requires_restart(c.key), c.restarts);
    }
}

}  // namespace
}  // namespace OrvixSrv
