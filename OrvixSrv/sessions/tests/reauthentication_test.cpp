// The reauthentication of a guarded command by the Login and "__ConfirmRequest" commands of its request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_values.h"
#include "requests/request_data.h"
#include "session_test_support.h"
#include "sessions/login.h"

namespace OrvixSrv {
namespace {

using Testing::FakeSessionHost;
using Testing::json_text;
using Testing::json_value;
using Testing::recording_ext_host;

// The tests compare these texts character by character with guarded.reason(). This one names
// Line.Guarded, so the Command objects in the tests must be built under that name.
constexpr char kNoLogin[] =
    "The command group must contain a __ConfirmRequest command or a login command with persistPreviousSession, "
    "because Line.Guarded requires reauthentication.";
// Expected when no further confirmation exists and also when the confirming user is in another
// group, so asked_ is needed to tell the two apart: 0 calls in the first case, 1 in the second.
constexpr char kNoReviewer[] =
    "The command group must contain a __ConfirmRequest command for one of the configured reviewer groups.";
constexpr char kSelfReview[] =
    "The command group must contain a __ConfirmRequest command for a user belonging to one of the configured "
    "reviewer groups. This user must be different from the current user.";
// Ends with the text of the error that the confirmation met, so it goes with the result
// AUTH_FAILED and not with INSUFFICIENT_ACCESS.
constexpr char kReviewFailed[] =
    "The command group must contain a __ConfirmRequest command for a user belonging to one of the configured "
    "reviewer groups. The __ConfirmRequest command failed with error: Authentication failed";

// A command of the server group: its name and its write value.
struct Step {
    char const* name;
    // JSON text that request() parses, so a command without options is given "null".
    char const* options;
};

// Calls check_reauthentication directly, without running a Login step first. What that step would
// have left behind, the acting user's session and the logout_after_answer flag, is therefore set
// up by SetUp() and request(). The guarded command receives the reason, and the request receives
// the kept copies of the confirmations.
class Reauthentication : public ::testing::Test {
protected:
    void SetUp() override {
        // One test counts the recorded AUTH_FAILED entries and expects exactly one, so entries
        // left by an earlier test would break it.
        recording_ext_host().clear();
        {
            std::lock_guard const lock(recording_ext_host().mutex);
            // The domain for names given without one: "rita" in a command is looked up and kept as
            // "Dom::rita", which is why the group keys below carry the prefix.
            recording_ext_host().config["DEFAULTAUTHEXTENSION"] = Value("Dom");
            // rita is in the group that the tests ask for, otto is in a different one, and alice
            // has no group entry.
            recording_ext_host().config["USERGROUPUSERS::Dom::rita::USERGROUPUSERS_GROUPS"] =
                json_value(R"(["Reviewers"])");
            recording_ext_host().config["USERGROUPUSERS::Dom::otto::USERGROUPUSERS_GROUPS"] =
                json_value(R"(["Viewers"])");
        }
        host_.auth["Dom"] = {AuthListenerCall{[this](Context const&, Value& credentials) {
            // Counted before the password is compared, so refused logins count as well. A test can
            // thus tell a credential that was checked from one that was taken over from the Login
            // step.
            ++asked_;
            std::string const user = ConstValueRef(credentials)["userName"].get_string();
            std::string const password = ConstValueRef(credentials)["password"].get_string();
            // The comparison relies on receiving the name without its domain: "rita" gives
            // "rita-pw", while "Dom::rita" would give "Dom::rita-pw" and the reviewer cases would
            // fail.
            return password == user + "-pw" ? ErrorValue::SUCCESS : ErrorValue::AUTH_FAILED;
        }}};
        SessionData record;
        record.user_name = "alice";
        record.auth_domain = "Dom";
        record.client.client_ip = "192.0.2.9";
        manager_.add_session(std::string(128, 'a'), record);
        // Must be the id under which the record was just added, since it ties the context of the
        // check to alice's session.
        context_.session().set_id(std::string(128, 'a').c_str());
    }
    void TearDown() override {
        // The recorder outlives the fixture, so the domain and the groups are taken out again
        // before another test can see them.
        std::lock_guard const lock(recording_ext_host().mutex);
        recording_ext_host().config.clear();
    }

    // The request with the steps; `login_step` says the Login step authenticated the group's first login as a
    // login kept for the request.
    std::shared_ptr<RequestData> request(std::vector<Step> const& steps, bool login_step = true) {
        auto made = RequestData::create();
        CommandGroup& group = made->command_groups["OrvixSrv"];
        // The order of the steps is kept and matters: the first login stands for the acting user,
        // and a test reads the second step back as index 1.
        for (Step const& step : steps) group.emplace(step.name).set_write_value(json_value(step.options));
        // With true, the first login is accepted without asking the listener again; with false, a
        // confirmation has its credentials checked, which raises asked_ by one.
        made->logout_after_answer = login_step;
        return made;
    }
    ErrorValue check(RequestData& made, std::vector<std::string> const& reviewers, Command& guarded) {
        return service_.check_reauthentication(reviewers, guarded, made, context_);
    }

    FakeSessionHost host_;
    SessionManager manager_{host_};
    // The clock stands still at 100, so no result depends on how long a test takes.
    LoginLockoutTable lockout_{[] { return int64_t{100}; }};
    // Built from the three members above it. Members are constructed in the order of declaration,
    // so this one has to stay below them.
    LoginService service_{manager_, host_, lockout_};
    Context context_{"OrvixSrv"};
    int asked_ = 0;
};

constexpr Step kAliceConfirms{"__ConfirmRequest", R"({"userName": "alice", "password": "alice-pw"})"};
// Differs from kAlicePlain in persistPreviousSession alone, so the pair shows that this option
// decides whether a Login counts as reauthentication.
constexpr Step kAliceKeeps{"Login", R"({"userName": "alice", "password": "alice-pw", "persistPreviousSession": true})"};
constexpr Step kAlicePlain{"Login", R"({"userName": "alice", "password": "alice-pw"})"};

TEST_F(Reauthentication, cases) {
    std::vector<std::string> const reviewers{"Reviewers"};
    struct Case {
        char const* what;
        std::vector<Step> steps;
        std::vector<std::string> reviewer_groups;
        bool login_step;
        ErrorValue result;
        char const* reason;
        // The expected number of listener calls. For the reviewer with a wrong password, alice is
        // vouched for by the Login step and costs none, and rita is asked once and refused, which
        // makes 1.
        int asked;
    };
    Case const cases[] = {
        {"nothing re-authenticates",
         {{"ListDomains", "null"}},
         {},
         false,
         ErrorValue::INSUFFICIENT_ACCESS,
         kNoLogin,
         0},
        {"a Login that does not keep the previous session",
         {kAlicePlain},
         {},
         false,
         ErrorValue::INSUFFICIENT_ACCESS,
         kNoLogin,
         0},
        {"a Login that keeps it", {kAliceKeeps}, {}, true, ErrorValue::SUCCESS, "", 0},
        {"one __ConfirmRequest without reviewer groups", {kAliceConfirms}, {}, true, ErrorValue::SUCCESS, "", 0},
        {"no reviewer", {kAliceConfirms}, reviewers, true, ErrorValue::INSUFFICIENT_ACCESS, kNoReviewer, 0},
        {"a reviewer of the group",
         {kAliceConfirms, {"__ConfirmRequest", R"({"userName": "rita", "password": "rita-pw"})"}},
         reviewers,
         true,
         ErrorValue::SUCCESS,
         "",
         1},
        {"a reviewer of another group",
         {kAliceConfirms, {"__ConfirmRequest", R"({"userName": "otto", "password": "otto-pw"})"}},
         reviewers,
         true,
         ErrorValue::INSUFFICIENT_ACCESS,
         kNoReviewer,
         1},
        // The group's first login is the acting user's: a reviewer's confirmation before it makes the reviewer
        // the acting user, and the user after it is no reviewer.
        {"the reviewer before the acting user",
         {{"__ConfirmRequest", R"({"userName": "rita", "password": "rita-pw"})"}, kAliceConfirms},
         reviewers,
         true,
         ErrorValue::INSUFFICIENT_ACCESS,
         kNoReviewer,
         1},
        {"the acting user confirming himself",
         {kAliceConfirms, {"__ConfirmRequest", R"({"userName": "Dom::alice", "password": "alice-pw"})"}},
         reviewers,
         true,
         ErrorValue::INSUFFICIENT_ACCESS,
         kSelfReview,
         0},
        {"a reviewer with a wrong password",
         {kAliceConfirms, {"__ConfirmRequest", R"({"userName": "rita", "password": "x"})"}},
         reviewers,
         true,
         ErrorValue::AUTH_FAILED,
         kReviewFailed,
         1},
        {"the last reviewer with a group list decides",
         {kAliceConfirms,
          {"__ConfirmRequest", R"({"userName": "rita", "password": "rita-pw"})"},
          {"__ConfirmRequest", R"({"userName": "otto", "password": "otto-pw"})"}},
         reviewers,
         true,
         ErrorValue::INSUFFICIENT_ACCESS,
         kNoReviewer,
         2},
        // The Login step authenticated a plain Login, so the "__ConfirmRequest" behind it has its own
        // credentials checked here: a name alone proves nothing.
        {"an unchecked acting confirmation with a wrong password",
         {kAlicePlain, {"__ConfirmRequest", R"({"userName": "alice", "password": "guess"})"}},
         {},
         false,
         ErrorValue::AUTH_FAILED,
         kNoLogin,
         1},
        {"an unchecked acting confirmation with the right password",
         {kAlicePlain, {"__ConfirmRequest", R"({"userName": "alice", "password": "alice-pw"})"}},
         {},
         false,
         ErrorValue::SUCCESS,
         "",
         1},
        // A login the Login step did not keep for the request (it failed) vouches for nobody either.
        {"the Login step did not keep the login", {kAliceConfirms}, {}, false, ErrorValue::SUCCESS, "", 1},
    };
    for (Case const& c : cases) {
        // The counter belongs to the fixture and would add up over the cases. The lockout table is
        // not reset, so rita's correct password in a later case is checked after her wrong one in
        // an earlier case.
        asked_ = 0;
        // The check writes into the request and into the guarded command, so each case gets new
        // ones.
        auto made = request(c.steps, c.login_step);
        Command guarded("Line.Guarded");
        guarded.set_write_value(Value(1));
        EXPECT_EQ(check(*made, c.reviewer_groups, guarded), c.result) << c.what;
        EXPECT_STREQ(guarded.reason(), c.reason) << c.what;
        EXPECT_EQ(asked_, c.asked) << c.what;
        // The reason alone is not enough: a wrong password in an unchecked acting confirmation
        // also gives kNoLogin, but with AUTH_FAILED.
        bool const refused_outright =
            std::string_view(c.reason) == kNoLogin && c.result == ErrorValue::INSUFFICIENT_ACCESS;
        // Both bits of the mask must be set for an outright refusal, and at least one must be
        // clear in the other cases, including refusals over the reviewer.
        EXPECT_EQ((guarded.mapper()->state_flags() & 0xC) == 0xC, refused_outright) << c.what;
        // The kept copies never hold the password.
        for (Value const* copy : {&made->reauthentication, &made->reviewer}) {
            // The listener's valid passwords end in "-pw" and no user name contains it, so finding
            // that text would mean a password was copied along.
            EXPECT_EQ(json_text(*copy).find("-pw"), std::string::npos) << c.what;
        }
    }
}

TEST_F(Reauthentication, a_reviewers_confirmation_is_kept_qualified_and_without_password_and_counts_a_failure) {
    auto made = request({kAliceConfirms, {"__ConfirmRequest", R"({"userName": "rita", "password": "nope"})"}});
    Command guarded("Line.Guarded");
    EXPECT_EQ(check(*made, {"Reviewers"}, guarded), ErrorValue::AUTH_FAILED);
    EXPECT_STREQ(ConstValueRef(made->reviewer)["symbol"].get_string(), "__ConfirmRequest");
    // The password is emptied and its key stays, while the name gains the default domain.
    EXPECT_EQ(json_text(ConstValueRef(made->reviewer)["writeValue"]), R"({"password":"","userName":"Dom::rita"})");
    // Index 1 is rita's confirmation, so the error is stored on the command that failed as well as
    // returned for the guarded one.
    EXPECT_EQ(made->command_groups["OrvixSrv"][1]->server_result(), ErrorValue::AUTH_FAILED);
    // The reviewer's failure counts against the reviewer's record, and is logged like any failed login.
    ASSERT_TRUE(lockout_.find("user:Dom::rita").has_value());
    // The record is found under "user:" and the qualified name, although the command said just
    // "rita".
    EXPECT_EQ(lockout_.find("user:Dom::rita")->failures, 1);
    EXPECT_EQ(recording_ext_host().named("AUTH_FAILED").size(), 1u);
    // A check only: the request's session is the one it was.
    EXPECT_TRUE(manager_.session_exists(std::string(128, 'a')));
    // Still alice's session alone: checking a reviewer opens none for the reviewer.
    EXPECT_EQ(manager_.session_count(), 1u);
}

}  // namespace
}  // namespace OrvixSrv
