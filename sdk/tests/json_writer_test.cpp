// The JSON text writer over raw nodes: layouts, every type's text, records, escaping, UTF-8 checks, the
// depth limit and the flags.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

using namespace OrvixSrv::Detail;
using node_test::set_text;
using OrvixSrv::ErrorValue;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::TestNode;
using namespace std::string_literals;

namespace {

// No bit set means the compact layout with 64-bit integers as plain numbers. The two named flags
// are separate bits that combine to 3, so 4 is the lowest bit the writer does not know.
constexpr uint32_t kCompact = 0;
constexpr uint32_t kPretty = kJsonPretty;
constexpr uint32_t kBinary = kJsonInt64AsBinary;

// What an event writes under "session" when it holds no session map. The members stand in name
// order, like those of the records.
constexpr char kDefaultSession[] = R"({"endpointInfo":0,"id":"","locale":"en","socketId":0,"user":""})";
// The writer keeps seven decimal places, that is steps of 100 ns, and drops the rest toward zero.
// That is why -1 ns is expected to give this same text as 0.
constexpr char kEpoch[] = R"("1970-01-01T00:00:00Z")";

// The string starts with old content, so a writer that appended instead of replacing would fail
// the comparison in the caller. The check is an EXPECT because the fatal ASSERT form cannot be
// used in a function that returns a value.
std::string encode(ValueNode const* node, uint32_t flags = kCompact) {
    std::string out = "stale";
    ErrorValue const result = json_encode(node, flags, out);
    EXPECT_EQ(result, ErrorValue::SUCCESS);
    return out;
}

// The result of a call that is expected to fail, with a check that nothing was left in the output.
ErrorValue encode_failure(ValueNode const* node, uint32_t flags = kCompact) {
    // Filled beforehand, so that an empty string afterwards proves json_encode cleared it, even
    // when it refused the call before writing anything.
    std::string out = "stale";
    ErrorValue const result = json_encode(node, flags, out);
    EXPECT_TRUE(out.empty()) << out;
    return result;
}

// {"a": [true, null], "b": 1}, built with b first to show that members come out in stored order.
void build_small_map(ValueNode* node) {
    value_set_type(node, ValueType::Map);
    value_set_int32(map_emplace(node, "b"), 1);
    // The member b is finished before a is added, so no pointer to a member is held across another
    // insertion into the map.
    ValueNode* a = map_emplace(node, "a");
    value_set_type(a, ValueType::Vector);
    value_set_bool(vector_push_null(a), true);
    vector_push_null(a);
}

// `levels` vectors, each the only element of the one above; the innermost is empty.
void build_nested_vectors(ValueNode* node, int levels) {
    // The node passed in is itself the first level, which is why the loop starts at 1: levels = 3
    // gives [[[]]]. Each turn steps into the new element and makes it the next vector.
    value_set_type(node, ValueType::Vector);
    for (int i = 1; i < levels; ++i) {
        node = vector_push_null(node);
        value_set_type(node, ValueType::Vector);
    }
}

// The size is passed along with the data, so zero bytes count like others: the single byte 00 is
// expected as "AA==", not as an empty text.
void set_bytes(ValueNode* node, std::vector<uint8_t> const& bytes) {
    value_set_binary(node, bytes.data(), bytes.size());
}

}  // namespace

// ---- Layouts

TEST(JsonWriter, compact_and_pretty_layouts_of_a_small_map) {
    TestNode map;
    build_small_map(map.get());
    std::string const compact = encode(map.get());
    EXPECT_EQ(compact, R"({"a":[true,null],"b":1})");
    // The length rules out spaces after the colons and commas as well as a line break at the end.
    EXPECT_EQ(compact.size(), 23u);
    // Four spaces for each level, one space after a colon, none before it, and no line break
    // behind the last bracket.
    EXPECT_EQ(encode(map.get(), kPretty), "{\n"
                                          "    \"a\": [\n"
                                          "        true,\n"
                                          "        null\n"
                                          "    ],\n"
                                          "    \"b\": 1\n"
                                          "}");
}

TEST(JsonWriter, empty_containers_have_nothing_between_their_brackets) {
    TestNode empty_struct;
    value_set_type(empty_struct.get(), ValueType::Struct);
    TestNode empty_vector;
    value_set_type(empty_vector.get(), ValueType::Vector);
    TestNode holder;
    // Containers that are empty inside a filled one: the pretty layout must break the line between
    // the members but not inside the inner brackets.
    value_set_type(holder.get(), ValueType::Map);
    value_set_type(map_emplace(holder.get(), "m"), ValueType::Map);
    value_set_type(map_emplace(holder.get(), "v"), ValueType::Vector);
    for (uint32_t flags : {kCompact, kPretty}) {
        EXPECT_EQ(encode(empty_struct.get(), flags), "{}");
        EXPECT_EQ(encode(empty_vector.get(), flags), "[]");
    }
    EXPECT_EQ(encode(holder.get()), R"({"m":{},"v":[]})");
    EXPECT_EQ(encode(holder.get(), kPretty), "{\n    \"m\": {},\n    \"v\": []\n}");
}

// A null pointer is a valid root and succeeds with any known flags; it reads the same as a node of
// type Null.
TEST(JsonWriter, null_root_pointer_is_the_text_null) {
    EXPECT_EQ(encode(nullptr), "null");
    EXPECT_EQ(encode(nullptr, kPretty | kBinary), "null");
}

// ---- Scalars

TEST(JsonWriter, scalar_texts) {
    struct Case {
        char const* what;
        // A plain function pointer, so the lambdas in the table may not capture anything;
        // everything a case needs is written in its body.
        void (*build)(ValueNode*);
        std::string_view expected;
    };
    // The first case builds nothing because a fresh TestNode is already null. Times are counted in
    // nanoseconds: 1500000000 is 1.5 s, and 5400000000000 is 5400 s, hence PT1H30M. INT64_MAX ends
    // in .854775807 s, which is cut to the seven places .8547758. A negative timespan has its sign
    // in front of the P. Strings stop at their first NUL, so "ab\0cd" gives only "ab".
    Case const cases[] = {
        {"null", [](ValueNode*) {}, "null"},
        {"true", [](ValueNode* n) { value_set_bool(n, true); }, "true"},
        {"false", [](ValueNode* n) { value_set_bool(n, false); }, "false"},
        {"int min", [](ValueNode* n) { value_set_int32(n, INT32_MIN); }, "-2147483648"},
        {"uint32 max", [](ValueNode* n) { value_set_uint32(n, UINT32_MAX); }, "4294967295"},
        {"int64 min", [](ValueNode* n) { value_set_int64(n, INT64_MIN); }, "-9223372036854775808"},
        {"uint64 max", [](ValueNode* n) { value_set_uint64(n, UINT64_MAX); }, "18446744073709551615"},
        {"binary abc",
         [](ValueNode* n) {
             // The 24 bits of 61 62 63 split into the six-bit groups 24, 22, 9 and 35, which
             // base64 writes as Y, W, J and j with no padding.
             set_bytes(n, {0x61, 0x62, 0x63});
         },
         R"("YWJj")"},
        {"binary 00", [](ValueNode* n) { set_bytes(n, {0x00}); }, R"("AA==")"},
        {"empty binary", [](ValueNode* n) { value_set_binary(n, nullptr, 0); }, R"("")"},
        {"datetime 0", [](ValueNode* n) { value_set_datetime(n, 0); }, kEpoch},
        {"datetime 1.5 s", [](ValueNode* n) { value_set_datetime(n, 1500000000); }, R"("1970-01-01T00:00:01.5Z")"},
        {"datetime -1 ns", [](ValueNode* n) { value_set_datetime(n, -1); }, kEpoch},
        {"datetime max", [](ValueNode* n) { value_set_datetime(n, INT64_MAX); }, R"("2262-04-11T23:47:16.8547758Z")"},
        {"timespan 0", [](ValueNode* n) { value_set_timespan(n, 0); }, R"("PT0S")"},
        {"timespan 90 min", [](ValueNode* n) { value_set_timespan(n, 5400000000000); }, R"("PT1H30M")"},
        {"timespan -1 s", [](ValueNode* n) { value_set_timespan(n, -1000000000); }, R"("-PT1S")"},
        {"empty string", [](ValueNode* n) { set_text(n, ""); }, R"("")"},
        {"string cut at NUL", [](ValueNode* n) { set_text(n, "ab\0cd"s); }, R"("ab")"},
        {"any-marked string",
         [](ValueNode* n) {
             // The value is stored first and the type changed to Any afterwards. The writer must
             // still find that the stored value is a string and put it in quotes.
             set_text(n, "x");
             value_set_type(n, ValueType::Any);
         },
         R"("x")"},
        {"any-marked int",
         [](ValueNode* n) {
             // The counterpart for a number: marked as Any it stays a bare 5, without quotes.
             value_set_int32(n, 5);
             value_set_type(n, ValueType::Any);
         },
         "5"},
        {"any-marked binary",
         [](ValueNode* n) {
             set_bytes(n, {0x61, 0x62, 0x63});
             value_set_type(n, ValueType::Any);
         },
         R"("YWJj")"},
    };
    for (Case const& c : cases) {
        // A new node for each case, so no value or type is carried over from the case before.
        TestNode node;
        c.build(node.get());
        EXPECT_EQ(encode(node.get()), c.expected) << c.what;
    }
}

// Plain notation covers magnitudes from 1e-5 to just below 1e16, and exponent notation the rest. A
// plain text always has a fraction, so 100 becomes 100.0 and can be told from an integer, whereas
// 1e16 gets neither ".0" nor a plus sign.
TEST(JsonWriter, doubles_take_the_shortest_form_in_plain_or_exponent_notation) {
    struct Case {
        double value;
        std::string_view expected;
    };
    // The pairs around each switch matter most: 0.00001 is plain but 1e-6 is not, and
    // 9999999999999998.0 is plain but 1e16 is not. 9007199254740992 is 2^53, where doubles stop
    // holding every integer. Zero keeps its sign. JSON has no number for NaN or the infinities, so
    // they are written as strings.
    Case const cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {123.456, "123.456"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.2345e-7, "1.2345e-7"},
        {-123.0, "-123.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740991.0, "9007199254740991.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-2.5e20, "-2.5e20"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
        {std::numeric_limits<double>::infinity(), R"("Infinity")"},
        {-std::numeric_limits<double>::infinity(), R"("-Infinity")"},
    };
    for (Case const& c : cases) {
        TestNode node;
        value_set_double(node.get(), c.value);
        EXPECT_EQ(encode(node.get()), c.expected) << c.value;
    }
}

// Decimals of up to 15 significant digits are written without the general conversion; these pin its
// answers at the edges: 15 digits and more, values around 1e-5, 1e14 and 1e15, and neighbours of short
// decimals, which need all 16 or 17 digits.
TEST(JsonWriter, short_decimals_take_the_same_shortest_form) {
    struct Case {
        double value;
        std::string_view expected;
    };
    // 0.1 + 0.2 is the double next to 0.3, not 0.3 itself, so it needs 17 digits; cutting it to 15
    // would give the text of a different value. The same holds for the neighbours of 1.0 and of
    // 1e-5.
    Case const cases[] = {
        {1234.56789, "1234.56789"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.7, "0.7"},
        {2.675, "2.675"},
        {4.35, "4.35"},
        {12.5, "12.5"},
        {-1234.000001, "-1234.000001"},
        {1.0000000000000002, "1.0000000000000002"},
        {0.9999999999999999, "0.9999999999999999"},
        {0.000123456789012345, "0.000123456789012345"},
        {5e-5, "0.00005"},
        {1.0000000000000003e-5, "0.000010000000000000003"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {99999999999999.98, "99999999999999.98"},
        {100000000000000.5, "100000000000000.5"},
        {123456789012345.6, "123456789012345.6"},
        {999999999999999.9, "999999999999999.9"},
    };
    for (Case const& c : cases) {
        TestNode node;
        value_set_double(node.get(), c.value);
        EXPECT_EQ(encode(node.get()), c.expected) << c.value;
        // The next double toward zero, for negative values too. It lies so close to the tested one
        // that rounding to 15 digits could give the same text; reading the text back shows whether
        // the two were mixed up. Only the value is compared here, since the exact digits are not
        // listed.
        value_set_double(node.get(), std::nextafter(c.value, 0.0));
        std::string const below = encode(node.get());
        EXPECT_EQ(std::strtod(below.c_str(), nullptr), std::nextafter(c.value, 0.0)) << below;
    }
}

TEST(JsonWriter, finite_doubles_read_back_to_the_same_bits) {
    // The seed is fixed and the output of this generator is set by the C++ standard, so a failing
    // value comes up again on the next run.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = random();
        double value;
        // Random bits taken as a double spread over all exponents and both signs, where random
        // decimal numbers would gather in a small range. memcpy is the defined way to reinterpret
        // the bits.
        std::memcpy(&value, &bits, sizeof value);
        // NaN and the infinities are written as quoted names, which strtod could not read starting
        // from the quote.
        if (!std::isfinite(value)) continue;
        TestNode node;
        value_set_double(node.get(), value);
        std::string const text = encode(node.get());
        double const back = std::strtod(text.c_str(), nullptr);
        // Comparing the bytes is stricter than ==, which would accept 0.0 for -0.0.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
        // find_first_of looks for either character: the exponent letter must be a small e, and a
        // positive exponent must have no plus sign.
        EXPECT_EQ(text.find_first_of("E+"), std::string::npos) << text;
    }
    // Integral values below 2^53 take a shortcut that must give the same text as the general path.
    for (int i = 0; i < 20000; ++i) {
        // A shift of at least 11 leaves at most 53 bits, so the integer converts to double
        // exactly. The shift grows to 60, which leaves 4 bits, so lengths from 1 to 16 digits
        // occur. The sign is applied while the value is still an integer, so a zero stays 0 and
        // never turns into -0.0, which would be written as "-0.0".
        int64_t const integer = static_cast<int64_t>(random() >> (11 + i % 50)) * (i % 2 == 0 ? 1 : -1);
        TestNode node;
        value_set_double(node.get(), static_cast<double>(integer));
        // ASSERT ends the test at the first wrong text instead of reporting up to 20000 of them.
        ASSERT_EQ(encode(node.get()), std::to_string(integer) + ".0");
    }
}

// Eight bytes always give twelve base64 characters, the last one a padding sign. The lowest byte
// comes first: 1 is 01 followed by seven zero bytes, hence AQ at the start. For -1 the 64 one bits
// fill ten groups written as "/", and the last four bits, padded with two zeros, give 60, which is
// "8".
TEST(JsonWriter, int64_as_binary_writes_the_little_endian_bytes_in_base64) {
    struct Case {
        char const* what;
        void (*build)(ValueNode*);
        std::string_view expected;
    };
    Case const cases[] = {
        {"uint64 1", [](ValueNode* n) { value_set_uint64(n, 1); }, R"("AQAAAAAAAAA=")"},
        {"int64 -1", [](ValueNode* n) { value_set_int64(n, -1); }, R"("//////////8=")"},
        {"int64 0", [](ValueNode* n) { value_set_int64(n, 0); }, R"("AAAAAAAAAAA=")"},
        {"int64 bytes", [](ValueNode* n) { value_set_int64(n, 0x0807060504030201); }, R"("AQIDBAUGBwg=")"},
        // Only the two 64-bit integer types change; the other integers and the times sharing the storage do not.
        {"int", [](ValueNode* n) { value_set_int32(n, -1); }, "-1"},
        {"uint32", [](ValueNode* n) { value_set_uint32(n, 1); }, "1"},
        {"datetime", [](ValueNode* n) { value_set_datetime(n, 0); }, kEpoch},
        {"timespan", [](ValueNode* n) { value_set_timespan(n, 0); }, R"("PT0S")"},
    };
    for (Case const& c : cases) {
        TestNode node;
        c.build(node.get());
        EXPECT_EQ(encode(node.get(), kBinary), c.expected) << c.what;
    }
}

// ---- Strings

TEST(JsonWriter, strings_escape_quotes_backslashes_and_control_bytes_only) {
    struct Case {
        std::string text;
        std::string_view expected;
    };
    Case const cases[] = {
        {"\"\n", R"("\"\n")"},
        {"\x1f", R"("\u001f")"},
        {"\x01\x7f", R"("\u0001)"
                     "\x7f\""},
        {"\\", R"("\\")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {"\x0b\x1b", R"("\u000b\u001b")"},
        {"a/b", R"("a/b")"},
        {"gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
        {"a\0\x01"s, R"("a")"},
    };
    for (Case const& c : cases) {
        TestNode node;
        set_text(node.get(), c.text);
        EXPECT_EQ(encode(node.get()), c.expected) << c.expected;
    }
}

// The scanner copies plain runs in blocks; a byte that needs attention must be found at every position of
// a block and across block ends, in texts of every length around the block sizes.
TEST(JsonWriter, escapes_and_multibyte_sequences_are_found_at_every_position) {
    struct Special {
        std::string_view bytes;
        std::string_view written;
    };
    // The first four must be replaced by an escape. The last three are whole characters of two,
    // three and four bytes, which must be checked yet copied unchanged, even when a block ends in
    // the middle of one.
    Special const specials[] = {{"\"", "\\\""},
                                {"\\", "\\\\"},
                                {"\n", "\\n"},
                                {"\x1f", "\\u001f"},
                                {"\xC3\xA9", "\xC3\xA9"},
                                {"\xE2\x82\xAC", "\xE2\x82\xAC"},
                                {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}};
    for (Special const& special : specials) {
        // The length counts only the filler, so the text is longer by the bytes of the special
        // sequence. At length 0 the sequence stands alone.
        for (std::size_t length = 0; length <= 40; ++length) {
            for (std::size_t at = 0; at <= length; ++at) {
                // Different letters before and after the sequence make a run that was copied
                // twice, left out or taken from the wrong side show up in the comparison.
                std::string const before(at, 'x');
                std::string const after(length - at, 'y');
                std::string const text = before + std::string(special.bytes) + after;
                std::string const expected = "\"" + before + std::string(special.written) + after + "\"";
                TestNode node;
                set_text(node.get(), text);
                ASSERT_EQ(encode(node.get()), expected) << special.written << " at " << at << " of " << length;
            }
        }
    }
}

TEST(JsonWriter, member_names_are_escaped_and_written_whole) {
    TestNode map;
    value_set_type(map.get(), ValueType::Map);
    value_set_int32(map_emplace(map.get(), "q\"b\\"), 1);
    value_set_int32(map_emplace(map.get(), "a\0b"s), 2);
    value_set_int32(map_emplace(map.get(), "a member name long enough for the heap"), 3);
    EXPECT_EQ(encode(map.get()), R"({"a\u0000b":2,"a member name long enough for the heap":3,"q\"b\\":1})");
}

// Names up to the longest inline one take a fast path of their own: every length on both sides of the
// inline limit, plain and with a byte that must be escaped (or is UTF-8) at its first and last place.
TEST(JsonWriter, member_names_of_every_short_length_are_written_exactly) {
    struct Special {
        std::string_view raw;
        std::string_view written;
    };
    Special const specials[] = {{"", ""},      {"\"", "\\\""},      {"\\", "\\\\"},
                                {"\n", "\\n"}, {"\x1f", "\\u001f"}, {"\xC3\xA9", "\xC3\xA9"}};
    // The special bytes come on top of this length, so names reach up to three bytes past the
    // inline limit. The empty entry gives the plain name, and at length 0 the empty name, which
    // must be written as "".
    for (std::size_t length = 0; length <= kInlineKeyCapacity + 1; ++length) {
        for (Special const& special : specials) {
            for (bool at_end : {false, true}) {
                std::string const plain(length, 'k');
                std::string const name = at_end ? plain + std::string(special.raw) : std::string(special.raw) + plain;
                std::string const written =
                    at_end ? plain + std::string(special.written) : std::string(special.written) + plain;
                TestNode map;
                value_set_type(map.get(), ValueType::Map);
                value_set_int32(map_emplace(map.get(), name), 1);
                EXPECT_EQ(encode(map.get()), "{\"" + written + "\":1}") << length << " " << special.written;
            }
        }
    }
}

TEST(JsonWriter, invalid_utf8_fails_with_encode_and_leaves_nothing) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    // The valid entries are the nearest good neighbours of the bad ones: C2 80 is the smallest
    // two-byte form, E0 A0 80 the smallest three-byte form and F0 90 80 80 the smallest four-byte
    // form. A check that is one step too strict fails there, and one that is too loose fails on
    // the bad entries.
    Case const cases[] = {
        {"\xC3\x28", false},          // lead byte without continuation
        {"\xC3", false},              // cut at the end
        {"\xE2\x82", false},          // cut three-byte sequence
        {"\x80", false},              // stray continuation byte
        {"\xC0\x80", false},          // overlong NUL
        {"\xC1\xBF", false},          // overlong two-byte form
        {"\xE0\x9F\xBF", false},      // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", false},  // overlong four-byte form
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF", false},
        {"\xC2\x80", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true},  // U+D7FF, just below the surrogates
        {"\xEE\x80\x80", true},  // U+E000, just above them
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
    };
    for (Case const& c : cases) {
        std::string const bytes(c.bytes);
        TestNode text;
        // The same bytes are put in the three places where text can occur: a string value, a
        // member name and a text field of a record. Each must be checked by itself. Here the
        // leading "ok " puts the bad bytes behind text that was already accepted.
        set_text(text.get(), "ok " + bytes);
        TestNode name;
        value_set_type(name.get(), ValueType::Map);
        // The member is left null, so the name is the only thing that can make this node fail.
        map_emplace(name.get(), bytes);
        TestNode record;
        value_set_type(record.get(), ValueType::Message);
        record_text_set(record.get(), RecordKind::Message, RecordField::Domain, bytes.data(), bytes.size());
        for (ValueNode const* node : {text.get(), name.get(), record.get()}) {
            if (c.valid) {
                EXPECT_NE(encode(node).find(bytes), std::string::npos);
            } else {
                // The bytes are printed in readable form because the raw ones are not valid text
                // for a test log.
                EXPECT_EQ(encode_failure(node), ErrorValue::ENCODE) << testing::PrintToString(bytes);
            }
        }
    }
    // A text ends at its first NUL, so what lies behind it is not looked at.
    TestNode behind_nul;
    // A member name would be checked and written past the NUL; a string value is not.
    set_text(behind_nul.get(), "a\0\xC3\x28"s);
    EXPECT_EQ(encode(behind_nul.get()), R"("a")");
}

// ---- Depth limit

TEST(JsonWriter, root_and_128_levels_are_written_one_more_fails) {
    TestNode deepest;
    // The root is at depth 0, so the innermost of 129 vectors is at depth 128, the last one
    // allowed. With 130 vectors the innermost is at depth 129 and the whole call fails, even
    // though that vector is empty.
    build_nested_vectors(deepest.get(), 129);
    EXPECT_EQ(encode(deepest.get()), std::string(129, '[') + std::string(129, ']'));
    TestNode too_deep;
    build_nested_vectors(too_deep.get(), 130);
    EXPECT_EQ(encode_failure(too_deep.get()), ErrorValue::ENCODE);
    EXPECT_EQ(encode_failure(too_deep.get(), kPretty), ErrorValue::ENCODE);

    // A scalar counts as a level too, and so does a record's nested node.
    TestNode scalar_below;
    build_nested_vectors(scalar_below.get(), 129);
    // Each vector but the innermost holds exactly one element, so stepping into element 0 while
    // the count is 1 ends at the empty one.
    ValueNode* innermost = scalar_below.get();
    while (vector_end(innermost) == 1) innermost = vector_element_at(innermost, 0);
    // The innermost vector is at depth 128 and was still allowed; the integer pushed into it is at
    // depth 129.
    value_set_int32(vector_push_null(innermost), 1);
    EXPECT_EQ(encode_failure(scalar_below.get()), ErrorValue::ENCODE);

    TestNode message_at_limit;
    // One vector fewer than before: the innermost is at depth 127 and the message pushed into it
    // at 128, which is allowed by itself.
    build_nested_vectors(message_at_limit.get(), 128);
    innermost = message_at_limit.get();
    while (vector_end(innermost) == 1) innermost = vector_element_at(innermost, 0);
    ValueNode* message = vector_push_null(innermost);
    value_set_type(message, ValueType::Message);
    EXPECT_EQ(encode_failure(message_at_limit.get()), ErrorValue::ENCODE);  // its parameters are one level below
    // With null parameters the member is left out, so nothing lies below the message and the same
    // tree can be written.
    value_set_type(&message->message->params, ValueType::Null);
    // Severity directly behind name also shows that "parameters" is missing.
    EXPECT_NE(encode(message_at_limit.get()).find(R"({"domain":"","name":"","severity":1,)"), std::string::npos);
}

// ---- Flags

TEST(JsonWriter, unknown_flag_bits_are_refused_before_writing) {
    TestNode map;
    build_small_map(map.get());
    // 5 is the known bit 1 together with the unknown bit 4: a known flag does not make up for an
    // unknown one. The other two values cover the highest bit and all bits at once.
    for (uint32_t flags : {4u, 5u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(encode_failure(map.get(), flags), ErrorValue::INVALID_PARAMETER) << flags;
    }
    // The flags are checked before the root, since a null pointer would otherwise succeed with the
    // text null.
    EXPECT_EQ(encode_failure(nullptr, 4), ErrorValue::INVALID_PARAMETER);
}

// Each flag must act without disturbing the other: the layout is that of the pretty flag alone,
// and the integers become the same base64 strings as in compact form.
TEST(JsonWriter, flags_3_give_the_pretty_layout_with_binary_64_bit_integers) {
    TestNode map;
    value_set_type(map.get(), ValueType::Map);
    value_set_uint64(map_emplace(map.get(), "u"), 1);
    value_set_int64(map_emplace(map.get(), "v"), -1);
    EXPECT_EQ(encode(map.get(), kPretty | kBinary), "{\n    \"u\": \"AQAAAAAAAAA=\",\n    \"v\": \"//////////8=\"\n}");
}

// ---- Records

TEST(JsonWriter, alarm_members_in_name_order) {
    // Setting the type alone gives a complete record: active, severity and confirmation state 1,
    // an empty parameter map and a raised time of 0. The two other times start out unset and are
    // written as null rather than left out.
    TestNode alarm;
    value_set_type(alarm.get(), ValueType::Alarm);
    EXPECT_EQ(encode(alarm.get()), R"({"alarmState":0,"confirmationState":1,"domain":"","id":0,"isActive":true,)"
                                   R"("name":"","parameters":{},"severity":1,"timeCleared":null,)"
                                   R"("timeConfirmed":null,"timeRaised":"1970-01-01T00:00:00Z"})");

    // The reference points into the node, so fields changed through it and texts set through
    // record_text_set end up in the same record and the next encode sees both.
    AlarmRecord& record = *alarm->alarm;
    record_text_set(alarm.get(), RecordKind::Alarm, RecordField::Name, "Overheat", 8);
    record_text_set(alarm.get(), RecordKind::Alarm, RecordField::Domain, "Plc\"1", 5);
    record.alarm_state = 2;
    record.confirmation_state = 3;
    record.id = -7;
    record.active = 0;
    record.severity = 4;
    record.time_raised = 1500000000;
    // A negative time is a real time and not an unset one: 100 ns before the epoch is the last
    // step of 1969 that seven decimal places can show.
    record.time_cleared = -100;
    // 86400 seconds in nanoseconds, exactly one day after the epoch.
    record.time_confirmed = 86400000000000;
    value_set_double(map_emplace(&record.params, "t"), 81.5);
    EXPECT_EQ(encode(alarm.get()), R"({"alarmState":2,"confirmationState":3,"domain":"Plc\"1","id":-7,)"
                                   R"("isActive":false,"name":"Overheat","parameters":{"t":81.5},"severity":4,)"
                                   R"("timeCleared":"1969-12-31T23:59:59.9999999Z",)"
                                   R"("timeConfirmed":"1970-01-02T00:00:00Z","timeRaised":"1970-01-01T00:00:01.5Z"})");

    // Null parameters remove the member altogether, while an empty map is written as {} and an
    // unset time as null.
    value_set_type(&record.params, ValueType::Null);
    EXPECT_EQ(encode(alarm.get()).find("parameters"), std::string::npos);
}

TEST(JsonWriter, message_members_in_name_order) {
    TestNode message;
    value_set_type(message.get(), ValueType::Message);
    EXPECT_EQ(encode(message.get()),
              R"({"domain":"","name":"","parameters":{},"severity":1,"timeRaised":"1970-01-01T00:00:00Z"})");
    record_text_set(message.get(), RecordKind::Message, RecordField::Name, "Started", 7);
    value_set_type(&message->message->params, ValueType::Null);
    // Zero is written like any other severity; only the null parameters drop out of the text.
    message->message->severity = 0;
    EXPECT_EQ(encode(message.get(), kPretty), "{\n"
                                              "    \"domain\": \"\",\n"
                                              "    \"name\": \"Started\",\n"
                                              "    \"severity\": 0,\n"
                                              "    \"timeRaised\": \"1970-01-01T00:00:00Z\"\n"
                                              "}");
}

// By default the member is "session" with a whole object. With the 64-bit flag it is "sessionId"
// with only the id, which is empty here. No payload was set, so neither "payload" nor
// "payloadType" appears.
TEST(JsonWriter, event_without_session_gets_the_default_session_or_an_empty_session_id) {
    TestNode event;
    value_set_type(event.get(), ValueType::Event);
    record_text_set(event.get(), RecordKind::Event, RecordField::Domain, "Srv", 3);
    EXPECT_EQ(encode(event.get()), R"({"domain":"Srv","name":"","session":)"s + kDefaultSession +
                                       R"(,"timeReceived":"1970-01-01T00:00:00Z"})");
    EXPECT_EQ(encode(event.get(), kBinary),
              R"({"domain":"Srv","name":"","sessionId":"","timeReceived":"1970-01-01T00:00:00Z"})");
    EXPECT_EQ(encode(event.get(), kPretty), "{\n"
                                            "    \"domain\": \"Srv\",\n"
                                            "    \"name\": \"\",\n"
                                            "    \"session\": {\n"
                                            "        \"endpointInfo\": 0,\n"
                                            "        \"id\": \"\",\n"
                                            "        \"locale\": \"en\",\n"
                                            "        \"socketId\": 0,\n"
                                            "        \"user\": \"\"\n"
                                            "    },\n"
                                            "    \"timeReceived\": \"1970-01-01T00:00:00Z\"\n"
                                            "}");
}

TEST(JsonWriter, event_with_session_writes_it_whole_or_only_its_id) {
    TestNode event;
    value_set_type(event.get(), ValueType::Event);
    // The returned node can take members right away, without its type being set first. The pointer
    // is used until the end of the test, so all later changes act on the session of this one
    // event.
    ValueNode* session = event_session_node(event.get());
    value_set_int32(map_emplace(session, "endpointInfo"), 3);
    set_text(map_emplace(session, "id"), "s-42");
    set_text(map_emplace(session, "locale"), "de");
    value_set_uint32(map_emplace(session, "socketId"), 9);
    set_text(map_emplace(session, "user"), "op");
    EXPECT_EQ(encode(event.get()), R"({"domain":"","name":"","session":{"endpointInfo":3,"id":"s-42",)"
                                   R"("locale":"de","socketId":9,"user":"op"},"timeReceived":"1970-01-01T00:00:00Z"})");
    EXPECT_EQ(encode(event.get(), kBinary),
              R"({"domain":"","name":"","sessionId":"s-42","timeReceived":"1970-01-01T00:00:00Z"})");

    struct Case {
        char const* what;
        void (*change_id)(ValueNode* session);
        std::string_view session_id;
    };
    // The cases run in this order on the same session. The first removes the id, and
    // map_reset_member in the second has to bring it back as a null member. A missing and a null
    // id both give an empty string. An id of another type is written by that type's rules, so the
    // int64 1 becomes base64 because the flag is set.
    Case const cases[] = {
        {"id removed", [](ValueNode* s) { map_remove(s, "id"); }, R"("")"},
        {"id null", [](ValueNode* s) { map_reset_member(s, "id"); }, R"("")"},
        {"id int64", [](ValueNode* s) { value_set_int64(map_reset_member(s, "id"), 1); }, R"("AQAAAAAAAAA=")"},
    };
    for (Case const& c : cases) {
        c.change_id(session);
        EXPECT_EQ(encode(event.get(), kBinary), R"({"domain":"","name":"","sessionId":)"s + std::string(c.session_id) +
                                                    R"(,"timeReceived":"1970-01-01T00:00:00Z"})")
            << c.what;
    }

    // A session that is not a map is no session.
    value_set_int32(session, 5);
    // The session node holds the integer 5 now, and neither form writes it: the default object or
    // the empty id appears, as if no session had been set.
    EXPECT_NE(encode(event.get()).find(R"("session":)"s + kDefaultSession), std::string::npos);
    EXPECT_NE(encode(event.get(), kBinary).find(R"("sessionId":"")"), std::string::npos);
}

TEST(JsonWriter, event_payload_and_its_type_number) {
    struct Case {
        char const* what;
        void (*build_payload)(ValueNode*);
        std::string_view payload;
        int payload_type;
    };
    // The type number follows from the payload's own type: 0 for a message, 1 for an alarm and 2
    // for the plain values tried here.
    Case const cases[] = {
        {"message", [](ValueNode* p) { value_set_type(p, ValueType::Message); },
         R"({"domain":"","name":"","parameters":{},"severity":1,"timeRaised":"1970-01-01T00:00:00Z"})", 0},
        {"alarm", [](ValueNode* p) { value_set_type(p, ValueType::Alarm); },
         R"({"alarmState":0,"confirmationState":1,"domain":"","id":0,"isActive":true,"name":"","parameters":{},)"
         R"("severity":1,"timeCleared":null,"timeConfirmed":null,"timeRaised":"1970-01-01T00:00:00Z"})",
         1},
        {"int", [](ValueNode* p) { value_set_int32(p, 12); }, "12", 2},
        {"string", [](ValueNode* p) { set_text(p, "x"); }, R"("x")", 2},
    };
    for (Case const& c : cases) {
        TestNode event;
        value_set_type(event.get(), ValueType::Event);
        event->event->time_received = 1500000000;
        // The payload is built in place inside the event's record, so there is no second node to
        // copy or release.
        c.build_payload(&event->event->payload);
        EXPECT_EQ(encode(event.get(), kBinary), R"({"domain":"","name":"","payload":)"s + std::string(c.payload) +
                                                    R"(,"payloadType":)" + std::to_string(c.payload_type) +
                                                    R"(,"sessionId":"","timeReceived":"1970-01-01T00:00:01.5Z"})")
            << c.what;
    }
}

// ---- A text put together from pieces

// Pieces write what json_encode writes, behind what the string held; the depth of a tree counts from the
// whole text's root.
TEST(JsonPieces, pieces_give_the_encoder_text_behind_the_old_content) {
    TestNode map;
    build_small_map(map.get());
    std::string out = "head:";
    {
        // The writer adds only the text of each piece. Commas, colons, names and brackets between
        // the pieces are up to the caller, who passes them through raw.
        JsonPieces text(out);
        text.raw(R"({"m":)");
        // The depth is 1 because the map sits inside the object that the first raw piece opened.
        text.node(map.get(), 1);
        text.raw(R"(,"s":)");
        text.string("q\"\xC3\xA9\n");
        text.raw(R"(,"d":)");
        text.number(0.1);
        text.raw(R"(,"i":)");
        text.integer(int64_t{-7});
        // raw does not check syntax: the second integer stands here without a member name, so the
        // whole is not a valid JSON object, and finish still reports success.
        text.raw(",");
        text.integer(uint64_t{18446744073709551615u});
        text.raw("}");
        EXPECT_EQ(text.finish(), ErrorValue::SUCCESS);
    }
    // The map is compared with what json_encode gives for the same node, so the two ways of
    // writing cannot drift apart unnoticed.
    EXPECT_EQ(out, "head:{\"m\":" + encode(map.get()) + R"(,"s":"q\")" + "\xC3\xA9" +
                       R"(\n","d":0.1,"i":-7,18446744073709551615})");

    // A long piece outgrows the first room the writer makes.
    TestNode long_text;
    set_text(long_text.get(), std::string(5000, 'x'));
    std::string long_out = "h";
    JsonPieces pieces(long_out);
    pieces.node(long_text.get(), 0);
    EXPECT_EQ(pieces.finish(), ErrorValue::SUCCESS);
    // The writer object still exists here. After finish the string is complete and does not depend
    // on the destructor.
    EXPECT_EQ(long_out, "h\"" + std::string(5000, 'x') + "\"");
}

TEST(JsonPieces, a_failed_piece_fails_the_text_and_leaves_the_old_content) {
    TestNode at_limit;
    build_nested_vectors(at_limit.get(), 127);  // its innermost level is 126 below its root
    struct Case {
        char const* what;
        unsigned depth;
        // Adds a string with broken UTF-8 behind the tree, so the failure comes after earlier
        // pieces were written successfully.
        bool bad_text;
        // When false, finish is never called and only the destructor ends the text.
        bool finished;
        ErrorValue result;
    };
    // The innermost vector lies 126 levels below its root. Placed at depth 2 it reaches 128, the
    // last level allowed; at depth 3 it reaches 129 and fails. The last case expects SUCCESS only
    // because its result variable is never assigned.
    Case const cases[] = {
        {"a tree that reaches the limit", 2, false, true, ErrorValue::SUCCESS},
        {"a tree one level too deep", 3, false, true, ErrorValue::ENCODE},
        {"text that is not UTF-8", 0, true, true, ErrorValue::ENCODE},
        {"a text never finished", 0, false, false, ErrorValue::SUCCESS},
    };
    for (Case const& c : cases) {
        std::string out = "old";
        ErrorValue result = ErrorValue::SUCCESS;
        {
            // The inner block destroys the writer before the string is looked at, which matters
            // for the unfinished text: its old content must be back by then.
            JsonPieces text(out);
            text.raw("[");
            text.node(at_limit.get(), c.depth);
            if (c.bad_text) text.string("\xC3(");
            // In the failing cases this piece comes after the error. A later good piece must not
            // clear the error, since finish is expected to report it.
            text.raw("]");
            if (c.finished) result = text.finish();
        }
        EXPECT_EQ(result, c.result) << c.what;
        // The new text stays only if finish was called and succeeded.
        bool const kept = c.finished && c.result == ErrorValue::SUCCESS;
        // The comparison works both ways: a failed or unfinished text must leave exactly "old",
        // and a finished one must have changed it. The message shows only the first 40 characters
        // because the nested text is long.
        EXPECT_EQ(out == "old", !kept) << c.what << ": " << out.substr(0, 40);
    }
}
