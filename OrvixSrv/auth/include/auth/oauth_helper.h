#pragma once

// The OAuth 2.0 provider settings of the server (OAUTHAUTHORIZATION_2_0 of the server domain's "default"
// configuration: one member per provider, named by the provider's OAuth name) outside a login: the rules a
// write must pass, the protection of client secrets at rest and their handling in exports, the look-ups by
// authentication domain that login and logout make, the description of a provider for login pages, and the
// rules for the users of a provider's authentication domain. The provider origins that the web server
// keeps are in the helper library (Helper/oauth_origins.h), which the web server shares.
//
// No state; any thread. Results are ResultPairs the configuration handler refuses a write with.

#include <string>
#include <string_view>

#include "Helper/oauth_origins.h"
#include "Helper/server_names.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

inline constexpr char kOAuthSettingsKey[] = "OAUTHAUTHORIZATION_2_0";
inline constexpr char kOAuthTokenEndpointKey[] = "OAUTHAUTHORIZATION_TOKENENDPOINT";
inline constexpr char kOAuthKeysEndpointKey[] = "OAUTHAUTHORIZATION_KEYSENDPOINT";
inline constexpr char kOAuthClientIdKey[] = "OAUTHAUTHORIZATION_CLIENTID";
inline constexpr char kOAuthClientSecretKey[] = "OAUTHAUTHORIZATION_CLIENTSECRET";
inline constexpr char kOAuthResponseTypeKey[] = "OAUTHAUTHORIZATION_RESPONSETYPE";
inline constexpr char kOAuthScopeKey[] = "OAUTHAUTHORIZATION_SCOPE";
inline constexpr char kOAuthPromptKey[] = "OAUTHAUTHORIZATION_PROMPT";
inline constexpr char kOAuthDomainHintKey[] = "OAUTHAUTHORIZATION_DOMAINHINT";
inline constexpr char kOAuthUseAsDefaultKey[] = "OAUTHAUTHORIZATION_USEASDEFAULT";
inline constexpr char kOAuthAuthDomainKey[] = "OAUTHAUTHORIZATION_AUTHDOMAIN";
inline constexpr char kOAuthExpectedIssuerKey[] = "OAUTHAUTHORIZATION_EXPECTEDISSUER";
inline constexpr char kOAuthExpectedAudienceKey[] = "OAUTHAUTHORIZATION_EXPECTEDAUDIENCE";
inline constexpr char kOAuthUserNameClaimKey[] = "OAUTHAUTHORIZATION_USERNAMECLAIM";
inline constexpr char kOAuthCertificateChainKey[] = "OAUTHAUTHORIZATION_USECERTIFICATECHAINVERIFICATION";
inline constexpr char kOAuthCaCertificateKey[] = "OAUTHAUTHORIZATION_CACERTIFICATE";
// Raised by validate_configuration for a provider whose TLS connections would trust any certificate.
inline constexpr char kOAuthTlsVerificationDisabledLog[] = "WARNING_OAUTH_TLS_VERIFICATION_DISABLED";

namespace OAuth {

// The whole OAUTHAUTHORIZATION_2_0: INVALID_TYPE for a value or provider that is no object; per provider in
// member order USEASDEFAULT (required bool, true at most once), AUTHDOMAIN (a non-empty text no other
// provider uses), AUTHORIZATIONENDPOINT (a URL with scheme and host whose origin no other provider's has),
// EXPECTEDISSUER, KEYSENDPOINT, CLIENTID, and for the code flow TOKENENDPOINT and CLIENTSECRET (non-empty
// texts), then the HTTPS rule of every endpoint. The first failure is returned.
ResultPair validate_configuration(ConstValueRef providers);

// The secret rules of a write of `value` at `path` below OAUTHAUTHORIZATION_2_0
// ("OAUTHAUTHORIZATION_2_0::<provider>[::<key>]"): a secret written alone must be a text (INVALID_TYPE), and a
// client secret in the written value (the provider's, or the secret itself) is protected in place, in every
// mode: `creator` does not change that, a creator's secrets are as worth taking as anyone's. The rules of the
// providers themselves are validate_configuration's: the configuration's change walk asks every node from the
// written one up to the whole key, so the key is validated as it will stand after any write below it, while a
// node below the key meets the write half done (a provider's members are asked before the provider).
ResultPair validate_configuration_change(std::string const& path, ValueRef value, bool creator);

// Protects a client secret in place: a text that does not unprotect yet becomes its protected base64 form (an
// empty text stays empty, a protected one unchanged); any other value is left alone. CERTIFICATE
// "OAUTHAUTHORIZATION_CLIENTSECRET" when the protection fails.
ResultPair protect_client_secret(ValueRef secret);
// protect_client_secret for every provider's CLIENTSECRET; the first failure.
ResultPair protect_client_secrets(ValueRef providers);

// REQUIRED_FIELD for an absent key, TYPE_MISMATCH for a key that is no text, INVALID_PARAMETER for an empty
// text; the text of each is the key.
ResultPair required_string(ConstValueRef provider, char const* key);
// SUCCESS for a key that is not a non-empty text, an https URL, or a URL whose host is a loopback address or
// "localhost"; otherwise INVALID_PARAMETER naming the provider and the key.
ResultPair check_endpoint_scheme(ConstValueRef provider, std::string_view name, char const* key);

// A copy of the first provider (member order) whose AUTHDOMAIN is a text equal to `domain`, or Null.
Value provider_for_auth_domain(ConstValueRef providers, std::string_view domain);
bool has_provider_for_auth_domain(ConstValueRef providers, std::string_view domain);

// The same over the committed OAUTHAUTHORIZATION_2_0 of the server's "default" configuration, read through a
// configuration manager (any type with ConfigHandler's get_value). An absent key has no providers.
template <class Config>
Value configured_provider_for_auth_domain(Config& config, std::string_view domain) {
    Value providers;
    config.get_value(ValueRef(providers), kOAuthSettingsKey, kServerDomain, kDefaultConfiguration);
    return provider_for_auth_domain(providers, domain);
}
template <class Config>
bool is_oauth_auth_domain(Config& config, std::string_view domain) {
    return configured_provider_for_auth_domain(config, domain).type() != ValueType::Null;
}

// The provider as the domain list shows it to login pages ("oauthConfig"): "displayName", the authorization
// endpoint and client id as stored, "responseType" ("code" or "token"; "code" when absent, as the validation
// takes it), and "scope", "prompt" and "domainHint" when configured. TYPE_MISMATCH or INVALID_PARAMETER (text: the key) for a response type, prompt
// or domain hint of the wrong type or out of range; what was written before the failure stays in `out`.
ResultPair provider_description(ConstValueRef provider, std::string_view name, ValueRef out);

// A write below USERGROUPUSERS at `path` (USERGROUPUSERS[::domain[::user[::key]]]): for each user of a domain
// that a provider serves, validate_user_setting of every setting written. The first failure.
ResultPair validate_user_settings_change(std::string const& path, ConstValueRef value, ConstValueRef providers);
// What such a user may not have: a non-zero automatic logoff, a forced two-factor set-up, a forced password
// change (the provider owns the account); INVALID_PARAMETER with the key as text.
ResultPair validate_user_setting(std::string_view key, ConstValueRef value);

}  // namespace OAuth

}  // namespace OrvixSrv
