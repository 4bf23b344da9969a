#pragma once

// Facts of the node encoding that the node code and the JSON writer share.

#include <cstdint>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

// The "payloadType" numbers of an event's payload, in its map form and its JSON form alike.
inline constexpr int32_t kPayloadMessage = 0;
inline constexpr int32_t kPayloadAlarm = 1;
inline constexpr int32_t kPayloadOther = 2;

// A Struct is a Map under another type code: both are stored as maps.
inline bool is_map_code(uint8_t code) noexcept { return code == kCodeMap || code == kCodeStruct; }

}  // namespace OrvixSrv::Detail
