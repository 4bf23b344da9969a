/*
 * Turns a dynamically typed value into the bytes of one numeric controller type and puts them into
 * a write buffer. The integer encoders, apart from the unsigned 64-bit one, reduce the value to an
 * exact number, truncate it toward zero and test it against the type's range and then the borders;
 * the unsigned 64-bit one uses its getter directly. The real encoders have their own paths,
 * because NaN and infinities are legitimate values there. All checks run before store, the one
 * function that writes to the buffer, so a refusal leaves both the buffer and the offset
 * untouched.
 */
#include "number_converters.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>

#include "Helper/numbers.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;
using OrvixSrv::ValueType;

namespace {

constexpr char kNotANumber[] = "Value cannot be converted to the target type";
constexpr char kAnyNotANumber[] = "Value of type Any cannot be converted to the target type";

// A value as the exact number it stands for (a long double holds every 64-bit integer exactly).
struct Number {
    long double value = 0;
    // Decides how a refusal shows the number: a double goes through double_text, an integer is
    // printed with all its digits by integer_text.
    bool from_double = false;
};

// How strictly the text of an Any value is read. The two integer tests demand a whole integer of
// that width, so "1.5" fails them; Floating accepts an integer or a double. A String value is read
// as Floating whatever the caller asks for.
enum class TextTest { Integer32, Integer64, Floating };

// Reads the whole text as one T. The extraction skips leading blanks, but anything behind the
// number refuses it, even a blank: " 12" gives 12, while "12 " and "12a" give nothing.
template <typename T>
std::optional<T> read_whole(std::string_view text) {
    std::istringstream stream{std::string(text)};
    T value{};
    stream >> value;
    // Catches empty text, text that does not start with a number, and a number T cannot hold, such
    // as 3000000000 for int32_t.
    if (stream.fail()) return std::nullopt;
    // At the end of the text this read finds nothing and the end-of-file bit is set; a leftover
    // character is consumed instead, the bit stays clear and the text is refused.
    stream.get();
    if (!stream.eof()) return std::nullopt;
    return value;
}

std::optional<Number> parse_number(std::string_view text, TextTest test) {
    if (test == TextTest::Integer32) {
        if (auto const value = read_whole<int32_t>(text)) return Number{static_cast<long double>(*value), false};
        return std::nullopt;
    }
    if (test == TextTest::Integer64) {
        if (auto const value = read_whole<long long>(text)) return Number{static_cast<long double>(*value), false};
        return std::nullopt;
    }
    // The integer attempt comes first so that large integers keep every digit: 9007199254740993
    // read as a double would turn into 9007199254740992. A text such as "1.5" or "1e3" leaves
    // characters behind the integer and falls through to the double.
    if (auto const value = read_whole<long long>(text)) return Number{static_cast<long double>(*value), false};
    if (auto const value = read_whole<double>(text)) return Number{*value, true};
    return std::nullopt;
}

// The number a value stands for; a text that is none, a structure, Null and the like fail.
std::optional<Number> number_of(ConstValueRef value, TextTest test, std::string& message) {
    switch (value.type()) {
    case ValueType::Any: {
        std::optional<Number> number = parse_number(value.get_string(), test);
        if (!number) message = kAnyNotANumber;
        return number;
    }
    case ValueType::Bool: return Number{value.get_bool() ? 1.0L : 0.0L, false};
    case ValueType::Int: return Number{static_cast<long double>(value.get_int32()), false};
    case ValueType::Int64: return Number{static_cast<long double>(value.get_int64()), false};
    case ValueType::UInt64: return Number{static_cast<long double>(value.get_uint64()), false};
    case ValueType::UInt32: return Number{static_cast<long double>(value.get_uint32()), false};
    // NaN counts as a number here. The integer rows drop it later in integral_number, while
    // encode_real64 stores it.
    case ValueType::Double: return Number{static_cast<long double>(value.get_double()), true};
    // Unlike an Any, a String ignores the caller's test: the String "1.5" reaches an INT16 as 1.5
    // and is truncated to 1, whereas the Any "1.5" is refused.
    case ValueType::String: {
        std::optional<Number> number = parse_number(value.get_string(), TextTest::Floating);
        if (!number) message = kNotANumber;
        return number;
    }
    default: message = kNotANumber; return std::nullopt;
    }
}

// Negative numbers go through the signed type and the rest through the unsigned one, so both
// -9223372036854775808 and 18446744073709551615 print in full. Pass only numbers that came from an
// integer: a double beyond these ranges would make the cast undefined, which is why callers look
// at from_double first.
std::string integer_text(long double value) {
    if (value < 0) return std::to_string(static_cast<long long>(value));
    return std::to_string(static_cast<unsigned long long>(value));
}

// The stream's default format keeps six significant digits, so 3000000000.5 appears in a message
// as 3e+09.
std::string double_text(double value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

ExtensionResult refuse(std::string const& path, std::string const& text) {
    return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_INVALID_DATA, path) << text).to_result();
}

// Writes the lowest width bytes of bits, low byte first, or high byte first when swap is set. The
// buffer is never grown here, so the caller must have sized it. The sink is passed by value but
// holds references, so the caller's own offset advances.
ExtensionResult store(NumberSink sink, std::string const& path, uint64_t bits, std::size_t width, bool swap) {
    // The first comparison keeps the subtraction from wrapping when the offset already lies past
    // the end. With 4 bytes, offset 3 and width 2, only 1 byte is left and the write is refused.
    if (sink.offset > sink.buffer.size() || sink.buffer.size() - sink.offset < width) {
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_UNEXPECTED, path) << "Write buffer too small").to_result();
    }
    for (std::size_t i = 0; i < width; ++i) {
        // For width 2 and bits 0x1234, i = 0 yields 0x34, which lands at offset + 0 without swap
        // and at offset + 1 with it.
        std::size_t const at = swap ? width - 1 - i : i;
        sink.buffer[sink.offset + at] = static_cast<uint8_t>(bits >> (8 * i));
    }
    sink.offset += width;
    return {};
}

// The value through the signed 32-bit getter: truncated toward zero; a number the getter cannot hold fails
// with the getter's limit instead of reading as 0.
// The number of a value for an integer row: NaN and what is no number are refused.
std::optional<Number> integral_number(std::string const& path, ConstValueRef value, TextTest test,
                                      ExtensionResult& error) {
    std::string message;
    std::optional<Number> number = number_of(value, test, message);
    // NaN must stop here: the range comparisons in the callers are false for it, so it would reach
    // a cast to an integer, which is undefined for NaN.
    if (!number || std::isnan(number->value)) {
        // The message is still empty when the value was a number but NaN; in the other cases
        // number_of has filled it.
        error = refuse(path, message.empty() ? kNotANumber : message);
        return std::nullopt;
    }
    return number;
}

std::optional<int32_t> int32_of(std::string const& path, ConstValueRef value, TextTest test, ExtensionResult& error) {
    std::optional<Number> const number = integral_number(path, value, test, error);
    if (!number) return std::nullopt;
    // Truncating before the limits are tested accepts 2147483647.9 as 2147483647 and refuses
    // 2147483648. Infinities stay infinite through trunc and fail the same tests, so the final
    // cast is always in range.
    long double const truncated = std::trunc(number->value);
    std::string const shown =
        number->from_double ? double_text(static_cast<double>(number->value)) : integer_text(number->value);
    if (truncated > std::numeric_limits<int32_t>::max()) {
        error = refuse(path, "Value out of range: " + shown + " > 2147483647");
        return std::nullopt;
    }
    if (truncated < std::numeric_limits<int32_t>::min()) {
        error = refuse(path, "Value out of range: " + shown + " < -2147483648");
        return std::nullopt;
    }
    return static_cast<int32_t>(truncated);
}

// A missing text means there is no bound, but a text that parse_int32 rejects counts as 0, so an
// unreadable lower border shuts out negative values. The result is widened to 64 bits to be
// compared with the widened value.
std::optional<int64_t> bound_int32(std::optional<std::reference_wrapper<std::string const>> text) {
    if (!text) return std::nullopt;
    return OrvixSrv::Strings::parse_int32(text->get()).value_or(0);
}

std::optional<int64_t> bound_uint32(std::optional<std::reference_wrapper<std::string const>> text) {
    if (!text) return std::nullopt;
    return static_cast<int64_t>(OrvixSrv::Strings::read_uint64(text->get(), false).value_or(0));
}

// Only a text that strtod uses up to its last character counts: "1.5x" gives 0.0, not 1.5.
double bound_double(std::string const& text) {
    if (text.empty()) return 0.0;
    char* end = nullptr;
    double const value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() ? value : 0.0;
}

// Inclusive bounds of the attributes that carry them.
template <typename T, typename Read>
bool within(T value, PlcAttributes const& attributes, Read read) {
    if (attributes.empty()) return true;
    // The flag says that a border is set, but the reader may still return nothing for it, and then
    // this side does not limit the value. A NaN passes this test too.
    if (attributes.has_flags(PlcAttributeFlag::kLowerBorder)) {
        if (auto const lower = read(attributes.lower_border()); lower && value < *lower) return false;
    }
    if (!attributes.has_flags(PlcAttributeFlag::kUpperBorder)) return true;
    auto const upper = read(attributes.upper_border());
    // Written so that NaN passes: every comparison with it is false.
    return !upper || !(value > *upper);
}

struct IntegerRow {
    int64_t minimum;
    int64_t maximum;
    // In bytes. It must stay below 8, or the shift that builds the mask in encode_small would be
    // undefined.
    std::size_t width;
    bool is_signed;
};

// INT8 to UINT16 through the signed 32-bit getter.
ExtensionResult encode_small(std::string const& path, ConstValueRef value, NumberSink sink,
                             PlcAttributes const& attributes, IntegerRow row, bool swap) {
    ExtensionResult error;
    std::optional<int32_t> const v = int32_of(path, value, TextTest::Integer32, error);
    if (!v) return error;
    // A value meets two range checks with different texts: for INT8, 300 passes int32_of and is
    // refused here as 300 > 127, while 3000000000 is already refused there against the 32-bit
    // limit.
    if (*v < row.minimum) {
        return refuse(path, "Value out of range: " + std::to_string(*v) + " < " + std::to_string(row.minimum));
    }
    if (*v > row.maximum) {
        return refuse(path, "Value out of range: " + std::to_string(*v) + " > " + std::to_string(row.maximum));
    }
    // Removes the sign extension above the type's width: -2 as INT8 is 0xFFFFFFFFFFFFFFFE and
    // becomes 0xFE.
    uint64_t const mask = (uint64_t{1} << (8 * row.width)) - 1;
    // Inside the type's range the value is its own 8- or 16-bit value.
    bool const inside = row.is_signed ? within(static_cast<int64_t>(*v), attributes, bound_int32)
                                      : within(static_cast<int64_t>(*v), attributes, bound_uint32);
    if (!inside) return refuse(path, "Value out of range: " + std::to_string(*v));
    return store(sink, path, static_cast<uint64_t>(static_cast<int64_t>(*v)) & mask, row.width, swap);
}

}  // namespace

// The number must fit 32 bits: "3000000000" fails this test but passes the floating-point one.
bool text_is_integer(std::string_view text) { return read_whole<int32_t>(text).has_value(); }
bool text_is_floating_point(std::string_view text) { return read_whole<double>(text).has_value(); }

bool within_range_attributes(int32_t value, PlcAttributes const& attributes) {
    return within(static_cast<int64_t>(value), attributes, bound_int32);
}

bool within_unsigned_range_attributes(uint32_t value, PlcAttributes const& attributes) {
    // Widening to 64 bits keeps the upper half of the range positive, so 4294967295 is compared as
    // itself and not as -1.
    return within(static_cast<int64_t>(value), attributes, bound_uint32);
}

std::optional<double> real_value_of(ConstValueRef value) {
    switch (value.type()) {
    case ValueType::String: {
        std::string_view const text = value.get_string();
        // A String is accepted only in these three exact spellings. The String "1.5" yields
        // nothing here, although number_of would read it.
        if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
        if (text == "Infinity") return std::numeric_limits<double>::infinity();
        if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
        return std::nullopt;
    }
    case ValueType::Any: {
        if (auto const parsed = read_whole<double>(value.get_string())) return *parsed;
        // An Any whose text is no double becomes NaN instead of nothing, so a caller that must
        // tell the two apart has to test the text again, as encode_real32 does.
        return std::numeric_limits<double>::quiet_NaN();
    }
    case ValueType::Double: return value.get_double();
    case ValueType::Int: return static_cast<double>(value.get_int32());
    case ValueType::Int64: return static_cast<double>(value.get_int64());
    case ValueType::UInt64: return static_cast<double>(value.get_uint64());
    case ValueType::UInt32: return static_cast<double>(value.get_uint32());
    default: return std::nullopt;
    }
}

ExtensionResult encode_int8(std::string const& path, ConstValueRef value, NumberSink sink,
                            PlcAttributes const& attributes) {
    // A single byte has no byte order, hence the fixed false for swap.
    return encode_small(path, value, sink, attributes, {-128, 127, 1, true}, false);
}

ExtensionResult encode_uint8(std::string const& path, ConstValueRef value, NumberSink sink,
                             PlcAttributes const& attributes) {
    return encode_small(path, value, sink, attributes, {0, 255, 1, false}, false);
}

ExtensionResult encode_int16(std::string const& path, ConstValueRef value, NumberSink sink,
                             PlcAttributes const& attributes, bool swap) {
    return encode_small(path, value, sink, attributes, {-32768, 32767, 2, true}, swap);
}

ExtensionResult encode_uint16(std::string const& path, ConstValueRef value, NumberSink sink,
                              PlcAttributes const& attributes, bool swap) {
    return encode_small(path, value, sink, attributes, {0, 65535, 2, false}, swap);
}

ExtensionResult encode_int32(std::string const& path, ConstValueRef value, NumberSink sink,
                             PlcAttributes const& attributes, bool swap) {
    ExtensionResult error;
    // int32_of already enforces the full range of this type, so only the borders are left to
    // check.
    std::optional<int32_t> const v = int32_of(path, value, TextTest::Integer32, error);
    if (!v) return error;
    if (!within_range_attributes(*v, attributes)) return refuse(path, "value out of range: " + std::to_string(*v));
    return store(sink, path, static_cast<uint32_t>(*v), 4, swap);
}

ExtensionResult encode_int24(std::string const& path, ConstValueRef value, NumberSink sink,
                             PlcAttributes const& attributes) {
    ExtensionResult error;
    std::optional<int32_t> const v = int32_of(path, value, TextTest::Integer32, error);
    if (!v) return error;
    std::string const shown = std::to_string(*v);
    if (*v > 8388607) return refuse(path, "Signed 24-bit integer out of range: " + shown + " > 8388607");
    if (*v < -8388608) return refuse(path, "Signed 24-bit integer out of range: " + shown + " < -8388608");
    if (!within_range_attributes(*v, attributes)) return refuse(path, "Signed 24-bit integer out of range: " + shown);
    // The mask keeps the low three bytes of the two's complement: -2 becomes 0xFFFFFE and is
    // stored as FE FF FF.
    return store(sink, path, static_cast<uint32_t>(*v) & 0xFFFFFF, 3, false);
}

ExtensionResult encode_uint24(std::string const& path, ConstValueRef value, NumberSink sink,
                              PlcAttributes const& attributes) {
    ExtensionResult error;
    std::optional<int32_t> const v = int32_of(path, value, TextTest::Integer32, error);
    if (!v) return error;
    // A negative number wraps to a large one, so the single upper check refuses it as well: -1
    // becomes 4294967295, and that is the number the message shows.
    auto const u = static_cast<uint32_t>(*v);
    std::string const shown = std::to_string(u);
    if (u > 16777215) return refuse(path, "Unsigned 24-bit integer out of range: " + shown + " > 16777215");
    if (!within_unsigned_range_attributes(u, attributes)) {
        return refuse(path, "Unsigned 24-bit integer out of range: " + shown);
    }
    return store(sink, path, u, 3, false);
}

ExtensionResult encode_uint32(std::string const& path, ConstValueRef value, NumberSink sink,
                              PlcAttributes const& attributes, bool swap) {
    ExtensionResult error;
    // The signed 32-bit path cannot hold the upper half of this range, so the number is taken
    // directly. The Floating test also makes the Any "1.5" acceptable here, stored as 1, unlike in
    // the narrower rows.
    std::optional<Number> const number = integral_number(path, value, TextTest::Floating, error);
    if (!number) return error;
    auto const d = static_cast<double>(number->value);
    // The getter of this row reads a double, and its text is the double's.
    std::string const shown = double_text(d);
    long double const t = std::trunc(number->value);
    // The truncated number is tested, so -0.5 passes and is stored as 0, while -1 is refused.
    if (t < 0) return refuse(path, "Value out of range: " + shown + " < 0");
    if (t > 4294967295.0L) return refuse(path, "Value out of range: " + shown + " > 4294967295");
    auto const low = static_cast<uint32_t>(t);
    if (!within_unsigned_range_attributes(low, attributes)) {
        return refuse(path, "Value out of range: " + std::to_string(low));
    }
    return store(sink, path, low, 4, swap);
}

ExtensionResult encode_int64(std::string const& path, ConstValueRef value, NumberSink sink,
                             PlcAttributes const& attributes, bool swap) {
    ExtensionResult error;
    std::optional<Number> const number = integral_number(path, value, TextTest::Integer64, error);
    if (!number) return error;
    long double const t = std::trunc(number->value);
    std::string const shown =
        number->from_double ? double_text(static_cast<double>(number->value)) : integer_text(number->value);
    // Both limits are powers of two and therefore exact as floating-point numbers. The upper test
    // is >= because 2^63 is the first number too large; casting it to int64_t would be undefined.
    if (t >= 9223372036854775808.0L) return refuse(path, "Value out of range: " + shown + " > 9223372036854775807");
    if (t < -9223372036854775808.0L) return refuse(path, "Value out of range: " + shown + " < -9223372036854775808");
    auto const v = static_cast<int64_t>(t);
    auto read = [](std::optional<std::reference_wrapper<std::string const>> text) -> std::optional<int64_t> {
        if (!text) return std::nullopt;
        return OrvixSrv::Strings::to_int64(text->get());
    };
    if (!within(v, attributes, read)) return refuse(path, "Value out of range: " + std::to_string(v));
    return store(sink, path, static_cast<uint64_t>(v), 8, swap);
}

ExtensionResult encode_uint64(std::string const& path, ConstValueRef value, NumberSink sink,
                              PlcAttributes const& attributes, bool swap) {
    if (value.type() == ValueType::Any) {
        return refuse(path, "Conversion from type Any to unsigned 64-bit integer is currently not supported");
    }
    // Only a value that already has the type UInt64 is taken; even an Int holding 5 is refused.
    // The type's range needs no check then, only the borders do.
    if (value.type() != ValueType::UInt64) {
        return refuse(path, "Conversion to unsigned 64-bit integer is currently not supported for the given type");
    }
    uint64_t const v = value.get_uint64();
    auto read = [](std::optional<std::reference_wrapper<std::string const>> text) -> std::optional<uint64_t> {
        if (!text) return std::nullopt;
        return OrvixSrv::Strings::to_uint64(text->get());
    };
    if (!within(v, attributes, read)) {
        return refuse(path, "Unsigned 64-bit integer type out of range: " + std::to_string(v));
    }
    return store(sink, path, v, 8, swap);
}

ExtensionResult encode_real32(std::string const& path, ConstValueRef value, NumberSink sink, PlcAttributes const&,
                              bool swap) {
    std::optional<double> const d = real_value_of(value);
    if (!d) return refuse(path, "Expected number or one of the special floating-point values (e.g. NaN, Infinity)");
    // Refuses the Any texts that real_value_of turned into NaN, and those that fit a double but
    // not a float: the Any "1e300" is refused, whereas the Double 1e300 becomes infinity below.
    if (value.type() == ValueType::Any && !read_whole<float>(value.get_string())) {
        return refuse(path, "Value of type Any cannot be converted to 32-bit floating-point number");
    }
    float narrowed = 0;
    // Beyond the float range the nearest float is an infinity, from half a unit above FLT_MAX on.
    double const half_unit_above = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    // Casting a finite double beyond the float range is undefined in C++, so the rounding is done
    // by hand. Floats just below FLT_MAX are 2^104 apart, which makes half a unit 2^103: 1e39
    // becomes infinity, and a number between FLT_MAX and the threshold becomes FLT_MAX.
    if (std::isfinite(*d) && std::fabs(*d) >= half_unit_above) {
        narrowed = std::signbit(*d) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    } else if (std::isfinite(*d) && std::fabs(*d) > FLT_MAX) {
        narrowed = std::signbit(*d) ? -FLT_MAX : FLT_MAX;
    } else {
        // Also reached by NaN and the infinities, which the cast carries over.
        narrowed = static_cast<float>(*d);
    }
    uint32_t bits = 0;
    // Copies the bit pattern so that store can order its bytes like those of an integer: 1.0 is
    // 0x3F800000, stored as 00 00 80 3F.
    std::memcpy(&bits, &narrowed, sizeof bits);
    return store(sink, path, bits, 4, swap);
}

ExtensionResult encode_real64(std::string const& path, ConstValueRef value, NumberSink sink,
                              PlcAttributes const& attributes, bool swap) {
    std::string message;
    // Uses number_of, not real_value_of, so a Bool and a String such as "1.5" are accepted here.
    std::optional<Number> const number = number_of(value, TextTest::Floating, message);
    if (!number) return refuse(path, message);
    auto const v = static_cast<double>(number->value);
    auto read = [](std::optional<std::reference_wrapper<std::string const>> text) -> std::optional<double> {
        if (!text) return std::nullopt;
        return bound_double(text->get());
    };
    // NaN passes whatever the borders are, because within only refuses on a comparison that is
    // true.
    if (!within(v, attributes, read)) return refuse(path, "value out of range: " + double_text(v));
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return store(sink, path, bits, 8, swap);
}

}  // namespace OrvixPyx
