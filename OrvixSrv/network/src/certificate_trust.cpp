/*
 * Decides, certificate by certificate, whether the TLS handshake with another server goes on, by
 * comparing SHA-256 fingerprints with those of a configured list. The list is read afresh in each
 * call of verify, while two atomic flags carry a match found higher in the chain down to the
 * peer's own certificate. The result therefore depends on the calls running from the highest depth
 * down to 0.
 */
#include "certificate_trust.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "Helper/ssl/digests.h"
#include "Helper/ssl/openssl_handles.h"
#include "Helper/ssl/self_signed_certificates.h"

namespace OrvixSrv::s2s {

namespace {

using Certificate = std::unique_ptr<X509, SSL::X509Free>;

Certificate pem_certificate(Binary const& bytes) {
    SSL::Bio bio(BIO_new_mem_buf(bytes.data, static_cast<int>(bytes.size)));
    if (!bio) return Certificate();
    // Bytes that hold no readable PEM certificate give a null handle, which der_fingerprint turns
    // into an empty string.
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

bool names_host(X509* certificate, std::string const& host) {
    if (host.empty()) return false;
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    if (X509_check_ip_asc(certificate, host.c_str(), 0) == 1) return true;
    return X509_check_host(certificate, host.c_str(), host.size(), 0, nullptr) == 1;
}

}  // namespace

std::string der_fingerprint(X509 const* certificate) {
    if (certificate == nullptr) return {};
    // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to go back through
    // OPENSSL_free once the digest is taken.
    unsigned char* der = nullptr;
    int const length = i2d_X509(certificate, &der);
    if (length <= 0 || der == nullptr) return {};
    std::string fingerprint = SSL::sha256_hex(der, static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return fingerprint;
}

std::vector<std::string> listed_fingerprints(ConstValueRef list, std::size_t& entries) {
    std::vector<std::string> fingerprints;
    entries = 0;
    if (!list.bound() || list.type() != ValueType::Vector) return fingerprints;
    for (uint64_t i = 0; i < list.size(); ++i) {
        ConstValueRef const entry = list[i];
        if (entry.type() != ValueType::Binary) continue;
        Binary const bytes = entry.get_binary();
        if (bytes.size == 0 || bytes.data == nullptr) continue;
        // Counted before the PEM text is parsed: a single entry of unreadable bytes gives 1 entry
        // and no fingerprint, so verify does not record kNoCertificateGiven for it.
        ++entries;
        Certificate const certificate = pem_certificate(bytes);
        std::string fingerprint = der_fingerprint(certificate.get());
        if (!fingerprint.empty()) fingerprints.push_back(std::move(fingerprint));
    }
    return fingerprints;
}

bool PeerCertificateCheck::verify(X509* current, int error, int depth, ConstValueRef configured,
                                  std::function<void(ResultPair const&)> const& record, bool& log) {
    log = false;
    std::size_t entries = 0;
    std::vector<std::string> const listed = listed_fingerprints(configured, entries);
    if (entries == 0) record(ResultPair(ErrorValue::CERTIFICATE, kNoCertificateGiven));

    // Within its validity and verified but for trust, as a pinned certificate must be.
    if (!Certificates::is_acceptable_peer(current, error, true)) {
        log = true;
        record(ResultPair(ErrorValue::CERTIFICATE, kVerificationFailed));
        return false;
    }
    std::string const fingerprint = der_fingerprint(current);
    bool const listed_here =
        !fingerprint.empty() && std::find(listed.begin(), listed.end(), fingerprint) != listed.end();
    // Only the first match sets the flags. A listed issuer at depth 1 sets through_issuer_, and
    // the peer at depth 0 must then bear host_ unless it is listed itself; a first match at depth
    // 0 leaves the flag false and no name is compared.
    if (!trusted_.load() && listed_here) {
        through_issuer_.store(depth > 0);
        trusted_.store(true);
    }
    if (trusted_.load()) {
        // The peer's own certificate, vouched for by a listed issuer: it must be the server the URL names.
        if (depth == 0 && through_issuer_.load() && !listed_here && !names_host(current, host_)) {
            record(ResultPair(ErrorValue::CERTIFICATE, kVerificationFailed));
            return false;
        }
        return true;
    }
    // A certificate further down the chain may still be listed.
    if (depth > 0) return true;
    // Depth 0 is the end of the chain, so no later certificate can still match.
    record(ResultPair(ErrorValue::CERTIFICATE, kVerificationFailed));
    return false;
}

}  // namespace OrvixSrv::s2s
