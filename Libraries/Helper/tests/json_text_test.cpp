/*
 * Covers the JSON layer over the value type: parsing into an existing value from a string, a
 * buffer or a range, writing in plain and typed form, and picking one number from the top level of
 * a text. Errors come back as a result pair of code and text, and for syntax errors the name of
 * the source is put in front of the reason. Parsing leaves the target as it was for empty input,
 * whereas writing clears the output when it fails.
 */
#include "Helper/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "OrvixSrvExt.h"

namespace OrvixSrv::Json {
namespace {

// The writer refuses texts that are not UTF-8.
Value unwritable() { return Value("\xff\xfe"); }

TEST(JsonParse, empty_text_succeeds_and_keeps_the_target) {
    Value target(5);
    EXPECT_EQ(parse_into("", target, "conf.json"), ErrorValue::SUCCESS);
    // The length decides, not the text: zero characters of "[1]" count as empty input, just like
    // the range below whose two ends are the same pointer.
    EXPECT_EQ(parse_buffer_into("[1]", 0, target, "conf.json"), ErrorValue::SUCCESS);
    char const text[] = "[1]";
    EXPECT_EQ(parse_range_into(text, text, target), ErrorValue::SUCCESS);
    EXPECT_EQ(target.type(), ValueType::Int);
    EXPECT_EQ(target.get_int32(), 5);
    EXPECT_EQ(parse("").type(), ValueType::Null);
}

TEST(JsonParse, whole_text_replaces_the_target) {
    Value target(5);
    ASSERT_EQ(parse_into(R"({"b":[1,2],"a":"x"})", target, "conf.json"), ErrorValue::SUCCESS);
    // Members are written in order of their names, so a precedes b although the text had b first.
    EXPECT_EQ(to_string(target), R"({"a":"x","b":[1,2]})");
    std::string const text = "[true]";
    ASSERT_EQ(parse_range_into(text.data(), text.data() + text.size(), target), ErrorValue::SUCCESS);
    EXPECT_EQ(to_string(target), "[true]");
    EXPECT_EQ(to_string(parse("  7 ")), "7");
}

TEST(JsonParse, syntax_error_names_the_source_file) {
    Value target;
    ResultPair bare = parse_into("{\"a\":1,", target, "");
    ASSERT_EQ(bare, ErrorValue::SYNTAX);
    // The parser's own wording is captured without a file name and used as the baseline, so the
    // checks below do not depend on how it phrases the error.
    std::string const reason = bare.text();
    ASSERT_FALSE(reason.empty());

    ResultPair named = parse_into("{\"a\":1,", target, "conf.json");
    EXPECT_EQ(named, ErrorValue::SYNTAX);
    EXPECT_EQ(std::string(named.text()), "Syntax error in file conf.json. " + reason);

    // 7 is the length of the broken text; it ends after the comma, where another member is
    // expected.
    ResultPair buffer = parse_buffer_into("{\"a\":1,", 7, target, "b.json");
    EXPECT_EQ(std::string(buffer.text()), "Syntax error in file b.json. " + reason);

    // A range has no name to add.
    char const text[] = "{\"a\":1,";
    EXPECT_EQ(std::string(parse_range_into(text, text + 7, target).text()), reason);
}

TEST(JsonParse, with_source_rewrites_only_named_syntax_errors) {
    // A pair without its own text falls back to the default text of its code, and the file name is
    // put before that. Other codes, success and an empty name pass through unchanged.
    EXPECT_EQ(std::string(with_source(ResultPair(ErrorValue::SYNTAX), "a.json").text()),
              "Syntax error in file a.json. Unable to parse JSON");
    EXPECT_EQ(std::string(with_source(ResultPair(ErrorValue::SYNTAX, "R"), "").text()), "R");

    ResultPair other = with_source(ResultPair(ErrorValue::RECURSION, "too deep"), "a.json");
    EXPECT_EQ(other, ErrorValue::RECURSION);
    EXPECT_EQ(std::string(other.text()), "too deep");
    EXPECT_EQ(with_source(ResultPair(), "a.json"), ResultPair());
}

TEST(JsonEncode, compact_and_pretty_forms) {
    Value const value = parse(R"({"a":[1]})");
    // Old content in the output shows that encode replaces the text instead of appending to it.
    std::string out = "stale";
    ASSERT_EQ(encode(value, out, false), ErrorValue::SUCCESS);
    EXPECT_EQ(out, R"({"a":[1]})");
    ASSERT_EQ(encode(value, out, true), ErrorValue::SUCCESS);
    EXPECT_NE(out.find("\n    \"a\""), std::string::npos) << out;
}

TEST(JsonEncode, option_form_writes_64_bit_integers_in_typed_form) {
    // 5000000000 does not fit 32 bits, which is what makes the typed form differ from the plain
    // digits. The pretty flag changes nothing for this single value.
    Value const big(5000000000LL);
    std::string plain;
    std::string typed;
    ASSERT_EQ(encode(big, plain, false), ErrorValue::SUCCESS);
    ASSERT_EQ(encode_with_option(big, typed, false), ErrorValue::SUCCESS);
    EXPECT_EQ(plain, "5000000000");
    EXPECT_NE(typed, plain);
    std::string typed_pretty;
    ASSERT_EQ(encode_with_option(big, typed_pretty, true), ErrorValue::SUCCESS);
    EXPECT_EQ(typed_pretty, typed);
}

TEST(JsonEncode, refused_value_leaves_empty_text_and_reports_encode) {
    Value const bad = unwritable();
    // to_string has no way to report the failure and returns empty text; a caller that must tell
    // it from a real result needs encode.
    EXPECT_EQ(to_string(bad), "");
    std::string out = "stale";
    ResultPair result = encode(bad, out, false);
    EXPECT_EQ(result, ErrorValue::ENCODE);
    EXPECT_STREQ(result.text(), "");
    EXPECT_EQ(out, "");
    out = "stale";
    EXPECT_EQ(encode_with_option(bad, out, true), ErrorValue::ENCODE);
    EXPECT_EQ(out, "");
}

TEST(JsonReadTopLevelNumber, reads_the_named_member_of_the_top_level_object) {
    // The nested id of 7 must not be taken for the outer 42. When the name is missing, the output
    // variable keeps its value.
    std::string const text = R"({"id": 42, "commands": [{"id": 7}]})";
    double id = 0;
    EXPECT_TRUE(read_top_level_number(text.data(), text.size(), "id", id));
    EXPECT_EQ(id, 42.0);
    double untouched = -1;
    EXPECT_FALSE(read_top_level_number(text.data(), text.size(), "missing", untouched));
    EXPECT_EQ(untouched, -1.0);
}

}  // namespace
}  // namespace OrvixSrv::Json
