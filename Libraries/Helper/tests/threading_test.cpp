#include "Helper/threading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "Helper/start_mutex.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

constexpr int64_t kGenerousLimitMs = 10000;
constexpr int64_t kNeverMs = 600000;
constexpr int kExpired = 0;
constexpr int kAborted = 1;

using OrvixSrv::Testing::eventually;

// The outcomes of one delayed job, as the numbers that owners compare.
class Outcome {
public:
    DelayedJob job() {
        return [this](TimerError error) {
            std::lock_guard lock(mutex_);
            errors_.push_back(static_cast<int>(error));
        };
    }

    std::vector<int> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    bool ran() const { return !errors().empty(); }

private:
    mutable std::mutex mutex_;
    std::vector<int> errors_;
};

class ThreadingTimers : public testing::Test {
protected:
    // Declared before the pool: jobs still armed when the pool goes run (aborted) into these.
    std::deque<Outcome> outcomes_;
    Threading pool_{2};

    Outcome& outcome() { return outcomes_.emplace_back(); }
};

TEST(Threading, jobs_posted_from_several_threads_each_run_once) {
    constexpr int kPosters = 4;
    constexpr int kJobsPerPoster = 500;
    std::vector<std::atomic<int>> runs(kPosters * kJobsPerPoster);
    std::atomic<int> total{0};
    Threading pool(3);

    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
        posters.emplace_back([&, poster] {
            for (int i = 0; i < kJobsPerPoster; ++i) {
                pool.post([&, index = poster * kJobsPerPoster + i] {
                    ++runs[index];
                    ++total;
                });
            }
        });
    }
    for (auto& poster : posters) {
        poster.join();
    }

    ASSERT_TRUE(eventually([&] { return total.load() == kPosters * kJobsPerPoster; }));
    EXPECT_FALSE(pool.stop(kGenerousLimitMs, false));
    for (auto const& count : runs) {
        EXPECT_EQ(count.load(), 1);
    }
}

TEST(Threading, stop_drains_queued_jobs_and_aborts_pending_timers) {
    Outcome one_shot;
    Outcome made;
    std::atomic<int> finished{0};
    Threading pool(2);

    for (int i = 0; i < 200; ++i) {
        pool.post([&] {
            sleep_ms(0);
            ++finished;
        });
    }
    ASSERT_NE(pool.post_delayed(kNeverMs, one_shot.job()), 0u);
    uint64_t const timer = pool.make_timer();
    ASSERT_TRUE(pool.restart_delayed(timer, kNeverMs, made.job()));

    // The largest limit must not overflow into a deadline in the past.
    EXPECT_FALSE(pool.stop(std::numeric_limits<int64_t>::max(), false));
    EXPECT_EQ(finished.load(), 200);
    EXPECT_EQ(one_shot.errors(), std::vector<int>{kAborted});
    EXPECT_EQ(made.errors(), std::vector<int>{kAborted});
}

TEST(Threading, deferred_job_carries_on_in_the_calling_job_thread_after_it_returns) {
    // Every other thread of the pool is idle: a posted job would go to one of them, while a deferred one waits
    // for its caller to return and then runs on the caller's thread.
    Threading pool(4);
    std::mutex mutex;
    std::thread::id caller;
    std::thread::id runner;
    bool caller_returned = false;
    bool ran_after_return = false;
    std::atomic<bool> done{false};
    pool.post([&] {
        {
            std::lock_guard lock(mutex);
            caller = std::this_thread::get_id();
        }
        pool.defer([&] {
            std::lock_guard lock(mutex);
            runner = std::this_thread::get_id();
            ran_after_return = caller_returned;
            done = true;
        });
        std::lock_guard lock(mutex);
        caller_returned = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(ran_after_return);
    EXPECT_EQ(runner, caller);

    // From a thread outside the pool a deferred job is an ordinary posted one.
    std::atomic<bool> outside{false};
    pool.defer([&] { outside = true; });
    EXPECT_TRUE(eventually([&] { return outside.load(); }));
}

TEST(Threading, stopped_pool_accepts_no_work) {
    Outcome delayed;
    Outcome restarted;
    std::atomic<bool> posted_ran{false};
    Threading pool(2);
    uint64_t const timer = pool.make_timer();
    auto const context = pool.io_context();

    EXPECT_FALSE(pool.stop(kGenerousLimitMs, false));
    EXPECT_FALSE(pool.stop(kGenerousLimitMs, false));
    EXPECT_TRUE(pool.is_stopped());
    pool.wait();
    EXPECT_EQ(pool.io_context(), context);

    pool.post([&] { posted_ran = true; });
    pool.defer([&] { posted_ran = true; });
    EXPECT_EQ(pool.post_delayed(0, delayed.job()), 0u);
    EXPECT_EQ(pool.make_timer(), 0u);
    EXPECT_FALSE(pool.restart_delayed(timer, 0, restarted.job()));
    pool.cancel_timer(timer);
    pool.remove_timer(timer);

    // Running the context by hand shows that nothing was queued behind the stop.
    context->restart();
    EXPECT_EQ(context->poll(), 0u);
    EXPECT_FALSE(posted_ran.load());
    EXPECT_FALSE(delayed.ran());
    EXPECT_FALSE(restarted.ran());
}

TEST(Threading, pool_without_threads_queues_jobs_until_threads_are_added) {
    Outcome delayed;
    std::atomic<bool> posted_ran{false};
    Threading pool(0);

    pool.post([&] { posted_ran = true; });
    ASSERT_NE(pool.post_delayed(0, delayed.job()), 0u);
    EXPECT_FALSE(posted_ran.load());
    EXPECT_FALSE(delayed.ran());

    pool.add_threads(2);
    EXPECT_TRUE(eventually([&] { return posted_ran.load(); }));
    EXPECT_TRUE(eventually([&] { return delayed.ran(); }));
    EXPECT_EQ(delayed.errors(), std::vector<int>{kExpired});
}

TEST_F(ThreadingTimers, delays_at_or_below_zero_expire_at_once) {
    for (int64_t const delay : {int64_t{0}, int64_t{-1}, int64_t{-60000}, std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(delay);
        auto& result = outcome();
        ASSERT_NE(pool_.post_delayed(delay, result.job()), 0u);
        ASSERT_TRUE(eventually([&] { return result.ran(); }));
        EXPECT_EQ(result.errors(), std::vector<int>{kExpired});
    }
}

TEST_F(ThreadingTimers, delays_beyond_the_clock_wait_instead_of_wrapping) {
    // The first fits in nanoseconds but not when added to the clock's time; the others overflow nanoseconds.
    std::vector<int64_t> const delays = {std::numeric_limits<int64_t>::max() / 1000000,
                                         std::numeric_limits<int64_t>::max() / 1000000 + 1,
                                         std::numeric_limits<int64_t>::max()};
    std::vector<std::pair<uint64_t, Outcome*>> timers;
    for (int64_t const delay : delays) {
        auto& result = outcome();
        timers.emplace_back(pool_.post_delayed(delay, result.job()), &result);
    }
    // A wrapped expiry lies in the past and fires as soon as the pool gets to it.
    auto& marker = outcome();
    pool_.post_delayed(0, marker.job());
    ASSERT_TRUE(eventually([&] { return marker.ran(); }));
    sleep_ms(50);

    for (auto const& [id, result] : timers) {
        EXPECT_FALSE(result->ran());
        pool_.cancel_timer(id);
        ASSERT_TRUE(eventually([&] { return result->ran(); }));
        EXPECT_EQ(result->errors(), std::vector<int>{kAborted});
    }
}

TEST_F(ThreadingTimers, cancelled_one_shot_runs_aborted_once) {
    auto& result = outcome();
    uint64_t const id = pool_.post_delayed(kNeverMs, result.job());
    pool_.cancel_timer(id);
    ASSERT_TRUE(eventually([&] { return result.ran(); }));
    EXPECT_FALSE(pool_.stop(kGenerousLimitMs, false));
    EXPECT_EQ(result.errors(), std::vector<int>{kAborted});
}

TEST_F(ThreadingTimers, restart_of_an_unregistered_id_changes_nothing) {
    uint64_t const cancelled = pool_.post_delayed(kNeverMs, outcome().job());
    pool_.cancel_timer(cancelled);
    auto& fired_result = outcome();
    uint64_t const fired = pool_.post_delayed(0, fired_result.job());
    uint64_t const removed = pool_.make_timer();
    pool_.remove_timer(removed);
    ASSERT_TRUE(eventually([&] { return outcomes_[0].ran() && fired_result.ran(); }));

    struct Case {
        char const* what;
        uint64_t id;
    };
    std::vector<Case> const cases = {
        {"never issued", 1000000}, {"cancelled one-shot", cancelled}, {"fired one-shot", fired}, {"removed", removed}};
    std::vector<Outcome*> restarted;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto& result = outcome();
        EXPECT_TRUE(pool_.restart_delayed(c.id, 0, result.job()));
        restarted.push_back(&result);
    }

    // Stopping runs every job that was armed, so a job that stays silent was never armed.
    EXPECT_FALSE(pool_.stop(kGenerousLimitMs, false));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FALSE(restarted[i]->ran());
    }
}

TEST_F(ThreadingTimers, made_timer_rearms_after_cancel_and_after_firing) {
    uint64_t const id = pool_.make_timer();
    ASSERT_NE(id, 0u);

    auto& cancelled = outcome();
    ASSERT_TRUE(pool_.restart_delayed(id, kNeverMs, cancelled.job()));
    pool_.cancel_timer(id);
    ASSERT_TRUE(eventually([&] { return cancelled.ran(); }));
    EXPECT_EQ(cancelled.errors(), std::vector<int>{kAborted});

    for (int round = 0; round < 2; ++round) {
        auto& fired = outcome();
        ASSERT_TRUE(pool_.restart_delayed(id, 1, fired.job()));
        ASSERT_TRUE(eventually([&] { return fired.ran(); }));
        EXPECT_EQ(fired.errors(), std::vector<int>{kExpired});
    }
}

TEST_F(ThreadingTimers, rearming_a_pending_timer_aborts_the_first_job_only) {
    uint64_t const id = pool_.make_timer();
    auto& first = outcome();
    auto& second = outcome();
    ASSERT_TRUE(pool_.restart_delayed(id, kNeverMs, first.job()));
    ASSERT_TRUE(pool_.restart_delayed(id, 1, second.job()));
    ASSERT_TRUE(eventually([&] { return first.ran() && second.ran(); }));
    EXPECT_EQ(first.errors(), std::vector<int>{kAborted});
    EXPECT_EQ(second.errors(), std::vector<int>{kExpired});
}

// A one-shot timer re-armed before its first job ran used to be torn down by that job, which aborted the new
// wait as well; the new job must run when its own delay ends, and then the id is forgotten.
TEST(Threading, rearmed_one_shot_runs_its_new_job) {
    struct Case {
        char const* what;
        unsigned threads;
        int64_t first_delay;
    };
    // Without threads the first wait has expired already but its job cannot run before the re-arm.
    for (auto const& c : {Case{"expired, job not yet run", 0, 0}, Case{"still pending", 2, kNeverMs}}) {
        SCOPED_TRACE(c.what);
        Outcome first;
        Outcome second;
        Outcome after;
        Threading pool(c.threads);

        uint64_t const id = pool.post_delayed(c.first_delay, first.job());
        ASSERT_TRUE(pool.restart_delayed(id, 1, second.job()));
        pool.add_threads(1);
        ASSERT_TRUE(eventually([&] { return first.ran() && second.ran(); }));
        EXPECT_EQ(first.errors(), std::vector<int>{kAborted});
        EXPECT_EQ(second.errors(), std::vector<int>{kExpired});

        EXPECT_TRUE(pool.restart_delayed(id, 0, after.job()));
        EXPECT_FALSE(pool.stop(kGenerousLimitMs, false));
        EXPECT_FALSE(after.ran());
    }
}

TEST(Threading, timer_rearmed_from_its_own_job_fires_until_removed_or_stopped) {
    for (bool const by_removal : {true, false}) {
        SCOPED_TRACE(by_removal ? "removed" : "stopped");
        std::atomic<int> fired{0};
        std::atomic<uint64_t> id{0};
        DelayedJob tick;
        Threading pool(2);
        tick = [&](TimerError error) {
            if (error == TimerError::Expired) {
                ++fired;
                pool.restart_delayed(id.load(), 1, tick);
            }
        };
        id = pool.make_timer();
        ASSERT_TRUE(pool.restart_delayed(id.load(), 1, tick));
        ASSERT_TRUE(eventually([&] { return fired.load() >= 5; }));

        if (by_removal) {
            pool.remove_timer(id.load());
            int const at_removal = fired.load();
            sleep_ms(20);
            // A job already running when the timer went may count once more; its re-arm finds nothing.
            EXPECT_LE(fired.load(), at_removal + 1);
        }
        EXPECT_FALSE(pool.stop(kGenerousLimitMs, false));
    }
}

TEST_F(ThreadingTimers, empty_jobs_are_refused_and_the_pool_keeps_working) {
    auto const expect_refused = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "an empty job was accepted";
        } catch (HmiSrvException const& error) {
            EXPECT_EQ(error.result(), ErrorValue::INVALID_PARAMETER);
        }
    };
    uint64_t const timer = pool_.make_timer();
    expect_refused([&] { pool_.post(Job{}); });
    expect_refused([&] { pool_.defer(Job{}); });
    expect_refused([&] { pool_.post_delayed(0, DelayedJob{}); });
    expect_refused([&] { pool_.restart_delayed(timer, 0, DelayedJob{}); });

    auto& result = outcome();
    ASSERT_TRUE(pool_.restart_delayed(timer, 0, result.job()));
    ASSERT_TRUE(eventually([&] { return result.ran(); }));
    EXPECT_EQ(result.errors(), std::vector<int>{kExpired});
    EXPECT_FALSE(pool_.stop(kGenerousLimitMs, false));
}

TEST(Threading, stop_from_a_job_of_the_pool_does_not_join_the_caller) {
    std::atomic<int> result{-1};
    Threading pool(1);
    pool.post([&] { result = pool.stop(kGenerousLimitMs, false) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(pool.is_stopped());
    pool.wait();
}

TEST(Threading, stop_from_a_job_of_a_larger_pool_returns_at_once_and_the_rest_drains) {
    constexpr int kQueued = 20;
    std::atomic<int> result{-1};
    std::atomic<int> finished{0};
    Threading pool(3);
    std::promise<void> release;
    std::shared_future<void> const released = release.get_future().share();
    // Keeps one other thread busy, so that the stop has a thread to join besides the caller.
    pool.post([released] { released.wait(); });
    for (int i = 0; i < kQueued; ++i) {
        pool.post([&] { ++finished; });
    }
    auto const started = std::chrono::steady_clock::now();
    pool.post([&] { result = pool.stop(kGenerousLimitMs, false) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kGenerousLimitMs / 2));
    EXPECT_TRUE(pool.is_stopped());
    release.set_value();
    // The queue still drains: the stop abandons nothing while its limit has not run out.
    EXPECT_TRUE(eventually([&] { return finished.load() == kQueued; }));
}

// A job that outlives the first round and then calls into the pool must be able to return and be joined
// in the second round, instead of waiting on a lock that the stop holds over that join.
TEST(Threading, late_job_calling_the_pool_is_joined_in_the_second_round) {
    // Long enough that a loaded machine still keeps well apart the two ends: joined when the job returns
    // (kJobMs) or left blocked until the second round runs out (2 * kLimitMs).
    constexpr int64_t kLimitMs = 2500;
    constexpr int64_t kJobMs = kLimitMs * 6 / 5;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    Threading pool(1);
    pool.post([&] {
        started = true;
        // Not an interruption point: the job outlives the first round on purpose, but not the second.
        std::this_thread::sleep_for(std::chrono::milliseconds(kJobMs));
        pool.wait();
        pool.add_threads(1);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    auto const stop_started = std::chrono::steady_clock::now();
    EXPECT_TRUE(pool.stop(kLimitMs, false));
    // Joined as soon as the job returned, not left blocked until the second round ran out and detached.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::milliseconds((kJobMs + 2 * kLimitMs) / 2));
    EXPECT_TRUE(done.load());
}

TEST(Threading, stop_past_its_limit_interrupts_the_busy_thread_and_abandons_the_queue) {
    for (bool const no_retry : {false, true}) {
        SCOPED_TRACE(no_retry ? "no retry" : "retry");
        std::atomic<bool> started{false};
        std::atomic<bool> left{false};
        std::atomic<bool> queued_ran{false};
        Threading pool(1);

        pool.post([&] {
            struct SetOnExit {
                std::atomic<bool>& flag;
                ~SetOnExit() { flag = true; }
            } on_exit{left};
            started = true;
            sleep_ms(kNeverMs);
        });
        pool.post([&] { queued_ran = true; });
        ASSERT_TRUE(eventually([&] { return started.load(); }));

        EXPECT_TRUE(pool.stop(0, no_retry));
        EXPECT_TRUE(pool.is_stopped());
        pool.wait();
        ASSERT_TRUE(eventually([&] { return left.load(); }));
        EXPECT_FALSE(queued_ran.load());
    }
}

TEST(Threading, destroying_a_running_pool_stops_it) {
    Outcome pending;
    std::atomic<int> finished{0};
    {
        Threading pool(2);
        pool.post_delayed(kNeverMs, pending.job());
        for (int i = 0; i < 50; ++i) {
            pool.post([&] { ++finished; });
        }
    }
    EXPECT_EQ(pending.errors(), std::vector<int>{kAborted});
    EXPECT_EQ(finished.load(), 50);
}

TEST(Threading, concurrent_waiters_all_wake_when_the_pool_stops) {
    constexpr int kWaiters = 4;
    std::atomic<int> entering{0};
    Threading pool(2);

    std::vector<std::future<void>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            ++entering;
            pool.wait();
        }));
    }
    ASSERT_TRUE(eventually([&] { return entering.load() == kWaiters; }));
    // Gives the waiters time to block; a late one returns at once and proves less, but never fails.
    sleep_ms(20);
    EXPECT_FALSE(pool.stop(kGenerousLimitMs, false));

    for (auto& waiter : waiters) {
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_NO_THROW(waiter.get());
    }
}

TEST(Threading, pools_and_guarded_threads_start_only_under_the_start_mutex) {
    std::atomic<bool> guarded_ran{false};
    struct Case {
        char const* what;
        std::function<void()> start;
    };
    std::vector<Case> const cases = {
        {"pool", [] { Threading pool(1); }},
        {"guarded thread", [&] { GuardedThread(([&] { guarded_ran = true; })).detach(); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> started{false};
        std::unique_lock start_lock(start_mutex());
        std::thread starter([&] {
            c.start();
            started = true;
        });
        sleep_ms(20);
        EXPECT_FALSE(started.load());
        start_lock.unlock();
        EXPECT_TRUE(eventually([&] { return started.load(); }));
        starter.join();
    }
    EXPECT_TRUE(eventually([&] { return guarded_ran.load(); }));
}

}  // namespace
}  // namespace OrvixSrv
