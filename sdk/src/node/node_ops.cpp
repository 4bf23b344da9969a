#include "OrvixSrv/raw/node_ops.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Operations on single value nodes: type and size, scalar setters and readers, map members and
// vector elements. Every reader checks both the type code and the storage kind, so a node whose two fields
// do not match reads as empty or zero.

namespace OrvixSrv::Detail {

namespace {

// ---- Type tests

// Type code Map or Struct in Map storage; the any flag is not looked at. This is exactly a map node
// (reported Map or Struct, or Any over a Map or Struct code).
inline bool map_storage(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Map && (node->type_code == kCodeMap || node->type_code == kCodeStruct);
}

// Type code Vector in Vector storage, whatever the any flag ("a vector node").
inline bool vector_storage(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Vector && node->type_code == kCodeVector;
}

// Type code String or Any in Bytes storage: a node that holds a text.
inline bool text_storage(ValueNode const* node) noexcept {
    return node->storage == StorageKind::Bytes && (node->type_code == kCodeString || node->type_code == kCodeAny);
}

inline bool is_int64_code(uint8_t code) noexcept {
    return code == kCodeInt64 || code == kCodeDateTime || code == kCodeTimespan;
}

// Releases the old payload before a setter stores a new one. Scalar payloads own nothing, so only Bytes,
// containers and records go through value_payload_drop.
inline void release_payload(ValueNode* node) noexcept {
    switch (node->storage) {
    case StorageKind::Null:
    case StorageKind::Bool:
    case StorageKind::Int32:
    case StorageKind::Double:
    case StorageKind::Int64:
    case StorageKind::UInt64:
    case StorageKind::UInt32: return;
    default: value_payload_drop(node); return;
    }
}

inline void store_empty_vector(ValueNode* node) noexcept {
    node->storage = StorageKind::Vector;
    node->vec.capacity = 0;
    node->vec.elements = nullptr;
    node->vec.count = 0;
    node->type_code = kCodeVector;
    node->any = 0;
}

inline void store_empty_map(ValueNode* node, uint8_t code) noexcept {
    node->storage = StorageKind::Map;
    node->map.capacity = 0;
    node->map.members = nullptr;
    node->map.count = 0;
    node->type_code = code;
    node->any = 0;
}

// ---- Double to integer: finite, truncated toward zero, kept when it lies in the target's range, else 0.
// The bounds are exact binary64 values, and every truncated double is integral, so these comparisons are
// the exact range test of double_to_integer. Negative zero (and -0.5, which truncates to it)
// gives 0 for every target.

inline int32_t double_to_i32(double d) noexcept {
    if (!std::isfinite(d)) return 0;
    double const t = std::trunc(d);
    if (t >= -2147483648.0 && t <= 2147483647.0) return static_cast<int32_t>(t);
    return 0;
}

inline int64_t double_to_i64(double d) noexcept {
    if (!std::isfinite(d)) return 0;
    double const t = std::trunc(d);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<int64_t>(t);
    return 0;
}

inline uint64_t double_to_u64(double d) noexcept {
    if (!std::isfinite(d)) return 0;
    double const t = std::trunc(d);
    if (t >= 0.0 && t < 18446744073709551616.0) return static_cast<uint64_t>(t);
    return 0;
}

inline uint32_t double_to_u32(double d) noexcept {
    if (!std::isfinite(d)) return 0;
    double const t = std::trunc(d);
    if (t >= 0.0 && t <= 4294967295.0) return static_cast<uint32_t>(t);
    return 0;
}

// ---- Keys

inline int compare_key(MemberKey const& key, std::string_view name) noexcept {
    return key_compare(key_text(key), name);
}

// Binary search over the sorted members (the name has already lost its trailing NUL).
MapFindResult find_sorted(MapPayload const& map, std::string_view name) noexcept {
    if (map.count == 0) return {false, 0};
    MapMember* const* members = map.members;
    uint64_t lo = 0;
    uint64_t n = map.count;
    while (n > 1) {
        uint64_t const half = n / 2;
        if (compare_key(members[lo + half]->key, name) <= 0) lo += half;
        n -= half;
    }
    int const c = compare_key(members[lo]->key, name);
    if (c == 0) return {true, lo};
    return {false, c < 0 ? lo + 1 : lo};
}

// Insertion position with the append fast path: a name after the last key is appended without a search.
inline MapFindResult find_for_insert(MapPayload const& map, std::string_view name) noexcept {
    uint64_t const count = map.count;
    if (count == 0) return {false, 0};
    int const c = compare_key(map.members[count - 1]->key, name);
    if (c == 0) return {true, count - 1};
    if (c < 0) return {false, count};
    return find_sorted(map, name);
}

// Growth: the larger of twice the old capacity and the required count, at least 4.
inline uint64_t grown_capacity(uint64_t capacity, uint64_t required) noexcept {
    uint64_t next = capacity > UINT64_MAX / 2 ? UINT64_MAX : capacity * 2;
    if (next < required) next = required;
    if (next < 4) next = 4;
    return next;
}

// Stores `member` at `position`, moving the pointers from there one place up. A full pointer array grows;
// a failed allocation ends the process.
void insert_member(MapPayload& map, uint64_t position, MapMember* member) noexcept {
    if (map.count == map.capacity) {
        uint64_t const capacity = grown_capacity(map.capacity, map.count + 1);
        map.members =
            static_cast<MapMember**>(node_realloc(map.members, node_array_bytes(capacity, sizeof(MapMember*))));
        map.capacity = capacity;
    }
    MapMember** slot = map.members + position;
    uint64_t const tail = map.count - position;
    if (tail != 0) std::memmove(slot + 1, slot, static_cast<std::size_t>(tail) * sizeof(MapMember*));
    *slot = member;
    ++map.count;
}

// Takes the member at `position` out of the pointer array and releases it (key, value and member).
void remove_member(MapPayload& map, uint64_t position) noexcept {
    MapMember* const member = map.members[position];
    MapMember** slot = map.members + position;
    uint64_t const tail = map.count - position - 1;
    if (tail != 0) std::memmove(slot, slot + 1, static_cast<std::size_t>(tail) * sizeof(MapMember*));
    --map.count;
    member_delete(member);
}

// ---- Vector storage

// Makes room for one more element; a failed allocation ends the process.
inline void reserve_one(VectorPayload& vec) noexcept {
    if (vec.count < vec.capacity) return;
    uint64_t const capacity = grown_capacity(vec.capacity, vec.count + 1);
    vec.elements = static_cast<ValueNode*>(node_realloc(vec.elements, node_array_bytes(capacity, sizeof(ValueNode))));
    vec.capacity = capacity;
}

// Grows the element array to hold at least `total` elements (the growth rule applied to the requested
// total), reporting failure instead of ending the process; the vector is unchanged on failure.
bool try_reserve(VectorPayload& vec, uint64_t total) noexcept {
    if (total <= vec.capacity) return true;
    constexpr uint64_t kMaxElements = SIZE_MAX / sizeof(ValueNode);
    if (total > kMaxElements) return false;
    uint64_t capacity = grown_capacity(vec.capacity, total);
    if (capacity > kMaxElements) capacity = total;
    void* fresh = node_try_realloc(vec.elements, static_cast<std::size_t>(capacity) * sizeof(ValueNode));
    if (fresh == nullptr) return false;
    vec.elements = static_cast<ValueNode*>(fresh);
    vec.capacity = capacity;
    return true;
}

// Stores `value` (taken over bitwise) at `index`, moving the elements from there one place up.
ValueNode* insert_element(VectorPayload& vec, uint64_t index, ValueNode const& value) noexcept {
    reserve_one(vec);
    ValueNode* slot = vec.elements + index;
    uint64_t const tail = vec.count - index;
    if (tail != 0) {
        std::memmove(static_cast<void*>(slot + 1), static_cast<void const*>(slot),
                     static_cast<std::size_t>(tail) * sizeof(ValueNode));
    }
    *slot = value;
    ++vec.count;
    return slot;
}

// True when `p` is one of the vector's own elements (which a reallocation would move).
inline bool is_element_of(VectorPayload const& vec, ValueNode const* p) noexcept {
    if (vec.count == 0) return false;
    auto const first = reinterpret_cast<uintptr_t>(vec.elements);
    auto const last = reinterpret_cast<uintptr_t>(vec.elements + vec.count);
    auto const q = reinterpret_cast<uintptr_t>(p);
    return q >= first && q < last;
}

}  // namespace

// ---- Type tests

bool is_map_node(ValueNode const* node) noexcept { return node != nullptr && map_storage(node); }

bool is_vector_node(ValueNode const* node) noexcept { return node != nullptr && vector_storage(node); }

// ---- Type and size

ValueType value_type(ValueNode const* node) noexcept {
    if (node == nullptr) return ValueType::Null;
    return code_to_value_type(reported_code(node));
}

ValueType value_type_code_only(ValueNode const* node) noexcept {
    if (node == nullptr) return ValueType::Null;
    return code_to_value_type(node->type_code);
}

uint64_t value_reported_size(ValueNode const* node) noexcept {
    if (node == nullptr) return 0;
    switch (reported_code(node)) {
    case kCodeString:
        if (node->storage != StorageKind::Bytes || node->bytes.length == 0) return 0;
        return node->bytes.length - 1;
    case kCodeBinary: return node->storage == StorageKind::Bytes ? node->bytes.length : 0;
    case kCodeVector: return vector_storage(node) ? node->vec.count : 0;
    case kCodeMap:
    case kCodeStruct: return map_storage(node) ? node->map.count : 0;
    case kCodeAny:
        if (vector_storage(node)) return node->vec.count;
        if (map_storage(node)) return node->map.count;
        return 0;
    default: return 0;
    }
}

uint64_t value_size_code_only(ValueNode const* node) noexcept {
    if (node == nullptr) return 0;
    switch (node->type_code) {
    case kCodeString:
    case kCodeAny:
        if (node->storage != StorageKind::Bytes || node->bytes.length == 0) return 0;
        return node->bytes.length - 1;
    case kCodeBinary: return node->storage == StorageKind::Bytes ? node->bytes.length : 0;
    case kCodeVector: return vector_storage(node) ? node->vec.count : 0;
    case kCodeMap:
    case kCodeStruct: return map_storage(node) ? node->map.count : 0;
    default: return 0;
    }
}

void value_swap(ValueNode* a, ValueNode* b) noexcept {
    if (a == nullptr || b == nullptr || a == b) return;
    ValueNode const t = *a;
    *a = *b;
    *b = t;
}

// ---- Scalar setters. The old payload is released and then the new payload is stored together with its
// type code and a cleared any flag (value_payload_drop leaves the node Null, so the type code is written
// after it, so the node ends up holding exactly the new type and value).

namespace {

// Every scalar setter: release the old payload, then write storage, payload, type code and a cleared any
// flag. The whole payload word is zeroed first so that narrow payloads leave no stale upper bytes.
template <class T>
bool set_scalar(ValueNode* node, StorageKind storage, uint8_t code, T ValueNode::*field, T value) noexcept {
    if (node == nullptr) return false;
    release_payload(node);
    node->storage = storage;
    node->u64 = 0;
    node->*field = value;
    node->type_code = code;
    node->any = 0;
    return true;
}

}  // namespace

bool value_set_bool(ValueNode* node, bool value) noexcept {
    return set_scalar<uint8_t>(node, StorageKind::Bool, kCodeBool, &ValueNode::boolean, value ? 1 : 0);
}
bool value_set_int32(ValueNode* node, int32_t value) noexcept {
    return set_scalar(node, StorageKind::Int32, kCodeInt, &ValueNode::i32, value);
}
bool value_set_uint32(ValueNode* node, uint32_t value) noexcept {
    return set_scalar(node, StorageKind::UInt32, kCodeUInt32, &ValueNode::u32, value);
}
bool value_set_int64(ValueNode* node, int64_t value) noexcept {
    return set_scalar(node, StorageKind::Int64, kCodeInt64, &ValueNode::i64, value);
}
bool value_set_uint64(ValueNode* node, uint64_t value) noexcept {
    return set_scalar(node, StorageKind::UInt64, kCodeUInt64, &ValueNode::u64, value);
}
bool value_set_double(ValueNode* node, double value) noexcept {
    return set_scalar(node, StorageKind::Double, kCodeDouble, &ValueNode::dbl, value);
}
bool value_set_datetime(ValueNode* node, int64_t nanoseconds) noexcept {
    return set_scalar(node, StorageKind::Int64, kCodeDateTime, &ValueNode::i64, nanoseconds);
}
bool value_set_timespan(ValueNode* node, int64_t nanoseconds) noexcept {
    return set_scalar(node, StorageKind::Int64, kCodeTimespan, &ValueNode::i64, nanoseconds);
}

bool value_set_string(ValueNode* node, char const* data, std::size_t length) noexcept {
    if (node == nullptr) return false;
    if (data == nullptr && length != 0) return false;
    if (length == SIZE_MAX) node_out_of_memory();
    // The copy is made before the old payload goes, so a text taken from the node itself (or from a node
    // below it) stays readable while it is copied.
    uint8_t* copy = static_cast<uint8_t*>(node_alloc(length + 1));
    if (length != 0) std::memcpy(copy, data, length);
    copy[length] = 0;
    release_payload(node);
    node->storage = StorageKind::Bytes;
    node->bytes.capacity = length + 1;
    node->bytes.data = copy;
    node->bytes.length = length + 1;
    node->type_code = kCodeString;
    node->any = 0;
    return true;
}

bool value_set_binary(ValueNode* node, void const* data, std::size_t length) noexcept {
    if (node == nullptr) return false;
    if (data == nullptr && length != 0) return false;
    uint8_t* copy = nullptr;
    if (length != 0) {
        copy = static_cast<uint8_t*>(node_alloc(length));
        std::memcpy(copy, data, length);
    }
    release_payload(node);
    node->storage = StorageKind::Bytes;
    node->bytes.capacity = length;
    node->bytes.data = copy;
    node->bytes.length = length;
    node->type_code = kCodeBinary;
    node->any = 0;
    return true;
}

// Replaces the payload with a new empty record; `make` stores the record pointer in the node.
template <class Make>
bool set_record(ValueNode* node, StorageKind storage, uint8_t code, Make make) noexcept {
    release_payload(node);
    node->storage = storage;
    make(node);
    node->type_code = code;
    node->any = 0;
    return true;
}

bool value_set_type(ValueNode* node, ValueType type) noexcept {
    if (node == nullptr) return false;
    uint8_t code = 0;
    if (!value_type_to_code(type, code)) return false;
    uint8_t const r = reported_code(node);
    switch (code) {
    case kCodeVector:
        if (r == kCodeAny && vector_storage(node)) {
            node->any = 0;
            return true;
        }
        release_payload(node);
        store_empty_vector(node);
        return true;
    case kCodeMap:
    case kCodeStruct:
        if ((r == kCodeMap || r == kCodeStruct || r == kCodeAny) && map_storage(node)) {
            node->type_code = code;
            node->any = 0;
            return true;
        }
        release_payload(node);
        store_empty_map(node, code);
        return true;
    case kCodeAny:
        node->any = 1;
        if (node->type_code == kCodeString && node->storage == StorageKind::Bytes) node->type_code = kCodeAny;
        return true;
    case kCodeNull:
        release_payload(node);
        node_init(node);
        return true;
    case kCodeBool: return value_set_bool(node, false);
    case kCodeInt: {
        int32_t value = 0;
        if (r == kCodeDouble && node->storage == StorageKind::Double) value = double_to_i32(node->dbl);
        return value_set_int32(node, value);
    }
    case kCodeDouble: return value_set_double(node, 0.0);
    case kCodeString: return value_set_string(node, nullptr, 0);
    case kCodeBinary: {
        if (r == kCodeAny && text_storage(node) && node->bytes.length >= 1) {
            // The text up to its first NUL, followed by one NUL byte.
            uint64_t const stored = node->bytes.length;
            void const* nul = std::memchr(node->bytes.data, 0, static_cast<std::size_t>(stored));
            std::size_t const n = nul != nullptr
                                      ? static_cast<std::size_t>(static_cast<uint8_t const*>(nul) - node->bytes.data)
                                      : static_cast<std::size_t>(stored);
            uint8_t* copy = static_cast<uint8_t*>(node_alloc(n + 1));
            if (n != 0) std::memcpy(copy, node->bytes.data, n);
            copy[n] = 0;
            release_payload(node);
            node->storage = StorageKind::Bytes;
            node->bytes.capacity = n + 1;
            node->bytes.data = copy;
            node->bytes.length = n + 1;
            node->type_code = kCodeBinary;
            node->any = 0;
            return true;
        }
        return value_set_binary(node, nullptr, 0);
    }
    case kCodeInt64:
    case kCodeDateTime:
    case kCodeTimespan: {
        int64_t count = 0;
        if (is_int64_code(r) && node->storage == StorageKind::Int64) {
            count = node->i64;
        } else if (r == kCodeDouble && node->storage == StorageKind::Double) {
            count = double_to_i64(node->dbl);
        }
        return set_scalar(node, StorageKind::Int64, code, &ValueNode::i64, count);
    }
    case kCodeUInt64: {
        uint64_t value = 0;
        if (r == kCodeUInt32 && node->storage == StorageKind::UInt32) {
            value = node->u32;
        } else if (r == kCodeDouble && node->storage == StorageKind::Double) {
            value = double_to_u64(node->dbl);
        }
        return value_set_uint64(node, value);
    }
    case kCodeUInt32: {
        uint32_t value = 0;
        if (r == kCodeUInt64 && node->storage == StorageKind::UInt64) {
            value = node->u64 <= UINT32_MAX ? static_cast<uint32_t>(node->u64) : 0;
        } else if (r == kCodeDouble && node->storage == StorageKind::Double) {
            value = double_to_u32(node->dbl);
        }
        return value_set_uint32(node, value);
    }
    case kCodeEvent:
        return set_record(node, StorageKind::EventRecord, kCodeEvent,
                          [](ValueNode* n) { n->event = event_record_new(); });
    case kCodeMessage:
        return set_record(node, StorageKind::MessageRecord, kCodeMessage,
                          [](ValueNode* n) { n->message = message_record_new(); });
    case kCodeAlarm:
        return set_record(node, StorageKind::AlarmRecord, kCodeAlarm,
                          [](ValueNode* n) { n->alarm = alarm_record_new(); });
    default: return false;
    }
}

// ---- Scalar readers

bool value_get_bool(ValueNode const* node) noexcept {
    if (node == nullptr || node->any) return false;
    return node->type_code == kCodeBool && node->storage == StorageKind::Bool && node->boolean != 0;
}

double value_get_double(ValueNode const* node) noexcept {
    if (node == nullptr || node->any) return 0.0;
    switch (node->type_code) {
    case kCodeBool: return node->storage == StorageKind::Bool && node->boolean != 0 ? 1.0 : 0.0;
    case kCodeInt: return node->storage == StorageKind::Int32 ? static_cast<double>(node->i32) : 0.0;
    case kCodeInt64: return node->storage == StorageKind::Int64 ? static_cast<double>(node->i64) : 0.0;
    case kCodeUInt64: return node->storage == StorageKind::UInt64 ? static_cast<double>(node->u64) : 0.0;
    case kCodeUInt32: return node->storage == StorageKind::UInt32 ? static_cast<double>(node->u32) : 0.0;
    case kCodeDouble: return node->storage == StorageKind::Double ? node->dbl : 0.0;
    default: return 0.0;
    }
}

int32_t value_get_int32(ValueNode const* node) noexcept {
    if (node == nullptr) return 0;
    switch (reported_code(node)) {
    case kCodeInt: return node->storage == StorageKind::Int32 ? node->i32 : 0;
    case kCodeDouble: return node->storage == StorageKind::Double ? double_to_i32(node->dbl) : 0;
    case kCodeInt64:
        if (node->storage != StorageKind::Int64) return 0;
        return node->i64 >= INT32_MIN && node->i64 <= INT32_MAX ? static_cast<int32_t>(node->i64) : 0;
    case kCodeUInt64:
        if (node->storage != StorageKind::UInt64) return 0;
        return node->u64 <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(node->u64) : 0;
    case kCodeUInt32:
        if (node->storage != StorageKind::UInt32) return 0;
        return node->u32 <= static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(node->u32) : 0;
    default: return 0;
    }
}

int64_t value_get_int64(ValueNode const* node) noexcept {
    if (node == nullptr) return 0;
    // An Int is read whatever the any flag.
    if (node->type_code == kCodeInt) return node->storage == StorageKind::Int32 ? node->i32 : 0;
    switch (reported_code(node)) {
    case kCodeDouble: return node->storage == StorageKind::Double ? double_to_i64(node->dbl) : 0;
    case kCodeInt64:
    case kCodeDateTime:
    case kCodeTimespan: return node->storage == StorageKind::Int64 ? node->i64 : 0;
    case kCodeUInt64: return node->storage == StorageKind::UInt64 ? static_cast<int64_t>(node->u64) : 0;
    case kCodeUInt32: return node->storage == StorageKind::UInt32 ? static_cast<int64_t>(node->u32) : 0;
    default: return 0;
    }
}

uint32_t value_get_uint32(ValueNode const* node) noexcept {
    if (node == nullptr) return 0;
    switch (reported_code(node)) {
    case kCodeInt: return node->storage == StorageKind::Int32 && node->i32 > 0 ? static_cast<uint32_t>(node->i32) : 0;
    case kCodeDouble: return node->storage == StorageKind::Double ? double_to_u32(node->dbl) : 0;
    case kCodeInt64:
        if (node->storage != StorageKind::Int64) return 0;
        return node->i64 >= 0 && node->i64 <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(node->i64) : 0;
    case kCodeUInt64:
        if (node->storage != StorageKind::UInt64) return 0;
        return node->u64 <= UINT32_MAX ? static_cast<uint32_t>(node->u64) : 0;
    case kCodeUInt32: return node->storage == StorageKind::UInt32 ? node->u32 : 0;
    default: return 0;
    }
}

uint64_t value_get_uint64(ValueNode const* node) noexcept {
    if (node == nullptr) return 0;
    // An Int is read whatever the any flag (an Any-marked Int gives its value when above 0).
    if (node->type_code == kCodeInt) {
        return node->storage == StorageKind::Int32 && node->i32 > 0 ? static_cast<uint64_t>(node->i32) : 0;
    }
    switch (reported_code(node)) {
    case kCodeDouble: return node->storage == StorageKind::Double ? double_to_u64(node->dbl) : 0;
    case kCodeInt64: return node->storage == StorageKind::Int64 && node->i64 > 0 ? static_cast<uint64_t>(node->i64) : 0;
    case kCodeDateTime:
    case kCodeTimespan: return node->storage == StorageKind::Int64 ? static_cast<uint64_t>(node->i64) : 0;
    case kCodeUInt64: return node->storage == StorageKind::UInt64 ? node->u64 : 0;
    case kCodeUInt32: return node->storage == StorageKind::UInt32 ? node->u32 : 0;
    default: return 0;
    }
}

char const* value_get_string(ValueNode const* node) noexcept {
    if (node == nullptr || !text_storage(node) || node->bytes.length == 0 || node->bytes.data == nullptr) {
        return kEmptyText;
    }
    return reinterpret_cast<char const*>(node->bytes.data);
}

std::string_view value_get_text(ValueNode const* node) noexcept {
    if (node == nullptr || !text_storage(node) || node->bytes.length == 0 || node->bytes.data == nullptr) {
        return {kEmptyText, 0};
    }
    char const* data = reinterpret_cast<char const*>(node->bytes.data);
    std::size_t const stored = static_cast<std::size_t>(node->bytes.length);
    void const* nul = std::memchr(data, 0, stored);
    return {data, nul != nullptr ? static_cast<std::size_t>(static_cast<char const*>(nul) - data) : stored};
}

int64_t value_get_count(ValueNode const* node) noexcept {
    if (node == nullptr || node->storage != StorageKind::Int64 || !is_int64_code(node->type_code)) return 0;
    return node->i64;
}

// ---- Map members

ValueNode* map_get(ValueNode const* node, std::string_view name) noexcept {
    if (node == nullptr || !map_storage(node)) return nullptr;
    MapFindResult const found = find_sorted(node->map, key_name(name));
    if (!found.found) return nullptr;
    return &node->map.members[found.position]->value;
}

ValueNode* map_lookup(ValueNode const* node, std::string_view name) noexcept { return map_get(node, name); }

MapFindResult map_find(MapPayload const& map, std::string_view name) noexcept {
    return find_sorted(map, key_name(name));
}

uint64_t map_position(ValueNode const* node, std::string_view name) noexcept {
    if (node == nullptr || !map_storage(node)) return kNoPosition;
    MapFindResult const found = find_sorted(node->map, key_name(name));
    return found.found ? found.position : node->map.count;
}

uint64_t map_end(ValueNode const* node) noexcept {
    if (node == nullptr || !map_storage(node)) return kNoPosition;
    return node->map.count;
}

ValueNode* map_member_at(ValueNode const* node, uint64_t position) noexcept {
    if (node == nullptr || !map_storage(node) || position >= node->map.count) return nullptr;
    return &node->map.members[position]->value;
}

NodeText map_key_at(ValueNode const* node, uint64_t position) noexcept {
    if (node == nullptr || !map_storage(node) || position >= node->map.count) return {nullptr, 0};
    MemberKey const& key = node->map.members[position]->key;
    if (key.inl.form == 0) return {key.inl.bytes, key.inl.length};
    return {key.heap.data, key.heap.size};
}

MapInsertResult map_insert(ValueNode* node, std::string_view name, ValueNode const* copy) noexcept {
    if (node == nullptr || copy == nullptr || !map_storage(node)) return {kNoPosition, false};
    name = key_name(name);
    MapFindResult const at = find_for_insert(node->map, name);
    if (at.found) return {at.position, false};
    // The copy is complete before the pointer array changes, so copying the map into itself, or one of its
    // own members, copies the map as it was.
    MapMember* member = member_new(name);
    value_clone(&member->value, copy);
    insert_member(node->map, at.position, member);
    return {at.position, true};
}

MapInsertResult map_insert_moved(ValueNode* node, std::string_view name, ValueNode* moved) noexcept {
    if (node == nullptr || moved == nullptr || moved == node || !map_storage(node)) return {kNoPosition, false};
    name = key_name(name);
    MapFindResult const at = find_for_insert(node->map, name);
    if (at.found) return {at.position, false};
    MapMember* member = member_new(name);
    node_move(&member->value, moved);
    insert_member(node->map, at.position, member);
    return {at.position, true};
}

uint64_t map_insert_or_update(ValueNode* node, std::string_view name, ValueNode const* copy) noexcept {
    if (node == nullptr || copy == nullptr || !map_storage(node)) return kNoPosition;
    name = key_name(name);
    MapFindResult const at = find_for_insert(node->map, name);
    if (at.found) {
        // Copied first: the source may be the member's own value or a node below it.
        ValueNode fresh;
        value_clone(&fresh, copy);
        ValueNode* value = &node->map.members[at.position]->value;
        value_drop(value);
        *value = fresh;
        return at.position;
    }
    MapMember* member = member_new(name);
    value_clone(&member->value, copy);
    insert_member(node->map, at.position, member);
    return at.position;
}

ValueNode* map_emplace(ValueNode* node, std::string_view name) noexcept {
    if (node == nullptr || !map_storage(node)) return nullptr;
    name = key_name(name);
    MapFindResult const at = find_for_insert(node->map, name);
    if (at.found) return nullptr;
    MapMember* member = member_new(name);
    insert_member(node->map, at.position, member);
    return &member->value;
}

ValueNode* map_reset_member(ValueNode* node, std::string_view name) noexcept {
    if (node == nullptr) return nullptr;
    if (node->type_code == kCodeNull && node->storage == StorageKind::Null) {
        store_empty_map(node, kCodeStruct);
    } else if (!map_storage(node)) {
        return nullptr;
    }
    name = key_name(name);
    MapFindResult const at = find_for_insert(node->map, name);
    if (at.found) {
        ValueNode* value = &node->map.members[at.position]->value;
        value_drop(value);
        node_init(value);
        return value;
    }
    MapMember* member = member_new(name);
    insert_member(node->map, at.position, member);
    return &member->value;
}

int map_remove(ValueNode* node, std::string_view name) noexcept {
    if (node == nullptr || !map_storage(node)) return kChangeWrongType;
    MapFindResult const at = find_sorted(node->map, key_name(name));
    if (!at.found) return kChangeNothing;
    remove_member(node->map, at.position);
    return kChangeDone;
}

int map_remove_at(ValueNode* node, uint64_t position) noexcept {
    if (node == nullptr || !map_storage(node)) return kChangeWrongType;
    if (position >= node->map.count) return kChangeNothing;
    remove_member(node->map, position);
    return kChangeDone;
}

bool map_clear(ValueNode* node) noexcept {
    if (node == nullptr || !map_storage(node)) return false;
    MapPayload& map = node->map;
    uint64_t const count = map.count;
    map.count = 0;
    for (uint64_t i = 0; i < count; ++i) member_delete(map.members[i]);
    return true;
}

// ---- Vector elements

ValueNode* vector_element_at(ValueNode const* node, uint64_t index) noexcept {
    if (node == nullptr || !vector_storage(node) || index >= node->vec.count) return nullptr;
    return &node->vec.elements[index];
}

bool vector_begin(ValueNode const* node) noexcept { return node != nullptr && vector_storage(node); }

uint64_t vector_end(ValueNode const* node) noexcept {
    if (node == nullptr || !vector_storage(node)) return kNoPosition;
    return node->vec.count;
}

uint64_t vector_find(ValueNode const* node, uint64_t index) noexcept {
    if (node == nullptr || !vector_storage(node)) return kNoPosition;
    return index < node->vec.count ? index : node->vec.count;
}

ValueNode* vector_push_null(ValueNode* node) noexcept {
    if (node == nullptr || !vector_storage(node)) return nullptr;
    VectorPayload& vec = node->vec;
    reserve_one(vec);
    ValueNode* slot = vec.elements + vec.count;
    node_init(slot);
    ++vec.count;
    return slot;
}

ValueNode* vector_push(ValueNode* node, ValueNode const* copy) noexcept {
    if (node == nullptr || copy == nullptr || !vector_storage(node)) return nullptr;
    // Copied before the array grows: the source may be one of the vector's own elements, or the vector.
    ValueNode fresh;
    value_clone(&fresh, copy);
    return insert_element(node->vec, node->vec.count, fresh);
}

ValueNode* vector_push_moved(ValueNode* node, ValueNode* moved) noexcept {
    if (node == nullptr || moved == nullptr || moved == node || !vector_storage(node)) return nullptr;
    // Taken out before the array grows: the source may be one of the vector's own elements.
    ValueNode const taken = *moved;
    node_init(moved);
    return insert_element(node->vec, node->vec.count, taken);
}

ValueNode* vector_insert(ValueNode* node, uint64_t index, ValueNode const* copy) noexcept {
    if (node == nullptr || copy == nullptr || !vector_storage(node) || index > node->vec.count) return nullptr;
    ValueNode fresh;
    value_clone(&fresh, copy);
    return insert_element(node->vec, index, fresh);
}

ValueNode* vector_insert_moved(ValueNode* node, uint64_t index, ValueNode* moved) noexcept {
    if (node == nullptr || moved == nullptr || moved == node || !vector_storage(node) || index > node->vec.count) {
        return nullptr;
    }
    ValueNode const taken = *moved;
    node_init(moved);
    return insert_element(node->vec, index, taken);
}

int vector_remove(ValueNode* node, uint64_t index) noexcept {
    if (node == nullptr || !vector_storage(node)) return kChangeWrongType;
    VectorPayload& vec = node->vec;
    if (index >= vec.count) return kChangeNothing;
    ValueNode removed = vec.elements[index];
    uint64_t const tail = vec.count - index - 1;
    if (tail != 0) {
        std::memmove(static_cast<void*>(vec.elements + index), static_cast<void const*>(vec.elements + index + 1),
                     static_cast<std::size_t>(tail) * sizeof(ValueNode));
    }
    --vec.count;
    value_drop(&removed);
    return kChangeDone;
}

bool vector_remove_at(ValueNode* node, uint64_t index) noexcept { return vector_remove(node, index) == kChangeDone; }

int vector_remove_range(ValueNode* node, uint64_t first, uint64_t last) noexcept {
    if (node == nullptr || !vector_storage(node)) return kChangeWrongType;
    VectorPayload& vec = node->vec;
    uint64_t const count = vec.count;
    if (last > count) last = count;
    if (count == 0 || first > count || first >= last) return kChangeNothing;
    for (uint64_t i = first; i < last; ++i) value_drop(&vec.elements[i]);
    uint64_t const tail = count - last;
    if (tail != 0) {
        std::memmove(static_cast<void*>(vec.elements + first), static_cast<void const*>(vec.elements + last),
                     static_cast<std::size_t>(tail) * sizeof(ValueNode));
    }
    vec.count = count - (last - first);
    return kChangeDone;
}

bool vector_ensure_capacity(ValueNode* node, uint64_t total) noexcept {
    if (node == nullptr || !vector_storage(node)) return false;
    return try_reserve(node->vec, total);
}

bool vector_resize(ValueNode* node, uint64_t count, ValueNode const* fill) noexcept {
    if (node == nullptr || node->any) return false;
    bool const was_null = node->type_code == kCodeNull && node->storage == StorageKind::Null;
    if (!was_null && !vector_storage(node)) return false;

    VectorPayload vec{0, nullptr, 0};
    if (!was_null) vec = node->vec;

    if (count <= vec.count) {
        // Shrinking (or no change) keeps the capacity.
        if (was_null) {
            store_empty_vector(node);
            return true;
        }
        for (uint64_t i = count; i < vec.count; ++i) value_drop(&vec.elements[i]);
        node->vec.count = count;
        return true;
    }

    // A fill value that is the vector itself or one of its elements is copied first: the elements move
    // when the array grows, and the vector changes while it is filled.
    ValueNode own_fill;
    bool owns_fill = false;
    if (fill != nullptr && !was_null && (fill == node || is_element_of(vec, fill))) {
        value_clone(&own_fill, fill);
        fill = &own_fill;
        owns_fill = true;
    }
    if (!try_reserve(vec, count)) {
        if (owns_fill) value_drop(&own_fill);
        return false;
    }
    for (uint64_t i = vec.count; i < count; ++i) {
        if (fill == nullptr) {
            node_init(&vec.elements[i]);
        } else {
            value_clone(&vec.elements[i], fill);
        }
    }
    vec.count = count;
    if (owns_fill) value_drop(&own_fill);
    if (was_null) store_empty_vector(node);
    node->vec = vec;
    return true;
}

bool vector_remove_all(ValueNode* node) noexcept {
    if (node == nullptr || !vector_storage(node)) return false;
    VectorPayload& vec = node->vec;
    uint64_t const count = vec.count;
    vec.count = 0;
    for (uint64_t i = 0; i < count; ++i) value_drop(&vec.elements[i]);
    return true;
}

}  // namespace OrvixSrv::Detail
