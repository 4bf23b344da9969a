#pragma once

// 16-byte identifiers in the GUID layout, written as upper-case hex text
// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv {

struct Uuid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    // Throws std::runtime_error for fewer than 16 bytes. Without `network_order` the bytes are the
    // structure's memory as it is (data1 to data3 in the machine's byte order); with it data1, data2 and
    // data3 are read most significant byte first.
    static Uuid from_bytes(std::vector<uint8_t> const& bytes, bool network_order);
    // The text form with hex digits of either case, in braces only when `braces_allowed`.
    static std::optional<Uuid> parse(std::string_view text, bool braces_allowed);
    static std::string to_string(Uuid const& uuid, bool braces);
};

// 128 random bits in the text form without braces; no version or variant bits are set. Unique, but not
// secret: the bits come from the process-wide generator, not from the cryptographic one.
std::string generate_uuid();

}  // namespace OrvixSrv
