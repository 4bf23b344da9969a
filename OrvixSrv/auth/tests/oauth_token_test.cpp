/*
 * Tests JWT verification and the cache of key sets against a local HTTP peer that serves a JWKS.
 * The free functions assemble and sign tokens by hand, so a test can make one part wrong and leave
 * the rest valid. Tests hand such a token and a provider entry to verify(), then compare the error
 * code, the text, the returned claims, the number of fetches or the logged warnings. Keys and peer
 * are created once for the suite, while the key-set cache is emptied before each test, so fetches
 * are counted as a difference and not from zero.
 */
#include "auth/oauth_token.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <ctime>
#include <string>

#include "Helper/base64.h"
#include "Helper/json_text.h"
#include "Helper/ssl/digests.h"
#include "Helper/text_escapes.h"
#include "auth/oauth_helper.h"
#include "http_test_peer.h"
#include "json_values.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace oauth_token_test {

using SSL::testing::Key;
using Testing::HttpTestPeer;

std::string b64url(std::string const& text) { return Encoding::base64url_encode(std::string_view(text)); }

std::string b64url_bytes(std::vector<uint8_t> const& bytes) { return Encoding::base64url_encode(bytes); }

// A JWK carries RSA numbers as base64url of their big-endian bytes; the exponent 65537 is 01 00 01
// and becomes "AQAB". Given a null pointer, EVP_PKEY_get_bn_param allocates the BIGNUM, so it has
// to be freed here.
std::string big_number(EVP_PKEY* key, char const* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    // BN_num_bytes gives the shortest length that holds the number, so BN_bn2bin fills the vector
    // exactly and adds no leading zero byte.
    std::vector<uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return b64url_bytes(bytes);
}

// Produces an RS256 signature: SHA-256 with the PKCS#1 v1.5 padding that OpenSSL uses by default
// for RSA keys.
std::string sign(EVP_PKEY* key, std::string const& text) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    std::size_t length = 0;
    // Without a buffer this call only reports the largest possible size. The second call signs and
    // sets the real length, to which the vector is then cut.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<unsigned char const*>(text.data()), text.size());
    std::vector<uint8_t> signature(length);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<unsigned char const*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return b64url_bytes(signature);
}

// header.payload signed with the key over `signed_header` (the header itself unless given).
std::string token(EVP_PKEY* key, std::string const& header, std::string const& payload,
                  std::string const& signed_header = "") {
    // When `signed_header` is given, the signature covers a different header from the one sent.
    // The header nonce case needs this, because there the two differ by design.
    std::string const over = b64url(signed_header.empty() ? header : signed_header) + "." + b64url(payload);
    return b64url(header) + "." + b64url(payload) + "." + sign(key, over);
}

long now() { return static_cast<long>(std::time(nullptr)); }

// The expiry is relative to the current time, so claims(-90) ran out 90 seconds ago. `more` is
// pasted in before the closing brace and must therefore start with a comma, as in ,"aud":"y".
std::string claims(long expiry_offset, std::string const& more = "", std::string const& issuer = "https://idp") {
    return R"({"iss":")" + issuer + R"(","sub":"alice","exp":)" + std::to_string(now() + expiry_offset) + more + "}";
}

class OAuthToken : public ::testing::Test {
protected:
    // OpenSslInit has to come first, ahead of the calls that make keys and certificates.
    static void SetUpTestSuite() {
        SSL::OpenSslInit::instance();
        signer_ = new Key(SSL::testing::rsa_key());
        other_ = new Key(SSL::testing::rsa_key());
        Testing::TestAuthority authority;
        Testing::Certificate const certificate = authority.leaf(other_->get(), "DNS:idp.test");
        unsigned char* der = nullptr;
        // With a null `der`, i2d_X509 allocates the buffer itself, which is why OPENSSL_free
        // releases it below. The x5c member takes ordinary base64 of these bytes, unlike the
        // base64url used for n and e.
        int const length = i2d_X509(certificate.get(), &der);
        std::string const x5c = Encoding::base64_encode(der, der + length);
        OPENSSL_free(der);
        std::string const n = big_number(signer_->get(), OSSL_PKEY_PARAM_RSA_N);
        std::string const e = big_number(signer_->get(), OSSL_PKEY_PARAM_RSA_E);
        // "kx" carries the other key's certificate and, beside it, the signer's numbers: the certificate wins.
        std::string const jwks = R"({"keys":[{"kty":"RSA","kid":"k1","n":")" + n + R"(","e":")" + e +
                                 R"("},{"kid":"kx","x5c":[")" + x5c + R"("],"n":")" + n + R"(","e":")" + e +
                                 R"("},{"kid":"bare"}]})";
        // Content-Length is computed because the body contains freshly made key and certificate
        // text. A wrong length would cut the key set short or leave the client waiting for more.
        peer_ = new HttpTestPeer(
            {.response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(jwks.size()) + "\r\n\r\n" + jwks});
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete signer_;
        delete other_;
    }
    // The cache lives outside the fixture. Without this, a set fetched by one test could answer
    // the next one and upset its fetch counts.
    void SetUp() override { OAuth::clear_jwks_cache(); }

    // `extra` follows the default members, and some cases use it to name one of them again, such
    // as an empty keys endpoint. That works because the later duplicate wins when the text is
    // parsed. Like `more` in claims(), it must start with a comma.
    Value provider(std::string const& extra = "") const {
        return Json::parse(R"({"OAUTHAUTHORIZATION_KEYSENDPOINT":")" + peer_->url("/keys") +
                           R"(","OAUTHAUTHORIZATION_EXPECTEDISSUER":"https://idp")" + extra + "}");
    }
    // The provider name "P" is fixed here and shows up again as the parameter of the logged
    // warning. Callers that pass no `out` have the claims dropped.
    ResultPair verify(std::string const& jwt, Value const& entry, Value* out = nullptr) const {
        Value claims_out;
        ResultPair result = OAuth::verify_token("P", entry, jwt, "OrvixTest", ValueRef(out ? *out : claims_out));
        return result;
    }

    // The public half of signer_ is published by its numbers as "k1", that of other_ only through
    // the certificate in "kx". A token signed by other_ thus fails under "k1" and passes under
    // "kx". They are pointers so that the keys are made in the suite setup and not during static
    // initialisation.
    static inline Key* signer_ = nullptr;
    static inline Key* other_ = nullptr;
    static inline HttpTestPeer* peer_ = nullptr;
};

TEST_F(OAuthToken, verification_outcomes_in_check_order) {
    EVP_PKEY* const k = signer_->get();
    EVP_PKEY* const o = other_->get();
    std::string const h1 = R"({"alg":"RS256","kid":"k1"})";
    struct Case {
        char const* what;
        std::string jwt;
        std::string provider_extra;
        ErrorValue code;
        std::string text;
    };
    // Expiry has a leeway between 30 and 90 seconds, while iat and nbf are tested 300 seconds
    // ahead, so a slow run does not tip a case over. In the header nonce case the token carries
    // "n0nce", but the signature covers the base64url of its SHA-256 bytes; the verifier has to
    // put that hash in place before it checks the signature.
    Case const cases[] = {
        {"valid", token(k, h1, claims(600)), "", ErrorValue::SUCCESS, ""},
        {"expired 30 s ago, inside the leeway", token(k, h1, claims(-30)), "", ErrorValue::SUCCESS, ""},
        {"expired 90 s ago", token(k, h1, claims(-90)), "", ErrorValue::AUTH_FAILED, "JWT has expired."},
        {"no expiry", token(k, h1, R"({"iss":"https://idp","sub":"a"})"), "", ErrorValue::AUTH_FAILED,
         "JWT has no expiration."},
        {"issued in the future", token(k, h1, claims(600, ",\"iat\":" + std::to_string(now() + 300))), "",
         ErrorValue::AUTH_FAILED, "JWT was issued in the future."},
        {"not valid yet", token(k, h1, claims(600, ",\"nbf\":" + std::to_string(now() + 300))), "",
         ErrorValue::AUTH_FAILED, "JWT is not valid yet."},
        {"other algorithm", token(k, R"({"alg":"HS256","kid":"k1"})", claims(600)), "", ErrorValue::AUTH_FAILED,
         "JWT algorithm is not allowed: HS256."},
        {"signed by another key", token(o, h1, claims(600)), "", ErrorValue::AUTH_FAILED,
         "JWT signature is not valid."},
        {"x5c certificate before n and e", token(o, R"({"alg":"RS256","kid":"kx"})", claims(600)), "",
         ErrorValue::SUCCESS, ""},
        {"key with neither", token(k, R"({"alg":"RS256","kid":"bare"})", claims(600)), "", ErrorValue::UNEXPECTED,
         "JWKS key contains neither an x5c certificate nor RSA modulus and exponent."},
        {"other issuer", token(k, h1, claims(600, "", "https://evil")), "", ErrorValue::AUTH_FAILED,
         "JWT issuer does not match."},
        {"empty issuer", token(k, h1, claims(600, "", "")), "", ErrorValue::UNEXPECTED, "JWT issuer is empty."},
        {"no expected issuer configured", token(k, h1, claims(600)), R"(,"OAUTHAUTHORIZATION_EXPECTEDISSUER":"")",
         ErrorValue::INVALID_PARAMETER,
         "The OAuth 2.0 authorization configuration does not contain an expected issuer."},
        {"audience in the list", token(k, h1, claims(600, R"(,"aud":["x","api"])")),
         R"(,"OAUTHAUTHORIZATION_EXPECTEDAUDIENCE":"api")", ErrorValue::SUCCESS, ""},
        {"other audience", token(k, h1, claims(600, R"(,"aud":"y")")),
         R"(,"OAUTHAUTHORIZATION_EXPECTEDAUDIENCE":"api")", ErrorValue::AUTH_FAILED, "JWT audience does not match."},
        {"no key id", token(k, R"({"alg":"RS256"})", claims(600)), "", ErrorValue::AUTH_FAILED,
         "JWT header has no key ID as string."},
        {"two parts", "a.b", "", ErrorValue::INVALID_PARAMETER, "JWT must consist of three parts separated by '.'."},
        {"not base64url", "a!.b.c", "", ErrorValue::INVALID_PARAMETER, "Invalid base64url encoding."},
        {"no keys endpoint", token(k, h1, claims(600)), R"(,"OAUTHAUTHORIZATION_KEYSENDPOINT":"")",
         ErrorValue::TYPE_MISMATCH, "OAuth 2.0 keys endpoint value is empty or not a string."},
        // The issuer signs the header with the nonce's hash where the nonce stands.
        {"header nonce",
         token(k, R"({"alg":"RS256","kid":"k1","nonce":"n0nce"})", claims(600),
               R"({"alg":"RS256","kid":"k1","nonce":")" +
                   Encoding::base64url_encode(Encoding::hex_decode(SSL::sha256_hex_of("n0nce"))) + R"("})"),
         "", ErrorValue::SUCCESS, ""},
        {"header nonce signed as it stands", token(k, R"({"alg":"RS256","kid":"k1","nonce":"n0nce"})", claims(600)), "",
         ErrorValue::AUTH_FAILED, "JWT signature is not valid."},
        {"empty header nonce", token(k, R"({"alg":"RS256","kid":"k1","nonce":""})", claims(600)), "",
         ErrorValue::AUTH_FAILED, "OAuth 2.0 nonce claim is empty."},
    };
    for (Case const& c : cases) {
        // The marker shows whether verification wrote to the output. Success replaces it with the
        // claims, and a refusal must leave it alone, so that a caller cannot pick up claims from a
        // refused token.
        Value out = Value("untouched");
        ResultPair const result = verify(c.jwt, provider(c.provider_extra), &out);
        // Comparing a ResultPair with an ErrorValue looks at the code only, so the text is checked
        // separately below.
        EXPECT_EQ(result, c.code) << c.what << ": " << result.text();
        if (c.code == ErrorValue::SUCCESS) {
            EXPECT_STREQ(ConstValueRef(out)["sub"].get_string(), "alice") << c.what;
        } else {
            EXPECT_EQ(result.text(), c.text) << c.what;
            EXPECT_STREQ(ConstValueRef(out).get_string(), "untouched") << c.what;
        }
    }
}

TEST_F(OAuthToken, key_set_fetched_once_per_freshness_window) {
    std::string const good = token(signer_->get(), R"({"alg":"RS256","kid":"k1"})", claims(600));
    std::string const unknown = token(signer_->get(), R"({"alg":"RS256","kid":"gone"})", claims(600));
    int const before = peer_->connections();
    // Takes the difference because earlier tests have already used the same peer. The peer answers
    // with HTTP/1.0 and no keep-alive, so each fetch appears as a connection of its own.
    auto fetches = [&] { return peer_->connections() - before; };

    EXPECT_EQ(verify(good, provider()), ErrorValue::SUCCESS);
    EXPECT_EQ(verify(good, provider()), ErrorValue::SUCCESS);
    EXPECT_EQ(fetches(), 1);
    // A key id absent from a 10-second-old set: no second fetch.
    OAuth::advance_jwks_clock(std::chrono::seconds(10));
    ResultPair const missing = verify(unknown, provider());
    EXPECT_EQ(missing, ErrorValue::AUTH_FAILED);
    EXPECT_STREQ(missing.text(), "JWT key ID not found in JWKS.");
    EXPECT_EQ(fetches(), 1);
    // From a 40-second-old set it is looked up once more in a fresh one.
    OAuth::advance_jwks_clock(std::chrono::seconds(30));
    // The set is now 10 + 30 = 40 seconds old, which is enough for one new try. The id is missing
    // from the fresh set too, so the token still fails. Without an age limit, each token with an
    // unknown id would cost a request.
    EXPECT_EQ(verify(unknown, provider()), ErrorValue::AUTH_FAILED);
    EXPECT_EQ(fetches(), 2);
    EXPECT_EQ(verify(good, provider()), ErrorValue::SUCCESS);
    // The set fetched for the unknown id has replaced the old one, so the good token is served
    // from it without a further request.
    EXPECT_EQ(fetches(), 2);
    // After 300 s the set is fetched again.
    OAuth::advance_jwks_clock(std::chrono::seconds(301));
    // The age counts from the second fetch, so the set is 301 seconds old and not 341. One second
    // past the window keeps the test independent of how exactly 300 is treated.
    EXPECT_EQ(verify(good, provider()), ErrorValue::SUCCESS);
    EXPECT_EQ(fetches(), 3);
    // Other TLS settings are another cache entry.
    EXPECT_EQ(verify(good, provider(R"(,"OAUTHAUTHORIZATION_USECERTIFICATECHAINVERIFICATION":false)")),
              ErrorValue::SUCCESS);
    EXPECT_EQ(fetches(), 4);
}

// The settings kept as configured although they weaken the check log a warning at every verification.
TEST_F(OAuthToken, weakened_checks_are_logged_at_each_use) {
    Testing::RecordingExtHost& host = Testing::recording_ext_host();
    std::string const good = token(signer_->get(), R"({"alg":"RS256","kid":"k1"})", claims(600, R"(,"aud":"api")"));
    struct Case {
        std::string extra;
        std::size_t audience_warnings;
        std::size_t tls_warnings;
    };
    // The counts are for two verifications, so 2 means one warning per use. The second
    // verification finds its key set in the cache and must log all the same, which a warning tied
    // to the fetch would not do.
    Case const cases[] = {
        {"", 2, 0},
        {R"(,"OAUTHAUTHORIZATION_EXPECTEDAUDIENCE":"api")", 0, 0},
        {R"(,"OAUTHAUTHORIZATION_EXPECTEDAUDIENCE":"api","OAUTHAUTHORIZATION_USECERTIFICATECHAINVERIFICATION":false)",
         0, 2},
    };
    for (Case const& c : cases) {
        // The recording host keeps its entries between cases, so the counts would add up without
        // this.
        host.clear();
        EXPECT_EQ(verify(good, provider(c.extra)), ErrorValue::SUCCESS);
        EXPECT_EQ(verify(good, provider(c.extra)), ErrorValue::SUCCESS);
        auto const audience = host.named("WARNING_OAUTH_AUDIENCE_NOT_VALIDATED");
        EXPECT_EQ(audience.size(), c.audience_warnings) << c.extra;
        // Guards the access to the first entry in the cases that expect no audience warning.
        // Parameter 0 is the provider name that verify() passes.
        if (!audience.empty()) {
            EXPECT_EQ(Testing::json_text(audience[0].parameters), R"({"0":"P"})");
        }
        EXPECT_EQ(host.named("WARNING_OAUTH_TLS_VERIFICATION_DISABLED").size(), c.tls_warnings) << c.extra;
    }
}

TEST_F(OAuthToken, cache_key_and_key_from_modulus_and_exponent) {
    Value ca;
    // The length 3 leaves out the terminating zero of the literal, so the bytes hash to the same
    // value as the text "abc" below.
    ValueRef(ca).set(Binary{3, reinterpret_cast<uint8_t const*>("abc")});
    // The key is built as endpoint, verification flag and certificate hash, joined by '|'. An
    // unset flag counts as 1, so verification is on unless it is set to false, and the hash part
    // stays empty without a certificate.
    EXPECT_EQ(OAuth::jwks_cache_key("https://k", {}, {}), "https://k|1|");
    EXPECT_EQ(OAuth::jwks_cache_key("https://k", Value(false), ca), "https://k|0|" + SSL::sha256_hex_of("abc"));
    struct Case {
        char const* key;
        ErrorValue code;
        std::string text;
    };
    // Three kinds of failure are kept apart: a missing member, a member that is not a string, and
    // a string that is empty or cannot be decoded. The last two share one message, since neither
    // gives a usable number.
    Case const cases[] = {
        {R"({"n":"AQAB"})", ErrorValue::UNEXPECTED,
         "JWKS key contains neither an x5c certificate nor RSA modulus and exponent."},
        {R"({"n":"","e":"AQAB"})", ErrorValue::UNEXPECTED,
         "JWKS RSA modulus or exponent is empty or not valid base64url."},
        {R"({"n":"***","e":"AQAB"})", ErrorValue::UNEXPECTED,
         "JWKS RSA modulus or exponent is empty or not valid base64url."},
        {R"({"n":5,"e":"AQAB"})", ErrorValue::UNEXPECTED, "JWKS RSA modulus and exponent must be strings."},
    };
    for (Case const& c : cases) {
        std::string pem;
        ResultPair const result = OAuth::rsa_public_key_from_jwk(Json::parse(c.key), pem);
        EXPECT_EQ(result, c.code) << c.key;
        EXPECT_EQ(result.text(), c.text) << c.key;
    }
    std::string pem;
    // The modulus is real and the exponent is written out as "AQAB", which is 65537.
    Value const key = Json::parse(R"({"n":")" + big_number(signer_->get(), OSSL_PKEY_PARAM_RSA_N) + R"(","e":"AQAB"})");
    ASSERT_EQ(OAuth::rsa_public_key_from_jwk(key, pem), ErrorValue::SUCCESS);
    // rfind with position 0 can match only at the very start, so this tests the prefix. The
    // heading is that of a general public key (SubjectPublicKeyInfo); the RSA-only form would
    // begin with "BEGIN RSA PUBLIC KEY".
    EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
}

}  // namespace oauth_token_test
}  // namespace OrvixSrv
