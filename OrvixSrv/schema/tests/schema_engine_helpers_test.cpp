/*
 * Exercises the helpers that read schema keywords, compare and classify values, check formats,
 * render value paths, resolve data references and build error records. Most tests hold a local
 * table of cases: a row supplies an input and the expected result, the loop calls the helper on
 * it, and a label or the source text names the row that failed. The builders at the top make nodes
 * for those rows, and PathChain supplies the linked steps that the path, reference and error tests
 * pass on. No state is shared between tests, so their order doesn't matter.
 */
#include "engine/schema_engine_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_syntax.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// The tables use a default-constructed node as their Null value; the name says so where a bare
// OwnedNode() would not.
OwnedNode null_node() { return OwnedNode(); }

// Takes the node by value and hands it on, so it can wrap another builder inside a table row:
// marked(int_node(5)) is still an Int holding 5, but with its `any` flag set.
OwnedNode marked(OwnedNode n) {
    n->any = 1;
    return n;
}

// Builds an object with a single member. The type is set first so that the insert lands in the
// wanted kind of object. `value` is a by-value parameter whose node ends with this call, so the
// member in the result has to stand without it.
OwnedNode object_of(ValueType type, std::string_view key, OwnedNode value) {
    OwnedNode n;
    Detail::value_set_type(n.get(), type);
    member_insert(n.get(), key, value.get());
    return n;
}

// Building the schema from nodes instead of JSON text lets a row choose the exact storage type of
// the keyword, such as a UInt32 or a marked String.
OwnedNode schema_with(std::string_view key, OwnedNode value) {
    return object_of(ValueType::Struct, key, std::move(value));
}

// NaN compares unequal to everything, itself included; the equality and duplicate cases rest on
// that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// From here on a double no longer tells neighbouring integers apart: 2^53 + 1 rounds to 2^53.
// Every integer of smaller magnitude has a double of its own.
constexpr double kTwoTo53 = 9007199254740992.0;

// ---- Member readers

TEST(MemberAsInteger, ReadsIntegersAndIntegralDoublesBelowTwoTo53) {
    struct Case {
        char const* label;
        OwnedNode member;
        std::optional<int64_t> expected;
    };
    // Integer types pass through, a UInt64 above INT64_MAX is clamped, and a Double counts only
    // when it is whole and strictly inside +/-2^53. So 9007199254740991.0 is accepted while
    // 9007199254740992.0 gives nothing although it is whole, because 2^53 + 1 would arrive as the
    // same double. Text is not parsed: "3" gives nothing.
    Case cases[] = {
        {"Int", int_node(-7), -7},
        {"Int64 minimum", int64_node(INT64_MIN), INT64_MIN},
        {"UInt32 maximum", uint32_node(UINT32_MAX), int64_t{UINT32_MAX}},
        {"UInt64 in range", uint64_node(42), 42},
        // Read as a signed value it would turn into -1 and invert the meaning of a bound.
        {"UInt64 maximum saturates", uint64_node(UINT64_MAX), INT64_MAX},
        {"marked Int", marked(int_node(5)), 5},
        {"Double 3.0", double_node(3.0), 3},
        {"Double -0.0", double_node(-0.0), 0},
        {"Double just below 2^53", double_node(kTwoTo53 - 1), int64_t{9007199254740991}},
        {"Double -(2^53 - 1)", double_node(-(kTwoTo53 - 1)), int64_t{-9007199254740991}},
        {"Double 3.5", double_node(3.5), std::nullopt},
        {"Double 2^53", double_node(kTwoTo53), std::nullopt},
        {"Double -2^53", double_node(-kTwoTo53), std::nullopt},
        {"Double NaN", double_node(kNaN), std::nullopt},
        {"Double infinity", double_node(std::numeric_limits<double>::infinity()), std::nullopt},
        {"text 3", text_node("3"), std::nullopt},
        {"Bool", bool_node(true), std::nullopt},
        {"Null", null_node(), std::nullopt},
    };
    for (Case& c : cases) {
        // The node is moved out of the row, which is why neither the table nor the loop variable
        // is const. After this line only the label and the expected value of the row may be used.
        OwnedNode schema = schema_with("minLength", std::move(c.member));
        EXPECT_EQ(member_as_integer(schema.get(), "minLength"), c.expected) << c.label;
    }
    OwnedNode schema = schema_with("minLength", int_node(1));
    // An absent keyword, a node that is no object and a null schema all give the same empty result
    // as a member of the wrong type, so a caller can't tell these cases apart.
    EXPECT_EQ(member_as_integer(schema.get(), "maxLength"), std::nullopt);
    OwnedNode not_object = int_node(1);
    EXPECT_EQ(member_as_integer(not_object.get(), "minLength"), std::nullopt);
    EXPECT_EQ(member_as_integer(nullptr, "minLength"), std::nullopt);
}

// The reader checks the bytes as well as the type. "\xC3\x28" fails because 0xC3 needs a
// continuation byte after it, and "\xED\xA0\x80" fails because it encodes U+D800, a surrogate,
// which UTF-8 excludes. An empty String is still a value and differs from nullopt.
TEST(MemberAsText, TakesStringAndAnyTextsThatAreUtf8) {
    struct Case {
        char const* label;
        OwnedNode member;
        std::optional<std::string_view> expected;
    };
    // The bytes "abc" would pass the UTF-8 check, so the nullopt expected for this node shows that
    // its Binary type is what rules it out, even with the flag set.
    OwnedNode binary_any;
    Detail::value_set_binary(binary_any.get(), "abc", 3);
    binary_any->any = 1;
    Case cases[] = {
        {"String", text_node("date-time"), "date-time"},        {"empty String", text_node(""), ""},
        {"marked String", marked(text_node("uri")), "uri"},     {"two-byte UTF-8", text_node("\xC3\xA9"), "\xC3\xA9"},
        {"invalid UTF-8", text_node("\xC3\x28"), std::nullopt}, {"surrogate", text_node("\xED\xA0\x80"), std::nullopt},
        {"marked Binary", std::move(binary_any), std::nullopt}, {"Int", int_node(1), std::nullopt},
    };
    for (Case& c : cases) {
        OwnedNode schema = schema_with("format", std::move(c.member));
        EXPECT_EQ(member_as_text(schema.get(), "format"), c.expected) << c.label;
    }
}

TEST(MemberElements, GivesTheVectorElementsInOrderAndNothingForOtherMembers) {
    OwnedNode schema = parse(R"({"enum": [3, "a", null], "const": "x", "empty": []})");
    // A span doesn't own its elements, so `schema` is kept alive for as long as they are read.
    std::optional<std::span<ValueNode const>> const elements = member_elements(schema.get(), "enum");
    ASSERT_TRUE(elements.has_value());
    // Asserted, not merely expected, because the indexing below would run past the end of a
    // shorter span.
    ASSERT_EQ(elements->size(), 3u);
    EXPECT_EQ(Detail::value_get_int32(&(*elements)[0]), 3);
    EXPECT_EQ(Detail::value_get_text(&(*elements)[1]), "a");
    EXPECT_EQ((*elements)[2].type_code, Detail::kCodeNull);

    // An empty vector gives a span of length 0, which stays distinct from the nullopt of a member
    // that is no vector or isn't there.
    std::optional<std::span<ValueNode const>> const empty = member_elements(schema.get(), "empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(member_elements(schema.get(), "const").has_value());
    EXPECT_FALSE(member_elements(schema.get(), "missing").has_value());
}

// The text is converted to the requested type and handed back as a raw count in which one second
// is 1000000000: "PT1.5S" becomes 1500000000, and one second past the start of 1970 becomes
// 1000000000. Text that doesn't fit the requested type gives nothing, even if it is valid for the
// other one.
TEST(MemberAsConvertedScalar, ConvertsDateTimeAndTimespanBoundsToTicks) {
    struct Case {
        char const* label;
        OwnedNode member;
        uint8_t type;
        std::optional<int64_t> expected;
    };
    Case cases[] = {
        {"date-time", text_node("1970-01-01T00:00:01Z"), Detail::kCodeDateTime, int64_t{1000000000}},
        {"timespan", text_node("PT1.5S"), Detail::kCodeTimespan, int64_t{1500000000}},
        {"negative timespan", text_node("-PT2S"), Detail::kCodeTimespan, int64_t{-2000000000}},
        {"not a date-time", text_node("yesterday"), Detail::kCodeDateTime, std::nullopt},
        {"date-time as timespan", text_node("1970-01-01T00:00:01Z"), Detail::kCodeTimespan, std::nullopt},
        // An Int would convert to a Timespan as milliseconds; a bound must be written as text.
        {"Int", int_node(5), Detail::kCodeTimespan, std::nullopt},
    };
    for (Case& c : cases) {
        OwnedNode schema = schema_with("formatMinimum", std::move(c.member));
        EXPECT_EQ(member_as_converted_scalar(schema.get(), "formatMinimum", c.type), c.expected) << c.label;
        // The schema holds only "formatMinimum", so the other keyword must give nothing whatever
        // the type asked for.
        EXPECT_EQ(member_as_converted_scalar(schema.get(), "formatMaximum", c.type), std::nullopt) << c.label;
    }
    // The schema itself stays as it was.
    OwnedNode schema = schema_with("formatMaximum", text_node("PT1S"));
    EXPECT_TRUE(member_as_converted_scalar(schema.get(), "formatMaximum", Detail::kCodeTimespan).has_value());
    // A conversion done on the member itself would leave a Timespan node here, and the keyword
    // could no longer be read as text.
    EXPECT_EQ(Detail::value_get_text(Detail::map_get(schema.get(), "formatMaximum")), "PT1S");
}

// The "allOf" elements are read in turn, a later "writeValue" replacing an earlier one, so "a"
// followed by "b" gives "b". The schema's own "writeValue" counts only if no element supplied one.
// In these cases void_only is settled by the elements alone: it is true when one of them sets the
// function flag and none has a usable write value, so an own "writeValue" doesn't clear it.
TEST(FunctionInfo, ReadsAllOfElementsBeforeTheSchemaItself) {
    struct Case {
        char const* schema;
        bool is_function;
        char const* write_value_id;  // the "id" member of the write-value schema found, or null for none
        bool void_only;
    };
    // Members of the wrong type are passed over as if absent: "function" has to be the Bool true,
    // "writeValue" an object and "allOf" a vector. In the row with "writeValue": [1] inside an
    // element, the schema's own value is therefore the one found.
    Case const cases[] = {
        {R"({})", false, nullptr, false},
        {R"({"function": true, "writeValue": {"id": "own"}})", true, "own", false},
        {R"({"function": "true"})", false, nullptr, false},
        {R"({"writeValue": 5})", false, nullptr, false},
        {R"({"allOf": [{"function": true}]})", true, nullptr, true},
        {R"({"allOf": [{"function": true}, {"writeValue": {"id": "a"}}]})", true, "a", false},
        {R"({"allOf": [{"writeValue": {"id": "a"}}, {"writeValue": {"id": "b"}}], "writeValue": {"id": "own"}})", false,
         "b", false},
        // The flag from an element and the schema's own write value: still void_only.
        {R"({"allOf": [{"function": true}], "writeValue": {"id": "own"}})", true, "own", true},
        {R"({"allOf": [{"function": false}], "function": true})", true, nullptr, false},
        {R"({"allOf": [{"writeValue": [1]}], "writeValue": {"id": "own"}})", false, "own", false},
        {R"({"allOf": {"function": true}})", false, nullptr, false},
    };
    for (Case const& c : cases) {
        OwnedNode schema = parse(c.schema);
        FunctionInfo const info = function_info(schema.get());
        EXPECT_EQ(info.is_function, c.is_function) << c.schema;
        EXPECT_EQ(info.void_only, c.void_only) << c.schema;
        if (c.write_value_id == nullptr) {
            EXPECT_EQ(info.write_value, nullptr) << c.schema;
        } else {
            // Ends the test before map_get would be handed a null write value.
            ASSERT_NE(info.write_value, nullptr) << c.schema;
            EXPECT_EQ(Detail::value_get_text(Detail::map_get(info.write_value, "id")), c.write_value_id) << c.schema;
        }
    }
}

// Unknown names and entries that aren't text are dropped one by one without spoiling the rest:
// ["string", "bogus", 3, "null", "object"] keeps three types in the order written. A single name
// acts as a list of one. An empty result can therefore mean a missing keyword, an empty list or
// nothing but unknown names.
TEST(TypeList, KeepsKnownNamesInKeywordOrder) {
    struct Case {
        char const* schema;
        std::vector<JsonType> expected;
    };
    Case const cases[] = {
        {R"({"type": "integer"})", {JsonType::Integer}},
        {R"({"type": ["string", "bogus", 3, "null", "object"]})", {JsonType::String, JsonType::Null, JsonType::Object}},
        {R"({"type": "bogus"})", {}},
        {R"({"type": 4})", {}},
        {R"({"type": []})", {}},
        {R"({})", {}},
    };
    for (Case const& c : cases) {
        OwnedNode schema = parse(c.schema);
        EXPECT_EQ(type_list(schema.get()), c.expected) << c.schema;
    }
}

TEST(RecordTypeOfDefinition, NamesOnlyTheThreeRecordDefinitions) {
    EXPECT_EQ(record_type_of_definition("/definitions/event"), Detail::kCodeEvent);
    EXPECT_EQ(record_type_of_definition("/definitions/message"), Detail::kCodeMessage);
    EXPECT_EQ(record_type_of_definition("/definitions/alarm"), Detail::kCodeAlarm);
    // The whole text has to match. Apart from the empty one, these near misses differ in a single
    // respect each: a leading "#", a trailing "s" and a capital letter.
    for (std::string_view other : {"", "#/definitions/event", "/definitions/events", "/definitions/Alarm"}) {
        EXPECT_EQ(record_type_of_definition(other), std::nullopt) << other;
    }
}

// ---- Numbers and equality

TEST(NumberOf, GivesIntegersDoublesAndNumbersReadFromText) {
    struct Case {
        char const* label;
        OwnedNode value;
        std::optional<NumericValue> expected;
    };
    // The fields are the double flag, the real value and the integer, in that order. The loop
    // compares only the field that the flag selects, so the other one is a plain zero. Int128 is
    // wide enough for both INT64_MIN and UINT64_MAX, which no 64-bit type is.
    auto integer = [](Int128 v) { return NumericValue{false, 0.0, v}; };
    auto real = [](double v) { return NumericValue{true, v, 0}; };
    // The expected result for this node is the integer 0: its type code still makes it a number,
    // but the stored 99 isn't read through a type that doesn't match.
    OwnedNode mismatched = int64_node(99);
    mismatched->type_code = Detail::kCodeInt;  // Int64 storage under an Int type code
    // Text is read as a number here, unlike in member_as_integer. A whole number becomes an
    // integer, even 18446744073709551615, which lies beyond the signed 64-bit range, while "2.5"
    // becomes a double. Bool and Null are no numbers.
    Case cases[] = {
        {"Int", int_node(-3), integer(-3)},
        {"UInt64 maximum", uint64_node(UINT64_MAX), integer(Int128{UINT64_MAX})},
        {"Int64 minimum", int64_node(INT64_MIN), integer(INT64_MIN)},
        {"Double", double_node(2.5), real(2.5)},
        {"marked Int", marked(int_node(4)), integer(4)},
        {"storage not matching the type", std::move(mismatched), integer(0)},
        {"integer text", text_node("12"), integer(12)},
        {"negative integer text", text_node("-5"), integer(-5)},
        {"unsigned 64-bit text", text_node("18446744073709551615"), integer(Int128{UINT64_MAX})},
        {"decimal text", text_node("2.5"), real(2.5)},
        {"marked text", marked(text_node("7")), integer(7)},
        {"not a number", text_node("seven"), std::nullopt},
        {"Bool", bool_node(true), std::nullopt},
        {"Null", null_node(), std::nullopt},
    };
    for (Case& c : cases) {
        std::optional<NumericValue> const got = number_of(c.value.get());
        // Presence is compared first, so past the `continue` both optionals can be dereferenced.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.label;
        if (!got) continue;
        EXPECT_EQ(got->is_double, c.expected->is_double) << c.label;
        if (got->is_double) {
            EXPECT_EQ(got->real, c.expected->real) << c.label;
        } else {
            EXPECT_TRUE(got->integer == c.expected->integer) << c.label;
        }
    }
}

TEST(ValuesEqual, ComparesNumbersByValueAcrossTypesAndEverythingElseByNodeEquality) {
    struct Case {
        char const* label;
        OwnedNode a;
        OwnedNode b;
        bool equal;
    };
    // Text isn't read as a number in a comparison, so Int 1 and "1" differ although number_of
    // would give 1 for both. Inside containers numbers are again compared by value, which makes
    // [1] equal to [1.0], and a Map can equal a Struct with the same members.
    Case cases[] = {
        {"Int 1 and Double 1.0", int_node(1), double_node(1.0), true},
        {"Int 1 and Double 1.5", int_node(1), double_node(1.5), false},
        // They share their 64-bit pattern.
        {"UInt64 maximum and Int64 -1", uint64_node(UINT64_MAX), int64_node(-1), false},
        {"UInt32 and UInt64", uint32_node(7), uint64_node(7), true},
        {"Int64 and Int", int64_node(-2), int_node(-2), true},
        // The integer is rounded to the nearest double before comparing.
        {"Int64 2^53 + 1 and Double 2^53", int64_node(9007199254740993), double_node(kTwoTo53), true},
        {"NaN and NaN", double_node(kNaN), double_node(kNaN), false},
        {"NaN and Int 0", double_node(kNaN), int_node(0), false},
        {"marked numbers differ", marked(int_node(1)), marked(int_node(2)), false},
        {"marked and plain Int", marked(int_node(3)), int_node(3), true},
        {"Int 1 and text 1", int_node(1), text_node("1"), false},
        {"equal texts", text_node("a"), text_node("a"), true},
        {"Null and Null", null_node(), null_node(), true},
        {"Map and Struct with the same members", object_of(ValueType::Map, "x", int_node(1)),
         object_of(ValueType::Struct, "x", int_node(1)), true},
        {"Map and Struct with different members", object_of(ValueType::Map, "x", int_node(1)),
         object_of(ValueType::Struct, "x", int_node(2)), false},
        {"vectors of numbers of different types", vector_of(nodes(int_node(1))), vector_of(nodes(double_node(1.0))),
         true},
    };
    for (Case& c : cases) {
        EXPECT_EQ(values_equal(c.a.get(), c.b.get()), c.equal) << c.label;
        // Equality has to be symmetric. Mixed pairs such as Int and Double are the ones where the
        // order of the arguments could matter.
        EXPECT_EQ(values_equal(c.b.get(), c.a.get()), c.equal) << c.label << " (swapped)";
    }
}

// The later element of the pair is reported: in [1, 2, 1.0] it is the one at index 2. For [2, 1,
// 1, 2] the answer is 3, because the 2 at index 0 finds its partner first; a scan ordered by the
// later element would answer 2.
TEST(FindDuplicate, GivesTheFirstLaterElementEqualToAnEarlierOne) {
    struct Case {
        char const* vector;
        std::optional<uint64_t> duplicate_index;
    };
    Case const cases[] = {
        {"[1, 2, 1.0]", 2},
        {"[1, 2, 3]", std::nullopt},
        {"[]", std::nullopt},
        // The first element is tried against every later one before the second is.
        {"[2, 1, 1, 2]", 3},
        {R"([{"a": 1}, [1], {"a": 1.0}])", 2},
        {R"(["1", 1])", std::nullopt},
    };
    for (Case const& c : cases) {
        OwnedNode vector = parse(c.vector);
        ValueNode const* found = find_duplicate(vector.get());
        if (!c.duplicate_index) {
            EXPECT_EQ(found, nullptr) << c.vector;
        } else {
            // Compares addresses, so the result must be the element inside the vector itself and
            // not an equal copy.
            EXPECT_EQ(found, Detail::vector_element_at(vector.get(), *c.duplicate_index)) << c.vector;
        }
    }
    // Built from nodes because JSON has no way to write NaN. No NaN equals another, so two of them
    // are no duplicate.
    OwnedNode nans = vector_of(nodes(double_node(kNaN), double_node(kNaN)));
    EXPECT_EQ(find_duplicate(nans.get()), nullptr);
    // Two equal members of an object don't count, since only vectors are searched. A null pointer
    // gives nullptr too.
    OwnedNode not_vector = parse(R"({"a": 1, "b": 1})");
    EXPECT_EQ(find_duplicate(not_vector.get()), nullptr);
    EXPECT_EQ(find_duplicate(nullptr), nullptr);
}

// Casting to double and straight back is not a sufficient test: in C++ converting a double that
// lies outside the integer's range is undefined, so the two 64-bit maxima need a range check
// before the cast back.
TEST(ExactAsDouble, AcceptsOnlyValuesThatSurviveTheRoundTrip) {
    struct Case {
        char const* label;
        OwnedNode value;
        bool exact;
    };
    // What counts is the number of significant bits, not the size. INT64_MIN is -2^63, a power of
    // two, and converts exactly, while INT64_MAX needs 63 bits where a double has 53. A Double is
    // exact by itself, even 0.1, as nothing gets converted.
    Case cases[] = {
        {"Int", int_node(INT32_MIN), true},
        {"UInt32", uint32_node(UINT32_MAX), true},
        {"Double", double_node(0.1), true},
        {"Int64 2^53", int64_node(9007199254740992), true},
        {"Int64 2^53 + 1", int64_node(9007199254740993), false},
        {"Int64 minimum", int64_node(INT64_MIN), true},
        // Rounds to 2^63, outside the signed range.
        {"Int64 maximum", int64_node(INT64_MAX), false},
        {"UInt64 2^63", uint64_node(uint64_t{1} << 63), true},
        // Rounds to 2^64, outside the unsigned range.
        {"UInt64 maximum", uint64_node(UINT64_MAX), false},
        {"text", text_node("1"), false},
        {"Null", null_node(), false},
    };
    for (Case& c : cases) EXPECT_EQ(exact_as_double(c.value.get()), c.exact) << c.label;
}

// ---- Formats

TEST(FormatNames, MapToValueTypesAndValidityClass) {
    struct Case {
        std::string_view format;
        std::optional<Detail::TypeCode> type;
        bool builtin;
    };
    // No row has both a value type and the builtin flag: names that map to a value type report
    // false for the flag. "ipv6" and "date" belong to neither group, and the lookup is
    // case-sensitive, as "URI" against "uri" shows.
    Case const cases[] = {
        {.format = "int64", .type = Detail::kCodeInt64, .builtin = false},
        {.format = "uint64", .type = Detail::kCodeUInt64, .builtin = false},
        {.format = "base64", .type = Detail::kCodeBinary, .builtin = false},
        {.format = "certificate", .type = Detail::kCodeBinary, .builtin = false},
        {.format = "timespan", .type = Detail::kCodeTimespan, .builtin = false},
        {.format = "date-time", .type = Detail::kCodeDateTime, .builtin = false},
        {.format = "uri", .type = std::nullopt, .builtin = true},
        {.format = "ipv4", .type = std::nullopt, .builtin = true},
        {.format = "email", .type = std::nullopt, .builtin = true},
        {.format = "regex", .type = std::nullopt, .builtin = true},
        {.format = "qelnetid", .type = std::nullopt, .builtin = true},
        {.format = "hostname", .type = std::nullopt, .builtin = true},
        {.format = "json-pointer", .type = std::nullopt, .builtin = true},
        {.format = "ipv6", .type = std::nullopt, .builtin = false},
        {.format = "date", .type = std::nullopt, .builtin = false},
        {.format = "URI", .type = std::nullopt, .builtin = false},
        {.format = "", .type = std::nullopt, .builtin = false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(format_value_type(c.format), c.type) << c.format;
        EXPECT_EQ(builtin_format_class(c.format), c.builtin) << c.format;
    }
}

TEST(BinaryFormatOk, NeedsBase64AndEightBytesForTheIntegerFormats) {
    struct Case {
        char const* label;
        OwnedNode value;
        std::string_view format;
        bool ok;
    };
    OwnedNode binary;
    Detail::value_set_binary(binary.get(), "1234", 4);
    // The integer formats demand exactly 8 decoded bytes. Twelve base64 characters with one "="
    // carry 9 - 1 = 8 bytes and pass; eight characters with two "=" carry 6 - 2 = 4 and pass only
    // as plain "base64". A Binary node needs no decoding.
    Case cases[] = {
        {.label = "8 bytes as int64", .value = text_node("AQAAAAAAAAA="), .format = "int64", .ok = true},
        {.label = "8 bytes as uint64", .value = text_node("AQAAAAAAAAA="), .format = "uint64", .ok = true},
        {.label = "4 bytes as int64", .value = text_node("AQIDBA=="), .format = "int64", .ok = false},
        {.label = "4 bytes as base64", .value = text_node("AQIDBA=="), .format = "base64", .ok = true},
        {.label = "not base64", .value = text_node("not base64!"), .format = "base64", .ok = false},
        {.label = "empty text as certificate", .value = text_node(""), .format = "certificate", .ok = true},
        {.label = "Binary", .value = std::move(binary), .format = "base64", .ok = true},
        {.label = "Int", .value = int_node(1), .format = "base64", .ok = false},
    };
    for (Case& c : cases) {
        // Kept from before the call, because decoding the text in place would turn the node into a
        // Binary and change the caller's value.
        uint8_t const type_before = c.value->type_code;
        EXPECT_EQ(binary_format_ok(c.value.get(), c.format), c.ok) << c.label;
        EXPECT_EQ(c.value->type_code, type_before) << c.label << ": the value itself was converted";
    }
}

TEST(IsDraftUri, MatchesBothSpellingsOfTheDraftPrefix) {
    struct Case {
        std::string_view text;
        bool draft;
    };
    // This is a prefix match that must reach the "-" or "/" after "draft"; whatever follows is
    // ignored. The scheme belongs to the prefix, so https doesn't match.
    Case const cases[] = {
        {"http://json-schema.org/draft-07/schema#", true},
        {"http://json-schema.org/draft/2020-12/schema", true},
        {"http://json-schema.org/draft-", true},
        {"http://json-schema.org/draft", false},
        {"https://json-schema.org/draft-07/schema#", false},
        {"http://json-schema.org/schema", false},
        {"", false},
    };
    for (Case const& c : cases) EXPECT_EQ(is_draft_uri(c.text), c.draft) << c.text;
}

// ---- Value paths

// Builds a chain of steps on the fixture's own storage: a number is an index, anything else a member name.
class PathChain {
public:
    // The loop has to read names_, since `steps` has been moved from. This also keeps the name
    // texts alive as long as the chain.
    explicit PathChain(std::vector<std::string> steps) : names_(std::move(steps)) {
        // Each step is given the address of the one before it, so the vector must not reallocate
        // while it grows; without the reserve those parent pointers would dangle.
        steps_.reserve(names_.size());
        ValuePath const* parent = nullptr;
        for (std::string const& step : names_) {
            // The check for an empty step is needed because find_first_not_of gives npos on empty
            // text as well, and std::stoull would then throw. A member whose name is all digits
            // can't be expressed with this class.
            bool const index = !step.empty() && step.find_first_not_of("0123456789") == std::string::npos;
            steps_.push_back(index ? ValuePath::element(parent, std::stoull(step)) : ValuePath::member(parent, step));
            parent = &steps_.back();
        }
    }
    // Null stands for the root, where no step has been taken. Otherwise the pointer is valid only
    // while the chain lives.
    ValuePath const* tip() const { return steps_.empty() ? nullptr : &steps_.back(); }

private:
    std::vector<std::string> names_;
    // The elements refer to one another by address, so a chain is built where it is used and not
    // copied.
    std::vector<ValuePath> steps_;
};

TEST(ValuePathText, JoinsMembersWithColonsAndWritesIndicesInBrackets) {
    struct Case {
        std::vector<std::string> steps;
        std::string text;
        std::vector<std::string> segments;
    };
    // "::" goes only in front of a member that follows another step, while an index attaches
    // directly, as in a::b[3]::c. The segments are the same steps unjoined, with indices as plain
    // digits. The byte 0xFF can't occur in UTF-8 and comes out as U+FFFD, written EF BF BD. A hex
    // escape runs on while hex digits follow, so the letter after it must not be one of a to f.
    Case const cases[] = {
        {{}, "", {}},
        {{"0", "a"}, "[0]::a", {"0", "a"}},
        {{"a", "3", "b"}, "a[3]::b", {"a", "3", "b"}},
        {{"a", "b", "3", "c"}, "a::b[3]::c", {"a", "b", "3", "c"}},
        {{"1", "2"}, "[1][2]", {"1", "2"}},
        {{"18446744073709551615"}, "[18446744073709551615]", {"18446744073709551615"}},
        {{"k\xFFy", "\xC3\xA9"}, "k\xEF\xBF\xBDy::\xC3\xA9", {"k\xEF\xBF\xBDy", "\xC3\xA9"}},
    };
    for (Case const& c : cases) {
        PathChain const chain(c.steps);
        EXPECT_EQ(value_path_text(chain.tip()), c.text) << c.text;
        EXPECT_EQ(value_path_segments(chain.tip()), c.segments) << c.text;
    }
}

// ---- Data references

TEST(DataTarget, FollowsTheItemOrKeyBeingValidatedThroughItemsAndAdditionalProperties) {
    OwnedNode root = parse(R"({
        "limits": [{"max": 1}, {"max": 7}],
        "byName": {"left": {"max": 3}, "right": {"max": 4}},
        "plain": {"max": 9},
        "rows": [[10, 11], [12, 13]]
    })");
    struct Case {
        char const* location;
        std::vector<std::string> path;
        std::optional<int32_t> expected;
    };
    // The location is a schema path that is turned into a data path: "properties" gives way to the
    // name after it, while "items" and "additionalProperties" take the segment at the same depth
    // of the value's path. For limits[1]::value the first row becomes limits, 1, max and finds 7.
    // In the "rows" case two "items" in a row take 1 and 0 and find 12. A location without "#" is
    // followed as a plain path into the data.
    Case const cases[] = {
        {.location = "#/properties/limits/items/properties/max", .path = {"limits", "1", "value"}, .expected = 7},
        {.location = "#/properties/limits/items/properties/max", .path = {"limits", "0", "value"}, .expected = 1},
        {.location = "#/properties/byName/additionalProperties/properties/max",
         .path = {"byName", "right", "value"},
         .expected = 4},
        {.location = "#/properties/plain/properties/max", .path = {}, .expected = 9},
        // A piece that names a member is taken as it is, whatever the path holds at that depth.
        {.location = "#/properties/limits/items/properties/max", .path = {"other", "1", "value"}, .expected = 7},
        {.location = "#/properties/rows/items/items", .path = {"rows", "1", "0"}, .expected = 12},
        {.location = "/limits/0/max", .path = {}, .expected = 1},
        // The path is shorter than the location: "*" has no segment to stand for.
        {.location = "#/properties/limits/items/properties/max", .path = {"limits"}, .expected = std::nullopt},
        {.location = "#/properties/limits/items/properties/max",
         .path = {"limits", "2", "value"},
         .expected = std::nullopt},
        {.location = "#/properties/plain/properties/min", .path = {}, .expected = std::nullopt},
        {.location = "#/properties/missing", .path = {"missing"}, .expected = std::nullopt},
    };
    for (Case const& c : cases) {
        PathChain const chain(c.path);
        std::optional<OwnedNode> const target = data_target(root.get(), c.location, chain.tip());
        ASSERT_EQ(target.has_value(), c.expected.has_value()) << c.location;
        if (target) {
            EXPECT_EQ(Detail::value_get_int32(target->get()), *c.expected) << c.location;
        }
    }
}

TEST(DataTarget, GivesNothingWithoutTheNamedMemberAndACopyOtherwise) {
    OwnedNode without_limits = parse(R"({"other": [{"max": 7}]})");
    PathChain const chain({"limits", "1", "value"});
    EXPECT_FALSE(data_target(without_limits.get(), "#/properties/limits/items/properties/max", chain.tip()));
    EXPECT_FALSE(data_target(nullptr, "#/properties/limits", chain.tip()));

    OwnedNode root = parse(R"({"bound": {"max": 5}})");
    // No value path is needed, because this location has no step that would take a segment from
    // one.
    std::optional<OwnedNode> target = data_target(root.get(), "#/properties/bound", nullptr);
    ASSERT_TRUE(target.has_value());
    // The changed member lies one level below the copied object, so a shallow copy that still
    // shared "max" with the root would be caught as well.
    Detail::value_set_int32(Detail::map_get(target->get(), "max"), 6);
    EXPECT_EQ(Detail::value_get_int32(Detail::map_get(Detail::map_get(root.get(), "bound"), "max")), 5);
}

// ---- Error records

TEST(ErrorRecords, CarryPathKindAndMessage) {
    PathChain const chain({"a", "3", "b"});
    // The path is stored in the form value_path_text gives; kind and message come out as they went
    // in.
    ValidationError const error = make_validation_error(chain.tip(), 6, "value is not one of the enum values");
    EXPECT_EQ(error.path, "a[3]::b");
    EXPECT_EQ(error.message, "value is not one of the enum values");
    EXPECT_EQ(error.kind, 6u);
}

TEST(ValueText, IsTheStringConversionOrEmpty) {
    struct Case {
        char const* label;
        OwnedNode value;
        std::string text;
    };
    // A Null and a Vector have no string form and give "", the same as an empty text would, so the
    // result alone doesn't tell them apart.
    Case cases[] = {
        {"Int", int_node(12), "12"},       {"UInt64 maximum", uint64_node(UINT64_MAX), "18446744073709551615"},
        {"Bool", bool_node(true), "true"}, {"text", text_node("xay"), "xay"},
        {"Null", null_node(), ""},         {"Vector", vector_of(nodes(int_node(1))), ""},
    };
    for (Case& c : cases) EXPECT_EQ(value_text(c.value.get()), c.text) << c.label;
}

TEST(FormatBoundError, RunsValueOperatorAndBoundTogetherAsARangeError) {
    PathChain const chain({"when"});
    OwnedNode later;
    Detail::value_set_datetime(later.get(), int64_t{2000000000});
    // The bound is passed as a raw count and rendered through the type code, so that both sides
    // read alike: 2000000000 becomes 1970-01-01T00:00:02Z. The operator states the rule that was
    // broken, here that two seconds should be at most one, and no spaces are added.
    ValidationError const date_error =
        format_bound_error(chain.tip(), later.get(), "<=", int64_t{1000000000}, Detail::kCodeDateTime);
    EXPECT_EQ(date_error.kind, kErrorKindRangeMismatch);
    EXPECT_EQ(date_error.path, "when");
    EXPECT_EQ(date_error.message, "1970-01-01T00:00:02Z<=1970-01-01T00:00:01Z");

    OwnedNode shorter;
    Detail::value_set_timespan(shorter.get(), int64_t{500000000});
    // A null path gives an empty path text. The fraction is written without trailing zeros, so
    // 500000000 reads PT0.5S.
    ValidationError const span_error =
        format_bound_error(nullptr, shorter.get(), ">=", int64_t{1500000000}, Detail::kCodeTimespan);
    EXPECT_EQ(span_error.path, "");
    EXPECT_EQ(span_error.message, "PT0.5S>=PT1.5S");
}

}  // namespace
}  // namespace OrvixSrv::Schema
