/*
 * Builds keys, certificates, PEM texts and PKCS#12 containers in memory with OpenSSL and hands
 * them out as owning pointers or byte vectors. A key from rsa_key or ed25519_key goes into
 * make_certificate, and the two can then go on to key_pem, to_pem or make_pkcs12. The fixture
 * redirects the machine data directory through the process environment and puts the old value back
 * when it is destroyed. The helpers report failures as gtest expectations and carry on, so a test
 * has to check a result itself if it must not continue without it.
 */
#pragma once

// Shared pieces of the TLS, certificate and data-protection tests: environment variables set for one test,
// a machine data directory in a scratch directory (so no test touches /var/lib), and certificates and
// containers made in the test.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/data_directories.h"
#include "Helper/ssl/certificates.h"
#include "Helper/ssl/tls.h"
#include "scratch_directory.h"

namespace OrvixSrv::SSL::testing {

using File::testing::ScratchDirectory;

// The environment belongs to the whole process, so two objects for the same variable must be
// destroyed in reverse order of creation, or the wrong old value comes back.
class ScopedEnvironment {
public:
    ScopedEnvironment(char const* name, std::optional<std::string> const& value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive the change. old_ stays empty for a variable that was not set, which the
        // destructor tells apart from one set to an empty text: it removes the first and restores
        // the second.
        if (char const* old = std::getenv(name)) {
            old_ = old;
        }
        // Passing no value removes the variable for the lifetime of the object.
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly after other code had changed it.
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every test that protects data keeps its machine key in its own scratch directory.
class MachineDataTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The environment variable is already
    // set by then, since machine_ is initialised with the fixture object.
    void SetUp() override {
        ASSERT_TRUE(scratch_.valid());
        OpenSslInit::instance();
    }

    std::string machine_directory() const { return scratch_ / "machine"; }
    std::string key_directory() const { return machine_directory() + "/keys"; }
    std::string key_file() const { return key_directory() + "/data-protection.key"; }

    // scratch_ must stay declared before machine_: members are initialised in this order and
    // machine_ takes its path from scratch_. Destruction runs the other way, so the variable is
    // restored before scratch_ is destroyed.
    ScratchDirectory scratch_;
    ScopedEnvironment machine_{File::kMachineDataDirVariable, scratch_ / "machine"};
};

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

inline Key rsa_key(int bits = 2048) {
    EVP_PKEY* raw = nullptr;
    ResultPair const result = generate_rsa_key(raw, bits);
    // raw starts as null and is owned before the result is checked, so a failed generation can
    // yield an empty Key.
    Key key(raw);
    EXPECT_EQ(result, ErrorValue::SUCCESS) << result.text();
    return key;
}

// Ed25519 has fixed parameters, so no size is set between init and keygen. keygen allocates the
// key because raw is null.
inline Key ed25519_key() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EXPECT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(context.get(), &raw), 1);
    return Key(raw);
}

struct NameEntry {
    char const* field;
    char const* value;
};

// The times are written as year, month, day, hour, minute, second and Z for UTC, so
// 20240101000000Z is midnight on 1 January 2024. The serial 4660 is 0x1234.
struct CertificateSpec {
    std::vector<NameEntry> subject = {{"CN", "orvix.test"}};
    std::string not_before = "20240101000000Z";
    std::string not_after = "20340101000000Z";
    // An "subjectAltName" extension value in the library's configuration syntax; none when empty.
    std::string alternative_names{};
    long serial = 4660;
};

// The length -1 takes the value up to its zero byte. The position -1 with set 0 appends a separate
// component, so the name keeps the order of the entries.
inline void add_entries(X509_NAME* name, std::vector<NameEntry> const& entries) {
    for (NameEntry const& entry : entries) {
        X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_UTF8,
                                   reinterpret_cast<unsigned char const*>(entry.value), -1, -1, 0);
    }
}

// A self-signed X.509 version 3 certificate over the key; SHA-256 for RSA keys, none for Ed25519.
inline Certificate make_certificate(EVP_PKEY* key, CertificateSpec const& spec = {}) {
    Certificate certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), spec.serial);
    EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), spec.not_before.c_str()), 1);
    EXPECT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), spec.not_after.c_str()), 1);
    X509_set_pubkey(certificate.get(), key);
    add_entries(X509_get_subject_name(certificate.get()), spec.subject);
    // The certificate is signed with its own key, yet the issuer differs from the default subject,
    // so code that compares the two names does not take it for self-issued.
    add_entries(X509_get_issuer_name(certificate.get()), {{"O", "Orvix Test Issuer"}, {"CN", "Orvix Test CA"}});
    if (!spec.alternative_names.empty()) {
        X509V3_CTX context;
        // Without a configuration database the value has to be complete in itself, such as
        // "DNS:a.test,DNS:b.test", and cannot refer to a section.
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, spec.alternative_names.c_str());
        EXPECT_NE(extension, nullptr);
        // The certificate stores its own copy of the extension, so this one still has to be freed.
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    bool const is_rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    // Signing comes last because the signature covers all the fields set above. Ed25519 hashes
    // internally and requires a null digest. X509_sign returns the signature length, hence the
    // check for more than 0.
    EXPECT_GT(X509_sign(certificate.get(), key, is_rsa ? EVP_sha256() : nullptr), 0);
    return certificate;
}

inline std::vector<uint8_t> to_pem(X509* certificate) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    // data points into memory owned by the BIO, so the bytes are copied before the BIO is freed.
    long const length = BIO_get_mem_data(bio.get(), &data);
    return std::vector<uint8_t>(data, data + length);
}

inline std::vector<uint8_t> key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The null cipher writes the private key unencrypted.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio.get(), &data);
    return std::vector<uint8_t>(data, data + length);
}

// A DER PKCS#12 container with the certificate and, when given, the key.
inline std::vector<uint8_t> make_pkcs12(EVP_PKEY* key, X509* certificate, char const* passphrase) {
    // A null key gives a container with just the certificate. A key that does not belong to the
    // certificate makes this return null. The zeros leave algorithms and iteration counts to the
    // library's defaults.
    PKCS12* container = PKCS12_create(passphrase, "orvix", key, certificate, nullptr, 0, 0, 0, 0, 0);
    EXPECT_NE(container, nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d_PKCS12 allocates the output, which is copied and then released with
    // OPENSSL_free.
    int const length = i2d_PKCS12(container, &der);
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    PKCS12_free(container);
    return bytes;
}

inline std::vector<uint8_t> bytes_of(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
inline std::string text_of(std::vector<uint8_t> const& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace OrvixSrv::SSL::testing
