// The Login and Logout commands: Logout ends the request's session and leaves the rest of the request a
// guest's; Login, for a request that came without the Login step, logs its session in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "login_commands.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_value;
using Testing::RecordingConnection;

// Provider "P" has "Dom" as its auth domain, and anna is a user of that same "Dom"; the shared
// name ties her logout to P's end-session address. The space in the client id "c 1" has to come
// back percent-encoded in the logout answer, as c%201.
constexpr char kLoginCommandsConfig[] = R"({
    "REQUIREAUTH": 2,
    "USERGROUPS": {"Ops": {"ENABLED": true, "SYMBOLACCESS": 3}},
    "USERGROUPUSERS": {"Dom": {"anna": {"USERGROUPUSERS_GROUPS": ["Ops"]}}},
    "OAUTHAUTHORIZATION_2_0": {"P": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Dom",
        "OAUTHAUTHORIZATION_ENDSESSIONENDPOINT": "https://idp.example/out", "OAUTHAUTHORIZATION_CLIENTID": "c 1"}},
    "SYMBOLS": {
        "Login": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Login", "SCHEMA": {"function": true, "writeValue": {}}},
        "Logout": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Logout", "SCHEMA": {"function": true}},
        "ListActiveSessions": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "ListActiveSessions",
                               "SCHEMA": {"function": true, "writeValue": {}}}
    }
})";

// The authentication listener of "Dom": anna's password is "pw".
class AnnasPassword final : public IOrvixSrvAuthListener {
public:
    // Compares the bare name "anna" while the tests log in as "Dom::anna", so the domain prefix
    // has to be split off before the listener is asked. It returns just SUCCESS or AUTH_FAILED;
    // the INVALID_PARAMETER for a login without a password must therefore come from the login
    // command itself.
    ErrorValue on_login(Context const&, Value& credentials) override {
        bool const right = std::string_view(ConstValueRef(credentials)["userName"].get_string()) == "anna" &&
                           std::string_view(ConstValueRef(credentials)["password"].get_string()) == "pw";
        return right ? ErrorValue::SUCCESS : ErrorValue::AUTH_FAILED;
    }
    ErrorValue on_logout(Context const&) override { return ErrorValue::SUCCESS; }
};

class LoginCommands : public EngineFixture {
protected:
    // Leaves anna logged in on connection_. The host's session record and the connection's own
    // session are separate and must name the same user: as name and domain apart in the record,
    // joined as "Dom::anna" in the session.
    void SetUp() override {
        EngineFixture::SetUp();
        write_server_config(kLoginCommandsConfig);
        add_domain("Dom");
        listen("Dom", passwords_);
        SessionData record;
        record.user_name = "anna";
        record.auth_domain = "Dom";
        ASSERT_EQ(host_.sessions().add_session(connection_->session().id(), record), ErrorValue::SUCCESS);
        // The session is copied, given its user and put back whole, so it keeps the id
        // "session-56" under which the record was just added.
        connection_->set_session([&] {
            Session session = connection_->session();
            session.set_user("Dom::anna");
            return session;
        }());
    }
    // passwords_ is registered by address and dies with the fixture, so its registration has to
    // end here. That happens after the base teardown, which therefore must leave host_ usable.
    void TearDown() override {
        EngineFixture::TearDown();
        host_.unregister_listener(Context("Dom"), &passwords_);
    }

    AnnasPassword passwords_;
    std::shared_ptr<RecordingConnection> connection_ = std::make_shared<RecordingConnection>(56, "session-56");
};

TEST_F(LoginCommands, logout_ends_the_session_and_names_the_providers_end_session_address) {
    // Both commands land in the server's group in the order written, Logout at index 0 and
    // ListActiveSessions at index 1, so the list shows the sessions as Logout left them.
    start(connection_, decode(R"({"requestType": "ReadWrite", "id": 1, "commands": [
        {"symbol": "Logout"}, {"symbol": "ListActiveSessions"}]})"));
    ASSERT_TRUE(eventually([&] { return connection_->answer_count() == 1; }));
    CommandGroup const& group = connection_->answer(0)->command_groups.at(kServerDomain);
    EXPECT_EQ(group[0]->server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(Testing::json_text(group[0]->read_value()),
              R"({"redirectUrl":"https://idp.example/out?client_id=c%201"})");
    EXPECT_FALSE(host_.sessions().session_exists("session-56"));
    // The rest of the request ran as the guest, under the new id.
    ConstValueRef const listed = group[1]->read_value()["clients"][""];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0]["userName"].get_string(), "OrvixUserManagement::__SystemGuest");
    EXPECT_STRNE(listed[0]["sessionId"].get_string(), "session-...");
}

TEST_F(LoginCommands, login_without_the_login_step_logs_the_session_in) {
    struct Case {
        char const* options;
        ErrorValue result;
    };
    Case const cases[] = {
        {R"({"userName": "Dom::anna"})", ErrorValue::INVALID_PARAMETER},
        {R"({"userName": "Dom::anna", "password": "nope"})", ErrorValue::AUTH_FAILED},
        {R"({"userName": "Dom::anna", "password": "pw"})", ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        SessionData guest;
        guest.user_name = "__SystemGuest";
        guest.auth_domain = "OrvixUserManagement";
        // A refused login leaves "guest-1" registered, so from the second case on this adds an id
        // that already exists and still expects SUCCESS. The successful login comes last because
        // it removes that session.
        ASSERT_EQ(host_.sessions().add_session("guest-1", guest), ErrorValue::SUCCESS);
        Command command("Login");
        command.set_write_value(json_value(c.options));
        Context context(kServerDomain);
        context.session().set_id("guest-1");
        EXPECT_EQ(login_command(*handler_, context, nullptr, command), c.result) << c.options;
        if (c.result == ErrorValue::SUCCESS) {
            // Logging in again as the session's own user keeps the session and still answers its id.
            std::string const logged_in = command.read_value().get_string();
            Command again("Login");
            again.set_write_value(json_value(c.options));
            Context same(kServerDomain);
            same.session().set_id(logged_in.c_str());
            // The result is an error code, yet the read value is filled: a caller can take the
            // session id from it just as after SUCCESS.
            EXPECT_EQ(login_command(*handler_, same, nullptr, again), ErrorValue::ALREADY_LOGGED_IN);
            EXPECT_EQ(again.read_value().get_string(), logged_in);
            EXPECT_TRUE(host_.sessions().session_exists(logged_in));
        }
        if (c.result == ErrorValue::SUCCESS) {
            std::string const id = command.read_value().get_string();
            // A successful login moves to a new id of 128 characters, and the guest's id must not
            // stay valid beside it.
            EXPECT_EQ(id.size(), 128u);
            EXPECT_FALSE(host_.sessions().session_exists("guest-1"));
            EXPECT_TRUE(host_.sessions().session_exists(id));
        } else {
            EXPECT_TRUE(host_.sessions().session_exists("guest-1")) << c.options;
        }
    }
}

}  // namespace
}  // namespace OrvixSrv
