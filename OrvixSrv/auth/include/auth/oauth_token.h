#pragma once

// Verification of the tokens an OAuth 2.0 identity provider hands back at login: the provider's key set
// (JWKS) fetched through the outgoing HTTP client and cached per keys endpoint and TLS settings, the signing
// key found by the token's key id and built from its certificate ("x5c") or its modulus and exponent, and the
// RS256 signature and the standard claims checked by our own verifier over the library's EVP interface.
//
// The key-set cache is process-wide, guarded by one mutex that is never held during a fetch; a fetch lock
// per cache key makes concurrent verifications against one endpoint fetch it once. Any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::OAuth {

inline constexpr std::chrono::seconds kJwksFreshness{300};
inline constexpr std::chrono::seconds kJwksFreshnessKeyMissing{30};
inline constexpr std::chrono::seconds kJwksPurgeAge{300};
inline constexpr std::chrono::seconds kClockLeeway{60};
inline constexpr char kAudienceNotValidatedLog[] = "WARNING_OAUTH_AUDIENCE_NOT_VALIDATED";

// A token split into its parts: the decoded header and payload texts and objects, and the three parts as
// received.
struct DecodedToken {
    std::string header_part;
    std::string payload_part;
    std::string signature_part;
    std::string header_text;
    std::string payload_text;
    Value header;
    Value payload;
};

// Three base64url parts, the first two JSON objects: else INVALID_PARAMETER with the reason.
ResultPair decode_token(std::string const& token, DecodedToken& out);

// The keys endpoint, "|", "1" or "0" for the chain-verification setting, "|", and the SHA-256 hex of the CA
// certificate's bytes when there is one.
std::string jwks_cache_key(std::string const& url, ConstValueRef chain_verification, ConstValueRef ca_certificate);

// The key set text of the endpoint: from the cache when it is younger than 300 s (30 s with
// `key_id_missing`), else fetched (a 2xx answer only) and stored; a failed fetch stores nothing.
ResultPair fetch_jwks(std::string& out, std::string const& url, std::string const& user_agent,
                      ConstValueRef chain_verification, ConstValueRef ca_certificate, bool key_id_missing);

// The "PUBLIC KEY" PEM of a key's "n" and "e"; UNEXPECTED with the reason.
ResultPair rsa_public_key_from_jwk(ConstValueRef key, std::string& pem);

// Verifies the token for the provider entry (OAUTHAUTHORIZATION_KEYSENDPOINT, EXPECTEDISSUER,
// EXPECTEDAUDIENCE and the two TLS settings) and, on SUCCESS, puts its payload into `claims`. The failures
// and their texts are listed in the module's comments; every one leaves `claims` as it was.
ResultPair verify_token(std::string const& provider_name, ConstValueRef provider, std::string const& token,
                        std::string const& user_agent, ValueRef claims);

// A provider whose TLS connections accept any certificate (chain verification off, no CA certificate) is
// kept as configured, and every use of it logs WARNING_OAUTH_TLS_VERIFICATION_DISABLED with its name.
void warn_if_unverified_tls(std::string const& provider_name, ConstValueRef provider);

// Test seams: the key-set cache forgets everything; its clock runs ahead by the given span.
void clear_jwks_cache();
void advance_jwks_clock(std::chrono::seconds span);

}  // namespace OrvixSrv::OAuth
