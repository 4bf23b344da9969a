#include "Helper/base64.h"

#include <stdexcept>

#include "Helper/string_helper.h"
#include "OrvixSrv/raw/base64.h"

namespace OrvixSrv::Encoding {

namespace {

constexpr char const kPadSet[] = "=";
constexpr char kPad = '=';
constexpr char const kInvalidBase64UrlText[] = "Invalid base64url encoding.";

}  // namespace

std::string base64_encode(uint8_t const* begin, uint8_t const* end) {
    std::string text;
    Detail::base64_encode(begin, static_cast<std::size_t>(end - begin), text);
    return text;
}

std::string base64_encode(std::vector<uint8_t> const& bytes) {
    return base64_encode(bytes.data(), bytes.data() + bytes.size());
}

// Unlike the value text forms, the helper reads the whole view (a NUL is a character outside the alphabet)
// and ignores the low bits of the last data character that carry no byte.
std::vector<uint8_t> base64_decode(std::string_view text) {
    std::vector<uint8_t> bytes;
    Detail::base64_decode_bytes(text, Detail::Base64UnusedBits::Ignored, bytes);
    return bytes;
}

std::string base64url_encode(std::vector<uint8_t> const& bytes) {
    std::string text = base64_encode(bytes);
    Strings::replace_char(text, '+', '-');
    Strings::replace_char(text, '/', '_');
    Strings::trim_right(text, kPadSet);
    return text;
}

std::vector<uint8_t> base64url_decode(std::string_view text) {
    std::string standard(text);
    Strings::replace_char(standard, '-', '+');
    Strings::replace_char(standard, '_', '/');
    std::size_t const missing = (4 - standard.size() % 4) % 4;
    // One character past a group carries only six bits: no byte can end there.
    if (missing == 3) {
        return {};
    }
    standard.append(missing, kPad);
    return base64_decode(standard);
}

std::string base64url_decode_text(std::string_view text) {
    auto const bytes = base64url_decode(text);
    return {bytes.begin(), bytes.end()};
}

std::string base64url_decode_checked(std::string_view text) {
    std::string decoded = base64url_decode_text(text);
    if (!text.empty() && decoded.empty()) {
        throw std::runtime_error(kInvalidBase64UrlText);
    }
    return decoded;
}

}  // namespace OrvixSrv::Encoding
