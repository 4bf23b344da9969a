/*
 * Tests the OAuth login from the redirect to the new session, with local HTTP peers as the
 * provider's key and token endpoints. The suite makes one RSA key, publishes its modulus in the
 * key set and signs the token with it, so the code under test verifies real signatures.
 * FakeLoginHost supplies the settings and the signing key and records the login that the flow asks
 * for. A test builds a state parameter with state(), sends a form through callback(), then checks
 * the result, the answer and the recorded login. SetUp rebuilds the settings for each test, while
 * the peers and the provider key are shared by the suite.
 */
#include "auth/oauth_login.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <ctime>
#include <string>

#include "Helper/base64.h"
#include "Helper/error_values.h"
#include "Helper/json_text.h"
#include "Helper/ssl/digests.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "auth/oauth_token.h"
#include "http_test_peer.h"
#include "json_values.h"
#include "session_test_support.h"

namespace OrvixSrv {
namespace oauth_login_test {

using SSL::testing::Key;
using Testing::HttpTestPeer;

std::string b64url(std::string const& text) { return Encoding::base64url_encode(std::string_view(text)); }

// Builds a JWT by signing "header.payload" with RSA and SHA-256 and appending the signature as the
// third part. The payload is taken as it is, so a test can sign claims that are to be refused
// later. The kid "k1" has to match the one in the key set made by SetUpTestSuite, or the key would
// not be found.
std::string signed_token(EVP_PKEY* key, std::string const& payload) {
    std::string const over = b64url(R"({"alg":"RS256","kid":"k1"})") + "." + b64url(payload);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    std::size_t length = 0;
    // With a null buffer this call only reports the largest size the signature can have. The
    // second call signs and stores the real length, to which the vector is then cut.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<unsigned char const*>(over.data()), over.size());
    std::vector<uint8_t> signature(length);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<unsigned char const*>(over.data()),
                   over.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return over + "." + Encoding::base64url_encode(signature);
}

// Gives the RSA modulus as a JWK's "n" member needs it: big-endian bytes without leading zeros, in
// base64url. OpenSSL allocates the number because the pointer passed in is null, so it is freed
// here.
std::string modulus(EVP_PKEY* key) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &number);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    BN_free(number);
    return Encoding::base64url_encode(bytes);
}

// The length is counted from the body, so the header stays right for whatever body a test passes.
std::string http_answer(std::string const& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string body_of(BinaryData const& answer) { return std::string(answer.body().begin(), answer.body().end()); }

// Takes the server's place for the flow. The public fields are both its inputs, set before a call,
// and its record of the last login, read after it.
class FakeLoginHost : public OAuth::IOAuthLoginHost {
public:
    Value server_setting(char const* key) override { return Value(ConstValueRef(settings)[key]); }
    // Gives the same token for any session; it stands for what the server has stored, as distinct
    // from the token in the session data.
    std::string session_csrf_token(Session const&) override { return stored_token; }
    ResultPair login(Context const&, std::string const& user_name, std::string const& csrf_token,
                     ConstValueRef login_data, std::string& session_id) override {
        // Counts the call before the result is known, so a login refused through login_result is
        // counted too. The session id is also set in that case.
        ++logins;
        user = user_name;
        csrf = csrf_token;
        data = Value(login_data);
        session_id = "new-session";
        return login_result;
    }
    std::vector<uint8_t> signing_key() override { return key_pem; }
    bool is_ide_mode() override { return false; }

    Value settings;
    std::string stored_token;
    std::vector<uint8_t> key_pem;
    ResultPair login_result{ErrorValue::SUCCESS};
    int logins = 0;
    std::string user;
    std::string csrf;
    Value data;
};

// The plain CSRF token of the test session. The states built in the tests carry its SHA-256
// digest, while the state cookie carries the token itself.
constexpr char kToken[] = "t0ken";
// Already percent-encoded, so it is expected in query strings exactly as written here; the cookie
// path is expected in decoded form.
constexpr char kRedirectUri[] = "https%3A%2F%2F127.0.0.1%3A8443%2FOAuth%2F2.0%2FAuthorizationCallback";

class OAuthLogin : public SSL::testing::MachineDataTest {
protected:
    static void SetUpTestSuite() {
        SSL::OpenSslInit::instance();
        // The order matters: the key set and the signed token are both derived from this key, and
        // the claims must exist before the token peer's answer is built from them.
        idp_key_ = new Key(SSL::testing::rsa_key());
        std::string const jwks =
            R"({"keys":[{"kty":"RSA","kid":"k1","n":")" + modulus(idp_key_->get()) + R"(","e":"AQAB"}]})";
        keys_ = new HttpTestPeer({.response = http_answer(jwks)});
        // The expiry is 600 seconds after the suite starts, and all its tests share it. The name
        // holds escaped quotes, so the claims also have to survive JSON escaping on their way into
        // the signed login data.
        good_claims_ = new std::string(R"({"iss":"https://idp","sub":"alice","name":"A \"q\"","exp":)" +
                                       std::to_string(std::time(nullptr) + 600) + "}");
        token_peer_ = new HttpTestPeer(
            {.response = http_answer(R"({"access_token":")" + signed_token(idp_key_->get(), *good_claims_) + "\"}")});
    }
    static void TearDownTestSuite() {
        delete token_peer_;
        delete keys_;
        delete idp_key_;
        delete good_claims_;
    }
    void SetUp() override {
        MachineDataTest::SetUp();
        OAuth::clear_jwks_cache();
        // This key signs the login data and is separate from the provider's key, which signs the
        // token.
        ASSERT_EQ(SSL::generate_rsa_key_pem(host_.key_pem), ErrorValue::SUCCESS);
        // "Other" stands before "Corp" but is not the default, so picking the first entry would
        // fail the redirect test. The space in the client ID and the plus in the secret show
        // whether values are percent-encoded.
        host_.settings = Json::parse(R"({"SAMESITE_ATTRIBUTE":0,"OAUTHAUTHORIZATION_2_0":{
            "Other":{"OAUTHAUTHORIZATION_USEASDEFAULT":false,
                     "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT":"https://other/authorize",
                     "OAUTHAUTHORIZATION_CLIENTID":"x","OAUTHAUTHORIZATION_RESPONSETYPE":0},
            "Corp":{"OAUTHAUTHORIZATION_USEASDEFAULT":true,
                    "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT":"https://idp/authorize",
                    "OAUTHAUTHORIZATION_TOKENENDPOINT":")" +
                                     token_peer_->url("/token") + R"(",
                    "OAUTHAUTHORIZATION_KEYSENDPOINT":")" +
                                     keys_->url("/keys") + R"(",
                    "OAUTHAUTHORIZATION_CLIENTID":"orvix app","OAUTHAUTHORIZATION_CLIENTSECRET":"s3+",
                    "OAUTHAUTHORIZATION_RESPONSETYPE":0,"OAUTHAUTHORIZATION_AUTHDOMAIN":"CorpAuth",
                    "OAUTHAUTHORIZATION_EXPECTEDISSUER":"https://idp"}}})");
        session_.csrf_token = kToken;
    }
    // Gives a view into host_.settings, so changes made through it reach the code under test. It
    // is looked up again on each call because tests replace the settings as a whole.
    ObjectView corp() { return ValueRef(host_.settings)["OAUTHAUTHORIZATION_2_0"]["Corp"].get_object(); }

    // Builds the state parameter as base64url of a JSON object. An empty csrf leaves the csrfToken
    // member out instead of writing an empty one. The path is inserted as raw JSON, so the caller
    // supplies its quotes; the default decodes to /start?a="b".
    static std::string state(std::string const& csrf, std::string const& name = "Corp",
                             std::string const& path = "\"/start?a=\\\"b\\\"\"") {
        std::string json = "{";
        if (!csrf.empty()) json += "\"csrfToken\":\"" + csrf + "\",";
        json += "\"oauthName\":\"" + name + "\",\"redirectPath\":" + path + "}";
        return b64url(json);
    }
    // Sends one form to the callback route with the fixture's session. Local is the default
    // endpoint, for which provider error texts are expected in the answer.
    ResultPair callback(std::string const& body, BinaryData& answer, OAuth::CallbackRequest* out = nullptr,
                        std::string const& cookie = "", EndpointInfo endpoint = EndpointInfo::Local) {
        OAuth::CallbackRequest request;
        request.path = "/oauth/2.0/authorizationcallback";
        request.body = body;
        request.cookie_header = cookie;
        request.connection_endpoint = "https://127.0.0.1:8443";
        request.session_cookie_name = "sessionId-abc";
        request.endpoint_info = endpoint;
        Context context;
        ResultPair result =
            OAuth::handle_callback_route(host_, context, session_, answer, request, kRedirectUri, "OrvixTest");
        // Copied after the call, so the caller also sees what the route wrote into the request,
        // such as answer_sets_session_cookie.
        if (out) *out = request;
        return result;
    }

    static inline Key* idp_key_ = nullptr;
    static inline HttpTestPeer* keys_ = nullptr;
    static inline HttpTestPeer* token_peer_ = nullptr;
    static inline std::string* good_claims_ = nullptr;
    FakeLoginHost host_;
    SessionData session_;
};

TEST_F(OAuthLogin, login_page_redirect_to_the_default_provider) {
    struct Case {
        char const* query;
        ErrorValue result;
    };
    // The value is compared with case: "true" skips the redirect, while "TRUE" has no effect and
    // the redirect is made.
    Case const cases[] = {{"disable_oauth=true", ErrorValue::SKIP}, {"disable_oauth=TRUE", ErrorValue::SUCCESS}};
    for (Case const& c : cases) {
        BinaryData answer;
        EXPECT_EQ(OAuth::authorization_redirect(host_, session_, answer, "/start", c.query, kRedirectUri), c.result)
            << c.query;
    }
    // The number 3 must come out as prompt=select_account in the URL checked below.
    corp().insert_or_update("OAUTHAUTHORIZATION_PROMPT", Value(3));
    corp().insert_or_update("OAUTHAUTHORIZATION_DOMAINHINT", Value("corp example"));
    corp().insert_or_update("OAUTHAUTHORIZATION_SCOPE", Value("openid profile"));
    // Without a token in the session the redirect has to make one and store it there.
    session_.csrf_token.clear();
    BinaryData answer;
    ASSERT_EQ(OAuth::authorization_redirect(host_, session_, answer, "/start", "a=1", kRedirectUri),
              ErrorValue::SUCCESS);
    EXPECT_EQ(answer.status_code(), 302);
    // Both bits of the mask must be set; other flags may be set as well.
    EXPECT_EQ(answer.flags() & 0x108u, 0x108u);
    // A token was made for the session that had none.
    ASSERT_EQ(session_.csrf_token.size(), 128u);
    // The location is checked as a fixed prefix and a fixed suffix, and what lies between them is
    // the state. Both checks must abort the test on failure, since the substr below relies on the
    // two lengths fitting.
    std::string const location = ConstValueRef(*answer.headers())["Location"].get_string();
    std::string const prefix = std::string("https://idp/authorize?client_id=orvix%20app&response_type=code") +
                               "&redirect_uri=" + kRedirectUri +
                               "&scope=openid%20profile&response_mode=form_post&state=";
    ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
    std::string const suffix = "&prompt=select_account&domain_hint=corp%20example";
    ASSERT_TRUE(location.ends_with(suffix)) << location;
    std::string const state_text = location.substr(prefix.size(), location.size() - prefix.size() - suffix.size());
    // Exactly the digest (never the token), the provider's name and the page with its query.
    Value const state = Json::parse(Encoding::base64url_decode_text(state_text));
    EXPECT_EQ(Json::to_string(state), R"({"csrfToken":")" + SSL::sha256_hex_of(session_.csrf_token) +
                                          R"(","oauthName":"Corp","redirectPath":"/start?a=1"})");

    // No provider marked as default: the login page is served.
    corp().insert_or_update("OAUTHAUTHORIZATION_USEASDEFAULT", Value(false));
    BinaryData plain;
    EXPECT_EQ(OAuth::authorization_redirect(host_, session_, plain, "/start", "", kRedirectUri), ErrorValue::SKIP);
}

TEST_F(OAuthLogin, state_cookie_only_for_a_secure_callback) {
    // The cookie path is the callback URL's path without host and port. SameSite=None is needed
    // because the provider's page posts the form from another site, and browsers accept that only
    // together with Secure; for an http callback the expected text is therefore empty.
    EXPECT_EQ(OAuth::state_cookie("sessionId-abc", "tok", "https://h:1/OAuth/2.0/AuthorizationCallback"),
              "sessionId-abcOAuthState=tok; Max-Age=600; Path=/OAuth/2.0/AuthorizationCallback; HttpOnly; "
              "SameSite=None; Secure");
    // An empty token gives the deleting form of the cookie, with Max-Age=0.
    EXPECT_EQ(OAuth::state_cookie("sessionId-abc", "", "https://h/cb"),
              "sessionId-abcOAuthState=; Max-Age=0; Path=/cb; HttpOnly; SameSite=None; Secure");
    EXPECT_EQ(OAuth::state_cookie("sessionId-abc", "tok", "http://h/cb"), "");

    BinaryData answer;
    // A Set-Cookie header is already present, so the second one must turn the value into a vector
    // and keep the first in front.
    answer.add_header("Set-Cookie", "first=1");
    OAuth::set_state_cookie(host_, Context(), session_, answer, "sessionId-abc", kRedirectUri);
    ConstValueRef const cookies = ConstValueRef(*answer.headers())["Set-Cookie"];
    ASSERT_EQ(cookies.type(), ValueType::Vector);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_STREQ(cookies[0].get_string(), "first=1");
    EXPECT_EQ(std::string(cookies[1].get_string()).rfind("sessionId-abcOAuthState=t0ken; Max-Age=600; Path=/OAuth", 0),
              0u);
    // Without providers nothing is set.
    ValueRef(host_.settings)["OAUTHAUTHORIZATION_2_0"].set(Json::parse("{}"));
    BinaryData none;
    OAuth::set_state_cookie(host_, Context(), session_, none, "sessionId-abc", kRedirectUri);
    // Not even an empty header object may be created in this case.
    EXPECT_FALSE(none.headers().has_value());
}

TEST_F(OAuthLogin, code_flow_logs_in_with_signed_login_data) {
    BinaryData answer;
    OAuth::CallbackRequest request;
    // The code c%2B1 decodes to c+1 and must be encoded again for the token request, where a bare
    // plus would mean a space.
    std::string const body = "code=c%2B1&state=" + state(SSL::sha256_hex_of(kToken));
    ResultPair const result = callback(body, answer, &request);
    ASSERT_EQ(result, ErrorValue::SUCCESS) << result.text() << body_of(answer);

    // The exchange as posted to the token endpoint.
    std::string const posted = token_peer_->requests().back();
    EXPECT_TRUE(posted.ends_with(std::string("\r\n\r\nclient_id=orvix%20app&code=c%2B1&redirect_uri=") + kRedirectUri +
                                 "&grant_type=authorization_code&client_secret=s3%2B"))
        << posted;
    EXPECT_NE(posted.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);

    // The user name is the provider's auth domain, "::" and the "sub" claim, as no other claim is
    // configured here.
    EXPECT_EQ(host_.user, "CorpAuth::alice");
    // The login gets the plain token, although the state carried only its digest.
    EXPECT_EQ(host_.csrf, kToken);
    ConstValueRef const data = ConstValueRef(host_.data)["oauth"]["2.0"];
    ConstValueRef const payload = data["payload"];
    EXPECT_STREQ(payload["validUserName"].get_string(), "CorpAuth::alice");
    EXPECT_STREQ(payload["claims"]["sub"].get_string(), "alice");
    EXPECT_EQ(std::string(payload["nonce"].get_string()).size(), 64u);
    // The signature checks with the public key over the payload's JSON text.
    std::string const text = Json::to_string(payload);
    std::vector<uint8_t> const signature = Encoding::base64_decode(data["signature"].get_string());
    std::vector<uint8_t> const public_pem = SSL::public_key_pem(host_.key_pem);
    BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
    // Only 1 means a valid signature; OpenSSL returns 0 for a mismatch and may return a negative
    // value for other errors.
    EXPECT_EQ(EVP_DigestVerify(context, signature.data(), signature.size(),
                               reinterpret_cast<unsigned char const*>(text.data()), text.size()),
              1);
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);

    // The answer page: back to the page the login started from, its '"' escaped; the new session cookie.
    EXPECT_EQ(answer.status_code(), 200);
    EXPECT_EQ(body_of(answer),
              "<meta http-equiv=\"Refresh\" content=\"0; URL=https://127.0.0.1:8443/start?a=&quot;b&quot;\" />");
    EXPECT_STREQ(ConstValueRef(*answer.headers())["Content-Type"].get_string(), "text/html");
    // The request brought no state cookie, so there is none to delete and the header is a single
    // string, not a vector.
    EXPECT_STREQ(ConstValueRef(*answer.headers())["Set-Cookie"].get_string(),
                 "sessionId-abc=new-session; SameSite=None; Secure; HttpOnly; path=/");
    EXPECT_TRUE(request.answer_sets_session_cookie);
}

TEST_F(OAuthLogin, state_cookie_stands_in_for_a_session_without_token) {
    // The session has no token and the host's stored one differs, so the state can match only
    // through the cookie. That cookie is second in the header, so it has to be found by name.
    session_.csrf_token.clear();
    host_.stored_token = "other";
    BinaryData answer;
    std::string const body = "code=c&state=" + state(SSL::sha256_hex_of(kToken));
    ASSERT_EQ(callback(body, answer, nullptr, "x=1; sessionId-abcOAuthState=t0ken"), ErrorValue::SUCCESS)
        << body_of(answer);
    // The state cookie is deleted along with the new session cookie.
    ConstValueRef const cookies = ConstValueRef(*answer.headers())["Set-Cookie"];
    ASSERT_EQ(cookies.type(), ValueType::Vector);
    EXPECT_EQ(std::string(cookies[0].get_string()).rfind("sessionId-abcOAuthState=; Max-Age=0;", 0), 0u);
}

TEST_F(OAuthLogin, callback_refusals_and_their_answers) {
    std::string const good_state = state(SSL::sha256_hex_of(kToken));
    // For the implicit flow the form carries the signed token itself, so no token request is
    // needed.
    std::string const implicit =
        "access_token=" + signed_token(idp_key_->get(), *good_claims_) + "&state=" + good_state;
    // "::" separates the auth domain from the user name, as in CorpAuth::alice, so a claim
    // containing it could name a user of another domain.
    std::string const bad_claims =
        R"({"iss":"https://idp","upn":"evil::admin","exp":)" + std::to_string(std::time(nullptr) + 600) + "}";
    std::string const bad_user = "access_token=" + signed_token(idp_key_->get(), bad_claims) + "&state=" + good_state;
    // One callback and its expected outcome. The code is what the route returns, not the HTTP
    // status: a login refused by the host still gives SUCCESS, with the error in the answer. An
    // empty answer with SUCCESS leaves the body unchecked.
    struct Case {
        char const* what;
        std::string body;
        std::function<void()> prepare;
        EndpointInfo endpoint;
        ErrorValue code;
        std::string answer;  // the JSON answer; empty for SKIP
        bool logs_in = false;
    };
    // The text is not escaped, so the expected messages must not contain quotes or backslashes.
    auto error_json = [](std::string const& text) { return "{\"error\":\"" + text + "\"}"; };
    // The same provider error is sent from both endpoints: a local client gets the provider's
    // text, a remote one only the general message for the code. In the description the plus
    // decodes to a space, so "no+way" becomes "e (no way)".
    Case const cases[] = {
        {"not a callback form", "a=1", {}, EndpointInfo::Local, ErrorValue::SKIP, ""},
        {"provider error, local client",
         "error=access_denied&state=" + good_state,
         {},
         EndpointInfo::Local,
         ErrorValue::AUTH_FAILED,
         error_json("access_denied")},
        {"provider error, remote client",
         "error=access_denied&state=" + good_state,
         {},
         EndpointInfo::Remote,
         ErrorValue::AUTH_FAILED,
         error_json(error_value_message(ErrorValue::AUTH_FAILED, false))},
        {"provider error with description",
         "error=e&error_description=no+way&state=" + good_state,
         {},
         EndpointInfo::Local,
         ErrorValue::AUTH_FAILED,
         error_json("e (no way)")},
        {"state of another token",
         "code=c&state=" + state(SSL::sha256_hex_of("guess")),
         {},
         EndpointInfo::Local,
         ErrorValue::INVALID_PARAMETER,
         error_json("OAuth 2.0 authorization state must match a CSRF token.")},
        {"state without token",
         "code=c&state=" + state(""),
         {},
         EndpointInfo::Local,
         ErrorValue::KEY_MISSING,
         error_json("OAuth 2.0 authorization state must contain a CSRF token.")},
        {"redirect path without slash",
         "code=c&state=" + state(SSL::sha256_hex_of(kToken), "Corp", "\"start\""),
         {},
         EndpointInfo::Local,
         ErrorValue::INVALID_PARAMETER,
         error_json("OAuth 2.0 authorization state must contain a redirect path starting with a slash.")},
        {"implicit token for a code-flow provider",
         implicit,
         {},
         EndpointInfo::Local,
         ErrorValue::INVALID_PARAMETER,
         error_json("OAuth 2.0 implicit flow is not configured for this provider.")},
        {"implicit flow", implicit, [&] { corp().insert_or_update("OAUTHAUTHORIZATION_RESPONSETYPE", Value(1)); },
         EndpointInfo::Local, ErrorValue::SUCCESS, "", true},
        {"user name claim with '::'", bad_user,
         [&] {
             // The implicit flow has to be enabled first, or the row would end with the "not
             // configured" error before the claim is looked at.
             corp().insert_or_update("OAUTHAUTHORIZATION_RESPONSETYPE", Value(1));
             // Takes the user name from "upn" instead of "sub", which this token does not have.
             corp().insert_or_update("OAUTHAUTHORIZATION_USERNAMECLAIM", Value("upn"));
         },
         EndpointInfo::Local, ErrorValue::INVALID_PARAMETER,
         error_json("OAuth 2.0 claim 'upn' must not contain '::', '[' or ']'.")},
        {"login refused", "code=c&state=" + good_state,
         [&] { host_.login_result = ResultPair(ErrorValue::AUTH_FAILED, "no such user"); }, EndpointInfo::Local,
         ErrorValue::SUCCESS, error_json("no such user"), true},
        {"unknown provider",
         "code=c&state=" + state(SSL::sha256_hex_of(kToken), "Nobody"),
         {},
         EndpointInfo::Local,
         ErrorValue::SKIP,
         ""},
    };
    Value const saved = host_.settings;
    for (Case const& c : cases) {
        // The reset comes before prepare, so that a change made for one row does not carry over
        // into the next.
        host_.settings = saved;
        host_.login_result = ResultPair(ErrorValue::SUCCESS);
        host_.logins = 0;
        // Rows without preparation hold an empty std::function, and calling that would throw.
        if (c.prepare) c.prepare();
        BinaryData answer;
        ResultPair const result = callback(c.body, answer, nullptr, "", c.endpoint);
        EXPECT_EQ(result, c.code) << c.what << ": " << result.text();
        EXPECT_EQ(host_.logins, c.logs_in ? 1 : 0) << c.what;
        if (!c.answer.empty()) {
            EXPECT_EQ(body_of(answer), c.answer) << c.what;
            // A login refused by the host is answered with 400, a callback that fails before the
            // login with 500.
            EXPECT_EQ(answer.status_code(), c.logs_in ? 400 : 500) << c.what;
        } else if (c.code == ErrorValue::SKIP) {
            // On SKIP the route must leave the answer untouched, since the request is not its to
            // answer.
            EXPECT_TRUE(answer.body().empty()) << c.what;
        }
    }
    // The provider's error and each use of the implicit flow are in the log.
    Testing::RecordingExtHost& log = Testing::recording_ext_host();
    // The rows above have logged as well, so the log is emptied to make the entries and the count
    // below belong to these two callbacks.
    log.clear();
    host_.settings = saved;
    BinaryData denied;
    callback("error=access_denied&state=" + good_state, denied);
    auto const failed = log.named("ERROR_OAUTH_FAILED");
    ASSERT_FALSE(failed.empty());
    // The provider's error code is the entry's parameter 0.
    EXPECT_EQ(Testing::json_text(failed[0].parameters), R"({"0":"access_denied"})");
    corp().insert_or_update("OAUTHAUTHORIZATION_RESPONSETYPE", Value(1));
    BinaryData implicit_answer;
    EXPECT_EQ(callback(implicit, implicit_answer), ErrorValue::SUCCESS);
    EXPECT_EQ(log.named("WARNING_OAUTH_IMPLICIT_FLOW").size(), 1u);

    // Any other path is not the flow's.
    BinaryData answer;
    OAuth::CallbackRequest request;
    // The body is a valid callback form, so it is the path that makes the route decline.
    request.path = "/Login";
    request.body = "code=c&state=" + good_state;
    SessionData session;
    EXPECT_EQ(OAuth::handle_callback_route(host_, Context(), session, answer, request, kRedirectUri, ""),
              ErrorValue::SKIP);
}

}  // namespace oauth_login_test
}  // namespace OrvixSrv
