// The built-in administrator's first password against a real host whose administrator has none yet: which
// requests may set it, what the user management's answer does to the request, and what becomes of the
// sender's session once the password is stored. The user management is a stand-in runner that answers
// AddUser as told and stores the account's PASSWORD and SALT when it succeeds.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_web_connection.h"
#include "host/exec_runner.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::FakeWebConnection;
using Testing::json_value;
using Testing::no_signing_key;

// Sends AddUser requests and bare command groups through a running host's request handling and
// checks who may set the first password. The fixture gives the host an empty user list, one guest
// session and an exec runner of the test's own, which counts its runs, notes the user and group
// flags it ran under and, if told to, writes the account into the configuration. Each test then
// compares the result the sender gets, the number of runs or the state flags, and often the user
// stored for the session. The stored password lasts from case to case, so a case that writes it
// comes last or the loop resets the configuration first.
constexpr char kAdministrator[] = "OrvixUserManagement::__SystemAdministrator";
constexpr char kGuest[] = "OrvixUserManagement::__SystemGuest";
constexpr char kCaller[] = "caller-session";
constexpr char kPolicyText[] = "The password is too short";

// Picked before a request is sent. StoresNothing has no branch in run_exec: the commands go back
// untouched and the run still reports success.
enum class Answer {
    Stores,         // success, with PASSWORD and SALT written
    Refuses,        // the user management's own refusal, with its reason
    StoresNothing,  // success, but the account still has no password
};

// What the user management does with the commands it is handed, and what it saw of them.
class StandInUserManagement final : public IExecRunner {
public:
    explicit StandInUserManagement(ExtHost& host) : host_(host) {}

    // Works on the commands in the request's first group and hands them back through the group
    // argument by the swap at the end. It returns SUCCESS even when it refuses, because the
    // refusal travels in the command's own result and reason. The request must hold at least one
    // group.
    ErrorValue run_exec(Context& context, std::shared_ptr<RequestData> const& request, CommandGroup& group,
                        std::chrono::milliseconds) override {
        CommandGroup& own = request->command_groups.begin()->second;
        ++runs;
        user = context.session().user();
        // Taken before the swap, since afterwards this name refers to what the caller's group
        // held.
        group_flags = own.mapper()->state_flags();
        for (std::size_t i = 0; i < own.size(); ++i) {
            if (answer == Answer::Refuses) {
                // The refusal case expects this pair to reach the sender as ErrorValue::EXTENSION,
                // with the reason as the answer's text.
                own[i]->set_extension_result(7);
                own[i]->set_reason(kPolicyText);
            } else if (answer == Answer::Stores) {
                // The account must be in the configuration before the run returns. The
                // StoresNothing case shows why: the run succeeds there, yet the sender gets
                // INITIALIZE_PASSWORD, so the command's success alone is not enough.
                set_user_management(R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": false,
                    "USERS": {"__SystemAdministrator": {"PASSWORD": "hash", "SALT": "salt"}}})");
            }
        }
        group.swap(own);
        return ErrorValue::SUCCESS;
    }
    void post_exec(Context const&, std::shared_ptr<RequestData>, CommandGroup*, IAsyncExecCallback*,
                   std::optional<double>) override {}

    // Replaces the whole "default" configuration, so users written by an earlier call are gone.
    // The last test relies on this to take the password away again between its cases.
    void set_user_management(char const* json) {
        DomainStore::WriteGuard guard(host_.config_handler().find_domain_config("OrvixUserManagement"));
        // The same value is assigned on both sides of the publish: pass 0 writes and publishes,
        // pass 1 writes once more through the guard as it stands after that.
        for (int pass = 0; pass < 2; ++pass) {
            guard->configurations["default"] = json_value(json);
            if (pass == 0) guard.publish();
        }
    }

    Answer answer = Answer::Stores;
    // Never reset here. Tests that reuse the runner set it to 0 before the request whose runs they
    // count.
    int runs = 0;
    // Overwritten by each run and left as they were when nothing runs, so user and group_flags
    // mean something only after a case that did run.
    std::string user;
    uint32_t group_flags = 0;

private:
    ExtHost& host_;
};

class FirstPassword : public ::testing::Test {
protected:
    // A failed assertion in here makes gtest skip the test body but still call TearDown, so no
    // test works on a host that did not initialize.
    void SetUp() override {
        ResultPair const initialized = host_.lifecycle().initialize_host();
        ASSERT_EQ(initialized.result(), ErrorValue::SUCCESS) << initialized.text();
        host_.exchange_state(HostState::Running);
        // Groups belong to the server's domain and accounts to OrvixUserManagement. The
        // administrator is thus a member of an enabled group before its account exists.
        Testing::seed_domain(host_, "OrvixSrv", server_schema_key("orvix:server"), Testing::kOpenSchema,
                             R"({"REQUIREAUTH": 2, "USERGROUPS": {"__SystemAdministrators": {"ENABLED": true}},
                                 "USERGROUPUSERS": {"OrvixUserManagement": {"__SystemAdministrator":
                                     {"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]}}}})");
        // The exclusion is switched off because it is on by default and would let a remote sender
        // pass the password check with SUCCESS. The requests of preprocess are remote and would
        // then never meet INITIALIZE_PASSWORD.
        runner_->set_user_management(R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": false, "USERS": {}})");
        host_.requests().set_exec_runner(runner_);
        // No request carries a login, so a change of the session's user cannot come from this
        // step.
        host_.requests().set_login_step(
            [](RequestData&, Session&, SessionData&) -> ResultPair { return ErrorValue::NO_LOGIN_DATA; });
        SessionData guest;
        guest.user_name = "__SystemGuest";
        guest.auth_domain = "OrvixUserManagement";
        // The id is the link between this record and the Session objects that the helpers build
        // anew with the same id.
        ASSERT_EQ(host_.sessions().add_session(kCaller, guest), ErrorValue::SUCCESS);
    }
    // Stops the host's threads while host_ and runner_ still exist; the fixture's members are
    // destroyed only after this.
    void TearDown() override { host_.threading().stop(5000, false); }

    // A request of the one command from a remote client's guest session.
    std::shared_ptr<RequestData> request_of(char const* symbol, char const* write,
                                            char const* domain = "OrvixUserManagement") {
        auto request = RequestData::create();
        request->id = 1;
        request->request_type = RequestData::kReadWrite;
        CommandGroup& group = request->command_groups[domain];
        group.set_domain(domain);
        Command& command = group.emplace(symbol);
        // Taken from the parameter and not from the symbol's prefix, which lets a test pair the
        // AddUser symbol with the domain "Dom".
        command.mapper()->set_domain(domain);
        command.set_write_value(json_value(write));
        return request;
    }

    // The Session is new on each call and carries only the id and the remote endpoint. What lasts
    // from one call to the next is the record the host keeps under that id.
    ResultPair preprocess(std::shared_ptr<RequestData> const& request) {
        Session session;
        session.set_id(kCaller);
        session.set_endpoint_info(EndpointInfo::Remote);
        auto const connection = std::make_shared<FakeWebConnection>(1, "10.1.1.1", kCaller);
        ResultPair out;
        return host_.requests().preprocess_request(out, connection, request, session);
    }

    // Reads the user back from the host's session store, not from the Session that was sent. The
    // guest record made in SetUp reads as kGuest, its domain and user name joined by "::".
    std::string caller_user() {
        Session session;
        session.set_id(kCaller);
        SessionData record;
        EXPECT_EQ(host_.sessions().get_session_data(session, record), ErrorValue::SUCCESS);
        return record.qualified_user_name();
    }

    // Must stay above runner_, whose initializer takes a reference to it.
    ExtHost host_{&no_signing_key};
    std::shared_ptr<StandInUserManagement> runner_ = std::make_shared<StandInUserManagement>(host_);
};

TEST_F(FirstPassword, only_the_administrators_own_add_user_runs_and_its_sender_becomes_the_administrator) {
    struct Case {
        char const* what;
        char const* symbol;
        char const* write;
        Answer answer;
        ErrorValue expected;
        char const* text;
        bool runs;
        char const* user_after;
    };
    // The order matters: only the last case both runs and stores, so the six before it all meet an
    // account without a password. The first four also have Answer::Stores, so a request let
    // through by mistake would show in the run count.
    std::vector<Case> const cases = {
        {"another user's creation", "OrvixUserManagement.AddUser", R"({"userName": "bob", "password": "pw"})",
         Answer::Stores, ErrorValue::INITIALIZE_PASSWORD, "", false, kGuest},
        {"the administrator's name with its domain in front", "OrvixUserManagement.AddUser",
         R"({"userName": "OrvixUserManagement::__SystemAdministrator", "password": "pw"})", Answer::Stores,
         ErrorValue::INITIALIZE_PASSWORD, "", false, kGuest},
        {"a user name that is no text", "OrvixUserManagement.AddUser", R"({"userName": 5, "password": "pw"})",
         Answer::Stores, ErrorValue::INITIALIZE_PASSWORD, "", false, kGuest},
        {"another command of the user management", "OrvixUserManagement.ListUsers",
         R"({"userName": "__SystemAdministrator"})", Answer::Stores, ErrorValue::INITIALIZE_PASSWORD, "", false,
         kGuest},
        {"the user management refuses the password", "OrvixUserManagement.AddUser",
         R"({"userName": "__SystemAdministrator", "password": "pw"})", Answer::Refuses, ErrorValue::EXTENSION,
         kPolicyText, true, kGuest},
        {"an answer of success that stored no password", "OrvixUserManagement.AddUser",
         R"({"userName": "__SystemAdministrator", "password": "pw"})", Answer::StoresNothing,
         ErrorValue::INITIALIZE_PASSWORD, "", true, kGuest},
        {"the administrator's first password", "OrvixUserManagement.AddUser",
         R"({"userName": "__SystemAdministrator", "password": "pw"})", Answer::Stores, ErrorValue::SUCCESS, "", true,
         kAdministrator},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        runner_->answer = c.answer;
        runner_->runs = 0;
        auto const request = request_of(c.symbol, c.write);
        ResultPair const answer = preprocess(request);
        EXPECT_EQ(answer.result(), c.expected);
        EXPECT_STREQ(answer.text(), c.text);
        EXPECT_EQ(runner_->runs, c.runs ? 1 : 0);
        EXPECT_EQ(caller_user(), c.user_after);
        // False for the first six cases and true after the last: remote endpoints are let in only
        // once the password is stored.
        EXPECT_EQ(host_.config_handler().remote_endpoints_allowed(), c.expected == ErrorValue::SUCCESS);
        if (!c.runs) continue;
        // Run with the server's rights, marked as the password's initialisation; the request's own run then
        // passes the answered command over.
        EXPECT_EQ(runner_->user, kAdministrator);
        EXPECT_NE(runner_->group_flags & static_cast<uint32_t>(CommandGroupFlag::AdminInit), 0u);
        Command const& command = *request->command_groups["OrvixUserManagement"][0];
        EXPECT_NE(command.mapper()->state_flags() & static_cast<uint32_t>(CommandStateFlag::Skip), 0u);
    }

    // Once the account has its password the command takes the ordinary path, with the sender's own rights.
    runner_->runs = 0;
    // A new id is needed because kCaller's session belongs to the administrator by now.
    Session stranger;
    stranger.set_id("stranger");
    stranger.set_endpoint_info(EndpointInfo::Remote);
    auto const request = request_of("OrvixUserManagement.AddUser", R"({"userName": "__SystemAdministrator"})");
    ResultPair out;
    host_.requests().preprocess_request(out, std::make_shared<FakeWebConnection>(2, "10.1.1.2"), request, stranger);
    EXPECT_EQ(runner_->runs, 0);
    Command const& command = *request->command_groups["OrvixUserManagement"][0];
    // Without the Skip flag the command is left for the request's own run.
    EXPECT_EQ(command.mapper()->state_flags() & static_cast<uint32_t>(CommandStateFlag::Skip), 0u);
}

// Symbol and value are those of the succeeding case above and only the domain differs, so the
// symbol's text alone does not open the way.
TEST_F(FirstPassword, a_symbol_of_that_name_mapped_to_another_domain_sets_nothing) {
    auto const request =
        request_of("OrvixUserManagement.AddUser", R"({"userName": "__SystemAdministrator", "password": "pw"})", "Dom");
    EXPECT_EQ(preprocess(request).result(), ErrorValue::INITIALIZE_PASSWORD);
    EXPECT_EQ(runner_->runs, 0);
    EXPECT_EQ(caller_user(), kGuest);
}

// Calls the check directly with a bare group, without preprocess_request. "bob" has to come first,
// because the second case stores the password and ends the state under test.
TEST_F(FirstPassword, an_extensions_own_add_user_of_another_user_is_refused_while_there_is_no_password) {
    Context context("Lua");
    Session session;
    session.set_id(kCaller);
    context.set_session(session);
    struct Case {
        char const* user;
        ErrorValue expected;
        char const* user_after;
    } const cases[] = {
        {"bob", ErrorValue::INITIALIZE_PASSWORD, kGuest},
        {"__SystemAdministrator", ErrorValue::SUCCESS, kAdministrator},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.user);
        CommandGroup group("OrvixUserManagement");
        group.emplace("OrvixUserManagement.AddUser")
            .set_write_value(json_value(std::string(R"({"userName": ")") + c.user + R"(", "password": "pw"})"));
        EXPECT_EQ(host_.requests().check_exec_admin_password(context, &group), c.expected);
        EXPECT_EQ(caller_user(), c.user_after);
    }
}

// Puts each situation to both entry points, which must agree. INITIALIZE_PASSWORD for the question
// means the AddUser runs and succeeds, RESTART_REQUIRED means it is refused with the same result,
// and SUCCESS means it passes the check without a run here.
TEST_F(FirstPassword, the_login_pages_question_gets_what_the_administrators_add_user_meets) {
    struct Case {
        char const* what;
        EndpointInfo endpoint;
        bool excluded;  // EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT, true by default
        // Seconds since the start. The window includes its end: at 300 the password can still be
        // set, at 301 a restart is required.
        int64_t uptime;
        bool has_password;
        ErrorValue state;  // the page's question and the AddUser's refusal
        bool runs;
    };
    // With the exclusion on, a remote sender gets SUCCESS at 0 and at 301 seconds alike, while a
    // local one is still held to the window.
    Case const cases[] = {
        {"local, by default, after the start", EndpointInfo::Local, true, 0, false, ErrorValue::INITIALIZE_PASSWORD,
         true},
        {"local, at the window's end", EndpointInfo::Local, true, 300, false, ErrorValue::INITIALIZE_PASSWORD, true},
        {"local, by default, past the window", EndpointInfo::Local, true, 301, false, ErrorValue::RESTART_REQUIRED,
         false},
        {"local, the administrator has its password", EndpointInfo::Local, true, 0, true, ErrorValue::SUCCESS, false},
        {"remote, by default", EndpointInfo::Remote, true, 0, false, ErrorValue::SUCCESS, false},
        {"remote, by default, past the window", EndpointInfo::Remote, true, 301, false, ErrorValue::SUCCESS, false},
        {"remote, without the exclusion", EndpointInfo::Remote, false, 0, false, ErrorValue::INITIALIZE_PASSWORD, true},
        {"remote, without the exclusion, past the window", EndpointInfo::Remote, false, 301, false,
         ErrorValue::RESTART_REQUIRED, false},
    };
    int number = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A session of its own for each case, since a successful AddUser turns the sender's
        // session into the administrator's and the next case needs a guest.
        std::string const id = "page-session-" + std::to_string(++number);
        SessionData guest;
        guest.user_name = "__SystemGuest";
        guest.auth_domain = "OrvixUserManagement";
        ASSERT_EQ(host_.sessions().add_session(id, guest), ErrorValue::SUCCESS);
        // For the first case this gives {"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": true,
        // "USERS": {}}; the last brace of either ending closes the outer object.
        std::string const users =
            std::string(R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": )") + (c.excluded ? "true" : "false") +
            R"(, "USERS": )" +
            (c.has_password ? R"({"__SystemAdministrator": {"PASSWORD": "hash", "SALT": "salt"}}})" : "{}}");
        // Also removes the password that the run of an earlier case stored.
        runner_->set_user_management(users.c_str());
        runner_->answer = Answer::Stores;
        runner_->runs = 0;
        // Sets the uptime directly, so the window's end is tested without waiting for it.
        host_.set_running_for(std::chrono::seconds(c.uptime));
        Session session;
        session.set_id(id.c_str());
        session.set_endpoint_info(c.endpoint);

        // The login page asks with an empty group, as check_init_password does.
        Context context("OrvixLua");
        context.set_session(session);
        CommandGroup question;
        EXPECT_EQ(host_.requests().check_exec_admin_password(context, &question), c.state);
        // The state is reported twice, as the return value and as the group's result, and both
        // must match.
        EXPECT_EQ(static_cast<ErrorValue>(question.result()), c.state);

        auto const request =
            request_of("OrvixUserManagement.AddUser", R"({"userName": "__SystemAdministrator", "password": "pw"})");
        auto const connection = std::make_shared<FakeWebConnection>(3, "10.1.1.3", id.c_str());
        ResultPair out;
        ResultPair const answer = host_.requests().preprocess_request(out, connection, request, session);
        EXPECT_EQ(runner_->runs, c.runs ? 1 : 0);
        if (c.runs) {
            EXPECT_EQ(answer.result(), ErrorValue::SUCCESS) << answer.text();
        } else if (c.state == ErrorValue::RESTART_REQUIRED) {
            // Refused, and told how the password can still be set.
            EXPECT_EQ(answer.result(), ErrorValue::RESTART_REQUIRED);
            EXPECT_NE(std::string(answer.text()).find("--initializeAdminPassword"), std::string::npos);
            EXPECT_NE(std::string(answer.text()).find("/Login within 300 seconds"), std::string::npos);
        } else {
            // Past the password's check, on the ordinary path, where the user management's own rule decides.
            EXPECT_NE(answer.result(), ErrorValue::INITIALIZE_PASSWORD);
            EXPECT_NE(answer.result(), ErrorValue::RESTART_REQUIRED);
            Command const& command = *request->command_groups["OrvixUserManagement"][0];
            EXPECT_EQ(command.mapper()->state_flags() & static_cast<uint32_t>(CommandStateFlag::Skip), 0u);
        }
    }
    // The last case left the uptime at 301 seconds; it goes back to 0 before the host is stopped.
    host_.set_running_for(std::chrono::seconds(0));
}

}  // namespace
}  // namespace OrvixSrv
