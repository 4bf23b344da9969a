/*
 * Compiles patterns with Regex::compile and checks what search then finds, or that compile
 * returned null. The search tests run tables of pattern, text and expected answer. One test has no
 * expected answers: it compiles each pattern plain and wrapped in a group, and compares the two
 * results. The refusal tests look first at the null pointer alone and then at the reason written
 * to compile's second argument. The tests share no state, so their order does not matter.
 */
#include "regex/engine_regex.h"

#include <gtest/gtest.h>

#include <string>

namespace OrvixSrv::Schema {
namespace {

// One table row. The text is a C string and so ends at its first NUL; a text holding a NUL has to
// be passed as a std::string with its length instead.
struct SearchCase {
    char const* pattern;
    char const* text;
    bool matches;
};

// The shorthands are Unicode classes, alone, inside classes and in negated classes.
TEST(Regex, ShorthandClassesAreUnicode) {
    // Non-ASCII texts are written as UTF-8 bytes. Some literals are split in two because a hex
    // escape takes in as many hex digits as follow it: without the split, the b and e of "ber"
    // would become part of \x9C.
    SearchCase const cases[] = {
        {R"(^\d$)", "7", true},
        {R"(^\d$)", "\xD9\xA3", true},      // ARABIC-INDIC DIGIT THREE
        {R"(^\d$)", "\xEF\xBC\x95", true},  // FULLWIDTH DIGIT FIVE
        {R"(^\d$)", "a", false},
        {R"(^\D$)", "\xD9\xA3", false},
        {R"(^\D$)", "a", true},
        {R"(^\s$)", "\t", true},
        {R"(^\s$)", "\v", true},
        {R"(^\s$)", "\xC2\xA0", true},      // NO-BREAK SPACE
        {R"(^\s$)", "\xE3\x80\x80", true},  // IDEOGRAPHIC SPACE
        {R"(^\s$)", "\xE2\x80\xA8", true},  // LINE SEPARATOR
        {R"(^\s$)", "\xC2\x85", true},      // NEXT LINE
        {R"(^\s$)", "x", false},
        {R"(^\S$)", "\xC2\xA0", false},
        {R"(^\S$)", "\xC3\xA9", true},
        {R"(^\w+$)",
         "\xC3\x9C"
         "ber_9\xD9\xA3",
         true},
        {R"(^\w$)", "-", false},
        {R"(^\W$)", "-", true},
        {R"(^\W$)", "\xC3\xA9", false},
        {R"(^[\d.]+$)", "\xD9\xA3.1", true},
        {R"(^[^\s@]+$)",
         "a\xC2\xA0"
         "b",
         false},
        {R"(^[^\s@]+$)", "ab", true},
        {R"(^[\D]$)", "\xD9\xA3", false},
        {R"(^[^\D]$)", "\xD9\xA3", true},
        {R"(^[a\S]$)", "\xC3\xA9", true},
        {R"(^[a\S]$)", "\xC2\xA0", false},
        {R"(^[\S]$)", " ", false},
        {R"(^[]\s]+$)", "] ]", true},
        {R"(^[[:alpha:]\d]+$)", "ab1", true},
        // Escaped backslashes and quotations are not shorthands.
        {R"(^\\d$)", "\\d", true},
        {R"(^\Q\d\E$)", "\\d", true},
        {R"(^\Q\d\E$)", "1", false},
    };
    for (SearchCase const& c : cases) {
        std::shared_ptr<Regex const> re = Regex::compile(c.pattern);
        // ASSERT rather than EXPECT, because the next line dereferences the pointer.
        ASSERT_NE(re, nullptr) << c.pattern;
        EXPECT_EQ(re->search(c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

// Patterns anchored at both ends that hold only ASCII classes and literals with repeats are matched without
// the general engine; wrapped in a group, the same pattern goes to that engine, and both must agree.
TEST(Regex, AnchoredClassPatternsAgreeWithTheGeneralEngine) {
    // Several patterns need more than a greedy left-to-right pass. With "^[a-c]*[b-d]$" on "abc",
    // the star can take all three letters, yet the last class still needs the c. "^x{0}y$" and
    // "^$" cover an element with no repeats and a pattern with no elements.
    char const* const patterns[] = {
        "^[A-Za-z][A-Za-z0-9_]{0,31}$",
        "^[a-z0-9.-]+$",
        "^[A-Za-z0-9_.:]+$",
        "^ch[0-9]+$",
        "^[0-9]+\\.[0-9]+\\.[0-9]+$",
        "^[a-c]*[b-d]$",
        "^a?b?c?$",
        "^[ab]{2}[bc]{1,3}c$",
        "^x{0}y$",
        "^$",
        "^[-a]+$",
        "^[a-]*$",
        "^[A-Z]{2,}$",
        "^a+b*a+$",
        "^[a-z]{3}?$",
        "^[.]$",
        "^\\-$",
    };
    // The long texts starting with A have 31, 32 and 33 characters. The first pattern allows one
    // letter plus up to 31 more, so 32 is the longest match and 33 is one too many. The texts with
    // newlines check that both routes give $ the same meaning at a line end.
    char const* const texts[] = {
        "",
        "a",
        "b",
        "c",
        "d",
        "x",
        "y",
        "-",
        ".",
        "ab",
        "abc",
        "abcc",
        "bbbc",
        "abbbc",
        "aba",
        "aab",
        "aa",
        "A",
        "AB",
        "ABC",
        "ch",
        "ch7",
        "ch12x",
        "1.2.3",
        "10.20.300",
        "1.2",
        "1..2.3",
        "a-b.c",
        "Plant.Line1:X",
        "name_1",
        "1name",
        "a\nb",
        "abc\n",
        "\na",
        "\xC3\xA9",
        "a\xC3\xA9",
        "A234567890123456789012345678901",
        "A2345678901234567890123456789012",
        "A23456789012345678901234567890123",
        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    };
    for (char const* pattern : patterns) {
        auto const fast = Regex::compile(pattern);
        // A non-capturing group leaves the meaning of the pattern unchanged, so the two objects
        // have to give the same answer.
        auto const general = Regex::compile(std::string("(?:") + pattern + ")");
        ASSERT_NE(fast, nullptr) << pattern;
        ASSERT_NE(general, nullptr) << pattern;
        for (char const* text : texts) {
            EXPECT_EQ(fast->search(text), general->search(text)) << pattern << " on \"" << text << "\"";
        }
        // The explicit length 3 keeps the NUL and the b; built from the pointer alone, the string
        // would be just "a".
        std::string const with_nul("a\0b", 3);
        EXPECT_EQ(fast->search(with_nul), general->search(with_nul)) << pattern;
    }
}

// Shapes just outside the fast path stay with the general engine and keep its meaning.
TEST(Regex, NearlyAnchoredClassPatterns) {
    // Each pattern differs from the simple shape in some way: a negated class, a missing anchor,
    // an alternation, a group, a shorthand, a lazy repeat or a dot. "^[a-z]+$|^1$" starts with ^
    // and ends with $ but still has to be read as two alternatives, so "1" matches.
    SearchCase const cases[] = {
        {"^[^a]+$", "bcd", true},       {"^[^a]+$", "bad", false},   {"^[a-z]+", "abc1", true},
        {"[a-z]+$", "1abc", true},      {"^[a-z]+$|^1$", "1", true}, {"^(ab)+$", "abab", true},
        {"^[\\d]+$", "12", true},       {"^[a-z]+?$", "abc", true},  {"^a.c$", "abc", true},
        {"^[a-z]$", "\xC3\xA9", false},
    };
    for (SearchCase const& c : cases) {
        auto const regex = Regex::compile(c.pattern);
        ASSERT_NE(regex, nullptr) << c.pattern;
        EXPECT_EQ(regex->search(c.text), c.matches) << c.pattern << " on " << c.text;
    }
}

TEST(Regex, SearchIsUnanchored) {
    std::shared_ptr<Regex const> re = Regex::compile("b+");
    ASSERT_NE(re, nullptr);
    EXPECT_TRUE(re->search("abbbc"));
    EXPECT_FALSE(re->search("ac"));
    // The empty pattern matches the empty string at the start of the text, whatever the text
    // holds.
    EXPECT_TRUE(Regex::compile("")->search("anything"));
}

TEST(Regex, RefusesWhatCannotRunInLinearTimeOrIsMalformed) {
    char const* const refused[] = {
        R"((?=a)a)",
        R"(a(?!b))",
        R"((?<=a)b)",
        R"((?<!a)b)",
        R"((a)\1)",
        "(a",
        "a{2,1}",
        "[a",
        "\\",
        // A negated class holding a negated shorthand has no form in the compiler's classes.
        R"([^\S])",
        R"([^a\W])",
        "\xFF",
    };
    for (char const* pattern : refused) EXPECT_EQ(Regex::compile(pattern), nullptr) << pattern;
}

TEST(Regex, PatternBeyondTheMemoryLimitIsRefused) {
    // \w is a large Unicode class, so each repeat costs much more than a single letter would: 100
    // copies fit into the limit and 200 do not. The nested pattern uses a cheap letter but
    // multiplies to 100 * 100 * 100 = 1,000,000 copies.
    EXPECT_NE(Regex::compile(R"(^\w{100}$)"), nullptr);
    EXPECT_EQ(Regex::compile(R"(^\w{200}$)"), nullptr);
    EXPECT_EQ(Regex::compile(R"(((a{100}){100}){100})"), nullptr);
}

// Each refusal names its own reason; only look-around and back-references give the text about them.
TEST(Regex, RefusalNamesTheReason) {
    std::string_view const lookaround = "look-around and backreferences are not supported";
    std::string_view const repetition_size =
        "repetition too large or invalid: counts up to 1000, nested counts multiplied";
    struct Case {
        char const* pattern;
        std::string_view reason;
    } const cases[] = {
        {R"((?=a)a)", lookaround},
        {R"(a(?!b))", lookaround},
        {R"((?<=a)b)", lookaround},
        {R"((?<!a)b)", lookaround},
        {R"((a)\1)", lookaround},
        {R"((?P<x>a)\k<x>)", lookaround},
        {"((a{1000}){1000}){1000}", repetition_size},
        {"a{1001}", repetition_size},
        {"a{2,1}", repetition_size},
        {"a**", "repetition operator applied to a repetition"},
        {"*a", "repetition operator without an operand"},
        {R"(\q)", "invalid escape sequence"},
        {"[a", "missing closing ]"},
        {"(a", "missing closing )"},
        {"a)", "unexpected closing )"},
        {"a\\", "trailing backslash"},
        {"[z-a]", "invalid character class range"},
        {"(?i", "unsupported group syntax"},
        {"\xFF", "invalid UTF-8"},
        {"(?P<>a)", "invalid named capture group"},
        {R"([^\S])", "a negated class cannot hold \\D, \\S or \\W"},
        {R"(^\w{200}$)", "expression too large for the memory limit"},
    };
    for (Case const& c : cases) {
        // Count is the starting value, so the reason compared below has to come from compile
        // writing to the argument.
        RegexRefusal refusal = RegexRefusal::Count;
        EXPECT_EQ(Regex::compile(c.pattern, refusal), nullptr) << c.pattern;
        EXPECT_EQ(regex_refusal_reason(refusal), c.reason) << c.pattern;
    }
    RegexRefusal untouched = RegexRefusal::Count;
    // 1000 is the highest count accepted, next to the refused a{1001} in the table. A successful
    // compile leaves the refusal argument as it was.
    EXPECT_NE(Regex::compile("a{1000}", untouched), nullptr);
    EXPECT_EQ(untouched, RegexRefusal::Count);
}

}  // namespace
}  // namespace OrvixSrv::Schema
