#pragma once

// The checks and the at-rest protection of the OAuth 2.0 provider settings (OAUTHAUTHORIZATION_2_0 of the
// server configuration, one entry per provider) and of the users of a provider's authentication domain.
// So far only the transport of the provider endpoints is checked; the default flag, the issuer, the client id
// and the response type are left to the login side, which reads them. No state; any thread.

#include <string>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

inline constexpr char kOAuthSettingsKey[] = "OAUTHAUTHORIZATION_2_0";
inline constexpr char kOAuthTokenEndpointKey[] = "OAUTHAUTHORIZATION_TOKENENDPOINT";
inline constexpr char kOAuthClientSecretKey[] = "OAUTHAUTHORIZATION_CLIENTSECRET";
inline constexpr char kOAuthAuthDomainKey[] = "OAUTHAUTHORIZATION_AUTHDOMAIN";

// SUCCESS for Null; INVALID_TYPE (text "OAUTHAUTHORIZATION_2_0", or the provider's name) for a value or a
// provider that is no object; INVALID_PARAMETER when an endpoint of a provider is neither HTTPS nor plain
// HTTP on a loopback address.
ResultPair check_oauth_providers(ConstValueRef providers);

// A change at `key` (OAUTHAUTHORIZATION_2_0::<provider> or deeper) to `value`, with `providers` the
// committed OAUTHAUTHORIZATION_2_0: the provider as it would stand afterwards is checked as above, and its
// client secret in `value` (or `value` itself, for the secret's own key) is protected. `creator` does not
// change the outcome: secrets are protected in every mode.
ResultPair check_oauth_provider_entry(std::string const& key, ValueRef value, ConstValueRef providers, bool creator);

// A change of USERGROUPUSERS at `path` to `value`: SUCCESS unless the path's authentication domain (its
// second element) is a provider's OAUTHAUTHORIZATION_AUTHDOMAIN. Such users have no password here, so a
// forced password change or a forced two-factor set-up is refused with INSUFFICIENT_ACCESS.
ResultPair check_oauth_user_change(std::string const& path, ConstValueRef value, ConstValueRef providers);

// Protects in place every provider's client secret that is a non-empty text and not protected already, so
// that a second run leaves the bytes alone. CERTIFICATE when the protection fails.
ResultPair protect_oauth_client_secrets(ValueRef providers);

// For each provider under OAUTHAUTHORIZATION_2_0 of the exported configuration whose client secret is a
// text: with `reveal`, its plain text when it unprotects (else left as it is); without, "".
void export_oauth_client_secrets(ValueRef exported, bool reveal);

}  // namespace OrvixSrv
