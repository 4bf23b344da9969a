#include "node/node_compare.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "node/node_ops.h"

namespace OrvixSrv::Detail {

namespace {

// Reads of one type. A node is read only when its type code and storage kind both match; any other node
// reads as the zero or empty value of that type (the any flag is not consulted).
template <class T>
T scalar_of(ValueNode const* node, uint8_t code, StorageKind storage, T ValueNode::*field) noexcept {
    return node->type_code == code && node->storage == storage ? node->*field : T{};
}

std::string_view text_of(ValueNode const* node) noexcept {
    if ((node->type_code == kCodeString || node->type_code == kCodeAny) && node->storage == StorageKind::Bytes &&
        node->bytes.length != 0) {
        char const* data = reinterpret_cast<char const*>(node->bytes.data);
        std::size_t const n = node->bytes.length - 1;
        void const* nul = std::memchr(data, '\0', n);
        return {data, nul != nullptr ? static_cast<std::size_t>(static_cast<char const*>(nul) - data) : n};
    }
    return {};
}

bool is_map_storage(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Map && (node->type_code == kCodeMap || node->type_code == kCodeStruct);
}

bool is_vector_storage(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Vector && node->type_code == kCodeVector;
}

int order(bool less, bool greater) noexcept { return less ? -1 : (greater ? 1 : 0); }

template <class T>
int order_of(T a, T b) noexcept {
    return order(a < b, b < a);
}

int compare_bytes(std::string_view a, std::string_view b) noexcept { return key_compare(a, b); }

// IEEE 754 total order: negative NaNs, -inf ... +inf, positive NaNs; a NaN equals only its own bits.
int64_t total_order_key(double d) noexcept {
    int64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

int compare_doubles(double a, double b) noexcept {
    if (!std::isnan(a) && !std::isnan(b)) return order_of(a, b);
    return order_of(total_order_key(a), total_order_key(b));
}

bool is_numeric_code(uint8_t code) noexcept {
    return code == kCodeInt || code == kCodeDouble || code == kCodeInt64 || code == kCodeUInt64 ||
           code == kCodeUInt32;
}

bool children_equal(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    uint8_t const h = left->type_code;
    uint8_t const l = right->type_code;
    bool const both_maps = (h == kCodeMap || h == kCodeStruct) && (l == kCodeMap || l == kCodeStruct);
    if (both_maps || h == l) return value_compare(left, right, code_to_value_type(h), depth + 1) == 0;
    if (is_numeric_code(h) && is_numeric_code(l)) return value_numeric_equals(left, right);
    return false;
}

int compare_vectors(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    uint64_t const lc = is_vector_storage(left) ? left->vec.count : 0;
    uint64_t const rc = is_vector_storage(right) ? right->vec.count : 0;
    if (lc != rc) return lc < rc ? -1 : 1;
    if (!is_vector_storage(left) || !is_vector_storage(right)) return 1;
    if (lc == 0) return 0;
    if (depth >= kCompareDepthLimit) return 1;
    for (uint64_t i = 0; i < lc; ++i) {
        if (!children_equal(&left->vec.elements[i], &right->vec.elements[i], depth)) return 1;
    }
    return 0;
}

int compare_maps(ValueNode const* left, ValueNode const* right, uint32_t depth) noexcept {
    uint64_t const lc = is_map_storage(left) ? left->map.count : 0;
    uint64_t const rc = is_map_storage(right) ? right->map.count : 0;
    if (lc != rc) return lc < rc ? -1 : 1;
    if (!is_map_storage(left) || !is_map_storage(right)) return 1;
    for (uint64_t i = 0; i < lc; ++i) {
        if (depth > kCompareDepthLimit - 1) return 1;
        MapMember const* a = left->map.members[i];
        MapMember const* b = right->map.members[i];
        if (key_text(a->key) != key_text(b->key)) return 1;
        if (!children_equal(&a->value, &b->value, depth)) return 1;
    }
    return 0;
}

std::string_view record_text(RecordText const& text) noexcept {
    return {text.data, text.length == 0 ? 0 : static_cast<std::size_t>(text.length - 1)};
}

bool messages_equal(MessageRecord const* a, MessageRecord const* b, uint32_t depth) noexcept {
    if (depth > kCompareDepthLimit - 1) return false;
    return a->time_raised == b->time_raised && a->severity == b->severity &&
           record_text(a->name) == record_text(b->name) && record_text(a->domain) == record_text(b->domain) &&
           children_equal(&a->params, &b->params, depth);
}

bool alarms_equal(AlarmRecord const* a, AlarmRecord const* b, uint32_t depth) noexcept {
    if (depth >= kCompareDepthLimit) return false;
    return a->id == b->id && a->severity == b->severity && a->time_raised == b->time_raised &&
           a->time_cleared == b->time_cleared && a->time_confirmed == b->time_confirmed &&
           a->alarm_state == b->alarm_state && a->confirmation_state == b->confirmation_state &&
           a->active == b->active && record_text(a->name) == record_text(b->name) &&
           record_text(a->domain) == record_text(b->domain) && children_equal(&a->params, &b->params, depth);
}

// Session members as events compare them: a missing or mistyped member reads as empty or 0.
std::string_view session_text(ValueNode const* session, std::string_view name) noexcept {
    ValueNode const* member = map_get(session, name);
    return member != nullptr ? text_of(member) : std::string_view{};
}

uint32_t session_socket_id(ValueNode const* session) noexcept {
    ValueNode const* m = map_get(session, "socketId");
    if (m == nullptr) return 0;
    switch (m->storage) {
    case StorageKind::Int32:
        return m->type_code == kCodeInt && m->i32 >= 0 ? static_cast<uint32_t>(m->i32) : 0;
    case StorageKind::Int64:
        return m->type_code == kCodeInt64 && m->i64 >= 0 && m->i64 <= UINT32_MAX ? static_cast<uint32_t>(m->i64) : 0;
    case StorageKind::UInt64:
        return m->type_code == kCodeUInt64 && m->u64 <= UINT32_MAX ? static_cast<uint32_t>(m->u64) : 0;
    case StorageKind::UInt32:
        return m->type_code == kCodeUInt32 ? m->u32 : 0;
    default:
        return 0;
    }
}

struct SignedNumber {
    uint64_t bits;
    bool negative;
    bool operator==(SignedNumber const& other) const noexcept {
        return bits == other.bits && negative == other.negative;
    }
};

SignedNumber session_endpoint_info(ValueNode const* session) noexcept {
    ValueNode const* m = map_get(session, "endpointInfo");
    if (m == nullptr) return {0, false};
    switch (m->storage) {
    case StorageKind::Int32:
        if (m->type_code == kCodeInt) return {static_cast<uint64_t>(static_cast<int64_t>(m->i32)), m->i32 < 0};
        break;
    case StorageKind::Int64:
        if (m->type_code == kCodeInt64 || m->type_code == kCodeDateTime || m->type_code == kCodeTimespan) {
            return {static_cast<uint64_t>(m->i64), m->i64 < 0};
        }
        break;
    case StorageKind::UInt64:
        if (m->type_code == kCodeUInt64) return {m->u64, false};
        break;
    case StorageKind::UInt32:
        if (m->type_code == kCodeUInt32) return {m->u32, false};
        break;
    default:
        break;
    }
    return {0, false};
}

bool sessions_equal(ValueNode const* a, ValueNode const* b) noexcept {
    for (std::string_view const name : {std::string_view("id"), std::string_view("user"), std::string_view("locale")}) {
        if (session_text(a, name) != session_text(b, name)) return false;
    }
    return session_socket_id(a) == session_socket_id(b) && session_endpoint_info(a) == session_endpoint_info(b);
}

bool events_equal(EventRecord const* a, EventRecord const* b, uint32_t depth) noexcept {
    if (a->time_received != b->time_received || record_text(a->name) != record_text(b->name) ||
        record_text(a->domain) != record_text(b->domain)) {
        return false;
    }
    if (depth > kCompareDepthLimit - 1) return false;
    return children_equal(&a->payload, &b->payload, depth) && a->flags == b->flags &&
           sessions_equal(&a->session, &b->session);
}

bool is_record(ValueNode const* node, uint8_t code, StorageKind storage) noexcept {
    return node->type_code == code && node->storage == storage;
}

uint64_t numeric_pattern(ValueNode const* node, bool& negative) noexcept {
    negative = false;
    switch (node->storage) {
    case StorageKind::Int32:
        negative = node->i32 < 0;
        return static_cast<uint64_t>(static_cast<int64_t>(node->i32));
    case StorageKind::Int64:
        negative = node->i64 < 0;
        return static_cast<uint64_t>(node->i64);
    case StorageKind::UInt64:
        return node->u64;
    case StorageKind::UInt32:
        return node->u32;
    default:
        return 0;
    }
}

double numeric_double(ValueNode const* node) noexcept {
    switch (node->storage) {
    case StorageKind::Double: return node->dbl;
    case StorageKind::Int32: return static_cast<double>(node->i32);
    case StorageKind::Int64: return static_cast<double>(node->i64);
    case StorageKind::UInt64: return static_cast<double>(node->u64);
    case StorageKind::UInt32: return static_cast<double>(node->u32);
    default: return 0.0;
    }
}

}  // namespace

bool value_numeric_equals(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return false;
    if (!is_numeric_code(left->type_code) || !is_numeric_code(right->type_code)) return false;
    if (left->type_code == kCodeDouble || right->type_code == kCodeDouble) {
        double const a = numeric_double(left);
        double const b = numeric_double(right);
        if (!std::isnan(a) && !std::isnan(b)) return a == b;
        return std::memcmp(&a, &b, sizeof a) == 0;
    }
    bool left_negative = false;
    bool right_negative = false;
    uint64_t const a = numeric_pattern(left, left_negative);
    uint64_t const b = numeric_pattern(right, right_negative);
    return a == b && left_negative == right_negative;
}

int value_compare(ValueNode const* left, ValueNode const* right, ValueType type, uint32_t depth) noexcept {
    if (left == nullptr || right == nullptr) return left == right ? 0 : 1;
    switch (type) {
    case ValueType::Null:
        return 0;
    case ValueType::Bool:
        return order_of(scalar_of(left, kCodeBool, StorageKind::Bool, &ValueNode::boolean) != 0,
                        scalar_of(right, kCodeBool, StorageKind::Bool, &ValueNode::boolean) != 0);
    case ValueType::Int:
        return order_of(scalar_of(left, kCodeInt, StorageKind::Int32, &ValueNode::i32),
                        scalar_of(right, kCodeInt, StorageKind::Int32, &ValueNode::i32));
    case ValueType::Double:
        return compare_doubles(scalar_of(left, kCodeDouble, StorageKind::Double, &ValueNode::dbl),
                               scalar_of(right, kCodeDouble, StorageKind::Double, &ValueNode::dbl));
    case ValueType::String:
    case ValueType::Any:
        return compare_bytes(text_of(left), text_of(right));
    case ValueType::Binary: {
        auto bytes = [](ValueNode const* n) -> std::string_view {
            if (n->type_code != kCodeBinary || n->storage != StorageKind::Bytes || n->bytes.length == 0) return {};
            return {reinterpret_cast<char const*>(n->bytes.data), static_cast<std::size_t>(n->bytes.length)};
        };
        std::string_view const a = bytes(left);
        std::string_view const b = bytes(right);
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return compare_bytes(a, b);
    }
    case ValueType::Int64:
    case ValueType::DateTime:
    case ValueType::Timespan: {
        uint8_t code = 0;
        value_type_to_code(type, code);
        return order_of(scalar_of(left, code, StorageKind::Int64, &ValueNode::i64),
                        scalar_of(right, code, StorageKind::Int64, &ValueNode::i64));
    }
    case ValueType::UInt64:
        return order_of(scalar_of(left, kCodeUInt64, StorageKind::UInt64, &ValueNode::u64),
                        scalar_of(right, kCodeUInt64, StorageKind::UInt64, &ValueNode::u64));
    case ValueType::UInt32:
        return order_of(scalar_of(left, kCodeUInt32, StorageKind::UInt32, &ValueNode::u32),
                        scalar_of(right, kCodeUInt32, StorageKind::UInt32, &ValueNode::u32));
    case ValueType::Vector:
        return compare_vectors(left, right, depth);
    case ValueType::Map:
    case ValueType::Struct:
        return compare_maps(left, right, depth);
    case ValueType::Event: {
        if (!is_record(left, kCodeEvent, StorageKind::EventRecord) ||
            !is_record(right, kCodeEvent, StorageKind::EventRecord)) {
            return 0;
        }
        if (events_equal(left->event, right->event, depth)) return 0;
        // Events sort with the latest first.
        if (left->event->time_received != right->event->time_received) {
            return left->event->time_received > right->event->time_received ? -1 : 1;
        }
        return 1;
    }
    case ValueType::Message: {
        if (!is_record(left, kCodeMessage, StorageKind::MessageRecord) ||
            !is_record(right, kCodeMessage, StorageKind::MessageRecord)) {
            return 0;
        }
        if (messages_equal(left->message, right->message, depth)) return 0;
        if (left->message->severity != right->message->severity) {
            return left->message->severity > right->message->severity ? -1 : 1;
        }
        return 1;
    }
    case ValueType::Alarm: {
        if (!is_record(left, kCodeAlarm, StorageKind::AlarmRecord) ||
            !is_record(right, kCodeAlarm, StorageKind::AlarmRecord)) {
            return 0;
        }
        if (alarms_equal(left->alarm, right->alarm, depth)) return 0;
        if (left->alarm->severity != right->alarm->severity) {
            return left->alarm->severity > right->alarm->severity ? -1 : 1;
        }
        return 1;
    }
    }
    return 0;
}

bool value_equals(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return false;
    ValueType const a = value_type(left);
    ValueType const b = value_type(right);
    auto is_map_type = [](ValueType t) { return t == ValueType::Map || t == ValueType::Struct; };
    if (a != b && !(is_map_type(a) && is_map_type(b))) return false;
    return value_compare(left, right, a, 0) == 0;
}

bool value_less(ValueNode const* left, ValueNode const* right) noexcept {
    if (left == nullptr || right == nullptr) return false;
    return value_compare(left, right, value_type(left), 0) == -1;
}

}  // namespace OrvixSrv::Detail
