// The host's checks of clients and sessions against a real host: connection admission per client, the flood
// protection of HTTP requests and symbols, the CSRF token of the login pages, the session records and the
// locale of a session.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_web_connection.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "objects/json_schema.h"
#include "patience.h"

namespace OrvixSrv {
namespace {

using Testing::FakeWebConnection;
using Testing::json_value;
using Testing::no_signing_key;

// Drives the client and session checks of one real ExtHost in process, with fake connections in
// place of sockets. A test may first store a server configuration with configure(), then calls
// host_.requests() directly and compares the answers with what the session registry, the
// connection list and the lockout table hold afterwards. These all belong to host_, which gtest
// builds anew for each test, so no count, token or session carries over. Order matters within a
// test: a client is admitted before its HTTP requests are counted, and a token is fetched before a
// login is tried with it.
class HostChecks : public ::testing::Test {
protected:
    // The server configuration "default" becomes `json`.
    void configure(char const* json) {
        // The schema is compiled into the host's own storage. A failed assertion returns from
        // configure() alone, so the calling test would go on with the configuration it had before.
        JsonSchemaResult compiled =
            JsonSchema::from_text(host_.schema_storage(), server_schema_key("orvix:server"), Testing::kOpenSchema, 0);
        ASSERT_TRUE(compiled.schema) << compiled.result.text();
        DomainStore::WriteGuard guard(host_.config_handler().find_domain_config("OrvixSrv"));
        // The same schema and values are stored once before publish() and once after it, so that
        // what the guard points at after publishing does not lag behind what was published.
        for (int pass = 0; pass < 2; ++pass) {
            guard->schema = compiled.schema;
            guard->configurations["default"] = json_value(json);
            if (pass == 0) guard.publish();
        }
    }

    std::shared_ptr<FakeWebConnection> connection(uint32_t socket_id, char const* address) {
        return std::make_shared<FakeWebConnection>(socket_id, address);
    }

    // A live session of user anna under `id`.
    void add_session(char const* id) {
        // The record names a user and a domain, so this is a session somebody is already logged in
        // to, not an anonymous one.
        SessionData record;
        record.user_name = "anna";
        record.auth_domain = "Dom";
        ASSERT_EQ(host_.sessions().add_session(id, record), ErrorValue::SUCCESS);
    }

    ExtHost host_{&no_signing_key};
};

TEST_F(HostChecks, the_third_connection_of_a_client_with_two_allowed_is_refused_and_not_registered) {
    configure(R"({"MAXCONNECTIONSPERCLIENT": 2})");
    auto const first = connection(1, "10.1.1.1");
    auto const second = connection(2, "10.1.1.1");
    auto const third = connection(3, "10.1.1.1");
    auto const elsewhere = connection(4, "10.1.1.2");
    EXPECT_EQ(host_.requests().admit_client(first), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.requests().admit_client(second), ErrorValue::SUCCESS);
    EXPECT_EQ(host_.requests().admit_client(third).result(), ErrorValue::TOO_MANY_CONNECTIONS);
    EXPECT_EQ(host_.requests().admit_client(elsewhere), ErrorValue::SUCCESS);
    // The session registry and the host keep track of sockets separately, so both are asked:
    // socket 3 must have reached neither.
    EXPECT_TRUE(host_.sessions().has_socket(1));
    EXPECT_TRUE(host_.sessions().has_socket(2));
    EXPECT_FALSE(host_.sessions().has_socket(3));
    EXPECT_TRUE(host_.knows_socket(1));
    EXPECT_FALSE(host_.knows_socket(3));

    // The refused connection and one of the first two end: the next one is admitted.
    host_.requests().request_dequeue_command(third);
    EXPECT_EQ(host_.requests().request_dequeue_command(first), ErrorValue::SUCCESS);
    EXPECT_FALSE(host_.sessions().has_socket(1));
    EXPECT_FALSE(host_.knows_socket(1));
    EXPECT_TRUE(host_.knows_socket(2));
    // Two admitted connections less the ended first one leave one, so socket 5 brings the address
    // back to two, which is just within the limit.
    EXPECT_EQ(host_.requests().admit_client(connection(5, "10.1.1.1")), ErrorValue::SUCCESS);
}

TEST_F(HostChecks, admission_by_host_state_and_kind_of_connection) {
    struct Case {
        char const* what;
        char const* config;
        HostState state;
        bool external;
        ErrorValue expected;
    };
    // A configured 0 is a real limit that refuses the very first external connection; only a
    // missing entry means unlimited. The third row keeps the limit at 0 and clears the external
    // flag, which alone turns the refusal into an admission.
    Case const cases[] = {
        {"no limit configured", "{}", HostState::Running, true, ErrorValue::SUCCESS},
        {"limit 0", R"({"MAXCONNECTIONSPERCLIENT": 0})", HostState::Running, true, ErrorValue::TOO_MANY_CONNECTIONS},
        {"an extension process is not counted", R"({"MAXCONNECTIONSPERCLIENT": 0})", HostState::Running, false,
         ErrorValue::SUCCESS},
        {"stopping", "{}", HostState::Stopping, true, ErrorValue::SHUTDOWN},
        {"stopped", "{}", HostState::Stopped, true, ErrorValue::SHUTDOWN},
    };
    // Incremented before use, so the cases run with sockets 101 to 105 and has_socket() cannot
    // find the registration of an earlier case.
    uint32_t socket = 100;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.config);
        host_.exchange_state(c.state);
        auto const candidate = connection(++socket, "10.2.2.2");
        // The connection hands out its client data as a copy here, so the changed flag has to be
        // set back on it before the admission looks at it.
        ClientInfo client = candidate->client_info();
        client.external = c.external;
        candidate->set_client(client);
        EXPECT_EQ(host_.requests().admit_client(candidate).result(), c.expected);
        // Registration follows the answer exactly: the socket is known after SUCCESS and unknown
        // after either kind of refusal.
        EXPECT_EQ(host_.sessions().has_socket(socket), c.expected == ErrorValue::SUCCESS);
        // Running is restored and the connection taken out after every case, because all cases
        // share one address and an admitted connection left behind would count against the next.
        host_.exchange_state(HostState::Running);
        host_.requests().request_dequeue_command(candidate);
    }
}

TEST_F(HostChecks, the_101st_http_request_of_a_client_is_refused_and_other_kinds_count_apart) {
    // The request windows hang on the client's entry in the connection list, so the address needs
    // one admitted connection before anything can be counted.
    ASSERT_EQ(host_.requests().admit_client(connection(1, "10.3.3.3")), ErrorValue::SUCCESS);
    // No configuration is set, so the built-in limit applies: the calls with i from 0 to 99 pass
    // and the next one for the same URI is the 101st. An assertion inside the loop stops at the
    // first wrong answer and prints its i.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(host_.requests().check_flood_protection("10.3.3.3", std::string("/index.html"), 1),
                  ErrorValue::SUCCESS)
            << i;
    }
    ResultPair const refused = host_.requests().check_flood_protection("10.3.3.3", std::string("/index.html"), 1);
    EXPECT_EQ(refused.result(), ErrorValue::TOO_MANY_CONNECTIONS);
    EXPECT_STREQ(refused.text(), "Too many requests");
    // Another URI, WebSocket requests and subscriptions have windows of their own.
    EXPECT_EQ(host_.requests().check_flood_protection("10.3.3.3", std::string("/other.html"), 1), ErrorValue::SUCCESS);
    // These requests carry no URI, so the kind alone tells their windows apart. They pass although
    // the same client has just been refused for /index.html.
    EXPECT_EQ(host_.requests().check_flood_protection("10.3.3.3", std::nullopt, RequestData::kReadWrite),
              ErrorValue::SUCCESS);
    EXPECT_EQ(host_.requests().check_flood_protection("10.3.3.3", std::nullopt, RequestData::kSubscription),
              ErrorValue::SUCCESS);
    // A client without a connection is unknown to the list.
    EXPECT_STREQ(host_.requests().check_flood_protection("10.9.9.9", std::nullopt, 1).text(), "Session not found.");
    // A symbol the configuration does not know is never counted.
    EXPECT_EQ(host_.requests().check_symbol_flood_protection("10.9.9.9", "Nowhere.Symbol"), ErrorValue::SUCCESS);
}

TEST_F(HostChecks, the_purge_job_forgets_clients_that_have_gone) {
    // The timing is set before the purge job is started, so that the job finds these values from
    // its first run.
    host_.connected_sessions().set_timing(1000, 20, 0, false);
    auto const gone = connection(1, "10.6.6.6");
    auto const staying = connection(2, "10.6.6.7");
    ASSERT_EQ(host_.requests().admit_client(gone), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.requests().admit_client(staying), ErrorValue::SUCCESS);
    host_.requests().request_dequeue_command(gone);
    host_.requests().start_connected_session_purge();
    host_.requests().start_connected_session_purge();  // a second start changes nothing
    auto const deadline = std::chrono::steady_clock::now() + Testing::kPatience;
    // Polls instead of sleeping a fixed time: the loop ends as soon as one client is left, and if
    // the purge never comes, the deadline turns a hang into a failed expectation below.
    while (host_.connected_sessions().client_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(host_.connected_sessions().client_count(), 1u);
    // A count of one would also result if the wrong client had been dropped, so the survivor is
    // checked by its address and its open connection.
    EXPECT_EQ(host_.connected_sessions().connection_count("10.6.6.7"), 1u);
    // Ends the host's threads while host_ and the connection list the job works on still exist.
    host_.threading().stop(5000, false);
}

TEST_F(HostChecks, the_login_step_accepts_only_the_sessions_own_csrf_token) {
    add_session("s1");
    add_session("s2");
    Session session;
    session.set_id("s1");
    // The token is 128 lowercase hex digits and stays the same when the session asks again, so a
    // page that was loaded earlier keeps working.
    std::string const token = host_.requests().csrf_token(session);
    ASSERT_EQ(token.size(), 128u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(host_.requests().csrf_token(session), token);

    // The replacement always differs from the digit it replaces ('a' becomes 'b', any other
    // becomes 'a') and is itself a hex digit. Length and alphabet stay valid, so only the
    // comparison can refuse this token.
    std::string off_by_one = token;
    off_by_one[77] = off_by_one[77] == 'a' ? 'b' : 'a';
    Context context("OrvixSrv");
    context.set_session(session);
    // Session s2 exists, but csrf_token() is never called for it, so it has no token to compare
    // with.
    Session never_asked;
    never_asked.set_id("s2");
    Context other("OrvixSrv");
    other.set_session(never_asked);
    struct Case {
        char const* what;
        Context const* context;
        std::string token;
        ErrorValue expected;
        char const* text;
    };
    // The right token is not answered with SUCCESS: anna is logged in already, and
    // ALREADY_LOGGED_IN shows that the token check was passed. The empty token for s2 covers the
    // case where a missing token and an empty one might compare as equal.
    Case const cases[] = {
        {"the session's token", &context, token, ErrorValue::ALREADY_LOGGED_IN, ""},
        {"one character off", &context, off_by_one, ErrorValue::INVALID_PARAMETER, "Invalid CSRF token"},
        {"one character short", &context, token.substr(0, 127), ErrorValue::INVALID_PARAMETER, "Invalid CSRF token"},
        {"empty", &context, "", ErrorValue::INVALID_PARAMETER, "Invalid CSRF token"},
        {"a session that never asked for one", &other, "", ErrorValue::INVALID_PARAMETER, "Invalid CSRF token"},
        {"another session's token", &other, token, ErrorValue::INVALID_PARAMETER, "Invalid CSRF token"},
    };
    // Through the face the login pages reach it by.
    IInternalExtHost& pages = host_;
    for (Case const& c : cases) {
        ResultPair const answer = pages.check_login(*c.context, "", "", c.token, false, ConstValueRef());
        EXPECT_EQ(answer.result(), c.expected) << c.what;
        EXPECT_STREQ(answer.text(), c.text) << c.what;
    }
}

// The authentication listener of "Dom": one password, and it notes what it was handed.
class OnePassword final : public IOrvixSrvAuthListener {
public:
    // The credentials are kept before the password is judged, so a refused login can be inspected
    // too.
    ErrorValue on_login(Context const&, Value& credentials) override {
        handed = Value(ConstValueRef(credentials));
        return std::string_view(ConstValueRef(credentials)["password"].get_string()) == "pw" ? ErrorValue::SUCCESS
                                                                                             : ErrorValue::AUTH_FAILED;
    }
    ErrorValue on_logout(Context const&) override { return ErrorValue::SUCCESS; }
    // Holds the credentials of the latest login only. There is no lock; the test reads it after
    // check_login_request() has returned.
    Value handed;
};

TEST_F(HostChecks, the_login_pages_log_in_through_the_extension_behind_the_lockout) {
    // The user bert of domain Dom is put into the enabled group Ops; the logins below name him
    // with his domain, as Dom::bert.
    configure(R"({"USERGROUPS": {"Ops": {"ENABLED": true}},
                  "USERGROUPUSERS": {"Dom": {"bert": {"USERGROUPUSERS_GROUPS": ["Ops"]}}}})");
    Testing::add_online_domain(host_, "Dom");
    // The login posts the old session's logout to the authentication listeners on the host pool: the listener
    // outlives the test's host.
    static OnePassword listener;
    ASSERT_EQ(host_.register_listener(Context("Dom"), &listener, nullptr, nullptr), ErrorValue::SUCCESS);
    add_session("s1");
    Session session;
    session.set_id("s1");
    // One token serves both logins below, which also shows that a failed login does not use it up.
    std::string const token = host_.requests().csrf_token(session);
    Context context("OrvixSrv");
    context.set_session(session);
    Value const form = json_value(R"({"oauth": "forged", "remember": "yes"})");

    EXPECT_EQ(host_.requests().check_login_request(context, "Dom::bert", "nope", token, false, form),
              ErrorValue::AUTH_FAILED);
    // The page's own members reach the extension; signed login data of a client's making does not.
    EXPECT_STREQ(ConstValueRef(listener.handed)["remember"].get_string(), "yes");
    EXPECT_FALSE(ConstValueRef(listener.handed).contains("oauth"));
    // The lockout counts under the user's full name behind the prefix "user:". The successful
    // login removes the whole entry instead of setting its count to 0.
    EXPECT_EQ(host_.lockout_table().find("user:Dom::bert")->failures, 1);

    EXPECT_EQ(host_.requests().check_login_request(context, "Dom::bert", "pw", token, true, form), ErrorValue::SUCCESS);
    // The session is renewed under a new id for the user; the old id is over.
    EXPECT_FALSE(host_.sessions().session_exists("s1"));
    EXPECT_FALSE(host_.lockout_table().find("user:Dom::bert").has_value());
    host_.unregister_listener(Context("Dom"), &listener);
}

TEST_F(HostChecks, session_records_answer_shutdown_while_the_host_stops) {
    add_session("s1");
    Session session;
    session.set_id("s1");
    ClientInfo client;
    client.client_ip = "10.4.4.4";
    // The update writes the client's data into the stored record, which is read back through the
    // registry and not from the session object.
    EXPECT_EQ(host_.requests().update_session_record(session, client), ErrorValue::SUCCESS);
    SessionData stored;
    ASSERT_EQ(host_.sessions().get_session_data(session, stored), ErrorValue::SUCCESS);
    EXPECT_EQ(stored.client.client_ip, "10.4.4.4");
    EXPECT_TRUE(host_.requests().session_exists(session));

    // The session s1 still exists, so SHUTDOWN for it comes from the host state alone. The other
    // two calls get a session without an id and are refused in the same way.
    host_.exchange_state(HostState::Stopping);
    Session other;
    EXPECT_EQ(host_.requests().update_session_record(session, client), ErrorValue::SHUTDOWN);
    EXPECT_EQ(host_.requests().prepare_login_session(other, client), ErrorValue::SHUTDOWN);
    EXPECT_EQ(host_.requests().register_session(other, client), ErrorValue::SHUTDOWN);

    // The state is set back first, so that the false below is the work of the clearing and not of
    // a stopping host.
    host_.exchange_state(HostState::Running);
    host_.requests().clear_session_tables();
    EXPECT_FALSE(host_.requests().session_exists(session));
}

TEST_F(HostChecks, a_locale_change_reaches_the_stored_session_only) {
    add_session("s1");
    add_session("s2");
    struct Case {
        char const* what;
        char const* id;
        char const* locale;
        ErrorValue expected;
    };
    Case const cases[] = {
        {"a known session", "s1", "de", ErrorValue::SUCCESS},
        {"without id there is nothing to store", "", "fr", ErrorValue::SUCCESS},
        {"an unknown session", "gone", "it", ErrorValue::SESSION_NOT_FOUND},
    };
    // Each case uses a new Session object that shares nothing but the id with the stored record;
    // the locale can only arrive there through the call.
    for (Case const& c : cases) {
        Session session;
        session.set_id(c.id);
        session.set_locale(c.locale);
        EXPECT_EQ(host_.requests().set_session_locale(session), c.expected) << c.what;
    }
    Session first;
    first.set_id("s1");
    SessionData record;
    ASSERT_EQ(host_.sessions().get_session_data(first, record), ErrorValue::SUCCESS);
    EXPECT_EQ(record.locale, "de");
    EXPECT_FALSE(record.locale_from_client);
    Session second;
    second.set_id("s2");
    // The record still holds "de" from the first read, so the empty locale shows both that s2 was
    // left alone and that the read replaced the old content.
    ASSERT_EQ(host_.sessions().get_session_data(second, record), ErrorValue::SUCCESS);
    EXPECT_EQ(record.locale, "");
}

}  // namespace
}  // namespace OrvixSrv
