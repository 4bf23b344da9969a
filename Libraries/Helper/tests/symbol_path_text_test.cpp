/*
 * Checks the static functions that take paths apart, build them and translate them as text,
 * without stepping a walker. In a list of elements the brackets mark an index, as in "[1]", so
 * `join` can tell indices from names; the append functions are told by a `ValueType` instead. Some
 * functions change the string passed in and others return a new one.
 */
#include "Helper/symbol_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace OrvixSrv {
namespace {

using Texts = std::vector<std::string>;

TEST(SymbolPathText, elements_write_indices_as_their_numbers) {
    // The flag decides whether an index keeps its brackets. The index is rewritten from its parsed
    // number, so "007" becomes 7 and the non-numeric "x" becomes 0. A path with an empty segment
    // gives no elements at all.
    EXPECT_EQ(SymbolPath::elements("a[007]::b", false), (Texts{"a", "7", "b"}));
    EXPECT_EQ(SymbolPath::elements("a[007]::b", true), (Texts{"a", "[7]", "b"}));
    EXPECT_EQ(SymbolPath::elements("a[x][-3]", true), (Texts{"a", "[0]", "[-3]"}));
    EXPECT_EQ(SymbolPath::elements("a::::b", true), Texts{});
    EXPECT_EQ(SymbolPath::elements("", false), Texts{});
}

TEST(SymbolPathText, element_at_counts_from_one) {
    EXPECT_EQ(SymbolPath::element_at("a::b", 1), "a");
    EXPECT_EQ(SymbolPath::element_at("a::b", 2), "b");
    EXPECT_EQ(SymbolPath::element_at("a::b", 3), "");
    EXPECT_EQ(SymbolPath::element_at("a::b", 0), "");
    // Unlike `elements`, this returns the index as it was written. Positions outside the path, 0
    // included, give an empty text.
    EXPECT_EQ(SymbolPath::element_at("a[007]", 2), "007");
    EXPECT_EQ(SymbolPath::element_at("a::::b", 1), "");
}

TEST(SymbolPathText, join_puts_separators_only_before_names) {
    struct Case {
        Texts elements;
        std::string expected;
    };
    // An empty element counts as a name and still gets its separator: "a", "" and "b" give
    // "a::::b". In the last row "b" gets one because it is second, although the text before it is
    // empty.
    Case const cases[] = {
        {{}, ""},
        {{"a"}, "a"},
        {{"a", "[1]", "b"}, "a[1]::b"},
        {{"a", "[0]", "[1]", "b"}, "a[0][1]::b"},
        {{"a", "", "b"}, "a::::b"},
        {{"[2]", "b"}, "[2]::b"},
        {{"", "b"}, "::b"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(SymbolPath::join(c.elements), c.expected);
        std::vector<std::string_view> const views(c.elements.begin(), c.elements.end());
        EXPECT_EQ(SymbolPath::join(views), c.expected);
    }
}

TEST(SymbolPathText, append_follows_the_element_kind) {
    std::string path;
    SymbolPath::append_element(path, "x", ValueType::Map);
    EXPECT_EQ(path, "x");
    SymbolPath::append_element(path, "y", ValueType::Struct);
    EXPECT_EQ(path, "x::y");
    SymbolPath::append_element(path, "3", ValueType::Vector);
    EXPECT_EQ(path, "x::y[3]");
    // A `Double` has no child elements, so the path stays unchanged.
    SymbolPath::append_element(path, "z", ValueType::Double);
    EXPECT_EQ(path, "x::y[3]");
    SymbolPath::append_index(path, -1);
    EXPECT_EQ(path, "x::y[3][-1]");

    EXPECT_EQ(SymbolPath::append_child("a", "x", ValueType::Vector), "a[x]");
    EXPECT_EQ(SymbolPath::append_child("", "x", ValueType::Vector), "[x]");
    EXPECT_EQ(SymbolPath::with_index("a", UINT64_MAX), "a[18446744073709551615]");
}

TEST(SymbolPathText, split_last_and_drop_first_cut_at_the_right_end) {
    struct Case {
        std::string path;
        std::string parent;
        std::string last;
    };
    // The index loses its brackets in "b[3]" and "a[1][2]" but keeps them in "a::b[3]", where a
    // separator comes earlier in the path. Code that reads `last` must expect both forms.
    Case const split_cases[] = {
        {"b[3]", "b", "3"},       {"a::b[3]", "a::b", "[3]"}, {"name", "", "name"},  {"a[1]::b", "a[1]", "b"},
        {"a::b::c", "a::b", "c"}, {"a[1][2]", "a[1]", "2"},   {"a[1]x", "a", "1]x"}, {"", "", ""},
    };
    for (auto const& c : split_cases) {
        std::string path = c.path;
        // The old value shows that `last` is overwritten even when the path is empty.
        std::string last = "stale";
        SymbolPath::split_last(path, last);
        EXPECT_EQ(path, c.parent) << c.path;
        EXPECT_EQ(last, c.last) << c.path;
    }

    struct DropCase {
        std::string path;
        std::string expected;
    };
    // A separator behind the dropped name goes with it, but a bracket stays because it opens the
    // next element. A path that begins with an index is left unchanged.
    DropCase const drop_cases[] = {
        {"a::b::c", "b::c"}, {"a[1]::b", "[1]::b"}, {"b[2]", "[2]"},
        {"name", ""},        {"[1]::b", "[1]::b"},  {"a::b[1]", "b[1]"},
    };
    for (auto const& c : drop_cases) {
        std::string path = c.path;
        SymbolPath::drop_first(path);
        EXPECT_EQ(path, c.expected) << c.path;
    }
}

TEST(SymbolPathText, identifiers_and_schema_pointers) {
    EXPECT_EQ(SymbolPath::to_identifier("A::B[2]"), "A.B.2");
    // `::` and `[` each become a dot, `]` disappears and `-` becomes an underscore.
    EXPECT_EQ(SymbolPath::to_identifier("a::b[1]-x"), "a.b.1_x");

    // The `properties` keyword is dropped and the name after it kept, while `additionalProperties`
    // and `items` each become `*`.
    EXPECT_EQ(SymbolPath::from_schema_pointer("#/properties/ENDPOINTS/additionalProperties/properties/PORT"),
              "ENDPOINTS::*::PORT");
    EXPECT_EQ(SymbolPath::from_schema_pointer("#/properties/A/items/properties/B"), "A::*::B");
    // A member that is itself called "properties".
    EXPECT_EQ(SymbolPath::from_schema_pointer("#/properties/properties/properties/X"), "properties::X");
}

TEST(SymbolPathText, mapped_path_removes_the_mapped_symbol_name_once) {
    Command command("Device.Symbol::Device.Value");
    EXPECT_EQ(SymbolPath::mapped_path(command, "pre::"), "pre::Device.Symbol::Device.Value");
    command.mapper()->set_source_name("Device.");
    // Only the first "Device." goes; the one behind the separator stays. A source name that does
    // not occur leaves the path whole.
    EXPECT_EQ(SymbolPath::mapped_path(command, "pre::"), "pre::Symbol::Device.Value");
    command.mapper()->set_source_name("Other");
    EXPECT_EQ(SymbolPath::mapped_path(command, ""), "Device.Symbol::Device.Value");
}

}  // namespace
}  // namespace OrvixSrv
