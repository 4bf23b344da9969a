/*
 * Exercises WriteGuard, which gives one thread scoped write access to the two copies behind a
 * LeftRightLock. A guard starts on the copy readers do not use, publish() turns readers over to
 * it, and the guard then holds the old copy, where the same change has to be made again. The tests
 * also cover nested entry, a second writer that has to wait, and readers that hold up publish().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "Helper/left_right_lock.h"
#include "left_right_lock_test_support.h"

namespace OrvixSrv {
namespace {

using Map = Testing::LockedMap;
using Testing::read_all;
using Lock = LeftRightLock<Map>;

// Both copies, through a write that changes nothing.
std::pair<Map, Map> both_copies(Lock& lock) {
    std::pair<Map, Map> copies;
    // The two passes get different copies: first receives the one readers were not using, second
    // the one they were using until this write.
    lock.write([&](Map* m, UpdateIndex index) {
        (index == UpdateIndex::First ? copies.first : copies.second) = *m;
        return ErrorValue::SUCCESS;
    });
    return copies;
}

TEST(LeftRightLockWriteGuard, change_is_unseen_until_published_and_then_applied_to_the_old_copy) {
    auto lock = std::make_shared<Lock>();
    lock->write([](Map* m, UpdateIndex) {
        (*m)["a"] = 1;
        return ErrorValue::SUCCESS;
    });
    {
        Lock::WriteGuard guard(lock);
        EXPECT_FALSE(guard.nested());
        EXPECT_EQ(guard.depth(), 1);
        // The address leaves the read only to identify the copy; it is compared and not followed.
        Map const* const read_copy = lock->read([](Map const& m) { return &m; });
        EXPECT_NE(guard.get(), read_copy);
        EXPECT_EQ(&guard.published(), read_copy);

        (*guard)["a"] = 2;
        EXPECT_EQ(read_all(*lock).at("a"), 1);

        guard.publish();
        EXPECT_EQ(read_all(*lock).at("a"), 2);
        // The guard now holds the old copy, which readers have left.
        EXPECT_EQ(guard.get(), read_copy);
        EXPECT_EQ(guard->at("a"), 1);
        EXPECT_EQ(guard.published().at("a"), 2);
        (*guard)["a"] = 2;
    }
    // Equal only because the guard made the change twice; without the second assignment one copy
    // would still hold 1.
    std::pair<Map, Map> const copies = both_copies(*lock);
    EXPECT_EQ(copies.first, (Map{{"a", 2}}));
    EXPECT_EQ(copies.second, (Map{{"a", 2}}));
}

TEST(LeftRightLockWriteGuard, nested_entries_on_the_writing_thread_are_told_and_write_refuses_them) {
    auto lock = std::make_shared<Lock>();
    EXPECT_EQ(lock->writer_thread(), std::thread::id());
    {
        Lock::WriteGuard outer(lock);
        EXPECT_EQ(lock->writer_thread(), std::this_thread::get_id());
        {
            // An entry on the thread that already holds the lock must not wait, as it would wait
            // for itself; it raises the depth from 1 to 2 instead.
            Lock::WriteGuard inner(lock);
            EXPECT_TRUE(inner.nested());
            EXPECT_EQ(inner.depth(), 2);
        }
        // write() from inside a guard is a nested write too, and changes nothing.
        EXPECT_EQ(lock->write([](Map* m, UpdateIndex) {
            (*m)["x"] = 1;
            return ErrorValue::SUCCESS;
        }),
                  ErrorValue::RECURSION);
        // Neither the end of the inner guard nor the refused write may clear the owner while the
        // outer guard lives.
        EXPECT_EQ(lock->writer_thread(), std::this_thread::get_id());
        EXPECT_FALSE(outer.nested());
    }
    EXPECT_EQ(lock->writer_thread(), std::thread::id());
    EXPECT_TRUE(read_all(*lock).empty());
    // The depth was given back: the next guard is a plain one.
    Lock::WriteGuard again(lock);
    EXPECT_FALSE(again.nested());
    EXPECT_EQ(again.depth(), 1);
}

TEST(LeftRightLockWriteGuard, another_thread_waits_for_the_guard_to_go) {
    auto lock = std::make_shared<Lock>();
    auto guard = std::make_unique<Lock::WriteGuard>(lock);
    (**guard)["a"] = 1;
    // The value is set on both sides of the publish, so at("a") in the second thread finds it
    // whichever copy that guard gets.
    guard->publish();
    (**guard)["a"] = 1;

    std::atomic<bool> entered{false};
    std::thread other([&] {
        Lock::WriteGuard second(lock);
        entered = true;
        EXPECT_FALSE(second.nested());
        EXPECT_EQ(second->at("a"), 1);
    });
    // The pause gives the other thread time to enter wrongly; a slow start cannot fail the check,
    // since the flag then stays false too.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered.load());
    guard.reset();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(LeftRightLockWriteGuard, publish_waits_for_the_readers_of_the_old_copy) {
    auto lock = std::make_shared<Lock>();
    lock->write([](Map* m, UpdateIndex) {
        (*m)["a"] = 1;
        return ErrorValue::SUCCESS;
    });
    auto early = std::make_unique<Lock::ReadGuard>(lock);
    std::atomic<bool> published{false};
    std::thread writer([&] {
        Lock::WriteGuard guard(lock);
        (*guard)["a"] = 2;
        guard.publish();
        published = true;
        (*guard)["a"] = 2;
    });
    // Readers arriving now see the new copy at once, while the writer still waits for the early one.
    while (read_all(*lock).at("a") != 2) std::this_thread::yield();
    // Readers already get 2, so the switch has happened, but the flag is set only after publish()
    // returns, which the early reader prevents.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(published.load());
    EXPECT_EQ((*early)->at("a"), 1);
    early.reset();
    writer.join();
    EXPECT_TRUE(published.load());
    EXPECT_EQ(both_copies(*lock).second, (Map{{"a", 2}}));
}

}  // namespace
}  // namespace OrvixSrv
