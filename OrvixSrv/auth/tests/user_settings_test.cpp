#include "auth/user_settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Views.h"
#include "auth/session_data.h"
#include "null_host.h"

namespace OrvixSrv {
namespace {

// In nanoseconds, the unit of Timespan and Timestamp here.
constexpr int64_t kMinute = 60'000'000'000;

// Answers the server settings it was given, and only in the server's own context.
class SettingsHost : public Testing::NullHost {
public:
    std::map<std::string, Value> settings;

    // An unset key gives an empty Value, which is how the tests reach the fallbacks behind the
    // server settings.
    Value get_config_value(Context const& context, char const* name) override {
        // A lookup made in another context finds nothing, so code that asked with the user's
        // domain would miss the configured values and fail the tests.
        if (std::string(context.domain()) != "OrvixSrv") return Value();
        auto const found = settings.find(name);
        return found == settings.end() ? Value() : found->second;
    }
};

// A parse error is recorded as a test failure together with the text, but the value is still
// returned and the test goes on.
Value json(char const* text) {
    Value value;
    std::string const source = text;
    EXPECT_EQ(ValueRef(value).parse_json(source.data(), source.size()).result(), ErrorValue::SUCCESS) << text;
    return value;
}

// Gives two values a common text form, so whole structures can be compared and a mismatch prints
// readably.
std::string text_of(ConstValueRef value) {
    std::string out;
    value.encode_json(out);
    return out;
}

Value span_value(int64_t nanoseconds) {
    Value value;
    ValueRef(value).set(Timespan(nanoseconds));
    return value;
}

// A user entry holding only an auto-logoff span.
Value settings_with_auto_logoff(int64_t nanoseconds) {
    Value settings;
    ValueRef(settings).ensure_object().emplace(kUserAutoLogoffKey).set(Timespan(nanoseconds));
    return settings;
}

// Only the first two parts count: "a::b::c" gives "a" and "b". A missing domain and the server's
// own "OrvixSrv" are both replaced by the configured default, while an explicit empty domain, as
// in "::x", stays empty. "OrvixSrvX" shows that the domain is compared as a whole, not by its
// beginning.
TEST(UserName, splits_into_auth_domain_and_name) {
    SettingsHost host;
    host.settings[kDefaultAuthExtensionKey] = Value("Accounts");
    struct Case {
        char const* user;
        char const* domain;
        char const* name;
    };
    Case const cases[] = {
        {"OrvixSrv::x", "Accounts", "x"},
        {"x", "Accounts", "x"},
        {"a::b::c", "a", "b"},
        {"a::b", "a", "b"},
        {"::x", "", "x"},
        {"", "Accounts", ""},
        {"OrvixSrvX::x", "OrvixSrvX", "x"},
    };
    for (auto const& c : cases) {
        auto const [domain, name] = split_user_name(host, c.user);
        EXPECT_EQ(domain, c.domain) << c.user;
        EXPECT_EQ(name, c.name) << c.user;
    }
}

// A span counts only when it is greater than zero, at both levels. With user 0 and server 10
// minutes the result is 10 minutes; with both at minus one minute it is the year.
TEST(UserSettings, auto_logoff_falls_back_to_the_server_then_to_a_year) {
    constexpr int64_t kYear = 31'557'600'000'000'000;  // 365.25 days
    struct Case {
        char const* label;
        std::optional<int64_t> user;  // none: the entry has no auto-logoff
        Value server;
        int64_t expected;
    };
    Case const cases[] = {
        {"no user span, server 0", std::nullopt, span_value(0), kYear},
        {"no user span, server unset", std::nullopt, Value(), kYear},
        {"no user span, server 10 min", std::nullopt, span_value(10 * kMinute), 10 * kMinute},
        {"user 5 min wins", 5 * kMinute, span_value(10 * kMinute), 5 * kMinute},
        {"user 0 takes the server's", 0, span_value(10 * kMinute), 10 * kMinute},
        {"negative user and server", -kMinute, span_value(-kMinute), kYear},
    };
    for (auto const& c : cases) {
        SettingsHost host;
        host.settings[kAutoLogoffKey] = c.server;
        // The empty object stands for an entry that exists but lacks the key, which differs from a
        // stored span of 0 even though both fall through to the server.
        Value const settings = c.user ? settings_with_auto_logoff(*c.user) : json("{}");
        SessionData session;
        // The session reads the clock itself, so the exact expiry is unknown; it must lie between
        // the two readings taken around the call, each plus the expected span.
        int64_t const before = Timestamp::now().nanoseconds();
        session.update_auto_logoff(host, settings);
        int64_t const after = Timestamp::now().nanoseconds();
        EXPECT_EQ(session.auto_logoff.nanoseconds(), c.expected) << c.label;
        EXPECT_GE(session.expires.nanoseconds(), before + c.expected) << c.label;
        EXPECT_LE(session.expires.nanoseconds(), after + c.expected) << c.label;
    }
}

// An unchanged span must leave the expiry alone, so reapplying the same settings does not extend a
// session.
TEST(UserSettings, expiry_moves_only_when_the_span_changes) {
    SettingsHost host;
    SessionData session;
    session.update_auto_logoff(host, settings_with_auto_logoff(5 * kMinute));
    // A recognisable value long in the past: if the next call recomputed the expiry, it would no
    // longer be 1234.
    session.expires = Timestamp(1234);
    session.update_auto_logoff(host, settings_with_auto_logoff(5 * kMinute));
    EXPECT_EQ(session.expires.nanoseconds(), 1234);
    session.update_auto_logoff(host, settings_with_auto_logoff(6 * kMinute));
    EXPECT_EQ(session.auto_logoff.nanoseconds(), 6 * kMinute);
    EXPECT_GT(session.expires.nanoseconds(), Timestamp::now().nanoseconds());
}

// Three sources compete for each setting. A concrete value in the entry wins, an empty or absent
// one takes the server's, and the word "client" takes the client's preferred language. The config_
// fields keep what the entry said, so "client" stays visible there while locale holds the resolved
// "nl".
TEST(UserSettings, locale_and_time_zone_come_from_user_server_or_client) {
    using Languages = std::vector<std::pair<std::string, double>>;
    struct Case {
        char const* settings;
        Languages languages;
        char const* locale;
        char const* time_format_locale;
        char const* time_zone;
        char const* config_locale;
        char const* config_time_zone;
        bool locale_from_client;
        bool time_format_locale_from_client;
    };
    // The time zone "project" resolves to the server's "UTC", while config_time_zone keeps the
    // word. In the row with three languages, "nl" and "sv" tie at 0.9 and the earlier one is
    // taken. Where the client offers only languages of quality 0, or none, the result is "en"
    // rather than the server's default.
    Case const cases[] = {
        {"null", {}, "de", "fr", "UTC", "", "", false, false},
        {"{}", {}, "de", "fr", "UTC", "", "", false, false},
        {R"({"USERGROUPUSERS_LOCALE":"it","USERGROUPUSERS_TIMEZONE":"project"})",
         {},
         "it",
         "fr",
         "UTC",
         "it",
         "project",
         false,
         false},
        {R"({"USERGROUPUSERS_LOCALE":"","USERGROUPUSERS_TIMEZONE":"Europe/Oslo"})",
         {},
         "de",
         "fr",
         "Europe/Oslo",
         "",
         "Europe/Oslo",
         false,
         false},
        {R"({"USERGROUPUSERS_LOCALE":"client"})",
         {{"en-US", 0.5}, {"nl", 0.9}, {"sv", 0.9}},
         "nl",
         "fr",
         "UTC",
         "client",
         "",
         true,
         false},
        {R"({"USERGROUPUSERS_TIMEFORMATLOCALE":"client"})",
         {{"nl", 0}, {"sv", 0}},
         "de",
         "en",
         "UTC",
         "",
         "",
         false,
         true},
        {R"({"USERGROUPUSERS_LOCALE":"client","USERGROUPUSERS_TIMEFORMATLOCALE":"client"})",
         {},
         "en",
         "en",
         "UTC",
         "client",
         "",
         true,
         true},
    };
    for (auto const& c : cases) {
        SettingsHost host;
        host.settings[kDefaultLocaleKey] = Value("de");
        host.settings[kDefaultTimeFormatLocaleKey] = Value("fr");
        host.settings[kDefaultTimeZoneKey] = Value("UTC");
        SessionData session;
        // Set before the settings are applied, because that call resolves "client" from this list.
        session.client.languages = c.languages;
        session.apply_user_settings(host, "Accounts::bob", json(c.settings));
        EXPECT_EQ(session.locale, c.locale) << c.settings;
        EXPECT_EQ(session.time_format_locale, c.time_format_locale) << c.settings;
        EXPECT_EQ(session.time_zone, c.time_zone) << c.settings;
        EXPECT_EQ(session.config_locale, c.config_locale) << c.settings;
        EXPECT_EQ(session.config_time_zone, c.config_time_zone) << c.settings;
        EXPECT_EQ(session.locale_from_client, c.locale_from_client) << c.settings;
        EXPECT_EQ(session.time_format_locale_from_client, c.time_format_locale_from_client) << c.settings;
    }
}

// The two flags treat a missing key differently. An entry "{}" clears the password flag but leaves
// the two-factor flag as it was before; a null entry changes neither. When the key is present, its
// value replaces the flag, and an explicit false clears it.
TEST(UserSettings, forced_steps_follow_the_entry_and_two_factor_keeps_the_login_flag) {
    struct Case {
        char const* settings;
        bool password_before;
        bool two_factor_before;
        bool password_after;
        bool two_factor_after;
    };
    Case const cases[] = {
        {"{}", true, true, false, true},
        {"null", true, true, true, true},
        {R"({"USERGROUPUSERS_FORCE_PASSWORD_CHANGE":true})", false, false, true, false},
        {R"({"USERGROUPUSERS_FORCE_2FA_INIT":false})", false, true, false, false},
        {R"({"USERGROUPUSERS_FORCE_2FA_INIT":true})", false, false, false, true},
    };
    for (auto const& c : cases) {
        SettingsHost host;
        SessionData session;
        session.force_password_change = c.password_before;
        session.force_two_factor_init = c.two_factor_before;
        session.apply_user_settings(host, "Accounts::bob", json(c.settings));
        EXPECT_EQ(session.force_password_change, c.password_after) << c.settings;
        EXPECT_EQ(session.force_two_factor_init, c.two_factor_after) << c.settings;
    }
}

// The expiry is lifted only for the user named in the client's auto_login_user; anyone else on the
// same client keeps the normal one.
TEST(UserSettings, auto_login_user_with_an_unchanged_span_never_expires) {
    SettingsHost host;
    host.settings[kAutoLogoffKey] = span_value(10 * kMinute);
    SessionData session;
    session.client.auto_login_user = "Accounts::panel";
    // Matches the server's span, so applying the settings finds no change and by itself leaves the
    // expiry alone. What happens to 1234 then depends on the user name only.
    session.auto_logoff = Timespan(10 * kMinute);
    session.expires = Timestamp(1234);
    session.apply_user_settings(host, "Accounts::bob", Value());
    EXPECT_EQ(session.expires.nanoseconds(), 1234);
    session.apply_user_settings(host, "Accounts::panel", Value());
    // Zero is the stored form of "no expiry", which is_expired confirms below.
    EXPECT_EQ(session.expires.nanoseconds(), 0);
    EXPECT_FALSE(session.is_expired());
}

// A later language must be strictly better to replace an earlier one: with "fr" and "it" both at
// 0.8, "fr" stays. Quality 0 means not acceptable, so a list holding only such languages gives
// "en", just like an empty list.
TEST(UserSettings, preferred_language_is_the_first_of_the_highest_quality) {
    using Languages = std::vector<std::pair<std::string, double>>;
    struct Case {
        Languages languages;
        char const* expected;
    };
    Case const cases[] = {
        {{}, "en"},
        {{{"de", 0}}, "en"},
        {{{"de", 0}, {"fr", 0.1}}, "fr"},
        {{{"de", 0.5}, {"fr", 0.8}, {"it", 0.8}}, "fr"},
        {{{"de", 1}, {"fr", 0.8}}, "de"},
    };
    for (auto const& c : cases) {
        ClientInfo client;
        client.languages = c.languages;
        EXPECT_EQ(preferred_client_language(client), c.expected) << c.languages.size();
    }
}

// One function converts both ways, depending on which names the source uses. When both forms
// appear, the command name decides: "locale" with "de" beats the stored key with "fr". Members
// without a counterpart are dropped, such as "other" and, towards command names, the forced
// two-factor key.
TEST(UserSettings, settings_convert_between_command_names_and_keys) {
    struct Case {
        char const* source;
        char const* expected;
    };
    Case const cases[] = {
        {R"({"locale":"de","USERGROUPUSERS_LOCALE":"fr"})", R"({"USERGROUPUSERS_LOCALE":"de"})"},
        {R"({"USERGROUPUSERS_LOCALE":"fr","other":1})", R"({"locale":"fr"})"},
        {R"({"autoLogoff":5,"groups":["a"],"timeZone":"UTC","timeFormatLocale":"sv"})",
         R"({"USERGROUPUSERS_TIMEFORMATLOCALE":"sv","USERGROUPUSERS_TIMEZONE":"UTC","USERGROUPUSERS_GROUPS":["a"],)"
         R"("USERGROUPUSERS_AUTO_LOGOFF":5})"},
        {R"({"USERGROUPUSERS_GROUPS":[],"USERGROUPUSERS_AUTO_LOGOFF":7,"USERGROUPUSERS_FORCE_2FA_INIT":true})",
         R"({"groups":[],"autoLogoff":7})"},
        {"{}", "{}"},
        {R"("locale")", "{}"},
        {"null", "{}"},
    };
    for (auto const& c : cases) {
        Value const converted = user_settings_to_value(json(c.source));
        // Even a string or null as source must give an empty Map, so callers can treat the result
        // as an object without a check.
        EXPECT_EQ(converted.type(), ValueType::Map) << c.source;
        // The expected text takes the same way through parser and encoder, so its spelling in the
        // table does not matter.
        EXPECT_EQ(text_of(converted), text_of(json(c.expected))) << c.source;
    }
    Value const command = json(R"({"locale":"de","timeZone":"UTC","groups":["a","b"]})");
    // Converting twice must lead back to the start, which holds because each member here has a
    // name in both forms.
    EXPECT_EQ(text_of(user_settings_to_value(user_settings_to_value(command))), text_of(command));
}

// A plain string needs permission to be qualified; an object with separate members does not. The
// split is at the first "::" and the rest stays in the name, so "a::b::c" gives "b::c", unlike
// split_user_name. Where it is allowed, a qualified userName overrides the domain member:
// "dom::bob" beside "other" gives "dom". An empty name or domain is refused.
TEST(UserSettings, user_argument_is_qualified_or_beside_a_domain) {
    struct Case {
        char const* argument;
        bool allow_qualified;
        char const* name;
        char const* domain;
        ErrorValue result;
    };
    Case const cases[] = {
        {R"("dom::bob")", false, "bob", "dom", ErrorValue::INVALID_PARAMETER},
        {R"("dom::bob")", true, "bob", "dom", ErrorValue::SUCCESS},
        {R"("a::b::c")", true, "b::c", "a", ErrorValue::SUCCESS},
        {R"("::bob")", true, "bob", "", ErrorValue::INVALID_PARAMETER},
        {R"("dom::")", true, "", "dom", ErrorValue::INVALID_PARAMETER},
        {R"({"userName":"bob","domain":"dom"})", false, "bob", "dom", ErrorValue::SUCCESS},
        {R"({"userName":"bob","domain":"dom"})", true, "bob", "dom", ErrorValue::SUCCESS},
        {R"({"userName":"dom::bob","domain":"other"})", true, "bob", "dom", ErrorValue::SUCCESS},
        {R"({"userName":"dom::bob","domain":"other"})", false, "bob", "dom", ErrorValue::INVALID_PARAMETER},
        {R"({"userName":"bob"})", true, "bob", "", ErrorValue::INVALID_PARAMETER},
        {R"("bob")", true, "bob", "", ErrorValue::INVALID_PARAMETER},
        {R"("bob")", false, "bob", "", ErrorValue::INVALID_PARAMETER},
    };
    for (auto const& c : cases) {
        UserArgument const parsed = parse_user_argument(json(c.argument), c.allow_qualified);
        // Name and domain are checked for the refused rows too: the parser fills in what it could
        // read even when the result is an error.
        EXPECT_EQ(parsed.name, c.name) << c.argument << " " << c.allow_qualified;
        EXPECT_EQ(parsed.domain, c.domain) << c.argument << " " << c.allow_qualified;
        EXPECT_EQ(parsed.result, c.result) << c.argument << " " << c.allow_qualified;
    }
}

// Keys must match in full: a trailing underscore or the command name "locale" is not enough, and
// other user settings such as the groups are not locale settings.
TEST(UserSettings, locale_setting_keys_and_cookie_name) {
    struct Case {
        char const* key;
        bool locale_setting;
    };
    Case const cases[] = {
        {"USERGROUPUSERS_LOCALE", true},       {"USERGROUPUSERS_TIMEFORMATLOCALE", true},
        {"USERGROUPUSERS_TIMEZONE", true},     {"USERGROUPUSERS_GROUPS", false},
        {"USERGROUPUSERS_AUTO_LOGOFF", false}, {"locale", false},
        {"USERGROUPUSERS_LOCALE_", false},     {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(is_locale_setting_key(c.key), c.locale_setting) << c.key;

    ClientInfo client;
    client.cookie_id = "ab12";
    // The client's cookie id becomes part of the name, so clients with different ids get different
    // session cookies.
    EXPECT_EQ(session_cookie_name(client), "sessionId-ab12");
}

}  // namespace
}  // namespace OrvixSrv
