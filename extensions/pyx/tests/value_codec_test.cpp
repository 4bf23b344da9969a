/*
 * Checks how values become the bytes of a runtime's types and how the bytes become values again.
 * Most tests are tables: a row names a type cached in CodecRuntime, write_case runs it through a
 * ValueWriter, and a ValueReader takes the bytes back where the row allows it. Refused rows
 * compare code and text, including the path of the member that failed. Further tests cover
 * conversions, UTF-8, partial writes of structures, hidden symbols, blobs, buffer sizes and the
 * decoding of bare base values. The tables build a new runtime for each row or only read from a
 * shared one, so their rows do not depend on each other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Helper/json_text.h"
#include "OrvixSrv/Time.h"
#include "pyx/pyx_result_codes.h"
#include "symbol_fixture.h"
#include "value_reader.h"
#include "value_writer.h"

namespace OrvixPyx {
namespace {

using OrvixSrv::Value;
using Testing::array_type;
using Testing::base_type;
using Testing::cache_type;
using Testing::member;
using Testing::struct_type;

// The sample runtime and the types the value cases need besides it.
struct CodecRuntime : Testing::SampleRuntime {
    // The sample runtime is complete when this body runs, since a base class is built first; the
    // types here are added to its cache and can refer to the types already in it.
    CodecRuntime() {
        RuntimeConfig& r = *runtime;
        // Each pair is the lower bound and the number of elements, not the upper bound: {1, 3} is
        // 1..3. Three elements of two bytes give the size of 6.
        cache_type(r, array_type("ARRAY [1..3] OF INT", {{1, 3}}, "INT", 6, 2));
        cache_type(r, array_type("ARRAY [0..1,0..2] OF BYTE", {{0, 2}, {0, 3}}, "BYTE", 6, 17));
        // Ten bits are packed into two bytes. The flag has to be set by hand, as array_type is not
        // told that the elements are single bits.
        DatatypeData bits = array_type("ARRAY [0..9] OF BIT", {{0, 10}}, "BIT", 2, 33);
        bits.flags = DatatypeFlag::kBitArray;
        cache_type(r, bits);
        cache_type(r, array_type("ARRAY [0..15] OF BYTE", {{0, 16}}, "BYTE", 16, 17));
        // For the BIT members offset and size count bits, for c they count bytes: a is bit 0, b is
        // bit 1, and c is the whole second byte.
        cache_type(r, struct_type("ST_Bits", 2,
                                  {member("a", "BIT", 0, 1), member("b", "BIT", 1, 1), member("c", "BYTE", 1, 1)}));
        // b lies before a in memory, the reverse of their alphabetical order, so a codec that went
        // by name order instead of by offset would swap the two numbers.
        cache_type(r, struct_type("ST_Order", 4, {member("b", "INT", 0, 2), member("a", "INT", 2, 2)}));
        // The pointer fills the first eight bytes and n follows at 8. A write that leaves p out
        // would put something over an address.
        cache_type(r,
                   struct_type("ST_WithPointer", 10, {member("p", "POINTER TO INT", 0, 8), member("n", "INT", 8, 2)}));
        // Both members start at offset 0 and share the byte, so a write has to check that the two
        // values agree.
        DatatypeData flag_union = struct_type("U_BoolByte", 1, {member("b", "BOOL", 0, 1), member("x", "BYTE", 0, 1)});
        flag_union.flags = DatatypeFlag::kUnion;
        cache_type(r, flag_union);
        DatatypeData real_union =
            struct_type("U_RealDword", 4, {member("f", "REAL", 0, 4), member("d", "DWORD", 0, 4)});
        real_union.flags = DatatypeFlag::kUnion;
        cache_type(r, real_union);
        // The member has the size of the structure itself, so the space never runs out on the way
        // down and only a limit on the depth ends the descent.
        cache_type(r, struct_type("ST_Loop", 4, {member("inner", "ST_Loop", 0, 4)}));
        // Declared with two bytes, fewer than a value of its data type takes, so the size check
        // has to catch it before four bytes are written.
        cache_type(r, base_type("DINT_SHORT", 2, 2, 3));
    }

    // Gives null for a name that is not cached; the table test asserts on that before it uses the
    // type.
    DatatypePtr type(std::string const& name) { return runtime->datatypes.find_locked(name); }
};

// Keeps the order of the pairs. An attribute that is only a mark is given with an empty value.
PlcAttributes codec_attributes(std::vector<std::pair<std::string, std::string>> const& pairs) {
    PlcAttributes attributes;
    for (auto const& [name, value] : pairs) attributes.add(name, value);
    return attributes;
}

// Values are compared through their JSON text where the expected side is a text too, and the same
// text labels the rows in a failure message.
std::string json_of(OrvixSrv::ConstValueRef value) {
    std::string text;
    value.encode_json(text);
    return text;
}

Value json(std::string const& text) { return OrvixSrv::Json::parse(text); }

// A row goes one way when its two directions do not mirror each other, for instance when a write
// is refused or drops something.
enum class Way { Both, Write, Read };

// One row of the main table. The fields after bytes have defaults, so a plain row gives just type,
// attributes, value and bytes.
struct CodecCase {
    std::string type;
    std::vector<std::pair<std::string, std::string>> attributes;
    Value value;
    // The expected result of the write and, in the same row, the input of the read. Left empty
    // when the write is refused.
    std::vector<uint8_t> bytes;
    // A refused write: its code and text (the name is the path, MAIN.x, or a member path).
    uint32_t code = 0;
    // The text without its path. It must not be empty when code is set, since the test looks at
    // its last character.
    std::string text{};
    Way way = Way::Both;
    // What the bytes read back as, when it is not the value.
    std::optional<std::string> read_json = std::nullopt;
};

// The one way the table tests call the writer: always as MAIN.x, so the expected paths begin with
// that name.
OrvixSrv::ExtensionResult write_case(CodecRuntime& codec, CodecCase const& c, std::vector<uint8_t>& buffer,
                                     bool read_before_write = false) {
    ValueWriter writer(read_before_write, codec.runtime, &codec.state);
    // The flag also picks the size rule. With read_before_write the buffer already holds the old
    // bytes and its length must match the type; otherwise the writer sizes the buffer itself.
    return writer.write_symbol_value("MAIN.x", codec.type(c.type), c.value, buffer, 0, codec_attributes(c.attributes),
                                     0, read_before_write ? static_cast<int64_t>(buffer.size()) : kGrowBuffer);
}

TEST(ValueCodec, values_and_bytes_of_every_type_both_ways) {
    // A Timespan counts nanoseconds, so this is 1500 ms. TIME stores milliseconds: 1500 is 0x05DC,
    // lowest byte first DC 05.
    Value const time_value(OrvixSrv::Timespan(1500 * 1000000LL));
    // One day after the start of 1970: 86400 seconds are 0x15180, stored as 80 51 01 00.
    Value const date_value(OrvixSrv::Timestamp::from_milliseconds(86400 * 1000LL));
    // 2143289344 is 0x7FC00000, the bit pattern of a NaN in a REAL, so the two members of the
    // union describe the same four bytes.
    Value const nan_union = json(R"({"f":"NaN","d":2143289344})");
    // A structure that contains itself, given as deep as a client likes.
    std::string deep = "{}";
    // Each turn wraps the text once more, which gives 70 levels.
    for (int i = 0; i < 70; ++i) deep = R"({"inner":)" + deep + "}";
    // Some rules the rows fix: 4660 is 0x1234, stored as 34 12 and with the swap attribute as 12
    // 34. A text needs room for its zero, so eleven characters in STRING(10) count as 12 bytes and
    // are refused, and six bytes without a zero read as an empty text. Surplus array elements are
    // ignored, missing ones refused. In a union a BOOL agrees with a nonzero byte, so true beside
    // 2 stores 2.
    std::vector<CodecCase> const cases = {
        {"BOOL", {}, Value(true), {1}},
        {"SINT", {}, Value(-2), {0xFE}},
        {"INT", {}, Value(-2), {0xFE, 0xFF}},
        {"WORD", {{"ZtSwapWord", ""}}, Value(4660), {0x12, 0x34}},
        {"WORD", {}, Value(4660), {0x34, 0x12}},
        {"DWORD", {{"ZtSwapDWord", ""}}, Value(16909060.0), {1, 2, 3, 4}},
        {"UDINT", {}, Value(4294967295.0), {0xFF, 0xFF, 0xFF, 0xFF}},
        {"LINT", {}, Value(-5LL), {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ULINT", {}, Value(5ULL), {5, 0, 0, 0, 0, 0, 0, 0}},
        {"REAL", {}, Value(0.1), {0xCD, 0xCC, 0xCC, 0x3D}},
        {"LREAL", {}, Value(21.5), {0, 0, 0, 0, 0, 0x80, 0x35, 0x40}},
        {"INT24", {}, Value(-8388608), {0, 0, 0x80}},
        {"UINT24", {}, Value(16777215), {0xFF, 0xFF, 0xFF}},
        {"INT40", {}, Value(549755813887LL), {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0, "", Way::Read},
        {"INT40",
         {},
         Value(1LL),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Unhandled PYX datatype 259 for type INT40",
         Way::Write},
        {"REAL80",
         {},
         Value(1.0),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Unhandled PYX datatype 32 for type REAL80",
         Way::Write},
        {"TIME", {}, time_value, {0xDC, 0x05, 0, 0}},
        {"TIME",
         {},
         Value(OrvixSrv::Timespan(-1000000LL)),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Value out of range: -1",
         Way::Write},
        {"DATE_AND_TIME", {}, date_value, {0x80, 0x51, 0x01, 0}},
        {"LTIME", {}, Value(OrvixSrv::Timespan(7LL)), {7, 0, 0, 0, 0, 0, 0, 0}},
        {"STRING(10)", {}, Value("ABCDEFGHIJ"), {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 0}},
        {"STRING(10)",
         {},
         Value("ABCDEFGHIJK"),
         {},
         OrvixSrv::HMI_PYX_E_STRING_LENGTH_MISMATCH,
         "Cannot write string that is 12 bytes long in the target encoding (including \\0 byte) to type STRING(10)",
         Way::Write},
        {"STRING(5)", {}, Value("\xC3\xA4"), {0xE4, 0, 0, 0, 0, 0}},
        {"STRING(5)", {{"ZtEncoding", "UTF-8"}}, Value("\xC3\xA4"), {0xC3, 0xA4, 0, 0, 0, 0}},
        // A character the code page lacks is refused, not dropped.
        {"STRING(5)",
         {},
         Value("\xE2\x82\xAC\xE4\xB8\x80"),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Text cannot be written in code page 1252",
         Way::Write},
        {"STRING(5)", {}, Value(""), {'A', 'B', 'C', 'D', 'E', 'F'}, 0, "", Way::Read},
        {"WSTRING(5)", {}, Value("abcde"), {'a', 0, 'b', 0, 'c', 0, 'd', 0, 'e', 0, 0, 0}},
        {"WSTRING(5)",
         {},
         Value("abcdef"),
         {},
         OrvixSrv::HMI_PYX_E_STRING_LENGTH_MISMATCH,
         "Cannot write string that is 14 bytes long in the wide-character target encoding (including \\0 byte) to "
         "type WSTRING(5)",
         Way::Write},
        {"E_Mode", {}, Value(2), {2, 0}},
        {"E_Mode",
         {},
         Value("Manual"),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Value cannot be converted to the target type",
         Way::Write},
        {"ARRAY [1..3] OF INT", {}, json("[7,8,9]"), {7, 0, 8, 0, 9, 0}},
        {"ARRAY [1..3] OF INT", {}, json("[7,8,9,10]"), {7, 0, 8, 0, 9, 0}, 0, "", Way::Write},
        {"ARRAY [1..3] OF INT",
         {},
         json("[7,8]"),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "No value given for element 2 of dimension 0",
         Way::Write},
        {"ARRAY [1..3] OF INT",
         {},
         Value(7),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Expected array for type 'ARRAY [1..3] OF INT'",
         Way::Write},
        {"ARRAY [0..1,0..2] OF BYTE", {}, json("[[1,2,3],[4,5,6]]"), {1, 2, 3, 4, 5, 6}},
        {"ARRAY [0..1,0..2] OF BYTE",
         {},
         json("[[1,2,3]]"),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         "Expected array for type 'ARRAY [0..1,0..2] OF BYTE'",
         Way::Write},
        {"ARRAY [0..9] OF BIT", {}, json("[true,false,false,false,false,false,false,false,false,true]"), {0x01, 0x02}},
        {"ST_Bits", {}, json(R"({"a":true,"b":true,"c":7})"), {0x03, 7}},
        {"ST_Order", {}, json(R"({"a":1,"b":2})"), {2, 0, 1, 0}},
        {"ST_Motor",
         {},
         json(R"({"bOn":true})"),
         {},
         OrvixSrv::HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED,
         "Incomplete write of structured types is not allowed for method parameters and set-properties. Subitem "
         "nSpeed of type ST_Motor is missing.",
         Way::Write},
        {"ST_Motor", {}, json(R"([1])"), {}, OrvixSrv::HMI_PYX_E_INVALID_DATA, "Expected type struct", Way::Write},
        {"ST_WithPointer",
         {},
         json(R"({"n":3})"),
         {},
         OrvixSrv::HMI_PYX_E_INCOMPLETE_WRITE_NOT_ALLOWED,
         "This write request is attempting to overwrite the address of a pointer or reference type",
         Way::Write},
        {"ST_WithPointer", {}, json(R"({"n":3})"), {1, 0, 0, 0, 0, 0, 0, 0, 3, 0}, 0, "", Way::Read},
        {"U_BoolByte", {}, json(R"({"b":true,"x":2})"), {2}, 0, "", Way::Write},
        {"U_BoolByte",
         {},
         json(R"({"b":true,"x":0})"),
         {},
         OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE,
         "Fields of union type not binary compatible. First byte of field x is 0x00 which isn't compatible with the "
         "boolean value 1",
         Way::Write},
        {"U_RealDword", {}, nan_union, {0, 0, 0xC0, 0x7F}, 0, "", Way::Write},
        {"U_RealDword",
         {},
         json(R"({"f":"NaN","d":0})"),
         {},
         OrvixSrv::HMI_PYX_E_UNION_FIELDS_NOT_BINARY_COMPATIBLE,
         "Fields of union type not binary compatible. Expected binary equivalent of NaN for value of field d",
         Way::Write},
        {"ST_Loop", {}, json(deep), {}, OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, "Type nesting too deep", Way::Write},
        {"DINT_SHORT",
         {},
         Value(1),
         {},
         OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE,
         "Type DINT_SHORT overflows buffer",
         Way::Write},
    };
    for (CodecCase const& c : cases) {
        SCOPED_TRACE(c.type + " " + json_of(c.value));
        // New for each row, so nothing a former row left in the runtime or its state can help the
        // next one.
        CodecRuntime codec;
        ASSERT_NE(codec.type(c.type), nullptr);
        if (c.way != Way::Read) {
            std::vector<uint8_t> buffer;
            OrvixSrv::ExtensionResult const written = write_case(codec, c, buffer);
            if (c.code != 0) {
                EXPECT_EQ(written.code, c.code);
                // The texts end with one full stop before the path. A row whose text already has
                // it, such as the one ending in "is missing.", must not get a second.
                std::string const finished = c.text.back() == '.' ? c.text + " [" : c.text + ". [";
                // Only the beginning is compared, up to the opening bracket, because the path
                // behind it can be MAIN.x or the path of a member.
                EXPECT_EQ(written.text.substr(0, finished.size()), finished) << written.text;
                continue;
            }
            ASSERT_FALSE(written.failed()) << written.text;
            EXPECT_EQ(buffer, c.bytes);
        }
        // Rows for writing only stop here, since their bytes would read back as another value, as
        // with the array given four elements for three.
        if (c.way == Way::Write) continue;
        ValueReader reader(&codec.state, codec.runtime, 0);
        Value read;
        OrvixSrv::ExtensionResult const result =
            reader.read_checked("MAIN.x", codec.type(c.type), c.bytes, read, codec_attributes(c.attributes), 0, false);
        ASSERT_FALSE(result.failed()) << result.text;
        // The row's own value is the expectation unless read_json gives another one.
        EXPECT_EQ(json_of(read), c.read_json.value_or(json_of(c.value)));
        // The reader must have used up exactly the type's bytes; a wrong step would shift whatever
        // is read after it.
        EXPECT_EQ(reader.offset(), c.bytes.size());
    }
}

// Values of another type than the variable's are converted where the meaning is plain and refused otherwise,
// never stored as the zero a getter gives for a type it does not read.
TEST(ValueCodec, times_dates_and_booleans_convert_or_are_refused) {
    // One row of the conversion table. An empty list can stand for a refusal because each type in
    // the table takes at least one byte.
    struct ConversionCase {
        std::string type;
        Value value;
        std::vector<uint8_t> bytes;  // empty: refused
    };
    // 2021-01-01T00:00:00Z is 1609459200 seconds (0x5FEE6600) after 1970.
    std::vector<uint8_t> const new_year = {0x00, 0x66, 0xEE, 0x5F};
    // The same moment in nanoseconds, 1609459200 * 1000000000, in eight bytes with the lowest
    // first.
    std::vector<uint8_t> const new_year_ns = {0x00, 0x00, 0x7C, 0x78, 0x9D, 0xF2, 0x55, 0x16};
    // A bare number for a TIME or LTIME means milliseconds: 2500 is 0x09C4, and as nanoseconds
    // 2500000000 is 0x9502F900. 9223372036854775 ms would exceed 64 bits once multiplied by
    // 1000000 and is refused. Dates take no bare number. A BOOL takes 0, 1 and the words true and
    // false in the spellings shown, nothing else. In the bit array elements 0, 1 and 4 are set,
    // giving 1 + 2 + 16 = 0x13, and element 9 is bit 1 of the second byte.
    std::vector<ConversionCase> const cases = {
        {"TIME", Value("PT2.5S"), {0xC4, 0x09, 0, 0}},
        {"TIME", Value(2500), {0xC4, 0x09, 0, 0}},
        {"TIME", Value(2500LL), {0xC4, 0x09, 0, 0}},
        {"TIME", Value(2500.0), {0xC4, 0x09, 0, 0}},
        {"TIME", json(R"({"x":1})"), {}},
        {"TIME", Value("2.5 seconds"), {}},
        {"TIME", Value(true), {}},
        {"LTIME", Value("PT2.5S"), {0x00, 0xF9, 0x02, 0x95, 0, 0, 0, 0}},
        {"LTIME", Value(2500), {0x00, 0xF9, 0x02, 0x95, 0, 0, 0, 0}},
        {"LTIME", Value(9223372036854775LL), {}},
        {"LTIME", json("[1]"), {}},
        {"DATE_AND_TIME", Value("2021-01-01T00:00:00Z"), new_year},
        {"DATE_AND_TIME", Value(1609459200), {}},
        {"DATE_AND_TIME", Value("new year"), {}},
        {"LDATE_AND_TIME", Value("2021-01-01T00:00:00Z"), new_year_ns},
        {"LDATE_AND_TIME", Value(OrvixSrv::Timespan(5LL)), {}},
        {"BOOL", Value(1), {1}},
        {"BOOL", Value(0), {0}},
        {"BOOL", Value(1.0), {1}},
        {"BOOL", Value(1ULL), {1}},
        {"BOOL", Value("true"), {1}},
        {"BOOL", Value("TRUE"), {1}},
        {"BOOL", Value("False"), {0}},
        {"BOOL", Value("yes"), {}},
        {"BOOL", Value(2), {}},
        {"BOOL", Value(-1LL), {}},
        {"BOOL", Value(0.5), {}},
        {"BOOL", json(R"({"x":1})"), {}},
        {"BIT", Value("true"), {1}},
        {"BIT", Value(""), {}},
        {"ARRAY [0..9] OF BIT", json(R"([1,"true",0,"FALSE",true,0,0,0,0,1])"), {0x13, 0x02}},
        {"ST_Bits", json(R"({"a":"TRUE","b":1,"c":7})"), {0x03, 7}},
    };
    for (ConversionCase const& c : cases) {
        SCOPED_TRACE(c.type + " " + json_of(c.value));
        CodecRuntime codec;
        std::vector<uint8_t> buffer;
        OrvixSrv::ExtensionResult const written = write_case(codec, {c.type, {}, c.value, {}}, buffer);
        if (c.bytes.empty()) {
            EXPECT_EQ(written.code, OrvixSrv::HMI_PYX_E_INVALID_DATA);
            // The text is cut at the path, so this line checks the reason and the next one the
            // place.
            EXPECT_EQ(written.text.substr(0, written.text.find(" [")), "Value cannot be converted to the target type.");
            // The closing bracket is left out on purpose, because the path may go on behind
            // MAIN.x.
            EXPECT_NE(written.text.find("[MAIN.x"), std::string::npos) << written.text;
        } else {
            ASSERT_FALSE(written.failed()) << written.text;
            EXPECT_EQ(buffer, c.bytes);
        }
    }
    // A refused member names its own path.
    CodecRuntime codec;
    std::vector<uint8_t> buffer;
    // Member a fails, and it alone is named, although b and c could be written.
    OrvixSrv::ExtensionResult const member =
        write_case(codec, {"ST_Bits", {}, json(R"({"a":"yes","b":1,"c":7})"), {}}, buffer);
    EXPECT_EQ(member.text, "Value cannot be converted to the target type. [MAIN.x.a]");
}

// A text marked UTF-8 whose bytes are not fails its own read, and a structure holding it fails naming the member;
// unmarked bytes are still read as the code page.
TEST(ValueCodec, bytes_that_are_not_utf8_fail_a_string_marked_utf8) {
    CodecRuntime codec;
    RuntimeConfig& r = *codec.runtime;
    // Here the mark sits on the type and not on the symbol, which is how a structure's member can
    // carry it. Six bytes hold five characters and the zero.
    DatatypeData marked = base_type("STRING(5)_UTF8", 6, 4, 30);
    marked.attributes = codec_attributes({{"ZtEncoding", "UTF-8"}});
    cache_type(r, marked);
    // The number behind the text shows that a good text leaves the reader at the right place,
    // offset 6.
    cache_type(r, struct_type("ST_Text", 8, {member("s", "STRING(5)_UTF8", 0, 6), member("n", "INT", 6, 2)}));
    struct ReadCase {
        std::string type;
        std::vector<std::pair<std::string, std::string>> attributes;
        std::vector<uint8_t> bytes;
        std::string json;  // empty: refused with the text
        std::string text{};
    };
    // C3 A4 is one character in UTF-8, while E4 before a B, a C3 cut off by the zero, and ED A0
    // 80, a surrogate, are not valid. Without the mark E4 is read as code page 1252. The expected
    // text is split before its B because B is a hexadecimal digit and would be drawn into the
    // escape before it.
    std::vector<ReadCase> const cases = {
        {"STRING(5)", {{"ZtEncoding", "UTF-8"}}, {0xC3, 0xA4, 0, 0, 0, 0}, "\"\xC3\xA4\""},
        {"STRING(5)",
         {{"ZtEncoding", "UTF-8"}},
         {'A', 0xE4, 'B', 0, 0, 0},
         "",
         "String value is not valid UTF-8. [MAIN.x]"},
        // Only the bytes before the zero are the text.
        {"STRING(5)", {{"ZtEncoding", "UTF-8"}}, {'A', 0, 0xFF, 0xFF, 0, 0}, "\"A\""},
        {"STRING(5)",
         {{"ZtEncoding", "UTF-8"}},
         {0xC3, 0, 0, 0, 0, 0},
         "",
         "String value is not valid UTF-8. [MAIN.x]"},
        {"STRING(5)",
         {},
         {'A', 0xE4, 'B', 0, 0, 0},
         "\"A\xC3\xA4"
         "B\""},
        {"STRING(5)_UTF8", {}, {0xED, 0xA0, 0x80, 0, 0, 0}, "", "String value is not valid UTF-8. [MAIN.x]"},
        {"ST_Text", {}, {'o', 'k', 0, 0, 0, 0, 3, 0}, R"({"n":3,"s":"ok"})"},
        {"ST_Text", {}, {0xFF, 0, 0, 0, 0, 0, 3, 0}, "", "String value is not valid UTF-8. [MAIN.x.s]"},
    };
    for (ReadCase const& c : cases) {
        SCOPED_TRACE(c.type + " " + c.json);
        ValueReader reader(&codec.state, codec.runtime, 0);
        Value read;
        // Only the attributes are filled in; the type is handed over by name and looked up in the
        // runtime.
        SymbolInfo symbol;
        symbol.attributes = codec_attributes(c.attributes);
        OrvixSrv::ExtensionResult const result = reader.read_symbol_value("MAIN.x", c.type, symbol, c.bytes, read);
        if (c.json.empty()) {
            EXPECT_EQ(result.code, OrvixSrv::HMI_PYX_E_INVALID_DATA);
            EXPECT_EQ(result.text, c.text);
            // A failed read leaves the target null, even for the structure, so a half-read value
            // never passes for a result.
            EXPECT_TRUE(read.type() == OrvixSrv::ValueType::Null) << json_of(read);
        } else {
            ASSERT_FALSE(result.failed()) << result.text;
            EXPECT_EQ(json_of(read), c.json);
        }
    }
}

TEST(ValueCodec, structures_keep_left_out_members_only_with_read_before_write) {
    CodecRuntime codec;
    // The old content: the last four bytes hold 1500, which the write must not touch.
    std::vector<uint8_t> buffer{0, 0, 0, 0, 0xDC, 0x05, 0, 0};
    CodecCase const partial{"ST_Motor", {}, json(R"({"bOn":true})"), {}};
    // The same partial value is refused in the table above, where read_before_write is off and the
    // missing members would have no bytes to keep.
    ASSERT_FALSE(write_case(codec, partial, buffer, true).failed());
    EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 0, 0, 0, 0xDC, 0x05, 0, 0}));
}

TEST(ValueCodec, access_rules_blobs_and_sizes) {
    CodecRuntime codec;
    {
        // The set of paths is shared and changed only under its mutex. The block ends the lock
        // before the writer runs, so a check that takes the same mutex does not wait for this
        // thread.
        OrvixSrv::MutexLock lock(codec.runtime->path_set_mutex());
        codec.runtime->path_set(PathFlag::kHidden)[""].children["MAIN.nSecret"] = PathTrieNode{true, {}, {}};
    }
    std::vector<uint8_t> buffer;
    ValueWriter writer(false, codec.runtime, &codec.state);
    // Type and value are fine; the entry in the hidden set alone leads to the refusal, and the
    // name must match the path given here.
    OrvixSrv::ExtensionResult hidden =
        writer.write_symbol_value("MAIN.nSecret", codec.type("INT"), Value(1), buffer, 0, {}, 0, kGrowBuffer);
    EXPECT_EQ(hidden.code, OrvixSrv::HMI_PYX_E_SYMBOL_HIDDEN);
    EXPECT_EQ(hidden.text, "Symbol is hidden. [MAIN.nSecret]");

    PlcAttributes const blob = codec_attributes({{"OrvixSymbol.BLOB", ""}});
    std::vector<uint8_t> bytes(16);
    // Sixteen different bytes, so a shifted or reversed copy would be seen.
    for (uint8_t i = 0; i < 16; ++i) bytes[i] = i;
    Value binary(OrvixSrv::Binary{16, bytes.data()});
    ASSERT_FALSE(
        writer
            .write_symbol_value("MAIN.b", codec.type("ARRAY [0..15] OF BYTE"), binary, buffer, 0, blob, 0, kGrowBuffer)
            .failed());
    EXPECT_EQ(buffer, bytes);
    // The same data with its length given one byte short. A blob has to fill its type exactly and
    // is not padded.
    Value short_binary(OrvixSrv::Binary{15, bytes.data()});
    OrvixSrv::ExtensionResult const mismatch = writer.write_symbol_value("MAIN.b", codec.type("ARRAY [0..15] OF BYTE"),
                                                                         short_binary, buffer, 0, blob, 0, kGrowBuffer);
    EXPECT_EQ(mismatch.text,
              "Cannot write 15 bytes to BLOB because type ARRAY [0..15] OF BYTE uses 16 bytes of data. [MAIN.b]");

    // A BLOB reads exactly its type's bytes, not the later symbols' that follow in the span.
    std::vector<uint8_t> span = bytes;
    // Grows the span from 16 to 40 bytes with a filler that does not occur in the blob.
    span.resize(40, 0xEE);
    ValueReader reader(&codec.state, codec.runtime, 0);
    Value read;
    ASSERT_FALSE(
        reader.read_checked("MAIN.b", codec.type("ARRAY [0..15] OF BYTE"), span, read, blob, 0, true).failed());
    EXPECT_EQ(read.binary_view().size, 16u);
    // The next symbol in the span would be read from here.
    EXPECT_EQ(reader.offset(), 16u);

    // One byte short of the type.
    reader.reset(0);
    // The reader starts at 0 again after the reset. A DINT takes four bytes, so three must be
    // refused before the value is read.
    std::vector<uint8_t> const three{1, 2, 3};
    OrvixSrv::ExtensionResult const overflow =
        reader.read_checked("MAIN.n", codec.type("DINT"), three, read, {}, 0, true);
    EXPECT_EQ(overflow.text, "Type DINT overflows buffer. [MAIN.n]");

    // The buffer is sized to the type and cut when longer; a fixed size must match.
    std::vector<uint8_t> longer(20, 0);
    // Twenty bytes go in although the type needs 16; kGrowBuffer makes the writer fit the length
    // in both directions.
    ASSERT_FALSE(
        writer
            .write_symbol_value("MAIN.b", codec.type("ARRAY [0..15] OF BYTE"), binary, longer, 0, blob, 0, kGrowBuffer)
            .failed());
    EXPECT_EQ(longer.size(), 16u);
    // The last argument is now a fixed size. INT has two bytes and four are asked for, so the call
    // fails, and its text carries no path.
    OrvixSrv::ExtensionResult const wrong_size =
        writer.write_symbol_value("MAIN.n", codec.type("INT"), Value(1), longer, 0, {}, 0, 4);
    EXPECT_EQ(wrong_size.code, OrvixSrv::HMI_PYX_E_UNEXPECTED);
    EXPECT_EQ(wrong_size.text, "Type INT has size 2 instead of 4.");
}

// read_base_value works from the data type's number and the bytes, without a runtime, a type name
// or a path.
TEST(ValueCodec, base_values_decode_alone) {
    struct BaseCase {
        uint32_t id;
        std::vector<uint8_t> bytes;
        std::string json;
    };
    // The three-byte value 00 00 80 has its top bit set and must be extended to -8388608, not read
    // as 8388608. The five bytes make 0x7FFFFFFFFF = 549755813887, too large for 32 bits.
    BaseCase const cases[] = {
        {19, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295.0"},
        {257, {0, 0, 0x80}, "-8388608"},
        {259, {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "549755813887"},
        {33, {0}, "false"},
    };
    for (BaseCase const& c : cases) {
        Value target;
        ASSERT_FALSE(read_base_value(c.id, c.bytes, target, true).failed());
        EXPECT_EQ(json_of(target), c.json);
    }
    Value target;
    // Ten bytes are supplied, so the refusal is due to the number and not to a lack of data. With
    // no type name known, the text names the number alone, unlike the message for REAL80 in the
    // table.
    OrvixSrv::ExtensionResult const unknown = read_base_value(32, std::vector<uint8_t>(10), target, true);
    EXPECT_EQ(unknown.text, "Unhandled PYX datatype 32.");
}

}  // namespace
}  // namespace OrvixPyx
