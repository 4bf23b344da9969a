#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <thread>

#include "config/domain.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using Testing::kPatience;

// Long enough that a thread started before it is usually waiting inside the gate when it has passed; where
// a test needs it to be waiting, it checks, since a loaded machine may start the thread later.
constexpr auto kSettle = 100ms;

// One gated call as the host makes it: refused once the gate is closed.
bool gated_call(CallGate& gate, std::atomic<int>& calls) {
    std::shared_lock const lock(gate);
    if (gate.closed()) return false;
    ++calls;
    return true;
}

}  // namespace

TEST(CallGate, a_shared_taker_arriving_while_an_exclusive_taker_waits_is_kept_out) {
    CallGate gate;
    gate.lock_shared();  // a call inside the domain

    std::atomic<bool> exclusive_held{false};
    std::atomic<bool> shared_entered{false};
    std::atomic<bool> entered_while_exclusive{false};
    auto exclusive = std::async(std::launch::async, [&] {
        bool const taken = gate.try_lock_for(kPatience);
        if (taken) {
            exclusive_held = true;
            std::this_thread::sleep_for(kSettle);
            exclusive_held = false;
            gate.unlock();
        }
        return taken;
    });

    // A late call that got in came before the unload waited: another one comes, until one is kept out. A gate
    // that lets calls past a waiting unload never keeps one out.
    std::future<void> late;
    auto const give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        shared_entered = false;
        late = std::async(std::launch::async, [&] {
            gate.lock_shared();
            shared_entered = true;
            entered_while_exclusive = exclusive_held.load();
            gate.unlock_shared();
        });
        if (late.wait_for(kSettle) == std::future_status::timeout) break;
        if (std::chrono::steady_clock::now() >= give_up) break;
    }
    EXPECT_FALSE(shared_entered) << "a new call got past the waiting unload";

    gate.unlock_shared();  // the call leaves: the exclusive taker goes first, the late call after it
    EXPECT_TRUE(exclusive.get());
    late.get();
    EXPECT_TRUE(shared_entered);
    EXPECT_FALSE(entered_while_exclusive);
}

TEST(CallGate, a_passed_deadline_withdraws_the_exclusive_taker_and_lets_shared_takers_in) {
    CallGate gate;
    gate.lock_shared();  // a call that does not leave in time

    auto exclusive = std::async(std::launch::async, [&] { return gate.try_lock_for(3 * kSettle); });
    std::this_thread::sleep_for(kSettle);
    auto late = std::async(std::launch::async, [&] {
        gate.lock_shared();
        gate.unlock_shared();
    });

    EXPECT_FALSE(exclusive.get());
    // The first call is still inside: the late one got in only because the exclusive taker withdrew.
    EXPECT_EQ(late.wait_for(kPatience), std::future_status::ready);
    gate.unlock_shared();

    // Withdrawn means gone: a new exclusive take succeeds at once.
    ASSERT_TRUE(gate.try_lock_for(0ms));
    gate.unlock();
}

TEST(CallGate, a_limit_beyond_the_clock_waits_for_the_calls_instead_of_failing_at_once) {
    CallGate gate;
    gate.lock_shared();
    auto exclusive =
        std::async(std::launch::async, [&] { return gate.try_lock_for(std::chrono::milliseconds::max()); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(exclusive.wait_for(0ms), std::future_status::timeout);
    gate.unlock_shared();
    EXPECT_TRUE(exclusive.get());
    gate.unlock();
}

TEST(CallGate, an_exclusive_taker_waits_for_another_exclusive_holder_until_its_deadline) {
    CallGate gate;
    ASSERT_TRUE(gate.try_lock_for(0ms));
    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return gate.try_lock_for(kSettle); }).get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, kSettle);

    auto second = std::async(std::launch::async, [&] { return gate.try_lock_for(kPatience); });
    std::this_thread::sleep_for(kSettle);
    gate.unlock();
    EXPECT_TRUE(second.get());
    gate.unlock();
}

TEST(CallGate, after_close_every_gated_call_is_refused) {
    CallGate gate;
    std::atomic<int> calls{0};
    EXPECT_TRUE(gated_call(gate, calls));

    // The unload: drain, close while holding the gate, release at once.
    ASSERT_TRUE(gate.try_lock_for(1s));
    gate.set_closed();
    gate.unlock();

    for (int i = 0; i < 3; ++i) EXPECT_FALSE(gated_call(gate, calls));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(gate.closed());
    // The gate itself stays usable, so a shutdown call can still take it and see the flag.
    ASSERT_TRUE(gate.try_lock_for(0ms));
    EXPECT_TRUE(gate.closed());
    gate.unlock();
}

}  // namespace OrvixSrv
