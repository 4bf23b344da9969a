/*
 * Turns received or sent bytes into text for diagnostics, with secret values masked. dump_body
 * first tries to inflate the input when asked to, then hands either the inflated or the raw bytes
 * to dump_body_plain, which cuts them to the limit, masks them and writes them as text or base64.
 * Masking runs in two passes, header lines first and JSON password members second, each building a
 * new string from left to right. The helpers share no state and work on indexes into the given
 * text.
 */
#include "WebSrv/body_dump.h"

#include <algorithm>
#include <array>
#include <vector>

#include "Helper/base64.h"
#include "Helper/compression.h"
#include "Helper/encoding.h"
#include "Helper/numbers.h"
#include "header_names.h"
#include "http_chars.h"

namespace OrvixWebSrv {

namespace {

constexpr std::array<std::string_view, 4> kSecretHeaders{kCookie, kSetCookie, kAuthorization, kProxyAuthorization};
// The quotes are part of the pattern, so a member such as "password_hint" does not match.
constexpr std::string_view kPasswordMember = "\"password\"";

// Changes ASCII letters only, independent of the locale; 'A' (65) becomes 'a' (97), and bytes
// above 127 pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Needs at <= text.size(), since the subtraction is unsigned and would wrap otherwise.
bool istarts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lower(text[at + i]) != lower(prefix[i])) return false;
    }
    return true;
}

std::size_t line_end(std::string_view text, std::size_t from) {
    std::size_t const end = text.find_first_of("\r\n", from);
    return end == std::string_view::npos ? text.size() : end;
}

// The length of a secret header's name and colon at a line start, 0 when the line is no such header.
std::size_t secret_header_at(std::string_view text, std::size_t at) {
    for (std::string_view const name : kSecretHeaders) {
        if (!istarts_with_at(text, at, name)) continue;
        // Blanks between name and colon are tolerated, so "Cookie : a" is still masked. For
        // "Cookie: a" the colon is at 6 and the result is 7, while "Cookies: a" stops at the 's'
        // and gives 0.
        std::size_t colon = at + name.size();
        while (colon < text.size() && is_blank(text[colon])) ++colon;
        if (colon < text.size() && text[colon] == ':') return colon + 1 - at;
    }
    return 0;
}

// Masks the values of secret header lines, and the folded lines (starting with a space or TAB) that continue
// them.
std::string mask_header_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Carries over from one line to the next, because a folded line can only be judged by the
    // header above it.
    bool continuing_secret = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = line_end(text, at);
        std::size_t const name_length = secret_header_at(text, at);
        if (name_length != 0) {
            out.append(text.substr(at, name_length)).append(" ").append(kMaskedValue);
            continuing_secret = true;
        } else if (continuing_secret && end > at && is_blank(text[at])) {
            out.append(" ").append(kMaskedValue);
        } else {
            // An ordinary or empty line ends the secret header, so an indented line after it is
            // copied unmasked.
            out.append(text.substr(at, end - at));
            continuing_secret = false;
        }
        // The line end itself (CR, LF or CR LF) is kept as it was.
        std::size_t next = end;
        // Stops behind the first LF, so in CR LF CR LF the second pair is seen as an empty line of
        // its own.
        while (next < text.size() && (text[next] == '\r' || text[next] == '\n')) {
            bool const lf = text[next] == '\n';
            out.push_back(text[next]);
            ++next;
            if (lf) break;
        }
        at = next;
    }
    return out;
}

// The end of the JSON string that starts at `open` (the index behind its closing quote), or the text's end
// when it is cut off.
std::size_t string_end(std::string_view text, std::size_t open) {
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped character, so \" does not end the string. A backslash as the
            // last byte moves the index past the end, and the loop then returns text.size().
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return text.size();
}

// Copies lazily: everything before `copied` is already in the output, and text is appended only
// when a value is replaced or at the end. Input without a password member therefore comes out
// unchanged.
std::string mask_password_members(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // The match ignores case, so "Password" counts as well.
        if (text[at] == '"' && istarts_with_at(text, at, kPasswordMember)) {
            std::size_t i = at + kPasswordMember.size();
            while (i < text.size() && (is_blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
            if (i < text.size() && text[i] == ':') {
                ++i;
                while (i < text.size() && (is_blank(text[i]) || text[i] == '\r' || text[i] == '\n')) ++i;
                std::size_t value_end = i;
                if (i < text.size() && text[i] == '"') {
                    value_end = string_end(text, i);
                } else {
                    // A number, true, false or null has no closing quote and ends at the next
                    // comma, bracket, brace or white space.
                    while (value_end < text.size() &&
                           std::string_view(",}] \t\r\n").find(text[value_end]) == std::string_view::npos) {
                        ++value_end;
                    }
                }
                if (value_end > i) {
                    // The mask is always written as a quoted string, also in place of a number, so
                    // {"password": 12} keeps its key, blank and closing brace around a string
                    // value.
                    out.append(text.substr(copied, i - copied)).append("\"").append(kMaskedValue).append("\"");
                    copied = value_end;
                }
                // With an empty value, as in "password":, nothing is replaced and the scan goes on
                // behind the colon. Either way the index moves forward, so the loop ends.
                at = value_end > i ? value_end : i;
                continue;
            }
            // A text "password" that names no member is left as it is.
            at = string_end(text, at);
            continue;
        }
        if (text[at] == '"') {
            // Other strings are skipped whole; otherwise their closing quote would be read as the
            // opening quote of the next string.
            at = string_end(text, at);
            continue;
        }
        ++at;
    }
    out.append(text.substr(copied));
    return out;
}

std::string label_part(std::string_view label) {
    if (label.empty()) return {};
    std::string part(" (");
    part.append(label).append(")");
    return part;
}

}  // namespace

bool is_secret_header(std::string_view name) {
    return std::any_of(kSecretHeaders.begin(), kSecretHeaders.end(), [name](std::string_view secret) {
        // Equal length turns the prefix test into a full comparison without case, so "Cookie2" is
        // not taken for "Cookie".
        return name.size() == secret.size() && istarts_with_at(name, 0, secret);
    });
}

// The second pass reads the output of the first, so one text may hold header lines, a JSON body or
// both.
std::string mask_secrets(std::string_view text) { return mask_password_members(mask_header_lines(text)); }

std::string dump_body_plain(std::span<uint8_t const> bytes, std::size_t limit, std::string_view label, uint64_t extra) {
    if (bytes.empty()) return "No data" + label_part(label) + ".";
    uint64_t const count = bytes.size();
    std::size_t const shown = std::min<std::size_t>(bytes.size(), limit);
    // `extra` counts bytes that belong to the data but are not in the span. With 100 bytes, a
    // limit of 40 and an extra of 10, 70 are unshown and the text reads "Showing 40 of 110 bytes
    // of the data".
    uint64_t const unshown = extra + count - shown;

    std::vector<uint8_t> const all(bytes.begin(), bytes.end());
    // Judged on the whole input, not on the shown part, so a limit that cuts a multi-byte
    // character in two does not switch the dump to base64.
    bool const utf8 = OrvixSrv::Encoding::is_valid_utf8(all);
    std::string text;
    if (!utf8) text = "Data was BASE64-encoded because it contained non-UTF8 characters.\n";
    text.append("Showing ").append(OrvixSrv::Strings::uint64_to_string(shown));
    if (unshown != 0) {
        text.append(" of ").append(OrvixSrv::Strings::uint64_to_string(extra + count)).append(" bytes of the");
    } else {
        text.append(" bytes of");
    }
    text.append(" data").append(label_part(label)).append(":\n\n");

    // Secrets are masked in the shown bytes before they are encoded, so base64 hides nothing either.
    std::string const masked = mask_secrets(std::string_view(reinterpret_cast<char const*>(bytes.data()), shown));
    if (utf8) {
        text.append(masked);
    } else {
        auto const* begin = reinterpret_cast<uint8_t const*>(masked.data());
        text.append(OrvixSrv::Encoding::base64_encode(begin, begin + masked.size()));
    }
    return text;
}

std::string dump_body(std::span<uint8_t const> bytes, std::size_t limit, std::string_view label, uint64_t extra,
                      bool decompress) {
    if (decompress && !bytes.empty()) {
        std::vector<uint8_t> const input(bytes.begin(), bytes.end());
        std::vector<uint8_t> inflated;
        // A failed inflate is no error here: the partial output is dropped and the bytes are
        // dumped as received. On success the limit applies to the inflated bytes.
        if (OrvixSrv::Compression::inflate(input, inflated, OrvixSrv::Compression::kGzipWindowBits, 0,
                                           kMaxDumpInflatedBytes)) {
            std::string text("Binary data was decompressed from ");
            text.append(OrvixSrv::Strings::uint64_to_string(bytes.size()))
                .append(" to ")
                .append(OrvixSrv::Strings::uint64_to_string(inflated.size()))
                .append(" bytes.\n");
            text.append(dump_body_plain(inflated, limit, label, extra));
            return text;
        }
    }
    return dump_body_plain(bytes, limit, label, extra);
}

}  // namespace OrvixWebSrv
