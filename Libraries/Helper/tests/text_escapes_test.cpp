/*
 * Pins down a screen for regular expressions and a set of text encoders and decoders by comparing
 * their results with fixed expected values. Most checks are tables of cases walked by a loop, with
 * the input streamed into failure messages so that a broken row can be identified. The encoders
 * are also run against their decoders over wide byte ranges, which covers bytes the hand-written
 * rows leave out. The tests share no state, so their order does not matter.
 */
#include "Helper/text_escapes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Helper/json_text.h"
#include "Helper/regex_screen.h"

using namespace std::string_literals;

namespace OrvixSrv {
namespace {

TEST(RegexScreen, findings) {
    struct Case {
        std::string pattern;
        char const* reason;  // null: safe
    };
    // An optional outer quantifier such as ? or {0,1} is accepted after (a+), but (a+|b)? is still
    // a finding. Parentheses that are escaped or inside a character class open no group, and {,3}
    // does not count as a quantifier, so (a{,3})+ passes.
    Case const cases[] = {
        {"(a+)+", kRegexNestedQuantifiers},
        {"(a*)*", kRegexNestedQuantifiers},
        {"(a+){2,5}", kRegexNestedQuantifiers},
        {"(a+){0,}", kRegexNestedQuantifiers},
        {"(a+|b)?", kRegexNestedQuantifiers},
        {"(a|b+)*", kRegexNestedQuantifiers},
        {"x(a{2})+", kRegexNestedQuantifiers},
        {"(\\1)", kRegexBackreference},
        {"(a)\\9", kRegexBackreference},
        {"[\\1]", kRegexBackreference},
        {"(a+)?", nullptr},
        {"(a+){0,1}", nullptr},
        {"(a+){0}", nullptr},
        {"((a+))+", nullptr},
        {"a**", nullptr},
        {"(ab)+", nullptr},
        {"(a|b)+", nullptr},
        {"\\0", nullptr},
        {"[(a+)]+", nullptr},
        {"\\(a+\\)+", nullptr},
        {"(a+)x+", nullptr},
        {"^https://([a-z0-9-]+\\.)?example\\.org$", nullptr},
        {")+(", nullptr},
        {"(a{,3})+", nullptr},
    };
    for (auto const& c : cases) {
        // The preset text proves that a safe verdict leaves the caller's reason unchanged.
        std::string reason = "untouched";
        bool const safe = is_regex_safe(c.pattern, reason);
        EXPECT_EQ(safe, c.reason == nullptr) << c.pattern;
        EXPECT_EQ(reason, c.reason == nullptr ? "untouched" : c.reason) << c.pattern;
    }
}

TEST(RegexScreen, length_limit) {
    std::string reason;
    EXPECT_FALSE(is_regex_safe(std::string(513, 'a'), reason));
    EXPECT_EQ(reason, "pattern too long");
    reason.clear();
    // 5 + 507 gives 512 characters, the longest length still examined for its content; one more is
    // refused for length alone, as above.
    EXPECT_FALSE(is_regex_safe("(a+)+" + std::string(507, 'a'), reason));
    EXPECT_EQ(reason, "nested quantifiers");
}

TEST(RegexScreen, quantifier_reader) {
    struct Case {
        std::string pattern;
        std::size_t index;
        QuantifierRead expected;
    };
    // The last number is the index of the quantifier's final character in the whole pattern: in
    // x{2,5}, read from index 1, the brace closes at 5. Bounds compare by value, so {00,01} means
    // at most one while {0,10} does not, and eleven nines must not wrap to a small number. An
    // index past the end reads as no quantifier.
    Case const cases[] = {
        {"x{2,5}", 1, {true, false, 5}},
        {"?", 0, {true, true, 0}},
        {"a*", 1, {true, false, 1}},
        {"+", 0, {true, false, 0}},
        {"{0}", 0, {true, true, 2}},
        {"{0,0}", 0, {true, true, 4}},
        {"{0,1}", 0, {true, true, 4}},
        {"{0,}", 0, {true, false, 3}},
        {"{1}", 0, {true, false, 2}},
        {"{00,01}", 0, {true, true, 6}},
        {"{0,10}", 0, {true, false, 5}},
        {"{99999999999}", 0, {true, false, 12}},
        {"{,3}", 0, {}},
        {"{3", 0, {}},
        {"{a}", 0, {}},
        {"{3,a}", 0, {}},
        {"a", 0, {}},
        {"a", 5, {}},
    };
    for (auto const& c : cases) {
        QuantifierRead const read = read_quantifier(c.pattern, c.index);
        EXPECT_EQ(read.is_quantifier, c.expected.is_quantifier) << c.pattern;
        if (c.expected.is_quantifier) {
            EXPECT_EQ(read.at_most_one, c.expected.at_most_one) << c.pattern;
            EXPECT_EQ(read.last, c.expected.last) << c.pattern;
        }
    }
}

// Only a JSON false turns the option off; the number 0, the string "false", null and an absent
// value all leave it on.
TEST(TextChecks, bool_or_true_is_off_only_for_false) {
    Value const options = Json::parse(R"({"off": false, "on": true, "zero": 0, "text": "false", "null": null})");
    EXPECT_FALSE(bool_or_true(options["off"]));
    EXPECT_TRUE(bool_or_true(options["on"]));
    EXPECT_TRUE(bool_or_true(options["zero"]));
    EXPECT_TRUE(bool_or_true(options["text"]));
    EXPECT_TRUE(bool_or_true(options["null"]));
    EXPECT_TRUE(bool_or_true(options["missing"]));
    EXPECT_TRUE(bool_or_true(ConstValueRef()));
}

}  // namespace
}  // namespace OrvixSrv

namespace OrvixSrv::Encoding {
namespace {

TEST(TextEscapes, css_without_markup) {
    EXPECT_EQ(safe_css("body { color: red; }"), "body { color: red; }");
    EXPECT_EQ(safe_css("</style><script>"), std::nullopt);
    // Empty input is accepted and returns an empty string, which callers must tell apart from the
    // nullopt of a refusal.
    EXPECT_EQ(safe_css(""), "");
}

TEST(TextEscapes, hex_round_trip_and_errors) {
    EXPECT_EQ(hex_decode("0aFF"), (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_TRUE(hex_decode("").empty());
    EXPECT_EQ(hex_encode({0x00, 0x0A, 0xAB, 0xFF}), "000aabff");
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<uint8_t>(i));
    }
    EXPECT_EQ(hex_decode(hex_encode(all)), all);

    struct Case {
        std::string text;
        char const* error;
    };
    // The length is judged before the characters: zzz breaks both rules and reports the odd
    // length.
    Case const failures[] = {
        {"abc", "hex string must have even length"}, {"zz", "invalid characters in hex string"},
        {"0g", "invalid characters in hex string"},  {"00 1", "invalid characters in hex string"},
        {"zzz", "hex string must have even length"},
    };
    for (auto const& c : failures) {
        try {
            hex_decode(c.text);
            ADD_FAILURE() << c.text;
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), c.error) << c.text;
        }
    }
}

TEST(TextEscapes, base64url_of_text) {
    // The bits of FB FF split into 62, 63 and 60, which gives both URL-specific characters and no
    // padding.
    EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff")), "-_8");
    EXPECT_EQ(base64url_encode(std::string_view("ab")), "YWI");
    EXPECT_EQ(base64url_encode(std::string_view("")), "");
}

TEST(TextEscapes, html_and_script_escapes) {
    EXPECT_EQ(html_escape("<a href='x'>"), "&lt;a href=&#039;x&#039;&gt;");
    EXPECT_EQ(html_escape("\"&\xc3\xa4"), "&quot;&amp;\xc3\xa4");
    EXPECT_EQ(html_escape_numeric("a-b c"), "a&#45;b&#32;c");
    // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences whole, while control
    // characters become decimal references.
    EXPECT_EQ(html_escape_numeric("_Z9\xc3\xa4\n\x7f"), "_Z9\xc3\xa4&#10;&#127;");
    EXPECT_EQ(escape_for_script("</script><b>"), "\\u003C/script\\u003E\\u003Cb\\u003E");
}

TEST(TextEscapes, html_unescape) {
    struct Case {
        std::string text, expected;
    };
    // Decoding is a single pass, so &amp;amp; yields &amp; and not a bare ampersand. A reference
    // of up to three characters that is not a number up to 255 is dropped, while the four digits
    // of &#1234; stay as text. The s suffix keeps the NUL byte in the expected string.
    Case const cases[] = {
        {"&lt;p&gt;&#39;&#x27;&amp;amp;", "<p>''&amp;"},
        {"&quot;&#x2F;", "\"/"},
        {"&#x41;", "&#x41;"},
        {"&#x2f;", "&#x2f;"},
        {"AT&T", "AT&T"},
        {"&#300;", ""},
        {"&#1a;", ""},
        {"x&#256;", ""},
        {"&#255;&#0;", "\xff\0"s},
        {"&#;", "&#;"},
        {"&#1234;", "&#1234;"},
        {"&#12", "&#12"},
        {"&", "&"},
        {"&amp", "&amp"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(html_unescape(c.text), c.expected) << c.text;
    }
    std::string all;
    for (int i = 1; i < 256; ++i) {
        all += static_cast<char>(i);
    }
    // Relies on the decoder accepting a leading zero, because the apostrophe is written as &#039;.
    EXPECT_EQ(html_unescape(html_escape(all)), all);
    EXPECT_EQ(html_unescape(html_escape_numeric(all)), all);
}

}  // namespace
}  // namespace OrvixSrv::Encoding
