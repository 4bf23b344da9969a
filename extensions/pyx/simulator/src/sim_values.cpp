/*
 * Turns JSON values into the byte layout of a controller type and back. Both directions first
 * resolve the declared type, then choose by its kind; arrays and structures call the same function
 * again for every element or member, on the slice of bytes that belongs to it. Whole numbers pass
 * through a sign and a magnitude, so signed and unsigned 64-bit ranges share one range check.
 * Packed bits go through their own pair of helpers because they have no byte of their own. Nothing
 * is kept between calls: the code page and the lookups between paths and addresses come in with
 * the context.
 */
#include "sim_values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "Helper/encoding.h"
#include "Helper/iso8601.h"
#include "OrvixSrv/Views.h"

namespace PyxSim {

using OrvixSrv::ConstValueRef;
using OrvixSrv::Value;
using OrvixSrv::ValueRef;
using OrvixSrv::ValueType;

namespace {

// Bool and Double are left out on purpose: callers that accept those test for them separately.
bool is_integer_value(ConstValueRef value) {
    ValueType const type = value.type();
    return type == ValueType::Int || type == ValueType::Int64 || type == ValueType::UInt64 || type == ValueType::UInt32;
}

// A JSON number as a whole number: false for fractions, text and numbers beyond 64 bits.
bool whole_number(ConstValueRef value, bool& negative, uint64_t& magnitude) {
    // Sign and magnitude are returned apart because no single 64-bit type holds both -2^63 and
    // 2^64 - 1. Bool is refused here; encode_integer handles it before calling.
    ValueType const type = value.type();
    if (type == ValueType::UInt64 || type == ValueType::UInt32) {
        negative = false;
        magnitude = value.get_uint64();
        return true;
    }
    if (type == ValueType::Int || type == ValueType::Int64) {
        int64_t const number = value.get_int64();
        negative = number < 0;
        // Negating after the cast to unsigned keeps the lowest value defined: INT64_MIN gives
        // 2^63, where negating the signed number would overflow.
        magnitude = negative ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
        return true;
    }
    if (type == ValueType::Double) {
        double const number = value.get_double();
        // The bound is 2^64, the first double that no longer fits uint64_t; converting it or
        // anything larger would be undefined. NaN and the infinities are dropped first, and 2.5
        // fails because trunc gives 2.
        if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 18446744073709551616.0) {
            return false;
        }
        // -0.0 is not below zero, so it counts as a plain 0. A negative result therefore has a
        // magnitude of at least 1, which encode_integer relies on when it subtracts 1.
        negative = number < 0;
        magnitude = static_cast<uint64_t>(std::fabs(number));
        return true;
    }
    return false;
}

// Range check for an integer of `size` bytes. For one byte, unsigned takes 0 to 255; signed has
// the limit 128, so -128 passes by `<=` while +128 fails by `<`.
bool fits(bool negative, uint64_t magnitude, std::size_t size, bool is_signed) {
    unsigned const bits = static_cast<unsigned>(size * 8);
    // The width is tested before the shift, since shifting a 64-bit one by 64 is undefined; at 8
    // bytes every magnitude fits.
    if (!is_signed) return !negative && (bits >= 64 || magnitude < (uint64_t{1} << bits));
    uint64_t const limit = uint64_t{1} << (bits - 1);
    return negative ? magnitude <= limit : magnitude < limit;
}

// The width of the integer is the size of `out`, so the caller must cut the span to the type
// first. `type` supplies the subrange and the name in error texts; for an enumeration it is the
// enumeration, not its base. Nothing is written unless every check passes.
bool encode_integer(ConstValueRef value, std::span<uint8_t> out, bool is_signed, Type const& type, std::string& error) {
    bool negative = false;
    uint64_t magnitude = 0;
    // A bool is taken as 1 or 0 for any integer type; whole_number would refuse it.
    if (value.type() == ValueType::Bool) {
        magnitude = value.get_bool() ? 1 : 0;
    } else if (!whole_number(value, negative, magnitude)) {
        error = "a whole number is needed for type '" + type.name + "'";
        return false;
    }
    if (!fits(negative, magnitude, out.size(), is_signed)) {
        error = "the value does not fit type '" + type.name + "'";
        return false;
    }
    // Negating magnitude - 1 and then taking one more off reaches INT64_MIN without overflow: for
    // 2^63 it computes -(2^63 - 1) - 1.
    int64_t const number = negative ? -static_cast<int64_t>(magnitude - 1) - 1 : static_cast<int64_t>(magnitude);
    // Both ends of the subrange belong to it. This comes on top of the width check: with a
    // subrange of 0 to 100 in one byte, 100 passes and 101 fails although it fits the byte.
    if (type.subrange && (number < type.subrange->first || number > type.subrange->second)) {
        error = "the value is outside the range of type '" + type.name + "'";
        return false;
    }
    // A negative number is stored as the low bytes of its two's complement: -2 in two bytes
    // becomes FE FF.
    write_le(out.data(), out.size(), negative ? static_cast<uint64_t>(number) : magnitude);
    return true;
}

// Picks the narrowest of int and long long, so a small number has the same JSON type whether it
// came from a 1-byte or an 8-byte variable.
Value integer_value(int64_t number) {
    if (number >= INT32_MIN && number <= INT32_MAX) return Value(static_cast<int>(number));
    return Value(static_cast<long long>(number));
}

// As integer_value, with a third step for numbers above INT64_MAX: 7 becomes an int, 3000000000 a
// long long and 2^63 an unsigned long long.
Value unsigned_value(uint64_t number) {
    if (number <= INT32_MAX) return Value(static_cast<int>(number));
    if (number <= INT64_MAX) return Value(static_cast<long long>(number));
    return Value(static_cast<unsigned long long>(number));
}

// Extends the sign of a number shorter than 8 bytes by flipping its sign bit and subtracting that
// bit's weight. One byte 0xFE: 254 ^ 128 = 126, and 126 - 128 = -2. A positive 5 becomes 133 and
// then 5 again.
int64_t signed_from(uint8_t const* bytes, std::size_t size) {
    uint64_t const raw = read_le(bytes, size);
    unsigned const bits = static_cast<unsigned>(size * 8);
    if (bits >= 64) return static_cast<int64_t>(raw);
    uint64_t const sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((raw ^ sign) - sign);
}

// A time given as ISO 8601 text: a duration for TIME-like types, a date-time for DATE_AND_TIME-like ones.
bool time_from_text(Type const& type, ConstValueRef value, Value& number, std::string& error) {
    char const* const text = value.get_string();
    int64_t nanoseconds = 0;
    // The codec alone decides which form of text is accepted, so a duration text is not tried for
    // a date type, nor the other way round.
    bool const read = type.codec == Codec::Duration ? OrvixSrv::Time::parse_iso8601_duration(text, nanoseconds)
                                                    : OrvixSrv::Time::parse_iso8601(text, nanoseconds);
    if (!read) {
        error = "'" + std::string(text) + "' is no time for type '" + type.name + "'";
        return false;
    }
    // Nanoseconds are divided by the length of one unit, and the rest is cut off toward zero. With
    // 1000 units per second a unit is 1000000 ns, so "PT1.5S" gives 1500. The result is not yet
    // checked against the type's width; encode_integer does that afterwards.
    number = Value(static_cast<long long>(nanoseconds / (1000000000 / type.units_per_second)));
    return true;
}

// A text longer than string_length is cut without an error. For wide strings that length counts
// UTF-16 units, for others bytes after conversion to the code page.
bool encode_string(Type const& type, ConstValueRef value, std::span<uint8_t> out, uint32_t code_page,
                   std::string& error) {
    if (value.type() != ValueType::String) {
        error = "a text is needed for type '" + type.name + "'";
        return false;
    }
    // The whole field is cleared first, so nothing of a longer earlier text remains behind a
    // shorter new one.
    std::fill(out.begin(), out.end(), 0);
    if (type.kind == TypeKind::WString) {
        std::u16string const wide = OrvixSrv::Encoding::to_wide(value.get_string());
        std::size_t const units = std::min<std::size_t>(wide.size(), type.string_length);
        for (std::size_t i = 0; i < units; ++i) write_le(out.data() + 2 * i, 2, wide[i]);
        return true;
    }
    // Any code page other than 65001 is treated as 1252; decode_string makes the same choice,
    // which keeps the two directions matched.
    std::string const bytes =
        code_page == 65001 ? std::string(value.get_string()) : OrvixSrv::Encoding::utf8_to_cp1252(value.get_string());
    std::memcpy(out.data(), bytes.data(), std::min<std::size_t>(bytes.size(), type.string_length));
    return true;
}

// Reading stops at the first zero, at string_length or at the end of the bytes, whichever comes
// first, so a field filled without a terminator is still read within its bounds.
Value decode_string(Type const& type, std::span<uint8_t const> bytes, uint32_t code_page) {
    if (type.kind == TypeKind::WString) {
        std::u16string wide;
        // `i` counts bytes and i / 2 units; the test on i + 1 keeps a lone last byte from being
        // read as half a unit.
        for (std::size_t i = 0; i + 1 < bytes.size() && i / 2 < type.string_length; i += 2) {
            char16_t const unit = static_cast<char16_t>(read_le(bytes.data() + i, 2));
            if (unit == 0) break;
            wide.push_back(unit);
        }
        return Value(std::string_view(OrvixSrv::Encoding::to_utf8(wide)));
    }
    std::size_t length = 0;
    while (length < bytes.size() && length < type.string_length && bytes[length] != 0) ++length;
    std::string_view const raw(reinterpret_cast<char const*>(bytes.data()), length);
    return Value(std::string_view(code_page == 65001 ? std::string(raw) : OrvixSrv::Encoding::cp1252_to_utf8(raw)));
}

// The elements of an array value in row-major order: a flat list, or lists nested as deep as the dimensions.
void flatten(ConstValueRef value, std::size_t depth, std::vector<ConstValueRef>& out) {
    for (ConstValueRef element : value.get_vector()) {
        // Only as many levels are opened as the array has dimensions. For two dimensions
        // [[1,2],[3,4]] gives 1, 2, 3, 4, and a list found at the last level stays whole, because
        // it is the value of an element that is itself an array.
        if (depth > 1 && element.type() == ValueType::Vector) {
            flatten(element, depth - 1, out);
        } else {
            out.push_back(element);
        }
    }
}

// A BIT value into one bit of `byte`, through the byte a BIT variable of its own would hold.
bool encode_bit(Type const& type, ConstValueRef value, uint8_t& byte, uint32_t bit, CodecContext const& context,
                std::string& error) {
    // The value is encoded into a separate byte, so a refused value leaves `byte` and its
    // neighbouring bits untouched.
    uint8_t single = static_cast<uint8_t>((byte >> bit) & 1u);
    if (!encode_value(type, value, std::span<uint8_t>(&single, 1), context, error)) return false;
    // Sets or clears just the one bit: 0b0101 with bit 1 set becomes 0b0111.
    byte = static_cast<uint8_t>(single != 0 ? byte | (1u << bit) : byte & ~(1u << bit));
    return true;
}

Value decode_bit(uint8_t byte, uint32_t bit) { return Value(((byte >> bit) & 1u) != 0); }

// The first match wins and null means no such member. The pointer goes into type.members, so it
// holds only as long as that type is alive and its list unchanged.
Member const* find_member(Type const& type, std::string_view name) {
    for (Member const& member : type.members) {
        if (equal_ignoring_case(member.name, name)) return &member;
    }
    return nullptr;
}

}  // namespace

// Doubles are refused even when whole; text must be digits from its first character to its last.
std::optional<uint64_t> unsigned_from_json(ConstValueRef value) {
    if (value.type() == ValueType::Int || value.type() == ValueType::Int64) {
        if (value.get_int64() < 0) return std::nullopt;
        return static_cast<uint64_t>(value.get_int64());
    }
    if (value.type() == ValueType::UInt64 || value.type() == ValueType::UInt32) return value.get_uint64();
    if (value.type() != ValueType::String) return std::nullopt;
    std::string const text = value.get_string();
    bool const hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char const* const digits = text.c_str() + (hex ? 2 : 0);
    // strtoull itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so these are ruled out before the call.
    if (*digits == '\0' || *digits == '-' || *digits == '+' || std::isspace(static_cast<unsigned char>(*digits))) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    uint64_t const number = std::strtoull(digits, &end, hex ? 16 : 10);
    // errno, cleared above, reports a number beyond 64 bits; the end pointer catches trailing
    // characters, as in "12ab", and a bare "0x", where parsing stops at the x.
    if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
    return number;
}

// Bytes past the eighth are ignored. Assembling by shifts makes the result independent of the
// host's byte order: 34 12 reads as 0x1234.
uint64_t read_le(uint8_t const* bytes, std::size_t size) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < size && i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

// A field wider than 8 bytes gets zeros above the value; shifting by 64 or more would be
// undefined.
void write_le(uint8_t* bytes, std::size_t size, uint64_t value) {
    for (std::size_t i = 0; i < size; ++i) bytes[i] = i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0;
}

// Writes in place and stops at the first value refused, so after a false return `out` may already
// hold earlier elements or members. A caller that needs all or nothing has to encode into a copy.
bool encode_value(Type const& declared, ConstValueRef value, std::span<uint8_t> out, CodecContext const& context,
                  std::string& error) {
    Type const& type = declared.resolved();
    if (out.size() < type.size) {
        error = "no room for type '" + type.name + "'";
        return false;
    }
    // Cutting to the exact size matters: encode_integer takes its width from the span and
    // encode_string clears all of it, so a longer span would change both.
    out = out.subspan(0, type.size);
    switch (type.kind) {
    case TypeKind::Base:
    case TypeKind::Enum: {
        // A name is looked up without regard to case and its number encoded as the enumeration's
        // target type. A value given as a number skips this lookup and is held only to the checks
        // of encode_integer.
        if (type.kind == TypeKind::Enum && value.type() == ValueType::String) {
            for (EnumValue const& entry : type.enum_values) {
                if (equal_ignoring_case(entry.name, value.get_string())) {
                    Value const number = integer_value(entry.value);
                    return encode_value(*type.target, number, out, context, error);
                }
            }
            error = "'" + std::string(value.get_string()) + "' is no value of '" + type.name + "'";
            return false;
        }
        Type const& base = type.kind == TypeKind::Enum ? type.target->resolved() : type;
        switch (base.codec) {
        case Codec::Bool:
            if (value.type() != ValueType::Bool && !is_integer_value(value)) {
                error = "a bool is needed for type '" + type.name + "'";
                return false;
            }
            // Any nonzero integer is stored as 1, so the byte holds nothing but 0 or 1.
            out[0] = value.type() == ValueType::Bool ? (value.get_bool() ? 1 : 0) : (value.get_int64() != 0 ? 1 : 0);
            return true;
        case Codec::Signed: return encode_integer(value, out, true, type, error);
        case Codec::Unsigned: return encode_integer(value, out, false, type, error);
        case Codec::Real32:
        case Codec::Real64: {
            ValueType const kind = value.type();
            if (kind != ValueType::Double && !is_integer_value(value)) {
                error = "a number is needed for type '" + type.name + "'";
                return false;
            }
            // UInt64 has its own branch because its upper half lies outside the range of int64_t.
            double const number = kind == ValueType::Double   ? value.get_double()
                                  : kind == ValueType::UInt64 ? static_cast<double>(value.get_uint64())
                                                              : static_cast<double>(value.get_int64());
            if (base.codec == Codec::Real32) {
                float const single = static_cast<float>(number);
                uint32_t bits = 0;
                // The bits are copied into an integer first so that write_le can put them out
                // little-endian on any host.
                std::memcpy(&bits, &single, 4);
                write_le(out.data(), 4, bits);
            } else {
                uint64_t bits = 0;
                std::memcpy(&bits, &number, 8);
                write_le(out.data(), 8, bits);
            }
            return true;
        }
        case Codec::Duration:
        case Codec::DateTime: {
            if (value.type() == ValueType::String) {
                Value number;
                if (!time_from_text(base, value, number, error)) return false;
                // Durations and 8-byte date-times are signed, 4-byte date-times unsigned, which
                // lets those run past 2^31 - 1 seconds but refuses moments before 1970.
                // decode_value must keep to the same rule. `base` gives the units for the text,
                // `type` the name and subrange.
                return encode_integer(number, out, base.codec == Codec::Duration || base.size == 8, type, error);
            }
            return encode_integer(value, out, base.codec == Codec::Duration || base.size == 8, type, error);
        }
        case Codec::None: break;
        }
        error = "type '" + type.name + "' takes no value";
        return false;
    }
    case TypeKind::String:
    case TypeKind::WString: return encode_string(type, value, out, context.code_page, error);
    case TypeKind::Array: {
        if (value.type() != ValueType::Vector) {
            error = "a list is needed for type '" + type.name + "'";
            return false;
        }
        std::vector<ConstValueRef> elements;
        flatten(value, type.dimensions.size(), elements);
        uint32_t const element_size = type.target->size;
        // The product is formed in 64 bits, so large dimensions do not wrap in 32. Fewer elements
        // than this are accepted and the remaining places keep their bytes.
        uint64_t const count =
            std::accumulate(type.dimensions.begin(), type.dimensions.end(), uint64_t{1},
                            [](uint64_t product, Dimension const& d) { return product * d.count(); });
        if (elements.size() > count) {
            error = "too many elements for type '" + type.name + "'";
            return false;
        }
        if (type.is_bit_array()) {
            for (std::size_t i = 0; i < elements.size(); ++i) {
                // Bits are packed from the lowest upward: element 10 goes to byte 1, bit 2.
                if (!encode_bit(*type.target, elements[i], out[i / 8], i % 8, context, error)) return false;
            }
            return true;
        }
        for (std::size_t i = 0; i < elements.size(); ++i) {
            if (!encode_value(*type.target, elements[i], out.subspan(i * element_size, element_size), context, error)) {
                return false;
            }
        }
        return true;
    }
    case TypeKind::Struct:
    case TypeKind::Union:
    case TypeKind::FunctionBlock: {
        if (value.type() != ValueType::Map && value.type() != ValueType::Struct) {
            error = "an object is needed for type '" + type.name + "'";
            return false;
        }
        // Members are written in the order the object gives them. In a union they share bytes, so
        // a later entry overwrites an earlier one.
        for (auto const& [name, member_value] : value.get_object().entries()) {
            Member const* const member = find_member(type, name);
            if (member == nullptr) {
                error = "type '" + type.name + "' has no member '" + std::string(name) + "'";
                return false;
            }
            if (member->bit >= 0) {
                // A bit member shares its byte with others, so it is merged in rather than encoded
                // over the whole byte.
                if (!encode_bit(*member->type, member_value, out[member->offset], static_cast<uint32_t>(member->bit),
                                context, error)) {
                    return false;
                }
            } else if (!encode_value(*member->type, member_value, out.subspan(member->offset, member->type->size),
                                     context, error)) {
                return false;
            }
        }
        return true;
    }
    case TypeKind::Pointer:
    case TypeKind::Reference: {
        uint64_t address = 0;
        // Text is looked up as a path and fails if the context has no lookup. Null stores address
        // 0, which points nowhere, and a whole number that is not negative is stored as the
        // address itself.
        if (value.type() == ValueType::String) {
            std::optional<uint64_t> const found =
                context.address_of ? context.address_of(value.get_string()) : std::nullopt;
            if (!found) {
                error = "no variable '" + std::string(value.get_string()) + "' to point at";
                return false;
            }
            address = *found;
        } else if (value.type() != ValueType::Null) {
            bool negative = false;
            if (!whole_number(value, negative, address) || negative) {
                error = "a variable's path is needed for type '" + type.name + "'";
                return false;
            }
        }
        write_le(out.data(), 8, address);
        return true;
    }
    case TypeKind::Alias: break;
    }
    error = "type '" + type.name + "' takes no value";
    return false;
}

// The counterpart of encode_value, without an error text: bytes too short for the type, or a type
// without a value, give an empty Value. An enumeration comes back as its number, not its name.
Value decode_value(Type const& declared, std::span<uint8_t const> bytes, CodecContext const& context) {
    Type const& type = declared.resolved();
    if (bytes.size() < type.size) return Value();
    switch (type.kind) {
    case TypeKind::Base:
    case TypeKind::Enum: {
        Type const& base = type.kind == TypeKind::Enum ? type.target->resolved() : type;
        switch (base.codec) {
        case Codec::Bool: return Value(bytes[0] != 0);
        case Codec::Signed: return integer_value(signed_from(bytes.data(), base.size));
        case Codec::Unsigned: return unsigned_value(read_le(bytes.data(), base.size));
        case Codec::Real32: {
            uint32_t const bits = static_cast<uint32_t>(read_le(bytes.data(), 4));
            float single = 0;
            std::memcpy(&single, &bits, 4);
            return Value(static_cast<double>(single));
        }
        case Codec::Real64: {
            uint64_t const bits = read_le(bytes.data(), 8);
            double number = 0;
            std::memcpy(&number, &bits, 8);
            return Value(number);
        }
        case Codec::Duration:
        case Codec::DateTime:
            // Signedness has to match the encoder: a 4-byte date-time of 3000000000 seconds stays
            // positive here, while a 4-byte duration with its top bit set is negative.
            if (base.size == 8) return integer_value(signed_from(bytes.data(), 8));
            return base.codec == Codec::Duration ? integer_value(signed_from(bytes.data(), 4))
                                                 : unsigned_value(read_le(bytes.data(), 4));
        case Codec::None: break;
        }
        return Value();
    }
    case TypeKind::String:
    case TypeKind::WString: return decode_string(type, bytes.subspan(0, type.size), context.code_page);
    case TypeKind::Array: {
        // Nested lists for several dimensions, the last dimension innermost.
        uint32_t const element_size = type.target->size;
        // `index` is shared by all levels and moves on only at the innermost one, so it runs
        // through the elements in storage order. For 2 by 3, the first inner list takes elements 0
        // to 2 and the second 3 to 5. The lambda needs a std::function with a name in order to
        // call itself.
        std::function<Value(std::size_t, std::size_t&)> level = [&](std::size_t dimension, std::size_t& index) {
            Value list;
            OrvixSrv::VectorView const view = ValueRef(list).ensure_vector();
            for (uint32_t i = 0; i < type.dimensions[dimension].count(); ++i) {
                if (dimension + 1 < type.dimensions.size()) {
                    view << level(dimension + 1, index);
                } else if (type.is_bit_array()) {
                    view << decode_bit(bytes[index / 8], index % 8);
                    ++index;
                } else {
                    view << decode_value(*type.target, bytes.subspan(index * element_size, element_size), context);
                    ++index;
                }
            }
            return list;
        };
        std::size_t index = 0;
        return level(0, index);
    }
    case TypeKind::Struct:
    case TypeKind::Union:
    case TypeKind::FunctionBlock: {
        Value object;
        OrvixSrv::ObjectView const view = ValueRef(object).ensure_object();
        // Every member is decoded, so each member of a union shows its own reading of the same
        // bytes.
        for (Member const& member : type.members) {
            view.insert_or_update(
                member.name,
                member.bit >= 0 ? decode_bit(bytes[member.offset], static_cast<uint32_t>(member.bit))
                                : decode_value(*member.type, bytes.subspan(member.offset, member.type->size), context));
        }
        return object;
    }
    case TypeKind::Pointer:
    case TypeKind::Reference: {
        uint64_t const address = read_le(bytes.data(), 8);
        // Address 0 is tested before the lookup, so a pointer to nothing is never shown as a path.
        if (address == 0) return Value();
        if (context.path_at) {
            if (std::optional<std::string> const path = context.path_at(address)) return Value(std::string_view(*path));
        }
        // An address at which no variable is found is given as a number, which encode_value
        // accepts again for a pointer.
        return unsigned_value(address);
    }
    case TypeKind::Alias: break;
    }
    return Value();
}

}  // namespace PyxSim
