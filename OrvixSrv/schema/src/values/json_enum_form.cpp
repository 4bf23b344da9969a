#include "values/json_enum_form.h"

#include <span>
#include <string>

#include "Helper/base64.h"
#include "Helper/string_helper.h"
#include "Helper/time_text.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

struct NamedValue {
    int32_t value;
    char const* name;
};

// One enumeration: its names, the numbers a reader accepts, and the name written for a value that has
// none (a record may carry any number, and a peer must still get a name it knows).
struct EnumForm {
    std::span<NamedValue const> names;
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

constexpr EnumForm kSeverityForm{kSeverityNames, -1, 4, "Info"};
constexpr EnumForm kAlarmStateForm{kAlarmStateNames, 0, 4, "Invalid"};
constexpr EnumForm kConfirmationStateForm{kConfirmationStateNames, 0, 4, "NotSupported"};
constexpr EnumForm kPayloadTypeForm{kPayloadTypeNames, 0, 2, "Payload"};

// In writing order.
constexpr NamedValue kEndpointInfoNames[] = {{1, "Local"}, {2, "Remote"}, {4, "Internal"}, {8, "Persistent"}};
constexpr int32_t kEndpointInfoHighest = 15;
// The name of the empty set; a list may hold it beside other names.
constexpr char const kNoBitsName[] = "None";

ResultPair& succeed(ResultPair& out) {
    out = ResultPair();
    return out;
}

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
    target = static_cast<Enum>(value);
    return succeed(out);
}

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

// One bit per name; the value is the bits of the known names in the list.
bool read_bit_names(ResultPair& out, ConstValueRef list, std::span<NamedValue const> names, JsonFormFlags flags,
                    std::string_view path, int32_t& bits) {
    int32_t collected = 0;
    uint64_t const count = list.size();
    for (uint64_t i = 0; i < count; ++i) {
        ConstValueRef const element = list[i];
        if (element.type() != ValueType::String) {
            make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
            return false;
        }
        char const* const text = element.get_string();
        if (Strings::iequals_cstr(text, kNoBitsName)) continue;
        bool known = false;
        for (NamedValue const& named : names) {
            if (Strings::iequals_cstr(text, named.name)) {
                collected |= named.value;
                known = true;
                break;
            }
        }
        if (!known && (flags & kJsonRejectUnknownNames) != 0) {
            make_path_error(out, ErrorValue::INVALID_PARAMETER, path, text);
            return false;
        }
    }
    bits = collected;
    return true;
}

// Bits without a name are left out of the list; a value with no bits at all is ["None"].
void write_bit_names(int32_t bits, std::span<NamedValue const> names, ValueRef target) {
    Value list;
    VectorView const elements = list.ensure_vector();
    if (bits == 0) {
        elements << Value(kNoBitsName);
    } else {
        for (NamedValue const& named : names) {
            if ((bits & named.value) != 0) elements << Value(named.name);
        }
    }
    target.set(std::move(list));
}

}  // namespace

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
    int32_t bits = 0;
    switch (source.type()) {
    case ValueType::Int:
        bits = source.get_int32();
        if (bits < 0 || bits > kEndpointInfoHighest) {
            return make_path_error(out, ErrorValue::INVALID_PARAMETER, path, nullptr);
        }
        break;
    case ValueType::Vector:
        if (!read_bit_names(out, source, kEndpointInfoNames, flags, path, bits)) return out;
        break;
    default: return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    }
    info = static_cast<EndpointInfo>(bits);
    return succeed(out);
}

void endpoint_info_to_json(EndpointInfo info, ValueRef target, JsonFormFlags flags) {
    int32_t const bits = static_cast<uint8_t>(info);
    if ((flags & kJsonEnumNames) == 0) {
        target.set(static_cast<int>(bits));
        return;
    }
    write_bit_names(bits, kEndpointInfoNames, target);
}

void value_type_to_json(ValueType type, ValueRef target, JsonFormFlags flags) {
    if ((flags & kJsonEnumNames) != 0) {
        target.set(value_type_name(type));
        return;
    }
    if (type == ValueType::UInt64 && (flags & (kJsonUInt64AsBinaryA | kJsonUInt64AsBinaryB)) != 0) {
        type = ValueType::Binary;
    }
    target.set(static_cast<int>(type));
}

ResultPair& int32_from_json(ResultPair& out, ConstValueRef source, int32_t& number, JsonFormFlags,
                            std::string_view path) {
    if (source.type() != ValueType::Int) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    number = source.get_int32();
    return succeed(out);
}

ResultPair& bool_from_json(ResultPair& out, ConstValueRef source, bool& flag, JsonFormFlags, std::string_view path) {
    if (source.type() != ValueType::Bool) return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
    flag = source.get_bool();
    return succeed(out);
}

void timestamp_to_json(Timestamp const& time, ValueRef target, JsonFormFlags) {
    target.set(std::string_view(Time::timestamp_to_iso8601(time.nanoseconds())));
}

void timespan_to_json(Timespan const& span, ValueRef target, JsonFormFlags) {
    target.set(std::string_view(Time::timespan_to_iso8601(span.nanoseconds())));
}

void binary_to_json(BinaryView bytes, ValueRef target, JsonFormFlags) {
    if (bytes.size == 0 || bytes.data == nullptr) {
        target.set("");
        return;
    }
    target.set(std::string_view(Encoding::base64_encode(bytes.data, bytes.data + bytes.size)));
}

bool is_object_value(ConstValueRef value) noexcept {
    ValueType const type = value.type();
    return type == ValueType::Map || type == ValueType::Struct;
}

bool is_string_value(ConstValueRef value) noexcept { return value.type() == ValueType::String; }

bool is_uint32_value(ConstValueRef value) noexcept {
    ValueType const type = value.type();
    return type == ValueType::UInt32 || (type == ValueType::Int && value.get_int32() >= 0);
}

}  // namespace OrvixSrv
