// The binding of a request to its session: which id, user and result a request gets.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "Helper/ssl/digests.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::FakeSessionHost;

// Runs SessionManager::bind_session against a fake host and checks the id, user and result that a
// request ends up with. The table test builds a separate Env for each row, lets the row's setup
// change host, store and request data, then binds one Session and compares. The fixture tests
// derive from the same Env and follow one session over several calls, or look at the log it
// leaves. Setup has to come before binding, because the outcome depends on the groups, modes and
// records present at that moment.
constexpr char kAnna[] = "Dom::anna";

// A host and a store of its own.
struct Env {
    // A live session of anna.
    std::string add_anna(Timestamp expires = Timestamp(0)) {
        // With the default expires of Timestamp(0) the record has no expiry. Timestamp(1) lies in
        // the distant past, so the next sweep ends the session.
        SessionData record;
        record.user_name = "anna";
        record.auth_domain = "Dom";
        record.locale = "de";
        record.expires = expires;
        // Has the same length as the ids that bind_session draws, which the table test checks to
        // be 128 characters.
        std::string const id(128, 'a');
        manager.add_session(id, record);
        return id;
    }

    // Must stay declared before manager: members are built in declaration order and destroyed in
    // reverse, so the host outlives the manager that is constructed from it.
    FakeSessionHost host;
    SessionManager manager{host};
};

class SessionBinding : public ::testing::Test, public Env {
protected:
    // The recorder is reached through a free function and is not part of the fixture, so entries
    // of earlier tests would otherwise add to the exact log counts checked below.
    void SetUp() override { Testing::recording_ext_host().clear(); }
};

TEST(SessionBindingCases, table) {
    struct Case {
        char const* what;
        // Prepares host and store; answers the id the client presents.
        std::function<std::string(Env&, SessionData&)> setup;
        ErrorValue result;
        char const* user;
        // The presented id is kept (else a new one is drawn and the presented one stays unknown).
        bool keeps_id;
    };
    Case const cases[] = {
        {"no cookie, authentication needed: a new guest that must log in",
         [](Env&, SessionData&) { return std::string(); }, ErrorValue::AUTH_FAILED, kGuestUser, false},
        {"an unknown id is replaced, never adopted", [](Env&, SessionData&) { return std::string(128, '7'); },
         ErrorValue::AUTH_FAILED, kGuestUser, false},
        {"a live user with groups keeps session and user",
         [](Env& t, SessionData&) {
             // Groups decide whether a live user is kept. The row further down that adds anna
             // without this line ends in INVALID_SESSION with an empty user.
             t.host.groups[kAnna] = {"Operators"};
             return t.add_anna();
         },
         ErrorValue::SUCCESS, kAnna, true},
        {"a persisted session whose client returns is live again under its id",
         [](Env& t, SessionData&) {
             t.host.groups[kAnna] = {"Operators"};
             SessionData record;
             record.user_name = "anna";
             record.auth_domain = "Dom";
             std::string const id(128, 'p');
             // The entry is stored under the SHA-256 hex digest of the id while the client
             // presents the id itself, so binding has to hash the presented id to find the record.
             t.manager.load_persisted_session(SSL::sha256_hex_of(id), record);
             return id;
         },
         ErrorValue::SUCCESS, kAnna, true},
        {"a live user without groups loses the session", [](Env& t, SessionData&) { return t.add_anna(); },
         ErrorValue::INVALID_SESSION, "", true},
        {"an auto-login endpoint logs the new client in",
         [](Env& t, SessionData& data) {
             // The auto-login user travels in the request's data, not in the store. The empty id
             // returned below stands for a client without a cookie.
             data.client.auto_login_user = "Dom::panel";
             t.host.groups["Dom::panel"] = {"Panels"};
             return std::string();
         },
         ErrorValue::SUCCESS, "Dom::panel", false},
        {"no auto-login for a remote client in IDE mode",
         [](Env& t, SessionData& data) {
             data.client.auto_login_user = "Dom::panel";
             t.host.groups["Dom::panel"] = {"Panels"};
             // The loop marks each session as Remote, and together with IDE mode that rules out
             // auto-login even though the panel user exists with a group.
             t.host.ide_mode = true;
             return std::string();
         },
         ErrorValue::AUTH_FAILED, kGuestUser, false},
        {"no auto-login before the administrator's password is set",
         [](Env& t, SessionData& data) {
             data.client.auto_login_user = "Dom::panel";
             t.host.groups["Dom::panel"] = {"Panels"};
             t.host.admin_password = ErrorValue::INITIALIZE_PASSWORD;
             return std::string();
         },
         ErrorValue::AUTH_FAILED, kGuestUser, false},
        {"without authentication every session is the system user",
         [](Env& t, SessionData&) {
             // No groups are set here, yet binding succeeds: anna's id is kept and only the user
             // is switched to kSystemUser.
             t.host.auth_required = false;
             return t.add_anna();
         },
         ErrorValue::SUCCESS, kSystemUser, true},
        {"without authentication in IDE mode a real user stays",
         [](Env& t, SessionData&) {
             t.host.auth_required = false;
             t.host.ide_mode = true;
             return t.add_anna();
         },
         ErrorValue::SUCCESS, kAnna, true},
        {"no random bytes: the session keeps its id",
         [](Env& t, SessionData&) {
             // The id "presented" is unknown, so binding wants to draw a new one and fails. The
             // row therefore expects the old id to remain on the Session, together with the guest
             // user and CREATE_SESSION.
             t.host.fail_new_id = true;
             return std::string("presented");
         },
         ErrorValue::CREATE_SESSION, kGuestUser, true},
    };
    for (Case const& c : cases) {
        // EXPECT failures do not stop the loop, so the trace is what tells which row a failure
        // belongs to.
        SCOPED_TRACE(c.what);
        Env env;
        Session session;
        session.set_socket_id(5);
        session.set_endpoint_info(EndpointInfo::Remote);
        SessionData data;
        data.client.server_url = "http://10.0.0.1:80";
        std::string const presented = c.setup(env, data);
        session.set_id(presented.c_str());

        EXPECT_EQ(env.manager.bind_session(session, data), c.result);
        // Both sides would be char pointers without the std::string, and EXPECT_EQ would then
        // compare addresses instead of text.
        EXPECT_EQ(std::string(session.user()), c.user);
        // Concerns the id held by the Session object, not the store: the row without groups keeps
        // its id here although its session is removed.
        if (c.keeps_id) {
            EXPECT_EQ(std::string(session.id()), presented);
            continue;
        }
        // For rows that present no id this also proves that the new id is not empty.
        EXPECT_NE(std::string(session.id()), presented);
        EXPECT_EQ(std::string(session.id()).size(), 128u);
        EXPECT_TRUE(env.manager.session_exists(session.id()));
        // Only the row with the unknown id gets past this condition. It shows that an id chosen by
        // the client does not become a live session.
        if (!presented.empty()) {
            EXPECT_FALSE(env.manager.session_exists(presented));
        }
        EXPECT_GE(env.host.events_of(SessionEvent::Created), 1);
    }
}

// No groups are given to anna, so binding itself ends her session: the record leaves the store and
// one logout entry names the reason.
TEST_F(SessionBinding, a_user_that_lost_its_groups_is_logged_out_for_no_permissions) {
    std::string const id = add_anna();
    Session session;
    session.set_id(id.c_str());
    SessionData data;
    EXPECT_EQ(manager.bind_session(session, data), ErrorValue::INVALID_SESSION);
    EXPECT_FALSE(manager.session_exists(id));
    auto const logs = Testing::recording_ext_host().named("LOGOUT_LOG");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["userName"].get_string(), kAnna);
    EXPECT_STREQ(ConstValueRef(logs[0].parameters)["reason"].get_string(), "NoPermissions");
}

TEST_F(SessionBinding, a_timed_out_id_gives_session_timeout_once) {
    // Rules out missing groups as the cause of the results below.
    host.groups[kAnna] = {"Operators"};
    std::string const id = add_anna(Timestamp(1));
    // The sweep removes the record but remembers the id as timed out. That memory is what the
    // first bind reports, and it is used up by doing so.
    manager.sweep_expired();
    ASSERT_FALSE(manager.session_exists(id));

    Session first;
    first.set_id(id.c_str());
    SessionData first_data;
    EXPECT_EQ(manager.bind_session(first, first_data), ErrorValue::SESSION_TIMEOUT);
    // Even with SESSION_TIMEOUT the request gets a fresh live session under a new id.
    EXPECT_NE(std::string(first.id()), id);
    EXPECT_TRUE(manager.session_exists(first.id()));

    // A second Session is needed to present the old id again, since first now carries its new one.
    // This time the id is simply unknown, so the answer is AUTH_FAILED.
    Session again;
    again.set_id(id.c_str());
    SessionData again_data;
    EXPECT_EQ(manager.bind_session(again, again_data), ErrorValue::AUTH_FAILED);
    EXPECT_STREQ(again.user(), kGuestUser);
}

TEST_F(SessionBinding, an_auto_login_session_that_timed_out_is_logged_in_again_under_a_new_id) {
    host.groups["Dom::panel"] = {"Panels"};
    Session session;
    SessionData data;
    data.client.auto_login_user = "Dom::panel";
    ASSERT_EQ(manager.bind_session(session, data), ErrorValue::SUCCESS);
    // Copied into a string because the next bind gives the same Session another id.
    std::string const first_id = session.id();
    // Auto-login sessions never expire by themselves; force it.
    SessionData stored;
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    stored.expires = Timestamp(1);
    ASSERT_EQ(manager.update_session(first_id, stored), ErrorValue::SUCCESS);

    SessionData next;
    next.client.auto_login_user = "Dom::panel";
    // No sweep has run since the expiry was set back, so bind_session has to notice it by itself.
    // It answers SUCCESS rather than SESSION_TIMEOUT because the client can be logged in again
    // without a prompt.
    EXPECT_EQ(manager.bind_session(session, next), ErrorValue::SUCCESS);
    EXPECT_NE(std::string(session.id()), first_id);
    EXPECT_STREQ(session.user(), "Dom::panel");
    EXPECT_FALSE(manager.session_exists(first_id));
}

}  // namespace
}  // namespace OrvixSrv
