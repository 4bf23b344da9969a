/*
 * Converts text between UTF-8, UTF-16 and Windows-1252 and checks whether bytes are well-formed
 * UTF-8. The decoder and the check both step through their input with decode_sequence, so they
 * agree on what is malformed. UTF-16 is the pivot for Windows-1252: its bytes are widened and then
 * written out by to_utf8, while the way back decodes to UTF-16 and looks up each unit. What cannot
 * be converted is replaced or dropped, without an error to the caller.
 */
#include "Helper/encoding.h"

#include <algorithm>
#include <array>

namespace OrvixSrv::Encoding {

namespace {

// The characters of Windows-1252 bytes 0x80-0x9F; 0 marks the five unassigned bytes.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,  // 0x88
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,  // 0x98
};
constexpr unsigned char kCp1252HighFirst = 0x80;

constexpr char32_t kReplacementCharacter = 0xFFFD;

bool in_range(unsigned char byte, unsigned char low, unsigned char high) noexcept {
    return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` (the Unicode Standard's table of
// well-formed byte sequences), with its code point in `code_point`; 0 when none starts there.
std::size_t decode_sequence(std::string_view bytes, char32_t& code_point) noexcept {
    // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
    // pass the ASCII test below.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The view must not be empty, since the lead byte is read before any size check; the loops
    // that call this test for that first.
    unsigned char const lead = byte(0);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    std::size_t length = 0;
    // The second byte's range is where overlong forms, surrogates and values above U+10FFFF are refused.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (in_range(lead, 0xC2, 0xDF)) {
        length = 2;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
        // bytes; after 0xED one above 0x9F would give a surrogate.
        second_low = lead == 0xE0 ? 0xA0 : 0x80;
        second_high = lead == 0xED ? 0x9F : 0xBF;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        length = 4;
        // After 0xF0 a second byte below 0x90 would stay under U+10000; after 0xF4 one above 0x8F
        // would pass U+10FFFF.
        second_low = lead == 0xF0 ? 0x90 : 0x80;
        second_high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF cannot start a sequence.
        return 0;
    }
    if (bytes.size() < length || !in_range(byte(1), second_low, second_high)) {
        return 0;
    }
    // The shift leaves the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for lengths 2,
    // 3 and 4. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    char32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if (!in_range(byte(i), 0x80, 0xBF)) {
            return 0;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    code_point = value;
    return length;
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
        return;
    }
    // The remaining 20 bits are split into two halves of ten: U+1F600 becomes 0xF600, which gives
    // the pair 0xD83D 0xDE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_high_surrogate(char16_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char16_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool is_valid_utf8_view(std::string_view bytes) noexcept {
    char32_t ignored = 0;
    while (!bytes.empty()) {
        std::size_t const length = decode_sequence(bytes, ignored);
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

}  // namespace

// ---- Unicode

std::u16string to_wide(std::string_view text) {
    // Callers hand over NUL-terminated bytes; the view's end still bounds the scan, so a view without a
    // NUL behind it is never read past.
    return decode_utf8(text.substr(0, std::min(text.find('\0'), text.size())));
}

// Each byte at which no sequence starts yields one replacement, and decoding resumes at the very
// next byte, so a valid character after a broken one survives. A truncated E2 82 therefore gives
// two replacements.
std::u16string decode_utf8(std::string_view text, char16_t replacement) {
    std::u16string wide;
    wide.reserve(text.size());
    while (!text.empty()) {
        char32_t code_point = 0;
        std::size_t const length = decode_sequence(text, code_point);
        if (length == 0) {
            wide.push_back(replacement);
            text.remove_prefix(1);
            continue;
        }
        append_utf16(wide, code_point);
        text.remove_prefix(length);
    }
    return wide;
}

std::string to_utf8(std::u16string_view wide) {
    std::string text;
    text.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char16_t const unit = wide[i];
        if (is_high_surrogate(unit) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            // Reverses the split in append_utf16; the pair uses up two units, hence the extra
            // increment.
            append_utf8(text, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            // A surrogate without its partner has no UTF-8 form, so U+FFFD stands in and the
            // output stays well-formed.
            append_utf8(text, kReplacementCharacter);
        } else {
            append_utf8(text, unit);
        }
    }
    return text;
}

// ---- Windows-1252

std::string cp1252_to_utf8(std::string_view bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    for (char const c : bytes) {
        auto const byte = static_cast<unsigned char>(c);
        // Outside 0x80 to 0x9F a Windows-1252 byte equals its code point; inside, the table
        // decides, and an unassigned byte is dropped.
        if (byte < kCp1252HighFirst || byte >= kCp1252HighFirst + kCp1252High.size()) {
            wide.push_back(byte);
        } else if (char16_t const unit = kCp1252High[byte - kCp1252HighFirst]; unit != 0) {
            wide.push_back(unit);
        }
    }
    return to_utf8(wide);
}

// Gives the Windows-1252 byte for a UTF-16 unit, or nothing if there is none. Unit 0 leaves at the
// first test, so the 0 markers in the table cannot match in the search: 0x20AC is found at index 0
// and returns 0x80.
std::optional<uint8_t> cp1252_byte(char16_t unit) {
    if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
        return static_cast<uint8_t>(unit);
    }
    if (unit <= 0xFF) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < kCp1252High.size(); ++i) {
        if (kCp1252High[i] == unit) {
            return static_cast<uint8_t>(kCp1252HighFirst + i);
        }
    }
    return std::nullopt;
}

// Characters without a Windows-1252 byte are left out, so the result can be shorter than the text.
// One above U+FFFF arrives as two surrogates, and both are dropped.
std::string utf8_to_cp1252(std::string_view text) {
    std::string bytes;
    for (char16_t const unit : decode_utf8(text, kReplacementUnit)) {
        if (auto const byte = cp1252_byte(unit)) {
            bytes.push_back(static_cast<char>(*byte));
        }
    }
    return bytes;
}

// ---- UTF-8 checks

bool is_valid_utf8(char const* text) { return is_valid_utf8_view(text); }

bool is_valid_utf8(std::vector<uint8_t> const& bytes) {
    auto const* data = reinterpret_cast<char const*>(bytes.data());
    std::string_view const view(data, bytes.size());
    // Without a NUL, find returns npos and the minimum picks the full size.
    return is_valid_utf8_view(view.substr(0, std::min(view.find('\0'), view.size())));
}

std::string utf8_or_cp1252(std::string_view text) {
    std::string kept(text);
    // The copy supplies the terminating NUL that the check relies on. A lone byte E9 fails the
    // check and is converted to C3 A9.
    return is_valid_utf8(kept.c_str()) ? kept : cp1252_to_utf8(kept);
}

}  // namespace OrvixSrv::Encoding
