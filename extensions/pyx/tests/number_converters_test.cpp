/*
 * Runs the number converters for PLC types against one table of inputs and expected bytes or
 * refusal texts. Each case names a target, which picks a converter from a map; the converter reads
 * a Value, checks it against the type's range and the border attributes, and writes at the sink's
 * offset. A stored number moves the offset on, while a refusal leaves buffer and offset untouched.
 * Not-a-number has its own test, since it cannot be compared by equality.
 */
#include "number_converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "pyx/pyx_result_codes.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::Value;
using OrvixSrv::ValueType;

using Converter =
    std::function<OrvixSrv::ExtensionResult(std::string const&, ConstValueRef, NumberSink, PlcAttributes const&, bool)>;

// Gives the converters one common signature so that a case can choose its converter by name. The
// 8-bit and 24-bit ones take no swap flag, so their lambdas accept it and drop it. The map is
// static and built on the first call, which keeps the returned reference valid.
std::map<std::string, Converter> const& converters() {
    static std::map<std::string, Converter> const table = {
        {"INT8", [](auto const& p, auto v, auto s, auto const& a, bool) { return encode_int8(p, v, s, a); }},
        {"UINT8", [](auto const& p, auto v, auto s, auto const& a, bool) { return encode_uint8(p, v, s, a); }},
        {"INT16", encode_int16},
        {"UINT16", encode_uint16},
        {"INT32", encode_int32},
        {"UINT32", encode_uint32},
        {"INT64", encode_int64},
        {"UINT64", encode_uint64},
        {"REAL", encode_real32},
        {"LREAL", encode_real64},
        {"INT24", [](auto const& p, auto v, auto s, auto const& a, bool) { return encode_int24(p, v, s, a); }},
        {"UINT24", [](auto const& p, auto v, auto s, auto const& a, bool) { return encode_uint24(p, v, s, a); }},
    };
    return table;
}

// Adds the pairs in the order given, and a name that occurs twice is passed on twice.
PlcAttributes attributes_of(std::vector<std::pair<std::string, std::string>> const& pairs) {
    PlcAttributes attributes;
    for (auto const& [name, value] : pairs) attributes.add(name, value);
    return attributes;
}

// Builds a text first and then changes only its type tag, so the converter meets type Any with
// text content behind it. Such a value can still convert: " 17" becomes 17, whereas "17x" is
// refused because of the character left over.
Value any_text(char const* text) {
    Value value(text);
    value.set_type(ValueType::Any);
    return value;
}

struct ConversionCase {
    std::string target;
    std::vector<std::pair<std::string, std::string>> attributes;
    Value value;
    // The bytes stored, or the text of the refusal (its name is the path).
    std::vector<uint8_t> bytes;
    // An empty refusal marks a case that must succeed, so a case fills either this or the bytes. A
    // number beyond the type's own range is reported together with the limit, as in "128 > 127";
    // one beyond a border attribute is reported alone, as in "101" for an UpperBorder of 100.
    std::string refusal;
    // Asks for the high byte first. 4660 is 0x1234 and is stored as 34 12 without the swap and as
    // 12 34 with it.
    bool swap = false;
};

// Fractions are cut towards zero before an integer is stored: 2.9 gives 2, and -0.5 gives 0 even
// for an unsigned target. The border "low" is no number and acts like 0, so -1 is refused and 0
// passes. UINT64 takes only a value that is already unsigned 64-bit, so a plain 5 is refused while
// 5ULL is stored.
TEST(NumberConverters, each_target_stores_its_bytes_or_refuses_with_its_text) {
    // The 24-bit targets test their range after a 32-bit conversion, which is why -1 for UINT24 is
    // reported as 4294967295. REAL has no such refusal for large numbers: 1e40 does not fit a
    // float and is stored as infinity, 00 00 80 7F.
    std::vector<ConversionCase> const cases = {
        {"INT8", {}, Value(-128), {0x80}, ""},
        {"INT8", {}, Value(127), {0x7F}, ""},
        {"INT8", {}, Value(128), {}, "Value out of range: 128 > 127"},
        {"INT8", {}, Value(-129), {}, "Value out of range: -129 < -128"},
        {"UINT8", {{"UpperBorder", "100"}}, Value(100), {100}, ""},
        {"UINT8", {{"UpperBorder", "100"}}, Value(101), {}, "Value out of range: 101"},
        {"UINT8", {}, Value(-1), {}, "Value out of range: -1 < 0"},
        {"INT16", {{"LowerBorder", "low"}}, Value(-1), {}, "Value out of range: -1"},
        {"INT16", {{"LowerBorder", "low"}}, Value(0), {0, 0}, ""},
        {"INT16", {}, Value(2.9), {2, 0}, ""},
        {"UINT16", {}, Value(4660), {0x34, 0x12}, ""},
        {"UINT16", {}, Value(4660), {0x12, 0x34}, "", true},
        {"UINT16", {}, Value(65536), {}, "Value out of range: 65536 > 65535"},
        {"INT32", {}, Value(-2), {0xFE, 0xFF, 0xFF, 0xFF}, ""},
        {"INT32", {{"LowerBorder", "0"}}, Value(-2), {}, "value out of range: -2"},
        // A number the 32-bit getter cannot hold is refused, not stored as 0.
        {"INT32", {}, Value(3000000000LL), {}, "Value out of range: 3000000000 > 2147483647"},
        {"INT32", {}, Value(-3e9), {}, "Value out of range: -3e+09 < -2147483648"},
        {"INT32", {}, Value("Auto"), {}, "Value cannot be converted to the target type"},
        {"INT32", {}, Value(), {}, "Value cannot be converted to the target type"},
        {"INT32", {}, Value("42"), {42, 0, 0, 0}, ""},
        {"INT32", {}, any_text(" 17"), {17, 0, 0, 0}, ""},
        {"INT32", {}, any_text("17x"), {}, "Value of type Any cannot be converted to the target type"},
        {"INT32", {}, Value(true), {1, 0, 0, 0}, ""},
        {"UINT32", {}, Value(4294967295LL), {0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"UINT32", {}, Value(4294967296LL), {}, "Value out of range: 4.29497e+09 > 4294967295"},
        {"UINT32", {}, Value(3.9), {3, 0, 0, 0}, ""},
        {"UINT32", {}, Value(-0.5), {0, 0, 0, 0}, ""},
        {"UINT32", {}, Value(-1), {}, "Value out of range: -1 < 0"},
        {"UINT32", {}, Value(0x01020304), {1, 2, 3, 4}, "", true},
        {"UINT32", {{"UpperBorder", "10"}}, Value(11), {}, "Value out of range: 11"},
        {"INT64", {}, Value(-1LL), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"INT64",
         {},
         Value(18446744073709551615ULL),
         {},
         "Value out of range: 18446744073709551615 > 9223372036854775807"},
        {"INT64", {{"UpperBorder", "5"}}, Value(6LL), {}, "Value out of range: 6"},
        {"UINT64",
         {},
         Value(5),
         {},
         "Conversion to unsigned 64-bit integer is currently not supported for the given type"},
        {"UINT64",
         {},
         any_text("5"),
         {},
         "Conversion from type Any to unsigned 64-bit integer is currently not supported"},
        {"UINT64", {}, Value(5ULL), {5, 0, 0, 0, 0, 0, 0, 0}, ""},
        {"UINT64", {{"UpperBorder", "4"}}, Value(5ULL), {}, "Unsigned 64-bit integer type out of range: 5"},
        {"REAL", {}, Value("Infinity"), {0, 0, 0x80, 0x7F}, ""},
        {"REAL", {}, Value("-Infinity"), {0, 0, 0x80, 0xFF}, ""},
        {"REAL", {}, Value(1e40), {0, 0, 0x80, 0x7F}, ""},
        {"REAL", {}, Value(1.5), {0, 0, 0xC0, 0x3F}, ""},
        {"REAL",
         {},
         Value("nan"),
         {},
         "Expected number or one of the special floating-point values (e.g. NaN, Infinity)"},
        {"REAL",
         {},
         Value(true),
         {},
         "Expected number or one of the special floating-point values (e.g. NaN, Infinity)"},
        {"REAL", {}, any_text("x"), {}, "Value of type Any cannot be converted to 32-bit floating-point number"},
        {"LREAL", {{"UpperBorder", "1.5"}}, Value(1.5), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, ""},
        {"LREAL", {{"UpperBorder", "1.5"}}, Value(1.6), {}, "value out of range: 1.6"},
        {"LREAL", {}, Value("text"), {}, "Value cannot be converted to the target type"},
        {"INT24", {}, Value(-8388608), {0, 0, 0x80}, ""},
        {"INT24", {}, Value(8388608), {}, "Signed 24-bit integer out of range: 8388608 > 8388607"},
        {"INT24", {}, Value(-8388609), {}, "Signed 24-bit integer out of range: -8388609 < -8388608"},
        {"UINT24", {}, Value(-1), {}, "Unsigned 24-bit integer out of range: 4294967295 > 16777215"},
        {"UINT24", {}, Value(16777215), {0xFF, 0xFF, 0xFF}, ""},
    };
    for (ConversionCase const& c : cases) {
        std::string shown;
        c.value.encode_json(shown);
        // Adds the target and the value as JSON to any failure message below, because the loop
        // itself gives no hint which case was running.
        SCOPED_TRACE(c.target + " " + shown);
        // Ten bytes leave room for the longest result, eight bytes from position 1, and the 0xAA
        // filling makes a stray write visible in the refusal check.
        std::vector<uint8_t> buffer(10, 0xAA);
        // Starting at 1 shows that the converter writes at the offset and not at the front of the
        // buffer.
        uint64_t offset = 1;
        OrvixSrv::ExtensionResult const result = converters().at(c.target)(
            "MAIN.x", c.value, NumberSink{buffer, offset}, attributes_of(c.attributes), c.swap);
        if (c.refusal.empty()) {
            // A failed assertion ends the whole test, so the cases after it do not run; the bytes
            // below would mean nothing without a stored value.
            ASSERT_FALSE(result.failed()) << result.text;
            // The offset must move by exactly the stored size, for example from 1 to 4 for a
            // 24-bit number, so that the next value can follow directly.
            EXPECT_EQ(offset, 1 + c.bytes.size());
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 1, buffer.begin() + 1 + c.bytes.size()), c.bytes);
        } else {
            EXPECT_EQ(result.code, OrvixSrv::HMI_PYX_E_INVALID_DATA);
            EXPECT_EQ(result.text, c.refusal + ". [MAIN.x]");
            EXPECT_EQ(offset, 1u);
            EXPECT_EQ(buffer, std::vector<uint8_t>(10, 0xAA));
        }
    }
}

// Only the spelling "NaN" is taken as text; the table above has "nan" refused.
TEST(NumberConverters, real_stores_a_quiet_nan_and_lreal_lets_nan_pass_its_borders) {
    std::vector<uint8_t> buffer(8, 0);
    uint64_t offset = 0;
    ASSERT_FALSE(encode_real32("p", Value("NaN"), NumberSink{buffer, offset}, {}, false).failed());
    float stored = 0;
    std::memcpy(&stored, buffer.data(), 4);
    // A NaN is unequal even to itself and has many bit patterns, so the test asks isnan instead of
    // comparing bytes.
    EXPECT_TRUE(std::isnan(stored));
    // The float moved the offset to 4, and eight more bytes from there would end at 12, beyond
    // this 8-byte buffer.
    offset = 0;
    // Ordered comparisons with NaN are false, so it counts as neither below 0 nor above 1.
    PlcAttributes const borders = attributes_of({{"LowerBorder", "0"}, {"UpperBorder", "1"}});
    EXPECT_FALSE(
        encode_real64("p", Value(std::numeric_limits<double>::quiet_NaN()), NumberSink{buffer, offset}, borders, false)
            .failed());
}

}  // namespace
}  // namespace OrvixPyx
