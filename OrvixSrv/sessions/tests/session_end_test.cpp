// How sessions end: replaced, timed out, swept, and the logout log.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::FakeSessionHost;

// Drives the ways a session ends, by replacement, by the sweep and by the timeout check, and
// observes the traces each leaves. A test adds records with a chosen expiry, ends them through the
// manager, then reads events and storage writes from the fake host, logout entries from the shared
// recorder and timeout markers from the manager. Users and guests are treated differently
// throughout: the end of a guest session is neither logged as a logout nor remembered as a
// timeout. The recorder outlives a single test and is therefore cleared before each one.
class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override { Testing::recording_ext_host().clear(); }

    // Puts a record straight into the store. An expires_ns of 0 means no expiry, 1 is long past,
    // and a live deadline is built from the current time plus an offset.
    std::string add(char const* id, char const* user, int64_t expires_ns, bool persistent = false) {
        SessionData record;
        record.user_name = user;
        // The std::string makes this a comparison of text; two plain char pointers would be
        // compared by address.
        record.auth_domain = user == std::string(kGuestUserName) ? kGuestAuthDomain : "Dom";
        record.expires = Timestamp(expires_ns);
        // Sixty seconds in nanoseconds. The renewal test relies on this value when it computes the
        // earliest new expiry.
        record.auto_logoff = Timespan(60'000'000'000);
        record.persistent = persistent;
        manager_.add_session(id, record);
        return id;
    }

    // Builds only the handle that the manager's calls take; nothing is added to the store, so it
    // also serves for ids that are not live.
    static Session session_of(std::string const& id, char const* user = "") {
        Session session;
        session.set_id(id.c_str());
        session.set_user(user);
        return session;
    }

    // Declared before manager_ so that it is built first and destroyed last, as the manager is
    // constructed from it.
    FakeSessionHost host_;
    SessionManager manager_{host_};
};

TEST(LogoutReasons, texts) {
    EXPECT_STREQ(logout_reason_text(LogoutReason::NotPersistedAnymore), "NotPersistedAnymore");
    EXPECT_STREQ(logout_reason_text(LogoutReason::Forced), "Forced");
    EXPECT_STREQ(logout_reason_text(LogoutReason::AutoLogoff), "AutoLogoff");
    EXPECT_STREQ(logout_reason_text(LogoutReason::NoPermissions), "NoPermissions");
    EXPECT_STREQ(logout_reason_text(LogoutReason::OverriddenByLogin), "OverriddenByLogin");
    EXPECT_STREQ(logout_reason_text(LogoutReason::LogoutCalled), "LogoutCalled");
    EXPECT_STREQ(logout_reason_text(LogoutReason::PersistPreviousSession), "PersistPreviousSession");
    // A value outside the named reasons still yields a printable text.
    EXPECT_STREQ(logout_reason_text(static_cast<LogoutReason>(7)), "Unknown");
}

// The entry is recorded in the domain "OrvixSrv" although the context was made for "Ext". The
// trigger is the context's session user, which is the guest until set_user changes it.
TEST_F(SessionEnd, logout_log_carries_user_trigger_and_reason_in_the_server_domain) {
    Context context("Ext");
    log_logout("Dom::anna", LogoutReason::LogoutCalled, context);
    context.session().set_user("Dom::admin");
    log_logout("Dom::bert", LogoutReason::Forced, context);
    auto const logs = Testing::recording_ext_host().named("LOGOUT_LOG");
    ASSERT_EQ(logs.size(), 2u);
    ConstValueRef const first(logs[0].parameters);
    EXPECT_EQ(logs[0].context_domain, "OrvixSrv");
    EXPECT_STREQ(first["userName"].get_string(), "Dom::anna");
    EXPECT_STREQ(first["triggerUserName"].get_string(), kGuestUser);
    EXPECT_STREQ(first["reason"].get_string(), "LogoutCalled");
    EXPECT_STREQ(ConstValueRef(logs[1].parameters)["triggerUserName"].get_string(), "Dom::admin");
}

TEST_F(SessionEnd, replacing_a_user_session_logs_tells_listeners_moves_connections_and_removes_its_storage) {
    add("old", "anna", 0, true);
    auto connection = std::make_shared<Testing::FakeConnection>(1, "old", "Dom::anna");
    ASSERT_EQ(manager_.register_request(connection, Testing::make_request(1)), ErrorValue::SUCCESS);
    // Discards whatever adding a persistent session has written, so that the count below covers
    // only the writes of replace_session.
    host_.persisted.clear();

    std::optional<SessionData> ended;
    // The second id is where the connections go: the connection registered under "old" reports
    // "new" afterwards.
    manager_.replace_session(ended, session_of("old", "Dom::anna"), "new", LogoutReason::LogoutCalled);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->user_name, "anna");
    // The record was added as persistent, but the copy handed back has the flag cleared, matching
    // the storage write checked below.
    EXPECT_FALSE(ended->persistent);
    EXPECT_FALSE(manager_.session_exists("old"));
    EXPECT_EQ(connection->session_id(), "new");
    EXPECT_EQ(host_.events_of(SessionEvent::Logout), 1);
    EXPECT_EQ(host_.events_of(SessionEvent::Closed), 1);
    ASSERT_EQ(host_.persisted.size(), 1u);
    EXPECT_EQ(host_.persisted[0].id, "old");
    EXPECT_FALSE(host_.persisted[0].persistent);
    EXPECT_FALSE(host_.persisted[0].keep);
    EXPECT_EQ(Testing::recording_ext_host().named("LOGOUT_LOG").size(), 1u);

    // Not live: nothing happens.
    manager_.replace_session(ended, session_of("old"), "", LogoutReason::LogoutCalled);
    // The optional still held anna's record from the first call, so this also shows that
    // replace_session resets it when there is nothing to end.
    EXPECT_FALSE(ended.has_value());
}

TEST_F(SessionEnd, ending_a_guest_writes_no_logout_but_closes_the_session) {
    add("g", kGuestUserName, 0);
    std::optional<SessionData> ended;
    // An empty new id ends the session without a successor. Forced works although the record has
    // no expiry, unlike AutoLogoff, which requires an expired session.
    manager_.replace_session(ended, session_of("g"), "", LogoutReason::Forced);
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(host_.events_of(SessionEvent::Logout), 0);
    EXPECT_EQ(host_.events_of(SessionEvent::Closed), 1);
    EXPECT_TRUE(Testing::recording_ext_host().named("LOGOUT_LOG").empty());
}

TEST_F(SessionEnd, auto_logoff_of_a_user_marks_its_id_that_of_a_guest_does_not) {
    add("user", "anna", 1);
    add("guest", kGuestUserName, 1);
    add("fresh", "bert", Timestamp::now().nanoseconds() + 60'000'000'000);
    manager_.sweep_expired();
    EXPECT_FALSE(manager_.session_exists("user"));
    EXPECT_FALSE(manager_.session_exists("guest"));
    EXPECT_TRUE(manager_.session_exists("fresh"));
    // Taking a marker removes it, so a timeout is reported once per ended session and the second
    // call returns false.
    EXPECT_TRUE(manager_.take_expired_marker("user"));
    EXPECT_FALSE(manager_.take_expired_marker("user")) << "the marker is consumed";
    EXPECT_FALSE(manager_.take_expired_marker("guest"));

    auto const logs = Testing::recording_ext_host().named("LOGOUT_LOG");
    // Two sessions were ended but only one entry is expected, because the guest's end is not
    // logged.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["reason"].get_string(), "AutoLogoff");

    // Auto logoff of a session that is not expired does nothing.
    std::optional<SessionData> ended;
    manager_.replace_session(ended, session_of("fresh"), "", LogoutReason::AutoLogoff);
    EXPECT_FALSE(ended.has_value());
    EXPECT_TRUE(manager_.session_exists("fresh"));
}

TEST_F(SessionEnd, the_set_of_expired_ids_is_emptied_when_it_overflows) {
    // The temporary string behind c_str() lives until the end of the full expression, so the
    // pointer stays valid for the whole call to add.
    for (int n = 0; n < 30000; ++n) add(("u" + std::to_string(n)).c_str(), "anna", 1);
    manager_.sweep_expired();
    EXPECT_EQ(manager_.session_count(), 0u);
    EXPECT_GT(manager_.last_sweep_lock_time().count(), 0);
    add("last", "anna", 1);
    manager_.sweep_expired();
    EXPECT_TRUE(manager_.take_expired_marker("last"));
    // These are the first and the last id of the batch. Both being unknown shows that the set is
    // dropped as a whole instead of losing only its oldest entries, while "last", added
    // afterwards, is remembered.
    EXPECT_FALSE(manager_.take_expired_marker("u0"));
    EXPECT_FALSE(manager_.take_expired_marker("u29999"));
}

TEST_F(SessionEnd, the_publishing_session_is_renewed_instead_of_ended) {
    add("publisher", "anna", 1);
    host_.publishing = "publisher";
    // Taken before the sweep, so the renewed expiry, which is the sweep's time plus the sixty
    // seconds of auto_logoff, cannot lie below this bound.
    int64_t const before = Timestamp::now().nanoseconds();
    manager_.sweep_expired();
    SessionData stored;
    ASSERT_EQ(manager_.get_session_data(session_of("publisher"), stored), ErrorValue::SUCCESS);
    EXPECT_GE(stored.expires.nanoseconds(), before + 60'000'000'000);
    std::optional<SessionData> none;
    // The sweep has already moved the expiry on, so the check finds nothing to end.
    EXPECT_EQ(manager_.check_session_timeout(session_of("publisher"), none), ErrorValue::SUCCESS);

    // Without this the host would go on naming a publishing session; the next part needs an
    // ordinary expired one.
    host_.publishing.clear();
    add("other", "bert", 1);
    EXPECT_EQ(manager_.check_session_timeout(session_of("other"), none), ErrorValue::SESSION_TIMEOUT);
    // The first check ended the session without the help of a sweep. The second finds no live
    // session and answers SUCCESS, so that result does not prove that the session exists.
    EXPECT_EQ(manager_.check_session_timeout(session_of("other"), none), ErrorValue::SUCCESS);
}

TEST_F(SessionEnd, an_expired_pending_session_is_removed_from_storage_and_logged) {
    SessionData expired;
    expired.user_name = "anna";
    expired.auth_domain = "Dom";
    expired.expires = Timestamp(1);
    manager_.load_persisted_session("expired-key", expired);
    SessionData waiting = expired;
    // Zero means no expiry for pending entries too, so this one survives the sweep and remains as
    // the single pending session.
    waiting.expires = Timestamp(0);
    manager_.load_persisted_session("waiting-key", waiting);

    manager_.sweep_expired();
    EXPECT_EQ(manager_.pending_session_count(), 1u);
    ASSERT_EQ(host_.removed_entries.size(), 1u);
    EXPECT_EQ(host_.removed_entries[0], "expired-key");
    auto const logs = Testing::recording_ext_host().named("LOGOUT_LOG");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["userName"].get_string(), "Dom::anna");
    // No request stands behind a sweep, so the user who is logged out is also named as the
    // trigger.
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["triggerUserName"].get_string(), "Dom::anna");
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["reason"].get_string(), "AutoLogoff");
}

TEST_F(SessionEnd, a_guest_whose_last_connection_closed_is_ended_by_the_sweep_two_seconds_later) {
    Session session = session_of("guest");
    session.set_socket_id(1);
    SessionData record;
    // Creating the guest through attach_session gives it an expiry in the future, so its later end
    // comes from the closed connection and not from a timeout.
    ASSERT_EQ(manager_.attach_session(session, record, true), ErrorValue::SUCCESS);
    auto connection = std::make_shared<Testing::FakeConnection>(1, "guest", kGuestUser);
    ASSERT_EQ(manager_.register_request(connection, Testing::make_request(1)), ErrorValue::SUCCESS);
    ASSERT_EQ(manager_.remove_connection(connection), ErrorValue::SUCCESS);
    // Read before the release, so the measured time is never shorter than the real time since the
    // release. If it is below two seconds, the session must still have been there.
    auto const released = std::chrono::steady_clock::now();
    manager_.release_connection(connection);

    manager_.sweep_expired();
    // Still there while the two seconds run; a sweep that a loaded machine makes only after them proves nothing.
    bool const kept = manager_.session_exists("guest");
    if (std::chrono::steady_clock::now() - released < std::chrono::seconds(2)) {
        EXPECT_TRUE(kept);
    }
    // Leaves 100 ms of margin over the two seconds, after which the next sweep may end the guest.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    manager_.sweep_expired();
    EXPECT_FALSE(manager_.session_exists("guest"));
    EXPECT_FALSE(manager_.take_expired_marker("guest"));
}

}  // namespace
}  // namespace OrvixSrv
