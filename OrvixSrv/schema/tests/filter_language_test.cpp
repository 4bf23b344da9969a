/*
 * Exercises both input forms of the filter language, text and JSON nodes, from single tokens to
 * parsed groups and back through the JSON writer. The describe helper flattens a parsed group into
 * one line that shows grouping, value types and the key flag, so a table can pair an input with
 * its expected line. Faults are compared by exact message. Further tests sit on both sides of each
 * limit: ten bracket levels, 64 nested vector levels and kMaxFilterComparisons across a whole
 * filter.
 */
#include "filter/filter_language.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "filter/filter_tokens.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using namespace TestNodes;

// A value with a short tag for the types that the JSON text alone does not tell apart.
std::string tagged_value_text(ValueNode const* node) {
    // The number 5 prints alike as Int, Int64 or UInt64, so without the suffix a value read with
    // the wrong width would go unnoticed.
    std::string text = json_of(node);
    switch (Detail::value_type(node)) {
    case ValueType::Int: return text + ":i";
    case ValueType::UInt32: return text + ":u32";
    case ValueType::Int64: return text + ":i64";
    case ValueType::UInt64: return text + ":u64";
    case ValueType::Double: return text + ":d";
    default: return text;
    }
}

// AND(...) or OR(...): the comparisons as «path|comparator|value», then the nested groups; a trailing "k"
// marks uses_key.
std::string describe(FilterGroup const& group) {
    // The group keeps comparisons and nested groups in two lists, so the line does not follow
    // source order: the vector [[a OR b], AND, c] is described as AND(c, OR(a, b)), with c in
    // front.
    std::string text = group.logic == FilterLogic::Or ? "OR(" : "AND(";
    // One flag serves both loops. A group that holds only nested groups therefore gets no leading
    // comma, as in "AND(AND())".
    bool first = true;
    for (FilterComparison const& c : group.comparisons) {
        if (!first) text += ", ";
        first = false;
        text += c.path_text + "|" + comparator_name(c.comparator) + "|" + tagged_value_text(c.value.get());
    }
    for (FilterGroup const& nested : group.groups) {
        if (!first) text += ", ";
        first = false;
        text += describe(nested);
    }
    text += ")";
    // The mark follows the closing bracket of its own level, so a flag that fails to climb is
    // visible: "(a == 1 || ({key} != 2))" must show a k on all three levels.
    if (group.uses_key) text += "k";
    return text;
}

FilterParseResult parse_text(std::string_view text) { return filter_parse_text_all(text); }

// Renders the token stream as one line, ending at the End token or at the first failed read, which
// is shown as <unmatched> after the tokens read so far. Comparators appear by code, so "==" is c1,
// "contains" is c7 and "contains not [ignore case]" is c12.
std::string tokens_of(std::string_view text) {
    FilterTokenizer tokenizer(text);
    std::string out;
    FilterToken token;
    for (;;) {
        if (!tokenizer.next(token)) return out + (out.empty() ? "" : " ") + "<unmatched>";
        if (!out.empty()) out += " ";
        switch (token.kind) {
        case FilterTokenKind::End: return out + "<end>";
        case FilterTokenKind::Word: out += "w:" + std::string(token.text); break;
        case FilterTokenKind::Quoted: out += "q:" + std::string(token.text); break;
        case FilterTokenKind::OpenBracket: out += "("; break;
        case FilterTokenKind::CloseBracket: out += ")"; break;
        case FilterTokenKind::Logic: out += token.logic == FilterLogic::And ? "AND" : "OR"; break;
        case FilterTokenKind::Comparator: out += "c" + std::to_string(static_cast<int>(token.comparator)); break;
        }
    }
}

TEST(FilterTokens, splits_words_operators_and_quotes) {
    struct Case {
        std::string_view text;
        std::string_view tokens;
    };
    // Operators are found inside unbroken text and the longer spelling wins: "<=" is c5, not c3
    // followed by a stray "=", while "<<" is two c3 tokens. A longer comparator that does not
    // match to its end falls back to the shorter one, and the rest is read again as words:
    // "contains notb" gives c7 and the word notb. The ignore-case suffix belongs to the equality
    // and contains comparators only, so after "<" it is plain words.
    Case const cases[] = {
        {"", "<end>"},
        {" \t\v\f\r\n", "<end>"},
        {"a.b==(x)&&y||z", "w:a.b c1 ( w:x ) AND w:y OR w:z <end>"},
        // A single '=', '&' or '|' and "!!" are no operators and stay inside a word.
        {"a=b x&y p|q !!x", "w:a=b w:x&y w:p|q w:!!x <end>"},
        {"a!=b<=c>=d<e>f", "w:a c2 w:b c5 w:c c6 w:d c3 w:e c4 w:f <end>"},
        {"<<", "c3 c3 <end>"},
        // "contains" is a comparator only before white space or the end, also at the end of a word.
        {"xcontains y", "w:x c7 w:y <end>"},
        {"containsx contains", "w:containsx c7 <end>"},
        {"contains not", "c8 <end>"},
        {"a contains \t not b", "w:a c8 w:b <end>"},
        {"a contains notb", "w:a c7 w:notb <end>"},
        {"Contains CONTAINS", "w:Contains w:CONTAINS <end>"},
        // The ignore-case suffix needs white space before "[ignore" and between its two words.
        {"== [ignore case]", "c9 <end>"},
        {"!=\t[ignore\n\ncase]x", "c10 w:x <end>"},
        {"contains [ignore case]", "c11 <end>"},
        {"contains not  [ignore   case]", "c12 <end>"},
        {"==[ignore case]", "c1 w:[ignore w:case] <end>"},
        {"== [ignorecase]", "c1 w:[ignorecase] <end>"},
        {"== [Ignore case]", "c1 w:[Ignore w:case] <end>"},
        {"< [ignore case]", "c3 w:[ignore w:case] <end>"},
        {"contains not[ignore case]", "c7 w:not[ignore w:case] <end>"},
        // Quoted tokens keep their quotes; a backslash escapes the next byte, a quote included.
        {"\"a b\"==\"c\\\"d\"", "q:\"a b\" c1 q:\"c\\\"d\" <end>"},
        {"ab\"cd\"", "w:ab q:\"cd\" <end>"},
        {"a == \"open", "w:a c1 <unmatched>"},
        {"\"ends in backslash\\\"", "<unmatched>"},
    };
    for (Case const& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

TEST(FilterTokens, pushed_back_token_comes_first) {
    FilterTokenizer tokenizer("a )");
    FilterToken first;
    FilterToken again;
    ASSERT_TRUE(tokenizer.next(first));
    // Handing a token back must neither lose nor repeat anything: the next read returns "a" again,
    // and the one after it goes on to the bracket.
    tokenizer.push_back(first);
    ASSERT_TRUE(tokenizer.next(again));
    EXPECT_EQ(again.text, "a");
    ASSERT_TRUE(tokenizer.next(again));
    EXPECT_EQ(again.kind, FilterTokenKind::CloseBracket);
}

TEST(FilterText, builds_comparisons_groups_and_values) {
    // The outermost AND or OR in the expected line is the top-level group, and every bracket pair
    // adds a level below it. "((a==1))" therefore shows three nested ANDs: redundant brackets are
    // kept in the text form, while the JSON form unwraps one-element vectors. A level without a
    // logic operator counts as AND.
    struct Case {
        std::string_view text;
        std::string_view group;
    };
    // The number row sits on the edges of the integer types: -2147483648 still fits Int, and one
    // less needs Int64; 4294967295 is the largest UInt32; 9223372036854775808 is one above the
    // Int64 maximum and becomes UInt64. In "(a == [1, 2)" the value ends at the bracket, so the
    // broken array reads as Null while the group still closes properly. The path "bad\q" keeps its
    // quotes, since \q is no JSON escape.
    Case const cases[] = {
        {"", "AND()"},
        {"  \t\r\n ", "AND()"},
        // Without a path the element itself is compared; "{value}" is the same path, written differently.
        {"== 5", "AND(|==|5:i)"},
        {"{value} == 5", "AND({value}|==|5:i)"},
        {"{key} == 2", "AND({key}|==|2:i)k"},
        {"a==1 && b==2 && c==3", "AND(a|==|1:i, b|==|2:i, c|==|3:i)"},
        {"a==1 || (b==2 && c==3)", "OR(a|==|1:i, AND(b|==|2:i, c|==|3:i))"},
        {"(a == 1 || ({key} != 2))", "AND(OR(a|==|1:i, AND({key}|!=|2:i)k)k)k"},
        {"((a==1))", "AND(AND(AND(a|==|1:i)))"},
        {"()", "AND(AND())"},
        // Numbers take the types of the JSON reader.
        {"a == -2147483648 && b == 4294967295 && c == -2147483649 && d == 9223372036854775808 && e == 1.5e0",
         "AND(a|==|-2147483648:i, b|==|4294967295:u32, c|==|-2147483649:i64, d|==|9223372036854775808:u64, "
         "e|==|1.5:d)"},
        // Texts must be quoted JSON strings; an unquoted word, a missing value or broken JSON is Null.
        {"a == \"x\\u0041 y\"", "AND(a|==|\"xA y\")"},
        {"a == abc", "AND(a|==|null)"},
        {"a ==", "AND(a|==|null)"},
        {"a == && b == true", "AND(a|==|null, b|==|true)"},
        {"a == \xEF\xBB\xBF"
         "7",
         "AND(a|==|7:i)"},
        // Arrays and objects run to the first logic operator or ')' outside their strings.
        {"a contains [1, \"&&)\"] && b == {\"k\": null}", "AND(a|contains|[1,\"&&)\"], b|==|{\"k\":null})"},
        {"(a == [1, 2)", "AND(AND(a|==|null))"},
        {"a ==[ignore case]", "AND(a|==|null)"},
        {"a contains nothing", "AND(a|contains|null)"},
        {"a contains not \"x\"", "AND(a|contains not|\"x\")"},
        {"a contains not [ignore case] \"x\"", "AND(a|contains not [ignore case]|\"x\")"},
        // A path ends where an operator starts; a quoted path is unquoted when it is a valid JSON string.
        {"name==\"x\"", "AND(name|==|\"x\")"},
        {"\"my path\" == 1", "AND(my path|==|1:i)"},
        {"\"contains\" contains \"x\"", "AND(contains|contains|\"x\")"},
        {"\"bad\\q\" == 1", "AND(\"bad\\q\"|==|1:i)"},
        {"a::b[2] >= 1", "AND(a::b[2]|>=|1:i)"},
    };
    for (Case const& c : cases) {
        FilterParseResult const parsed = parse_text(c.text);
        // ASSERT leaves the whole test at the first row that fails to parse, because such a result
        // has no group worth describing.
        ASSERT_FALSE(parsed.failed) << c.text << ": " << parsed.error;
        EXPECT_EQ(describe(parsed.group), c.group) << c.text;
    }
}

TEST(FilterText, reports_each_fault_with_its_exact_message) {
    // The message depends on what came before the fault. After a plain comparison, a further
    // operand asks for a logic operator or a closing bracket; after a closed group, it asks for a
    // logic operator before the next comparison.
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // A closing bracket with no open partner is a mismatch even where an operator was due, so "a)"
    // and "(a)" report different faults. An empty pair does not count as an operand: "() && a ==
    // 1" lacks a comparison before the operator, and "a == 1 && ()" lacks one after it. Mixing is
    // also refused inside brackets, at the level where the second kind of operator turns up.
    Case const cases[] = {
        {"\"abc", "Invalid filter! Unmatched quotes."},
        {"a == \"abc", "Invalid filter! Unmatched quotes."},
        {"a == [\"abc]", "Invalid filter! Unmatched quotes."},
        {"a b", "Invalid filter! Expected a comparison operator."},
        {"a", "Invalid filter! Expected a comparison operator."},
        {"a \"b\"", "Invalid filter! Expected comparison operator, encountered a quotation mark."},
        {"a && b == 1", "Invalid filter! Expected comparison operator, encountered a logic operator."},
        {"a (", "Invalid filter! Expected comparison operator, encountered a round bracket."},
        {"(a)", "Invalid filter! Expected comparison operator, encountered a round bracket."},
        {"a)", "Invalid filter! Bracket mismatch."},
        {"(a == 1", "Invalid filter! Bracket mismatch."},
        {"a == 1)", "Invalid filter! Bracket mismatch."},
        {"(a == 1))", "Invalid filter! Bracket mismatch."},
        {")", "Invalid filter! Bracket mismatch."},
        {"&& a == 1", "Invalid filter! Expected comparison before logic operator."},
        {"(|| a == 1)", "Invalid filter! Expected comparison before logic operator."},
        {"() && a == 1", "Invalid filter! Expected comparison before logic operator."},
        {"a == 1 &&", "Invalid filter! Expected comparison after logic operator."},
        {"(a == 1 ||)", "Invalid filter! Expected comparison after logic operator."},
        {"a == 1 && ()", "Invalid filter! Expected comparison after logic operator."},
        {"a == 1 == 2", "Invalid filter! Two consecutive comparison operators."},
        {"(a == 1) contains 2", "Invalid filter! Two consecutive comparison operators."},
        {"a==1 && b==2 || c==3", "Invalid filter! Mixing of AND and OR requires brackets."},
        {"(a==1 || b==2 && c==3)", "Invalid filter! Mixing of AND and OR requires brackets."},
        {"a==1 b==2", "Invalid filter! Expected logic operator or closing bracket after comparison."},
        {"a==1 (b==2)", "Invalid filter! Expected logic operator or closing bracket after comparison."},
        {"a==1 \"b\"==2", "Invalid filter! Expected logic operator or closing bracket after comparison."},
        {"(a==1) b==2", "Invalid filter! Expected logic operator before next comparison."},
        {"(a==1) (b==2)", "Invalid filter! Expected logic operator before next comparison."},
        {"() x == 1", "Invalid filter! Expected logic operator before next comparison."},
    };
    // Several rows read a complete comparison before the fault, such as "a == 1)", so the empty
    // group checked here shows that partial results are dropped.
    for (Case const& c : cases) {
        FilterParseResult const parsed = parse_text(c.text);
        EXPECT_TRUE(parsed.failed) << c.text;
        EXPECT_EQ(parsed.error, c.message) << c.text;
        // Nothing of a failed parse is kept.
        EXPECT_EQ(describe(parsed.group), "AND()") << c.text;
    }
}

TEST(FilterText, mixing_needs_brackets) {
    EXPECT_EQ(parse_text("a==1 && b==2 || c==3").error, "Invalid filter! Mixing of AND and OR requires brackets.");
    // The brackets move the OR into a group of its own, which leaves one kind of logic on each
    // level. The text form insists on this, whereas the JSON form accepts the mix and binds AND
    // first.
    FilterParseResult const bracketed = parse_text("a==1 && (b==2 || c==3)");
    ASSERT_FALSE(bracketed.failed) << bracketed.error;
    EXPECT_EQ(describe(bracketed.group), "AND(a|==|1:i, OR(b|==|2:i, c|==|3:i))");
}

// For two levels this gives "((a == 1))".
std::string nested_brackets(int levels) {
    return std::string(static_cast<std::size_t>(levels), '(') + "a == 1" +
           std::string(static_cast<std::size_t>(levels), ')');
}

TEST(FilterText, ten_bracket_levels_parse_and_an_eleventh_fails) {
    FilterParseResult const ten = parse_text(nested_brackets(10));
    ASSERT_FALSE(ten.failed) << ten.error;
    FilterGroup const* level = &ten.group;
    // Each bracket pair adds one group below the top-level one, so ten steps down reach the group
    // that holds the comparison.
    for (int i = 0; i < 10; ++i) {
        // The size is asserted first because the next line indexes groups[0], which does not exist
        // in an empty list.
        ASSERT_EQ(level->groups.size(), 1u);
        level = &level->groups[0];
    }
    EXPECT_EQ(describe(*level), "AND(a|==|1:i)");

    EXPECT_EQ(parse_text(nested_brackets(11)).error, "Invalid filter! Maximum recursion level reached.");
    // Deep input fails at the limit without descending further.
    EXPECT_EQ(parse_text(std::string(100000, '(')).error, "Invalid filter! Maximum recursion level reached.");
}

TEST(FilterText, null_pointer_is_the_empty_text) {
    FilterParseResult const parsed = filter_text_parser(nullptr, 0);
    EXPECT_FALSE(parsed.failed);
    EXPECT_EQ(describe(parsed.group), "AND()");
}

// The node is destroyed on return while the callers go on to read the result, so the result must
// not refer into the node.
FilterParseResult parse_json_text(std::string_view json) {
    OwnedNode node = parse(json);
    return filter_parse_json(node.get());
}

// The building blocks pair the paths a to e with the values 1 to 5, so an expected line shows
// which item ended up in which group.
constexpr std::string_view kA = R"({"comparator": "==", "path": "a", "value": 1})";
constexpr std::string_view kB = R"({"comparator": "==", "path": "b", "value": 2})";
constexpr std::string_view kC = R"({"comparator": "==", "path": "c", "value": 3})";
constexpr std::string_view kD = R"({"comparator": "==", "path": "d", "value": 4})";
constexpr std::string_view kE = R"({"comparator": "==", "path": "e", "value": 5})";
constexpr std::string_view kAnd = R"({"logic": "AND"})";
constexpr std::string_view kOr = R"({"logic": "OR"})";

// Joins JSON texts into the text of an array. The items are views, so the strings behind them must
// live until the call returns; a nested vec(...) passed as an argument does, since temporaries
// last to the end of the full expression.
std::string vec(std::vector<std::string_view> items) {
    std::string text = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) text += ",";
        text += items[i];
    }
    return text + "]";
}

TEST(FilterJson, reads_comparisons_and_binds_and_before_or) {
    struct Case {
        std::string json;
        std::string_view group;
    };
    // The item list is split at each OR. For a OR b AND c OR d the parts are a, b AND c, and d:
    // single operands go straight into the OR group, and the longer run becomes a nested AND,
    // which describe prints last. If there is no OR at all, the AND run is the top group itself. A
    // vector holding nothing but one vector is unwrapped, yet a one-element vector used as an
    // operand stays a group, as the {key} row shows.
    Case const cases[] = {
        {"null", "AND()"},
        {"[]", "AND()"},
        {"[[]]", "AND()"},
        {"\"a == 1 || b == 2\"", "OR(a|==|1:i, b|==|2:i)"},
        {vec({kA}), "AND(a|==|1:i)"},
        {"[[[" + std::string(kA) + "]]]", "AND(a|==|1:i)"},
        {vec({kA, kAnd, kB}), "AND(a|==|1:i, b|==|2:i)"},
        {vec({kA, kAnd, kB, kOr, kC}), "OR(c|==|3:i, AND(a|==|1:i, b|==|2:i))"},
        {vec({kA, kOr, kB, kAnd, kC, kOr, kD}), "OR(a|==|1:i, d|==|4:i, AND(b|==|2:i, c|==|3:i))"},
        {vec({kA, kOr, kB, kAnd, kC}), "OR(a|==|1:i, AND(b|==|2:i, c|==|3:i))"},
        {vec({kA, kAnd, kB, kOr, kC, kAnd, kD, kAnd, kE}),
         "OR(AND(a|==|1:i, b|==|2:i), AND(c|==|3:i, d|==|4:i, e|==|5:i))"},
        {vec({vec({kA, kOr, kB}), kAnd, kC}), "AND(c|==|3:i, OR(a|==|1:i, b|==|2:i))"},
        // Path absent or Null is the element; "{key}" marks the group; other members are ignored.
        {R"([{"comparator": "!=", "value": "x", "extra": [1]}])", "AND(|!=|\"x\")"},
        {R"([{"comparator": "contains not [ignore case]", "path": null}])", "AND(|contains not [ignore case]|null)"},
        {vec({kA, kOr, R"([{"comparator": "==", "path": "{key}", "value": 0}])"}), "OR(a|==|1:i, AND({key}|==|0:i)k)k"},
    };
    for (Case const& c : cases) {
        FilterParseResult const parsed = parse_json_text(c.json);
        ASSERT_FALSE(parsed.failed) << c.json << ": " << parsed.error;
        EXPECT_EQ(describe(parsed.group), c.group) << c.json;
    }
}

TEST(FilterJson, reports_each_fault_with_its_exact_message) {
    // Items must alternate between operand and logic object, starting and ending with an operand.
    // That is why [a, AND] lacks a comparison, [a, b] lacks an operator and [AND] fails on its
    // first item.
    struct Case {
        std::string json;
        std::string_view message;
    };
    // A comparison object must sit in a vector, even when it is the whole filter. A String is read
    // as the text form only at the top: inside a vector it is no operand. Logic words and
    // comparator names match exactly, so "and" and "== " are refused. Arrays and objects are
    // refused as values here, although the text form takes them.
    Case const cases[] = {
        {std::string(kA), "Invalid filter! Expected string or vector."},
        {"5", "Invalid filter! Expected string or vector."},
        {"true", "Invalid filter! Expected string or vector."},
        {"\"a ==\\\"\"", "Invalid filter! Unmatched quotes."},
        {vec({kA, kAnd}), "Invalid filter! Expected comparison after logic operator."},
        {vec({kA, kOr, kB, kAnd}), "Invalid filter! Expected comparison after logic operator."},
        {vec({kA, kB}), "Invalid filter! Expected logic operator."},
        {vec({kA, R"({"logic": "and"})", kB}), "Invalid filter! Expected logic operator."},
        {vec({kA, R"({"logic": "XOR"})", kB}), "Invalid filter! Expected logic operator."},
        {vec({kAnd}), "Invalid filter! Expected comparison or vector."},
        {vec({"\"a == 1\""}), "Invalid filter! Expected comparison or vector."},
        {vec({kA, kAnd, "\"b == 1\""}), "Invalid filter! Expected comparison or vector."},
        {vec({"5", kAnd, kA}), "Invalid filter! Expected comparison or vector."},
        {R"([{"comparator": "="}])", "Invalid filter! Expected comparison or vector."},
        {R"([{"comparator": "== "}])", "Invalid filter! Expected comparison or vector."},
        {R"([{"path": "a", "value": 1}])", "Invalid filter! Expected comparison or vector."},
        {R"([{"comparator": 1}])", "Invalid filter! Expected comparison or vector."},
        {R"([{"comparator": "==", "path": 5}])", "Invalid filter! Expected comparison or vector."},
        {R"([{"comparator": "==", "value": [1]}])", "Invalid filter! Expected comparison or vector."},
        {R"([{"comparator": "==", "value": {"k": 1}}])", "Invalid filter! Expected comparison or vector."},
        // A fault inside a nested vector ends the whole parse.
        {vec({kA, kOr, vec({kB, kC})}), "Invalid filter! Expected logic operator."},
    };
    for (Case const& c : cases) {
        FilterParseResult const parsed = parse_json_text(c.json);
        EXPECT_TRUE(parsed.failed) << c.json;
        EXPECT_EQ(parsed.error, c.message) << c.json;
        EXPECT_EQ(describe(parsed.group), "AND()") << c.json;
    }
}

TEST(FilterJson, absent_node_and_struct_objects) {
    FilterParseResult const absent = filter_parse_json(nullptr);
    EXPECT_FALSE(absent.failed);
    EXPECT_EQ(describe(absent.group), "AND()");

    // Comparison objects may be Structs as well as Maps; values of the other scalar types are accepted, and
    // Binary and Timespan values are not.
    auto comparison = [](OwnedNode value) {
        // The empty node becomes a Struct through member_insert. The ASSERT on the element type
        // below guards that premise, since with a Map the test would miss its point. No path is
        // inserted, so the comparison applies to the element.
        OwnedNode object;
        OwnedNode comparator = text_node("<");
        member_insert(object.get(), "comparator", comparator.get());
        member_insert(object.get(), "value", value.get());
        std::vector<OwnedNode> items;
        items.push_back(std::move(object));
        return vector_of(std::move(items));
    };
    // JSON has no literal for a date, so this value has to be set on the node directly.
    OwnedNode time;
    Detail::value_set_datetime(time.get(), 5);
    OwnedNode with_time = comparison(std::move(time));
    ASSERT_EQ(Detail::value_type(Detail::vector_element_at(with_time.get(), 0)), ValueType::Struct);
    FilterParseResult const parsed = filter_parse_json(with_time.get());
    ASSERT_FALSE(parsed.failed) << parsed.error;
    ASSERT_EQ(parsed.group.comparisons.size(), 1u);
    EXPECT_EQ(Detail::value_type(parsed.group.comparisons[0].value.get()), ValueType::DateTime);

    for (auto refused : {ValueType::Binary, ValueType::Timespan}) {
        OwnedNode value;
        // Only the type is set and no content, because the refusal has to follow from the type
        // alone.
        Detail::value_set_type(value.get(), refused);
        OwnedNode filter = comparison(std::move(value));
        EXPECT_EQ(filter_parse_json(filter.get()).error, "Invalid filter! Expected comparison or vector.");
    }
}

TEST(FilterJson, string_node_is_read_up_to_its_first_nul) {
    OwnedNode node;
    constexpr char kText[] = "a == 1\0 ))) garbage";
    // Subtracting 1 leaves out the closing NUL that the compiler adds, while the embedded NUL and
    // the text behind it stay in the node. If the parser read past that NUL, the stray brackets
    // would make it fail.
    Detail::value_set_string(node.get(), kText, sizeof kText - 1);
    FilterParseResult const parsed = filter_parse_json(node.get());
    ASSERT_FALSE(parsed.failed) << parsed.error;
    EXPECT_EQ(describe(parsed.group), "AND(a|==|1:i)");
}

// `levels` vectors below the top-level one, each a one-element chain or, in the second form, an operand
// joined to a comparison by OR.
std::string nested_vectors(int levels, bool with_operands) {
    std::string text = std::string(kA);
    // One level gives [[A]], or [[A, OR, B]] with operands; two levels give [[[A]]] or [[[A, OR,
    // B], OR, B]]. The pair added on return is the top-level vector, which is not counted, so 64
    // levels mean 65 vectors in all.
    for (int i = 0; i < levels; ++i) {
        // The call to vec reads the old text through a view and returns a new string, so the
        // assignment replaces the text only after it has been copied.
        text = with_operands ? vec({text, kOr, kB}) : "[" + text + "]";
    }
    return "[" + text + "]";
}

TEST(FilterJson, sixty_four_vector_levels_parse_and_the_sixty_fifth_fails) {
    // One-element vectors are unwrapped and leave no group behind, yet they must use up levels
    // just like vectors that do build a group.
    for (bool with_operands : {false, true}) {
        FilterParseResult const ok = parse_json_text(nested_vectors(64, with_operands));
        EXPECT_FALSE(ok.failed) << with_operands << ": " << ok.error;
        EXPECT_EQ(parse_json_text(nested_vectors(65, with_operands)).error,
                  "Invalid filter! Maximum recursion level reached.")
            << with_operands;
    }
    // The depth a caller passes counts as levels already entered.
    OwnedNode flat = parse(vec({kA}));
    // Depth 64 is the last one accepted. This agrees with the nested case above, where the
    // top-level vector is at depth 0 and the innermost of 64 levels at depth 64.
    EXPECT_FALSE(filter_value_parser(flat.get(), 64).failed);
    EXPECT_EQ(filter_value_parser(flat.get(), 65).error, "Invalid filter! Maximum recursion level reached.");
}

// Comparisons counted over every level of one filter, in both forms (and in a String read as the text form):
// the bound itself parses, one more fails, however the comparisons are split into groups.
TEST(FilterLimits, comparisons_beyond_the_bound_fail_in_both_forms) {
    // `count` comparisons joined by "||", the first `in_brackets` of them inside one bracket pair.
    auto text_filter = [](std::size_t count, std::size_t in_brackets) {
        // With a count of 3 and 2 in brackets the text is "(a == 0 || a == 1) || a == 2". The
        // bracket is closed after comparison number in_brackets, so that number must not exceed
        // the count, or the bracket would stay open.
        std::string text = in_brackets > 0 ? "(" : "";
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) text += " || ";
            text += "a == " + std::to_string(i);
            if (in_brackets > 0 && i + 1 == in_brackets) text += ")";
        }
        return text;
    };
    // The JSON form: `count` comparisons joined by OR, the first `nested` of them in a nested vector.
    auto json_filter = [](std::size_t count, std::size_t nested) {
        // With a count of 3 and 2 nested the result is [[A, OR, A], OR, A].
        std::vector<std::string_view> inner;
        std::vector<std::string_view> outer;
        for (std::size_t i = 0; i < nested; ++i) {
            if (i != 0) inner.push_back(kOr);
            inner.push_back(kA);
        }
        // The outer list keeps only a view of this string, so it needs a name and must live until
        // vec(outer) has copied it; a temporary would leave the view dangling.
        std::string const inner_text = vec(inner);
        // With nothing nested, the text "[]" is left out and the filter stays one flat list.
        if (nested > 0) outer.push_back(inner_text);
        for (std::size_t i = nested; i < count; ++i) {
            // Testing the list instead of the index puts the OR after a nested vector too, where
            // the loop does not start at 0.
            if (!outer.empty()) outer.push_back(kOr);
            outer.push_back(kA);
        }
        return vec(outer);
    };
    auto string_node = [](std::string const& text) { return string_from_bytes(text.data(), text.size()); };
    constexpr std::size_t kBound = kMaxFilterComparisons;
    // Pins the limit, so changing the constant stops the build here and has to be done on purpose.
    static_assert(kBound == 4096);
    std::string const too_many = "Invalid filter! Too many comparisons.";
    // The splits put all comparisons in one group, one in a group of its own, or half in each of
    // two groups. In the last case one comparison too many means 2048 nested and 2049 outside: a
    // count kept per group would accept both, so only a total over all levels can fail.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, kBound / 2}) {
        FilterParseResult const text_ok = parse_text(text_filter(kBound, split));
        EXPECT_FALSE(text_ok.failed) << split << ": " << text_ok.error;
        EXPECT_EQ(parse_text(text_filter(kBound + 1, split)).error, too_many) << split;

        FilterParseResult const json_ok = parse_json_text(json_filter(kBound, split));
        EXPECT_FALSE(json_ok.failed) << split << ": " << json_ok.error;
        EXPECT_EQ(parse_json_text(json_filter(kBound + 1, split)).error, too_many) << split;

        OwnedNode const text_at_bound = string_node(text_filter(kBound, split));
        EXPECT_FALSE(filter_parse_json(text_at_bound.get()).failed) << split;
        OwnedNode const text_beyond = string_node(text_filter(kBound + 1, split));
        EXPECT_EQ(filter_parse_json(text_beyond.get()).error, too_many) << split;
    }
    // A single comparison in a chain of one-element vectors counts too.
    FilterParseResult const parsed = parse_json_text(vec({kA, kOr, "[[" + std::string(kB) + "]]"}));
    ASSERT_FALSE(parsed.failed) << parsed.error;
    // A huge text stops at the bound instead of building every comparison first.
    EXPECT_EQ(parse_text(text_filter(100000, 0)).error, too_many);
}

TEST(FilterJson, writer_puts_groups_first_and_logic_between_items) {
    FilterParseResult const parsed = parse_text("a == 1 && (b == 2 || c contains [ignore case] \"x\")");
    ASSERT_FALSE(parsed.failed) << parsed.error;
    // The target starts out holding a text, which shows that the writer replaces the old content
    // of the node.
    OwnedNode out = text_node("replaced");
    filter_value_writer(out.get(), parsed.group);
    EXPECT_EQ(json_of(out.get()), R"([[{"comparator":"==","path":"b","value":2},{"logic":"OR"},)"
                                  R"({"comparator":"contains [ignore case]","path":"c","value":"x"}],{"logic":"AND"},)"
                                  R"({"comparator":"==","path":"a","value":1}])");
    // Index 2 follows the nested vector and the logic object and is the comparison on a. The JSON
    // text would look the same for a Map, so the type is checked separately.
    ValueNode const* object = Detail::vector_element_at(out.get(), 2);
    EXPECT_EQ(Detail::value_type(object), ValueType::Struct);

    // An empty group is written as an empty vector, which the reader turns back into the empty
    // filter.
    EXPECT_EQ(json_of(filter_to_json(FilterGroup{}).get()), "[]");
    // The element path written as nothing and as "{value}" keeps its spelling.
    EXPECT_EQ(json_of(filter_to_json(parse_text("== 5 || {value} == 6").group).get()),
              R"([{"comparator":"==","path":"","value":5},{"logic":"OR"},)"
              R"({"comparator":"==","path":"{value}","value":6}])");
}

TEST(FilterJson, both_forms_round_trip_through_the_writer) {
    // parse -> write -> parse gives the same filter, and writing it again the same JSON form.
    std::string_view const texts[] = {
        "",
        "a == 1",
        "== 5 || {value} == 6",
        "{key} == 2 && \"a b\" contains not \"x\"",
        "a == 1 && (b == 2 || c contains [ignore case] \"x\") && d >= 1.5",
        "(a != null || b < -3000000000) && (c <= true || (d > 4294967295 && (e == \"\")))",
        "x == 18446744073709551615 || y == \"\\u00e9\\n\"",
    };
    // No text in the table yields a group holding just one subgroup, because that shape does not
    // survive the round trip unchanged; it is checked after the loop.
    for (std::string_view text : texts) {
        FilterParseResult const first = parse_text(text);
        ASSERT_FALSE(first.failed) << text << ": " << first.error;
        OwnedNode const written = filter_to_json(first.group);
        FilterParseResult const second = filter_parse_json(written.get());
        ASSERT_FALSE(second.failed) << text << ": " << second.error;
        // The filters are compared by description, not by their text, because the writer moves
        // nested groups in front of comparisons and does not keep the source order.
        EXPECT_EQ(describe(second.group), describe(first.group)) << text;
        OwnedNode const rewritten = filter_to_json(second.group);
        EXPECT_TRUE(Detail::value_equals(written.get(), rewritten.get())) << text;
    }

    // A group that holds one subgroup and nothing else is written as a one-element vector, which reads back
    // unwrapped: the same filter, one level flatter.
    FilterParseResult const wrapped = parse_text("(a == 1 || b == 2)");
    // The text parses to AND(OR(a, b)) and is written as [[a, OR, b]]. The reader drops the outer
    // vector, since it has a single item, and the OR becomes the top group.
    FilterParseResult const unwrapped = filter_parse_json(filter_to_json(wrapped.group).get());
    EXPECT_EQ(describe(unwrapped.group), "OR(a|==|1:i, b|==|2:i)");
}

}  // namespace
}  // namespace OrvixSrv::Schema
