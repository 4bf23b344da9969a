/*
 * Checks that `split_segments` cuts a path at each `::`, keeps empty segments and leaves brackets
 * inside their segment.
 */
#include "Helper/symbol_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OrvixSrv {
namespace {

TEST(SymbolPathSegments, every_colon_pair_ends_a_segment) {
    using Segments = std::vector<std::string>;
    struct Case {
        char const* path;
        Segments expected;
    };
    // Colon pairs may overlap: the three colons in "a:::b" form two pairs and so three segments. A
    // single colon is part of the name.
    Case const cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"ENDPOINTS::*::PORT", {"ENDPOINTS", "*", "PORT"}},
        {"a:::b", {"a", "", "b"}},
        {"a::::b", {"a", "", "", "b"}},
        {"a::", {"a", ""}},
        {"::a", {"", "a"}},
        {":a", {":a"}},
        {"a:b::c:", {"a:b", "c:"}},
        {"::", {"", ""}},
        {"DEVICES[2]::NAME", {"DEVICES[2]", "NAME"}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(SymbolPath::split_segments(c.path), c.expected) << c.path;
    }
}

}  // namespace
}  // namespace OrvixSrv
