// The OAuth 2.0 steps of the file handler's login over a real host: the state cookie and the redirect made of
// the session's stored CSRF token, and the callback whose signed login data reaches the authentication
// extension of the provider's domain and renews the session.

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <ctime>
#include <memory>
#include <string>

#include "../../auth/tests/http_test_peer.h"
#include "Helper/base64.h"
#include "Helper/json_text.h"
#include "Helper/ssl/digests.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "OrvixSrv/Listeners.h"
#include "WebSrv/http_request.h"
#include "auth/oauth_token.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "json_values.h"
#include "oauth_login_link.h"
#include "objects/json_schema.h"

namespace OrvixSrv {
namespace oauth_login_link_test {

using Testing::json_value;

// Plays a whole OAuth 2.0 login against a real host, with a local HTTP peer serving the provider's
// public key. The fixture puts that key and the provider "Corp" into the configuration. The test
// then makes the state cookie and the redirect, takes the state out of the redirect, and posts it
// back with a token signed by the matching private key. The steps depend on each other: the
// callback needs the CSRF token stored for the session by the first one. The login ends in a
// recording listener, and the session is replaced by a new one.
std::string b64url(std::string const& text) { return Encoding::base64url_encode(std::string_view(text)); }

// Makes a compact signed token, header.payload.signature, each part in base64url. The signature
// covers the first two parts with their dot, and the kid "k1" must match the key the peer serves.
std::string rs256(EVP_PKEY* key, std::string const& payload) {
    std::string const over = b64url(R"({"alg":"RS256","kid":"k1"})") + "." + b64url(payload);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    std::size_t length = 0;
    // Called with no buffer, it only reports the largest size a signature can have; the second
    // call signs and sets the real length, to which the vector is then cut.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<unsigned char const*>(over.data()), over.size());
    std::vector<uint8_t> signature(length);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<unsigned char const*>(over.data()),
                   over.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return over + "." + Encoding::base64url_encode(signature);
}

// The provider's domain: accepts every login and keeps what it was handed.
class RecordingLogin final : public IOrvixSrvAuthListener {
public:
    ErrorValue on_login(Context const&, Value& credentials) override {
        // The credentials belong to the caller, so a Value of its own is kept for the test to read
        // after the callback has returned.
        handed = Value(ConstValueRef(credentials));
        return ErrorValue::SUCCESS;
    }
    ErrorValue on_logout(Context const&) override { return ErrorValue::SUCCESS; }
    Value handed;
};

// Already percent-encoded, as it goes into a query; it is the same text for the state, the
// redirect and the callback.
constexpr char kRedirectUri[] = "https%3A%2F%2F127.0.0.1%3A8443%2FOAuth%2F2.0%2FAuthorizationCallback";

class OAuthLoginLink : public ::testing::Test {
protected:
    void SetUp() override {
        SSL::OpenSslInit::instance();
        // The cache outlives a test, and a "k1" kept from an earlier one would belong to another
        // key.
        OAuth::clear_jwks_cache();
        BIGNUM* number = nullptr;
        // With a null pointer passed in, OpenSSL allocates the number, so it is freed below.
        EVP_PKEY_get_bn_param(idp_key_.get(), OSSL_PKEY_PARAM_RSA_N, &number);
        // The modulus is written big-endian without leading zeros, the form "n" has in a JWK; a
        // 2048-bit key gives 256 bytes.
        std::vector<uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
        BN_bn2bin(number, bytes.data());
        BN_free(number);
        std::string const jwks =
            R"({"keys":[{"kid":"k1","n":")" + Encoding::base64url_encode(bytes) + R"(","e":"AQAB"}]})";
        // The length is computed from the key set, whose size varies with the key.
        keys_ = std::make_unique<Testing::HttpTestPeer>(Testing::HttpTestPeer::Options{
            .response = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(jwks.size()) + "\r\n\r\n" + jwks});
        // The issuer and audience here must equal iss and aud of the claims in the test, and
        // "alice" must be a user of CorpAuth in an enabled group. The keys' URL is known only once
        // the peer exists.
        std::string const config =
            R"({"USERGROUPS":{"Ops":{"ENABLED":true}},"USERGROUPUSERS":{"CorpAuth":{"alice":{"USERGROUPUSERS_GROUPS":["Ops"]}}},"OAUTHAUTHORIZATION_2_0":{"Corp":{
            "OAUTHAUTHORIZATION_USEASDEFAULT":true,"OAUTHAUTHORIZATION_AUTHDOMAIN":"CorpAuth",
            "OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT":"https://idp/authorize","OAUTHAUTHORIZATION_CLIENTID":"c",
            "OAUTHAUTHORIZATION_RESPONSETYPE":1,"OAUTHAUTHORIZATION_EXPECTEDISSUER":"https://idp",
            "OAUTHAUTHORIZATION_EXPECTEDAUDIENCE":"c","OAUTHAUTHORIZATION_KEYSENDPOINT":")" +
            keys_->url("/keys") + R"("}}})";
        JsonSchemaResult compiled =
            JsonSchema::from_text(host_.schema_storage(), server_schema_key("orvix:server"), Testing::kOpenSchema, 0);
        ASSERT_TRUE(compiled.schema) << compiled.result.text();
        DomainStore::WriteGuard guard(host_.config_handler().find_domain_config("OrvixSrv"));
        // The same schema and configuration are written twice, with publish() between: once before
        // the change is published and once again through the guard afterwards.
        for (int pass = 0; pass < 2; ++pass) {
            guard->schema = compiled.schema;
            guard->configurations["default"] = json_value(config.c_str());
            if (pass == 0) guard.publish();
        }
    }

    SSL::testing::Key idp_key_ = SSL::testing::rsa_key();
    std::unique_ptr<Testing::HttpTestPeer> keys_;
    // Declared last and so destroyed first, while the peer it fetches keys from still exists.
    ExtHost host_;
};

TEST_F(OAuthLoginLink, redirect_state_and_callback_login) {
    Testing::add_online_domain(host_, "CorpAuth");
    // The login posts the old session's logout to the listeners on the host pool: the listener outlives the host.
    static RecordingLogin listener;
    ASSERT_EQ(host_.register_listener(Context("CorpAuth"), &listener, nullptr, nullptr), ErrorValue::SUCCESS);
    // The session has to exist in the host before its data can be read and a token stored for it.
    ASSERT_EQ(host_.sessions().add_session("s1", SessionData()), ErrorValue::SUCCESS);
    Context context("OrvixSrv");
    Session session;
    session.set_id("s1");
    session.set_endpoint_info(EndpointInfo::Local);
    context.set_session(session);
    SessionData data;
    ASSERT_EQ(host_.sessions().get_session_data(session, data), ErrorValue::SUCCESS);
    // The callback's refresh target is made of this URL and the path kept in the state; the cookie
    // id gives the name "sessionId-abc".
    data.client.server_url = "https://127.0.0.1:8443";
    data.client.cookie_id = "abc";

    // The login page: the state cookie carries the stored token, and the state its digest.
    BinaryData page;
    oauth_set_state(host_, context, data, page, "sessionId-abc", kRedirectUri);
    std::string const token = host_.requests().csrf_token(session);
    ASSERT_EQ(token.size(), 128u);
    // rfind from position 0 tests for a prefix, leaving the cookie's attributes open.
    EXPECT_EQ(std::string(ConstValueRef(*page.headers())["Set-Cookie"].get_string())
                  .rfind("sessionId-abcOAuthState=" + token + ";", 0),
              0u);
    ASSERT_EQ(oauth_default_redirect(host_, context, data, page, "/start", "", kRedirectUri), ErrorValue::SUCCESS);
    std::string const location = ConstValueRef(*page.headers())["Location"].get_string();
    // at() throws if the redirect carries no state, which fails the test here.
    std::string const state = Http::parse_query(Http::parse_url(location).query).at("state");
    // The state is JSON in base64url. It holds the SHA-256 of the token, not the token, while the
    // cookie holds the token itself; the path is the one to return to.
    EXPECT_EQ(Json::to_string(Json::parse(Encoding::base64url_decode_text(state))),
              R"({"csrfToken":")" + SSL::sha256_hex_of(token) + R"(","oauthName":"Corp","redirectPath":"/start"})");

    // The callback of the implicit flow.
    std::string const claims =
        R"({"iss":"https://idp","aud":"c","sub":"alice","exp":)" + std::to_string(std::time(nullptr) + 600) + "}";
    // The token expires 600 seconds from now. Both values travel as form fields, as they would in
    // a form post from the provider.
    std::string const body = "access_token=" + rs256(idp_key_.get(), claims) + "&state=" + state;
    auto request = std::make_shared<OrvixWebSrv::HttpRequest>(
        0, [](OrvixWebSrv::WriteQueueItem) {}, nullptr, 1024, nullptr);
    request->set_method("POST");
    request->set_uri("/OAuth/2.0/AuthorizationCallback");
    request->data().assign(body.begin(), body.end());
    // Set beforehand so that its absence after the callback proves that the callback cleared it.
    request->add_flags(OrvixWebSrv::HttpRequestFlag::SessionChanged);
    BinaryData answer;
    ResultPair const result = oauth_callback(host_, context, data, answer, *request, kRedirectUri);
    ASSERT_EQ(result, ErrorValue::SUCCESS) << result.text() << std::string(answer.body().begin(), answer.body().end());

    // Fatal, because the headers are dereferenced below.
    ASSERT_TRUE(answer.headers().has_value()) << std::string(answer.body().begin(), answer.body().end());
    ConstValueRef const handed = ConstValueRef(listener.handed);
    // The user name is the provider's authentication domain and the token's sub, joined by "::".
    EXPECT_STREQ(handed["oauth"]["2.0"]["payload"]["validUserName"].get_string(), "CorpAuth::alice");
    EXPECT_STREQ(handed["oauth"]["2.0"]["payload"]["claims"]["sub"].get_string(), "alice");
    EXPECT_FALSE(std::string(handed["oauth"]["2.0"]["signature"].get_string()).empty());
    // The session was renewed; the answer carries its cookie, so the request no longer asks for one.
    std::string const renewed = context.session().id();
    EXPECT_NE(renewed, "s1");
    EXPECT_FALSE(host_.sessions().session_exists("s1"));
    EXPECT_EQ(std::string(ConstValueRef(*answer.headers())["Set-Cookie"].get_string()),
              "sessionId-abc=" + renewed + "; SameSite=None; Secure; HttpOnly; path=/");
    EXPECT_EQ(request->flags() & OrvixWebSrv::HttpRequestFlag::SessionChanged, 0u);
    // The server URL followed by the "/start" that went through the state.
    EXPECT_EQ(std::string(answer.body().begin(), answer.body().end()),
              "<meta http-equiv=\"Refresh\" content=\"0; URL=https://127.0.0.1:8443/start\" />");
    host_.unregister_listener(Context("CorpAuth"), &listener);
}

}  // namespace oauth_login_link_test
}  // namespace OrvixSrv
