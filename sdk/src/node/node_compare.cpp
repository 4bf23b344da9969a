#include "OrvixSrv/raw/node_compare.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/record_names.h"
#include "node/node_forms.h"

// Comparison runs on every change check and every sort, so it reads the node fields itself instead of
// going through the readers, allocates nothing and returns at the first difference. Recursion is bounded
// by kCompareDepthLimit: every path that descends into a container or a record adds one to the depth and
// tests it before going further.

namespace OrvixSrv::Detail {

namespace {

// A node is read as a type only when its type code and its storage kind both say so; any other node reads
// as that type's zero or empty value. The any flag plays no part: the caller has already chosen the type.
bool holds(ValueNode const* node, uint8_t code, StorageKind storage) noexcept {
    return node->type_code == code && node->storage == storage;
}

template <class T>
int three_way(T a, T b) noexcept {
    return a < b ? -1 : (b < a ? 1 : 0);
}

bool is_numeric_code(uint8_t code) noexcept {
    return code == kCodeInt || code == kCodeDouble || code == kCodeInt64 || code == kCodeUInt64 || code == kCodeUInt32;
}

bool holds_map(ValueNode const* node) noexcept {
    return is_map_code(node->type_code) && node->storage == StorageKind::Map;
}

bool holds_vector(ValueNode const* node) noexcept { return holds(node, kCodeVector, StorageKind::Vector); }

// A marked text (code 17) is a text like any String. Only the bytes before the first NUL count.
std::string_view text_of(ValueNode const* node) noexcept {
    if ((node->type_code != kCodeString && node->type_code != kCodeAny) || node->storage != StorageKind::Bytes ||
        node->bytes.length == 0) {
        return {};
    }
    char const* data = reinterpret_cast<char const*>(node->bytes.data);
    std::size_t const stored = static_cast<std::size_t>(node->bytes.length - 1);
    void const* nul = std::memchr(data, '\0', stored);
    return {data, nul != nullptr ? static_cast<std::size_t>(static_cast<char const*>(nul) - data) : stored};
}

std::string_view binary_bytes_of(ValueNode const* node) noexcept {
    if (!holds(node, kCodeBinary, StorageKind::Bytes) || node->bytes.length == 0) return {};
    return {reinterpret_cast<char const*>(node->bytes.data), static_cast<std::size_t>(node->bytes.length)};
}

std::string_view record_text(RecordText const& text) noexcept {
    return {text.data, text.length == 0 ? 0 : static_cast<std::size_t>(text.length - 1)};
}

// IEEE 754 total order as a signed integer key: negative NaNs, -inf ... -0, +0 ... +inf, positive NaNs.
// Flipping every bit but the sign of a negative double turns its bit pattern into an ascending key.
int64_t total_order_key(double value) noexcept {
    int64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits < 0 ? bits ^ INT64_MAX : bits;
}

int compare_doubles(double a, double b) noexcept {
    if (!std::isnan(a) && !std::isnan(b)) return three_way(a, b);
    return three_way(total_order_key(a), total_order_key(b));
}

double numeric_as_double(ValueNode const* node) noexcept {
    switch (node->type_code) {
    case kCodeDouble: return node->storage == StorageKind::Double ? node->dbl : 0.0;
    case kCodeInt: return node->storage == StorageKind::Int32 ? static_cast<double>(node->i32) : 0.0;
    case kCodeInt64: return node->storage == StorageKind::Int64 ? static_cast<double>(node->i64) : 0.0;
    case kCodeUInt64: return node->storage == StorageKind::UInt64 ? static_cast<double>(node->u64) : 0.0;
    case kCodeUInt32: return node->storage == StorageKind::UInt32 ? static_cast<double>(node->u32) : 0.0;
    default: return 0.0;
    }
}

// An integer as its 64-bit pattern and a sign, so that the Int64 -1 and the UInt64 2^64 - 1, which share
// their bits, stay apart.
struct SignedBits {
    uint64_t bits = 0;
    bool negative = false;
    bool operator==(SignedBits const&) const noexcept = default;
};

SignedBits signed_bits(int64_t value) noexcept { return {static_cast<uint64_t>(value), value < 0}; }

SignedBits integer_of(ValueNode const* node) noexcept {
    switch (node->type_code) {
    case kCodeInt: return node->storage == StorageKind::Int32 ? signed_bits(node->i32) : SignedBits{};
    case kCodeInt64: return node->storage == StorageKind::Int64 ? signed_bits(node->i64) : SignedBits{};
    case kCodeUInt64: return node->storage == StorageKind::UInt64 ? SignedBits{node->u64, false} : SignedBits{};
    case kCodeUInt32: return node->storage == StorageKind::UInt32 ? SignedBits{node->u32, false} : SignedBits{};
    default: return {};
    }
}

// Children are matched by their type codes, not by their reported types: an Any-marked Int element is
// still compared as an Int. Map and Struct children count as one type, numbers of different types meet in
// value_numeric_equals.
bool children_equal(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    uint8_t const h = left->type_code;
    uint8_t const l = right->type_code;
    if (h == l || (is_map_code(h) && is_map_code(l))) {
        return value_compare(left, right, code_to_value_type(h), depth + 1) == 0;
    }
    return is_numeric_code(h) && is_numeric_code(l) && value_numeric_equals(left, right);
}

int compare_vectors(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    bool const both = holds_vector(left) && holds_vector(right);
    uint64_t const left_count = holds_vector(left) ? left->vec.count : 0;
    uint64_t const right_count = holds_vector(right) ? right->vec.count : 0;
    if (left_count != right_count) return left_count < right_count ? -1 : 1;
    if (!both) return 1;
    if (left_count == 0) return 0;
    if (depth >= kCompareDepthLimit) return 1;
    for (uint64_t i = 0; i < left_count; ++i) {
        if (!children_equal(&left->vec.elements[i], &right->vec.elements[i], depth)) return 1;
    }
    return 0;
}

// Both member arrays are sorted by name, so equal maps hold the same names at the same positions.
int compare_maps(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    uint64_t const left_count = holds_map(left) ? left->map.count : 0;
    uint64_t const right_count = holds_map(right) ? right->map.count : 0;
    if (left_count != right_count) return left_count < right_count ? -1 : 1;
    if (!holds_map(right)) return 1;
    if (left_count == 0) return 0;
    if (depth >= kCompareDepthLimit) return 1;
    for (uint64_t i = 0; i < left_count; ++i) {
        MapMember const* a = left->map.members[i];
        MapMember const* b = right->map.members[i];
        if (key_text(a->key) != key_text(b->key)) return 1;
        if (!children_equal(&a->value, &b->value, depth)) return 1;
    }
    return 0;
}

bool messages_equal(MessageRecord const& a, MessageRecord const& b, uint32_t depth) noexcept {
    return depth < kCompareDepthLimit && a.time_raised == b.time_raised && a.severity == b.severity &&
           record_text(a.name) == record_text(b.name) && record_text(a.domain) == record_text(b.domain) &&
           children_equal(&a.params, &b.params, depth);
}

bool alarms_equal(AlarmRecord const& a, AlarmRecord const& b, uint32_t depth) noexcept {
    return depth < kCompareDepthLimit && a.id == b.id && a.severity == b.severity && a.time_raised == b.time_raised &&
           a.time_cleared == b.time_cleared && a.time_confirmed == b.time_confirmed && a.alarm_state == b.alarm_state &&
           a.confirmation_state == b.confirmation_state && a.active == b.active &&
           record_text(a.name) == record_text(b.name) && record_text(a.domain) == record_text(b.domain) &&
           children_equal(&a.params, &b.params, depth);
}

// Session members are read leniently: a session written by an older peer or by hand may hold a member of
// another integer type, or miss it; a missing or unreadable member reads as empty or 0, and a session that
// is not a map reads as all members empty.
std::string_view session_text(ValueNode const* session, std::string_view name) noexcept {
    ValueNode const* member = map_get(session, name);
    return member != nullptr ? text_of(member) : std::string_view{};
}

uint32_t session_socket_id(ValueNode const* session) noexcept {
    ValueNode const* m = map_get(session, kMemberSocketId);
    if (m == nullptr) return 0;
    if (holds(m, kCodeInt, StorageKind::Int32)) return m->i32 >= 0 ? static_cast<uint32_t>(m->i32) : 0;
    if (holds(m, kCodeInt64, StorageKind::Int64)) {
        return m->i64 >= 0 && m->i64 <= INT64_C(0xFFFFFFFF) ? static_cast<uint32_t>(m->i64) : 0;
    }
    if (holds(m, kCodeUInt64, StorageKind::UInt64)) return m->u64 <= UINT32_MAX ? static_cast<uint32_t>(m->u64) : 0;
    if (holds(m, kCodeUInt32, StorageKind::UInt32)) return m->u32;
    return 0;
}

SignedBits session_endpoint_info(ValueNode const* session) noexcept {
    ValueNode const* m = map_get(session, kMemberEndpointInfo);
    if (m == nullptr) return {};
    if (holds(m, kCodeInt, StorageKind::Int32)) return signed_bits(m->i32);
    if (m->storage == StorageKind::Int64 &&
        (m->type_code == kCodeInt64 || m->type_code == kCodeDateTime || m->type_code == kCodeTimespan)) {
        return signed_bits(m->i64);
    }
    if (holds(m, kCodeUInt64, StorageKind::UInt64)) return {m->u64, false};
    if (holds(m, kCodeUInt32, StorageKind::UInt32)) return {m->u32, false};
    return {};
}

bool sessions_equal(ValueNode const* a, ValueNode const* b) noexcept {
    return session_text(a, kMemberId) == session_text(b, kMemberId) &&
           session_text(a, kMemberUser) == session_text(b, kMemberUser) &&
           session_text(a, kMemberLocale) == session_text(b, kMemberLocale) &&
           session_socket_id(a) == session_socket_id(b) && session_endpoint_info(a) == session_endpoint_info(b);
}

bool events_equal(EventRecord const& a, EventRecord const& b, uint32_t depth) noexcept {
    return a.time_received == b.time_received && record_text(a.name) == record_text(b.name) &&
           record_text(a.domain) == record_text(b.domain) && depth < kCompareDepthLimit && a.flags == b.flags &&
           children_equal(&a.payload, &b.payload, depth) && sessions_equal(&a.session, &b.session);
}

// Records sort with the most important first; two different records that tie on the deciding field are
// merely different (1 both ways).
int compare_messages(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    if (!holds(left, kCodeMessage, StorageKind::MessageRecord) ||
        !holds(right, kCodeMessage, StorageKind::MessageRecord)) {
        return 0;
    }
    MessageRecord const& a = *left->message;
    MessageRecord const& b = *right->message;
    if (messages_equal(a, b, depth)) return 0;
    return a.severity > b.severity ? -1 : 1;
}

int compare_alarms(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    if (!holds(left, kCodeAlarm, StorageKind::AlarmRecord) || !holds(right, kCodeAlarm, StorageKind::AlarmRecord)) {
        return 0;
    }
    AlarmRecord const& a = *left->alarm;
    AlarmRecord const& b = *right->alarm;
    if (alarms_equal(a, b, depth)) return 0;
    return a.severity > b.severity ? -1 : 1;
}

int compare_events(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    if (!holds(left, kCodeEvent, StorageKind::EventRecord) || !holds(right, kCodeEvent, StorageKind::EventRecord)) {
        return 0;
    }
    EventRecord const& a = *left->event;
    EventRecord const& b = *right->event;
    if (events_equal(a, b, depth)) return 0;
    return a.time_received > b.time_received ? -1 : 1;
}

template <class T>
int compare_field(ValueNode const* left, ValueNode const* right, uint8_t code, StorageKind storage,
                  T ValueNode::*field) noexcept {
    T const a = holds(left, code, storage) ? left->*field : T{};
    T const b = holds(right, code, storage) ? right->*field : T{};
    return three_way(a, b);
}

}  // namespace

bool value_numeric_equals(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return false;
    if (!is_numeric_code(left->type_code) || !is_numeric_code(right->type_code)) return false;
    if (left->type_code == kCodeDouble || right->type_code == kCodeDouble) {
        double const a = numeric_as_double(left);
        double const b = numeric_as_double(right);
        if (!std::isnan(a) && !std::isnan(b)) return a == b;
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    return integer_of(left) == integer_of(right);
}

int value_compare(ValueNode const* left, ValueNode const* right, ValueType type, uint32_t depth) noexcept {
    if (left == nullptr || right == nullptr) return left == right ? 0 : 1;
    switch (type) {
    case ValueType::Null: return 0;
    case ValueType::Bool:
        return three_way(holds(left, kCodeBool, StorageKind::Bool) && left->boolean != 0,
                         holds(right, kCodeBool, StorageKind::Bool) && right->boolean != 0);
    case ValueType::Int: return compare_field(left, right, kCodeInt, StorageKind::Int32, &ValueNode::i32);
    case ValueType::Double: {
        double const a = holds(left, kCodeDouble, StorageKind::Double) ? left->dbl : 0.0;
        double const b = holds(right, kCodeDouble, StorageKind::Double) ? right->dbl : 0.0;
        return compare_doubles(a, b);
    }
    case ValueType::String:
    case ValueType::Any: return key_compare(text_of(left), text_of(right));
    case ValueType::Binary: {
        std::string_view const a = binary_bytes_of(left);
        std::string_view const b = binary_bytes_of(right);
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return key_compare(a, b);
    }
    case ValueType::Int64: return compare_field(left, right, kCodeInt64, StorageKind::Int64, &ValueNode::i64);
    case ValueType::DateTime: return compare_field(left, right, kCodeDateTime, StorageKind::Int64, &ValueNode::i64);
    case ValueType::Timespan: return compare_field(left, right, kCodeTimespan, StorageKind::Int64, &ValueNode::i64);
    case ValueType::UInt64: return compare_field(left, right, kCodeUInt64, StorageKind::UInt64, &ValueNode::u64);
    case ValueType::UInt32: return compare_field(left, right, kCodeUInt32, StorageKind::UInt32, &ValueNode::u32);
    case ValueType::Vector: return compare_vectors(left, right, depth);
    case ValueType::Map:
    case ValueType::Struct: return compare_maps(left, right, depth);
    case ValueType::Event: return compare_events(left, right, depth);
    case ValueType::Message: return compare_messages(left, right, depth);
    case ValueType::Alarm: return compare_alarms(left, right, depth);
    }
    // A number that is no type has nothing to compare by.
    return 1;
}

bool value_equals(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return left == right;
    uint8_t const a = reported_code(left);
    uint8_t const b = reported_code(right);
    if (a != b && !(is_map_code(a) && is_map_code(b))) return false;
    return value_compare(left, right, code_to_value_type(a), 0) == 0;
}

bool value_less(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return false;
    return value_compare(left, right, code_to_value_type(reported_code(left)), 0) == -1;
}

}  // namespace OrvixSrv::Detail
