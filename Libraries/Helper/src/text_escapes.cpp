/*
 * Converts text between its plain form and the forms that hex, base64url, HTML, script and style
 * contexts need. Each function makes one pass over its input and returns a new string or byte
 * vector; they share only constant tables, so calls need no order. Failure is reported in three
 * ways: an empty optional for refused CSS, an exception for malformed hex, and an empty string for
 * a decimal HTML reference that cannot be a byte.
 */
#include "Helper/text_escapes.h"

#include <stdexcept>

#include "Helper/base64.h"
#include "Helper/hex_pair.h"
#include "text_chars.h"

namespace OrvixSrv {

// A value that is not a Bool counts as true; only a stored false gives false. The type is tested
// first, so get_bool runs on a Bool alone.
bool bool_or_true(ConstValueRef value) noexcept { return value.type() != ValueType::Bool || value.get_bool(); }

}  // namespace OrvixSrv

namespace OrvixSrv::Encoding {

namespace {

constexpr char const kOddHexLength[] = "hex string must have even length";
constexpr char const kBadHexCharacter[] = "invalid characters in hex string";

struct NamedReference {
    std::string_view text;
    char byte;
};
// Only these spellings are decoded; other hexadecimal references stay in the text.
constexpr NamedReference kNamedReferences[] = {
    {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#x27;", '\''}, {"&#x2F;", '/'},
};
constexpr std::size_t kMaxDecimalReferenceDigits = 3;

}  // namespace

// Refuses the whole text at the first '<' instead of removing it. Empty text yields an empty
// string, which differs from the empty optional of a refusal.
std::optional<std::string> safe_css(std::string_view text) {
    if (text.find('<') != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string base64url_encode(std::string_view text) {
    // The copy into a byte vector selects the overload for bytes; zero bytes inside the view are
    // kept.
    return base64url_encode(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string hex_encode(std::vector<uint8_t> const& bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t const byte : bytes) {
        // The high half goes first, and a small byte keeps its leading zero: 0x0A becomes "0a".
        text += kLowerHexDigits[byte >> 4];
        text += kLowerHexDigits[byte & 0x0F];
    }
    return text;
}

std::vector<uint8_t> hex_decode(std::string_view text) {
    // The even length is what keeps text[i + 1] in range in the loop below. Empty text passes and
    // yields no bytes.
    if (text.size() % 2 != 0) {
        throw std::runtime_error(kOddHexLength);
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        if (!decode_hex_pair(text[i], text[i + 1], byte)) {
            throw std::runtime_error(kBadHexCharacter);
        }
        bytes.push_back(byte);
    }
    return bytes;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        // This spelling is not in kNamedReferences; html_unescape reads it back through its
        // decimal branch, as three digits with the value 39.
        case '\'': out += "&#039;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

std::string escape_for_style(std::string_view css) {
    std::string text;
    text.reserve(css.size());
    for (std::size_t i = 0; i < css.size(); ++i) {
        text += css[i];
        // Turns "</style>" into "<\/style>", so that the text cannot close the style element
        // around it. A '<' at the very end has no successor and stays as it is.
        if (css[i] == '<' && i + 1 < css.size() && css[i + 1] == '/') text += '\\';
    }
    return text;
}

std::string html_escape_numeric(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        // Where char is signed, a byte from 0x80 up would be negative and miss the test below,
        // which lets the bytes of UTF-8 sequences through unchanged.
        auto const byte = static_cast<unsigned char>(c);
        if (is_ascii_alnum(byte) || byte == '_' || byte >= 0x80) {
            out += c;
        } else {
            out += "&#";
            out += std::to_string(byte);
            out += ';';
        }
    }
    return out;
}

std::string escape_for_script(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char const c : text) {
        if (c == '<') {
            // Inside a JavaScript or JSON string this escape reads back as '<', while the HTML
            // parser no longer sees a tag such as "</script>".
            out += "\\u003C";
        } else if (c == '>') {
            out += "\\u003E";
        } else {
            out += c;
        }
    }
    return out;
}

// Decodes in one pass and never rescans its output, so "&amp;lt;" becomes "&lt;" and not '<'. An
// '&' that starts no known reference is copied as it stands.
std::string html_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        std::string_view const rest = text.substr(i);
        bool replaced = false;
        for (auto const& reference : kNamedReferences) {
            if (rest.starts_with(reference.text)) {
                out += reference.byte;
                i += reference.text.size();
                replaced = true;
                break;
            }
        }
        if (replaced) {
            continue;
        }
        if (rest.starts_with("&#") && !rest.starts_with("&#x")) {
            std::size_t const semicolon = rest.find(';', 2);
            // For "&#039;" the semicolon is at 5, which gives 3 digits. A count of 0 or above 3
            // leaves the reference in the text.
            std::size_t const digits = semicolon == std::string_view::npos ? 0 : semicolon - 2;
            if (digits >= 1 && digits <= kMaxDecimalReferenceDigits) {
                unsigned value = 0;
                for (char const d : rest.substr(2, digits)) {
                    if (d < '0' || d > '9') {
                        // One bad reference discards everything decoded so far: "&#4x;" and
                        // "&#256;" both make the whole result empty.
                        return {};
                    }
                    value = value * 10 + static_cast<unsigned>(d - '0');
                }
                if (value > 0xFF) {
                    return {};
                }
                out += static_cast<char>(value);
                i += semicolon + 1;
                continue;
            }
        }
        out += '&';
        ++i;
    }
    return out;
}

}  // namespace OrvixSrv::Encoding
