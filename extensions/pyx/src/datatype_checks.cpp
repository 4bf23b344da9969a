/*
 * Completes a type builder from its own name text and compares built alias types with their
 * targets. The subrange step cuts border texts out of the name; the pointer step runs after it and
 * may replace the type text, never the name. The alias tests only read their arguments, and no
 * state is kept between calls.
 */
#include "datatype_checks.h"

#include <algorithm>

#include "base_types.h"

namespace OrvixPyx {

namespace {

constexpr uint32_t kSubrangeIds[] = {
    PyxTypeId::kInt16,  PyxTypeId::kInt32,  PyxTypeId::kInt8,   PyxTypeId::kUInt8,  PyxTypeId::kUInt16,
    PyxTypeId::kUInt32, PyxTypeId::kInt64,  PyxTypeId::kUInt64, PyxTypeId::kInt24,  PyxTypeId::kUInt24,
    PyxTypeId::kInt40,  PyxTypeId::kUInt40, PyxTypeId::kInt48,  PyxTypeId::kUInt48, PyxTypeId::kUInt56,
};

constexpr uint16_t kVectorKind = static_cast<uint16_t>(OrvixSrv::ValueType::Vector);

}  // namespace

void apply_subrange_borders(DatatypeData& data) {
    if (!data.array_info.dimensions.empty()) return;
    if (std::find(std::begin(kSubrangeIds), std::end(kSubrangeIds), data.data_type_id) == std::end(kSubrangeIds)) {
        return;
    }
    // One border already present is enough to stop, so borders cut from the name are never mixed
    // with one the type carries.
    if (data.attributes.contains(kLowerBorderAttribute) || data.attributes.contains(kUpperBorderAttribute)) return;
    std::string const& name = data.name;
    std::size_t const open = name.find('(');
    if (open == std::string::npos || open + 2 >= name.size()) return;
    std::size_t const dots = name.find("..", open + 1);
    if (dots == std::string::npos) return;
    std::size_t const close = name.find(')', dots + 2);
    if (close == std::string::npos) return;
    // For 'INT (0..100)' open is 4, dots 6 and close 11, giving '0' and '100'. The texts are
    // stored as cut, neither trimmed nor checked as numbers.
    std::string lower = name.substr(open + 1, dots - open - 1);
    std::string upper = name.substr(dots + 2, close - dots - 2);
    data.attributes.add(kLowerBorderAttribute, std::move(lower));
    data.attributes.add(kUpperBorderAttribute, std::move(upper));
}

void normalize_type_texts(DatatypeData& data) {
    apply_subrange_borders(data);
    if ((data.flags & (DatatypeFlag::kReference | DatatypeFlag::kPointer)) == 0) return;
    // A type text that differs from the name is kept; it also stays when the dereferenced text is
    // empty.
    if (data.name != data.type_name) return;
    std::string rest = dereference_type_text(data.name, data.type_name).rest;
    if (!rest.empty()) data.type_name = std::move(rest);
}

bool is_alias_type(Datatype const& type) {
    return type.kind() != kVectorKind && type.name() != type.type_name() && !type.is_indirect();
}

bool alias_target_is_pointer_or_reference(Datatype const&, Datatype const& target) {
    return target.is_pointer_or_reference();
}

bool alias_lacks_enum_values(Datatype const& alias, Datatype const& target) {
    // A structured alias is excluded even when its target has enumeration values.
    return target.kind() != kVectorKind && target.enum_value_count() != 0 && !is_structured_kind(alias.kind()) &&
           alias.enum_value_count() == 0;
}

bool alias_lacks_members(Datatype const& alias, Datatype const& target) {
    return is_structured_kind(target.kind()) && target.member_count() != 0 && alias.member_count() == 0;
}

}  // namespace OrvixPyx
