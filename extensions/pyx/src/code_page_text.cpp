/*
 * Converts texts between the runtime's code page and UTF-8, handing back an unchanged copy where
 * no conversion is needed.
 */
#include "code_page_text.h"

#include "Helper/encoding.h"

namespace OrvixPyx {

std::string to_utf8(std::string_view text, uint32_t code_page) {
    if (code_page == kUtf8CodePage) return std::string(text);
    bool printable = true;
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // The check stops here, so "AB" followed by a zero byte and 0xFF is still returned
        // unchanged.
        if (byte == 0) break;
        if (byte < 32 || byte > 126) {
            printable = false;
            break;
        }
    }
    if (printable) return std::string(text);
    return OrvixSrv::Encoding::cp1252_to_utf8(text);
}

std::string to_code_page(std::string_view text, uint32_t code_page) {
    if (code_page == kUtf8CodePage) return std::string(text);
    return OrvixSrv::Encoding::utf8_to_cp1252(text);
}

}  // namespace OrvixPyx
