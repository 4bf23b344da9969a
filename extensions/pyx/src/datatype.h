#pragma once

// The PLC data type model. `Datatype` describes one controller data type (base type, alias, pointer,
// reference, array, enumeration, structure or function block with members, properties and methods); it is
// immutable and shared (`DatatypePtr`, a shared pointer to const) by the runtime's caches and every request.
// A change never happens in place: `DatatypeData::from_datatype` gives the mutable builder back, the builder is
// edited, and `make_datatype` builds the new description that replaces the old one in its cache; holders of
// the old pointer keep the old description.
//
// The flag word answers every classification with one bit test: the builder's own bits (who sets them is given
// with each) or'ed with the bits 18 to 30 that the constructor derives. A builder made from a Datatype takes
// the whole word over, so a variant keeps every derived bit of its source.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plc_attributes.h"

namespace OrvixPyx {

// Own bits of `DatatypeData::flags`.
namespace DatatypeFlag {
// No pointer or reference prefix (the value 1 of `indirection_flags_of`).
inline constexpr uint32_t kDirect = 0x1;
inline constexpr uint32_t kReference = 0x2;
inline constexpr uint32_t kPointer = 0x4;
// Every new builder; cleared for the kinds Null, Vector, Map and Struct by the upload.
inline constexpr uint32_t kDefault = 0x8;
// Enumeration alias: an alias without values of its own whose target has some (type analysis).
inline constexpr uint32_t kEnumAlias = 0x10;
inline constexpr uint32_t kArrayOfReferences = 0x20;
inline constexpr uint32_t kArrayOfPointers = 0x40;
// Structure alias: takes its members from the target (type analysis).
inline constexpr uint32_t kStructureAlias = 0x80;
// An array dimension of 0 elements: a dynamic array.
inline constexpr uint32_t kDynamicArray = 0x100;
// More than one member, all at offset 0.
inline constexpr uint32_t kUnion = 0x200;
// Resolved by following `type_name` (type analysis); kind and id are 0.
inline constexpr uint32_t kForwardingAlias = 0x4000;
// An alias of a pointer or reference (type analysis).
inline constexpr uint32_t kReferenceAlias = 0x8000;
// An array of packed bits.
inline constexpr uint32_t kBitArray = 0x10000;
// An alias without enumeration values whose target is no classified alias (type analysis).
inline constexpr uint32_t kPlainAlias = 0x20000;
// Any of these makes a type indirect: itself, or its elements, are pointers or references.
inline constexpr uint32_t kAnyIndirection = kReference | kPointer | kArrayOfReferences | kArrayOfPointers;
}  // namespace DatatypeFlag

// Bits the constructor derives (bit 24 carries nothing).
namespace DerivedFlag {
inline constexpr uint32_t kEnum = 1u << 18;
inline constexpr uint32_t kIndirect = 1u << 19;
inline constexpr uint32_t kPointerOrReference = 1u << 20;
inline constexpr uint32_t kReference = 1u << 21;
inline constexpr uint32_t kStructureAlias = 1u << 22;
inline constexpr uint32_t kEnumAlias = 1u << 23;
inline constexpr uint32_t kStructured = 1u << 25;
inline constexpr uint32_t kDeclared = 1u << 26;
inline constexpr uint32_t kForwardingAlias = 1u << 27;
inline constexpr uint32_t kReferenceAlias = 1u << 28;
inline constexpr uint32_t kPlainAlias = 1u << 29;
inline constexpr uint32_t kBitType = 1u << 30;
}  // namespace DerivedFlag

struct ArrayDimension {
    int32_t lower_bound = 0;
    uint64_t element_count = 0;

    bool operator==(ArrayDimension const&) const = default;
};

struct ArrayInfo {
    std::vector<ArrayDimension> dimensions;
    // The element's type text.
    std::string element_type;
    // The product of every dimension's count, stored; 0 without dimensions and for a dynamic array.
    uint64_t element_count = 0;

    std::size_t dimension_count() const { return dimensions.size(); }
    // Lower bound plus count minus one, in 64 bits.
    int64_t upper_bound(std::size_t dimension) const;
    // Recomputes the stored product (unsigned 64-bit) and returns it.
    uint64_t update_element_count();

    bool operator==(ArrayInfo const&) const = default;
};

struct DatatypeMember {
    DatatypeMember() = default;
    DatatypeMember(std::string name, std::string type_name, uint32_t offset, uint32_t size, std::string comment,
                   PlcAttributes attributes);

    std::string name;
    std::string type_name;
    // Bytes into the parent; bits for a member of a bit type.
    uint32_t offset = 0;
    uint32_t size = 0;
    PlcAttributes attributes;
    std::string comment;

    bool operator==(DatatypeMember const&) const = default;
};

// One property of a function block: the fields of a member as the device reports the property item, and which
// accessors it has.
struct PropertyAccessors : DatatypeMember {
    static constexpr uint8_t kGetter = 0x1;
    static constexpr uint8_t kSetter = 0x2;

    PropertyAccessors() = default;
    PropertyAccessors(std::string name, std::string type_name, uint32_t offset, uint32_t size, std::string comment,
                      PlcAttributes attributes);

    bool has_getter() const { return (accessor_flags & kGetter) != 0; }
    bool has_setter() const { return (accessor_flags & kSetter) != 0; }
    void mark_getter() { accessor_flags |= kGetter; }
    void mark_setter() { accessor_flags |= kSetter; }

    uint8_t accessor_flags = 0;

    bool operator==(PropertyAccessors const&) const = default;
};

struct MethodParameter {
    static constexpr uint32_t kInput = 0x1;
    static constexpr uint32_t kOutput = 0x2;

    MethodParameter() = default;
    MethodParameter(std::string name, std::string type_name, std::string comment, uint32_t flags, uint32_t size);

    std::string name;
    std::string type_name;
    std::string comment;
    // Both bits: in-out; neither: input.
    uint32_t flags = 0;
    uint32_t size = 0;

    bool operator==(MethodParameter const&) const = default;
};

struct MethodInfo {
    MethodInfo() = default;
    MethodInfo(std::string name, std::string return_type, std::string comment, uint32_t flags);

    bool has_output_parameter() const;
    void swap(MethodInfo& other) noexcept;

    std::string name;
    // Empty for no return value.
    std::string return_type;
    std::string comment;
    uint32_t flags = 0;
    std::vector<MethodParameter> parameters;

    bool operator==(MethodInfo const&) const = default;
};

struct EnumValue {
    int64_t value = 0;
    std::string label;

    bool operator==(EnumValue const&) const = default;
};

class Datatype;

// The mutable builder of a Datatype.
struct DatatypeData {
    uint32_t size = 0;
    std::string name;
    std::string type_name;
    ArrayInfo array_info;
    std::vector<DatatypeMember> members;
    std::vector<PropertyAccessors> properties;
    std::vector<MethodInfo> methods;
    std::vector<EnumValue> enum_values;
    PlcAttributes attributes;
    uint16_t kind = 0;
    uint32_t data_type_id = 0;
    uint32_t flags = DatatypeFlag::kDefault;
    uint8_t is_declared = 0;

    // A full copy, with the whole flag word (derived bits included) and the declared mark from bit 26.
    static DatatypeData from_datatype(Datatype const& type);
    // A builder for a base type named by a type text. Gives the device result of the classification; on a
    // failure `out` is a default builder. A name the classification does not know succeeds with id 0, kind
    // Null and size 0. A string length that does not fit the 32-bit size fails with PYXERR_DEVICE_INVALIDDATA.
    static uint32_t from_base_type_name(std::string const& text, DatatypeData& out);
    // For a pointer or a reference whose name classifies as a base type (for its size): takes the kind and id
    // found, and removes the first "POINTER TO " / "REFERENCE TO " from the name into `type_name`. A name that
    // does not classify leaves the builder as it is.
    void strip_indirection_prefix();

    bool operator==(DatatypeData const&) const = default;
};

class Datatype {
public:
    // The empty type: every number 0 but the flag word 8, every text and list empty. Cache entries made before
    // their content is known (placeholders) are this.
    Datatype();
    explicit Datatype(DatatypeData data);

    uint32_t size() const { return size_; }
    uint16_t kind() const { return kind_; }
    uint32_t data_type_id() const { return data_type_id_; }
    uint32_t flags() const { return flags_; }
    // The name as the runtime declares it (for base and generated types the type text).
    std::string const& name() const { return name_; }
    // The type text it is declared as: an alias's target, a pointer's pointee, an array's element.
    std::string const& type_name() const { return type_name_; }
    std::vector<DatatypeMember> const& members() const { return members_; }
    std::vector<PropertyAccessors> const& properties() const { return properties_; }
    std::vector<MethodInfo> const& methods() const { return methods_; }
    PlcAttributes const& attributes() const { return attributes_; }
    std::vector<EnumValue> const& enum_values() const { return enum_values_; }
    // Indexes into `members`, by member name (bytes compared unsigned, a prefix first).
    std::vector<uint64_t> const& member_order() const { return member_order_; }
    ArrayInfo const& array_info() const { return array_info_; }

    std::size_t member_count() const { return members_.size(); }
    std::size_t property_count() const { return properties_.size(); }
    std::size_t method_count() const { return methods_.size(); }
    std::size_t enum_value_count() const { return enum_values_.size(); }

    bool is_enum() const { return has(DerivedFlag::kEnum); }
    bool is_indirect() const { return has(DerivedFlag::kIndirect); }
    bool is_pointer_or_reference() const { return has(DerivedFlag::kPointerOrReference); }
    bool is_reference() const { return has(DerivedFlag::kReference); }
    bool has_flag_0x80() const { return has(DerivedFlag::kStructureAlias); }
    bool has_flag_0x10() const { return has(DerivedFlag::kEnumAlias); }
    bool is_structured() const { return has(DerivedFlag::kStructured); }
    bool is_declared() const { return has(DerivedFlag::kDeclared); }
    bool is_forwarding_alias() const { return has(DerivedFlag::kForwardingAlias); }
    bool is_reference_alias() const { return has(DerivedFlag::kReferenceAlias); }
    bool is_plain_alias() const { return has(DerivedFlag::kPlainAlias); }
    bool is_bit_type() const { return has(DerivedFlag::kBitType); }
    // A structure, enumeration or plain alias.
    bool is_classified_alias() const;
    // An array of pointers or references that is itself neither pointer, reference nor alias of one.
    bool is_element_indirect() const;

    // WORD-sized (id 18) with "ZtSwapWord", DWORD-sized (id 19) with "ZtSwapDWord", in the given list or the
    // type's own.
    bool needs_byte_swap(PlcAttributes const& attributes) const;

    // By name; a name may end in dereference marks, which are not compared. For properties and methods a mark
    // followed by an index group finds nothing. The end of the list when nothing matches.
    std::vector<DatatypeMember>::const_iterator find_member(std::string const& name) const;
    std::vector<PropertyAccessors>::const_iterator find_property(std::string const& name) const;
    std::vector<MethodInfo>::const_iterator find_method(std::string const& name) const;

private:
    bool has(uint32_t bit) const { return (flags_ & bit) != 0; }

    uint32_t size_ = 0;
    uint16_t kind_ = 0;
    uint32_t data_type_id_ = 0;
    uint32_t flags_ = DatatypeFlag::kDefault;
    std::string name_;
    std::string type_name_;
    std::vector<DatatypeMember> members_;
    std::vector<PropertyAccessors> properties_;
    std::vector<MethodInfo> methods_;
    PlcAttributes attributes_;
    std::vector<EnumValue> enum_values_;
    std::vector<uint64_t> member_order_;
    ArrayInfo array_info_;
};

using DatatypePtr = std::shared_ptr<Datatype const>;

// One allocation for the description and its shared-pointer control block.
DatatypePtr make_datatype(DatatypeData data);

}  // namespace OrvixPyx
