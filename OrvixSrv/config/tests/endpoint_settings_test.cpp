// The checks of the endpoint, certificate, client-certificate and allowed-origin settings before a change:
// what they refuse with which code and text, and how they rewrite secrets to be protected at rest.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../../Libraries/Helper/ssl_helper/tests/ssl_test_support.h"
#include "Helper/base64.h"
#include "Helper/ssl/data_protection.h"
#include "shipped_server_config.h"

namespace OrvixSrv {
namespace {

using SSL::testing::bytes_of;
using SSL::testing::text_of;
using Testing::json_value;

// Runs each test against a shipped server configuration with its own throwaway machine data
// directory and a freshly made key and certificate. The members are built in the constructor,
// before SetUp, and a failed assertion in SetUp keeps the test body from running.
class EndpointSettings : public Testing::ShippedServerConfig {
protected:
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        SSL::OpenSslInit::instance();
        ShippedServerConfig::SetUp();
    }

    // Returns nullopt when the key is none of the settings this validation covers, which differs
    // from a covered key that passes. The value goes in by reference and may be rewritten, so
    // callers look at it again afterwards.
    std::optional<ResultPair> check(char const* key, Value& value, bool starting = false) {
        return handler_.validate_endpoint_settings(Context("OrvixSrv"), key, ValueRef(value), starting);
    }
    static std::vector<uint8_t> bytes(Value const& value) { return ConstValueRef(value); }
    static Value binary(std::vector<uint8_t> const& data) { return Value(Binary{data.size(), data.data()}); }
    // EXPECT instead of ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    static std::vector<uint8_t> sealed(std::vector<uint8_t> const& plain) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(SSL::protect_data(plain, out));
        return out;
    }
    static std::vector<uint8_t> unsealed(std::vector<uint8_t> const& protected_bytes) {
        std::vector<uint8_t> out;
        EXPECT_TRUE(SSL::unprotect_data(protected_bytes, out));
        return out;
    }

    // Declaration order matters from here on: each later member is initialised from an earlier
    // one. Destruction runs backwards, so the environment variable is released before the
    // directory it points to.
    File::testing::ScratchDirectory scratch_;
    SSL::testing::ScopedEnvironment machine_{File::kMachineDataDirVariable, scratch_ / "machine"};
    SSL::testing::Key key_ = SSL::testing::ed25519_key();
    SSL::testing::Certificate certificate_ = SSL::testing::make_certificate(key_.get());
    std::vector<uint8_t> pem_ = SSL::testing::to_pem(certificate_.get());
    std::string pem_text_ = Encoding::base64_encode(pem_);
};

TEST_F(EndpointSettings, refusals_carry_their_code_and_text) {
    std::string const long_pattern(513, 'a');
    struct Case {
        char const* key;
        std::string json;
        bool starting;
        ErrorValue code;
        // The beginning of the expected text; nullopt leaves the text alone.
        std::optional<std::string> text;
    };
    // A whole ENDPOINTS list needs at least one http entry, so https and WSS together are refused.
    // A single ENDPOINTS[n] is judged alone, and https passes there. Its refusal names the key and
    // the value, with empty parentheses when the value is no text, as for 5. In CLIENTCERTIFICATES
    // a wrong shape, such as an object, a bare string or a missing member, gives CERTIFICATE,
    // while text of the right shape that does not read as a certificate gives
    // CERTIFICATE_NOT_VALID.
    Case const cases[] = {
        {"ENDPOINTS", R"(["https://0.0.0.0:1020"])", false, ErrorValue::ENDPOINT_INVALID, "HTTP endpoint required"},
        {"ENDPOINTS", R"(["https://0.0.0.0:1020", "WSS://0.0.0.0:1030"])", false, ErrorValue::ENDPOINT_INVALID,
         "HTTP endpoint required"},
        {"ENDPOINTS", "[]", false, ErrorValue::ENDPOINT_INVALID, "HTTP endpoint required"},
        {"ENDPOINTS", R"(["https://0.0.0.0:1020", "http://127.0.0.1:1010"])", false, ErrorValue::SUCCESS, ""},
        {"ENDPOINTS[0]", R"("http://127.0.0.1:0")", false, ErrorValue::INVALID_TYPE,
         "ENDPOINTS[0] (http://127.0.0.1:0)"},
        {"ENDPOINTS[0]", R"("ftp://127.0.0.1:21")", false, ErrorValue::INVALID_TYPE,
         "ENDPOINTS[0] (ftp://127.0.0.1:21)"},
        {"ENDPOINTS[2]", "5", false, ErrorValue::INVALID_TYPE, "ENDPOINTS[2] ()"},
        {"ENDPOINTS[1]", R"("https://[::]:1020")", false, ErrorValue::SUCCESS, ""},
        {"ALLOWED_ORIGINS", R"([")" + long_pattern + R"("])", false, ErrorValue::INVALID_PARAMETER,
         "The regular expression '" + long_pattern + "' is not safe for the following reason: "},
        {"ALLOWED_ORIGINS", R"(["https://a\\.example", "("])", false, ErrorValue::INVALID_PARAMETER,
         "The regular expression '(' is not an ECMAScript-compliant regular expression: "},
        {"ALLOWED_ORIGINS", R"("https://.*")", false, ErrorValue::INVALID_TYPE, std::nullopt},
        {"ALLOWED_ORIGINS", R"(["https://.*\\.example"])", false, ErrorValue::SUCCESS, ""},
        {"CLIENTCERTIFICATES", R"({"a": {"CLIENTCERTIFICATE": ""}})", false, ErrorValue::CERTIFICATE, ""},
        {"CLIENTCERTIFICATES", R"(["x"])", false, ErrorValue::CERTIFICATE, ""},
        {"CLIENTCERTIFICATES", R"([{"DEFAULTUSER": "u"}])", false, ErrorValue::CERTIFICATE, ""},
        {"CLIENTCERTIFICATES", R"([{"CLIENTCERTIFICATE": 5}])", false, ErrorValue::CERTIFICATE, ""},
        {"CLIENTCERTIFICATES", R"([{"CLIENTCERTIFICATE": ""}, {"CLIENTCERTIFICATE": "anVuaw=="}])", false,
         ErrorValue::CERTIFICATE_NOT_VALID, ""},
        {"CLIENTCERTIFICATES", R"([{"CLIENTCERTIFICATE": ""}, {"CLIENTCERTIFICATE": ")" + pem_text_ + R"("}])", false,
         ErrorValue::SUCCESS, ""},
        // A stored root or client certificate that no longer reads does not stop a start.
        {"SELFSIGNEDROOTCA", R"("anVuaw==")", false, ErrorValue::CERTIFICATE_NOT_VALID, ""},
        {"SELFSIGNEDROOTCA", R"("anVuaw==")", true, ErrorValue::SUCCESS, ""},
        {"CLIENTCERTIFICATE", R"("anVuaw==")", false, ErrorValue::CERTIFICATE_NOT_VALID, ""},
        {"SELFSIGNEDROOTCA", R"(")" + pem_text_ + R"(")", false, ErrorValue::SUCCESS, ""},
        {"SELFSIGNEDROOTCA", R"("")", false, ErrorValue::SUCCESS, ""},
        {"KEY", "5", false, ErrorValue::INVALID_TYPE, ""},
        {"CERTIFICATE", R"("not base64!")", false, ErrorValue::INVALID_TYPE, ""},
        {"REQUIRE_CLIENT_CERTIFICATE", "true", false, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.json.substr(0, 80) + (c.starting ? " starting" : ""));
        Value value = json_value(c.json.c_str());
        std::optional<ResultPair> const result = check(c.key, value, c.starting);
        // Asserted, since the lines below dereference the optional.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->result(), c.code);
        if (c.text) {
            // Compares just the first characters, as many as the row gives, because the reason
            // after a refused regular expression is left open. A null text is replaced first:
            // building a std::string from null is undefined.
            EXPECT_EQ(std::string(result->text() != nullptr ? result->text() : "").substr(0, c.text->size()), *c.text);
        }
    }

    // Names close to covered ones must not match by their beginning: CERTIFICATEEXPIRATION starts
    // with CERTIFICATE, and ENDPOINT lacks the final S of ENDPOINTS.
    for (char const* other : {"CERTIFICATEEXPIRATION", "DEFAULTLOCALE", "OAUTHAUTHORIZATION_2_0::p", "ENDPOINT"}) {
        SCOPED_TRACE(other);
        Value value("x");
        EXPECT_FALSE(check(other, value).has_value());
    }
}

TEST_F(EndpointSettings, secrets_are_stored_protected_in_every_mode_and_kept_once_protected) {
    for (char const* mode : {"server", "creator", "ide"}) {
        // Both flags are set in each round, so server means neither and no mode leaks into the
        // next one.
        flow_.creator = std::string(mode) == "creator";
        flow_.ide = std::string(mode) == "ide";
        for (char const* key :
             {"KEY", "CERTIFICATE", "SELFSIGNEDROOTCA", "SELFSIGNEDROOTCAKEY", "CLIENTCERTIFICATE", "KEYPASSWORD"}) {
            SCOPED_TRACE(std::string(mode) + " " + key);
            Value value = binary(pem_);
            ASSERT_EQ(check(key, value), ErrorValue::SUCCESS);
            ASSERT_EQ(value.type(), ValueType::Binary);
            // Copied before the second check, which may rewrite the value in place and would leave
            // nothing to compare with.
            std::vector<uint8_t> const stored = bytes(value);
            EXPECT_NE(stored, pem_);
            EXPECT_EQ(unsealed(stored), pem_);

            // The second check gets its own output as input. It has to recognise the protected
            // form; otherwise each save would add a layer, and one unprotect_data would no longer
            // give back the PEM.
            ASSERT_EQ(check(key, value), ErrorValue::SUCCESS);
            EXPECT_EQ(bytes(value), stored) << "protected bytes are not protected twice";
        }
    }

    // The key settings come as base64 text, the passphrase as its own text; a passphrase read back as the
    // text of its protected block stays that block.
    Value certificate{std::string_view(pem_text_)};
    ASSERT_EQ(check("CERTIFICATE", certificate), ErrorValue::SUCCESS);
    // Equality with pem_ and not with pem_text_ shows that the base64 was decoded before the bytes
    // were protected.
    EXPECT_EQ(unsealed(bytes(certificate)), pem_);
    Value passphrase("pass phrase");
    ASSERT_EQ(check("KEYPASSWORD", passphrase), ErrorValue::SUCCESS);
    EXPECT_EQ(text_of(unsealed(bytes(passphrase))), "pass phrase");
    std::vector<uint8_t> const block = bytes(passphrase);
    // This is how a stored passphrase looks after a round trip through text. It must be taken as
    // the existing block; protecting the base64 characters as if they were a new passphrase would
    // make the stored secret useless.
    Value block_text{std::string_view(Encoding::base64_encode(block))};
    ASSERT_EQ(check("KEYPASSWORD", block_text), ErrorValue::SUCCESS);
    EXPECT_EQ(bytes(block_text), block);
}

TEST_F(EndpointSettings, the_pending_certificate_is_the_plain_material_of_the_checked_change) {
    SSL::testing::Key const rsa = SSL::testing::rsa_key();
    SSL::testing::Certificate const rsa_certificate = SSL::testing::make_certificate(rsa.get());
    std::vector<uint8_t> const container = SSL::testing::make_pkcs12(rsa.get(), rsa_certificate.get(), "right");
    struct Case {
        std::vector<uint8_t> certificate;
        std::optional<std::string> passphrase;
        ErrorValue expected;
    };
    // Protected and plain bytes must lead to the same verdict. The junk row and the wrong
    // passphrase both pass the check of the single setting and fail only in check_certificate,
    // where certificate and passphrase are looked at together.
    Case const cases[] = {
        {sealed(pem_), std::nullopt, ErrorValue::SUCCESS},
        {pem_, std::nullopt, ErrorValue::SUCCESS},
        {bytes_of("junk"), std::nullopt, ErrorValue::CERTIFICATE},
        {container, "right", ErrorValue::SUCCESS},
        {container, "wrong", ErrorValue::CERTIFICATE},
        {sealed(container), "right", ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(text_of(c.certificate).substr(0, 12) + " " + c.passphrase.value_or("-"));
        // Clears what the previous row left pending; a leftover passphrase of right could
        // otherwise open a container in a row that should fail.
        handler_.set_pending_certificate({}, std::nullopt);
        Value certificate = binary(c.certificate);
        ASSERT_EQ(check("CERTIFICATE", certificate), ErrorValue::SUCCESS);
        if (c.passphrase) {
            // Either order: each keeps what the other set.
            Value passphrase{std::string_view(*c.passphrase)};
            ASSERT_EQ(check("KEYPASSWORD", passphrase), ErrorValue::SUCCESS);
            // The first check has already rewritten the certificate to its protected form, so this
            // round also feeds protected bytes back in.
            ASSERT_EQ(check("CERTIFICATE", certificate), ErrorValue::SUCCESS);
        }
        EXPECT_EQ(handler_.check_certificate(Context("OrvixSrv")).result(), c.expected);
    }
}

TEST_F(EndpointSettings, requiring_client_certificates_stops_no_listener_before_the_change_is_applied) {
    auto const endpoints = std::make_shared<Testing::CountingEndpoints>();
    handler_.set_endpoint_factory(endpoints);
    handler_.allow_remote_endpoints();
    ASSERT_EQ(handler_.start_endpoint("https://127.0.0.1:8443"), ErrorValue::SUCCESS);
    std::shared_ptr<Testing::CountingEndpoints::Listener> const listener = endpoints->last("https://127.0.0.1:8443");
    // Stops here if no listener was created, before the counters are read through the pointer.
    ASSERT_NE(listener, nullptr);

    Value value(true);
    // Validation may still be followed by a refusal elsewhere, so it must have no effect on
    // running listeners: neither counter may move, although the new value is accepted.
    EXPECT_EQ(check("REQUIRE_CLIENT_CERTIFICATE", value), ErrorValue::SUCCESS);
    EXPECT_EQ(listener->stopped, 0);
    EXPECT_EQ(listener->stopped_accepting, 0);
}

}  // namespace
}  // namespace OrvixSrv
