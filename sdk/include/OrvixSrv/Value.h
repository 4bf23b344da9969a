#pragma once

// The dynamic value that every module passes across the library boundary, and the non-owning references
// into its tree. A Value holds the root node of its tree inline; ValueRef and ConstValueRef designate one
// node anywhere inside such a tree and own nothing. None of these classes throws: misuse through an
// unbound reference does nothing or reads a default, and failures come back as ErrorValue or ResultPair.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/IObject.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/String.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/ValueType.h"

static_assert(sizeof(long) == 8 && sizeof(long long) == 8, "the value API assumes an LP64 platform");

namespace OrvixSrv {

class Value;
class ConstObjectView;
class ObjectView;
class ConstVectorView;
class VectorView;
class ConstMessageView;
class MessageView;
class ConstAlarmView;
class AlarmView;
class ConstEventView;
class EventView;

namespace Detail {

// Stands for one node of a value tree; only the library knows its layout.
struct ValueNodeTag;

// Every integer type other than bool and unsigned long long, which has its own overload: with these all
// integer types index without ambiguity, whichever of long and long long a typedef names.
template <class T>
concept OtherIndexType = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, unsigned long long>;

}  // namespace Detail

// The bit set of encode_json. Any bit other than these two is refused.
enum class JsonEncodeFlags : uint32_t {
    None = 0,
    Pretty = 1,
    Int64AsBinary = 2,
};

constexpr JsonEncodeFlags operator|(JsonEncodeFlags a, JsonEncodeFlags b) noexcept {
    return static_cast<JsonEncodeFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr JsonEncodeFlags operator&(JsonEncodeFlags a, JsonEncodeFlags b) noexcept {
    return static_cast<JsonEncodeFlags>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// Bytes to write into a value (they are copied); also what get_binary() answers.
struct Binary {
    uint64_t size = 0;
    uint8_t const* data = nullptr;  // null for an empty binary
};

// The bytes of a Binary node, not owned; valid while the node is neither written nor released.
struct BinaryView {
    uint64_t size = 0;
    uint8_t const* data = nullptr;  // null for an empty binary
};

// A read-only handle to one node. It stays valid while the node exists and does not move: destroying the
// owning Value, or changing the shape of the node's parent (inserting into or removing from that vector or
// map), invalidates it.
class ORVIX_SDK_API ConstValueRef {
public:
    ConstValueRef() noexcept = default;
    ConstValueRef(Value const& value) noexcept;  // implicit: a Value is read wherever a reference is
    explicit ConstValueRef(Detail::ValueNodeTag const* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    void rebind(ConstValueRef other) noexcept { node_ = other.node_; }
    void unbind() noexcept { node_ = nullptr; }
    // The node itself, for the schema and filter engine; null when unbound.
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }
    ConstValueRef const* operator->() const noexcept { return this; }

    // ---- Type and shape
    ValueType type() const noexcept;
    bool isset() const noexcept;
    uint64_t size() const noexcept;
    bool empty() const noexcept;
    bool contains(char const* name) const noexcept;
    bool contains(std::string const& name) const noexcept;

    // ---- Children. A missing member or index gives an unbound reference; nothing is ever inserted.
    ConstValueRef operator[](char const* name) const noexcept;
    ConstValueRef operator[](std::string const& name) const noexcept;
    ConstValueRef operator[](unsigned long long index) const noexcept;
    template <Detail::OtherIndexType I>
    ConstValueRef operator[](I index) const noexcept {
        return (*this)[static_cast<unsigned long long>(index)];
    }
    ConstObjectView get_object() const noexcept;
    ConstVectorView get_vector() const noexcept;
    // Bound when the node holds a record of that kind.
    ConstAlarmView get_alarm() const noexcept;
    ConstMessageView get_message() const noexcept;
    ConstEventView get_event() const noexcept;
    BinaryView binary_view() const noexcept;
    Binary get_binary() const noexcept;

    // ---- Content. Each getter converts what it can; an unbound reference reads the zero or empty value.
    bool get_bool() const noexcept;
    int8_t get_int8() const noexcept;
    int16_t get_int16() const noexcept;
    int32_t get_int32() const noexcept;
    int64_t get_int64() const noexcept;
    uint8_t get_uint8() const noexcept;
    uint16_t get_uint16() const noexcept;
    uint32_t get_uint32() const noexcept;
    uint64_t get_uint64() const noexcept;
    double get_double() const noexcept;
    // Never null; valid until the node is written, converted or released.
    char const* get_string() const noexcept;
    Timestamp get_timestamp() const noexcept;
    Timespan get_timespan() const noexcept;

    // The Bool content, not whether the value is set.
    operator bool() const noexcept { return get_bool(); }
    operator int() const noexcept { return get_int32(); }
    operator unsigned int() const noexcept { return get_uint32(); }
    operator long() const noexcept { return get_int64(); }
    operator unsigned long() const noexcept { return get_uint64(); }
    operator long long() const noexcept { return get_int64(); }
    operator unsigned long long() const noexcept { return get_uint64(); }
    operator double() const noexcept { return get_double(); }
    operator char const*() const noexcept { return get_string(); }
    operator std::string() const { return get_string(); }
    operator std::vector<unsigned char>() const;
    operator Timestamp() const noexcept { return get_timestamp(); }
    operator Timespan() const noexcept { return get_timespan(); }
    operator BinaryView() const noexcept { return binary_view(); }

    // ---- Comparison: first by type number, then by content.
    bool operator==(ConstValueRef other) const noexcept;
    bool operator==(Value const& other) const noexcept;
    bool operator!=(ConstValueRef other) const noexcept;
    bool operator!=(Value const& other) const noexcept;
    bool operator<(ConstValueRef other) const noexcept;
    bool operator<(Value const& other) const noexcept;
    bool operator>(ConstValueRef other) const noexcept;
    bool operator>(Value const& other) const noexcept;
    bool operator<=(ConstValueRef other) const noexcept;
    bool operator<=(Value const& other) const noexcept;
    bool operator>=(ConstValueRef other) const noexcept;
    bool operator>=(Value const& other) const noexcept;

    // ---- JSON text. An unbound reference is written as null.
    ResultPair encode_json(String& out, JsonEncodeFlags flags = JsonEncodeFlags::None) const noexcept;
    ResultPair encode_json(std::string& out, JsonEncodeFlags flags = JsonEncodeFlags::None) const noexcept;

protected:
    Detail::ValueNodeTag const* node_ = nullptr;
};

// A handle to one node for reading and writing. Copying and assigning a named reference copies the pointer;
// the writers are const members because they change the node, not the reference.
class ORVIX_SDK_API ValueRef : public ConstValueRef {
public:
    ValueRef() noexcept = default;
    ValueRef(Value& value) noexcept;
    explicit ValueRef(Detail::ValueNodeTag* node) noexcept : ConstValueRef(node) {}
    ValueRef(ValueRef const&) noexcept = default;
    ValueRef(ValueRef&&) noexcept = default;
    // Only a named reference rebinds: assigning to a temporary (v["a"] = w["b"]) writes the content, as
    // it reads, instead of rebinding a reference that is thrown away at once.
    ValueRef& operator=(ValueRef const&) & noexcept = default;
    ValueRef& operator=(ValueRef&&) & noexcept = default;

    void rebind(ValueRef other) noexcept { node_ = other.node_; }
    ValueRef const* operator->() const noexcept { return this; }

    // ---- Writing a new content (nothing happens when unbound)
    void set(Value const& value) const noexcept;
    // Exchanges contents: the node receives the argument's tree and the argument the node's old one.
    void set(Value&& value) const noexcept;
    void set(bool value) const noexcept;
    void set(int value) const noexcept;
    void set(unsigned int value) const noexcept;
    void set(long value) const noexcept;
    void set(unsigned long value) const noexcept;
    void set(long long value) const noexcept;
    void set(unsigned long long value) const noexcept;
    void set(double value) const noexcept;
    // A null text changes nothing.
    void set(char const* text) const noexcept;
    // The bytes up to the first NUL inside the view.
    void set(std::string_view text) const noexcept;
    // Null data with a size above 0 changes nothing.
    void set(Binary binary) const noexcept;
    void set(BinaryView binary) const noexcept;
    void set(Timestamp const& time) const noexcept;
    void set(Timespan const& span) const noexcept;
    // A complete copy of the source is built before the node is replaced, so the two may overlap; an
    // unbound source makes the node Null.
    void set(ConstValueRef source) const noexcept;
    // A copy of the viewed node, built before the node is replaced; an unbound view changes nothing.
    void set(ConstAlarmView const& view) const noexcept;
    void set(ConstMessageView const& view) const noexcept;
    void set(ConstEventView const& view) const noexcept;

    ValueRef const& operator=(Value const& value) const noexcept;
    ValueRef const& operator=(Value&& value) const noexcept;
    ValueRef const& operator=(bool value) const noexcept;
    ValueRef const& operator=(int value) const noexcept;
    ValueRef const& operator=(unsigned int value) const noexcept;
    ValueRef const& operator=(long value) const noexcept;
    ValueRef const& operator=(unsigned long value) const noexcept;
    ValueRef const& operator=(long long value) const noexcept;
    ValueRef const& operator=(unsigned long long value) const noexcept;
    ValueRef const& operator=(double value) const noexcept;
    ValueRef const& operator=(char const* text) const noexcept;
    ValueRef const& operator=(std::string_view text) const noexcept;
    ValueRef const& operator=(Binary binary) const noexcept;
    ValueRef const& operator=(BinaryView binary) const noexcept;
    ValueRef const& operator=(Timestamp const& time) const noexcept;
    ValueRef const& operator=(Timespan const& span) const noexcept;
    ValueRef const& operator=(ConstValueRef source) const noexcept;
    ValueRef const& operator=(ConstAlarmView const& view) const noexcept;
    ValueRef const& operator=(ConstMessageView const& view) const noexcept;
    ValueRef const& operator=(ConstEventView const& view) const noexcept;

    // ---- Type and shape
    // Resets the node to the empty value of `type` unless it already is of that type.
    ValueRef set_type(ValueType type) const noexcept;
    // Converts in place; a failed conversion leaves the node unchanged (callers test type()).
    ValueRef convert(ValueType type) const noexcept;
    // A Null node first becomes an empty Struct.
    ObjectView ensure_object() const noexcept;
    // A Null node first becomes an empty Vector.
    VectorView ensure_vector() const noexcept;
    void clear() const noexcept;
    void swap(Value& value) const noexcept;
    void swap(ValueRef other) const noexcept;

    // ---- Children
    ValueRef operator[](char const* name) const noexcept;
    ValueRef operator[](std::string const& name) const noexcept;
    ValueRef operator[](unsigned long long index) const noexcept;
    template <Detail::OtherIndexType I>
    ValueRef operator[](I index) const noexcept {
        return (*this)[static_cast<unsigned long long>(index)];
    }
    ObjectView get_object() const noexcept;
    VectorView get_vector() const noexcept;
    AlarmView get_alarm() const noexcept;
    MessageView get_message() const noexcept;
    EventView get_event() const noexcept;

    // ---- JSON text; on failure the node is unchanged.
    ResultPair parse_json(char const* data, std::size_t size) const noexcept;

private:
    Detail::ValueNodeTag* mutable_node() const noexcept { return const_cast<Detail::ValueNodeTag*>(node_); }
};

// The dynamic value: owns its tree. Copies are deep, a moved-from Value is Null, and the destructor releases
// trees of any depth without deep recursion. Created with new, it is allocated and freed by the SDK
// library's allocator, so any module may delete it.
class ORVIX_SDK_API Value : public IObject {
public:
    static constexpr std::size_t kImplStorageSize = 48;
    static constexpr std::size_t kImplStorageAlign = 8;

    Value() noexcept;
    Value(Value const& other) noexcept;
    Value(Value&& other) noexcept;
    Value(bool value) noexcept : Value() { set(value); }
    Value(int value) noexcept : Value() { set(value); }
    Value(unsigned int value) noexcept : Value() { set(value); }
    Value(long value) noexcept : Value() { set(value); }
    Value(unsigned long value) noexcept : Value() { set(value); }
    Value(long long value) noexcept : Value() { set(value); }
    Value(unsigned long long value) noexcept : Value() { set(value); }
    Value(double value) noexcept : Value() { set(value); }
    // A null text gives Null.
    Value(char const* text) noexcept : Value() { set(text); }
    Value(std::string_view text) noexcept : Value() { set(text); }
    // Null data with a size above 0 gives Null.
    Value(Binary binary) noexcept : Value() { set(binary); }
    Value(Timestamp const& time) noexcept : Value() { set(time); }
    Value(Timespan const& span) noexcept : Value() { set(span); }
    // An unbound reference gives Null.
    Value(ConstValueRef source) noexcept : Value() { set(source); }
    // A copy of the viewed record node; an unbound view gives Null.
    Value(ConstAlarmView const& view) noexcept : Value() { set(view); }
    Value(ConstMessageView const& view) noexcept : Value() { set(view); }
    Value(ConstEventView const& view) noexcept : Value() { set(view); }
    ~Value() override;

    // ---- Writing a new content: as the constructors, except that a null text or null binary data
    // changes nothing.
    void set(Value const& value) noexcept { ValueRef(*this).set(value); }
    void set(Value&& value) noexcept;  // moves: the argument becomes Null
    void set(bool value) noexcept { ValueRef(*this).set(value); }
    void set(int value) noexcept { ValueRef(*this).set(value); }
    void set(unsigned int value) noexcept { ValueRef(*this).set(value); }
    void set(long value) noexcept { ValueRef(*this).set(value); }
    void set(unsigned long value) noexcept { ValueRef(*this).set(value); }
    void set(long long value) noexcept { ValueRef(*this).set(value); }
    void set(unsigned long long value) noexcept { ValueRef(*this).set(value); }
    void set(double value) noexcept { ValueRef(*this).set(value); }
    void set(char const* text) noexcept { ValueRef(*this).set(text); }
    void set(std::string_view text) noexcept { ValueRef(*this).set(text); }
    void set(Binary binary) noexcept { ValueRef(*this).set(binary); }
    void set(BinaryView binary) noexcept { ValueRef(*this).set(binary); }
    void set(Timestamp const& time) noexcept { ValueRef(*this).set(time); }
    void set(Timespan const& span) noexcept { ValueRef(*this).set(span); }
    void set(ConstValueRef source) noexcept { ValueRef(*this).set(source); }
    // An unbound view changes nothing.
    void set(ConstAlarmView const& view) noexcept { ValueRef(*this).set(view); }
    void set(ConstMessageView const& view) noexcept { ValueRef(*this).set(view); }
    void set(ConstEventView const& view) noexcept { ValueRef(*this).set(view); }

    Value& operator=(Value const& value) noexcept { return assign(value); }
    Value& operator=(Value&& value) noexcept {
        set(static_cast<Value&&>(value));
        return *this;
    }
    Value& operator=(bool value) noexcept { return assign(value); }
    Value& operator=(int value) noexcept { return assign(value); }
    Value& operator=(unsigned int value) noexcept { return assign(value); }
    Value& operator=(long value) noexcept { return assign(value); }
    Value& operator=(unsigned long value) noexcept { return assign(value); }
    Value& operator=(long long value) noexcept { return assign(value); }
    Value& operator=(unsigned long long value) noexcept { return assign(value); }
    Value& operator=(double value) noexcept { return assign(value); }
    Value& operator=(char const* text) noexcept { return assign(text); }
    Value& operator=(std::string_view text) noexcept { return assign(text); }
    Value& operator=(Binary binary) noexcept { return assign(binary); }
    Value& operator=(BinaryView binary) noexcept { return assign(binary); }
    Value& operator=(Timestamp const& time) noexcept { return assign(time); }
    Value& operator=(Timespan const& span) noexcept { return assign(span); }
    Value& operator=(ConstValueRef source) noexcept { return assign(source); }
    Value& operator=(ConstAlarmView const& view) noexcept { return assign(view); }
    Value& operator=(ConstMessageView const& view) noexcept { return assign(view); }
    Value& operator=(ConstEventView const& view) noexcept { return assign(view); }

    // ---- Type and shape
    ValueType type() const noexcept { return ConstValueRef(*this).type(); }
    Value& set_type(ValueType type) noexcept {
        ValueRef(*this).set_type(type);
        return *this;
    }
    Value& convert(ValueType type) noexcept {
        ValueRef(*this).convert(type);
        return *this;
    }
    ObjectView ensure_object() noexcept;
    VectorView ensure_vector() noexcept;
    void clear() noexcept { ValueRef(*this).clear(); }
    void swap(Value& other) noexcept { ValueRef(*this).swap(ValueRef(other)); }
    void swap(ValueRef other) noexcept { ValueRef(*this).swap(other); }
    bool isset() const noexcept { return ConstValueRef(*this).isset(); }
    uint64_t size() const noexcept { return ConstValueRef(*this).size(); }
    bool empty() const noexcept { return ConstValueRef(*this).empty(); }
    bool contains(char const* name) const noexcept { return ConstValueRef(*this).contains(name); }
    bool contains(std::string const& name) const noexcept { return ConstValueRef(*this).contains(name); }

    // ---- Children
    ValueRef operator[](char const* name) noexcept { return ValueRef(*this)[name]; }
    ValueRef operator[](std::string const& name) noexcept { return ValueRef(*this)[name]; }
    ValueRef operator[](unsigned long long index) noexcept { return ValueRef(*this)[index]; }
    template <Detail::OtherIndexType I>
    ValueRef operator[](I index) noexcept {
        return ValueRef(*this)[static_cast<unsigned long long>(index)];
    }
    ConstValueRef operator[](char const* name) const noexcept { return ConstValueRef(*this)[name]; }
    ConstValueRef operator[](std::string const& name) const noexcept { return ConstValueRef(*this)[name]; }
    ConstValueRef operator[](unsigned long long index) const noexcept { return ConstValueRef(*this)[index]; }
    template <Detail::OtherIndexType I>
    ConstValueRef operator[](I index) const noexcept {
        return ConstValueRef(*this)[static_cast<unsigned long long>(index)];
    }
    ObjectView get_object() noexcept;
    ConstObjectView get_object() const noexcept;
    VectorView get_vector() noexcept;
    ConstVectorView get_vector() const noexcept;
    AlarmView get_alarm() noexcept;
    ConstAlarmView get_alarm() const noexcept;
    MessageView get_message() noexcept;
    ConstMessageView get_message() const noexcept;
    EventView get_event() noexcept;
    ConstEventView get_event() const noexcept;
    BinaryView binary_view() const noexcept { return ConstValueRef(*this).binary_view(); }
    Binary get_binary() const noexcept { return ConstValueRef(*this).get_binary(); }

    // ---- Content
    bool get_bool() const noexcept { return ConstValueRef(*this).get_bool(); }
    int8_t get_int8() const noexcept { return ConstValueRef(*this).get_int8(); }
    int16_t get_int16() const noexcept { return ConstValueRef(*this).get_int16(); }
    int32_t get_int32() const noexcept { return ConstValueRef(*this).get_int32(); }
    int64_t get_int64() const noexcept { return ConstValueRef(*this).get_int64(); }
    uint8_t get_uint8() const noexcept { return ConstValueRef(*this).get_uint8(); }
    uint16_t get_uint16() const noexcept { return ConstValueRef(*this).get_uint16(); }
    uint32_t get_uint32() const noexcept { return ConstValueRef(*this).get_uint32(); }
    uint64_t get_uint64() const noexcept { return ConstValueRef(*this).get_uint64(); }
    double get_double() const noexcept { return ConstValueRef(*this).get_double(); }
    char const* get_string() const noexcept { return ConstValueRef(*this).get_string(); }
    Timestamp get_timestamp() const noexcept { return ConstValueRef(*this).get_timestamp(); }
    Timespan get_timespan() const noexcept { return ConstValueRef(*this).get_timespan(); }

    operator bool() const noexcept { return get_bool(); }
    operator int() const noexcept { return get_int32(); }
    operator unsigned int() const noexcept { return get_uint32(); }
    operator long() const noexcept { return get_int64(); }
    operator unsigned long() const noexcept { return get_uint64(); }
    operator long long() const noexcept { return get_int64(); }
    operator unsigned long long() const noexcept { return get_uint64(); }
    operator double() const noexcept { return get_double(); }
    operator char const*() const noexcept { return get_string(); }
    operator std::string() const { return get_string(); }
    operator std::vector<unsigned char>() const { return ConstValueRef(*this).operator std::vector<unsigned char>(); }
    operator Timestamp() const noexcept { return get_timestamp(); }
    operator Timespan() const noexcept { return get_timespan(); }
    operator BinaryView() const noexcept { return binary_view(); }

    // ---- Comparison
    bool operator==(Value const& other) const noexcept { return ConstValueRef(*this) == ConstValueRef(other); }
    bool operator==(ConstValueRef other) const noexcept { return ConstValueRef(*this) == other; }
    bool operator!=(Value const& other) const noexcept { return !(*this == other); }
    bool operator!=(ConstValueRef other) const noexcept { return !(*this == other); }
    bool operator<(Value const& other) const noexcept { return ConstValueRef(*this) < ConstValueRef(other); }
    bool operator<(ConstValueRef other) const noexcept { return ConstValueRef(*this) < other; }
    bool operator>(Value const& other) const noexcept { return other < *this; }
    bool operator>(ConstValueRef other) const noexcept { return other < ConstValueRef(*this); }
    bool operator<=(Value const& other) const noexcept { return !(other < *this); }
    bool operator<=(ConstValueRef other) const noexcept { return !(other < ConstValueRef(*this)); }
    bool operator>=(Value const& other) const noexcept { return !(*this < other); }
    bool operator>=(ConstValueRef other) const noexcept { return !(*this < other); }

    // ---- JSON text
    ResultPair encode_json(String& out, JsonEncodeFlags flags = JsonEncodeFlags::None) const noexcept {
        return ConstValueRef(*this).encode_json(out, flags);
    }
    ResultPair encode_json(std::string& out, JsonEncodeFlags flags = JsonEncodeFlags::None) const noexcept {
        return ConstValueRef(*this).encode_json(out, flags);
    }
    // On failure the value is unchanged.
    ResultPair parse_json(char const* data, std::size_t size) noexcept {
        return ValueRef(*this).parse_json(data, size);
    }

private:
    friend class ConstValueRef;
    friend class ValueRef;

    using ValueImpl = Detail::ValueNodeTag;
    ValueImpl* impl() noexcept { return reinterpret_cast<ValueImpl*>(storage_); }
    ValueImpl const* impl() const noexcept { return reinterpret_cast<ValueImpl const*>(storage_); }

    template <class T>
    Value& assign(T&& value) noexcept {
        set(static_cast<T&&>(value));
        return *this;
    }

    alignas(kImplStorageAlign) unsigned char storage_[kImplStorageSize];
};

static_assert(Value::kImplStorageSize == 48 && Value::kImplStorageAlign == 8);
static_assert(alignof(Value) == 8 && sizeof(Value) == sizeof(void*) + Value::kImplStorageSize);

// ---- Inline members that need Value complete.

inline bool ConstValueRef::operator!=(ConstValueRef other) const noexcept { return !(*this == other); }
inline bool ConstValueRef::operator>(ConstValueRef other) const noexcept { return other < *this; }
inline bool ConstValueRef::operator<=(ConstValueRef other) const noexcept { return !(other < *this); }
inline bool ConstValueRef::operator>=(ConstValueRef other) const noexcept { return !(*this < other); }
inline bool ConstValueRef::operator!=(Value const& other) const noexcept { return !(*this == other); }
inline bool ConstValueRef::operator>(Value const& other) const noexcept { return other < *this; }
inline bool ConstValueRef::operator<=(Value const& other) const noexcept { return !(other < *this); }
inline bool ConstValueRef::operator>=(Value const& other) const noexcept { return !(*this < other); }

inline void ValueRef::set(Value const& value) const noexcept { set(ConstValueRef(value)); }
inline void ValueRef::set(long value) const noexcept { set(static_cast<long long>(value)); }
inline void ValueRef::set(unsigned long value) const noexcept { set(static_cast<unsigned long long>(value)); }
inline ValueRef const& ValueRef::operator=(Value const& value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(Value&& value) const noexcept {
    set(static_cast<Value&&>(value));
    return *this;
}
inline ValueRef const& ValueRef::operator=(bool value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(int value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(unsigned int value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(long value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(unsigned long value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(long long value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(unsigned long long value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(double value) const noexcept {
    set(value);
    return *this;
}
inline ValueRef const& ValueRef::operator=(char const* text) const noexcept {
    set(text);
    return *this;
}
inline ValueRef const& ValueRef::operator=(std::string_view text) const noexcept {
    set(text);
    return *this;
}
inline ValueRef const& ValueRef::operator=(Binary binary) const noexcept {
    set(binary);
    return *this;
}
inline ValueRef const& ValueRef::operator=(BinaryView binary) const noexcept {
    set(binary);
    return *this;
}
inline ValueRef const& ValueRef::operator=(Timestamp const& time) const noexcept {
    set(time);
    return *this;
}
inline ValueRef const& ValueRef::operator=(Timespan const& span) const noexcept {
    set(span);
    return *this;
}
inline ValueRef const& ValueRef::operator=(ConstValueRef source) const noexcept {
    set(source);
    return *this;
}
inline ValueRef const& ValueRef::operator=(ConstAlarmView const& view) const noexcept {
    set(view);
    return *this;
}
inline ValueRef const& ValueRef::operator=(ConstMessageView const& view) const noexcept {
    set(view);
    return *this;
}
inline ValueRef const& ValueRef::operator=(ConstEventView const& view) const noexcept {
    set(view);
    return *this;
}

namespace Detail {

// ---- Raw nodes for the schema and filter engine. None of these throws; a null node is accepted.

// The type of the stored content, without the Any marker.
ORVIX_SDK_API ValueType node_type(ValueNodeTag const* node) noexcept;
// The element or member count of a Vector, Map or Struct; 0 for every other node.
ORVIX_SDK_API uint64_t node_size(ValueNodeTag const* node) noexcept;
ORVIX_SDK_API ValueNodeTag const* node_element_at(ValueNodeTag const* node, uint64_t index) noexcept;
// Members are in ascending name order; the name is NUL-terminated. Null when out of range.
ORVIX_SDK_API char const* node_key_at(ValueNodeTag const* node, uint64_t index) noexcept;
ORVIX_SDK_API ValueNodeTag const* node_member_at(ValueNodeTag const* node, uint64_t index) noexcept;

// The root node of a Value.
class ValueStorage {
public:
    explicit ValueStorage(Value const& value) noexcept : node_(ConstValueRef(value).native_handle()) {}
    ValueNodeTag const* node() const noexcept { return node_; }

private:
    ValueNodeTag const* node_;
};

class MutableValueStorage {
public:
    explicit MutableValueStorage(Value& value) noexcept
        : node_(const_cast<ValueNodeTag*>(ConstValueRef(value).native_handle())) {}
    ValueNodeTag* node() const noexcept { return node_; }

private:
    ValueNodeTag* node_;
};

using ValueStorageCallback = ErrorValue (*)(ValueNodeTag const* const* nodes, std::size_t count, void* context);
using MutableValueStorageCallback = ErrorValue (*)(ValueNodeTag* node, void* context);

// Calls `callback` once with the root nodes of `values` (a null array when count is 0) and returns its
// result; INVALID_PARAMETER without calling it for a null callback, a null array with a count above 0 or a
// null entry.
ORVIX_SDK_API ErrorValue with_value_storage(Value const* const* values, std::size_t count, void* context,
                                            ValueStorageCallback callback) noexcept;
// INVALID_PARAMETER for a null callback; otherwise the callback's result.
ORVIX_SDK_API ErrorValue with_mutable_value_storage(Value& value, void* context,
                                                    MutableValueStorageCallback callback) noexcept;

// Receives the whole JSON text at once; must not throw.
using JsonSink = void (*)(void* context, char const* data, std::size_t size);

// Calls `sink` exactly once with the complete text and gives SUCCESS; INVALID_PARAMETER for a null sink or
// unknown flag bits, ENCODE when the value cannot be written (the sink is then not called).
ORVIX_SDK_API ErrorValue encode_json_to_sink(ConstValueRef value, JsonEncodeFlags flags, void* context,
                                             JsonSink sink) noexcept;
// The number held by the top-level member `name` of a JSON object, stored in `out`; false (and `out`
// untouched) for a null text, a size of 0, a null name, or a text that is not such an object.
ORVIX_SDK_API bool json_read_top_level_number(char const* data, std::size_t size, char const* name,
                                              double& out) noexcept;

}  // namespace Detail

}  // namespace OrvixSrv
