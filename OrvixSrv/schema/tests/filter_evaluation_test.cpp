/*
 * Builds filters in code, runs them over values, collections and events, and checks the verdicts.
 * A comparison selects a value by its path, converts the comparison value to the selected type
 * where the rules allow it, and then applies the comparator; groups combine such verdicts with And
 * or Or and can end in an error instead. The tests follow that order: single comparators, groups,
 * collections filtered in place, events, and last the cache of converted values under several
 * threads. The helpers outcome, not_supported and strings_only turn verdicts and expected errors
 * into plain strings, so one comparison covers true, false and failure.
 */
#include "filter/filter_evaluation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_convert.h"
#include "filter_test_records.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using FC = FilterComparator;
using TestNodes::datetime_node;
using TestNodes::int64_node;
using TestNodes::int_node;
using TestNodes::ints_of;
using TestNodes::parse;
using TestNodes::text_node;
using TestNodes::uint32_node;
using TestNodes::uint64_node;

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// The value is in nanoseconds: 1000000000 is compared with "PT1S" below and has to be equal.
OwnedNode timespan_node(int64_t ns) {
    OwnedNode n;
    Detail::value_set_timespan(n.get(), ns);
    return n;
}
// The length is passed along with the pointer, so the bytes need no terminator.
OwnedNode binary_node(std::string_view bytes) {
    OwnedNode n;
    Detail::value_set_binary(n.get(), bytes.data(), bytes.size());
    return n;
}
// Holds the same characters as a text node but reports the type Any. The cases below use it to
// show that comparisons go by the reported type, not by what the node contains.
OwnedNode any_text_node(std::string_view text) {
    OwnedNode n = text_node(text);
    Detail::value_set_type(n.get(), ValueType::Any);
    return n;
}

// Takes over the value and wraps it in a group with one comparison. The group keeps its default
// logic, which makes no difference to a single comparison.
FilterGroup single(std::string_view path, FC comparator, OwnedNode value) {
    FilterGroup group;
    add_comparison(group, make_comparison(path, comparator, std::move(value)));
    return group;
}

// An error takes precedence over matched, so a failed verdict can never pass for "true" or
// "false".
std::string outcome(FilterVerdict const& v) {
    if (v.failed) return v.error;
    return std::string(v.matched ? kTrue : kFalse);
}

std::string not_supported(std::string_view name) {
    return "Comparator '" + std::string(name) + "' is not supported for this value type.";
}
std::string strings_only(std::string_view name) {
    return "Comparator '" + std::string(name) + "' can only be used on strings.";
}

// The row owns both nodes. The expected string is "true", "false" or the full error text, in the
// form outcome produces.
struct CompareCase {
    OwnedNode tested;
    FC comparator;
    OwnedNode value;
    std::string expected;
};

// The tested value is the element itself; the comparison value is converted to its type as the filter's
// rules allow before the comparator runs.
TEST(FilterComparators, every_comparator_across_value_types) {
    std::vector<CompareCase> cases;
    // Takes both nodes by value and moves them into the row, so every call builds fresh nodes and
    // no two cases share one.
    auto add = [&](OwnedNode tested, FC c, OwnedNode value, std::string expected) {
        cases.push_back({std::move(tested), c, std::move(value), std::move(expected)});
    };
    // Numbers, the Int/Double tolerance and the numeric conversions.
    add(int_node(5), FC::Equal, int_node(5), "true");
    add(int_node(5), FC::Equal, parse("5.0"), "true");
    add(int_node(5), FC::Equal, text_node("5"), "true");
    // Leading white space is accepted, so this text becomes -5 and differs from 5. The next case
    // confirms it with -7 on both sides.
    add(int_node(5), FC::Equal, text_node(" -5"), "false");
    add(int_node(-7), FC::Equal, text_node(" -7"), "true");
    // Trailing characters make the conversion fail. Equality between values that cannot be brought
    // to one type is then false, not an error.
    add(int_node(5), FC::Equal, text_node("5x"), "false");
    add(int_node(5), FC::NotEqual, text_node("5"), "false");
    // 4294967296 is 2^32, beyond the range of an Int, so the text cannot stand for any Int and is
    // not equal to 5.
    add(int_node(5), FC::Equal, text_node("4294967296"), "false");
    // An Int is not converted to Int64, and values of different integer types are unequal even
    // when the numbers agree. NotEqual is therefore true for 5 and 5.
    add(int64_node(5), FC::Equal, int_node(5), "false");
    add(int64_node(5), FC::NotEqual, int_node(5), "true");
    add(uint32_node(5), FC::Equal, int_node(5), "false");
    // The two numbers differ by 0.0000001 and count as equal. The tolerance applies to all the
    // orderings too: Less and Greater are false, LessOrEqual and GreaterOrEqual are true. A
    // difference of 0.0001, as with 0.1001, is large enough for Less.
    add(parse("0.1"), FC::Equal, parse("0.1000001"), "true");
    add(parse("0.1"), FC::Less, parse("0.1000001"), "false");
    add(parse("0.1"), FC::Greater, parse("0.0999999"), "false");
    add(parse("0.1"), FC::LessOrEqual, parse("0.1000001"), "true");
    add(parse("0.1"), FC::GreaterOrEqual, parse("0.1000001"), "true");
    add(parse("0.1"), FC::Less, parse("0.1001"), "true");
    add(parse("5.0000001"), FC::Equal, int_node(5), "true");
    // The 5.5 must not be cut down to the tested Int type: that would give 5, making Equal true
    // and the Less below false. A Double as close as 5.0000001 does equal the Int 5.
    add(int_node(5), FC::Equal, parse("5.5"), "false");
    add(int_node(5), FC::Less, parse("5.5"), "true");
    add(int_node(5), FC::Equal, parse("5.0000001"), "true");
    add(int_node(6), FC::Greater, int_node(5), "true");
    add(int_node(5), FC::Greater, int_node(5), "false");
    add(int_node(5), FC::GreaterOrEqual, int_node(5), "true");
    add(int_node(4), FC::LessOrEqual, int_node(5), "true");
    // Ordering works across numeric types, although equality between integer types needs the same
    // type. 3000000000 does not fit a signed 32-bit integer and would become negative if read as
    // one.
    add(uint32_node(3000000000u), FC::Greater, int_node(5), "true");
    // UINT64_MAX is about 1.8e19. Read as a signed 64-bit number it would be -1 and the comparison
    // would turn round.
    add(uint64_node(UINT64_MAX), FC::Greater, parse("1.0e19"), "true");
    // The opposite trap: treated as unsigned, -3 would become a huge number and no longer be less
    // than 1.
    add(int64_node(-3), FC::Less, uint32_node(1), "true");
    add(uint32_node(7), FC::Equal, text_node("+7"), "true");
    add(uint32_node(1), FC::Equal, text_node("-1"), "false");
    add(parse("1000.0"), FC::Equal, text_node(" 1e3"), "true");
    // Read as hexadecimal, the text would be 16 and equal. The expected false shows that only the
    // decimal forms are taken, such as " 1e3" above.
    add(parse("16.0"), FC::Equal, text_node("0x10"), "false");
    add(parse("1.0"), FC::Equal, text_node("Infinity"), "false");
    // Texts are converted for Int and UInt32 but not for Int64, so this is false where the same
    // text equals an Int 5.
    add(int64_node(5), FC::Equal, text_node("5"), "false");
    // The failed conversion leaves an Int against a text. Equality would be false, but an ordering
    // has no meaning here and gives an error naming the comparator.
    add(int_node(1), FC::Less, text_node("abc"), not_supported("<"));
    // Texts.
    add(text_node("abc"), FC::Less, text_node("abd"), "true");
    // A text that is the beginning of another orders before it. In the case after next, the first
    // differing letter decides, not the length.
    add(text_node("ab"), FC::Less, text_node("abc"), "true");
    add(text_node("abc"), FC::Less, text_node("ab"), "false");
    add(text_node("b"), FC::Greater, text_node("abc"), "true");
    add(text_node("abc"), FC::LessOrEqual, text_node("abc"), "true");
    add(text_node("abc"), FC::Equal, int_node(1), "false");
    add(text_node("abc"), FC::Less, int_node(5), not_supported("<"));
    add(text_node("abc"), FC::GreaterOrEqual, int_node(5), not_supported(">="));
    // The characters agree but the type Any is not String, so the two values are unequal.
    add(any_text_node("abc"), FC::Equal, text_node("abc"), "false");
    // Bool, Null, DateTime, Timespan, Binary.
    add(parse("true"), FC::Equal, text_node("TRUE"), "true");
    // The words for Bool are read without regard to case, as "TRUE" above shows; other words such
    // as "yes" are not converted.
    add(parse("false"), FC::Equal, text_node("false"), "true");
    add(parse("true"), FC::Equal, text_node("yes"), "false");
    add(parse("true"), FC::Less, parse("true"), "false");  // equal values are never less
    // Bools can be equal but have no order, so two unequal ones give an error. The equal pair
    // above is settled before an order is needed.
    add(parse("true"), FC::Less, parse("false"), not_supported("<"));
    add(parse("null"), FC::Equal, text_node("NuLL"), "true");
    add(parse("null"), FC::Equal, int_node(0), "false");
    add(datetime_node(1000000000), FC::Equal, text_node("1970-01-01T00:00:01Z"), "true");
    add(datetime_node(1000000000), FC::Less, text_node("1970-01-01T00:00:02Z"), "true");
    // A Null, or the text for it in any case, converts to the time 0 and so equals a date-time of
    // 0.
    add(datetime_node(0), FC::Equal, parse("null"), "true");
    add(datetime_node(0), FC::Equal, text_node("NULL"), "true");
    add(datetime_node(1000000000), FC::Equal, int_node(5), "false");
    add(datetime_node(1000000000), FC::Less, int_node(5), not_supported("<"));
    add(timespan_node(1000000000), FC::Equal, text_node("PT1S"), "true");
    // A Timespan can be compared for equality but not ordered, unlike the DateTime above, where
    // Less works.
    add(timespan_node(1000000000), FC::Less, text_node("PT2S"), not_supported("<"));
    add(binary_node("\x01\x02\x03"), FC::Equal, text_node("AQID"), "true");
    // The text converts to the same bytes, so the values are equal and Greater is simply false.
    // The next text converts to different bytes, and an ordering between unequal Binary values is
    // an error.
    add(binary_node("\x01\x02\x03"), FC::Greater, text_node("AQID"), "false");
    add(binary_node("\x01\x02\x03"), FC::Greater, text_node("AQIE"), not_supported(">"));
    // Containers.
    add(parse(R"({"x": 1})"), FC::Equal, parse(R"({"x": 1})"), "true");
    add(parse("[1, 2]"), FC::Less, parse("[1, 3]"), not_supported("<"));
    // contains on every kind of tested value.
    add(parse(R"({"x": 1})"), FC::Contains, text_node("x"), "true");
    add(parse(R"({"x": 1})"), FC::Contains, text_node("y"), "false");
    // On a map, contains looks at the keys. The 1 is present as a value, but an Int cannot be a
    // key, so the answer is false and not an error.
    add(parse(R"({"x": 1})"), FC::Contains, int_node(1), "false");
    add(parse(R"({"x": 1})"), FC::ContainsNot, text_node("y"), "true");
    // Vector elements are compared with the same tolerance as single numbers, so 2.0000001 counts
    // as 2.0.
    add(parse("[1, 2.0000001]"), FC::Contains, parse("2.0"), "true");
    add(parse("[1, 2]"), FC::Contains, int_node(2), "true");
    // The comparison value is not converted to the type of the elements: the text "2" is not found
    // among Ints.
    add(parse("[1, 2]"), FC::Contains, text_node("2"), "false");
    add(parse("[1]"), FC::ContainsNot, int_node(2), "true");
    add(text_node("hello"), FC::Contains, text_node("ell"), "true");
    add(text_node("hello"), FC::Contains, text_node("ELL"), "false");
    add(text_node("hello"), FC::Contains, text_node(""), "true");
    add(text_node("hello"), FC::ContainsNot, text_node("x"), "true");
    // A text can contain only a text, and the Int is not turned into one. This is an error for
    // both contains and contains not, whereas a map or vector answers false for a value of the
    // wrong type.
    add(text_node("hello"), FC::Contains, int_node(1), not_supported("contains"));
    add(text_node("hello"), FC::ContainsNot, int_node(1), not_supported("contains not"));
    add(parse("true"), FC::Contains, text_node("t"), not_supported("contains"));
    add(int_node(12), FC::Contains, int_node(1), not_supported("contains"));
    // The ignore-case forms fold ASCII letters only, and take texts only.
    add(text_node("ABC"), FC::EqualIgnoreCase, text_node("abc"), "true");
    // The first letters are the upper and lower case of the same non-ASCII letter and differ in
    // their second byte, which is not folded. The literals are split so that the B and C after the
    // escape are not read as hex digits.
    add(text_node("\xC3\x84"
                  "BC"),
        FC::EqualIgnoreCase,
        text_node("\xC3\xA4"
                  "bc"),
        "false");
    add(text_node("abc"), FC::EqualIgnoreCase, text_node("abcd"), "false");
    add(text_node("abc"), FC::NotEqualIgnoreCase, text_node("ABD"), "true");
    add(text_node("abc"), FC::NotEqualIgnoreCase, text_node("ABC"), "false");
    add(text_node("Hello"), FC::ContainsIgnoreCase, text_node("LL"), "true");
    add(text_node("Hello"), FC::ContainsIgnoreCase, text_node(""), "true");
    // The empty text is contained in every text, so the negated form is false.
    add(text_node("Hello"), FC::ContainsNotIgnoreCase, text_node(""), "false");
    add(text_node("Hello"), FC::ContainsNotIgnoreCase, text_node("xLL"), "true");
    // Converting the text would make the two equal. The ignore-case forms convert nothing and
    // demand texts on both sides, which the next cases check for the other side and for Any.
    add(int_node(1), FC::EqualIgnoreCase, text_node("1"), strings_only("== [ignore case]"));
    add(text_node("1"), FC::ContainsIgnoreCase, int_node(1), strings_only("contains [ignore case]"));
    add(any_text_node("a"), FC::NotEqualIgnoreCase, text_node("a"), strings_only("!= [ignore case]"));
    add(text_node("a"), FC::ContainsNotIgnoreCase, parse("null"), strings_only("contains not [ignore case]"));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A non-const reference, because the value is moved out of the row into the group. The
        // tested node stays in the row and outlives the evaluation.
        CompareCase& c = cases[i];
        // "{value}" selects the element itself instead of a member of it.
        FilterGroup const group = single("{value}", c.comparator, std::move(c.value));
        EXPECT_EQ(outcome(evaluate_group(group, c.tested.get(), {})), c.expected)
            << "case " << i << " (" << comparator_name(c.comparator) << ")";
    }
}

// Texts compare up to their first NUL byte, whatever follows it.
TEST(FilterComparators, texts_end_at_first_nul) {
    OwnedNode tested;
    // The explicit length 5 stores the NUL and the two letters after it; without the length they
    // would not be part of the value.
    Detail::value_set_string(tested.get(), "ab\0zz", 5);
    FilterGroup const group = single("{value}", FC::Equal, text_node("ab"));
    EXPECT_EQ(outcome(evaluate_group(group, tested.get(), {})), kTrue);
}

// The same across text lengths around the word sizes the scan works in (4, 8) and up to beyond the short
// texts (64): "==" sees the text up to the NUL, "contains" finds what lies before it and nothing after.
TEST(FilterComparators, first_nul_and_contains_at_every_length) {
    for (std::size_t length = 1; length <= 72; ++length) {
        // A position equal to the length means that the text has no NUL. Since lengths start at 1,
        // length - 1 cannot underflow. For short texts some positions coincide, which only repeats
        // a check.
        std::vector<std::size_t> nuls = {length, 0, length - 1, length / 2};
        for (std::size_t at : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 63u, 64u, 65u}) {
            if (at < length) nuls.push_back(at);
        }
        for (std::size_t nul : nuls) {
            // "a…ab" repeated first letters make every position a candidate; the letters after the NUL are
            // "xy…", which the search must not reach.
            std::string bytes(length, 'a');
            if (nul > 0) bytes[nul - 1] = 'b';
            // With length 8 and the NUL at 4 the bytes are "aaab", NUL, "yxy": the letter depends
            // on whether the index is odd or even. When the NUL position equals the length, the
            // loop does not run.
            for (std::size_t i = nul; i < length; ++i) bytes[i] = i == nul ? '\0' : static_cast<char>('x' + i % 2);
            OwnedNode tested;
            Detail::value_set_string(tested.get(), bytes.data(), bytes.size());
            std::string const text = bytes.substr(0, nul);
            std::string const where = "length " + std::to_string(length) + ", NUL at " + std::to_string(nul);

            EXPECT_EQ(outcome(evaluate_group(single("{value}", FC::Equal, text_node(text)), tested.get(), {})), kTrue)
                << where;
            // One letter more than the visible text must make it unequal. This catches a
            // comparison that stops at the end of the shorter text.
            std::string const longer = text + "a";
            EXPECT_EQ(outcome(evaluate_group(single("{value}", FC::Equal, text_node(longer)), tested.get(), {})),
                      kFalse)
                << where;
            // Needs two letters before the NUL, as nul - 2 would wrap around otherwise. In the
            // example "aaab" the tail is "ab", found at the last possible position after the
            // earlier candidates fail.
            if (nul >= 2) {
                std::string const tail = text.substr(nul - 2);  // "ab" or "aa…": found only at the end
                EXPECT_EQ(outcome(evaluate_group(single("{value}", FC::Contains, text_node(tail)), tested.get(), {})),
                          kTrue)
                    << where;
            }
            // Makes sure that two letters follow the NUL. In the example they are "yx", which are
            // stored in the node but lie beyond the end of the text.
            if (nul + 2 < length) {
                EXPECT_EQ(outcome(evaluate_group(single("{value}", FC::Contains, text_node(bytes.substr(nul + 1, 2))),
                                                 tested.get(), {})),
                          kFalse)
                    << where;
            }
            // The b is the last letter before the NUL and there is no a after it, so "ba" cannot
            // occur. A search that read one letter too far would first go wrong here.
            EXPECT_EQ(outcome(evaluate_group(single("{value}", FC::Contains, text_node("ba")), tested.get(), {})),
                      kFalse)
                << where;
        }
    }
}

TEST(FilterGroups, and_or_nesting_and_short_circuit) {
    OwnedNode const element = parse(R"({"a": 1, "b": 2, "c": 3, "s": "text"})");
    // An erroring comparison: "<" between a text and a number.
    auto failing = [] { return make_comparison("s", FC::Less, int_node(1)); };

    // A group without conditions gives the neutral answer of its logic: And is true and Or is
    // false. The group's default logic is And.
    FilterGroup empty_and;
    FilterGroup empty_or;
    empty_or.logic = FilterLogic::Or;
    EXPECT_EQ(outcome(evaluate_group(empty_and, element.get(), {})), kTrue);
    EXPECT_EQ(outcome(evaluate_group(empty_or, element.get(), {})), kFalse);

    FilterGroup or_group;
    or_group.logic = FilterLogic::Or;
    add_comparison(or_group, make_comparison("a", FC::Equal, int_node(1)));
    // The first comparison is true and settles the Or, so the failing one is not evaluated. If it
    // were, the outcome would be its error text.
    add_comparison(or_group, failing());
    EXPECT_EQ(outcome(evaluate_group(or_group, element.get(), {})), kTrue);

    FilterGroup and_false;
    add_comparison(and_false, make_comparison("a", FC::Equal, int_node(9)));
    add_comparison(and_false, failing());
    EXPECT_EQ(outcome(evaluate_group(and_false, element.get(), {})), kFalse);

    // Here the first comparison is true and leaves the And open, so the failing one has to be
    // evaluated and its error becomes the verdict of the group.
    FilterGroup and_error;
    add_comparison(and_error, make_comparison("a", FC::Equal, int_node(1)));
    add_comparison(and_error, failing());
    EXPECT_EQ(outcome(evaluate_group(and_error, element.get(), {})), not_supported("<"));

    // Comparisons decide before subgroups are looked at, whatever order they were written in.
    FilterGroup erroring_sub;
    // The failing subgroup is added first, yet b == 0 is false and settles the And without it.
    add_comparison(erroring_sub, failing());
    FilterGroup decided;
    add_group(decided, std::move(erroring_sub));
    add_comparison(decided, make_comparison("b", FC::Equal, int_node(0)));
    EXPECT_EQ(outcome(evaluate_group(decided, element.get(), {})), kFalse);

    // (a == 9 || b == 2) && c == 3, and an empty bracket inside an OR group makes it true.
    auto nested = [&](int32_t c_value) {
        FilterGroup inner;
        inner.logic = FilterLogic::Or;
        add_comparison(inner, make_comparison("a", FC::Equal, int_node(9)));
        add_comparison(inner, make_comparison("b", FC::Equal, int_node(2)));
        FilterGroup top;
        add_comparison(top, make_comparison("c", FC::Equal, int_node(c_value)));
        add_group(top, std::move(inner));
        return top;
    };
    EXPECT_EQ(outcome(evaluate_group(nested(3), element.get(), {})), kTrue);
    EXPECT_EQ(outcome(evaluate_group(nested(4), element.get(), {})), kFalse);
    FilterGroup or_with_empty;
    or_with_empty.logic = FilterLogic::Or;
    add_comparison(or_with_empty, make_comparison("a", FC::Equal, int_node(9)));
    // FilterGroup{} is an empty And and therefore true, which satisfies the Or although a == 9 is
    // false.
    add_group(or_with_empty, FilterGroup{});
    EXPECT_EQ(outcome(evaluate_group(or_with_empty, element.get(), {})), kTrue);
}

TEST(FilterGroups, missing_member_is_false_under_every_comparator) {
    OwnedNode const element = parse(R"({"a": 1})");
    for (FC c : {FC::Equal, FC::NotEqual, FC::Less, FC::ContainsNot, FC::NotEqualIgnoreCase}) {
        // A path that selects nothing is false before the comparator is considered. NotEqual is
        // thus not the opposite of Equal here: both are false for a missing member.
        FilterGroup const group = single("missing", c, int_node(1));
        EXPECT_EQ(outcome(evaluate_group(group, element.get(), {})), kFalse) << comparator_name(c);
    }
}

// Each element is ten times its index, so the values left after filtering show which indices were
// kept.
OwnedNode range_vector(int32_t count) {
    std::vector<OwnedNode> items;
    for (int32_t i = 0; i < count; ++i) items.push_back(int_node(i * 10));
    return TestNodes::vector_of(std::move(items));
}

TEST(FilterCollections, map_by_value_and_by_key) {
    OwnedNode map = parse(R"({"a": 1, "b": 2})");
    FilterGroup const by_value = single("{value}", FC::Equal, int_node(2));
    // Filters the map in place. The mask has one entry for each original element in its original
    // order, 1 for kept and 0 for removed, so it still describes elements that are gone.
    CollectionVerdict const result = filter_collection(&by_value, map.get());
    ASSERT_FALSE(result.failed);
    EXPECT_EQ(result.mask, (std::vector<uint8_t>{0, 1}));
    EXPECT_TRUE(Detail::value_equals(map.get(), parse(R"({"b": 2})").get()));

    OwnedNode map2 = parse(R"({"alpha": 1, "beta": 2, "gamma": 3})");
    // "{key}" tests the key instead of the value. Of the three keys only "beta" contains "ta",
    // hence the mask 0, 1, 0.
    FilterGroup const by_key = single("{key}", FC::Contains, text_node("ta"));
    EXPECT_EQ(filter_collection(&by_key, map2.get()).mask, (std::vector<uint8_t>{0, 1, 0}));
    EXPECT_TRUE(Detail::value_equals(map2.get(), parse(R"({"beta": 2})").get()));
}

TEST(FilterCollections, vector_by_index_key) {
    struct Case {
        FC comparator;
        OwnedNode value;
        std::vector<int32_t> kept;
    };
    std::vector<Case> cases;
    cases.push_back({FC::Equal, int_node(2), {20}});
    cases.push_back({FC::Less, int_node(3), {0, 10, 20}});
    // A text comparison value compares the index as text: "10" orders before "2".
    cases.push_back({FC::Less, text_node("2"), {0, 10, 100}});
    // As text, "1" equals index 1 but not index 10. In the case above, "0", "1" and "10" are the
    // keys that order before "2", so 0, 10 and 100 stay.
    cases.push_back({FC::Equal, text_node("1"), {10}});
    for (Case& c : cases) {
        // A new vector for each case, since filtering removes elements from it. Eleven elements
        // are needed to get an index with two digits.
        OwnedNode v = range_vector(11);
        FilterGroup const group = single("{key}", c.comparator, std::move(c.value));
        CollectionVerdict const result = filter_collection(&group, v.get());
        ASSERT_FALSE(result.failed) << result.error;
        EXPECT_EQ(result.mask.size(), 11u);
        EXPECT_EQ(ints_of(v.get()), c.kept) << comparator_name(c.comparator);
    }
}

TEST(FilterCollections, empty_filter_keeps_all_and_unresolved_path_removes_all) {
    OwnedNode v = parse(R"([{"a": 1}, {"a": 2}, 3])");
    // A null filter keeps everything and still reports a mask of full length.
    CollectionVerdict const all = filter_collection(nullptr, v.get());
    EXPECT_EQ(all.mask, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(v->vec.count, 3u);

    // No element has a member b, and the plain 3 has no members at all. A missing path is false
    // even for NotEqual, so everything is removed.
    FilterGroup const missing = single("b", FC::NotEqual, int_node(1));
    CollectionVerdict const none = filter_collection(&missing, v.get());
    EXPECT_EQ(none.mask, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(v->vec.count, 0u);

    OwnedNode scalar = int_node(4);
    FilterGroup const any = single("{value}", FC::Equal, int_node(4));
    // A value that is neither map nor vector is not a failure: the mask stays empty and the value
    // is left alone, although the filter would have matched it.
    CollectionVerdict const untouched = filter_collection(&any, scalar.get());
    EXPECT_FALSE(untouched.failed);
    EXPECT_TRUE(untouched.mask.empty());
    EXPECT_EQ(Detail::value_get_int32(scalar.get()), 4);
    OwnedNode empty = parse("[]");
    EXPECT_TRUE(filter_collection(&any, empty.get()).mask.empty());
}

TEST(FilterCollections, error_at_tenth_element_leaves_everything_in_place) {
    std::vector<OwnedNode> items;
    for (int i = 0; i < 9; ++i) items.push_back(int_node(i));
    items.push_back(text_node("ten"));
    items.push_back(int_node(11));
    OwnedNode v = TestNodes::vector_of(std::move(items));
    // The elements 5 to 8 fail the filter before the text raises the error. Comparing with this
    // copy shows that nothing is removed until every element has a verdict.
    OwnedNode const before = OwnedNode::clone_of(v.get());
    FilterGroup const group = single("{value}", FC::Less, int_node(5));
    CollectionVerdict const result = filter_collection(&group, v.get());
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.error, not_supported("<"));
    EXPECT_TRUE(result.mask.empty());
    EXPECT_TRUE(Detail::value_equals(v.get(), before.get()));

    uint8_t flags[16] = {};
    // The first entry passes and the second fails with an error. No flags are reported for the
    // first either, and the map keeps both entries.
    OwnedNode map = parse(R"({"a": 1, "b": "x"})");
    FilterEngine::MatchValueResult const engine = FilterEngine::filter_match_value(&group, map.get(), flags);
    EXPECT_TRUE(engine.failed);
    EXPECT_EQ(engine.flags_written, 0u);
    EXPECT_EQ(map->map.count, 2u);
}

TEST(FilterCollections, engine_entry_copies_at_most_the_capacity) {
    OwnedNode v = range_vector(5);
    FilterGroup const group = single("{value}", FC::GreaterOrEqual, int_node(20));
    // Room for three flags against five elements. The full mask would be 0, 0, 1, 1, 1, and only
    // its beginning is copied. The 9s make an entry that was not written visible.
    uint8_t flags[3] = {9, 9, 9};
    FilterEngine::MatchValueResult const result = FilterEngine::filter_match_value(&group, v.get(), flags);
    ASSERT_FALSE(result.failed);
    EXPECT_EQ(result.flags_written, 3u);
    EXPECT_EQ(std::vector<uint8_t>(flags, flags + 3), (std::vector<uint8_t>{0, 0, 1}));
    // The small flag buffer limits only the flags reported; the vector itself is filtered
    // completely.
    EXPECT_EQ(ints_of(v.get()), (std::vector<int32_t>{20, 30, 40}));
    EXPECT_EQ(FilterEngine::filter_match_value(&group, v.get(), {}).flags_written, 0u);
}

TEST(FilterEvents, alarm_and_message_events) {
    OwnedNode alarm_event = TestRecords::event("e", "d", 1, TestRecords::alarm({.severity = 2}));
    OwnedNode message_event = TestRecords::event("e", "d", 1, TestRecords::message({.severity = 3}));
    // Each filter is tried on both events. Where the path does not exist the result is false even
    // for NotEqual: message::severity != 2 fails on the alarm because there is no message, and
    // holds on the message, whose severity is 3.
    struct Case {
        std::string_view path;
        FC comparator;
        int32_t value;
        bool on_alarm;
        bool on_message;
    } const cases[] = {
        {.path = "type", .comparator = FC::Equal, .value = 1, .on_alarm = true, .on_message = false},
        {.path = "type", .comparator = FC::Equal, .value = 0, .on_alarm = false, .on_message = true},
        {.path = "alarm::severity", .comparator = FC::Equal, .value = 2, .on_alarm = true, .on_message = false},
        {.path = "severity", .comparator = FC::Equal, .value = 2, .on_alarm = true, .on_message = false},
        {.path = "severity", .comparator = FC::GreaterOrEqual, .value = 2, .on_alarm = true, .on_message = true},
        {.path = "message::severity", .comparator = FC::Equal, .value = 2, .on_alarm = false, .on_message = false},
        {.path = "message::severity", .comparator = FC::NotEqual, .value = 2, .on_alarm = false, .on_message = true},
        {.path = "sessionId", .comparator = FC::NotEqual, .value = 2, .on_alarm = false, .on_message = false},
    };
    for (Case const& c : cases) {
        FilterGroup const group = single(c.path, c.comparator, int_node(c.value));
        EXPECT_EQ(match_event(&group, alarm_event.get()).matched, c.on_alarm) << c.path;
        EXPECT_EQ(match_event(&group, message_event.get()).matched, c.on_message) << c.path;
        // The engine entry has to agree with match_event on event records; for JSON-form events
        // the two can differ, as a later test shows.
        EXPECT_EQ(FilterEngine::filter_match_event(&group, alarm_event.get()).matched, c.on_alarm) << c.path;
        EXPECT_EQ(FilterEngine::filter_match_event(&group, message_event.get()).matched, c.on_message) << c.path;
    }
    EXPECT_TRUE(match_event(nullptr, alarm_event.get()).matched);
    // Without a filter the event is not needed, so even a null event matches.
    EXPECT_TRUE(FilterEngine::filter_match_event(nullptr, nullptr).matched);
    // With a filter, a null event counts as a Null value: "{value}" compared with Null is equal.
    FilterGroup const is_null = single("{value}", FC::Equal, parse("null"));
    EXPECT_TRUE(match_event(&is_null, nullptr).matched);

    // The event's name is compared as a text, also with the ignore-case forms.
    FilterGroup const by_name = single("name", FC::EqualIgnoreCase, text_node("E"));
    EXPECT_TRUE(match_event(&by_name, alarm_event.get()).matched);
    // A date-time text is converted to compare with the time received.
    FilterGroup const by_time = single("timeReceived", FC::Less, text_node("1970-01-01T00:00:01Z"));
    // The event was received at 1 nanosecond, which is before the one second in the text.
    EXPECT_TRUE(match_event(&by_time, alarm_event.get()).matched);
}

TEST(FilterEvents, json_form_events_filter_like_records) {
    OwnedNode ev = TestRecords::event_json(1, "Pump failed", parse(R"({"id": 7, "severity": 4})"));
    // The group has the default And logic, so all three comparisons must hold. They cover a
    // payload member, the localized text and the payload type of the JSON form.
    FilterGroup group;
    add_comparison(group, make_comparison("alarm::id", FC::Equal, int_node(7)));
    add_comparison(group, make_comparison("text", FC::ContainsIgnoreCase, text_node("PUMP")));
    add_comparison(group, make_comparison("type", FC::Equal, int_node(1)));
    EXPECT_TRUE(match_event(&group, ev.get()).matched);
    // Under the filter engine's component rules, names go on into the payload.
    FilterGroup const severity = single("severity", FC::Greater, int_node(3));
    // match_event uses the event rules, which do not look for severity inside an ordinary payload,
    // so the comparison is false. The engine entry finds the payload's 4, which is greater than 3.
    EXPECT_FALSE(match_event(&severity, ev.get()).matched);
    EXPECT_TRUE(FilterEngine::filter_match_event(&severity, ev.get()).matched);
}

// An event's name, domain and payload severity are read from the record itself rather than walked to; the
// verdicts must be those of the walk, whatever the payload, the texts, the comparator and the value's type.
TEST(FilterEvents, record_members_compare_as_the_walk_selects_them) {
    std::vector<OwnedNode> events;
    events.push_back(TestRecords::event("pump.dry_run", "plant", 1, TestRecords::message({.severity = 3})));
    events.push_back(TestRecords::event("valve", "office", 1, TestRecords::alarm({.severity = 2})));
    events.push_back(TestRecords::event("", "", 1, TestRecords::alarm({.severity = -1})));
    // A record keeps a text with a NUL in it as no text.
    events.push_back(TestRecords::event(std::string_view("pu\0mp", 5), "plant", 1, TestRecords::message({})));
    // Payloads that are no message or alarm: an ordinary object, a nested event, nothing.
    events.push_back(TestRecords::event("pump", "plant", 1, parse(R"({"severity": 2, "name": "inner"})")));
    events.push_back(TestRecords::event(
        "outer", "plant", 1, TestRecords::event("pump", "x", 2, TestRecords::alarm({.name = "a", .severity = 4}))));
    events.push_back(TestRecords::event("pump", "plant", 1, OwnedNode()));

    // Builds the values anew on each call, because a filter takes over its value and a shared list
    // would be empty after the first use. The list mixes types so that equal, convertible and
    // inconvertible pairs all occur.
    auto values = [] {
        std::vector<OwnedNode> v;
        v.push_back(int_node(2));
        v.push_back(int_node(-1));
        v.push_back(text_node("pump"));
        v.push_back(text_node("plant"));
        v.push_back(text_node(""));
        v.push_back(text_node("PU"));
        v.push_back(text_node("pu"));
        v.push_back(text_node("mp"));
        v.push_back(text_node("2"));
        v.push_back(any_text_node("pump"));
        v.push_back(parse("2.0"));
        return v;
    };
    std::size_t const value_count = values().size();
    for (std::string_view const path : {"name", "domain", "severity"}) {
        // Comparator codes run from 1 to kComparatorCount inclusive, so a newly added comparator
        // is tested here without changing the loop.
        for (uint16_t code = 1; code <= kComparatorCount; ++code) {
            for (std::size_t v = 0; v < value_count; ++v) {
                FilterGroup const group = single(path, static_cast<FC>(code), std::move(values()[v]));
                FilterComparison const& comparison = group.comparisons.front();
                for (std::size_t e = 0; e < events.size(); ++e) {
                    for (PathRules const rules : {PathRules::EventMember, PathRules::FilterComponent}) {
                        // Works out the expected verdict step by step with the general functions.
                        // The path components come from the comparison itself, so both sides
                        // follow the same split.
                        PathResult const selected =
                            value_at_event_path(events[e].get(), path, comparison.path.components, rules);
                        std::string expected(kFalse);
                        if (ValueNode const* tested = selected.get()) {
                            ValueNode const* value = comparison.value.get();
                            // The value is converted only when the types differ. If the conversion
                            // gives null, the original value is kept, and the comparator then
                            // answers false or fails on the mismatch.
                            if (Detail::reported_code(tested) != Detail::reported_code(value)) {
                                ValueNode const* converted = converted_value(comparison, Detail::reported_code(tested));
                                if (converted != nullptr) value = converted;
                            }
                            expected = outcome(filter_compare(comparison.comparator, tested, value));
                        }
                        EXPECT_EQ(outcome(evaluate_group(group, events[e].get(), {}, rules)), expected)
                            << path << " " << comparator_name(code) << " value " << v << " event " << e << " rules "
                            << static_cast<int>(rules);
                    }
                }
            }
        }
    }
}

TEST(FilterConversions, each_slot_is_filled_once_across_threads) {
    // Shared by all threads below. It is asked for two target types, one conversion that succeeds
    // and one that fails.
    ConversionCache cache;
    OwnedNode const value = text_node("42");
    std::atomic<int> conversions{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ValueNode const* got = cache.get(Detail::kCodeInt, value.get(), [&](ValueNode* node) {
                    conversions.fetch_add(1);
                    return Detail::value_convert(node, ValueType::Int);
                });
                // The threads only count mismatches; the expectations are checked once, after all
                // of them have been joined.
                if (got == nullptr || Detail::value_get_int32(got) != 42) wrong.fetch_add(1);
                ValueNode const* failed = cache.get(Detail::kCodeBool, value.get(), [&](ValueNode*) {
                    conversions.fetch_add(1);
                    return false;
                });
                if (failed != nullptr) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // 8 threads with 2000 rounds make 32000 requests but only two conversions, one for each type.
    // The failed one counts too: its failure is remembered and answered with null without another
    // attempt.
    EXPECT_EQ(conversions.load(), 2);
    EXPECT_EQ(wrong.load(), 0);
    // There is no slot for code 99, so the answer is null even though this converter reports
    // success.
    EXPECT_EQ(cache.get(99, value.get(), [](ValueNode*) { return true; }), nullptr);
}

TEST(FilterConversions, shared_filter_evaluates_alike_from_many_threads) {
    FilterGroup group;
    group.logic = FilterLogic::Or;
    // Each comparison needs its value converted to the tested type on first use.
    add_comparison(group, make_comparison("d", FC::Equal, int_node(3)));
    add_comparison(group, make_comparison("t", FC::Less, text_node("1970-01-01T00:00:01Z")));
    add_comparison(group, make_comparison("i", FC::Equal, text_node("7")));
    // In hit, d is 3.0 and equals the converted 3, so the Or is true. In miss, 2.0 differs from 3
    // and 8 from 7. Neither object has a t, so that comparison is false in both.
    OwnedNode const hit = parse(R"({"d": 3.0, "i": 0})");
    OwnedNode const miss = parse(R"({"d": 2.0, "i": 8})");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The threads start with unconverted values and may all ask for the same conversion at once,
    // so the first rounds test the filling of the slots and the later ones the reading.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                if (!evaluate_group(group, hit.get(), {}).matched) wrong.fetch_add(1);
                if (evaluate_group(group, miss.get(), {}).matched) wrong.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // A copy starts with empty slots and compares the same.
    FilterGroup const copy = clone_group(group);
    EXPECT_TRUE(evaluate_group(copy, hit.get(), {}).matched);
}

}  // namespace
}  // namespace OrvixSrv::Schema
