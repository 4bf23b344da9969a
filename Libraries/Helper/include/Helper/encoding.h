#pragma once

// Conversions between the text encodings that meet in the server: UTF-8 inside the server and on the wire,
// UTF-16 for text exchanged with the platform, and Windows-1252 for platform messages in the ANSI code page.
// Pure functions, independent of the process's locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv::Encoding {

// Written in place of input that cannot be decoded.
inline constexpr char16_t kReplacementUnit = u'\uFFFD';

// ---- Unicode

// The UTF-8 text up to its first NUL (or the end of the view) as UTF-16, as `decode_utf8` decodes it.
std::u16string to_wide(std::string_view text);
// The whole view, NUL bytes included. Every well-formed sequence is decoded (characters above U+FFFF as
// surrogate pairs); every byte at which none starts becomes one `replacement`. Overlong forms and encoded
// surrogates count as malformed, so the result never holds an unpaired surrogate made from the input.
std::u16string decode_utf8(std::string_view text, char16_t replacement = kReplacementUnit);
// Surrogate pairs become four-byte sequences; an unpaired surrogate becomes U+FFFD (EF BF BD).
std::string to_utf8(std::u16string_view wide);

// ---- Windows-1252

// Each byte as the character the code page assigns to it; the five unassigned bytes (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) are dropped, NUL bytes kept.
std::string cp1252_to_utf8(std::string_view bytes);
// The code page's byte for a UTF-16 unit, or none (U+0080-U+009F and surrogates included).
std::optional<uint8_t> cp1252_byte(char16_t unit);
// Characters the code page lacks, characters above U+FFFF and undecodable bytes are dropped.
std::string utf8_to_cp1252(std::string_view text);

// ---- UTF-8 checks

// Well-formed UTF-8 up to the first NUL: no overlong form, no encoded surrogate, nothing above U+10FFFF,
// no stray continuation byte, no truncated sequence. True for the empty text.
bool is_valid_utf8(char const* text);
// The same test on the bytes before the first NUL byte; the bytes after it are not looked at.
bool is_valid_utf8(std::vector<uint8_t> const& bytes);
// The text as UTF-8: kept when it is valid UTF-8 already, else read as Windows-1252 (texts from older peers
// and other code pages). Reading a UTF-8 text as the code page would garble everything outside ASCII.
std::string utf8_or_cp1252(std::string_view text);

}  // namespace OrvixSrv::Encoding
