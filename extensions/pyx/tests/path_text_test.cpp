/*
 * Checks the text functions that take symbol paths apart, put them together and clean them. Paths
 * join elements with '.' and methods with '#', carry indices in brackets and mark dereferences
 * with '^' or a backtick. The splitting functions shorten the path they are given and return the
 * part cut off, in a form that the joining functions accept again. SplitPath is separate: it works
 * on paths divided by "::" and answers from the stored parts.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "path_text.h"

namespace OrvixPyx {
namespace {

TEST(PathText, counting_and_finding) {
    // Levels count the two dots and the '#', giving 3; the separators below also count the '[' and
    // the comma, giving 5.
    EXPECT_EQ(count_path_levels("MAIN.fb#M.x[1,2]"), 3u);
    EXPECT_EQ(count_path_separators("MAIN.fb#M.x[1,2]"), 5u);
    EXPECT_EQ(count_trailing_dereferences("p^`^"), 3u);
    EXPECT_EQ(count_trailing_dereferences("^^"), 2u);
    EXPECT_EQ(count_trailing_dereferences("p^x"), 0u);
    // Position 3 is the backtick, which counts as a dereference just as '^' does.
    EXPECT_EQ(first_dereference_pos("a.b`.c^"), 3u);
    EXPECT_EQ(first_dereference_pos("a.b"), std::string::npos);
    EXPECT_TRUE(contains_open_bracket("a[1]"));
    EXPECT_EQ(last_path_element("MAIN.fb#Start"), "Start");
    // Without a separator there is no last element, so the result is empty and not the whole path.
    EXPECT_EQ(last_path_element("MAIN"), "");
    EXPECT_EQ(name_if_unindexed("a.b"), std::optional<std::string>("a.b"));
    EXPECT_EQ(name_if_unindexed("a[1]"), std::nullopt);

    struct Case {
        std::string path;
        std::string suffix;
        bool index;
        bool method;
    };
    // Trailing marks and separators are skipped before the end is judged: "a[1]^^" and "a[1]."
    // both end with an index, while the x in "a[1]x" prevents it. A method must be the last
    // element, so "MAIN.fb#Start.x" does not end with one.
    std::vector<Case> const cases = {
        {"p^^", "^^", false, false},
        // A path made only of marks has no suffix, though it counts them.
        {"^^", "", false, false},
        {"a[1]^^", "^^", true, false},
        {"a[1].", "", true, false},
        {"a[1]x", "", false, false},
        {"^.#", "", false, true},
        {"", "", false, false},
        {"MAIN.fb#Start", "", false, true},
        {"MAIN.fb#Start.x", "", false, false},
        {"MAIN", "", false, false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(dereference_suffix(c.path), c.suffix) << c.path;
        EXPECT_EQ(ends_with_index(c.path), c.index) << c.path;
        EXPECT_EQ(ends_with_method(c.path), c.method) << c.path;
    }
}

TEST(PathText, splitting_cuts_the_path_it_is_given) {
    struct Case {
        char const* operation;
        std::string path;
        PathElement element;
        std::string rest;
    };
    // "last" cuts at the final '.' or '#'. "access" also cuts at '[', and neighbouring groups stay
    // together: "x.y[1][2]" loses "1][2]" and keeps "x.y". The separator is returned beside the
    // element and belongs to neither part. When nothing can be cut, the separator is 0, the
    // element is empty and the path stays whole.
    std::vector<Case> const cases = {
        {"last", "a.b", {"b", '.'}, "a"},
        {"last", "a.", {"", '.'}, "a"},
        {"last", "p#M", {"M", '#'}, "p"},
        {"last", "abc", {"", 0}, "abc"},
        {"access", "x.y[1][2]", {"1][2]", '['}, "x.y"},
        {"access", "x.y[1,2]", {"1,2]", '['}, "x.y"},
        {"access", "a.b", {"b", '.'}, "a"},
        {"access", "a[1].b", {"b", '.'}, "a[1]"},
        {"access", "p#M", {"M", '#'}, "p"},
        // A method behind an index group stays with the group.
        {"access", "x[1]#m", {"1]#m", '['}, "x"},
        {"access", "GVL", {"", 0}, "GVL"},
        {"access", "", {"", 0}, ""},
        {"access", "[3]", {"3]", '['}, ""},
    };
    for (Case const& c : cases) {
        // The split changes its argument, so each case works on a copy.
        std::string path = c.path;
        PathElement const element =
            std::string(c.operation) == "last" ? split_last_path_element(path) : last_access_element(path);
        EXPECT_EQ(element, c.element) << c.operation << " " << c.path;
        EXPECT_EQ(path, c.rest) << c.operation << " " << c.path;
    }

    struct Suffix {
        std::string path;
        std::string suffix;
        std::string rest;
    };
    // The access suffix takes index groups and dereference marks from the end together, so
    // "a.b[1]^" gives "[1]^"; an index further inside, as in "a[1].b[2]", stays in the path.
    for (Suffix const& c : std::vector<Suffix>{{"a.b^", "^", "a.b"},
                                               {"a.b", "", "a.b"},
                                               {"a[1].b[2]", "[2]", "a[1].b"},
                                               {"a.b[1]^", "[1]^", "a.b"},
                                               {"a`", "`", "a"}}) {
        std::string path = c.path;
        EXPECT_EQ(split_access_suffix(path), c.suffix) << c.path;
        EXPECT_EQ(path, c.rest) << c.path;
    }
    // A path of marks alone is left whole, because stripping it would leave no name.
    for (Suffix const& c : std::vector<Suffix>{{"p^`", "^`", "p"}, {"^^", "", "^^"}, {"", "", ""}, {"p", "", "p"}}) {
        std::string path = c.path;
        EXPECT_EQ(strip_trailing_dereferences(path), c.suffix) << c.path;
        EXPECT_EQ(path, c.rest) << c.path;
    }

    std::string path = "MAIN.x";
    EXPECT_EQ(split_off_tail(path, 4), ".x");
    EXPECT_EQ(path, "MAIN");
    // Position 4 is now the length of the path, which is a valid cut with an empty tail.
    EXPECT_EQ(split_off_tail(path, 4), "");
    EXPECT_EQ(path, "MAIN");
}

TEST(PathText, joining_refuses_methods_and_indices_without_a_parent) {
    std::string path;
    // With no parent yet, the dot is left out, so the path does not begin with a separator.
    append_path_element(path, '.', "x");
    EXPECT_EQ(path, "x");
    // Separator 0, which the splitting functions return when they cut nothing, joins like a dot.
    append_path_element(path, 0, "y");
    EXPECT_EQ(path, "x.y");
    path = "arr";
    // The element brings its own closing bracket, the same form in which last_access_element
    // returns it.
    append_path_element(path, '[', "0]");
    EXPECT_EQ(path, "arr[0]");
    append_method_element(path, "M");
    EXPECT_EQ(path, "arr[0]#M");
    path = "a";
    append_indices(path, "[2]");
    append_dotted(path, "b");
    EXPECT_EQ(path, "a[2].b");
    path.clear();
    append_dotted(path, "b");
    EXPECT_EQ(path, "b");

    struct Refusal {
        char separator;
        char const* text;
    };
    for (Refusal const& c : {Refusal{'#', "method has no parent"}, Refusal{'[', "indices have no parent"}}) {
        std::string empty;
        try {
            append_path_element(empty, c.separator, "M");
            ADD_FAILURE() << "no exception for " << c.separator;
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        // A refusal must not leave a half-written path behind, such as a lone '#'.
        EXPECT_EQ(empty, "");
    }
    std::string empty;
    EXPECT_THROW(append_indices(empty, "[1]"), std::runtime_error);
}

TEST(PathText, cleaning) {
    struct Case {
        std::string path;
        std::string without_indices;
        std::string without_marks;
    };
    // An index group ends at the first ']', so in "a[b[1]]" the text "b[1" goes and the second ']'
    // remains; a '[' that is never closed is left alone. Stripping the marks removes brackets, '^'
    // and backticks but keeps the characters between them, so "a[3].b[1,2]" becomes "a3.b1,2".
    std::vector<Case> const cases = {
        {"a[3].b[1,2]", "a[].b[]", "a3.b1,2"},
        {"a[].b", "a[].b", "a.b"},
        {"a[", "a[", "a"},
        {"a[b[1]]", "a[]]", "ab1"},
        {"x[2]^", "x[]^", "x2"},
        {"a[3]^.b`", "a[]^.b`", "a3.b"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(strip_array_indices(c.path), c.without_indices) << c.path;
        EXPECT_EQ(strip_path_marks(c.path), c.without_marks) << c.path;
    }
    EXPECT_EQ(strip_backticks("a`.b`^"), "a.b^");
    EXPECT_EQ(assign_prefix("MAIN.x", 4), "MAIN");
    // A length of npos means the whole text.
    EXPECT_EQ(assign_prefix("MAIN.x", std::string::npos), "MAIN.x");
}

TEST(PathText, index_lists_stop_at_the_first_index_that_does_not_read) {
    struct Case {
        std::string text;
        std::vector<int64_t> indices;
    };
    // The text begins behind the opening bracket, and an index counts only when a comma or ']'
    // follows it, so "4]" gives 4 but "4" gives nothing. "1][2]" reads like "1,2]". Indices read
    // before a bad one are kept, and later ones are not looked at.
    std::vector<Case> const cases = {
        {"1,2]", {1, 2}},
        {"1][2]", {1, 2}},
        {"4]", {4}},
        {"4", {}},
        {"x]", {}},
        {"]", {}},
        {"[1]", {}},
        {"-1,0]", {-1, 0}},
        {"1,,2]", {1}},
        {"1, 2]", {1, 2}},
        {"9223372036854775807,-9223372036854775808]", {INT64_MAX, INT64_MIN}},
        // An index that does not fit 64 bits stops the list instead of wrapping.
        {"1,9223372036854775808]", {1}},
        {"1,99999999999999999999,3]", {1}},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_index_list(c.text), c.indices) << c.text;
}

TEST(SplitPath, splits_once_and_answers_from_its_parts) {
    SplitPath const path("RUNTIMES", "PLC1");
    EXPECT_EQ(path.text(), "RUNTIMES::PLC1");
    EXPECT_EQ(path.element_count(), 2u);
    EXPECT_TRUE(path.starts_with("RUNTIMES"));
    EXPECT_TRUE(path.starts_with("RUNTIMES", "PLC1"));
    EXPECT_FALSE(path.starts_with("RUNTIMES", "PLC2"));
    EXPECT_EQ(path.dotted(), "RUNTIMES.PLC1");
    EXPECT_EQ(path.element(1), "PLC1");
    try {
        (void)path.element(2);
        ADD_FAILURE() << "no exception";
    } catch (std::out_of_range const& error) {
        EXPECT_STREQ(error.what(), "invalid vector subscript");
    }

    SplitPath const three("RUNTIMES", "PLC1", "SYMBOLS");
    EXPECT_EQ(three.element_count(), 3u);
    EXPECT_EQ(three.element(2), "SYMBOLS");
    EXPECT_FALSE(SplitPath("RUNTIMES").starts_with("RUNTIMES", "PLC1"));
    // An empty text has no elements at all, not one empty element, so even an empty prefix does
    // not match it.
    EXPECT_EQ(SplitPath("").element_count(), 0u);
    EXPECT_FALSE(SplitPath("").starts_with(""));
    // Only the double colon divides; a single one stays part of its element.
    EXPECT_EQ(SplitPath("a::b:c").dotted(), "a.b:c");
}

}  // namespace
}  // namespace OrvixPyx
