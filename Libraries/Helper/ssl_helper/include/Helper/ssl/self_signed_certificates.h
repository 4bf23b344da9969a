#pragma once

// The server's self-made TLS material: a root certificate authority and a server certificate issued by it
// (RSA keys, SHA-256 signatures, version 3 extensions, alternative names from the machine's names, addresses
// and the configured endpoints), the certificate download answer, and the two checks of peer certificates.
// Every library object made on the way is freed on every path. Any thread may call these once the library
// is initialised (`SSL::OpenSslInit`).

#include <openssl/types.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Helper/binary_data.h"
#include "Helper/log.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::Certificates {

inline constexpr char const kCountry[] = "DE";
inline constexpr char const kOrganization[] = "Velmar HMI Server";
inline constexpr char const kRootSuffix[] = "_root";
inline constexpr char const kChainFileName[] = "OrvixSrv.chain.cer";
inline constexpr char const kCertificateFileName[] = "OrvixSrv.cer";
inline constexpr char const kPemContentType[] = "application/x-pem-file";
inline constexpr char const kInvalidEndpoints[] = "SSL_INVALID_CERTIFICATE_ENDPOINTS";

// Entries raised while certificates are made; they are sent when the list is destroyed.
using LogList = std::vector<std::unique_ptr<Log>>;

// Makes the server certificate chain (server certificate, then the root CA) and its key in PEM. A root given
// in PEM by both root vectors is reused; otherwise a new root CA is made and written into them.
ResultPair create_server_certificate(std::vector<uint8_t>& root_certificate, std::vector<uint8_t>& root_key,
                                     std::vector<uint8_t>& certificate, std::vector<uint8_t>& key, Timespan validity,
                                     int key_bits, std::vector<std::string> const& endpoints);

// A new certificate over `key` (made here when null, and freed again on failure). Without an issuer it is
// self-issued; a root CA is also signed with its own key.
ResultPair create_certificate(X509*& certificate, EVP_PKEY*& key, X509* issuer, Timespan validity, int key_bits,
                              std::vector<std::string> const& endpoints, bool root_ca, LogList& logs);
// A version 0 request with the server certificate's subject, signed with the key.
ResultPair create_request(X509_REQ*& request, EVP_PKEY* key);
// Issues the server certificate for the request with the root CA.
ResultPair sign_request(X509*& certificate, X509_REQ* request, EVP_PKEY* root_key, X509* root, Timespan validity,
                        int key_bits, std::vector<std::string> const& endpoints, LogList& logs);
ResultPair add_extensions(X509* subject, X509* issuer, std::vector<std::string> const& endpoints, LogList& logs);
ResultPair set_name(X509_NAME* name, std::string const& common_name);
// The key (unencrypted) and the certificate in PEM; both vectors are emptied first.
ResultPair to_pem(std::vector<uint8_t>& certificate_bytes, std::vector<uint8_t>& key_bytes, X509* certificate,
                  EVP_PKEY* key);

// The subject alternative names of both certificates, in the library's configuration syntax.
std::string alternative_names(std::vector<std::string> const& endpoints, LogList& logs);

// What the endpoints add to the alternative names: each endpoint's host, as a name or as an address, in
// endpoint order; the wildcard and loopback addresses add nothing (the fixed names stand for them).
struct EndpointName {
    bool address;
    std::string host;
};
std::vector<EndpointName> endpoint_names(std::vector<std::string> const& endpoints);

// The endpoint hosts that a server certificate made here would name and this one does not, each once, in
// endpoint order. Only a certificate that the root issued, with the root's key at hand to issue the next,
// is looked at: for a certificate of the operator's own, and when any of the three does not read as PEM or
// the key is not the root's, the list is empty, so that no caller replaces the certificate or the root.
std::vector<std::string> hosts_to_add(std::vector<uint8_t> const& certificate_pem, std::vector<uint8_t> const& root_pem,
                                      std::vector<uint8_t> const& root_key_pem,
                                      std::vector<std::string> const& endpoints);
// The validity in whole seconds: the span's seconds when they lie in 0..2147483647, else 2147483647.
int64_t validity_seconds(Timespan validity);

// The certificate download: the root CA when it issued the configured certificate ("OrvixSrv.chain.cer"),
// else the configured certificate ("OrvixSrv.cer"). The body is always the certificates re-encoded from
// what was parsed, never the stored bytes, which may hold a private key. Without a readable certificate
// the response is left as it is.
void export_certificate(std::vector<uint8_t> const& root_bytes, std::vector<uint8_t> const& certificate_bytes,
                        std::string const& passphrase, BinaryData& response);

// The entry that holds the reference certificate. An empty or absent entry ends the walk: it is the result
// with `empty_matches`, else there is none. Entries that do not read as PEM are skipped.
std::optional<Value> find_by_fingerprint(X509 const* reference, bool empty_matches, std::vector<Value> const& entries);

// A peer certificate of a server-to-server connection: inside its validity period, and verified without
// error; a self-signed or otherwise untrusted chain (errors 2, 18, 19, 20, 21, 27) passes only when the
// caller pinned the certificate by its fingerprint.
bool is_acceptable_peer(X509 const* certificate, int verify_error, bool pinned);

}  // namespace OrvixSrv::Certificates
