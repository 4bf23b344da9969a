// Who publishes the project: one session at a time, released by its end, by another session's end only when
// nobody holds it, and by its timer; a timer that was cancelled or replaced releases nothing. The timers run
// on a pool the test drives itself, so no wait depends on a clock but the timer's own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "config/publish_state.h"

namespace OrvixSrv {
namespace {

Context publisher(char const* session_id) {
    Context context;
    context.session().set_id(session_id);
    return context;
}

class Publishing : public ::testing::Test {
protected:
    std::atomic<int32_t> running_{0};
    std::shared_ptr<boost::asio::io_context> pool_ = std::make_shared<boost::asio::io_context>();
    PublishState state_{running_};
};

TEST_F(Publishing, a_second_publisher_is_refused_until_the_first_publish_ends) {
    EXPECT_EQ(state_.start_publishing(publisher("a")), ErrorValue::SUCCESS);
    EXPECT_EQ(state_.publishing_session(), "a");
    EXPECT_EQ(running_.load(), 1);
    // Not even the publishing session starts a second one.
    EXPECT_EQ(state_.start_publishing(publisher("b")), ErrorValue::ID_IN_USE);
    EXPECT_EQ(state_.start_publishing(publisher("a")), ErrorValue::ID_IN_USE);
    EXPECT_EQ(running_.load(), 1);

    // Another session cannot end it; its own can.
    EXPECT_EQ(state_.end_publishing("b"), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(state_.publishing_session(), "a");
    EXPECT_EQ(running_.load(), 1);
    EXPECT_EQ(state_.end_publishing("a"), ErrorValue::SUCCESS);
    EXPECT_EQ(state_.publishing_session(), "");
    EXPECT_EQ(running_.load(), 0);

    EXPECT_EQ(state_.start_publishing(publisher("b")), ErrorValue::SUCCESS);
    EXPECT_EQ(state_.publishing_session(), "b");
}

TEST_F(Publishing, an_end_while_nobody_publishes_changes_nothing_and_succeeds) {
    EXPECT_EQ(state_.end_publishing("anyone"), ErrorValue::SUCCESS);
    EXPECT_EQ(running_.load(), 0);
    EXPECT_EQ(state_.renew_for_upload("anyone"), ErrorValue::SUCCESS);
    EXPECT_EQ(state_.publishing_session(), "");
}

TEST_F(Publishing, the_timer_gives_the_publish_back) {
    state_.set_timeout(std::chrono::milliseconds(20), pool_);
    ASSERT_EQ(state_.start_publishing(publisher("a")), ErrorValue::SUCCESS);
    EXPECT_EQ(state_.start_publishing(publisher("b")), ErrorValue::ID_IN_USE);
    // Returns once the timer's completion has run: nothing else is queued.
    pool_->run();
    EXPECT_EQ(state_.publishing_session(), "");
    EXPECT_EQ(running_.load(), 0);
    EXPECT_EQ(state_.start_publishing(publisher("b")), ErrorValue::SUCCESS);
}

TEST_F(Publishing, a_cancelled_timer_leaves_the_state_alone_and_an_upload_restarts_the_whole_time_out) {
    state_.set_timeout(std::chrono::milliseconds(50), pool_);
    ASSERT_EQ(state_.start_publishing(publisher("a")), ErrorValue::SUCCESS);
    // The publishing session's upload replaces the timer; the first one's completion runs as cancelled.
    EXPECT_EQ(state_.renew_for_upload("a"), ErrorValue::SUCCESS);
    EXPECT_EQ(pool_->poll(), 1u);
    EXPECT_EQ(state_.publishing_session(), "a");
    EXPECT_EQ(running_.load(), 1);
    // Uploads of other sessions are refused meanwhile.
    EXPECT_EQ(state_.renew_for_upload("b"), ErrorValue::FILE_IN_USE);

    auto const renewed = std::chrono::steady_clock::now();
    pool_->run();
    EXPECT_GE(std::chrono::steady_clock::now() - renewed, std::chrono::milliseconds(50));
    EXPECT_EQ(state_.publishing_session(), "");
    EXPECT_EQ(running_.load(), 0);
}

TEST_F(Publishing, an_ended_publish_is_not_released_again_by_its_timer_when_a_new_one_runs) {
    state_.set_timeout(std::chrono::milliseconds(30), pool_);
    ASSERT_EQ(state_.start_publishing(publisher("a")), ErrorValue::SUCCESS);
    ASSERT_EQ(state_.end_publishing("a"), ErrorValue::SUCCESS);
    state_.set_timeout(std::chrono::hours(1), pool_);
    ASSERT_EQ(state_.start_publishing(publisher("b")), ErrorValue::SUCCESS);
    // The first timer's completion runs now, as cancelled; the second's is an hour away.
    EXPECT_EQ(pool_->poll(), 1u);
    EXPECT_EQ(state_.publishing_session(), "b");
    EXPECT_EQ(running_.load(), 1);
}

TEST_F(Publishing, without_a_pool_a_publish_lasts_until_it_is_ended) {
    state_.set_timeout(std::chrono::milliseconds(1), nullptr);
    ASSERT_EQ(state_.start_publishing(publisher("a")), ErrorValue::SUCCESS);
    EXPECT_EQ(state_.timeout(), std::chrono::milliseconds(1));
    EXPECT_EQ(state_.publishing_session(), "a");
    EXPECT_EQ(state_.end_publishing("a"), ErrorValue::SUCCESS);
}

TEST(PublishStateLifetime, a_completion_queued_after_the_state_went_does_nothing) {
    std::atomic<int32_t> running{0};
    auto const pool = std::make_shared<boost::asio::io_context>();
    {
        PublishState state(running);
        state.set_timeout(std::chrono::hours(1), pool);
        ASSERT_EQ(state.start_publishing(publisher("a")), ErrorValue::SUCCESS);
        EXPECT_EQ(running.load(), 1);
    }
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(pool->poll(), 1u);
}

}  // namespace
}  // namespace OrvixSrv
