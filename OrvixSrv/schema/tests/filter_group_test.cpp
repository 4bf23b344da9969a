/*
 * Exercises the comparator name table, the path classification done by make_comparison and the key
 * flag of FilterGroup. Comparisons are built from a path text, a comparator and a value node, then
 * added to groups that can themselves be nested in other groups. Path segments are read back
 * through the path_text of the comparison that holds them, so the copy test discards its source
 * group before it looks at the clone.
 */
#include "filter/filter_group.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::int_node;

TEST(FilterComparatorNames, every_code_round_trips_and_near_misses_name_nothing) {
    // Valid codes start at 1. The name is wrapped in a string_view, so the lookup must return real
    // text, not a null pointer.
    for (int code = 1; code <= kComparatorCount; ++code) {
        char const* name = comparator_name(code);
        ASSERT_NE(std::string_view(name), "");
        EXPECT_EQ(static_cast<int>(comparator_from_name(name)), code) << name;
    }
    EXPECT_EQ(comparator_from_name("contains not [ignore case]"), FilterComparator::ContainsNotIgnoreCase);
    // The reverse lookup is exact in case, spacing and length. The last text is three bytes long,
    // "==" and a NUL, and must not match the way a C string cut at the NUL would.
    struct Case {
        std::string_view text;
    } const misses[] = {
        {"contains  not [ignore case]"},
        {"contains not [ignore case] "},
        {" =="},
        {"Contains"},
        {"== [Ignore case]"},
        {"="},
        {""},
        {std::string_view("==\0", 3)},
    };
    for (Case const& c : misses) EXPECT_EQ(comparator_from_name(c.text), FilterComparator::None) << c.text;
    // 65537 would turn into 1 if the code were cut to 16 bits before the range check, and would
    // then name a comparator.
    for (int code : {0, 13, -1, 65536 + 1}) EXPECT_STREQ(comparator_name(code), "") << code;
    // The interface hands the pointer out; it must stay the same static text.
    EXPECT_EQ(comparator_name(7), comparator_name(FilterComparator::Contains));
}

TEST(FilterComparisonBuild, path_texts_select_element_key_or_segments) {
    // An empty segment, as in "a::::b" or "::a", turns the whole path into the element. The brace
    // words match exactly, so a trailing space or a capital letter makes an ordinary one-segment
    // path.
    struct Case {
        std::string_view text;
        FilterPath::Kind kind;
        std::vector<std::string_view> segments;
    } const cases[] = {
        {"{value}", FilterPath::Kind::Element, {}},
        {"{key}", FilterPath::Kind::Key, {}},
        {"", FilterPath::Kind::Element, {}},
        {"a::::b", FilterPath::Kind::Element, {}},
        {"::a", FilterPath::Kind::Element, {}},
        {"{key} ", FilterPath::Kind::Components, {"{key} "}},
        {"{Value}", FilterPath::Kind::Components, {"{Value}"}},
        {"payload::values[2][0]", FilterPath::Kind::Components, {"payload", "values", "2", "0"}},
    };
    for (Case const& c : cases) {
        FilterComparison const comparison = make_comparison(c.text, FilterComparator::Equal, int_node(1));
        EXPECT_EQ(comparison.path_text, c.text);
        EXPECT_EQ(comparison.path.kind, c.kind) << c.text;
        std::vector<std::string_view> got;
        for (PathSegment const& s : comparison.path.components) got.push_back(s.in(comparison.path_text));
        EXPECT_EQ(got, c.segments) << c.text;
        EXPECT_NE(comparison.conversions, nullptr);
    }
}

TEST(FilterComparisonBuild, key_use_propagates_through_groups_and_copies_are_deep) {
    FilterGroup inner;
    add_comparison(inner, make_comparison("{key}", FilterComparator::Less, int_node(3)));
    EXPECT_TRUE(inner.uses_key);

    FilterGroup top;
    top.logic = FilterLogic::Or;
    add_comparison(top, make_comparison("a::b", FilterComparator::Equal, int_node(1)));
    EXPECT_FALSE(top.uses_key);
    // The outer group has no key comparison of its own, so its flag can only come from the nested
    // group.
    add_group(top, std::move(inner));
    EXPECT_TRUE(top.uses_key);

    FilterGroup copy = clone_group(top);
    // The copy's segments must point into its own path text, which outlives the original.
    top = FilterGroup{};
    ASSERT_EQ(copy.comparisons.size(), 1u);
    ASSERT_EQ(copy.groups.size(), 1u);
    EXPECT_EQ(copy.logic, FilterLogic::Or);
    EXPECT_TRUE(copy.uses_key);
    FilterComparison const& c = copy.comparisons[0];
    ASSERT_EQ(c.path.components.size(), 2u);
    EXPECT_EQ(c.path.components[1].in(c.path_text), "b");
    EXPECT_EQ(Detail::value_get_int32(c.value.get()), 1);
    EXPECT_EQ(copy.groups[0].comparisons[0].path.kind, FilterPath::Kind::Key);
    EXPECT_NE(c.conversions, nullptr);
}

}  // namespace
}  // namespace OrvixSrv::Schema
