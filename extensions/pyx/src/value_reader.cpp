/*
 * Decodes the raw bytes of PYX symbols into `Value` trees, guided by the data types found for the
 * runtime. A read enters with a symbol, finds its type and either decodes a base value at once or
 * walks arrays, structures and followed types recursively until each leaf reaches
 * `decode_base_value`. The walk shares `offset_`, the position in the span, and `bit_index_`, the
 * bit within that byte; nested reads move both, so the composite readers restore them. Symbols
 * read one after another from the same span rely on `offset_` being left behind the previous one.
 * Member types are resolved once and reused, across the whole reader only where no path rules
 * apply.
 */
#include "value_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "Helper/encoding.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Views.h"
#include "base_types.h"
#include "datatype_cache.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "value_writer.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

constexpr int kReaderLookup = LookupOption::kCreate | LookupOption::kLock;

ExtensionResult reader_failure(uint32_t code, std::string const& path, std::string const& text) {
    return (ExtensionResultBuilder(code, path) << text).to_result();
}

// Builds the number from its lowest byte up; `swap` takes the bytes from the far end instead. The
// bytes 0x12 0x34 with width 2 give 0x3412, swapped 0x1234. The length isn't checked here, so the
// caller must have made sure of `width` bytes, and a width above 8 would shift past the 64 bits.
uint64_t little_endian(ByteSpan bytes, std::size_t width, bool swap) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        std::size_t const at = swap ? width - 1 - i : i;
        value |= static_cast<uint64_t>(bytes[at]) << (8 * i);
    }
    return value;
}

// Moves the value's top bit up to bit 63 and shifts back arithmetically, which copies the sign
// down. For width 3 the shift is 40, and 0xFFFFFE becomes -2. The width must be 1 to 8: 0 would
// shift by 64, which is undefined.
int64_t sign_extended(uint64_t value, std::size_t width) {
    unsigned const shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<int64_t>(value << shift) >> shift;
}

// The float's shortest round-trip decimal text read back as a double: 0.1f reads as 0.1.
double widened_real(float value) {
    // `to_chars` writes no terminator, so one byte is held back for the zero that `strtod` needs.
    char text[64];
    auto const written = std::to_chars(text, text + sizeof text - 1, value);
    if (written.ec != std::errc()) return value;
    *written.ptr = '\0';
    char* end = nullptr;
    double const back = std::strtod(text, &end);
    // `strtod` follows the C locale; where that expects a decimal comma it stops at the point,
    // before the end of the text. The plain widening is then used rather than a truncated number.
    return end == written.ptr ? back : static_cast<double>(value);
}

// Tabs and line breaks count as not printable, so a text with them takes the converting path. An
// empty text passes.
bool printable_ascii(std::string_view text) {
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte > 126) return false;
    }
    return true;
}

// What `ValueReader::read_value` does for the type comes down to one `decode_base_value`.
bool decodes_in_place(Datatype const& type, PlcAttributes const& attributes, bool follows_types) {
    // These tests mirror the branches of `read_value`. A branch added there needs its test here
    // too, or the shortcuts would decode as a base value what the full walk treats differently.
    if (type.is_element_indirect() || (follows_types && follows_anything(type, 0x002F))) return false;
    if (type.kind() == static_cast<uint16_t>(ValueType::Binary) || attributes.has_flags(PlcAttributeFlag::kBlob)) {
        return false;
    }
    if (type.kind() == static_cast<uint16_t>(ValueType::Vector) || is_structured_kind(type.kind())) return false;
    int const width = pyx_type_size(type.data_type_id());
    // A type smaller than the width its id needs, such as 2 bytes for a 4-byte id, is left to
    // `read_value`, which reports it. Ids without a positive width have nothing to compare and
    // pass.
    return width <= 0 || type.size() >= static_cast<uint32_t>(width);
}

// A vector that already has the right length is kept with its elements, so a repeated read
// overwrites them in place. Anything else is cleared first and then sized.
void make_vector(ValueRef target, uint64_t count) {
    if (target.type() != ValueType::Vector || target.size() != count) {
        target.set(Value());
        target.set_type(ValueType::Vector);
        target.get_vector().resize(count);
    }
}

}  // namespace

ValueReader::ValueReader(ExtensionState* state, RuntimeConfigPtr runtime, uint64_t offset)
    : state_(state), runtime_(std::move(runtime)), offset_(offset) {}

// An explicit `type_text` wins over the symbol's own type text. Without a context or with both
// texts empty no lookup is made, and the read fails as one without type information.
ExtensionResult ValueReader::read_symbol_value(std::string const& path, std::string const& type_text,
                                               SymbolInfo const& symbol, ByteSpan span, ValueRef target) {
    std::string const& text = type_text.empty() ? symbol.type_text : type_text;
    DatatypePtr const type =
        has_context() && !text.empty() ? find_datatype(*runtime_, path, text, false, kReaderLookup) : nullptr;
    if (type == nullptr) {
        return reader_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path,
                              "No type information for datatype '" + text + "'");
    }
    return read_symbol_value_as(path, type, symbol, span, target);
}

ExtensionResult ValueReader::read_symbol_value_as(std::string const& path, DatatypePtr const& type,
                                                  SymbolInfo const& symbol, ByteSpan span, ValueRef target) {
    // This can't loop: `read_symbol_value` calls back only with a type it has found, which in turn
    // needs the context, so both conditions are false the second time.
    if (type == nullptr || !has_context()) return read_symbol_value(path, std::string(), symbol, span, target);
    // 0 is a plain read, 1 a pointer, reference or array of them, 2 a path the access rules hide.
    // Here 1 only rules out the shortcut and `read_checked` still reads the symbol, whereas a
    // structure leaves out members of either non-zero state.
    uint8_t state = 0;
    // Without access rules no path is hidden; the test is saved.
    if (!no_path_rules() && runtime_->is_hidden_or_not_whitelisted(path)) {
        state = 2;
    } else if (type->is_pointer_or_reference() || type->is_reference_alias() || type->is_element_indirect()) {
        state = 1;
    }
    if (state == 0) {
        // A base value with one set of attributes is decoded at once; anything else takes the full walk.
        PlcAttributes const& own = type->attributes();
        // Null when both the symbol and the type carry attributes: these would have to be
        // concatenated, which is left to `read_checked`.
        PlcAttributes const* const attributes =
            symbol.attributes.empty() ? &own : (own.empty() ? &symbol.attributes : nullptr);
        if (attributes != nullptr && decodes_in_place(*type, *attributes, true) && fits_in_place(*type, span)) {
            ExtensionResult result = decode_in_place(*type, *attributes, span, target, path);
            // The offset moves on even when the decoding fails, as it does at the end of
            // `read_value`, so the caller finds it in the same place by either route.
            offset_ += type->size();
            return result;
        }
    }
    return read_checked(path, type, span, target, symbol.attributes, state, false);
}

// Tells whether the shortcut may run; on false the full walk takes over and reports the nesting or
// overflow error itself. The offset is compared before the subtraction, as the unsigned difference
// would otherwise wrap to a huge number and pass.
bool ValueReader::fits_in_place(Datatype const& type, ByteSpan span) const {
    return nesting_ < kMaxTypeNesting && !span.empty() && offset_ <= span.size() &&
           span.size() - offset_ >= type.size();
}

// Expects that `decodes_in_place` and `fits_in_place` have both held, since it checks no bounds
// before cutting the span. It leaves `offset_` alone; each caller moves or resets it.
ExtensionResult ValueReader::decode_in_place(Datatype const& type, PlcAttributes const& attributes, ByteSpan span,
                                             ValueRef target, std::string_view path) const {
    return decode_base_value(type.data_type_id(), type.needs_byte_swap(attributes), type.size(), span.subspan(offset_),
                             target, bit_index_, attributes, !type.is_bit_type(), path);
}

// Applies the access state and then merges attributes. `direct` means that `attributes` already
// contain those of the type, as the entries from `member_types` do; merging again would add them
// twice.
ExtensionResult ValueReader::read_checked(std::string const& path, DatatypePtr const& datatype, ByteSpan span,
                                          ValueRef target, PlcAttributes const& attributes, uint8_t state,
                                          bool direct) {
    if (state == 2) {
        // A hidden symbol is no error: it yields an empty value, and its bytes are skipped so that
        // the next symbol is read from its own place.
        target.set(Value());
        offset_ += datatype->size();
        return {};
    }
    if (state > 2) {
        return reader_failure(OrvixSrv::HMI_PYX_E_UNEXPECTED, path,
                              "Reading binary data failed or isn't allowed for this symbol");
    }
    if (direct) return read(path, datatype, span, target, attributes);
    PlcAttributes const& own = datatype->attributes();
    if (attributes.empty()) return read(path, datatype, span, target, own);
    if (own.empty()) return read(path, datatype, span, target, attributes);
    return read(path, datatype, span, target, PlcAttributes::concatenated(own, attributes));
}

// The fresh cache per call matters for nested structures: with the caller's cache, an inner
// structure would refill the entries that the outer one is still iterating over.
ExtensionResult ValueReader::read(std::string const& path, DatatypePtr const& datatype, ByteSpan span, ValueRef target,
                                  PlcAttributes const& attributes) {
    MemberTypeCache cache;
    return read_value(path, datatype, span, target, attributes, cache);
}

// The full walk for one value. Errors found before the bytes are touched return with `offset_`
// unchanged; once a branch has run, `offset_` ends behind the type whether the branch succeeded or
// not.
ExtensionResult ValueReader::read_value(std::string const& path, DatatypePtr const& datatype, ByteSpan span,
                                        ValueRef target, PlcAttributes const& attributes, MemberTypeCache& cache) {
    // Followed types, array elements and structure members all recurse through here, so this limit
    // turns a type that leads back to itself into an error instead of an exhausted stack.
    NestingLevel const level(nesting_);
    if (level.too_deep()) {
        return reader_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path, "Type nesting too deep");
    }
    if (datatype == nullptr) {
        return reader_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path, "No type information");
    }
    Datatype const& type = *datatype;
    if (type.is_element_indirect()) {
        return reader_failure(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, path,
                              "Reading an array of pointers or references is currently not allowed. Try reading the "
                              "individual elements.");
    }
    // The value is read as the type the lookup ends at, with the attributes gathered on the way
    // added to the given ones. A lookup that yields no data type falls through, and the type is
    // read as it stands.
    if (has_context() && follows_anything(type, 0x002F)) {
        TypeLookup const lookup = follow_type(*runtime_, path, datatype, true, false, 0x002F, kUnlimitedDereferences);
        if (lookup.datatype != nullptr) {
            if (lookup.result.failed()) return lookup.result;
            uint64_t const before = offset_;
            ExtensionResult const result =
                read_value(lookup.path, lookup.datatype, span, target,
                           PlcAttributes::concatenated(attributes, lookup.attributes), cache);
            // Set explicitly because the nested read may have returned early without moving the
            // offset.
            offset_ = before + lookup.datatype->size();
            return result;
        }
    }
    if (offset_ > span.size() || span.size() - offset_ < type.size()) {
        return reader_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                              "Type " + type.name() + " overflows buffer");
    }
    ExtensionResult result;
    // Array and structure reads move `offset_` as they go. Returning to this position lets the one
    // addition at the end place it behind the whole type, padding included, even if an element
    // failed halfway.
    uint64_t const before = offset_;
    // Tested before the array and structure branches, so an array or structure marked as blob is
    // delivered as raw bytes and not walked.
    if (type.kind() == static_cast<uint16_t>(ValueType::Binary) || attributes.has_flags(PlcAttributeFlag::kBlob)) {
        // Exactly the type's bytes: the rest of the span belongs to later symbols.
        target.set(OrvixSrv::BinaryView{type.size(), type.size() == 0 ? nullptr : span.data() + offset_});
    } else if (type.kind() == static_cast<uint16_t>(ValueType::Vector)) {
        // One cache serves all elements of the array. They are read under the array's own path,
        // without an index, so the member types and access states found for the first element hold
        // for the others.
        MemberTypeCache array_cache;
        result = read_array_dimension(path, datatype, 0, span, target, attributes, array_cache);
        offset_ = before;
    } else if (is_structured_kind(type.kind())) {
        result = read_struct_members(path, type, &datatype, span, target, cache);
        offset_ = before;
    } else if (!span.empty()) {
        // Not reached with an empty span. Only a type of size 0 gets past the overflow check then,
        // and it leaves the target as it is.
        int const width = pyx_type_size(type.data_type_id());
        if (width > 0 && type.size() < static_cast<uint32_t>(width)) {
            return reader_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                                  "Type " + type.name() + " overflows buffer");
        }
        result = decode_base_value(type.data_type_id(), type.needs_byte_swap(attributes), type.size(),
                                   span.subspan(offset_), target, bit_index_, attributes, !type.is_bit_type(), path);
    }
    offset_ += type.size();
    return result;
}

// Each call handles one dimension and recurses for the next, which gives vectors within vectors.
// `offset_` runs on through the calls, so the last dimension varies fastest: with dimensions 2 and
// 3 and elements of 2 bytes, `target[1][0]` is read 6 bytes after the start.
ExtensionResult ValueReader::read_array_dimension(std::string const& path, DatatypePtr const& array, uint64_t dimension,
                                                  ByteSpan span, ValueRef target, PlcAttributes const& attributes,
                                                  MemberTypeCache& cache) {
    Datatype const& datatype = *array;
    ArrayInfo const& info = datatype.array_info();
    if (dimension >= info.dimension_count()) {
        return reader_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                              "Trying to read array dimension " + std::to_string(dimension) + " but type only has " +
                                  std::to_string(info.dimension_count()) + " dimensions");
    }
    DatatypePtr element =
        has_context() ? find_datatype(*runtime_, path, info.element_type, false, kReaderLookup) : nullptr;
    if (element == nullptr) {
        return reader_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path,
                              "No type information for array element type " + info.element_type);
    }
    uint64_t const count = info.dimensions[dimension].element_count;
    // A count the bytes cannot hold (one bit per element at least) is refused before anything is allocated.
    uint64_t const left = offset_ <= span.size() ? span.size() - offset_ : 0;
    // The limit is coarse: with 4 bytes left, counts up to 40 pass. It only bounds the allocation;
    // smaller overruns are caught when the elements are read.
    if (count > left * 8 + 8) {
        return reader_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                              "Type " + datatype.name() + " overflows buffer");
    }
    make_vector(target, count);
    if (bit_index_ != 0) {
        return reader_failure(OrvixSrv::HMI_PYX_E_UNEXPECTED, path,
                              "Internal parser error. Arrays should always start at a full byte.");
    }
    ExtensionResult result;
    if (dimension + 1 < info.dimension_count()) {
        for (uint64_t i = 0; i < count && !result.failed(); ++i) {
            result = read_array_dimension(path, array, dimension + 1, span, target[i], attributes, cache);
        }
    } else if ((datatype.flags() & DatatypeFlag::kBitArray) == 0) {
        // Text elements without a size of their own share the array's bytes evenly: 84 bytes for 4
        // elements make 21 each. The size is set on a copy, so the type that the lookup returned
        // stays as it is. An array without elements gets 0 instead of a division by zero.
        if (element->size() == 0 &&
            (element->data_type_id() == PyxTypeId::kString || element->data_type_id() == PyxTypeId::kWString)) {
            DatatypeData sized = DatatypeData::from_datatype(*element);
            sized.size = info.element_count == 0 ? 0 : static_cast<uint32_t>(datatype.size() / info.element_count);
            element = make_datatype(std::move(sized));
        }
        for (uint64_t i = 0; i < count && !result.failed(); ++i) {
            result = read_value(path, element, span, target[i], attributes, cache);
        }
    } else {
        if (!element->is_bit_type()) {
            target.set(Value());
            return reader_failure(OrvixSrv::HMI_PYX_E_UNEXPECTED, path, "Unexpected element type for an array of bits");
        }
        uint64_t const start = offset_;
        uint32_t bit = 0;
        for (uint64_t i = 0; i < count && !result.failed(); ++i) {
            // Checked for each bit, because the span can't be cut at an offset beyond its end.
            if (offset_ >= span.size()) {
                result = reader_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                                        "Type " + datatype.name() + " overflows buffer");
                break;
            }
            result =
                decode_base_value(PyxTypeId::kBit, false, 1, span.subspan(offset_), target[i], bit, attributes, false);
            // The bits are packed, so the offset moves only after bit 7. In an array of 10 bits,
            // element 9 is bit 1 of the second byte.
            offset_ += (bit + 1) / 8;
            bit = (bit + 1) % 8;
        }
        offset_ = start + datatype.size();
    }
    // Elements read before the failure are dropped, so no half-filled array stands beside the
    // error. Every outer dimension does the same on its way out.
    if (result.failed()) target.set(Value());
    return result;
}

// Fills the cache with one entry per member, in the order of `members()`, so that one index serves
// both lists. A filled cache is recognised by type name and member count but not by path, although
// the hidden state depends on the path. It may therefore be reused only under the same path or
// where no path rules exist.
ExtensionResult ValueReader::member_types(std::string const& path, Datatype const& datatype, MemberTypeCache& cache) {
    if (!cache.type_name.empty() && cache.type_name == datatype.name() &&
        cache.entries.size() == datatype.member_count()) {
        return {};
    }
    // The name is cleared first and set again only after the last member. A cache abandoned
    // halfway thus never passes the test above.
    cache.type_name.clear();
    cache.entries.clear();
    for (DatatypeMember const& member : datatype.members()) {
        std::string member_path = path;
        append_dotted(member_path, member.name);
        DatatypePtr const type =
            has_context() ? find_datatype(*runtime_, member_path, member.type_name, false, kReaderLookup) : nullptr;
        if (type == nullptr) {
            cache.entries.clear();
            return reader_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, member_path,
                                  "No type information for datatype " + member.type_name);
        }
        MemberTypeEntry entry;
        entry.datatype = type;
        // Either state makes `read_struct_members` leave the member out. `runtime_` can be used
        // here because a type is found only with a context.
        if (type->is_pointer_or_reference() || type->is_reference_alias() || type->is_element_indirect()) {
            entry.state = 1;
        } else if (runtime_->is_hidden_or_not_whitelisted(member_path)) {
            entry.state = 2;
        }
        // The type's attributes come first and the member's second, the order `read_checked` also
        // uses. As they are merged here, members are later read with `direct` set.
        entry.attributes = PlcAttributes::concatenated(type->attributes(), member.attributes);
        entry.plain_base = entry.state == 0 && decodes_in_place(*type, entry.attributes, has_context());
        cache.entries.push_back(std::move(entry));
    }
    cache.type_name = datatype.name();
    return {};
}

// Asked once and remembered: 0 is not asked yet, 1 no rules, 2 rules or no context. A rule added
// during the reader's lifetime goes unnoticed after the first call.
bool ValueReader::no_path_rules() {
    if (path_rules_state_ == 0) path_rules_state_ = has_context() && !runtime_->has_path_rules() ? 1 : 2;
    return path_rules_state_ == 1;
}

// Passes no owning pointer, so the member types go into the caller's cache. The reader's shared
// map is keyed by the type's address and needs a pointer to keep beside it.
ExtensionResult ValueReader::read_struct(std::string const& path, Datatype const& datatype, ByteSpan span,
                                         ValueRef target, MemberTypeCache& cache) {
    return read_struct_members(path, datatype, nullptr, span, target, cache);
}

ExtensionResult ValueReader::read_struct_members(std::string const& path, Datatype const& datatype,
                                                 DatatypePtr const* owner, ByteSpan span, ValueRef target,
                                                 MemberTypeCache& cache) {
    ExtensionResult result;
    MemberTypeCache* types = &cache;
    // The shared entries leave out the path, so they are valid only where no path can be hidden.
    // Each one stores a copy of the owning pointer along with the types, as its key is merely the
    // address of the data type.
    if (owner != nullptr && no_path_rules()) {
        // Entries are only ever added while the reader lives, so the one found stays where it is while nested
        // structures add theirs.
        auto found = shared_members_.find(&datatype);
        if (found == shared_members_.end()) {
            SharedMemberTypes fresh{*owner, {}};
            result = member_types(path, datatype, fresh.cache);
            // A failed lookup is not stored, so a later read of the same type tries again.
            if (result.failed()) {
                target.set(Value());
                return result;
            }
            found = shared_members_.emplace(&datatype, std::move(fresh)).first;
        }
        types = &found->second.cache;
    } else {
        result = member_types(path, datatype, cache);
        if (result.failed()) {
            target.set(Value());
            return result;
        }
    }
    // An existing structure is kept and its members are overwritten in place; those not read this
    // time are removed at the end.
    if (target.type() != ValueType::Struct) {
        target.set(Value());
        target.set_type(ValueType::Struct);
    }
    // Each member is read with a cache of its own (`read_checked` below), so these entries stay as they are
    // while the members are read.
    std::vector<MemberTypeEntry> const& entries = types->entries;
    // The member names read; they live in the data type, which outlives this call.
    std::vector<std::string_view> visited;
    visited.reserve(entries.size());
    uint64_t const start = offset_;
    for (uint64_t const index : datatype.member_order()) {
        // Skipped members don't enter `visited`, so a value left from an earlier read, when the
        // member was still readable, is removed below.
        if (index >= entries.size() || entries[index].state != 0) continue;
        DatatypeMember const& member = datatype.members()[index];
        MemberTypeEntry const& entry = entries[index];
        visited.push_back(member.name);
        ValueRef slot = target[member.name];
        // The name isn't in the target yet, so an empty value is inserted and the reference
        // fetched again to point at it.
        if (!slot.bound()) {
            target.get_object().insert(member.name, Value());
            slot = target[member.name];
        }
        // Offsets of bit members count bits, the others bytes. A bit member at offset 19 is bit 3
        // of byte 2, counted from the start of the structure.
        if (entry.datatype->is_bit_type()) {
            bit_index_ = member.offset % 8;
            offset_ = start + member.offset / 8;
        } else {
            bit_index_ = 0;
            offset_ = start + member.offset;
        }
        Datatype const& type = *entry.datatype;
        if (entry.plain_base && fits_in_place(type, span)) {
            // Decoded as the member's own read would, without building its path: only failures name it.
            result = decode_in_place(type, entry.attributes, span, slot, {});
            // Decoding in place changes no reader state, so the second run meets the same bytes
            // and fails the same way, this time with the path. Building the path costs something
            // only on failure.
            if (result.failed()) {
                std::string member_path = path;
                append_dotted(member_path, member.name);
                result = decode_in_place(type, entry.attributes, span, slot, member_path);
            }
        } else {
            std::string member_path = path;
            append_dotted(member_path, member.name);
            result = read_checked(member_path, entry.datatype, span, slot, entry.attributes, entry.state, true);
        }
        // Member offsets are relative to the start of the structure, so each member must begin
        // from it again. A bit index left over would make a following array read fail.
        offset_ = start;
        bit_index_ = 0;
        if (result.failed()) break;
    }
    if (result.failed()) {
        target.set(Value());
        return result;
    }
    // Names are made unique because the size comparison counts them. If the target held `a` and
    // `x` and the member `a` had been read twice, 2 against 2 would hide the stale `x`.
    std::sort(visited.begin(), visited.end());
    visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
    if (target.size() > visited.size()) {
        OrvixSrv::ObjectView const object = target.get_object();
        // The stale keys are collected first and removed afterwards, so the object isn't changed
        // while its keys are being walked.
        std::vector<std::string> stale;
        for (auto const& key : object.keys()) {
            if (!std::binary_search(visited.begin(), visited.end(), std::string_view(key))) stale.emplace_back(key);
        }
        for (std::string const& key : stale) object.remove(key);
    }
    return result;
}

// For a value known by its type id alone: the size comes from the id, nothing is swapped and a bit
// is bit 0. An id without a positive width gets size 0, with which a text id would decode to an
// empty text.
ExtensionResult read_base_value(uint32_t data_type_id, ByteSpan bytes, ValueRef target, bool whole_byte) {
    int const width = pyx_type_size(data_type_id);
    return decode_base_value(data_type_id, false, width > 0 ? static_cast<uint32_t>(width) : 0, bytes, target, 0, {},
                             whole_byte);
}

ExtensionResult decode_base_value(uint32_t data_type_id, bool swap, uint32_t size, ByteSpan bytes, ValueRef target,
                                  uint32_t bit_index, PlcAttributes const& attributes, bool whole_byte,
                                  std::string_view path) {
    int const width = pyx_type_size(data_type_id);
    bool const text_type = data_type_id == PyxTypeId::kString || data_type_id == PyxTypeId::kWString;
    // Text needs its declared size, everything else the width of its id. The cases below index the
    // bytes without checks of their own and rely on this one.
    uint64_t const needed = text_type ? size : static_cast<uint64_t>(width > 0 ? width : 0);
    if (bytes.size() < needed) {
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE) << "Value overflows buffer")
            .to_result();
    }
    switch (data_type_id) {
    case PyxTypeId::kInt8: target.set(static_cast<int>(sign_extended(bytes[0], 1))); return {};
    case PyxTypeId::kUInt8: target.set(static_cast<int>(bytes[0])); return {};
    case PyxTypeId::kInt16: target.set(static_cast<int>(sign_extended(little_endian(bytes, 2, swap), 2))); return {};
    case PyxTypeId::kUInt16: target.set(static_cast<int>(little_endian(bytes, 2, swap))); return {};
    case PyxTypeId::kInt32:
        target.set(static_cast<int>(static_cast<int32_t>(little_endian(bytes, 4, swap))));
        return {};
    // Stored as a double because the upper half of the range doesn't fit an `int`; a double holds
    // every 32-bit integer exactly.
    case PyxTypeId::kUInt32: target.set(static_cast<double>(little_endian(bytes, 4, swap))); return {};
    case PyxTypeId::kInt64: target.set(static_cast<long long>(little_endian(bytes, 8, swap))); return {};
    case PyxTypeId::kUInt64: target.set(static_cast<unsigned long long>(little_endian(bytes, 8, swap))); return {};
    case PyxTypeId::kReal: {
        auto const bits = static_cast<uint32_t>(little_endian(bytes, 4, swap));
        float value = 0;
        std::memcpy(&value, &bits, 4);
        target.set(widened_real(value));
        return {};
    }
    case PyxTypeId::kLReal: {
        uint64_t const bits = little_endian(bytes, 8, swap);
        double value = 0;
        std::memcpy(&value, &bits, 8);
        target.set(value);
        return {};
    }
    // The widths from 24 to 56 bits are put together lowest byte first whatever `swap` says.
    case PyxTypeId::kInt24: target.set(static_cast<int>(sign_extended(little_endian(bytes, 3, false), 3))); return {};
    case PyxTypeId::kUInt24: target.set(static_cast<int>(little_endian(bytes, 3, false))); return {};
    case PyxTypeId::kInt40:
    case PyxTypeId::kInt48:
    case PyxTypeId::kInt56: {
        auto const w = static_cast<std::size_t>(width);
        target.set(static_cast<long long>(sign_extended(little_endian(bytes, w, false), w)));
        return {};
    }
    case PyxTypeId::kUInt40:
    case PyxTypeId::kUInt48:
    case PyxTypeId::kUInt56:
        // At most 56 bits are used, so the unsigned value fits a signed `long long` without
        // turning negative.
        target.set(static_cast<long long>(little_endian(bytes, static_cast<std::size_t>(width), false)));
        return {};
    // As a whole byte, any non-zero value is true. Otherwise one bit decides: 0x08 is true for bit
    // index 3 and false for 2.
    case PyxTypeId::kBit: target.set(whole_byte ? bytes[0] != 0 : ((bytes[0] >> (bit_index % 8)) & 1) != 0); return {};
    case PyxTypeId::kString: {
        std::string_view const field(reinterpret_cast<char const*>(bytes.data()), size);
        std::size_t const zero = field.find('\0');
        // A field without a terminating zero gives an empty text and no error. The UTF-8 check
        // below depends on this, as it is handed a bare pointer and needs the zero to stop.
        if (size == 0 || zero == std::string_view::npos) {
            target.set(std::string_view());
            return {};
        }
        // Copied once, into the value: only a text that needs converting is built first.
        std::string_view const text = field.substr(0, zero);
        bool const utf8 = attributes.has_flags(PlcAttributeFlag::kEncoding | PlcAttributeFlag::kEncodingUtf8);
        if (utf8) {
            // The field ends in a zero byte, so the check stops at the text's end.
            if (!OrvixSrv::Encoding::is_valid_utf8(field.data())) {
                // No value beside the error, not even the empty text a planned read starts from.
                target.set(Value());
                return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_DATA, std::string(path))
                        << "String value is not valid UTF-8")
                    .to_result();
            }
            // Printable ASCII has the same bytes in code page 1252 and in UTF-8, so the next
            // branch can store such a text without converting it.
            target.set(text);
        } else if (printable_ascii(text)) {
            target.set(text);
        } else {
            target.set(std::string_view(OrvixSrv::Encoding::cp1252_to_utf8(text)));
        }
        return {};
    }
    case PyxTypeId::kWString: {
        std::u16string units;
        bool terminated = false;
        // Takes whole pairs only: a field of 5 bytes gives units at 0 and 2, and the last byte is
        // ignored. As with the narrow strings, a missing terminator results in an empty text.
        for (std::size_t i = 0; i + 1 < size && i / 2 < size / 2; i += 2) {
            auto const unit = static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8);
            if (unit == 0) {
                terminated = true;
                break;
            }
            units.push_back(unit);
        }
        target.set(terminated ? std::string_view(OrvixSrv::Encoding::to_utf8(units)) : std::string_view());
        return {};
    }
    case PyxTypeId::kTime:
        // Scaled to the unit that `kLTime` below passes on unscaled. The value is widened before
        // the multiplication, since even a raw 5000 would give 5000000000, too large for 32 bits.
        target.set(OrvixSrv::Timespan(static_cast<int64_t>(little_endian(bytes, 4, swap)) * 1000000));
        return {};
    case PyxTypeId::kDateAndTime:
        // The factor turns the raw count into the milliseconds the call expects: 60 becomes 60000.
        target.set(OrvixSrv::Timestamp::from_milliseconds(static_cast<int64_t>(little_endian(bytes, 4, swap)) * 1000));
        return {};
    case PyxTypeId::kLTime:
        target.set(OrvixSrv::Timespan(static_cast<int64_t>(little_endian(bytes, 8, swap))));
        return {};
    case PyxTypeId::kLDateAndTime:
        target.set(OrvixSrv::Timestamp(static_cast<int64_t>(little_endian(bytes, 8, swap))));
        return {};
    // Succeeds without touching the target, which keeps whatever it held before.
    case PyxTypeId::kBigType: return {};
    default:
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_DATA) << "Unhandled PYX datatype " << data_type_id)
            .to_result();
    }
}

}  // namespace OrvixPyx
