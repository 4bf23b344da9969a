#pragma once

#include <cstdint>

namespace OrvixSrv {

// The type of a value node. The numbers are part of the wire and storage formats; a number that is not
// listed here is refused by every operation that takes a type.
enum class ValueType : int32_t {
    Null = 0,
    Bool = 1,
    Int = 2,
    Double = 3,
    String = 4,
    Vector = 5,
    Map = 6,
    Struct = 7,
    Binary = 8,
    Int64 = 9,
    DateTime = 10,
    Timespan = 11,
    UInt64 = 12,
    UInt32 = 13,
    Event = 64,
    Message = 65,
    Alarm = 66,
    Any = 256,
};

}  // namespace OrvixSrv
