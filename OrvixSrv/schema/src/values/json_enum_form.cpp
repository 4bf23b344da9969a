/*
 * Converts enumerations, bit sets and a few scalars between C++ values and their JSON form. Two
 * kinds of constant table drive it: an EnumForm serves enum_from_json and write_enum, a BitForm
 * serves bits_from_json and bits_to_json, and most public functions just pair a type with its
 * table. The table-driven readers accept numbers and names alike, whatever the flags; their
 * writers choose names when kJsonEnumNames is set and numbers otherwise. A reader assigns its
 * target once the whole source has passed, so a failure leaves the target as it was and puts the
 * error in out.
 */
#include "values/json_enum_form.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "Helper/base64.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

// One name with its number; in the tables of a BitForm the number is a single bit.
struct NamedValue {
    int32_t value;
    char const* name;
    // The name's length, so that a reader passes over the names of another length at one compare.
    std::size_t length = std::char_traits<char>::length(name);
};

// One enumeration: its names, the numbers a reader accepts, and the name written for a value that has
// none (a record may carry any number, and a peer must still get a name it knows).
struct EnumForm {
    std::span<NamedValue const> names;
    // The bounds apply to numbers alone, since a name is found through the table. They need not
    // match the names: the alarm change type takes any Int, though it names just three.
    int32_t lowest;
    int32_t highest;
    char const* fallback;
};

constexpr NamedValue kSeverityNames[] = {
    {-1, "Diagnostics"}, {0, "Verbose"}, {1, "Info"}, {2, "Warning"}, {3, "Error"}, {4, "Critical"},
};
constexpr NamedValue kAlarmStateNames[] = {
    {0, "Raised"}, {1, "Confirmed"}, {2, "Cleared"}, {3, "ClearedAndConfirmed"}, {4, "Invalid"},
};
constexpr NamedValue kConfirmationStateNames[] = {
    {0, "NotSupported"}, {1, "NotRequired"}, {2, "Wait"}, {3, "Confirmed"}, {4, "Reset"},
};
constexpr NamedValue kPayloadTypeNames[] = {{0, "Message"}, {1, "Alarm"}, {2, "Payload"}};
constexpr NamedValue kAlarmChangeTypeNames[] = {{0, "Raise"}, {1, "Change"}, {2, "Dispose"}};
constexpr NamedValue kRequestTypeNames[] = {{0, "Subscription"}, {1, "ReadWrite"}, {2, "Event"}};

// Reading 5 fails here, as it lies above 4; a Severity that already holds 5 is written as "Info"
// when names are asked for.
constexpr EnumForm kSeverityForm{kSeverityNames, -1, 4, "Info"};
constexpr EnumForm kAlarmStateForm{kAlarmStateNames, 0, 4, "Invalid"};
constexpr EnumForm kConfirmationStateForm{kConfirmationStateNames, 0, 4, "NotSupported"};
constexpr EnumForm kPayloadTypeForm{kPayloadTypeNames, 0, 2, "Payload"};
// A change type travels through to listeners whatever its number.
constexpr EnumForm kAlarmChangeTypeForm{kAlarmChangeTypeNames, INT32_MIN, INT32_MAX, "Raise"};
constexpr EnumForm kRequestTypeForm{kRequestTypeNames, 0, 2, "Subscription"};

// In writing order.
constexpr NamedValue kEndpointInfoNames[] = {{1, "Local"}, {2, "Remote"}, {4, "Internal"}, {8, "Persistent"}};
// The name of the empty set; a list may hold it beside other names.
constexpr char const kNoBitsName[] = "None";

// In writing order, which is not the order of the bits.
constexpr NamedValue kCommandOptionNames[] = {
    {1, "SendWriteValue"},
    {2, "SendErrorMessage"},
    {4, "Poll"},
    {8, "Offline"},
    {16, "Config"},
    {32, "UniqueHash"},
    {64, "Add"},
    {128, "Replace"},
    {512, "ValidateRead"},
    {1024, "Delete"},
    {2048, "PagingHandled"},
    {8192, "ProcessTimingAsTimespan"},
    {4096, "Transaction"},
    {65536, "Extension1"},
    {131072, "Extension2"},
    {262144, "Extension3"},
    {524288, "Extension4"},
    {16384, "Import"},
};
constexpr NamedValue kCommandGroupFlagNames[] = {
    {1, "NoSymbols"}, {2, "ContainsMethodSubsymbolAccess"}, {4, "ServerError"}, {8, "AdminInit"}, {16, "WebSocket"},
    {32, "ApiCall"},  {64, "ContainsOfflineCommand"},
};
// Names are written in this order, so moving an entry changes the lists that peers receive;
// SubsymbolMapping comes before Sub although its bit is higher.
constexpr NamedValue kCommandStateFlagNames[] = {
    {1, "Changed"},       {2, "NotFound"},     {4, "Invalid"},
    {8, "Skip"},          {16, "Prepared"},    {64, "Mapped"},
    {128, "Offline"},     {256, "Method"},     {524288, "SubsymbolMapping"},
    {512, "Sub"},         {1024, "AdminInit"}, {2048, "Config"},
    {4096, "Unchanged"},  {8192, "Raw"},       {16384, "PreserveWriteValue"},
    {32768, "KeyAccess"},
};
constexpr NamedValue kChangeStateNames[] = {{1, "CHANGED"}, {2, "UNCHANGED"}, {4, "FORCE"}, {8, "RUN_ONCE"}};
constexpr char const kChangeStateEmptyName[] = "INVALID";

// text is the whole error message and is reported without the path.
struct RetiredName {
    std::string_view name;
    char const* text;
};
constexpr RetiredName kRetiredCommandOptions[] = {
    {"Check", kCheckOptionRetired},
    {"ForceSingleWrite", kForceSingleWriteOptionRetired},
};

// One bit set: an Int without any of `invalid_bits`, or a list of names. `empty_name` is written for no
// bits at all and adds nothing when read (only as the list's sole name with `empty_name_alone`); `retired`
// names fail whatever the flags.
struct BitForm {
    std::span<NamedValue const> names;
    // Checked for numbers only; bits collected from names are not tested against it.
    uint32_t invalid_bits;
    std::string_view empty_name;
    bool empty_name_alone;
    std::span<RetiredName const> retired;
};

// ~15 leaves the lowest four bits: 9 is taken as Local and Persistent, 16 is refused, and so is
// -1, which sets every bit.
constexpr BitForm kEndpointInfoForm{kEndpointInfoNames, ~uint32_t{15}, kNoBitsName, false, {}};
constexpr BitForm kCommandOptionForm{kCommandOptionNames, kCommandOptionsInvalidBits, kNoBitsName, false,
                                     kRetiredCommandOptions};
// No bit is invalid here, so 129 is accepted although bit 128 has no name; written as names, it
// becomes NoSymbols alone.
constexpr BitForm kCommandGroupFlagForm{kCommandGroupFlagNames, 0, kNoBitsName, false, {}};
constexpr BitForm kCommandStateFlagForm{kCommandStateFlagNames, 0, kNoBitsName, false, {}};
// INVALID counts as the empty set just when it is the sole name. Beside another name it is looked
// up in the table, is not found there, and fails, because change_state_from_json rejects unknown
// names.
constexpr BitForm kChangeStateForm{kChangeStateNames, ~uint32_t{15}, kChangeStateEmptyName, true, {}};

ResultPair& succeed(ResultPair& out) { return clear_result(out); }

// On failure out holds the error and value is untouched; on success out is left alone, and
// enum_from_json clears it.
bool read_enum(ResultPair& out, ConstValueRef source, EnumForm const& form, std::string_view path, int32_t& value) {
    switch (source.type()) {
    case ValueType::Int: {
        int32_t const number = source.get_int32();
        if (number < form.lowest || number > form.highest) {
            make_path_error(out, ErrorValue::INVALID_PARAMETER, path, nullptr);
            return false;
        }
        value = number;
        return true;
    }
    case ValueType::String: {
        char const* const text = source.get_string();
        for (NamedValue const& named : form.names) {
            if (Strings::iequals_cstr(text, named.name)) {
                value = named.value;
                return true;
            }
        }
        make_path_error(out, ErrorValue::INVALID_PARAMETER, path, text);
        return false;
    }
    default: make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr); return false;
    }
}

template <class Enum>
ResultPair& enum_from_json(ResultPair& out, ConstValueRef source, EnumForm const& form, std::string_view path,
                           Enum& target) {
    int32_t value = 0;
    if (!read_enum(out, source, form, path, value)) return out;
    // Nothing checks that the number has a name: within the bounds any number is cast.
    target = static_cast<Enum>(value);
    return succeed(out);
}

// A number keeps any value, a name does not: alarm state 9 is written as 9 or, by name, as
// "Invalid", which reads back as 4.
void write_enum(int32_t value, EnumForm const& form, ValueRef target, JsonFormFlags flags) {
    if ((flags & kJsonEnumNames) == 0) {
        target.set(static_cast<int>(value));
        return;
    }
    for (NamedValue const& named : form.names) {
        if (named.value == value) {
            target.set(named.name);
            return;
        }
    }
    target.set(form.fallback);
}

// Names compare without regard to ASCII case. Names of another length are passed over at once, and a name
// of the same length is walked only up to its first differing byte.
bool same_name(std::string_view text, std::string_view name) noexcept {
    if (text.size() != name.size()) return false;
    // The spelling of the list is the one nearly always sent: compared eight bytes a step first.
    std::size_t const n = name.size();
    if (n >= 8) {
        auto const word = [](std::string_view of, std::size_t at) {
            // memcpy reads a word from any address, where a cast pointer would need alignment.
            uint64_t w;
            std::memcpy(&w, of.data() + at, 8);
            return w;
        };
        // Words from the front, then the last eight bytes, which may overlap the word before them.
        bool same = true;
        // For the 14 bytes of SendWriteValue the loop compares bytes 0 to 7 and the line below
        // bytes 6 to 13. At exactly 8 bytes the loop does not run, and the last word is the whole
        // name.
        for (std::size_t at = 0; same && at + 8 < n; at += 8) same = word(text, at) == word(name, at);
        // A difference here is no verdict yet, since the letters may differ in case alone; the
        // walk below decides.
        if (same && word(text, n - 8) == word(name, n - 8)) return true;
    } else if (text == name) {
        return true;
    }
    // Folds A to Z alone, independent of the locale; any other byte must be equal.
    auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(text[i]) != lower(name[i])) return false;
    }
    return true;
}

// One bit per name; the value is the bits of the known names in the list.
bool read_bit_names(ResultPair& out, ConstValueRef list, BitForm const& form, JsonFormFlags flags,
                    std::string_view path, uint32_t& bits) {
    // Kept apart from bits, so that a bad element late in the list leaves the caller's value
    // alone.
    uint32_t collected = 0;
    // `list` is a Vector; its elements are read from its node in place (the options of many commands).
    auto const* const node = reinterpret_cast<Detail::ValueNode const*>(list.native_handle());
    // A Vector value whose node has another storage kind counts as an empty list and gives 0 bits.
    uint64_t const count = node->storage == Detail::StorageKind::Vector ? node->vec.count : 0;
    for (uint64_t i = 0; i < count; ++i) {
        Detail::ValueNode const* const element = &node->vec.elements[i];
        if (Detail::value_type_inline(element) != ValueType::String) {
            make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
            return false;
        }
        // As get_string reads it.
        char const* const text = element->storage == Detail::StorageKind::Bytes && element->bytes.length != 0 &&
                                         element->bytes.data != nullptr
                                     ? reinterpret_cast<char const*>(element->bytes.data)
                                     : "";
        // Measures up to the first NUL, so the bytes must be NUL-terminated; a name with an
        // embedded NUL is cut there.
        std::string_view const name(text);
        // For the sets that use None, it is skipped wherever it stands: None and Poll together
        // give 4, as Poll alone does.
        if (same_name(name, form.empty_name) && (!form.empty_name_alone || count == 1)) continue;
        // Looked up before the known names, so that a retired option gets its own message even
        // when unknown names are ignored.
        for (RetiredName const& old : form.retired) {
            if (same_name(name, old.name)) {
                out = ResultPair(ErrorValue::INVALID_PARAMETER, old.text);
                return false;
            }
        }
        bool known = false;
        for (NamedValue const& named : form.names) {
            if (same_name(name, std::string_view(named.name, named.length))) {
                // With an or, neither order nor repeats matter: Poll, poll and Offline give 4 | 8
                // = 12.
                collected |= static_cast<uint32_t>(named.value);
                known = true;
                break;
            }
        }
        // Without the flag an unknown name is dropped and the rest of the list still counts.
        if (!known && (flags & kJsonRejectUnknownNames) != 0) {
            make_path_error(out, ErrorValue::INVALID_PARAMETER, path, text);
            return false;
        }
    }
    bits = collected;
    return true;
}

template <class Bits>
ResultPair& bits_from_json(ResultPair& out, ConstValueRef source, BitForm const& form, JsonFormFlags flags,
                           std::string_view path, Bits& target) {
    uint32_t bits = 0;
    switch (source.type()) {
    case ValueType::Int:
        // The cast keeps the bit pattern, so a negative Int is how a set with the highest bit
        // arrives.
        bits = static_cast<uint32_t>(source.get_int32());
        if ((bits & form.invalid_bits) != 0) return make_path_error(out, ErrorValue::INVALID_PARAMETER, path, nullptr);
        break;
    case ValueType::Vector:
        if (!read_bit_names(out, source, form, flags, path, bits)) return out;
        break;
    // A single name as a String is refused too; names must come in a list.
    default: return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    }
    target = static_cast<Bits>(bits);
    return succeed(out);
}

// Bits without a name are left out of the list; a value with no bits at all is the empty name alone.
void bits_to_json(uint32_t bits, BitForm const& form, ValueRef target, JsonFormFlags flags) {
    if ((flags & kJsonEnumNames) == 0) {
        // The highest bit makes the number negative, and the cast in bits_from_json turns it back
        // into the same bits.
        target.set(static_cast<int>(bits));
        return;
    }
    Value list;
    // A view onto list, so it must be done with before list is moved into target.
    VectorView const elements = list.ensure_vector();
    if (bits == 0) {
        // data() is read as a C string, which works because each empty name views a whole literal.
        elements << Value(form.empty_name.data());
    } else {
        // Bits that are set but all unnamed give an empty list, not the empty name: command state
        // 32 does so.
        for (NamedValue const& named : form.names) {
            if ((bits & static_cast<uint32_t>(named.value)) != 0) elements << Value(named.name);
        }
    }
    target.set(std::move(list));
}

}  // namespace

ResultPair& alarm_change_type_from_json(ResultPair& out, ConstValueRef source, AlarmChangeType& type, JsonFormFlags,
                                        std::string_view path) {
    return enum_from_json(out, source, kAlarmChangeTypeForm, path, type);
}
void alarm_change_type_to_json(AlarmChangeType type, ValueRef target, JsonFormFlags flags) {
    write_enum(static_cast<int32_t>(type), kAlarmChangeTypeForm, target, flags);
}

ResultPair& request_type_from_json(ResultPair& out, ConstValueRef source, RequestType& type, JsonFormFlags,
                                   std::string_view path) {
    return enum_from_json(out, source, kRequestTypeForm, path, type);
}
void request_type_to_json(RequestType type, ValueRef target, JsonFormFlags flags) {
    write_enum(static_cast<int32_t>(type), kRequestTypeForm, target, flags);
}

ResultPair& command_options_from_json(ResultPair& out, ConstValueRef source, CommandOption& options,
                                      JsonFormFlags flags, std::string_view path) {
    // Unknown option names pass or fail by the caller's kJsonRejectUnknownNames, while Check and
    // ForceSingleWrite fail in either case.
    return bits_from_json(out, source, kCommandOptionForm, flags, path, options);
}
void command_options_to_json(CommandOption options, ValueRef target, JsonFormFlags flags) {
    bits_to_json(static_cast<uint32_t>(options), kCommandOptionForm, target, flags);
}

// Unknown group and state names add nothing whatever the flags.
ResultPair& command_group_flags_from_json(ResultPair& out, ConstValueRef source, uint32_t& flags_out,
                                          JsonFormFlags flags, std::string_view path) {
    return bits_from_json(out, source, kCommandGroupFlagForm, flags & ~kJsonRejectUnknownNames, path, flags_out);
}
void command_group_flags_to_json(uint32_t group_flags, ValueRef target, JsonFormFlags flags) {
    bits_to_json(group_flags, kCommandGroupFlagForm, target, flags);
}

ResultPair& command_state_flags_from_json(ResultPair& out, ConstValueRef source, uint32_t& flags_out,
                                          JsonFormFlags flags, std::string_view path) {
    // Clearing the flag overrides a caller that asked for strict names; numbers are not restricted
    // either, as the table has no invalid bits.
    return bits_from_json(out, source, kCommandStateFlagForm, flags & ~kJsonRejectUnknownNames, path, flags_out);
}
void command_state_flags_to_json(uint32_t state_flags, ValueRef target, JsonFormFlags flags) {
    bits_to_json(state_flags, kCommandStateFlagForm, target, flags);
}

// Every unknown change-state name fails.
ResultPair& change_state_from_json(ResultPair& out, ConstValueRef source, uint32_t& state, JsonFormFlags flags,
                                   std::string_view path) {
    // Setting the flag overrides a lenient caller, so an unknown name fails instead of reading as
    // no state at all.
    return bits_from_json(out, source, kChangeStateForm, flags | kJsonRejectUnknownNames, path, state);
}
void change_state_to_json(uint32_t state, ValueRef target, JsonFormFlags flags) {
    bits_to_json(state, kChangeStateForm, target, flags);
}

ResultPair& severity_from_json(ResultPair& out, ConstValueRef source, Severity& severity, JsonFormFlags,
                               std::string_view path) {
    return enum_from_json(out, source, kSeverityForm, path, severity);
}
void severity_to_json(Severity severity, ValueRef target, JsonFormFlags flags) {
    write_enum(static_cast<int32_t>(severity), kSeverityForm, target, flags);
}

ResultPair& alarm_state_from_json(ResultPair& out, ConstValueRef source, AlarmState& state, JsonFormFlags,
                                  std::string_view path) {
    return enum_from_json(out, source, kAlarmStateForm, path, state);
}
void alarm_state_to_json(AlarmState state, ValueRef target, JsonFormFlags flags) {
    write_enum(static_cast<int32_t>(state), kAlarmStateForm, target, flags);
}

ResultPair& confirmation_state_from_json(ResultPair& out, ConstValueRef source, AlarmConfirmationState& state,
                                         JsonFormFlags, std::string_view path) {
    return enum_from_json(out, source, kConfirmationStateForm, path, state);
}
void confirmation_state_to_json(AlarmConfirmationState state, ValueRef target, JsonFormFlags flags) {
    write_enum(static_cast<int32_t>(state), kConfirmationStateForm, target, flags);
}

ResultPair& payload_type_from_json(ResultPair& out, ConstValueRef source, PayloadType& type, JsonFormFlags,
                                   std::string_view path) {
    return enum_from_json(out, source, kPayloadTypeForm, path, type);
}
void payload_type_to_json(PayloadType type, ValueRef target, JsonFormFlags flags) {
    write_enum(static_cast<int32_t>(type), kPayloadTypeForm, target, flags);
}

ResultPair& endpoint_info_from_json(ResultPair& out, ConstValueRef source, EndpointInfo& info, JsonFormFlags flags,
                                    std::string_view path) {
    return bits_from_json(out, source, kEndpointInfoForm, flags, path, info);
}

void endpoint_info_to_json(EndpointInfo info, ValueRef target, JsonFormFlags flags) {
    // Narrowed to eight bits first, so nothing above them reaches the number or the list.
    bits_to_json(static_cast<uint8_t>(info), kEndpointInfoForm, target, flags);
}

void value_type_to_json(ValueType type, ValueRef target, JsonFormFlags flags) {
    if ((flags & kJsonEnumNames) != 0) {
        target.set(value_type_name(type));
        return;
    }
    // Reached for the number form alone: with names, a UInt64 has already been written under its
    // own type. Either of the two flags suffices to announce it as Binary.
    if (type == ValueType::UInt64 && (flags & (kJsonUInt64AsBinaryA | kJsonUInt64AsBinaryB)) != 0) {
        type = ValueType::Binary;
    }
    target.set(static_cast<int>(type));
}

ResultPair& int32_from_json(ResultPair& out, ConstValueRef source, int32_t& number, JsonFormFlags,
                            std::string_view path) {
    // There is no conversion between number types: a UInt32 is refused even when its value would
    // fit.
    if (source.type() != ValueType::Int) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    number = source.get_int32();
    return succeed(out);
}

ResultPair& int16_from_json(ResultPair& out, ConstValueRef source, int16_t& number, JsonFormFlags,
                            std::string_view path) {
    if (source.type() != ValueType::Int) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    number = static_cast<int16_t>(source.get_int32());
    return succeed(out);
}

void int32_to_json(int32_t number, ValueRef target, JsonFormFlags) { target.set(static_cast<int>(number)); }

ResultPair& bool_from_json(ResultPair& out, ConstValueRef source, bool& flag, JsonFormFlags, std::string_view path) {
    // A real Bool is required; an Int of 0 or 1 is a TYPE_MISMATCH.
    if (source.type() != ValueType::Bool) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    flag = source.get_bool();
    return succeed(out);
}

// Written as text whatever the flags; kJsonEnumNames has no bearing on times.
void timestamp_to_json(Timestamp const& time, ValueRef target, JsonFormFlags) {
    target.set(std::string_view(Time::timestamp_to_iso8601(time.nanoseconds())));
}

void timespan_to_json(Timespan const& span, ValueRef target, JsonFormFlags) {
    target.set(std::string_view(Time::timespan_to_iso8601(span.nanoseconds())));
}

void binary_to_json(BinaryView bytes, ValueRef target, JsonFormFlags) {
    // Covers a null pointer that comes with a size as well, before an end pointer is formed from
    // it.
    if (bytes.size == 0 || bytes.data == nullptr) {
        target.set("");
        return;
    }
    target.set(std::string_view(Encoding::base64_encode(bytes.data, bytes.data + bytes.size)));
}

bool is_object_value(ConstValueRef value) noexcept { return is_object_type(value.type()); }

bool is_string_value(ConstValueRef value) noexcept { return value.type() == ValueType::String; }

// An Int counts when it is not negative: 5 passes, -1 does not. The type is tested first, so
// get_int32 is read from an Int alone; other types fail, UInt64 included, however small the
// number.
bool is_uint32_value(ConstValueRef value) noexcept {
    ValueType const type = value.type();
    return type == ValueType::UInt32 || (type == ValueType::Int && value.get_int32() >= 0);
}

}  // namespace OrvixSrv
