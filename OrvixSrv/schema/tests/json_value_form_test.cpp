// The JSON form of values both ways: the plain and typed forms with their option bits, the key checks and
// their exceptions, member paths in error texts, the running hash, and the readers of time texts.

#include "values/json_value_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/json_text.h"
#include "Helper/key_rules.h"
#include "Helper/time_text.h"
#include "Helper/value_hash.h"
#include "OrvixSrv/Views.h"

#include "json_values.h"
#include "test_time_units.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

using Testing::kDay;

// Gives each call a fresh Null target and hands it back, so a table row or a single expectation
// can compare the result directly. The in-place behaviour of to_json_value is not reached through
// this helper; its own test calls the function directly.
Value to_json(Value const& source, uint32_t options) {
    Value target;
    to_json_value(source, target, options);
    return target;
}

// An empty list becomes size 0 with a null pointer, so the "empty Binary" row exercises that pair
// of arguments as well. Any other list passes the vector's own data and size.
Value binary_of(std::vector<uint8_t> const& bytes) {
    return Value(Binary{bytes.size(), bytes.empty() ? nullptr : bytes.data()});
}

// Each row fixes both the type and the text of the result. Int is the odd one among the plain
// numbers: 5 comes out as UInt32, while 0 and -5 stay Int, so the sign decides the type even
// though the text would look the same either way.
TEST(JsonValueForm, to_json_writes_scalars_by_type_and_flags) {
    struct Case {
        char const* label;
        Value source;
        uint32_t options;
        ValueType type;
        std::string json;
    };
    // The option bits have an order of precedence. kJsonInt64AsText beats kJsonInt64AsBase64 for
    // Int64 and beats kJsonUInt64AsBinaryA for UInt64, so UINT64_MAX with both bits gives its
    // decimal digits in quotes. kJsonUInt64AsBinaryA leaves an Int64 alone: 1 << 40 still prints
    // as the number 1099511627776. The non-finite doubles become strings because JSON has no
    // number for them.
    Case const cases[] = {
        {.label = "positive Int goes unsigned",
         .source = Value(5),
         .options = 0,
         .type = ValueType::UInt32,
         .json = "5"},
        {.label = "zero Int stays Int", .source = Value(0), .options = 0, .type = ValueType::Int, .json = "0"},
        {.label = "negative Int stays Int", .source = Value(-5), .options = 0, .type = ValueType::Int, .json = "-5"},
        {.label = "Int64 as base64",
         .source = Value(int64_t{1}),
         .options = kJsonInt64AsBase64,
         .type = ValueType::String,
         .json = "\"AQAAAAAAAAA=\""},
        {.label = "decimal wins over base64",
         .source = Value(int64_t{1}),
         .options = kJsonInt64AsText | kJsonInt64AsBase64,
         .type = ValueType::String,
         .json = "\"1\""},
        {.label = "negative Int64 as text",
         .source = Value(int64_t{-2}),
         .options = kJsonInt64AsText,
         .type = ValueType::String,
         .json = "\"-2\""},
        {.label = "Int64 stays plain",
         .source = Value(int64_t{1} << 40),
         .options = 0,
         .type = ValueType::Int64,
         .json = "1099511627776"},
        {.label = "Int64 ignores the UInt64 bit",
         .source = Value(int64_t{1} << 40),
         .options = kJsonUInt64AsBinaryA,
         .type = ValueType::Int64,
         .json = "1099511627776"},
        {.label = "UInt64 as binary text",
         .source = Value(uint64_t{1}),
         .options = kJsonUInt64AsBinaryB,
         .type = ValueType::String,
         .json = "\"AQAAAAAAAAA=\""},
        {.label = "UInt64 as text",
         .source = Value(UINT64_MAX),
         .options = kJsonInt64AsText | kJsonUInt64AsBinaryA,
         .type = ValueType::String,
         .json = "\"18446744073709551615\""},
        {.label = "UInt64 stays plain",
         .source = Value(UINT64_MAX),
         .options = 0,
         .type = ValueType::UInt64,
         .json = "18446744073709551615"},
        {.label = "NaN", .source = Value(std::nan("")), .options = 0, .type = ValueType::String, .json = "\"NaN\""},
        {.label = "minus infinity",
         .source = Value(-std::numeric_limits<double>::infinity()),
         .options = 0,
         .type = ValueType::String,
         .json = "\"-Infinity\""},
        {.label = "plus infinity",
         .source = Value(std::numeric_limits<double>::infinity()),
         .options = 0,
         .type = ValueType::String,
         .json = "\"Infinity\""},
        {.label = "Double", .source = Value(1.5), .options = 0, .type = ValueType::Double, .json = "1.5"},
        {.label = "Binary",
         .source = binary_of({0, 1, 2}),
         .options = 0,
         .type = ValueType::String,
         .json = "\"AAEC\""},
        {.label = "empty Binary", .source = binary_of({}), .options = 0, .type = ValueType::String, .json = "\"\""},
        {.label = "Timespan",
         .source = Value(Timespan(kDay)),
         .options = 0,
         .type = ValueType::String,
         .json = "\"" + Time::timespan_to_iso8601(kDay) + "\""},
        {.label = "DateTime",
         .source = Value(Timestamp(kDay)),
         .options = 0,
         .type = ValueType::String,
         .json = "\"" + Time::timestamp_to_iso8601(kDay) + "\""},
        {.label = "Null", .source = Value(), .options = 0, .type = ValueType::Null, .json = "null"},
    };
    for (Case const& c : cases) {
        Value const out = to_json(c.source, c.options);
        // The text alone can't tell UInt32 5 from Int 5, so the type has to be compared on its
        // own.
        EXPECT_EQ(out.type(), c.type) << c.label;
        EXPECT_EQ(json_text(out), c.json) << c.label;
    }
}

// Covers two ways of keeping type information in JSON: kJsonTyped wraps a value in an object with
// "type" and "value", while kJsonStructType adds a "__StructType" member to the object itself.
// kJsonTypeNames switches both from numbers to names.
TEST(JsonValueForm, to_json_typed_form_and_struct_type) {
    struct Case {
        char const* label;
        Value source;
        uint32_t options;
        std::string json;
    };
    // Two Int elements show that typing goes down into a vector. In the typed form they keep type
    // 2 (Int), although the plain form turns a positive Int into UInt32.
    Value pair;
    pair.set_type(ValueType::Vector);
    pair.get_vector() << Value(1) << Value(2);
    // JSON text reads as a Struct, so a Map has to be made by conversion. Two rows below and the
    // last check of the test share this value.
    Value map = json_value(R"({"a":true})");
    map.convert(ValueType::Map);
    Value empty_struct;
    empty_struct.set_type(ValueType::Struct);
    // The type numbers in these rows are the ValueType codes: 1 for a bool, 2 Int, 5 Vector, 6
    // Map, 7 Struct, 8 Binary. A UInt64 written as binary text is labelled 8 when types are
    // numbers, so its number form says Binary and no longer UInt64; with names it is labelled
    // "UInt64".
    Case const cases[] = {
        {.label = "UInt64 typed with numbers is a Binary",
         .source = Value(uint64_t{1}),
         .options = kJsonTyped | kJsonUInt64AsBinaryA,
         .json = R"({"type":8,"value":"AQAAAAAAAAA="})"},
        {.label = "UInt64 typed with names keeps its name",
         .source = Value(uint64_t{1}),
         .options = kJsonTyped | kJsonUInt64AsBinaryA | kJsonTypeNames,
         .json = R"({"type":"UInt64","value":"AQAAAAAAAAA="})"},
        {.label = "vector elements are typed again",
         .source = pair,
         .options = kJsonTyped,
         .json = R"({"type":5,"value":[{"type":2,"value":1},{"type":2,"value":2}]})"},
        {.label = "empty struct gets its marker",
         .source = empty_struct,
         .options = kJsonStructType,
         .json = R"({"__StructType":7})"},
        {.label = "map marker by name",
         .source = map,
         .options = kJsonStructType | kJsonTypeNames,
         .json = R"({"__StructType":"Map","a":true})"},
        {.label = "typed map members",
         .source = map,
         .options = kJsonTyped,
         .json = R"({"type":6,"value":{"a":{"type":1,"value":true}}})"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(json_text(to_json(c.source, c.options)), c.json) << c.label;
    }
    // Writing without options keeps a Map a Map. This differs from the plain read, where
    // from_json_value turns a Map into a Struct.
    EXPECT_EQ(to_json(map, 0).type(), ValueType::Map);
}

// The target may hold anything beforehand, even the source itself. Both cases must end with just
// the written form and no remains of the earlier content.
TEST(JsonValueForm, to_json_replaces_the_target_and_may_work_in_place) {
    Value value = json_value(R"({"a":{"b":5}})");
    // Source and target are the same object, so the function has to finish with the source before
    // it replaces it. The expected text has three wrappers, for the outer struct, for "a" and for
    // "b", which shows that each level was wrapped exactly once.
    to_json_value(value, value, kJsonTyped);
    EXPECT_EQ(json_text(value), R"({"type":7,"value":{"a":{"type":7,"value":{"b":{"type":2,"value":5}}}}})");

    // The target starts as a struct with a member "old". Writing a Double into it must replace the
    // whole value and not merge into the struct.
    Value target = json_value(R"({"old":1})");
    to_json_value(Value(1.5), target, 0);
    EXPECT_EQ(json_text(target), "1.5");
}

// Builds a struct with types that plain JSON text would lose, writes it in the typed form, passes
// it through real text and reads it back. The "type" member is the single carrier of those types
// across the text.
TEST(JsonValueForm, typed_form_round_trips_the_types_json_cannot_hold) {
    Value source = json_value(R"({"list":[1,-1,"x",null,2.5],"nested":{"flag":false}})");
    ObjectView object = source.get_object();
    // The negative 1 << 40 lies beyond 32 bits and UINT64_MAX beyond the signed 64-bit range, so a
    // reader that narrowed either would give a different number.
    object.insert("i64", Value(int64_t{-1} << 40));
    object.insert("u64", Value(UINT64_MAX));
    object.insert("bin", binary_of({0, 1, 2, 255}));
    // The time has a part below one second, 1234500 ns or 1.2345 ms past the day, so the time text
    // must carry the fraction. The negative span does the same for the sign.
    object.insert("time", Value(Timestamp(kDay + 1234500)));
    object.insert("span", Value(Timespan(-kDay)));
    Value map = json_value(R"({"k":1})");
    map.convert(ValueType::Map);
    object.insert("map", map);

    // The second round writes Int64 as base64 text, yet the read below gets kJsonTyped alone in
    // both rounds. The reader must therefore accept a number or a text for a 64-bit value by
    // looking at the node, without being told which form was written.
    for (uint32_t const extra : {0u, kJsonInt64AsBase64}) {
        std::string const wire = json_text(to_json(source, kJsonTyped | extra));
        Value back;
        ResultPair result;
        from_json_value(result, json_value(wire), back, kJsonTyped, "root", false);
        ASSERT_EQ(result.result(), ErrorValue::SUCCESS) << result.text() << " in " << wire;
        EXPECT_TRUE(back == source) << wire << " came back as " << json_text(back);
        // Equality is not enough here: the plain read test finds a Map equal to a Struct with the
        // same members. The type checks are what would catch a member that came back in a related
        // type.
        EXPECT_EQ(back["i64"].type(), ValueType::Int64);
        EXPECT_EQ(back["u64"].type(), ValueType::UInt64);
        EXPECT_EQ(back["bin"].type(), ValueType::Binary);
        EXPECT_EQ(back["time"].type(), ValueType::DateTime);
        EXPECT_EQ(back["span"].type(), ValueType::Timespan);
        EXPECT_EQ(back["map"].type(), ValueType::Map);
        EXPECT_EQ(back["nested"].type(), ValueType::Struct);
    }
}

// Without option bits the read copies scalars with the type they have and changes just the
// container: the Map at the top becomes a Struct.
TEST(JsonValueForm, plain_read_copies_scalars_and_makes_maps_structs) {
    // The numbers sit at the borders where the reader picks a wider type. 4294967295 is 2^32 - 1,
    // too big for Int but not for UInt32; -9000000000 needs Int64; 18446744073709551615 needs
    // UInt64.
    Value source = json_value(R"({"a":[1,4294967295,-9000000000,18446744073709551615,"t",true,null]})");
    source.convert(ValueType::Map);
    ASSERT_EQ(source.type(), ValueType::Map);
    Value back;
    ResultPair result;
    from_json_value(result, source, back, 0, "", false);
    ASSERT_EQ(result.result(), ErrorValue::SUCCESS);
    // Type and equality are both needed, since the Struct in back compares equal to the Map in
    // source.
    EXPECT_EQ(back.type(), ValueType::Struct);
    EXPECT_TRUE(back == source);
    EXPECT_EQ(back["a"][1].type(), ValueType::UInt32);
    EXPECT_EQ(back["a"][2].type(), ValueType::Int64);
    EXPECT_EQ(back["a"][3].type(), ValueType::UInt64);
}

// One failing typed read. The field path is the location handed to the reader for the root node,
// and text is the full location expected in the error, built from that path and the members walked
// on the way down.
struct ErrorCase {
    char const* label;
    std::string json;
    std::string path;
    ErrorValue result;
    std::string text;
};

// Every row must fail with its own code, name the exact member at fault and leave the target as it
// was.
TEST(JsonValueForm, typed_read_reports_the_member_path) {
    // The location is built step by step: in "root.value[1].value" the root's "value" is a vector,
    // its element 1 is a typed node, and that node lacks "value". An empty root path stays empty
    // on the way down, so an error inside element 0 is reported as "type" and not as
    // "value[0].type". A type given as a name is a TYPE_MISMATCH because the read has no bit for
    // names, while a number outside the known codes is an INVALID_PARAMETER.
    ErrorCase const cases[] = {
        {"no type", R"({"value":1})", "root", ErrorValue::REQUIRED_FIELD, "root.type"},
        {"no value", R"({"type":9})", "root", ErrorValue::REQUIRED_FIELD, "root.value"},
        {"type as name", R"({"type":"Int64","value":1})", "root", ErrorValue::TYPE_MISMATCH, "root.type"},
        {"type beyond the table", R"({"type":20,"value":1})", "root", ErrorValue::INVALID_PARAMETER, "root.type"},
        {"type between the ranges", R"({"type":14,"value":1})", "root", ErrorValue::INVALID_PARAMETER, "root.type"},
        {"negative type", R"({"type":-1,"value":1})", "root", ErrorValue::INVALID_PARAMETER, "root.type"},
        {"empty path names the member", R"({"value":1})", "", ErrorValue::REQUIRED_FIELD, "type"},
        {"empty path stays empty below", R"({"type":5,"value":[{"value":1}]})", "", ErrorValue::REQUIRED_FIELD, "type"},
        {"element of a typed vector", R"({"type":5,"value":[{"type":2,"value":1},{"type":2}]})", "root",
         ErrorValue::REQUIRED_FIELD, "root.value[1].value"},
        {"member of a typed struct", R"({"type":7,"value":{"m":{"type":"x","value":1}}})", "p",
         ErrorValue::TYPE_MISMATCH, "p.value.m.type"},
        {"text that is no Int64", R"({"type":9,"value":"not a number"})", "root", ErrorValue::TYPE_MISMATCH,
         "root.value"},
    };
    for (ErrorCase const& c : cases) {
        // The preset text shows a partial write: a reader that filled the target before finding
        // the error would lose "kept".
        Value target("kept");
        ResultPair result;
        from_json_value(result, json_value(c.json), target, kJsonTyped, c.path, false);
        EXPECT_EQ(result.result(), c.result) << c.label;
        EXPECT_STREQ(result.text(), c.text.c_str()) << c.label;
        EXPECT_EQ(json_text(target), "\"kept\"") << c.label;
    }
}

// A typed node first has its "value" read as plain JSON, then converted to the type its "type"
// member names. The result type thus comes from the node and not from how the number was written.
TEST(JsonValueForm, typed_int64_converts_its_value_after_a_plain_read) {
    struct Case {
        char const* json;
        ValueType type;
        int64_t number;
    };
    // Rows one and two give the same type from a number and from a text, so both wire forms of an
    // Int64 are accepted. The third row reads the same text as the second but as type 12, and
    // gives a UInt64.
    Case const cases[] = {
        {.json = R"({"type":9,"value":5})", .type = ValueType::Int64, .number = 5},
        {.json = R"({"type":9,"value":"AQAAAAAAAAA="})", .type = ValueType::Int64, .number = 1},
        {.json = R"({"type":12,"value":"AQAAAAAAAAA="})", .type = ValueType::UInt64, .number = 1},
        {.json = R"({"type":2,"value":7})", .type = ValueType::Int, .number = 7},
    };
    for (Case const& c : cases) {
        Value target;
        ResultPair result;
        from_json_value(result, json_value(c.json), target, kJsonTyped, "v", false);
        ASSERT_EQ(result.result(), ErrorValue::SUCCESS) << c.json << ": " << result.text();
        EXPECT_EQ(target.type(), c.type) << c.json;
        // get_int64 serves all rows, also the UInt64 and Int ones, because the numbers are small
        // enough to be the same in each type.
        EXPECT_EQ(target.get_int64(), c.number) << c.json;
    }
}

// Binary and Timespan have no plain JSON form, so an untyped read refuses them, wherever in the
// tree they sit.
TEST(JsonValueForm, plain_read_refuses_types_json_cannot_hold) {
    Value source = json_value(R"({"a":[1,2]})");
    // JSON text can't produce a Binary, so it is planted by hand over the parsed 2. Element 0
    // stays valid, which puts the failure in the middle of the walk.
    source["a"][1] = binary_of({1});
    Value target("kept");
    ResultPair result;
    from_json_value(result, source, target, 0, "root", false);
    EXPECT_EQ(result.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(result.text(), "root.a[1]");
    // The whole read fails for one bad element, and the target doesn't receive the part that was
    // already converted.
    EXPECT_EQ(json_text(target), "\"kept\"");

    // The same result object is used again, so the empty text also shows that the earlier
    // "root.a[1]" was replaced. With an empty path and the fault at the root there is no location
    // to report.
    from_json_value(result, Value(Timespan(1)), target, 0, "", false);
    EXPECT_EQ(result.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(result.text(), "");
}

// The key check both as part of the conversion and on its own: they must agree.
TEST(JsonValueForm, key_check_with_its_exceptions) {
    // For a refused row, bad_key is the key at fault and context the path of the object that holds
    // it, not of the key itself. Accepted rows leave both empty.
    struct Case {
        char const* label;
        char const* json;
        bool accepted;
        std::string bad_key;
        std::string context;
    };
    // The exceptions have two depths. Keys directly below "properties", "definitions" and
    // "patternProperties" are free, but the check resumes one level further down: "a|b" passes as
    // a property name and fails inside property "p". Below "userGroups" and "attributes" nothing
    // is checked at any depth the rows reach, including objects inside a vector. The placeholders
    // {key} and {value} count as good keys.
    Case const cases[] = {
        {.label = "good keys", .json = R"({"a":{"b":[{"c":1}]}})", .accepted = true, .bad_key = "", .context = ""},
        {.label = "bad top-level key", .json = R"({"a|b":1})", .accepted = false, .bad_key = "a|b", .context = "cfg"},
        {.label = "bad key in a vector element",
         .json = R"({"a":[1,{"x*":1}]})",
         .accepted = false,
         .bad_key = "x*",
         .context = "cfg.a[1]"},
        {.label = "placeholders are keys",
         .json = R"({"{key}":{"{value}":1}})",
         .accepted = true,
         .bad_key = "",
         .context = ""},
        {.label = "directly below properties",
         .json = R"({"s":{"properties":{"a|b":{"type":"x"}}}})",
         .accepted = true,
         .bad_key = "",
         .context = ""},
        {.label = "below a property of properties",
         .json = R"({"s":{"properties":{"p":{"a|b":1}}}})",
         .accepted = false,
         .bad_key = "a|b",
         .context = "cfg.s.properties.p"},
        {.label = "directly below definitions",
         .json = R"({"definitions":{"[x]":{}}})",
         .accepted = true,
         .bad_key = "",
         .context = ""},
        {.label = "directly below patternProperties",
         .json = R"({"patternProperties":{"^a*$":{}}})",
         .accepted = true,
         .bad_key = "",
         .context = ""},
        {.label = "nothing below userGroups",
         .json = R"({"userGroups":{"a|b":{"c|d":1}}})",
         .accepted = true,
         .bad_key = "",
         .context = ""},
        {.label = "nothing below attributes",
         .json = R"({"attributes":{"x":{"::":[{"*":1}]}}})",
         .accepted = true,
         .bad_key = "",
         .context = ""},
    };
    for (Case const& c : cases) {
        Value const source = json_value(c.json);
        Value target;
        ResultPair converted;
        from_json_value(converted, source, target, kJsonCheckKeys, "cfg", false);
        ResultPair checked;
        // The extra bit has nothing to do with keys. It shows that the stand-alone check picks out
        // its own bit and is not put off by conversion options.
        check_json_keys(checked, source, kJsonCheckKeys | kJsonInt64AsBase64, "cfg", false);
        if (c.accepted) {
            EXPECT_EQ(converted.result(), ErrorValue::SUCCESS) << c.label << ": " << converted.text();
            EXPECT_EQ(checked.result(), ErrorValue::SUCCESS) << c.label << ": " << checked.text();
            continue;
        }
        // The expected error comes from validate_key itself, called with the key and its context.
        // The whole ResultPair can then be compared, code and text, without repeating the wording
        // of the message here.
        ResultPair const expected = validate_key(c.bad_key.c_str(), c.context, true);
        EXPECT_EQ(converted, expected) << c.label << ": " << converted.text();
        EXPECT_EQ(checked, expected) << c.label << ": " << checked.text();
        // The target was Null before the call, so it must still be empty after a refused key.
        EXPECT_TRUE(target.empty()) << c.label;
    }

    // Without the bit nothing is checked.
    ResultPair result;
    Value target;
    from_json_value(result, json_value(R"({"a|b":1})"), target, 0, "cfg", false);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
    check_json_keys(result, json_value(R"({"a|b":1})"), 0, "cfg", false);
    EXPECT_EQ(result.result(), ErrorValue::SUCCESS);
}

// Rebuilds the expected hash by hand with the same combine calls the reader must make, in the same
// order. Any change of order or of the type codes changes the hash and breaks these expectations.
TEST(JsonValueForm, running_hash_follows_the_conversion) {
    uint32_t const seed = 77;
    {
        // A vector adds each index, then the element; scalars add value then type; the vector ends with 5.
        uint32_t expected = seed;
        // Element 0 of [1,"a",2.5,null]: its index 0, its value 1, then 2 for Int.
        Hash::combine(expected, 0);
        Hash::combine(expected, 1);
        Hash::combine(expected, 2);
        // Element 1: index 1, the raw hash of its text, then 4 for String.
        Hash::combine(expected, 1);
        Hash::combine(expected, Hash::raw_hash("a"));
        Hash::combine(expected, 4);
        // Element 2: index 2, then the double through its own combine function, then type code 3.
        Hash::combine(expected, 2);
        Hash::combine_double(expected, 2.5);
        Hash::combine(expected, 3);
        // This 3 is the index of the null element; the 3 on the line before is the type code of
        // the Double.
        Hash::combine(expected, 3);
        Hash::combine(expected, 0);  // Null adds only its type
        Hash::combine(expected, 5);

        // The hash is passed in with a start value and updated by the call, so it has to begin at
        // the same seed as the expected one.
        uint32_t hash = seed;
        Value target;
        ResultPair result;
        from_json_value(result, json_value(R"([1,"a",2.5,null])"), target, kJsonHash, "", false, hash);
        ASSERT_EQ(result.result(), ErrorValue::SUCCESS);
        EXPECT_EQ(hash, expected);
    }
    {
        // A map adds the value hash of the converted struct and nothing for its members.
        Value map = json_value(R"({"a":[1],"b":"x"})");
        map.convert(ValueType::Map);
        uint32_t hash = seed;
        Value target;
        ResultPair result;
        from_json_value(result, map, target, kJsonHash, "", false, hash);
        uint32_t expected = seed;
        // The expectation needs the converted target, so it can be computed only after the read.
        // Hashing the Struct in target also shows that the Map was converted before it was hashed.
        Hash::combine(expected, Hash::value_hash(target));
        EXPECT_EQ(target.type(), ValueType::Struct);
        EXPECT_EQ(hash, expected);
    }
    {
        // A typed node adds the value hash of its converted value.
        uint32_t hash = seed;
        Value target;
        ResultPair result;
        from_json_value(result, json_value(R"({"type":9,"value":"AQAAAAAAAAA="})"), target, kJsonTyped | kJsonHash, "",
                        false, hash);
        uint32_t expected = seed;
        // The node counts as the Int64 1 it stands for. Its "type" and "value" members leave no
        // trace of their own in the hash.
        Hash::combine(expected, Hash::value_hash(Value(int64_t{1})));
        EXPECT_EQ(hash, expected);
    }
    {
        // Without the bit the cell is left alone.
        uint32_t hash = seed;
        Value target;
        ResultPair result;
        from_json_value(result, json_value("[1,2]"), target, 0, "", false, hash);
        EXPECT_EQ(hash, seed);
    }
}

// Moving a freshly read tree must answer exactly what converting a copy answers: the same result and text,
// the same value and the same running hash (structs hash through their whole content).
TEST(JsonValueForm, moved_read_matches_the_copying_read) {
    // Besides well-formed trees, some rows carry marks such as '|' or '*' in their keys, so that
    // the two reads are also compared where the key check has something to decide. The numbers
    // include the smallest Int64 and the largest UInt32 and UInt64, whose types must survive the
    // move.
    char const* const texts[] = {
        R"({"mode":1,"limits":[0,100,250],"enabled":true})",
        R"({"a":{"b":[null,false,-2.5,"t\u00e9il",{"c":"x"}]},"big":18446744073709551615,"neg":-9223372036854775808})",
        R"([{"k":1},[{"n":{"m":4294967295}}],"s"])",
        R"({"a:b":1,"{key}":2,"":3})",
        R"({"ok":{"x|y":1}})",
        R"({"ok":[1,{"z::":2}]})",
        R"({"attributes":{"a*":1},"userGroups":{"[g]":2}})",
        // Single numbers and texts, which move without a walk.
        R"(12.5)",
        R"(-7)",
        R"(4294967295)",
        R"(-9223372036854775808)",
        R"(18446744073709551615)",
        R"("speed t\u00e9il")",
        R"(true)",
        R"(false)",
        R"(null)",
    };
    // Hash alone, hash with key check, and key check alone: the two features run in one walk and
    // must not depend on each other being on.
    for (uint32_t const options : {kJsonHash, kJsonHash | kJsonCheckKeys, kJsonCheckKeys}) {
        for (char const* const text : texts) {
            Value const source = json_value(text);
            Value copied_target;
            ResultPair copied;
            uint32_t copied_hash = 5;
            from_json_value(copied, source, copied_target, options, "cmd", false, copied_hash);

            // The moving read may empty its source, so it gets a tree of its own, parsed from the
            // same text. The copying read keeps working on the const one.
            Value moved_source = json_value(text);
            Value moved_target;
            ResultPair moved;
            uint32_t moved_hash = 5;
            from_json_value_moved(moved, moved_source, moved_target, options, "cmd", moved_hash);

            EXPECT_EQ(moved, copied) << text << " options " << options;
            // The hashes are compared for failed reads too, so both reads must have added the same
            // parts by the time they stop. The values are compared after a success only.
            EXPECT_EQ(moved_hash, copied_hash) << text << " options " << options;
            if (copied.result() == ErrorValue::SUCCESS) {
                EXPECT_EQ(json_text(moved_target), json_text(copied_target)) << text;
            }
        }
    }

    // A tree the reader does not make (a Map deep inside) is converted instead of moved, and hashes alike.
    auto mixed = [] {
        // Builds the list [1, {"x":1, "m":{"b":[2,{"c":true}]}}], in which "m" is a Map two levels
        // down. Checking the root type alone would not notice it.
        Value map = json_value(R"({"b":[2,{"c":true}]})");
        map.convert(ValueType::Map);
        Value holder = json_value(R"({"x":1})");
        holder.get_object().insert("m", std::move(map));
        Value list;
        // ensure_vector turns the Null value into a vector, to which the elements can then be
        // appended.
        VectorView const elements = ValueRef(list).ensure_vector();
        elements << Value(1);
        elements << std::move(holder);
        return list;
    };
    uint32_t copied_hash = 9;
    Value copied_target;
    ResultPair copied;
    from_json_value(copied, mixed(), copied_target, kJsonHash | kJsonCheckKeys, "", false, copied_hash);
    uint32_t moved_hash = 9;
    // Kept in a variable of its own because the last check looks at the source after the call.
    Value moved_source = mixed();
    Value moved_target;
    ResultPair moved;
    from_json_value_moved(moved, moved_source, moved_target, kJsonHash | kJsonCheckKeys, "", moved_hash);
    ASSERT_EQ(copied.result(), ErrorValue::SUCCESS) << copied.text();
    EXPECT_EQ(moved, copied);
    EXPECT_EQ(moved_hash, copied_hash);
    EXPECT_EQ(json_text(moved_target), json_text(copied_target));
    // A fresh mixed() is the reference. Once the Map is found, the read falls back to converting,
    // and a source already half moved out would show here as lost members.
    EXPECT_EQ(json_text(moved_source), json_text(mixed())) << "a converted source stays as it is";
}

// The two helpers treat an empty path differently. join_member_path keeps it empty, so no location
// builds up below an unnamed root, whereas make_path_error still names the last member: "" with
// "type" gives "type".
TEST(JsonValueForm, path_helpers) {
    EXPECT_EQ(join_member_path("a.b", "c"), "a.b.c");
    EXPECT_EQ(join_member_path("", "c"), "");
    EXPECT_EQ(join_member_path("a", nullptr), "a");
    ResultPair out;
    EXPECT_STREQ(make_path_error(out, ErrorValue::TYPE_MISMATCH, "a", "type").text(), "a.type");
    EXPECT_STREQ(make_path_error(out, ErrorValue::TYPE_MISMATCH, "", "type").text(), "type");
    EXPECT_STREQ(make_path_error(out, ErrorValue::TYPE_MISMATCH, "a", nullptr).text(), "a");
    EXPECT_STREQ(make_path_error(out, ErrorValue::FAIL, "", nullptr).text(), "");
    // Each call overwrites the same object, so out holds the code of the last one, FAIL, and not
    // an earlier TYPE_MISMATCH.
    EXPECT_EQ(out.result(), ErrorValue::FAIL);
}

// The readers tell two faults apart: a value that is no text is a TYPE_MISMATCH, and a text that
// can't be read as a time is an INVALID_PARAMETER. The path is passed on as the error text
// unchanged.
TEST(JsonValueForm, time_text_readers) {
    ResultPair out;
    Timespan span(3);
    parse_timespan_value(out, Value(5), span, 0, "m.duration");
    EXPECT_EQ(out.result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(out.text(), "m.duration");
    parse_timespan_value(out, Value("soon"), span, 0, "m.duration");
    EXPECT_EQ(out.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(out.text(), "m.duration");
    // The start value 3 is still there after two failed reads, so a failure doesn't touch the
    // caller's span.
    EXPECT_EQ(span.nanoseconds(), 3);
    parse_timespan_value(out, Value("P1D"), span, 0, "m.duration");
    EXPECT_EQ(out.result(), ErrorValue::SUCCESS);
    // P1D is one day, and the span counts nanoseconds: 24 * 3600 * 10^9 = 86400000000000.
    EXPECT_EQ(span.nanoseconds(), kDay);

    Timestamp time(3);
    parse_timestamp_value(out, Value("yesterday"), time, 0, "");
    EXPECT_EQ(out.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(out.text(), "");
    parse_timestamp_value(out, Value("1970-01-02T00:00:00Z"), time, 0, "t");
    EXPECT_EQ(out.result(), ErrorValue::SUCCESS);
    // Timestamps count nanoseconds from the start of 1970 in UTC, so midnight of 2 January is
    // exactly one day.
    EXPECT_EQ(time.nanoseconds(), kDay);
}

}  // namespace
}  // namespace OrvixSrv
