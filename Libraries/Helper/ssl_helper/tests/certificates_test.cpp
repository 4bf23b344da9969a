#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Helper/hmi_srv_exception.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/digests.h"
#include "Helper/time_text.h"
#include "OrvixSrv/Views.h"
#include "ssl_test_support.h"

namespace OrvixSrv::SSL {
namespace {

using testing::bytes_of;
using testing::CertificateSpec;
using testing::make_certificate;
using testing::make_pkcs12;
using testing::text_of;

std::string der_sha256(X509* certificate) {
    unsigned char* der = nullptr;
    int const length = i2d_X509(certificate, &der);
    std::string const hex = sha256_hex(der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return hex;
}

int64_t iso(char const* text) { return Time::parse_time_or_throw(std::string(text)); }

class CertificatesTest : public ::testing::Test {
protected:
    void SetUp() override { OpenSslInit::instance(); }
    static inline testing::Key key_ = testing::rsa_key();
};

TEST_F(CertificatesTest, details_of_a_version_3_certificate) {
    CertificateSpec spec;
    spec.subject = {{"CN", "first.test"}, {"O", "Orvix"}, {"C", "DE"}, {"CN", "last.test"}};
    spec.not_before = "500101000000Z";
    spec.not_after = "491231235959Z";
    spec.alternative_names = "DNS:host.test,IP:192.0.2.7,IP:2001:db8::1,email:a@b.test,URI:http://u.test/";
    spec.serial = 0xABCDEF;
    testing::Certificate const certificate = make_certificate(key_.get(), spec);

    Value const details = certificate_details(certificate.get());
    EXPECT_STREQ(details[kDetailVersion].get_string(), "3");
    EXPECT_EQ(std::string(details[kDetailThumbprint].get_string()), der_sha256(certificate.get()));
    EXPECT_EQ(certificate_fingerprint(certificate.get()), der_sha256(certificate.get()));
    EXPECT_STREQ(details[kDetailThumbprintAlgorithm].get_string(), "sha256");
    EXPECT_STREQ(details[kDetailSignatureHashAlgorithm].get_string(), "sha256");
    EXPECT_STREQ(details[kDetailSignatureAlgorithm].get_string(), "RSA-SHA256");
    EXPECT_STREQ(details[kDetailSerialNumber].get_string(), "ABCDEF");
    // The first common name is the name; the one-line subject starts with the last.
    EXPECT_STREQ(details[kDetailCommonName].get_string(), "first.test");
    EXPECT_STREQ(details[kDetailSubject].get_string(), "last.test, Orvix, DE");
    EXPECT_STREQ(details[kDetailIssuer].get_string(), "Orvix Test CA, Orvix Test Issuer");
    // Two-digit years below 50 are 20xx, the others 19xx.
    EXPECT_EQ(details[kDetailValidFrom].get_timestamp().nanoseconds(), iso("1950-01-01T00:00:00Z"));
    EXPECT_EQ(details[kDetailValidTo].get_timestamp().nanoseconds(), iso("2049-12-31T23:59:59Z"));
    EXPECT_NE(std::string(details[kDetailPublicKey].get_string()).find("2048 bit"), std::string::npos);

    ConstValueRef const names = details[kDetailAlternativeNames];
    ASSERT_EQ(names.size(), 3u) << "the e-mail and URI names are not listed";
    EXPECT_STREQ(names[0].get_string(), "host.test");
    EXPECT_STREQ(names[1].get_string(), "192.0.2.7");
    EXPECT_STREQ(names[2].get_string(), "[2001:db8::1]");

    EXPECT_FALSE(certificate_details(nullptr).isset());
}

TEST_F(CertificatesTest, the_host_names_of_a_description_are_its_names_that_are_not_empty) {
    struct Case {
        char const* details;
        std::set<std::string> names;
    };
    Case const cases[] = {
        {R"({"Common Name": "panel.test", "Subject alternative names": ["host.test", "", 7, "[2001:db8::1]"]})",
         {"kept", "panel.test", "host.test", "[2001:db8::1]"}},
        {R"({"Common Name": "", "Subject alternative names": ["host.test"]})", {"kept", "host.test"}},
        {R"({"Common Name": 5, "Subject alternative names": "host.test"})", {"kept"}},
        {R"(["panel.test"])", {"kept"}},
        {R"(null)", {"kept"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.details);
        Value details;
        ASSERT_EQ(details.parse_json(c.details, std::strlen(c.details)), ErrorValue::SUCCESS);
        std::set<std::string> names{"kept"};
        collect_certificate_host_names(details, names);
        EXPECT_EQ(names, c.names);
    }
    // From a real certificate's description.
    CertificateSpec spec;
    spec.subject = {{"CN", "panel.test"}};
    testing::Certificate const certificate = make_certificate(key_.get(), spec);
    std::set<std::string> names;
    collect_certificate_host_names(certificate_info(testing::to_pem(certificate.get()), ""), names);
    EXPECT_EQ(names, std::set<std::string>{"panel.test"});
}

TEST_F(CertificatesTest, names_times_and_algorithms_at_their_edges) {
    CertificateSpec spec;
    spec.subject = {{"O", "Orvix"}, {"OU", "Panels"}};
    spec.not_after = "20510101000000Z";  // GeneralizedTime
    testing::Certificate const no_common_name = make_certificate(key_.get(), spec);
    Value const details = certificate_details(no_common_name.get());
    EXPECT_STREQ(details[kDetailSubject].get_string(), "Orvix, Panels");
    EXPECT_FALSE(details.contains(kDetailCommonName));
    EXPECT_FALSE(details.contains(kDetailAlternativeNames)) << "no extension, no member";
    EXPECT_EQ(details[kDetailValidTo].get_timestamp().nanoseconds(), iso("2051-01-01T00:00:00Z"));

    spec.subject = {{"CN", "only.test"}};
    testing::Certificate const only_common_name = make_certificate(key_.get(), spec);
    Value const only = certificate_details(only_common_name.get());
    EXPECT_STREQ(only[kDetailSubject].get_string(), "only.test");
    EXPECT_STREQ(only[kDetailCommonName].get_string(), "only.test");

    testing::Key const ed = testing::ed25519_key();
    testing::Certificate const ed_certificate = make_certificate(ed.get());
    Value const ed_details = certificate_details(ed_certificate.get());
    EXPECT_STREQ(ed_details[kDetailThumbprint].get_string(), "");
    EXPECT_STREQ(ed_details[kDetailThumbprintAlgorithm].get_string(), "");
    EXPECT_STREQ(ed_details[kDetailSignatureAlgorithm].get_string(), "ED25519");
}

TEST_F(CertificatesTest, pem_and_pkcs12_reading) {
    testing::Certificate const certificate = make_certificate(key_.get());
    std::vector<uint8_t> const pem = testing::to_pem(certificate.get());
    std::vector<uint8_t> const container = make_pkcs12(key_.get(), certificate.get(), "right");

    Value details;
    EXPECT_EQ(read_pem_certificate(details, pem), ErrorValue::SUCCESS);
    EXPECT_STREQ(details[kDetailCommonName].get_string(), "orvix.test");
    ResultPair const unreadable = read_pem_certificate(details, bytes_of("-----BEGIN CERTIFICATE-----\nxx"));
    EXPECT_EQ(unreadable.result(), ErrorValue::CERTIFICATE_NOT_VALID);
    EXPECT_STREQ(unreadable.text(), "Unable to read pem.");

    std::vector<uint8_t> key_pem;
    std::vector<uint8_t> certificate_pem;
    Value from_container;
    ASSERT_EQ(read_pkcs12(from_container, container, "right", key_pem, certificate_pem), ErrorValue::SUCCESS);
    EXPECT_EQ(certificate_pem, pem);
    EXPECT_EQ(text_of(key_pem).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(public_key_pem(key_pem), public_key_pem(testing::key_pem(key_.get())));
    EXPECT_EQ(std::string(from_container[kDetailThumbprint].get_string()), der_sha256(certificate.get()));

    ResultPair const wrong = read_pkcs12(from_container, container, "wrong", key_pem, certificate_pem);
    EXPECT_EQ(wrong.result(), ErrorValue::CERTIFICATE);
    EXPECT_STREQ(wrong.text(), "Invalid passphrase.");
    EXPECT_TRUE(key_pem.empty());
    EXPECT_TRUE(certificate_pem.empty());
    EXPECT_TRUE(pkcs12_private_key_pem(container, "wrong").empty());
    EXPECT_EQ(pkcs12_certificate_pem(container, "right"), pem);

    std::vector<uint8_t> const without_key = make_pkcs12(nullptr, certificate.get(), "right");
    EXPECT_TRUE(pkcs12_private_key_pem(without_key, "right").empty());
    EXPECT_EQ(pkcs12_certificate_pem(without_key, "right"), pem);

    // Either form through one call; anything else throws the container's failure.
    EXPECT_STREQ(read_certificate_info(pem, "")[kDetailCommonName].get_string(), "orvix.test");
    EXPECT_STREQ(read_certificate_info(container, "right")[kDetailCommonName].get_string(), "orvix.test");
    std::vector<uint8_t> const not_a_certificate = public_key_pem(testing::key_pem(key_.get()));
    try {
        read_certificate_info(not_a_certificate, "right");
        ADD_FAILURE() << "no exception";
    } catch (HmiSrvException const& e) {
        EXPECT_EQ(e.result(), ErrorValue::CERTIFICATE);
        EXPECT_STREQ(e.what(), "Invalid passphrase.");
    }
    EXPECT_FALSE(certificate_info(not_a_certificate, "right").isset());
    EXPECT_FALSE(certificate_info(container, "wrong").isset());
}

TEST_F(CertificatesTest, rsa_keys_and_public_key_forms) {
    std::vector<uint8_t> pem;
    ASSERT_EQ(generate_rsa_key_pem(pem), ErrorValue::SUCCESS);
    std::vector<uint8_t> const public_pem = public_key_pem(pem);
    EXPECT_EQ(text_of(public_pem).rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
    EXPECT_TRUE(public_key_pem(bytes_of("garbage")).empty());

    // The same key rebuilt from its published modulus and exponent.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    std::vector<uint8_t> modulus(BN_num_bytes(n));
    std::vector<uint8_t> exponent(BN_num_bytes(e));
    BN_bn2bin(n, modulus.data());
    BN_bn2bin(e, exponent.data());
    BN_free(n);
    BN_free(e);
    EXPECT_EQ(exponent, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    EXPECT_EQ(rsa_public_key_pem(modulus, exponent), text_of(public_key_pem(testing::key_pem(key_.get()))));
    EXPECT_EQ(rsa_public_key_pem({}, exponent), std::nullopt);
    EXPECT_EQ(rsa_public_key_pem(modulus, {}), std::nullopt);

    EVP_PKEY* tiny = nullptr;
    ResultPair const refused = generate_rsa_key(tiny, 16);
    EXPECT_NE(tiny, nullptr) << "the caller always receives a key object to free";
    EVP_PKEY_free(tiny);
    EXPECT_EQ(refused.result(), ErrorValue::CERTIFICATE);
    EXPECT_STREQ(refused.text(), "RSA_generate_key_ex");
}

}  // namespace
}  // namespace OrvixSrv::SSL
