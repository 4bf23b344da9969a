#include "working_directory_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "Helper/file.h"
#include "Helper/hmi_srv_exception.h"
#include "patience.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

class WorkingDirectoryLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }
    static std::string read(std::string const& path) {
        std::ifstream file(path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    File::testing::ScratchDirectory const scratch_;
    std::string const path_ = scratch_ / "OrvixSrv.lock";
};

TEST_F(WorkingDirectoryLockTest, a_stale_lock_file_is_taken_at_once) {
    { std::ofstream(path_) << "left by a crashed server"; }
    WorkingDirectoryLock lock(path_, true);
    // A pause as long as the patience between the two tries: taken at once is well below it, however slow
    // the machine, and a lock taken only after a pause is at least that long.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lock.acquire(2, static_cast<int>(Testing::kPatience.count())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, Testing::kPatience);
    EXPECT_EQ(read(path_ + ".pid"), std::to_string(::getpid()));
}

TEST_F(WorkingDirectoryLockTest, a_held_lock_is_refused_after_every_try) {
    WorkingDirectoryLock holder(path_, true);
    ASSERT_TRUE(holder.acquire(1, 0));
    WorkingDirectoryLock second(path_, true);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(second.acquire(5, 20));
    // Four pauses between five tries, none after the last.
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(80));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
    EXPECT_FALSE(second.held());
    // The refused one touched neither file.
    EXPECT_TRUE(File::is_file(path_));
    EXPECT_EQ(read(path_ + ".pid"), std::to_string(::getpid()));
    second.release();
    EXPECT_TRUE(File::is_file(path_));
}

TEST_F(WorkingDirectoryLockTest, release_deletes_both_files_and_lets_the_next_holder_in) {
    {
        WorkingDirectoryLock lock(path_, true);
        ASSERT_TRUE(lock.acquire(1, 0));
        EXPECT_TRUE(File::is_file(path_ + ".pid"));
    }
    EXPECT_FALSE(File::is_file(path_));
    EXPECT_FALSE(File::is_file(path_ + ".pid"));
    WorkingDirectoryLock next(path_, false);
    EXPECT_TRUE(next.acquire(1, 0));
    EXPECT_FALSE(File::is_file(path_ + ".pid"));
}

// The waiter gets the lock the holder lets go of, on the file then at the path.
TEST_F(WorkingDirectoryLockTest, a_waiting_holder_takes_the_lock_once_it_is_released) {
    auto holder = std::make_unique<WorkingDirectoryLock>(path_, true);
    ASSERT_TRUE(holder->acquire(1, 0));
    WorkingDirectoryLock waiter(path_, true);
    // Tries for as long as the patience, so that a release the loaded machine makes late still finds it.
    std::future<bool> taken = std::async(std::launch::async, [&waiter] {
        return waiter.acquire(static_cast<int>(Testing::kPatience.count() / 10), 10);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder.reset();
    EXPECT_TRUE(taken.get());
    WorkingDirectoryLock third(path_, false);
    EXPECT_FALSE(third.acquire(1, 0));
    EXPECT_EQ(read(path_ + ".pid"), std::to_string(::getpid()));
}

TEST_F(WorkingDirectoryLockTest, zero_tries_fail_without_touching_the_file) {
    WorkingDirectoryLock lock(path_, true);
    EXPECT_FALSE(lock.acquire(0, 100));
    EXPECT_FALSE(File::is_file(path_));
    EXPECT_FALSE(File::is_file(path_ + ".pid"));
}

TEST_F(WorkingDirectoryLockTest, a_lock_file_that_cannot_be_created_is_insufficient_access) {
    WorkingDirectoryLock lock(scratch_ / "missing/OrvixSrv.lock", true);
    try {
        lock.acquire(1, 0);
        FAIL() << "no exception";
    } catch (HmiSrvException const& error) {
        EXPECT_EQ(error.result(), ErrorValue::INSUFFICIENT_ACCESS);
    }
}

}  // namespace
}  // namespace OrvixSrv
