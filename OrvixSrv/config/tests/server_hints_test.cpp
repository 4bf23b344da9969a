// The hints of the server configuration over the shipped schema: which settings raise which hint with which
// parameter, which clear it, and when the applied changes evaluate them.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using Strings = std::vector<std::string>;
using Testing::json_text;
using Testing::json_value;

// These strings are the names under which ext_ looks up the recorded alarms, while
// raise_beforehand takes the ConfigurationHint value. The string and the enumerator used in a test
// must therefore mean the same hint, or active() reads another hint's alarms.
constexpr char kRequireAuthHint[] = "REQUIREAUTH_REMOTE_HINT";
constexpr char kHttpsHint[] = "HTTPS_REMOTE_HINT";
constexpr char kAdminHint[] = "USERGROUP_IS_ADMIN";
constexpr char kAutoLoginHint[] = "AUTO_LOGIN_CONFIG_ACCESS_HINT";
constexpr char kDiagnosticsHint[] = "DIAGNOSTICS_LOGGED_HINT";

// The inherited members share the work: handler_ evaluates the settings, ext_ keeps the alarms
// sent, and apply_ records the calls to the host and holds the starting switch.
class ServerHints : public Testing::ShippedServerConfig {
protected:
    // The hint as its last alarm left it: nullopt when cleared (or never sent), else its parameter "0"
    // ("" without one).
    std::optional<std::string> active(char const* name) {
        std::vector<Alarm> const alarms = ext_.alarms(name);
        // Only the last alarm counts, since ext_ keeps the earlier ones too. The empty check has
        // to come first, because back() on an empty vector is undefined.
        if (alarms.empty() || alarms.back().confirmation_state() != AlarmConfirmationState::Wait) return std::nullopt;
        ConstValueRef const parameter = alarms.back().parameters()["0"];
        // A raised hint without a text parameter gives "", which keeps it distinct from the
        // nullopt of a cleared one.
        return parameter.type() == ValueType::String ? std::string(parameter.get_string()) : std::string();
    }
    // Raised beforehand, so that a case which clears it shows.
    void raise_beforehand(ConfigurationHint hint) {
        // The parameter "before" and the severity Info differ from what the remote, admin and
        // auto-login evaluations are expected to send, so a leftover alarm is not mistaken for a
        // fresh one.
        handler_.update_hint(AlarmConfirmationState::Wait, hint, Severity::Info, json_value(R"({"0": "before"})"));
    }
    // Only the path is passed on, not a value, so a test has to store the new setting with
    // set_server_value before calling this.
    ResultPair applied(char const* path) { return handler_.on_change(Context("OrvixSrv"), path, ""); }
};

TEST_F(ServerHints, endpoints_raise_the_remote_hints_with_the_first_offending_endpoint) {
    struct Case {
        char const* endpoints;
        char const* requireauth;
        std::set<std::string, std::less<>> forced;
        std::optional<std::string> requireauth_hint;
        std::optional<std::string> https_hint;
    };
    // The first two cases show that each hint picks its own endpoint. With the https endpoint
    // listed first, the REQUIREAUTH hint names it, because encryption does not matter there, while
    // the HTTPS hint skips it and names the http one. The upper-case HTTPS and WSS schemes count
    // as encrypted, and a null REQUIREAUTH does not raise the login hint as "0" does.
    Case const cases[] = {
        {R"(["http://0.0.0.0:1010", "https://0.0.0.0:1020"])", "0", {}, "http://0.0.0.0:1010", "http://0.0.0.0:1010"},
        {R"(["https://0.0.0.0:1020", "http://0.0.0.0:1010"])", "0", {}, "https://0.0.0.0:1020", "http://0.0.0.0:1010"},
        {R"(["http://127.0.0.1:1010"])", "0", {}, std::nullopt, std::nullopt},
        {R"(["http://[::1]:1010"])", "0", {}, std::nullopt, std::nullopt},
        // The REQUIREAUTH hint compares the two literal addresses only; the HTTPS hint knows the mapped form.
        {R"(["http://[::ffff:127.0.0.1]:1010"])", "0", {}, "http://[::ffff:127.0.0.1]:1010", std::nullopt},
        // Clients of a forced-authentication endpoint log in whatever REQUIREAUTH says.
        {R"(["https://0.0.0.0:1020", "http://10.1.1.1:1010"])",
         "0",
         {"https://0.0.0.0:1020"},
         "http://10.1.1.1:1010",
         "http://10.1.1.1:1010"},
        {R"(["https://0.0.0.0:1020"])", "0", {"https://0.0.0.0:1020"}, std::nullopt, std::nullopt},
        {R"(["http://0.0.0.0:1010"])", "1", {}, std::nullopt, "http://0.0.0.0:1010"},
        {R"(["HTTPS://10.1.1.1:1020", "WSS://10.1.1.1:1030"])", "2", {}, std::nullopt, std::nullopt},
        {"[]", "0", {}, std::nullopt, std::nullopt},
        {R"(["http://0.0.0.0:1010"])", "null", {}, std::nullopt, "http://0.0.0.0:1010"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.endpoints) + " REQUIREAUTH " + c.requireauth);
        set_server_value("ENDPOINTS", c.endpoints);
        set_server_value("REQUIREAUTH", c.requireauth);
        // The handler lives through the whole loop, so each case replaces the forced set, also
        // with an empty one; otherwise the set of an earlier case would still exempt its
        // endpoints.
        handler_.set_forced_auth_endpoints(c.forced);
        raise_beforehand(ConfigurationHint::RequireAuthRemote);
        raise_beforehand(ConfigurationHint::HttpsRemote);
        handler_.evaluate_endpoint_hints();
        EXPECT_EQ(active(kRequireAuthHint), c.requireauth_hint);
        EXPECT_EQ(active(kHttpsHint), c.https_hint);
    }
    // The last case left REQUIREAUTH at null, which clears the login hint. With "0" and an open
    // http endpoint both hints are raised again, so back() below is a raising alarm with the
    // severity of the evaluation.
    set_server_value("ENDPOINTS", R"(["http://0.0.0.0:1010"])");
    set_server_value("REQUIREAUTH", "0");
    handler_.evaluate_endpoint_hints();
    std::vector<Alarm> const requireauth = ext_.alarms(kRequireAuthHint);
    EXPECT_EQ(requireauth.back().id(), 10);
    EXPECT_EQ(requireauth.back().severity(), Severity::Error);
    std::vector<Alarm> const https = ext_.alarms(kHttpsHint);
    EXPECT_EQ(https.back().id(), 11);
    EXPECT_EQ(https.back().severity(), Severity::Warning);
}

TEST_F(ServerHints, applied_endpoints_and_requireauth_evaluate_the_remote_hints_once_running) {
    handler_.set_endpoint_factory(std::make_shared<Testing::CountingEndpoints>());
    set_server_value("ENDPOINTS", R"(["http://0.0.0.0:1010"])");
    set_server_value("REQUIREAUTH", "0");

    // While starting, the changes succeed but send no alarm. The alarm lists are checked directly,
    // because active() would give nullopt for a clearing alarm as well.
    apply_.starting = true;
    EXPECT_EQ(applied("ENDPOINTS"), ErrorValue::SUCCESS);
    EXPECT_EQ(applied("REQUIREAUTH"), ErrorValue::SUCCESS);
    EXPECT_TRUE(ext_.alarms(kRequireAuthHint).empty());
    EXPECT_TRUE(ext_.alarms(kHttpsHint).empty());

    apply_.starting = false;
    EXPECT_EQ(applied("ENDPOINTS"), ErrorValue::SUCCESS);
    EXPECT_EQ(active(kRequireAuthHint), "http://0.0.0.0:1010");
    EXPECT_EQ(active(kHttpsHint), "http://0.0.0.0:1010");

    set_server_value("REQUIREAUTH", "1");
    EXPECT_EQ(applied("REQUIREAUTH"), ErrorValue::SUCCESS);
    EXPECT_EQ(active(kRequireAuthHint), std::nullopt);
    EXPECT_EQ(active(kHttpsHint), "http://0.0.0.0:1010") << "REQUIREAUTH leaves the HTTPS hint alone";

    // The deleted element is gone from the committed list, which the HTTPS hint is evaluated on again.
    set_server_value("ENDPOINTS", R"(["http://127.0.0.1:1010"])");
    // The deletion passes the removed element, but the stored list already holds just the loopback
    // endpoint. Had the evaluation used the removed value, the HTTPS hint would have stayed
    // raised.
    Value const removed("http://0.0.0.0:1010");
    EXPECT_EQ(handler_.on_delete(Context("OrvixSrv"), "ENDPOINTS[0]", ConstValueRef(removed), "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(active(kHttpsHint), std::nullopt);
}

TEST_F(ServerHints, the_requireauth_mark_says_whether_some_clients_go_without_login) {
    for (auto const& [value, mark] : {std::pair{"0", "true"}, std::pair{"1", "true"}, std::pair{"2", "false"}}) {
        SCOPED_TRACE(value);
        set_server_value("REQUIREAUTH", value);
        for (bool const starting : {true, false}) {
            // The recorded calls are compared as a whole list, so leftovers of the previous round
            // would fail it. The match also shows that each change sends the mark exactly once,
            // and that it is sent while starting too, unlike the remote hints.
            apply_.clear();
            apply_.starting = starting;
            EXPECT_EQ(applied("REQUIREAUTH"), ErrorValue::SUCCESS);
            EXPECT_EQ(apply_.calls(), Strings{std::string("auth required mark ") + mark});
        }
    }
}

TEST_F(ServerHints, an_enabled_group_that_may_write_other_than_the_administrators_raises_the_admin_hint) {
    struct Case {
        char const* groups;
        std::optional<std::string> hint;
    };
    // Bit 2 of SYMBOLACCESS is the write right: 1 & 2 is 0, so viewers never count, while 3 & 2
    // and 2 & 2 are both 2. A group without ENABLED counts as not enabled. In the third case "b"
    // stands first in the text, yet "a" is named.
    Case const cases[] = {
        {R"({"__SystemAdministrators": {"ENABLED": true, "SYMBOLACCESS": 3},
             "ops": {"ENABLED": false, "SYMBOLACCESS": 3}, "viewers": {"ENABLED": true, "SYMBOLACCESS": 1}})",
         std::nullopt},
        {R"({"__SystemAdministrators": {"ENABLED": true, "SYMBOLACCESS": 3},
             "ops": {"ENABLED": true, "SYMBOLACCESS": 3}, "viewers": {"ENABLED": true, "SYMBOLACCESS": 1}})",
         "ops"},
        // The write bit alone is enough; the first in map order is named.
        {R"({"b": {"ENABLED": true, "SYMBOLACCESS": 3}, "a": {"ENABLED": true, "SYMBOLACCESS": 2}})", "a"},
        {R"({"a": {"SYMBOLACCESS": 3}})", std::nullopt},
        {"{}", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.groups);
        set_server_value("USERGROUPS", c.groups);
        raise_beforehand(ConfigurationHint::UsergroupIsAdmin);
        EXPECT_EQ(applied("USERGROUPS"), ErrorValue::SUCCESS);
        EXPECT_EQ(active(kAdminHint), c.hint);
    }
    // The last case cleared the hint, so this reads the id from a clearing alarm.
    EXPECT_EQ(ext_.alarms(kAdminHint).back().id(), 3);

    set_server_value("USERGROUPS", R"({"ops": {"ENABLED": true, "SYMBOLACCESS": 3}})");
    // The hint is cleared first and the recorded alarms are dropped after that, so the list starts
    // empty and the reset itself is not counted below.
    handler_.update_hint(AlarmConfirmationState::Reset, ConfigurationHint::UsergroupIsAdmin, Severity::Error, Value());
    ext_.clear();
    apply_.starting = true;
    EXPECT_EQ(applied("USERGROUPS"), ErrorValue::SUCCESS);
    EXPECT_TRUE(ext_.alarms(kAdminHint).empty()) << "not evaluated while the server starts";
    apply_.starting = false;
    EXPECT_EQ(applied("USERGROUPS"), ErrorValue::SUCCESS);
    std::vector<Alarm> const raised = ext_.alarms(kAdminHint);
    // One alarm in total means the change applied while starting added none. The assertion stops
    // the test here, since raised[0] needs an element.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].severity(), Severity::Error);
    EXPECT_EQ(json_text(raised[0].parameters()), R"({"0":"ops"})");
}

TEST_F(ServerHints, an_auto_login_user_who_may_read_and_write_the_configuration_raises_its_hint) {
    // The administrators have SYMBOLACCESS 0 and still raise the hint, so membership alone is
    // enough for them. For other groups the OrvixSrv.Config entry decides: 3 in config_editors
    // allows reading and writing, while 1 in config_readers lacks the write bit despite
    // SYMBOLACCESS 3.
    set_server_value("USERGROUPS", R"({
        "__SystemAdministrators": {"ENABLED": true, "SYMBOLACCESS": 0},
        "disabled_admins": {"ENABLED": false, "SYMBOLACCESS": 3},
        "readers": {"ENABLED": true, "SYMBOLACCESS": 1},
        "writers": {"ENABLED": true, "SYMBOLACCESS": 2},
        "no_flag": {"SYMBOLACCESS": 3},
        "config_editors": {"ENABLED": true, "SYMBOLACCESS": 0, "SYMBOLS": {"OrvixSrv.Config": 3}},
        "config_readers": {"ENABLED": true, "SYMBOLACCESS": 3, "SYMBOLS": {"OrvixSrv.Config": 1}}})");
    // The name admin exists in two namespaces with different groups, so the lookup has to respect
    // the prefix: Other::admin is just a reader. The group "missing" is not defined in USERGROUPS
    // and must grant nothing.
    set_server_value("USERGROUPUSERS", R"({
        "OrvixUserManagement": {
            "admin": {"USERGROUPUSERS_GROUPS": ["__SystemAdministrators"]},
            "reader": {"USERGROUPUSERS_GROUPS": ["readers"]},
            "both": {"USERGROUPUSERS_GROUPS": ["readers", "writers"]},
            "off": {"USERGROUPUSERS_GROUPS": ["disabled_admins", "no_flag", "missing"]},
            "editor": {"USERGROUPUSERS_GROUPS": ["config_editors"]},
            "limited": {"USERGROUPUSERS_GROUPS": ["config_readers"]}},
        "Other": {"admin": {"USERGROUPUSERS_GROUPS": ["readers"]}}})");
    struct Case {
        char const* user;
        bool raised;
    };
    Case const cases[] = {
        {"admin", true},
        {"OrvixSrv::admin", true},
        {"OrvixUserManagement::admin", true},
        {"Other::admin", false},
        {"reader", false},
        // SYMBOLACCESS does not open the server's configuration, whose access is 0.
        {"both", false},
        {"off", false},
        {"editor", true},
        {"limited", false},
        {"nobody", false},
        {"", false},
    };
    for (Case const& c : cases) {
        // This hint is evaluated while starting as well. The cases expecting no hint show it,
        // because the one raised beforehand would otherwise remain.
        for (bool const starting : {false, true}) {
            SCOPED_TRACE(std::string(c.user) + (starting ? " starting" : ""));
            // json_text adds the quotes that make the user name a JSON string, so the empty name
            // becomes "" and stays a valid value.
            set_server_value("AUTO_LOGINUSER", json_text(Value(c.user)).c_str());
            raise_beforehand(ConfigurationHint::AutoLoginConfigAccess);
            apply_.starting = starting;
            EXPECT_EQ(applied("AUTO_LOGINUSER"), ErrorValue::SUCCESS);
            EXPECT_EQ(active(kAutoLoginHint).has_value(), c.raised);
        }
    }
    std::vector<Alarm> const alarms = ext_.alarms(kAutoLoginHint);
    EXPECT_EQ(alarms.back().id(), 13);
    set_server_value("AUTO_LOGINUSER", R"("admin")");
    // The direct evaluation replaces the clearing alarm of the empty user with a raised one. Its
    // Warning and its unbound "0" tell it apart from the alarms of raise_beforehand.
    handler_.evaluate_auto_login_hint();
    EXPECT_EQ(ext_.alarms(kAutoLoginHint).back().severity(), Severity::Warning);
    EXPECT_FALSE(ext_.alarms(kAutoLoginHint).back().parameters()["0"].bound());
}

TEST_F(ServerHints, the_start_up_hands_the_diagnostics_domains_and_disabled_hints_to_the_host) {
    set_server_value("DIAGNOSTICS_DOMAINS", R"(["Lua"])");
    set_server_value("DISABLED_CONFIGURATION_HINTS", R"(["HTTPS_REMOTE_HINT"])");
    // The evaluation both passes the domains to the host and raises the hint. The expected list
    // below also fixes the order, diagnostics before disabled hints.
    handler_.evaluate_diagnostics_hint();
    handler_.apply_disabled_hints();
    EXPECT_EQ(apply_.calls(), (Strings{R"(diagnostics ["Lua"])", R"(disabled hints ["HTTPS_REMOTE_HINT"])"}));
    EXPECT_EQ(active(kDiagnosticsHint), "");
    std::vector<Alarm> const alarms = ext_.alarms(kDiagnosticsHint);
    EXPECT_EQ(alarms.back().id(), 7);
    EXPECT_EQ(alarms.back().severity(), Severity::Info);

    // An empty list and null both count as no domains and clear the hint.
    for (char const* cleared : {"[]", "null"}) {
        SCOPED_TRACE(cleared);
        set_server_value("DIAGNOSTICS_DOMAINS", cleared);
        raise_beforehand(ConfigurationHint::DiagnosticsLogged);
        handler_.evaluate_diagnostics_hint();
        EXPECT_EQ(active(kDiagnosticsHint), std::nullopt);
    }
}

}  // namespace
}  // namespace OrvixSrv
