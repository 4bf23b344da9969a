#pragma once

// The JSON form of the SDK's enumerations, bit sets and small scalars, as the request protocol, the
// extension-process messages and the record forms write and read them. Writers choose numbers or names
// by the option word; readers take either. No function here keeps state.
//
// Readers return `out`: SUCCESS, or the first failure with a text built from `path` (see make_path_error):
// TYPE_MISMATCH for a wrong JSON type and INVALID_PARAMETER for a number out of range, both with the path;
// INVALID_PARAMETER with the path, a point and the name for a name that is not known. On failure the
// destination is unchanged.

#include <cstdint>
#include <string_view>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Session.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"

namespace OrvixSrv {

// The option word of the record forms. It is the same word that the value conversions read (the bits
// 0x0040, 0x0080, 0x40000 and 0x80000 mean here what they mean there), and every bit is passed on to them.
using JsonFormFlags = uint32_t;

inline constexpr JsonFormFlags kJsonRequireMembers = 0x0001;      // readers: a missing member is REQUIRED_FIELD
inline constexpr JsonFormFlags kJsonRejectUnknownNames = 0x0002;  // readers: unknown names in bit-set lists fail
inline constexpr JsonFormFlags kJsonEnumNames = 0x0004;           // writers: enumerations and bit sets as names
inline constexpr JsonFormFlags kJsonShortNames = 0x0100;          // "params", and "sessionId" in events
inline constexpr JsonFormFlags kJsonOmitState = 0x1000;           // writers leave out the alarm's "isActive"

// What an event carries, as its "payloadType" tells it.
enum class PayloadType : int32_t {
    Message = 0,
    Alarm = 1,
    Payload = 2,
};

// ---- Enumerations: an Int in range, or a name compared without regard to case. Written as the number, or
// with kJsonEnumNames as the name; a value without a name is written as the fallback name of its type
// ("Info", "Invalid", "NotSupported", "Payload").

ResultPair& severity_from_json(ResultPair& out, ConstValueRef source, Severity& severity, JsonFormFlags flags,
                               std::string_view path);
void severity_to_json(Severity severity, ValueRef target, JsonFormFlags flags);

ResultPair& alarm_state_from_json(ResultPair& out, ConstValueRef source, AlarmState& state, JsonFormFlags flags,
                                  std::string_view path);
void alarm_state_to_json(AlarmState state, ValueRef target, JsonFormFlags flags);

ResultPair& confirmation_state_from_json(ResultPair& out, ConstValueRef source, AlarmConfirmationState& state,
                                         JsonFormFlags flags, std::string_view path);
void confirmation_state_to_json(AlarmConfirmationState state, ValueRef target, JsonFormFlags flags);

ResultPair& payload_type_from_json(ResultPair& out, ConstValueRef source, PayloadType& type, JsonFormFlags flags,
                                   std::string_view path);
void payload_type_to_json(PayloadType type, ValueRef target, JsonFormFlags flags);

// ---- EndpointInfo: an Int from 0 to 15, or a Vector of names in which "None" adds nothing and an unknown
// name is ignored (INVALID_PARAMETER with kJsonRejectUnknownNames). Written as the low 8 bits, or as the
// list of names in the order Local, Remote, Internal, Persistent (["None"] for 0).

ResultPair& endpoint_info_from_json(ResultPair& out, ConstValueRef source, EndpointInfo& info, JsonFormFlags flags,
                                    std::string_view path);
void endpoint_info_to_json(EndpointInfo info, ValueRef target, JsonFormFlags flags);

// ---- Value types: the type's name with kJsonEnumNames, else its number, where a UInt64 is announced as a
// Binary (8) under 0x40000 or 0x80000, because its payload then travels as base64.
void value_type_to_json(ValueType type, ValueRef target, JsonFormFlags flags);

// ---- Scalars. The readers take only their own JSON type.

ResultPair& int32_from_json(ResultPair& out, ConstValueRef source, int32_t& number, JsonFormFlags flags,
                            std::string_view path);
ResultPair& bool_from_json(ResultPair& out, ConstValueRef source, bool& flag, JsonFormFlags flags,
                           std::string_view path);

// ISO 8601 UTC text with up to seven fraction digits; read back with parse_timestamp_value.
void timestamp_to_json(Timestamp const& time, ValueRef target, JsonFormFlags flags);
// ISO 8601 duration text; read back with parse_timespan_value.
void timespan_to_json(Timespan const& span, ValueRef target, JsonFormFlags flags);
// Standard base64 with padding; the empty String when there are no bytes.
void binary_to_json(BinaryView bytes, ValueRef target, JsonFormFlags flags);

// ---- Predicates of the readers

// A Map or a Struct.
bool is_object_value(ConstValueRef value) noexcept;
bool is_string_value(ConstValueRef value) noexcept;
// A UInt32, or an Int that is not negative.
bool is_uint32_value(ConstValueRef value) noexcept;

}  // namespace OrvixSrv
