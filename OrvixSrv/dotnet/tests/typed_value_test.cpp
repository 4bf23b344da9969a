// Typed values: what each type name accepts, what it refuses with which code and text, and what is written
// back.

#include "dotnet/typed_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "dotnet/message_flags.h"
#include "json_values.h"

namespace sep {
namespace {

using OrvixSrv::ErrorValue;
using OrvixSrv::Value;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// One row of the read table: the JSON is read with the row's flags under the path "arg", which is
// why the failure texts contain it. A success is checked by writing the record out again.
struct ReadCase {
    char const* json;
    uint32_t flags;
    ErrorValue code;
    char const* text;  // the failure's text, or the written-back JSON on success
};

TEST(TypedValue, reads_accept_and_refuse_by_type_name) {
    // Integer types tell two failures apart. A number outside the kind they read, such as -1 for
    // byte or 2^63 for long, is a type mismatch; one that is only too big for the narrow type,
    // such as 256 for byte or 128 for sbyte, is an invalid parameter. 2^63 still fits ulong, and
    // 1e39 exceeds the largest float, about 3.4e38. A .NET char is one UTF-16 unit: the character
    // in bytes F0 9F 98 80 needs two and is refused, C3 A4 needs one.
    ReadCase const cases[] = {
        {R"({"type":"double","value":1})", 0, ErrorValue::TYPE_MISMATCH, "arg.value"},
        {R"({"type":"decimal","value":1})", 0, ErrorValue::SUCCESS, R"({"type":"decimal","value":1.0})"},
        {R"({"type":"sbyte","value":128})", 0, ErrorValue::INVALID_PARAMETER, "arg.value"},
        {R"({"type":"sbyte","value":-128})", 0, ErrorValue::SUCCESS, R"({"type":"sbyte","value":-128})"},
        {R"({"type":"byte","value":-1})", 0, ErrorValue::TYPE_MISMATCH, "arg.value"},
        {R"({"type":"byte","value":256})", 0, ErrorValue::INVALID_PARAMETER, "arg.value"},
        {R"({"type":"ushort","value":65535})", 0, ErrorValue::SUCCESS, R"({"type":"ushort","value":65535})"},
        {R"({"type":"uint","value":4294967295})", 0, ErrorValue::SUCCESS, R"({"type":"uint","value":4294967295})"},
        {R"({"type":"long","value":9223372036854775808})", 0, ErrorValue::TYPE_MISMATCH, "arg.value"},
        {R"({"type":"ulong","value":9223372036854775808})", 0, ErrorValue::SUCCESS,
         R"({"type":"ulong","value":9223372036854775808})"},
        {R"({"type":"ulong","value":-1})", 0, ErrorValue::TYPE_MISMATCH, "arg.value"},
        {R"({"type":"float","value":1e39})", 0, ErrorValue::TYPE_MISMATCH, "arg.value"},
        {R"({"type":"char","value":"ab"})", 0, ErrorValue::INVALID_PARAMETER, "arg.value"},
        {"{\"type\":\"char\",\"value\":\"\xF0\x9F\x98\x80\"}", 0, ErrorValue::INVALID_PARAMETER, "arg.value"},
        {"{\"type\":\"char\",\"value\":\"\xC3\xA4\"}", 0, ErrorValue::SUCCESS,
         "{\"type\":\"char\",\"value\":\"\xC3\xA4\"}"},
        {R"({"type":"String","value":"x"})", 0, ErrorValue::INVALID_TYPE, "arg.String"},
        {R"({"type":"String","value":"x"})", kIgnoreStringCase, ErrorValue::SUCCESS,
         R"({"type":"String","value":null})"},
        {R"({"type":"int"})", 0, ErrorValue::REQUIRED_FIELD, "arg.value"},
        {R"({"value":1})", 0, ErrorValue::REQUIRED_FIELD, "arg.type"},
        {R"({"type":"","value":1})", 0, ErrorValue::INVALID_PARAMETER, "arg.type"},
        {R"({"type":7,"value":1})", 0, ErrorValue::TYPE_MISMATCH, "arg.type"},
        {R"([1])", 0, ErrorValue::TYPE_MISMATCH, "arg"},
        {R"({"type":"Binary","value":""})", 0, ErrorValue::SUCCESS, R"({"type":"Binary","value":""})"},
        {R"({"type":"Binary","value":"AQID"})", 0, ErrorValue::SUCCESS, R"({"type":"Binary","value":"AQID"})"},
        {R"({"type":"Binary","value":"A?=="})", 0, ErrorValue::INVALID_PARAMETER, "Invalid base64 data at arg.value"},
        {R"({"type":"ErrorValue","value":"1"})", 0, ErrorValue::TYPE_MISMATCH, "arg.value"},
        {R"({"type":"bool","value":true})", 0, ErrorValue::SUCCESS, R"({"type":"bool","value":true})"},
        {R"({"type":"DateTime","value":"not a time"})", 0, ErrorValue::INVALID_PARAMETER, "arg.value"},
        {R"({"type":"Value","value":{"a":[1,"x"]}})", 0, ErrorValue::SUCCESS,
         R"({"type":"Value","value":{"a":[1,"x"]}})"},
    };
    for (ReadCase const& c : cases) {
        // The record has to be new for each row: the check for an empty type after a failed read
        // would otherwise find the type of an earlier success.
        TypedValue value;
        OrvixSrv::ResultPair const result = read_typed_value(json_value(c.json), value, c.flags, "arg");
        EXPECT_EQ(result.result(), c.code) << c.json << ": " << result.text();
        if (c.code != ErrorValue::SUCCESS) {
            EXPECT_STREQ(result.text(), c.text) << c.json;
            EXPECT_TRUE(value.type().empty()) << "a failed read leaves the record as it was: " << c.json;
            continue;
        }
        Value written;
        // Flags 0 are used here whatever the row was read with. The type name comes back as it was
        // spelled, so "String" accepted through kIgnoreStringCase stays "String", with a null
        // value.
        write_typed_value(value, written, 0);
        EXPECT_EQ(json_text(written), c.text) << c.json;
    }
}

TEST(TypedValue, an_empty_path_gives_no_value_text_and_the_bare_key) {
    // The three reads fail and leave the record as it was, so they can share it. Under the path
    // "arg" the table shows the same failures as "arg.value" twice and "arg." with the type name.
    // Without a path a bad value has no text left, while a missing key and an unknown type are
    // still named.
    TypedValue value;
    EXPECT_STREQ(read_typed_value(json_value(R"({"type":"int","value":"1"})"), value, 0, "").text(), "");
    EXPECT_STREQ(read_typed_value(json_value(R"({"type":"int"})"), value, 0, "").text(), "value");
    EXPECT_STREQ(read_typed_value(json_value(R"({"type":"nope","value":1})"), value, 0, "").text(), "nope");
}

TEST(TypedValue, stores_the_alternative_its_name_stands_for) {
    TypedValue value;
    ASSERT_EQ(read_typed_value(json_value(R"({"type":"float","value":0.1})"), value, 0, "").result(),
              ErrorValue::SUCCESS);
    // The number is rounded to float first and then held as a double, so the stored value is about
    // 0.1000000015 and an exact comparison with the double 0.1 would fail.
    EXPECT_EQ(std::get<double>(value.value()), static_cast<double>(0.1f));
    ASSERT_EQ(read_typed_value(json_value(R"({"type":"sbyte","value":-128})"), value, 0, "").result(),
              ErrorValue::SUCCESS);
    // An sbyte is held as int32_t; std::get throws for a different alternative, so this line
    // checks the storage type as well as the number.
    EXPECT_EQ(std::get<int32_t>(value.value()), -128);
    ASSERT_EQ(read_typed_value(json_value(R"({"type":"AlarmChangeType","value":"dispose"})"), value, 0, "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(std::get<OrvixSrv::AlarmChangeType>(value.value()), OrvixSrv::AlarmChangeType::Dispose);
    Value written;
    // The name was read as "dispose" in lower case and is written as "Dispose", so the text comes
    // from the enum value and not from the input.
    write_typed_value(value, written, 0x4);
    EXPECT_EQ(json_text(written), R"({"type":"AlarmChangeType","value":"Dispose"})");
    // An unknown name is an invalid parameter because a string is the right kind of value for this
    // type; the table has a string for ErrorValue as a type mismatch.
    EXPECT_EQ(read_typed_value(json_value(R"({"type":"AlarmChangeType","value":"Sideways"})"), value, 0, "").result(),
              ErrorValue::INVALID_PARAMETER);
}

TEST(TypedValue, a_binary_copy_points_at_its_own_bytes) {
    TypedValue original;
    uint8_t const bytes[] = {1, 2, 3};
    original.set_binary(bytes, sizeof bytes);
    // The variant holds a view with a pointer into the record's own buffer. A plain
    // member-by-member copy would leave that pointer in the source's buffer, so copying, moving
    // and assigning are each exercised. The moved-from copy is not looked at again.
    TypedValue copy(original);
    TypedValue moved(std::move(copy));
    TypedValue assigned;
    assigned = moved;
    for (TypedValue const* value : {&original, &moved, &assigned}) {
        auto const& view = std::get<BinaryBytes>(value->value());
        EXPECT_EQ(view.size, 3u);
        // This compares addresses, not contents; the bytes themselves are checked by the base64
        // text below, where 01 02 03 splits into the six-bit values 0, 16, 8 and 3, "AQID".
        EXPECT_EQ(view.data, value->buffer().data());
    }
    Value written;
    write_typed_value(assigned, written, 0);
    EXPECT_EQ(json_text(written), R"({"type":"Binary","value":"AQID"})");
}

TEST(TypedValue, makers_name_their_values_and_a_mismatch_throws_on_write) {
    Value written;
    write_typed_value(TypedValue(), written, 0);
    EXPECT_EQ(json_text(written), R"({"type":"","value":null})");
    // The cast gives the null its type, so the char const* constructor is chosen. A null string
    // becomes an empty string, not a JSON null.
    write_typed_value(TypedValue(static_cast<char const*>(nullptr)), written, 0);
    EXPECT_EQ(json_text(written), R"({"type":"string","value":""})");
    write_typed_value(TypedValue(ErrorValue::FINISHED), written, 0);
    EXPECT_EQ(json_text(written), R"({"type":"ErrorValue","value":1})");
    write_typed_value(TypedValue(uint32_t{7}), written, 0);
    EXPECT_EQ(json_text(written), R"({"type":"uint","value":7})");
    // Name and value are passed separately here and can disagree: "int" names a value held as
    // std::string. The exception is the one std::get throws for the wrong alternative.
    EXPECT_THROW(write_typed_value(TypedValue("int", TypedAlternative(std::string("x"))), written, 0),
                 std::bad_variant_access);
}

}  // namespace
}  // namespace sep
