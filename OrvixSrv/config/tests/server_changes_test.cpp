// Committed changes of the server configuration applied: what each changed, deleted or renamed path makes
// the host, the session registry and the endpoint listeners do, the follow-up writes, and the hints.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "apply_test_support.h"
#include "flow_test_support.h"

namespace OrvixSrv {
namespace {

using Strings = std::vector<std::string>;
using Testing::json_text;
using Testing::json_value;

// The starting data each test gets, built so that near misses show. "anna" names "ops" twice, so a
// removal that stops at the first hit is caught. FILES holds "ab" beside "a", so a rename that
// matches by plain text prefix instead of by path part is caught. Only "Pyx" is REQUIRED. Several
// tests compare whole written maps with this text, so a changed entry here changes their expected
// strings too.
constexpr char kChangesServerConfig[] = R"({
    "EXTENSIONS": {"Lua": {"PATH": "lua"}, "Pyx": {"PATH": "pyx", "REQUIRED": true}},
    "SESSIONSTORAGE": {"k1": {"userName": "anna", "domain": "Auth", "created": "2026-01-01T00:00:00Z"}},
    "DISABLED_CONFIGURATION_HINTS": ["AUTO_LOGIN_CONFIG_ACCESS_HINT"],
    "USERGROUPUSERS": {
        "Auth": {"anna": {"USERGROUPUSERS_LOCALE": "de-DE", "USERGROUPUSERS_TIMEZONE": "Europe/Berlin",
                          "USERGROUPUSERS_GROUPS": ["ops", "viewers", "ops"]},
                 "ben": {"USERGROUPUSERS_GROUPS": ["viewers"]}},
        "Ext": {"carl": {"USERGROUPUSERS_GROUPS": ["ops"]}}},
    "USERGROUPS": {"ops": {"SYMBOLS": {"s": {"ACCESS": 3}, "t0": {"ACCESS": 1}},
                           "FILES": {"a": 1, "a/x": 3, "ab": 1}},
                   "viewers": {"SYMBOLS": {"t0": {"ACCESS": 1}}}},
    "FILES": {"a": 1, "a/x": 3, "a/x/y": 1, "ab": 2},
    "DEFAULTTIMEZONE": "UTC",
    "DEFAULTLOCALE": "en-US",
    "DEFAULTTIMEFORMATLOCALE": "de-DE",
    "ENDPOINTS": ["http://127.0.0.1:8080", "https://127.0.0.1:8443"]
})";

class ServerChanges : public SSL::testing::MachineDataTest {
protected:
    // The hosts and the endpoint factory are in place before the configuration is stored, so no
    // test runs the handler without them. Storing the configuration starts no listener and leaves
    // no recorded call; tests that need listeners start them on their own.
    void SetUp() override {
        MachineDataTest::SetUp();
        Testing::LogRelay::instance().attach(&ext_);
        initialize_api(&Testing::LogRelay::instance());
        handler_.set_flow_host(&flow_);
        handler_.set_apply_host(&apply_);
        handler_.set_endpoint_factory(endpoints_);
        set_server_config(kChangesServerConfig);
    }
    // The relay is a shared instance and holds a pointer to ext_, which dies with the fixture.
    // Without the detach, a message logged between two tests would go to a destroyed object.
    void TearDown() override { Testing::LogRelay::instance().attach(nullptr); }

    // Replaces the whole "default" configuration, so values an earlier table row added with
    // set_server_value are gone afterwards. It writes the store directly: no change handling runs
    // until the test calls it.
    void set_server_config(char const* text) {
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(text);
            return ErrorValue::SUCCESS;
        });
    }
    // The key is taken as one top-level name and not as a path: "KEY" works, while
    // "USERGROUPS::ops" would become a member of that literal name. The rest of the configuration
    // stays, so values from earlier rows of a table remain unless they are overwritten.
    void set_server_value(char const* key, Value const& value) {
        handler_.find_domain_config("OrvixSrv")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"].get_object().insert_or_update(key, value);
            return ErrorValue::SUCCESS;
        });
    }
    // The server's writes as the access check saw them: "<path> <options> <value>".
    Strings writes() {
        // Turns the recorded access calls into one text each, in the order they were sent, so that
        // a single comparison checks target, options, value, order and number of the writes.
        // Clearing an empty certificate, for example, reads as OrvixSrv.Config::CERTIFICATE 0 "".
        // The list grows over a whole test unless flow_.access_calls is cleared.
        Strings seen;
        for (Testing::FakeFlowHost::AccessCall const& call : flow_.access_calls) {
            seen.push_back(call.name + " " + std::to_string(call.options) + " " + call.write);
        }
        return seen;
    }

    // The order of these members matters: ext_ is built on handler_ and apply_ on ext_, and C++
    // constructs members in the order of declaration and destroys them in reverse. Moving handler_
    // down would hand ext_ a reference to an object not yet constructed.
    ConfigHandler handler_;
    Testing::HandlerBackedHost ext_{handler_};
    Testing::RecordingApplyHost apply_{ext_};
    Testing::FakeFlowHost flow_;
    // Shared with the handler, which makes its listeners through it. The tests keep their own hold
    // to ask how many listeners an address has had (count) and for the newest one (last).
    std::shared_ptr<Testing::CountingEndpoints> endpoints_ = std::make_shared<Testing::CountingEndpoints>();
};

// Runs one path after another through on_change against the same stored configuration. An entry's
// own path leads to a call, while a path below it, such as EXTENSIONS::Lua::PATH, or above it,
// such as USERGROUPUSERS::Auth, succeeds without one.
TEST_F(ServerChanges, changed_paths_reach_the_host_and_the_session_registry) {
    struct Case {
        char const* path;
        bool starting;
        ErrorValue result;
        Strings calls;
    };
    // A "settings" text lists path, user, locale, time format locale and time zone, split by bars,
    // with unset ones left empty. For "anna" that gives anna|de-DE||Europe/Berlin, as she has no
    // time format locale; for DEFAULTTIMEZONE only the last part, UTC, is filled. Rows that name a
    // path twice differ in the starting flag, which silences some calls and leaves others.
    Case const cases[] = {
        {"EXTENSIONS::Lua", false, ErrorValue::SUCCESS, {"load Lua"}},
        {"EXTENSIONS::Lua::PATH", false, ErrorValue::SUCCESS, {}},
        {"SESSIONSTORAGE::k1", false, ErrorValue::SUCCESS, {"remember k1 Auth::anna persistent"}},
        {"SESSIONSTORAGE::k1::userName", false, ErrorValue::SUCCESS, {}},
        {"DISABLED_CONFIGURATION_HINTS",
         false,
         ErrorValue::SUCCESS,
         {"disabled hints [\"AUTO_LOGIN_CONFIG_ACCESS_HINT\"]"}},
        {"DISABLED_CONFIGURATION_HINTS", true, ErrorValue::SUCCESS, {}},
        // Kept by the host; read again also during the start-up commit.
        {"SHUTDOWNTIMEOUT", false, ErrorValue::SUCCESS, {"timeouts"}},
        {"INITTIMEOUT", true, ErrorValue::SUCCESS, {"timeouts"}},
        {"FLOODPROTECTION", false, ErrorValue::SUCCESS, {"flood protection"}},
        {"HTTP_FLOODPROTECTION", false, ErrorValue::SUCCESS, {"flood protection"}},
        {"SUBSCRIPTION_FLOODPROTECTION", true, ErrorValue::SUCCESS, {"flood protection"}},
        {"FLOODPROTECTION_LOG_INTERVAL", false, ErrorValue::SUCCESS, {"flood protection"}},
        {"FLOODPROTECTION_LEVEL", false, ErrorValue::SUCCESS, {}},
        {"USERGROUPUSERS::Auth::anna",
         false,
         ErrorValue::SUCCESS,
         {"settings USERGROUPUSERS::Auth::anna|anna|de-DE||Europe/Berlin"}},
        {"USERGROUPUSERS::Auth::anna::USERGROUPUSERS_LOCALE", false, ErrorValue::SUCCESS, {}},
        {"USERGROUPUSERS::Auth", false, ErrorValue::SUCCESS, {}},
        {"USERGROUPUSERS::Auth::", false, ErrorValue::SUCCESS, {}},
        {"DEFAULTTIMEZONE", false, ErrorValue::SUCCESS, {"settings DEFAULTTIMEZONE||||UTC"}},
        {"DEFAULTLOCALE", false, ErrorValue::SUCCESS, {"settings DEFAULTLOCALE||en-US||", "session locale en-US"}},
        {"DEFAULTTIMEFORMATLOCALE",
         false,
         ErrorValue::SUCCESS,
         {"settings DEFAULTTIMEFORMATLOCALE|||de-DE|", "session locale de-DE"}},
        {"REMOTESERVERS::r::URL", false, ErrorValue::SUCCESS, {}},
        {"SOMETHING_ELSE", false, ErrorValue::SUCCESS, {}},
        {"UPLOADTIMEOUT", false, ErrorValue::SUCCESS, {}},
        // The file handler reads the style sheet itself.
        {"CUSTOM_CSS", false, ErrorValue::SUCCESS, {}},
        {"CUSTOM_CSS", true, ErrorValue::SUCCESS, {}},
        // The host starts, stops or moves its discovery service, also while it starts.
        {"DISCOVERY", false, ErrorValue::SUCCESS, {"update discovery"}},
        {"DISCOVERY", true, ErrorValue::SUCCESS, {"update discovery"}},
        // An entry of REMOTESERVERS is a remote domain; a change of the trusted certificates tries the
        // connections that are not up again.
        {"REMOTESERVERS::r", false, ErrorValue::SUCCESS, {"remote domain r"}},
        {"REMOTESERVERS::r", true, ErrorValue::SUCCESS, {"remote domain r"}},
        {"REMOTESERVERS_CERTIFICATES::c", false, ErrorValue::SUCCESS, {"update remote connections"}},
        {"REMOTESERVERS_CERTIFICATES", false, ErrorValue::SUCCESS, {"update remote connections"}},
        // The authentication extension is checked once the server runs; the REQUIREAUTH mark follows every
        // change (no REQUIREAUTH reads as 0, which exempts local clients). The hints are told apart elsewhere.
        {"DEFAULTAUTHEXTENSION", false, ErrorValue::SUCCESS, {"check auth extension"}},
        {"DEFAULTAUTHEXTENSION", true, ErrorValue::SUCCESS, {}},
        {"USERGROUPS", false, ErrorValue::SUCCESS, {}},
        {"USERGROUPS", true, ErrorValue::SUCCESS, {}},
        {"REQUIREAUTH", false, ErrorValue::SUCCESS, {"auth required mark true"}},
        {"REQUIREAUTH", true, ErrorValue::SUCCESS, {"auth required mark true"}},
        {"AUTO_LOGINUSER", false, ErrorValue::SUCCESS, {}},
        {"AUTO_LOGINUSER", true, ErrorValue::SUCCESS, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        // Without the clear, each row would also see the calls of the rows before it, as the
        // recorder only appends.
        apply_.clear();
        apply_.starting = c.starting;
        EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), c.path, "").result(), c.result);
        EXPECT_EQ(apply_.calls(), c.calls);
    }
}

// The stored time span counts nanoseconds: 90 * 1'000'000'000 is read back as 90 seconds.
// UPLOADTIMEOUT makes no host call, so its effect can only be seen in the handler's publish state.
TEST_F(ServerChanges, the_upload_timeout_becomes_the_time_out_of_later_publishes) {
    set_server_value("UPLOADTIMEOUT", Value(Timespan(int64_t{90} * 1'000'000'000)));
    for (bool const starting : {true, false}) {
        apply_.starting = starting;
        EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "UPLOADTIMEOUT", "").result(), ErrorValue::SUCCESS);
        EXPECT_EQ(handler_.publish_state().timeout(), std::chrono::seconds(90));
    }
}

// The same failed load has three outcomes. While starting, "Lua" has no REQUIRED mark, so the
// result is IGNORE and the failure is logged, which lets the start go on. "Pyx" is required and
// fails the commit. In a running server the failure goes back to the caller even for "Lua". In
// both FAIL cases nothing is logged, since the result itself carries the error.
TEST_F(ServerChanges, a_failed_extension_load_at_start_up_is_ignored_unless_required) {
    struct Case {
        char const* path;
        bool starting;
        ErrorValue result;
        Strings logged;
    };
    Case const cases[] = {
        {"EXTENSIONS::Lua",
         true,
         ErrorValue::IGNORE,
         {"ERROR_LOAD_EXTENSION\tThe command failed with a generic error (no library)"}},
        {"EXTENSIONS::Pyx", true, ErrorValue::FAIL, {}},
        {"EXTENSIONS::Lua", false, ErrorValue::FAIL, {}},
    };
    // Applies to every row: the host refuses each load, so the rows differ only in the REQUIRED
    // mark and the starting flag.
    apply_.load_answer = ResultPair(ErrorValue::FAIL, "no library");
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.starting ? " starting" : ""));
        // The messages are collected across calls, so they are dropped here; otherwise the line
        // logged for the first row would show up in the two rows that expect none.
        ext_.clear();
        apply_.starting = c.starting;
        ResultPair const result = handler_.on_change(Context("OrvixSrv"), c.path, "");
        EXPECT_EQ(result.result(), c.result);
        EXPECT_EQ(ext_.messages(), c.logged);
    }
}

TEST_F(ServerChanges, diagnostics_domains_raise_and_clear_their_hint_outside_start_up) {
    set_server_value("DIAGNOSTICS_DOMAINS", json_value(R"(["Lua"])"));
    // While starting, the change is accepted but neither the host nor the hint hears of it. The
    // same path is sent again below with the flag off, so the difference comes from the flag
    // alone.
    apply_.starting = true;
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "DIAGNOSTICS_DOMAINS", "").result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(apply_.calls().empty());
    EXPECT_TRUE(ext_.events().empty());

    apply_.starting = false;
    handler_.on_change(Context("OrvixSrv"), "DIAGNOSTICS_DOMAINS", "");
    EXPECT_EQ(apply_.calls(), Strings{"diagnostics [\"Lua\"]"});
    // Alarms add up over the test because ext_ is not cleared in between: one after the raise, two
    // after the list is emptied. The new one is therefore at index 1.
    std::vector<Alarm> raised = ext_.alarms("DIAGNOSTICS_LOGGED_HINT");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].severity(), Severity::Info);

    // An empty list, and not only a missing value, counts as nothing to diagnose and takes the
    // hint back.
    set_server_value("DIAGNOSTICS_DOMAINS", json_value("[]"));
    handler_.on_change(Context("OrvixSrv"), "DIAGNOSTICS_DOMAINS", "");
    raised = ext_.alarms("DIAGNOSTICS_LOGGED_HINT");
    ASSERT_EQ(raised.size(), 2u);
    EXPECT_EQ(raised[1].confirmation_state(), AlarmConfirmationState::Reset);
}

// Of the five calls, three are sent. The reset before any raise and the second reset at the end
// find no active hint and stay silent. A raise of a hint that is already active is sent again, so
// that its new parameters arrive.
TEST_F(ServerChanges, hints_are_sent_as_server_alarms_and_cleared_only_when_active) {
    handler_.update_hint(AlarmConfirmationState::Reset, ConfigurationHint::EndpointNotStarted, Severity::Warning,
                         Value());
    EXPECT_TRUE(ext_.events().empty()) << "a hint never raised is not cleared";

    handler_.update_hint(AlarmConfirmationState::Wait, ConfigurationHint::EndpointNotStarted, Severity::Warning,
                         json_value(R"({"0": "a"})"));
    handler_.update_hint(AlarmConfirmationState::Wait, ConfigurationHint::EndpointNotStarted, Severity::Warning,
                         json_value(R"({"0": "b"})"));
    handler_.update_hint(AlarmConfirmationState::Reset, ConfigurationHint::EndpointNotStarted, Severity::Warning,
                         Value());
    handler_.update_hint(AlarmConfirmationState::Reset, ConfigurationHint::EndpointNotStarted, Severity::Warning,
                         Value());

    std::vector<Event> const events = ext_.events();
    // The count is asserted and not just expected, since the lines below index into the lists;
    // with fewer entries they would read past the end.
    ASSERT_EQ(events.size(), 3u);
    for (Event const& event : events) {
        EXPECT_STREQ(event.name(), "CONFIGURATION_HINT");
        EXPECT_STREQ(event.domain(), "OrvixSrv");
    }
    std::vector<Alarm> const alarms = ext_.alarms("ENDPOINT_NOT_STARTED_HINT");
    ASSERT_EQ(alarms.size(), 3u);
    EXPECT_EQ(alarms[0].id(), 14);
    EXPECT_STREQ(alarms[0].domain(), "OrvixSrv");
    EXPECT_EQ(alarms[0].severity(), Severity::Warning);
    EXPECT_EQ(alarms[0].confirmation_state(), AlarmConfirmationState::Wait);
    EXPECT_EQ(json_text(alarms[0].parameters()), R"({"0":"a"})");
    EXPECT_NE(events[0].time_received().nanoseconds(), 0);
    EXPECT_EQ(json_text(alarms[1].parameters()), R"({"0":"b"})");
    // The clearing alarm is the active one, cleared now.
    EXPECT_EQ(alarms[2].confirmation_state(), AlarmConfirmationState::Reset);
    // The reset was called with an empty Value, yet the alarm carries {"0":"b"}, the parameters of
    // the latest raise. The handler has to keep the active alarm to be able to clear it, and it
    // replaces the kept one on each raise; otherwise "a" would appear here.
    EXPECT_EQ(json_text(alarms[2].parameters()), R"({"0":"b"})");
    EXPECT_NE(alarms[2].time_cleared().nanoseconds(), 0);
    EXPECT_FALSE(handler_.is_configuration_hint_raised(ConfigurationHint::EndpointNotStarted));
}

// Covers two settings that reach running listeners without a restart. Both listeners are started
// directly through start_endpoint, so the ENDPOINTS list plays no part here.
TEST_F(ServerChanges, client_certificates_and_oauth_origins_reach_the_listeners) {
    std::string const plain = "http://127.0.0.1:8080";
    std::string const tls = "https://127.0.0.1:8443";
    ASSERT_EQ(handler_.start_endpoint(plain), ErrorValue::SUCCESS);
    ASSERT_EQ(handler_.start_endpoint(tls), ErrorValue::SUCCESS);

    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "CLIENTCERTIFICATES::c1", "").result(), ErrorValue::SUCCESS);
    // Only the https listener is marked, and exactly once; client certificates mean nothing to a
    // plain one. The authorization origins below go to both.
    EXPECT_EQ(endpoints_->last(tls)->marked, std::vector<int32_t>{2});
    EXPECT_TRUE(endpoints_->last(plain)->marked.empty());

    struct Case {
        char const* label;
        char const* providers;  // null: not set
        ErrorValue result;
        char const* text;
        std::optional<Strings> origins;  // none: the listeners were not told
    };
    // The origin is the scheme and host of the provider's authorization endpoint: the "/auth" path
    // of the second row is cut off. On bad input the error text names the place, which is the
    // field when it is missing or no text, the provider "p" when that is no object, and the whole
    // setting when it is no map. In those rows the listeners keep the origins they had, as nothing
    // is sent.
    Case const cases[] = {
        {"not set", nullptr, ErrorValue::SUCCESS, "", Strings{}},
        {"a provider", R"({"p": {"OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://login.example.com/auth"}})",
         ErrorValue::SUCCESS, "", Strings{"https://login.example.com"}},
        {"no endpoint", R"({"p": {}})", ErrorValue::REQUIRED_FIELD, "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT",
         std::nullopt},
        {"endpoint no text", R"({"p": {"OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": 5}})", ErrorValue::TYPE_MISMATCH,
         "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT", std::nullopt},
        {"provider no object", R"({"p": 5})", ErrorValue::INVALID_TYPE, "p", std::nullopt},
        {"no object", R"(5)", ErrorValue::INVALID_TYPE, "OAUTHAUTHORIZATION_2_0", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each row from a configuration without the setting. The null row relies on this;
        // without it, it would see the providers of an earlier row once the table is reordered.
        set_server_config(kChangesServerConfig);
        if (c.providers != nullptr) set_server_value("OAUTHAUTHORIZATION_2_0", json_value(c.providers));
        // An empty optional afterwards means that the listener was not told, while a list with no
        // entries means it was told that no origin is allowed. The reset keeps a value from the
        // row before from passing as this row's answer.
        for (std::string const& url : {plain, tls}) endpoints_->last(url)->origins.reset();
        // The path names one provider, but the whole map is read: the first row succeeds with no
        // "p" stored at all, and a bad type of the map itself is found too.
        ResultPair const result = handler_.on_change(Context("OrvixSrv"), "OAUTHAUTHORIZATION_2_0::p", "");
        EXPECT_EQ(result.result(), c.result);
        // A result may carry no text, and EXPECT_STREQ treats a null pointer as different from an
        // empty string, so null is turned into "" first.
        EXPECT_STREQ(result.text() != nullptr ? result.text() : "", c.text);
        for (std::string const& url : {plain, tls}) EXPECT_EQ(endpoints_->last(url)->origins, c.origins) << url;
    }
    handler_.stop_endpoints(0, true, 0);
}

TEST_F(ServerChanges, certificate_changes_restart_the_tls_listeners) {
    std::string const plain = "http://127.0.0.1:8080";
    std::string const tls = "https://127.0.0.1:8443";
    handler_.apply_endpoints(ConstValueRef(json_value(R"(["http://127.0.0.1:8080", "https://127.0.0.1:8443"])")));
    ASSERT_EQ(endpoints_->count(tls), 1u);
    // One day, as 86400 seconds in nanoseconds. It is used only by the renewal at the end of the
    // test; the rows of the table do not depend on it.
    set_server_value("CERTIFICATEEXPIRATION", Value(Timespan(int64_t{86400} * 1'000'000'000)));

    struct Case {
        char const* label;
        char const* path;
        Value value;  // set under the path first unless Null
        bool starting;
        bool restarted;
    };
    // The rows build on each other, since each value stays in the store. The number of https
    // listeners made goes from 1 to 2 with the new key, stays at 2 for the emptied key and for the
    // change while starting, and reaches 3 when client certificates become required. A restart is
    // seen as one more listener made and the old one stopped once.
    Case const cases[] = {
        {"new key", "KEY", Value(Binary{3, reinterpret_cast<uint8_t const*>("key")}), false, true},
        {"key emptied", "KEY", Value(Binary{}), false, false},
        {"while starting", "CERTIFICATE", Value(Binary{4, reinterpret_cast<uint8_t const*>("cert")}), true, false},
        {"client certificates required", "REQUIRE_CLIENT_CERTIFICATE", Value(true), false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        set_server_value(c.path, c.value);
        apply_.starting = c.starting;
        std::size_t const before = endpoints_->count(tls);
        // Taken before the change, because last() returns the replacement after a restart and the
        // old listener's stop count could no longer be read.
        std::shared_ptr<Testing::CountingEndpoints::Listener> const old = endpoints_->last(tls);
        EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), c.path, "").result(), ErrorValue::SUCCESS);
        EXPECT_EQ(endpoints_->count(tls), before + (c.restarted ? 1 : 0));
        EXPECT_EQ(old->stopped, c.restarted ? 1 : 0);
    }
    EXPECT_EQ(endpoints_->count(plain), 1u) << "plain listeners stay";

    // A renewal writes an empty certificate first and then a new one; of the restarts the stored key and
    // certificate cause, the first is skipped.
    apply_.starting = false;
    // Drops whatever was recorded so far, so that the writes compared below are those of the
    // renewal alone.
    flow_.access_calls.clear();
    std::size_t const before = endpoints_->count(tls);
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "CERTIFICATEEXPIRATION", "").result(), ErrorValue::SUCCESS);
    Strings const written = writes();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "OrvixSrv.Config::CERTIFICATE 0 \"\"");
    // rfind with position 0 can match only at the very start, so this checks the prefix: the
    // second write goes to the configuration as a whole and carries an object. The full text is
    // printed only on a failure.
    EXPECT_EQ(written[1].rfind("OrvixSrv.Config 0 {", 0), 0u) << written[1];
    // The renewal does not restart anything itself. The recorded writes do not come back as
    // changes here, so the test plays the two commits that follow: the certificate's change uses
    // up the one skipped restart, and the key's change then restarts the listener. Together they
    // cost one restart, at a point where both values are stored.
    EXPECT_EQ(endpoints_->count(tls), before);
    set_server_value("CERTIFICATE", Value(Binary{4, reinterpret_cast<uint8_t const*>("cert")}));
    handler_.on_change(Context("OrvixSrv"), "CERTIFICATE", "");
    EXPECT_EQ(endpoints_->count(tls), before) << "the first restart is skipped";
    set_server_value("KEY", Value(Binary{3, reinterpret_cast<uint8_t const*>("key")}));
    handler_.on_change(Context("OrvixSrv"), "KEY", "");
    EXPECT_EQ(endpoints_->count(tls), before + 1);
    handler_.stop_endpoints(0, true, 0);
}

// on_delete learns from the old value what was there, as the store no longer holds it. That is why
// a deleted endpoint or configuration name that is empty or null gives INVALID_POINTER: there is
// nothing to look up. Deleting below an entry, such as EXTENSIONS::Lua::PATH, leaves the entry
// loaded.
TEST_F(ServerChanges, deleted_paths_stop_unload_and_end) {
    handler_.apply_endpoints(ConstValueRef(json_value(R"(["http://127.0.0.1:8080"])")));
    // What the store holds once the endpoint's deletion is committed.
    set_server_value("ENDPOINTS", json_value("[]"));
    // Held before the deletion so that its stop count can still be read once the handler has let
    // go of the listener.
    std::shared_ptr<Testing::CountingEndpoints::Listener> const listener = endpoints_->last("http://127.0.0.1:8080");
    struct Case {
        char const* path;
        char const* old_value;
        ErrorValue result;
        Strings calls;
    };
    Case const cases[] = {
        {"ENDPOINTS[0]", R"("http://127.0.0.1:8080")", ErrorValue::SUCCESS, {}},
        // Never started: nothing to stop.
        {"ENDPOINTS[1]", R"("http://127.0.0.1:9090")", ErrorValue::SUCCESS, {}},
        {"ENDPOINTS[1]", R"("")", ErrorValue::INVALID_POINTER, {}},
        {"EXTENSIONS::Lua", "{}", ErrorValue::SUCCESS, {"unload Lua"}},
        {"EXTENSIONS::Lua::PATH", R"("lua")", ErrorValue::SUCCESS, {}},
        {"SESSIONSTORAGE::k1", "{}", ErrorValue::SUCCESS, {"end k1"}},
        {"REMOTESERVERS::r", "{}", ErrorValue::SUCCESS, {"unload r"}},
        {"SHUTDOWNTIMEOUT", R"("PT30S")", ErrorValue::SUCCESS, {"timeouts"}},
        {"FLOODPROTECTION", "1", ErrorValue::SUCCESS, {"flood protection"}},
        {"FLOODPROTECTION_LOG_INTERVAL", R"("PT5S")", ErrorValue::SUCCESS, {"flood protection"}},
        {"CONFIGURATIONS[0]", "null", ErrorValue::INVALID_POINTER, {}},
        // The stored configurations no longer listed go (their removal has tests of its own); none is stored here.
        {"CONFIGURATIONS[0]", R"("night")", ErrorValue::SUCCESS, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        apply_.clear();
        Value const old = json_value(c.old_value);
        EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), c.path, ConstValueRef(old), "").result(), c.result);
        EXPECT_EQ(apply_.calls(), c.calls);
    }
    // Exactly one stop over all rows: the deletions of a never started and of an empty endpoint
    // must not touch this listener. None of the deletions may cause a follow-up write either,
    // which the empty access list below shows.
    EXPECT_EQ(listener->stopped, 1);
    EXPECT_TRUE(handler_.running_endpoints().empty());
    EXPECT_TRUE(flow_.access_calls.empty());
}

// Deleting a group rewrites USERGROUPUSERS as one map, in which "carl" keeps an empty list instead
// of losing the entry. Deleting a dynamic symbol rewrites USERGROUPS without its access rules, and
// "viewers" keeps an empty SYMBOLS object. Each is one write for the whole map, not one per user
// or group.
TEST_F(ServerChanges, deleting_a_group_or_dynamic_symbol_writes_the_dependent_entries) {
    Value const none;
    EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), "USERGROUPS::ops", ConstValueRef(none), "").result(),
              ErrorValue::SUCCESS);
    Value const dynamic = json_value(R"({"DYNAMIC": true})");
    Value const fixed = json_value(R"({"DYNAMIC": false})");
    // Only a symbol whose old value says DYNAMIC true takes its rules along. The fixed one comes
    // first and must write nothing; a write for it would make three entries in the comparison
    // below instead of two.
    handler_.on_delete(Context("OrvixSrv"), "SYMBOLS::t0", ConstValueRef(fixed), "");
    handler_.on_delete(Context("OrvixSrv"), "SYMBOLS::t0", ConstValueRef(dynamic), "");
    // Every "ops" of each list goes, also the second one of a list that names it twice.
    EXPECT_EQ(writes(), (Strings{
                            "OrvixSrv.Config::USERGROUPUSERS 128 "
                            R"({"Auth":{"anna":{"USERGROUPUSERS_GROUPS":["viewers"],"USERGROUPUSERS_LOCALE":)"
                            R"("de-DE","USERGROUPUSERS_TIMEZONE":"Europe/Berlin"},"ben":)"
                            R"({"USERGROUPUSERS_GROUPS":["viewers"]}},"Ext":{"carl":{"USERGROUPUSERS_GROUPS":[]}}})",
                            "OrvixSrv.Config::USERGROUPS 144 "
                            R"({"ops":{"FILES":{"a":1,"a/x":3,"ab":1},"SYMBOLS":{"s":{"ACCESS":3}}},)"
                            R"("viewers":{"SYMBOLS":{}}})",
                        }));
}

// The whole map, as the start-up commits it or a client writes it at once: its entries become remote domains,
// and the remote domains of entries it no longer holds go. Renaming an entry moves its domain.
TEST_F(ServerChanges, the_remote_domains_follow_the_entries_of_the_whole_map_and_their_renames) {
    set_server_value("REMOTESERVERS", json_value(R"({"Kept": {}, "New": {}})"));
    // What the host reports as its present remote domains. The handler compares this list with the
    // stored map: "Kept" is in both and is applied again, "New" is only stored and is applied, and
    // "Gone" is only at the host and is unloaded, after the others.
    apply_.remote_domains = {"Gone", "Kept"};
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "REMOTESERVERS", "").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(apply_.calls(), (Strings{"remote domain Kept", "remote domain New", "unload Gone"}));

    apply_.clear();
    apply_.remote_domains = {"Kept", "New"};
    // The store still holds both entries at this point, yet both domains go: a deletion of the
    // whole map takes down what the host reports and does not ask the store.
    EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), "REMOTESERVERS", ConstValueRef(), "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(apply_.calls(), (Strings{"unload Kept", "unload New"}));

    apply_.clear();
    // The old name is unloaded before the new one is applied, so the two are not up side by side
    // for one entry.
    EXPECT_EQ(handler_.on_rename(Context("OrvixSrv"), "REMOTESERVERS::Kept", "REMOTESERVERS::Moved", "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(apply_.calls(), (Strings{"unload Kept", "remote domain Moved"}));
}

// Three renames with different follow-ups: a file path is carried into the file rules and the
// groups' rules, a symbol into the groups' rules only, and an extension is unloaded and loaded
// under its new name without any write. The map keys come out sorted in the written text, whatever
// order they were stored in.
TEST_F(ServerChanges, renames_move_entries_and_rules) {
    EXPECT_EQ(handler_.on_rename(Context("OrvixSrv"), "FILES::a", "FILES::b", "").result(), ErrorValue::SUCCESS);
    handler_.on_rename(Context("OrvixSrv"), "SYMBOLS::s", "SYMBOLS::u", "");
    handler_.on_rename(Context("OrvixSrv"), "EXTENSIONS::Lua", "EXTENSIONS::Lua2", "");
    Strings const written = writes();
    ASSERT_EQ(written.size(), 3u);
    // a, a/x and a/x/y become b, b/x and b/x/y; ab stays.
    EXPECT_EQ(written[0], R"(OrvixSrv.Config::FILES 128 {"ab":2,"b":1,"b/x":3,"b/x/y":1})");
    EXPECT_EQ(written[1], "OrvixSrv.Config::USERGROUPS 128 "
                          R"({"ops":{"FILES":{"ab":1,"b":1,"b/x":3},"SYMBOLS":{"s":{"ACCESS":3},"t0":{"ACCESS":1}}},)"
                          R"("viewers":{"SYMBOLS":{"t0":{"ACCESS":1}}}})");
    // The groups' FILES still show "a" here although the write before renamed it to "b". The
    // recorded writes do not reach the store, so each rename starts from the same configuration
    // and its write shows its own effect alone.
    EXPECT_EQ(written[2], "OrvixSrv.Config::USERGROUPS 144 "
                          R"({"ops":{"FILES":{"a":1,"a/x":3,"ab":1},"SYMBOLS":{"t0":{"ACCESS":1},"u":{"ACCESS":3}}},)"
                          R"("viewers":{"SYMBOLS":{"t0":{"ACCESS":1}}}})");
    EXPECT_EQ(apply_.calls(), (Strings{"unload Lua", "load Lua2"}));
}

TEST_F(ServerChanges, changed_endpoints_start_and_command_line_ones_raise_their_hint) {
    // Stands for a server whose endpoints were given on the command line. The changed ENDPOINTS
    // are still applied; the hint only tells that the two differ in origin, and it is held back
    // while the server starts.
    apply_.command_line_endpoints = true;
    apply_.starting = true;
    EXPECT_EQ(handler_.on_change(Context("OrvixSrv"), "ENDPOINTS", "").result(), ErrorValue::SUCCESS);
    std::vector<std::string> running = handler_.running_endpoints();
    EXPECT_EQ(running, (Strings{"http://127.0.0.1:8080", "https://127.0.0.1:8443"}));
    EXPECT_TRUE(ext_.alarms("ENDPOINTS_OVERWRITTEN_HINT").empty()) << "not while starting";

    apply_.starting = false;
    // The shortened list is applied as a whole: the https listener, running since the first step,
    // is stopped because it is no longer listed, and the plain one goes on.
    set_server_value("ENDPOINTS", json_value(R"(["http://127.0.0.1:8080"])"));
    handler_.on_change(Context("OrvixSrv"), "ENDPOINTS", "");
    EXPECT_EQ(handler_.running_endpoints(), Strings{"http://127.0.0.1:8080"});
    std::vector<Alarm> const hints = ext_.alarms("ENDPOINTS_OVERWRITTEN_HINT");
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].severity(), Severity::Info);
    handler_.stop_endpoints(0, true, 0);
}

// A write of ENDPOINTS in one request, as the committer tells it (deleted positions first, then the list):
// an endpoint still listed is left alone, whatever position the change set names; one no longer listed
// stops accepting at once and closes its connections only after that request's answer is out.
TEST_F(ServerChanges, an_endpoints_write_keeps_what_stays_and_stops_the_rest_after_its_answer) {
    std::string const first = "http://127.0.0.1:8080";
    std::string const second = "http://127.0.0.1:9090";
    std::string const tls = "https://127.0.0.1:8443";
    // The number that ties retired listeners to the request that retired them. Any value would do,
    // as long as the check with kRequest + 1 names a different request.
    constexpr uint32_t kRequest = 7;
    struct Deleted {
        char const* path;
        char const* old_value;
    };
    struct Case {
        char const* label;
        char const* before;
        char const* after;
        std::vector<Deleted> deleted;
        Strings kept;     // running before and after, never stopped
        Strings retired;  // stop accepting with the write, stop with the answer
        Strings started;
    };
    // In the second row the deleted position's old value is port 9090, which is still listed, now
    // first. Stopping by the old value alone would end the wrong listener, so the new list
    // decides: 9090 is kept and 8080 is retired, although no deletion named it.
    Case const cases[] = {
        {"one added beside the writer's",
         R"(["http://127.0.0.1:8080"])",
         R"(["http://127.0.0.1:8080", "http://127.0.0.1:9090"])",
         {},
         {first},
         {},
         {second}},
        // The change set names the second position deleted, with the endpoint that moved up to the first.
        {"the first of two removed",
         R"(["http://127.0.0.1:8080", "http://127.0.0.1:9090"])",
         R"(["http://127.0.0.1:9090"])",
         {{"ENDPOINTS[1]", R"("http://127.0.0.1:9090")"}},
         {second},
         {first},
         {}},
        {"the last removed by its position",
         R"(["http://127.0.0.1:8080", "http://127.0.0.1:9090"])",
         R"(["http://127.0.0.1:8080"])",
         {{"ENDPOINTS[1]", R"("http://127.0.0.1:9090")"}},
         {first},
         {second},
         {}},
        {"only https left", R"(["http://127.0.0.1:8080"])", R"(["https://127.0.0.1:8443"])", {}, {}, {first}, {tls}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Ends the listeners of the previous row and runs the jobs they may have left, so that
        // run_jobs below counts only what this row causes.
        handler_.stop_endpoints(0, true, 0);
        flow_.run_jobs();
        handler_.apply_endpoints(ConstValueRef(json_value(c.before)));
        // Keeps the listeners that ran before the write. Comparing with these pointers later tells
        // a listener left alone from one that was stopped and started again under the same
        // address.
        std::map<std::string, std::shared_ptr<Testing::CountingEndpoints::Listener>> before;
        for (std::string const& url : handler_.running_endpoints()) before[url] = endpoints_->last(url);

        // The new list is stored before on_delete is called, because on_delete decides by it
        // whether the endpoint is still wanted.
        set_server_value("ENDPOINTS", json_value(c.after));
        Context writer("OrvixSrv");
        writer.set_hash(kRequest);
        for (Deleted const& deleted : c.deleted) {
            Value const old = json_value(deleted.old_value);
            EXPECT_EQ(handler_.on_delete(writer, deleted.path, ConstValueRef(old), "").result(), ErrorValue::SUCCESS);
        }
        EXPECT_EQ(handler_.on_change(writer, "ENDPOINTS", "").result(), ErrorValue::SUCCESS);

        Strings expected = c.kept;
        expected.insert(expected.end(), c.started.begin(), c.started.end());
        std::sort(expected.begin(), expected.end());
        Strings running = handler_.running_endpoints();
        // Both lists are sorted, so the check is about which endpoints run and does not fix the
        // order in which the handler reports them.
        std::sort(running.begin(), running.end());
        EXPECT_EQ(running, expected);
        for (std::string const& url : c.started) EXPECT_EQ(endpoints_->last(url)->started, 1) << url;
        for (std::string const& url : c.retired) {
            // Retiring has two steps. The listener stops accepting with the write, which frees its
            // port, but its open connections stay, because the answer to this very request may
            // have to go out over one of them.
            EXPECT_EQ(before[url]->stopped_accepting, 1) << url << ": its port is free for the new list";
            EXPECT_EQ(before[url]->stopped, 0) << url << ": its connections wait for the answer";
        }

        handler_.release_retired_endpoints(kRequest + 1);
        EXPECT_EQ(flow_.run_jobs(), 0) << "another request's answer stops nothing";
        // The release for the right request may hand the stop to a job, so the jobs are run before
        // the stop count is read.
        handler_.release_retired_endpoints(kRequest);
        flow_.run_jobs();
        for (std::string const& url : c.retired) EXPECT_EQ(before[url]->stopped, 1) << url;
        for (std::string const& url : c.kept) {
            EXPECT_EQ(endpoints_->last(url), before[url]) << url << ": the same listener";
            // Adding the two counters checks at once that a kept listener was neither retired nor
            // stopped on the way.
            EXPECT_EQ(before[url]->stopped_accepting + before[url]->stopped, 0) << url;
        }
    }

    // A listener still waiting for its answer stops with the server.
    handler_.stop_endpoints(0, true, 0);
    handler_.apply_endpoints(ConstValueRef(json_value(R"(["http://127.0.0.1:8080"])")));
    std::shared_ptr<Testing::CountingEndpoints::Listener> const waiting = endpoints_->last(first);
    // The second argument is the request the retired listener waits for. Here that answer does not
    // come before the server stops, so stop_endpoints has to end the waiting listener as well as
    // the running ones. The late release for 9 must then find nothing left, or the listener would
    // be stopped twice.
    handler_.apply_endpoints(ConstValueRef(json_value("[]")), 9);
    EXPECT_EQ(waiting->stopped, 0);
    handler_.stop_endpoints(0, true, 0);
    EXPECT_EQ(waiting->stopped, 1);
    handler_.release_retired_endpoints(9);
    flow_.run_jobs();
    EXPECT_EQ(waiting->stopped, 1) << "stopped once";
}

// The user management's announcement of an initialised domain, as a subscriber of the host reads it.
Value domain_initialized(char const* event_name, char const* domain) {
    // The message inside is always named DOMAIN_INITIALIZED; event_name goes only to the outer
    // "name" member. With RELOAD_DOMAIN as the event name, a test can therefore show that the
    // outer name is looked at. The payload has to be a real message value, not just an object with
    // the same members.
    Message message(Context("OrvixSrv"), Severity::Info, "DOMAIN_INITIALIZED");
    message.parameters().ensure_object().insert("domain", Value(domain));
    Value event;
    ObjectView const members = event.set_type(ValueType::Struct).get_object();
    members.insert("name", Value(event_name));
    members.insert("payload", Value(static_cast<ConstMessageView>(message)));
    return event;
}

// Follows one remote and one loopback endpoint from a server without an administrator password to
// one that has it. The loopback endpoint starts at once and is started only once over all the
// applies, while the remote one is held back with a console line and a hint that names it.
TEST_F(ServerChanges, remote_endpoints_wait_for_the_administrators_password) {
    std::string const remote = "http://0.0.0.0:8090";
    std::string const local = "http://127.0.0.1:8080";
    Value const listed = json_value(R"(["http://0.0.0.0:8090", "http://127.0.0.1:8080"])");
    set_server_value("ENDPOINTS", listed);
    // Replaces the user management's whole default configuration, so each call states all the
    // users and flags that count from then on.
    auto set_users = [&](char const* text) {
        handler_.find_domain_config("OrvixUserManagement")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(text);
            return ErrorValue::SUCCESS;
        });
    };
    // The user management's default excludes the administrator from the lockout; that lets no one log in.
    set_users(R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": true, "USERS": {}})");
    std::string const line = "Endpoint " + remote +
                             " is not started: endpoints on other than loopback addresses wait until the built-in "
                             "administrator has a password (--initializeAdminPassword)\n";

    ::testing::internal::CaptureStdout();
    handler_.apply_endpoints(ConstValueRef(listed));
    handler_.apply_endpoints(ConstValueRef(listed));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), line) << "one line for the endpoint, not one per apply";
    EXPECT_EQ(endpoints_->count(local), 1u);
    EXPECT_EQ(endpoints_->count(remote), 0u);
    std::vector<Alarm> hints = ext_.alarms("ENDPOINT_NOT_STARTED_HINT");
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.back().confirmation_state(), AlarmConfirmationState::Wait);
    EXPECT_EQ(json_text(hints.back().parameters()), R"({"0":"http://0.0.0.0:8090"})");

    struct Case {
        char const* what;
        Value event;
        char const* users;
    };
    char const* const with_password =
        R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": true,
            "USERS": {"__SystemAdministrator": {"PASSWORD": "hash", "SALT": "salt"}}})";
    // Each row must leave the remote endpoint closed. The first has the right event, but a
    // password without its SALT, which does not count as set. The other three have a complete
    // password stored and fail on the event: wrong domain, wrong outer name, or a payload that is
    // a plain object and no message.
    Case const held[] = {
        {"no password yet", domain_initialized("DOMAIN_INITIALIZED", "OrvixUserManagement"),
         R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": true, "USERS": {"__SystemAdministrator": {"PASSWORD": "hash"}}})"},
        {"another domain", domain_initialized("DOMAIN_INITIALIZED", "OrvixLua"), with_password},
        {"another event", domain_initialized("RELOAD_DOMAIN", "OrvixUserManagement"), with_password},
        {"no message", json_value(R"({"name": "DOMAIN_INITIALIZED", "payload": {"domain": "OrvixUserManagement"}})"),
         with_password},
    };
    for (Case const& c : held) {
        SCOPED_TRACE(c.what);
        set_users(c.users);
        handler_.on_server_event(ConstValueRef(c.event));
        EXPECT_EQ(endpoints_->count(remote), 0u);
        EXPECT_FALSE(handler_.remote_endpoints_allowed());
    }

    // During the start-up commit only the flag changes: the commit's endpoint phase applies ENDPOINTS.
    set_users(with_password);
    // With the flag on, the event sets remote_endpoints_allowed but starts nothing; the count
    // stays 0 until apply_endpoints is called. Starting here as well would run ahead of the
    // commit's own step.
    apply_.starting = true;
    handler_.on_server_event(ConstValueRef(domain_initialized("DOMAIN_INITIALIZED", "OrvixUserManagement")));
    EXPECT_TRUE(handler_.remote_endpoints_allowed());
    EXPECT_EQ(endpoints_->count(remote), 0u);
    handler_.apply_endpoints(ConstValueRef(listed));
    EXPECT_EQ(endpoints_->count(remote), 1u);
    EXPECT_EQ(endpoints_->count(local), 1u) << "the running one is kept";
    // Once the endpoint has started, the latest hint alarm is a reset, so the warning does not
    // outlive its cause.
    hints = ext_.alarms("ENDPOINT_NOT_STARTED_HINT");
    EXPECT_EQ(hints.back().confirmation_state(), AlarmConfirmationState::Reset);
    handler_.stop_endpoints(0, true, 0);
}

// Discovery follows a looser rule than the remote endpoints: an administrator excluded from the
// lockout is enough here even without a password, while the same flag leaves remote endpoints
// closed. The event itself must still be the user management's DOMAIN_INITIALIZED, as the first
// two rows show with a password stored.
TEST_F(ServerChanges, the_user_managements_initialisation_lets_discovery_begin) {
    char const* const with_password = R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "hash", "SALT": "salt"}}})";
    char const* const excluded = R"({"EXCLUDE_SYSTEM_ADMINISTRATOR_FROM_LOCKOUT": true, "USERS": {}})";
    struct Case {
        char const* what;
        Value event;
        char const* users;
        bool applied;
    };
    Case const cases[] = {
        {"another domain", domain_initialized("DOMAIN_INITIALIZED", "OrvixLua"), with_password, false},
        {"another event", domain_initialized("RELOAD_DOMAIN", "OrvixUserManagement"), with_password, false},
        {"no password", domain_initialized("DOMAIN_INITIALIZED", "OrvixUserManagement"), R"({"USERS": {}})", false},
        {"a password", domain_initialized("DOMAIN_INITIALIZED", "OrvixUserManagement"), with_password, true},
        {"excluded from the check", domain_initialized("DOMAIN_INITIALIZED", "OrvixUserManagement"), excluded, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        handler_.find_domain_config("OrvixUserManagement")->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(c.users);
            return ErrorValue::SUCCESS;
        });
        apply_.clear();
        handler_.on_server_event(ConstValueRef(c.event));
        std::vector<std::string> const calls = apply_.calls();
        // Counts this one call instead of comparing the whole list, as the same event may lead to
        // other host calls that are not the subject here. It also makes sure that the mode is
        // applied once and not twice.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply discovery mode"), c.applied ? 1 : 0);
    }
}

// Here the password arrives without a domain event, in a server that already runs.
// allow_remote_endpoints_when_ready reads the stored users itself and returns whether remote
// endpoints are allowed, not whether this call started any: its second call returns true as well,
// but makes no new listener.
TEST_F(ServerChanges, the_first_password_opens_the_remote_endpoints_of_a_running_server) {
    Value const listed = json_value(R"(["http://0.0.0.0:8090", "http://127.0.0.1:8080"])");
    set_server_value("ENDPOINTS", listed);
    ::testing::internal::CaptureStdout();
    // The console line about the held endpoint is captured and dropped here, as another test
    // checks its text.
    handler_.apply_endpoints(ConstValueRef(listed));
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(handler_.allow_remote_endpoints_when_ready()) << "the administrator has no password yet";
    EXPECT_EQ(endpoints_->count("http://0.0.0.0:8090"), 0u);

    handler_.find_domain_config("OrvixUserManagement")->write([&](DataPair* data, UpdateIndex) {
        data->configurations["default"] =
            json_value(R"({"USERS": {"__SystemAdministrator": {"PASSWORD": "hash", "SALT": "salt"}}})");
        return ErrorValue::SUCCESS;
    });
    EXPECT_TRUE(handler_.allow_remote_endpoints_when_ready());
    EXPECT_EQ(endpoints_->count("http://0.0.0.0:8090"), 1u);
    EXPECT_TRUE(handler_.allow_remote_endpoints_when_ready());
    EXPECT_EQ(endpoints_->count("http://0.0.0.0:8090"), 1u) << "started once";
    EXPECT_EQ(endpoints_->count("http://127.0.0.1:8080"), 1u);
    handler_.stop_endpoints(0, true, 0);
}

TEST_F(ServerChanges, a_deleted_definition_leaves_the_server_namespace) {
    // A namespace's definition is kept as "<namespace>-<name>", with a "<namespace>-" of the key's name
    // dropped first; the server's own under its bare name.
    struct Case {
        char const* path;
        char const* domain;
        char const* stored;
        bool removed;
    };
    // Traced: "any-Port" loses its "any-" and is found as "any-Port". "anyPort" has no dash after
    // the namespace, so nothing is dropped and it is found as "any-anyPort". The last two paths
    // are too short or too long to name a definition; they succeed and remove nothing.
    Case const cases[] = {
        {"DEFINITIONS::any::any-Port", "any", "any-Port", true},
        {"DEFINITIONS::any::anyPort", "any", "any-anyPort", true},
        {"DEFINITIONS::OrvixSrv::Port", "OrvixSrv", "Port", true},
        {"DEFINITIONS::any", "any", "any-Port", false},
        {"DEFINITIONS::any::Port::type", "any", "any-Port", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        // Cuts the namespace off the stored key: "any-anyPort" gives "anyPort". For "Port" there
        // is no dash, find returns npos, and npos + 1 wraps to 0, so the whole name is kept.
        std::string const name = std::string(c.stored).substr(std::string(c.stored).find('-') + 1);
        ASSERT_TRUE(flow_.schemas.set_definition(SchemaKey{"orvix:server", c.domain}, name,
                                                 ConstValueRef(json_value(R"({"type": "integer"})")), false));
        ASSERT_TRUE(flow_.schemas.has_definition("orvix:server", c.stored));
        Value const none;
        EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), c.path, ConstValueRef(none), "").result(),
                  ErrorValue::SUCCESS);
        // Removed now, the definition cannot be removed again.
        EXPECT_EQ(flow_.schemas.remove_definition("orvix:server", c.stored), !c.removed);
    }
}

TEST_F(ServerChanges, a_renamed_group_is_renamed_in_every_member_list_and_then_in_every_reviewer_list) {
    // "Plc.Level" does not list "ops" and must get no write. "Plc.Speed" lists another group too,
    // which must stay in its place.
    set_server_value("SYMBOLS", json_value(R"({
        "Plc.Speed": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Speed", "REVIEWER_GROUPS": ["ops", "viewers"]},
        "Plc.Level": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Level", "REVIEWER_GROUPS": ["viewers"]},
        "Plc.Valve": {"ACCESS": 3, "DOMAIN": "Plc", "MAPPING": "Valve", "REVIEWER_GROUPS": ["ops"]}})"));
    // The symbols were put straight into the store, so the handler has to read them again before
    // the rename can find their reviewer lists.
    handler_.reload_configured_symbols();
    // The members move while the rename is asked about: once it is committed, the deletion of the old entry
    // has already taken "ops" out of every member list.
    EXPECT_EQ(handler_.before_rename(Context("OrvixSrv"), "USERGROUPS::ops", "USERGROUPS::operators", "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(writes(), (Strings{
                            "OrvixSrv.Config::USERGROUPUSERS::Auth::anna::USERGROUPUSERS_GROUPS 128 "
                            R"(["operators","viewers"])",
                            R"(OrvixSrv.Config::USERGROUPUSERS::Ext::carl::USERGROUPUSERS_GROUPS 128 ["operators"])",
                        }));
    // Separates the two steps of a rename: the member lists are written in before_rename, the
    // reviewer lists in on_rename. In both, each list that names the group is written under its
    // own path, and "ben", who is not in "ops", gets no write.
    flow_.access_calls.clear();
    EXPECT_EQ(handler_.on_rename(Context("OrvixSrv"), "USERGROUPS::ops", "USERGROUPS::operators", "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(writes(), (Strings{
                            R"(OrvixSrv.Config::SYMBOLS::Plc.Speed::REVIEWER_GROUPS 128 ["operators","viewers"])",
                            R"(OrvixSrv.Config::SYMBOLS::Plc.Valve::REVIEWER_GROUPS 128 ["operators"])",
                        }));
}

TEST_F(ServerChanges, a_renamed_groups_members_keep_a_listed_new_name_once_and_a_failed_write_ends_the_walk) {
    // "anna" already lists the new name beside the old one, so a plain replacement would leave
    // "operators" twice. The expected list names it once and keeps "viewers". Three users are in
    // "ops" here, which the failing walk at the end needs.
    set_server_value("USERGROUPUSERS", json_value(R"({
        "Auth": {"anna": {"USERGROUPUSERS_GROUPS": ["operators", "ops", "viewers"]},
                 "ben": {"USERGROUPUSERS_GROUPS": ["ops"]}},
        "Ext": {"carl": {"USERGROUPUSERS_GROUPS": ["ops"]}}})"));
    EXPECT_EQ(handler_.before_rename(Context("OrvixSrv"), "USERGROUPS::ops", "USERGROUPS::operators", "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(writes(), (Strings{
                            "OrvixSrv.Config::USERGROUPUSERS::Auth::anna::USERGROUPUSERS_GROUPS 128 "
                            R"(["operators","viewers"])",
                            R"(OrvixSrv.Config::USERGROUPUSERS::Auth::ben::USERGROUPUSERS_GROUPS 128 ["operators"])",
                            R"(OrvixSrv.Config::USERGROUPUSERS::Ext::carl::USERGROUPUSERS_GROUPS 128 ["operators"])",
                        }));

    // Nobody's list changes for a rename that is no group's own, or that the rename itself refuses right
    // after: onto a group that exists, or of one that does not.
    struct Untouched {
        char const* old_path;
        char const* new_path;
    };
    Untouched const untouched[] = {
        {"USERGROUPS::ops::FILES", "USERGROUPS::ops::FOLDERS"},
        {"USERGROUPS::ops", "USERGROUPS::viewers"},
        {"USERGROUPS::nobody", "USERGROUPS::somebody"},
    };
    for (Untouched const& u : untouched) {
        // Cleared for each rename, since the check below is that this one wrote nothing at all.
        flow_.access_calls.clear();
        EXPECT_EQ(handler_.before_rename(Context("OrvixSrv"), u.old_path, u.new_path, "").result(), ErrorValue::SUCCESS)
            << u.old_path << " " << u.new_path;
        EXPECT_EQ(writes(), Strings{}) << u.old_path << " " << u.new_path;
    }
    // Once committed, the rename has no member left to move.
    flow_.access_calls.clear();
    handler_.on_rename(Context("OrvixSrv"), "USERGROUPS::ops", "USERGROUPS::operators", "");
    EXPECT_EQ(writes(), Strings{});

    // Counts the writes asked for and refuses the second. With three lists to change, a count of 2
    // at the end shows that the walk stops at the failure and that the third list is not tried.
    // The refusal becomes the result of before_rename.
    int answered = 0;
    flow_.on_access = [&](Command&) { return ++answered == 2 ? ErrorValue::INSUFFICIENT_ACCESS : ErrorValue::SUCCESS; };
    ResultPair const failed =
        handler_.before_rename(Context("OrvixSrv"), "USERGROUPS::ops", "USERGROUPS::operators", "");
    EXPECT_EQ(failed.result(), ErrorValue::INSUFFICIENT_ACCESS);
    EXPECT_STREQ(failed.text(), "");
    EXPECT_EQ(answered, 2);
}

}  // namespace
}  // namespace OrvixSrv
