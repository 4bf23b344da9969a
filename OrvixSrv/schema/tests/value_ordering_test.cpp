// Sorting read lists by an "orderBy" specifier: directions, several sort fields, elements without a field,
// the random order, the refused specifiers with their texts, and the position list that travels with the
// elements.

#include "values/value_ordering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/Views.h"

#include "json_values.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// Sorts the JSON list and answers it as JSON, or the failure text prefixed with "error: ".
std::string sorted(std::string_view list, std::string_view specifier) {
    // order_by works in place, so the helper sorts a value parsed from the text and keeps the text
    // for comparison.
    Value value = json_value(list);
    ResultPair const result = order_by(value, specifier);
    if (result.result() != ErrorValue::SUCCESS) {
        EXPECT_EQ(result.result(), ErrorValue::PAGING) << specifier;
        // The original is parsed and written again before comparing, so differences in spacing or
        // number format between the test text and the output do not matter.
        EXPECT_EQ(json_text(value), json_text(json_value(list))) << "a failed sort changed the value: " << specifier;
        // With the prefix a table can hold sorted lists and refusals in the same column.
        return std::string("error: ") + result.text();
    }
    return json_text(value);
}

// For plain elements there is no field to name, so the whole part is searched for "desc" in any
// letter case, even between other words. A part without it sorts ascending.
TEST(OrderByAtomic, direction_is_descending_when_the_part_contains_desc) {
    struct Case {
        char const* specifier;
        char const* expected;
    };
    Case const cases[] = {
        {"DESC", "[3,2,1]"}, {"desc", "[3,2,1]"},  {"value desc", "[3,2,1]"}, {"x DeSc y", "[3,2,1]"},
        {"ASC", "[1,2,3]"},  {"value", "[1,2,3]"}, {"x,DESC", "[3,2,1]"},  // no ", ": one part, so no refusal of several parts
    };
    for (auto const& c : cases) EXPECT_EQ(sorted("[3,1,2]", c.specifier), c.expected) << c.specifier;

    EXPECT_EQ(sorted(R"(["b","c","a"])", "DESC"), R"(["c","b","a"])");
}

// The expected list shows the grouping: a=1 comes first with b going 2, 1, then a=2 with b going
// 3, 1. The element with b=9 has no a and follows all that do.
TEST(OrderByStructured, later_fields_order_elements_equal_in_earlier_ones) {
    EXPECT_EQ(sorted(R"([{"a":2,"b":1},{"a":1,"b":1},{"b":9},{"a":2,"b":3},{"a":1,"b":2}])", "a, b DESC"),
              R"([{"a":1,"b":2},{"a":1,"b":1},{"a":2,"b":3},{"a":2,"b":1},{"b":9}])");
    // A direction belongs to its own field: DESC on a leaves b ascending within each group.
    EXPECT_EQ(sorted(R"([{"a":2,"b":1},{"a":1,"b":1},{"a":2,"b":3},{"a":1,"b":2}])", "a DESC, b"),
              R"([{"a":2,"b":1},{"a":2,"b":3},{"a":1,"b":1},{"a":1,"b":2}])");
}

TEST(OrderByStructured, elements_without_the_field_go_last_in_both_directions) {
    // Two elements lack a and three have it, which separates the rule for missing fields from the
    // ordinary comparison.
    char const* const list = R"([{"k":0,"x":1},{"a":1},{"k":1,"x":2},{"a":3},{"a":2}])";
    // The second field orders the elements that lack the first one, so the whole result is determined.
    EXPECT_EQ(sorted(list, "a, k"), R"([{"a":1},{"a":2},{"a":3},{"k":0,"x":1},{"k":1,"x":2}])");
    // Descending reverses the values that are present and does not bring the missing ones to the
    // front.
    EXPECT_EQ(sorted(list, "a DESC, k"), R"([{"a":3},{"a":2},{"a":1},{"k":0,"x":1},{"k":1,"x":2}])");
    // The elements without a tie on it, so k decides between them, and its DESC turns just that
    // pair round.
    EXPECT_EQ(sorted(list, "a DESC, k DESC"), R"([{"a":3},{"a":2},{"a":1},{"k":1,"x":2},{"k":0,"x":1}])");
}

// A part is split at single spaces: the first word is the path, the second the direction, and the
// rest is dropped. This differs from plain elements, where "desc" counts anywhere, so "a ASC DESC"
// is ascending here.
TEST(OrderByStructured, direction_comes_from_the_second_word_only) {
    char const* const list = R"([{"a":1},{"a":3},{"a":2}])";
    struct Case {
        char const* specifier;
        char const* expected;
    };
    Case const cases[] = {
        {"a", R"([{"a":1},{"a":2},{"a":3}])"},
        {"a ASC", R"([{"a":1},{"a":2},{"a":3}])"},
        {"a desc", R"([{"a":3},{"a":2},{"a":1}])"},
        {"a DESC ignored words", R"([{"a":3},{"a":2},{"a":1}])"},
        // Two spaces: the second word is empty and the third is ignored.
        {"a  DESC", R"([{"a":1},{"a":2},{"a":3}])"},
        {"a ASC DESC", R"([{"a":1},{"a":2},{"a":3}])"},
    };
    for (auto const& c : cases) EXPECT_EQ(sorted(list, c.specifier), c.expected) << c.specifier;
}

// Parts are separated by a comma and a space together. Without the space the text is one path, and
// every element is treated as lacking that field.
TEST(OrderByStructured, a_comma_without_space_is_one_field_found_nowhere) {
    // Sorting by "a" would swap the two; the path "a,b" ties every element instead.
    EXPECT_EQ(sorted(R"([{"a":2,"b":1},{"a":1,"b":2}])", "a,b"), R"([{"a":2,"b":1},{"a":1,"b":2}])");
}

TEST(OrderByStructured, fields_are_filter_paths_into_members_and_records) {
    // The path steps through member p and list q to position 1, so 2 and 1 are compared. The
    // entries at position 0 are equal and could not explain the swap.
    EXPECT_EQ(sorted(R"([{"p":{"q":[0,2]}},{"p":{"q":[0,1]}}])", "p::q[1]"),
              R"([{"p":{"q":[0,1]}},{"p":{"q":[0,2]}}])");

    // Events answer their own name and the members of the message they carry.
    struct Raised {
        char const* name;
        Severity severity;
    };
    // The events are added in the order b, c, a, which is sorted neither by name nor by severity.
    Value events;
    events.set_type(ValueType::Vector);
    for (Raised const raised :
         {Raised{"b", Severity::Warning}, Raised{"c", Severity::Info}, Raised{"a", Severity::Error}}) {
        Value message;
        // The type has to be set before the typed accessor is used, here as for the event and the
        // vector.
        message.set_type(ValueType::Message);
        // All messages share one name. If "name" were read from the message instead of the event,
        // the elements would tie and the sort by name could not produce abc.
        message.get_message().set_name("Level");
        message.get_message().set_severity(raised.severity);
        Value event;
        event.set_type(ValueType::Event);
        event.get_event().set_name(raised.name);
        // The finished message is moved into the event and must not be used afterwards.
        event.get_event().set_payload(std::move(message));
        events.get_vector() << std::move(event);
    }
    // The vector is captured by reference, so each call reads the order left by the latest sort.
    auto const names = [&events] {
        std::string text;
        for (uint64_t i = 0; i < events.size(); ++i) text += ConstValueRef(events)[i].get_event().name();
        return text;
    };
    ASSERT_EQ(order_by(events, "name").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(names(), "abc");
    // Error ranks above Warning and Warning above Info, which gives a, b, c. The sort by name left
    // the same order, so the ascending sort that follows, which has to reverse it, is the stronger
    // check.
    ASSERT_EQ(order_by(events, "severity DESC").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(names(), "abc");
    ASSERT_EQ(order_by(events, "severity").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(names(), "cba");
}

TEST(OrderBy, refused_specifiers_name_the_fault_and_leave_the_value) {
    struct Case {
        char const* list;
        char const* specifier;
        char const* expected;
    };
    // The rows also fix which refusal comes first. For plain elements several parts are refused
    // before anything else, so "RAND(), RAND()" and the trailing separator in "DESC, " get that
    // text. For structured ones RAND() is refused once there is a second part. In "a,  b" the
    // second part starts with a space, so its first word, the field, is empty.
    Case const cases[] = {
        {R"(["b","a"])", "a, b", "error: 'orderBy' specifier with multiple values invalid for type String"},
        {"[2,1]", "RAND(), RAND()", "error: 'orderBy' specifier with multiple values invalid for type Int"},
        {"[2,1]", "DESC, ", "error: 'orderBy' specifier with multiple values invalid for type Int"},
        {R"([{"a":2},{"a":1}])", "a, b RAND()", "error: RAND() is not supported."},
        {R"([{"a":2},{"a":1}])", "a, b xrand()y", "error: RAND() is not supported."},
        {R"([{"a":2},{"a":1}])", " a", "error: Invalid 'orderBy' specifier with an empty sort field."},
        {R"([{"a":2},{"a":1}])", "a, ", "error: Invalid 'orderBy' specifier with an empty sort field."},
        {R"([{"a":2},{"a":1}])", ", a", "error: Invalid 'orderBy' specifier with an empty sort field."},
        {R"([{"a":2},{"a":1}])", "a,  b", "error: Invalid 'orderBy' specifier with an empty sort field."},
        {R"([{"a":2},{"a":1}])", "a, , b", "error: Invalid 'orderBy' specifier with an empty sort field."},
        // A list that needs no sort is not looked at.
        {"[]", "a, b", "[]"},
    };
    // The helper also checks that a refused specifier left the list as it was.
    for (auto const& c : cases) EXPECT_EQ(sorted(c.list, c.specifier), c.expected) << c.specifier;
}

// The specifier "a" is valid by itself, so the type of the value is what causes the refusal.
TEST(OrderBy, only_vectors_are_sorted) {
    struct Case {
        ValueType type;
        char const* expected;
    };
    // A Null value is refused like the others and is not treated as an empty list.
    Case const cases[] = {
        {ValueType::Map, "'orderBy' specifier can only be applied to vectors. Got value of type Map"},
        {ValueType::Struct, "'orderBy' specifier can only be applied to vectors. Got value of type Struct"},
        {ValueType::Null, "'orderBy' specifier can only be applied to vectors. Got value of type Null"},
        {ValueType::Int, "'orderBy' specifier can only be applied to vectors. Got value of type Int"},
    };
    for (auto const& c : cases) {
        Value value;
        value.set_type(c.type);
        ResultPair const result = order_by(value, "a");
        EXPECT_EQ(result.result(), ErrorValue::PAGING);
        EXPECT_STREQ(result.text(), c.expected);
    }
}

TEST(OrderByPositions, the_position_list_follows_the_elements) {
    Value value = json_value(R"(["c","a","b"])");
    // The positions start at 10 so that they cannot be confused with the indexes 0 to 2.
    std::vector<uint64_t> positions{10, 11, 12};
    ASSERT_EQ(order_by(value, "ASC", &positions).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(value), R"(["a","b","c"])");
    // The list began as c=10, a=11, b=12. After sorting, a, b, c carry 11, 12, 10, so each
    // position has moved with its element.
    EXPECT_EQ(positions, (std::vector<uint64_t>{11, 12, 10}));

    value = json_value(R"([{"n":"c"},{"n":"a"},{"k":1},{"n":"b"}])");
    // The element without n had position 12 and goes last, taking 12 with it, while 10, 13, 11
    // follow c, b, a.
    positions = {10, 11, 12, 13};
    ASSERT_EQ(order_by(value, "n DESC", &positions).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(value), R"([{"n":"c"},{"n":"b"},{"n":"a"},{"k":1}])");
    EXPECT_EQ(positions, (std::vector<uint64_t>{10, 13, 11, 12}));
}

// Checks that the vector still holds 0..n-1 once each and that every position is 100 plus its element.
void expect_shuffled_in_step(ConstValueRef value, std::vector<uint64_t> const& positions, uint64_t count) {
    // The sizes are compared first with a stopping check, because the loop indexes both lists up
    // to count. Such a check leaves this helper, not the test that called it.
    ASSERT_EQ(value.size(), count);
    ASSERT_EQ(positions.size(), count);
    // With count slots, values below count and no value seen twice, every value must be present,
    // so no separate check for missing ones is needed.
    std::vector<bool> seen(count, false);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t const element = value[i].get_uint64();
        // Must come before the lookup in seen, which has no range check of its own.
        ASSERT_LT(element, count);
        EXPECT_FALSE(seen[element]) << element;
        seen[element] = true;
        // For example, element 7 must still have position 107 wherever the shuffle has put it.
        EXPECT_EQ(positions[i], 100 + element) << i;
    }
}

TEST(OrderByRandom, a_single_part_with_rand_shuffles_elements_and_positions_alike) {
    constexpr uint64_t kCount = 20;
    // Any letter case, anywhere in the part, for atomic and structured elements alike.
    for (char const* specifier : {"RAND()", "rand()", "a RAND()", "xRand()y"}) {
        for (bool structured : {false, true}) {
            // Collects over the attempts, and the loop ends as soon as one of them has changed the
            // order. Each attempt still checks that elements and positions agree.
            bool moved = false;
            // The chance that several shuffles of 20 elements all keep the order is negligible.
            for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
                Value value;
                value.set_type(ValueType::Vector);
                std::vector<uint64_t> positions;
                for (uint64_t i = 0; i < kCount; ++i) {
                    // The index is stored as an unsigned number because the checking helper reads
                    // it back as one.
                    Value element(static_cast<unsigned long long>(i));
                    if (structured) {
                        Value map;
                        map.set_type(ValueType::Map);
                        // The map has just the member "i", so the "a" in "a RAND()" names nothing
                        // that exists here and the shuffle must not depend on it.
                        map.get_object().insert_or_update("i", element);
                        element = std::move(map);
                    }
                    value.get_vector() << std::move(element);
                    // The offset of 100 keeps the positions distinct from the elements, so a
                    // mix-up of the two lists would show.
                    positions.push_back(100 + i);
                }
                ASSERT_EQ(order_by(value, specifier, &positions).result(), ErrorValue::SUCCESS) << specifier;

                // Unwraps the numbers from their maps so that one helper can check both kinds of
                // element.
                Value plain;
                plain.set_type(ValueType::Vector);
                for (uint64_t i = 0; i < kCount; ++i) {
                    plain.get_vector() << (structured ? ConstValueRef(value)[i]["i"] : ConstValueRef(value)[i]);
                }
                expect_shuffled_in_step(plain, positions, kCount);
                // Looking at the positions is enough, as the helper has just confirmed that they
                // agree with the elements.
                for (uint64_t i = 0; i < kCount; ++i) moved = moved || positions[i] != 100 + i;
            }
            EXPECT_TRUE(moved) << specifier << (structured ? " on maps" : " on numbers");
        }
    }
}

// The caller's reader replaces the usual field lookup, which lets the test fail at a chosen point.
// Nothing may have been rearranged by then, neither the elements nor the positions.
TEST(OrderByFailure, a_failing_field_read_ends_the_sort_and_leaves_value_and_positions) {
    char const* const list = R"([{"a":3},{"a":1},{"a":2}])";
    Value value = json_value(list);
    std::vector<uint64_t> positions{10, 11, 12};
    int reads = 0;
    OrderByFieldReader const failing = [&reads](ConstValueRef element,
                                                std::string const& path) -> std::optional<Value> {
        // Throws at the second read exactly, after one element has been read with success. The
        // counter is later set to 10, past this point, so the same reader then runs through.
        if (++reads == 2) throw std::runtime_error("no member 'a'");
        return Value(element[path]);
    };
    ResultPair const result = order_by(value, "a", &positions, failing);
    // The exception does not leave order_by: it becomes the same error code as a refused
    // specifier, with its text in parentheses at the end of the message.
    EXPECT_EQ(result.result(), ErrorValue::PAGING);
    EXPECT_STREQ(result.text(),
                 "A subsymbol used in the 'orderBy' specifier didn't exist for at least one element of the sequence "
                 "(no member 'a')");
    // The list text is already in the form that json_text writes, so it can be compared directly.
    EXPECT_EQ(json_text(value), list);
    EXPECT_EQ(positions, (std::vector<uint64_t>{10, 11, 12}));

    // The same reader without the failure sorts.
    reads = 10;
    // The sort works on the same value and positions that survived the failure, which also shows
    // that they are still usable.
    ASSERT_EQ(order_by(value, "a", &positions, failing).result(), ErrorValue::SUCCESS);
    EXPECT_EQ(json_text(value), R"([{"a":1},{"a":2},{"a":3}])");
    EXPECT_EQ(positions, (std::vector<uint64_t>{11, 12, 10}));
}

}  // namespace
}  // namespace OrvixSrv
