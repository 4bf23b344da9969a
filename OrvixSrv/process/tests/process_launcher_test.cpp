// The program launcher with real programs (sh, sleep) and the executable searches along PATH.

#include "process/process_launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Helper/environment.h"
#include "process/command_line.h"
#include "process_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::alive;
using Testing::eventually_true;
using Testing::ProcessScratch;

// The table goes through split_arguments, which applies the backslash and quote rules to the whole
// text. The checks after it go through split_command, which reads its first word as a program name
// and the rest as arguments.
TEST(ProcessText, command_texts_become_argument_vectors) {
    using Words = std::vector<std::string>;
    struct Case {
        char const* text;
        Words arguments;
    };
    // Backslashes count only in front of a quote: there each pair gives one, and an odd one left
    // over makes the quote literal. So three and a quote give one backslash and a quote character,
    // while two and a quote give one backslash and close the quoted part. Elsewhere they stay as
    // written, as in a\b\\c. A doubled quote inside quotes is one literal quote, and an empty
    // quoted pair is still an argument.
    std::vector<Case> const cases = {
        {"a b\tc", {"a", "b", "c"}},
        {"  \"a b\"  c  ", {"a b", "c"}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"(\"x\")", {"\"x\""}},
        {R"(\\\"x)", {"\\\"x"}},
        {R"("\\" y)", {"\\", "y"}},
        {R"(a\b\\c)", {"a\\b\\\\c"}},
        {R"("a""b")", {"a\"b"}},
        {R"("")", {""}},
        // No shell reads the text: what a shell would expand stays as it is.
        {"$(id) `id` ; | & > *", {"$(id)", "`id`", ";", "|", "&", ">", "*"}},
        {"", {}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(ProcessText::split_arguments(c.text), c.arguments) << c.text;
    }
    // The program name of a whole command text knows no backslash rules.
    EXPECT_EQ(ProcessText::split_command(R"("C:\dir with\app" -x "y z")"), (Words{"C:\\dir with\\app", "-x", "y z"}));
    // An unquoted program name runs to the first blank and keeps its backslash and quote;
    // split_arguments would turn the same word into a"b.
    EXPECT_EQ(ProcessText::split_command(R"(a\"b c)"), (Words{"a\\\"b", "c"}));
    EXPECT_EQ(ProcessText::split_command("   "), Words{});
}

TEST(ProcessLauncher, run_and_start_report_what_became_of_the_program) {
    ProcessScratch scratch("process_launcher_test");
    // Only the over-long command line would create this file, so its absence at the end shows that
    // the shell was never started for that row.
    std::string const marker = (scratch.path() / "started").string();
    struct Case {
        char const* name;
        std::string executable;
        std::string arguments;
        uint8_t flags;
        int32_t timeout;
        bool run;
        ErrorValue result;
        std::string text;
    };
    // The text is compared in full, so the rows also fix when output is reported: the failing echo
    // returns its captured line, the successful one returns an empty text. The 8001 filler bytes
    // exceed the limit by themselves, whatever the quoting of the executable adds.
    std::vector<Case> const cases = {
        {"an exit code becomes its error with the output", "sh", "-c \"echo hi; exit 9\"", ProcessFlags::Capture, 14000,
         true, ErrorValue::INVALID_PARAMETER, "hi\n"},
        {"exit code 0 is success", "sh", "-c \"echo fine\"", ProcessFlags::Capture, 5000, true, ErrorValue::SUCCESS,
         ""},
        {"a program that outlives the timeout", "sleep", "5", 0, 200, false, ErrorValue::SESSION_TIMEOUT, ""},
        {"elevated with capture", "sh", "-c true", ProcessFlags::Elevated | ProcessFlags::Capture, 1000, true,
         ErrorValue::NOT_IMPLEMENTED, ""},
        {"elevated alone: no such start on Linux", "sh", "-c true", ProcessFlags::Elevated, 0, false,
         ErrorValue::NOT_IMPLEMENTED, ""},
        {"a command line above 8000 bytes starts nothing", "sh",
         "-c \"touch " + marker + "\" " + std::string(8001, 'x'), ProcessFlags::Silent, 5000, true,
         ErrorValue::INVALID_PARAMETER, "Too many command line parameters."},
        {"a program that does not exist", "/nonexistent/program", "", ProcessFlags::Silent, 1000, true,
         ErrorValue::UNEXPECTED, "Create process /nonexistent/program failed with error 2"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Process process(c.executable, c.arguments, "", "");
        ResultPair const result = c.run ? process.run(c.flags, c.timeout) : process.start(c.flags, c.timeout);
        EXPECT_EQ(result.result(), c.result);
        EXPECT_EQ(std::string(result.text()), c.text);
        if (c.result == ErrorValue::SESSION_TIMEOUT) {
            // The program is gone, not left behind.
            EXPECT_FALSE(process.is_running());
            // A zombie counts as gone here, and the polling allows for the moment between the kill
            // and the end of the process.
            EXPECT_TRUE(eventually_true([&] { return !alive(process.process_id()); }));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessLauncher, a_command_line_of_8000_bytes_reaches_the_program_whole) {
    std::string const executable = "sh";
    // The executable in quotes and a blank take 5 bytes; the arguments fill the rest.
    std::string const prefix = "-c \"printf %s \\\"$0\\\" | wc -c\" ";
    // The shell takes the filler as $0, the first word after its -c script. The prefix is 30 bytes
    // long, so a limit of 8000 leaves 8000 - 5 - 30 = 7965 bytes, and wc must print 7965.
    std::string const filler(kMaxCommandLine - 5 - prefix.size(), 'y');
    Process process(executable, prefix + filler, "", "");
    // Guards the arithmetic above: if the launcher quoted the executable differently, the test
    // would no longer sit exactly on the limit.
    ASSERT_EQ(process.command_line().size(), kMaxCommandLine);
    ASSERT_EQ(process.run(ProcessFlags::Capture, 14000).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(process.output(), std::to_string(filler.size()) + "\n");
}

TEST(ProcessLauncher, terminate_asks_first_and_kills_what_does_not_listen) {
    ProcessScratch scratch("process_terminate_test");
    std::string const ready = (scratch.path() / "ready").string();
    struct Case {
        char const* name;
        std::string arguments;
        // What terminate returns: 1 when the program ended on the request, 0 when it had to be
        // killed. A process that was never started also gives 1, as the last check shows.
        uint32_t result;
    };
    // The trap is inherited: the sleep ignores SIGTERM as well. The program says when it has set it.
    std::vector<Case> const cases = {
        {"a program that ends when asked", "-c \"touch " + ready + "; sleep 30\"", 1},
        {"a program that ignores SIGTERM", "-c \"trap '' TERM; touch " + ready + "; sleep 30\"", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous row would satisfy the wait below at once, and SIGTERM could
        // then arrive before the trap is set.
        std::filesystem::remove(ready);
        Process process("sh", c.arguments, "", "");
        auto clock = std::make_shared<Testing::FastWaitClock>();
        process.set_clock(clock);
        ASSERT_EQ(process.start(ProcessFlags::Silent, 0).result(), ErrorValue::SUCCESS);
        // Taken before terminate, because the number is needed afterwards as that of the process
        // group, whose members include a sleep the shell has forked.
        pid_t const pid = process.process_id();
        ASSERT_TRUE(eventually_true([&] { return std::filesystem::exists(ready); }));
        ASSERT_TRUE(process.is_running());
        EXPECT_EQ(process.terminate(), c.result);
        EXPECT_FALSE(process.is_running());
        EXPECT_TRUE(eventually_true([&] { return Testing::live_members(pid).empty(); }));
    }
    Process never("sh", "-c true", "", "");
    EXPECT_EQ(never.terminate(), 1u);
}

TEST(ExecutableSearch, along_path_in_its_order) {
    ProcessScratch scratch("executable_search_test");
    std::filesystem::path const a = scratch.path() / "A";
    std::filesystem::path const b = scratch.path() / "B";
    std::filesystem::path const c = scratch.path() / "C";
    for (auto const& folder : {a, b, c}) std::filesystem::create_directories(folder);
    for (auto const& folder : {a, b}) {
        std::ofstream(folder / "python3") << "#!/bin/sh\n";
        // A file written through a stream gets no execute permission, so without this
        // find_executable would pass over both scripts.
        std::filesystem::permissions(folder / "python3", std::filesystem::perms::owner_all);
    }
    // Only a file counts, and find_executable wants one it may run.
    std::filesystem::create_directories(c / "python3");
    std::ofstream(c / "tool") << "not executable\n";

    std::string const saved = Environment::get("PATH");
    // The empty entry between the two colons must add no match and must not end the search before
    // B.
    Environment::set("PATH", a.string() + "::" + b.string() + ":" + c.string(), true);
    EXPECT_EQ(find_all_in_path("python3"),
              (std::vector<std::string>{(a / "python3").string(), (b / "python3").string()}));
    EXPECT_EQ(find_executable("python3", true), (a / "python3").string());
    // With false the answer is the folder that holds the program, in canonical form, instead of
    // the path of the file.
    EXPECT_EQ(find_executable("python3", false), std::filesystem::canonical(a).string());
    EXPECT_EQ(find_executable("tool", true), "");
    EXPECT_EQ(find_executable("missing", false), "");
    EXPECT_TRUE(find_all_in_path("missing").empty());
    // A PATH that names a folder twice finds its file twice.
    Environment::set("PATH", a.string() + ":" + a.string(), true);
    EXPECT_EQ(find_all_in_path("python3").size(), 2u);
    // PATH belongs to the whole test process. The checks above are EXPECT, which carry on after a
    // failure, so this line is still reached and later tests find sh and sleep.
    Environment::set("PATH", saved, true);
}

}  // namespace
}  // namespace OrvixSrv
