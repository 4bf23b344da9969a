// Token verification of the OAuth 2.0 login. The checks run in this order, each ending the verification with
// its own result: keys endpoint configured; the token decodes; the key set fetches and parses and the
// token names a key id; the key is in the set (looked up again in a fresher set when not); an issuer claim;
// an expiry claim; a usable RSA key; an expected issuer configured; then the verifier: the algorithm RS256,
// the signature, expiry, issued-at and not-before (each with 60 s leeway), the issuer and the audience.

#include "auth/oauth_token.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Helper/base64.h"
#include "Helper/json_text.h"
#include "Helper/log.h"
#include "Helper/mutex.h"
#include "Helper/server_names.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/digests.h"
#include "Helper/ssl/openssl_handles.h"
#include "Helper/text_escapes.h"
#include "Helper/thread_annotations.h"
#include "auth/http_request.h"
#include "auth/oauth_helper.h"

namespace OrvixSrv::OAuth {

// Named, not anonymous: the unity batch shares its file-local helpers' names with the settings' file.
namespace token_checks {

using Clock = std::chrono::steady_clock;

// Seconds added to the steady clock when key sets are aged; advance_jwks_clock raises it. Atomic,
// because logins on several threads read it without a lock. The token's own expiry checks use the
// system clock and do not see it.
std::atomic<int64_t> g_clock_offset_s{0};

Clock::time_point jwks_now() { return Clock::now() + std::chrono::seconds(g_clock_offset_s.load()); }

// Downloaded key set texts by cache key, one store for the process. Two kinds of lock work
// together: mutex_ guards the maps and is held only for a map operation, while a mutex per cache
// key is held by fetch_jwks for a whole download, so a slow endpoint holds up only the logins that
// need its key set.
class JwksStore {
public:
    static JwksStore& instance() {
        static JwksStore store;
        return store;
    }

    // Copies the text out under the lock, so a later purge cannot touch what the caller holds. An
    // entry exactly as old as the freshness counts as stale, and out is left alone on a miss. A
    // stale entry stays, since another caller may accept a greater age.
    bool lookup(std::string const& key, std::chrono::seconds freshness, std::string& out) EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        auto const found = entries_.find(key);
        if (found == entries_.end() || jwks_now() - found->second.fetched >= freshness) return false;
        out = found->second.text;
        return true;
    }
    // Returns the mutex without locking it: waiting for a download while holding mutex_ would
    // block every lookup. The shared pointer keeps the mutex alive for its holder even if the map
    // drops it.
    std::shared_ptr<std::mutex> fetch_lock(std::string const& key) EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        std::shared_ptr<std::mutex>& held = fetch_locks_[key];
        if (!held) held = std::make_shared<std::mutex>();
        return held;
    }
    void store(std::string const& key, std::string const& text) EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        Clock::time_point const now = jwks_now();
        // Each store also purges entries that reached the purge age, so key sets of providers no
        // longer in use do not pile up.
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (now - entry->second.fetched < kJwksPurgeAge) {
                ++entry;
                continue;
            }
            auto const held = fetch_locks_.find(entry->first);
            // A count of one means that only the map holds the mutex, and no new copy can be
            // handed out while mutex_ is held. Erasing a mutex still in use would let a second
            // thread create another one for the same key and download in parallel. The thread
            // storing now holds its own mutex, so that one survives.
            if (held != fetch_locks_.end() && held->second.use_count() == 1) fetch_locks_.erase(held);
            entry = entries_.erase(entry);
        }
        entries_[key] = Entry{text, now};
    }
    // Drops the texts but keeps the fetch mutexes, so a download running at this moment still
    // excludes others for its key.
    void clear() EXCLUDES(mutex_) {
        MutexLock const lock(mutex_);
        entries_.clear();
    }

private:
    struct Entry {
        std::string text;
        Clock::time_point fetched;
    };
    Mutex mutex_;
    std::map<std::string, Entry> entries_ GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<std::mutex>> fetch_locks_ GUARDED_BY(mutex_);
};

// Accepts fractions as well as integers; a number written as a JSON string, such as "1700000000",
// is refused.
bool is_number(ConstValueRef value) {
    switch (value.type()) {
    case ValueType::Int:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32:
    case ValueType::Double: return true;
    default: return false;
    }
}

bool non_empty_string(ConstValueRef value) { return value.type() == ValueType::String && *value.get_string(); }

// A claim of seconds since 1970; absent gives no value, any other type throws.
std::optional<double> time_claim(ConstValueRef payload, char const* name) {
    ConstValueRef const claim = payload[name];
    if (!claim.bound()) return std::nullopt;
    if (!is_number(claim)) throw std::runtime_error(std::string("JWT claim '") + name + "' is not a number.");
    return claim.get_double();
}

bool is_object(ConstValueRef value) { return value.type() == ValueType::Map || value.type() == ValueType::Struct; }

ResultPair parse_object(std::string const& text, Value& out, char const* what) {
    ResultPair parsed = Json::parse_into(text, ValueRef(out), {});
    // Valid JSON is not enough: "[]" or "5" would parse and then fail the object check. Empty text
    // is refused whatever the parser says of it. On failure out may already hold the parsed value.
    if (parsed != ErrorValue::SUCCESS || text.empty() || !is_object(out)) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, std::string("JWT ") + what + " is not a JSON object.");
    }
    return ResultPair(ErrorValue::SUCCESS);
}

// The key of the set whose "kid" is the token's, or an unbound reference.
ConstValueRef find_key(Value const& jwks, std::string const& key_id) {
    ConstValueRef const keys = ConstValueRef(jwks)["keys"];
    // The first match wins when a key id occurs twice, and entries without a string "kid" are
    // passed over. The result refers into jwks, which must outlive it unchanged.
    for (uint64_t i = 0; i < keys.size(); ++i) {
        ConstValueRef const key = keys[i];
        if (key["kid"].type() == ValueType::String && key["kid"].get_string() == key_id) return key;
    }
    return ConstValueRef();
}

// The key set text as JSON: an object whose "keys" is an array; throws otherwise.
Value parse_jwks(std::string const& text) {
    Value jwks;
    if (Json::parse_into(text, ValueRef(jwks), {}) != ErrorValue::SUCCESS || !is_object(jwks) ||
        ConstValueRef(jwks)["keys"].type() != ValueType::Vector) {
        throw std::runtime_error("JWKS document is not a JSON object with a \"keys\" array.");
    }
    return jwks;
}

using PublicKey = std::unique_ptr<EVP_PKEY, SSL::KeyFree>;

// The memory BIO reads pem in place, without a copy, so it must not outlive the string. Text that
// holds no public key gives a null pointer, which the caller checks.
PublicKey read_public_key(std::string const& pem) {
    SSL::Bio const bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return PublicKey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The verification key: the certificate of "x5c" when the key carries one, else its modulus and exponent.
ResultPair verification_key(ConstValueRef key, PublicKey& out) {
    // A missing, empty or non-array "x5c" is no error and leads on to the modulus and exponent.
    // Once an entry is there, it must work: a bad one throws instead of falling back.
    ConstValueRef const chain = key["x5c"];
    if (chain.type() == ValueType::Vector && chain.size() > 0) {
        if (chain[0].type() != ValueType::String) throw std::runtime_error("JWKS x5c entry is not a string.");
        std::string const der = Encoding::base64url_decode_checked(chain[0].get_string());
        // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a local one.
        auto const* data = reinterpret_cast<unsigned char const*>(der.data());
        std::unique_ptr<X509, SSL::X509Free> const certificate(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
        if (!certificate) throw std::runtime_error("JWKS x5c entry is not a DER certificate.");
        // X509_get_pubkey returns a reference of its own, which out takes over; the key stays
        // valid after the certificate is freed here.
        out.reset(X509_get_pubkey(certificate.get()));
        if (!out) throw std::runtime_error("JWKS x5c certificate holds no usable public key.");
        return ResultPair(ErrorValue::SUCCESS);
    }
    std::string pem;
    ResultPair built = rsa_public_key_from_jwk(key, pem);
    if (built != ErrorValue::SUCCESS) return built;
    out = read_public_key(pem);
    if (!out) {
        return ResultPair(ErrorValue::UNEXPECTED,
                          "Failed to build an RSA public key from the JWKS modulus and exponent.");
    }
    return ResultPair(ErrorValue::SUCCESS);
}

bool signature_matches(DecodedToken const& token, EVP_PKEY* key) {
    // A certificate may carry another kind of key, such as an elliptic curve one, and RS256 is
    // defined for RSA only.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
    std::vector<uint8_t> const signature = Encoding::base64url_decode(token.signature_part);
    if (signature.empty()) return false;
    // The signature covers the encoded parts exactly as received: for "aaa.bbb.ccc" the signed
    // text is "aaa.bbb". Encoding the parsed JSON again could give other bytes and fail a good
    // token.
    std::string const signed_text = token.header_part + "." + token.payload_part;
    std::unique_ptr<EVP_MD_CTX, SSL::DigestContextFree> const context(EVP_MD_CTX_new());
    // No padding is set, so OpenSSL uses its default for RSA, PKCS #1 v1.5, which together with
    // SHA-256 is what RS256 means.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // Only 1 means a match; 0 and negative values are mismatches and errors, so the result must
    // not be used as a plain truth value.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<unsigned char const*>(signed_text.data()), signed_text.size()) == 1;
}

// The claim may be one string or an array of them; one exact match in the array is enough. An
// absent claim or any other type does not match.
bool audience_contains(ConstValueRef audience, std::string const& expected) {
    if (audience.type() == ValueType::String) return audience.get_string() == expected;
    if (audience.type() != ValueType::Vector) return false;
    for (uint64_t i = 0; i < audience.size(); ++i) {
        if (audience[i].type() == ValueType::String && audience[i].get_string() == expected) return true;
    }
    return false;
}

// The verifier: what the token must be for the key, the expected issuer and, when given, the audience.
ResultPair verify_claims(DecodedToken const& token, EVP_PKEY* key, std::string const& issuer,
                         std::string const& audience) {
    auto fail = [](char const* text) { return ResultPair(ErrorValue::AUTH_FAILED, text); };
    ConstValueRef const algorithm = ConstValueRef(token.header)["alg"];
    if (algorithm.type() != ValueType::String) return fail("JWT header has no algorithm.");
    // The header's algorithm is compared with one fixed name and never selects how the check is
    // done; signature_matches uses RSA with SHA-256 in every case. So "none" or "HS256" ends here.
    if (std::string_view(algorithm.get_string()) != "RS256") {
        return ResultPair(ErrorValue::AUTH_FAILED,
                          std::string("JWT algorithm is not allowed: ") + algorithm.get_string() + ".");
    }
    // Comes before the claims, so that none of them is judged before the signature has proved
    // them.
    if (!signature_matches(token, key)) return fail("JWT signature is not valid.");
    ConstValueRef const payload(token.payload);
    double const now = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    double const leeway = static_cast<double>(kClockLeeway.count());
    // With a leeway of 60, a token expiring at 1000 passes up to and including 1060 and fails from
    // 1061. An absent claim skips its check here, which is why the caller insists on an expiry
    // beforehand.
    if (std::optional<double> const expiry = time_claim(payload, "exp"); expiry && now > *expiry + leeway) {
        return fail("JWT has expired.");
    }
    // The leeway works the other way for a start time: a token issued at 1000 passes from 940 on
    // and fails at 939. The not-before check below counts alike.
    if (std::optional<double> const issued = time_claim(payload, "iat"); issued && *issued > now + leeway) {
        return fail("JWT was issued in the future.");
    }
    if (std::optional<double> const start = time_claim(payload, "nbf"); start && *start > now + leeway) {
        return fail("JWT is not valid yet.");
    }
    if (payload["iss"].get_string() != issuer) return fail("JWT issuer does not match.");
    // An empty expected audience skips the check altogether; the caller logs a warning in that
    // case.
    if (!audience.empty() && !audience_contains(payload["aud"], audience)) return fail("JWT audience does not match.");
    return ResultPair(ErrorValue::SUCCESS);
}

// May throw on malformed tokens and key sets, so it is called through verify_token, which turns
// exceptions into results. The caller's claims are written in the last step only and stay
// untouched on any failure.
ResultPair verify_token_unguarded(std::string const& provider_name, ConstValueRef provider, std::string const& token,
                                  std::string const& user_agent, ValueRef claims) {
    ConstValueRef const endpoint = provider[kOAuthKeysEndpointKey];
    if (!non_empty_string(endpoint)) {
        return ResultPair(ErrorValue::TYPE_MISMATCH, "OAuth 2.0 keys endpoint value is empty or not a string.");
    }
    std::string const url = endpoint.get_string();
    ConstValueRef const chain_verification = provider[kOAuthCertificateChainKey];
    ConstValueRef const ca_certificate = provider[kOAuthCaCertificateKey];

    DecodedToken decoded;
    // Decoding needs no network, so a malformed token costs no request to the keys endpoint.
    if (ResultPair result = decode_token(token, decoded); result != ErrorValue::SUCCESS) return result;

    warn_if_unverified_tls(provider_name, provider);
    std::string text;
    ResultPair fetched = fetch_jwks(text, url, user_agent, chain_verification, ca_certificate, false);
    if (fetched != ErrorValue::SUCCESS) return fetched;
    // Must stay in this scope as long as key is used, because key refers into it.
    Value jwks = parse_jwks(text);
    ConstValueRef const key_id = ConstValueRef(decoded.header)["kid"];
    if (key_id.type() != ValueType::String) throw std::runtime_error("JWT header has no key ID as string.");
    ConstValueRef key = find_key(jwks, key_id.get_string());
    if (!key.bound()) {
        // The issuer may have changed its keys since the cached set was fetched. The last argument
        // asks for the freshness limit meant for this case, and a set within that limit is still
        // served from the cache, so unknown key ids do not cause a download each.
        fetched = fetch_jwks(text, url, user_agent, chain_verification, ca_certificate, true);
        if (fetched != ErrorValue::SUCCESS) return fetched;
        jwks = parse_jwks(text);
        // Replacing jwks ends the life of the values key could refer to, so the key has to be
        // looked up again in the new set.
        key = find_key(jwks, key_id.get_string());
        if (!key.bound()) return ResultPair(ErrorValue::AUTH_FAILED, "JWT key ID not found in JWKS.");
    }

    ConstValueRef const payload(decoded.payload);
    if (payload["iss"].type() != ValueType::String) throw std::runtime_error("JWT has no issuer as string.");
    if (!*payload["iss"].get_string()) return ResultPair(ErrorValue::UNEXPECTED, "JWT issuer is empty.");
    // Only presence is checked here; the value is compared with the time in verify_claims, which
    // would let a token without the claim pass.
    if (!payload["exp"].bound()) return ResultPair(ErrorValue::AUTH_FAILED, "JWT has no expiration.");

    PublicKey public_key;
    if (ResultPair built = verification_key(key, public_key); built != ErrorValue::SUCCESS) return built;

    ConstValueRef const issuer = provider[kOAuthExpectedIssuerKey];
    if (!non_empty_string(issuer)) {
        return ResultPair(ErrorValue::INVALID_PARAMETER,
                          "The OAuth 2.0 authorization configuration does not contain an expected issuer.");
    }
    ConstValueRef const audience = provider[kOAuthExpectedAudienceKey];
    std::string const expected_audience = non_empty_string(audience) ? audience.get_string() : "";
    if (expected_audience.empty()) Log(Severity::Warning, kAudienceNotValidatedLog, kServerDomain) << provider_name;

    // An issuer that binds a nonce to the token signs the header with the nonce's hash in its place.
    DecodedToken const* verified = &decoded;
    // Declared outside the branch because verified may point to it until the end of the function.
    DecodedToken rebuilt;
    ConstValueRef const nonce = ConstValueRef(decoded.header)["nonce"];
    if (nonce.bound()) {
        if (nonce.type() != ValueType::String) throw std::runtime_error("JWT header nonce is not a string.");
        if (!*nonce.get_string()) return ResultPair(ErrorValue::AUTH_FAILED, "OAuth 2.0 nonce claim is empty.");
        // The signature was made over a header with the hashed nonce, so the received header text
        // would not verify. The helper puts the hash in place of the nonce and returns the whole
        // token, or nothing if the header text does not contain the nonce.
        std::optional<std::string> const hashed = SSL::token_with_hashed_nonce(
            decoded.header_text, nonce.get_string(), decoded.payload_part, decoded.signature_part);
        if (!hashed) {
            return ResultPair(ErrorValue::AUTH_FAILED,
                              "OAuth 2.0 nonce header claim is not contained in the JWT header.");
        }
        // Decoded anew so that the encoded header part, which the signature check reads, is the
        // one with the hash.
        if (ResultPair result = decode_token(*hashed, rebuilt); result != ErrorValue::SUCCESS) return result;
        verified = &rebuilt;
    }

    ResultPair checked = verify_claims(*verified, public_key.get(), issuer.get_string(), expected_audience);
    if (checked != ErrorValue::SUCCESS) return checked;
    Value parsed;
    ResultPair result = Json::parse_into(verified->payload_text, ValueRef(parsed), {});
    // Reached only after every check passed, and taken from the token that was verified.
    if (result == ErrorValue::SUCCESS) claims.set(std::move(parsed));
    return result;
}

}  // namespace token_checks

using namespace token_checks;

ResultPair decode_token(std::string const& token, DecodedToken& out) {
    std::size_t const first = token.find('.');
    // If there is no first dot, second becomes npos too, and the check below refuses both cases at
    // once.
    std::size_t const second = first == std::string::npos ? first : token.find('.', first + 1);
    // Exactly two dots are allowed. In "a.b.c" they are at 1 and 3, giving the parts "a", "b" and
    // "c". "a.b." passes with an empty signature, which signature_matches refuses later.
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, "JWT must consist of three parts separated by '.'.");
    }
    // Filled locally and moved to out at the end, so out keeps its old content when any step
    // fails.
    DecodedToken decoded;
    decoded.header_part = token.substr(0, first);
    decoded.payload_part = token.substr(first + 1, second - first - 1);
    decoded.signature_part = token.substr(second + 1);
    try {
        // The checked decoder throws on bad input; the handler makes that an ordinary result, so
        // decode_token can be used without a guard. The signature part stays encoded here.
        decoded.header_text = Encoding::base64url_decode_checked(decoded.header_part);
        decoded.payload_text = Encoding::base64url_decode_checked(decoded.payload_part);
    } catch (std::exception const& exception) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, exception.what());
    }
    if (ResultPair result = parse_object(decoded.header_text, decoded.header, "header");
        result != ErrorValue::SUCCESS) {
        return result;
    }
    if (ResultPair result = parse_object(decoded.payload_text, decoded.payload, "payload");
        result != ErrorValue::SUCCESS) {
        return result;
    }
    out = std::move(decoded);
    return ResultPair(ErrorValue::SUCCESS);
}

std::string jwks_cache_key(std::string const& url, ConstValueRef chain_verification, ConstValueRef ca_certificate) {
    // The TLS settings belong to the key: a set fetched without chain verification must not serve
    // a provider that demands it. For a URL U with verification on and no CA certificate the key
    // is "U|1|"; with a certificate its SHA-256 follows, so a changed certificate leads to a new
    // download.
    std::string key = url + "|" + (bool_or_true(chain_verification) ? "1" : "0") + "|";
    if (ca_certificate.type() == ValueType::Binary && !ca_certificate.empty()) {
        BinaryView const bytes = ca_certificate.binary_view();
        key += SSL::sha256_hex(bytes.data, static_cast<std::size_t>(bytes.size));
    }
    return key;
}

ResultPair fetch_jwks(std::string& out, std::string const& url, std::string const& user_agent,
                      ConstValueRef chain_verification, ConstValueRef ca_certificate, bool key_id_missing) {
    std::string const key = jwks_cache_key(url, chain_verification, ca_certificate);
    std::chrono::seconds const freshness = key_id_missing ? kJwksFreshnessKeyMissing : kJwksFreshness;
    JwksStore& store = JwksStore::instance();
    // The usual case, a fresh set, returns without touching the fetch mutex.
    if (store.lookup(key, freshness, out)) return ResultPair(ErrorValue::SUCCESS);
    std::shared_ptr<std::mutex> const fetch_lock = store.fetch_lock(key);
    std::lock_guard const fetching(*fetch_lock);
    // Looked up again because another thread may have stored the set while this one waited.
    // Without it, ten logins waiting on a stale set would download it ten times in a row.
    if (store.lookup(key, freshness, out)) return ResultPair(ErrorValue::SUCCESS);
    std::string text;
    // Only a 2xx answer is a key set: an error page kept for minutes would fail every login meanwhile.
    ResultPair fetched = Http::get(text, url, user_agent, chain_verification, ca_certificate);
    // Nothing is stored on failure, so an older entry stays and the next waiting thread makes its
    // own attempt.
    if (fetched != ErrorValue::SUCCESS) return fetched;
    // Stored before the fetch mutex is released, so the threads waiting for it find the text in
    // their second lookup.
    store.store(key, text);
    out = std::move(text);
    return ResultPair(ErrorValue::SUCCESS);
}

ResultPair rsa_public_key_from_jwk(ConstValueRef key, std::string& pem) {
    ConstValueRef const modulus = key["n"];
    ConstValueRef const exponent = key["e"];
    if (!modulus.bound() || !exponent.bound()) {
        return ResultPair(ErrorValue::UNEXPECTED,
                          "JWKS key contains neither an x5c certificate nor RSA modulus and exponent.");
    }
    if (modulus.type() != ValueType::String || exponent.type() != ValueType::String) {
        return ResultPair(ErrorValue::UNEXPECTED, "JWKS RSA modulus and exponent must be strings.");
    }
    std::vector<uint8_t> const n = Encoding::base64url_decode(modulus.get_string());
    std::vector<uint8_t> const e = Encoding::base64url_decode(exponent.get_string());
    // The decoder signals invalid text by an empty result, so this catches bad encoding as well as
    // empty values.
    if (n.empty() || e.empty()) {
        return ResultPair(ErrorValue::UNEXPECTED, "JWKS RSA modulus or exponent is empty or not valid base64url.");
    }
    std::optional<std::string> built = SSL::rsa_public_key_pem(n, e);
    if (!built) {
        return ResultPair(ErrorValue::UNEXPECTED,
                          "Failed to build an RSA public key from the JWKS modulus and exponent.");
    }
    pem = std::move(*built);
    return ResultPair(ErrorValue::SUCCESS);
}

// Every exception of the steps below becomes AUTH_FAILED with its text, so a caller sees only
// results.
ResultPair verify_token(std::string const& provider_name, ConstValueRef provider, std::string const& token,
                        std::string const& user_agent, ValueRef claims) {
    try {
        return verify_token_unguarded(provider_name, provider, token, user_agent, claims);
    } catch (std::exception const& exception) {
        return ResultPair(ErrorValue::AUTH_FAILED, exception.what());
    }
}

void warn_if_unverified_tls(std::string const& provider_name, ConstValueRef provider) {
    ConstValueRef const ca = provider[kOAuthCaCertificateKey];
    bool const has_ca = ca.type() == ValueType::Binary && !ca.empty();
    // A configured CA certificate silences the warning even when chain verification is off.
    if (!bool_or_true(provider[kOAuthCertificateChainKey]) && !has_ca) {
        Log(Severity::Warning, kOAuthTlsVerificationDisabledLog, kServerDomain) << provider_name;
    }
}

void clear_jwks_cache() { JwksStore::instance().clear(); }

// Makes cached key sets look older by span without waiting; calls add up.
void advance_jwks_clock(std::chrono::seconds span) { g_clock_offset_s += span.count(); }

}  // namespace OrvixSrv::OAuth
