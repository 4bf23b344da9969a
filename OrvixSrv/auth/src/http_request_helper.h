#pragma once

// The local revocation check of a verified TLS peer (certificate_revocation_posix.cpp).

#include <openssl/x509.h>

#include <string>

namespace OrvixSrv::Http {

// Called for the verified leaf of an outgoing TLS connection: true when it must be refused. It decides from
// the peer's own chain and the machine's local data only, never downloading anything: a leaf named revoked
// by a PEM revocation list in "<machine data directory>/crl/" that its issuer signed, or a leaf equal to a
// PEM certificate in "<machine data directory>/distrusted/", is refused; so is a missing or empty chain.
// Without local data for the leaf nothing is decided against it.
bool check_revocation(X509_STORE_CTX* context);

// The same check with the two folders given (the one above passes the machine data directory's).
bool check_revocation(X509_STORE_CTX* context, std::string const& crl_directory,
                      std::string const& distrusted_directory);

}  // namespace OrvixSrv::Http
