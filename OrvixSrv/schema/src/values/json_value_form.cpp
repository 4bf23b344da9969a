#include "values/json_value_form.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

#include "Helper/base64.h"
#include "Helper/iso8601.h"
#include "Helper/key_rules.h"
#include "Helper/time_text.h"
#include "Helper/value_hash.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "engine/engine_node_helpers.h"
#include "engine/schema_vocabulary.h"
#include "values/json_enum_form.h"
#include "values/json_record_form.h"

namespace OrvixSrv {

namespace {

using Detail::ValueNode;

constexpr std::string_view kTypeMember = "type";
constexpr std::string_view kValueMember = "value";
constexpr char const kNaNText[] = "NaN";
constexpr char const kMinusInfinityText[] = "-Infinity";
constexpr char const kInfinityText[] = "Infinity";

ValueNode const* value_node_of(ConstValueRef ref) noexcept {
    return reinterpret_cast<ValueNode const*>(ref.native_handle());
}
ValueNode* value_node_of(ValueRef ref) noexcept {
    return const_cast<ValueNode*>(reinterpret_cast<ValueNode const*>(ref.native_handle()));
}
ConstValueRef ref_of(ValueNode const* node) noexcept {
    return ConstValueRef(reinterpret_cast<Detail::ValueNodeTag const*>(node));
}
ValueRef ref_of(ValueNode* node) noexcept { return ValueRef(reinterpret_cast<Detail::ValueNodeTag*>(node)); }

// The walks over a tree that the JSON reader built ask every node for its type and children; they read
// them from the node itself instead of through one call into the node library each.
ValueType tree_type(ValueNode const* node) noexcept { return Detail::value_type_inline(node); }

uint64_t tree_vector_count(ValueNode const* node) noexcept {
    return node->storage == Detail::StorageKind::Vector ? node->vec.count : 0;
}

uint64_t tree_map_count(ValueNode const* node) noexcept {
    return node->storage == Detail::StorageKind::Map ? node->map.count : 0;
}

// Record nodes carry texts that only the SDK library's copy of the node code may create and release (an
// empty text points at that copy's own marker). Trees that can hold records are therefore built in a Value,
// which the SDK library releases, and records are created through the SDK's interface.
ValueNode* scratch_of(Value& value) noexcept { return value_node_of(ValueRef(value)); }

// An unbound source reads as Null.
ValueNode const* null_node() noexcept {
    static ValueNode const node = [] {
        ValueNode n;
        Detail::node_init(&n);
        return n;
    }();
    return &node;
}

bool is_record(ValueType type) noexcept {
    return type == ValueType::Event || type == ValueType::Message || type == ValueType::Alarm;
}

void set_text(ValueNode* node, std::string_view text) noexcept {
    Detail::value_set_string(node, text.data(), text.size());
}

// ---- To JSON

// A type as the request layer writes it: its name with kJsonTypeNames, else its number, where a UInt64
// whose payload goes out as base64 is announced as a Binary.
void write_value_type(ValueType type, ValueNode* target, uint32_t options) noexcept {
    value_type_to_json(type, ref_of(target), options);
}

// The 8 bytes of the number, least significant first, as standard base64 (12 characters, within the
// small-string buffer, so no allocation).
void write_int64_base64(uint64_t bits, ValueNode* target) noexcept {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    set_text(target, Encoding::base64_encode(bytes, bytes + 8));
}

void write_64(ValueNode const* source, ValueType type, ValueNode* target, uint32_t options) noexcept {
    bool const is_signed = type == ValueType::Int64;
    if ((options & kJsonInt64AsText) != 0) {
        set_text(target, is_signed ? std::to_string(source->i64) : std::to_string(source->u64));
        return;
    }
    if ((options & kJsonInt64AsBase64) != 0 ||
        (!is_signed && (options & (kJsonUInt64AsBinaryA | kJsonUInt64AsBinaryB)) != 0)) {
        write_int64_base64(is_signed ? static_cast<uint64_t>(source->i64) : source->u64, target);
        return;
    }
    Detail::value_clone(target, source);
}

// `target` is a Null node; the recursion follows the source's depth, which the JSON reader's nesting limit
// or the server's own builders bound.
void write_plain(ValueNode const* source, ValueNode* target, uint32_t options) noexcept;

void write_json(ValueNode const* source, ValueNode* target, uint32_t options) noexcept {
    if ((options & kJsonTyped) == 0) {
        write_plain(source, target, options);
        return;
    }
    Detail::value_set_type(target, ValueType::Struct);
    write_value_type(Detail::value_type(source), Detail::map_emplace(target, kTypeMember), options);
    write_plain(source, Detail::map_emplace(target, kValueMember), options);
}

void write_plain(ValueNode const* source, ValueNode* target, uint32_t options) noexcept {
    ValueType const type = Detail::value_type(source);
    switch (type) {
    case ValueType::Null: return;
    case ValueType::Bool:
    case ValueType::String:
    case ValueType::UInt32: Detail::value_clone(target, source); return;
    case ValueType::Int: {
        // Positive numbers go out unsigned, so that a reader tells them from the signed ones by range.
        int32_t const number = Detail::value_get_int32(source);
        if (static_cast<double>(number) > 0) {
            Detail::value_set_uint32(target, static_cast<uint32_t>(number));
        } else {
            Detail::value_set_int32(target, number);
        }
        return;
    }
    case ValueType::Double: {
        double const number = Detail::value_get_double(source);
        if (std::isnan(number)) {
            set_text(target, kNaNText);
        } else if (std::isinf(number)) {
            set_text(target, number < 0 ? kMinusInfinityText : kInfinityText);
        } else {
            Detail::value_set_double(target, number);
        }
        return;
    }
    case ValueType::Int64:
    case ValueType::UInt64: write_64(source, type, target, options); return;
    case ValueType::Binary: {
        uint8_t const* const data = source->bytes.data;
        set_text(target, source->bytes.length == 0 ? std::string()
                                                   : Encoding::base64_encode(data, data + source->bytes.length));
        return;
    }
    case ValueType::DateTime: set_text(target, Time::timestamp_to_iso8601(source->i64)); return;
    case ValueType::Timespan: set_text(target, Time::timespan_to_iso8601(source->i64)); return;
    case ValueType::Vector: {
        uint64_t const count = Detail::value_size_code_only(source);
        Detail::value_set_type(target, ValueType::Vector);
        Detail::vector_ensure_capacity(target, count);
        for (uint64_t i = 0; i < count; ++i) {
            write_json(Detail::vector_element_at(source, i), Detail::vector_push_null(target), options);
        }
        return;
    }
    case ValueType::Map:
    case ValueType::Struct: {
        Detail::value_set_type(target, type);
        if ((options & kJsonStructType) != 0) {
            write_value_type(type, Detail::map_emplace(target, kStructTypeMember), options);
        }
        uint64_t const count = Detail::value_size_code_only(source);
        for (uint64_t i = 0; i < count; ++i) {
            Detail::NodeText const key = Detail::map_key_at(source, i);
            // A source member that is itself named "__StructType" yields to the marker.
            ValueNode* const member = Detail::map_emplace(target, std::string_view(key.data, key.length));
            if (member != nullptr) {
                write_json(Detail::map_member_at(source, i), member, options);
            }
        }
        return;
    }
    case ValueType::Event:
        event_to_json(ConstEventView(ref_of(source).native_handle()), ref_of(target), options);
        return;
    case ValueType::Message:
        message_to_json(ConstMessageView(ref_of(source).native_handle()), ref_of(target), options);
        return;
    case ValueType::Alarm:
        alarm_to_json(ConstAlarmView(ref_of(source).native_handle()), ref_of(target), options);
        return;
    default: return;
    }
}

// ---- From JSON

// One step of the member path. The text is put together only when a failure reports it.
struct PathStep {
    PathStep const* parent = nullptr;
    std::string_view name;  // the root's text, or a member name
    uint64_t index = 0;
    bool is_index = false;
};

// An empty root keeps every path empty.
std::string path_text(PathStep const& step) {
    PathStep const* root = &step;
    std::size_t steps = 0;
    while (root->parent != nullptr) {
        root = root->parent;
        ++steps;
    }
    std::string text;
    if (root->name.empty()) return text;
    PathStep const* chain[256];
    PathStep const** order = chain;
    std::unique_ptr<PathStep const*[]> heap;
    if (steps > std::size(chain)) {
        heap = std::make_unique<PathStep const*[]>(steps);
        order = heap.get();
    }
    std::size_t n = steps;
    for (PathStep const* s = &step; s->parent != nullptr; s = s->parent) order[--n] = s;
    text.append(root->name);
    for (std::size_t i = 0; i < steps; ++i) {
        PathStep const& s = *order[i];
        if (s.is_index) {
            text.append("[").append(std::to_string(s.index)).append("]");
        } else {
            text.append(".").append(s.name);
        }
    }
    return text;
}

void fail_at(ResultPair& out, ErrorValue result, PathStep const& step, char const* member) {
    make_path_error(out, result, path_text(step), member);
}

bool is_free_key_container(std::string_view name) noexcept {
    return name == Schema::Keyword::kProperties || name == Schema::Keyword::kDefinitions ||
           name == Schema::Keyword::kPatternProperties;
}

bool ends_key_check(std::string_view name) noexcept {
    return name == Schema::Keyword::kAttributes || name == Schema::Keyword::kUserGroups;
}

// The bytes that a key rule looks at (see plainly_valid_key).
constexpr auto kRuleBytes = [] {
    struct Table {
        bool hit[256];
    } t{};
    for (unsigned char const c : {'\0', ':', '[', ']', '|', '%', '*'}) t.hit[c] = true;
    return t;
}();

// True when no key rule can apply to `key`: it is not empty and holds none of the bytes a rule looks
// at. A NUL counts as such a byte, so that a key the rules would read only up to it goes the long way.
bool plainly_valid_key(std::string_view key) noexcept {
    if (key.empty()) return false;
    for (char const c : key) {
        if (kRuleBytes.hit[static_cast<unsigned char>(c)]) return false;
    }
    return true;
}

bool check_key(ResultPair& out, std::string_view key, PathStep const& step) {
    if (plainly_valid_key(key)) return true;
    // Keys of a node are NUL-terminated in the node; the reader never lets a NUL into a key.
    ResultPair checked = validate_key(key.data(), std::string_view(), true);
    if (checked.result() == ErrorValue::SUCCESS) return true;
    std::string const context = path_text(step);
    out = context.empty() ? std::move(checked) : validate_key(key.data(), context, true);
    return false;
}

// raw_hash of a String node's text as value_get_text reads it (up to its first NUL), read in place.
uint32_t text_hash(ValueNode const* node) noexcept {
    bool const text = node->storage == Detail::StorageKind::Bytes &&
                      (node->type_code == Detail::kCodeString || node->type_code == Detail::kCodeAny) &&
                      node->bytes.length != 0 && node->bytes.data != nullptr;
    if (!text) return Hash::kRawHashStart;
    return Hash::raw_hash_to_nul(reinterpret_cast<char const*>(node->bytes.data),
                                 static_cast<std::size_t>(node->bytes.length));
}

// The hash contribution of a scalar: its value, then its type number.
void hash_scalar(uint32_t& hash, ValueNode const* node, ValueType type) noexcept {
    // Tests rather than a jump through a table, the commonest types of a request's values first: neighbouring
    // values differ in type, and the jump was mispredicted.
    if (type == ValueType::Double) {
        Hash::combine_double(hash, node->dbl);
    } else if (type == ValueType::String) {
        Hash::combine(hash, text_hash(node));
    } else if (type == ValueType::Int) {
        Hash::combine(hash, static_cast<uint32_t>(node->i32));
    } else if (type == ValueType::Bool) {
        // As value_get_bool reads it.
        bool const set = node->any == 0 && node->type_code == Detail::kCodeBool &&
                         node->storage == Detail::StorageKind::Bool && node->boolean != 0;
        Hash::combine(hash, set ? 1u : 0u);
    } else if (type == ValueType::UInt32) {
        Hash::combine(hash, node->u32);
    } else if (type == ValueType::Int64 || type == ValueType::UInt64) {
        Hash::combine_64(hash, node->u64);
    }
    Hash::combine(hash, static_cast<uint32_t>(type));
}

uint32_t node_hash(ValueNode const* node) noexcept { return Hash::value_hash(ref_of(node)); }

bool read_json(ResultPair& out, ValueNode const* source, ValueNode* target, uint32_t options, PathStep const& path,
               bool skip_key_check, uint32_t& hash);

// `target` is a Null node inside a scratch value; it becomes a record of `kind` read from its JSON form.
bool read_record(ResultPair& out, ValueType kind, ValueNode const* source, ValueNode* target, uint32_t options,
                 std::string const& path) {
    ValueRef const record = ref_of(target);
    record.set_type(kind);
    ResultPair result;
    switch (kind) {
    case ValueType::Event: event_from_json(result, ref_of(source), record.get_event(), options, path); break;
    case ValueType::Message: message_from_json(result, ref_of(source), record.get_message(), options, path); break;
    default: alarm_from_json(result, ref_of(source), record.get_alarm(), options, path); break;
    }
    if (result.result() == ErrorValue::SUCCESS) return true;
    out = std::move(result);
    return false;
}

bool read_typed(ResultPair& out, ValueNode const* source, ValueNode* target, uint32_t effective, PathStep const& path,
                bool skip_key_check, uint32_t& hash) {
    ValueNode const* const type_node = Detail::map_get(source, kTypeMember);
    if (type_node == nullptr) {
        fail_at(out, ErrorValue::REQUIRED_FIELD, path, kTypeMember.data());
        return false;
    }
    ValueNode const* const value_node = Detail::map_get(source, kValueMember);
    if (value_node == nullptr) {
        fail_at(out, ErrorValue::REQUIRED_FIELD, path, kValueMember.data());
        return false;
    }
    if (Detail::value_type(type_node) != ValueType::Int) {
        fail_at(out, ErrorValue::TYPE_MISMATCH, path, kTypeMember.data());
        return false;
    }
    int32_t const number = type_node->i32;
    if (!((number >= 0 && number <= 13) || (number >= 64 && number <= 66))) {
        fail_at(out, ErrorValue::INVALID_PARAMETER, path, kTypeMember.data());
        return false;
    }
    ValueType const type = static_cast<ValueType>(number);
    PathStep const value_step{&path, kValueMember};
    if (is_record(type)) {
        if (!read_record(out, type, value_node, target, effective & ~kJsonTypedValue,
                         join_member_path(path_text(path), kValueMember.data()))) {
            return false;
        }
    } else {
        uint32_t dropped = 0;
        if (!read_json(out, value_node, target, effective | kJsonTypedValue, value_step, skip_key_check, dropped)) {
            return false;
        }
        // The SDK's conversion turns the texts of 64-bit integers, binaries and times back into those types.
        // A value that does not convert would otherwise arrive under a type it does not have.
        if (!Detail::value_convert(target, type)) {
            fail_at(out, ErrorValue::TYPE_MISMATCH, path, kValueMember.data());
            return false;
        }
    }
    if ((effective & kJsonHash) != 0) {
        Hash::combine(hash, node_hash(target));
    }
    return true;
}

// `target` is a Null node; on failure it holds the unfinished conversion, which the caller drops.
bool read_json(ResultPair& out, ValueNode const* source, ValueNode* target, uint32_t options, PathStep const& path,
               bool skip_key_check, uint32_t& hash) {
    uint32_t const effective = (options & kJsonTypedValue) != 0 ? options ^ kJsonTyped : options;
    ValueType const type = Detail::value_type(source);
    switch (type) {
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::String:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32:
        Detail::value_clone(target, source);
        if ((effective & kJsonHash) != 0) hash_scalar(hash, source, type);
        return true;
    case ValueType::Vector: {
        uint64_t const count = Detail::value_size_code_only(source);
        uint32_t const element_options = (effective & kJsonTyped) != 0 ? effective | kJsonTypedValue : effective;
        bool const hashing = (effective & kJsonHash) != 0;
        Detail::value_set_type(target, ValueType::Vector);
        Detail::vector_ensure_capacity(target, count);
        for (uint64_t i = 0; i < count; ++i) {
            if (hashing) Hash::combine(hash, static_cast<uint32_t>(i));
            PathStep const step{&path, {}, i, true};
            if (!read_json(out, Detail::vector_element_at(source, i), Detail::vector_push_null(target), element_options,
                           step, false, hash)) {
                return false;
            }
        }
        if (hashing) Hash::combine(hash, static_cast<uint32_t>(ValueType::Vector));
        return true;
    }
    case ValueType::Map:
    case ValueType::Struct: {
        if ((effective & kJsonTyped) != 0) {
            return read_typed(out, source, target, effective, path, skip_key_check, hash);
        }
        bool const checking = (effective & kJsonCheckKeys) != 0 && !skip_key_check;
        uint32_t const member_options = effective & ~kJsonHash;
        uint64_t const count = Detail::value_size_code_only(source);
        Detail::value_set_type(target, ValueType::Struct);
        uint32_t unused = 0;
        for (uint64_t i = 0; i < count; ++i) {
            Detail::NodeText const key = Detail::map_key_at(source, i);
            std::string_view const name = Detail::key_name(std::string_view(key.data, key.length));
            if (checking && !check_key(out, name, path)) return false;
            PathStep const step{&path, name};
            uint32_t const options_below = ends_key_check(name) ? member_options & ~kJsonCheckKeys : member_options;
            ValueNode* const member = Detail::map_emplace(target, name);
            if (!read_json(out, Detail::map_member_at(source, i), member, options_below, step,
                           is_free_key_container(name), unused)) {
                return false;
            }
        }
        if ((effective & kJsonHash) != 0) Hash::combine(hash, node_hash(target));
        return true;
    }
    default: fail_at(out, ErrorValue::TYPE_MISMATCH, path, nullptr); return false;
    }
}

bool check_keys(ResultPair& out, ValueNode const* node, uint32_t options, PathStep const& path, bool skip_key_check) {
    if ((options & kJsonCheckKeys) == 0) return true;
    if (Detail::is_vector_node(node)) {
        uint64_t const count = Detail::value_size_code_only(node);
        for (uint64_t i = 0; i < count; ++i) {
            ValueNode const* const element = Detail::vector_element_at(node, i);
            // Scalars, most elements, hold no keys.
            if (element->storage != Detail::StorageKind::Vector && element->storage != Detail::StorageKind::Map) {
                continue;
            }
            if (!Detail::is_vector_node(element) && !Detail::is_map_node(element)) continue;
            PathStep const step{&path, {}, i, true};
            if (!check_keys(out, element, options, step, false)) return false;
        }
        return true;
    }
    if (!Detail::is_map_node(node)) return true;
    uint64_t const count = Detail::value_size_code_only(node);
    for (uint64_t i = 0; i < count; ++i) {
        Detail::MapMember const* const entry = node->map.members[i];
        std::string_view const name = Detail::key_name(Detail::key_text(entry->key));
        if (!skip_key_check && !check_key(out, name, path)) return false;
        if (ends_key_check(name)) continue;
        ValueNode const* const member = &entry->value;
        if (member->storage != Detail::StorageKind::Vector && member->storage != Detail::StorageKind::Map) continue;
        PathStep const step{&path, name};
        if (!check_keys(out, member, options, step, is_free_key_container(name))) return false;
    }
    return true;
}

ResultPair& convert_from_json(ResultPair& out, ConstValueRef source, ValueRef target, uint32_t options,
                              std::string_view path, bool skip_key_check, uint32_t& hash) noexcept {
    try {
        ValueNode const* const from = source.bound() ? value_node_of(source) : null_node();
        // Held by the SDK library (see scratch_of), so that it may hold records.
        Value converted;
        PathStep const root{nullptr, path};
        if (!read_json(out, from, scratch_of(converted), options, root, skip_key_check, hash)) return out;
        if (ValueNode* const to = value_node_of(target); to != nullptr) Detail::value_swap(to, scratch_of(converted));
        out = ResultPair();
    } catch (...) {
        // Only the building of an error text can throw (out of memory).
        out = ResultPair(ErrorValue::UNEXPECTED);
    }
    return out;
}

// A tree as the JSON reader builds it: JSON scalars, vectors and structs only. Converting such a tree gives
// the tree itself back, so it can be moved instead of rebuilt.
bool is_read_json_tree(ValueNode const* node) noexcept {
    switch (tree_type(node)) {
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::String:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32: return true;
    case ValueType::Vector: {
        uint64_t const count = tree_vector_count(node);
        for (uint64_t i = 0; i < count; ++i) {
            if (!is_read_json_tree(&node->vec.elements[i])) return false;
        }
        return true;
    }
    case ValueType::Struct: {
        uint64_t const count = tree_map_count(node);
        for (uint64_t i = 0; i < count; ++i) {
            if (!is_read_json_tree(&node->map.members[i]->value)) return false;
        }
        return true;
    }
    default: return false;
    }
}

// ---- The hash walk of a moved tree with the key check of check_keys folded in.

// Which keys check_keys looks at below a node: none, the node's own and those below them, or only those
// below its own (the members of a free key container).
enum class KeyRule : uint8_t { None, Own, Below };

// The rule for a member's value under `rule`, as check_keys passes it on.
KeyRule member_rule(KeyRule rule, std::string_view name) noexcept {
    if (rule == KeyRule::None || ends_key_check(name)) return KeyRule::None;
    return is_free_key_container(name) ? KeyRule::Below : KeyRule::Own;
}

// An Int or Double node's number as value_get_double reads it (the node is not Any-marked).
double tree_number(ValueNode const* node) noexcept {
    if (node->type_code == Detail::kCodeInt) {
        return node->storage == Detail::StorageKind::Int32 ? static_cast<double>(node->i32) : 0.0;
    }
    return node->storage == Detail::StorageKind::Double ? node->dbl : 0.0;
}

bool read_json_tree_value_hash(ValueNode const* node, uint32_t& out, KeyRule rule, bool& plain) noexcept;

// read_json_tree_value_hash of a node of type `type`: scalars, most nodes of a tree, in place, with the
// commonest types tested first (the types of a tree's nodes vary from one to the next, and a jump through a
// table is mispredicted where tests are not); containers through the walk.
inline bool tree_value_hash(ValueNode const* node, ValueType type, uint32_t& out, KeyRule rule, bool& plain) noexcept {
    uint32_t s = 0;
    Hash::combine(s, static_cast<uint32_t>(type));
    if (type == ValueType::Int || type == ValueType::Double) {
        Hash::combine_double(s, tree_number(node));
    } else if (type == ValueType::String) {
        Hash::combine(s, text_hash(node));
    } else if (type == ValueType::Bool) {
        Hash::combine(s, node->storage == Detail::StorageKind::Bool && node->boolean != 0 ? 1u : 0u);
    } else if (type == ValueType::Null) {
        Hash::combine(s, 0xFFFFFFFFu);
    } else if (type == ValueType::Vector || type == ValueType::Struct) {
        return read_json_tree_value_hash(node, out, rule, plain);
    } else if (type == ValueType::Int64) {
        Hash::combine_64(s, static_cast<uint64_t>(Detail::value_get_int64(node)));
    } else if (type == ValueType::UInt64) {
        Hash::combine_64(s, Detail::value_get_uint64(node));
    } else if (type == ValueType::UInt32) {
        Hash::combine(s, Detail::value_get_uint32(node));
    } else {
        return false;
    }
    out = s;
    return true;
}

// Hash::value_hash of a tree as the JSON reader builds it, worked out on the nodes instead of through the
// value views; texts and names count up to their first NUL, as the views read them. False when the tree
// holds a node the reader does not make. On the way it clears `plain` when a key that `rule` has
// check_keys look at is not plainly valid: while it stays set, check_keys passes the tree.
bool read_json_tree_value_hash(ValueNode const* node, uint32_t& out, KeyRule rule, bool& plain) noexcept {
    ValueType const type = tree_type(node);
    uint32_t s = 0;
    Hash::combine(s, static_cast<uint32_t>(type));
    if (type == ValueType::Vector) {
        KeyRule const element_rule = rule == KeyRule::None ? KeyRule::None : KeyRule::Own;
        uint64_t const count = tree_vector_count(node);
        for (uint64_t i = 0; i < count; ++i) {
            ValueNode const* const element = &node->vec.elements[i];
            uint32_t element_hash = 0;
            if (!tree_value_hash(element, tree_type(element), element_hash, element_rule, plain)) return false;
            Hash::combine(s, element_hash);
        }
    } else if (type == ValueType::Struct) {
        uint32_t h = 0;
        uint64_t const count = tree_map_count(node);
        for (uint64_t i = 0; i < count; ++i) {
            Detail::MapMember const* const entry = node->map.members[i];
            std::string_view const key = Detail::key_text(entry->key);
            if (rule == KeyRule::Own && !plainly_valid_key(Detail::key_name(key))) plain = false;
            uint32_t member = 0;
            ValueType const member_type = tree_type(&entry->value);
            // The rule matters below a container only; a scalar holds no keys.
            KeyRule const below = member_type == ValueType::Vector || member_type == ValueType::Struct
                                      ? member_rule(rule, Detail::key_name(key))
                                      : KeyRule::None;
            if (!tree_value_hash(&entry->value, member_type, member, below, plain)) return false;
            Hash::combine(h, member);
            // Up to the first NUL, as the key's text reads; the stored NUL ends it at the latest.
            Hash::combine(h, Hash::raw_hash_to_nul(key.data(), key.size() + 1));
        }
        Hash::combine(s, h);
    } else {
        return tree_value_hash(node, type, out, rule, plain);
    }
    out = s;
    return true;
}

// The hash that read_json feeds for a tree the JSON reader built, in the same order, while it makes sure
// the tree is one (false, with `hash` half fed, when it is not) and looks at its keys as
// read_json_tree_value_hash does.
bool hash_read_json_tree(uint32_t& hash, ValueNode const* node, KeyRule rule, bool& plain) noexcept {
    ValueType const type = tree_type(node);
    switch (type) {
    case ValueType::Vector: {
        KeyRule const element_rule = rule == KeyRule::None ? KeyRule::None : KeyRule::Own;
        uint64_t const count = tree_vector_count(node);
        for (uint64_t i = 0; i < count; ++i) {
            Hash::combine(hash, static_cast<uint32_t>(i));
            if (!hash_read_json_tree(hash, &node->vec.elements[i], element_rule, plain)) return false;
        }
        Hash::combine(hash, static_cast<uint32_t>(ValueType::Vector));
        return true;
    }
    case ValueType::Struct: {
        uint32_t content = 0;
        if (!read_json_tree_value_hash(node, content, rule, plain)) return false;
        Hash::combine(hash, content);
        return true;
    }
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::String:
    case ValueType::Int64:
    case ValueType::UInt64:
    case ValueType::UInt32: hash_scalar(hash, node, type); return true;
    default: return false;
    }
}

template <class ReadText>
ResultPair& parse_time_text(ResultPair& out, ConstValueRef value, std::string_view path, int64_t& nanoseconds,
                            ReadText read) noexcept {
    try {
        if (value.type() != ValueType::String) {
            return make_path_error(out, ErrorValue::TYPE_MISMATCH, path, nullptr);
        }
        if (!read(Detail::value_get_text(value_node_of(value)), nanoseconds)) {
            return make_path_error(out, ErrorValue::INVALID_PARAMETER, path, nullptr);
        }
        out = ResultPair();
    } catch (...) {
        out = ResultPair(ErrorValue::UNEXPECTED);
    }
    return out;
}

}  // namespace

void to_json_value(ConstValueRef source, ValueRef target, uint32_t options) noexcept {
    ValueNode* const to = value_node_of(target);
    if (to == nullptr) return;
    ValueNode const* const from = source.bound() ? value_node_of(source) : null_node();
    ValueType const type = Detail::value_type(from);
    bool const has_form = type <= ValueType::UInt32 || is_record(type);
    if (!has_form && (options & kJsonTyped) == 0) return;
    try {
        // The target's old content ends in the scratch value; it may be a record.
        Value written;
        write_json(from, scratch_of(written), options);
        Detail::value_swap(to, scratch_of(written));
    } catch (...) {
        // The text writers allocate; the node code itself ends the process when memory runs out.
    }
}

ResultPair& from_json_value(ResultPair& out, ConstValueRef source, ValueRef target, uint32_t options,
                            std::string_view path, bool skip_key_check) noexcept {
    uint32_t hash = 0;
    return convert_from_json(out, source, target, options, path, skip_key_check, hash);
}

ResultPair& from_json_value(ResultPair& out, ConstValueRef source, ValueRef target, uint32_t options,
                            std::string_view path, bool skip_key_check, uint32_t& hash) noexcept {
    uint32_t running = hash;
    convert_from_json(out, source, target, options, path, skip_key_check, running);
    if ((options & kJsonHash) != 0) hash = running;
    return out;
}

ResultPair& from_json_value_moved(ResultPair& out, ValueRef source, ValueRef target, uint32_t options,
                                  std::string_view path, uint32_t& hash) noexcept {
    if (move_json_value(out, source, target, options, path, hash)) clear_result(out);
    return out;
}

bool move_json_value(ResultPair& out, ValueRef source, ValueRef target, uint32_t options, std::string_view path,
                     uint32_t& hash) noexcept {
    ValueNode* const from = value_node_of(source);
    ValueNode* const to = value_node_of(target);
    // The target's old content goes with the source; the nodes are swapped in place.
    auto const swap_nodes = [from, to] {
        if (to == nullptr || to == from) return;
        ValueNode const old = *to;
        *to = *from;
        *from = old;
    };
    // Most values of a request are single numbers or texts: they hold no keys and move as they are.
    if (from != nullptr && (options & kJsonTyped) == 0) {
        ValueType const type = tree_type(from);
        if (type <= ValueType::String || type == ValueType::Int64 || type == ValueType::UInt64 ||
            type == ValueType::UInt32) {
            if ((options & kJsonHash) != 0) hash_scalar(hash, from, type);
            swap_nodes();
            return true;
        }
    }
    // With a hash to feed, the walk that feeds it also makes sure the tree is a read one, and tells whether
    // every key the check looks at is plainly valid, which spares the check its own walk.
    uint32_t tree_hash = hash;
    bool plain = true;
    KeyRule const rule = (options & kJsonCheckKeys) != 0 ? KeyRule::Own : KeyRule::None;
    bool const read_tree = from != nullptr && (options & kJsonTyped) == 0 &&
                           ((options & kJsonHash) != 0 ? hash_read_json_tree(tree_hash, from, rule, plain)
                                                       : (plain = false, is_read_json_tree(from)));
    if (!read_tree) {
        return from_json_value(out, source, target, options, path, false, hash).result() == ErrorValue::SUCCESS;
    }
    try {
        PathStep const root{nullptr, path};
        if (!plain && !check_keys(out, from, options, root, false)) return false;
    } catch (...) {
        out = ResultPair(ErrorValue::UNEXPECTED);
        return false;
    }
    if ((options & kJsonHash) != 0) hash = tree_hash;
    swap_nodes();
    return true;
}

ResultPair& check_json_keys(ResultPair& out, ConstValueRef value, uint32_t options, std::string_view path,
                            bool skip_key_check) noexcept {
    try {
        PathStep const root{nullptr, path};
        if (value.bound() && check_keys(out, value_node_of(value), options, root, skip_key_check))
            out = ResultPair();
        else if (!value.bound())
            out = ResultPair();
    } catch (...) {
        out = ResultPair(ErrorValue::UNEXPECTED);
    }
    return out;
}

std::string join_member_path(std::string_view path, char const* name) {
    std::string joined(path);
    if (!path.empty() && name != nullptr) joined.append(".").append(name);
    return joined;
}

ResultPair& make_path_error(ResultPair& out, ErrorValue result, std::string_view path, char const* name) {
    if (path.empty()) {
        out = name != nullptr ? ResultPair(result, name) : ResultPair(result);
    } else {
        out = ResultPair(result, join_member_path(path, name));
    }
    return out;
}

ResultPair& parse_timespan_value(ResultPair& out, ConstValueRef value, Timespan& span, uint32_t,
                                 std::string_view path) noexcept {
    int64_t nanoseconds = 0;
    parse_time_text(out, value, path, nanoseconds,
                    [](std::string_view text, int64_t& ns) { return Time::parse_iso8601_duration(text, ns); });
    if (out.result() == ErrorValue::SUCCESS) span = Timespan(nanoseconds);
    return out;
}

ResultPair& parse_timestamp_value(ResultPair& out, ConstValueRef value, Timestamp& time, uint32_t,
                                  std::string_view path) noexcept {
    int64_t nanoseconds = 0;
    parse_time_text(out, value, path, nanoseconds, [](std::string_view text, int64_t& ns) {
        // The node's text is NUL-terminated.
        return Time::parse_iso8601(text.data(), ns);
    });
    if (out.result() == ErrorValue::SUCCESS) time = Timestamp(nanoseconds);
    return out;
}

}  // namespace OrvixSrv
