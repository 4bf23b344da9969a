// Enumerations, the endpoint bit set, value types and scalars in their JSON form: numbers in range, names
// in any case, the fallback names of the writers, and the error texts built from the member path.

#include "values/json_enum_form.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/json_text.h"

#include "json_values.h"
#include "test_time_units.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

using Testing::kDay;

// Names the reader that a table row uses. The four readers take references to different enum
// types, so they cannot be called through one common signature.
enum class Kind { Severity, AlarmState, ConfirmationState, PayloadType };

// Reads `json` as `kind` into a destination that holds 99 beforehand, so that a failed read shows whether
// it left the destination alone.
int32_t read_enum(Kind kind, ConstValueRef json, std::string_view path, ResultPair& out) {
    // Each branch starts with 99, which lies outside the ranges that the readers accept. A
    // returned 99 therefore means that the reader did not write.
    switch (kind) {
    case Kind::Severity: {
        auto value = static_cast<Severity>(99);
        severity_from_json(out, json, value, 0, path);
        return static_cast<int32_t>(value);
    }
    case Kind::AlarmState: {
        auto value = static_cast<AlarmState>(99);
        alarm_state_from_json(out, json, value, 0, path);
        return static_cast<int32_t>(value);
    }
    case Kind::ConfirmationState: {
        auto value = static_cast<AlarmConfirmationState>(99);
        confirmation_state_from_json(out, json, value, 0, path);
        return static_cast<int32_t>(value);
    }
    case Kind::PayloadType: {
        auto value = static_cast<PayloadType>(99);
        payload_type_from_json(out, json, value, 0, path);
        return static_cast<int32_t>(value);
    }
    }
    // Not reached for the four enumerators, since each case returns. It gives the function a
    // result for any other value of kind.
    return 0;
}

TEST(JsonEnumForm, enum_readers_take_numbers_in_range_and_names_in_any_case) {
    struct Case {
        Kind kind;
        char const* json;
        char const* path;
        ErrorValue result;
        int32_t value;  // 99: unchanged
        char const* text;
    };
    // Severity accepts -1 to 4, AlarmState 0 to 4, and PayloadType takes 2 but not 3. A number out
    // of range is INVALID_PARAMETER with the path as text, and an unknown name is appended to the
    // path, as in "m.severity.loud". Names must match whole, so "Waiting" is not "Wait". A number
    // too large for int32 such as 3000000000 counts as a wrong type, just like 2.0, and not as out
    // of range.
    Case const cases[] = {
        {Kind::Severity, R"("warning")", "m.severity", ErrorValue::SUCCESS, 2, ""},
        {Kind::Severity, R"("DIAGNOSTICS")", "m.severity", ErrorValue::SUCCESS, -1, ""},
        {Kind::Severity, "-1", "m.severity", ErrorValue::SUCCESS, -1, ""},
        {Kind::Severity, "4", "m.severity", ErrorValue::SUCCESS, 4, ""},
        {Kind::Severity, "5", "m.severity", ErrorValue::INVALID_PARAMETER, 99, "m.severity"},
        {Kind::Severity, "-2", "m.severity", ErrorValue::INVALID_PARAMETER, 99, "m.severity"},
        {Kind::Severity, R"("loud")", "m.severity", ErrorValue::INVALID_PARAMETER, 99, "m.severity.loud"},
        {Kind::Severity, R"("loud")", "", ErrorValue::INVALID_PARAMETER, 99, "loud"},
        {Kind::Severity, "5", "", ErrorValue::INVALID_PARAMETER, 99, ""},
        {Kind::Severity, "2.0", "m.severity", ErrorValue::TYPE_MISMATCH, 99, "m.severity"},
        {Kind::Severity, "null", "m.severity", ErrorValue::TYPE_MISMATCH, 99, "m.severity"},
        {Kind::Severity, "3000000000", "m.severity", ErrorValue::TYPE_MISMATCH, 99, "m.severity"},
        {Kind::AlarmState, R"("clearedandconfirmed")", "a", ErrorValue::SUCCESS, 3, ""},
        {Kind::AlarmState, "4", "a", ErrorValue::SUCCESS, 4, ""},
        {Kind::AlarmState, "5", "a", ErrorValue::INVALID_PARAMETER, 99, "a"},
        {Kind::AlarmState, "-1", "a", ErrorValue::INVALID_PARAMETER, 99, "a"},
        {Kind::ConfirmationState, R"("Wait")", "c", ErrorValue::SUCCESS, 2, ""},
        {Kind::ConfirmationState, R"("Waiting")", "c", ErrorValue::INVALID_PARAMETER, 99, "c.Waiting"},
        {Kind::ConfirmationState, "true", "c", ErrorValue::TYPE_MISMATCH, 99, "c"},
        {Kind::PayloadType, R"("alarm")", "p", ErrorValue::SUCCESS, 1, ""},
        {Kind::PayloadType, "2", "p", ErrorValue::SUCCESS, 2, ""},
        {Kind::PayloadType, "3", "p", ErrorValue::INVALID_PARAMETER, 99, "p"},
    };
    for (Case const& c : cases) {
        // Starts with a failure and a leftover text, so a successful read has to reset both and
        // cannot pass by leaving them untouched.
        ResultPair out(ErrorValue::FAIL, "stale");
        int32_t const value = read_enum(c.kind, json_value(c.json), c.path, out);
        EXPECT_EQ(out.result(), c.result) << c.json;
        EXPECT_EQ(value, c.value) << c.json;
        EXPECT_STREQ(out.text(), c.text) << c.json;
    }
}

TEST(JsonEnumForm, enum_writers_write_numbers_or_names_and_a_fallback_name) {
    struct Case {
        // The lambdas below capture nothing, so they convert to this plain function pointer, and
        // writers for different enum types fit into one table.
        std::string (*write)(int32_t value, JsonFormFlags flags);
        int32_t value;
        JsonFormFlags flags;
        char const* json;
    };
    auto const severity = [](int32_t v, JsonFormFlags f) {
        Value out;
        severity_to_json(static_cast<Severity>(v), out, f);
        return json_text(out);
    };
    auto const state = [](int32_t v, JsonFormFlags f) {
        Value out;
        alarm_state_to_json(static_cast<AlarmState>(v), out, f);
        return json_text(out);
    };
    auto const confirmation = [](int32_t v, JsonFormFlags f) {
        Value out;
        confirmation_state_to_json(static_cast<AlarmConfirmationState>(v), out, f);
        return json_text(out);
    };
    auto const payload = [](int32_t v, JsonFormFlags f) {
        Value out;
        payload_type_to_json(static_cast<PayloadType>(v), out, f);
        return json_text(out);
    };
    // A number without a name gets the fallback of its type: severity 7 is written as "Info",
    // state 9 as "Invalid". The original number is lost in that form. Without kJsonEnumNames the
    // same 7 is written as 7.
    Case const cases[] = {
        {severity, 2, kJsonEnumNames, R"("Warning")"},
        {severity, -1, kJsonEnumNames, R"("Diagnostics")"},
        {severity, 7, kJsonEnumNames, R"("Info")"},
        {severity, 7, 0, "7"},
        {severity, -1, 0, "-1"},
        {state, 3, kJsonEnumNames, R"("ClearedAndConfirmed")"},
        {state, 9, kJsonEnumNames, R"("Invalid")"},
        {confirmation, 4, kJsonEnumNames, R"("Reset")"},
        {confirmation, -3, kJsonEnumNames, R"("NotSupported")"},
        {payload, 0, kJsonEnumNames, R"("Message")"},
        {payload, 5, kJsonEnumNames, R"("Payload")"},
        {payload, 1, 0, "1"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.write(c.value, c.flags), c.json) << c.value << " flags " << c.flags;
    }

    // A number is written as a signed Int, so that the reader takes it back.
    Value number("replaced");
    severity_to_json(Severity::Critical, number, 0);
    EXPECT_EQ(number.type(), ValueType::Int);
}

TEST(JsonEnumForm, endpoint_info_reads_numbers_and_lists_of_names) {
    struct Case {
        char const* json;
        JsonFormFlags flags;
        ErrorValue result;
        int value;  // 0xEE: unchanged
        char const* text;
    };
    // The names stand for bits: Local 1, Remote 2, Internal 4, Persistent 8. ["local",
    // "Persistent"] is thus 1 + 8 = 9, 15 is the highest number accepted, and "None" adds nothing.
    // An unknown name is skipped unless kJsonRejectUnknownNames is set. In a rejected list the
    // destination stays unchanged even when a valid "Local" came before the bad element, so no
    // partial result is stored. A single name outside a list is a type error.
    Case const cases[] = {
        {"5", 0, ErrorValue::SUCCESS, 5, ""},
        {"15", 0, ErrorValue::SUCCESS, 15, ""},
        {"16", 0, ErrorValue::INVALID_PARAMETER, 0xEE, "s.endpointInfo"},
        {"-1", 0, ErrorValue::INVALID_PARAMETER, 0xEE, "s.endpointInfo"},
        {R"(["None"])", 0, ErrorValue::SUCCESS, 0, ""},
        {"[]", 0, ErrorValue::SUCCESS, 0, ""},
        {R"(["local", "Persistent"])", 0, ErrorValue::SUCCESS, 9, ""},
        {R"(["None", "REMOTE"])", 0, ErrorValue::SUCCESS, 2, ""},
        {R"(["Bogus", "Local"])", 0, ErrorValue::SUCCESS, 1, ""},
        {R"(["Local", "Bogus"])", kJsonRejectUnknownNames, ErrorValue::INVALID_PARAMETER, 0xEE, "s.endpointInfo.Bogus"},
        {R"(["None"])", kJsonRejectUnknownNames, ErrorValue::SUCCESS, 0, ""},
        {R"(["Local", 2])", 0, ErrorValue::TYPE_MISMATCH, 0xEE, "s.endpointInfo"},
        {R"("Local")", 0, ErrorValue::TYPE_MISMATCH, 0xEE, "s.endpointInfo"},
    };
    for (Case const& c : cases) {
        ResultPair out;
        // 0xEE is 238 and lies above the accepted maximum of 15, so it cannot be mistaken for a
        // value that was read.
        auto info = static_cast<EndpointInfo>(0xEE);
        endpoint_info_from_json(out, json_value(c.json), info, c.flags, "s.endpointInfo");
        EXPECT_EQ(out.result(), c.result) << c.json;
        EXPECT_EQ(static_cast<int>(info), c.value) << c.json;
        EXPECT_STREQ(out.text(), c.text) << c.json;
    }
}

TEST(JsonEnumForm, endpoint_info_writes_names_in_order_and_none_for_zero) {
    struct Case {
        int bits;
        JsonFormFlags flags;
        char const* json;
    };
    // Names follow the bit order from low to high: 0x0B is 1 + 2 + 8 and gives Local, Remote,
    // Persistent. 0x30 has bits but no named one, so its list is empty and not ["None"], which is
    // written for zero alone.
    Case const cases[] = {
        {0, kJsonEnumNames, R"(["None"])"},
        {0x0B, kJsonEnumNames, R"(["Local","Remote","Persistent"])"},
        {0x0C, kJsonEnumNames, R"(["Internal","Persistent"])"},
        // Bits without a name leave the list; the number form carries them.
        {0x11, kJsonEnumNames, R"(["Local"])"},
        {0x30, kJsonEnumNames, "[]"},
        {0x30, 0, "48"},
        {6, 0, "6"},
    };
    for (Case const& c : cases) {
        Value out;
        endpoint_info_to_json(static_cast<EndpointInfo>(c.bits), out, c.flags);
        EXPECT_EQ(json_text(out), c.json) << c.bits;
    }
}

TEST(JsonEnumForm, value_type_as_name_or_number_with_uint64_announced_as_binary) {
    struct Case {
        ValueType type;
        JsonFormFlags flags;
        char const* json;
    };
    // Either of the flags 0x40000 and 0x80000 changes the number of UInt64 from 12 to 8. The name
    // is not affected when kJsonEnumNames is added, and Int64 keeps its 9.
    Case const cases[] = {
        {ValueType::UInt64, 0, "12"},
        {ValueType::UInt64, 0x40000, "8"},
        {ValueType::UInt64, 0x80000, "8"},
        {ValueType::UInt64, 0x40000 | kJsonEnumNames, R"("UInt64")"},
        {ValueType::Int64, 0x40000, "9"},
        {ValueType::Message, 0, "65"},
        {ValueType::String, kJsonEnumNames, R"("String")"},
    };
    for (Case const& c : cases) {
        Value out;
        value_type_to_json(c.type, out, c.flags);
        EXPECT_EQ(json_text(out), c.json) << static_cast<int>(c.type) << " flags " << c.flags;
    }
}

TEST(JsonEnumForm, scalar_readers_take_only_their_own_type) {
    ResultPair out;
    // Differs from the -12 that is read next, so the comparison proves that the reader has
    // written.
    int32_t number = 7;
    int32_from_json(out, json_value("-12"), number, 0, "r.result");
    EXPECT_EQ(out.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(number, -12);
    // Nothing is converted: the text "5", the fraction, the boolean and a number above 2147483647
    // are all type errors. The -12 from the successful read must survive each of them.
    for (char const* json : {R"("5")", "3000000000", "1.5", "true"}) {
        int32_from_json(out, json_value(json), number, 0, "r.result");
        EXPECT_EQ(out.result(), ErrorValue::TYPE_MISMATCH) << json;
        EXPECT_STREQ(out.text(), "r.result") << json;
        EXPECT_EQ(number, -12) << json;
    }

    bool flag = false;
    bool_from_json(out, json_value("true"), flag, 0, "a.isActive");
    EXPECT_EQ(out.result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(flag);
    // The number 0 is not taken as false. The flag was set to true just before, so a silent
    // conversion would show in the last check.
    bool_from_json(out, json_value("0"), flag, 0, "a.isActive");
    EXPECT_EQ(out.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(out.text(), "a.isActive");
    EXPECT_TRUE(flag);
}

TEST(JsonEnumForm, time_and_binary_writers) {
    Value out;
    // The unit is a nanosecond: 500 of them are 0.0000005 seconds, written with seven decimals.
    // One day after the start of 1970 gives January 2.
    timestamp_to_json(Timestamp(kDay + 500), out, 0);
    EXPECT_EQ(json_text(out), R"("1970-01-02T00:00:00.0000005Z")");
    timespan_to_json(Timespan(kDay), out, 0);
    EXPECT_EQ(json_text(out), R"("P1D")");

    std::vector<uint8_t> const bytes = {1, 2, 3};
    binary_to_json(BinaryView{bytes.size(), bytes.data()}, out, 0);
    EXPECT_EQ(json_text(out), R"("AQID")");
    // An empty view is still written as a string and not as null, so the type of the member does
    // not depend on its length.
    binary_to_json(BinaryView{}, out, 0);
    EXPECT_EQ(out.type(), ValueType::String);
    EXPECT_EQ(json_text(out), R"("")");
}

TEST(JsonEnumForm, predicates) {
    struct Case {
        Value value;
        bool object;
        bool string;
        bool uint32;
    };
    // A value set to the Map type by hand must count as an object just as a parsed "{}" does.
    Value map;
    map.set_type(ValueType::Map);
    // 4294967295 is the largest 32-bit unsigned number, so it passes while 4294967296 and -1 do
    // not. An array is not an object.
    Case const cases[] = {
        {json_value("{}"), true, false, false},          {map, true, false, false},
        {json_value(R"("x")"), false, true, false},      {json_value("0"), false, false, true},
        {json_value("-1"), false, false, false},         {json_value("4294967295"), false, false, true},
        {json_value("4294967296"), false, false, false}, {json_value("[]"), false, false, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(is_object_value(c.value), c.object) << json_text(c.value);
        EXPECT_EQ(is_string_value(c.value), c.string) << json_text(c.value);
        EXPECT_EQ(is_uint32_value(c.value), c.uint32) << json_text(c.value);
    }
    // A default-constructed reference must be answered with false, so callers can ask about a
    // missing member without a check of their own.
    EXPECT_FALSE(is_object_value(ConstValueRef()));
    EXPECT_FALSE(is_uint32_value(ConstValueRef()));
}

}  // namespace
}  // namespace OrvixSrv
