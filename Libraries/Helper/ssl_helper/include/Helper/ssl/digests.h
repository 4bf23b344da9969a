#pragma once

// The small cryptographic services outside TLS: SHA-256 and MD5 digests as hex text, the SHA-256 signer of
// OAuth 2.0 login data, the check of a file's signature, the rewriting of an identity token whose header
// carries a hashed nonce, and a comparison that takes the same time for equal and unequal inputs. Nothing
// here throws; no state is shared, so any thread may call them.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv::SSL {

// The digest of no bytes, given without asking the library.
inline constexpr char const kSha256OfEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::size_t kMd5Length = 16;
// Files are digested in blocks of this size, never loaded whole.
inline constexpr std::size_t kMd5FileBlock = 1024;

// 64 lower-case hex digits; a null pointer or a length of 0 gives `kSha256OfEmpty`.
std::string sha256_hex(uint8_t const* data, std::size_t length);
std::string sha256_hex_of(std::string_view text);
// Two lower-case digits per byte, high nibble first.
std::string hex_of_bytes(uint8_t const* data, std::size_t length);
// The MD5 of the file's content as 32 lower-case hex digits; no value when it cannot be opened or read.
std::optional<std::string> file_md5_hex(std::string const& path);

// An MD5 over pieces (the pieces of an upload). Empty, and refusing every update, when MD5 cannot start.
class Md5Digest {
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(Md5Digest const&) = delete;
    Md5Digest& operator=(Md5Digest const&) = delete;

    // True for a length of 0 without calling the library.
    bool update(uint8_t const* data, std::size_t length);
    // True only when the library finishes with exactly 16 bytes.
    bool finish(uint8_t (&digest)[kMd5Length]);

private:
    EVP_MD_CTX* context_ = nullptr;
};

// A signature made by `Signer::sign`: the buffer comes from the library's allocator and the caller
// releases it with OPENSSL_free.
struct SignatureBuffer {
    std::size_t length = 0;
    unsigned char* data = nullptr;
};

// A SHA-256 signature with the key's own algorithm (RSA PKCS#1 v1.5 for RSA keys). The first failing step
// is remembered: a signer that failed earlier still accepts data and reports the failure from `sign`.
class Signer {
public:
    // The private key as unencrypted PEM; no passphrase is offered.
    explicit Signer(std::vector<uint8_t> const& key_pem);
    ~Signer();
    Signer(Signer const&) = delete;
    Signer& operator=(Signer const&) = delete;

    bool update(std::vector<uint8_t> data);
    // SUCCESS with the signature in `out`, or CERTIFICATE with "Error while executing <step>. Signature key
    // might be broken. ..." and an empty `out`.
    ResultPair sign(SignatureBuffer& out);

private:
    std::vector<uint8_t> key_pem_;  // wiped by the destructor
    EVP_MD_CTX* context_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::optional<std::string> error_;
};

// Checks `signature` over the SHA-256 of the file, read in blocks of at most `block_size` bytes. SUCCESS;
// SIGNATURE_MISMATCH; SIGNATURE when the digest cannot run; FILE_NOT_FOUND for a missing or empty file;
// INSUFFICIENT_ACCESS, FILE_IN_USE or FILESYSTEM when it cannot be opened or read. Failures name the path.
ResultPair verify_file_signature(std::vector<uint8_t> const& signature, std::string const& path, EVP_PKEY* public_key,
                                 std::size_t block_size);

// The token whose signature an issuer made over the hashed nonce: the nonce's occurrence after the header's
// "nonce" key replaced by the base64url SHA-256 of the nonce, then base64url(header) "." payload "."
// signature. No value when the nonce is empty, the header is 6 characters or shorter, or it holds no
// "nonce" key followed by the nonce.
std::optional<std::string> token_with_hashed_nonce(std::string const& header, std::string const& nonce,
                                                   std::string const& payload, std::string const& signature);

// False for different lengths without comparing; otherwise the library's constant-time comparison.
bool constant_time_equals(std::span<uint8_t const> a, std::span<uint8_t const> b);
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace OrvixSrv::SSL
