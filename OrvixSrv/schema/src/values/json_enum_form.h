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

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Host.h"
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

// The server's state bits of a command (the word behind ICommandMapper::state_flags). Bits without a name
// here (0x20000 "the request carried a writeValue", 0x40000 "write the read value even when null",
// 0x100000 "method sub-symbol resolved") belong to the server as well.
enum class CommandStateFlag : uint32_t {
    None = 0,
    Changed = 0x1,
    NotFound = 0x2,
    Invalid = 0x4,
    Skip = 0x8,
    Prepared = 0x10,
    Mapped = 0x40,
    Offline = 0x80,
    Method = 0x100,
    Sub = 0x200,
    AdminInit = 0x400,
    Config = 0x800,
    Unchanged = 0x1000,
    Raw = 0x2000,
    PreserveWriteValue = 0x4000,
    KeyAccess = 0x8000,
    SubsymbolMapping = 0x80000,
};

// The server's flags of a command group (ICommandGroupMapper::state_flags).
enum class CommandGroupFlag : uint32_t {
    None = 0,
    NoSymbols = 0x1,
    ContainsMethodSubsymbolAccess = 0x2,
    ServerError = 0x4,
    AdminInit = 0x8,
    WebSocket = 0x10,
    ApiCall = 0x20,
    ContainsOfflineCommand = 0x40,
};

// Whether a group's run changed anything (ICommandGroupMapper::state).
enum class ChangeState : uint32_t {
    INVALID = 0,
    CHANGED = 0x1,
    UNCHANGED = 0x2,
    FORCE = 0x4,
    RUN_ONCE = 0x8,
};

// Every option bit that a command may carry; the others (0x100, 0x8000 and all above 0x80000) are refused.
inline constexpr uint32_t kCommandOptionsInvalidBits = 0xFFF08100u;

inline constexpr char const kCheckOptionRetired[] =
    "Command option Check is deprecated. Use symbol GetSymbolAccess instead.";
inline constexpr char const kForceSingleWriteOptionRetired[] =
    "Command option ForceSingleWrite is deprecated. Use symbol command option UniqueHash instead.";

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

// Any 32-bit number is kept as it stands; the fallback name is "Raise".
ResultPair& alarm_change_type_from_json(ResultPair& out, ConstValueRef source, AlarmChangeType& type,
                                        JsonFormFlags flags, std::string_view path);
void alarm_change_type_to_json(AlarmChangeType type, ValueRef target, JsonFormFlags flags);

// The fallback name is "Subscription".
ResultPair& request_type_from_json(ResultPair& out, ConstValueRef source, RequestType& type, JsonFormFlags flags,
                                   std::string_view path);
void request_type_to_json(RequestType type, ValueRef target, JsonFormFlags flags);

// ---- Command options: an Int without any of kCommandOptionsInvalidBits (and not negative), or a Vector of
// names in which "None" adds nothing and an unknown name is ignored (INVALID_PARAMETER with
// kJsonRejectUnknownNames). The retired names "Check" and "ForceSingleWrite" are always refused, with the
// texts above. Written as the number, or as the names in a fixed order (["None"] for 0).
ResultPair& command_options_from_json(ResultPair& out, ConstValueRef source, CommandOption& options,
                                      JsonFormFlags flags, std::string_view path);
void command_options_to_json(CommandOption options, ValueRef target, JsonFormFlags flags);

// ---- Group flags and command state bits: any Int, or a Vector of names in which "None" and unknown names
// add nothing. Bits without a name are left out of the name list; the number carries all of them.
ResultPair& command_group_flags_from_json(ResultPair& out, ConstValueRef source, uint32_t& flags_out,
                                          JsonFormFlags flags, std::string_view path);
void command_group_flags_to_json(uint32_t group_flags, ValueRef target, JsonFormFlags flags);
ResultPair& command_state_flags_from_json(ResultPair& out, ConstValueRef source, uint32_t& flags_out,
                                          JsonFormFlags flags, std::string_view path);
void command_state_flags_to_json(uint32_t state_flags, ValueRef target, JsonFormFlags flags);

// ---- Change state: an Int from 0 to 15, or a Vector of names where every unknown name fails and
// "INVALID" (the empty set) may only stand alone. Written as the number or the names (["INVALID"] for 0).
ResultPair& change_state_from_json(ResultPair& out, ConstValueRef source, uint32_t& state, JsonFormFlags flags,
                                   std::string_view path);
void change_state_to_json(uint32_t state, ValueRef target, JsonFormFlags flags);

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
// Only an Int, cut to 16 bits.
ResultPair& int16_from_json(ResultPair& out, ConstValueRef source, int16_t& number, JsonFormFlags flags,
                            std::string_view path);
void int32_to_json(int32_t number, ValueRef target, JsonFormFlags flags);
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
