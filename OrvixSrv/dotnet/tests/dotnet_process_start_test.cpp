// The start of a container: the stand-in beside the test program (where the server looks for it), started
// from a scratch working directory with an assembly image made here, connected on 127.0.0.1; and the starts
// that end before a process runs, each with its result.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/path_text.h"
#include "dotnet/extension_process_dotnet.h"
#include "dotnet/pe_image.h"
#include "dotnet_test_support.h"
#include "process/child_process.h"

namespace OrvixSrv {
namespace {

using DotnetTesting::LoggedEntry;
using DotnetTesting::RecordingHost;
using DotnetTesting::StandIn;
using DotnetTesting::TestDomain;
using Testing::json_value;

constexpr char kStartDomain[] = "DotnetStart";

// The words of a file of /proc/<pid>/ that holds NUL-separated texts.
std::vector<std::string> proc_words(pid_t pid, char const* file) {
    // A process that has gone or cannot be read gives an empty list, since the failed stream
    // yields no characters.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string word;
    for (char const c : all) {
        // A word is stored only when its NUL arrives: "a", NUL, "b", NUL gives two words, and text
        // after the last NUL would be dropped.
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// Holds what a start needs: the recording host, the scratch directory and the domain with its
// data. The process object is handed to the test and points back to the fixture's host and domain.
class DotnetStart : public ::testing::Test {
protected:
    // A domain for the assembly "<scratch>/Sample.dll" with that manifest and entry members.
    std::shared_ptr<ExtensionProcessDotnet> make(std::string const& manifest, std::string const& entry_extra = "",
                                                 std::string const& name = "Sample") {
        // Every call replaces creator_ and domain_, so a process from an earlier call must not be
        // used afterwards. entry_extra is inserted before the closing brace and has to begin with
        // a comma, as in `, "PROCESSID": 42`.
        creator_ = std::make_unique<GuardedDomainData>(
            kStartDomain, json_value(R"({"NAME": ")" + name + R"(", "ENABLED": true, "PATH": ")" + directory_.path() +
                                     "\"" + entry_extra + "}"));
        {
            // The manifest is guarded data, so it is set under its mutex, and before the domain is
            // built from it.
            MutexLock const lock(creator_->mutex);
            creator_->data.manifest = json_value(manifest);
        }
        domain_ = std::make_unique<TestDomain>(*creator_);
        auto process = std::make_shared<ExtensionProcessDotnet>(domain_.get(), &host_);
        process->set_extension_directory(directory_.path());
        return process;
    }

    // Overwrites both files, so each row of a test starts with its own image and scenario. The
    // default "{}" asks for no special behaviour.
    void put_assembly(uint16_t machine, uint16_t characteristics, std::string const& scenario = "{}") {
        directory_.put("Sample.dll", Dotnet::minimal_pe_image(machine, characteristics));
        directory_.put("Sample.scenario.json", scenario);
    }

    // Keeps the order of the log, so the last element is the latest entry of that name.
    std::vector<std::string> logged(std::string const& name) {
        std::vector<std::string> found;
        for (LoggedEntry const& entry : host_.entries()) {
            if (entry.name == name) found.push_back(entry.parameters);
        }
        return found;
    }

    RecordingHost& host_ = RecordingHost::fresh();
    File::testing::ScratchWorkingDirectory directory_;
    // Declared before domain_, which is built from it and therefore has to be destroyed first.
    std::unique_ptr<GuardedDomainData> creator_;
    std::unique_ptr<TestDomain> domain_;
};

// Leads to the "Core" container, and its version is the one named when a runtime is missing.
constexpr char kCoreManifest[] = R"({"dotNetTargetFramework": "net8.0", "dotNetTargetFrameworkVersion": "v8.0"})";

TEST_F(DotnetStart, the_container_runs_with_its_argument_words_and_the_token_in_its_own_environment_only) {
    put_assembly(Dotnet::kMachineX64, 0x22);
    auto process = make(kCoreManifest);
    ResultPair const result = process->prepare_and_report();
    ASSERT_EQ(result.result(), ErrorValue::SUCCESS) << result.text();
    EXPECT_TRUE(process->is_connected());
    EXPECT_EQ(process->container_name(), "OrvixExtensionContainer.Core");
    std::shared_ptr<ChildProcess> const child = process->process();
    // The shared pointer keeps the child object usable after the cleanup, when the test asks
    // whether it is still running.
    ASSERT_NE(child, nullptr);
    pid_t const pid = child->id();

    std::string const server = std::to_string(::getpid());
    std::string const program_directory = File::application_directory();
    // The whole list is compared, so an additional, missing or reordered argument fails as well.
    EXPECT_EQ(proc_words(pid, "cmdline"),
              (std::vector<std::string>{program_directory + "OrvixExtensionContainer.Core", "--redirect",
                                        "--assembly-path=" + directory_.path() + "/Sample.dll",
                                        "--process-title=OrvixSrv (PID " + server + "): " + kStartDomain,
                                        "--parent-process-id=" + server}));
    std::vector<std::string> const environment = proc_words(pid, "environ");
    EXPECT_EQ(process->token().size(), 128u);
    EXPECT_NE(std::find(environment.begin(), environment.end(), "ORVIX_EXT_WS_TOKEN=" + process->token()),
              environment.end());
    // The test program plays the server here. A token set in its own environment would be
    // inherited by every other process it starts.
    EXPECT_EQ(std::getenv("ORVIX_EXT_WS_TOKEN"), nullptr);
    EXPECT_TRUE(
        File::is_file(directory_.path() + "/OrvixExtensionContainer.Core." + std::to_string(pid) + ".Sample.dat"));

    // The token travels only to the container: no log entry shows it, the address's among them.
    for (LoggedEntry const& entry : host_.entries()) {
        EXPECT_EQ(entry.parameters.find(process->token()), std::string::npos) << entry.name << " " << entry.parameters;
    }

    // A second start while the process runs starts nothing.
    EXPECT_EQ(process->prepare().result(), ErrorValue::SUCCESS);
    // An unchanged process id shows that the success of the second prepare came from the running
    // child.
    EXPECT_EQ(process->process()->id(), pid);

    process->cleanup(5000, true);
    // Not polled: this cleanup has to wait for the end of the child before it returns.
    EXPECT_FALSE(child->running());
}

TEST_F(DotnetStart, starts_that_end_before_a_process_runs) {
    // The trailing separator is removed because the expected texts add their own slash.
    std::string const program_directory = File::without_trailing_separators(File::application_directory());
    std::string const parent = File::parent_path(program_directory);
    // The container looked for when the assembly runs only as 32-bit. No such file is present, so
    // the error lists the places that were tried.
    std::string const x86_name = "OrvixExtensionContainer.Core(x86)";
    struct Case {
        char const* label;
        std::string manifest;
        uint16_t machine;
        uint16_t characteristics;
        ErrorValue result;
        std::string text;
    };
    // An unknown machine is shown as four lowercase hex digits, 0x01c4. The last text joins three
    // paths in search order: with the program in /x/y/bin they begin with /x/y/bin,
    // /x/y/ExtensionContainer and /x/win/native.
    Case const cases[] = {
        {"a framework version as the target",
         R"({"dotNetTargetFramework": "v4.8", "dotNetTargetFrameworkVersion": "x"})", Dotnet::kMachineX64, 0x22,
         ErrorValue::EXTENSION_CONFIG, "v4.8"},
        {"no target framework version", R"({"dotNetTargetFramework": "net8.0"})", Dotnet::kMachineX64, 0x22,
         ErrorValue::EXTENSION_CONNECT, "child_process"},
        {"an unknown machine", kCoreManifest, 0x01C4, 0x22, ErrorValue::EXTENSION_LOAD, "Unknown machine type: 0x01c4"},
        {"a 32-bit-only assembly", kCoreManifest, Dotnet::kMachineX86, 0x0102, ErrorValue::FILE_NOT_FOUND,
         program_directory + "/" + x86_name + "; " + parent + "/ExtensionContainer/" + x86_name + "; " +
             File::parent_path(parent) + "/win/native/" + x86_name},
    };
    for (Case const& c : cases) {
        put_assembly(c.machine, c.characteristics);
        auto process = make(c.manifest);
        ResultPair const result = process->prepare();
        EXPECT_EQ(result.result(), c.result) << c.label;
        EXPECT_EQ(std::string(result.text()), c.text) << c.label;
        // Whatever the reason, a start that fails this early must not leave a child object behind.
        EXPECT_EQ(process->process(), nullptr) << c.label;
    }

    // Neither a domain name nor a NAME: nothing to start for.
    GuardedDomainData const nameless_creator("", json_value(R"({"NAME": "", "ENABLED": true})"));
    TestDomain nameless_domain(nameless_creator);
    auto nameless = std::make_shared<ExtensionProcessDotnet>(&nameless_domain, &host_);
    EXPECT_EQ(nameless->prepare().result(), ErrorValue::INVALID_PARAMETER);
}

TEST_F(DotnetStart, a_process_that_ends_at_once_names_the_missing_runtimes) {
    put_assembly(Dotnet::kMachineX64, 0x22, R"({"exitAtOnce": true})");
    auto process = make(kCoreManifest);
    ResultPair const result = process->prepare();
    // An early exit is put down to a missing runtime, so the result is FILE_NOT_FOUND and not a
    // failed connection.
    EXPECT_EQ(result.result(), ErrorValue::FILE_NOT_FOUND) << result.text();
    std::vector<std::string> const errors = logged("ERROR_EXTENSION_CONTAINER_MISSING_FRAMEWORK");
    // The desktop runtime never exists here; a core runtime may.
    ASSERT_FALSE(errors.empty());
    // The version "v8.0" of the manifest appears as "8.0.0". Only the last entry is compared,
    // because one for the core runtime may come before it.
    EXPECT_EQ(errors.back(), std::string(R"({"0":")") + kStartDomain + R"(","1":"Core Desktop Runtime","2":"8.0.0"})");
}

TEST_F(DotnetStart, addresses_other_than_the_loopback_ones_are_not_taken) {
    struct Case {
        char const* scenario;
        char const* text;
    };
    // The second row shows that an error text written by the container replaces the general one.
    // The last row uses a loopback address but the wss scheme, so the host alone does not make an
    // address acceptable.
    Case const cases[] = {
        {R"({"noAddressLine": true, "exitAfterMs": 300})", "websocket_connection"},
        {R"({"noAddressLine": true, "records": [{"tag": "[EE]", "text": "it broke"}], "exitAfterMs": 300})",
         "it broke"},
        {R"({"recordsBeforeAddress": [{"tag": "[EC]", "text": "ws://192.0.2.1:4000"}]})", "websocket_connection"},
        {R"({"recordsBeforeAddress": [{"tag": "[EC]", "text": "wss://127.0.0.1:4000"}]})", "websocket_connection"},
    };
    for (Case const& c : cases) {
        put_assembly(Dotnet::kMachineX64, 0x22, c.scenario);
        auto process = make(kCoreManifest);
        ResultPair const result = process->prepare();
        EXPECT_EQ(result.result(), ErrorValue::EXTENSION_CONNECT) << c.scenario;
        EXPECT_EQ(std::string(result.text()), c.text) << c.scenario;
        EXPECT_FALSE(process->is_connected()) << c.scenario;
        process->cleanup(5000, true);
    }
}

TEST_F(DotnetStart, an_adopted_process_gets_no_token_and_is_ended_when_it_does_not_connect) {
    put_assembly(Dotnet::kMachineX64, 0x22);
    // The stand-in takes only a client with its token; an adopted one is given none.
    StandIn const stand_in(directory_, "{}");
    auto process = make(kCoreManifest, R"(, "PROCESSID": )" + std::to_string(stand_in.process->id()));
    ResultPair const result = process->prepare();
    EXPECT_EQ(result.result(), ErrorValue::EXTENSION_CONNECT);
    EXPECT_STREQ(result.text(), "not_connected");
    EXPECT_TRUE(process->token().empty());
    ASSERT_NE(process->process(), nullptr);
    EXPECT_EQ(process->process()->name(), "ExternalProcess");
    EXPECT_EQ(process->process()->id(), stand_in.process->id());
    // The adopted process was started elsewhere, yet the failed connection ends it too.
    EXPECT_FALSE(stand_in.process->running());
    EXPECT_EQ(logged("WARNING_EXTENSION_CONTAINER_PROCESSID").size(), 1u);

    // A process id that names no process ends the start with the system's text.
    auto gone = make(kCoreManifest, R"(, "PROCESSID": 2147483646)");
    ResultPair const adopted = gone->prepare();
    EXPECT_EQ(adopted.result(), ErrorValue::EXTENSION_CONNECT);
    // Only checked for not being empty, since the wording belongs to the system.
    EXPECT_STRNE(adopted.text(), "");
}

// Checks the search order and what counts as a hit: "a" lacks the name, "b" has it only as a
// directory, and "c" holds the file.
TEST(DotnetContainerSearch, the_first_directory_that_holds_the_file) {
    File::testing::ScratchDirectory const scratch;
    std::filesystem::create_directories(scratch / "a");
    std::filesystem::create_directories(scratch / "b/Tool");
    std::filesystem::create_directories(scratch / "c");
    scratch.put("c/Tool", "x");
    scratch.put("d", "");
    std::string found;
    // A directory of that name is no program.
    EXPECT_TRUE(ExtensionProcessDotnet::find_container_executable({scratch / "a", scratch / "b", scratch / "c"}, "Tool",
                                                                  found));
    EXPECT_EQ(found, scratch / "c/Tool");
    // A marker to show that a failed search leaves the output text as it was.
    found = "unchanged";
    EXPECT_FALSE(ExtensionProcessDotnet::find_container_executable({scratch / "a", scratch / "b"}, "Tool", found));
    EXPECT_EQ(found, "unchanged");
    // An empty list of directories is a normal failure, not an error.
    EXPECT_FALSE(ExtensionProcessDotnet::find_container_executable({}, "Tool", found));
}

}  // namespace
}  // namespace OrvixSrv
