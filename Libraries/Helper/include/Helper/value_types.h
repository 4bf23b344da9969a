#pragma once

// The names of value types as messages show them, the comparison of types in which a Map and a Struct are the
// same kind of value, and the kinds of types that readers of values ask for.

#include <iosfwd>

#include "OrvixSrv/ValueType.h"

namespace OrvixSrv {

// "Bool", "Int", ..., "TimeSpan", ..., "Any"; "Null" for Null and for every number without a name. The text
// is static.
char const* value_type_name(ValueType type) noexcept;

// Writes value_type_name(type).
std::ostream& operator<<(std::ostream& out, ValueType type);

// Equal types, or both Map or Struct.
bool same_value_kind(ValueType a, ValueType b) noexcept;

// A Map or a Struct: a value with named members.
constexpr bool is_object_type(ValueType type) noexcept { return type == ValueType::Map || type == ValueType::Struct; }

// A number of any width, as clients may send one.
constexpr bool is_number_type(ValueType type) noexcept {
    switch (type) {
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32: return true;
    default: return false;
    }
}

}  // namespace OrvixSrv
