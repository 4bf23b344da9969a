#pragma once

// Stable 32-bit hashes of texts, values, alarms and commands, all built from one combining step. Peers and
// stored state compare these numbers (subscriptions notice changed commands by them, the configuration and
// the schema store notice changed values), so every formula here is fixed: changing one changes what they
// see. Arithmetic is modulo 2^32. No function keeps state or takes a lock.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class Command;
class ConstAlarmView;

namespace Hash {

inline constexpr uint32_t kGolden = 0x9e3779b9u;
inline constexpr uint32_t kRawHashStart = 534543u;

// h = h * 101 + byte over the unsigned bytes, from 534543; the empty text gives 534543.
// Four bytes a step, h * 101^4 + b0 * 101^3 + b1 * 101^2 + b2 * 101 + b3 (all modulo 2^32), which is the
// same number with a shorter chain of dependent multiplications.
constexpr uint32_t raw_hash(std::string_view text) noexcept {
    uint32_t h = kRawHashStart;
    std::size_t i = 0;
    std::size_t const n = text.size();
    for (; i + 4 <= n; i += 4) {
        h = h * (101u * 101u * 101u * 101u) + static_cast<unsigned char>(text[i]) * (101u * 101u * 101u) +
            static_cast<unsigned char>(text[i + 1]) * (101u * 101u) + static_cast<unsigned char>(text[i + 2]) * 101u +
            static_cast<unsigned char>(text[i + 3]);
    }
    for (; i < n; ++i) {
        h = h * 101u + static_cast<unsigned char>(text[i]);
    }
    return h;
}

// raw_hash of the text up to its first NUL (all of it when it holds none), for texts stored with their NUL,
// without measuring them first. Four bytes a step while none of the four is a NUL.
inline uint32_t raw_hash_to_nul(char const* data, std::size_t size) noexcept {
    uint32_t h = kRawHashStart;
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        uint32_t word;
        std::memcpy(&word, data + i, 4);
        if (((word - 0x01010101u) & ~word & 0x80808080u) != 0) break;
        h = h * (101u * 101u * 101u * 101u) + static_cast<unsigned char>(data[i]) * (101u * 101u * 101u) +
            static_cast<unsigned char>(data[i + 1]) * (101u * 101u) + static_cast<unsigned char>(data[i + 2]) * 101u +
            static_cast<unsigned char>(data[i + 3]);
    }
    for (; i < size && data[i] != '\0'; ++i) h = h * 101u + static_cast<unsigned char>(data[i]);
    return h;
}

constexpr void combine(uint32_t& seed, uint32_t value) noexcept { seed ^= value + kGolden + (seed << 6) + (seed >> 2); }

// combine(kGolden, raw_hash(text)). Flood protection keys its table by it.
uint32_t string_hash(std::string_view text) noexcept;
// combine(combine(0, raw_hash(text)), value); a null text hashes as the empty one.
uint32_t string_hash_seeded(char const* text, uint32_t value) noexcept;
void combine_string(uint32_t& seed, char const* text) noexcept;
// A 64-bit quantity goes in as two steps: the upper 32 bits, then the lower.
constexpr void combine_64(uint32_t& seed, uint64_t value) noexcept {
    combine(seed, static_cast<uint32_t>(value >> 32));
    combine(seed, static_cast<uint32_t>(value));
}
constexpr void combine_double(uint32_t& seed, double value) noexcept {
    combine_64(seed, std::bit_cast<uint64_t>(value));
}

// Equal values hash equally. The type takes part, so Int 1 and Double 1.0 differ, and so do member names.
uint32_t value_hash(ConstValueRef value) noexcept;
// Every field but the alarm state.
uint32_t alarm_hash(ConstAlarmView const& alarm) noexcept;
// What a run of a subscription command produced (results, reason, options, values, paging, symbol options,
// extension data); name, domain, customer data and processing times do not take part, so a re-run that
// only took another time hashes the same.
uint32_t command_hash(Command const& command) noexcept;

}  // namespace Hash

}  // namespace OrvixSrv
