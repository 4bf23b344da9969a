#pragma once

// A positional parameter of a log entry taken from a value that another part gathered (the web server hands
// the parameters of its refusals to the host, which raises the entry later): flags, numbers and texts keep
// their type; any other value is stored as Null.

#include <cstdint>
#include <string_view>

#include "Helper/log.h"

namespace OrvixSrv {

inline Log& add_value_parameter(Log& entry, ConstValueRef value) {
    switch (value.type()) {
    case ValueType::Bool: return entry << value.get_bool();
    case ValueType::Int: return entry << static_cast<int32_t>(value.get_int64());
    case ValueType::Int64: return entry << value.get_int64();
    case ValueType::UInt32: return entry << static_cast<uint32_t>(value.get_uint64());
    case ValueType::UInt64: return entry << value.get_uint64();
    case ValueType::Double: return entry << value.get_double();
    case ValueType::String: return entry << std::string_view(value.get_string());
    default: return entry << static_cast<char const*>(nullptr);
    }
}

}  // namespace OrvixSrv
