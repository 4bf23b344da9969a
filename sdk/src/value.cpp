/*
 * Gives callers typed access to a tree of value nodes. A Value owns its root node, while
 * ConstValueRef and ValueRef only carry a pointer to some node, so they must not outlive the tree
 * they point into. Accessors on Value forward to these references, which check the node and then
 * call the node functions or hand out a view of the same node. JSON enters through parse_json,
 * which replaces the target's whole content, and leaves through encode_json or a sink. The
 * functions in Detail at the end expose nodes to callers that work below the Value class.
 */
#include "OrvixSrv/Value.h"

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/Views.h"
#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "value_access.h"

// The exported value classes: null checks for unbound references, the few rules of their own (overlapping
// copies, swaps instead of moves through references, type-number ordering), and the mapping of node results
// to ErrorValues and ResultPairs. Everything else is the node code.

namespace OrvixSrv {

using Detail::node_of;
using Detail::tag_of;
using Detail::ValueNode;

// The root node lives in the Value's inline storage. The node code is linked into this library, so a node
// layout that no longer fits is caught here when the library is built.
static_assert(sizeof(ValueNode) <= 40 && 8 % alignof(ValueNode) == 0, "a value node must fit 40 bytes, aligned to 8");
static_assert(sizeof(ValueNode) <= Value::kImplStorageSize && Value::kImplStorageAlign % alignof(ValueNode) == 0);

namespace {

constexpr char kUnknownJsonFlagsText[] = "Unknown JsonEncodeFlags bit.";
constexpr char kNullJsonDataText[] = "JSON data is null but the size is not zero.";
constexpr char kUnboundParseTargetText[] = "Cannot parse JSON into an empty value.";
// The two fallback texts are used only when the parser fails without supplying a text of its own.
constexpr char kSyntaxFallbackText[] = "Unable to parse JSON";
constexpr char kDecodeFallbackText[] = "JSON value could not be decoded";

// Every flag bit the encoder entry points accept; a new flag must be added here or
// known_json_flags rejects it.
constexpr uint32_t kKnownJsonFlags = Detail::kJsonPretty | Detail::kJsonInt64AsBinary;

// Masks out the known bits and requires that nothing remains, so zero flags pass and one unknown
// bit is enough to fail.
inline bool known_json_flags(JsonEncodeFlags flags) noexcept {
    return (static_cast<uint32_t>(flags) & ~kKnownJsonFlags) == 0;
}

// The text up to its first NUL byte.
inline std::string_view up_to_nul(std::string_view text) noexcept {
    // An empty view may carry a null data pointer, which must not reach memchr.
    if (text.empty()) return {};
    void const* nul = std::memchr(text.data(), 0, text.size());
    if (nul == nullptr) return text;
    return text.substr(0, static_cast<std::size_t>(static_cast<char const*>(nul) - text.data()));
}

// Replaces the target's content with a copy of `source` (Null for none). The copy is complete before the
// target is released, so the source may lie inside the target or the target inside the source.
void replace_with_copy(ValueNode* target, ValueNode const* source) noexcept {
    // Copying a node onto itself would only rebuild the same content, so it is left alone.
    if (target == source) return;
    if (source == nullptr) {
        Detail::value_drop(target);
        return;
    }
    // The clone fills a fresh node, as in Value's copy constructor, and needs no node_init first.
    // Its content is then handed to the target, so the local copy is not dropped here.
    ValueNode copy;
    Detail::value_clone(&copy, source);
    Detail::value_drop(target);
    Detail::node_move(target, &copy);
}

// The record views bind only to a node that holds a record of their kind.
inline bool holds_record(ValueNode const* node, uint8_t code, Detail::StorageKind storage) noexcept {
    // Both the type code and the storage kind must match, because the type code alone does not
    // prove which member of the node is in use.
    return node != nullptr && node->type_code == code && node->storage == storage;
}

// The Binary payload of a node reported as Binary, or nothing.
inline BinaryView binary_of(ValueNode const* node) noexcept {
    // The reported type alone is not enough: the bytes member may be read only when the storage
    // kind is Bytes. An empty payload gives the same empty view as a node of another type, so
    // callers cannot tell the two apart by the view.
    if (Detail::value_type(node) != ValueType::Binary || node->storage != Detail::StorageKind::Bytes ||
        node->bytes.length == 0) {
        return {};
    }
    return {node->bytes.length, node->bytes.data};
}

}  // namespace

// ---- Value

Value::Value() noexcept { Detail::node_init(::new (static_cast<void*>(storage_)) ValueNode); }

// Clones into raw storage, so there is no earlier content to release.
Value::Value(Value const& other) noexcept {
    Detail::value_clone(::new (static_cast<void*>(storage_)) ValueNode, node_of(other.impl()));
}

// The source is still destroyed later through value_drop, so the move must leave it a node that
// can be dropped.
Value::Value(Value&& other) noexcept {
    Detail::node_move(::new (static_cast<void*>(storage_)) ValueNode, node_of(other.impl()));
}

// Releases whatever the root holds. References and views into this Value dangle from here on.
Value::~Value() { Detail::value_drop(node_of(impl())); }

void Value::set(Value&& value) noexcept {
    // Without this check a self-move would drop the very content it is about to take.
    if (&value == this) return;
    // The old content is released first because node_move does not do it; the move constructor
    // uses the same call on a node that holds nothing yet. ValueRef::set for a Value swaps
    // instead, and the old content then ends up in the argument.
    Detail::value_drop(node_of(impl()));
    Detail::node_move(node_of(impl()), node_of(value.impl()));
}

// This and the accessors below wrap the Value in a reference and forward, so that the type checks
// live in one place. The const overloads go through ConstValueRef and yield read-only views.
ObjectView Value::ensure_object() noexcept { return ValueRef(*this).ensure_object(); }
VectorView Value::ensure_vector() noexcept { return ValueRef(*this).ensure_vector(); }
ObjectView Value::get_object() noexcept { return ValueRef(*this).get_object(); }
ConstObjectView Value::get_object() const noexcept { return ConstValueRef(*this).get_object(); }
VectorView Value::get_vector() noexcept { return ValueRef(*this).get_vector(); }
ConstVectorView Value::get_vector() const noexcept { return ConstValueRef(*this).get_vector(); }
AlarmView Value::get_alarm() noexcept { return ValueRef(*this).get_alarm(); }
ConstAlarmView Value::get_alarm() const noexcept { return ConstValueRef(*this).get_alarm(); }
MessageView Value::get_message() noexcept { return ValueRef(*this).get_message(); }
ConstMessageView Value::get_message() const noexcept { return ConstValueRef(*this).get_message(); }
EventView Value::get_event() noexcept { return ValueRef(*this).get_event(); }
ConstEventView Value::get_event() const noexcept { return ConstValueRef(*this).get_event(); }

// ---- ConstValueRef

ConstValueRef::ConstValueRef(Value const& value) noexcept : node_(value.impl()) {}

ValueType ConstValueRef::type() const noexcept { return Detail::value_type(node_of(node_)); }

bool ConstValueRef::isset() const noexcept { return type() != ValueType::Null; }

uint64_t ConstValueRef::size() const noexcept { return Detail::value_reported_size(node_of(node_)); }

// Only texts and containers are judged by their size. Numbers, Binary values and records fall to
// the default and count as not empty, even a Binary with no bytes; Null is empty.
bool ConstValueRef::empty() const noexcept {
    switch (type()) {
    case ValueType::String:
    case ValueType::Vector:
    case ValueType::Map:
    case ValueType::Struct: return size() == 0;
    case ValueType::Null: return true;
    default: return false;
    }
}

bool ConstValueRef::contains(char const* name) const noexcept {
    if (name == nullptr) return false;
    return Detail::map_get(node_of(node_), name) != nullptr;
}

// Passed on as a C string, so a name with an embedded NUL is looked up only by the part before it.
// The std::string overloads of operator[] behave the same.
bool ConstValueRef::contains(std::string const& name) const noexcept { return contains(name.c_str()); }

// A null name gives an unbound reference, which reads as Null, so lookups can be chained without
// checking each step.
ConstValueRef ConstValueRef::operator[](char const* name) const noexcept {
    if (name == nullptr) return {};
    return ConstValueRef(tag_of(Detail::map_lookup(node_of(node_), name)));
}

ConstValueRef ConstValueRef::operator[](std::string const& name) const noexcept { return (*this)[name.c_str()]; }

ConstValueRef ConstValueRef::operator[](unsigned long long index) const noexcept {
    // An Any-marked vector is not indexed, although its views are bound.
    if (type() != ValueType::Vector) return {};
    return ConstValueRef(tag_of(Detail::vector_element_at(node_of(node_), index)));
}

// A view binds only if the node is a map; otherwise it comes back unbound. The view shares the
// node and copies nothing, and the other view getters follow the same pattern.
ConstObjectView ConstValueRef::get_object() const noexcept {
    if (!Detail::is_map_node(node_of(node_))) return {};
    return ConstObjectView(node_);
}

ConstVectorView ConstValueRef::get_vector() const noexcept {
    if (!Detail::is_vector_node(node_of(node_))) return {};
    return ConstVectorView(node_);
}

ConstAlarmView ConstValueRef::get_alarm() const noexcept {
    if (!holds_record(node_of(node_), Detail::kCodeAlarm, Detail::StorageKind::AlarmRecord)) return {};
    return ConstAlarmView(node_);
}

ConstMessageView ConstValueRef::get_message() const noexcept {
    if (!holds_record(node_of(node_), Detail::kCodeMessage, Detail::StorageKind::MessageRecord)) return {};
    return ConstMessageView(node_);
}

ConstEventView ConstValueRef::get_event() const noexcept {
    if (!holds_record(node_of(node_), Detail::kCodeEvent, Detail::StorageKind::EventRecord)) return {};
    return ConstEventView(node_);
}

// Points straight at the node's bytes, so it holds only while the node keeps its content. The
// conversion to std::vector further down makes an independent copy.
BinaryView ConstValueRef::binary_view() const noexcept { return binary_of(node_of(node_)); }

Binary ConstValueRef::get_binary() const noexcept {
    BinaryView const view = binary_of(node_of(node_));
    return {view.size, view.data};
}

bool ConstValueRef::get_bool() const noexcept { return Detail::value_get_bool(node_of(node_)); }
// The narrow getters keep the low bits of the 64-bit reading.
int8_t ConstValueRef::get_int8() const noexcept { return static_cast<int8_t>(get_int64()); }
int16_t ConstValueRef::get_int16() const noexcept { return static_cast<int16_t>(get_int64()); }
int32_t ConstValueRef::get_int32() const noexcept { return Detail::value_get_int32(node_of(node_)); }
int64_t ConstValueRef::get_int64() const noexcept { return Detail::value_get_int64(node_of(node_)); }
// Goes through the 64-bit reading: if that is 300, the result here is 44 (300 - 256). The 32-bit
// getters leave their narrowing to the node code.
uint8_t ConstValueRef::get_uint8() const noexcept { return static_cast<uint8_t>(get_int64()); }
uint16_t ConstValueRef::get_uint16() const noexcept { return static_cast<uint16_t>(get_int64()); }
uint32_t ConstValueRef::get_uint32() const noexcept { return Detail::value_get_uint32(node_of(node_)); }
uint64_t ConstValueRef::get_uint64() const noexcept { return Detail::value_get_uint64(node_of(node_)); }
double ConstValueRef::get_double() const noexcept { return Detail::value_get_double(node_of(node_)); }
char const* ConstValueRef::get_string() const noexcept { return Detail::value_get_string(node_of(node_)); }

Timestamp ConstValueRef::get_timestamp() const noexcept {
    // The count is taken only from a DateTime. Any other type, numbers included, reads as the zero
    // Timestamp, which is also the value of an actual DateTime at the 1970 epoch. Check type()
    // where the difference matters.
    if (type() != ValueType::DateTime) return Timestamp();
    return Timestamp(Detail::value_get_count(node_of(node_)));
}

Timespan ConstValueRef::get_timespan() const noexcept {
    if (type() != ValueType::Timespan) return Timespan();
    return Timespan(Detail::value_get_count(node_of(node_)));
}

ConstValueRef::operator std::vector<unsigned char>() const {
    BinaryView const view = binary_of(node_of(node_));
    // Returns early for an empty view, whose data pointer need not point at anything.
    if (view.size == 0) return {};
    return std::vector<unsigned char>(view.data, view.data + view.size);
}

bool ConstValueRef::operator==(ConstValueRef other) const noexcept {
    // The same node, or two unbound references, are equal without looking at the content.
    if (node_ == other.node_) return true;
    // An unbound reference stands for Null.
    if (node_ == nullptr) return other.type() == ValueType::Null;
    if (other.node_ == nullptr) return type() == ValueType::Null;
    return Detail::value_equals(node_of(node_), node_of(other.node_));
}

bool ConstValueRef::operator==(Value const& other) const noexcept { return *this == ConstValueRef(other); }

// Values of different types are ordered by the number of their ValueType, not by content, so the
// numeric values of that enum decide how mixed values sort.
bool ConstValueRef::operator<(ConstValueRef other) const noexcept {
    auto const left = static_cast<int32_t>(type());
    auto const right = static_cast<int32_t>(other.type());
    if (left != right) return left < right;
    // At this point both types are equal, and an unbound side is not less than the other, just as
    // it compares equal to Null.
    if (node_ == nullptr || other.node_ == nullptr) return false;
    return Detail::value_less(node_of(node_), node_of(other.node_));
}

bool ConstValueRef::operator<(Value const& other) const noexcept { return *this < ConstValueRef(other); }

ResultPair ConstValueRef::encode_json(String& out, JsonEncodeFlags flags) const noexcept {
    if (!known_json_flags(flags)) {
        // The output is emptied on every failure path, so a caller never finds an old text after
        // an error.
        out.set_name("");
        return ResultPair(ErrorValue::INVALID_PARAMETER, kUnknownJsonFlagsText);
    }
    std::string text;
    ErrorValue const result = Detail::json_encode(node_of(node_), static_cast<uint32_t>(flags), text);
    // JSON text holds no NUL byte, so the String takes it whole.
    out.set_name(result == ErrorValue::SUCCESS ? text.c_str() : "");
    return ResultPair(result);
}

// Encodes straight into the caller's string, so partial output is cleared on failure. Unlike the
// String overload, it reports unknown flags by the code alone, without a reason text.
ResultPair ConstValueRef::encode_json(std::string& out, JsonEncodeFlags flags) const noexcept {
    out.clear();
    if (!known_json_flags(flags)) return ResultPair(ErrorValue::INVALID_PARAMETER);
    ErrorValue const result = Detail::json_encode(node_of(node_), static_cast<uint32_t>(flags), out);
    if (result != ErrorValue::SUCCESS) out.clear();
    return ResultPair(result);
}

// ---- ValueRef

ValueRef::ValueRef(Value& value) noexcept : ConstValueRef(static_cast<Detail::ValueNodeTag const*>(value.impl())) {}

// Swaps rather than moves: the argument receives the target's old content and releases it when it
// is destroyed or reassigned. ValueRef::swap relies on this. An unbound reference leaves the
// argument untouched.
void ValueRef::set(Value&& value) const noexcept {
    if (node_ == nullptr) return;
    Detail::value_swap(node_of(mutable_node()), node_of(value.impl()));
}

void ValueRef::set(bool value) const noexcept { Detail::value_set_bool(node_of(mutable_node()), value); }
void ValueRef::set(int value) const noexcept { Detail::value_set_int32(node_of(mutable_node()), value); }
void ValueRef::set(unsigned int value) const noexcept { Detail::value_set_uint32(node_of(mutable_node()), value); }
void ValueRef::set(long long value) const noexcept { Detail::value_set_int64(node_of(mutable_node()), value); }
void ValueRef::set(unsigned long long value) const noexcept {
    Detail::value_set_uint64(node_of(mutable_node()), value);
}
void ValueRef::set(double value) const noexcept { Detail::value_set_double(node_of(mutable_node()), value); }

void ValueRef::set(char const* text) const noexcept {
    // A null text leaves the target as it was; it neither clears it nor makes it Null.
    if (text == nullptr) return;
    Detail::value_set_string(node_of(mutable_node()), text, std::strlen(text));
}

void ValueRef::set(std::string_view text) const noexcept {
    // Cut at the first NUL so that this overload stores what the C string overload would: the five
    // bytes "ab", NUL, "cd" are stored as "ab".
    text = up_to_nul(text);
    Detail::value_set_string(node_of(mutable_node()), text.data(), text.size());
}

void ValueRef::set(Binary binary) const noexcept {
    Detail::value_set_binary(node_of(mutable_node()), binary.data, static_cast<std::size_t>(binary.size));
}

void ValueRef::set(BinaryView binary) const noexcept {
    Detail::value_set_binary(node_of(mutable_node()), binary.data, static_cast<std::size_t>(binary.size));
}

void ValueRef::set(Timestamp const& time) const noexcept {
    // Stored as a nanosecond count, the same unit get_timestamp reads back.
    Detail::value_set_datetime(node_of(mutable_node()), time.nanoseconds());
}

void ValueRef::set(Timespan const& span) const noexcept {
    Detail::value_set_timespan(node_of(mutable_node()), span.nanoseconds());
}

// An unbound source makes the target Null. The overloads for record views below differ: with an
// unbound view they leave the target unchanged.
void ValueRef::set(ConstValueRef source) const noexcept {
    if (node_ == nullptr) return;
    replace_with_copy(node_of(mutable_node()), node_of(source.native_handle()));
}

void ValueRef::set(ConstAlarmView const& view) const noexcept {
    if (node_ == nullptr || !view.bound()) return;
    replace_with_copy(node_of(mutable_node()), node_of(view.native_handle()));
}

void ValueRef::set(ConstMessageView const& view) const noexcept {
    if (node_ == nullptr || !view.bound()) return;
    replace_with_copy(node_of(mutable_node()), node_of(view.native_handle()));
}

void ValueRef::set(ConstEventView const& view) const noexcept {
    if (node_ == nullptr || !view.bound()) return;
    replace_with_copy(node_of(mutable_node()), node_of(view.native_handle()));
}

// Nothing happens when the type already matches, so existing content survives a repeated call.
// convert has the same guard. Both return this reference, bound or not, so calls can be chained.
ValueRef ValueRef::set_type(ValueType type) const noexcept {
    if (node_ != nullptr && this->type() != type) Detail::value_set_type(node_of(mutable_node()), type);
    return *this;
}

ValueRef ValueRef::convert(ValueType type) const noexcept {
    if (node_ != nullptr && this->type() != type) Detail::value_convert(node_of(mutable_node()), type);
    return *this;
}

// Only a Null node is turned into an object. A node that already holds something else is not
// overwritten, and the caller gets an unbound view for it, so the result must be checked before it
// is relied on.
ObjectView ValueRef::ensure_object() const noexcept {
    if (node_ == nullptr) return {};
    // A Struct, not a Map: the type an object read from JSON has too.
    if (type() == ValueType::Null) Detail::value_set_type(node_of(mutable_node()), ValueType::Struct);
    return get_object();
}

// Follows the rule of ensure_object: Null becomes an empty Vector, an existing vector is kept, and
// another type yields an unbound view.
VectorView ValueRef::ensure_vector() const noexcept {
    if (node_ == nullptr) return {};
    if (type() == ValueType::Null) Detail::value_set_type(node_of(mutable_node()), ValueType::Vector);
    return get_vector();
}

// Empties containers and Binary values in place. Other types, String and numbers among them, are
// left untouched; this is not a way to make a value Null.
void ValueRef::clear() const noexcept {
    ValueNode* node = node_of(mutable_node());
    switch (type()) {
    case ValueType::Vector: Detail::vector_remove_all(node); return;
    case ValueType::Map:
    case ValueType::Struct: Detail::map_clear(node); return;
    case ValueType::Binary: Detail::value_set_binary(node, nullptr, 0); return;
    default: return;
    }
}

// The cast only selects the Value&& overload of set, which swaps the contents, so the argument
// ends up with the target's old content.
void ValueRef::swap(Value& value) const noexcept { set(static_cast<Value&&>(value)); }

void ValueRef::swap(ValueRef other) const noexcept {
    // Both sides must be bound; with one unbound reference neither side changes.
    if (node_ == nullptr || other.node_ == nullptr) return;
    Detail::value_swap(node_of(mutable_node()), node_of(other.mutable_node()));
}

ValueRef ValueRef::operator[](char const* name) const noexcept {
    // Reuses the read-only lookup, so asking for a missing name adds no member. The cast restores
    // the write access this reference already had to the tree.
    return ValueRef(const_cast<Detail::ValueNodeTag*>(ConstValueRef::operator[](name).native_handle()));
}

ValueRef ValueRef::operator[](std::string const& name) const noexcept { return (*this)[name.c_str()]; }

ValueRef ValueRef::operator[](unsigned long long index) const noexcept {
    return ValueRef(const_cast<Detail::ValueNodeTag*>(ConstValueRef::operator[](index).native_handle()));
}

ObjectView ValueRef::get_object() const noexcept {
    if (!Detail::is_map_node(node_of(node_))) return {};
    return ObjectView(mutable_node());
}

VectorView ValueRef::get_vector() const noexcept {
    if (!Detail::is_vector_node(node_of(node_))) return {};
    return VectorView(mutable_node());
}

AlarmView ValueRef::get_alarm() const noexcept {
    if (!holds_record(node_of(node_), Detail::kCodeAlarm, Detail::StorageKind::AlarmRecord)) return {};
    return AlarmView(mutable_node());
}

MessageView ValueRef::get_message() const noexcept {
    if (!holds_record(node_of(node_), Detail::kCodeMessage, Detail::StorageKind::MessageRecord)) return {};
    return MessageView(mutable_node());
}

EventView ValueRef::get_event() const noexcept {
    if (!holds_record(node_of(node_), Detail::kCodeEvent, Detail::StorageKind::EventRecord)) return {};
    return EventView(mutable_node());
}

// Checks run in a fixed order. A null pointer with a size is an error, then empty input succeeds
// and changes nothing, even through an unbound reference. Only input with content needs a bound
// target.
ResultPair ValueRef::parse_json(char const* data, std::size_t size) const noexcept {
    if (data == nullptr && size != 0) return ResultPair(ErrorValue::INVALID_PARAMETER, kNullJsonDataText);
    if (size == 0) return ResultPair(ErrorValue::SUCCESS);
    if (node_ == nullptr) return ResultPair(ErrorValue::INVALID_PARAMETER, kUnboundParseTargetText);

    // The tree is built apart and put in place only on success, so a failed parse leaves the target as it was.
    ValueNode tree;
    Detail::node_init(&tree);
    std::string error_text;
    ErrorValue const result = Detail::json_parse(data, size, &tree, error_text);
    if (result != ErrorValue::SUCCESS) {
        // A failed parse may leave a partly built tree, which has to be released here because only
        // success hands it to the target.
        Detail::value_drop(&tree);
        // A text from the parser takes precedence. For error codes other than these two, the
        // reason stays empty.
        if (error_text.empty()) {
            if (result == ErrorValue::SYNTAX) error_text = kSyntaxFallbackText;
            if (result == ErrorValue::INVALID_PARAMETER) error_text = kDecodeFallbackText;
        }
        return ResultPair(result, error_text);
    }
    ValueNode* target = node_of(mutable_node());
    // The old content must go before the move, which would otherwise overwrite it without
    // releasing it. Views and references into the old tree are invalid afterwards.
    Detail::value_drop(target);
    Detail::node_move(target, &tree);
    return ResultPair(ErrorValue::SUCCESS);
}

// ---- Raw nodes

namespace Detail {

ValueType node_type(ValueNodeTag const* node) noexcept { return value_type_code_only(node_of(node)); }

// Counts elements or members only. A String or Binary reports 0 here, so 0 does not mean that the
// node has no content.
uint64_t node_size(ValueNodeTag const* node) noexcept {
    switch (value_type_code_only(node_of(node))) {
    case ValueType::Vector:
    case ValueType::Map:
    case ValueType::Struct: return value_size_code_only(node_of(node));
    default: return 0;
    }
}

ValueNodeTag const* node_element_at(ValueNodeTag const* node, uint64_t index) noexcept {
    return tag_of(vector_element_at(node_of(node), index));
}

// Hands on only the key's data pointer and drops its length.
char const* node_key_at(ValueNodeTag const* node, uint64_t index) noexcept {
    return map_key_at(node_of(node), index).data;
}

ValueNodeTag const* node_member_at(ValueNodeTag const* node, uint64_t index) noexcept {
    return tag_of(map_member_at(node_of(node), index));
}

// Collects the node of each Value and passes them to the callback as one array, in the order
// given. The array is local, so the callback must not keep it. The callback's own result is
// returned unchanged.
ErrorValue with_value_storage(Value const* const* values, std::size_t count, void* context,
                              ValueStorageCallback callback) noexcept {
    // A null array is accepted only with a count of zero, in which case the callback still runs,
    // with a null pointer.
    if (callback == nullptr || (values == nullptr && count != 0)) return ErrorValue::INVALID_PARAMETER;
    std::vector<ValueNodeTag const*> nodes;
    nodes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The whole list is checked before the callback runs, so a null entry means it is not
        // called at all.
        if (values[i] == nullptr) return ErrorValue::INVALID_PARAMETER;
        nodes.push_back(ValueStorage(*values[i]).node());
    }
    return callback(count != 0 ? nodes.data() : nullptr, count, context);
}

ErrorValue with_mutable_value_storage(Value& value, void* context, MutableValueStorageCallback callback) noexcept {
    if (callback == nullptr) return ErrorValue::INVALID_PARAMETER;
    return callback(MutableValueStorage(value).node(), context);
}

// Encodes the complete text first and calls the sink once, only on success, so the sink never sees
// partial output. The bytes belong to a local string and are gone when this returns. Each encoder
// failure is reported as ENCODE, whatever its own code was.
ErrorValue encode_json_to_sink(ConstValueRef value, JsonEncodeFlags flags, void* context, JsonSink sink) noexcept {
    if (sink == nullptr || !known_json_flags(flags)) return ErrorValue::INVALID_PARAMETER;
    std::string text;
    ErrorValue const result = json_encode(node_of(value.native_handle()), static_cast<uint32_t>(flags), text);
    if (result != ErrorValue::SUCCESS) return ErrorValue::ENCODE;
    sink(context, text.data(), text.size());
    return ErrorValue::SUCCESS;
}

bool json_read_top_level_number(char const* data, std::size_t size, char const* name, double& out) noexcept {
    if (data == nullptr || size == 0 || name == nullptr) return false;
    double number = 0.0;
    // Passing a pointer selects the other overload, so this is not a recursive call. The local
    // number keeps `out` unchanged when the read fails.
    if (!json_read_top_level_number(data, size, name, &number)) return false;
    out = number;
    return true;
}

}  // namespace Detail

}  // namespace OrvixSrv
