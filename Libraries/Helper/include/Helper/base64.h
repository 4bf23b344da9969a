#pragma once

// Base64 with '=' padding (binary values, certificates, keys) and unpadded base64url (OAuth 2.0 and JWT
// texts, login nonces). The decoders give an empty result for malformed input, never a partial one.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv::Encoding {

// Padded to a multiple of four characters, no line breaks.
std::string base64_encode(uint8_t const* begin, uint8_t const* end);
std::string base64_encode(std::vector<uint8_t> const& bytes);
// The length must be a multiple of four and '=' may only pad the last group; white space is malformed.
// The unused low bits of the last character need not be zero.
std::vector<uint8_t> base64_decode(std::string_view text);

// '-' and '_' in place of '+' and '/', without padding.
std::string base64url_encode(std::vector<uint8_t> const& bytes);
// Accepts padded input and the standard alphabet too.
std::vector<uint8_t> base64url_decode(std::string_view text);
std::string base64url_decode_text(std::string_view text);
// Throws std::runtime_error("Invalid base64url encoding.") when a non-empty text decodes to nothing.
std::string base64url_decode_checked(std::string_view text);

}  // namespace OrvixSrv::Encoding
