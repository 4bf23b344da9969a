/*
 * The tests feed OAuth provider settings, built from JSON text, to the OAuth functions and compare
 * the result code and the text that comes with it. Most of the validation cases start from one
 * valid provider and change a member or add a second provider, so a failure points at one rule.
 * Protecting a secret rewrites the passed value in place, which is why those tests inspect the
 * value after the call and run in a fixture for machine data. The remaining tests look up
 * providers by authentication domain, describe one for the domain list, and check which settings
 * users of such a domain may have.
 */
#include "auth/oauth_helper.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/ssl/data_protection.h"
#include "json_values.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

constexpr char kSecret[] = "OAUTHAUTHORIZATION_CLIENTSECRET";

using OAuthSecrets = SSL::testing::MachineDataTest;

// A provider that passes every rule, under the name "P"; `edit` changes its members before the check.
Value valid_providers(std::function<void(ObjectView const&)> const& edit = {}) {
    // There is no response type here, so the provider counts as using the code flow and needs both
    // the token endpoint and the secret. Each call builds a fresh value, so edits of one case do
    // not reach the next.
    Value providers = json_value(R"({"P": {
        "OAUTHAUTHORIZATION_USEASDEFAULT": true,
        "OAUTHAUTHORIZATION_AUTHDOMAIN": "CorpAuth",
        "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://idp.example/authorize",
        "OAUTHAUTHORIZATION_TOKENENDPOINT": "https://idp.example/token",
        "OAUTHAUTHORIZATION_KEYSENDPOINT": "https://idp.example/keys",
        "OAUTHAUTHORIZATION_CLIENTID": "orvix",
        "OAUTHAUTHORIZATION_CLIENTSECRET": "s3",
        "OAUTHAUTHORIZATION_EXPECTEDISSUER": "https://idp.example"}})");
    // An empty function leaves the provider as it is. The view refers to the object inside
    // providers, so the edit changes the value that is returned.
    if (edit) edit(ValueRef(providers)["P"].get_object());
    return providers;
}

// The tests call it only for members that valid_providers sets, so the find has something to
// return.
void remove(ObjectView const& provider, char const* key) { provider.remove(provider.find(key)); }

// For a missing, mistyped or empty member the text is just the member's name; an endpoint without
// HTTPS gets a whole sentence that names the provider and the member.
TEST(OAuthConfiguration, provider_rules_in_their_order_with_their_texts) {
    // Shared by two cases: a plain HTTP address on another host, and a text that is no URL at all,
    // which is refused as not using HTTPS.
    std::string const no_https =
        "The OAuth 2.0 authorization configuration 'P' has an endpoint (OAUTHAUTHORIZATION_TOKENENDPOINT) that does "
        "not use HTTPS. Only endpoints on the local machine may use plain HTTP.";
    struct Case {
        char const* what;
        std::function<void(ObjectView const&)> edit;
        ErrorValue result;
        std::string text;
    };
    // The relative address "/authorize" has neither a host nor HTTPS. Its expected text is the
    // bare member name, which shows that the missing host is reported ahead of the HTTPS rule.
    Case const cases[] = {
        {"valid", {}, ErrorValue::SUCCESS, ""},
        {"no default flag", [](auto& p) { remove(p, "OAUTHAUTHORIZATION_USEASDEFAULT"); }, ErrorValue::REQUIRED_FIELD,
         "OAUTHAUTHORIZATION_USEASDEFAULT"},
        {"default flag not a bool", [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_USEASDEFAULT", Value(1)); },
         ErrorValue::TYPE_MISMATCH, "OAUTHAUTHORIZATION_USEASDEFAULT"},
        {"no authentication domain", [](auto& p) { remove(p, "OAUTHAUTHORIZATION_AUTHDOMAIN"); },
         ErrorValue::REQUIRED_FIELD, "OAUTHAUTHORIZATION_AUTHDOMAIN"},
        {"empty authentication domain", [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_AUTHDOMAIN", Value("")); },
         ErrorValue::INVALID_PARAMETER, "OAUTHAUTHORIZATION_AUTHDOMAIN"},
        {"authorization endpoint without a host",
         [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT", Value("/authorize")); },
         ErrorValue::INVALID_PARAMETER, "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT"},
        {"authorization endpoint a number",
         [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT", Value(3)); },
         ErrorValue::TYPE_MISMATCH, "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT"},
        {"no issuer", [](auto& p) { remove(p, "OAUTHAUTHORIZATION_EXPECTEDISSUER"); }, ErrorValue::REQUIRED_FIELD,
         "OAUTHAUTHORIZATION_EXPECTEDISSUER"},
        {"client id not a text", [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_CLIENTID", Value(true)); },
         ErrorValue::TYPE_MISMATCH, "OAUTHAUTHORIZATION_CLIENTID"},
        {"code flow without a token endpoint", [](auto& p) { remove(p, "OAUTHAUTHORIZATION_TOKENENDPOINT"); },
         ErrorValue::REQUIRED_FIELD, "OAUTHAUTHORIZATION_TOKENENDPOINT"},
        {"code flow with an empty secret", [](auto& p) { p.insert_or_update(kSecret, Value("")); },
         ErrorValue::INVALID_PARAMETER, kSecret},
        {"the implicit flow needs neither",
         [](auto& p) {
             // In the implicit flow the token comes straight from the authorization endpoint, so
             // response type 1 must pass without the token endpoint and the secret.
             remove(p, "OAUTHAUTHORIZATION_TOKENENDPOINT");
             remove(p, kSecret);
             p.insert_or_update("OAUTHAUTHORIZATION_RESPONSETYPE", Value(1));
         },
         ErrorValue::SUCCESS, ""},
        {"a response type that is no number counts as the code flow",
         [](auto& p) {
             // Removing the secret makes the chosen flow visible: response type 1 would pass
             // without it, so the complaint about the secret proves that the text "token" was
             // taken as the code flow.
             remove(p, kSecret);
             p.insert_or_update("OAUTHAUTHORIZATION_RESPONSETYPE", Value("token"));
         },
         ErrorValue::REQUIRED_FIELD, kSecret},
        {"plain HTTP token endpoint elsewhere",
         [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_TOKENENDPOINT", Value("http://idp.example/t")); },
         ErrorValue::INVALID_PARAMETER, no_https},
        {"plain HTTP on the local machine",
         [](auto& p) {
             // Three spellings of the local machine are covered: the name in mixed case with a
             // port, the IPv4 address and the IPv6 address in brackets. The end-session endpoint
             // is optional and appears only in this case.
             p.insert_or_update("OAUTHAUTHORIZATION_TOKENENDPOINT", Value("http://LocalHost:8080/t"));
             p.insert_or_update("OAUTHAUTHORIZATION_KEYSENDPOINT", Value("http://127.0.0.1/k"));
             p.insert_or_update("OAUTHAUTHORIZATION_ENDSESSIONENDPOINT", Value("http://[::1]/logout"));
         },
         ErrorValue::SUCCESS, ""},
        {"a token endpoint that does not parse",
         [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_TOKENENDPOINT", Value("not a url")); },
         ErrorValue::INVALID_PARAMETER, no_https},
        {"HTTPS in any case",
         [](auto& p) { p.insert_or_update("OAUTHAUTHORIZATION_KEYSENDPOINT", Value("HTTPS://idp.example/k")); },
         ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        // The check sees the whole set of providers, here the single "P", and not the provider
        // alone.
        ResultPair const checked = OAuth::validate_configuration(valid_providers(c.edit));
        EXPECT_EQ(checked.result(), c.result) << c.what;
        EXPECT_EQ(std::string(checked.text()), c.text) << c.what;
    }
}

TEST(OAuthConfiguration, rules_across_providers) {
    // The placeholders take the default flag, the domain and the endpoint, in this order. The flag
    // has no quotes, so that it becomes a JSON bool. Response type 1 spares this provider a token
    // endpoint and a secret.
    std::string const second = R"("Q": {"OAUTHAUTHORIZATION_USEASDEFAULT": %s, "OAUTHAUTHORIZATION_AUTHDOMAIN": "%s",
        "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "%s", "OAUTHAUTHORIZATION_RESPONSETYPE": 1,
        "OAUTHAUTHORIZATION_KEYSENDPOINT": "https://q.example/k", "OAUTHAUTHORIZATION_CLIENTID": "c",
        "OAUTHAUTHORIZATION_EXPECTEDISSUER": "q"})";
    auto with_second = [&](char const* default_flag, char const* domain, char const* endpoint) {
        Value providers = valid_providers();
        char text[1024];
        // snprintf would cut a longer text at 1023 characters and leave broken JSON; the template
        // with the values used here stays well below that.
        std::snprintf(text, sizeof text, second.c_str(), default_flag, domain, endpoint);
        Value const q = json_value(std::string("{") + text + "}");
        providers.get_object().insert("Q", ConstValueRef(q)["Q"]);
        return OAuth::validate_configuration(providers);
    };
    struct Case {
        char const* default_flag;
        char const* domain;
        char const* endpoint;
        ErrorValue result;
        char const* text;
    };
    // The first row passes, and each later row changes one argument of it. In the last row the
    // scheme differs from that of "P", so the origins are not equal and the HTTPS rule answers
    // instead of the origin rule.
    Case const cases[] = {
        {"false", "QAuth", "https://q.example/a", ErrorValue::SUCCESS, ""},
        {"true", "QAuth", "https://q.example/a", ErrorValue::INVALID_PARAMETER,
         "Only one OAuth 2.0 authorization configuration can be set as default."},
        {"false", "CorpAuth", "https://q.example/a", ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration 'Q' uses the same OAuth extension domain 'CorpAuth' as in another "
         "OAuth 2.0 authorization configuration. Each OAuth 2.0 authorization configuration must use a separate OAuth "
         "extension domain."},
        // Port and path do not make another origin.
        {"false", "QAuth", "https://idp.example:8443/other", ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration 'Q' has an OAuth 2.0 authorization endpoint that starts with the "
         "same protocol and host (https://idp.example) as in another OAuth 2.0 configuration. The OAuth 2.0 "
         "authorization endpoints of each OAuth 2.0 authorization configuration must start with a different protocol "
         "and host."},
        {"false", "QAuth", "http://idp.example/a", ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration 'Q' has an endpoint (OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT) "
         "that does not use HTTPS. Only endpoints on the local machine may use plain HTTP."},
    };
    for (Case const& c : cases) {
        ResultPair const checked = with_second(c.default_flag, c.domain, c.endpoint);
        EXPECT_EQ(checked.result(), c.result) << c.domain << " " << c.endpoint;
        EXPECT_STREQ(checked.text(), c.text) << c.domain << " " << c.endpoint;
    }

    // No providers at all is a valid configuration.
    EXPECT_EQ(OAuth::validate_configuration(json_value("{}")), ErrorValue::SUCCESS);
    // When the whole value is not an object, null included, the text is the configuration key.
    for (char const* not_object : {"null", "[]", "5"}) {
        ResultPair const checked = OAuth::validate_configuration(json_value(not_object));
        EXPECT_EQ(checked.result(), ErrorValue::INVALID_TYPE) << not_object;
        EXPECT_STREQ(checked.text(), "OAUTHAUTHORIZATION_2_0");
    }
    // When a single entry is not an object, the text is the name of that provider.
    ResultPair const bad_provider = OAuth::validate_configuration(json_value(R"({"Corp": "x"})"));
    EXPECT_EQ(bad_provider.result(), ErrorValue::INVALID_TYPE);
    EXPECT_STREQ(bad_provider.text(), "Corp");
}

TEST(OAuthConfiguration, disabled_chain_verification_without_own_ca_is_warned_about) {
    // The host is reached through a reference and keeps what it recorded, so each case clears it
    // before validating.
    Testing::RecordingExtHost& host = Testing::recording_ext_host();
    struct Case {
        // JSON text, so "\"no\"" becomes a string and not a bool.
        char const* chain;
        bool with_ca;
        bool warned;
    };
    // Only a real false without an own CA certificate warns. The string "no" is not treated as
    // false, and it does not fail the validation either.
    Case const cases[] = {
        {"false", false, true}, {"false", true, false}, {"true", false, false}, {"\"no\"", false, false}};
    for (Case const& c : cases) {
        host.clear();
        Value providers = valid_providers([&](ObjectView const& p) {
            p.insert_or_update("OAUTHAUTHORIZATION_USECERTIFICATECHAINVERIFICATION", json_value(c.chain));
            // These three bytes are no certificate, yet the validation is expected to succeed: for
            // this check it matters only that the member is there.
            uint8_t const bytes[] = {1, 2, 3};
            if (c.with_ca) p.insert_or_update("OAUTHAUTHORIZATION_CACERTIFICATE", Value(Binary{sizeof bytes, bytes}));
        });
        EXPECT_EQ(OAuth::validate_configuration(providers), ErrorValue::SUCCESS);
        auto const warnings = host.named("WARNING_OAUTH_TLS_VERIFICATION_DISABLED");
        // An assertion that stops the test, because the access to warnings[0] below needs an
        // entry.
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.chain << c.with_ca;
        if (c.warned) {
            // The warning carries the provider's name as its parameter "0".
            EXPECT_EQ(json_text(warnings[0].parameters), R"({"0":"P"})");
        }
    }
}

TEST_F(OAuthSecrets, secrets_are_protected_once) {
    // One provider each with a secret, with an empty secret and without the member, since the
    // three are treated differently.
    Value providers = json_value(R"({"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "s3"},
                                     "Empty": {"OAUTHAUTHORIZATION_CLIENTSECRET": ""}, "None": {}})");
    ASSERT_EQ(OAuth::protect_client_secrets(ValueRef(providers)), ErrorValue::SUCCESS);
    // Kept as a separate string, because the second call below works on the same value and the two
    // states have to be compared.
    std::string const protected_once = ConstValueRef(providers)["Corp"][kSecret].get_string();
    EXPECT_NE(protected_once, "s3");
    // An empty secret stays empty instead of becoming the protected form of an empty text.
    EXPECT_STREQ(ConstValueRef(providers)["Empty"][kSecret].get_string(), "");
    // The value read back and written again keeps its protected bytes.
    ASSERT_EQ(OAuth::protect_client_secrets(ValueRef(providers)), ErrorValue::SUCCESS);
    // Protecting the protected text again would change it, and one unprotect would no longer give
    // back "s3". Equality shows that the second call recognised its own output.
    EXPECT_EQ(ConstValueRef(providers)["Corp"][kSecret].get_string(), protected_once);
    // The member must not be created for a provider that never had it.
    EXPECT_FALSE(ConstValueRef(providers)["None"].contains(kSecret));
}

TEST_F(OAuthSecrets, a_write_below_the_key_protects_its_secret_in_every_mode) {
    // The outcome must not depend on the creator flag, so both kinds of write run with either
    // value.
    for (bool creator : {false, true}) {
        // First depth: the path names a whole provider, and the secret is a member of the written
        // object.
        Value entry = json_value(R"({"OAUTHAUTHORIZATION_CLIENTSECRET": "s5", "OAUTHAUTHORIZATION_SCOPE": "x"})");
        EXPECT_EQ(OAuth::validate_configuration_change("OAUTHAUTHORIZATION_2_0::New", ValueRef(entry), creator),
                  ErrorValue::SUCCESS);
        std::string plain;
        // Unprotecting must succeed and give the original text, which also proves that the value
        // was protected exactly once.
        EXPECT_TRUE(SSL::unprotect_text(ConstValueRef(entry)[kSecret].get_string(), plain)) << creator;
        EXPECT_EQ(plain, "s5");

        // Second depth: the path names the secret itself, so the written value is the text and is
        // replaced as a whole.
        Value secret("s6");
        EXPECT_EQ(OAuth::validate_configuration_change("OAUTHAUTHORIZATION_2_0::New::OAUTHAUTHORIZATION_CLIENTSECRET",
                                                       ValueRef(secret), creator),
                  ErrorValue::SUCCESS);
        EXPECT_TRUE(SSL::unprotect_text(secret.get_string(), plain)) << creator;
        EXPECT_EQ(plain, "s6");
    }
    // A secret that is not a text is refused with an empty message, unlike the checks of the whole
    // configuration, which name the member.
    Value number(5);
    ResultPair const refused = OAuth::validate_configuration_change(
        "OAUTHAUTHORIZATION_2_0::New::OAUTHAUTHORIZATION_CLIENTSECRET", ValueRef(number), false);
    EXPECT_EQ(refused.result(), ErrorValue::INVALID_TYPE);
    EXPECT_STREQ(refused.text(), "");
    // Another member alone is left as written.
    Value scope("openid");
    EXPECT_EQ(OAuth::validate_configuration_change("OAUTHAUTHORIZATION_2_0::New::OAUTHAUTHORIZATION_SCOPE",
                                                   ValueRef(scope), false),
              ErrorValue::SUCCESS);
    EXPECT_STREQ(scope.get_string(), "openid");
}

TEST(OAuthLookups, providers_by_authentication_domain) {
    // "B" is not an object and has to be passed over without an error. "C" and "D" share a domain,
    // so the lookup has to choose between them.
    Value const providers = json_value(R"({"A": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Other"}, "B": 5,
        "C": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Corp", "OAUTHAUTHORIZATION_CLIENTID": "first"},
        "D": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "Corp", "OAUTHAUTHORIZATION_CLIENTID": "second"}})");
    // The client id "first" shows that the earlier of the two matching providers is returned.
    EXPECT_EQ(json_text(OAuth::provider_for_auth_domain(providers, "Corp")),
              R"({"OAUTHAUTHORIZATION_AUTHDOMAIN":"Corp","OAUTHAUTHORIZATION_CLIENTID":"first"})");
    EXPECT_TRUE(OAuth::has_provider_for_auth_domain(providers, "Other"));
    // Exact and case-sensitive.
    EXPECT_FALSE(OAuth::has_provider_for_auth_domain(providers, "corp"));
    // Without a configuration the lookup returns Null and does not fail.
    EXPECT_EQ(OAuth::provider_for_auth_domain(Value(), "Corp").type(), ValueType::Null);
    EXPECT_FALSE(OAuth::has_provider_for_auth_domain(json_value("{}"), "Corp"));

    // Through a configuration manager: the committed key of the server's "default".
    struct Config {
        // Stands in for the configuration manager: it hands out the stored value and notes the
        // arguments, so the test can check which key, domain and configuration were asked for.
        void get_value(ValueRef target, char const* path, char const* domain, char const* configuration) {
            asked = std::string(path) + " " + domain + " " + configuration;
            target.set(stored);
        }
        Value stored;
        std::string asked;
    } config;
    config.stored = providers;
    EXPECT_TRUE(OAuth::is_oauth_auth_domain(config, "Other"));
    EXPECT_EQ(config.asked, "OAUTHAUTHORIZATION_2_0 OrvixSrv default");
    // A key that has no value must mean that no domain is an OAuth domain.
    config.stored = Value();
    EXPECT_FALSE(OAuth::is_oauth_auth_domain(config, "Other"));
}

TEST(OAuthLookups, provider_description_for_the_domain_list) {
    // These two members are in each case, so the display name, the endpoint and the client id are
    // expected in every description, including the failing ones.
    std::string const base = R"("OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": "https://idp/a",
                                "OAUTHAUTHORIZATION_CLIENTID": "orvix")";
    struct Case {
        char const* members;
        ErrorValue result;
        char const* text;
        // The expected description, also after an error: what was written before the failing
        // member stays in it.
        char const* out;
    };
    // Response type 0 becomes "code" and 1 becomes "token", also when written as 1.0; prompt 3
    // becomes "select_account". An empty scope is left out. With response type 0 and prompt 4 the
    // output ends after "responseType", while a bad response type ends it after "clientId".
    Case const cases[] = {
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": 0, "OAUTHAUTHORIZATION_SCOPE": "openid",
            "OAUTHAUTHORIZATION_PROMPT": 3, "OAUTHAUTHORIZATION_DOMAINHINT": "corp")",
         ErrorValue::SUCCESS, "",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix","responseType":"code",)"
         R"("scope":"openid","prompt":"select_account","domainHint":"corp"})"},
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": 1.0, "OAUTHAUTHORIZATION_SCOPE": "")", ErrorValue::SUCCESS, "",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix","responseType":"token"})"},
        // Absent: the code flow, as the validation takes it.
        {R"("OAUTHAUTHORIZATION_SCOPE": "openid")", ErrorValue::SUCCESS, "",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix","responseType":"code",)"
         R"("scope":"openid"})"},
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": "code")", ErrorValue::TYPE_MISMATCH, "OAUTHAUTHORIZATION_RESPONSETYPE",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix"})"},
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": 2)", ErrorValue::INVALID_PARAMETER, "OAUTHAUTHORIZATION_RESPONSETYPE",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix"})"},
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": 0, "OAUTHAUTHORIZATION_PROMPT": 4)", ErrorValue::INVALID_PARAMETER,
         "OAUTHAUTHORIZATION_PROMPT",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix","responseType":"code"})"},
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": 0, "OAUTHAUTHORIZATION_PROMPT": "login")", ErrorValue::TYPE_MISMATCH,
         "OAUTHAUTHORIZATION_PROMPT",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix","responseType":"code"})"},
        {R"("OAUTHAUTHORIZATION_RESPONSETYPE": 0, "OAUTHAUTHORIZATION_DOMAINHINT": 7)", ErrorValue::TYPE_MISMATCH,
         "OAUTHAUTHORIZATION_DOMAINHINT",
         R"({"displayName":"Corp","authorizationEndpoint":"https://idp/a","clientId":"orvix","responseType":"code"})"},
    };
    for (Case const& c : cases) {
        // The members of the case are joined to the base as text, so each entry has to be a valid
        // piece of a JSON object.
        Value const provider = json_value("{" + base + ", " + c.members + "}");
        Value out;
        ResultPair const described = OAuth::provider_description(provider, "Corp", ValueRef(out));
        EXPECT_EQ(described.result(), c.result) << c.members;
        EXPECT_STREQ(described.text(), c.text) << c.members;
        // The expected text is parsed and written again, so both sides have the same formatting
        // and only the content is compared.
        EXPECT_EQ(json_text(out), json_text(json_value(c.out))) << c.members;
    }
}

TEST(OAuthUsers, users_of_a_provider_domain_keep_no_logoff_or_forced_set_up) {
    // The provider is named "Corp" but its domain is "CorpUsers". The paths below use the domain,
    // so a check against the provider's name would miss them.
    Value const providers = json_value(R"({"Corp": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "CorpUsers"}})");
    Value hour;
    // The count is in nanoseconds: 3600 s times 1,000,000,000 gives one hour. The value is set
    // directly because the JSON texts used here have no time span.
    hour.set(Timespan(3'600'000'000'000));
    Value zero;
    zero.set(Timespan(0));
    struct Case {
        char const* path;
        Value value;
        ErrorValue result;
        char const* text;
    };
    // The same rule is tried at four depths: a single setting, a user, a domain and the whole
    // USERGROUPUSERS tree; the missing levels then come from the value. Zero and false pass,
    // because they switch nothing on, and so do users of the domain "Local". The text is the bare
    // setting name, whatever the depth.
    Case const cases[] = {
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_AUTO_LOGOFF", hour, ErrorValue::INVALID_PARAMETER,
         "USERGROUPUSERS_AUTO_LOGOFF"},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_AUTO_LOGOFF", zero, ErrorValue::SUCCESS, ""},
        {"USERGROUPUSERS::Local::anna::USERGROUPUSERS_AUTO_LOGOFF", hour, ErrorValue::SUCCESS, ""},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", json_value("true"),
         ErrorValue::INVALID_PARAMETER, "USERGROUPUSERS_FORCE_PASSWORD_CHANGE"},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_2FA_INIT", json_value("false"), ErrorValue::SUCCESS,
         ""},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_LOCALE", json_value(R"("de-DE")"), ErrorValue::SUCCESS, ""},
        {"USERGROUPUSERS::CorpUsers::anna", json_value(R"({"USERGROUPUSERS_FORCE_2FA_INIT": true})"),
         ErrorValue::INVALID_PARAMETER, "USERGROUPUSERS_FORCE_2FA_INIT"},
        {"USERGROUPUSERS::CorpUsers", json_value(R"({"anna": {"USERGROUPUSERS_FORCE_PASSWORD_CHANGE": true}})"),
         ErrorValue::INVALID_PARAMETER, "USERGROUPUSERS_FORCE_PASSWORD_CHANGE"},
        {"USERGROUPUSERS", json_value(R"({"CorpUsers": {"anna": {"USERGROUPUSERS_FORCE_2FA_INIT": true}}})"),
         ErrorValue::INVALID_PARAMETER, "USERGROUPUSERS_FORCE_2FA_INIT"},
        {"USERGROUPUSERS", json_value(R"({"Local": {"anna": {"USERGROUPUSERS_FORCE_2FA_INIT": true}}})"),
         ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        ResultPair const checked = OAuth::validate_user_settings_change(c.path, c.value, providers);
        EXPECT_EQ(checked.result(), c.result) << c.path;
        EXPECT_STREQ(checked.text(), c.text) << c.path;
    }
    // With Null as the providers no domain belongs to one, so a setting that was refused for
    // CorpUsers above is accepted.
    EXPECT_EQ(OAuth::validate_user_settings_change("USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_2FA_INIT",
                                                   json_value("true"), Value()),
              ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv
