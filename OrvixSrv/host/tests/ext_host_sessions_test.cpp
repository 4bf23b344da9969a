// The host as the session manager sees it: the expiry sweep it runs, and the session listeners it tells.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/ext_host.h"
#include "host_test_support.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

using Testing::no_signing_key;

// Each callback funnels into count(), which raises its number under the mutex and wakes
// wait_for(), so events may arrive on a thread other than the one that waits.
class SessionCounter : public IOrvixSrvSessionListener {
public:
    ErrorValue on_create_session(Context const&) override { return count(created_); }
    ErrorValue on_close_session(Context const&) override { return count(closed_); }
    ErrorValue on_logout(Context const&) override { return count(logouts_); }

    // Whether the counts reach these within the patience.
    bool wait_for(int created, int closed, int logouts) {
        std::unique_lock lock(mutex_);
        // The predicate asks for at least these counts, so an argument of 0 leaves that count
        // unchecked. On a timeout the predicate's last value is returned, which makes the caller's
        // expectation fail instead of hanging.
        return changed_.wait_for(lock, Testing::kPatience,
                                 [&] { return created_ >= created && closed_ >= closed && logouts_ >= logouts; });
    }

private:
    ErrorValue count(int& counter) {
        std::lock_guard const lock(mutex_);
        ++counter;
        changed_.notify_all();
        return ErrorValue::SUCCESS;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    int created_ = 0;
    int closed_ = 0;
    int logouts_ = 0;
};

TEST(ExtHostSessions, the_sweep_ends_expired_sessions_every_half_second_while_the_host_is_active) {
    ExtHost host(&no_signing_key);
    SessionData expired;
    expired.user_name = "anna";
    expired.auth_domain = "Dom";
    expired.expires = Timestamp(1);
    host.sessions().add_session("expired", expired);
    host.requests().start_session_expiry_sweep();
    host.requests().start_session_expiry_sweep();  // a second start changes nothing

    auto const deadline = std::chrono::steady_clock::now() + Testing::kPatience;
    // The sweep runs on its own schedule, so the test polls. The deadline only bounds a failing
    // run; the expectations below tell which condition ended the loop.
    while (host.sessions().session_exists("expired") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(host.sessions().session_exists("expired"));
    // Expiry leaves a marker under the session's id, so this tells an expired session from one
    // that merely disappeared.
    EXPECT_TRUE(host.sessions().take_expired_marker("expired"));

    // Once the host has stopped, the chain ends.
    host.exchange_state(HostState::Stopped);
    host.sessions().add_session("later", expired);
    // 1200 ms covers two half-second periods, at 500 and 1000 ms, so a chain that was still alive
    // would have removed the session by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(host.sessions().session_exists("later"));
}

TEST(ExtHostSessions, a_new_session_and_its_end_reach_the_session_listeners) {
    ExtHost host(&no_signing_key);
    SessionCounter counter;
    IOrvixSrvExtHost& api = host;
    ASSERT_EQ(api.register_listener(Context("OrvixSrv"), &counter), ErrorValue::SUCCESS);

    Session session;
    SessionData data;
    // The empty configuration asks for authentication: the new client is a guest that must log in.
    EXPECT_EQ(host.sessions().bind_session(session, data), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(std::string(session.id()).size(), 128u);
    EXPECT_TRUE(host.sessions().session_exists(session.id()));
    EXPECT_TRUE(counter.wait_for(1, 0, 0));

    std::optional<SessionData> ended;
    // The ended session's data comes out through the optional. The wait below passes 0 for
    // logouts, so only the creation and the close are required.
    host.sessions().replace_session(ended, session, "", LogoutReason::LogoutCalled);
    EXPECT_TRUE(ended.has_value());
    EXPECT_TRUE(counter.wait_for(1, 1, 0));
    // The counter is declared after the host and destroyed before it, so the host must drop its
    // pointer here.
    api.unregister_listener(Context("OrvixSrv"), &counter);
}

}  // namespace
}  // namespace OrvixSrv
