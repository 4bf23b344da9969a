/*
 * Rebuilds a three-part token after replacing the nonce in its header with the base64url form of
 * the nonce's SHA-256. The header is edited as text, not parsed and written again, because a token
 * signature covers exact bytes and a changed order or spacing would break it.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "Helper/base64.h"
#include "Helper/ssl/digests.h"

namespace OrvixSrv::SSL {

namespace {

constexpr char kNonceKey[] = "\"nonce\"";
// A header this short cannot hold a key and a value.
constexpr std::size_t kMinimumHeaderLength = 7;

}  // namespace

std::optional<std::string> token_with_hashed_nonce(std::string const& header, std::string const& nonce,
                                                   std::string const& payload, std::string const& signature) {
    if (nonce.empty() || header.size() < kMinimumHeaderLength) {
        return std::nullopt;
    }
    std::size_t const key = header.find(kNonceKey);
    if (key == std::string::npos) {
        return std::nullopt;
    }
    std::size_t const value = header.find(nonce, key);
    if (value == std::string::npos) {
        return std::nullopt;
    }
    // The raw 32 digest bytes are encoded, not their hex form; the header may therefore change
    // length, which replace() allows for.
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    unsigned int length = 0;
    if (EVP_Digest(nonce.data(), nonce.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != SHA256_DIGEST_LENGTH) {
        return std::nullopt;
    }
    std::string changed = header;
    changed.replace(value, nonce.size(), Encoding::base64url_encode(digest));
    std::vector<uint8_t> const header_bytes(changed.begin(), changed.end());
    // Only the header is encoded here; payload and signature are joined on as they were passed in.
    return Encoding::base64url_encode(header_bytes) + "." + payload + "." + signature;
}

}  // namespace OrvixSrv::SSL
