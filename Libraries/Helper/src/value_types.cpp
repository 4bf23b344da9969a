/*
 * Gives value types their printable names, which the stream operator reuses, and decides when two
 * types count as the same kind.
 */
#include "Helper/value_types.h"

#include <ostream>

namespace OrvixSrv {

char const* value_type_name(ValueType type) noexcept {
    switch (type) {
    case ValueType::Null: return "Null";
    case ValueType::Bool: return "Bool";
    case ValueType::Int: return "Int";
    case ValueType::Double: return "Double";
    case ValueType::String: return "String";
    case ValueType::Vector: return "Vector";
    case ValueType::Map: return "Map";
    case ValueType::Struct: return "Struct";
    case ValueType::Binary: return "Binary";
    case ValueType::Int64: return "Int64";
    case ValueType::DateTime: return "DateTime";
    // Spelled with a capital S, unlike the enumerator, so the text cannot be derived from the
    // enumerator's name.
    case ValueType::Timespan: return "TimeSpan";
    case ValueType::UInt64: return "UInt64";
    case ValueType::UInt32: return "UInt32";
    case ValueType::Event: return "Event";
    case ValueType::Message: return "Message";
    case ValueType::Alarm: return "Alarm";
    case ValueType::Any: return "Any";
    }
    // Reached only by a number outside the listed enumerators, so callers still get a valid string
    // and not a null pointer.
    return "Null";
}

std::ostream& operator<<(std::ostream& out, ValueType type) { return out << value_type_name(type); }

// Map and Struct are interchangeable here, but numeric types are not: Int and Int64 are different
// kinds.
bool same_value_kind(ValueType a, ValueType b) noexcept {
    auto const is_map = [](ValueType t) { return t == ValueType::Map || t == ValueType::Struct; };
    return a == b || (is_map(a) && is_map(b));
}

}  // namespace OrvixSrv
