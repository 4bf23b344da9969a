/*
 * Checks the OpenSSL setup, meaning providers and cipher lists, and how the server's certificate,
 * key and passphrase are read from the configuration. ConfigHost plays the configuration: tests
 * fill it with put, the code under test reads it and may write back, and a counter shows how often
 * it did. sealed produces protected values with the machine key that the fixture keeps in a
 * scratch directory, so the tests that use it have to run on that fixture. Together these show
 * when a plainly stored value is refused and when it is accepted and replaced by a protected one.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Helper/ssl/data_protection.h"
#include "Helper/ssl/tls.h"
#include "null_host.h"
#include "ssl_test_support.h"

namespace OrvixSrv::SSL {
namespace {

using testing::bytes_of;
using testing::MachineDataTest;
using testing::text_of;

// A configuration of binary values, as the server stores the certificate settings.
class ConfigHost : public OrvixSrv::Testing::NullHost {
public:
    // Fills the map directly and leaves the counter alone, so writes counts just what the code
    // under test stores.
    void put(std::string const& name, std::vector<uint8_t> const& bytes) {
        config_[name] = Value(Binary{bytes.size(), bytes.data()});
    }
    // An absent name and a stored empty value both give an empty vector.
    std::vector<uint8_t> stored(std::string const& name) const {
        auto const found = config_.find(name);
        return found == config_.end() ? std::vector<uint8_t>{} : std::vector<uint8_t>(found->second);
    }
    int writes = 0;

    Value get_config_value(Context const&, char const* name) override {
        auto const found = config_.find(name);
        return found == config_.end() ? Value() : found->second;
    }
    using NullHost::set_config_value;
    // value is dereferenced without a check, so it must not be null. The using line above keeps
    // other overloads of the base class visible, which this override would otherwise hide.
    ErrorValue set_config_value(Context const&, char const* path, Value const* value) override {
        ++writes;
        config_[path] = *value;
        return ErrorValue::SUCCESS;
    }

private:
    std::map<std::string, Value> config_;
};

// Needs the machine key directory, so call it from tests built on MachineDataTest.
std::vector<uint8_t> sealed(std::string const& text) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(protect_data(bytes_of(text), out));
    return out;
}

TEST(Tls, one_library_instance_with_both_providers_and_the_cipher_policy) {
    std::shared_ptr<OpenSslInit> const first = OpenSslInit::instance();
    // first keeps the instance alive, so the second call has to return the same object and not
    // build a new one.
    EXPECT_EQ(OpenSslInit::instance(), first);
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 1);
    // Loading the legacy provider explicitly stops OpenSSL from loading the default one by itself,
    // so the setup has to load both. Without the default provider the usual algorithms would be
    // gone.
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);

    // A null context must be tolerated.
    EXPECT_NO_THROW(set_cipher_lists(nullptr));
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(context);
    set_cipher_lists(context.get());
    std::vector<std::string> names;
    // The list belongs to the context and is not freed here.
    STACK_OF(SSL_CIPHER) const* ciphers = SSL_CTX_get_ciphers(context.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    }
    // The three TLS 1.3 suites and the nine TLS 1.2 ciphers, nothing else; a library built without
    // finite-field Diffie-Hellman (as some distribution updates are) offers none of the three DHE ciphers.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> probe(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    ASSERT_TRUE(probe);
    // Asks on a second context, because setting a list on the first would replace the very policy
    // being counted. The call fails when no cipher matches.
    bool const has_dhe = SSL_CTX_set_cipher_list(probe.get(), "kDHE") == 1;
    // A failed probe leaves an entry in the thread's error queue, which later OpenSSL checks could
    // mistake for their own.
    ERR_clear_error();
    // With DHE there are 3 + 9 = 12 names; without the three DHE ciphers 9 remain.
    EXPECT_EQ(names.size(), has_dhe ? 12u : 9u);
    std::vector<char const*> expected{"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256",
                                      "ECDHE-RSA-AES256-GCM-SHA384"};
    if (has_dhe) expected.push_back("DHE-RSA-CHACHA20-POLY1305");
    for (char const* name : expected) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
}

// gtest builds a new fixture for each test, so each one starts with an empty configuration, a
// write count of 0 and its own scratch directory.
class ServerCertificateTest : public MachineDataTest {
protected:
    Context context_;
    ConfigHost host_;
};

TEST_F(ServerCertificateTest, key_passphrase_checks) {
    // Starts non-empty to show that a failed read clears the old passphrase.
    std::string passphrase = "old";
    ResultPair result = read_key_passphrase(context_, host_, passphrase, false, 0);
    EXPECT_EQ(result.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(result.text(), "SSL_NO_PASSPHRASE");
    EXPECT_EQ(passphrase, "");

    host_.put(kConfigKeyPassword, sealed("12345"));
    struct Case {
        uint64_t limit;
        char const* reason;
    };
    // The five characters must stay below the limit: 6 accepts them and 5 does not. A limit of 0
    // switches the check off.
    for (Case const& c : {Case{0, ""}, Case{6, ""}, Case{5, "SSL_PASSPHRASE_INVALID"}}) {
        result = read_key_passphrase(context_, host_, passphrase, true, c.limit);
        EXPECT_STREQ(result.text(), c.reason) << "limit " << c.limit;
        EXPECT_EQ(passphrase, "12345") << "the passphrase is kept also when it is too long";
    }

    host_.put(kConfigKeyPassword, bytes_of("plain"));
    // With true as the fourth argument a plain value is refused; with false, as below, it is
    // accepted and protected.
    result = read_key_passphrase(context_, host_, passphrase, true, 0);
    EXPECT_STREQ(result.text(), "SSL_ERROR_DECRYPT");
    EXPECT_EQ(passphrase, "");

    // Read as stored plainly: used as read, and no longer kept in the clear.
    EXPECT_EQ(read_key_passphrase(context_, host_, passphrase, false, 0), ErrorValue::SUCCESS);
    EXPECT_EQ(passphrase, "plain");
    std::vector<uint8_t> now;
    // The plain value was replaced in the configuration, and the stored bytes now decrypt to the
    // same text.
    ASSERT_TRUE(unprotect_data(host_.stored(kConfigKeyPassword), now));
    EXPECT_EQ(text_of(now), "plain");
    EXPECT_EQ(read_key_passphrase(context_, host_, passphrase, false, 0), ErrorValue::SUCCESS);
    EXPECT_EQ(passphrase, "plain");
    // Two reads accepted the value with false, but the second found it already protected. The puts
    // of the test itself do not count.
    EXPECT_EQ(host_.writes, 1) << "a protected value is not written again";
}

TEST_F(ServerCertificateTest, protected_certificate_key_and_passphrase) {
    host_.put(kConfigKey, sealed("KEY PEM"));
    host_.put(kConfigCertificate, sealed("CERT PEM"));
    host_.put(kConfigKeyPassword, sealed("pass"));
    std::vector<uint8_t> key;
    std::vector<uint8_t> certificate;
    std::string passphrase;
    // Mind the flag: false here refuses plain values and true accepts them, the opposite of
    // read_key_passphrase, and host and context also swap places.
    EXPECT_EQ(load_server_certificate(host_, context_, false, key, certificate, passphrase), ErrorValue::SUCCESS);
    EXPECT_EQ(text_of(key), "KEY PEM");
    EXPECT_EQ(text_of(certificate), "CERT PEM");
    EXPECT_EQ(passphrase, "pass");

    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> certificate;
        ErrorValue code;
        char const* reason;
    };
    // In the first case both values are plain and the key is the one reported, so the key error
    // wins over the certificate error. An empty certificate is an error of its own, not a
    // decryption failure.
    Case const cases[] = {
        {bytes_of("plain key"), bytes_of("plain cert"), ErrorValue::DECRYPT, "ssl key"},
        {sealed("KEY PEM"), bytes_of("plain cert"), ErrorValue::DECRYPT, "ssl certificate"},
        {sealed("KEY PEM"), {}, ErrorValue::WEBSERVER_UNEXPECTED, "empty ssl certificate"},
        {{}, sealed("CERT PEM"), ErrorValue::SUCCESS, ""},  // an empty key is allowed
    };
    for (Case const& c : cases) {
        host_.put(kConfigKey, c.key);
        host_.put(kConfigCertificate, c.certificate);
        ResultPair const result = load_server_certificate(host_, context_, false, key, certificate, passphrase);
        EXPECT_EQ(result.result(), c.code) << c.reason;
        EXPECT_STREQ(result.text(), c.reason);
        // The vectors are reused. Before the first case key still holds "KEY PEM", so an empty key
        // proves that the failed load cleared it.
        if (c.code == ErrorValue::DECRYPT) {
            EXPECT_TRUE(c.reason == std::string("ssl key") ? key.empty() : certificate.empty())
                << "undecrypted bytes are never handed out";
        }
    }
    // With false nothing is written back, not even for the plain values that were refused.
    EXPECT_EQ(host_.writes, 0);
}

TEST_F(ServerCertificateTest, plainly_stored_values_are_protected_at_once) {
    host_.put(kConfigKey, bytes_of("KEY PEM"));
    host_.put(kConfigCertificate, bytes_of("CERT PEM"));
    host_.put(kConfigKeyPassword, bytes_of("pass"));
    std::vector<uint8_t> key;
    std::vector<uint8_t> certificate;
    std::string passphrase;
    // The first run reads plain values and replaces them; the second must get the same texts from
    // the protected ones without writing again, which keeps the count at 3.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(load_server_certificate(host_, context_, true, key, certificate, passphrase), ErrorValue::SUCCESS);
        EXPECT_EQ(text_of(key), "KEY PEM");
        EXPECT_EQ(text_of(certificate), "CERT PEM");
        EXPECT_EQ(passphrase, "pass");
    }
    EXPECT_EQ(host_.writes, 3) << "each value was written back once, protected";
    for (char const* name : {kConfigKey, kConfigCertificate, kConfigKeyPassword}) {
        // Looks at the stored form, since the loaded texts are the same whether or not the values
        // were protected.
        EXPECT_TRUE(can_unprotect_data(host_.stored(name))) << name;
        EXPECT_NE(host_.stored(name).size(), 0u);
    }

    // An empty key is allowed, so it is the empty certificate that stops the load, even when plain
    // values are accepted.
    host_.put(kConfigKey, {});
    host_.put(kConfigCertificate, {});
    ResultPair const empty = load_server_certificate(host_, context_, true, key, certificate, passphrase);
    EXPECT_STREQ(empty.text(), "empty ssl certificate");
}

}  // namespace
}  // namespace OrvixSrv::SSL
