/*
 * Checks a byte count shared by several receivers, where each reservation names its own limit and
 * a callback. Only a Granted reservation adds to used(), and it has to be given back with a
 * release of the same size. A Waiting one holds nothing: its callback reports that room was made,
 * and the caller must reserve again. The first test walks through the outcomes on one thread, the
 * second lets threads compete for the whole budget.
 */
#include "receive_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace OrvixWebSrv {
namespace {

constexpr int64_t kLimit = 1000;
// A negative limit switches the check off.
constexpr int64_t kNoLimit = -1;

TEST(ReceiveBudget, reservations_are_granted_within_the_limit_and_refused_beyond_it) {
    struct Case {
        char const* name;
        std::size_t held;
        std::size_t asked;
        int64_t limit;
        ReceiveGrant expected;
    };
    // 400 held plus 601 asked is 1001, which a release can cure, so it waits; 1001 asked against
    // 1000 could never fit and is refused at once.
    Case const cases[] = {
        {"nothing asked", kLimit, 0, kLimit, ReceiveGrant::Granted},
        {"up to the limit", 400, 600, kLimit, ReceiveGrant::Granted},
        {"one byte beyond, while others hold bytes", 400, 601, kLimit, ReceiveGrant::Waiting},
        {"all of it while nothing is held", 0, kLimit, kLimit, ReceiveGrant::Granted},
        {"more than the whole budget", 0, kLimit + 1, kLimit, ReceiveGrant::Refused},
        {"more than the whole budget, others holding bytes", 400, kLimit + 1, kLimit, ReceiveGrant::Refused},
        {"no limit", std::size_t{1} << 40, std::size_t{1} << 40, kNoLimit, ReceiveGrant::Granted},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveBudget budget;
        ASSERT_EQ(budget.reserve(c.held, kNoLimit, [] {}), ReceiveGrant::Granted);
        bool woken = false;
        EXPECT_EQ(budget.reserve(c.asked, c.limit, [&woken] { woken = true; }), c.expected);
        std::size_t const granted = c.expected == ReceiveGrant::Granted ? c.asked : 0;
        EXPECT_EQ(budget.used(), c.held + granted);
        // The callback runs inside release, so the plain bool can be read right after it.
        budget.release(c.held);
        // Only a reservation that waits is woken, and by the release that made room.
        EXPECT_EQ(woken, c.expected == ReceiveGrant::Waiting);
        budget.release(granted);
        EXPECT_EQ(budget.used(), 0u);
    }
}

// Threads that hold the whole budget in turn: each waits until another releases, none sleeps through the
// release that made its room, and the budget is never exceeded.
TEST(ReceiveBudget, waiters_are_woken_by_releases_on_other_threads) {
    ReceiveBudget budget;
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> done{0};
    std::atomic<std::size_t> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                std::atomic<bool> woken{false};
                // Being woken is no grant: another thread may take the room first, hence the loop.
                while (budget.reserve(kLimit, kLimit, [&woken] { woken.store(true); }) != ReceiveGrant::Granted) {
                    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                    while (!woken.load()) {
                        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a waiter was never woken";
                        std::this_thread::yield();
                    }
                    // Cleared before the next reserve, since clearing it afterwards could erase a
                    // new wake-up.
                    woken.store(false);
                }
                std::size_t const now = budget.used();
                std::size_t seen = most.load();
                // A failed exchange reloads seen, so the loop ends once the stored maximum is at
                // least now.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {}
                budget.release(kLimit);
            }
            done.fetch_add(1);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // A failed assertion leaves only its own thread's lambda, and the count then falls short.
    EXPECT_EQ(done.load(), kThreads);
    EXPECT_EQ(most.load(), static_cast<std::size_t>(kLimit));
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace OrvixWebSrv
