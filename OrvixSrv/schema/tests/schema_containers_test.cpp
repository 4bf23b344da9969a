/*
 * Runs hand-built schema nodes against small values and checks the first error that validation
 * returns: its message, kind and path. The schema under test sits at node 0 of a table from
 * table_with, and its rules refer to the fixed helper nodes 1 to 3 by index. JSON text goes
 * through parse, validate_root walks the value from the table's root, and expect_result compares
 * the outcome. The unique-item tests also build numbers and vectors directly, and the nesting test
 * calls check_array to start at a chosen depth. A node's shape is derived from its other fields,
 * so the builders fill those first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "engine/schema_validation.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::parse;
using TestNodes::vector_of;

SchemaNode typed(std::vector<JsonType> types) {
    SchemaNode node;
    node.types = std::move(types);
    node.shape = derive_shape(node);
    return node;
}

// The type is fixed to Array next to the rules, so a value of another type would fail on its type.
// Taking the rules by value lets a test pass the same block for several cases and keep its own
// copy unchanged.
SchemaNode array_node(ArrayRules rules) {
    SchemaNode node;
    node.types = {JsonType::Array};
    node.array = std::move(rules);
    node.shape = derive_shape(node);
    return node;
}

SchemaNode object_node(ObjectRules rules) {
    SchemaNode node;
    node.types = {JsonType::Object};
    node.object = std::move(rules);
    node.shape = derive_shape(node);
    return node;
}

// No types are set, so the node itself accepts integers, strings and booleans alike and only the
// branches in the rules decide the result.
SchemaNode logic_node(LogicRules rules) {
    SchemaNode node;
    node.logic = std::move(rules);
    node.shape = derive_shape(node);
    return node;
}

// The bound holds the same number twice, as an integer and as a double, and the tag names the
// integer form as the one that was given. The limit is inclusive: with 10, a value of 10 passes
// and 3 fails as "3>=10".
SchemaNode minimum_node(int64_t minimum) {
    SchemaNode node;
    node.types = {JsonType::Integer};
    node.scalar.emplace();
    node.scalar->minimum = NumberBound{
        .tag = BoundTag::Integer, .real = static_cast<double>(minimum), .integer = minimum, .data_reference = {}};
    node.shape = derive_shape(node);
    return node;
}

// Node 0 is the root; the helpers behind it are nodes 1 (integer), 2 (string), 3 (integer of at least 10).
CompiledNodeTable table_with(SchemaNode root) {
    CompiledNodeTable table;
    // The order of these pushes defines the node indices. The constants kInteger, kString and
    // kAtLeastTen below must change with it, and a node that a test appends later gets index 4.
    table.nodes.push_back(std::move(root));
    table.nodes.push_back(typed({JsonType::Integer}));
    table.nodes.push_back(typed({JsonType::String}));
    table.nodes.push_back(minimum_node(10));
    return table;
}
constexpr NodeIndex kInteger = 1;
constexpr NodeIndex kString = 2;
constexpr NodeIndex kAtLeastTen = 3;

CountLimit limit(int64_t value) { return CountLimit{.present = true, .limit = value}; }

// Passes no parent path, so reported paths start at the value itself, as in "[1]" or "n". With the
// default arguments the whole value is checked in full; options and focus only come in when a case
// names them.
std::optional<ValidationError> validate_root(CompiledNodeTable const& table, ValueNode const* value,
                                             uint32_t options = 0, ValueNode const* focus_value = nullptr,
                                             std::optional<std::string_view> focus_key = std::nullopt) {
    ValidationScope scope;
    scope.root = value;
    scope.options = options;
    scope.focus_value = focus_value;
    scope.focus_key = focus_key;
    return validate(table, table.root, value, nullptr, WalkGuard{}, scope);
}

// An empty message and kind 0 mean the value passes.
struct Expected {
    // The field order matters, because some tests fill this struct by position as message, kind,
    // path. An error about the container as a whole, such as a wrong count, keeps the path empty.
    std::string message;
    uint32_t kind = 0;
    std::string path{};
};

void expect_result(std::optional<ValidationError> const& error, Expected const& expected, std::string_view label) {
    // Both fields must be unset for a pass. A case that gives only a kind still expects an error,
    // one with an empty message.
    if (expected.message.empty() && expected.kind == 0) {
        EXPECT_FALSE(error.has_value()) << label << ": " << (error ? error->message : "");
        return;
    }
    // A failed assertion here leaves only this function, so the caller's loop goes on with its
    // next case. It also guards the dereferences below, which need an error to be present.
    ASSERT_TRUE(error.has_value()) << label;
    EXPECT_EQ(error->message, expected.message) << label;
    EXPECT_EQ(error->kind, expected.kind) << label;
    EXPECT_EQ(error->path, expected.path) << label;
}

// Arrays use this one text for both markers: the cases below expect it for a Property marker on
// the items and for a Function marker on the additional items. Object members have a separate text
// for each marker.
constexpr std::string_view kItemsText =
    "The items of this array cannot be read or written implicitly. They must be accessed directly.";

TEST(SchemaContainers, array_keywords_and_their_messages) {
    ArrayRules counts;
    // Both limits are inclusive. With 5 and 6, three items fail the lower one, seven fail the
    // upper one, and exactly five pass.
    counts.min_items = limit(5);
    counts.max_items = limit(6);
    ArrayRules every;
    every.items = kInteger;
    ArrayRules tuple;
    tuple.items_is_tuple = true;
    tuple.tuple_items = {kInteger, kString};
    // Positions 0 and 1 have their own nodes, and this rule covers what follows them. With false,
    // the item at index 2 is refused and the message is that item's own text, "true" in the case
    // below.
    tuple.additional_items = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = false};
    // Copies the tuple and swaps only the rule for the rest. In [1,"x",12,4] the first two items
    // meet their own nodes, 12 passes the minimum of ten, and 4 fails at index 3.
    ArrayRules tuple_rest = tuple;
    tuple_rest.additional_items = AdditionalRule{.kind = AdditionalKind::Schema, .node = kAtLeastTen};
    ArrayRules tuple_open = tuple;
    tuple_open.additional_items = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = true};
    // A marker reports the array and not an item, so the path stays empty. It fires only when an
    // item falls under it: an empty vector passes here, and hidden_rest passes while the value has
    // no more than its two tuple entries.
    ArrayRules hidden = every;
    hidden.items_marker = ImplicitMarker::Property;
    ArrayRules hidden_rest = tuple_rest;
    hidden_rest.additional_items_marker = ImplicitMarker::Function;
    ArrayRules contains;
    // Each listed node needs some item that matches it, and these may be different items. In
    // ["a",1,11] the text meets kString and 11 meets kAtLeastTen; in ["a",1] nothing reaches ten,
    // so the check fails. An empty array fails as well, and the shallow option does not turn this
    // check off.
    contains.contains = {kString, kAtLeastTen};

    struct Case {
        std::string_view label;
        // A reference to one of the rule blocks above, which must stay alive until the loop has
        // run. The loop copies the block into a new node for each case.
        ArrayRules const& rules;
        std::string_view value;
        uint32_t options = 0;
        Expected expected;
    };
    Case const cases[] = {
        {.label = "too few",
         .rules = counts,
         .value = "[1,2,3]",
         .expected = {.message = "Expected 5, got 3", .kind = kErrorKindRangeMismatch}},
        {.label = "too few but skipped",
         .rules = counts,
         .value = "[1,2,3]",
         .options = kValidateSkipMinItems,
         .expected = {}},
        {.label = "too many",
         .rules = counts,
         .value = "[1,2,3,4,5,6,7]",
         .expected = {.message = "Expected 6, got 7", .kind = kErrorKindRangeMismatch}},
        {.label = "counts hold", .rules = counts, .value = "[1,2,3,4,5]", .expected = {}},
        {.label = "every item checked",
         .rules = every,
         .value = "[1,\"x\"]",
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch, .path = "[1]"}},
        {.label = "shallow skips items",
         .rules = every,
         .value = "[1,\"x\"]",
         .options = kValidateShallow,
         .expected = {}},
        {.label = "tuple entries",
         .rules = tuple,
         .value = "[\"x\"]",
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch, .path = "[0]"}},
        {.label = "tuple without extra", .rules = tuple, .value = "[1,\"x\"]", .expected = {}},
        {.label = "extra item refused",
         .rules = tuple,
         .value = "[1,\"x\",true]",
         .expected = {.message = "true", .kind = kErrorKindRangeMismatch, .path = "[2]"}},
        {.label = "extra items allowed", .rules = tuple_open, .value = "[1,\"x\",true,4]", .expected = {}},
        {.label = "extra items by schema",
         .rules = tuple_rest,
         .value = "[1,\"x\",12,4]",
         .expected = {.message = "4>=10", .kind = kErrorKindRangeMismatch, .path = "[3]"}},
        {.label = "items marker",
         .rules = hidden,
         .value = "[1]",
         .expected = {.message = std::string(kItemsText), .kind = kErrorKindUnexpectedField}},
        {.label = "items marker, empty vector", .rules = hidden, .value = "[]", .expected = {}},
        {.label = "additional marker",
         .rules = hidden_rest,
         .value = "[1,\"x\",12]",
         .expected = {.message = std::string(kItemsText), .kind = kErrorKindUnexpectedField}},
        {.label = "additional marker, tuple only", .rules = hidden_rest, .value = "[1,\"x\"]", .expected = {}},
        {.label = "contains by different items", .rules = contains, .value = "[\"a\",1,11]", .expected = {}},
        {.label = "contains missing one",
         .rules = contains,
         .value = "[\"a\",1]",
         .expected = {.message = "no array item matched 'contains'", .kind = kErrorKindRangeMismatch}},
        {.label = "contains on empty",
         .rules = contains,
         .value = "[]",
         .expected = {.message = "no array item matched 'contains'", .kind = kErrorKindRangeMismatch}},
        {.label = "contains also when shallow",
         .rules = contains,
         .value = "[1]",
         .options = kValidateShallow,
         .expected = {.message = "no array item matched 'contains'", .kind = kErrorKindRangeMismatch}},
    };
    for (Case const& c : cases) {
        CompiledNodeTable const table = table_with(array_node(c.rules));
        OwnedNode const value = parse(c.value);
        expect_result(validate_root(table, value.get(), c.options), c.expected, c.label);
    }
}

TEST(SchemaContainers, array_errors_carry_the_nested_path) {
    ArrayRules rules;
    rules.items = kAtLeastTen;
    CompiledNodeTable const table = table_with(array_node(rules));
    OwnedNode const value = parse("[10,11,3]");
    // The walk is given a starting path here, so the item index is added to it: the third item, 3,
    // is reported at "list[2]". The validator gets a pointer to this object, which therefore has
    // to outlive the call. The first item, 10, equals the minimum and passes.
    ValuePath const top = ValuePath::member(nullptr, "list");
    ValidationScope scope;
    scope.root = value.get();
    std::optional<ValidationError> const error = validate(table, 0, value.get(), &top, WalkGuard{}, scope);
    expect_result(error, {"3>=10", kErrorKindRangeMismatch, "list[2]"}, "nested");
}

// Sets the number directly instead of parsing text, so the test decides the stored type and does
// not depend on which type the JSON reader picks for a given number.
OwnedNode int64_of(int64_t v) {
    OwnedNode n;
    Detail::value_set_int64(n.get(), v);
    return n;
}

OwnedNode double_of(double v) {
    OwnedNode n;
    Detail::value_set_double(n.get(), v);
    return n;
}

// No item schema or count is set, so for an array value a duplicate is the only thing left to
// report.
std::optional<ValidationError> unique_check(ValueNode const* value) {
    ArrayRules rules;
    rules.unique_items = true;
    CompiledNodeTable const table = table_with(array_node(rules));
    return validate_root(table, value);
}

// Among several equal pairs, the one whose earlier item comes first wins, and its later item is
// reported. In [5,6,6,5] the sixes at 1 and 2 close first, but the fives at 0 and 3 start earlier,
// so the answer is 5. Numbers compare by value across types, while the text "1" is not equal to
// the number 1.
TEST(SchemaContainers, unique_items_reports_the_later_item_of_the_first_pair) {
    struct Case {
        std::string_view label;
        std::string_view value;
        std::string_view duplicate;  // empty when unique
    };
    std::string long_reordered = "[";
    // The first pair by the earlier item is (10, 90); the pair (50, 60) closes first but starts later.
    for (int i = 0; i < 100; ++i) {
        // The other items run from 1000 to 1099 and never repeat, so 10 at positions 10 and 90 and
        // 7 at positions 50 and 60 are the only equal pairs.
        int item = 1000 + i;
        if (i == 90) item = 10;
        if (i == 10) item = 10;
        if (i == 50 || i == 60) item = 7;
        // The ".0" makes the item at position 90 a double. The message then shows which item of
        // the pair was reported: "10.0" for the later one, where the earlier one would print as
        // "10".
        long_reordered += (i == 0 ? "" : ",") + std::to_string(item) + (i == 90 ? ".0" : "");
    }
    long_reordered += "]";
    std::string long_unique = "[";
    for (int i = 0; i < 500; ++i) long_unique += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\"";
    long_unique += "]";
    std::string long_objects = "[";
    // The objects share the member "b" and differ only in "a", so telling them apart takes a
    // comparison of members. Each one ends with a comma, which the closing "{}" relies on to give
    // valid JSON.
    for (int i = 0; i < 40; ++i) long_objects += "{\"a\":" + std::to_string(i) + ",\"b\":[1]},";
    long_objects += "{}]";

    Case const cases[] = {
        {.label = "numbers across types", .value = "[1,2.0,3,2]", .duplicate = "2"},
        {.label = "no duplicate", .value = "[1,2,3,\"1\"]", .duplicate = ""},
        {.label = "the earlier item decides", .value = "[5,6,6,5]", .duplicate = "5"},
        {.label = "objects compare by members",
         .value = "[{\"a\":1},{\"a\":2},{\"a\":1.0}]",
         .duplicate = "{\"a\":1.0}"},
        {.label = "long vector keeps the order", .value = long_reordered, .duplicate = "10.0"},
        {.label = "long vector of texts", .value = long_unique, .duplicate = ""},
        {.label = "long vector of objects", .value = long_objects, .duplicate = ""},
    };
    for (Case const& c : cases) {
        OwnedNode const value = parse(c.value);
        std::optional<ValidationError> const error = unique_check(value.get());
        if (c.duplicate.empty()) {
            EXPECT_FALSE(error.has_value()) << c.label;
            continue;
        }
        // This assertion stands in the test body itself, so a failure ends the whole test and not
        // just the current case.
        ASSERT_TRUE(error.has_value()) << c.label;
        OwnedNode const duplicate = parse(c.duplicate);
        // The expected text is printed by value_text from a parsed value, so the test does not
        // depend on how a number or an object is formatted.
        EXPECT_EQ(error->message, value_text(duplicate.get())) << c.label;
        EXPECT_EQ(error->kind, kErrorKindNotUnique) << c.label;
        EXPECT_EQ(error->path, "") << c.label;
    }
}

// Equality is not transitive here. With big at 9007199254740992, big + 1 has no exact double and
// rounds to big, so both integers can equal the double without equalling each other. A lookup that
// groups equal values must still report the same item as find_duplicate, whatever the order of the
// three.
TEST(SchemaContainers, hashed_unique_items_agrees_with_the_pairwise_scan) {
    // Large integers that one double stands for: the Int64s differ from each other but both equal the
    // Double, and the zeros of both signs equal each other and the Int 0.
    int64_t const big = int64_t{1} << 53;
    // The numbers select the cases of the switch below, in the order the items appear in the
    // vector. The layout {0, 3} has no equal pair, and {2, 4, 1} puts an unrelated zero between
    // the two equal items.
    std::vector<std::vector<int>> const layouts = {
        {0, 1, 2}, {1, 0, 2}, {2, 1, 0}, {3, 4}, {4, 3}, {0, 3}, {2, 4, 1},
    };
    for (std::size_t l = 0; l < layouts.size(); ++l) {
        std::vector<OwnedNode> items;
        // The fillers are distinct texts, so they equal neither each other nor the inserted
        // numbers. They bring the vector to 42 or 43 items.
        for (int i = 0; i < 40; ++i) items.push_back(parse("\"filler" + std::to_string(i) + "\""));
        std::size_t position = 5;
        for (int which : layouts[l]) {
            OwnedNode item;
            switch (which) {
            case 0: item = int64_of(big + 1); break;
            case 1: item = double_of(static_cast<double>(big)); break;
            case 2: item = int64_of(big); break;
            case 3: item = double_of(-0.0); break;
            default: item = parse("0"); break;
            }
            // Items go in at 5, 14 and 23. Since the position only grows, a later insert never
            // moves an earlier one, and the order in the layout is the order in the vector.
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
            position += 9;
        }
        OwnedNode const vector = vector_of(std::move(items));
        // The pairwise scan gives the reference answer, null when all items differ. Its result is
        // used only while the vector is still alive.
        ValueNode const* expected = find_duplicate(vector.get());
        std::optional<ValidationError> const error = unique_check(vector.get());
        ASSERT_EQ(error.has_value(), expected != nullptr) << "layout " << l;
        if (expected != nullptr) {
            EXPECT_EQ(error->message, value_text(expected)) << "layout " << l;
        }
    }

    std::vector<OwnedNode> many;
    for (int i = 0; i < 100000; ++i) many.push_back(parse(std::to_string(i)));
    // Equals the integer 99999 just before it, so the only pair lies at the very end of 100001
    // items. A pairwise scan would need about five billion comparisons to reach it, so the
    // expected text is built directly below and not taken from find_duplicate.
    many.push_back(double_of(99999.0));
    OwnedNode const large = vector_of(std::move(many));
    std::optional<ValidationError> const error = unique_check(large.get());
    ASSERT_TRUE(error.has_value());
    OwnedNode const later = double_of(99999.0);
    EXPECT_EQ(error->message, value_text(later.get()));
}

constexpr std::string_view kPropertyText =
    "Property 'p' cannot be read or written implicitly via the parent object. It must be accessed directly.";
constexpr std::string_view kFunctionText =
    "Function 'p' cannot be called implicitly via the parent object. It must be accessed directly.";

TEST(SchemaContainers, object_keywords_and_their_messages) {
    ObjectRules required;
    // The order of this list decides which name is reported. The value {"c":1} lacks both names,
    // and the error names 'b' because it is listed first.
    required.required = {"b", "a"};
    ObjectRules counts;
    counts.min_properties = limit(2);
    counts.max_properties = limit(3);
    ObjectRules depends;
    // When "a" is present, "b" and "c" must be present too, so {"a":1,"b":1} fails on 'c'. Without
    // "a" the rule does nothing.
    depends.dependencies.push_back(DependencyRule{"a", {"b", "c"}, std::nullopt});
    // This rule names a node instead of members. When "d" is present the whole object is checked
    // against that node, which is why the error says the struct should be a string and has an
    // empty path.
    depends.dependencies.push_back(DependencyRule{"d", {}, kString});
    ObjectRules closed;
    // Rules add up for one member. "n" is listed here and also matches "^n", so 5 passes as an
    // integer and then fails the minimum of ten. "nx" meets only the pattern, "s_a" meets "^s_",
    // and "z" meets nothing and falls to the additional rule.
    closed.properties = {PropertyRule{"n", kInteger, ImplicitMarker::Free}};
    closed.pattern_properties.push_back(PatternRule{Regex::compile("^n"), kAtLeastTen});
    closed.pattern_properties.push_back(PatternRule{Regex::compile("^s_"), kString});
    closed.additional_properties = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = false};
    ObjectRules open = closed;
    open.additional_properties = AdditionalRule{.kind = AdditionalKind::Schema, .node = kInteger};
    ObjectRules hidden;
    hidden.properties = {PropertyRule{"p", kInteger, ImplicitMarker::Property}};
    ObjectRules function = hidden;
    function.properties.front().marker = ImplicitMarker::Function;
    ObjectRules names;
    // Each member name is checked as a string value. This node wants an integer, so the name "ab"
    // fails on its type, and the path stays empty because the error concerns the name and not the
    // member's value.
    names.property_names = kAtLeastTen;
    // Combines a check that the shallow option keeps with two that it drops. {"a":"x","b":1,"z":1}
    // has a wrong type and unlisted members yet passes, while {"a":"x"} still fails because 'b' is
    // required.
    ObjectRules shallow = required;
    shallow.properties = {PropertyRule{"a", kInteger, ImplicitMarker::Free}};
    shallow.additional_properties = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = false};

    struct Case {
        std::string_view label;
        ObjectRules const& rules;
        std::string_view value;
        uint32_t options = 0;
        Expected expected;
    };
    Case const cases[] = {
        {.label = "first missing name",
         .rules = required,
         .value = "{\"c\":1}",
         .expected = {.message = "missing required field 'b'", .kind = kErrorKindRequiredField}},
        {.label = "required skipped",
         .rules = required,
         .value = "{\"c\":1}",
         .options = kValidateSkipRequired,
         .expected = {}},
        {.label = "too few members",
         .rules = counts,
         .value = "{\"a\":1}",
         .expected = {.message = "Expected 2, got 1", .kind = kErrorKindRangeMismatch}},
        {.label = "too many members",
         .rules = counts,
         .value = "{\"a\":1,\"b\":1,\"c\":1,\"d\":1}",
         .expected = {.message = "Expected 3, got 4", .kind = kErrorKindRangeMismatch}},
        {.label = "dependency names",
         .rules = depends,
         .value = "{\"a\":1,\"b\":1}",
         .expected = {.message = "dependency 'c' missing", .kind = kErrorKindRequiredField}},
        {.label = "dependency without key", .rules = depends, .value = "{\"b\":1}", .expected = {}},
        {.label = "dependency schema",
         .rules = depends,
         .value = "{\"d\":1}",
         .expected = {.message = "Expected string, got struct", .kind = kErrorKindTypeMismatch}},
        {.label = "property and pattern both apply",
         .rules = closed,
         .value = "{\"n\":5}",
         .expected = {.message = "5>=10", .kind = kErrorKindRangeMismatch, .path = "n"}},
        {.label = "property type first",
         .rules = closed,
         .value = "{\"n\":\"x\"}",
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch, .path = "n"}},
        {.label = "pattern alone",
         .rules = closed,
         .value = "{\"n\":12,\"nx\":3}",
         .expected = {.message = "3>=10", .kind = kErrorKindRangeMismatch, .path = "nx"}},
        {.label = "unexpected member",
         .rules = closed,
         .value = "{\"n\":12,\"s_a\":\"t\",\"z\":1}",
         .expected = {.message = "unexpected field 'z'", .kind = kErrorKindUnexpectedField, .path = "z"}},
        {.label = "additional by schema",
         .rules = open,
         .value = "{\"z\":\"x\"}",
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch, .path = "z"}},
        {.label = "additional by schema passes", .rules = open, .value = "{\"n\":12,\"z\":1}", .expected = {}},
        {.label = "property marker",
         .rules = hidden,
         .value = "{\"p\":1}",
         .expected = {.message = std::string(kPropertyText), .kind = kErrorKindUnexpectedField}},
        {.label = "function marker",
         .rules = function,
         .value = "{\"p\":1}",
         .expected = {.message = std::string(kFunctionText), .kind = kErrorKindUnexpectedField}},
        {.label = "marker without member", .rules = hidden, .value = "{\"q\":1}", .expected = {}},
        {.label = "property names as strings",
         .rules = names,
         .value = "{\"ab\":1}",
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch}},
        {.label = "shallow stops after counts",
         .rules = shallow,
         .value = "{\"a\":\"x\",\"b\":1,\"z\":1}",
         .options = kValidateShallow,
         .expected = {}},
        {.label = "shallow keeps required",
         .rules = shallow,
         .value = "{\"a\":\"x\"}",
         .options = kValidateShallow,
         .expected = {.message = "missing required field 'b'", .kind = kErrorKindRequiredField}},
    };
    for (Case const& c : cases) {
        CompiledNodeTable const table = table_with(object_node(c.rules));
        OwnedNode const value = parse(c.value);
        expect_result(validate_root(table, value.get(), c.options), c.expected, c.label);
    }
}

// Small objects are searched for required names by a scan, larger ones by the sorted lookup; both take a
// name as the lookup does (a trailing NUL dropped) and find only exact names.
TEST(SchemaContainers, required_names_in_small_and_large_objects) {
    ObjectRules rules;
    // The explicit length of 2 keeps the NUL in the name; built from the plain literal, the string
    // would end before it. The lookup drops the trailing NUL, so a member "k" satisfies this name.
    rules.required = {"ab", std::string("k\0", 2)};
    CompiledNodeTable const table = table_with(object_node(rules));
    // Adds eight members to the two under test. The same names are then looked up in objects of
    // two and of ten members, which covers both ways of searching.
    std::string const large_rest = R"("c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1)";
    struct Case {
        std::string value;
        std::string missing;  // empty when the value passes
    };
    Case const cases[] = {
        {R"({"ab":1,"k":2})", ""},
        {R"({"a":1,"k":2})", "ab"},
        {R"({"abc":1,"k":2})", "ab"},
        {R"({"ab":1,"K":2})", std::string("k\0", 2)},
        {R"({"ab":1,"k":2,)" + large_rest + "}", ""},
        {R"({"a":1,"k":2,)" + large_rest + "}", "ab"},
        {R"({"ab":1,"kk":2,)" + large_rest + "}", std::string("k\0", 2)},
    };
    for (Case const& c : cases) {
        OwnedNode const value = parse(c.value);
        Expected expected;
        if (!c.missing.empty()) {
            // The error quotes the required name as the rule holds it, trailing NUL included,
            // after the same UTF-8 conversion that is applied here.
            expected = {.message = "missing required field '" + utf8_with_replacement(c.missing) + "'",
                        .kind = kErrorKindRequiredField};
        }
        expect_result(validate_root(table, value.get()), expected, c.value);
    }
}

TEST(SchemaContainers, focus_narrows_the_member_checks) {
    ObjectRules rules;
    rules.properties = {PropertyRule{"a", kInteger, ImplicitMarker::Free}};
    rules.additional_properties = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = false};
    rules.required = {"a"};
    CompiledNodeTable const table = table_with(object_node(rules));
    // Both members break a rule: "a" has the wrong type and "b" is not allowed. Which one is
    // reported shows which members were looked at; without a focus it is "a".
    OwnedNode const value = parse("{\"a\":\"x\",\"b\":5}");
    // A separate node, not the one inside the value, so a member is picked by being equal to the
    // focus and not by its address. With a key given as well, the name must match too: key "a"
    // finds "x" there instead of 5, nothing is checked, and the value passes.
    OwnedNode const five = parse("5");
    OwnedNode const six = parse("6");

    struct Case {
        std::string_view label;
        ValueNode const* focus;
        std::optional<std::string_view> key;
        Expected expected;
    };
    Case const cases[] = {
        {.label = "value and key",
         .focus = five.get(),
         .key = "b",
         .expected = {.message = "unexpected field 'b'", .kind = kErrorKindUnexpectedField, .path = "b"}},
        {.label = "value only",
         .focus = five.get(),
         .key = std::nullopt,
         .expected = {.message = "unexpected field 'b'", .kind = kErrorKindUnexpectedField, .path = "b"}},
        {.label = "other key", .focus = five.get(), .key = "a", .expected = {}},
        {.label = "no member equals", .focus = six.get(), .key = "b", .expected = {}},
        {.label = "no focus",
         .focus = nullptr,
         .key = std::nullopt,
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch, .path = "a"}},
        {.label = "key alone has no effect",
         .focus = nullptr,
         .key = "b",
         .expected = {.message = "Expected int, got string", .kind = kErrorKindTypeMismatch, .path = "a"}},
    };
    for (Case const& c : cases)
        expect_result(validate_root(table, value.get(), 0, c.focus, c.key), c.expected, c.label);

    // Counts and required names ignore the focus.
    OwnedNode const missing = parse("{\"b\":5}");
    // Member "b" equals the focus and would be refused too, so this result also shows that
    // required names are checked before the members.
    expect_result(validate_root(table, missing.get(), 0, five.get(), "b"),
                  {"missing required field 'a'", kErrorKindRequiredField, ""}, "required under focus");
}

// The combinator fields of a logic block, copyable so that a table of cases can hold them.
struct Combinators {
    // The tests fill this struct by position, with an empty pair of braces for each part that is
    // not used, so the field order must stay as it is.
    std::vector<NodeIndex> all_of;
    std::vector<NodeIndex> any_of;
    std::vector<NodeIndex> one_of;
    // Absence needs an empty optional and not 0, because 0 is a valid index: the root node.
    std::optional<NodeIndex> not_node;
    std::optional<ConditionalRule> conditional;
};

SchemaNode combinator_node(Combinators const& combinators) {
    LogicRules rules;
    rules.all_of_nodes = combinators.all_of;
    rules.any_of_nodes = combinators.any_of;
    rules.one_of_nodes = combinators.one_of;
    rules.not_node = combinators.not_node;
    rules.conditional = combinators.conditional;
    return logic_node(std::move(rules));
}

TEST(SchemaContainers, combinators_and_their_messages) {
    // For 3 the integer branch passes and the second branch gives the error, which allOf hands on
    // unchanged.
    Combinators const all_of{{kInteger, kAtLeastTen}, {}, {}, {}, {}};
    Combinators const any_of{{}, {kString, kAtLeastTen}, {}, {}, {}};
    // An integer below ten meets one branch and 12 meets both, so the same rule serves for the
    // passing case and for the count of two.
    Combinators const one_of{{}, {}, {kInteger, kAtLeastTen}, {}, {}};
    // The string branch stands last on purpose for the message: with no match, only the last
    // branch's error is quoted, so for 3 the text is "Expected string, got int" and not "3>=10".
    Combinators const one_of_text{{}, {}, {kAtLeastTen, kString}, {}, {}};
    Combinators const not_rule{{}, {}, {}, kString, {}};
    Combinators const if_only{{}, {}, {}, {}, ConditionalRule{kInteger, std::nullopt, std::nullopt}};
    // The first node only chooses a branch, and its own failure is not reported. 3 is an integer
    // and goes on to the minimum of ten; true is not, so it is held against the string node and
    // fails there.
    Combinators const if_then_else{{}, {}, {}, {}, ConditionalRule{kInteger, kAtLeastTen, kString}};

    struct Case {
        std::string_view label;
        Combinators const& rules;
        std::string_view value;
        Expected expected;
    };
    Case const cases[] = {
        {.label = "allOf passes", .rules = all_of, .value = "12", .expected = {}},
        {.label = "allOf first error",
         .rules = all_of,
         .value = "3",
         .expected = {.message = "3>=10", .kind = kErrorKindRangeMismatch}},
        {.label = "anyOf one branch", .rules = any_of, .value = "\"x\"", .expected = {}},
        {.label = "anyOf none",
         .rules = any_of,
         .value = "3",
         .expected = {.message = "value did not match any anyOf branch", .kind = kErrorKindNoMatch}},
        {.label = "oneOf exactly one", .rules = one_of, .value = "3", .expected = {}},
        {.label = "oneOf two",
         .rules = one_of,
         .value = "12",
         .expected = {.message = "value matched 2 oneOf branches (expected exactly 1)",
                      .kind = kErrorKindMultipleMatches}},
        {.label = "oneOf none",
         .rules = one_of_text,
         .value = "3",
         .expected = {.message = "value matched no oneOf branch, last: Expected string, got int",
                      .kind = kErrorKindNoMatch}},
        {.label = "not matched",
         .rules = not_rule,
         .value = "\"x\"",
         .expected = {.message = "value matched a 'not' schema", .kind = kErrorKindInvalidSchema}},
        {.label = "not unmatched", .rules = not_rule, .value = "1", .expected = {}},
        {.label = "if without then", .rules = if_only, .value = "3", .expected = {}},
        {.label = "then applies",
         .rules = if_then_else,
         .value = "3",
         .expected = {.message = "3>=10", .kind = kErrorKindRangeMismatch}},
        {.label = "else applies",
         .rules = if_then_else,
         .value = "true",
         .expected = {.message = "Expected string, got bool", .kind = kErrorKindTypeMismatch}},
        {.label = "else passes", .rules = if_then_else, .value = "\"x\"", .expected = {}},
    };
    for (Case const& c : cases) {
        CompiledNodeTable const table = table_with(combinator_node(c.rules));
        OwnedNode const value = parse(c.value);
        expect_result(validate_root(table, value.get()), c.expected, c.label);
    }
}

TEST(SchemaContainers, one_of_without_a_message_counts_zero) {
    // A branch that fails with an empty message leaves nothing to quote.
    CompiledNodeTable table = table_with(SchemaNode{});
    // Branch 4 does not exist yet. table_with made nodes 0 to 3, so the push_back below gives the
    // new node exactly this index, and it has to happen before validation.
    table.nodes.front() = combinator_node({{}, {}, {4}, {}, {}});
    ArrayRules extra;
    // A tuple with no entries puts every item under the additional rule, starting at index 0. Such
    // an item is refused with its own text as the message.
    extra.items_is_tuple = true;
    extra.additional_items = AdditionalRule{.kind = AdditionalKind::Boolean, .boolean = false};
    table.nodes.push_back(array_node(extra));
    OwnedNode const value = parse("[\"\"]");
    expect_result(validate_root(table, value.get()),
                  {"value matched 0 oneOf branches (expected exactly 1)", kErrorKindNoMatch, ""}, "empty message");
}

TEST(SchemaContainers, nesting_limit_through_the_walk) {
    // A vector of vectors whose items all use node 0; the innermost item is an integer.
    // Built by hand: the JSON reader refuses this many nested containers.
    auto nested = [](int depth) {
        OwnedNode value = parse("1");
        for (int i = 0; i < depth; ++i) {
            OwnedNode outer = parse("[]");
            // Puts the value built so far into a new vector, which then takes its place, so the
            // result grows from the inside out: nested(2) is [[1]].
            Detail::vector_push_moved(outer.get(), value.get());
            value = std::move(outer);
        }
        return value;
    };
    // The error at the limit is expected on the innermost item, so the path has one "[0]" for each
    // vector around it.
    auto inner_path = [](int depth) {
        std::string path;
        for (int i = 0; i < depth; ++i) path += "[0]";
        return path;
    };
    ArrayRules self;
    // The items use the node that holds this rule, so one node describes vectors of any depth.
    self.items = 0;
    // Built by hand because array_node would fix the type to Array, and the integer in the middle,
    // which is checked against this same node, would then fail on its type.
    SchemaNode full;
    full.array = self;
    full.shape = derive_shape(full);
    CompiledNodeTable const open = table_with(std::move(full));

    OwnedNode const fits = nested(128);
    EXPECT_FALSE(validate_root(open, fits.get()).has_value());
    // One level more than the passing value. The step into the integer inside the 129th vector is
    // the one refused.
    OwnedNode const too_deep = nested(129);
    expect_result(validate_root(open, too_deep.get()), {"value nesting too deep", kErrorKindRecursion, inner_path(129)},
                  "129 levels");

    // Below a container at the limit only scalar-only items are still checked.
    ASSERT_EQ(open.nodes[kInteger].shape, NodeShape::ScalarOnly);
    ArrayRules scalar_items;
    scalar_items.items = kInteger;
    OwnedNode const leaf = parse("[1]");
    OwnedNode const wrong_leaf = parse("[\"x\"]");
    ValidationScope scope;
    scope.root = leaf.get();
    // Starts the walk as if it were already at the limit, so a one-item vector is enough to test
    // the step beyond it.
    WalkGuard const at_limit{nullptr, kMaxValueNesting, 0};
    EXPECT_FALSE(check_array(scalar_items, open, leaf.get(), nullptr, at_limit, scope).has_value());
    expect_result(check_array(scalar_items, open, wrong_leaf.get(), nullptr, at_limit, scope),
                  {"Expected int, got string", kErrorKindTypeMismatch, "[0]"}, "scalar item at the limit");
    // The value is the same [1] that passed above. Only the item schema differs: node 0 can hold
    // arrays and is not scalar-only, so the item is refused for its depth even though it is a
    // plain integer.
    expect_result(check_array(self, open, leaf.get(), nullptr, at_limit, scope),
                  {"value nesting too deep", kErrorKindRecursion, "[0]"}, "full item at the limit");
}

}  // namespace
}  // namespace OrvixSrv::Schema
