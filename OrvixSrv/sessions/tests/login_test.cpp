// Login and logout against a fake authentication listener, on a lockout table whose clock the tests move.

#include "sessions/login.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "json_values.h"
#include "requests/request_data.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::FakeSessionHost;
using Testing::json_text;
using Testing::json_value;
using Testing::recording_ext_host;

// The address stands in the session record, in the lockout key "ip:" plus this text, and in the
// client member of the summed log entries. It comes from a range reserved for documentation.
constexpr char kClientIp[] = "192.0.2.7";

// One client with a session bound as a request binds it, logging in through the listener of "Dom".
struct LoginEnv {
    // Sets up what a plain login needs: a default domain, so that "anna" becomes "Dom::anna", a
    // listener for that domain, and an enabled group for each user who logs in. The listener
    // captures this, so an environment must not be copied or moved.
    LoginEnv() {
        recording_ext_host().clear();
        config("DEFAULTAUTHEXTENSION", Value("Dom"));
        host.auth["Dom"] = {AuthListenerCall{
            [this](Context const& context, Value& credentials) { return listen(context, credentials); }}};
        host.groups["Dom::anna"] = {"Operators"};
        host.groups["Dom::__SystemAdministrator"] = {"__SystemAdministrators"};
        host.user_groups["Operators"] = true;
        host.user_groups["__SystemAdministrators"] = true;
        // Comes last so that the session is bound against a host that is already set up.
        bind(EndpointInfo::Local);
    }
    // The settings live in the shared recording host and would otherwise reach the next test, for
    // example a provider configuration or a permission for remote administrators.
    ~LoginEnv() {
        std::lock_guard const lock(recording_ext_host().mutex);
        recording_ext_host().config.clear();
    }
    // Writes to the shared host under its lock. Setting a key again replaces its value, which
    // tests use to switch a setting off between two logins.
    static void config(std::string const& key, Value value) {
        std::lock_guard const lock(recording_ext_host().mutex);
        recording_ext_host().config[key] = std::move(value);
    }

    // A fresh guest session of the client, as the binding of its first request makes it.
    void bind(EndpointInfo where) {
        // Session and record are replaced as a pair, and the address is filled in before the
        // binding so that the stored record carries it. A session bound earlier is left to the
        // manager.
        session = Session();
        session.set_endpoint_info(where);
        data = SessionData();
        data.client.client_ip = kClientIp;
        manager.bind_session(session, data);
    }

    // Plays the domain's authentication. The credentials are recorded before anything else, so
    // calls.size() tells whether a login got as far as the listener, even when forced_result
    // decides the answer.
    ErrorValue listen(Context const& context, Value& credentials) {
        calls.push_back(Value(ConstValueRef(credentials)));
        domains.emplace_back(context.domain());
        if (forced_result) return *forced_result;
        std::string const user = ConstValueRef(credentials)["userName"].get_string();
        auto const known = passwords.find(user);
        bool const right =
            known != passwords.end() && known->second == ConstValueRef(credentials)["password"].get_string();
        // Additions are made only for a right password, straight in the credentials value the
        // login passed in; that is how an extension hands back a replacement name, groups or
        // forced set-ups.
        if (right && answer) answer(credentials);
        // As the user management answers: an unknown name has a code of its own.
        if (known == passwords.end()) return ErrorValue::AUTH_USER_NOT_FOUND;
        return right ? ErrorValue::SUCCESS : ErrorValue::AUTH_FAILED;
    }

    // A request whose server group holds `before` (command names) and then the Login (or "__ConfirmRequest")
    // with the options.
    std::shared_ptr<RequestData> request_with(std::string const& options, char const* name = "Login",
                                              std::vector<char const*> const& before = {}) {
        // The command under test always goes in last, which login_command depends on.
        auto request = RequestData::create();
        CommandGroup& group = request->command_groups["OrvixSrv"];
        for (char const* other : before) group.emplace(other);
        group.emplace(name).set_write_value(json_value(options));
        return request;
    }
    // Returns the last command of the server group, the place request_with gives the login. The
    // group must hold a command: with none, size() - 1 would wrap around.
    Command& login_command(RequestData& request) {
        CommandGroup& group = request.command_groups["OrvixSrv"];
        return *group[group.size() - 1];
    }
    // Goes through the whole login step, which updates session and data in place. The request is
    // kept in last so that a test can read the answer, result and reason from its command.
    ErrorValue log_in(std::string const& options, char const* name = "Login") {
        last = request_with(options, name);
        return service.login_from_request(session, *last, data);
    }
    ErrorValue log_in_anna(char const* password = "pw") {
        return log_in(std::string(R"({"userName": "anna", "password": ")") + password + R"("})");
    }

    // The order of these members is their order of construction: the manager takes the host, and
    // the service takes manager, host and lockout table by reference, so each must exist before
    // its user.
    FakeSessionHost host;
    SessionManager manager{host};
    // The lockout table reads this value through the lambda at each use, so adding to it moves the
    // blocks on. Summing of log entries runs on the host's separate flood_clock_ms.
    int64_t seconds = 5000;
    LoginLockoutTable lockout{[this] { return seconds; }};
    LoginService service{manager, host, lockout};
    std::map<std::string, std::string> passwords{{"anna", "pw"}, {"bob", "b"}, {"__SystemAdministrator", "admin"}};
    // Members the listener adds to the credentials of a right password.
    std::function<void(Value&)> answer;
    // While set, replaces the answer of the password check for each call.
    std::optional<ErrorValue> forced_result;
    std::vector<Value> calls;
    std::vector<std::string> domains;
    Session session;
    SessionData data;
    std::shared_ptr<RequestData> last;
};

// Tests of a single client use the inherited members. Table tests create a LoginEnv for each row
// instead; its constructor clears the shared recordings and its destructor the shared settings, so
// the fixture's own members should not be used for a login after such a loop.
class Login : public ::testing::Test, public LoginEnv {};

TEST_F(Login, the_login_step_finds_its_command_and_answers_the_new_session_id) {
    // Copied into a string because the login gives the session a new id, and the old one is still
    // needed to check that its record is gone.
    std::string const guest_id = session.id();
    ASSERT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    // The answer is read from the command in the request, not from a return value, since that is
    // where a client gets its new id.
    Command& command = login_command(*last);
    std::string const id = command.read_value().get_string();
    EXPECT_EQ(id.size(), 128u);
    EXPECT_EQ(id, session.id());
    EXPECT_NE(id, guest_id);
    EXPECT_STREQ(session.user(), "Dom::anna");
    // The command loop passes the answered command over.
    EXPECT_NE(command.mapper()->state_flags() & 0x8, 0u);
    EXPECT_FALSE(last->logout_after_answer);
    // The guest's id is over; the new one is stored under the user, and the session listeners hear of it.
    EXPECT_FALSE(manager.session_exists(guest_id));
    SessionData stored;
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    EXPECT_EQ(stored.qualified_user_name(), "Dom::anna");
    EXPECT_EQ(host.events_of(SessionEvent::Login), 1);
    auto const logged = recording_ext_host().named("LOGIN_LOG");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(json_text(logged[0].parameters), R"({"persistPreviousSession":false,"userName":"Dom::anna"})");
    // The listener got the name part, the password and the id the session got.
    ASSERT_EQ(calls.size(), 1u);
    // The id in the credentials equals the final session id, so it was chosen before the listener
    // was asked, not after its answer.
    EXPECT_EQ(json_text(calls[0]),
              std::string(R"({"newSessionId":")") + id + R"(","password":"pw","userName":"anna"})");
    // The listener runs under the domain of the user, while the log entries are written under the
    // server's own.
    EXPECT_EQ(domains, std::vector<std::string>{"Dom"});
}

// With persistPreviousSession the login serves a single request: the earlier session has to
// survive, and the request must be marked for a logout after its answer.
TEST_F(Login, a_login_kept_for_the_request_answers_only_the_start_of_its_id) {
    std::string const guest_id = session.id();
    ASSERT_EQ(log_in(R"({"userName": "Dom::anna", "password": "pw", "persistPreviousSession": true,
                         "persistent": true})"),
              ErrorValue::SUCCESS);
    // The client must not be able to carry on with this session, so it sees the first 8 characters
    // and three dots instead of all 128.
    std::string const answered = login_command(*last).read_value().get_string();
    EXPECT_EQ(answered, std::string(session.id()).substr(0, 8) + "...");
    EXPECT_TRUE(last->logout_after_answer);
    // The previous session stays, and the record remembers it; "persistent" does not apply.
    EXPECT_TRUE(manager.session_exists(guest_id));
    SessionData stored;
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    ASSERT_TRUE(stored.previous_session.has_value());
    // The record keeps a pair, and its second part is the id to go back to.
    EXPECT_EQ(stored.previous_session->second, guest_id);
    EXPECT_FALSE(stored.persistent);
    // The kept copy of the login names the qualified user and no password.
    EXPECT_EQ(json_text(ConstValueRef(last->reauthentication)["writeValue"]),
              R"({"password":"","persistPreviousSession":true,"persistent":true,"userName":"Dom::anna"})");
    EXPECT_STREQ(ConstValueRef(last->reauthentication)["symbol"].get_string(), "Login");

    // Its request's end gives the connection's previous session back.
    Session one_request = session;
    // The true asks for the return to the previous session, and the null means that no Logout
    // command is waiting for an answer.
    ASSERT_EQ(service.logout(one_request, true, nullptr), ErrorValue::SUCCESS);
    EXPECT_EQ(std::string(one_request.id()), guest_id);
    EXPECT_FALSE(manager.session_exists(session.id()));
    EXPECT_TRUE(manager.session_exists(guest_id));
}

// Each row runs one refused login and names the single log entry it should leave, or nullptr when
// it should leave none of the three.
TEST_F(Login, login_step_refusals) {
    struct Case {
        char const* what;
        std::function<ErrorValue(LoginEnv&)> run;
        ErrorValue result;
        char const* log;
    };
    // The first two rows send equivalent requests and differ in the session alone: a bound guest
    // just has no login data, while an empty user name makes the session invalid and is logged.
    // The later rows fail in the options, at the password, and in finding a usable listener.
    Case const cases[] = {
        {"no server group, a session with a user",
         [](LoginEnv& t) {
             auto request = RequestData::create();
             request->command_groups["Dom"].emplace("Read");
             return t.service.login_from_request(t.session, *request, t.data);
         },
         ErrorValue::NO_LOGIN_DATA, nullptr},
        {"no server group, a session without a user",
         [](LoginEnv& t) {
             auto request = RequestData::create();
             t.data.user_name.clear();
             return t.service.login_from_request(t.session, *request, t.data);
         },
         ErrorValue::INVALID_SESSION, "AUTH_FAILED_INVALID_SESSION"},
        {"no Login in the server group",
         [](LoginEnv& t) {
             auto request = RequestData::create();
             request->command_groups["OrvixSrv"].emplace("ListDomains");
             return t.service.login_from_request(t.session, *request, t.data);
         },
         ErrorValue::NO_LOGIN_DATA, nullptr},
        {"no password", [](LoginEnv& t) { return t.log_in(R"({"userName": "anna"})"); }, ErrorValue::INVALID_PARAMETER,
         "AUTH_FAILED_INVALID_PARAMETER"},
        {"a user name that is no text", [](LoginEnv& t) { return t.log_in(R"({"userName": 7, "password": "pw"})"); },
         ErrorValue::INVALID_PARAMETER, "AUTH_FAILED_INVALID_PARAMETER"},
        {"a wrong password", [](LoginEnv& t) { return t.log_in_anna("nope"); }, ErrorValue::AUTH_FAILED, "AUTH_FAILED"},
        {"a domain without authentication listener",
         [](LoginEnv& t) { return t.log_in(R"({"userName": "Else::anna", "password": "pw"})"); }, ErrorValue::EXTENSION,
         "AUTH_FAILED"},
        {"a listener entry without its object",
         [](LoginEnv& t) {
             t.host.auth["Dom"] = {AuthListenerCall{}};
             return t.log_in_anna();
         },
         ErrorValue::AUTH_EXTENSION, "AUTH_FAILED"},
    };
    for (Case const& c : cases) {
        // A fresh environment clears the recordings, so the counts below belong to this row alone.
        LoginEnv env;
        std::string const before = env.session.id();
        EXPECT_EQ(c.run(env), c.result) << c.what;
        // A refused login without persistPreviousSession must leave the client on the id it came
        // with.
        EXPECT_EQ(std::string(env.session.id()), before) << c.what;
        for (char const* name : {"AUTH_FAILED", "AUTH_FAILED_INVALID_SESSION", "AUTH_FAILED_INVALID_PARAMETER"}) {
            // The string_view makes this a comparison of the text; comparing two char pointers
            // would depend on where the literals are stored.
            bool const expected = c.log != nullptr && std::string_view(name) == c.log;
            EXPECT_EQ(recording_ext_host().named(name).size(), expected ? 1u : 0u) << c.what << " " << name;
        }
        // Only log_in fills last. Rows that build their request themselves have no login command
        // whose result could be checked.
        if (env.last) {
            EXPECT_EQ(env.login_command(*env.last).server_result(), c.result) << c.what;
        }
        // A refusal of the request itself is no failed attempt.
        if (c.result == ErrorValue::INVALID_PARAMETER) {
            EXPECT_EQ(env.lockout.size(), 0u) << c.what;
        }
    }
}

// The login is found by its name: here it stands at index 2, behind two other commands, and is
// handled all the same.
TEST_F(Login, the_first_login_of_the_group_counts_wherever_it_stands) {
    last = request_with(R"({"userName": "anna", "password": "pw"})", "Login", {"ListDomains", "GetCurrentUser"});
    ASSERT_EQ(service.login_from_request(session, *last, data), ErrorValue::SUCCESS);
    EXPECT_STREQ(session.user(), "Dom::anna");
}

// Checks the entry member by member for a login with persistPreviousSession, the case in which
// even a failure changes the id of the running request.
TEST_F(Login, the_failed_attempt_entry_names_the_attempt) {
    std::string const id = session.id();
    ASSERT_EQ(log_in(R"({"userName": "anna", "password": "x", "persistPreviousSession": true})"),
              ErrorValue::AUTH_FAILED);
    auto const failed = recording_ext_host().named("AUTH_FAILED");
    ASSERT_EQ(failed.size(), 1u);
    // The attempt went to the listener of Dom, but the entry is written in the server's domain.
    EXPECT_EQ(failed[0].context_domain, "OrvixSrv");
    // The failed one-request login leaves the request a guest with a new id; the entry names it.
    std::string const guest = session.id();
    EXPECT_NE(guest, id);
    EXPECT_STREQ(session.user(), kGuestUser);
    // The id is cut to its first 8 characters, so the log cannot be used to take over the session,
    // and the name is the qualified one although the client sent "anna".
    EXPECT_EQ(json_text(failed[0].parameters),
              std::string(R"({"code":4099,"msg":"Authentication failed","persistPreviousSession":true,"sessionId":")") +
                  guest.substr(0, 8) + R"(...","userName":"Dom::anna"})");
    // Only the request became a guest; the session it arrived with is still stored for the
    // client's next request.
    EXPECT_TRUE(manager.session_exists(id));
}

// The client, the login pages (which call login) and the reviewer's check get one answer for both; only the
// log tells them apart, and the lockout counts both.
TEST_F(Login, an_unknown_name_is_answered_as_a_wrong_password) {
    struct Case {
        char const* user;
        int32_t logged_code;
        char const* logged_text;
    };
    // The logged codes are those the listener gives, 4099 for a wrong password and 4098 for an
    // unknown name, whereas the caller gets AUTH_FAILED for both.
    Case const cases[] = {
        {"anna", 4099, "Authentication failed"},
        {"nobody", 4098, "The specified user was not found"},
    };
    for (Case const& c : cases) {
        LoginEnv env;
        std::string const options = std::string(R"({"userName": ")") + c.user + R"(", "password": "nope"})";
        EXPECT_EQ(env.log_in(options), ErrorValue::AUTH_FAILED) << c.user;
        EXPECT_EQ(env.login_command(*env.last).server_result(), ErrorValue::AUTH_FAILED) << c.user;

        // The direct calls below take options already reduced by strip_login_options; an empty
        // object stands for a client that sent nothing extra.
        Value const none = json_value("{}");
        Value const stripped = strip_login_options(ConstValueRef(none));
        LoginOutcome outcome;
        // One log interval apart, so that each path's failure is the first of its client and code.
        *env.host.flood_clock_ms += 1000;
        EXPECT_EQ(
            env.service.login(env.session, *env.last, c.user, "nope", false, env.data, outcome, stripped, false, false),
            ErrorValue::AUTH_FAILED)
            << c.user;
        // The reviewer's check, as the reauthentication makes it.
        *env.host.flood_clock_ms += 1000;
        // The check runs on a copy of the session and an empty record, so the session and record
        // of the client stay out of it.
        Session reviewing = env.session;
        SessionData reviewer;
        LoginOutcome checked{reviewing.id()};
        EXPECT_EQ(
            env.service.login(reviewing, *env.last, c.user, "nope", false, reviewer, checked, stripped, true, true),
            ErrorValue::AUTH_FAILED)
            << c.user;

        auto const failed = recording_ext_host().named("AUTH_FAILED");
        // One entry for each of the three ways in: the login command, the direct call and the
        // check of the reviewer. Without the clock steps the later ones would be held back for a
        // summary.
        ASSERT_EQ(failed.size(), 3u) << c.user;
        for (auto const& entry : failed) {
            ConstValueRef const parameters(entry.parameters);
            EXPECT_EQ(parameters["code"].get_int32(), c.logged_code) << c.user;
            EXPECT_EQ(std::string(parameters["msg"].get_string()), c.logged_text) << c.user;
        }
        // The lockout key is built from the qualified name, and an unknown name gets one just like
        // a known one.
        std::optional<LockoutRecord> const counted = env.lockout.find(std::string("user:Dom::") + c.user);
        ASSERT_TRUE(counted.has_value()) << c.user;
        // Three failures stay below the fourth, which would block, so each of the three attempts
        // was really answered by the listener.
        EXPECT_EQ(counted->failures, 3) << c.user;
    }
}

// A client guessing without pause: the first failure of each code is logged in full, with the code the log
// keeps; the others, the blocked attempts among them, are summed by the connection list for the client's
// address, which the login hands it.
TEST_F(Login, repeated_failures_of_a_client_are_logged_once_per_code_and_summed) {
    // The clock stands still for all six. anna fails at 1, 3, 4 and 6 and nobody at 2 and 5, so
    // neither name has four failures by the fourth attempt, but the shared address has.
    char const* const users[] = {"anna", "nobody", "anna", "anna", "nobody", "anna"};
    std::vector<ErrorValue> answered;
    for (char const* user : users) {
        answered.push_back(log_in(std::string(R"({"userName": ")") + user + R"(", "password": "x"})"));
    }
    // The fourth failure blocks the address: the fifth comes through on the block's mark, the sixth is not asked.
    EXPECT_EQ(answered,
              (std::vector<ErrorValue>{ErrorValue::AUTH_FAILED, ErrorValue::AUTH_FAILED, ErrorValue::AUTH_FAILED,
                                       ErrorValue::AUTH_FAILED, ErrorValue::AUTH_WAIT, ErrorValue::AUTH_WAIT}));
    std::vector<std::string> firsts;
    for (auto const& entry : recording_ext_host().named("AUTH_FAILED")) {
        ConstValueRef const parameters(entry.parameters);
        firsts.push_back(std::string(parameters["userName"].get_string()) + " " +
                         std::to_string(parameters["code"].get_int32()));
    }
    // Attempts 1 and 2 are the first of their codes and are logged at once. The blocked attempts 5
    // and 6 have no full entry at all.
    EXPECT_EQ(firsts, (std::vector<std::string>{"Dom::anna 4099", "Dom::nobody 4098"}));
    EXPECT_TRUE(recording_ext_host().named("MULTIPLE_AUTH_FAILED").empty());

    *host.flood_clock_ms += 1000;
    // Summaries are written by the flush, not by the failing login, and the clock has to pass the
    // log interval first.
    host.connected.flush_refusal_logs();
    std::vector<std::string> summaries;
    for (auto const& entry : recording_ext_host().named("MULTIPLE_AUTH_FAILED")) {
        summaries.push_back(json_text(entry.parameters));
    }
    // Attempts 3 and 4 repeat code 4099, giving count 2 with anna named once. Attempts 5 and 6
    // were blocked under code 2057, giving count 2 with both names in order of arrival. Code 4098
    // had no repeat and gets no summary; two full entries plus two times two make up the six
    // attempts.
    EXPECT_EQ(summaries,
              (std::vector<std::string>{
                  std::string(R"({"client":")") + kClientIp +
                      R"(","code":2057,"count":2,"msg":"Too many failed login attempts","userNames":"Dom::nobody, )"
                      R"(Dom::anna"})",
                  std::string(R"({"client":")") + kClientIp +
                      R"(","code":4099,"count":2,"msg":"Authentication failed","userNames":"Dom::anna"})"}));
}

// A Login without a password is as cheap to send without pause: its entry is summed the same way.
TEST_F(Login, repeated_logins_without_a_password_are_logged_once_and_summed) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log_in(R"({"userName": "anna"})"), ErrorValue::INVALID_PARAMETER);
    // A missing user name is refused with the same code, so this attempt joins the same sum.
    EXPECT_EQ(log_in(R"({"password": "pw"})"), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(recording_ext_host().named("AUTH_FAILED_INVALID_PARAMETER").size(), 1u);
    *host.flood_clock_ms += 1000;
    host.connected.flush_refusal_logs();
    auto const summaries = recording_ext_host().named("MULTIPLE_AUTH_FAILED");
    // Four refusals make one full entry and a count of 3. The last one had no name to add, so
    // userNames holds only "Dom::anna".
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(json_text(summaries[0].parameters),
              std::string(R"({"client":")") + kClientIp +
                  R"(","code":269,"count":3,"msg":"An invalid parameter was provided",)"
                  R"("userNames":"Dom::anna"})");
    // Not a guess at a password: the lockout counts none of them.
    EXPECT_EQ(lockout.size(), 0u);
}

// A name is the client's text, of any length, and may be a password typed into the wrong field; the password
// itself is never logged.
TEST_F(Login, failed_logins_log_their_names_cut_and_never_the_password) {
    // A text that occurs nowhere else, so finding it in an entry can only mean that the password
    // was logged.
    constexpr char kPassword[] = "Secret-Pw-917";
    std::string const long_name(300, 'n');
    // The name is qualified first and cut afterwards, so the five characters of "Dom::" count
    // towards the limit.
    std::string const cut = ("Dom::" + long_name).substr(0, ConnectedSessionList::kLoggedUserNameLength);
    // Three attempts are enough for both kinds of entry, one in full and two summed, and stay
    // below the fourth failure that would bring in the block's code.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log_in(R"({"userName": ")" + long_name + R"(", "password": ")" + kPassword + R"("})"),
                  ErrorValue::AUTH_FAILED);
    }
    *host.flood_clock_ms += 1000;
    host.connected.flush_refusal_logs();
    auto const firsts = recording_ext_host().named("AUTH_FAILED");
    auto const summaries = recording_ext_host().named("MULTIPLE_AUTH_FAILED");
    ASSERT_EQ(firsts.size(), 1u);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(ConstValueRef(firsts[0].parameters)["userName"].get_string(), cut);
    EXPECT_EQ(ConstValueRef(summaries[0].parameters)["userNames"].get_string(), cut);
    EXPECT_EQ(ConstValueRef(summaries[0].parameters)["count"].get_int32(), 2);
    // Looks through everything recorded, whatever its name, so an entry added to the login later
    // is covered as well.
    for (auto const& entry : recording_ext_host().entries) {
        EXPECT_EQ(json_text(entry.parameters).find(kPassword), std::string::npos) << entry.name;
    }
}

TEST_F(Login, a_refused_login_for_one_request_leaves_the_connection_its_session) {
    // The socket id ties the session to the connection registered below; through it a login can
    // move the connection to the new id.
    session.set_socket_id(7);
    auto const connection = std::make_shared<Testing::FakeConnection>(7, session.id());
    manager.register_socket(7, connection);
    ASSERT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    std::string const logged_in = session.id();
    // A normal login takes the connection along from the guest's id to the new one. This is the
    // state the refused login must not disturb.
    ASSERT_EQ(connection->session_id(), logged_in);

    EXPECT_EQ(log_in(R"({"userName": "anna", "password": "typo", "persistPreviousSession": true})"),
              ErrorValue::AUTH_FAILED);
    // The request is refused as a guest; the connection and the stored session stay anna's.
    EXPECT_STREQ(session.user(), kGuestUser);
    // Had the refused one-request login moved the connection as a normal one does, a typing error
    // would have logged the client out.
    EXPECT_EQ(connection->session_id(), logged_in);
    EXPECT_TRUE(manager.session_exists(logged_in));
    manager.clear_tables();
}

// A repeated login is recognised by the qualified name, so "anna" and "Dom::anna" count as the
// same user.
TEST_F(Login, logging_in_again_as_the_same_user) {
    ASSERT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    std::string const id = session.id();
    EXPECT_EQ(log_in_anna(), ErrorValue::ALREADY_LOGGED_IN);
    EXPECT_EQ(std::string(session.id()), id);
    // The refusal still tells the client the id it goes on with.
    EXPECT_EQ(login_command(*last).server_result(), ErrorValue::ALREADY_LOGGED_IN);
    EXPECT_EQ(json_text(login_command(*last).read_value()), "\"" + id + "\"");
    EXPECT_EQ(log_in(R"({"userName": "Dom::anna", "password": "pw"})"), ErrorValue::ALREADY_LOGGED_IN);
    EXPECT_EQ(json_text(login_command(*last).read_value()), "\"" + id + "\"");
    // Both repeats were answered without asking the listener, so the password they carry is not
    // checked.
    EXPECT_EQ(calls.size(), 1u);
    // Keeping the previous session logs in again.
    EXPECT_EQ(log_in(R"({"userName": "anna", "password": "pw", "persistPreviousSession": true})"), ErrorValue::SUCCESS);
    EXPECT_EQ(calls.size(), 2u);
}

// In the table a null session_user skips the check of the user, and login_user is compared only
// when the login succeeds.
TEST_F(Login, what_the_extension_answers_and_what_is_honoured) {
    struct Case {
        char const* what;
        char const* user;
        char const* answer;
        ErrorValue result;
        char const* session_user;
        char const* login_user;
        std::vector<std::string> forced;
    };
    // In the first row the session runs as Dom::bob while login_user_name keeps "anna", the name
    // that was typed. A replacement must be a bare, non-empty name, since the domain stays that of
    // the login. The administrator's row sends each addition at once, and the session shows none
    // of them.
    Case const cases[] = {
        {"another user name", "anna", R"({"replaceUserName": "bob"})", ErrorValue::SUCCESS, "Dom::bob", "anna", {}},
        {"an empty replacement", "anna", R"({"replaceUserName": ""})", ErrorValue::INVALID_PARAMETER, nullptr, "", {}},
        {"a replacement in its own domain",
         "anna",
         R"({"replaceUserName": "Dom::bob"})",
         ErrorValue::INVALID_PARAMETER,
         nullptr,
         "",
         {}},
        {"forced set-ups", "anna", R"({"forcePasswordChange": true, "forceTotpInit": true})", ErrorValue::SUCCESS,
         "Dom::anna", "", std::vector<std::string>{"password Dom::anna", "2fa Dom::anna"}},
        {"none of it for the administrator",
         "__SystemAdministrator",
         R"({"replaceUserName": "bob", "forcePasswordChange": true, "forceTotpInit": true,
             "replaceUserGroups": ["Operators"]})",
         ErrorValue::SUCCESS,
         "Dom::__SystemAdministrator",
         "",
         {}},
    };
    for (Case const& c : cases) {
        LoginEnv env;
        Value const extra = json_value(c.answer);
        // Copies the row's members into the credentials, overwriting any of the same name, as an
        // extension would add them to what it was given.
        env.answer = [&](Value& credentials) {
            for (auto const& [name, value] : ConstValueRef(extra).get_object().entries()) {
                credentials.get_object().insert_or_update(std::string(name), Value(value));
            }
        };
        // A replacement user needs an enabled group as well. Without one the login would try to
        // join him to the users or guests, which this environment does not have, and fail.
        env.host.groups["Dom::bob"] = {"Operators"};
        EXPECT_EQ(env.log_in(std::string(R"({"userName": ")") + c.user + R"(", "password": ")" + env.passwords[c.user] +
                             R"("})"),
                  c.result)
            << c.what;
        if (c.session_user != nullptr) {
            EXPECT_STREQ(env.session.user(), c.session_user) << c.what;
        }
        SessionData stored;
        // A refused login may still leave a readable record, that of the guest, so the stored
        // values are compared only for rows that succeed.
        if (env.manager.get_session_data(env.session, stored) == ErrorValue::SUCCESS &&
            c.result == ErrorValue::SUCCESS) {
            EXPECT_EQ(stored.login_user_name, c.login_user) << c.what;
            EXPECT_EQ(stored.force_password_change, !c.forced.empty()) << c.what;
            // No row that gets here has groups to add: the administrator's replaceUserGroups is
            // among what is ignored.
            EXPECT_TRUE(stored.groups.empty()) << c.what;
        }
        // The order is part of the check: the password change is requested before the second
        // factor.
        EXPECT_EQ(env.host.forced, c.forced) << c.what;
    }
}

// Only texts in the list become groups; the number 5 is dropped without failing the login.
TEST_F(Login, extra_groups_of_the_extension_join_the_session) {
    answer = [](Value& credentials) {
        credentials.get_object().insert_or_update("replaceUserGroups", json_value(R"(["Shift", 5, "Night"])"));
    };
    ASSERT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    SessionData stored;
    ASSERT_EQ(manager.get_session_data(session, stored), ErrorValue::SUCCESS);
    EXPECT_EQ(stored.groups, (std::set<std::string>{"Night", "Shift"}));
}

TEST_F(Login, the_administrator_from_another_machine_needs_the_setting) {
    // The constructor bound a local session, so a new one is needed to come from another machine.
    bind(EndpointInfo::Remote);
    EXPECT_EQ(log_in(R"({"userName": "__SystemAdministrator", "password": "admin"})"), ErrorValue::AUTH_DISABLED);
    // The refusal comes before the listener is asked, so a remote client learns nothing about
    // whether the password was right.
    EXPECT_TRUE(calls.empty());
    // The code is a locked account's too: the command's reason names the setting that lets it in.
    EXPECT_STREQ(login_command(*last).reason(), kRemoteAdministratorText);
    EXPECT_NE(std::string(kRemoteAdministratorText).find("ALLOW_REMOTE_ADMIN"), std::string::npos);
    // The setting is read at each login: the same session is accepted right after the change,
    // without a new binding.
    config("ALLOW_REMOTE_ADMIN", Value(true));
    EXPECT_EQ(log_in(R"({"userName": "__SystemAdministrator", "password": "admin"})"), ErrorValue::SUCCESS);
    // Any other user from another machine, and the administrator here, need no setting.
    config("ALLOW_REMOTE_ADMIN", Value(false));
    bind(EndpointInfo::Remote);
    EXPECT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    bind(EndpointInfo::Local);
    EXPECT_EQ(log_in(R"({"userName": "__SystemAdministrator", "password": "admin"})"), ErrorValue::SUCCESS);
}

TEST_F(Login, a_session_that_need_not_authenticate_succeeds_and_keeps_its_id) {
    // The constructor has already bound a session while authentication was required, so another
    // has to be bound after the switch.
    host.auth_required = false;
    bind(EndpointInfo::Local);
    std::string const id = session.id();
    // The password is wrong for anna, and the login succeeds because nobody checks it; the empty
    // calls below confirm that.
    ASSERT_EQ(log_in_anna("anything"), ErrorValue::SUCCESS);
    EXPECT_EQ(std::string(session.id()), id);
    EXPECT_EQ(std::string(login_command(*last).read_value().get_string()), id);
    EXPECT_TRUE(calls.empty());
}

// A listener asking for more, such as a second factor, has not refused the user, so the answer
// must neither reach the failure log nor bring the user closer to a block.
TEST_F(Login, a_login_that_wants_more_information_is_neither_logged_nor_counted) {
    forced_result = ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION;
    // Six rounds go past the four failures that would block, so counting them by mistake would
    // change the answer within the loop.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(log_in_anna(), ErrorValue::AUTH_INSUFFICIENT_LOGIN_INFORMATION) << i;
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_TRUE(recording_ext_host().named("AUTH_FAILED").empty());
    EXPECT_EQ(lockout.size(), 0u);
}

// The map gives each existing group and whether it is enabled, own lists the groups of anna, and
// added is what the login is expected to join her to.
TEST_F(Login, a_user_without_groups_joins_the_users_and_passes_their_enabled_check) {
    struct Case {
        char const* what;
        std::map<std::string, bool> groups;
        std::vector<std::string> own;
        ErrorValue result;
        std::vector<std::string> added;
    };
    // Joining happens only for a user with no group at all, users first and guests as the
    // fallback, and the enabled check follows it; disabled users are therefore joined and then
    // refused. With groups of her own one enabled group is enough, but "Off" is disabled,
    // "Missing" does not exist, and "Gone" is enabled without being hers.
    Case const cases[] = {
        {"joins the users",
         {{"__SystemUsers", true}, {"__SystemGuests", true}},
         {},
         ErrorValue::SUCCESS,
         {"Dom::anna __SystemUsers"}},
        {"the guests when there are no users",
         {{"__SystemGuests", true}},
         {},
         ErrorValue::SUCCESS,
         {"Dom::anna __SystemGuests"}},
        {"neither group", {}, {}, ErrorValue::AUTH_GROUP_NOT_FOUND, {}},
        {"joins disabled users and is refused",
         {{"__SystemUsers", false}},
         {},
         ErrorValue::AUTH_DISABLED,
         {"Dom::anna __SystemUsers"}},
        {"only disabled groups of its own",
         {{"Off", false}, {"Gone", true}},
         {"Off", "Missing"},
         ErrorValue::AUTH_DISABLED,
         {}},
        {"one enabled group of its own", {{"Off", false}, {"On", true}}, {"Off", "On"}, ErrorValue::SUCCESS, {}},
    };
    for (Case const& c : cases) {
        LoginEnv env;
        env.host.user_groups = c.groups;
        // The constructor put anna into Operators, so that entry has to go before she counts as a
        // user without groups.
        if (c.own.empty()) {
            env.host.groups.erase("Dom::anna");
        } else {
            env.host.groups["Dom::anna"] = c.own;
        }
        EXPECT_EQ(env.log_in_anna(), c.result) << c.what;
        EXPECT_EQ(env.host.added_to_groups, c.added) << c.what;
        // The failure comes after the renewal: the session already runs under its new id and user.
        EXPECT_STREQ(env.session.user(), "Dom::anna") << c.what;
    }
}

// The domain decides: in one that belongs to a configured provider an empty password is left out
// of the credentials, elsewhere it is passed on as it is.
TEST_F(Login, the_password_of_a_provider_user_is_passed_only_when_given) {
    // Both domains share one listener, so the two logins are recorded in the same calls and differ
    // by domain alone.
    host.auth["Corp"] = host.auth["Dom"];
    passwords["carl"] = "";
    config("OAUTHAUTHORIZATION_2_0", json_value(R"({"P": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Corp"}})"));
    // A client's own signed-login data never reaches the extension.
    log_in(R"({"userName": "Corp::carl", "password": "", "oauth": "forged", "code": "123456"})");
    ASSERT_EQ(calls.size(), 1u);
    // The member must be absent, not empty, so that the extension can tell a login without a
    // password from one with an empty password.
    EXPECT_FALSE(ConstValueRef(calls[0]).contains("password"));
    EXPECT_FALSE(ConstValueRef(calls[0]).contains("oauth"));
    // Options that are not reserved still get through, which shows that the removal of "oauth" is
    // selective.
    EXPECT_STREQ(ConstValueRef(calls[0])["code"].get_string(), "123456");
    log_in(R"({"userName": "Dom::carl", "password": ""})");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(ConstValueRef(calls[1]).contains("password"));
}

// In each step advance is added to the clock before the attempt, and asked says whether the
// listener should have been called.
TEST_F(Login, repeated_wrong_passwords_block_the_user_and_the_address) {
    struct Step {
        int64_t advance;
        char const* password;
        ErrorValue result;
        bool asked;
    };
    // Four failures at 5000 block until 5004. At 5001 one attempt is let through to the listener
    // but still answered AUTH_WAIT, at 5002 even the right password is turned away unasked, and at
    // 5004 the block is over and the same password succeeds.
    Step const steps[] = {
        {0, "x", ErrorValue::AUTH_FAILED, true},
        {0, "x", ErrorValue::AUTH_FAILED, true},
        {0, "x", ErrorValue::AUTH_FAILED, true},
        {0, "x", ErrorValue::AUTH_FAILED, true},
        // Within the 4 s block: the marked fifth is asked, the sixth is not.
        {1, "x", ErrorValue::AUTH_WAIT, true},
        {1, "x", ErrorValue::AUTH_WAIT, false},
        {0, "pw", ErrorValue::AUTH_WAIT, false},
        // After the block the right password clears the user's key; the address keeps its failures.
        {2, "pw", ErrorValue::SUCCESS, true},
    };
    int index = 0;
    for (Step const& step : steps) {
        seconds += step.advance;
        std::size_t const asked_before = calls.size();
        EXPECT_EQ(log_in_anna(step.password), step.result) << "step " << index;
        // Comparing the number of calls before and after tells a block apart from a failed check,
        // which the result AUTH_WAIT alone does not.
        EXPECT_EQ(calls.size() > asked_before, step.asked) << "step " << index;
        ++index;
    }
    EXPECT_FALSE(lockout.find("user:Dom::anna").has_value());
    ASSERT_TRUE(lockout.find(std::string("ip:") + kClientIp).has_value());
    // The count is still 4: the attempt let through during the block failed without adding to it.
    EXPECT_EQ(lockout.find(std::string("ip:") + kClientIp)->failures, 4);
}

// One address guessing at other accounts, with a login to an account of its own between the guesses.
TEST_F(Login, an_own_login_does_not_lift_the_address_block) {
    struct Step {
        int64_t advance;
        char const* user;
        char const* password;
        ErrorValue result;
        bool asked;
    };
    // bob, carl and dora bring the address to 3 failures, the login of anna leaves it there, and
    // bob's second failure makes 4. No single user reaches four, so the waiting comes from the
    // address alone. At 5005 bob gets in, and the next failure, the fifth, blocks again without
    // three free attempts first.
    Step const steps[] = {
        {0, "bob", "x", ErrorValue::AUTH_FAILED, true},
        {0, "carl", "x", ErrorValue::AUTH_FAILED, true},
        {0, "dora", "x", ErrorValue::AUTH_FAILED, true},
        {0, "anna", "pw", ErrorValue::SUCCESS, true},
        // The address's fourth failure blocks it for 4 s, whatever the login between.
        {0, "bob", "x", ErrorValue::AUTH_FAILED, true},
        {1, "carl", "x", ErrorValue::AUTH_WAIT, true},
        {0, "dora", "x", ErrorValue::AUTH_WAIT, false},
        {0, "bob", "b", ErrorValue::AUTH_WAIT, false},
        // After the block a right password logs in, and the next failure blocks the address again at once.
        {4, "bob", "b", ErrorValue::SUCCESS, true},
        {0, "carl", "x", ErrorValue::AUTH_FAILED, true},
        {0, "dora", "x", ErrorValue::AUTH_WAIT, false},
    };
    int index = 0;
    for (Step const& step : steps) {
        seconds += step.advance;
        std::size_t const asked_before = calls.size();
        std::string const options =
            std::string(R"({"userName": ")") + step.user + R"(", "password": ")" + step.password + R"("})";
        EXPECT_EQ(log_in(options), step.result) << "step " << index;
        EXPECT_EQ(calls.size() > asked_before, step.asked) << "step " << index;
        ++index;
    }
    // bob's two failures are gone through his own success, while the address below keeps all five
    // of its counted ones.
    EXPECT_FALSE(lockout.find("user:Dom::bob").has_value());
    EXPECT_EQ(lockout.find(std::string("ip:") + kClientIp)->failures, 5);
}

TEST_F(Login, logout_gives_the_guest_a_new_id_and_a_provider_user_the_end_session_address) {
    // Makes Dom a provider's domain with both settings the answer needs, the address and the
    // client id.
    config("OAUTHAUTHORIZATION_2_0", json_value(R"({"P": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Dom",
        "OAUTHAUTHORIZATION_ENDSESSIONENDPOINT": "https://idp.example/logout",
        "OAUTHAUTHORIZATION_CLIENTID": "orvix panel/1"}})"));
    session.set_socket_id(7);
    auto const connection = std::make_shared<Testing::FakeConnection>(7, session.id());
    manager.register_socket(7, connection);
    ASSERT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    std::string const id = session.id();
    // The logout writes its answer into this command, so the test can see whether a redirect was
    // given.
    Command logout("Logout");
    ASSERT_EQ(service.logout(session, false, &logout), ErrorValue::SUCCESS);
    EXPECT_NE(std::string(session.id()), id);
    EXPECT_STREQ(session.user(), kGuestUser);
    // The connection goes on under the new id as the guest.
    EXPECT_EQ(connection->session_id(), session.id());
    EXPECT_STREQ(connection->session().user(), kGuestUser);
    EXPECT_FALSE(manager.session_exists(id));
    // The client id is percent-encoded for the query: the space becomes %20 and the slash %2F.
    EXPECT_EQ(json_text(logout.read_value()),
              R"({"redirectUrl":"https://idp.example/logout?client_id=orvix%20panel%2F1"})");
    auto const ended = recording_ext_host().named("LOGOUT_LOG");
    // The last entry belongs to this logout, whatever endings were logged before it.
    ASSERT_FALSE(ended.empty());
    EXPECT_STREQ(ConstValueRef(ended.back().parameters)["reason"].get_string(), "LogoutCalled");

    // Either setting missing leaves the answer alone.
    config("OAUTHAUTHORIZATION_2_0", json_value(R"({"P": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Dom",
        "OAUTHAUTHORIZATION_ENDSESSIONENDPOINT": "https://idp.example/logout"}})"));
    // The second login starts from a fresh guest session, which is not tied to the connection
    // registered above.
    bind(EndpointInfo::Local);
    ASSERT_EQ(log_in_anna(), ErrorValue::SUCCESS);
    Command plain("Logout");
    ASSERT_EQ(service.logout(session, false, &plain), ErrorValue::SUCCESS);
    // Null means that the command was left without an answer, so a client is not sent to an
    // incomplete address.
    EXPECT_EQ(plain.read_value().type(), ValueType::Null);
    manager.clear_tables();
}

// The result members an extension may set are removed here, so a client cannot, for instance, name
// its own replacement user or groups. The name, the password and "persistent" go as well.
TEST(LoginOptions, what_a_client_may_not_hand_to_the_extension_is_stripped) {
    Value const options = json_value(R"({"userName": "a", "password": "b", "persistent": true, "zeta": 1,
        "replaceUserName": "c", "replaceUserGroups": [], "forceTotpInit": true, "forcePasswordChange": true,
        "oauth": "d", "persistPreviousSession": true, "alpha": 2})");
    Value const stripped = strip_login_options(options);
    // What is left are the unknown options and persistPreviousSession.
    EXPECT_EQ(json_text(stripped), R"({"alpha":2,"persistPreviousSession":true,"zeta":1})");
    EXPECT_EQ(stripped.type(), ValueType::Map);
    // Options that are null still give an empty map, so callers can add members to the result
    // without checking it first.
    EXPECT_EQ(json_text(strip_login_options(Value())), "{}");
}

}  // namespace
}  // namespace OrvixSrv
