/*
 * Turns a client's value into the bytes of a controller variable, guided by the variable's type.
 * write_symbol_value takes over the caller's buffer and starts a recursion in which write_value
 * follows aliases and pointers to the real type, then hands over to write_array, write_struct or
 * write_base_value, and the first two call write_value again for their parts. The position is
 * shared state: offset_ and bit_index_ say where the next value goes, and a writing step leaves
 * them behind what it wrote. Hidden and read-only rules are asked per path on the way down. The
 * first failure ends the write, and the bytes stored up to then stay in the buffer.
 */
#include "value_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "Helper/encoding.h"
#include "Helper/string_helper.h"
#include "OrvixSrv/Views.h"
#include "base_types.h"
#include "datatype_cache.h"
#include "number_converters.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"

namespace OrvixPyx {

using OrvixSrv::ConstValueRef;
using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::Value;
using OrvixSrv::ValueType;

namespace {

constexpr int kWriterLookup = LookupOption::kCreate | LookupOption::kLock;
constexpr uint32_t kDynamicArrayFlag = DatatypeFlag::kDynamicArray;

ExtensionResult writer_failure(uint32_t code, std::string const& path, std::string const& text) {
    return (ExtensionResultBuilder(code, path) << text).to_result();
}

// The value types of whole numbers that get_int64 reads as they are (UInt64 is read on its own).
bool holds_whole_number(ValueType type) {
    // Double is left out on purpose: callers handle it apart, since reading it as an integer would
    // drop the fraction.
    return type == ValueType::Int || type == ValueType::Int64 || type == ValueType::UInt32;
}

// A Bool, the text "true" or "false" in any case, or the number 0 or 1. Anything else has no Boolean: the
// SDK getter would read it as false and store a value nobody wrote.
std::optional<bool> boolean_of(ConstValueRef value) {
    ValueType const type = value.type();
    if (type == ValueType::Bool) return value.get_bool();
    if (type == ValueType::String) {
        char const* const text = value.get_string();
        if (OrvixSrv::Strings::iequals(text, "true")) return true;
        if (OrvixSrv::Strings::iequals(text, "false")) return false;
        return std::nullopt;
    }
    std::optional<double> number;
    if (holds_whole_number(type)) number = static_cast<double>(value.get_int64());
    // The number is compared as a double below, so an unsigned value above 1 is replaced by 2.0,
    // which matches neither 0 nor 1. A 7 thus ends as no Boolean, while 0 and 1 pass through
    // unchanged.
    if (type == ValueType::UInt64) number = value.get_uint64() <= 1 ? static_cast<double>(value.get_uint64()) : 2.0;
    if (type == ValueType::Double) number = value.get_double();
    if (number && (*number == 0.0 || *number == 1.0)) return *number == 1.0;
    return std::nullopt;
}

// A Timespan, a duration text or a number of milliseconds.
std::optional<OrvixSrv::Timespan> timespan_of(ConstValueRef value) {
    ValueType const type = value.type();
    if (type == ValueType::Timespan) return value.get_timespan();
    if (holds_whole_number(type) || type == ValueType::UInt64) {
        constexpr int64_t kNanosecondsPerMillisecond = 1000000;
        // The largest count of milliseconds whose nanoseconds still fit in 64 signed bits:
        // 9223372036854. Checking against it before multiplying keeps the product from
        // overflowing. UInt64 is compared unsigned first, because a value above the signed range
        // could turn negative in get_int64.
        constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / kNanosecondsPerMillisecond;
        if (type == ValueType::UInt64 && value.get_uint64() > static_cast<uint64_t>(kLimit)) return std::nullopt;
        int64_t const milliseconds = value.get_int64();
        if (milliseconds > kLimit || milliseconds < -kLimit) return std::nullopt;
        return OrvixSrv::Timespan(milliseconds * kNanosecondsPerMillisecond);
    }
    // A Double counts milliseconds and a text is read as a duration; the SDK conversion knows both.
    if (type != ValueType::Double && type != ValueType::String) return std::nullopt;
    // The conversion works on a copy, so the client's value keeps its type. Whether it succeeded
    // is told by the type found afterwards, not by a return value.
    Value converted(value);
    converted.convert(ValueType::Timespan);
    if (converted.type() != ValueType::Timespan) return std::nullopt;
    return converted.get_timespan();
}

// A DateTime or its text.
std::optional<OrvixSrv::Timestamp> timestamp_of(ConstValueRef value) {
    if (value.type() == ValueType::DateTime) return value.get_timestamp();
    if (value.type() != ValueType::String) return std::nullopt;
    Value converted(value);
    converted.convert(ValueType::DateTime);
    if (converted.type() != ValueType::DateTime) return std::nullopt;
    return converted.get_timestamp();
}

// The shared answer when boolean_of, timespan_of or timestamp_of returns nothing, which means a
// wrong kind of value. A value of the right kind that is too large or negative is reported by
// out_of_range instead.
ExtensionResult not_convertible(std::string const& path) {
    return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path, "Value cannot be converted to the target type.");
}

// Gives two lower-case digits without a prefix, the high half first: 10 becomes "0a". The messages
// add the 0x themselves.
std::string hex_byte(uint8_t byte) {
    static char const digits[] = "0123456789abcdef";
    return std::string{digits[byte >> 4], digits[byte & 0xF]};
}

bool is_structured_value(ConstValueRef value) {
    return value.type() == ValueType::Map || value.type() == ValueType::Struct;
}

// The type is tested before get_object, so a value that is no structure simply has no members. A
// member that is present but Null still counts as given.
bool has_member(ConstValueRef value, std::string const& name) {
    if (!is_structured_value(value)) return false;
    OrvixSrv::ConstObjectView const object = value.get_object();
    return object.find(name) != object.end();
}

// Tells whether the 4 or 8 bytes at the position form a NaN; other widths give false. The position
// is compared with the size before the subtraction, which would otherwise wrap around. The bytes
// are copied out because they need not be aligned for a float or double.
bool holds_nan(std::vector<uint8_t> const& bytes, std::size_t at, std::size_t width) {
    if (at > bytes.size() || bytes.size() - at < width) return false;
    if (width == 4) {
        float value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        return std::isnan(value);
    }
    if (width == 8) {
        double value = 0;
        std::memcpy(&value, bytes.data() + at, 8);
        return std::isnan(value);
    }
    return false;
}

// How the largest union field written so far has to be compared with the next one. Plain bytes
// must match exactly, a Boolean just by being zero or not, and a NaN by being a NaN, since many
// bit patterns are one.
enum class ReferenceKind { Bytes, Boolean, NotANumber };

}  // namespace

// The flag decides what happens to structure members the client did not give: when set, they are
// skipped and keep the bytes the buffer already holds; when clear, a missing member fails the
// write.
ValueWriter::ValueWriter(bool read_before_write, RuntimeConfigPtr runtime, ExtensionState* state)
    : read_before_write_(read_before_write ? 1 : 0), state_(state), runtime_(std::move(runtime)) {}

// Uses runtime_ without a check, so callers ask has_context() first.
std::string ValueWriter::hidden_text() const {
    return runtime_->settings().use_whitelisting() ? "Symbol is hidden or not whitelisted" : "Symbol is hidden";
}

// Hidden is tested before read-only, so a path that is both is reported as hidden. Without a
// context there are no rules to ask, and the empty result lets the write go on.
ExtensionResult ValueWriter::access_failure(std::string const& path) const {
    if (!has_context()) return {};
    if (runtime_->is_hidden_or_not_whitelisted(path)) {
        return writer_failure(OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, path, hidden_text());
    }
    if (runtime_->is_read_only_path(path)) {
        return writer_failure(OrvixSrv::HMI_PYX_E_READONLY, path, "Symbol is ready-only");
    }
    return {};
}

// Entry point for one symbol. It sets the position and the nesting count anew, so one writer can
// serve several symbols in turn. The checks before the swap leave the caller's buffer untouched,
// whereas a failure inside write_value hands it back with whatever was written or resized by then.
ExtensionResult ValueWriter::write_symbol_value(std::string const& path, DatatypePtr const& datatype,
                                                ConstValueRef value, std::vector<uint8_t>& buffer,
                                                uint64_t start_offset, PlcAttributes const& symbol_attributes,
                                                uint64_t start_bit, int64_t size_limit) {
    if (has_context() && runtime_->is_hidden_or_not_whitelisted(path)) {
        return writer_failure(OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, path, hidden_text());
    }
    if (datatype == nullptr) {
        return writer_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path, "No type information for datatype");
    }
    PlcAttributes const attributes = PlcAttributes::concatenated(datatype->attributes(), symbol_attributes);
    offset_ = start_offset;
    bit_index_ = start_bit;
    nesting_ = 0;
    // The caller's bytes become buffer_ for the length of the write, without a copy. The second
    // swap has to run on failure too, which is why the result is held in a variable and not
    // returned directly.
    buffer_.swap(buffer);
    ExtensionResult result = write_value(path, datatype, 0, value, attributes, false, 0, size_limit);
    buffer_.swap(buffer);
    return result;
}

// Settles the buffer once, at the outermost level; nested calls come with a depth above 0 and must
// neither resize it nor compare their smaller type with the limit. With kGrowBuffer the buffer
// ends exactly behind the type: at offset 16 a type of 4 bytes makes it 20 bytes long, with added
// bytes zero. Otherwise the limit has to equal the type's size, and a negative one is refused
// before the cast could make it huge.
ExtensionResult ValueWriter::prepare_buffer(Datatype const& datatype, uint64_t depth, int64_t size_limit) {
    if (depth != 0) return {};
    if (size_limit == kGrowBuffer) {
        uint64_t const needed = offset_ + datatype.size();
        if (needed > kMaxResponseSize) {
            return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE)
                    << "Type " << datatype.name() << " needs " << needed
                    << " bytes, more than a device request may carry")
                .to_result();
        }
        buffer_.resize(needed, 0);
        return {};
    }
    if (size_limit < 0 || static_cast<uint64_t>(size_limit) != datatype.size()) {
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UNEXPECTED)
                << "Type " << datatype.name() << " has size " << datatype.size() << " instead of "
                << std::to_string(size_limit))
            .to_result();
    }
    return {};
}

// One step of the recursion, used for symbols, array rows, elements and members alike. Here depth
// and nesting_ differ: nesting_ bounds how deep the calls go, while depth tells the outermost
// value from the parts within it, and also rises by the dereferences followed. The order matters:
// the type is resolved first, then the buffer prepared, then access checked, and bytes are stored
// last.
ExtensionResult ValueWriter::write_value(std::string const& path, DatatypePtr const& datatype, uint64_t dimension,
                                         ConstValueRef value, PlcAttributes const& attributes, bool pack_bits,
                                         uint64_t depth, int64_t size_limit) {
    NestingLevel const level(nesting_);
    if (level.too_deep()) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path, "Type nesting too deep");
    }
    if (datatype == nullptr) {
        return writer_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path, "No type information for datatype");
    }
    Datatype const& type = *datatype;
    if (has_context()) {
        TypeLookup const lookup = follow_type(*runtime_, path, datatype, true, false, 0x002F, kUnlimitedDereferences);
        if (lookup.result.failed()) return lookup.result;
        // A type in the result means the given one was not final, so the write starts over with
        // the path and type found. It goes on below once follow_type has no further type to give.
        if (lookup.datatype != nullptr) {
            // The marks count the dereferences at the end of the path. Inside a structure or
            // array, where depth is above 0, following one would lead away from the bytes being
            // filled, so it is refused unless the lookup reports the dereference as generated.
            std::size_t const marks = count_trailing_dereferences(lookup.path);
            if (!lookup.is_generated_deref && marks != 0 && depth > 0) {
                return writer_failure(OrvixSrv::HMI_PYX_E_NOT_IMPLEMENTED, path,
                                      "Writing pointer- or reference-types inside a structured type is currently not "
                                      "supported");
            }
            // This has to happen before the recursion, as marks are added to the depth there. A
            // symbol that is a pointer to a pointer has two marks and goes on with depth 2, at
            // which prepare_buffer does nothing.
            if (ExtensionResult prepared = prepare_buffer(*lookup.datatype, depth, size_limit); prepared.failed()) {
                return prepared;
            }
            return write_value(lookup.path, lookup.datatype, dimension, value,
                               PlcAttributes::concatenated(attributes, lookup.attributes), pack_bits, depth + marks,
                               size_limit);
        }
    }
    if (ExtensionResult prepared = prepare_buffer(type, depth, size_limit); prepared.failed()) return prepared;
    // A type of size 0 normally means its layout is unknown. Let through are dynamic arrays, which
    // may state no size, and a structured type given an empty structure, where there is nothing to
    // store.
    bool const empty_structure = is_structured_value(value) && value.size() == 0 && is_structured_kind(type.kind());
    if (type.size() == 0 && (type.flags() & kDynamicArrayFlag) == 0 && !empty_structure) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path, "No size information for type " + type.name());
    }
    if (ExtensionResult denied = access_failure(path); denied.failed()) return denied;
    if (attributes.has_flags(PlcAttributeFlag::kBlob)) {
        // write_struct passes pack_bits for its members, so a BLOB that is directly a member of a
        // structure is refused here, as is an element of a bit array.
        if (pack_bits) return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path, "Cannot write BLOB");
        OrvixSrv::BinaryView const bytes = value.binary_view();
        if (bytes.size != type.size()) {
            return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path,
                                  "Cannot write " + std::to_string(bytes.size) + " bytes to BLOB because type " +
                                      type.name() + " uses " + std::to_string(type.size()) + " bytes of data");
        }
        // The first test protects the second: with the offset past the end, the unsigned
        // subtraction would wrap to a huge number and the copy would run outside the buffer.
        if (offset_ > buffer_.size() || buffer_.size() - offset_ < bytes.size) {
            return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                                  "Type " + type.name() + " overflows buffer");
        }
        if (bytes.size != 0) std::memcpy(buffer_.data() + offset_, bytes.data, bytes.size);
        offset_ += bytes.size;
        return {};
    }
    // Declared outside the branch because value refers to it until the switch below has finished.
    Value converted;
    if (value.type() == ValueType::Any) {
        converted = Value(value);
        converted.convert(static_cast<ValueType>(type.kind()));
        value = converted;
    }
    // The kind of a type uses the numbers of ValueType, hence the cast. Attributes go on to array
    // elements but not into structures, whose members bring their own; a base value joins them
    // with those of its type.
    switch (static_cast<ValueType>(type.kind())) {
    case ValueType::Vector: return write_array(path, datatype, dimension, value, attributes, depth);
    case ValueType::Map:
    case ValueType::Struct: return write_struct(path, type, value, depth);
    default: {
        PlcAttributes const effective =
            attributes.empty() ? type.attributes() : PlcAttributes::concatenated(type.attributes(), attributes);
        return write_base_value(path, type, value, effective, pack_bits);
    }
    }
}

// Writes one dimension and calls write_value with the next for each row, so elements land one
// after another with the last index running fastest. For 2 by 3 elements of 2 bytes, dimension 0
// makes two calls that store three elements each, 12 bytes in all. The path stays the array's, so
// access rules and messages concern the array and not a single element.
ExtensionResult ValueWriter::write_array(std::string const& path, DatatypePtr const& array, uint64_t dimension,
                                         ConstValueRef value, PlcAttributes const& attributes, uint64_t depth) {
    Datatype const& datatype = *array;
    if (value.type() != ValueType::Vector) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path,
                              "Expected array for type '" + datatype.name() + "'");
    }
    ArrayInfo const& info = datatype.array_info();
    if (dimension >= info.dimension_count()) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                              "Array datatype '" + datatype.name() + "' has no dimension " + std::to_string(dimension));
    }
    // The count comes from the type, not from the value: too few values fail, and values beyond
    // the count are not looked at.
    uint64_t const count = info.dimensions[dimension].element_count;
    if (info.dimension_count() > 1 && dimension + 1 < info.dimension_count()) {
        // The row datatype stays the array's; a missing row arrives as Null and is refused as no array.
        for (uint64_t i = 0; i < count; ++i) {
            ExtensionResult const row =
                write_value(path, array, dimension + 1, value[i], attributes, false, depth + 1, kNoSizeCheck);
            if (row.failed()) return row;
        }
        return {};
    }
    // Looked up once for the whole dimension, as the elements share path and type. Without a
    // context there is no way to resolve the name, so the array fails as one with an unknown
    // element type.
    DatatypePtr const element =
        has_context() ? find_datatype(*runtime_, path, info.element_type, false, kWriterLookup) : nullptr;
    if (element == nullptr) {
        return writer_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path,
                              "No type information for datatype " + info.element_type);
    }
    // Elements of a bit array share bytes, and bit_index_ runs on from one to the next, also
    // across rows. In a 2 by 5 array the second row therefore begins at bit 5 of the first byte.
    // Restarting the index per row would overwrite the first row's bits.
    bool pack = false;
    if ((datatype.flags() & DatatypeFlag::kBitArray) != 0) {
        if (!element->is_bit_type()) {
            return writer_failure(OrvixSrv::HMI_PYX_E_UNEXPECTED, path, "Unexpected element type for an array of bits");
        }
        pack = true;
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (i >= value.size()) {
            return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path,
                                  "No value given for element " + std::to_string(i) + " of dimension " +
                                      std::to_string(dimension));
        }
        // An element that is an array itself starts at its own first dimension.
        ExtensionResult const written =
            write_value(path, element, 0, value[i], attributes, pack, depth + 1, kNoSizeCheck);
        if (written.failed()) return written;
    }
    return {};
}

// Goes through the members of the type, not of the value, and places each by its own offset from
// the start, so padding between them is left alone. Names in the value that the type does not have
// go unnoticed. For a union the fields overlap, and each further one given must agree with the
// bytes already there.
ExtensionResult ValueWriter::write_struct(std::string const& path, Datatype const& datatype, ConstValueRef value,
                                          uint64_t depth) {
    if (!is_structured_value(value)) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path, "Expected type struct");
    }
    uint64_t const start = offset_;
    bool const is_union = (datatype.flags() & DatatypeFlag::kUnion) != 0;
    std::vector<uint8_t> reference;
    uint64_t reference_size = 0;
    ReferenceKind reference_kind = ReferenceKind::Bytes;
    for (DatatypeMember const& member : datatype.members()) {
        std::string member_path = path;
        append_dotted(member_path, member.name);
        if (!has_context()) {
            return writer_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, member_path,
                                  "No type information for datatype '" + member.type_name + "'");
        }
        DatatypePtr const member_type = find_datatype(*runtime_, member_path, member.type_name, false, kWriterLookup);
        if (member_type == nullptr) {
            return writer_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, member_path,
                                  "No type information for datatype " + member.type_name);
        }
        // The offset of a bit member counts bits, that of other members counts bytes. A bit member
        // at 13 goes to byte 1, bit 5.
        if (member_type->is_bit_type()) {
            bit_index_ = member.offset % 8;
            offset_ = start + member.offset / 8;
        } else {
            bit_index_ = 0;
            offset_ = start + member.offset;
        }
        bool const given = has_member(value, member.name);
        // A pointer or reference member holds an address that must not be replaced. It can be left
        // out just when the buffer's present bytes may stand; without that the whole structure is
        // refused, whether or not the member was given.
        if (member_type->is_indirect()) {
            if (read_before_write_ == 0) {
                return writer_failure(OrvixSrv::HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED, member_path,
                                      "This write request is attempting to overwrite the address of a pointer or "
                                      "reference type");
            }
            if (given) {
                return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, member_path,
                                      "This subitem can not be written indirectly.");
            }
            continue;
        }
        // Same idea as for addresses: a read-only member may be absent if its present bytes are
        // kept, but giving it is an error even if the value would not change.
        if (runtime_->is_read_only_path(member_path)) {
            if (given) return writer_failure(OrvixSrv::HMI_PYX_E_READONLY, member_path, "Symbol is ready-only");
            if (read_before_write_ == 0) {
                return writer_failure(OrvixSrv::HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED, member_path,
                                      "This write request is attempting to overwrite a read-only symbol");
            }
            continue;
        }
        bool const hidden = runtime_->is_hidden_or_not_whitelisted(member_path);
        if (given && hidden) return writer_failure(OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN, member_path, hidden_text());
        // With present bytes kept, an absent member is passed over, hidden or not. Otherwise its
        // bytes would be sent without a value, so the write fails, and the text tells a hidden
        // member from a forgotten one.
        if (!given) {
            if (read_before_write_ != 0) continue;
            std::string why = " is missing.";
            if (hidden) {
                why = runtime_->settings().use_whitelisting() ? " is hidden or not whitelisted." : " is hidden.";
            }
            return writer_failure(OrvixSrv::HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED, member_path,
                                  "Incomplete write of structured types is not allowed for method parameters and "
                                  "set-properties. Subitem " +
                                      member.name + " of type " + datatype.name() + why);
        }
        ConstValueRef const sub = value[member.name];
        // Saves the bytes covered by the largest field so far before the next field overwrites
        // them. For the first field given the size is still 0, so there is nothing to compare.
        // Both ends are held within the buffer to keep the iterators valid.
        if (is_union && reference_size > 0) {
            uint64_t const end = std::min<uint64_t>(start + reference_size, buffer_.size());
            reference.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(start, end)),
                             buffer_.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // Needed to spot a NaN in the union comparison below. The value's type is not enough,
        // because a NaN may also arrive in another form that real_value_of understands.
        std::optional<double> as_double;
        if (static_cast<ValueType>(member_type->kind()) == ValueType::Double &&
            (member_type->data_type_id() == PyxTypeId::kReal || member_type->data_type_id() == PyxTypeId::kLReal)) {
            as_double = sub.type() == ValueType::Double ? std::optional<double>(sub.get_double()) : real_value_of(sub);
        }
        // Packing is requested for any member, but write_base_value applies it to bit types alone.
        // The depth above 0 keeps the member from resizing the buffer.
        ExtensionResult const written =
            write_value(member_path, member_type, 0, sub, member.attributes, true, depth + 1, kNoSizeCheck);
        if (written.failed()) return written;
        if (!is_union) continue;
        bool const is_bool = static_cast<ValueType>(member_type->kind()) == ValueType::Bool;
        bool const is_nan = as_double && std::isnan(*as_double);
        if (!reference.empty()) {
            uint8_t const first = start < buffer_.size() ? buffer_[start] : 0;
            // A Boolean is compared with the first saved byte: true fits any byte but 0. After a
            // 16-bit field holding 256, stored low byte first as 00 01, true is refused although
            // the number is not zero.
            if (is_bool) {
                bool const flag = boolean_of(sub).value_or(false);
                if (flag != (reference[0] != 0)) {
                    return writer_failure(OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE, member_path,
                                          "Fields of union type not binary compatible. Boolean value of field " +
                                              member.name + " (" + (flag ? "1" : "0") +
                                              ") isn't compatible to byte 0x" + hex_byte(reference[0]));
                }
            } else if (is_nan) {
                if (reference.size() < member_type->size() || !holds_nan(reference, 0, member_type->size())) {
                    return writer_failure(OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE, member_path,
                                          "Fields of union type not binary compatible. NaN value of field " +
                                              member.name);
                }
            } else if (reference_kind == ReferenceKind::Bytes) {
                // All saved bytes are compared, not just those the new field covers; bytes it did
                // not touch match by themselves. After a 4-byte field stored as 01 00 00 00, a
                // 2-byte 1 passes, while a 2-byte 2 fails at byte 0.
                for (std::size_t i = 0; i < reference.size(); ++i) {
                    uint8_t const actual = start + i < buffer_.size() ? buffer_[start + i] : 0;
                    if (reference[i] != actual) {
                        return writer_failure(OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE, member_path,
                                              "Fields of union type " + datatype.name() +
                                                  " not binary compatible. Byte " + std::to_string(i) + " of field " +
                                                  member.name + " is 0x" + hex_byte(reference[i]) + ". Expected 0x" +
                                                  hex_byte(actual));
                    }
                }
            } else if (reference_kind == ReferenceKind::Boolean) {
                // The earlier field was a Boolean, so just zero or not zero counts: after true, a
                // byte of 0x10 is accepted and 0x00 is not.
                if ((reference[0] != 0) != (first != 0)) {
                    return writer_failure(OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE, member_path,
                                          "Fields of union type not binary compatible. First byte of field " +
                                              member.name + " is 0x" + hex_byte(first) +
                                              " which isn't compatible with the boolean value " +
                                              (reference[0] != 0 ? "1" : "0"));
                }
            } else if (!holds_nan(buffer_, start, reference.size())) {
                return writer_failure(OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE, member_path,
                                      "Fields of union type not binary compatible. Expected binary equivalent of NaN "
                                      "for value of field " +
                                          member.name);
            }
        }
        // Only a strictly larger field takes over, so size and kind describe the same field, and
        // of two equally large ones the first stays. After fields of 2, 4 and 4 bytes, the second
        // is the reference.
        if (member_type->size() > 0 && member_type->size() > reference_size) {
            reference_size = member_type->size();
            reference_kind =
                is_bool ? ReferenceKind::Boolean : (is_nan ? ReferenceKind::NotANumber : ReferenceKind::Bytes);
        }
    }
    // The last member may end before the structure does, through padding, skipped members or a
    // short union field. Setting the end from the type's size makes the next array element start
    // at the right place.
    offset_ = start + datatype.size();
    bit_index_ = 0;
    return {};
}

// Stores one value without parts. Position and room are settled before the switch, so the cases
// can write without checks of their own; a case that fails has not moved offset_ beyond the step
// to a whole byte.
ExtensionResult ValueWriter::write_base_value(std::string const& path, Datatype const& datatype, ConstValueRef value,
                                              PlcAttributes const& attributes, bool pack_bits) {
    bool const packed = pack_bits && datatype.is_bit_type();
    // A value that is not packed cannot start within a byte, so after packed bits it moves to the
    // next one: from byte 4, bit 3 to byte 5.
    if (!packed && bit_index_ != 0) {
        bit_index_ = 0;
        ++offset_;
    }
    if (ExtensionResult denied = access_failure(path); denied.failed()) return denied;
    bool const swap = datatype.needs_byte_swap(attributes);
    uint32_t const id = datatype.data_type_id();
    int const width = pyx_type_size(id);
    // A type smaller than its id's width, or one that ends past the buffer, would write outside the variable.
    uint64_t const needed = packed ? 1 : std::max<uint64_t>(datatype.size(), width > 0 ? width : 0);
    if ((width > 0 && datatype.size() < static_cast<uint32_t>(width)) || offset_ > buffer_.size() ||
        buffer_.size() - offset_ < needed) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, path,
                              "Type " + datatype.name() + " overflows buffer");
    }
    // The number cases return what their encoder returns without a step of offset_ here, so moving
    // past the value is up to the encoder, through this sink.
    NumberSink const sink{buffer_, offset_};
    Value widened;
    if ((id == PyxTypeId::kReal || id == PyxTypeId::kLReal) && value.type() == ValueType::Int64) {
        widened = Value(static_cast<double>(value.get_int64()));
        value = widened;
    }
    // Writes the low byte first whatever the byte order of the host: 1000 in 4 bytes becomes e8 03
    // 00 00. It relies on the room checked above.
    auto store_le = [&](uint64_t bits, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) buffer_[offset_ + i] = static_cast<uint8_t>(bits >> (8 * i));
        offset_ += bytes;
    };
    auto out_of_range = [&](std::string const& shown) {
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path, "Value out of range: " + shown);
    };
    switch (id) {
    case PyxTypeId::kInt8: return encode_int8(path, value, sink, attributes);
    case PyxTypeId::kUInt8: return encode_uint8(path, value, sink, attributes);
    case PyxTypeId::kInt16: return encode_int16(path, value, sink, attributes, swap);
    case PyxTypeId::kUInt16: return encode_uint16(path, value, sink, attributes, swap);
    case PyxTypeId::kInt32: return encode_int32(path, value, sink, attributes, swap);
    case PyxTypeId::kUInt32: return encode_uint32(path, value, sink, attributes, swap);
    case PyxTypeId::kInt64: return encode_int64(path, value, sink, attributes, swap);
    case PyxTypeId::kUInt64: return encode_uint64(path, value, sink, attributes, swap);
    case PyxTypeId::kReal: return encode_real32(path, value, sink, attributes, swap);
    case PyxTypeId::kLReal: return encode_real64(path, value, sink, attributes, swap);
    case PyxTypeId::kInt24: return encode_int24(path, value, sink, attributes);
    case PyxTypeId::kUInt24: return encode_uint24(path, value, sink, attributes);
    case PyxTypeId::kString: {
        std::string text = value.get_string();
        if (!attributes.has_flags(PlcAttributeFlag::kEncoding | PlcAttributeFlag::kEncodingUtf8)) {
            // Characters the code page lacks would be lost without a word.
            for (char16_t const unit : OrvixSrv::Encoding::to_wide(text)) {
                if (!OrvixSrv::Encoding::cp1252_byte(unit)) {
                    return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path,
                                          "Text cannot be written in code page 1252");
                }
            }
            text = OrvixSrv::Encoding::utf8_to_cp1252(text);
        }
        // The closing zero byte counts too, so a type of 81 bytes takes 80 bytes of text. The
        // length is taken after the conversion, because a character may need several bytes in
        // UTF-8 but one in the code page.
        uint64_t const length = text.size() + 1;
        if (length > datatype.size()) {
            return writer_failure(OrvixSrv::HMI_PYX_E_STRING_LENGTH_MISMATCH, path,
                                  "Cannot write string that is " + std::to_string(length) +
                                      " bytes long in the target encoding (including \\0 byte) to type " +
                                      datatype.name());
        }
        // Clearing the whole variable supplies the closing zero and removes the rest of a longer
        // text that the buffer may have held.
        std::memset(buffer_.data() + offset_, 0, datatype.size());
        std::memcpy(buffer_.data() + offset_, text.data(), text.size());
        offset_ += datatype.size();
        return {};
    }
    case PyxTypeId::kWString: {
        std::u16string const wide = OrvixSrv::Encoding::to_wide(value.get_string());
        // Two bytes per UTF-16 unit and two for the closing zero: "abc" needs 8. A character
        // outside the basic plane is two units and so takes 4 bytes.
        uint64_t const length = 2 * wide.size() + 2;
        if (length > datatype.size()) {
            return writer_failure(OrvixSrv::HMI_PYX_E_STRING_LENGTH_MISMATCH, path,
                                  "Cannot write string that is " + std::to_string(length) +
                                      " bytes long in the wide-character target encoding (including \\0 byte) to "
                                      "type " +
                                      datatype.name());
        }
        std::memset(buffer_.data() + offset_, 0, datatype.size());
        for (std::size_t i = 0; i < wide.size(); ++i) {
            buffer_[offset_ + 2 * i] = static_cast<uint8_t>(wide[i]);
            buffer_[offset_ + 2 * i + 1] = static_cast<uint8_t>(wide[i] >> 8);
        }
        offset_ += datatype.size();
        return {};
    }
    case PyxTypeId::kBit: {
        std::optional<bool> const boolean = boolean_of(value);
        if (!boolean) return not_convertible(path);
        bool const flag = *boolean;
        if (!packed) {
            buffer_[offset_++] = flag ? 1 : 0;
            return {};
        }
        // Changes one bit and keeps its neighbours, which may belong to other members or elements.
        // With bit index 3 the mask is 0x08, so true turns 0x11 into 0x19 and false leaves it as
        // it is.
        auto const mask = static_cast<uint8_t>(1u << bit_index_);
        buffer_[offset_] = static_cast<uint8_t>(flag ? (buffer_[offset_] | mask) : (buffer_[offset_] & ~mask));
        if (++bit_index_ == 8) {
            bit_index_ = 0;
            ++offset_;
        }
        return {};
    }
    case PyxTypeId::kTime: {
        std::optional<OrvixSrv::Timespan> const span = timespan_of(value);
        if (!span) return not_convertible(path);
        int64_t const milliseconds = span->milliseconds();
        // The variable holds an unsigned 32-bit count of milliseconds, at most 4294967295 or about
        // 49 days. Longer and negative spans are refused, as the cast would quietly store a
        // different time.
        if (milliseconds < 0 || milliseconds > UINT32_MAX) return out_of_range(std::to_string(milliseconds));
        store_le(static_cast<uint64_t>(milliseconds), 4);
        return {};
    }
    case PyxTypeId::kDateAndTime: {
        std::optional<OrvixSrv::Timestamp> const time = timestamp_of(value);
        if (!time) return not_convertible(path);
        int64_t const seconds = time->seconds();
        // Seconds in 32 unsigned bits; the limits are tested before the cast for the same reason
        // as with kTime.
        if (seconds < 0 || seconds > UINT32_MAX) return out_of_range(std::to_string(seconds));
        store_le(static_cast<uint64_t>(seconds), 4);
        return {};
    }
    case PyxTypeId::kLTime: {
        std::optional<OrvixSrv::Timespan> const span = timespan_of(value);
        if (!span) return not_convertible(path);
        int64_t const nanoseconds = span->nanoseconds();
        // Just the sign needs a test: a signed 64-bit count that is not negative fits the unsigned
        // 8 bytes.
        if (nanoseconds < 0) return out_of_range(std::to_string(nanoseconds));
        store_le(static_cast<uint64_t>(nanoseconds), 8);
        return {};
    }
    case PyxTypeId::kLDateAndTime: {
        std::optional<OrvixSrv::Timestamp> const time = timestamp_of(value);
        if (!time) return not_convertible(path);
        int64_t const nanoseconds = time->nanoseconds();
        if (nanoseconds < 0) return out_of_range(std::to_string(nanoseconds));
        store_le(static_cast<uint64_t>(nanoseconds), 8);
        return {};
    }
    case PyxTypeId::kBigType:
        // write_value sends the Map and Struct kinds to write_struct itself, so this serves a
        // direct call. Depth 0 does no harm to the buffer, since members are written with depth 1.
        // A big type of another kind falls through to the failure.
        if (is_structured_kind(datatype.kind())) return write_struct(path, datatype, value, 0);
        [[fallthrough]];
    default:
        return writer_failure(OrvixSrv::HMI_PYX_E_INVALID_DATA, path,
                              "Unhandled PYX datatype " + std::to_string(id) + " for type " + datatype.name());
    }
}

}  // namespace OrvixPyx
