/*
 * Checks the walker element by element. A new walker stands before the first element, so `next`
 * must succeed once before `current` and the other accessors describe one. `walk` collects each
 * stop as a `Step`, which lets a whole walk be compared with a table row. Separate tests cover
 * invalid paths, the states at both ends and the ownership of the text.
 */
#include "Helper/symbol_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OrvixSrv {
namespace {

// One step of the walker as a comparable record.
struct Step {
    // Holds the element's text for names and indices alike, while `name` is empty for an index.
    std::string current;
    std::string name;
    bool is_index;
    int32_t index;
    bool is_last;

    bool operator==(Step const&) const = default;
};

// GoogleTest finds this operator through the namespace of `Step`, so it has to stay beside the
// type for failures to print readable records.
std::ostream& operator<<(std::ostream& out, Step const& s) {
    return out << '{' << s.current << ',' << s.name << ',' << s.is_index << ',' << s.index << ',' << s.is_last << '}';
}

std::vector<Step> walk(char const* path) {
    std::vector<Step> steps;
    SymbolPath walker(path);
    while (walker.next()) {
        steps.push_back({walker.current(), walker.name(), walker.is_index(), walker.index(), walker.is_last()});
    }
    return steps;
}

TEST(SymbolPathWalker, yields_names_and_indices_in_order) {
    struct Case {
        char const* path;
        std::vector<Step> expected;
    };
    // A name reports index 0, so only `is_index` tells it from "[0]". Index text without a number
    // also gives 0, and a number too large for 32 bits is held at `INT32_MAX`. A missing closing
    // bracket is tolerated: "a[1" walks like "a[1]".
    Case const cases[] = {
        {"", {}},
        {"a:b", {{"a:b", "a:b", false, 0, true}}},
        {"x[0][1]::y",
         {{"x", "x", false, 0, false},
          {"0", "", true, 0, false},
          {"1", "", true, 1, false},
          {"y", "y", false, 0, true}}},
        {"[5]", {{"5", "", true, 5, true}}},
        {"[3][4]", {{"3", "", true, 3, false}, {"4", "", true, 4, true}}},
        {"a[b]", {{"a", "a", false, 0, false}, {"b", "", true, 0, true}}},
        {"a[-2]", {{"a", "a", false, 0, false}, {"-2", "", true, -2, true}}},
        {"a[1", {{"a", "a", false, 0, false}, {"1", "", true, 1, true}}},
        {"a[]", {{"a", "a", false, 0, false}, {"", "", true, 0, true}}},
        {"a]", {{"a", "a", false, 0, true}}},
        {"a[99999999999]", {{"a", "a", false, 0, false}, {"99999999999", "", true, INT32_MAX, true}}},
        {"a::b[1]::c",
         {{"a", "a", false, 0, false},
          {"b", "b", false, 0, false},
          {"1", "", true, 1, false},
          {"c", "c", false, 0, true}}},
        {"a[1][2]", {{"a", "a", false, 0, false}, {"1", "", true, 1, false}, {"2", "", true, 2, true}}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(walk(c.path), c.expected) << c.path;
    }
}

TEST(SymbolPathWalker, path_with_an_empty_segment_is_invalid_and_yields_nothing) {
    for (char const* path : {"a::::b", "::a", "a::", "a:::b", "::"}) {
        SymbolPath walker(path);
        EXPECT_FALSE(walker.is_valid()) << path;
        EXPECT_FALSE(walker.next()) << path;
        // The second call shows that a refused `next` does not move the walker on to a later
        // element.
        EXPECT_FALSE(walker.next()) << path;
        EXPECT_FALSE(walker.has_parts()) << path;
        EXPECT_FALSE(walker.is_index()) << path;
    }
    // The empty path also yields nothing, but it is valid; `is_valid` tells the two cases apart.
    EXPECT_TRUE(SymbolPath("").is_valid());
    EXPECT_TRUE(SymbolPath("a:b").is_valid());
}

TEST(SymbolPathWalker, states_before_the_first_and_after_the_last_element) {
    SymbolPath walker("a::b[7]");
    // Segments are counted between separators, so "a::b[7]" has two although the walk below takes
    // three steps.
    EXPECT_EQ(walker.segment_count(), 2u);
    EXPECT_FALSE(walker.has_parts());
    EXPECT_FALSE(walker.is_index());
    EXPECT_EQ(walker.index(), 0);
    EXPECT_FALSE(walker.is_last());

    int steps = 0;
    while (walker.next()) {
        ++steps;
    }
    EXPECT_EQ(steps, 3);
    EXPECT_TRUE(walker.has_parts());
    // The last element was the index 7, yet after the end the walker no longer reports an index.
    // Only the parts stay available.
    EXPECT_FALSE(walker.is_index());
    EXPECT_EQ(walker.index(), 0);
    EXPECT_FALSE(walker.next());
}

TEST(SymbolPathWalker, owns_its_copy_of_the_text) {
    std::string text = "first::second";
    SymbolPath walker(text.c_str());
    // Overwrites the source with the same number of bytes. A walker that held only the pointer
    // would now yield x's.
    text.assign(text.size(), 'x');
    ASSERT_TRUE(walker.next());
    EXPECT_EQ(walker.current(), "first");
    ASSERT_TRUE(walker.next());
    EXPECT_EQ(walker.current(), "second");
    EXPECT_STREQ(SymbolPath::separator(), "::");
}

}  // namespace
}  // namespace OrvixSrv
