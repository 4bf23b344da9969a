#pragma once

// Tokens signed the way an identity provider signs them, for the tests of the token checks and the login flow:
// RS256 over "header.payload" with base64url parts.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/base64.h"
#include "Helper/text_escapes.h"

namespace OrvixSrv::Testing {

inline std::string b64url(std::string const& text) { return Encoding::base64url_encode(std::string_view(text)); }

// The base64url RS256 signature of the text with the key.
inline std::string rs256_signature(EVP_PKEY* key, std::string const& text) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    std::size_t length = 0;
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<unsigned char const*>(text.data()), text.size());
    std::vector<uint8_t> signature(length);
    EVP_DigestSign(context, signature.data(), &length, reinterpret_cast<unsigned char const*>(text.data()),
                   text.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return Encoding::base64url_encode(signature);
}

// A whole token with the header {"alg":"RS256","kid":"k1"} over the payload.
inline std::string rs256_token(EVP_PKEY* key, std::string const& payload) {
    std::string const over = b64url(R"({"alg":"RS256","kid":"k1"})") + "." + b64url(payload);
    return over + "." + rs256_signature(key, over);
}

}  // namespace OrvixSrv::Testing
