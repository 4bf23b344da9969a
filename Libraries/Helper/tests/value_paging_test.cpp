#include "Helper/value_paging.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/Views.h"

#include "json_values.h"
namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

TEST(LimitDepth, keeps_depth_levels_of_containers_below_the_children) {
    struct Case {
        char const* input;
        int32_t depth;
        char const* expected;
    };
    Case const cases[] = {
        {R"([{"a":1,"b":{"c":[1]}},{"d":[2,[3]]}])", 0, R"([{},{}])"},
        {R"([{"a":1,"b":{"c":[1]}},{"d":[2,[3]]}])", 1, R"([{"a":1,"b":{}},{"d":[]}])"},
        {R"([{"a":1,"b":{"c":[1]}},{"d":[2,[3]]}])", 2, R"([{"a":1,"b":{"c":[]}},{"d":[2,[]]}])"},
        {R"([{"a":1,"b":{"c":[1]}},{"d":[2,[3]]}])", 3, R"([{"a":1,"b":{"c":[1]}},{"d":[2,[3]]}])"},
        {R"({"x":[1,2],"y":"text","z":{"w":null}})", 0, R"({"x":[],"y":"text","z":{}})"},
        {R"([1,"two",null,true])", 0, R"([1,"two",null,true])"},
        {R"(7)", 0, R"(7)"},
        // A negative depth is the record's "no cut".
        {R"([{"a":[1]}])", -1, R"([{"a":[1]}])"},
    };
    for (auto const& c : cases) {
        Value value = json_value(c.input);
        EXPECT_EQ(limit_depth(value, c.depth).result(), ErrorValue::SUCCESS);
        EXPECT_EQ(json_text(value), c.expected) << c.input << " at depth " << c.depth;
    }
}

Value map_with_member() {
    Value map;
    map.set_type(ValueType::Map);
    map.get_object().insert_or_update("member", json_value("[1]"));
    return map;
}

TEST(LimitDepth, an_emptied_container_keeps_its_type) {
    Value value;
    value.set_type(ValueType::Vector);
    value.get_vector() << json_value(R"({"member":1})") << map_with_member();

    limit_depth(value, 0);
    ASSERT_EQ(value.size(), 2u);
    EXPECT_EQ(value[0ULL].type(), ValueType::Struct);
    EXPECT_EQ(value[0ULL].size(), 0u);
    EXPECT_EQ(value[1ULL].type(), ValueType::Map);
    EXPECT_EQ(value[1ULL].size(), 0u);
}

Value message_with(std::string_view parameters) {
    Value message;
    message.set_type(ValueType::Message);
    message.get_message().set_name("TankLevel");
    message.get_message().parameters() = ConstValueRef(json_value(parameters));
    return message;
}

TEST(LimitDepth, a_record_child_at_depth_zero_becomes_an_empty_struct) {
    Value alarm;
    alarm.set_type(ValueType::Alarm);
    alarm.get_alarm().parameters() = ConstValueRef(json_value(R"([1])"));
    Value event;
    event.set_type(ValueType::Event);
    event.get_event().set_payload(message_with(R"([1])"));

    Value list;
    list.set_type(ValueType::Vector);
    list.get_vector() << ConstValueRef(alarm);
    list.get_vector() << message_with(R"([1])");
    list.get_vector() << ConstValueRef(event);
    list.get_vector() << Value(5);

    limit_depth(list, 0);
    ASSERT_EQ(list.size(), 4u);
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].type(), ValueType::Struct) << i;
        EXPECT_EQ(list[i].size(), 0u) << i;
    }
    EXPECT_EQ(list[3ULL].get_int32(), 5);
}

TEST(LimitDepth, records_pass_the_cut_to_their_parameters_and_payload) {
    // Message: its parameters are its one child.
    Value message = message_with(R"([1,[2,[3]]])");
    limit_depth(message, 0);
    ASSERT_EQ(message.type(), ValueType::Message);
    EXPECT_STREQ(message.get_message().name(), "TankLevel");
    EXPECT_EQ(json_text(message.get_message().parameters()), "[]");

    message = message_with(R"([1,[2,[3]]])");
    limit_depth(message, 1);
    EXPECT_EQ(json_text(message.get_message().parameters()), "[1,[]]");

    Value alarm;
    alarm.set_type(ValueType::Alarm);
    alarm.get_alarm().parameters() = ConstValueRef(json_value(R"({"level":[1,{"x":2}]})"));
    limit_depth(alarm, 1);
    ASSERT_EQ(alarm.type(), ValueType::Alarm);
    EXPECT_EQ(json_text(alarm.get_alarm().parameters()), R"({"level":[]})");

    // Event: the payload is its child; a message payload is a record child.
    Value event;
    event.set_type(ValueType::Event);
    event.get_event().set_payload(message_with(R"([1,[2]])"));
    limit_depth(event, 0);
    ASSERT_EQ(event.type(), ValueType::Event);
    EXPECT_EQ(event.get_event().payload().type(), ValueType::Struct);
    EXPECT_EQ(event.get_event().payload().size(), 0u);

    event.get_event().set_payload(message_with(R"([1,[2]])"));
    limit_depth(event, 1);
    ASSERT_EQ(event.get_event().payload().type(), ValueType::Message);
    EXPECT_EQ(json_text(event.get_event().payload().get_message().parameters()), "[]");

    event.get_event().set_payload(map_with_member());
    limit_depth(event, 0);
    EXPECT_EQ(event.get_event().payload().type(), ValueType::Map);
    EXPECT_EQ(event.get_event().payload().size(), 0u);
}

TEST(PagingFromQuery, reads_numbers_and_keeps_texts) {
    std::map<std::string, std::string> const parameters{
        {"limit", "20"}, {"offset", "first"}, {"filter", "severity >= 2"}, {"other", "ignored"}};
    Value const record = paging_from_query(parameters);
    ASSERT_EQ(record.type(), ValueType::Map);
    EXPECT_EQ(record.size(), 3u);
    EXPECT_EQ(record["limit"].type(), ValueType::Int);
    EXPECT_EQ(record["limit"].get_int32(), 20);
    EXPECT_EQ(record["offset"].type(), ValueType::Int);
    EXPECT_EQ(record["offset"].get_int32(), 0);
    EXPECT_EQ(record["filter"].type(), ValueType::String);
    EXPECT_STREQ(record["filter"].get_string(), "severity >= 2");
}

TEST(PagingFromQuery, numbers_outside_the_32_bit_range_read_as_zero) {
    struct Case {
        char const* text;
        int32_t expected;
    };
    Case const cases[] = {
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int32_t>::min()},
        {"2147483648", 0},
        {"-2147483649", 0},
        {"", 0},
        {"-5", -5},
    };
    for (auto const& c : cases) {
        Value const record = paging_from_query({{"offset", c.text}});
        EXPECT_EQ(record["offset"].get_int32(), c.expected) << c.text;
    }
}

TEST(PagingFromQuery, order_by_alone_and_no_paging_parameter) {
    Value const record = paging_from_query({{"orderBy", "timeRaised DESC"}});
    ASSERT_EQ(record.type(), ValueType::Map);
    EXPECT_EQ(record.size(), 1u);
    EXPECT_STREQ(record["orderBy"].get_string(), "timeRaised DESC");

    EXPECT_EQ(paging_from_query({}).type(), ValueType::Null);
    EXPECT_EQ(paging_from_query({{"maxSubSymbolDepth", "2"}}).type(), ValueType::Null);
}

TEST(PageWindow, offset_and_limit_select_a_window_that_never_wraps) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    struct Case {
        uint64_t count;
        int32_t offset;
        int32_t limit;
        uint64_t begin;
        uint64_t end;
    };
    Case const cases[] = {
        {10, 2, 3, 2, 5},
        {10, 0, -1, 0, 10},
        {10, 3, -1, 3, 10},
        {10, 0, 0, 0, 0},
        {10, 8, 5, 8, 10},
        {10, 10, 1, 10, 10},
        {10, 12, 3, 10, 10},
        {0, 0, 5, 0, 0},
        // A negative offset drops nothing; the limit then counts from the first element.
        {10, -5, 3, 0, 3},
        {10, kMin, 4, 0, 4},
        // A negative limit keeps the rest, however negative.
        {10, 2, kMin, 2, 10},
        // Sums past the 32-bit range do not wrap to a negative end: they are counted in 64 bits.
        {10, kMax, kMax, 10, 10},
        {10, 5, kMax, 5, 10},
        {10, 1, kMax, 1, 10},
        {uint64_t{1} << 32, kMax, kMax, static_cast<uint64_t>(kMax), 2 * static_cast<uint64_t>(kMax)},
        {uint64_t{1} << 32, kMax, 0, static_cast<uint64_t>(kMax), static_cast<uint64_t>(kMax)},
        {uint64_t{1} << 32, kMax - 1, 1, static_cast<uint64_t>(kMax) - 1, static_cast<uint64_t>(kMax)},
    };
    for (auto const& c : cases) {
        PageWindow const window = page_window(c.count, c.offset, c.limit);
        EXPECT_EQ(window.begin, c.begin) << c.count << " " << c.offset << " " << c.limit;
        EXPECT_EQ(window.end, c.end) << c.count << " " << c.offset << " " << c.limit;
    }
}

}  // namespace
}  // namespace OrvixSrv
