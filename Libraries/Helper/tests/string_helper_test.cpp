/*
 * Pins the edge behaviour of the free string functions for searching, case folding, cutting,
 * replacing, splitting, trimming, escaping and formatting. Table tests loop over rows held in a
 * const local array, so a function that edits its argument in place gets a copy of the row's text.
 * Literals with the `s` suffix keep their embedded NUL bytes, which a conversion from a plain C
 * string would cut off. Several functions treat an empty needle, pattern or prefix differently
 * from their neighbours, and those differences are asserted on purpose.
 */
#include "Helper/string_helper.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace OrvixSrv::Strings {
namespace {

TEST(StringSearch, contains_honours_start_offset_and_empty_needle) {
    struct Case {
        std::string text;
        std::string needle;
        std::size_t start;
        bool expected;
    };
    // An empty needle is found at every start up to and including the length, so start 3 in "abc"
    // succeeds and start 4 does not. A start far past the end, such as 9, gives false and no
    // exception. "ab" from 1 fails because its one occurrence begins at 0.
    Case const cases[] = {
        {"abc", "", 3, true},      {"abc", "", 4, false}, {"abc", "bc", 1, true}, {"abc", "ab", 1, false},
        {"abc", "abcd", 0, false}, {"", "", 0, true},     {"abc", "c", 9, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(contains(c.text, c.needle, c.start), c.expected) << c.text << " / " << c.needle << " @" << c.start;
    }
    EXPECT_FALSE(contains_char("abc", 'c', 3));
    EXPECT_TRUE(contains_char("abc", 'c', 2));
    // The terminator of the literal is not content, so an empty text does not contain NUL.
    EXPECT_FALSE(contains_char("", '\0'));
}

// `strchr` returns a pointer to the terminator when asked for NUL. This function has to answer
// false instead, for the empty text too.
TEST(StringSearch, contains_char_cstr_never_finds_the_terminator) {
    EXPECT_TRUE(contains_char_cstr("a:b", ':'));
    EXPECT_FALSE(contains_char_cstr("a:b", '\0'));
    EXPECT_FALSE(contains_char_cstr("", '\0'));
}

TEST(StringSearch, count_occurrences_is_non_overlapping) {
    // Matches are taken at 0 and 2; the one at 1 overlaps the first and is not counted. "aaa" has
    // only one byte left after its first match, hence 1.
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
    EXPECT_EQ(count_occurrences("a::b::c", "::"), 2u);
    // An empty needle counts as zero occurrences, not as one per position.
    EXPECT_EQ(count_occurrences("abc", ""), 0u);
    EXPECT_EQ(count_occurrences("", "a"), 0u);
}

TEST(StringSearch, byte_class_tests) {
    EXPECT_TRUE(is_digits("0123456789"));
    // No digits at all is false, whereas `is_printable_ascii` accepts the empty text.
    EXPECT_FALSE(is_digits(""));
    EXPECT_FALSE(is_digits("12a"));
    EXPECT_FALSE(is_digits("-1"));

    EXPECT_TRUE(has_control_characters("a\tb"));
    EXPECT_TRUE(has_control_characters("a\x7f"));
    // The suffix makes this three bytes long. Without it the text would end at "a" and hold no
    // control character.
    EXPECT_TRUE(has_control_characters("a\0b"s));
    // Bytes from 0x80 up do not count as control characters. Where `char` is signed they are
    // negative, so a plain `c < 0x20` would wrongly match them.
    EXPECT_FALSE(has_control_characters("\xc3\xa4 \x80\xff"));

    EXPECT_TRUE(is_printable_ascii(""));
    // Space (0x20) and '~' (0x7e) are the two ends of the printable range; 0x7f below lies just
    // outside.
    EXPECT_TRUE(is_printable_ascii(" ~"));
    EXPECT_FALSE(is_printable_ascii("a\x7f"));
    EXPECT_FALSE(is_printable_ascii("\xc3\xa4"));

    EXPECT_TRUE(is_empty(""));
    EXPECT_FALSE(is_empty(" "));
    EXPECT_TRUE(equals("abc", "abc"));
    EXPECT_FALSE(equals("abc", "ABC"));
}

TEST(StringSearch, digit_value_throws_for_non_digits) {
    for (char c = '0'; c <= '9'; ++c) {
        EXPECT_EQ(digit_value(c), c - '0');
    }
    // '/' and ':' are the direct neighbours of '0' and '9' in ASCII and catch a range check that
    // is off by one. '\xb2' is superscript two in Latin-1 and must not pass as a digit.
    for (char c : {'a', '/', ':', ' ', '\0', '\xb2'}) {
        try {
            digit_value(c);
            // Reached only when `digit_value` returned normally. An exception of an unrelated type
            // is not caught below and leaves the test body, which GoogleTest reports as a failure
            // as well.
            ADD_FAILURE() << "no exception for byte " << int(static_cast<unsigned char>(c));
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "character is not a digit");
        }
    }
}

TEST(StringCase, case_insensitive_tests_fold_only_ascii_letters) {
    EXPECT_TRUE(iequals("Content-Length", "content-length"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    // Both sides end at their first NUL.
    EXPECT_TRUE(iequals("abc\0xyz"s, "ABC"));
    // 'Ä' (C3 84) and 'ä' (C3 A4) differ in bytes that are not ASCII letters.
    EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));
    // '@' and '`' sit next to the letter ranges and must not be folded onto each other.
    EXPECT_FALSE(iequals_cstr("@[", "`{"));
    EXPECT_TRUE(iequals_cstr("TRUE", "true"));

    EXPECT_FALSE(istarts_with("ab", "abc"));
    EXPECT_TRUE(istarts_with("ABCdef", "abc"));
    EXPECT_TRUE(istarts_with("abc", ""));
    // The plain test compares bytes: case counts, and so does a prefix longer than the text.
    EXPECT_TRUE(starts_with("abcd", "abc"));
    EXPECT_FALSE(starts_with("abc", "abcd"));
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_FALSE(starts_with("ABCdef", "abc"));

    EXPECT_TRUE(icontains("Hello", "LL"));
    EXPECT_TRUE(icontains("Hello", "hello"));
    // Here an empty needle is not found, unlike in `contains`, and although `istarts_with` accepts
    // an empty prefix.
    EXPECT_FALSE(icontains("Hello", ""));
    EXPECT_FALSE(icontains("", "a"));
    // "lo" matches up to the end of the text and the needle still has a byte left, so the search
    // must stop at the end and not read on.
    EXPECT_FALSE(icontains("Hello", "lo!"));
}

TEST(StringCase, case_mapping_leaves_non_ascii_bytes) {
    // The literals are split because a hex escape takes in every hex digit that follows: "\x9fe"
    // would be read as one escape.
    EXPECT_EQ(to_upper("stra\xc3\x9f"
                       "e z"),
              "STRA\xc3\x9f"
              "E Z");
    EXPECT_EQ(to_lower("ABC-\xc3\x84-xyz"), "abc-\xc3\x84-xyz");
    // 0xe0 is a lower-case letter in Latin-1, so a mapping that followed such a locale would
    // change it.
    EXPECT_EQ(to_upper("\xe0\xff"), "\xe0\xff");
}

TEST(StringCut, truncating_and_prefix_suffix_removal) {
    std::string text = "key=value";
    EXPECT_TRUE(truncate_at(text, "="));
    EXPECT_EQ(text, "key");
    EXPECT_FALSE(truncate_at(text, "#"));
    EXPECT_EQ(text, "key");
    // An empty marker is found at position 0, so the whole text is cut away and the result is
    // true.
    EXPECT_TRUE(truncate_at(text, ""));
    EXPECT_EQ(text, "");

    std::string empty;
    EXPECT_FALSE(truncate_at_char(empty, 'a'));
    text = "a?b?c";
    EXPECT_TRUE(truncate_at_char(text, '?'));
    EXPECT_EQ(text, "a");

    text = "OrvixSrv.Config";
    // An empty prefix or suffix gives false, since nothing is removed. The third call fails on
    // case alone: "orvix" against "Orvix".
    EXPECT_FALSE(remove_prefix(text, ""));
    EXPECT_FALSE(remove_suffix(text, ""));
    EXPECT_FALSE(remove_prefix(text, "orvix"));
    EXPECT_TRUE(remove_suffix(text, ".Config"));
    EXPECT_EQ(text, "OrvixSrv");
    EXPECT_TRUE(remove_prefix(text, "Orvix"));
    EXPECT_EQ(text, "Srv");
    // The suffix is longer than the remaining "Srv". An unsigned length difference taken without a
    // check would wrap around.
    EXPECT_FALSE(remove_suffix(text, "LongerThanText"));

    EXPECT_EQ(without_prefix("/api/x", "/api"), "/x");
    EXPECT_EQ(without_prefix("/api/x", "/web"), "/api/x");
    EXPECT_EQ(without_prefix("/api/x", ""), "/api/x");
}

TEST(StringCut, erase_all_removes_occurrences_formed_at_or_after_the_removal) {
    struct Case {
        std::string text;
        std::string needle;
        std::string expected;
    };
    // After a removal the search goes on at the same position, not before it. In "aabb" the "ab"
    // at 1 goes and leaves "ab", but from position 1 only "b" is seen, so the newly formed pair
    // stays. In "abab" the second pair moves to position 0 and is removed too.
    Case const cases[] = {
        {"abab", "ab", ""}, {"aabb", "ab", "ab"}, {"a--b--c", "--", "abc"},
        {"abc", "", "abc"}, {"", "x", ""},        {"xxx", "x", ""},
    };
    for (auto const& c : cases) {
        std::string text = c.text;
        erase_all(text, c.needle);
        EXPECT_EQ(text, c.expected) << c.text << " - " << c.needle;
    }
    std::string text = "a\0b\0c"s;
    erase_char(text, '\0');
    EXPECT_EQ(text, "abc");
}

TEST(StringReplace, replace_first_and_replace_all) {
    std::string empty;
    // An empty text gives false even for an empty pattern. On the non-empty text below, the empty
    // pattern matches at 0 and the replacement goes in front.
    EXPECT_FALSE(replace_first(empty, "", "x"));
    EXPECT_EQ(empty, "");
    std::string text = "abc";
    EXPECT_TRUE(replace_first(text, "", "x"));
    EXPECT_EQ(text, "xabc");
    EXPECT_FALSE(replace_first(text, "q", "x"));
    EXPECT_TRUE(replace_first(text, "b", "BB"));
    EXPECT_EQ(text, "xaBBc");

    struct Case {
        std::string text;
        std::string pattern;
        std::string replacement;
        std::string expected;
    };
    // Searching goes on behind each replacement; with "a" -> "aa" a renewed search from the same
    // place would never end. An empty pattern changes nothing here, unlike in `replace_first`.
    Case const cases[] = {
        {"abab", "ab", "b", "bb"},       {"aa", "a", "aa", "aaaa"},  // replacements are not searched again
        {"abc", "", "x", "abc"},         {"", "a", "b", ""},         {"a.b.c", ".", "", "abc"},
        {"x::y::z", "::", "/", "x/y/z"}, {"none", "q", "r", "none"},
    };
    for (auto const& c : cases) {
        std::string replaced = c.text;
        replace_all(replaced, c.pattern, c.replacement);
        EXPECT_EQ(replaced, c.expected) << c.text << ": " << c.pattern << " -> " << c.replacement;
    }
    text = "a\\b\\c";
    replace_char(text, '\\', '/');
    EXPECT_EQ(text, "a/b/c");
}

TEST(StringSplit, split_keeps_empty_pieces_and_honours_start) {
    using Pieces = std::vector<std::string>;
    struct Case {
        std::string text;
        std::string delimiter;
        std::size_t start;
        Pieces expected;
    };
    // A delimiter at the end leaves a last empty piece, and "," alone gives two. An empty text or
    // an empty delimiter gives no pieces. A start equal to the length of a non-empty text gives
    // one empty piece, and a start beyond it gives none: "abc" from 3 against "abc" from 4.
    Case const cases[] = {
        {"a,,b,", ",", 0, {"a", "", "b", ""}}, {"", ",", 0, {}},        {"abc", "", 0, {}},  {"abc", "x", 0, {"abc"}},
        {"x=1&y=2", "&", 2, {"1", "y=2"}},     {"abc", ",", 3, {""}},   {"abc", ",", 4, {}}, {"a", "abc", 0, {"a"}},
        {"a::b::", "::", 0, {"a", "b", ""}},   {",", ",", 0, {"", ""}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(split(c.text, c.delimiter, c.start), c.expected) << c.text << " at " << c.delimiter;
    }
}

TEST(StringSplit, split_views_point_into_the_input_and_split_appends) {
    std::string const text = "one two";
    auto const views = split_views(text, " ");
    ASSERT_EQ(views.size(), 2u);
    // "two" starts at offset 4, and the equal address proves that the view is no copy. The source
    // string must therefore outlive the views.
    EXPECT_EQ(views[1].data(), text.data() + 4);

    // This overload adds to the list it is given and does not clear it, so "kept" stays in front.
    std::vector<std::string> list{"kept"};
    split(list, "a|b", "|");
    EXPECT_EQ(list, (std::vector<std::string>{"kept", "a", "b"}));
}

TEST(StringSplit, join_puts_separator_between_neighbours) {
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    // An empty element still has a separator on each side, which puts four colons between "a" and
    // "c".
    EXPECT_EQ(join({"a", "", "c"}, "::"), "a::::c");
}

TEST(StringTrim, trims_exactly_the_given_bytes) {
    std::string text = " \t\n\r\f\v";
    trim(text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(trimmed(" a b "), "a b");
    // A non-breaking space is two bytes outside the set.
    EXPECT_EQ(trimmed("\xc2\xa0"
                      "a\xc2\xa0"),
              "\xc2\xa0"
              "a\xc2\xa0");
    // NUL is not in the trimmed set, so trimming from the right removes the space and stops there.
    EXPECT_EQ(trimmed("a\0 "s), "a\0"s);

    text = "--=x=--";
    trim_left(text, "-");
    EXPECT_EQ(text, "=x=--");
    // The argument is a set of bytes, not a sequence: from the right '-', '-' and '=' go, and 'x'
    // ends the trimming. The empty set further down removes nothing.
    trim_right(text, "-=");
    EXPECT_EQ(text, "=x");
    trim(text, "");
    EXPECT_EQ(text, "=x");
}

TEST(StringConvert, to_bytes_and_script_escape) {
    // NUL is an ordinary byte here, and 0xff must arrive as 255 even where `char` is signed.
    EXPECT_EQ(to_bytes("a\0\xff"s), (std::vector<uint8_t>{'a', 0, 0xff}));
    EXPECT_EQ(escape_percent_and_quotes("50%"), "50%%");
    EXPECT_EQ(escape_percent_and_quotes("say \"hi\""), "say \\\"hi\\\"");
    // A backslash already in the text is not doubled; only the percent sign is doubled and the
    // quote gets a backslash.
    EXPECT_EQ(escape_percent_and_quotes("a\\b %\""), "a\\b %%\\\"");
}

TEST(StringFormat, abbreviate_always_marks_the_cut) {
    EXPECT_EQ(abbreviate(""), "");
    // The dots follow even when nothing was cut off. At most eight bytes are kept, and the empty
    // text stays empty.
    EXPECT_EQ(abbreviate("abc"), "abc...");
    EXPECT_EQ(abbreviate("abcdefgh"), "abcdefgh...");
    EXPECT_EQ(abbreviate("abcdefghij"), "abcdefgh...");
}

TEST(StringFormat, wildcard_match_table) {
    struct Case {
        std::string pattern;
        std::string text;
        bool expected;
    };
    // `*` stands for any run of bytes, the empty one included, while `?` is an ordinary character
    // and matches only itself. "*aab" against "aaab" needs a retry: from 0 the text has 'a' where
    // 'b' is due, so the star must take one byte and the comparison start again at 1.
    Case const cases[] = {
        {"*", "", true},          {"", "", true},         {"**", "", true},           {"", "a", false},
        {"a", "", false},         {"a*", "", false},      {"a*c", "abbbc", true},     {"a*c", "abcd", false},
        {"a?c", "abc", false},    {"a?c", "a?c", true},   {"*.json", "x.json", true}, {"*.json", "x.json.bak", false},
        {"*a*b", "xaybzb", true}, {"a*b*c", "abc", true}, {"a*b*c", "acb", false},    {"*", "anything", true},
        {"abc", "ABC", false},    {"a**", "a", true},     {"*ab", "aab", true},       {"*aab", "aaab", true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.expected) << "'" << c.pattern << "' vs '" << c.text << "'";
    }
}

TEST(StringFormat, indent_lines_does_not_indent_after_a_final_line_feed) {
    struct Case {
        std::string text;
        unsigned width;
        std::string expected;
    };
    // Empty lines are indented too, as in "a\n\nb", but nothing follows a final line feed. The
    // empty text has no line to indent, while "\n" has one empty line and gets its space.
    Case const cases[] = {
        {"a\nb", 2, "  a\n  b"}, {"a\n", 2, "  a\n"},        {"", 2, ""},
        {"\n", 1, " \n"},        {"a\n\nb", 1, " a\n \n b"}, {"a\nb", 0, "a\nb"},
    };
    for (auto const& c : cases) {
        std::string text = c.text;
        indent_lines(text, c.width);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(StringFormat, to_yaml_scalar_quotes_only_what_would_misparse) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Quoted values use single quotes, and a single quote inside is doubled. A text with a line
    // feed becomes a `|` block instead, where each line is indented by the width passed below (2)
    // and quotes stay as they are. The final line feed in "it's\n" gets no indentation after it.
    Case const cases[] = {
        {"12", "12"},
        {"-3", "-3"},
        {"1.5", "1.5"},
        {"TRUE", "TRUE"},
        {"False", "False"},
        {"", ""},
        {"plain text", "plain text"},
        {"#not-quoted [x] {y}", "#not-quoted [x] {y}"},
        {"a:b", "'a:b'"},
        {"it's", "'it''s'"},
        {"/path", "'/path'"},
        {"x*", "'x*'"},
        {"why?", "'why?'"},
        {"say \"x\"", "'say \"x\"'"},
        {"\xc3\xa4", "'\xc3\xa4'"},
        {"tab\there", "'tab\there'"},
        {"a\nb", "|\n  a\n  b"},
        {"it's\n", "|\n  it's\n"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(to_yaml_scalar(c.text, 2), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace OrvixSrv::Strings
