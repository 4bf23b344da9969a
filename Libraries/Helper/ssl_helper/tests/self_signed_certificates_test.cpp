/*
 * Issues a root and a server certificate into memory and reads them back with OpenSSL to check
 * names, extensions, signatures and validity. The fixture keeps root, root key, chain and server
 * key between calls, so a second make() shows whether a stored root is used again or replaced.
 * Further tests take the same buffers through the host check, which reports endpoint hosts a
 * certificate lacks, and through the export, which picks the root or the certificate for download.
 * The last ones cover the lookup by fingerprint and the decision whether a peer is acceptable.
 */
#include "Helper/ssl/self_signed_certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "Helper/host_name.h"
#include "Helper/ssl/data_protection.h"
#include "ssl_test_support.h"

namespace OrvixSrv::Certificates {
namespace {

using SSL::testing::bytes_of;
using SSL::testing::Certificate;
using SSL::testing::MachineDataTest;
using SSL::testing::text_of;

// Timespan is built from nanoseconds throughout these tests, so counts of seconds are multiplied
// by this.
constexpr int64_t kSecond = 1'000'000'000;

// Every certificate of a PEM text, in order.
std::vector<Certificate> read_all(std::vector<uint8_t> const& pem) {
    // The BIO reads the vector's memory in place and does not copy it, so pem has to stay alive
    // and unchanged until the loop ends.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::vector<Certificate> out;
    // The loop ends at the end of the text and also at the first certificate that cannot be
    // parsed. Callers therefore check the count before they use an index.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.emplace_back(certificate);
    }
    return out;
}

std::string entry(X509_NAME const* name, int nid) {
    // Finds the first entry of this kind, starting from -1, and gives an empty string when there
    // is none.
    int const index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) {
        return {};
    }
    ASN1_STRING const* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    // The length is passed because the data of an ASN.1 string may contain zero bytes and need not
    // be treated as a C string.
    return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data));
}

// The extension as the library prints it, with whether it is critical.
std::string extension_text(X509* certificate, int nid, bool* critical = nullptr) {
    int const index = X509_get_ext_by_NID(certificate, nid, -1);
    // A missing extension gives an empty text and leaves *critical as it was, so the flag means
    // something only together with the text.
    if (index < 0) {
        return {};
    }
    X509_EXTENSION* extension = X509_get_ext(certificate, index);
    if (critical != nullptr) {
        *critical = X509_EXTENSION_get_critical(extension) == 1;
    }
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509V3_EXT_print(bio.get(), extension, 0, 0);
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer. The returned string copies
    // the bytes before the BIO is freed.
    char* data = nullptr;
    long const length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// Fixture whose four buffers are both input and output of the issuing call. They start empty, so
// the first make() creates a root; later calls find the stored root and key.
class SelfSignedTest : public MachineDataTest {
protected:
    // Issues for one hour with 2048-bit keys. A failed ASSERT in here leaves only make(), not the
    // calling test, which then goes on with whatever the buffers hold.
    void make(std::vector<std::string> const& endpoints = {}) {
        ResultPair const result =
            create_server_certificate(root_, root_key_, chain_, key_, Timespan(3600 * kSecond), 2048, endpoints);
        ASSERT_EQ(result, ErrorValue::SUCCESS) << result.text();
    }

    std::vector<uint8_t> root_, root_key_, chain_, key_;
};

TEST_F(SelfSignedTest, root_and_server_certificate_carry_their_names_and_extensions) {
    make({"https://panel.example:443"});
    std::string const host = Net::host_name();
    ASSERT_FALSE(host.empty());

    std::vector<Certificate> const roots = read_all(root_);
    std::vector<Certificate> const chain = read_all(chain_);
    ASSERT_EQ(roots.size(), 1u);
    ASSERT_EQ(chain.size(), 2u) << "server certificate, then the root";
    X509* const root = roots[0].get();
    X509* const server = chain[0].get();
    // The second certificate of the chain must be the stored root itself, not merely one with the
    // same name.
    EXPECT_EQ(X509_cmp(chain[1].get(), root), 0);

    for (X509* certificate : {root, server}) {
        X509_NAME const* subject = X509_get_subject_name(certificate);
        EXPECT_EQ(entry(subject, NID_countryName), "DE");
        EXPECT_EQ(entry(subject, NID_organizationName), "Velmar HMI Server");
        EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
        EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(certificate)), 2048);
        // 64 random bits with the top one set: eight bytes, no sign byte in front.
        ASN1_INTEGER const* serial = X509_get0_serialNumber(certificate);
        ASSERT_EQ(ASN1_STRING_length(serial), 8);
        EXPECT_NE(ASN1_STRING_get0_data(serial)[0] & 0x80, 0);
        EXPECT_NE(X509_get_ext_by_NID(certificate, NID_subject_key_identifier, -1), -1);
        EXPECT_NE(X509_get_ext_by_NID(certificate, NID_authority_key_identifier, -1), -1);
    }
    EXPECT_EQ(entry(X509_get_subject_name(root), NID_commonName), host + "_root");
    // Equal issuer and subject names mark the root as self-issued; the signature check below adds
    // the proof that its own key signed it.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(root), X509_get_subject_name(root)), 0);
    EXPECT_EQ(entry(X509_get_subject_name(server), NID_commonName), host);
    EXPECT_EQ(entry(X509_get_issuer_name(server), NID_commonName), host + "_root");
    // X509_verify checks just the signature against the given key, not dates or names. The third
    // call is the counter-check: the server certificate must not verify under its own key.
    EXPECT_EQ(X509_verify(root, X509_get0_pubkey(root)), 1);
    EXPECT_EQ(X509_verify(server, X509_get0_pubkey(root)), 1);
    EXPECT_NE(X509_verify(server, X509_get0_pubkey(server)), 1);

    // The flag is reused from call to call. That holds because a missing extension would already
    // fail the comparison of the text next to it.
    bool critical = false;
    EXPECT_EQ(extension_text(root, NID_basic_constraints, &critical), "CA:TRUE");
    EXPECT_TRUE(critical);
    EXPECT_EQ(extension_text(root, NID_key_usage, &critical), "Certificate Sign, CRL Sign");
    EXPECT_TRUE(critical);
    EXPECT_EQ(extension_text(server, NID_basic_constraints, &critical), "CA:FALSE");
    EXPECT_TRUE(critical);
    EXPECT_EQ(extension_text(server, NID_key_usage, &critical), "Digital Signature, Key Encipherment");
    EXPECT_TRUE(critical);

    std::string const names = extension_text(server, NID_subject_alt_name);
    // Root and server certificate carry the same list of alternative names.
    EXPECT_EQ(names, extension_text(root, NID_subject_alt_name));
    // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
    // fixed names come first, then the host name, then whatever the endpoints add.
    EXPECT_EQ(names.rfind("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:" + host, 0), 0u)
        << names;
    EXPECT_NE(names.find("DNS:panel.example"), std::string::npos) << names;

    // The key written beside the chain is the server certificate's.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(key_.data(), static_cast<int>(key_.size())), BIO_free);
    // Reads the key without a passphrase callback or argument, since key_ is expected to be plain
    // PEM.
    SSL::testing::Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(key);
    EXPECT_EQ(X509_check_private_key(server, key.get()), 1);
}

TEST_F(SelfSignedTest, a_stored_root_issues_the_next_certificate_and_a_broken_one_is_replaced) {
    make();
    std::vector<uint8_t> const first_root = root_;
    // The second call finds root_ and root_key_ filled, so it must issue from them and leave the
    // root as it is.
    make();
    EXPECT_EQ(root_, first_root);
    std::vector<Certificate> chain = read_all(chain_);
    ASSERT_EQ(chain.size(), 2u);
    // The key is borrowed from a certificate inside a temporary vector. The vector lives until the
    // end of this statement, so the pointer must not be kept beyond it.
    EXPECT_EQ(X509_verify(chain[0].get(), X509_get0_pubkey(read_all(first_root)[0].get())), 1);

    // The root certificate is still readable, but without a usable key it can sign nothing. A new
    // root has to replace it, and the new chain must verify under that one.
    root_key_ = bytes_of("not a key");
    make();
    EXPECT_NE(root_, first_root);
    chain = read_all(chain_);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(X509_verify(chain[0].get(), X509_get0_pubkey(read_all(root_)[0].get())), 1);
}

TEST(SelfSignedNames, endpoint_hosts_in_the_alternative_names) {
    struct Case {
        char const* endpoint;
        char const* added;  // empty: nothing
    };
    // Loopback and wildcard addresses add nothing. Other hosts are appended with a leading comma
    // and the kind DNS or IP; the port and the brackets around IPv6 addresses are dropped.
    Case const cases[] = {
        {"https://[::1]:443", ""},
        {"https://[::]:443", ""},
        {"https://0.0.0.0:8443", ""},
        {"https://127.0.0.1:8443", ""},
        {"https://panel.example:443", ",DNS:panel.example"},
        {"https://10.1.2.3:443", ",IP:10.1.2.3"},
        {"https://[fd00::5]:443", ",IP:fd00::5"},
        {"", ""},
    };
    LogList logs;
    // The list without endpoints depends on the machine's host name, so it is taken from the
    // function itself and each case checks only what is appended to it.
    std::string const base = alternative_names({}, logs);
    for (Case const& c : cases) {
        std::string const names = alternative_names({c.endpoint}, logs);
        EXPECT_EQ(names, base + c.added) << c.endpoint;
    }
    for (auto& log : logs) {
        log->drop();
    }
}

TEST_F(SelfSignedTest, hosts_to_add_names_what_a_certificate_of_the_root_lacks) {
    // These two hosts are part of the certificate, so the cases below must not report them,
    // whatever port an endpoint uses.
    make({"https://10.1.2.3:443", "https://panel.example:443"});
    struct Case {
        char const* label;
        std::vector<std::string> endpoints;
        std::vector<std::string> missing;
    };
    Case const cases[] = {
        {"the endpoints of its making", {"https://10.1.2.3:443", "https://panel.example:8443"}, {}},
        {"loopback and wildcard hosts",
         {"https://127.0.0.1:1", "https://[::1]:2", "https://0.0.0.0:3", "http://[::]:4"},
         {}},
        {"the fixed names", {"https://localhost:5"}, {}},
        {"new hosts, each once, in endpoint order",
         {"https://10.9.9.9:1", "http://other.example:2", "https://10.9.9.9:3", "https://[fd00::5]:4",
          "https://10.1.2.3:5"},
         {"10.9.9.9", "other.example", "fd00::5"}},
        // A name of the certificate's covers neither a subdomain of it nor a host that merely ends like it.
        {"look-alike names",
         {"https://x.panel.example:1", "https://apanel.example:1"},
         {"x.panel.example", "apanel.example"}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(hosts_to_add(chain_, root_, root_key_, c.endpoints), c.missing) << c.label;
    }

    // Nothing that this root did not issue, or that cannot be issued again from it, is ever to be replaced.
    std::vector<std::string> const wider = {"https://10.9.9.9:1"};
    SSL::testing::Key own_key = SSL::testing::rsa_key();
    Certificate const own = SSL::testing::make_certificate(own_key.get());
    std::vector<uint8_t> const own_pem = SSL::testing::to_pem(own.get());
    std::vector<uint8_t> other_root, other_root_key, other_chain, other_key;
    // Empty root buffers make this call create a second, unrelated root with its own key.
    ASSERT_EQ(create_server_certificate(other_root, other_root_key, other_chain, other_key, Timespan(3600 * kSecond),
                                        2048, {}),
              ErrorValue::SUCCESS);
    struct Kept {
        char const* label;
        std::vector<uint8_t> certificate, root, root_key;
    };
    // Each row spoils one of the three inputs and keeps the other two. A certificate counts as
    // replaceable only if the root issued it and the root key at hand belongs to that root.
    Kept const kept[] = {
        {"an own certificate", own_pem, root_, root_key_},
        {"one of another root", other_chain, root_, root_key_},
        {"a root key not the root's", chain_, root_, other_root_key},
        {"no root key", chain_, root_, {}},
        {"no root", chain_, {}, root_key_},
        {"an unreadable certificate", bytes_of("not a certificate"), root_, root_key_},
    };
    for (Kept const& k : kept) {
        EXPECT_TRUE(hosts_to_add(k.certificate, k.root, k.root_key, wider).empty()) << k.label;
    }
    // Counter-check with all three inputs intact: the same endpoint is now reported.
    EXPECT_EQ(hosts_to_add(chain_, root_, root_key_, wider), std::vector<std::string>{"10.9.9.9"});
}

TEST(SelfSignedNames, validity_is_clamped_to_32_bit_seconds) {
    // Largest signed 32-bit number, the upper limit for a validity in seconds.
    constexpr int64_t kMax = 2147483647;
    struct Case {
        int64_t nanoseconds;
        int64_t seconds;
    };
    // Fractions are cut off, so 3600.999999999 seconds become 3600. Zero stays zero, while a
    // negative span gives the maximum, just like one that is too long. The hundred years are
    // 3,162,240,000 seconds, above the limit, yet their nanoseconds still fit into 64 bits.
    Case const cases[] = {
        {0, 0},
        {3600 * kSecond + 999'999'999, 3600},
        {kMax * kSecond, kMax},
        {(kMax + 1) * kSecond, kMax},
        {100LL * 366 * 86400 * kSecond, kMax},
        {-kSecond, kMax},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(validity_seconds(Timespan(c.nanoseconds)), c.seconds) << c.nanoseconds;
    }
}

TEST_F(SelfSignedTest, a_hundred_years_end_2147483647_seconds_after_now) {
    ResultPair const result =
        create_server_certificate(root_, root_key_, chain_, key_, Timespan(100LL * 366 * 86400 * kSecond), 2048, {});
    ASSERT_EQ(result, ErrorValue::SUCCESS);
    std::vector<Certificate> const chain = read_all(chain_);
    ASSERT_FALSE(chain.empty());
    int days = 0;
    int seconds = 0;
    // Measures from the start to the end of the validity and splits the result into days and
    // seconds. The expected span is 24855 days and 11647 seconds.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(chain[0].get()), X509_get0_notAfter(chain[0].get())),
              1);
    // The sum is formed in 64 bits because the expected value is already the largest int; one
    // second more would overflow.
    EXPECT_EQ(int64_t{days} * 86400 + seconds, 2147483647);
}

class ExportTest : public SelfSignedTest {
protected:
    // Returns a fresh response for each call. When the export finds nothing to deliver, it comes
    // back as constructed, which the tests use to recognise that case.
    BinaryData exported(std::vector<uint8_t> const& root, std::vector<uint8_t> const& certificate,
                        std::string const& passphrase = "") {
        BinaryData response;
        export_certificate(root, certificate, passphrase, response);
        return response;
    }
    static std::string disposition(BinaryData const& response) {
        // Headers are optional and are absent on an untouched response, so they must be checked
        // before they are dereferenced.
        if (!response.headers()) {
            return {};
        }
        return static_cast<std::string>(ConstValueRef(*response.headers())["Content-Disposition"]);
    }
};

TEST_F(ExportTest, the_issuing_root_downloads_as_the_chain_without_any_key) {
    make();
    // A stored root with its key in the same text must not hand the key out.
    std::vector<uint8_t> root_with_key = root_;
    root_with_key.insert(root_with_key.end(), root_key_.begin(), root_key_.end());
    // The root issued this certificate, so the root is what gets delivered, under the chain's file
    // name, and not the server certificate.
    BinaryData const response = exported(root_with_key, chain_);
    EXPECT_EQ(response.file_name(), "OrvixSrv.chain.cer");
    EXPECT_EQ(response.content_type(), "application/x-pem-file");
    // 12 is 8 + 4: both bits must be set, while other bits are left open.
    EXPECT_EQ(response.flags() & 12u, 12u);
    EXPECT_EQ(disposition(response), "inline; filename=\"OrvixSrv.chain.cer\"");
    // Equality with the root alone already rules out the appended key. The search after it states
    // the rule directly, so that a leak shows up as such in the test output.
    EXPECT_EQ(text_of(response.body()), text_of(root_));
    EXPECT_EQ(text_of(response.body()).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ExportTest, a_certificate_from_elsewhere_downloads_as_itself_without_its_key) {
    make();
    SSL::testing::Key other_key = SSL::testing::rsa_key();
    // The stored root did not issue this certificate, which steers the export to the certificate
    // itself instead of the root.
    Certificate other = SSL::testing::make_certificate(other_key.get());
    std::vector<uint8_t> const other_pem = SSL::testing::to_pem(other.get());
    std::vector<uint8_t> combined = other_pem;
    std::vector<uint8_t> const key_pem = SSL::testing::key_pem(other_key.get());
    combined.insert(combined.end(), key_pem.begin(), key_pem.end());

    struct Case {
        char const* what;
        std::vector<uint8_t> certificate;
        std::string passphrase;
    };
    // All three forms must give the same PEM text of the certificate, so the export has to pick it
    // out of its container and encode it anew where needed.
    Case const cases[] = {
        {"PEM with its key", combined, ""},
        {"key first, then the PEM",
         [&] {
             // With the key in front, an export that looked only at the first PEM block would find
             // no certificate.
             std::vector<uint8_t> bytes = key_pem;
             bytes.insert(bytes.end(), other_pem.begin(), other_pem.end());
             return bytes;
         }(),
         ""},
        {"PKCS#12", SSL::testing::make_pkcs12(other_key.get(), other.get(), "bundle-pass"), "bundle-pass"},
    };
    for (Case const& c : cases) {
        BinaryData const response = exported(root_, c.certificate, c.passphrase);
        EXPECT_EQ(response.file_name(), "OrvixSrv.cer") << c.what;
        EXPECT_EQ(disposition(response), "inline; filename=\"OrvixSrv.cer\"") << c.what;
        EXPECT_EQ(text_of(response.body()), text_of(other_pem)) << c.what;
    }
}

TEST_F(ExportTest, nothing_readable_leaves_the_response_as_it_was) {
    make();
    // Empty input and unreadable bytes behave alike. A passphrase is given as well, so its
    // presence must not change the outcome.
    for (std::vector<uint8_t> const& certificate : {std::vector<uint8_t>{}, bytes_of("garbage")}) {
        BinaryData const response = exported(root_, certificate, "x");
        EXPECT_TRUE(response.body().empty());
        EXPECT_TRUE(response.file_name().empty());
        EXPECT_EQ(response.flags(), 0u);
        EXPECT_FALSE(response.headers().has_value());
    }
    // A protected certificate is unprotected first.
    std::vector<uint8_t> sealed;
    ASSERT_TRUE(SSL::protect_data(chain_, sealed));
    // No root is passed here, so the certificate's own file name is expected although the sealed
    // chain contains its root.
    EXPECT_EQ(exported({}, sealed).file_name(), "OrvixSrv.cer");
}

Value binary_value(std::vector<uint8_t> const& bytes) { return Value(Binary{bytes.size(), bytes.data()}); }

TEST_F(SelfSignedTest, find_by_fingerprint_stops_at_the_first_empty_entry) {
    SSL::testing::Key key_a = SSL::testing::rsa_key();
    SSL::testing::Key key_b = SSL::testing::rsa_key();
    Certificate a = SSL::testing::make_certificate(key_a.get(), {.subject = {{"CN", "a.test"}}});
    // b and c share one key and differ in the subject. Their fingerprints must differ too, since a
    // fingerprint covers the whole certificate and not just the key.
    Certificate b = SSL::testing::make_certificate(key_b.get(), {.subject = {{"CN", "b.test"}}});
    Certificate c = SSL::testing::make_certificate(key_b.get(), {.subject = {{"CN", "c.test"}}});
    // The order matters: an unreadable entry, then a, then an empty value, then b behind it.
    std::vector<Value> const entries = {binary_value(bytes_of("not a certificate")),
                                        binary_value(SSL::testing::to_pem(a.get())), Value(),
                                        binary_value(SSL::testing::to_pem(b.get()))};

    // The first entry cannot be read and is passed over. The certificate a stands before the empty
    // entry, so the flag makes no difference to it.
    for (bool const empty_matches : {false, true}) {
        std::optional<Value> const found_a = find_by_fingerprint(a.get(), empty_matches, entries);
        ASSERT_TRUE(found_a.has_value());
        EXPECT_EQ(*found_a, entries[1]);
    }
    std::optional<Value> const b_with_flag = find_by_fingerprint(b.get(), true, entries);
    ASSERT_TRUE(b_with_flag.has_value());
    // With the flag set, the search for b ends at the empty third entry and returns that one, not
    // the b behind it. Without the flag it also ends there, but finds nothing.
    EXPECT_TRUE(ConstValueRef(*b_with_flag).get_binary().size == 0);
    EXPECT_FALSE(find_by_fingerprint(b.get(), false, entries).has_value());
    // This list has no empty entry, so the search reaches its end. It must not take b for c on
    // account of their common key.
    EXPECT_FALSE(find_by_fingerprint(c.get(), false, {entries[1], entries[3]}).has_value());
}

TEST_F(SelfSignedTest, acceptable_peers) {
    SSL::testing::Key key = SSL::testing::rsa_key();
    Certificate const current = SSL::testing::make_certificate(key.get());
    Certificate const expired =
        SSL::testing::make_certificate(key.get(), {.not_before = "20100101000000Z", .not_after = "20110101000000Z"});
    Certificate const future =
        SSL::testing::make_certificate(key.get(), {.not_before = "20900101000000Z", .not_after = "20950101000000Z"});

    struct Case {
        int error;
        bool unpinned;
        bool pinned;
    };
    // Pinning excuses errors that mean the issuer is unknown or not trusted. A bad signature, an
    // expired or revoked certificate and a missing revocation list are refused either way, and
    // without pinning only X509_V_OK passes.
    Case const cases[] = {
        {X509_V_OK, true, true},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, false, true},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, true},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, false, true},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false, true},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, false, true},
        {X509_V_ERR_CERT_UNTRUSTED, false, true},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, false, false},
        {X509_V_ERR_CERT_HAS_EXPIRED, false, false},
        {X509_V_ERR_CERT_REVOKED, false, false},
        {X509_V_ERR_UNABLE_TO_GET_CRL, false, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(is_acceptable_peer(current.get(), c.error, false), c.unpinned) << c.error;
        EXPECT_EQ(is_acceptable_peer(current.get(), c.error, true), c.pinned) << c.error;
        // The validity period is checked apart from the error code: even with X509_V_OK and
        // pinning, a certificate outside its period is refused, and so is a null pointer. The
        // casts give the list a single element type.
        for (X509 const* outside : {static_cast<X509 const*>(expired.get()), static_cast<X509 const*>(future.get()),
                                    static_cast<X509 const*>(nullptr)}) {
            EXPECT_FALSE(is_acceptable_peer(outside, c.error, true)) << c.error;
        }
    }
}

}  // namespace
}  // namespace OrvixSrv::Certificates
