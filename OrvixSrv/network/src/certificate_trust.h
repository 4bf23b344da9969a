#pragma once

// The trust decision of a TLS connection to another server. It does not trust certificate authorities: the
// peer is accepted only when its chain holds a certificate that REMOTESERVERS_CERTIFICATES lists, every
// certificate of the chain lies within its validity period, and the TLS library's complaints about the chain
// concern trust alone. Certificates are compared by the SHA-256 digest of their DER form, whatever their
// signature uses. A listed certificate that issued the peer's own (a listed authority) vouches only for the
// host the URL names: otherwise every certificate that authority ever signed would pass for any server.
//
// One object serves one connection and lives as long as it; the TLS library calls `verify` once for each
// certificate of the peer's chain, from the highest depth down to the peer's own at depth 0.

#include <openssl/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::s2s {

inline constexpr char kCertificatesKey[] = "REMOTESERVERS_CERTIFICATES";
inline constexpr char kNoCertificateGiven[] = "No certificate given.";
inline constexpr char kVerificationFailed[] = "Certificate verification failed.";

// 64 lower-case hex digits of the SHA-256 of the certificate's DER form; "" when it cannot be encoded.
std::string der_fingerprint(X509 const* certificate);

// The fingerprints of the configured list's entries, in order: entries that are no non-empty Binary are
// skipped, as are those that do not read as a PEM certificate. `entries` counts the non-empty entries.
std::vector<std::string> listed_fingerprints(ConstValueRef list, std::size_t& entries);

class PeerCertificateCheck {
public:
    // `host` is the URL's host: a name, or an IPv4 or IPv6 address without brackets.
    explicit PeerCertificateCheck(std::string host) : host_(std::move(host)) {}

    // One certificate of the chain: the current certificate, the library's error code for it and its depth,
    // with the configured list. `record` receives each error the decision finds, in order (the connection
    // keeps the first of its life); `log` is set when the certificate itself is unusable, which the caller
    // logs. False ends the handshake.
    bool verify(X509* current, int error, int depth, ConstValueRef configured,
                std::function<void(ResultPair const&)> const& record, bool& log);

    // A listed certificate of the chain has matched; never reset.
    bool trusted() const noexcept { return trusted_.load(); }

private:
    std::string const host_;
    std::atomic<bool> trusted_{false};
    // The match was a certificate above the peer's own.
    std::atomic<bool> through_issuer_{false};
};

}  // namespace OrvixSrv::s2s
