/*
 * Exercises the rules for OAuth 2.0 provider settings: which endpoint URLs are accepted, how
 * client secrets are protected and exported, and which user changes are refused in a domain tied
 * to a provider. Each test builds its own settings from JSON, as a map from provider name to
 * members, and passes them to the functions under test. Refusals are compared by error code and in
 * several places also by text, so the wording is part of what is fixed here. The tests that
 * protect secrets run on the fixture from the SSL test support, while the plain checks need none.
 */
#include "auth/oauth_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/ssl/data_protection.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_value;

constexpr char kTokenEndpoint[] = "OAUTHAUTHORIZATION_TOKENENDPOINT";
constexpr char kSecret[] = "OAUTHAUTHORIZATION_CLIENTSECRET";

using OAuthSettings = SSL::testing::MachineDataTest;

TEST(OAuthProviders, plain_http_endpoints_pass_only_on_the_local_machine) {
    struct Case {
        char const* key;
        char const* endpoint;
        bool passes;
    };
    Case const cases[] = {
        {kTokenEndpoint, "https://id.example.com/token", true},
        {kTokenEndpoint, "http://127.0.0.1:8000/token", true},
        {"OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT", "http://[::1]:8000/auth", true},
        {"OAUTHAUTHORIZATION_ENDSESSIONENDPOINT", "", true},
        {kTokenEndpoint, "http://id.example.com/token", false},
        {"OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT", "http://127.0.0.2/auth", false},
        {"OAUTHAUTHORIZATION_ENDSESSIONENDPOINT", "ftp://127.0.0.1/x", false},
        {kTokenEndpoint, "not a url", false},
    };
    for (Case const& c : cases) {
        Value providers = json_value(R"({"Corp": {}})");
        // Corp starts empty and gets a single endpoint per case, so the verdict can come only from
        // that one. The unchecked find() relies on the literal above containing "Corp".
        providers.get_object().find("Corp")->get_object().insert(c.key, Value(c.endpoint));
        ResultPair const checked = check_oauth_providers(providers);
        if (c.passes) {
            EXPECT_EQ(checked, ErrorValue::SUCCESS) << c.endpoint;
            continue;
        }
        EXPECT_EQ(checked.result(), ErrorValue::INVALID_PARAMETER) << c.endpoint;
        // The text repeats the endpoint exactly as configured. An unparsable one gets the same
        // wording as a plain HTTP one: "not a url" yields "... has an endpoint (not a url) that
        // does not use HTTPS. ...".
        std::string const expected = std::string("The OAuth 2.0 authorization configuration 'Corp' has an endpoint (") +
                                     c.endpoint +
                                     ") that does not use HTTPS. Only endpoints on the local machine may use plain "
                                     "HTTP.";
        EXPECT_STREQ(checked.text(), expected.c_str());
    }
    // A default-constructed Value passes. A wrong type is refused with the name of the level at
    // fault: the whole setting for an array, the provider for the number 5.
    EXPECT_EQ(check_oauth_providers(Value()), ErrorValue::SUCCESS);
    ResultPair const not_object = check_oauth_providers(json_value("[]"));
    EXPECT_EQ(not_object.result(), ErrorValue::INVALID_TYPE);
    EXPECT_STREQ(not_object.text(), "OAUTHAUTHORIZATION_2_0");
    ResultPair const bad_provider = check_oauth_providers(json_value(R"({"Corp": 5})"));
    EXPECT_EQ(bad_provider.result(), ErrorValue::INVALID_TYPE);
    EXPECT_STREQ(bad_provider.text(), "Corp");
}

TEST_F(OAuthSettings, client_secrets_are_protected_once_and_exported_only_when_revealed) {
    // The three providers cover a set secret, an empty secret and no secret member.
    Value providers = json_value(R"({"Corp": {"OAUTHAUTHORIZATION_CLIENTSECRET": "s3"},
                                     "Empty": {"OAUTHAUTHORIZATION_CLIENTSECRET": ""}, "None": {}})");
    ASSERT_EQ(protect_oauth_client_secrets(ValueRef(providers)), ErrorValue::SUCCESS);
    // Kept as a std::string so that the result of the first run stays available after the second
    // run has worked on the same value.
    std::string const protected_once = ConstValueRef(providers)["Corp"][kSecret].get_string();
    EXPECT_NE(protected_once, "s3");
    EXPECT_STREQ(ConstValueRef(providers)["Empty"][kSecret].get_string(), "");
    // A second run (the value read back and written again) leaves the protected bytes alone.
    ASSERT_EQ(protect_oauth_client_secrets(ValueRef(providers)), ErrorValue::SUCCESS);
    // Protecting twice would nest the data, and a single unprotect would then return the first
    // protected text in place of "s3".
    EXPECT_EQ(ConstValueRef(providers)["Corp"][kSecret].get_string(), protected_once);

    Value exported;
    // Export expects the settings map one level higher, with the providers under
    // OAUTHAUTHORIZATION_2_0, whereas the protect function takes the provider map itself.
    exported.set_type(ValueType::Map).get_object().insert("OAUTHAUTHORIZATION_2_0", providers);
    Value revealed = exported;
    export_oauth_client_secrets(ValueRef(revealed), true);
    EXPECT_STREQ(ConstValueRef(revealed)["OAUTHAUTHORIZATION_2_0"]["Corp"][kSecret].get_string(), "s3");
    export_oauth_client_secrets(ValueRef(exported), false);
    // Without revealing, the secret is blanked but its member stays. A provider that had no secret
    // does not gain an empty one.
    EXPECT_STREQ(ConstValueRef(exported)["OAUTHAUTHORIZATION_2_0"]["Corp"][kSecret].get_string(), "");
    EXPECT_FALSE(ConstValueRef(exported)["OAUTHAUTHORIZATION_2_0"]["None"].contains(kSecret));
}

TEST_F(OAuthSettings, a_provider_entry_is_checked_as_it_will_stand_and_its_secret_protected) {
    Value const committed = json_value(R"({"Corp": {"OAUTHAUTHORIZATION_TOKENENDPOINT": "http://id.example/t"}})");
    // The committed endpoint is already unsafe: changing another member of that provider meets it.
    Value scope("openid");
    EXPECT_EQ(check_oauth_provider_entry("OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_SCOPE", ValueRef(scope),
                                         committed, false)
                  .result(),
              ErrorValue::INVALID_PARAMETER);
    Value endpoint("https://id.example/t");
    // Replacing the bad endpoint itself must pass, since the resulting entry holds only the HTTPS
    // one. Judging the committed state alone would make such an entry impossible to repair.
    EXPECT_EQ(check_oauth_provider_entry("OAUTHAUTHORIZATION_2_0::Corp::OAUTHAUTHORIZATION_TOKENENDPOINT",
                                         ValueRef(endpoint), committed, false),
              ErrorValue::SUCCESS);

    // A whole new provider is accepted with either value of the last argument, and its secret is
    // protected both times.
    for (bool creator : {false, true}) {
        Value entry = json_value(R"({"OAUTHAUTHORIZATION_CLIENTSECRET": "s5"})");
        EXPECT_EQ(check_oauth_provider_entry("OAUTHAUTHORIZATION_2_0::New", ValueRef(entry), committed, creator),
                  ErrorValue::SUCCESS);
        std::string plain;
        // The check rewrites the secret inside `entry`, so the caller holds the protected form
        // afterwards and has to unprotect it to get "s5" back.
        EXPECT_TRUE(SSL::unprotect_text(ConstValueRef(entry)[kSecret].get_string(), plain)) << creator;
        EXPECT_EQ(plain, "s5");
    }
}

TEST(OAuthUsers, users_of_a_provider_domain_cannot_be_forced_to_set_a_password) {
    Value const providers = json_value(R"({"Corp": {"OAUTHAUTHORIZATION_AUTHDOMAIN": "CorpUsers"}})");
    struct Case {
        char const* path;
        char const* value;
        ErrorValue result;
    };
    // The forced flag is refused at each depth it can arrive: as a single member, inside a user,
    // inside a domain or inside the whole user map. Looking at the path alone would miss the
    // nested forms. Clearing the flag, changing the locale and touching the domain Local all pass.
    Case const cases[] = {
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true",
         ErrorValue::INSUFFICIENT_ACCESS},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_2FA_INIT", "true", ErrorValue::INSUFFICIENT_ACCESS},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_2FA_INIT", "false", ErrorValue::SUCCESS},
        {"USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_LOCALE", R"("de-DE")", ErrorValue::SUCCESS},
        {"USERGROUPUSERS::CorpUsers::anna", R"({"USERGROUPUSERS_FORCE_PASSWORD_CHANGE": true})",
         ErrorValue::INSUFFICIENT_ACCESS},
        {"USERGROUPUSERS::CorpUsers", R"({"anna": {"USERGROUPUSERS_FORCE_2FA_INIT": true}})",
         ErrorValue::INSUFFICIENT_ACCESS},
        {"USERGROUPUSERS", R"({"CorpUsers": {"anna": {"USERGROUPUSERS_FORCE_2FA_INIT": true}}})",
         ErrorValue::INSUFFICIENT_ACCESS},
        {"USERGROUPUSERS", R"({"Local": {"anna": {"USERGROUPUSERS_FORCE_2FA_INIT": true}}})", ErrorValue::SUCCESS},
        {"USERGROUPUSERS::Local::anna::USERGROUPUSERS_FORCE_PASSWORD_CHANGE", "true", ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(check_oauth_user_change(c.path, json_value(c.value), providers).result(), c.result) << c.path;
    }
    // The change refused in the table passes here, because without providers no domain is tied to
    // one.
    EXPECT_EQ(check_oauth_user_change("USERGROUPUSERS::CorpUsers::anna::USERGROUPUSERS_FORCE_2FA_INIT",
                                      json_value("true"), Value()),
              ErrorValue::SUCCESS);
}

}  // namespace
}  // namespace OrvixSrv
