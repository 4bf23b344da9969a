#include "Helper/left_right_lock.h"
#include "left_right_lock_test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace OrvixSrv {
namespace {

using Map = Testing::LockedMap;
using Testing::read_all;

// What a write's modification was given on each pass: the value it found and the index.
struct Pass {
    Map seen;
    UpdateIndex index;
};

// Runs a write that changes nothing and returns what it saw on both passes, i.e. both copies.
std::vector<Pass> both_passes(LeftRightLock<Map>& lock) {
    std::vector<Pass> passes;
    EXPECT_EQ(lock.write([&](Map* m, UpdateIndex index) {
        passes.push_back({*m, index});
        return ErrorValue::SUCCESS;
    }),
              ErrorValue::SUCCESS);
    return passes;
}

ErrorValue set_both(Map* m, UpdateIndex, int value) {
    (*m)["a"] = value;
    (*m)["b"] = value;
    return ErrorValue::SUCCESS;
}

void wait_for(std::atomic<bool> const& flag) {
    while (!flag.load()) std::this_thread::yield();
}

TEST(LeftRightLock, write_changes_both_copies_and_answers_the_first_pass) {
    // The first pass fails and the second succeeds: the write answers the first, and both passes still ran
    // in order, the second on the copy the first pass did not see.
    LeftRightLock<Map> lock;
    std::vector<UpdateIndex> indexes;
    std::vector<Map const*> instances;
    ErrorValue const result = lock.write(
        [&](Map* m, UpdateIndex index, std::string const& key, int value) {
            indexes.push_back(index);
            instances.push_back(m);
            (*m)[key] = value;
            return index == UpdateIndex::First ? ErrorValue::UNIQUE : ErrorValue::SUCCESS;
        },
        std::string("x"), 7);
    EXPECT_EQ(result, ErrorValue::UNIQUE);
    ASSERT_EQ(indexes, (std::vector<UpdateIndex>{UpdateIndex::First, UpdateIndex::Second}));
    EXPECT_NE(instances[0], instances[1]);

    std::vector<Pass> const passes = both_passes(lock);
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].seen, (Map{{"x", 7}}));
    EXPECT_EQ(passes[1].seen, (Map{{"x", 7}}));
    EXPECT_EQ(read_all(lock), (Map{{"x", 7}}));

    // The first pass always gets the copy readers do not use; after each write the sides swap.
    for (int i = 0; i < 3; ++i) {
        Map const* read_copy = lock.read([](Map const& m) { return &m; });
        lock.write([&](Map* m, UpdateIndex index) {
            EXPECT_EQ(m == read_copy, index == UpdateIndex::Second);
            return ErrorValue::SUCCESS;
        });
    }
}

TEST(LeftRightLock, readers_see_one_whole_copy_while_a_writer_changes_both) {
    auto lock = std::make_shared<LeftRightLock<Map>>();
    lock->write(set_both, 1);

    // A reader that entered before the write keeps the old copy whole, and the writer waits for it before
    // it touches that copy.
    auto early = std::make_unique<LeftRightLock<Map>::ReadGuard>(lock);
    std::atomic<bool> first_pass_done{false};
    std::atomic<bool> second_pass_started{false};
    std::thread writer([&] {
        EXPECT_EQ(lock->write(
                      [&](Map* m, UpdateIndex index, int value) {
                          if (index == UpdateIndex::Second) second_pass_started = true;
                          set_both(m, index, value);
                          // A read inside the write on the writing thread is allowed: it sees the copy readers use.
                          Map const seen = read_all(*lock);
                          EXPECT_EQ(seen, index == UpdateIndex::First ? (Map{{"a", 1}, {"b", 1}})
                                                                      : (Map{{"a", 2}, {"b", 2}}));
                          if (index == UpdateIndex::First) first_pass_done = true;
                          return ErrorValue::SUCCESS;
                      },
                      2),
                  ErrorValue::SUCCESS);
    });
    wait_for(first_pass_done);
    // Whatever the writer does now, it must not enter the copy the early reader holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_pass_started.load());
    EXPECT_EQ(**early, (Map{{"a", 1}, {"b", 1}}));
    // A reader arriving once the first pass is published sees the new copy, without waiting for the writer.
    EXPECT_EQ(LeftRightLock<Map>::ReadGuard(lock)->at("a"), 2);
    early.reset();
    writer.join();
    EXPECT_TRUE(second_pass_started.load());
    for (Pass const& pass : both_passes(*lock)) EXPECT_EQ(pass.seen, (Map{{"a", 2}, {"b", 2}}));
}

TEST(LeftRightLock, read_guard_keeps_the_lock_alive) {
    auto lock = std::make_shared<LeftRightLock<Map>>();
    lock->write(set_both, 5);
    LeftRightLock<Map>::ReadGuard guard(lock);
    std::weak_ptr<LeftRightLock<Map>> const weak = lock;
    lock.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(guard->at("b"), 5);
}

TEST(LeftRightLock, nested_write_on_the_writing_thread_answers_recursion) {
    LeftRightLock<Map> lock;
    lock.write(set_both, 1);
    std::vector<ErrorValue> nested;
    ErrorValue const outer = lock.write([&](Map* m, UpdateIndex) {
        nested.push_back(lock.write(set_both, 99));
        (*m)["outer"] = 1;
        return ErrorValue::SUCCESS;
    });
    EXPECT_EQ(outer, ErrorValue::SUCCESS);
    EXPECT_EQ(nested, (std::vector<ErrorValue>{ErrorValue::RECURSION, ErrorValue::RECURSION}));
    for (Pass const& pass : both_passes(lock)) EXPECT_EQ(pass.seen, (Map{{"a", 1}, {"b", 1}, {"outer", 1}}));

    // The refused entries gave their depth back: the next write is a plain one again.
    EXPECT_EQ(lock.write(set_both, 3), ErrorValue::SUCCESS);
    EXPECT_EQ(read_all(lock).at("a"), 3);
}

TEST(LeftRightLock, write_from_another_thread_waits_instead_of_answering_recursion) {
    LeftRightLock<Map> lock;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::thread first([&] {
        lock.write([&](Map* m, UpdateIndex index) {
            inside = true;
            wait_for(release);
            return set_both(m, index, 1);
        });
    });
    wait_for(inside);
    std::atomic<bool> second_done{false};
    ErrorValue second_result = ErrorValue::FAIL;
    std::thread second([&] {
        second_result = lock.write([](Map* m, UpdateIndex) {
            // Runs only after the first write is complete on both copies.
            EXPECT_EQ(m->at("a"), 1);
            (*m)["a"] += 10;
            return ErrorValue::SUCCESS;
        });
        second_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(second_done.load());
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(second_result, ErrorValue::SUCCESS);
    EXPECT_EQ(read_all(lock), (Map{{"a", 11}, {"b", 1}}));
}

TEST(LeftRightLock, throwing_modification_leaves_both_copies_equal) {
    // A throw in the first pass leaves the value as it was; in the second the published value stays and
    // the old copy is brought up to it. Either way the lock is free again for the next writer.
    struct Case {
        UpdateIndex throw_on;
        Map expected;
    };
    Case const cases[] = {
        {UpdateIndex::First, Map{{"a", 1}, {"b", 1}}},
        {UpdateIndex::Second, Map{{"a", 2}, {"b", 2}, {"c", 2}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.throw_on));
        LeftRightLock<Map> lock;
        lock.write(set_both, 1);
        EXPECT_THROW(lock.write([&](Map* m, UpdateIndex index) {
            set_both(m, index, 2);
            if (index == c.throw_on) throw std::runtime_error("modification failed");
            (*m)["c"] = 2;
            return ErrorValue::SUCCESS;
        }),
                     std::runtime_error);
        EXPECT_EQ(read_all(lock), c.expected);
        for (Pass const& pass : both_passes(lock)) EXPECT_EQ(pass.seen, c.expected);
        std::thread other([&] { EXPECT_EQ(lock.write(set_both, 3), ErrorValue::SUCCESS); });
        other.join();
        EXPECT_EQ(read_all(lock).at("b"), 3);
    }
}

TEST(LeftRightLock, readers_never_see_a_half_changed_map_under_a_busy_writer) {
    // The writer keeps three facts true between writes: every member of "k0".."k49" holds the same
    // number, that number never goes down, and the key "odd" is present exactly when it is odd. Each pass
    // changes the members one by one and yields in between, so a reader let into the copy being written
    // would see a mix. Half the readers go through the shared-pointer guard, half through read().
    constexpr int kMembers = 50;
    constexpr int kReaders = 4;
    constexpr int kMaxWrites = 2000;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);

    auto lock = std::make_shared<LeftRightLock<Map>>();
    std::atomic<bool> writing_done{false};
    std::atomic<long> reads{0};
    std::atomic<int> broken{0};

    auto check = [&](Map const& m, int& last) {
        int const value = m.at("k0");
        bool whole = value >= last && (m.count("odd") == 1) == (value % 2 == 1);
        for (int i = 1; i < kMembers && whole; ++i) whole = m.at("k" + std::to_string(i)) == value;
        if (!whole) ++broken;
        last = value;
    };

    lock->write([](Map* m, UpdateIndex) {
        for (int i = 0; i < kMembers; ++i) (*m)["k" + std::to_string(i)] = 0;
        return ErrorValue::SUCCESS;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            int last = 0;
            while (!writing_done.load()) {
                if (r % 2 == 0) {
                    LeftRightLock<Map>::ReadGuard const guard(lock);
                    check(*guard, last);
                } else {
                    lock->read([&](Map const& m) { check(m, last); });
                }
                ++reads;
            }
        });
    }

    int writes = 0;
    for (; writes < kMaxWrites && std::chrono::steady_clock::now() < deadline; ++writes) {
        lock->write([](Map* m, UpdateIndex) {
            int const next = m->at("k0") + 1;
            for (int i = 0; i < kMembers; ++i) {
                (*m)["k" + std::to_string(i)] = next;
                if (i % 10 == 0) std::this_thread::yield();
            }
            if (next % 2 == 1)
                (*m)["odd"] = 1;
            else
                m->erase("odd");
            return ErrorValue::SUCCESS;
        });
    }
    writing_done = true;
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(reads.load(), 0);
    for (Pass const& pass : both_passes(*lock)) EXPECT_EQ(pass.seen.at("k0"), writes);
}

TEST(LeftRightLock, readers_sharing_one_core_with_the_writer_do_not_starve_it) {
    // Eight readers that never pause, all on the writer's core: a reader is often preempted inside its
    // section, and a writer that only waited for it to come round again would manage a few writes a
    // second (well over a minute for these). The writes must all be done inside the ceiling.
    constexpr int kReaders = 8;
    constexpr int kWrites = 2000;
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    int const core = sched_getcpu();
    ASSERT_GE(core, 0);
    CPU_SET(core, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(one), &one), 0);

    LeftRightLock<Map> lock;
    lock.write([](Map* m, UpdateIndex) {
        for (int i = 0; i < 20; ++i) (*m)["k" + std::to_string(i)] = 0;
        return ErrorValue::SUCCESS;
    });
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    // Created after the pinning, so they share the core.
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                Map const copy = read_all(lock);
                if (copy.size() == 20) reads.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    // The writes start once every reader is busy.
    auto const ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reads.load() < 100 * kReaders && std::chrono::steady_clock::now() < ceiling) std::this_thread::yield();
    int writes = 0;
    while (writes < kWrites && std::chrono::steady_clock::now() < ceiling) {
        lock.write(set_both, ++writes);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(before), &before), 0);

    EXPECT_EQ(writes, kWrites);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(read_all(lock).at("a"), writes);
}

}  // namespace
}  // namespace OrvixSrv
