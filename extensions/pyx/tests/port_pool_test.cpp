/*
 * Runs the port pool on a port source that opens nothing real and logs its calls as text, so that
 * the tests compare the exact sequence of opens, closes and timeout settings. A port is lent by
 * acquire with the timeout wanted and comes back through release with the timeout it was left at.
 * The generation in its record ties it to the pool's state when it was lent: renew raises the
 * pool's number, and a port carrying another one is closed on return. BasicPooledPort does the
 * same exchange for the length of a scope.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "port_pool.h"

namespace OrvixPyx {
namespace {

// Opens ports 11, 12, ... and writes down every call, so that a test reads what the pool did.
struct RecordingPorts {
    // Log, next number and failure switch are held by pointer, so a copy of this struct still
    // writes to the same log and follows the same switch as the test.
    std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<int32_t> next = std::make_shared<int32_t>(11);
    std::shared_ptr<bool> fail_open = std::make_shared<bool>(false);

    int32_t open_pyx_port() {
        // A failed open uses up no number: the first successful one afterwards still gives 11.
        if (*fail_open) {
            calls->push_back("open -> 0");
            return 0;
        }
        calls->push_back("open " + std::to_string(*next));
        return (*next)++;
    }
    void close_pyx_port(int32_t port) {
        // Closing port 0 leaves no entry, so the log shows closes of real ports only.
        if (port != 0) calls->push_back("close " + std::to_string(port));
    }
    void set_pyx_timeout(int32_t port, uint32_t ms) {
        calls->push_back("timeout " + std::to_string(port) + " " + std::to_string(ms));
    }
};

using Pool = BasicPortPool<RecordingPorts>;
using Calls = std::vector<std::string>;

class PortPoolTest : public testing::Test {
protected:
    PortPoolTest() : pool_(std::make_shared<Pool>(ports_)) {}
    // Empties the log while reading it, so each check sees just the calls made since the one
    // before.
    Calls take_calls() { return std::exchange(*ports_.calls, {}); }

    // Declared before pool_, which the constructor builds from it.
    RecordingPorts ports_;
    std::shared_ptr<Pool> pool_;
};

TEST_F(PortPoolTest, free_ports_are_reused_lowest_first) {
    PortRecord const a = pool_->acquire(0);
    PortRecord const b = pool_->acquire(0);
    EXPECT_EQ(take_calls(), (Calls{"open 11", "open 12"}));
    EXPECT_EQ(a.generation, 1u);
    // Given back in the order 12, 11, yet lent again as 11, 12: the number decides, not the order
    // of return.
    pool_->release(b, 0);
    pool_->release(a, 0);
    EXPECT_EQ(pool_->acquire(0).port, 11);
    EXPECT_EQ(pool_->acquire(0).port, 12);
    EXPECT_EQ(take_calls(), Calls{});
}

TEST_F(PortPoolTest, a_timeout_is_set_only_when_it_changes) {
    struct Step {
        uint32_t acquire_ms;
        uint32_t release_ms;
        Calls calls;
    };
    // A wish of 0 asks for no timeout, so the third step leaves the 500 in place. The fourth
    // differs from it and sets 1000 once.
    Step const steps[] = {
        {500, 500, {"open 11", "timeout 11 500"}}, {500, 500, {}},   {0, 500, {}},
        {1000, 1000, {"timeout 11 1000"}},         {1000, 1000, {}},
    };
    for (Step const& step : steps) {
        PortRecord const record = pool_->acquire(step.acquire_ms);
        EXPECT_EQ(record.port, 11);
        pool_->release(record, step.release_ms);
        EXPECT_EQ(take_calls(), step.calls) << step.acquire_ms;
    }
}

TEST_F(PortPoolTest, renewing_makes_lent_ports_stale_and_closes_the_free_ones) {
    PortRecord const lent = pool_->acquire(0);
    PortRecord const idle = pool_->acquire(0);
    pool_->release(idle, 0);
    take_calls();
    // Port 12 is free and is closed at once. Port 11 is still lent, so it is closed only when it
    // comes back, and the next taker gets a newly opened 13.
    pool_->renew();
    EXPECT_EQ(pool_->generation(), 2u);
    EXPECT_EQ(take_calls(), Calls{"close 12"});
    pool_->release(lent, 0);
    EXPECT_EQ(take_calls(), Calls{"close 11"});
    PortRecord const fresh = pool_->acquire(0);
    EXPECT_EQ(fresh.generation, 2u);
    EXPECT_EQ(take_calls(), Calls{"open 13"});
}

TEST_F(PortPoolTest, a_port_of_another_generation_is_closed_when_it_comes_back) {
    // The pool is at generation 1, so a record of generation 5 is foreign to it. Port 20 is closed
    // and not kept, which is why the acquire below opens 11.
    pool_->release(PortRecord{20, 5}, 0);
    pool_->release(PortRecord{0, 5}, 0);
    EXPECT_EQ(take_calls(), Calls{"close 20"});
    EXPECT_EQ(pool_->acquire(0).port, 11);
}

TEST_F(PortPoolTest, releasing_a_port_that_is_free_only_records_its_timeout) {
    PortRecord const record = pool_->acquire(0);
    pool_->release(record, 0);
    // The second release must not list port 11 twice, or two takers would share it. It does update
    // the timeout, so asking for 700 sets nothing, and the next acquire opens 12.
    pool_->release(record, 700);
    take_calls();
    EXPECT_EQ(pool_->acquire(700).port, 11);
    EXPECT_EQ(take_calls(), Calls{});
    EXPECT_EQ(pool_->acquire(0).port, 12);
}

TEST_F(PortPoolTest, an_invalidated_pool_opens_nothing_and_closes_what_comes_back) {
    PortRecord const lent = pool_->acquire(0);
    PortRecord const idle = pool_->acquire(0);
    pool_->release(idle, 0);
    take_calls();
    pool_->invalidate();
    EXPECT_EQ(take_calls(), Calls{"close 12"});
    // Port 0 is returned without an attempt to open, and no timeout is set on it.
    EXPECT_EQ(pool_->acquire(500).port, 0);
    pool_->release(lent, 0);
    // Invalidating again closes nothing further: port 11 was closed by its release and appears
    // once.
    pool_->invalidate();
    EXPECT_EQ(take_calls(), Calls{"close 11"});
}

TEST_F(PortPoolTest, no_router_gives_port_0_and_a_pooled_port_0_gives_nothing_back) {
    *ports_.fail_open = true;
    {
        // The inner scope ends the loan, so the log checked after it covers the destructor as
        // well. A port 0 gets neither a timeout nor a close.
        BasicPooledPort<RecordingPorts> pooled(pool_, 500);
        EXPECT_EQ(pooled.port(), 0);
    }
    EXPECT_EQ(take_calls(), Calls{"open -> 0"});
    *ports_.fail_open = false;
    {
        BasicPooledPort<RecordingPorts> pooled(pool_, 500);
        EXPECT_EQ(pooled.port(), 11);
        pooled.set_timeout(900);
        EXPECT_EQ(pooled.timeout_ms(), 900u);
    }
    // Given back with the timeout set last, so the next taker asking for it sets nothing.
    EXPECT_EQ(pool_->acquire(900).port, 11);
    EXPECT_EQ(take_calls(), (Calls{"open 11", "timeout 11 500", "timeout 11 900"}));
}

TEST_F(PortPoolTest, a_pooled_port_replaced_after_a_renewal_closes_the_old_one) {
    BasicPooledPort<RecordingPorts> pooled(pool_, 100);
    pool_->renew();
    // The old port goes back first and is closed as stale, then 12 is opened under generation 2
    // with the new timeout.
    pooled.replace(280);
    EXPECT_EQ(pooled.port(), 12);
    EXPECT_EQ(pooled.record().generation, 2u);
    EXPECT_EQ(take_calls(), (Calls{"open 11", "timeout 11 100", "close 11", "open 12", "timeout 12 280"}));
}

}  // namespace
}  // namespace OrvixPyx
