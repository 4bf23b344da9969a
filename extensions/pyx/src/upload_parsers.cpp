// The parsers of the upload's symbol and data-type entries (upload_entries.h gives their layouts).

#include <limits>

#include "Helper/string_helper.h"
#include "base_types.h"
#include "code_page_text.h"
#include "datatype_cache.h"
#include "datatype_checks.h"
#include "path_text.h"
#include "upload_entries.h"
#include "upload_info_parser.h"

namespace OrvixPyx {

namespace {

constexpr uint16_t kEntryVectorKind = static_cast<uint16_t>(OrvixSrv::ValueType::Vector);
constexpr uint16_t kEntryMapKind = static_cast<uint16_t>(OrvixSrv::ValueType::Map);
constexpr uint16_t kEntryStructKind = static_cast<uint16_t>(OrvixSrv::ValueType::Struct);

// Both texts begin and end with a dot because they are joined straight onto the runtime name: for
// a runtime "Plc1" the first prefix is "Plc1.PlcTask Internal.".
constexpr char kTaskInternalSuffix[] = ".PlcTask Internal.";
constexpr char kTaskRetainsSuffix[] = ".PlcTask Retains.";

std::string converted(std::string_view text, uint32_t code_page) { return to_utf8(text, code_page); }

// Only comments are trimmed. Names and type texts serve as cache and symbol keys, so they keep
// their exact spacing.
std::string converted_comment(std::string_view text, uint32_t code_page) {
    return OrvixSrv::Strings::trimmed(to_utf8(text, code_page));
}

bool begins_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The names the task's internal and retained variables come under are cut to their prefix: one entry stands
// for all of them.
void cut_task_names(std::string& name, std::string const& runtime_name) {
    // A name can start with only one of the two prefixes, so the first match ends the search. A
    // name that matches neither stays as it is.
    for (char const* suffix : {kTaskInternalSuffix, kTaskRetainsSuffix}) {
        std::string const prefix = runtime_name + suffix;
        if (begins_with(name, prefix)) {
            split_off_tail(name, prefix.size());
            return;
        }
    }
}

// An enumeration value of `width` bytes, sign-extended for the signed ids of that width.
int64_t enum_value(uint64_t bits, std::size_t width, uint32_t id) {
    // The sign is applied only when the id and the width agree. Any other pair, such as a one-byte
    // value with an unsigned id, is taken as non-negative.
    bool const is_signed = (width == 1 && id == PyxTypeId::kInt8) || (width == 2 && id == PyxTypeId::kInt16) ||
                           (width == 4 && id == PyxTypeId::kInt32) || (width == 8 && id == PyxTypeId::kInt64);
    if (!is_signed || width == 8) return static_cast<int64_t>(bits);
    // Moves the value's top bit to bit 63 and shifts back arithmetically. For width 1 the shift is
    // 56, so the bits 0xFF of a kInt8 become -1, while without a signed id they stay 255.
    unsigned const shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<int64_t>(bits << shift) >> shift;
}

// Callers go on with the pointer the cache hands back, not with `data`, which is moved away. With
// `lock` false the caller must already hold the cache's mutex.
DatatypePtr store_datatype(RuntimeConfig& runtime, std::string const& name, DatatypeData data, bool lock) {
    return runtime.datatypes.insert_maybe_locked(name, make_datatype(std::move(data)), lock);
}

}  // namespace

// Builds the record without storing it: the pair goes back to the caller. The runtime is used only
// for its name, which decides how task names are cut, and for its data-type cache.
std::pair<std::string, SymbolInfoPtr>
UploadInfoParser::parse_symbol_entry(RuntimeConfig& runtime, std::span<uint8_t const> bytes, uint32_t code_page) {
    SymbolEntry const entry(entry_at(bytes, SymbolEntry::kHeaderSize));
    std::string name = converted(entry.name(), code_page);
    cut_task_names(name, runtime.name());

    auto symbol = std::make_shared<SymbolInfo>();
    symbol->type_text = converted(entry.type_text(), code_page);
    // Any one of the kMarks bits sets the single flag; which of them was set is not kept.
    if ((entry.flags() & SymbolEntry::kMarks) != 0) symbol->flags |= SymbolInfo::kUploadMarked;
    symbol->comment = converted_comment(entry.comment(), code_page);
    entry.read_attributes(code_page, symbol->attributes);

    // A description found under this type text is left alone. Otherwise one is derived from the
    // text, without a size, since the symbol path passes none on (std::nullopt).
    if (lookup_datatype(runtime, symbol->type_text, LookupOption::kLock) == nullptr) {
        DatatypePtr const derived = derive_datatype_variant(runtime, symbol->type_text, std::nullopt, true);
        DatatypeData data = DatatypeData::from_datatype(*derived);
        data.name = symbol->type_text;
        data.strip_indirection_prefix();
        normalize_type_texts(data);
        // The key is the full type text, whatever the prefix stripping did to `data`, so the next
        // symbol with the same text finds this description and skips the block.
        store_datatype(runtime, symbol->type_text, std::move(data), true);
    }
    return {std::move(name), std::move(symbol)};
}

void UploadInfoParser::apply_property_accessor(DatatypeData& data, std::string const& method_name, int accessor_kind) {
    if (accessor_kind != 3 && accessor_kind != 5) return;
    // Both prefixes are five characters long, so "__getSpeed" gives "Speed". A name of five
    // characters or fewer gives an empty property name.
    std::string const property = method_name.size() > 5 ? method_name.substr(5) : std::string();
    for (PropertyAccessors& candidate : data.properties) {
        if (candidate.name != property) continue;
        if (accessor_kind == 3) {
            candidate.mark_getter();
        } else {
            candidate.mark_setter();
        }
        return;
    }
}

// Starts from the variant derived for the name, then lays the entry's array bounds, base type,
// sub-items, methods and enumeration values over it and stores the result. It calls itself with
// `member` set for sub-items. A null return means that no description was stored under this
// entry's name, but types of sub-items handled before that point stay in the cache.
DatatypePtr UploadInfoParser::parse_datatype_entry(RuntimeConfig& runtime, std::span<uint8_t const> bytes,
                                                   uint32_t code_page, bool member, bool lock) {
    DatatypeEntry const entry(entry_at(bytes, DatatypeEntry::kHeaderSize));
    uint32_t const entry_flags = entry.flags();
    // A dropped entry is no error: null lets the caller carry on, while a malformed one is
    // reported by MalformedEntry.
    if ((entry_flags & (DatatypeEntry::kDatatype | DatatypeEntry::kDataItem)) == 0) return nullptr;
    bool const data_item = (entry_flags & DatatypeEntry::kDataItem) != 0;

    // Texts.
    std::string name;
    std::string type_text;
    // A sub-item's own name is that of the field, not of a type, so its description is filed under
    // the type text.
    if (member) {
        type_text = converted(entry.type_text(), code_page);
        name = type_text;
    } else {
        name = converted(entry.name(), code_page);
        type_text = converted(entry.type_text(), code_page);
        if (type_text.empty()) type_text = name;
    }
    // From here on a data item is also known by its type text, which makes `name` and `type_text`
    // equal. The element type of an array data item is therefore left empty further down.
    if (data_item) name = type_text;

    // The description starts from what the cache knows of the name.
    uint32_t const entry_size = size_in_bytes(entry_flags, entry.raw_size());
    DatatypeData data =
        DatatypeData::from_datatype(*derive_datatype_variant(runtime, name, std::optional<uint32_t>(entry_size), lock));
    data.name = name;
    if (!data_item) data.type_name = type_text;
    // The entry's size replaces only a size that is already set; a derived size of 0 stays 0.
    if (data.size != 0) data.size = entry_size;
    // Fixed before the prefix is stripped below, because the element size and the classification
    // still depend on it afterwards.
    bool const indirect = (data.flags & (DatatypeFlag::kReference | DatatypeFlag::kPointer)) != 0;

    // Attributes of a sub-item belong to the field and are read in the member loop, so they are
    // not added to the shared description of its type.
    if (!member) {
        PlcAttributes own;
        entry.read_attributes(code_page, own);
        for (auto const& [attribute, value] : own.entries()) data.attributes.add(attribute, value);
        // An alias also takes up the attributes of the type it stands for, provided that type is
        // already in the cache.
        if ((data.flags & (DatatypeFlag::kStructureAlias | DatatypeFlag::kEnumAlias)) != 0) {
            int const options = lock ? LookupOption::kLock : 0;
            if (DatatypePtr const found = lookup_datatype(runtime, type_text, options)) {
                data.attributes = PlcAttributes::merged(found->attributes(), data.attributes);
            }
        }
    }

    // A type described before is stored again as it was, unless the entry asks to be read in full.
    if (data.is_declared != 0 && (entry_flags & DatatypeEntry::kParseInFull) == 0) {
        store_datatype(runtime, name, std::move(data), lock);
        return lookup_datatype(runtime, name, lock ? LookupOption::kLock : 0);
    }

    if (indirect && data_item) data.strip_indirection_prefix();

    std::size_t const dimension_count = entry.dimension_count();
    if (dimension_count > 0) {
        uint32_t const id = entry.data_type_id();
        // Accepts "BIT" with the bit id and "BIT2" to "BIT7" with the big-type id. "BIT8" or a
        // longer name starting with "BIT" does not count as a bit array.
        if (begins_with(type_text, "BIT") &&
            ((id == PyxTypeId::kBit && type_text == "BIT") ||
             (id == PyxTypeId::kBigType && type_text.size() == 4 && type_text[3] >= '2' && type_text[3] <= '7'))) {
            data.flags |= DatatypeFlag::kBitArray;
        }
        // The derived variant may bring dimensions along; without the clear the entry's own would
        // be appended to them.
        data.array_info.dimensions.clear();
        for (std::size_t i = 0; i < dimension_count; ++i) {
            ArrayDimension const dimension = entry.dimension(i);
            if (dimension.element_count == 0) data.flags |= DatatypeFlag::kDynamicArray;
            data.array_info.dimensions.push_back(dimension);
        }
        data.array_info.element_type = type_text == name ? std::string() : type_text;
        if (!data.array_info.element_type.empty()) {
            runtime.datatypes.try_emplace_maybe_locked(data.array_info.element_type, false, lock);
        }
        // Counted with an overflow check: a product beyond 64 bits drops the type.
        uint64_t total = 1;
        // A zero count skips the division and turns the total into 0. Bounds of 10 and 20 give
        // 200; four bounds of 65536 drop the type, because at the fourth the total 2^48 exceeds
        // (2^64 - 1) / 65536 = 2^48 - 1.
        for (ArrayDimension const& dimension : data.array_info.dimensions) {
            if (dimension.element_count != 0 &&
                total > std::numeric_limits<uint64_t>::max() / dimension.element_count) {
                return nullptr;
            }
            total *= dimension.element_count;
        }
        data.array_info.element_count = total;
        data.kind = kEntryVectorKind;
        // Looks at the element's type text, so these flags say what the elements are, not that the
        // array itself is reached indirectly.
        uint32_t const indirection = indirection_flags_of(type_text);
        if (indirection == DatatypeFlag::kReference) data.flags |= DatatypeFlag::kArrayOfReferences;
        if (indirection == DatatypeFlag::kPointer) data.flags |= DatatypeFlag::kArrayOfPointers;
    }

    // Classification by the base type's name.
    uint64_t const divisor = dimension_count == 0 || indirect ? 1 : data.array_info.element_count;
    int64_t const element_size = divisor != 0 && (data.flags & DatatypeFlag::kBitArray) == 0
                                     ? static_cast<int64_t>(data.size) / static_cast<int64_t>(divisor)
                                     : -1;
    // An indirect type is classified by its full name, not by the type text. A nonzero answer
    // means that the base type does not fit the size, and the entry is dropped.
    std::string const classified = indirect ? name : type_text;
    if (classify_base_type(element_size, classified.c_str(), data.kind, data.data_type_id, name.c_str()) != 0) {
        return nullptr;
    }
    // Without a kind, the id is worked out first and the kind then follows from it; both stay 0
    // when no id is found.
    if (data.kind == 0) {
        if (data.data_type_id == 0) data.data_type_id = resolve_bigtype_id(data.size, type_text, entry.data_type_id());
        if (data.data_type_id != 0) data.kind = static_cast<uint16_t>(value_type_of(data.data_type_id));
    }
    if (data.kind == 0 || data.kind == kEntryVectorKind || data.kind == kEntryMapKind ||
        data.kind == kEntryStructKind) {
        data.flags &= ~DatatypeFlag::kDefault;
    }
    // Arrays already have a kind and so miss the step above; their id is resolved here.
    if (data.kind == kEntryVectorKind && data.data_type_id == 0) {
        data.data_type_id = resolve_bigtype_id(data.size, type_text, entry.data_type_id());
    }

    // Members and properties.
    if (entry.sub_item_count() > 0 && dimension_count == 0) {
        data.kind = kEntryStructKind;
        // A union needs at least two plain members and no non-static sub-item at an offset other
        // than 0. Offsets 0 and 0 make one, 0 and 4 do not, and a single member at 0 stays a plain
        // structure.
        bool union_candidate = true;
        std::size_t plain_members = 0;
        for (EntryBytes const& item_bytes : entry.sub_items()) {
            DatatypeEntry const item(item_bytes);
            uint32_t const item_flags = item.flags();
            if ((item_flags & DatatypeEntry::kStatic) != 0) continue;
            if (item.offset() != 0) union_candidate = false;
            PlcAttributes attributes;
            item.read_attributes(code_page, attributes);
            std::string item_name = converted(item.name(), code_page);
            std::string item_type = converted(item.type_text(), code_page);
            if (item_name.find('[') != std::string::npos) continue;
            // The recursion describes the sub-item's type. When that is dropped, only this member
            // is missing and the rest of the structure is kept.
            DatatypePtr const parsed = parse_datatype_entry(runtime, item_bytes.bytes(), code_page, true, lock);
            if (parsed == nullptr) continue;
            DatatypeData copy = DatatypeData::from_datatype(*parsed);
            copy.name = item_type;
            DatatypePtr const stored = store_datatype(runtime, item_type, std::move(copy), lock);
            std::string comment = converted_comment(item.comment(), code_page);
            uint32_t const item_size = size_in_bytes(item_flags, item.raw_size());
            // Properties are listed apart and are not counted as plain members, so they cannot
            // turn a structure into a union.
            if ((item_flags & DatatypeEntry::kProperty) != 0) {
                data.properties.emplace_back(std::move(item_name), stored->name(), item.offset(), item_size,
                                             std::move(comment), std::move(attributes));
            } else {
                data.members.emplace_back(std::move(item_name), stored->name(), item.offset(), item_size,
                                          std::move(comment), std::move(attributes));
                ++plain_members;
            }
        }
        if (union_candidate && plain_members > 1) data.flags |= DatatypeFlag::kUnion;
    }

    // Methods; the accessors of properties mark their property instead.
    if (entry.method_count() != 0) {
        data.kind = kEntryStructKind;
        for (EntryBytes const& method_bytes : entry.methods()) {
            MethodEntry const method(method_bytes);
            std::string method_name = converted(method.name(), code_page);
            int const accessor = property_accessor_kind(method_name);
            MethodInfo info(method_name, converted(method.return_type(), code_page),
                            converted_comment(method.comment(), code_page), 0);
            for (EntryBytes const& parameter_bytes : method.parameters()) {
                MethodParameterEntry const parameter(parameter_bytes);
                info.parameters.emplace_back(
                    converted(parameter.name(), code_page), converted(parameter.type_text(), code_page),
                    converted_comment(parameter.comment(), code_page), parameter.flags(), parameter.size());
            }
            // Needs the property list filled by the sub-item loop above, so methods must come
            // after members. An accessor does not appear among the methods, even when no property
            // matches it.
            if (accessor == 3 || accessor == 5) {
                apply_property_accessor(data, method_name, accessor);
            } else {
                data.methods.push_back(std::move(info));
            }
        }
    }

    // Enumeration values, as wide as the entry's raw size.
    if (entry.enum_count() != 0) {
        std::size_t const width = entry.raw_size();
        // Checked before the values are read, since the width decides how many bytes each one
        // takes.
        if (width != 1 && width != 2 && width != 4 && width != 8) return nullptr;
        for (DatatypeEntry::RawEnumValue const& raw : entry.enum_values(width)) {
            data.enum_values.push_back({enum_value(raw.bits, width, data.data_type_id), std::string(raw.label)});
        }
        data.flags &= ~DatatypeFlag::kDefault;
    }

    // A big type that ended up without kind, members, dimensions, values or indirection is still
    // treated as a structure, though an empty one.
    if (data.data_type_id == PyxTypeId::kBigType && data.kind == 0 && data.members.empty() &&
        data.array_info.dimensions.empty() && data.enum_values.empty() &&
        (data.flags & DatatypeFlag::kAnyIndirection) == 0) {
        data.kind = kEntryStructKind;
    }

    normalize_type_texts(data);
    // Set only for a type's own entry; it is what makes the early return above skip a later
    // repeat.
    if (!member) data.is_declared = 1;
    return store_datatype(runtime, name, std::move(data), lock);
}

}  // namespace OrvixPyx
