/*
 * Renders a value as text: scalars in full, containers and binary data as a bracketed summary with
 * their size, and events, messages and alarms by name alone. value_text prepares a stream with the
 * session's locale and the float format, then write_value picks the form by type. The option bits
 * choose hexadecimal integers and the notation and precision of doubles. Integers bypass the
 * stream's number formatting, so the locale reaches only doubles.
 */
#include "Helper/value_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <ios>
#include <sstream>
#include <string_view>
#include <utility>

#include "Helper/locale_cache.h"
#include "Helper/time_text.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv {

namespace {

constexpr std::string_view kNullText = "[NULL]";
constexpr std::string_view kTrueText = "true";
constexpr std::string_view kFalseText = "false";
constexpr std::string_view kHexPrefix = "0x";
constexpr std::string_view kArrayFrame = "[ARRAY: 0x";
constexpr std::string_view kNamedArrayFrame = "[NAMEDARRAY: 0x";
constexpr std::string_view kStructFrame = "[STRUCT: 0x";
constexpr std::string_view kElementsEnd = " ELEMENTS]";
constexpr std::string_view kBinaryFrame = "[BINARY: ";
constexpr std::string_view kBytesEnd = " BYTES]";
constexpr int kTwoDecimals = 2;
constexpr int kFourDecimals = 4;

// Integers are written with plain digits, never with the locale's digit grouping: hexadecimal numbers with
// group separators in them would be unreadable, and decimal ones are shown as the controller holds them.
template <class Integer>
void write_integer(std::ostream& out, Integer value, bool hex) {
    // Large enough for the longest results, 20 characters for a 64-bit decimal with its sign and
    // 16 for hexadecimal, so to_chars cannot run out of room and its error code needs no check.
    std::array<char, 24> digits{};
    std::to_chars_result result{};
    if (hex) {
        // Digits are lower case and not padded: 255 gives 0xff. A 32-bit -1 is widened with its
        // sign and gives 0x followed by sixteen f.
        out << kHexPrefix;
        // A negative number shows its 64-bit two's complement, as the controller's memory holds it.
        result = std::to_chars(digits.data(), digits.data() + digits.size(), static_cast<uint64_t>(value), 16);
    } else {
        result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    }
    // to_chars writes no terminating null, so the length comes from the end pointer it returns.
    out.write(digits.data(), result.ptr - digits.data());
}

// The element count as 16 hexadecimal digits, most significant first.
void write_container(std::ostream& out, std::string_view frame, uint64_t elements) {
    // Sixteen digits plus the null that snprintf adds. Three elements in a vector give "[ARRAY:
    // 0x0000000000000003 ELEMENTS]", whatever the hex option says.
    std::array<char, 17> digits{};
    std::snprintf(digits.data(), digits.size(), "%016llx", static_cast<unsigned long long>(elements));
    out << frame << digits.data() << kElementsEnd;
}

void set_float_format(std::ostream& out, uint32_t options) {
    // The floatfield mask clears the previous notation first; fixed and scientific set together
    // would select hexadecimal floats.
    out.setf((options & kValueTextScientific) != 0 ? std::ios_base::scientific : std::ios_base::fixed,
             std::ios_base::floatfield);
    // Two decimals win when both bits are set. With neither, the stream keeps its default
    // precision of 6, so 1.5 is written with six decimals.
    if ((options & kValueTextTwoDecimals) != 0) {
        out.precision(kTwoDecimals);
    } else if ((options & kValueTextFourDecimals) != 0) {
        out.precision(kFourDecimals);
    }
}

void write_value(std::ostream& out, ConstValueRef value, uint32_t options) {
    bool const hex = (options & kValueTextHex) != 0;
    switch (value.type()) {
    case ValueType::Null: out << kNullText; break;
    case ValueType::Bool: out << (value.get_bool() ? kTrueText : kFalseText); break;
    case ValueType::Int: write_integer(out, value.get_int32(), hex); break;
    case ValueType::Int64: write_integer(out, value.get_int64(), hex); break;
    case ValueType::UInt64: write_integer(out, value.get_uint64(), hex); break;
    case ValueType::UInt32: write_integer(out, value.get_uint32(), hex); break;
    // Written by the stream itself, so the decimal separator and digit grouping follow the imbued
    // locale.
    case ValueType::Double: out << value.get_double(); break;
    case ValueType::String:
    case ValueType::Any: out << value.get_string(); break;
    case ValueType::Vector: write_container(out, kArrayFrame, value.size()); break;
    case ValueType::Map: write_container(out, kNamedArrayFrame, value.size()); break;
    case ValueType::Struct: write_container(out, kStructFrame, value.size()); break;
    case ValueType::Binary:
        out << kBinaryFrame;
        // The byte count stays decimal even with the hex option: five bytes give "[BINARY: 5
        // BYTES]".
        write_integer(out, value.binary_view().size, false);
        out << kBytesEnd;
        break;
    case ValueType::DateTime: out << Time::timestamp_to_iso8601(value.get_timestamp().nanoseconds()); break;
    case ValueType::Timespan: out << Time::timespan_to_iso8601(value.get_timespan().nanoseconds()); break;
    case ValueType::Event: out << value.get_event().name(); break;
    case ValueType::Message: out << value.get_message().name(); break;
    case ValueType::Alarm: out << value.get_alarm().name(); break;
    }
}

}  // namespace

std::string value_text(Context const& context, ConstValueRef value, uint32_t options) {
    std::ostringstream out;
    try {
        out.imbue(locale_for(context.session().locale()));
    } catch (...) {
        // The text is still wanted; it is written in the default locale.
    }
    // Must come before write_value, because stream flags and precision affect only what is written
    // afterwards.
    set_float_format(out, options);
    write_value(out, value, options);
    return std::move(out).str();
}

// Sets no other option bit, so 3.14159 shows two decimals in fixed notation and integers stay
// decimal.
std::string value_display_text(Context const& context, ConstValueRef value) {
    return value_text(context, value, kValueTextTwoDecimals);
}

}  // namespace OrvixSrv
