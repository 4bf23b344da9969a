#pragma once

// The converters from a `Value` to the little-endian bytes of a numeric controller type, one per base type.
// Each reads the value, checks it against the range of its type and the variable's "LowerBorder" and
// "UpperBorder" attributes, and stores the bytes at the writer's position in a buffer sized beforehand. A
// refusal is HMI_PYX_E_INVALID_DATA with the path as the text's name; nothing is stored then and the position
// stays. No value is ever stored as a number it does not stand for: a number beyond what its getter can hold,
// and a text or other value that is no number, are refused rather than written as 0.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Value.h"
#include "extension_result.h"
#include "plc_attributes.h"

namespace OrvixPyx {

// Where the bytes go: the buffer and the byte position, which advances by the width on success.
struct NumberSink {
    std::vector<uint8_t>& buffer;
    uint64_t& offset;
};

using OrvixSrv::ConstValueRef;

OrvixSrv::ExtensionResult encode_int8(std::string const& path, ConstValueRef value, NumberSink sink,
                                      PlcAttributes const& attributes);
OrvixSrv::ExtensionResult encode_uint8(std::string const& path, ConstValueRef value, NumberSink sink,
                                       PlcAttributes const& attributes);
OrvixSrv::ExtensionResult encode_int16(std::string const& path, ConstValueRef value, NumberSink sink,
                                       PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_uint16(std::string const& path, ConstValueRef value, NumberSink sink,
                                        PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_int32(std::string const& path, ConstValueRef value, NumberSink sink,
                                       PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_uint32(std::string const& path, ConstValueRef value, NumberSink sink,
                                        PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_int64(std::string const& path, ConstValueRef value, NumberSink sink,
                                       PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_uint64(std::string const& path, ConstValueRef value, NumberSink sink,
                                        PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_real32(std::string const& path, ConstValueRef value, NumberSink sink,
                                        PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_real64(std::string const& path, ConstValueRef value, NumberSink sink,
                                        PlcAttributes const& attributes, bool swap);
OrvixSrv::ExtensionResult encode_int24(std::string const& path, ConstValueRef value, NumberSink sink,
                                       PlcAttributes const& attributes);
OrvixSrv::ExtensionResult encode_uint24(std::string const& path, ConstValueRef value, NumberSink sink,
                                        PlcAttributes const& attributes);

// A text that a standard input stream reads whole into a signed 32-bit integer / a double (leading blanks
// skipped, nothing after the number).
bool text_is_integer(std::string_view text);
bool text_is_floating_point(std::string_view text);
// No attributes, or the value within the bounds that are set (inclusive; a bound that is no number is 0).
bool within_range_attributes(int32_t value, PlcAttributes const& attributes);
bool within_unsigned_range_attributes(uint32_t value, PlcAttributes const& attributes);
// The value as a Double as REAL takes it: the texts "NaN", "Infinity" and "-Infinity", Double and Any values,
// and the integer kinds; nothing for everything else.
std::optional<double> real_value_of(ConstValueRef value);

}  // namespace OrvixPyx
