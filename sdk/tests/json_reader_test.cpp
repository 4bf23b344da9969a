// The JSON text reader: number typing, objects as sorted structs, strings and escapes, the NUL refusal,
// framing, the nesting limit, the error texts with their positions and snippets, and the top-level number.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

using namespace OrvixSrv::Detail;
using node_test::member_names;
using OrvixSrv::ErrorValue;
using OrvixSrv::ValueType;
using OrvixSrv::Testing::TestNode;

namespace {

struct Parsed {
    ErrorValue code;
    std::string error;
    TestNode tree;
};

// Parses from a heap copy of exactly `text.size()` bytes, so that AddressSanitizer catches any read past
// the size the reader was given.
std::unique_ptr<Parsed> parse(std::string_view text) {
    auto result = std::make_unique<Parsed>();
    std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
    if (!text.empty()) std::memcpy(copy.get(), text.data(), text.size());
    result->code = json_parse(copy.get(), text.size(), result->tree.get(), result->error);
    return result;
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text.append(open);
    text.append(inner);
    for (int i = 0; i < depth; ++i) text.append(close);
    return text;
}

uint64_t double_bits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

TEST(JsonReader, number_literals_get_the_type_of_their_range) {
    struct Case {
        char const* text;
        ValueType type;
    };
    Case const cases[] = {
        {"0", ValueType::Int},
        {"2147483647", ValueType::Int},
        {"2147483648", ValueType::UInt32},
        {"4294967295", ValueType::UInt32},
        {"4294967296", ValueType::Int64},
        {"9223372036854775807", ValueType::Int64},
        {"9223372036854775808", ValueType::UInt64},
        {"18446744073709551615", ValueType::UInt64},
        {"18446744073709551616", ValueType::Double},
        {"99999999999999999999", ValueType::Double},
        {"-1", ValueType::Int},
        {"-2147483648", ValueType::Int},
        {"-2147483649", ValueType::Int64},
        {"-9223372036854775808", ValueType::Int64},
        {"-9223372036854775809", ValueType::Double},
        {"-18446744073709551616", ValueType::Double},
        {"1.0", ValueType::Double},
        {"1e0", ValueType::Double},
        {"1e2", ValueType::Double},
        {"0.5", ValueType::Double},
        {"-0", ValueType::Double},
        {"-0.0", ValueType::Double},
    };
    for (Case const& c : cases) {
        auto r = parse(c.text);
        ASSERT_EQ(r->code, ErrorValue::SUCCESS) << c.text << ": " << r->error;
        EXPECT_EQ(value_type(r->tree.get()), c.type) << c.text;
    }

    EXPECT_EQ(value_get_int32(parse("2147483647")->tree.get()), 2147483647);
    EXPECT_EQ(value_get_int32(parse("-2147483648")->tree.get()), INT32_MIN);
    EXPECT_EQ(value_get_uint32(parse("4294967295")->tree.get()), UINT32_MAX);
    EXPECT_EQ(value_get_int64(parse("-2147483649")->tree.get()), -2147483649LL);
    EXPECT_EQ(value_get_int64(parse("-9223372036854775808")->tree.get()), INT64_MIN);
    EXPECT_EQ(value_get_uint64(parse("18446744073709551615")->tree.get()), UINT64_MAX);
    EXPECT_EQ(value_get_double(parse("18446744073709551616")->tree.get()), 18446744073709551616.0);
    double const minus_zero = value_get_double(parse("-0")->tree.get());
    EXPECT_EQ(minus_zero, 0.0);
    EXPECT_TRUE(std::signbit(minus_zero));
}

// Short decimals take a direct path, the others a general conversion; both must give the double that a
// correctly rounding conversion gives.
TEST(JsonReader, doubles_are_correctly_rounded) {
    char const* const cases[] = {
        "0.1",
        "123.456",
        "-123.456e-5",
        "1e22",
        "1e23",
        "9007199254740993.0",
        "0.30000000000000004",
        "2.2250738585072014e-308",
        "4.9e-324",
        "1.7976931348623157e308",
        "123456789012345678901234567890",
        "0.000000000000000000000000000000001234",
        "3.14159265358979323846264338327950288",
        "1E+2",
        "1e-22",
        "9007199254740992e-22",
        // Up to 19 digits scaled by at most 10^27 are converted in extended precision, and those whose
        // extended result sits at a midpoint between two doubles fall back: exact midpoints (ties to even),
        // values just beside them, and the ends of the digit count and of the scale.
        "4503599627370496.5",
        "4503599627370497.5",
        "9007199254740995.0",
        "9007199254740993.1",
        "9007199254740992.9",
        "90071992547409930e-1",
        "-123.45600128173828",
        "0.30000001192092896",
        "9999999999999999999e-27",
        "9999999999999999999e27",
        "1234567890123456789e-28",
        "1234567890123456789e28",
        "1844674407370955161.5",
        "0.1000000000000000055511151231257827",
        // Rounded once to 64 bits, these land exactly on a midpoint, and rounding that again would err.
        "377748751353879299e10",
        "1694734149.5582395",
        "514906230221164150e-27",
        "9542607794570562321e19",
        "-3266710812917237997e-9",
        "310069687933435040e-23",
    };
    for (char const* text : cases) {
        auto r = parse(text);
        ASSERT_EQ(r->code, ErrorValue::SUCCESS) << text << ": " << r->error;
        ASSERT_EQ(value_type(r->tree.get()), ValueType::Double) << text;
        EXPECT_EQ(double_bits(value_get_double(r->tree.get())), double_bits(std::strtod(text, nullptr))) << text;
    }
}

// Literals as writers print doubles (17 significant digits, also from widened 32-bit floats) and
// decimals of 15 to 19 digits at every scale around the extended range, against strtod.
TEST(JsonReader, long_decimals_are_correctly_rounded) {
    uint64_t state = 17;
    auto next = [&state] {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    std::vector<std::string> texts;
    char buf[64];
    for (int i = 0; i < 4000; ++i) {
        uint64_t const bits = next();
        float f;
        uint32_t const low = static_cast<uint32_t>(bits);
        std::memcpy(&f, &low, sizeof f);
        if (std::isfinite(f)) {
            std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(f));
            texts.emplace_back(buf);
        }
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) {
            std::snprintf(buf, sizeof buf, "%.17g", d);
            texts.emplace_back(buf);
        }
        int const digits = 15 + static_cast<int>(next() % 5);
        std::string significand = std::to_string(next() % 9000000000000000000ull + 1000000000000000000ull);
        significand.resize(static_cast<std::size_t>(digits));
        int const scale = static_cast<int>(next() % 61) - 30;
        texts.push_back(significand + "e" + std::to_string(scale));
        int const point = 1 + static_cast<int>(next() % static_cast<uint64_t>(digits - 1));
        texts.push_back(significand.substr(0, point) + "." + significand.substr(point));
    }
    for (std::string const& text : texts) {
        auto r = parse(text);
        ASSERT_EQ(r->code, ErrorValue::SUCCESS) << text << ": " << r->error;
        if (value_type(r->tree.get()) != ValueType::Double) continue;  // integers such as "16777216"
        EXPECT_EQ(double_bits(value_get_double(r->tree.get())), double_bits(std::strtod(text.c_str(), nullptr)))
            << text;
    }
}

TEST(JsonReader, underflow_gives_zero_and_overflow_fails) {
    auto tiny = parse("1e-400");
    ASSERT_EQ(tiny->code, ErrorValue::SUCCESS);
    EXPECT_EQ(double_bits(value_get_double(tiny->tree.get())), double_bits(0.0));
    auto negative_tiny = parse("-0.0000001e-999999999999999999999");
    ASSERT_EQ(negative_tiny->code, ErrorValue::SUCCESS);
    EXPECT_EQ(double_bits(value_get_double(negative_tiny->tree.get())), double_bits(-0.0));

    auto huge = parse("[1e400]");
    EXPECT_EQ(huge->code, ErrorValue::SYNTAX);
    EXPECT_EQ(huge->error, "number out of range at line 1 column 6 (near: 0])");
    EXPECT_EQ(parse("-1e309")->error, "number out of range at line 1 column 6 (near: 9)");
    EXPECT_EQ(parse(std::string(400, '9'))->error.rfind("number out of range at line 1 column 400", 0), 0u);
    EXPECT_EQ(parse("1e99999999999999999999")->error.rfind("number out of range", 0), 0u);
}

TEST(JsonReader, object_is_a_struct_sorted_by_name_with_the_last_duplicate_winning) {
    auto r = parse(R"({"b":1,"a":true,"b":2})");
    ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
    EXPECT_EQ(value_type(r->tree.get()), ValueType::Struct);
    EXPECT_EQ(member_names(r->tree.get()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(value_get_int32(map_get(r->tree.get(), "b")), 2);
    EXPECT_EQ(r->tree->map.capacity, 2u);

    // Names compare as unsigned bytes, the shorter prefix first.
    auto bytes = parse("{\"z\":0,\"\xC3\xA9\":1,\"ab\":2,\"a\":3,\"B\":4,\"\":5}");
    ASSERT_EQ(bytes->code, ErrorValue::SUCCESS) << bytes->error;
    EXPECT_EQ(member_names(bytes->tree.get()), (std::vector<std::string>{"", "B", "a", "ab", "z", "\xC3\xA9"}));

    auto empty = parse(" { } ");
    ASSERT_EQ(empty->code, ErrorValue::SUCCESS);
    EXPECT_EQ(value_type(empty->tree.get()), ValueType::Struct);
    EXPECT_EQ(empty->tree->map.count, 0u);
}

// Both sort paths (small and large objects), members in reverse, shuffled, and with repeated names: the
// result is sorted and keeps, for every name, the value that came last in the document.
TEST(JsonReader, objects_of_every_size_come_out_sorted_and_unique) {
    for (int size : {2, 21, 24, 25, 100, 1000}) {
        std::string text = "{";
        std::vector<int> last(static_cast<std::size_t>(size), -1);
        int written = 0;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < size; ++i) {
                int const key = (round == 1) ? (i * 7919) % size : size - 1 - i;
                if (round == 2 && i % 3 != 0) continue;
                if (written++ != 0) text += ',';
                text += "\"k" + std::to_string(100000 + key) + "\":" + std::to_string(written);
                last[static_cast<std::size_t>(key)] = written;
            }
        }
        text += '}';
        auto r = parse(text);
        ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
        ASSERT_EQ(r->tree->map.count, static_cast<uint64_t>(size)) << size;
        for (int key = 0; key < size; ++key) {
            NodeText const name = map_key_at(r->tree.get(), static_cast<uint64_t>(key));
            ASSERT_EQ(std::string(name.data, name.length - 1), "k" + std::to_string(100000 + key));
            EXPECT_EQ(value_get_int32(map_member_at(r->tree.get(), static_cast<uint64_t>(key))),
                      last[static_cast<std::size_t>(key)]);
        }
    }
}

// Objects of one shape after another, with their names in the same order, in a new order, sharing a
// prefix or a name: each comes out in name order with the last duplicate kept, whatever the objects of
// the same size before it looked like.
TEST(JsonReader, objects_of_the_same_size_in_different_orders_each_come_out_sorted) {
    std::vector<std::string> const names = {"delta", "alpha", "charlie", "bravo"};
    std::vector<std::size_t> order = {0, 1, 2, 3};
    std::string text = "[";
    std::vector<std::vector<std::string>> expected_names;
    std::vector<std::string> expected_last;  // the value kept under "delta"
    auto add = [&](std::vector<std::string> const& keys, std::vector<std::string> sorted, std::string last) {
        if (text.size() > 1) text += ',';
        text += '{';
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i != 0) text += ',';
            text += '"' + keys[i] + "\":\"" + keys[i] + std::to_string(i) + '"';
        }
        text += '}';
        expected_names.push_back(std::move(sorted));
        expected_last.push_back(std::move(last));
    };
    std::vector<std::string> const sorted = {"alpha", "bravo", "charlie", "delta"};
    // Every order of four names, each one twice in a row.
    do {
        std::vector<std::string> keys;
        for (std::size_t i : order) keys.push_back(names[i]);
        std::size_t const at = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), "delta") - keys.begin());
        add(keys, sorted, "delta" + std::to_string(at));
        add(keys, sorted, "delta" + std::to_string(at));
    } while (std::next_permutation(order.begin(), order.end()));
    // Four members again, but with a repeated name or names alike in their first eight bytes.
    add({"delta", "alpha", "delta", "bravo"}, {"alpha", "bravo", "delta"}, "delta2");
    add({"delta", "alpha", "charlie", "bravo"}, sorted, "delta0");
    add({"deltaXXXXz", "deltaXXXXa", "delta", "alpha"}, {"alpha", "delta", "deltaXXXXa", "deltaXXXXz"}, "delta2");
    add({"delta", "alpha", "charlie", "bravo"}, sorted, "delta0");
    text += ']';

    auto r = parse(text);
    ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
    ASSERT_EQ(r->tree->vec.count, expected_names.size());
    for (std::size_t i = 0; i < expected_names.size(); ++i) {
        ValueNode const* object = &r->tree->vec.elements[i];
        EXPECT_EQ(member_names(object), expected_names[i]) << i;
        EXPECT_EQ(object->map.capacity, expected_names[i].size()) << i;
        EXPECT_EQ(value_get_text(map_get(object, "delta")), expected_last[i]) << i;
    }
}

// Names are first told apart by their leading eight bytes; these objects need the rest of the name, or the
// length, to put their members in order and to find the duplicates among them.
TEST(JsonReader, names_alike_in_their_first_eight_bytes_are_ordered_by_the_rest) {
    struct Case {
        std::string_view text;
        std::vector<std::string> names;
        std::string_view last;  // the value of the member named "timeReceived" or "abcdefgh", the last written
    };
    Case const cases[] = {
        {R"({"timeRec":1,"timeReceived":2,"timeReceive":3,"timeRaised":4})",
         {"timeRaised", "timeRec", "timeReceive", "timeReceived"},
         "2"},
        {R"({"abcdefgh":1,"abcdefg":2,"abcdefghi":3,"abcdefgh":4})", {"abcdefg", "abcdefgh", "abcdefghi"}, "4"},
        {R"({"abcdefgh":1,"abcdefgh":2})", {"abcdefgh"}, "2"},
        {R"({"zz":0,"abcdefghZ":1,"abcdefghA":2,"abcdefgh":3,"b":4})",
         {"abcdefgh", "abcdefghA", "abcdefghZ", "b", "zz"},
         "3"},
        {R"({"timeReceived":1,"a":2,"timeReceived":3,"timeReceivedAt":4,"timeReceived":5})",
         {"a", "timeReceived", "timeReceivedAt"},
         "5"},
    };
    for (Case const& c : cases) {
        auto r = parse(c.text);
        ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
        EXPECT_EQ(member_names(r->tree.get()), c.names) << c.text;
        EXPECT_EQ(r->tree->map.capacity, c.names.size()) << c.text;
        ValueNode const* last = map_get(r->tree.get(), "timeReceived");
        if (last == nullptr) last = map_get(r->tree.get(), "abcdefgh");
        ASSERT_NE(last, nullptr) << c.text;
        EXPECT_EQ(std::to_string(value_get_int32(last)), c.last) << c.text;
    }
}

TEST(JsonReader, long_member_names_and_nested_values_are_kept) {
    // The first name is one byte too long to be stored inline, the second the longest that is.
    std::string const long_name(kInlineKeyCapacity, 'n');
    std::string const inline_name(kInlineKeyCapacity - 1, 'n');
    auto r = parse("{\"" + long_name + "\":[1,{\"x\":null}],\"" + inline_name + "\":\"s\"}");
    ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
    ValueNode const* list = map_get(r->tree.get(), long_name);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(value_type(list), ValueType::Vector);
    EXPECT_EQ(value_type(map_get(vector_element_at(list, 1), "x")), ValueType::Null);
    EXPECT_EQ(value_get_text(map_get(r->tree.get(), inline_name)), "s");
}

TEST(JsonReader, array_storage_is_exactly_its_length) {
    auto r = parse("[ 1 , [] , [true,false,null] ,\"x\" ]");
    ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
    ValueNode const* root = r->tree.get();
    ASSERT_EQ(value_type(root), ValueType::Vector);
    EXPECT_EQ(root->vec.count, 4u);
    EXPECT_EQ(root->vec.capacity, 4u);
    ValueNode const* empty = vector_element_at(root, 1);
    EXPECT_EQ(empty->vec.count, 0u);
    EXPECT_EQ(empty->vec.capacity, 0u);
    EXPECT_EQ(empty->vec.elements, nullptr);
    ValueNode const* inner = vector_element_at(root, 2);
    EXPECT_EQ(inner->vec.capacity, 3u);
    EXPECT_TRUE(value_get_bool(vector_element_at(inner, 0)));
    EXPECT_EQ(value_type(vector_element_at(inner, 1)), ValueType::Bool);
    EXPECT_FALSE(value_get_bool(vector_element_at(inner, 1)));
    EXPECT_EQ(value_type(vector_element_at(inner, 2)), ValueType::Null);

    std::string big = "[";
    for (int i = 0; i < 1000; ++i) big += (i ? ",[" : "[") + std::to_string(i) + "]";
    big += "]";
    auto many = parse(big);
    ASSERT_EQ(many->code, ErrorValue::SUCCESS);
    EXPECT_EQ(many->tree->vec.capacity, 1000u);
    EXPECT_EQ(value_get_int32(vector_element_at(vector_element_at(many->tree.get(), 999), 0)), 999);
}

TEST(JsonReader, strings_decode_escapes_and_keep_utf8) {
    struct Case {
        std::string_view json;
        std::string_view text;
    };
    Case const cases[] = {
        {R"("")", ""},
        {R"("plain text that is longer than sixteen bytes")", "plain text that is longer than sixteen bytes"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC\uFFFF")", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
        {R"("\ud83d\ude00 and \uD800\uDC00")", "\xF0\x9F\x98\x80 and \xF0\x90\x80\x80"},
        {"\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\"",
         "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"\"a long run of plain bytes before the escape \\n and a long run after it, too\"",
         "a long run of plain bytes before the escape \n and a long run after it, too"},
        {"\"\xC3\xA9\\t\xF4\x8F\xBF\xBF\"", "\xC3\xA9\t\xF4\x8F\xBF\xBF"},
        {R"("NaN")", "NaN"},
        {R"("2024-01-01T00:00:00Z")", "2024-01-01T00:00:00Z"},
    };
    for (Case const& c : cases) {
        auto r = parse(c.json);
        ASSERT_EQ(r->code, ErrorValue::SUCCESS) << c.json << ": " << r->error;
        ValueNode const* node = r->tree.get();
        ASSERT_EQ(value_type(node), ValueType::String) << c.json;
        EXPECT_EQ(value_get_text(node), c.text) << c.json;
        EXPECT_EQ(node->bytes.length, c.text.size() + 1) << c.json;
        EXPECT_EQ(node->bytes.capacity, c.text.size() + 1) << c.json;
        EXPECT_EQ(node->bytes.data[c.text.size()], 0) << c.json;
    }

    // Long enough for the scratch buffer of escaped text to grow, as a value and as a member name.
    std::string json = "\"";
    std::string text;
    for (int i = 0; i < 500; ++i) {
        json += "ab\\u00e9\\n";
        text += "ab\xC3\xA9\n";
    }
    json += "\"";
    auto value = parse(json);
    ASSERT_EQ(value->code, ErrorValue::SUCCESS) << value->error;
    EXPECT_EQ(value_get_text(value->tree.get()), text);
    auto key = parse("{" + json + ":1}");
    ASSERT_EQ(key->code, ErrorValue::SUCCESS) << key->error;
    EXPECT_EQ(value_get_int32(map_get(key->tree.get(), text)), 1);
}

// Every length around the sizes the copy of a text is done in, as a value and as a member name, both
// straight from the input and from the buffer of a text with an escape.
TEST(JsonReader, texts_of_every_short_length_are_copied_whole) {
    for (std::size_t n = 0; n <= 70; ++n) {
        std::string plain;
        for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + (i * 7) % 26);
        for (bool with_escape : {false, true}) {
            if (with_escape && n == 0) continue;
            // The last byte as the escape \\ (a backslash).
            std::string const json = with_escape ? plain.substr(0, n - 1) + "\\\\" : plain;
            std::string const want = with_escape ? plain.substr(0, n - 1) + "\\" : plain;
            auto r = parse("{\"" + json + "\":\"" + json + "\"}");
            ASSERT_EQ(r->code, ErrorValue::SUCCESS) << n << ": " << r->error;
            ValueNode const* value = map_get(r->tree.get(), want);
            ASSERT_NE(value, nullptr) << n;
            EXPECT_EQ(value_get_text(value), want) << n;
            EXPECT_EQ(value->bytes.length, want.size() + 1) << n;
            EXPECT_EQ(value->bytes.data[want.size()], 0) << n;
        }
    }
}

// Texts are scanned in blocks of 16 and 32 bytes: a quotation mark, an escape, a multi-byte sequence, a
// control character or a malformed byte at every offset of texts up to 80 bytes is found where it stands.
TEST(JsonReader, special_bytes_are_found_at_every_offset_of_a_text) {
    for (std::size_t n = 1; n <= 80; ++n) {
        for (std::size_t at = 0; at < n; ++at) {
            std::string const head(at, 'a');
            std::string const tail(n - at - 1, 'b');
            std::string const column = std::to_string(at + 2);
            struct Case {
                std::string json;  // the text between the quotation marks
                std::string text;  // what it reads as, or empty when it fails with `error`
                std::string error;
            };
            Case const cases[] = {
                {head + "\\n" + tail, head + "\n" + tail, ""},
                {head + "\xC3\xA9" + tail, head + "\xC3\xA9" + tail, ""},
                {head + "\"" + tail, "", "trailing characters at line 1 column " + std::to_string(at + 3)},
                {head + "\x01" + tail, "",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column},
                {head + "\x80" + tail, "",
                 "Invalid encoding in JSON input (invalid unicode code point at line 1 column " + column + ")"},
            };
            for (Case const& c : cases) {
                auto r = parse("\"" + c.json + "\"");
                if (c.error.empty()) {
                    ASSERT_EQ(r->code, ErrorValue::SUCCESS) << n << "/" << at << ": " << r->error;
                    EXPECT_EQ(value_get_text(r->tree.get()), c.text) << n << "/" << at;
                } else {
                    EXPECT_EQ(r->error.substr(0, c.error.size()), c.error) << n << "/" << at;
                }
            }
        }
    }
}

TEST(JsonReader, nul_in_a_string_or_member_name_is_refused) {
    char const* const cases[] = {
        R"("\u0000")",
        R"(["a", "b\u0000c"])",
        R"({"x\u0000":1})",
        R"({"a":{"b":[{"c":"\u0000"}]}})",
    };
    for (char const* text : cases) {
        auto r = parse(text);
        EXPECT_EQ(r->code, ErrorValue::INVALID_PARAMETER) << text;
        EXPECT_EQ(r->error, "JSON value cannot be represented (NUL byte in a string or object key)") << text;
        EXPECT_EQ(r->tree->storage, StorageKind::Null) << text;
    }
    // A text that is not valid JSON is a syntax error first, wherever the NUL stands.
    auto both = parse(R"(["\u0000", x])");
    EXPECT_EQ(both->code, ErrorValue::SYNTAX);
    EXPECT_EQ(both->error, "expected value at line 1 column 12 (near: x])");
}

TEST(JsonReader, input_is_framed_by_bom_nul_and_size) {
    std::string const with_tail("[1,2]\0garbage", 13);
    auto r = parse(with_tail);
    ASSERT_EQ(r->code, ErrorValue::SUCCESS) << r->error;
    EXPECT_EQ(r->tree->vec.count, 2u);

    auto bom = parse("\xEF\xBB\xBFtrue");
    ASSERT_EQ(bom->code, ErrorValue::SUCCESS) << bom->error;
    EXPECT_TRUE(value_get_bool(bom->tree.get()));

    // Positions count from behind the byte-order mark.
    EXPECT_EQ(parse("\xEF\xBB\xBF[1,]")->error, "trailing comma at line 1 column 4 (near: ])");
    EXPECT_EQ(parse("[\xEF\xBB\xBFtrue]")->error, "expected value at line 1 column 2 (near: \xEF\xBB\xBFtrue])");
    EXPECT_EQ(parse("\xEF\xBB\xBF")->error, "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(parse(std::string("\0[1]", 4))->error, "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(parse(std::string("[1\0]", 4))->error, "EOF while parsing a list at line 1 column 2 (near: 1)");

    auto spaced = parse(" \t\r\n{ \"a\" :\n\t[ 1 ,\r\n 2 ] }\n ");
    ASSERT_EQ(spaced->code, ErrorValue::SUCCESS) << spaced->error;
    EXPECT_EQ(value_type(map_get(spaced->tree.get(), "a")), ValueType::Vector);
}

// A NUL byte at any place ends the text there: the result, error text included, is that of the text before
// it, wherever it stands (in a string, a number, a literal, white space, behind invalid UTF-8).
TEST(JsonReader, a_nul_anywhere_reads_as_the_end_of_the_text) {
    std::string_view const documents[] = {
        R"({"name":"value","list":[1,-2.5e3,true,false,null],"esc":"a\n\u00e9"})",
        "[\"caf\xC3\xA9\", \"\xFF bad\", 12]",
        "\xEF\xBB\xBF { \"a\" : [ 1 , 2 ] }\n",
        "{\"abcdefghijklmnopqrstuvwxyz0123456789\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"}",
    };
    for (std::string_view doc : documents) {
        for (std::size_t at = 0; at <= doc.size(); ++at) {
            std::string text(doc);
            text.insert(at, 1, '\0');
            text += "]}";  // whatever follows the NUL does not count
            auto full = parse(text);
            auto before = parse(doc.substr(0, at));
            ASSERT_EQ(full->code, before->code) << doc << " NUL at " << at;
            EXPECT_EQ(full->error, before->error) << doc << " NUL at " << at;
            EXPECT_TRUE(node_test::same_tree(full->tree.get(), before->tree.get())) << doc << " NUL at " << at;
        }
    }
}

// Every prefix of a document that uses every construct is read from a buffer of exactly its size: each
// one parses or fails cleanly, without reading past the end and without leaking what it had built.
TEST(JsonReader, every_truncation_fails_cleanly_within_the_size) {
    std::string const doc = "{\"list\":[1,-2,3.5e-1,true,false,null,\"t\\u00e9\\ud83d\\ude00\\n\",{\"z\":[],\"a\":{}}],"
                            "\"name with a long enough length\":\"caf\xC3\xA9\",\"n\":-0,\"big\":18446744073709551616}";
    ASSERT_EQ(parse(doc)->code, ErrorValue::SUCCESS);
    for (std::size_t n = 1; n < doc.size(); ++n) {
        auto r = parse(std::string_view(doc).substr(0, n));
        EXPECT_EQ(r->code, ErrorValue::SYNTAX) << n;
        EXPECT_EQ(r->tree->storage, StorageKind::Null) << n;
        EXPECT_NE(r->error.find(" at line 1 column "), std::string::npos) << r->error;
    }
}

TEST(JsonReader, syntax_errors_report_message_position_and_snippet) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    Case const cases[] = {
        {"[1,]", "trailing comma at line 1 column 4 (near: ])"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8 (near: })"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"1 2", "trailing characters at line 1 column 3 (near: 2)"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4 (near: 2])"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8 (near: \"b\":2})"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6 (near: 1})"},
        {"{1:2}", "key must be a string at line 1 column 2 (near: 1:2})"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8 (near: 2})"},
        {"[", "EOF while parsing a list at line 1 column 1 (near: [)"},
        {"[1", "EOF while parsing a list at line 1 column 2 (near: 1)"},
        {"[1,", "EOF while parsing a value at line 1 column 3 (near: ,)"},
        {"{", "EOF while parsing an object at line 1 column 1 (near: {)"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4 (near: \")"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5 (near: :)"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6 (near: 1)"},
        {"\"abc", "EOF while parsing a string at line 1 column 4 (near: c)"},
        {"\"\\", "EOF while parsing a string at line 1 column 2 (near: \\)"},
        {"tru", "EOF while parsing a value at line 1 column 3 (near: u)"},
        {"trux", "expected ident at line 1 column 4 (near: x)"},
        {"nul1", "expected ident at line 1 column 4 (near: 1)"},
        {"fals", "EOF while parsing a value at line 1 column 4 (near: s)"},
        {"x", "expected value at line 1 column 1 (near: x)"},
        {"[,1]", "expected value at line 1 column 2 (near: ,1])"},
        {"'a'", "expected value at line 1 column 1 (near: 'a')"},
        {"NaN", "expected value at line 1 column 1 (near: NaN)"},
        {"[-Infinity]", "invalid number at line 1 column 3 (near: Infinity])"},
        {"/* c */ 1", "expected value at line 1 column 1 (near: /* c */ 1)"},
        {"01", "invalid number at line 1 column 2 (near: 1)"},
        {"+1", "expected value at line 1 column 1 (near: +1)"},
        {"-", "EOF while parsing a value at line 1 column 1 (near: -)"},
        {"-a", "invalid number at line 1 column 2 (near: a)"},
        {".5", "expected value at line 1 column 1 (near: .5)"},
        {"1.", "EOF while parsing a value at line 1 column 2 (near: .)"},
        {"1.e5", "invalid number at line 1 column 3 (near: e5)"},
        {"1e", "EOF while parsing a value at line 1 column 2 (near: e)"},
        {"1e+x", "invalid number at line 1 column 4 (near: x)"},
        {"1x", "trailing characters at line 1 column 2 (near: x)"},
        {"[\"\\x\"]", "invalid escape at line 1 column 4 (near: x\"])"},
        {"\"\\u12\"", "invalid escape at line 1 column 6 (near: \")"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5 (near: 2)"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7 (near: 0\")"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13 (near: 1\")"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8 (near: x\")"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9 (near: n\")"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7 (near: 0)"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3 (near: b\")"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0 (near: b\")"},
        {"[\n  1,\n  x\n]", "expected value at line 3 column 3 (near: x\n])"},
        {"[\n", "EOF while parsing a list at line 2 column 0"},
        {"\"\xC3\xA9", "EOF while parsing a string at line 1 column 3 (near: \xC3\xA9)"},
        {"[\xC3\xA9]", "expected value at line 1 column 2 (near: \xC3\xA9])"},
        // Unicode white space is trimmed from the snippet, not only the JSON kind.
        {"1\xC2\xA0", "trailing characters at line 1 column 2"},
        {"1 2\xE3\x80\x80", "trailing characters at line 1 column 3 (near: 2)"},
    };
    for (Case const& c : cases) {
        auto r = parse(c.json);
        EXPECT_EQ(r->code, ErrorValue::SYNTAX) << c.json;
        EXPECT_EQ(r->error, c.error) << c.json;
        EXPECT_EQ(r->tree->storage, StorageKind::Null) << c.json;
    }
}

TEST(JsonReader, snippet_takes_at_most_forty_characters) {
    std::string const ascii = "[1 " + std::string(50, 'a') + "]";
    EXPECT_EQ(parse(ascii)->error, "expected `,` or `]` at line 1 column 4 (near: " + std::string(40, 'a') + ")");

    std::string wide = "[1 ";
    for (int i = 0; i < 50; ++i) wide += "\xC3\xA9";
    std::string expected;
    for (int i = 0; i < 40; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(parse(wide)->error, "expected `,` or `]` at line 1 column 4 (near: " + expected + ")");

    // The snippet runs on over the following lines.
    EXPECT_EQ(parse("[1 x\n2\n3]")->error, "expected `,` or `]` at line 1 column 4 (near: x\n2\n3])");
}

TEST(JsonReader, input_that_is_not_utf8_is_reported_as_invalid_encoding) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    Case const cases[] = {
        {"\"\xFF\"", "Invalid encoding in JSON input (invalid unicode code point at line 1 column 2)"},
        {"[\xFF]", "Invalid encoding in JSON input (expected value at line 1 column 2)"},
        {"[\"\xC3\xA9\xC3\"]", "Invalid encoding in JSON input (invalid unicode code point at line 1 column 5)"},
        {"\"\xED\xA0\x80\"", "Invalid encoding in JSON input (invalid unicode code point at line 1 column 2)"},
        {"\"\xC0\xAF\"", "Invalid encoding in JSON input (invalid unicode code point at line 1 column 2)"},
        {"\"\xF4\x90\x80\x80\"", "Invalid encoding in JSON input (invalid unicode code point at line 1 column 2)"},
        // A fault that ends the string comes before the bad byte in it.
        {"\"\xFF\\q\"", "Invalid encoding in JSON input (invalid escape at line 1 column 4)"},
        {"\"\xFF", "Invalid encoding in JSON input (EOF while parsing a string at line 1 column 2)"},
        // The whole input counts, also bytes after the fault.
        {"[1 2] \xFF", "Invalid encoding in JSON input (expected `,` or `]` at line 1 column 4)"},
    };
    for (Case const& c : cases) {
        auto r = parse(c.json);
        EXPECT_EQ(r->code, ErrorValue::SYNTAX) << c.json;
        EXPECT_EQ(r->error, c.error) << c.json;
    }
}

// `levels` nested vectors, the innermost one empty or holding the Int 1.
void build_nested_vectors(ValueNode* root, int levels, bool leaf) {
    ValueNode* node = root;
    value_set_type(node, ValueType::Vector);
    for (int i = 1; i < levels; ++i) {
        node = vector_push_null(node);
        value_set_type(node, ValueType::Vector);
    }
    if (leaf) value_set_int32(vector_push_null(node), 1);
}

// The writer writes trees of the root and 128 levels below it and refuses deeper ones. The reader must
// take exactly the same trees: every saved tree loads again, and every loaded tree can be saved.
TEST(JsonReader, nesting_limit_matches_what_the_writer_writes) {
    for (int levels : {128, 129, 130}) {
        for (bool leaf : {false, true}) {
            std::string const text = nested("[", leaf ? "1" : "", "]", levels);
            TestNode tree;
            build_nested_vectors(tree.get(), levels, leaf);
            std::string written;
            bool const writable = json_encode(tree.get(), 0, written) == ErrorValue::SUCCESS;
            if (writable) {
                EXPECT_EQ(written, text);
            }
            auto r = parse(text);
            EXPECT_EQ(r->code == ErrorValue::SUCCESS, writable) << levels << " levels, leaf " << leaf;
            if (r->code == ErrorValue::SUCCESS) {
                EXPECT_TRUE(node_test::same_tree(r->tree.get(), tree.get())) << levels;
            } else {
                // The fault is at the first value too deep: the 130th bracket, or the leaf in the 129th.
                EXPECT_EQ(r->error.rfind("recursion limit exceeded at line 1 column 130 (near: ", 0), 0u) << r->error;
            }
        }
    }
    EXPECT_EQ(parse(nested("[", "", "]", 129))->code, ErrorValue::SUCCESS);
    EXPECT_EQ(parse(nested("[", "", "]", 130))->error,
              "recursion limit exceeded at line 1 column 130 (near: [" + std::string(39, ']') + ")");

    EXPECT_EQ(parse(nested("{\"a\":", "{}", "}", 128))->code, ErrorValue::SUCCESS);
    EXPECT_EQ(parse(nested("{\"a\":", "1", "}", 128))->code, ErrorValue::SUCCESS);
    EXPECT_EQ(parse(nested("[{\"k\":", "[]", "}]", 64))->code, ErrorValue::SUCCESS);
    for (std::string_view inner : {"{}", "1"}) {
        auto r = parse(nested("{\"a\":", inner, "}", 129));
        EXPECT_EQ(r->code, ErrorValue::SYNTAX);
        EXPECT_EQ(r->error.rfind("recursion limit exceeded at line 1 column 646 ", 0), 0u) << r->error;
        EXPECT_EQ(r->tree->storage, StorageKind::Null);
    }

    // Far deeper input fails the same way, without exhausting the stack.
    EXPECT_EQ(parse(nested("[", "", "]", 100000))->error.rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonReader, top_level_number_is_read_from_an_object) {
    struct Case {
        std::string_view json;
        char const* name;
        bool found;
        double value;
    };
    Case const cases[] = {
        {R"({"version":3})", "version", true, 3.0},
        {R"({"a":[1,{"version":9}],"version":-2.5,"z":null})", "version", true, -2.5},
        {R"({"version":1,"version":18446744073709551615})", "version", true, 18446744073709551615.0},
        {"\xEF\xBB\xBF{\"version\":-9223372036854775808}", "version", true, -9223372036854775808.0},
        // A NUL escape is an ordinary character for this generic read.
        {R"({"note":"a\u0000b","version":4})", "version", true, 4.0},
        {R"({"version\u0000":4})", "version", false, 0},
        {R"({"other":3})", "version", false, 0},
        {R"({"version":"3"})", "version", false, 0},
        {R"({"version":[3]})", "version", false, 0},
        {R"({"a":{"version":3}})", "version", false, 0},
        {R"([{"version":3}])", "version", false, 0},
        {"3", "version", false, 0},
        {R"({"version":3,})", "version", false, 0},
        {R"({"version":3} x)", "version", false, 0},
    };
    for (Case const& c : cases) {
        double out = -1.0;
        std::string const copy(c.json);
        EXPECT_EQ(json_read_top_level_number(copy.data(), copy.size(), c.name, &out), c.found) << c.json;
        if (c.found) {
            EXPECT_EQ(out, c.value) << c.json;
        } else {
            EXPECT_EQ(out, -1.0) << c.json;
        }
    }
    double out = 0;
    std::string const text = R"({"version":3})";
    EXPECT_FALSE(json_read_top_level_number(nullptr, text.size(), "version", &out));
    EXPECT_FALSE(json_read_top_level_number(text.data(), 0, "version", &out));
    EXPECT_FALSE(json_read_top_level_number(text.data(), text.size(), nullptr, &out));
    EXPECT_FALSE(json_read_top_level_number(text.data(), text.size(), "version", nullptr));
    EXPECT_FALSE(json_read_top_level_number(nested("{\"v\":", "1", "}", 130).c_str(), 1000, "v", &out));
}

}  // namespace
