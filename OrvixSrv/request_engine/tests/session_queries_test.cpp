// The questions about the caller's session and the commands on sessions: the current user with and without a
// login, the access of a user's groups to a symbol, the heartbeat, the forced logout's checks, the end of a
// symbol subscription, the server state, and the listing of the domains in its full and its guest view.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_queries.h"
#include "user_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;
using Testing::UserFixture;

// The tests call the command handlers through the fixture's helper with the request as JSON text,
// then where needed a session id, a user, whether a login is required, and the user's groups as
// JSON. Leaving out the last ones stands for a request that needs no login.
class SessionQueries : public UserFixture {
protected:
    // The answer without the members that name this run (the session id, its times).
    static std::string without_run_members(ConstValueRef answer) {
        // The members are taken out of a copy, so the answer keeps them for the checks that
        // follow, such as the one on "session".
        Value copy(answer);
        for (char const* member : {"session", "autoLogoff", "updated", "guid"}) {
            // Not every answer has all four: the current user brings "session" and "autoLogoff",
            // an entry of the domain listing "updated" and "guid", and a domain that is not loaded
            // may have none of them.
            if (copy.contains(member)) copy.get_object().remove(member);
        }
        // Expected texts go through json_value and json_text as well, so both sides are written by
        // the same code and line breaks or blanks in the expected literal do not matter.
        return json_text(copy);
    }
};

TEST_F(SessionQueries, the_current_user_with_a_login_is_the_sessions_with_its_enabled_groups) {
    std::string const anna = add_session("Auth", "anna");
    auto const answered = call(&get_current_user_command, R"({"symbol": "GetCurrentUser"})", anna, "Auth::anna", true,
                               R"(["__SystemUsers", "retired", "nosuchgroup"])");
    EXPECT_EQ(answered.result, ErrorValue::SUCCESS);
    ConstValueRef const user = answered.command.read_value();
    EXPECT_EQ(json_text(user["name"]), R"("anna")");
    EXPECT_EQ(json_text(user["domain"]), R"("Auth")");
    // A disabled group and one that does not exist are left out.
    EXPECT_EQ(json_text(user["groups"]), R"(["__SystemUsers"])");
    // The span itself is left open here; what counts is that it is answered as a Timespan and not
    // as a number or a text.
    EXPECT_EQ(user["autoLogoff"].type(), ValueType::Timespan);
    // The answer shows the first eight characters of the session id followed by dots, not the id
    // itself. "session-" is exactly eight characters long.
    EXPECT_EQ(json_text(user["session"]), R"("session-...")");
    EXPECT_EQ(json_text(user["autoLoginUser"]), "false");
    // No member is expected here, whereas the sessions of the next test, whose records carry a
    // client address, do show one.
    EXPECT_FALSE(user["clientIp"].bound());

    // An unknown session is the guest, for this command and the rest of the request.
    std::shared_ptr<RequestData> data =
        decode(R"({"requestType": "ReadWrite", "commands": [{"symbol": "GetCurrentUser"}]})");
    // This part builds its request by hand instead of using the helper, because it needs the run
    // afterwards to look at its context. The need for a login therefore has to be set here too;
    // without it the command would take the path for requests without a login.
    data->user_groups.auth_required = true;
    Context context(kServerDomain);
    context.session().set_id("unknown-session");
    auto const run = AsyncRequest::create(*handler_, context, data, 0);
    Command& command = *data->command_groups.at(kServerDomain)[0];
    // The handler gets the run's own context and not the local one: it writes the guest into the
    // context it is given, and the last check of this test reads the user back from the run.
    EXPECT_EQ(get_current_user_command(*handler_, run->context(), run, command), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(command.read_value()["name"]), R"("__SystemGuest")");
    EXPECT_EQ(json_text(command.read_value()["domain"]), R"("OrvixUserManagement")");
    // The guest is answered with an empty list of groups, not with a missing member or null.
    EXPECT_EQ(json_text(command.read_value()["groups"]), "[]");
    EXPECT_STREQ(run->context().session().user(), "OrvixUserManagement::__SystemGuest");
}

// What decides is whether the session's user, written as domain and name joined by "::", equals
// the auto_login_user of the session's client. "Auth" and "olga" make "Auth::olga", which matches
// the second case; the empty text and "Auth::bob" do not match, so the system user is answered,
// without a "domain" member.
TEST_F(SessionQueries, the_current_user_without_a_login_is_the_auto_login_user_or_the_system_user) {
    struct Case {
        char const* label;
        char const* auto_login_user;
        // The whole answer except the members of this run, so a member too many fails the case
        // just like a missing one.
        char const* expected;
    };
    Case const cases[] = {
        {"no auto-login user", "",
         R"({"name":"__SystemUser","locale":"client","timeFormatLocale":"","timeZone":"UTC","configLocale":"",)"
         R"("configTimeFormatLocale":"","configTimeZone":"","autoLoginUser":false,"clientIp":"127.0.0.1"})"},
        {"the session's user is the auto-login user", "Auth::olga",
         R"({"name":"olga","domain":"Auth","locale":"client","timeFormatLocale":"","timeZone":"UTC","configLocale":"",)"
         R"("configTimeFormatLocale":"","configTimeZone":"","autoLoginUser":true,"clientIp":"127.0.0.1"})"},
        {"another auto-login user", "Auth::bob",
         R"({"name":"__SystemUser","locale":"client","timeFormatLocale":"","timeZone":"UTC","configLocale":"",)"
         R"("configTimeFormatLocale":"","configTimeZone":"","autoLoginUser":false,"clientIp":"127.0.0.1"})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        SessionData record;
        record.user_name = "olga";
        record.auth_domain = "Auth";
        // With this flag set the answer gives "client" as the locale instead of the name of a
        // locale, which is what the expected texts contain.
        record.locale_from_client = true;
        record.time_zone = "UTC";
        record.client.client_ip = "127.0.0.1";
        record.client.auto_login_user = c.auto_login_user;
        // Each case has a session of its own under a different id, so no record of an earlier case
        // is read.
        std::string const id = std::string("auto-") + c.label;
        ASSERT_EQ(host_.sessions().add_session(id, record), ErrorValue::SUCCESS);
        auto const answered = call(&get_current_user_command, R"({"symbol": "GetCurrentUser"})", id, "Auth::olga");
        EXPECT_EQ(answered.result, ErrorValue::SUCCESS);
        EXPECT_EQ(without_run_members(answered.command.read_value()), json_text(json_value(c.expected)));
        // The id is cut after eight characters: "auto-another auto-login user" reads as
        // "auto-ano...".
        EXPECT_EQ(json_text(answered.command.read_value()["session"]), "\"" + id.substr(0, 8) + "...\"");
    }
}

// Access is a set of bits, 1 for reading and 2 for writing. Groups are united with "or", so 2 and
// 1 give 3, while a mask is applied with "and", so 3 masked with 1 gives 1. No access is a
// successful answer of 0, not an error.
TEST_F(SessionQueries, the_access_of_a_users_groups_to_a_symbol_unites_the_enabled_groups) {
    struct Case {
        char const* label;
        char const* write_value;
        bool auth_required;
        // JSON text of the request's groups; "null" stands for a request that carries none.
        char const* groups;
        ErrorValue result;
        // -1 marks the cases that are refused, for which the read value is not looked at.
        int access;
    };
    Case const cases[] = {
        {"administrators", R"("Line.Speed")", true, R"(["__SystemAdministrators"])", ErrorValue::SUCCESS, 3},
        // SYMBOLACCESS 3 masked with the symbol's ACCESS 1.
        {"the mask of the default", R"("Line.Speed")", true, R"(["__SystemUsers"])", ErrorValue::SUCCESS, 1},
        // The SYMBOLS entry 2 of ops, united with the read access of viewers.
        {"two groups", R"("Line.Speed")", true, R"(["ops", "viewers"])", ErrorValue::SUCCESS, 3},
        {"a 0 entry", R"("Line.Speed")", true, R"(["blocked"])", ErrorValue::SUCCESS, 0},
        {"a disabled group", R"("Line.Speed")", true, R"(["retired"])", ErrorValue::SUCCESS, 0},
        {"no login", R"("Line.Speed")", false, "null", ErrorValue::SUCCESS, 3},
        {"an unknown symbol", R"("Line.Nothing")", false, "null", ErrorValue::INVALID_PARAMETER, -1},
        {"no text", "3", true, R"(["__SystemAdministrators"])", ErrorValue::INVALID_PARAMETER, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // The write value is pasted in as raw JSON, which is why the symbol names in the table
        // carry their own quotes and the bare 3 arrives as a number. Session id and user stay
        // empty, since the groups of the request are enough to decide the access.
        auto const answered = call(&get_symbol_access_command,
                                   std::string(R"({"symbol": "GetSymbolAccess", "writeValue": )") + c.write_value + "}",
                                   "", "", c.auth_required, c.groups);
        EXPECT_EQ(answered.result, c.result);
        if (c.access >= 0) {
            EXPECT_EQ(answered.command.read_value().type(), ValueType::Int);
            EXPECT_EQ(answered.command.read_value().get_int32(), c.access);
        }
    }
}

TEST_F(SessionQueries, a_heartbeat_moves_the_sessions_expiry_and_an_unknown_session_is_not_found) {
    std::string const anna = add_session("Auth", "anna");
    // Taken after the session was added and before the heartbeat, so the bound below holds however
    // long the call takes. With a span of 10 minutes, a session added at 12:00:00 and this moment
    // at 12:00:05, the expiry has to be 12:10:05 or later; one still counted from the session's
    // start would be too early.
    Timestamp const before = Timestamp::now();
    EXPECT_EQ(call(&heartbeat_command, R"({"symbol": "Heartbeat"})", anna, "Auth::anna").result, ErrorValue::SUCCESS);
    SessionData record;
    Session session;
    session.set_id(anna.c_str());
    // The record is read after the heartbeat, so it holds the moved expiry.
    ASSERT_EQ(host_.sessions().get_session_data(session, record), ErrorValue::SUCCESS);
    // A span of 0 would reduce the next check to an expiry that does not lie before the heartbeat,
    // hence the span is checked first.
    EXPECT_GT(record.auto_logoff.nanoseconds(), 0);
    EXPECT_GE(record.expires.nanoseconds(), before.nanoseconds() + record.auto_logoff.nanoseconds());
    // The user is the same as before; it is the session id that has to be known.
    EXPECT_EQ(call(&heartbeat_command, R"({"symbol": "Heartbeat"})", "gone", "Auth::anna").result,
              ErrorValue::SESSION_NOT_FOUND);
}

// The result tells how far a request came: ENTRY_NOT_FOUND means that the filter was accepted and
// matched no session, INVALID_PARAMETER that it was refused. A filter has to name something to
// select by. An empty object, onlyWebSocket alone or a null sessionId does not count as the bare
// null that selects all sessions, so an incomplete filter cannot log everybody out.
TEST_F(SessionQueries, a_forced_logout_takes_a_session_id_all_sessions_or_a_filter_of_known_members) {
    struct Case {
        char const* write_value;
        ErrorValue result;
    };
    // A valid filter reaches the session manager: Null selects every session, the others none of this one's
    // (a text without "::" names a user).
    Case const cases[] = {
        {"null", ErrorValue::SUCCESS},
        {R"("some-session")", ErrorValue::ENTRY_NOT_FOUND},
        {R"({"group": "ops"})", ErrorValue::ENTRY_NOT_FOUND},
        {R"({"clientIp": "127.0.0.1", "onlyWebSocket": true})", ErrorValue::ENTRY_NOT_FOUND},
        {"{}", ErrorValue::INVALID_PARAMETER},
        {R"({"onlyWebSocket": true})", ErrorValue::INVALID_PARAMETER},
        {R"({"sessionId": null})", ErrorValue::INVALID_PARAMETER},
        {"5", ErrorValue::INVALID_PARAMETER},
        {R"(["some-session"])", ErrorValue::INVALID_PARAMETER},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.write_value);
        EXPECT_EQ(call(&force_logout_command,
                       std::string(R"({"symbol": "ForceLogout", "writeValue": )") + c.write_value + "}")
                      .result,
                  c.result);
    }
}

TEST_F(SessionQueries, the_simple_queries_answer_from_the_request_and_the_host) {
    // The answer follows the flag of the request: true when it is handed in, false in the next
    // call, which leaves it at its default.
    EXPECT_EQ(
        json_text(
            call(&is_auth_required_command, R"({"symbol": "IsAuthRequired"})", "", "", true).command.read_value()),
        "true");
    EXPECT_EQ(json_text(call(&is_auth_required_command, R"({"symbol": "IsAuthRequired"})").command.read_value()),
              "false");
    auto const information = call(&get_server_information_command, R"({"symbol": "GetServerInformation"})");
    EXPECT_EQ(information.result, ErrorValue::SUCCESS);
    EXPECT_TRUE(information.command.read_value()["state"].bound());

    // A symbol subscription the connection does not hold.
    auto const unsubscribed = call(&unsubscribe_command, R"({"symbol": "Unsubscribe", "writeValue": 77})");
    EXPECT_EQ(unsubscribed.result, ErrorValue::INVALID_PARAMETER);
}

// The subscription is made over a connection, but Unsubscribe is called straight through its
// handler. Two numbers tie them together: the socket id 700 finds the connection and the request
// id 31 names the subscription on it.
TEST_F(SessionQueries, unsubscribe_ends_a_subscription_of_the_callers_connection) {
    Testing::SyncRequestListener line;
    add_domain("Line");
    listen("Line", line);
    auto const connection = std::make_shared<Testing::RecordingConnection>(700, "session-700");
    start(connection, decode(R"({"requestType": "Subscription", "intervalTime": 1000, "id": 31,
        "commands": [{"symbol": "Line.Speed"}]})"));
    // The request is worked on asynchronously, so the test waits for a first answer before it ends
    // the subscription. It accepts more than one, as a subscription may answer again at its
    // interval.
    ASSERT_TRUE(Testing::eventually([&] { return connection->answer_count() >= 1; }));
    Context context(kServerDomain);
    // Has to be the socket id of the connection above, because the command looks for the
    // subscription on the caller's connection.
    context.session().set_socket_id(700);
    std::shared_ptr<RequestData> data = decode(R"({"requestType": "ReadWrite", "commands": [
        {"symbol": "Unsubscribe", "writeValue": 31}]})");
    auto const run = AsyncRequest::create(*handler_, context, data, 0);
    Command& command = *data->command_groups.at(kServerDomain)[0];
    EXPECT_EQ(unsubscribe_command(*handler_, context, run, command), ErrorValue::SUCCESS);
    // The same command again is refused, which shows that the first call really removed the
    // subscription.
    EXPECT_EQ(unsubscribe_command(*handler_, context, run, command), ErrorValue::INVALID_PARAMETER);
}

// ---- ListDomains

class DomainListing : public SessionQueries {
protected:
    // Prepares one domain for each kind of entry: Auth is loaded and also named as a remote
    // server, Press is loaded but on its way out, Gone is configured without anything loaded,
    // Broken has failed to load, and Remote1 is a remote server alone.
    void SetUp() override {
        SessionQueries::SetUp();
        // A fatal failure inside a called function ends just that function. The macro makes SetUp
        // return as well, so nothing is built on a server that was not seeded.
        ASSERT_NO_FATAL_FAILURE(seed_server(2, R"({
            "REMOTESERVERS": {"Remote1": {"REMOTE_ENABLED": true}, "Auth": {"REMOTE_ENABLED": false}},
            "EXTENSIONS": {
                "Auth": {"NAME": "AuthExt", "ENABLED": true, "REQUIRED": true},
                "Press": {"NAME": "PressExt", "ENABLED": false},
                "Gone": {"NAME": "GoneExt", "ENABLED": true},
                "Broken": {"NAME": "BrokenExt", "ENABLED": true}
            }})"));
        {
            // The block releases the domain's mutex before the registry's mutex is taken further
            // down, so the two are not held together here.
            MutexLock const lock(auth_domain_->domain_data().mutex);
            // The empty packageVersion is deliberate input: the listing leaves out a version
            // without text, so the expected entries of Auth have no such member.
            auth_domain_->domain_data().data.manifest = json_value(
                R"({"version": "2.0", "productVersion": "P2", "packageVersion": "", "configVersion": "1.1",
                    "guid": "G-1"})");
        }
        auto const press = std::make_shared<Testing::IdleExtension>(
            GuardedDomainData("Press", json_value(R"({"NAME": "PressExt", "ENABLED": false})")));
        Testing::add_online_domain(host_, "Press", press);
        // The listing takes the state from the loaded extension, so Press is shown as Unloading
        // and not as NotLoaded, although its configuration has it disabled.
        press->set_state(DomainState::Unloading);
        DomainEntry broken;
        broken.extension_name = "BrokenExt";
        broken.status = DomainEntryStatus::Offline;
        // Both halves reach the listing: the error as "code" and "message", the text as
        // "position".
        broken.result = ResultPair(ErrorValue::EXTENSION_LOAD, "the library is missing");
        // The entry is put in under the registry's mutex, which is held until SetUp returns.
        MutexLock const lock(host_.domain_registry().mutex());
        host_.domain_registry().upsert_domain_entry("Broken", std::move(broken));
    }

    // A domain or member that is missing gives an unbound reference and not a failure, so the
    // tests can chain a further lookup and ask bound() at the end.
    ConstValueRef member(Command const& command, char const* domain) { return command.read_value()[domain]; }
};

TEST_F(DomainListing, every_configured_domain_is_listed_with_what_the_host_knows_of_it) {
    auto const answered = call(&list_domains_command, R"({"symbol": "ListDomains"})", "s", "Auth::root", true,
                               R"(["__SystemAdministrators"])");
    ASSERT_EQ(answered.result, ErrorValue::SUCCESS);
    Command const& listed = answered.command;
    struct Case {
        char const* domain;
        char const* expected;
    };
    // The extension wins over a remote server of its name; its manifest fills in its versions.
    Case const cases[] = {
        {"Auth", R"({"visibility":"AlwaysShow","state":"Initialized","remote":false,"authExtension":true,)"
                 R"("hideDomainOnLoginPage":false,"extension":"Auth","version":"2.0","productVersion":"P2",)"
                 R"("configVersion":"1.1","friendlyName":"Auth","required":true})"},
        {"Press", R"({"visibility":"AlwaysShow","state":"Unloading","remote":false,"authExtension":false,)"
                  R"("hideDomainOnLoginPage":false,"extension":"PressExt","required":false})"},
        {"Gone", R"({"visibility":"AlwaysShow","extension":"GoneExt","remote":false,"state":"NotLoaded"})"},
        {"Broken", R"({"visibility":"AlwaysShow","extension":"BrokenExt","remote":false,"state":"Invalid",)"
                   R"("error":{"code":2049,"message":"EXTENSION_LOAD","position":"the library is missing"}})"},
        {"Remote1", R"({"visibility":"AlwaysHide","remote":true,"state":"NotLoaded"})"},
    };
    // Each entry is compared as a whole. Loaded domains answer with their extension's data, while
    // Gone, Broken and Remote1 have little more than their configuration and a state.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(without_run_members(member(listed, c.domain)), json_text(json_value(c.expected)));
    }
    // The comparison above dropped "guid" and "updated", so they are checked here: the first
    // against the manifest, the second by its type, as its time differs from run to run.
    EXPECT_EQ(json_text(member(listed, "Auth")["guid"]), R"("G-1")");
    EXPECT_EQ(member(listed, "Auth")["updated"].type(), ValueType::DateTime);
    ConstValueRef const server = member(listed, kServerDomain);
    // For the server's own entry presence is enough for most members; just the state and
    // "required" are compared with a value below.
    for (char const* present : {"extension", "visibility", "loaded", "state", "guid", "required", "updated", "version",
                                "packageVersion", "productVersion", "configVersion", "authExtension"}) {
        EXPECT_TRUE(server[present].bound()) << present;
    }
    EXPECT_EQ(json_text(server["state"]), R"("Initialized")");
    EXPECT_EQ(json_text(server["required"]), "true");
    // Four extensions and two remote servers make five domains, because Auth is named in both, and
    // the server itself is the sixth.
    EXPECT_EQ(listed.read_value().size(), 6u);
}

// Two things together bring the short view: the user is the guest and the request requires a
// login. The entry keeps what is needed to choose a login domain, and the versions, but tells
// nothing about the state of the server's domains.
TEST_F(DomainListing, a_guest_that_must_log_in_sees_what_the_login_page_needs) {
    auto const answered = call(&list_domains_command, R"({"symbol": "ListDomains"})", "s",
                               "OrvixUserManagement::__SystemGuest", true, R"(["__SystemGuests"])");
    ASSERT_EQ(answered.result, ErrorValue::SUCCESS);
    Command const& listed = answered.command;
    EXPECT_EQ(without_run_members(member(listed, "Auth")),
              json_text(json_value(
                  R"({"visibility":"AlwaysShow","authExtension":true,"hideDomainOnLoginPage":false,"extension":"Auth",)"
                  R"("version":"2.0","productVersion":"P2","configVersion":"1.1","friendlyName":"Auth"})")));
    for (char const* domain : {"Auth", "Press", "Gone", "Broken", "Remote1", kServerDomain}) {
        for (char const* hidden : {"state", "remote", "guid", "updated", "required", "loaded"}) {
            EXPECT_FALSE(member(listed, domain)[hidden].bound()) << domain << " " << hidden;
        }
    }
    // Checked on its own, because an entry that is missing altogether would have none of the
    // hidden members either.
    EXPECT_TRUE(member(listed, kServerDomain)["version"].bound());

    // Without a login the guest sees everything.
    auto const open =
        call(&list_domains_command, R"({"symbol": "ListDomains"})", "s", "OrvixUserManagement::__SystemGuest", false);
    EXPECT_TRUE(member(open.command, "Auth")["state"].bound());
}

// The numbers of the configuration are answered as the names used by OAuth: response type 0
// becomes "code" and prompt 1 becomes "none". Odd has an endpoint, a client id and a valid
// response type; its prompt 9 has no name, and that alone blanks the whole description, including
// the values that could have been shown.
TEST_F(DomainListing, a_domain_that_an_oauth_provider_logs_in_through_carries_its_description) {
    ASSERT_NO_FATAL_FAILURE(seed_server(2, R"({
        "EXTENSIONS": {"Auth": {"NAME": "AuthExt", "ENABLED": true}, "Press": {"NAME": "PressExt", "ENABLED": true}},
        "OAUTHAUTHORIZATION_2_0": {
            "Corp": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Auth", "OAUTHAUTHORIZATION_RESPONSETYPE": 0,
                     "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://idp.example/a",
                     "OAUTHAUTHORIZATION_CLIENTID": "orvix", "OAUTHAUTHORIZATION_PROMPT": 1},
            "Second": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Auth", "OAUTHAUTHORIZATION_RESPONSETYPE": 1},
            "Odd": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Press", "OAUTHAUTHORIZATION_RESPONSETYPE": 0,
                    "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://sso.example/a",
                    "OAUTHAUTHORIZATION_CLIENTID": "p", "OAUTHAUTHORIZATION_PROMPT": 9}}})"));
    auto const answered = call(&list_domains_command, R"({"symbol": "ListDomains"})");
    ASSERT_EQ(answered.result, ErrorValue::SUCCESS);
    // The first provider of the domain describes it.
    EXPECT_EQ(json_text(member(answered.command, "Auth")["oauthConfig"]),
              json_text(json_value(R"({"displayName": "Corp", "authorizationEndpoint": "https://idp.example/a",
                                       "clientId": "orvix", "responseType": "code", "prompt": "none"})")));
    // One that cannot be described shows blanks and the failure's code.
    EXPECT_EQ(json_text(member(answered.command, "Press")["oauthConfig"]),
              json_text(json_value(R"({"displayName": "", "authorizationEndpoint": "", "clientId": "",
                                       "responseType": "", "error": {"code": 269}})")));
    // No provider names the server's domain, so its entry has no such member at all, not an empty
    // one.
    EXPECT_FALSE(member(answered.command, kServerDomain)["oauthConfig"].bound());
}

// The configuration decides which domains are listed: SetUp registered Press and Broken with the
// host, yet neither appears once it is no longer configured. A null in place of the remote servers
// counts as none and does not make the command fail.
TEST_F(DomainListing, without_configured_domains_only_the_server_is_listed) {
    ASSERT_NO_FATAL_FAILURE(seed_server(0, R"({"EXTENSIONS": {}, "REMOTESERVERS": null})"));
    auto const answered = call(&list_domains_command, R"({"symbol": "ListDomains"})");
    ASSERT_EQ(answered.result, ErrorValue::SUCCESS);
    ASSERT_EQ(answered.command.read_value().size(), 1u);
    EXPECT_TRUE(member(answered.command, kServerDomain).bound());
}

}  // namespace
}  // namespace OrvixSrv
