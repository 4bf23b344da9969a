#pragma once

// Certificates and keys as the configuration stores them (PEM text or a DER PKCS#12 container): the
// details record that the configuration pages and commands show, the PEM forms held in a container, a
// certificate's thumbprint, new RSA keys and public keys in PEM form. Library objects are freed on every
// path; private key buffers are wiped before they are freed. Any thread may call these once the library is
// initialised (`OpenSslInit`).

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv::SSL {

// Members of the details record.
inline constexpr char const kDetailSubject[] = "Subject";
inline constexpr char const kDetailCommonName[] = "Common Name";
inline constexpr char const kDetailIssuer[] = "Issuer";
inline constexpr char const kDetailValidTo[] = "Valid to";
inline constexpr char const kDetailValidFrom[] = "Valid from";
inline constexpr char const kDetailVersion[] = "Version";
inline constexpr char const kDetailSerialNumber[] = "Serial number";
inline constexpr char const kDetailThumbprint[] = "Thumbprint";
inline constexpr char const kDetailThumbprintAlgorithm[] = "Thumbprint algorithm";
inline constexpr char const kDetailSignatureHashAlgorithm[] = "Signature hash algorithm";
inline constexpr char const kDetailSignatureAlgorithm[] = "Signature algorithm";
inline constexpr char const kDetailPublicKey[] = "Public key";
inline constexpr char const kDetailAlternativeNames[] = "Subject alternative names";

inline constexpr int kDefaultRsaKeyBits = 2048;

// The details record of the certificate; a null Value for a null certificate. A validity time that cannot
// be read throws std::runtime_error("invalid argument").
Value certificate_details(X509 const* certificate);

// One PEM certificate. CERTIFICATE_NOT_VALID "Unable to read pem." or "Unable to parse pem.".
ResultPair read_pem_certificate(Value& details, std::vector<uint8_t> const& bytes);
// A DER PKCS#12 container opened with the passphrase: the details, the private key as unencrypted PKCS#8
// PEM (empty when the container has none) and the certificate as PEM. Chain certificates are dropped.
// Any failure gives CERTIFICATE "Invalid passphrase." with both outputs empty.
ResultPair read_pkcs12(Value& details, std::vector<uint8_t> const& container, std::string const& passphrase,
                       std::vector<uint8_t>& key_pem, std::vector<uint8_t>& certificate_pem);

// PEM, else PKCS#12 with the passphrase; throws HmiSrvException with the PKCS#12 result when neither reads.
Value read_certificate_info(std::vector<uint8_t> const& bytes, std::string const& passphrase);
// The same with every failure as a null Value.
Value certificate_info(std::vector<uint8_t> const& bytes, std::string const& passphrase);
// The host names under which browsers may reach a server with the certificate that `details` describes
// (a record of `certificate_info`): its non-empty "Common Name" and each non-empty text of "Subject
// alternative names". Only inserts; a details value that is not a record adds nothing.
void collect_certificate_host_names(Value const& details, std::set<std::string>& names);
// One output of `read_pkcs12`; empty on failure.
std::vector<uint8_t> pkcs12_certificate_pem(std::vector<uint8_t> const& container, std::string const& passphrase);
std::vector<uint8_t> pkcs12_private_key_pem(std::vector<uint8_t> const& container, std::string const& passphrase);

// The first non-empty common name.
std::string common_name(X509_NAME const* name);
// The last common name, ", " and the other entries in order, joined with ", ".
std::string name_one_line(X509_NAME const* name);
// The certificate's digest with the hash its signature algorithm names, as lower-case hex; "" when the
// algorithm names none of SHA1, SHA224, SHA256, SHA384, SHA512.
std::string certificate_fingerprint(X509 const* certificate);

// `key` receives a new key object in every case and the caller frees it (EVP_PKEY_free). CERTIFICATE with
// the failing step's name.
ResultPair generate_rsa_key(EVP_PKEY*& key, int bits);
// A new 2048-bit RSA key as unencrypted PEM.
ResultPair generate_rsa_key_pem(std::vector<uint8_t>& pem);

// The public key ("PUBLIC KEY" PEM) of an unencrypted private key PEM; empty when it cannot be read.
std::vector<uint8_t> public_key_pem(std::vector<uint8_t> const& private_key_pem);
// The "PUBLIC KEY" PEM of an RSA key given by its big-endian modulus and exponent (as identity providers
// publish them); no value when either is empty or the key cannot be built.
std::optional<std::string> rsa_public_key_pem(std::vector<uint8_t> const& modulus,
                                              std::vector<uint8_t> const& exponent);

}  // namespace OrvixSrv::SSL
