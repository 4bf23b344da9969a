#pragma once

// Values of simulated variables between their JSON form (as the description and the control channel write
// them) and controller bytes. Numbers are little-endian; TIME and TIME_OF_DAY count milliseconds, LTIME and
// LTIME_OF_DAY nanoseconds, DATE_AND_TIME and DATE seconds since 1970, LDATE_AND_TIME and LDATE nanoseconds
// since 1970 (each given as a number, or as ISO 8601 text); strings are held in the runtime's code page
// (1252 or 65001) and wide strings in UTF-16LE, zero-terminated in their field; an enumeration takes a value's
// name or number; a pointer or reference takes the path of the variable it points at.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "OrvixSrv/Value.h"
#include "sim_types.h"

namespace PyxSim {

struct CodecContext {
    uint32_t code_page = 1252;
    // The address (index group in the high word, offset in the low one) of a variable by its path.
    std::function<std::optional<uint64_t>(std::string_view path)> address_of;
    // The path of the variable that starts at an address.
    std::function<std::optional<std::string>(uint64_t address)> path_at;
};

// Writes `value` into `out` (the type's size); members, elements and characters the value does not give keep
// their bytes. False with a text when the value does not fit the type.
bool encode_value(Type const& type, OrvixSrv::ConstValueRef value, std::span<uint8_t> out, CodecContext const& context,
                  std::string& error);
OrvixSrv::Value decode_value(Type const& type, std::span<uint8_t const> bytes, CodecContext const& context);

// A number that descriptions and control lines may write as a JSON number or as decimal or "0x" text (index
// groups, offsets, codes); none for a negative number, a fraction or any other text.
std::optional<uint64_t> unsigned_from_json(OrvixSrv::ConstValueRef value);

uint64_t read_le(uint8_t const* bytes, std::size_t size);
void write_le(uint8_t* bytes, std::size_t size, uint64_t value);

}  // namespace PyxSim
