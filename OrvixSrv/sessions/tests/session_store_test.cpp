// The session store: its limit, its updates, persisted sessions and the session-creation log.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Helper/ssl/digests.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::FakeSessionHost;

// Checks how the session store fills, evicts, updates, restores and logs, mostly through the
// manager's public calls with records built by small helpers. Users and guests differ in the
// eviction tests, where the order in which ids were added decides who goes first. Persisted
// sessions wait in a separate pending set under the digest of their id until a client presents the
// id itself. The last test covers locale settings and works without the fixture, so it has to tidy
// the shared recorder itself.
SessionData user_record(char const* name) {
    SessionData record;
    record.user_name = name;
    record.auth_domain = "Dom";
    return record;
}

// Uses the same name and domain that attach_session gives to a session it creates, so records
// added directly count as guests for eviction.
SessionData guest_record() {
    SessionData record;
    record.user_name = kGuestUserName;
    record.auth_domain = kGuestAuthDomain;
    return record;
}

// The number doubles as the age: the tests add ids in rising order, so a lower number means an
// older session.
std::string id_of(int n) { return "s" + std::to_string(n); }

class SessionStore : public ::testing::Test {
protected:
    void SetUp() override { Testing::recording_ext_host().clear(); }

    // Creates a session the way a request without a cookie does.
    std::string create_guest(std::string const& id) {
        // Goes through attach_session with creation allowed, whereas add_session stores a finished
        // record. EXPECT is used since the fatal ASSERT macros work only in functions that return
        // void.
        Session session;
        session.set_id(id.c_str());
        SessionData record;
        EXPECT_EQ(manager_.attach_session(session, record, true), ErrorValue::SUCCESS);
        return id;
    }

    // Must precede manager_, which is constructed from it and has to be destroyed first.
    FakeSessionHost host_;
    SessionManager manager_{host_};
};

TEST_F(SessionStore, past_the_limit_the_oldest_guest_goes_first_and_a_user_only_when_no_guest_is_left) {
    // Converted to int so that it can bound the int loop counters below.
    constexpr int kLimit = static_cast<int>(SessionManager::kSessionLimit);
    // The first ten sessions are logged-in users, then guests up to the limit.
    for (int n = 0; n < 10; ++n) manager_.add_session(id_of(n), user_record("u"));
    for (int n = 10; n < kLimit; ++n) manager_.add_session(id_of(n), guest_record());
    ASSERT_EQ(manager_.session_count(), SessionManager::kSessionLimit);

    // Updating never evicts, not even when it turns a guest into a user.
    EXPECT_EQ(manager_.update_session(id_of(kLimit - 1), user_record("late")), ErrorValue::SUCCESS);
    EXPECT_EQ(manager_.session_count(), SessionManager::kSessionLimit);
    // Updating does not create: an id that is not in the store is reported and not added.
    EXPECT_EQ(manager_.update_session("unknown", user_record("x")), ErrorValue::SESSION_NOT_FOUND);

    // One more: the oldest guest goes, every user stays.
    create_guest("new-1");
    EXPECT_EQ(manager_.session_count(), SessionManager::kSessionLimit);
    EXPECT_TRUE(manager_.session_exists("new-1"));
    // s0 to s9 are older but are users, so the first to go is s10, the oldest guest.
    EXPECT_FALSE(manager_.session_exists(id_of(10)));
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(manager_.session_exists(id_of(n))) << n;

    // A user demoted to guest becomes the oldest guest; a guest logged in leaves the guests.
    manager_.demote_to_guest(id_of(5), LogoutReason::Forced, Context());
    create_guest("new-2");
    // s5 was the last to become a guest, yet it goes before s11, which has been one from the
    // start. Its place follows the age of the session, not the moment of the demotion.
    EXPECT_FALSE(manager_.session_exists(id_of(5)));
    EXPECT_TRUE(manager_.session_exists(id_of(11)));
    create_guest("new-3");
    // With s5 gone, s11 is again the oldest guest and makes room for the third newcomer.
    EXPECT_FALSE(manager_.session_exists(id_of(11)));
    EXPECT_TRUE(manager_.session_exists(id_of(kLimit - 1)));
}

TEST_F(SessionStore, with_only_users_left_the_oldest_user_goes) {
    constexpr int kLimit = static_cast<int>(SessionManager::kSessionLimit);
    for (int n = 0; n < kLimit; ++n) manager_.add_session(id_of(n), user_record("u"));
    // The store holds exactly kLimit users at this point, so adding one more forces out s0.
    manager_.add_session("one-more", user_record("v"));
    EXPECT_EQ(manager_.session_count(), SessionManager::kSessionLimit);
    EXPECT_FALSE(manager_.session_exists(id_of(0)));
    EXPECT_TRUE(manager_.session_exists(id_of(1)));
    EXPECT_TRUE(manager_.session_exists("one-more"));

    // A new guest is not evicted by its own creation: the oldest user goes instead.
    create_guest("guest-new");
    EXPECT_TRUE(manager_.session_exists("guest-new"));
    // The newcomer is the only guest, so a plain rule of guests first would pick it. The store
    // takes s1 instead, the oldest user since s0 left.
    EXPECT_FALSE(manager_.session_exists(id_of(1)));
    EXPECT_EQ(manager_.session_count(), SessionManager::kSessionLimit);
}

TEST_F(SessionStore, a_new_id_with_create_gives_a_guest_without_it_invalid_session) {
    Session session;
    session.set_id("fresh");
    SessionData record;
    // With creation switched off an unknown id is refused and leaves no record behind. The Session
    // keeps its id, which lets the second call create "fresh".
    EXPECT_EQ(manager_.attach_session(session, record, false), ErrorValue::INVALID_SESSION);
    EXPECT_FALSE(manager_.session_exists("fresh"));

    SessionData created;
    EXPECT_EQ(manager_.attach_session(session, created, true), ErrorValue::SUCCESS);
    EXPECT_EQ(created.user_name, kGuestUserName);
    EXPECT_EQ(created.auth_domain, kGuestAuthDomain);
    // A guest session's expiry moves on with every attach.
    SessionData stored;
    ASSERT_EQ(manager_.get_session_data(session, stored), ErrorValue::SUCCESS);
    // The stored expiry lies in the future and is not zero, so an idle guest can be found by a
    // later sweep.
    EXPECT_GT(stored.expires.nanoseconds(), Timestamp::now().nanoseconds());
}

TEST_F(SessionStore, a_request_without_a_live_id_falls_back_to_its_websocket_connections_session) {
    create_guest("socket-session");
    // The 9 must match the socket id set on the Session below; it is the only link between the
    // request and this connection.
    auto connection = std::make_shared<Testing::FakeConnection>(9, "socket-session");
    ASSERT_EQ(manager_.register_request(connection, Testing::make_request(1)), ErrorValue::SUCCESS);

    Session session;
    session.set_id("gone");
    session.set_socket_id(9);
    SessionData record;
    // Creation is off and "gone" is not live, so success can come only from the connection's
    // session. The Session's id is rewritten to that session's id.
    EXPECT_EQ(manager_.attach_session(session, record, false), ErrorValue::SUCCESS);
    EXPECT_STREQ(session.id(), "socket-session");
}

TEST_F(SessionStore, only_a_change_of_persistent_reaches_session_storage) {
    manager_.add_session("p", user_record("anna"));
    // Forgets anything written while adding, so that the checks below see only what the updates
    // cause.
    host_.persisted.clear();
    SessionData record = user_record("anna");
    record.locale = "de";
    // Only the locale differs from the stored record and persistent is still false, so nothing is
    // written. The second update turns persistent on and causes exactly one write.
    manager_.update_session("p", record);
    EXPECT_TRUE(host_.persisted.empty());
    record.persistent = true;
    manager_.update_session("p", record);
    ASSERT_EQ(host_.persisted.size(), 1u);
    EXPECT_EQ(host_.persisted[0].id, "p");
    EXPECT_TRUE(host_.persisted[0].persistent);
    EXPECT_FALSE(host_.persisted[0].keep);
}

TEST_F(SessionStore, persisted_sessions_are_keyed_by_digest_and_come_back_live) {
    std::string const id(128, 'c');
    std::string const key = SSL::sha256_hex_of(id);
    SessionData record = user_record("anna");
    record.persistent = true;
    // The key is the digest of the id, so the entry stays pending and the id is not live until it
    // is presented.
    manager_.load_persisted_session(key, record);
    EXPECT_EQ(manager_.pending_session_count(), 1u);
    EXPECT_FALSE(manager_.session_exists(id));

    // Another id, or a key that is the id itself, brings nothing back.
    manager_.restore_persistent_session(std::string(128, 'd'));
    // This entry uses the bare id as its key. Restoring hashes the presented id before the lookup,
    // so it finds anna's entry and not this one.
    manager_.load_persisted_session(id, user_record("mallory"));
    manager_.restore_persistent_session(id);
    EXPECT_TRUE(manager_.session_exists(id));
    SessionData live;
    Session session;
    session.set_id(id.c_str());
    ASSERT_EQ(manager_.get_session_data(session, live), ErrorValue::SUCCESS);
    // The name tells which of the two entries was restored. The pending count went from one to two
    // with the second load and back to one with the restore.
    EXPECT_EQ(live.user_name, "anna");
    EXPECT_EQ(manager_.pending_session_count(), 1u);  // the entry stored under the bare id stays pending

    // The same user again changes nothing; another user replaces the live record.
    manager_.load_persisted_session(key, user_record("anna"));
    // The session is live now, so the load has to match the digest key to it, and the change shows
    // up under the same id.
    manager_.load_persisted_session(key, user_record("bert"));
    ASSERT_EQ(manager_.get_session_data(session, live), ErrorValue::SUCCESS);
    EXPECT_EQ(live.user_name, "bert");
}

TEST_F(SessionStore, dropping_a_persisted_entry_logs_out_the_pending_session_or_demotes_the_live_one) {
    manager_.load_persisted_session("k1", user_record("anna"));
    Context context;
    // The context's session user becomes the triggerUserName of the logout entries below.
    context.session().set_user("Dom::admin");
    manager_.drop_persisted_session("k1", LogoutReason::NotPersistedAnymore, context);
    EXPECT_EQ(manager_.pending_session_count(), 0u);

    std::string const id = "live-id";
    manager_.add_session(id, user_record("bert"));
    // A live session is found by the digest of its id, just like a pending one, so passing
    // "live-id" itself would not be the right key.
    manager_.drop_persisted_session(SSL::sha256_hex_of(id), LogoutReason::NotPersistedAnymore, context);
    Session session;
    session.set_id(id.c_str());
    SessionData live;
    ASSERT_EQ(manager_.get_session_data(session, live), ErrorValue::SUCCESS);
    // The live session stays under its id and merely becomes a guest, whereas the pending entry
    // above disappeared.
    EXPECT_EQ(live.user_name, kGuestUserName);

    auto const logs = Testing::recording_ext_host().named("LOGOUT_LOG");
    ASSERT_EQ(logs.size(), 2u);
    // Entries are in call order: index 0 is the dropped pending session of anna, index 1 the
    // demoted live session of bert.
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["userName"].get_string(), "Dom::anna");
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["triggerUserName"].get_string(), "Dom::admin");
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["reason"].get_string(), "NotPersistedAnymore");
    EXPECT_STREQ(ConstValueRef(logs[1].parameters)["userName"].get_string(), "Dom::bert");
    EXPECT_EQ(logs[1].context_domain, "OrvixSrv");
}

TEST_F(SessionStore, session_created_log_carries_user_client_and_socket) {
    Session session;
    session.set_id("logged");
    // Larger than 2147483647 but still within 32 unsigned bits, so the check below would fail if
    // the value passed through a signed 32-bit number on its way to the log.
    session.set_socket_id(4000000000u);
    session.set_endpoint_info(EndpointInfo::Remote);
    SessionData record;
    record.client.client_ip = "10.1.2.3";
    manager_.attach_session(session, record, true);
    EXPECT_TRUE(Testing::recording_ext_host().named("SESSION_CREATED_LOG").empty()) << "logging is off by default";

    manager_.set_log_session_creation(true);
    // The entry is written on creation, and "logged" already exists, so a new id is needed to
    // produce one.
    session.set_id("logged-2");
    SessionData second;
    second.client.client_ip = "10.1.2.3";
    manager_.attach_session(session, second, true);
    auto const logs = Testing::recording_ext_host().named("SESSION_CREATED_LOG");
    ASSERT_EQ(logs.size(), 1u);
    ConstValueRef const parameters(logs[0].parameters);
    EXPECT_STREQ(parameters["userName"].get_string(), kGuestUser);
    EXPECT_STREQ(parameters["clientIp"].get_string(), "10.1.2.3");
    EXPECT_EQ(parameters["socketId"].get_uint64(), 4000000000u);
    EXPECT_EQ(logs[0].session_id, "logged-2");
    EXPECT_EQ(logs[0].context_domain, "OrvixSrv");

    // Local sessions in creator or IDE mode are not logged.
    host_.creator_mode = true;
    // The earlier entry was made for a Remote endpoint, so both the mode and the endpoint change
    // before the third session is created.
    session.set_endpoint_info(EndpointInfo::Local);
    session.set_id("logged-3");
    SessionData third;
    manager_.attach_session(session, third, true);
    // The recorder keeps its earlier entries, so a count of one is still the entry of "logged-2"
    // and nothing was added for "logged-3".
    EXPECT_EQ(Testing::recording_ext_host().named("SESSION_CREATED_LOG").size(), 1u);
}

TEST(SessionIds, logs_show_eight_characters_and_dots) {
    EXPECT_EQ(abbreviated_id(std::string(128, 'e')), "eeeeeeee...");
    // An id shorter than eight characters is taken whole, and the dots follow all the same.
    EXPECT_EQ(abbreviated_id("abc"), "abc...");
}

}  // namespace
}  // namespace OrvixSrv

namespace OrvixSrv {
namespace {

TEST(SessionLocales, changed_settings_reach_the_sessions_of_the_user) {
    Testing::FakeSessionHost host;
    SessionManager manager(host);
    // This is what the setting "project" resolves to: anna's locale becomes "fr", while
    // config_locale keeps the word "project".
    Testing::recording_ext_host().config["DEFAULTLOCALE"] = Value("fr");
    SessionData anna = user_record("anna");
    // The setting "client" resolves to this language, so the time format becomes "it" and is
    // flagged as coming from the client.
    anna.client.languages = {{"it", 1.0}};
    manager.add_session("a", anna);
    manager.add_session("b", user_record("bert"));
    manager.load_persisted_session("k", user_record("anna"));

    // The first argument names the changed setting and the second the user it belongs to, so
    // anna's session changes while bert's locale stays empty.
    manager.apply_locale_settings("USERGROUPUSERS::Dom::anna", "anna", "project", "client", "Europe/Rome");
    Session session;
    session.set_id("a");
    SessionData stored;
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    EXPECT_EQ(stored.config_locale, "project");
    EXPECT_EQ(stored.locale, "fr");
    EXPECT_EQ(stored.time_format_locale, "it");
    EXPECT_TRUE(stored.time_format_locale_from_client);
    EXPECT_EQ(stored.time_zone, "Europe/Rome");
    session.set_id("b");
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    EXPECT_EQ(stored.locale, "");

    // A server default reaches every session; "project" stays as it is there.
    manager.apply_locale_settings("DEFAULTLOCALE", "", "project", "", "");
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    // The Session still points at "b". In a server default "project" is stored literally and not
    // resolved to "fr", and config_locale stays empty.
    EXPECT_EQ(stored.locale, "project");
    EXPECT_EQ(stored.config_locale, "");
    // The recorder is shared and this test has no fixture to reset it, so the default locale set
    // above would otherwise remain for later tests.
    Testing::recording_ext_host().config.clear();
}

}  // namespace
}  // namespace OrvixSrv
