#include "OrvixSrv/raw/node_convert.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/record_names.h"
#include "OrvixSrv/raw/text_forms.h"
#include "node/node_forms.h"

namespace OrvixSrv::Detail {

namespace {

// An Int converted to a Timespan counts milliseconds; the Timespan itself counts nanoseconds.
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
// Beyond this magnitude not every integer has a double, so a conversion to Double could change the value.
constexpr uint64_t kDoubleExactLimit = uint64_t{1} << 53;
// A base64 text of exactly eight bytes (one padding character) carries a 64-bit integer.
constexpr std::size_t kBase64Int64Length = 12;

// The node's content is stored the way its type code says; conversions read payload fields directly only
// after this test.
bool holds(ValueNode const* node, uint8_t code) noexcept {
    return node->type_code == code && node->storage == storage_of_code(code);
}

bool holds_text(ValueNode const* node) noexcept {
    return (node->type_code == kCodeString || node->type_code == kCodeAny) && node->storage == StorageKind::Bytes;
}

// The reported type of a member, or Null when there is none.
uint8_t member_code(ValueNode const* member) noexcept {
    return member == nullptr ? static_cast<uint8_t>(kCodeNull) : reported_code(member);
}

std::string_view member_text(ValueNode const* member) noexcept {
    if (member == nullptr) return {};
    return value_get_text(member);
}

// Replaces the node's content with `fresh` (a root node that the caller gives up).
void replace_node(ValueNode* node, ValueNode* fresh) noexcept {
    value_drop(node);
    node_move(node, fresh);
}

// ---- Numbers

// An integer source as sign and magnitude, so that one range test serves signed and unsigned sources alike.
struct Integer {
    bool negative;
    uint64_t magnitude;
};

Integer integer_of(int64_t value) noexcept {
    if (value < 0) return {true, 0 - static_cast<uint64_t>(value)};
    return {false, static_cast<uint64_t>(value)};
}

// Modular conversion: the magnitude of INT64_MIN comes back as INT64_MIN.
int64_t signed_value(Integer value) noexcept {
    return value.negative ? static_cast<int64_t>(0 - value.magnitude) : static_cast<int64_t>(value.magnitude);
}

bool fits_signed(Integer value, uint64_t max_positive) noexcept {
    return value.negative ? value.magnitude <= max_positive + 1 : value.magnitude <= max_positive;
}

// Int, Int64, UInt64 and UInt32 to an integer or Double target: the value is kept or the conversion fails.
// Timespan is not handled here, its rule depends on the source type.
bool store_integer(ValueNode* node, Integer value, uint8_t target) noexcept {
    switch (target) {
    case kCodeInt:
        if (!fits_signed(value, INT32_MAX)) return false;
        return value_set_int32(node, static_cast<int32_t>(signed_value(value)));
    case kCodeInt64:
        if (!fits_signed(value, INT64_MAX)) return false;
        return value_set_int64(node, signed_value(value));
    case kCodeUInt64:
        if (value.negative) return false;
        return value_set_uint64(node, value.magnitude);
    case kCodeUInt32:
        if (value.negative || value.magnitude > UINT32_MAX) return false;
        return value_set_uint32(node, static_cast<uint32_t>(value.magnitude));
    case kCodeDouble: {
        if (value.magnitude > kDoubleExactLimit) return false;
        double const magnitude = static_cast<double>(value.magnitude);
        return value_set_double(node, value.negative ? -magnitude : magnitude);
    }
    default: return false;
    }
}

bool from_double(ValueNode* node, double value, uint8_t target) noexcept {
    switch (target) {
    case kCodeInt: {
        int32_t out = 0;
        return double_to_integer(value, out) && value_set_int32(node, out);
    }
    case kCodeDouble: return value_set_double(node, value);
    case kCodeInt64: {
        int64_t out = 0;
        return double_to_integer(value, out) && value_set_int64(node, out);
    }
    case kCodeUInt64: {
        uint64_t out = 0;
        return double_to_integer(value, out) && value_set_uint64(node, out);
    }
    case kCodeUInt32: {
        uint32_t out = 0;
        return double_to_integer(value, out) && value_set_uint32(node, out);
    }
    case kCodeTimespan: {
        double const product = std::trunc(value * static_cast<double>(kNanosecondsPerMillisecond));
        // 2^63 is exact as a double; the lower bound -2^63 itself fits.
        if (!std::isfinite(product) || product < -9223372036854775808.0 || product >= 9223372036854775808.0) {
            return false;
        }
        return value_set_timespan(node, static_cast<int64_t>(product));
    }
    default: return false;
    }
}

// A base64 text of exactly eight bytes, read as a little-endian 64-bit pattern.
bool base64_int64(std::string_view text, uint64_t& out) {
    if (text.size() != kBase64Int64Length) return false;
    std::vector<uint8_t> bytes;
    if (!base64_decode(text, bytes) || bytes.size() != 8) return false;
    out = 0;
    for (std::size_t i = 8; i-- > 0;) out = (out << 8) | bytes[i];
    return true;
}

bool from_text(ValueNode* node, std::string_view text, uint8_t target) {
    switch (target) {
    case kCodeInt: {
        int32_t out = 0;
        if (integer_from_text(text, out)) return value_set_int32(node, out);
        // A text with a decimal point asked to become an Int is taken as the number it spells, so the
        // node becomes a Double rather than the conversion failing.
        double real = 0.0;
        if (text.find('.') == std::string_view::npos || !double_from_text(text, real) || !std::isfinite(real)) {
            return false;
        }
        return value_set_double(node, real);
    }
    case kCodeDouble: {
        double out = 0.0;
        return double_from_text(text, out) && value_set_double(node, out);
    }
    case kCodeInt64: {
        uint64_t bits = 0;
        if (base64_int64(text, bits)) return value_set_int64(node, static_cast<int64_t>(bits));
        int64_t out = 0;
        return integer_from_text(text, out) && value_set_int64(node, out);
    }
    case kCodeUInt64: {
        uint64_t out = 0;
        if (base64_int64(text, out)) return value_set_uint64(node, out);
        return integer_from_text(text, out) && value_set_uint64(node, out);
    }
    case kCodeUInt32: {
        uint32_t out = 0;
        return integer_from_text(text, out) && value_set_uint32(node, out);
    }
    case kCodeTimespan: {
        int64_t out = 0;
        return timespan_from_text(text, out) && value_set_timespan(node, out);
    }
    default: return false;
    }
}

// The numeric targets choose by the source's type code, ignoring the any flag, so that a marked number
// converts as the number it holds.
bool convert_to_number(ValueNode* node, uint8_t target) {
    switch (node->type_code) {
    case kCodeInt:
        if (!holds(node, kCodeInt)) return false;
        if (target == kCodeTimespan) {
            return value_set_timespan(node, int64_t{node->i32} * kNanosecondsPerMillisecond);
        }
        return store_integer(node, integer_of(node->i32), target);
    case kCodeInt64:
        if (!holds(node, kCodeInt64)) return false;
        if (target == kCodeTimespan) return value_set_timespan(node, node->i64);
        return store_integer(node, integer_of(node->i64), target);
    case kCodeUInt64:
        if (!holds(node, kCodeUInt64) || target == kCodeTimespan) return false;
        return store_integer(node, {false, node->u64}, target);
    case kCodeUInt32:
        if (!holds(node, kCodeUInt32) || target == kCodeTimespan) return false;
        return store_integer(node, {false, node->u32}, target);
    case kCodeDouble:
        if (!holds(node, kCodeDouble)) return false;
        return from_double(node, node->dbl, target);
    case kCodeString:
    case kCodeAny:
        if (!holds_text(node)) return false;
        return from_text(node, value_get_text(node), target);
    default: return false;
    }
}

// ---- Texts

// The String form of a node by its reported type r (never String itself); false for containers and records.
bool text_form(ValueNode const* node, uint8_t r, std::string& out) {
    switch (r) {
    case kCodeNull: out.clear(); return true;
    case kCodeBool: out = value_get_bool(node) ? "true" : "false"; return true;
    case kCodeInt: out = integer_to_text(value_get_int32(node)).view(); return true;
    case kCodeInt64: out = integer_to_text(value_get_int64(node)).view(); return true;
    case kCodeUInt64: out = integer_to_text(value_get_uint64(node)).view(); return true;
    case kCodeUInt32: out = integer_to_text(value_get_uint32(node)).view(); return true;
    case kCodeDouble: out = double_to_text(value_get_double(node)); return true;
    case kCodeBinary:
        if (!holds(node, kCodeBinary)) return false;
        out.clear();
        base64_encode(node->bytes.data, node->bytes.length, out);
        return true;
    case kCodeDateTime: out = datetime_to_text(value_get_count(node)).view(); return true;
    case kCodeTimespan: out = timespan_to_text(value_get_count(node)).view(); return true;
    case kCodeAny:
        // A marked node that is not a text has no text form: it becomes the empty text.
        out = value_get_text(node);
        return true;
    default: return false;
    }
}

bool convert_to_string(ValueNode* node, uint8_t r) {
    // The text is built apart from the node: the setter releases the payload it may have been read from.
    std::string text;
    if (!text_form(node, r, text)) return false;
    return value_set_string(node, text.data(), text.size());
}

bool is_true_text(std::string_view text) noexcept {
    if (text.size() != 4) return false;
    char const* const kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

bool convert_to_bool(ValueNode* node, uint8_t r) {
    if (r != kCodeString && r != kCodeAny) return false;
    // A marked Bool keeps its value; reading it as a (missing) text would turn true into false.
    if (r == kCodeAny && holds(node, kCodeBool)) return value_set_bool(node, node->boolean != 0);
    return value_set_bool(node, is_true_text(value_get_text(node)));
}

bool convert_to_binary(ValueNode* node, uint8_t r) {
    if (r != kCodeString && r != kCodeAny) return false;
    // A marked Binary keeps its bytes; reading it as a (missing) text would empty it.
    if (r == kCodeAny && holds(node, kCodeBinary)) {
        node->any = 0;
        return true;
    }
    std::string_view const text = value_get_text(node);
    if (text.empty()) return value_set_binary(node, nullptr, 0);
    std::vector<uint8_t> bytes;
    if (!base64_decode(text, bytes)) return false;
    return value_set_binary(node, bytes.data(), bytes.size());
}

bool convert_to_datetime(ValueNode* node, uint8_t r) {
    if ((r != kCodeString && r != kCodeAny) || !holds_text(node)) return false;
    int64_t nanoseconds = 0;
    return datetime_from_text(value_get_text(node), nanoseconds) && value_set_datetime(node, nanoseconds);
}

// ---- Records to maps

void put_text(ValueNode* map, std::string_view name, RecordText const& text) noexcept {
    value_set_string(map_emplace(map, name), text.data, text.length == 0 ? 0 : text.length - 1);
}

void put_copy(ValueNode* map, std::string_view name, ValueNode const* value) noexcept {
    ValueNode* member = map_emplace(map, name);
    if (member != nullptr) value_clone(member, value);
}

// A time of 0 means "not yet" for an alarm's clear and confirm times; the map form leaves them Null.
void put_optional_time(ValueNode* map, std::string_view name, int64_t time) noexcept {
    ValueNode* member = map_emplace(map, name);
    if (time != 0) value_set_datetime(member, time);
}

void message_form(MessageRecord const* rec, ValueNode* map) noexcept {
    put_text(map, kMemberDomain, rec->domain);
    put_text(map, kMemberName, rec->name);
    put_copy(map, kMemberParams, &rec->params);
    value_set_int32(map_emplace(map, kMemberSeverity), rec->severity);
    value_set_datetime(map_emplace(map, kMemberTimeRaised), rec->time_raised);
}

void alarm_form(AlarmRecord const* rec, ValueNode* map) noexcept {
    value_set_int32(map_emplace(map, kMemberAlarmState), rec->alarm_state);
    value_set_int32(map_emplace(map, kMemberConfirmationState), rec->confirmation_state);
    put_text(map, kMemberDomain, rec->domain);
    value_set_int32(map_emplace(map, kMemberId), rec->id);
    value_set_bool(map_emplace(map, kMemberIsActive), rec->active != 0);
    put_text(map, kMemberName, rec->name);
    put_copy(map, kMemberParams, &rec->params);
    value_set_int32(map_emplace(map, kMemberSeverity), rec->severity);
    put_optional_time(map, kMemberTimeCleared, rec->time_cleared);
    put_optional_time(map, kMemberTimeConfirmed, rec->time_confirmed);
    value_set_datetime(map_emplace(map, kMemberTimeRaised), rec->time_raised);
}

void event_form(EventRecord const* rec, ValueNode* map) noexcept {
    put_text(map, kMemberDomain, rec->domain);
    if (rec->flags != 0) value_set_int32(map_emplace(map, kMemberFlags), rec->flags);
    put_text(map, kMemberName, rec->name);
    uint8_t const payload_code = reported_code(&rec->payload);
    if (payload_code != kCodeNull) {
        put_copy(map, kMemberPayload, &rec->payload);
        int32_t const type = payload_code == kCodeMessage ? kPayloadMessage
                             : payload_code == kCodeAlarm ? kPayloadAlarm
                                                          : kPayloadOther;
        value_set_int32(map_emplace(map, kMemberPayloadType), type);
    }
    // The map form carries only the session's id; the other session members stay with the server.
    ValueNode const* session = &rec->session;
    if (is_map_node(session)) {
        std::string_view const id = member_text(map_lookup(session, kMemberId));
        if (!id.empty()) value_set_string(map_emplace(map, kMemberSessionId), id.data(), id.size());
    }
    value_set_datetime(map_emplace(map, kMemberTimeReceived), rec->time_received);
}

bool record_to_map(ValueNode* node, uint8_t r, uint8_t target) {
    if (!holds(node, r)) return false;
    ValueNode map;
    node_init(&map);
    value_set_type(&map, code_to_value_type(target));
    switch (r) {
    case kCodeMessage: message_form(node->message, &map); break;
    case kCodeAlarm: alarm_form(node->alarm, &map); break;
    case kCodeEvent: event_form(node->event, &map); break;
    default: value_drop(&map); return false;
    }
    replace_node(node, &map);
    return true;
}

// ---- Maps to records

// A record text takes the member's stored bytes; record_text_assign stores a text holding a NUL as the
// empty text, and a member that holds no text gives the empty text as well.
void assign_text(RecordText* text, ValueNode const* member) noexcept {
    record_text_release(text);
    if (member == nullptr || !holds_text(member) || member->bytes.length == 0) return;
    record_text_assign(text, reinterpret_cast<char const*>(member->bytes.data), member->bytes.length - 1);
}

int64_t member_time(ValueNode const* map, std::string_view name) noexcept {
    ValueNode const* member = map_lookup(map, name);
    if (member == nullptr) return 0;
    if (reported_code(member) == kCodeDateTime) return value_get_count(member);
    int64_t nanoseconds = 0;
    if (holds_text(member) && datetime_from_text(value_get_text(member), nanoseconds)) return nanoseconds;
    return 0;
}

void assign_params(ValueNode* params, ValueNode const* member) noexcept {
    if (member == nullptr || !is_map_code(reported_code(member))) return;  // the record's empty Map stays
    value_drop(params);
    value_clone(params, member);
}

int32_t member_int32(ValueNode const* map, std::string_view name, int32_t absent) noexcept {
    ValueNode const* member = map_lookup(map, name);
    return member == nullptr ? absent : value_get_int32(member);
}

// Only integer types carry a socket id; anything else, or a value out of range, gives 0.
uint32_t socket_id(ValueNode const* member) noexcept {
    switch (member_code(member)) {
    case kCodeInt:
    case kCodeInt64:
    case kCodeUInt64:
    case kCodeUInt32: return value_get_uint32(member);
    default: return 0;
    }
}

// The session Struct of an event built from a map: a "session" map when there is one, else the bare
// "sessionId" text.
void build_session(ValueNode* session, ValueNode const* map) noexcept {
    std::string_view id;
    std::string_view user;
    std::string_view locale;
    uint32_t socket = 0;
    int32_t endpoint = 0;
    ValueNode const* source = map_lookup(map, kMemberSession);
    if (source != nullptr && is_map_code(reported_code(source))) {
        id = member_text(map_lookup(source, kMemberId));
        user = member_text(map_lookup(source, kMemberUser));
        locale = member_text(map_lookup(source, kMemberLocale));
        socket = socket_id(map_lookup(source, kMemberSocketId));
        endpoint = member_int32(source, kMemberEndpointInfo, 0);
    } else {
        id = member_text(map_lookup(map, kMemberSessionId));
    }
    if (locale.empty()) locale = kDefaultLocale;
    value_set_int32(map_emplace(session, kMemberEndpointInfo), endpoint);
    value_set_string(map_emplace(session, kMemberId), id.data(), id.size());
    value_set_string(map_emplace(session, kMemberLocale), locale.data(), locale.size());
    value_set_uint32(map_emplace(session, kMemberSocketId), socket);
    value_set_string(map_emplace(session, kMemberUser), user.data(), user.size());
}

bool map_to_message(ValueNode* node) noexcept {
    ValueNode const* name = map_lookup(node, kMemberName);
    ValueNode const* domain = map_lookup(node, kMemberDomain);
    ValueNode const* severity = map_lookup(node, kMemberSeverity);
    if (name == nullptr || domain == nullptr || severity == nullptr) return false;
    ValueNode out;
    node_init(&out);
    value_set_type(&out, ValueType::Message);
    MessageRecord* rec = out.message;
    assign_text(&rec->name, name);
    assign_text(&rec->domain, domain);
    rec->severity = value_get_int32(severity);
    rec->time_raised = member_time(node, kMemberTimeRaised);
    assign_params(&rec->params, map_lookup(node, kMemberParams));
    replace_node(node, &out);
    return true;
}

bool map_to_alarm(ValueNode* node) noexcept {
    ValueNode const* name = map_lookup(node, kMemberName);
    ValueNode const* domain = map_lookup(node, kMemberDomain);
    ValueNode const* confirmation = map_lookup(node, kMemberConfirmationState);
    if (name == nullptr || domain == nullptr || confirmation == nullptr) return false;
    ValueNode out;
    node_init(&out);
    value_set_type(&out, ValueType::Alarm);
    AlarmRecord* rec = out.alarm;
    assign_text(&rec->name, name);
    assign_text(&rec->domain, domain);
    rec->id = member_int32(node, kMemberId, 0);
    rec->alarm_state = member_int32(node, kMemberAlarmState, 0);
    rec->confirmation_state = value_get_int32(confirmation);
    rec->severity = member_int32(node, kMemberSeverity, 1);
    rec->time_raised = member_time(node, kMemberTimeRaised);
    rec->time_cleared = member_time(node, kMemberTimeCleared);
    rec->time_confirmed = member_time(node, kMemberTimeConfirmed);
    ValueNode const* active = map_lookup(node, kMemberIsActive);
    if (active == nullptr) {
        rec->active = 1;
    } else {
        rec->active = reported_code(active) == kCodeBool && value_get_bool(active) ? 1 : 0;
    }
    assign_params(&rec->params, map_lookup(node, kMemberParams));
    replace_node(node, &out);
    return true;
}

bool map_to_event(ValueNode* node) {
    ValueNode const* name = map_lookup(node, kMemberName);
    ValueNode const* domain = map_lookup(node, kMemberDomain);
    if (name == nullptr || domain == nullptr) return false;
    ValueNode const* payload = map_lookup(node, kMemberPayload);
    ValueNode const* payload_type = map_lookup(node, kMemberPayloadType);
    if ((payload == nullptr) != (payload_type == nullptr)) return false;
    ValueNode out;
    node_init(&out);
    value_set_type(&out, ValueType::Event);
    EventRecord* rec = out.event;
    if (payload != nullptr) {
        value_clone(&rec->payload, payload);
        int32_t const type = value_get_int32(payload_type);
        bool converted = true;
        if (type == kPayloadMessage) converted = value_convert(&rec->payload, ValueType::Message);
        if (type == kPayloadAlarm) converted = value_convert(&rec->payload, ValueType::Alarm);
        if (!converted) {
            value_drop(&out);
            return false;
        }
    }
    assign_text(&rec->name, name);
    assign_text(&rec->domain, domain);
    rec->time_received = member_time(node, kMemberTimeReceived);
    build_session(event_session_node(&out), node);
    replace_node(node, &out);
    return true;
}

// ---- Targets

bool convert_to_map_form(ValueNode* node, uint8_t r, uint8_t target) {
    switch (r) {
    case kCodeMessage:
    case kCodeAlarm:
    case kCodeEvent: return record_to_map(node, r, target);
    default: break;
    }
    if (node->storage != StorageKind::Map || !is_map_code(node->type_code)) return false;
    bool const accepted = target == kCodeMap ? r == kCodeStruct || r == kCodeAny
                                             : (r == kCodeMap && node->map.count != 0) || r == kCodeAny;
    if (!accepted) return false;
    node->type_code = target;
    node->any = 0;
    return true;
}

bool convert(ValueNode* node, uint8_t r, uint8_t target) {
    switch (target) {
    case kCodeNull: value_drop(node); return true;
    case kCodeBool: return convert_to_bool(node, r);
    case kCodeString: return convert_to_string(node, r);
    case kCodeVector:
        if (r != kCodeAny || !holds(node, kCodeVector)) return false;
        node->any = 0;
        return true;
    case kCodeMap:
    case kCodeStruct: return convert_to_map_form(node, r, target);
    case kCodeBinary: return convert_to_binary(node, r);
    case kCodeDateTime: return convert_to_datetime(node, r);
    case kCodeInt:
    case kCodeDouble:
    case kCodeInt64:
    case kCodeTimespan:
    case kCodeUInt64:
    case kCodeUInt32: return convert_to_number(node, target);
    case kCodeMessage: return is_map_node(node) && map_to_message(node);
    case kCodeAlarm: return is_map_node(node) && map_to_alarm(node);
    case kCodeEvent: return is_map_node(node) && map_to_event(node);
    case kCodeAny:
        if (r != kCodeString && !convert_to_string(node, r)) return false;
        return value_set_type(node, ValueType::Any);
    default: return false;
    }
}

}  // namespace

bool value_convert(ValueNode* node, ValueType target) noexcept {
    if (node == nullptr) return false;
    uint8_t code = 0;
    if (!value_type_to_code(target, code)) return false;
    uint8_t const r = reported_code(node);
    if (code == r) return true;
    return convert(node, r, code);
}

}  // namespace OrvixSrv::Detail
