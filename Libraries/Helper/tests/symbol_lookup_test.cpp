/*
 * Checks how a symbol path is reduced to its base name and what position the walker reports at
 * each step. `positions` records the state once before the first `next` and once after each
 * successful call, so an expected list is one entry longer than the path has elements.
 * `index_count` is -1 before the first step and afterwards describes the part the walker is in,
 * which is why it repeats for an index.
 */
#include "Helper/symbol_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/symbol_path.h"

namespace OrvixSrv {
namespace {

TEST(SymbolBaseName, cuts_at_first_separator_then_at_first_bracket) {
    struct Case {
        char const* path;
        char const* expected;
    } const cases[] = {
        {"Domain.Symbol::a[1]", "Domain.Symbol"},
        {"Sym[3]::x", "Sym"},
        {"[2]", ""},
        {"Plain", "Plain"},
        {"a::b[1]", "a"},
        {"a:b::c", "a:b"},
        {"", ""},
        {nullptr, ""},
    };
    for (Case const& c : cases) {
        // Streaming a null `char const*` is undefined, so the message needs its own check for the
        // null row.
        EXPECT_EQ(symbol_base_name(c.path), c.expected) << (c.path != nullptr ? c.path : "(null)");
    }
}

// The walker's position after each `next`, and before the first one.
struct Position {
    bool is_first;
    int64_t index_count;
    bool operator==(Position const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Position const& p) {
    return out << '{' << p.is_first << ',' << p.index_count << '}';
}

std::vector<Position> positions(char const* path) {
    SymbolPath walker(path);
    std::vector<Position> seen{{walker.is_first(), walker.index_count()}};
    while (walker.next()) {
        seen.push_back({walker.is_first(), walker.index_count()});
    }
    return seen;
}

TEST(SymbolPathPosition, is_first_and_index_count_follow_the_walk) {
    struct Case {
        char const* path;
        std::vector<Position> expected;
    } const cases[] = {
        // Elements a, 1, 2, b.
        {"a[1][2]::b", {{false, -1}, {true, 2}, {false, 2}, {false, 2}, {false, 0}}},
        // The cursor skips the empty name part, so the first element is already past the first part.
        {"[3]::x", {{false, -1}, {false, 1}, {false, 0}}},
        {"a", {{false, -1}, {true, 0}}},
        {"a::b", {{false, -1}, {true, 0}, {false, 0}}},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(positions(c.path), c.expected) << c.path;
    }
}

TEST(SymbolPathPosition, parts_stay_after_the_end) {
    SymbolPath walker("a[1]");
    // Runs past the last element: the `next` that returns false must leave the last part, with its
    // one index, readable.
    while (walker.next()) {}
    EXPECT_EQ(walker.index_count(), 1);
    EXPECT_FALSE(walker.is_first());
}

}  // namespace
}  // namespace OrvixSrv
