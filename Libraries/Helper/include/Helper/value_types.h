#pragma once

// The names of value types as messages show them, and the comparison of types in which a Map and a Struct
// are the same kind of value.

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

}  // namespace OrvixSrv
