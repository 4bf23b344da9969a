// The trust decision of a TLS connection to another server, over certificates that the openssl program makes
// for the test: a self-signed one, an authority with a certificate for 127.0.0.1 and one for another name,
// and an expired one. Each case walks a chain as the TLS library calls the check, from the top down.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"
#include "certificate_trust.h"

namespace OrvixSrv::s2s {
namespace {

// X509_free gives up one reference, so a CertificatePtr must own the one it holds. The result of
// PEM_read_X509 qualifies; a pointer borrowed from a store or a chain would be released twice.
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, X509Deleter>;

// The certificates, made once for all cases.
class TrustCertificates : public ::testing::Test {
protected:
    // The order matters: both authority files must exist before the loop, because each leaf is
    // signed with ca.key. The lambda returns void, as ASSERT_EQ demands, so a failing command ends
    // only its own call and the commands after it still run.
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's files.
        directory_ =
            std::filesystem::temp_directory_path() / ("orvix-trust-" + std::to_string(static_cast<long>(::getpid())));
        std::filesystem::create_directories(directory_);
        std::string const d = directory_.string();
        std::string const quiet = " >/dev/null 2>&1";
        auto run = [&](std::string const& command) { ASSERT_EQ(std::system((command + quiet).c_str()), 0) << command; };
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/self.key -out " + d +
            "/self.pem -subj /CN=self.example -days 30");
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -subj /CN=Test-CA -days 30");
        // The loopback and expired leaves carry the same name and address and differ in validity
        // alone, so a different verdict on them cannot come from the host check.
        for (std::string const leaf : {"loopback", "other", "expired"}) {
            std::string const name = leaf == "other" ? "other.example" : "127.0.0.1";
            std::string const alternative = leaf == "other" ? "DNS:other.example" : "IP:127.0.0.1";
            {
                // The inner scope closes the stream, which puts the text on disk before openssl
                // reads it as -extfile below.
                std::ofstream extensions(d + "/" + leaf + ".ext");
                extensions << "subjectAltName=" << alternative << "\n";
            }
            run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/" + leaf + ".key -out " + d + "/" + leaf +
                ".csr -subj /CN=" + name);
            // A negative validity ends before it starts: the certificate is expired the moment it is made.
            run("openssl x509 -req -in " + d + "/" + leaf + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -out " + d + "/" + leaf + ".pem -extfile " + d + "/" + leaf + ".ext -days " +
                (leaf == "expired" ? "-1" : "30"));
        }
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(directory_); }

    // Reads the whole file unchanged. A missing file gives "", which listing() would turn into an
    // empty entry.
    static std::string pem(std::string const& name) {
        std::ifstream file(directory_ / (name + ".pem"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Returns null when the file cannot be opened or holds no readable certificate. The parsed
    // certificate does not depend on the FILE, which can therefore be closed first.
    static CertificatePtr certificate(std::string const& name) {
        FILE* const file = std::fopen((directory_ / (name + ".pem")).c_str(), "r");
        if (file == nullptr) return nullptr;
        CertificatePtr read(PEM_read_X509(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        return read;
    }
    // REMOTESERVERS_CERTIFICATES listing the named certificates, in order; "" stands for an empty entry.
    static Value listing(std::vector<std::string> const& names) {
        Value list;
        VectorView const entries = list.set_type(ValueType::Vector).get_vector();
        for (std::string const& name : names) {
            // The Binary below holds only a pointer and a size, so this text has to stay alive at
            // least until the entry is appended.
            std::string const text = name.empty() ? std::string() : pem(name);
            Binary bytes;
            bytes.size = text.size();
            bytes.data = reinterpret_cast<uint8_t const*>(text.data());
            entries << Value(bytes);
        }
        return list;
    }

    // One step of the chain: the certificate, the library's error for it and its depth.
    struct Step {
        char const* certificate;
        // Handed to the check as if the library had found it. No real verification runs here, so a
        // case can pair a certificate with whichever code it needs.
        int error;
        // 0 is the peer's own certificate; higher numbers lie nearer the root.
        int depth;
    };
    struct Walk {
        bool accepted = true;
        std::vector<std::string> errors;
        bool logged = false;
    };
    // One check object serves the whole chain, because the verdict on the peer depends on earlier
    // steps: with only "ca" listed, "loopback" at depth 0 is accepted on the strength of the
    // authority met at depth 1. The walk stops at the first refusal, as OpenSSL does when its
    // verify callback returns 0.
    static Walk walk(std::string const& host, std::vector<Step> const& chain, Value const& configured) {
        PeerCertificateCheck check(host);
        Walk result;
        for (Step const& step : chain) {
            CertificatePtr const current = certificate(step.certificate);
            bool log = false;
            bool const accepted = check.verify(
                current.get(), step.error, step.depth, ConstValueRef(configured),
                [&](ResultPair const& error) { result.errors.emplace_back(error.text()); }, log);
            // The flag starts anew for each step, so it is accumulated here; otherwise a later
            // step would hide an earlier request to log.
            result.logged = result.logged || log;
            if (!accepted) {
                result.accepted = false;
                break;
            }
        }
        return result;
    }

    // Static because SetUpTestSuite runs before a fixture object exists.
    static std::filesystem::path directory_;
};

std::filesystem::path TrustCertificates::directory_;

// An unlisted authority is not refused at its own step: in the listed leaf case "ca" passes at
// depth 1 and the decision falls at depth 0, where "other" is itself listed and its name is not
// held against 10.1.2.3. When only the authority is listed, the peer must also match the host. A
// chain without library errors is still refused if nothing in it is listed.
TEST_F(TrustCertificates, a_chain_is_accepted_only_through_a_listed_certificate) {
    struct Case {
        char const* what;
        char const* host;
        std::vector<Step> chain;
        std::vector<std::string> listed;
        bool accepted;
        std::vector<std::string> errors;
        bool logged;
    };
    std::string const failed = kVerificationFailed;
    std::string const none = kNoCertificateGiven;
    Case const cases[] = {
        {"a self-signed peer that is listed",
         "127.0.0.1",
         {{"self", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0}},
         {"self"},
         true,
         {},
         false},
        {"a listed authority and its certificate for the URL's address",
         "127.0.0.1",
         {{"ca", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1}, {"loopback", X509_V_OK, 0}},
         {"ca"},
         true,
         {},
         false},
        {"a listed leaf needs no host check",
         "10.1.2.3",
         {{"ca", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1}, {"other", X509_V_OK, 0}},
         {"other"},
         true,
         {},
         false},
        {"a listed authority does not vouch for a certificate of another name",
         "127.0.0.1",
         {{"ca", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1}, {"other", X509_V_OK, 0}},
         {"ca"},
         false,
         {failed},
         false},
        {"a listed authority does not vouch for another address",
         "10.1.2.3",
         {{"ca", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1}, {"loopback", X509_V_OK, 0}},
         {"ca"},
         false,
         {failed},
         false},
        {"an unlisted peer whose chain the library accepts",
         "127.0.0.1",
         {{"ca", X509_V_OK, 1}, {"loopback", X509_V_OK, 0}},
         {"self"},
         false,
         {failed},
         false},
        {"no certificate listed",
         "127.0.0.1",
         {{"self", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0}},
         {""},
         false,
         {none, failed},
         false},
        {"an expired certificate, though listed",
         "127.0.0.1",
         {{"ca", X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 1}, {"expired", X509_V_ERR_CERT_HAS_EXPIRED, 0}},
         {"expired"},
         false,
         {failed},
         true},
        {"a complaint that concerns more than trust",
         "127.0.0.1",
         {{"self", X509_V_ERR_CERT_SIGNATURE_FAILURE, 0}},
         {"self"},
         false,
         {failed},
         true},
    };
    for (Case const& c : cases) {
        Walk const result = walk(c.host, c.chain, listing(c.listed));
        EXPECT_EQ(result.accepted, c.accepted) << c.what;
        EXPECT_EQ(result.errors, c.errors) << c.what;
        // Logging is expected only for the expired certificate and the bad signature, whose errors
        // listing cannot excuse. A plain lack of trust is reported through the error callback
        // alone.
        EXPECT_EQ(result.logged, c.logged) << c.what;
    }
}

// The unreadable entry still counts in entries, giving 3, but yields no fingerprint, leaving 2.
// The listed PEM text and the parsed certificate must lead to the same digest.
TEST_F(TrustCertificates, certificates_match_by_the_digest_of_their_encoding_and_unreadable_entries_are_skipped) {
    std::size_t entries = 0;
    Value list = listing({"self", "ca"});
    Binary garbage;
    std::string const text = "not a certificate";
    garbage.size = text.size();
    garbage.data = reinterpret_cast<uint8_t const*>(text.data());
    list.get_vector() << Value(garbage);
    std::vector<std::string> const fingerprints = listed_fingerprints(ConstValueRef(list), entries);
    EXPECT_EQ(entries, 3u);
    ASSERT_EQ(fingerprints.size(), 2u);
    EXPECT_EQ(fingerprints[0], der_fingerprint(certificate("self").get()));
    // 32 digest bytes written as two hexadecimal digits each.
    EXPECT_EQ(fingerprints[0].size(), 64u);
    EXPECT_NE(fingerprints[0], fingerprints[1]);
    EXPECT_EQ(der_fingerprint(nullptr), "");
}

}  // namespace
}  // namespace OrvixSrv::s2s
