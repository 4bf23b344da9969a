/*
 * Converts UUIDs between raw bytes, text and the Uuid struct, and generates new ones from random
 * bytes. Parsing turns the hex pairs into 16 bytes in text order and passes them to from_bytes as
 * network order, so data1 to data3 get the same numbers on any host. Printing writes those numbers
 * most significant digit first, so parse reads back what to_string wrote.
 */
#include "Helper/uuid.h"

#include <cstring>
#include <stdexcept>

#include "Helper/hex_pair.h"
#include "Helper/random_source.h"
#include "text_chars.h"

namespace OrvixSrv {

namespace {

// from_bytes copies 16 raw bytes over the whole struct; padding would shift the fields.
static_assert(sizeof(Uuid) == 16, "a Uuid must be exactly the 16 bytes of its layout");

constexpr char kNotEnoughBytes[] = "not enough bytes to construct a UUID";
constexpr std::size_t kUuidBytes = 16;
constexpr std::size_t kTextLength = 36;
// Where the '-' separators stand in the text form.
constexpr std::size_t kDashPositions[] = {8, 13, 18, 23};

uint32_t big_endian(uint8_t const* bytes, std::size_t count) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// Walks from the highest hex digit down, so leading zeros are kept: 0x2F with 4 digits uses shifts
// 12, 8, 4, 0 and appends "002F".
void append_hex(std::string& text, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        text += kUpperHexDigits[(value >> shift) & 0xF];
    }
}

// The bytes that the hex pairs of the text form spell, in text order (data1 to data3 most significant
// first); false when a pair is not hex or a dash is out of place.
bool decode_text_form(std::string_view text, uint8_t (&bytes)[kUuidBytes]) {
    std::size_t next_dash = 0;
    std::size_t count = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        if (next_dash < std::size(kDashPositions) && position == kDashPositions[next_dash]) {
            if (text[position] != '-') {
                return false;
            }
            ++next_dash;
            ++position;
            continue;
        }
        // Reading position + 1 and writing bytes[count] stay in range only because the caller
        // passes exactly 36 characters: less 4 dashes that leaves 16 pairs, the last at 34 and 35.
        if (!decode_hex_pair(text[position], text[position + 1], bytes[count])) {
            return false;
        }
        ++count;
        position += 2;
    }
    return count == kUuidBytes;
}

}  // namespace

Uuid Uuid::from_bytes(std::vector<uint8_t> const& bytes, bool network_order) {
    // Longer input is accepted, and bytes after the 16th are ignored.
    if (bytes.size() < kUuidBytes) {
        throw std::runtime_error(kNotEnoughBytes);
    }
    Uuid uuid;
    // Bytes 01 02 03 04 become data1 0x04030201 here on a little-endian host, but 0x01020304 in
    // network order.
    if (!network_order) {
        std::memcpy(&uuid, bytes.data(), kUuidBytes);
        return uuid;
    }
    uuid.data1 = big_endian(bytes.data(), 4);
    uuid.data2 = static_cast<uint16_t>(big_endian(bytes.data() + 4, 2));
    uuid.data3 = static_cast<uint16_t>(big_endian(bytes.data() + 6, 2));
    std::memcpy(uuid.data4, bytes.data() + 8, sizeof(uuid.data4));
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text, bool braces_allowed) {
    if (text.starts_with('{')) {
        if (!braces_allowed || text.size() < 2 || !text.ends_with('}')) {
            return std::nullopt;
        }
        text = text.substr(1, text.size() - 2);
    }
    // Also turns away a braced text whose inside is too short or too long, before any character is
    // decoded.
    if (text.size() != kTextLength) {
        return std::nullopt;
    }
    uint8_t bytes[kUuidBytes];
    if (!decode_text_form(text, bytes)) {
        return std::nullopt;
    }
    return from_bytes(std::vector<uint8_t>(std::begin(bytes), std::end(bytes)), true);
}

std::string Uuid::to_string(Uuid const& uuid, bool braces) {
    std::string text;
    text.reserve(kTextLength + 2);
    if (braces) {
        text += '{';
    }
    append_hex(text, uuid.data1, 8);
    text += '-';
    append_hex(text, uuid.data2, 4);
    text += '-';
    append_hex(text, uuid.data3, 4);
    text += '-';
    append_hex(text, uuid.data4[0], 2);
    append_hex(text, uuid.data4[1], 2);
    text += '-';
    for (std::size_t i = 2; i < sizeof(uuid.data4); ++i) {
        append_hex(text, uuid.data4[i], 2);
    }
    if (braces) {
        text += '}';
    }
    return text;
}

std::string generate_uuid() {
    return Uuid::to_string(Uuid::from_bytes(RandomSource::instance().bytes(kUuidBytes), false), false);
}

}  // namespace OrvixSrv
