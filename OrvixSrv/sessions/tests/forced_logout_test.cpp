// Forced logout by session filter, and the active-session listing.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Helper/ssl/digests.h"
#include "json_values.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::FakeConnection;
using Testing::FakeSessionHost;
using Testing::json_text;
using Testing::json_value;
using Testing::recording_ext_host;

// Repeats one letter to the 128 characters of a session id, so a single char names a session
// throughout these tests and the listing's shortened form of 'a' reads "aaaaaaaa...".
std::string id_of(char c) { return std::string(128, c); }

// Live sessions: 'a' anna of Dom at 10.0.0.1 (persistent), 'b' bob of Dom at 10.0.0.2 with a client
// certificate, 'c' anna of Other at 10.0.0.3; a persisted session of carl of Dom waits for its client.
struct Sessions {
    Sessions() {
        // The recording host is shared by the tests of the process, so entries left by an earlier
        // test would otherwise be counted here.
        recording_ext_host().clear();
        add('a', "Dom", "anna", "10.0.0.1", true);
        add('b', "Dom", "bob", "10.0.0.2", false, "f00d");
        add('c', "Other", "anna", "10.0.0.3", false);
        SessionData carl;
        carl.user_name = "carl";
        carl.auth_domain = "Dom";
        carl.persistent = true;
        // A waiting session is filed under the SHA-256 digest of its id, not the id itself, so the
        // tests must hash 'p' wherever they look for it.
        manager.load_persisted_session(SSL::sha256_hex_of(id_of('p')), carl);
        // Groups are looked up by qualified user name. anna of Dom gets none, which lets a group
        // filter tell her from anna of Other.
        host.groups["Dom::bob"] = {"Shift"};
        host.groups["Other::anna"] = {"Shift", "Night"};
    }
    // Stores a session without any connection. A test that needs a socket on it calls connect with
    // the same letter afterwards.
    void add(char id, char const* domain, char const* user, char const* address, bool persistent,
             char const* certificate = "") {
        SessionData record;
        record.user_name = user;
        record.auth_domain = domain;
        record.persistent = persistent;
        record.client.client_ip = address;
        record.client.client_certificate = certificate;
        manager.add_session(id_of(id), record);
    }
    // Registers a fake connection and hands it back, so the test can read its closes after the
    // manager has acted. The letter need not belong to a stored session: the listing test connects
    // 'g' and 'h' without adding them.
    std::shared_ptr<FakeConnection> connect(uint32_t socket, char id, char const* address, bool websocket = true,
                                            std::string const& user = "") {
        auto connection = std::make_shared<FakeConnection>(socket, id_of(id), user);
        connection->client.client_ip = address;
        connection->websocket = websocket;
        manager.register_socket(socket, connection);
        return connection;
    }
    // The selection by each filter, as the ids (or "p" for the persisted session) it matches.
    std::string selection(char const* filter_json) {
        // Runs the filter against the three live sessions by full id, then against carl by digest
        // with the persisted flag set. The result keeps the fixed order a, b, c, p, which the
        // expected strings rely on.
        Value const filter = json_value(filter_json);
        std::string matched;
        for (char id : {'a', 'b', 'c'}) {
            SessionData record;
            Session session;
            session.set_id(id_of(id).c_str());
            manager.get_session_data(session, record);
            if (manager.session_matches_filter(filter, id_of(id), false, record)) matched += id;
        }
        SessionData carl;
        carl.user_name = "carl";
        carl.auth_domain = "Dom";
        if (manager.session_matches_filter(filter, SSL::sha256_hex_of(id_of('p')), true, carl)) matched += 'p';
        return matched;
    }
    // The defaults name a session and a socket that the fixture does not have, so nothing is
    // spared as the caller's own unless a test passes its own values.
    Context caller(char id = 'x', uint32_t socket = 99) {
        Context context("OrvixSrv");
        context.session().set_id(id_of(id).c_str());
        context.session().set_socket_id(socket);
        return context;
    }

    // The host must stay declared before the manager, which is constructed with a reference to it
    // and has to be destroyed first.
    FakeSessionHost host;
    SessionManager manager{host};
};

// A null filter selects everything, while an empty object, an array or a number selects nothing. A
// bare name matches in each domain, a qualified one only in its own, and a domain followed by "::"
// takes the whole domain.
TEST(SessionFilters, each_form_selects_its_sessions) {
    Sessions t;
    struct Case {
        char const* filter;
        char const* matched;
    };
    // Both texts are kept in named strings because the table stores only their c_str() pointers;
    // temporaries would be gone before the loop reads them.
    std::string const by_id = R"({"sessionId": ")" + id_of('b') + R"("})";
    std::string const pending = R"({"sessionId": ")" + id_of('p') + R"("})";
    Case const cases[] = {
        {"null", "abcp"},
        {R"("anna")", "ac"},
        {R"("Dom::anna")", "a"},
        {R"("Dom::")", "abp"},
        {R"("Else::")", ""},
        {by_id.c_str(), "b"},
        // A persisted session waiting for its client is found by the digest of its id.
        {pending.c_str(), "p"},
        {R"({"clientIp": "10.0.0.3"})", "c"},
        {R"({"clientCertificate": "f00d"})", "b"},
        {R"({"group": "Shift"})", "bc"},
        {R"({"group": "Night", "clientIp": "10.0.0.1"})", "ac"},
        {R"({"clientIp": "10.9.9.9", "onlyWebSocket": true})", ""},
        {"{}", ""},
        {"[]", ""},
        {"5", ""},
    };
    for (Case const& c : cases) EXPECT_EQ(t.selection(c.filter), c.matched) << c.filter;
}

// Follows one domain-wide logout through its effects: connections closed, live and waiting
// sessions ended, storage updated and log written. The session of the other domain is the control
// that must come through untouched.
TEST(ForcedLogout, selected_sessions_lose_their_connections_and_end) {
    Sessions t;
    auto const anna = t.connect(1, 'a', "10.0.0.1");
    auto const bob = t.connect(2, 'b', "10.0.0.2");
    auto const other = t.connect(3, 'c', "10.0.0.3");
    // The caller is session 'x' on socket 99, outside the selection, and the false asks for the
    // sessions to end as well as the connections.
    ASSERT_EQ(t.manager.force_logout(t.caller(), json_value(R"("Dom::")"), false, 0), ErrorValue::SUCCESS);
    EXPECT_EQ(anna->closes.size(), 1u);
    EXPECT_EQ(anna->closes[0].second, "Client disconnected");
    EXPECT_EQ(bob->closes.size(), 1u);
    EXPECT_TRUE(other->closes.empty());
    EXPECT_FALSE(t.manager.session_exists(id_of('a')));
    EXPECT_FALSE(t.manager.session_exists(id_of('b')));
    EXPECT_TRUE(t.manager.session_exists(id_of('c')));
    // The persisted ones leave SESSIONSTORAGE, each ending is logged Forced, and the writes are flushed once.
    EXPECT_EQ(t.host.removed_entries, std::vector<std::string>{SSL::sha256_hex_of(id_of('p'))});
    // carl had no connection to close, yet his waiting session is ended too, so he could not
    // resume it later.
    EXPECT_EQ(t.manager.pending_session_count(), 0u);
    bool persisted_removed = false;
    // anna's session was stored as persistent, so its end shows as a write of the same id with the
    // flag cleared. The loop accepts that write at any position among the others.
    for (auto const& entry : t.host.persisted) persisted_removed |= entry.id == id_of('a') && !entry.persistent;
    EXPECT_TRUE(persisted_removed);
    // A multiset ignores the order of the endings but still fails when a user is logged twice.
    std::multiset<std::string> ended;
    for (auto const& entry : recording_ext_host().named("LOGOUT_LOG")) {
        EXPECT_STREQ(ConstValueRef(entry.parameters)["reason"].get_string(), "Forced");
        ended.insert(ConstValueRef(entry.parameters)["userName"].get_string());
    }
    EXPECT_EQ(ended, (std::multiset<std::string>{"Dom::anna", "Dom::bob", "Dom::carl"}));
    EXPECT_EQ(t.host.flushes, 1);
    // No listener hears of a forced end.
    EXPECT_EQ(t.host.events_of(SessionEvent::Logout), 0);
    t.manager.clear_tables();
}

// Each row runs the same four connections against one filter. Session 'c' has no connection and
// shows whether sessions outside the filter, or kept by keep_sessions, survive.
TEST(ForcedLogout, what_is_spared) {
    struct Case {
        char const* what;
        char const* filter;
        bool keep_sessions;
        std::string publishing;
        ErrorValue result;
        // Which of the connections 1 (anna, WebSocket), 2 (anna, plain HTTP), 3 (the caller's own, on bob's
        // session), 4 (bob, WebSocket) were closed; which sessions are left.
        std::string closed;
        std::string left;
    };
    // Take the WebSocket row: the filter selects anna's session, connection 1 is closed, but 2 is
    // plain HTTP and stays, so 'a' is still in the left list. Without onlyWebSocket both go, "12",
    // and the session ends, leaving "bc".
    Case const cases[] = {
        {"nothing matches", R"("nobody")", false, "", ErrorValue::ENTRY_NOT_FOUND, "", "abc"},
        {"a null filter only disconnecting", "null", true, "", ErrorValue::SUCCESS, "124", "abc"},
        {"the publishing session is never touched", "null", true, id_of('a'), ErrorValue::SUCCESS, "4", "abc"},
        // The caller's own connection stays, and so does the caller's session; its other connection goes.
        {"the caller's own session", R"("bob")", false, "", ErrorValue::SUCCESS, "4", "abc"},
        // A session that keeps a plain HTTP connection stays.
        {"only WebSocket connections", R"({"clientIp": "10.0.0.1", "onlyWebSocket": true})", false, "",
         ErrorValue::SUCCESS, "1", "abc"},
        {"every connection", R"({"clientIp": "10.0.0.1"})", false, "", ErrorValue::SUCCESS, "12", "bc"},
    };
    for (Case const& c : cases) {
        // A forced logout changes the tables and the recordings, so each row needs a fixture of
        // its own.
        Sessions t;
        t.host.publishing = c.publishing;
        // The order matters: index i holds socket i + 1, and the loop below turns the index into
        // that digit.
        std::vector<std::shared_ptr<FakeConnection>> const connections = {
            t.connect(1, 'a', "10.0.0.1"), t.connect(2, 'a', "10.0.0.1", false), t.connect(3, 'b', "10.0.0.2"),
            t.connect(4, 'b', "10.0.0.2")};
        // The caller is bob's session on socket 3, which makes connection 3 the one to spare while
        // 4, on the same session, may be closed.
        EXPECT_EQ(t.manager.force_logout(t.caller('b', 3), json_value(c.filter), c.keep_sessions, 0), c.result)
            << c.what;
        std::string closed;
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!connections[i]->closes.empty()) closed += static_cast<char>('1' + i);
        }
        EXPECT_EQ(closed, c.closed) << c.what;
        std::string left;
        for (char id : {'a', 'b', 'c'}) {
            if (t.manager.session_exists(id_of(id))) left += id;
        }
        EXPECT_EQ(left, c.left) << c.what;
        t.manager.clear_tables();
    }
}

// The server's session loses its client connection but stays in the table, whereas another
// client's session ends with its connection.
TEST(ForcedLogout, the_servers_own_session_never_ends_and_another_clients_record_is_forgotten) {
    Sessions t;
    t.host.server_session_id = id_of('b');
    // The caller gets a stored session of its own, at an address that must not turn up among the
    // forgotten clients.
    t.add('x', "Dom", "admin", "10.0.0.9", false);
    auto const bob = t.connect(2, 'b', "10.0.0.2");
    auto const other = t.connect(3, 'c', "10.0.0.3");
    ASSERT_EQ(t.manager.force_logout(t.caller('x', 9), json_value("null"), false, 0), ErrorValue::SUCCESS);
    EXPECT_EQ(bob->closes.size(), 1u);
    EXPECT_TRUE(t.manager.session_exists(id_of('b')));
    EXPECT_FALSE(t.manager.session_exists(id_of('c')));
    EXPECT_EQ(t.host.forgotten_clients, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    t.manager.clear_tables();
}

// The fixture does hold three live sessions and a waiting one, yet the answer is empty: the
// listing is built from registered connections, not from stored sessions.
TEST(ActiveSessions, an_empty_registry) {
    Sessions t;
    Value listed;
    EXPECT_EQ(t.manager.list_active_sessions(ValueRef(listed), false, false, ""), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(listed), R"({"clients":{},"subscriptions":{}})");
}

// Builds one listing from seven connections and two requests, then compares the whole text, so a
// change to any listed member shows up here.
TEST(ActiveSessions, sessions_per_address_with_their_requests) {
    Sessions t;
    // Two guest tabs of one address show once; a user who logs in from an address stands for it; an extension
    // container is listed as it is.
    t.connect(1, 'g', "10.0.0.5", true, kGuestUser);
    // An empty user counts as a guest as well, so 'h' is merged into the entry of 'g', whose id is
    // the one shown.
    t.connect(2, 'h', "10.0.0.5", true, "");
    auto const anna = t.connect(3, 'a', "10.0.0.1", true, "Dom::anna");
    t.connect(4, 'k', "10.0.0.1", true, kGuestUser);
    auto const bob = t.connect(5, 'b', "10.0.0.1", true, "Dom::bob");
    // A second connection on bob's session must not give a second entry for him.
    t.connect(6, 'b', "10.0.0.1", true, "Dom::bob");
    auto const container = t.connect(7, 'e', "127.0.0.1", true, kGuestUser);
    container->internal = true;

    auto subscription = Testing::make_request(1, RequestData::kSubscription, 70, 1000);
    // The requests hang on different connections: the subscription appears under bob's commands
    // and the read under anna's.
    ASSERT_EQ(t.manager.register_request(bob, subscription), ErrorValue::SUCCESS);
    auto const read = Testing::make_request(2, RequestData::kReadWrite, 71);
    ASSERT_EQ(t.manager.register_request(anna, read), ErrorValue::SUCCESS);
    std::shared_ptr<RequestData> started;
    // Starting the subscription with this context is what gives it the id 12 in the listing. The
    // read request is never started and is therefore listed with id 0.
    Context run;
    run.set_subscription_id(12);
    run.set_request_type(RequestType::Subscription);
    t.manager.start_request(started, subscription->request_hash, run);
    // The answer is a copy, so filling in its value leaves the registered request as it was; the
    // listing learns of it through keep_last_answer.
    auto answer = RequestData::copy(*subscription);
    // The length is that of the compact text {"v":[1,2]}, which has 11 characters; the space typed
    // here does not count. With one command the request's total is 11 too.
    answer->command_groups["Ext"][0]->set_read_value(json_value(R"({"v": [1, 2]})"));
    // 1'700'000'000 seconds given in nanoseconds, which is the lastSent time 2023-11-14T22:13:20Z
    // below.
    answer->command_groups["Ext"][0]->set_processed_end(Timestamp(1'700'000'000'000'000'000));
    t.manager.keep_last_answer(subscription->request_hash, answer);

    Value listed;
    ASSERT_EQ(t.manager.list_active_sessions(ValueRef(listed), true, true, id_of('b')), ErrorValue::SUCCESS);
    // The listing is keyed by request hash, which is known only at run time, so both keys are
    // spliced into the expected text.
    std::string const subscription_key = std::to_string(subscription->request_hash);
    std::string const read_key = std::to_string(read->request_hash);
    Value const expected = json_value(R"({"subscriptions": {")" + subscription_key +
                                      R"(": {"id": 12, "clientCount": 1, "type": "Subscription", "intervalTime": 1000,
              "commands": [{"symbol": "Ext.Value", "readValueJsonLength": 11,
                            "lastSent": "2023-11-14T22:13:20Z"}],
              "readValueJsonLength": 11, "averageDuration": "PT0S"}, ")" +
                                      read_key + R"(": {"id": 0, "clientCount": 1, "type": "ReadWrite"}},
           "clients": {
             "10.0.0.1": [
               {"userName": "Dom::anna", "sessionId": "aaaaaaaa...", "isRemoteClient": false,
                "isExtensionContainer": false, "commands": [{"symbol": "Ext.Value", "id": 0}],
                "isCurrentSession": false},
               {"userName": "Dom::bob", "sessionId": "bbbbbbbb...", "isRemoteClient": false,
                "isExtensionContainer": false, "commands": [{"symbol": "Ext.Value", "id": 12}],
                "isCurrentSession": true}],
             "10.0.0.5": [
               {"userName": "OrvixUserManagement::__SystemGuest", "sessionId": "gggggggg...",
                "isRemoteClient": false, "isExtensionContainer": false, "commands": [], "isCurrentSession": false}],
             "127.0.0.1": [
               {"userName": "OrvixUserManagement::__SystemGuest", "sessionId": "eeeeeeee...",
                "isRemoteClient": false, "isExtensionContainer": true, "commands": [], "isCurrentSession": false}]}})");
    // Both sides are written out again by json_text, so the spacing and line breaks of the literal
    // play no part.
    EXPECT_EQ(json_text(listed), json_text(expected));
    // The text above hides the node types; clients would get a 64-bit count as base64 text.
    ConstValueRef const entry = ConstValueRef(listed)["subscriptions"][subscription_key.c_str()];
    EXPECT_EQ(entry["clientCount"].type(), ValueType::Int);
    EXPECT_EQ(entry["readValueJsonLength"].type(), ValueType::Int);
    EXPECT_EQ(entry["commands"][0]["readValueJsonLength"].type(), ValueType::Int);
    t.manager.clear_tables();
}

}  // namespace
}  // namespace OrvixSrv
