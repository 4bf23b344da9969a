// The main of every test program: GoogleTest's run, then a wait for the threads the cases left to end.
// A case may end while a thread it started is still on its way out (a detached shutdown, a pool's joiner). The
// leak check at exit stops every thread to read its stack, and on a loaded machine it met such a half-ended
// thread and fell over; waiting here leaves the check only threads that stay.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

int running_threads() {
    DIR* const tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 1;
    int count = 0;
    while (dirent const* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int const result = RUN_ALL_TESTS();
    // Threads a program keeps for its whole life (a shared pool) never end: the wait ends once the count has
    // stood still for a while, and in any case at the ceiling.
    using Clock = std::chrono::steady_clock;
    auto const deadline = Clock::now() + std::chrono::seconds(10);
    auto changed = Clock::now();
    int count = running_threads();
    while (count > 1 && Clock::now() < deadline && Clock::now() - changed < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (int const now = running_threads(); now != count) {
            count = now;
            changed = Clock::now();
        }
    }
    return result;
}
