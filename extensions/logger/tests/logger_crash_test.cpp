// A logger killed with SIGKILL in the middle of its work: the file stays whole, keeps every committed event,
// and the next start loads it. The events are stored by a child process, the test program itself started
// again with the hidden child case below.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "logger_fixture.h"

namespace OrvixSrv::Testing {
namespace {

constexpr int kCommitted = 2000;
constexpr char kDirectoryVariable[] = "ORVIX_LOGGER_CRASH_DIR";
constexpr char kPipeVariable[] = "ORVIX_LOGGER_CRASH_FD";

Event numbered_event(char const* prefix, int i) {
    MessageFields fields;
    fields.event_name = prefix + std::to_string(i);
    fields.received = i + 1;
    Value p;
    p.ensure_object().insert("i", Value(i));
    fields.parameters = p;
    return make_message_event(fields);
}

// The child: stores kCommitted events, reports once they are committed, then keeps storing until killed.
TEST(LoggerCrashChild, DISABLED_stores_until_killed) {
    char const* const directory = std::getenv(kDirectoryVariable);
    char const* const pipe = std::getenv(kPipeVariable);
    if (directory == nullptr || pipe == nullptr) GTEST_SKIP() << "started only by the crash test";
    std::filesystem::current_path(directory);
    LoggerHost host;
    host.config["MAXENTRIES"] = Value(1000000);
    host.config["MODE"] = Value(1);
    auto const create = reinterpret_cast<ExtCreateFunction>(dlsym(logger_library(), kExtCreateEntry));
    ASSERT_NE(create, nullptr);
    IOrvixSrvExt* extension = nullptr;
    ASSERT_EQ(create(&host, &extension), ErrorValue::SUCCESS);
    ASSERT_EQ(extension->init(Context(kLoggerDomain), Value()).result(), ErrorValue::SUCCESS);
    IOrvixSrvEventListener* const events = host.events();
    for (int i = 0; i < kCommitted; ++i)
        events->on_change(Context("Plant"), numbered_event("committed-", i), String(""));
    events->on_remove_event(Context("Plant"), Event(), String(""));
    int const fd = std::atoi(pipe);
    ASSERT_EQ(::write(fd, "c", 1), 1);
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
        events->on_change(Context("Plant"), numbered_event("late-", i), String(""));
    }
}

class LoggerCrashTest : public LoggerTest {};

TEST_F(LoggerCrashTest, a_killed_logger_leaves_a_whole_file_with_every_committed_event) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        ::setenv(kDirectoryVariable, scratch_.path().c_str(), 1);
        ::setenv(kPipeVariable, std::to_string(fds[1]).c_str(), 1);
        // The child runs its one case whatever shard of the cases this process was given.
        ::unsetenv("GTEST_TOTAL_SHARDS");
        ::unsetenv("GTEST_SHARD_INDEX");
        ::execl("/proc/self/exe", "logger_tests", "--gtest_also_run_disabled_tests",
                "--gtest_filter=LoggerCrashChild.DISABLED_stores_until_killed", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    char reported = 0;
    ASSERT_EQ(::read(fds[0], &reported, 1), 1) << "the child ended before its events were committed";
    ::close(fds[0]);
    // Kill it in the middle of later batches.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::string const command = std::string("/usr/bin/python3 ") + ORVIX_LOGGER_TESTS_DIR +
                                "/python/check_logger_db.py '" + scratch_.file("logger.db") + "' committed- " +
                                std::to_string(kCommitted) + " 2>&1";
    FILE* const output = ::popen(command.c_str(), "r");
    ASSERT_NE(output, nullptr);
    char line[512] = {};
    std::string said;
    while (std::fgets(line, sizeof line, output) != nullptr) said += line;
    EXPECT_EQ(::pclose(output), 0) << said;
    EXPECT_EQ(said.rfind("ok ", 0), 0U) << said;

    // The next start loads the file: a new persistent event gets the id after the last one in both databases.
    host_.config["MAXENTRIES"] = Value(1000000);
    ASSERT_EQ(start().result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(scratch_.backups().empty());
    std::string const last = file("SELECT MAX(id) FROM event_with_msg_or_alarm_as_payload").at(0).at(0);
    EXPECT_EQ(memory("SELECT MAX(id) FROM event_with_msg_or_alarm_as_payload").at(0).at(0), last);
    ASSERT_EQ(core_->store_now(numbered_event("after-", 0), "").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(file("SELECT id FROM event_with_msg_or_alarm_as_payload WHERE eventName = 'after-0'"),
              (Rows{{std::to_string(std::stoll(last) + 1)}}));
}

}  // namespace
}  // namespace OrvixSrv::Testing
