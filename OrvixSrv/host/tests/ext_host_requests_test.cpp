// The entry of a request into a real host and the way back of its answers: the checks before it runs (one
// Login, the forced password change, Shutdown in creator and IDE mode, the framework handshake), its
// registration with the retry while the session manager is busy, the global request listeners around a group,
// and the delivery of a run's answer.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_web_connection.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

using Testing::eventually;
using Testing::FakeWebConnection;
using Testing::no_signing_key;

using Groups = std::vector<std::pair<char const*, std::vector<char const*>>>;

// Builds a request whose commands stand in the order listed, which matters to the tests of the
// login and of the password change. The request hash is not set here; tests that need two requests
// to meet in one entry set it themselves.
std::shared_ptr<RequestData> make_request(Groups const& groups, uint16_t type = RequestData::kReadWrite,
                                          double id = 1) {
    auto request = RequestData::create();
    request->id = id;
    request->request_type = type;
    for (auto const& [domain, names] : groups) {
        // The index operator creates the group at its first use, so a domain listed twice would
        // collect its commands in one group.
        CommandGroup& group = request->command_groups[domain];
        group.set_domain(domain);
        for (char const* name : names) group.emplace(name).mapper()->set_domain(domain);
    }
    return request;
}

// Gives each test a running host that asks for no login. The fixture has the same name as
// OrvixSrv::RequestEntry, so a test that needs a constant of that type has to write the fully
// qualified name.
class RequestEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // A host in the state Stopping answers requests with SHUTDOWN, so the state has to be set
        // before a test sends anything.
        host_.exchange_state(HostState::Running);
        // Lets a request without login data pass, so the tests see the outcome of the check they
        // are about and not a refusal for a missing login.
        host_.config_handler().set_auth_not_required();
    }
    // A retry may still be inside the session manager when a test has seen its effect: the pool's jobs end
    // before the host goes.
    void TearDown() override { host_.threading().stop(5000, false); }

    // A live session of user anna under `id`.
    void add_session(char const* id, bool force_password_change = false) {
        SessionData record;
        record.user_name = "anna";
        record.auth_domain = "Dom";
        record.force_password_change = force_password_change;
        // A failed ASSERT leaves only this helper; the calling test goes on without the session.
        ASSERT_EQ(host_.sessions().add_session(id, record), ErrorValue::SUCCESS);
    }

    // The host reports the outcome twice, through the out parameter and as the return value, and
    // each call made through this helper checks that the two agree. The check is an EXPECT because
    // an ASSERT cannot be used in a function that returns a value.
    ResultPair preprocess(std::shared_ptr<RequestData> const& request, Session& session) {
        auto const connection = std::make_shared<FakeWebConnection>(session.socket_id(), "127.0.0.1");
        ResultPair out;
        ResultPair const answer = host_.requests().preprocess_request(out, connection, request, session);
        EXPECT_EQ(out, answer);
        return answer;
    }

    ExtHost host_{&no_signing_key};
};

// Only Login commands in the group "OrvixSrv" count: two of them are refused before any login is
// tried, while two commands of the same name in "Dom" pass.
TEST_F(RequestEntry, one_login_per_request_and_the_login_step) {
    struct Case {
        char const* what;
        Groups groups;
        ErrorValue expected;
        char const* text;
    };
    std::vector<Case> const cases = {
        {"two Logins",
         {{"OrvixSrv", {"Login", "Login"}}},
         ErrorValue::API,
         "Only one Login command allowed per request"},
        // A Login without credentials is refused by the Login step.
        {"Login and Logout reach the login", {{"OrvixSrv", {"Login", "Logout"}}}, ErrorValue::INVALID_PARAMETER, ""},
        {"no Login", {{"OrvixSrv", {"ListDomains"}}, {"Dom", {"Read"}}}, ErrorValue::SUCCESS, ""},
        {"Logins of another domain are its own", {{"Dom", {"Login", "Login"}}}, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        // A new session for each case, so nothing a login step left in one case can influence the
        // next.
        Session session;
        ResultPair const answer = preprocess(make_request(c.groups), session);
        EXPECT_EQ(answer.result(), c.expected) << c.what;
        EXPECT_STREQ(answer.text(), c.text) << c.what;
    }
    // ListDomains passed in the running host above; after the change of state the same command
    // gets SHUTDOWN.
    host_.exchange_state(HostState::Stopping);
    Session session;
    EXPECT_EQ(preprocess(make_request({{"OrvixSrv", {"ListDomains"}}}), session), ErrorValue::SHUTDOWN);
}

// Sends every request twice, once in a session that must change its password and once in one that
// need not. The second run has to succeed each time, which shows that a refusal in the first comes
// from the flag and not from the commands.
TEST_F(RequestEntry, a_forced_password_change_lets_only_the_allowed_requests_through) {
    // A Login command here finds the user logged in already.
    host_.requests().set_login_step([](RequestData& request, Session&, SessionData&) -> ResultPair {
        // Looks only at the first command of the group, and checks the size before indexing. A
        // request that starts with Login reports ALREADY_LOGGED_IN, any other NO_LOGIN_DATA;
        // neither result stops a request, as the runs in the free session show.
        auto const server = request.command_groups.find("OrvixSrv");
        bool const login = server != request.command_groups.end() && server->second.size() > 0 &&
                           std::string_view(server->second[0]->name()) == "Login";
        return login ? ErrorValue::ALREADY_LOGGED_IN : ErrorValue::NO_LOGIN_DATA;
    });
    add_session("forced", true);
    add_session("free", false);
    struct Case {
        Groups groups;
        ErrorValue expected;
    };
    // The position counts, not just the names: Login followed by ChangeUserSettings passes, the
    // reverse order does not, and a third command after an allowed pair is refused as well.
    std::vector<Case> const cases = {
        {{{"OrvixSrv", {"ChangeUserSettings"}}}, ErrorValue::SUCCESS},
        {{{"OrvixSrv", {"SetLocale"}}}, ErrorValue::SUCCESS},
        {{{"OrvixSrv", {"Login", "ChangeUserSettings"}}}, ErrorValue::SUCCESS},
        {{{"OrvixSrv", {"ReadConfig"}}}, ErrorValue::SESSION},
        {{{"OrvixSrv", {"ChangeUserSettings", "Login"}}}, ErrorValue::SESSION},
        {{{"OrvixSrv", {"ChangeUserSettings", "Logout"}}}, ErrorValue::SESSION},
        {{{"OrvixSrv", {"Login", "ChangeUserSettings", "Heartbeat"}}}, ErrorValue::SESSION},
        {{{"OrvixSrv", {"Login", "ReadConfig"}}}, ErrorValue::SESSION},
        {{{"Dom", {"Read"}}}, ErrorValue::SESSION},
        // An allowed command does not carry another domain's group past the test.
        {{{"OrvixSrv", {"Heartbeat"}}, {"Dom", {"Write"}}}, ErrorValue::SESSION},
    };
    for (Case const& c : cases) {
        // Names the case in a failure message by its commands, for example "OrvixSrv.Login
        // OrvixSrv.ReadConfig ".
        std::string names;
        for (auto const& [domain, commands] : c.groups) {
            for (char const* name : commands) names += std::string(domain) + "." + name + " ";
        }
        Session forced;
        // The id links this otherwise empty session to the record added above, which carries the
        // password flag.
        forced.set_id("forced");
        ResultPair const answer = preprocess(make_request(c.groups), forced);
        EXPECT_EQ(answer.result(), c.expected) << names;
        if (c.expected == ErrorValue::SESSION) {
            EXPECT_STREQ(answer.text(), "Password change required") << names;
        }
        Session free;
        free.set_id("free");
        // The request is built anew, so nothing the forced run may have left in the first one
        // affects this result.
        EXPECT_EQ(preprocess(make_request(c.groups), free), ErrorValue::SUCCESS) << names;
    }
}

// Here the login succeeds within the request itself and is not found already made. The password
// flag must be tested after the login step too, otherwise Login followed by ReadConfig would get
// through in one request.
TEST_F(RequestEntry, a_login_made_by_the_request_is_still_held_to_the_password_change) {
    add_session("forced", true);
    struct Case {
        char const* what;
        ErrorValue login;
        std::vector<char const*> commands;
        ErrorValue expected;
        // Tells the two refusals apart. A failed login is also written into the request as its
        // error code, while the refusal for the password change is only returned and leaves the
        // request's code at SUCCESS.
        ErrorValue request_error;
    };
    std::vector<Case> const cases = {
        {"login, then a command outside the list",
         ErrorValue::SUCCESS,
         {"Login", "ReadConfig"},
         ErrorValue::SESSION,
         ErrorValue::SUCCESS},
        {"login, then an allowed command",
         ErrorValue::SUCCESS,
         {"Login", "ChangeUserSettings"},
         ErrorValue::SUCCESS,
         ErrorValue::SUCCESS},
        {"a failed login",
         ErrorValue::AUTH_FAILED,
         {"Login", "ReadConfig"},
         ErrorValue::AUTH_FAILED,
         ErrorValue::AUTH_FAILED},
    };
    for (Case const& c : cases) {
        // The step refers to the current case by reference, so it is good for this iteration only;
        // the next one installs its own before it sends a request.
        host_.requests().set_login_step([&](RequestData&, Session&, SessionData&) -> ResultPair { return c.login; });
        Session session;
        // The replaced login step does not touch the session, so the id is set beforehand to lead
        // to the record with the password flag.
        session.set_id("forced");
        auto const request = make_request({{"OrvixSrv", c.commands}});
        EXPECT_EQ(preprocess(request, session).result(), c.expected) << c.what;
        EXPECT_EQ(request->error_code, c.request_error) << c.what;
    }
}

// A Shutdown that is not honoured is no error: preprocess_request returns SUCCESS in all five
// cases, and only the host's state afterwards shows whether the command had an effect.
TEST_F(RequestEntry, shutdown_is_honoured_only_in_creator_or_ide_mode_from_a_local_single_group_request) {
    struct Case {
        char const* what;
        bool creator;
        bool ide;
        EndpointInfo endpoint;
        Groups groups;
        bool stops;
    };
    std::vector<Case> const cases = {
        {"creator mode, local", true, false, EndpointInfo::Local, {{"OrvixSrv", {"Shutdown"}}}, true},
        {"IDE mode, local", false, true, EndpointInfo::Local, {{"OrvixSrv", {"Shutdown"}}}, true},
        {"creator mode, remote", true, false, EndpointInfo::Remote, {{"OrvixSrv", {"Shutdown"}}}, false},
        {"normal mode, local", false, false, EndpointInfo::Local, {{"OrvixSrv", {"Shutdown"}}}, false},
        {"two groups", true, false, EndpointInfo::Local, {{"OrvixSrv", {"Shutdown"}}, {"Dom", {"Read"}}}, false},
    };
    for (Case const& c : cases) {
        // A stop runs the whole shutdown, which stops the host's pool: every case has a host of its own.
        ExtHost host(&no_signing_key);
        host.exchange_state(HostState::Running);
        host.config_handler().set_auth_not_required();
        host.lifecycle().set_creator_mode(c.creator);
        host.lifecycle().set_ide_mode(c.ide);
        Session session;
        // Whether the request counts as local is decided by this value and not by the connection's
        // address, which is the same loopback address in every case, the remote one included.
        session.set_endpoint_info(c.endpoint);
        auto const connection = std::make_shared<FakeWebConnection>(session.socket_id(), "127.0.0.1");
        ResultPair out;
        EXPECT_EQ(host.requests().preprocess_request(out, connection, make_request(c.groups), session),
                  ErrorValue::SUCCESS)
            << c.what;
        if (c.stops) {
            // The shutdown does not have to be finished when preprocess_request returns, so the
            // test waits for the final state.
            EXPECT_TRUE(eventually([&] { return host.host_state() == HostState::Stopped; })) << c.what;
            EXPECT_EQ(host.lifecycle().stop_status(), 0);
        } else {
            EXPECT_EQ(host.host_state(), HostState::Running) << c.what;
        }
        // This host is not the fixture's, so TearDown does not reach its pool; its jobs have to
        // end before the host is destroyed at the end of the iteration.
        host.threading().stop(5000, false);
    }
}

// A version the host does not accept fails the command and not the request: preprocess returns
// SUCCESS for "2.0" too, and INTERFACE_VERSION stands in the command's server result.
TEST_F(RequestEntry, the_framework_handshake_answers_in_its_command) {
    struct Case {
        char const* version;
        ErrorValue expected;
    };
    Case const cases[] = {{"1.0.0.1", ErrorValue::SUCCESS}, {"2.0", ErrorValue::INTERFACE_VERSION}};
    for (Case const& c : cases) {
        auto const request = make_request({{"OrvixSrv", {"__FrameworkHandshake"}}});
        // The version travels as the command's write value, a JSON object such as
        // {"frameworkApiVersion": "2.0"}.
        request->command_groups["OrvixSrv"][0]->set_write_value(
            Testing::json_value(std::string(R"({"frameworkApiVersion": ")") + c.version + "\"}"));
        Session session;
        EXPECT_EQ(preprocess(request, session), ErrorValue::SUCCESS);
        EXPECT_EQ(request->command_groups["OrvixSrv"][0]->server_result(), c.expected) << c.version;
        // The version is recorded in the request even when it has been refused.
        EXPECT_EQ(request->framework_api_version, c.version);
    }
}

// Brings about the busy state step by step: a subscription is started, its only client leaves
// while the run is still open, and the same subscription is requested again. The second request
// must wait without an error and take over the entry as soon as finish_request ends the first run.
TEST_F(RequestEntry, a_request_meeting_a_closing_subscription_is_retried_until_the_entry_is_free) {
    auto const connection = std::make_shared<FakeWebConnection>(1, "127.0.0.1", "sid");
    auto const first = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 1);
    // Both requests get the same hash, which makes them the same subscription and lets the second
    // meet the entry of the first.
    first->request_hash = 77;
    ASSERT_EQ(host_.requests().execute_request(connection, first, host_.threading()), ErrorValue::SUCCESS);
    EXPECT_NE(first->command_groups["Dom"].mapper()->state_flags() & static_cast<uint32_t>(CommandGroupFlag::WebSocket),
              0u);
    // The arguments are the socket and the request id. The entry loses its only client but stays,
    // because its run has not been finished.
    ASSERT_EQ(host_.sessions().unsubscribe(1, 1), ErrorValue::SUCCESS);

    // The same subscription again meets the entry while its last run has not ended.
    auto const second = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 2);
    second->request_hash = 77;
    // SUCCESS means only that the request was accepted; at this point it is not registered and
    // waits for a retry.
    ASSERT_EQ(host_.requests().execute_request(connection, second, host_.threading()), ErrorValue::SUCCESS);
    // Leaves time for some retries to run and fail, so the next checks show that a retry does not
    // enter the entry early.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The entry is looked up with the hash read back from the request and not with 77, because
    // registration may have changed the value.
    auto const waiting = host_.sessions().snapshot_request(first->request_hash);
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->clients.empty());

    Context context;
    context.set_request_type(RequestType::Subscription);
    // Ends the run the entry was waiting for. From here on a retry can register the second
    // request.
    host_.sessions().finish_request(context, first);
    // A retry starts from the decoded hash, so it takes the same entry as the request it waited for.
    EXPECT_TRUE(eventually([&] {
        // The clients are kept by socket and then by request id, so the condition looks for
        // request 2 under socket 1. It tests for the socket first because at() throws when the key
        // is absent.
        auto const entry = host_.sessions().snapshot_request(first->request_hash);
        return entry && entry->clients.contains(1) && entry->clients.at(1).contains(2);
    }));
    EXPECT_EQ(second->request_hash, first->request_hash);
    // A retry that succeeds is silent: the connection gets no busy answer for the time it waited.
    EXPECT_TRUE(connection->answers().empty());
}

// The same start as in the test before, but finish_request is never called, so every retry finds
// the entry closing until the limit ends the attempts.
TEST_F(RequestEntry, a_request_still_busy_after_the_retry_limit_is_answered_with_endpoint_busy) {
    // Set before the second request is sent, so the test gets its answer after about 40
    // milliseconds and not after the host's usual limit.
    host_.requests().set_busy_retry_limit(std::chrono::milliseconds(40));
    auto const connection = std::make_shared<FakeWebConnection>(1, "127.0.0.1", "sid");
    auto const first = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 1);
    first->request_hash = 78;
    ASSERT_EQ(host_.requests().execute_request(connection, first, host_.threading()), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.sessions().unsubscribe(1, 1), ErrorValue::SUCCESS);
    // The closing entry's run never ends here.
    auto const second = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 2);
    second->request_hash = 78;
    // The call itself still returns SUCCESS. The failure is known only later and reaches the
    // client as an answer on its connection.
    ASSERT_EQ(host_.requests().execute_request(connection, second, host_.threading()), ErrorValue::SUCCESS);
    ASSERT_TRUE(eventually([&] { return !connection->answers().empty(); }));
    auto const answers = connection->answers();
    // Exactly one answer: the retries that failed on the way send nothing.
    ASSERT_EQ(answers.size(), 1u);
    // The answer carries the waiting request itself, with the error written into it, and not the
    // one that holds the entry.
    EXPECT_EQ(answers[0].request, second);
    EXPECT_EQ(answers[0].request->error_code, ErrorValue::ENDPOINT_BUSY);
}

// Counts its calls and applies the same change to the group in both hooks, so a test decides what
// the listener does by setting one member. An empty function makes it a listener that only looks.
class GlobalListener : public IOrvixSrvGlobalRequestListener {
public:
    void before_command_group(Context&, uint32_t, CommandGroup& group) override {
        ++before;
        if (change) change(group);
    }
    void after_command_group(Context&, uint32_t, CommandGroup& group) override {
        ++after;
        if (change) change(group);
    }
    std::function<void(CommandGroup&)> change;
    int before = 0;
    int after = 0;
};

// Each case gives the listener a group with known results and checks what is left once the host
// has compared the group before and after the call.
TEST_F(RequestEntry, global_request_listeners_may_look_at_a_group_but_not_change_its_commands) {
    constexpr char kPointers[] = "Do not change the command pointers in on_request";
    constexpr char kExtensionResult[] = "Functions of GlobalRequestListener should not set the extension result";
    struct Expected {
        // The results and the reason of one command after the notification, listed in the order of
        // the commands still in the group.
        ErrorValue server;
        uint32_t extension;
        char const* reason;
    };
    struct Case {
        char const* what;
        std::function<void(CommandGroup&)> change;
        std::vector<Expected> expected;
    };
    // All cases start with A failed with the reason "before", B with extension result 7, and an
    // untouched C. Setting 9 on C turns C into an API error with its extension result back at 0.
    // Clearing A's failure is undone, reason included. Removing C marks both commands that are
    // left: their reasons are replaced and B's 7 becomes 0, while A keeps FAIL.
    std::vector<Case> const cases = {
        {"looks only",
         nullptr,
         {{ErrorValue::FAIL, 0, "before"}, {ErrorValue::SUCCESS, 7, ""}, {ErrorValue::SUCCESS, 0, ""}}},
        {"sets an extension result",
         [](CommandGroup& group) { group[2]->set_extension_result(9); },
         {{ErrorValue::FAIL, 0, "before"}, {ErrorValue::SUCCESS, 7, ""}, {ErrorValue::API, 0, kExtensionResult}}},
        {"clears a server result",
         [](CommandGroup& group) { group[0]->set_server_result(ErrorValue::SUCCESS); },
         {{ErrorValue::FAIL, 0, "before"}, {ErrorValue::SUCCESS, 7, ""}, {ErrorValue::SUCCESS, 0, ""}}},
        {"removes a command",
         [](CommandGroup& group) { group.remove(group.find(2)); },
         {{ErrorValue::FAIL, 0, kPointers}, {ErrorValue::SUCCESS, 0, kPointers}}},
    };
    // Lives on the test's stack while the host keeps being given groups to show it, so it is
    // unregistered before the test ends.
    GlobalListener listener;
    IOrvixSrvExtHost& api = host_;
    ASSERT_EQ(api.register_listener(Context("OrvixSrv"), &listener), ErrorValue::SUCCESS);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        listener.change = c.change;
        CommandGroup group("Dom");
        group.emplace("A").set_server_result(ErrorValue::FAIL);
        group[0]->set_reason("before");
        group.emplace("B").set_extension_result(7);
        group.emplace("C");
        Context context("Dom");
        // The last argument chooses the hook: false calls before_command_group, true
        // after_command_group. The return value tells whether the group was shown to listeners at
        // all.
        EXPECT_TRUE(host_.requests().notify_global_request_listeners(5, group, context, false));
        // Must be an ASSERT, because the loop indexes the expected list by the group's size; the
        // case that removes a command leaves two entries.
        ASSERT_EQ(group.size(), c.expected.size());
        for (std::size_t i = 0; i < group.size(); ++i) {
            EXPECT_EQ(group[i]->server_result(), c.expected[i].server) << i;
            EXPECT_EQ(group[i]->extension_result(), c.expected[i].extension) << i;
            EXPECT_STREQ(group[i]->reason(), c.expected[i].reason) << i;
        }
    }
    EXPECT_EQ(listener.before, static_cast<int>(cases.size()));
    CommandGroup group("Dom");
    group.emplace("A");
    Context context("Dom");
    // Takes away the change of the last case, which would otherwise try to remove a command from
    // this group of one.
    listener.change = nullptr;
    EXPECT_TRUE(host_.requests().notify_global_request_listeners(5, group, context, true));
    EXPECT_EQ(listener.after, 1);
    // A group marked to run without them is not shown to the listeners.
    group.mapper()->set_state_flags(group.mapper()->state_flags() |
                                    ::OrvixSrv::RequestEntry::kGroupFlagNoGlobalListeners);
    // The flag on the group is enough to keep the listener out: the call returns false and the
    // counter stays at 1.
    EXPECT_FALSE(host_.requests().notify_global_request_listeners(5, group, context, true));
    EXPECT_EQ(listener.after, 1);
    api.unregister_listener(Context("OrvixSrv"), &listener);
    // Clears the flag, so the false below can only come from there being no listener any more.
    group.mapper()->set_state_flags(0);
    EXPECT_FALSE(host_.requests().notify_global_request_listeners(5, group, context, true));
}

// Two connections share one subscription run, and the counts of their answers are followed through
// each kind of delivery. The numbers build on one another, so a delivery added or moved changes
// every later expectation.
TEST_F(RequestEntry, answers_go_to_the_waiting_connections_by_kind) {
    // The session must be live, because a connection whose session has timed out gets the time-out
    // and not the answer.
    add_session("sid");
    auto const one = std::make_shared<FakeWebConnection>(1, "127.0.0.1", "sid");
    auto const two = std::make_shared<FakeWebConnection>(2, "127.0.0.1", "sid");
    auto const request = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 10);
    auto const joined = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 20);
    request->request_hash = 55;
    joined->request_hash = 55;
    ASSERT_EQ(host_.sessions().register_request(one, request), ErrorValue::SUCCESS);
    // The same subscription of the same session from a second connection joins the run and is owed an answer.
    ASSERT_EQ(host_.sessions().register_request(two, joined), ErrorValue::SUCCESS);
    // Equal hashes after registration show that both requests ended up in one entry, which the
    // rest of the test relies on.
    ASSERT_EQ(joined->request_hash, request->request_hash);

    Context context;
    context.set_subscription_id(0);
    // Only the joined connection, once.
    EXPECT_TRUE(host_.requests().deliver_answer(context, request, AnswerDelivery::OwedSubscribers));
    // Connection one started the run and is owed nothing extra, so only two is served. Its answer
    // asks for everything to be written, since two has seen nothing of this subscription so far.
    EXPECT_EQ(one->answers().size(), 0u);
    ASSERT_EQ(two->answers().size(), 1u);
    ASSERT_TRUE(two->answers()[0].overrides);
    EXPECT_TRUE(two->answers()[0].overrides->write_all);
    // The debt was paid by the first delivery, so this one reports true and sends nothing.
    EXPECT_TRUE(host_.requests().deliver_answer(context, request, AnswerDelivery::OwedSubscribers));
    EXPECT_EQ(two->answers().size(), 1u);

    // Every connection; a context of another subscription run still delivers but reports false.
    EXPECT_TRUE(host_.requests().deliver_answer(context, request, AnswerDelivery::Everyone));
    EXPECT_EQ(one->answers().size(), 1u);
    EXPECT_EQ(two->answers().size(), 2u);
    Context other;
    other.set_subscription_id(9);
    // The context has subscription id 9 and not the 0 used so far. The answer goes out all the
    // same, which raises one's count to 2, and only the return value reports the mismatch.
    EXPECT_FALSE(host_.requests().deliver_answer(other, request, AnswerDelivery::Everyone));
    EXPECT_EQ(one->answers().size(), 2u);

    // A connection that no longer takes answers leaves the request.
    two->set_closing(true);
    // Dropping a closing connection is part of a normal delivery, so the result stays true; the
    // snapshot below shows that socket 2 has left the entry.
    EXPECT_TRUE(host_.requests().deliver_answer(context, request, AnswerDelivery::Everyone));
    auto const entry = host_.sessions().snapshot_request(request->request_hash);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->clients.contains(2));

    // In a stopping host deliver_answer reports false, even with the context that was accepted
    // before.
    host_.exchange_state(HostState::Stopping);
    EXPECT_FALSE(host_.requests().deliver_answer(context, request, AnswerDelivery::Everyone));
}

// The check of the session happens at delivery: registration accepts the request although the
// session has already run out.
TEST_F(RequestEntry, a_connection_whose_session_timed_out_gets_the_time_out_and_not_the_answer) {
    SessionData record;
    record.user_name = "anna";
    record.auth_domain = "Dom";
    // A time far in the past, so the session has expired by the time of the delivery without the
    // test having to wait.
    record.expires = Timestamp(1);
    ASSERT_EQ(host_.sessions().add_session("old", record), ErrorValue::SUCCESS);
    auto const connection = std::make_shared<FakeWebConnection>(3, "127.0.0.1", "old");
    auto const request = make_request({{"Dom", {"Read"}}}, RequestData::kReadWrite, 30);
    ASSERT_EQ(host_.sessions().register_request(connection, request), ErrorValue::SUCCESS);
    host_.requests().deliver_answer(Context(), request, AnswerDelivery::Everyone);
    auto const answers = connection->answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request->error_code, ErrorValue::SESSION_TIMEOUT);
    // The time-out is sent in a request object of its own, so the answer delivered here is not the
    // request that ran.
    EXPECT_NE(answers[0].request, request);
}

// Fills the three places that know a connection, the client count per address, the sockets and the
// request's clients, and checks that a single call clears them all.
TEST_F(RequestEntry, the_end_of_a_connection_removes_its_socket_its_requests_and_its_client_entry) {
    auto const connection = std::make_shared<FakeWebConnection>(4, "10.5.5.5", "sid");
    // Admission raises the count for the connection's address, and the end of the connection has
    // to take it back to 0.
    ASSERT_EQ(host_.requests().admit_client(connection), ErrorValue::SUCCESS);
    auto const request = make_request({{"Dom", {"Read"}}}, RequestData::kSubscription, 40);
    ASSERT_EQ(host_.requests().execute_request(connection, request, host_.threading()), ErrorValue::SUCCESS);
    ASSERT_EQ(host_.connected_sessions().connection_count("10.5.5.5"), 1u);

    EXPECT_EQ(host_.requests().request_dequeue_command(connection), ErrorValue::SUCCESS);
    EXPECT_FALSE(host_.sessions().has_socket(4));
    EXPECT_EQ(host_.connected_sessions().connection_count("10.5.5.5"), 0u);
    auto const entry = host_.sessions().snapshot_request(request->request_hash);
    // The entry may have gone with its last client or may still be there without it; both are
    // accepted, as long as socket 4 is no longer among the clients.
    EXPECT_TRUE(!entry || !entry->clients.contains(4));
    // A second end finds nothing left.
    EXPECT_EQ(host_.requests().request_dequeue_command(connection), ErrorValue::INVALID_PARAMETER);
}

}  // namespace
}  // namespace OrvixSrv
