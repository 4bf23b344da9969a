#pragma once

// Texts the runtime delivers in its code page (symbol names, comments, attribute values of the upload).

#include <cstdint>
#include <string>
#include <string_view>

namespace OrvixPyx {

inline constexpr uint32_t kUtf8CodePage = 65001;

// The text as UTF-8. Kept as it is for code page 65001, and when every byte up to its first zero byte is
// printable ASCII (32 to 126); otherwise every byte is read as Windows-1252, whatever the code page number
// says, the five bytes that code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) dropped.
std::string to_utf8(std::string_view text, uint32_t code_page);
// UTF-8 text for the runtime: kept for code page 65001, Windows-1252 bytes for any other (characters the code
// page lacks are dropped).
std::string to_code_page(std::string_view text, uint32_t code_page);

}  // namespace OrvixPyx
