#include "Helper/base64.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "Helper/string_helper.h"

namespace OrvixSrv::Encoding {

namespace {

constexpr char const kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr char const kPadSet[] = "=";
constexpr char const kInvalidBase64UrlText[] = "Invalid base64url encoding.";

constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> make_decode_table() {
    std::array<int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    for (int8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}
constexpr std::array<int8_t, 256> kDecodeTable = make_decode_table();

int sextet(char c) noexcept { return kDecodeTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(uint8_t const* begin, uint8_t const* end) {
    std::size_t const length = static_cast<std::size_t>(end - begin);
    std::string text;
    text.reserve((length + 2) / 3 * 4);
    for (std::size_t i = 0; i < length; i += 3) {
        std::size_t const available = std::min<std::size_t>(3, length - i);
        uint32_t bits = uint32_t{begin[i]} << 16;
        if (available > 1) {
            bits |= uint32_t{begin[i + 1]} << 8;
        }
        if (available > 2) {
            bits |= begin[i + 2];
        }
        text.push_back(kAlphabet[(bits >> 18) & 0x3F]);
        text.push_back(kAlphabet[(bits >> 12) & 0x3F]);
        text.push_back(available > 1 ? kAlphabet[(bits >> 6) & 0x3F] : kPad);
        text.push_back(available > 2 ? kAlphabet[bits & 0x3F] : kPad);
    }
    return text;
}

std::string base64_encode(std::vector<uint8_t> const& bytes) {
    return base64_encode(bytes.data(), bytes.data() + bytes.size());
}

std::vector<uint8_t> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return {};
    }
    std::size_t padding = text.back() == kPad ? 1 : 0;
    if (padding == 1 && text[text.size() - 2] == kPad) {
        ++padding;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 - padding);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool const last_group = i + 4 == text.size();
        int const a = sextet(text[i]);
        int const b = sextet(text[i + 1]);
        int const c = sextet(text[i + 2]);
        int const d = sextet(text[i + 3]);
        bool const third_is_pad = text[i + 2] == kPad && last_group && padding == 2;
        bool const fourth_is_pad = text[i + 3] == kPad && last_group && padding >= 1;
        if (a < 0 || b < 0 || (c < 0 && !third_is_pad) || (d < 0 && !fourth_is_pad)) {
            return {};
        }
        uint32_t const bits = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (third_is_pad ? 0 : uint32_t(c) << 6) |
                              (fourth_is_pad ? 0 : uint32_t(d));
        bytes.push_back(static_cast<uint8_t>(bits >> 16));
        if (!third_is_pad) {
            bytes.push_back(static_cast<uint8_t>(bits >> 8));
        }
        if (!fourth_is_pad) {
            bytes.push_back(static_cast<uint8_t>(bits));
        }
    }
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
