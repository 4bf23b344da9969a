/*
 * Turns an editable builder into a fixed type description and answers lookups on it. A builder is
 * filled from a base type's text, copied from an existing description or put together by a caller;
 * the constructor then moves its fields over, adds the flag bits worked out from them and sorts an
 * index of the members by name. Later classification questions read only that flag word. Lookups
 * by name scan the lists in their stored order, so the first of several equal names wins.
 */
#include "datatype.h"

#include <algorithm>
#include <numeric>

#include "base_types.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

namespace {

// The length of a name without its dereference marks, or npos when, for properties and methods, a mark is
// followed by an index group (such a name addresses an element of the result, not the entry).
std::size_t compared_length(std::string const& name, bool refuse_index_after_mark) {
    // A first mark at position 5 gives 5, so only the first five characters of the name are
    // compared.
    std::size_t const mark = first_dereference_pos(name);
    if (mark == std::string::npos) return name.size();
    // The search starts at the mark, so an index group in front of it does not refuse the name and
    // stays part of the compared text.
    if (refuse_index_after_mark && name.find('[', mark) != std::string::npos) return std::string::npos;
    return mark;
}

template <typename Entries>
typename Entries::const_iterator find_by_name(Entries const& entries, std::string const& name,
                                              bool refuse_index_after_mark) {
    std::size_t const length = compared_length(name, refuse_index_after_mark);
    // This test has to come before the view is built, because npos used as a length would reach
    // past the end of the name.
    if (length == std::string::npos) return entries.end();
    std::string_view const wanted(name.data(), length);
    return std::find_if(entries.begin(), entries.end(), [wanted](auto const& entry) { return entry.name == wanted; });
}

// Bits are only added here, and the constructor ors them into the builder's own word. A builder
// copied from a declared type therefore still yields kDeclared after its is_declared was set to 0.
uint32_t derived_flags(DatatypeData const& data) {
    uint32_t const own = data.flags;
    uint32_t derived = 0;
    if (data.is_declared != 0) derived |= DerivedFlag::kDeclared;
    if ((own & DatatypeFlag::kPlainAlias) != 0) derived |= DerivedFlag::kPlainAlias;
    if ((own & DatatypeFlag::kForwardingAlias) != 0) derived |= DerivedFlag::kForwardingAlias;
    if ((own & DatatypeFlag::kReferenceAlias) != 0) derived |= DerivedFlag::kReferenceAlias;
    if ((own & DatatypeFlag::kEnumAlias) != 0) derived |= DerivedFlag::kEnumAlias;
    if ((own & DatatypeFlag::kStructureAlias) != 0) derived |= DerivedFlag::kStructureAlias;
    if ((own & DatatypeFlag::kAnyIndirection) != 0) derived |= DerivedFlag::kIndirect;
    // An array of references gets kIndirect and kReference but not this bit, which stands for the
    // type itself; is_element_indirect rests on that difference.
    if ((own & (DatatypeFlag::kReference | DatatypeFlag::kPointer)) != 0) derived |= DerivedFlag::kPointerOrReference;
    if ((own & (DatatypeFlag::kReference | DatatypeFlag::kArrayOfReferences)) != 0) derived |= DerivedFlag::kReference;
    if (data.size <= 7 && !data.enum_values.empty()) derived |= DerivedFlag::kEnum;
    if (data.data_type_id == PyxTypeId::kBit && data.kind != static_cast<uint16_t>(OrvixSrv::ValueType::Vector) &&
        data.name == "BIT") {
        derived |= DerivedFlag::kBitType;
    }
    // An indirect type gets no kStructured from here, even with members listed. A Vector is judged
    // by its id alone, while any other kind also needs at least one member.
    if ((own & DatatypeFlag::kAnyIndirection) == 0) {
        if (data.kind == static_cast<uint16_t>(OrvixSrv::ValueType::Vector)) {
            if (!is_primitive_pyx_type(data.data_type_id)) derived |= DerivedFlag::kStructured;
        } else if (data.data_type_id == PyxTypeId::kBigType || is_structured_kind(data.kind)) {
            if (!data.members.empty()) derived |= DerivedFlag::kStructured;
        }
    }
    return derived;
}

}  // namespace

// A lower bound of -2 with 5 elements gives 2; with 0 elements the result lies one below the lower
// bound. A dimension outside the list makes at() throw std::out_of_range.
int64_t ArrayInfo::upper_bound(std::size_t dimension) const {
    ArrayDimension const& d = dimensions.at(dimension);
    return static_cast<int64_t>(d.lower_bound) + static_cast<int64_t>(d.element_count) - 1;
}

// Has to be called after the dimensions change, since the count is stored and not worked out on
// reading. Dimensions of 3 and 4 elements give 12, and a single dimension of 0 makes the whole
// product 0.
uint64_t ArrayInfo::update_element_count() {
    // Without this case the product over an empty list would be its start value 1.
    if (dimensions.empty()) {
        element_count = 0;
        return 0;
    }
    element_count =
        std::accumulate(dimensions.begin(), dimensions.end(), uint64_t{1},
                        [](uint64_t product, ArrayDimension const& d) { return product * d.element_count; });
    return element_count;
}

DatatypeMember::DatatypeMember(std::string member_name, std::string member_type, uint32_t member_offset,
                               uint32_t member_size, std::string member_comment, PlcAttributes member_attributes)
    : name(std::move(member_name)), type_name(std::move(member_type)), offset(member_offset), size(member_size),
      attributes(std::move(member_attributes)), comment(std::move(member_comment)) {}

PropertyAccessors::PropertyAccessors(std::string property_name, std::string property_type, uint32_t property_offset,
                                     uint32_t property_size, std::string property_comment,
                                     PlcAttributes property_attributes)
    : DatatypeMember(std::move(property_name), std::move(property_type), property_offset, property_size,
                     std::move(property_comment), std::move(property_attributes)) {}

MethodParameter::MethodParameter(std::string parameter_name, std::string parameter_type, std::string parameter_comment,
                                 uint32_t parameter_flags, uint32_t parameter_size)
    : name(std::move(parameter_name)), type_name(std::move(parameter_type)), comment(std::move(parameter_comment)),
      flags(parameter_flags), size(parameter_size) {}

MethodInfo::MethodInfo(std::string method_name, std::string method_return_type, std::string method_comment,
                       uint32_t method_flags)
    : name(std::move(method_name)), return_type(std::move(method_return_type)), comment(std::move(method_comment)),
      flags(method_flags) {}

// An in-out parameter counts too, as its flags 0x3 contain the output bit.
bool MethodInfo::has_output_parameter() const {
    return std::any_of(parameters.begin(), parameters.end(),
                       [](MethodParameter const& p) { return (p.flags & MethodParameter::kOutput) != 0; });
}

void MethodInfo::swap(MethodInfo& other) noexcept {
    name.swap(other.name);
    return_type.swap(other.return_type);
    comment.swap(other.comment);
    std::swap(flags, other.flags);
    parameters.swap(other.parameters);
}

// The sorted member index is not carried over: the constructor builds it again, so members may be
// added, removed or renamed in the builder.
DatatypeData DatatypeData::from_datatype(Datatype const& type) {
    DatatypeData data;
    data.size = type.size();
    data.name = type.name();
    data.type_name = type.type_name();
    data.array_info = type.array_info();
    data.members = type.members();
    data.properties = type.properties();
    data.methods = type.methods();
    data.enum_values = type.enum_values();
    data.attributes = type.attributes();
    data.kind = type.kind();
    data.data_type_id = type.data_type_id();
    data.flags = type.flags();
    data.is_declared = type.is_declared() ? 1 : 0;
    return data;
}

uint32_t DatatypeData::from_base_type_name(std::string const& text, DatatypeData& out) {
    // Cleared before the first return and filled again only at the very end, which leaves a
    // default builder on each failure. For the same reason `text` must not refer to a field of
    // `out`, as it would be emptied here before it is read.
    out = DatatypeData();
    uint16_t value_type = 0;
    uint32_t id = 0;
    uint32_t const result = classify_base_type(-1, text.c_str(), value_type, id);
    if (result != 0) return result;

    DatatypeData data;
    data.data_type_id = id;
    data.name = text;
    data.type_name = text;
    data.flags = DatatypeFlag::kDirect | DatatypeFlag::kDefault;
    data.kind = static_cast<uint16_t>(value_type_of(id));
    data.is_declared = 1;
    if (id == PyxTypeId::kString || id == PyxTypeId::kWString) {
        // The length inside the parentheses, 80 without them.
        uint64_t length = 80;
        std::size_t const open = text.find('(');
        if (open != std::string::npos) {
            std::optional<uint64_t> const read = leading_decimal(std::string_view(text).substr(open + 1));
            // An opening parenthesis without a readable length fails and does not fall back to 80.
            if (!read) return OrvixSrv::PYXERR_DEVICE_INVALIDDATA;
            length = *read;
        }
        // A length from a type text never wraps the 32-bit size.
        if (length > 0xFFFFFFFFu) return OrvixSrv::PYXERR_DEVICE_INVALIDDATA;
        // Room for one terminating character is added: a length of 80 gives 81 bytes for kString
        // and 162 for kWString.
        uint64_t const bytes = id == PyxTypeId::kWString ? length * 2 + 2 : length + 1;
        // The earlier test bounds the length, this one the bytes: 4294967295 passes the first, but
        // gives 4294967296 bytes and is refused here.
        if (bytes > 0xFFFFFFFFu) return OrvixSrv::PYXERR_DEVICE_INVALIDDATA;
        data.size = static_cast<uint32_t>(bytes);
    } else {
        data.size = static_cast<uint32_t>(pyx_type_size(id));
    }
    out = std::move(data);
    return 0;
}

void DatatypeData::strip_indirection_prefix() {
    std::string_view prefix;
    if ((flags & DatatypeFlag::kPointer) != 0) {
        prefix = kPointerPrefix;
    } else if ((flags & DatatypeFlag::kReference) != 0) {
        prefix = kReferencePrefix;
    } else {
        return;
    }
    // The kind and id are written straight into the builder, so afterwards they describe the base
    // type found while the flags still say pointer or reference.
    if (classify_base_type(size, name.c_str(), kind, data_type_id) != 0) return;
    // Works on a copy because `name` keeps its prefix: "POINTER TO INT" stays the name and "INT"
    // becomes the type name.
    std::string stripped = name;
    std::size_t const at = stripped.find(prefix);
    if (at != std::string::npos) stripped.erase(at, prefix.size());
    type_name = std::move(stripped);
}

Datatype::Datatype() = default;

// The flags must be worked out before the name, members and enumeration values are moved away,
// because derived_flags reads all three. Members are initialized in the order the class declares
// them, so flags_ has to stay declared ahead of those fields.
Datatype::Datatype(DatatypeData data)
    : size_(data.size), kind_(data.kind), data_type_id_(data.data_type_id), flags_(data.flags | derived_flags(data)),
      name_(std::move(data.name)), type_name_(std::move(data.type_name)), members_(std::move(data.members)),
      properties_(std::move(data.properties)), methods_(std::move(data.methods)),
      attributes_(std::move(data.attributes)), enum_values_(std::move(data.enum_values)),
      array_info_(std::move(data.array_info)) {
    // The members keep their own order and only the indexes are sorted: members "b", "a" give the
    // order 1, 0. Equal names stay in list order because the sort is stable.
    member_order_.resize(members_.size());
    std::iota(member_order_.begin(), member_order_.end(), uint64_t{0});
    // std::string compares bytes as unsigned and puts a prefix first.
    std::stable_sort(member_order_.begin(), member_order_.end(),
                     [this](uint64_t a, uint64_t b) { return members_[a].name < members_[b].name; });
}

bool Datatype::is_classified_alias() const {
    return has(DerivedFlag::kStructureAlias) || has(DerivedFlag::kEnumAlias) || has(DerivedFlag::kPlainAlias);
}

bool Datatype::is_element_indirect() const {
    return is_indirect() && !is_pointer_or_reference() && !is_reference_alias();
}

// The id picks the one flag that counts, so a word swap mark on a 32-bit type, or either mark on a
// type with another id, has no effect.
bool Datatype::needs_byte_swap(PlcAttributes const& attributes) const {
    uint16_t flag = 0;
    if (data_type_id_ == PyxTypeId::kUInt16) {
        flag = PlcAttributeFlag::kSwapWord;
    } else if (data_type_id_ == PyxTypeId::kUInt32) {
        flag = PlcAttributeFlag::kSwapDWord;
    } else {
        return false;
    }
    return attributes.has_flags(flag) || attributes_.has_flags(flag);
}

// The iterator points into this description's own list, so the caller must keep the description
// alive while using it and compare with the end of that same list.
std::vector<DatatypeMember>::const_iterator Datatype::find_member(std::string const& name) const {
    return find_by_name(members_, name, false);
}

std::vector<PropertyAccessors>::const_iterator Datatype::find_property(std::string const& name) const {
    return find_by_name(properties_, name, true);
}

std::vector<MethodInfo>::const_iterator Datatype::find_method(std::string const& name) const {
    return find_by_name(methods_, name, true);
}

DatatypePtr make_datatype(DatatypeData data) { return std::make_shared<Datatype const>(std::move(data)); }

}  // namespace OrvixPyx
