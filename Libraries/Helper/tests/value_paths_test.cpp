/*
 * Tests single steps through a value tree by name or index, on JSON texts that are parsed and then
 * compared as text. `SymbolPath::child` works on a mutable reference and, when asked, creates what
 * it steps to; `const_child` only reads. For `child` the tests check two separate answers: the
 * node found, and whether the kind of step fits the parent at all.
 */
#include "Helper/value_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "Helper/json_text.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {
namespace {

// EXPECT is used because ASSERT needs a void function; a parse error is reported with its text and
// the test goes on.
Value json(std::string_view text) {
    Value value;
    ResultPair const parsed = Json::parse_into(text, value, {});
    EXPECT_EQ(parsed.result(), ErrorValue::SUCCESS) << text;
    return value;
}

// An unbound reference gets its own text, so a table row can tell "nothing found" from a JSON
// null, which prints as "null".
std::string text_of(ConstValueRef value) { return value.bound() ? Json::to_string(value) : "(unbound)"; }

TEST(SymbolPathChild, steps_without_creating) {
    using K = PathElementKind;
    struct Case {
        char const* root;
        char const* element;
        K kind;
        char const* found;  // "(unbound)" when nothing is found
        // In this table false only where kind and container clash, a name on a vector or an index
        // on an object. A missing element, a number or a null still counts as applicable.
        bool applicable;
    } const cases[] = {
        {R"([7,8,9])", "1", K::Index, "8", true},
        {R"([7,8,9])", "2", K::Any, "9", true},
        {R"([7,8,9])", "3", K::Index, "(unbound)", true},
        // Only plain digits name an element when walking.
        {R"([7,8,9])", "+1", K::Index, "(unbound)", true},
        {R"([7,8,9])", "", K::Index, "(unbound)", true},
        {R"([7,8,9])", "99999999999999999999999", K::Index, "(unbound)", true},
        {R"([7,8,9])", "0", K::Name, "(unbound)", false},
        {R"({"a":5})", "a", K::Name, "5", true},
        {R"({"a":5})", "a", K::Any, "5", true},
        {R"({"a":5})", "b", K::Name, "(unbound)", true},
        {R"({"a":5})", "a", K::Index, "(unbound)", false},
        {R"(5)", "a", K::Name, "(unbound)", true},
        {R"(null)", "0", K::Index, "(unbound)", true},
    };
    for (Case const& c : cases) {
        Value root = json(c.root);
        SymbolStep const step = SymbolPath::child(ValueRef(root), c.element, false, c.kind);
        EXPECT_EQ(text_of(step.node), c.found) << c.root << " / " << c.element;
        EXPECT_EQ(step.applicable, c.applicable) << c.root << " / " << c.element;
        // The root was passed as a mutable reference, so it is compared with a fresh parse of the
        // same text to show nothing was inserted.
        EXPECT_EQ(text_of(root), Json::to_string(json(c.root))) << "lookup changed the value";
    }
    // Even with creation requested, an unbound parent has nowhere to put a child.
    SymbolStep const none = SymbolPath::child(ValueRef(), "a", true, PathElementKind::Name);
    EXPECT_FALSE(none.node.bound());
    EXPECT_FALSE(none.applicable);
}

TEST(SymbolPathChild, creates_at_the_end_of_a_vector_and_keeps_an_existing_member) {
    Value list = json("[1,2]");
    // With creation on, the index does not select: "0" would name the 1, yet the step appends a
    // third element.
    SymbolStep const appended = SymbolPath::child(ValueRef(list), "0", true, PathElementKind::Index);
    ASSERT_TRUE(appended.node.bound());
    EXPECT_TRUE(appended.applicable);
    appended.node.set(3);
    EXPECT_EQ(text_of(list), "[1,2,3]");

    Value object = json(R"({"a":5})");
    SymbolStep const existing = SymbolPath::child(ValueRef(object), "a", true, PathElementKind::Name);
    EXPECT_EQ(text_of(existing.node), "5");
    SymbolStep const added = SymbolPath::child(ValueRef(object), "b", true, PathElementKind::Name);
    ASSERT_TRUE(added.node.bound());
    EXPECT_EQ(added.node.type(), ValueType::Null);
    EXPECT_EQ(text_of(object), R"({"a":5,"b":null})");

    // Creation never makes a step fit a node it does not fit.
    EXPECT_FALSE(SymbolPath::child(ValueRef(list), "x", true, PathElementKind::Name).applicable);
    EXPECT_FALSE(SymbolPath::child(ValueRef(object), "0", true, PathElementKind::Index).applicable);
    EXPECT_EQ(text_of(list), "[1,2,3]");
}

TEST(SymbolPathConstChild, reads_numbers_leniently_and_never_inserts) {
    Value const root = json(R"({"list":[7,8],"s":"t"})");
    struct Case {
        char const* path_to_parent;  // "" for the root
        char const* element;
        char const* found;
    } const cases[] = {
        {"", "list", "[7,8]"},      {"", "missing", "(unbound)"}, {"list", "1", "8"},         {"list", "+1", "8"},
        {"list", "2", "(unbound)"}, {"list", "", "(unbound)"},    {"list", "x", "(unbound)"}, {"s", "0", "(unbound)"},
    };
    for (Case const& c : cases) {
        ConstValueRef parent(root);
        // An empty path keeps the root itself as parent; otherwise one extra step leads to it.
        if (*c.path_to_parent != '\0') parent = SymbolPath::const_child(parent, c.path_to_parent);
        // "+1" reads as index 1 and finds 8 here, while `child` finds nothing for the same text.
        EXPECT_EQ(text_of(SymbolPath::const_child(parent, c.element)), c.found) << c.element;
    }
    EXPECT_FALSE(SymbolPath::const_child(ConstValueRef(), "a").bound());
    // Still two members, so looking up "missing" added none.
    EXPECT_EQ(root.size(), 2u);
}

}  // namespace
}  // namespace OrvixSrv
