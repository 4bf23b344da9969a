// OrvixPyxError CODE...: the names of device-protocol result codes as a log shows them, so that a user can
// read a bare number from a log or a client. Each CODE is decimal (a negative one as the signed form of the
// 32-bit code) or hexadecimal with "0x"; one line of text per code, in the order given.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/pyx_result_names.h"

namespace {

std::optional<int32_t> read_code(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::string_view const digits = text.substr(2);
        if (digits.size() > 8) return std::nullopt;
        uint32_t value = 0;
        for (char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            if (digit < 0) return std::nullopt;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        return static_cast<int32_t>(value);
    }
    bool const negative = !text.empty() && text[0] == '-';
    std::string_view const digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (negative) {
        if (value > 0x80000000u) return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(value));
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("Usage: OrvixPyxError CODE...\n"
                   "Prints the name of each device-protocol result code (decimal, or hexadecimal with 0x).\n",
                   stderr);
        return 2;
    }
    std::vector<int32_t> codes;
    bool all_read = true;
    for (int i = 1; i < argc; ++i) {
        std::optional<int32_t> const code = read_code(argv[i]);
        if (code) {
            codes.push_back(*code);
        } else {
            std::fprintf(stderr, "OrvixPyxError: '%s' is not a 32-bit result code\n", argv[i]);
            all_read = false;
        }
    }
    if (!all_read) return 1;
    for (int32_t code : codes) std::printf("%s\n", OrvixSrv::pyx_result_text(code).c_str());
    return 0;
}
