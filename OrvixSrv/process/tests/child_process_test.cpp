// Child processes with real programs: output in order and in chunks, the waits and their time-outs, the end of
// a whole process group, detaching, adopting, and the dump of a process that does not end in time.

#include "process/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "Helper/directory.h"
#include "Helper/environment.h"
#include "process_dump.h"
#include "process_test_support.h"
#include "spawn_posix.h"

extern char** environ;

namespace OrvixSrv {
namespace {

using Testing::alive;
using Testing::eventually_true;
using Testing::live_members;
using Testing::ProcessScratch;

// What a child wrote, chunk by chunk.
struct Collected {
    std::mutex mutex;
    std::string out;
    std::string err;
    std::size_t out_chunks = 0;

    AsyncChildProcess::OutputCallback to_out() {
        return [this](char const* data, std::size_t size) {
            std::lock_guard const lock(mutex);
            out.append(data, size);
            ++out_chunks;
        };
    }
    AsyncChildProcess::OutputCallback to_err() {
        return [this](char const* data, std::size_t size) {
            std::lock_guard const lock(mutex);
            err.append(data, size);
        };
    }
};

std::string numbers_up_to(int last) {
    std::string text;
    for (int i = 1; i <= last; ++i) text += std::to_string(i) + "\n";
    return text;
}

TEST(AsyncChildProcess, output_arrives_in_order_and_the_wait_sees_the_end) {
    Collected collected;
    // More than one read can take, on both pipes.
    auto child = std::make_unique<AsyncChildProcess>("seq", collected.to_out(), collected.to_err(),
                                                     "sh -c \"seq 1 20000; echo oops >&2; exit 3\"", true);
    std::error_code ec;
    child->wait_for_exit(std::chrono::milliseconds(30000), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(child->status(), 0);
    EXPECT_EQ(child->exit_code(), 3u);
    std::lock_guard const lock(collected.mutex);
    EXPECT_EQ(collected.out, numbers_up_to(20000));
    EXPECT_GT(collected.out_chunks, 1u);
    EXPECT_EQ(collected.err, "oops\n");
}

TEST(AsyncChildProcess, a_python_child_writes_both_pipes_at_once) {
    Collected collected;
    AsyncChildProcess child("python", collected.to_out(), collected.to_err(), "/usr/bin/python3",
                            {"-c", "import sys; sys.stdout.write('o' * 10000); sys.stderr.write('e' * 5000)"}, true,
                            "");
    std::error_code ec;
    child.wait_for_exit(std::chrono::milliseconds(30000), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(child.exit_code(), 0u);
    std::lock_guard const lock(collected.mutex);
    EXPECT_EQ(collected.out, std::string(10000, 'o'));
    EXPECT_EQ(collected.err, std::string(5000, 'e'));
}

TEST(AsyncChildProcess, the_arguments_and_the_environment_are_the_childs_alone) {
    ProcessScratch scratch("async_child_environment");
    Collected collected;
    AsyncChildProcess child("env", collected.to_out(), collected.to_err(), "/bin/sh",
                            {"-c", "pwd; printf '%s|' \"$ORVIX_EXT_WS_TOKEN\" \"$1\"", "sh", "a b;$(id)"}, true,
                            scratch.path().string(), {"ORVIX_EXT_WS_TOKEN=secret", "PATH=/usr/bin:/bin"});
    std::error_code ec;
    child.wait_for_exit(std::chrono::milliseconds(30000), ec);
    ASSERT_FALSE(ec);
    std::lock_guard const lock(collected.mutex);
    EXPECT_EQ(collected.out, scratch.path().string() + "\nsecret|a b;$(id)|");
    // The server's own environment never held the child's.
    EXPECT_EQ(::getenv("ORVIX_EXT_WS_TOKEN"), nullptr);
}

TEST(AsyncChildProcess, a_wait_that_times_out_ends_the_whole_group) {
    Collected collected;
    auto clock = std::make_shared<Testing::FastWaitClock>();
    // A child with a grandchild of its own; both hold the output pipe.
    AsyncChildProcess child("group", collected.to_out(), collected.to_err(), "sh -c \"sleep 30 & sleep 30\"", true);
    child.set_clock(clock);
    pid_t const group = child.id();
    ASSERT_TRUE(eventually_true([&] { return live_members(group).size() >= 2; }));
    std::error_code ec;
    child.wait_for_exit(std::chrono::milliseconds(300), ec);
    EXPECT_EQ(ec.value(), kWaitTimedOut);
    EXPECT_EQ(child.status(), kWaitTimedOut);
    EXPECT_EQ(child.exit_code(), kTerminatedExitCode);
    // The grandchild went with it (once its new parent has reaped it, it is gone from the list).
    EXPECT_TRUE(eventually_true([&] { return live_members(group).empty(); }));
    // The time-out counted on the clock of the object: it took 30 pauses of 10 ms.
    EXPECT_GE(clock->pauses(), 30);
}

TEST(AsyncChildProcess, a_child_that_has_ended_leaves_its_group_to_the_wait) {
    Collected collected;
    // The child ends at once; the program it started holds the output open.
    AsyncChildProcess child("orphan", collected.to_out(), collected.to_err(), "sh -c \"sleep 30 &\"", true);
    child.set_clock(std::make_shared<Testing::FastWaitClock>());
    pid_t const group = child.id();
    std::error_code ec;
    child.wait_for_exit(std::chrono::milliseconds(300), ec);
    EXPECT_EQ(ec.value(), kWaitTimedOut);
    EXPECT_TRUE(eventually_true([&] { return live_members(group).empty(); }));
}

TEST(ChildProcess, detach_lets_the_process_run_on) {
    Collected collected;
    pid_t pid = 0;
    {
        AsyncChildProcess child("detached", collected.to_out(), collected.to_err(), "sleep 30", true);
        pid = child.id();
        ASSERT_TRUE(child.running());
        child.detach();
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.terminate().value(), kInvalidHandleState);
        EXPECT_TRUE(alive(pid));
    }
    // Nor does the end of the object end it.
    EXPECT_TRUE(alive(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ChildProcess, waits_for_running_and_for_the_end) {
    auto clock = std::make_shared<Testing::FastWaitClock>();
    {
        ChildProcess child("sleeper", "sleep 30", true, StandardHandles{});
        child.set_clock(clock);
        EXPECT_TRUE(child.wait_until_running(std::chrono::milliseconds(1000)));
        EXPECT_EQ(child.exit_code(), kStillActive);
        // A time-out of 0 ends a running process at once, without a dump.
        child.wait_or_terminate(std::chrono::milliseconds(0));
        EXPECT_EQ(child.id(), 0);
        EXPECT_FALSE(child.running());
    }
    {
        ChildProcess child("quick", "sh -c \"exit 4\"", true, StandardHandles{});
        child.set_clock(clock);
        pid_t const pid = child.id();
        ASSERT_TRUE(eventually_true([&] { return !child.running(); }));
        // An ended process keeps its record: its exit code is there.
        child.wait_or_terminate(std::chrono::milliseconds(0));
        EXPECT_EQ(child.id(), pid);
        EXPECT_EQ(child.exit_code(), 4u);
        EXPECT_FALSE(child.wait_until_running(std::chrono::milliseconds(500)));
    }
    // The last reference to a process that still runs ends it.
    pid_t pid = 0;
    {
        ChildProcess child("dropped", "sleep 30", true, StandardHandles{});
        pid = child.id();
    }
    EXPECT_FALSE(alive(pid));
}

TEST(ChildProcess, adopts_a_running_process_by_its_id) {
    pid_t pid = 0;
    char const* const argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    {
        ChildProcess adopted("adopted", pid);
        EXPECT_EQ(adopted.id(), pid);
        EXPECT_TRUE(adopted.running());
        EXPECT_FALSE(adopted.terminate());
        EXPECT_FALSE(adopted.running());
    }
    ::waitpid(pid, nullptr, 0);
    EXPECT_THROW(ChildProcess("gone", pid), std::system_error);
}

TEST(ChildProcessDump, a_process_that_does_not_end_in_time_leaves_a_dump_of_its_own) {
    if (ProcessSpawn::search_path("gdb", Environment::get("PATH")).empty()) GTEST_SKIP() << "gdb is not on PATH";
    ProcessScratch scratch("child_process_dump");
    std::string const before = File::current_directory();
    File::set_current_directory(scratch.path().string());
    std::filesystem::path const logs = scratch.path() / "logs";
    std::filesystem::create_directories(logs);
    // Five older dumps of the name, and one of another name.
    for (int i = 0; i < 5; ++i) std::ofstream(logs / ("node-2000010" + std::to_string(i + 1) + "-000000.dmp")) << "old";
    std::ofstream(logs / "python-20000101-000000.dmp") << "other";

    ChildProcess child("node", "sleep 30", true, StandardHandles{});
    child.set_clock(std::make_shared<Testing::FastWaitClock>());
    pid_t const pid = child.id();
    child.wait_or_terminate(std::chrono::milliseconds(5000));
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(child.id(), 0);

    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(logs)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    File::set_current_directory(before);
    ASSERT_EQ(names.size(), 6u);
    // The oldest of the name went; the other name's stayed.
    EXPECT_EQ(names[0], "node-20000102-000000.dmp");
    std::string const dump = names[4];
    EXPECT_TRUE(std::regex_match(dump, std::regex(R"(node-\d{8}-\d{6}\.dmp)"))) << dump;
    EXPECT_EQ(names[5], "python-20000101-000000.dmp");
    struct stat facts {};
    ASSERT_EQ(::stat((logs / dump).c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_GT(facts.st_size, 0);
}

TEST(ChildProcessDump, the_name_of_a_dump) {
    std::tm moment{};
    moment.tm_year = 2024 - 1900;
    moment.tm_mon = 2;
    moment.tm_mday = 7;
    moment.tm_hour = 8;
    moment.tm_min = 9;
    moment.tm_sec = 5;
    moment.tm_isdst = -1;
    auto const when = std::chrono::system_clock::from_time_t(std::mktime(&moment));
    EXPECT_EQ(dump_file_name("node", when), "node-20240307-080905.dmp");
    // A name is never a path.
    EXPECT_EQ(dump_file_name("../x/node", when), ".._x_node-20240307-080905.dmp");
    EXPECT_EQ(dump_file_name(std::string(300, 'n'), when), std::string(259, 'n') + ".dmp");
}

}  // namespace
}  // namespace OrvixSrv
